// Library-internal string dictionary calls.
#ifndef QUARNIX_BASE_HASH_M_HASH_DICT_INT_HPP
#define QUARNIX_BASE_HASH_M_HASH_DICT_INT_HPP

#include <quarnix/base/m_hash_dict.h>

#include "quarnix/base/hash/m_strpool.hpp"

#include <cstddef>

namespace quarnix::hash {

// Where a value lies in a block handed to dict_insert_block.
constexpr size_t DICT_BLOCK_VALUE_AT = STRPOOL_BLOCK_AT;

// Whether dict_insert_block takes blocks for the dictionary (one value a
// key).
bool dict_takes_blocks(const M_hash_dict_t *d);

// Inserts, as M_hash_dict_insert_len, the len bytes at DICT_BLOCK_VALUE_AT
// in block (from M_malloc, at least DICT_BLOCK_VALUE_AT + len + 1 bytes)
// and takes the block rather than copying them: a large value that already
// lies in a block of its own is not copied again. The value ends at its
// first NUL; the bytes after it are wiped. False (nothing inserted, the
// block still the caller's) for an empty key or a dictionary that does not
// take blocks.
bool dict_insert_block(M_hash_dict_t *d, const char *key, void *block, size_t len);

} // namespace quarnix::hash

#endif
