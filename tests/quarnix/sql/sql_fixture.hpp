// Shared set-up of the SQL tests: a fresh SQLite file in a temporary directory.
#ifndef TESTS_QUARNIX_SQL_FIXTURE_HPP
#define TESTS_QUARNIX_SQL_FIXTURE_HPP

#include <quarnix/sql.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

// Gives each SQL test a private directory and short ways to open a SQLite pool and run single
// statements on it. SqlTempDir removes the directory with everything in it when it goes out of
// scope, so it should outlive the pool that uses its files. sql_open_pool hands over a started
// pool that the caller must destroy, while sql_exec and sql_count borrow it for a statement they
// create and destroy themselves.
struct SqlTempDir {
    std::string dir;
    SqlTempDir()
    {
        // mkdtemp overwrites the X characters in place and returns this same buffer, so the
        // template has to be a writable array and the name is copied into dir before the array
        // goes.
        char tmpl[] = "/tmp/quarnix_sql_XXXXXX";
        char *d     = mkdtemp(tmpl);
        dir         = d ? d : "";
    }
    ~SqlTempDir()
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string path(const char *name) const { return dir + "/" + name; }
};

inline M_sql_connpool_t *sql_open_pool(const std::string &conn, size_t max_conns, uint32_t flags = 0,
                                      std::string *err_out = nullptr, M_sql_trace_cb_t trace = nullptr,
                                      void *trace_arg = nullptr)
{
    char              err[256] = "";
    M_sql_connpool_t *pool     = nullptr;
    M_sql_error_code  rc = M_sql_connpool_create(&pool, "sqlite", conn.c_str(), nullptr, nullptr, max_conns, flags,
                                                 err, sizeof(err));
    if (rc != M_SQL_ERROR_SUCCESS) {
        if (err_out)
            *err_out = err;
        return nullptr;
    }
    // Added before the start, so the callback is already in place when the start opens
    // connections.
    if (trace)
        M_sql_connpool_add_trace(pool, trace, trace_arg);
    rc = M_sql_connpool_start(pool, err, sizeof(err));
    if (rc != M_SQL_ERROR_SUCCESS) {
        if (err_out)
            *err_out = err;
        M_sql_connpool_destroy(pool);
        return nullptr;
    }
    return pool;
}

// Runs one statement without parameters; returns its code.
inline M_sql_error_code sql_exec(M_sql_connpool_t *pool, const char *query)
{
    M_sql_stmt_t    *stmt = M_sql_stmt_create();
    M_sql_error_code rc   = M_sql_stmt_prepare(stmt, query);
    if (rc == M_SQL_ERROR_SUCCESS)
        rc = M_sql_stmt_execute(pool, stmt);
    M_sql_stmt_destroy(stmt);
    return rc;
}

// First column of the first row as a 64-bit integer (-1 on failure).
inline int64_t sql_count(M_sql_connpool_t *pool, const char *query)
{
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    int64_t       v    = -1;
    // The order matters: the value is read only after a prepare, an execute that gave exactly 0,
    // and a check that a row exists.
    if (M_sql_stmt_prepare(stmt, query) == M_SQL_ERROR_SUCCESS && M_sql_stmt_execute(pool, stmt) == 0 &&
        M_sql_stmt_result_num_rows(stmt) > 0)
        v = M_sql_stmt_result_int64_direct(stmt, 0, 0);
    M_sql_stmt_destroy(stmt);
    return v;
}

#endif
