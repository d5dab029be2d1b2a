/* SQL connection pool: one per database, used from any thread. A caller
 * blocks while every connection of the sub-pool it needs is busy. */
#ifndef QUARNIX_SQL_M_SQL_CONNPOOL_H
#define QUARNIX_SQL_M_SQL_CONNPOOL_H

#include <quarnix/sql/m_sql.h>

M_BEGIN_IMPORTS

typedef enum {
    M_SQL_CONNPOOL_FLAG_NONE               = 0,
    M_SQL_CONNPOOL_FLAG_PRESPAWN_ALL       = 1 << 0, /* open every connection at start */
    M_SQL_CONNPOOL_FLAG_NO_AUTORETRY_QUERY = 1 << 1, /* no retry of a single statement or a begin */
    M_SQL_CONNPOOL_FLAG_LOAD_BALANCE       = 1 << 2  /* spread new connections over the hosts */
} M_sql_connpool_flags_t;

/* Connection states. */
typedef enum {
    M_SQL_CONN_STATE_OK       = 1,
    M_SQL_CONN_STATE_ROLLBACK = 2, /* a rollback is required */
    M_SQL_CONN_STATE_FAILED   = 3
} M_sql_conn_state_t;

/* Bounds of every retry of the layer (rollback-class failures of statements,
 * begins, transactions and commits, and failed connects): at most this many
 * retries and this much time (milliseconds) since the first attempt, after
 * which the last failure's code is returned. */
#define M_SQL_RETRY_DEFAULT_MAX_COUNT 50
#define M_SQL_RETRY_DEFAULT_MAX_MS    30000

/* Driver name (letters, digits, "_", "-"; "sqlite" is built in, any other is
 * loaded as module "quarnix_sql_<name>"), connection string
 * ("key=value;key='v;x'"), credentials (may be NULL) and maximum number of
 * connections. */
M_API M_sql_error_code M_sql_connpool_create(M_sql_connpool_t **pool, const char *driver, const char *conn_str,
                                             const char *username, const char *password, size_t max_conns,
                                             uint32_t flags, char *error, size_t error_size);
M_API M_sql_error_code M_sql_connpool_add_readonly_pool(M_sql_connpool_t *pool, const char *conn_str,
                                                        size_t max_conns, char *error, size_t error_size);
M_API bool M_sql_connpool_add_trace(M_sql_connpool_t *pool, M_sql_trace_cb_t cb, void *cb_arg);
/* Seconds; a negative value keeps the current one, 0 turns the limit off. */
M_API void M_sql_connpool_set_timeouts(M_sql_connpool_t *pool, int64_t max_conn_time_s, int64_t max_idle_time_s,
                                       int64_t fallback_s);
/* Retry bounds (see M_SQL_RETRY_DEFAULT_*); 0 keeps the current value. */
M_API void M_sql_connpool_set_retry_limits(M_sql_connpool_t *pool, size_t max_count, uint64_t max_ms);
M_API M_sql_error_code M_sql_connpool_start(M_sql_connpool_t *pool, char *error, size_t error_size);
/* 500 (and nothing freed) while a connection is borrowed, waited for or opening. */
M_API M_sql_error_code M_sql_connpool_destroy(M_sql_connpool_t *pool);

M_API const char *M_sql_connpool_server_version(M_sql_connpool_t *pool);
M_API const char *M_sql_connpool_driver_display_name(M_sql_connpool_t *pool);
M_API const char *M_sql_connpool_driver_name(M_sql_connpool_t *pool);
M_API const char *M_sql_connpool_driver_version(M_sql_connpool_t *pool);
M_API uint32_t M_sql_connpool_flags(M_sql_connpool_t *pool);
M_API size_t M_sql_connpool_active_conns(M_sql_connpool_t *pool, bool readonly);
/* Reports queries, idle transactions and long transactions past the given
 * seconds (0 skips a test) as trace events 20, 21, 22. */
M_API void M_sql_connpool_trace_stalls(M_sql_connpool_t *pool, size_t query_s, size_t trans_idle_s,
                                       size_t trans_s);

/* Identifiers for new rows: time in the high bits, random in the low ones. */
M_API int64_t M_sql_gen_timerand_id(M_sql_connpool_t *pool);
M_API int32_t M_sql_gen_32bit_timerand_id(M_sql_connpool_t *pool);
M_API int64_t M_sql_gen_length_restricted_timerand_id(M_sql_connpool_t *pool, size_t max_len);
/* Random pause of 15 to 99 ms used before every retry. */
M_API uint64_t M_sql_rollback_delay_ms(M_sql_connpool_t *pool);

/* Connections (used by statements, transactions and drivers). */
M_API M_sql_conn_t *M_sql_connpool_acquire_conn(M_sql_connpool_t *pool, bool readonly, bool for_trans);
M_API void M_sql_connpool_release_conn(M_sql_conn_t *conn);
M_API M_sql_conn_state_t M_sql_conn_get_state(M_sql_conn_t *conn);
M_API void M_sql_conn_set_state(M_sql_conn_t *conn, M_sql_conn_state_t state);
M_API void M_sql_conn_set_state_from_error(M_sql_conn_t *conn, M_sql_error_code err);
M_API void M_sql_conn_use_stmt(M_sql_conn_t *conn, M_sql_stmt_t *stmt);
M_API void M_sql_conn_release_stmt(M_sql_conn_t *conn);
M_API M_sql_stmt_t *M_sql_conn_get_curr_stmt(M_sql_conn_t *conn);
M_API uint64_t M_sql_conn_duration_start_ms(M_sql_conn_t *conn);
M_API uint64_t M_sql_conn_duration_last_ms(M_sql_conn_t *conn);
M_API uint64_t M_sql_conn_duration_trans_ms(M_sql_conn_t *conn);
M_API uint64_t M_sql_conn_duration_trans_last_ms(M_sql_conn_t *conn);
M_API uint64_t M_sql_conn_duration_query_ms(M_sql_conn_t *conn);

M_END_IMPORTS

#endif
