/*
 * Tests the conversions between text and numbers, the money formatter, the hex dump and the glob
 * matcher, mostly through tables of input and expected result. The integer and amount parsers are
 * checked for value, status and, where offered, the end pointer, including the limits at which
 * they clamp. Functions that return allocated text go through take(), which copies and frees it.
 * The plain forms without a status are run on the same inputs as the _ex forms or on similar ones,
 * so the two must stay in step.
 */
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Takes ownership of s and frees it after copying. NULL becomes "<null>", so a missing result
// differs from an empty one in a comparison.
std::string take(char *s)
{
    std::string r = s == nullptr ? std::string("<null>") : std::string(s);
    M_free(s);
    return r;
}

/* ---- integers ------------------------------------------------------------ */

TEST(ConvInt, Signed64Table)
{
    struct Case {
        const char *s;
        unsigned char base;
        M_str_int_retval_t rv;
        int64_t val;
        size_t end; /* offset of the end pointer */
    };
    // The end offset shows how far the scan got. In base 0, "018" is read as octal and stops at
    // the 8, giving value 1 and end 2. On overflow the remaining digits are still consumed, so the
    // end lies behind the last one. A lone "-" is invalid with its end after the sign, while "abc"
    // and an unsupported base leave it at the start.
    const Case cases[] = {
        {"0", 10, M_STR_INT_SUCCESS, 0, 1},
        {"  +42xyz", 10, M_STR_INT_SUCCESS, 42, 5},
        {"\t-7xyz", 10, M_STR_INT_SUCCESS, -7, 3},
        {"9223372036854775807", 10, M_STR_INT_SUCCESS, INT64_MAX, 19},
        {"9223372036854775808", 10, M_STR_INT_OVERFLOW, INT64_MAX, 19},
        {"-9223372036854775808", 10, M_STR_INT_SUCCESS, INT64_MIN, 20},
        {"-9223372036854775809", 10, M_STR_INT_OVERFLOW, INT64_MIN, 20},
        {"-99999999999999999999999", 10, M_STR_INT_OVERFLOW, INT64_MIN, 24},
        {"0x1F", 0, M_STR_INT_SUCCESS, 31, 4},
        {"0X1f", 0, M_STR_INT_SUCCESS, 31, 4},
        {"017", 0, M_STR_INT_SUCCESS, 15, 3},
        {"018", 0, M_STR_INT_SUCCESS, 1, 2},
        {"17", 0, M_STR_INT_SUCCESS, 17, 2},
        {"-0x10", 0, M_STR_INT_SUCCESS, -16, 5},
        {"0x1F", 16, M_STR_INT_SUCCESS, 31, 4},
        {"1f", 16, M_STR_INT_SUCCESS, 31, 2},
        {"zz", 36, M_STR_INT_SUCCESS, 35 * 36 + 35, 2},
        {"1011", 2, M_STR_INT_SUCCESS, 11, 4},
        {"12", 37, M_STR_INT_INVALID, 0, 0},
        {"12", 1, M_STR_INT_INVALID, 0, 0},
        {"abc", 10, M_STR_INT_INVALID, 0, 0},
        {"-", 10, M_STR_INT_INVALID, 0, 1},
        {"   ", 10, M_STR_INT_INVALID, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        // Neither 12345 nor NULL is an expected result, so the checks show that value and end are
        // written even for invalid text.
        int64_t v       = 12345;
        const char *end = nullptr;
        EXPECT_EQ(M_str_to_int64_ex(c.s, strlen(c.s), c.base, &v, &end), c.rv);
        EXPECT_EQ(v, c.val);
        EXPECT_EQ(end, c.s + c.end);
    }
}

TEST(ConvInt, LengthBoundsTheScan)
{
    int64_t v       = 0;
    const char *end = nullptr;
    // The digits beyond the given length are ignored even though the string goes on.
    EXPECT_EQ(M_str_to_int64_ex("12345", 3, 10, &v, &end), M_STR_INT_SUCCESS);
    EXPECT_EQ(v, 123);
    /* "0x" needs two characters inside the length to count as a prefix. */
    EXPECT_EQ(M_str_to_int64_ex("0x1F", 1, 0, &v, &end), M_STR_INT_SUCCESS);
    EXPECT_EQ(v, 0);
    /* NULL and length 0 leave value and end untouched. */
    v   = 99;
    // Set to recognisable values, because this kind of invalid input differs from "abc", which
    // stores 0 and an end pointer.
    end = "x";
    EXPECT_EQ(M_str_to_int64_ex(nullptr, 5, 10, &v, &end), M_STR_INT_INVALID);
    EXPECT_EQ(M_str_to_int64_ex("5", 0, 10, &v, &end), M_STR_INT_INVALID);
    EXPECT_EQ(v, 99);
    EXPECT_STREQ(end, "x");
    /* Result pointers are optional. */
    EXPECT_EQ(M_str_to_int64_ex("5", 1, 10, nullptr, nullptr), M_STR_INT_SUCCESS);
}

TEST(ConvInt, UnsignedAndNarrowForms)
{
    uint64_t u = 0;
    // A minus sign negates modulo 2^64, so -1 is the largest value and still a success.
    EXPECT_EQ(M_str_to_uint64_ex("-1", 2, 10, &u, nullptr), M_STR_INT_SUCCESS);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_EQ(M_str_to_uint64_ex("18446744073709551615", 20, 10, &u, nullptr), M_STR_INT_SUCCESS);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_EQ(M_str_to_uint64_ex("999999999999999999999", 21, 10, &u, nullptr), M_STR_INT_OVERFLOW);
    EXPECT_EQ(u, UINT64_MAX);

    uint32_t u32 = 0;
    EXPECT_EQ(M_str_to_uint32_ex("4294967295", 10, 10, &u32, nullptr), M_STR_INT_SUCCESS);
    EXPECT_EQ(u32, UINT32_MAX);
    EXPECT_EQ(M_str_to_uint32_ex("4294967296", 10, 10, &u32, nullptr), M_STR_INT_OVERFLOW);
    EXPECT_EQ(u32, UINT32_MAX);
    // In the 32-bit form a negative number is an overflow instead, with -0 accepted as 0.
    EXPECT_EQ(M_str_to_uint32_ex("-1", 2, 10, &u32, nullptr), M_STR_INT_OVERFLOW);
    EXPECT_EQ(M_str_to_uint32_ex("-0", 2, 10, &u32, nullptr), M_STR_INT_SUCCESS);
    EXPECT_EQ(u32, 0u);

    int32_t i32 = 0;
    // One below INT32_MIN, so the result is clamped to that limit.
    EXPECT_EQ(M_str_to_int32_ex("-2147483649", 11, 10, &i32, nullptr), M_STR_INT_OVERFLOW);
    EXPECT_EQ(i32, INT32_MIN);
    const char *end = nullptr;
    EXPECT_EQ(M_str_to_int32_ex("abc", 3, 10, &i32, &end), M_STR_INT_INVALID);
    EXPECT_STREQ(end, "abc");

    struct Simple {
        const char *s;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
    };
    // The forms without a status still clamp, and they return 0 for text without digits and for
    // NULL. " -7xyz" shows the difference between the unsigned widths: 32 bits clamp to
    // UINT32_MAX, while 64 bits wrap.
    const Simple simple[] = {
        {"2147483648", INT32_MAX, 2147483648u, 2147483648LL, 2147483648ULL},
        {" -7xyz", -7, UINT32_MAX, -7, static_cast<uint64_t>(-7)},
        {"abc", 0, 0, 0, 0},
        {nullptr, 0, 0, 0, 0},
        {"99999999999999999999", INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX},
    };
    for (const auto &c : simple) {
        SCOPED_TRACE(c.s == nullptr ? "NULL" : c.s);
        EXPECT_EQ(M_str_to_int32(c.s), c.i32);
        EXPECT_EQ(M_str_to_uint32(c.s), c.u32);
        EXPECT_EQ(M_str_to_int64(c.s), c.i64);
        EXPECT_EQ(M_str_to_uint64(c.s), c.u64);
    }
}

/* ---- amounts --------------------------------------------------------------- */

TEST(ConvAmount, AtofiTable)
{
    struct Case {
        const char *s;
        int decimals;
        int64_t val;
    };
    // The result is scaled by the number of decimals and rounded half away from zero: 12.345 gives
    // 1235, -0.005 gives -1 and -0.004 gives 0. Commas are skipped, and a second point or a letter
    // ends the number, so "1.2.3" reads as 1.20. Zero stays zero at any scale, hence 300 decimals
    // do not overflow.
    const Case cases[] = {
        {"12.345", 2, 1235},
        {"12.344", 2, 1234},
        {"1,234.5", 2, 123450},
        {"-0.005", 2, -1},
        {"-0.004", 2, 0},
        {".5", 2, 50},
        {"1.2.3", 2, 120},
        {"  +7", 2, 700},
        {"12.5", 0, 13},
        {"abc", 2, 0},
        {"", 2, 0},
        {nullptr, 2, 0},
        {"12x34", 2, 1200},
        {"0.999", 2, 100},
        {"92233720368547758.07", 2, INT64_MAX},
        {"-92233720368547758.08", 2, INT64_MIN},
        {"0", 300, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s == nullptr ? "NULL" : c.s);
        EXPECT_EQ(M_atofi_prec(c.s, c.decimals), c.val);
        // Starts at 1 so that a stored 0 can be told from no store at all.
        int64_t v = 1;
        EXPECT_EQ(M_atofi_prec_ex(c.s, c.decimals, &v), M_STR_INT_SUCCESS);
        EXPECT_EQ(v, c.val);
    }
    EXPECT_EQ(M_atofi100("12.345"), 1235);
    EXPECT_EQ(M_atofi100(nullptr), 0);
}

TEST(ConvAmount, OverflowIsReportedAndClamped)
{
    struct Case {
        const char *s;
        int decimals;
        int64_t clamped;
    };
    // Overflow can arise in the digits, in the scaling or in the final rounding. With 19 decimals,
    // -1 would become -10^19, which is below INT64_MIN. The half cent in 92233720368547758.075
    // rounds up to one more than INT64_MAX.
    const Case cases[] = {
        {"92233720368547758.08", 2, INT64_MAX},     /* one cent too many */
        {"-92233720368547758.09", 2, INT64_MIN},
        {"92233720368547758.075", 2, INT64_MAX},    /* by rounding */
        {"99999999999999999999", 0, INT64_MAX},     /* integer digits */
        {"100000000000000000", 2, INT64_MAX},       /* by scaling */
        {"-1", 19, INT64_MIN},
        {"1", 400, INT64_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        int64_t v = 0;
        EXPECT_EQ(M_atofi_prec_ex(c.s, c.decimals, &v), M_STR_INT_OVERFLOW);
        EXPECT_EQ(v, c.clamped);
        // Without a status the clamped value is the caller's sole hint of an overflow.
        EXPECT_EQ(M_atofi_prec(c.s, c.decimals), c.clamped);
    }
}

TEST(ConvAmount, DotMoneyOut)
{
    EXPECT_EQ(take(M_str_dot_money_out("7")), "7.00");
    EXPECT_EQ(take(M_str_dot_money_out("12.5")), "12.50");
    // The nearest double to 1.005 lies slightly below it and would round to 1.00, so the decimal
    // digits themselves must decide the rounding.
    EXPECT_EQ(take(M_str_dot_money_out("1.005")), "1.01");
    EXPECT_EQ(take(M_str_dot_money_out("-1.005")), "-1.01");
    EXPECT_EQ(take(M_str_dot_money_out("1.004")), "1.00");
    EXPECT_EQ(take(M_str_dot_money_out("abc")), "<null>");
    EXPECT_EQ(take(M_str_dot_money_out(nullptr)), "<null>");
}

/* ---- hex dump ---------------------------------------------------------------- */

TEST(ConvHexdump, Layouts)
{
    // 0x00 has no printable form and shows as a dot in the text column, while 0x7E is the last
    // printable ASCII character and shows as itself.
    const unsigned char three[] = {0x41, 0x00, 0x7E};
    unsigned char many[20];
    for (unsigned i = 0; i < sizeof(many); i++)
        many[i] = static_cast<unsigned char>(0x30 + i);

    struct Case {
        int flags;
        size_t per_line;
        const char *prefix;
        const unsigned char *data;
        size_t len;
        std::string want;
    };
    // Short lines are padded to keep the text column aligned. With 3 of 16 bytes present, the
    // first case lacks five in the left half and eight in the right, at three characters each,
    // plus 13 blanks in the text column. The total length closes the dump on a line of its own
    // unless NOLEN is set, which also removes the offsets.
    const Case cases[] = {
        {0, 16, nullptr, three, 3,
         "0000  41 00 7e" + std::string(5 * 3, ' ') + " " + std::string(8 * 3, ' ') + "  |A.~" +
             std::string(13, ' ') + "|\n0003"},
        {M_STR_HEXDUMP_NOLEN | M_STR_HEXDUMP_NOASCII, 4, "> ", three, 3, "> 41 00 7e   \n"},
        {M_STR_HEXDUMP_NOLEN | M_STR_HEXDUMP_NOASCII | M_STR_HEXDUMP_CRLF | M_STR_HEXDUMP_UPPER, 2, nullptr, three,
         3, "41 00\r\n7E   \r\n"},
        {M_STR_HEXDUMP_DECLEN | M_STR_HEXDUMP_NOSECTS, 10, nullptr, many, 20,
         "0000 30 31 32 33 34 35 36 37 38 39 |0123456789|\n"
         "0010 3a 3b 3c 3d 3e 3f 40 41 42 43 |:;<=>?@ABC|\n0020"},
        {M_STR_HEXDUMP_HEADER, 4, nullptr, three, 3,
         "ADDR      HEX      ASCII \n"
         "====  ===========  ======\n"
         "0000  41 00 7e     |A.~ |\n0003"},
        {M_STR_HEXDUMP_HEADER | M_STR_HEXDUMP_DECLEN | M_STR_HEXDUMP_NOASCII, 2, nullptr, three, 0,
         "LEN    HEX \n====  =====\n0000"},
        {0, 0, nullptr, nullptr, 0, "0000"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(i);
        const auto &c = cases[i];
        EXPECT_EQ(take(M_str_hexdump(c.flags, c.per_line, c.prefix, c.data, c.len)), c.want);
    }
    // With no data and no length line there is nothing to print, and the result is NULL instead of
    // an empty string.
    EXPECT_EQ(M_str_hexdump(M_STR_HEXDUMP_NOLEN, 16, nullptr, nullptr, 0), nullptr);
}

TEST(ConvHexdump, OffsetWidthFollowsLength)
{
    // 65536 bytes is the first length that needs five hex digits, so the offsets widen from the
    // first line on, not just at the end.
    unsigned char big[0x10000] = {};
    std::string d = take(M_str_hexdump(M_STR_HEXDUMP_NOASCII, 0, nullptr, big, sizeof(big)));
    EXPECT_EQ(d.substr(0, 7), "00000  ");
    EXPECT_EQ(d.substr(d.size() - 5), "10000");
}

/* ---- glob ---------------------------------------------------------------------- */

TEST(ConvPattern, GlobTable)
{
    struct Case {
        const char *pat;
        const char *s;
        bool cs;    /* case-sensitive result */
        bool icase; /* case-insensitive result */
    };
    // The pattern has to cover the whole string. Inside brackets, ] is literal when it comes
    // first, also after !, and - is literal at either end. A backslash before an ordinary letter,
    // an unclosed bracket or a stray ] makes the pattern fail to match. "*aab" against "aaaab"
    // needs the star to be retried further on after a partial match.
    const Case cases[] = {
        {"*.log", "a.log", true, true},
        {"*.log", ".log", true, true},
        {"*.log", "a.LOG", false, true},
        {"a?c", "ac", false, false},
        {"a?c", "abc", true, true},
        {"[!a-c]x", "dx", true, true},
        {"[!a-c]x", "bx", false, false},
        {"[a-c]x", "Ax", false, true}, /* end points fold case */
        {"[a-c]x", "Bx", false, false}, /* inner values compare by byte */
        {"[]]", "]", true, true},
        {"[!]]", "a", true, true},
        {"[a-]", "-", true, true},
        {"[-a]", "-", true, true},
        {"[\\]]", "]", true, true},
        {"[a\\z]", "a", false, false},
        {"[abc", "a", false, false},
        {"a\\*b", "a*b", true, true},
        {"a\\*b", "axb", false, false},
        {"\\z", "z", false, false},
        {"a\\", "a", false, false},
        {"a]", "a]", false, false},
        {"*a]", "ba]", false, false},
        {"ABC", "abc", false, true},
        {"*", "", true, true},
        {"", "", true, true},
        {"", "a", false, false},
        {"a*b*c", "aXbYc", true, true},
        {"a*b*c", "aXbY", false, false},
        {"**a", "bba", true, true},
        {"*?", "", false, false},
        {"a*", "a", true, true},
        {"*ab*ab", "xabyab", true, true},
        {"*aab", "aaaab", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pat) + " ~ " + c.s);
        EXPECT_EQ(M_str_pattern_match(c.pat, c.s), c.cs);
        EXPECT_EQ(M_str_case_pattern_match(c.pat, c.s), c.icase);
    }
    // NULL on either side never matches, not even with the pattern "*".
    EXPECT_FALSE(M_str_pattern_match(nullptr, "a"));
    EXPECT_FALSE(M_str_pattern_match("*", nullptr));
}

TEST(ConvPattern, ManyStarsStayFast)
{
    // 40 leading stars and 20 more between the letters, ending in a b that the 5000 a's do not
    // contain. A matcher that retried every combination of star lengths would not finish in
    // reasonable time.
    std::string pat(40, '*');
    for (int i = 0; i < 20; i++)
        pat += "a*";
    pat += "b";
    std::string s(5000, 'a');
    EXPECT_FALSE(M_str_pattern_match(pat.c_str(), s.c_str()));
    // The same pattern matches once the final b is there, so the quick refusal above is not simply
    // a rejection of long patterns.
    s += "b";
    EXPECT_TRUE(M_str_pattern_match(pat.c_str(), s.c_str()));
}

} // namespace
