// Bound SQL statements for the flows' database work: on the pool, or inside
// the SQL transaction when one is given. Values are always bound.
#ifndef ZORVANE_SRC_FLOW_U_FLOW_SQL_HPP
#define ZORVANE_SRC_FLOW_U_FLOW_SQL_HPP

#include <zorvane/u_db.h>

#include <quarnix/base/m_printf.h>
#include <quarnix/sql.h>

#include <cstdarg>

namespace u_flow {

class stmt {
public:
    explicit stmt(const char *query) : s_(M_sql_stmt_create()), rc_(M_sql_stmt_prepare(s_, query)) {}
    stmt(const stmt &)            = delete;
    stmt &operator=(const stmt &) = delete;
    ~stmt() { M_sql_stmt_destroy(s_); }

    stmt &i32(int32_t v)
    {
        keep(M_sql_stmt_bind_int32(s_, v));
        return *this;
    }
    stmt &i64(int64_t v)
    {
        keep(M_sql_stmt_bind_int64(s_, v));
        return *this;
    }
    stmt &text(const char *v)
    {
        keep(M_sql_stmt_bind_text_dup(s_, v != nullptr ? v : "", 0));
        return *this;
    }

    // Runs it; a refused prepare or bind is returned without running.
    M_sql_error_code run(M_sql_trans_t *trans)
    {
        if (M_sql_error_is_error(rc_))
            return rc_;
        rc_ = trans != nullptr ? M_sql_trans_execute(trans, s_) : M_sql_stmt_execute(db_conn, s_);
        return rc_;
    }
    const char *error() const { return M_sql_stmt_get_error_string(s_); }
    size_t      rows() const { return M_sql_stmt_result_num_rows(s_); }
    const char *text_at(size_t row, size_t col) const { return M_sql_stmt_result_text_direct(s_, row, col); }
    int64_t     i64_at(size_t row, size_t col) const { return M_sql_stmt_result_int64_direct(s_, row, col); }
    int32_t     i32_at(size_t row, size_t col) const { return M_sql_stmt_result_int32_direct(s_, row, col); }

private:
    void keep(M_sql_error_code rc)
    {
        if (!M_sql_error_is_error(rc_) && M_sql_error_is_error(rc))
            rc_ = rc;
    }
    M_sql_stmt_t    *s_;
    M_sql_error_code rc_;
};

// Writes an error text unless one is there already.
inline void set_error(char *err, size_t err_len, const char *fmt, ...) M_PRINTF(3, 4);
inline void set_error(char *err, size_t err_len, const char *fmt, ...)
{
    if (err == nullptr || err_len == 0 || err[0] != '\0')
        return;
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(err, err_len, fmt, ap);
    va_end(ap);
}

} // namespace u_flow

#endif
