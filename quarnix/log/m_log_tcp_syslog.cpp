// Syslog over TCP: octet-counted frames (RFC 6587) with a BSD syslog header
// (RFC 3164), queued by the logging threads and sent from the logger's event
// loop. Lines stay queued across disconnections; the connection is made
// again after a pause, without limit.
//
// Everything that frees the state or removes the reconnect timer runs on the
// loop thread, so neither a timer nor an event can reach a freed state.
#include "quarnix/log/m_log_int.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_net.h>

#include <atomic>
#include <string.h>

using namespace quarnix::log;

namespace {

// Turns log lines into frames, keeps them in a bounded queue and sends them over one connection
// driven by the event loop. log_write_cb frames and queues a line and signals a trigger;
// io_event_cb answers on the loop and lets send_pending move frames from the queue to outbuf and
// on to the connection. When the connection fails, the io object is dropped and a oneshot timer
// makes a new one, while the queue stays. The state's mutex guards the queue, connection and
// flags, and is taken after the logger's lock where both are needed.
std::atomic<uint64_t> reconnect_ms{ 1000 };

const char *const month_names[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

// One allocation holds the length and the bytes. The single element of data leaves room for the
// terminator that frame_from_buf adds after len bytes.
struct frame {
    size_t len;
    char   data[1];
};

// Outlives its module record: after a destroy it may stay until the connection has closed or a
// task on the loop has run.
struct tcp_state {
    char              *product;
    int                facility;
    char              *hostname;
    char              *server;
    uint16_t           port;
    M_event_t         *event;
    M_dns_t           *dns;
    // NULL while disconnected or suspended. Events from a different io object are recognised as
    // stale by comparing with this pointer.
    M_io_t            *io;
    // Wakes the loop from other threads. It survives reconnects, but suspend removes it because it
    // belongs to the old event loop.
    M_event_trigger_t *trigger;
    const char        *line_end;
    uint64_t           connect_timeout_ms;
    uint64_t           keepalive_idle_s;
    uint64_t           keepalive_retry_s;
    uint64_t           keepalive_retry_cnt;
    int                priorities[64];
    M_thread_mutex_t  *lock;
    // The newest frame is at the front and the oldest at the back; sending and evicting both take
    // from the back.
    M_llist           *queue;
    uint64_t           max_bytes;
    // Sum of the len of the frames in queue. Bytes already moved to outbuf are no longer counted.
    uint64_t           queued_bytes;
    // Lines lost since the last warning was put in outbuf; send_pending reports the number and
    // resets it.
    uint64_t           dropped;
    M_buf_t           *outbuf;
    size_t             outbuf_loaded; // length of the frame(s) loaded into outbuf, before sending
    // Close at the next frame boundary. While it is set, new lines are queued without waking the
    // loop.
    bool               close_requested;
    bool               flush_before_close;
    bool               suspended;
    bool               destroy_pending;
    M_event_timer_t   *timer;
};

void frame_free(void *p)
{
    M_free(p);
}

// Stops at the maximum, so a very long outage cannot wrap the count back to zero.
uint64_t sat_inc(uint64_t v)
{
    return (v == UINT64_MAX) ? v : v + 1;
}

// The frame of one line: "<len> <header><line>", the message capped at 1024
// bytes with the line ending kept.
M_buf_t *add_framed_message(const tcp_state *st, const char *line, int severity)
{
    M_timeval_t tv;
    M_time_gettimeofday(&tv);
    M_time_tm_t tm;
    M_mem_set(&tm, 0, sizeof(tm));
    M_time_tolocal(tv.tv_sec, &tm, nullptr);

    M_buf_t *msg = M_buf_create();
    // Facility and severity share one number: facility 8 with severity 6 gives <14>. The day is
    // padded with a space, as in "Jan  5", and the product is cut at 32 characters so that it
    // cannot crowd out the line.
    M_bprintf(msg, "<%d>%s %2lld %02lld:%02lld:%02lld %s %.32s: ", severity | st->facility,
              (tm.month >= 1 && tm.month <= 12) ? month_names[tm.month - 1] : "Jan", static_cast<long long>(tm.day),
              static_cast<long long>(tm.hour), static_cast<long long>(tm.min), static_cast<long long>(tm.sec),
              st->hostname, st->product);
    for (const char *p = line; *p != '\0'; p++) {
        if (*p == '\t')
            M_buf_add_str(msg, "    ");
        else
            M_buf_add_char(msg, *p);
    }
    size_t le_len = strlen(st->line_end);
    // The cap covers header and line together. With a one-byte line ending, 1500 bytes are cut to
    // 1023 and end at exactly 1024.
    if (M_buf_len(msg) > 1024) {
        M_buf_truncate(msg, 1024 - le_len);
        M_buf_add_str(msg, st->line_end);
    }
    M_buf_t *out = M_buf_create();
    // The count covers the header, the text and the line ending, but not itself or the space.
    // "<14>Jan  5 09:03:07 host app: ready\n" has 36 bytes, so the frame starts with "36 " and is
    // 39 bytes long.
    M_buf_add_uint(out, M_buf_len(msg));
    M_buf_add_char(out, ' ');
    M_buf_add_bytes(out, M_buf_peek(msg), M_buf_len(msg));
    M_buf_cancel(msg);
    return out;
}

frame *frame_from_buf(M_buf_t *buf)
{
    size_t len = M_buf_len(buf);
    auto  *f   = static_cast<frame *>(M_malloc(sizeof(frame) + len));
    f->len     = len;
    M_mem_copy(f->data, M_buf_peek(buf), len);
    f->data[len] = '\0';
    return f;
}

// The caller must not hold st->lock, which is destroyed here, and must not touch st afterwards.
// The timer, trigger and connection go first because their callbacks carry this pointer.
void free_state(tcp_state *st)
{
    // Loop thread (or no loop at all).
    if (st->timer != nullptr)
        M_event_timer_remove(st->timer);
    M_event_trigger_remove(st->trigger);
    M_io_destroy(st->io);
    M_free(st->product);
    M_free(st->hostname);
    M_free(st->server);
    M_llist_destroy(st->queue, true);
    M_buf_cancel(st->outbuf);
    M_thread_mutex_destroy(st->lock);
    M_free(st);
}

void io_event_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg);
void timer_reconnect_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg);

// Creates the connection and adds it to the loop (state lock held).
bool module_thunk_reconnect(tcp_state *st)
{
    // Created on the first connection and again after a suspend. If a later step fails it stays,
    // and the next attempt uses it again.
    if (st->trigger == nullptr)
        st->trigger = M_event_trigger_add(st->event, io_event_cb, st);
    M_io_t *io = nullptr;
    if (M_io_net_client_create(&io, st->dns, st->server, st->port, M_IO_NET_ANY) != M_IO_ERROR_SUCCESS)
        return false;
    M_io_net_set_connect_timeout_ms(io, st->connect_timeout_ms);
    M_io_net_set_keepalives(io, st->keepalive_idle_s, st->keepalive_retry_s, st->keepalive_retry_cnt);
    // Set before the io object joins the loop, because io_event_cb compares against it to tell a
    // current event from a stale one. It is taken back if joining fails.
    st->io = io;
    if (!M_event_add(st->event, io, io_event_cb, st)) {
        st->io = nullptr;
        M_io_destroy(io);
        return false;
    }
    return true;
}

// Does nothing while a timer is pending, so repeated failures cannot stack up timers. The delay is
// read at this moment, so a changed value applies from the next arming.
void arm_reconnect(tcp_state *st)
{
    if (st->suspended || st->event == nullptr || st->timer != nullptr)
        return;
    st->timer = M_event_timer_oneshot(st->event, reconnect_ms.load(), true, timer_reconnect_cb, st);
}

// Writes what is queued until the connection refuses; true when the
// connection failed (a failed transfer raises no event of its own).
bool send_pending(tcp_state *st)
{
    if (st->io == nullptr || M_io_get_state(st->io) != M_IO_STATE_CONNECTED)
        return false;
    for (;;) {
        if (M_buf_len(st->outbuf) > 0) {
            M_io_error_t err = M_io_write_from_buf(st->io, st->outbuf);
            // A refusal that is not critical, such as a full socket buffer, leaves the rest in
            // outbuf for the next write event. A critical one is reported as a lost connection.
            if (err != M_IO_ERROR_SUCCESS)
                return M_io_error_is_critical(err);
            continue;
        }
        st->outbuf_loaded = 0;
        // Reached only with outbuf empty, so a requested close cannot cut a frame in two. A reopen
        // closes here even if frames are queued; a destroy with flush waits until the queue is
        // empty.
        if (st->close_requested && (!st->flush_before_close || M_llist_len(st->queue) == 0)) {
            M_io_disconnect(st->io);
            st->flush_before_close = false;
            break;
        }
        if (M_llist_len(st->queue) == 0)
            break;
        // The warning goes out just before the oldest frame that survived, which is where the gap
        // is. With an empty queue it waits for the next line.
        if (st->dropped > 0) {
            char warn[128];
            M_snprintf(warn, sizeof(warn), "%llu messages were dropped (buffer full)\n",
                       static_cast<unsigned long long>(st->dropped));
            M_buf_t *f = add_framed_message(st, warn, M_LOG_SYSLOG_WARNING);
            M_buf_add_bytes(st->outbuf, M_buf_peek(f), M_buf_len(f));
            M_buf_cancel(f);
            st->dropped = 0;
        }
        auto *f = static_cast<frame *>(M_llist_take_node(M_llist_last(st->queue)));
        // The count drops as soon as the frame leaves the queue, which gives new lines room while
        // this one is still being sent.
        st->queued_bytes -= f->len;
        M_buf_add_bytes(st->outbuf, f->data, f->len);
        M_free(f);
        // Remembers the full size. If outbuf is later shorter but not empty, part of it was sent,
        // and the rest must not start a new connection.
        st->outbuf_loaded = M_buf_len(st->outbuf);
    }
    return false;
}

void io_event_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *st = static_cast<tcp_state *>(arg);
    M_thread_mutex_lock(st->lock);
    // The trigger's event does not carry the current io object. Such an event is accepted only as
    // type OTHER, and send_pending then checks the connection itself.
    bool from_trigger = (io == nullptr || io != st->io);
    if (from_trigger && type != M_EVENT_TYPE_OTHER) {
        // A connection that was already replaced.
        M_thread_mutex_unlock(st->lock);
        return;
    }
    bool down = false;
    switch (type) {
        case M_EVENT_TYPE_CONNECTED:
        case M_EVENT_TYPE_WRITE:
        case M_EVENT_TYPE_OTHER:
            down = send_pending(st);
            break;
        case M_EVENT_TYPE_READ: {
            // Nothing is expected from the server; what comes is discarded.
            // The end of the stream shows here.
            M_io_error_t err = M_io_read_clear(st->io);
            down             = (err != M_IO_ERROR_SUCCESS && M_io_error_is_critical(err));
            break;
        }
        case M_EVENT_TYPE_DISCONNECTED:
        case M_EVENT_TYPE_ERROR:
            down = true;
            break;
        default:
            break;
    }
    if (down) {
        // The requested close has happened or is pointless now. Clearing the flag lets
        // log_write_cb wake the loop again.
        st->close_requested = false;
        if (st->destroy_pending) {
            // Unlocked first because free_state destroys the mutex. The return skips the unlock at
            // the end, where st no longer exists.
            M_thread_mutex_unlock(st->lock);
            free_state(st);
            return;
        }
        M_io_t *old = st->io;
        st->io      = nullptr;
        M_io_destroy(old);
        // A frame cut short would be garbage on the next connection.
        if (M_buf_len(st->outbuf) > 0 && M_buf_len(st->outbuf) < st->outbuf_loaded)
            M_buf_truncate(st->outbuf, 0);
        arm_reconnect(st);
    }
    M_thread_mutex_unlock(st->lock);
}

void timer_reconnect_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *st = static_cast<tcp_state *>(arg);
    M_thread_mutex_lock(st->lock);
    // Cleared before the attempt, because arm_reconnect refuses to arm while a timer is recorded
    // and a failed attempt has to arm the next one.
    st->timer = nullptr;
    // Checked again under the lock, since a suspend, a destroy or a new connection may have come
    // between arming and firing.
    if (!st->suspended && !st->destroy_pending && st->event != nullptr && st->io == nullptr) {
        if (!module_thunk_reconnect(st))
            arm_reconnect(st);
    }
    M_thread_mutex_unlock(st->lock);
}

// Queued onto the loop when a destroy finds no connection to close.
void destroy_task(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    free_state(static_cast<tcp_state *>(arg));
}

void log_write_cb(M_log_module_t *mod, const char *msg, uint64_t tag)
{
    auto    *st  = static_cast<tcp_state *>(mod->module_thunk);
    // Framing happens before the lock is taken, so formatting does not hold up the loop. The
    // lowest set bit of tag selects the severity, so tag must not be 0.
    M_buf_t *buf = add_framed_message(st, msg, st->priorities[__builtin_ctzll(tag)]);
    frame   *f   = frame_from_buf(buf);
    M_buf_cancel(buf);

    M_thread_mutex_lock(st->lock);
    // A flushing destroy has to reach an empty queue, so lines that come later are discarded
    // rather than prolonging it.
    if (st->destroy_pending && st->flush_before_close) {
        M_free(f);
    } else if (f->len > st->max_bytes) {
        // A frame larger than the whole limit is dropped alone. Queueing it would push out every
        // other frame and still not fit.
        st->dropped = sat_inc(st->dropped);
        M_free(f);
    } else {
        M_llist_insert_first(st->queue, f);
        st->queued_bytes += f->len;
        // Evicts from the oldest end. With a limit of 100 and two frames of 40 queued, a new one
        // of 39 makes 119; dropping one leaves 79. The new frame fits by itself, so the loop ends
        // before reaching it.
        while (st->queued_bytes > st->max_bytes) {
            auto *old = static_cast<frame *>(M_llist_take_node(M_llist_last(st->queue)));
            st->queued_bytes -= old->len;
            st->dropped = sat_inc(st->dropped);
            M_free(old);
        }
        // Without a connection the signal does no harm: send_pending returns at once and the frame
        // waits for the connected event.
        if (!st->suspended && !st->close_requested)
            M_event_trigger_signal(st->trigger);
    }
    M_thread_mutex_unlock(st->lock);
}

M_log_error_t log_reopen_cb(M_log_module_t *mod)
{
    auto *st = static_cast<tcp_state *>(mod->module_thunk);
    if (st == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_thread_mutex_lock(st->lock);
    if (st->suspended) {
        M_thread_mutex_unlock(st->lock);
        return M_LOG_GENERIC_FAIL;
    }
    st->close_requested = true;
    // With an empty outbuf the stream is at a frame boundary and can be closed now. Otherwise
    // send_pending finishes the current frame and then closes. The disconnect event leads to the
    // reconnect.
    if (M_buf_len(st->outbuf) == 0 && st->io != nullptr)
        M_io_disconnect(st->io);
    M_thread_mutex_unlock(st->lock);
    return M_LOG_SUCCESS;
}

M_log_error_t log_suspend_cb(M_log_module_t *mod)
{
    auto *st = static_cast<tcp_state *>(mod->module_thunk);
    if (st == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_thread_mutex_lock(st->lock);
    // Queued frames are kept through a suspend. The timer, trigger and connection are tied to the
    // event loop, so they are given up, and log_resume_cb may bring a different loop.
    st->suspended = true;
    if (st->timer != nullptr) {
        M_event_timer_remove(st->timer);
        st->timer = nullptr;
    }
    M_event_trigger_remove(st->trigger);
    M_io_destroy(st->io);
    st->trigger = nullptr;
    st->io      = nullptr;
    st->event   = nullptr;
    // The same rule as after a lost connection: a frame sent in part is discarded, while one not
    // yet started is kept for the next connection.
    if (M_buf_len(st->outbuf) > 0 && M_buf_len(st->outbuf) < st->outbuf_loaded)
        M_buf_truncate(st->outbuf, 0);
    M_thread_mutex_unlock(st->lock);
    return M_LOG_SUCCESS;
}

M_log_error_t log_resume_cb(M_log_module_t *mod, M_event_t *event)
{
    auto *st = static_cast<tcp_state *>(mod->module_thunk);
    if (st == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_thread_mutex_lock(st->lock);
    st->suspended = false;
    st->event     = event;
    // A connection that cannot be created now is tried again by the timer, so resume still reports
    // success. Without an event loop the lines just stay queued.
    if (event != nullptr && !module_thunk_reconnect(st))
        arm_reconnect(st);
    M_thread_mutex_unlock(st->lock);
    return M_LOG_SUCCESS;
}

// Emergency text is framed like every other line (severity emergency), so
// a receiver that counts octets stays in step.
void log_emergency_cb(M_log_module_t *mod, const char *msg)
{
    auto *st = static_cast<tcp_state *>(mod->module_thunk);
    // Emergency text is not queued, so without a connection it is lost.
    if (st == nullptr || st->io == nullptr)
        return;
    M_buf_t *line = M_buf_create();
    M_buf_add_str(line, msg);
    M_buf_add_str(line, st->line_end);
    M_buf_t *f = add_framed_message(st, M_buf_peek(line), M_LOG_SYSLOG_EMERG);
    M_buf_cancel(line);
    // Held across the whole loop, so the pieces of a frame that needs several writes stay
    // together.
    M_io_lock(st->io);
    const unsigned char *p    = reinterpret_cast<const unsigned char *>(M_buf_peek(f));
    size_t               left = M_buf_len(f);
    while (left > 0) {
        size_t wrote = 0;
        // An error or a write of zero bytes ends the attempt instead of spinning, and the
        // remainder is dropped.
        if (M_io_write(st->io, p, left, &wrote) != M_IO_ERROR_SUCCESS || wrote == 0)
            break;
        p += wrote;
        left -= wrote;
    }
    M_io_unlock(st->io);
    M_buf_cancel(f);
}

// Starts the teardown and may return before the state is freed. With a connection, the state goes
// when io_event_cb sees the connection end; without one, it goes in a task on the loop, or right
// here if there is no loop to take the task.
void module_thunk_destroy(void *thunk, bool flush)
{
    auto *st = static_cast<tcp_state *>(thunk);
    M_thread_mutex_lock(st->lock);
    if (st->io == nullptr) {
        // No connection: maybe a reconnect timer is pending. It and the
        // state go on the loop thread, where no timer callback can run
        // beside the removal.
        st->destroy_pending = true;
        M_event_t *ev       = st->event;
        M_thread_mutex_unlock(st->lock);
        if (ev == nullptr || !M_event_queue_task(ev, destroy_task, st))
            free_state(st);
        return;
    }
    st->close_requested    = true;
    st->flush_before_close = flush;
    st->destroy_pending    = true;
    // Data still to be sent is left to the loop, which closes once it is out. Without flush, that
    // is at most what outbuf already holds; the queued frames are freed with the state.
    if (M_buf_len(st->outbuf) > 0 || (flush && M_llist_len(st->queue) > 0))
        M_event_trigger_signal(st->trigger);
    else
        M_io_disconnect(st->io);
    M_thread_mutex_unlock(st->lock);
}

} // namespace

namespace quarnix::log {

void tcp_syslog_set_reconnect_ms(uint64_t ms)
{
    reconnect_ms.store(ms);
}

} // namespace quarnix::log

extern "C" {

M_log_error_t M_log_module_add_tcp_syslog(M_log_t *log, const char *product, M_log_syslog_facility_t facility,
                                          const char *host, uint16_t port, M_dns_t *dns, size_t max_queue_bytes,
                                          M_log_module_t **out_mod)
{
    if (out_mod != nullptr)
        *out_mod = nullptr;
    if (log == nullptr || M_str_isempty(host) || dns == nullptr || max_queue_bytes == 0)
        return M_LOG_INVALID_PARAMS;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    bool       suspended = log->suspended;
    M_event_t *event     = log->event;
    M_thread_rwlock_unlock(log->rwlock);
    if (suspended)
        return M_LOG_SUSPENDED;
    if (event == nullptr)
        return M_LOG_NO_EVENT_LOOP;

    auto *st                = static_cast<tcp_state *>(M_malloc_zero(sizeof(tcp_state)));
    // Missing names become "-", so the header keeps its number of fields.
    st->product             = M_strdup(M_str_isempty(product) ? "-" : product);
    st->facility            = static_cast<int>(facility);
    st->hostname            = M_io_net_get_fqdn();
    if (st->hostname == nullptr)
        st->hostname = M_strdup("-");
    st->server              = M_strdup(host);
    st->port                = port;
    st->event               = event;
    st->dns                 = dns;
    // Borrowed from the logger, not copied, and so not freed by free_state.
    st->line_end            = log->line_end_str;
    st->connect_timeout_ms  = 5000;
    st->keepalive_idle_s    = 4;
    st->keepalive_retry_s   = 15;
    st->keepalive_retry_cnt = 3;
    for (int &p : st->priorities)
        p = M_LOG_SYSLOG_INFO;
    st->lock = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    struct M_llist_callbacks cbs = { nullptr, nullptr, nullptr, frame_free };
    st->queue     = M_llist_create(&cbs, M_LLIST_NONE);
    st->max_bytes = max_queue_bytes;
    st->outbuf    = M_buf_create();

    // Once the connection is in the loop, its events can arrive on the loop thread at once; the
    // lock makes io_event_cb wait until the setup is done.
    M_thread_mutex_lock(st->lock);
    bool ok = module_thunk_reconnect(st);
    M_thread_mutex_unlock(st->lock);
    // A failure to create the first connection is returned to the caller. Failures after that are
    // retried by the timer.
    if (!ok) {
        free_state(st);
        return M_LOG_GENERIC_FAIL;
    }

    M_log_module_t *mod          = module_create(log, M_LOG_MODULE_TSYSLOG);
    mod->module_thunk            = st;
    mod->module_write_cb         = log_write_cb;
    mod->module_reopen_cb        = log_reopen_cb;
    mod->module_suspend_cb       = log_suspend_cb;
    mod->module_resume_cb        = log_resume_cb;
    mod->module_emergency_cb     = log_emergency_cb;
    mod->destroy_module_thunk_cb = module_thunk_destroy;
    module_insert(log, mod);
    if (out_mod != nullptr)
        *out_mod = mod;
    return M_LOG_SUCCESS;
}

// On success both the logger's write lock and st->lock are held, and the caller must release them
// in reverse order. On failure neither is held. Being disconnected counts as a failure, so the
// setters store nothing then.
static M_log_error_t tcp_connected_op(M_log_t *log, M_log_module_t *module, tcp_state **out)
{
    M_log_error_t r = module_check_locked(log, module, M_LOG_MODULE_TSYSLOG, true);
    if (r != M_LOG_SUCCESS)
        return r;
    *out = static_cast<tcp_state *>(module->module_thunk);
    M_thread_mutex_lock((*out)->lock);
    if ((*out)->io == nullptr) {
        M_thread_mutex_unlock((*out)->lock);
        M_thread_rwlock_unlock(log->rwlock);
        return M_LOG_GENERIC_FAIL;
    }
    return M_LOG_SUCCESS;
}

M_log_error_t M_log_module_tcp_syslog_set_connect_timeout_ms(M_log_t *log, M_log_module_t *module,
                                                             uint64_t timeout_ms)
{
    tcp_state    *st = nullptr;
    M_log_error_t r  = tcp_connected_op(log, module, &st);
    if (r != M_LOG_SUCCESS)
        return r;
    // Applied to the live connection and also stored, because module_thunk_reconnect sets up each
    // new connection from the stored values.
    M_io_net_set_connect_timeout_ms(st->io, timeout_ms);
    st->connect_timeout_ms = timeout_ms;
    M_thread_mutex_unlock(st->lock);
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

M_log_error_t M_log_module_tcp_syslog_set_keepalives(M_log_t *log, M_log_module_t *module, uint64_t idle_time_s,
                                                     uint64_t retry_time_s, uint64_t retry_count)
{
    tcp_state    *st = nullptr;
    M_log_error_t r  = tcp_connected_op(log, module, &st);
    if (r != M_LOG_SUCCESS)
        return r;
    M_io_net_set_keepalives(st->io, idle_time_s, retry_time_s, retry_count);
    st->keepalive_idle_s    = idle_time_s;
    st->keepalive_retry_s   = retry_time_s;
    st->keepalive_retry_cnt = retry_count;
    M_thread_mutex_unlock(st->lock);
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

M_log_error_t M_log_module_tcp_syslog_set_tag_priority(M_log_t *log, M_log_module_t *module, uint64_t tags,
                                                       M_log_syslog_priority_t priority)
{
    if (log == nullptr || module == nullptr || tags == 0)
        return M_LOG_INVALID_PARAMS;
    M_log_error_t r = module_check_locked(log, module, M_LOG_MODULE_TSYSLOG, true);
    if (r != M_LOG_SUCCESS)
        return r;
    auto *st = static_cast<tcp_state *>(module->module_thunk);
    for (int i = 0; i < 64; i++) {
        // The mask limits the severity to 0 to 7, so it cannot spill into the facility bits of the
        // header. Frames already queued keep the severity they were built with.
        if (tags & (1ULL << i))
            st->priorities[i] = static_cast<int>(priority) & 7;
    }
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

} // extern "C"
