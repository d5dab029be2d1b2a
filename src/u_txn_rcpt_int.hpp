// Inside view of the transaction-data routines for the tests.
#ifndef ZORVANE_SRC_U_TXN_RCPT_INT_HPP
#define ZORVANE_SRC_U_TXN_RCPT_INT_HPP

namespace zorvane::txn {

// Receives the text of every DEBUG line these routines write (the standin
// rules, card-not-present reasons); NULL stops it. DEBUG lines never reach
// the application log.
void set_debug_observer(void (*observer)(const char *line));

} // namespace zorvane::txn

#endif
