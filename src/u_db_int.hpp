// Views into the database set-up for the tests.
#ifndef ZORVANE_SRC_U_DB_INT_HPP
#define ZORVANE_SRC_U_DB_INT_HPP

namespace zorvane::db {

// The upgrade statement with this label (for example "drop terminal") fails
// as if the database had refused it; NULL clears it.
void fail_upgrade_at(const char *label);

} // namespace zorvane::db

#endif
