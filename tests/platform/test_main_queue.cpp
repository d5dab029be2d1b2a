// Main-queue stand-in: order of tasks, synchronous calls (inline on the
// queue itself), timers, descriptor watches and the resettable once.
#include <gtest/gtest.h>

#include "platform/m_main_queue.hpp"

#include <quarnix/thread/m_thread.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace mainq = quarnix::platform::mainq;

// The static vector lets the captureless callbacks reach it, since they can carry only a single
// void pointer. It is cleared first because statics outlive one run of the test.
TEST(MainQueue, TasksRunInOrderAndSyncNests)
{
    static std::vector<int> order;
    order.clear();
    // The index travels inside the pointer value itself, so no argument storage has to outlive the
    // loop.
    for (int i = 0; i < 50; i++)
        mainq::async([](void *arg) { order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg))); },
                     reinterpret_cast<void *>(static_cast<intptr_t>(i)));
    struct probe {
        bool on_main = false;
        bool nested  = false;
    } p;
    // The sync call also acts as a barrier: it returns after the 50 earlier tasks, so order can be
    // read here without a lock. The probe can live on the stack for the same reason.
    mainq::sync(
        [](void *arg) {
            auto *pr    = static_cast<probe *>(arg);
            pr->on_main = mainq::is_main_thread();
            /* A sync call from the queue itself runs at once. */
            mainq::sync([](void *a) { static_cast<probe *>(a)->nested = true; }, pr);
        },
        &p);
    EXPECT_TRUE(p.on_main);
    EXPECT_TRUE(p.nested);
    EXPECT_FALSE(mainq::is_main_thread());
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(MainQueue, TimersAndCancel)
{
    static std::atomic<int> fired{0};
    fired = 0;
    // The two increments differ so that the total tells which timers ran: 1 means only the kept
    // one, 100 only the cancelled one, 101 both.
    uint64_t keep = mainq::after(20, [](void *) { fired += 1; }, nullptr);
    uint64_t drop = mainq::after(20, [](void *) { fired += 100; }, nullptr);
    EXPECT_NE(keep, 0u);
    mainq::cancel(drop);
    for (int i = 0; i < 100 && fired.load() == 0; i++)
        usleep(5000);
    // Both timers have the same 20 ms delay, so this extra 30 ms gives a cancelled timer that
    // still fired time to show up in the total.
    usleep(30000);
    mainq::wait_idle();
    EXPECT_EQ(fired.load(), 1);
}

TEST(MainQueue, WatchesFollowTheirEvents)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    struct state {
        // The test thread polls reads while the callback changes it, hence the atomic. The plain
        // string is instead checked from inside sync, on the queue.
        std::atomic<int> reads{0};
        std::string      got;
    } st;
    uint64_t id = mainq::watch(
        sv[0], POLLIN,
        [](int fd, short, void *arg) {
            auto *s = static_cast<state *>(arg);
            char  buf[64];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0)
                s->got.append(buf, static_cast<size_t>(n));
            // Counted after the append, so a poller that sees the new count knows the bytes are
            // already stored.
            s->reads++;
        },
        &st);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    for (int i = 0; i < 200 && st.reads.load() == 0; i++)
        usleep(2000);
    mainq::wait_idle();
    mainq::sync([](void *arg) { EXPECT_EQ(static_cast<state *>(arg)->got, "abc"); }, &st);

    /* Not waiting for input: bytes stay until the watch asks again. */
    mainq::watch_events(id, 0);
    mainq::wait_idle();
    int before = st.reads.load();
    ASSERT_EQ(write(sv[1], "de", 2), 2);
    usleep(30000);
    EXPECT_EQ(st.reads.load(), before);
    mainq::watch_events(id, POLLIN);
    // Waits up to about 400 ms (200 rounds of 2 ms) and stops as soon as the count moves. The held
    // "de" then follows "abc", giving "abcde".
    for (int i = 0; i < 200 && st.reads.load() == before; i++)
        usleep(2000);
    // Remove the watch before closing its descriptor and before st goes out of scope, as the
    // callback uses both.
    mainq::unwatch(id);
    mainq::wait_idle();
    mainq::sync([](void *arg) { EXPECT_EQ(static_cast<state *>(arg)->got, "abcde"); }, &st);
    close(sv[0]);
    close(sv[1]);
}

TEST(MainQueue, OnceRunsOnceUntilReset)
{
    static int       runs = 0;
    mainq::once      o{0};
    runs = 0;
    EXPECT_TRUE(mainq::once_run(&o, [] { runs++; }));
    EXPECT_FALSE(mainq::once_run(&o, [] { runs++; }));
    // After the reset the same once object accepts a run again, so two of the three calls count
    // and runs ends at 2.
    mainq::once_reset(&o);
    EXPECT_TRUE(mainq::once_run(&o, [] { runs++; }));
    EXPECT_EQ(runs, 2);
}

TEST(MainQueue, HostThreadRunsTheQueueUntilCleanup)
{
    M_library_cleanup(); /* earlier tests started the queue's own thread */
    ASSERT_TRUE(mainq::use_host_thread());
    // Asking again before the queue has started is accepted too.
    EXPECT_TRUE(mainq::use_host_thread());

    /* Work queued before the host runs the queue waits for it. */
    static std::vector<std::thread::id> ran_on;
    static std::vector<int>             order;
    ran_on.clear();
    order.clear();
    for (intptr_t i = 0; i < 3; i++) {
        mainq::async(
            [](void *arg) {
                order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
                ran_on.push_back(std::this_thread::get_id());
            },
            reinterpret_cast<void *>(i));
    }
    EXPECT_FALSE(mainq::is_main_thread());

    std::atomic<bool> host_result{false};
    std::thread       host([&] { host_result = mainq::run_here(); });
    // Returns once the host has drained the three queued tasks, so both vectors can be read from
    // this thread.
    mainq::wait_idle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(ran_on.size(), 3u);
    for (auto id : ran_on)
        EXPECT_EQ(id, host.get_id());

    /* sync lands on the host thread; a second runner is refused. */
    static bool on_main;
    on_main = false;
    mainq::sync([](void *) { on_main = mainq::is_main_thread(); }, nullptr);
    EXPECT_TRUE(on_main);
    EXPECT_FALSE(mainq::run_here());

    // Cleanup is what makes run_here return on the host thread; joining before it would block
    // forever. The join then makes host_result final.
    M_library_cleanup();
    host.join();
    EXPECT_TRUE(host_result);

    /* Start-up runs again, in the default mode: the queue's own thread. */
    static std::thread::id again;
    mainq::sync([](void *) { again = std::this_thread::get_id(); }, nullptr);
    EXPECT_NE(again, host.get_id());
    EXPECT_NE(again, std::this_thread::get_id());
    // The sync above has already started the queue on its own thread, so host mode and a manual
    // runner are both refused from here on.
    EXPECT_FALSE(mainq::use_host_thread());
    EXPECT_FALSE(mainq::run_here());
}

TEST(MainQueue, CleanupDropsTimersAndWatches)
{
    static std::atomic<int> fired{0};
    fired = 0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_NE(mainq::after(30, [](void *) { fired++; }, nullptr), 0u);
    EXPECT_NE(mainq::watch(sv[0], POLLIN, [](int, short, void *) { fired++; }, nullptr), 0u);
    M_library_cleanup();

    /* Neither the timer nor the watch survives into the new start-up. */
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    static std::atomic<int> later{0};
    later = 0;
    // At 40 ms this timer outlasts the dropped 30 ms one, so by the time it fires a surviving old
    // timer would have raised fired. The byte written above likewise makes sv[0] readable for a
    // surviving watch.
    EXPECT_NE(mainq::after(40, [](void *) { later++; }, nullptr), 0u);
    for (int i = 0; i < 200 && later == 0; i++)
        usleep(2000);
    mainq::wait_idle();
    EXPECT_EQ(later, 1);
    EXPECT_EQ(fired, 0);
    close(sv[0]);
    close(sv[1]);
}
