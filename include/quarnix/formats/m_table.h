/* In-memory table: ordered columns, each with an optional unique name, and
 * ordered rows whose cells hold text or nothing. Rows and columns can be
 * inserted anywhere and removed, columns renamed and reordered, rows sorted;
 * cells are addressed by row position and column position or name. Tables
 * can be merged, copied, loaded from and written to CSV and JSON.
 *
 * Positions start at 0 and change as rows and columns move. Refusals return
 * false, NULL or 0 and leave the table unchanged, except that a refused
 * dictionary row keeps the columns added for it before the refusal. A table
 * is used by one thread at a time. */
#ifndef QUARNIX_FORMATS_M_TABLE_H
#define QUARNIX_FORMATS_M_TABLE_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/formats/m_json.h>

M_BEGIN_IMPORTS

struct M_table;
typedef struct M_table M_table_t;

typedef enum {
    M_TABLE_NONE            = 0,
    M_TABLE_COLNAME_CASECMP = 1 << 0 /* column names compare ignoring ASCII case (sorting too, by default) */
} M_table_flags_t;

/* Flags of the functions that set cells by column name. With neither, a
 * name without column is refused. */
typedef enum {
    M_TABLE_INSERT_NONE      = 0,
    M_TABLE_INSERT_COLADD    = 1 << 0, /* add a missing column (at the end) */
    M_TABLE_INSERT_COLIGNORE = 1 << 1  /* silently skip a name without column */
} M_table_insert_flags_t;

M_API M_table_t *M_table_create(uint32_t flags) M_MALLOC;
M_API void M_table_destroy(M_table_t *table);
M_API M_table_t *M_table_duplicate(const M_table_t *table) M_MALLOC;
/* Appends the rows of src to *dest by column name (adding missing columns)
 * and destroys src. A NULL *dest takes src. Every column of both tables must
 * be named, else false and neither table changes (src is not freed). */
M_API bool M_table_merge(M_table_t **dest, M_table_t *src);

M_API bool M_table_column_insert(M_table_t *table, const char *colname);
/* idx up to the column count; a non-empty name already in use is refused. */
M_API bool M_table_column_insert_at(M_table_t *table, size_t idx, const char *colname);
M_API const char *M_table_column_name(const M_table_t *table, size_t idx);
/* An empty or NULL name removes the column's name; a name held by another
 * column is refused. */
M_API bool M_table_column_set_name(M_table_t *table, size_t idx, const char *colname);
M_API bool M_table_column_idx(const M_table_t *table, const char *colname, size_t *idx);
M_API size_t M_table_column_count(const M_table_t *table);
M_API void M_table_column_remove(M_table_t *table, const char *colname);
M_API void M_table_column_remove_at(M_table_t *table, size_t idx);
/* Removes every column no row has a cell in; returns how many. */
M_API size_t M_table_column_remove_empty_columns(M_table_t *table);
/* Orders the columns by name (a missing name compares as empty). */
M_API void M_table_column_order(M_table_t *table, M_sort_compar_t compar, void *thunk);
/* Sorts the rows by a column's texts (a missing cell compares as empty) and,
 * on ties, by a second column when a second comparison is given. The default
 * comparison is M_sort_compar_str (M_sort_compar_str_casecmp with
 * M_TABLE_COLNAME_CASECMP). Comparisons get pointers to the text pointers.
 * Rows that compare equal keep their order. */
M_API void M_table_column_sort_data(M_table_t *table, const char *colname, M_sort_compar_t primary_sort,
                                    const char *secondary_colname, M_sort_compar_t secondary_sort, void *thunk);
M_API void M_table_column_sort_data_at(M_table_t *table, size_t idx, M_sort_compar_t primary_sort,
                                       size_t secondary_idx, M_sort_compar_t secondary_sort, void *thunk);

/* Appends an empty row; returns its position. */
M_API size_t M_table_row_insert(M_table_t *table);
M_API bool M_table_row_insert_at(M_table_t *table, size_t idx);
/* Appends a row filled from the dictionary (flags: M_table_insert_flags_t). */
M_API bool M_table_row_insert_dict(M_table_t *table, const M_hash_dict_t *data, uint32_t flags, size_t *idx);
M_API bool M_table_row_insert_dict_at(M_table_t *table, size_t idx, const M_hash_dict_t *data, uint32_t flags);
M_API void M_table_row_remove(M_table_t *table, size_t idx);
/* Removes every row without cells; returns how many. */
M_API size_t M_table_row_remove_empty_rows(M_table_t *table);
M_API size_t M_table_row_count(const M_table_t *table);

/* A NULL value removes the cell. */
M_API bool M_table_cell_set(M_table_t *table, size_t row, const char *colname, const char *val, uint32_t flags);
M_API bool M_table_cell_set_at(M_table_t *table, size_t row, size_t col, const char *val);
/* With neither flag every key must name a column, else nothing is set. */
M_API bool M_table_cell_set_dict(M_table_t *table, size_t row, const M_hash_dict_t *data, uint32_t flags);
/* Clearing under a name without column succeeds. */
M_API bool M_table_cell_clear(M_table_t *table, size_t row, const char *colname);
M_API bool M_table_cell_clear_at(M_table_t *table, size_t row, size_t col);
/* Pointers into the table; NULL for an unset cell. */
M_API const char *M_table_cell(const M_table_t *table, size_t row, const char *colname);
M_API const char *M_table_cell_at(const M_table_t *table, size_t row, size_t col);

/* Appends the rows of CSV text (flags: M_csv_flags_t). With a header row its
 * names select (or add) the columns; without, cells go by position and
 * unnamed columns are added as needed. Empty text succeeds without change. */
M_API bool M_table_load_csv(M_table_t *table, const char *data, size_t len, char delim, char quote, uint32_t flags,
                            bool have_header);
/* CSV text (free with M_free): lines separated by "\r\n", none after the
 * last; NULL for a table with nothing to write. */
M_API char *M_table_write_csv(const M_table_t *table, char delim, char quote, bool write_header) M_MALLOC;
/* Appends the rows of a JSON array of objects whose values are strings. */
M_API bool M_table_load_json(M_table_t *table, const char *data, size_t len);
/* Array of one object per row (name -> text of each set cell); NULL when a
 * column has no name. */
M_API M_json_node_t *M_table_create_json(const M_table_t *table) M_MALLOC;
/* flags: M_json_writer_flags_t. */
M_API char *M_table_write_json(const M_table_t *table, uint32_t flags) M_MALLOC;

M_END_IMPORTS

#endif
