// The EPE connection layers: "PERSISTENT_SINGLE_CONN" for connections we
// open over TCP or TLS, "EPEMUX" for a terminal that connected in.
#include "devices/drivers/epe/qx_epe.h"
#include "devices/drivers/epe/qx_epe_mux.hpp"

#include <quarnix/base.h>
#include <quarnix/io.h>

#include <new>

namespace {

size_t below(M_io_layer_t *layer) { return M_io_layer_get_index(layer) - 1; }

// ---- PERSISTENT_SINGLE_CONN ----

struct persistent {
    M_buf_t  *rbuf;
    int32_t   state; // 0 not connected, 1 connected, 2 reconnecting
    int32_t   exchange_done;
    QX_dev_t *dev;
    M_io_t   *io;
    // The terminal may close an idle keep-alive connection at any time, so
    // a request can cross its close on the line and go unread. The bytes of
    // a request the driver marked repeatable, written on a connection that
    // had carried an answer, are kept until the first byte of its answer:
    // if the connection closes before that byte, the request goes out once
    // more on a new connection.
    bool      repeatable; // the request being written may be sent twice
    bool      carried;    // bytes have arrived on this connection
    M_buf_t  *held;       // the request as written, while it may go again
    size_t    held_sent;  // bytes of it written again on the new connection
    bool      resending;  // a new connection for it is on its way or being written
    bool      resent;     // it went out again once already
    // The request being answered went out a second time: the terminal may
    // have taken the first copy before it closed the connection unanswered.
    bool      went_again;
    // The driver holds the beginning of an answer and waits for its rest:
    // the connection's end is then no close between exchanges.
    bool      partial;
};

persistent *p_hnd(M_io_layer_t *layer) { return reinterpret_cast<persistent *>(M_io_layer_get_handle(layer)); }

bool p_init(M_io_layer_t *layer)
{
    persistent *h = p_hnd(layer);
    if (h == nullptr)
        return false;
    h->io = M_io_layer_get_io(layer);
    return true;
}

// The request kept for sending again is let go.
void p_let_go_held(persistent *h)
{
    M_buf_truncate(h->held, 0);
    h->held_sent = 0;
    h->resending = false;
    h->resent    = false;
}

void p_forget_request(persistent *h)
{
    h->partial    = false;
    h->went_again = false;
    p_let_go_held(h);
}

// Reads what the layer below has into the read buffer. Its last result.
M_io_error_t p_take_input(M_io_layer_t *layer, persistent *h, bool *any)
{
    M_io_error_t err = M_IO_ERROR_SUCCESS;
    for (;;) {
        unsigned char b[256];
        size_t        n = sizeof(b);
        err             = M_io_layer_read(h->io, below(layer), b, &n, nullptr);
        if (err != M_IO_ERROR_SUCCESS || n == 0)
            break;
        M_buf_add_bytes(h->rbuf, b, n);
        *any = true;
    }
    if (*any) {
        h->exchange_done = 1;
        h->carried       = true;
        // An answer has begun: the request it answers is not sent again.
        p_let_go_held(h);
    }
    return err;
}

// Writes what is left of the request being sent again; false when the
// connection failed under it.
bool p_resend(M_io_layer_t *layer, persistent *h)
{
    while (h->held_sent < M_buf_len(h->held)) {
        size_t       n   = M_buf_len(h->held) - h->held_sent;
        M_io_error_t err = M_io_layer_write(
            h->io, below(layer), reinterpret_cast<const unsigned char *>(M_buf_peek(h->held)) + h->held_sent, &n, nullptr);
        if (err == M_IO_ERROR_WOULDBLOCK)
            return true;
        if (err != M_IO_ERROR_SUCCESS)
            return false;
        h->held_sent += n;
    }
    h->resending = false;
    return true;
}

bool p_down(M_io_layer_t *layer, persistent *h, M_event_type_t *type);

// One step of sending the request again, on a connected or write event;
// the process-event result. The event goes up once the request is out.
bool p_resend_step(M_io_layer_t *layer, persistent *h, M_event_type_t *type)
{
    if (p_resend(layer, h))
        return h->resending;
    *type = M_EVENT_TYPE_ERROR;
    return p_down(layer, h, type);
}

// The connection ended (the terminal closed it, it failed, or a read met its
// end). True when the layer takes the end on itself.
bool p_down(M_io_layer_t *layer, persistent *h, M_event_type_t *type)
{
    const char *what = *type == M_EVENT_TYPE_ERROR ? "ERROR" : "DISCONNECTED";
    // A reconnect that fails ends here: the writes waiting for it
    // would otherwise wait for ever, so the failure goes up.
    bool reconnecting = h->state == 2;
    bool user         = M_io_is_user_initiated_disconnect(h->io);
    if (h->exchange_done && !h->partial && !reconnecting && !user) {
        h->state = 0;
        QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer received %s event, consuming it.", what);
        // A write that met the closing connection was told to wait:
        // it is offered again now and starts the reconnect.
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
        return true;
    }
    // The request crossed the terminal's close of an idle connection (or
    // the terminal dropped it unanswered): a repeatable one goes out once
    // more on a new connection.
    if (!reconnecting && !user && !h->exchange_done && M_buf_len(h->held) != 0 && !h->resent) {
        QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer received %s event before any answer, consuming it.",
                   what);
        if (M_io_reconnect(h->io)) {
            h->state     = 2;
            h->carried   = false;
            h->resending = true;
            h->resent    = true;
            h->went_again = true;
            h->held_sent = 0;
            QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer reconnecting to send the request again.");
            return true;
        }
        QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer tried to reconnect, but failed.");
        *type = M_EVENT_TYPE_ERROR;
    }
    h->state         = 0;
    h->exchange_done = 0;
    p_forget_request(h);
    QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer received %s event, allowing it.", what);
    if (reconnecting && *type == M_EVENT_TYPE_DISCONNECTED)
        *type = M_EVENT_TYPE_ERROR;
    return false;
}

bool p_process(M_io_layer_t *layer, M_event_type_t *type)
{
    persistent *h = p_hnd(layer);
    if (h == nullptr)
        return false;
    switch (*type) {
        case M_EVENT_TYPE_CONNECTED:
            h->carried = false;
            if (h->state == 2) {
                QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer reconnection successful.");
                *type    = M_EVENT_TYPE_WRITE;
                h->state = 1;
                if (h->resending) {
                    QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer sending the request again.");
                    return p_resend_step(layer, h, type);
                }
            } else if (h->state == 1) {
                QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer ignoring duplicate connected event.");
            } else {
                QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer initial connection successful.");
            }
            h->state = 1;
            return false;
        case M_EVENT_TYPE_WRITE:
            if (h->resending && h->state == 1)
                return p_resend_step(layer, h, type);
            return false;
        case M_EVENT_TYPE_READ: {
            bool         any = false;
            M_io_error_t err = p_take_input(layer, h, &any);
            if (err <= M_IO_ERROR_ERROR)
                return M_buf_len(h->rbuf) == 0;
            if (M_buf_len(h->rbuf) == 0) {
                *type = M_EVENT_TYPE_ERROR;
                return p_down(layer, h, type);
            }
            // The bytes that came before the end of the connection (the
            // answer, with the terminal's reset right behind it) go up
            // first; the end follows as its own event, which the stack
            // raises for a failed read.
            if (!M_io_error_is_critical(err))
                M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_ERROR, err);
            return false;
        }
        case M_EVENT_TYPE_DISCONNECTED:
        case M_EVENT_TYPE_ERROR:
            return p_down(layer, h, type);
        default:
            return false;
    }
}

M_io_error_t p_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *meta)
{
    persistent *h = p_hnd(layer);
    if (h == nullptr || buf == nullptr || write_len == nullptr || *write_len == 0)
        return M_IO_ERROR_INVALID;
    if (h->state == 2 || h->resending) {
        QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer blocked a write, waiting on reconnect.");
        return M_IO_ERROR_WOULDBLOCK;
    }
    if (h->state == 0 && h->exchange_done) {
        if (!M_io_reconnect(h->io)) {
            QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer tried to reconnect, but failed.");
            return M_IO_ERROR_ERROR;
        }
        h->state = 2;
        QX_dev_log(h->dev, QX_LOG_DEBUG, "Persistent layer blocked a write, starting reconnect.");
        return M_IO_ERROR_WOULDBLOCK;
    }
    // A new request begins once the last one was answered.
    if (h->exchange_done)
        p_forget_request(h);
    M_io_error_t err = M_io_layer_write(h->io, below(layer), buf, write_len, meta);
    // A connection that ended under the write (a close, or a reset that
    // came right behind the last answer) is reported by its own event,
    // which the failed write below raised: the write waits for it, as it
    // would for a close, and the request goes out on a new connection.
    if (err == M_IO_ERROR_NOTCONNECTED || M_io_error_is_critical(err))
        return M_IO_ERROR_WOULDBLOCK;
    if (err == M_IO_ERROR_SUCCESS) {
        if (h->repeatable && h->carried)
            M_buf_add_bytes(h->held, buf, *write_len);
        h->exchange_done = 0;
    }
    return err;
}

M_io_error_t p_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    persistent *h = p_hnd(layer);
    if (h == nullptr || buf == nullptr || read_len == nullptr || *read_len == 0)
        return M_IO_ERROR_INVALID;
    size_t n = M_buf_len(h->rbuf);
    if (n == 0)
        return M_IO_ERROR_WOULDBLOCK;
    if (n > *read_len)
        n = *read_len;
    M_mem_copy(buf, M_buf_peek(h->rbuf), n);
    M_buf_drop(h->rbuf, n);
    *read_len = n;
    return M_IO_ERROR_SUCCESS;
}

bool p_reset(M_io_layer_t *) { return true; }
void p_unregister(M_io_layer_t *) {}

void p_destroy(M_io_layer_t *layer)
{
    persistent *h = p_hnd(layer);
    if (h == nullptr)
        return;
    M_buf_cancel(h->rbuf);
    M_buf_cancel(h->held);
    M_free(h);
}

// Calls fn with every persistent layer of the stack, each held while fn
// runs.
template <typename F>
void p_each(M_io_t *io, F fn)
{
    if (io == nullptr)
        return;
    size_t n = M_io_layer_count(io);
    for (size_t i = 0; i < n; i++) {
        M_io_layer_t *layer = M_io_layer_acquire(io, i, QX_EPE_PERSISTENT_LAYER);
        if (layer == nullptr)
            continue;
        persistent *h = p_hnd(layer);
        if (h != nullptr)
            fn(h);
        M_io_layer_release(layer);
    }
}

// ---- EPEMUX ----

struct mux {
    zorvane::epe::mux_codec *codec;
    M_event_timer_t         *timer;
    M_io_t                  *io;
    M_io_layer_t            *layer;
    int32_t                  state; // M_io_state_t values
    char                     err[256];
};

mux *m_hnd(M_io_layer_t *layer) { return reinterpret_cast<mux *>(M_io_layer_get_handle(layer)); }

void m_fail(mux *h, const char *text)
{
    h->state = M_IO_STATE_ERROR;
    M_str_cpy(h->err, sizeof(h->err), M_str_isempty(text) ? "MUX: Read failed for unknown reason" : text);
}

// Writes what is owed below; false on a critical write error.
bool m_flush(M_io_layer_t *layer, mux *h)
{
    for (;;) {
        size_t               len = 0;
        const unsigned char *p   = h->codec->out_peek(&len);
        if (len == 0)
            return true;
        size_t       n   = len;
        M_io_error_t err = M_io_layer_write(h->io, below(layer), p, &n, nullptr);
        if (err == M_IO_ERROR_WOULDBLOCK)
            return true;
        if (err != M_IO_ERROR_SUCCESS) {
            if (M_io_error_is_critical(err)) {
                char t[256];
                M_snprintf(t, sizeof(t), "MUX: write failed: %s", M_io_error_string(err));
                m_fail(h, t);
                return false;
            }
            return true;
        }
        h->codec->out_drop(n);
    }
}

void m_timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *h = static_cast<mux *>(arg);
    if (h->state != M_IO_STATE_CONNECTING)
        return;
    m_fail(h, "Timeout during OP_HELLO initialization");
    M_io_layer_t *layer = M_io_layer_acquire(h->io, SIZE_MAX, QX_EPE_MUX_LAYER);
    if (layer != nullptr) {
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_TIMEDOUT);
        M_io_layer_release(layer);
    }
}

bool m_init(M_io_layer_t *layer)
{
    mux *h = m_hnd(layer);
    if (h == nullptr)
        return false;
    h->io    = M_io_layer_get_io(layer);
    h->layer = layer;
    if (h->timer != nullptr)
        M_event_timer_remove(h->timer);
    h->timer      = nullptr;
    M_event_t *ev = M_io_get_event(h->io);
    if (ev != nullptr) {
        h->timer = M_event_timer_add(ev, m_timer_cb, h);
        M_event_timer_set_firecount(h->timer, 1);
    }
    return true;
}

// Reads everything below into the codec; false on a critical read error.
bool m_drain(M_io_layer_t *layer, mux *h, size_t chunk)
{
    for (;;) {
        unsigned char b[8192];
        size_t        n   = chunk < sizeof(b) ? chunk : sizeof(b);
        M_io_error_t  err = M_io_layer_read(h->io, below(layer), b, &n, nullptr);
        if (err == M_IO_ERROR_SUCCESS && n > 0) {
            h->codec->feed(b, n);
            continue;
        }
        if (err != M_IO_ERROR_SUCCESS && err != M_IO_ERROR_WOULDBLOCK && M_io_error_is_critical(err)) {
            char t[256];
            M_snprintf(t, sizeof(t), "MUX: read failed: %s", M_io_error_string(err));
            m_fail(h, t);
            return false;
        }
        return true;
    }
}

bool m_process(M_io_layer_t *layer, M_event_type_t *type)
{
    mux *h = m_hnd(layer);
    if (h == nullptr)
        return false;
    if (!h->codec->ready()) {
        switch (*type) {
            case M_EVENT_TYPE_CONNECTED:
                h->state = M_IO_STATE_CONNECTING;
                if (h->timer != nullptr)
                    M_event_timer_reset(h->timer, QX_EPE_MUX_HELLO_MS);
                return true;
            case M_EVENT_TYPE_READ:
            case M_EVENT_TYPE_WRITE: {
                if (h->state == M_IO_STATE_ERROR) {
                    *type = M_EVENT_TYPE_ERROR;
                    return false;
                }
                bool ok = *type != M_EVENT_TYPE_READ || m_drain(layer, h, 16);
                auto hr = ok ? h->codec->hello() : zorvane::epe::mux_codec::hello_result::failed;
                if (hr == zorvane::epe::mux_codec::hello_result::more)
                    return true;
                if (hr == zorvane::epe::mux_codec::hello_result::done && m_flush(layer, h)) {
                    if (h->timer != nullptr)
                        M_event_timer_stop(h->timer);
                    h->state = M_IO_STATE_CONNECTED;
                    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
                    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
                    return true;
                }
                if (h->timer != nullptr)
                    M_event_timer_stop(h->timer);
                if (h->state != M_IO_STATE_ERROR)
                    m_fail(h, h->codec->error());
                *type = M_EVENT_TYPE_ERROR;
                return false;
            }
            case M_EVENT_TYPE_DISCONNECTED:
                h->state = M_IO_STATE_DISCONNECTED;
                return false;
            case M_EVENT_TYPE_ERROR:
                h->state = M_IO_STATE_ERROR;
                return false;
            default:
                return false;
        }
    }
    switch (*type) {
        case M_EVENT_TYPE_CONNECTED:
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
            return false;
        case M_EVENT_TYPE_WRITE:
            if (!m_flush(layer, h)) {
                *type = M_EVENT_TYPE_ERROR;
                return false;
            }
            return false;
        case M_EVENT_TYPE_DISCONNECTED:
            h->state = M_IO_STATE_DISCONNECTED;
            return false;
        case M_EVENT_TYPE_ERROR:
            h->state = M_IO_STATE_ERROR;
            return false;
        case M_EVENT_TYPE_READ: {
            bool ok = m_drain(layer, h, 8192);
            if (ok && h->codec->decode() != zorvane::epe::mux_codec::decode_result::ok) {
                m_fail(h, h->codec->error());
                ok = false;
            }
            if (ok)
                ok = m_flush(layer, h);
            if (!ok) {
                *type = M_EVENT_TYPE_ERROR;
                return false;
            }
            if (h->codec->take_write_freed())
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
            // Pass the read up only when HTTP bytes are there.
            return h->codec->readable() == 0;
        }
        default:
            return false;
    }
}

M_io_error_t m_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *)
{
    mux *h = m_hnd(layer);
    if (h == nullptr || buf == nullptr || write_len == nullptr || *write_len == 0)
        return M_IO_ERROR_WOULDBLOCK;
    if (!h->codec->can_write())
        return M_IO_ERROR_WOULDBLOCK;
    if (!h->codec->queue_message(buf, *write_len))
        return M_IO_ERROR_WOULDBLOCK;
    if (!m_flush(layer, h))
        return M_IO_ERROR_ERROR;
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t m_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    mux *h = m_hnd(layer);
    if (h == nullptr || buf == nullptr || read_len == nullptr || *read_len == 0)
        return M_IO_ERROR_INVALID;
    if (!h->codec->ready() || h->codec->readable() == 0)
        return M_IO_ERROR_WOULDBLOCK;
    *read_len = h->codec->read(buf, *read_len);
    if (h->codec->readable() > 0)
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    return M_IO_ERROR_SUCCESS;
}

M_io_state_t m_state(M_io_layer_t *layer)
{
    mux *h = m_hnd(layer);
    return h == nullptr ? M_IO_STATE_ERROR : static_cast<M_io_state_t>(h->state);
}

bool m_errormsg(M_io_layer_t *layer, char *error, size_t err_len)
{
    mux *h = m_hnd(layer);
    if (h == nullptr || h->err[0] == '\0')
        return false;
    M_str_cpy(error, err_len, h->err);
    return true;
}

void m_unregister(M_io_layer_t *layer)
{
    mux *h = m_hnd(layer);
    if (h != nullptr && h->timer != nullptr)
        M_event_timer_stop(h->timer);
}

bool m_reset(M_io_layer_t *) { return true; }

void m_free(mux *h)
{
    if (h->timer != nullptr)
        M_event_timer_remove(h->timer);
    h->codec->~mux_codec();
    M_free(h->codec);
    M_free(h);
}

void m_destroy(M_io_layer_t *layer)
{
    mux *h = m_hnd(layer);
    if (h != nullptr)
        m_free(h);
}

} // namespace

extern "C" {

bool QX_add_persistent_io_layer(M_io_t *io, QX_dev_t *dev)
{
    if (io == nullptr)
        return false;
    auto *h               = static_cast<persistent *>(M_malloc_zero(sizeof(persistent)));
    h->rbuf               = M_buf_create();
    h->held               = M_buf_create();
    h->dev                = dev;
    h->io                 = io;
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, p_init);
    M_io_callbacks_reg_read(cbs, p_read);
    M_io_callbacks_reg_write(cbs, p_write);
    M_io_callbacks_reg_processevent(cbs, p_process);
    M_io_callbacks_reg_unregister(cbs, p_unregister);
    M_io_callbacks_reg_reset(cbs, p_reset);
    M_io_callbacks_reg_destroy(cbs, p_destroy);
    M_io_layer_t *layer = M_io_layer_add(io, QX_EPE_PERSISTENT_LAYER, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        M_buf_cancel(h->rbuf);
        M_buf_cancel(h->held);
        M_free(h);
        return false;
    }
    return true;
}

void QX_persistent_set_disconnected(M_io_t *io)
{
    p_each(io, [](persistent *h) {
        h->state = 0;
        // The next write reconnects even before anything arrived.
        h->exchange_done = 1;
        p_forget_request(h);
    });
}

void QX_persistent_set_repeatable(M_io_t *io, bool repeatable)
{
    p_each(io, [repeatable](persistent *h) { h->repeatable = repeatable; });
}

bool QX_persistent_request_went_again(M_io_t *io)
{
    bool again = false;
    p_each(io, [&again](persistent *h) { again = again || h->went_again; });
    return again;
}

void QX_persistent_set_answer_partial(M_io_t *io, bool partial)
{
    p_each(io, [partial](persistent *h) { h->partial = partial; });
}

bool QX_dev_epe_setup_io_mux(M_io_t *io)
{
    if (io == nullptr)
        return false;
    auto *h  = static_cast<mux *>(M_malloc_zero(sizeof(mux)));
    void *cm = M_malloc_zero(sizeof(zorvane::epe::mux_codec));
    h->codec = new (cm) zorvane::epe::mux_codec();
    h->state = M_IO_STATE_CONNECTING;
    h->io    = io;
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, m_init);
    M_io_callbacks_reg_read(cbs, m_read);
    M_io_callbacks_reg_write(cbs, m_write);
    M_io_callbacks_reg_processevent(cbs, m_process);
    M_io_callbacks_reg_unregister(cbs, m_unregister);
    M_io_callbacks_reg_reset(cbs, m_reset);
    M_io_callbacks_reg_destroy(cbs, m_destroy);
    M_io_callbacks_reg_state(cbs, m_state);
    M_io_callbacks_reg_errormsg(cbs, m_errormsg);
    M_io_layer_t *layer = M_io_layer_add(io, QX_EPE_MUX_LAYER, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        m_free(h);
        return false;
    }
    return true;
}

} // extern "C"
