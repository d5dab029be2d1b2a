// Test clock of the event loops: a virtual monotonic clock for every timer of
// the process, moved forward only by M_event_testclock_advance. Each loop
// registers here; a loop about to sleep with nothing due tells at which
// virtual time it went idle, so an advance can step from one timer deadline
// to the next and let the loops that run in threads of their own catch up at
// each step.
#include "quarnix/io/m_io_int.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quarnix::io;

namespace {

std::mutex              g_mu;
std::condition_variable g_cv;
std::atomic<bool>       g_on{false};
std::atomic<int64_t>    g_now_us{0};
M_event_t             **g_loops = nullptr;  // under g_mu
size_t                  g_nloops = 0;
size_t                  g_cap    = 0;

// How long one step waits for the loops to go idle before moving on anyway
// (a callback that blocks must not hang the test forever).
constexpr auto STEP_LIMIT = std::chrono::seconds(10);

bool waitable(M_event_t *e, M_threadid_t self)
{
    return e->loop.status.load() == M_EVENT_STATUS_RUNNING && e->loop.threadid.load() != 0 &&
           e->loop.threadid.load() != self;
}

// Runs `fn` on every registered loop with g_mu and the loop's lock held.
// Loop locks are only tried, never waited for with g_mu held: a thread that
// holds a loop's lock may be waiting for g_mu (creating or destroying
// another loop). On contention everything is let go and tried again.
template <typename F>
void visit_loops(std::unique_lock<std::mutex> &lk, F fn)
{
    for (;;) {
        size_t i = 0;
        for (; i < g_nloops; i++) {
            if (!M_thread_mutex_trylock(g_loops[i]->loop.lock))
                break;
            fn(g_loops[i]);
            loop_unlock(g_loops[i]);
        }
        if (i == g_nloops)
            return;
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        lk.lock();
    }
}

// OS events wait for a sleeping loop (its thread may be woken and not yet
// running, or back from the wait and not yet processing).
bool os_ready(M_event_t *e)
{
    return e->loop.waiting && e->loop.impl != nullptr && e->loop.impl->ready != nullptr && e->loop.impl->ready(e);
}

// Waits until each loop running in another thread has gone idle at `t` or
// later.
void wait_idle(std::unique_lock<std::mutex> &lk, int64_t t, M_threadid_t self)
{
    auto deadline = std::chrono::steady_clock::now() + STEP_LIMIT;
    for (;;) {
        bool caught_up = true;
        for (size_t i = 0; i < g_nloops; i++) {
            M_event_t *e = g_loops[i];
            if (waitable(e, self) && e->loop.idle_vt.load() < t) {
                caught_up = false;
                break;
            }
        }
        if (caught_up || g_cv.wait_until(lk, deadline) == std::cv_status::timeout)
            return;
    }
}

// Moves virtual time to `t`, wakes every loop that has something due then
// and waits until each loop running in another thread has gone idle at `t`
// or later. A loop asleep with no timer due by `t`, no soft event and no OS
// event waiting would only go back to sleep: it is counted idle at `t`
// without being woken. What has arrived before the step is taken before
// time moves: a loop with OS events waiting first goes through a pass at
// the current time (its thread may not have run since the events came),
// soft events as well.
void step_to(std::unique_lock<std::mutex> &lk, int64_t t)
{
    M_threadid_t  self = M_thread_self();
    const int64_t now  = g_now_us.load();
    // A pass may end before what came during it is taken: asked again
    // until no loop has anything waiting (a peer that never pauses lets
    // time move after a bounded number of rounds).
    for (int round = 0; round < 100; round++) {
        bool pending = false;
        visit_loops(lk, [&](M_event_t *e) {
            if (waitable(e, self) && (os_ready(e) || (e->loop.waiting && e->loop.soft_head != nullptr))) {
                e->loop.idle_vt.store(now - 1);
                loop_wake_locked(e);
                pending = true;
            }
        });
        if (!pending)
            break;
        wait_idle(lk, now, self);
    }
    if (t > g_now_us.load())
        g_now_us.store(t);
    visit_loops(lk, [t](M_event_t *e) {
        if (e->loop.waiting && e->loop.soft_head == nullptr && timer_next_us(e) > t && !os_ready(e)) {
            if (e->loop.idle_vt.load() < t)
                e->loop.idle_vt.store(t);
            return;
        }
        loop_wake_locked(e);
    });
    wait_idle(lk, t, self);
}

} // namespace

bool quarnix::io::testclock_on()
{
    return g_on.load(std::memory_order_relaxed);
}

int64_t quarnix::io::mono_us()
{
    if (g_on.load(std::memory_order_relaxed))
        return g_now_us.load(std::memory_order_relaxed);
    return real_mono_us();
}

void quarnix::io::testclock_register(M_event_t *e)
{
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_nloops == g_cap) {
        size_t cap = g_cap == 0 ? 16 : g_cap * 2;
        g_loops    = static_cast<M_event_t **>(M_realloc(g_loops, cap * sizeof(*g_loops)));
        g_cap      = cap;
    }
    g_loops[g_nloops++] = e;
}

void quarnix::io::testclock_unregister(M_event_t *e)
{
    std::lock_guard<std::mutex> lk(g_mu);
    for (size_t i = 0; i < g_nloops; i++) {
        if (g_loops[i] == e) {
            g_loops[i] = g_loops[--g_nloops];
            break;
        }
    }
    if (g_nloops == 0) {
        M_free(g_loops);
        g_loops = nullptr;
        g_cap   = 0;
    }
    g_cv.notify_all();
}

void quarnix::io::testclock_loop_idle(M_event_t *e, int64_t vt)
{
    std::lock_guard<std::mutex> lk(g_mu);
    if (vt > e->loop.idle_vt.load())
        e->loop.idle_vt.store(vt);
    g_cv.notify_all();
}

void M_event_testclock_enable(void)
{
    std::unique_lock<std::mutex> lk(g_mu);
    if (g_on.load())
        return;
    g_now_us.store(real_mono_us());
    g_on.store(true);
    // Loops asleep on a real-time timer wait recompute their wait. What a
    // loop told of an earlier run of the clock (time may stand behind it
    // now) no longer counts: it tells again when it next goes idle.
    visit_loops(lk, [](M_event_t *e) {
        e->loop.idle_vt.store(-1);
        loop_wake_locked(e);
    });
}

void M_event_testclock_disable(void)
{
    std::unique_lock<std::mutex> lk(g_mu);
    if (!g_on.load())
        return;
    g_on.store(false);
    visit_loops(lk, [](M_event_t *e) { loop_wake_locked(e); });
}

bool M_event_testclock_active(void)
{
    return g_on.load();
}

uint64_t M_event_testclock_now_ms(void)
{
    return static_cast<uint64_t>(mono_us() / 1000);
}

void M_event_testclock_advance(uint64_t ms)
{
    std::unique_lock<std::mutex> lk(g_mu);
    if (!g_on.load())
        return;
    int64_t      target = g_now_us.load() + static_cast<int64_t>(ms) * 1000;
    M_threadid_t self   = M_thread_self();
    // A timer that keeps itself due (interval 0) would hold time still for
    // ever: after this many steps at one instant time moves on.
    size_t same_instant = 0;
    for (;;) {
        int64_t next = INT64_MAX;
        visit_loops(lk, [&](M_event_t *e) {
            if (waitable(e, self)) {
                int64_t n = timer_next_us(e);
                if (n < next)
                    next = n;
            }
        });
        if (next > target)
            break;
        int64_t now = g_now_us.load();
        if (next <= now) {
            if (++same_instant > 1000)
                break;
            next = now;
        } else {
            same_instant = 0;
        }
        step_to(lk, next);
    }
    step_to(lk, target);
}
