// M_hash_u64str: integer keys, strings as values.
#include <quarnix/base/m_hash_typed.h>

#include "quarnix/base/hash/m_hash_typed.hpp"

using namespace quarnix::hash_typed;

namespace {

using map = typed_map<key_u64, val_str, M_hash_u64str_t, M_hash_u64str_enum_t>;

table_config configure(uint32_t flags)
{
    table_config c;
    // This tests the U64VP names for the low key bits. That is correct for U64STR flags only
    // because the header's static_assert holds the values equal.
    configure_u64_key(flags, c);
    // Strings are copied on insert and again when a table is copied, so the caller may release its
    // string after inserting, and duplicates own separate text.
    c.cbs.value_duplicate_insert = M_hash_void_strdup;
    c.cbs.value_duplicate_copy   = M_hash_void_strdup;
    c.cbs.value_free             = free_vp;
    // The value order is carried by the comparator placed in value_equality. MULTI_SORTDESC with
    // MULTI_CASECMP gives the descending case-insensitive one; if both directions are set,
    // descending wins. MULTI_CASECMP without a sort flag has no effect. M_HASHTABLE_MULTI_VALUE is
    // not added here, so it must come from the caller's own multi-value flag.
    if (flags & (M_HASH_U64STR_MULTI_SORTASC | M_HASH_U64STR_MULTI_SORTDESC)) {
        const bool desc = (flags & M_HASH_U64STR_MULTI_SORTDESC) != 0;
        if (flags & M_HASH_U64STR_MULTI_CASECMP)
            c.cbs.value_equality = desc ? M_sort_compar_str_casecmp_desc : M_sort_compar_str_casecmp;
        else
            c.cbs.value_equality = desc ? M_sort_compar_str_desc : M_sort_compar_str;
        c.table_flags |= M_HASHTABLE_MULTI_SORTED;
    }
    // These two flags lie outside the shared key bits, so configure_u64_key does not handle them
    // and each integer map translates its own.
    if (flags & M_HASH_U64STR_MULTI_GETLAST)
        c.table_flags |= M_HASHTABLE_MULTI_GETLAST;
    if (flags & M_HASH_U64STR_STATIC_SEED)
        c.table_flags |= M_HASHTABLE_STATIC_SEED;
    return c;
}

} // namespace

extern "C" {

M_hash_u64str_t *M_hash_u64str_create(size_t size, uint8_t fillpct, uint32_t flags)
{
    return map::create(size, fillpct, configure(flags));
}

void M_hash_u64str_destroy(M_hash_u64str_t *h) { map::destroy(h, true); }

// Every key is accepted, including 0. A NULL string is passed on as a value and stays NULL.
bool M_hash_u64str_insert(M_hash_u64str_t *h, uint64_t key, const char *value) { return map::insert(h, key, value); }

bool M_hash_u64str_remove(M_hash_u64str_t *h, uint64_t key) { return map::remove(h, key, true); }

// The result points at the table's own copy of the string, so it must not be freed and is valid
// only while that entry keeps it.
bool M_hash_u64str_get(const M_hash_u64str_t *h, uint64_t key, const char **value) { return map::get(h, key, value); }

// NULL means either that the key is missing or that a NULL string is stored under it.
const char *M_hash_u64str_get_direct(const M_hash_u64str_t *h, uint64_t key) { return map::get_direct(h, key); }

bool M_hash_u64str_is_multi(const M_hash_u64str_t *h) { return map::is_multi(h); }

bool M_hash_u64str_multi_len(const M_hash_u64str_t *h, uint64_t key, size_t *len)
{
    return map::multi_len(h, key, len);
}

bool M_hash_u64str_multi_get(const M_hash_u64str_t *h, uint64_t key, size_t idx, const char **value)
{
    return map::multi_get(h, key, idx, value);
}

const char *M_hash_u64str_multi_get_direct(const M_hash_u64str_t *h, uint64_t key, size_t idx)
{
    return map::multi_get_direct(h, key, idx);
}

// The removed string is the table's copy, so it is always asked to be destroyed; pointers read
// from that entry earlier must not be used afterwards.
bool M_hash_u64str_multi_remove(M_hash_u64str_t *h, uint64_t key, size_t idx)
{
    return map::multi_remove(h, key, idx, true);
}

uint32_t M_hash_u64str_size(const M_hash_u64str_t *h) { return map::size(h); }

size_t M_hash_u64str_num_collisions(const M_hash_u64str_t *h) { return map::num_collisions(h); }

size_t M_hash_u64str_num_expansions(const M_hash_u64str_t *h) { return map::num_expansions(h); }

size_t M_hash_u64str_num_keys(const M_hash_u64str_t *h) { return map::num_keys(h); }

size_t M_hash_u64str_enumerate(const M_hash_u64str_t *h, M_hash_u64str_enum_t **hashenum)
{
    return map::enumerate(h, hashenum);
}

// The key is copied out, but value points into the table. Both stay unchanged when false is
// returned.
bool M_hash_u64str_enumerate_next(const M_hash_u64str_t *h, M_hash_u64str_enum_t *hashenum, uint64_t *key,
                                  const char **value)
{
    return map::enumerate_next(h, hashenum, key, value);
}

void M_hash_u64str_enumerate_free(M_hash_u64str_enum_t *hashenum) { map::enumerate_free(hashenum); }

void M_hash_u64str_merge(M_hash_u64str_t **dest, M_hash_u64str_t *src) { map::merge(dest, src); }

// Each string is copied with M_hash_void_strdup, so the new map does not depend on the lifetime of
// h.
M_hash_u64str_t *M_hash_u64str_duplicate(const M_hash_u64str_t *h) { return map::duplicate(h); }

} // extern "C"
