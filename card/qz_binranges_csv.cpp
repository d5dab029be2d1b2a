// BIN range tables from CSV: the global BIN CSV with its extra columns, the
// RID/AID CSV, the file variants and the CSV dumps.
#include <zorvane/card.h>
#include <quarnix/formats.h>

#include <cstring>
#include <initializer_list>

#include "card/qz_binranges_int.hpp"
#include "src/misc/u_common_int.hpp"

using namespace zorvane::card;

namespace {

// Loads BIN ranges and RID/AID rows from CSV text or files into a QZ_binranges table and writes
// them back out as CSV. The global and RID/AID loaders gather the whole input in temporary storage
// and merge it into the table only when no row has failed. The file variants read a file into
// memory and hand its text to the matching text loader. The create functions run these loaders
// inside build_table, which hands out the new table only on success. The dumps return a string
// that the caller must free.
constexpr size_t MAX_FILE = 64 * 1024 * 1024;

using zorvane::misc::clear_error;
using zorvane::misc::set_error;

// A whole file as a NUL-terminated M_malloc block; NULL when unreadable.
char *read_file(const char *path, size_t *len)
{
    unsigned char *bytes = nullptr;
    size_t         n     = 0;
    *len                 = 0;
    if (path == nullptr || M_fs_file_read_bytes(path, MAX_FILE, &bytes, &n) != M_FS_ERROR_SUCCESS) {
        M_free(bytes);
        return nullptr;
    }
    // The extra byte holds the terminator. An empty file gives an empty string with length 0,
    // while NULL is kept for a failed read.
    char *text = static_cast<char *>(M_malloc(n + 1));
    if (n > 0)
        std::memcpy(text, bytes, n);
    text[n] = '\0';
    M_free(bytes);
    *len = n;
    return text;
}

// Writes one cell. NULL and an empty string both give an empty cell, so callers pass NULL for a
// value they lack. A cell that needs quoting is wrapped and its inner quotes are doubled: a"b
// becomes "a""b".
void add_csv_value(M_buf_t *buf, const char *v)
{
    if (v == nullptr || *v == '\0')
        return;
    const size_t n     = std::strlen(v);
    // The early return leaves n at 1 or more, so v[n - 1] is in bounds. Blanks at the ends are
    // quoted because a CSV reader may trim them from a bare cell.
    bool         quote = v[0] == ' ' || v[0] == '\t' || v[n - 1] == ' ' || v[n - 1] == '\t';
    for (size_t i = 0; i < n && !quote; i++)
        quote = v[i] == ',' || v[i] == '"' || v[i] == '\n' || v[i] == '\r';
    if (!quote) {
        M_buf_add_str(buf, v);
        return;
    }
    M_buf_add_char(buf, '"');
    for (size_t i = 0; i < n; i++) {
        if (v[i] == '"')
            M_buf_add_char(buf, '"');
        M_buf_add_char(buf, v[i]);
    }
    M_buf_add_char(buf, '"');
}

void add_csv_row(M_buf_t *buf, const char *const *cells, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (i > 0)
            M_buf_add_char(buf, ',');
        add_csv_value(buf, cells[i]);
    }
    M_buf_add_str(buf, "\r\n");
}

} // namespace

extern "C" {

// Takes ownership of csv and frees it on every path, so the caller must not use it after the call,
// whatever the result. Only the binrange column is required; other filled columns travel with the
// entry as extra data.
bool QZ_binranges_add_global(QZ_binranges *table, char *csv, size_t len, uint32_t default_cardtype, char *error,
                             size_t error_len)
{
    clear_error(error, error_len);
    if (table == nullptr) {
        M_free(csv);
        set_error(error, error_len, "Invalid use");
        return false;
    }
    if (csv == nullptr || len == 0) {
        M_free(csv);
        set_error(error, error_len, "Global bin data is empty");
        return false;
    }
    M_csv_t *parsed = M_csv_parse(csv, len, ',', '"', M_CSV_FLAG_NONE);
    M_free(csv);
    if (parsed == nullptr) {
        set_error(error, error_len, "Global bin data parse failed");
        return false;
    }
    // A missing column shows as a negative number. The flag ok then skips the row loop, yet
    // control still passes through the shared clean-up.
    const ssize_t col = M_csv_get_cell_num(parsed, "binrange");
    range_list    rows;
    bool          ok = col >= 0;
    if (!ok)
        set_error(error, error_len, "no ranges specified");
    const size_t ncols  = M_csv_get_numcols(parsed);
    M_buf_t     *packed = M_buf_create();
    range_list_reserve(&rows, M_csv_get_numrows(parsed));
    for (size_t r = 0; ok && r < M_csv_get_numrows(parsed); r++) {
        const char *cell = M_csv_get_cellbynum(parsed, r, static_cast<size_t>(col));
        if (cell == nullptr || *cell == '\0')
            continue;
        // the cell holds one entry of range text: blanks are dropped
        char         entry[128];
        size_t       n = 0;
        // Keeping n + 1 below the buffer size leaves room for the terminator. The cell 400000 -
        // 499999 is handed on as 400000-499999.
        for (const char *p = cell; *p != '\0' && n + 1 < sizeof(entry); p++) {
            if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
                entry[n++] = *p;
        }
        entry[n] = '\0';
        QZ_binrange_entry_t e;
        if (n == 0)
            continue;
        if (!parse_entry(entry, n, default_cardtype, &e, error, error_len)) {
            ok = false;
            break;
        }
        // extra columns packed as name/value pairs
        for (size_t c = 0; c < ncols; c++) {
            const char *v = M_csv_get_cellbynum(parsed, r, c);
            const char *h = M_csv_get_header(parsed, c);
            // Empty names and values are left out because an empty name marks the end of the
            // packed list, where the dump stops reading.
            if (c == static_cast<size_t>(col) || v == nullptr || *v == '\0' || h == nullptr || *h == '\0')
                continue;
            // The headers level and card_level are both stored as card_level. A dump writes the
            // stored name, so loading that dump again does not add a second prefix.
            if (!M_str_caseeq_start(h, "card_"))
                M_buf_add_str(packed, "card_");
            M_buf_add_str(packed, h);
            M_buf_add_byte(packed, 0);
            M_buf_add_str(packed, v);
            M_buf_add_byte(packed, 0);
        }
        // A further zero byte ends the list. For card_level with the value gold that makes 10 + 1
        // + 4 + 1 + 1 = 17 bytes. The entry gets its own copy, because packed is emptied and used
        // again for the next row.
        if (M_buf_len(packed) > 0) {
            M_buf_add_byte(packed, 0);
            e.extra = static_cast<char *>(M_memdup(M_buf_peek(packed), M_buf_len(packed)));
            M_buf_truncate(packed, 0);
        }
        range_list_push(&rows, e);
    }
    M_buf_cancel(packed);
    M_csv_destroy(parsed);
    if (ok && rows.count == 0) {
        set_error(error, error_len, "no ranges specified");
        ok = false;
    }
    if (!ok) {
        range_list_clear(&rows);
        return false;
    }
    // This is the first change to the table. The merge moves the entries and leaves rows empty,
    // which is why no range_list_clear follows.
    range_list_merge(global_list(table), &rows);
    return true;
}

// The text stays with the caller here, unlike in QZ_binranges_add_global. Every row needs a hex
// id, and one bad id rejects the whole input.
bool QZ_binranges_add_raid(QZ_binranges *table, const char *csv, char *error, size_t error_len)
{
    clear_error(error, error_len);
    if (table == nullptr) {
        set_error(error, error_len, "Invalid use");
        return false;
    }
    if (csv == nullptr || *csv == '\0') {
        set_error(error, error_len, "RID/AID data is empty");
        return false;
    }
    M_csv_t *parsed = M_csv_parse(csv, std::strlen(csv), ',', '"', M_CSV_FLAG_NONE);
    if (parsed == nullptr) {
        set_error(error, error_len, "RID/AID parse failed");
        return false;
    }
    const size_t n    = M_csv_get_numrows(parsed);
    raid_row    *rows = static_cast<raid_row *>(M_malloc_zero((n > 0 ? n : 1) * sizeof(raid_row)));
    bool         ok   = true;
    for (size_t r = 0; r < n; r++) {
        const char *id = nullptr;
        // The first of these columns with a filled cell supplies the id, chosen anew for each row.
        // QZ_binranges_dump_raids writes the column as id.
        for (const char *colname : {"id", "rid_or_aid", "aid"}) {
            const char *v = M_csv_get_cell(parsed, r, colname);
            if (v != nullptr && *v != '\0') {
                id = v;
                break;
            }
        }
        if (M_str_isempty(id) || !M_str_ishex(id)) {
            set_error(error, error_len, "RID/AIDs: Failed parsing AID data, row %zu missing or invalid rid_or_aid: %s", r,
                      id != nullptr ? id : "<EMPTY>");
            ok = false;
            break;
        }
        rows[r].id                       = id;
        rows[r].cardtype                 = M_csv_get_cell(parsed, r, "cardtype");
        rows[r].display_name             = M_csv_get_cell(parsed, r, "display_name");
        rows[r].is_contactless           = M_str_istrue(M_csv_get_cell(parsed, r, "is_contactless"));
        rows[r].fallback_allowed         = M_csv_get_cell(parsed, r, "fallback_allowed");
        rows[r].commondebit_always_debit = M_str_istrue(M_csv_get_cell(parsed, r, "commondebit_always_debit"));
    }
    // The merge has to run before parsed is destroyed, because the strings in rows point at its
    // cells.
    if (ok)
        merge_raid_rows(table, rows, n);
    M_free(rows);
    M_csv_destroy(parsed);
    return ok;
}

// A file that cannot be read is passed on as an empty string, so QZ_binranges_add_range_level
// decides the result and writes the message.
bool QZ_binranges_add_range_level_file(QZ_binranges *table, const char *file, uint32_t default_cardtype,
                                       bool pclevel, char *error, size_t error_len)
{
    size_t     len  = 0;
    char      *text = read_file(file, &len);
    const bool ok = QZ_binranges_add_range_level(table, text != nullptr ? text : "", default_cardtype, pclevel, error,
                                                 error_len);
    M_free(text);
    return ok;
}

bool QZ_binranges_add_range_file(QZ_binranges *table, const char *file, uint32_t default_cardtype, char *error,
                                 size_t error_len)
{
    return QZ_binranges_add_range_level_file(table, file, default_cardtype, false, error, error_len);
}

bool QZ_binranges_add_pclevel_file(QZ_binranges *table, const char *file, uint32_t default_cardtype, char *error,
                                   size_t error_len)
{
    return QZ_binranges_add_range_level_file(table, file, default_cardtype, true, error, error_len);
}

bool QZ_binranges_add_global_file(QZ_binranges *table, const char *file, uint32_t default_cardtype, char *error,
                                  size_t error_len)
{
    size_t len  = 0;
    char  *text = read_file(file, &len);
    // The text is not freed here because QZ_binranges_add_global takes it over. A failed read
    // arrives there as NULL and is reported like an empty file.
    return QZ_binranges_add_global(table, text, len, default_cardtype, error, error_len);
}

bool QZ_binranges_add_raid_file(QZ_binranges *table, const char *file, char *error, size_t error_len)
{
    size_t     len  = 0;
    char      *text = read_file(file, &len);
    const bool ok   = QZ_binranges_add_raid(table, text != nullptr ? text : "", error, error_len);
    M_free(text);
    return ok;
}

// global_csv is consumed whatever the outcome, even when it is empty or out is NULL, while raids
// stays with the caller. Both inputs are optional: with neither, the result is an empty table and
// success.
QZ_binranges_result_t QZ_binranges_create_global(QZ_binranges **out, char *global_csv, size_t global_len,
                                                 const char *raids, char *error, size_t error_len)
{
    clear_error(error, error_len);
    if (out == nullptr) {
        M_free(global_csv);
        return QZ_BINRANGES_INVALID_USE;
    }
    return build_table(out, [&](QZ_binranges *t) {
        if (global_csv != nullptr && global_len > 0) {
            if (!QZ_binranges_add_global(t, global_csv, global_len, 0, error, error_len))
                return QZ_BINRANGES_BAD_GLOBAL;
        } else {
            M_free(global_csv);
        }
        if (raids != nullptr && *raids != '\0' && !QZ_binranges_add_raid(t, raids, error, error_len))
            return QZ_BINRANGES_BAD_RAID;
        return QZ_BINRANGES_SUCCESS;
    });
}

// A NULL name skips that file. Loading stops at the first failure, and the returned code tells
// which input was at fault.
QZ_binranges_result_t QZ_binranges_create_from_files(QZ_binranges **out, const char *range_file,
                                                     const char *pclevel_file, const char *raid_file, char *error,
                                                     size_t error_len)
{
    clear_error(error, error_len);
    if (out == nullptr)
        return QZ_BINRANGES_INVALID_USE;
    return build_table(out, [&](QZ_binranges *t) {
        if (range_file != nullptr && !QZ_binranges_add_range_file(t, range_file, 0, error, error_len))
            return QZ_BINRANGES_BAD_RANGE;
        if (pclevel_file != nullptr && !QZ_binranges_add_pclevel_file(t, pclevel_file, 0, error, error_len))
            return QZ_BINRANGES_BAD_PCLEVEL;
        if (raid_file != nullptr && !QZ_binranges_add_raid_file(t, raid_file, error, error_len))
            return QZ_BINRANGES_BAD_RAID;
        return QZ_BINRANGES_SUCCESS;
    });
}

QZ_binranges_result_t QZ_binranges_create_global_from_files(QZ_binranges **out, const char *global_file,
                                                            const char *raid_file, char *error, size_t error_len)
{
    clear_error(error, error_len);
    if (out == nullptr)
        return QZ_BINRANGES_INVALID_USE;
    return build_table(out, [&](QZ_binranges *t) {
        if (global_file != nullptr && !QZ_binranges_add_global_file(t, global_file, 0, error, error_len))
            return QZ_BINRANGES_BAD_GLOBAL;
        if (raid_file != nullptr && !QZ_binranges_add_raid_file(t, raid_file, error, error_len))
            return QZ_BINRANGES_BAD_RAID;
        return QZ_BINRANGES_SUCCESS;
    });
}

// Works in two passes over the list: the first gathers the column names, the second writes one row
// per range. Returns NULL when there is nothing to dump.
char *QZ_binranges_dump_global(const QZ_binranges *table)
{
    if (table == nullptr)
        return nullptr;
    const range_list *l = global_list(const_cast<QZ_binranges *>(table));
    if (l->count == 0)
        return nullptr;
    // columns: binrange, then every extra column in order of first use
    M_list_str_t *cols = M_list_str_create(M_LIST_STR_SET);
    for (size_t i = 0; i < l->count; i++) {
        for (const char *p = l->items[i].extra; p != nullptr && *p != '\0';) {
            M_list_str_insert(cols, p);
            // Name and value lie back to back, each with its own terminator. Stepping over both
            // reaches the next name or the closing zero byte, which ends the loop.
            const char *v = p + std::strlen(p) + 1;
            p             = v + std::strlen(v) + 1;
        }
    }
    const size_t ncols = M_list_str_len(cols) + 1;
    const char **cells = static_cast<const char **>(M_malloc(ncols * sizeof(char *)));
    M_buf_t     *buf   = M_buf_create();
    cells[0]           = "binrange";
    for (size_t c = 1; c < ncols; c++)
        cells[c] = M_list_str_at(cols, c - 1);
    add_csv_row(buf, cells, ncols);
    for (size_t i = 0; i < l->count; i++) {
        const QZ_binrange_entry_t &e     = l->items[i];
        M_buf_t                   *entry = M_buf_create();
        entry_text(entry, e);
        char *text = M_buf_finish_str(entry, nullptr);
        cells[0]   = text;
        // Looked up per range, as a column first seen on another range may be missing here; its
        // cell is then NULL and comes out empty.
        M_hash_dict_t *extra = extra_dict(e);
        for (size_t c = 1; c < ncols; c++)
            cells[c] = extra != nullptr ? M_hash_dict_get_direct(extra, M_list_str_at(cols, c - 1)) : nullptr;
        add_csv_row(buf, cells, ncols);
        // The cells point into extra and text, so both must outlive add_csv_row.
        M_hash_dict_destroy(extra);
        M_free(text);
    }
    M_free(cells);
    M_list_str_destroy(cols);
    return M_buf_finish_str(buf, nullptr);
}

// An entry with both interfaces gives two rows with the same id, contact first, since each
// interface has its own name.
char *QZ_binranges_dump_raids(const QZ_binranges *table)
{
    if (table == nullptr || QZ_binranges_num_raids(table) == 0)
        return nullptr;
    M_buf_t    *buf      = M_buf_create();
    const char *header[] = {"id", "type", "cardtype", "is_contactless", "fallback_allowed", "display_name",
                            "commondebit_always_debit"};
    add_csv_row(buf, header, 7);
    each_raid_entry(table, [&](const char *key, const raid *r) {
        const bool  contact = (r->interfaces & 1) != 0;
        const bool  cless   = (r->interfaces & 2) != 0;
        // A RID is 5 bytes, thus 10 hex digits; any other length is taken as an AID.
        const char *type    = std::strlen(key) == 10 ? "RID" : "AID";
        const char *cd      = r->cd_always_debit ? "yes" : nullptr;
        if (contact) {
            // When a contactless row follows, the common debit flag is left to that row, so it
            // shows once per id.
            const char *row[] = {key, type, QZ_cardtype_to_str(r->cardtype), nullptr,
                                 r->fallback == 1 ? "yes" : nullptr, r->name, cless ? nullptr : cd};
            add_csv_row(buf, row, 7);
        }
        if (cless) {
            const char *row[] = {key, type, QZ_cardtype_to_str(r->cardtype), "yes", nullptr, r->cless_name, cd};
            add_csv_row(buf, row, 7);
        }
    });
    return M_buf_finish_str(buf, nullptr);
}

} // extern "C"
