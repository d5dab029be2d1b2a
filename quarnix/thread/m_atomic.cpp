// Atomic counters, the ticket spin lock and run-once objects.
#include <quarnix/thread/m_thread.h>

#include "quarnix/thread/m_thread_int.hpp"

namespace {

// Provides atomic counters, a ticket spin lock and run-once objects on top of the compiler's
// atomic builtins. Threads draw a number from next and enter when served reaches it, so the lock
// is granted in order of arrival. A run-once object tests its flag without the lock first, then
// takes its lock and tests again before running the routine. The public functions record the
// lock's holder and back off while waiting; the internal ones do neither.
inline void cpu_relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

// Takes a ticket and spins until it is served. The public variant backs off
// every 500 spins so that a long wait does not burn a processor.
void spin_acquire(M_thread_spinlock_t *lock, bool backoff) noexcept
{
    // Relaxed order is enough for drawing a ticket; the acquire load of served below makes the
    // previous owner's writes visible.
    uint32_t ticket = __atomic_fetch_add(&lock->next, 1, __ATOMIC_RELAXED);
    uint32_t spins  = 0;
    for (;;) {
        uint32_t served = __atomic_load_n(&lock->served, __ATOMIC_ACQUIRE);
        if (served == ticket)
            return;
        if (!backoff) {
            cpu_relax();
            continue;
        }
        if (++spins % 500 != 0) {
            cpu_relax();
            continue;
        }
        // Tells how many tickets are still ahead, correct even after the counters wrap. Up to 8
        // the thread yields. At 9 it passes 512 + 1000 = 1512 to M_thread_sleep, and the cap at 13
        // limits that to 9192.
        uint32_t d = ticket - served;
        if (d > 13)
            d = 13;
        if (d < 9) {
            M_thread_yield(true);
        } else {
            M_thread_sleep((1ULL << d) + 1000);
        }
    }
}

// The release order publishes everything written under the lock to the next ticket holder.
inline void spin_release(M_thread_spinlock_t *lock) noexcept
{
    __atomic_fetch_add(&lock->served, 1, __ATOMIC_RELEASE);
}

} // namespace

namespace quarnix::thread {

// Returns true only to the caller that ran the routine. The routine runs with the lock held, so
// others wait for it to finish, and it must not use the same once object itself or it would wait
// forever.
bool once_internal(M_thread_once_t *once, void (*routine)(uint64_t), uint64_t flags) noexcept
{
    if (__atomic_load_n(&once->initialized, __ATOMIC_ACQUIRE) != 0)
        return false;
    spin_acquire(&once->lock, false);
    bool ran = false;
    // Another thread may have finished the routine while this one waited for the lock.
    if (__atomic_load_n(&once->initialized, __ATOMIC_RELAXED) == 0) {
        routine(flags);
        // Set only after the routine returns, with release order, so that whoever reads 1 on the
        // fast path also sees what the routine wrote.
        __atomic_store_n(&once->initialized, 1, __ATOMIC_RELEASE);
        ran = true;
    }
    spin_release(&once->lock);
    return ran;
}

// Returns whether the object had been initialized. The next once call then runs its routine again.
bool once_reset_internal(M_thread_once_t *once) noexcept
{
    spin_acquire(&once->lock, false);
    bool was = __atomic_load_n(&once->initialized, __ATOMIC_RELAXED) != 0;
    __atomic_store_n(&once->initialized, 0, __ATOMIC_RELEASE);
    spin_release(&once->lock);
    return was;
}

} // namespace quarnix::thread

extern "C" {

// expected is a local copy, so on a mismatch the caller learns only that the swap failed, not the
// value found. The strong form is used, so it does not fail spuriously.
bool M_atomic_cas32(volatile uint32_t *ptr, uint32_t expected, uint32_t newval)
{
    return __atomic_compare_exchange_n(ptr, &expected, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool M_atomic_cas64(volatile uint64_t *ptr, uint64_t expected, uint64_t newval)
{
    return __atomic_compare_exchange_n(ptr, &expected, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Returns the value before the addition: adding 3 to 5 returns 5 and leaves 8. Overflow wraps to
// zero.
uint32_t M_atomic_add_u32(volatile uint32_t *ptr, uint32_t val)
{
    return __atomic_fetch_add(ptr, val, __ATOMIC_SEQ_CST);
}

uint64_t M_atomic_add_u64(volatile uint64_t *ptr, uint64_t val)
{
    return __atomic_fetch_add(ptr, val, __ATOMIC_SEQ_CST);
}

// Returns the value before the subtraction. Taking 1 from 0 wraps to 0xFFFFFFFF.
uint32_t M_atomic_sub_u32(volatile uint32_t *ptr, uint32_t val)
{
    return __atomic_fetch_sub(ptr, val, __ATOMIC_SEQ_CST);
}

uint64_t M_atomic_sub_u64(volatile uint64_t *ptr, uint64_t val)
{
    return __atomic_fetch_sub(ptr, val, __ATOMIC_SEQ_CST);
}

uint32_t M_atomic_inc_u32(volatile uint32_t *ptr)
{
    return __atomic_fetch_add(ptr, 1, __ATOMIC_SEQ_CST);
}

uint64_t M_atomic_inc_u64(volatile uint64_t *ptr)
{
    return __atomic_fetch_add(ptr, 1, __ATOMIC_SEQ_CST);
}

// Also returns the old value, so the thread that gets 1 is the one that brought the counter to
// zero.
uint32_t M_atomic_dec_u32(volatile uint32_t *ptr)
{
    return __atomic_fetch_sub(ptr, 1, __ATOMIC_SEQ_CST);
}

uint64_t M_atomic_dec_u64(volatile uint64_t *ptr)
{
    return __atomic_fetch_sub(ptr, 1, __ATOMIC_SEQ_CST);
}

void M_thread_spinlock_lock(M_thread_spinlock_t *spinlock)
{
    if (spinlock == nullptr)
        return;
    M_threadid_t self = M_thread_self();
    spin_acquire(spinlock, true);
    // Written only after the lock is obtained, so that waiting threads do not overwrite the
    // owner's id.
    __atomic_store_n(&spinlock->holder, self, __ATOMIC_RELAXED);
}

void M_thread_spinlock_unlock(M_thread_spinlock_t *spinlock)
{
    if (spinlock == nullptr)
        return;
    M_threadid_t self = M_thread_self();
    // An unlock by a thread that is not the recorded holder does nothing.
    if (__atomic_load_n(&spinlock->holder, __ATOMIC_RELAXED) != self)
        return;
    // Must come before the release; afterwards the next owner may already have stored its id, and
    // this would erase it.
    __atomic_store_n(&spinlock->holder, 0, __ATOMIC_RELAXED);
    spin_release(spinlock);
}

// A false result means either a null argument or that the routine had already run.
bool M_thread_once(M_thread_once_t *once_control, void (*init_routine)(uint64_t flags), uint64_t init_flags)
{
    if (once_control == nullptr || init_routine == nullptr)
        return false;
    // Calls after the first cost one read.
    if (__atomic_load_n(&once_control->initialized, __ATOMIC_ACQUIRE) != 0)
        return false;
    M_thread_spinlock_lock(&once_control->lock);
    bool ran = false;
    if (__atomic_load_n(&once_control->initialized, __ATOMIC_RELAXED) == 0) {
        init_routine(init_flags);
        __atomic_store_n(&once_control->initialized, 1, __ATOMIC_RELEASE);
        ran = true;
    }
    M_thread_spinlock_unlock(&once_control->lock);
    return ran;
}

// Waits for a routine in progress, because that runs under the same lock.
bool M_thread_once_reset(M_thread_once_t *once_control)
{
    if (once_control == nullptr)
        return false;
    M_thread_spinlock_lock(&once_control->lock);
    bool was = __atomic_load_n(&once_control->initialized, __ATOMIC_RELAXED) != 0;
    __atomic_store_n(&once_control->initialized, 0, __ATOMIC_RELEASE);
    M_thread_spinlock_unlock(&once_control->lock);
    return was;
}

} // extern "C"
