// Views into the database set-up for the tests.
#ifndef ZORVANE_SRC_U_DB_INT_HPP
#define ZORVANE_SRC_U_DB_INT_HPP

#include <cstdint>

namespace zorvane::db {

// Reads a schema version text: exactly two signed 32-bit decimal numbers
// separated by one dot.
bool parse_schema_version(const char *text, int32_t *major, int32_t *minor);

// The upgrade statement with this label (for example "drop terminal") fails
// as if the database had refused it; NULL clears it.
void fail_upgrade_at(const char *label);

} // namespace zorvane::db

#endif
