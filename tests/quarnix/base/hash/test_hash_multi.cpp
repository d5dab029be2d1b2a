// Typed multi-map.
#include <quarnix/base/m_hash_multi.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Shared by the tests that pass record_free as a free callback: each call appends the pointer it
// was given, so a test can check which values were released, how often and in what order. The list
// outlives a single test, so a test that compares its contents clears it first.
std::vector<void *> g_freed;
void record_free(void *p) { g_freed.push_back(p); }

TEST(HashMulti, TypesAreChecked)
{
    M_hash_multi_t *h = M_hash_multi_create(M_HASH_MULTI_NONE);
    ASSERT_TRUE(M_hash_multi_u64_insert_bool(h, 1, true));
    ASSERT_TRUE(M_hash_multi_u64_insert_int(h, 2, -5));
    // Signed and unsigned inserts share M_HASH_MULTI_TYPE_INT, so the table below expects INT for
    // key 3 as well as key 2. UINT64_MAX does not fit in int64_t, which makes the later unsigned
    // read a check that all 64 bits survive.
    ASSERT_TRUE(M_hash_multi_u64_insert_uint(h, 3, UINT64_MAX));
    ASSERT_TRUE(M_hash_multi_u64_insert_str(h, 4, "text"));
    const uint8_t bytes[] = {1, 0, 2};
    ASSERT_TRUE(M_hash_multi_u64_insert_bin(h, 5, bytes, sizeof(bytes)));
    // The map's own address serves as a handy non-null pointer. With no callback given, destroying
    // the map does not try to release itself through this entry.
    ASSERT_TRUE(M_hash_multi_u64_insert_vp(h, 6, h, nullptr));
    ASSERT_TRUE(M_hash_multi_u64_insert_int(h, 7, 42));

    // Pairs each key with the one type it should report. Key 8 is never inserted, so it must
    // report UNKNOWN and fail all five getters.
    struct Case {
        uint64_t                key;
        M_hash_multi_val_type_t type;
    } cases[] = {{1, M_HASH_MULTI_TYPE_BOOL}, {2, M_HASH_MULTI_TYPE_INT}, {3, M_HASH_MULTI_TYPE_INT},
                 {4, M_HASH_MULTI_TYPE_STR},  {5, M_HASH_MULTI_TYPE_BIN}, {6, M_HASH_MULTI_TYPE_VP},
                 {7, M_HASH_MULTI_TYPE_INT},  {8, M_HASH_MULTI_TYPE_UNKNOWN}};
    for (const auto &c : cases) {
        EXPECT_EQ(M_hash_multi_u64_type(h, c.key), c.type) << c.key;
        bool           b  = false;
        int64_t        i  = 0;
        const char    *s  = nullptr;
        const uint8_t *bp = nullptr;
        size_t         bl = 0;
        void          *vp = nullptr;
        // Each getter should succeed exactly when the stored type is its own. For key 2 only
        // get_int returns true; the other four must return false rather than convert the value.
        EXPECT_EQ(M_hash_multi_u64_get_bool(h, c.key, &b), c.type == M_HASH_MULTI_TYPE_BOOL) << c.key;
        EXPECT_EQ(M_hash_multi_u64_get_int(h, c.key, &i), c.type == M_HASH_MULTI_TYPE_INT) << c.key;
        EXPECT_EQ(M_hash_multi_u64_get_str(h, c.key, &s), c.type == M_HASH_MULTI_TYPE_STR) << c.key;
        EXPECT_EQ(M_hash_multi_u64_get_bin(h, c.key, &bp, &bl), c.type == M_HASH_MULTI_TYPE_BIN) << c.key;
        EXPECT_EQ(M_hash_multi_u64_get_vp(h, c.key, &vp), c.type == M_HASH_MULTI_TYPE_VP) << c.key;
    }

    // a wrong-type read leaves the output as the caller set it
    bool b = true;
    EXPECT_FALSE(M_hash_multi_u64_get_bool(h, 7, &b));
    EXPECT_TRUE(b);

    int64_t  i = 0;
    uint64_t u = 0;
    EXPECT_TRUE(M_hash_multi_u64_get_int(h, 2, &i));
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(M_hash_multi_u64_get_uint(h, 3, &u));
    EXPECT_EQ(u, UINT64_MAX);
    const char *s = nullptr;
    EXPECT_TRUE(M_hash_multi_u64_get_str(h, 4, &s));
    EXPECT_STREQ(s, "text");
    const uint8_t *bp = nullptr;
    size_t         bl = 0;
    EXPECT_TRUE(M_hash_multi_u64_get_bin(h, 5, &bp, &bl));
    // The zero in the middle shows that the block is kept by its length of 3 and is not cut short
    // like a C string.
    EXPECT_EQ(std::vector<uint8_t>(bp, bp + bl), std::vector<uint8_t>({1, 0, 2}));
    void *vp = nullptr;
    EXPECT_TRUE(M_hash_multi_u64_get_vp(h, 6, &vp));
    EXPECT_EQ(vp, h);

    // a byte block of length 0 reads as NULL with length 0
    ASSERT_TRUE(M_hash_multi_u64_insert_bin(h, 5, nullptr, 0));
    // Starts at a non-zero value, and bp still points at the earlier block, so the checks below
    // prove that both outputs were written.
    bl = 9;
    EXPECT_TRUE(M_hash_multi_u64_get_bin(h, 5, &bp, &bl));
    EXPECT_EQ(bp, nullptr);
    EXPECT_EQ(bl, 0u);

    // a NULL string is stored as an empty one
    ASSERT_TRUE(M_hash_multi_u64_insert_str(h, 4, nullptr));
    EXPECT_TRUE(M_hash_multi_u64_get_str(h, 4, &s));
    EXPECT_STREQ(s, "");
    M_hash_multi_destroy(h);
}

TEST(HashMulti, PointerFreeCallbacks)
{
    g_freed.clear();
    int             a = 0, b = 0, c = 0;
    M_hash_multi_t *h = M_hash_multi_create(M_HASH_MULTI_NONE);
    ASSERT_TRUE(M_hash_multi_u64_insert_vp(h, 1, &a, record_free));

    // a NULL pointer is refused before the old value is touched
    EXPECT_FALSE(M_hash_multi_u64_insert_vp(h, 1, nullptr, record_free));
    EXPECT_TRUE(g_freed.empty());
    void *vp = nullptr;
    EXPECT_TRUE(M_hash_multi_u64_get_vp(h, 1, &vp));
    EXPECT_EQ(vp, &a);

    // replacing calls the old value's callback once
    ASSERT_TRUE(M_hash_multi_u64_insert_vp(h, 1, &b, record_free));
    EXPECT_EQ(g_freed, std::vector<void *>({&a}));

    // removing without freeing does not call it; the record goes with the key
    EXPECT_TRUE(M_hash_multi_u64_remove(h, 1, false));
    EXPECT_EQ(g_freed.size(), 1u);
    EXPECT_FALSE(M_hash_multi_u64_remove(h, 1, true));

    // an integer replacing a pointer frees it; destroy frees what is left
    ASSERT_TRUE(M_hash_multi_str_insert_vp(h, "p", &c, record_free));
    ASSERT_TRUE(M_hash_multi_str_insert_vp(h, "q", &b, record_free));
    // Only &b is released here, because key 1 gave up its own &b without a callback. &c stays
    // owned by "p" until the map is destroyed.
    ASSERT_TRUE(M_hash_multi_str_insert_int(h, "q", 1));
    EXPECT_EQ(g_freed, std::vector<void *>({&a, &b}));
    M_hash_multi_destroy(h);
    EXPECT_EQ(g_freed, std::vector<void *>({&a, &b, &c}));
}

TEST(HashMulti, KeySpaces)
{
    M_hash_multi_t *h = M_hash_multi_create(M_HASH_MULTI_NONE);
    // Integer key 5 and string key "5" must live side by side; if they shared one space, the
    // second insert would overwrite 1 with 2.
    ASSERT_TRUE(M_hash_multi_u64_insert_int(h, 5, 1));
    ASSERT_TRUE(M_hash_multi_str_insert_int(h, "5", 2));
    int64_t v = 0;
    EXPECT_TRUE(M_hash_multi_u64_get_int(h, 5, &v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(M_hash_multi_str_get_int(h, "5", &v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(M_hash_multi_str_insert_int(h, "", 1));
    EXPECT_FALSE(M_hash_multi_str_insert_int(h, nullptr, 1));
    EXPECT_EQ(M_hash_multi_str_type(h, "amount"), M_HASH_MULTI_TYPE_UNKNOWN);
    ASSERT_TRUE(M_hash_multi_str_insert_str(h, "Amount", "1.00"));
    EXPECT_EQ(M_hash_multi_str_type(h, "AMOUNT"), M_HASH_MULTI_TYPE_UNKNOWN);
    M_hash_multi_destroy(h);

    h = M_hash_multi_create(M_HASH_MULTI_CASECMP);
    ASSERT_TRUE(M_hash_multi_str_insert_str(h, "Amount", "1.00"));
    // With CASECMP this replaces the string under "Amount" instead of adding a second entry. The
    // removal by a third spelling then leaves nothing behind, which shows there was only one
    // entry.
    ASSERT_TRUE(M_hash_multi_str_insert_bool(h, "AMOUNT", false));
    EXPECT_EQ(M_hash_multi_str_type(h, "amount"), M_HASH_MULTI_TYPE_BOOL);
    EXPECT_TRUE(M_hash_multi_str_remove(h, "aMOUNT", true));
    EXPECT_EQ(M_hash_multi_str_type(h, "Amount"), M_HASH_MULTI_TYPE_UNKNOWN);
    M_hash_multi_destroy(h);

    // NULL map
    EXPECT_FALSE(M_hash_multi_u64_insert_int(nullptr, 1, 1));
    EXPECT_EQ(M_hash_multi_u64_type(nullptr, 1), M_HASH_MULTI_TYPE_UNKNOWN);
    M_hash_multi_destroy(nullptr);
}

TEST(HashMulti, Objects)
{
    EXPECT_EQ(M_hash_multi_create_object(M_HASH_MULTI_TYPE_STR, nullptr, 0), nullptr);
    int64_t                n = -7;
    M_hash_multi_object_t *o = M_hash_multi_create_object(M_HASH_MULTI_TYPE_INT, &n, sizeof(n));
    int64_t                r = 0;
    EXPECT_TRUE(M_hash_multi_get_object_int(o, &r));
    EXPECT_EQ(r, -7);
    const char *s = "x";
    EXPECT_FALSE(M_hash_multi_get_object_str(o, &s));
    EXPECT_STREQ(s, "x");
    // a byte-block read without a length output clears its data output
    const uint8_t *bp = reinterpret_cast<const uint8_t *>(s);
    EXPECT_FALSE(M_hash_multi_get_object_bin(o, &bp, nullptr));
    EXPECT_EQ(bp, nullptr);
    M_hash_multi_destroy_object(o, record_free);

    g_freed.clear();
    int   x = 0;
    // A pointer object is built from the address of the pointer variable, with the size of a
    // pointer. The callback must therefore receive &x, the stored pointer, and not &p.
    void *p = &x;
    o       = M_hash_multi_create_object(M_HASH_MULTI_TYPE_VP, &p, sizeof(p));
    M_hash_multi_destroy_object(o, record_free);
    EXPECT_EQ(g_freed, std::vector<void *>({&x}));
    M_hash_multi_destroy_object(nullptr, record_free);
}

} // namespace
