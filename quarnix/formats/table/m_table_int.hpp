// Private layout of in-memory tables, shared by the table, CSV and JSON sources.
#ifndef QUARNIX_FORMATS_TABLE_M_TABLE_INT_HPP
#define QUARNIX_FORMATS_TABLE_M_TABLE_INT_HPP

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/formats/m_table.h>

// Columns and rows are known by ids that never change while positions do.
struct M_table {
    M_list_u64_t    *col_order;  // column ids in display order
    M_hash_u64str_t *col_names;  // column id -> name (unnamed columns absent)
    M_hash_stru64_t *name_index; // name -> column id
    M_list_u64_t    *row_order;  // row ids in display order
    M_hash_u64vp_t  *rows;       // row id -> M_hash_u64str_t of column id -> text
    uint64_t         next_id;    // ids are unique per table, never 0
    uint32_t         flags;
};

namespace quarnix::table {

// Inserts a column; 0 when refused, else its id.
uint64_t column_insert_at_int(M_table_t *t, size_t idx, const char *name);
// Inserts a row holding cells (owned by the table afterwards; may be NULL).
bool row_insert_at_int(M_table_t *t, size_t idx, M_hash_u64str_t *cells);
void cell_set_int(M_table_t *t, uint64_t row_id, uint64_t col_id, const char *val);

} // namespace quarnix::table

#endif
