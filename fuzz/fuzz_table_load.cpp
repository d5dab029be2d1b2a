// In-memory table loaded from CSV or JSON text (the first byte chooses which
// and how). A loaded table survives sorting, copying and clean-up, its JSON
// text loads back to the same cells by name, and its CSV text to the same grid.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_table.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool same_cells(const M_table_t *a, const M_table_t *b)
{
    if (M_table_row_count(a) != M_table_row_count(b))
        return false;
    for (size_t r = 0; r < M_table_row_count(a); r++) {
        for (size_t c = 0; c < M_table_column_count(a); c++) {
            const char *x = M_table_cell_at(a, r, c);
            const char *y = M_table_cell_at(b, r, c);
            if (std::strcmp(x ? x : "", y ? y : "") != 0)
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char  *text  = reinterpret_cast<const char *>(data + 1);
    const size_t len   = size - 1;
    M_table_t   *table = M_table_create(data[0] & 1 ? M_TABLE_COLNAME_CASECMP : 0);
    bool         ok    = (data[0] & 2) ? M_table_load_json(table, text, len)
                                       : M_table_load_csv(table, text, len, ',', '"', (data[0] >> 2) & 1,
                                                          (data[0] >> 3) & 1);
    if (!ok) {
        if (M_table_row_count(table) != 0)
            std::abort();
        M_table_destroy(table);
        return 0;
    }

    // Without a header every cell lands by position: the CSV text reads back
    // into the same grid.
    char *csv = M_table_write_csv(table, ',', '"', false);
    if (csv != nullptr) {
        M_table_t *back = M_table_create(0);
        if (!M_table_load_csv(back, csv, std::strlen(csv), ',', '"', 0, false))
            std::abort();
        // A last row without cells writes nothing after the final line break.
        while (M_table_row_count(back) < M_table_row_count(table))
            M_table_row_insert(back);
        if (!same_cells(table, back))
            std::abort();
        M_table_destroy(back);
        M_free(csv);
    }

    char *json = M_table_write_json(table, 0);
    if (json != nullptr) {
        M_table_t *back = M_table_create(0);
        if (!M_table_load_json(back, json, std::strlen(json)))
            std::abort();
        if (M_table_row_count(back) != M_table_row_count(table))
            std::abort();
        for (size_t r = 0; r < M_table_row_count(table); r++) {
            for (size_t c = 0; c < M_table_column_count(table); c++) {
                const char *name = M_table_column_name(table, c);
                const char *x    = M_table_cell(table, r, name);
                const char *y    = M_table_cell(back, r, name);
                if ((x == nullptr) != (y == nullptr) || (x != nullptr && std::strcmp(x, y) != 0))
                    std::abort();
            }
        }
        M_table_destroy(back);
        M_free(json);
    }

    M_table_t *copy = M_table_duplicate(table);
    M_table_column_sort_data_at(copy, 0, nullptr, 1, M_sort_compar_str_desc, nullptr);
    M_table_column_order(copy, M_sort_compar_str, nullptr);
    const size_t rows = M_table_row_count(copy);
    const size_t removed = M_table_row_remove_empty_rows(copy);
    M_table_column_remove_empty_columns(copy);
    if (M_table_row_count(copy) != rows - removed)
        std::abort();
    if (!M_table_merge(&table, copy))
        M_table_destroy(copy);
    M_table_destroy(table);
    return 0;
}
