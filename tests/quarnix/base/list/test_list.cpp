// Dynamic lists and the typed lists.
#include <gtest/gtest.h>

#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_str.h>

#include "quarnix/base/list/m_list_int.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Shared by counting_dup and counting_free. The test that uses them sets both to zero after
// creating its list and before the first insert, so its totals start from a known point.
int g_dups  = 0;
int g_frees = 0;

// Fills two callback slots of the same list, so a copy made through either one raises the same
// counter. It copies with M_strdup, which lets counting_free release the result with M_free.
void *counting_dup(const void *p)
{
    g_dups++;
    return M_strdup(static_cast<const char *>(p));
}

void counting_free(void *p)
{
    g_frees++;
    M_free(p);
}

// Reads by index, so the result is in the order the caller sees, for a stack list newest first.
// The strings are copied, which keeps the result valid after the list changes or is destroyed.
std::vector<std::string> items(const M_list_str *l)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < M_list_str_len(l); i++)
        out.emplace_back(M_list_str_at(l, i));
    return out;
}

// Expects each insert to be accepted, so a value the list would refuse, such as a repeat in a set,
// must not be passed here. EXPECT is used because an ASSERT macro needs a void function. The
// caller destroys the list.
M_list_str *make(uint32_t flags, std::initializer_list<const char *> vals)
{
    M_list_str *l = M_list_str_create(flags);
    for (const char *v : vals)
        EXPECT_TRUE(M_list_str_insert(l, v));
    return l;
}

using SV = std::vector<std::string>;

} // namespace

TEST(List, CreateRefusals)
{
    // The compare function alone is set. The duplicate and free slots stay null, which the
    // accepted rows below show is enough for creation.
    M_list_callbacks eq = {M_sort_compar_str, nullptr, nullptr, nullptr};
    // Sorting needs a compare function and does not combine with stack order. A set that compares
    // by value needs one as well, while a set that compares by pointer works without callbacks.
    struct {
        const M_list_callbacks *cb;
        uint32_t                flags;
        bool                    ok;
    } cases[] = {
        {nullptr, M_LIST_SORTED, false},
        {&eq, M_LIST_SORTED | M_LIST_STACK, false},
        {nullptr, M_LIST_SET_VAL, false},
        {nullptr, M_LIST_SET_PTR, true},
        {&eq, M_LIST_SORTED | M_LIST_SET_VAL, true},
        {nullptr, M_LIST_STACK, true},
    };
    for (const auto &c : cases) {
        M_list *l = M_list_create(c.cb, c.flags);
        EXPECT_EQ(l != nullptr, c.ok) << c.flags;
        // Reached for the refused rows too, where l is null, so destroy has to accept a null list.
        M_list_destroy(l, true);
    }
    // A null list reads as empty and refuses inserts, so callers can skip their own null check for
    // these three calls.
    EXPECT_EQ(M_list_len(nullptr), 0U);
    EXPECT_FALSE(M_list_insert(nullptr, "x"));
    EXPECT_EQ(M_list_at(nullptr, 0), nullptr);
}

TEST(List, StackOrder)
{
    // Index 0 is the newest value in a stack list: after inserting a, b, c the caller sees c, b,
    // a.
    M_list_str *l = make(M_LIST_STR_STACK, {"a", "b", "c"});
    EXPECT_STREQ(M_list_str_first(l), "c");
    EXPECT_STREQ(M_list_str_last(l), "a");
    EXPECT_STREQ(M_list_str_at(l, 1), "b");
    // Taking a value out passes its memory to the caller, hence the M_free once it has been
    // compared.
    char *t = M_list_str_take_first(l);
    EXPECT_STREQ(t, "c");
    M_free(t);
    EXPECT_EQ(items(l), (SV{"b", "a"}));
    // swap 0,1 exchanges the two newest
    M_list_str_insert(l, "c");
    EXPECT_TRUE(M_list_str_swap(l, 0, 1));
    EXPECT_EQ(items(l), (SV{"b", "c", "a"}));
    // Three values are present, so index 3 is one past the end and is refused. Swapping an index
    // with itself also returns false, although nothing would have to move.
    EXPECT_FALSE(M_list_str_swap(l, 0, 3));
    EXPECT_FALSE(M_list_str_swap(l, 1, 1));
    // insert_at on a stack: 0 is the newest, 3 (beyond) the oldest
    EXPECT_TRUE(M_list_str_insert_at(l, "new", 0));
    // An insert position past the end is clamped to it, so 100 acts like 4, the length at this
    // point.
    EXPECT_TRUE(M_list_str_insert_at(l, "old", 100));
    EXPECT_EQ(items(l), (SV{"new", "b", "c", "a", "old"}));
    // Reports where an insert would land without adding anything: 0, as a stack takes new values
    // at the front. The list still holds five values afterwards.
    EXPECT_EQ(M_list_str_insert_idx(l, "x"), 0U);
    // a range in caller indexes
    EXPECT_TRUE(M_list_str_remove_range(l, 1, 2));
    EXPECT_EQ(items(l), (SV{"new", "a", "old"}));
    M_list_str_destroy(l);
}

// Counts callback calls to show when a set looks for an equal value: before it copies. A refused
// insert therefore costs no copy and leaves nothing to free.
TEST(List, SetRefusesWithoutDuplicating)
{
    M_list_callbacks cb = {M_sort_compar_str, counting_dup, counting_dup, counting_free};
    M_list          *l  = M_list_create(&cb, M_LIST_SET_VAL);
    g_dups = g_frees = 0;
    EXPECT_TRUE(M_list_insert(l, "a"));
    EXPECT_FALSE(M_list_insert(l, "a"));
    // Still one copy after two inserts. A copy made before the membership check would give two
    // here, and one free for throwing it away.
    EXPECT_EQ(g_dups, 1);
    EXPECT_EQ(g_frees, 0);
    // Giving a position does not get round the set rule; the equal value is refused here as well.
    EXPECT_FALSE(M_list_insert_at(l, "a", 0));
    EXPECT_EQ(M_list_len(l), 1U);
    // Passing true releases the stored values through the free callback, so the single copy made
    // above accounts for the single free.
    M_list_destroy(l, true);
    EXPECT_EQ(g_frees, 1);

    // identity sets compare pointers only
    const char *p = "x";
    // Same text as p but held in the string's own storage, so its address differs and the pointer
    // set accepts it as a new value.
    std::string q = "x";
    M_list     *s = M_list_create(nullptr, M_LIST_SET_PTR);
    EXPECT_TRUE(M_list_insert(s, p));
    EXPECT_FALSE(M_list_insert(s, p));
    EXPECT_TRUE(M_list_insert(s, q.c_str()));
    // Passing false leaves the values alone. They belong to the literal and to q, not to the list.
    M_list_destroy(s, false);
}

TEST(List, RemoveValAndReplaceVal)
{
    // Each row gives the input, the value to match, the match type, the expected return value and
    // what must be left. The first row already shows which match goes: dropping the last a of a,
    // b, a leaves a, b, while dropping the first would leave b, a.
    struct {
        std::initializer_list<const char *> in;
        const char                         *val;
        uint32_t                            type;
        size_t                              removed;
        SV                                  want;
    } cases[] = {
        {{"a", "b", "a"}, "a", M_LIST_STR_MATCH_VAL, 1, {"a", "b"}},
        {{"a", "b", "a"}, "a", M_LIST_STR_MATCH_ALL, 2, {"b"}},
        {{"a", "b", "a"}, "z", M_LIST_STR_MATCH_ALL, 0, {"a", "b", "a"}},
    };
    for (const auto &c : cases) {
        M_list_str *l = make(M_LIST_STR_NONE, c.in);
        EXPECT_EQ(M_list_str_remove_val(l, c.val, c.type), c.removed);
        EXPECT_EQ(items(l), c.want);
        M_list_str_destroy(l);
    }
    // The last match is removed on an unsorted list: check by identity.
    M_list     *l = M_list_create(nullptr, M_LIST_NONE);
    const char *a = "a";
    const char *b = "b";
    M_list_insert(l, a);
    M_list_insert(l, b);
    M_list_insert(l, a);
    // Both a entries are the same pointer, yet one is removed, because the match type does not ask
    // for all of them. The entry at index 2 goes, leaving a and b at 0 and 1.
    EXPECT_EQ(M_list_remove_val(l, a, M_LIST_MATCH_PTR), 1U);
    EXPECT_EQ(M_list_at(l, 0), a);
    EXPECT_EQ(M_list_at(l, 1), b);
    M_list_destroy(l, false);

    M_list_str *r = make(M_LIST_STR_NONE, {"a", "b", "a", "c"});
    // Replacing a value with an equal one counts as no change, so the result is 0 even though two
    // entries match.
    EXPECT_EQ(M_list_str_replace_val(r, "a", "a", M_LIST_STR_MATCH_ALL), 0U);
    // A single replacement picks the last match, as removal does: index 2 becomes x and index 0
    // stays a. The call with MATCH_ALL below then finds just that one left and returns 1.
    EXPECT_EQ(M_list_str_replace_val(r, "a", "x", M_LIST_STR_MATCH_VAL), 1U);
    EXPECT_EQ(items(r), (SV{"a", "b", "x", "c"}));
    EXPECT_EQ(M_list_str_replace_val(r, "a", "x", M_LIST_STR_MATCH_ALL), 1U);
    EXPECT_EQ(items(r), (SV{"x", "b", "x", "c"}));
    M_list_str_destroy(r);

    M_list_str *sr = make(M_LIST_STR_SORTASC, {"b", "a", "a", "c"});
    // On a sorted list a replacement is moved to where the new value sorts. The list starts as a,
    // a, b, c; both a entries become d and end up after c, so the order holds.
    EXPECT_EQ(M_list_str_replace_val(sr, "a", "d", M_LIST_STR_MATCH_ALL), 2U);
    EXPECT_EQ(items(sr), (SV{"b", "c", "d", "d"}));
    M_list_str_destroy(sr);

    // a set only loses the matches when the new value is present
    M_list_str *st = make(M_LIST_STR_SET, {"a", "b"});
    // The return value counts the match that was dropped, although no new b was stored. Storing it
    // would have put two equal values in the set.
    EXPECT_EQ(M_list_str_replace_val(st, "a", "b", M_LIST_STR_MATCH_VAL), 1U);
    EXPECT_EQ(items(st), (SV{"b"}));
    M_list_str_destroy(st);
}

TEST(List, RangesAndPositions)
{
    M_list_str *l = make(M_LIST_STR_NONE, {"0", "1", "2", "3", "4"});
    // The start must be a valid index, so 5 is refused on five values, and so is an end before the
    // start. An end past the last index is clamped: 1 to 100 removes indexes 1 to 4.
    EXPECT_FALSE(M_list_str_remove_range(l, 5, 6));
    EXPECT_FALSE(M_list_str_remove_range(l, 3, 2));
    EXPECT_TRUE(M_list_str_remove_range(l, 1, 100));
    EXPECT_EQ(items(l), (SV{"0"}));
    M_list_str_destroy(l);

    l = make(M_LIST_STR_NONE, {"a", "b", "c"});
    EXPECT_TRUE(M_list_str_insert_at(l, "v", 100));
    EXPECT_TRUE(M_list_str_insert_at(l, "w", 0));
    EXPECT_EQ(items(l), (SV{"w", "a", "b", "c", "v"}));
    // Index 2 holds b at this point. Unlike insert_at, replace_at does not clamp, so 5, the
    // length, is refused.
    EXPECT_TRUE(M_list_str_replace_at(l, "B", 2));
    EXPECT_FALSE(M_list_str_replace_at(l, "B", 5));
    // An unsorted list appends, so the predicted index equals the current length of 5.
    EXPECT_EQ(M_list_str_insert_idx(l, "zz"), 5U);
    size_t idx = 0;
    EXPECT_TRUE(M_list_str_index_of(l, "B", M_LIST_STR_MATCH_VAL, &idx));
    EXPECT_EQ(idx, 2U);
    EXPECT_FALSE(M_list_str_index_of(l, "q", M_LIST_STR_MATCH_VAL, &idx));
    // Starting from w, a, B, c, v the first two calls leave a, B, c, and index 1 is then B. The
    // order matters, since each removal at the front shifts the later indexes down by one.
    EXPECT_TRUE(M_list_str_remove_first(l));
    EXPECT_TRUE(M_list_str_remove_last(l));
    EXPECT_TRUE(M_list_str_remove_at(l, 1));
    EXPECT_EQ(items(l), (SV{"a", "c"}));
    // Two values remain, so index 2 is out of range and gives null.
    EXPECT_EQ(M_list_str_at(l, 2), nullptr);
    M_list_str_destroy(l);

    l = make(M_LIST_STR_SORTASC, {"b"});
    // Position 0 is where a would sort anyway, but a sorted list refuses a caller-chosen position
    // whatever the value. The swap is refused too.
    EXPECT_FALSE(M_list_str_insert_at(l, "a", 0));
    EXPECT_FALSE(M_list_str_swap(l, 0, 0));
    M_list_str_destroy(l);
}

// Checks when the storage is resized. Capacity starts at 4 and doubles when an insert finds no
// room, and it can halve as values are taken out unless M_LIST_NEVERSHRINK is set.
TEST(List, StorageGrowsAndShrinks)
{
    for (bool nevershrink : {false, true}) {
        M_list *l = M_list_create(nullptr, nevershrink ? M_LIST_NEVERSHRINK : M_LIST_NONE);
        EXPECT_EQ(M_list_int_capacity(l), 4U);
        // Small integers stand in for pointers and are not dereferenced here. Counting from 1
        // keeps null out of the list. The fifth insert takes the capacity from 4 to 8.
        for (uintptr_t i = 1; i <= 8; i++)
            M_list_insert(l, reinterpret_cast<void *>(i));
        EXPECT_EQ(M_list_int_capacity(l), 8U);
        std::vector<size_t> caps;
        while (M_list_len(l) > 0) {
            M_list_take_first(l);
            // Recorded after each take, so the eight entries belong to lengths 7 down to 0. The
            // fifth entry is length 3, where the drop to 4 shows; the capacity then stays at 4
            // even when the list is empty.
            caps.push_back(M_list_int_capacity(l));
        }
        // without flag 32 it halves when the length reaches 3
        std::vector<size_t> want = nevershrink ? std::vector<size_t>{8, 8, 8, 8, 8, 8, 8, 8}
                                               : std::vector<size_t>{8, 8, 8, 8, 4, 4, 4, 4};
        EXPECT_EQ(caps, want);
        M_list_destroy(l, false);
    }
    // Front inserts reuse the room freed by front takes.
    M_list *l = M_list_create(nullptr, M_LIST_NONE);
    for (uintptr_t i = 1; i <= 4; i++)
        M_list_insert(l, reinterpret_cast<void *>(i));
    M_list_take_first(l);
    // Three values are left in room for four, and the free slot is at the front. Using it keeps
    // the capacity at 4; the insert after that makes five values and forces the step to 8.
    M_list_insert_at(l, reinterpret_cast<void *>(9), 0);
    EXPECT_EQ(M_list_int_capacity(l), 4U);
    EXPECT_EQ(M_list_first(l), reinterpret_cast<void *>(9));
    M_list_insert(l, reinterpret_cast<void *>(10));
    EXPECT_EQ(M_list_int_capacity(l), 8U);
    M_list_destroy(l, false);
}

TEST(List, SortedStableBatchAndChangeSorting)
{
    struct item {
        int         key;
        const char *tag;
    };
    // The compare function receives pointers to the list's slots, not the stored pointers
    // themselves, hence the double indirection. The subtraction cannot overflow with keys from 0
    // to 2.
    auto by_key = [](const void *a, const void *b, void *) -> int {
        const item *x = *static_cast<const item *const *>(a);
        const item *y = *static_cast<const item *const *>(b);
        return x->key - y->key;
    };
    // Three items share key 1, and the tags make it possible to see how equal keys are ordered.
    // All of them are local variables, so the list is destroyed with false and frees none of them.
    item             x1{1, "x1"}, x2{1, "x2"}, x3{1, "x3"}, z{0, "z"}, w{2, "w"};
    M_list_callbacks cb = {by_key, nullptr, nullptr, nullptr};
    M_list          *l  = M_list_create(&cb, M_LIST_SORTED | M_LIST_STABLE);
    for (item *p : {&w, &x1, &x2, &z, &x3})
        M_list_insert(l, p);
    std::string order;
    for (size_t i = 0; i < M_list_len(l); i++)
        order += static_cast<const item *>(M_list_at(l, i))->tag;
    // Keys order the list as 0, 1, 1, 1, 2. The equal items keep the order they were inserted in,
    // x1, x2, x3, although z went in between them.
    EXPECT_EQ(order, "zx1x2x3w");
    size_t idx = 0;
    EXPECT_TRUE(M_list_index_of(l, &x3, M_LIST_MATCH_VAL, &idx));
    EXPECT_EQ(idx, 1U); // stable: the first equal element
    // A pointer match has to go past x1 and x2, which compare equal, to reach the exact item. The
    // value match above stops at index 1.
    EXPECT_TRUE(M_list_index_of(l, &x3, M_LIST_MATCH_PTR, &idx));
    EXPECT_EQ(idx, 3U);
    EXPECT_EQ(M_list_count(l, &x1, M_LIST_MATCH_VAL), 3U);
    EXPECT_EQ(M_list_count(l, &x1, M_LIST_MATCH_PTR), 1U);
    EXPECT_EQ(M_list_remove_val(l, &x2, M_LIST_MATCH_PTR), 1U);
    EXPECT_EQ(M_list_len(l), 4U);
    M_list_destroy(l, false);

    M_list_str *s = M_list_str_create(M_LIST_STR_SORTASC);
    // Between insert_begin and insert_end, new values stay in insertion order, and insert_end
    // sorts them in one go. Code that runs in between must not rely on sorted order.
    M_list_str_insert_begin(s);
    for (const char *v : {"d", "b", "a", "c"})
        M_list_str_insert(s, v);
    EXPECT_EQ(items(s), (SV{"d", "b", "a", "c"}));
    EXPECT_TRUE(M_list_str_index_of(s, "a", M_LIST_STR_MATCH_VAL, &idx)); // linear in a batch
    EXPECT_EQ(idx, 2U);
    M_list_str_insert_end(s);
    EXPECT_EQ(items(s), (SV{"a", "b", "c", "d"}));
    // The sorted list is a, b, c, d. The text bb sorts after b at 1 and before c at 2, so it would
    // go to index 2.
    EXPECT_EQ(M_list_str_insert_idx(s, "bb"), 2U);
    // Existing values are sorted again at once, and later inserts follow the new direction: bb
    // then lands between c and b.
    EXPECT_TRUE(M_list_str_change_sorting(s, M_LIST_STR_SORTDESC));
    EXPECT_EQ(items(s), (SV{"d", "c", "b", "a"}));
    M_list_str_insert(s, "bb");
    EXPECT_EQ(items(s), (SV{"d", "c", "bb", "b", "a"}));
    M_list_str_destroy(s);

    // case-insensitive stable sort keeps "B" before "b"
    s = make(M_LIST_STR_STABLE | M_LIST_STR_CASECMP, {"b", "B", "a", "b"});
    EXPECT_EQ(items(s), (SV{"a", "b", "B", "b"}));
    // Equality follows the list's own comparison, so b, B, b form one run that ignores case, and
    // its first entry is the one kept.
    M_list_str_remove_duplicates(s, M_LIST_STR_MATCH_VAL);
    EXPECT_EQ(items(s), (SV{"a", "b"}));
    M_list_str_destroy(s);
}

TEST(List, DuplicateAndMerge)
{
    M_list_str *a = make(M_LIST_STR_NONE, {"a", "b"});
    M_list_str *d = M_list_str_duplicate(a);
    EXPECT_EQ(items(d), items(a));
    // The copy holds its own strings, so the two lists can be changed and destroyed independently.
    EXPECT_NE(M_list_str_at(d, 0), M_list_str_at(a, 0));
    M_list_str *src = make(M_LIST_STR_NONE, {"b", "c", "c"});
    // The source is used up by the merge: src is reused below without being destroyed. With false,
    // b is dropped because it is already present, and the second c is dropped because the first
    // has just been added.
    M_list_str_merge(&a, src, false);
    EXPECT_EQ(items(a), (SV{"a", "b", "c"}));
    src = make(M_LIST_STR_NONE, {"b", "c"});
    // With true nothing is filtered out, so the second b stays.
    M_list_str_merge(&d, src, true);
    EXPECT_EQ(items(d), (SV{"a", "b", "b", "c"}));
    M_list_str *empty = M_list_str_create(M_LIST_STR_NONE);
    src               = make(M_LIST_STR_NONE, {"q"});
    // The destination is passed by address because the merge may replace it. An empty destination
    // ends up as the source list itself, which the pointer comparison confirms.
    M_list_str_merge(&empty, src, false);
    EXPECT_EQ(empty, src);
    M_list_str *none = nullptr;
    // A null destination works the same way, so a caller can start with no list and let the merge
    // supply one.
    M_list_str_merge(&none, M_list_str_duplicate(a), false);
    EXPECT_EQ(items(none), items(a));
    M_list_str_merge(&none, none, true); // merging into itself changes nothing
    EXPECT_EQ(items(none), items(a));

    // sorted source without duplicates: matched against the original destination only
    M_list_str *sd = make(M_LIST_STR_SORTASC, {"b", "d"});
    M_list_str *ss = make(M_LIST_STR_SORTASC, {"a", "a", "b", "c"});
    // Both a values are kept because neither was in b, d to begin with, while b is dropped.
    M_list_str_merge(&sd, ss, false);
    EXPECT_EQ(items(sd), (SV{"a", "a", "b", "c", "d"}));
    // The lists left to free here are the destinations. The merged sources are absent, as
    // destroying them as well would free their contents twice.
    for (M_list_str *l : {a, d, empty, none, sd})
        M_list_str_destroy(l);
}

TEST(ListStr, SplitAndJoin)
{
    // The last argument decides whether the empty piece between two delimiters is kept. It is
    // dropped here and kept in the second split of the same text.
    M_list_str *l = M_list_str_split(',', "a,,b", M_LIST_STR_NONE, false);
    EXPECT_EQ(items(l), (SV{"a", "b"}));
    char *j = M_list_str_join(l, ',');
    EXPECT_STREQ(j, "a,b");
    M_free(j);
    j = M_list_str_join_str(l, " - ");
    EXPECT_STREQ(j, "a - b");
    M_free(j);
    // The end index is clamped to the last value, so 1 to 9 gives just b. A start equal to the
    // length, or an end before the start, gives null instead of an empty string.
    j = M_list_str_join_range(l, ';', 1, 9);
    EXPECT_STREQ(j, "b");
    M_free(j);
    EXPECT_EQ(M_list_str_join_range(l, ';', 2, 9), nullptr);
    EXPECT_EQ(M_list_str_join_range(l, ';', 1, 0), nullptr);
    M_list_str_destroy(l);

    l = M_list_str_split(',', "a,,b", M_LIST_STR_NONE, true);
    EXPECT_EQ(items(l), (SV{"a", "", "b"}));
    M_list_str_destroy(l);
    l = M_list_str_split(',', nullptr, M_LIST_STR_NONE, true);
    // Null text splits into no values, even with empty pieces kept. Joining zero values gives
    // null, so the result has to be checked before it is used as a string.
    EXPECT_EQ(M_list_str_len(l), 0U);
    EXPECT_EQ(M_list_str_join(l, ','), nullptr);
    M_list_str_destroy(l);
    EXPECT_EQ(M_list_str_join(nullptr, ','), nullptr);
}

TEST(ListU64, TypedValues)
{
    M_list_u64 *l = M_list_u64_create(M_LIST_U64_SORTDESC);
    // Stored in descending order as 9, 5, 5, 1, which the first and last checks rely on.
    for (uint64_t v : {5, 1, 9, 5})
        M_list_u64_insert(l, v);
    EXPECT_EQ(M_list_u64_first(l), 9U);
    EXPECT_EQ(M_list_u64_last(l), 1U);
    // Index 4 is out of range and reads as 0. A stored zero looks the same, so a caller has to
    // compare the index with the length to tell them apart.
    EXPECT_EQ(M_list_u64_at(l, 4), 0U);
    EXPECT_EQ(M_list_u64_count(l, 5), 2U);
    EXPECT_EQ(M_list_u64_remove_val(l, 5, M_LIST_U64_MATCH_ALL), 2U);
    EXPECT_EQ(M_list_u64_take_first(l), 9U);
    EXPECT_EQ(M_list_u64_len(l), 1U);
    M_list_u64_destroy(l);

    l = M_list_u64_create(M_LIST_U64_SET | M_LIST_U64_STACK);
    EXPECT_TRUE(M_list_u64_insert(l, 1));
    EXPECT_FALSE(M_list_u64_insert(l, 1));
    EXPECT_TRUE(M_list_u64_insert(l, 2));
    EXPECT_EQ(M_list_u64_first(l), 2U);
    // The replacement keeps the entry's place: the caller sees 2, 1 before and 2, 3 after. Passing
    // 0 asks for a single match by value.
    EXPECT_EQ(M_list_u64_replace_val(l, 1, 3, 0), 1U);
    EXPECT_EQ(M_list_u64_last(l), 3U);
    size_t idx = 9;
    EXPECT_TRUE(M_list_u64_index_of(l, 3, &idx));
    EXPECT_EQ(idx, 1U);
    M_list_u64_destroy(l);
}

TEST(ListBin, TypedValues)
{
    const unsigned char a[] = {1, 2, 3};
    const unsigned char b[] = {0};
    M_list_bin         *l   = M_list_bin_create(M_LIST_BIN_SET);
    EXPECT_TRUE(M_list_bin_insert(l, a, sizeof(a)));
    EXPECT_FALSE(M_list_bin_insert(l, a, sizeof(a)));
    // Length is part of the value: the first two bytes of a are not equal to all three, so the set
    // takes them as a new entry.
    EXPECT_TRUE(M_list_bin_insert(l, a, 2));
    EXPECT_TRUE(M_list_bin_insert(l, b, 1));
    EXPECT_EQ(M_list_bin_len(l), 3U);
    size_t               len = 0;
    const unsigned char *p   = M_list_bin_at(l, 1, &len);
    // ASSERT stops the test here, so p[1] below is not read unless the entry really has two bytes.
    ASSERT_EQ(len, 2U);
    EXPECT_EQ(p[1], 2);
    EXPECT_EQ(M_list_bin_count(l, a, 2), 1U);
    size_t idx = 0;
    EXPECT_TRUE(M_list_bin_index_of(l, b, 1, &idx));
    EXPECT_EQ(idx, 2U);
    // The caller owns the returned bytes and frees them. The other two entries move down, so
    // removing b afterwards leaves one.
    unsigned char *t = M_list_bin_take_first(l, &len);
    ASSERT_EQ(len, 3U);
    EXPECT_EQ(t[2], 3);
    M_free(t);
    EXPECT_EQ(M_list_bin_remove_val(l, b, 1, 0), 1U);
    M_list_bin *d = M_list_bin_duplicate(l);
    EXPECT_EQ(M_list_bin_len(d), 1U);
    M_list_bin_destroy(d);
    M_list_bin_destroy(l);
}

// ---- randomised comparison with std::vector --------------------------------

TEST(ListStress, MatchesVectorModel)
{
    // The fixed seed makes each run perform the same operations, so a failure can be reproduced
    // from the flags and op in the message.
    std::mt19937 rng(4242);
    for (uint32_t flags : {static_cast<uint32_t>(M_LIST_U64_NONE), static_cast<uint32_t>(M_LIST_U64_STACK),
                           static_cast<uint32_t>(M_LIST_U64_SORTASC), static_cast<uint32_t>(M_LIST_U64_SORTDESC)}) {
        M_list_u64           *l = M_list_u64_create(flags);
        std::vector<uint64_t> m; // caller order
        bool sorted = flags & (M_LIST_U64_SORTASC | M_LIST_U64_SORTDESC);
        bool desc   = flags & M_LIST_U64_SORTDESC;
        // Finds where v goes in the model. It lands before equal values, but equal integers cannot
        // be told apart, so the choice among them does not affect the comparison.
        auto sorted_pos = [&](uint64_t v) {
            return desc ? std::lower_bound(m.begin(), m.end(), v, std::greater<uint64_t>()) - m.begin()
                        : std::lower_bound(m.begin(), m.end(), v) - m.begin();
        };
        for (int op = 0; op < 20000; op++) {
            // Having 64 possible values makes repeats common, which the count, index and
            // remove-all branches need.
            uint64_t v = rng() % 64;
            // Runs from 0 to one past the length, so out-of-range positions are tried as well as
            // valid ones.
            size_t   i = m.empty() ? 0 : rng() % (m.size() + 2);
            switch (rng() % 9) {
                case 0:
                case 1:
                    ASSERT_TRUE(M_list_u64_insert(l, v));
                    if (sorted)
                        m.insert(m.begin() + sorted_pos(v), v);
                    else if (flags & M_LIST_U64_STACK)
                        m.insert(m.begin(), v);
                    else
                        m.push_back(v);
                    break;
                case 2:
                    if (sorted) {
                        EXPECT_FALSE(M_list_u64_insert_at(l, v, i));
                    } else {
                        ASSERT_TRUE(M_list_u64_insert_at(l, v, i));
                        // Mirrors the clamping of insert_at: with three values, index 4 inserts at
                        // 3.
                        m.insert(m.begin() + static_cast<long>(std::min(i, m.size())), v);
                    }
                    break;
                case 3:
                    ASSERT_EQ(M_list_u64_remove_at(l, i), i < m.size());
                    if (i < m.size())
                        m.erase(m.begin() + static_cast<long>(i));
                    break;
                case 4:
                    ASSERT_EQ(M_list_u64_take_first(l), m.empty() ? 0 : m.front());
                    if (!m.empty())
                        m.erase(m.begin());
                    break;
                case 5:
                    ASSERT_EQ(M_list_u64_take_last(l), m.empty() ? 0 : m.back());
                    if (!m.empty())
                        m.pop_back();
                    break;
                case 6: {
                    size_t cnt = static_cast<size_t>(std::count(m.begin(), m.end(), v));
                    ASSERT_EQ(M_list_u64_count(l, v), cnt);
                    size_t idx   = 0;
                    bool   found = M_list_u64_index_of(l, v, &idx);
                    ASSERT_EQ(found, cnt > 0);
                    if (found) {
                        // Any equal entry is accepted here, since which of several is found
                        // depends on the kind of list.
                        ASSERT_EQ(m[idx], v);
                    }
                    break;
                }
                case 7: {
                    bool   all = rng() % 2;
                    size_t cnt = static_cast<size_t>(std::count(m.begin(), m.end(), v));
                    // Without MATCH_ALL at most one entry goes, so the expected count is 0 or 1
                    // however many are equal.
                    ASSERT_EQ(M_list_u64_remove_val(l, v, all ? M_LIST_U64_MATCH_ALL : 0), all ? cnt : (cnt ? 1 : 0));
                    if (all) {
                        m.erase(std::remove(m.begin(), m.end(), v), m.end());
                    } else if (cnt) {
                        auto it = std::find(m.rbegin(), m.rend(), v); // the last match goes
                        // The base of a reverse iterator points one past its element, so it is
                        // advanced once first. For 5, 7, 5 this erases index 2 and leaves 5, 7.
                        m.erase(std::next(it).base());
                    }
                    break;
                }
                case 8: {
                    // The end index may equal the length, which checks its clamping. As the end is
                    // included, the model erases up to j + 1: with five values, i = 3 and j = 5,
                    // it stops at 5 and removes indexes 3 and 4.
                    size_t j = m.empty() ? 0 : rng() % (m.size() + 1);
                    ASSERT_TRUE(M_list_u64_remove_range(l, i, j) == (i < m.size() && j >= i));
                    if (i < m.size() && j >= i)
                        m.erase(m.begin() + static_cast<long>(i),
                                m.begin() + static_cast<long>(std::min(j + 1, m.size())));
                    break;
                }
            }
            ASSERT_EQ(M_list_u64_len(l), m.size());
            // Lengths are compared after each operation, the full contents at intervals, because
            // that walks the entire list.
            if (op % 97 == 0) {
                for (size_t k = 0; k < m.size(); k++)
                    ASSERT_EQ(M_list_u64_at(l, k), m[k]) << "flags " << flags << " op " << op;
            }
        }
        M_list_u64_destroy(l);
    }
}
