/*
 * Tests a bit buffer that appends bits from the most significant end of each byte, and a parser
 * that reads such bits back as integers, bytes, strings or runs. Fixed cases come first for
 * padding, truncation, signed formats, marks and borrowed memory. The random test then joins the
 * two: pieces are appended to a buffer and to a std::vector<bool> model, the buffer's bytes and
 * bit length are given to a parser, and what it reads is compared with the model. Lengths and
 * offsets are in bits except where a call deals in whole bytes.
 */
#include <quarnix/base/m_bits.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Copies the stored bytes, including a last byte that is only partly used. Comparing whole bytes
// therefore also checks that the unused low bits are zero.
bytes contents(const M_bit_buf_t *bb)
{
    const unsigned char *p = M_bit_buf_peek(bb);
    return bytes(p, p + M_bit_buf_len_bytes(bb));
}

// ---- bit buffer -------------------------------------------------------------

TEST(BitBuf, Appends)
{
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*build)(M_bit_buf_t *);
        bytes  want;
        // Checked apart from the bytes because they do not show where the data ends: F0 may hold
        // four bits or eight.
        size_t want_bits;
    };
    // After "101", the value 5 in four bits is 0101. Padding before puts one zero between them so
    // that the value ends on a byte boundary, 1010 0101 or A5; padding after puts the zero last,
    // 1010 1010 or AA. The "truncate then append" row makes sure that bits cut off do not reappear
    // when zeros are added over them.
    const Case cases[] = {
        {"pad before", [](M_bit_buf_t *b) { M_bit_buf_add_bitstr(b, "101", M_BIT_BUF_PAD_NONE); M_bit_buf_add(b, 5, 4, M_BIT_BUF_PAD_BEFORE); }, {0xA5}, 8},
        {"pad after", [](M_bit_buf_t *b) { M_bit_buf_add_bitstr(b, "101", M_BIT_BUF_PAD_NONE); M_bit_buf_add(b, 5, 4, M_BIT_BUF_PAD_AFTER); }, {0xAA}, 8},
        {"pad before aligned", [](M_bit_buf_t *b) { M_bit_buf_add(b, 0xAB, 8, M_BIT_BUF_PAD_BEFORE); }, {0xAB}, 8},
        {"bytes 3 bits", [](M_bit_buf_t *b) { const unsigned char ff = 0xFF; M_bit_buf_add_bytes(b, &ff, 3); M_bit_buf_add_bit(b, 0); }, {0xE0}, 4},
        {"bytes unaligned", [](M_bit_buf_t *b) { const unsigned char v[] = {0xAB, 0xCD}; M_bit_buf_add_bit(b, 1); M_bit_buf_add_bytes(b, v, 12); }, {0xD5, 0xE0}, 13},
        {"truncate", [](M_bit_buf_t *b) { M_bit_buf_fill(b, 1, 16); M_bit_buf_truncate(b, 10); }, {0xFF, 0xC0}, 10},
        {"truncate longer", [](M_bit_buf_t *b) { M_bit_buf_fill(b, 1, 4); M_bit_buf_truncate(b, 10); }, {0xF0}, 4},
        {"set past end", [](M_bit_buf_t *b) { M_bit_buf_set_bit(b, 1, 10, 0); }, {0x00, 0x20}, 11},
        {"set past end fill 1", [](M_bit_buf_t *b) { M_bit_buf_set_bit(b, 0, 9, 1); }, {0xFF, 0x80}, 10},
        {"set existing", [](M_bit_buf_t *b) { M_bit_buf_fill(b, 0, 8); M_bit_buf_set_bit(b, 1, 0, 0); }, {0x80}, 8},
        {"fill unaligned", [](M_bit_buf_t *b) { M_bit_buf_add_bit(b, 0); M_bit_buf_fill(b, 1, 17); }, {0x7F, 0xFF, 0xC0}, 18},
        {"add 64", [](M_bit_buf_t *b) { M_bit_buf_add(b, 0x0123456789ABCDEFULL, 64, M_BIT_BUF_PAD_NONE); }, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 64},
        {"add 0 or 65 ignored", [](M_bit_buf_t *b) { M_bit_buf_add(b, 1, 0, M_BIT_BUF_PAD_NONE); M_bit_buf_add(b, 1, 65, M_BIT_BUF_PAD_NONE); }, {}, 0},
        {"bitstr whitespace", [](M_bit_buf_t *b) { M_bit_buf_add_bitstr(b, "1 1\t0 1", M_BIT_BUF_PAD_BEFORE); }, {0x0D}, 8},
        {"bitstr stops", [](M_bit_buf_t *b) { M_bit_buf_add_bitstr(b, "10 x1", M_BIT_BUF_PAD_NONE); }, {0x80}, 2},
        {"truncate then append", [](M_bit_buf_t *b) { M_bit_buf_fill(b, 1, 16); M_bit_buf_truncate(b, 3); M_bit_buf_fill(b, 0, 13); }, {0xE0, 0x00}, 16},
    };
    for (const auto &c : cases) {
        M_bit_buf_t *bb = M_bit_buf_create();
        c.build(bb);
        EXPECT_EQ(contents(bb), c.want) << c.name;
        EXPECT_EQ(M_bit_buf_len(bb), c.want_bits) << c.name;
        M_bit_buf_destroy(bb);
    }

    M_bit_buf_t *bb = M_bit_buf_create();
    // Reports failure at the 'x' but keeps the "10" before it; the checks below work on those two
    // bits.
    EXPECT_FALSE(M_bit_buf_add_bitstr(bb, "10 x1", M_BIT_BUF_PAD_NONE));
    EXPECT_TRUE(M_bit_buf_add_bitstr(bb, nullptr, M_BIT_BUF_PAD_NONE));
    EXPECT_TRUE(M_bit_buf_add_bitstr(bb, "", M_BIT_BUF_PAD_NONE));
    EXPECT_FALSE(M_bit_buf_add_bitstr(nullptr, "1", M_BIT_BUF_PAD_NONE));
    EXPECT_TRUE(M_bit_buf_update_bit(bb, 1, 1));
    // Updating reaches only bits that exist, here 0 and 1, whereas M_bit_buf_set_bit in the table
    // extends the buffer.
    EXPECT_FALSE(M_bit_buf_update_bit(bb, 2, 1));
    EXPECT_EQ(contents(bb), bytes{0xC0});
    M_bit_buf_reserve(bb, 1000);
    EXPECT_EQ(M_bit_buf_len(bb), 2u);
    size_t         len = 99;
    // Finishing consumes the bit buffer, so no destroy follows, and the caller frees the returned
    // bytes. The length is in bytes: two bits give 1.
    unsigned char *out = M_bit_buf_finish(bb, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(out[0], 0xC0);
    M_free(out);

    // An empty buffer has no bytes to hand over, so the result is null with length 0.
    out = M_bit_buf_finish(M_bit_buf_create(), &len);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);

    bb = M_bit_buf_create();
    // The bits 101 followed by five zeros of padding make A0.
    M_bit_buf_add(bb, 0x5, 3, M_BIT_BUF_PAD_AFTER);
    M_buf_t *mb = M_bit_buf_finish_buf(bb);
    ASSERT_EQ(M_buf_len(mb), 1u);
    EXPECT_EQ(static_cast<unsigned char>(M_buf_peek(mb)[0]), 0xA0);
    M_buf_cancel(mb);
}

// ---- bit parser ------------------------------------------------------------------

TEST(BitParser, Reads)
{
    const unsigned char abcd[] = {0xAB, 0xCD};
    M_bit_parser_t     *bp     = M_bit_parser_create_const(abcd, 16);
    uint64_t            v      = 0;
    ASSERT_TRUE(M_bit_parser_consume(bp, 4));
    ASSERT_TRUE(M_bit_parser_read_uint(bp, 4, &v));
    EXPECT_EQ(v, 0xBu);
    M_bit_parser_rewind_to_start(bp);
    M_bit_parser_consume(bp, 4);
    // Eight bits from offset 4 straddle both bytes: the low half of AB and the high half of CD
    // give BC.
    ASSERT_TRUE(M_bit_parser_read_uint(bp, 8, &v));
    EXPECT_EQ(v, 0xBCu);
    EXPECT_TRUE(M_bit_parser_read_uint(bp, 0, &v));
    EXPECT_EQ(v, 0u);
    // Only four bits are left. The failed read consumes nothing, as the length and offset below
    // confirm.
    EXPECT_FALSE(M_bit_parser_read_uint(bp, 5, &v));
    EXPECT_EQ(M_bit_parser_len(bp), 4u);
    EXPECT_EQ(M_bit_parser_current_offset(bp), 12u);

    // Reads into bytes from an unaligned position.
    M_bit_parser_rewind_to_start(bp);
    M_bit_parser_consume(bp, 3);
    unsigned char out[2] = {0xEE, 0xEE};
    // Goes in as the room in out, in bytes, and comes back as the number of bytes written, or 0 on
    // failure. It has to be set again before each call.
    size_t        len    = 1;
    EXPECT_FALSE(M_bit_parser_read_bytes(bp, out, &len, 10)); // needs 2 bytes
    EXPECT_EQ(len, 0u);
    len = 2;
    ASSERT_TRUE(M_bit_parser_read_bytes(bp, out, &len, 10));
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(out[0], 0x5E); // 01011110
    EXPECT_EQ(out[1], 0x40); // 01 then cleared bits
    len = 2;
    EXPECT_TRUE(M_bit_parser_read_bytes(bp, out, &len, 0));
    EXPECT_EQ(len, 0u);

    M_bit_parser_rewind_to_start(bp);
    M_buf_t *mb = M_buf_create();
    ASSERT_TRUE(M_bit_parser_read_buf(bp, mb, 12));
    // A failed read must leave the destination as it was: the buffer still holds the two bytes
    // from the 12-bit read.
    EXPECT_FALSE(M_bit_parser_read_buf(bp, mb, 5));
    ASSERT_EQ(M_buf_len(mb), 2u);
    EXPECT_EQ(static_cast<unsigned char>(M_buf_peek(mb)[0]), 0xAB);
    EXPECT_EQ(static_cast<unsigned char>(M_buf_peek(mb)[1]), 0xC0);
    M_buf_cancel(mb);

    // The 12 bits read before leave the last half byte, D, which is 1101.
    char *s = M_bit_parser_read_strdup(bp, 4);
    EXPECT_STREQ(s, "1101");
    M_free(s);
    EXPECT_EQ(M_bit_parser_read_strdup(bp, 0), nullptr);
    M_bit_parser_destroy(bp);
}

// The same bits 1011 differ by format: sign and magnitude gives -3 from the low bits 011, ones'
// complement inverts to 0100 for -4, and two's complement gives 11 - 16 = -5. In ones' complement
// 1111 is negative zero and reads as 0.
TEST(BitParser, SignedFormats)
{
    struct Case {
        const char               *bits;
        M_bit_parser_int_format_t fmt;
        int64_t                   want;
    };
    const Case cases[] = {
        {"1011", M_BIT_PARSER_SIGN_MAG, -3},
        {"1011", M_BIT_PARSER_ONES_COMP, -4},
        {"1011", M_BIT_PARSER_TWOS_COMP, -5},
        {"0011", M_BIT_PARSER_SIGN_MAG, 3},
        {"0011", M_BIT_PARSER_ONES_COMP, 3},
        {"0011", M_BIT_PARSER_TWOS_COMP, 3},
        {"1111", M_BIT_PARSER_ONES_COMP, 0},
        {"10", M_BIT_PARSER_TWOS_COMP, -2},
    };
    for (const auto &c : cases) {
        // A parser created without data starts empty and gets its bits by appending.
        M_bit_parser_t *bp = M_bit_parser_create(nullptr, 0);
        ASSERT_TRUE(M_bit_parser_append_bitstr(bp, c.bits));
        int64_t v = 99;
        ASSERT_TRUE(M_bit_parser_read_int(bp, std::string(c.bits).size(), c.fmt, &v)) << c.bits;
        EXPECT_EQ(v, c.want) << c.bits << " " << c.fmt;
        M_bit_parser_destroy(bp);
    }

    // The lowest 64-bit value has no positive counterpart in int64_t, so a conversion that builds
    // the magnitude first and negates it would overflow.
    const unsigned char all[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};
    M_bit_parser_t     *bp     = M_bit_parser_create_const(all, 64);
    int64_t             v      = 0;
    ASSERT_TRUE(M_bit_parser_read_int(bp, 64, M_BIT_PARSER_TWOS_COMP, &v));
    EXPECT_EQ(v, INT64_MIN);
    M_bit_parser_destroy(bp);

    bp = M_bit_parser_create(nullptr, 0);
    M_bit_parser_append_bitstr(bp, "101");
    // Three refusals: more bits than remain, a single bit that leaves no room for both sign and
    // value, and an unknown format. None of them consumes a bit, so the length stays 3.
    EXPECT_FALSE(M_bit_parser_read_int(bp, 4, M_BIT_PARSER_TWOS_COMP, &v));
    EXPECT_FALSE(M_bit_parser_read_int(bp, 1, M_BIT_PARSER_TWOS_COMP, &v));
    EXPECT_FALSE(M_bit_parser_read_int(bp, 3, static_cast<M_bit_parser_int_format_t>(3), &v));
    EXPECT_EQ(M_bit_parser_len(bp), 3u);
    M_bit_parser_destroy(bp);
}

TEST(BitParser, RunsCountsAndMarks)
{
    const unsigned char f0 = 0xF0;
    // Only the first six bits, 111100, belong to the parser; the last two of the byte must not be
    // counted.
    M_bit_parser_t     *bp = M_bit_parser_create_const(&f0, 6);
    EXPECT_EQ(M_bit_parser_count(bp, 1), 4u);
    EXPECT_EQ(M_bit_parser_count(bp, 0), 2u);
    M_bit_parser_destroy(bp);

    bp = M_bit_parser_create(nullptr, 0);
    M_bit_parser_append_bitstr(bp, "000011");
    unsigned char bit = 9;
    size_t        len = 0;
    // Reads a run of equal bits, giving the bit's value and the run's length. The last argument is
    // a limit: the run stops after four zeros here, while the limit of 1 below ends the next one
    // early.
    ASSERT_TRUE(M_bit_parser_read_range(bp, &bit, &len, 10));
    EXPECT_EQ(bit, 0);
    EXPECT_EQ(len, 4u);
    M_bit_parser_mark(bp);
    ASSERT_TRUE(M_bit_parser_read_range(bp, &bit, &len, 1));
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(M_bit_parser_mark_len(bp), 1u);
    // Returns the number of bits it went back, so both ones are unread again and the next call
    // consumes them together.
    EXPECT_EQ(M_bit_parser_mark_rewind(bp), 1u);
    EXPECT_TRUE(M_bit_parser_consume_range(bp, 10));
    EXPECT_FALSE(M_bit_parser_read_range(bp, &bit, &len, 10));
    EXPECT_EQ(M_bit_parser_len(bp), 0u);
    M_bit_parser_destroy(bp);

    bp = M_bit_parser_create(nullptr, 0);
    M_bit_parser_append_bitstr(bp, "0001");
    // The bit searched for is consumed as well, so the offset ends after the 1, at 4.
    EXPECT_TRUE(M_bit_parser_consume_to_next(bp, 1, 10));
    EXPECT_EQ(M_bit_parser_current_offset(bp), 4u);
    M_bit_parser_reset(bp, nullptr, 0);
    M_bit_parser_append_bitstr(bp, "000");
    // Failing to find the bit still consumes up to the limit: the offset is 2 afterwards.
    EXPECT_FALSE(M_bit_parser_consume_to_next(bp, 1, 2));
    EXPECT_EQ(M_bit_parser_current_offset(bp), 2u);
    M_bit_parser_destroy(bp);

    // Long runs across whole bytes.
    const unsigned char runs[] = {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFE};
    // The runs start and end inside bytes: 8 + 8 + 7 = 23 zeros, then 1 + 8 + 8 + 7 = 24 ones,
    // which leaves one zero.
    bp                         = M_bit_parser_create_const(runs, 48);
    ASSERT_TRUE(M_bit_parser_read_range(bp, &bit, &len, 100));
    EXPECT_EQ(len, 23u);
    ASSERT_TRUE(M_bit_parser_read_range(bp, &bit, &len, 100));
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(M_bit_parser_count(bp, 0), 1u);
    M_bit_parser_destroy(bp);
}

// A parser made with create_const reads the caller's memory directly, so that memory must stay in
// place until an append makes the parser take its own copy. The offset and the mark have to
// survive the switch.
TEST(BitParser, BorrowedParserCopiesOnAppend)
{
    unsigned char   src[1] = {0xC0};
    M_bit_parser_t *bp     = M_bit_parser_create_const(src, 2);
    unsigned char   bit    = 0;
    ASSERT_TRUE(M_bit_parser_read_bit(bp, &bit));
    M_bit_parser_mark(bp);
    M_bit_parser_append_uint(bp, 0x2, 2); // "10"
    src[0] = 0;                           // the parser no longer looks at src
    EXPECT_EQ(M_bit_parser_current_offset(bp), 1u);
    // The source held "11" and one bit is already read, so the remaining 1 and the appended 10
    // give "110". Had the parser still read src, the first bit would now be 0.
    char *s = M_bit_parser_read_strdup(bp, 3);
    EXPECT_STREQ(s, "110");
    M_free(s);
    EXPECT_EQ(M_bit_parser_mark_len(bp), 3u);
    M_bit_parser_destroy(bp);
}

// Random bit sequences written with every append form read back identically.
TEST(BitParser, RandomRoundTrip)
{
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 200; round++) {
        M_bit_buf_t      *bb = M_bit_buf_create();
        std::vector<bool> want;
        int               pieces = static_cast<int>(rng() % 20) + 1;
        for (int i = 0; i < pieces; i++) {
            switch (rng() % 4) {
            case 0: {
                size_t   n = rng() % 64 + 1;
                uint64_t v = rng();
                auto     pad = static_cast<M_bit_buf_pad_t>(rng() % 3);
                // Zeros needed for the value to end on a byte boundary: with 3 bits present and n
                // = 4, (8 - 7) % 8 = 1. The outer remainder turns 8 into 0 when the end is already
                // aligned.
                size_t   before = pad == M_BIT_BUF_PAD_BEFORE ? (8 - (want.size() + n) % 8) % 8 : 0;
                want.insert(want.end(), before, false);
                // The model takes the low n bits, highest first. Since v is a full random 64-bit
                // number, the append also has to ignore the bits above n.
                for (size_t k = n; k-- > 0;)
                    want.push_back((v >> k) & 1);
                if (pad == M_BIT_BUF_PAD_AFTER && want.size() % 8 != 0)
                    want.insert(want.end(), 8 - want.size() % 8, false);
                M_bit_buf_add(bb, v, n, pad);
                break;
            }
            case 1: {
                // At most 39 bits, which fit in the five bytes of src. Zero is possible and must
                // append nothing.
                size_t        n = rng() % 40;
                unsigned char src[5];
                for (auto &b : src)
                    b = static_cast<unsigned char>(rng());
                for (size_t k = 0; k < n; k++)
                    want.push_back((src[k / 8] >> (7 - k % 8)) & 1);
                M_bit_buf_add_bytes(bb, src, n);
                break;
            }
            case 2: {
                bool   b = rng() & 1;
                size_t n = rng() % 30;
                want.insert(want.end(), n, b);
                M_bit_buf_fill(bb, b, n);
                break;
            }
            default: {
                bool b = rng() & 1;
                want.push_back(b);
                M_bit_buf_add_bit(bb, b);
                break;
            }
            }
        }
        ASSERT_EQ(M_bit_buf_len(bb), want.size());

        M_bit_parser_t *bp = M_bit_parser_create(M_bit_buf_peek(bb), M_bit_buf_len(bb));
        // Read back in random-sized pieces with random readers.
        size_t pos = 0;
        while (pos < want.size()) {
            // Pieces may be up to 70 bits long. Those over 64 do not fit an integer and are read
            // as strings; shorter ones use either reader at random.
            size_t n = std::min<size_t>(rng() % 70 + 1, want.size() - pos);
            if (n <= 64 && (rng() & 1)) {
                uint64_t v = 0, w = 0;
                ASSERT_TRUE(M_bit_parser_read_uint(bp, n, &v));
                for (size_t k = 0; k < n; k++)
                    w = (w << 1) | want[pos + k];
                ASSERT_EQ(v, w);
            } else {
                char *s = M_bit_parser_read_strdup(bp, n);
                ASSERT_NE(s, nullptr);
                for (size_t k = 0; k < n; k++)
                    ASSERT_EQ(s[k] == '1', want[pos + k]);
                M_free(s);
            }
            pos += n;
        }
        EXPECT_EQ(M_bit_parser_len(bp), 0u);

        // The whole sequence copied through read_bit_buf is identical.
        M_bit_parser_rewind_to_start(bp);
        M_bit_buf_t *copy = M_bit_buf_create();
        // One leading bit shifts the whole copy off its byte boundaries, so the copy cannot be
        // made by moving whole bytes. It is skipped again before counting.
        M_bit_buf_add_bit(copy, 1);
        ASSERT_TRUE(M_bit_parser_read_bit_buf(bp, copy, want.size()));
        M_bit_parser_t *cp = M_bit_parser_create_const(M_bit_buf_peek(copy), M_bit_buf_len(copy));
        M_bit_parser_consume(cp, 1);
        size_t ones = 0;
        for (bool b : want)
            ones += b;
        EXPECT_EQ(M_bit_parser_count(cp, 1), ones);
        M_bit_parser_destroy(cp);
        M_bit_buf_destroy(copy);
        M_bit_parser_destroy(bp);
        M_bit_buf_destroy(bb);
    }
}

} // namespace
