// Hash functions of the hash tables: 32-bit FNV-1a started from the seed.
#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include "quarnix/base/hash/m_hashfunc_int.hpp"

#include <cstring>

using namespace quarnix::hashfunc;

extern "C" {

// kind_of compares this function's address to choose the inline string path, so a wrapper around
// it would get the generic path.
uint32_t M_hash_func_hash_str(const void *key, uint32_t seed)
{
    return fnv1a_str(static_cast<const char *>(key), seed);
}

uint32_t M_hash_func_hash_str_casecmp(const void *key, uint32_t seed)
{
    return fnv1a_str_casecmp(static_cast<const char *>(key), seed);
}

// Hashes the pointer's own bits, not what it points to.
uint32_t M_hash_func_hash_vp(const void *key, uint32_t seed)
{
    return fnv1a_u64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)), seed);
}

uint32_t M_hash_func_hash_u64(const void *key, uint32_t seed)
{
    // NULL returns the bare seed, while a pointed-to 0 still goes through eight multiplications,
    // so the two normally hash apart.
    if (key == NULL)
        return seed;
    uint64_t v;
    // Copying the bytes lets key be unaligned.
    std::memcpy(&v, key, sizeof(v));
    return fnv1a_u64(v, seed);
}

void *M_hash_func_u64dup(const void *arg)
{
    if (arg == NULL)
        return NULL;
    // The caller owns this copy and releases it with M_free.
    void *p = M_malloc(sizeof(uint64_t));
    std::memcpy(p, arg, sizeof(uint64_t));
    return p;
}

void *M_hash_void_strdup(const void *arg)
{
    return M_strdup(static_cast<const char *>(arg));
}

} // extern "C"
