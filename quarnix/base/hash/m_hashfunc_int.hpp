// Inline forms of the hash functions for the hash table's fast paths.
#ifndef QUARNIX_BASE_HASH_M_HASHFUNC_INT_HPP
#define QUARNIX_BASE_HASH_M_HASHFUNC_INT_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarnix::hashfunc {

constexpr uint32_t FNV_PRIME = 16777619U;

inline uint32_t fnv1a_str(const char *s, uint32_t seed)
{
    uint32_t h = seed;
    if (s == nullptr)
        return h;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; p++) {
        h ^= *p;
        h *= FNV_PRIME;
    }
    return h;
}

// The same hash, also giving the string's length.
inline uint32_t fnv1a_str_len(const char *s, uint32_t seed, size_t *len)
{
    uint32_t             h = seed;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    for (; *p != 0; p++) {
        h ^= *p;
        h *= FNV_PRIME;
    }
    *len = static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(s));
    return h;
}

inline unsigned char lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline uint32_t fnv1a_str_casecmp(const char *s, uint32_t seed)
{
    uint32_t h = seed;
    if (s == nullptr)
        return h;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; p++) {
        h ^= lower(*p);
        h *= FNV_PRIME;
    }
    return h;
}

inline uint32_t fnv1a_str_casecmp_len(const char *s, uint32_t seed, size_t *len)
{
    uint32_t             h = seed;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    for (; *p != 0; p++) {
        h ^= lower(*p);
        h *= FNV_PRIME;
    }
    *len = static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(s));
    return h;
}

// The 8 bytes of v, least significant first.
inline uint32_t fnv1a_u64(uint64_t v, uint32_t seed)
{
    uint32_t h = seed;
    for (int i = 0; i < 8; i++) {
        h ^= static_cast<uint32_t>(v & 0xFF);
        h *= FNV_PRIME;
        v >>= 8;
    }
    return h;
}

} // namespace quarnix::hashfunc

#endif
