// In-memory table: columns, rows, cells, sorting and merging.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_table.h>

#include "quarnix/formats/table/m_table_int.hpp"

namespace quarnix::table {

namespace {

// Keeps a table as two lists of ids, one ordering the columns and one ordering the rows, plus maps
// keyed by those ids for names and cell text. Public calls turn a position or a name into an id
// through small lookup helpers and then work on the id, so inserting, removing or sorting edits an
// order list and leaves the other cells where they are. Storage is sparse: a row may have no entry
// in the row map, and a missing cell reads as NULL. Column names live in two maps, id to name and
// name to id, which must change together.
void cells_free(void *p)
{
    M_hash_u64str_destroy(static_cast<M_hash_u64str_t *>(p));
}

M_hash_u64str_t *cells_create()
{
    return M_hash_u64str_create(8, 75, M_HASH_U64STR_NONE);
}

// Columns and rows draw from one counter. It starts at zero and is raised before use, so the first
// id is 1 and 0 stays free to mean "none"; two columns and then a row get 1, 2 and 3.
uint64_t generate_id(M_table_t *t)
{
    return ++t->next_id;
}

// Doubles as the NULL check for callers that pass their table straight in. An index equal to the
// length already fails, and *id is left untouched on failure.
bool col_id_at(const M_table_t *t, size_t idx, uint64_t *id)
{
    if (t == nullptr || idx >= M_list_u64_len(t->col_order))
        return false;
    *id = M_list_u64_at(t->col_order, idx);
    return true;
}

bool row_id_at(const M_table_t *t, size_t idx, uint64_t *id)
{
    if (t == nullptr || idx >= M_list_u64_len(t->row_order))
        return false;
    *id = M_list_u64_at(t->row_order, idx);
    return true;
}

// An empty name never matches, because unnamed columns are kept out of the index; they can be
// reached by position only.
bool col_id_by_name(const M_table_t *t, const char *name, uint64_t *id)
{
    if (t == nullptr || M_str_isempty(name))
        return false;
    return M_hash_stru64_get(t->name_index, name, id);
}

// Two lookups, row id to cell map and then column id to text. NULL covers both a row without a map
// and a map without this column, whereas a stored empty string comes back as "".
const char *cell_get_int(const M_table_t *t, uint64_t row_id, uint64_t col_id)
{
    const auto *cells = static_cast<const M_hash_u64str_t *>(M_hash_u64vp_get_direct(t->rows, row_id));
    return cells == nullptr ? nullptr : M_hash_u64str_get_direct(cells, col_id);
}

// Drops the column from the order list, both name maps and every row's cells. An index out of
// range is ignored.
void column_remove_int(M_table_t *t, size_t idx)
{
    uint64_t id = 0;
    if (!col_id_at(t, idx, &id))
        return;
    M_list_u64_remove_at(t->col_order, idx);
    const char *name = M_hash_u64str_get_direct(t->col_names, id);
    if (name != nullptr) {
        // The name still belongs to col_names here, so it has to serve as the key for name_index
        // before its own entry is removed.
        M_hash_stru64_remove(t->name_index, name);
        M_hash_u64str_remove(t->col_names, id);
    }
    M_hash_u64vp_enum_t *e = nullptr;
    uint64_t             rid;
    void                *cells;
    M_hash_u64vp_enumerate(t->rows, &e);
    // Rows without a cell map do not appear in this walk and have nothing to remove. A row whose
    // last cell goes keeps its empty map.
    while (e != nullptr && M_hash_u64vp_enumerate_next(t->rows, e, &rid, &cells))
        M_hash_u64str_remove(static_cast<M_hash_u64str_t *>(cells), id);
    M_hash_u64vp_enumerate_free(e);
}

// Column id for a name under the insert flags: 0 with *skip set when the name
// is to be skipped, 0 without it when refused.
uint64_t resolve_column(M_table_t *t, const char *name, uint32_t flags, bool *skip)
{
    *skip       = false;
    uint64_t id = 0;
    if (M_str_isempty(name))
        return 0;
    if (col_id_by_name(t, name, &id))
        return id;
    // Tested before COLADD, so with both flags set an unknown name is skipped and no column is
    // added.
    if (flags & M_TABLE_INSERT_COLIGNORE) {
        *skip = true;
        return 0;
    }
    // Appending at the current length with a name just found to be absent cannot be refused, so
    // this yields a real id.
    if (flags & M_TABLE_INSERT_COLADD)
        return column_insert_at_int(t, M_list_u64_len(t->col_order), name);
    return 0;
}

// Cells of a dictionary resolved to column ids; NULL when refused (columns
// added before the refusal remain).
M_hash_u64str_t *cells_from_dict(M_table_t *t, const M_hash_dict_t *d, uint32_t flags)
{
    M_hash_u64str_t   *cells = cells_create();
    M_hash_dict_enum_t *e    = nullptr;
    const char         *key;
    const char         *val;
    M_hash_dict_enumerate(d, &e);
    while (e != nullptr && M_hash_dict_enumerate_next(d, e, &key, &val)) {
        bool           skip = false;
        const uint64_t id   = resolve_column(t, key, flags, &skip);
        if (skip)
            continue;
        if (id == 0) {
            M_hash_dict_enumerate_free(e);
            M_hash_u64str_destroy(cells);
            return nullptr;
        }
        // Two keys can resolve to one column, such as "A" and "a" in a table that ignores case. A
        // NULL value then takes back what the earlier key stored, so the last key visited decides.
        if (val != nullptr)
            M_hash_u64str_insert(cells, id, val);
        else
            M_hash_u64str_remove(cells, id);
    }
    M_hash_dict_enumerate_free(e);
    return cells;
}

// Handed to the sort as its thunk, so that one comparison function can reach both caller
// comparators and the caller's own thunk.
struct sort_ctx {
    M_sort_compar_t primary;
    M_sort_compar_t secondary;
    void           *thunk;
};

// Snapshot of one row for sorting. The text pointers are borrowed from the table, so no cell may
// change while the array is in use.
struct sort_row {
    const char *primary;   // first: the element's address is a pointer to this text pointer
    const char *secondary;
    uint64_t    id;
};

// Comparators expect a pointer to a text pointer, hence the address of the member and not the text
// itself. The secondary comparator runs only when the primary one reports a tie.
int table_coldata_compar(const void *a, const void *b, void *thunk)
{
    const auto *ctx = static_cast<const sort_ctx *>(thunk);
    const auto *ra  = static_cast<const sort_row *>(a);
    const auto *rb  = static_cast<const sort_row *>(b);
    int         r   = ctx->primary(&ra->primary, &rb->primary, ctx->thunk);
    if (r == 0 && ctx->secondary != nullptr)
        r = ctx->secondary(&ra->secondary, &rb->secondary, ctx->thunk);
    return r;
}

struct sort_col {
    const char *name; // first, as above
    uint64_t    id;
};

// Copies each row's sort texts and id into an array, sorts that, and writes the ids back into
// row_order. Cells are not moved, since they are found by row id. A scol of 0 means there is no
// secondary column.
void column_sort_data_int(M_table_t *t, uint64_t pcol, M_sort_compar_t primary, uint64_t scol,
                          M_sort_compar_t secondary, void *thunk)
{
    // Only the primary comparator has a default, and it follows the table's column name case flag.
    // A NULL secondary comparator turns the second key off instead.
    if (primary == nullptr)
        primary = (t->flags & M_TABLE_COLNAME_CASECMP) ? M_sort_compar_str_casecmp : M_sort_compar_str;
    const size_t n = M_list_u64_len(t->row_order);
    if (n < 2)
        return;
    auto *rows = static_cast<sort_row *>(M_malloc(n * sizeof(sort_row)));
    for (size_t i = 0; i < n; i++) {
        const uint64_t id = M_list_u64_at(t->row_order, i);
        const char    *p  = cell_get_int(t, id, pcol);
        const char    *s  = scol != 0 ? cell_get_int(t, id, scol) : nullptr;
        // Missing cells become "" so that comparators are not given NULL text; a missing cell and
        // an empty one therefore sort as equals.
        rows[i]           = sort_row{p != nullptr ? p : "", s != nullptr ? s : "", id};
    }
    sort_ctx ctx{primary, scol != 0 ? secondary : nullptr, thunk};
    M_sort_mergesort(rows, n, sizeof(sort_row), table_coldata_compar, &ctx);
    // The sorted array holds the same ids as before, so overwriting position by position yields a
    // permutation with nothing lost or repeated.
    for (size_t i = 0; i < n; i++)
        M_list_u64_replace_at(t->row_order, rows[i].id, i);
    M_free(rows);
}

} // namespace

// Shared by the public insert calls, the flag-driven lookup and the CSV loader. idx may equal the
// column count, which appends. Existing rows need no change, as the new column simply has no cells
// yet.
uint64_t column_insert_at_int(M_table_t *t, size_t idx, const char *name)
{
    if (idx > M_list_u64_len(t->col_order))
        return 0;
    // Only non-empty names must be unique; several unnamed columns can stand side by side. Passing
    // nullptr asks just whether the name exists.
    if (!M_str_isempty(name) && M_hash_stru64_get(t->name_index, name, nullptr))
        return 0;
    const uint64_t id = generate_id(t);
    M_list_u64_insert_at(t->col_order, id, idx);
    // Both maps are written together, and an unnamed column enters neither. all_columns_named
    // depends on that absence.
    if (!M_str_isempty(name)) {
        M_hash_u64str_insert(t->col_names, id, name);
        M_hash_stru64_insert(t->name_index, name, id);
    }
    return id;
}

// Takes over cells on every path, including refusal, so the caller must not touch or free the map
// afterwards.
bool row_insert_at_int(M_table_t *t, size_t idx, M_hash_u64str_t *cells)
{
    if (idx > M_list_u64_len(t->row_order)) {
        M_hash_u64str_destroy(cells);
        return false;
    }
    const uint64_t id = generate_id(t);
    M_list_u64_insert_at(t->row_order, id, idx);
    // An empty map is freed rather than stored, so a row inserted without cells costs only its
    // entry in row_order. The else branch is also reached when cells is NULL.
    if (cells != nullptr && M_hash_u64str_num_keys(cells) > 0)
        M_hash_u64vp_insert(t->rows, id, cells);
    else
        M_hash_u64str_destroy(cells);
    return true;
}

// Works on ids the caller has already checked. A NULL val deletes the cell, while "" is stored as
// a real value and makes the row and column count as used.
void cell_set_int(M_table_t *t, uint64_t row_id, uint64_t col_id, const char *val)
{
    auto *cells = static_cast<M_hash_u64str_t *>(M_hash_u64vp_get_direct(t->rows, row_id));
    if (val == nullptr) {
        // Clearing never creates a map, and it leaves the map in place even when this was its last
        // cell.
        if (cells != nullptr)
            M_hash_u64str_remove(cells, col_id);
        return;
    }
    // The map is made on the first real value, since rows may be inserted without one.
    if (cells == nullptr) {
        cells = cells_create();
        M_hash_u64vp_insert(t->rows, row_id, cells);
    }
    M_hash_u64str_insert(cells, col_id, val);
}

} // namespace quarnix::table

using namespace quarnix::table;

extern "C" {

// Zeroed memory starts next_id at 0, which generate_id relies on to make 1 the first id.
M_table_t *M_table_create(uint32_t flags)
{
    auto *t       = static_cast<M_table_t *>(M_malloc_zero(sizeof(M_table_t)));
    t->flags      = flags;
    t->col_order  = M_list_u64_create(M_LIST_U64_NONE);
    t->col_names  = M_hash_u64str_create(16, 75, M_HASH_U64STR_NONE);
    // The case rule is fixed here: the index alone decides whether "Name" and "name" are the same
    // column, and later lookups and uniqueness tests follow it.
    t->name_index = M_hash_stru64_create(16, 75, (flags & M_TABLE_COLNAME_CASECMP) ? M_HASH_STR_CASECMP : 0);
    t->row_order  = M_list_u64_create(M_LIST_U64_NONE);
    // The map holds untyped pointers, so cells_free is supplied to destroy each row's cell map.
    t->rows       = M_hash_u64vp_create(16, 75, M_HASH_U64VP_NONE, cells_free);
    return t;
}

void M_table_destroy(M_table_t *table)
{
    if (table == nullptr)
        return;
    M_list_u64_destroy(table->col_order);
    M_hash_u64str_destroy(table->col_names);
    M_hash_stru64_destroy(table->name_index);
    M_list_u64_destroy(table->row_order);
    M_hash_u64vp_destroy(table->rows, true);
    M_free(table);
}

// Copies the ids unchanged, so the order lists, the name maps and the rows of the copy agree with
// each other without any translation.
M_table_t *M_table_duplicate(const M_table_t *table)
{
    if (table == nullptr)
        return nullptr;
    auto *t = static_cast<M_table_t *>(M_malloc_zero(sizeof(M_table_t)));
    t->flags      = table->flags;
    // Without this the copy would hand out ids it already uses. With three columns and two rows
    // copied, next_id is at least 5, so the next insertion gets 6 or more.
    t->next_id    = table->next_id;
    t->col_order  = M_list_u64_duplicate(table->col_order);
    t->col_names  = M_hash_u64str_duplicate(table->col_names);
    t->name_index = M_hash_stru64_duplicate(table->name_index);
    t->row_order  = M_list_u64_duplicate(table->row_order);
    t->rows       = M_hash_u64vp_create(16, 75, M_HASH_U64VP_NONE, cells_free);
    M_hash_u64vp_enum_t *e = nullptr;
    uint64_t             rid;
    void                *cells;
    M_hash_u64vp_enumerate(table->rows, &e);
    // Each cell map is duplicated because both tables free their own; sharing one would free it
    // twice.
    while (e != nullptr && M_hash_u64vp_enumerate_next(table->rows, e, &rid, &cells))
        M_hash_u64vp_insert(t->rows, rid, M_hash_u64str_duplicate(static_cast<M_hash_u64str_t *>(cells)));
    M_hash_u64vp_enumerate_free(e);
    return t;
}

// Comparing counts is enough: col_names holds an entry only for existing columns, and just for
// those with a name, so equal sizes mean that none is unnamed.
static bool all_columns_named(const M_table_t *t)
{
    return M_hash_u64str_num_keys(t->col_names) == M_list_u64_len(t->col_order);
}

// Appends the rows of src to *dest, matching columns by name since ids mean nothing outside their
// own table. On success src is used up, either adopted or destroyed; on failure it still belongs
// to the caller.
bool M_table_merge(M_table_t **dest, M_table_t *src)
{
    if (dest == nullptr)
        return false;
    // With no destination yet, src itself becomes the result, and the caller must not destroy it
    // separately.
    if (*dest == nullptr) {
        *dest = src;
        return true;
    }
    if (src == nullptr)
        return true;
    M_table_t *d = *dest;
    // Unnamed columns cannot be matched across tables. Testing this before the first row means a
    // refusal leaves both tables unchanged.
    if (!all_columns_named(d) || !all_columns_named(src))
        return false;
    const size_t ncols = M_list_u64_len(src->col_order);
    const size_t nrows = M_list_u64_len(src->row_order);
    for (size_t r = 0; r < nrows; r++) {
        const uint64_t   rid   = M_list_u64_at(src->row_order, r);
        M_hash_u64str_t *cells = cells_create();
        for (size_t c = 0; c < ncols; c++) {
            const uint64_t cid = M_list_u64_at(src->col_order, c);
            const char    *val = cell_get_int(src, rid, cid);
            // Columns are resolved only when a cell has a value, so a src column with no values at
            // all adds nothing to the destination.
            if (val == nullptr)
                continue;
            bool           skip = false;
            // The id cannot be 0 here: src names are known to be non-empty, and COLADD creates
            // those the destination lacks.
            const uint64_t did  = resolve_column(d, M_hash_u64str_get_direct(src->col_names, cid),
                                                 M_TABLE_INSERT_COLADD, &skip);
            M_hash_u64str_insert(cells, did, val);
        }
        // Runs for rows without cells too, so the destination grows by exactly the row count of
        // src.
        row_insert_at_int(d, M_list_u64_len(d->row_order), cells);
    }
    M_table_destroy(src);
    return true;
}

// A NULL or empty colname adds an unnamed column; false means a NULL table or a name already in
// use.
bool M_table_column_insert(M_table_t *table, const char *colname)
{
    if (table == nullptr)
        return false;
    return column_insert_at_int(table, M_list_u64_len(table->col_order), colname) != 0;
}

bool M_table_column_insert_at(M_table_t *table, size_t idx, const char *colname)
{
    if (table == nullptr)
        return false;
    return column_insert_at_int(table, idx, colname) != 0;
}

const char *M_table_column_name(const M_table_t *table, size_t idx)
{
    uint64_t id = 0;
    if (!col_id_at(table, idx, &id))
        return nullptr;
    return M_hash_u64str_get_direct(table->col_names, id);
}

// Renames in place; the id stays, so cells and position are unaffected. A NULL or empty colname
// leaves the column unnamed.
bool M_table_column_set_name(M_table_t *table, size_t idx, const char *colname)
{
    uint64_t id = 0;
    if (!col_id_at(table, idx, &id))
        return false;
    uint64_t other = 0;
    // A match on the column itself is allowed, which lets a table that ignores case change "id" to
    // "ID".
    if (col_id_by_name(table, colname, &other) && other != id)
        return false;
    const char *old = M_hash_u64str_get_direct(table->col_names, id);
    if (old != nullptr) {
        // Index entry first, as the old text is owned by col_names and serves as the key here.
        M_hash_stru64_remove(table->name_index, old);
        M_hash_u64str_remove(table->col_names, id);
    }
    if (!M_str_isempty(colname)) {
        M_hash_u64str_insert(table->col_names, id, colname);
        M_hash_stru64_insert(table->name_index, colname, id);
    }
    return true;
}

// The index gives an id, not a position, so the order list is then searched from id to position.
// *idx is written only on success, and idx may be NULL for a plain existence test.
bool M_table_column_idx(const M_table_t *table, const char *colname, size_t *idx)
{
    uint64_t id = 0;
    if (!col_id_by_name(table, colname, &id))
        return false;
    size_t pos = 0;
    if (!M_list_u64_index_of(table->col_order, id, &pos))
        return false;
    if (idx != nullptr)
        *idx = pos;
    return true;
}

size_t M_table_column_count(const M_table_t *table)
{
    return table == nullptr ? 0 : M_list_u64_len(table->col_order);
}

void M_table_column_remove(M_table_t *table, const char *colname)
{
    size_t idx = 0;
    if (M_table_column_idx(table, colname, &idx))
        column_remove_int(table, idx);
}

void M_table_column_remove_at(M_table_t *table, size_t idx)
{
    column_remove_int(table, idx);
}

// A column counts as empty when no row holds an entry for it; a cell containing "" keeps it. In a
// table without rows every column is removed.
size_t M_table_column_remove_empty_columns(M_table_t *table)
{
    if (table == nullptr)
        return 0;
    size_t removed = 0;
    // Going from the end keeps the positions still to be visited valid after a removal. The test
    // reads i before lowering it, so the unsigned index stops after 0.
    for (size_t i = M_list_u64_len(table->col_order); i-- > 0;) {
        const uint64_t       id   = M_list_u64_at(table->col_order, i);
        bool                 used = false;
        M_hash_u64vp_enum_t *e    = nullptr;
        uint64_t             rid;
        void                *cells;
        M_hash_u64vp_enumerate(table->rows, &e);
        // Stops at the first row that has the cell. The enumerator is released before
        // column_remove_int walks the same map again.
        while (!used && e != nullptr && M_hash_u64vp_enumerate_next(table->rows, e, &rid, &cells))
            used = M_hash_u64str_get(static_cast<M_hash_u64str_t *>(cells), id, nullptr);
        M_hash_u64vp_enumerate_free(e);
        if (!used) {
            column_remove_int(table, i);
            removed++;
        }
    }
    return removed;
}

// Reorders columns by name with the caller's comparator; there is no default, and a NULL one does
// nothing. Only col_order changes, so cells follow their columns.
void M_table_column_order(M_table_t *table, M_sort_compar_t compar, void *thunk)
{
    if (table == nullptr || compar == nullptr)
        return;
    const size_t n = M_list_u64_len(table->col_order);
    if (n < 2)
        return;
    auto *cols = static_cast<sort_col *>(M_malloc(n * sizeof(sort_col)));
    for (size_t i = 0; i < n; i++) {
        const uint64_t id   = M_list_u64_at(table->col_order, i);
        const char    *name = M_hash_u64str_get_direct(table->col_names, id);
        // Unnamed columns compare as "", which spares the comparator from NULL.
        cols[i]             = sort_col{name != nullptr ? name : "", id};
    }
    M_sort_mergesort(cols, n, sizeof(sort_col), compar, thunk);
    for (size_t i = 0; i < n; i++)
        M_list_u64_replace_at(table->col_order, cols[i].id, i);
    M_free(cols);
}

void M_table_column_sort_data(M_table_t *table, const char *colname, M_sort_compar_t primary_sort,
                              const char *secondary_colname, M_sort_compar_t secondary_sort, void *thunk)
{
    uint64_t pcol = 0;
    uint64_t scol = 0;
    if (!col_id_by_name(table, colname, &pcol))
        return;
    // A secondary column that cannot be found is dropped and the sort goes ahead on the primary
    // alone, whereas an unknown primary column cancels the call.
    if (secondary_sort != nullptr && !col_id_by_name(table, secondary_colname, &scol))
        scol = 0;
    column_sort_data_int(table, pcol, primary_sort, scol, secondary_sort, thunk);
}

// Both indexes must be in range, even when secondary_sort is NULL; otherwise the order is left
// alone.
void M_table_column_sort_data_at(M_table_t *table, size_t idx, M_sort_compar_t primary_sort, size_t secondary_idx,
                                 M_sort_compar_t secondary_sort, void *thunk)
{
    uint64_t pcol = 0;
    uint64_t scol = 0;
    if (!col_id_at(table, idx, &pcol) || !col_id_at(table, secondary_idx, &scol))
        return;
    column_sort_data_int(table, pcol, primary_sort, scol, secondary_sort, thunk);
}

// Returns the new row's position. The result 0 occurs both for a NULL table and for the first row,
// so check the table beforehand.
size_t M_table_row_insert(M_table_t *table)
{
    if (table == nullptr)
        return 0;
    const size_t idx = M_list_u64_len(table->row_order);
    row_insert_at_int(table, idx, nullptr);
    return idx;
}

bool M_table_row_insert_at(M_table_t *table, size_t idx)
{
    if (table == nullptr)
        return false;
    return row_insert_at_int(table, idx, nullptr);
}

// Inserts a row filled by column name. Empty or NULL data gives an empty row.
bool M_table_row_insert_dict_at(M_table_t *table, size_t idx, const M_hash_dict_t *data, uint32_t flags)
{
    // Checked ahead of cells_from_dict, which may add columns, so that a bad position does not
    // alter the table.
    if (table == nullptr || idx > M_list_u64_len(table->row_order))
        return false;
    M_hash_u64str_t *cells = nullptr;
    if (data != nullptr && M_hash_dict_num_keys(data) > 0) {
        cells = cells_from_dict(table, data, flags);
        // NULL here can only mean a refused name; when every key was skipped the result is an
        // empty map, and the row is still inserted.
        if (cells == nullptr)
            return false;
    }
    return row_insert_at_int(table, idx, cells);
}

bool M_table_row_insert_dict(M_table_t *table, const M_hash_dict_t *data, uint32_t flags, size_t *idx)
{
    if (table == nullptr)
        return false;
    const size_t pos = M_list_u64_len(table->row_order);
    if (!M_table_row_insert_dict_at(table, pos, data, flags))
        return false;
    if (idx != nullptr)
        *idx = pos;
    return true;
}

void M_table_row_remove(M_table_t *table, size_t idx)
{
    uint64_t id = 0;
    if (!row_id_at(table, idx, &id))
        return;
    // The id was fetched first because the position is meaningless once the list has closed up.
    M_list_u64_remove_at(table->row_order, idx);
    M_hash_u64vp_remove(table->rows, id, true);
}

// Walks backwards for the same reason as the column version, since each removal shifts the rows
// after it.
size_t M_table_row_remove_empty_rows(M_table_t *table)
{
    if (table == nullptr)
        return 0;
    size_t removed = 0;
    for (size_t i = M_list_u64_len(table->row_order); i-- > 0;) {
        const uint64_t id    = M_list_u64_at(table->row_order, i);
        const auto    *cells = static_cast<const M_hash_u64str_t *>(M_hash_u64vp_get_direct(table->rows, id));
        // A row is empty in two ways: it never got a map, or its cells were cleared and left an
        // empty one.
        if (cells == nullptr || M_hash_u64str_num_keys(cells) == 0) {
            M_table_row_remove(table, i);
            removed++;
        }
    }
    return removed;
}

size_t M_table_row_count(const M_table_t *table)
{
    return table == nullptr ? 0 : M_list_u64_len(table->row_order);
}

// Resolves the column under the insert flags, then stores or, for a NULL val, deletes. Under
// COLADD a new column is created even when val is NULL.
bool M_table_cell_set(M_table_t *table, size_t row, const char *colname, const char *val, uint32_t flags)
{
    uint64_t rid = 0;
    if (!row_id_at(table, row, &rid) || M_str_isempty(colname))
        return false;
    bool           skip = false;
    const uint64_t cid  = resolve_column(table, colname, flags, &skip);
    // A skipped name counts as success although nothing was stored.
    if (skip)
        return true;
    if (cid == 0)
        return false;
    cell_set_int(table, rid, cid, val);
    return true;
}

bool M_table_cell_set_at(M_table_t *table, size_t row, size_t col, const char *val)
{
    uint64_t rid = 0;
    uint64_t cid = 0;
    if (!row_id_at(table, row, &rid) || !col_id_at(table, col, &cid))
        return false;
    cell_set_int(table, rid, cid, val);
    return true;
}

// Sets several cells of one row by name. Without COLADD or COLIGNORE, one unknown name refuses the
// whole call before any cell changes.
bool M_table_cell_set_dict(M_table_t *table, size_t row, const M_hash_dict_t *data, uint32_t flags)
{
    uint64_t rid = 0;
    if (!row_id_at(table, row, &rid))
        return false;
    M_hash_dict_enum_t *e = nullptr;
    const char         *key;
    const char         *val;
    // This first pass only looks names up. With either flag set it is unnecessary, as unknown
    // names are then added or skipped.
    if (!(flags & (M_TABLE_INSERT_COLADD | M_TABLE_INSERT_COLIGNORE))) {
        M_hash_dict_enumerate(data, &e);
        while (e != nullptr && M_hash_dict_enumerate_next(data, e, &key, &val)) {
            uint64_t id = 0;
            if (!col_id_by_name(table, key, &id)) {
                M_hash_dict_enumerate_free(e);
                return false;
            }
        }
        M_hash_dict_enumerate_free(e);
        e = nullptr;
    }
    bool ok = true;
    M_hash_dict_enumerate(data, &e);
    // The call stands to the left of && so that the remaining keys are still applied after one has
    // failed.
    while (e != nullptr && M_hash_dict_enumerate_next(data, e, &key, &val))
        ok = M_table_cell_set(table, row, key, val, flags) && ok;
    M_hash_dict_enumerate_free(e);
    return ok;
}

// Only a bad row is an error. An unknown column returns true, since such a cell is already absent;
// the version by position returns false for a bad column.
bool M_table_cell_clear(M_table_t *table, size_t row, const char *colname)
{
    uint64_t rid = 0;
    if (!row_id_at(table, row, &rid))
        return false;
    uint64_t cid = 0;
    if (col_id_by_name(table, colname, &cid))
        cell_set_int(table, rid, cid, nullptr);
    return true;
}

bool M_table_cell_clear_at(M_table_t *table, size_t row, size_t col)
{
    return M_table_cell_set_at(table, row, col, nullptr);
}

// NULL stands alike for a bad row, an unknown column and an unset cell. The text is returned
// without a copy, so it must not be freed by the caller.
const char *M_table_cell(const M_table_t *table, size_t row, const char *colname)
{
    uint64_t rid = 0;
    uint64_t cid = 0;
    if (!row_id_at(table, row, &rid) || !col_id_by_name(table, colname, &cid))
        return nullptr;
    return cell_get_int(table, rid, cid);
}

const char *M_table_cell_at(const M_table_t *table, size_t row, size_t col)
{
    uint64_t rid = 0;
    uint64_t cid = 0;
    if (!row_id_at(table, row, &rid) || !col_id_at(table, col, &cid))
        return nullptr;
    return cell_get_int(table, rid, cid);
}

} // extern "C"
