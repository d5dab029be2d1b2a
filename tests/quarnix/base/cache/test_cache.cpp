// Least-recently-used caches.
#include <gtest/gtest.h>

#include <quarnix/base/m_cache.h>
#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_str.h>

#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Values released through record_free, in order of release. It outlives a single test, so a test
// that reads it has to clear it first.
std::vector<std::string> g_freed;

// Serves as the cache's value destructor. The text is copied before the memory goes, so values
// given to such a cache must be NUL-terminated strings that M_free can release.
void record_free(void *p)
{
    g_freed.emplace_back(static_cast<const char *>(p));
    M_free(p);
}

} // namespace

// With room for two, reading "a" makes "b" the oldest entry, so inserting "c" evicts B rather than
// A.
TEST(Cache, EvictsLeastRecentlyUsed)
{
    g_freed.clear();
    M_cache_strvp *c = M_cache_strvp_create(2, M_CACHE_STRVP_NONE, record_free);
    EXPECT_TRUE(M_cache_strvp_insert(c, "a", M_strdup("A")));
    EXPECT_TRUE(M_cache_strvp_insert(c, "b", M_strdup("B")));
    EXPECT_STREQ(static_cast<char *>(M_cache_strvp_get_direct(c, "a")), "A");
    EXPECT_TRUE(M_cache_strvp_insert(c, "c", M_strdup("C")));
    EXPECT_EQ(g_freed, std::vector<std::string>{"B"});
    EXPECT_EQ(M_cache_strvp_get_direct(c, "b"), nullptr);
    EXPECT_EQ(M_cache_strvp_size(c), 2U);

    // Lowering the maximum evicts at once, without waiting for the next insert; "a" goes because
    // "c" is newer.
    EXPECT_TRUE(M_cache_strvp_set_max_size(c, 1));
    EXPECT_EQ(g_freed, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(M_cache_strvp_max_size(c), 1U);
    EXPECT_STREQ(static_cast<char *>(M_cache_strvp_get_direct(c, "c")), "C");

    // Re-inserting a key frees the old value once and keeps one entry.
    EXPECT_TRUE(M_cache_strvp_insert(c, "c", M_strdup("C2")));
    EXPECT_EQ(g_freed.size(), 3U);
    EXPECT_EQ(g_freed.back(), "C");
    EXPECT_EQ(M_cache_strvp_size(c), 1U);
    void *same = M_cache_strvp_get_direct(c, "c");
    EXPECT_TRUE(M_cache_strvp_insert(c, "c", same)); // the very same pointer is kept, not freed
    EXPECT_EQ(g_freed.size(), 3U);

    char x[] = "x";
    // A refused insert leaves the value with the caller: x is on the stack, and passing it to
    // record_free would be fatal.
    EXPECT_FALSE(M_cache_strvp_insert(c, "", x));
    EXPECT_FALSE(M_cache_strvp_insert(c, nullptr, nullptr));
    EXPECT_TRUE(M_cache_strvp_remove(c, "c"));
    EXPECT_FALSE(M_cache_strvp_remove(c, "c"));
    EXPECT_EQ(M_cache_strvp_size(c), 0U);
    M_cache_strvp_destroy(c);
    M_cache_strvp_destroy(nullptr);
}

TEST(Cache, CaseInsensitiveKeysAndZeroMaximum)
{
    M_cache_strvp *c = M_cache_strvp_create(4, M_CACHE_STRVP_CASECMP, nullptr);
    int            v = 1;
    // With no value destructor the cache only borrows the pointer, so the address of a local will
    // do.
    EXPECT_TRUE(M_cache_strvp_insert(c, "Key", &v));
    void *out = nullptr;
    EXPECT_TRUE(M_cache_strvp_get(c, "kEY", &out));
    EXPECT_EQ(out, &v);
    M_cache_strvp_destroy(c);

    c = M_cache_strvp_create(0, 0, nullptr);
    EXPECT_FALSE(M_cache_strvp_insert(c, "k", &v));
    M_cache_strvp_destroy(c);
}

// Runs random inserts, reads and removals on the cache and on a simple list kept in order of use,
// and compares results and size after each step.
TEST(CacheStress, MatchesLruModel)
{
    std::mt19937 rng(5);
    const size_t cap = 16;
    // Keys are duplicated on insert and freed by the cache, so &k may point to a loop variable.
    // Values have no callbacks because they are integers stored in the pointer itself.
    M_cache_callbacks cb = {M_hash_func_u64dup, M_free, nullptr, nullptr};
    M_cache *c = M_cache_create(cap, M_hash_func_hash_u64, M_sort_compar_u64, M_CACHE_NONE, &cb);
    std::list<std::pair<uint64_t, uintptr_t>> lru; // most recent first
    auto find = [&](uint64_t k) {
        for (auto it = lru.begin(); it != lru.end(); ++it)
            if (it->first == k)
                return it;
        return lru.end();
    };
    for (int op = 0; op < 20000; op++) {
        // Forty keys for sixteen places keep evictions and misses frequent.
        uint64_t  k = rng() % 40;
        uintptr_t v = rng() % 1000 + 1;
        switch (rng() % 3) {
            case 0: {
                ASSERT_TRUE(M_cache_insert(c, &k, reinterpret_cast<void *>(v)));
                auto it = find(k);
                // Replacing a key in a full cache must not evict another entry, hence the eviction
                // only when the key is new.
                if (it != lru.end())
                    lru.erase(it);
                else if (lru.size() == cap)
                    lru.pop_back();
                lru.emplace_front(k, v);
                break;
            }
            case 1: {
                void *out = nullptr;
                auto  it  = find(k);
                ASSERT_EQ(M_cache_get(c, &k, &out), it != lru.end());
                if (it != lru.end()) {
                    ASSERT_EQ(reinterpret_cast<uintptr_t>(out), it->second);
                    // A successful read counts as use and moves the entry to the front.
                    lru.splice(lru.begin(), lru, it);
                }
                break;
            }
            case 2: {
                auto it = find(k);
                ASSERT_EQ(M_cache_remove(c, &k), it != lru.end());
                if (it != lru.end())
                    lru.erase(it);
                break;
            }
        }
        ASSERT_EQ(M_cache_size(c), lru.size());
    }
    M_cache_destroy(c);
}
