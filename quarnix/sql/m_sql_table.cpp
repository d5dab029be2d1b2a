// Table builder: product-independent table descriptions created through the
// pool's driver.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <stdarg.h>

namespace {

// One column as recorded by M_sql_table_add_col. The struct owns both strings, and
// M_sql_table_col_destroy releases them when the table's column list is destroyed.
struct M_sql_table_col_t {
    char             *name;
    uint32_t          flags;
    M_sql_data_type_t type;
    // Passed untouched to the driver's cb_datatype, which turns it and the type into the column's
    // SQL type.
    size_t            max_len;
    // SQL text written as is after DEFAULT; NULL means the column gets no DEFAULT clause.
    char             *default_val;
};

} // namespace

// An index under construction. Its name is the full "i_table_index" form built by index_new, and
// the order of cols is the column order in CREATE INDEX.
struct M_sql_index {
    char          *name;
    uint32_t       flags;
    M_list_str_t  *cols;
    // Back pointer, not owned: M_sql_index_add_col uses it to check columns against the table, so
    // the index must not outlive its table.
    M_sql_table_t *table;
};

// Owns everything below it. Columns and indexes are emitted in the order they were added, and
// pk_cols holds names that were already in cols when they were added.
struct M_sql_table {
    char         *name;
    M_list       *cols;
    M_list_str_t *pk_cols;
    M_list       *indexes;
};

namespace {

void M_sql_table_col_destroy(void *arg)
{
    M_sql_table_col_t *c = static_cast<M_sql_table_col_t *>(arg);
    if (c == NULL)
        return;
    M_free(c->name);
    M_free(c->default_val);
    M_free(c);
}

void M_sql_index_destroy(void *arg)
{
    M_sql_index_t *i = static_cast<M_sql_index_t *>(arg);
    if (i == NULL)
        return;
    M_free(i->name);
    M_list_str_destroy(i->cols);
    M_free(i);
}

// Accepts 1 to 63 characters: a letter or underscore first, then letters, digits or underscores.
// Names that pass contain no double quote, which is why add_quoted can copy them without escaping;
// loosening this rule means changing add_quoted too.
bool M_sql_identifier_validate(const char *name)
{
    size_t len = M_str_len(name);
    if (len == 0 || len > 63)
        return false;
    if (!M_chr_isalpha(name[0]) && name[0] != '_')
        return false;
    for (size_t i = 0; i < len; i++) {
        if (!M_chr_isalnum(name[i]) && name[i] != '_')
            return false;
    }
    return true;
}

// Compares names case-sensitively, so "Id" and "id" count as two different columns here, while
// index_new compares index names without regard to case.
bool M_sql_table_col_exists(const M_sql_table_t *table, const char *name)
{
    for (size_t i = 0; i < M_list_len(table->cols); i++) {
        const auto *c = static_cast<const M_sql_table_col_t *>(M_list_at(table->cols, i));
        if (M_str_eq(c->name, name))
            return true;
    }
    return false;
}

// Builds an index but does not attach it to the table; the caller must either insert it into
// table->indexes or destroy it. Returns NULL for a name that is invalid or already taken.
M_sql_index_t *index_new(M_sql_table_t *table, uint32_t flags, const char *idx_name)
{
    if (table == NULL || M_str_isempty(idx_name))
        return NULL;
    char name[256];
    // The 63-character limit applies to the combined name: table "users" and index "email" give
    // "i_users_email", 13 characters, so an index of "users" has at most 55 characters for its own
    // part. A name cut short by this buffer is still far over the limit and is refused below.
    M_snprintf(name, sizeof(name), "i_%s_%s", table->name, idx_name);
    if (!M_sql_identifier_validate(name))
        return NULL;
    for (size_t i = 0; i < M_list_len(table->indexes); i++) {
        const auto *idx = static_cast<const M_sql_index_t *>(M_list_at(table->indexes, i));
        if (M_str_caseeq(idx->name, name))
            return NULL;
    }
    M_sql_index_t *idx = static_cast<M_sql_index_t *>(M_malloc_zero(sizeof(*idx)));
    idx->name          = M_strdup(name);
    idx->flags         = flags;
    idx->cols          = M_list_str_create(M_LIST_STR_NONE);
    idx->table         = table;
    return idx;
}

void add_quoted(M_buf_t *buf, const char *name)
{
    M_buf_add_byte(buf, '"');
    M_buf_add_str(buf, name);
    M_buf_add_byte(buf, '"');
}

// Runs one finished statement for M_sql_table_execute. The caller does not touch the query buffer
// again after this call, on success or failure, relying on the prepare step to take it over.
M_sql_error_code run(M_sql_connpool_t *pool, M_buf_t *query, const char *label, char *error, size_t error_size)
{
    M_sql_stmt_t    *stmt = M_sql_stmt_create();
    M_sql_error_code err  = M_sql_stmt_prepare_buf(stmt, query);
    if (err == M_SQL_ERROR_SUCCESS)
        err = M_sql_stmt_execute(pool, stmt);
    // Writes only into an empty error buffer, so a message already there is kept. The statement
    // must still exist at this point because its error string is part of the message.
    if (err != M_SQL_ERROR_SUCCESS && error != NULL && error_size > 0 && error[0] == '\0')
        M_sql_set_error(error, error_size, "%s: %s: %s", label, M_sql_error_string(err), M_sql_stmt_get_error_string(stmt));
    M_sql_stmt_destroy(stmt);
    return err;
}

} // namespace

extern "C" M_sql_table_t *M_sql_table_create(const char *name)
{
    if (!M_sql_identifier_validate(name))
        return NULL;
    M_sql_table_t     *t  = static_cast<M_sql_table_t *>(M_malloc_zero(sizeof(*t)));
    // Only the destroy callback is set, so the lists hold the very pointers inserted and free them
    // when the table is destroyed.
    struct M_list_callbacks ccb = { NULL, NULL, NULL, M_sql_table_col_destroy };
    struct M_list_callbacks icb = { NULL, NULL, NULL, M_sql_index_destroy };
    t->name    = M_strdup(name);
    t->cols    = M_list_create(&ccb, M_LIST_NONE);
    t->pk_cols = M_list_str_create(M_LIST_STR_NONE);
    t->indexes = M_list_create(&icb, M_LIST_NONE);
    return t;
}

// Frees the indexes along with the table, so pointers returned by M_sql_table_add_index become
// invalid here.
extern "C" void M_sql_table_destroy(M_sql_table_t *table)
{
    if (table == NULL)
        return;
    M_list_destroy(table->cols, true);
    M_list_str_destroy(table->pk_cols);
    M_list_destroy(table->indexes, true);
    M_free(table->name);
    M_free(table);
}

// Columns must be added before the primary key or an index can name them. A duplicate or invalid
// name returns false and leaves the table unchanged.
extern "C" bool M_sql_table_add_col(M_sql_table_t *table, uint32_t flags, const char *col_name,
                                    M_sql_data_type_t datatype, size_t max_len, const char *default_value)
{
    if (table == NULL || !M_sql_identifier_validate(col_name) || M_sql_table_col_exists(table, col_name))
        return false;
    M_sql_table_col_t *c = static_cast<M_sql_table_col_t *>(M_malloc_zero(sizeof(*c)));
    c->name              = M_strdup(col_name);
    c->flags             = flags;
    c->type              = datatype;
    c->max_len           = max_len;
    // An empty default is stored as no default. Any other text goes into the SQL verbatim, so a
    // string default has to arrive with its own SQL quotes, such as 'new' rather than new.
    c->default_val       = M_str_isempty(default_value) ? NULL : M_strdup(default_value);
    M_list_insert(table->cols, c);
    return true;
}

// The order of calls sets the order of columns in PRIMARY KEY. The column must already exist, and
// naming it twice returns false.
extern "C" bool M_sql_table_add_pk_col(M_sql_table_t *table, const char *col_name)
{
    if (table == NULL || !M_sql_table_col_exists(table, col_name) ||
        M_list_str_index_of(table->pk_cols, col_name, M_LIST_STR_MATCH_VAL, NULL))
        return false;
    return M_list_str_insert(table->pk_cols, col_name);
}

// The table keeps ownership of the returned index, which starts without columns. At least one must
// follow through M_sql_index_add_col, or M_sql_table_execute refuses the whole table.
extern "C" M_sql_index_t *M_sql_table_add_index(M_sql_table_t *table, uint32_t flags, const char *idx_name)
{
    M_sql_index_t *idx = index_new(table, flags, idx_name);
    if (idx != NULL)
        M_list_insert(table->indexes, idx);
    return idx;
}

extern "C" bool M_sql_index_add_col(M_sql_index_t *idx, const char *col_name)
{
    if (idx == NULL || !M_sql_identifier_validate(col_name) || !M_sql_table_col_exists(idx->table, col_name) ||
        M_list_str_index_of(idx->cols, col_name, M_LIST_STR_MATCH_VAL, NULL))
        return false;
    return M_list_str_insert(idx->cols, col_name);
}

// Adds an index and its columns in one step: the index joins the table only after each listed
// column has been accepted, so a failure leaves the table as it was.
extern "C" bool M_sql_table_add_index_str(M_sql_table_t *table, uint32_t flags, const char *idx_name,
                                          const char *idx_cols_csv)
{
    if (table == NULL || M_str_isempty(idx_name) || M_str_isempty(idx_cols_csv))
        return false;
    M_sql_index_t *idx = index_new(table, flags, idx_name);
    if (idx == NULL)
        return false;
    size_t num   = 0;
    char **parts = M_str_explode_str(',', idx_cols_csv, &num);
    bool   ok    = true;
    for (size_t i = 0; i < num && ok; i++) {
        M_str_trim(parts[i]);
        // Blank entries are skipped, so "a, ,b" gives the columns a and b. A list of nothing but
        // blanks still adds an index, which M_sql_table_execute then rejects for having no
        // columns.
        if (M_str_isempty(parts[i]))
            continue;
        ok = M_sql_index_add_col(idx, parts[i]);
    }
    M_str_explode_free(parts, num);
    if (!ok) {
        // The index is not in the table's list yet, so it has to be freed here.
        M_sql_index_destroy(idx);
        return false;
    }
    M_list_insert(table->indexes, idx);
    return true;
}

extern "C" bool M_sql_table_exists(M_sql_connpool_t *pool, const char *name)
{
    if (pool == NULL || !M_sql_identifier_validate(name))
        return false;
    char query[256];
    // Probes by selecting from the table. The condition is bound to 0 below, so 1 = 0 matches no
    // row and the result depends only on whether the statement runs. With a name of at most 63
    // characters the text is at most 91 long and fits the buffer.
    M_snprintf(query, sizeof(query), "SELECT 1 FROM \"%s\" WHERE 1 = ?", name);
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    // A missing table is an expected outcome, so its error must not be reported to the trace
    // callback as a transaction failure.
    M_sql_trace_ignore_tranfail(stmt);
    M_sql_error_code err = M_sql_stmt_prepare(stmt, query);
    if (err == M_SQL_ERROR_SUCCESS) {
        M_sql_stmt_bind_int32(stmt, 0);
        err = M_sql_stmt_execute(pool, stmt);
    }
    M_sql_stmt_destroy(stmt);
    return err == M_SQL_ERROR_SUCCESS;
}

extern "C" M_sql_error_code M_sql_table_execute(M_sql_connpool_t *pool, M_sql_table_t *table, char *error,
                                                size_t error_size)
{
    // Cleared first because run() leaves a non-empty buffer alone; old text from the caller would
    // otherwise hide the real error.
    if (error != NULL && error_size > 0)
        error[0] = '\0';
    if (pool == NULL || table == NULL) {
        M_sql_set_error(error, error_size, "NULL function parameters provided");
        return M_SQL_ERROR_INVALID_USE;
    }
    if (M_list_len(table->cols) == 0) {
        M_sql_set_error(error, error_size, "No columns defined");
        return M_SQL_ERROR_INVALID_USE;
    }
    if (M_list_str_len(table->pk_cols) == 0) {
        M_sql_set_error(error, error_size, "No primary key defined, required");
        return M_SQL_ERROR_INVALID_USE;
    }
    // Incomplete indexes are caught before any SQL is sent, so a mistake in the description does
    // not leave a table without its indexes.
    for (size_t i = 0; i < M_list_len(table->indexes); i++) {
        const auto *idx = static_cast<const M_sql_index_t *>(M_list_at(table->indexes, i));
        if (M_list_str_len(idx->cols) == 0) {
            M_sql_set_error(error, error_size, "Index %s missing columns", idx->name);
            return M_SQL_ERROR_INVALID_USE;
        }
    }
    if (M_sql_table_exists(pool, table->name)) {
        M_sql_set_error(error, error_size, "Table %s already exists", table->name);
        return M_SQL_ERROR_INVALID_USE;
    }
    const M_sql_driver_t *drv = M_sql_connpool_get_driver(pool);
    M_buf_t              *q   = M_buf_create();
    M_buf_add_str(q, "CREATE TABLE ");
    add_quoted(q, table->name);
    M_buf_add_str(q, " (");
    for (size_t i = 0; i < M_list_len(table->cols); i++) {
        const auto *c = static_cast<const M_sql_table_col_t *>(M_list_at(table->cols, i));
        if (i)
            M_buf_add_str(q, ", ");
        add_quoted(q, c->name);
        M_buf_add_byte(q, ' ');
        if (!drv->cb_datatype(pool, q, c->type, c->max_len, false)) {
            M_sql_set_error(error, error_size, "column %s unable to convert datatype", c->name);
            // The buffer has not been handed to run() yet, so this early exit must release it.
            M_buf_cancel(q);
            return M_SQL_ERROR_INVALID_USE;
        }
        if (c->flags & M_SQL_TABLE_COL_FLAG_NOTNULL)
            M_buf_add_str(q, " NOT NULL");
        if (c->default_val != NULL) {
            M_buf_add_str(q, " DEFAULT ");
            M_buf_add_str(q, c->default_val);
        }
    }
    // The leading comma is always right because at least one column and one key column were
    // checked above. Columns id and name with key id end in: "name" ..., PRIMARY KEY("id") ).
    M_buf_add_str(q, ", PRIMARY KEY(");
    for (size_t i = 0; i < M_list_str_len(table->pk_cols); i++) {
        if (i)
            M_buf_add_str(q, ", ");
        add_quoted(q, M_list_str_at(table->pk_cols, i));
    }
    M_buf_add_str(q, ") )");
    // Optional driver hook that can append text after the closing parenthesis, so it must come
    // last.
    if (drv->cb_createtable_suffix != NULL)
        drv->cb_createtable_suffix(pool, q);
    M_sql_error_code err = run(pool, q, "create table", error, error_size);
    if (err != M_SQL_ERROR_SUCCESS)
        return err;

    uint32_t dflags = M_sql_connpool_get_driver_flags(pool);
    // Each index is its own statement, run after the table exists. The first failure ends the
    // loop, and nothing here drops the table or the indexes already created.
    for (size_t i = 0; i < M_list_len(table->indexes); i++) {
        const auto *idx = static_cast<const M_sql_index_t *>(M_list_at(table->indexes, i));
        q               = M_buf_create();
        M_buf_add_str(q, "CREATE ");
        if (idx->flags & M_SQL_INDEX_FLAG_UNIQUE)
            M_buf_add_str(q, "UNIQUE ");
        M_buf_add_str(q, "INDEX ");
        // A driver may supply a different index name; NULL keeps the stored one. The replacement
        // is freed once copied into the query, and error labels keep using the stored name.
        char *repl = drv->cb_index_name ? drv->cb_index_name(pool, idx->name) : NULL;
        add_quoted(q, repl ? repl : idx->name);
        M_free(repl);
        M_buf_add_str(q, " ON ");
        add_quoted(q, table->name);
        M_buf_add_str(q, " (");
        for (size_t c = 0; c < M_list_str_len(idx->cols); c++) {
            if (c)
                M_buf_add_str(q, ", ");
            add_quoted(q, M_list_str_at(idx->cols, c));
        }
        M_buf_add_str(q, ")");
        // For drivers with this flag, a unique index covers only rows where each indexed column
        // has a value, so rows with a NULL do not collide. Columns a and b give: WHERE "a" IS NOT
        // NULL AND "b" IS NOT NULL.
        if ((idx->flags & M_SQL_INDEX_FLAG_UNIQUE) && (dflags & M_SQL_DRIVER_FLAG_UNIQUEINDEX_NOTNULL_WHERE)) {
            M_buf_add_str(q, " WHERE");
            for (size_t c = 0; c < M_list_str_len(idx->cols); c++) {
                if (c)
                    M_buf_add_str(q, " AND");
                M_buf_add_byte(q, ' ');
                add_quoted(q, M_list_str_at(idx->cols, c));
                M_buf_add_str(q, " IS NOT NULL");
            }
        }
        char label[300];
        M_snprintf(label, sizeof(label), "create index %s", idx->name);
        err = run(pool, q, label, error, error_size);
        if (err != M_SQL_ERROR_SUCCESS)
            return err;
    }
    return M_SQL_ERROR_SUCCESS;
}
