// Reports: result sets written out as delimited text or JSON.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <stdarg.h>

namespace {

// Writes a statement's result set as delimited text or as JSON objects in an array. A report holds
// the settings: delimiters, output columns with their cell callbacks, hidden columns and a filter.
// The first processing call resolves the columns against the result into a state; the row loop
// then gets each cell, tests it against the filter, writes it and fetches further batches.
// Whole-result and partial calls share that loop, and the state carries the position from one
// partial call to the next. Settings have to be complete before the first call, since the state
// keeps copies of the columns.
struct M_sql_report_col_t {
    char                  *name;
    char                  *sql_col;
    // Zero-based result column, or -1 when the column is looked up by name or has no SQL column
    // behind it. In the copies held by a state it is the resolved index.
    ssize_t                sql_idx;
    M_sql_report_cell_cb_t cb;
};

struct M_sql_report_filter_rules_t {
    M_sql_report_filter_rule_t type;
    bool                       casecmp;
    char                      *text;
};

void M_sql_report_col_destroy(void *arg)
{
    auto *c = static_cast<M_sql_report_col_t *>(arg);
    if (c == NULL)
        return;
    M_free(c->name);
    M_free(c->sql_col);
    M_free(c);
}

void M_sql_report_filter_rule_free(void *arg)
{
    auto *r = static_cast<M_sql_report_filter_rules_t *>(arg);
    if (r == NULL)
        return;
    M_free(r->text);
    M_free(r);
}

void M_sql_report_filter_col_destroy(void *arg)
{
    // The hash holds one list of rules per column; true has the list free its rules as well.
    M_list_destroy(static_cast<M_list *>(arg), true);
}

} // namespace

struct M_sql_report_filter {
    M_sql_report_filter_type_t type;
    // Rules of all columns together. An ALL filter compares the hits of a row with this number, so
    // it has to grow with each rule added.
    size_t                     num_rules;
    M_hash_strvp_t            *rules; // output column -> M_list of rules
};

struct M_sql_report {
    uint32_t                flags;
    // The delimiters are raw bytes with separate lengths, not terminated strings, so each can use
    // all 8 bytes.
    unsigned char           field_delim[8];
    size_t                  field_delim_len;
    unsigned char           row_delim[8];
    size_t                  row_delim_len;
    unsigned char           quote[8];
    size_t                  quote_len;
    unsigned char           escape[8];
    size_t                  escape_len;
    M_sql_report_fetch_cb_t fetch_cb;
    M_llist                *cols;
    // The two hide sets exist just for reports with the passthrough flag. NULL here is how
    // M_sql_report_hide_column knows that hiding does not apply.
    M_hash_dict_t          *hide_names;
    M_hash_u64str_t        *hide_idx;
    // Owned by the report once attached, and freed with it.
    M_sql_report_filter_t  *filter;
};

// Progress of one report run, held by the caller between partial calls.
struct M_sql_report_state {
    unsigned char       cls[256]; // 1: quote or escape byte, 2: delimiter byte
    // Copies with resolved indexes, independent of the report's own list.
    M_sql_report_col_t *cols;
    size_t              num_cols;
    // Scratch buffer that cell callbacks write into, reused from cell to cell.
    M_buf_t            *cell;
    // Next row to handle in the statement's current batch, not in the whole result; it goes back
    // to 0 after each fetch.
    size_t              row;
    // Filter rules hit so far by the current row.
    size_t              matches;
};

// ---- configuration -----------------------------------------------------------

extern "C" M_sql_report_t *M_sql_report_create(uint32_t flags)
{
    auto *r            = static_cast<M_sql_report_t *>(M_malloc_zero(sizeof(M_sql_report_t)));
    r->flags           = flags;
    // The defaults give comma-separated text with CRLF row ends, in which a quote inside a value
    // is escaped by a second quote.
    r->field_delim[0]  = ',';
    r->field_delim_len = 1;
    r->row_delim[0]    = '\r';
    r->row_delim[1]    = '\n';
    r->row_delim_len   = 2;
    r->quote[0]        = '"';
    r->quote_len       = 1;
    r->escape[0]       = '"';
    r->escape_len      = 1;
    struct M_llist_callbacks cb = { NULL, NULL, NULL, M_sql_report_col_destroy };
    r->cols = M_llist_create(&cb, M_LLIST_NONE);
    if (flags & M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED) {
        r->hide_names = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
        r->hide_idx   = M_hash_u64str_create(8, 75, M_HASH_U64STR_NONE);
    }
    return r;
}

extern "C" void M_sql_report_destroy(M_sql_report_t *report)
{
    if (report == NULL)
        return;
    M_llist_destroy(report->cols, true);
    M_hash_dict_destroy(report->hide_names);
    M_hash_u64str_destroy(report->hide_idx);
    M_sql_report_filter_destroy(report->filter);
    M_free(report);
}

extern "C" bool M_sql_report_set_delims(M_sql_report_t *report, const unsigned char *field_delim,
                                        size_t field_delim_size, const unsigned char *row_delim,
                                        size_t row_delim_size, const unsigned char *field_encaps,
                                        size_t field_encaps_size, const unsigned char *field_escape,
                                        size_t field_escape_size)
{
    if (report == NULL)
        return false;
    // Pairs each input with its field, so that one loop checks and copies all four.
    struct {
        const unsigned char *in;
        size_t               len;
        unsigned char       *dst;
        size_t              *dst_len;
    } sets[] = {
        { field_delim, field_delim_size, report->field_delim, &report->field_delim_len },
        { row_delim, row_delim_size, report->row_delim, &report->row_delim_len },
        { field_encaps, field_encaps_size, report->quote, &report->quote_len },
        { field_escape, field_escape_size, report->escape, &report->escape_len },
    };
    for (auto &s : sets) {
        // NULL keeps the bytes already set. A given set needs 1 to 8 bytes, 8 being the size of
        // the destination arrays.
        if (s.in == NULL)
            continue;
        if (s.len == 0 || s.len > 8)
            return false;
        M_mem_copy(s.dst, s.in, s.len);
        *s.dst_len = s.len;
    }
    return true;
}

extern "C" bool M_sql_report_set_fetch_cb(M_sql_report_t *report, M_sql_report_fetch_cb_t fetch_cb)
{
    if (report == NULL || fetch_cb == NULL)
        return false;
    report->fetch_cb = fetch_cb;
    return true;
}

extern "C" bool M_sql_report_add_column(M_sql_report_t *report, const char *name, M_sql_report_cell_cb_t cb,
                                        const char *sql_col_name, ssize_t sql_col_idx)
{
    // The row loop calls cb without testing it, so a column without a callback is refused here.
    if (report == NULL || M_str_isempty(name) || cb == NULL)
        return false;
    // A column takes its data by name or by index, not by both. Neither is allowed too: the index
    // is then stored as -1 and the callback has to produce the value without a result column.
    if (!M_str_isempty(sql_col_name) && sql_col_idx >= 0)
        return false;
    auto *c    = static_cast<M_sql_report_col_t *>(M_malloc_zero(sizeof(M_sql_report_col_t)));
    c->name    = M_strdup(name);
    c->sql_col = M_str_isempty(sql_col_name) ? NULL : M_strdup(sql_col_name);
    c->sql_idx = sql_col_idx < 0 ? -1 : sql_col_idx;
    c->cb      = cb;
    M_llist_insert(report->cols, c);
    return true;
}

extern "C" bool M_sql_report_hide_column(M_sql_report_t *report, const char *sql_col_name, ssize_t sql_col_idx)
{
    if (report == NULL || report->hide_names == NULL)
        return false;
    bool has_name = !M_str_isempty(sql_col_name);
    // The two sides are equal when both a name and an index are given, or neither; exactly one of
    // them has to say which column to hide.
    if (has_name == (sql_col_idx >= 0))
        return false;
    if (has_name)
        return M_hash_dict_insert(report->hide_names, sql_col_name, "");
    return M_hash_u64str_insert(report->hide_idx, static_cast<uint64_t>(sql_col_idx), "");
}

extern "C" M_sql_report_filter_t *M_sql_report_filter_create(M_sql_report_filter_type_t type)
{
    auto *f  = static_cast<M_sql_report_filter_t *>(M_malloc_zero(sizeof(M_sql_report_filter_t)));
    f->type  = type;
    // Keyed by output column name, not SQL column name, and without regard to case. The callback
    // frees the rule list of a column.
    f->rules = M_hash_strvp_create(8, 75, M_HASH_STR_CASECMP, M_sql_report_filter_col_destroy);
    return f;
}

extern "C" void M_sql_report_filter_destroy(M_sql_report_filter_t *filter)
{
    if (filter == NULL)
        return;
    M_hash_strvp_destroy(filter->rules, true);
    M_free(filter);
}

extern "C" bool M_sql_report_filter_add_rule(M_sql_report_filter_t *filter, const char *column,
                                             M_sql_report_filter_rule_t rule, bool case_insensitive,
                                             const char *data)
{
    if (filter == NULL || M_str_isempty(column))
        return false;
    // The two emptiness rules ignore the text, so they may come without one. For the others an
    // empty text is refused, which lets the matchers below count on at least one byte.
    if (rule != M_SQL_REPORT_FILTER_RULE_EMPTY && rule != M_SQL_REPORT_FILTER_RULE_NOT_EMPTY && M_str_isempty(data))
        return false;
    M_list *list = static_cast<M_list *>(M_hash_strvp_get_direct(filter->rules, column));
    // The first rule for a column creates its list; later rules for the same name join that list.
    if (list == NULL) {
        struct M_list_callbacks cb = { NULL, NULL, NULL, M_sql_report_filter_rule_free };
        list                       = M_list_create(&cb, M_LIST_NONE);
        M_hash_strvp_insert(filter->rules, column, list);
    }
    auto *r    = static_cast<M_sql_report_filter_rules_t *>(M_malloc_zero(sizeof(M_sql_report_filter_rules_t)));
    r->type    = rule;
    r->casecmp = case_insensitive;
    r->text    = M_strdup(data ? data : "");
    M_list_insert(list, r);
    filter->num_rules++;
    return true;
}

extern "C" bool M_sql_report_add_filter(M_sql_report_t *report, M_sql_report_filter_t *filter)
{
    // On success the report owns the filter; on false it stays with the caller. A filter without
    // rules is refused because one that is not of the ALL type needs a hit to keep a row and would
    // drop them all. A second filter is refused rather than replacing the first.
    if (report == NULL || filter == NULL || filter->num_rules == 0 || report->filter != NULL)
        return false;
    report->filter = filter;
    return true;
}

// ---- rules ---------------------------------------------------------------------

namespace {

// len applies to both sides, so callers first check that the cell is long enough.
bool mem_eq(const char *a, const char *b, size_t len, bool casecmp)
{
    return casecmp ? M_str_caseeq_max(a, b, len) : M_mem_eq(a, b, len);
}

bool M_rule_match(const char *cell, size_t len, const M_sql_report_filter_rules_t *r)
{
    size_t rl = M_str_len(r->text);
    return len == rl && mem_eq(cell, r->text, len, r->casecmp);
}

bool M_rule_contains(const char *cell, size_t len, const M_sql_report_filter_rules_t *r)
{
    size_t rl = M_str_len(r->text);
    if (len < rl)
        return false;
    // Tries each start that leaves room for the whole text: looking for 3 bytes in a cell of 5
    // compares at 0, 1 and 2.
    for (size_t i = 0; i + rl <= len; i++) {
        if (mem_eq(cell + i, r->text, rl, r->casecmp))
            return true;
    }
    return false;
}

bool M_rule_begins_with(const char *cell, size_t len, const M_sql_report_filter_rules_t *r)
{
    size_t rl = M_str_len(r->text);
    return len >= rl && mem_eq(cell, r->text, rl, r->casecmp);
}

bool M_rule_ends_with(const char *cell, size_t len, const M_sql_report_filter_rules_t *r)
{
    size_t rl = M_str_len(r->text);
    // The length test has to come first: for a cell shorter than the text, len - rl would wrap
    // around to a huge offset.
    return len >= rl && mem_eq(cell + len - rl, r->text, rl, r->casecmp);
}

// Each NOT rule is the plain negation of its partner, so an empty cell passes NOT_CONTAINS. An
// unknown rule type gives no hit.
bool rule_matches(const char *cell, size_t len, const M_sql_report_filter_rules_t *r)
{
    switch (r->type) {
        case M_SQL_REPORT_FILTER_RULE_MATCH: return M_rule_match(cell, len, r);
        case M_SQL_REPORT_FILTER_RULE_NOT_MATCH: return !M_rule_match(cell, len, r);
        case M_SQL_REPORT_FILTER_RULE_CONTAINS: return M_rule_contains(cell, len, r);
        case M_SQL_REPORT_FILTER_RULE_NOT_CONTAINS: return !M_rule_contains(cell, len, r);
        case M_SQL_REPORT_FILTER_RULE_BEGINS_WITH: return M_rule_begins_with(cell, len, r);
        case M_SQL_REPORT_FILTER_RULE_NOT_BEGINS_WITH: return !M_rule_begins_with(cell, len, r);
        case M_SQL_REPORT_FILTER_RULE_ENDS_WITH: return M_rule_ends_with(cell, len, r);
        case M_SQL_REPORT_FILTER_RULE_NOT_ENDS_WITH: return !M_rule_ends_with(cell, len, r);
        case M_SQL_REPORT_FILTER_RULE_EMPTY: return len == 0;
        case M_SQL_REPORT_FILTER_RULE_NOT_EMPTY: return len != 0;
        default: return false;
    }
}

// ---- output columns --------------------------------------------------------------

struct col_array_t {
    M_sql_report_col_t *cols;
    size_t              num;
    size_t              alloc;
};

// Appends a copy of c, with idx in place of its own index. The names are duplicated, so the entry
// stays valid when c or the result's own name strings are gone.
void cols_add(col_array_t *a, const M_sql_report_col_t *c, ssize_t idx)
{
    if (a->num == a->alloc) {
        // The capacity goes 8, 16, 32 and so on, which keeps the number of copies low.
        size_t n    = a->alloc ? a->alloc * 2 : 8;
        auto  *cols = static_cast<M_sql_report_col_t *>(M_malloc_zero(sizeof(M_sql_report_col_t) * n));
        if (a->num)
            M_mem_copy(cols, a->cols, sizeof(M_sql_report_col_t) * a->num);
        // The entries moved over with their name pointers, so just the old array is freed; going
        // through cols_free would release names still in use.
        M_free(a->cols);
        a->cols  = cols;
        a->alloc = n;
    }
    M_sql_report_col_t *d = &a->cols[a->num++];
    d->name               = M_strdup(c->name);
    d->sql_col            = c->sql_col ? M_strdup(c->sql_col) : NULL;
    d->sql_idx            = idx;
    d->cb                 = c->cb;
}

void cols_free(M_sql_report_col_t *cols, size_t num)
{
    for (size_t i = 0; i < num; i++) {
        M_free(cols[i].name);
        M_free(cols[i].sql_col);
    }
    M_free(cols);
}

// Resolves an added column against the result: false (with the text) when it
// names a column the result lacks.
bool resolve(M_sql_stmt_t *stmt, const M_sql_report_col_t *c, ssize_t *idx, char *error, size_t error_size)
{
    size_t ncols = M_sql_stmt_result_num_cols(stmt);
    *idx         = -1;
    // A column with a name has -1 as its index, so the message for a missing column total ends in
    // total:-1. In the index case below the name part is left blank.
    if (c->sql_col != NULL) {
        size_t i = 0;
        if (!M_sql_stmt_result_col_idx(stmt, c->sql_col, &i)) {
            M_sql_set_error(error, error_size, "column %s references an unknown sql column %s:%zd", c->name, c->sql_col,
                      c->sql_idx);
            return false;
        }
        *idx = static_cast<ssize_t>(i);
    } else if (c->sql_idx >= 0) {
        // The index is known to be at least 0 here, so the cast is exact. Valid values run from 0
        // to ncols - 1.
        if (static_cast<size_t>(c->sql_idx) >= ncols) {
            M_sql_set_error(error, error_size, "column %s references an unknown sql column %s:%zd", c->name, "",
                      c->sql_idx);
            return false;
        }
        *idx = c->sql_idx;
    }
    // Success with an index of -1 means that the column has no SQL column behind it; the callback
    // is then called with -1.
    return true;
}

// Collects the columns to write. Without the passthrough flag these are the added columns in list
// order. With it, the result's columns come first in result order, each shaped by an added column
// that refers to it or passed through as it is, and the remaining added columns follow. On false,
// out may already hold entries, which the caller has to free.
bool build_cols(M_sql_report_t *report, M_sql_stmt_t *stmt, col_array_t *out, char *error, size_t error_size)
{
    if (!(report->flags & M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED)) {
        for (M_llist_node *n = M_llist_first(report->cols); n != NULL; n = M_llist_node_next(n)) {
            auto   *c   = static_cast<const M_sql_report_col_t *>(M_llist_node_val(n));
            ssize_t idx = -1;
            if (!resolve(stmt, c, &idx, error, error_size))
                return false;
            cols_add(out, c, idx);
        }
        return true;
    }
    size_t ncols = M_sql_stmt_result_num_cols(stmt);
    for (size_t i = 0; i < ncols; i++) {
        const char *cname = M_sql_stmt_result_col_name(stmt, i);
        if (M_hash_u64str_get(report->hide_idx, i, NULL) || M_hash_dict_get(report->hide_names, cname, NULL))
            continue;
        // The first added column that refers to this result column, by name or by index, supplies
        // the output name and the callback. One with neither has index -1 and cannot match here.
        const M_sql_report_col_t *match = NULL;
        for (M_llist_node *n = M_llist_first(report->cols); n != NULL; n = M_llist_node_next(n)) {
            auto *c = static_cast<const M_sql_report_col_t *>(M_llist_node_val(n));
            if ((c->sql_col != NULL && M_str_caseeq(c->sql_col, cname)) ||
                (c->sql_col == NULL && c->sql_idx == static_cast<ssize_t>(i))) {
                match = c;
                break;
            }
        }
        if (match != NULL) {
            cols_add(out, match, static_cast<ssize_t>(i));
            M_hash_u64str_insert(report->hide_idx, i, "");
            M_hash_dict_insert(report->hide_names, cname, "");
        } else {
            // The name is borrowed from the result. The cast is harmless because cols_add
            // duplicates the name and does not write to it.
            M_sql_report_col_t pass = { const_cast<char *>(cname), NULL, static_cast<ssize_t>(i),
                                        M_sql_report_cell_cb_passthru };
            cols_add(out, &pass, static_cast<ssize_t>(i));
        }
    }
    // Picks up what the result's own columns did not cover: added columns without an SQL column,
    // further ones on a column already taken, and those whose SQL column is hidden. All of them
    // are resolved, so one bad reference fails the report.
    for (M_llist_node *n = M_llist_first(report->cols); n != NULL; n = M_llist_node_next(n)) {
        auto   *c   = static_cast<const M_sql_report_col_t *>(M_llist_node_val(n));
        ssize_t idx = -1;
        if (!resolve(stmt, c, &idx, error, error_size))
            return false;
        bool exists = false;
        for (size_t i = 0; i < out->num; i++) {
            // Output names are compared without regard to case: an added Total is left out when
            // total already stands in the output.
            if (M_str_caseeq(out->cols[i].name, c->name)) {
                exists = true;
                break;
            }
        }
        if (!exists)
            cols_add(out, c, idx);
    }
    return true;
}

// ---- writing -------------------------------------------------------------------

void build_classes(const M_sql_report_t *r, unsigned char *cls)
{
    // Delimiters are classed byte by byte, not as sequences. With the default row delimiter a lone
    // line feed in a value is therefore enough to have it quoted.
    M_mem_set(cls, 0, 256);
    for (size_t i = 0; i < r->field_delim_len; i++)
        cls[r->field_delim[i]] = 2;
    for (size_t i = 0; i < r->row_delim_len; i++)
        cls[r->row_delim[i]] = 2;
    // Marked after the delimiters so that class 1 wins for a byte found in both: such a byte has
    // to be escaped, and quoting alone would not do.
    for (size_t i = 0; i < r->quote_len; i++)
        cls[r->quote[i]] = 1;
    for (size_t i = 0; i < r->escape_len; i++)
        cls[r->escape[i]] = 1;
}

// Quoting mode in one pass: 2 when a quote or escape byte occurs (escape
// them), 1 when the value is empty, has outer white space or a delimiter
// byte, else 0.
void write_value(const M_sql_report_t *r, const unsigned char *cls, M_buf_t *out, const char *data, size_t len)
{
    // The length test comes first, so that the first and last byte exist when they are read.
    // Quoting an empty value sets it apart from NULL, for which the row loop writes nothing at
    // all.
    int mode = (len == 0 || M_chr_isspace(data[0]) || M_chr_isspace(data[len - 1])) ? 1 : 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = cls[static_cast<unsigned char>(data[i])];
        // Escaping is the highest mode, so the scan can stop here. A delimiter byte does not stop
        // it, because a quote may still follow.
        if (c == 1) {
            mode = 2;
            break;
        }
        if (c == 2)
            mode = 1;
    }
    // The flag raises plain values to quoted ones; values that need escaping are quoted anyway.
    if (mode == 0 && (r->flags & M_SQL_REPORT_FLAG_ALWAYS_ENCAP))
        mode = 1;
    if (mode == 0) {
        M_buf_add_bytes(out, data, len);
        return;
    }
    M_buf_add_bytes(out, r->quote, r->quote_len);
    if (mode == 1) {
        M_buf_add_bytes(out, data, len);
    } else {
        // Copies run by run. At a quote or escape byte the run before it goes out, then the
        // escape, and start stays on the byte itself so that it leads the next run. With the
        // default settings a"b comes out as "a""b".
        size_t start = 0;
        for (size_t i = 0; i < len; i++) {
            if (cls[static_cast<unsigned char>(data[i])] == 1) {
                M_buf_add_bytes(out, data + start, i - start);
                M_buf_add_bytes(out, r->escape, r->escape_len);
                start = i;
            }
        }
        M_buf_add_bytes(out, data + start, len - start);
    }
    M_buf_add_bytes(out, r->quote, r->quote_len);
}

void state_free(M_sql_report_state_t *state)
{
    if (state == NULL)
        return;
    cols_free(state->cols, state->num_cols);
    M_buf_cancel(state->cell);
    M_free(state);
}

// The row loop behind the four public processing calls. Exactly one of buf and json is set and
// picks the output form. A *state of NULL starts a run. M_SQL_ERROR_SUCCESS_ROW means that
// max_rows rows were written and that *state holds the position for the next call; when the loop
// ends in another way, the state is freed and *state is NULL.
M_sql_error_code M_sql_report_process_partial_int(M_sql_report_t *report, M_sql_stmt_t *stmt, size_t max_rows,
                                                  void *arg, M_buf_t *buf, M_json_node_t *json,
                                                  M_sql_report_state_t **state, char *error, size_t error_size)
{
    if (error != NULL && error_size > 0)
        error[0] = '\0';
    if (report == NULL || stmt == NULL || state == NULL || (buf == NULL) == (json == NULL)) {
        M_sql_set_error(error, error_size, "invalid parameters passed");
        return M_SQL_ERROR_INVALID_USE;
    }
    if (json != NULL && M_json_node_type(json) != M_JSON_TYPE_ARRAY) {
        M_sql_set_error(error, error_size, "json node must be an array");
        return M_SQL_ERROR_INVALID_USE;
    }
    M_sql_error_code last = M_sql_stmt_get_error(stmt);
    // A failed statement has nothing to resume, so a state from an earlier call is released and
    // the statement's own code is handed back.
    if (M_sql_error_is_error(last)) {
        M_sql_set_error(error, error_size, "cant generate report for failed request");
        state_free(*state);
        *state = NULL;
        return last;
    }
    M_sql_report_state_t *st = *state;
    if (st == NULL) {
        if (M_sql_stmt_result_num_cols(stmt) == 0) {
            M_sql_set_error(error, error_size, "not a query, no columns");
            return M_SQL_ERROR_INVALID_USE;
        }
        col_array_t cols = { NULL, 0, 0 };
        if (!build_cols(report, stmt, &cols, error, error_size)) {
            // build_cols may have added some columns before it failed.
            cols_free(cols.cols, cols.num);
            return M_SQL_ERROR_INVALID_USE;
        }
        // The array is allocated with the first column, so there is nothing to free here.
        if (cols.num == 0) {
            M_sql_set_error(error, error_size, "no columns to output");
            return M_SQL_ERROR_INVALID_USE;
        }
        st           = static_cast<M_sql_report_state_t *>(M_malloc_zero(sizeof(M_sql_report_state_t)));
        st->cols     = cols.cols;
        st->num_cols = cols.num;
        st->cell     = M_buf_create();
        // Made once per run, so the delimiters have to stay the same until the run ends.
        build_classes(report, st->cls);
        *state       = st;
        // Written by the call that creates the state, so later partial calls do not repeat the
        // header. JSON needs none, as the column names are the keys of each object.
        if (buf != NULL && !(report->flags & M_SQL_REPORT_FLAG_OMIT_HEADERS)) {
            for (size_t i = 0; i < st->num_cols; i++) {
                if (i)
                    M_buf_add_bytes(buf, report->field_delim, report->field_delim_len);
                write_value(report, st->cls, buf, st->cols[i].name, M_str_len(st->cols[i].name));
            }
            M_buf_add_bytes(buf, report->row_delim, report->row_delim_len);
        }
    }

    M_sql_error_code err    = M_SQL_ERROR_SUCCESS;
    size_t           output = 0;
    for (;;) {
        size_t rows = M_sql_stmt_result_num_rows(stmt);
        while (st->row < rows) {
            // Moved on before the row is handled, so that a return at the row limit resumes with
            // the following row.
            size_t         row     = st->row++;
            // Cells are written before it is known whether the row stays; this length is where a
            // dropped row is cut off again.
            size_t         mark    = buf ? M_buf_len(buf) : 0;
            M_json_node_t *obj     = json ? M_json_node_create(M_JSON_TYPE_OBJECT) : NULL;
            bool           dropped = false;
            st->matches            = 0;
            for (size_t i = 0; i < st->num_cols && !dropped; i++) {
                const M_sql_report_col_t *c = &st->cols[i];
                if (buf != NULL && i)
                    M_buf_add_bytes(buf, report->field_delim, report->field_delim_len);
                bool                   is_null = false;
                M_sql_report_cberror_t rc;
                const char            *cell;
                size_t                 clen;
                // Passing text through needs no copy into the scratch buffer. Binary columns take
                // the other branch, where the callback encodes them, and so does a column index of
                // -1, which yields NULL.
                if (c->cb == M_sql_report_cell_cb_passthru && c->sql_idx >= 0 &&
                    M_sql_stmt_result_col_type(stmt, static_cast<size_t>(c->sql_idx), NULL) != M_SQL_DATA_TYPE_BINARY) {
                    // Text as stored: written straight from the result.
                    rc = M_sql_stmt_result_text(stmt, row, static_cast<size_t>(c->sql_idx), &cell) == M_SQL_ERROR_SUCCESS
                             ? M_SQL_REPORT_SUCCESS
                             : M_SQL_REPORT_ERROR;
                    is_null = (cell == NULL);
                    clen    = is_null ? 0 : M_str_len(cell);
                } else {
                    // Callbacks append to the buffer, so the previous cell has to be removed
                    // first.
                    M_buf_truncate(st->cell, 0);
                    rc   = c->cb(stmt, arg, c->name, row, c->sql_idx, st->cell, &is_null);
                    cell = M_buf_peek(st->cell);
                    clen = M_buf_len(st->cell);
                }
                // The filter sees NULL as an empty cell, whatever a callback may have left in the
                // buffer.
                if (is_null || cell == NULL) {
                    cell = "";
                    clen = 0;
                }
                // The object has not joined the array yet, so it is freed here; the state is freed
                // at the end.
                if (rc == M_SQL_REPORT_ERROR) {
                    M_sql_set_error(error, error_size, "row %zu, col (%zu) %s callback failed", row, i, c->name);
                    M_json_node_destroy(obj);
                    err = M_SQL_ERROR_INVALID_USE;
                    goto done;
                }
                // The callback can veto the whole row. The cells already written are taken back
                // below, and the filter is not asked.
                if (rc == M_SQL_REPORT_SKIP_ROW) {
                    dropped = true;
                    break;
                }
                M_sql_report_filter_t *f = report->filter;
                // Unless all rules have to hit, one hit decides the row, so the remaining columns
                // skip the rules once there is one.
                if (f != NULL && (f->type == M_SQL_REPORT_FILTER_TYPE_ALL || st->matches == 0)) {
                    M_list *rules = static_cast<M_list *>(M_hash_strvp_get_direct(f->rules, c->name));
                    size_t  n     = M_list_len(rules);
                    size_t  hit   = 0;
                    for (size_t k = 0; k < n; k++) {
                        if (rule_matches(cell, clen, static_cast<const M_sql_report_filter_rules_t *>(M_list_at(rules, k))))
                            hit++;
                    }
                    st->matches += hit;
                    // One missed rule is enough to lose an ALL row, so the remaining cells need
                    // not be produced.
                    if (f->type == M_SQL_REPORT_FILTER_TYPE_ALL && hit != n) {
                        dropped = true;
                        break;
                    }
                }
                // Tested after the filter, so that the emptiness rules see NULL too. In text a
                // NULL leaves nothing between its delimiters, as in a,,b, while an empty string
                // gives a,"",b with the default settings. In JSON the key is left out of the
                // object.
                if (is_null)
                    continue;
                if (buf != NULL)
                    write_value(report, st->cls, buf, cell, clen);
                else
                    M_json_object_insert_string(obj, c->name, cell);
            }
            bool keep = !dropped;
            if (keep && report->filter != NULL) {
                // Hits are counted against the rules of the whole filter. With 3 rules, one of
                // them on a column that is not output, a row reaches at most 2 and is dropped.
                if (report->filter->type == M_SQL_REPORT_FILTER_TYPE_ALL)
                    keep = st->matches == report->filter->num_rules;
                else
                    keep = st->matches > 0;
            }
            // A kept object passes to the array; a dropped one is still owned here and is freed.
            if (keep) {
                if (buf != NULL)
                    M_buf_add_bytes(buf, report->row_delim, report->row_delim_len);
                else
                    M_json_array_insert(json, obj);
                output++;
            } else {
                if (buf != NULL)
                    M_buf_truncate(buf, mark);
                M_json_node_destroy(obj);
            }
            // Counts kept rows, not rows read, and 0 means no limit. Returning here skips the
            // cleanup on purpose: the state has to survive for the next call.
            if (max_rows > 0 && output == max_rows)
                return M_SQL_ERROR_SUCCESS_ROW;
        }
        // The batch is used up. Any status but M_SQL_ERROR_SUCCESS_ROW says that there is nothing
        // more to fetch.
        if (M_sql_stmt_get_error(stmt) != M_SQL_ERROR_SUCCESS_ROW) {
            err = M_SQL_ERROR_SUCCESS;
            break;
        }
        M_sql_error_code ferr = M_sql_stmt_fetch(stmt);
        if (M_sql_error_is_error(ferr)) {
            M_sql_set_error(error, error_size, "fetch error: %s: %s", M_sql_error_string(ferr),
                      M_sql_stmt_get_error_string(stmt));
            err = ferr;
            break;
        }
        // Row numbers start again at 0 in each batch, also those passed to cell callbacks.
        st->row = 0;
        // Runs after each successful fetch, even one without rows, and before a cell of the new
        // batch is read. A false return ends the report.
        if (report->fetch_cb != NULL && !report->fetch_cb(stmt, arg)) {
            M_sql_set_error(error, error_size, "fetch callback failed");
            err = M_SQL_ERROR_USER_FAILURE;
            break;
        }
        // The fetch reached the end without bringing rows. If it did bring some, the loop writes
        // them and then stops at the status test above.
        if (ferr != M_SQL_ERROR_SUCCESS_ROW && M_sql_stmt_result_num_rows(stmt) == 0) {
            err = ferr;
            break;
        }
    }
// Reached at the end of the data and on failures in the loop. Clearing *state tells the caller
// that the run is over and that there is nothing to cancel.
done:
    state_free(*state);
    *state = NULL;
    return err;
}

} // namespace

extern "C" M_sql_error_code M_sql_report_process(M_sql_report_t *report, M_sql_stmt_t *stmt, void *arg, char **out,
                                                 size_t *out_len, char *error, size_t error_size)
{
    // Cleared before anything can fail, so the caller finds NULL and 0 unless the report succeeds.
    if (out != NULL)
        *out = NULL;
    if (out_len != NULL)
        *out_len = 0;
    if (out == NULL) {
        M_sql_set_error(error, error_size, "invalid parameters passed");
        return M_SQL_ERROR_INVALID_USE;
    }
    // The text is built in pieces of a bounded number of rows and copied
    // once into a block of its final size: one growing buffer would copy
    // (and wipe) everything written so far at every doubling.
    M_sql_report_state_t *state  = NULL;
    M_buf_t             **pieces = NULL;
    size_t                npieces = 0, apieces = 0, total = 0;
    M_sql_error_code      err;
    // The state goes from call to call, so the header lands in the first piece alone. With no
    // filter, 2500 rows make pieces of 1024, 1024 and 452. With 2048 rows the second piece is full
    // and reports more to come, so a third, empty one ends the loop.
    do {
        M_buf_t *piece = M_buf_create();
        err = M_sql_report_process_partial_int(report, stmt, 1024, arg, piece, NULL, &state, error, error_size);
        if (npieces == apieces) {
            size_t n     = apieces ? apieces * 2 : 16;
            auto  *grown = static_cast<M_buf_t **>(M_malloc_zero(sizeof(M_buf_t *) * n));
            if (npieces)
                M_mem_copy(grown, pieces, sizeof(M_buf_t *) * npieces);
            M_free(pieces);
            pieces  = grown;
            apieces = n;
        }
        // Stored even when the call failed, so that the cleanup at the end frees it too.
        pieces[npieces++] = piece;
        total += M_buf_len(piece);
    } while (err == M_SQL_ERROR_SUCCESS_ROW);
    // A failure after some pieces gives no partial text: *out stays NULL and the pieces are freed.
    if (err == M_SQL_ERROR_SUCCESS) {
        char  *text = static_cast<char *>(M_malloc(total + 1));
        size_t pos  = 0;
        for (size_t i = 0; i < npieces; i++) {
            size_t n = M_buf_len(pieces[i]);
            if (n)
                M_mem_copy(text + pos, M_buf_peek(pieces[i]), n);
            pos += n;
        }
        // The terminator is the extra byte in the allocation; out_len does not count it. The
        // caller owns the text from here on.
        text[total] = '\0';
        *out        = text;
        if (out_len != NULL)
            *out_len = total;
    }
    for (size_t i = 0; i < npieces; i++)
        M_buf_cancel(pieces[i]);
    M_free(pieces);
    return err;
}

extern "C" M_sql_error_code M_sql_report_process_json(M_sql_report_t *report, M_sql_stmt_t *stmt, void *arg,
                                                      M_json_node_t *json, char *error, size_t error_size)
{
    M_sql_report_state_t *state = NULL;
    if (json == NULL) {
        M_sql_set_error(error, error_size, "invalid parameters passed");
        return M_SQL_ERROR_INVALID_USE;
    }
    // Without a row limit the loop runs to its end and frees the state itself, so the local
    // pointer is enough. Rows added before a failure stay in the caller's array.
    return M_sql_report_process_partial_int(report, stmt, 0, arg, NULL, json, &state, error, error_size);
}

extern "C" M_sql_error_code M_sql_report_process_partial(M_sql_report_t *report, M_sql_stmt_t *stmt, size_t max_rows,
                                                         void *arg, M_buf_t *buf, M_sql_report_state_t **state,
                                                         char *error, size_t error_size)
{
    if (buf == NULL) {
        M_sql_set_error(error, error_size, "invalid parameters passed");
        return M_SQL_ERROR_INVALID_USE;
    }
    // To be repeated with the same state while it returns M_SQL_ERROR_SUCCESS_ROW. Each call
    // appends to buf, which the caller may empty in between, since the position is kept in the
    // state.
    return M_sql_report_process_partial_int(report, stmt, max_rows, arg, buf, NULL, state, error, error_size);
}

extern "C" M_sql_error_code M_sql_report_process_partial_json(M_sql_report_t *report, M_sql_stmt_t *stmt,
                                                              size_t max_rows, void *arg, M_json_node_t *json,
                                                              M_sql_report_state_t **state, char *error,
                                                              size_t error_size)
{
    if (json == NULL) {
        M_sql_set_error(error, error_size, "invalid parameters passed");
        return M_SQL_ERROR_INVALID_USE;
    }
    return M_sql_report_process_partial_int(report, stmt, max_rows, arg, NULL, json, state, error, error_size);
}

extern "C" void M_sql_report_state_cancel(M_sql_report_state_t *state)
{
    // For a caller that stops before the run has ended. The pointer comes by value, so the
    // caller's copy is not cleared and must not be used again.
    state_free(state);
}

// ---- built-in cell callbacks ----------------------------------------------------

extern "C" M_sql_report_cberror_t M_sql_report_cell_cb_passthru(M_sql_stmt_t *stmt, void *arg, const char *name,
                                                                size_t row, ssize_t col, M_buf_t *buf,
                                                                bool *is_null)
{
    (void)arg;
    (void)name;
    // The row loop sets *is_null to false before the call, so it is written just for NULL. A
    // column without an SQL column counts as NULL here, unlike in the number and yes/no callbacks,
    // where it is an error.
    if (col < 0 || M_sql_stmt_result_isnull_direct(stmt, row, static_cast<size_t>(col))) {
        *is_null = true;
        return M_SQL_REPORT_SUCCESS;
    }
    // Raw bytes could not stand in delimited text or a JSON string, so they are written as Base64.
    if (M_sql_stmt_result_col_type(stmt, static_cast<size_t>(col), NULL) == M_SQL_DATA_TYPE_BINARY) {
        size_t               len = 0;
        const unsigned char *bin = M_sql_stmt_result_binary_direct(stmt, row, static_cast<size_t>(col), &len);
        M_buf_add_encode(buf, bin, len, 0, M_BINCODEC_BASE64);
        return M_SQL_REPORT_SUCCESS;
    }
    const char *t = NULL;
    if (M_sql_stmt_result_text(stmt, row, static_cast<size_t>(col), &t) != M_SQL_ERROR_SUCCESS)
        return M_SQL_REPORT_ERROR;
    M_buf_add_str(buf, t);
    return M_SQL_REPORT_SUCCESS;
}

namespace {

// A cell that is not a 64-bit integer fails the report rather than being
// written as zero: amounts must not silently turn into 0.00.
M_sql_report_cberror_t int_dec(M_sql_stmt_t *stmt, size_t row, ssize_t col, M_buf_t *buf, bool *is_null,
                               uint8_t implied, int places, bool min2)
{
    // There is no value to convert without an SQL column, so this fails the report instead of
    // leaving a blank.
    if (col < 0)
        return M_SQL_REPORT_ERROR;
    if (M_sql_stmt_result_isnull_direct(stmt, row, static_cast<size_t>(col))) {
        *is_null = true;
        return M_SQL_REPORT_SUCCESS;
    }
    int64_t v = 0;
    if (M_sql_stmt_result_int64(stmt, row, static_cast<size_t>(col), &v) != M_SQL_ERROR_SUCCESS)
        return M_SQL_REPORT_ERROR;
    M_decimal_t dec;
    // implied is the number of decimal places contained in the integer: 123450 with 5 stands for
    // 1.23450.
    M_decimal_from_int(&dec, v, implied);
    // Drops trailing zeros but keeps at least two places, replacing the places passed in. With 5
    // implied places 123450 becomes 1.2345 and 100000 becomes 1.00. The reduction works on a copy,
    // as it is needed just to count the places.
    if (min2) {
        M_decimal_t reduced;
        M_decimal_duplicate(&reduced, &dec);
        M_decimal_reduce(&reduced);
        places = M_MAX(2, static_cast<int>(M_decimal_num_decimals(&reduced)));
    }
    return M_buf_add_decimal(buf, &dec, false, places, 0) ? M_SQL_REPORT_SUCCESS : M_SQL_REPORT_ERROR;
}

} // namespace

extern "C" M_sql_report_cberror_t M_sql_report_cell_cb_int5dec(M_sql_stmt_t *stmt, void *arg, const char *name,
                                                               size_t row, ssize_t col, M_buf_t *buf, bool *is_null)
{
    (void)arg;
    (void)name;
    // Fixed width: 150000 is written as 1.50000.
    return int_dec(stmt, row, col, buf, is_null, 5, 5, false);
}

extern "C" M_sql_report_cberror_t M_sql_report_cell_cb_int5min2dec(M_sql_stmt_t *stmt, void *arg, const char *name,
                                                                   size_t row, ssize_t col, M_buf_t *buf,
                                                                   bool *is_null)
{
    (void)arg;
    (void)name;
    // The second 5 has no effect, because int_dec works out the places itself when the last
    // argument is true.
    return int_dec(stmt, row, col, buf, is_null, 5, 5, true);
}

extern "C" M_sql_report_cberror_t M_sql_report_cell_cb_int2dec(M_sql_stmt_t *stmt, void *arg, const char *name,
                                                               size_t row, ssize_t col, M_buf_t *buf, bool *is_null)
{
    (void)arg;
    (void)name;
    // Fixed width for integers holding hundredths: 1234 is written as 12.34.
    return int_dec(stmt, row, col, buf, is_null, 2, 2, false);
}

extern "C" M_sql_report_cberror_t M_sql_report_cell_cb_boolyesno(M_sql_stmt_t *stmt, void *arg, const char *name,
                                                                 size_t row, ssize_t col, M_buf_t *buf,
                                                                 bool *is_null)
{
    (void)arg;
    (void)name;
    if (col < 0)
        return M_SQL_REPORT_ERROR;
    if (M_sql_stmt_result_isnull_direct(stmt, row, static_cast<size_t>(col))) {
        *is_null = true;
        return M_SQL_REPORT_SUCCESS;
    }
    bool v = false;
    // A value that cannot be read as a boolean fails the report rather than being written as no.
    if (M_sql_stmt_result_bool(stmt, row, static_cast<size_t>(col), &v) != M_SQL_ERROR_SUCCESS)
        return M_SQL_REPORT_ERROR;
    M_buf_add_str(buf, v ? "yes" : "no");
    return M_SQL_REPORT_SUCCESS;
}
