// SQLite driver: the SQL layer's built-in database driver.
#include "quarnix/sql/m_sql_int.hpp"
#include "quarnix/sql/sqlite/quarnix_sql_sqlite_int.hpp"
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdarg.h>

struct M_sql_driver_connpool {
    struct params_t {
        char path[1024];
        char journal_mode[32];
        bool analyze;
        bool integrity_check;
        bool shared_cache;
        bool autocreate;
    } rw, ro;
};

struct M_sql_driver_conn {
    sqlite3 *db;
    char     version[128];
    bool     lost;
};

namespace {

// ---- fault points ----------------------------------------------------------

M_sql_sqlite_fault_cb_t fault_cb  = NULL;
void                   *fault_arg = NULL;

// True when the connection is (now) lost.
bool conn_lost_slow(M_sql_conn_t *conn, const char *point, char *error, size_t error_size)
{
    M_sql_driver_conn_t    *dc = conn->dconn;
    M_sql_sqlite_fault_cb_t cb = __atomic_load_n(&fault_cb, __ATOMIC_ACQUIRE);
    if (!dc->lost && cb != NULL && cb(point, fault_arg)) {
        dc->lost = true;
        if (!sqlite3_get_autocommit(dc->db))
            sqlite3_exec(dc->db, "ROLLBACK", NULL, NULL, NULL);
    }
    if (dc->lost)
        M_sql_set_error(error, error_size, "connection lost");
    return dc->lost;
}

inline bool conn_lost(M_sql_conn_t *conn, const char *point, char *error, size_t error_size)
{
    if (__builtin_expect(!conn->dconn->lost && __atomic_load_n(&fault_cb, __ATOMIC_ACQUIRE) == NULL, 1))
        return false;
    return conn_lost_slow(conn, point, error, error_size);
}

// ---- mutex bridge -----------------------------------------------------------

M_thread_mutex_t *global_lock   = NULL;
M_hash_u64vp_t   *static_mutex  = NULL;

void mutex_free_value(void *m)
{
    M_thread_mutex_destroy(static_cast<M_thread_mutex_t *>(m));
}

int sqlite_mutex_init(void)
{
    if (global_lock == NULL) {
        global_lock  = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
        static_mutex = M_hash_u64vp_create(16, 75, M_HASH_U64VP_NONE, mutex_free_value);
    }
    return SQLITE_OK;
}

int sqlite_mutex_finish(void)
{
    M_hash_u64vp_destroy(static_mutex, true);
    static_mutex = NULL;
    M_thread_mutex_destroy(global_lock);
    global_lock = NULL;
    return SQLITE_OK;
}

sqlite3_mutex *sqlite_mutex_alloc(int type)
{
    if (type == SQLITE_MUTEX_FAST)
        return reinterpret_cast<sqlite3_mutex *>(M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE));
    if (type == SQLITE_MUTEX_RECURSIVE)
        return reinterpret_cast<sqlite3_mutex *>(M_thread_mutex_create(M_THREAD_MUTEXATTR_RECURSIVE));
    uint64_t key = static_cast<uint64_t>(type < 0 ? -type : type);
    M_thread_mutex_lock(global_lock);
    M_thread_mutex_t *m = static_cast<M_thread_mutex_t *>(M_hash_u64vp_get_direct(static_mutex, key));
    if (m == NULL) {
        m = M_thread_mutex_create(M_THREAD_MUTEXATTR_RECURSIVE);
        M_hash_u64vp_insert(static_mutex, key, m);
    }
    M_thread_mutex_unlock(global_lock);
    return reinterpret_cast<sqlite3_mutex *>(m);
}

void sqlite_mutex_free(sqlite3_mutex *m)
{
    M_thread_mutex_destroy(reinterpret_cast<M_thread_mutex_t *>(m));
}

void sqlite_mutex_enter(sqlite3_mutex *m)
{
    M_thread_mutex_lock(reinterpret_cast<M_thread_mutex_t *>(m));
}

int sqlite_mutex_try(sqlite3_mutex *m)
{
    return M_thread_mutex_trylock(reinterpret_cast<M_thread_mutex_t *>(m)) ? SQLITE_OK : SQLITE_BUSY;
}

void sqlite_mutex_leave(sqlite3_mutex *m)
{
    M_thread_mutex_unlock(reinterpret_cast<M_thread_mutex_t *>(m));
}

bool temp_dir_set = false;

// ---- codes and types -----------------------------------------------------------

M_sql_error_code sqlite_rc_to_error(int rc)
{
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE: return M_SQL_ERROR_SUCCESS;
        case SQLITE_ROW: return M_SQL_ERROR_SUCCESS_ROW;
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL: return M_SQL_ERROR_QUERY_DEADLOCK;
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_CANTOPEN: return M_SQL_ERROR_CONN_LOST;
        case SQLITE_CONSTRAINT: return M_SQL_ERROR_QUERY_CONSTRAINT;
        default: return M_SQL_ERROR_QUERY_FAILURE;
    }
}

M_sql_data_type_t sqlite_type_to_mtype(int storage, const char *decl, size_t *max_size)
{
    *max_size = 0;
    if (decl != NULL) {
        if (M_str_caseeq(decl, "TINYINT"))
            return M_SQL_DATA_TYPE_BOOL;
        if (M_str_caseeq(decl, "SMALLINT"))
            return M_SQL_DATA_TYPE_INT16;
        if (M_str_caseeq(decl, "INT"))
            return M_SQL_DATA_TYPE_INT32;
        if (M_str_caseeq(decl, "INTEGER") || M_str_caseeq(decl, "BIGINT"))
            return M_SQL_DATA_TYPE_INT64;
        if (M_str_caseeq(decl, "BLOB"))
            return M_SQL_DATA_TYPE_BINARY;
        if (M_str_caseeq(decl, "TEXT"))
            return M_SQL_DATA_TYPE_TEXT;
        if (M_str_caseeq_start(decl, "BLOB(")) {
            *max_size = static_cast<size_t>(M_str_to_uint64(decl + 5));
            return M_SQL_DATA_TYPE_BINARY;
        }
        if (M_str_caseeq_start(decl, "VARCHAR(")) {
            *max_size = static_cast<size_t>(M_str_to_uint64(decl + 8));
            return M_SQL_DATA_TYPE_TEXT;
        }
    }
    switch (storage) {
        case SQLITE_INTEGER: return M_SQL_DATA_TYPE_INT64;
        case SQLITE_FLOAT: return M_SQL_DATA_TYPE_TEXT;
        case SQLITE_TEXT: return M_SQL_DATA_TYPE_TEXT;
        case SQLITE_BLOB: return M_SQL_DATA_TYPE_BINARY;
        case SQLITE_NULL: return M_SQL_DATA_TYPE_UNKNOWN;
        default: return M_SQL_DATA_TYPE_TEXT;
    }
}

// M_sql_driver_stmt_bind_cnt and M_sql_driver_stmt_bind_rows, read in place.
size_t bind_cnt(const M_sql_stmt_t *stmt)
{
    return stmt->bind_row_cnt == 0 ? 0 : stmt->bind_rows[0].col_cnt;
}

size_t bind_rows_left(const M_sql_stmt_t *stmt)
{
    return stmt->bind_row_cnt <= stmt->bind_row_offset ? 0 : stmt->bind_row_cnt - stmt->bind_row_offset;
}

sqlite3 *db_of(M_sql_conn_t *conn)
{
    return conn->dconn->db;
}

size_t sqlite_num_process_rows(M_sql_conn_t *conn, size_t num_params, size_t num_rows)
{
    if (num_params == 0 || num_rows <= 1)
        return 1;
    sqlite3 *db       = db_of(conn);
    int      vars     = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    int      compound = sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, -1);
    if (vars <= 0 || compound <= 0 || static_cast<size_t>(vars) < num_params)
        return 1;
    size_t n = static_cast<size_t>(vars) / num_params;
    n        = M_MIN(n, static_cast<size_t>(compound));
    return M_MIN(n, num_rows);
}

// ---- driver slots ------------------------------------------------------------------

bool sqlite_cb_init(char *error, size_t error_size)
{
    static sqlite3_mutex_methods methods = { sqlite_mutex_init, sqlite_mutex_finish, sqlite_mutex_alloc,
                                             sqlite_mutex_free, sqlite_mutex_enter,  sqlite_mutex_try,
                                             sqlite_mutex_leave, NULL,              NULL };
    int rc = sqlite3_config(SQLITE_CONFIG_MUTEX, &methods);
    // SQLite refuses configuration once something in the process has used
    // it already; it then keeps its own (thread-safe) mutexes.
    if (rc != SQLITE_OK && rc != SQLITE_MISUSE) {
        M_sql_set_error(error, error_size, "sqlite3_config(MUTEX) returned error");
        return false;
    }
    if (!sqlite3_threadsafe()) {
        M_sql_set_error(error, error_size, "sqlite3_threadsafe() returned false");
        return false;
    }
    if (rc == SQLITE_OK && sqlite3_config(SQLITE_CONFIG_MULTITHREAD) != SQLITE_OK) {
        M_sql_set_error(error, error_size, "sqlite3_config(MULTITHREAD) returned error");
        return false;
    }
    // Nothing here reads SQLite's memory statistics: keeping them would
    // take a global mutex around every allocation SQLite makes.
    if (rc == SQLITE_OK)
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (sqlite3_initialize() != SQLITE_OK) {
        M_sql_set_error(error, error_size, "sqlite3_initialize()) returned error");
        return false;
    }
    return true;
}

void sqlite_cb_destroy(void)
{
    if (global_lock != NULL)
        M_thread_mutex_lock(global_lock);
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = NULL;
    temp_dir_set           = false;
    if (global_lock != NULL)
        M_thread_mutex_unlock(global_lock);
    sqlite3_shutdown();
}

const M_sql_connstr_params_t sqlite_params[] = {
    { "path", M_SQL_CONNSTR_TYPE_ANY, true, 1, 1024 },
    { "journal_mode", M_SQL_CONNSTR_TYPE_ALPHA, false, 1, 32 },
    { "analyze", M_SQL_CONNSTR_TYPE_BOOL, false, 0, 0 },
    { "integrity_check", M_SQL_CONNSTR_TYPE_BOOL, false, 0, 0 },
    { "shared_cache", M_SQL_CONNSTR_TYPE_BOOL, false, 0, 0 },
    { "autocreate", M_SQL_CONNSTR_TYPE_BOOL, false, 0, 0 },
    { NULL, 0, false, 0, 0 }
};

bool default_yes(const M_hash_dict_t *dict, const char *key)
{
    const char *v = M_hash_dict_get_direct(dict, key);
    return M_str_isempty(v) || M_str_istrue(v);
}

bool sqlite_cb_createpool(M_sql_driver_connpool_t **dpool, M_sql_connpool_t *pool, bool is_readonly,
                          const M_hash_dict_t *conndict, size_t *num_hosts, char *error, size_t error_size)
{
    (void)pool;
    if (!M_sql_driver_validate_connstr(conndict, sqlite_params, error, error_size))
        return false;
    const char *path = M_hash_dict_get_direct(conndict, "path");
    char       *norm = NULL;
    if (M_fs_path_norm(&norm, path, M_FS_PATH_NORM_HOME | M_FS_PATH_NORM_ABSOLUTE, M_FS_SYSTEM_AUTO) !=
            M_FS_ERROR_SUCCESS ||
        norm == NULL) {
        M_free(norm);
        M_sql_set_error(error, error_size, "failed path normalization for '%s'", path);
        return false;
    }
    if (*dpool == NULL)
        *dpool = static_cast<M_sql_driver_connpool_t *>(M_malloc_zero(sizeof(**dpool)));
    auto *p = is_readonly ? &(*dpool)->ro : &(*dpool)->rw;
    M_str_cpy(p->path, sizeof(p->path), norm);
    M_free(norm);
    const char *jm = M_hash_dict_get_direct(conndict, "journal_mode");
    M_str_cpy(p->journal_mode, sizeof(p->journal_mode), M_str_isempty(jm) ? "WAL" : jm);
    p->analyze         = default_yes(conndict, "analyze");
    p->integrity_check = M_str_istrue(M_hash_dict_get_direct(conndict, "integrity_check"));
    p->shared_cache    = default_yes(conndict, "shared_cache");
    p->autocreate      = default_yes(conndict, "autocreate");
    *num_hosts         = 1;
    return true;
}

void sqlite_cb_destroypool(M_sql_driver_connpool_t *dpool)
{
    M_free(dpool);
}

M_sql_error_code sqlite_cb_connect(M_sql_driver_conn_t **conn, M_sql_connpool_t *pool, bool is_readonly_pool,
                                   size_t host_idx, char *error, size_t error_size)
{
    (void)host_idx;
    M_sql_driver_connpool_t *dp = M_sql_driver_pool_get_dpool(pool);
    const auto              *p  = is_readonly_pool ? &dp->ro : &dp->rw;

    // SQLite's temporary directory is process-wide: it is set once, before
    // the first connection opens, and never changed under open connections.
    M_thread_mutex_lock(global_lock);
    if (!temp_dir_set) {
        char *dir = M_fs_path_dirname(p->path, M_FS_SYSTEM_AUTO);
        if (M_str_isempty(dir)) {
            M_free(dir);
            dir = M_strdup(".");
        }
        sqlite3_free(sqlite3_temp_directory);
        sqlite3_temp_directory = sqlite3_mprintf("%s", dir);
        M_free(dir);
        temp_dir_set = true;
    }
    M_thread_mutex_unlock(global_lock);

    M_sql_driver_conn_t *dc = static_cast<M_sql_driver_conn_t *>(M_malloc_zero(sizeof(*dc)));
    M_snprintf(dc->version, sizeof(dc->version), "SQLite %s", sqlite3_libversion());
    int flags;
    if (is_readonly_pool) {
        flags = SQLITE_OPEN_READONLY;
    } else {
        flags = SQLITE_OPEN_READWRITE;
        if (p->autocreate)
            flags |= SQLITE_OPEN_CREATE;
    }
    if (p->shared_cache)
        flags |= SQLITE_OPEN_SHAREDCACHE;
    // Multi-thread mode for this handle even when SQLite was set up by
    // someone else first: the pool gives a handle to one thread at a time.
    flags |= SQLITE_OPEN_NOMUTEX;
    // A database file made here is private to its owner whatever the umask;
    // SQLite gives its journal and WAL files the database file's mode.
    if ((flags & SQLITE_OPEN_CREATE) != 0) {
        int fd;
        do {
            fd = open(p->path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            (void)fchmod(fd, 0600);
            close(fd);
        }
    }
    int rc = sqlite3_open_v2(p->path, &dc->db, flags, NULL);
    if (rc != SQLITE_OK) {
        M_sql_set_error(error, error_size, "SQLite failed to connect (%d): %s", rc,
                  dc->db ? sqlite3_errmsg(dc->db) : sqlite3_errstr(rc));
        sqlite3_close(dc->db);
        M_free(dc);
        return M_SQL_ERROR_CONN_FAILED;
    }
    sqlite3_extended_result_codes(dc->db, 1);
    sqlite3_busy_timeout(dc->db, 250);
    // A shared cache opened by a read/write connection would let this one
    // write through it: refuse every change on the connection itself.
    if (is_readonly_pool && sqlite3_exec(dc->db, "PRAGMA query_only=1", NULL, NULL, NULL) != SQLITE_OK) {
        M_sql_set_error(error, error_size, "SQLite failed to connect (%d): %s", sqlite3_errcode(dc->db),
                  sqlite3_errmsg(dc->db));
        sqlite3_close(dc->db);
        M_free(dc);
        return M_SQL_ERROR_CONN_FAILED;
    }
    *conn = dc;
    return M_SQL_ERROR_SUCCESS;
}

const char *sqlite_cb_serverversion(M_sql_driver_conn_t *conn)
{
    return conn->version;
}

// Runs a command and renders its answer as text; false with the reason.
bool run_and_render(M_sql_conn_t *conn, const char *query, const char *label, M_buf_t *out, char *error,
                    size_t error_size)
{
    M_sql_stmt_t    *stmt = M_sql_conn_execute_simple(conn, query, false);
    M_sql_error_code err  = M_sql_stmt_get_error(stmt);
    if (M_sql_error_is_error(err)) {
        M_sql_set_error(error, error_size, "%s failed: %s: %s", label, M_sql_error_string(err),
                  M_sql_stmt_get_error_string(stmt));
        M_sql_stmt_destroy(stmt);
        return false;
    }
    if (out != NULL) {
        // Every column, no header row.
        M_sql_report_t *report = M_sql_report_create(M_SQL_REPORT_FLAG_OMIT_HEADERS |
                                                     M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED);
        char            msg[256] = "";
        char           *text     = NULL;
        size_t          len      = 0;
        err = M_sql_report_process(report, stmt, NULL, &text, &len, msg, sizeof(msg));
        M_sql_report_destroy(report);
        if (err != M_SQL_ERROR_SUCCESS) {
            M_sql_set_error(error, error_size, "%s failed to generate report: %s: %s", label, M_sql_error_string(err), msg);
            M_sql_stmt_destroy(stmt);
            return false;
        }
        M_buf_add_bytes(out, text, len);
        M_free(text);
    }
    M_sql_stmt_destroy(stmt);
    return true;
}

M_sql_error_code sqlite_cb_connect_runonce(M_sql_conn_t *conn, M_sql_driver_connpool_t *dpool, bool is_first,
                                           bool is_readonly, char *error, size_t error_size)
{
    if (!is_first)
        return M_SQL_ERROR_SUCCESS;
    const auto       *p    = is_readonly ? &dpool->ro : &dpool->rw;
    M_sql_connpool_t *pool = M_sql_driver_conn_get_pool(conn);
    if (p->integrity_check) {
        M_buf_t *buf = M_buf_create();
        if (!run_and_render(conn, "PRAGMA integrity_check", "integrity_check", buf, error, error_size)) {
            M_buf_cancel(buf);
            return M_SQL_ERROR_CONN_FAILED;
        }
        const char *txt = M_buf_peek(buf);
        if (!M_str_eq_start(txt ? txt : "", "ok\r")) {
            M_sql_set_error(error, error_size, "integrity_check returned inconsistencies, database is corrupt.");
            M_sql_driver_trace_message(false, pool, conn, M_SQL_ERROR_QUERY_FAILURE, error);
            M_sql_driver_trace_message(false, pool, conn, M_SQL_ERROR_QUERY_FAILURE, txt);
            M_buf_cancel(buf);
            return M_SQL_ERROR_CONN_FAILED;
        }
        M_buf_cancel(buf);
    }
    // ANALYZE writes statistics: a read-only connection cannot run it.
    if (p->analyze && !is_readonly) {
        if (!run_and_render(conn, "ANALYZE", "analyze", NULL, error, error_size))
            return M_SQL_ERROR_CONN_FAILED;
    }
    char query[64];
    M_snprintf(query, sizeof(query), "PRAGMA journal_mode=%s", p->journal_mode);
    M_buf_t *buf = M_buf_create();
    if (!run_and_render(conn, query, "journal_mode", buf, error, error_size)) {
        M_buf_cancel(buf);
        return M_SQL_ERROR_CONN_FAILED;
    }
    char *answer = M_buf_finish_str(buf, NULL);
    M_str_trim(answer);
    if (!M_str_caseeq(answer, p->journal_mode)) {
        M_sql_set_error(error, error_size, "journal mode does not match what was requested (requested %s, received %s)",
                  p->journal_mode, answer ? answer : "");
        M_sql_driver_trace_message(false, pool, conn, M_SQL_ERROR_QUERY_FAILURE, error);
        M_sql_driver_trace_message(false, pool, conn, M_SQL_ERROR_QUERY_FAILURE, answer);
        M_free(answer);
        return M_SQL_ERROR_CONN_FAILED;
    }
    M_free(answer);
    return M_SQL_ERROR_SUCCESS;
}

void sqlite_cb_disconnect(M_sql_driver_conn_t *conn)
{
    if (conn == NULL)
        return;
    sqlite3_close_v2(conn->db);
    M_free(conn);
}

char *sqlite_cb_queryformat(M_sql_conn_t *conn, const char *query, size_t num_params, size_t num_rows, char *error,
                            size_t error_size)
{
    return M_sql_driver_queryformat(query, M_SQL_DRIVER_QUERYFORMAT_MULITVALUEINSERT_CD, num_params,
                                    sqlite_num_process_rows(conn, num_params, num_rows), error, error_size);
}

size_t sqlite_cb_queryrowcnt(M_sql_conn_t *conn, size_t num_params_per_row, size_t num_rows)
{
    return sqlite_num_process_rows(conn, num_params_per_row, num_rows);
}

void sqlite_cb_prepare_destroy(M_sql_driver_stmt_t *stmt)
{
    sqlite3_finalize(reinterpret_cast<sqlite3_stmt *>(stmt));
}

M_sql_error_code sqlite_cb_prepare(M_sql_driver_stmt_t **driver_stmt, M_sql_conn_t *conn, M_sql_stmt_t *stmt,
                                   char *error, size_t error_size)
{
    if (conn_lost(conn, "prepare", error, error_size))
        return M_SQL_ERROR_CONN_LOST;
    sqlite3      *db    = db_of(conn);
    sqlite3_stmt *ss    = reinterpret_cast<sqlite3_stmt *>(*driver_stmt);
    bool          fresh = false;
    // A cached statement keeps no bound values of its last run worth
    // clearing here: one that returns no rows let go of them when it ran,
    // and every run binds the same parameters afresh.
    if (ss != NULL && sqlite3_reset(ss) != SQLITE_OK) {
        *driver_stmt = NULL; // the cache frees it when replaced
        ss           = NULL;
    }
    if (ss == NULL) {
        int rc = SQLITE_OK;
        for (size_t attempt = 0;; attempt++) {
            rc = sqlite3_prepare_v2(db, M_sql_driver_stmt_get_query(stmt), -1, &ss, NULL);
            if ((rc & 0xFF) != SQLITE_LOCKED)
                break;
            char msg[128];
            M_snprintf(msg, sizeof(msg), "sqlite3_prepare_v2() returned locked, retry (%zu).", attempt);
            M_sql_driver_trace_message(false, M_sql_driver_conn_get_pool(conn), conn, M_SQL_ERROR_UNSET, msg);
            if (attempt >= 10)
                break;
            M_sql_rollback_sleep(M_sql_driver_conn_get_pool(conn));
        }
        M_sql_error_code err = sqlite_rc_to_error(rc);
        if (rc != SQLITE_OK) {
            M_sql_set_error(error, error_size, "%s", sqlite3_errmsg(db));
            sqlite3_finalize(ss);
            return err == M_SQL_ERROR_SUCCESS ? static_cast<M_sql_error_code>(M_SQL_ERROR_QUERY_FAILURE) : err;
        }
        fresh        = true;
        *driver_stmt = reinterpret_cast<M_sql_driver_stmt_t *>(ss);
    }
    size_t per_row = bind_cnt(stmt);
    size_t rows    = sqlite_num_process_rows(conn, per_row, bind_rows_left(stmt));
    // A statement that returns no rows is done when its execution returns:
    // SQLite may then read text and blobs in place (the execution unbinds
    // them before it returns) instead of copying each one into its own heap.
    sqlite3_destructor_type keep = sqlite3_column_count(ss) == 0 ? SQLITE_STATIC : SQLITE_TRANSIENT;
    for (size_t r = 0; r < rows && per_row > 0; r++) {
        size_t                       br   = stmt->bind_row_offset + r;
        const M_sql_stmt_bind_row_t *brow = br < stmt->bind_row_cnt ? &stmt->bind_rows[br] : NULL;
        for (size_t c = 0; c < per_row; c++) {
            int                          id  = static_cast<int>(r * per_row + c + 1);
            const M_sql_stmt_bind_col_t *col = (brow != NULL && c < brow->col_cnt) ? &brow->cols[c] : NULL;
            int                          rc;
            if (col == NULL || col->isnull) {
                rc = sqlite3_bind_null(ss, id);
            } else {
                switch (col->type) {
                    case M_SQL_DATA_TYPE_BOOL: rc = sqlite3_bind_int(ss, id, col->v.b ? 1 : 0); break;
                    case M_SQL_DATA_TYPE_INT16: rc = sqlite3_bind_int(ss, id, col->v.i16); break;
                    case M_SQL_DATA_TYPE_INT32: rc = sqlite3_bind_int(ss, id, col->v.i32); break;
                    case M_SQL_DATA_TYPE_INT64: rc = sqlite3_bind_int64(ss, id, col->v.i64); break;
                    case M_SQL_DATA_TYPE_TEXT:
                        rc = sqlite3_bind_text(ss, id, reinterpret_cast<const char *>(col->v.bin.data),
                                               static_cast<int>(col->v.bin.len), keep);
                        break;
                    case M_SQL_DATA_TYPE_BINARY:
                        rc = sqlite3_bind_blob(ss, id, col->v.bin.data, static_cast<int>(col->v.bin.len), keep);
                        break;
                    default: rc = SQLITE_MISUSE; break;
                }
            }
            if (rc != SQLITE_OK) {
                M_sql_set_error(error, error_size, "Failed to bind parameter %zu:%zu - id %d (%d): %s", r + 1, c + 1, id,
                          rc, sqlite3_errmsg(db));
                sqlite3_clear_bindings(ss);
                if (fresh) {
                    sqlite3_finalize(ss);
                    *driver_stmt = NULL;
                }
                M_sql_error_code err = sqlite_rc_to_error(rc);
                return err == M_SQL_ERROR_SUCCESS ? static_cast<M_sql_error_code>(M_SQL_ERROR_QUERY_FAILURE) : err;
            }
        }
    }
    return M_SQL_ERROR_SUCCESS;
}

M_sql_error_code sqlite_execute_step(M_sql_conn_t *conn, M_sql_stmt_t *stmt, size_t *rows_executed, char *error,
                                    size_t error_size, sqlite3_stmt *ss)
{
    *rows_executed = sqlite_num_process_rows(conn, bind_cnt(stmt), bind_rows_left(stmt));
    if (conn_lost(conn, "execute", error, error_size))
        return M_SQL_ERROR_CONN_LOST;
    sqlite3          *db  = db_of(conn);
    int               rc  = sqlite3_step(ss);
    M_sql_error_code  err = rc == SQLITE_DONE  ? static_cast<M_sql_error_code>(M_SQL_ERROR_SUCCESS)
                            : rc == SQLITE_ROW ? static_cast<M_sql_error_code>(M_SQL_ERROR_SUCCESS_ROW)
                                               : sqlite_rc_to_error(rc);
    for (size_t attempt = 0; err != M_SQL_ERROR_SUCCESS && err != M_SQL_ERROR_SUCCESS_ROW &&
                             M_sql_error_is_error(err);
         attempt++) {
        if ((rc & 0xFF) != SQLITE_LOCKED) {
            M_sql_set_error(error, error_size, "Query Failed (%d): %s", rc, sqlite3_errmsg(db));
            return err;
        }
        char msg[128];
        M_snprintf(msg, sizeof(msg), "sqlite3_step (execute) returned locked, retry (%zu).", attempt);
        M_sql_driver_trace_message(false, M_sql_driver_conn_get_pool(conn), conn, M_SQL_ERROR_UNSET, msg);
        if (attempt >= 10) {
            M_sql_set_error(error, error_size, "Rollback (%d), max retry count: %s", rc, sqlite3_errmsg(db));
            return M_SQL_ERROR_QUERY_DEADLOCK;
        }
        sqlite3_reset(ss);
        M_sql_rollback_sleep(M_sql_driver_conn_get_pool(conn));
        rc  = sqlite3_step(ss);
        err = sqlite_rc_to_error(rc);
    }
    int cols = sqlite3_column_count(ss);
    if (cols > 0) {
        M_sql_driver_stmt_result_set_num_cols(stmt, static_cast<size_t>(cols));
        for (int i = 0; i < cols; i++) {
            size_t max_size = 0;
            int    storage  = (err == M_SQL_ERROR_SUCCESS_ROW) ? sqlite3_column_type(ss, i) : SQLITE_NULL;
            M_sql_data_type_t t = sqlite_type_to_mtype(storage, sqlite3_column_decltype(ss, i), &max_size);
            M_sql_driver_stmt_result_set_col_name(stmt, static_cast<size_t>(i), sqlite3_column_name(ss, i));
            M_sql_driver_stmt_result_set_col_type(stmt, static_cast<size_t>(i), t, max_size);
        }
    } else {
        stmt->affected_rows += static_cast<size_t>(sqlite3_changes64(db));
    }
    return err;
}

M_sql_error_code sqlite_cb_execute(M_sql_conn_t *conn, M_sql_stmt_t *stmt, size_t *rows_executed, char *error,
                                   size_t error_size)
{
    sqlite3_stmt    *ss  = reinterpret_cast<sqlite3_stmt *>(stmt->dstmt);
    M_sql_error_code err = sqlite_execute_step(conn, stmt, rows_executed, error, error_size, ss);
    // Text and blobs of a statement without result rows were bound in place:
    // let go of them before the caller may free them.
    if (sqlite3_column_count(ss) == 0)
        sqlite3_clear_bindings(ss);
    return err;
}

// One value of the current row, as read for the result.
struct row_value_t {
    int         type;
    int64_t     ival;
    const void *data;
    size_t      len;
};

// Reads the value of one column.
inline __attribute__((always_inline)) void read_value(M_sql_stmt_t *stmt, M_sql_stmt_result_t *res,
                                                      sqlite3_stmt *ss, size_t i, row_value_t *out)
{
    int            col  = static_cast<int>(i);
    sqlite3_value *v    = sqlite3_column_value(ss, col);
    int            type = sqlite3_value_type(v);
    if (res->types_unknown != 0 && res->col_defs[i].type == M_SQL_DATA_TYPE_UNKNOWN && type != SQLITE_NULL) {
        size_t max_size = 0;
        M_sql_driver_stmt_result_set_col_type(
            stmt, i, sqlite_type_to_mtype(type, sqlite3_column_decltype(ss, col), &max_size), max_size);
    }
    out->type = type;
    switch (type) {
        case SQLITE_NULL: break;
        case SQLITE_INTEGER: out->ival = sqlite3_value_int64(v); break;
        case SQLITE_BLOB: {
            const void *b = sqlite3_value_blob(v);
            if (b == NULL && sqlite3_value_bytes(v) > 0)
                b = sqlite3_column_blob(ss, col);
            int n     = sqlite3_value_bytes(v);
            out->data = b;
            out->len  = (b && n > 0) ? static_cast<size_t>(n) : 0;
            break;
        }
        default: {
            const unsigned char *t = sqlite3_value_text(v);
            if (t == NULL)
                t = sqlite3_column_text(ss, col);
            int n     = sqlite3_value_bytes(v);
            out->data = t;
            out->len  = (t && n > 0) ? static_cast<size_t>(n) : 0;
            break;
        }
    }
}

// Copies the current row into the result. Each value is read once through
// sqlite3_column_value and then in place: the connection has no SQLite mutex
// (one thread at a time) and the plain value readers skip the per-call lock
// and error bookkeeping. A read that needs memory and fails falls back to the
// column reader, which clears the failure on the connection as usual.
inline __attribute__((always_inline)) void copy_row(M_sql_stmt_t *stmt, M_sql_stmt_result_t *res,
                                                    sqlite3_stmt *ss)
{
    const size_t cols = res->num_cols;
    if (cols == 0)
        return;
    M_sql_stmt_result_cellinfo_t *ci = M_sql_result_row_add(stmt, res);
    // The end and size of the cell data stay in locals for the row (the
    // value readers cannot touch them); written back when the row is done.
    unsigned char *data = res->data;
    size_t         len  = res->data_len;
    size_t         cap  = res->data_cap;
    for (size_t i = 0; i < cols; i++) {
        row_value_t val;
        read_value(stmt, res, ss, i, &val);
        size_t need = val.type == SQLITE_INTEGER ? 8 + 24
                      : val.type == SQLITE_NULL  ? 0
                                                 : (val.len + 1 + 7) & ~static_cast<size_t>(7);
        if (__builtin_expect(need > cap - len, 0)) {
            res->data_len = len;
            if (M_sql_result_data_grow(stmt, res, need) == NULL)
                need = 0; // out of memory: the cell reads as NULL
            data = res->data;
            cap  = res->data_cap;
        }
        if (need == 0) {
            ci[i].offset   = len;
            ci[i].length   = 0;
            ci[i].lazy_int = 0;
        } else if (val.type == SQLITE_INTEGER) {
            __builtin_memcpy(data + len, &val.ival, 8);
            ci[i].offset   = len + 8;
            ci[i].length   = 1;
            ci[i].lazy_int = 1;
        } else {
            M_sql_result_copy(data + len, static_cast<const unsigned char *>(val.data), val.len);
            data[len + val.len] = 0;
            ci[i].offset        = len;
            ci[i].length        = val.len + 1;
            ci[i].lazy_int      = 0;
        }
        len += need;
    }
    res->data_len = len;
}

// Everything but a plain next row: locked retries, the end, failures.
__attribute__((noinline)) M_sql_error_code fetch_step_rest(M_sql_conn_t *conn, sqlite3_stmt *ss, int rc, char *error,
                                                           size_t error_size)
{
    sqlite3         *db  = db_of(conn);
    M_sql_error_code err = sqlite_rc_to_error(rc);
    for (size_t attempt = 0; (rc & 0xFF) == SQLITE_LOCKED; attempt++) {
        M_sql_driver_trace_message(false, M_sql_driver_conn_get_pool(conn), conn, M_SQL_ERROR_UNSET,
                                   "sqlite3_step (fetch) returned locked, retry.");
        if (attempt >= 10) {
            M_sql_set_error(error, error_size, "Rollback (%d), max retry count: %s", rc, sqlite3_errmsg(db));
            return M_SQL_ERROR_QUERY_DEADLOCK;
        }
        M_sql_rollback_sleep(M_sql_driver_conn_get_pool(conn));
        rc  = sqlite3_step(ss);
        err = sqlite_rc_to_error(rc);
    }
    if (err == M_SQL_ERROR_SUCCESS || err == M_SQL_ERROR_SUCCESS_ROW)
        return err;
    if ((rc & 0xFF) == SQLITE_BUSY)
        M_sql_set_error(error, error_size, "Rollback (%d): %s", rc, sqlite3_errmsg(db));
    else
        M_sql_set_error(error, error_size, "Fetch Failed (%d): %s", rc, sqlite3_errmsg(db));
    return err;
}

// One fetch: the current row into the result, then a step to the next.
inline __attribute__((always_inline)) M_sql_error_code fetch_one(M_sql_conn_t *conn, M_sql_stmt_t *stmt,
                                                                 M_sql_stmt_result_t *res, sqlite3_stmt *ss,
                                                                 char *error, size_t error_size)
{
    if (conn_lost(conn, "fetch", error, error_size))
        return M_SQL_ERROR_CONN_LOST;
    if (res != NULL)
        copy_row(stmt, res, ss);
    int rc = sqlite3_step(ss);
    if (rc == SQLITE_ROW)
        return M_SQL_ERROR_SUCCESS_ROW;
    return fetch_step_rest(conn, ss, rc, error, error_size);
}

M_sql_error_code sqlite_cb_fetch(M_sql_conn_t *conn, M_sql_stmt_t *stmt, char *error, size_t error_size)
{
    return fetch_one(conn, stmt, stmt->result, reinterpret_cast<sqlite3_stmt *>(stmt->dstmt), error, error_size);
}

M_sql_error_code run_simple(M_sql_conn_t *conn, const char *query, const char *label, char *error,
                            size_t error_size)
{
    M_sql_stmt_t    *stmt = M_sql_conn_execute_simple(conn, query, false);
    M_sql_error_code err  = M_sql_stmt_get_error(stmt);
    if (M_sql_error_is_error(err) && label != NULL)
        M_sql_set_error(error, error_size, "%s failed: %s: %s", label, M_sql_error_string(err),
                  M_sql_stmt_get_error_string(stmt));
    M_sql_stmt_destroy(stmt);
    return err;
}

M_sql_error_code sqlite_cb_begin(M_sql_conn_t *conn, M_sql_isolation_t isolation, char *error, size_t error_size)
{
    if (conn_lost(conn, "begin", error, error_size))
        return M_SQL_ERROR_CONN_LOST;
    const char *q = (isolation == M_SQL_ISOLATION_SERIALIZABLE) ? "BEGIN IMMEDIATE TRANSACTION" : "BEGIN TRANSACTION";
    return run_simple(conn, q, "BEGIN", error, error_size);
}

M_sql_error_code sqlite_cb_rollback(M_sql_conn_t *conn)
{
    if (M_sql_driver_conn_get_conn(conn)->lost)
        return M_SQL_ERROR_CONN_LOST;
    return run_simple(conn, "ROLLBACK TRANSACTION", NULL, NULL, 0);
}

M_sql_error_code sqlite_cb_commit(M_sql_conn_t *conn, char *error, size_t error_size)
{
    if (conn_lost(conn, "commit", error, error_size))
        return M_SQL_ERROR_CONN_LOST;
    M_sql_error_code err = run_simple(conn, "COMMIT TRANSACTION", "COMMIT", error, error_size);
    if (M_sql_error_is_error(err))
        sqlite_cb_rollback(conn);
    return err;
}

bool sqlite_cb_datatype(M_sql_connpool_t *pool, M_buf_t *buf, M_sql_data_type_t type, size_t max_len, bool is_cast)
{
    (void)pool;
    (void)max_len;
    (void)is_cast;
    switch (type) {
        case M_SQL_DATA_TYPE_BOOL:
        case M_SQL_DATA_TYPE_INT16:
        case M_SQL_DATA_TYPE_INT32:
        case M_SQL_DATA_TYPE_INT64: M_buf_add_str(buf, "INTEGER"); return true;
        case M_SQL_DATA_TYPE_TEXT: M_buf_add_str(buf, "TEXT"); return true;
        case M_SQL_DATA_TYPE_BINARY: M_buf_add_str(buf, "BLOB"); return true;
        default: return false;
    }
}

void sqlite_createtable_suffix(M_sql_connpool_t *pool, M_buf_t *query)
{
    (void)pool;
    M_buf_add_str(query, " STRICT");
}

bool sqlite_cb_append_bitop(M_sql_connpool_t *pool, M_buf_t *query, M_sql_driver_bitop_t op, const char *exp1,
                            const char *exp2)
{
    (void)pool;
    return M_sql_driver_append_bitop(M_SQL_DRIVER_BITOP_CAP_OP, query, op, exp1, exp2);
}

M_sql_driver_t M_sql_sqlite = {
    M_SQL_DRIVER_VERSION,
    "sqlite",
    "SQLite driver for quarnix",
    "1.0.1",
    NULL,
    sqlite_cb_init,
    sqlite_cb_destroy,
    sqlite_cb_createpool,
    sqlite_cb_destroypool,
    sqlite_cb_connect,
    sqlite_cb_serverversion,
    sqlite_cb_connect_runonce,
    sqlite_cb_disconnect,
    sqlite_cb_queryformat,
    sqlite_cb_queryrowcnt,
    sqlite_cb_prepare,
    sqlite_cb_prepare_destroy,
    sqlite_cb_execute,
    sqlite_cb_fetch,
    sqlite_cb_begin,
    sqlite_cb_rollback,
    sqlite_cb_commit,
    sqlite_cb_datatype,
    sqlite_createtable_suffix,
    NULL,
    sqlite_cb_append_bitop,
    NULL,
    NULL
};

} // namespace

// The fetch loop of the statement layer for this driver: the same fetches,
// one after another without a call through the driver table per row.
M_sql_error_code M_sql_sqlite_fetch_rows(M_sql_conn_t *conn, M_sql_stmt_t *stmt, bool fetch_all, char *error,
                                         size_t error_size)
{
    M_sql_stmt_result_t *res = stmt->result;
    sqlite3_stmt        *ss  = reinterpret_cast<sqlite3_stmt *>(stmt->dstmt);
    for (;;) {
        M_sql_error_code err = fetch_one(conn, stmt, res, ss, error, error_size);
        stmt->last_error     = err;
        if (err != M_SQL_ERROR_SUCCESS_ROW)
            return err;
        if (!fetch_all && (res != NULL ? res->num_rows : 0) >= stmt->max_fetch_rows)
            return err;
    }
}

void M_sql_sqlite_set_fault_hook(M_sql_sqlite_fault_cb_t cb, void *arg)
{
    fault_arg = arg;
    __atomic_store_n(&fault_cb, cb, __ATOMIC_RELEASE);
}

extern "C" M_sql_driver_t *M_sql_get_driver_sqlite(void)
{
    return &M_sql_sqlite;
}
