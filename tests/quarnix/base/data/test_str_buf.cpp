/*
 * Checks the functions that build new strings or arrays: joining lists, converting integer lists
 * and replacing text. Expected values are mostly held in tables, and one case joins a list and
 * splits it again to show that the two directions agree. Allocated strings are compared through
 * own, which also frees them.
 */
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Null turns into "<NULL>", which keeps a failed call distinct from an empty string in the tables.
std::string own(char *s)
{
    if (s == nullptr)
        return "<NULL>";
    std::string r(s);
    M_free(s);
    return r;
}

TEST(StrBuf, Implode)
{
    // Null and empty entries both join as an empty field, and always puts quotes even around null.
    // Otherwise a value is quoted if it holds the delimiter, the quote or the escape character. A
    // list with a single null yields null, not "".
    struct {
        std::vector<const char *> values;
        char                      quote, escape;
        bool                      always;
        const char               *out;
    } cases[] = {
        {{"a", "b,c", nullptr}, '\'', '\\', false, "a,'b,c',"},
        {{"a", "b,c", nullptr}, '\'', '\\', true, "'a','b,c',''"},
        {{"it's", "x\\y"}, '\'', '\\', false, "'it\\'s','x\\\\y'"},
        {{"say \"hi\""}, '"', '"', false, "\"say \"\"hi\"\"\""},
        {{"", "x"}, '"', '\\', false, ",x"},
        {{nullptr}, '"', '\\', false, "<NULL>"},
    };
    for (const auto &c : cases) {
        std::vector<char *> v;
        for (const char *s : c.values)
            v.push_back(const_cast<char *>(s));
        EXPECT_EQ(own(M_str_implode(',', static_cast<unsigned char>(c.quote), static_cast<unsigned char>(c.escape),
                                    v.data(), v.size(), c.always)),
                  c.out);
    }
    EXPECT_EQ(M_str_implode(',', '"', '\\', nullptr, 0, false), nullptr);

    // Joining and quoted splitting agree.
    char  *vals[] = {const_cast<char *>("a"), const_cast<char *>("b,c"), const_cast<char *>("d")};
    char  *joined = M_str_implode(',', '\'', '\\', vals, 3, false);
    size_t n      = 0;
    char **parts  = M_str_explode_str_quoted(',', joined, '\'', '\\', 0, &n);
    ASSERT_EQ(n, 3u);
    // Splitting keeps the quotes, so the middle piece is still 'b,c' and must be unquoted before
    // it matches the original value.
    EXPECT_EQ(own(M_strdup_unquote(parts[1], '\'', '\\')), "b,c");
    M_str_explode_free(parts, n);
    M_free(joined);
}

TEST(StrBuf, IntLists)
{
    int32_t ints[] = {1, -20, 300};
    EXPECT_EQ(own(M_str_implode_int('|', ints, 3)), "1|-20|300");
    EXPECT_EQ(M_str_implode_int('|', ints, 0), nullptr);

    size_t   n   = 0;
    // Blank pieces are skipped rather than read as 0, so five pieces give three numbers.
    int32_t *out = M_str_explode_int(',', " 5, ,-7,,12 ", &n);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], -7);
    EXPECT_EQ(out[2], 12);
    M_free(out);
    n = 9;
    // With no number at all the result is null and the count is reset from 9 to 0.
    EXPECT_EQ(M_str_explode_int(',', " , ", &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(M_str_explode_int(',', "", &n), nullptr);
    EXPECT_EQ(M_str_explode_int(',', nullptr, &n), nullptr);
}

TEST(StrBuf, Replace)
{
    // Matches are taken from the left without overlap, so "aaa" becomes "ba", and inserted text is
    // not searched again. A null replacement that removes everything gives null.
    struct {
        const char *s, *pattern, *rep, *out;
    } cases[] = {
        {"abc", "c", "X", "abX"},     {"aaa", "aa", "b", "ba"},       {"abcabc", "bc", "", "aa"},
        {"abc", "", "X", "abc"},      {"abc", nullptr, "X", "abc"},   {"", "a", "X", ""},
        {nullptr, "a", "X", "<NULL>"}, {"aa", "aa", nullptr, "<NULL>"}, {"xay", "a", "[a]", "x[a]y"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(own(M_strdup_replace_str(c.s, c.pattern, c.rep)), c.out) << (c.s ? c.s : "NULL");

    const unsigned char set[] = {'-', ' '};
    // The set is a byte array without a terminator, so its length of 2 is passed along.
    EXPECT_EQ(own(M_strdup_replace_charset("4111-1111 11", set, 2, "")), "4111111111");
    EXPECT_EQ(own(M_strdup_replace_charset("a-b c", set, 2, "<>")), "a<>b<>c");
    EXPECT_EQ(own(M_strdup_replace_charset("a-b", set, 2, nullptr)), "ab");
    // Removing every character yields null, whereas input that was empty from the start comes back
    // as "".
    EXPECT_EQ(own(M_strdup_replace_charset("- -", set, 2, nullptr)), "<NULL>");
    EXPECT_EQ(own(M_strdup_replace_charset("", set, 2, "x")), "");
    EXPECT_EQ(own(M_strdup_replace_charset(nullptr, set, 2, "x")), "<NULL>");
}

} // namespace
