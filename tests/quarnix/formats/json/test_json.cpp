// JSON reader, writer and node tree.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats.h>
#include <quarnix/thread/m_thread.h>

#include "quarnix/base/fs/fs_scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the JSON reader, writer and node tree through their C functions. Most tests are
// tables: rd() turns text into a tree plus error code and position, wr() turns a tree back into
// text, and rw() chains the two so that one string column can hold a result or a failure. Other
// tests build trees by hand to check ownership: a parent frees its children, so a test destroys
// only roots and nodes it has detached or wants removed. The last groups stress very wide and very
// deep trees, where lookup time and stack use matter.
struct read_result {
    M_json_node_t *node = nullptr;
    M_json_error_t err  = M_JSON_ERROR_SUCCESS;
    size_t         line = 0;
    size_t         col  = 0;
};

// Passes data and size, so texts with embedded NUL bytes reach the reader whole. With null for the
// consumed length, anything but space and comments after the top value is an error. The caller
// must destroy the returned node.
read_result rd(const std::string &text, uint32_t flags = 0)
{
    read_result r;
    r.node = M_json_read(text.data(), text.size(), flags, nullptr, &r.err, &r.line, &r.col);
    return r;
}

// Copies the writer's buffer so that it can be released with M_free at once. The size check proves
// that the reported length matches the terminated text, with no NUL inside. A null result, as for
// invalid UTF-8, becomes "<fail>".
std::string wr(const M_json_node_t *n, uint32_t flags = 0)
{
    size_t len = 0;
    char  *s   = M_json_write(n, flags, &len);
    if (s == nullptr)
        return "<fail>";
    std::string out(s, len);
    EXPECT_EQ(out.size(), std::strlen(s));
    M_free(s);
    return out;
}

// Read, then write compact; "<err N>" on a read failure.
std::string rw(const std::string &text, uint32_t rflags = 0, uint32_t wflags = 0)
{
    // A failure is rendered as the enum's number, for example "<err 17>" for
    // M_JSON_ERROR_INVALID_UNICODE_ESACPE, so renumbering the enum would change the expected texts
    // in the tables.
    read_result r = rd(text, rflags);
    if (r.node == nullptr)
        return "<err " + std::to_string(r.err) + ">";
    std::string out = wr(r.node, wflags);
    M_json_node_destroy(r.node);
    return out;
}

TEST(json, numbers_stay_exact)
{
    // Each literal covers one way of normalising: 1.0 becomes the integer 1, 12.50 loses its
    // trailing zero, and exponents are worked into the number, so 1e5 is the integer 100000 and
    // 25e-1 the decimal 2.5.
    read_result r = rd("[1.0, 12.50, 1e5, 25e-1, -0.050, 1E+2, 123456789012345678]");
    ASSERT_NE(r.node, nullptr);
    // A decimal stands for number / 10^places: 12.5 is 125 with 1 place, -0.05 is -5 with 2. The
    // places are compared for decimals only.
    struct {
        M_json_type_t type;
        int64_t       number;
        uint8_t       places;
    } want[] = {{M_JSON_TYPE_INTEGER, 1, 0},   {M_JSON_TYPE_DECIMAL, 125, 1}, {M_JSON_TYPE_INTEGER, 100000, 0},
                {M_JSON_TYPE_DECIMAL, 25, 1},  {M_JSON_TYPE_DECIMAL, -5, 2},  {M_JSON_TYPE_INTEGER, 100, 0},
                {M_JSON_TYPE_INTEGER, 123456789012345678, 0}};
    // Must stop the test on a mismatch, since the loop indexes the array by the length of want.
    ASSERT_EQ(M_json_array_len(r.node), M_ARRAY_LEN(want));
    for (size_t i = 0; i < M_ARRAY_LEN(want); i++) {
        const M_json_node_t *n = M_json_array_at(r.node, i);
        EXPECT_EQ(M_json_node_type(n), want[i].type) << i;
        if (want[i].type == M_JSON_TYPE_INTEGER) {
            EXPECT_EQ(M_json_get_int(n), want[i].number) << i;
        } else {
            ASSERT_NE(M_json_get_decimal(n), nullptr);
            EXPECT_EQ(M_json_get_decimal(n)->number, want[i].number) << i;
            EXPECT_EQ(M_json_get_decimal(n)->num_dec, want[i].places) << i;
        }
    }
    // The last element is an exact integer in the tree but is written in quotes, because it lies
    // above 9007199254740991.
    EXPECT_EQ(wr(r.node), "[1,12.5,100000,2.5,-0.05,100,\"123456789012345678\"]");
    M_json_node_destroy(r.node);
}

TEST(json, large_numbers_written_as_strings)
{
    // The columns are the input, the default output, and the output with
    // M_JSON_WRITER_NUMBERS_BARE, which never quotes. The integer limit is 2^53 - 1 =
    // 9007199254740991, up to which a double holds each integer exactly. For decimals the whole
    // part counts against that limit, so 9007199254740991.5 stays bare although its digits without
    // the point exceed it. Decimal places count too: 15 are written bare, 16 are quoted.
    struct {
        const char *in;
        const char *out;
        const char *bare;
    } cases[] = {
        {"[9007199254740991]", "[9007199254740991]", "[9007199254740991]"},
        {"[9007199254740992]", "[\"9007199254740992\"]", "[9007199254740992]"},
        {"[-9007199254740992]", "[\"-9007199254740992\"]", "[-9007199254740992]"},
        {"[-9223372036854775808]", "[\"-9223372036854775808\"]", "[-9223372036854775808]"},
        {"[0.123456789012345]", "[0.123456789012345]", "[0.123456789012345]"},
        {"[0.1234567890123456]", "[\"0.1234567890123456\"]", "[0.1234567890123456]"},
        {"[9007199254740991.5]", "[9007199254740991.5]", "[9007199254740991.5]"},
        {"[9007199254740992.5]", "[\"9007199254740992.5\"]", "[9007199254740992.5]"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rw(c.in), c.out) << c.in;
        EXPECT_EQ(rw(c.in, 0, M_JSON_WRITER_NUMBERS_BARE), c.bare) << c.in;
    }
}

TEST(json, strings_and_escapes)
{
    struct {
        const char *in;
        uint32_t    rflags;
        uint32_t    wflags;
        const char *out;
    } cases[] = {
        {R"(["a\/b\\c\"d"])", 0, 0, R"(["a\/b\\c\"d"])"},
        {R"(["\b\f\n\r\t"])", 0, 0, R"(["\b\f\n\r\t"])"},
        {"[\"\x01\"]", M_JSON_READER_REPLACE_BAD_CHARS, 0, R"(["?\u0001"])"},
        {R"(["\u0041\u00e9"])", 0, 0, R"(["A\u00E9"])"},
        {R"(["\u20AC"])", 0, 0, R"(["\u20AC"])"},
        {R"(["\u20AC"])", 0, M_JSON_WRITER_DONT_ENCODE_UNICODE, "[\"\xE2\x82\xAC\"]"},
        {"[\"\xE2\x82\xAC\"]", 0, 0, R"(["\u20AC"])"},
        // Characters above U+FFFF: surrogate-pair escapes both ways.
        {R"(["\uD83D\uDE00"])", 0, 0, R"(["\uD83D\uDE00"])"},
        {R"(["\ud83d\ude00"])", 0, M_JSON_WRITER_DONT_ENCODE_UNICODE, "[\"\xF0\x9F\x98\x80\"]"},
        {"[\"\xF0\x9F\x98\x80\"]", 0, 0, R"(["\uD83D\uDE00"])"},
        // Kept as written, then the backslash is escaped on output.
        {R"(["\u20AC"])", M_JSON_READER_DONT_DECODE_UNICODE, 0, R"(["\\u20AC"])"},
        {R"(["\uD83D\uDE00"])", M_JSON_READER_DONT_DECODE_UNICODE, 0, R"(["\\uD83D\\uDE00"])"},
        // U+0000 would cut the text: refused, replaced, or kept as written.
        {R"(["a\u0000b"])", 0, 0, "<err 17>"},
        {R"(["a\u0000b"])", M_JSON_READER_REPLACE_BAD_CHARS, 0, R"(["a?b"])"},
        {R"(["a\u0000b"])", M_JSON_READER_DONT_DECODE_UNICODE, 0, R"(["a\\u0000b"])"},
        // Surrogate halves and noncharacters.
        {R"(["\uD83D"])", 0, 0, "<err 17>"},
        {R"(["\uDE00\uD83D"])", 0, 0, "<err 17>"},
        {R"(["\uD83Dx"])", M_JSON_READER_REPLACE_BAD_CHARS, 0, R"(["?x"])"},
        {R"(["\uFFFE"])", 0, 0, "<err 17>"},
        {R"(["\uFDD0"])", 0, 0, "<err 17>"},
        {R"(["\u12G4"])", M_JSON_READER_REPLACE_BAD_CHARS, 0, R"(["?G4"])"},
        // Invalid UTF-8 cannot be written, unless replaced.
        {"[\"a\xFF\"]", 0, 0, "<fail>"},
        {"[\"a\xFF\xE2\x82\xAC\"]", 0, M_JSON_WRITER_REPLACE_BAD_CHARS, R"(["a?\u20AC"])"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rw(c.in, c.rflags, c.wflags), c.out) << c.in;

    // A raw NUL byte inside a string.
    const std::string nul("[\"a\0b\"]", 7);
    // The explicit length of 7 is what keeps the NUL and the text after it; built from a plain C
    // string, the input would end after the letter a.
    EXPECT_EQ(rd(nul).err, M_JSON_ERROR_UNEXPECTED_CONTROL_CHAR);
    read_result r = rd(nul, M_JSON_READER_REPLACE_BAD_CHARS);
    ASSERT_NE(r.node, nullptr);
    EXPECT_STREQ(M_json_array_at_string(r.node, 0), "a?b");
    M_json_node_destroy(r.node);
}

TEST(json, errors_with_position)
{
    // Lines and columns count from 1. A bad word or number is reported at its first character, so
    // "[tru]" fails at column 2, while a repeated key is reported just past its closing quote, at
    // column 11 for {"a":1,"a":2}. Where the text simply ends, the column is one past the last
    // character: 6 for the five characters of an unclosed "abc" in an array. The input is a
    // std::string because some rows contain NUL bytes and need an explicit length.
    struct {
        std::string    in;
        uint32_t       flags;
        M_json_error_t err;
        size_t         line;
        size_t         col;
    } cases[] = {
        {"", 0, M_JSON_ERROR_MISUSE, 1, 1},
        {std::string("\0[]", 3), 0, M_JSON_ERROR_MISUSE, 1, 1},
        {"\"abc\"", 0, M_JSON_ERROR_INVALID_START, 1, 1},
        {"  123", 0, M_JSON_ERROR_INVALID_START, 1, 1},
        {"null", 0, M_JSON_ERROR_INVALID_START, 1, 1},
        {"[1] x", 0, M_JSON_ERROR_EXPECTED_END, 1, 5},
        {"[1] /* open", 0, M_JSON_ERROR_MISSING_COMMENT_CLOSE, 1, 5},
        {"[1 / 2]", 0, M_JSON_ERROR_UNEXPECTED_COMMENT_START, 1, 4},
        {"{1:2}", 0, M_JSON_ERROR_INVALID_PAIR_START, 1, 2},
        {"{\"\":1}", 0, M_JSON_ERROR_INVALID_PAIR_START, 1, 2},
        {"{\"a\":1,\"a\":2}", M_JSON_READER_OBJECT_UNIQUE_KEYS, M_JSON_ERROR_DUPLICATE_KEY, 1, 11},
        {"{\"a\" 1}", 0, M_JSON_ERROR_MISSING_PAIR_SEPARATOR, 1, 6},
        {"{\"a\"", 0, M_JSON_ERROR_MISSING_PAIR_SEPARATOR, 1, 5},
        {"{\"a\":1", 0, M_JSON_ERROR_OBJECT_UNEXPECTED_CHAR, 1, 7},
        {"{\"a\":1 ", 0, M_JSON_ERROR_OBJECT_UNEXPECTED_CHAR, 1, 8},
        {"[1,]", 0, M_JSON_ERROR_EXPECTED_VALUE, 1, 4},
        {"[1, ", 0, M_JSON_ERROR_EXPECTED_VALUE, 1, 5},
        {"{\"a\":1,}", 0, M_JSON_ERROR_EXPECTED_VALUE, 1, 8},
        {"{", 0, M_JSON_ERROR_UNCLOSED_OBJECT, 1, 2},
        {"[1", 0, M_JSON_ERROR_ARRAY_UNEXPECTED_CHAR, 1, 3},
        {"[", 0, M_JSON_ERROR_UNCLOSED_ARRAY, 1, 2},
        {"[\"a\nb\"]", 0, M_JSON_ERROR_UNEXPECTED_NEWLINE, 1, 4},
        {"[\"a\tb\"]", 0, M_JSON_ERROR_UNEXPECTED_CONTROL_CHAR, 1, 4},
        {"[\"\\u12\"]", 0, M_JSON_ERROR_INVALID_UNICODE_ESACPE, 1, 3},
        {"[\"\\x\"]", 0, M_JSON_ERROR_UNEXPECTED_ESCAPE, 1, 3},
        {"[\"\\", 0, M_JSON_ERROR_UNEXPECTED_ESCAPE, 1, 3},
        {"[\"abc", 0, M_JSON_ERROR_UNCLOSED_STRING, 1, 6},
        {"[tru]", 0, M_JSON_ERROR_INVALID_BOOL, 1, 2},
        {"[True]", 0, M_JSON_ERROR_INVALID_IDENTIFIER, 1, 2},
        {"[fals", 0, M_JSON_ERROR_INVALID_BOOL, 1, 2},
        {"[nul]", 0, M_JSON_ERROR_INVALID_NULL, 1, 2},
        {"[-]", 0, M_JSON_ERROR_INVALID_NUMBER, 1, 2},
        {"[01]", 0, M_JSON_ERROR_INVALID_NUMBER, 1, 2},
        {"[-01]", 0, M_JSON_ERROR_INVALID_NUMBER, 1, 2},
        {"[1.]", 0, M_JSON_ERROR_INVALID_NUMBER, 1, 2},
        {"[1.e5]", 0, M_JSON_ERROR_INVALID_NUMBER, 1, 2},
        {"[1e]", 0, M_JSON_ERROR_INVALID_NUMBER, 1, 2},
        {"[1e+]", 0, M_JSON_ERROR_INVALID_NUMBER, 1, 2},
        {"[1e400]", 0, M_JSON_ERROR_INVALID_NUMBER, 1, 2},
        {"[1e19]", 0, M_JSON_ERROR_INVALID_NUMBER, 1, 2},
        {"[9223372036854775808]", 0, M_JSON_ERROR_INVALID_NUMBER, 1, 2},
        {"[0.1234567890123456789]", 0, M_JSON_ERROR_INVALID_NUMBER, 1, 2},
        {std::string("[\0]", 3), 0, M_JSON_ERROR_UNEXPECTED_TERMINATION, 1, 2},
        {"[1.5x]", 0, M_JSON_ERROR_INVALID_IDENTIFIER, 1, 5},
        {"[+1]", 0, M_JSON_ERROR_INVALID_IDENTIFIER, 1, 2},
        {"[.5]", 0, M_JSON_ERROR_INVALID_IDENTIFIER, 1, 2},
        {"   ", 0, M_JSON_ERROR_UNEXPECTED_END, 1, 4},
        {"{\n  \"a\": tru\n}", 0, M_JSON_ERROR_INVALID_BOOL, 2, 8},
        {"[\n1,\n\n  x]", 0, M_JSON_ERROR_INVALID_IDENTIFIER, 4, 3},
        // Comments refused: the code depends on where the comment stands.
        {"[/*x*/1]", M_JSON_READER_DISALLOW_COMMENTS, M_JSON_ERROR_INVALID_IDENTIFIER, 1, 2},
        {"{/*x*/\"a\":1}", M_JSON_READER_DISALLOW_COMMENTS, M_JSON_ERROR_INVALID_PAIR_START, 1, 2},
        {"[1] // end", M_JSON_READER_DISALLOW_COMMENTS, M_JSON_ERROR_EXPECTED_END, 1, 5},
    };
    for (const auto &c : cases) {
        read_result r = rd(c.in, c.flags);
        EXPECT_EQ(r.node, nullptr) << c.in;
        EXPECT_EQ(r.err, c.err) << c.in << ": " << M_json_errcode_to_str(r.err);
        EXPECT_EQ(r.line, c.line) << c.in;
        EXPECT_EQ(r.col, c.col) << c.in;
        // The node is expected to be null here; the call frees the tree if a row is read after
        // all.
        M_json_node_destroy(r.node);
    }
    // The returned text is the enumerator's own name, so its spelling must match the header letter
    // for letter.
    EXPECT_STREQ(M_json_errcode_to_str(M_JSON_ERROR_INVALID_UNICODE_ESACPE), "M_JSON_ERROR_INVALID_UNICODE_ESACPE");
    EXPECT_STREQ(M_json_errcode_to_str(M_JSON_ERROR_MAX_DEPTH), "M_JSON_ERROR_MAX_DEPTH");
    // 99 is outside the enum, and such values get a fixed text instead of null.
    EXPECT_STREQ(M_json_errcode_to_str(static_cast<M_json_error_t>(99)), "unknown");
    // A null text is refused even with a non-zero length, and none of the output pointers is
    // required.
    EXPECT_EQ(M_json_read(nullptr, 5, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST(json, tolerated_input)
{
    // Several rows show more than acceptance. A repeated key takes the later value but keeps the
    // first position, so a:1, b:2, a:3 comes out as a:3, b:2. Truncation cuts 19 decimal places to
    // 18 without rounding, turning ...6789 into ...678, and the result is quoted because it still
    // has more than 15 places.
    struct {
        const char *in;
        uint32_t    flags;
        const char *out;
    } cases[] = {
        {"[1 2  3]", 0, "[1,2,3]"},
        {"{\"a\":1 \"b\":2}", 0, "{\"a\":1,\"b\":2}"},
        // Missing commas also join values written without space.
        {"[1true\"x\"-2]", 0, "[1,true,\"x\",-2]"},
        {"// head\n[1, /* two */ 2 // tail\n, 3] /* end */ // x", 0, "[1,2,3]"},
        {"/*a*//*b*/{\"k\"/**/:/**/[]}", 0, "{\"k\":[]}"},
        {"{\"a\":1,\"b\":2,\"a\":3}", 0, "{\"a\":3,\"b\":2}"},
        {"[0.1234567890123456789]", M_JSON_READER_ALLOW_DECIMAL_TRUNCATION, "[\"0.123456789012345678\"]"},
        {" \t\r\n[ ]\r\n", 0, "[]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rw(c.in, c.flags), c.out) << c.in;

    // With the consumed length, text may follow the top value.
    const std::string text = "{\"a\":[]} /* c */ rest";
    size_t            used = 0;
    // Starts as an error, so that the success check below proves the reader stored a result.
    M_json_error_t    err  = M_JSON_ERROR_GENERIC;
    M_json_node_t    *n    = M_json_read(text.data(), text.size(), 0, &used, &err, nullptr, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(err, M_JSON_ERROR_SUCCESS);
    // The consumed length covers the value (8), a space (1), the comment (7) and the space after
    // it (1), so it ends right before "rest".
    EXPECT_EQ(used, 17u);
    M_json_node_destroy(n);
}

// RFC 8259 documents: valid ones read and invalid ones fail, except where
// this reader deliberately differs (listed at the end).
TEST(json, rfc8259_conformance)
{
    // Only acceptance is checked here, not the values read. The two longest numbers are the ends
    // of the int64_t range; the next one up, 9223372036854775808, is refused in the error table
    // above.
    const char *valid[] = {
        "[]", "{}", "[[]]", "[{}]", "[\"\"]", "[0]", "[-0]", "[0.5]", "[-0.5e3]", "[1E2]", "[1e+2]",
        "[1e-2]", "[1e02]", "[123.456e-789]x", "[true,false,null]", "{\"a\":{\"b\":[1,{\"c\":null}]}}",
        "[\"\\u00e9\\u20ac\\ud834\\udd1e\"]", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", "[\"\x7f\"]",
        "[\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\"]", " [ 1 , 2 ] ", "{\"a\":1,\"a\":2}",
        "[1e18]", "[9223372036854775807]", "[-9223372036854775808]",
    };
    for (const char *v : valid) {
        std::string s(v);
        // The one entry with trailing text checks exponents beyond the decimal
        // type below; skip it here.
        if (s.back() == 'x')
            continue;
        read_result r = rd(s);
        EXPECT_NE(r.node, nullptr) << s << ": " << M_json_errcode_to_str(r.err);
        M_json_node_destroy(r.node);
    }
    // Any error code will do in this list; exact codes are compared in errors_with_position. The
    // bytes EF BB BF are the UTF-8 byte order mark, which the reader does not skip.
    const char *invalid[] = {
        "[", "]", "{", "}", "[1,]", "[,1]", "[1,,2]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{a:1}",
        "{'a':1}", "['a']", "[01]", "[-01]", "[+1]", "[.1]", "[1.]", "[1.e1]", "[1e]", "[1e+]", "[-]", "[0x1]",
        "[NaN]", "[Infinity]", "[-Infinity]", "[nul]", "[True]", "[\"\t\"]", "[\"\n\"]", "[\"\\a\"]",
        "[\"\\u12\"]", "[\"\\x41\"]", "[\"abc]", "[1]]", "[1]}", "{\"a\":1}}", "[1] 2", "\xef\xbb\xbf[]",
        "[\"\\", "[1 ,]", "{\"a\" : 1 : 2}",
    };
    for (const char *v : invalid) {
        read_result r = rd(v);
        EXPECT_EQ(r.node, nullptr) << v;
        EXPECT_NE(r.err, M_JSON_ERROR_SUCCESS) << v;
        M_json_node_destroy(r.node);
    }
    // Deliberate differences. Accepted although invalid: comments and
    // elements or members without separating commas.
    for (const char *v : {"[1 2]", "{\"a\":1 \"b\":2}", "[1]//c", "[/**/1]", "[\"a\"\"b\"]"}) {
        read_result r = rd(v);
        EXPECT_NE(r.node, nullptr) << v;
        M_json_node_destroy(r.node);
    }
    // Refused although valid: scalars at the top, numbers the decimal type
    // cannot hold, noncharacter and U+0000 escapes, lone surrogate halves,
    // empty keys.
    struct {
        // 1e19 lies past the int64_t maximum of about 9.22e18 and is refused, whereas the 1e18 in
        // the valid list still fits.
        const char    *in;
        M_json_error_t err;
    } refused[] = {
        {"1", M_JSON_ERROR_INVALID_START},
        {"\"a\"", M_JSON_ERROR_INVALID_START},
        {"true", M_JSON_ERROR_INVALID_START},
        {"[123.456e-789]", M_JSON_ERROR_INVALID_NUMBER},
        {"[1e19]", M_JSON_ERROR_INVALID_NUMBER},
        {"[1.5e308]", M_JSON_ERROR_INVALID_NUMBER},
        {"[18446744073709551616]", M_JSON_ERROR_INVALID_NUMBER},
        {"[\"\\uffff\"]", M_JSON_ERROR_INVALID_UNICODE_ESACPE},
        {"[\"\\ufdd0\"]", M_JSON_ERROR_INVALID_UNICODE_ESACPE},
        {"[\"\\u0000\"]", M_JSON_ERROR_INVALID_UNICODE_ESACPE},
        {"[\"\\ud800\"]", M_JSON_ERROR_INVALID_UNICODE_ESACPE},
        {"{\"\":0}", M_JSON_ERROR_INVALID_PAIR_START},
    };
    for (const auto &c : refused)
        EXPECT_EQ(rd(c.in).err, c.err) << c.in;
}

TEST(json, pretty_printing)
{
    // The sample has a nested object, an empty array and an empty object, because the styles
    // differ there: compact output keeps [] and {} together, while pretty output puts the closing
    // bracket on its own line even when nothing is inside.
    read_result r = rd("{\"a\":[1,{\"b\":null},[]],\"c\":{},\"d\":true}");
    ASSERT_NE(r.node, nullptr);
    EXPECT_EQ(wr(r.node), "{\"a\":[1,{\"b\":null},[]],\"c\":{},\"d\":true}");
    EXPECT_EQ(wr(r.node, M_JSON_WRITER_PRETTYPRINT_SPACE),
              "{\n"
              "  \"a\" : [\n"
              "    1,\n"
              "    {\n"
              "      \"b\" : null\n"
              "    },\n"
              "    [\n"
              "    ]\n"
              "  ],\n"
              "  \"c\" : {\n"
              "  },\n"
              "  \"d\" : true\n"
              "}");
    // The line-ending flag turns each \n into \r\n, and one tab takes the place of two spaces per
    // level.
    EXPECT_EQ(wr(r.node, M_JSON_WRITER_PRETTYPRINT_TAB | M_JSON_WRITER_PRETTYPRINT_WINLINEENDING),
              "{\r\n\t\"a\" : [\r\n\t\t1,\r\n\t\t{\r\n\t\t\t\"b\" : null\r\n\t\t},\r\n\t\t[\r\n\t\t]\r\n\t],\r\n"
              "\t\"c\" : {\r\n\t},\r\n\t\"d\" : true\r\n}");
    // When both indentation flags are given, spaces win.
    EXPECT_EQ(wr(r.node, M_JSON_WRITER_PRETTYPRINT_SPACE | M_JSON_WRITER_PRETTYPRINT_TAB),
              wr(r.node, M_JSON_WRITER_PRETTYPRINT_SPACE));
    // Line-ending flag alone changes nothing.
    EXPECT_EQ(wr(r.node, M_JSON_WRITER_PRETTYPRINT_WINLINEENDING), wr(r.node));
    M_json_node_destroy(r.node);

    M_json_node_t *o = M_json_node_create(M_JSON_TYPE_OBJECT);
    EXPECT_EQ(wr(o, M_JSON_WRITER_PRETTYPRINT_SPACE), "{\n}");
    EXPECT_EQ(wr(o), "{}");
    M_json_node_destroy(o);
    // Any node may be written.
    M_json_node_t *s = M_json_node_create(M_JSON_TYPE_STRING);
    EXPECT_EQ(wr(s), "\"\"");
    // The setter changes the node's type in place, and a null decimal counts as zero: the former
    // string is now written as 0 without quotes.
    M_json_set_decimal(s, nullptr);
    EXPECT_EQ(wr(s), "0");
    M_json_node_destroy(s);
    EXPECT_EQ(M_json_write(nullptr, 0, nullptr), nullptr);
}

TEST(json, nesting_depth_is_bounded)
{
    for (const char open : {'[', '{'}) {
        std::string deep(1000000, open);
        // A run of bare braces would fail at the second one as an invalid pair start, never
        // reaching the depth check, so the text is rebuilt with a key at each level.
        if (open == '{') {
            // Objects nest through members.
            deep.clear();
            for (int i = 0; i < 1000000; i++)
                deep += "{\"a\":";
        }
        // The text is never closed, so the depth error has to be raised on the way down, before
        // the reader meets the end of input.
        read_result r = rd(deep);
        EXPECT_EQ(r.node, nullptr);
        EXPECT_EQ(r.err, M_JSON_ERROR_MAX_DEPTH);
    }
    // Gives balanced arrays, for example "[[]]" for a depth of 2, so that depth is the only thing
    // that can be wrong with the text.
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    read_result ok = rd(nested(M_JSON_MAX_DEPTH));
    EXPECT_NE(ok.node, nullptr);
    M_json_node_destroy(ok.node);
    read_result deep = rd(nested(M_JSON_MAX_DEPTH + 1));
    EXPECT_EQ(deep.err, M_JSON_ERROR_MAX_DEPTH);
    // Each bracket takes one column, so the error points at the first bracket beyond the limit.
    EXPECT_EQ(deep.col, static_cast<size_t>(M_JSON_MAX_DEPTH) + 1);
}

// The reader's own stack use does not grow with the nesting: documents at the
// depth limit, and far past it, read on a thread with a small stack (a
// quarter of what the library gives its threads).
TEST(json, nesting_read_on_a_small_stack)
{
    // Shared with the thread through a plain pointer. The thread fills "got" and the test reads it
    // only after the join, so no lock is needed.
    struct job {
        std::vector<std::string> docs;
        std::vector<read_result> got;
    } j;
    std::string objects, arrays_in_objects;
    // Even levels open an array and odd levels an object member. The closing loop below counts
    // down with the same parity test, so brackets close in reverse order: four levels give
    // [{"k":[{"k":"x"}]}].
    for (int i = 0; i < M_JSON_MAX_DEPTH; i++) {
        objects += "{\"key\":";
        arrays_in_objects += i % 2 == 0 ? "[" : "{\"k\":";
    }
    objects += "1";
    arrays_in_objects += "\"x\"";
    for (int i = M_JSON_MAX_DEPTH - 1; i >= 0; i--) {
        objects += "}";
        arrays_in_objects += i % 2 == 0 ? "]" : "}";
    }
    // The first two documents sit exactly at the depth limit and must be read. The third is far
    // beyond it, and the fourth is one level too deep because of its outer array.
    j.docs = {objects, arrays_in_objects, std::string(200000, '[') + std::string(200000, ']'), "[" + objects + "]"};
    M_thread_attr_t *attr = M_thread_attr_create();
    // Needed for the M_thread_join below, which both waits for the results and keeps j alive while
    // the thread uses it.
    M_thread_attr_set_create_joinable(attr, true);
    M_thread_attr_set_stack_size(attr, 64 * 1024);
    M_threadid_t t = M_thread_create(
        attr,
        [](void *arg) -> void * {
            // The lambda captures nothing, so it can serve as a C function pointer; its data comes
            // through arg. It only stores results and leaves the checks to the main thread.
            auto *jb = static_cast<job *>(arg);
            for (const auto &d : jb->docs)
                jb->got.push_back(rd(d));
            return nullptr;
        },
        &j);
    M_thread_attr_destroy(attr);
    ASSERT_TRUE(M_thread_join(t, nullptr));
    ASSERT_EQ(j.got.size(), 4u);
    for (size_t i = 0; i < 2; i++) {
        ASSERT_NE(j.got[i].node, nullptr) << i;
        // The documents were built without spaces, so compact output must give back the input byte
        // for byte. The write runs on the main thread, as only reading is under test on the small
        // stack.
        char *back = M_json_write(j.got[i].node, M_JSON_WRITER_NONE, nullptr);
        EXPECT_EQ(std::string(back), j.docs[i]);
        M_free(back);
        M_json_node_destroy(j.got[i].node);
    }
    for (size_t i = 2; i < 4; i++) {
        EXPECT_EQ(j.got[i].node, nullptr) << i;
        EXPECT_EQ(j.got[i].err, M_JSON_ERROR_MAX_DEPTH) << i;
    }
}

TEST(json, getters_convert)
{
    read_result r = rd(R"({"s":"42","st":"yes","i":7,"neg":-3,"d":-2.75,"b":true,"n":null,"a":[1,2],"e":[],"o":{}})");
    ASSERT_NE(r.node, nullptr);
    const M_json_node_t *o = r.node;
    // Expected conversions for each type. Strings are parsed, so "42" gives 42 and "yes" gives
    // true. Decimals lose their fraction toward zero: -2.75 becomes -2. Of the numbers, 7 is true
    // but -3 is false. An array gives its length, an object gives 0. A missing key acts like an
    // empty value rather than an error.
    struct {
        const char *key;
        int64_t     i;
        bool        b;
        const char *value;
    } cases[] = {
        {"s", 42, false, "42"},      {"st", 0, true, "yes"},   {"i", 7, true, "7"},
        {"neg", -3, false, "-3"},    {"d", -2, false, "-2.75"}, {"b", 1, true, "true"},
        {"n", 0, false, "null"},     {"a", 2, true, nullptr},  {"e", 0, false, nullptr},
        {"o", 0, false, nullptr},    {"missing", 0, false, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(M_json_object_value_int(o, c.key), c.i) << c.key;
        EXPECT_EQ(M_json_object_value_bool(o, c.key), c.b) << c.key;
        char *v = M_json_get_value_dup(M_json_object_value(o, c.key));
        // EXPECT_STREQ takes two null pointers as equal, which is how arrays, objects and the
        // missing key are checked: they have no scalar text.
        EXPECT_STREQ(v, c.value) << c.key;
        M_free(v);
    }
    // Unlike the int and bool getters, the string and decimal getters do not convert: a node of
    // another type gives null.
    EXPECT_STREQ(M_json_object_value_string(o, "s"), "42");
    EXPECT_EQ(M_json_object_value_string(o, "i"), nullptr);
    EXPECT_EQ(M_json_object_value_decimal(o, "i"), nullptr);
    EXPECT_EQ(M_json_object_value_decimal(o, "d")->number, -275);

    // "-2.75" needs five characters and a terminator, so a size of 6 just fits and 5 is refused
    // instead of being cut short. A size of 0 fails as well.
    char buf[6];
    EXPECT_TRUE(M_json_get_value(M_json_object_value(o, "d"), buf, sizeof(buf)));
    EXPECT_STREQ(buf, "-2.75");
    EXPECT_FALSE(M_json_get_value(M_json_object_value(o, "d"), buf, 5));
    EXPECT_FALSE(M_json_get_value(M_json_object_value(o, "a"), buf, sizeof(buf)));
    EXPECT_FALSE(M_json_get_value(M_json_object_value(o, "i"), buf, 0));

    // Keys come in document order, and the lookup of "missing" above has not added an entry.
    M_list_str_t *keys = M_json_object_keys(o);
    ASSERT_EQ(M_list_str_len(keys), 10u);
    EXPECT_STREQ(M_list_str_at(keys, 0), "s");
    EXPECT_STREQ(M_list_str_at(keys, 9), "o");
    M_list_str_destroy(keys);
    EXPECT_EQ(M_json_object_keys(M_json_object_value(o, "a")), nullptr);
    EXPECT_EQ(M_json_array_at_int(M_json_object_value(o, "a"), 1), 2);
    EXPECT_EQ(M_json_array_at(M_json_object_value(o, "a"), 2), nullptr);
    M_json_node_destroy(r.node);
}

TEST(json, tree_ownership)
{
    // From a successful insert on, the tree belongs to root, and the single destroy of root near
    // the end frees whatever is still attached.
    M_json_node_t *root = M_json_node_create(M_JSON_TYPE_OBJECT);
    M_json_node_t *arr  = M_json_node_create(M_JSON_TYPE_ARRAY);
    EXPECT_EQ(M_json_node_create(static_cast<M_json_type_t>(8)), nullptr);
    EXPECT_TRUE(M_json_object_insert(root, "list", arr));
    EXPECT_EQ(M_json_get_parent(arr), root);
    // A node with a parent, a cycle, an empty key and a wrong target are refused.
    EXPECT_FALSE(M_json_object_insert(root, "again", arr));
    EXPECT_FALSE(M_json_array_insert(arr, root));
    EXPECT_FALSE(M_json_object_insert_string(root, "", "x"));
    EXPECT_FALSE(M_json_array_insert_int(root, 1));
    EXPECT_FALSE(M_json_object_insert_bool(arr, "k", true));

    EXPECT_TRUE(M_json_array_insert_int(arr, 1));
    EXPECT_TRUE(M_json_array_insert_int(arr, 3));
    // The value comes before the index: this puts 2 at position 1, between 1 and 3. The next call
    // shows that an index past the end appends.
    EXPECT_TRUE(M_json_array_insert_at_int(arr, 2, 1));
    EXPECT_TRUE(M_json_array_insert_at_string(arr, "end", 99));
    // 1250 with 3 places is 1.25; the writer drops the trailing zero.
    M_decimal_t d{1250, 3};
    EXPECT_TRUE(M_json_array_insert_at_decimal(arr, &d, 0));
    EXPECT_TRUE(M_json_object_insert_bool(root, "ok", true));
    EXPECT_EQ(wr(root), "{\"list\":[1.25,1,2,3,\"end\"],\"ok\":true}");

    // Replacing a member keeps its place.
    EXPECT_TRUE(M_json_object_insert_int(root, "list", 5));
    EXPECT_EQ(wr(root), "{\"list\":5,\"ok\":true}");

    M_json_node_t *ok = M_json_object_value(root, "ok");
    // Taking a node out hands it to the caller, who must insert it again or destroy it. Here it
    // goes into a new array.
    M_json_take_from_parent(ok);
    EXPECT_EQ(M_json_get_parent(ok), nullptr);
    EXPECT_EQ(M_json_object_num_children(root), 1u);
    EXPECT_TRUE(M_json_array_insert(arr = M_json_node_create(M_JSON_TYPE_ARRAY), ok));
    EXPECT_TRUE(M_json_object_insert(root, "moved", arr));
    // Destroying a node that still has a parent removes it from that parent first, so "moved" is
    // left as an empty array and not with a stale entry.
    M_json_node_destroy(M_json_array_at(arr, 0));
    EXPECT_EQ(wr(root), "{\"list\":5,\"moved\":[]}");

    // Setting a scalar frees the children.
    EXPECT_TRUE(M_json_set_string(arr, "text"));
    EXPECT_EQ(M_json_node_type(arr), M_JSON_TYPE_STRING);
    // The new text is the node's own current text, so the setter must not free the old string
    // before it has copied from it.
    EXPECT_TRUE(M_json_set_string(arr, M_json_get_string(arr)));
    EXPECT_TRUE(M_json_set_null(M_json_object_value(root, "list")));
    EXPECT_EQ(wr(root), "{\"list\":null,\"moved\":\"text\"}");
    M_json_node_destroy(root);
    M_json_node_destroy(nullptr);
}

TEST(json, large_objects)
{
    M_json_node_t *o = M_json_node_create(M_JSON_TYPE_OBJECT);
    for (int i = 0; i < 100; i++)
        EXPECT_TRUE(M_json_object_insert_int(o, ("k" + std::to_string(i)).c_str(), i));
    // Replaces the existing member, so the count stays at 100.
    EXPECT_TRUE(M_json_object_insert_int(o, "k50", -50));
    EXPECT_EQ(M_json_object_num_children(o), 100u);
    // Removes the multiples of 7 from k0 to k98, 15 members spread over the whole object, so that
    // lookups are tested after gaps have closed.
    for (int i = 0; i < 100; i += 7)
        M_json_node_destroy(M_json_object_value(o, ("k" + std::to_string(i)).c_str()));
    for (int i = 0; i < 100; i++) {
        const M_json_node_t *v = M_json_object_value(o, ("k" + std::to_string(i)).c_str());
        if (i % 7 == 0)
            EXPECT_EQ(v, nullptr) << i;
        else
            EXPECT_EQ(M_json_get_int(v), i == 50 ? -50 : i) << i;
    }
    M_list_str_t *keys = M_json_object_keys(o);
    EXPECT_STREQ(M_list_str_at(keys, 0), "k1");
    // Of the 50 keys before k50, the eight multiples of 7 from 0 to 49 are gone, which leaves it
    // at index 42. Replacing its value did not move it.
    EXPECT_STREQ(M_list_str_at(keys, 42), "k50");
    M_list_str_destroy(keys);
    M_json_node_destroy(o);

    // Read: a repeated key in a large object keeps the later value in the
    // first key's place; members can be taken out and reinserted.
    std::string text = "{";
    for (int i = 0; i < 40; i++)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k5\":\"five\",\"k\\u0041\":{\"k5\":[]}}";
    read_result r = rd(text);
    ASSERT_NE(r.node, nullptr);
    EXPECT_EQ(M_json_object_num_children(r.node), 41u);
    EXPECT_STREQ(M_json_object_value_string(r.node, "k5"), "five");
    keys = M_json_object_keys(r.node);
    EXPECT_STREQ(M_list_str_at(keys, 5), "k5");
    EXPECT_STREQ(M_list_str_at(keys, 40), "kA");
    M_list_str_destroy(keys);
    M_json_node_t *inner = M_json_object_value(r.node, "kA");
    M_json_take_from_parent(inner);
    EXPECT_EQ(M_json_object_value(r.node, "kA"), nullptr);
    // The inner object was taken out first and now replaces the string "five" under k5; root owns
    // it again.
    EXPECT_TRUE(M_json_object_insert(r.node, "k5", inner));
    EXPECT_EQ(wr(M_json_object_value(r.node, "k5")), "{\"k5\":[]}");
    EXPECT_EQ(rd(text, M_JSON_READER_OBJECT_UNIQUE_KEYS).err, M_JSON_ERROR_DUPLICATE_KEY);
    M_json_node_destroy(r.node);
}

// Members of a wide object are found by name at about the same cost per
// lookup however many there are (a request reader walks every member so),
// and order, replacement of a repeated key, removal and the unique-key
// check stay as in a small object.
TEST(json, wide_objects_looked_up_by_name)
{
    // Leaves the object open after a trailing comma, so callers must add a last member and the
    // brace: text_of(2) is {"k0":0,"k1":1, and nothing more.
    auto text_of = [](int n) {
        std::string t = "{";
        for (int i = 0; i < n; i++)
            t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        return t;
    };
    // Seconds per member of a walk by name (the best of three).
    auto walk = [](const M_json_node_t *o) {
        // The fastest of three runs is kept, since other load on the machine can only make a run
        // slower. The time covers listing the keys as well as looking them up.
        double best = 1e9;
        for (int run = 0; run < 3; run++) {
            auto          t0   = std::chrono::steady_clock::now();
            M_list_str_t *keys = M_json_object_keys(o);
            size_t        n    = M_list_str_len(keys);
            size_t        hits = 0;
            for (size_t i = 0; i < n; i++)
                hits += M_json_object_value(o, M_list_str_at(keys, i)) != nullptr;
            M_list_str_destroy(keys);
            EXPECT_EQ(hits, n);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                                      static_cast<double>(n));
        }
        return best;
    };
    read_result small = rd(text_of(10000) + "\"end\":0}");
    // The repeats of k5 and k99999 add no members, so with "end" this object has 100,001.
    read_result wide  = rd(text_of(100000) + "\"k5\":\"five\",\"k99999\":[],\"end\":0}");
    ASSERT_NE(small.node, nullptr);
    ASSERT_NE(wide.node, nullptr);
    const double per_small = walk(small.node);
    const double per_wide  = walk(wide.node);
    // If each lookup scanned the members, ten times as many would cost about ten times more per
    // member. The factor of 5 sits below that and still leaves room for cache effects and timer
    // noise.
    EXPECT_LT(per_wide, per_small * 5) << "per member: " << per_small << " s with 10,001, " << per_wide
                                       << " s with 100,001";

    // A repeated key keeps its first place with the later value.
    M_json_node_t *o = wide.node;
    EXPECT_EQ(M_json_object_num_children(o), 100001u);
    EXPECT_STREQ(M_json_object_value_string(o, "k5"), "five");
    EXPECT_EQ(M_json_node_type(M_json_object_value(o, "k99999")), M_JSON_TYPE_ARRAY);
    // Neither name exists, though "k" is the start of nearly all keys and k100000 is one past the
    // last: a lookup must match the whole name.
    EXPECT_EQ(M_json_object_value(o, "k100000"), nullptr);
    EXPECT_EQ(M_json_object_value(o, "k"), nullptr);
    M_list_str_t *keys = M_json_object_keys(o);
    EXPECT_STREQ(M_list_str_at(keys, 5), "k5");
    EXPECT_STREQ(M_list_str_at(keys, 99999), "k99999");
    EXPECT_STREQ(M_list_str_at(keys, 100000), "end");
    M_list_str_destroy(keys);
    // Members taken out anywhere: the rest are still found, in order.
    for (const char *k : {"k0", "k50000", "end", "k77"})
        M_json_node_destroy(M_json_object_value(o, k));
    // Four of the 100,001 members are gone: the first, the last and two in between.
    EXPECT_EQ(M_json_object_num_children(o), 99997u);
    // Mostly direct neighbours of the removed members, where a wrongly shifted position would show
    // first. k99999 is left out because it now holds an array.
    for (int i : {1, 49999, 50001, 76, 78, 99998}) {
        const std::string k = "k" + std::to_string(i);
        EXPECT_EQ(M_json_object_value_int(o, k.c_str()), i) << k;
    }
    EXPECT_EQ(M_json_object_value(o, "k50000"), nullptr);
    // A key that was removed is new again, so it goes to the end, at index 99997, and not back to
    // its old place.
    EXPECT_TRUE(M_json_object_insert_int(o, "k50000", -1));
    keys = M_json_object_keys(o);
    EXPECT_STREQ(M_list_str_at(keys, 0), "k1");
    EXPECT_STREQ(M_list_str_at(keys, 99997), "k50000");
    M_list_str_destroy(keys);
    EXPECT_EQ(M_json_object_value_int(o, "k50000"), -1);
    M_json_node_destroy(small.node);
    M_json_node_destroy(o);

    // With unique keys the repeat fails where it stands.
    read_result dup = rd(text_of(100000) + "\"k99998\":1}", M_JSON_READER_OBJECT_UNIQUE_KEYS);
    EXPECT_EQ(dup.node, nullptr);
    EXPECT_EQ(dup.err, M_JSON_ERROR_DUPLICATE_KEY);
    // The repeated key starts one column after the generated text and takes 8 characters with its
    // quotes, so the column just past it is size + 9.
    EXPECT_EQ(dup.col, text_of(100000).size() + 9);
}

TEST(json, files)
{
    fs_scratch   dir;
    const auto   path = dir.path("doc.json");
    read_result  r    = rd("{\"amount\":12.34,\"text\":\"\xE2\x82\xAC\"}");
    ASSERT_NE(r.node, nullptr);
    EXPECT_EQ(M_json_write_file(r.node, path.c_str(), M_JSON_WRITER_PRETTYPRINT_SPACE), M_FS_ERROR_SUCCESS);
    M_json_error_t err  = M_JSON_ERROR_SUCCESS;
    size_t         line = 0, col = 0;
    M_json_node_t *back = M_json_read_file(path.c_str(), 0, 0, &err, &line, &col);
    ASSERT_NE(back, nullptr);
    // Compares the compact form of both trees, so the white space of the pretty-printed file does
    // not matter.
    EXPECT_EQ(wr(back), wr(r.node));
    M_json_node_destroy(back);
    // The file is longer than 10 bytes; with 10 in place of 0 as the third argument, the same file
    // that was just read is refused.
    EXPECT_EQ(M_json_read_file(path.c_str(), 0, 10, &err, &line, &col), nullptr);
    EXPECT_EQ(err, M_JSON_ERROR_GENERIC);
    EXPECT_EQ(M_json_read_file(dir.path("none").c_str(), 0, 0, &err, &line, &col), nullptr);
    EXPECT_EQ(err, M_JSON_ERROR_GENERIC);
    dir.write("bad.json", "{\n\"a\" 1}");
    EXPECT_EQ(M_json_read_file(dir.path("bad.json").c_str(), 0, 0, &err, &line, &col), nullptr);
    EXPECT_EQ(err, M_JSON_ERROR_MISSING_PAIR_SEPARATOR);
    EXPECT_EQ(line, 2u);
    EXPECT_EQ(col, 5u);
    // The tree accepts the invalid byte FF; the failure only comes on writing, as
    // M_FS_ERROR_INVALID.
    M_json_set_string(M_json_object_value(r.node, "text"), "\xFF");
    EXPECT_EQ(M_json_write_file(r.node, path.c_str(), 0), M_FS_ERROR_INVALID);
    M_json_node_destroy(r.node);
}

} // namespace

namespace {

// Trees built through the API may be far deeper than the reader allows:
// writing and destroying them must not use the stack per level.
TEST(json, deep_trees_written_and_destroyed)
{
    // One stack frame per level would mean 200,000 nested calls, enough to overflow a usual stack.
    const size_t depth = 200000;
    // Built from the bottom up: each new container takes the one before.
    M_json_node_t *top = M_json_node_create(M_JSON_TYPE_ARRAY);
    ASSERT_TRUE(M_json_array_insert_int(top, 7));
    // Odd levels are objects and even ones arrays, with [7] as level 0. The expected text and the
    // walks below rely on this parity.
    for (size_t i = 1; i < depth; i++) {
        M_json_node_t *n = M_json_node_create(i % 2 ? M_JSON_TYPE_OBJECT : M_JSON_TYPE_ARRAY);
        ASSERT_TRUE(i % 2 ? M_json_object_insert(n, "k", top) : M_json_array_insert(n, top));
        top = n;
    }
    std::string want;
    // The comparison happens before the decrement, so the body sees depth - 1 down to 1, from the
    // outermost container inwards. The closing loop runs the other way, from the inside out.
    for (size_t i = depth; i-- > 1;)
        want += i % 2 ? "{\"k\":" : "[";
    want += "[7]";
    for (size_t i = 1; i < depth; i++)
        want += i % 2 ? "}" : "]";
    EXPECT_EQ(wr(top), want);

    // Pretty-printed, a shallower one (the indentation alone grows with the square of the depth).
    M_json_node_t *mid = top;
    // Starts at level 199999 and goes down 199997 steps to level 2: an array holding an object
    // holding [7], small enough to spell out.
    for (size_t i = 0; i < depth - 3; i++)
        mid = M_json_node_type(mid) == M_JSON_TYPE_OBJECT ? M_json_object_value(mid, "k") : M_json_array_at(mid, 0);
    EXPECT_EQ(wr(mid, M_JSON_WRITER_PRETTYPRINT_SPACE), "[\n  {\n    \"k\" : [\n      7\n    ]\n  }\n]");

    // A subtree destroyed on its own is detached first; then the whole.
    M_json_node_t *half = top;
    for (size_t i = 0; i < depth / 2; i++)
        half = M_json_node_type(half) == M_JSON_TYPE_OBJECT ? M_json_object_value(half, "k") : M_json_array_at(half, 0);
    // Fetched before the destroy, because half cannot be asked for its parent afterwards. Each
    // container here has one child, so the parent must end up empty.
    M_json_node_t *above = M_json_get_parent(half);
    M_json_node_destroy(half);
    EXPECT_EQ(M_json_node_type(above) == M_JSON_TYPE_OBJECT ? M_json_object_num_children(above)
                                                            : M_json_array_len(above),
              0u);
    M_json_node_destroy(top);

    // Replacing a deep member frees the old one the same way.
    M_json_node_t *root = M_json_node_create(M_JSON_TYPE_OBJECT);
    M_json_node_t *deep = M_json_node_create(M_JSON_TYPE_ARRAY);
    // Wraps from the inside out again, so each insert takes a detached node and no step has to
    // walk the tree.
    for (size_t i = 0; i < depth; i++) {
        M_json_node_t *n = M_json_node_create(M_JSON_TYPE_ARRAY);
        M_json_array_insert(n, deep);
        deep = n;
    }
    ASSERT_TRUE(M_json_object_insert(root, "d", deep));
    ASSERT_TRUE(M_json_object_insert_string(root, "d", "flat"));
    EXPECT_EQ(wr(root), "{\"d\":\"flat\"}");
    M_json_node_destroy(root);
}

} // namespace
