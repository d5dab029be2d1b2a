// Event loop and loop pool: registrations, soft events, delivery up the
// layer stack, OS handle table, runs and pools.
#include "quarnix/io/m_io_int.hpp"

#include "quarnix/base/internal/m_cxx.hpp"

#include <time.h>

using namespace quarnix::io;

// Runs event loops, alone or as a pool with one loop per thread. Soft events and OS events are
// collected as bits on an object's registration, moved to a pending list, then carried from their
// starting level up through the layers to the user callback. A pass works out a wait, blocks
// without the lock, delivers what came in, runs the timers and delivers again. Registrations,
// handles and queues belong to one loop and change under its recursive lock; a change that must be
// noticed at once also wakes a waiting loop. A pool has no lock and works through its child loops.
void quarnix::io::loop_wake_locked(M_event_t *e)
{
    if (e->loop.waiting && e->loop.wake != nullptr)
        M_io_osevent_trigger(e->loop.wake);
}

// CLOCK_MONOTONIC does not jump when the wall clock is set, so differences between two results are
// usable as elapsed time. Seconds are widened to 64 bits before the multiplication: 2 s and 500000
// ns give 2000500.
int64_t quarnix::io::real_mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

bool is_pool(const M_event_t *e)
{
    return e->kind == M_EVENT_KIND_POOL;
}

// Does nothing for a registration that is not linked, so M_event_remove can call it without
// checking. A missing neighbour means reg was the head or the tail, and the list end is moved
// instead.
void soft_unlink(M_event_loop_s &l, M_event_ioreg *reg)
{
    if (!reg->in_soft)
        return;
    if (reg->soft_prev != nullptr)
        reg->soft_prev->soft_next = reg->soft_next;
    else
        l.soft_head = reg->soft_next;
    if (reg->soft_next != nullptr)
        reg->soft_next->soft_prev = reg->soft_prev;
    else
        l.soft_tail = reg->soft_prev;
    reg->soft_prev = reg->soft_next = nullptr;
    reg->in_soft                    = false;
}

// Appends at the tail. A registration that is already linked keeps its place, so objects are
// served in the order of their first queued soft event, and more events only add bits.
void soft_link(M_event_loop_s &l, M_event_ioreg *reg)
{
    if (reg->in_soft)
        return;
    reg->soft_next = nullptr;
    reg->soft_prev = l.soft_tail;
    if (l.soft_tail != nullptr)
        l.soft_tail->soft_next = reg;
    else
        l.soft_head = reg;
    l.soft_tail  = reg;
    reg->in_soft = true;
}

bool soft_empty(const M_event_ioreg *reg)
{
    for (uint16_t m : reg->soft) {
        if (m != 0)
            return false;
    }
    return true;
}

void wake_if_waiting(M_event_t *e)
{
    quarnix::io::loop_wake_locked(e);
}

// Records an event as a bit in reg->pending[level] and puts reg on the pending list once, guarded
// by in_pending. The same type queued twice before delivery therefore arrives once. The list holds
// plain pointers, and reg must stay allocated until deliver has emptied it.
void queue_pending(M_event_t *e, M_event_ioreg *reg, size_t level, unsigned type)
{
    M_event_loop_s &l = e->loop;
    if (!reg->in_pending) {
        if (l.pend_len == l.pend_cap) {
            // Capacity goes 16, 32, 64 and so on. The array moves when it grows, so code that
            // walks the list has to read l.pend again after anything that may queue an event.
            size_t cap = l.pend_cap == 0 ? 16 : l.pend_cap * 2;
            auto **np  = static_cast<M_event_ioreg **>(M_malloc(cap * sizeof(M_event_ioreg *)));
            if (l.pend_len > 0)
                M_mem_copy(np, l.pend, l.pend_len * sizeof(*np));
            M_free(l.pend);
            l.pend     = np;
            l.pend_cap = cap;
        }
        l.pend[l.pend_len++] = reg;
        reg->in_pending      = true;
    }
    reg->pending[level] = static_cast<uint16_t>(reg->pending[level] | (1u << type));
    // Levels below the starting one are only marked with the continue flag. An event for level 2
    // sets its type bit in pending[2] and the flag in pending[0] and pending[1].
    for (size_t i = 0; i < level; i++)
        reg->pending[i] = static_cast<uint16_t>(reg->pending[i] | M_EVENT_PENDING_CONTINUE);
}

// Turns queued soft events into pending ones, with the loop lock held. A registration is unlinked
// before its bits are read, so the list shrinks on each turn. After this step softevent_del can no
// longer take the events back, since it changes only the soft bits.
void softevent_process(M_event_t *e)
{
    M_event_loop_s &l = e->loop;
    while (l.soft_head != nullptr) {
        M_event_ioreg *reg = l.soft_head;
        soft_unlink(l, reg);
        for (size_t lvl = 0; lvl < M_EVENT_LEVELS; lvl++) {
            uint16_t m = reg->soft[lvl];
            if (m == 0)
                continue;
            // Bit t stands for event type t. A mask of 5 at one level queues types 0 and 2 and
            // adds two to the soft event count.
            for (unsigned t = 0; t <= M_EVENT_TYPE_OTHER; t++) {
                if ((m & (1u << t)) == 0)
                    continue;
                queue_pending(e, reg, lvl, t);
                l.stats[M_EVENT_STATISTIC_SOFTEVENT_COUNT]++;
            }
            reg->soft[lvl] = 0;
        }
    }
}

void pending_delivered(M_event_ioreg *reg, size_t level, unsigned type)
{
    reg->pending[level] = static_cast<uint16_t>(reg->pending[level] & ~(1u << type));
}

// One event travels up from `level`; true when it reached the user's level.
void deliver_one(M_event_t *e, M_event_ioreg *reg, size_t level, unsigned t)
{
    M_io_t        *io   = reg->io;
    M_event_type_t type = static_cast<M_event_type_t>(t);
    for (size_t k = level; k < io->nlayers; k++) {
        // The bit is cleared at each level the event passes. If type t waits at levels 0 and 2,
        // the one started at level 0 also clears level 2 on its way up, so the user gets one call
        // rather than two.
        pending_delivered(reg, k, type);
        M_io_layer_t *layer = io->layers[k];
        // A layer that returns true consumes the event and nothing above it sees it. The type is
        // passed by pointer, so a layer may also change it, and the levels above then get the new
        // type.
        if (layer->cb.cb_processevent != nullptr && layer->cb.cb_processevent(layer, &type))
            return;
        // The layer may have removed the object from the loop. M_event_remove clears reg->io but
        // keeps reg allocated while it is on the pending list, which makes this test possible.
        if (reg->io == nullptr)
            return;
    }
    // Level nlayers belongs to the user callback. An event that starts there skips the layer loop
    // completely.
    if (static_cast<unsigned>(type) <= M_EVENT_TYPE_OTHER)
        pending_delivered(reg, io->nlayers, type);
    if (reg->cb == nullptr)
        return;
    // Callback and argument are copied while the lock is held, because M_event_edit_io_cb may
    // replace them from another thread once it is released. The user callback runs without the
    // loop lock, so other threads can use the loop meanwhile.
    M_event_callback_t cb  = reg->cb;
    void              *arg = reg->cb_arg;
    loop_unlock(e);
    cb(e, type, io, arg);
    loop_lock(e);
}

// Delivers the pending list in two steps: first the events, then the cleanup of the registrations.
// Freeing waits for the second step because callbacks may remove any object, including one that is
// still further down the list. The caller holds the loop lock.
void deliver(M_event_t *e)
{
    M_event_loop_s &l = e->loop;
    l.delivering      = true;
    // The length and the array are read again on each turn, since a callback may queue further
    // registrations and so extend or move the list.
    for (size_t n = 0; n < l.pend_len; n++) {
        M_event_ioreg *reg = l.pend[n];
        for (size_t lvl = 0; lvl < M_EVENT_LEVELS && reg->io != nullptr; lvl++) {
            // The mask leaves out bit 15, so a level with nothing but that bit set counts as done.
            // The test is repeated because a callback can add events to the level being delivered.
            while (reg->io != nullptr && (reg->pending[lvl] & 0x7FFFu) != 0) {
                bool any = false;
                for (unsigned t = 0; t <= M_EVENT_TYPE_OTHER && reg->io != nullptr; t++) {
                    if ((reg->pending[lvl] & (1u << t)) == 0)
                        continue;
                    any = true;
                    deliver_one(e, reg, lvl, t);
                }
                if (!any)
                    reg->pending[lvl] = static_cast<uint16_t>(reg->pending[lvl] & M_EVENT_PENDING_CONTINUE);
            }
        }
    }
    for (size_t n = 0; n < l.pend_len; n++) {
        M_event_ioreg *reg = l.pend[n];
        // M_event_remove leaves a removed registration to this loop while in_pending is set; this
        // is where its memory is released.
        if (reg->io == nullptr) {
            M_free(reg);
            continue;
        }
        reg->in_pending = false;
        M_mem_set(reg->pending, 0, sizeof(reg->pending));
    }
    l.pend_len   = 0;
    l.delivering = false;
}

M_event_t *loop_create(uint32_t flags, M_event_t *parent)
{
    M_event_t *e     = quarnix::m_new<M_event>();
    e->kind          = M_EVENT_KIND_LOOP;
    M_event_loop_s &l = e->loop;
    l.parent         = parent;
    l.threadid       = 0;
    // The lock has to be recursive: M_event_add, for instance, holds it while it calls
    // M_event_remove, which takes it again.
    l.lock           = M_thread_mutex_create(M_THREAD_MUTEXATTR_RECURSIVE);
    l.timeout_ms     = M_TIMEOUT_INF;
    l.flags          = flags;
    l.status         = M_EVENT_STATUS_PAUSED;
    l.exit_req       = 0;
    for (auto &s : l.stats)
        s = 0;
    l.idle_vt        = -1;
    M_thread_model_t model = M_THREAD_MODEL_NATIVE;
    M_thread_active_model(&model, nullptr);
    // The backend is chosen before the wake object is created, because M_event_handle_modify calls
    // through l.impl for each accepted change. Poll is used when the flag asks for it or the
    // alternative thread model is active, epoll otherwise.
    l.impl = ((flags & M_EVENT_FLAG_NON_SCALABLE) != 0 || model == M_THREAD_MODEL_ALT) ? &poll_cbs : &epoll_cbs;
    // Without a wake object loop_wake_locked does nothing, so a request from another thread takes
    // effect only after the current wait ends by itself.
    if ((flags & M_EVENT_FLAG_NOWAKE) == 0) {
        loop_lock(e);
        l.wake = M_io_osevent_create(e);
        loop_unlock(e);
    }
    testclock_register(e);
    return e;
}

size_t loop_num_objects(M_event_t *e)
{
    loop_lock(e);
    size_t n = e->loop.nregs + e->loop.ntimers;
    // The wake object is registered like any other and is taken off again. With it, two user
    // objects and one timer, the sum is 3 + 1 and the result 3.
    if (e->loop.wake != nullptr && n > 0)
        n--;
    loop_unlock(e);
    return n;
}

// Runs passes on the calling thread until an exit request, the time limit or, if the flag is set,
// an empty loop ends the run. A loop that is already running gives a misuse error. The lock is
// held except during the wait, the user callbacks and the timer run.
M_event_err_t loop_run(M_event_t *e, uint64_t timeout_ms)
{
    M_event_loop_s &l = e->loop;
    loop_lock(e);
    if (l.impl == nullptr || l.status == M_EVENT_STATUS_RUNNING) {
        loop_unlock(e);
        return M_EVENT_ERR_MISUSE;
    }
    l.threadid = M_thread_self();
    l.status   = M_EVENT_STATUS_RUNNING;
    // A return or done request made before the run is kept, so the run ends without a single pass.
    // Any other value is cleared.
    int req    = l.exit_req;
    if (req != M_EVENT_STATUS_RETURN && req != M_EVENT_STATUS_DONE)
        l.exit_req = 0;
    l.timeout_ms         = timeout_ms;
    l.start_us           = real_mono_us();
    M_event_err_t result = M_EVENT_ERR_DONE;
    bool          ended  = false;

    while (l.exit_req == 0) {
        // Counts what keeps the loop alive. Timers count only if one is running and the no-timers
        // flag is clear, and the wake object is deducted, so a loop with nothing else registered
        // ends here.
        if ((l.flags & M_EVENT_FLAG_EXITONEMPTY) != 0) {
            size_t cnt = l.nregs;
            if ((l.flags & M_EVENT_FLAG_EXITONEMPTY_NOTIMERS) == 0 && timers_any_running(e))
                cnt += l.ntimers;
            if (l.wake != nullptr && cnt > 0)
                cnt--;
            if (cnt == 0) {
                result = M_EVENT_ERR_DONE;
                ended  = true;
                break;
            }
        }
        l.impl->data_structure(e);
        // Set while the lock is still held. A thread that gets the lock after the unlock below
        // then sees a waiting loop and triggers the wake object; if this were set later, its event
        // could sit unnoticed through the whole wait.
        l.waiting     = true;
        bool    tc    = testclock_on();
        int64_t vt    = tc ? mono_us() : 0;
        uint64_t wait = timer_wait_ms(e);
        // The limit is read on every pass, because dwd_cb can change it during the run. With a
        // limit of 100 ms and 30 ms elapsed, the wait is cut to at most 70 ms.
        if (l.timeout_ms != M_TIMEOUT_INF) {
            uint64_t elapsed = static_cast<uint64_t>(real_mono_us() - l.start_us) / 1000;
            uint64_t left    = elapsed >= l.timeout_ms ? 0 : l.timeout_ms - elapsed;
            if (left < wait)
                wait = left;
        }
        // Events queued before the lock was released may have found waiting false and triggered
        // nothing, so the backend is only polled here and does not block.
        if (l.soft_head != nullptr)
            wait = 0;
        loop_unlock(e);
        if (tc && wait != 0)
            testclock_loop_idle(e, vt);
        bool osev = l.impl->wait(e, wait);
        loop_lock(e);
        l.stats[M_EVENT_STATISTIC_WAKE_COUNT]++;
        l.waiting      = false;
        int64_t pstart = real_mono_us();

        softevent_process(e);
        if (osev)
            l.impl->process(e);
        deliver(e);
        // Timer callbacks run without the loop lock: the pass holds it once,
        // the timer run takes and drops its own level around each callback.
        loop_unlock(e);
        M_event_timer_process(e);
        loop_lock(e);
        // Timer callbacks may have added soft events. Collecting them here delivers them in this
        // pass instead of the next.
        softevent_process(e);
        deliver(e);

        int64_t now = real_mono_us();
        l.proc_us += static_cast<uint64_t>(now - pstart);
        l.stats[M_EVENT_STATISTIC_PROCESS_TIME_MS] = l.proc_us / 1000;
        // Tested after the work, so a run with a limit of 0 still makes one full pass without
        // blocking, unless an exit request or an empty loop ends it first.
        if (l.timeout_ms != M_TIMEOUT_INF && static_cast<uint64_t>(now - l.start_us) / 1000 >= l.timeout_ms) {
            result = M_EVENT_ERR_TIMEOUT;
            ended  = true;
            break;
        }
    }
    (void)ended;
    if (l.status == M_EVENT_STATUS_RUNNING)
        l.status = M_EVENT_STATUS_PAUSED;
    // An exit request wins over a timeout found in the same pass and also sets the final status.
    // It is cleared afterwards so that it does not end the next run.
    if (l.exit_req == M_EVENT_STATUS_DONE) {
        result   = M_EVENT_ERR_DONE;
        l.status = M_EVENT_STATUS_DONE;
    } else if (l.exit_req == M_EVENT_STATUS_RETURN) {
        result   = M_EVENT_ERR_RETURN;
        l.status = M_EVENT_STATUS_RETURN;
    }
    l.exit_req = 0;
    l.threadid = 0;
    loop_unlock(e);
    return result;
}

struct pool_thread_arg {
    M_event_t *child;
    uint64_t   timeout_ms;
};

// Body of a pool thread. It owns arg and frees it once the run is over; the result of the run is
// dropped.
void *pool_thread(void *arg)
{
    auto *a = static_cast<pool_thread_arg *>(arg);
    loop_run(a->child, a->timeout_ms);
    M_free(a);
    return nullptr;
}

void loop_exit(M_event_t *e, int req)
{
    loop_lock(e);
    e->loop.exit_req = req;
    wake_if_waiting(e);
    loop_unlock(e);
}

// Tears a loop down in order of dependence: objects first, while handles and backend still exist
// for their unregister callbacks, then timers, handle table and backend data. The loop must not be
// running.
void loop_destroy(M_event_t *e)
{
    M_event_loop_s &l = e->loop;
    testclock_unregister(e);
    loop_lock(e);
    if (l.wake != nullptr) {
        M_io_t *w = l.wake;
        // Cleared before the object is destroyed, so that loop_wake_locked no longer uses it while
        // the rest is taken apart.
        l.wake    = nullptr;
        io_destroy_now(w);
    }
    // M_event_remove unlinks the list head, so this ends when the list is empty. Objects of type
    // M_IO_TYPE_EVENT are destroyed with the loop; the others are only detached and stay with
    // their holder.
    while (l.regs != nullptr) {
        M_io_t *io = l.regs->io;
        M_event_remove(io);
        if (io->private_event)
            io->private_event = false;
        if (io->type == M_IO_TYPE_EVENT)
            io_destroy_now(io);
    }
    timers_destroy(e);
    for (size_t i = 0; i < l.handles_cap; i++)
        M_free(l.handles[i]);
    M_free(l.handles);
    M_free(l.pend);
    if (l.impl != nullptr && l.impl->data_free != nullptr)
        l.impl->data_free(l.impl_data);
    l.impl_data = nullptr;
    loop_unlock(e);
    // The lock is released first, since a mutex must not be destroyed while it is held.
    M_thread_mutex_destroy(l.lock);
    quarnix::m_delete(e);
}

M_event_t *loop_of(M_event_t *e)
{
    return (e != nullptr && !is_pool(e)) ? e : nullptr;
}

} // namespace

/* ---- soft events ---------------------------------------------------------------- */

void quarnix::io::softevent_add(M_io_t *io, size_t level, M_event_type_t type, M_io_error_t err)
{
    // The type is used as a shift count below, so values beyond the last type are refused.
    if (io == nullptr || static_cast<unsigned>(type) > M_EVENT_TYPE_OTHER)
        return;
    M_event_t *e = io->event;
    if (e == nullptr)
        return;
    loop_lock(e);
    M_event_ioreg *reg = io->reg;
    // The object was looked at without the lock and may have left the loop or joined another
    // since. Only if it still belongs to e are the bits, the error and the wake applied.
    if (io->event == e && reg != nullptr && level <= io->nlayers) {
        reg->soft[level] = static_cast<uint16_t>(reg->soft[level] | (1u << type));
        soft_link(e->loop, reg);
        if (err != M_IO_ERROR_SUCCESS)
            M_io_set_error(io, err);
        wake_if_waiting(e);
    }
    loop_unlock(e);
}

void quarnix::io::softevent_del(M_io_t *io, size_t level, M_event_type_t type)
{
    if (io == nullptr || static_cast<unsigned>(type) > M_EVENT_TYPE_OTHER)
        return;
    M_event_t *e = io->event;
    if (e == nullptr)
        return;
    loop_lock(e);
    M_event_ioreg *reg = io->reg;
    // Only events still on the soft list can be withdrawn. The registration leaves the list once
    // no level has a bit left, so a linked one has something to deliver.
    if (reg != nullptr && level < M_EVENT_LEVELS && reg->in_soft) {
        reg->soft[level] = static_cast<uint16_t>(reg->soft[level] & ~(1u << type));
        if (soft_empty(reg))
            soft_unlink(e->loop, reg);
    }
    loop_unlock(e);
}

void M_io_layer_softevent_add(M_io_layer_t *layer, bool sibling_only, M_event_type_t type, M_io_error_t err)
{
    if (layer == nullptr)
        return;
    // Delivery begins at the given level, so the layer's own index includes the layer itself and
    // index + 1 starts with its neighbour above. From layer 1, the two choices are levels 1 and 2.
    softevent_add(layer->io, layer->idx + (sibling_only ? 1 : 0), type, err);
}

void M_io_layer_softevent_del(M_io_layer_t *layer, bool sibling_only, M_event_type_t type)
{
    if (layer == nullptr)
        return;
    softevent_del(layer->io, layer->idx + (sibling_only ? 1 : 0), type);
}

void M_io_layer_softevent_clear(M_io_layer_t *layer)
{
    if (layer == nullptr || layer->io->event == nullptr)
        return;
    M_io_t    *io = layer->io;
    M_event_t *e  = io->event;
    loop_lock(e);
    M_event_ioreg *reg = io->reg;
    if (reg != nullptr && reg->in_soft) {
        reg->soft[layer->idx] = 0;
        if (soft_empty(reg))
            soft_unlink(e->loop, reg);
    }
    loop_unlock(e);
}

void M_io_user_softevent_add(M_io_t *io, M_event_type_t type, M_io_error_t err)
{
    if (io == nullptr)
        return;
    // Level nlayers lies just above the top layer, so the event goes straight to the user callback
    // without passing through a layer.
    softevent_add(io, io->nlayers, type, err);
}

void M_io_user_softevent_del(M_io_t *io, M_event_type_t type)
{
    if (io == nullptr)
        return;
    softevent_del(io, io->nlayers, type);
}

void M_io_softevent_clearall(M_io_t *io, bool nonerror_only)
{
    if (io == nullptr || io->event == nullptr)
        return;
    M_event_t *e = io->event;
    loop_lock(e);
    M_event_ioreg *reg = io->reg;
    if (reg != nullptr && reg->in_soft) {
        // With nonerror_only set, disconnect and error events survive and the rest is dropped.
        // With it clear, the mask is 0 and nothing remains.
        uint16_t keep = nonerror_only ? static_cast<uint16_t>((1u << M_EVENT_TYPE_DISCONNECTED) |
                                                              (1u << M_EVENT_TYPE_ERROR))
                                      : 0;
        for (auto &m : reg->soft)
            m = static_cast<uint16_t>(m & keep);
        if (soft_empty(reg))
            soft_unlink(e->loop, reg);
    }
    loop_unlock(e);
}

void M_io_set_error(M_io_t *io, M_io_error_t err)
{
    if (io == nullptr || err == M_IO_ERROR_SUCCESS)
        return;
    /* A specific error is never overwritten by a later one; a read or write
     * that would have blocked is no error and gives way. */
    if (io->error == M_IO_ERROR_SUCCESS || io->error == M_IO_ERROR_ERROR || io->error == M_IO_ERROR_WOULDBLOCK)
        io->error = err;
}

// Queues an OS event at level 0, so it passes through the whole layer stack. It takes no lock
// itself and changes the pending list, so the caller must hold the loop lock, as loop_run does
// around the backend's process call.
void M_event_deliver_io(M_event_t *event, M_io_t *io, M_event_type_t type)
{
    if (event == nullptr || io == nullptr || io->reg == nullptr || static_cast<unsigned>(type) > M_EVENT_TYPE_OTHER)
        return;
    event->loop.stats[M_EVENT_STATISTIC_OSEVENT_COUNT]++;
    queue_pending(event, io->reg, 0, type);
}

/* ---- handles -------------------------------------------------------------------- */

M_event_evhandle *quarnix::io::handle_get(M_event_t *event, M_EVENT_HANDLE h)
{
    M_event_loop_s &l = event->loop;
    if (h < 0 || static_cast<size_t>(h) >= l.handles_cap)
        return nullptr;
    return l.handles[h];
}

// Keeps the table, indexed directly by handle, and the backend in step under the loop lock.
// Returns false when the change would have no effect, such as adding a handle twice or adding wait
// bits that are all set already, and the backend is then not called.
bool M_event_handle_modify(M_event_t *event, M_event_modify_type_t modtype, M_io_t *io, M_EVENT_HANDLE handle,
                           M_EVENT_SOCKET sock, uint32_t waittype, uint32_t caps)
{
    if (event == nullptr || is_pool(event) || handle < 0)
        return false;
    M_event_loop_s &l = event->loop;
    loop_lock(event);
    M_event_evhandle *evh = handle_get(event, handle);
    bool              ok  = true;
    switch (modtype) {
        case M_EVENT_MODTYPE_ADD_HANDLE:
            if (evh != nullptr || io == nullptr) {
                ok = false;
                break;
            }
            if (static_cast<size_t>(handle) >= l.handles_cap) {
                // Doubles from 64 until the handle fits: handle 200 leads to 128, then 256. The
                // new array is zeroed because a null slot means an unused handle.
                size_t cap = l.handles_cap == 0 ? 64 : l.handles_cap;
                while (cap <= static_cast<size_t>(handle))
                    cap *= 2;
                auto **nh = static_cast<M_event_evhandle **>(M_malloc_zero(cap * sizeof(M_event_evhandle *)));
                if (l.handles_cap > 0)
                    M_mem_copy(nh, l.handles, l.handles_cap * sizeof(*nh));
                M_free(l.handles);
                l.handles     = nh;
                l.handles_cap = cap;
            }
            evh           = static_cast<M_event_evhandle *>(M_malloc_zero(sizeof(*evh)));
            evh->handle   = handle;
            evh->sock     = sock;
            evh->waittype = waittype;
            evh->caps     = caps;
            evh->io       = io;
            l.handles[handle] = evh;
            l.handles_cnt++;
            break;
        case M_EVENT_MODTYPE_ADD_WAITTYPE:
            if (evh == nullptr || (evh->waittype | waittype) == evh->waittype) {
                ok = false;
                break;
            }
            evh->waittype |= waittype;
            break;
        case M_EVENT_MODTYPE_DEL_WAITTYPE:
            // One matching bit is enough. If none of the given bits is set, there is nothing to
            // remove and the call fails.
            if (evh == nullptr || (evh->waittype & waittype) == 0) {
                ok = false;
                break;
            }
            evh->waittype &= ~waittype;
            break;
        case M_EVENT_MODTYPE_DEL_HANDLE:
            if (evh == nullptr) {
                ok = false;
                break;
            }
            // Only the slot is emptied here. The entry is still needed for the backend call below
            // and is freed after it.
            l.handles[handle] = nullptr;
            l.handles_cnt--;
            break;
        default:
            ok = false;
    }
    if (ok) {
        // The backend sees the entry after the update, so evh->waittype already holds the new set
        // of bits.
        l.impl->modify_event(event, modtype, evh);
        if (modtype == M_EVENT_MODTYPE_DEL_HANDLE)
            M_free(evh);
    }
    loop_unlock(event);
    return ok;
}

/* ---- creation, running, ending -------------------------------------------------- */

const char *M_event_type_string(M_event_type_t type)
{
    switch (type) {
        case M_EVENT_TYPE_CONNECTED:    return "CONNECTED";
        case M_EVENT_TYPE_ACCEPT:       return "ACCEPT";
        case M_EVENT_TYPE_READ:         return "READ";
        case M_EVENT_TYPE_DISCONNECTED: return "DISCONNECTED";
        case M_EVENT_TYPE_ERROR:        return "ERROR";
        case M_EVENT_TYPE_WRITE:        return "WRITE";
        case M_EVENT_TYPE_OTHER:        return "OTHER";
    }
    return "UNKNOWN";
}

M_event_t *M_event_create(uint32_t flags)
{
    return loop_create(flags, nullptr);
}

M_event_t *M_event_pool_create(size_t max_threads)
{
    size_t cores = M_thread_num_cpu_cores();
    // A pool has at most one loop per core: 8 threads asked for on 4 cores gives 4, and 0 means
    // one for each core. Below two, a plain loop is returned, so callers cannot count on getting a
    // pool.
    size_t n     = max_threads == 0 ? cores : M_MIN(max_threads, cores);
    if (n < 2)
        return M_event_create(M_EVENT_FLAG_NONE);
    M_event_t *pool  = quarnix::m_new<M_event>();
    pool->kind       = M_EVENT_KIND_POOL;
    // A pool has no lock, which is why M_event_lock and M_event_unlock pass over it through
    // loop_of.
    pool->loop.lock  = nullptr;
    pool->pool.count = n;
    pool->pool.children =
        static_cast<M_event_t **>(M_malloc_zero(n * sizeof(M_event_t *)));
    pool->pool.threads = static_cast<M_threadid_t *>(M_malloc_zero(n * sizeof(M_threadid_t)));
    for (size_t i = 0; i < n; i++)
        pool->pool.children[i] = loop_create(M_EVENT_FLAG_NONE, pool);
    return pool;
}

M_event_err_t M_event_loop(M_event_t *event, uint64_t timeout_ms)
{
    if (event == nullptr)
        return M_EVENT_ERR_MISUSE;
    if (!is_pool(event))
        return loop_run(event, timeout_ms);

    M_event_pool_s &p = event->pool;
    if (p.children[0]->loop.status == M_EVENT_STATUS_RUNNING)
        return M_EVENT_ERR_MISUSE;
    M_thread_attr_t *attr = M_thread_attr_create();
    M_thread_attr_set_create_joinable(attr, true);
    // Child 0 runs on the calling thread, so threads start at index 1 and slot 0 stays unused.
    // Each thread gets its own argument block.
    for (size_t i = 1; i < p.count; i++) {
        auto *a       = static_cast<pool_thread_arg *>(M_malloc_zero(sizeof(pool_thread_arg)));
        a->child      = p.children[i];
        a->timeout_ms = timeout_ms;
        M_thread_attr_set_processor(attr, static_cast<int>(i));
        p.threads[i] = M_thread_create(attr, pool_thread, a);
        // The new thread frees the block when it ends. If none was created, it has to be freed
        // here, and the zero id tells the join loop to skip this slot.
        if (p.threads[i] == 0)
            M_free(a);
    }
    M_thread_attr_destroy(attr);
    // The result for the pool is that of child 0. The call returns only after the other threads
    // have been joined as well.
    M_event_err_t res = loop_run(p.children[0], timeout_ms);
    for (size_t i = 1; i < p.count; i++) {
        if (p.threads[i] != 0)
            M_thread_join(p.threads[i], nullptr);
        p.threads[i] = 0;
    }
    return res;
}

void M_event_done(M_event_t *event)
{
    if (event == nullptr)
        return;
    // Callbacks are handed their child loop, not the pool. Going up to the parent makes a call
    // from a callback end the whole pool.
    if (!is_pool(event) && event->loop.parent != nullptr)
        event = event->loop.parent;
    if (is_pool(event)) {
        for (size_t i = 0; i < event->pool.count; i++)
            loop_exit(event->pool.children[i], M_EVENT_STATUS_DONE);
        return;
    }
    loop_exit(event, M_EVENT_STATUS_DONE);
}

void M_event_return(M_event_t *event)
{
    if (event == nullptr)
        return;
    if (is_pool(event)) {
        for (size_t i = 0; i < event->pool.count; i++)
            loop_exit(event->pool.children[i], M_EVENT_STATUS_RETURN);
        return;
    }
    M_event_done(event);
}

namespace {
// Fires once after the delay and asks every registered object except the wake object to
// disconnect. The run then ends when the loop is empty or the new limit is reached.
void dwd_cb(M_event_t *event, M_event_type_t, M_io_t *, void *)
{
    M_event_loop_s &l = event->loop;
    loop_lock(event);
    uint64_t elapsed = static_cast<uint64_t>(real_mono_us() - l.start_us) / 1000;
    // The limit counts from the start of the run, so the time already used is added. With 5000 ms
    // elapsed and 2000 ms allowed for disconnecting, it becomes 7000 ms.
    uint64_t limit   = l.disconnect_ms == M_TIMEOUT_INF ? M_TIMEOUT_INF : elapsed + l.disconnect_ms;
    if (l.disconnect_ms == M_TIMEOUT_INF || limit < l.timeout_ms)
        l.timeout_ms = limit;
    for (M_event_ioreg *reg = l.regs; reg != nullptr;) {
        // Read before the disconnect call, so that the walk does not depend on reg afterwards.
        M_event_ioreg *next = reg->next;
        if (reg->io != l.wake)
            M_io_disconnect(reg->io);
        reg = next;
    }
    loop_unlock(event);
}

void dwd_loop(M_event_t *loop, uint64_t delay_ms, uint64_t disconnect_ms)
{
    loop_lock(loop);
    // Takes effect at once, not after the delay: if the objects go away earlier, the loop ends
    // then. Timers are left out of the count, otherwise the one started below would itself keep
    // the loop alive.
    loop->loop.flags |= M_EVENT_FLAG_EXITONEMPTY | M_EVENT_FLAG_EXITONEMPTY_NOTIMERS;
    loop->loop.disconnect_ms = disconnect_ms;
    M_event_timer_t *t       = M_event_timer_add(loop, dwd_cb, nullptr);
    M_event_timer_set_firecount(t, 1);
    M_event_timer_set_autoremove(t, true);
    if (!M_event_timer_start(t, delay_ms))
        M_event_timer_remove(t);
    // A loop that is already blocked worked out its wait before this timer and these flags
    // existed; waking it makes it start a new pass.
    wake_if_waiting(loop);
    loop_unlock(loop);
}
} // namespace

void M_event_done_with_disconnect(M_event_t *event, uint64_t delay_ms, uint64_t disconnect_ms)
{
    if (event == nullptr)
        return;
    if (!is_pool(event) && event->loop.parent != nullptr)
        event = event->loop.parent;
    if (is_pool(event)) {
        for (size_t i = 0; i < event->pool.count; i++)
            dwd_loop(event->pool.children[i], delay_ms, disconnect_ms);
        return;
    }
    dwd_loop(event, delay_ms, disconnect_ms);
}

M_event_status_t M_event_get_status(M_event_t *event)
{
    if (event == nullptr)
        return M_EVENT_STATUS_PAUSED;
    // Child 0 stands for the whole pool, as it is the one that M_event_loop runs on the calling
    // thread.
    if (is_pool(event))
        event = event->pool.children[0];
    return static_cast<M_event_status_t>(event->loop.status.load());
}

void M_event_destroy(M_event_t *event)
{
    if (event == nullptr)
        return;
    if (is_pool(event)) {
        if (event->pool.children[0]->loop.status == M_EVENT_STATUS_RUNNING)
            return;
        for (size_t i = 0; i < event->pool.count; i++)
            loop_destroy(event->pool.children[i]);
        M_free(event->pool.children);
        M_free(event->pool.threads);
        quarnix::m_delete(event);
        return;
    }
    // A running loop is left untouched, and the caller gets no sign of it.
    if (event->loop.status == M_EVENT_STATUS_RUNNING)
        return;
    loop_destroy(event);
}

M_event_t *M_event_get_pool(M_event_t *event)
{
    if (event != nullptr && !is_pool(event) && event->loop.parent != nullptr)
        return event->loop.parent;
    return event;
}

void M_event_lock(M_event_t *event)
{
    if (loop_of(event) != nullptr)
        loop_lock(event);
}

void M_event_unlock(M_event_t *event)
{
    if (loop_of(event) != nullptr)
        loop_unlock(event);
}

size_t M_event_num_objects(M_event_t *event)
{
    if (event == nullptr)
        return 0;
    if (!is_pool(event))
        return loop_num_objects(event);
    // The children are locked one after another, so the sum is not a snapshot of one moment while
    // they run.
    size_t n = 0;
    for (size_t i = 0; i < event->pool.count; i++)
        n += loop_num_objects(event->pool.children[i]);
    return n;
}

uint64_t M_event_get_statistic(M_event_t *event, M_event_statistic_t type)
{
    if (event == nullptr || static_cast<unsigned>(type) > M_EVENT_STATISTIC_PROCESS_TIME_MS)
        return 0;
    if (!is_pool(event))
        return event->loop.stats[type];
    // For a pool the values are added up. Process time can thus exceed the time that really
    // passed, because the children work in parallel.
    uint64_t n = 0;
    for (size_t i = 0; i < event->pool.count; i++)
        n += event->pool.children[i]->loop.stats[type];
    return n;
}

// Picks the loop for a new object. An empty child is taken at once; otherwise the least process
// time wins, and on a tie the fewest objects. Times 40, 10, 10 with 1, 5, 3 objects pick the
// third. On a full tie the later child is taken.
M_event_t *M_event_distribute(M_event_t *event)
{
    if (event == nullptr || !is_pool(event))
        return event;
    M_event_pool_s &p    = event->pool;
    M_event_t      *best = nullptr;
    uint64_t        best_time = 0;
    size_t          best_objs = 0;
    for (size_t i = 0; i < p.count; i++) {
        M_event_t *c    = p.children[i];
        size_t     objs = loop_num_objects(c);
        if (objs == 0)
            return c;
        uint64_t t = c->loop.stats[M_EVENT_STATISTIC_PROCESS_TIME_MS];
        if (best == nullptr || t < best_time || (t == best_time && objs <= best_objs)) {
            best      = c;
            best_time = t;
            best_objs = objs;
        }
    }
    return best;
}

void M_event_wake(M_event_t *event)
{
    if (loop_of(event) == nullptr)
        return;
    loop_lock(event);
    wake_if_waiting(event);
    loop_unlock(event);
}

/* ---- objects -------------------------------------------------------------------- */

bool M_event_add(M_event_t *event, M_io_t *io, M_event_callback_t callback, void *cb_arg)
{
    if (event == nullptr || io == nullptr)
        return false;
    if (io->event != nullptr) {
        // An object that is already registered is refused, unless it sits in a private loop. In
        // that case it is taken out and the private loop is destroyed before the object joins the
        // new one.
        if (!io->private_event)
            return false;
        M_event_t *old = io->event;
        M_event_remove(io);
        io->private_event = false;
        M_event_destroy(old);
    }
    M_event_t *loop = M_event_distribute(event);
    loop_lock(loop);
    M_event_loop_s &l   = loop->loop;
    auto           *reg = static_cast<M_event_ioreg *>(M_malloc_zero(sizeof(M_event_ioreg)));
    reg->io             = io;
    reg->cb             = callback;
    reg->cb_arg         = cb_arg;
    reg->next           = l.regs;
    if (l.regs != nullptr)
        l.regs->prev = reg;
    l.regs = reg;
    l.nregs++;
    io->reg = reg;
    // Registration and loop are set before cb_init runs, because softevent_add ignores objects
    // without them; a layer can therefore queue events from its cb_init.
    io_set_event(io, loop);
    for (size_t i = 0; i < io->nlayers; i++) {
        M_io_layer_t *layer = io->layers[i];
        if (layer->cb.cb_init != nullptr && !layer->cb.cb_init(layer)) {
            // Undoes the whole registration. cb_unregister is called for every layer that has one,
            // also for those whose cb_init failed or was not reached, so it has to cope with that.
            M_event_remove(io);
            loop_unlock(loop);
            return false;
        }
    }
    wake_if_waiting(loop);
    loop_unlock(loop);
    return true;
}

void M_event_remove(M_io_t *io)
{
    if (io == nullptr || io->event == nullptr)
        return;
    M_event_t *e = io->event;
    loop_lock(e);
    // The object may have been removed or moved while this thread waited for the lock; then there
    // is nothing left to do in this loop.
    if (io->event != e || io->reg == nullptr) {
        loop_unlock(e);
        return;
    }
    M_event_loop_s &l = e->loop;
    // Layers are told first, while io->event and io->reg are still set, so they can still reach
    // the loop to take out their handles and events.
    for (size_t i = 0; i < io->nlayers; i++) {
        M_io_layer_t *layer = io->layers[i];
        if (layer->cb.cb_unregister != nullptr)
            layer->cb.cb_unregister(layer);
    }
    M_event_ioreg *reg = io->reg;
    soft_unlink(l, reg);
    if (reg->prev != nullptr)
        reg->prev->next = reg->next;
    else
        l.regs = reg->next;
    if (reg->next != nullptr)
        reg->next->prev = reg->prev;
    l.nregs--;
    io_set_event(io, nullptr);
    io->reg = nullptr;
    reg->io = nullptr;
    if (reg->in_pending)
        M_mem_set(reg->pending, 0, sizeof(reg->pending)); // freed when the delivery ends
    else
        M_free(reg);
    loop_unlock(e);
}

bool M_event_edit_io_cb(M_io_t *io, M_event_callback_t callback, void *cb_arg)
{
    if (io == nullptr || io->event == nullptr)
        return false;
    M_event_t *e = io->event;
    loop_lock(e);
    // The loop pointer was read before locking, so the registration is checked again. Callback and
    // argument change together under the lock, and a delivery cannot pick up a mixed pair.
    bool ok = io->reg != nullptr;
    if (ok) {
        io->reg->cb     = callback;
        io->reg->cb_arg = cb_arg;
    }
    loop_unlock(e);
    return ok;
}

M_event_callback_t M_event_get_io_cb(M_io_t *io, void **cb_arg_out)
{
    // Set first, so that the caller has a defined value on every path that returns null.
    if (cb_arg_out != nullptr)
        *cb_arg_out = nullptr;
    if (io == nullptr || io->event == nullptr)
        return nullptr;
    M_event_t *e = io->event;
    loop_lock(e);
    M_event_callback_t cb = nullptr;
    if (io->reg != nullptr) {
        cb = io->reg->cb;
        if (cb_arg_out != nullptr)
            *cb_arg_out = io->reg->cb_arg;
    }
    loop_unlock(e);
    return cb;
}
