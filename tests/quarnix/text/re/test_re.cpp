/*
 * Tests the regular expression engine on two levels. The engine tests call mregcomp, mregexec and
 * mregfree on a re_pattern_buffer and compare numeric error codes and byte spans, mostly through
 * the helpers compile_code and run. The API tests go through the M_re_ functions, holding compiled
 * patterns in Owned, and check whole-value matching, searching, match lists and substitution. Most
 * tests are tables of pattern, subject and expected result, so a new case is usually one more row.
 * Other tests build very large patterns to check bounds on stack depth, memory and CPU time.
 */
#include <quarnix/base.h>
#include <quarnix/text/m_re.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "quarnix/text/re/engine/m_regex_int.h"

namespace {

using quarnix::re::mregcomp;
using quarnix::re::mregexec;
using quarnix::re::mregfree;
using quarnix::re::re_pattern_buffer;
using quarnix::re::regmatch_t;

// Ties a compiled pattern to a scope, so an ASSERT that leaves the test early still releases it.
// The pointer is null when the compile fails, which is why tests check it first where that
// matters. Keep one owner per pattern: a copy would hold the same pointer and destroy it again.
struct Owned {
    M_re_t *re;
    explicit Owned(const char *p, uint32_t flags = 0) : re(M_re_compile(p, flags)) {}
    ~Owned() { M_re_destroy(re); }
};

// Reduces a compile to its result code, where 0 is success. The buffer is freed only on success,
// so this helper never hands mregfree a pattern that was refused.
int compile_code(const char *pattern, int flags = 0)
{
    re_pattern_buffer preg;
    int               rv = mregcomp(&preg, pattern, flags);
    if (rv == 0)
        mregfree(&preg);
    return rv;
}

TEST(ReCompile, ErrorCodes)
{
    // The codes are compared as plain numbers, so renumbering them in the engine breaks this
    // table. The rows pin edges in pairs: a{255} compiles and a{256} gives 9, so 255 is the
    // highest repeat count; (?i)abc compiles and x(?i)y gives 2, so inline flags are accepted at
    // the front but not there. An unclosed group gives 7, yet a stray closing parenthesis is
    // accepted as in "a)".
    struct Case {
        const char *pattern;
        int         code;
    } cases[] = {
        { "a{256}", 9 }, { "a{3,2}", 9 }, { "a{2", 9 }, { "a{255}", 0 }, { "a{0}", 0 }, { "a{,3}", 0 }, { "a{}", 0 },
        { "*a", 12 }, { "a|*b", 12 }, { "(+a)", 12 }, { "{1}", 12 }, { "a**", 0 }, { "a)", 0 }, { "(a", 7 },
        { "((a)", 7 }, { "[z-a]", 10 }, { "[a-]", 0 }, { "[]a]", 0 }, { "[[:foo:]]", 4 }, { "[[:alphabeticals:]]", 4 },
        { "[[.a.]]", 3 }, { "[[=a=]]", 3 }, { "[abc", 6 }, { "a\\", 5 }, { "\\x{41", 8 }, { "\\x{41}", 0 },
        { "(?i)abc", 0 }, { "x(?i)y", 2 }, { "(?x)a", 2 }, { "(?im-s)a", 0 }, { "a(?:b)", 2 }, { "\xff", 2 },
        { "[a--/]", 0 }, { "[a-c-e]", 10 },
        /* Expansion is bounded: out of memory rather than gigabytes. */
        { "a{,255}{,255}", 11 }, { "(a*b*c*d*){255}x", 11 }, { "(a|$?|b){20}", 0 }, { "()", 0 }, { "a|", 0 }, { "|a", 0 }, { "(|a)", 0 }, { "^*", 0 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(compile_code(c.pattern), c.code) << c.pattern;
    // The public call reports a null pattern and a refused pattern the same way, as a null
    // pointer, which is why the codes above are read from the engine itself.
    EXPECT_EQ(M_re_compile(nullptr, 0), nullptr);
    EXPECT_EQ(M_re_compile("a{256}", 0), nullptr);
}

// Byte offsets of one group, start included and end excluded. A group that took no part in the
// match has -1 for both.
struct Span {
    int64_t so;
    int64_t eo;
    bool operator==(const Span &o) const { return so == o.so && eo == o.eo; }
};

/* Runs the engine and returns group spans, or an empty vector for no match. */
std::vector<Span> run(const char *pattern, const char *subject, int flags = 0)
{
    // The compile check is an EXPECT because ASSERT can't be used in a function that returns a
    // value.
    re_pattern_buffer preg;
    EXPECT_EQ(mregcomp(&preg, pattern, flags), 0) << pattern;
    // Ten slots hold the whole match and up to nine groups; later groups aren't reported.
    regmatch_t pm[10];
    std::vector<Span> out;
    if (mregexec(&preg, subject, 10, pm) == 0) {
        // re_nsub doesn't count the whole match, so the loop includes its upper bound: (a)|b has
        // one group and yields two spans. A match therefore always gives at least one span, and an
        // empty vector can stand for no match.
        for (size_t i = 0; i <= preg.re_nsub && i < 10; i++)
            out.push_back({ pm[i].rm_so, pm[i].rm_eo });
    }
    mregfree(&preg);
    return out;
}

TEST(ReEngine, MatchesAndCaptures)
{
    struct Case {
        const char       *pattern;
        const char       *subject;
        // As the rows show, 1 ignores case, 2 makes ^ and $ work at line ends and keeps [^a] from
        // matching a newline, and 4 lets the dot match a newline.
        int               flags;
        // The whole match is leftmost, then longest unless a lazy operator asks for less, and this
        // outranks what a group would like to take. For (a*)(b|abc) on "abc", giving "a" to the
        // first group would end the match at 2, so that group stays empty and the second spans 0
        // to 3. A repeated group keeps its last round: (ab){2} reports 2 to 4. Offsets count
        // bytes, so é+ on "xéé" ends at 5.
        std::vector<Span> spans;
    } cases[] = {
        { "a+", "aaa", 0, { { 0, 3 } } },
        { "(a*)+", "b", 0, { { 0, 0 }, { 0, 0 } } },
        { "(a|ab)(c|bcd)(d*)", "abcd", 0, { { 0, 4 }, { 0, 1 }, { 1, 4 }, { 4, 4 } } },
        { "(a*)(b|abc)", "abc", 0, { { 0, 3 }, { 0, 0 }, { 0, 3 } } },
        { "x*", "ab", 0, { { 0, 0 } } },
        { "b+", "abbbc", 0, { { 1, 4 } } },
        { "(a)|b", "b", 0, { { 0, 1 }, { -1, -1 } } },
        { "a.c", "a\nc", 0, {} },
        { "a.c", "a\nc", 4, { { 0, 3 } } },
        { "^b", "a\nb", 0, {} },
        { "^b", "a\nb", 2, { { 2, 3 } } },
        { "a$", "a\nb", 2, { { 0, 1 } } },
        { "a$", "a\nb", 0, {} },
        { "\\bfoo", "foo", 0, { { 0, 3 } } },
        { "\\Bfoo", "foo", 0, {} },
        { "\\Boo", "foo", 0, { { 1, 3 } } },
        { "\\<b", "a b", 0, { { 2, 3 } } },
        { "a\\>", "ab a", 0, { { 3, 4 } } },
        { "(?i)abc", "xABC", 0, { { 1, 4 } } },
        { "[[:upper:]]+", "abCDe", 1, { { 0, 5 } } },
        { "[^a]", "a\n", 2, {} },
        { "[^a]", "a\n", 0, { { 1, 2 } } },
        { "\\d{4}", "x2024y", 0, { { 1, 5 } } },
        { "a{2,3}", "aaaa", 0, { { 0, 3 } } },
        { "(ab){2}", "ababab", 0, { { 0, 4 }, { 2, 4 } } },
        { "a*?b", "aaab", 0, { { 0, 4 } } },
        { "a+?", "aaa", 0, { { 0, 1 } } },
        { "<.*?>", "<a><b>", 0, { { 0, 3 } } },
        { "<.*>", "<a><b>", 0, { { 0, 6 } } },
        { "(?U)a+", "aaa", 0, { { 0, 1 } } },
        { "(?U)a+?", "aaa", 0, { { 0, 3 } } },
        { "\\x41\\x{42}", "zAB", 0, { { 1, 3 } } },
        { "é+", "xéé", 0, { { 1, 5 } } },
        { "(?i)é", "É", 0, { { 0, 2 } } },
        { "a)", "a)", 0, { { 0, 2 } } },
        { "a{0}b", "ab", 0, { { 1, 2 } } },
        { "[a--/]+", "a-./", 0, { { 0, 4 } } },
        { "\\.", "a.b", 0, { { 1, 2 } } },
        { "[\\n]", "n", 0, { { 0, 1 } } },
        { "", "abc", 0, { { 0, 0 } } },
        /* An assertion on one empty branch must not hide another. */
        { "\\<|a*", "", 0, { { 0, 0 } } },
        { "(\\<)*$", "", 0, { { 0, 0 }, { 0, 0 } } },
        { "(\\<)+", "", 0, {} },
        { "([ab]|$b?c*)+[^a]+", "b", 0, {} },
        /* A path that starts later never replaces the leftmost match. */
        { "(.c*).a*", "baca", 0, { { 0, 2 }, { 0, 1 } } },
        { "$", "ab", 0, { { 2, 2 } } },
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.pattern, c.subject, c.flags), c.spans) << c.pattern << " on " << c.subject;
}

TEST(ReEngine, InvalidUtf8NeverMatches)
{
    // The literal is split because b is a hex digit and would otherwise become part of the escape.
    // Each subject holds a plain "b" after the bad byte, so an engine that merely skipped that
    // byte would find a match.
    EXPECT_TRUE(run("b", "a\xff" "b").empty());
    EXPECT_TRUE(run("b", "\xc3" "b").empty());
    /* A match found before the bad bytes is still refused once the scan
     * reaches them. */
    EXPECT_TRUE(run("a+", "aa\xff").empty());
}

TEST(ReEngine, DeepPatternsDoNotRecurse)
{
    // Twenty thousand nested groups: code that called itself once per level while parsing,
    // compiling or freeing could run out of stack here.
    std::string deep(20000, '(');
    deep += "a";
    deep += std::string(20000, ')');
    EXPECT_EQ(compile_code(deep.c_str()), 0);
    /* A long left-deep catenation. */
    std::string longcat(100000, 'a');
    re_pattern_buffer preg;
    ASSERT_EQ(mregcomp(&preg, (longcat + "b").c_str(), 0), 0);
    // The subject has no "b", so the match must fail. Zero slots and a null array ask only whether
    // there is a match.
    EXPECT_NE(mregexec(&preg, std::string(1000, 'a').c_str(), 0, nullptr), 0);
    mregfree(&preg);
    std::string cat3k(3000, 'a');
    ASSERT_EQ(mregcomp(&preg, (cat3k + "b").c_str(), 0), 0);
    // The leading "x" forces the match to start at offset 1 and then run through all 3,001
    // literals.
    EXPECT_EQ(mregexec(&preg, ("x" + cat3k + "b").c_str(), 0, nullptr), 0);
    mregfree(&preg);
    /* Nested bounded repetitions beyond what the state bound allows. */
    EXPECT_EQ(compile_code("((a{255}){255}){255}"), 11);
}

/* A keyword list is an ordinary pattern: compile memory and time grow with
 * the number of branches, not with its square (the compile's memory cap
 * refused about 1,400 branches when each union copied its children's
 * position sets). */
TEST(ReCompile, WideAlternations)
{
    // Builds kw0|kw1| and so on up to kw9999, with no bar before the first branch, since that
    // would add an empty branch.
    std::string keywords;
    for (int i = 0; i < 10000; i++)
        keywords += (i > 0 ? "|kw" : "kw") + std::to_string(i);
    Owned kw(keywords.c_str());
    ASSERT_NE(kw.re, nullptr);
    for (const char *yes : { "kw0", "kw5000", "kw9999", "kw77" })
        EXPECT_TRUE(M_re_eq(kw.re, yes)) << yes;
    // The refused values lie close to real branches: "kw10000" begins with the branch kw1000, and
    // "kw" is the start of every branch. Neither may pass a whole-value check.
    for (const char *no : { "kw10000", "kw", "kx1", "" })
        EXPECT_FALSE(M_re_eq(kw.re, no)) << no;

    /* As a group inside a larger pattern: the longest branch is captured. */
    Owned field(("id=(" + keywords + ");").c_str());
    ASSERT_NE(field.re, nullptr);
    M_re_match_t *m = nullptr;
    ASSERT_TRUE(M_re_search(field.re, "x id=kw777; y", &m));
    size_t off = 0;
    size_t len = 0;
    EXPECT_TRUE(M_re_match_idx(m, 1, &off, &len));
    // In "x id=kw777; y" the keyword starts at byte 5 and is 5 bytes long. kw7 and kw77 are
    // branches too, but the semicolon in the pattern only fits after kw777.
    EXPECT_EQ(off, 5u);
    EXPECT_EQ(len, 5u);
    M_re_match_destroy(m);

    /* 1,500 one-character branches (code points U+0100 to U+06DB). */
    std::string chars;
    // The last code point is 256 + 1499 = 1755, or U+06DB, so the refused U+06DC below is the
    // first one past the range.
    for (uint32_t cp = 0x100; cp < 0x100 + 1500; cp++) {
        char   buf[8];
        size_t n = 0;
        ASSERT_EQ(M_utf8_from_cp(buf, sizeof(buf), &n, cp), M_UTF8_ERROR_SUCCESS);
        // Takes the length from the encoder rather than relying on a terminator in buf.
        chars += (cp > 0x100 ? "|" : "") + std::string(buf, n);
    }
    Owned one(chars.c_str());
    ASSERT_NE(one.re, nullptr);
    EXPECT_TRUE(M_re_eq(one.re, "\xc4\x80"));     /* U+0100 */
    EXPECT_TRUE(M_re_eq(one.re, "\xdb\x9b"));     /* U+06DB */
    EXPECT_FALSE(M_re_eq(one.re, "\xdb\x9c"));    /* U+06DC */
    EXPECT_FALSE(M_re_eq(one.re, "a"));
}

/* Short patterns with counted repetitions expand to automata with tens of
 * thousands of transitions; nothing built from them (the ASCII table for
 * whole-value checks, the transition lists) may cost much more than the
 * automaton itself. They took seconds each before. */
TEST(ReCompile, CountedRepetitionsCompileQuickly)
{
    // The exact limit for the first row: .?{222} takes at most 222 characters, so one more "a"
    // must be refused. The third row does the same with 256 letters against a limit of 255. In the
    // last row "abba" uses four of the forty rounds for letters and the other rounds match
    // nothing.
    const std::string a222(222, 'a');
    struct Case {
        const char *pattern;
        std::string accepted;
        std::string refused;
    } cases[] = {
        { ".?{222}", a222, a222 + "a" },
        { ".?{255}", "", "a\nb" },
        { "(a|b)?{0,255}x", std::string(100, 'a') + std::string(100, 'b') + "x", std::string(256, 'a') + "x" },
        { "(a|$?|b){40}", "abba", "abc" },
    };
    /* CPU time of this thread: a loaded machine running the suite in parallel
     * stretches wall time, not the work done. */
    auto thread_cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    // The measured span takes in compiling, both checks and destroying each pattern, since Owned
    // ends inside the loop. Building the table is left out.
    const double start = thread_cpu();
    for (const auto &c : cases) {
        Owned re(c.pattern);
        ASSERT_NE(re.re, nullptr) << c.pattern;
        EXPECT_TRUE(M_re_eq(re.re, c.accepted.c_str())) << c.pattern;
        EXPECT_FALSE(M_re_eq(re.re, c.refused.c_str())) << c.pattern;
    }
    const double secs = thread_cpu() - start;
    /* Milliseconds each in a release build (under a second in all here with
     * the sanitizers); tens of seconds before. */
    EXPECT_LT(secs, 5.0);
}

TEST(ReApi, EqAndSearch)
{
    // M_re_eq must cover the whole value: "20245" contains four digits in a row but is refused for
    // the fifth.
    Owned d4("\\d{4}");
    EXPECT_TRUE(M_re_eq(d4.re, "2024"));
    EXPECT_FALSE(M_re_eq(d4.re, "20245"));
    EXPECT_FALSE(M_re_eq(d4.re, "202"));

    // At least one digit is required before the dot, while the digits after it may number zero to
    // two. So "10." passes, and "1.234" fails on its third decimal.
    Owned amount("-?\\d+(\\.\\d{0,2})?");
    for (const char *ok : { "1", "-12.5", "0.00", "10." })
        EXPECT_TRUE(M_re_eq(amount.re, ok)) << ok;
    for (const char *bad : { "", "1.234", "a1", "1-" })
        EXPECT_FALSE(M_re_eq(amount.re, bad)) << bad;

    Owned nt("(?i)NT|\\d*(\\.\\d{0,2})?");
    EXPECT_TRUE(M_re_eq(nt.re, "nt"));
    EXPECT_TRUE(M_re_eq(nt.re, "12.30"));
    EXPECT_FALSE(M_re_eq(nt.re, "ntx"));

    /* Whole-value checks switch from the ASCII table to the general walk at
     * the first other byte. */
    struct EqCase {
        const char *pattern;
        const char *subject;
        bool        eq;
    } eqs[] = {
        { "[^a]+", "b\xc3\xa9" "c", true }, { "[^a]+", "b\xc3\xa9" "a", false }, { "a.c", "a\xff" "c", false },
        { "\\d{2,3}", "123", true },      { "\\d{2,3}", "1234", false },      { "(ab|a)(bc|c)?", "abc", true },
        { "x*", "", true },                { "\\w+\\b", "ab", true },            { "a$", "a", true },
    };
    for (const auto &e : eqs) {
        Owned re(e.pattern);
        EXPECT_EQ(M_re_eq(re.re, e.subject), e.eq) << e.pattern << " on " << e.subject;
    }

    Owned star("a*");
    // A null subject passes for a pattern that accepts the empty string.
    EXPECT_TRUE(M_re_eq(star.re, nullptr));
    EXPECT_TRUE(M_re_eq_start(star.re, "baa"));

    Owned bstar("b*");
    M_re_match_t *m = nullptr;
    // At offset 0 of "abc" the pattern matches nothing, and that empty match is the leftmost one,
    // so the search succeeds. The match object still reports no group 0 and no index list, so
    // callers can't take a true result to mean there is a span to read.
    ASSERT_TRUE(M_re_search(bstar.re, "abc", &m));
    EXPECT_FALSE(M_re_match_idx(m, 0, nullptr, nullptr));
    EXPECT_EQ(M_re_match_idxs(m), nullptr);
    M_re_match_destroy(m);

    Owned groups("(\\d+)-(x)?(\\d+)");
    m = nullptr;
    // The optional (x)? takes no part here, so the list holds the group numbers 0, 1 and 3 and
    // skips 2.
    ASSERT_TRUE(M_re_search(groups.re, "call 12-34", &m));
    M_list_u64_t *idxs = M_re_match_idxs(m);
    ASSERT_EQ(M_list_u64_len(idxs), 3u);
    EXPECT_EQ(M_list_u64_at(idxs, 0), 0u);
    EXPECT_EQ(M_list_u64_at(idxs, 1), 1u);
    EXPECT_EQ(M_list_u64_at(idxs, 2), 3u);
    M_list_u64_destroy(idxs);
    // Starting at 9, which is no expected answer, shows that the lookup really writes both values.
    size_t off = 9;
    size_t len = 9;
    EXPECT_TRUE(M_re_match_idx(m, 3, &off, &len));
    EXPECT_EQ(off, 8u);
    EXPECT_EQ(len, 2u);
    EXPECT_FALSE(M_re_match_idx(m, 2, &off, &len));
    // off still held 8 from the lookup of group 3, so 0 shows that a failed lookup clears it.
    EXPECT_EQ(off, 0u);
    M_re_match_destroy(m);

    /* Flags above the low four bits are ignored. */
    Owned icase("abc", 0x11);
    // 0x11 comes down to 1 once the higher bit is dropped, and 1 is the ignore-case flag.
    EXPECT_TRUE(M_re_eq(icase.re, "ABC"));
    EXPECT_FALSE(M_re_search(nullptr, "abc", nullptr));
}

// Takes over the list: the strings are copied out first and then the list is destroyed, so the
// caller must not touch it afterwards.
std::vector<std::string> strings(M_list_str_t *l)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < M_list_str_len(l); i++)
        out.emplace_back(M_list_str_at(l, i));
    M_list_str_destroy(l);
    return out;
}

TEST(ReApi, MatchesFindAllSub)
{
    Owned a("a");
    M_list_t *ms = M_re_matches(a.re, "banana");
    ASSERT_NE(ms, nullptr);
    ASSERT_EQ(M_list_len(ms), 3u);
    for (size_t i = 0; i < 3; i++) {
        size_t off = 0;
        EXPECT_TRUE(M_re_match_idx(static_cast<const M_re_match_t *>(M_list_at(ms, i)), 0, &off, nullptr));
        // The matches in "banana" start at 1, 3 and 5.
        EXPECT_EQ(off, 1 + 2 * i);
    }
    M_list_destroy(ms, true);

    Owned dollar("$");
    // The engine does match $ at the end of "ab", but that match is empty, and with nothing but an
    // empty match the result is null and not an empty list.
    EXPECT_EQ(M_re_matches(dollar.re, "ab"), nullptr);
    EXPECT_EQ(M_re_matches(a.re, ""), nullptr);

    Owned digits("\\d+");
    EXPECT_EQ(strings(M_re_find_all(digits.re, "a1b22c333")), (std::vector<std::string>{ "1", "22", "333" }));

    // Pins how the replacement text is read. A group number the pattern lacks inserts nothing, so
    // \9 turns "a1b2" into "ab". A backslash that starts no valid reference is copied: in \\1 the
    // first one stays and \1 after it becomes the group. An unclosed \g<1 is copied unchanged, \01
    // means group 1, and a null replacement deletes the match.
    struct SubCase {
        const char *pattern;
        const char *repl;
        const char *subject;
        const char *expect;
    } subs[] = {
        { "(\\d+)-(\\d+)", "\\2/\\g<1>", "call 12-34 now", "call 34/12 now" },
        { "(\\d+)", "\\9", "a1b2", "ab" },
        { "(\\d+)", "\\\\1", "a7", "a\\7" },
        { "(\\d+)", "<\\g<1", "a7", "a<\\g<1" },
        { "(\\d+)", "x\\", "a7b", "ax\\b" },
        { "(\\d+)", "[\\01]", "a7", "a[7]" },
        { "x", "y", "", "" },
        { "x", "y", "abc", "abc" },
        { "b", nullptr, "abcb", "ac" },
    };
    for (const auto &s : subs) {
        Owned re(s.pattern);
        char *out = M_re_sub(re.re, s.repl, s.subject);
        ASSERT_NE(out, nullptr) << s.pattern;
        EXPECT_STREQ(out, s.expect) << s.pattern << " / " << (s.repl ? s.repl : "(null)");
        M_free(out);
    }
    EXPECT_EQ(M_re_sub(a.re, "x", nullptr), nullptr);
}

} // namespace
