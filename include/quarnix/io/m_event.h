/* Event loop and loop pool, timers, queued tasks and triggers.
 *
 * A loop owns registered I/O objects and timers; it waits on the operating
 * system, delivers events up each object's layer stack to the user's
 * callback and runs due timers. User callbacks, timer callbacks and queued
 * tasks run on the loop's thread without the loop lock. Any thread may add
 * or remove objects and timers, queue tasks, signal triggers and end a
 * loop. */
#ifndef QUARNIX_IO_M_EVENT_H
#define QUARNIX_IO_M_EVENT_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_time.h>
#include <quarnix/io/m_io.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

M_BEGIN_IMPORTS

typedef struct M_event M_event_t;
typedef struct M_event_timer M_event_timer_t;
typedef struct M_event_trigger M_event_trigger_t;

typedef enum {
    M_EVENT_TYPE_CONNECTED    = 0,
    M_EVENT_TYPE_ACCEPT       = 1,
    M_EVENT_TYPE_READ         = 2,
    M_EVENT_TYPE_DISCONNECTED = 3,
    M_EVENT_TYPE_ERROR        = 4,
    M_EVENT_TYPE_WRITE        = 5,
    M_EVENT_TYPE_OTHER        = 6  /* timers, queued tasks, triggers */
} M_event_type_t;

typedef void (*M_event_callback_t)(M_event_t *event, M_event_type_t type, M_io_t *io, void *cb_arg);

/* Flags of M_event_create(). */
enum {
    M_EVENT_FLAG_NONE            = 0,
    M_EVENT_FLAG_NOWAKE          = 1 << 0, /* other threads cannot interrupt a wait */
    M_EVENT_FLAG_EXITONEMPTY     = 1 << 1, /* end the run when nothing is left to serve */
    M_EVENT_FLAG_EXITONEMPTY_NOTIMERS = 1 << 2, /* with EXITONEMPTY: timers do not count */
    M_EVENT_FLAG_NON_SCALABLE    = 1 << 3  /* poll back end */
};

/* Results of M_event_loop(); also the values of M_event_get_status(). */
typedef enum {
    M_EVENT_STATUS_RUNNING  = 0,
    M_EVENT_STATUS_PAUSED   = 1, /* stopped */
    M_EVENT_STATUS_RETURN   = 2,
    M_EVENT_STATUS_DONE     = 3
} M_event_status_t;

typedef enum {
    M_EVENT_ERR_DONE    = 1,
    M_EVENT_ERR_TIMEOUT = 2,
    M_EVENT_ERR_RETURN  = 3,
    M_EVENT_ERR_MISUSE  = 4
} M_event_err_t;

typedef enum {
    M_EVENT_STATISTIC_WAKE_COUNT      = 0, /* passes */
    M_EVENT_STATISTIC_OSEVENT_COUNT   = 1,
    M_EVENT_STATISTIC_SOFTEVENT_COUNT = 2,
    M_EVENT_STATISTIC_TIMER_COUNT     = 3,
    M_EVENT_STATISTIC_PROCESS_TIME_MS = 4
} M_event_statistic_t;

typedef enum {
    M_EVENT_TIMER_MODE_RELATIVE  = 1, /* next fire counted from rescheduling */
    M_EVENT_TIMER_MODE_MONOTONIC = 2  /* fixed rate */
} M_event_timer_mode_t;

/* Longest timer interval and start delay (30 days). */
#define M_EVENT_TIMER_MAX_MS ((uint64_t)2592000000ULL)
/* No time limit / no timer. */
#define M_TIMEOUT_INF ((uint64_t)-1)

M_API const char *M_event_type_string(M_event_type_t type);

/* ---- loops and pools -------------------------------------------------------- */

M_API M_event_t *M_event_create(uint32_t flags);
M_API M_event_t *M_event_pool_create(size_t max_threads);
M_API M_event_err_t M_event_loop(M_event_t *event, uint64_t timeout_ms);
M_API void M_event_done(M_event_t *event);
M_API void M_event_return(M_event_t *event);
M_API void M_event_done_with_disconnect(M_event_t *event, uint64_t delay_ms, uint64_t disconnect_ms);
M_API M_event_status_t M_event_get_status(M_event_t *event);
M_API void M_event_destroy(M_event_t *event);
M_API M_event_t *M_event_get_pool(M_event_t *event);
M_API void M_event_lock(M_event_t *event);
M_API void M_event_unlock(M_event_t *event);
M_API size_t M_event_num_objects(M_event_t *event);
M_API uint64_t M_event_get_statistic(M_event_t *event, M_event_statistic_t type);
M_API M_event_t *M_event_distribute(M_event_t *event);
M_API void M_event_wake(M_event_t *event);

/* ---- objects ---------------------------------------------------------------- */

M_API bool M_event_add(M_event_t *event, M_io_t *io, M_event_callback_t callback, void *cb_arg);
M_API void M_event_remove(M_io_t *io);
M_API bool M_event_edit_io_cb(M_io_t *io, M_event_callback_t callback, void *cb_arg);
M_API M_event_callback_t M_event_get_io_cb(M_io_t *io, void **cb_arg_out);

/* ---- timers and tasks ------------------------------------------------------- */

M_API M_event_timer_t *M_event_timer_add(M_event_t *event, M_event_callback_t callback, void *cb_arg);
M_API bool M_event_timer_start(M_event_timer_t *timer, uint64_t interval_ms);
M_API bool M_event_timer_stop(M_event_timer_t *timer);
M_API bool M_event_timer_reset(M_event_timer_t *timer, uint64_t interval_ms);
M_API bool M_event_timer_adjust(M_event_timer_t *timer, uint64_t interval_ms);
M_API bool M_event_timer_remove(M_event_timer_t *timer);
M_API bool M_event_timer_edit_cb(M_event_timer_t *timer, M_event_callback_t callback, void *cb_arg);
M_API bool M_event_timer_get_status(M_event_timer_t *timer);
M_API uint64_t M_event_timer_get_remaining_ms(M_event_timer_t *timer);
M_API uint64_t M_event_timer_get_interval_ms(M_event_timer_t *timer);
M_API bool M_event_timer_set_firecount(M_event_timer_t *timer, size_t cnt);
M_API bool M_event_timer_set_autoremove(M_event_timer_t *timer, bool enabled);
M_API bool M_event_timer_set_mode(M_event_timer_t *timer, M_event_timer_mode_t mode);
M_API bool M_event_timer_set_starttv(M_event_timer_t *timer, const M_timeval_t *start_tv);
M_API bool M_event_timer_set_endtv(M_event_timer_t *timer, const M_timeval_t *end_tv);
M_API M_event_timer_t *M_event_timer_oneshot(M_event_t *event, uint64_t interval_ms, bool autoremove,
                                             M_event_callback_t callback, void *cb_arg);
M_API bool M_event_queue_task(M_event_t *event, M_event_callback_t callback, void *cb_arg);
M_API uint64_t M_event_timer_minimum_ms(M_event_t *event);
M_API void M_event_timer_process(M_event_t *event);

/* ---- test clock -------------------------------------------------------------
 * For tests only: a virtual monotonic clock for every timer of every loop of
 * the process. While it is on a loop never waits in real time for a timer;
 * time moves only through M_event_testclock_advance, which steps through each
 * timer deadline in order: at each step every loop that runs in a thread of
 * its own (other than the caller's) runs what is then due, and what that
 * triggers, before time moves on; it returns once those loops have caught
 * up with the target. A loop that runs in no thread sees the later time when
 * it next runs. Run limits of M_event_loop stay in real time. */
M_API void     M_event_testclock_enable(void);
M_API void     M_event_testclock_disable(void);
M_API bool     M_event_testclock_active(void);
M_API uint64_t M_event_testclock_now_ms(void);
M_API void     M_event_testclock_advance(uint64_t ms);

/* ---- triggers --------------------------------------------------------------- */

M_API M_event_trigger_t *M_event_trigger_add(M_event_t *event, M_event_callback_t callback, void *cb_arg);
M_API void M_event_trigger_signal(M_event_trigger_t *trigger);
M_API bool M_event_trigger_edit_cb(M_event_trigger_t *trigger, M_event_callback_t callback, void *cb_arg);
M_API void M_event_trigger_remove(M_event_trigger_t *trigger);

M_END_IMPORTS

#endif
