// BIN range tables: range text, sorted range lists, the RID/AID map and the
// card-type look-ups.
#include <zorvane/card.h>

#include <cstring>

#include "card/qz_binranges_int.hpp"
#include "src/misc/u_common_int.hpp"

using namespace zorvane::card;

// One level in a chain of tables. A table owns its three lists and its RID/AID map, but only
// borrows parent, which QZ_binranges_destroy leaves alone.
struct QZ_binranges {
    QZ_binranges   *parent;
    range_list      ranges;
    range_list      pclevels;
    range_list      global;
    // Stays null until merge_raid_rows first needs it and again after QZ_binranges_clear_raids, so
    // readers check for null.
    M_hash_strvp_t *raids;
    // Card-type bits switched by the QZ_binranges_set_supports functions; the supports queries
    // also look at the parents' bits.
    uint32_t        supports;
};

namespace {

constexpr uint32_t SUPPORT_DEBIT = QZ_CARDTYPE_USDEBIT;

using zorvane::misc::all_digits;
using zorvane::misc::clear_error;
using zorvane::misc::set_error;

struct type_name {
    uint32_t    type;
    const char *name;
};

// Names written for each value, also read back by QZ_cardtype_from_str.
constexpr type_name k_names[] = {
    {QZ_CARDTYPE_VISA, "VISA"},         {QZ_CARDTYPE_MC, "MC"},
    {QZ_CARDTYPE_AMEX, "AMEX"},         {QZ_CARDTYPE_DISC, "DISC"},
    {QZ_CARDTYPE_DINERS, "DINERS"},     {QZ_CARDTYPE_CB, "CB"},
    {QZ_CARDTYPE_JCB, "JCB"},           {QZ_CARDTYPE_SWITCH, "SWITCH"},
    {QZ_CARDTYPE_BML, "BML"},           {QZ_CARDTYPE_GIFT, "GIFT"},
    {QZ_CARDTYPE_OTHER, "OTHER"},       {QZ_CARDTYPE_VISADEBIT, "VISADEBIT"},
    {QZ_CARDTYPE_MCDEBIT, "MCDEBIT"},   {QZ_CARDTYPE_OTHERDEBIT, "OTHERDEBIT"},
    {QZ_CARDTYPE_VISADS, "VISADS"},     {QZ_CARDTYPE_EBT, "EBT"},
    {QZ_CARDTYPE_CHECK, "CHECK"},       {QZ_CARDTYPE_INTERAC, "INTERAC"},
    {QZ_CARDTYPE_CUP, "CUP"},           {QZ_CARDTYPE_PAYPALEC, "PAYPALEC"},
    {QZ_CARDTYPE_ACH, "ACH"},           {QZ_CARDTYPE_ALLOTHER, "ALLOTHER"},
    {QZ_CARDTYPE_ALLGIFT, "ALLGIFT"},   {QZ_CARDTYPE_USDEBIT, "USDEBIT"},
    {QZ_CARDTYPE_ALLDEBIT, "ALLDEBIT"}, {QZ_CARDTYPE_ALLCREDIT, "ALLCREDIT"},
    {QZ_CARDTYPE_ALL, "ALL"},
};

// The short table of range text and RID/AID CSV.
constexpr type_name k_type_map[] = {
    {QZ_CARDTYPE_UNKNOWN, "UNKNOWN"},     {QZ_CARDTYPE_VISA, "VISA"},       {QZ_CARDTYPE_MC, "MC"},
    {QZ_CARDTYPE_DISC, "DISC"},           {QZ_CARDTYPE_CUP, "CUP"},         {QZ_CARDTYPE_DINERS, "DINERS"},
    {QZ_CARDTYPE_AMEX, "AMEX"},           {QZ_CARDTYPE_CB, "CB"},           {QZ_CARDTYPE_JCB, "JCB"},
    {QZ_CARDTYPE_GIFT, "GIFT"},           {QZ_CARDTYPE_VISADEBIT, "VISADEBIT"},
    {QZ_CARDTYPE_MCDEBIT, "MCDEBIT"},     {QZ_CARDTYPE_OTHERDEBIT, "OTHERDEBIT"},
    {QZ_CARDTYPE_DEBIT, "DEBIT"},         {QZ_CARDTYPE_EBT, "EBT"},         {QZ_CARDTYPE_INTERAC, "INTERAC"},
    {QZ_CARDTYPE_SWITCH, "SWITCH"},       {QZ_CARDTYPE_VISADS, "VISADS"},   {QZ_CARDTYPE_BML, "BML"},
};

// True for an empty text, which parse_entry relies on when an entry names no type.
bool all_letters(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (!M_chr_isalpha(s[i]))
            return false;
    }
    return true;
}

// Decimal value of digits, saturating (a huge number stays out of range).
uint64_t digits_value(const char *s, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        // Tested before multiplying: v is at most 100000000000 here, so the next step can't
        // overflow 64 bits.
        if (v > 100000000000ULL)
            return UINT64_MAX;
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    return v;
}

// First ten digits, right-padded with pad.
uint64_t padded_key(const char *s, size_t n, char pad, size_t width)
{
    // width sets how many digits the key has. With width 10, "4111" becomes 4111000000 when padded
    // with '0' and 4111999999 with '9'; digits past width are ignored. The characters must already
    // be known to be digits.
    uint64_t v = 0;
    for (size_t i = 0; i < width; i++)
        v = v * 10 + static_cast<uint64_t>((i < n ? s[i] : pad) - '0');
    return v;
}

// A view into someone else's text. It is not terminated, which is why messages print it with a
// length.
struct span {
    const char *p;
    size_t      n;
};

// The field-th piece of s split at sep; false when there are fewer.
bool piece(span s, char sep, size_t field, span *out)
{
    size_t start = 0;
    size_t f     = 0;
    // Running one step past the text lets its end act as a separator, so the last piece is found
    // too and an empty text has one empty piece. When the piece doesn't exist, out is left
    // untouched.
    for (size_t i = 0; i <= s.n; i++) {
        if (i == s.n || s.p[i] == sep) {
            if (f == field) {
                *out = span{s.p + start, i - start};
                return true;
            }
            f++;
            start = i + 1;
        }
    }
    return false;
}

void free_raid(void *p) { M_free(p); }

M_hash_strvp_t *raid_map_create()
{
    // Ignoring case lets hex ids match in either spelling. The ascending order matters to the
    // prefix searches: a short key is visited before longer keys that begin with it.
    return M_hash_strvp_create(16, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED | M_HASH_STR_KEYS_SORTASC,
                               free_raid);
}

// Walks the RID/AID map in ascending key order.
template <typename F> void each_raid(const QZ_binranges *t, F f)
{
    if (t == nullptr || t->raids == nullptr)
        return;
    M_hash_strvp_enum_t *e = nullptr;
    if (M_hash_strvp_enumerate(t->raids, &e) == 0)
        return;
    const char *k = nullptr;
    void       *v = nullptr;
    while (M_hash_strvp_enumerate_next(t->raids, e, &k, &v)) {
        // f returns false to stop early; leaving by break still passes the clean-up of the
        // enumerator.
        if (!f(k, static_cast<const raid *>(v)))
            break;
    }
    M_hash_strvp_enumerate_free(e);
}

// Copies an entry's fields to the outputs given.
void put_entry(const QZ_binrange_entry_t &e, uint64_t *card_min, uint64_t *card_max, uint32_t *len_min,
               uint32_t *len_max, uint32_t *cardtype)
{
    if (card_min != nullptr)
        *card_min = e.card_min;
    if (card_max != nullptr)
        *card_max = e.card_max;
    if (len_min != nullptr)
        *len_min = e.len_min;
    if (len_max != nullptr)
        *len_max = e.len_max;
    if (cardtype != nullptr)
        *cardtype = e.cardtype;
}

// True when the table or one of its parents supports any of the types.
bool chain_supports(const QZ_binranges *table, uint32_t types)
{
    for (; table != nullptr; table = table->parent) {
        if (table->supports & types)
            return true;
    }
    return false;
}

// Sum of count(t) over the table and its parents.
template <typename F> size_t chain_sum(const QZ_binranges *table, F count)
{
    size_t n = 0;
    for (; table != nullptr; table = table->parent)
        n += count(table);
    return n;
}

// Looks up the first n characters of id, which need not end there; with n = 10 this finds the
// ten-character RID entry of a longer AID. Only this table is searched, not its parents.
const raid *raid_exact(const QZ_binranges *t, const char *id, size_t n)
{
    // A zero n counts as no match; QZ_binranges_cardtype passes it for ids too short to hold a
    // RID.
    if (t == nullptr || t->raids == nullptr || n == 0)
        return nullptr;
    char key[64];
    if (n >= sizeof(key))
        return nullptr;
    std::memcpy(key, id, n);
    key[n] = '\0';
    return static_cast<const raid *>(M_hash_strvp_get_direct(t->raids, key));
}

// Looks in one table only, leaving parents to the caller. The global list takes precedence over
// the table's own ranges, but is skipped for six-digit look-ups.
uint32_t account_type(const QZ_binranges *t, const char *account, bool six_digit, M_hash_dict_t **extra)
{
    const QZ_binrange_entry_t *e = nullptr;
    if (!six_digit)
        e = range_list_match(&t->global, account, false);
    if (e == nullptr)
        e = range_list_match(&t->ranges, account, six_digit);
    if (e == nullptr)
        return 0;
    // QZ_binranges_cardtype can call this twice with the same extra, so a dictionary from the
    // first call is released before it is replaced. The caller must therefore have set *extra to
    // null or a valid dictionary.
    if (extra != nullptr && e->extra != nullptr) {
        M_hash_dict_destroy(*extra);
        *extra = extra_dict(*e);
    }
    return e->cardtype;
}

void add_entry_line(M_buf_t *buf, const QZ_binrange_entry_t &e)
{
    entry_text(buf, e);
    M_buf_add_char(buf, '\n');
}

} // namespace

void zorvane::card::entry_text(M_buf_t *buf, const QZ_binrange_entry_t &e)
{
    // Undoes the padding done by parse_entry: a last digit goes as long as the low key ends in 0
    // and the high key in 9. 4111000000 to 4111999999 shrinks to 4111 on both sides and is written
    // once; 5100000000 to 5599999999 stops at 51-55.
    uint64_t lo     = e.card_min;
    uint64_t hi     = e.card_max;
    size_t   digits = 10;
    while (digits > 1 && lo % 10 == 0 && hi % 10 == 9) {
        lo /= 10;
        hi /= 10;
        digits--;
    }
    // The digit count goes along because leading zeros belong to a key: 0012 is just 12 as a
    // number.
    M_buf_add_uint_just(buf, lo, digits);
    if (hi != lo) {
        M_buf_add_char(buf, '-');
        M_buf_add_uint_just(buf, hi, digits);
    }
    M_buf_add_char(buf, ':');
    M_buf_add_uint(buf, e.len_min);
    if (e.len_max != e.len_min) {
        M_buf_add_char(buf, '-');
        M_buf_add_uint(buf, e.len_max);
    }
    M_buf_add_char(buf, ':');
    M_buf_add_str(buf, QZ_cardtype_to_str(e.cardtype));
    // Level 0 can be left out, as parse_entry reads a missing level as 0.
    if (e.pclevel != 0) {
        M_buf_add_char(buf, ':');
        M_buf_add_uint(buf, e.pclevel);
    }
}

void zorvane::card::each_raid_entry(const QZ_binranges *table, void (*f)(const char *, const raid *, void *),
                                    void *thunk)
{
    // Gives code outside this file a plain function pointer version of each_raid. The wrapper
    // returns true each time, so the walk can't be cut short, and parents are not visited.
    each_raid(table, [&](const char *k, const raid *r) {
        f(k, r, thunk);
        return true;
    });
}

namespace {

char *dump_list(const QZ_binranges *t, bool pclevel)
{
    M_buf_t *buf = M_buf_create();
    // Lists the table's own entries first, then those of each parent; each block is sorted in
    // itself, the whole is not.
    for (; t != nullptr; t = t->parent) {
        const range_list &l = pclevel ? t->pclevels : t->ranges;
        for (size_t i = 0; i < l.count; i++) {
            if (pclevel && l.items[i].pclevel == 0)
                continue;
            add_entry_line(buf, l.items[i]);
        }
    }
    // An empty listing is reported as null, not as an empty string.
    if (M_buf_len(buf) == 0) {
        M_buf_cancel(buf);
        return nullptr;
    }
    return M_buf_finish_str(buf, nullptr);
}

} // namespace

namespace zorvane::card {

// Copies the entry as it is, so its extra pointer now belongs to the list and is freed by
// range_list_clear. The keys array is not updated: call range_list_sort before the next
// range_list_match.
void range_list_push(range_list *l, const QZ_binrange_entry_t &e)
{
    if (l->count == l->cap) {
        const size_t cap = l->cap == 0 ? 16 : l->cap * 2;
        l->items         = static_cast<QZ_binrange_entry_t *>(M_realloc(l->items, cap * sizeof(QZ_binrange_entry_t)));
        l->cap           = cap;
    }
    l->items[l->count++] = e;
}

void range_list_reserve(range_list *l, size_t n)
{
    if (n <= l->cap)
        return;
    l->items = static_cast<QZ_binrange_entry_t *>(M_realloc(l->items, n * sizeof(QZ_binrange_entry_t)));
    l->cap   = n;
}

// Frees the extra data of each entry as well as the arrays, then resets the list to empty so that
// it can be filled again.
void range_list_clear(range_list *l)
{
    for (size_t i = 0; i < l->count; i++)
        M_free(l->items[i].extra);
    M_free(l->items);
    M_free(l->keys);
    *l = range_list{};
}

M_hash_dict_t *extra_dict(const QZ_binrange_entry_t &e)
{
    if (e.extra == nullptr)
        return nullptr;
    M_hash_dict_t *d = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    // extra is a run of terminated strings, key then value, closed by an empty key:
    // "a\0001\000b\0002\000\000" gives a = 1 and b = 2. The result is a new dictionary that the
    // list keeps no hold on.
    for (const char *p = e.extra; *p != '\0';) {
        const char *v = p + std::strlen(p) + 1;
        M_hash_dict_insert(d, p, v);
        p = v + std::strlen(v) + 1;
    }
    return d;
}

namespace {

// Total order of the stored ranges: by lowest key, highest key, then the
// lengths. For ranges that do not overlap it is the range order; unlike
// that order it stays a proper order when ranges do overlap, so sorting is
// well defined whatever a table holds.
bool range_less(const QZ_binrange_entry_t &a, const QZ_binrange_entry_t &b)
{
    if (a.card_min != b.card_min)
        return a.card_min < b.card_min;
    if (a.card_max != b.card_max)
        return a.card_max < b.card_max;
    if (a.len_min != b.len_min)
        return a.len_min < b.len_min;
    return a.len_max < b.len_max;
}

// Must follow each change of the items. An empty list gets no array, and range_list_match takes a
// null array as a list that can't be searched.
void rebuild_keys(range_list *l)
{
    M_free(l->keys);
    l->keys = nullptr;
    if (l->count == 0)
        return;
    l->keys = static_cast<uint64_t *>(M_malloc(l->count * sizeof(uint64_t)));
    for (size_t i = 0; i < l->count; i++)
        l->keys[i] = l->items[i].card_min;
}

} // namespace

void range_list_sort(range_list *l)
{
    // Tables often arrive in order, so one pass may be enough. Equal neighbours count as sorted,
    // because only a strictly smaller successor clears the flag.
    bool sorted = true;
    for (size_t i = 1; i < l->count && sorted; i++)
        sorted = !range_less(l->items[i], l->items[i - 1]);
    if (!sorted) {
        // stable merge sort: equal ranges keep the order they were given in
        const size_t         n   = l->count;
        QZ_binrange_entry_t *a   = l->items;
        QZ_binrange_entry_t *tmp = static_cast<QZ_binrange_entry_t *>(M_malloc(n * sizeof(QZ_binrange_entry_t)));
        // Merges runs of 1, 2, 4 and so on from the bottom up. With five entries the first pass
        // orders pairs, the second leaves a run of four plus one, the third joins them.
        for (size_t width = 1; width < n; width *= 2) {
            for (size_t lo = 0; lo < n; lo += 2 * width) {
                // Both bounds are capped at n for the last runs. With n = 5, width = 2 and lo = 4,
                // mid and hi are both 5 and the single entry is just copied.
                const size_t mid = lo + width < n ? lo + width : n;
                const size_t hi  = lo + 2 * width < n ? lo + 2 * width : n;
                size_t       i = lo, j = mid, k = lo;
                // The right run goes first only when strictly smaller, which is what makes the
                // sort stable.
                while (i < mid && j < hi)
                    tmp[k++] = range_less(a[j], a[i]) ? a[j++] : a[i++];
                while (i < mid)
                    tmp[k++] = a[i++];
                while (j < hi)
                    tmp[k++] = a[j++];
            }
            // Each pass ends with the result back in a, so the next pass and the caller read from
            // the same array. Extra pointers move with their entries and tmp never owns them.
            std::memcpy(a, tmp, n * sizeof(QZ_binrange_entry_t));
        }
        M_free(tmp);
    }
    rebuild_keys(l);
}

// Takes over the entries of src, extra data included, and leaves src empty on both paths, so the
// caller has nothing to clear. The result is sorted and ready for range_list_match.
void range_list_merge(range_list *dst, range_list *src)
{
    if (dst->count == 0) {
        // nothing to merge with: take the entries over as they are
        M_free(dst->items);
        M_free(dst->keys);
        *dst = *src;
        *src = range_list{};
        range_list_sort(dst);
        return;
    }
    range_list_reserve(dst, dst->count + src->count);
    for (size_t i = 0; i < src->count; i++)
        range_list_push(dst, src->items[i]);
    // Only the arrays go; range_list_clear here would free the extra data that dst now points to.
    M_free(src->items);
    M_free(src->keys);
    *src = range_list{};
    range_list_sort(dst);
}

// Returns a pointer into the list, good until the list is changed or cleared, or null when nothing
// fits. The list must have been sorted since its last change.
const QZ_binrange_entry_t *range_list_match(const range_list *l, const char *account, bool six_digit)
{
    if (account == nullptr || *account == '\0' || l->count == 0 || l->keys == nullptr)
        return nullptr;
    const size_t len   = std::strlen(account);
    const size_t width = six_digit ? 6 : 10;
    // Only the leading six or ten characters have to be digits, so an account masked after its
    // first six can be matched in six-digit form. The length test further down still uses the full
    // length.
    const size_t used  = len < width ? len : width;
    if (!all_digits(account, used))
        return nullptr;
    QZ_binrange_entry_t key{};
    // A short account is filled up with zeros: "4111" is looked up as 4111000000, or as 411100 in
    // six-digit form.
    key.card_min  = padded_key(account, used, '0', width);
    key.card_max  = key.card_min;
    key.len_min   = static_cast<uint32_t>(len > UINT32_MAX ? UINT32_MAX : len);
    key.len_max   = key.len_min;
    key.six_digit = six_digit ? 1 : 0;

    // The ranges that can hold the key start at or below its highest
    // ten-digit form: find the last such start, then look back over the
    // ranges starting in the key's own block (and the one before it).
    const uint64_t top   = six_digit ? key.card_min * 10000 + 9999 : key.card_min;
    // The six-digit key 411111 stands for the ten-digit block 4111110000 to 4111119999, and a
    // range starting anywhere in it is a candidate.
    const uint64_t floor = six_digit ? key.card_min * 10000 : 0;
    // Branch-free search for the number of starts at or below top, fetching
    // both halves' next probes ahead. It reads the entries themselves (the
    // key array only marks a sorted list): the entry found is then in cache.
    const QZ_binrange_entry_t *items = l->items;
    const QZ_binrange_entry_t *base  = items;
    size_t                     n     = l->count;
    // The last start at or below top, if there is one, stays within the n entries from base. When
    // the probe is above top, base stays and the upper part is dropped; otherwise base moves up to
    // the probe. Five entries shrink to 3, 2, then 1.
    while (n > 1) {
        const size_t half = n / 2;
        __builtin_prefetch(&base[half / 2].card_min);
        __builtin_prefetch(&base[half + half / 2].card_min);
        base = base[half].card_min <= top ? base + half : base;
        n -= half;
    }
    // Turns the position into a count. Only when even the first start lies above top is nothing
    // added, and then no range can hold the key.
    const size_t lo = static_cast<size_t>(base - items) + (base->card_min <= top ? 1 : 0);
    if (lo == 0)
        return nullptr;
    // Lower limit of the look-back. For ten digits it is the last candidate's start, so ranges
    // sharing that start are all tried; for six digits it is the start of the block.
    const uint64_t run = six_digit ? floor : items[lo - 1].card_min;
    for (size_t i = lo; i-- > 0;) {
        const QZ_binrange_entry_t *e = &l->items[i];
        // A key match isn't enough: the account length must also lie within the entry's limits, so
        // a 19-digit account passes over a range for 16 and may still match a neighbour with the
        // same start.
        if (compare_entries(&key, e) == 0 && key.len_min >= e->len_min && key.len_min <= e->len_max)
            return e;
        // Checked after the comparison, so one range starting below the limit is still tried
        // before the loop ends. Ranges further back are not reached, so the search counts on
        // ranges that don't enclose several later starts.
        if (items[i].card_min < run)
            break;
    }
    return nullptr;
}

// Reads one entry of the form card, lengths, type, level, with only the card part required.
// "510-559:16:MC:1" gives keys 5100000000 to 5599999999, length 16, type MC and level 1. The text
// needs no terminator, and pieces after the fourth are ignored.
bool parse_entry(const char *entry, size_t len, uint32_t default_cardtype, QZ_binrange_entry_t *out, char *error,
                 size_t error_len)
{
    const span all{entry, len};
    span       card{}, lens{}, type{}, level{};
    piece(all, ':', 0, &card);
    const bool has_lens  = piece(all, ':', 1, &lens);
    const bool has_type  = piece(all, ':', 2, &type);
    const bool has_level = piece(all, ':', 3, &level);
    // A missing piece and an empty one are treated alike from here on, and the views point at a
    // real string for the checks and messages below.
    if (!has_lens)
        lens = span{"", 0};
    if (!has_type)
        type = span{"", 0};
    if (!has_level)
        level = span{"", 0};

    span cmin{}, cmax{};
    // Splits at the first '-' only: "4-5-6" leaves "5-6" as the upper bound, which then fails the
    // digit check, and "4-" leaves an empty one, which fails too. Without a '-' both bounds are
    // the same.
    piece(card, '-', 0, &cmin);
    if (cmin.n < card.n)
        cmax = span{cmin.p + cmin.n + 1, card.n - cmin.n - 1};
    else
        cmax = cmin;

    span lmin{}, lmax{};
    // Remembered because absent lengths skip the digit checks and get 12 to 20 instead.
    bool lens_missing = lens.n == 0;
    piece(lens, '-', 0, &lmin);
    if (lmin.n < lens.n)
        lmax = span{lmin.p + lmin.n + 1, lens.n - lmin.n - 1};
    else
        lmax = lmin;

    if (cmin.n == 0 || !all_digits(cmin.p, cmin.n)) {
        set_error(error, error_len, "invalid card_min: '%.*s'", static_cast<int>(cmin.n), cmin.p);
        return false;
    }
    if (!all_digits(cmax.p, cmax.n) || cmax.n == 0) {
        set_error(error, error_len, "invalid card_max: '%.*s'", static_cast<int>(cmax.n), cmax.p);
        return false;
    }
    // Both bounds are padded to ten digits below, so they must start out equally long: "4-41" is
    // refused here instead of being read as 4000000000 to 4199999999.
    if (cmin.n != cmax.n) {
        set_error(error, error_len, "card_min and card_max must be the same number of digits: %.*s vs %.*s",
                  static_cast<int>(cmin.n), cmin.p, static_cast<int>(cmax.n), cmax.p);
        return false;
    }
    if (!lens_missing && (lmin.n == 0 || !all_digits(lmin.p, lmin.n))) {
        set_error(error, error_len, "invalid len_min: '%.*s'", static_cast<int>(lmin.n), lmin.p);
        return false;
    }
    if (!lens_missing && (lmax.n == 0 || !all_digits(lmax.p, lmax.n))) {
        set_error(error, error_len, "invalid len_max: '%.*s'", static_cast<int>(lmax.n), lmax.p);
        return false;
    }
    if (!all_letters(type.p, type.n)) {
        set_error(error, error_len, "invalid card type: '%.*s'", static_cast<int>(type.n), type.p);
        return false;
    }
    if (!all_digits(level.p, level.n)) {
        set_error(error, error_len, "invalid pclevel: '%.*s'", static_cast<int>(level.n), level.p);
        return false;
    }
    // The default only applies when the entry has no type. A default of 0 makes the type
    // compulsory, since 0 is refused below.
    uint32_t cardtype = default_cardtype;
    if (type.n > 0) {
        char name[32];
        M_snprintf(name, sizeof(name), "%.*s", static_cast<int>(type.n), type.p);
        // A name too long for the buffer was cut above; it is refused outright so that the cut
        // form can't match a known type.
        cardtype = type.n < sizeof(name) ? QZ_cardtype_fromstr(name) : 0;
    }
    if (cardtype == 0) {
        set_error(error, error_len, "unrecognized cardtype: %.*s", static_cast<int>(type.n), type.p);
        return false;
    }
    // An empty level gives 0, and a huge number saturates and is refused by the same test.
    const uint64_t pclevel = digits_value(level.p, level.n);
    if (pclevel > 2) {
        set_error(error, error_len, "pclevel unrecognized: '%.*s", static_cast<int>(level.n), level.p);
        return false;
    }
    const uint64_t len_min = lens_missing ? 12 : digits_value(lmin.p, lmin.n);
    const uint64_t len_max = lens_missing ? 20 : digits_value(lmax.p, lmax.n);
    if (len_min < 6 || len_min > 30) {
        set_error(error, error_len, "len_min out of range: '%.*s'", static_cast<int>(lmin.n), lmin.p);
        return false;
    }
    if (len_max < 6 || len_max > 30) {
        set_error(error, error_len, "len_max out of range: '%.*s'", static_cast<int>(lmax.n), lmax.p);
        return false;
    }
    if (len_min > len_max) {
        set_error(error, error_len, "len_min must be <= len_max: %.*s vs %.*s", static_cast<int>(lmin.n), lmin.p,
                  static_cast<int>(lmax.n), lmax.p);
        return false;
    }
    // Bounds longer than ten digits are cut to their first ten, so order is judged on the keys:
    // "55-51" gives 5500000000 and 5199999999 and is refused.
    const uint64_t kmin = padded_key(cmin.p, cmin.n, '0', 10);
    const uint64_t kmax = padded_key(cmax.p, cmax.n, '9', 10);
    if (kmin > kmax) {
        set_error(error, error_len, "card_min must be <= card_max: %.*s vs %.*s", static_cast<int>(cmin.n), cmin.p,
                  static_cast<int>(cmax.n), cmax.p);
        return false;
    }
    *out          = QZ_binrange_entry_t{};
    // Reached only when all checks have passed, so a failed parse leaves the caller's entry alone.
    // Fields not set here, such as extra, are zero from the reset above.
    out->card_min = kmin;
    out->card_max = kmax;
    out->len_min  = static_cast<uint32_t>(len_min);
    out->len_max  = static_cast<uint32_t>(len_max);
    out->cardtype = cardtype;
    out->pclevel  = static_cast<uint32_t>(pclevel);
    return true;
}

// Reads many entries, separated by ';' or line ends, and appends them unsorted to out. It is all
// or nothing: on failure out is cleared, including anything it held before, so callers pass a
// fresh list.
bool parse_ranges(const char *text, uint32_t default_cardtype, range_list *out, char *error, size_t error_len)
{
    // Clean-up: comments out, blanks out, line ends become separators.
    M_buf_t *clean      = M_buf_create();
    bool     in_comment = false;
    for (const char *p = text; *p != '\0'; p++) {
        const char c = *p;
        if (c == '\n') {
            in_comment = false;
            // Blank or comment-only lines add no separator. "4:16:VISA # x" followed by a line
            // "51-55:16:MC" becomes "4:16:VISA;51-55:16:MC".
            const size_t n = M_buf_len(clean);
            if (n > 0 && M_buf_peek(clean)[n - 1] != ';')
                M_buf_add_char(clean, ';');
            continue;
        }
        // Blanks are dropped wherever they stand, even inside a number: "41 11" reads as 4111.
        if (in_comment || c == ' ' || c == '\t' || c == '\r')
            continue;
        if (c == '#') {
            in_comment = true;
            continue;
        }
        M_buf_add_char(clean, c);
    }
    const char *s     = M_buf_peek(clean);
    const size_t n    = M_buf_len(clean);
    bool         ok   = true;
    size_t       start = 0;
    // The step at i == n closes the last entry, which needs no separator after it.
    for (size_t i = 0; i <= n && ok; i++) {
        if (i < n && s[i] != ';')
            continue;
        // Empty stretches, as in "4;;5", are skipped and are not an error.
        if (i > start) {
            QZ_binrange_entry_t e;
            ok = parse_entry(s + start, i - start, default_cardtype, &e, error, error_len);
            if (ok)
                range_list_push(out, e);
        }
        start = i + 1;
    }
    M_buf_cancel(clean);
    // Text made up of comments or separators alone gets this far without an entry and counts as a
    // failure.
    if (ok && out->count == 0) {
        set_error(error, error_len, "no ranges specified");
        ok = false;
    }
    if (!ok)
        range_list_clear(out);
    return ok;
}

// Works in two stages, so that rows for the same id, such as one for contact and one for
// contactless, are joined before they touch the table. Within one call the last row decides the
// card type; fields left unset keep what the table already has.
void merge_raid_rows(QZ_binranges *table, const raid_row *rows, size_t count)
{
    // gather per id, then merge each into the map
    M_hash_strvp_t *gathered = raid_map_create();
    for (size_t i = 0; i < count; i++) {
        const raid_row &r = rows[i];
        raid           *g = static_cast<raid *>(M_hash_strvp_get_direct(gathered, r.id));
        if (g == nullptr) {
            g = static_cast<raid *>(M_malloc_zero(sizeof(raid)));
            M_hash_strvp_insert(gathered, r.id, g);
        }
        g->cardtype = QZ_cardtype_fromstr(r.cardtype);
        if (r.display_name != nullptr && *r.display_name != '\0')
            M_snprintf(r.is_contactless ? g->cless_name : g->name, sizeof(g->name), "%s", r.display_name);
        // Bit 1 stands for contact and bit 2 for contactless, so an id with both kinds of row ends
        // up with 3.
        g->interfaces |= r.is_contactless ? 2u : 1u;
        // Three states: 0 not stated, 1 allowed, 2 refused. The merge below needs the 0 to tell
        // silence from a refusal.
        if (r.fallback_allowed != nullptr && *r.fallback_allowed != '\0')
            g->fallback = M_str_istrue(r.fallback_allowed) ? 1u : 2u;
        if (r.commondebit_always_debit)
            g->cd_always_debit = 1;
    }
    if (table->raids == nullptr)
        table->raids = raid_map_create();
    M_hash_strvp_enum_t *e = nullptr;
    if (M_hash_strvp_enumerate(gathered, &e) > 0) {
        const char *k = nullptr;
        void       *v = nullptr;
        while (M_hash_strvp_enumerate_next(gathered, e, &k, &v)) {
            const raid *g   = static_cast<const raid *>(v);
            raid       *dst = static_cast<raid *>(M_hash_strvp_get_direct(table->raids, k));
            // The table gets a raid of its own and fields are copied one by one, because the
            // gathered map is destroyed with its values at the end.
            if (dst == nullptr) {
                dst = static_cast<raid *>(M_malloc_zero(sizeof(raid)));
                M_hash_strvp_insert(table->raids, k, dst);
            }
            if (g->cardtype != 0)
                dst->cardtype = g->cardtype;
            if (g->name[0] != '\0')
                M_snprintf(dst->name, sizeof(dst->name), "%s", g->name);
            if (g->cless_name[0] != '\0')
                M_snprintf(dst->cless_name, sizeof(dst->cless_name), "%s", g->cless_name);
            if (g->fallback != 0)
                dst->fallback = g->fallback;
            // This flag and the interface bits are only ever added to; clearing the RID/AID map is
            // the way to take them back.
            if (g->cd_always_debit != 0)
                dst->cd_always_debit = 1;
            dst->interfaces |= g->interfaces;
        }
        M_hash_strvp_enumerate_free(e);
    }
    M_hash_strvp_destroy(gathered, true);
}

// Lets other code fill the global list directly. It must call range_list_sort afterwards, and the
// entries' extra data must come from the allocator that M_free belongs to.
range_list *global_list(QZ_binranges *table) { return &table->global; }

} // namespace zorvane::card

extern "C" {

const char *QZ_cardtype_to_str(uint32_t cardtype)
{
    // Matches whole values only, so a mix of type bits that has no row of its own is written as
    // UNKNOWN.
    for (const auto &n : k_names) {
        if (n.type == cardtype)
            return n.name;
    }
    return "UNKNOWN";
}

uint32_t QZ_cardtype_from_str(const char *str)
{
    if (str == nullptr || *str == '\0')
        return 0;
    // the group of the three debit types is written USDEBIT; both spellings
    // read back
    if (M_str_caseeq(str, "USDEBT"))
        return QZ_CARDTYPE_USDEBIT;
    if (M_str_caseeq(str, "ALLEBT"))
        return QZ_CARDTYPE_EBT;
    for (const auto &n : k_names) {
        if (M_str_caseeq(str, n.name))
            return n.type;
    }
    return 0;
}

// Not the same as QZ_cardtype_from_str: this one reads the short table, so it knows DEBIT but
// returns 0 for group names such as ALL or ALLDEBIT. Range text and RID/AID rows go through here.
uint32_t QZ_cardtype_fromstr(const char *str)
{
    if (str == nullptr)
        return 0;
    for (const auto &n : k_type_map) {
        if (M_str_caseeq(str, n.name))
            return n.type;
    }
    return 0;
}

const char *QZ_pclevel_to_str(uint32_t pclevel)
{
    switch (pclevel) {
        case 1:
            return "1";
        case 2:
            return "2";
        default:
            return "0";
    }
}

// Accepts exactly "1" or "2"; anything else, "01" and null included, is level 0.
uint32_t QZ_pclevel_from_str(const char *str)
{
    if (str != nullptr && std::strcmp(str, "1") == 0)
        return 1;
    if (str != nullptr && std::strcmp(str, "2") == 0)
        return 2;
    return 0;
}

int QZ_binranges_compare(const QZ_binrange_entry_t *a, const QZ_binrange_entry_t *b)
{
    return compare_entries(a, b);
}

// The parent is borrowed and must outlive the child or be detached first. A null parent makes a
// table that stands alone.
QZ_binranges *QZ_binranges_create_child(QZ_binranges *parent)
{
    QZ_binranges *t = static_cast<QZ_binranges *>(M_malloc_zero(sizeof(QZ_binranges)));
    t->parent       = parent;
    return t;
}

void QZ_binranges_attach_parent(QZ_binranges *table, QZ_binranges *parent)
{
    // Look-ups climb until they meet a null parent, so the chain must never lead back to itself;
    // the direct case is ignored here.
    if (table != nullptr && table != parent)
        table->parent = parent;
}

void QZ_binranges_destroy(QZ_binranges *table)
{
    if (table == nullptr)
        return;
    range_list_clear(&table->ranges);
    range_list_clear(&table->pclevels);
    range_list_clear(&table->global);
    if (table->raids != nullptr)
        M_hash_strvp_destroy(table->raids, true);
    M_free(table);
}

QZ_binranges_result_t QZ_binranges_create(QZ_binranges **out, const char *ranges, const char *pclevels,
                                          const char *raids, char *error, size_t error_len)
{
    clear_error(error, error_len);
    if (out == nullptr)
        return QZ_BINRANGES_INVALID_USE;
    // Sections that are null or empty are skipped, and the first one that fails decides the
    // result. The default type 0 means that range and level entries must each name their type.
    return build_table(out, [&](QZ_binranges *t) {
        if (ranges != nullptr && *ranges != '\0' && !QZ_binranges_add_range(t, ranges, 0, error, error_len))
            return QZ_BINRANGES_BAD_RANGE;
        if (pclevels != nullptr && *pclevels != '\0' && !QZ_binranges_add_pclevel(t, pclevels, 0, error, error_len))
            return QZ_BINRANGES_BAD_PCLEVEL;
        if (raids != nullptr && *raids != '\0' && !QZ_binranges_add_raid(t, raids, error, error_len))
            return QZ_BINRANGES_BAD_RAID;
        return QZ_BINRANGES_SUCCESS;
    });
}

bool QZ_binranges_add_range_level(QZ_binranges *table, const char *ranges, uint32_t default_cardtype, bool pclevel,
                                  char *error, size_t error_len)
{
    clear_error(error, error_len);
    if (table == nullptr) {
        set_error(error, error_len, "Invalid use");
        return false;
    }
    if (ranges == nullptr || *ranges == '\0') {
        set_error(error, error_len, "Range data is empty");
        return false;
    }
    // Parsed into a list of its own first, so faulty text leaves the table unchanged. After the
    // merge that list is empty and needs no clearing.
    range_list parsed;
    if (!parse_ranges(ranges, default_cardtype, &parsed, error, error_len))
        return false;
    range_list_merge(pclevel ? &table->pclevels : &table->ranges, &parsed);
    return true;
}

bool QZ_binranges_add_range(QZ_binranges *table, const char *ranges, uint32_t default_cardtype, char *error,
                            size_t error_len)
{
    return QZ_binranges_add_range_level(table, ranges, default_cardtype, false, error, error_len);
}

bool QZ_binranges_add_pclevel(QZ_binranges *table, const char *ranges, uint32_t default_cardtype, char *error,
                              size_t error_len)
{
    return QZ_binranges_add_range_level(table, ranges, default_cardtype, true, error, error_len);
}

// Changes this table only. Switching a child off doesn't hide a parent that supports the type,
// since QZ_binranges_supports_interac asks the whole chain.
void QZ_binranges_set_supports_interac(QZ_binranges *table, bool on)
{
    if (table != nullptr)
        table->supports = on ? (table->supports | QZ_CARDTYPE_INTERAC) : (table->supports & ~QZ_CARDTYPE_INTERAC);
}

void QZ_binranges_set_supports_ebt(QZ_binranges *table, bool on)
{
    if (table != nullptr)
        table->supports = on ? (table->supports | QZ_CARDTYPE_EBT) : (table->supports & ~QZ_CARDTYPE_EBT);
}

void QZ_binranges_set_supports_debit(QZ_binranges *table, bool on)
{
    if (table != nullptr)
        table->supports = on ? (table->supports | SUPPORT_DEBIT) : (table->supports & ~SUPPORT_DEBIT);
}

void QZ_binranges_clear_range(QZ_binranges *table)
{
    if (table == nullptr)
        return;
    range_list_clear(&table->ranges);
    // The support bits go with the ranges, so they have to be set again after a reload; clearing
    // the levels or the RID/AID map keeps them.
    table->supports = 0;
}

void QZ_binranges_clear_pclevel(QZ_binranges *table)
{
    if (table != nullptr)
        range_list_clear(&table->pclevels);
}

void QZ_binranges_clear_global(QZ_binranges *table)
{
    if (table == nullptr)
        return;
    range_list_clear(&table->global);
    // Resets all support bits here too, although the table's own ranges stay.
    table->supports = 0;
}

void QZ_binranges_clear_raids(QZ_binranges *table)
{
    if (table == nullptr || table->raids == nullptr)
        return;
    M_hash_strvp_destroy(table->raids, true);
    // Null makes the walks see an empty map and lets merge_raid_rows create a new one.
    table->raids = nullptr;
}

// Searches this table only. Longer ids are first matched against AID keys that are a prefix of
// them, and the ten-character RID is the fallback. With all_matches the types of all matching keys
// are combined with OR; otherwise the first match in key order, the shortest prefix, decides.
uint32_t QZ_binranges_cardtype_from_raid(const QZ_binranges *table, const char *id, bool all_matches)
{
    if (table == nullptr || id == nullptr || *id == '\0')
        return 0;
    const size_t idlen  = std::strlen(id);
    uint32_t     result = 0;
    if (idlen > 10 || all_matches) {
        each_raid(table, [&](const char *key, const raid *r) {
            const size_t klen = std::strlen(key);
            // Ten-character keys are RIDs and are left to the fallback unless the id itself has
            // ten characters. For A0000000031010 the key A00000000310 matches here, while
            // A000000003 is passed over.
            if ((klen == 10 && idlen != 10) || klen > idlen || !M_str_caseeq_max(key, id, klen))
                return true;
            result |= r->cardtype;
            return all_matches;
        });
    }
    if (result == 0) {
        // Ids shorter than ten characters must equal a key in full.
        const raid *r = raid_exact(table, id, idlen < 10 ? idlen : 10);
        if (r != nullptr)
            result = r->cardtype;
    }
    return result;
}

uint32_t QZ_binranges_cardtype_from_account(const QZ_binranges *table, const char *account, bool six_digit,
                                            M_hash_dict_t **extra)
{
    // Set before any return, so the caller can test *extra whatever the outcome. A dictionary
    // handed back is the caller's to destroy.
    if (extra != nullptr)
        *extra = nullptr;
    if (table == nullptr)
        return 0;
    return account_type(table, account, six_digit, extra);
}

// Combines both sources: the RID/AID is resolved first and usually wins, and the account fills in
// when there is no id or refines a plain DEBIT.
uint32_t QZ_binranges_cardtype(const QZ_binranges *table, const char *account, bool six_digit, const char *raid_id,
                               M_hash_dict_t **extra)
{
    if (extra != nullptr)
        *extra = nullptr;
    const bool has_acct = account != nullptr && *account != '\0';
    const bool has_raid = raid_id != nullptr && *raid_id != '\0';
    // Either input alone is enough, but an id that isn't hex gives 0 even when the account would
    // match.
    if (table == nullptr || (!has_acct && !has_raid) || (has_raid && !M_str_ishex(raid_id)))
        return 0;
    const QZ_binranges *t        = table;
    uint32_t            aid_type = 0;
    if (has_raid) {
        // Climbs to the nearest table that knows the id. t stays on that table, so the account
        // look-up below starts there and not at the table passed in. An id unknown to the whole
        // chain gives 0, with or without an account.
        for (;;) {
            aid_type = QZ_binranges_cardtype_from_raid(t, raid_id, false);
            if (aid_type != 0)
                break;
            t = t->parent;
            if (t == nullptr)
                return 0;
        }
        if (!has_acct)
            return aid_type;
    }
    uint32_t acct_type = account_type(t, account, six_digit, extra);
    // Goes one level up from t and no further.
    if (acct_type == 0 && t->parent != nullptr)
        acct_type = account_type(t->parent, account, six_digit, extra);
    // A general debit AID says nothing about the brand, so account and RID are asked. With an
    // account type of VISA the result is VISADEBIT; for a US common debit id the account's own
    // type is returned as it is.
    if (aid_type == QZ_CARDTYPE_DEBIT) {
        if (QZ_card_is_uscommondebit(raid_id))
            return acct_type != 0 ? acct_type : static_cast<uint32_t>(QZ_CARDTYPE_DEBIT);
        // Ids under ten characters pass 0, which raid_exact answers with null; passing 10 would
        // copy beyond the end of the string.
        const raid    *rid      = raid_exact(t, raid_id, std::strlen(raid_id) < 10 ? 0 : 10);
        const uint32_t rid_type = rid != nullptr ? rid->cardtype : 0;
        if (acct_type == QZ_CARDTYPE_VISA || rid_type == QZ_CARDTYPE_VISA)
            return QZ_CARDTYPE_VISADEBIT;
        if (acct_type == QZ_CARDTYPE_MC || rid_type == QZ_CARDTYPE_MC)
            return QZ_CARDTYPE_MCDEBIT;
        return QZ_CARDTYPE_DEBIT;
    }
    return aid_type != 0 ? aid_type : acct_type;
}

// The nearest table with a matching entry decides, and in each table the global list comes before
// the levels. A global entry of level 0 also ends the search.
uint32_t QZ_binranges_pclevel(const QZ_binranges *table, const char *account, bool six_digit)
{
    for (const QZ_binranges *t = table; t != nullptr; t = t->parent) {
        if (!six_digit) {
            const QZ_binrange_entry_t *g = range_list_match(&t->global, account, false);
            if (g != nullptr)
                return g->pclevel;
        }
        const QZ_binrange_entry_t *p = range_list_match(&t->pclevels, account, six_digit);
        if (p != nullptr)
            return p->pclevel;
    }
    return 0;
}

// Returns a pointer into the table's RID/AID data, so it is good only until that data is changed
// or cleared. An empty name is reported as null.
const char *QZ_binranges_raid_display_name(const QZ_binranges *table, const char *aid, bool contactless)
{
    if (table == nullptr || aid == nullptr)
        return nullptr;
    const size_t aidlen = std::strlen(aid);
    const char  *name   = nullptr;
    if (aidlen > 10) {
        each_raid(table, [&](const char *key, const raid *r) {
            const size_t klen = std::strlen(key);
            if (klen == 10 || klen > aidlen || !M_str_caseeq_max(key, aid, klen))
                return true;
            name = contactless ? r->cless_name : r->name;
            // The first matching prefix ends the walk even when its name is empty; the RID's name
            // is then tried below.
            return false;
        });
    }
    if ((name == nullptr || *name == '\0') && aidlen >= 10) {
        const raid *r = raid_exact(table, aid, 10);
        if (r != nullptr)
            name = contactless ? r->cless_name : r->name;
    }
    return name != nullptr && *name != '\0' ? name : nullptr;
}

// Asks the AID entries of this card type, leaving out ten-character RIDs. A single entry that
// allows fallback outweighs others that refuse it; entries without a setting don't count.
bool QZ_binranges_cardtype_fallback_allowed(const QZ_binranges *table, uint32_t cardtype)
{
    if (table == nullptr)
        return false;
    bool any_setting = false;
    bool allowed     = false;
    each_raid(table, [&](const char *key, const raid *r) {
        if (std::strlen(key) != 10 && r->cardtype == cardtype && r->fallback != 0) {
            any_setting = true;
            if (r->fallback == 1)
                allowed = true;
        }
        return true;
    });
    if (any_setting)
        return allowed;
    // With no setting for the type itself, the DEBIT entries decide if this table supports debit.
    // The repeated call passes DEBIT, which fails this test, so it goes one level deep at most.
    if (cardtype != QZ_CARDTYPE_DEBIT && (table->supports & SUPPORT_DEBIT) != 0)
        return QZ_binranges_cardtype_fallback_allowed(table, QZ_CARDTYPE_DEBIT);
    return false;
}

bool QZ_binranges_commondebit_always_debit(const QZ_binranges *table, const char *aid)
{
    if (table == nullptr || !QZ_card_is_uscommondebit(aid))
        return false;
    const size_t aidlen = std::strlen(aid);
    // An entry for the full id settles the matter even when its flag is off; the RID is consulted
    // only when there is none.
    const raid  *exact  = raid_exact(table, aid, aidlen);
    if (exact != nullptr)
        return exact->cd_always_debit != 0;
    bool result = false;
    each_raid(table, [&](const char *key, const raid *r) {
        const size_t klen = std::strlen(key);
        // The full comparison still matters for ids of 64 characters or more, which raid_exact
        // turns down.
        if (M_str_caseeq(key, aid) || (klen == 10 && M_str_caseeq_max(key, aid, 10))) {
            result = r->cd_always_debit != 0;
            return false;
        }
        return true;
    });
    return result;
}

bool QZ_binranges_supports_interac(const QZ_binranges *table) { return chain_supports(table, QZ_CARDTYPE_INTERAC); }

bool QZ_binranges_supports_ebt(const QZ_binranges *table) { return chain_supports(table, QZ_CARDTYPE_EBT); }

bool QZ_binranges_supports_debit(const QZ_binranges *table) { return chain_supports(table, SUPPORT_DEBIT); }

size_t QZ_binranges_num_ranges(const QZ_binranges *table)
{
    return chain_sum(table, [](const QZ_binranges *t) { return t->ranges.count; });
}

size_t QZ_binranges_num_pclevel(const QZ_binranges *table)
{
    return chain_sum(table, [](const QZ_binranges *t) { return t->pclevels.count; });
}

size_t QZ_binranges_num_global(const QZ_binranges *table)
{
    return chain_sum(table, [](const QZ_binranges *t) { return t->global.count; });
}

size_t QZ_binranges_num_raids(const QZ_binranges *table)
{
    // An id present in both a child and its parent is counted twice.
    return chain_sum(table,
                     [](const QZ_binranges *t) { return t->raids != nullptr ? M_hash_strvp_num_keys(t->raids) : 0; });
}

// Indexes run through the table's own ranges and then on into its parents, up to
// QZ_binranges_num_ranges. With 3 ranges here and 2 in the parent, index 4 is the parent's second.
// Adding ranges sorts the list again and can shift them.
bool QZ_binranges_range_data_at(const QZ_binranges *table, size_t idx, uint64_t *card_min, uint64_t *card_max,
                                uint32_t *len_min, uint32_t *len_max, uint32_t *cardtype)
{
    for (; table != nullptr; table = table->parent) {
        if (idx < table->ranges.count) {
            put_entry(table->ranges.items[idx], card_min, card_max, len_min, len_max, cardtype);
            return true;
        }
        idx -= table->ranges.count;
    }
    return false;
}

bool QZ_binranges_range_data(const char *range, uint32_t default_cardtype, uint64_t *card_min, uint64_t *card_max,
                             uint32_t *len_min, uint32_t *len_max, uint32_t *cardtype)
{
    if (range == nullptr)
        return false;
    QZ_binrange_entry_t e;
    // Takes a single bare entry: comments, blanks and separators are handled only by parse_ranges.
    // On failure the outputs stay untouched.
    if (!parse_entry(range, std::strlen(range), default_cardtype, &e, nullptr, 0))
        return false;
    put_entry(e, card_min, card_max, len_min, len_max, cardtype);
    return true;
}

uint32_t QZ_binranges_cardtype_from_range(const char *ranges, const char *account, uint32_t default_cardtype,
                                          bool six_digit)
{
    if (ranges == nullptr || *ranges == '\0')
        return 0;
    range_list l;
    if (!parse_ranges(ranges, default_cardtype, &l, nullptr, 0))
        return 0;
    // Needed even for a single range, because range_list_match refuses a list without its keys
    // array.
    range_list_sort(&l);
    const QZ_binrange_entry_t *e    = range_list_match(&l, account, six_digit);
    // Read out before the list is cleared, as e points into it.
    const uint32_t             type = e != nullptr ? e->cardtype : 0;
    range_list_clear(&l);
    return type;
}

bool QZ_binranges_validate_range(const char *ranges, char *error, size_t error_len)
{
    clear_error(error, error_len);
    if (ranges == nullptr || *ranges == '\0')
        return true;
    range_list l;
    const bool ok = parse_ranges(ranges, QZ_CARDTYPE_GIFT, &l, error, error_len);
    range_list_clear(&l);
    return ok;
}

char *QZ_binranges_dump_ranges(const QZ_binranges *table) { return dump_list(table, false); }

char *QZ_binranges_dump_pclevel(const QZ_binranges *table) { return dump_list(table, true); }

} // extern "C"
