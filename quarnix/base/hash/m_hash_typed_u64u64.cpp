// M_hash_u64u64: integer keys, 64-bit integers as values.
#include <quarnix/base/m_hash_typed.h>

#include "quarnix/base/hash/m_hash_typed.hpp"

using namespace quarnix::hash_typed;

namespace {

using map = typed_map<key_u64, val_u64, M_hash_u64u64_t, M_hash_u64u64_enum_t>;

table_config configure(uint32_t flags)
{
    table_config c;
    // As in the other integer maps, only the shared key bits are handled here; value sorting,
    // get-last and the static seed follow below.
    configure_u64_key(flags, c);
    // The insert duplicate is essential: val_u64::insert passes the address of its own parameter,
    // which ends with that call. Without the copy the table would keep a dangling pointer.
    c.cbs.value_duplicate_insert = M_hash_func_u64dup;
    c.cbs.value_duplicate_copy   = M_hash_func_u64dup;
    // Releases the small allocation made for each duplicated integer.
    c.cbs.value_free             = free_vp;
    if (flags & (M_HASH_U64U64_MULTI_SORTASC | M_HASH_U64U64_MULTI_SORTDESC)) {
        // Descending is tested first, so giving both sort flags sorts descending. With neither
        // flag value_equality stays null and M_HASHTABLE_MULTI_SORTED is not set.
        c.cbs.value_equality = (flags & M_HASH_U64U64_MULTI_SORTDESC) ? M_sort_compar_u64_desc : M_sort_compar_u64;
        c.table_flags |= M_HASHTABLE_MULTI_SORTED;
    }
    if (flags & M_HASH_U64U64_MULTI_GETLAST)
        c.table_flags |= M_HASHTABLE_MULTI_GETLAST;
    if (flags & M_HASH_U64U64_STATIC_SEED)
        c.table_flags |= M_HASHTABLE_STATIC_SEED;
    return c;
}

} // namespace

extern "C" {

M_hash_u64u64_t *M_hash_u64u64_create(size_t size, uint8_t fillpct, uint32_t flags)
{
    // The configuration is a temporary whose callbacks are passed by address; it ends with this
    // statement.
    return map::create(size, fillpct, configure(flags));
}

void M_hash_u64u64_destroy(M_hash_u64u64_t *h) { map::destroy(h, true); }

// No key or value is reserved: 0 is accepted for both, and only a null map is refused before the
// table is called.
bool M_hash_u64u64_insert(M_hash_u64u64_t *h, uint64_t key, uint64_t value) { return map::insert(h, key, value); }

bool M_hash_u64u64_remove(M_hash_u64u64_t *h, uint64_t key) { return map::remove(h, key, true); }

// The number is copied into *value, so unlike a string result it stays usable after the entry is
// removed or the map destroyed. A miss writes 0.
bool M_hash_u64u64_get(const M_hash_u64u64_t *h, uint64_t key, uint64_t *value) { return map::get(h, key, value); }

// A result of 0 is ambiguous between a missing key and a stored 0; for instance, after inserting 5
// with value 0, looking up 5 gives the same answer as looking up an absent key.
uint64_t M_hash_u64u64_get_direct(const M_hash_u64u64_t *h, uint64_t key) { return map::get_direct(h, key); }

bool M_hash_u64u64_is_multi(const M_hash_u64u64_t *h) { return map::is_multi(h); }

bool M_hash_u64u64_multi_len(const M_hash_u64u64_t *h, uint64_t key, size_t *len)
{
    return map::multi_len(h, key, len);
}

bool M_hash_u64u64_multi_get(const M_hash_u64u64_t *h, uint64_t key, size_t idx, uint64_t *value)
{
    return map::multi_get(h, key, idx, value);
}

// The same ambiguity applies to each position: 0 is returned when nothing is found at idx.
uint64_t M_hash_u64u64_multi_get_direct(const M_hash_u64u64_t *h, uint64_t key, size_t idx)
{
    return map::multi_get_direct(h, key, idx);
}

bool M_hash_u64u64_multi_remove(M_hash_u64u64_t *h, uint64_t key, size_t idx)
{
    return map::multi_remove(h, key, idx, true);
}

uint32_t M_hash_u64u64_size(const M_hash_u64u64_t *h) { return map::size(h); }

size_t M_hash_u64u64_num_collisions(const M_hash_u64u64_t *h) { return map::num_collisions(h); }

size_t M_hash_u64u64_num_expansions(const M_hash_u64u64_t *h) { return map::num_expansions(h); }

size_t M_hash_u64u64_num_keys(const M_hash_u64u64_t *h) { return map::num_keys(h); }

size_t M_hash_u64u64_enumerate(const M_hash_u64u64_t *h, M_hash_u64u64_enum_t **hashenum)
{
    return map::enumerate(h, hashenum);
}

// Both outputs are copies, so they remain valid after the cursor is freed. Either may be null if
// the caller does not need it.
bool M_hash_u64u64_enumerate_next(const M_hash_u64u64_t *h, M_hash_u64u64_enum_t *hashenum, uint64_t *key,
                                  uint64_t *value)
{
    return map::enumerate_next(h, hashenum, key, value);
}

void M_hash_u64u64_enumerate_free(M_hash_u64u64_enum_t *hashenum) { map::enumerate_free(hashenum); }

void M_hash_u64u64_merge(M_hash_u64u64_t **dest, M_hash_u64u64_t *src) { map::merge(dest, src); }

// The integers are allocated again through M_hash_func_u64dup, so each map frees its own.
M_hash_u64u64_t *M_hash_u64u64_duplicate(const M_hash_u64u64_t *h) { return map::duplicate(h); }

} // extern "C"
