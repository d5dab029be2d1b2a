// "BUFFER" layer: bounded read and write buffers between the transport and
// the user.
#include "quarnix/io/m_io_int.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/io/m_io_buffer.h>

using namespace quarnix::io;

namespace {

const char *const buffer_name = "BUFFER";

// The read buffer takes at least this much from below before it stops.
constexpr size_t   read_floor         = 16384;
// Longest wait for the write buffer to drain when the user disconnects.
constexpr uint64_t flush_timeout_ms   = 10000;

struct buffer_handle {
    size_t           read_limit;
    M_buf_t         *rbuf;
    size_t           rcap;      // current refill target
    bool             grow;
    size_t           write_limit;
    M_buf_t         *wbuf;
    bool             full;
    bool             closing;   // a disconnect waits for the write buffer to drain
    M_event_timer_t *timer;
};

buffer_handle *hnd(M_io_layer_t *layer)
{
    return reinterpret_cast<buffer_handle *>(M_io_layer_get_handle(layer));
}

size_t pow2_at_least(size_t n)
{
    if (n == 0)
        return 0;
    size_t p = 1;
    while (p < n && p < (SIZE_MAX >> 1) + 1)
        p <<= 1;
    return p;
}

M_io_error_t buffer_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *meta)
{
    buffer_handle *h  = hnd(layer);
    M_io_t        *io = M_io_layer_get_io(layer);
    if (meta != nullptr || buf == nullptr || read_len == nullptr)
        return M_IO_ERROR_INVALID;
    if (h->read_limit == 0)
        return M_io_layer_read(io, layer->idx - 1, buf, read_len, meta);
    size_t have = M_buf_len(h->rbuf);
    if (have == 0) {
        if (h->grow)
            M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
        return M_IO_ERROR_WOULDBLOCK;
    }
    size_t n = M_MIN(*read_len, have);
    M_mem_copy(buf, M_buf_peek(h->rbuf), n);
    M_buf_drop(h->rbuf, n);
    *read_len = n;
    if (h->grow)
        M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t buffer_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *meta)
{
    buffer_handle *h  = hnd(layer);
    M_io_t        *io = M_io_layer_get_io(layer);
    if (meta != nullptr || buf == nullptr || write_len == nullptr)
        return M_IO_ERROR_INVALID;
    if (h->closing)
        return M_IO_ERROR_NOTCONNECTED;
    if (h->write_limit == 0)
        return M_io_layer_write(io, layer->idx - 1, buf, write_len, meta);
    size_t have = M_buf_len(h->wbuf);
    size_t take = *write_len;
    if (have + take >= h->write_limit) {
        take    = h->write_limit - have;
        h->full = true;
        if (take == 0)
            return M_IO_ERROR_WOULDBLOCK;
    }
    M_buf_add_bytes(h->wbuf, buf, take);
    *write_len = take;
    M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
    return M_IO_ERROR_SUCCESS;
}

// Carries on a disconnect with the layers below this one.
void continue_disconnect(M_io_layer_t *layer)
{
    buffer_handle *h  = hnd(layer);
    M_io_t        *io = M_io_layer_get_io(layer);
    h->closing        = false;
    if (h->timer != nullptr) {
        M_event_timer_remove(h->timer);
        h->timer = nullptr;
    }
    M_buf_truncate(h->wbuf, 0);
    for (size_t i = layer->idx; i-- > 0;) {
        M_io_layer_t *below = io->layers[i];
        if (below->cb.cb_disconnect != nullptr && !below->cb.cb_disconnect(below))
            return;
    }
    M_io_user_softevent_add(io, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
}

// Sends the start of the write buffer; false when nothing could be sent.
bool flush(M_io_layer_t *layer)
{
    buffer_handle *h   = hnd(layer);
    size_t         len = M_buf_len(h->wbuf);
    M_io_error_t   err = M_io_layer_write(M_io_layer_get_io(layer), layer->idx - 1,
                                          reinterpret_cast<const unsigned char *>(M_buf_peek(h->wbuf)), &len, nullptr);
    if (err != M_IO_ERROR_SUCCESS || len == 0)
        return false;
    M_buf_drop(h->wbuf, len);
    return true;
}

bool buffer_process(M_io_layer_t *layer, M_event_type_t *type)
{
    buffer_handle *h  = hnd(layer);
    M_io_t        *io = M_io_layer_get_io(layer);

    if (*type == M_EVENT_TYPE_READ && h->read_limit != 0) {
        size_t cap = h->rcap;
        if (h->grow) {
            h->grow = false;
            cap     = M_MAX(read_floor, M_MIN(cap * 2, h->read_limit));
            h->rcap = cap;
        }
        size_t have = M_buf_len(h->rbuf);
        if (have >= cap)
            return true;
        size_t         room = cap - have;
        unsigned char *p    = M_buf_direct_write_start(h->rbuf, &room);
        size_t         want = cap - have;
        size_t         got  = want;
        M_io_error_t   err  = M_io_layer_read(io, layer->idx - 1, p, &got, nullptr);
        if (err != M_IO_ERROR_SUCCESS)
            return true;
        M_buf_direct_write_end(h->rbuf, got);
        if (got == want)
            h->grow = true;
        return !(have == 0 && got > 0);
    }

    if (*type == M_EVENT_TYPE_WRITE && h->write_limit != 0) {
        if (M_buf_len(h->wbuf) == 0) {
            if (h->closing) {
                continue_disconnect(layer);
                return true;
            }
            return false;
        }
        if (!flush(layer))
            return true;
        if (h->closing) {
            if (M_buf_len(h->wbuf) == 0)
                continue_disconnect(layer);
            return true;
        }
        if (h->full) {
            h->full = false;
            return false;
        }
        return true;
    }

    if ((*type == M_EVENT_TYPE_ERROR || *type == M_EVENT_TYPE_DISCONNECTED) && h->closing) {
        h->closing = false;
        if (h->timer != nullptr) {
            M_event_timer_remove(h->timer);
            h->timer = nullptr;
        }
    }
    return false;
}

void flush_timeout(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto   *layer = static_cast<M_io_layer_t *>(arg);
    M_io_t *io    = M_io_layer_get_io(layer);
    M_io_lock(io);
    buffer_handle *h = hnd(layer);
    h->timer         = nullptr; // the one-shot timer frees itself
    if (h->closing)
        continue_disconnect(layer);
    M_io_unlock(io);
}

bool buffer_disconnect(M_io_layer_t *layer)
{
    buffer_handle *h  = hnd(layer);
    M_io_t        *io = M_io_layer_get_io(layer);
    if (h->closing)
        return false;
    if (h->write_limit == 0 || M_buf_len(h->wbuf) == 0 || M_io_get_event(io) == nullptr ||
        M_io_get_layer_state(io, layer->idx - 1) != M_IO_STATE_CONNECTED)
        return true;
    // What the user was told is written goes out before the transport closes.
    h->closing = true;
    h->timer   = M_event_timer_oneshot(M_io_get_event(io), flush_timeout_ms, true, flush_timeout, layer);
    M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
    return false;
}

void buffer_unregister(M_io_layer_t *layer)
{
    buffer_handle *h = hnd(layer);
    if (h->timer != nullptr) {
        M_event_timer_remove(h->timer);
        h->timer = nullptr;
    }
}

bool buffer_reset(M_io_layer_t *layer)
{
    buffer_handle *h = hnd(layer);
    buffer_unregister(layer);
    M_buf_truncate(h->rbuf, 0);
    M_buf_truncate(h->wbuf, 0);
    h->grow    = false;
    h->full    = false;
    h->closing = false;
    h->rcap    = read_floor;
    return true;
}

void buffer_destroy(M_io_layer_t *layer)
{
    buffer_handle *h = hnd(layer);
    buffer_unregister(layer);
    M_buf_cancel(h->rbuf);
    M_buf_cancel(h->wbuf);
    M_free(h);
}

M_io_error_t add_layer(M_io_t *io, size_t *layer_id, size_t read_limit, size_t write_limit);

M_io_error_t buffer_accept(M_io_t *new_conn, M_io_layer_t *orig_layer)
{
    buffer_handle *h = hnd(orig_layer);
    return add_layer(new_conn, nullptr, h->read_limit, h->write_limit);
}

bool buffer_init(M_io_layer_t *)
{
    return true;
}

M_io_error_t add_layer(M_io_t *io, size_t *layer_id, size_t read_limit, size_t write_limit)
{
    auto *h        = static_cast<buffer_handle *>(M_malloc_zero(sizeof(buffer_handle)));
    h->read_limit  = read_limit;
    h->write_limit = write_limit;
    h->rbuf        = M_buf_create();
    h->wbuf        = M_buf_create();
    h->rcap        = read_floor;

    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, buffer_init);
    M_io_callbacks_reg_accept(cbs, buffer_accept);
    M_io_callbacks_reg_read(cbs, buffer_read);
    M_io_callbacks_reg_write(cbs, buffer_write);
    M_io_callbacks_reg_processevent(cbs, buffer_process);
    M_io_callbacks_reg_unregister(cbs, buffer_unregister);
    M_io_callbacks_reg_disconnect(cbs, buffer_disconnect);
    M_io_callbacks_reg_reset(cbs, buffer_reset);
    M_io_callbacks_reg_destroy(cbs, buffer_destroy);
    M_io_layer_t *layer = M_io_layer_add(io, buffer_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        M_buf_cancel(h->rbuf);
        M_buf_cancel(h->wbuf);
        M_free(h);
        return M_IO_ERROR_ERROR;
    }
    if (layer_id != nullptr)
        *layer_id = M_io_layer_get_index(layer);
    return M_IO_ERROR_SUCCESS;
}

} // namespace

M_io_error_t M_io_add_buffer(M_io_t *io, size_t *layer_id, size_t read_size, size_t write_size)
{
    if (io == nullptr)
        return M_IO_ERROR_INVALID;
    return add_layer(io, layer_id, pow2_at_least(read_size), pow2_at_least(write_size));
}
