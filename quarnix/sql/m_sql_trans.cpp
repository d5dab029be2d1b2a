// Transactions and the retrying unit-of-work runner.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

namespace {

void trans_release(M_sql_trans_t *trans)
{
    M_sql_connpool_release_conn(trans->conn);
    M_free(trans);
}

} // namespace

extern "C" M_sql_error_code M_sql_trans_begin(M_sql_trans_t **trans, M_sql_connpool_t *pool,
                                              M_sql_isolation_t isolation, char *error, size_t error_size)
{
    char internal[512];
    if (error == NULL || error_size == 0) {
        error      = internal;
        error_size = sizeof(internal);
    }
    error[0] = '\0';
    if (trans == NULL || pool == NULL) {
        M_str_cpy(error, error_size, "bad pointers passed in");
        return M_SQL_ERROR_INVALID_USE;
    }
    *trans = NULL;
    M_sql_retry_t retry;
    M_sql_retry_start(&retry);
    for (;;) {
        M_sql_error_code aerr = M_SQL_ERROR_INVALID_USE;
        M_sql_conn_t    *conn = M_sql_connpool_acquire_conn_ex(pool, false, true, &aerr, error, error_size);
        if (conn == NULL) {
            if (aerr == M_SQL_ERROR_INVALID_USE)
                M_str_cpy(error, error_size, "pool not started");
            return aerr;
        }
        M_sql_trans_t *t = static_cast<M_sql_trans_t *>(M_malloc_zero(sizeof(*t)));
        t->conn          = conn;
        M_time_elapsed_start(&t->start_tv);
        M_time_elapsed_start(&t->last_tv);
        M_sql_trace_message_trans(M_SQL_TRACE_BEGIN_START, t, M_SQL_ERROR_SUCCESS, NULL);
        M_sql_error_code err = pool->driver->cb_begin(conn, isolation, error, error_size);
        M_sql_trace_message_trans(M_SQL_TRACE_BEGIN_FINISH, t, err, error);
        M_sql_conn_set_state_from_error(conn, err);
        if (err == M_SQL_ERROR_SUCCESS) {
            *trans = t;
            return err;
        }
        trans_release(t);
        if (!M_sql_error_is_error(err) || M_sql_error_is_fatal(err) ||
            (pool->flags & M_SQL_CONNPOOL_FLAG_NO_AUTORETRY_QUERY) || !M_sql_retry_allowed(pool, &retry))
            return err;
        M_sql_rollback_sleep(pool);
    }
}

extern "C" M_sql_error_code M_sql_trans_execute(M_sql_trans_t *trans, M_sql_stmt_t *stmt)
{
    if (trans == NULL || stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    if (trans->conn->state != M_SQL_CONN_STATE_OK) {
        M_str_cpy(stmt->error_msg, sizeof(stmt->error_msg), "rollback required");
        stmt->last_error = M_SQL_ERROR_QUERY_DEADLOCK;
        return M_SQL_ERROR_QUERY_DEADLOCK;
    }
    stmt->trans          = trans; // the execution restarts trans->last_tv
    M_sql_error_code err = M_sql_conn_execute(trans->conn, stmt);
    if (err == M_SQL_ERROR_SUCCESS)
        return err; // nothing to note: no error text, the connection's state stays
    if (err == M_SQL_ERROR_SUCCESS_ROW)
        stmt->trans = trans;
    if (M_sql_error_is_error(err))
        M_str_cpy(trans->error_msg, sizeof(trans->error_msg), stmt->error_msg);
    M_sql_conn_set_state_from_error(trans->conn, err);
    return err;
}

extern "C" M_sql_error_code M_sql_trans_rollback(M_sql_trans_t *trans)
{
    if (trans == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_time_elapsed_start(&trans->last_tv);
    M_sql_trace_message_trans(M_SQL_TRACE_ROLLBACK_START, trans, M_SQL_ERROR_SUCCESS, NULL);
    M_sql_error_code err;
    if (M_sql_conn_get_state(trans->conn) != M_SQL_CONN_STATE_FAILED) {
        err = trans->conn->pool->driver->cb_rollback(trans->conn);
        M_sql_conn_set_state_from_error(trans->conn, err);
    } else {
        err = M_SQL_ERROR_CONN_FAILED;
    }
    M_sql_trace_message_trans(M_SQL_TRACE_ROLLBACK_FINISH, trans, err, NULL);
    trans_release(trans);
    return err;
}

extern "C" M_sql_error_code M_sql_trans_commit(M_sql_trans_t *trans, char *error, size_t error_size)
{
    char internal[512];
    if (error == NULL || error_size == 0) {
        error      = internal;
        error_size = sizeof(internal);
    }
    error[0] = '\0';
    if (trans == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_time_elapsed_start(&trans->last_tv);
    if (M_sql_conn_get_state(trans->conn) == M_SQL_CONN_STATE_OK) {
        M_sql_trace_message_trans(M_SQL_TRACE_COMMIT_START, trans, M_SQL_ERROR_SUCCESS, NULL);
        M_sql_error_code err = trans->conn->pool->driver->cb_commit(trans->conn, error, error_size);
        M_sql_trace_message_trans(M_SQL_TRACE_COMMIT_FINISH, trans, err, error);
        M_sql_conn_set_state_from_error(trans->conn, err);
        trans_release(trans);
        return err;
    }
    M_str_cpy(error, error_size, "forced rollback");
    M_sql_conn_t *conn = trans->conn;
    bool failed = (M_sql_conn_get_state(conn) == M_SQL_CONN_STATE_FAILED);
    // The rollback frees the transaction and may close a failed connection;
    // read the state it leaves through the error it returns.
    M_sql_error_code rerr = M_sql_trans_rollback(trans);
    if (failed || M_sql_error_is_disconnect(rerr))
        return M_SQL_ERROR_CONN_FAILED;
    return M_SQL_ERROR_QUERY_DEADLOCK;
}

extern "C" M_sql_error_code M_sql_trans_process(M_sql_connpool_t *pool, M_sql_isolation_t isolation,
                                                M_sql_trans_commands_t cmd, void *cmd_arg, char *error,
                                                size_t error_size)
{
    char internal[512];
    if (error == NULL || error_size == 0) {
        error      = internal;
        error_size = sizeof(internal);
    }
    if (pool == NULL || cmd == NULL) {
        M_str_cpy(error, error_size, "missing pool or cmd");
        return M_SQL_ERROR_INVALID_USE;
    }
    M_sql_retry_t retry;
    M_sql_retry_start(&retry);
    for (;;) {
        error[0]             = '\0';
        M_sql_trans_t   *t   = NULL;
        M_sql_error_code err = M_sql_trans_begin(&t, pool, isolation, error, error_size);
        if (err == M_SQL_ERROR_SUCCESS) {
            err = cmd(t, cmd_arg, error, error_size);
            if (M_sql_error_is_error(err)) {
                if (error[0] == '\0' && t->error_msg[0] != '\0')
                    M_str_cpy(error, error_size, t->error_msg);
                M_sql_trans_rollback(t);
                if (!M_sql_error_is_rollback(err))
                    return err;
            } else if (err == M_SQL_ERROR_SUCCESS_ROW) {
                M_str_cpy(error, error_size,
                          "M_sql_trans_commands_t user function returned SUCCESS_ROW, must not leave unprocessed "
                          "results.");
                M_sql_trans_rollback(t);
                return M_SQL_ERROR_QUERY_FAILURE;
            } else {
                M_sql_error_code cerr = M_sql_trans_commit(t, error, error_size);
                if (cerr == M_SQL_ERROR_SUCCESS)
                    return err;
                if (!M_sql_error_is_rollback(cerr))
                    return cerr;
                err = cerr;
            }
        } else if (!M_sql_error_is_rollback(err)) {
            return err;
        }
        // A deadlock, the caller's retry or a lost connection: run it all
        // again, within the pool's retry bounds.
        if (!M_sql_retry_allowed(pool, &retry))
            return err;
        M_sql_rollback_sleep(pool);
    }
}

extern "C" uint64_t M_sql_trans_duration_start_ms(M_sql_trans_t *trans)
{
    return trans ? M_time_elapsed(&trans->start_tv) : 0;
}

extern "C" uint64_t M_sql_trans_duration_last_ms(M_sql_trans_t *trans)
{
    return trans ? M_time_elapsed(&trans->last_tv) : 0;
}

extern "C" M_sql_conn_t *M_sql_trans_get_conn(M_sql_trans_t *trans)
{
    return trans ? trans->conn : NULL;
}

extern "C" M_sql_connpool_t *M_sql_trans_get_pool(M_sql_trans_t *trans)
{
    return trans ? trans->conn->pool : NULL;
}
