// In-memory table: loading from and writing to CSV.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_csv.h>
#include <quarnix/formats/m_table.h>

#include "quarnix/formats/table/m_table_int.hpp"

using namespace quarnix::table;

extern "C" {

// Moves tables to and from CSV text. Loading parses the whole input, maps each CSV column to a
// table column id, by header name or by position, and then appends one row per record through the
// shared insert functions. Existing rows and columns stay, so repeated loads accumulate. Writing
// walks the columns and rows in display order and builds one string, quoting through the buffer's
// own routine.
bool M_table_load_csv(M_table_t *table, const char *data, size_t len, char delim, char quote, uint32_t flags,
                      bool have_header)
{
    if (table == nullptr)
        return false;
    // Empty input is a successful load of nothing: neither columns nor rows are added.
    if (len == 0 || M_str_isempty(data))
        return true;
    M_csv_t *csv = M_csv_parse(data, len, delim, quote, flags);
    if (csv == nullptr)
        return false;
    const size_t ncols   = M_csv_raw_num_cols(csv);
    auto        *col_ids = static_cast<uint64_t *>(M_malloc(ncols * sizeof(uint64_t)));
    size_t       first   = 0;
    if (have_header) {
        // Each header selects its column by name (adding it when missing). An
        // empty header gets an unnamed column of its own, so its cells are kept.
        for (size_t c = 0; c < ncols; c++) {
            const char *name = M_csv_get_header(csv, c);
            uint64_t    id   = 0;
            // Looking the name up first means the insertion can no longer clash, and it goes at
            // the end, so id is always a real column here.
            if (M_str_isempty(name) || !M_hash_stru64_get(table->name_index, name, &id))
                id = column_insert_at_int(table, M_list_u64_len(table->col_order), name);
            col_ids[c] = id;
        }
        // The raw row numbering includes the header line, so data begins at row 1.
        first = 1;
    } else {
        // Without headers, columns match by position. A table with two columns loading five-column
        // data gains three unnamed ones, and the first two are reused.
        while (M_list_u64_len(table->col_order) < ncols)
            column_insert_at_int(table, M_list_u64_len(table->col_order), nullptr);
        for (size_t c = 0; c < ncols; c++)
            col_ids[c] = M_list_u64_at(table->col_order, c);
    }
    const size_t nrows = M_csv_raw_num_rows(csv);
    for (size_t r = first; r < nrows; r++) {
        M_hash_u64str_t *cells = M_hash_u64str_create(ncols < 8 ? 8 : ncols, 75, M_HASH_U64STR_NONE);
        for (size_t c = 0; c < ncols; c++) {
            const char *val = M_csv_raw_cell(csv, r, c);
            // A NULL cell leaves no entry, so the table reports it as unset.
            if (val != nullptr)
                M_hash_u64str_insert(cells, col_ids[c], val);
        }
        // Appending at the current length is never refused, and the map belongs to the table from
        // here on, so it is not freed below.
        row_insert_at_int(table, M_list_u64_len(table->row_order), cells);
    }
    M_free(col_ids);
    M_csv_destroy(csv);
    return true;
}

// Returns a new string for the caller to free, or NULL for a NULL table. Unset cells and unnamed
// columns still take up their field, which keeps the columns aligned.
char *M_table_write_csv(const M_table_t *table, char delim, char quote, bool write_header)
{
    if (table == nullptr)
        return nullptr;
    // The characters handed to the quoting routine: the delimiter, the quote itself and both line
    // end characters, each of which would otherwise break the field structure.
    const char   req[]  = {delim, quote, '\r', '\n', '\0'};
    M_buf_t     *buf    = M_buf_create();
    const size_t ncols  = M_table_column_count(table);
    const size_t nrows  = M_table_row_count(table);
    bool         first  = true;
    if (write_header) {
        for (size_t c = 0; c < ncols; c++) {
            if (c > 0)
                M_buf_add_byte(buf, static_cast<unsigned char>(delim));
            M_buf_add_str_quoted(buf, quote, quote, req, false, M_table_column_name(table, c));
        }
        first = false;
    }
    for (size_t r = 0; r < nrows; r++) {
        // The line break goes before each line except the first, header or row, so the output does
        // not end with one.
        if (!first)
            M_buf_add_bytes(buf, "\r\n", 2);
        first = false;
        for (size_t c = 0; c < ncols; c++) {
            if (c > 0)
                M_buf_add_byte(buf, static_cast<unsigned char>(delim));
            M_buf_add_str_quoted(buf, quote, quote, req, false, M_table_cell_at(table, r, c));
        }
    }
    return M_buf_finish_str(buf, nullptr);
}

} // extern "C"
