// Binding of parameters to statements: rows of typed columns.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

namespace {

// Capacities are powers of two with a floor of four, so adding items one at a time seldom copies:
// grow(1) gives 4 and grow(5) gives 8.
size_t grow(size_t need)
{
    size_t n = M_size_t_round_up_to_power_of_two(need);
    return n < 4 ? 4 : n;
}

// Finds the row that binds append to. With no row counted yet, create opens row 0; without it the
// answer is NULL. The pointer goes stale once M_sql_stmt_bind_new_row moves the array.
M_sql_stmt_bind_row_t *last_row(M_sql_stmt_t *stmt, bool create)
{
    if (stmt->bind_row_cnt == 0) {
        if (!create)
            return NULL;
        // After M_sql_stmt_bind_clear the count is 0 but the array is still there, so only a zero
        // bind_row_alloc calls for an allocation.
        if (stmt->bind_row_alloc == 0) {
            stmt->bind_row_alloc = 4;
            stmt->bind_rows      = static_cast<M_sql_stmt_bind_row_t *>(
                M_malloc_zero(sizeof(*stmt->bind_rows) * stmt->bind_row_alloc));
        }
        stmt->bind_row_cnt = 1;
    }
    return &stmt->bind_rows[stmt->bind_row_cnt - 1];
}

// Handles what new_col cannot: no row yet, or a full column array. A row reused after a clear may
// still have room, in which case nothing is allocated here.
M_sql_stmt_bind_col_t *new_col_slow(M_sql_stmt_t *stmt)
{
    M_sql_stmt_bind_row_t *row = last_row(stmt, true);
    if (row->col_cnt == row->col_alloc) {
        size_t n    = grow(row->col_cnt + 1);
        auto  *cols = static_cast<M_sql_stmt_bind_col_t *>(M_malloc_zero(sizeof(M_sql_stmt_bind_col_t) * n));
        if (row->col_cnt)
            M_mem_copy(cols, row->cols, sizeof(*cols) * row->col_cnt);
        // Only the old array goes. The values its columns pointed to now belong to the copies, so
        // col_free must not be run on the old slots.
        M_free(row->cols);
        row->cols      = cols;
        row->col_alloc = n;
    }
    M_sql_stmt_bind_col_t *c = &row->cols[row->col_cnt++];
    // Zeroing makes isnull and borrowed start out false; the bind functions set only the fields
    // that differ from that.
    __builtin_memset(c, 0, sizeof(*c));
    return c;
}

// A new column in the last row; the common case (room left) inline.
inline M_sql_stmt_bind_col_t *new_col(M_sql_stmt_t *stmt)
{
    if (__builtin_expect(stmt->bind_row_cnt != 0, 1)) {
        M_sql_stmt_bind_row_t *row = &stmt->bind_rows[stmt->bind_row_cnt - 1];
        if (__builtin_expect(row->col_cnt < row->col_alloc, 1)) {
            M_sql_stmt_bind_col_t *c = &row->cols[row->col_cnt++];
            __builtin_memset(c, 0, sizeof(*c));
            return c;
        }
    }
    return new_col_slow(stmt);
}

// Shared by the text and binary binds. own hands the buffer to the statement, dup stores a private
// copy, and neither means the caller's buffer is only referenced. With a NULL stmt nothing is
// taken over, so the buffer stays with the caller.
M_sql_error_code bind_bin(M_sql_stmt_t *stmt, M_sql_data_type_t type, const unsigned char *data, size_t len,
                          bool own, bool dup)
{
    if (stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_sql_stmt_bind_col_t *c = new_col(stmt);
    c->type                  = type;
    // A NULL pointer still uses up a column, keeping later binds in their positions. This makes
    // NULL different from an empty value, which has a pointer and length 0.
    if (data == NULL) {
        c->isnull = true;
        return M_SQL_ERROR_SUCCESS;
    }
    if (dup) {
        unsigned char *copy = static_cast<unsigned char *>(M_malloc(len + 1));
        if (len)
            M_mem_copy(copy, data, len);
        // The extra byte terminates the copy but is not counted in len.
        copy[len]         = 0;
        c->v.bin.data     = copy;
        c->v.bin.borrowed = false;
    } else {
        c->v.bin.data     = const_cast<unsigned char *>(data);
        // borrowed decides the release: col_free leaves a borrowed buffer alone and passes an
        // owned one to M_free.
        c->v.bin.borrowed = !own;
    }
    c->v.bin.len = len;
    return M_SQL_ERROR_SUCCESS;
}

// A max_len of 0 means no limit. With a limit, the byte after the counted text need not be a
// terminator, so readers of a bound text must go by v.bin.len.
size_t text_len(const char *text, size_t max_len)
{
    return max_len == 0 ? M_str_len(text) : M_str_len_max(text, max_len);
}

} // namespace

namespace {

inline void col_free(M_sql_stmt_bind_col_t *col)
{
    // The type is tested first because v.bin is filled in only for text and binary columns; for
    // the others it says nothing about a buffer.
    if ((col->type == M_SQL_DATA_TYPE_TEXT || col->type == M_SQL_DATA_TYPE_BINARY) && !col->isnull &&
        !col->v.bin.borrowed)
        M_free(col->v.bin.data);
    // The slot held the value (or where it lives): wipe it.
    __builtin_memset(col, 0, sizeof(*col));
}

} // namespace

void M_sql_stmt_bind_col_free(M_sql_stmt_bind_col_t *col)
{
    col_free(col);
}

// Empties the rows from index row to the end, keeping their column arrays for reuse. With 5 rows
// and row 2, rows 2 to 4 are emptied and 2 remain; the next bind then appends to row 1 unless a
// new row is opened first. An index past the end changes nothing.
void M_sql_stmt_bind_row_drop_from(M_sql_stmt_t *stmt, size_t row)
{
    if (stmt == NULL)
        return;
    for (size_t r = row; r < stmt->bind_row_cnt; r++) {
        M_sql_stmt_bind_row_t *br = &stmt->bind_rows[r];
        for (size_t i = 0; i < br->col_cnt; i++)
            col_free(&br->cols[i]);
        br->col_cnt = 0;
    }
    if (row < stmt->bind_row_cnt)
        stmt->bind_row_cnt = row;
}

// abs_row counts from the start of bind_rows; bind_row_offset is not added. Rows may differ in
// width, so col is checked against its own row. A later bind can move the array behind the
// returned pointer.
const M_sql_stmt_bind_col_t *M_sql_stmt_bind_col_at(const M_sql_stmt_t *stmt, size_t abs_row, size_t col)
{
    if (stmt == NULL || abs_row >= stmt->bind_row_cnt || col >= stmt->bind_rows[abs_row].col_cnt)
        return NULL;
    return &stmt->bind_rows[abs_row].cols[col];
}

// As with the other binds, the column's position is simply the order of the calls within the row.
extern "C" M_sql_error_code M_sql_stmt_bind_bool(M_sql_stmt_t *stmt, bool val)
{
    if (stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_sql_stmt_bind_col_t *c = new_col(stmt);
    c->type                  = M_SQL_DATA_TYPE_BOOL;
    c->v.b                   = val;
    return M_SQL_ERROR_SUCCESS;
}

extern "C" M_sql_error_code M_sql_stmt_bind_int16(M_sql_stmt_t *stmt, int16_t val)
{
    if (stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_sql_stmt_bind_col_t *c = new_col(stmt);
    c->type                  = M_SQL_DATA_TYPE_INT16;
    c->v.i16                 = val;
    return M_SQL_ERROR_SUCCESS;
}

extern "C" M_sql_error_code M_sql_stmt_bind_int32(M_sql_stmt_t *stmt, int32_t val)
{
    if (stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_sql_stmt_bind_col_t *c = new_col(stmt);
    c->type                  = M_SQL_DATA_TYPE_INT32;
    c->v.i32                 = val;
    return M_SQL_ERROR_SUCCESS;
}

extern "C" M_sql_error_code M_sql_stmt_bind_int64(M_sql_stmt_t *stmt, int64_t val)
{
    if (stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_sql_stmt_bind_col_t *c = new_col(stmt);
    c->type                  = M_SQL_DATA_TYPE_INT64;
    c->v.i64                 = val;
    return M_SQL_ERROR_SUCCESS;
}

namespace {

// The value stays zeroed, but the type is recorded, so a NULL remains a typed column.
M_sql_error_code bind_null(M_sql_stmt_t *stmt, M_sql_data_type_t type)
{
    if (stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_sql_stmt_bind_col_t *c = new_col(stmt);
    c->type                  = type;
    c->isnull                = true;
    return M_SQL_ERROR_SUCCESS;
}

} // namespace

extern "C" M_sql_error_code M_sql_stmt_bind_bool_null(M_sql_stmt_t *stmt)
{
    return bind_null(stmt, M_SQL_DATA_TYPE_BOOL);
}

extern "C" M_sql_error_code M_sql_stmt_bind_int16_null(M_sql_stmt_t *stmt)
{
    return bind_null(stmt, M_SQL_DATA_TYPE_INT16);
}

extern "C" M_sql_error_code M_sql_stmt_bind_int32_null(M_sql_stmt_t *stmt)
{
    return bind_null(stmt, M_SQL_DATA_TYPE_INT32);
}

extern "C" M_sql_error_code M_sql_stmt_bind_int64_null(M_sql_stmt_t *stmt)
{
    return bind_null(stmt, M_SQL_DATA_TYPE_INT64);
}

// The text is not copied, so it must stay valid and unchanged for as long as the statement holds
// the column. Its length is taken only when text is not NULL.
extern "C" M_sql_error_code M_sql_stmt_bind_text_const(M_sql_stmt_t *stmt, const char *text, size_t max_len)
{
    return bind_bin(stmt, M_SQL_DATA_TYPE_TEXT, reinterpret_cast<const unsigned char *>(text),
                    text ? text_len(text, max_len) : 0, false, false);
}

// The buffer is released with M_free when the column is cleared, so it must come from the matching
// allocator and the caller must not free it after success.
extern "C" M_sql_error_code M_sql_stmt_bind_text_own(M_sql_stmt_t *stmt, char *text, size_t max_len)
{
    return bind_bin(stmt, M_SQL_DATA_TYPE_TEXT, reinterpret_cast<const unsigned char *>(text),
                    text ? text_len(text, max_len) : 0, true, false);
}

extern "C" M_sql_error_code M_sql_stmt_bind_text_dup(M_sql_stmt_t *stmt, const char *text, size_t max_len)
{
    return bind_bin(stmt, M_SQL_DATA_TYPE_TEXT, reinterpret_cast<const unsigned char *>(text),
                    text ? text_len(text, max_len) : 0, false, true);
}

extern "C" M_sql_error_code M_sql_stmt_bind_binary_const(M_sql_stmt_t *stmt, const unsigned char *bin, size_t bin_len)
{
    return bind_bin(stmt, M_SQL_DATA_TYPE_BINARY, bin, bin_len, false, false);
}

extern "C" M_sql_error_code M_sql_stmt_bind_binary_own(M_sql_stmt_t *stmt, unsigned char *bin, size_t bin_len)
{
    return bind_bin(stmt, M_SQL_DATA_TYPE_BINARY, bin, bin_len, true, false);
}

// The caller may reuse or free bin as soon as this returns.
extern "C" M_sql_error_code M_sql_stmt_bind_binary_dup(M_sql_stmt_t *stmt, const unsigned char *bin, size_t bin_len)
{
    return bind_bin(stmt, M_SQL_DATA_TYPE_BINARY, bin, bin_len, false, true);
}

extern "C" M_sql_error_code M_sql_stmt_bind_new_row(M_sql_stmt_t *stmt)
{
    if (stmt == NULL)
        return M_SQL_ERROR_INVALID_USE;
    // The first bind opens row 0 by itself, and an empty last row is used as it is, so leading or
    // repeated calls add no blank rows.
    if (stmt->bind_row_cnt == 0 || stmt->bind_rows[stmt->bind_row_cnt - 1].col_cnt == 0)
        return M_SQL_ERROR_SUCCESS;
    if (stmt->bind_row_cnt == stmt->bind_row_alloc) {
        size_t n    = grow(stmt->bind_row_cnt + 1);
        auto  *rows = static_cast<M_sql_stmt_bind_row_t *>(M_malloc_zero(sizeof(M_sql_stmt_bind_row_t) * n));
        // The copy carries over each row's cols pointer, so column arrays and values stay where
        // they are. The added rows are zeroed and get their arrays on first use.
        M_mem_copy(rows, stmt->bind_rows, sizeof(*rows) * stmt->bind_row_alloc);
        M_free(stmt->bind_rows);
        stmt->bind_rows      = rows;
        stmt->bind_row_alloc = n;
    }
    stmt->bind_row_cnt++;
    return M_SQL_ERROR_SUCCESS;
}

// Empties the last row without removing it: bind_row_cnt stays, and the next bind fills column 0
// of the same row.
extern "C" void M_sql_stmt_bind_clear_row(M_sql_stmt_t *stmt)
{
    if (stmt == NULL || stmt->bind_row_cnt == 0)
        return;
    M_sql_stmt_bind_row_t *row = &stmt->bind_rows[stmt->bind_row_cnt - 1];
    for (size_t i = 0; i < row->col_cnt; i++)
        col_free(&row->cols[i]);
    row->col_cnt = 0;
}

// The row and column arrays stay allocated for the next rows; they are
// freed with the statement.
extern "C" void M_sql_stmt_bind_clear(M_sql_stmt_t *stmt)
{
    if (stmt == NULL)
        return;
    M_sql_stmt_bind_row_drop_from(stmt, 0);
    stmt->bind_row_cnt    = 0;
    stmt->bind_row_offset = 0;
}

void M_sql_stmt_bind_free(M_sql_stmt_t *stmt)
{
    M_sql_stmt_bind_clear(stmt);
    // Goes up to bind_row_alloc, not bind_row_cnt: the clear has just set the count to 0, and
    // unused rows may still hold column arrays from earlier use.
    for (size_t r = 0; r < stmt->bind_row_alloc; r++)
        M_free(stmt->bind_rows[r].cols);
    M_free(stmt->bind_rows);
    stmt->bind_rows      = NULL;
    stmt->bind_row_alloc = 0;
}
