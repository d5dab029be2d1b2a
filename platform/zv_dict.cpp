// The host's dictionaries: a sorted array of typed entries.
#include <zorvane/zv_dict.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

struct entry {
    char           *key;
    zv_value_type_t type;
    char           *text; // string values and the kind of other objects
    int64_t         i;
    uint64_t        u;
    double          r;
    size_t          seq;  // order of setting, for entries not yet sorted in
};

} // namespace

// Entries are kept sorted by key. A key that does not sort after the last one
// is appended and the array marked unsorted; the first read sorts it once
// (the latest setting of a key wins), so building a dictionary of n keys in
// any order costs n log n, not n squared.
struct zv_dict {
    entry            *items = nullptr;
    size_t            len   = 0;
    size_t            cap   = 0;
    size_t            seq   = 0;
    std::atomic<bool> unsorted{false};
    std::mutex        sort_lock; // readers of one dictionary on several threads
};

namespace {

void entry_clear(entry *e)
{
    M_free(e->key);
    M_free(e->text);
    std::memset(e, 0, sizeof(*e));
}

// Index of the key, or where it would go (*found false). Sorted arrays only.
size_t find(const zv_dict *d, const char *key, bool *found)
{
    size_t lo = 0;
    size_t hi = d->len;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int    c   = std::strcmp(d->items[mid].key, key);
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = false;
    return lo;
}

// Sorts the entries set out of order and keeps the latest of each key.
void sort_in(const zv_dict *cd)
{
    auto *d = const_cast<zv_dict *>(cd);
    if (!d->unsorted.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> hold(d->sort_lock);
    if (!d->unsorted.load(std::memory_order_relaxed))
        return;
    // In place (no scratch memory outside the library's allocator).
    std::sort(d->items, d->items + d->len, [](const entry &a, const entry &b) {
        const int c = std::strcmp(a.key, b.key);
        return c != 0 ? c < 0 : a.seq < b.seq;
    });
    size_t out = 0;
    for (size_t i = 0; i < d->len; i++) {
        if (i + 1 < d->len && std::strcmp(d->items[i].key, d->items[i + 1].key) == 0) {
            entry_clear(&d->items[i]);
            continue;
        }
        if (out != i) {
            d->items[out] = d->items[i];
            std::memset(&d->items[i], 0, sizeof(entry));
        }
        out++;
    }
    d->len = out;
    d->unsorted.store(false, std::memory_order_release);
}

// The entry for the key, emptied (its key kept) or newly made.
entry *slot(zv_dict *d, const char *key)
{
    if (!d->unsorted.load(std::memory_order_relaxed)) {
        bool   found = false;
        size_t idx   = d->len == 0 || std::strcmp(d->items[d->len - 1].key, key) < 0 ? d->len : find(d, key, &found);
        if (found) {
            M_free(d->items[idx].text);
            d->items[idx].text = nullptr;
            d->items[idx].seq  = d->seq++;
            return &d->items[idx];
        }
        if (idx != d->len)
            d->unsorted.store(true, std::memory_order_relaxed);
    }
    if (d->len == d->cap) {
        const size_t cap = d->cap == 0 ? 8 : d->cap * 2;
        d->items         = static_cast<entry *>(M_realloc_zero(d->items, cap * sizeof(entry)));
        d->cap           = cap;
    }
    entry *e = &d->items[d->len++];
    std::memset(e, 0, sizeof(entry));
    e->key = M_strdup(key);
    e->seq = d->seq++;
    return e;
}

const entry *at(const zv_dict *d, size_t idx)
{
    if (d == nullptr)
        return nullptr;
    sort_in(d);
    if (idx >= d->len)
        return nullptr;
    return &d->items[idx];
}

const entry *get(const zv_dict *d, const char *key)
{
    if (d == nullptr || key == nullptr)
        return nullptr;
    sort_in(d);
    bool         found = false;
    const size_t idx   = find(d, key, &found);
    return found ? &d->items[idx] : nullptr;
}

// Shortest text that reads back as the same number.
char *real_text(double v)
{
    if (std::isnan(v))
        return M_strdup("nan");
    if (std::isinf(v))
        return M_strdup(v < 0 ? "-inf" : "inf");
    char buf[64];
    for (int prec = 1; prec <= 17; prec++) {
        std::snprintf(buf, sizeof(buf), "%.*g", prec, v);
        if (std::strtod(buf, nullptr) == v)
            break;
    }
    return M_strdup(buf);
}

} // namespace

extern "C" {

zv_dict_t *zv_dict_create(void)
{
    return new (M_malloc_zero(sizeof(zv_dict_t))) zv_dict_t();
}

void zv_dict_destroy(zv_dict_t *d)
{
    if (d == nullptr)
        return;
    for (size_t i = 0; i < d->len; i++)
        entry_clear(&d->items[i]);
    M_free(d->items);
    d->~zv_dict();
    M_free(d);
}

bool zv_dict_set_string(zv_dict_t *d, const char *key, const char *val)
{
    if (d == nullptr || key == nullptr || val == nullptr)
        return false;
    entry *e = slot(d, key);
    e->type  = ZV_VALUE_STRING;
    e->text  = M_strdup(val);
    return true;
}

bool zv_dict_set_int(zv_dict_t *d, const char *key, int64_t val)
{
    if (d == nullptr || key == nullptr)
        return false;
    entry *e = slot(d, key);
    e->type  = ZV_VALUE_INT;
    e->i     = val;
    return true;
}

bool zv_dict_set_uint(zv_dict_t *d, const char *key, uint64_t val)
{
    if (d == nullptr || key == nullptr)
        return false;
    entry *e = slot(d, key);
    e->type  = ZV_VALUE_UINT;
    e->u     = val;
    return true;
}

bool zv_dict_set_real(zv_dict_t *d, const char *key, double val)
{
    if (d == nullptr || key == nullptr)
        return false;
    entry *e = slot(d, key);
    e->type  = ZV_VALUE_REAL;
    e->r     = val;
    return true;
}

bool zv_dict_set_bool(zv_dict_t *d, const char *key, bool val)
{
    if (d == nullptr || key == nullptr)
        return false;
    entry *e = slot(d, key);
    e->type  = ZV_VALUE_BOOL;
    e->u     = val ? 1 : 0;
    return true;
}

bool zv_dict_set_other(zv_dict_t *d, const char *key, const char *kind)
{
    if (d == nullptr || key == nullptr)
        return false;
    entry *e = slot(d, key);
    e->type  = ZV_VALUE_OTHER;
    e->text  = M_strdup(kind != nullptr ? kind : "");
    return true;
}

size_t zv_dict_len(const zv_dict_t *d)
{
    if (d == nullptr)
        return 0;
    sort_in(d);
    return d->len;
}

const char *zv_dict_key_at(const zv_dict_t *d, size_t idx)
{
    const entry *e = at(d, idx);
    return e != nullptr ? e->key : nullptr;
}

zv_value_type_t zv_dict_type_at(const zv_dict_t *d, size_t idx)
{
    const entry *e = at(d, idx);
    return e != nullptr ? e->type : ZV_VALUE_NONE;
}

char *zv_dict_text_at(const zv_dict_t *d, size_t idx)
{
    const entry *e = at(d, idx);
    if (e == nullptr)
        return nullptr;
    char *out = nullptr;
    switch (e->type) {
        case ZV_VALUE_STRING:
            return M_strdup(e->text);
        case ZV_VALUE_INT:
            M_asprintf(&out, "%lld", static_cast<long long>(e->i));
            return out;
        case ZV_VALUE_UINT:
            M_asprintf(&out, "%llu", static_cast<unsigned long long>(e->u));
            return out;
        case ZV_VALUE_BOOL:
            return M_strdup(e->u != 0 ? "1" : "0");
        case ZV_VALUE_REAL:
            return real_text(e->r);
        case ZV_VALUE_NONE:
        case ZV_VALUE_OTHER:
            break;
    }
    return nullptr;
}

const char *zv_dict_get_string(const zv_dict_t *d, const char *key)
{
    const entry *e = get(d, key);
    return e != nullptr && e->type == ZV_VALUE_STRING ? e->text : nullptr;
}

zv_value_type_t zv_dict_get_type(const zv_dict_t *d, const char *key)
{
    const entry *e = get(d, key);
    return e != nullptr ? e->type : ZV_VALUE_NONE;
}

} // extern "C"
