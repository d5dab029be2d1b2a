// The event loops' test clock: virtual time stepped through every timer
// deadline in order while loops run in threads of their own, no real waits
// for timers, run limits kept in real time.
#include <gtest/gtest.h>

#include <quarnix/base/m_time.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/thread/m_thread.h>

#include "quarnix/io/m_io_int.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Recorder {
    uint64_t              start_ms = 0;
    std::mutex            mu;
    std::vector<uint64_t> at;       // virtual ms after start, one per fire
    M_event_timer_t      *tick     = nullptr;
    M_event_timer_t      *deadline = nullptr;
};

void deadline_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *r = static_cast<Recorder *>(arg);
    std::lock_guard<std::mutex> lk(r->mu);
    r->at.push_back(M_event_testclock_now_ms() - r->start_ms + 100000);
}

// Writes at 0 (before the loop), then every 3000 ms three times; after the
// third it gives up 1 ms later, as a stop-and-wait resend does.
void tick_cb(M_event_t *e, M_event_type_t, M_io_t *, void *arg)
{
    auto  *r = static_cast<Recorder *>(arg);
    size_t n;
    {
        std::lock_guard<std::mutex> lk(r->mu);
        r->at.push_back(M_event_testclock_now_ms() - r->start_ms);
        n = r->at.size();
    }
    if (n == 3) {
        M_event_timer_stop(r->tick);
        r->deadline = M_event_timer_oneshot(e, 1, true, deadline_cb, r);
    }
}

class EventTestClock : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override
    {
        M_event_testclock_enable();
        e = M_event_create(GetParam());
    }
    void TearDown() override
    {
        if (runner.joinable()) {
            M_event_done(e);
            runner.join();
        }
        M_event_destroy(e);
        M_event_testclock_disable();
    }
    void run_in_thread()
    {
        runner = std::thread([this] { M_event_loop(e, M_TIMEOUT_INF); });
        while (M_event_get_status(e) != M_EVENT_STATUS_RUNNING)
            std::this_thread::yield();
    }
    M_event_t  *e = nullptr;
    std::thread runner;
};

TEST_P(EventTestClock, AdvanceStepsThroughEveryDeadlineInOrder)
{
    Recorder r;
    r.start_ms = M_event_testclock_now_ms();
    r.tick     = M_event_timer_add(e, tick_cb, &r);
    ASSERT_TRUE(M_event_timer_start(r.tick, 3000));
    run_in_thread();

    M_event_testclock_advance(2999);
    {
        std::lock_guard<std::mutex> lk(r.mu);
        EXPECT_TRUE(r.at.empty());
    }
    M_event_testclock_advance(10000 - 2999);
    std::lock_guard<std::mutex> lk(r.mu);
    // The 1 ms deadline is recorded with 100000 added.
    EXPECT_EQ(r.at, (std::vector<uint64_t>{3000, 6000, 9000, 109001}));
    EXPECT_EQ(M_event_testclock_now_ms() - r.start_ms, 10000u);
}

TEST_P(EventTestClock, LongTimersFireWithoutRealWaiting)
{
    std::atomic<int> fired{0};
    auto             cb = [](M_event_t *, M_event_type_t, M_io_t *, void *arg) {
        static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    };
    M_event_timer_oneshot(e, 3600u * 1000u, true, cb, &fired);
    run_in_thread();
    auto t0 = std::chrono::steady_clock::now();
    M_event_testclock_advance(3600u * 1000u - 1);
    EXPECT_EQ(fired.load(), 0);
    M_event_testclock_advance(1);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

TEST_P(EventTestClock, RunLimitStaysRealAndAStoppedLoopSeesTheLaterTime)
{
    int  fired = 0;
    auto cb    = [](M_event_t *, M_event_type_t, M_io_t *, void *arg) { (*static_cast<int *>(arg))++; };
    M_event_timer_t *t = M_event_timer_add(e, cb, &fired);
    ASSERT_TRUE(M_event_timer_start(t, 10));
    // Virtual time does not move by itself: the run ends by its real limit.
    EXPECT_EQ(M_event_loop(e, 30), M_EVENT_ERR_TIMEOUT);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(M_event_timer_get_remaining_ms(t), 10u);
    // No loop thread to step: the next run finds the timer due, once.
    M_event_testclock_advance(35);
    EXPECT_EQ(M_event_timer_get_remaining_ms(t), 0u);
    EXPECT_EQ(M_event_loop(e, 30), M_EVENT_ERR_TIMEOUT);
    EXPECT_EQ(fired, 1);
}

// A step wakes only the loops that have something due by then: a loop
// asleep with a far timer is counted idle without running a pass, and its
// timer still fires at its deadline.
TEST_P(EventTestClock, StepsLeaveALoopWithNothingDueAsleep)
{
    std::atomic<int> fired{0};
    auto             cb = [](M_event_t *, M_event_type_t, M_io_t *, void *arg) {
        static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    };
    M_event_timer_oneshot(e, 10000, true, cb, &fired);
    run_in_thread();
    // Lets the loop reach its wait first.
    M_event_testclock_advance(1);
    const uint64_t passes = M_event_get_statistic(e, M_EVENT_STATISTIC_WAKE_COUNT);
    for (int i = 0; i < 200; i++)
        M_event_testclock_advance(5);
    // A stray wake of the OS may add a pass; two hundred steps would add 200.
    EXPECT_LE(M_event_get_statistic(e, M_EVENT_STATISTIC_WAKE_COUNT) - passes, 2u);
    EXPECT_EQ(fired.load(), 0);
    M_event_testclock_advance(10000 - 1 - 1000 - 1);
    EXPECT_EQ(fired.load(), 0);
    M_event_testclock_advance(1);
    EXPECT_EQ(fired.load(), 1);
}

// The clock switched off and on again starts from real time, which may
// stand behind the virtual time a loop went idle at in the earlier run: a
// step still waits for the loop to run what falls due.
TEST_P(EventTestClock, AClockSwitchedOnAgainWaitsForTheLoopsAtEachStep)
{
    std::atomic<int> fired{0};
    auto             cb = [](M_event_t *, M_event_type_t, M_io_t *, void *arg) {
        static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    };
    M_event_timer_t *t = M_event_timer_add(e, cb, &fired);
    run_in_thread();
    M_event_testclock_advance(1);
    M_event_testclock_advance(600000);
    M_event_testclock_disable();
    M_event_testclock_enable();
    ASSERT_TRUE(M_event_timer_start(t, 3000));
    for (int i = 1; i <= 5; i++) {
        M_event_testclock_advance(3000);
        EXPECT_EQ(fired.load(), i);
    }
}

// Timers are ordered by whole milliseconds: a timer due some microseconds
// after the clock's time within the same millisecond stands in front of a
// task queued now. The task still runs at once (on the test clock no real
// time passes to bring that timer due); the timer when its time comes.
TEST_P(EventTestClock, ATaskIsNotHeldBehindATimerLaterInItsMillisecond)
{
    constexpr int    attempts = 100;
    std::atomic<int> fired[attempts] = {};
    auto             cb = [](M_event_t *, M_event_type_t, M_io_t *, void *arg) {
        static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    };
    auto wall_now = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    run_in_thread();
    // A start time (wall clock, microseconds) puts the timer's deadline half
    // way between the clock's time and the end of its millisecond. The wall
    // clock runs on while the timer is set: the attempt counts only if the
    // start time was still ahead once the timer stood, else the deadline may
    // have come due already and the attempt is made again.
    int k = 0;
    for (; k < attempts; k++) {
        // The clock is switched on afresh until its microsecond offset
        // leaves room within its millisecond.
        int64_t off = 1000;
        for (int i = 0; i < 100 && off > 700; i++) {
            M_event_testclock_disable();
            M_event_testclock_enable();
            M_event_testclock_advance(1);
            off = quarnix::io::mono_us() % 1000;
        }
        ASSERT_LE(off, 700);
        const int64_t    at = wall_now() + (1000 - off) / 2;
        M_timeval_t      start{at / 1000000, at % 1000000};
        M_event_timer_t *t = M_event_timer_add(e, cb, &fired[k]);
        ASSERT_TRUE(M_event_timer_set_starttv(t, &start));
        ASSERT_TRUE(M_event_timer_start(t, 60000));
        if (wall_now() < at)
            break;
        M_event_timer_remove(t);
    }
    ASSERT_LT(k, attempts) << "no attempt set the timer ahead of the clock";
    std::atomic<bool> ran{false};
    M_event_queue_task(
        e, [](M_event_t *, M_event_type_t, M_io_t *, void *arg) { static_cast<std::atomic<bool> *>(arg)->store(true); },
        &ran);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran.load()) << "the task waits behind the timer";
    EXPECT_EQ(fired[k].load(), 0);
    M_event_testclock_advance(1);
    EXPECT_EQ(fired[k].load(), 1);
}

// What arrived before a step is taken at the time it arrived, even when the
// loop's thread has not run since: here it is held in a signal handler
// while asleep, the loop's descriptor becomes readable, and a step is made.
// The step waits for the loop to take the event before time moves.
std::atomic<int> g_held{0};
sem_t            g_release;

void hold_thread(int)
{
    g_held.fetch_add(1);
    while (sem_wait(&g_release) != 0) {
    }
    g_held.fetch_sub(1);
}

// Holds the loop's thread in the handler at a moment it sleeps in its wait
// (the loop's lock free, the loop marked waiting); a moment in a pass is let
// go and tried again.
bool hold_asleep(M_event_t *e, pthread_t th)
{
    for (int i = 0; i < 1000; i++) {
        if (pthread_kill(th, SIGUSR2) != 0)
            return false;
        while (g_held.load() == 0)
            std::this_thread::yield();
        if (M_thread_mutex_trylock(e->loop.lock)) {
            const bool asleep = e->loop.waiting;
            M_thread_mutex_unlock(e->loop.lock);
            if (asleep)
                return true;
        }
        sem_post(&g_release);
        while (g_held.load() != 0)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_P(EventTestClock, WhatArrivedBeforeAStepIsTakenBeforeTimeMoves)
{
    run_in_thread();
    std::atomic<int64_t> at{-1};
    M_io_t              *io = M_io_osevent_create(e);
    ASSERT_NE(io, nullptr);
    ASSERT_TRUE(M_event_edit_io_cb(
        io,
        [](M_event_t *, M_event_type_t type, M_io_t *, void *arg) {
            if (type == M_EVENT_TYPE_OTHER)
                static_cast<std::atomic<int64_t> *>(arg)->store(static_cast<int64_t>(M_event_testclock_now_ms()));
        },
        &at));
    M_event_testclock_advance(0); // the loop is idle, asleep or about to be
    const int64_t start = static_cast<int64_t>(M_event_testclock_now_ms());

    ASSERT_EQ(sem_init(&g_release, 0, 0), 0);
    struct sigaction sa = {}, old = {};
    sa.sa_handler       = hold_thread;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    ASSERT_TRUE(hold_asleep(e, runner.native_handle()));

    M_io_osevent_trigger(io);
    std::atomic<bool> stepped{false};
    std::thread       step([&] {
        M_event_testclock_advance(20);
        stepped.store(true);
    });
    // The step may not end while the loop has not taken the event; a wrong
    // clock ends it at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!stepped.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(stepped.load()) << "time moved while the loop had an event waiting";
    sem_post(&g_release);
    step.join();
    sigaction(SIGUSR2, &old, nullptr);
    sem_destroy(&g_release);
    EXPECT_EQ(at.load(), start);
    EXPECT_EQ(static_cast<int64_t>(M_event_testclock_now_ms()), start + 20);
    M_io_destroy(io);
}


INSTANTIATE_TEST_SUITE_P(Backends, EventTestClock,
                         ::testing::Values(M_EVENT_FLAG_NONE, M_EVENT_FLAG_NON_SCALABLE));

} // namespace
