// Table options the library's own maps may ask for, beyond the public flags.
#ifndef QUARNIX_BASE_HASH_M_HASHTABLE_INT_HPP
#define QUARNIX_BASE_HASH_M_HASHTABLE_INT_HPP

#include <quarnix/base/m_hashtable.h>

#include <cstdint>

namespace quarnix::hash {

// Keys are C strings copied into the table's string pool (the key
// duplicate/free callbacks are not called).
constexpr uint32_t HT_POOL_KEYS = 1U << 28;
// Values likewise (single-value tables only). Pooled values always belong to
// the table: removing an entry releases its value.
constexpr uint32_t HT_POOL_VALUES = 1U << 29;
// Pooled key copies in upper or lower case.
constexpr uint32_t HT_KEYS_UPPER = 1U << 30;
constexpr uint32_t HT_KEYS_LOWER = 1U << 31;

constexpr uint32_t HT_INTERNAL_FLAGS = HT_POOL_KEYS | HT_POOL_VALUES | HT_KEYS_UPPER | HT_KEYS_LOWER;

// M_hashtable_create with the options above allowed in flags.
M_hashtable *hashtable_create(size_t size, uint8_t fillpct, M_hashtable_hash_func key_hash,
                              M_sort_compar_t key_equality, uint32_t flags,
                              const struct M_hashtable_callbacks *callbacks);

// Inserts (as M_hashtable_insert) the value of len bytes at val, copied
// once into the string pool with its NUL; false when the table's values are
// not pooled (nothing inserted).
bool hashtable_insert_pooled_len(M_hashtable *h, const void *key, const char *val, size_t len);

// Inserts (as M_hashtable_insert) the string of len bytes (no NUL among
// them) at STRPOOL_BLOCK_AT in block, taking the block into the string pool
// (see strpool_adopt); false, with the block still the caller's, when the
// table's values are not pooled or it keeps several values a key.
bool hashtable_insert_pooled_block(M_hashtable *h, const void *key, void *block, size_t len);
// Whether hashtable_insert_pooled_block takes blocks for the table.
bool hashtable_takes_blocks(const M_hashtable *h);

// Whether the table's keys / values are copies in its string pool (their
// lengths are then known: see strpool_len).
bool hashtable_pooled_keys(const M_hashtable *h);
bool hashtable_pooled_values(const M_hashtable *h);

// Calls fn with every key and value in enumeration order (as
// M_hashtable_enumerate_next gives them) until fn returns false; returns
// false then, true after the last value. The table must not change meanwhile.
using hashtable_visit_fn = bool (*)(void *ctx, const void *key, void *value);
bool hashtable_walk(const M_hashtable *h, hashtable_visit_fn fn, void *ctx);

// A table's identity (unique for the life of the process, never 0) and its
// count of changes (every insert or removal). Equal versions mean the
// table's keys and values are the ones seen when the version was read.
struct hashtable_version {
    uint64_t id      = 0;
    uint64_t changes = 0;
    bool     operator==(const hashtable_version &o) const { return id == o.id && changes == o.changes; }
};
hashtable_version hashtable_get_version(const M_hashtable *h);

} // namespace quarnix::hash

#endif
