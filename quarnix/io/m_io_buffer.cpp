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
// Once this much waits in the write buffer, a write passes it on at once
// (unless the layer below was found full since the last WRITE event): the
// bytes leave while they are still in the cache, and a large write does not
// pile up in the buffer before the first of it is sent.
constexpr size_t   flush_at           = 262144;
// Longest wait for the write buffer to drain when the user disconnects.
constexpr uint64_t flush_timeout_ms   = 10000;

// The write buffer: a ring, so that sending its start and appending at its
// end never move what waits in between. The block grows in powers of two up
// to the write limit; every byte that leaves it is wiped, as in M_buf.
struct ring {
    unsigned char *data;
    size_t         cap;  // 0 or a power of two
    size_t         head; // first waiting byte
    size_t         len;  // waiting bytes
};

void ring_wipe(ring *r, size_t from, size_t n)
{
    size_t first = M_MIN(n, r->cap - from);
    M_mem_set(r->data + from, 0xFF, first);
    if (n > first)
        M_mem_set(r->data, 0xFF, n - first);
}

// Room for n more bytes; false when the block cannot grow.
bool ring_reserve(ring *r, size_t n)
{
    if (r->len + n <= r->cap)
        return true;
    size_t cap = r->cap == 0 ? 1024 : r->cap;
    while (cap < r->len + n)
        cap <<= 1;
    auto *block = static_cast<unsigned char *>(M_malloc(cap));
    if (block == nullptr)
        return false;
    size_t first = M_MIN(r->len, r->cap - r->head);
    if (first > 0)
        M_mem_copy(block, r->data + r->head, first);
    if (r->len > first)
        M_mem_copy(block + first, r->data, r->len - first);
    M_free(r->data); // wipes the old block
    r->data = block;
    r->cap  = cap;
    r->head = 0;
    return true;
}

bool ring_add(ring *r, const unsigned char *buf, size_t n)
{
    if (!ring_reserve(r, n))
        return false;
    size_t tail  = (r->head + r->len) & (r->cap - 1);
    size_t first = M_MIN(n, r->cap - tail);
    M_mem_copy(r->data + tail, buf, first);
    if (n > first)
        M_mem_copy(r->data, buf + first, n - first);
    r->len += n;
    return true;
}

// The waiting bytes up to the end of the block.
const unsigned char *ring_front(const ring *r, size_t *n)
{
    *n = M_MIN(r->len, r->cap - r->head);
    return r->data + r->head;
}

void ring_drop(ring *r, size_t n)
{
    n = M_MIN(n, r->len);
    if (n == 0)
        return;
    ring_wipe(r, r->head, n);
    r->len -= n;
    r->head = r->len == 0 ? 0 : (r->head + n) & (r->cap - 1);
}

void ring_clear(ring *r)
{
    ring_drop(r, r->len);
}

struct buffer_handle {
    size_t           read_limit;
    M_buf_t         *rbuf;
    size_t           rcap;      // current refill target
    bool             grow;
    size_t           write_limit;
    ring             wbuf;
    bool             full;
    bool             lower_full; // the layer below took less than offered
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

bool flush(M_io_layer_t *layer);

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
    size_t have = h->wbuf.len;
    size_t take = *write_len;
    if (have + take >= h->write_limit) {
        take    = h->write_limit - have;
        h->full = true;
        if (take == 0)
            return M_IO_ERROR_WOULDBLOCK;
    }
    if (!ring_add(&h->wbuf, buf, take))
        return M_IO_ERROR_ERROR;
    *write_len = take;
    if (h->wbuf.len >= flush_at && !h->lower_full &&
        M_io_get_layer_state(io, layer->idx - 1) == M_IO_STATE_CONNECTED)
        flush(layer); // a failure below travels up as an event of its own
    if (h->wbuf.len > 0 || h->full)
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
    ring_clear(&h->wbuf);
    for (size_t i = layer->idx; i-- > 0;) {
        M_io_layer_t *below = io->layers[i];
        if (below->cb.cb_disconnect != nullptr && !below->cb.cb_disconnect(below))
            return;
    }
    M_io_user_softevent_add(io, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
}

// Sends what the layer below takes of the write buffer; false when nothing
// could be sent.
bool flush(M_io_layer_t *layer)
{
    buffer_handle *h    = hnd(layer);
    bool           sent = false;
    while (h->wbuf.len > 0) {
        size_t               want = 0;
        const unsigned char *p    = ring_front(&h->wbuf, &want);
        size_t               len  = want;
        M_io_error_t         err  = M_io_layer_write(M_io_layer_get_io(layer), layer->idx - 1, p, &len, nullptr);
        if (err != M_IO_ERROR_SUCCESS || len == 0) {
            h->lower_full = true;
            break;
        }
        ring_drop(&h->wbuf, len);
        sent = true;
        if (len < want) {
            h->lower_full = true;
            break;
        }
    }
    return sent;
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
        h->lower_full = false;
        if (h->wbuf.len == 0) {
            if (h->closing) {
                continue_disconnect(layer);
                return true;
            }
            return false;
        }
        if (!flush(layer))
            return true;
        if (h->closing) {
            if (h->wbuf.len == 0)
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
    if (h->write_limit == 0 || h->wbuf.len == 0 || M_io_get_event(io) == nullptr ||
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
    ring_clear(&h->wbuf);
    h->grow    = false;
    h->full       = false;
    h->lower_full = false;
    h->closing    = false;
    h->rcap    = read_floor;
    return true;
}

void buffer_destroy(M_io_layer_t *layer)
{
    buffer_handle *h = hnd(layer);
    buffer_unregister(layer);
    M_buf_cancel(h->rbuf);
    M_free(h->wbuf.data);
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
