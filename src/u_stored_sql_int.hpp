// Small helpers of the stored-transaction database code: bound statements
// on a transaction (or directly on the pool) and owned library text.
#ifndef ZORVANE_SRC_U_STORED_SQL_INT_HPP
#define ZORVANE_SRC_U_STORED_SQL_INT_HPP

#include <zorvane/u_db.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/sql.h>

#include <cstdint>

namespace zorvane::stored {

// Library-allocated text freed on scope exit.
struct owned {
    char *p = nullptr;
    explicit owned(char *v = nullptr) : p(v) {}
    owned(const owned &)            = delete;
    owned &operator=(const owned &) = delete;
    ~owned() { M_free(p); }
};

// A prepared statement of the transaction.
struct Stmt {
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_error_code rc;
    explicit Stmt(const char *q) { rc = M_sql_stmt_prepare(s, q); }
    Stmt(const Stmt &)            = delete;
    Stmt &operator=(const Stmt &) = delete;
    ~Stmt() { M_sql_stmt_destroy(s); }
    Stmt &i64(int64_t v)
    {
        M_sql_stmt_bind_int64(s, v);
        return *this;
    }
    Stmt &i32(int32_t v)
    {
        M_sql_stmt_bind_int32(s, v);
        return *this;
    }
    Stmt &txt(const char *v)
    {
        M_sql_stmt_bind_text_dup(s, v != nullptr ? v : "", 0);
        return *this;
    }
    M_sql_error_code run(M_sql_trans_t *sql)
    {
        if (!M_sql_error_is_error(rc))
            rc = sql != nullptr ? M_sql_trans_execute(sql, s) : M_sql_stmt_execute(db_conn, s);
        return rc;
    }
    size_t      rows() { return M_sql_stmt_result_num_rows(s); }
    const char *text(size_t r, size_t c)
    {
        const char *t = M_sql_stmt_result_text_direct(s, r, c);
        return t != nullptr ? t : "";
    }
    int64_t num(size_t r, size_t c) { return M_sql_stmt_result_int64_direct(s, r, c); }
    // Calls fn(row) for every row of the result, fetching further blocks.
    template <typename F>
    void each(F fn)
    {
        do {
            for (size_t r = 0; r < rows(); r++)
                fn(r);
        } while (M_sql_stmt_fetch(s) == M_SQL_ERROR_SUCCESS_ROW);
    }
};

// Errors the retrying transaction runs again rather than report.
inline bool retried(M_sql_error_code rc)
{
    return M_sql_error_is_rollback(rc) || M_sql_error_is_disconnect(rc);
}

} // namespace zorvane::stored

#endif
