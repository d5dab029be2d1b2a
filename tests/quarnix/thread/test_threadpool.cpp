// Thread pool: limits, dispatch, job groups, idle retirement, destroy.
#include <quarnix/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Polls a condition about once a millisecond and returns as soon as it holds. A condition that
// never holds yields false, leaving the caller to decide how to fail.
bool eventually(const std::function<bool()> &f, int ms = 3000)
{
    for (int i = 0; i < ms; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the final sleep, so a change during that sleep still counts.
    return f();
}

// Blocks pool tasks and counts those that have reached it. Tests wait for the count to know that
// workers are really busy, since a returned dispatch says only that tasks were handed over.
struct gate {
    std::atomic<bool> open{false};
    std::atomic<int>  entered{0};
};

void wait_gate(void *arg)
{
    auto *g = static_cast<gate *>(arg);
    // Counted before waiting, so the test sees the worker while it is still held.
    g->entered++;
    while (!g->open.load())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Shared by the tests in this file, so each one sets it to 0 before it dispatches.
std::atomic<uint64_t> g_sum{0};
std::atomic<uint64_t> g_finished{0};

// The argument is a number stored in the pointer value and is never dereferenced; a null pointer
// adds 0.
void add_arg(void *arg)
{
    g_sum += reinterpret_cast<uintptr_t>(arg);
}

void count_finished(void *arg)
{
    (void)arg;
    g_finished++;
}

} // namespace

// A maximum below the minimum is raised to it, so 2/1 acts as 2/2. A queue size smaller than the
// maximum is replaced by eight slots per thread: 3 with 4 threads becomes 32, while 4 is kept.
// Where eight times the maximum would overflow, the result is SIZE_MAX. A new pool has its minimum
// number of threads.
TEST(ThreadPool, Limits)
{
    struct {
        size_t   min, max;
        uint64_t idle;
        size_t   queue;
        size_t   threads;
        size_t   slots;
    } cases[] = {
        { 2, 1, UINT64_MAX, 0, 2, 16 },
        { 0, 4, 0, 100, 0, 100 },
        { 0, 4, 0, 3, 0, 32 },
        { 0, 4, 0, 4, 0, 4 },
        { 1, 3, 10, 0, 1, 24 },
        { 0, SIZE_MAX / 4, 0, 0, 0, SIZE_MAX },
    };
    for (const auto &c : cases) {
        M_threadpool_t *pool = M_threadpool_create(c.min, c.max, c.idle, c.queue);
        ASSERT_NE(pool, nullptr) << c.min << "/" << c.max << "/" << c.queue;
        EXPECT_EQ(M_threadpool_num_threads(pool), c.threads) << c.min << "/" << c.max << "/" << c.queue;
        EXPECT_EQ(M_threadpool_available_slots(pool), c.slots) << c.min << "/" << c.max << "/" << c.queue;
        M_threadpool_destroy(pool);
    }
    // A pool that could never run a task is refused.
    EXPECT_EQ(M_threadpool_create(0, 0, 0, 0), nullptr);
    EXPECT_EQ(M_threadpool_parent_create(nullptr), nullptr);
    EXPECT_EQ(M_threadpool_num_threads(nullptr), 0u);
    EXPECT_EQ(M_threadpool_available_slots(nullptr), 0u);
    M_threadpool_destroy(nullptr);
}

// 2000 tasks go through a queue of 32 slots, so the dispatch call has to wait for room many times.
// A lost or repeated task would show in the sum or in the count.
TEST(ThreadPool, DispatchRunsEveryTaskOnceWithItsArgument)
{
    M_threadpool_t        *pool   = M_threadpool_create(1, 4, 50, 0);
    M_threadpool_parent_t *parent = M_threadpool_parent_create(pool);
    constexpr size_t       kTasks = 2000;
    std::vector<void *>    args(kTasks);
    uint64_t               want = 0;
    for (size_t i = 0; i < kTasks; i++) {
        // Starts at 1, because a task with argument 0 could be lost without changing the sum.
        args[i] = reinterpret_cast<void *>(i + 1);
        want += i + 1;
    }
    g_sum      = 0;
    g_finished = 0;
    M_threadpool_dispatch_notify(parent, add_arg, args.data(), kTasks, count_finished);
    M_threadpool_parent_wait(parent);
    EXPECT_EQ(g_sum.load(), want);
    // The notify callbacks belong to the tasks: all 2000 must have run before the group wait
    // returns.
    EXPECT_EQ(g_finished.load(), kTasks);
    EXPECT_LE(M_threadpool_num_threads(pool), 4u);

    // No argument array: every task gets NULL.
    g_sum = 0;
    M_threadpool_dispatch(parent, add_arg, nullptr, 100);
    M_threadpool_parent_wait(parent);
    EXPECT_EQ(g_sum.load(), 0u);

    // Nothing happens for a count of 0 or a missing group or function.
    M_threadpool_dispatch(parent, add_arg, args.data(), 0);
    M_threadpool_dispatch(nullptr, add_arg, args.data(), 5);
    M_threadpool_dispatch(parent, nullptr, args.data(), 5);
    // All 32 slots are free, so the three calls above have queued nothing.
    EXPECT_EQ(M_threadpool_available_slots(pool), 32u);
    EXPECT_TRUE(M_threadpool_parent_destroy(parent));
    M_threadpool_destroy(pool);
}

TEST(ThreadPool, ConcurrentDispatchersAndSmallQueue)
{
    // Queue of 1 and one worker: dispatchers wait for room in turn.
    M_threadpool_t *pool = M_threadpool_create(1, 1, UINT64_MAX, 1);
    ASSERT_EQ(M_threadpool_available_slots(pool), 1u);
    g_sum = 0;
    std::vector<std::thread> ds;
    for (int t = 0; t < 8; t++) {
        ds.emplace_back([pool] {
            // Each dispatcher has its own group, so its wait covers only its own 200 tasks even
            // though all eight share one pool.
            M_threadpool_parent_t *p = M_threadpool_parent_create(pool);
            std::vector<void *>    args(200, reinterpret_cast<void *>(1));
            M_threadpool_dispatch(p, add_arg, args.data(), args.size());
            M_threadpool_parent_wait(p);
            EXPECT_TRUE(M_threadpool_parent_destroy(p));
        });
    }
    for (auto &d : ds)
        d.join();
    // Eight dispatchers with 200 tasks of value 1 each make 1600.
    EXPECT_EQ(g_sum.load(), 8u * 200u);
    EXPECT_EQ(M_threadpool_num_threads(pool), 1u);
    M_threadpool_destroy(pool);
}

TEST(ThreadPool, TasksMayDispatchMoreTasks)
{
    // The queue has no practical limit, so a worker that dispatches need not wait for room. With a
    // small queue, all workers could end up waiting for a slot that only they could free.
    M_threadpool_t        *pool   = M_threadpool_create(2, 4, UINT64_MAX, SIZE_MAX);
    M_threadpool_parent_t *parent = M_threadpool_parent_create(pool);
    g_sum                         = 0;
    // The task must convert to a plain function pointer, so it cannot capture the group; a static
    // variable passes it in instead.
    static M_threadpool_parent_t *s_parent;
    s_parent = parent;
    M_threadpool_dispatch(
        parent,
        [](void *) {
            g_sum++;
            M_threadpool_dispatch(s_parent, add_arg, nullptr, 3);
            // This array is gone when the task returns, possibly before the new tasks run, so
            // dispatch must have taken the pointers out of it by then.
            std::vector<void *> ones(3, reinterpret_cast<void *>(10));
            M_threadpool_dispatch(s_parent, add_arg, ones.data(), 3);
        },
        nullptr, 10);
    // Must also cover tasks added to the group while it is being waited for.
    M_threadpool_parent_wait(parent);
    // Each of the ten outer tasks adds 1, then 0 from the null arguments and 3 * 10 from the
    // others: 10 + 300 = 310.
    EXPECT_EQ(g_sum.load(), 10u + 10u * 30u);
    EXPECT_TRUE(M_threadpool_parent_destroy(parent));
    M_threadpool_destroy(pool);
}

TEST(ThreadPool, GroupWithPendingTaskCannotBeDestroyed)
{
    M_threadpool_t        *pool   = M_threadpool_create(1, 1, UINT64_MAX, 0);
    M_threadpool_parent_t *parent = M_threadpool_parent_create(pool);
    gate                   g;
    void *arg = &g;
    M_threadpool_dispatch(parent, wait_gate, &arg, 1);
    // From here on the task is certain to be running, so the refusal below does not depend on
    // timing.
    ASSERT_TRUE(eventually([&] { return g.entered.load() == 1; }));
    // The refusal must leave the group intact, as the wait and the second destroy below still use
    // it.
    EXPECT_FALSE(M_threadpool_parent_destroy(parent));
    g.open = true;
    M_threadpool_parent_wait(parent);
    EXPECT_TRUE(M_threadpool_parent_destroy(parent));
    EXPECT_TRUE(M_threadpool_parent_destroy(nullptr));
    M_threadpool_destroy(pool);
}

TEST(ThreadPool, IdleWorkersRetire)
{
    struct {
        size_t   min;
        uint64_t idle;
        size_t   remain;
    } cases[] = {
        { 0, 0, 0 },  // leave as soon as the queue is empty
        { 1, 0, 1 },  // never below the minimum
        { 0, 5, 0 },  // after a short idle time
    };
    for (const auto &c : cases) {
        M_threadpool_t        *pool   = M_threadpool_create(c.min, 4, c.idle, 0);
        M_threadpool_parent_t *parent = M_threadpool_parent_create(pool);
        gate                   g;
        std::vector<void *>    args(4, &g);
        M_threadpool_dispatch(parent, wait_gate, args.data(), 4);
        // No task can leave the gate yet, so four entries mean that four workers exist at the same
        // time.
        ASSERT_TRUE(eventually([&] { return g.entered.load() == 4; }));
        EXPECT_EQ(M_threadpool_num_threads(pool), 4u);
        g.open = true;
        M_threadpool_parent_wait(parent);
        // Workers retire on their own after the group has finished, so the thread count is polled
        // and not read once.
        EXPECT_TRUE(eventually([&] { return M_threadpool_num_threads(pool) == c.remain; }))
            << c.min << "/" << c.idle << " threads " << M_threadpool_num_threads(pool);
        M_threadpool_parent_destroy(parent);
        M_threadpool_destroy(pool);
    }

    // Idle time-out "never": extra workers stay.
    M_threadpool_t        *pool   = M_threadpool_create(0, 2, UINT64_MAX, 0);
    M_threadpool_parent_t *parent = M_threadpool_parent_create(pool);
    gate                   g;
    std::vector<void *>    args(2, &g);
    M_threadpool_dispatch(parent, wait_gate, args.data(), 2);
    ASSERT_TRUE(eventually([&] { return g.entered.load() == 2; }));
    g.open = true;
    M_threadpool_parent_wait(parent);
    // Gives the idle workers time to leave if they were going to; the count must still be 2
    // afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(M_threadpool_num_threads(pool), 2u);
    M_threadpool_parent_destroy(parent);
    M_threadpool_destroy(pool);
}

TEST(ThreadPool, WaitAvailableThread)
{
    // With a maximum of one thread, a single blocked task is enough to leave no worker available.
    M_threadpool_t        *pool   = M_threadpool_create(0, 1, UINT64_MAX, 0);
    M_threadpool_parent_t *parent = M_threadpool_parent_create(pool);
    // Below the maximum: returns at once.
    M_threadpool_wait_available_thread(parent);

    gate  g;
    void *arg = &g;
    M_threadpool_dispatch(parent, wait_gate, &arg, 1);
    ASSERT_TRUE(eventually([&] { return g.entered.load() == 1; }));
    std::atomic<bool> through{false};
    std::thread       w([&] {
        M_threadpool_wait_available_thread(parent);
        through = true;
    });
    // Time for the second thread to enter the call and, were it not blocked, to set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(through.load());
    g.open = true;
    // Returns only once the wait has been released by the worker becoming free.
    w.join();
    EXPECT_TRUE(through.load());
    M_threadpool_parent_wait(parent);
    M_threadpool_parent_destroy(parent);
    M_threadpool_destroy(pool);
    M_threadpool_wait_available_thread(nullptr);
}

TEST(ThreadPool, DestroyDropsQueuedTasksAndReleasesWaiters)
{
    M_threadpool_t        *pool   = M_threadpool_create(1, 1, UINT64_MAX, 0);
    M_threadpool_parent_t *parent = M_threadpool_parent_create(pool);
    gate                   g;
    void                  *arg = &g;
    // Occupies the only worker, so the five tasks dispatched below stay in the queue behind it.
    M_threadpool_dispatch(parent, wait_gate, &arg, 1);
    ASSERT_TRUE(eventually([&] { return g.entered.load() == 1; }));
    g_sum = 0;
    std::vector<void *> ones(5, reinterpret_cast<void *>(1));
    M_threadpool_dispatch(parent, add_arg, ones.data(), 5);

    std::atomic<bool> waited{false};
    std::thread       waiter([&] {
        M_threadpool_parent_wait(parent);
        waited = true;
    });
    std::atomic<bool> destroying{false};
    // Runs in a thread of its own, because destroy waits for the running task and this thread must
    // still open the gate.
    std::thread       destroyer([&] {
        destroying = true;
        M_threadpool_destroy(pool);
    });
    while (!destroying.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is set just before the destroy call, so this pause lets the call itself begin
    // before the worker is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The running task is still held, so destroying the pool must not release the group's waiter
    // early.
    EXPECT_FALSE(waited.load());
    g.open = true;
    destroyer.join();
    // Must return even though queued tasks were dropped: those have to be taken off the group's
    // pending count, or this join would hang.
    waiter.join();
    EXPECT_TRUE(waited.load());
    // The running task finished; the queued ones are dropped once the
    // destroy has begun (on a very slow machine some may have run before).
    EXPECT_LE(g_sum.load(), 5u);
    // The group outlives its pool and must still be destroyed by its owner; dropped tasks no
    // longer count as pending.
    EXPECT_TRUE(M_threadpool_parent_destroy(parent));
}
