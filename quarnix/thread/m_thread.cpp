// Thread model installation and teardown, the registry of started threads,
// thread destructors, lock front ends and the library clean-up registry.
#include <quarnix/thread/m_thread.h>

#include "quarnix/base/internal/m_cxx.hpp"
#include "quarnix/thread/m_thread_int.hpp"
#include "quarnix/thread/m_thread_map.hpp"

#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

using quarnix::thread::g_cb;
using quarnix::thread::ptrvec;
using quarnix::thread::u64map;

namespace quarnix::thread {
// Installs a table of thread callbacks on first use and routes thread, lock and condition calls
// through it. The installation runs model_install_routine under g_model_once, and model_deinit
// undoes it. M_thread_create starts M_thread_wrapfunc, and the two meet over a mutex and a
// condition so that the registry entry exists before the caller's function runs. The registry, the
// count of running threads and the destructor set each have their own mutex. Library clean-up
// callbacks are kept on a stack with the model teardown at the bottom, so that they run while the
// locks still work.
M_thread_model_callbacks_t g_cb;
// Gate for the installation. model_deinit resets it, after which a later call can install a model
// again.
M_thread_once_t            g_model_once = M_THREAD_ONCE_STATIC_INITIALIZER;
}

using quarnix::thread::g_model_once;

namespace {

// One registry entry per thread started here (and one for the thread that
// installed the model).
struct thread_rec {
    M_thread_t *handle;
    // Decides who removes the entry: M_thread_join for a joinable thread, the ending thread itself
    // for the others.
    bool        joinable;
    bool        joining;
};

// Start record handed to a new thread.
struct M_thread_wrapfunc_data_t {
    M_thread_func_t   func;
    void             *arg;
    bool              joinable;
    // Points at a local variable of M_thread_create, so it may be written only before go is set;
    // after that the creator can return.
    M_threadid_t     *id_out;
    M_thread_cond_t  *cond;
    M_thread_mutex_t *mutex;
    // Changed under the mutex and tested in a loop, so a wake-up without cause does not release
    // the new thread early.
    bool              go;
};

std::atomic<int> g_model{M_THREAD_MODEL_INVALID};

M_thread_mutex_t *g_reg_mutex   = nullptr;
u64map           *g_registry    = nullptr;
M_thread_mutex_t *g_count_mutex = nullptr;
// Threads now inside M_thread_wrapfunc. The installing thread is not counted, although it has a
// registry entry.
size_t            g_count       = 0;
M_thread_mutex_t *g_dtor_mutex  = nullptr;
ptrvec           *g_dtors       = nullptr;

// Ids are handed out once per process, so a new thread never shows up under
// the id of an ended one.
std::atomic<uint64_t> g_next_id{0};
thread_local M_threadid_t t_self_id = 0;

// Assigns the calling thread its id on the first call and keeps it in thread-local storage.
// fetch_add returns the old value, so the first id is 0 + 1 = 1, which leaves 0 free to mean no
// thread. Relaxed order is enough because only uniqueness matters.
M_threadid_t self_id() noexcept
{
    if (t_self_id == 0)
        t_self_id = g_next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    return t_self_id;
}

// Lock helpers used inside this file, also while the model is being set up
// or torn down (they never trigger an installation).
inline void ilock(M_thread_mutex_t *m) noexcept
{
    // With an empty callback table imutex_create returns null, and these helpers then do nothing.
    if (m != nullptr && g_cb.mutex_lock != nullptr)
        g_cb.mutex_lock(m);
}

inline void iunlock(M_thread_mutex_t *m) noexcept
{
    if (m != nullptr && g_cb.mutex_unlock != nullptr)
        g_cb.mutex_unlock(m);
}

inline M_thread_mutex_t *imutex_create() noexcept
{
    return (g_cb.mutex_create != nullptr) ? g_cb.mutex_create(0) : nullptr;
}

inline void imutex_destroy(M_thread_mutex_t *m) noexcept
{
    if (m != nullptr && g_cb.mutex_destroy != nullptr)
        g_cb.mutex_destroy(m);
}

void model_install_routine(uint64_t flags)
{
    g_model.store(static_cast<int>(flags), std::memory_order_release);
    // Starting from an empty table means that a model other than M_THREAD_MODEL_NATIVE has no
    // callbacks at all. The front ends test each pointer for null before using it.
    g_cb = M_thread_model_callbacks_t{};
    if (flags == M_THREAD_MODEL_NATIVE)
        quarnix::thread::pthread_register(&g_cb);
    if (g_cb.init != nullptr)
        g_cb.init();
    quarnix::thread::tls_init();

    // The callbacks must be in place by now, as imutex_create takes its function from the table.
    g_reg_mutex = imutex_create();
    g_registry  = quarnix::m_new<u64map>(8);
    auto *rec   = static_cast<thread_rec *>(M_malloc_zero(sizeof(thread_rec)));
    rec->handle = (g_cb.thread_self != nullptr) ? g_cb.thread_self() : nullptr;
    // Registers the installing thread, so that priority and processor calls can find it. Its
    // joinable flag is false from the zeroed memory, so M_thread_join refuses it.
    g_registry->insert(self_id(), rec);

    g_count_mutex = imutex_create();
    g_count       = 0;
    g_dtor_mutex  = imutex_create();
    g_dtors       = quarnix::m_new<ptrvec>(M_LIST_SET_PTR);
    // As a member of the destructor set, tls_purge_thread is called by M_thread_wrapfunc when a
    // thread started here ends.
    g_dtors->push(reinterpret_cast<void *>(quarnix::thread::tls_purge_thread));
}

void model_deinit(void *arg)
{
    (void)arg;
    // Leaving here also keeps M_thread_count, which calls ensure(), from being reached when there
    // is no model to tear down.
    if (g_model.load(std::memory_order_acquire) == M_THREAD_MODEL_INVALID)
        return;
    ilock(g_reg_mutex);
    size_t n = (g_registry != nullptr) ? g_registry->size() : 0;
    iunlock(g_reg_mutex);
    // One registry entry belongs to the installing thread, so two or more mean that another is
    // listed. The count alone would miss a joinable thread that has ended but was not joined yet:
    // count 0, size 2.
    if (M_thread_count() != 0 || n >= 2) {
        // Threads still run (or wait to be joined): stay installed, and stay
        // registered so that a later clean-up can finish the job.
        M_library_cleanup_register(model_deinit, nullptr);
        return;
    }
    if (!quarnix::thread::once_reset_internal(&g_model_once))
        return;

    if (g_cb.deinit != nullptr)
        g_cb.deinit();
    quarnix::thread::tls_deinit();

    // The mutexes are destroyed through g_cb, so the table is cleared only after the last of them.
    imutex_destroy(g_reg_mutex);
    g_reg_mutex = nullptr;
    // Releases what is still listed, which the test above limits to one record.
    if (g_registry != nullptr)
        g_registry->each([](uint64_t, void *v) { M_free(v); });
    quarnix::m_delete(g_registry);
    g_registry = nullptr;
    imutex_destroy(g_count_mutex);
    g_count_mutex = nullptr;
    imutex_destroy(g_dtor_mutex);
    g_dtor_mutex = nullptr;
    quarnix::m_delete(g_dtors);
    g_dtors = nullptr;

    g_cb = M_thread_model_callbacks_t{};
    g_model.store(M_THREAD_MODEL_INVALID, std::memory_order_release);
}

// Looks a registered thread up; false when it is not known.
bool registry_handle(M_threadid_t tid, M_thread_t **handle) noexcept
{
    // The handle is copied out under the lock, because the record can be freed by M_thread_join or
    // by the ending thread once the lock is released.
    ilock(g_reg_mutex);
    void *v  = nullptr;
    bool  ok = g_registry != nullptr && g_registry->get(tid, &v);
    if (ok)
        *handle = static_cast<thread_rec *>(v)->handle;
    iunlock(g_reg_mutex);
    return ok;
}

// Runs on the new thread and owns data from the hand-shake on. The returned result is what a
// joiner receives through the native layer.
void *M_thread_wrapfunc(void *arg)
{
    auto *data = static_cast<M_thread_wrapfunc_data_t *>(arg);

    ilock(g_count_mutex);
    // Counted before the hand-shake, so M_thread_count already covers this thread when its
    // function starts.
    g_count++;
    iunlock(g_count_mutex);

    // Hand-shake: tell the creator our id, wait until it has registered us.
    M_threadid_t id = self_id();
    M_thread_mutex_lock(data->mutex);
    *data->id_out = id;
    M_thread_cond_signal(data->cond);
    // Without this wait a short, non-joinable thread could try to remove its registry entry before
    // the creator had inserted it.
    while (!data->go)
        M_thread_cond_wait(data->cond, data->mutex);
    M_thread_mutex_unlock(data->mutex);
    // The creator does not touch either object after its unlock, so they can go now.
    M_thread_cond_destroy(data->cond);
    M_thread_mutex_destroy(data->mutex);
    data->cond  = nullptr;
    data->mutex = nullptr;

    void *result = data->func(data->arg);

    // Thread destructors run with no lock held, on a copy of the set.
    ilock(g_dtor_mutex);
    size_t ndtor = g_dtors->size();
    void **dtors = g_dtors->copy();
    iunlock(g_dtor_mutex);
    // With the mutex released, a destructor may itself insert or remove destructors without a
    // deadlock.
    for (size_t i = 0; i < ndtor; i++)
        reinterpret_cast<M_thread_destructor_func_t>(dtors[i])();
    M_free(dtors);

    // A joinable thread leaves its record in place, since M_thread_join still needs the handle.
    if (!data->joinable) {
        ilock(g_reg_mutex);
        void *rec = nullptr;
        g_registry->remove(id, &rec);
        iunlock(g_reg_mutex);
        M_free(rec);
    }

    ilock(g_count_mutex);
    // Lowered after the destructors and the registry removal, so a count of 0 tells model_deinit
    // that these steps are over for the threads that were counted.
    g_count--;
    iunlock(g_count_mutex);

    M_free(data);
    return result;
}

// Library clean-up registry.
struct cleanup_member {
    void (*func)(void *);
    void *arg;
};

M_thread_once_t   g_cleanup_once  = M_THREAD_ONCE_STATIC_INITIALIZER;
M_thread_mutex_t *g_cleanup_mutex = nullptr;
ptrvec           *g_cleanup_list  = nullptr;

void cleanup_init_routine(uint64_t flags)
{
    (void)flags;
    // Creating a mutex needs an installed model, which is why M_library_cleanup_register calls
    // ensure() before it runs this routine.
    g_cleanup_mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    g_cleanup_list  = quarnix::m_new<ptrvec>(M_LIST_STACK);
}

} // namespace

namespace quarnix::thread {

// Installs the native model when a call arrives before M_thread_init. The teardown is registered
// after the once routine has finished, because M_library_cleanup_register goes through
// g_model_once itself.
void ensure_slow() noexcept
{
    // Waits (on the run-once object) for an installation in progress.
    if (once_internal(&g_model_once, model_install_routine, M_THREAD_MODEL_NATIVE))
        M_library_cleanup_register(model_deinit, nullptr);
}

// Adds a delay to the wall-clock time and leaves tv_usec unnormalised. At 10 s and 900000 us, a
// delay of 1500 ms gives 11 s and 1400000 us, which M_thread_cond_timedwait_abs turns into 12 s
// and 400000 us.
void deadline_after_ms(uint64_t millisec, M_timeval_t *tv) noexcept
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    const int64_t max_sec = INT64_MAX / 4;
    uint64_t      add_sec = millisec / 1000;
    int64_t       usec    = static_cast<int64_t>(now.tv_usec) + static_cast<int64_t>(millisec % 1000) * 1000;
    if (add_sec > static_cast<uint64_t>(max_sec))
        add_sec = static_cast<uint64_t>(max_sec);
    tv->tv_sec  = static_cast<int64_t>(now.tv_sec) + static_cast<int64_t>(add_sec);
    tv->tv_usec = usec;
}

} // namespace quarnix::thread

extern "C" {

// Has to come before other calls that need a model, since those install the native one. Returns
// false for an unknown model or when one is already installed.
bool M_thread_init(M_thread_model_t model)
{
    if (model != M_THREAD_MODEL_NATIVE && model != M_THREAD_MODEL_ALT)
        return false;
    if (g_model.load(std::memory_order_acquire) != M_THREAD_MODEL_INVALID)
        return false;
    if (!quarnix::thread::once_internal(&g_model_once, model_install_routine, static_cast<uint64_t>(model)))
        return false;
    M_library_cleanup_register(model_deinit, nullptr);
    return true;
}

// Both output pointers are optional. The description is a constant string for the native model and
// null for the other.
bool M_thread_active_model(M_thread_model_t *model, const char **description)
{
    if (!quarnix::thread::model_ready())
        return false;
    int m = g_model.load(std::memory_order_acquire);
    if (m == M_THREAD_MODEL_INVALID)
        return false;
    if (model != nullptr)
        *model = static_cast<M_thread_model_t>(m);
    if (description != nullptr)
        *description = (m == M_THREAD_MODEL_NATIVE) ? "native - pthread" : nullptr;
    return true;
}

size_t M_thread_num_cpu_cores(void)
{
    quarnix::thread::ensure();
    if (g_model.load(std::memory_order_acquire) != M_THREAD_MODEL_NATIVE)
        return 1;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // When the system gives no number the result is 0, and M_thread_set_processor then refuses
    // every processor from 0 up.
    return (n <= 0) ? 0 : static_cast<size_t>(n);
}

// Returns the new id, or 0 on failure. Without attributes the thread is not joinable. The caller's
// function starts only after the registry entry, processor and priority have been dealt with.
M_threadid_t M_thread_create(const M_thread_attr_t *attr, M_thread_func_t func, void *arg)
{
    quarnix::thread::ensure();
    if (g_cb.thread_create == nullptr || func == nullptr)
        return 0;

    auto *data     = static_cast<M_thread_wrapfunc_data_t *>(M_malloc_zero(sizeof(M_thread_wrapfunc_data_t)));
    data->func     = func;
    data->arg      = arg;
    data->cond     = M_thread_cond_create(0);
    data->mutex    = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    data->joinable = (attr != nullptr) ? attr->create_joinable : false;
    if (data->cond == nullptr || data->mutex == nullptr) {
        // One of the two may be null here; both destroy functions accept that.
        M_thread_cond_destroy(data->cond);
        M_thread_mutex_destroy(data->mutex);
        M_free(data);
        return 0;
    }
    M_thread_attr_t *own_attr = nullptr;
    if (attr == nullptr)
        attr = own_attr = M_thread_attr_create();

    M_threadid_t id = 0;
    data->id_out    = &id;

    // Taken before the thread exists, so it cannot report its id or signal until the creator waits
    // in the loop below.
    M_thread_mutex_lock(data->mutex);
    M_thread_t *handle = g_cb.thread_create(attr, M_thread_wrapfunc, data);
    if (handle == nullptr) {
        M_thread_mutex_unlock(data->mutex);
        M_thread_cond_destroy(data->cond);
        M_thread_mutex_destroy(data->mutex);
        M_free(data);
        M_thread_attr_destroy(own_attr);
        return 0;
    }
    // Ids start at 1, so 0 means that the new thread has not reported yet. The loop also absorbs
    // wake-ups without cause.
    while (id == 0)
        M_thread_cond_wait(data->cond, data->mutex);

    auto *rec     = static_cast<thread_rec *>(M_malloc_zero(sizeof(thread_rec)));
    rec->handle   = handle;
    rec->joinable = data->joinable;
    ilock(g_reg_mutex);
    g_registry->insert(id, rec);
    iunlock(g_reg_mutex);

    // The results of both calls are ignored: the thread runs even if the system refuses the
    // setting.
    if (attr->processor != -1 && g_cb.thread_set_processor != nullptr)
        g_cb.thread_set_processor(handle, attr->processor);
    if (attr->priority != M_THREAD_PRIORITY_NORMAL && g_cb.thread_set_priority != nullptr)
        g_cb.thread_set_priority(handle, id, attr->priority);

    // After the unlock the new thread may free data at any time, so values such as joinable have
    // to be read before it.
    data->go = true;
    M_thread_cond_signal(data->cond);
    M_thread_mutex_unlock(data->mutex);
    M_thread_attr_destroy(own_attr);
    return id;
}

bool M_thread_join(M_threadid_t id, void **value_ptr)
{
    quarnix::thread::ensure();
    if (g_cb.thread_join == nullptr || id == 0)
        return false;

    // The entry is marked while the join runs, so a second joiner fails
    // instead of joining the same native thread twice.
    ilock(g_reg_mutex);
    void *v   = nullptr;
    bool  ok  = g_registry != nullptr && g_registry->get(id, &v);
    auto *rec = static_cast<thread_rec *>(v);
    if (!ok || !rec->joinable || rec->joining) {
        iunlock(g_reg_mutex);
        return false;
    }
    rec->joining       = true;
    M_thread_t *handle = rec->handle;
    iunlock(g_reg_mutex);

    // Runs without g_reg_mutex, as other ending threads need that lock to remove their entries.
    // The record stays valid meanwhile: a joinable entry is freed only by its joiner, and the
    // joining mark keeps a second one out.
    bool joined = g_cb.thread_join(handle, value_ptr);

    ilock(g_reg_mutex);
    if (joined) {
        g_registry->remove(id);
        M_free(rec);
    } else {
        // The thread stays registered after a failure, so the join can be tried again.
        rec->joining = false;
    }
    iunlock(g_reg_mutex);
    return joined;
}

// A thread not started here also gets an id. Unless it installed the model it has no registry
// entry, so join, priority and processor calls refuse that id.
M_threadid_t M_thread_self(void)
{
    quarnix::thread::ensure();
    if (g_cb.thread_self == nullptr)
        return 0;
    return self_id();
}

size_t M_thread_count(void)
{
    quarnix::thread::ensure();
    ilock(g_count_mutex);
    size_t n = g_count;
    iunlock(g_count_mutex);
    return n;
}

void M_thread_sleep(uint64_t usec)
{
    quarnix::thread::ensure();
    if (g_cb.thread_sleep != nullptr)
        g_cb.thread_sleep(usec);
}

void M_thread_yield(bool force)
{
    quarnix::thread::ensure();
    if (g_cb.thread_yield != nullptr)
        g_cb.thread_yield(force);
}

bool M_thread_set_priority(M_threadid_t tid, M_thread_priority_t priority)
{
    quarnix::thread::ensure();
    if (g_cb.thread_set_priority == nullptr)
        return false;
    if (priority < M_THREAD_PRIORITY_MIN || priority > M_THREAD_PRIORITY_MAX)
        return false;
    M_thread_t *handle = nullptr;
    if (!registry_handle(tid, &handle)) {
        fprintf(stderr, "%s(): ThreadID %lld could not find Thread pointer\n", "M_thread_set_priority",
                static_cast<long long>(tid));
        return false;
    }
    return g_cb.thread_set_priority(handle, tid, priority);
}

bool M_thread_set_processor(M_threadid_t tid, int processor_id)
{
    quarnix::thread::ensure();
    if (g_cb.thread_set_processor == nullptr)
        return false;
    // The value -1 passes without a look at the core count. With 4 cores, 0 to 3 are accepted and
    // 4 is refused.
    if (processor_id < -1 || (processor_id >= 0 && static_cast<size_t>(processor_id) >= M_thread_num_cpu_cores()))
        return false;
    M_thread_t *handle = nullptr;
    if (!registry_handle(tid, &handle)) {
        fprintf(stderr, "%s(): ThreadID %lld could not find Thread pointer\n", "M_thread_set_processor",
                static_cast<long long>(tid));
        return false;
    }
    return g_cb.thread_set_processor(handle, processor_id);
}

int M_thread_poll(struct pollfd fds[], nfds_t nfds, int timeout)
{
    quarnix::thread::ensure();
    if (g_cb.thread_poll == nullptr)
        return -1;
    return g_cb.thread_poll(fds, nfds, timeout);
}

bool M_thread_sigmask(int how, const sigset_t *set, sigset_t *oldset)
{
    quarnix::thread::ensure();
    if (g_cb.thread_sigmask == nullptr)
        return false;
    return g_cb.thread_sigmask(how, set, oldset);
}

bool M_thread_destructor_insert(M_thread_destructor_func_t destructor)
{
    quarnix::thread::ensure();
    if (destructor == nullptr || g_dtors == nullptr)
        return false;
    void *p = reinterpret_cast<void *>(destructor);
    ilock(g_dtor_mutex);
    // A destructor already in the set is refused with false, so it runs once per ending thread
    // however often it is inserted.
    bool ok = !g_dtors->contains(p);
    if (ok)
        g_dtors->push(p);
    iunlock(g_dtor_mutex);
    return ok;
}

// A thread that copied the set before the removal may still call the destructor afterwards, so the
// function must remain callable until such threads have ended.
void M_thread_destructor_remove(M_thread_destructor_func_t destructor)
{
    quarnix::thread::ensure();
    if (destructor == nullptr || g_dtors == nullptr)
        return;
    ilock(g_dtor_mutex);
    g_dtors->remove(reinterpret_cast<void *>(destructor));
    iunlock(g_dtor_mutex);
}

/* ---- locks ------------------------------------------------------------- */

M_thread_mutex_t *M_thread_mutex_create(uint32_t attr)
{
    quarnix::thread::ensure();
    return (g_cb.mutex_create != nullptr) ? g_cb.mutex_create(attr) : nullptr;
}

void M_thread_mutex_destroy(M_thread_mutex_t *mutex)
{
    if (mutex == nullptr)
        return;
    quarnix::thread::ensure();
    if (g_cb.mutex_destroy != nullptr)
        g_cb.mutex_destroy(mutex);
}

bool M_thread_mutex_lock(M_thread_mutex_t *mutex)
{
    // A mutex only exists under an installed model: the installation check
    // is needed only on the failure path.
    auto fn = g_cb.mutex_lock;
    if (mutex == nullptr || fn == nullptr) [[unlikely]] {
        if (mutex == nullptr)
            return false;
        // A mutex made before a library clean-up is used again: the model
        // comes back on first use, and the call must still take effect.
        quarnix::thread::ensure();
        fn = g_cb.mutex_lock;
        if (fn == nullptr)
            return false;
    }
    // The callback reports success as 0, which becomes true here.
    return fn(mutex) == 0;
}

bool M_thread_mutex_trylock(M_thread_mutex_t *mutex)
{
    // A mutex only exists under an installed model: the installation check
    // is needed only on the failure path.
    auto fn = g_cb.mutex_trylock;
    if (mutex == nullptr || fn == nullptr) [[unlikely]] {
        if (mutex == nullptr)
            return false;
        // A mutex made before a library clean-up is used again: the model
        // comes back on first use, and the call must still take effect.
        quarnix::thread::ensure();
        fn = g_cb.mutex_trylock;
        if (fn == nullptr)
            return false;
    }
    // False can also mean that the mutex is held elsewhere, so it does not point to an error by
    // itself.
    return fn(mutex) == 0;
}

bool M_thread_mutex_unlock(M_thread_mutex_t *mutex)
{
    // A mutex only exists under an installed model: the installation check
    // is needed only on the failure path.
    auto fn = g_cb.mutex_unlock;
    if (mutex == nullptr || fn == nullptr) [[unlikely]] {
        if (mutex == nullptr)
            return false;
        // A mutex made before a library clean-up is used again: the model
        // comes back on first use, and the call must still take effect.
        quarnix::thread::ensure();
        fn = g_cb.mutex_unlock;
        if (fn == nullptr)
            return false;
    }
    return fn(mutex) == 0;
}

M_thread_cond_t *M_thread_cond_create(uint32_t attr)
{
    quarnix::thread::ensure();
    return (g_cb.cond_create != nullptr) ? g_cb.cond_create(attr) : nullptr;
}

void M_thread_cond_destroy(M_thread_cond_t *cond)
{
    if (cond == nullptr)
        return;
    quarnix::thread::ensure();
    if (g_cb.cond_destroy != nullptr)
        g_cb.cond_destroy(cond);
}

bool M_thread_cond_wait(M_thread_cond_t *cond, M_thread_mutex_t *mutex)
{
    quarnix::thread::ensure();
    if (cond == nullptr || mutex == nullptr || g_cb.cond_wait == nullptr)
        return false;
    return g_cb.cond_wait(cond, mutex);
}

// The deadline is computed anew on each call. A caller that loops on a condition and wants one
// overall limit should compute the time once and use M_thread_cond_timedwait_abs.
bool M_thread_cond_timedwait(M_thread_cond_t *cond, M_thread_mutex_t *mutex, uint64_t millisec)
{
    M_timeval_t tv;
    quarnix::thread::deadline_after_ms(millisec, &tv);
    return M_thread_cond_timedwait_abs(cond, mutex, &tv);
}

bool M_thread_cond_timedwait_abs(M_thread_cond_t *cond, M_thread_mutex_t *mutex, const M_timeval_t *abstime)
{
    quarnix::thread::ensure();
    if (cond == nullptr || mutex == nullptr || abstime == nullptr || g_cb.cond_timedwait == nullptr)
        return false;
    int64_t sec  = abstime->tv_sec;
    int64_t usec = abstime->tv_usec;
    // The native wait requires tv_nsec below one billion, so whole seconds are carried over first.
    // A negative tv_usec is raised to 0 and leaves the seconds unchanged.
    if (usec > 999999) {
        sec += usec / 1000000;
        usec %= 1000000;
    } else if (usec < 0) {
        usec = 0;
    }
    struct timespec ts;
    ts.tv_sec  = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(usec * 1000);
    return g_cb.cond_timedwait(cond, mutex, &ts);
}

void M_thread_cond_broadcast(M_thread_cond_t *cond)
{
    quarnix::thread::ensure();
    if (cond != nullptr && g_cb.cond_broadcast != nullptr)
        g_cb.cond_broadcast(cond);
}

void M_thread_cond_signal(M_thread_cond_t *cond)
{
    quarnix::thread::ensure();
    if (cond != nullptr && g_cb.cond_signal != nullptr)
        g_cb.cond_signal(cond);
}

M_thread_rwlock_t *M_thread_rwlock_create(void)
{
    quarnix::thread::ensure();
    return (g_cb.rwlock_create != nullptr) ? g_cb.rwlock_create() : nullptr;
}

void M_thread_rwlock_destroy(M_thread_rwlock_t *rwlock)
{
    if (rwlock == nullptr)
        return;
    quarnix::thread::ensure();
    if (g_cb.rwlock_destroy != nullptr)
        g_cb.rwlock_destroy(rwlock);
}

bool M_thread_rwlock_lock(M_thread_rwlock_t *rwlock, M_thread_rwlock_type_t type)
{
    quarnix::thread::ensure();
    if (rwlock == nullptr || g_cb.rwlock_lock == nullptr)
        return false;
    // Values other than M_THREAD_RWLOCK_TYPE_READ take the write lock, the stricter of the two.
    return g_cb.rwlock_lock(rwlock, (type == M_THREAD_RWLOCK_TYPE_READ) ? M_THREAD_RWLOCK_TYPE_READ : M_THREAD_RWLOCK_TYPE_WRITE);
}

bool M_thread_rwlock_unlock(M_thread_rwlock_t *rwlock)
{
    quarnix::thread::ensure();
    if (rwlock == nullptr || g_cb.rwlock_unlock == nullptr)
        return false;
    return g_cb.rwlock_unlock(rwlock);
}

/* ---- library clean-up -------------------------------------------------- */

void M_library_cleanup_register(void (*cleanup_cb)(void *arg), void *arg)
{
    // When this installs the model, M_thread_init registers model_deinit through a nested call
    // before this one goes on. The callback given here thus lands above the teardown on the stack
    // and runs before it.
    M_thread_init(M_THREAD_MODEL_NATIVE);
    quarnix::thread::ensure();
    M_thread_once(&g_cleanup_once, cleanup_init_routine, 0);
    // A null callback only makes sure that the model and the clean-up list exist.
    if (cleanup_cb == nullptr)
        return;
    auto *m = static_cast<cleanup_member *>(M_malloc(sizeof(cleanup_member)));
    m->func = cleanup_cb;
    m->arg  = arg;
    M_thread_mutex_lock(g_cleanup_mutex);
    g_cleanup_list->push(m);
    M_thread_mutex_unlock(g_cleanup_mutex);
}

void M_library_cleanup(void)
{
    // Resetting the once object lets a later registration build a fresh mutex and list.
    if (!M_thread_once_reset(&g_cleanup_once))
        return;
    // The mutex goes away without being taken, so no other thread may be registering a callback at
    // this moment.
    M_thread_mutex_destroy(g_cleanup_mutex);
    g_cleanup_mutex = nullptr;
    ptrvec *list    = g_cleanup_list;
    // The list is detached before the callbacks run. One that registers another, as model_deinit
    // does while threads remain, puts it on a new list that waits for the next M_library_cleanup;
    // on this list it would keep the loop going.
    g_cleanup_list  = nullptr;
    // Newest first; the model teardown was registered first and runs last.
    while (list->size() > 0) {
        auto *m = static_cast<cleanup_member *>(list->pop_first());
        m->func(m->arg);
        M_free(m);
    }
    quarnix::m_delete(list);
}

} // extern "C"
