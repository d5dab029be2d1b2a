/* Threads, locks, thread-local slots, run-once objects, atomics and the
 * library-wide clean-up registry.
 *
 * The thread model (the native one runs over POSIX threads) installs itself
 * on the first call of any function here. Thread ids are unsigned 64-bit,
 * non-zero, and unique for the life of the process (an id is never handed
 * to a second thread). Locks and condition variables are opaque handles;
 * M_thread_once_t and M_thread_spinlock_t are value types that start as all
 * zero and may be static or embedded in other objects. */
#ifndef QUARNIX_THREAD_M_THREAD_H
#define QUARNIX_THREAD_M_THREAD_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_time.h>

#include <poll.h>
#include <signal.h>

M_BEGIN_IMPORTS

/* ---- model ------------------------------------------------------------- */

typedef enum {
    M_THREAD_MODEL_INVALID = -1, /* none installed */
    M_THREAD_MODEL_NATIVE  = 0,  /* POSIX threads */
    M_THREAD_MODEL_ALT     = 1   /* no implementation: every operation fails */
} M_thread_model_t;

/* Installs a model once per process. False for a value above 1, when a model
 * is already installed, or when another caller installed one first. */
M_API bool M_thread_init(M_thread_model_t model);

/* False when no model is installed; otherwise fills the number and (model 0)
 * the description "native - pthread". Either output may be NULL. */
M_API bool M_thread_active_model(M_thread_model_t *model, const char **description);

/* Online processor count (0 when the system reports none); 1 for a model
 * other than the native one. */
M_API size_t M_thread_num_cpu_cores(void);

/* ---- threads ----------------------------------------------------------- */

typedef uint64_t M_threadid_t;
typedef struct M_thread M_thread_t; /* native thread handle */
typedef struct M_thread_attr M_thread_attr_t;

typedef void *(*M_thread_func_t)(void *arg);

enum {
    M_THREAD_PRIORITY_MIN    = 1,
    M_THREAD_PRIORITY_NORMAL = 5,
    M_THREAD_PRIORITY_MAX    = 9
};
typedef uint8_t M_thread_priority_t;

/* Starts a thread (detached unless the attributes ask for a joinable one).
 * Returns its id, 0 on failure. attr may be NULL (defaults). */
M_API M_threadid_t M_thread_create(const M_thread_attr_t *attr, M_thread_func_t func, void *arg);

/* Waits for a joinable thread started here and hands out its result (value_ptr
 * may be NULL). False for an id that is unknown, detached or already joined. */
M_API bool M_thread_join(M_threadid_t id, void **value_ptr);

/* Id of the calling thread (0 when the model cannot tell). */
M_API M_threadid_t M_thread_self(void);

/* Threads started by M_thread_create whose function (and the thread
 * destructors) have not yet finished. */
M_API size_t M_thread_count(void);

/* Sleeps usec microseconds (the native model waits whole milliseconds: less
 * than 1000 returns at once). */
M_API void M_thread_sleep(uint64_t usec);

/* Gives up the processor; the native model does so only when force is true. */
M_API void M_thread_yield(bool force);

/* Priority 1 (lowest) to 9 (highest). False for a value outside that range,
 * an id that is not known, or when the system refuses. */
M_API bool M_thread_set_priority(M_threadid_t tid, M_thread_priority_t priority);

/* Processor -1 (any) to cores - 1. */
M_API bool M_thread_set_processor(M_threadid_t tid, int processor_id);

/* System poll() through the model; -1 when the model has none. */
M_API int M_thread_poll(struct pollfd fds[], nfds_t nfds, int timeout);

/* Thread signal mask; true on success. */
M_API bool M_thread_sigmask(int how, const sigset_t *set, sigset_t *oldset);

/* Functions run in every thread started by M_thread_create when its thread
 * function returns. Insert is false for NULL or a function already present. */
typedef void (*M_thread_destructor_func_t)(void);
M_API bool M_thread_destructor_insert(M_thread_destructor_func_t destructor);
M_API void M_thread_destructor_remove(M_thread_destructor_func_t destructor);

/* ---- thread attributes ------------------------------------------------- */

/* Defaults: detached, model stack size, priority 5, any processor. */
M_API M_thread_attr_t *M_thread_attr_create(void);
M_API void M_thread_attr_destroy(M_thread_attr_t *attr);

M_API void M_thread_attr_set_create_joinable(M_thread_attr_t *attr, bool create_joinable);
M_API bool M_thread_attr_get_create_joinable(const M_thread_attr_t *attr);
/* 0 = model default. */
M_API void M_thread_attr_set_stack_size(M_thread_attr_t *attr, size_t stack_size);
M_API size_t M_thread_attr_get_stack_size(const M_thread_attr_t *attr);
/* Refuses values outside 1 to 9. */
M_API bool M_thread_attr_set_priority(M_thread_attr_t *attr, M_thread_priority_t priority);
M_API M_thread_priority_t M_thread_attr_get_priority(const M_thread_attr_t *attr);
/* Accepts -1 or 0 to cores - 1. */
M_API bool M_thread_attr_set_processor(M_thread_attr_t *attr, int processor_id);
M_API int M_thread_attr_get_processor(const M_thread_attr_t *attr);

/* ---- mutexes ----------------------------------------------------------- */

typedef struct M_thread_mutex M_thread_mutex_t;

typedef enum {
    M_THREAD_MUTEXATTR_NONE      = 0,
    M_THREAD_MUTEXATTR_RECURSIVE = 1 << 0
} M_thread_mutexattr_t;

M_API M_thread_mutex_t *M_thread_mutex_create(uint32_t attr);
M_API void M_thread_mutex_destroy(M_thread_mutex_t *mutex);
M_API bool M_thread_mutex_lock(M_thread_mutex_t *mutex);
M_API bool M_thread_mutex_trylock(M_thread_mutex_t *mutex);
M_API bool M_thread_mutex_unlock(M_thread_mutex_t *mutex);

/* ---- condition variables ----------------------------------------------- */

typedef struct M_thread_cond M_thread_cond_t;

/* attr is ignored. */
M_API M_thread_cond_t *M_thread_cond_create(uint32_t attr);
M_API void M_thread_cond_destroy(M_thread_cond_t *cond);
M_API bool M_thread_cond_wait(M_thread_cond_t *cond, M_thread_mutex_t *mutex);
/* True when woken, false on time-out or failure. */
M_API bool M_thread_cond_timedwait(M_thread_cond_t *cond, M_thread_mutex_t *mutex, uint64_t millisec);
/* Absolute wall-clock deadline (as from M_time_gettimeofday). */
M_API bool M_thread_cond_timedwait_abs(M_thread_cond_t *cond, M_thread_mutex_t *mutex, const M_timeval_t *abstime);
M_API void M_thread_cond_broadcast(M_thread_cond_t *cond);
M_API void M_thread_cond_signal(M_thread_cond_t *cond);

/* ---- read/write locks -------------------------------------------------- */

typedef struct M_thread_rwlock M_thread_rwlock_t;

typedef enum {
    M_THREAD_RWLOCK_TYPE_READ  = 0, /* shared */
    M_THREAD_RWLOCK_TYPE_WRITE = 1  /* exclusive (any value but 0) */
} M_thread_rwlock_type_t;

M_API M_thread_rwlock_t *M_thread_rwlock_create(void);
M_API void M_thread_rwlock_destroy(M_thread_rwlock_t *rwlock);
M_API bool M_thread_rwlock_lock(M_thread_rwlock_t *rwlock, M_thread_rwlock_type_t type);
M_API bool M_thread_rwlock_unlock(M_thread_rwlock_t *rwlock);

/* ---- spin lock (ticket lock) ------------------------------------------- */

typedef struct {
    uint32_t     served;  /* ticket now served */
    uint32_t     next;    /* next ticket to hand out */
    M_threadid_t holder;  /* id of the holder, 0 when free */
} M_thread_spinlock_t;

#define M_THREAD_SPINLOCK_STATIC_INITIALIZER { 0, 0, 0 }

M_API void M_thread_spinlock_lock(M_thread_spinlock_t *spinlock);
/* Does nothing unless the caller holds the lock. */
M_API void M_thread_spinlock_unlock(M_thread_spinlock_t *spinlock);

/* ---- run once ---------------------------------------------------------- */

typedef struct {
    uint32_t            initialized;
    M_thread_spinlock_t lock;
} M_thread_once_t;

#define M_THREAD_ONCE_STATIC_INITIALIZER { 0, M_THREAD_SPINLOCK_STATIC_INITIALIZER }

/* True when this call ran init_routine(init_flags); false when it had run
 * before or an argument is NULL. */
M_API bool M_thread_once(M_thread_once_t *once_control, void (*init_routine)(uint64_t flags), uint64_t init_flags);
/* True when the object was done; it is then re-armed. */
M_API bool M_thread_once_reset(M_thread_once_t *once_control);

/* ---- thread-local slots ------------------------------------------------ */

typedef uint64_t M_thread_tls_key_t;

/* New key id (the first is 1). The destructor (may be NULL) runs on a slot's
 * value when it is replaced, and when a thread started by M_thread_create
 * ends. */
M_API M_thread_tls_key_t M_thread_tls_key_create(void (*destructor)(void *));
/* False for a key never created. Setting the value a slot already holds
 * changes nothing (the destructor does not run). */
M_API bool M_thread_tls_setspecific(M_thread_tls_key_t key, const void *value);
/* The calling thread's value or NULL. */
M_API void *M_thread_tls_getspecific(M_thread_tls_key_t key);

/* ---- atomics (each returns the value the word held before) ------------- */

M_API bool M_atomic_cas32(volatile uint32_t *ptr, uint32_t expected, uint32_t newval);
M_API bool M_atomic_cas64(volatile uint64_t *ptr, uint64_t expected, uint64_t newval);
M_API uint32_t M_atomic_add_u32(volatile uint32_t *ptr, uint32_t val);
M_API uint64_t M_atomic_add_u64(volatile uint64_t *ptr, uint64_t val);
M_API uint32_t M_atomic_sub_u32(volatile uint32_t *ptr, uint32_t val);
M_API uint64_t M_atomic_sub_u64(volatile uint64_t *ptr, uint64_t val);
M_API uint32_t M_atomic_inc_u32(volatile uint32_t *ptr);
M_API uint64_t M_atomic_inc_u64(volatile uint64_t *ptr);
M_API uint32_t M_atomic_dec_u32(volatile uint32_t *ptr);
M_API uint64_t M_atomic_dec_u64(volatile uint64_t *ptr);

/* ---- library clean-up -------------------------------------------------- */

/* Registers func(arg) to run at M_library_cleanup (func NULL only sets up the
 * registry). */
M_API void M_library_cleanup_register(void (*cleanup_cb)(void *arg), void *arg);
/* Runs every registered function, newest first, and empties the registry.
 * No other thread may use the library while it runs. */
M_API void M_library_cleanup(void);

M_END_IMPORTS

#endif
