// M_hash_stridx: string keys, indexes held in the value slot.
#include <quarnix/base/m_hash_typed.h>

#include "quarnix/base/hash/m_hash_typed.hpp"

using namespace quarnix::hash_typed;

namespace {

using map = typed_map<key_str, val_idx, M_hash_stridx_t, M_hash_stridx_enum_t>;

// No value callbacks are set because the slot holds the number itself: index 7 is stored as a
// pointer with the value 7 and converted back on reading. A free callback here would treat that
// number as an address.
table_config configure(uint32_t flags)
{
    table_config c;
    // If both KEYS_LOWER and KEYS_UPPER are given, the lowercase duplicate wins, because it is
    // tested first.
    configure_str_key(flags, k_str_map_bits, c);
    return c;
}

} // namespace

extern "C" {

M_hash_stridx_t *M_hash_stridx_create(size_t size, uint8_t fillpct, uint32_t flags)
{
    return map::create(size, fillpct, configure(flags));
}

// The true asks for values to be destroyed, but with no value_free configured there is no callback
// to run on the indexes.
void M_hash_stridx_destroy(M_hash_stridx_t *h) { map::destroy(h, true); }

// Index 0 is accepted and becomes a null pointer in the slot. Only the key is checked: null and
// empty strings are refused.
bool M_hash_stridx_insert(M_hash_stridx_t *h, const char *key, size_t idx) { return map::insert(h, key, idx); }

bool M_hash_stridx_remove(M_hash_stridx_t *h, const char *key) { return map::remove(h, key, true); }

// Writes 0 to value on a miss, so test the result before using the index.
bool M_hash_stridx_get(const M_hash_stridx_t *h, const char *key, size_t *value) { return map::get(h, key, value); }

// Returns 0 both for a missing key and for a stored index 0. Where 0 is a real index, use
// M_hash_stridx_get.
size_t M_hash_stridx_get_direct(const M_hash_stridx_t *h, const char *key) { return map::get_direct(h, key); }

bool M_hash_stridx_is_multi(const M_hash_stridx_t *h) { return map::is_multi(h); }

bool M_hash_stridx_multi_len(const M_hash_stridx_t *h, const char *key, size_t *len)
{
    return map::multi_len(h, key, len);
}

// Here idx picks one of the values under the key, while value receives the index stored there; the
// two numbers are unrelated.
bool M_hash_stridx_multi_get(const M_hash_stridx_t *h, const char *key, size_t idx, size_t *value)
{
    return map::multi_get(h, key, idx, value);
}

size_t M_hash_stridx_multi_get_direct(const M_hash_stridx_t *h, const char *key, size_t idx)
{
    return map::multi_get_direct(h, key, idx);
}

bool M_hash_stridx_multi_remove(M_hash_stridx_t *h, const char *key, size_t idx)
{
    return map::multi_remove(h, key, idx, true);
}

uint32_t M_hash_stridx_size(const M_hash_stridx_t *h) { return map::size(h); }

size_t M_hash_stridx_num_collisions(const M_hash_stridx_t *h) { return map::num_collisions(h); }

size_t M_hash_stridx_num_expansions(const M_hash_stridx_t *h) { return map::num_expansions(h); }

size_t M_hash_stridx_num_keys(const M_hash_stridx_t *h) { return map::num_keys(h); }

size_t M_hash_stridx_enumerate(const M_hash_stridx_t *h, M_hash_stridx_enum_t **hashenum)
{
    return map::enumerate(h, hashenum);
}

// At the end it returns false and leaves key and value unchanged, rather than setting them to a
// missing value.
bool M_hash_stridx_enumerate_next(const M_hash_stridx_t *h, M_hash_stridx_enum_t *hashenum, const char **key,
                                  size_t *value)
{
    return map::enumerate_next(h, hashenum, key, value);
}

void M_hash_stridx_enumerate_free(M_hash_stridx_enum_t *hashenum) { map::enumerate_free(hashenum); }

void M_hash_stridx_merge(M_hash_stridx_t **dest, M_hash_stridx_t *src) { map::merge(dest, src); }

M_hash_stridx_t *M_hash_stridx_duplicate(const M_hash_stridx_t *h) { return map::duplicate(h); }

} // extern "C"
