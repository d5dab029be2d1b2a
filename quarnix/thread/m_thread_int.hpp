// Private parts of the thread layer: the model's operation table, the
// installation check every public function runs first, and the pieces the
// thread-local store and the start wrapper share.
#ifndef QUARNIX_THREAD_M_THREAD_INT_HPP
#define QUARNIX_THREAD_M_THREAD_INT_HPP

#include <quarnix/base/m_mem.h>
#include <quarnix/thread/m_thread.h>

#include <time.h>

// The operation table of a thread model, in slot order.
struct M_thread_model_callbacks_t {
    void (*init)(void);
    void (*deinit)(void);
    M_thread_t *(*thread_create)(const M_thread_attr_t *attr, void *(*func)(void *), void *arg);
    bool (*thread_join)(M_thread_t *thread, void **value_ptr);
    M_thread_t *(*thread_self)(void);
    void (*thread_yield)(bool force);
    void (*thread_sleep)(uint64_t usec);
    bool (*thread_set_priority)(M_thread_t *thread, M_threadid_t tid, M_thread_priority_t priority);
    bool (*thread_set_processor)(M_thread_t *thread, int processor_id);
    int (*thread_poll)(struct pollfd fds[], nfds_t nfds, int timeout);
    bool (*thread_sigmask)(int how, const sigset_t *set, sigset_t *oldset);
    M_thread_mutex_t *(*mutex_create)(uint32_t attr);
    void (*mutex_destroy)(M_thread_mutex_t *mutex);
    // Lock operations return 0 on success (so a native call is a plain jump).
    int (*mutex_lock)(M_thread_mutex_t *mutex);
    int (*mutex_trylock)(M_thread_mutex_t *mutex);
    int (*mutex_unlock)(M_thread_mutex_t *mutex);
    M_thread_cond_t *(*cond_create)(uint32_t attr);
    void (*cond_destroy)(M_thread_cond_t *cond);
    bool (*cond_timedwait)(M_thread_cond_t *cond, M_thread_mutex_t *mutex, const struct timespec *abstime);
    bool (*cond_wait)(M_thread_cond_t *cond, M_thread_mutex_t *mutex);
    void (*cond_broadcast)(M_thread_cond_t *cond);
    void (*cond_signal)(M_thread_cond_t *cond);
    M_thread_rwlock_t *(*rwlock_create)(void);
    void (*rwlock_destroy)(M_thread_rwlock_t *rwlock);
    bool (*rwlock_lock)(M_thread_rwlock_t *rwlock, M_thread_rwlock_type_t type);
    bool (*rwlock_unlock)(M_thread_rwlock_t *rwlock);
};

// Attributes of a new thread.
struct M_thread_attr {
    bool                create_joinable;
    size_t              stack_size;
    M_thread_priority_t priority;
    int                 processor;
};

// Internal symbols are hidden so that calls and reads on the lock paths are
// direct (no interposition through the symbol table).
#define QUARNIX_THREAD_HIDDEN __attribute__((visibility("hidden")))

namespace quarnix::thread {

// The installed model's table (all empty when none is installed).
extern QUARNIX_THREAD_HIDDEN M_thread_model_callbacks_t g_cb;
// Run-once object of the model installation.
extern QUARNIX_THREAD_HIDDEN M_thread_once_t g_model_once;

// Installed flag of the model's run-once object (acquire read).
inline bool model_ready() noexcept
{
    return __atomic_load_n(&g_model_once.initialized, __ATOMIC_ACQUIRE) != 0;
}
// Installs the native model unless one is installed; waits for an
// installation another thread is doing.
QUARNIX_THREAD_HIDDEN void ensure_slow() noexcept;
inline void ensure() noexcept
{
    if (!model_ready()) [[unlikely]]
        ensure_slow();
}

// Run-once and spin lock variants that record no holder and never back off
// (usable before the model exists).
bool once_internal(M_thread_once_t *once, void (*routine)(uint64_t), uint64_t flags) noexcept;
bool once_reset_internal(M_thread_once_t *once) noexcept;

// Thread-local store: set up by the model installation, torn down by the
// model teardown, purged by the thread destructor of each started thread.
void tls_init() noexcept;
void tls_deinit() noexcept;
void tls_purge_thread() noexcept;

// Native model.
void pthread_register(M_thread_model_callbacks_t *cb) noexcept;
// Native priority for 1 to 9 given the policy's range; false when the range
// is too small.
bool pthread_priority_value(int min, int max, M_thread_priority_t priority, int *value) noexcept;
// Default stack size of native threads.
constexpr size_t kDefaultStackSize = 0x40000;

// Wall-clock deadline millisec from now, saturating.
void deadline_after_ms(uint64_t millisec, M_timeval_t *tv) noexcept;

} // namespace quarnix::thread

#endif
