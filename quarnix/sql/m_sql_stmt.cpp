// Statements: prepare checks, execution on a pool or a connection, fetching
// and group inserts.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <stdarg.h>

namespace {

// Formats into the statement's fixed error buffer, replacing earlier text and cutting off whatever
// exceeds its size.
void stmt_error(M_sql_stmt_t *stmt, const char *fmt, ...) M_PRINTF(2, 3);
void stmt_error(M_sql_stmt_t *stmt, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(stmt->error_msg, sizeof(stmt->error_msg), fmt, ap);
    va_end(ap);
}

// Accepts ASCII 0x20 to 0x7E plus five whitespace controls. Bytes from 0x80 up fail, so non-ASCII
// text has to be bound as a parameter instead of written in the query.
bool printable(unsigned char c)
{
    return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Detach the statement from its connection after an execution or the last fetch.
void stmt_detach(M_sql_stmt_t *stmt, const M_timeval_t *now = NULL)
{
    if (stmt->conn != NULL) {
        if (now != NULL)
            M_sql_conn_release_stmt_at(stmt->conn, now);
        else
            M_sql_conn_release_stmt(stmt->conn);
    }
    stmt->conn  = NULL;
    stmt->trans = NULL;
    stmt->dstmt = NULL;
}

void stmt_free(M_sql_stmt_t *stmt)
{
    M_sql_stmt_bind_free(stmt);
    M_sql_stmt_result_clear(stmt);
    M_free(stmt->query_user);
    M_free(stmt->query_prepared);
    // The mutex and condition exist only on group insert statements. Neither may be held or waited
    // on by the time this runs.
    if (stmt->group_lock != NULL)
        M_thread_mutex_destroy(stmt->group_lock);
    if (stmt->group_cond != NULL)
        M_thread_cond_destroy(stmt->group_cond);
    M_free(stmt);
}

} // namespace

extern "C" M_sql_stmt_t *M_sql_stmt_create(void)
{
    // Zeroed memory matters: a NULL group_lock marks an ordinary statement, and max_fetch_rows of
    // 0 makes an execution fetch the whole result itself.
    M_sql_stmt_t *stmt = static_cast<M_sql_stmt_t *>(M_malloc_zero(sizeof(*stmt)));
    return stmt;
}

// For a group insert this gives up one reference, and only the last one frees the statement. For
// an ordinary statement it first finishes any open result so that the connection can go back.
extern "C" void M_sql_stmt_destroy(M_sql_stmt_t *stmt)
{
    if (stmt == NULL)
        return;
    if (stmt->group_lock != NULL) {
        // A member between prepare and execute already owns group_lock, taken in
        // M_sql_stmt_groupinsert_prepare. Locking it again here would lock it twice from one
        // thread, so only other callers take the lock below.
        if (__atomic_load_n(&stmt->group_holder, __ATOMIC_ACQUIRE) == M_thread_self()) {
            // This member gave up between prepare and execute: drop its row
            // and let the rest of the group go on.
            M_sql_stmt_bind_row_drop_from(stmt, stmt->group_holder_row);
            __atomic_store_n(&stmt->group_holder, 0, __ATOMIC_RELEASE);
        } else {
            M_thread_mutex_lock(stmt->group_lock);
        }
        M_sql_connpool_t *pool = stmt->group_pool;
        // Lock order is group_lock first, then the pool lock, the same as in
        // M_sql_connpool_close_groupinsert.
        M_thread_mutex_lock(pool->lock);
        // Lowering group_refs also lets a closing group proceed. With three members and two
        // executions, the closer waits on 2 != 3; when the third gives up, 2 == 2 ends the wait.
        stmt->group_refs--;
        bool last = (stmt->group_refs == 0);
        // The pointer comparison protects a newer group that may by now be registered under the
        // same query text.
        if (last && M_hash_strvp_get_direct(pool->groupinsert, stmt->query_user) == stmt)
            M_hash_strvp_remove(pool->groupinsert, stmt->query_user, false);
        M_thread_mutex_unlock(pool->lock);
        M_thread_mutex_unlock(stmt->group_lock);
        if (!last)
            return;
    }
    // Unread rows are drained so that M_sql_stmt_fetch reaches the end of the result and gives the
    // connection back itself.
    while (stmt->last_error == M_SQL_ERROR_SUCCESS_ROW) {
        if (M_sql_stmt_fetch(stmt) != M_SQL_ERROR_SUCCESS_ROW)
            break;
    }
    if (stmt->conn != NULL) {
        M_sql_conn_t *conn = stmt->conn;
        // Ownership must be read before stmt_detach clears trans. Inside a transaction the
        // connection belongs to the transaction and is not released here.
        bool          own  = (stmt->trans == NULL);
        stmt_detach(stmt);
        if (own)
            M_sql_connpool_release_conn(conn);
    }
    stmt_free(stmt);
}

M_sql_error_code M_sql_stmt_prepare_int(M_sql_stmt_t *stmt, const char *query, bool skip_sanity_checks)
{
    // A group statement is shared between threads, so its query cannot be replaced. On this return
    // the statement keeps its earlier query and state.
    if (stmt == NULL || M_str_isempty(query) || stmt->group_lock != NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_free(stmt->query_user);
    stmt->query_user = M_strdup_trim(query);
    M_free(stmt->query_prepared);
    // The driver's text and the remembered driver statement belong to the old query. Dropping them
    // forces the next execution to format and look up again.
    stmt->query_prepared  = NULL;
    stmt->prepared_driver = NULL;
    stmt->last_dstmt      = NULL;
    stmt->error_msg[0] = '\0';
    M_sql_error_code err = M_SQL_ERROR_SUCCESS;
    size_t           len = M_str_len(stmt->query_user);
    size_t           num = 0;
    if (len == 0) {
        stmt_error(stmt, "Blank query");
        err = M_SQL_ERROR_PREPARE_INVALID;
    } else {
        // CREATE TABLE is 12 characters long. Such queries may contain quotes, since literals in a
        // table definition, such as defaults, are not bound as parameters.
        bool is_create = M_str_caseeq_max(stmt->query_user, "CREATE TABLE", 12) && len >= 12;
        for (size_t p = 0; p < len; p++) {
            unsigned char c = static_cast<unsigned char>(stmt->query_user[p]);
            if (c == '?') {
                num++;
            } else if (c == ';') {
                // A semicolon is accepted only as the last character. "SELECT 1;" has length 9 and
                // its semicolon at 8, so it passes; "SELECT 1; SELECT 2" is refused at position 8.
                if (!skip_sanity_checks && p != len - 1) {
                    stmt_error(stmt, "pos %zu: statement terminator found", p);
                    err = M_SQL_ERROR_PREPARE_NOMULITQUERY;
                    break;
                }
            } else if (c == '\'') {
                // Refusing quotes forces string values to be bound rather than pasted into the
                // query text.
                if (!skip_sanity_checks && !is_create) {
                    stmt_error(stmt, "pos %zu: quote found", p);
                    err = M_SQL_ERROR_PREPARE_STRNOTBOUND;
                    break;
                }
            } else if (!skip_sanity_checks && !printable(c)) {
                stmt_error(stmt, "pos %zu: non-printable character", p);
                err = M_SQL_ERROR_PREPARE_INVALID;
                break;
            }
        }
    }
    if (err == M_SQL_ERROR_SUCCESS)
        stmt->num_params = num;
    // The outcome is stored twice because last_error is overwritten by executions, while
    // prepare_error has to outlive them for refused().
    stmt->prepare_error = err;
    stmt->last_error    = err;
    return err;
}

namespace {

// A statement whose prepare was refused is never run: its execution fails
// with the refusal, whose text stays the statement's error text.
bool refused(M_sql_stmt_t *stmt)
{
    if (stmt->prepare_error == M_SQL_ERROR_SUCCESS)
        return false;
    stmt->last_error = stmt->prepare_error;
    return true;
}

} // namespace

extern "C" M_sql_error_code M_sql_stmt_prepare(M_sql_stmt_t *stmt, const char *query)
{
    return M_sql_stmt_prepare_int(stmt, query, false);
}

extern "C" M_sql_error_code M_sql_stmt_prepare_buf(M_sql_stmt_t *stmt, M_buf_t *query)
{
    // An empty buffer may peek as NULL, and "" then takes the invalid use path. The buffer is
    // emptied whether or not the prepare succeeds.
    M_sql_error_code err = M_sql_stmt_prepare(stmt, M_buf_peek(query) ? M_buf_peek(query) : "");
    M_buf_cancel(query);
    return err;
}

// Runs the statement on a connection the caller has already acquired, in as many driver executions
// as the bound rows need. It detaches the statement when done but leaves releasing the connection
// to the caller.
extern "C" M_sql_error_code M_sql_conn_execute(M_sql_conn_t *conn, M_sql_stmt_t *stmt)
{
    if (conn == NULL || stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    if (refused(stmt))
        return stmt->prepare_error;
    const M_sql_driver_t *drv = conn->pool->driver;
    stmt->conn         = conn;
    stmt->last_error   = M_SQL_ERROR_SUCCESS;
    stmt->error_msg[0] = '\0';
    stmt->dstmt        = NULL;
    // One clock reading serves the statement, its transaction and the connection, so their times
    // agree.
    M_time_elapsed_start(&stmt->start_tv);
    stmt->last_tv = stmt->start_tv;
    if (stmt->trans != NULL)
        stmt->trans->last_tv = stmt->start_tv;
    M_sql_conn_use_stmt_at(conn, stmt, &stmt->start_tv);
    // A trailing row without columns is left when a new row was started but never filled. It is
    // dropped so that it does not fail the parameter count check.
    if (stmt->bind_row_cnt > 0 && stmt->bind_rows[stmt->bind_row_cnt - 1].col_cnt == 0)
        stmt->bind_row_cnt--;
    // Starting again at row 0 lets a retry after a rollback send all rows once more.
    stmt->bind_row_offset = 0;
    stmt->bind_row_curr   = 0;
    if (stmt->result != NULL)
        M_sql_stmt_result_clear(stmt);
    stmt->affected_rows = 0;
    M_sql_trace_stmt(M_SQL_TRACE_EXECUTE_START, stmt);

    M_sql_error_code err = M_SQL_ERROR_SUCCESS;
    if (stmt->query_user == NULL) {
        stmt_error(stmt, "Query not prepared");
        err = M_SQL_ERROR_QUERY_NOTPREPARED;
    } else if (stmt->num_params > 0 && stmt->bind_row_cnt == 0) {
        stmt_error(stmt, "No parameters bound, expected %zu", stmt->num_params);
        err = M_SQL_ERROR_QUERY_WRONGNUMPARAMS;
    } else if (stmt->bind_row_cnt > 0 && stmt->bind_rows[0].col_cnt != stmt->num_params) {
        stmt_error(stmt, "Expected %zu params, have %zu", stmt->num_params, stmt->bind_rows[0].col_cnt);
        err = M_SQL_ERROR_QUERY_WRONGNUMPARAMS;
    } else {
        // Rows must agree in column count and types, because one driver execution may take several
        // of them. Comparing each row with the one before is enough, since equality carries along
        // the chain.
        for (size_t r = 1; r < stmt->bind_row_cnt && err == M_SQL_ERROR_SUCCESS; r++) {
            if (stmt->bind_rows[r].col_cnt != stmt->num_params) {
                stmt_error(stmt, "Row %zu has %zu params, expected %zu", r, stmt->bind_rows[r].col_cnt,
                           stmt->num_params);
                err = M_SQL_ERROR_QUERY_WRONGNUMPARAMS;
                break;
            }
            for (size_t c = 0; c < stmt->num_params; c++) {
                if (stmt->bind_rows[r].cols[c].type != stmt->bind_rows[r - 1].cols[c].type) {
                    stmt_error(stmt, "Row %zu column %zu has type %u, expected %u", r, c,
                               static_cast<unsigned>(stmt->bind_rows[r].cols[c].type),
                               static_cast<unsigned>(stmt->bind_rows[r - 1].cols[c].type));
                    err = M_SQL_ERROR_PREPARE_INVALID;
                    // This leaves only the column loop; the err test in the outer loop's condition
                    // stops the row loop.
                    break;
                }
            }
        }
    }
    // Even a failed check emits the finish trace, so it pairs with the start trace above, and
    // detaches the statement from the connection.
    if (err != M_SQL_ERROR_SUCCESS) {
        stmt->last_error = err;
        M_time_elapsed_start(&stmt->last_tv);
        M_sql_trace_stmt(M_SQL_TRACE_EXECUTE_FINISH, stmt);
        stmt_detach(stmt, &stmt->last_tv);
        return err;
    }

    // Sends the bound rows in chunks. With 250 rows and a driver that takes 100 at a time, the
    // offset goes 100, 200, 250. The last chunk has 50 rows, so prepared_rows no longer matches
    // and the text is formatted again.
    for (;;) {
        size_t rows_left    = stmt->bind_row_cnt - stmt->bind_row_offset;
        stmt->bind_row_curr = drv->cb_queryrowcnt(conn, stmt->num_params, rows_left);
        // The driver's text depends only on the query and the rows one
        // execution takes: a repeated execution reuses it.
        if (stmt->query_prepared == NULL || stmt->prepared_driver != drv || stmt->prepared_rows != stmt->bind_row_curr) {
            M_free(stmt->query_prepared);
            stmt->prepared_driver = NULL;
            stmt->last_dstmt      = NULL;
            stmt->query_prepared  = drv->cb_queryformat(conn, stmt->query_user, stmt->num_params, rows_left,
                                                        stmt->error_msg, sizeof(stmt->error_msg));
            if (stmt->query_prepared == NULL) {
                err = M_SQL_ERROR_QUERY_PREPARE;
                break;
            }
            stmt->prepared_driver = drv;
            stmt->prepared_rows   = stmt->bind_row_curr;
        }
        M_sql_driver_stmt_t *cached;
        // The remembered pointer is usable only on the same connection and while its cache
        // generation is unchanged. Otherwise the statement is looked up by its formatted text.
        if (stmt->last_dstmt != NULL && stmt->last_conn_serial == conn->serial &&
            stmt->last_cache_gen == conn->cache_gen)
            cached = stmt->last_dstmt; // nothing was freed: still the cached one
        else
            cached = M_sql_conn_get_stmt_cache(conn, stmt->query_prepared);
        M_sql_driver_stmt_t *dstmt  = cached;
        // dstmt is passed in and out: the driver may keep the cached statement or put another in
        // its place.
        err = drv->cb_prepare(&dstmt, conn, stmt, stmt->error_msg, sizeof(stmt->error_msg));
        // The cache is updated before err is checked, so it follows the driver's pointer even when
        // the prepare failed.
        if (dstmt != cached)
            M_sql_conn_set_stmt_cache(conn, stmt->query_prepared, dstmt);
        stmt->dstmt            = dstmt;
        stmt->last_dstmt       = dstmt;
        stmt->last_conn_serial = conn->serial;
        stmt->last_cache_gen   = conn->cache_gen;
        if (err != M_SQL_ERROR_SUCCESS)
            break;
        // Starts at 1 for a driver that does not report a count. It also ends the loop for a query
        // without bound rows: the offset becomes 1, which is >= 0, after one execution.
        size_t processed = 1;
        err = drv->cb_execute(conn, stmt, &processed, stmt->error_msg, sizeof(stmt->error_msg));
        if (err == M_SQL_ERROR_SUCCESS || err == M_SQL_ERROR_SUCCESS_ROW) {
            stmt->bind_row_offset += processed;
            // A result set ends the loop at once, because its rows have to be fetched before the
            // connection can run anything else for this statement.
            if (err == M_SQL_ERROR_SUCCESS_ROW || stmt->bind_row_offset >= stmt->bind_row_cnt)
                break;
            continue;
        }
        if (err == M_SQL_ERROR_QUERY_FAILURE) {
            // A failed query loses its cached driver statement, so the next attempt prepares
            // afresh. Both pointers are cleared because they refer to the removed entry.
            M_sql_stmt_cache_remove(conn, stmt->query_prepared);
            stmt->dstmt      = NULL;
            stmt->last_dstmt = NULL;
        }
        break;
    }
    M_time_elapsed_start(&stmt->last_tv);
    stmt->last_error = err;
    M_sql_trace_stmt(M_SQL_TRACE_EXECUTE_FINISH, stmt);
    bool fetched = false;
    if (err == M_SQL_ERROR_SUCCESS_ROW) {
        // With a fetch limit the statement stays attached, and the caller reads batches through
        // M_sql_stmt_fetch. Without one, the whole result is read below before returning.
        if (stmt->max_fetch_rows != 0)
            return err;
        err     = M_sql_stmt_fetch_int(stmt, true);
        fetched = true;
    }
    // The statement leaves the connection at its last clock reading unless
    // a whole result was fetched since.
    if (err != M_SQL_ERROR_SUCCESS_ROW)
        stmt_detach(stmt, fetched ? NULL : &stmt->last_tv);
    return err;
}

// Reads either the entire remaining result or one batch of up to max_fetch_rows. It leaves
// detaching and releasing to its callers.
M_sql_error_code M_sql_stmt_fetch_int(M_sql_stmt_t *stmt, bool fetch_all)
{
    if (stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    // Batch mode discards the previous batch, so callers must finish with its rows before fetching
    // again. Fetching everything keeps adding to the result.
    if (!fetch_all)
        M_sql_stmt_result_clear_data(stmt);
    // Once the result has ended or failed, further calls repeat that final status without touching
    // the driver.
    if (stmt->last_error != M_SQL_ERROR_SUCCESS_ROW)
        return stmt->last_error;
    if (stmt->conn == NULL || stmt->dstmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    // No rows so far means this is the first fetch, so later batches do not trace another start.
    if (M_sql_stmt_result_total_rows(stmt) == 0)
        M_sql_trace_stmt(M_SQL_TRACE_FETCH_START, stmt);
    const M_sql_driver_t *drv    = stmt->conn->pool->driver;
    const bool            native = (drv == M_sql_get_driver_sqlite());
    for (;;) {
        M_sql_error_code err;
        // SQLite fills a batch in one call, whereas other drivers deliver one row per cb_fetch
        // call.
        if (native) {
            err = M_sql_sqlite_fetch_rows(stmt->conn, stmt, fetch_all, stmt->error_msg, sizeof(stmt->error_msg));
            if (err == M_SQL_ERROR_SUCCESS_ROW)
                return err; // a full batch
        } else {
            err              = drv->cb_fetch(stmt->conn, stmt, stmt->error_msg, sizeof(stmt->error_msg));
            stmt->last_error = err;
            if (err == M_SQL_ERROR_SUCCESS_ROW) {
                if (!fetch_all && M_sql_stmt_result_num_rows(stmt) >= stmt->max_fetch_rows)
                    return err;
                continue;
            }
        }
        M_sql_trace_stmt(M_SQL_TRACE_FETCH_FINISH, stmt);
        if (fetch_all)
            return err;
        // A short last batch still reports rows, although last_error already says the result has
        // ended. With 25 rows and a limit of 10, calls give 10, 10 and 5 rows, and the fourth
        // returns success with none.
        if (err == M_SQL_ERROR_SUCCESS && M_sql_stmt_result_num_rows(stmt) > 0)
            return M_SQL_ERROR_SUCCESS_ROW;
        return err;
    }
}

extern "C" M_sql_error_code M_sql_stmt_fetch(M_sql_stmt_t *stmt)
{
    if (stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_sql_error_code err = M_sql_stmt_fetch_int(stmt, false);
    if (stmt->conn != NULL) {
        // Uses last_error rather than err: for a short last batch err still says rows, while the
        // connection is already finished with the result.
        M_sql_conn_set_state_from_error(stmt->conn, stmt->last_error);
        if (stmt->last_error != M_SQL_ERROR_SUCCESS_ROW) {
            M_sql_conn_t *conn = stmt->conn;
            // The connection is returned as soon as the last row is read, even if the caller has
            // yet to process that batch. Ownership is read first because stmt_detach clears trans.
            bool          own  = (stmt->trans == NULL);
            stmt_detach(stmt);
            if (own)
                M_sql_connpool_release_conn(conn);
        }
    }
    return err;
}

// Runs the statement from a pool, retrying after rollback errors. Several rows, or a group insert,
// go through a transaction so they succeed or fail together; anything else uses a single
// connection. In a group, the first member to execute does the work for all.
extern "C" M_sql_error_code M_sql_stmt_execute(M_sql_connpool_t *pool, M_sql_stmt_t *stmt)
{
    if (pool == NULL || stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    if (refused(stmt))
        return stmt->prepare_error;
    bool is_group = (stmt->group_lock != NULL);
    if (is_group) {
        // The holder is read without the lock, hence the atomic access. A thread can find its own
        // id here only if it stored it itself, which means it also owns group_lock.
        if (__atomic_load_n(&stmt->group_holder, __ATOMIC_ACQUIRE) != M_thread_self()) {
            // Not a member between prepare and execute (e.g. a second execute).
            return M_SQL_ERROR_INVALID_USE;
        }
        __atomic_store_n(&stmt->group_holder, 0, __ATOMIC_RELEASE);
        if (stmt->group_state == M_SQL_GROUP_FINISHED) {
            M_thread_mutex_unlock(stmt->group_lock);
            return M_SQL_ERROR_INVALID_USE;
        }
        // The count decides the roles: the member that raises it to 1 runs the insert, later ones
        // wait for its result.
        stmt->group_execs++;
        if (stmt->group_execs > 1) {
            // Waiting releases group_lock, so further members can still bind their rows. The loop
            // guards against spurious wakeups.
            while (stmt->group_state != M_SQL_GROUP_FINISHED)
                M_thread_cond_wait(stmt->group_cond, stmt->group_lock);
            // All waiting members get the same outcome; one bad row fails the insert for the whole
            // group.
            M_sql_error_code gerr = stmt->last_error;
            M_thread_mutex_unlock(stmt->group_lock);
            return gerr;
        }
        M_thread_mutex_unlock(stmt->group_lock);
        // Yielding gives other threads a chance to join before the group is closed.
        M_thread_yield(true);
    }
    // Only a SELECT not pinned to the master may be given a read-only connection.
    bool ro_ok = M_str_caseeq_start(stmt->query_user, "SELECT") && !stmt->master_only;
    // Other members of a group may still be binding: its rows are read only
    // once it is closed, inside the transaction.
    bool multi = is_group;
    if (!is_group) {
        size_t rows = stmt->bind_row_cnt;
        // Works on a local count, so an empty trailing row does not turn a single row into a
        // transaction. Two rows with the second empty count as one.
        if (rows > 0 && stmt->bind_rows[rows - 1].col_cnt == 0)
            rows--;
        multi = rows > 1;
    }

    M_sql_retry_t    retry;
    M_sql_error_code err  = M_SQL_ERROR_SUCCESS;
    M_sql_conn_t    *conn = NULL;
    M_sql_retry_start(&retry);
    for (bool first = true;; first = false) {
        if (!first) {
            // When no retry is allowed, err still holds the last attempt's rollback error, which
            // is then returned.
            if (!M_sql_retry_allowed(pool, &retry))
                break;
            M_sql_rollback_sleep(pool);
        }
        stmt->bind_row_offset = 0;
        conn                  = NULL;
        if (multi) {
            M_sql_trans_t *trans = NULL;
            err = M_sql_trans_begin(&trans, pool, M_SQL_ISOLATION_READCOMMITTED, stmt->error_msg,
                                    sizeof(stmt->error_msg));
            if (err != M_SQL_ERROR_SUCCESS) {
                stmt->last_error = err;
                if (M_sql_error_is_rollback(err))
                    continue;
                break;
            }
            // Closing after the transaction has begun lets members keep joining while this thread
            // waits for a connection. On a retry the group is no longer open, so the call returns
            // without waiting.
            if (is_group)
                M_sql_connpool_close_groupinsert(pool, stmt);
            err = M_sql_trans_execute(trans, stmt);
            if (M_sql_error_is_error(err)) {
                M_sql_trans_rollback(trans);
            } else {
                // Commit writes to its own buffer, so the statement's error text is replaced only
                // if the commit fails.
                char cerr[256];
                err = M_sql_trans_commit(trans, cerr, sizeof(cerr));
                if (err != M_SQL_ERROR_SUCCESS)
                    M_str_cpy(stmt->error_msg, sizeof(stmt->error_msg), cerr);
            }
            stmt->last_error = err;
            if (err == M_SQL_ERROR_SUCCESS || !M_sql_error_is_rollback(err))
                break;
            continue;
        }
        conn = M_sql_connpool_acquire_conn_ex(pool, ro_ok, false, &err, stmt->error_msg, sizeof(stmt->error_msg));
        if (conn == NULL) {
            stmt->last_error = err;
            break;
        }
        err = M_sql_conn_execute(conn, stmt);
        M_sql_conn_set_state_from_error(conn, err);
        // The flag turns off retries on this path only; the transaction path above does not
        // consult it. Leaving here keeps conn set for the release after the loop.
        if (!M_sql_error_is_rollback(err) || (pool->flags & M_SQL_CONNPOOL_FLAG_NO_AUTORETRY_QUERY))
            break;
        M_sql_connpool_release_conn(conn);
        conn = NULL;
    }
    // With rows pending the connection stays with the statement, and M_sql_stmt_fetch or
    // M_sql_stmt_destroy releases it.
    if (conn != NULL && err != M_SQL_ERROR_SUCCESS_ROW)
        M_sql_connpool_release_conn(conn);
    stmt->last_error = err;
    if (is_group) {
        // If no transaction could be started, the group is still open. It must be closed here so
        // that the remaining members are counted before they are told the result.
        M_sql_connpool_close_groupinsert(pool, stmt);
        M_thread_mutex_lock(stmt->group_lock);
        // last_error is set before the state changes, and waiters check the state under the same
        // lock, so they read the final error.
        stmt->group_state = M_SQL_GROUP_FINISHED;
        M_thread_cond_broadcast(stmt->group_cond);
        M_thread_mutex_unlock(stmt->group_lock);
    }
    return err;
}

// The statement is returned on failure as well as success, and the caller has to destroy it in
// both cases.
extern "C" M_sql_stmt_t *M_sql_conn_execute_simple(M_sql_conn_t *conn, const char *query, bool skip_sanity_checks)
{
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    if (M_sql_stmt_prepare_int(stmt, query, skip_sanity_checks) == M_SQL_ERROR_SUCCESS)
        M_sql_conn_execute(conn, stmt);
    return stmt;
}

// ---- group inserts ----------------------------------------------------------

extern "C" M_sql_stmt_t *M_sql_stmt_groupinsert_prepare(M_sql_connpool_t *pool, const char *query)
{
    if (pool == NULL || M_str_isempty(query))
        return NULL;
    // The pool lock covers lookup, creation and insertion, so two threads with the same query
    // cannot each start a group.
    M_thread_mutex_lock(pool->lock);
    M_sql_stmt_t *stmt = static_cast<M_sql_stmt_t *>(M_hash_strvp_get_direct(pool->groupinsert, query));
    if (stmt != NULL) {
        // The reference is taken before the pool lock is dropped, which keeps the statement alive
        // until this thread gets group_lock.
        stmt->group_refs++;
    } else {
        stmt = M_sql_stmt_create();
        if (M_sql_stmt_prepare_int(stmt, query, false) != M_SQL_ERROR_SUCCESS) {
            M_thread_mutex_unlock(pool->lock);
            stmt_free(stmt);
            return NULL;
        }
        stmt->group_lock  = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
        stmt->group_cond  = M_thread_cond_create(0);
        stmt->group_pool  = pool;
        stmt->group_refs  = 1;
        stmt->group_execs = 0;
        stmt->group_state = M_SQL_GROUP_OPEN;
        M_hash_strvp_insert(pool->groupinsert, query, stmt);
    }
    M_thread_mutex_unlock(pool->lock);
    // Taken after the pool lock is released, because waiting for it while holding the pool lock
    // would reverse the lock order. The function returns with it held: the same thread must bind
    // its row and then execute or destroy.
    M_thread_mutex_lock(stmt->group_lock);
    M_sql_stmt_bind_new_row(stmt);
    __atomic_store_n(&stmt->group_holder, M_thread_self(), __ATOMIC_RELEASE);
    // Remembers where this member's rows begin, so giving up drops them and not those of earlier
    // members. With 3 rows after the new one, this is 2.
    stmt->group_holder_row = stmt->bind_row_cnt == 0 ? 0 : stmt->bind_row_cnt - 1;
    return stmt;
}

extern "C" M_sql_stmt_t *M_sql_stmt_groupinsert_prepare_buf(M_sql_connpool_t *pool, M_buf_t *query)
{
    M_sql_stmt_t *stmt = M_sql_stmt_groupinsert_prepare(pool, M_buf_peek(query));
    // Unlike M_sql_stmt_prepare_buf, a failure leaves the query in the buffer, so the caller can
    // still use it another way.
    if (stmt != NULL)
        M_buf_cancel(query);
    return stmt;
}

// Stops new members from joining and waits until those already counted have executed or given up.
// After that the bound rows no longer change. Ordinary statements are ignored.
extern "C" void M_sql_connpool_close_groupinsert(M_sql_connpool_t *pool, M_sql_stmt_t *stmt)
{
    if (pool == NULL || stmt == NULL || stmt->group_lock == NULL)
        return;
    M_thread_mutex_lock(stmt->group_lock);
    M_thread_mutex_lock(pool->lock);
    if (stmt->group_state == M_SQL_GROUP_OPEN) {
        stmt->group_state = M_SQL_GROUP_CLOSED;
        // Once removed, the next prepare of this query starts a new group.
        if (M_hash_strvp_get_direct(pool->groupinsert, stmt->query_user) == stmt)
            M_hash_strvp_remove(pool->groupinsert, stmt->query_user, false);
        while (stmt->group_execs != stmt->group_refs) {
            // Both locks must be dropped on each pass: members need group_lock to bind and
            // execute, and both locks to give up.
            M_thread_mutex_unlock(pool->lock);
            M_thread_mutex_unlock(stmt->group_lock);
            M_thread_yield(true);
            M_thread_mutex_lock(stmt->group_lock);
            M_thread_mutex_lock(pool->lock);
        }
    }
    M_thread_mutex_unlock(pool->lock);
    M_thread_mutex_unlock(stmt->group_lock);
}

// ---- simple accessors ---------------------------------------------------------

extern "C" bool M_sql_stmt_has_remaining_rows(M_sql_stmt_t *stmt)
{
    // False after a short last batch, even though that fetch reported rows.
    return stmt != NULL && stmt->last_error == M_SQL_ERROR_SUCCESS_ROW;
}

extern "C" M_sql_error_code M_sql_stmt_get_error(M_sql_stmt_t *stmt)
{
    return stmt ? stmt->last_error : static_cast<M_sql_error_code>(M_SQL_ERROR_INVALID_USE);
}

extern "C" const char *M_sql_stmt_get_error_string(M_sql_stmt_t *stmt)
{
    // The text lives inside the statement: later calls may overwrite it, and destroying the
    // statement ends its life.
    return stmt ? stmt->error_msg : NULL;
}

extern "C" bool M_sql_stmt_set_max_fetch_rows(M_sql_stmt_t *stmt, size_t num)
{
    if (stmt == NULL)
        return false;
    // Set this before executing, since the execution decides by it whether to fetch everything. 0
    // means the whole result at once.
    stmt->max_fetch_rows = num;
    return true;
}

extern "C" bool M_sql_stmt_set_master_only(M_sql_stmt_t *stmt)
{
    if (stmt == NULL)
        return false;
    stmt->master_only = true;
    return true;
}

extern "C" uint64_t M_sql_stmt_duration_start_ms(M_sql_stmt_t *stmt)
{
    return stmt ? M_time_elapsed(&stmt->start_tv) : 0;
}

extern "C" uint64_t M_sql_stmt_duration_last_ms(M_sql_stmt_t *stmt)
{
    // Measured from the latest stored reading, which an execution sets at its start and again at
    // its end.
    return stmt ? M_time_elapsed(&stmt->last_tv) : 0;
}

extern "C" M_sql_trans_t *M_sql_stmt_get_trans(M_sql_stmt_t *stmt)
{
    // NULL outside a transaction and again once the statement has been detached.
    return stmt ? stmt->trans : NULL;
}

extern "C" M_sql_conn_t *M_sql_stmt_get_conn(M_sql_stmt_t *stmt)
{
    return stmt ? stmt->conn : NULL;
}
