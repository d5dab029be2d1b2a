// Atomics, mutexes, read/write locks, condition variables, the spin lock and
// run-once objects under contention.
#include <quarnix/thread.h>

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;

// Calls f(0) to f(n - 1), each on its own thread, and returns only after all have ended. Callers
// may therefore capture locals by reference and read plain totals afterwards without a lock.
void run_threads(int n, const std::function<void(int)> &f)
{
    std::vector<std::thread> ts;
    for (int i = 0; i < n; i++)
        ts.emplace_back(f, i);
    for (auto &t : ts)
        t.join();
}

} // namespace

TEST(Atomic, SingleOperations)
{
    // Each row gives the value before the call, the expected return and the value left behind.
    // Add, sub, inc and dec return the old value: "sub wraps" starts at 1, returns 1 and leaves 1
    // - 2 = UINT64_MAX. The compare-and-swap rows return 1 when the value was the expected 3 and
    // was replaced by 9, and 0 when it was left alone.
    struct {
        const char *name;
        uint64_t    start;
        uint64_t    ret;
        uint64_t    after;
        std::function<uint64_t(volatile uint64_t *)> op64;
    } cases64[] = {
        { "add", 5, 5, 12, [](volatile uint64_t *p) { return M_atomic_add_u64(p, 7); } },
        { "sub wraps", 1, 1, UINT64_MAX, [](volatile uint64_t *p) { return M_atomic_sub_u64(p, 2); } },
        { "inc", UINT64_MAX, UINT64_MAX, 0, [](volatile uint64_t *p) { return M_atomic_inc_u64(p); } },
        { "dec", 0, 0, UINT64_MAX, [](volatile uint64_t *p) { return M_atomic_dec_u64(p); } },
        { "cas hit", 3, 1, 9, [](volatile uint64_t *p) { return static_cast<uint64_t>(M_atomic_cas64(p, 3, 9)); } },
        { "cas miss", 4, 0, 4, [](volatile uint64_t *p) { return static_cast<uint64_t>(M_atomic_cas64(p, 3, 9)); } },
    };
    for (auto &c : cases64) {
        volatile uint64_t v = c.start;
        EXPECT_EQ(c.op64(&v), c.ret) << c.name;
        EXPECT_EQ(v, c.after) << c.name;
    }
    // The same contract at 32 bits, where the wrap must happen at the narrower width: UINT32_MAX +
    // 2 leaves 1.
    struct {
        const char *name;
        uint32_t    start;
        uint32_t    ret;
        uint32_t    after;
        std::function<uint32_t(volatile uint32_t *)> op32;
    } cases32[] = {
        { "add wraps", UINT32_MAX, UINT32_MAX, 1, [](volatile uint32_t *p) { return M_atomic_add_u32(p, 2); } },
        { "sub", 10, 10, 7, [](volatile uint32_t *p) { return M_atomic_sub_u32(p, 3); } },
        { "inc", 0, 0, 1, [](volatile uint32_t *p) { return M_atomic_inc_u32(p); } },
        { "dec", 0, 0, UINT32_MAX, [](volatile uint32_t *p) { return M_atomic_dec_u32(p); } },
        { "cas hit", 3, 1, 9, [](volatile uint32_t *p) { return static_cast<uint32_t>(M_atomic_cas32(p, 3, 9)); } },
        { "cas miss", 4, 0, 4, [](volatile uint32_t *p) { return static_cast<uint32_t>(M_atomic_cas32(p, 3, 9)); } },
    };
    for (auto &c : cases32) {
        volatile uint32_t v = c.start;
        EXPECT_EQ(c.op32(&v), c.ret) << c.name;
        EXPECT_EQ(v, c.after) << c.name;
    }
}

TEST(Atomic, ContendedTotalsAreExact)
{
    constexpr int     kIter = 20000;
    volatile uint32_t c32   = 0;
    volatile uint64_t c64   = 0;
    volatile uint64_t cas   = 0;
    run_threads(kThreads, [&](int) {
        for (int i = 0; i < kIter; i++) {
            // Each pass adds 1 to c32 and a net 3 - 1 = 2 to c64. With 8 threads of 20000 passes
            // the totals must be 160000 and 320000; a single lost update shows up as a smaller or
            // larger number.
            M_atomic_inc_u32(&c32);
            M_atomic_add_u64(&c64, 3);
            M_atomic_dec_u64(&c64);
            uint64_t cur;
            do {
                // A relaxed load is enough here, since the swap succeeds only if cas still equals
                // cur. When another thread got in between, the loop reads again, so each pass adds
                // exactly one.
                cur = __atomic_load_n(&cas, __ATOMIC_RELAXED);
            } while (!M_atomic_cas64(&cas, cur, cur + 1));
        }
    });
    EXPECT_EQ(c32, static_cast<uint32_t>(kThreads * kIter));
    EXPECT_EQ(c64, static_cast<uint64_t>(kThreads * kIter * 2));
    EXPECT_EQ(cas, static_cast<uint64_t>(kThreads * kIter));
}

TEST(Mutex, ContendedTotalsAndKinds)
{
    constexpr int     kIter = 20000;
    M_thread_mutex_t *m     = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    ASSERT_NE(m, nullptr);
    // Deliberately neither atomic nor volatile: only the mutex keeps the increments apart, so the
    // exact total of 160000 depends on the lock working.
    uint64_t counter = 0;
    run_threads(kThreads, [&](int) {
        for (int i = 0; i < kIter; i++) {
            ASSERT_TRUE(M_thread_mutex_lock(m));
            counter++;
            ASSERT_TRUE(M_thread_mutex_unlock(m));
        }
    });
    EXPECT_EQ(counter, static_cast<uint64_t>(kThreads * kIter));

    // Plain: a second lock attempt by the holder fails; recursive: it nests.
    ASSERT_TRUE(M_thread_mutex_lock(m));
    EXPECT_FALSE(M_thread_mutex_trylock(m));
    EXPECT_TRUE(M_thread_mutex_unlock(m));
    // Succeeds only if the failed attempt above left no extra hold behind and the one unlock
    // really freed the mutex.
    EXPECT_TRUE(M_thread_mutex_trylock(m));
    EXPECT_TRUE(M_thread_mutex_unlock(m));
    M_thread_mutex_destroy(m);

    M_thread_mutex_t *r = M_thread_mutex_create(M_THREAD_MUTEXATTR_RECURSIVE);
    ASSERT_TRUE(M_thread_mutex_lock(r));
    EXPECT_TRUE(M_thread_mutex_trylock(r));
    // Starts as true so that the false expected below must come from the trylock itself.
    bool other = true;
    // The attempt needs another thread, because on this one it would simply nest.
    std::thread([&] { other = M_thread_mutex_trylock(r); }).join();
    EXPECT_FALSE(other);
    // Two acquisitions need two releases; the mutex becomes free for other threads only after the
    // second.
    EXPECT_TRUE(M_thread_mutex_unlock(r));
    EXPECT_TRUE(M_thread_mutex_unlock(r));
    std::thread([&] {
        other = M_thread_mutex_trylock(r);
        // The thread that took the mutex must also release it, and do so before it ends, or the
        // mutex would be destroyed while held.
        if (other)
            M_thread_mutex_unlock(r);
    }).join();
    EXPECT_TRUE(other);
    M_thread_mutex_destroy(r);

    // A null mutex makes these calls return false, and destroy accepts it too.
    EXPECT_FALSE(M_thread_mutex_lock(nullptr));
    EXPECT_FALSE(M_thread_mutex_trylock(nullptr));
    EXPECT_FALSE(M_thread_mutex_unlock(nullptr));
    M_thread_mutex_destroy(nullptr);
}

TEST(RwLock, WritersExclusiveReadersShared)
{
    constexpr int      kIter = 5000;
    M_thread_rwlock_t *rw    = M_thread_rwlock_create();
    ASSERT_NE(rw, nullptr);
    // Plain variables that writers change together under the write lock. A reader that sees them
    // differ has run in the middle of a write.
    uint64_t         a = 0, b = 0;
    std::atomic<int> readers_inside{0};
    std::atomic<int> max_readers{0};
    std::atomic<int> torn{0};
    run_threads(kThreads, [&](int t) {
        for (int i = 0; i < kIter; i++) {
            // Even thread numbers write and odd ones read, four of each. Only the writers count,
            // so a must end at 4 * 5000 = 20000.
            if (t % 2 == 0) {
                ASSERT_TRUE(M_thread_rwlock_lock(rw, M_THREAD_RWLOCK_TYPE_WRITE));
                a++;
                b++;
                ASSERT_TRUE(M_thread_rwlock_unlock(rw));
            } else {
                ASSERT_TRUE(M_thread_rwlock_lock(rw, M_THREAD_RWLOCK_TYPE_READ));
                int now = ++readers_inside;
                int m   = max_readers.load();
                while (now > m && !max_readers.compare_exchange_weak(m, now)) {
                }
                if (a != b)
                    torn++;
                readers_inside--;
                ASSERT_TRUE(M_thread_rwlock_unlock(rw));
            }
        }
    });
    EXPECT_EQ(a, static_cast<uint64_t>(kThreads / 2 * kIter));
    EXPECT_EQ(b, a);
    EXPECT_EQ(torn.load(), 0);

    // Two readers at once: a reader holding the lock does not block another.
    ASSERT_TRUE(M_thread_rwlock_lock(rw, M_THREAD_RWLOCK_TYPE_READ));
    bool second = false;
    // The main thread keeps its read lock until after the join. If readers shut each other out,
    // this join would never return.
    std::thread([&] {
        second = M_thread_rwlock_lock(rw, M_THREAD_RWLOCK_TYPE_READ);
        // The second reader drops its own hold, leaving just the main thread's for the unlock
        // below.
        M_thread_rwlock_unlock(rw);
    }).join();
    EXPECT_TRUE(second);
    EXPECT_TRUE(M_thread_rwlock_unlock(rw));
    // Any type other than 0 is a write lock.
    ASSERT_TRUE(M_thread_rwlock_lock(rw, static_cast<M_thread_rwlock_type_t>(7)));
    EXPECT_TRUE(M_thread_rwlock_unlock(rw));
    M_thread_rwlock_destroy(rw);
    EXPECT_FALSE(M_thread_rwlock_lock(nullptr, M_THREAD_RWLOCK_TYPE_READ));
    EXPECT_FALSE(M_thread_rwlock_unlock(nullptr));
    M_thread_rwlock_destroy(nullptr);
}

TEST(Cond, ProducerConsumersExactTotal)
{
    constexpr int     kItems = 20000;
    M_thread_mutex_t *m      = M_thread_mutex_create(0);
    M_thread_cond_t  *c      = M_thread_cond_create(0);
    ASSERT_NE(c, nullptr);
    // All three counters and done are plain variables guarded by m.
    uint64_t queued = 0, consumed = 0, sum = 0;
    bool     done   = false;
    std::vector<std::thread> consumers;
    for (int t = 0; t < kThreads; t++) {
        consumers.emplace_back([&] {
            M_thread_mutex_lock(m);
            for (;;) {
                // The condition is tested again after every wake-up, since another consumer may
                // have taken the item first or the wait may have returned without a signal.
                // Testing before the first wait also covers items queued before this thread got
                // the mutex.
                while (queued == 0 && !done)
                    M_thread_cond_wait(c, m);
                // Leaves only when the queue is empty as well, so items still queued when done is
                // set are consumed first.
                if (queued == 0 && done)
                    break;
                queued--;
                consumed++;
                // Adds 1, 2, 3 and so on up to 20000, giving 20000 * 20001 / 2 = 200010000. Two
                // consumers inside the lock at once could repeat or skip a number and spoil the
                // sum.
                sum += consumed;
            }
            M_thread_mutex_unlock(m);
        });
    }
    for (int i = 0; i < kItems; i++) {
        M_thread_mutex_lock(m);
        queued++;
        // One new item needs one consumer, so a single wake-up is enough.
        M_thread_cond_signal(c);
        M_thread_mutex_unlock(m);
    }
    M_thread_mutex_lock(m);
    // Set while holding m, so no consumer can test done, find it false and then miss the broadcast
    // before it starts waiting.
    done = true;
    // Every waiting consumer has to see done; a signal could leave the others asleep and the joins
    // below hanging.
    M_thread_cond_broadcast(c);
    M_thread_mutex_unlock(m);
    for (auto &t : consumers)
        t.join();
    EXPECT_EQ(consumed, static_cast<uint64_t>(kItems));
    EXPECT_EQ(sum, static_cast<uint64_t>(kItems) * (kItems + 1) / 2);
    M_thread_cond_destroy(c);
    M_thread_mutex_destroy(m);
}

TEST(Cond, TimedWaits)
{
    M_thread_mutex_t *m = M_thread_mutex_create(0);
    M_thread_cond_t  *c = M_thread_cond_create(0);
    // Held from here on except while a wait releases it, so each timed wait is entered with m
    // locked.
    M_thread_mutex_lock(m);

    auto start = std::chrono::steady_clock::now();
    // False means timed out. The check below allows one millisecond less than the 15 requested.
    EXPECT_FALSE(M_thread_cond_timedwait(c, m, 15));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 14);

    // A microsecond part above 999,999 carries into the seconds: 20 ms from
    // now. Carry lost: a deadline 20 s past, at once; carried twice: 20 s
    // late.
    struct timeval now;
    gettimeofday(&now, nullptr);
    M_timeval_t dl;
    dl.tv_sec  = now.tv_sec - 20;
    // With now at 100 s and 990000 us, the deadline is 80 s plus 21010000 us. Carrying 21 s gives
    // 101 s and 10000 us, which is 20 ms after now.
    dl.tv_usec = 20000000 + now.tv_usec + 20000;
    start      = std::chrono::steady_clock::now();
    EXPECT_FALSE(M_thread_cond_timedwait_abs(c, m, &dl));
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The lower bound leaves slack because now was read slightly before start; the upper one stays
    // well below the 20 s of a double carry.
    EXPECT_GE(ms, 10);
    EXPECT_LT(ms, 10000);

    // A deadline in the past times out at once.
    dl.tv_sec  = now.tv_sec - 10;
    dl.tv_usec = 0;
    EXPECT_FALSE(M_thread_cond_timedwait_abs(c, m, &dl));

    // Woken before the time-out.
    bool        flag = false;
    // The new thread blocks on m until the wait below releases it, so its signal cannot come
    // before the main thread is waiting.
    std::thread t([&] {
        M_thread_mutex_lock(m);
        flag = true;
        M_thread_cond_signal(c);
        M_thread_mutex_unlock(m);
    });
    bool woke = true;
    // The flag decides, not the wake-up: a wait that returns true without the flag set goes round
    // again with a fresh 5000 ms. A time-out ends the loop.
    while (!flag && woke)
        woke = M_thread_cond_timedwait(c, m, 5000);
    EXPECT_TRUE(flag);
    EXPECT_TRUE(woke);
    // Must come before the join: after a time-out the thread may still need m to finish.
    M_thread_mutex_unlock(m);
    t.join();

    // Each call has one null argument and must return false instead of waiting.
    EXPECT_FALSE(M_thread_cond_wait(nullptr, m));
    EXPECT_FALSE(M_thread_cond_timedwait(c, nullptr, 1));
    EXPECT_FALSE(M_thread_cond_timedwait_abs(c, m, nullptr));
    M_thread_cond_signal(nullptr);
    M_thread_cond_broadcast(nullptr);
    M_thread_cond_destroy(c);
    M_thread_mutex_destroy(m);
    M_thread_cond_destroy(nullptr);
}

TEST(Spinlock, ContendedTotalAndHolderOnlyUnlock)
{
    constexpr int       kIter = 300;
    M_thread_spinlock_t lock  = M_THREAD_SPINLOCK_STATIC_INITIALIZER;
    uint64_t            n     = 0;
    run_threads(kThreads, [&](int) {
        for (int i = 0; i < kIter; i++) {
            M_thread_spinlock_lock(&lock);
            n++;
            M_thread_spinlock_unlock(&lock);
        }
    });
    EXPECT_EQ(n, static_cast<uint64_t>(kThreads * kIter));
    // A free lock has holder 0 and has served as many turns as were handed out, so served has
    // caught up with next.
    EXPECT_EQ(lock.holder, 0u);
    EXPECT_EQ(lock.served, lock.next);

    M_thread_spinlock_lock(&lock);
    EXPECT_EQ(lock.holder, M_thread_self());
    uint32_t served = lock.served;
    // This thread is not the holder, so its unlock must change nothing: served stays as it was and
    // the lock remains taken.
    std::thread([&] { M_thread_spinlock_unlock(&lock); }).join();
    EXPECT_EQ(__atomic_load_n(&lock.served, __ATOMIC_ACQUIRE), served);
    M_thread_spinlock_unlock(&lock);
    // The holder's own unlock moves served on by exactly one and clears holder.
    EXPECT_EQ(lock.served, served + 1);
    EXPECT_EQ(lock.holder, 0u);

    // Waits across the back-off point (more than 500 spins).
    M_thread_spinlock_lock(&lock);
    std::atomic<bool> got{false};
    std::thread       w([&] {
        M_thread_spinlock_lock(&lock);
        got = true;
        M_thread_spinlock_unlock(&lock);
    });
    // Gives the waiter time to start and spin. The check below cannot fail on a slow start, since
    // got stays false for as long as the lock is held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(got.load());
    M_thread_spinlock_unlock(&lock);
    w.join();
    EXPECT_TRUE(got.load());
    M_thread_spinlock_lock(nullptr);
    M_thread_spinlock_unlock(nullptr);
}

namespace {
std::atomic<int>      g_once_runs{0};
std::atomic<uint64_t> g_once_flags{0};
// Counts its runs and records the flags at namespace scope, as it has no captures to reach a
// test's locals. The sleep keeps a run going for about 2 ms, so other threads can call in while it
// is still in progress.
void                  once_fn(uint64_t flags)
{
    g_once_runs++;
    g_once_flags = flags;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}
} // namespace

TEST(Once, RunsOnceUnderSixteenRacingThreads)
{
    M_thread_once_t   once = M_THREAD_ONCE_STATIC_INITIALIZER;
    std::atomic<int>  ran{0};
    // Start gate: the threads spin on it until all sixteen exist, which makes their calls collide
    // instead of arriving one by one.
    std::atomic<bool> go{false};
    std::atomic<int>  after_bad{0};
    // The counter outlives a test run, so it is cleared here to keep the exact counts valid when
    // the test is repeated in one process.
    g_once_runs = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; i++) {
        ts.emplace_back([&] {
            while (!go.load()) {
            }
            if (M_thread_once(&once, once_fn, 42))
                ran++;
            // Whoever returns sees the routine finished.
            if (g_once_runs.load() != 1)
                after_bad++;
        });
    }
    go = true;
    for (auto &t : ts)
        t.join();
    // True is returned only to the caller whose call ran the routine; the other fifteen get false.
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(g_once_runs.load(), 1);
    EXPECT_EQ(g_once_flags.load(), 42u);
    EXPECT_EQ(after_bad.load(), 0);

    // The object is spent: the routine is not run again and the flags value 1 is dropped.
    EXPECT_FALSE(M_thread_once(&once, once_fn, 1));
    EXPECT_TRUE(M_thread_once_reset(&once));
    // There is nothing left to reset, so the second call reports false.
    EXPECT_FALSE(M_thread_once_reset(&once));
    EXPECT_TRUE(M_thread_once(&once, once_fn, 7));
    // One run from the race plus one after the reset; the call refused in between adds none.
    EXPECT_EQ(g_once_runs.load(), 2);
    EXPECT_EQ(g_once_flags.load(), 7u);

    EXPECT_FALSE(M_thread_once(nullptr, once_fn, 0));
    EXPECT_FALSE(M_thread_once(&once, nullptr, 0));
    EXPECT_FALSE(M_thread_once_reset(nullptr));
}
