// Accessory session wrapper: picks the accessory, opens its streams and moves
// bytes between them and the layer's buffers on the main queue.
#include "quarnix/io/m_io_mfi_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include "platform/m_accessory.hpp"
#include "platform/m_main_queue.hpp"

#include <cstring>

namespace quarnix::io::mfi {

namespace acc   = quarnix::platform::accessory;
namespace mainq = quarnix::platform::mainq;

struct session_wrapper {
    std::atomic<int> refs;
    const acc::ops  *ops;
    void            *session; /* NULL once closed; changed on the main queue only */
    M_io_handle     *handle;
    M_io_t          *io;
    bool             in_open;
    bool             out_open;
};

namespace {

void retain(session_wrapper *ea)
{
    ea->refs.fetch_add(1);
}

void release(session_wrapper *ea)
{
    if (ea->refs.fetch_sub(1) == 1)
        M_free(ea);
}

M_io_layer_t *lock_layer(session_wrapper *ea)
{
    return M_io_layer_acquire(ea->io, 0, "MFI");
}

// prefix followed by the stream's error description (when there is one).
void set_error(M_io_handle *h, const char *prefix, const char *detail)
{
    M_snprintf(h->error, sizeof(h->error), "%s%s", prefix, detail != nullptr ? detail : "");
}

void close_block(void *arg)
{
    auto *ea = static_cast<session_wrapper *>(arg);
    if (ea->session == nullptr)
        return;
    void *s     = ea->session;
    ea->session = nullptr;
    ea->ops->session_close(s);
}

// Closes on the main queue (the caller is already there).
void close_here(session_wrapper *ea)
{
    close_block(ea);
}

// Tells the reader that bytes wait. Raised at the layer's own level, not the
// user's: a read that found the buffer empty withdraws the user-level READ
// when it returns, and that could otherwise swallow a notice raised here in
// between, leaving bytes unread for good.
void signal_read(M_io_layer_t *layer)
{
    M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
}

void do_read(session_wrapper *ea)
{
    if (ea->session == nullptr)
        return;
    /* Everything the stream holds is taken, each stream read going straight
     * into the receive ring's free span without the object's lock (only this
     * thread fills the ring, and the reader never touches the free span), and
     * each read announced as it lands: the reader drains while the next one
     * comes in. */
    M_io_layer_t *layer = lock_layer(ea);
    M_io_handle  *h     = ea->handle;
    while (true) {
        size_t         span = 0;
        unsigned char *dst  = ring_fill_span(&h->rbuf, &span);
        if (span == 0) {
            /* Full: leave the rest in the stream until the reader drains. */
            h->read_paused = true;
            break;
        }
        M_io_layer_release(layer);
        ssize_t n    = ea->ops->read(ea->session, dst, span);
        bool    more = n > 0 && (static_cast<size_t>(n) == span || ea->ops->has_bytes(ea->session));
        layer        = lock_layer(ea);
        h            = ea->handle;
        if (n < 0) {
            h->state = M_IO_STATE_ERROR;
            set_error(h, "Read error: ", ea->ops->error_text(ea->session, acc::STREAM_INPUT));
            close_here(ea);
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_ERROR);
            break;
        }
        if (n == 0)
            break;
        ring_filled(&h->rbuf, static_cast<size_t>(n));
        /* Raised on every arrival, not only into an empty buffer: a notice
         * raised while the reader is still draining the last one must not be
         * the only one, or a full buffer waits forever. */
        if (h->state == M_IO_STATE_CONNECTED)
            signal_read(layer);
        if (!more)
            break;
    }
    M_io_layer_release(layer);
}

// Tells the writer that the room it asked for is there, at the layer's level
// for the reason given at signal_read.
void tell_writer(session_wrapper *ea)
{
    M_io_layer_t *layer = lock_layer(ea);
    M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
    M_io_layer_release(layer);
}

void do_write(session_wrapper *ea)
{
    if (ea->session == nullptr)
        return;
    /* The handle lives while the session is open (it is closed on this
     * queue before the handle is freed). The held bytes are taken out of the
     * send ring and go to the stream straight from it, in pieces of at most
     * PIECE bytes and without the object's lock: the writer keeps adding
     * bytes meanwhile, and whatever it added is sent in the same pass, which
     * ends when the stream stops taking bytes or the ring runs empty. A
     * writer waiting for room hears of it as soon as half the ring is free,
     * so it refills while the rest is sent. Otherwise the object's lock is
     * taken at the end only to grow the ring when the writer found it full,
     * to report a failure, or to wipe the sent bytes once the ring has run
     * empty (until then the writer overwrites most of them with the next
     * ones). */
    M_io_handle *h  = ea->handle;
    ring        *wb = &h->wbuf;
    M_thread_mutex_lock(h->wlock);
    if (ring_len(wb) == 0) {
        /* Nothing to send: at most the wipe is due. */
        h->wstate = send_state::idle;
        M_thread_mutex_unlock(h->wlock);
        M_io_layer_t *layer = lock_layer(ea);
        ring_wipe_dropped(wb);
        M_io_layer_release(layer);
        return;
    }
    h->wstate = send_state::active;
    ring_take_out(wb);
    M_thread_mutex_unlock(h->wlock);

    const char                *failure = nullptr;
    const char                *detail  = nullptr;
    bool                       short_w = false;
    size_t                     sent    = 0;
    M_io_posix_sigpipe_state_t st;
    M_io_posix_sigpipe_block(&st);
    while (true) {
        if (ea->ops->output_status(ea->session) != acc::STATUS_OPEN) {
            failure = "Stream Status no longer open";
            break;
        }
        size_t               span = 0;
        const unsigned char *src  = ring_drain_span(wb, &span);
        if (span == 0) {
            /* Ran empty: look again with the writer held off, so bytes it
             * adds from now on find the pass over and start the next one. */
            M_thread_mutex_lock(h->wlock);
            if (ring_len(wb) > 0) {
                M_thread_mutex_unlock(h->wlock);
                continue;
            }
            break; /* still holding wlock */
        }
        span      = M_MIN(span, PIECE);
        ssize_t n = ea->ops->write(ea->session, src, span);
        if (n < 0) {
            failure = "Write error: ";
            detail  = ea->ops->error_text(ea->session, acc::STREAM_OUTPUT);
            break;
        }
        ring_forget(wb, static_cast<size_t>(n));
        sent += static_cast<size_t>(n);
        /* A short write: the stream reports space when it takes more. */
        if (static_cast<size_t>(n) < span) {
            short_w = true;
            break;
        }
        M_thread_mutex_lock(h->wlock);
        bool tell = h->want_room && ring_room(wb) >= wb->cap / 2;
        if (tell)
            h->want_room = false;
        M_thread_mutex_unlock(h->wlock);
        if (tell)
            tell_writer(ea);
    }
    if (failure != nullptr || short_w)
        M_thread_mutex_lock(h->wlock);
    ring_hand_back(wb);
    h->wstate  = short_w ? send_state::wait_space : send_state::idle;
    bool tell  = failure == nullptr && sent > 0 && h->want_room;
    bool grow  = failure == nullptr && wb->grow_due;
    bool empty = ring_len(wb) == 0;
    if (tell)
        h->want_room = false;
    M_thread_mutex_unlock(h->wlock);

    if (tell || grow || failure != nullptr || empty) {
        M_io_layer_t *layer = lock_layer(ea);
        /* The writer is held off: it copies in under this lock. */
        if (grow) {
            M_thread_mutex_lock(h->wlock);
            ring_grow_due(wb);
            M_thread_mutex_unlock(h->wlock);
        }
        /* The sent bytes it has not overwritten are wiped (whether or not it
         * has added more since). */
        if (empty)
            ring_wipe_dropped(wb);
        if (tell)
            M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
        if (failure != nullptr) {
            h->state = M_IO_STATE_ERROR;
            set_error(h, failure, detail);
            close_here(ea);
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_ERROR);
        }
        M_io_layer_release(layer);
    }
    M_io_posix_sigpipe_unblock(&st);
}

void stream_event(void *owner, acc::stream_t stream, int event)
{
    auto *ea = static_cast<session_wrapper *>(owner);
    if (ea->session == nullptr)
        return;
    switch (event) {
        case acc::EVENT_OPEN_COMPLETED: {
            if (ea->in_open && ea->out_open)
                return;
            if (stream == acc::STREAM_INPUT)
                ea->in_open = true;
            else
                ea->out_open = true;
            if (!(ea->in_open && ea->out_open))
                return;
            M_io_layer_t *layer = lock_layer(ea);
            M_io_handle  *h     = ea->handle;
            M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
            h->state = M_IO_STATE_CONNECTED;
            if (ring_len(&h->rbuf) > 0)
                M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
            M_io_layer_release(layer);
            return;
        }
        case acc::EVENT_HAS_BYTES:
            do_read(ea);
            return;
        case acc::EVENT_HAS_SPACE:
            do_write(ea);
            return;
        case acc::EVENT_ERROR:
        case acc::EVENT_END: {
            char text[256];
            if (event == acc::EVENT_ERROR)
                M_snprintf(text, sizeof(text), "Received NSStreamEventErrorOccurred: %s",
                           M_str_safe(ea->ops->error_text(ea->session, stream)));
            else
                M_str_cpy(text, sizeof(text), "Received NSStreamEventEndEncountered");
            close_here(ea);
            M_io_layer_t *layer = lock_layer(ea);
            M_io_handle  *h     = ea->handle;
            M_str_cpy(h->error, sizeof(h->error), text);
            if (h->state == M_IO_STATE_CONNECTING || h->state == M_IO_STATE_CONNECTED) {
                if (event == acc::EVENT_ERROR) {
                    h->state = M_IO_STATE_ERROR;
                    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_ERROR);
                } else {
                    h->state = M_IO_STATE_DISCONNECTED;
                    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
                }
            }
            M_io_layer_release(layer);
            return;
        }
        default:
            return;
    }
}

void accessory_disconnected(void *owner)
{
    auto *ea = static_cast<session_wrapper *>(owner);
    if (ea->session == nullptr)
        return;
    close_here(ea);
    M_io_layer_t *layer = lock_layer(ea);
    M_io_handle  *h     = ea->handle;
    if (h->state == M_IO_STATE_CONNECTING || h->state == M_IO_STATE_CONNECTED) {
        M_str_cpy(h->error, sizeof(h->error), "Device disconnected");
        h->state = M_IO_STATE_ERROR;
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_DISCONNECT);
    }
    M_io_layer_release(layer);
}

constexpr acc::delegate DELEGATE{stream_event, accessory_disconnected};

void connect_task(void *arg)
{
    auto *ea = static_cast<session_wrapper *>(arg);
    if (ea->session != nullptr)
        ea->ops->session_open(ea->session);
    release(ea);
}

void write_task(void *arg)
{
    auto *ea = static_cast<session_wrapper *>(arg);
    do_write(ea);
    release(ea);
}

void read_task(void *arg)
{
    auto *ea = static_cast<session_wrapper *>(arg);
    do_read(ea);
    release(ea);
}

bool has_protocol(const acc::info &inf, const char *protocol)
{
    for (const char *const *p = inf.protocols; p != nullptr && *p != nullptr; p++) {
        if (std::strcmp(*p, protocol) == 0)
            return true;
    }
    return false;
}

struct create_args {
    M_io_handle     *h;
    const char      *protocol;
    const char      *serialnum;
    session_wrapper *result;
};

// Runs on the main queue: the accessory list and sessions belong to it.
void create_block(void *arg)
{
    auto           *a   = static_cast<create_args *>(arg);
    const acc::ops *ops = acc::installed();
    if (ops == nullptr)
        return;
    size_t count = ops->count();
    for (size_t i = 0; i < count; i++) {
        acc::info inf{};
        if (!ops->get(i, &inf) || !has_protocol(inf, a->protocol))
            continue;
        if (!M_str_isempty(a->serialnum) && (inf.serial == nullptr || std::strcmp(inf.serial, a->serialnum) != 0))
            continue;
        auto *ea    = static_cast<session_wrapper *>(M_malloc_zero(sizeof(session_wrapper)));
        new (&ea->refs) std::atomic<int>(1);
        ea->ops     = ops;
        ea->handle  = a->h;
        ea->session = ops->session_create(i, a->protocol, &DELEGATE, ea);
        if (ea->session == nullptr) {
            M_free(ea);
            return;
        }
        a->result = ea;
        return;
    }
}

} // namespace

session_wrapper *ea_create(M_io_handle *h, const char *protocol, const char *serialnum)
{
    create_args a{h, protocol, serialnum, nullptr};
    mainq::sync(create_block, &a);
    return a.result;
}

void ea_connect(session_wrapper *ea)
{
    ea->io = ea->handle->io;
    retain(ea);
    mainq::async(connect_task, ea);
}

void ea_write_buffered(session_wrapper *ea)
{
    retain(ea);
    mainq::async(write_task, ea);
}

void ea_resume_read(session_wrapper *ea)
{
    retain(ea);
    mainq::async(read_task, ea);
}

void ea_close(session_wrapper *ea, M_io_layer_t *held)
{
    if (ea == nullptr)
        return;
    if (mainq::is_main_thread()) {
        close_block(ea);
    } else {
        /* The main queue may be waiting for this object's lock: let go of
         * it while the main queue closes the session. */
        M_io_t *io = held != nullptr ? M_io_layer_get_io(held) : nullptr;
        if (held != nullptr)
            M_io_layer_release(held);
        mainq::sync(close_block, ea);
        if (held != nullptr)
            M_io_layer_acquire(io, 0, "MFI");
    }
    release(ea);
}

} // namespace quarnix::io::mfi
