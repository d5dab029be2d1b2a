/*
 * Runs the library's two sorts, its binary search and its ready-made comparison functions against
 * small fixed cases and against the standard library on generated input. Generated lists come from
 * make_input with a fixed seed, so a failure repeats on the next run. Each sort gets its own copy
 * of a list and the result is compared with std::sort or std::stable_sort; searches are checked
 * against std::lower_bound and std::upper_bound on the same sorted vector. The comparison
 * functions defined here receive pointers to elements plus the caller's thunk pointer, which one
 * of them uses to count calls.
 */
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct rec {
    int key;
    int seq;
};

// A non-null thunk must point to an int, which goes up by one per call; InsertIdxEdgeCases reads
// it to learn how many comparisons a lookup took.
int cmp_int(const void *a, const void *b, void *thunk)
{
    if (thunk != nullptr)
        ++*static_cast<int *>(thunk);
    int x = *static_cast<const int *>(a);
    int y = *static_cast<const int *>(b);
    // Gives -1, 0 or 1. Subtracting y from x instead could overflow for ints far apart, such as
    // INT_MIN and 1.
    return (x > y) - (x < y);
}

// Looks at key alone, so records with equal keys tie whatever their seq; the stability tests then
// read seq to see in which order the ties came out.
int cmp_rec(const void *a, const void *b, void *)
{
    int x = static_cast<const rec *>(a)->key;
    int y = static_cast<const rec *>(b)->key;
    return (x > y) - (x < y);
}

// Reads just the first 8 bytes of an element, so it also orders the 16-byte pairs below by their
// first word and leaves the second as payload.
int cmp_u64_plain(const void *a, const void *b, void *)
{
    uint64_t x = *static_cast<const uint64_t *>(a);
    uint64_t y = *static_cast<const uint64_t *>(b);
    return (x > y) - (x < y);
}

// 3-byte elements: exercise the byte-wise swap (size not a multiple of 8).
struct tri {
    unsigned char b[3];
};

int cmp_tri(const void *a, const void *b, void *)
{
    return std::memcmp(a, b, 3);
}

// Builds n ints in the order picked by shape. Shapes 0 and 4 alone draw from rng, so the sequence
// of calls decides what later calls get. Shape 5 with n = 6 gives 6, 1, 4, 3, 2, 5: falling values
// at even places, rising ones at odd places.
std::vector<int> make_input(size_t n, int shape, std::mt19937 &rng)
{
    std::vector<int> v(n);
    for (size_t i = 0; i < n; i++) {
        switch (shape) {
            case 0: v[i] = static_cast<int>(rng() % 1000); break;        // random
            case 1: v[i] = static_cast<int>(i); break;                   // sorted
            case 2: v[i] = static_cast<int>(n - i); break;               // reversed
            case 3: v[i] = 7; break;                                     // all equal
            case 4: v[i] = static_cast<int>(rng() % 3); break;           // few distinct
            case 5: v[i] = static_cast<int>(i % 2 ? i : n - i); break;   // organ pipe-ish
            default: v[i] = static_cast<int>(i < n - 1 ? n - i : 1); break; // descending, last two equal
        }
    }
    return v;
}

// Shared by the sort comparison and the binary search test. Size 0 passes an empty vector, whose
// data() may be null.
const size_t sizes[] = {0, 1, 2, 5, 6, 7, 8, 9, 39, 40, 41, 42, 100, 1000, 5000};

TEST(Sort, QsortAndMergesortAgreeWithStdSort)
{
    std::mt19937 rng(12345);
    for (size_t n : sizes) {
        for (int shape = 0; shape < 7; shape++) {
            std::vector<int> in = make_input(n, shape, rng);
            std::vector<int> want = in;
            // Equal ints can't be told apart, so the sorted result is unique and std::sort is a
            // fair reference even though it isn't stable.
            std::sort(want.begin(), want.end());

            std::vector<int> q = in;
            M_sort_qsort(q.data(), q.size(), sizeof(int), cmp_int, nullptr);
            EXPECT_EQ(q, want) << "qsort n=" << n << " shape=" << shape;

            std::vector<int> m = in;
            M_sort_mergesort(m.data(), m.size(), sizeof(int), cmp_int, nullptr);
            EXPECT_EQ(m, want) << "mergesort n=" << n << " shape=" << shape;
        }
    }
}

TEST(Sort, QsortWordAndByteSwaps)
{
    std::mt19937 rng(7);
    for (size_t n : {6u, 7u, 8u, 40u, 41u, 300u}) {
        // 8-byte aligned elements of 8 and 16 bytes, and 3-byte elements.
        std::vector<uint64_t> w(n);
        for (auto &x : w)
            x = rng() % 50;
        std::vector<uint64_t> wsorted = w;
        std::sort(wsorted.begin(), wsorted.end());
        M_sort_qsort(w.data(), n, sizeof(uint64_t), cmp_u64_plain, nullptr);
        EXPECT_EQ(w, wsorted);

        // Each 16-byte element is a word and its triple, such as 7 and 21. A swap that moved just
        // half of an element would break that relation even if the first words came out in order.
        std::vector<uint64_t> pairs(n * 2);
        for (size_t i = 0; i < n; i++) {
            pairs[i * 2]     = rng() % 50;
            pairs[i * 2 + 1] = pairs[i * 2] * 3;
        }
        // The count is n elements of 16 bytes, not the n * 2 words of the vector.
        M_sort_qsort(pairs.data(), n, 16, cmp_u64_plain, nullptr);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(pairs[i * 2 + 1], pairs[i * 2] * 3) << "element torn apart";
            if (i > 0) {
                EXPECT_LE(pairs[(i - 1) * 2], pairs[i * 2]);
            }
        }

        std::vector<tri> t(n);
        // With four values for the first byte, ties are frequent and the random second byte has to
        // settle them; the third is the same throughout.
        for (auto &x : t)
            x = tri{{static_cast<unsigned char>(rng() % 4), static_cast<unsigned char>(rng()), 9}};
        M_sort_qsort(t.data(), n, sizeof(tri), cmp_tri, nullptr);
        EXPECT_TRUE(std::is_sorted(t.begin(), t.end(), [](const tri &a, const tri &b) {
            return std::memcmp(a.b, b.b, 3) < 0;
        }));
    }
}

// The seq field holds the original index. Five possible keys over at least seven records guarantee
// repeats, so there are ties whose order can be checked.
TEST(Sort, MergesortIsStable)
{
    std::mt19937 rng(99);
    for (size_t n : {7u, 41u, 1000u}) {
        std::vector<rec> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = rec{static_cast<int>(rng() % 5), static_cast<int>(i)};
        std::vector<rec> want = v;
        // A stable order is unique for a given input, which is why seq can be compared record by
        // record and not just the keys.
        std::stable_sort(want.begin(), want.end(), [](const rec &a, const rec &b) { return a.key < b.key; });
        M_sort_mergesort(v.data(), n, sizeof(rec), cmp_rec, nullptr);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(v[i].key, want[i].key);
            EXPECT_EQ(v[i].seq, want[i].seq);
        }
    }
}

// Calls with a null array, no comparison function, a zero element size or a single element must
// leave the data as it was. A sort that ran anyway would turn 3, 1, 2 into 1, 2, 3 and change both
// values checked.
TEST(Sort, RefusalsDoNothing)
{
    int v[] = {3, 1, 2};
    M_sort_qsort(nullptr, 3, sizeof(int), cmp_int, nullptr);
    M_sort_qsort(v, 3, sizeof(int), nullptr, nullptr);
    M_sort_mergesort(v, 3, 0, cmp_int, nullptr);
    M_sort_mergesort(v, 1, sizeof(int), cmp_int, nullptr);
    EXPECT_EQ(v[0], 3);
    EXPECT_EQ(v[1], 1);
    int key = 1;
    // The value 99 is no valid index here; it must still be there after the failed searches, which
    // shows that they don't write to idx.
    size_t idx = 99;
    EXPECT_FALSE(M_sort_binary_search(nullptr, 3, sizeof(int), &key, false, cmp_int, nullptr, &idx));
    EXPECT_FALSE(M_sort_binary_search(v, 3, sizeof(int), nullptr, false, cmp_int, nullptr, &idx));
    // Without a comparison function the insertion point is the element count, 3, that is, the end
    // of the array.
    EXPECT_EQ(M_sort_binary_insert_idx(v, 3, sizeof(int), &key, false, nullptr, nullptr), 3u);
    EXPECT_EQ(M_sort_binary_insert_idx(v, 0, sizeof(int), &key, true, cmp_int, nullptr), 0u);
    EXPECT_FALSE(M_sort_binary_search(v, 0, sizeof(int), &key, false, cmp_int, nullptr, &idx));
    EXPECT_EQ(idx, 99u);
}

// For a sorted list and a key, lo is the first equal element and hi the place just after the last
// one. In 1, 3, 5, 5, 5, 9 the key 5 gives lo = 2 and hi = 5; lo == hi means the key is absent.
// The stable search must return lo and the stable insertion hi.
TEST(Sort, BinarySearchAgreesWithLowerUpperBound)
{
    std::mt19937 rng(4242);
    for (size_t n : sizes) {
        for (int shape : {0, 1, 3, 4}) {
            std::vector<int> v = make_input(n, shape, rng);
            std::sort(v.begin(), v.end());
            // Longer lists step the key by 37 to limit the number of lookups; those of up to 100
            // elements try each key from -1 to 1001.
            for (int key = -1; key <= 1001; key += (n > 100 ? 37 : 1)) {
                auto lo = std::lower_bound(v.begin(), v.end(), key) - v.begin();
                auto hi = std::upper_bound(v.begin(), v.end(), key) - v.begin();
                bool present = lo != hi;

                size_t idx = SIZE_MAX;
                // ASSERT leaves the test on a mismatch, so idx, still SIZE_MAX after a miss, is
                // not used as an index further down.
                ASSERT_EQ(M_sort_binary_search(v.data(), n, sizeof(int), &key, true, cmp_int, nullptr, &idx), present);
                if (present) {
                    EXPECT_EQ(idx, static_cast<size_t>(lo)) << "stable search n=" << n << " key=" << key;
                }
                EXPECT_EQ(M_sort_binary_insert_idx(v.data(), n, sizeof(int), &key, true, cmp_int, nullptr),
                          static_cast<size_t>(hi))
                    << "stable insert n=" << n << " key=" << key;

                // Unstable: any equal element, and an insertion point that keeps the order.
                idx = SIZE_MAX;
                ASSERT_EQ(M_sort_binary_search(v.data(), n, sizeof(int), &key, false, cmp_int, nullptr, &idx), present);
                if (present) {
                    EXPECT_EQ(v[idx], key);
                }
                // Any place from lo to hi keeps the list sorted, so the unstable variant is held
                // to that range and not to one value.
                size_t ins = M_sort_binary_insert_idx(v.data(), n, sizeof(int), &key, false, cmp_int, nullptr);
                EXPECT_GE(ins, static_cast<size_t>(lo));
                EXPECT_LE(ins, static_cast<size_t>(hi));
            }
        }
    }
}

// Fixes exact results, also for unstable lookups where several answers would keep the order.
TEST(Sort, InsertIdxEdgeCases)
{
    int v[] = {1, 3, 5, 5, 5, 9};
    int calls = 0;
    int key = 10;
    // One comparison is enough when the key is checked against the last element first: 10 is above
    // 9, so it goes to index 6.
    EXPECT_EQ(M_sort_binary_insert_idx(v, 6, sizeof(int), &key, false, cmp_int, &calls), 6u);
    EXPECT_EQ(calls, 1) << "appending in order costs one comparison";

    key = 9;
    // Key 9 equals the last element and goes behind it, at 6, though 5 would be sorted too. Key 1
    // below equals the first element and goes in front of it, at 0.
    EXPECT_EQ(M_sort_binary_insert_idx(v, 6, sizeof(int), &key, false, cmp_int, nullptr), 6u);
    key = 5;
    EXPECT_EQ(M_sort_binary_insert_idx(v, 6, sizeof(int), &key, true, cmp_int, nullptr), 5u);
    size_t idx = 0;
    EXPECT_TRUE(M_sort_binary_search(v, 6, sizeof(int), &key, true, cmp_int, nullptr, &idx));
    EXPECT_EQ(idx, 2u);
    key = 1;
    EXPECT_EQ(M_sort_binary_insert_idx(v, 6, sizeof(int), &key, false, cmp_int, nullptr), 0u);
    EXPECT_TRUE(M_sort_binary_search(v, 6, sizeof(int), &key, false, cmp_int, nullptr, &idx));
    EXPECT_EQ(idx, 0u);
    key = 0;
    EXPECT_FALSE(M_sort_binary_search(v, 6, sizeof(int), &key, false, cmp_int, nullptr, &idx));
}

TEST(Sort, StableInsertKeepsArrivalOrder)
{
    std::vector<rec> arr;
    for (int seq = 1; seq <= 3; seq++) {
        rec    x{42, seq};
        // The first round passes an empty vector and must get 0. With equal keys throughout, the
        // stable insertion point is the current end, so the records land at 0, 1 and 2.
        size_t at = M_sort_binary_insert_idx(arr.data(), arr.size(), sizeof(rec), &x, true, cmp_rec, nullptr);
        arr.insert(arr.begin() + static_cast<long>(at), x);
    }
    ASSERT_EQ(arr.size(), 3u);
    EXPECT_EQ(arr[0].seq, 1);
    EXPECT_EQ(arr[1].seq, 2);
    EXPECT_EQ(arr[2].seq, 3);
    // The seq of 0 matches no stored record, which is fine because cmp_rec ignores it; the stable
    // search then returns the first of the three ties.
    rec    k{42, 0};
    size_t idx = 9;
    EXPECT_TRUE(M_sort_binary_search(arr.data(), arr.size(), sizeof(rec), &k, true, cmp_rec, nullptr, &idx));
    EXPECT_EQ(idx, 0u);
}

// The functions get the address of a slot that holds a string pointer, as a sort over an array of
// char pointers would pass it, not the string itself.
TEST(SortCompar, Strings)
{
    const char *a = "apple", *B = "Banana", *n = nullptr, *e = "";
    struct {
        const char *const *x;
        const char *const *y;
        int                str, casecmp;
    } cases[] = {
        {&a, &B, 1, -1},  // 'a' > 'B' by bytes, apple < banana ignoring case
        {&B, &a, -1, 1},
        {&n, &e, 0, 0},   // NULL counts as ""
        {&a, &a, 0, 0},
    };
    // Only the sign of a comparison result has a meaning, so it is reduced to -1, 0 or 1 before it
    // is checked or negated for the descending variants.
    auto sgn = [](int v) { return (v > 0) - (v < 0); };
    for (const auto &c : cases) {
        EXPECT_EQ(sgn(M_sort_compar_str(c.x, c.y, nullptr)), c.str);
        EXPECT_EQ(sgn(M_sort_compar_str_desc(c.x, c.y, nullptr)), -c.str);
        EXPECT_EQ(sgn(M_sort_compar_str_casecmp(c.x, c.y, nullptr)), c.casecmp);
        EXPECT_EQ(sgn(M_sort_compar_str_casecmp_desc(c.x, c.y, nullptr)), -c.casecmp);
    }

    const char *list[] = {"pear", "Apple", "apple", "fig"};
    // Moves the pointers in the list, not the characters. 'A' is 65 and 'a' is 97, so "Apple"
    // comes before "apple".
    M_sort_qsort(list, 4, sizeof(char *), M_sort_compar_str, nullptr);
    EXPECT_STREQ(list[0], "Apple");
    EXPECT_STREQ(list[1], "apple");
    EXPECT_STREQ(list[3], "pear");
}

TEST(SortCompar, U64AndPointers)
{
    // The elements are pointers to numbers, so the comparison follows two levels: from slot to
    // pointer to value. Both a null slot and a slot holding null are tried.
    uint64_t        v1 = 5, v2 = 70;
    const uint64_t *p1 = &v1, *p2 = &v2, *pn = nullptr;
    EXPECT_LT(M_sort_compar_u64(&p1, &p2, nullptr), 0);
    EXPECT_GT(M_sort_compar_u64_desc(&p1, &p2, nullptr), 0);
    EXPECT_GT(M_sort_compar_u64(&p1, nullptr, nullptr), 0); // NULL counts as 0
    EXPECT_EQ(M_sort_compar_u64(&pn, nullptr, nullptr), 0);

    // Both addresses lie in one array, so their order is defined: x[0] is below x[1].
    int   x[2];
    void *s1 = &x[0], *s2 = &x[1];
    EXPECT_LT(M_sort_compar_vp(&s1, &s2, nullptr), 0);
    EXPECT_GT(M_sort_compar_vp_desc(&s1, &s2, nullptr), 0);
    EXPECT_LT(M_sort_compar_vp(nullptr, &s1, nullptr), 0);
    EXPECT_GT(M_sort_compar_vp_desc(nullptr, &s1, nullptr), 0);
    // The same slot compares equal without being read (the address is bogus).
    const void *bogus = reinterpret_cast<const void *>(static_cast<uintptr_t>(0x10));
    EXPECT_EQ(M_sort_compar_vp(bogus, bogus, nullptr), 0);
}

// a and a2 wrap the same bytes in separate blocks, so a result of 0 shows that contents count and
// not addresses. Blob c holds the first two bytes of a and must still differ. For unequal blobs
// just the inequality is checked, not which one comes first.
TEST(SortCompar, WrappedBlobs)
{
    const unsigned char d1[] = {1, 2, 3}, d2[] = {1, 2, 4}, d3[] = {1, 2};
    unsigned char *a = M_bin_wrap(d1, 3), *a2 = M_bin_wrap(d1, 3), *b = M_bin_wrap(d2, 3), *c = M_bin_wrap(d3, 2);
    unsigned char *none = nullptr;
    EXPECT_EQ(M_sort_compar_binwraped(&a, &a2, nullptr), 0);
    EXPECT_NE(M_sort_compar_binwraped(&a, &b, nullptr), 0);
    EXPECT_NE(M_sort_compar_binwraped(&a, &c, nullptr), 0);
    // A slot holding null and a null slot both sort before a real blob.
    EXPECT_LT(M_sort_compar_binwraped(&none, &a, nullptr), 0);
    EXPECT_LT(M_sort_compar_binwraped(nullptr, &a, nullptr), 0);
    EXPECT_EQ(M_sort_compar_binwraped(&none, &none, nullptr), 0);
    M_free(a);
    M_free(a2);
    M_free(b);
    M_free(c);
}

} // namespace
