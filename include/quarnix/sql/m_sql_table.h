/* Product-independent table descriptions created through the pool's driver. */
#ifndef QUARNIX_SQL_M_SQL_TABLE_H
#define QUARNIX_SQL_M_SQL_TABLE_H

#include <quarnix/sql/m_sql.h>

M_BEGIN_IMPORTS

struct M_sql_table;
typedef struct M_sql_table M_sql_table;
typedef struct M_sql_table M_sql_table_t;
struct M_sql_index;
typedef struct M_sql_index M_sql_index;
typedef struct M_sql_index M_sql_index_t;

typedef enum {
    M_SQL_TABLE_COL_FLAG_NONE    = 0,
    M_SQL_TABLE_COL_FLAG_NOTNULL = 1 << 0
} M_sql_table_col_flags_t;

typedef enum {
    M_SQL_INDEX_FLAG_NONE   = 0,
    M_SQL_INDEX_FLAG_UNIQUE = 1 << 0
} M_sql_index_flags_t;

M_API bool M_sql_table_exists(M_sql_connpool_t *pool, const char *name);
/* NULL unless the name is an identifier (letter or "_", then letters,
 * digits, "_", at most 63 characters). */
M_API M_sql_table_t *M_sql_table_create(const char *name);
M_API void M_sql_table_destroy(M_sql_table_t *table);
/* default_value is SQL text written unchanged (or NULL). */
M_API bool M_sql_table_add_col(M_sql_table_t *table, uint32_t flags, const char *col_name,
                               M_sql_data_type_t datatype, size_t max_len, const char *default_value);
M_API bool M_sql_table_add_pk_col(M_sql_table_t *table, const char *col_name);
/* The index is named "i_<table>_<idx_name>". */
M_API M_sql_index_t *M_sql_table_add_index(M_sql_table_t *table, uint32_t flags, const char *idx_name);
M_API bool M_sql_index_add_col(M_sql_index_t *idx, const char *col_name);
M_API bool M_sql_table_add_index_str(M_sql_table_t *table, uint32_t flags, const char *idx_name,
                                     const char *idx_cols_csv);
M_API M_sql_error_code M_sql_table_execute(M_sql_connpool_t *pool, M_sql_table_t *table, char *error,
                                           size_t error_size);

M_END_IMPORTS

#endif
