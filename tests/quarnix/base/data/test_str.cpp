/*
 * Pins down the behaviour of the library's string functions: measuring, copying, editing,
 * classifying, comparing, searching, splitting, quoting, bracket removal and padding. Many tests
 * loop over a local table of inputs and expected results, so a new case is usually one more row.
 * Strings that the library allocates pass through own, which copies and frees them, and split
 * results pass through pieces before M_str_explode_free releases them. Edge inputs such as null,
 * empty, zero bounds and exact fits sit beside the ordinary ones, because the functions differ in
 * how they treat them. The death test needs its own memory mapping and signal handlers and runs
 * its faulting calls in child processes.
 */
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes ownership of a library string.
std::string own(char *s)
{
    // A null result becomes the text "<NULL>", so a table row can expect failure as a plain string
    // and still tell it from an empty result.
    if (s == nullptr)
        return "<NULL>";
    std::string r(s);
    M_free(s);
    return r;
}

// Copies the pieces without freeing p, which stays with the caller. With lens, each piece is built
// from its stated length and keeps embedded NUL bytes; without it, a piece ends at its first NUL.
// A count of 0 never touches p, so null is fine then.
std::vector<std::string> pieces(char **p, size_t n, const size_t *lens = nullptr)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < n; i++)
        v.emplace_back(lens ? std::string(p[i], lens[i]) : std::string(p[i]));
    return v;
}

using SV = std::vector<std::string>;

TEST(Str, LengthDupCopy)
{
    EXPECT_STREQ(M_str_safe(nullptr), "");
    EXPECT_EQ(M_str_len(nullptr), 0u);
    EXPECT_EQ(M_str_len("abc"), 3u);
    // The bound caps the answer but does not pad it: "abcdef" with 4 gives 4, while "ab" with 4
    // gives 2.
    EXPECT_EQ(M_str_len_max("abcdef", 4), 4u);
    EXPECT_EQ(M_str_len_max("ab", 4), 2u);
    EXPECT_EQ(M_str_len_max("ab", 0), 0u);
    EXPECT_TRUE(M_str_isempty(nullptr));
    EXPECT_TRUE(M_str_isempty(""));
    EXPECT_FALSE(M_str_isempty(" "));
    EXPECT_EQ(M_strdup(nullptr), nullptr);
    EXPECT_EQ(own(M_strdup("hi")), "hi");
    EXPECT_EQ(own(M_strdup_max("hello", 3)), "hel");
    EXPECT_EQ(own(M_strdup_max("he", 3)), "he");

    char buf[10];
    // Filling the buffer with 'x' leaves no stray terminator, so the empty string seen after the
    // null copy must have been written by the call.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_TRUE(M_str_cpy_max(buf, sizeof(buf), nullptr, 5));
    EXPECT_STREQ(buf, "");
    // Truncation still counts as success: a size of 4 leaves room for "abc" and the terminator.
    EXPECT_TRUE(M_str_cpy(buf, 4, "abcdef"));
    EXPECT_STREQ(buf, "abc");
    // Here the limit is on the source, not the buffer: 2 characters are taken although 10 bytes
    // are available.
    EXPECT_TRUE(M_str_cpy_max(buf, sizeof(buf), "abcdef", 2));
    EXPECT_STREQ(buf, "ab");
    // Copying fails when there is no place to put even the terminator, as with a null destination
    // or a size of 0.
    EXPECT_FALSE(M_str_cpy(nullptr, 4, "a"));
    EXPECT_FALSE(M_str_cpy(buf, 0, "a"));
    std::strcpy(buf, "abcdef");
    EXPECT_TRUE(M_str_cpy(buf, sizeof(buf), buf + 2)); // overlapping
    EXPECT_STREQ(buf, "cdef");

    std::strcpy(buf, "abc");
    EXPECT_TRUE(M_str_cat(buf, sizeof(buf), "defghi"));  // 9 + NUL fits exactly
    EXPECT_STREQ(buf, "abcdefghi");
    EXPECT_FALSE(M_str_cat(buf, sizeof(buf), "j"));     // never a partial append
    EXPECT_STREQ(buf, "abcdefghi");
    // Appending null is a failure, unlike copying null, which succeeds and yields an empty string.
    EXPECT_FALSE(M_str_cat(buf, sizeof(buf), nullptr));
    EXPECT_FALSE(M_str_cat(buf, 0, ""));
}

TEST(Str, CaseTrimEdit)
{
    // Bytes above 0x7f keep their value, since case changes touch ASCII letters alone. The bounded
    // trim first cuts its input: 5 characters of "  ab   cd" are "  ab ", which trims to "ab".
    // Unquoting leaves a lone or unmatched quote as it was, yet still resolves escapes in text
    // that has no quotes around it.
    struct {
        const char *in;
        // A lambda without captures converts to this plain function pointer, which lets rows call
        // functions with different extra arguments through one signature.
        std::string (*fn)(const char *);
        const char *out;
    } cases[] = {
        {"aBc\xe9", [](const char *s) { return own(M_strdup_upper(s)); }, "ABC\xe9"},
        {"aBc\xc9", [](const char *s) { return own(M_strdup_lower(s)); }, "abc\xc9"},
        {"abcd", [](const char *s) { return own(M_strdup_upper_max(s, 2)); }, "AB"},
        {"hELLO wORLD\tx", [](const char *s) { return own(M_strdup_title(s)); }, "Hello World\tX"},
        {"  \t a b \n", [](const char *s) { return own(M_strdup_trim(s)); }, "a b"},
        {" \t\n ", [](const char *s) { return own(M_strdup_trim(s)); }, ""},
        {"  ab   cd", [](const char *s) { return own(M_strdup_trim_max(s, 5)); }, "ab"},
        {"'a\\'b'", [](const char *s) { return own(M_strdup_unquote(s, '\'', '\\')); }, "a'b"},
        {"  \"x\\\\y\"  ", [](const char *s) { return own(M_strdup_unquote(s, '"', '\\')); }, "x\\y"},
        {"'", [](const char *s) { return own(M_strdup_unquote(s, '\'', '\\')); }, "'"},
        {"'abc", [](const char *s) { return own(M_strdup_unquote(s, '\'', '\\')); }, "'abc"},
        {"\"a\"\"b\"", [](const char *s) { return own(M_strdup_unquote(s, '"', '"')); }, "a\"b"},
        {"ab\\'c", [](const char *s) { return own(M_strdup_unquote(s, '\'', '\\')); }, "ab'c"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.in), c.out) << c.in;

    EXPECT_EQ(M_strdup_upper(nullptr), nullptr);
    EXPECT_EQ(M_str_trim(nullptr), nullptr);
    // These functions edit their argument in place, so the inputs are writable arrays rather than
    // literals, and the results are not freed.
    char s1[] = " a b\tc\r\n";
    EXPECT_STREQ(M_str_delete_spaces(s1), "abc");
    char s2[] = "a\r\nb\nc\r";
    EXPECT_STREQ(M_str_delete_newlines(s2), "abc");
    char s3[] = "a.b.c";
    EXPECT_STREQ(M_str_replace_chr(s3, '.', '-'), "a-b-c");
    char s4[] = "abcd";
    // The calls chain through the returned pointer: "ABCD" comes first, then its first 2
    // characters are lowered to give "abCD".
    EXPECT_STREQ(M_str_lower_max(M_str_upper(s4), 2), "abCD");
}

TEST(Str, ClassTests)
{
    // Null and empty pass because no character breaks the rule. Callers that need at least one
    // digit have to check for emptiness themselves.
    EXPECT_TRUE(M_str_isnum(nullptr));
    EXPECT_TRUE(M_str_isnum(""));
    EXPECT_TRUE(M_str_isnum("0123"));
    EXPECT_FALSE(M_str_isnum("12a"));
    EXPECT_TRUE(M_str_isalpha_max("ab1", 2));
    EXPECT_FALSE(M_str_isalpha("ab1"));
    EXPECT_TRUE(M_str_isalnumsp("a 1"));
    EXPECT_TRUE(M_str_ishex("09afAF"));
    EXPECT_FALSE(M_str_ishex("0g"));
    EXPECT_TRUE(M_str_isdec("1.5"));
    EXPECT_TRUE(M_str_isspace(" \t"));
    EXPECT_FALSE(M_str_isascii("a\x80"));
    EXPECT_FALSE(M_str_isgraph("a b"));
    // Tab, carriage return and line feed count as printable here, while the graph test above
    // rejects even a space.
    EXPECT_TRUE(M_str_isprint("a b\t\r\n"));
    EXPECT_FALSE(M_str_isprint("a\x01"));
    EXPECT_TRUE(M_str_ispredicate("ABC", M_chr_isupper));
    EXPECT_FALSE(M_str_ispredicate_max("ABc", 3, M_chr_isupper));
    EXPECT_TRUE(M_str_ispredicate_max("ABc", 2, M_chr_isupper));

    // An amount holds digits, at most one point and at most two digits after it, so "12." and "."
    // pass but "1.234" does not. Unlike the digit test, null and empty are refused, as are signs
    // and trailing blanks.
    struct {
        const char *s;
        bool        money;
    } money[] = {{"12.34", true}, {"12.", true}, {".5", true}, {".", true}, {"100", true},
                 {"1.234", false}, {"1.2.3", false}, {"-1", false}, {"", false}, {nullptr, false}, {"1 ", false}};
    for (const auto &m : money)
        EXPECT_EQ(M_str_ismoney(m.s), m.money) << (m.s ? m.s : "NULL");

    // The two charset tests treat empty input in opposite ways: the positive one needs at least
    // one character, while the negative one holds for null because nothing in it is forbidden.
    EXPECT_TRUE(M_str_ischarset("abba", "ab"));
    EXPECT_FALSE(M_str_ischarset("abc", "ab"));
    EXPECT_FALSE(M_str_ischarset("", "ab"));
    EXPECT_FALSE(M_str_ischarset("a", nullptr));
    EXPECT_TRUE(M_str_isnotcharset("xyz", "ab"));
    EXPECT_FALSE(M_str_isnotcharset("xaz", "ab"));
    EXPECT_TRUE(M_str_isnotcharset(nullptr, "ab"));
    EXPECT_TRUE(M_str_isnotcharset("a", ""));

    // The sizes include the terminator, so ok is 5 bytes long. A valid buffer has its NUL at the
    // last byte and nowhere earlier: nul_in fails for the NUL at index 1, no_nul for having none,
    // and ctl for the control byte 1.
    const unsigned char ok[] = "ab\tc", nul_in[] = {'a', 0, 'b', 0}, no_nul[] = {'a', 'b'}, ctl[] = {'a', 1, 0};
    EXPECT_TRUE(M_str_isstr(ok, sizeof(ok)));
    // One byte holding just the terminator is a valid empty string, whereas a length of 0 is
    // refused below.
    EXPECT_TRUE(M_str_isstr(reinterpret_cast<const unsigned char *>(""), 1));
    EXPECT_FALSE(M_str_isstr(nul_in, sizeof(nul_in)));
    EXPECT_FALSE(M_str_isstr(no_nul, sizeof(no_nul)));
    EXPECT_FALSE(M_str_isstr(ctl, sizeof(ctl)));
    EXPECT_FALSE(M_str_isstr(nullptr, 1));
    EXPECT_FALSE(M_str_isstr(ok, 0));

    // Words match whole and in any letter case; "yess" below shows that a matching start is not
    // enough.
    for (const char *t : {"yes", "Y", "TRUE", "t", "1", "On"})
        EXPECT_TRUE(M_str_istrue(t)) << t;
    for (const char *f : {"no", "", "2", "yess", "of"})
        EXPECT_FALSE(M_str_istrue(f)) << f;
    EXPECT_FALSE(M_str_istrue(nullptr));
}

TEST(Str, Equality)
{
    // Null compares equal to "". A bound past the end does not hide a length difference, so "ab"
    // and "abc" differ at 5, while a bound of 0 makes "x" and "y" equal. The bytes 0xc9 and 0xe9
    // differ by 0x20, the same gap as between ASCII cases, so folding by that bit alone would
    // wrongly match them.
    struct {
        const char *a, *b;
        size_t      max; // SIZE_MAX: unbounded form
        bool        eq, caseeq;
    } cases[] = {
        {nullptr, "", SIZE_MAX, true, true},
        {"abc", "abc", SIZE_MAX, true, true},
        {"abc", "ABC", SIZE_MAX, false, true},
        {"abc", "abcd", SIZE_MAX, false, false},
        {"abd", "abc", SIZE_MAX, false, false},
        {"abc", "abd", 2, true, true},
        {"ab", "abc", 5, false, false},
        {"ab", "ab", 5, true, true},
        {"x", "y", 0, true, true},
        {"aB\xc9", "Ab\xe9", 3, false, false}, // only ASCII letters fold
    };
    for (const auto &c : cases) {
        // Rows with SIZE_MAX go through the unbounded functions here and then through the bounded
        // ones as well, which ties the two forms to the same answers.
        if (c.max == SIZE_MAX) {
            EXPECT_EQ(M_str_eq(c.a, c.b), c.eq) << c.a << "|" << c.b;
            EXPECT_EQ(M_str_caseeq(c.a, c.b), c.caseeq) << c.a << "|" << c.b;
        }
        EXPECT_EQ(M_str_eq_max(c.a, c.b, c.max), c.eq) << c.a << "|" << c.b;
        EXPECT_EQ(M_str_caseeq_max(c.a, c.b, c.max), c.caseeq) << c.a << "|" << c.b;
    }

    EXPECT_TRUE(M_str_eq_start("abcdef", "abc"));
    // A null prefix matches like an empty one, but a null subject does not end with "", as the
    // suffix checks show.
    EXPECT_TRUE(M_str_eq_start("abc", nullptr));
    EXPECT_FALSE(M_str_eq_start("ab", "abc"));
    EXPECT_TRUE(M_str_caseeq_start("ABcdef", "abC"));
    EXPECT_TRUE(M_str_eq_end("abcdef", "def"));
    EXPECT_FALSE(M_str_eq_end("ef", "def"));
    EXPECT_FALSE(M_str_eq_end(nullptr, ""));
    EXPECT_TRUE(M_str_caseeq_end("abcDEF", "dEf"));

    EXPECT_EQ(M_str_cmpsort(nullptr, ""), 0);
    // Byte order puts 'B' (66) before 'a' (97); the folded comparison below turns this round
    // because b sorts after a.
    EXPECT_LT(M_str_cmpsort("B", "a"), 0);
    EXPECT_GT(M_str_casecmpsort("B", "a"), 0);
    EXPECT_EQ(M_str_casecmpsort("HeLLo", "hello"), 0);
    // The bound of 3 stops before the differing fourth character. The next check uses 4 and
    // therefore sees it.
    EXPECT_EQ(M_str_cmpsort_max("abcX", "abcY", 3), 0);
    EXPECT_LT(M_str_casecmpsort_max("abcX", "ABCY", 4), 0);
    EXPECT_LT(M_str_cmpsort("ab", "abc"), 0);
}

// The comparison must not stop at the first difference: with the strings
// differing in their first byte, it still walks on until one of them ends.
// Here one has no end before a guard page, so reading on faults.
TEST(StrDeathTest, EqualityDoesNotStopAtFirstDifference)
{
    long  page = sysconf(_SC_PAGESIZE);
    char *map  = static_cast<char *>(
        mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    // The second page becomes unreadable. The 64 bytes set up next end exactly at its edge, so
    // reading index 64 faults.
    ASSERT_EQ(mprotect(map + page, static_cast<size_t>(page), PROT_NONE), 0);
    char *unterminated = map + page - 64;
    std::memset(unterminated, 'a', 64);
    // The first byte differs from the 'a' in the other string, also after case folding.
    unterminated[0] = 'X';
    // At 200 characters this string is longer than the 64 readable bytes, so its own terminator
    // cannot end the walk before the guard page is reached.
    std::string other(200, 'a');

    // The fault is caught by a handler of the test's own, so it ends the
    // child with a code of its own (not as a sanitizer report).
    auto on_fault = [](const std::function<void()> &walk) {
        struct sigaction sa {};
        // The handler calls _exit, which is safe in a signal handler, and does not run the usual
        // exit cleanup.
        sa.sa_handler = [](int) { _exit(42); };
        sigaction(SIGSEGV, &sa, nullptr);
        // Platforms differ in which signal a protected page raises, so both are handled.
        sigaction(SIGBUS, &sa, nullptr);
        walk();
        // A walk that returns normally ends the child with 0, which does not match the expected 42
        // and fails the test.
        _exit(0);
    };
    // The statement runs in a child process, so neither the fault nor the changed handlers reach
    // the test runner. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(on_fault([&] { (void)M_str_eq(unterminated, other.c_str()); }), ::testing::ExitedWithCode(42), "");
    EXPECT_EXIT(on_fault([&] { (void)M_str_caseeq(unterminated, other.c_str()); }), ::testing::ExitedWithCode(42),
                "");
    // The bounded form stops at its bound, which proves the walk is what faults.
    EXPECT_FALSE(M_str_eq_max(unterminated, other.c_str(), 64));
    munmap(map, static_cast<size_t>(page) * 2);
}

TEST(Str, Search)
{
    // Expected results are offsets into this one pointer, so the checks cover the position found
    // and not just the text there.
    const char *s = "Hello World";
    EXPECT_EQ(M_str_chr(s, 'o'), s + 4);
    EXPECT_EQ(M_str_rchr(s, 'o'), s + 7);
    EXPECT_EQ(M_str_chr(nullptr, 'o'), nullptr);
    EXPECT_EQ(M_str_str(s, "World"), s + 6);
    EXPECT_EQ(M_str_str(s, nullptr), s);
    EXPECT_EQ(M_str_str(nullptr, "a"), nullptr);
    EXPECT_EQ(M_str_casestr(s, "WORLD"), s + 6);
    // An empty needle matches at the start of a non-empty string, but the next check gives null
    // when the searched string is empty too.
    EXPECT_EQ(M_str_casestr(s, ""), s);
    EXPECT_EQ(M_str_casestr("", ""), nullptr);
    EXPECT_EQ(M_str_casestr(s, "worlds"), nullptr);
    // The position form returns an index, 3 for the 'l' before "o W", and -1 when nothing matches.
    EXPECT_EQ(M_str_casestr_pos(s, "lo w"), 3);
    EXPECT_EQ(M_str_casestr_pos(s, "xyz"), -1);
    // The earliest position in the string wins, not the order within the set: 'W' at 6 comes
    // before 'r' at 8.
    EXPECT_EQ(M_str_find_first_from_charset(s, "rW"), s + 6);
    EXPECT_EQ(M_str_find_first_from_charset(s, "z"), nullptr);
    EXPECT_EQ(M_str_find_first_from_charset(s, ""), nullptr);
    // "Hell" is made up of characters from the set, so the first one outside it is the 'o' at 4.
    // With a null set, the very first character already qualifies.
    EXPECT_EQ(M_str_find_first_not_from_charset(s, "leH"), s + 4);
    EXPECT_EQ(M_str_find_first_not_from_charset(s, nullptr), s);
    EXPECT_EQ(M_str_find_first_not_from_charset("aaa", "a"), nullptr);
    EXPECT_EQ(M_str_find_first_not_from_charset(nullptr, "a"), nullptr);
}

TEST(Str, SplitOnChar)
{
    char s[] = "key=value=x";
    // The first '=' is overwritten with a NUL, which shortens s to "key"; later delimiters stay in
    // the remainder. Nothing is freed, as both parts live in the caller's array.
    char *rest = M_str_split_on_char(s, '=');
    EXPECT_STREQ(s, "key");
    EXPECT_STREQ(rest, "value=x");
    char t[] = "novalue";
    rest = M_str_split_on_char(t, '=');
    // Without a delimiter the result points at the terminator, index 7 of "novalue", so callers
    // get an empty remainder instead of null.
    EXPECT_EQ(rest, t + 7);
    EXPECT_STREQ(rest, "");
    EXPECT_EQ(M_str_split_on_char(nullptr, '='), nullptr);
    EXPECT_EQ(M_str_split_on_char(t, '\0'), nullptr);
}

TEST(Str, Explode)
{
    size_t  n    = 0;
    size_t *lens = nullptr;
    // Delimiters at the edges produce empty pieces: the two commas in ",a," make three pieces.
    char  **p    = M_str_explode(',', ",a,", 3, &n, &lens);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pieces(p, n), (SV{"", "a", ""}));
    EXPECT_EQ(lens[0], 0u);
    EXPECT_EQ(lens[1], 1u);
    EXPECT_EQ(lens[2], 0u);
    // The length array is an allocation of its own and is freed separately from the pieces, which
    // need their count to be released.
    M_free(lens);
    M_str_explode_free(p, n);

    // Pieces may hold NUL bytes of the input.
    const char bin[] = {'a', '\0', 'b', '|', 'c'};
    // The input has no terminator, so its length of 5 must be passed.
    p                = M_str_explode('|', bin, sizeof(bin), &n, &lens);
    ASSERT_EQ(n, 2u);
    // The explicit length 3 keeps the embedded NUL in the expected string, which a plain literal
    // conversion would cut to "a".
    EXPECT_EQ(pieces(p, n, lens), (SV{std::string("a\0b", 3), "c"}));
    M_free(lens);
    M_str_explode_free(p, n);

    p = M_str_explode_str(' ', "no-delim", &n);
    EXPECT_EQ(pieces(p, n), (SV{"no-delim"}));
    M_str_explode_free(p, n);

    // Starting from 9 shows that the failing call really resets the count to 0.
    n = 9;
    EXPECT_EQ(M_str_explode_str(',', "", &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(M_str_explode_str(',', nullptr, &n), nullptr);
    EXPECT_EQ(M_str_explode_str(',', "a,b", nullptr), nullptr);
    // Freeing a null result must be harmless even when the count is not 0.
    M_str_explode_free(nullptr, 3);
}

TEST(Str, ExplodeQuoted)
{
    // Quotes and escapes stay in the pieces; splitting merely ignores delimiters between quotes. A
    // max of 0 means no limit, and otherwise the last piece takes the remainder, so a max of 2
    // gives "a" and "'b,c',d". When quote and escape are the same character, a doubled quote does
    // not close the section. A quote of 0 turns quoting off.
    struct {
        const char *in;
        char        quote, escape;
        size_t      max;
        SV          out;
    } cases[] = {
        {"a,'b,c',d", '\'', '\\', 0, {"a", "'b,c'", "d"}},
        {"a,'b,c',d", '\'', '\\', 2, {"a", "'b,c',d"}},
        {"a,b,c", '\'', '\\', 1, {"a,b,c"}},
        {"a,'b\\',c',d", '\'', '\\', 0, {"a", "'b\\',c'", "d"}},
        {"\"x\"\",y\",z", '"', '"', 0, {"\"x\"\",y\"", "z"}},
        {"a,'b,c", '\'', '\\', 0, {"a", "'b,c"}}, // unterminated quote swallows the rest
        {"a,b,", 0, 0, 0, {"a", "b", ""}},
    };
    for (const auto &c : cases) {
        size_t n = 0;
        char **p = M_str_explode_str_quoted(',', c.in, static_cast<unsigned char>(c.quote),
                                            static_cast<unsigned char>(c.escape), c.max, &n);
        ASSERT_NE(p, nullptr) << c.in;
        EXPECT_EQ(pieces(p, n), c.out) << c.in << " max " << c.max;
        M_str_explode_free(p, n);
    }
    size_t n = 5;
    EXPECT_EQ(M_str_explode_quoted(',', "a", 0, '\'', 0, 0, &n, nullptr), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(Str, ExplodeLines)
{
    // Lines break at spaces where possible, and a word longer than the width is cut, as
    // "abcdefghij" at 4 becomes "abcd", "efgh", "ij". Text left over after the last permitted line
    // makes the call fail unless truncate is set. The SIZE_MAX rows use bounds at which adding
    // anything wraps to a small number.
    struct {
        const char *in;
        size_t      lines, chars;
        bool        truncate;
        SV          out; // empty: NULL expected
    } cases[] = {
        {"hello world again", 2, 5, false, {}},
        {"hello world again", 2, 5, true, {"hello", "world"}},
        {"hello world again", 3, 5, false, {"hello", "world", "again"}},
        {"  the quick brown fox  ", 3, 10, false, {"the quick", "brown fox"}},
        {"abcdefghij", 3, 4, false, {"abcd", "efgh", "ij"}},
        {"ab cdefgh", 2, 5, false, {}},               // "ab", "cdefg", then "h" remains
        {"ab cdefgh", 2, 5, true, {"ab", "cdefg"}},
        {"   ", 2, 5, false, {}},
        {"x", 0, 5, false, {}},
        {"a b", SIZE_MAX, SIZE_MAX, false, {"a b"}},
        {"a b", SIZE_MAX, 1, false, {"a", "b"}},
    };
    for (const auto &c : cases) {
        // The odd starting value makes a missing reset visible, since failing rows expect 0.
        size_t n = 99;
        char **p = M_str_explode_lines(c.lines, c.chars, c.in, c.truncate, &n);
        if (c.out.empty()) {
            EXPECT_EQ(p, nullptr) << c.in;
            EXPECT_EQ(n, 0u);
            M_str_explode_free(p, n);
            continue;
        }
        ASSERT_NE(p, nullptr) << c.in;
        EXPECT_EQ(pieces(p, n), c.out) << c.in;
        M_str_explode_free(p, n);
    }
}

TEST(Str, Quote)
{
    EXPECT_EQ(own(M_str_quote("a'b", '\'', '\\')), "'a\\'b'");
    // The result of the outer call is what own frees; the quoted string passed in is not freed
    // here separately.
    EXPECT_EQ(own(M_str_unquote(M_str_quote("a'b", '\'', '\\'), '\'', '\\')), "a'b");
    EXPECT_EQ(own(M_str_quote("a\\b", '"', '\\')), "\"a\\\\b\"");
    EXPECT_EQ(own(M_str_quote("a\"b", '"', '"')), "\"a\"\"b\"");
    // Empty input comes back empty, without a pair of quotes around it.
    EXPECT_EQ(own(M_str_quote("", '"', '\\')), "");
    EXPECT_EQ(own(M_str_quote(nullptr, '"', '\\')), "<NULL>");
    // The limit of 3 counts source characters, so the added quotes come on top.
    EXPECT_EQ(own(M_str_quote_max("abcdef", '"', '\\', 3)), "\"abc\"");

    // Quoting is called for by a space at either end, by the delimiter or by the quote character
    // itself.
    struct {
        const char *in;
        bool        needed;
        const char *out;
    } cases[] = {
        {"plain", false, "<NULL>"}, {" lead", true, "\" lead\""}, {"trail ", true, "\"trail \""},
        {"a,b", true, "\"a,b\""},  {"a\"b", true, "\"a\\\"b\""},
    };
    for (const auto &c : cases) {
        // The invalid starting pointer shows that the function stores null when no quoting is
        // needed; own would otherwise dereference it.
        char *out = reinterpret_cast<char *>(0x1);
        EXPECT_EQ(M_str_quote_if_necessary(&out, c.in, '"', '\\', ','), c.needed) << c.in;
        EXPECT_EQ(own(out), c.out);
    }
    // Empty input is the exception: the output pointer is not written at all, so a caller has to
    // set it beforehand if it means to read it.
    char *untouched = reinterpret_cast<char *>(0x1);
    EXPECT_FALSE(M_str_quote_if_necessary(&untouched, "", '"', '\\', ','));
    EXPECT_EQ(untouched, reinterpret_cast<char *>(0x1));
}

TEST(Str, BracketedAndQuotedSections)
{
    // Only the outermost brackets are dropped, so "a(b(c))d" keeps "b(c)", and several sections
    // are joined, as "(x)(y)z" keeps "xy". Unbalanced brackets, an open quote or input without
    // content fail for both functions. Brackets between quotes are plain text, and an escaped
    // quote opens nothing.
    struct {
        const char *in;
        char        quote, escape;
        const char *removed, *kept;
    } cases[] = {
        {"a(b(c))d", 0, 0, "ad", "b(c)"},
        {"a)b", 0, 0, "<NULL>", "<NULL>"},
        {"a(b", 0, 0, "<NULL>", "<NULL>"},
        {"(x)(y)z", 0, 0, "z", "xy"},
        {"", 0, 0, "<NULL>", "<NULL>"},
        {"a'(x'(b)c", '\'', '\\', "a'(x'c", "b"},
        {"a\\'(x)'", '\'', '\\', "<NULL>", "<NULL>"},        // escaped quote, then an open quote
        {"a\\\\'(x)'(y)", '\'', '\\', "a\\\\'(x)'", "y"},   // escaped escape: the quote counts
        {"(a'b)", '\'', '\\', "<NULL>", "<NULL>"},         // quote left open
    };
    for (const auto &c : cases) {
        // A quote of 0 marks the rows meant for the functions that know nothing of quotes.
        if (c.quote == 0) {
            EXPECT_EQ(own(M_str_remove_bracketed(c.in, '(', ')')), c.removed) << c.in;
            EXPECT_EQ(own(M_str_keep_bracketed(c.in, '(', ')')), c.kept) << c.in;
        } else {
            EXPECT_EQ(own(M_str_remove_bracketed_quoted(c.in, '(', ')', c.quote, c.escape)), c.removed) << c.in;
            EXPECT_EQ(own(M_str_keep_bracketed_quoted(c.in, '(', ')', c.quote, c.escape)), c.kept) << c.in;
        }
    }
    // Opening and closing characters must differ and must not be NUL, otherwise nothing is
    // returned.
    EXPECT_EQ(own(M_str_remove_bracketed("a(b)", '(', '(')), "<NULL>");
    EXPECT_EQ(own(M_str_remove_bracketed("a(b)", '\0', ')')), "<NULL>");

    // Unlike the bracket functions, these resolve escapes in what they return: the escaped quote
    // in the second row comes out as a bare quote in both results.
    struct {
        const char *in;
        const char *removed, *kept;
    } q[] = {
        {"a'b'c", "ac", "b"},
        {"x\\'y'in\\'side'z", "x'yz", "in'side"},
        {"a\\\\b'q'", "a\\b", "q"},
        {"a'b", "<NULL>", "<NULL>"},
        {"", "<NULL>", "<NULL>"},
    };
    for (const auto &c : q) {
        EXPECT_EQ(own(M_str_remove_quoted(c.in, '\'', '\\')), c.removed) << c.in;
        EXPECT_EQ(own(M_str_keep_quoted(c.in, '\'', '\\')), c.kept) << c.in;
    }
}

TEST(Str, Justify)
{
    // Types are plain integers so that rows can also pass -1 and 11, which lie outside the
    // accepted values. Some types cut long input, others refuse it, and some add no fill at all,
    // leaving "7" alone at width 4. When centring needs an odd number of fills, the extra one goes
    // left: three zeros around "7" give "0070".
    struct {
        const char *src;
        int         type;
        char        fill;
        size_t      width;
        const char *out; // NULL: failure
    } cases[] = {
        {"12345", 0, ' ', 3, "345"},   {"12345", 1, ' ', 3, "345"},  {"12345", 2, ' ', 3, "123"},
        {"12345", 3, ' ', 3, "123"},   {"12345", 4, ' ', 3, nullptr}, {"12345", 5, ' ', 3, nullptr},
        {"12345", 6, ' ', 3, "123"},   {"12345", 7, ' ', 3, "345"},  {"12345", 8, ' ', 3, "345"},
        {"12345", 9, ' ', 3, "123"},   {"12345", 10, ' ', 3, nullptr},
        {"7", 0, '0', 4, "0007"},      {"7", 1, '0', 4, "7000"},     {"7", 4, '0', 4, "0007"},
        {"7", 5, '0', 4, "7000"},      {"7", 6, '0', 4, "7"},        {"7", 7, '0', 4, "7"},
        {"7", 8, '0', 4, "0070"},      {"7", 10, '0', 4, "0070"},    {"ab", 9, '*', 4, "*ab*"},
        {"abc", 4, ' ', 3, "abc"},     {"abc", 11, ' ', 3, nullptr}, {"abc", -1, ' ', 3, nullptr},
    };
    for (const auto &c : cases) {
        char   buf[16];
        size_t n = M_str_justify(buf, sizeof(buf), c.src, static_cast<M_str_justify_type_t>(c.type),
                                 static_cast<unsigned char>(c.fill), c.width);
        // Failure shows as 0 from the buffer form and as null from the allocating form, and both
        // are checked.
        if (c.out == nullptr) {
            EXPECT_EQ(n, 0u) << c.src << " type " << c.type;
            EXPECT_EQ(own(M_strdup_justify(c.src, static_cast<M_str_justify_type_t>(c.type),
                                           static_cast<unsigned char>(c.fill), c.width)),
                      "<NULL>");
            continue;
        }
        EXPECT_EQ(n, std::strlen(c.out)) << c.src << " type " << c.type;
        EXPECT_STREQ(buf, c.out) << c.src << " type " << c.type;
        EXPECT_EQ(own(M_strdup_justify(c.src, static_cast<M_str_justify_type_t>(c.type),
                                       static_cast<unsigned char>(c.fill), c.width)),
                  c.out);
    }

    char buf[8];
    // Width 3 needs 4 bytes with the terminator, so a size of 3 is refused.
    EXPECT_EQ(M_str_justify(buf, 3, "abc", M_STR_JUSTIFY_RIGHT, ' ', 3), 0u); // width must be below the size
    // A null source is padded like an empty one, giving three dots.
    EXPECT_EQ(M_str_justify(buf, sizeof(buf), nullptr, M_STR_JUSTIFY_RIGHT, '.', 3), 3u);
    EXPECT_STREQ(buf, "...");
    // This type adds no fill, so a null source gives length 0 and an empty buffer. The return
    // value alone cannot tell this from a failure.
    EXPECT_EQ(M_str_justify(buf, sizeof(buf), nullptr, M_STR_JUSTIFY_TRUNC_RIGHT, '.', 3), 0u);
    EXPECT_STREQ(buf, "");
    // The source is first limited to "abcd", then padded by two spaces to width 6.
    EXPECT_EQ(M_str_justify_max(buf, sizeof(buf), "abcdef", 4, M_STR_JUSTIFY_RIGHT, ' ', 6), 6u);
    EXPECT_STREQ(buf, "  abcd");
    EXPECT_EQ(M_strdup_justify("", M_STR_JUSTIFY_RIGHT, ' ', 3), nullptr);
    EXPECT_EQ(M_strdup_justify("a", M_STR_JUSTIFY_RIGHT, ' ', 0), nullptr);
}

} // namespace
