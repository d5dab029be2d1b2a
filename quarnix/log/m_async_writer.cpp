// Asynchronous line writer: a bounded queue of lines drained by a thread of
// its own. New lines go in at the head of the queue, the thread takes the
// oldest from the tail.
#include <quarnix/base/m_llist.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/log/m_async_writer.h>
#include "quarnix/log/m_async_writer_int.hpp"
#include <quarnix/thread/m_thread.h>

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

// One queued line: its length kept with it so eviction never measures.
struct qline {
    size_t len;
    char   data[1];
};

qline *qline_create(const char *s, size_t len)
{
    auto *q = static_cast<qline *>(M_malloc(sizeof(qline) + len));
    q->len  = len;
    M_mem_copy(q->data, s, len);
    q->data[len] = '\0';
    return q;
}

void qline_free(void *p)
{
    M_free(p);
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
    M_llist                   *queue;
    uint64_t                   queued_bytes;
    uint64_t                   dropped;
    int32_t                    state;
    bool                       cmd_done;
    bool                       thread_done;
    bool                       alive;
    quarnix::log::async_idle_cb idle_cb;
};

static void destroy_int(M_async_writer_t *w)
{
    if (w->destroy_cb != nullptr)
        w->destroy_cb(w->thunk);
    M_thread_mutex_destroy(w->lock);
    M_thread_mutex_destroy(w->cmd_lock);
    M_thread_cond_destroy(w->wake);
    M_thread_cond_destroy(w->done);
    M_thread_cond_destroy(w->alive_cond);
    M_llist_destroy(w->queue, true);
    M_free(w);
}

static void *write_thread(void *arg)
{
    auto *w = static_cast<M_async_writer_t *>(arg);

    bool idle = true; // nothing handed to the write callback since the last idle call
    for (;;) {
        qline   *line      = nullptr;
        uint64_t cmds      = 0;
        uint64_t report    = 0;
        bool     end       = false;

        M_thread_mutex_lock(w->lock);
        for (;;) {
            if (!w->alive) {
                w->alive = true;
                M_thread_cond_broadcast(w->alive_cond);
            }
            if (M_llist_len(w->queue) > 0 || w->state != WS_RUNNING || (w->cmd != 0 && w->cmd_wake))
                break;
            if (!idle && w->idle_cb != nullptr) {
                idle = true;
                M_thread_mutex_unlock(w->lock);
                w->idle_cb(w->thunk);
                M_thread_mutex_lock(w->lock);
                continue;
            }
            M_thread_cond_wait(w->wake, w->lock);
        }

        if (w->state == WS_STOPPED) {
            M_thread_mutex_unlock(w->lock);
            break;
        } else if (w->state == WS_DESTROY_NOFLUSH || w->state == WS_STOP_NOFLUSH_BLOCK) {
            report = sat_add(w->dropped, M_llist_len(w->queue));
            w->dropped = 0;
            end        = true;
        } else if ((w->state == WS_STOP_FLUSH_BLOCK || w->state == WS_DESTROY_FLUSH) && M_llist_len(w->queue) == 0) {
            report     = w->dropped;
            w->dropped = 0;
            end        = true;
        } else {
            M_llist_node *n = M_llist_last(w->queue);
            if (n != nullptr) {
                line = static_cast<qline *>(M_llist_take_node(n));
                w->queued_bytes -= line->len;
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
                       (line != nullptr || cmds != 0) ? "buffer full" : "log shutdown", w->line_end);
            report_written = w->write_cb(msg, 0, w->thunk);
            idle           = false;
        }

        if (end)
            break;
        if (line == nullptr && cmds == 0)
            break;

        bool line_written = false;
        if (!report_written) {
            if (cmds != 0) {
                M_thread_mutex_lock(w->lock);
                w->cmd |= cmds;
                M_thread_mutex_unlock(w->lock);
            }
        } else {
            line_written = w->write_cb(line != nullptr ? line->data : nullptr, cmds, w->thunk);
            idle         = false;
            if (cmds != 0) {
                M_thread_mutex_lock(w->lock);
                w->cmd_done = true;
                M_thread_cond_broadcast(w->done);
                M_thread_mutex_unlock(w->lock);
            }
        }

        if ((line != nullptr && !line_written && line->len > 0) || !report_written) {
            M_thread_mutex_lock(w->lock);
            if (line != nullptr && !line_written) {
                if (w->dropped > 0 || w->queued_bytes + line->len > w->max_bytes) {
                    w->dropped = sat_add(w->dropped, 1);
                } else {
                    M_llist_insert(w->queue, line);
                    w->queued_bytes += line->len;
                    line = nullptr;
                }
            }
            if (!report_written)
                w->dropped = sat_add(w->dropped, report);
            M_thread_mutex_unlock(w->lock);
        }
        M_free(line);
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
    return nullptr;
}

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
    struct M_llist_callbacks cbs = { nullptr, nullptr, nullptr, qline_free };
    w->queue      = M_llist_create(&cbs, M_LLIST_NONE);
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
    if (M_thread_create(nullptr, write_thread, w) == 0) {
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
    size_t len = strlen(msg);
    // Copied before the lock is taken, so the lock is held only for the
    // queue update.
    qline *q = qline_create(msg, len);
    M_thread_mutex_lock(w->lock);
    if (w->state == WS_STOP_FLUSH_BLOCK || w->state == WS_DESTROY_FLUSH || w->state == WS_STOP_NOFLUSH_BLOCK) {
        M_thread_mutex_unlock(w->lock);
        M_free(q);
        return false;
    }
    if (len > w->max_bytes) {
        w->dropped = sat_add(w->dropped, 1);
        M_thread_mutex_unlock(w->lock);
        M_free(q);
        return false;
    }
    M_llist_insert_first(w->queue, q);
    w->queued_bytes += len;
    while (w->queued_bytes > w->max_bytes) {
        M_llist_node *n   = M_llist_last(w->queue);
        auto         *old = static_cast<qline *>(M_llist_take_node(n));
        w->queued_bytes -= old->len;
        w->dropped = sat_add(w->dropped, 1);
        M_free(old);
    }
    M_thread_cond_signal(w->wake);
    M_thread_mutex_unlock(w->lock);
    return true;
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
