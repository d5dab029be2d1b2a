/* SQL reports: the result set of an executed statement written out as
 * delimited text (CSV by default) or as JSON objects in an array, with cell
 * callbacks, hidden columns, row filters and processing in pieces. */
#ifndef QUARNIX_SQL_M_SQL_REPORT_H
#define QUARNIX_SQL_M_SQL_REPORT_H

#include <quarnix/sql/m_sql.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/formats/m_json.h>

#include <sys/types.h>

M_BEGIN_IMPORTS

struct M_sql_report;
typedef struct M_sql_report M_sql_report_t;
struct M_sql_report_filter;
typedef struct M_sql_report_filter M_sql_report_filter_t;
struct M_sql_report_state;
typedef struct M_sql_report_state M_sql_report_state_t;

typedef enum {
    M_SQL_REPORT_FLAG_NONE              = 0,
    M_SQL_REPORT_FLAG_ALWAYS_ENCAP      = 1 << 0, /* quote every non-NULL value and header */
    M_SQL_REPORT_FLAG_OMIT_HEADERS      = 1 << 1, /* no header row */
    M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED = 1 << 2  /* every result column, added ones in place */
} M_sql_report_flags_t;

/* Cell callback results. */
typedef enum {
    M_SQL_REPORT_ERROR    = 0,
    M_SQL_REPORT_SUCCESS  = 1,
    M_SQL_REPORT_SKIP_ROW = 2
} M_sql_report_cberror_t;

/* Writes the cell's text into buf; sets *is_null for a NULL (it starts
 * cleared). col is the SQL column index or -1 for a computed column. */
typedef M_sql_report_cberror_t (*M_sql_report_cell_cb_t)(M_sql_stmt_t *stmt, void *arg, const char *name,
                                                         size_t row, ssize_t col, M_buf_t *buf, bool *is_null);
/* Called after each further batch is fetched; false stops the report (702). */
typedef bool (*M_sql_report_fetch_cb_t)(M_sql_stmt_t *stmt, void *arg);

M_API M_sql_report_t *M_sql_report_create(uint32_t flags);
M_API void M_sql_report_destroy(M_sql_report_t *report);
/* Each pointer may be NULL (unchanged); a given one must be 1 to 8 bytes. */
M_API bool M_sql_report_set_delims(M_sql_report_t *report, const unsigned char *field_delim, size_t field_delim_size,
                                   const unsigned char *row_delim, size_t row_delim_size, const unsigned char *field_encaps,
                                   size_t field_encaps_size, const unsigned char *field_escape,
                                   size_t field_escape_size);
M_API bool M_sql_report_set_fetch_cb(M_sql_report_t *report, M_sql_report_fetch_cb_t fetch_cb);
/* Either an SQL column name or an index (or neither, for a computed column). */
M_API bool M_sql_report_add_column(M_sql_report_t *report, const char *name, M_sql_report_cell_cb_t cb,
                                   const char *sql_col_name, ssize_t sql_col_idx);
/* Exactly one of name and index; only with M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED. */
M_API bool M_sql_report_hide_column(M_sql_report_t *report, const char *sql_col_name, ssize_t sql_col_idx);

typedef enum {
    M_SQL_REPORT_FILTER_TYPE_ANY = 1,
    M_SQL_REPORT_FILTER_TYPE_ALL = 2
} M_sql_report_filter_type_t;

typedef enum {
    M_SQL_REPORT_FILTER_RULE_MATCH            = 1,
    M_SQL_REPORT_FILTER_RULE_NOT_MATCH        = 2,
    M_SQL_REPORT_FILTER_RULE_CONTAINS         = 3,
    M_SQL_REPORT_FILTER_RULE_NOT_CONTAINS     = 4,
    M_SQL_REPORT_FILTER_RULE_BEGINS_WITH      = 5,
    M_SQL_REPORT_FILTER_RULE_NOT_BEGINS_WITH  = 6,
    M_SQL_REPORT_FILTER_RULE_ENDS_WITH        = 7,
    M_SQL_REPORT_FILTER_RULE_NOT_ENDS_WITH    = 8,
    M_SQL_REPORT_FILTER_RULE_EMPTY            = 9,
    M_SQL_REPORT_FILTER_RULE_NOT_EMPTY        = 10
} M_sql_report_filter_rule_t;

M_API M_sql_report_filter_t *M_sql_report_filter_create(M_sql_report_filter_type_t type);
M_API bool M_sql_report_filter_add_rule(M_sql_report_filter_t *filter, const char *column,
                                        M_sql_report_filter_rule_t rule, bool case_insensitive, const char *data);
/* The report takes the filter (which needs a rule); false when it has one. */
M_API bool M_sql_report_add_filter(M_sql_report_t *report, M_sql_report_filter_t *filter);
M_API void M_sql_report_filter_destroy(M_sql_report_filter_t *filter);

/* Whole report as new text (free with M_free); nothing on failure. */
M_API M_sql_error_code M_sql_report_process(M_sql_report_t *report, M_sql_stmt_t *stmt, void *arg, char **out,
                                            size_t *out_len, char *error, size_t error_size);
M_API M_sql_error_code M_sql_report_process_json(M_sql_report_t *report, M_sql_stmt_t *stmt, void *arg,
                                                 M_json_node_t *json, char *error, size_t error_size);
/* At most max_rows rows per call: 1 while more remain, then 0. */
M_API M_sql_error_code M_sql_report_process_partial(M_sql_report_t *report, M_sql_stmt_t *stmt, size_t max_rows,
                                                    void *arg, M_buf_t *buf, M_sql_report_state_t **state,
                                                    char *error, size_t error_size);
M_API M_sql_error_code M_sql_report_process_partial_json(M_sql_report_t *report, M_sql_stmt_t *stmt,
                                                         size_t max_rows, void *arg, M_json_node_t *json,
                                                         M_sql_report_state_t **state, char *error,
                                                         size_t error_size);
M_API void M_sql_report_state_cancel(M_sql_report_state_t *state);

/* Built-in cell callbacks. The number formats fail on a value that is not a
 * 64-bit integer. */
M_API M_sql_report_cberror_t M_sql_report_cell_cb_passthru(M_sql_stmt_t *stmt, void *arg, const char *name,
                                                           size_t row, ssize_t col, M_buf_t *buf, bool *is_null);
M_API M_sql_report_cberror_t M_sql_report_cell_cb_int5dec(M_sql_stmt_t *stmt, void *arg, const char *name,
                                                          size_t row, ssize_t col, M_buf_t *buf, bool *is_null);
M_API M_sql_report_cberror_t M_sql_report_cell_cb_int5min2dec(M_sql_stmt_t *stmt, void *arg, const char *name,
                                                              size_t row, ssize_t col, M_buf_t *buf, bool *is_null);
M_API M_sql_report_cberror_t M_sql_report_cell_cb_int2dec(M_sql_stmt_t *stmt, void *arg, const char *name,
                                                          size_t row, ssize_t col, M_buf_t *buf, bool *is_null);
M_API M_sql_report_cberror_t M_sql_report_cell_cb_boolyesno(M_sql_stmt_t *stmt, void *arg, const char *name,
                                                            size_t row, ssize_t col, M_buf_t *buf, bool *is_null);

M_END_IMPORTS

#endif
