// Result sets: written by drivers row by row, read through typed getters.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <string.h>

namespace {

M_sql_stmt_result_t *result_get(M_sql_stmt_t *stmt, bool create)
{
    if (stmt == NULL)
        return NULL;
    if (stmt->result == NULL && create)
        stmt->result = static_cast<M_sql_stmt_result_t *>(M_malloc_zero(sizeof(*stmt->result)));
    return stmt->result;
}

void close_col(M_sql_stmt_result_t *res)
{
    size_t row = res->num_rows - 1;
    auto  *ci  = &res->cellinfo[row * res->num_cols + (res->curr_col - 1)];
    ci->length = M_buf_len(res->data) - ci->offset;
}

// Rows one fetch is expected to hold, for sizing the first allocations.
size_t batch_rows_hint(const M_sql_stmt_t *stmt)
{
    return stmt->max_fetch_rows ? M_MIN(stmt->max_fetch_rows, static_cast<size_t>(1024)) : 0;
}

// Counts one more row and makes room for its cell records.
void add_row(M_sql_stmt_t *stmt, M_sql_stmt_result_t *res)
{
    res->num_rows++;
    res->total_rows++;
    if (res->num_rows > res->alloc_rows) {
        size_t n = M_size_t_round_up_to_power_of_two(res->num_rows);
        if (res->alloc_rows == 0)
            n = M_MAX(n, batch_rows_hint(stmt));
        auto  *cells = static_cast<M_sql_stmt_result_cellinfo_t *>(
            M_malloc_zero(sizeof(M_sql_stmt_result_cellinfo_t) * n * res->num_cols));
        if (res->alloc_rows)
            M_mem_copy(cells, res->cellinfo, sizeof(M_sql_stmt_result_cellinfo_t) * res->alloc_rows * res->num_cols);
        M_free(res->cellinfo);
        res->cellinfo   = cells;
        res->alloc_rows = n;
    }
    if (res->data == NULL)
        res->data = M_buf_create();
}

} // namespace

void M_sql_stmt_result_free(M_sql_stmt_result_t *res)
{
    if (res == NULL)
        return;
    M_buf_cancel(res->data);
    M_free(res->cellinfo);
    M_free(res->col_defs);
    M_hash_stridx_destroy(res->col_name);
    M_free(res);
}

extern "C" void M_sql_stmt_result_clear_data(M_sql_stmt_t *stmt)
{
    if (stmt == NULL)
        return;
    M_sql_stmt_result_t *res = stmt->result;
    if (res != NULL) {
        if (res->data != NULL)
            M_buf_truncate(res->data, 0);
        res->num_rows = 0;
        res->curr_col = 0;
    }
    stmt->affected_rows = 0;
}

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
    stmt->affected_rows += cnt;
    return true;
}

extern "C" bool M_sql_driver_stmt_result_set_num_cols(M_sql_stmt_t *stmt, size_t cnt)
{
    M_sql_stmt_result_t *res = result_get(stmt, true);
    if (res == NULL || cnt == 0 || res->num_cols != 0)
        return false;
    res->num_cols = cnt;
    res->col_defs = static_cast<M_sql_stmt_result_coldef_t *>(M_malloc_zero(sizeof(*res->col_defs) * cnt));
    res->col_name = M_hash_stridx_create(16, 75, M_HASH_STR_CASECMP);
    return true;
}

extern "C" bool M_sql_driver_stmt_result_set_col_name(M_sql_stmt_t *stmt, size_t col, const char *name)
{
    M_sql_stmt_result_t *res = result_get(stmt, false);
    if (res == NULL || col >= res->num_cols || name == NULL)
        return false;
    if (res->col_defs[col].name[0] != '\0')
        M_hash_stridx_remove(res->col_name, res->col_defs[col].name);
    M_str_cpy(res->col_defs[col].name, sizeof(res->col_defs[col].name), name);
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
    res->col_defs[col].type     = type;
    res->col_defs[col].max_size = max_size;
    return true;
}

extern "C" M_buf_t *M_sql_driver_stmt_result_col_start(M_sql_stmt_t *stmt)
{
    M_sql_stmt_result_t *res = result_get(stmt, false);
    if (res == NULL || res->num_cols == 0)
        return NULL;
    if (res->curr_col == 0) {
        add_row(stmt, res);
        res->curr_col = 1;
    } else {
        close_col(res);
        res->curr_col++;
    }
    if (res->curr_col > res->num_cols)
        return NULL;
    M_buf_t *buf = res->data;
    size_t   pad = (8 - (M_buf_len(buf) & 7)) & 7;
    if (pad) {
        static const unsigned char zeros[8] = { 0 };
        M_buf_add_bytes(buf, zeros, pad);
    }
    auto *ci     = &res->cellinfo[(res->num_rows - 1) * res->num_cols + (res->curr_col - 1)];
    ci->offset   = M_buf_len(buf);
    ci->length   = 0;
    ci->lazy_int = 0;
    return buf;
}

// Whole-row writer for the built-in driver: one call per cell, each cell
// written with its padding and closing NUL in a single append.
bool M_sql_result_row_begin(M_sql_stmt_t *stmt)
{
    M_sql_stmt_result_t *res = stmt->result;
    if (res == NULL || res->num_cols == 0 || res->curr_col != 0)
        return false;
    add_row(stmt, res);
    return true;
}

bool M_sql_result_row_write(M_sql_stmt_t *stmt, const M_sql_result_cell_t *cells)
{
    if (!M_sql_result_row_begin(stmt))
        return false;
    M_sql_stmt_result_t *res  = stmt->result;
    size_t               ncol = res->num_cols;
    auto                *ci   = &res->cellinfo[(res->num_rows - 1) * ncol];
    size_t               base = M_buf_len(res->data);
    // Same layout as the cell-by-cell writers: each cell starts on an 8-byte
    // boundary; an integer keeps its 8 bytes and 24 bytes of room for its text.
    size_t end = base;
    for (size_t c = 0; c < ncol; c++) {
        size_t off = (end + 7) & ~static_cast<size_t>(7);
        switch (cells[c].kind) {
            case M_sql_result_cell_t::NUL:
                ci[c].offset = off;
                ci[c].length = 0;
                break;
            case M_sql_result_cell_t::INT:
                ci[c].offset = off + 8;
                ci[c].length = 1;
                end          = off + 8 + 24;
                break;
            case M_sql_result_cell_t::BYTES:
                ci[c].offset = off;
                ci[c].length = cells[c].len + 1;
                end          = off + cells[c].len + 1;
                break;
        }
        ci[c].lazy_int = cells[c].kind == M_sql_result_cell_t::INT ? 1 : 0;
    }
    size_t need = end - base;
    size_t room = need;
    // The first row of an empty result sizes the buffer for the whole fetch.
    if (base == 0 && res->num_rows == 1) {
        size_t hint = batch_rows_hint(stmt);
        room        = need * (hint ? hint : 64);
    }
    unsigned char *p    = need ? M_buf_direct_write_start(res->data, &room) : NULL;
    if (need && p == NULL) {
        for (size_t c = 0; c < ncol; c++)
            ci[c].length = 0;
        return true;
    }
    // Plain copies the compiler can inline: most cells are a few bytes.
    if (need)
        memset(p, 0, need);
    for (size_t c = 0; c < ncol; c++) {
        if (ci[c].length == 0)
            continue;
        unsigned char *at = p + (ci[c].offset - base);
        if (cells[c].kind == M_sql_result_cell_t::INT)
            memcpy(at - 8, &cells[c].ival, 8);
        else if (cells[c].len)
            memcpy(at, cells[c].data, cells[c].len);
    }
    if (need)
        M_buf_direct_write_end(res->data, need);
    return true;
}

void M_sql_result_row_cell(M_sql_stmt_t *stmt, size_t col, const void *data, size_t len, bool is_null)
{
    M_sql_stmt_result_t *res = stmt->result;
    M_buf_t             *buf = res->data;
    auto                *ci  = &res->cellinfo[(res->num_rows - 1) * res->num_cols + col];
    size_t               off = M_buf_len(buf);
    size_t               pad = (8 - (off & 7)) & 7;
    ci->offset               = off + pad;
    ci->lazy_int             = 0;
    if (is_null) {
        ci->length = 0;
        return;
    }
    size_t         need = pad + len + 1;
    size_t         room = need;
    unsigned char *p    = M_buf_direct_write_start(buf, &room);
    if (p == NULL)
        return;
    if (pad)
        M_mem_set(p, 0, pad);
    if (len)
        M_mem_copy(p + pad, data, len);
    p[pad + len] = 0;
    M_buf_direct_write_end(buf, need);
    ci->length = len + 1;
}

// An integer cell: its 8 bytes, then room for its text, written only when
// someone asks for the text.
void M_sql_result_row_cell_int(M_sql_stmt_t *stmt, size_t col, int64_t val)
{
    M_sql_stmt_result_t *res  = stmt->result;
    M_buf_t             *buf  = res->data;
    auto                *ci   = &res->cellinfo[(res->num_rows - 1) * res->num_cols + col];
    size_t               off  = M_buf_len(buf);
    size_t               pad  = (8 - (off & 7)) & 7;
    size_t               need = pad + 8 + 24;
    size_t               room = need;
    unsigned char       *p    = M_buf_direct_write_start(buf, &room);
    if (p == NULL) {
        ci->length = 0;
        return;
    }
    if (pad)
        M_mem_set(p, 0, pad);
    M_mem_copy(p + pad, &val, 8);
    M_mem_set(p + pad + 8, 0, 24);
    M_buf_direct_write_end(buf, need);
    ci->offset   = off + pad + 8;
    ci->length   = 1;
    ci->lazy_int = 1;
}

extern "C" bool M_sql_driver_stmt_result_row_finish(M_sql_stmt_t *stmt)
{
    M_sql_stmt_result_t *res = result_get(stmt, false);
    if (res == NULL || res->curr_col != res->num_cols)
        return false;
    close_col(res);
    res->curr_col = 0;
    return true;
}

// ---- getters -----------------------------------------------------------

extern "C" size_t M_sql_stmt_result_num_rows(M_sql_stmt_t *stmt)
{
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
    return stmt ? stmt->affected_rows : 0;
}

extern "C" const char *M_sql_stmt_result_col_name(M_sql_stmt_t *stmt, size_t col)
{
    if (stmt == NULL || stmt->result == NULL || col >= stmt->result->num_cols)
        return NULL;
    return stmt->result->col_defs[col].name;
}

extern "C" M_sql_data_type_t M_sql_stmt_result_col_type(M_sql_stmt_t *stmt, size_t col, size_t *type_size)
{
    if (type_size != NULL)
        *type_size = 0;
    if (stmt == NULL || stmt->result == NULL || col >= stmt->result->num_cols)
        return M_SQL_DATA_TYPE_UNKNOWN;
    if (type_size != NULL)
        *type_size = stmt->result->col_defs[col].max_size;
    return stmt->result->col_defs[col].type;
}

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

// Cell lookup: 600 when out of range; *data NULL for a NULL cell.
M_sql_error_code cell(M_sql_stmt_t *stmt, size_t row, size_t col, const char **data, size_t *len)
{
    *data = NULL;
    *len  = 0;
    if (stmt == NULL || stmt->result == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_sql_stmt_result_t *res = stmt->result;
    if (col >= res->num_cols || row >= res->num_rows)
        return M_SQL_ERROR_INVALID_USE;
    auto *ci = &res->cellinfo[row * res->num_cols + col];
    if (ci->length == 0)
        return M_SQL_ERROR_SUCCESS;
    char *text = const_cast<char *>(M_buf_peek(res->data)) + ci->offset;
    if (ci->lazy_int == 1) {
        int64_t v;
        M_mem_copy(&v, text - 8, 8);
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        char     tmp[24];
        size_t   pos = sizeof(tmp);
        do {
            tmp[--pos] = static_cast<char>('0' + (mag % 10));
            mag /= 10;
        } while (mag != 0);
        if (v < 0)
            tmp[--pos] = '-';
        size_t n = sizeof(tmp) - pos;
        M_mem_copy(text, tmp + pos, n);
        text[n]      = '\0';
        ci->length   = n + 1;
        ci->lazy_int = 2;
    }
    *data = text;
    *len  = ci->length - 1;
    return M_SQL_ERROR_SUCCESS;
}

// The integer of a cell kept in binary form; false for any other cell.
bool cell_int(M_sql_stmt_t *stmt, size_t row, size_t col, int64_t *val)
{
    M_sql_stmt_result_t *res = stmt ? stmt->result : NULL;
    if (res == NULL || col >= res->num_cols || row >= res->num_rows)
        return false;
    const auto *ci = &res->cellinfo[row * res->num_cols + col];
    if (ci->length == 0 || ci->lazy_int == 0)
        return false;
    memcpy(val, M_buf_peek(res->data) + ci->offset - 8, 8);
    return true;
}

} // namespace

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
    *text = NULL;
    const char      *d;
    size_t           l;
    M_sql_error_code err = cell(stmt, row, col, &d, &l);
    if (err != M_SQL_ERROR_SUCCESS)
        return err;
    M_sql_data_type_t t = stmt->result->col_defs[col].type;
    if (t == M_SQL_DATA_TYPE_UNKNOWN || t == M_SQL_DATA_TYPE_BINARY)
        return M_SQL_ERROR_INVALID_TYPE;
    *text = d;
    return M_SQL_ERROR_SUCCESS;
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
    if (t == NULL)
        return M_SQL_ERROR_INVALID_TYPE;
    static const char *const yes[] = { "1", "y", "yes", "true", "on" };
    static const char *const no[]  = { "0", "n", "no", "false", "off" };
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
    if (len == i || len - i > 18)
        return false;
    int64_t v = 0;
    for (; i < len; i++) {
        unsigned d = static_cast<unsigned char>(t[i]) - '0';
        if (d > 9)
            return false;
        v = v * 10 + static_cast<int64_t>(d);
    }
    *val = neg ? -v : v;
    return true;
}

} // namespace

extern "C" M_sql_error_code M_sql_stmt_result_int64(M_sql_stmt_t *stmt, size_t row, size_t col, int64_t *val)
{
    if (val == NULL)
        return M_SQL_ERROR_INVALID_USE;
    *val = 0;
    if (cell_int(stmt, row, col, val)) {
        M_sql_data_type_t type = stmt->result->col_defs[col].type;
        if (type != M_SQL_DATA_TYPE_UNKNOWN && type != M_SQL_DATA_TYPE_BINARY)
            return M_SQL_ERROR_SUCCESS;
        *val = 0;
        return M_SQL_ERROR_INVALID_TYPE;
    }
    const char      *t;
    size_t           len;
    M_sql_error_code err = cell(stmt, row, col, &t, &len);
    if (err != M_SQL_ERROR_SUCCESS)
        return err;
    M_sql_data_type_t type = stmt->result->col_defs[col].type;
    if (type == M_SQL_DATA_TYPE_UNKNOWN || type == M_SQL_DATA_TYPE_BINARY)
        return M_SQL_ERROR_INVALID_TYPE;
    if (t == NULL)
        return M_SQL_ERROR_SUCCESS;
    int64_t v = 0;
    if (parse_int64_fast(t, len, &v)) {
        *val = v;
        return M_SQL_ERROR_SUCCESS;
    }
    const char *end = NULL;
    if (len == 0 || M_str_to_int64_ex(t, len, 10, &v, &end) != M_STR_INT_SUCCESS || (end && *end != '\0'))
        return M_SQL_ERROR_INVALID_TYPE;
    *val = v;
    return M_SQL_ERROR_SUCCESS;
}

extern "C" M_sql_error_code M_sql_stmt_result_int32(M_sql_stmt_t *stmt, size_t row, size_t col, int32_t *val)
{
    if (val == NULL)
        return M_SQL_ERROR_INVALID_USE;
    *val = 0;
    const char      *t   = NULL;
    M_sql_error_code err = M_sql_stmt_result_text(stmt, row, col, &t);
    if (err != M_SQL_ERROR_SUCCESS || t == NULL)
        return err;
    int32_t     v   = 0;
    const char *end = NULL;
    size_t      len = M_str_len(t);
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
    if (v < -32768 || v > 32767)
        return M_SQL_ERROR_INVALID_TYPE;
    *val = static_cast<int16_t>(v);
    return M_SQL_ERROR_SUCCESS;
}

extern "C" M_sql_error_code M_sql_stmt_result_binary(M_sql_stmt_t *stmt, size_t row, size_t col,
                                                    const unsigned char **bin, size_t *bin_size)
{
    if (bin == NULL || bin_size == NULL)
        return M_SQL_ERROR_INVALID_USE;
    *bin      = NULL;
    *bin_size = 0;
    const char      *d;
    size_t           l;
    M_sql_error_code err = cell(stmt, row, col, &d, &l);
    if (err != M_SQL_ERROR_SUCCESS)
        return err;
    if (stmt->result->col_defs[col].type != M_SQL_DATA_TYPE_BINARY)
        return M_SQL_ERROR_INVALID_TYPE;
    *bin      = reinterpret_cast<const unsigned char *>(d);
    *bin_size = l;
    return M_SQL_ERROR_SUCCESS;
}

// ---- direct and by-name forms -------------------------------------------------

extern "C" bool M_sql_stmt_result_isnull_direct(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    bool v = true;
    M_sql_stmt_result_isnull(stmt, row, col, &v);
    return v;
}

extern "C" const char *M_sql_stmt_result_text_direct(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const char *v = NULL;
    if (M_sql_stmt_result_text(stmt, row, col, &v) != M_SQL_ERROR_SUCCESS)
        return NULL;
    return v;
}

extern "C" bool M_sql_stmt_result_bool_direct(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    bool v = false;
    if (M_sql_stmt_result_bool(stmt, row, col, &v) != M_SQL_ERROR_SUCCESS)
        return false;
    return v;
}

extern "C" int16_t M_sql_stmt_result_int16_direct(M_sql_stmt_t *stmt, size_t row, size_t col)
{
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

extern "C" int64_t M_sql_stmt_result_int64_direct(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    int64_t v = 0;
    if (M_sql_stmt_result_int64(stmt, row, col, &v) != M_SQL_ERROR_SUCCESS)
        return 0;
    return v;
}

extern "C" const unsigned char *M_sql_stmt_result_binary_direct(M_sql_stmt_t *stmt, size_t row, size_t col,
                                                                size_t *bin_size)
{
    const unsigned char *v = NULL;
    size_t               l = 0;
    if (M_sql_stmt_result_binary(stmt, row, col, &v, &l) != M_SQL_ERROR_SUCCESS) {
        v = NULL;
        l = 0;
    }
    if (bin_size != NULL)
        *bin_size = l;
    return v;
}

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
    if (!M_sql_stmt_result_col_idx(stmt, col, &idx))
        return true;
    return M_sql_stmt_result_isnull_direct(stmt, row, idx);
}

extern "C" M_sql_error_code M_sql_stmt_result_binary_byname(M_sql_stmt_t *stmt, size_t row, const char *col,
                                                           const unsigned char **bin, size_t *bin_size)
{
    size_t idx = 0;
    if (!M_sql_stmt_result_col_idx(stmt, col, &idx)) {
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
    if (!M_sql_stmt_result_col_idx(stmt, col, &idx)) {
        if (bin_size != NULL)
            *bin_size = 0;
        return NULL;
    }
    return M_sql_stmt_result_binary_direct(stmt, row, idx, bin_size);
}
