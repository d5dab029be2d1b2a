// Inside of the BIN range tables, shared by the table code, its CSV loaders
// and the card object.
#ifndef ZORVANE_CARD_QZ_BINRANGES_INT_HPP
#define ZORVANE_CARD_QZ_BINRANGES_INT_HPP

#include <zorvane/card.h>

#include <cstddef>
#include <cstdint>

namespace zorvane::card {

// The order of QZ_binranges_compare, inline for the look-ups.
inline int compare_entries(const QZ_binrange_entry_t *a, const QZ_binrange_entry_t *b)
{
    uint64_t alo = a->card_min, ahi = a->card_max, blo = b->card_min, bhi = b->card_max;
    if (a->six_digit && !b->six_digit) {
        blo /= 10000;
        bhi /= 10000;
    } else if (b->six_digit && !a->six_digit) {
        alo /= 10000;
        ahi /= 10000;
    }
    if (alo < blo)
        return -1;
    if (ahi > bhi)
        return 1;
    if (a->len_min < b->len_min)
        return -1;
    if (a->len_max > b->len_max)
        return 1;
    return 0;
}

// Sorted array of ranges in wiped library memory, with the lowest keys in
// an array of their own for the search.
struct range_list {
    QZ_binrange_entry_t *items = nullptr;
    uint64_t            *keys  = nullptr;
    size_t               count = 0;
    size_t               cap   = 0;
};

// A dictionary of an entry's extra columns (NULL when it has none).
M_hash_dict_t *extra_dict(const QZ_binrange_entry_t &e);

void range_list_push(range_list *l, const QZ_binrange_entry_t &e);
void range_list_reserve(range_list *l, size_t n);
void range_list_clear(range_list *l);
// Sorts by the range order (stable merge sort).
void range_list_sort(range_list *l);
// Moves every entry of src into dst and sorts dst; src is left empty.
void range_list_merge(range_list *dst, range_list *src);
const QZ_binrange_entry_t *range_list_match(const range_list *l, const char *account, bool six_digit);

// One RID or AID of the RID/AID table.
struct raid {
    uint32_t cardtype;
    char     name[256];
    char     cless_name[256];
    uint32_t interfaces; // 1 contact, 2 contactless
    uint32_t fallback;   // 0 not set, 1 allowed, 2 not allowed
    uint32_t cd_always_debit;
};

// One RID/AID row as read from CSV, gathered per id before merging.
struct raid_row {
    const char *id;
    const char *cardtype;
    const char *display_name;
    bool        is_contactless;
    const char *fallback_allowed; // NULL or empty: not set
    bool        commondebit_always_debit;
};

// Parses range text into entries (all or nothing); false with the message.
bool parse_ranges(const char *text, uint32_t default_cardtype, range_list *out, char *error, size_t error_len);
// Parses one entry; false with the message.
bool parse_entry(const char *entry, size_t len, uint32_t default_cardtype, QZ_binrange_entry_t *out, char *error,
                 size_t error_len);

// Merges gathered rows into the table's RID/AID map (ids must be valid hex).
void merge_raid_rows(QZ_binranges *table, const raid_row *rows, size_t count);
// Writes one entry as range text (no line end).
void entry_text(M_buf_t *buf, const QZ_binrange_entry_t &e);
// Calls f(key, entry) for every RID/AID of this table, ascending.
void each_raid_entry(const QZ_binranges *table, void (*f)(const char *, const raid *, void *), void *thunk);
template <typename F> void each_raid_entry(const QZ_binranges *table, F f)
{
    each_raid_entry(table, [](const char *k, const raid *r, void *t) { (*static_cast<F *>(t))(k, r); }, &f);
}

// Appends global-CSV entries (all or nothing is the caller's job).
range_list *global_list(QZ_binranges *table);

// A new table into *out, filled by fill(table), which returns
// QZ_BINRANGES_SUCCESS or the failure code; the table is dropped on failure.
template <typename Fill> QZ_binranges_result_t build_table(QZ_binranges **out, Fill fill)
{
    *out                          = nullptr;
    QZ_binranges               *t = QZ_binranges_create_child(nullptr);
    const QZ_binranges_result_t r = fill(t);
    if (r != QZ_BINRANGES_SUCCESS) {
        QZ_binranges_destroy(t);
        return r;
    }
    *out = t;
    return QZ_BINRANGES_SUCCESS;
}

} // namespace zorvane::card

#endif
