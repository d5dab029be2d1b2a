// Bit parser and bit buffer driven by the input: reads of every kind over the
// data must agree with a plain bit-by-bit model, and bits written with the
// bit buffer must read back unchanged.
//
// Input: byte 0 = number of operations (2 bytes each after it), then the data.
#include <quarnix/base/m_bits.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The reference parser: one bool per bit, highest bit of each byte first. pos is the next unread
// bit and mark the position a rewind returns to; left() gives 0 rather than wrapping when pos is
// at the end.
struct Model {
    std::vector<bool> bits;
    size_t            pos  = 0;
    size_t            mark = 0;
    size_t            left() const { return pos < bits.size() ? bits.size() - pos : 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // At most 63 operations, cut to the pairs really present: with size 4 and data[0] = 5 only one
    // pair fits, which leaves one byte as data.
    size_t nops = data[0] % 64;
    if (size < 1 + 2 * nops)
        nops = (size - 1) / 2;
    const uint8_t *ops   = data + 1;
    const uint8_t *body  = data + 1 + 2 * nops;
    size_t         len   = size - 1 - 2 * nops;
    // Drops 0 to 7 bits off the last byte so that lengths off a byte boundary occur: len 2 and
    // data[0] = 3 give 13 bits. Without the len test, an empty body would underflow.
    size_t         nbits = len * 8 - (len > 0 ? data[0] % 8 : 0);

    Model m;
    for (size_t i = 0; i < nbits; i++)
        m.bits.push_back((body[i / 8] >> (7 - i % 8)) & 1);
    M_bit_parser_t *bp = M_bit_parser_create_const(body, nbits);

    for (size_t k = 0; k < nops; k++) {
        uint8_t code = ops[2 * k];
        size_t  arg  = ops[2 * k + 1];
        switch (code % 10) {
        case 0: { // read_uint
            // Widths run from 0 to 65, so 65 tests the refusal above 64 bits and 0 must succeed
            // with the value 0.
            size_t   n = arg % 66;
            uint64_t v = 0;
            bool     ok = M_bit_parser_read_uint(bp, n, &v);
            check(ok == (n <= 64 && n <= m.left()));
            if (ok) {
                uint64_t w = 0;
                for (size_t i = 0; i < n; i++)
                    w = (w << 1) | m.bits[m.pos + i];
                check(v == w);
                m.pos += n;
            }
            break;
        }
        case 1: { // read_int two's complement against the model
            size_t  n = arg % 66;
            int64_t v = 0;
            bool    ok = M_bit_parser_read_int(bp, n, M_BIT_PARSER_TWOS_COMP, &v);
            check(ok == (n >= 2 && n <= 64 && n <= m.left()));
            if (ok) {
                uint64_t w = 0;
                for (size_t i = 0; i < n; i++)
                    w = (w << 1) | m.bits[m.pos + i];
                // Sign extension: the 4 bits 1010 give w = 10, and setting all bits from 4 upwards
                // makes it -6. A full 64-bit read needs none, and a shift by 64 would be
                // undefined.
                if (n < 64 && m.bits[m.pos])
                    w |= ~uint64_t{0} << n;
                check(v == static_cast<int64_t>(w));
                m.pos += n;
            }
            break;
        }
        case 2: { // read_bytes
            unsigned char out[40];
            size_t        n   = arg;
            size_t        cap = sizeof(out);
            bool          ok  = M_bit_parser_read_bytes(bp, out, &cap, n);
            // n is at most 255 bits, or 32 bytes, so the 40-byte buffer always suffices and the
            // bits left decide the result.
            check(ok == (n <= m.left() && (n + 7) / 8 <= sizeof(out)));
            if (ok) {
                // Compares up to the next whole byte, so padding must be zero: for n = 10, bits 10
                // to 15 have to read 0.
                for (size_t i = 0; i < (n + 7) / 8 * 8; i++)
                    check(((out[i / 8] >> (7 - i % 8)) & 1) == (i < n ? m.bits[m.pos + i] : 0));
                m.pos += n;
            }
            break;
        }
        case 3: { // read_range
            unsigned char bit = 0;
            size_t        n   = 0;
            bool          ok  = M_bit_parser_read_range(bp, &bit, &n, arg);
            check(ok == (arg > 0 && m.left() > 0));
            if (ok) {
                // The run of equal bits ends at arg, at the end of the data or at the first
                // different bit.
                size_t run = 0;
                while (run < arg && m.pos + run < m.bits.size() && m.bits[m.pos + run] == m.bits[m.pos])
                    run++;
                check(bit == m.bits[m.pos] && n == run);
                m.pos += run;
            }
            break;
        }
        case 4: { // consume_to_next
            bool   want = arg & 1;
            size_t max  = arg >> 1;
            bool   ok   = M_bit_parser_consume_to_next(bp, want, max);
            size_t lim  = std::min(max, m.left());
            size_t i    = 0;
            while (i < lim && m.bits[m.pos + i] != want)
                i++;
            check(ok == (i < lim));
            // A hit moves just behind the found bit; a miss still uses up the whole searched span.
            m.pos += ok ? i + 1 : lim;
            break;
        }
        case 5: { // count
            size_t ones = 0;
            for (size_t i = m.pos; i < m.bits.size(); i++)
                ones += m.bits[i];
            check(M_bit_parser_count(bp, 1) == ones && M_bit_parser_count(bp, 0) == m.left() - ones);
            break;
        }
        case 6:
            M_bit_parser_mark(bp);
            m.mark = m.pos;
            break;
        case 7:
            // The subtraction can't wrap, because pos only grows between a mark and a rewind.
            // Without an earlier mark, the rewind goes to bit 0.
            check(M_bit_parser_mark_rewind(bp) == m.pos - m.mark);
            m.pos = m.mark;
            break;
        case 8: { // append (the borrowed parser takes a copy)
            uint64_t v = arg * 0x9E3779B97F4A7C15ULL;
            size_t   n = arg % 64 + 1;
            M_bit_parser_append_uint(bp, v, n);
            // Appends the low n bits of v, highest first, the same order in which the reads
            // rebuild a number.
            for (size_t i = n; i-- > 0;)
                m.bits.push_back((v >> i) & 1);
            break;
        }
        default: { // copy into a bit buffer and compare
            // Clamped to the bits left, so this copy must succeed.
            size_t       n  = std::min<size_t>(arg * 3, m.left());
            M_bit_buf_t *bb = M_bit_buf_create();
            check(M_bit_parser_read_bit_buf(bp, bb, n));
            check(M_bit_buf_len(bb) == n);
            const unsigned char *b = M_bit_buf_peek(bb);
            for (size_t i = 0; i < n; i++)
                check(((b[i / 8] >> (7 - i % 8)) & 1) == m.bits[m.pos + i]);
            // Unused low bits of the last byte must be clear: n = 10 gives the mask 0x3F.
            if (n % 8 != 0)
                check((b[n / 8] & (0xFF >> (n % 8))) == 0);
            M_bit_buf_destroy(bb);
            m.pos += n;
            break;
        }
        }
        // Runs after refused operations too, so a failed read must leave the position where it
        // was.
        check(M_bit_parser_current_offset(bp) == m.pos);
        check(M_bit_parser_len(bp) == m.left());
    }
    M_bit_parser_destroy(bp);
    return 0;
}
