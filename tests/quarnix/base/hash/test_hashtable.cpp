// Hash table engine and hash functions.
#include <gtest/gtest.h>

#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_str.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarnix/base/hash/m_hashtable_int.hpp"

namespace {

// Records every free of a value so tests can check ownership.
std::vector<std::string> g_freed;

// The text is copied before the block is released. Values therefore have to be terminated strings
// allocated with the M_ functions.
void record_free(void *p)
{
    g_freed.emplace_back(static_cast<const char *>(p));
    M_free(p);
}

// Used for keys, and deliberately leaves no record, so g_freed lists values only.
void str_free(void *p)
{
    M_free(p);
}

// The first three entries serve keys and the last four serve values. With duplicate functions set
// for both, the table owns copies, and callers may pass literals or reuse their buffers. The value
// comparison is what sorted value lists depend on.
const M_hashtable_callbacks kStrCallbacks = {M_hash_void_strdup, M_hash_void_strdup, str_free,
                                             M_hash_void_strdup, M_hash_void_strdup, M_sort_compar_str,
                                             record_free};

// The static seed is added to whatever flags are given, which makes bucket positions repeatable.
// The stress test relies on this when it predicts the order of an unordered table.
M_hashtable *str_table(size_t size, uint8_t fill, uint32_t flags)
{
    return M_hashtable_create(size, fill, M_hash_func_hash_str, M_sort_compar_str, flags | M_HASHTABLE_STATIC_SEED,
                              &kStrCallbacks);
}

// Gives one pair for each value, so a multi-value key appears several times. The strings are
// copied, so the result outlives the table, and the count announced at the start is checked
// against what was delivered.
std::vector<std::pair<std::string, std::string>> enum_all(const M_hashtable *h)
{
    std::vector<std::pair<std::string, std::string>> out;
    M_hashtable_enum                                 en;
    const void                                      *k = nullptr;
    void                                            *v = nullptr;
    size_t                                           n = M_hashtable_enumerate(h, &en);
    while (M_hashtable_enumerate_next(h, &en, &k, &v))
        out.emplace_back(static_cast<const char *>(k), v ? static_cast<const char *>(v) : "<NULL>");
    EXPECT_EQ(n, out.size());
    return out;
}

// Meant for keys whose value is not null, since a std::string cannot be built from a null pointer.
// An absent key is reported as text so that it can be compared directly.
std::string get(const M_hashtable *h, const char *key)
{
    void *v = nullptr;
    if (!M_hashtable_get(h, key, &v))
        return "<missing>";
    return static_cast<const char *>(v);
}

// A separate FNV-1a to check the library against: XOR first, then multiply, with overflow wrapping
// at 32 bits. Reading bytes as unsigned char keeps values above 0x7F from being sign-extended. An
// empty string returns the seed.
uint32_t ref_fnv1a(const std::string &s, uint32_t seed)
{
    uint32_t h = seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619U;
    }
    return h;
}

} // namespace

TEST(HashFunc, Fnv1aPublishedValues)
{
    // The seed argument is the starting state of the hash, so the published results only come out
    // when the standard offset basis is passed in.
    const uint32_t basis = 2166136261U;
    struct {
        const char *in;
        uint32_t    want;
    } cases[] = {
        {"", 0x811c9dc5U},
        {"a", 0xe40c292cU},
        {"foobar", 0xbf9cf968U},
    };
    for (const auto &c : cases)
        EXPECT_EQ(M_hash_func_hash_str(c.in, basis), c.want) << c.in;
    // With no bytes to process the seed comes back unchanged, and a null string counts as having
    // none.
    EXPECT_EQ(M_hash_func_hash_str("", 16777619U), 16777619U);
    EXPECT_EQ(M_hash_func_hash_str(nullptr, 16777619U), 16777619U);
    // The case-insensitive variant must hash like the lower-case text. Keys that compare equal
    // while ignoring case would otherwise land in different buckets.
    EXPECT_EQ(M_hash_func_hash_str_casecmp("FooBar", basis), M_hash_func_hash_str("foobar", basis));
    EXPECT_NE(M_hash_func_hash_str("FooBar", basis), M_hash_func_hash_str("foobar", basis));

    uint64_t v = 0x0102030405060708ULL;
    std::string le;
    // Builds the bytes from the lowest up: 08 first, 01 last. Shifting gives this order on any
    // machine, so the expected hash does not depend on how integers lie in memory.
    for (int i = 0; i < 8; i++)
        le.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    EXPECT_EQ(M_hash_func_hash_u64(&v, basis), ref_fnv1a(le, basis));
    // Here the pointer value itself is hashed, not what it points to. All eight bytes survive the
    // cast only where pointers are 64 bits wide.
    const void *p = reinterpret_cast<const void *>(static_cast<uintptr_t>(v));
    EXPECT_EQ(M_hash_func_hash_vp(p, basis), ref_fnv1a(le, basis));

    // The duplicate is a separate allocation that the caller must release.
    uint64_t *d = static_cast<uint64_t *>(M_hash_func_u64dup(&v));
    EXPECT_EQ(*d, v);
    M_free(d);
    EXPECT_EQ(M_hash_func_u64dup(nullptr), nullptr);
    EXPECT_EQ(M_hash_void_strdup(nullptr), nullptr);
}

TEST(Hashtable, CreateRefusalsAndSizes)
{
    M_hashtable_callbacks with_cmp = {};
    // Just this one callback is set, which is enough to show that sorted value lists need a
    // comparison function while the other callbacks may stay null.
    with_cmp.value_equality        = M_sort_compar_str;
    // Each row is one call to create. Hints are rounded up to a power of two, so 3 gives 4 and 1
    // stays 1. A fill of 99 is accepted and 100 is refused, and the sorting and get-last flags are
    // refused without their base flag.
    struct {
        size_t                       hint;
        uint8_t                      fill;
        uint32_t                     flags;
        const M_hashtable_callbacks *cb;
        uint32_t                     want_size; // 0: refused
    } cases[] = {
        {0, 75, 0, nullptr, 0},
        {16, 100, 0, nullptr, 0},
        {16, 75, M_HASHTABLE_KEYS_SORTED, nullptr, 0},
        {16, 75, M_HASHTABLE_MULTI_VALUE | M_HASHTABLE_MULTI_SORTED, nullptr, 0},
        {16, 75, M_HASHTABLE_MULTI_SORTED, &with_cmp, 0},
        {16, 75, M_HASHTABLE_MULTI_GETLAST, nullptr, 0},
        {3, 75, 0, nullptr, 4},
        {16, 75, 0, nullptr, 16},
        {1, 99, 0, nullptr, 1},
        {16, 75, M_HASHTABLE_MULTI_VALUE | M_HASHTABLE_MULTI_SORTED, &with_cmp, 16},
        {16, 75, M_HASHTABLE_KEYS_ORDERED | M_HASHTABLE_KEYS_SORTED, nullptr, 16},
    };
    for (const auto &c : cases) {
        M_hashtable *h = M_hashtable_create(c.hint, c.fill, nullptr, nullptr, c.flags, c.cb);
        // A refused create returns null, and the size of a null table is 0, so one comparison
        // covers both outcomes. Destroying null below is harmless for the same reason.
        EXPECT_EQ(M_hashtable_size(h), c.want_size) << c.hint << " " << c.flags;
        EXPECT_EQ(h == nullptr, c.want_size == 0);
        M_hashtable_destroy(h, true);
    }
}

TEST(Hashtable, GrowthAtFillThreshold)
{
    M_hashtable *h = str_table(16, 75, 0);
    char         key[16];
    // Stops one key short of growth: 11 * 100 / 16 is 68 in integer arithmetic, below the fill of
    // 75.
    for (int i = 1; i <= 11; i++) {
        snprintf(key, sizeof(key), "k%d", i);
        ASSERT_TRUE(M_hashtable_insert(h, key, "v"));
    }
    EXPECT_EQ(M_hashtable_size(h), 16U);
    EXPECT_EQ(M_hashtable_num_expansions(h), 0U);
    ASSERT_TRUE(M_hashtable_insert(h, "k12", "v")); // 12 * 100 / 16 = 75
    EXPECT_EQ(M_hashtable_size(h), 32U);
    EXPECT_EQ(M_hashtable_num_expansions(h), 1U);
    EXPECT_EQ(M_hashtable_num_keys(h), 12U);
    // Re-inserting an existing key does not count.
    ASSERT_TRUE(M_hashtable_insert(h, "k12", "w"));
    EXPECT_EQ(M_hashtable_num_keys(h), 12U);
    for (int i = 1; i <= 12; i++) {
        snprintf(key, sizeof(key), "k%d", i);
        // Every key has to be found after the buckets were doubled. Only k12 was inserted twice,
        // so it alone carries the new value.
        EXPECT_EQ(get(h, key), i == 12 ? "w" : "v");
    }
    M_hashtable_destroy(h, true);

    // fill 0: no growth at all
    h = str_table(2, 0, 0);
    for (int i = 0; i < 50; i++) {
        snprintf(key, sizeof(key), "k%d", i);
        M_hashtable_insert(h, key, "v");
    }
    EXPECT_EQ(M_hashtable_size(h), 2U);
    // With 2 buckets at most two of the 50 keys can be the first in their chain, so at least 48
    // must have collided.
    EXPECT_GE(M_hashtable_num_collisions(h), 48U);
    M_hashtable_destroy(h, true);
}

TEST(Hashtable, ReplaceFreesOldValueButNotSamePointer)
{
    // The record is shared by all tests in this file, so it is emptied before exact contents are
    // compared.
    g_freed.clear();
    // Without a value duplicate the table stores the caller's pointers.
    M_hashtable_callbacks cb = {M_hash_void_strdup, M_hash_void_strdup, str_free, nullptr, nullptr, nullptr,
                                record_free};
    M_hashtable *h = M_hashtable_create(8, 75, M_hash_func_hash_str, M_sort_compar_str, 0, &cb);
    // Both strings are heap copies because the table keeps these very pointers and record_free
    // will release them.
    char        *a = M_strdup("a");
    char        *b = M_strdup("b");
    ASSERT_TRUE(M_hashtable_insert(h, "k", a));
    ASSERT_TRUE(M_hashtable_insert(h, "k", a)); // identical pointer: nothing freed
    EXPECT_TRUE(g_freed.empty());
    ASSERT_TRUE(M_hashtable_insert(h, "k", b));
    EXPECT_EQ(g_freed, std::vector<std::string>{"a"});
    EXPECT_EQ(get(h, "k"), "b");
    // A failed insert leaves the value with the caller. Here b is also still stored under "k", so
    // freeing it on refusal would break the table.
    EXPECT_FALSE(M_hashtable_insert(h, nullptr, b));
    EXPECT_FALSE(M_hashtable_insert(nullptr, "k", b));
    EXPECT_FALSE(M_hashtable_remove(h, "nope", true));
    EXPECT_TRUE(M_hashtable_remove(h, "k", false)); // not freed: caller keeps b
    // Still only "a" on record: taking the key out with false hands b back, and the test frees it
    // below before destroying the empty table.
    EXPECT_EQ(g_freed.size(), 1U);
    M_free(b);
    M_hashtable_destroy(h, true);
}

TEST(Hashtable, MultiValue)
{
    g_freed.clear();
    M_hashtable *h = str_table(8, 75, M_HASHTABLE_MULTI_VALUE);
    for (const char *v : {"a", "b", "c"})
        M_hashtable_insert(h, "k", v);
    M_hashtable_insert(h, "j", "x");
    M_hashtable_insert(h, "j", "y");
    // Without the get-last flag a lookup gives the value that was inserted first.
    EXPECT_EQ(get(h, "k"), "a");
    size_t n = 0;
    EXPECT_TRUE(M_hashtable_multi_len(h, "k", &n));
    EXPECT_EQ(n, 3U);
    M_hashtable_enum en;
    // Enumeration counts values, here 3 for k and 2 for j, whereas the key count stays at 2.
    EXPECT_EQ(M_hashtable_enumerate(h, &en), 5U);
    EXPECT_EQ(M_hashtable_num_keys(h), 2U);

    // Removing index 1 of three keeps the order and lowers the count.
    EXPECT_FALSE(M_hashtable_multi_remove(h, "k", 3, true));
    EXPECT_TRUE(M_hashtable_multi_remove(h, "k", 1, true));
    EXPECT_EQ(g_freed, std::vector<std::string>{"b"});
    void *v = nullptr;
    // The values behind the removed one move up, so "c" goes from index 2 to index 1 and index 2
    // is now out of range.
    EXPECT_TRUE(M_hashtable_multi_get(h, "k", 1, &v));
    EXPECT_STREQ(static_cast<char *>(v), "c");
    EXPECT_FALSE(M_hashtable_multi_get(h, "k", 2, &v));
    EXPECT_EQ(M_hashtable_enumerate(h, &en), 4U);

    // Removing the only value removes the key.
    M_hashtable_insert(h, "one", "z");
    EXPECT_TRUE(M_hashtable_multi_remove(h, "one", 0, true));
    // Passing null for the output turns the lookup into a plain test for presence.
    EXPECT_FALSE(M_hashtable_get(h, "one", nullptr));
    EXPECT_FALSE(M_hashtable_multi_len(h, "one", &n));
    // The length was 3 from the earlier call, so a failed query also resets its output to 0.
    EXPECT_EQ(n, 0U);
    M_hashtable_destroy(h, true);

    // Flag 16: lookups give the last value.
    h = str_table(8, 75, M_HASHTABLE_MULTI_VALUE | M_HASHTABLE_MULTI_GETLAST);
    for (const char *s : {"a", "b", "c"})
        M_hashtable_insert(h, "k", s);
    EXPECT_EQ(get(h, "k"), "c");
    M_hashtable_destroy(h, true);

    // Sorted value lists.
    h = str_table(8, 75, M_HASHTABLE_MULTI_VALUE | M_HASHTABLE_MULTI_SORTED);
    for (const char *s : {"c", "a", "b"})
        M_hashtable_insert(h, "k", s);
    auto all = enum_all(h);
    ASSERT_EQ(all.size(), 3U);
    // The values went in as c, a, b and come out sorted, since each insert has to find its place
    // in the list.
    EXPECT_EQ(all[0].second + all[1].second + all[2].second, "abc");
    M_hashtable_destroy(h, true);

    // Non-multi tables refuse the multi calls.
    h = str_table(8, 75, 0);
    M_hashtable_insert(h, "k", "v");
    EXPECT_FALSE(M_hashtable_is_multi(h));
    EXPECT_FALSE(M_hashtable_multi_len(h, "k", &n));
    EXPECT_FALSE(M_hashtable_multi_get(h, "k", 0, &v));
    EXPECT_FALSE(M_hashtable_multi_remove(h, "k", 0, true));
    M_hashtable_destroy(h, true);
}

TEST(Hashtable, OrderedAndSortedEnumeration)
{
    // The names are in no alphabetical order, so insertion order and sorted order give visibly
    // different results.
    const char *keys[] = {"pear", "apple", "zebra", "mango", "kiwi", "fig", "lime", "date", "plum", "cherry",
                          "grape", "melon", "lemon", "peach", "nut"};
    // Starting with 2 buckets forces several expansions while the keys go in. The order has to
    // survive rehashing and so cannot follow from bucket positions.
    M_hashtable *ord   = str_table(2, 75, M_HASHTABLE_KEYS_ORDERED);
    M_hashtable *srt   = str_table(2, 75, M_HASHTABLE_KEYS_ORDERED | M_HASHTABLE_KEYS_SORTED);
    for (const char *k : keys) {
        M_hashtable_insert(ord, k, k);
        M_hashtable_insert(srt, k, k);
    }
    // Makes sure that growth really happened, without which the order check would prove less.
    EXPECT_GT(M_hashtable_num_expansions(ord), 0U);
    std::vector<std::string> want(std::begin(keys), std::end(keys));
    std::vector<std::string> got;
    for (auto &kv : enum_all(ord))
        got.push_back(kv.first);
    EXPECT_EQ(got, want);

    std::sort(want.begin(), want.end());
    got.clear();
    for (auto &kv : enum_all(srt))
        got.push_back(kv.first);
    EXPECT_EQ(got, want);

    // Removal keeps the order of the rest.
    M_hashtable_remove(ord, "zebra", true);
    got.clear();
    for (auto &kv : enum_all(ord))
        got.push_back(kv.first);
    EXPECT_EQ(got.size(), 14U);
    // "zebra" was at index 2, so its successor takes that place once it is gone.
    EXPECT_EQ(got[2], "mango");
    M_hashtable_destroy(ord, true);
    M_hashtable_destroy(srt, true);
}

TEST(Hashtable, MergeKeepsDestinationKeyAndReplacesValue)
{
    g_freed.clear();
    M_hashtable *dst = str_table(8, 75, M_HASHTABLE_KEYS_ORDERED);
    M_hashtable *src = str_table(8, 75, M_HASHTABLE_KEYS_ORDERED);
    M_hashtable_insert(dst, "a", "d1");
    M_hashtable_insert(dst, "b", "d2");
    M_hashtable_insert(src, "b", "s2");
    M_hashtable_insert(src, "c", "s3");
    // Remembers the address of the key stored in the destination, not its text. The first step of
    // the enumeration skips "a", because the table keeps insertion order and "b" comes second.
    const void *dst_key_b = nullptr;
    {
        M_hashtable_enum en;
        M_hashtable_enumerate(dst, &en);
        M_hashtable_enumerate_next(dst, &en, nullptr, nullptr);
        M_hashtable_enumerate_next(dst, &en, &dst_key_b, nullptr);
    }
    // The source is consumed by the merge and must not be touched afterwards, which is why src is
    // not destroyed at the end.
    M_hashtable_merge(&dst, src);
    // Only the overwritten destination value is freed. The values taken from the source pass to
    // the destination without any being released.
    EXPECT_EQ(g_freed, std::vector<std::string>{"d2"});
    auto all = enum_all(dst);
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"a", "d1"}));
    EXPECT_EQ(all[1], (std::pair<std::string, std::string>{"b", "s2"}));
    EXPECT_EQ(all[2], (std::pair<std::string, std::string>{"c", "s3"}));
    M_hashtable_enum en;
    const void      *k = nullptr;
    M_hashtable_enumerate(dst, &en);
    M_hashtable_enumerate_next(dst, &en, nullptr, nullptr);
    M_hashtable_enumerate_next(dst, &en, &k, nullptr);
    // Comparing addresses shows that the original key stayed in place and the source's equal key
    // did not replace it.
    EXPECT_EQ(k, dst_key_b);

    // NULL destination: the source takes its place.
    M_hashtable *none = nullptr;
    M_hashtable *s2   = str_table(8, 75, 0);
    M_hashtable_merge(&none, s2);
    EXPECT_EQ(none, s2);
    // A null source leaves the destination as it is.
    M_hashtable_merge(&none, nullptr);
    M_hashtable_insert(none, "k", "v");
    M_hashtable_merge(&none, none); // merging into itself changes nothing
    EXPECT_EQ(get(none, "k"), "v");
    M_hashtable_destroy(none, true);

    // Multi-value source into multi-value destination.
    M_hashtable *md = str_table(8, 75, M_HASHTABLE_MULTI_VALUE);
    M_hashtable *ms = str_table(8, 75, M_HASHTABLE_MULTI_VALUE);
    M_hashtable_insert(md, "k", "1");
    M_hashtable_insert(ms, "k", "2");
    M_hashtable_insert(ms, "k", "3");
    M_hashtable_insert(ms, "n", "4");
    M_hashtable_insert(ms, "n", "5");
    // Between multi-value tables the lists are joined and nothing is replaced: k has 1 value plus
    // 2, making 3, and n arrives complete with its 2.
    M_hashtable_merge(&md, ms);
    size_t n = 0;
    M_hashtable_multi_len(md, "k", &n);
    EXPECT_EQ(n, 3U);
    M_hashtable_multi_len(md, "n", &n);
    EXPECT_EQ(n, 2U);
    M_hashtable_destroy(md, true);
    M_hashtable_destroy(dst, true);
}

TEST(Hashtable, DuplicateCopiesEverything)
{
    M_hashtable *h = str_table(4, 75, M_HASHTABLE_KEYS_ORDERED | M_HASHTABLE_MULTI_VALUE);
    M_hashtable_insert(h, "x", "1");
    M_hashtable_insert(h, "x", "2");
    M_hashtable_insert(h, "y", "3");
    M_hashtable *d = M_hashtable_duplicate(h);
    EXPECT_EQ(M_hashtable_size(d), M_hashtable_size(h));
    // Compares the pairs in sequence, so the duplicate must match in key order and in the order of
    // values under each key as well as in content.
    EXPECT_EQ(enum_all(d), enum_all(h));
    // The original goes first, so the lookup that follows can succeed only if the duplicate holds
    // its own keys and values.
    M_hashtable_destroy(h, true);
    EXPECT_EQ(get(d, "x"), "1");
    M_hashtable_destroy(d, true);
    EXPECT_EQ(M_hashtable_duplicate(nullptr), nullptr);
}

TEST(Hashtable, GrowthStopsAtMaximum)
{
    // A hint above 2^24 gives 2^24 buckets; reaching the fill then changes nothing.
    M_hashtable *h = M_hashtable_create((1ULL << 24) + 1, 1, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(M_hashtable_size(h), 1U << 24);
    // With a fill of 1 the threshold is reached at 167773 keys, as 1 percent of 2^24 is a little
    // over 167772. The loop inserts 169999, so growth would be due. It starts at 1 because 0 would
    // be a null key, and the other numbers are only compared as pointer values.
    for (uintptr_t i = 1; i < 170000; i++)
        M_hashtable_insert(h, reinterpret_cast<void *>(i), nullptr);
    EXPECT_EQ(M_hashtable_size(h), 1U << 24);
    EXPECT_EQ(M_hashtable_num_expansions(h), 0U);
    M_hashtable_destroy(h, false);
}

TEST(Hashtable, NullArguments)
{
    EXPECT_FALSE(M_hashtable_get(nullptr, "k", nullptr));
    EXPECT_EQ(M_hashtable_size(nullptr), 0U);
    EXPECT_EQ(M_hashtable_num_keys(nullptr), 0U);
    M_hashtable_enum en;
    EXPECT_EQ(M_hashtable_enumerate(nullptr, &en), 0U);
    M_hashtable *h = str_table(4, 75, 0);
    // A null enumeration state gives 0 entries even though the table itself is valid.
    EXPECT_EQ(M_hashtable_enumerate(h, nullptr), 0U);
    EXPECT_FALSE(M_hashtable_get(h, nullptr, nullptr));
    EXPECT_FALSE(M_hashtable_remove(h, nullptr, true));
    M_hashtable_destroy(h, true);
    M_hashtable_destroy(nullptr, true);
}

// ---- randomised comparison with a model ------------------------------------

namespace {

// Model of the unordered, static-seed table: bucket vectors where a new key
// goes second in its chain and growth re-inserts in bucket order.
struct bucket_model {
    // Each inner vector is one bucket's chain, listed from its head.
    std::vector<std::vector<std::string>> b;
    // Percentage of keys to buckets at which the model doubles. 0 turns growth off, as in the
    // table.
    uint8_t                               fill;
    // Counts distinct keys. It is changed by insert and remove but not by place, because place
    // also runs during growth, when no key is added.
    size_t                                keys = 0;

    // The size must be a power of two, since idx picks the bucket by masking.
    bucket_model(uint32_t size, uint8_t f) : b(size), fill(f) {}

    // Uses the seed that the table has under the static seed flag. With n = 4 the mask is 3, so
    // the lowest two bits of the hash choose the bucket.
    uint32_t idx(const std::string &k, size_t n) const { return ref_fnv1a(k, 16777619U) & (n - 1); }

    // Works on the bucket array it is given, so it serves both a normal insert and the rebuild
    // during growth. The head stays where it is: adding C to the chain A, B gives A, C, B. The key
    // must not be in the chain already.
    void place(std::vector<std::vector<std::string>> &bk, const std::string &k) const
    {
        auto &c = bk[idx(k, bk.size())];
        if (c.empty())
            c.push_back(k);
        else
            c.insert(c.begin() + 1, k);
    }

    void insert(const std::string &k)
    {
        auto &c = b[idx(k, b.size())];
        if (std::find(c.begin(), c.end(), k) == c.end()) {
            place(b, k);
            keys++;
        }
        // Integer division, as in the table: 3 keys in 4 buckets give 75, so the third key doubles
        // the array to 8. The second half of the condition keeps the model from growing past 2^24
        // buckets.
        if (fill && keys * 100 / b.size() >= fill && b.size() * 2 <= (1U << 24)) {
            std::vector<std::vector<std::string>> nb(b.size() * 2);
            // The walk order matters because place inserts behind the head. If a chain A, B, C
            // lands in one new bucket, it becomes A, C, B. Walking it any other way would predict
            // the wrong enumeration order.
            for (auto &chain : b)
                for (auto &key : chain)
                    place(nb, key);
            b.swap(nb);
        }
    }

    // Takes the key out of its chain and closes the gap. The bucket array keeps its size, since
    // removal does not shrink the table.
    void remove(const std::string &k)
    {
        auto &c  = b[idx(k, b.size())];
        auto  it = std::find(c.begin(), c.end(), k);
        if (it != c.end()) {
            c.erase(it);
            keys--;
        }
    }

    // Predicts enumeration for a table without the ordered flag: buckets by rising index, each
    // chain from its head.
    std::vector<std::string> order() const
    {
        std::vector<std::string> out;
        for (auto &chain : b)
            for (auto &key : chain)
                out.push_back(key);
        return out;
    }
};

} // namespace

TEST(HashtableStress, MatchesModels)
{
    // A fixed seed makes every run perform the same operations, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (uint32_t flags : {0U, static_cast<uint32_t>(M_HASHTABLE_KEYS_ORDERED),
                           static_cast<uint32_t>(M_HASHTABLE_KEYS_ORDERED | M_HASHTABLE_KEYS_SORTED),
                           static_cast<uint32_t>(M_HASHTABLE_MULTI_VALUE),
                           static_cast<uint32_t>(M_HASHTABLE_MULTI_VALUE | M_HASHTABLE_KEYS_ORDERED)}) {
        bool                                                  multi = flags & M_HASHTABLE_MULTI_VALUE;
        M_hashtable                                          *h     = str_table(4, 75, flags);
        // Holds the expected contents with values in insertion order. As a std::map it also yields
        // the keys sorted, which is the expectation for the sorted table.
        std::map<std::string, std::vector<std::string>>       model;
        // Keys in the order they were first added. A key that is removed and added again moves to
        // the end.
        std::vector<std::string>                              insertion;
        // Size and fill must equal those given to str_table above, or the two would grow at
        // different moments and the predicted order would be wrong.
        bucket_model                                          bm(4, 75);
        for (int op = 0; op < 6000; op++) {
            // With only 400 possible keys, the 6000 operations often hit existing ones, while
            // there are still enough keys to force repeated growth.
            std::string key = "k" + std::to_string(rng() % 400);
            std::string val = "v" + std::to_string(rng() % 1000);
            // Three of the six outcomes insert, so the table fills up in spite of the removals.
            switch (rng() % 6) {
                case 0:
                case 1:
                case 2: {
                    ASSERT_TRUE(M_hashtable_insert(h, key.c_str(), val.c_str()));
                    auto it = model.find(key);
                    if (it == model.end()) {
                        model[key] = {val};
                        insertion.push_back(key);
                    } else if (multi) {
                        it->second.push_back(val);
                    } else {
                        it->second = {val};
                    }
                    // Called for existing keys too. The model ignores them, just as another value
                    // under a known key does not add to the table's key count.
                    bm.insert(key);
                    break;
                }
                case 3: {
                    bool had = model.erase(key) > 0;
                    EXPECT_EQ(M_hashtable_remove(h, key.c_str(), true), had);
                    if (had) {
                        insertion.erase(std::find(insertion.begin(), insertion.end(), key));
                        bm.remove(key);
                    }
                    break;
                }
                case 4: {
                    auto  it  = model.find(key);
                    void *out = nullptr;
                    ASSERT_EQ(M_hashtable_get(h, key.c_str(), &out), it != model.end());
                    if (it != model.end()) {
                        // The front value is expected because none of the flag sets asks for the
                        // last one.
                        EXPECT_EQ(static_cast<const char *>(out), it->second.front());
                    }
                    break;
                }
                case 5:
                    if (multi) {
                        auto it = model.find(key);
                        if (it == model.end())
                            break;
                        // The index may equal the number of values, so removal just past the end
                        // is tried as well. With 2 values i is 0, 1 or 2, and 2 must be refused.
                        size_t i = rng() % (it->second.size() + 1);
                        EXPECT_EQ(M_hashtable_multi_remove(h, key.c_str(), i, true), i < it->second.size());
                        if (i < it->second.size()) {
                            it->second.erase(it->second.begin() + static_cast<long>(i));
                            // Losing its last value removes the key from the table, so all three
                            // models have to drop it together.
                            if (it->second.empty()) {
                                model.erase(it);
                                insertion.erase(std::find(insertion.begin(), insertion.end(), key));
                                bm.remove(key);
                            }
                        }
                    }
                    break;
            }
            // Comparing the full contents is costly, so it is done every 500 operations and once
            // more after the last one.
            if (op % 500 == 0 || op == 5999) {
                ASSERT_EQ(M_hashtable_num_keys(h), model.size());
                auto all = enum_all(h);
                // Key order as the flags say; values grouped per key in insertion order.
                std::vector<std::string> key_order;
                // This flag has to be tested first, because the sorted table carries the ordered
                // flag as well.
                if (flags & M_HASHTABLE_KEYS_SORTED) {
                    for (auto &kv : model)
                        key_order.push_back(kv.first);
                } else if (flags & M_HASHTABLE_KEYS_ORDERED) {
                    key_order = insertion;
                } else {
                    // Even without an order flag the exact sequence is checked, which ties the
                    // model to the table's chaining and growth. Changing either of those in the
                    // table means changing bucket_model too.
                    key_order = bm.order();
                }
                std::vector<std::pair<std::string, std::string>> want;
                for (auto &k : key_order)
                    for (auto &v : model[k])
                        want.emplace_back(k, v);
                ASSERT_EQ(all, want) << "flags " << flags << " op " << op;
            }
        }
        M_hashtable_destroy(h, true);
    }
}

// The internal walk gives what enumeration gives, in the same order, for
// insertion-ordered tables small and large through inserts, replacements
// and removals, and stops when asked to.
TEST(Hashtable, WalkMatchesEnumeration)
{
    std::mt19937 rng(7302);
    // Gathers the walk's output in the same form as enum_all. The callback captures nothing and
    // receives its vector through ctx. It returns true for each entry, so the walk must run to the
    // end and report true.
    auto         walk_all = [](const M_hashtable *h) {
        std::vector<std::pair<std::string, std::string>> out;
        EXPECT_TRUE(quarnix::hash::hashtable_walk(
            h,
            [](void *ctx, const void *k, void *v) {
                static_cast<std::vector<std::pair<std::string, std::string>> *>(ctx)->emplace_back(
                    static_cast<const char *>(k), v ? static_cast<const char *>(v) : "<NULL>");
                return true;
            },
            &out));
        return out;
    };
    for (uint32_t flags : {0u, static_cast<uint32_t>(M_HASHTABLE_KEYS_ORDERED)}) {
        for (int run = 0; run < 40; run++) {
            // Every third run starts with 2 buckets and the rest with 16. Every fourth run draws
            // from 60 keys and the rest from 12, so all four pairings occur within 40 runs.
            M_hashtable *h = str_table(static_cast<size_t>(run % 3 == 0 ? 2 : 16), 75, flags);
            size_t       keys = static_cast<size_t>(run % 4 == 0 ? 60 : 12);
            for (int step = 0; step < 120; step++) {
                std::string k = "k" + std::to_string(rng() % keys);
                // One step in four removes, possibly a key that is absent. The others insert or
                // replace, and with 12 keys replacing is common.
                if (rng() % 4 == 0)
                    M_hashtable_remove(h, k.c_str(), true);
                else
                    M_hashtable_insert(h, k.c_str(), std::to_string(rng() % 100).c_str());
                ASSERT_EQ(enum_all(h), walk_all(h)) << run << " " << step;
            }
            size_t calls = 0;
            bool   all   = quarnix::hash::hashtable_walk(
                h,
                [](void *ctx, const void *, void *) {
                    // Counts the calls and asks to stop at the second: the first returns 1 < 2,
                    // which is true, and the second returns 2 < 2, which is false.
                    return ++*static_cast<size_t *>(ctx) < 2;
                },
                &calls);
            // The walk reports true only if it was not stopped. With 0 or 1 keys the second call
            // does not come and the result is true. With exactly 2 keys the last entry itself asks
            // to stop, so the result is false.
            EXPECT_EQ(M_hashtable_num_keys(h) < 2, all);
            EXPECT_EQ(std::min<size_t>(2, M_hashtable_num_keys(h)), calls);
            M_hashtable_destroy(h, true);
        }
    }
}
