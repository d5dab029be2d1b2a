// CCITT Group 4 (ITU-T T.6) two-dimensional coding of bilevel images: white
// is 0, black 1; codes are written most significant bit first.
#include <zorvane/bilevel.h>

#include <quarnix/base/m_mem.h>

#include "bilevel/m_fax4_tables.h"

#include <cstring>

using namespace zorvane::fax4;

namespace {

/* ---- bit helpers -------------------------------------------------------- */

inline int bit_at(const unsigned char *row, size_t i) { return (row[i >> 3] >> (7 - (i & 7))) & 1; }

// Copies nbits bits starting at bit offset src_off of src into dst (aligned).
void bits_to_aligned(unsigned char *dst, const unsigned char *src, size_t src_off, size_t nbits)
{
    size_t nbytes = (nbits + 7) / 8;
    if ((src_off & 7) == 0) {
        // The offset is a whole number of bytes, so the source bits already line up and can be
        // copied as they are.
        std::memcpy(dst, src + (src_off >> 3), nbytes);
    } else {
        unsigned       sh = static_cast<unsigned>(src_off & 7);
        const uint8_t *s  = src + (src_off >> 3);
        // Limits the look-ahead to bytes that hold requested bits. For src_off 10 and nbits 10,
        // avail is 2, so the second output byte takes its low bits from 0 instead of reading a
        // third source byte.
        size_t         avail = ((src_off + nbits + 7) / 8) - (src_off >> 3); // bytes of src touched
        for (size_t i = 0; i < nbytes; i++) {
            unsigned hi = s[i];
            unsigned lo = (i + 1 < avail) ? s[i + 1] : 0;
            dst[i]      = static_cast<unsigned char>((hi << sh) | (lo >> (8 - sh)));
        }
    }
    // Clears what follows the last wanted bit, which in packed data belongs to the next row. For
    // nbits 10 the mask is 0xC0, keeping the top two bits of the second byte.
    if (nbits & 7)
        dst[nbytes - 1] &= static_cast<unsigned char>(0xFF << (8 - (nbits & 7)));
}

// Sets count bits to 1 from bit offset start.
void set_bits(unsigned char *dst, size_t start, size_t count)
{
    // Without this return, end - 1 would fall before start and the masks below would be wrong.
    if (count == 0)
        return;
    size_t end = start + count; // exclusive
    size_t sb  = start >> 3;
    size_t eb  = (end - 1) >> 3;
    if (sb == eb) {
        // The run begins and ends in one byte, so both edge masks are combined: start 3 and count
        // 2 give 0x1F & 0xF8 = 0x18. OR leaves the other bits alone, which matters when two packed
        // rows share a byte.
        unsigned mask = (0xFFu >> (start & 7)) & (0xFFu << (7 - ((end - 1) & 7)));
        dst[sb] |= static_cast<unsigned char>(mask);
        return;
    }
    dst[sb] |= static_cast<unsigned char>(0xFFu >> (start & 7));
    if (eb > sb + 1)
        std::memset(dst + sb + 1, 0xFF, eb - sb - 1);
    dst[eb] |= static_cast<unsigned char>(0xFFu << (7 - ((end - 1) & 7)));
}

// First position at or after start whose pixel differs from color; width when none.
size_t find_change(const unsigned char *row, size_t start, size_t width, int color)
{
    if (start >= width)
        return width;
    // XOR with this value turns pixels of the given colour into 0 bits, so a nonzero byte contains
    // a change and a zero byte can be skipped whole.
    const unsigned skip = color ? 0xFFu : 0x00u;
    size_t         pos  = start;
    // Rest of the first byte.
    if (pos & 7) {
        unsigned b = (row[pos >> 3] ^ skip) & (0xFFu >> (pos & 7));
        if (b != 0) {
            // __builtin_clz counts over 32 bits while b uses the low 8, hence the 24. A byte 0x0C
            // searched for a change from white gives 28 - 24 = 4.
            size_t p = (pos & ~static_cast<size_t>(7)) + static_cast<size_t>(__builtin_clz(b) - 24);
            return p < width ? p : width;
        }
        pos = (pos | 7) + 1;
    }
    while (pos < width) {
        unsigned b = row[pos >> 3] ^ skip;
        if (b != 0) {
            size_t p = pos + static_cast<size_t>(__builtin_clz(b) - 24);
            // The hit may lie in the padding bits after the row's last pixel; clamping to width
            // makes the padding's content irrelevant.
            return p < width ? p : width;
        }
        pos += 8;
    }
    return width;
}

/* ---- encoder ------------------------------------------------------------ */

struct bit_writer {
    unsigned char *data = nullptr;
    size_t         len  = 0; // bytes
    size_t         cap  = 0;
    // Bits wait here until a full byte can be stored. Fewer than 8 are pending between calls to
    // put; older bits may remain above them but are cut off by the cast to a byte.
    uint64_t       acc  = 0;
    unsigned       nacc = 0; // bits in acc

    void grow()
    {
        size_t         ncap = cap == 0 ? 256 : cap * 2;
        unsigned char *n    = static_cast<unsigned char *>(M_malloc(ncap));
        if (len > 0)
            std::memcpy(n, data, len);
        M_free(data);
        data = n;
        cap  = ncap;
    }
    // The code must fit in n bits, because it is ORed in unmasked and extra bits would damage
    // those already pending.
    void put(uint32_t code, unsigned n)
    {
        acc = (acc << n) | code;
        nacc += n;
        while (nacc >= 8) {
            if (len == cap)
                grow();
            nacc -= 8;
            data[len++] = static_cast<unsigned char>(acc >> nacc);
        }
    }
    void flush()
    {
        // Pads the last partial byte with zero bits. nacc is 1 to 7 here, so exactly one more byte
        // is written.
        if (nacc > 0)
            put(0, 8 - nacc);
    }
};

// Writes a run as make-up codes for multiples of 64, then one terminating code for the remaining 0
// to 63. A run of 2640 becomes 2560, 64 and 16. The terminating code is written even when the
// remainder is 0, since read_run stops on it.
void put_run(bit_writer &w, size_t run, const run_code *table)
{
    while (run > 2560) {
        w.put(k_extended[12].code, k_extended[12].len);
        run -= 2560;
    }
    if (run >= 64) {
        size_t mk = run & ~static_cast<size_t>(63);
        if (mk >= 1792) {
            const run_code &c = k_extended[(mk - 1792) / 64];
            w.put(c.code, c.len);
        } else {
            // Make-up codes follow the 64 terminating codes in the colour table, so 64 is at index
            // 64 and 1728 at index 90.
            const run_code &c = table[63 + mk / 64];
            w.put(c.code, c.len);
        }
        run -= mk;
    }
    w.put(table[run].code, table[run].len);
}

// Codes one row against the row above by moving a0 rightwards until it reaches width. a1 is the
// next change in cur, and b1 and b2 are the changes in ref it is compared with. Both rows must
// start on a byte boundary.
void encode_row(bit_writer &w, const unsigned char *cur, const unsigned char *ref, size_t width)
{
    static const uint8_t vcode[7] = {0x2, 0x2, 0x2, 0x1, 0x3, 0x3, 0x3}; // VL3..VR3
    static const uint8_t vlen[7]  = {7, 6, 3, 1, 3, 6, 7};
    size_t a0    = 0;
    int    color = 0;
    bool   start = true;
    // The first searches assume a white pixel before the row, so a row that starts black has a1 =
    // 0. The later searches inside the loop find positions beyond a0.
    size_t a1    = find_change(cur, 0, width, 0);
    size_t b1    = find_change(ref, 0, width, 0);
    for (;;) {
        size_t b2 = (b1 >= width) ? width : find_change(ref, b1, width, bit_at(ref, b1));
        // The reference run ends before the current row changes, so a0 skips to b2 and the colour
        // stays. The test is strict: with b2 equal to a1 the change itself has to be coded.
        if (b2 < a1) {
            w.put(0x1, 4); // pass
            a0 = b2;
        } else {
            long d = static_cast<long>(a1) - static_cast<long>(b1);
            // A change within three pixels of b1 gets a short vertical code. For a1 = 10 and b1 =
            // 12, d is -2 and index 1 selects 000010.
            if (d >= -3 && d <= 3) {
                w.put(vcode[d + 3], vlen[d + 3]);
                a0    = a1;
                color = !color;
            } else {
                // Horizontal mode codes two runs, a0 to a1 and a1 to a2, so the colour at the new
                // a0 is the same as before. A row starting black gets a first white run of 0.
                size_t a2 = (a1 >= width) ? width : find_change(cur, a1, width, !color);
                w.put(0x1, 3); // horizontal
                size_t from = start ? 0 : a0;
                put_run(w, a1 - from, color ? k_black : k_white);
                put_run(w, a2 - a1, color ? k_white : k_black);
                a0 = a2;
            }
        }
        start = false;
        if (a0 >= width)
            break;
        a1 = find_change(cur, a0, width, color);
        // b1: first change on the reference line after a0 to the colour opposite of a0's.
        b1 = find_change(ref, a0, width, !color);
        b1 = find_change(ref, b1, width, color);
    }
}

/* ---- decoder ------------------------------------------------------------ */

struct lut_entry {
    uint16_t run;
    uint8_t  len; // 0: no code
};

// Lookup tables indexed by the next 13 bits of input, 13 being the longest run code. One access
// yields both the run and the code's length; entries no code reaches keep length 0.
struct luts {
    lut_entry white[8192];
    lut_entry black[8192];
    luts()
    {
        std::memset(white, 0, sizeof(white));
        std::memset(black, 0, sizeof(black));
        fill(white, k_white, sizeof(k_white) / sizeof(k_white[0]));
        fill(black, k_black, sizeof(k_black) / sizeof(k_black[0]));
        fill(white, k_extended, sizeof(k_extended) / sizeof(k_extended[0]));
        fill(black, k_extended, sizeof(k_extended) / sizeof(k_extended[0]));
    }
    static void fill(lut_entry *t, const run_code *codes, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            unsigned shift = 13u - codes[i].len;
            unsigned first = static_cast<unsigned>(codes[i].code) << shift;
            // Fills the slots for all values of the bits that follow the code, so a 4-bit code
            // takes 512 entries.
            for (unsigned k = 0; k < (1u << shift); k++)
                t[first + k] = lut_entry{codes[i].run, codes[i].len};
        }
    }
};

const luts &tables()
{
    // Built on the first call and shared, read-only, by later ones; C++ makes this initialisation
    // thread-safe.
    static const luts t;
    return t;
}

struct bit_reader {
    const unsigned char *data;
    size_t               nbits;
    size_t               pos = 0;

    // Looks ahead without moving pos. Four bytes are loaded and up to 7 bits shifted out, leaving
    // at least 25 valid ones. n must be at least 1, since a shift by 32 is undefined.
    uint32_t peek(unsigned n) const
    {
        // Up to 24 bits, zero past the end.
        uint32_t v     = 0;
        size_t   byte  = pos >> 3;
        for (unsigned i = 0; i < 4; i++) {
            v <<= 8;
            if (byte + i < (nbits >> 3))
                v |= data[byte + i];
        }
        v <<= (pos & 7);
        return v >> (32 - n);
    }
    bool consume(unsigned n)
    {
        pos += n;
        // Zeros supplied by peek past the end can complete a code that was cut short; this check
        // exposes it. pos has moved even on false, so decoding has to stop then.
        return pos <= nbits;
    }
};

enum mode { M_PASS, M_HORIZ, M_V, M_EOL, M_BAD };

// Tests the codes from shortest to longest, so each test can rely on the shorter prefixes being
// ruled out. The offset d is set for vertical modes; data ending inside a code yields M_BAD.
mode read_mode(bit_reader &br, int *d)
{
    uint32_t b = br.peek(7);
    if (b & 0x40) {
        *d = 0;
        return br.consume(1) ? M_V : M_BAD;
    }
    if ((b >> 4) == 0x3 || (b >> 4) == 0x2) { // 011 VR1, 010 VL1
        *d = ((b >> 4) == 0x3) ? 1 : -1;
        return br.consume(3) ? M_V : M_BAD;
    }
    if ((b >> 4) == 0x1)
        return br.consume(3) ? M_HORIZ : M_BAD;
    if ((b >> 3) == 0x1)
        return br.consume(4) ? M_PASS : M_BAD;
    if ((b >> 1) == 0x3 || (b >> 1) == 0x2) { // 000011 VR2, 000010 VL2
        *d = ((b >> 1) == 0x3) ? 2 : -2;
        return br.consume(6) ? M_V : M_BAD;
    }
    if (b == 0x3 || b == 0x2) {
        *d = (b == 0x3) ? 3 : -3;
        return br.consume(7) ? M_V : M_BAD;
    }
    if (br.peek(12) == 0x1)
        return br.consume(12) ? M_EOL : M_BAD;
    return M_BAD;
}

// A run: make-up codes ended by a terminating code. False on a bad code or
// data ending inside it.
bool read_run(bit_reader &br, const lut_entry *t, size_t *run)
{
    size_t total = 0;
    for (;;) {
        lut_entry e = t[br.peek(13)];
        if (e.len == 0 || !br.consume(e.len))
            return false;
        total += e.run;
        // Bounds the sum, since input may chain any number of make-up codes.
        if (total > (static_cast<size_t>(1) << 31))
            return false;
        // Values below 64 are terminating codes and end the run; larger ones are make-up codes and
        // the loop goes on. Codes for 64 and 16 give 80.
        if (e.run < 64) {
            *run = total;
            return true;
        }
    }
}

} // namespace

extern "C" {

// Encodes each row against the one before it and returns a buffer the caller must release. Invalid
// arguments give NULL with *outlen set to 0; outlen itself may be NULL.
unsigned char *M_fax4_compress(const unsigned char *bits, size_t width, size_t height, bool byte_aligned_rows,
                               size_t *outlen)
{
    if (outlen != NULL)
        *outlen = 0;
    if (bits == NULL || width == 0 || height == 0 || !M_bilevel_size_ok(width, height))
        return NULL;
    size_t         rowbytes = (width + 7) / 8;
    // The zeroed buffer serves as the all-white line above the first row.
    unsigned char *ref      = static_cast<unsigned char *>(M_malloc_zero(rowbytes));
    unsigned char *cur      = static_cast<unsigned char *>(M_malloc_zero(rowbytes));
    bit_writer     w;
    for (size_t r = 0; r < height; r++) {
        const unsigned char *row;
        if (byte_aligned_rows) {
            row = bits + r * rowbytes;
        } else {
            // Packed rows follow one another without padding, so row r starts at bit r * width and
            // is moved to a byte boundary for encode_row.
            bits_to_aligned(cur, bits, r * width, width);
            row = cur;
        }
        encode_row(w, row, ref, width);
        std::memcpy(ref, row, rowbytes);
    }
    w.put(0x1, 12); // end of facsimile block: two EOL codes
    w.put(0x1, 12);
    w.flush();
    M_free(ref);
    M_free(cur);
    if (outlen != NULL)
        *outlen = w.len;
    return w.data;
}

// Decodes into lists of change positions instead of pixels, then paints each finished row. Returns
// a buffer the caller must release, or NULL for invalid arguments or a bad stream; rows decoded
// before an error are discarded.
unsigned char *M_fax4_uncompress(const unsigned char *code, size_t len, size_t width, size_t height,
                                 bool byte_aligned_rows)
{
    if (code == NULL || len == 0 || width == 0 || height == 0 || !M_bilevel_size_ok(width, height))
        return NULL;
    const luts    &t        = tables();
    size_t         rowbytes = (width + 7) / 8;
    size_t         outsize  = byte_aligned_rows ? rowbytes * height : (width * height + 7) / 8;
    // Starts all white, so painting black runs is enough and rows after an early end block need no
    // work.
    unsigned char *out      = static_cast<unsigned char *>(M_malloc_zero(outsize));
    // Changing elements of the reference and the current line (+2 sentinels).
    size_t *refc = static_cast<size_t *>(M_malloc((width + 3) * sizeof(size_t)));
    // Stored positions are strictly increasing and below width, so a row has at most width of them
    // and the two extra entries still fit.
    size_t *curc = static_cast<size_t *>(M_malloc((width + 3) * sizeof(size_t)));
    size_t  rn   = 0;
    bit_reader br{code, len * 8};
    bool       ok  = true;
    bool       eof = false;

    for (size_t r = 0; r < height && ok && !eof; r++) {
        refc[rn]     = width;
        refc[rn + 1] = width;
        size_t    cn    = 0;
        // Starting before the first pixel lets a reference change at position 0 count as b1.
        long long a0    = -1;
        int       color = 0;
        size_t    kr    = 0;
        auto      push  = [&](size_t x) {
            // A zero-length run puts two changes at one position. Removing the pair keeps the list
            // increasing and its parity in step with color, on which the b1 search and the
            // painting depend.
            if (cn > 0 && curc[cn - 1] == x)
                cn--; // two changes at one place cancel
            else
                curc[cn++] = x;
        };
        while (a0 < static_cast<long long>(width)) {
            // a0 does not move back within a row, so kr can continue from where it stopped.
            while (kr < rn && static_cast<long long>(refc[kr]) <= a0)
                kr++;
            // The parity of an index tells the colour a change turns to
            // (even: black); b1 turns to the colour opposite a0's.
            size_t k  = ((kr & 1) != static_cast<size_t>(color)) ? kr + 1 : kr;
            size_t b1 = k < rn ? refc[k] : width;
            size_t b2 = k + 1 < rn ? refc[k + 1] : width;
            int    d  = 0;
            mode   m  = read_mode(br, &d);
            if (m == M_PASS) {
                a0 = static_cast<long long>(b2);
            } else if (m == M_HORIZ) {
                size_t run1 = 0, run2 = 0;
                if (!read_run(br, color ? t.black : t.white, &run1) ||
                    !read_run(br, color ? t.white : t.black, &run2)) {
                    ok = false;
                    break;
                }
                size_t s  = a0 < 0 ? 0 : static_cast<size_t>(a0);
                size_t a1 = s + run1;
                size_t a2 = a1 + run2;
                if (a2 > width) {
                    ok = false;
                    break;
                }
                // A change at width is not stored; the painting loop takes width as the end of an
                // open black run.
                if (a1 < width)
                    push(a1);
                if (a2 < width)
                    push(a2);
                a0 = static_cast<long long>(a2);
            } else if (m == M_V) {
                long long a1 = static_cast<long long>(b1) + d;
                // Rejects a change left of the row, beyond its end or behind a0. Equality with a0
                // is allowed and gives a zero-length run.
                if (a1 < 0 || a1 > static_cast<long long>(width) || a1 < a0) {
                    ok = false;
                    break;
                }
                if (a1 < static_cast<long long>(width))
                    push(static_cast<size_t>(a1));
                a0    = a1;
                color = !color;
            } else if (m == M_EOL && a0 < 0 && cn == 0 && br.peek(12) == 0x1 && br.consume(12)) {
                eof = true; // end of facsimile block: the rest stays white
                break;
            } else {
                ok = false;
                break;
            }
        }
        if (!ok || eof)
            break;
        // Paint the black runs of the row.
        size_t base = byte_aligned_rows ? r * rowbytes * 8 : r * width;
        for (size_t k = 0; k < cn; k += 2) {
            // An odd number of changes means the last black run reaches the right edge.
            size_t e = (k + 1 < cn) ? curc[k + 1] : width;
            set_bits(out, base + curc[k], e - curc[k]);
        }
        // The finished row becomes the reference for the next, and the old reference list is
        // reused for writing.
        size_t *tmp = refc;
        refc        = curc;
        curc        = tmp;
        rn          = cn;
    }
    // After the last row the end-of-facsimile block must follow.
    if (ok && !eof) {
        // The value is two 12-bit EOL codes side by side. Data that continues with anything else,
        // or ends too early, makes the whole decode fail.
        ok = br.peek(24) == 0x001001 && br.consume(24);
    }
    M_free(refc);
    M_free(curc);
    if (!ok) {
        M_free(out);
        return NULL;
    }
    return out;
}

} // extern "C"
