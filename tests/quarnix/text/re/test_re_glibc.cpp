// Differential test against the system's POSIX extended regular expressions:
// both must agree on whether a subject matches and on the leftmost-longest
// span of the whole match, wherever both dialects define the pattern.
#include <quarnix/base.h>
#include <quarnix/text/m_re.h>

#include <gtest/gtest.h>

#include <random>
#include <regex.h>
#include <string>

#include "quarnix/text/re/engine/m_regex_int.h"

namespace {

// Declared ahead because the three generators call each other in a circle: an expression is made
// of branches, a branch of atoms, and an atom may hold an expression.
std::string gen_atom(std::mt19937 &rng, int depth);

// Joins one to three atoms, so no branch is ever empty.
std::string gen_branch(std::mt19937 &rng, int depth)
{
    std::string out;
    int         n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; i++)
        out += gen_atom(rng, depth);
    return out;
}

// Adds a second branch about one time in four. Only a group raises the depth, and at depth 3
// neither groups nor alternation are produced, which ends the recursion.
std::string gen_re(std::mt19937 &rng, int depth)
{
    std::string out = gen_branch(rng, depth);
    if (depth < 3 && rng() % 4 == 0)
        out += "|" + gen_branch(rng, depth);
    return out;
}

std::string gen_atom(std::mt19937 &rng, int depth)
{
    // Only constructs that both dialects read alike: no escapes, anchors or lazy operators.
    static const char *leaves[] = { "a", "b", "c", ".", "[ab]", "[^a]", "x" };
    std::string        atom;
    if (depth < 3 && rng() % 4 == 0)
        atom = "(" + gen_re(rng, depth + 1) + ")";
    else
        atom = leaves[rng() % (sizeof(leaves) / sizeof(leaves[0]))];
    switch (rng() % 8) {
        case 0: atom += "*"; break;
        case 1: atom += "+"; break;
        case 2: atom += "?"; break;
        // The lower bound is 0 to 2 and the upper 2 or 3, so the bounds are never reversed.
        case 3: atom += "{" + std::to_string(rng() % 3) + "," + std::to_string(2 + rng() % 2) + "}"; break;
        default: break;
    }
    return atom;
}

TEST(ReDifferential, AgreesWithSystemEre)
{
    // The fixed seed repeats the same random sequence, so a failure can be reproduced.
    std::mt19937 rng(20261214);
    size_t       compared = 0;
    for (int p = 0; p < 400; p++) {
        std::string pattern = gen_re(rng, 0);
        regex_t     sys;
        // A pattern the system refuses is skipped before anything of ours is compiled, so there is
        // nothing to free.
        if (regcomp(&sys, pattern.c_str(), REG_EXTENDED) != 0)
            continue;
        quarnix::re::re_pattern_buffer ours;
        ASSERT_EQ(quarnix::re::mregcomp(&ours, pattern.c_str(), 0), 0) << pattern;
        M_re_t *api = M_re_compile(pattern.c_str(), 0);
        ASSERT_NE(api, nullptr);
        for (int s = 0; s < 12; s++) {
            std::string subject;
            size_t      len = rng() % 9;
            for (size_t i = 0; i < len; i++)
                subject += "abcx"[rng() % 4];
            regmatch_t               sm[1];
            quarnix::re::regmatch_t  om[1];
            bool sys_match  = regexec(&sys, subject.c_str(), 1, sm, 0) == 0;
            bool our_match  = quarnix::re::mregexec(&ours, subject.c_str(), 1, om) == 0;
            // Asking for no spans must give the same answer as asking for them.
            bool our_quick  = quarnix::re::mregexec(&ours, subject.c_str(), 0, nullptr) == 0;
            ASSERT_EQ(our_match, sys_match) << "/" << pattern << "/ on '" << subject << "'";
            ASSERT_EQ(our_quick, sys_match) << "/" << pattern << "/ on '" << subject << "'";
            /* The whole-value check agrees with the reported match. */
            bool full = our_match && ((om[0].rm_so == 0 && om[0].rm_eo == static_cast<int64_t>(subject.size())) ||
                                      (subject.empty() && om[0].rm_so <= 0));
            // full means the reported match covers the whole subject. Because that match is the
            // longest one, a|ab on "ab" reports 0 to 2 and counts as full.
            ASSERT_EQ(M_re_eq(api, subject.c_str()), full) << "/" << pattern << "/ on '" << subject << "'";
            if (sys_match) {
                EXPECT_EQ(om[0].rm_so, sm[0].rm_so) << "/" << pattern << "/ on '" << subject << "'";
                EXPECT_EQ(om[0].rm_eo, sm[0].rm_eo) << "/" << pattern << "/ on '" << subject << "'";
            }
            compared++;
        }
        quarnix::re::mregfree(&ours);
        M_re_destroy(api);
        regfree(&sys);
    }
    // At most 400 × 12 = 4,800 comparisons are possible. Requiring more than 3,000 means at least
    // 251 patterns were really compared, so the test can't pass by skipping.
    EXPECT_GT(compared, 3000u);
}

} // namespace
