// Inline forms of the hash functions for the hash table's fast paths.
#ifndef QUARNIX_BASE_HASH_M_HASHFUNC_INT_HPP
#define QUARNIX_BASE_HASH_M_HASHFUNC_INT_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarnix::hashfunc {

constexpr uint32_t FNV_PRIME = 16777619U;

inline unsigned char lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// FNV-1a over a C string (bytes case-folded when asked), also giving its
// length.
template <bool Fold>
inline uint32_t fnv1a_cstr(const char *s, uint32_t seed, size_t *len)
{
    uint32_t             h = seed;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    for (; *p != 0; p++) {
        h ^= Fold ? lower(*p) : *p;
        h *= FNV_PRIME;
    }
    *len = static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(s));
    return h;
}

inline uint32_t fnv1a_str_len(const char *s, uint32_t seed, size_t *len) { return fnv1a_cstr<false>(s, seed, len); }

inline uint32_t fnv1a_str_casecmp_len(const char *s, uint32_t seed, size_t *len)
{
    return fnv1a_cstr<true>(s, seed, len);
}

// FNV-1a over len bytes (which may hold NULs).
inline uint32_t fnv1a_mem(const void *p, size_t len, uint32_t seed)
{
    uint32_t             h = seed;
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < len; i++) {
        h ^= b[i];
        h *= FNV_PRIME;
    }
    return h;
}

// NULL hashes as the empty string.
inline uint32_t fnv1a_str(const char *s, uint32_t seed)
{
    size_t len = 0;
    return s == nullptr ? seed : fnv1a_str_len(s, seed, &len);
}

inline uint32_t fnv1a_str_casecmp(const char *s, uint32_t seed)
{
    size_t len = 0;
    return s == nullptr ? seed : fnv1a_str_casecmp_len(s, seed, &len);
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
