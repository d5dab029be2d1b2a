// Thread pool: workers between a minimum and a maximum, a bounded task queue
// and job groups that can be waited on.
#include <quarnix/thread/m_threadpool.h>
#include <quarnix/thread/m_thread.h>

#include "quarnix/base/internal/m_cxx.hpp"

#include <atomic>

namespace {

// One queued task.
struct M_threadpool_queue_st {
    M_threadpool_task_t    task;
    void                  *arg;
    // Runs on the worker right after the task, with the same argument. Tasks dropped at shutdown
    // do not get this call.
    M_threadpool_task_t    finished;
    M_threadpool_parent_t *parent;
};

} // namespace

// State shared by dispatchers and workers, with mutex guarding the counters and the ring.
// Dispatchers append records and start workers on demand; workers take records from the front and
// sleep on cond_work when there are none. The limits kept are idle_threads <= live_threads <=
// max_threads and queued <= queue_max.
struct M_threadpool {
    size_t   min_threads;
    size_t   max_threads;
    size_t   live_threads;
    size_t   idle_threads;
    uint64_t idle_time_ms;
    bool     running;
    // Task queue: a ring of records (no allocation per task).
    M_threadpool_queue_st *ring;
    size_t                 ring_cap;
    size_t                 ring_head;
    size_t                 queued;
    M_thread_mutex_t      *mutex;
    M_thread_cond_t       *cond_capacity; // a task left the queue, a worker became idle, the last worker ended
    M_thread_cond_t       *cond_work;     // a task was queued, or shutdown
    size_t                 queue_max;
    // Counts every caller inside wait_capacity, including those waiting for a free thread. Workers
    // signal cond_capacity only while this is above zero.
    size_t                 waiting_dispatchers;
};

struct M_threadpool_parent {
    M_thread_cond_t      *cond;
    M_thread_mutex_t     *mutex;
    bool                  waiting;
    // Tasks announced but not yet finished, including those their dispatcher has still to queue.
    std::atomic<uint64_t> pending;
    M_threadpool_t       *pool;
};

namespace {

constexpr uint64_t kNoTimeout = UINT64_MAX;

bool ring_push(M_threadpool_t *pool, const M_threadpool_queue_st &t) noexcept
{
    // A full ring doubles and is unrolled so that the oldest task lands at index 0. With 64 slots
    // and the head at 10, old slots 10 to 63 become 0 to 53 and old slots 0 to 9 become 54 to 63.
    // On first use both numbers are 0, so the copy loop, and its modulo by zero, is not entered.
    if (pool->queued == pool->ring_cap) {
        size_t ncap = (pool->ring_cap == 0) ? 64 : pool->ring_cap * 2;
        auto  *n    = static_cast<M_threadpool_queue_st *>(M_malloc(ncap * sizeof(M_threadpool_queue_st)));
        for (size_t i = 0; i < pool->queued; i++)
            n[i] = pool->ring[(pool->ring_head + i) % pool->ring_cap];
        M_free(pool->ring);
        pool->ring      = n;
        pool->ring_cap  = ncap;
        pool->ring_head = 0;
    }
    // Head and count are both below the capacity here, so one subtraction wraps the index: head 60
    // plus 10 queued in 64 slots gives 6.
    size_t tail = pool->ring_head + pool->queued;
    if (tail >= pool->ring_cap)
        tail -= pool->ring_cap;
    pool->ring[tail] = t;
    pool->queued++;
    return true;
}

// Needs the pool mutex held and at least one queued task, as it does not check for an empty ring.
M_threadpool_queue_st ring_pop(M_threadpool_t *pool) noexcept
{
    M_threadpool_queue_st t = pool->ring[pool->ring_head];
    pool->ring_head++;
    if (pool->ring_head == pool->ring_cap)
        pool->ring_head = 0;
    pool->queued--;
    return t;
}

// Lowers a group's pending count by n. Only the step to zero takes the
// group's mutex, so a waiter (which reads the count under that mutex) cannot
// return, and free the group, before the last finisher has left it.
void parent_done(M_threadpool_parent_t *parent, uint64_t n) noexcept
{
    uint64_t cur = parent->pending.load(std::memory_order_acquire);
    // A failed exchange reloads cur, so the test is repeated with the current count. Going from 3
    // to 2 ends here without a lock; going from 1 to 0 falls through to the mutex.
    while (cur > n) {
        if (parent->pending.compare_exchange_weak(cur, cur - n, std::memory_order_acq_rel, std::memory_order_acquire))
            return;
    }
    M_thread_mutex_lock(parent->mutex);
    // The count is taken afresh, since a dispatch may have raised it after the loop read it; only
    // a true zero wakes the waiter.
    uint64_t left = parent->pending.fetch_sub(n, std::memory_order_acq_rel) - n;
    if (left == 0 && parent->waiting)
        M_thread_cond_broadcast(parent->cond);
    M_thread_mutex_unlock(parent->mutex);
}

void *M_threadpool_thread(void *arg)
{
    auto *pool      = static_cast<M_threadpool_t *>(arg);
    bool  timed_out = false;

    M_thread_mutex_lock(pool->mutex);
    for (;;) {
        // Shutdown is tested before the queue, so tasks still queued are left for
        // M_threadpool_destroy to drop.
        if (!pool->running)
            break;
        if (pool->queued > 0) {
            // The record is copied out because its slot can be reused, or the ring moved, once the
            // mutex is released.
            M_threadpool_queue_st t = ring_pop(pool);
            if (pool->waiting_dispatchers > 0)
                M_thread_cond_signal(pool->cond_capacity);
            M_thread_mutex_unlock(pool->mutex);

            t.task(t.arg);
            if (t.finished != nullptr)
                t.finished(t.arg);
            // Comes after the finished callback, so a group waiter returns only when the callbacks
            // are done too. The group may be freed right after this call and must not be touched
            // again.
            parent_done(t.parent, 1);

            timed_out = false;
            M_thread_mutex_lock(pool->mutex);
            continue;
        }
        // Reached only with an empty queue, so a worker whose wait ran out still takes a task that
        // arrived meanwhile. With a minimum of 2 and 3 live workers timing out together, the first
        // leaves; the next sees 2 > 2 fail and stays.
        if (timed_out && pool->live_threads > pool->min_threads)
            break;
        pool->idle_threads++;
        if (pool->waiting_dispatchers > 0)
            M_thread_cond_signal(pool->cond_capacity);
        if (pool->live_threads <= pool->min_threads || pool->idle_time_ms == kNoTimeout) {
            M_thread_cond_wait(pool->cond_work, pool->mutex);
            timed_out = false;
        } else {
            timed_out = !M_thread_cond_timedwait(pool->cond_work, pool->mutex, pool->idle_time_ms);
        }
        pool->idle_threads--;
    }
    pool->live_threads--;
    // The last worker wakes M_threadpool_destroy, which sleeps on this condition until no worker
    // is live.
    if (!pool->running && pool->live_threads == 0)
        M_thread_cond_broadcast(pool->cond_capacity);
    M_thread_mutex_unlock(pool->mutex);
    return nullptr;
}

// Starts one detached worker; called with the pool mutex held.
bool start_worker(M_threadpool_t *pool) noexcept
{
    // Counted here and not by the new thread, so a dispatcher starting several workers in one
    // locked stretch cannot go past max_threads.
    pool->live_threads++;
    if (M_thread_create(nullptr, M_threadpool_thread, pool) == 0) {
        pool->live_threads--;
        return false;
    }
    return true;
}

// Waits on the capacity condition as a waiting dispatcher.
void wait_capacity(M_threadpool_t *pool) noexcept
{
    // Needs the pool mutex, which the wait gives up for a time, so callers must test their
    // condition again afterwards.
    pool->waiting_dispatchers++;
    M_thread_cond_wait(pool->cond_capacity, pool->mutex);
    pool->waiting_dispatchers--;
}

void pool_free(M_threadpool_t *pool) noexcept
{
    M_thread_cond_destroy(pool->cond_capacity);
    M_thread_cond_destroy(pool->cond_work);
    M_thread_mutex_destroy(pool->mutex);
    M_free(pool->ring);
    M_free(pool);
}

} // namespace

extern "C" {

M_threadpool_t *M_threadpool_create(size_t min_threads, size_t max_threads, uint64_t idle_time_ms, size_t queue_max)
{
    if (max_threads < min_threads)
        max_threads = min_threads;
    if (max_threads == 0)
        return nullptr;

    auto *pool          = static_cast<M_threadpool_t *>(M_malloc_zero(sizeof(M_threadpool_t)));
    pool->min_threads   = min_threads;
    pool->max_threads   = max_threads;
    pool->idle_time_ms  = idle_time_ms;
    pool->running       = true;
    pool->mutex         = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    pool->cond_capacity = M_thread_cond_create(0);
    pool->cond_work     = M_thread_cond_create(0);
    // A queue limit of 0 or below max_threads is replaced by eight tasks per thread: with 4
    // threads, 3 becomes 32 while 4 is kept. The SIZE_MAX test keeps the product from overflowing.
    if (queue_max != 0 && queue_max >= max_threads) {
        pool->queue_max = queue_max;
    } else {
        pool->queue_max = (max_threads > SIZE_MAX / 8) ? SIZE_MAX : max_threads * 8;
    }
    if (pool->mutex == nullptr || pool->cond_capacity == nullptr || pool->cond_work == nullptr) {
        pool_free(pool);
        return nullptr;
    }

    M_thread_mutex_lock(pool->mutex);
    for (size_t i = 0; i < min_threads; i++) {
        if (!start_worker(pool)) {
            // M_threadpool_destroy locks this mutex itself and waits for the workers already
            // started, which need it to leave, so it must be released first.
            M_thread_mutex_unlock(pool->mutex);
            M_threadpool_destroy(pool);
            return nullptr;
        }
    }
    M_thread_mutex_unlock(pool->mutex);
    return pool;
}

// Stops the pool and blocks until each worker has finished its current task and left. It must not
// be called from a task of the same pool, whose own worker would then never end. Groups are not
// freed here, and their destroy does not use the pool.
void M_threadpool_destroy(M_threadpool_t *pool)
{
    if (pool == nullptr)
        return;
    M_thread_mutex_lock(pool->mutex);
    pool->running = false;
    M_thread_cond_broadcast(pool->cond_work);
    while (pool->live_threads > 0)
        M_thread_cond_wait(pool->cond_capacity, pool->mutex);
    // Dropped tasks count as done for their groups, so nobody waits forever.
    while (pool->queued > 0) {
        M_threadpool_queue_st t = ring_pop(pool);
        parent_done(t.parent, 1);
    }
    M_thread_mutex_unlock(pool->mutex);
    pool_free(pool);
}

M_threadpool_parent_t *M_threadpool_parent_create(M_threadpool_t *pool)
{
    if (pool == nullptr)
        return nullptr;
    auto *parent  = quarnix::m_new<M_threadpool_parent_t>();
    parent->cond  = M_thread_cond_create(0);
    parent->mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    parent->waiting = false;
    parent->pending.store(0, std::memory_order_relaxed);
    parent->pool = pool;
    if (parent->cond == nullptr || parent->mutex == nullptr) {
        M_thread_cond_destroy(parent->cond);
        M_thread_mutex_destroy(parent->mutex);
        quarnix::m_delete(parent);
        return nullptr;
    }
    return parent;
}

bool M_threadpool_parent_destroy(M_threadpool_parent_t *parent)
{
    if (parent == nullptr)
        return true;
    // Taking the mutex waits for a finisher that has just brought the count to zero but still
    // holds it. When tasks are pending, the group stays intact and the caller may try again later.
    M_thread_mutex_lock(parent->mutex);
    bool busy = parent->pending.load(std::memory_order_acquire) != 0;
    M_thread_mutex_unlock(parent->mutex);
    if (busy)
        return false;
    M_thread_cond_destroy(parent->cond);
    M_thread_mutex_destroy(parent->mutex);
    quarnix::m_delete(parent);
    return true;
}

void M_threadpool_dispatch(M_threadpool_parent_t *parent, M_threadpool_task_t task, void **task_args, size_t num_tasks)
{
    M_threadpool_dispatch_notify(parent, task, task_args, num_tasks, nullptr);
}

void M_threadpool_dispatch_notify(M_threadpool_parent_t *parent, M_threadpool_task_t task, void **task_args, size_t num_tasks,
                                  M_threadpool_task_t finished)
{
    if (parent == nullptr || task == nullptr || num_tasks == 0)
        return;
    M_threadpool_t *pool = parent->pool;

    M_thread_mutex_lock(parent->mutex);
    // The whole batch is counted before anything is queued; otherwise a fast first task could
    // bring the count to zero and release a waiter early. The group mutex is dropped before the
    // pool mutex is taken, because M_threadpool_destroy nests them the other way round.
    parent->pending.fetch_add(num_tasks, std::memory_order_acq_rel);
    M_thread_mutex_unlock(parent->mutex);

    M_thread_mutex_lock(pool->mutex);
    for (size_t i = 0; i < num_tasks; i++) {
        // A worker is added when the idle ones are already matched by queued tasks: 2 queued and 2
        // idle start one, 1 queued and 2 idle do not.
        if (pool->queued >= pool->idle_threads && pool->live_threads < pool->max_threads)
            start_worker(pool);
        // Queue behind dispatchers that were already waiting for room.
        if (i == 0 && pool->waiting_dispatchers > 0)
            wait_capacity(pool);
        // Blocks the caller while the queue is full. The mutex is free during the wait, so tasks
        // of other dispatchers can land in the middle of this batch.
        while (pool->queued >= pool->queue_max)
            wait_capacity(pool);
        M_threadpool_queue_st t;
        t.task     = task;
        t.arg      = (task_args != nullptr) ? task_args[i] : nullptr;
        t.finished = finished;
        t.parent   = parent;
        ring_push(pool, t);
        // Idle workers already woken for earlier tasks still count as idle
        // until they run: wake one more only while there are fewer queued
        // tasks than idle workers.
        if (pool->queued <= pool->idle_threads)
            M_thread_cond_signal(pool->cond_work);
    }
    // Pass a capacity signal on to the next waiting dispatcher.
    if (pool->waiting_dispatchers > 0 && pool->queued < pool->queue_max)
        M_thread_cond_signal(pool->cond_capacity);
    M_thread_mutex_unlock(pool->mutex);
}

void M_threadpool_parent_wait(M_threadpool_parent_t *parent)
{
    if (parent == nullptr)
        return;
    M_thread_mutex_lock(parent->mutex);
    // Set under the mutex before the count is read, so the finisher that reaches zero either sees
    // the flag and broadcasts or has already left zero to be read here.
    parent->waiting = true;
    while (parent->pending.load(std::memory_order_acquire) != 0)
        M_thread_cond_wait(parent->cond, parent->mutex);
    parent->waiting = false;
    M_thread_mutex_unlock(parent->mutex);
}

void M_threadpool_wait_available_thread(M_threadpool_parent_t *parent)
{
    if (parent == nullptr)
        return;
    M_threadpool_t *pool = parent->pool;
    M_thread_mutex_lock(pool->mutex);
    // Room to start another worker counts as available: with a maximum of 4, 3 busy workers let
    // the caller through and 4 make it wait. Nothing is reserved, so another dispatcher may take
    // the thread first.
    while (pool->idle_threads == 0 && pool->live_threads >= pool->max_threads)
        wait_capacity(pool);
    // Pass the signal on while others still wait.
    if (pool->waiting_dispatchers > 0)
        M_thread_cond_signal(pool->cond_capacity);
    M_thread_mutex_unlock(pool->mutex);
}

size_t M_threadpool_available_slots(const M_threadpool_t *pool)
{
    if (pool == nullptr)
        return 0;
    auto *p = const_cast<M_threadpool_t *>(pool);
    M_thread_mutex_lock(p->mutex);
    // A snapshot that may be outdated on return; the comparison keeps the unsigned subtraction
    // from wrapping.
    size_t n = (p->queued >= p->queue_max) ? 0 : p->queue_max - p->queued;
    M_thread_mutex_unlock(p->mutex);
    return n;
}

size_t M_threadpool_num_threads(const M_threadpool_t *pool)
{
    if (pool == nullptr)
        return 0;
    auto *p = const_cast<M_threadpool_t *>(pool);
    M_thread_mutex_lock(p->mutex);
    // Includes busy and idle workers and those still starting up.
    size_t n = p->live_threads;
    M_thread_mutex_unlock(p->mutex);
    return n;
}

} // extern "C"
