// Timers and queued tasks on both wait back ends: limits, fire counts,
// auto-removal, removal from inside the callback and from other threads,
// end times, adjusting, callback replacement and fire order.
#include <gtest/gtest.h>

#include <quarnix/io/m_event.h>
#include <quarnix/thread/m_thread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives each test a fresh event loop created with the flags in the test parameter, so every test
// body runs once per wait back end listed at the end of the file. Callbacks report through
// pointers to locals of the test body. That holds because the loop is run only inside the body;
// TearDown just destroys it, also after an ASSERT has left the body early.
class EventTimer : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { e = M_event_create(GetParam()); }
    void TearDown() override { M_event_destroy(e); }
    M_event_t *e = nullptr;
};

// Counts fires in the int behind arg and checks what a timer event looks like: type OTHER and no
// io object. A plain int is enough where the loop runs on the test's own thread.
void count_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    EXPECT_EQ(type, M_EVENT_TYPE_OTHER);
    EXPECT_EQ(io, nullptr);
    (*static_cast<int *>(arg))++;
}

// Ends the running loop with M_EVENT_ERR_DONE. Tests queue it last, so that work queued before it
// has already fired when the loop returns.
void done_task(M_event_t *event, M_event_type_t, M_io_t *, void *)
{
    M_event_done(event);
}

// Objects other than the loop's own wake object.
size_t objects(M_event_t *e)
{
    return M_event_num_objects(e);
}

TEST_P(EventTimer, IntervalLimits)
{
    int              n = 0;
    M_event_timer_t *t = M_event_timer_add(e, count_cb, &n);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(M_event_timer_add(nullptr, count_cb, &n), nullptr);
    EXPECT_EQ(M_event_timer_add(e, nullptr, &n), nullptr);

    // The longest interval is 30 days in milliseconds: 30 * 24 * 3600 * 1000 = 2592000000, and one
    // more is refused. Interval 0 passes only with a fire limit of exactly 1; unlimited (0) or 2
    // fires with no delay is refused. A limit of 1 does not lift the upper bound, as the
    // UINT64_MAX row shows.
    struct {
        uint64_t interval;
        size_t   firelimit;
        bool     ok;
    } cases[] = {
        { 2592000000ULL, 0, true },  { 2592000001ULL, 0, false }, { 0, 0, false },
        { 0, 2, false },             { 0, 1, true },              { 1, 0, true },
        { UINT64_MAX, 1, false },
    };
    // One timer serves all rows. The fire limit has to be set before the start, because the
    // verdict on interval 0 depends on it, and the stop gives the next row a timer that is not
    // running.
    for (const auto &c : cases) {
        M_event_timer_set_firecount(t, c.firelimit);
        EXPECT_EQ(M_event_timer_start(t, c.interval), c.ok) << c.interval << "/" << c.firelimit;
        EXPECT_EQ(M_event_timer_get_status(t), c.ok);
        M_event_timer_stop(t);
    }
    // The last row left the limit at 1, which would make interval 0 legal. Unlimited fires are
    // restored so that the adjust to 0 below has to fail.
    M_event_timer_set_firecount(t, 0);
    EXPECT_FALSE(M_event_timer_reset(t, 2592000001ULL));
    EXPECT_FALSE(M_event_timer_adjust(t, 0));
    EXPECT_FALSE(M_event_timer_adjust(t, 2592000001ULL));
    EXPECT_TRUE(M_event_timer_adjust(t, 2592000000ULL));

    // A start time more than 30 days ahead is refused.
    M_timeval_t far = { time(nullptr) + 2592000 + 60, 0 };
    // The setter accepts the far time; the range is checked at start. The extra 60 seconds keep
    // the value over the limit however long the lines in between take.
    EXPECT_TRUE(M_event_timer_set_starttv(t, &far));
    EXPECT_FALSE(M_event_timer_start(t, 10));
    EXPECT_FALSE(M_event_timer_get_status(t));
    M_timeval_t near = { time(nullptr) + 60, 0 };
    EXPECT_TRUE(M_event_timer_set_starttv(t, &near));
    EXPECT_TRUE(M_event_timer_start(t, 10));
    // With an interval of 10 ms, more than 10000 ms left can only come from the start time almost
    // 60 seconds ahead.
    EXPECT_GT(M_event_timer_get_remaining_ms(t), 10000u) << "first fire at the start time";
    // The loop's minimum is read before the timer's own remaining time. Time only runs down
    // between the two calls, so the first value cannot be the smaller one, and 5000 ms of slack
    // covers a slow machine.
    uint64_t min_ms = M_event_timer_minimum_ms(e);
    uint64_t rem_ms = M_event_timer_get_remaining_ms(t);
    EXPECT_GE(min_ms, rem_ms);
    EXPECT_LE(min_ms - rem_ms, 5000u) << "the only running timer decides the wait";

    // start/end time setters
    M_timeval_t zero = { 0, 0 };
    EXPECT_FALSE(M_event_timer_set_starttv(t, nullptr)) << "cleared at start; nothing to clear";
    EXPECT_FALSE(M_event_timer_set_endtv(t, nullptr));
    EXPECT_TRUE(M_event_timer_set_endtv(t, &near));
    // A zero time clears the end time. The call returns true while there is one to clear, and the
    // same call repeated finds nothing and returns false.
    EXPECT_TRUE(M_event_timer_set_endtv(t, &zero));
    EXPECT_FALSE(M_event_timer_set_endtv(t, &zero));

    EXPECT_TRUE(M_event_timer_remove(t));
    EXPECT_EQ(M_event_timer_minimum_ms(e), M_TIMEOUT_INF);
    EXPECT_FALSE(M_event_timer_start(nullptr, 1));
    EXPECT_EQ(M_event_timer_get_remaining_ms(nullptr), 0u);
}

// A running timer asked to restart with an interval it cannot take must not
// keep firing at its old one.
TEST_P(EventTimer, RefusedRestartLeavesTimerStopped)
{
    // The three calls that can restart a running timer. RESET with 0 is not among the refused
    // rows, because a reset with 0 means keeping the current interval.
    enum Op { START, RESET, ADJUST };
    struct {
        Op       op;
        uint64_t interval;
    } cases[] = {
        { START, 2592000001ULL }, { START, UINT64_MAX }, { START, 0 },
        { RESET, 2592000001ULL }, { ADJUST, 2592000001ULL }, { ADJUST, 0 },
    };
    for (const auto &c : cases) {
        int              n = 0;
        M_event_timer_t *t = M_event_timer_add(e, count_cb, &n);
        // The timer must be running before the refused call, otherwise the stopped status checked
        // below would prove nothing. The loop is never run here, so no fire can stop it instead.
        ASSERT_TRUE(M_event_timer_start(t, 1000));
        bool ok = c.op == START ? M_event_timer_start(t, c.interval)
                  : c.op == RESET ? M_event_timer_reset(t, c.interval)
                                  : M_event_timer_adjust(t, c.interval);
        EXPECT_FALSE(ok) << c.op << "/" << c.interval;
        EXPECT_FALSE(M_event_timer_get_status(t)) << c.op << "/" << c.interval;
        EXPECT_EQ(M_event_timer_get_remaining_ms(t), 0u);
        EXPECT_EQ(M_event_timer_minimum_ms(e), M_TIMEOUT_INF) << "no running timer left";
        // Each row removes its timer, since the next row's M_event_timer_minimum_ms check looks at
        // the whole loop.
        EXPECT_TRUE(M_event_timer_remove(t));
    }
}

TEST_P(EventTimer, QueuedTaskRunsOnceAndFreesItself)
{
    int n = 0;
    EXPECT_TRUE(M_event_queue_task(e, count_cb, &n));
    // The queued task counts as an object of the loop until it has run; after the loop the count
    // is back to 0 without any remove call.
    EXPECT_EQ(objects(e), 1u);
    M_event_queue_task(e, done_task, nullptr);
    EXPECT_EQ(M_event_loop(e, 5000), M_EVENT_ERR_DONE);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(objects(e), 0u);
    // Both tasks are counted as timers fired: count_cb and done_task.
    EXPECT_EQ(M_event_get_statistic(e, M_EVENT_STATISTIC_TIMER_COUNT), 2u);
}

// Argument for a callback that acts on its own timer. The callback is not handed the timer, so the
// test stores it in t after adding it and before the loop runs.
struct limit_ctx {
    int              fires = 0;
    M_event_timer_t *t     = nullptr;
};

// Another thread can take the loop lock while a timer callback runs (the
// callback may wait for such a thread without deadlocking).
void lock_from_other_thread(M_event_t *event, M_event_type_t, M_io_t *, void *arg)
{
    // Atomic because the helper thread sets it while this callback polls it.
    std::atomic<bool> got{ false };
    std::thread       t([&] {
        M_event_lock(event);
        got = true;
        M_event_unlock(event);
    });
    // Waits at most 200 * 5 ms, about one second. Without the bound, a loop that kept its lock
    // during callbacks would hang the test instead of failing it.
    for (int i = 0; i < 200 && !got; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *static_cast<bool *>(arg) = got;
    if (!got) // let the thread through before joining
        M_event_unlock(event);
    t.join();
    if (!got)
        M_event_lock(event);
    M_event_done(event);
}

TEST_P(EventTimer, CallbackRunsWithoutTheLoopLock)
{
    bool other_got_lock = false;
    M_event_queue_task(e, lock_from_other_thread, &other_got_lock);
    EXPECT_EQ(M_event_loop(e, 5000), M_EVENT_ERR_DONE);
    EXPECT_TRUE(other_got_lock);
}

TEST_P(EventTimer, FireLimitStopsAndAutoRemoves)
{
    for (bool autoremove : { false, true }) {
        SCOPED_TRACE(autoremove);
        int              n = 0;
        M_event_timer_t *t = M_event_timer_add(e, count_cb, &n);
        M_event_timer_set_firecount(t, 3);
        M_event_timer_set_autoremove(t, autoremove);
        ASSERT_TRUE(M_event_timer_start(t, 1));
        // Runs the loop in 10 ms slices until the third fire, giving up after 500 slices, so a
        // slow machine gets time but a timer that never fires cannot hang the test.
        for (int i = 0; i < 500 && n < 3; i++)
            M_event_loop(e, 10);
        // Another 20 ms at an interval of 1 ms would expose a fourth fire.
        EXPECT_EQ(M_event_loop(e, 20), M_EVENT_ERR_TIMEOUT);
        EXPECT_EQ(n, 3);
        if (autoremove) {
            EXPECT_EQ(objects(e), 0u) << "freed after the third fire";
        } else {
            EXPECT_FALSE(M_event_timer_get_status(t));
            EXPECT_EQ(objects(e), 1u) << "a stopped timer stays until removed";
            // Only the timer without auto-removal may be touched here; in the other round it is
            // already freed and t is dangling.
            M_event_timer_remove(t);
        }
    }
}

// Removes the running timer from inside its own callback. The context is a local of the test and
// not part of the timer, so it can still be read once the timer is gone.
void self_remove_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *c = static_cast<limit_ctx *>(arg);
    c->fires++;
    EXPECT_TRUE(M_event_timer_remove(c->t));
}

void self_edit_cb2(M_event_t *event, M_event_type_t, M_io_t *, void *arg)
{
    static_cast<std::vector<std::string> *>(arg)->push_back("second");
    M_event_done(event);
}

void self_edit_cb1(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *log = static_cast<std::vector<std::string> *>(arg);
    log->push_back("first");
}

TEST_P(EventTimer, CallbackRemovesOrEditsItsOwnTimer)
{
    limit_ctx c;
    c.t = M_event_timer_add(e, self_remove_cb, &c);
    ASSERT_TRUE(M_event_timer_start(c.t, 1));
    // 50 ms at an interval of 1 ms leaves room for many more fires, so a count of 1 shows that the
    // removal took effect at once.
    EXPECT_EQ(M_event_loop(e, 50), M_EVENT_ERR_TIMEOUT);
    EXPECT_EQ(c.fires, 1) << "not called again after removing itself";
    EXPECT_EQ(objects(e), 0u);

    std::vector<std::string> log;
    M_event_timer_t *t = M_event_timer_add(e, self_edit_cb1, &log);
    // The lambda below has to convert to a plain function pointer and so cannot capture t, but it
    // can use a static. The value is assigned on every run, because the static outlives one back
    // end's test.
    static M_event_timer_t *s_t;
    s_t = t;
    // Replaces self_edit_cb1 before the first start. Were this edit ignored, the loop would log
    // "first" again and again and time out, as only self_edit_cb2 ends it.
    M_event_timer_edit_cb(t,
                          [](M_event_t *, M_event_type_t, M_io_t *, void *arg) {
                              static_cast<std::vector<std::string> *>(arg)->push_back("first");
                              EXPECT_TRUE(M_event_timer_edit_cb(s_t, self_edit_cb2, arg));
                          },
                          &log);
    ASSERT_TRUE(M_event_timer_start(t, 1));
    EXPECT_EQ(M_event_loop(e, 5000), M_EVENT_ERR_DONE);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "first");
    EXPECT_EQ(log[1], "second") << "the replacement applies from the next fire";
    M_event_timer_remove(t);
}

TEST_P(EventTimer, PassedEndTimeStopsWithoutCallback)
{
    int              n   = 0;
    M_event_timer_t *t   = M_event_timer_add(e, count_cb, &n);
    // The end time is already 10 seconds past. Starting still succeeds; it is the loop that stops
    // the timer when it comes due, without calling the callback.
    M_timeval_t      end = { time(nullptr) - 10, 0 };
    EXPECT_TRUE(M_event_timer_set_endtv(t, &end));
    ASSERT_TRUE(M_event_timer_start(t, 1));
    EXPECT_EQ(M_event_loop(e, 30), M_EVENT_ERR_TIMEOUT);
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(M_event_timer_get_status(t));
    M_event_timer_remove(t);
}

TEST_P(EventTimer, AdjustShortensButNeverLengthens)
{
    int              n = 0;
    M_event_timer_t *t = M_event_timer_add(e, count_cb, &n);
    ASSERT_TRUE(M_event_timer_start(t, 10000));
    // About 10000 ms are left, so 1000 ms is sooner and the wait is cut. The next adjust to 20000
    // ms is later than what is left, so the fire time stays and only the stored interval changes.
    EXPECT_TRUE(M_event_timer_adjust(t, 1000));
    EXPECT_LE(M_event_timer_get_remaining_ms(t), 1000u) << "restarted with the shorter interval";
    EXPECT_TRUE(M_event_timer_adjust(t, 20000));
    EXPECT_LE(M_event_timer_get_remaining_ms(t), 1000u) << "kept the current fire time";
    EXPECT_EQ(M_event_timer_get_interval_ms(t), 20000u);
    EXPECT_TRUE(M_event_timer_set_mode(t, M_EVENT_TIMER_MODE_MONOTONIC));
    EXPECT_FALSE(M_event_timer_adjust(t, 10)) << "only relative timers";
    // The stored interval is 20000 ms by now, which is why the remaining time rises above 10000
    // again.
    EXPECT_TRUE(M_event_timer_reset(t, 0));
    EXPECT_GT(M_event_timer_get_remaining_ms(t), 10000u) << "reset with 0 keeps the interval";
    M_event_timer_remove(t);
}

struct order_ctx {
    std::vector<int> order;
};

TEST_P(EventTimer, DueTimersFireInScheduleOrder)
{
    // Queued tasks and interval timers share one order: next fire time.
    order_ctx c;
    // Each id is the position in which that entry is expected to fire.
    struct tag {
        order_ctx *c;
        int        id;
    } tags[5] = { { &c, 0 }, { &c, 1 }, { &c, 2 }, { &c, 3 }, { &c, 4 } };
    auto cb = [](M_event_t *, M_event_type_t, M_io_t *, void *arg) {
        auto *t = static_cast<tag *>(arg);
        t->c->order.push_back(t->id);
    };
    ASSERT_TRUE(M_event_queue_task(e, cb, &tags[0]));
    // Timers are created in the order 2, 1, 3 but fall due in the order 1, 2, 3. Firing by
    // creation order would therefore fail the final comparison.
    M_event_timer_t *t2 = M_event_timer_oneshot(e, 100, true, cb, &tags[2]);
    M_event_timer_t *t1 = M_event_timer_oneshot(e, 1, true, cb, &tags[1]);
    M_event_timer_t *t3 = M_event_timer_oneshot(e, 150, true, cb, &tags[3]);
    ASSERT_TRUE(t1 && t2 && t3);
    std::this_thread::sleep_for(std::chrono::milliseconds(170)); // all overdue before the run
    // Queued after the sleep, this task is due now, later than the 150 ms timer that is already
    // overdue, and must run after it.
    ASSERT_TRUE(M_event_queue_task(e, cb, &tags[4]));
    M_event_queue_task(e, done_task, nullptr);
    EXPECT_EQ(M_event_loop(e, 5000), M_EVENT_ERR_DONE);
    EXPECT_EQ(c.order, (std::vector<int>{ 0, 1, 2, 3, 4 }));
}

TEST_P(EventTimer, StoppingAQueuedTaskKeepsItFromRunning)
{
    int              n = 0;
    // A one-shot with interval 0 behaves like a queued task, but the caller gets the timer back.
    // Passing false keeps it after its fire, so that it can be stopped, started again and removed
    // by hand.
    M_event_timer_t *t = M_event_timer_oneshot(e, 0, false, count_cb, &n);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(M_event_timer_stop(t));
    EXPECT_EQ(M_event_loop(e, 20), M_EVENT_ERR_TIMEOUT);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(M_event_timer_start(t, 0)) << "fire limit 1 allows interval 0";
    M_event_queue_task(e, done_task, nullptr);
    EXPECT_EQ(M_event_loop(e, 5000), M_EVENT_ERR_DONE);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(M_event_timer_remove(t));
}

TEST_P(EventTimer, RemoveAndStartFromAnotherThread)
{
    // The loop thread increments the counter while the other thread reads it, so it has to be
    // atomic.
    std::atomic<int> n{ 0 };
    auto             cb = [](M_event_t *, M_event_type_t, M_io_t *, void *arg) { (*static_cast<std::atomic<int> *>(arg))++; };
    M_event_timer_t *t  = M_event_timer_add(e, cb, &n);
    std::thread      th([&] {
        // Waits until the loop is running, so that the start, the remove and the queued task all
        // come from a foreign thread while the loop is active.
        while (M_event_get_status(e) != M_EVENT_STATUS_RUNNING)
            std::this_thread::yield();
        // Starting wakes a loop that waits forever.
        EXPECT_TRUE(M_event_timer_start(t, 1));
        // Two fires show that the timer keeps repeating after a start from outside the loop
        // thread.
        while (n.load() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(M_event_timer_remove(t)); // deferred to the loop thread
        // The loop was entered without a timeout, so this task is what ends it. It is queued after
        // the removal, and the object count is checked once the thread is joined.
        EXPECT_TRUE(M_event_queue_task(e, done_task, nullptr));
    });
    EXPECT_EQ(M_event_loop(e, M_TIMEOUT_INF), M_EVENT_ERR_DONE);
    th.join();
    EXPECT_EQ(objects(e), 0u);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, EventTimer, ::testing::Values(0u, static_cast<uint32_t>(M_EVENT_FLAG_NON_SCALABLE)),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             // Names the test instances after the parameter, so a failure shows
                             // which back end it belongs to.
                             return i.param == 0 ? std::string("epoll") : std::string("poll");
                         });

} // namespace
