// Private parts of I/O objects and the event loop shared by the io sources.
#ifndef QUARNIX_IO_M_IO_INT_HPP
#define QUARNIX_IO_M_IO_INT_HPP

#include <quarnix/base/m_mem.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/thread/m_thread.h>

#include <atomic>
#include <stdint.h>

struct M_io_callbacks {
    M_io_cb_init_t         cb_init;
    M_io_cb_accept_t       cb_accept;
    M_io_cb_read_t         cb_read;
    M_io_cb_write_t        cb_write;
    M_io_cb_processevent_t cb_processevent;
    M_io_cb_unregister_t   cb_unregister;
    M_io_cb_disconnect_t   cb_disconnect;
    M_io_cb_reset_t        cb_reset;
    M_io_cb_destroy_t      cb_destroy;
    M_io_cb_state_t        cb_state;
    M_io_cb_errormsg_t     cb_errormsg;
};

struct M_io_layer {
    M_io_t          *io;
    size_t           idx;
    char            *name;
    M_io_handle_t   *handle;
    M_io_callbacks_t cb;
};

struct M_event_ioreg;

enum { M_IO_FLAG_USER_DISCONNECT = 1u << 0 };

struct M_io {
    M_io_type_t   type;
    M_io_error_t  error;
    M_io_layer_t *layers[M_IO_LAYERS_MAX];
    size_t        nlayers;
    M_event_t    *event;          // attached loop (never a pool)
    bool          private_event;  // loop made by the blocking wrappers only for this object
    void         *block_data;     // blocking-wrapper data, freed with the object
    void        (*block_data_free)(void *);
    uint32_t      flags;
    M_event_ioreg *reg;           // registration while attached
};

// One level per possible layer plus the user's level.
#define M_EVENT_LEVELS (M_IO_LAYERS_MAX + 1)
#define M_EVENT_PENDING_CONTINUE 0x8000u

struct M_event_ioreg {
    M_io_t            *io;        // NULL once removed (a running delivery skips it)
    M_event_callback_t cb;
    void              *cb_arg;
    uint16_t           soft[M_EVENT_LEVELS];
    uint16_t           pending[M_EVENT_LEVELS];
    bool               in_soft;
    bool               in_pending;
    M_event_ioreg     *soft_prev, *soft_next;
    M_event_ioreg     *prev, *next;  // all registrations of the loop
};

struct M_event_evhandle {
    M_EVENT_HANDLE handle;
    M_EVENT_SOCKET sock;
    uint32_t       waittype;
    uint32_t       caps;
    M_io_t        *io;
    uint32_t       armed;     // what the wait back end watches now (its own record)
    bool           out_once;  // writability watched only to report the first one
    bool           out_drop;  // ...reported: to be dropped once no READ is in flight
};

struct M_event_impl_cbs {
    void (*data_free)(void *data);
    void (*data_structure)(M_event_t *event);
    bool (*wait)(M_event_t *event, uint64_t timeout_ms);
    void (*process)(M_event_t *event);
    void (*modify_event)(M_event_t *event, M_event_modify_type_t modtype, M_event_evhandle *handle);
    // Called with the loop's lock held while its thread sleeps or has just
    // woken: true when OS events wait to be taken, or were taken by the
    // wait and not processed yet.
    bool (*ready)(M_event_t *event);
};

struct M_event_timer;
// A heap slot carries the timer's sort key, so that sifting reads the
// contiguous heap and not the timers.
struct M_event_timer_slot {
    int64_t        next_ms;
    int64_t        last_us;
    uint64_t       seq;
    M_event_timer *t;
};

struct M_event_loop_s {
    M_event_t          *parent;
    std::atomic<M_threadid_t> threadid;  // thread inside the loop's pass
    M_thread_mutex_t   *lock;
    uint64_t            timeout_ms;
    int64_t             start_us;        // monotonic
    uint32_t            flags;
    std::atomic<int>    status;
    std::atomic<int>    exit_req;
    // handle table indexed by handle number
    M_event_evhandle  **handles;
    size_t              handles_cap;
    size_t              handles_cnt;
    M_io_t             *wake;
    bool                waiting;
    // timers: heap of running timers, list of stopped ones
    M_event_timer_slot *theap;
    size_t              theap_len;
    size_t              theap_cap;
    M_event_timer      *tstopped;
    M_event_timer      *tfifo_head;      // running timers due now, in queue order
    M_event_timer      *tfifo_tail;
    size_t              ntimers;
    uint64_t            tseq;
    // soft events
    M_event_ioreg      *soft_head, *soft_tail;
    // registrations
    M_event_ioreg      *regs;
    size_t              nregs;
    // pending deliveries of one pass
    M_event_ioreg     **pend;
    size_t              pend_len;
    size_t              pend_cap;
    M_event_ioreg      *dead;            // removed during delivery, freed at its end
    bool                delivering;
    uint64_t            disconnect_ms;   // for done-with-disconnect
    uint64_t            proc_us;         // processing time, microseconds
    std::atomic<uint64_t> stats[5];
    std::atomic<int64_t> idle_vt;        // test clock: virtual time at which the loop last went idle
    const M_event_impl_cbs *impl;
    void               *impl_data;
};

enum { M_EVENT_KIND_LOOP = 0, M_EVENT_KIND_POOL = 1 };

struct M_event_pool_s {
    M_event_t   **children;
    M_threadid_t *threads;
    size_t        count;
};

struct M_event {
    int            kind;
    M_event_loop_s loop;
    M_event_pool_s pool;
};

namespace quarnix::io {

// Monotonic clock of the timers in microseconds: the test clock's virtual
// time while it is on, else the system's.
int64_t mono_us();
// The system's monotonic clock, whatever the test clock does (run limits,
// processing-time statistics).
int64_t real_mono_us();

// Wakes the loop if it sleeps; called with the loop's lock.
void loop_wake_locked(M_event_t *e);

// Test clock hooks of the loops (m_event_testclock.cpp).
bool testclock_on();
void testclock_register(M_event_t *e);
void testclock_unregister(M_event_t *e);
// Called by a loop thread without the loop's lock, just before it sleeps
// with nothing due at virtual time `vt`.
void testclock_loop_idle(M_event_t *e, int64_t vt);

// Back ends.
extern const M_event_impl_cbs epoll_cbs;
extern const M_event_impl_cbs poll_cbs;

M_event_evhandle *handle_get(M_event_t *event, M_EVENT_HANDLE h);

// Internal soft-event primitive (level = layer index or layer count).
void softevent_add(M_io_t *io, size_t level, M_event_type_t type, M_io_error_t err);
void softevent_del(M_io_t *io, size_t level, M_event_type_t type);

// M_io_posix_write for a descriptor known to be a character device (a
// serial line, a pty): such a write never raises SIGPIPE, so it is one
// write() with no signal-mask calls around it.
M_io_error_t posix_write_chardev(M_io_t *io, int fd, const unsigned char *buf, size_t *write_len, int *sys_error);

// Destroys the object at once (loop thread or detached).
void io_destroy_now(M_io_t *io);

// Timer queue teardown at loop destruction.
void timers_destroy(M_event_t *event);
bool timers_any_running(M_event_t *event);
uint64_t timer_wait_ms(M_event_t *event);
// Monotonic time (mono_us) of the loop's next timer, INT64_MAX for none;
// called with the loop's lock.
int64_t timer_next_us(M_event_t *event);

// The loop an object is on, read without that loop's lock (another thread
// may be taking the object off it: check again once the lock is had), and
// the one place it is changed (under the loop's lock).
inline M_event_t *io_event_unlocked(M_io_t *io)
{
    return std::atomic_ref<M_event_t *>(io->event).load(std::memory_order_relaxed);
}
inline void io_set_event(M_io_t *io, M_event_t *e)
{
    std::atomic_ref<M_event_t *>(io->event).store(e, std::memory_order_relaxed);
}

inline void loop_lock(M_event_t *e) { M_thread_mutex_lock(e->loop.lock); }
inline void loop_unlock(M_event_t *e) { M_thread_mutex_unlock(e->loop.lock); }

} // namespace quarnix::io

#endif
