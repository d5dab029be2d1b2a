// The host's dictionaries: a sorted array of typed entries.
#include <zorvane/zv_dict.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct entry {
    char           *key;
    zv_value_type_t type;
    char           *text; // string values and the kind of other objects
    int64_t         i;
    uint64_t        u;
    double          r;
};

} // namespace

struct zv_dict {
    entry *items;
    size_t len;
    size_t cap;
};

namespace {

void entry_clear(entry *e)
{
    M_free(e->key);
    M_free(e->text);
    std::memset(e, 0, sizeof(*e));
}

// Index of the key, or where it would go (*found false).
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

// The entry for the key, emptied (its key kept) or newly made.
entry *slot(zv_dict *d, const char *key)
{
    bool   found = false;
    size_t idx   = find(d, key, &found);
    if (found) {
        M_free(d->items[idx].text);
        d->items[idx].text = nullptr;
        return &d->items[idx];
    }
    if (d->len == d->cap) {
        const size_t cap = d->cap == 0 ? 8 : d->cap * 2;
        d->items         = static_cast<entry *>(M_realloc_zero(d->items, cap * sizeof(entry)));
        d->cap           = cap;
    }
    std::memmove(&d->items[idx + 1], &d->items[idx], (d->len - idx) * sizeof(entry));
    std::memset(&d->items[idx], 0, sizeof(entry));
    d->items[idx].key = M_strdup(key);
    d->len++;
    return &d->items[idx];
}

const entry *at(const zv_dict *d, size_t idx)
{
    if (d == nullptr || idx >= d->len)
        return nullptr;
    return &d->items[idx];
}

const entry *get(const zv_dict *d, const char *key)
{
    if (d == nullptr || key == nullptr)
        return nullptr;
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
    return static_cast<zv_dict_t *>(M_malloc_zero(sizeof(zv_dict_t)));
}

void zv_dict_destroy(zv_dict_t *d)
{
    if (d == nullptr)
        return;
    for (size_t i = 0; i < d->len; i++)
        entry_clear(&d->items[i]);
    M_free(d->items);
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

size_t zv_dict_len(const zv_dict_t *d) { return d != nullptr ? d->len : 0; }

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
