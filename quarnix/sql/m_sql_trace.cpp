// Trace dispatch and the accessors a trace callback uses.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

// Central dispatch behind the wrappers below. It fills in missing objects from those given, calls
// the pool's callback, and may call it a second time with a failure event derived from the error.
void M_sql_trace_message(M_sql_trace_t event, M_sql_connpool_t *pool, M_sql_conn_t *conn, M_sql_trans_t *trans,
                         M_sql_stmt_t *stmt, M_sql_error_code err, const char *error)
{
    // The order of these lookups matters, as each uses the result of the one before: a lone
    // statement leads to its transaction, then to the connection, then to the pool.
    if (trans == NULL && stmt != NULL)
        trans = stmt->trans;
    if (conn == NULL && trans != NULL)
        conn = trans->conn;
    if (conn == NULL && stmt != NULL)
        conn = stmt->conn;
    if (pool == NULL && conn != NULL)
        pool = conn->pool;
    // Done last, so a connection-level event also carries the connection's current statement. The
    // transaction is not looked up again from it, so data.trans stays NULL in that case.
    if (stmt == NULL && conn != NULL)
        stmt = __atomic_load_n(&conn->stmt, __ATOMIC_SEQ_CST);
    if (pool == NULL || pool->trace_cb == NULL)
        return;
    // The statement supplies only what the caller left out: an explicit error code or non-empty
    // message wins. This is what lets M_sql_trace_message_stmt pass no error at all.
    if (stmt != NULL) {
        if (err == M_SQL_ERROR_UNSET)
            err = stmt->last_error;
        if (M_str_isempty(error))
            error = stmt->error_msg;
    }
    // Lives on the stack and borrows its pointers, so a callback must copy whatever it needs after
    // returning.
    M_sql_trace_data_t data;
    data.event = event;
    data.conn  = conn;
    data.trans = trans;
    data.stmt  = stmt;
    data.err   = err;
    data.error = error;
    pool->trace_cb(event, &data, pool->trace_arg);
    // Events that already report a failure stop here, so the same failure is not announced twice.
    if (err == M_SQL_ERROR_UNSET || event == M_SQL_TRACE_CONNECT_FAILED || event == M_SQL_TRACE_CONNFAIL ||
        event == M_SQL_TRACE_TRANFAIL)
        return;
    // At most one follow-up is sent. An EXECUTE_FINISH with a fatal error calls the callback
    // twice, second as TRANFAIL with the same data. When the statement ignores transaction
    // failures, a disconnect error can still be reported as CONNFAIL.
    if (M_sql_error_is_fatal(err) && (stmt == NULL || !stmt->ignore_tranfail)) {
        data.event = M_SQL_TRACE_TRANFAIL;
        pool->trace_cb(M_SQL_TRACE_TRANFAIL, &data, pool->trace_arg);
    } else if (M_sql_error_is_disconnect(err)) {
        data.event = M_SQL_TRACE_CONNFAIL;
        pool->trace_cb(M_SQL_TRACE_CONNFAIL, &data, pool->trace_arg);
    }
}

extern "C" void M_sql_trace_message_conn(M_sql_trace_t event, M_sql_conn_t *conn, M_sql_error_code err,
                                         const char *error)
{
    if (conn == NULL)
        return;
    M_sql_trace_message(event, conn->pool, conn, NULL, NULL, err, error);
}

extern "C" void M_sql_trace_message_trans(M_sql_trace_t event, M_sql_trans_t *trans, M_sql_error_code err,
                                          const char *error)
{
    if (trans == NULL)
        return;
    M_sql_trace_message(event, NULL, NULL, trans, NULL, err, error);
}

// Passing the unset code and no text makes the dispatcher read both from the statement, so its
// last_error and error_msg must be set before this call.
extern "C" void M_sql_trace_message_stmt(M_sql_trace_t event, M_sql_stmt_t *stmt)
{
    if (stmt == NULL)
        return;
    M_sql_trace_message(event, NULL, NULL, NULL, stmt, M_SQL_ERROR_UNSET, NULL);
}

extern "C" void M_sql_driver_trace_message(bool is_debug, M_sql_connpool_t *pool, M_sql_conn_t *conn,
                                           M_sql_error_code err, const char *msg)
{
    M_sql_trace_message(is_debug ? M_SQL_TRACE_DRIVER_DEBUG : M_SQL_TRACE_DRIVER_ERROR, pool, conn, NULL, NULL, err,
                        msg);
}

extern "C" M_sql_error_code M_sql_trace_get_error(const M_sql_trace_data_t *data)
{
    return data ? data->err : static_cast<M_sql_error_code>(M_SQL_ERROR_INVALID_USE);
}

extern "C" const char *M_sql_trace_get_error_string(const M_sql_trace_data_t *data)
{
    return data ? data->error : NULL;
}

// The event decides which clock is read, so the same data gives another figure once the event
// changes: a TRANFAIL sent after COMMIT_FINISH is timed from the statement, not the transaction.
// Events not listed return 0, which therefore can also mean that no duration applies.
extern "C" uint64_t M_sql_trace_get_duration_ms(const M_sql_trace_data_t *data)
{
    if (data == NULL)
        return 0;
    switch (data->event) {
        case M_SQL_TRACE_CONNECTED:
        case M_SQL_TRACE_CONNECT_FAILED:
            return data->conn ? data->conn->connect_time_ms : 0;
        case M_SQL_TRACE_DISCONNECTING:
        case M_SQL_TRACE_CONNFAIL:
            return M_sql_conn_duration_start_ms(data->conn);
        case M_SQL_TRACE_DISCONNECTED:
            return M_sql_conn_duration_last_ms(data->conn);
        case M_SQL_TRACE_BEGIN_FINISH:
        case M_SQL_TRACE_ROLLBACK_FINISH:
        case M_SQL_TRACE_COMMIT_FINISH:
            return M_sql_trans_duration_last_ms(data->trans);
        case M_SQL_TRACE_EXECUTE_FINISH:
        case M_SQL_TRACE_TRANFAIL:
            return M_sql_stmt_duration_start_ms(data->stmt);
        case M_SQL_TRACE_FETCH_FINISH:
            return M_sql_stmt_duration_last_ms(data->stmt);
        case M_SQL_TRACE_STALL_QUERY:
            return M_sql_conn_duration_query_ms(data->conn);
        case M_SQL_TRACE_STALL_TRANS_IDLE:
            return M_sql_conn_duration_trans_last_ms(data->conn);
        case M_SQL_TRACE_STALL_TRANS_LONG:
            return M_sql_conn_duration_trans_ms(data->conn);
        default:
            return 0;
    }
}

// Covers only the three events that have a second, wider span besides the one from
// M_sql_trace_get_duration_ms. For FETCH_FINISH that function reads the statement's last clock,
// and this one its start clock.
extern "C" uint64_t M_sql_trace_get_total_duration_ms(const M_sql_trace_data_t *data)
{
    if (data == NULL)
        return 0;
    switch (data->event) {
        case M_SQL_TRACE_DISCONNECTED:
            return M_sql_conn_duration_start_ms(data->conn);
        case M_SQL_TRACE_FETCH_FINISH:
            return M_sql_stmt_duration_start_ms(data->stmt);
        case M_SQL_TRACE_STALL_TRANS_IDLE:
            return M_sql_conn_duration_trans_ms(data->conn);
        default:
            return 0;
    }
}

extern "C" M_sql_conn_type_t M_sql_trace_get_conntype(const M_sql_trace_data_t *data)
{
    if (data == NULL || data->conn == NULL)
        return M_SQL_CONN_TYPE_UNKNOWN;
    return M_sql_conn_is_readonly_int(data->conn) ? M_SQL_CONN_TYPE_READONLY : M_SQL_CONN_TYPE_READWRITE;
}

// Returns 0 when the event has no connection.
extern "C" size_t M_sql_trace_get_conn_id(const M_sql_trace_data_t *data)
{
    return (data && data->conn) ? data->conn->id : 0;
}

extern "C" const char *M_sql_trace_get_query_user(const M_sql_trace_data_t *data)
{
    return (data && data->stmt) ? data->stmt->query_user : NULL;
}

extern "C" const char *M_sql_trace_get_query_prepared(const M_sql_trace_data_t *data)
{
    return (data && data->stmt) ? data->stmt->query_prepared : NULL;
}

// Bound values may hold card data or credentials: the text shows where each
// value goes and its type, never the value.
extern "C" char *M_sql_trace_get_query_formatted(const M_sql_trace_data_t *data)
{
    if (data == NULL || data->stmt == NULL)
        return NULL;
    const M_sql_stmt_t *stmt  = data->stmt;
    // Prefers the prepared text and falls back to the user's text when the statement has none yet.
    const char         *query = stmt->query_prepared ? stmt->query_prepared : stmt->query_user;
    if (query == NULL)
        return NULL;
    M_buf_t *buf  = M_buf_create();
    size_t   row  = 0;
    size_t   col  = 0;
    for (const char *p = query; *p != '\0'; p++) {
        if (*p != '?') {
            M_buf_add_byte(buf, static_cast<unsigned char>(*p));
            continue;
        }
        // Placeholders are matched to bound values row by row. With two rows of three columns, the
        // fourth placeholder finds col at 3, moves to row 1 and restarts at column 0. The loop,
        // rather than a single test, also steps over rows without columns.
        while (row < stmt->bind_row_cnt && col >= stmt->bind_rows[row].col_cnt) {
            row++;
            col = 0;
        }
        const M_sql_stmt_bind_col_t *c = M_sql_stmt_bind_col_at(stmt, row, col);
        col++;
        // More placeholders than bound values: the text is marked and the walk goes on, so the
        // rest of the query is still shown.
        if (c == NULL) {
            M_buf_add_str(buf, "<exceed params>");
            continue;
        }
        // Tested before the type, so a NULL bound as INT32 shows as NULL and not as <INT32>.
        if (c->isnull) {
            M_buf_add_str(buf, "NULL");
            continue;
        }
        switch (c->type) {
            case M_SQL_DATA_TYPE_BOOL: M_buf_add_str(buf, "<BOOL>"); break;
            case M_SQL_DATA_TYPE_INT16: M_buf_add_str(buf, "<INT16>"); break;
            case M_SQL_DATA_TYPE_INT32: M_buf_add_str(buf, "<INT32>"); break;
            case M_SQL_DATA_TYPE_INT64: M_buf_add_str(buf, "<INT64>"); break;
            // Text and binary show their length only: an INT32 and a four-byte text turn VALUES(?,
            // ?) into VALUES(<INT32>, <TEXT:4>).
            case M_SQL_DATA_TYPE_TEXT:
                M_buf_add_str(buf, "<TEXT:");
                M_buf_add_uint(buf, c->v.bin.len);
                M_buf_add_str(buf, ">");
                break;
            case M_SQL_DATA_TYPE_BINARY:
                M_buf_add_str(buf, "<BIN:");
                M_buf_add_uint(buf, c->v.bin.len);
                M_buf_add_str(buf, ">");
                break;
            default: M_buf_add_str(buf, "????"); break;
        }
    }
    // The result is a newly built string that the caller must free.
    return M_buf_finish_str(buf, NULL);
}

extern "C" size_t M_sql_trace_get_bind_cols(const M_sql_trace_data_t *data)
{
    return (data && data->stmt) ? M_sql_driver_stmt_bind_cnt(data->stmt) : 0;
}

extern "C" size_t M_sql_trace_get_bind_rows(const M_sql_trace_data_t *data)
{
    return (data && data->stmt) ? data->stmt->bind_row_cnt : 0;
}

extern "C" size_t M_sql_trace_get_bind_rows_current(const M_sql_trace_data_t *data)
{
    return (data && data->stmt) ? data->stmt->bind_row_curr : 0;
}

// Adds the rows finished before the current batch to those in it: an offset of 100 with 50 current
// rows gives 150.
extern "C" size_t M_sql_trace_get_bind_rows_processed(const M_sql_trace_data_t *data)
{
    return (data && data->stmt) ? data->stmt->bind_row_offset + data->stmt->bind_row_curr : 0;
}

// Judged by the number of result columns, so a query that returned no rows still counts as having
// a result set.
extern "C" bool M_sql_trace_get_has_result_rows(const M_sql_trace_data_t *data)
{
    return data && data->stmt && M_sql_stmt_result_num_cols(data->stmt) > 0;
}

extern "C" size_t M_sql_trace_get_affected_rows(const M_sql_trace_data_t *data)
{
    return (data && data->stmt) ? data->stmt->affected_rows : 0;
}

extern "C" size_t M_sql_trace_get_result_row_count(const M_sql_trace_data_t *data)
{
    return (data && data->stmt) ? M_sql_stmt_result_total_rows(data->stmt) : 0;
}

// Must be called before the statement runs, as M_sql_table_exists does, because the dispatcher
// reads the flag when the error is traced. It suppresses only the derived TRANFAIL event; the
// original event still reaches the callback with its error.
extern "C" void M_sql_trace_ignore_tranfail(M_sql_stmt_t *stmt)
{
    if (stmt != NULL)
        stmt->ignore_tranfail = true;
}
