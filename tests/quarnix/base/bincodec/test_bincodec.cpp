/*
 * Tests the base64, base32 and hexadecimal codecs and the length-prefixed blobs made by
 * M_bin_wrap, using fixed tables, size checks, caller-supplied buffers and random round trips. The
 * table and round-trip tests go through enc_alloc and dec_alloc, which copy the library's
 * allocated result into a std::string, free it and turn failure into a marker string, so a table
 * row can expect failure like any other value. The size functions are checked alone first, and the
 * buffer tests then show how close to those sizes a caller may go. Results allocated by the
 * library are released with M_free.
 */
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Returns the encoded text, or "<NULL>" when the encoder gives back a null pointer. None of the
// codec alphabets contains '<', so the marker cannot be mistaken for encoded output.
std::string enc_alloc(const std::string &in, size_t wrap, M_bincodec_codec_t codec)
{
    char *s = M_bincodec_encode_alloc(reinterpret_cast<const uint8_t *>(in.data()), in.size(), wrap, codec);
    if (s == nullptr)
        return "<NULL>";
    std::string r(s);
    M_free(s);
    return r;
}

// Decoded bytes, or "<FAIL>".
std::string dec_alloc(const std::string &in, M_bincodec_codec_t codec)
{
    // Starts at a nonzero value so that the check for 0 on failure proves the decoder wrote the
    // length rather than leaving it alone.
    size_t   len = 123;
    uint8_t *b   = M_bincodec_decode_alloc(in.data(), in.size(), &len, codec);
    if (b == nullptr) {
        EXPECT_EQ(len, 0u);
        return "<FAIL>";
    }
    // This looks one byte past the decoded data, so the decoder has to allocate at least len + 1
    // bytes.
    EXPECT_EQ(b[len], 0) << "decoded bytes are NUL-terminated";
    // The length is passed explicitly because decoded data may contain zero bytes, which would
    // otherwise cut the string short.
    std::string r(reinterpret_cast<char *>(b), len);
    M_free(b);
    return r;
}

// Worked example for base32: "a" is 01100001, split into 01100 and 001 filled up to 00100, which
// are 12 and 4, so "ME", then six '=' to complete the group of eight.
TEST(Bincodec, EncodeTable)
{
    struct {
        std::string        in;
        // Characters per output line, with 0 meaning no line breaks. It need not match the codec's
        // group size: a wrap of 3 cuts "YWJjZGVm" into "YWJ", "jZG" and "Vm". Line feeds stand
        // between lines and not after the last one.
        size_t             wrap;
        M_bincodec_codec_t codec;
        const char        *out;
    } cases[] = {
        {"abc", 0, M_BINCODEC_BASE64, "YWJj"},
        {"ab", 0, M_BINCODEC_BASE64, "YWI="},
        {"a", 0, M_BINCODEC_BASE64, "YQ=="},
        {"abcdef", 4, M_BINCODEC_BASE64, "YWJj\nZGVm"},
        {"abcdefg", 4, M_BINCODEC_BASE64, "YWJj\nZGVm\nZw=="},
        {"abcdef", 3, M_BINCODEC_BASE64, "YWJ\njZG\nVm"},
        {std::string("\x0a\xff", 2), 0, M_BINCODEC_HEX, "0AFF"},
        {std::string("\x01\x23\x45", 3), 2, M_BINCODEC_HEX, "01\n23\n45"},
        {std::string("\x01\x23\x45", 3), 4, M_BINCODEC_HEX, "0123\n45"},
        {"a", 0, M_BINCODEC_BASE32, "ME======"},
        {"ab", 0, M_BINCODEC_BASE32, "MFRA===="},
        {"abc", 0, M_BINCODEC_BASE32, "MFRGG==="},
        {"abcd", 0, M_BINCODEC_BASE32, "MFRGGZA="},
        {"abcde", 0, M_BINCODEC_BASE32, "MFRGGZDF"},
        {"abcdef", 8, M_BINCODEC_BASE32, "MFRGGZDF\nMY======"},
        {"abc", 0, M_BINCODEC_BASE64ORHEX, "<NULL>"},
        {"abc", 0, static_cast<M_bincodec_codec_t>(7), "<NULL>"},
        {"", 0, M_BINCODEC_BASE64, "<NULL>"},
    };
    // The last three rows expect a null result: BASE64ORHEX can only be decoded, 7 is not a known
    // codec, and empty input has no encoding.
    for (const auto &c : cases)
        EXPECT_EQ(enc_alloc(c.in, c.wrap, c.codec), c.out) << c.in << " codec " << c.codec << " wrap " << c.wrap;
}

// Whitespace is skipped wherever it stands, even between two '=', but what remains must be whole
// groups with correct padding and no data after it. Base32 also accepts lower-case letters.
TEST(Bincodec, DecodeTable)
{
    struct {
        const char        *in;
        // BASE64ORHEX tries hexadecimal first. "0AFF" would also be valid base64 for three bytes,
        // yet it must decode to the two bytes 0A FF; "YWJj" has non-hexadecimal letters and falls
        // through to base64.
        M_bincodec_codec_t codec;
        std::string        out;
    } cases[] = {
        {"YWJj", M_BINCODEC_BASE64, "abc"},
        {"YWI=", M_BINCODEC_BASE64, "ab"},
        {"YQ==", M_BINCODEC_BASE64, "a"},
        {"YW I=", M_BINCODEC_BASE64, "ab"},
        {" YWJj\r\nZGVm \n\t", M_BINCODEC_BASE64, "abcdef"},
        {"YQ= =", M_BINCODEC_BASE64, "a"},
        {"YWI", M_BINCODEC_BASE64, "<FAIL>"},
        {"YW=J", M_BINCODEC_BASE64, "<FAIL>"},
        {"YWJ!", M_BINCODEC_BASE64, "<FAIL>"},
        {"Y===", M_BINCODEC_BASE64, "<FAIL>"},
        {"YQ==YWJj", M_BINCODEC_BASE64, "<FAIL>"},
        {"YWJ==", M_BINCODEC_BASE64, "<FAIL>"},
        {"   ", M_BINCODEC_BASE64, "<FAIL>"},
        {"0aff", M_BINCODEC_HEX, "\x0a\xff"},
        {"0A FF", M_BINCODEC_HEX, "\x0a\xff"},  // whitespace anywhere (wrapped output)
        {"0\nA F\r\nF ", M_BINCODEC_HEX, "\x0a\xff"},
        {"0AF ", M_BINCODEC_HEX, "<FAIL>"},        // odd digit count: never drop a digit
        {"0AF F", M_BINCODEC_HEX, "\x0a\xff"},
        {"  ", M_BINCODEC_HEX, "<FAIL>"},
        {"0AF", M_BINCODEC_HEX, "<FAIL>"},
        {"0AXF", M_BINCODEC_HEX, "<FAIL>"},
        {"0AFF", M_BINCODEC_BASE64ORHEX, "\x0a\xff"},
        {"YWJj", M_BINCODEC_BASE64ORHEX, "abc"},
        {"0A", M_BINCODEC_BASE64ORHEX, "\x0a"},
        {"ME======", M_BINCODEC_BASE32, "a"},
        {"me======", M_BINCODEC_BASE32, "a"},
        {"MFRGGZDF", M_BINCODEC_BASE32, "abcde"},
        {"MFRGGZDF\nMY======", M_BINCODEC_BASE32, "abcdef"},
        {"MFRGGZA=", M_BINCODEC_BASE32, "abcd"},
        {"ME", M_BINCODEC_BASE32, "<FAIL>"},         // not a whole group
        {"M=======", M_BINCODEC_BASE32, "<FAIL>"},   // 1 data character
        {"ME=A====", M_BINCODEC_BASE32, "<FAIL>"},   // data after '='
        {"ME======MFRGGZDF", M_BINCODEC_BASE32, "<FAIL>"},
        {"ME1=====", M_BINCODEC_BASE32, "<FAIL>"},
        {"YWJj", static_cast<M_bincodec_codec_t>(9), "<FAIL>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dec_alloc(c.in, c.codec), c.out) << '"' << c.in << "\" codec " << c.codec;
}

// Base64 and base32 encode sizes include the terminating NUL: 3 bytes give 4 characters, so 5.
// Decode sizes are upper bounds from the text length alone, since padding is not looked at: 8
// base64 characters give 6.
TEST(Bincodec, Sizes)
{
    EXPECT_EQ(M_base64_encode_size(3, 0), 5u);
    EXPECT_EQ(M_base64_encode_size(0, 0), 0u);
    EXPECT_EQ(M_base64_encode_size(57, 76), 77u);  // 76 characters, no line feed
    EXPECT_EQ(M_base64_encode_size(60, 40), 82u);  // 80 characters, one line feed
    EXPECT_EQ(M_base64_decode_size(8), 6u);
    EXPECT_EQ(M_base32_encode_size(1, 0), 9u);
    // Six bytes make 16 characters in two lines of 8, plus one line feed and the NUL.
    EXPECT_EQ(M_base32_encode_size(6, 8), 18u);
    EXPECT_EQ(M_base32_decode_size(16), 10u);
    // Unwrapped hexadecimal counts the digits only, with no NUL, unlike the other two codecs.
    EXPECT_EQ(M_hex_target_size(2, 0), 4u);
    // An upper bound rather than an exact size: three bytes wrapped at 2 print as 8 characters,
    // two of them line feeds.
    EXPECT_EQ(M_hex_target_size(3, 2), 10u);
    EXPECT_EQ(M_hex_target_size(0, 2), 0u);
    EXPECT_EQ(M_bincodec_encode_size(2, 0, M_BINCODEC_HEX), 4u);
    EXPECT_EQ(M_bincodec_encode_size(2, 0, static_cast<M_bincodec_codec_t>(-1)), 0u);
    // Must cover whichever form the text turns out to have: 8 characters are at most 4 bytes as
    // hexadecimal but 6 as base64.
    EXPECT_EQ(M_bincodec_decode_size(8, M_BINCODEC_BASE64ORHEX), 6u);
    EXPECT_EQ(M_bincodec_decode_size(8, M_BINCODEC_BASE32), 5u);
}

// Covers the boundary where the text ends exactly at a line's end: 57 bytes fill one line of 76
// with no line feed, and 60 bytes fill two lines of 40 with a single one at index 40, 81
// characters in total.
TEST(Bincodec, WrapLongLines)
{
    std::string d57(57, 'x'), d60(60, 'y');
    std::string e = enc_alloc(d57, 76, M_BINCODEC_BASE64);
    EXPECT_EQ(e.size(), 76u);
    EXPECT_EQ(e.find('\n'), std::string::npos);

    e = enc_alloc(d60, 40, M_BINCODEC_BASE64);
    ASSERT_EQ(e.size(), 81u);
    EXPECT_EQ(e[40], '\n');
    EXPECT_EQ(e.find('\n', 41), std::string::npos);
    EXPECT_EQ(dec_alloc(e, M_BINCODEC_BASE64), d60);
}

TEST(Bincodec, CallerBuffers)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    char          out[16];
    // Exactly the encode size (with NUL) succeeds, one less fails.
    std::memset(out, 'Z', sizeof(out));
    // The return value counts the characters without the NUL, though the buffer must have room for
    // it. Zero means failure.
    EXPECT_EQ(M_base64_encode(out, 5, abc, 3, 0), 4u);
    EXPECT_STREQ(out, "YWJj");
    EXPECT_EQ(M_base64_encode(out, 4, abc, 3, 0), 0u);
    EXPECT_EQ(M_bincodec_encode(out, sizeof(out), abc, 3, 0, M_BINCODEC_BASE64ORHEX), 0u);
    EXPECT_EQ(M_bincodec_encode(out, sizeof(out), nullptr, 3, 0, M_BINCODEC_BASE64), 0u);
    EXPECT_EQ(M_bincodec_encode(out, sizeof(out), abc, 0, 0, M_BINCODEC_BASE64), 0u);

    // Hexadecimal without wrap has no room for a NUL at its exact size.
    std::memset(out, 'Z', sizeof(out));
    // M_hex_encode takes the source before the destination, the reverse of M_base64_encode.
    EXPECT_EQ(M_hex_encode(abc, 3, out, 6, 0), 6u);
    // The seventh character is still the 'Z' from the fill, which shows that nothing was written
    // past the six digits.
    EXPECT_EQ(std::string(out, 7), "616263Z");
    EXPECT_EQ(M_hex_encode(abc, 3, out, 5, 0), 0u);

    uint8_t bin[16];
    EXPECT_EQ(M_base64_decode(bin, 2, "YWJj", 4), 0u);  // would not fit
    EXPECT_EQ(M_base64_decode(bin, 3, "YWJj", 4), 3u);
    EXPECT_EQ(M_hex_decode("0AFF", 4, bin, 1), 0u);
    EXPECT_EQ(M_base32_decode(bin, 4, "MFRGGZDF", 8), 0u);
    // Sixteen characters call for 10 bytes by the size formula, so 9 are refused even though only
    // one byte would be produced.
    EXPECT_EQ(M_base32_decode(bin, 9, "ME======\0garbage", 16), 0u);  // size check uses the length given
    EXPECT_EQ(M_base32_decode(bin, 10, "ME======\0garbage", 16), 1u);  // stops at the NUL
    EXPECT_EQ(M_hex_or_base64_to_bin(bin, 8, "", 0), 0u);
    EXPECT_EQ(M_hex_or_base64_to_bin(bin, 8, "0AFF", 4), 2u);
    EXPECT_EQ(M_hex_or_base64_to_bin(bin, 8, "YWJj", 4), 3u);
    EXPECT_EQ(M_bincodec_decode(bin, 8, nullptr, 4, M_BINCODEC_BASE64), 0u);
}

TEST(Bincodec, StrAllocAndConvert)
{
    // The string form accepts only results that are printable text. "AGE=" decodes to 00 61, whose
    // leading NUL would make the string look empty, so it is refused.
    char *s = M_bincodec_decode_str_alloc("YWJj", M_BINCODEC_BASE64);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    M_free(s);
    EXPECT_EQ(M_bincodec_decode_str_alloc("AGE=", M_BINCODEC_BASE64), nullptr);  // NUL inside
    EXPECT_EQ(M_bincodec_decode_str_alloc("01", M_BINCODEC_HEX), nullptr);       // not printable
    EXPECT_EQ(M_bincodec_decode_str_alloc(nullptr, M_BINCODEC_HEX), nullptr);

    // Here the input codec comes before the output codec. M_bincodec_convert below has them the
    // other way round: the output codec stands by the output buffer and the input codec comes
    // last.
    s = M_bincodec_convert_alloc("0AFF", 4, 0, M_BINCODEC_HEX, M_BINCODEC_BASE64);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "Cv8=");
    M_free(s);
    EXPECT_EQ(M_bincodec_convert_alloc("0AF", 3, 0, M_BINCODEC_HEX, M_BINCODEC_BASE64), nullptr);

    char out[16];
    EXPECT_EQ(M_bincodec_convert(out, sizeof(out), 0, M_BINCODEC_HEX, "Cv8=", 4, M_BINCODEC_BASE64), 4u);
    EXPECT_STREQ(out, "0AFF");
    EXPECT_EQ(M_bincodec_convert(out, 3, 0, M_BINCODEC_HEX, "Cv8=", 4, M_BINCODEC_BASE64), 0u);
}

// Lengths 1 to 79 meet each possible remainder of the 3-byte and 5-byte groups, and wraps of 1 and
// 7 break lines inside groups. The fixed seed makes a failure repeatable.
TEST(Bincodec, RandomRoundTrips)
{
    std::mt19937 rng(2024);
    const M_bincodec_codec_t codecs[] = {M_BINCODEC_BASE64, M_BINCODEC_HEX, M_BINCODEC_BASE32};
    for (size_t len = 1; len < 80; len++) {
        std::string data(len, '\0');
        for (auto &ch : data)
            ch = static_cast<char>(rng());
        for (auto codec : codecs) {
            for (size_t wrap : {0u, 1u, 7u, 64u}) {
                std::string e = enc_alloc(data, wrap, codec);
                ASSERT_NE(e, "<NULL>");
                // The + 1 allows equality, which unwrapped hexadecimal reaches because its size
                // has no NUL to spare.
                EXPECT_LT(e.size(), M_bincodec_encode_size(len, wrap, codec) + 1);
                EXPECT_EQ(dec_alloc(e, codec), data) << "codec " << codec << " wrap " << wrap << " len " << len;
            }
        }
        // Base64 into a buffer of exactly the decoded size (overruns trip ASan).
        std::string          e = enc_alloc(data, 0, M_BINCODEC_BASE64);
        std::vector<uint8_t> exact(len);
        // Base64 checks the room against the bytes actually produced, not the size formula: one
        // byte encodes to four characters, for which the formula says 3, yet a buffer of 1 is
        // enough.
        ASSERT_EQ(M_base64_decode(exact.data(), len, e.data(), e.size()), len);
        EXPECT_EQ(std::string(exact.begin(), exact.end()), data);
        // With one byte the short buffer would be empty, and an empty vector's data() may be null.
        if (len > 1) {
            std::vector<uint8_t> short_buf(len - 1);
            EXPECT_EQ(M_base64_decode(short_buf.data(), len - 1, e.data(), e.size()), 0u);
        }
    }
}

// A blob is an 8-byte length in host byte order followed by the data, so three bytes of data
// occupy 11.
TEST(Blob, WrapUnwrap)
{
    const unsigned char d[] = {7, 8, 9};
    unsigned char      *b   = M_bin_wrap(d, 3);
    ASSERT_NE(b, nullptr);
    uint64_t l;
    std::memcpy(&l, b, 8);
    EXPECT_EQ(l, 3u);
    EXPECT_EQ(std::memcmp(b + 8, d, 3), 0);

    size_t len = 0;
    // The result points into the blob and is not a copy, so it must not be freed and is valid only
    // as long as b is.
    const unsigned char *p = M_bin_unwrap(b, &len);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(p, b + 8);
    EXPECT_EQ(M_bin_unwrap(b, nullptr), b + 8);

    unsigned char *dup = M_bin_wrapeddup(b);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(std::memcmp(dup, b, 11), 0);
    unsigned char *vp = static_cast<unsigned char *>(M_bin_wrapeddup_vp(b));
    EXPECT_EQ(std::memcmp(vp, b, 11), 0);

    // Unlike M_bin_unwrap, this returns a separate allocation, which the caller frees on its own.
    unsigned char *data = M_bin_unwrapdup(b, &len);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(std::memcmp(data, d, 3), 0);

    M_free(b);
    M_free(dup);
    M_free(vp);
    M_free(data);
}

TEST(Blob, NullAndEmpty)
{
    const unsigned char d[] = {1};
    EXPECT_EQ(M_bin_wrap(nullptr, 3), nullptr);
    EXPECT_EQ(M_bin_wrap(d, 0), nullptr);
    EXPECT_EQ(M_bin_wrapeddup(nullptr), nullptr);
    EXPECT_EQ(M_bin_wrapeddup_vp(nullptr), nullptr);
    // A length of zero counts as no blob at all, so duplicating or unwrapping it gives null, just
    // as wrapping zero bytes does.
    unsigned char zero_blob[8] = {0};
    EXPECT_EQ(M_bin_wrapeddup(zero_blob), nullptr);
    size_t len = 5;
    EXPECT_EQ(M_bin_unwrap(nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
    len = 5;
    EXPECT_EQ(M_bin_unwrapdup(zero_blob, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

} // namespace
