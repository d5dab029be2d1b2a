// M_hash_strvp: string keys, the caller's pointers as values.
#include <quarnix/base/m_hash_typed.h>

#include "quarnix/base/hash/m_hash_typed.hpp"

using namespace quarnix::hash_typed;

namespace {

using map = typed_map<key_str, val_vp, M_hash_strvp_t, M_hash_strvp_enum_t>;

// No value duplicate callbacks are set, so the table keeps the very pointer the caller inserted.
// val_free is what the table is given to release it, and a null val_free leaves value_free unset.
table_config configure(uint32_t flags, M_hash_vp_free_func val_free)
{
    table_config c;
    // For example, KEYS_SORTDESC with CASECMP selects the case-insensitive hash, the descending
    // case-insensitive comparator and M_HASHTABLE_KEYS_SORTED. Hash and comparator must agree on
    // case, or equal keys could land in different buckets.
    configure_str_key(flags, k_str_map_bits, c);
    c.cbs.value_free = val_free;
    return c;
}

} // namespace

extern "C" {

M_hash_strvp_t *M_hash_strvp_create(size_t size, uint8_t fillpct, uint32_t flags, M_hash_vp_free_func val_free)
{
    return map::create(size, fillpct, configure(flags, val_free));
}

// Pass false when the pointed-to objects are owned elsewhere; true asks the table to release them
// through the val_free given at creation.
void M_hash_strvp_destroy(M_hash_strvp_t *h, bool destroy_vals) { map::destroy(h, destroy_vals); }

// The value is not checked, so a null pointer is passed on to the table like any other; only a
// null map or a null or empty key is refused here.
bool M_hash_strvp_insert(M_hash_strvp_t *h, const char *key, void *value) { return map::insert(h, key, value); }

bool M_hash_strvp_remove(M_hash_strvp_t *h, const char *key, bool destroy_val)
{
    return map::remove(h, key, destroy_val);
}

// Hands back the stored pointer itself, not a copy. On a miss *value is set to nullptr.
bool M_hash_strvp_get(const M_hash_strvp_t *h, const char *key, void **value) { return map::get(h, key, value); }

void *M_hash_strvp_get_direct(const M_hash_strvp_t *h, const char *key) { return map::get_direct(h, key); }

bool M_hash_strvp_is_multi(const M_hash_strvp_t *h) { return map::is_multi(h); }

bool M_hash_strvp_multi_len(const M_hash_strvp_t *h, const char *key, size_t *len)
{
    return map::multi_len(h, key, len);
}

bool M_hash_strvp_multi_get(const M_hash_strvp_t *h, const char *key, size_t idx, void **value)
{
    return map::multi_get(h, key, idx, value);
}

// A null result can mean that no value was found or that the stored pointer is null;
// M_hash_strvp_multi_get separates the two.
void *M_hash_strvp_multi_get_direct(const M_hash_strvp_t *h, const char *key, size_t idx)
{
    return map::multi_get_direct(h, key, idx);
}

bool M_hash_strvp_multi_remove(M_hash_strvp_t *h, const char *key, size_t idx, bool destroy_val)
{
    return map::multi_remove(h, key, idx, destroy_val);
}

uint32_t M_hash_strvp_size(const M_hash_strvp_t *h) { return map::size(h); }

size_t M_hash_strvp_num_collisions(const M_hash_strvp_t *h) { return map::num_collisions(h); }

size_t M_hash_strvp_num_expansions(const M_hash_strvp_t *h) { return map::num_expansions(h); }

size_t M_hash_strvp_num_keys(const M_hash_strvp_t *h) { return map::num_keys(h); }

// Returns 0 and sets *hashenum to nullptr when there is nothing to walk, so a loop needs a cursor
// only for a non-zero count.
size_t M_hash_strvp_enumerate(const M_hash_strvp_t *h, M_hash_strvp_enum_t **hashenum)
{
    return map::enumerate(h, hashenum);
}

bool M_hash_strvp_enumerate_next(const M_hash_strvp_t *h, M_hash_strvp_enum_t *hashenum, const char **key, void **value)
{
    return map::enumerate_next(h, hashenum, key, value);
}

void M_hash_strvp_enumerate_free(M_hash_strvp_enum_t *hashenum) { map::enumerate_free(hashenum); }

// Works through a local table pointer that is written back to *dest, so use *dest afterwards
// rather than an older copy of the handle. A null dest or src makes it do nothing.
void M_hash_strvp_merge(M_hash_strvp_t **dest, M_hash_strvp_t *src) { map::merge(dest, src); }

} // extern "C"
