// CSV: in-place parsing into a cell grid, and writing rows back out.
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_csv.h>

#include "quarnix/base/internal/m_byte_scan.hpp"

#include <cstring>


// Cells are kept as offsets into the text, row by row: 32-bit ones while the
// text is under 4 GiB (half the memory of pointers), 64-bit beyond. The
// all-ones offset is a NULL cell. A full grid of rows x columns (of the first
// line) is kept while the text could fill it; rows shorter than the first
// line can make that grid far larger than the text (a long first line and
// many empty ones), so then each row keeps only the cells it has, found
// through a row index, and memory stays proportional to the text.
struct M_csv {
    void            *cells;  // rows x cols offsets, or the cells present
    void            *row_at; // NULL, or rows + 1 indexes into cells: row r holds [row_at[r], row_at[r + 1])
    bool             wide;   // 64-bit offsets and indexes
    size_t           rows;  // header row included
    size_t           cols;
    char            *text;  // owned; cells point into it
    char             delim;
    char             quote;
    M_hash_stridx_t *index; // header name (case-insensitive) -> column
};

namespace {

constexpr uint32_t NONE32 = UINT32_MAX;
constexpr uint64_t NONE64 = UINT64_MAX;

inline size_t index_at(const void *idx, bool wide, size_t i)
{
    return wide ? static_cast<size_t>(static_cast<const uint64_t *>(idx)[i]) : static_cast<const uint32_t *>(idx)[i];
}

const char *cell_at(const M_csv_t *csv, size_t row, size_t col)
{
    size_t i;
    if (csv->row_at == nullptr) [[likely]] {
        i = row * csv->cols + col;
    } else {
        const size_t first = index_at(csv->row_at, csv->wide, row);
        if (col >= index_at(csv->row_at, csv->wide, row + 1) - first)
            return nullptr;
        i = first + col;
    }
    if (csv->wide) {
        const uint64_t off = static_cast<const uint64_t *>(csv->cells)[i];
        return off == NONE64 ? nullptr : csv->text + off;
    }
    const uint32_t off = static_cast<const uint32_t *>(csv->cells)[i];
    return off == NONE32 ? nullptr : csv->text + off;
}

void set_cell(void *cells, bool wide, size_t i, const char *base, const char *cell)
{
    if (wide)
        static_cast<uint64_t *>(cells)[i] = cell == nullptr ? NONE64 : static_cast<uint64_t>(cell - base);
    else
        static_cast<uint32_t *>(cells)[i] = cell == nullptr ? NONE32 : static_cast<uint32_t>(cell - base);
}

// Removes quoting from a cell in place: a doubled quote is one literal quote,
// any other quote is dropped. A cell made only of quotes is an enclosed run
// of doubled quotes, as written for a value of quotes only: 2n + 2 quotes
// stand for n of them.
void remove_quotes(char *s, char quote)
{
    size_t n_quotes = 0;
    bool   only     = true;
    char  *r        = s;
    char  *w        = s;
    while (*r != '\0') {
        if (*r == quote) {
            n_quotes++;
            if (r[1] == quote) {
                n_quotes++;
                *w++ = quote;
                r += 2;
            } else {
                r++;
            }
        } else {
            only = false;
            *w++ = *r++;
        }
    }
    *w = '\0';
    if (only && n_quotes >= 2 && n_quotes % 2 == 0) {
        const size_t keep = (n_quotes - 2) / 2;
        std::memset(s, quote, keep);
        s[keep] = '\0';
    } else if (w - s == 1 && s[0] == quote) {
        s[0] = '\0';
    }
}

char *finish_cell(char *start, bool had_quote, char quote, uint32_t flags)
{
    if (had_quote) {
        remove_quotes(start, quote);
        return start;
    }
    if (flags & M_CSV_FLAG_TRIM_WHITESPACE)
        M_str_trim(start);
    return *start == '\0' ? nullptr : start;
}

bool needs_quotes(const char *v, char delim, char quote)
{
    const size_t len = std::strlen(v);
    if (M_chr_isspace(v[0]) || M_chr_isspace(v[len - 1]))
        return true;
    for (size_t i = 0; i < len; i++) {
        const char c = v[i];
        if (c == delim || c == quote || c == '\n' || c == '\r')
            return true;
    }
    return false;
}

// One cell followed by the delimiter.
void add_cell(M_buf_t *buf, const char *v, char delim, char quote)
{
    if (v != nullptr && *v != '\0') {
        if (needs_quotes(v, delim, quote)) {
            M_buf_add_byte(buf, static_cast<unsigned char>(quote));
            for (const char *c = v; *c != '\0'; c++) {
                if (*c == quote)
                    M_buf_add_byte(buf, static_cast<unsigned char>(quote));
                M_buf_add_byte(buf, static_cast<unsigned char>(*c));
            }
            M_buf_add_byte(buf, static_cast<unsigned char>(quote));
        } else {
            M_buf_add_str(buf, v);
        }
    }
    M_buf_add_byte(buf, static_cast<unsigned char>(delim));
}

// Replaces the delimiter after the last cell with the line end.
void end_line(M_buf_t *buf)
{
    M_buf_truncate(buf, M_buf_len(buf) - 1);
    M_buf_add_bytes(buf, "\r\n", 2);
}

void rewrite_cell(M_buf_t *buf, M_buf_t *scratch, const char *cell, const char *header, char delim, char quote,
                  M_csv_cell_writer_cb writer, void *thunk)
{
    if (writer != nullptr) {
        M_buf_truncate(scratch, 0);
        if (writer(scratch, cell, header, thunk))
            cell = M_buf_len(scratch) > 0 ? M_buf_peek(scratch) : "";
    }
    add_cell(buf, cell, delim, quote);
}

// Parses len bytes of data in place into a new table that owns data. With
// src, data is first filled from src (during the counting pass). NULL when
// there is nothing to hold.
M_csv_t *parse_text(char *data, const char *src, size_t len, char delim, char quote, uint32_t flags)
{
    // Counting pass: rows and, from the first line, columns. A doubled quote
    // is skipped as a pair.
    size_t cols       = 1;
    size_t rows       = 0;
    bool   first_line = true;
    bool   inq        = false;
    size_t tail_start = 0;
    {
        quarnix::byte_scanner sc(data, src, len, quote, delim, '\n', quote);
        for (size_t i = sc.next(); i < len; i = sc.next()) {
            const char c = data[i];
            if (c == quote) {
                if (i + 1 < len && (src != nullptr ? src[i + 1] : data[i + 1]) == quote)
                    sc.next(); // the second quote of the pair
                else
                    inq = !inq;
                continue;
            }
            if (inq)
                continue;
            if (c == delim) {
                if (first_line)
                    cols++;
            } else if (c == '\n') {
                rows++;
                if (first_line) // delimiters count no more
                    sc.change_chars(i, quote, '\n', quote, quote);
                first_line = false;
                tail_start = i + 1;
            }
        }
        sc.finish_copy();
    }
    for (size_t i = tail_start; i < len; i++) {
        if (data[i] != '\r') {
            rows++;
            break;
        }
    }
    if (rows == 0 || cols > (SIZE_MAX / sizeof(uint64_t)) / rows)
        return nullptr;

    // Filling pass over one block of cell offsets. Every cell but the last
    // ends at a delimiter or a line feed, so the text holds at most len + 1
    // cells: beyond that the full grid gives way to the row index.
    const bool   wide   = len >= NONE32;
    const size_t esize  = wide ? sizeof(uint64_t) : sizeof(uint32_t);
    const bool   sparse = rows * cols > len + 1;
    const size_t slots  = sparse ? len + 1 : rows * cols;
    void        *grid   = M_malloc(slots * esize);
    void        *row_at = sparse ? M_malloc((rows + 1) * esize) : nullptr;
    auto set_row = [&](size_t r, size_t first) {
        if (wide)
            static_cast<uint64_t *>(row_at)[r] = first;
        else
            static_cast<uint32_t *>(row_at)[r] = static_cast<uint32_t>(first);
    };
    if (sparse)
        set_row(0, 0);
    // Cells a row leaves out are NULL; every cell is written exactly once.
    auto fill_null = [&](size_t from, size_t to) {
        if (to > from)
            std::memset(static_cast<char *>(grid) + from * esize, 0xFF, (to - from) * esize);
    };
    // Ends a row that stored n cells from base on.
    size_t base    = 0;
    auto   end_row = [&](size_t r, size_t n) {
        if (sparse) {
            base += n;
            set_row(r + 1, base);
        } else {
            fill_null(base + n, base + cols);
            base += cols;
        }
    };

    size_t row       = 0;
    size_t col       = 0;
    char  *start     = data;
    bool   had_quote = false;
    inq              = false;
    bool   done      = false;
    quarnix::byte_scanner sc(data, nullptr, len, quote, delim, '\r', '\n');
    for (size_t i = sc.next(); i < len && !done; i = sc.next()) {
        const char c = data[i];
        if (c == quote) {
            had_quote = true;
            if (i + 1 < len && data[i + 1] == quote)
                sc.next(); // the second quote of the pair
            else
                inq = !inq;
            continue;
        }
        if (inq)
            continue;
        if (c == delim) {
            data[i] = '\0';
            if (col < cols) {
                set_cell(grid, wide, base + col, data, finish_cell(start, had_quote, quote, flags));
                col++;
                if (col < cols) {
                    start     = data + i + 1;
                    had_quote = false;
                }
            }
        } else if (c == '\r') {
            data[i] = '\0';
        } else if (c == '\n') {
            data[i] = '\0';
            if (col < cols)
                set_cell(grid, wide, base + col, data, finish_cell(start, had_quote, quote, flags));
            end_row(row, col < cols ? col + 1 : cols);
            row++;
            if (row == rows) {
                done = true;
            } else {
                col       = 0;
                start     = data + i + 1;
                had_quote = false;
            }
        }
    }
    if (!done && row < rows && col < cols) {
        set_cell(grid, wide, base + col, data, finish_cell(start, had_quote, quote, flags));
        col++;
    }
    for (; !done && row < rows; row++) {
        end_row(row, col < cols ? col : cols);
        col = 0;
    }

    auto *csv   = static_cast<M_csv_t *>(M_malloc_zero(sizeof(M_csv_t)));
    csv->cells  = grid;
    csv->row_at = row_at;
    csv->wide  = wide;
    csv->rows  = rows;
    csv->cols  = cols;
    csv->text  = data;
    csv->delim = delim;
    csv->quote = quote;
    csv->index = M_hash_stridx_create(16, 75, M_HASH_STR_CASECMP);
    for (size_t c = 0; c < cols; c++) {
        if (!M_str_isempty(cell_at(csv, 0, c)))
            M_hash_stridx_insert(csv->index, cell_at(csv, 0, c), c);
    }
    return csv;
}

} // namespace

extern "C" {

M_csv_t *M_csv_parse_inplace(char *data, size_t len, char delim, char quote, uint32_t flags)
{
    if (data == nullptr || len == 0)
        return nullptr;
    return parse_text(data, nullptr, len, delim, quote, flags);
}

M_csv_t *M_csv_parse(const char *data, size_t len, char delim, char quote, uint32_t flags)
{
    if (data == nullptr || len == 0)
        return nullptr;
    auto *copy = static_cast<char *>(M_malloc(len + 1));
    copy[len]    = '\0';
    M_csv_t *csv = parse_text(copy, data, len, delim, quote, flags);
    if (csv == nullptr)
        M_free(copy);
    return csv;
}

M_csv_t *M_csv_parse_add_headers(const char *data, size_t len, char delim, char quote, uint32_t flags,
                                 const M_list_str_t *headers)
{
    const size_t n = M_list_str_len(headers);
    if (n == 0)
        return M_csv_parse(data, len, delim, quote, flags);
    M_buf_t *buf = M_buf_create();
    for (size_t i = 0; i < n; i++)
        add_cell(buf, M_list_str_at(headers, i), delim, quote);
    end_line(buf);
    if (data != nullptr)
        M_buf_add_bytes(buf, data, len);
    size_t   total = 0;
    char    *text  = M_buf_finish_str(buf, &total);
    M_csv_t *csv   = M_csv_parse_inplace(text, total, delim, quote, flags);
    if (csv == nullptr)
        M_free(text);
    return csv;
}

void M_csv_destroy(M_csv_t *csv)
{
    if (csv == nullptr)
        return;
    M_free(csv->cells);
    M_free(csv->row_at);
    M_free(csv->text);
    M_hash_stridx_destroy(csv->index);
    M_free(csv);
}

size_t M_csv_raw_num_rows(const M_csv_t *csv)
{
    return csv == nullptr ? 0 : csv->rows;
}

size_t M_csv_raw_num_cols(const M_csv_t *csv)
{
    return csv == nullptr ? 0 : csv->cols;
}

const char *M_csv_raw_cell(const M_csv_t *csv, size_t row, size_t col)
{
    if (csv == nullptr || row >= csv->rows || col >= csv->cols)
        return nullptr;
    return cell_at(csv, row, col);
}

size_t M_csv_get_numrows(const M_csv_t *csv)
{
    return (csv == nullptr || csv->rows == 0) ? 0 : csv->rows - 1;
}

size_t M_csv_get_numcols(const M_csv_t *csv)
{
    return M_csv_raw_num_cols(csv);
}

const char *M_csv_get_header(const M_csv_t *csv, size_t col)
{
    return M_csv_raw_cell(csv, 0, col);
}

const char *M_csv_get_cellbynum(const M_csv_t *csv, size_t row, size_t col)
{
    if (row == SIZE_MAX)
        return nullptr;
    return M_csv_raw_cell(csv, row + 1, col);
}

ssize_t M_csv_get_cell_num(const M_csv_t *csv, const char *colname)
{
    size_t idx = 0;
    if (csv == nullptr || M_str_isempty(colname) || !M_hash_stridx_get(csv->index, colname, &idx))
        return -1;
    return static_cast<ssize_t>(idx);
}

const char *M_csv_get_cell(const M_csv_t *csv, size_t row, const char *colname)
{
    const ssize_t col = M_csv_get_cell_num(csv, colname);
    if (col < 0)
        return nullptr;
    return M_csv_get_cellbynum(csv, row, static_cast<size_t>(col));
}

void M_csv_output_set_control_chars(M_csv_t *csv, char delim, char quote)
{
    if (csv == nullptr)
        return;
    csv->delim = delim;
    csv->quote = quote;
}

void M_csv_output_headers_buf(M_buf_t *buf, const M_csv_t *csv, const M_list_str_t *headers)
{
    if (buf == nullptr || csv == nullptr)
        return;
    const size_t n = M_list_str_len(headers);
    if (n > 0) {
        for (size_t i = 0; i < n; i++)
            add_cell(buf, M_list_str_at(headers, i), csv->delim, csv->quote);
    } else {
        for (size_t c = 0; c < csv->cols; c++)
            add_cell(buf, cell_at(csv, 0, c), csv->delim, csv->quote);
    }
    end_line(buf);
}

void M_csv_output_rows_buf(M_buf_t *buf, const M_csv_t *csv, const M_list_str_t *headers,
                           M_csv_row_filter_cb filter, void *filter_thunk, M_csv_cell_writer_cb writer,
                           void *writer_thunk)
{
    if (buf == nullptr || csv == nullptr)
        return;
    const size_t rows = M_csv_get_numrows(csv);
    const size_t n    = M_list_str_len(headers);
    M_buf_t     *scratch = writer != nullptr ? M_buf_create() : nullptr;
    for (size_t r = 0; r < rows; r++) {
        if (filter != nullptr && !filter(csv, r, filter_thunk))
            continue;
        if (n > 0) {
            for (size_t i = 0; i < n; i++) {
                const char *h = M_list_str_at(headers, i);
                rewrite_cell(buf, scratch, M_csv_get_cell(csv, r, h), h, csv->delim, csv->quote, writer,
                             writer_thunk);
            }
        } else {
            for (size_t c = 0; c < csv->cols; c++)
                rewrite_cell(buf, scratch, cell_at(csv, r + 1, c), cell_at(csv, 0, c), csv->delim, csv->quote, writer,
                             writer_thunk);
        }
        end_line(buf);
    }
    M_buf_cancel(scratch);
}

} // extern "C"
