// Typed hash maps.
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The counter is shared by the whole process and is not cleared by itself, so a test that compares
// absolute counts has to set it back to 0 first.
int g_freed = 0;
// Handed to the pointer maps as their value destructor. It releases the block as well as counting
// it, so a value whose removal raised the counter must not be read again.
void count_free(void *p)
{
    g_freed++;
    M_free(p);
}

// The block comes from M_malloc because count_free and the tests give it back with M_free.
void *block(int v)
{
    auto *p = static_cast<int *>(M_malloc(sizeof(int)));
    *p      = v;
    return p;
}

TEST(HashTyped, PointerMapsOwnValuesOnlyWhenAsked)
{
    g_freed            = 0;
    M_hash_strvp_t *h  = M_hash_strvp_create(8, 75, M_HASH_STR_NONE, count_free);
    void           *a  = block(1);
    void           *b  = block(2);
    // String maps refuse an empty or null key. A refused insert does not take over the value,
    // which is why the same pointer can go in under "a" right after.
    EXPECT_FALSE(M_hash_strvp_insert(h, "", a));
    EXPECT_FALSE(M_hash_strvp_insert(h, nullptr, a));
    ASSERT_TRUE(M_hash_strvp_insert(h, "a", a));
    ASSERT_TRUE(M_hash_strvp_insert(h, "b", b));

    // remove without freeing leaves the value alive, with freeing runs the callback once
    EXPECT_TRUE(M_hash_strvp_remove(h, "a", false));
    EXPECT_EQ(g_freed, 0);
    EXPECT_EQ(*static_cast<int *>(a), 1);
    EXPECT_TRUE(M_hash_strvp_remove(h, "b", true));
    EXPECT_EQ(g_freed, 1);
    // The key went away with the first removal, so a second one reports false and the callback
    // does not run again.
    EXPECT_FALSE(M_hash_strvp_remove(h, "b", true));

    // replacing frees the old value; re-inserting the same pointer frees nothing
    ASSERT_TRUE(M_hash_strvp_insert(h, "a", a));
    // At this point a is back in the map and the count is 1 from freeing b. Overwriting a with c
    // raises it to 2, and a is dangling from then on.
    void *c = block(3);
    ASSERT_TRUE(M_hash_strvp_insert(h, "a", c));
    EXPECT_EQ(g_freed, 2);
    // Freeing on this insert would leave the map holding a dead pointer, because the old and the
    // new value are the same block.
    ASSERT_TRUE(M_hash_strvp_insert(h, "a", c));
    EXPECT_EQ(g_freed, 2);
    EXPECT_EQ(M_hash_strvp_get_direct(h, "a"), c);
    EXPECT_EQ(M_hash_strvp_get_direct(h, "missing"), nullptr);
    M_hash_strvp_destroy(h, true);
    // Only c was still stored, so destroying with freeing adds exactly one to the count.
    EXPECT_EQ(g_freed, 3);

    // integer keys: 0 is an ordinary key; destroy without freeing leaves values
    M_hash_u64vp_t *u = M_hash_u64vp_create(8, 75, M_HASH_U64VP_NONE, count_free);
    void           *z = block(0);
    EXPECT_TRUE(M_hash_u64vp_insert(u, 0, z));
    void *out = nullptr;
    EXPECT_TRUE(M_hash_u64vp_get(u, 0, &out));
    EXPECT_EQ(out, z);
    M_hash_u64vp_destroy(u, false);
    // The map was destroyed with false, so the callback did not run in spite of being registered.
    // The test still owns z and has to free it.
    EXPECT_EQ(g_freed, 3);
    M_free(z);
}

TEST(HashTyped, DirectGettersCannotTellZeroFromMissing)
{
    M_hash_stru64_t *s = M_hash_stru64_create(8, 75, M_HASH_STR_NONE);
    M_hash_stridx_t *i = M_hash_stridx_create(8, 75, M_HASH_STR_NONE);
    M_hash_u64u64_t *u = M_hash_u64u64_create(8, 75, M_HASH_U64U64_NONE);
    ASSERT_TRUE(M_hash_stru64_insert(s, "zero", 0));
    ASSERT_TRUE(M_hash_stru64_insert(s, "big", UINT64_MAX));
    ASSERT_TRUE(M_hash_stridx_insert(i, "zero", 0));
    ASSERT_TRUE(M_hash_stridx_insert(i, "seven", 7));
    ASSERT_TRUE(M_hash_u64u64_insert(u, 9, 0));

    // A stored 0 and a missing key look alike through the direct getter, so callers that must tell
    // them apart need the form that returns a bool. UINT64_MAX is not reserved and comes back as
    // it went in.
    EXPECT_EQ(M_hash_stru64_get_direct(s, "zero"), 0u);
    EXPECT_EQ(M_hash_stru64_get_direct(s, "missing"), 0u);
    EXPECT_EQ(M_hash_stru64_get_direct(s, "big"), UINT64_MAX);
    EXPECT_EQ(M_hash_stridx_get_direct(i, "zero"), 0u);
    EXPECT_EQ(M_hash_stridx_get_direct(i, "missing"), 0u);
    EXPECT_EQ(M_hash_stridx_get_direct(i, "seven"), 7u);

    // Both start at 99 so that a stored 0 arriving in v shows that the getter wrote it.
    uint64_t v = 99;
    size_t   x = 99;
    EXPECT_TRUE(M_hash_stru64_get(s, "zero", &v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(M_hash_stru64_get(s, "missing", &v));
    EXPECT_TRUE(M_hash_stridx_get(i, "zero", &x));
    EXPECT_FALSE(M_hash_stridx_get(i, "missing", &x));
    EXPECT_TRUE(M_hash_u64u64_get(u, 9, &v));
    EXPECT_FALSE(M_hash_u64u64_get(u, 8, &v));

    M_hash_stru64_destroy(s);
    M_hash_stridx_destroy(i);
    M_hash_u64u64_destroy(u);
}

TEST(HashTyped, BytesAndStringsAreCopied)
{
    M_hash_strbin_t *b     = M_hash_strbin_create(8, 75, M_HASH_STR_NONE);
    // The data contains a 0 byte at the front, so the map has to go by the given length and cannot
    // treat the bytes as a terminated string.
    uint8_t          raw[] = {0, 1, 2, 0xFF};
    ASSERT_TRUE(M_hash_strbin_insert(b, "k", raw, sizeof(raw)));
    raw[0] = 9; // the map holds its own copy
    ASSERT_TRUE(M_hash_strbin_insert(b, "empty", raw, 0));
    // A null pointer is accepted with a nonzero length and is stored as an empty value: the 5 is
    // dropped and the getter below reports length 0.
    ASSERT_TRUE(M_hash_strbin_insert(b, "null", nullptr, 5));

    const uint8_t *p   = raw;
    size_t         len = 99;
    ASSERT_TRUE(M_hash_strbin_get(b, "k", &p, &len));
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(std::vector<uint8_t>(p, p + len), (std::vector<uint8_t>{0, 1, 2, 0xFF}));
    for (const char *k : {"empty", "null"}) {
        // The outputs are set to something other than the expected result before each lookup, so
        // the null and the 0 must come from the getter. Present but empty still returns true.
        p   = raw;
        len = 99;
        EXPECT_TRUE(M_hash_strbin_get(b, k, &p, &len)) << k;
        EXPECT_EQ(p, nullptr) << k;
        EXPECT_EQ(len, 0u) << k;
    }
    EXPECT_FALSE(M_hash_strbin_get(b, "missing", &p, &len));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(len, 0u);

    // The source is destroyed before the duplicate is read, so the bytes found afterwards must
    // belong to the duplicate itself.
    M_hash_strbin_t *dup = M_hash_strbin_duplicate(b);
    M_hash_strbin_destroy(b);
    p = M_hash_strbin_get_direct(dup, "k", &len);
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(p[3], 0xFF);
    M_hash_strbin_destroy(dup);

    M_hash_u64str_t *s   = M_hash_u64str_create(8, 75, M_HASH_U64STR_NONE);
    char             txt[] = "abc";
    ASSERT_TRUE(M_hash_u64str_insert(s, 1, txt));
    txt[0] = 'X';
    EXPECT_STREQ(M_hash_u64str_get_direct(s, 1), "abc");
    // A null string is a legal value. The key counts as present, so the getter returns true while
    // handing back null, and that state also has to survive duplication.
    ASSERT_TRUE(M_hash_u64str_insert(s, 5, nullptr));
    const char *out = "sentinel";
    EXPECT_TRUE(M_hash_u64str_get(s, 5, &out));
    EXPECT_EQ(out, nullptr);
    M_hash_u64str_t *sd = M_hash_u64str_duplicate(s);
    M_hash_u64str_destroy(s);
    EXPECT_STREQ(M_hash_u64str_get_direct(sd, 1), "abc");
    EXPECT_TRUE(M_hash_u64str_get(sd, 5, &out));
    M_hash_u64str_destroy(sd);
}

// Returns the keys in the order the map enumerates them. The enumeration state is allocated by the
// map and must be released with the matching free call, and null for the value output means that
// the value is not wanted.
std::vector<uint64_t> u64vp_keys(M_hash_u64vp_t *h)
{
    std::vector<uint64_t> keys;
    M_hash_u64vp_enum_t  *e = nullptr;
    M_hash_u64vp_enumerate(h, &e);
    uint64_t k = 0;
    while (M_hash_u64vp_enumerate_next(h, e, &k, nullptr))
        keys.push_back(k);
    M_hash_u64vp_enumerate_free(e);
    return keys;
}

TEST(HashTyped, KeyOrderFlags)
{
    // The keys go in as 30, 10, 20, 0, an order that is neither ascending nor descending, so each
    // flag set gives a different result. Key 0 takes part in sorting like the others.
    struct Case {
        uint32_t              flags;
        std::vector<uint64_t> want;
    } cases[] = {
        {M_HASH_U64VP_KEYS_ORDERED, {30, 10, 20, 0}},
        {M_HASH_U64VP_KEYS_ORDERED | M_HASH_U64VP_KEYS_SORTASC, {0, 10, 20, 30}},
        {M_HASH_U64VP_KEYS_ORDERED | M_HASH_U64VP_KEYS_SORTDESC, {30, 20, 10, 0}},
    };
    for (const auto &c : cases) {
        M_hash_u64vp_t *h = M_hash_u64vp_create(2, 75, c.flags, nullptr);
        ASSERT_NE(h, nullptr);
        // The address of h serves merely as a non-null value. It points to the stack, so the map
        // gets no free callback and is destroyed without freeing values.
        for (uint64_t k : {30, 10, 20, 0})
            M_hash_u64vp_insert(h, k, &h);
        EXPECT_EQ(u64vp_keys(h), c.want) << c.flags;
        M_hash_u64vp_destroy(h, false);
    }

    // string keys sorted descending, case-insensitive, stored upper-cased
    M_hash_stru64_t *s = M_hash_stru64_create(8, 75,
                                              M_HASH_STR_CASECMP | M_HASH_STR_KEYS_UPPER | M_HASH_STR_KEYS_ORDERED |
                                                  M_HASH_STR_KEYS_SORTDESC);
    ASSERT_NE(s, nullptr);
    M_hash_stru64_insert(s, "beta", 2);
    M_hash_stru64_insert(s, "Alpha", 1);
    M_hash_stru64_insert(s, "GAMMA", 3);
    // The key was inserted as "Alpha" and is stored upper-cased, yet any spelling finds it because
    // comparison ignores case.
    EXPECT_EQ(M_hash_stru64_get_direct(s, "alpha"), 1u);
    std::vector<std::string> keys;
    M_hash_stru64_enum_t    *e = nullptr;
    // The return value is the number of entries that the loop below will deliver.
    EXPECT_EQ(M_hash_stru64_enumerate(s, &e), 3u);
    const char *k = nullptr;
    uint64_t    v = 0;
    while (M_hash_stru64_enumerate_next(s, e, &k, &v))
        keys.push_back(k);
    M_hash_stru64_enumerate_free(e);
    EXPECT_EQ(keys, (std::vector<std::string>{"GAMMA", "BETA", "ALPHA"}));
    M_hash_stru64_destroy(s);

    // refused combinations
    EXPECT_EQ(M_hash_stru64_create(8, 75, M_HASH_STR_KEYS_SORTASC), nullptr);
    // Modifiers are refused without the flag they build on: key sorting needs ordered keys, while
    // picking the last value and sorting values need multi-value. A size of 0 is refused even
    // without flags.
    EXPECT_EQ(M_hash_stru64_create(8, 75, M_HASH_STR_MULTI_GETLAST), nullptr);
    EXPECT_EQ(M_hash_u64u64_create(8, 75, M_HASH_U64U64_MULTI_SORTASC), nullptr);
    EXPECT_EQ(M_hash_stru64_create(0, 75, 0), nullptr);
}

TEST(HashTyped, MultiValue)
{
    struct Case {
        uint32_t              flags;
        std::vector<uint64_t> want;
        // The plain getter gives the first value in list order, so sorting changes it: 5, 1, 3
        // gives 5 unsorted and 1 ascending. GETLAST gives the end of the list, here 3.
        uint64_t              get;
    } cases[] = {
        {M_HASH_U64U64_MULTI_VALUE, {5, 1, 3}, 5},
        {M_HASH_U64U64_MULTI_VALUE | M_HASH_U64U64_MULTI_SORTASC, {1, 3, 5}, 1},
        {M_HASH_U64U64_MULTI_VALUE | M_HASH_U64U64_MULTI_SORTDESC, {5, 3, 1}, 5},
        {M_HASH_U64U64_MULTI_VALUE | M_HASH_U64U64_MULTI_GETLAST, {5, 1, 3}, 3},
    };
    for (const auto &c : cases) {
        M_hash_u64u64_t *h = M_hash_u64u64_create(8, 75, c.flags);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(M_hash_u64u64_is_multi(h));
        for (uint64_t v : {5, 1, 3})
            M_hash_u64u64_insert(h, 7, v);
        size_t n = 0;
        ASSERT_TRUE(M_hash_u64u64_multi_len(h, 7, &n));
        std::vector<uint64_t> got;
        for (size_t i = 0; i < n; i++)
            got.push_back(M_hash_u64u64_multi_get_direct(h, 7, i));
        EXPECT_EQ(got, c.want) << c.flags;
        EXPECT_EQ(M_hash_u64u64_get_direct(h, 7), c.get) << c.flags;
        // Three values occupy indexes 0 to 2, so index 3 is just past the end and the direct
        // getter answers 0.
        EXPECT_EQ(M_hash_u64u64_multi_get_direct(h, 7, 3), 0u);

        // removing one value keeps the key; the last value takes the key along
        EXPECT_TRUE(M_hash_u64u64_multi_remove(h, 7, 1));
        // Values close up after a removal, so the remaining ones are reached at index 0 each time.
        EXPECT_TRUE(M_hash_u64u64_multi_remove(h, 7, 0));
        EXPECT_EQ(M_hash_u64u64_num_keys(h), 1u);
        EXPECT_TRUE(M_hash_u64u64_multi_remove(h, 7, 0));
        EXPECT_EQ(M_hash_u64u64_num_keys(h), 0u);
        M_hash_u64u64_destroy(h);
    }

    // string values sorted ignoring case
    M_hash_u64str_t *s = M_hash_u64str_create(
        8, 75, M_HASH_U64STR_MULTI_VALUE | M_HASH_U64STR_MULTI_SORTASC | M_HASH_U64STR_MULTI_CASECMP);
    for (const char *v : {"b", "C", "a"})
        M_hash_u64str_insert(s, 1, v);
    EXPECT_STREQ(M_hash_u64str_multi_get_direct(s, 1, 0), "a");
    // Ignoring case gives a, b, C. Plain byte order would have put "C" first, as capitals come
    // before small letters. The stored spelling is unchanged.
    EXPECT_STREQ(M_hash_u64str_multi_get_direct(s, 1, 2), "C");
    M_hash_u64str_destroy(s);
}

TEST(HashTyped, EnumerateMergeAndStatistics)
{
    M_hash_stridx_t      *a = M_hash_stridx_create(16, 75, M_HASH_STR_STATIC_SEED);
    // The pointer starts out non-null on purpose, so the check below shows that enumerating an
    // empty map sets it to null.
    M_hash_stridx_enum_t *e = reinterpret_cast<M_hash_stridx_enum_t *>(&a);
    EXPECT_EQ(M_hash_stridx_enumerate(a, &e), 0u);
    EXPECT_EQ(e, nullptr);
    // Stepping with a null state simply ends the loop, so callers need no special case for an
    // empty map.
    EXPECT_FALSE(M_hash_stridx_enumerate_next(a, e, nullptr, nullptr));

    std::map<std::string, size_t> model;
    for (size_t i = 0; i < 40; i++) {
        std::string k = "key" + std::to_string(i);
        ASSERT_TRUE(M_hash_stridx_insert(a, k.c_str(), i));
        model[k] = i;
    }
    EXPECT_EQ(M_hash_stridx_num_keys(a), 40u);
    // The 12th key brings 16 buckets to 75 percent and doubles them to 32, and the 24th doubles
    // those to 64. The next step would need 48 keys, so 40 keys mean two expansions.
    EXPECT_EQ(M_hash_stridx_size(a), 64u);
    EXPECT_EQ(M_hash_stridx_num_expansions(a), 2u);

    M_hash_stridx_t *b = M_hash_stridx_create(4, 75, M_HASH_STR_NONE);
    M_hash_stridx_insert(b, "key0", 100);
    M_hash_stridx_insert(b, "extra", 7);
    // For a key in both maps the source value wins, so key0 becomes 100. Only "extra" is new,
    // which makes 41 entries.
    model["key0"]  = 100;
    model["extra"] = 7;
    // The merge consumes b, so b is neither used nor destroyed afterwards.
    M_hash_stridx_merge(&a, b);

    // Collecting into a std::map makes the comparison independent of the enumeration order, which
    // this map does not promise without the ordered flag.
    std::map<std::string, size_t> got;
    ASSERT_EQ(M_hash_stridx_enumerate(a, &e), 41u);
    const char *k = nullptr;
    size_t      v = 0;
    while (M_hash_stridx_enumerate_next(a, e, &k, &v))
        got[k] = v;
    M_hash_stridx_enumerate_free(e);
    EXPECT_EQ(got, model);

    // a NULL destination takes the source
    M_hash_stridx_t *none = nullptr;
    M_hash_stridx_merge(&none, a);
    EXPECT_EQ(M_hash_stridx_num_keys(none), 41u);
    // After the merge the table is reached through none, and destroying a as well would free it
    // twice.
    M_hash_stridx_destroy(none);

    // NULL maps are harmless everywhere
    EXPECT_FALSE(M_hash_stridx_insert(nullptr, "a", 1));
    EXPECT_EQ(M_hash_stridx_get_direct(nullptr, "a"), 0u);
    EXPECT_EQ(M_hash_stridx_size(nullptr), 0u);
    M_hash_stridx_destroy(nullptr);
}

} // namespace
