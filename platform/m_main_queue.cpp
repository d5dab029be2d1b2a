// Main queue stand-in: a serial worker thread with a wake pipe, a task list,
// timers and descriptor watches.
#include "platform/m_main_queue.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_time.h>
#include <quarnix/thread/m_thread.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

namespace quarnix::platform::mainq {

namespace {

// Runs tasks, timers and descriptor callbacks one after another on a single thread, either its own
// or one lent by the host. Public calls first pass through ensure(), which starts the queue once,
// then change the shared state in q under its lock and wake the loop through a pipe. The loop
// empties the task list first, turns due timers into tasks, and only then polls the watched
// descriptors. Callbacks run without the lock, so they may call back into the queue. Teardown ends
// the loop, clears the state and resets the once, so that a later call starts again.
constexpr size_t SLOTS = 64;

struct task {
    task_fn fn;
    void   *arg;
    task   *next;
};

// A slot is free when id is 0. Ids come from next_id, which starts at 1, so 0 can also tell
// callers that no slot was found.
struct timer_slot {
    uint64_t id;
    int64_t  due_ms;
    task_fn  fn;
    void    *arg;
};

// As with timers, id 0 marks a free slot. A watch with events 0 keeps its slot but is left out of
// the poll set.
struct watch_slot {
    uint64_t id;
    int      fd;
    short    events;
    watch_fn fn;
    void    *arg;
};

// The lock guards the lists, slots and flags. wake[0] is the read end that the loop polls and
// wake[1] the write end. thread_id is atomic so it can be compared without the lock; it is 0 while
// no thread is in the loop.
struct queue {
    M_thread_mutex_t     *lock;
    M_thread_cond_t      *idle_cond;
    int                   wake[2];
    task                 *head;
    task                 *tail;
    bool                  busy;
    uint64_t              next_id;
    timer_slot            timers[SLOTS];
    watch_slot            watches[SLOTS];
    std::atomic<uint64_t> thread_id;
    bool                  host;      /* the host runs the loop on its own thread */
    bool                  stop;      /* teardown asked the loop to end */
    bool                  running;   /* a thread is inside the loop */
    M_threadid_t          own;       /* the queue's own thread, when it has one */
};

queue          q;
once           start_once{0};
std::atomic<bool> want_host{false};

int64_t now_ms()
{
    M_timeval_t tv;
    M_time_gettimeofday(&tv);
    // Seconds and microseconds become milliseconds: 12 s and 345678 us give 12345.
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void wake()
{
    // The pipe does not block. If it is full, the failed write does no harm, because unread bytes
    // already make the poll return.
    char c = 1;
    (void)!write(q.wake[1], &c, 1);
}

// Wakes the queue after a change made from another thread. The queue's own
// thread runs queued tasks and rebuilds its wait set before it waits again,
// so a change it makes itself needs no wake-up (and no pipe round trip).
void nudge()
{
    uint64_t id = q.thread_id.load(std::memory_order_relaxed);
    if (id != 0 && id == static_cast<uint64_t>(M_thread_self()))
        return;
    wake();
}

bool has_work_locked()
{
    // Pending timers and watches do not count as work; a timer counts once it has become a task.
    return q.head != nullptr || q.busy;
}

void *run(void *)
{
    q.thread_id.store(static_cast<uint64_t>(M_thread_self()));
    // One entry more than the watch slots, for the wake pipe. map leads from a poll entry back to
    // its watch slot.
    pollfd fds[SLOTS + 1];
    size_t map[SLOTS + 1];
    while (true) {
        M_thread_mutex_lock(q.lock);
        // Checked before the task list, so tasks still queued at a stop are left for teardown() to
        // free.
        if (q.stop) {
            q.running = false;
            q.thread_id.store(0);
            M_thread_cond_broadcast(q.idle_cond);
            M_thread_mutex_unlock(q.lock);
            return nullptr;
        }
        /* Tasks first, one at a time, in order. */
        if (q.head != nullptr) {
            task *t = q.head;
            q.head  = t->next;
            if (q.head == nullptr)
                q.tail = nullptr;
            // Set before the lock is released, so wait_idle() does not take an empty list for
            // idleness while the last task still runs.
            q.busy = true;
            M_thread_mutex_unlock(q.lock);
            t->fn(t->arg);
            M_free(t);
            M_thread_mutex_lock(q.lock);
            q.busy = false;
            if (!has_work_locked())
                M_thread_cond_broadcast(q.idle_cond);
            M_thread_mutex_unlock(q.lock);
            continue;
        }
        /* Due timers become tasks. */
        int64_t now  = now_ms();
        // -1 means poll without a time limit. With now at 1000 and timers due at 1250 and 1100,
        // wait becomes 250 and then 100.
        int64_t wait = -1;
        for (auto &t : q.timers) {
            if (t.id == 0)
                continue;
            if (t.due_ms <= now) {
                auto *nt = static_cast<task *>(M_malloc_zero(sizeof(task)));
                nt->fn   = t.fn;
                nt->arg  = t.arg;
                if (q.tail != nullptr)
                    q.tail->next = nt;
                else
                    q.head = nt;
                q.tail = nt;
                // The slot is freed before the callback runs, so the callback can use it for a new
                // timer. From here cancel() no longer finds the id and the queued task will run.
                t.id   = 0;
            } else if (wait < 0 || t.due_ms - now < wait) {
                wait = t.due_ms - now;
            }
        }
        if (q.head != nullptr) {
            M_thread_mutex_unlock(q.lock);
            continue;
        }
        nfds_t n = 0;
        fds[n]   = {q.wake[0], POLLIN, 0};
        // SLOTS is no valid watch index; it only marks the wake pipe's entry, which the loop over
        // watches skips by starting at 1.
        map[n++] = SLOTS;
        for (size_t i = 0; i < SLOTS; i++) {
            if (q.watches[i].id != 0 && q.watches[i].events != 0) {
                fds[n]   = {q.watches[i].fd, q.watches[i].events, 0};
                map[n++] = i;
            }
        }
        // Watch callbacks clear busy without a signal, so threads in wait_idle() are woken here,
        // before the loop may sleep.
        M_thread_cond_broadcast(q.idle_cond);
        M_thread_mutex_unlock(q.lock);

        int r = poll(fds, n, wait < 0 ? -1 : static_cast<int>(wait));
        if (r <= 0)
            continue;
        if (fds[0].revents != 0) {
            char buf[64];
            // Reads until the pipe is empty, so many wake-ups cost one pass and the next poll does
            // not return for old ones.
            while (read(q.wake[0], buf, sizeof(buf)) > 0) {
            }
        }
        for (nfds_t i = 1; i < n; i++) {
            if (fds[i].revents == 0)
                continue;
            M_thread_mutex_lock(q.lock);
            // Copied under the lock, so the call below uses consistent values even if another
            // thread changes the slot meanwhile.
            watch_slot w = q.watches[map[i]];
            /* The set was built before the wait: a watch removed or told to
             * wait for nothing since then is not called. */
            bool live = w.id != 0 && w.fd == fds[i].fd &&
                        (fds[i].revents & (w.events | POLLHUP | POLLERR | POLLNVAL)) != 0 && w.events != 0;
            if (live)
                q.busy = true;
            M_thread_mutex_unlock(q.lock);
            if (live)
                w.fn(w.fd, fds[i].revents, w.arg);
            M_thread_mutex_lock(q.lock);
            q.busy = false;
            M_thread_mutex_unlock(q.lock);
        }
    }
    return nullptr;
}

void teardown(void *);

void start()
{
    q.lock      = M_thread_mutex_create(0);
    q.idle_cond = M_thread_cond_create(0);
    q.next_id   = 1;
    // These fields are set again on each start, because the same q is used after a teardown.
    q.stop      = false;
    q.host      = want_host.load();
    q.own       = 0;
    if (pipe2(q.wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    M_library_cleanup_register(teardown, nullptr);
    // In host mode no thread is made; work collects until run_here() enters the loop.
    if (q.host)
        return;
    q.running             = true;
    M_thread_attr_t *attr = M_thread_attr_create();
    M_thread_attr_set_create_joinable(attr, true);
    q.own = M_thread_create(attr, run, nullptr);
    M_thread_attr_destroy(attr);
}

/* Ends the loop, drops whatever is still queued, and lets start-up run again. */
void teardown(void *)
{
    if (q.lock == nullptr)
        return;
    M_thread_mutex_lock(q.lock);
    q.stop = true;
    M_thread_mutex_unlock(q.lock);
    // The loop may be asleep in poll without a time limit, and would not see stop without this
    // byte.
    wake();
    // The loop must have ended before the lists, pipe and lock below are released, so either the
    // thread is joined or running is awaited.
    if (q.own != 0) {
        M_thread_join(q.own, nullptr);
        q.own = 0;
    } else {
        /* A host loop returns from run_here() on its own thread. */
        M_thread_mutex_lock(q.lock);
        while (q.running)
            M_thread_cond_wait(q.idle_cond, q.lock);
        M_thread_mutex_unlock(q.lock);
    }
    while (q.head != nullptr) {
        task *t = q.head;
        q.head  = t->next;
        M_free(t);
    }
    q.tail = nullptr;
    q.busy = false;
    for (auto &t : q.timers)
        t = timer_slot{};
    for (auto &w : q.watches)
        w = watch_slot{};
    close(q.wake[0]);
    close(q.wake[1]);
    M_thread_cond_destroy(q.idle_cond);
    M_thread_mutex_destroy(q.lock);
    q.idle_cond = nullptr;
    q.lock      = nullptr;
    q.host      = false;
    want_host.store(false);
    // Comes last, so a new start cannot begin while the old state is still being taken down.
    once_reset(&start_once);
}

void ensure()
{
    once_run(&start_once, start);
}

} // namespace

// The state goes from 0 to 1 while fn runs and to 2 when it is done. The caller that makes the
// first change runs fn and gets true; others yield until they see 2 and get false. Calling it on
// the same once from inside fn would wait forever.
bool once_run(once *o, void (*fn)())
{
    uint32_t expected = 0;
    auto    *st       = reinterpret_cast<std::atomic<uint32_t> *>(const_cast<uint32_t *>(&o->state));
    if (st->compare_exchange_strong(expected, 1)) {
        fn();
        st->store(2);
        return true;
    }
    while (st->load() != 2)
        M_thread_yield(true);
    return false;
}

void once_reset(once *o)
{
    reinterpret_cast<std::atomic<uint32_t> *>(const_cast<uint32_t *>(&o->state))->store(0);
}

bool use_host_thread()
{
    // Once start-up has begun the mode is fixed, so this waits for it to finish and reports the
    // mode in force.
    if (reinterpret_cast<std::atomic<uint32_t> *>(const_cast<uint32_t *>(&start_once.state))->load() != 0) {
        ensure();
        return q.host;
    }
    want_host.store(true);
    ensure();
    return q.host;
}

bool run_here()
{
    ensure();
    M_thread_mutex_lock(q.lock);
    if (!q.host || q.running || q.stop) {
        M_thread_mutex_unlock(q.lock);
        return false;
    }
    // Claimed under the same lock as the check above, so of two host threads calling together only
    // one enters the loop.
    q.running = true;
    M_thread_mutex_unlock(q.lock);
    run(nullptr);
    return true;
}

bool is_main_thread()
{
    ensure();
    uint64_t id = q.thread_id.load();
    // While no thread is in the loop the id is 0 and no caller counts as the main thread.
    return id != 0 && id == static_cast<uint64_t>(M_thread_self());
}

void async(task_fn fn, void *arg)
{
    ensure();
    auto *t = static_cast<task *>(M_malloc_zero(sizeof(task)));
    t->fn   = fn;
    t->arg  = arg;
    M_thread_mutex_lock(q.lock);
    if (q.tail != nullptr)
        q.tail->next = t;
    else
        q.head = t;
    q.tail = t;
    M_thread_mutex_unlock(q.lock);
    nudge();
}

namespace {

struct sync_call {
    task_fn           fn;
    void             *arg;
    bool              done;
    M_thread_mutex_t *lock;
    M_thread_cond_t  *cond;
};

// Sets done and signals while holding the lock. The waiting caller therefore cannot see done and
// destroy the condition before the signal has been given.
void run_sync(void *arg)
{
    auto *c = static_cast<sync_call *>(arg);
    c->fn(c->arg);
    M_thread_mutex_lock(c->lock);
    c->done = true;
    M_thread_cond_signal(c->cond);
    M_thread_mutex_unlock(c->lock);
}

} // namespace

void sync(task_fn fn, void *arg)
{
    // Waiting here on the queue's own thread would never end, since that thread would have to run
    // the task.
    if (is_main_thread()) {
        fn(arg);
        return;
    }
    // The record lives on this stack, which is sound only because the function does not return
    // before run_sync() has set done.
    sync_call c{fn, arg, false, M_thread_mutex_create(0), M_thread_cond_create(0)};
    async(run_sync, &c);
    M_thread_mutex_lock(c.lock);
    while (!c.done)
        M_thread_cond_wait(c.cond, c.lock);
    M_thread_mutex_unlock(c.lock);
    M_thread_cond_destroy(c.cond);
    M_thread_mutex_destroy(c.lock);
}

uint64_t after(uint64_t ms, task_fn fn, void *arg)
{
    ensure();
    uint64_t id = 0;
    M_thread_mutex_lock(q.lock);
    for (auto &t : q.timers) {
        if (t.id == 0) {
            id       = q.next_id++;
            t        = {id, now_ms() + static_cast<int64_t>(ms), fn, arg};
            break;
        }
    }
    M_thread_mutex_unlock(q.lock);
    // The loop may be sleeping toward a later deadline and must work out its wait again.
    nudge();
    return id;
}

void cancel(uint64_t timer_id)
{
    if (timer_id == 0)
        return;
    ensure();
    M_thread_mutex_lock(q.lock);
    for (auto &t : q.timers) {
        // No wake-up is needed: at worst the loop wakes at the old deadline, finds nothing due and
        // waits again.
        if (t.id == timer_id)
            t.id = 0;
    }
    M_thread_mutex_unlock(q.lock);
}

uint64_t watch(int fd, short events, watch_fn fn, void *arg)
{
    ensure();
    uint64_t id = 0;
    M_thread_mutex_lock(q.lock);
    for (auto &w : q.watches) {
        if (w.id == 0) {
            id = q.next_id++;
            w  = {id, fd, events, fn, arg};
            break;
        }
    }
    M_thread_mutex_unlock(q.lock);
    nudge();
    return id;
}

void watch_events(uint64_t watch_id, short events)
{
    if (watch_id == 0)
        return;
    ensure();
    M_thread_mutex_lock(q.lock);
    for (auto &w : q.watches) {
        if (w.id == watch_id)
            w.events = events;
    }
    M_thread_mutex_unlock(q.lock);
    nudge();
}

void unwatch(uint64_t watch_id)
{
    if (watch_id == 0)
        return;
    ensure();
    M_thread_mutex_lock(q.lock);
    for (auto &w : q.watches) {
        // A callback already started from the loop's copy is not waited for, so from another
        // thread it may still be running when this returns.
        if (w.id == watch_id)
            w.id = 0;
    }
    M_thread_mutex_unlock(q.lock);
    nudge();
}

void wait_idle()
{
    ensure();
    // The caller's own task or watch callback keeps busy set, so waiting on the queue thread would
    // never end.
    if (is_main_thread())
        return;
    M_thread_mutex_lock(q.lock);
    while (has_work_locked())
        M_thread_cond_wait(q.idle_cond, q.lock);
    M_thread_mutex_unlock(q.lock);
}

} // namespace quarnix::platform::mainq
