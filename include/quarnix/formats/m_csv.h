/* CSV: comma-separated text parsed in place into a grid of cells addressed by
 * row and column number or by header name, and rows of a grid written back
 * out with optional column selection, row filtering and cell rewriting.
 *
 * Parsing keeps one copy of the text in which separators are replaced by NUL
 * bytes; cells point into it. The first row is the header row. A quote
 * character toggles quoting and two in a row are one literal quote; outside
 * quotes the delimiter ends a cell, a line feed ends a row and a carriage
 * return is dropped. Every later row has the first row's number of columns:
 * missing cells are NULL, surplus cells are dropped. An unquoted empty cell is
 * NULL; a cell that held a quote character is text (possibly empty). Parsing
 * never reports a syntax error: an unclosed quote runs to the end of the text.
 *
 * Written rows end with carriage return and line feed; a value is enclosed in
 * quotes when it begins or ends with white space or holds the delimiter, the
 * quote, a line feed or a carriage return, and quotes inside it are doubled.
 * NULL and empty values are written as nothing. Not thread-safe. */
#ifndef QUARNIX_FORMATS_M_CSV_H
#define QUARNIX_FORMATS_M_CSV_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_list.h>

M_BEGIN_IMPORTS

struct M_csv;
typedef struct M_csv M_csv_t;

typedef enum {
    M_CSV_FLAG_NONE            = 0,
    M_CSV_FLAG_TRIM_WHITESPACE = 1 << 0 /* trim white space around unquoted cells */
} M_csv_flags_t;

/* Row filter: true keeps the data row. */
typedef bool (*M_csv_row_filter_cb)(const M_csv_t *csv, size_t row, void *thunk);
/* Cell rewriter: true means the text of buf (emptied before each call)
 * replaces the cell. cell may be NULL. */
typedef bool (*M_csv_cell_writer_cb)(M_buf_t *buf, const char *cell, const char *header, void *thunk);

/* Copies len bytes and parses the copy; NULL for no text or nothing to store. */
M_API M_csv_t *M_csv_parse(const char *data, size_t len, char delim, char quote, uint32_t flags) M_MALLOC;
/* Parses a M_malloc block that is NUL-terminated after len bytes and takes
 * ownership of it on success (on failure the caller keeps it). */
M_API M_csv_t *M_csv_parse_inplace(char *data, size_t len, char delim, char quote, uint32_t flags) M_MALLOC;
/* With a non-empty header list the names are written as a first line ahead
 * of the text; otherwise as M_csv_parse. */
M_API M_csv_t *M_csv_parse_add_headers(const char *data, size_t len, char delim, char quote, uint32_t flags,
                                       const M_list_str_t *headers) M_MALLOC;
M_API void M_csv_destroy(M_csv_t *csv);

/* Rows including the header row; columns. Row 0 is the header row. */
M_API size_t M_csv_raw_num_rows(const M_csv_t *csv);
M_API size_t M_csv_raw_num_cols(const M_csv_t *csv);
M_API const char *M_csv_raw_cell(const M_csv_t *csv, size_t row, size_t col);

/* Data rows (the header row excluded); data row 0 is the line after the header. */
M_API size_t M_csv_get_numrows(const M_csv_t *csv);
M_API size_t M_csv_get_numcols(const M_csv_t *csv);
M_API const char *M_csv_get_header(const M_csv_t *csv, size_t col);
M_API const char *M_csv_get_cellbynum(const M_csv_t *csv, size_t row, size_t col);
/* Column of a header name (case-insensitive; a repeated name gives its last
 * column) or -1. */
M_API ssize_t M_csv_get_cell_num(const M_csv_t *csv, const char *colname);
M_API const char *M_csv_get_cell(const M_csv_t *csv, size_t row, const char *colname);

/* Characters used by the output functions. */
M_API void M_csv_output_set_control_chars(M_csv_t *csv, char delim, char quote);
/* One header line: the listed names, or every header of the CSV for an empty
 * or NULL list. */
M_API void M_csv_output_headers_buf(M_buf_t *buf, const M_csv_t *csv, const M_list_str_t *headers);
/* Every data row kept by the filter: the cells under the listed names (NULL
 * for a name the CSV lacks), or every column for an empty or NULL list. */
M_API void M_csv_output_rows_buf(M_buf_t *buf, const M_csv_t *csv, const M_list_str_t *headers,
                                 M_csv_row_filter_cb filter, void *filter_thunk, M_csv_cell_writer_cb writer,
                                 void *writer_thunk);

M_END_IMPORTS

#endif
