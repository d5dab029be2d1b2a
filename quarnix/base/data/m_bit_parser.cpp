// Bit parser: reads bits most significant first from borrowed or owned bytes.
#include <quarnix/base/m_bits.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>

#include "quarnix/base/data/m_bit_buf_int.hpp"

#include <cstring>

// Reads a bit string from a moving position as single bits, integers, runs of equal bits or packed
// bytes. Reads of a fixed number of bits compare it with what is left before they move pos, so a
// read that is too long fails and leaves the position alone. A parser made by
// M_bit_parser_create_const works on the caller's bytes until an append or a reset gives it a bit
// buffer of its own. From then on data and nbits mirror that buffer, and sync must follow each
// change to it.
struct M_bit_parser {
    const unsigned char *data;  // borrowed bytes, or owned->data
    size_t               nbits; // bits available
    size_t               pos;   // next bit to read
    // Position saved by M_bit_parser_mark; 0 until then, so an unmarked parser rewinds to its
    // start.
    size_t               mark;
    M_bit_buf_t         *owned; // present once the parser owns its bits
};

namespace {

inline unsigned bit_at(const M_bit_parser_t *bp, size_t i)
{
    // Bit 0 is the top bit of byte 0: for i = 10 the byte is 1 and the shift 5. The caller must
    // keep i below nbits.
    return (bp->data[i / 8] >> (7 - i % 8)) & 1u;
}

inline size_t left(const M_bit_parser_t *bp)
{
    return bp->nbits > bp->pos ? bp->nbits - bp->pos : 0;
}

// n (0-64) bits from position i, first bit most significant; touches only the
// bytes that hold them.
uint64_t peek_bits(const M_bit_parser_t *bp, size_t i, size_t n)
{
    uint64_t v = 0;
    // Takes what each byte can give: 5 bits from position 6 are the low 2 of byte 0, then the top
    // 3 of byte 1, which are shifted down by 5.
    while (n != 0) {
        size_t   off   = i % 8;
        size_t   avail = 8 - off;
        size_t   take  = M_MIN(avail, n);
        unsigned bits  = (bp->data[i / 8] >> (avail - take)) & ((1u << take) - 1);
        v              = (v << take) | bits;
        i += take;
        n -= take;
    }
    return v;
}

void sync(M_bit_parser_t *bp)
{
    // An append may have moved the block, so the pointer is fetched again along with the length.
    bp->data  = bp->owned->data;
    bp->nbits = bp->owned->nbits;
}

void make_owned(M_bit_parser_t *bp)
{
    if (bp->owned != nullptr)
        return;
    bp->owned = M_bit_buf_create();
    // Copies from the first bit, not from pos, so that pos and mark still refer to the same bits.
    M_bit_buf_add_bytes(bp->owned, bp->data, bp->nbits);
    sync(bp);
}

// Packs n bits from the position into out ((n + 7) / 8 bytes), low bits of
// the last byte cleared.
void pack(const M_bit_parser_t *bp, size_t n, unsigned char *out)
{
    size_t i = bp->pos;
    if (i % 8 == 0) {
        std::memcpy(out, bp->data + i / 8, n / 8 + (n % 8 != 0));
        // The last byte copied may carry bits beyond n; for n = 11 the mask 0xE0 keeps its top 3.
        if (n % 8 != 0)
            out[n / 8] &= static_cast<unsigned char>(0xFF00u >> (n % 8));
        return;
    }
    size_t k = 0;
    for (; n >= 8; n -= 8, i += 8)
        out[k++] = static_cast<unsigned char>(peek_bits(bp, i, 8));
    if (n != 0)
        out[k] = static_cast<unsigned char>(peek_bits(bp, i, n) << (8 - n));
}

size_t run_length(const M_bit_parser_t *bp, unsigned bit, size_t max)
{
    size_t n   = M_MIN(max, left(bp));
    size_t i   = bp->pos;
    size_t end = bp->pos + n;
    while (i < end) {
        // A whole byte is tested at once only at an aligned position with 8 bits left within the
        // limit. A byte that differs is walked bit by bit to find where the run ends.
        if (i % 8 == 0 && end - i >= 8) {
            unsigned char whole = bit ? 0xFF : 0x00;
            if (bp->data[i / 8] == whole) {
                i += 8;
                continue;
            }
        }
        if (bit_at(bp, i) != bit)
            break;
        i++;
    }
    return i - bp->pos;
}

} // namespace

M_bit_parser_t *M_bit_parser_create(const void *bytes, size_t nbits)
{
    if (bytes == nullptr && nbits != 0)
        return nullptr;
    auto *bp  = static_cast<M_bit_parser_t *>(M_malloc_zero(sizeof(M_bit_parser_t)));
    bp->owned = M_bit_buf_create();
    M_bit_buf_add_bytes(bp->owned, bytes, nbits);
    sync(bp);
    return bp;
}

M_bit_parser_t *M_bit_parser_create_const(const void *bytes, size_t nbits)
{
    if (bytes == nullptr && nbits != 0)
        return nullptr;
    auto *bp  = static_cast<M_bit_parser_t *>(M_malloc_zero(sizeof(M_bit_parser_t)));
    // No copy is made: the bytes must stay valid while the parser reads from them, and
    // M_bit_parser_destroy does not free them.
    bp->data  = static_cast<const unsigned char *>(bytes);
    bp->nbits = nbits;
    return bp;
}

void M_bit_parser_append(M_bit_parser_t *bparser, const void *bytes, size_t nbits)
{
    if (bparser == nullptr || bytes == nullptr || nbits == 0)
        return;
    make_owned(bparser);
    M_bit_buf_add_bytes(bparser->owned, bytes, nbits);
    sync(bparser);
}

void M_bit_parser_append_uint(M_bit_parser_t *bparser, uint64_t value, size_t nbits)
{
    if (bparser == nullptr || nbits == 0 || nbits > 64)
        return;
    make_owned(bparser);
    M_bit_buf_add(bparser->owned, value, nbits, M_BIT_BUF_PAD_NONE);
    sync(bparser);
}

bool M_bit_parser_append_bitstr(M_bit_parser_t *bparser, const char *bitstr)
{
    if (bparser == nullptr)
        return false;
    make_owned(bparser);
    // On a bad character the bits before it have still been appended, so sync has to run whatever
    // the result.
    bool ok = M_bit_buf_add_bitstr(bparser->owned, bitstr, M_BIT_BUF_PAD_NONE);
    sync(bparser);
    return ok;
}

void M_bit_parser_reset(M_bit_parser_t *bparser, const void *bytes, size_t nbits)
{
    if (bparser == nullptr)
        return;
    // A parser that borrowed its bytes has a buffer of its own from here on. With null bytes it
    // ends up empty.
    M_bit_buf_destroy(bparser->owned);
    bparser->owned = M_bit_buf_create();
    if (bytes != nullptr)
        M_bit_buf_add_bytes(bparser->owned, bytes, nbits);
    sync(bparser);
    bparser->pos  = 0;
    bparser->mark = 0;
}

void M_bit_parser_destroy(M_bit_parser_t *bparser)
{
    if (bparser == nullptr)
        return;
    M_bit_buf_destroy(bparser->owned);
    M_free(bparser);
}

size_t M_bit_parser_len(const M_bit_parser_t *bparser)
{
    return bparser == nullptr ? 0 : left(bparser);
}

size_t M_bit_parser_current_offset(const M_bit_parser_t *bparser)
{
    return bparser == nullptr ? 0 : bparser->pos;
}

size_t M_bit_parser_count(const M_bit_parser_t *bparser, unsigned char bit)
{
    if (bparser == nullptr)
        return 0;
    size_t n    = left(bparser);
    size_t i    = bparser->pos;
    size_t end  = i + n;
    size_t ones = 0;
    // Single bits up to a byte boundary, whole bytes by popcount, then the tail. The position does
    // not move.
    while (i < end && i % 8 != 0)
        ones += bit_at(bparser, i++);
    for (; i + 8 <= end; i += 8)
        ones += static_cast<size_t>(__builtin_popcount(bparser->data[i / 8]));
    while (i < end)
        ones += bit_at(bparser, i++);
    return bit != 0 ? ones : n - ones;
}

void M_bit_parser_rewind_to_start(M_bit_parser_t *bparser)
{
    if (bparser == nullptr)
        return;
    bparser->pos  = 0;
    bparser->mark = 0;
}

void M_bit_parser_mark(M_bit_parser_t *bparser)
{
    if (bparser != nullptr)
        bparser->mark = bparser->pos;
}

size_t M_bit_parser_mark_len(const M_bit_parser_t *bparser)
{
    if (bparser == nullptr || bparser->pos < bparser->mark)
        return 0;
    return bparser->pos - bparser->mark;
}

size_t M_bit_parser_mark_rewind(M_bit_parser_t *bparser)
{
    // Taken before pos changes, since it is the distance from mark to pos. The mark stays, so the
    // same stretch can be rewound again.
    size_t n = M_bit_parser_mark_len(bparser);
    if (bparser != nullptr)
        bparser->pos = bparser->mark;
    return n;
}

bool M_bit_parser_consume(M_bit_parser_t *bparser, size_t nbits)
{
    if (bparser == nullptr || left(bparser) < nbits)
        return false;
    bparser->pos += nbits;
    return true;
}

bool M_bit_parser_peek_bit(const M_bit_parser_t *bparser, unsigned char *bit)
{
    if (bparser == nullptr || left(bparser) == 0)
        return false;
    if (bit != nullptr)
        *bit = static_cast<unsigned char>(bit_at(bparser, bparser->pos));
    return true;
}

bool M_bit_parser_read_bit(M_bit_parser_t *bparser, unsigned char *bit)
{
    if (!M_bit_parser_peek_bit(bparser, bit))
        return false;
    bparser->pos++;
    return true;
}

bool M_bit_parser_read_bit_buf(M_bit_parser_t *bparser, M_bit_buf_t *bbuf, size_t nbits)
{
    if (bparser == nullptr || bbuf == nullptr)
        return false;
    if (nbits == 0)
        return true;
    if (left(bparser) < nbits)
        return false;
    size_t i = bparser->pos;
    size_t n = nbits;
    while (n != 0) {
        // M_bit_buf_add ignores counts above 64, so longer reads go over in pieces: 150 bits as
        // 64, 64 and 22.
        size_t k = M_MIN(n, size_t{64});
        M_bit_buf_add(bbuf, peek_bits(bparser, i, k), k, M_BIT_BUF_PAD_NONE);
        i += k;
        n -= k;
    }
    bparser->pos += nbits;
    return true;
}

bool M_bit_parser_read_buf(M_bit_parser_t *bparser, M_buf_t *buf, size_t nbits)
{
    if (bparser == nullptr || buf == nullptr)
        return false;
    if (nbits == 0)
        return true;
    if (left(bparser) < nbits)
        return false;
    size_t         need = nbits / 8 + (nbits % 8 != 0);
    size_t         room = need;
    unsigned char *dst  = M_buf_direct_write_start(buf, &room);
    // The position has not moved yet, so the same bits can still be read after this failure.
    if (dst == nullptr || room < need)
        return false;
    pack(bparser, nbits, dst);
    M_buf_direct_write_end(buf, need);
    bparser->pos += nbits;
    return true;
}

bool M_bit_parser_read_bytes(M_bit_parser_t *bparser, unsigned char *dest, size_t *len, size_t nbits)
{
    if (len == nullptr)
        return false;
    // On entry *len is the room in bytes, on return the bytes written. It is saved here because it
    // is cleared before the checks, so that failures report 0.
    size_t room = *len;
    *len        = 0;
    if (bparser == nullptr)
        return false;
    if (nbits == 0)
        return true;
    size_t need = nbits / 8 + (nbits % 8 != 0);
    if (dest == nullptr || room < need || left(bparser) < nbits)
        return false;
    pack(bparser, nbits, dest);
    bparser->pos += nbits;
    *len = need;
    return true;
}

char *M_bit_parser_read_strdup(M_bit_parser_t *bparser, size_t nbits)
{
    if (bparser == nullptr || nbits == 0 || left(bparser) < nbits)
        return nullptr;
    // One character per bit plus the terminator; the caller owns the string.
    auto *s = static_cast<char *>(M_malloc(nbits + 1));
    for (size_t k = 0; k < nbits; k++)
        s[k] = bit_at(bparser, bparser->pos + k) ? '1' : '0';
    s[nbits] = '\0';
    bparser->pos += nbits;
    return s;
}

bool M_bit_parser_read_uint(M_bit_parser_t *bparser, size_t nbits, uint64_t *value)
{
    if (bparser == nullptr || nbits > 64 || left(bparser) < nbits)
        return false;
    // Reading zero bits succeeds with the value 0.
    uint64_t v = nbits == 0 ? 0 : peek_bits(bparser, bparser->pos, nbits);
    if (value != nullptr)
        *value = v;
    bparser->pos += nbits;
    return true;
}

bool M_bit_parser_read_int(M_bit_parser_t *bparser, size_t nbits, M_bit_parser_int_format_t fmt, int64_t *value)
{
    // Two bits are the least that can hold a sign and a value.
    if (bparser == nullptr || nbits < 2 || nbits > 64 || left(bparser) < nbits)
        return false;
    if (fmt != M_BIT_PARSER_SIGN_MAG && fmt != M_BIT_PARSER_ONES_COMP && fmt != M_BIT_PARSER_TWOS_COMP)
        return false;
    uint64_t v = peek_bits(bparser, bparser->pos, nbits);
    // m is the sign bit. The 4 bits 1011 (v = 11, m = 8) read as -3 in sign and magnitude, -4 in
    // ones' complement and -5 in two's complement.
    uint64_t m = uint64_t{1} << (nbits - 1);
    int64_t  r = 0;
    switch (fmt) {
    case M_BIT_PARSER_SIGN_MAG: {
        auto mag = static_cast<int64_t>(v & (m - 1));
        r        = (v & m) ? -mag : mag;
        break;
    }
    case M_BIT_PARSER_ONES_COMP:
        // A negative value holds its magnitude inverted: for 1011, ~v masked with 7 is 4. All ones
        // gives 0.
        r = v < m ? static_cast<int64_t>(v) : -static_cast<int64_t>((m - 1) & ~v);
        break;
    case M_BIT_PARSER_TWOS_COMP:
        // Flipping the sign bit and subtracting its weight extends the sign without a branch: 1011
        // becomes 3, then -5; 0111 becomes 15, then 7.
        r = static_cast<int64_t>((v ^ m) - m);
        break;
    }
    if (value != nullptr)
        *value = r;
    bparser->pos += nbits;
    return true;
}

bool M_bit_parser_read_range(M_bit_parser_t *bparser, unsigned char *bit, size_t *nbits_in_range, size_t max_bits)
{
    if (nbits_in_range != nullptr)
        *nbits_in_range = 0;
    if (bparser == nullptr || max_bits == 0 || left(bparser) == 0)
        return false;
    unsigned b = bit_at(bparser, bparser->pos);
    // The run includes the bit just looked at, so n is at least 1. It ends at max_bits even if
    // more equal bits follow.
    size_t   n = run_length(bparser, b, max_bits);
    if (bit != nullptr)
        *bit = static_cast<unsigned char>(b);
    if (nbits_in_range != nullptr)
        *nbits_in_range = n;
    bparser->pos += n;
    return true;
}

bool M_bit_parser_consume_range(M_bit_parser_t *bparser, size_t max_bits)
{
    return M_bit_parser_read_range(bparser, nullptr, nullptr, max_bits);
}

bool M_bit_parser_consume_to_next(M_bit_parser_t *bparser, unsigned char bit, size_t max_bits)
{
    if (bparser == nullptr)
        return false;
    unsigned want  = bit != 0 ? 1u : 0u;
    size_t   n     = M_MIN(max_bits, left(bparser));
    // The run of the other bit value ends at the first wanted bit.
    size_t   other = run_length(bparser, want ^ 1u, n);
    // The wanted bit is consumed too: looking for 1 in 0001, other is 3 and the position moves by
    // 4. With max_bits 3 the bit is out of reach, so 3 bits are skipped and the result is false.
    if (other < n) {
        bparser->pos += other + 1;
        return true;
    }
    bparser->pos += n;
    return false;
}
