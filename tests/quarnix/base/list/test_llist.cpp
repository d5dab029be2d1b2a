// Linked lists, circular lists and the skip list.
#include <gtest/gtest.h>

#include <quarnix/base/m_llist.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>

#include "quarnix/base/list/m_list_int.h"

#include <algorithm>
#include <list>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using SV = std::vector<std::string>;

// Counts nodes instead of stopping at a null next pointer. In a circular list the last node leads
// back to the first, so a walk that waits for null would not end.
SV items(const M_llist_str *l)
{
    SV                      out;
    const M_llist_str_node *n = M_llist_str_first(l);
    for (size_t i = 0; i < M_llist_str_len(l); i++, n = M_llist_str_node_next(n))
        out.emplace_back(M_llist_str_node_val(n));
    return out;
}

// A successful insert returns the new node, so null means the value was refused. The caller
// destroys the list.
M_llist_str *make(uint32_t flags, std::initializer_list<const char *> vals)
{
    M_llist_str *l = M_llist_str_create(flags);
    for (const char *v : vals)
        EXPECT_NE(M_llist_str_insert(l, v), nullptr);
    return l;
}

} // namespace

TEST(Llist, CreateAndRefusals)
{
    M_llist_callbacks eq = {M_sort_compar_str, nullptr, nullptr, nullptr};
    // Sorted order needs a fixed start, so it does not combine with a circular list. It also needs
    // a compare function, as the next line shows.
    EXPECT_EQ(M_llist_create(&eq, M_LLIST_SORTED | M_LLIST_CIRCULAR), nullptr);
    EXPECT_EQ(M_llist_create(nullptr, M_LLIST_SORTED), nullptr);
    M_llist *l = M_llist_create(nullptr, M_LLIST_NONE);
    // A null value is refused and adds no node, as the length of 0 confirms.
    EXPECT_EQ(M_llist_insert(l, nullptr), nullptr);
    EXPECT_EQ(M_llist_insert(nullptr, "x"), nullptr);
    EXPECT_EQ(M_llist_len(l), 0U);
    EXPECT_EQ(M_llist_first(l), nullptr);
    M_llist_destroy(l, false);

    M_llist_str *s = make(M_LLIST_STR_SORTASC, {"b"});
    // Here a would sort before b anyway, and c after it, yet a sorted list refuses both calls
    // because the caller picks the place.
    EXPECT_EQ(M_llist_str_insert_first(s, "a"), nullptr);
    EXPECT_EQ(M_llist_str_insert_after(M_llist_str_first(s), "c"), nullptr);
    EXPECT_FALSE(M_llist_str_change_sorting(s, M_LLIST_STR_SORTDESC)); // not empty
    M_llist_str_destroy(s);
    s = M_llist_str_create(M_LLIST_STR_SORTASC);
    // The direction can be changed while no nodes are linked. The inserts that follow then go in
    // descending order.
    EXPECT_TRUE(M_llist_str_change_sorting(s, M_LLIST_STR_SORTDESC));
    for (const char *v : {"a", "c", "b"})
        M_llist_str_insert(s, v);
    EXPECT_EQ(items(s), (SV{"c", "b", "a"}));
    M_llist_str_destroy(s);
}

TEST(Llist, CircularAndPositions)
{
    M_llist_str      *l = make(M_LLIST_STR_CIRCULAR, {"a", "b", "c"});
    // These node pointers are used again after the list is rearranged, which works because nodes
    // are relinked and keep their identity.
    M_llist_str_node *a = M_llist_str_first(l);
    M_llist_str_node *b = M_llist_str_node_next(a);
    M_llist_str_node *c = M_llist_str_last(l);
    EXPECT_EQ(M_llist_str_node_next(c), a);
    EXPECT_EQ(M_llist_str_node_prev(a), c);
    // On a ring the neighbours stay as they are and the starting point moves, so a, b, c is read
    // as b, c, a.
    M_llist_str_set_first(b);
    EXPECT_EQ(items(l), (SV{"b", "c", "a"}));
    EXPECT_EQ(M_llist_str_first(l), b); // same nodes
    // Matching has to stop after one turn of the ring. Going round again would count a more than
    // once.
    EXPECT_EQ(M_llist_str_count(l, "a", 0), 1U);
    M_llist_str_destroy(l);

    l = make(M_LLIST_STR_NONE, {"a", "b", "c"});
    a = M_llist_str_first(l);
    c = M_llist_str_last(l);
    EXPECT_EQ(M_llist_str_node_next(c), nullptr);
    // In a list with two ends the node itself moves to the front, while a and b keep their order.
    // The set_last call below undoes it.
    M_llist_str_set_first(c);
    EXPECT_EQ(items(l), (SV{"c", "a", "b"}));
    M_llist_str_set_last(c);
    EXPECT_EQ(items(l), (SV{"a", "b", "c"}));
    M_llist_str_insert_first(l, "0");
    // Nodes a and c were looked up before the earlier moves and still mark the right places. An
    // insert next to a node needs no list argument.
    M_llist_str_insert_after(a, "a2");
    M_llist_str_insert_before(c, "b2");
    EXPECT_EQ(items(l), (SV{"0", "a", "a2", "b", "b2", "c"}));
    // The first argument is the node that moves and the second is the one that stays. Repeating
    // the call finds c already in place and still returns true.
    EXPECT_TRUE(M_llist_str_move_before(c, a));
    EXPECT_EQ(items(l), (SV{"0", "c", "a", "a2", "b", "b2"}));
    EXPECT_TRUE(M_llist_str_move_before(c, a)); // already there
    // Moves the node holding 0 from the front to behind b2, covering both ends of the list in one
    // call.
    EXPECT_TRUE(M_llist_str_move_after(M_llist_str_first(l), M_llist_str_last(l)));
    EXPECT_EQ(items(l), (SV{"c", "a", "a2", "b", "b2", "0"}));
    // A node cannot be placed relative to itself, so this is refused, unlike a move that merely
    // changes nothing.
    EXPECT_FALSE(M_llist_str_move_after(a, a));
    // Removes the node and hands its string to the caller, who frees it. The pointer a must not be
    // used after this.
    char *t = M_llist_str_take_node(a);
    EXPECT_STREQ(t, "a");
    M_free(t);
    EXPECT_TRUE(M_llist_str_remove_node(M_llist_str_first(l)));
    EXPECT_EQ(items(l), (SV{"a2", "b", "b2", "0"}));
    M_llist_str_destroy(l);
}

TEST(Llist, MatchOperations)
{
    M_llist_str *l = make(M_LLIST_STR_NONE, {"a", "b", "a", "c", "a"});
    EXPECT_EQ(M_llist_str_count(l, "a", M_LLIST_STR_MATCH_VAL), 3U);
    // A single removal takes the first match here, leaving b, a, c, a. The array list M_list_str
    // takes the last one, so the two are not interchangeable when values repeat.
    EXPECT_EQ(M_llist_str_remove_val(l, "a", M_LLIST_STR_MATCH_VAL), 1U);
    EXPECT_EQ(items(l), (SV{"b", "a", "c", "a"}));
    EXPECT_EQ(M_llist_str_remove_val(l, "a", M_LLIST_STR_MATCH_ALL), 2U);
    EXPECT_EQ(items(l), (SV{"b", "c"}));
    const char *stored = M_llist_str_node_val(M_llist_str_first(l));
    // The list holds its own copy of the text, so the literal's address matches nothing. The
    // address read from the node does.
    EXPECT_EQ(M_llist_str_find(l, "b", M_LLIST_STR_MATCH_PTR), nullptr);
    EXPECT_EQ(M_llist_str_node_val(M_llist_str_find(l, stored, M_LLIST_STR_MATCH_PTR)), stored);
    M_llist_str_destroy(l);

    l = make(M_LLIST_STR_NONE, {"x", "y", "x", "y", "z"});
    // The first occurrence of each value stays in place, so x, y, x, y, z becomes x, y, z even
    // though the repeats are not adjacent.
    M_llist_str_remove_duplicates(l, M_LLIST_STR_MATCH_VAL);
    EXPECT_EQ(items(l), (SV{"x", "y", "z"}));
    M_llist_str *dup = M_llist_str_duplicate(l);
    EXPECT_EQ(items(dup), items(l));
    M_llist_str *src = make(M_LLIST_STR_NONE, {"z", "w"});
    // With false, z is dropped as already present and w goes to the end. The source is used up,
    // which is why src is reassigned without being destroyed.
    M_llist_str_merge(&dup, src, false);
    EXPECT_EQ(items(dup), (SV{"x", "y", "z", "w"}));
    src = make(M_LLIST_STR_NONE, {"z"});
    M_llist_str_merge(&dup, src, true);
    EXPECT_EQ(items(dup), (SV{"x", "y", "z", "w", "z"}));
    M_llist_str *none = nullptr;
    src               = make(M_LLIST_STR_NONE, {"q"});
    M_llist_str_merge(&none, src, false);
    EXPECT_EQ(none, src);
    // This also frees the last src, since none took over that very list.
    M_llist_str_destroy(none);
    M_llist_str_destroy(dup);
    M_llist_str_destroy(l);

    l = make(M_LLIST_STR_SORTASC, {"b", "a", "b", "c", "b"});
    EXPECT_EQ(items(l), (SV{"a", "b", "b", "b", "c"}));
    EXPECT_EQ(M_llist_str_count(l, "b", 0), 3U);
    // Among three equal values find returns the first one, so the node before it is a, the head of
    // the list.
    EXPECT_EQ(M_llist_str_node_prev(M_llist_str_find(l, "b", 0)), M_llist_str_first(l)); // first equal
    M_llist_str_remove_duplicates(l, 0);
    EXPECT_EQ(items(l), (SV{"a", "b", "c"}));
    M_llist_str_destroy(l);
}

TEST(Llist, SkipListLevelCap)
{
    M_llist_callbacks cb = {M_sort_compar_u64, nullptr, nullptr, nullptr};
    M_llist          *l  = M_llist_create(&cb, M_LLIST_SORTED);
    // An empty sorted list starts with 4 levels. Emptying a filled one goes below that, down to 1,
    // as the end of this test checks.
    EXPECT_EQ(M_llist_int_levels(l), 4U);
    // The list stores addresses of these elements, so the vector must keep its size while the list
    // is in use. The values run from 1000 down to 1, which makes each insert a new front node.
    std::vector<uint64_t> vals(1000);
    for (size_t i = 0; i < vals.size(); i++)
        vals[i] = 1000 - i;
    for (auto &v : vals) {
        ASSERT_NE(M_llist_insert(l, &v), nullptr);
        ASSERT_LE(M_llist_int_levels(l), 10U);
    }
    // The smallest value is 1, so starting from 0 lets the strict comparison hold for the first
    // node too.
    uint64_t prev = 0;
    size_t   n    = 0;
    for (M_llist_node *x = M_llist_first(l); x != nullptr; x = M_llist_node_next(x), n++) {
        uint64_t v = *static_cast<uint64_t *>(M_llist_node_val(x));
        ASSERT_GT(v, prev);
        prev = v;
    }
    EXPECT_EQ(n, 1000U);
    EXPECT_EQ(*static_cast<uint64_t *>(M_llist_node_val(M_llist_last(l))), 1000U);
    // Emptying drops the levels down to one.
    while (M_llist_len(l) > 0)
        M_llist_take_node(M_llist_first(l));
    EXPECT_EQ(M_llist_int_levels(l), 1U);
    M_llist_destroy(l, false);
}

TEST(LlistStress, MatchesModels)
{
    std::mt19937 rng(777);
    // Sorted: compared with std::multiset; unsorted: with std::list.
    M_llist_callbacks     cb = {M_sort_compar_u64, nullptr, nullptr, nullptr};
    // Both lists share the compare function. The unsorted one needs it as well, to find and remove
    // by value.
    M_llist              *s  = M_llist_create(&cb, M_LLIST_SORTED);
    M_llist              *u  = M_llist_create(&cb, M_LLIST_NONE);
    std::multiset<uint64_t> ms;
    std::list<uint64_t>     ml;
    std::vector<uint64_t>   pool(200);
    for (size_t i = 0; i < pool.size(); i++)
        pool[i] = i / 2; // pairs of equal values at distinct addresses
    for (int op = 0; op < 20000; op++) {
        // The lists hold pointers into pool, whose size stays fixed, so the addresses remain valid
        // throughout. The same address may be inserted more than once.
        uint64_t *p = &pool[rng() % pool.size()];
        switch (rng() % 5) {
            case 0:
            case 1:
                M_llist_insert(s, p);
                ms.insert(*p);
                if (rng() % 2) {
                    M_llist_insert(u, p);
                    ml.push_back(*p);
                } else {
                    M_llist_insert_first(u, p);
                    ml.push_front(*p);
                }
                break;
            case 2: {
                bool all = rng() % 2;
                size_t c = ms.count(*p);
                // Which of several equal nodes is removed from the sorted list does not show here,
                // as the multiset is compared by value.
                ASSERT_EQ(M_llist_remove_val(s, p, all ? M_LLIST_MATCH_ALL : 0), all ? c : (c ? 1 : 0));
                if (all)
                    ms.erase(*p);
                else if (c)
                    ms.erase(ms.find(*p));
                size_t uc = static_cast<size_t>(std::count(ml.begin(), ml.end(), *p));
                ASSERT_EQ(M_llist_remove_val(u, p, all ? M_LLIST_MATCH_ALL : 0), all ? uc : (uc ? 1 : 0));
                if (all)
                    ml.remove(*p);
                else if (uc)
                    ml.erase(std::find(ml.begin(), ml.end(), *p));
                break;
            }
            case 3:
                ASSERT_EQ(M_llist_count(s, p, 0), ms.count(*p));
                ASSERT_EQ(M_llist_find(s, p, 0) != nullptr, ms.count(*p) > 0);
                break;
            case 4:
                // Skipped on an empty list, since there is no first node to take and pop_front on
                // an empty std::list is undefined.
                if (M_llist_len(u) > 0) {
                    M_llist_take_node(M_llist_first(u));
                    ml.pop_front();
                }
                break;
        }
        ASSERT_EQ(M_llist_len(s), ms.size());
        ASSERT_EQ(M_llist_len(u), ml.size());
        if (op % 250 == 0) {
            auto it = ms.begin();
            for (M_llist_node *x = M_llist_first(s); x; x = M_llist_node_next(x), ++it)
                ASSERT_EQ(*static_cast<uint64_t *>(M_llist_node_val(x)), *it);
            auto jt = ml.begin();
            for (M_llist_node *x = M_llist_first(u); x; x = M_llist_node_next(x), ++jt)
                ASSERT_EQ(*static_cast<uint64_t *>(M_llist_node_val(x)), *jt);
            // backwards too
            auto rt = ms.rbegin();
            // The links back are separate from those forward, so a wrong one would not show in the
            // walk above.
            for (M_llist_node *x = M_llist_last(s); x; x = M_llist_node_prev(x), ++rt)
                ASSERT_EQ(*static_cast<uint64_t *>(M_llist_node_val(x)), *rt);
        }
    }
    M_llist_destroy(s, false);
    M_llist_destroy(u, false);
}

// Sorted lists built mostly in descending runs (each value then goes in
// front), with nodes taken out and reused, duplicates removed and a merge:
// the exact nodes in order, equal values newest first, against a vector
// kept by hand. Lists of a few thousand values have nodes of every level.
TEST(LlistStress, DescendingRunsReuseAndMerge)
{
    std::mt19937          rng(4242);
    M_llist_callbacks     cb = {M_sort_compar_u64, nullptr, nullptr, nullptr};
    M_llist              *s  = M_llist_create(&cb, M_LLIST_SORTED);
    std::vector<uint64_t> pool(6000);
    for (size_t i = 0; i < pool.size(); i++)
        pool[i] = i / 3; // threes of equal values at distinct addresses
    // Holds addresses instead of values, so the checks below can tell equal values apart and see
    // the order among them.
    std::vector<const uint64_t *> model;
    // lower_bound gives the place before any equal value, which matches the list putting the
    // newest first. A failed ASSERT inside a lambda leaves the lambda, not the whole test.
    auto insert = [&](M_llist *l, std::vector<const uint64_t *> &m, const uint64_t *p) {
        ASSERT_NE(M_llist_insert(l, p), nullptr);
        auto at = std::lower_bound(m.begin(), m.end(), p, [](const uint64_t *a, const uint64_t *b) { return *a < *b; });
        m.insert(at, p);
    };
    // Walks forward and then backward with the same counter. After the first walk i equals the
    // length, so the pre-decrement starts the second walk at the last entry.
    auto check = [](const M_llist *l, const std::vector<const uint64_t *> &m) {
        ASSERT_EQ(M_llist_len(l), m.size());
        size_t i = 0;
        for (M_llist_node *x = M_llist_first(l); x != nullptr; x = M_llist_node_next(x), i++)
            ASSERT_EQ(M_llist_node_val(x), m[i]) << "at " << i;
        ASSERT_EQ(i, m.size());
        for (M_llist_node *x = M_llist_last(l); x != nullptr; x = M_llist_node_prev(x))
            ASSERT_EQ(M_llist_node_val(x), m[--i]);
    };
    for (int round = 0; round < 6; round++) {
        // a descending run
        const size_t top = rng() % pool.size();
        // The bound k <= top keeps the unsigned top - k from wrapping. With top = 2 the run
        // inserts indexes 2, 1, 0 and stops.
        for (size_t k = 0; k < 600 && k <= top; k++)
            insert(s, model, &pool[top - k]);
        // some anywhere
        for (int k = 0; k < 200; k++)
            insert(s, model, &pool[rng() % pool.size()]);
        check(s, model);
        // take out a third of the nodes, every level among them
        for (size_t k = model.size() / 3; k > 0; k--) {
            const uint64_t *p = model[rng() % model.size()];
            // Matching by pointer picks this exact address among equal values, where a value match
            // could return a neighbour.
            M_llist_node   *n = M_llist_find(s, p, M_LLIST_MATCH_PTR);
            ASSERT_NE(n, nullptr);
            ASSERT_EQ(M_llist_take_node(n), p);
            // The same address can be present twice, and this erases its first occurrence.
            model.erase(std::find(model.begin(), model.end(), p));
        }
        check(s, model);
    }
    // one of each value stays: the newest of the equal ones, which sits first
    M_llist_remove_duplicates(s, 0);
    // std::unique keeps the first entry of each run of equal values. As the model is sorted, all
    // equal values are adjacent.
    model.erase(std::unique(model.begin(), model.end(), [](const uint64_t *a, const uint64_t *b) { return *a == *b; }),
                model.end());
    check(s, model);

    // merged into a list of its own: every value moves over
    M_llist                      *d = M_llist_create(&cb, M_LLIST_SORTED);
    std::vector<const uint64_t *> dm;
    for (size_t k = 0; k < pool.size(); k += 7)
        insert(d, dm, &pool[k]);
    for (const uint64_t *p : model) {
        // A merged value goes in front of equal ones already in the destination, just as a fresh
        // insert would. The model holds no repeats by now, so the order in which its values are
        // added makes no difference.
        auto at = std::lower_bound(dm.begin(), dm.end(), p, [](const uint64_t *a, const uint64_t *b) { return *a < *b; });
        dm.insert(at, p);
    }
    // Passing true keeps values that the destination already has. The merge uses up s, so d is the
    // one list left to destroy.
    M_llist_merge(&d, s, true, 0);
    check(d, dm);
    M_llist_destroy(d, false);
}
