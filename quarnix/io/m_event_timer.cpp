// Timers and queued tasks. Each loop keeps its running timers in a binary
// heap ordered by next fire time (whole milliseconds), then by last fire
// time (never fired first), then by insertion; stopped timers sit in a list.
// The order is total, so the heap's shape never shows in the firing order.
#include "quarnix/io/m_io_int.hpp"

#include <time.h>

using namespace quarnix::io;

// Keeps a loop's timers in order and decides which callback runs next. A timer is created on the
// stopped list; starting it computes a monotonic due time and moves it to the heap, or to a FIFO
// when it is already due. M_event_timer_process takes due timers out one at a time, runs the
// callback with the loop's lock released, then reschedules, parks or frees the timer. The public
// calls take the loop's lock before they touch the queues. A queued task is a timer with interval
// 0 and a limit of one firing that removes itself.
struct M_event_timer {
    int64_t            end_us;       // wall clock, 0 = none
    int64_t            start_us;     // wall clock, 0 = none
    uint64_t           interval_ms;
    uint64_t           firelimit;
    bool               autoremove;
    // Set when the timer is to be freed while its callback is still running; M_event_timer_process
    // frees it once the callback has returned.
    bool               remove_pending;
    bool               remove_queued;  // a removal task is on its way to the loop
    M_event_timer_mode_t mode;
    M_event_callback_t cb;
    void              *cb_arg;
    M_event_callback_t new_cb;
    void              *new_cb_arg;
    bool               has_new_cb;
    M_event_t         *event;
    bool               running;
    // Firings since the last start. timer_start_locked sets it back to 0, M_event_timer_adjust
    // puts the old value back.
    uint64_t           firecount;
    int64_t            next_us;      // monotonic, 0 = none
    int64_t            last_us;      // monotonic, 0 = never fired
    // True while the callback runs without the lock. The timer is then in no queue, so start and
    // stop change its fields only and leave the queueing to M_event_timer_process.
    bool               executing;
    // Drawn from the loop's counter when the timer is added, not when it is started.
    uint64_t           seq;
    size_t             heap_idx;     // SIZE_MAX when not in the heap
    bool               in_stopped;
    M_event_timer     *sprev, *snext;
    bool               in_fifo;
    M_event_timer     *fprev, *fnext;
};

namespace {

// Used for start and end times alone. The wall clock can be set forward or back, so due times are
// kept on the monotonic clock.
int64_t wall_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t tv_to_us(const M_timeval_t *tv)
{
    return tv->tv_sec * 1000000 + tv->tv_usec;
}

bool before(const M_event_timer *a, const M_event_timer *b)
{
    // Due times 5000100 and 5000900 both become 5000 and count as equal here, so the later of the
    // two may come first by the rules below.
    int64_t am = a->next_us / 1000, bm = b->next_us / 1000;
    if (am != bm)
        return am < bm;
    // A timer that has not fired yet has 0 here and goes ahead of those that have; among the
    // others the one that has waited longest wins.
    if (a->last_us != b->last_us)
        return a->last_us < b->last_us;
    return a->seq < b->seq;
}

// The heap is four-ary: half the levels of a binary one, and the children of a
// slot share cache lines.
constexpr size_t kArity = 4;

// The same order as before(), on the keys kept in the heap slots.
bool slot_before(const M_event_timer_slot &a, const M_event_timer_slot &b)
{
    // Has to stay in step with before(): queue_head compares the first timer of the heap with that
    // of the FIFO through before(), so both must follow one order.
    if (a.next_ms != b.next_ms)
        return a.next_ms < b.next_ms;
    if (a.last_us != b.last_us)
        return a.last_us < b.last_us;
    return a.seq < b.seq;
}

// Slots are filled through here so that heap_idx follows each move; heap_remove finds its slot by
// that index.
void heap_set(M_event_loop_s &l, size_t i, const M_event_timer_slot &s)
{
    l.theap[i]     = s;
    s.t->heap_idx = i;
}

void heap_up(M_event_loop_s &l, size_t i)
{
    // The moving slot is held aside while parents slide down into the gap, and is written once
    // where the gap ends up.
    M_event_timer_slot s = l.theap[i];
    while (i > 0) {
        size_t p = (i - 1) / kArity;
        if (!slot_before(s, l.theap[p]))
            break;
        heap_set(l, i, l.theap[p]);
        i = p;
    }
    heap_set(l, i, s);
}

void heap_down(M_event_loop_s &l, size_t i)
{
    M_event_timer_slot s = l.theap[i];
    size_t             n = l.theap_len;
    for (;;) {
        // The children of slot i are 4i+1 to 4i+4. Slot 2 has 9 to 12, and heap_up gets back to 2
        // from either end: (9-1)/4 and (12-1)/4. The last group may be short, hence the cut at n.
        size_t first = kArity * i + 1;
        if (first >= n)
            break;
        size_t end = first + kArity < n ? first + kArity : n;
        size_t c   = first;
        for (size_t k = first + 1; k < end; k++) {
            if (slot_before(l.theap[k], l.theap[c]))
                c = k;
        }
        if (!slot_before(l.theap[c], s))
            break;
        heap_set(l, i, l.theap[c]);
        i = c;
    }
    heap_set(l, i, s);
}

void heap_push(M_event_loop_s &l, M_event_timer *t)
{
    if (l.theap_len == l.theap_cap) {
        size_t cap = l.theap_cap == 0 ? 64 : l.theap_cap * 2;
        auto  *nh  = static_cast<M_event_timer_slot *>(M_malloc(cap * sizeof(M_event_timer_slot)));
        if (l.theap_len > 0)
            M_mem_copy(nh, l.theap, l.theap_len * sizeof(*nh));
        M_free(l.theap);
        l.theap     = nh;
        l.theap_cap = cap;
    }
    size_t i = l.theap_len++;
    // The slot holds copies of the sort keys, so next_us must not change while the timer is in the
    // heap, nor last_us: take the timer out, change it, then put it back.
    heap_set(l, i, M_event_timer_slot{ t->next_us / 1000, t->last_us, t->seq, t });
    heap_up(l, i);
}

void heap_remove(M_event_loop_s &l, M_event_timer *t)
{
    size_t i = t->heap_idx;
    size_t last = --l.theap_len;
    t->heap_idx = SIZE_MAX;
    if (i == last)
        return;
    // The last slot fills the gap. It may come from another branch, so it can belong above its new
    // parent as well as below its new children; one direction at most needs work.
    heap_set(l, i, l.theap[last]);
    if (i > 0 && slot_before(l.theap[i], l.theap[(i - 1) / kArity]))
        heap_up(l, i);
    else
        heap_down(l, i);
}

void stopped_link(M_event_loop_s &l, M_event_timer *t)
{
    t->sprev = nullptr;
    t->snext = l.tstopped;
    if (l.tstopped != nullptr)
        l.tstopped->sprev = t;
    l.tstopped    = t;
    t->in_stopped = true;
}

void stopped_unlink(M_event_loop_s &l, M_event_timer *t)
{
    if (t->sprev != nullptr)
        t->sprev->snext = t->snext;
    else
        l.tstopped = t->snext;
    if (t->snext != nullptr)
        t->snext->sprev = t->sprev;
    t->sprev = t->snext = nullptr;
    t->in_stopped       = false;
}

void fifo_unlink(M_event_loop_s &l, M_event_timer *t)
{
    if (t->fprev != nullptr)
        t->fprev->fnext = t->fnext;
    else
        l.tfifo_head = t->fnext;
    if (t->fnext != nullptr)
        t->fnext->fprev = t->fprev;
    else
        l.tfifo_tail = t->fprev;
    t->fprev = t->fnext = nullptr;
    t->in_fifo          = false;
}

// Takes the timer out of the queue (heap, FIFO or stopped list).
void queue_take(M_event_t *e, M_event_timer *t)
{
    // A timer whose callback is running is in none of the three, and the call then does nothing.
    if (t->heap_idx != SIZE_MAX)
        heap_remove(e->loop, t);
    else if (t->in_fifo)
        fifo_unlink(e->loop, t);
    else if (t->in_stopped)
        stopped_unlink(e->loop, t);
}

// Puts the timer back where its running flag and schedule say.
void queue_put(M_event_t *e, M_event_timer *t, int64_t now)
{
    M_event_loop_s &l = e->loop;
    if (!t->running || t->next_us == 0) {
        stopped_link(l, t);
        return;
    }
    // A due timer is appended without touching the heap, but only if it does not sort before the
    // tail. This keeps the FIFO ordered, so its head is its earliest. If the tail is due in
    // millisecond 5000 and has fired before, a new task of that millisecond has last_us 0, sorts
    // ahead of it and goes to the heap instead.
    if (t->next_us <= now && (l.tfifo_tail == nullptr || !before(t, l.tfifo_tail))) {
        t->fnext = nullptr;
        t->fprev = l.tfifo_tail;
        if (l.tfifo_tail != nullptr)
            l.tfifo_tail->fnext = t;
        else
            l.tfifo_head = t;
        l.tfifo_tail = t;
        t->in_fifo   = true;
        return;
    }
    heap_push(l, t);
}

M_event_timer *queue_head(const M_event_loop_s &l)
{
    M_event_timer *h = l.theap_len > 0 ? l.theap[0].t : nullptr;
    M_event_timer *f = l.tfifo_head;
    if (h == nullptr)
        return f;
    if (f == nullptr)
        return h;
    return before(f, h) ? f : h;
}

// The timer to run next at `now`: the head; on the test clock, while the
// head is a timer of the current millisecond not yet due, the first due
// timer behind it. (The queue orders by whole milliseconds; on the real
// clock that head is due within a millisecond, but on the test clock no time
// passes until a test moves it, and a task queued by a thread that waits for
// it would wait for ever.)
M_event_timer *queue_next(const M_event_loop_s &l, int64_t now)
{
    M_event_timer *h = queue_head(l);
    if (h == nullptr || h->next_us <= now || !testclock_on())
        return h;
    M_event_timer *due = l.tfifo_head; // due when queued, the earliest first
    // The heap must be searched in full, as its order ignores the part below a millisecond. At now
    // 5000500 a new timer due at 5000900 can be the head while one due at 5000200, which has fired
    // before, sits behind it; the second is returned.
    for (size_t i = 0; i < l.theap_len; i++) {
        M_event_timer *t = l.theap[i].t;
        if (t->next_us <= now && (due == nullptr || before(t, due)))
            due = t;
    }
    // With nothing due the head is still returned: timer_wait_ms needs its due time, and
    // M_event_timer_process sees from next_us that it must stop.
    return due != nullptr ? due : h;
}

void timer_free(M_event_t *e, M_event_timer *t)
{
    queue_take(e, t);
    e->loop.ntimers--;
    M_free(t);
}

bool schedule(M_event_timer *t, int64_t now)
{
    // Interval 0 is accepted for a single firing only; a repeating timer would be due again at
    // once, for ever.
    if (t->interval_ms == 0 && t->firelimit != 1)
        return false;
    // Relative mode counts from now, otherwise from the previous due time, so lateness does not
    // add up. With interval 100 ms, due at 1000000 and handled at 1030000, the next due time is
    // 1130000 in relative mode and 1100000 otherwise.
    int64_t base = (t->next_us == 0 || t->mode == M_EVENT_TIMER_MODE_RELATIVE) ? now : t->next_us;
    int64_t delay_us;
    // A start time replaces the interval for one scheduling and is then cleared, so later firings
    // follow the interval. A start time already past gives a delay of 0.
    if (t->start_us != 0) {
        int64_t d = t->start_us - wall_us();
        if (d < 0)
            d = 0;
        if (static_cast<uint64_t>(d) / 1000 > M_EVENT_TIMER_MAX_MS)
            return false;
        t->start_us = 0;
        delay_us    = d;
    } else {
        if (t->interval_ms > M_EVENT_TIMER_MAX_MS)
            return false;
        delay_us = static_cast<int64_t>(t->interval_ms) * 1000;
    }
    t->next_us = base + delay_us;
    // 0 is kept for "not scheduled"; queue_put would park the timer with the stopped ones.
    if (t->next_us == 0)
        t->next_us = 1;
    return true;
}

bool timer_start_locked(M_event_timer *t)
{
    M_event_t *e = t->event;
    if (!t->executing)
        queue_take(e, t);
    t->firecount = 0;
    // Makes schedule count from now in either mode, so a restart does not carry on the old series
    // of due times.
    t->next_us   = 0;
    int64_t now  = mono_us();
    bool ok      = schedule(t, now);
    t->running   = ok;
    if (!t->executing)
        queue_put(e, t, now);
    // The sleeping loop chose its wait before this timer was queued and might sleep past the new
    // due time.
    if (ok && e->loop.waiting && e->loop.wake != nullptr)
        M_io_osevent_trigger(e->loop.wake);
    return ok;
}

void timer_stop_locked(M_event_timer *t)
{
    t->running = false;
    if (!t->executing) {
        queue_take(t->event, t);
        // The time passed does not matter: with running false the timer goes to the stopped list.
        queue_put(t->event, t, 0);
    }
}

void remove_task(M_event_t *event, M_event_type_t, M_io_t *, void *arg)
{
    auto *t = static_cast<M_event_timer *>(arg);
    loop_lock(event);
    if (t->event == event) {
        if (t->executing) {
            t->remove_pending = true;
        } else {
            timer_free(event, t);
        }
    }
    loop_unlock(event);
}

// A start, reset or adjust refused for its interval leaves the timer stopped,
// whatever it was doing before.
bool refuse(M_event_timer *t)
{
    M_event_t *e = t->event;
    loop_lock(e);
    timer_stop_locked(t);
    loop_unlock(e);
    return false;
}

uint64_t remaining_ms(const M_event_timer *t, int64_t now)
{
    if (!t->running || t->next_us <= now)
        return 0;
    // Rounds up so that a wait does not end early: 1500 us left gives 2 ms, and 1 us left gives 1
    // ms rather than 0, which would mean due.
    return static_cast<uint64_t>(t->next_us - now + 999) / 1000;
}

} // namespace

/* ---- internal ------------------------------------------------------------------- */

void quarnix::io::timers_destroy(M_event_t *e)
{
    M_event_loop_s &l = e->loop;
    // Frees the timers queue by queue without running callbacks. The heap needs no reordering
    // because the whole array goes next.
    for (size_t i = 0; i < l.theap_len; i++)
        M_free(l.theap[i].t);
    M_free(l.theap);
    l.theap     = nullptr;
    l.theap_len = l.theap_cap = 0;
    while (l.tfifo_head != nullptr) {
        M_event_timer *t = l.tfifo_head;
        l.tfifo_head     = t->fnext;
        M_free(t);
    }
    l.tfifo_tail = nullptr;
    while (l.tstopped != nullptr) {
        M_event_timer *t = l.tstopped;
        l.tstopped       = t->snext;
        M_free(t);
    }
    l.ntimers = 0;
}

bool quarnix::io::timers_any_running(M_event_t *e)
{
    // Heap and FIFO hold running timers only. One whose callback is executing at this moment is in
    // neither and is not counted.
    return e->loop.theap_len > 0 || e->loop.tfifo_head != nullptr;
}

uint64_t quarnix::io::timer_wait_ms(M_event_t *e)
{
    const int64_t  now  = mono_us();
    M_event_timer *head = queue_next(e->loop, now);
    if (head == nullptr)
        return M_TIMEOUT_INF;
    uint64_t r = remaining_ms(head, now);
    // On the test clock time moves only when a test advances it, which wakes
    // the loop: nothing to wait for in real time.
    if (r != 0 && testclock_on())
        return M_TIMEOUT_INF;
    return r;
}

int64_t quarnix::io::timer_next_us(M_event_t *e)
{
    M_event_timer *head = queue_head(e->loop);
    return head == nullptr ? INT64_MAX : head->next_us;
}

/* ---- public --------------------------------------------------------------------- */

M_event_timer_t *M_event_timer_add(M_event_t *event, M_event_callback_t callback, void *cb_arg)
{
    if (event == nullptr || callback == nullptr)
        return nullptr;
    // The loop that gets the timer may differ from the event passed in, so later calls lock and
    // queue through t->event.
    M_event_t *loop = M_event_distribute(event);
    auto      *t    = static_cast<M_event_timer *>(M_malloc_zero(sizeof(M_event_timer)));
    t->mode         = M_EVENT_TIMER_MODE_RELATIVE;
    t->cb           = callback;
    t->cb_arg       = cb_arg;
    t->event        = loop;
    t->heap_idx     = SIZE_MAX;
    loop_lock(loop);
    t->seq = ++loop->loop.tseq;
    loop->loop.ntimers++;
    stopped_link(loop->loop, t);
    loop_unlock(loop);
    return t;
}

bool M_event_timer_start(M_event_timer_t *timer, uint64_t interval_ms)
{
    if (timer == nullptr || timer->event == nullptr)
        return false;
    if (interval_ms > M_EVENT_TIMER_MAX_MS)
        return refuse(timer);
    M_event_t *e = timer->event;
    loop_lock(e);
    timer->interval_ms = interval_ms;
    bool ok            = timer_start_locked(timer);
    loop_unlock(e);
    return ok;
}

bool M_event_timer_stop(M_event_timer_t *timer)
{
    if (timer == nullptr || timer->event == nullptr)
        return false;
    M_event_t *e = timer->event;
    loop_lock(e);
    timer_stop_locked(timer);
    // Read under the lock but acted on after it is released, as M_event_timer_remove takes the
    // lock itself.
    bool autoremove = timer->autoremove;
    loop_unlock(e);
    if (autoremove)
        M_event_timer_remove(timer);
    return true;
}

bool M_event_timer_reset(M_event_timer_t *timer, uint64_t interval_ms)
{
    if (timer == nullptr || timer->event == nullptr)
        return false;
    if (interval_ms > M_EVENT_TIMER_MAX_MS)
        return refuse(timer);
    M_event_t *e = timer->event;
    loop_lock(e);
    if (timer->running)
        timer_stop_locked(timer);
    // 0 keeps the interval set before. The timer is started even if it was not running.
    if (interval_ms != 0)
        timer->interval_ms = interval_ms;
    bool ok = timer_start_locked(timer);
    loop_unlock(e);
    return ok;
}

bool M_event_timer_adjust(M_event_timer_t *timer, uint64_t interval_ms)
{
    if (timer == nullptr || timer->event == nullptr || timer->mode != M_EVENT_TIMER_MODE_RELATIVE)
        return false;
    if (interval_ms == 0 || interval_ms > M_EVENT_TIMER_MAX_MS)
        return refuse(timer);
    M_event_t *e = timer->event;
    loop_lock(e);
    bool ok = true;
    // Only a shorter wait moves the pending firing. With 80 ms left, 50 makes it fire 50 ms from
    // now; 200 leaves the 80 ms alone and counts from the firing after that.
    if (timer->running && interval_ms < remaining_ms(timer, mono_us())) {
        timer->interval_ms = interval_ms;
        // timer_start_locked clears the count, but an adjusted timer must keep what it has used of
        // its firing limit.
        uint64_t fc        = timer->firecount;
        ok                 = timer_start_locked(timer);
        timer->firecount   = fc;
    } else {
        timer->interval_ms = interval_ms;
    }
    loop_unlock(e);
    return ok;
}

bool M_event_timer_remove(M_event_timer_t *timer)
{
    if (timer == nullptr || timer->event == nullptr)
        return false;
    M_event_t *e = timer->event;
    loop_lock(e);
    if (timer->remove_queued || timer->remove_pending) {
        loop_unlock(e);
        return true;
    }
    M_threadid_t tid = e->loop.threadid.load();
    // Another thread runs the loop, so the timer is freed there by a task. It is stopped first so
    // that it does not fire meanwhile, and autoremove is cleared so that M_event_timer_process
    // does not free it before remove_task uses the pointer.
    if (tid != 0 && tid != M_thread_self()) {
        timer->remove_queued = true;
        timer->autoremove    = false;
        timer_stop_locked(timer);
        M_event_queue_task(e, remove_task, timer);
    } else if (timer->executing) {
        timer->running        = false;
        timer->remove_pending = true;
    } else {
        timer_free(e, timer);
    }
    loop_unlock(e);
    return true;
}

bool M_event_timer_edit_cb(M_event_timer_t *timer, M_event_callback_t callback, void *cb_arg)
{
    if (timer == nullptr || timer->event == nullptr || callback == nullptr)
        return false;
    M_event_t *e = timer->event;
    loop_lock(e);
    // The running callback keeps its pair; M_event_timer_process swaps in the new one after it
    // returns.
    if (timer->executing) {
        timer->new_cb     = callback;
        timer->new_cb_arg = cb_arg;
        timer->has_new_cb = true;
    } else {
        timer->cb     = callback;
        timer->cb_arg = cb_arg;
    }
    loop_unlock(e);
    return true;
}

bool M_event_timer_get_status(M_event_timer_t *timer)
{
    if (timer == nullptr || timer->event == nullptr)
        return false;
    loop_lock(timer->event);
    bool r = timer->running;
    loop_unlock(timer->event);
    return r;
}

uint64_t M_event_timer_get_remaining_ms(M_event_timer_t *timer)
{
    if (timer == nullptr || timer->event == nullptr)
        return 0;
    loop_lock(timer->event);
    uint64_t r = remaining_ms(timer, mono_us());
    loop_unlock(timer->event);
    return r;
}

uint64_t M_event_timer_get_interval_ms(M_event_timer_t *timer)
{
    if (timer == nullptr || timer->event == nullptr)
        return 0;
    loop_lock(timer->event);
    uint64_t r = timer->interval_ms;
    loop_unlock(timer->event);
    return r;
}

bool M_event_timer_set_firecount(M_event_timer_t *timer, size_t cnt)
{
    if (timer == nullptr)
        return false;
    // 0 means no limit. The limit is checked after each firing, against the count since the last
    // start.
    timer->firelimit = cnt;
    return true;
}

bool M_event_timer_set_autoremove(M_event_timer_t *timer, bool enabled)
{
    // Once a removal is queued autoremove has to stay off, or the timer could be freed ahead of
    // remove_task.
    if (timer == nullptr || timer->remove_queued)
        return false;
    timer->autoremove = enabled;
    return true;
}

bool M_event_timer_set_mode(M_event_timer_t *timer, M_event_timer_mode_t mode)
{
    if (timer == nullptr)
        return false;
    timer->mode = mode;
    return true;
}

/* Sets a start or end time; a missing or all-zero time clears it (false when
 * there was none to clear). */
static bool set_time_us(int64_t *slot, const M_timeval_t *tv)
{
    if (tv == nullptr || (tv->tv_sec == 0 && tv->tv_usec == 0)) {
        if (*slot == 0)
            return false;
        *slot = 0;
        return true;
    }
    *slot = tv_to_us(tv);
    return true;
}

bool M_event_timer_set_starttv(M_event_timer_t *timer, const M_timeval_t *start_tv)
{
    // Read only when the timer is scheduled, so it has to be set before the start; a due time
    // already queued does not move.
    return timer != nullptr && set_time_us(&timer->start_us, start_tv);
}

bool M_event_timer_set_endtv(M_event_timer_t *timer, const M_timeval_t *end_tv)
{
    // Read each time the timer comes due, so it also applies to a timer already running.
    return timer != nullptr && set_time_us(&timer->end_us, end_tv);
}

M_event_timer_t *M_event_timer_oneshot(M_event_t *event, uint64_t interval_ms, bool autoremove,
                                       M_event_callback_t callback, void *cb_arg)
{
    M_event_timer_t *t = M_event_timer_add(event, callback, cb_arg);
    if (t == nullptr)
        return nullptr;
    M_event_timer_set_firecount(t, 1);
    M_event_timer_set_autoremove(t, autoremove);
    if (!M_event_timer_start(t, interval_ms)) {
        // The refused timer sits in the stopped list and has never fired, so it can be freed
        // directly.
        M_event_t *e = t->event;
        loop_lock(e);
        timer_free(e, t);
        loop_unlock(e);
        return nullptr;
    }
    // With autoremove the timer is freed after it fires, so the caller may use the pointer only
    // until then.
    return t;
}

bool M_event_queue_task(M_event_t *event, M_event_callback_t callback, void *cb_arg)
{
    return M_event_timer_oneshot(event, 0, true, callback, cb_arg) != nullptr;
}

uint64_t M_event_timer_minimum_ms(M_event_t *event)
{
    if (event == nullptr || event->kind != M_EVENT_KIND_LOOP)
        return M_TIMEOUT_INF;
    loop_lock(event);
    uint64_t r = timer_wait_ms(event);
    loop_unlock(event);
    return r;
}

void M_event_timer_process(M_event_t *event)
{
    if (event == nullptr || event->kind != M_EVENT_KIND_LOOP)
        return;
    M_event_loop_s &l = event->loop;
    loop_lock(event);
    int64_t        now  = mono_us();
    M_event_timer *last = nullptr;
    for (;;) {
        M_event_timer *t = queue_next(l, now);
        // Meeting the timer just handled again ends the pass, so one that is due again at once
        // cannot keep the loop from its other work.
        if (t == nullptr || t == last || t->next_us > now)
            break;
        queue_take(event, t);
        // Past its end time the timer is stopped without a call; the steps below then free or park
        // it.
        if (t->end_us != 0 && wall_us() >= t->end_us)
            t->running = false;
        if (t->running) {
            t->firecount++;
            t->executing           = true;
            M_event_callback_t cb  = t->cb;
            void              *arg = t->cb_arg;
            // The callback may add, stop or remove timers, this one included, and other threads
            // can take the lock, so the queues are looked at afresh afterwards.
            loop_unlock(event);
            cb(event, M_EVENT_TYPE_OTHER, nullptr, arg);
            loop_lock(event);
            t->executing = false;
            if (t->has_new_cb) {
                t->cb         = t->new_cb;
                t->cb_arg     = t->new_cb_arg;
                t->has_new_cb = false;
            }
            l.stats[M_EVENT_STATISTIC_TIMER_COUNT]++;
        }
        if (t->firelimit != 0 && t->firecount >= t->firelimit)
            t->running = false;
        if ((!t->running && t->autoremove) || t->remove_pending) {
            l.ntimers--;
            M_free(t);
            // The freed address may be handed out again for a new timer, which must not be taken
            // for the one just handled.
            last = nullptr;
            now  = mono_us();
            continue;
        }
        // Both last_us and the next due time use the time read before the callback. At interval
        // 100 ms a callback that takes 30 ms is followed by the next firing 70 ms after it
        // returns, in relative mode.
        t->last_us = now;
        if (t->running && !schedule(t, now))
            t->running = false;
        queue_put(event, t, now);
        last = t;
        now  = mono_us();
    }
    loop_unlock(event);
}
