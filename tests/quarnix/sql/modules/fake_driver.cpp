// A driver module the SQL tests load by name. It keeps no data of its own:
// it counts connections, committed rows and statements run, and can drop a
// connection in the middle of a transaction ("drops") or under a statement
// run on its own ("lost"), which SQLite cannot be made to do on demand.
// FAKE_NAME picks the module's entry point; FAKE_VERSION and FAKE_NO_CALLBACKS
// make the broken variants.
#include <quarnix/sql.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_str.h>

#include <atomic>

#ifndef FAKE_VERSION
#  define FAKE_VERSION 0x0100
#endif
// Two levels are needed because ## pastes its operands unexpanded. The outer macro expands
// FAKE_NAME first, so a value of abc yields M_sql_get_driver_abc.
#define FAKE_CAT2(a, b) a##b
#define FAKE_CAT(a, b) FAKE_CAT2(a, b)

// Answers the SQL library's driver callbacks with fixed successes, plus connection losses on
// request. Creating a pool loads two failure budgets from the connection string, and execute
// spends them depending on whether a transaction is open. Successful statements gather on the
// connection until commit adds them to a global total, while begin and rollback discard them. The
// totals are file-level atomics that the test reads through an exported function.
struct M_sql_driver_connpool {
    int unused;
};
// Counts the statements that succeeded on this connection since the last begin, commit or
// rollback.
struct M_sql_driver_conn {
    int pending;
};

namespace {

// The two budgets are overwritten by each successful pool creation. The three totals below them
// are never reset, so a test should compare differences if the module stays loaded.
std::atomic<int> drops_left{ 0 };
std::atomic<int> lost_left{ 0 };
std::atomic<int> executed{ 0 };
std::atomic<int> connects{ 0 };
std::atomic<int> committed{ 0 };
M_sql_driver_connpool the_pool;
// A non-null handle made from the pool's address. It is never dereferenced here, and
// cb_prepare_destroy has nothing to free.
M_sql_driver_stmt_t *const dummy_stmt = reinterpret_cast<M_sql_driver_stmt_t *>(&the_pool);

const M_sql_connstr_params_t params[] = {
    { "drops", M_SQL_CONNSTR_TYPE_NUM, false, 1, 6 },
    { "lost", M_SQL_CONNSTR_TYPE_NUM, false, 1, 6 },
    { NULL, 0, false, 0, 0 },
};

bool cb_init(char *, size_t) { return true; }
void cb_destroy(void) {}

bool cb_createpool(M_sql_driver_connpool_t **dpool, M_sql_connpool_t *, bool, const M_hash_dict_t *dict,
                   size_t *num_hosts, char *error, size_t error_size)
{
    // Validation comes first, so a rejected connection string leaves the budgets of an earlier
    // pool untouched.
    if (!M_sql_driver_validate_connstr(dict, params, error, error_size))
        return false;
    // A missing key reads as "0", which means no simulated failures.
    drops_left = static_cast<int>(M_str_to_int32(M_hash_dict_get_direct_default(dict, "drops", "0")));
    lost_left  = static_cast<int>(M_str_to_int32(M_hash_dict_get_direct_default(dict, "lost", "0")));
    *dpool     = &the_pool;
    *num_hosts = 1;
    return true;
}

void cb_destroypool(M_sql_driver_connpool_t *) {}

M_sql_error_code cb_connect(M_sql_driver_conn_t **conn, M_sql_connpool_t *, bool, size_t, char *, size_t)
{
    connects++;
    *conn = new M_sql_driver_conn{ 0 };
    return M_SQL_ERROR_SUCCESS;
}

const char *cb_serverversion(M_sql_driver_conn_t *) { return "fake 1"; }
void        cb_disconnect(M_sql_driver_conn_t *conn) { delete conn; }

char *cb_queryformat(M_sql_conn_t *, const char *query, size_t, size_t, char *, size_t)
{
    return M_strdup(query);
}

size_t           cb_queryrowcnt(M_sql_conn_t *, size_t, size_t) { return 1; }
// The build with FAKE_NO_CALLBACKS puts NULL in the table instead, which leaves this function
// unused.
[[maybe_unused]] M_sql_error_code cb_prepare(M_sql_driver_stmt_t **stmt, M_sql_conn_t *, M_sql_stmt_t *, char *, size_t)
{
    *stmt = dummy_stmt;
    return M_SQL_ERROR_SUCCESS;
}
void cb_prepare_destroy(M_sql_driver_stmt_t *) {}

M_sql_error_code cb_execute(M_sql_conn_t *conn, M_sql_stmt_t *, size_t *rows, char *error, size_t error_size)
{
    *rows = 1;
    // Counted before the failure checks, so a statement that loses its connection still counts as
    // run.
    executed++;
    if (lost_left > 0 && !M_sql_driver_conn_in_trans(conn)) {
        lost_left--;
        M_str_cpy(error, error_size, "server went away");
        return M_SQL_ERROR_CONN_LOST;
    }
    // With drops=2, the first two statements run inside transactions fail and the third succeeds.
    // A failed statement returns before pending is raised, so it can never be counted as
    // committed.
    if (drops_left > 0 && M_sql_driver_conn_in_trans(conn)) {
        drops_left--;
        M_str_cpy(error, error_size, "server went away");
        return M_SQL_ERROR_CONN_LOST;
    }
    M_sql_driver_conn_get_conn(conn)->pending++;
    return M_SQL_ERROR_SUCCESS;
}

M_sql_error_code cb_fetch(M_sql_conn_t *, M_sql_stmt_t *, char *, size_t) { return M_SQL_ERROR_SUCCESS; }
M_sql_error_code cb_begin(M_sql_conn_t *conn, M_sql_isolation_t, char *, size_t)
{
    M_sql_driver_conn_get_conn(conn)->pending = 0;
    return M_SQL_ERROR_SUCCESS;
}
M_sql_error_code cb_rollback(M_sql_conn_t *conn)
{
    M_sql_driver_conn_get_conn(conn)->pending = 0;
    return M_SQL_ERROR_SUCCESS;
}
M_sql_error_code cb_commit(M_sql_conn_t *conn, char *, size_t)
{
    // The count is moved and then cleared, so a second commit with nothing in between adds 0.
    committed += M_sql_driver_conn_get_conn(conn)->pending;
    M_sql_driver_conn_get_conn(conn)->pending = 0;
    return M_SQL_ERROR_SUCCESS;
}
bool cb_datatype(M_sql_connpool_t *, M_buf_t *buf, M_sql_data_type_t, size_t, bool)
{
    M_buf_add_str(buf, "X");
    return true;
}
bool cb_bitop(M_sql_connpool_t *, M_buf_t *, M_sql_driver_bitop_t, const char *, const char *) { return false; }

// The initializer is positional, so entries must stay in the member order of M_sql_driver_t, with
// NULL holding the place of each callback left out.
M_sql_driver_t driver = {
    FAKE_VERSION, FAKE_NAME_STR, "Fake driver", "0.1", NULL, cb_init, cb_destroy, cb_createpool, cb_destroypool,
    cb_connect, cb_serverversion, NULL, cb_disconnect, cb_queryformat, cb_queryrowcnt,
#ifdef FAKE_NO_CALLBACKS
    NULL,
#else
    cb_prepare,
#endif
    cb_prepare_destroy, cb_execute, cb_fetch, cb_begin, cb_rollback, cb_commit, cb_datatype, NULL, NULL, cb_bitop,
    NULL, NULL
};

} // namespace

// C linkage and default visibility keep the symbol name unmangled and exported, so it can be
// looked up by name at run time.
extern "C" __attribute__((visibility("default"))) M_sql_driver_t *FAKE_CAT(M_sql_get_driver_, FAKE_NAME)(void)
{
    return &driver;
}

// Counters the test reads through dlsym.
extern "C" __attribute__((visibility("default"))) int fake_driver_counter(int which)
{
    // 0 selects connections and 1 committed rows; any other value gives statements run.
    return which == 0 ? connects.load() : which == 1 ? committed.load() : executed.load();
}
