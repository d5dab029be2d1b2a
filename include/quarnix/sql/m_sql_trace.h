/* Trace of a pool's connection, transaction, statement and stall events.
 * Texts given to the callback never hold bound values. */
#ifndef QUARNIX_SQL_M_SQL_TRACE_H
#define QUARNIX_SQL_M_SQL_TRACE_H

#include <quarnix/sql/m_sql.h>

M_BEGIN_IMPORTS

typedef enum {
    M_SQL_CONN_TYPE_UNKNOWN  = 0,
    M_SQL_CONN_TYPE_READWRITE = 1,
    M_SQL_CONN_TYPE_READONLY = 2
} M_sql_conn_type_t;

M_API void M_sql_trace_message_conn(M_sql_trace_t event, M_sql_conn_t *conn, M_sql_error_code err, const char *error);
M_API void M_sql_trace_message_trans(M_sql_trace_t event, M_sql_trans_t *trans, M_sql_error_code err,
                                     const char *error);
M_API void M_sql_trace_message_stmt(M_sql_trace_t event, M_sql_stmt_t *stmt);
M_API void M_sql_driver_trace_message(bool is_debug, M_sql_connpool_t *pool, M_sql_conn_t *conn,
                                      M_sql_error_code err, const char *msg);

M_API M_sql_error_code M_sql_trace_get_error(const M_sql_trace_data_t *data);
M_API const char *M_sql_trace_get_error_string(const M_sql_trace_data_t *data);
M_API uint64_t M_sql_trace_get_duration_ms(const M_sql_trace_data_t *data);
M_API uint64_t M_sql_trace_get_total_duration_ms(const M_sql_trace_data_t *data);
M_API M_sql_conn_type_t M_sql_trace_get_conntype(const M_sql_trace_data_t *data);
M_API size_t M_sql_trace_get_conn_id(const M_sql_trace_data_t *data);
M_API const char *M_sql_trace_get_query_user(const M_sql_trace_data_t *data);
M_API const char *M_sql_trace_get_query_prepared(const M_sql_trace_data_t *data);
/* The prepared query with each "?" replaced by a placeholder naming the bound
 * value's type (NULL for a NULL value, never the value itself); free with M_free. */
M_API char *M_sql_trace_get_query_formatted(const M_sql_trace_data_t *data);
M_API size_t M_sql_trace_get_bind_cols(const M_sql_trace_data_t *data);
M_API size_t M_sql_trace_get_bind_rows(const M_sql_trace_data_t *data);
M_API size_t M_sql_trace_get_bind_rows_current(const M_sql_trace_data_t *data);
M_API size_t M_sql_trace_get_bind_rows_processed(const M_sql_trace_data_t *data);
M_API bool M_sql_trace_get_has_result_rows(const M_sql_trace_data_t *data);
M_API size_t M_sql_trace_get_affected_rows(const M_sql_trace_data_t *data);
M_API size_t M_sql_trace_get_result_row_count(const M_sql_trace_data_t *data);
M_API void M_sql_trace_ignore_tranfail(M_sql_stmt_t *stmt);

M_END_IMPORTS

#endif
