// Short byte-range helpers for hot paths: unaligned word loads, and copies
// and comparisons that use overlapping word accesses instead of a library
// call. Every access stays inside the ranges given.
#ifndef QUARNIX_BASE_INTERNAL_M_BYTES_HPP
#define QUARNIX_BASE_INTERNAL_M_BYTES_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarnix::bytes {

inline uint64_t load64(const unsigned char *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline uint32_t load32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline void store64(unsigned char *p, uint64_t v) { std::memcpy(p, &v, sizeof(v)); }
inline void store32(unsigned char *p, uint32_t v) { std::memcpy(p, &v, sizeof(v)); }

// Copies n bytes between ranges that do not overlap.
inline void copy(void *dst, const void *src, size_t n)
{
    auto       *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    if (n > 32) {
        std::memcpy(d, s, n);
    } else if (n >= 16) {
        const uint64_t a = load64(s), b = load64(s + 8), c = load64(s + n - 16), e = load64(s + n - 8);
        store64(d, a);
        store64(d + 8, b);
        store64(d + n - 16, c);
        store64(d + n - 8, e);
    } else if (n >= 8) {
        const uint64_t a = load64(s), b = load64(s + n - 8);
        store64(d, a);
        store64(d + n - 8, b);
    } else if (n >= 4) {
        const uint32_t a = load32(s), b = load32(s + n - 4);
        store32(d, a);
        store32(d + n - 4, b);
    } else if (n > 0) {
        const unsigned char a = s[0], b = s[n >> 1], c = s[n - 1];
        d[0]      = a;
        d[n >> 1] = b;
        d[n - 1]  = c;
    }
}

// Equality of two n-byte ranges (not constant-time).
inline bool equal(const void *x, const void *y, size_t n)
{
    const auto *a = static_cast<const unsigned char *>(x);
    const auto *b = static_cast<const unsigned char *>(y);
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            if (load64(a + i) != load64(b + i))
                return false;
        }
        return i == n || load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4)
        return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    if (n == 0)
        return true;
    return a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1];
}

} // namespace quarnix::bytes

#endif
