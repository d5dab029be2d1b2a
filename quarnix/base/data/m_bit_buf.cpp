// Bit buffer: appends bits most significant first.
#include <quarnix/base/m_bits.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include "quarnix/base/data/m_bit_buf_int.hpp"

#include <cstring>

namespace {

// Builds a packed bit string in a growing byte block, where the bit count doubles as the write
// position: byte nbits / 8, place nbits % 8. The append calls check their arguments, then write
// through put_bit, put_bits and fill_bits, or copy bytes directly when the position is aligned.
// New bits are ORed into a part-filled byte, so the unused low bits of the last byte must be 0
// after each change. A finish call or M_bit_buf_destroy ends the buffer's life, as each of them
// frees the struct.
size_t nbytes(size_t nbits)
{
    return nbits / 8 + (nbits % 8 != 0 ? 1 : 0);
}

// Room for a total of n bytes; new bytes start as 0.
void ensure(M_bit_buf_t *bb, size_t n)
{
    if (n <= bb->cap)
        return;
    size_t cap = bb->cap != 0 ? bb->cap : 16;
    // Doubling keeps reallocations rare: a block of 16 asked for 50 bytes goes to 32, then 64.
    while (cap < n)
        cap *= 2;
    bb->data = static_cast<unsigned char *>(bb->data == nullptr ? M_malloc(cap) : M_realloc(bb->data, cap));
    std::memset(bb->data + bb->cap, 0, cap - bb->cap);
    bb->cap = cap;
}

inline void put_bit(M_bit_buf_t *bb, bool bit)
{
    if (bb->nbits % 8 == 0) {
        ensure(bb, bb->nbits / 8 + 1);
        bb->data[bb->nbits / 8] = 0;
    }
    if (bit)
        bb->data[bb->nbits / 8] |= static_cast<unsigned char>(0x80u >> (bb->nbits % 8));
    bb->nbits++;
}

// Appends n (0-64) low bits of v.
void put_bits(M_bit_buf_t *bb, uint64_t v, size_t n)
{
    // Each pass fills the rest of the current byte. With 5 bits in it and the 6 bits 101101 to
    // add, the first pass puts 101 in the low three places and the second starts a new byte with
    // 101 at the top, 0xA0.
    while (n != 0) {
        size_t off = bb->nbits % 8;
        if (off == 0) {
            ensure(bb, bb->nbits / 8 + 1);
            bb->data[bb->nbits / 8] = 0;
        }
        size_t   take = M_MIN(8 - off, n);
        unsigned bits = static_cast<unsigned>((v >> (n - take)) & ((1u << take) - 1));
        bb->data[bb->nbits / 8] |= static_cast<unsigned char>(bits << (8 - off - take));
        bb->nbits += take;
        n -= take;
    }
}

void fill_bits(M_bit_buf_t *bb, bool bit, size_t n)
{
    // Single bits up to a byte boundary, then whole bytes, then the remainder: with 3 bits held, a
    // fill of 20 splits into 5, 8 and 7.
    while (n != 0 && bb->nbits % 8 != 0) {
        put_bit(bb, bit);
        n--;
    }
    if (n >= 8) {
        size_t whole = n / 8;
        ensure(bb, bb->nbits / 8 + whole);
        std::memset(bb->data + bb->nbits / 8, bit ? 0xFF : 0x00, whole);
        bb->nbits += whole * 8;
        n -= whole * 8;
    }
    while (n-- != 0)
        put_bit(bb, bit);
}

size_t pad_before(const M_bit_buf_t *bb, size_t count, M_bit_buf_pad_t pad)
{
    if (pad != M_BIT_BUF_PAD_BEFORE)
        return 0;
    // Makes the value end on a byte boundary: 3 bits held and 7 to come make 10, so 6 zeros go in
    // first. The outer % 8 turns 8 into 0 when the sum is already a multiple of 8.
    return (8 - (bb->nbits + count) % 8) % 8;
}

void pad_after(M_bit_buf_t *bb, M_bit_buf_pad_t pad)
{
    if (pad == M_BIT_BUF_PAD_AFTER && bb->nbits % 8 != 0)
        fill_bits(bb, false, 8 - bb->nbits % 8);
}

} // namespace

M_bit_buf_t *M_bit_buf_create(void)
{
    auto *bb = static_cast<M_bit_buf_t *>(M_malloc_zero(sizeof(M_bit_buf_t)));
    return bb;
}

void M_bit_buf_destroy(M_bit_buf_t *bbuf)
{
    if (bbuf == nullptr)
        return;
    M_free(bbuf->data);
    M_free(bbuf);
}

unsigned char *M_bit_buf_finish(M_bit_buf_t *bbuf, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (bbuf == nullptr)
        return nullptr;
    unsigned char *out = nullptr;
    // The block passes to the caller only if it holds bits; an empty buffer gives nullptr, even
    // after a reserve.
    if (bbuf->nbits != 0) {
        out = bbuf->data;
        if (len != nullptr)
            *len = nbytes(bbuf->nbits);
    } else {
        M_free(bbuf->data);
    }
    M_free(bbuf);
    return out;
}

M_buf_t *M_bit_buf_finish_buf(M_bit_buf_t *bbuf)
{
    if (bbuf == nullptr)
        return nullptr;
    M_buf_t *buf = M_buf_create();
    M_buf_add_bytes(buf, bbuf->data, nbytes(bbuf->nbits));
    M_bit_buf_destroy(bbuf);
    return buf;
}

size_t M_bit_buf_len(const M_bit_buf_t *bbuf)
{
    return bbuf == nullptr ? 0 : bbuf->nbits;
}

size_t M_bit_buf_len_bytes(const M_bit_buf_t *bbuf)
{
    return bbuf == nullptr ? 0 : nbytes(bbuf->nbits);
}

const unsigned char *M_bit_buf_peek(const M_bit_buf_t *bbuf)
{
    return bbuf == nullptr ? nullptr : bbuf->data;
}

void M_bit_buf_add_bit(M_bit_buf_t *bbuf, unsigned char bit)
{
    if (bbuf == nullptr)
        return;
    put_bit(bbuf, bit != 0);
}

void M_bit_buf_fill(M_bit_buf_t *bbuf, unsigned char bit, size_t len)
{
    if (bbuf == nullptr)
        return;
    fill_bits(bbuf, bit != 0, len);
}

void M_bit_buf_add(M_bit_buf_t *bbuf, uint64_t value, size_t count, M_bit_buf_pad_t pad)
{
    // A count outside 1 to 64 appends nothing, not even padding.
    if (bbuf == nullptr || count == 0 || count > 64)
        return;
    fill_bits(bbuf, false, pad_before(bbuf, count, pad));
    put_bits(bbuf, value, count);
    pad_after(bbuf, pad);
}

void M_bit_buf_add_bytes(M_bit_buf_t *bbuf, const void *bytes, size_t count)
{
    if (bbuf == nullptr || bytes == nullptr || count == 0)
        return;
    const auto *b = static_cast<const unsigned char *>(bytes);
    if (bbuf->nbits % 8 == 0) {
        size_t n = nbytes(count);
        ensure(bbuf, bbuf->nbits / 8 + n);
        std::memcpy(bbuf->data + bbuf->nbits / 8, b, n);
        bbuf->nbits += count;
        // The copy brought in the whole last source byte, so its surplus bits are cleared: for 11
        // bits the mask is 0xE0.
        if (count % 8 != 0)
            bbuf->data[bbuf->nbits / 8] &= static_cast<unsigned char>(0xFF00u >> (count % 8));
        return;
    }
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
        put_bits(bbuf, b[i / 8], 8);
    // The last bits sit at the top of their source byte, but put_bits takes low bits: with 3 left,
    // the shift is 5.
    if (i < count)
        put_bits(bbuf, static_cast<uint64_t>(b[i / 8] >> (8 - (count - i))), count - i);
}

bool M_bit_buf_add_bitstr(M_bit_buf_t *bbuf, const char *bitstr, M_bit_buf_pad_t pad)
{
    if (bbuf == nullptr)
        return false;
    if (bitstr == nullptr || *bitstr == '\0')
        return true;
    // Count the bits up to the first character that is neither a bit nor space.
    size_t      count = 0;
    const char *s     = bitstr;
    for (; *s != '\0'; s++) {
        if (*s == '0' || *s == '1')
            count++;
        else if (!M_chr_isspace(*s))
            break;
    }
    fill_bits(bbuf, false, pad_before(bbuf, count, pad));
    for (const char *q = bitstr; q != s; q++) {
        if (*q == '0' || *q == '1')
            put_bit(bbuf, *q == '1');
    }
    // The bits before the bad character stay in the buffer; only the padding after them is left
    // out.
    if (*s != '\0')
        return false;
    pad_after(bbuf, pad);
    return true;
}

void M_bit_buf_set_bit(M_bit_buf_t *bbuf, unsigned char bit, size_t idx, unsigned char fill_bit)
{
    if (bbuf == nullptr)
        return;
    if (idx < bbuf->nbits) {
        M_bit_buf_update_bit(bbuf, idx, bit);
        return;
    }
    // With 5 bits held and idx 9, four fill bits go in and the new bit becomes the tenth.
    fill_bits(bbuf, fill_bit != 0, idx - bbuf->nbits);
    put_bit(bbuf, bit != 0);
}

bool M_bit_buf_update_bit(M_bit_buf_t *bbuf, size_t idx, unsigned char bit)
{
    if (bbuf == nullptr || idx >= bbuf->nbits)
        return false;
    auto mask = static_cast<unsigned char>(0x80u >> (idx % 8));
    if (bit != 0)
        bbuf->data[idx / 8] |= mask;
    else
        bbuf->data[idx / 8] &= static_cast<unsigned char>(~mask);
    return true;
}

void M_bit_buf_truncate(M_bit_buf_t *bbuf, size_t len)
{
    if (bbuf == nullptr || len >= bbuf->nbits)
        return;
    size_t keep = nbytes(len);
    // Bytes past the end are zeroed so that later appends start clean.
    std::memset(bbuf->data + keep, 0, nbytes(bbuf->nbits) - keep);
    if (len % 8 != 0)
        bbuf->data[len / 8] &= static_cast<unsigned char>(0xFF00u >> (len % 8));
    bbuf->nbits = len;
}

void M_bit_buf_reserve(M_bit_buf_t *bbuf, size_t len)
{
    if (bbuf == nullptr)
        return;
    // len counts bits on top of those already held, not a total.
    ensure(bbuf, nbytes(bbuf->nbits + len));
}
