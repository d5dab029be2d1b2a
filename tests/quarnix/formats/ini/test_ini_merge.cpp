// Three-way merge of the user's INI file with a newly shipped one.
#include "quarnix/formats/ini/ini_helpers.hpp"

#include <gtest/gtest.h>

using namespace ini_test;

namespace {

// Checks a three-way INI merge: short texts for the user's current file, the new shipped file and
// the original shipped file are parsed into one Docs, merged, and compared by the values of a key
// or by the whole written text. One settings object serves reading, merging and writing, so
// conflict flags and the resolver must be set on it before merge() runs. The resolver test also
// compares the log of callback calls, which has to be cleared before each merge.
struct Docs {
    ini_ptr cur, nw, orig;
};

Docs docs(const char *cur, const char *nw, const char *orig, const M_ini_settings_t *s)
{
    return Docs{read(cur, s), read(nw, s), read(orig, s)};
}

ini_ptr merge(const Docs &d, const M_ini_settings_t *s)
{
    return ini_ptr(M_ini_merge(d.cur.get(), d.nw.get(), d.orig.get(), s));
}

// File-level because the resolver callback receives no context pointer through which a test could
// hand it a log.
std::vector<std::string> resolver_calls;

// Logs each call as "key|cur|new" and answers true, which keeps the current value. A side without
// a value arrives as null, and building a std::string from null is undefined, hence the "<NULL>"
// text.
bool resolver_keep_cur(const char *key, const char *cur, const char *nw)
{
    resolver_calls.push_back(std::string(key ? key : "<NULL>") + "|" + (cur ? cur : "<NULL>") + "|" +
                             (nw ? nw : "<NULL>"));
    return true;
}

} // namespace

TEST(IniMerge, SingleValueDecisions)
{
    struct Case {
        const char              *what;
        const char              *cur, *nw, *orig;
        uint32_t                 flags;
        const char              *key;
        std::vector<std::string> expect; // empty: key absent
    };
    // The first two rows show the basic rule. "user" differs from the original "shipped1", so it
    // wins over "shipped2"; 1 equals the original 1, so the new 2 replaces it.
    const std::vector<Case> cases = {
        {"user edit survives an update", "a=user\n", "a=shipped2\n", "a=shipped1\n", 0, "a", {"user"}},
        {"untouched value updates", "a=1\n", "a=2\n", "a=1\n", 0, "a", {"2"}},
        {"flag 2 keeps the old value", "a=1\n", "a=2\n", "a=1\n", M_INI_MERGE_NEW_CHANGED_USE_CUR, "a", {"1"}},
        {"key added by the update", "x=1\n", "x=1\nnew=n\n", "x=1\n", 0, "new", {"n"}},
        {"user's own key stays", "x=1\nmine=m\n", "x=1\n", "x=1\n", 0, "mine", {"m"}},
        {"user deleted key stays deleted", "x=1\n", "x=1\ngone=g\n", "x=1\ngone=g\n", 0, "gone", {}},
        {"key removed by the update goes", "x=1\nold=o\n", "x=1\n", "x=1\nold=o\n", 0, "old", {}},
        {"flag 1 keeps a removed key", "x=1\nold=o\n", "x=1\n", "x=1\nold=o\n", M_INI_MERGE_NEW_REMOVED_KEEP, "old",
         {"o"}},
        {"both added the key: user's value", "x=1\nb=u\n", "x=1\nb=n\n", "x=1\n", 0, "b", {"u"}},
    };
    for (const auto &c : cases) {
        // Fresh settings for each row, so the flags of one case cannot leak into the next.
        auto s = dialect();
        M_ini_settings_merger_set_conflict_flags(s.get(), c.flags);
        auto d   = docs(c.cur, c.nw, c.orig, s.get());
        auto out = merge(d, s.get());
        ASSERT_NE(out, nullptr) << c.what;
        EXPECT_EQ(vals(out.get(), c.key), c.expect) << c.what;
    }
}

TEST(IniMerge, MultiValuedKeys)
{
    struct Case {
        uint32_t                 flags;
        const char              *cur, *nw, *orig;
        std::vector<std::string> expect;
    };
    // First row: b was shipped and the new file drops it, so it goes; x is the user's own and
    // stays; c is new and comes last, giving a, x, c. The flag in the second row only brings b
    // back.
    const Case cases[] = {
        {0, "k=a\nk=b\nk=x\n", "k=a\nk=c\n", "k=a\nk=b\n", {"a", "x", "c"}},
        {M_INI_MERGE_MULTI_NEW_REMOVED_KEEP, "k=a\nk=b\nk=x\n", "k=a\nk=c\n", "k=a\nk=b\n", {"a", "b", "x", "c"}},
        // Both sides' removals would empty a key all three hold: the user's values stay.
        {0, "k=a\n", "k=b\nk=c\n", "k=a\nk=b\nk=c\n", {"a"}},
    };
    for (const auto &c : cases) {
        auto s = dialect(0, 0, 0, M_INI_DUPKVS_COLLECT, M_INI_MULTIVALS_KEEP_EXISTING);
        M_ini_settings_merger_set_conflict_flags(s.get(), c.flags);
        auto d   = docs(c.cur, c.nw, c.orig, s.get());
        auto out = merge(d, s.get());
        EXPECT_EQ(vals(out.get(), "k"), c.expect) << c.cur;
    }
}

TEST(IniMerge, LayoutFromNewDocumentAndUserKeys)
{
    auto s    = dialect(0, 0, 15);
    // The key "old" is unedited and missing from the new text, so it leaves together with its
    // section [gone].
    auto d    = docs("[main]\nhost = myhost\nport = 1\nmine = x\n[gone]\nold = 1\n",
                     "# shipped v2\n[main]\n# the host\nhost = default\nport = 2\ntimeout = 30\n[extra]\n# nothing\n",
                     "[main]\nhost = default\nport = 1\n[gone]\nold = 1\n", s.get());
    auto out = merge(d, s.get());
    ASSERT_NE(out, nullptr);
    // The user's host stays, the untouched port updates, the new timeout
    // arrives, the user's own key goes to the end of its section; the section
    // without keys loses its header.
    EXPECT_EQ(write(out.get(), s.get()),
              "# shipped v2\n[main]\n# the host\nhost = myhost\nport = 2\ntimeout = 30\nmine = x\n");
    // The inputs are unchanged.
    EXPECT_EQ(vals(d.cur.get(), "main/port"), std::vector<std::string>{"1"});
    EXPECT_EQ(M_ini_merge(NULL, d.nw.get(), d.orig.get(), s.get()), nullptr);
    EXPECT_EQ(M_ini_merge(d.cur.get(), NULL, d.orig.get(), s.get()), nullptr);
    EXPECT_EQ(M_ini_merge(d.cur.get(), d.nw.get(), NULL, NULL), nullptr);
}

TEST(IniMerge, ResolverConsultedOnlyWithoutFlags)
{
    auto s = dialect(0, 0, 0, M_INI_DUPKVS_COLLECT);
    M_ini_settings_merger_set_resolver(s.get(), resolver_keep_cur);
    auto d = docs("a=1\nold=o\nm=p\nm=q\n", "a=2\nm=p\n", "a=1\nold=o\nm=p\nm=q\n", s.get());

    resolver_calls.clear();
    auto out = merge(d, s.get());
    EXPECT_EQ(vals(out.get(), "a"), std::vector<std::string>{"1"});
    EXPECT_EQ(vals(out.get(), "old"), std::vector<std::string>{"o"});
    EXPECT_EQ(vals(out.get(), "m"), (std::vector<std::string>{"p", "q"}));
    // Only differences reach the resolver: the shared m=p is not logged, while the dropped m=q is,
    // with "<NULL>" for the new side.
    EXPECT_EQ(resolver_calls, (std::vector<std::string>{"old|o|<NULL>", "a|1|2", "m|q|<NULL>"}));

    resolver_calls.clear();
    // One flag silences the resolver for every conflict, not just removals: "a" falls back to the
    // default rule and updates to 2, while "old" is kept by the flag.
    M_ini_settings_merger_set_conflict_flags(s.get(), M_INI_MERGE_NEW_REMOVED_KEEP);
    out = merge(d, s.get());
    EXPECT_TRUE(resolver_calls.empty());
    EXPECT_EQ(vals(out.get(), "a"), std::vector<std::string>{"2"});
    EXPECT_EQ(vals(out.get(), "old"), std::vector<std::string>{"o"});
}
