// The one template behind every typed hash map.
//
// A typed map is an M_hashtable with fixed callbacks; what differs between
// the maps is how a key is passed in and out (KeyT), how a value is passed in,
// stored and read back (ValT), and how the create flags translate into table
// flags and callbacks (configure). typed_map<KeyT, ValT, Handle, Enum> gives
// the whole family of operations; each map's source only forwards its C
// functions to it.
#ifndef QUARNIX_BASE_HASH_M_HASH_TYPED_HPP
#define QUARNIX_BASE_HASH_M_HASH_TYPED_HPP

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_str.h>

#include <cstdint>

namespace quarnix::hash_typed {

// ---- configuration produced from create flags ----------------------------

struct table_config {
    uint32_t                     table_flags = 0;
    M_hashtable_hash_func        hash        = nullptr;
    M_sort_compar_t              key_cmp     = nullptr;
    struct M_hashtable_callbacks cbs         = {};
};

// Duplicate callbacks in the engine's untyped form.
inline void *strdup_upper_vp(const void *s) { return M_strdup_upper(static_cast<const char *>(s)); }
inline void *strdup_lower_vp(const void *s) { return M_strdup_lower(static_cast<const char *>(s)); }
inline void free_vp(void *p) { M_free(p); }

// Bit layout of the string-keyed flags (shared by the four string maps and,
// through its own table, the string dictionary).
struct str_key_bits {
    uint32_t casecmp, upper, lower, ordered, sortasc, sortdesc, multi, getlast, seed;
};

// The layout shared by the four string-keyed typed maps.
constexpr str_key_bits k_str_map_bits = {M_HASH_STR_CASECMP,      M_HASH_STR_KEYS_UPPER,    M_HASH_STR_KEYS_LOWER,
                                         M_HASH_STR_KEYS_ORDERED, M_HASH_STR_KEYS_SORTASC,  M_HASH_STR_KEYS_SORTDESC,
                                         M_HASH_STR_MULTI_VALUE,  M_HASH_STR_MULTI_GETLAST, M_HASH_STR_STATIC_SEED};

inline void configure_str_key(uint32_t flags, const str_key_bits &b, table_config &c)
{
    const bool casecmp = (flags & b.casecmp) != 0;
    const bool desc    = (flags & b.sortdesc) != 0;
    c.hash             = casecmp ? M_hash_func_hash_str_casecmp : M_hash_func_hash_str;
    if (casecmp)
        c.key_cmp = desc ? M_sort_compar_str_casecmp_desc : M_sort_compar_str_casecmp;
    else
        c.key_cmp = desc ? M_sort_compar_str_desc : M_sort_compar_str;

    M_hashtable_duplicate_func kdup = M_hash_void_strdup;
    if (flags & b.lower)
        kdup = strdup_lower_vp;
    else if (flags & b.upper)
        kdup = strdup_upper_vp;
    c.cbs.key_duplicate_insert = kdup;
    c.cbs.key_duplicate_copy   = kdup;
    c.cbs.key_free             = free_vp;

    if (flags & b.ordered)
        c.table_flags |= M_HASHTABLE_KEYS_ORDERED;
    if (flags & (b.sortasc | b.sortdesc))
        c.table_flags |= M_HASHTABLE_KEYS_SORTED;
    if (flags & b.multi)
        c.table_flags |= M_HASHTABLE_MULTI_VALUE;
    if (b.getlast != 0 && (flags & b.getlast))
        c.table_flags |= M_HASHTABLE_MULTI_GETLAST;
    if (flags & b.seed)
        c.table_flags |= M_HASHTABLE_STATIC_SEED;
}

// Integer keys: the three integer-keyed maps share the low four flag bits
// (ordered, ascending, descending, multi-value).
constexpr uint32_t u32(uint32_t v) { return v; }
static_assert(u32(M_HASH_U64VP_KEYS_ORDERED) == u32(M_HASH_U64STR_KEYS_ORDERED) &&
                  u32(M_HASH_U64VP_KEYS_ORDERED) == u32(M_HASH_U64U64_KEYS_ORDERED) &&
                  u32(M_HASH_U64VP_KEYS_SORTASC) == u32(M_HASH_U64STR_KEYS_SORTASC) &&
                  u32(M_HASH_U64VP_KEYS_SORTASC) == u32(M_HASH_U64U64_KEYS_SORTASC) &&
                  u32(M_HASH_U64VP_KEYS_SORTDESC) == u32(M_HASH_U64STR_KEYS_SORTDESC) &&
                  u32(M_HASH_U64VP_KEYS_SORTDESC) == u32(M_HASH_U64U64_KEYS_SORTDESC) &&
                  u32(M_HASH_U64VP_MULTI_VALUE) == u32(M_HASH_U64STR_MULTI_VALUE) &&
                  u32(M_HASH_U64VP_MULTI_VALUE) == u32(M_HASH_U64U64_MULTI_VALUE),
              "integer-keyed maps share their key flag bits");

inline void configure_u64_key(uint32_t flags, table_config &c)
{
    c.hash    = M_hash_func_hash_u64;
    c.key_cmp = (flags & M_HASH_U64VP_KEYS_SORTDESC) ? M_sort_compar_u64_desc : M_sort_compar_u64;
    c.cbs.key_duplicate_insert = M_hash_func_u64dup;
    c.cbs.key_duplicate_copy   = M_hash_func_u64dup;
    c.cbs.key_free             = free_vp;
    if (flags & M_HASH_U64VP_KEYS_ORDERED)
        c.table_flags |= M_HASHTABLE_KEYS_ORDERED;
    if (flags & (M_HASH_U64VP_KEYS_SORTASC | M_HASH_U64VP_KEYS_SORTDESC))
        c.table_flags |= M_HASHTABLE_KEYS_SORTED;
    if (flags & M_HASH_U64VP_MULTI_VALUE)
        c.table_flags |= M_HASHTABLE_MULTI_VALUE;
}

// ---- keys -----------------------------------------------------------------

struct key_str {
    using in_t  = const char *;
    using out_t = const char *;
    static bool insertable(in_t k) { return k != nullptr && *k != '\0'; }
    static const void *ptr(const in_t &k) { return k; }
    static out_t out(const void *k) { return static_cast<const char *>(k); }
};

struct key_u64 {
    using in_t  = uint64_t;
    using out_t = uint64_t;
    static bool insertable(in_t) { return true; }
    // The table duplicates the key (or compares through it) from this
    // address; the caller's by-value argument lives for the whole call.
    static const void *ptr(const in_t &k) { return &k; }
    static out_t out(const void *k) { return k == nullptr ? 0 : *static_cast<const uint64_t *>(k); }
};

// ---- values -----------------------------------------------------------------

// The caller's pointer, stored as is; freeing is the caller's choice.
struct val_vp {
    using in_t  = void *;
    using out_t = void *;
    static constexpr bool caller_frees = true;
    static bool insert(M_hashtable *h, const void *k, in_t v) { return M_hashtable_insert(h, k, v); }
    static out_t out(void *stored) { return stored; }
    static out_t missing() { return nullptr; }
};

// An index held in the value pointer itself.
struct val_idx {
    using in_t  = size_t;
    using out_t = size_t;
    static constexpr bool caller_frees = false;
    static bool insert(M_hashtable *h, const void *k, in_t v)
    {
        return M_hashtable_insert(h, k, reinterpret_cast<void *>(static_cast<uintptr_t>(v)));
    }
    static out_t out(void *stored) { return static_cast<size_t>(reinterpret_cast<uintptr_t>(stored)); }
    static out_t missing() { return 0; }
};

// A 64-bit integer passed through a local copy that the table duplicates.
struct val_u64 {
    using in_t  = uint64_t;
    using out_t = uint64_t;
    static constexpr bool caller_frees = false;
    static bool insert(M_hashtable *h, const void *k, in_t v) { return M_hashtable_insert(h, k, &v); }
    static out_t out(void *stored) { return stored == nullptr ? 0 : *static_cast<const uint64_t *>(stored); }
    static out_t missing() { return 0; }
};

// A string copied by the table (NULL stays NULL).
struct val_str {
    using in_t  = const char *;
    using out_t = const char *;
    static constexpr bool caller_frees = false;
    static bool insert(M_hashtable *h, const void *k, in_t v) { return M_hashtable_insert(h, k, v); }
    static out_t out(void *stored) { return static_cast<const char *>(stored); }
    static out_t missing() { return nullptr; }
};

// A byte block wrapped with an 8-byte length prefix; length 0 or NULL bytes
// are stored as no block.
struct bin_in {
    const uint8_t *bytes;
    size_t         len;
};
struct bin_out {
    const uint8_t *bytes;
    size_t         len;
};

void *bin_wrap(const uint8_t *bytes, size_t len);
void *bin_wrapped_dup(const void *blob);
bin_out bin_unwrap(const void *blob);

struct val_bin {
    using in_t  = bin_in;
    using out_t = bin_out;
    static constexpr bool caller_frees = false;
    // The block is built here and handed over (the insert duplicate is the
    // identity), saving a second copy; it is freed when the table refuses.
    static bool insert(M_hashtable *h, const void *k, in_t v)
    {
        void *blob = bin_wrap(v.bytes, v.len);
        if (M_hashtable_insert(h, k, blob))
            return true;
        M_free(blob);
        return false;
    }
    static out_t out(void *stored) { return bin_unwrap(stored); }
    static out_t missing() { return bin_out{nullptr, 0}; }
};

// ---- the family of operations ------------------------------------------------

template <typename KeyT, typename ValT, typename Handle, typename Enum>
struct typed_map {
    using key_in  = typename KeyT::in_t;
    using key_out = typename KeyT::out_t;
    using val_in  = typename ValT::in_t;
    using val_out = typename ValT::out_t;

    static M_hashtable *ht(Handle *h) { return reinterpret_cast<M_hashtable *>(h); }
    static const M_hashtable *ht(const Handle *h) { return reinterpret_cast<const M_hashtable *>(h); }
    static Handle *handle(M_hashtable *t) { return reinterpret_cast<Handle *>(t); }
    static M_hashtable_enum *cursor(Enum *e) { return reinterpret_cast<M_hashtable_enum *>(e); }

    static Handle *create(size_t size, uint8_t fillpct, const table_config &c)
    {
        return handle(M_hashtable_create(size, fillpct, c.hash, c.key_cmp, c.table_flags, &c.cbs));
    }

    static void destroy(Handle *h, bool destroy_vals) { M_hashtable_destroy(ht(h), destroy_vals); }

    static bool insert(Handle *h, key_in key, val_in val)
    {
        if (h == nullptr || !KeyT::insertable(key))
            return false;
        return ValT::insert(ht(h), KeyT::ptr(key), val);
    }

    static bool remove(Handle *h, key_in key, bool destroy_vals)
    {
        return M_hashtable_remove(ht(h), KeyT::ptr(key), destroy_vals);
    }

    static bool get(const Handle *h, key_in key, val_out *out)
    {
        void *stored = nullptr;
        if (!M_hashtable_get(ht(h), KeyT::ptr(key), &stored)) {
            if (out != nullptr)
                *out = ValT::missing();
            return false;
        }
        if (out != nullptr)
            *out = ValT::out(stored);
        return true;
    }

    static val_out get_direct(const Handle *h, key_in key)
    {
        val_out v = ValT::missing();
        get(h, key, &v);
        return v;
    }

    static bool is_multi(const Handle *h) { return M_hashtable_is_multi(ht(h)); }

    static bool multi_len(const Handle *h, key_in key, size_t *len)
    {
        return M_hashtable_multi_len(ht(h), KeyT::ptr(key), len);
    }

    static bool multi_get(const Handle *h, key_in key, size_t idx, val_out *out)
    {
        void *stored = nullptr;
        if (!M_hashtable_multi_get(ht(h), KeyT::ptr(key), idx, &stored)) {
            if (out != nullptr)
                *out = ValT::missing();
            return false;
        }
        if (out != nullptr)
            *out = ValT::out(stored);
        return true;
    }

    static val_out multi_get_direct(const Handle *h, key_in key, size_t idx)
    {
        val_out v = ValT::missing();
        multi_get(h, key, idx, &v);
        return v;
    }

    static bool multi_remove(Handle *h, key_in key, size_t idx, bool destroy_vals)
    {
        return M_hashtable_multi_remove(ht(h), KeyT::ptr(key), idx, destroy_vals);
    }

    static uint32_t size(const Handle *h) { return M_hashtable_size(ht(h)); }
    static size_t num_collisions(const Handle *h) { return M_hashtable_num_collisions(ht(h)); }
    static size_t num_expansions(const Handle *h) { return M_hashtable_num_expansions(ht(h)); }
    static size_t num_keys(const Handle *h) { return M_hashtable_num_keys(ht(h)); }

    static size_t enumerate(const Handle *h, Enum **e)
    {
        if (e == nullptr)
            return 0;
        *e = nullptr;
        if (h == nullptr)
            return 0;
        auto  *c = static_cast<M_hashtable_enum *>(M_malloc_zero(sizeof(M_hashtable_enum)));
        size_t n = M_hashtable_enumerate(ht(h), c);
        if (n == 0) {
            M_free(c);
            return 0;
        }
        *e = reinterpret_cast<Enum *>(c);
        return n;
    }

    static bool enumerate_next(const Handle *h, Enum *e, key_out *key, val_out *val)
    {
        const void *k = nullptr;
        void       *v = nullptr;
        if (h == nullptr || e == nullptr || !M_hashtable_enumerate_next(ht(h), cursor(e), &k, &v))
            return false;
        if (key != nullptr)
            *key = KeyT::out(k);
        if (val != nullptr)
            *val = ValT::out(v);
        return true;
    }

    static void enumerate_free(Enum *e) { M_free(e); }

    static void merge(Handle **dest, Handle *src)
    {
        if (dest == nullptr || src == nullptr)
            return;
        M_hashtable *d = ht(*dest);
        M_hashtable_merge(&d, ht(src));
        *dest = handle(d);
    }

    static Handle *duplicate(const Handle *h) { return handle(M_hashtable_duplicate(ht(h))); }
};

} // namespace quarnix::hash_typed

#endif
