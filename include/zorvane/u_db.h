/* The application's database: one SQL connection pool (SQLite by default)
 * opened from the db settings, the schema of version 1.8 created in an empty
 * database or reached step by step from an older one, the thread pool on
 * which every database job of the flows runs, and the daily clean-up.
 *
 * db_init and db_deinit run at start-up or while no other database work runs;
 * the clean-up and the flows' jobs run on db_tpool threads. */
#ifndef ZORVANE_U_DB_H
#define ZORVANE_U_DB_H

#include <quarnix/base/m_defs.h>
#include <quarnix/sql.h>
#include <quarnix/thread/m_threadpool.h>

M_BEGIN_IMPORTS

/* Schema version this build creates and expects. */
#define U_DB_SCHEMA_MAJOR 1
#define U_DB_SCHEMA_MINOR 8

/* Shared handles; NULL while the database is not set up. */
M_API extern M_sql_connpool_t      *db_conn;
M_API extern M_threadpool_t        *db_tpool;
M_API extern M_threadpool_parent_t *db_tpool_parent;

/* Opens the pool, creates or upgrades the schema, checks the database id,
 * starts the thread pool and runs one clean-up pass. False with a message in
 * err (nothing left open) on failure. */
M_API bool db_init(char *err, size_t err_len);

/* Waits for every queued job, then destroys the job group, the thread pool
 * and the pool. */
M_API void db_deinit(void);

/* A configuration change is pending: the daily clean-up is skipped. */
M_API void db_set_modify_pending(bool pending);

/* Daily timer: queues db_cleanup_run on the job group (nothing while a
 * configuration change is pending or without a database). */
M_API void db_cleanup(void);

/* One clean-up pass as a serializable retried transaction; its SQL result
 * code. */
M_API M_sql_error_code db_cleanup_run(void);

/* Reports stalled queries and transactions through db_trace. */
M_API void db_stall_check(void);

/* The pool's trace callback. */
M_API void db_trace(M_sql_trace_t event, const M_sql_trace_data_t *data, void *arg);

/* Upgrade machinery. */
M_API bool db_schema_update(char *err, size_t err_len);
M_API bool db_schema_get_version(char *err, size_t err_len, int32_t *major, int32_t *minor);
M_API bool db_schema_update_version(char *err, size_t err_len, int32_t minor);

M_END_IMPORTS

#endif
