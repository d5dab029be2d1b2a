// Pointer queue with constant-time membership.
#include <gtest/gtest.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_queue.h>
#include <quarnix/base/m_sort.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// Shared by the whole process, so a test that relies on it must zero it first.
int g_freed = 0;

// Counts instead of freeing, because the queued values are elements of a local array.
void count_free(void *p)
{
    (void)p;
    g_freed++;
}

// A null cursor starts the walk at the first value, and the queue advances it until no value is
// left.
std::vector<int *> walk(const M_queue *q)
{
    std::vector<int *> out;
    M_queue_foreach_t *cur = nullptr;
    void              *v   = nullptr;
    while (M_queue_foreach(q, &cur, &v))
        out.push_back(static_cast<int *>(v));
    M_queue_foreach_free(cur);
    return out;
}

// The sort hands over the addresses of the stored pointers, hence the double dereference.
// Comparing instead of subtracting avoids integer overflow.
int cmp_int(const void *a, const void *b, void *)
{
    int x = **static_cast<int *const *>(a);
    int y = **static_cast<int *const *>(b);
    return (x > y) - (x < y);
}

} // namespace

TEST(Queue, BasicsAndOwnership)
{
    int      v[4] = {3, 1, 2, 0};
    M_queue *q    = M_queue_create(nullptr, count_free);
    g_freed       = 0;
    EXPECT_TRUE(M_queue_insert(q, &v[0]));
    EXPECT_FALSE(M_queue_insert(q, &v[0]));
    EXPECT_EQ(M_queue_len(q), 1U);
    EXPECT_FALSE(M_queue_insert(q, nullptr));
    EXPECT_TRUE(M_queue_insert(q, &v[1]));
    EXPECT_TRUE(M_queue_insert(q, &v[2]));
    EXPECT_EQ(M_queue_first(q), &v[0]);
    EXPECT_EQ(M_queue_last(q), &v[2]);
    EXPECT_TRUE(M_queue_exists(q, &v[1]));
    EXPECT_FALSE(M_queue_exists(q, &v[3]));
    // Taking a value gives it back to the caller without running the free callback, whereas
    // removing it below runs the callback once.
    EXPECT_TRUE(M_queue_take(q, &v[1]));
    EXPECT_EQ(g_freed, 0);
    EXPECT_FALSE(M_queue_take(q, &v[1]));
    EXPECT_TRUE(M_queue_remove(q, &v[2]));
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(M_queue_take_first(q), &v[0]);
    EXPECT_EQ(M_queue_take_first(q), nullptr);
    EXPECT_TRUE(walk(q).empty());
    // Leaves one value in the queue so that destroying it must raise the count from 1 to 2.
    M_queue_insert(q, &v[3]);
    M_queue_destroy(q);
    EXPECT_EQ(g_freed, 2);
    M_queue_destroy(nullptr);
    EXPECT_EQ(M_queue_len(nullptr), 0U);

    // sorted queue
    q = M_queue_create(cmp_int, nullptr);
    // Inserted as 3, 1, 2, 0, the values must come back in ascending order.
    for (int &x : v)
        M_queue_insert(q, &x);
    EXPECT_EQ(walk(q), (std::vector<int *>{&v[3], &v[1], &v[2], &v[0]}));
    M_queue_destroy(q);
}

TEST(Queue, WalkSurvivesTakingTheCurrentValue)
{
    int      v[5] = {0, 1, 2, 3, 4};
    M_queue *q    = M_queue_create(nullptr, nullptr);
    for (int &x : v)
        M_queue_insert(q, &x);
    M_queue_foreach_t *cur  = nullptr;
    void              *val  = nullptr;
    std::vector<int>   seen;
    // Takes 0, 2 and 4 while each is the current value. The cursor must still reach the following
    // value, so all five are seen and only 1 and 3 remain.
    while (M_queue_foreach(q, &cur, &val)) {
        seen.push_back(*static_cast<int *>(val));
        if (*static_cast<int *>(val) % 2 == 0) {
            EXPECT_TRUE(M_queue_take(q, val));
        }
    }
    EXPECT_EQ(cur, nullptr); // reset after the end
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(walk(q), (std::vector<int *>{&v[1], &v[3]}));
    M_queue_destroy(q);
}

TEST(QueueStress, MatchesDequeModel)
{
    // The fixed seed repeats the same operations on every run, so a failure can be reproduced.
    std::mt19937       rng(99);
    // Never resized, so pointers into it stay valid. With 300 values for 20000 operations,
    // duplicate inserts and repeated removals are frequent.
    std::vector<int>   pool(300);
    M_queue           *q = M_queue_create(nullptr, nullptr);
    std::deque<int *>  m;
    for (int op = 0; op < 20000; op++) {
        int *p  = &pool[rng() % pool.size()];
        // Membership is taken from the model before the operation, as it decides what the queue
        // must return.
        bool in = std::find(m.begin(), m.end(), p) != m.end();
        switch (rng() % 4) {
            case 0:
                ASSERT_EQ(M_queue_insert(q, p), !in);
                if (!in)
                    m.push_back(p);
                break;
            case 1:
                ASSERT_EQ(M_queue_remove(q, p), in);
                if (in)
                    m.erase(std::find(m.begin(), m.end(), p));
                break;
            case 2:
                ASSERT_EQ(M_queue_exists(q, p), in);
                break;
            case 3:
                ASSERT_EQ(M_queue_take_first(q), m.empty() ? nullptr : m.front());
                if (!m.empty())
                    m.pop_front();
                break;
        }
        ASSERT_EQ(M_queue_len(q), m.size());
        // Comparing the whole order is linear in the length, so it is done on every 500th
        // operation only.
        if (op % 500 == 0) {
            ASSERT_EQ(walk(q), std::vector<int *>(m.begin(), m.end()));
        }
    }
    M_queue_destroy(q);
}
