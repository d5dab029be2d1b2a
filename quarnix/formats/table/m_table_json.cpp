// In-memory table: loading from and writing to JSON.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_json.h>
#include <quarnix/formats/m_table.h>

#include "quarnix/formats/table/m_table_int.hpp"

extern "C" {

// Converts between a table and a JSON array of objects, where each object is a row and each key a
// column name. Loading fills a separate table first and merges it into the target only once the
// whole document has been accepted, so a bad document leaves the target unchanged. Writing builds
// a JSON tree and then turns it into text, and needs every column to be named.
bool M_table_load_json(M_table_t *table, const char *data, size_t len)
{
    if (table == nullptr)
        return false;
    M_json_node_t *doc = M_json_read(data, len, M_JSON_READER_OBJECT_UNIQUE_KEYS, nullptr, nullptr, nullptr,
                                     nullptr);
    if (doc == nullptr || M_json_node_type(doc) != M_JSON_TYPE_ARRAY) {
        // Also reached with a NULL doc when parsing failed.
        M_json_node_destroy(doc);
        return false;
    }
    // Taking over the flags makes key matching follow the target's case rule while the rows are
    // collected.
    M_table_t   *fresh = M_table_create(table->flags);
    bool         ok    = true;
    const size_t n     = M_json_array_len(doc);
    for (size_t i = 0; ok && i < n; i++) {
        const M_json_node_t *obj = M_json_array_at(doc, i);
        if (M_json_node_type(obj) != M_JSON_TYPE_OBJECT) {
            ok = false;
            break;
        }
        // The row is added before its keys are read, so an empty object still yields an empty row.
        const size_t   row  = M_table_row_insert(fresh);
        M_list_str_t  *keys = M_json_object_keys(obj);
        for (size_t k = 0; ok && k < M_list_str_len(keys); k++) {
            const char          *key = M_list_str_at(keys, k);
            const M_json_node_t *val = M_json_object_value(obj, key);
            // Only string values are accepted; a number, null or nested value fails the load. An
            // empty key fails as well, because M_table_cell_set refuses it.
            ok = M_json_node_type(val) == M_JSON_TYPE_STRING &&
                 M_table_cell_set(fresh, row, key, M_json_get_string(val), M_TABLE_INSERT_COLADD);
        }
        M_list_str_destroy(keys);
    }
    M_json_node_destroy(doc);
    // A successful merge destroys fresh, so it is freed here only on failure. The merge refuses
    // when the target has unnamed columns.
    if (!ok || !M_table_merge(&table, fresh)) {
        M_table_destroy(fresh);
        return false;
    }
    return true;
}

M_json_node_t *M_table_create_json(const M_table_t *table)
{
    if (table == nullptr)
        return nullptr;
    const size_t ncols = M_table_column_count(table);
    // An unnamed column has no key to be written under, so the table is refused before any node is
    // created.
    for (size_t c = 0; c < ncols; c++) {
        if (M_table_column_name(table, c) == nullptr)
            return nullptr;
    }
    M_json_node_t *arr   = M_json_node_create(M_JSON_TYPE_ARRAY);
    const size_t   nrows = M_table_row_count(table);
    for (size_t r = 0; r < nrows; r++) {
        M_json_node_t *obj = M_json_node_create(M_JSON_TYPE_OBJECT);
        for (size_t c = 0; c < ncols; c++) {
            const char *val = M_table_cell_at(table, r, c);
            // Unset cells are left out of the object, while empty strings are written. A column
            // without any values therefore does not show up in the output.
            if (val != nullptr)
                M_json_object_insert_string(obj, M_table_column_name(table, c), val);
        }
        M_json_array_insert(arr, obj);
    }
    return arr;
}

char *M_table_write_json(const M_table_t *table, uint32_t flags)
{
    M_json_node_t *doc = M_table_create_json(table);
    // NULL covers both a missing table and one with an unnamed column. An empty table gives an
    // empty array instead.
    if (doc == nullptr)
        return nullptr;
    char *out = M_json_write(doc, flags, nullptr);
    M_json_node_destroy(doc);
    return out;
}

} // extern "C"
