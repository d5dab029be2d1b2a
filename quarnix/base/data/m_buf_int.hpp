// Internals of the byte buffer shared by its source files.
#ifndef QUARNIX_BASE_DATA_M_BUF_INT_HPP
#define QUARNIX_BASE_DATA_M_BUF_INT_HPP

#include <quarnix/base/m_buf.h>

struct M_buf {
    unsigned char *data; /* capacity + 1 bytes, NULL before the first write */
    size_t capacity;     /* usable bytes of data */
    size_t length;       /* content bytes */
    size_t offset;       /* dropped bytes at the front, not yet compacted */
};

namespace quarnix::buf_detail {

/* Overwrites n bytes with 0xFF. */
void wipe(unsigned char *p, size_t n);
/* Slow path of grow(): compaction and reallocation. */
unsigned char *grow_slow(M_buf_t *buf, size_t n);

/* Room for n more bytes (growth rules of the buffer); returns the write
 * position after the contents, NULL when the size would overflow. */
inline unsigned char *grow(M_buf_t *buf, size_t n)
{
    if (__builtin_expect(buf->length + n < buf->capacity - buf->offset, 1))
        return buf->data + buf->offset + buf->length;
    return grow_slow(buf, n);
}

/* Runs the transform flags over the contents from start on. */
void transform_piece(M_buf_t *buf, size_t start, unsigned int flags);

/* Number of decimal digits of v (1 for 0). */
inline size_t dec_digits(uint64_t v)
{
    static constexpr uint64_t pow10[20] = {1ULL,
                                           10ULL,
                                           100ULL,
                                           1000ULL,
                                           10000ULL,
                                           100000ULL,
                                           1000000ULL,
                                           10000000ULL,
                                           100000000ULL,
                                           1000000000ULL,
                                           10000000000ULL,
                                           100000000000ULL,
                                           1000000000000ULL,
                                           10000000000000ULL,
                                           100000000000000ULL,
                                           1000000000000000ULL,
                                           10000000000000000ULL,
                                           100000000000000000ULL,
                                           1000000000000000000ULL,
                                           10000000000000000000ULL};
    if (v < 10)
        return 1;
    /* log10 estimate from the bit length, corrected by one comparison. */
    const unsigned t = (static_cast<unsigned>(64 - __builtin_clzll(v)) * 1233) >> 12;
    return t + 1 - (v < pow10[t] ? 1 : 0);
}

/* Decimal digits of v into out (exactly len = dec_digits(v) bytes). */
inline void u64_to_dec_n(uint64_t v, char *out, size_t len)
{
    static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                    "8081828384858687888990919293949596979899";
    size_t i = len;
    while (v >= 100) {
        const unsigned r = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        out[--i] = pairs[r + 1];
        out[--i] = pairs[r];
    }
    if (v >= 10) {
        const unsigned r = static_cast<unsigned>(v) * 2;
        out[--i] = pairs[r + 1];
        out[--i] = pairs[r];
    } else {
        out[--i] = static_cast<char>('0' + v);
    }
}

/* Decimal digits of v into out (at least 20 bytes, not terminated). */
inline size_t u64_to_dec(uint64_t v, char *out)
{
    const size_t n = dec_digits(v);
    u64_to_dec_n(v, out, n);
    return n;
}

/* Hexadecimal digits of v into out (at least 16 bytes, not terminated). */
inline size_t u64_to_hex(uint64_t v, bool upper, char *out)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[16];
    size_t n = 0;
    do {
        tmp[n++] = digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    for (size_t i = 0; i < n; i++)
        out[i] = tmp[n - 1 - i];
    return n;
}

} // namespace quarnix::buf_detail

#endif
