// Test driver of the flows' payment-server exchange: sends one request of a
// transaction over the shared live connection (made on first use with
// comm_pellorn_setup_conn) and records the client's events on the
// transaction the way the flows do: the server result class, the answer
// dictionary or raw text, and for failures the result and u_code.
#ifndef ZORVANE_TESTS_SUPPORT_PELLORN_EXCHANGE_HPP
#define ZORVANE_TESTS_SUPPORT_PELLORN_EXCHANGE_HPP

#include "src/u_txn_int.hpp"

#include <zorvane/pellorn.h>

#include <map>
#include <string>

namespace sim {

struct exchange_result {
    bool        sent = false;  // the request went to the client
    std::string error;         // set-up or send failure
    int         event = 0;     // client event that ended it (0 none yet)
};

// Sends params (plus "timeout" "30" when absent) for txn; the client
// transaction gets client_timeout_s (0 none). Returns at once; the outcome
// arrives on the loop: poll exchange_done(txn).
exchange_result exchange_send(u_txn_st *txn, const std::map<std::string, std::string> &params,
                              uint64_t client_timeout_s = 0);
// The event that ended the last exchange of txn (0 while it runs).
int exchange_done(u_txn_st *txn);
// Forgets the recorded events of every transaction.
void exchange_reset();
// The event callback given to comm_pellorn_setup_conn.
void exchange_callback(QW_conn_t *conn, M_event_t *event, QW_event_type_t type, QW_trans_t *trans);

} // namespace sim

#endif
