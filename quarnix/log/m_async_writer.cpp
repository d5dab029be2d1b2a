// Asynchronous line writer: a bounded queue of lines drained by a thread of
// its own. Each hand-off (one line, or the lines of one log message) is one
// queue entry, allocated once and queued under one lock; the thread takes
// the oldest entry whole and is woken only when it sleeps. A thread whose
// writer ended waits a while to run the next writer started.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/log/m_async_writer.h>
#include "quarnix/log/m_async_writer_int.hpp"
#include <quarnix/thread/m_thread.h>

#include <pthread.h>
#include <string.h>

namespace {

enum writer_state : int32_t {
    WS_STOPPED          = 0,
    WS_RUNNING          = 1,
    WS_STOP_FLUSH_BLOCK = 2, // blocking destroy with flush: drain, then the caller frees
    WS_DESTROY_FLUSH    = 3, // drain, then the thread frees
    WS_DESTROY_NOFLUSH  = 4, // report what is left, then the thread frees
    WS_STOP_NOFLUSH_BLOCK = 5 // blocking destroy without flush: report what is left, then the caller frees
};

// One queue entry: the lines one call handed over, each ended by a NUL so
// the write callback gets it as it is. The oldest lines of an entry give way
// one at a time (off moves on); len and lines count what is left, and len
// never counts the NULs.
struct qentry {
    qentry *newer; // the next entry toward the newest
    size_t  cap;   // room in data
    size_t  len;
    size_t  lines;
    size_t  off;
    char    data[1];
};

// Copies the non-empty lines of a block of NUL-ended lines into an entry
// with room for them; longest gets the length of the longest line.
void qentry_fill(qentry *e, const char *block, size_t size, size_t *longest)
{
    e->newer = nullptr;
    e->len   = 0;
    e->lines = 0;
    e->off   = 0;
    char *o  = e->data;
    *longest = 0;
    for (size_t i = 0; i < size;) {
        const size_t l = M_str_len_max(block + i, size - i);
        if (l > 0) {
            M_mem_copy(o, block + i, l);
            o[l] = '\0';
            o += l + 1;
            e->len += l;
            e->lines++;
            if (l > *longest)
                *longest = l;
        }
        i += l + 1;
    }
}

uint64_t sat_add(uint64_t a, uint64_t b)
{
    uint64_t r = a + b;
    return (r < a) ? UINT64_MAX : r;
}

const char *line_end_for(M_async_writer_line_end_mode_t mode, bool *valid)
{
    *valid = true;
    switch (mode) {
        case M_ASYNC_WRITER_LINE_END_NATIVE:
        case M_ASYNC_WRITER_LINE_END_UNIX:
            return "\n";
        case M_ASYNC_WRITER_LINE_END_WINDOWS:
            return "\r\n";
    }
    *valid = false;
    return "\n";
}

} // namespace

struct M_async_writer {
    uint64_t                   max_bytes;
    uint64_t                   cmd;
    bool                       cmd_wake;
    const char                *line_end;
    M_async_write_cb_t         write_cb;
    void                      *thunk;
    M_async_thunk_stop_cb_t    stop_cb;
    M_async_thunk_destroy_cb_t destroy_cb;
    M_thread_mutex_t          *lock;
    M_thread_mutex_t          *cmd_lock;
    M_thread_cond_t           *wake;
    M_thread_cond_t           *done;
    M_thread_cond_t           *alive_cond;
    qentry                    *oldest;
    qentry                    *newest;
    uint64_t                   queued_lines;
    uint64_t                   queued_bytes;
    uint64_t                   dropped;
    int32_t                    state;
    bool                       cmd_done;
    bool                       thread_done;
    bool                       alive;
    bool                       sleeping; // the thread waits for lines or a state change
    quarnix::log::async_idle_cb idle_cb;
    // Spent entries kept for the next hand-offs, so a logging thread
    // rarely allocates and memory does not go back and forth between the
    // threads and the system. At most kSpareBytes of room.
    qentry                    *spares;
    size_t                     spare_bytes;
};

static constexpr size_t kSpareBytes = 256 * 1024;

// Under the lock.
static qentry *spare_take(M_async_writer_t *w, size_t size)
{
    while (w->spares != nullptr) {
        qentry *e      = w->spares;
        w->spares      = e->newer;
        w->spare_bytes -= e->cap;
        if (e->cap >= size)
            return e;
        M_free(e);
    }
    // Some room to spare, so a later message of about the same size fits.
    const size_t cap = size + size / 4;
    auto        *e   = static_cast<qentry *>(M_malloc(sizeof(qentry) + cap));
    e->cap           = cap;
    return e;
}

// Under the lock.
static void spare_give_back(M_async_writer_t *w, qentry *e)
{
    if (e == nullptr)
        return;
    if (w->spare_bytes + e->cap > kSpareBytes) {
        M_free(e);
        return;
    }
    e->newer = w->spares;
    w->spares = e;
    w->spare_bytes += e->cap;
}

// The queue, under the writer's lock: new entries go in as the newest, the
// thread takes the oldest, a refused line goes back as the oldest.
static void push_newest(M_async_writer_t *w, qentry *e)
{
    e->newer = nullptr;
    if (w->newest != nullptr)
        w->newest->newer = e;
    else
        w->oldest = e;
    w->newest = e;
    w->queued_bytes += e->len;
    w->queued_lines += e->lines;
}

static void push_oldest(M_async_writer_t *w, qentry *e)
{
    e->newer  = w->oldest;
    w->oldest = e;
    if (w->newest == nullptr)
        w->newest = e;
    w->queued_bytes += e->len;
    w->queued_lines += e->lines;
}

static qentry *pop_oldest(M_async_writer_t *w)
{
    qentry *e = w->oldest;
    if (e == nullptr)
        return nullptr;
    w->oldest = e->newer;
    if (w->oldest == nullptr)
        w->newest = nullptr;
    e->newer = nullptr;
    w->queued_bytes -= e->len;
    w->queued_lines -= e->lines;
    return e;
}

// Drops the oldest queued lines until the queue is within its bound.
static void trim(M_async_writer_t *w)
{
    while (w->queued_bytes > w->max_bytes && w->oldest != nullptr) {
        qentry      *e = w->oldest;
        const size_t l = M_str_len(e->data + e->off);
        e->off += l + 1;
        e->len -= l;
        e->lines--;
        w->queued_bytes -= l;
        w->queued_lines--;
        w->dropped = sat_add(w->dropped, 1);
        if (e->lines == 0)
            spare_give_back(w, pop_oldest(w));
    }
}

// Leaves out the lines longer than the bound, each counted as dropped.
static void drop_too_long(M_async_writer_t *w, qentry *e)
{
    char  *o   = e->data;
    size_t off = e->off;
    size_t n   = e->lines;
    e->off     = 0;
    e->len     = 0;
    e->lines   = 0;
    for (size_t i = 0; i < n; i++) {
        const size_t l = M_str_len(e->data + off);
        if (l > w->max_bytes) {
            w->dropped = sat_add(w->dropped, 1);
        } else {
            M_mem_move(o, e->data + off, l + 1);
            o += l + 1;
            e->len += l;
            e->lines++;
        }
        off += l + 1;
    }
}

static void destroy_int(M_async_writer_t *w)
{
    if (w->destroy_cb != nullptr)
        w->destroy_cb(w->thunk);
    M_thread_mutex_destroy(w->lock);
    M_thread_mutex_destroy(w->cmd_lock);
    M_thread_cond_destroy(w->wake);
    M_thread_cond_destroy(w->done);
    M_thread_cond_destroy(w->alive_cond);
    while (w->oldest != nullptr)
        M_free(pop_oldest(w));
    while (w->spares != nullptr) {
        qentry *e = w->spares;
        w->spares = e->newer;
        M_free(e);
    }
    M_free(w);
}

// A line the callback refused (after the first written lines of its entry)
// goes back as the oldest with the lines after it, unless lines were dropped
// meanwhile or it no longer fits: then it counts as dropped. Under the lock;
// takes the entry.
static void requeue(M_async_writer_t *w, qentry *e, size_t written)
{
    for (size_t i = 0; i <= written && e->lines > 0; i++) {
        if (i == written && w->dropped == 0 && w->queued_bytes + e->len <= w->max_bytes)
            break;
        const size_t l = M_str_len(e->data + e->off);
        e->off += l + 1;
        e->len -= l;
        e->lines--;
        if (i == written)
            w->dropped = sat_add(w->dropped, 1);
    }
    if (e->lines == 0) {
        spare_give_back(w, e);
        return;
    }
    push_oldest(w, e);
    trim(w);
}

// One started writer's run on its thread: until it stops or ends.
static void write_thread(M_async_writer_t *w)
{

    bool    idle  = true;    // nothing handed to the write callback since the last idle call
    qentry *spent = nullptr; // written, kept for a later hand-off once the lock is taken
    for (;;) {
        qentry  *entry  = nullptr;
        uint64_t cmds   = 0;
        uint64_t report = 0;
        bool     end    = false;

        M_thread_mutex_lock(w->lock);
        spare_give_back(w, spent);
        spent = nullptr;
        for (;;) {
            if (!w->alive) {
                w->alive = true;
                M_thread_cond_broadcast(w->alive_cond);
            }
            if (w->oldest != nullptr || w->state != WS_RUNNING || (w->cmd != 0 && w->cmd_wake))
                break;
            if (!idle && w->idle_cb != nullptr) {
                idle = true;
                M_thread_mutex_unlock(w->lock);
                w->idle_cb(w->thunk);
                M_thread_mutex_lock(w->lock);
                continue;
            }
            w->sleeping = true;
            M_thread_cond_wait(w->wake, w->lock);
            w->sleeping = false;
        }

        if (w->state == WS_STOPPED) {
            M_thread_mutex_unlock(w->lock);
            break;
        } else if (w->state == WS_DESTROY_NOFLUSH || w->state == WS_STOP_NOFLUSH_BLOCK) {
            report = sat_add(w->dropped, w->queued_lines);
            w->dropped = 0;
            end        = true;
        } else if ((w->state == WS_STOP_FLUSH_BLOCK || w->state == WS_DESTROY_FLUSH) && w->oldest == nullptr) {
            report     = w->dropped;
            w->dropped = 0;
            end        = true;
        } else {
            // The whole oldest entry at once: its lines go out in order
            // without taking the lock again.
            entry = pop_oldest(w);
            if (entry != nullptr) {
                report     = w->dropped;
                w->dropped = 0;
            }
            cmds   = w->cmd;
            w->cmd = 0;
        }
        M_thread_mutex_unlock(w->lock);

        bool report_written = true;
        if (report > 0) {
            char msg[128];
            M_snprintf(msg, sizeof(msg), "%llu messages were dropped (%s)%s", static_cast<unsigned long long>(report),
                       (entry != nullptr || cmds != 0) ? "buffer full" : "log shutdown", w->line_end);
            report_written = w->write_cb(msg, 0, w->thunk);
            idle           = false;
        }

        if (end)
            break;
        if (entry == nullptr && cmds == 0)
            break;

        bool   refused = false;
        size_t written = 0; // lines of the entry written
        if (!report_written) {
            if (cmds != 0) {
                M_thread_mutex_lock(w->lock);
                w->cmd |= cmds;
                M_thread_mutex_unlock(w->lock);
            }
            refused = entry != nullptr;
        } else {
            char *line = entry != nullptr ? entry->data + entry->off : nullptr;
            for (size_t i = 0; i == 0 || (entry != nullptr && i < entry->lines); i++) {
                const bool ok = w->write_cb(line, cmds, w->thunk);
                idle               = false;
                if (cmds != 0) {
                    cmds = 0;
                    M_thread_mutex_lock(w->lock);
                    w->cmd_done = true;
                    M_thread_cond_broadcast(w->done);
                    M_thread_mutex_unlock(w->lock);
                }
                if (line == nullptr)
                    break;
                if (!ok) {
                    refused = true;
                    break;
                }
                written++;
                line += M_str_len(line) + 1;
            }
        }

        if (refused || !report_written) {
            M_thread_mutex_lock(w->lock);
            if (refused) {
                requeue(w, entry, written);
                entry = nullptr;
            }
            if (!report_written)
                w->dropped = sat_add(w->dropped, report);
            M_thread_mutex_unlock(w->lock);
        }
        spent = entry;
    }

    if (w->stop_cb != nullptr)
        w->stop_cb(w->thunk);

    M_thread_mutex_lock(w->lock);
    w->cmd_done    = true;
    w->thread_done = true;
    if (w->state == WS_DESTROY_FLUSH)
        w->state = WS_DESTROY_NOFLUSH;
    else if (w->state == WS_STOP_FLUSH_BLOCK || w->state == WS_STOP_NOFLUSH_BLOCK)
        w->state = WS_STOPPED;
    bool free_me = (w->state == WS_DESTROY_NOFLUSH);
    M_thread_cond_broadcast(w->done);
    M_thread_mutex_unlock(w->lock);

    if (free_me)
        destroy_int(w);
}

// Threads whose writer has ended wait a while for the next writer to be
// started, so that a writer started and destroyed again and again (a log
// file per transaction, say) does not create a thread each time. Each
// started writer still has a thread to itself while it runs.
namespace {

constexpr size_t   kIdleThreadsMax = 4;
constexpr uint64_t kIdleThreadMs   = 60000;

struct idle_thread {
    idle_thread       *next;
    M_thread_cond_t   *cond;
    M_async_writer_t  *job; // set by the starter, under the park lock
};

struct thread_park {
    M_thread_mutex_t *lock  = nullptr;
    idle_thread      *idle  = nullptr;
    size_t            count = 0;
};

thread_park     g_park;
M_thread_once_t g_park_once = M_THREAD_ONCE_STATIC_INITIALIZER;

// A child process has none of the parent's threads: it starts with an
// empty park. The lock is held across the fork so that the child's copy
// is not held by a thread it does not have.
void park_before_fork(void)
{
    M_thread_mutex_lock(g_park.lock);
}

void park_after_fork_parent(void)
{
    M_thread_mutex_unlock(g_park.lock);
}

void park_after_fork_child(void)
{
    g_park.idle  = nullptr;
    g_park.count = 0;
    M_thread_mutex_unlock(g_park.lock);
}

void park_init(uint64_t)
{
    g_park.lock = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    pthread_atfork(park_before_fork, park_after_fork_parent, park_after_fork_child);
}

// Waits for a writer to run next; NULL when none came in time or enough
// threads wait already.
M_async_writer_t *park(idle_thread *me)
{
    M_thread_mutex_lock(g_park.lock);
    if (g_park.count >= kIdleThreadsMax) {
        M_thread_mutex_unlock(g_park.lock);
        return nullptr;
    }
    if (me->cond == nullptr)
        me->cond = M_thread_cond_create(0);
    me->job     = nullptr;
    me->next    = g_park.idle;
    g_park.idle = me;
    g_park.count++;
    M_timeval_t deadline;
    M_time_gettimeofday(&deadline);
    deadline.tv_sec += static_cast<M_time_t>(kIdleThreadMs / 1000);
    while (me->job == nullptr) {
        if (!M_thread_cond_timedwait_abs(me->cond, g_park.lock, &deadline) && me->job == nullptr) {
            for (idle_thread **pp = &g_park.idle; *pp != nullptr; pp = &(*pp)->next) {
                if (*pp == me) {
                    *pp = me->next;
                    g_park.count--;
                    break;
                }
            }
            break;
        }
    }
    M_async_writer_t *w = me->job;
    M_thread_mutex_unlock(g_park.lock);
    return w;
}

void *writer_thread_main(void *arg)
{
    auto       *w  = static_cast<M_async_writer_t *>(arg);
    idle_thread me = {};
    while (w != nullptr) {
        write_thread(w);
        w = park(&me);
    }
    M_thread_cond_destroy(me.cond);
    return nullptr;
}

// Hands the writer to a waiting thread, or starts one; false when no thread
// could be had.
bool run_on_thread(M_async_writer_t *w)
{
    M_thread_once(&g_park_once, park_init, 0);
    M_thread_mutex_lock(g_park.lock);
    idle_thread *t = g_park.idle;
    if (t != nullptr) {
        g_park.idle = t->next;
        g_park.count--;
        t->job = w;
        M_thread_cond_signal(t->cond);
    }
    M_thread_mutex_unlock(g_park.lock);
    if (t != nullptr)
        return true;
    return M_thread_create(nullptr, writer_thread_main, w) != 0;
}

} // namespace

extern "C" {

M_async_writer_t *M_async_writer_create(size_t max_bytes, M_async_write_cb_t write_cb, void *thunk,
                                        M_async_thunk_stop_cb_t stop_cb, M_async_thunk_destroy_cb_t destroy_cb,
                                        M_async_writer_line_end_mode_t mode)
{
    if (write_cb == nullptr)
        return nullptr;
    auto *w       = static_cast<M_async_writer_t *>(M_malloc_zero(sizeof(M_async_writer_t)));
    bool  valid   = false;
    w->max_bytes  = max_bytes;
    w->line_end   = line_end_for(mode, &valid);
    w->write_cb   = write_cb;
    w->thunk      = thunk;
    w->stop_cb    = stop_cb;
    w->destroy_cb = destroy_cb;
    w->lock       = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    w->cmd_lock   = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    w->wake       = M_thread_cond_create(0);
    w->done       = M_thread_cond_create(0);
    w->alive_cond = M_thread_cond_create(0);
    w->state      = WS_STOPPED;
    w->cmd_done   = true;
    return w;
}

void M_async_writer_destroy(M_async_writer_t *w, bool flush)
{
    if (w == nullptr)
        return;
    M_thread_mutex_lock(w->lock);
    if (w->state == WS_STOPPED) {
        M_thread_mutex_unlock(w->lock);
        destroy_int(w);
        return;
    }
    if (w->state != WS_RUNNING) {
        M_thread_mutex_unlock(w->lock);
        return;
    }
    w->state = flush ? WS_DESTROY_FLUSH : WS_DESTROY_NOFLUSH;
    M_thread_cond_broadcast(w->wake);
    M_thread_mutex_unlock(w->lock);
}

bool M_async_writer_destroy_blocking(M_async_writer_t *w, bool flush, uint64_t timeout_ms)
{
    if (w == nullptr)
        return true;
    M_thread_mutex_lock(w->lock);
    if (w->state == WS_STOPPED) {
        M_thread_mutex_unlock(w->lock);
        destroy_int(w);
        return true;
    }
    if (w->state != WS_RUNNING) {
        M_thread_mutex_unlock(w->lock);
        return true;
    }
    // Without flush the thread still reports the lines it leaves behind, so
    // none is lost without a trace.
    w->state = flush ? WS_STOP_FLUSH_BLOCK : WS_STOP_NOFLUSH_BLOCK;
    M_thread_cond_broadcast(w->wake);

    M_timeval_t start;
    M_time_elapsed_start(&start);
    while (!w->thread_done) {
        if (timeout_ms == 0) {
            M_thread_cond_wait(w->done, w->lock);
            continue;
        }
        uint64_t elapsed = M_time_elapsed(&start);
        if (elapsed >= timeout_ms)
            break;
        M_thread_cond_timedwait(w->done, w->lock, timeout_ms - elapsed);
    }
    if (!w->thread_done) {
        // Out of time: the thread frees the writer when it ends.
        w->state = WS_DESTROY_NOFLUSH;
        M_thread_cond_broadcast(w->wake);
        M_thread_mutex_unlock(w->lock);
        return false;
    }
    M_thread_mutex_unlock(w->lock);
    destroy_int(w);
    return true;
}

bool M_async_writer_start(M_async_writer_t *w)
{
    if (w == nullptr)
        return false;
    M_thread_mutex_lock(w->lock);
    if (w->state == WS_RUNNING) {
        M_thread_mutex_unlock(w->lock);
        return true;
    }
    if (w->state != WS_STOPPED) {
        M_thread_mutex_unlock(w->lock);
        return false;
    }
    w->alive       = true;
    w->cmd_done    = true;
    w->thread_done = false;
    w->state       = WS_RUNNING;
    if (!run_on_thread(w)) {
        w->state       = WS_STOPPED;
        w->thread_done = true;
        M_thread_mutex_unlock(w->lock);
        return false;
    }
    M_thread_mutex_unlock(w->lock);
    return true;
}

void M_async_writer_stop(M_async_writer_t *w)
{
    if (w == nullptr)
        return;
    M_thread_mutex_lock(w->lock);
    if (w->state != WS_RUNNING) {
        M_thread_mutex_unlock(w->lock);
        return;
    }
    w->state = WS_STOPPED;
    M_thread_cond_broadcast(w->wake);
    while (!w->thread_done)
        M_thread_cond_wait(w->done, w->lock);
    M_thread_mutex_unlock(w->lock);
}

bool M_async_writer_is_running(M_async_writer_t *w)
{
    if (w == nullptr)
        return false;
    M_thread_mutex_lock(w->lock);
    bool r = (w->state == WS_RUNNING);
    M_thread_mutex_unlock(w->lock);
    return r;
}

bool M_async_writer_is_alive(M_async_writer_t *w, uint64_t timeout_ms)
{
    if (w == nullptr)
        return false;
    M_thread_mutex_lock(w->lock);
    if (w->state != WS_RUNNING) {
        M_thread_mutex_unlock(w->lock);
        return false;
    }
    w->alive = false;
    M_thread_cond_broadcast(w->wake);
    while (!w->alive) {
        if (!M_thread_cond_timedwait(w->alive_cond, w->lock, timeout_ms))
            break;
    }
    bool r = w->alive;
    M_thread_mutex_unlock(w->lock);
    return r;
}

bool M_async_writer_set_command(M_async_writer_t *w, uint64_t write_command, bool force_wake)
{
    if (w == nullptr)
        return false;
    M_thread_mutex_lock(w->lock);
    if (w->state == WS_STOP_FLUSH_BLOCK || w->state == WS_DESTROY_FLUSH) {
        M_thread_mutex_unlock(w->lock);
        return false;
    }
    w->cmd |= write_command;
    if (force_wake) {
        w->cmd_wake = true;
        M_thread_cond_broadcast(w->wake);
    }
    M_thread_mutex_unlock(w->lock);
    return true;
}

bool M_async_writer_set_command_block(M_async_writer_t *w, uint64_t write_command)
{
    if (w == nullptr)
        return false;
    M_thread_mutex_lock(w->cmd_lock);
    M_thread_mutex_lock(w->lock);
    if (w->state != WS_RUNNING) {
        M_thread_mutex_unlock(w->lock);
        M_thread_mutex_unlock(w->cmd_lock);
        return false;
    }
    w->cmd |= write_command;
    w->cmd_wake = true;
    w->cmd_done = false;
    M_thread_cond_broadcast(w->wake);
    while (!w->cmd_done && !w->thread_done)
        M_thread_cond_wait(w->done, w->lock);
    M_thread_mutex_unlock(w->lock);
    M_thread_mutex_unlock(w->cmd_lock);
    return true;
}

void M_async_writer_set_max_bytes(M_async_writer_t *w, size_t max_bytes)
{
    if (w == nullptr)
        return;
    M_thread_mutex_lock(w->lock);
    w->max_bytes = max_bytes;
    M_thread_mutex_unlock(w->lock);
}

bool M_async_writer_write(M_async_writer_t *w, const char *msg)
{
    if (w == nullptr || msg == nullptr || *msg == '\0')
        return false;
    return quarnix::log::async_writer_write_lines(w, msg, M_str_len(msg) + 1);
}

void *M_async_writer_get_thunk(M_async_writer_t *w)
{
    return (w == nullptr) ? nullptr : w->thunk;
}

const char *M_async_writer_get_line_end(M_async_writer_t *w)
{
    return (w == nullptr) ? "\n" : w->line_end;
}

} // extern "C"

void quarnix::log::async_writer_set_idle_cb(M_async_writer_t *w, async_idle_cb cb)
{
    if (w != nullptr)
        w->idle_cb = cb;
}

bool quarnix::log::async_writer_write_lines(M_async_writer_t *w, const char *block, size_t size)
{
    if (w == nullptr || block == nullptr || size == 0)
        return false;
    // The lines are copied under the lock into a spent entry: one lock
    // for the whole hand-off.
    M_thread_mutex_lock(w->lock);
    if (w->state == WS_STOP_FLUSH_BLOCK || w->state == WS_DESTROY_FLUSH || w->state == WS_STOP_NOFLUSH_BLOCK) {
        M_thread_mutex_unlock(w->lock);
        return false;
    }
    size_t  longest = 0;
    qentry *e       = spare_take(w, size);
    qentry_fill(e, block, size, &longest);
    bool all = true;
    if (longest > w->max_bytes) {
        drop_too_long(w, e);
        all = false;
    }
    if (e->lines == 0) {
        spare_give_back(w, e);
        M_thread_mutex_unlock(w->lock);
        return false;
    }
    push_newest(w, e);
    trim(w);
    // The sleeping thread is woken after the lock is let go, so that it does
    // not wake only to wait for the lock still held here. It is marked awake
    // at once: the callers after this one do not signal again. (The writer
    // cannot be freed meanwhile: it is destroyed only through its module,
    // never while a line is being handed to it.)
    const bool wake = w->sleeping && w->state == WS_RUNNING;
    if (wake)
        w->sleeping = false;
    M_thread_mutex_unlock(w->lock);
    if (wake)
        M_thread_cond_signal(w->wake);
    return all;
}
