/*
 * Exercises the M_utf8 functions from single code points up to whole strings and the Unicode
 * tables beneath them. The tests share no mutable state, so they can run in any order; those that
 * need an M_buf_t or a converted string obtain and release it themselves. Many checks preload an
 * output with a marker value, which shows whether a failing call overwrites it or leaves it alone.
 * Fixed tables of cases cover known edges, a full sweep ties the encoder to the decoder, and the
 * last test compares the tables with an installed UnicodeData.txt.
 */
#include <gtest/gtest.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_utf8.h>

#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One input for the decoder with its expected results. For a failing case cp is 0, which is what
// the decoder must store, and len goes unused because the next pointer must then be null.
struct decode_case {
    const char    *name;
    const char    *bytes;
    M_utf8_error_t code;
    uint32_t       cp;
    size_t         len;
};

// Each malformed class with the code the decoder must give. A code point is
// checked before the length, so encoded surrogates and too-large values are
// "invalid code point" even when they are also overlong.
const decode_case DECODE_CASES[] = {
    {"two bytes", "\xC3\xA9", M_UTF8_ERROR_SUCCESS, 0xE9, 2},
    {"ascii", "A", M_UTF8_ERROR_SUCCESS, 0x41, 1},
    {"three bytes", "\xE2\x82\xAC", M_UTF8_ERROR_SUCCESS, 0x20AC, 3},
    {"four bytes", "\xF0\x9F\x98\x80", M_UTF8_ERROR_SUCCESS, 0x1F600, 4},
    {"largest", "\xF4\x8F\xBF\xBD", M_UTF8_ERROR_SUCCESS, 0x10FFFD, 4},
    {"bad continuation", "\xC3\x28", M_UTF8_ERROR_EXPECT_CONTINUE, 0, 0},
    {"bad third byte", "\xE2\x82\x28", M_UTF8_ERROR_EXPECT_CONTINUE, 0, 0},
    {"truncated 2", "\xC3", M_UTF8_ERROR_TRUNCATED, 0, 0},
    {"truncated 3", "\xE2\x82", M_UTF8_ERROR_TRUNCATED, 0, 0},
    {"truncated 4", "\xF0\x9F\x98", M_UTF8_ERROR_TRUNCATED, 0, 0},
    {"lone continuation", "\x80", M_UTF8_ERROR_BAD_START, 0, 0},
    {"lead C0", "\xC0\x80", M_UTF8_ERROR_BAD_START, 0, 0},
    {"lead C1", "\xC1\xBF", M_UTF8_ERROR_BAD_START, 0, 0},
    {"lead F5", "\xF5\x80\x80\x80", M_UTF8_ERROR_BAD_START, 0, 0},
    {"lead FF", "\xFF", M_UTF8_ERROR_BAD_START, 0, 0},
    {"overlong zero", "\xE0\x80\x80", M_UTF8_ERROR_OVERLONG, 0, 0},
    {"overlong 3 bytes", "\xE0\x9F\xBF", M_UTF8_ERROR_OVERLONG, 0, 0},
    {"overlong 4 bytes", "\xF0\x8F\xBF\xBD", M_UTF8_ERROR_OVERLONG, 0, 0},
    {"surrogate", "\xED\xA0\x80", M_UTF8_ERROR_BAD_CODE_POINT, 0, 0},
    {"surrogate, overlong", "\xF0\x8D\xA0\x80", M_UTF8_ERROR_BAD_CODE_POINT, 0, 0},
    {"noncharacter FFFE", "\xEF\xBF\xBE", M_UTF8_ERROR_BAD_CODE_POINT, 0, 0},
    {"noncharacter FDD0", "\xEF\xB7\x90", M_UTF8_ERROR_BAD_CODE_POINT, 0, 0},
    {"noncharacter plane 15", "\xF3\xBF\xBF\xBF", M_UTF8_ERROR_BAD_CODE_POINT, 0, 0},
    {"too large", "\xF4\x90\x80\x80", M_UTF8_ERROR_BAD_CODE_POINT, 0, 0},
};

TEST(Utf8Decode, Table)
{
    for (const decode_case &c : DECODE_CASES) {
        SCOPED_TRACE(c.name);
        // 123 is no row's expected value, so a decoder that returns without writing cp fails the
        // comparison, including in the error rows that expect 0.
        uint32_t    cp   = 123;
        // Starting next at the input rather than at null makes the error rows meaningful: the
        // decoder has to clear the pointer itself.
        const char *next = c.bytes;
        EXPECT_EQ(M_utf8_get_cp(c.bytes, &cp, &next), c.code);
        EXPECT_EQ(cp, c.cp);
        if (c.code == M_UTF8_ERROR_SUCCESS)
            EXPECT_EQ(next, c.bytes + c.len);
        else
            EXPECT_EQ(next, nullptr);
    }
}

TEST(Utf8Decode, TerminatorAndArguments)
{
    const char *empty = "";
    uint32_t    cp    = 7;
    const char *next  = nullptr;
    // The end of the string is not an error: the call succeeds with code point 0 and next stays on
    // the terminator. A loop over a string must therefore stop on the 0, since next no longer
    // advances there.
    EXPECT_EQ(M_utf8_get_cp(empty, &cp, &next), M_UTF8_ERROR_SUCCESS);
    EXPECT_EQ(cp, 0u);
    EXPECT_EQ(next, empty);
    EXPECT_EQ(M_utf8_get_cp(nullptr, &cp, &next), M_UTF8_ERROR_INVALID_PARAM);
    // Both outputs are optional; a null for either one still gives the normal result code.
    EXPECT_EQ(M_utf8_get_cp("\xC3\xA9", nullptr, nullptr), M_UTF8_ERROR_SUCCESS);

    EXPECT_EQ(M_utf8_next_chr(nullptr), nullptr);
    // Unlike M_utf8_get_cp, stepping from the terminator gives null, so this can end a loop
    // directly.
    EXPECT_EQ(M_utf8_next_chr(""), nullptr);
    // The literal is split because a hex escape takes as many hex digits as follow, and the letter
    // a would be read as part of \xAC.
    const char *s = "\xE2\x82\xAC" "a";
    EXPECT_EQ(M_utf8_next_chr(s), s + 3);
    EXPECT_EQ(M_utf8_next_chr(s + 3), s + 4);
    // Stepping works on malformed text too. From the first stray continuation byte it passes both
    // 0x80 bytes and lands on x, at offset 2, without reporting an error.
    const char *bad = "\x80\x80x";
    EXPECT_EQ(M_utf8_next_chr(bad), bad + 2);
}

TEST(Utf8Encode, Cases)
{
    char   buf[8];
    size_t len = 99;
    // 0x20AC needs three bytes. A capacity of 2 is refused and 3 is exactly enough, so the encoder
    // asks for no room for a terminator. The code for too little output space is the same one the
    // decoder gives for input that ends inside a sequence.
    EXPECT_EQ(M_utf8_from_cp(buf, 2, &len, 0x20AC), M_UTF8_ERROR_TRUNCATED);
    EXPECT_EQ(M_utf8_from_cp(buf, 3, &len, 0x20AC), M_UTF8_ERROR_SUCCESS);
    EXPECT_EQ(len, 3u);
    // The string is built from buf and len because the encoded bytes cannot be relied on to end in
    // a null.
    EXPECT_EQ(std::string(buf, len), "\xE2\x82\xAC");
    // The three refused values stand for the three invalid kinds: a surrogate, a value above
    // 0x10FFFF and a noncharacter. Buffer space is ample, so the code point alone decides the
    // result.
    EXPECT_EQ(M_utf8_from_cp(buf, sizeof(buf), &len, 0xD800), M_UTF8_ERROR_BAD_CODE_POINT);
    EXPECT_EQ(M_utf8_from_cp(buf, sizeof(buf), &len, 0x110000), M_UTF8_ERROR_BAD_CODE_POINT);
    EXPECT_EQ(M_utf8_from_cp(buf, sizeof(buf), &len, 0xFFFF), M_UTF8_ERROR_BAD_CODE_POINT);
    EXPECT_EQ(M_utf8_from_cp(nullptr, 8, &len, 0x41), M_UTF8_ERROR_INVALID_PARAM);
    EXPECT_EQ(M_utf8_from_cp(buf, 8, nullptr, 0x41), M_UTF8_ERROR_INVALID_PARAM);
}

// Every valid code point encodes and decodes back to itself; every invalid
// one is refused by both directions.
TEST(Utf8Encode, RoundTripAllCodePoints)
{
    // Four bytes hold the longest encoding, so no valid code point may be refused here for lack of
    // space.
    char   buf[4];
    size_t len;
    size_t valid = 0;
    // Zero is left out because its encoding would read back as the end of a string. The upper
    // bound runs 0x100 values past 0x10FFFF, so the refusal of too-large values is covered as
    // well.
    for (uint32_t cp = 1; cp < 0x110100; cp++) {
        M_utf8_error_t res = M_utf8_from_cp(buf, sizeof(buf), &len, cp);
        if (!M_utf8_is_valid_cp(cp)) {
            ASSERT_EQ(res, M_UTF8_ERROR_BAD_CODE_POINT) << cp;
            continue;
        }
        // The loop trusts M_utf8_is_valid_cp to sort the values, so a wrong answer shared by all
        // three functions would pass unseen. The total checked after the loop, 1111997, is
        // computed independently and exposes that.
        valid++;
        ASSERT_EQ(res, M_UTF8_ERROR_SUCCESS) << cp;
        // The decoder reads a null-terminated string. Four encoded bytes plus the zero fill give
        // it one, and the terminator also makes a wrongly short len show up as truncation.
        char     s[5] = {0};
        uint32_t back = 0;
        std::memcpy(s, buf, len);
        ASSERT_EQ(M_utf8_get_cp(s, &back, nullptr), M_UTF8_ERROR_SUCCESS) << cp;
        ASSERT_EQ(back, cp);
    }
    /* All scalar values minus the 66 noncharacters. */
    EXPECT_EQ(valid, 0x110000u - 0x800u - 66u - 1u);
}

TEST(Utf8String, ValidateCountIndex)
{
    const char *end = nullptr;
    // A null string counts as valid, like an empty one, and the end pointer may be omitted.
    EXPECT_TRUE(M_utf8_is_valid(nullptr, nullptr));
    EXPECT_TRUE(M_utf8_is_valid("", &end));

    const char *bad3 = "a\xC3\xA9\x80z";
    EXPECT_FALSE(M_utf8_is_valid(bad3, &end));
    // Offset 0 is the letter, offsets 1 and 2 are one character, and offset 3 is the stray
    // continuation byte. On failure end points at the start of the malformed sequence, not after
    // it.
    EXPECT_EQ(end, bad3 + 3);

    /* A failure after a long ASCII run is found at its exact position. */
    std::string long_text(37, 'x');
    // 0xED is a legal lead byte and only the bytes after it reveal the surrogate, yet end must be
    // 37, the offset of the lead byte.
    long_text += "\xED\xA0\x80";
    long_text += std::string(50, 'y');
    EXPECT_FALSE(M_utf8_is_valid(long_text.c_str(), &end));
    EXPECT_EQ(end - long_text.c_str(), 37);
    std::string ok_text = std::string(40, 'x') + "\xE2\x82\xAC" + std::string(40, 'y');
    EXPECT_TRUE(M_utf8_is_valid(ok_text.c_str(), &end));
    // On success end rests on the terminator.
    EXPECT_EQ(*end, '\0');
    // Characters are counted, not bytes: 40 + 1 + 40 gives 81, although the text is 83 bytes long.
    EXPECT_EQ(M_utf8_cnt(ok_text.c_str()), 81u);

    EXPECT_EQ(M_utf8_cnt("a\xC3\xA9\xE2\x82\xAC"), 3u);
    // A malformed string counts as 0 even though two good characters precede the bad byte. A
    // caller cannot tell this result from an empty or null string without M_utf8_is_valid.
    EXPECT_EQ(M_utf8_cnt(bad3), 0u);
    EXPECT_EQ(M_utf8_cnt(nullptr), 0u);

    const char *text = "a\xC3\xA9\xE2\x82\xAC";
    struct {
        size_t         idx;
        M_utf8_error_t code;
        uint32_t       cp;
    } at_cases[] = {
        {0, M_UTF8_ERROR_SUCCESS, 'a'},
        {1, M_UTF8_ERROR_SUCCESS, 0xE9},
        {2, M_UTF8_ERROR_SUCCESS, 0x20AC},
        {3, M_UTF8_ERROR_INVALID_PARAM, 0},
        {100, M_UTF8_ERROR_INVALID_PARAM, 0},
    };
    for (const auto &c : at_cases) {
        // The preset 55 shows that an index past the end stores 0 in cp. Index 3 equals the
        // character count of the text, so it is the first one out of range.
        uint32_t cp = 55;
        EXPECT_EQ(M_utf8_cp_at(text, c.idx, &cp), c.code) << c.idx;
        EXPECT_EQ(cp, c.cp) << c.idx;
    }
    uint32_t cp;
    // The terminator is not a character here: index 0 of an empty string is refused, whereas
    // M_utf8_get_cp succeeds on the same input.
    EXPECT_EQ(M_utf8_cp_at("", 0, &cp), M_UTF8_ERROR_INVALID_PARAM);
    // The walk to index 3 meets the broken sequence at index 1 and reports that error rather than
    // a bad index. The next check asks for index 0 of the same text and succeeds, so bytes after
    // the requested character are not validated.
    EXPECT_EQ(M_utf8_cp_at("a\xC3(b", 3, &cp), M_UTF8_ERROR_EXPECT_CONTINUE);
    EXPECT_EQ(M_utf8_cp_at("a\xC3(b", 0, &cp), M_UTF8_ERROR_SUCCESS);

    char   buf[4];
    size_t len = 0;
    EXPECT_EQ(M_utf8_chr_at(text, buf, sizeof(buf), &len, 2), M_UTF8_ERROR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "\xE2\x82\xAC");
    // Index 2 is the three-byte character, so two bytes of space are too few.
    EXPECT_EQ(M_utf8_chr_at(text, buf, 2, &len, 2), M_UTF8_ERROR_TRUNCATED);

    const char *next = nullptr;
    EXPECT_EQ(M_utf8_get_chr(text + 1, buf, sizeof(buf), &len, &next), M_UTF8_ERROR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "\xC3\xA9");
    EXPECT_EQ(next, text + 3);
}

// The buffer forms append to what is already there, and failing calls add nothing. The final
// comparison relies on both: only the two successful calls leave bytes, three from the first and
// two from the second.
TEST(Utf8String, BufferForms)
{
    M_buf_t    *buf  = M_buf_create();
    const char *next = nullptr;
    EXPECT_EQ(M_utf8_from_cp_buf(buf, 0x20AC), M_UTF8_ERROR_SUCCESS);
    EXPECT_EQ(M_utf8_from_cp_buf(buf, 0xDFFF), M_UTF8_ERROR_BAD_CODE_POINT);
    EXPECT_EQ(M_utf8_get_chr_buf("\xC3\xA9z", buf, &next), M_UTF8_ERROR_SUCCESS);
    EXPECT_STREQ(next, "z");
    EXPECT_EQ(M_utf8_get_chr_buf("\xC3", buf, &next), M_UTF8_ERROR_TRUNCATED);
    EXPECT_EQ(M_utf8_from_cp_buf(nullptr, 0x41), M_UTF8_ERROR_INVALID_PARAM);
    EXPECT_STREQ(M_buf_peek(buf), "\xE2\x82\xAC\xC3\xA9");
    M_buf_cancel(buf);
}

TEST(Utf8Case, Mappings)
{
    // These counts need no outside file, so they still guard the mapping tables where the
    // comparison with UnicodeData.txt is skipped.
    EXPECT_EQ(M_utf8_table_lowtoup_len, 1450u);
    EXPECT_EQ(M_utf8_table_uptolow_len, 1433u);
    EXPECT_EQ(M_utf8_table_title_len, 1454u);

    using fn_t = M_utf8_error_t (*)(uint32_t, uint32_t *);
    // Mappings go from one code point to one code point. 0xDF has no such uppercase and comes back
    // unchanged, and title case is separate from upper case: 0x10D0 maps to 0x1C90 for upper but
    // to itself for title. An invalid input is copied to the output along with the error code.
    struct {
        fn_t           fn;
        uint32_t       in;
        M_utf8_error_t code;
        uint32_t       out;
    } cases[] = {
        {M_utf8_toupper_cp, 0xFF, M_UTF8_ERROR_SUCCESS, 0x178},
        {M_utf8_toupper_cp, 0xDF, M_UTF8_ERROR_SUCCESS, 0xDF},
        {M_utf8_toupper_cp, 0x10D0, M_UTF8_ERROR_SUCCESS, 0x1C90},
        {M_utf8_toupper_cp, 'a', M_UTF8_ERROR_SUCCESS, 'A'},
        {M_utf8_toupper_cp, 0xD800, M_UTF8_ERROR_BAD_CODE_POINT, 0xD800},
        {M_utf8_totitle_cp, 0x1C6, M_UTF8_ERROR_SUCCESS, 0x1C5},
        {M_utf8_totitle_cp, 0x1C4, M_UTF8_ERROR_SUCCESS, 0x1C5},
        {M_utf8_totitle_cp, 0x10D0, M_UTF8_ERROR_SUCCESS, 0x10D0},
        {M_utf8_tolower_cp, 0x178, M_UTF8_ERROR_SUCCESS, 0xFF},
        {M_utf8_tolower_cp, 0x1C5, M_UTF8_ERROR_SUCCESS, 0x1C6},
        {M_utf8_tolower_cp, '1', M_UTF8_ERROR_SUCCESS, '1'},
    };
    for (const auto &c : cases) {
        uint32_t out = 0;
        EXPECT_EQ(c.fn(c.in, &out), c.code) << std::hex << c.in;
        EXPECT_EQ(out, c.out) << std::hex << c.in;
    }
    EXPECT_EQ(M_utf8_toupper_cp('a', nullptr), M_UTF8_ERROR_INVALID_PARAM);

    char *out = nullptr;
    // Both literals are split before the letter e, which would otherwise extend the hex escape.
    // The two-byte 0xDF passes through unchanged while 0xFF becomes 0x178, encoded as C5 B8.
    EXPECT_EQ(M_utf8_toupper("stra\xC3\x9F" "e \xC3\xBF", &out), M_UTF8_ERROR_SUCCESS);
    EXPECT_STREQ(out, "STRA\xC3\x9F" "E \xC5\xB8");
    // A successful conversion hands over a new string that the caller must release with M_free,
    // even when the text is empty.
    M_free(out);
    EXPECT_EQ(M_utf8_tolower("\xC3\x89T\xC3\x89", &out), M_UTF8_ERROR_SUCCESS);
    EXPECT_STREQ(out, "\xC3\xA9t\xC3\xA9");
    M_free(out);
    EXPECT_EQ(M_utf8_toupper("", &out), M_UTF8_ERROR_SUCCESS);
    EXPECT_STREQ(out, "");
    M_free(out);
    // The value 1 is a marker that is never dereferenced. It proves that a failed conversion sets
    // the pointer to null, so the caller has nothing to free.
    out = reinterpret_cast<char *>(1);
    EXPECT_EQ(M_utf8_toupper("a\x80", &out), M_UTF8_ERROR_BAD_START);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(M_utf8_toupper("a", nullptr), M_UTF8_ERROR_INVALID_PARAM);

    char        buf[4];
    size_t      len  = 0;
    const char *next = nullptr;
    // Just the first character is converted, and next points at the untouched rest.
    EXPECT_EQ(M_utf8_toupper_chr("\xC3\xBFx", buf, sizeof(buf), &len, &next), M_UTF8_ERROR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "\xC5\xB8");
    EXPECT_STREQ(next, "x");
    EXPECT_EQ(M_utf8_toupper_chr("\xC3", nullptr, 0, &len, &next), M_UTF8_ERROR_TRUNCATED);
}

TEST(Utf8Case, BufferLeftAsItWasOnFailure)
{
    M_buf_t *buf = M_buf_create();
    M_buf_add_str(buf, "keep");
    // The letter a converts before the surrogate is reached, so any output already appended must
    // be undone. Length and content are both checked against the four bytes of "keep".
    EXPECT_EQ(M_utf8_toupper_buf("a\xED\xA0\x80z", buf), M_UTF8_ERROR_BAD_CODE_POINT);
    EXPECT_EQ(M_buf_len(buf), 4u);
    EXPECT_STREQ(M_buf_peek(buf), "keep");
    // C7 86 is 0x1C6 and its title form 0x1C5 is C7 85, which differs from the upper form. The
    // success also shows that the buffer is still usable after the failed call.
    EXPECT_EQ(M_utf8_totitle_buf("\xC7\x86", buf), M_UTF8_ERROR_SUCCESS);
    EXPECT_STREQ(M_buf_peek(buf), "keep\xC7\x85");
    EXPECT_EQ(M_utf8_tolower_chr_buf("\xC3\x89", buf, nullptr), M_UTF8_ERROR_SUCCESS);
    EXPECT_STREQ(M_buf_peek(buf), "keep\xC7\x85\xC3\xA9");
    EXPECT_EQ(M_utf8_toupper_buf("x", nullptr), M_UTF8_ERROR_INVALID_PARAM);
    M_buf_cancel(buf);
}

TEST(Utf8Class, Cases)
{
    using cp_fn = bool (*)(uint32_t);
    // The rows favour boundaries between classes. 0x4E01 and 0xAC01 lie inside blocks that
    // UnicodeData.txt gives just by first and last code point; 0x323AF ends such a block and
    // 0x323B0 is outside it. Roman numeral 0x2160 is a letter number and counts as alpha, plus is
    // a symbol and not punctuation, and tab is printable while the no-break space is not.
    struct {
        const char *name;
        cp_fn       fn;
        uint32_t    cp;
        bool        expect;
    } cases[] = {
        {"alpha CJK range", M_utf8_isalpha_cp, 0x4E01, true},
        {"alpha Hangul range", M_utf8_isalpha_cp, 0xAC01, true},
        {"alpha range end", M_utf8_isalpha_cp, 0x323AF, true},
        {"alpha after range", M_utf8_isalpha_cp, 0x323B0, false},
        {"alpha digit", M_utf8_isalpha_cp, '5', false},
        {"alpha roman numeral", M_utf8_isalpha_cp, 0x2160, true},
        {"print nbsp", M_utf8_isprint_cp, 0xA0, false},
        {"print tab", M_utf8_isprint_cp, '\t', true},
        {"print euro", M_utf8_isprint_cp, 0x20AC, true},
        {"print compat ideograph", M_utf8_isprint_cp, 0xF900, true},
        {"print surrogate", M_utf8_isprint_cp, 0xD800, false},
        {"num arabic-indic", M_utf8_isnum_cp, 0x663, true},
        {"num fraction", M_utf8_isnum_cp, 0xBD, true},
        {"alnum", M_utf8_isalnum_cp, 0xE9, true},
        {"cntrl", M_utf8_iscntrl_cp, 0x85, true},
        {"punct", M_utf8_ispunct_cp, 0xBF, true},
        {"punct plus", M_utf8_ispunct_cp, '+', false},
        {"lower", M_utf8_islower_cp, 0xDF, true},
        {"upper", M_utf8_isupper_cp, 0x178, true},
        {"unihan", M_utf8_isunihan_cp, 0x9FFF, true},
        {"unihan hangul", M_utf8_isunihan_cp, 0xAC01, false},
        {"unihan noncharacter", M_utf8_isunihan_cp, 0x2FFFE, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.cp), c.expect) << c.name;

    // A string belongs to a class when no character breaks it, so empty and null strings pass. A
    // caller that needs at least one character must check for that separately.
    EXPECT_TRUE(M_utf8_isupper(""));
    EXPECT_TRUE(M_utf8_isupper(nullptr));
    EXPECT_FALSE(M_utf8_isupper("ABc"));
    EXPECT_TRUE(M_utf8_isupper("AB\xC3\x89"));
    // Malformed text fails the class even when the characters before it match.
    EXPECT_FALSE(M_utf8_isalpha("ab\xC3"));
    EXPECT_TRUE(M_utf8_isunihan("\xE4\xB8\x81\xE4\xB8\x82"));

    const char *next = nullptr;
    const char *s    = "\xC3\xA9!";
    EXPECT_TRUE(M_utf8_islower_chr(s, &next));
    EXPECT_EQ(next, s + 2);
    // The same variable serves as input and output. This works because the pointer is passed by
    // value before the call stores the new position.
    EXPECT_FALSE(M_utf8_islower_chr(next, &next));
    EXPECT_TRUE(M_utf8_islower_chr("", nullptr));
    EXPECT_FALSE(M_utf8_islower_chr("\xFF", nullptr));
}

// Checks the size of the category tables without any outside file. The range 0x4E00 to 0x9FFF
// alone has 20992 code points, more than the 17273 entries in Lo, so such blocks cannot be listed
// there one by one.
TEST(Utf8Class, TableLengths)
{
    struct {
        const char *name;
        size_t      len;
        size_t      expect;
    } cases[] = {
        {"Ll", M_utf8_table_Ll_len, 2233}, {"Lu", M_utf8_table_Lu_len, 1831}, {"Lt", M_utf8_table_Lt_len, 31},
        {"Lm", M_utf8_table_Lm_len, 397},  {"Lo", M_utf8_table_Lo_len, 17273}, {"Nd", M_utf8_table_Nd_len, 680},
        {"Nl", M_utf8_table_Nl_len, 236},  {"No", M_utf8_table_No_len, 915},   {"Cc", M_utf8_table_Cc_len, 65},
        {"Pc", M_utf8_table_Pc_len, 10},   {"Pd", M_utf8_table_Pd_len, 26},    {"Ps", M_utf8_table_Ps_len, 79},
        {"Pe", M_utf8_table_Pe_len, 77},   {"Pi", M_utf8_table_Pi_len, 12},    {"Pf", M_utf8_table_Pf_len, 10},
        {"Po", M_utf8_table_Po_len, 628},  {"Mc", M_utf8_table_Mc_len, 452},   {"Me", M_utf8_table_Me_len, 13},
        /* Unicode 15.0's UnicodeData.txt lists 1985 Mn code points. */
        {"Mn", M_utf8_table_Mn_len, 1985}, {"Sc", M_utf8_table_Sc_len, 63},    {"Sk", M_utf8_table_Sk_len, 125},
        {"Sm", M_utf8_table_Sm_len, 948},  {"So", M_utf8_table_So_len, 6634},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.len, c.expect) << c.name;
}

// The generated tables agree with the character database they came from.
TEST(Utf8Tables, MatchUnicodeData)
{
    std::ifstream in("/usr/share/unicode/UnicodeData.txt");
    if (!in) {
        /* scripts/test installs it (Debian package unicode-data): in CI this
         * check must run. */
        const char *ci = std::getenv("CI");
        // FAIL returns from the test, so the skip below is reached just when CI is unset or holds
        // something other than "true".
        if (ci != nullptr && std::string(ci) == "true")
            FAIL() << "UnicodeData.txt not installed (package unicode-data)";
        GTEST_SKIP() << "UnicodeData.txt not installed (package unicode-data)";
    }

    std::map<uint32_t, uint32_t> upper;
    std::map<uint32_t, uint32_t> lower;
    std::map<uint32_t, uint32_t> title;
    // Holds the code points that have a line of their own. For a block given as a pair, that means
    // its two ends and nothing in between.
    std::map<uint32_t, std::string> cat;
    std::string line;
    while (std::getline(in, line)) {
        /* Fields 0 (code point), 2 (category), 12-14 (simple mappings). */
        std::vector<std::string> f;
        size_t                   start = 0;
        // Empty fields are kept, since the later code finds fields by position: "a;;b" gives "a",
        // "" and "b". The text after the last semicolon is added once the loop ends.
        for (size_t pos; (pos = line.find(';', start)) != std::string::npos; start = pos + 1)
            f.push_back(line.substr(start, pos - start));
        f.push_back(line.substr(start));
        // Guarantees that indexes 12 to 14 exist; added fields are empty and read as no mapping.
        f.resize(15);
        uint32_t cp = static_cast<uint32_t>(std::stoul(f[0], nullptr, 16));
        cat[cp]     = f[2];
        // An empty field means the character has no such mapping. Leaving it out of the map keeps
        // the map sizes comparable with the table lengths.
        if (!f[12].empty())
            upper[cp] = static_cast<uint32_t>(std::stoul(f[12], nullptr, 16));
        if (!f[13].empty())
            lower[cp] = static_cast<uint32_t>(std::stoul(f[13], nullptr, 16));
        if (!f[14].empty())
            title[cp] = static_cast<uint32_t>(std::stoul(f[14], nullptr, 16));
    }

    auto check_map = [](const std::map<uint32_t, uint32_t> &want, const M_utf8_cp_map_t *t, size_t n) {
        // The sizes must match before the loop, because t is indexed by the position in want.
        // ASSERT_EQ returns from the lambda alone, so a mismatch in one table does not stop the
        // checks of the other two.
        ASSERT_EQ(want.size(), n);
        size_t i = 0;
        // std::map iterates in ascending key order, so comparing by position also requires the
        // table to be sorted by cp1 without duplicates.
        for (const auto &[k, v] : want) {
            EXPECT_EQ(t[i].cp1, k);
            EXPECT_EQ(t[i].cp2, v);
            i++;
        }
    };
    check_map(upper, M_utf8_table_lowtoup, M_utf8_table_lowtoup_len);
    check_map(lower, M_utf8_table_uptolow, M_utf8_table_uptolow_len);
    check_map(title, M_utf8_table_title, M_utf8_table_title_len);

    /* A sample of the listed code points (every third, and all of the first
     * 0x800) answers its class as the database says. */
    size_t n = 0;
    for (const auto &[cp, c] : cat) {
        // Surrogates and other invalid values are skipped before n is touched. The counter
        // advances only for valid code points from 0x800 up, so the first, fourth, seventh and so
        // on are tested.
        if (!M_utf8_is_valid_cp(cp) || (cp >= 0x800 && n++ % 3 != 0))
            continue;
        ASSERT_EQ(M_utf8_islower_cp(cp), c == "Ll") << std::hex << cp;
        ASSERT_EQ(M_utf8_isupper_cp(cp), c == "Lu") << std::hex << cp;
        ASSERT_EQ(M_utf8_iscntrl_cp(cp), c == "Cc") << std::hex << cp;
        // Letter numbers (Nl) count as alphabetic, and the numeric check below accepts them too,
        // so the two classes overlap.
        bool alpha = c == "Ll" || c == "Lu" || c == "Lt" || c == "Lm" || c == "Lo" || c == "Nl";
        ASSERT_EQ(M_utf8_isalpha_cp(cp), alpha) << std::hex << cp;
        // The first letter of a category names its group, so this covers Pc, Pd, Ps, Pe, Pi, Pf
        // and Po at once.
        ASSERT_EQ(M_utf8_ispunct_cp(cp), c[0] == 'P') << std::hex << cp;
        ASSERT_EQ(M_utf8_isnum_cp(cp), c[0] == 'N') << std::hex << cp;
    }
    /* Inside a block given as a First/Last pair. */
    EXPECT_TRUE(M_utf8_isalpha_cp(0x20001));
    // Confirms that the code point has no line of its own, so the positive answer above must come
    // from knowing the block and not from a listed entry.
    EXPECT_EQ(cat.count(0x20001), 0u);
}

} // namespace
