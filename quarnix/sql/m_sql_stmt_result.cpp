// Result sets: written by drivers row by row, read through typed getters.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <string.h>

namespace {

// Drivers create the result when they set the number of columns; the other writers pass create as
// false and fail if that has not happened.
M_sql_stmt_result_t *result_get(M_sql_stmt_t *stmt, bool create)
{
    if (stmt == NULL)
        return NULL;
    if (stmt->result == NULL && create)
        stmt->result = static_cast<M_sql_stmt_result_t *>(M_malloc_zero(sizeof(*stmt->result)));
    return stmt->result;
}

// Rows one fetch is expected to hold, for sizing the first allocations.
size_t batch_rows_hint(const M_sql_stmt_t *stmt)
{
    // A limit of 5000 gives 1024 and a limit of 100 gives 100. Without a limit the hint is 0,
    // which leaves the size to the row count alone.
    return stmt->max_fetch_rows ? M_MIN(stmt->max_fetch_rows, static_cast<size_t>(1024)) : 0;
}

// Moves the open cell of a driver writing through col_start into the cell
// data: its bytes, or nothing for a NULL (no bytes written).
void close_col(M_sql_stmt_t *stmt, M_sql_stmt_result_t *res)
{
    // curr_col counts from 1 and the open row is the last one. With 3 columns, 2 rows and curr_col
    // 3 the index is 1 * 3 + 2 = 5.
    auto  *ci  = &res->cellinfo[(res->num_rows - 1) * res->num_cols + (res->curr_col - 1)];
    size_t len = M_buf_len(res->col_buf);
    // The cell keeps an offset, not a pointer, because the data block may move when it grows.
    ci->offset   = res->data_len;
    ci->length   = 0;
    ci->lazy_int = 0;
    if (len == 0)
        return;
    // Rounds up to a multiple of 8, so 13 bytes take 16 with 3 zero bytes behind them. The
    // rounding wraps to a small number for a length near SIZE_MAX, which the need >= len test
    // catches.
    size_t         need = (len + 7) & ~static_cast<size_t>(7);
    unsigned char *p    = need >= len ? M_sql_result_data_room(stmt, res, need) : NULL;
    if (p != NULL) {
        M_mem_copy(p, M_buf_peek(res->col_buf), len);
        M_mem_set(p + len, 0, need - len);
        res->data_len += need;
        // The stored length leaves out the padding but includes one closing byte from the driver,
        // which cell() subtracts again. An empty text therefore has length 1, and 0 is left to
        // mean NULL.
        ci->length = len;
    }
    // The same buffer serves the next cell, which would otherwise begin with these bytes.
    M_buf_truncate(res->col_buf, 0);
}

} // namespace

void M_sql_stmt_result_free(M_sql_stmt_result_t *res)
{
    if (res == NULL)
        return;
    M_free(res->data);
    M_buf_cancel(res->col_buf);
    M_free(res->cellinfo);
    M_free(res->col_defs);
    M_hash_stridx_destroy(res->col_name);
    M_free(res);
}

// Prepares for another batch of the same query: rows go, while column definitions, the name index
// and the allocated arrays stay. total_rows is not touched. Resetting curr_col also abandons a row
// left half written.
extern "C" void M_sql_stmt_result_clear_data(M_sql_stmt_t *stmt)
{
    if (stmt == NULL)
        return;
    M_sql_stmt_result_t *res = stmt->result;
    if (res != NULL) {
        // The block is reused by the next batch and wiped when freed.
        res->data_len = 0;
        if (res->col_buf != NULL)
            M_buf_truncate(res->col_buf, 0);
        res->num_rows = 0;
        res->curr_col = 0;
    }
    stmt->affected_rows = 0;
}

// Drops the columns along with the rows, so the driver can set a new column count afterwards.
extern "C" void M_sql_stmt_result_clear(M_sql_stmt_t *stmt)
{
    if (stmt == NULL)
        return;
    M_sql_stmt_result_free(stmt->result);
    stmt->result        = NULL;
    stmt->affected_rows = 0;
}

extern "C" bool M_sql_driver_stmt_result_set_affected_rows(M_sql_stmt_t *stmt, size_t cnt)
{
    if (stmt == NULL)
        return false;
    // Adds to the count rather than replacing it: calls with 3 and then 2 leave 5. Both clear
    // functions set it back to 0.
    stmt->affected_rows += cnt;
    return true;
}

// Must come before names, types and cells. It works once per result; a second call fails until
// M_sql_stmt_result_clear has removed the old one.
extern "C" bool M_sql_driver_stmt_result_set_num_cols(M_sql_stmt_t *stmt, size_t cnt)
{
    M_sql_stmt_result_t *res = result_get(stmt, true);
    if (res == NULL || cnt == 0 || res->num_cols != 0)
        return false;
    res->num_cols      = cnt;
    // All columns start as untyped, and M_sql_driver_stmt_result_set_col_type keeps this count up
    // to date.
    res->types_unknown = cnt;
    res->col_defs      = static_cast<M_sql_stmt_result_coldef_t *>(M_malloc_zero(sizeof(*res->col_defs) * cnt));
    // The index compares names without regard to case, so lookups by name do the same.
    res->col_name = M_hash_stridx_create(16, 75, M_HASH_STR_CASECMP);
    return true;
}

extern "C" bool M_sql_driver_stmt_result_set_col_name(M_sql_stmt_t *stmt, size_t col, const char *name)
{
    M_sql_stmt_result_t *res = result_get(stmt, false);
    if (res == NULL || col >= res->num_cols || name == NULL)
        return false;
    // The old name is the key in the index, so it has to be removed before the buffer is
    // overwritten.
    if (res->col_defs[col].name[0] != '\0')
        M_hash_stridx_remove(res->col_name, res->col_defs[col].name);
    M_str_cpy(res->col_defs[col].name, sizeof(res->col_defs[col].name), name);
    // Indexes the name as stored, which may have been cut to the buffer size, so the index and
    // M_sql_stmt_result_col_name agree. A column with an empty name can be reached by number only.
    if (res->col_defs[col].name[0] != '\0')
        M_hash_stridx_insert(res->col_name, res->col_defs[col].name, col);
    return true;
}

extern "C" bool M_sql_driver_stmt_result_set_col_type(M_sql_stmt_t *stmt, size_t col, M_sql_data_type_t type,
                                                      size_t max_size)
{
    M_sql_stmt_result_t *res = result_get(stmt, false);
    if (res == NULL || col >= res->num_cols)
        return false;
    // Taking out the old type and then adding the new one keeps the count right when a type is set
    // twice. With 3 untyped columns, setting one to INT32 leaves 2, and changing it to TEXT still
    // leaves 2.
    res->types_unknown -= (res->col_defs[col].type == M_SQL_DATA_TYPE_UNKNOWN);
    res->types_unknown += (type == M_SQL_DATA_TYPE_UNKNOWN);
    res->col_defs[col].type     = type;
    res->col_defs[col].max_size = max_size;
    return true;
}

// Expects all allocated rows to be in use, since the new size comes from num_rows while alloc_rows
// rows are copied. Pointers into cellinfo are stale afterwards.
void M_sql_result_rows_grow(M_sql_stmt_t *stmt, M_sql_stmt_result_t *res)
{
    size_t n = M_size_t_round_up_to_power_of_two(res->num_rows + 1);
    // Only the first allocation uses the hint. A hint of 100 gives 100 rows, and the next growth
    // rounds 101 up to 128. Without a hint it starts at 1 row.
    if (res->alloc_rows == 0)
        n = M_MAX(n, batch_rows_hint(stmt));
    // Zeroed cells have length 0, so a new cell reads as NULL until something is stored in it.
    auto *cells = static_cast<M_sql_stmt_result_cellinfo_t *>(
        M_malloc_zero(sizeof(M_sql_stmt_result_cellinfo_t) * n * res->num_cols));
    if (res->alloc_rows)
        M_mem_copy(cells, res->cellinfo, sizeof(M_sql_stmt_result_cellinfo_t) * res->alloc_rows * res->num_cols);
    M_free(res->cellinfo);
    res->cellinfo   = cells;
    res->alloc_rows = n;
}

// Returns the place for the next cell with at least need bytes free. The caller fills it and
// advances data_len. Texts and binaries handed out earlier point into the old block and are no
// longer valid.
unsigned char *M_sql_result_data_grow(M_sql_stmt_t *stmt, M_sql_stmt_result_t *res, size_t need)
{
    (void)stmt;
    // Keeping the total within a quarter of SIZE_MAX means the doubling below cannot overflow.
    if (need > SIZE_MAX / 4 - res->data_len)
        return NULL;
    size_t cap = res->data_cap ? res->data_cap : 4096;
    // With 4096 bytes of which 4000 are used, a need of 200 does not fit in the remaining 96, so
    // the block becomes 8192.
    while (cap - res->data_len < need)
        cap *= 2;
    // M_realloc moves the cells and wipes the old block.
    auto *data = static_cast<unsigned char *>(M_realloc(res->data, cap));
    // The fields are still unchanged here, so after a failure the result keeps its old block and
    // cells.
    if (data == NULL)
        return NULL;
    res->data     = data;
    res->data_cap = cap;
    return data + res->data_len;
}

// Called once per column, then M_sql_driver_stmt_result_row_finish ends the row. Each call stores
// the previous cell and returns the buffer for the next. Writing nothing to it makes the cell
// NULL.
extern "C" M_buf_t *M_sql_driver_stmt_result_col_start(M_sql_stmt_t *stmt)
{
    M_sql_stmt_result_t *res = result_get(stmt, false);
    if (res == NULL || res->num_cols == 0)
        return NULL;
    // A curr_col of 0 means no row is open. The row must be added first because the cell index
    // below is computed from num_rows - 1.
    if (res->curr_col == 0) {
        M_sql_result_row_add(stmt, res);
        res->curr_col = 1;
    } else if (res->curr_col <= res->num_cols) {
        close_col(stmt, res);
        res->curr_col++;
    }
    // A call after the last column stores that column but leaves curr_col at num_cols + 1, which
    // M_sql_driver_stmt_result_row_finish refuses.
    if (res->curr_col > res->num_cols)
        return NULL;
    if (res->col_buf == NULL)
        res->col_buf = M_buf_create();
    auto *ci     = &res->cellinfo[(res->num_rows - 1) * res->num_cols + (res->curr_col - 1)];
    ci->offset   = res->data_len;
    ci->length   = 0;
    ci->lazy_int = 0;
    return res->col_buf;
}

extern "C" bool M_sql_driver_stmt_result_row_finish(M_sql_stmt_t *stmt)
{
    M_sql_stmt_result_t *res = result_get(stmt, false);
    // A row can end only while its last column is open, so a row with too few columns is refused
    // and stays open.
    if (res == NULL || res->curr_col != res->num_cols)
        return false;
    close_col(stmt, res);
    // Makes the next M_sql_driver_stmt_result_col_start begin a new row.
    res->curr_col = 0;
    return true;
}

// ---- getters -----------------------------------------------------------

extern "C" size_t M_sql_stmt_result_num_rows(M_sql_stmt_t *stmt)
{
    // Counts the rows held now, which are also the valid row indexes for the getters.
    return (stmt && stmt->result) ? stmt->result->num_rows : 0;
}

extern "C" size_t M_sql_stmt_result_total_rows(M_sql_stmt_t *stmt)
{
    return (stmt && stmt->result) ? stmt->result->total_rows : 0;
}

extern "C" size_t M_sql_stmt_result_num_cols(M_sql_stmt_t *stmt)
{
    return (stmt && stmt->result) ? stmt->result->num_cols : 0;
}

extern "C" size_t M_sql_stmt_result_affected_rows(M_sql_stmt_t *stmt)
{
    // The count is kept in the statement itself, so it can be read for a statement that has no
    // result.
    return stmt ? stmt->affected_rows : 0;
}

extern "C" const char *M_sql_stmt_result_col_name(M_sql_stmt_t *stmt, size_t col)
{
    if (stmt == NULL || stmt->result == NULL || col >= stmt->result->num_cols)
        return NULL;
    // Points into the column definitions and is valid until the result is freed. A column without
    // a name gives an empty string; NULL means a bad index or no result.
    return stmt->result->col_defs[col].name;
}

extern "C" M_sql_data_type_t M_sql_stmt_result_col_type(M_sql_stmt_t *stmt, size_t col, size_t *type_size)
{
    // Set before the checks, so the caller has a defined size even when the column does not exist.
    if (type_size != NULL)
        *type_size = 0;
    if (stmt == NULL || stmt->result == NULL || col >= stmt->result->num_cols)
        return M_SQL_DATA_TYPE_UNKNOWN;
    if (type_size != NULL)
        *type_size = stmt->result->col_defs[col].max_size;
    return stmt->result->col_defs[col].type;
}

// Turns a name into the index used by the other getters, ignoring case. All the by-name forms go
// through here.
extern "C" bool M_sql_stmt_result_col_idx(M_sql_stmt_t *stmt, const char *col, size_t *idx)
{
    if (stmt == NULL || stmt->result == NULL || M_str_isempty(col))
        return false;
    return M_hash_stridx_get(stmt->result->col_name, col, idx);
}

extern "C" M_sql_data_type_t M_sql_stmt_result_col_type_byname(M_sql_stmt_t *stmt, const char *col,
                                                               size_t *type_size)
{
    size_t idx = 0;
    if (!M_sql_stmt_result_col_idx(stmt, col, &idx)) {
        if (type_size != NULL)
            *type_size = 0;
        return M_SQL_DATA_TYPE_UNKNOWN;
    }
    return M_sql_stmt_result_col_type(stmt, idx, type_size);
}

namespace {

// Writes the text of an integer cell into the room kept after its 8 bytes.
__attribute__((noinline)) void render_int(M_sql_stmt_result_cellinfo_t *ci, char *text)
{
    // The text starts 8 bytes after the integer, so the value lies just before it. Copying the
    // bytes avoids reading them through a pointer of another type.
    int64_t v;
    M_mem_copy(&v, text - 8, 8);
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
    // counterpart does not fit in the signed type.
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char     tmp[24];
    size_t   pos = sizeof(tmp);
    // Digits come out last first, so tmp is filled from its end. The loop runs at least once so
    // that 0 gives "0". For -42 it stores 2, then 4, and the sign follows, making n 3.
    do {
        tmp[--pos] = static_cast<char>('0' + (mag % 10));
        mag /= 10;
    } while (mag != 0);
    if (v < 0)
        tmp[--pos] = '-';
    size_t n = sizeof(tmp) - pos;
    M_mem_copy(text, tmp + pos, n);
    // The longest value has 19 digits and a sign, so the cell needs 21 bytes of room for its text,
    // terminator included.
    text[n]      = '\0';
    ci->length   = n + 1;
    // State 1 is an integer without text, state 2 one with its text written. The 8 bytes stay in
    // place, so cell_int works in both states, and the text is made only once.
    ci->lazy_int = 2;
}

// Cell lookup: 600 when out of range; *data NULL for a NULL cell.
inline __attribute__((always_inline)) M_sql_error_code cell(M_sql_stmt_t *stmt, size_t row, size_t col,
                                                             const char **data, size_t *len)
{
    *data = NULL;
    *len  = 0;
    if (stmt == NULL || stmt->result == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_sql_stmt_result_t *res = stmt->result;
    if (col >= res->num_cols || row >= res->num_rows)
        return M_SQL_ERROR_INVALID_USE;
    auto *ci = &res->cellinfo[row * res->num_cols + col];
    // This test comes before the one on lazy_int, so an integer cell must carry a non-zero length
    // even before its text exists.
    if (ci->length == 0)
        return M_SQL_ERROR_SUCCESS;
    char *text = reinterpret_cast<char *>(res->data) + ci->offset;
    // Must run before the length is read, because render_int sets it. A read can therefore modify
    // the result.
    if (ci->lazy_int == 1)
        render_int(ci, text);
    *data = text;
    *len  = ci->length - 1;
    return M_SQL_ERROR_SUCCESS;
}

// M_sql_stmt_result_text without the out-pointer check.
inline __attribute__((always_inline)) M_sql_error_code text_get(M_sql_stmt_t *stmt, size_t row, size_t col,
                                                                 const char **text)
{
    *text = NULL;
    const char      *d;
    size_t           l;
    // Success here also proves that stmt, result and col are valid, which the type lookup below
    // depends on.
    M_sql_error_code err = cell(stmt, row, col, &d, &l);
    if (err != M_SQL_ERROR_SUCCESS)
        return err;
    M_sql_data_type_t t = stmt->result->col_defs[col].type;
    // The type is refused even when the cell is NULL. For other types a NULL cell is a success
    // with *text left NULL.
    if (t == M_SQL_DATA_TYPE_UNKNOWN || t == M_SQL_DATA_TYPE_BINARY)
        return M_SQL_ERROR_INVALID_TYPE;
    *text = d;
    return M_SQL_ERROR_SUCCESS;
}

// The integer of a cell kept in binary form; false for any other cell.
inline __attribute__((always_inline)) bool cell_int(M_sql_stmt_t *stmt, size_t row, size_t col, int64_t *val)
{
    M_sql_stmt_result_t *res = stmt ? stmt->result : NULL;
    if (res == NULL || col >= res->num_cols || row >= res->num_rows)
        return false;
    const auto *ci = &res->cellinfo[row * res->num_cols + col];
    // Accepts states 1 and 2 alike, since the integer is present in both.
    if (ci->length == 0 || ci->lazy_int == 0)
        return false;
    // The offset points to the text, so the integer is read from the 8 bytes before it.
    memcpy(val, res->data + ci->offset - 8, 8);
    return true;
}

} // namespace

// Works for columns of any type, untyped and binary ones included. On an error *is_null stays
// true.
extern "C" M_sql_error_code M_sql_stmt_result_isnull(M_sql_stmt_t *stmt, size_t row, size_t col, bool *is_null)
{
    if (is_null == NULL)
        return M_SQL_ERROR_INVALID_USE;
    *is_null = true;
    const char      *d;
    size_t           l;
    M_sql_error_code err = cell(stmt, row, col, &d, &l);
    if (err == M_SQL_ERROR_SUCCESS)
        *is_null = (d == NULL);
    return err;
}

extern "C" M_sql_error_code M_sql_stmt_result_text(M_sql_stmt_t *stmt, size_t row, size_t col, const char **text)
{
    if (text == NULL)
        return M_SQL_ERROR_INVALID_USE;
    return text_get(stmt, row, col, text);
}

extern "C" M_sql_error_code M_sql_stmt_result_bool(M_sql_stmt_t *stmt, size_t row, size_t col, bool *val)
{
    if (val == NULL)
        return M_SQL_ERROR_INVALID_USE;
    *val = false;
    const char      *t   = NULL;
    M_sql_error_code err = M_sql_stmt_result_text(stmt, row, col, &t);
    if (err != M_SQL_ERROR_SUCCESS)
        return err;
    // A NULL cell is an error here, whereas the integer getters return success and 0 for it.
    if (t == NULL)
        return M_SQL_ERROR_INVALID_TYPE;
    static const char *const yes[] = { "1", "y", "yes", "true", "on" };
    static const char *const no[]  = { "0", "n", "no", "false", "off" };
    // Only these words count, in any case: "YES" is true and "Off" is false, but "2" is an invalid
    // type.
    for (const char *w : yes) {
        if (M_str_caseeq(t, w)) {
            *val = true;
            return M_SQL_ERROR_SUCCESS;
        }
    }
    for (const char *w : no) {
        if (M_str_caseeq(t, w))
            return M_SQL_ERROR_SUCCESS;
    }
    return M_SQL_ERROR_INVALID_TYPE;
}

namespace {

// Plain decimal digits with an optional sign fit in 18 digits without any
// overflow check; anything else goes through the general converter.
bool parse_int64_fast(const char *t, size_t len, int64_t *val)
{
    size_t i   = 0;
    bool   neg = false;
    if (len > 0 && (t[0] == '-' || t[0] == '+')) {
        neg = (t[0] == '-');
        i   = 1;
    }
    // Refuses an empty text and a lone sign. The largest 18-digit number is just under 10^18, well
    // inside int64_t, while 19 digits could exceed it.
    if (len == i || len - i > 18)
        return false;
    int64_t v = 0;
    for (; i < len; i++) {
        // Characters below '0' become huge unsigned numbers, so the single test against 9 rejects
        // both sides. A space gives 32 - 48, which wraps far above 9.
        unsigned d = static_cast<unsigned char>(t[i]) - '0';
        if (d > 9)
            return false;
        v = v * 10 + static_cast<int64_t>(d);
    }
    *val = neg ? -v : v;
    return true;
}

} // namespace

namespace {

M_sql_error_code int64_from_text(M_sql_stmt_t *stmt, size_t row, size_t col, int64_t *val);

// M_sql_stmt_result_int64 without the out-pointer check.
inline __attribute__((always_inline)) M_sql_error_code int64_get(M_sql_stmt_t *stmt, size_t row, size_t col,
                                                                  int64_t *val)
{
    *val = 0;
    // A false answer covers bad indexes, NULL and plain text alike; int64_from_text tells them
    // apart.
    if (cell_int(stmt, row, col, val)) {
        M_sql_data_type_t type = stmt->result->col_defs[col].type;
        if (type != M_SQL_DATA_TYPE_UNKNOWN && type != M_SQL_DATA_TYPE_BINARY)
            return M_SQL_ERROR_SUCCESS;
        *val = 0;
        // cell_int has already written the number, so it is set back to 0 before a column of the
        // wrong type is reported.
        return M_SQL_ERROR_INVALID_TYPE;
    }
    return int64_from_text(stmt, row, col, val);
}

} // namespace

// Integers in binary form are returned without making their text; other cells are parsed from
// text.
extern "C" M_sql_error_code M_sql_stmt_result_int64(M_sql_stmt_t *stmt, size_t row, size_t col, int64_t *val)
{
    if (val == NULL)
        return M_SQL_ERROR_INVALID_USE;
    return int64_get(stmt, row, col, val);
}

namespace {

// Any cell but an integer kept in binary form: its text parsed.
M_sql_error_code int64_from_text(M_sql_stmt_t *stmt, size_t row, size_t col, int64_t *val)
{
    const char      *t;
    size_t           len;
    M_sql_error_code err = cell(stmt, row, col, &t, &len);
    if (err != M_SQL_ERROR_SUCCESS)
        return err;
    M_sql_data_type_t type = stmt->result->col_defs[col].type;
    if (type == M_SQL_DATA_TYPE_UNKNOWN || type == M_SQL_DATA_TYPE_BINARY)
        return M_SQL_ERROR_INVALID_TYPE;
    // Leaves *val alone, relying on int64_get having set it to 0. NULL thus reads as 0 with
    // success, and only M_sql_stmt_result_isnull can tell it from a real 0.
    if (t == NULL)
        return M_SQL_ERROR_SUCCESS;
    int64_t v = 0;
    if (parse_int64_fast(t, len, &v)) {
        *val = v;
        return M_SQL_ERROR_SUCCESS;
    }
    // Takes numbers of more than 18 digits and whatever else the fast parser refused. The whole
    // text must be used up, so "12abc" fails instead of giving 12, and so does an empty text.
    const char *end = NULL;
    if (len == 0 || M_str_to_int64_ex(t, len, 10, &v, &end) != M_STR_INT_SUCCESS || (end && *end != '\0'))
        return M_SQL_ERROR_INVALID_TYPE;
    *val = v;
    return M_SQL_ERROR_SUCCESS;
}

} // namespace

extern "C" M_sql_error_code M_sql_stmt_result_int32(M_sql_stmt_t *stmt, size_t row, size_t col, int32_t *val)
{
    if (val == NULL)
        return M_SQL_ERROR_INVALID_USE;
    *val = 0;
    const char      *t   = NULL;
    // Goes through the text form, so a binary integer is rendered on its first read here. A NULL
    // cell returns success with 0.
    M_sql_error_code err = M_sql_stmt_result_text(stmt, row, col, &t);
    if (err != M_SQL_ERROR_SUCCESS || t == NULL)
        return err;
    int32_t     v   = 0;
    const char *end = NULL;
    size_t      len = M_str_len(t);
    // A number outside the int32_t range makes the converter fail and is reported as an invalid
    // type, not cut down.
    if (len == 0 || M_str_to_int32_ex(t, len, 10, &v, &end) != M_STR_INT_SUCCESS || (end && *end != '\0'))
        return M_SQL_ERROR_INVALID_TYPE;
    *val = v;
    return M_SQL_ERROR_SUCCESS;
}

extern "C" M_sql_error_code M_sql_stmt_result_int16(M_sql_stmt_t *stmt, size_t row, size_t col, int16_t *val)
{
    if (val == NULL)
        return M_SQL_ERROR_INVALID_USE;
    *val = 0;
    int32_t          v   = 0;
    M_sql_error_code err = M_sql_stmt_result_int32(stmt, row, col, &v);
    if (err != M_SQL_ERROR_SUCCESS)
        return err;
    // 40000 passes the int32 getter but is refused here; a plain cast would have turned it into a
    // negative number.
    if (v < -32768 || v > 32767)
        return M_SQL_ERROR_INVALID_TYPE;
    *val = static_cast<int16_t>(v);
    return M_SQL_ERROR_SUCCESS;
}

extern "C" M_sql_error_code M_sql_stmt_result_binary(M_sql_stmt_t *stmt, size_t row, size_t col,
                                                    const unsigned char **bin, size_t *bin_size)
{
    // Both outputs are required here, unlike in the direct form, where the size may be left out.
    if (bin == NULL || bin_size == NULL)
        return M_SQL_ERROR_INVALID_USE;
    *bin      = NULL;
    *bin_size = 0;
    const char      *d;
    size_t           l;
    M_sql_error_code err = cell(stmt, row, col, &d, &l);
    if (err != M_SQL_ERROR_SUCCESS)
        return err;
    // Text columns are not readable as binary. For a NULL cell bin stays NULL, while an empty
    // value gives a pointer with size 0. The pointer leads into the data block and is good only
    // until that block changes.
    if (stmt->result->col_defs[col].type != M_SQL_DATA_TYPE_BINARY)
        return M_SQL_ERROR_INVALID_TYPE;
    *bin      = reinterpret_cast<const unsigned char *>(d);
    *bin_size = l;
    return M_SQL_ERROR_SUCCESS;
}

// ---- direct and by-name forms -------------------------------------------------

extern "C" bool M_sql_stmt_result_isnull_direct(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    // The return code is dropped, so a bad row or column looks the same as a NULL cell.
    bool v = true;
    M_sql_stmt_result_isnull(stmt, row, col, &v);
    return v;
}

namespace {

// Deals with integers whose text is still to be written and with all error cases, which come back
// as NULL. It is kept out of line so that the caller stays short.
__attribute__((noinline)) const char *text_direct_slow(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const char *v = NULL;
    if (text_get(stmt, row, col, &v) != M_SQL_ERROR_SUCCESS)
        return NULL;
    return v;
}

} // namespace

extern "C" const char *M_sql_stmt_result_text_direct(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    // The common case first: a text already in place.
    const M_sql_stmt_result_t *res = stmt != NULL ? stmt->result : NULL;
    if (res != NULL && col < res->num_cols && row < res->num_rows) {
        const auto       *ci = &res->cellinfo[row * res->num_cols + col];
        M_sql_data_type_t t  = res->col_defs[col].type;
        // State 1 is left to the slow path because its text has not been written yet.
        if (ci->lazy_int != 1 && t != M_SQL_DATA_TYPE_UNKNOWN && t != M_SQL_DATA_TYPE_BINARY)
            return ci->length == 0 ? NULL : reinterpret_cast<const char *>(res->data) + ci->offset;
    }
    return text_direct_slow(stmt, row, col);
}

extern "C" bool M_sql_stmt_result_bool_direct(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    // False stands for a stored false, a NULL cell, a word that is not recognised and any other
    // error.
    bool v = false;
    if (M_sql_stmt_result_bool(stmt, row, col, &v) != M_SQL_ERROR_SUCCESS)
        return false;
    return v;
}

extern "C" int16_t M_sql_stmt_result_int16_direct(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    // A returned 0 may be the value, a NULL cell or an error, such as a number too large for the
    // type. The int32 and int64 direct forms share this.
    int16_t v = 0;
    if (M_sql_stmt_result_int16(stmt, row, col, &v) != M_SQL_ERROR_SUCCESS)
        return 0;
    return v;
}

extern "C" int32_t M_sql_stmt_result_int32_direct(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    int32_t v = 0;
    if (M_sql_stmt_result_int32(stmt, row, col, &v) != M_SQL_ERROR_SUCCESS)
        return 0;
    return v;
}

namespace {
int64_t int64_direct_slow(M_sql_stmt_t *stmt, size_t row, size_t col);
} // namespace

extern "C" int64_t M_sql_stmt_result_int64_direct(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    // The common case first: an integer kept in binary form.
    const M_sql_stmt_result_t *res = stmt != NULL ? stmt->result : NULL;
    if (res != NULL && col < res->num_cols && row < res->num_rows) {
        const auto       *ci = &res->cellinfo[row * res->num_cols + col];
        M_sql_data_type_t t  = res->col_defs[col].type;
        // Both integer states qualify, so the value is read without a text ever being made. Text
        // cells, wrong types and bad indexes go on to int64_direct_slow.
        if (ci->lazy_int != 0 && t != M_SQL_DATA_TYPE_UNKNOWN && t != M_SQL_DATA_TYPE_BINARY) {
            int64_t v;
            memcpy(&v, res->data + ci->offset - 8, 8);
            return v;
        }
    }
    return int64_direct_slow(stmt, row, col);
}

namespace {

__attribute__((noinline)) int64_t int64_direct_slow(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    int64_t v = 0;
    // Repeats the checks from the start, since the caller does not say why its short path did not
    // apply.
    if (int64_get(stmt, row, col, &v) != M_SQL_ERROR_SUCCESS)
        return 0;
    return v;
}

} // namespace

extern "C" const unsigned char *M_sql_stmt_result_binary_direct(M_sql_stmt_t *stmt, size_t row, size_t col,
                                                                size_t *bin_size)
{
    const unsigned char *v = NULL;
    // A local size is needed because bin_size may be NULL here, which M_sql_stmt_result_binary
    // would refuse.
    size_t               l = 0;
    if (M_sql_stmt_result_binary(stmt, row, col, &v, &l) != M_SQL_ERROR_SUCCESS) {
        v = NULL;
        l = 0;
    }
    if (bin_size != NULL)
        *bin_size = l;
    return v;
}

// Generates two functions per kind, one returning an error code and one returning the value. Both
// look up the index and pass it to the function that takes a number. For an unknown name type()
// supplies the empty value: NULL, false or 0.
#define BYNAME(kind, type)                                                                                   \
    extern "C" M_sql_error_code M_sql_stmt_result_##kind##_byname(M_sql_stmt_t *stmt, size_t row,           \
                                                                  const char *col, type *val)                \
    {                                                                                                        \
        size_t idx = 0;                                                                                      \
        if (!M_sql_stmt_result_col_idx(stmt, col, &idx)) {                                                   \
            if (val != NULL)                                                                                 \
                *val = type();                                                                               \
            return M_SQL_ERROR_INVALID_USE;                                                                  \
        }                                                                                                    \
        return M_sql_stmt_result_##kind(stmt, row, idx, val);                                                \
    }                                                                                                        \
    extern "C" type M_sql_stmt_result_##kind##_byname_direct(M_sql_stmt_t *stmt, size_t row, const char *col) \
    {                                                                                                        \
        size_t idx = 0;                                                                                      \
        if (!M_sql_stmt_result_col_idx(stmt, col, &idx))                                                     \
            return type();                                                                                   \
        return M_sql_stmt_result_##kind##_direct(stmt, row, idx);                                            \
    }

// type() needs a type name of one word, and const char * cannot be written that way.
typedef const char *cstr_t;
BYNAME(text, cstr_t)
BYNAME(bool, bool)
BYNAME(int16, int16_t)
BYNAME(int32, int32_t)
BYNAME(int64, int64_t)
#undef BYNAME

extern "C" M_sql_error_code M_sql_stmt_result_isnull_byname(M_sql_stmt_t *stmt, size_t row, const char *col,
                                                           bool *is_null)
{
    // Written out because an unknown column must give true here, where the macro would give false.
    size_t idx = 0;
    if (!M_sql_stmt_result_col_idx(stmt, col, &idx)) {
        if (is_null != NULL)
            *is_null = true;
        return M_SQL_ERROR_INVALID_USE;
    }
    return M_sql_stmt_result_isnull(stmt, row, idx, is_null);
}

extern "C" bool M_sql_stmt_result_isnull_byname_direct(M_sql_stmt_t *stmt, size_t row, const char *col)
{
    size_t idx = 0;
    // A misspelt column name therefore reads as NULL rather than as an error.
    if (!M_sql_stmt_result_col_idx(stmt, col, &idx))
        return true;
    return M_sql_stmt_result_isnull_direct(stmt, row, idx);
}

extern "C" M_sql_error_code M_sql_stmt_result_binary_byname(M_sql_stmt_t *stmt, size_t row, const char *col,
                                                           const unsigned char **bin, size_t *bin_size)
{
    size_t idx = 0;
    if (!M_sql_stmt_result_col_idx(stmt, col, &idx)) {
        // Each output is tested by itself, so one that was passed is cleared even if the other is
        // NULL.
        if (bin != NULL)
            *bin = NULL;
        if (bin_size != NULL)
            *bin_size = 0;
        return M_SQL_ERROR_INVALID_USE;
    }
    return M_sql_stmt_result_binary(stmt, row, idx, bin, bin_size);
}

extern "C" const unsigned char *M_sql_stmt_result_binary_byname_direct(M_sql_stmt_t *stmt, size_t row,
                                                                       const char *col, size_t *bin_size)
{
    size_t idx = 0;
    // NULL with size 0 is also what a NULL cell gives, so the caller cannot tell an unknown name
    // from it.
    if (!M_sql_stmt_result_col_idx(stmt, col, &idx)) {
        if (bin_size != NULL)
            *bin_size = 0;
        return NULL;
    }
    return M_sql_stmt_result_binary_direct(stmt, row, idx, bin_size);
}
