// Helpers for drivers: connection-string check, query rewriting, host
// lists, row-lock and bit-operation clauses, isolation names and access to
// the bound parameters of a statement.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/io/m_io_net.h>
#include <quarnix/text/m_verify.h>


namespace {

// The match ignores case and needs the whole word, so "Yes" and "OFF" pass while "2" or "enabled"
// fail. Only membership is tested here; which words mean true is not decided.
bool is_bool_word(const char *v)
{
    static const char *const words[] = { "1", "0", "y", "n", "yes", "no", "true", "false", "on", "off" };
    for (const char *w : words) {
        if (M_str_caseeq(v, w))
            return true;
    }
    return false;
}

// Index just past the quoted text or name that starts at q[i] (' or "); a
// doubled quote inside is read as the end of one span and the start of the
// next, which copies it unchanged all the same. Unterminated: len.
size_t quoted_end(const char *q, size_t i, size_t len)
{
    // Needs i < len. The search starts one past the opening quote, so for 'it''s' with i at 0 the
    // first call returns 4 and a second call from 4 returns 7, the full length. If the opening
    // quote is the last character, the search covers zero bytes and the result is len.
    const char *end = static_cast<const char *>(M_mem_chr(q + i + 1, static_cast<unsigned char>(q[i]), len - i - 1));
    return end == NULL ? len : static_cast<size_t>(end - q) + 1;
}

bool is_quote(char c)
{
    return c == '\'' || c == '"';
}

// Position of the first "VALUES(" outside quotes, ASCII case-insensitive.
bool find_values(const char *q, size_t len, size_t *pos)
{
    // The word has no blank before the parenthesis, so "VALUES (" is found only because
    // M_sql_driver_queryformat has already dropped blanks next to "(".
    static const char word[] = "VALUES(";
    const size_t      wlen   = sizeof(word) - 1;
    for (size_t i = 0; i < len;) {
        if (is_quote(q[i])) {
            i = quoted_end(q, i, len);
            continue;
        }
        // The length test comes first so that the comparison never runs past len. *pos is written
        // only on a match.
        if (len - i >= wlen && M_str_caseeq_max(q + i, word, wlen)) {
            *pos = i;
            return true;
        }
        i++;
    }
    return false;
}

} // namespace

// Makes two passes: the first checks each supplied pair against the table, the second checks that
// each required table entry was supplied. It stops at the first problem, so error describes one
// parameter only. The params array must end with an entry whose name is NULL, because both passes
// use that as their stop mark.
extern "C" bool M_sql_driver_validate_connstr(const M_hash_dict_t *conndict, const M_sql_connstr_params_t *params,
                                              char *error, size_t error_size)
{
    if (params == NULL)
        return false;
    M_hash_dict_enum_t *e = NULL;
    const char         *key;
    const char         *val;
    M_hash_dict_enumerate(conndict, &e);
    while (e != NULL && M_hash_dict_enumerate_next(conndict, e, &key, &val)) {
        const M_sql_connstr_params_t *p = NULL;
        for (size_t i = 0; params[i].name != NULL; i++) {
            if (M_str_caseeq(params[i].name, key)) {
                p = &params[i];
                break;
            }
        }
        // Holds the reason for rejection: 0 is accepted, 1 is an unknown key, and 2 to 5 are the
        // type mismatches. The second switch turns it into a message, so a new code needs a case
        // there or it falls into the alpha-numeric text.
        int fail = 0;
        if (p == NULL) {
            fail = 1;
        } else {
            switch (p->type) {
                case M_SQL_CONNSTR_TYPE_BOOL:
                    if (!is_bool_word(val))
                        fail = 2;
                    break;
                case M_SQL_CONNSTR_TYPE_NUM:
                    if (!M_str_isnum(val))
                        fail = 3;
                    break;
                case M_SQL_CONNSTR_TYPE_ALPHA:
                    if (!M_str_isalpha(val))
                        fail = 4;
                    break;
                case M_SQL_CONNSTR_TYPE_ALPHANUM:
                    if (!M_str_isalnum(val))
                        fail = 5;
                    break;
                default:
                    break;
            }
            // The bounds are inclusive and also apply to types that fall into the default case
            // above. Booleans skip them since the word list already fixes their form. A table
            // entry with max_len 0 refuses any non-empty value.
            if (fail == 0 && p->type != M_SQL_CONNSTR_TYPE_BOOL) {
                size_t len = M_str_len(val);
                if (len < p->min_len || len > p->max_len) {
                    M_sql_set_error(error, error_size, "param %s not between %zu and %zu in length", key,
                              static_cast<size_t>(p->min_len), static_cast<size_t>(p->max_len));
                    // The enumerator has to be released on each way out of the loop, here, at the
                    // failure return below and after normal completion.
                    M_hash_dict_enumerate_free(e);
                    return false;
                }
            }
        }
        if (fail != 0) {
            switch (fail) {
                case 1: M_sql_set_error(error, error_size, "unrecognized param %s", key); break;
                case 2: M_sql_set_error(error, error_size, "param %s not boolean", key); break;
                case 3: M_sql_set_error(error, error_size, "param %s not numeric", key); break;
                case 4: M_sql_set_error(error, error_size, "param %s not alpha-only", key); break;
                default: M_sql_set_error(error, error_size, "param %s not alpha-numeric", key); break;
            }
            M_hash_dict_enumerate_free(e);
            return false;
        }
    }
    M_hash_dict_enumerate_free(e);
    // Absence can't be noticed while walking the supplied pairs, so the table is walked instead.
    for (size_t i = 0; params[i].name != NULL; i++) {
        if (params[i].required && M_hash_dict_get(conndict, params[i].name, NULL) == false) {
            M_sql_set_error(error, error_size, "missing param %s", params[i].name);
            return false;
        }
    }
    return true;
}

extern "C" bool M_sql_chr_nospaceneeded(char c);
// Tells whether a blank beside this character can be dropped. M_sql_driver_queryformat asks it
// about both neighbours of a blank, so "a = ?" becomes "a=?". The "*" is not in the list, so
// "SELECT * FROM" keeps its blanks.
extern "C" bool M_sql_chr_nospaceneeded(char c)
{
    switch (c) {
        case '!': case '%': case '&': case '(': case ')': case '+': case ',': case '-':
        case '/': case '<': case '=': case '>': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Rewrites the query in fixed stages: compact blanks, repeat the VALUES group, number the
// placeholders, add the conflict clause, add the terminator. The order matters, as each stage
// works on the text left by the one before. Returns a new string that the caller must free, or
// NULL with error set when the query is blank or a multi-row insert has no complete VALUES group.
extern "C" char *M_sql_driver_queryformat(const char *query, uint32_t flags, size_t num_params, size_t num_rows,
                                          char *error, size_t error_size)
{
    char *trimmed = M_strdup_trim(query);
    if (M_str_isempty(trimmed)) {
        M_free(trimmed);
        M_sql_set_error(error, error_size, "empty query");
        return NULL;
    }
    // White-space compaction; quoted text and quoted names are copied as
    // they are (a CREATE TABLE may carry literal defaults).
    size_t  len = M_str_len(trimmed);
    M_buf_t *buf = M_buf_create();
    for (size_t i = 0; i < len; i++) {
        char c = trimmed[i];
        if (is_quote(c)) {
            size_t end = quoted_end(trimmed, i, len);
            M_buf_add_bytes(buf, trimmed + i, end - i);
            // One less than the end, because the loop's own i++ then lands on the first character
            // after the quoted span.
            i = end - 1;
            continue;
        }
        if (M_chr_isspace(c)) {
            // Reading i + 1 stays inside the string: the text is trimmed, so a blank is never its
            // last character, and the terminating NUL would follow in any case.
            char next = trimmed[i + 1];
            size_t blen = M_buf_len(buf);
            // An empty buffer counts as if a blank came before, which would drop a leading one.
            char prev = blen ? M_buf_peek(buf)[blen - 1] : ' ';
            // In a run of blanks each one but the last is skipped because another blank follows,
            // so "a", tab, newline, "b" comes out as "a b". The survivor is written as a plain
            // space whatever character it was.
            if (M_chr_isspace(next) || M_sql_chr_nospaceneeded(next) || M_chr_isspace(prev) ||
                M_sql_chr_nospaceneeded(prev))
                continue;
            M_buf_add_byte(buf, ' ');
            continue;
        }
        M_buf_add_byte(buf, static_cast<unsigned char>(c));
    }
    M_free(trimmed);

    // With one row the statement already has the right shape, so only larger counts are expanded.
    if ((flags & M_SQL_DRIVER_QUERYFORMAT_MULITVALUEINSERT_CD) && num_rows > 1) {
        size_t  qlen = 0;
        // The buffer's text is taken out as a string here and buf is given a new buffer further
        // down, which is why the error returns in between free q alone.
        char   *q    = M_buf_finish_str(buf, &qlen);
        size_t  pos  = 0;
        if (!find_values(q, qlen, &pos)) {
            M_free(q);
            M_sql_set_error(error, error_size, "no VALUES() string found in statement");
            return NULL;
        }
        size_t start = pos + 6; // the "("
        // Starts at 0 because the scan begins on the opening parenthesis itself, which raises it
        // to 1 before any ")" can lower it. For "(f(?),?)" it runs 1, 2, 1, 0 and stops at the
        // outer ")". Parentheses inside quotes are jumped over and don't count.
        size_t depth = 0;
        size_t end   = 0;
        bool   found = false;
        for (size_t i = start; i < qlen; i++) {
            if (is_quote(q[i])) {
                i = quoted_end(q, i, qlen) - 1;
            } else if (q[i] == '(') {
                depth++;
            } else if (q[i] == ')') {
                depth--;
                if (depth == 0) {
                    end   = i;
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            M_free(q);
            M_sql_set_error(error, error_size, "no end to VALUES() found in statement");
            return NULL;
        }
        buf = M_buf_create();
        // Copies everything before the "(", then the whole group once per row, then the rest of
        // the statement. With 3 rows "VALUES(?,?)" becomes "VALUES(?,?),(?,?),(?,?)".
        M_buf_add_bytes(buf, q, start);
        for (size_t r = 0; r < num_rows; r++) {
            if (r)
                M_buf_add_byte(buf, ',');
            M_buf_add_bytes(buf, q + start, end - start + 1);
        }
        M_buf_add_str(buf, q + end + 1);
        M_free(q);
    }

    // Must come after the row expansion so that numbers run on across rows: two rows of two give
    // "($1,$2),($3,$4)". num_params only switches the stage on; the numbering follows the question
    // marks found.
    if ((flags & (M_SQL_DRIVER_QUERYFORMAT_ENUMPARAM_DOLLAR | M_SQL_DRIVER_QUERYFORMAT_ENUMPARAM_COLON)) &&
        num_params > 0) {
        size_t  qlen = 0;
        char   *q    = M_buf_finish_str(buf, &qlen);
        // If both flags are set, the dollar form wins.
        char    ch   = (flags & M_SQL_DRIVER_QUERYFORMAT_ENUMPARAM_DOLLAR) ? '$' : ':';
        size_t  n    = 0;
        buf          = M_buf_create();
        for (size_t i = 0; i < qlen; i++) {
            // A question mark inside quotes is text rather than a placeholder, so the span is
            // copied whole and uses up no number.
            if (is_quote(q[i])) {
                size_t qe = quoted_end(q, i, qlen);
                M_buf_add_bytes(buf, q + i, qe - i);
                i = qe - 1;
            } else if (q[i] == '?') {
                M_buf_add_byte(buf, static_cast<unsigned char>(ch));
                M_buf_add_uint(buf, ++n);
            } else {
                M_buf_add_byte(buf, static_cast<unsigned char>(q[i]));
            }
        }
        M_free(q);
    }

    // The length test guards the six-byte comparison. The clause goes at the very end of the
    // statement, so it has to be added before the terminator.
    if ((flags & M_SQL_DRIVER_QUERYFORMAT_INSERT_ONCONFLICT_DONOTHING) && M_buf_len(buf) >= 6 &&
        M_str_caseeq_max(M_buf_peek(buf), "INSERT", 6))
        M_buf_add_str(buf, " ON CONFLICT DO NOTHING");
    if (flags & M_SQL_DRIVER_QUERYFORMAT_TERMINATOR)
        M_buf_add_byte(buf, ';');
    return M_buf_finish_str(buf, NULL);
}


// Turns a comma-separated list into an array that the caller frees. With default port 5432,
// "db1:5433, db2" yields db1 on 5433 and db2 on 5432. The result is all or nothing: one bad entry
// discards the whole list and leaves *out_len at 0.
extern "C" M_sql_hostport_t *M_sql_driver_parse_hostport(const char *hostport, uint16_t default_port,
                                                         size_t *out_len, char *error, size_t error_size)
{
    // Cleared before any check, so each failure path leaves a count of 0.
    if (out_len != NULL)
        *out_len = 0;
    if (M_str_isempty(hostport) || out_len == NULL) {
        M_sql_set_error(error, error_size, "no hosts specified");
        return NULL;
    }
    size_t  num   = 0;
    char  **parts = M_str_explode_str(',', hostport, &num);
    // One slot per piece is the upper limit, since blank pieces are skipped and leave the tail
    // unused. At least one slot is requested even if the split gives no pieces.
    M_sql_hostport_t *out = static_cast<M_sql_hostport_t *>(M_malloc_zero(sizeof(*out) * (num ? num : 1)));
    size_t cnt = 0;
    bool   ok  = true;
    for (size_t i = 0; i < num && ok; i++) {
        char *piece = M_str_trim(parts[i]);
        // Blank pieces are tolerated, so "a,,b" gives two hosts. Error messages still use i + 1,
        // which counts blank pieces: a bad "b" here is reported as entry 3.
        if (M_str_isempty(piece))
            continue;
        uint16_t port  = default_port;
        char    *colon = M_str_chr(piece, ':');
        // More than one ":" is an IPv6 address without a port.
        if (colon != NULL && M_str_chr(colon + 1, ':') == NULL) {
            *colon          = '\0';
            const char *ps  = colon + 1;
            while (M_chr_isspace(*ps))
                ps++;
            int64_t     pv  = 0;
            const char *end = NULL;
            // An empty port ("db1:"), trailing characters ("5433x") and values outside 1 to 65535
            // are all refused. The range test has to precede the cast to uint16_t, which would
            // otherwise wrap 65536 to 0.
            if (M_str_isempty(ps) || M_str_to_int64_ex(ps, M_str_len(ps), 10, &pv, &end) != M_STR_INT_SUCCESS ||
                (end != NULL && *end != '\0') || pv < 1 || pv > 65535) {
                M_sql_set_error(error, error_size, "Invalid port configuration for host %zu", i + 1);
                ok = false;
                break;
            }
            port = static_cast<uint16_t>(pv);
        }
        // A second trim is needed because cutting at the colon can expose a blank, as in "db1
        // :5433". The return value is ignored, so this relies on trimming in place.
        M_str_trim(piece);
        unsigned char addr[16];
        size_t        addr_len = 0;
        // The address parse is tried only when the domain check fails, and its binary result is
        // thrown away; the host is stored as text.
        if (M_str_len(piece) > 255 ||
            (!M_verify_domain(piece) && !M_io_net_ipaddr_to_bin(addr, sizeof(addr), piece, &addr_len))) {
            M_sql_set_error(error, error_size, "Host name validation failed for entry %zu '%s'", i + 1, piece);
            ok = false;
            break;
        }
        M_str_cpy(out[cnt].host, sizeof(out[cnt].host), piece);
        out[cnt].port = port;
        cnt++;
    }
    // Failures leave the loop by break rather than return, so that the pieces are released here in
    // one place.
    M_str_explode_free(parts, num);
    // A list of only blanks and commas gets this far with ok still true, and only then is the
    // message set; otherwise it would overwrite the more exact one from the loop.
    if (!ok || cnt == 0) {
        if (ok)
            M_sql_set_error(error, error_size, "no hosts specified");
        M_free(out);
        return NULL;
    }
    *out_len = cnt;
    return out;
}

// Each capability reacts to one position only, after the table name or at the end of the query,
// and other pairs add nothing. A query builder can therefore call this at both positions without
// knowing which one the database uses.
extern "C" void M_sql_driver_append_updlock(M_sql_driver_updlock_caps_t caps, M_buf_t *query,
                                            M_sql_query_updlock_type_t type, const char *table_name, bool no_wait)
{
    if (query == NULL)
        return;
    if (caps == M_SQL_DRIVER_UPDLOCK_CAP_FORUPDATE && type == M_SQL_QUERY_UPDLOCK_QUERYEND) {
        M_buf_add_str(query, " FOR UPDATE");
        if (no_wait)
            M_buf_add_str(query, " NOWAIT");
    } else if (caps == M_SQL_DRIVER_UPDLOCK_CAP_MSSQL && type == M_SQL_QUERY_UPDLOCK_TABLE) {
        // These are SQL Server table hints, which belong right after the table name. HOLDLOCK
        // keeps the locks until the transaction ends. The parenthesis stays open so that NOWAIT
        // can join the same list.
        M_buf_add_str(query, " WITH (ROWLOCK, XLOCK, HOLDLOCK");
        if (no_wait)
            M_buf_add_str(query, ", NOWAIT");
        M_buf_add_str(query, ")");
    } else if (caps == M_SQL_DRIVER_UPDLOCK_CAP_FORUPDATEOF && type == M_SQL_QUERY_UPDLOCK_QUERYEND) {
        M_buf_add_str(query, " FOR UPDATE");
        // Without a table name the plain FOR UPDATE remains, which isn't limited to one table.
        if (!M_str_isempty(table_name)) {
            M_buf_add_str(query, " OF ");
            M_buf_add_str(query, table_name);
        }
        if (no_wait)
            M_buf_add_str(query, " NOWAIT");
    }
}

// Returns false with the query untouched when an argument is missing or the capability isn't
// handled. Both expressions are inserted as raw SQL text, so they must already be valid in that
// place.
extern "C" bool M_sql_driver_append_bitop(M_sql_driver_bitop_caps_t caps, M_buf_t *query, M_sql_driver_bitop_t op,
                                          const char *exp1, const char *exp2)
{
    if (query == NULL || M_str_isempty(exp1) || M_str_isempty(exp2))
        return false;
    // Any op other than AND is written as OR, so a new operation would need its own handling in
    // each case below.
    bool is_and = (op == M_SQL_BITOP_AND);
    switch (caps) {
        case M_SQL_DRIVER_BITOP_CAP_OP:
            // The outer parentheses keep the result a single operand when the caller goes on with
            // a comparison, as in "(flags & 4) = 0".
            M_buf_add_str(query, "(");
            M_buf_add_str(query, exp1);
            M_buf_add_str(query, is_and ? " & " : " | ");
            M_buf_add_str(query, exp2);
            M_buf_add_str(query, ")");
            return true;
        case M_SQL_DRIVER_BITOP_CAP_FUNC:
            M_buf_add_str(query, is_and ? " BITAND(" : " BITOR(");
            M_buf_add_str(query, exp1);
            M_buf_add_str(query, ", ");
            M_buf_add_str(query, exp2);
            M_buf_add_str(query, ")");
            return true;
        case M_SQL_DRIVER_BITOP_CAP_OP_CAST_BIGINT:
            M_buf_add_str(query, "(");
            M_buf_add_str(query, exp1);
            M_buf_add_str(query, is_and ? " & " : " | ");
            // Only the second expression is cast; the first goes in as given. For "flags" and "?"
            // the text is "(flags & CAST(? AS BIGINT) )".
            M_buf_add_str(query, "CAST(");
            M_buf_add_str(query, exp2);
            M_buf_add_str(query, " AS BIGINT) ");
            M_buf_add_str(query, ")");
            return true;
    }
    return false;
}

namespace {

struct isolation_name_t {
    const char        *name;
    M_sql_isolation_t  type;
};
// Serves both directions of the lookup, so an added row is at once known to the parser and the
// formatter. Names and types should each stay unique, since both searches stop at the first match.
const isolation_name_t M_sql_isolation_lookup[] = {
    { "SERIALIZABLE", M_SQL_ISOLATION_SERIALIZABLE },
    { "SNAPSHOT", M_SQL_ISOLATION_SNAPSHOT },
    { "REPEATABLE READ", M_SQL_ISOLATION_REPEATABLEREAD },
    { "READ COMMITTED", M_SQL_ISOLATION_READCOMMITTED },
    { "READ UNCOMMITTED", M_SQL_ISOLATION_READUNCOMMITTED },
};

} // namespace

// Case is ignored but spacing is not: "read committed" matches, "READ_COMMITTED" gives
// M_SQL_ISOLATION_UNKNOWN.
extern "C" M_sql_isolation_t M_sql_driver_str2isolation(const char *str)
{
    for (const auto &i : M_sql_isolation_lookup) {
        if (M_str_caseeq(i.name, str))
            return i.type;
    }
    return M_SQL_ISOLATION_UNKNOWN;
}

// The result points at a constant string in the table and must not be freed. A level without a
// row, such as M_SQL_ISOLATION_UNKNOWN, gives NULL, so check before printing.
extern "C" const char *M_sql_driver_isolation2str(M_sql_isolation_t type)
{
    for (const auto &i : M_sql_isolation_lookup) {
        if (i.type == type)
            return i.name;
    }
    return NULL;
}

// ---- bound parameters -----------------------------------------------------

extern "C" M_sql_driver_stmt_t *M_sql_driver_stmt_get_stmt(M_sql_stmt_t *stmt)
{
    return stmt ? stmt->dstmt : NULL;
}

extern "C" const char *M_sql_driver_stmt_get_query(M_sql_stmt_t *stmt)
{
    return stmt ? stmt->query_prepared : NULL;
}

extern "C" size_t M_sql_driver_stmt_get_requested_row_cnt(M_sql_stmt_t *stmt)
{
    return stmt ? stmt->max_fetch_rows : 0;
}

// Counts the rows from the current offset on: 10 bound rows with offset 4 give 6. The comparison
// comes before the subtraction because size_t would wrap if the offset were larger.
extern "C" size_t M_sql_driver_stmt_bind_rows(M_sql_stmt_t *stmt)
{
    if (stmt == NULL || stmt->bind_row_cnt <= stmt->bind_row_offset)
        return 0;
    return stmt->bind_row_cnt - stmt->bind_row_offset;
}

// Takes the column count from the very first row, whatever the offset, and so relies on all rows
// having the same number of columns.
extern "C" size_t M_sql_driver_stmt_bind_cnt(M_sql_stmt_t *stmt)
{
    if (stmt == NULL || stmt->bind_row_cnt == 0)
        return 0;
    return stmt->bind_rows[0].col_cnt;
}

namespace {

// The row that drivers pass is relative to bind_row_offset: with offset 4, row 1 is bound row 5.
// The cell getters below all go through here, so they share that numbering, and each has to cope
// with a NULL result.
const M_sql_stmt_bind_col_t *col_at(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    if (stmt == NULL)
        return NULL;
    return M_sql_stmt_bind_col_at(stmt, stmt->bind_row_offset + row, col);
}

// Fixed-width types report their size even when the cell is null; only text and binary drop to 0.
// A missing cell or another type is 0 as well.
size_t col_size(const M_sql_stmt_bind_col_t *c)
{
    if (c == NULL)
        return 0;
    switch (c->type) {
        case M_SQL_DATA_TYPE_BOOL: return 4;
        case M_SQL_DATA_TYPE_INT16: return 2;
        case M_SQL_DATA_TYPE_INT32: return 4;
        case M_SQL_DATA_TYPE_INT64: return 8;
        case M_SQL_DATA_TYPE_TEXT:
        case M_SQL_DATA_TYPE_BINARY: return c->isnull ? 0 : c->v.bin.len;
        default: return 0;
    }
}

} // namespace

extern "C" M_sql_data_type_t M_sql_driver_stmt_bind_get_type(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return c ? c->type : M_SQL_DATA_TYPE_UNKNOWN;
}

// Prefers the type of the first non-null cell, since a null may have been bound with a different
// type. If row 0 is a null TEXT and row 1 holds an INT32, the answer is INT32. When all cells are
// null, the last one's type is used; with no rows it is UNKNOWN.
extern "C" M_sql_data_type_t M_sql_driver_stmt_bind_get_col_type(M_sql_stmt_t *stmt, size_t col)
{
    size_t            rows = M_sql_driver_stmt_bind_rows(stmt);
    M_sql_data_type_t last = M_SQL_DATA_TYPE_UNKNOWN;
    for (size_t r = 0; r < rows; r++) {
        const M_sql_stmt_bind_col_t *c = col_at(stmt, r, col);
        if (c == NULL)
            continue;
        last = c->type;
        if (!c->isnull)
            return c->type;
    }
    return last;
}

// A cell that doesn't exist counts as null.
extern "C" bool M_sql_driver_stmt_bind_isnull(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return c == NULL || c->isnull;
}

// Looks only at rows from the offset on, so the result can change as the offset moves. Text
// lengths of 3, null and 12 give 12.
extern "C" size_t M_sql_driver_stmt_bind_get_max_col_size(M_sql_stmt_t *stmt, size_t col)
{
    size_t rows = M_sql_driver_stmt_bind_rows(stmt);
    size_t max  = 0;
    for (size_t r = 0; r < rows; r++) {
        size_t s = col_size(col_at(stmt, r, col));
        if (s > max)
            max = s;
    }
    return max;
}

extern "C" size_t M_sql_driver_stmt_bind_get_curr_col_size(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    return col_size(col_at(stmt, row, col));
}

// Returns 0 for a null, an empty text and a cell of another type alike; use the isnull and type
// getters to tell them apart.
extern "C" size_t M_sql_driver_stmt_bind_get_text_len(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && !c->isnull && c->type == M_SQL_DATA_TYPE_TEXT) ? c->v.bin.len : 0;
}

extern "C" size_t M_sql_driver_stmt_bind_get_binary_len(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && !c->isnull && c->type == M_SQL_DATA_TYPE_BINARY) ? c->v.bin.len : 0;
}

// No conversion takes place: a cell of another type yields false. The null flag isn't consulted
// either, so ask M_sql_driver_stmt_bind_isnull first.
extern "C" bool M_sql_driver_stmt_bind_get_bool(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && c->type == M_SQL_DATA_TYPE_BOOL) ? c->v.b : false;
}

// The type must match exactly. An INT32 cell read through this getter gives 0 even if its value
// would fit.
extern "C" int16_t M_sql_driver_stmt_bind_get_int16(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && c->type == M_SQL_DATA_TYPE_INT16) ? c->v.i16 : 0;
}

extern "C" int32_t M_sql_driver_stmt_bind_get_int32(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && c->type == M_SQL_DATA_TYPE_INT32) ? c->v.i32 : 0;
}

extern "C" int64_t M_sql_driver_stmt_bind_get_int64(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && c->type == M_SQL_DATA_TYPE_INT64) ? c->v.i64 : 0;
}

// Returns the cell's own data pointer without copying, so the caller must not free it. Text and
// binary share the same storage, and the type check keeps one from being read as the other.
extern "C" const char *M_sql_driver_stmt_bind_get_text(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && c->type == M_SQL_DATA_TYPE_TEXT) ? reinterpret_cast<const char *>(c->v.bin.data) : NULL;
}

extern "C" const unsigned char *M_sql_driver_stmt_bind_get_binary(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && c->type == M_SQL_DATA_TYPE_BINARY) ? c->v.bin.data : NULL;
}

// Gives the address of the value inside the bound cell, for interfaces that take a pointer instead
// of a value. It is usable only while that cell stays in place. The const is cast away, so writing
// through it changes the bound parameter itself.
extern "C" bool *M_sql_driver_stmt_bind_get_bool_addr(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && c->type == M_SQL_DATA_TYPE_BOOL) ? const_cast<bool *>(&c->v.b) : NULL;
}

extern "C" int16_t *M_sql_driver_stmt_bind_get_int16_addr(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && c->type == M_SQL_DATA_TYPE_INT16) ? const_cast<int16_t *>(&c->v.i16) : NULL;
}

extern "C" int32_t *M_sql_driver_stmt_bind_get_int32_addr(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && c->type == M_SQL_DATA_TYPE_INT32) ? const_cast<int32_t *>(&c->v.i32) : NULL;
}

// As with the other address getters, NULL means a missing cell or a different type, not a null
// value; a null INT64 cell still returns an address.
extern "C" int64_t *M_sql_driver_stmt_bind_get_int64_addr(M_sql_stmt_t *stmt, size_t row, size_t col)
{
    const M_sql_stmt_bind_col_t *c = col_at(stmt, row, col);
    return (c && c->type == M_SQL_DATA_TYPE_INT64) ? const_cast<int64_t *>(&c->v.i64) : NULL;
}
