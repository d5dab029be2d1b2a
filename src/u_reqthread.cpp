// Request threads.
//
// Each exported request runs on a thread of its own, the caller waiting for
// its answer. Starting and ending a thread for every request (a sale and the
// status calls that follow it) cost more CPU than the request's own work on
// the calling side, so a thread whose request is over is parked and takes
// the next request; at most k_idle_max wait at a time, and each ends after
// k_idle_ms without work. A request handed over finds the thread as a new one
// would: nothing of the previous request stays with it.
#include "src/u_reqthread.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/thread/m_thread.h>

#include <cstddef>

namespace {

constexpr size_t   k_idle_max = 32;
constexpr uint64_t k_idle_ms  = 60000;

struct worker {
    M_thread_mutex_t *mu;
    M_thread_cond_t  *cond;
    void *(*fn)(void *);
    void   *arg;
    void   *ret;
    bool    has_job;
    bool    done;
    bool    quit;
    bool    drained; // told to end by a shutdown
    worker *next;    // in the idle list
};

struct pool {
    M_thread_mutex_t *mu       = nullptr;
    M_thread_cond_t  *ended    = nullptr; // a parked thread ended
    worker           *idle     = nullptr;
    size_t            nidle    = 0;
    size_t            quitting = 0; // told to end by a shutdown, not ended yet
};

pool &the_pool()
{
    static pool *p = [] {
        auto *n  = new pool();
        n->mu    = M_thread_mutex_create(0);
        n->ended = M_thread_cond_create(0);
        return n;
    }();
    return *p;
}

// Takes the worker off the idle list when it is still there.
bool unlink_idle(pool &p, worker *w)
{
    for (worker **pp = &p.idle; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == w) {
            *pp = w->next;
            p.nidle--;
            return true;
        }
    }
    return false;
}

void *worker_main(void *arg)
{
    auto *w = static_cast<worker *>(arg);
    pool &p = the_pool();
    M_thread_mutex_lock(w->mu);
    for (;;) {
        while (!w->has_job && !w->quit) {
            if (!M_thread_cond_timedwait(w->cond, w->mu, k_idle_ms) && !w->has_job && !w->quit) {
                // Idle too long: leave unless a caller has just taken us.
                M_thread_mutex_unlock(w->mu);
                M_thread_mutex_lock(p.mu);
                bool was_idle = unlink_idle(p, w);
                M_thread_mutex_unlock(p.mu);
                M_thread_mutex_lock(w->mu);
                if (was_idle)
                    w->quit = true;
            }
        }
        if (w->has_job) {
            w->has_job = false;
            M_thread_mutex_unlock(w->mu);
            void *r = w->fn(w->arg);
            M_thread_mutex_lock(w->mu);
            w->ret  = r;
            w->done = true;
            // Signalled with the lock released, so that the woken caller
            // does not block at once on the lock still held here. Only
            // this thread frees the worker, so it is still there.
            M_thread_mutex_unlock(w->mu);
            M_thread_cond_signal(w->cond);
            M_thread_mutex_lock(w->mu);
            continue;
        }
        break; // quit
    }
    const bool drained = w->drained;
    M_thread_mutex_unlock(w->mu);
    M_thread_mutex_lock(p.mu);
    if (drained) {
        p.quitting--;
        M_thread_cond_broadcast(p.ended);
    }
    M_thread_mutex_unlock(p.mu);
    M_thread_cond_destroy(w->cond);
    M_thread_mutex_destroy(w->mu);
    M_free(w);
    return nullptr;
}

worker *worker_start()
{
    auto *w = static_cast<worker *>(M_malloc_zero(sizeof(worker)));
    w->mu   = M_thread_mutex_create(0);
    w->cond = M_thread_cond_create(0);
    M_thread_attr_t *attr = M_thread_attr_create();
    M_thread_attr_set_create_joinable(attr, false);
    M_threadid_t tid = M_thread_create(attr, worker_main, w);
    M_thread_attr_destroy(attr);
    if (tid == 0) {
        M_thread_cond_destroy(w->cond);
        M_thread_mutex_destroy(w->mu);
        M_free(w);
        return nullptr;
    }
    return w;
}

} // namespace

void *u_reqthread_run(void *(*fn)(void *), void *arg, bool *started)
{
    pool &p = the_pool();
    M_thread_mutex_lock(p.mu);
    worker *w = p.idle;
    if (w != nullptr) {
        p.idle = w->next;
        p.nidle--;
    }
    M_thread_mutex_unlock(p.mu);
    if (w == nullptr)
        w = worker_start();
    *started = w != nullptr;
    if (w == nullptr)
        return nullptr;

    M_thread_mutex_lock(w->mu);
    w->fn      = fn;
    w->arg     = arg;
    w->ret     = nullptr;
    w->done    = false;
    w->has_job = true;
    // As above: the worker wakes to a free lock.
    M_thread_mutex_unlock(w->mu);
    M_thread_cond_signal(w->cond);
    M_thread_mutex_lock(w->mu);
    while (!w->done)
        M_thread_cond_wait(w->cond, w->mu);
    void *ret = w->ret;
    w->fn     = nullptr;
    w->arg    = nullptr;
    w->ret    = nullptr;
    w->done   = false;
    M_thread_mutex_unlock(w->mu);

    // Parked for the next request, or ended when enough are parked.
    M_thread_mutex_lock(p.mu);
    const bool park = p.nidle < k_idle_max;
    if (park) {
        w->next = p.idle;
        p.idle  = w;
        p.nidle++;
    }
    M_thread_mutex_unlock(p.mu);
    if (!park) {
        M_thread_mutex_lock(w->mu);
        w->quit = true;
        M_thread_cond_signal(w->cond);
        M_thread_mutex_unlock(w->mu);
    }
    return ret;
}

void u_reqthread_shutdown()
{
    pool &p = the_pool();
    M_thread_mutex_lock(p.mu);
    while (p.idle != nullptr) {
        worker *w = p.idle;
        p.idle    = w->next;
        p.nidle--;
        p.quitting++;
        M_thread_mutex_lock(w->mu);
        w->quit    = true;
        w->drained = true;
        M_thread_cond_signal(w->cond);
        M_thread_mutex_unlock(w->mu);
    }
    while (p.quitting > 0)
        M_thread_cond_wait(p.ended, p.mu);
    M_thread_mutex_unlock(p.mu);
}
