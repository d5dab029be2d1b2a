// The native thread model over POSIX threads.
#include <quarnix/thread/m_thread.h>

#include "quarnix/thread/m_thread_int.hpp"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

// Supplies the thread, mutex, condition and read-write lock operations of the library's thread
// model on top of POSIX threads. pthread_register fills a callback table with the functions below,
// and the rest of the library reaches them through that table. A thread handle is the pthread_t
// value itself carried in a pointer, so nothing is allocated for it. Lock handles are heap objects
// that come from native_alloc and must go back through native_free. The mutex operations hand on
// the raw pthread code, where 0 is success, while the condition and read-write waits and locks
// reduce it to a bool.
struct M_thread_mutex {
    pthread_mutex_t m;
};

struct M_thread_cond {
    pthread_cond_t c;
};

struct M_thread_rwlock {
    pthread_rwlock_t l;
};

namespace {

static_assert(sizeof(pthread_t) <= sizeof(void *), "a native thread must fit a handle");

// Native lock objects start on a cache line of their own inside their zeroed
// block: one lying across two lines costs two line transfers per hand-over.
// The block's address is kept just in front of the object.
constexpr uintptr_t kLine = 64;

// The object sits at the first line boundary that leaves room for one pointer before it. With a
// 40-byte object, span is 64 and 136 bytes are requested on a 64-bit build. If the block is at
// 0x1010, p starts at 0x1018 and rounds up to 0x1040, and the block address is stored at 0x1038.
template <typename T>
T *native_alloc()
{
    // Whole lines for the object, so no other block shares them.
    constexpr size_t span = (sizeof(T) + kLine - 1) & ~(kLine - 1);
    // Rounding up skips at most kLine - 1 bytes after the pointer slot, so the extra kLine plus
    // one pointer covers the worst alignment.
    auto     *block   = static_cast<unsigned char *>(M_malloc_zero(span + kLine + sizeof(void *)));
    uintptr_t p       = reinterpret_cast<uintptr_t>(block) + sizeof(void *);
    p                 = (p + kLine - 1) & ~(kLine - 1);
    auto     *obj     = reinterpret_cast<T *>(p);
    reinterpret_cast<void **>(obj)[-1] = block;
    return obj;
}

// The object's own address was never returned by the allocator, so the block address stored in
// front of it is what has to be freed. Pass only pointers from native_alloc, after the pthread
// object inside has been destroyed or has failed to initialise.
template <typename T>
void native_free(T *obj)
{
    M_free(reinterpret_cast<void **>(obj)[-1]);
}

// Reverses from_native exactly. The handle is a number in pointer form and must not be
// dereferenced.
inline pthread_t to_native(M_thread_t *t) noexcept
{
    return static_cast<pthread_t>(reinterpret_cast<uintptr_t>(t));
}

inline M_thread_t *from_native(pthread_t t) noexcept
{
    return reinterpret_cast<M_thread_t *>(static_cast<uintptr_t>(t));
}

void M_thread_pthread_init(void) {}

// A null attr gives a detached thread with the default stack size, and a stack_size of 0 also
// selects the default. The returned handle may be joined only when create_joinable was set.
M_thread_t *M_thread_pthread_create(const M_thread_attr_t *attr, void *(*func)(void *), void *arg)
{
    pthread_attr_t tattr;
    if (pthread_attr_init(&tattr) != 0)
        return nullptr;
    bool   joinable = (attr != nullptr) ? attr->create_joinable : false;
    size_t stack    = (attr != nullptr) ? attr->stack_size : 0;
    if (stack == 0)
        stack = quarnix::thread::kDefaultStackSize;
    pthread_attr_setdetachstate(&tattr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&tattr, stack);
    pthread_t th;
    int       rv = pthread_create(&th, &tattr, func, arg);
    // The attributes are read during pthread_create, so they can be released whether or not the
    // thread started.
    pthread_attr_destroy(&tattr);
    if (rv != 0)
        return nullptr;
    return from_native(th);
}

// Blocks until the thread ends. POSIX allows one successful join per joinable thread, after which
// the handle is dead.
bool M_thread_pthread_join(M_thread_t *thread, void **value_ptr)
{
    return pthread_join(to_native(thread), value_ptr) == 0;
}

M_thread_t *M_thread_pthread_self(void)
{
    return from_native(pthread_self());
}

void M_thread_pthread_yield(bool force)
{
    if (!force)
        return;
    poll(nullptr, 0, 0);
}

// Waits in whole milliseconds, dropping the remainder: 2500 usec becomes a wait of 2 ms, and
// anything under 1000 usec skips the loop.
void M_thread_pthread_sleep(uint64_t usec)
{
    uint64_t ms = usec / 1000;
    // poll() takes an int; longer sleeps are made of several waits.
    while (ms > 0) {
        int step = (ms > 0x7FFFFFFF) ? 0x7FFFFFFF : static_cast<int>(ms);
        poll(nullptr, 0, step);
        ms -= static_cast<uint64_t>(step);
    }
}

// Maps the library's priority onto the range the system reports for the policy, then applies it.
// Both failures are written to stderr with the caller's tid, which serves only for these messages.
bool M_thread_pthread_set_priority(M_thread_t *thread, M_threadid_t tid, M_thread_priority_t priority)
{
    const int policy = 1;
    int       min    = sched_get_priority_min(policy);
    int       max    = sched_get_priority_max(policy);
    int       value  = 0;
    if (!quarnix::thread::pthread_priority_value(min, max, priority, &value)) {
        fprintf(stderr, "Thread TID %lld: could not determine how to set priority due to limited range\n",
                static_cast<long long>(tid));
        return false;
    }
    struct sched_param param;
    memset(&param, 0, sizeof(param));
    param.sched_priority = value;
    int rv               = pthread_setschedparam(to_native(thread), policy, &param);
    if (rv != 0) {
        char errbuf[256];
        errbuf[0]       = '\0';
        // The returned pointer is what gets printed, because this form of strerror_r may return a
        // fixed string and leave errbuf untouched.
        const char *txt = strerror_r(rv, errbuf, sizeof(errbuf));
        fprintf(stderr, "Thread TID %lld: pthread_setschedparam %d (min %d, max %d): failed: %d: %s\n",
                static_cast<long long>(tid), value, min, max, rv, txt);
        return false;
    }
    return true;
}

bool M_thread_pthread_set_processor(M_thread_t *thread, int processor_id)
{
    (void)thread;
    (void)processor_id;
    return true;
}

int M_thread_pthread_poll(struct pollfd fds[], nfds_t nfds, int timeout)
{
    return poll(fds, nfds, timeout);
}

bool M_thread_pthread_sigmask(int how, const sigset_t *set, sigset_t *oldset)
{
    return pthread_sigmask(how, set, oldset) == 0;
}

M_thread_mutex_t *M_thread_pthread_mutex_create(uint32_t attr)
{
    auto *mutex = native_alloc<M_thread_mutex_t>();
    int   rv;
    // Only the recursive bit is looked at. Without it the mutex has the default type, which a
    // thread must not lock again while it holds it.
    if (attr & M_THREAD_MUTEXATTR_RECURSIVE) {
        pthread_mutexattr_t mattr;
        pthread_mutexattr_init(&mattr);
        pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_RECURSIVE);
        rv = pthread_mutex_init(&mutex->m, &mattr);
        pthread_mutexattr_destroy(&mattr);
    } else {
        rv = pthread_mutex_init(&mutex->m, nullptr);
    }
    if (rv != 0) {
        // The pthread object was never initialised, so only the memory is given back, without a
        // pthread_mutex_destroy.
        native_free(mutex);
        return nullptr;
    }
    return mutex;
}

// Nobody may hold or wait for the mutex at this point: the pthread object is torn down first, and
// then its memory goes.
void M_thread_pthread_mutex_destroy(M_thread_mutex_t *mutex)
{
    pthread_mutex_destroy(&mutex->m);
    native_free(mutex);
}

int M_thread_pthread_mutex_lock(M_thread_mutex_t *mutex)
{
    return pthread_mutex_lock(&mutex->m);
}

// Does not block. A mutex that is already held gives EBUSY, so a non-zero result is not
// necessarily a failure.
int M_thread_pthread_mutex_trylock(M_thread_mutex_t *mutex)
{
    return pthread_mutex_trylock(&mutex->m);
}

int M_thread_pthread_mutex_unlock(M_thread_mutex_t *mutex)
{
    return pthread_mutex_unlock(&mutex->m);
}

M_thread_cond_t *M_thread_pthread_cond_create(uint32_t attr)
{
    (void)attr;
    auto *cond = native_alloc<M_thread_cond_t>();
    // Default attributes mean that timed waits measure their deadline on the realtime clock.
    if (pthread_cond_init(&cond->c, nullptr) != 0) {
        native_free(cond);
        return nullptr;
    }
    return cond;
}

void M_thread_pthread_cond_destroy(M_thread_cond_t *cond)
{
    pthread_cond_destroy(&cond->c);
    native_free(cond);
}

// abstime is a point in time, not a duration. The caller must hold the mutex and holds it again
// after a timeout. False covers a timeout as well as an error, so the two cannot be told apart
// here.
bool M_thread_pthread_cond_timedwait(M_thread_cond_t *cond, M_thread_mutex_t *mutex, const struct timespec *abstime)
{
    return pthread_cond_timedwait(&cond->c, &mutex->m, abstime) == 0;
}

// POSIX permits spurious wake-ups, so true does not prove that the awaited condition holds.
// Callers test it again in a loop while holding the mutex.
bool M_thread_pthread_cond_wait(M_thread_cond_t *cond, M_thread_mutex_t *mutex)
{
    return pthread_cond_wait(&cond->c, &mutex->m) == 0;
}

void M_thread_pthread_cond_broadcast(M_thread_cond_t *cond)
{
    pthread_cond_broadcast(&cond->c);
}

void M_thread_pthread_cond_signal(M_thread_cond_t *cond)
{
    pthread_cond_signal(&cond->c);
}

M_thread_rwlock_t *M_thread_pthread_rwlock_create(void)
{
    auto *rw = native_alloc<M_thread_rwlock_t>();
    if (pthread_rwlock_init(&rw->l, nullptr) != 0) {
        native_free(rw);
        return nullptr;
    }
    return rw;
}

void M_thread_pthread_rwlock_destroy(M_thread_rwlock_t *rwlock)
{
    pthread_rwlock_destroy(&rwlock->l);
    native_free(rwlock);
}

// Every type other than READ takes the lock exclusively.
bool M_thread_pthread_rwlock_lock(M_thread_rwlock_t *rwlock, M_thread_rwlock_type_t type)
{
    if (type == M_THREAD_RWLOCK_TYPE_READ)
        return pthread_rwlock_rdlock(&rwlock->l) == 0;
    return pthread_rwlock_wrlock(&rwlock->l) == 0;
}

bool M_thread_pthread_rwlock_unlock(M_thread_rwlock_t *rwlock)
{
    return pthread_rwlock_unlock(&rwlock->l) == 0;
}

} // namespace

namespace quarnix::thread {

// Spreads the library priorities evenly over min to max. With min 1, max 99 and priority 5
// (between the two ends), range is 98, the step is 99 / 9 * 4 = 44, and the value is 45. On false,
// *value is left as it was.
bool pthread_priority_value(int min, int max, M_thread_priority_t priority, int *value) noexcept
{
    int range = max - min;
    // A policy with a single level, such as 0 to 0, has nothing to spread the priorities over.
    if (range < 1)
        return false;
    if (priority <= M_THREAD_PRIORITY_MIN) {
        *value = min;
    } else if (priority >= M_THREAD_PRIORITY_MAX) {
        *value = max;
    } else {
        double step = static_cast<double>(range + 1) / 9.0 * static_cast<double>(priority - 1);
        int    off  = static_cast<int>(step);
        // The step is scaled by range + 1, so the offset is clamped to keep the value within min
        // and max.
        if (off < 0)
            off = 0;
        if (off > range)
            off = range;
        *value = min + off;
    }
    return true;
}

// The table is cleared first, so a callback that is not assigned here is null rather than left
// over from another model.
void pthread_register(M_thread_model_callbacks_t *cb) noexcept
{
    *cb                      = M_thread_model_callbacks_t{};
    cb->init                 = M_thread_pthread_init;
    cb->deinit               = nullptr;
    cb->thread_create        = M_thread_pthread_create;
    cb->thread_join          = M_thread_pthread_join;
    cb->thread_self          = M_thread_pthread_self;
    cb->thread_yield         = M_thread_pthread_yield;
    cb->thread_sleep         = M_thread_pthread_sleep;
    cb->thread_set_priority  = M_thread_pthread_set_priority;
    cb->thread_set_processor = M_thread_pthread_set_processor;
    cb->thread_poll          = M_thread_pthread_poll;
    cb->thread_sigmask       = M_thread_pthread_sigmask;
    cb->mutex_create         = M_thread_pthread_mutex_create;
    cb->mutex_destroy        = M_thread_pthread_mutex_destroy;
    cb->mutex_lock           = M_thread_pthread_mutex_lock;
    cb->mutex_trylock        = M_thread_pthread_mutex_trylock;
    cb->mutex_unlock         = M_thread_pthread_mutex_unlock;
    cb->cond_create          = M_thread_pthread_cond_create;
    cb->cond_destroy         = M_thread_pthread_cond_destroy;
    cb->cond_timedwait       = M_thread_pthread_cond_timedwait;
    cb->cond_wait            = M_thread_pthread_cond_wait;
    cb->cond_broadcast       = M_thread_pthread_cond_broadcast;
    cb->cond_signal          = M_thread_pthread_cond_signal;
    cb->rwlock_create        = M_thread_pthread_rwlock_create;
    cb->rwlock_destroy       = M_thread_pthread_rwlock_destroy;
    cb->rwlock_lock          = M_thread_pthread_rwlock_lock;
    cb->rwlock_unlock        = M_thread_pthread_rwlock_unlock;
}

} // namespace quarnix::thread
