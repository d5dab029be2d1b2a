// Fault points of the SQLite driver, for tests that need a connection to
// drop at a chosen moment. Not part of the public interface.
#ifndef QUARNIX_SQL_SQLITE_INT_HPP
#define QUARNIX_SQL_SQLITE_INT_HPP

// Called at "begin", "prepare", "execute", "fetch" and "commit" before the
// driver touches the database; returning true drops the connection: an open
// transaction is rolled back and every later call on it fails with 106.
typedef bool (*M_sql_sqlite_fault_cb_t)(const char *point, void *arg);
void M_sql_sqlite_set_fault_hook(M_sql_sqlite_fault_cb_t cb, void *arg);

#endif
