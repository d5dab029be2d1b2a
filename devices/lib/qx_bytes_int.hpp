// A growable byte block for link layers that frame every request, ACK and
// reply: a plain block of the library's allocator rather than an M_buf_t.
// Dropped bytes are wiped as a buffer's are, and M_free wipes the block, so
// the owner frees it with M_free(b.p).
#pragma once

#include <quarnix/base.h>

#include <cstdint>
#include <cstring>

namespace qx {

struct bytes {
    unsigned char *p;
    size_t         cap;
    size_t         off;
    size_t         len;
};

// Overwrites n bytes with 0xFF; short runs (ACKs, request frames) without a
// call.
inline void bytes_wipe(unsigned char *p, size_t n)
{
    static constexpr unsigned char ff[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (n > 32) {
        std::memset(p, 0xFF, n);
    } else if (n >= 16) {
        std::memcpy(p, ff, 16);
        std::memcpy(p + n - 16, ff, 16);
    } else if (n >= 8) {
        std::memcpy(p, ff, 8);
        std::memcpy(p + n - 8, ff, 8);
    } else if (n >= 4) {
        std::memcpy(p, ff, 4);
        std::memcpy(p + n - 4, ff, 4);
    } else {
        for (size_t i = 0; i < n; i++)
            p[i] = 0xFF;
    }
}

inline const unsigned char *bytes_data(const bytes *b) { return b->p != nullptr ? b->p + b->off : nullptr; }

// Moves the held bytes to the front or grows the block; NULL when the room
// cannot be had.
inline unsigned char *bytes_grow(bytes *b, size_t n)
{
    if (b->off != 0) {
        std::memmove(b->p, b->p + b->off, b->len);
        bytes_wipe(b->p + b->len, b->off);
        b->off = 0;
        if (b->cap - b->len >= n)
            return b->p + b->len;
    }
    if (n > SIZE_MAX / 4 - b->len)
        return nullptr;
    size_t cap = b->cap == 0 ? 512 : b->cap;
    while (cap < b->len + n)
        cap *= 2;
    auto *p = static_cast<unsigned char *>(M_realloc(b->p, cap));
    if (p == nullptr)
        return nullptr;
    b->p   = p;
    b->cap = cap;
    return b->p + b->len;
}

// Room for n more bytes at the end; NULL when it cannot be had.
inline unsigned char *bytes_room(bytes *b, size_t n)
{
    if (b->cap - b->off - b->len >= n)
        return b->p + b->off + b->len;
    return bytes_grow(b, n);
}

inline void bytes_add(bytes *b, const void *src, size_t n)
{
    unsigned char *d = n != 0 ? bytes_room(b, n) : nullptr;
    if (d == nullptr)
        return;
    std::memcpy(d, src, n);
    b->len += n;
}

inline void bytes_add_byte(bytes *b, unsigned char c)
{
    unsigned char *d = bytes_room(b, 1);
    if (d == nullptr)
        return;
    *d = c;
    b->len++;
}

// Drops n bytes from the front, wiped.
inline void bytes_drop(bytes *b, size_t n)
{
    if (n > b->len)
        n = b->len;
    if (n == 0)
        return;
    bytes_wipe(b->p + b->off, n);
    b->off += n;
    b->len -= n;
    if (b->len == 0)
        b->off = 0;
}

// Keeps the first len bytes; the rest wiped.
inline void bytes_truncate(bytes *b, size_t len)
{
    if (len >= b->len)
        return;
    bytes_wipe(b->p + b->off + len, b->len - len);
    b->len = len;
    if (len == 0)
        b->off = 0;
}

inline void bytes_clear(bytes *b) { bytes_truncate(b, 0); }

} // namespace qx
