// The two io layers that carry NGA frames: "IDTECH_HID" (reports with a
// continuation bit) and "IDTECH_SERIAL" (cuts a byte stream into whole
// frames). Both hand up whole frames only and keep none whose payload is
// longer than QX_NGA_MAX_MESSAGE bytes.
#include "devices/drivers/idtech/qx_idtech_int.hpp"

#include <quarnix/base.h>
#include <quarnix/io.h>

#include <cstring>

namespace {

constexpr size_t k_default_report = 65;
constexpr size_t k_serial_chunk   = 1024;

using zorvane::idtech::hid_state;
using hid_layer = hid_state;

struct serial_layer {
    M_buf_t *in;
    M_buf_t *completed;
};

template <typename T>
T *hnd(M_io_layer_t *layer)
{
    return reinterpret_cast<T *>(M_io_layer_get_handle(layer));
}

size_t below(M_io_layer_t *layer) { return M_io_layer_get_index(layer) - 1; }

bool layer_init(M_io_layer_t *) { return true; }
void layer_unregister(M_io_layer_t *) {}

// A frame of n bytes is whole: its length field plus 6.
bool frame_len_matches(const unsigned char *p, size_t n)
{
    if (n < 6)
        return false;
    size_t l = static_cast<size_t>(p[1]) | (static_cast<size_t>(p[2]) << 8);
    return n == l + 6;
}

// The largest message kept: a payload of QX_NGA_MAX_MESSAGE in its frame.
constexpr size_t k_max_frame = QX_NGA_MAX_MESSAGE + 6;

void hid_take_report(hid_layer *h, const unsigned char *rep)
{
    size_t n    = rep[1] & 0x7F;
    bool   more = (rep[1] & 0x80) != 0;
    if (n > h->in_size - 2 || h->asm_len + n > k_max_frame)
        h->discarding = true;
    if (h->discarding) {
        M_buf_truncate(h->completed, h->ready);
        h->asm_len = 0;
        if (!more)
            h->discarding = false;
        return;
    }
    // Assembled in place behind the whole messages.
    M_buf_add_bytes(h->completed, rep + 2, n);
    h->asm_len += n;
    if (more)
        return;
    const unsigned char *msg = reinterpret_cast<const unsigned char *>(M_buf_peek(h->completed)) + h->ready;
    if (!h->size_check || frame_len_matches(msg, h->asm_len))
        h->ready += h->asm_len;
    else
        M_buf_truncate(h->completed, h->ready);
    h->asm_len = 0;
}

bool hid_process(M_io_layer_t *layer, M_event_type_t *type)
{
    auto   *h  = hnd<hid_layer>(layer);
    M_io_t *io = M_io_layer_get_io(layer);
    if (*type == M_EVENT_TYPE_CONNECTED) {
        size_t in = 0, out = 0;
        M_io_hid_get_max_report_sizes(io, &in, &out);
        h->in_size  = in == 0 ? k_default_report : in + 1;
        h->out_size = out == 0 ? k_default_report : out + 1;
        return false;
    }
    if (*type != M_EVENT_TYPE_READ)
        return false;
    unsigned char chunk[1024];
    for (;;) {
        size_t n = sizeof(chunk);
        if (M_io_layer_read(io, below(layer), chunk, &n, nullptr) != M_IO_ERROR_SUCCESS || n == 0)
            break;
        zorvane::idtech::hid_feed(h, chunk, n);
    }
    return h->ready == 0;
}

M_io_error_t hid_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    auto *h = hnd<hid_layer>(layer);
    if (buf == nullptr || read_len == nullptr || *read_len == 0)
        return M_IO_ERROR_INVALID;
    if (h->ready == 0)
        return M_IO_ERROR_WOULDBLOCK;
    size_t take = h->ready < *read_len ? h->ready : *read_len;
    M_mem_copy(buf, M_buf_peek(h->completed), take);
    M_buf_drop(h->completed, take);
    h->ready -= take;
    *read_len = take;
    return M_IO_ERROR_SUCCESS;
}

// Cuts the message into reports of `size` bytes and writes them below; a
// template so that the usual report size is a constant.
template <size_t Fixed>
M_io_error_t hid_write_reports(M_io_t *io, size_t down, size_t size, const unsigned char *buf, size_t total,
                               size_t *done_out)
{
    if (Fixed != 0)
        size = Fixed;
    const size_t   cap  = size - 2;
    size_t         done = 0;
    M_io_error_t   err  = M_IO_ERROR_SUCCESS;
    unsigned char  rep[Fixed != 0 ? Fixed : 256];
    unsigned char *r = size <= sizeof(rep) ? rep : static_cast<unsigned char *>(M_malloc(size));
    r[0]             = 0x00;
    while (done < total) {
        size_t piece = total - done < cap ? total - done : cap;
        r[1]         = static_cast<unsigned char>(piece | (done + piece < total ? 0x80 : 0x00));
        if (piece == cap) {
            std::memcpy(r + 2, buf + done, Fixed != 0 ? Fixed - 2 : cap);
        } else {
            std::memcpy(r + 2, buf + done, piece);
            std::memset(r + 2 + piece, 0, cap - piece);
        }
        size_t n = size;
        err      = M_io_layer_write(io, down, r, &n, nullptr);
        if (err != M_IO_ERROR_SUCCESS)
            break;
        if (n != size) {
            err = M_IO_ERROR_ERROR;
            break;
        }
        done += piece;
    }
    if (r != rep) {
        M_mem_set(r, 0, size);
        M_free(r);
    }
    *done_out = done;
    return err;
}

M_io_error_t hid_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *)
{
    auto *h = hnd<hid_layer>(layer);
    if (buf == nullptr || write_len == nullptr)
        return M_IO_ERROR_INVALID;
    M_io_t      *io   = M_io_layer_get_io(layer);
    size_t       done = 0;
    M_io_error_t err  = h->out_size == k_default_report
                            ? hid_write_reports<k_default_report>(io, below(layer), h->out_size, buf, *write_len, &done)
                            : hid_write_reports<0>(io, below(layer), h->out_size, buf, *write_len, &done);
    if (done == 0)
        return err == M_IO_ERROR_SUCCESS ? M_IO_ERROR_ERROR : err;
    *write_len = done;
    return M_IO_ERROR_SUCCESS;
}

void hid_destroy(M_io_layer_t *layer)
{
    auto *h = hnd<hid_layer>(layer);
    if (h == nullptr)
        return;
    zorvane::idtech::hid_state_free(h);
    M_free(h);
}

// The offset of the first whole, well-formed frame (length, ETX and both
// check bytes right) at or after from; len when there is none.
size_t serial_next_frame(const unsigned char *p, size_t len, size_t from)
{
    for (size_t i = from; i + 6 <= len; i++) {
        if (p[i] != QX_NGA_STX)
            continue;
        size_t l = static_cast<size_t>(p[i + 1]) | (static_cast<size_t>(p[i + 2]) << 8);
        if (l > QX_NGA_MAX_MESSAGE || i + l + 6 > len || p[i + l + 5] != QX_NGA_ETX)
            continue;
        unsigned char lrc = 0;
        unsigned char sum = 0;
        for (size_t k = 0; k < l; k++) {
            lrc = static_cast<unsigned char>(lrc ^ p[i + 3 + k]);
            sum = static_cast<unsigned char>(sum + p[i + 3 + k]);
        }
        if (lrc == p[i + 3 + l] && sum == p[i + 4 + l])
            return i;
    }
    return len;
}

// The offset of the first frame start at or after from whose frame has not
// all come yet (an STX and, as far as they came, a length it may have);
// len when there is none.
size_t serial_next_start(const unsigned char *p, size_t len, size_t from)
{
    for (size_t i = from; i < len; i++) {
        if (p[i] != QX_NGA_STX)
            continue;
        if (i + 3 > len)
            return i;
        size_t l = static_cast<size_t>(p[i + 1]) | (static_cast<size_t>(p[i + 2]) << 8);
        if (l <= QX_NGA_MAX_MESSAGE && i + l + 6 > len)
            return i;
    }
    return len;
}

// Serial: whole frames out of the byte stream. A frame cut short (the line
// lost its end) is known once as many bytes as its length field says have
// come and its ETX is not where it belongs; a whole frame after its start
// is then kept, not thrown away with it (the reader writes one frame after
// the other, never one inside another), and so is the start of one still
// coming. A frame still coming is waited for: its payload may hold bytes
// that read as a whole frame.
void serial_cut(M_buf_t *in, M_buf_t *completed)
{
    while (M_buf_len(in) >= 3) {
        const unsigned char *p   = reinterpret_cast<const unsigned char *>(M_buf_peek(in));
        size_t               len = M_buf_len(in);
        size_t               l   = static_cast<size_t>(p[1]) | (static_cast<size_t>(p[2]) << 8);
        if (p[0] != QX_NGA_STX || l > QX_NGA_MAX_MESSAGE) {
            M_buf_truncate(in, 0);
            return;
        }
        if (len < l + 6)
            return;
        if (p[l + 5] != QX_NGA_ETX) {
            size_t at = serial_next_frame(p, len, 1);
            if (at == len)
                at = serial_next_start(p, len, 1);
            if (at < len) {
                M_buf_drop(in, at);
                continue;
            }
            M_buf_truncate(in, 0);
            return;
        }
        M_buf_add_bytes(completed, p, l + 6);
        M_buf_drop(in, l + 6);
    }
}

bool serial_process(M_io_layer_t *layer, M_event_type_t *type)
{
    if (*type != M_EVENT_TYPE_READ)
        return false;
    auto         *s  = hnd<serial_layer>(layer);
    M_io_t       *io = M_io_layer_get_io(layer);
    unsigned char chunk[k_serial_chunk];
    for (;;) {
        size_t n = sizeof(chunk);
        if (M_io_layer_read(io, below(layer), chunk, &n, nullptr) != M_IO_ERROR_SUCCESS)
            break;
        zorvane::idtech::serial_feed(s->in, s->completed, chunk, n);
        if (n < sizeof(chunk))
            break;
    }
    return M_buf_len(s->completed) == 0;
}

M_io_error_t serial_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    auto *s = hnd<serial_layer>(layer);
    if (buf == nullptr || read_len == nullptr || *read_len == 0)
        return M_IO_ERROR_INVALID;
    size_t have = M_buf_len(s->completed);
    if (have == 0)
        return M_IO_ERROR_WOULDBLOCK;
    size_t take = have < *read_len ? have : *read_len;
    M_mem_copy(buf, M_buf_peek(s->completed), take);
    M_buf_drop(s->completed, take);
    *read_len = take;
    return M_IO_ERROR_SUCCESS;
}

void serial_destroy(M_io_layer_t *layer)
{
    auto *s = hnd<serial_layer>(layer);
    if (s == nullptr)
        return;
    M_buf_cancel(s->in);
    M_buf_cancel(s->completed);
    M_free(s);
}

// Runs fn on the handle of every layer of this name.
template <typename T, typename F>
void each_layer(M_io_t *io, const char *name, F fn)
{
    if (io == nullptr)
        return;
    size_t count = M_io_layer_count(io);
    for (size_t i = 0; i < count; i++) {
        if (!M_str_eq(M_io_layer_name(io, i), name))
            continue;
        M_io_layer_t *layer = M_io_layer_acquire(io, i, name);
        if (layer == nullptr)
            continue;
        fn(hnd<T>(layer));
        M_io_layer_release(layer);
    }
}

} // namespace

namespace zorvane::idtech {

void hid_state_init(hid_state *h)
{
    h->raw        = M_buf_create();
    h->ready      = 0;
    h->asm_len    = 0;
    h->completed  = M_buf_create();
    h->discarding = false;
    h->size_check = true;
    h->in_size    = k_default_report;
    h->out_size   = k_default_report;
}

void hid_state_free(hid_state *h)
{
    M_buf_cancel(h->raw);
    M_buf_cancel(h->completed);
    h->raw       = nullptr;
    h->completed = nullptr;
}

void hid_state_reset(hid_state *h)
{
    M_buf_truncate(h->raw, 0);
    M_buf_truncate(h->completed, 0);
    h->ready      = 0;
    h->asm_len    = 0;
    h->discarding = false;
}

void hid_feed(hid_state *h, const unsigned char *bytes, size_t len)
{
    const size_t size = h->in_size;
    size_t       raw  = M_buf_len(h->raw);
    while (len > 0) {
        if (raw == 0 && len >= size) {
            // A whole report in the input: no need to gather it first.
            hid_take_report(h, bytes);
            bytes += size;
            len -= size;
            continue;
        }
        size_t n = len < size - raw ? len : size - raw;
        M_buf_add_bytes(h->raw, bytes, n);
        bytes += n;
        len -= n;
        raw += n;
        if (raw == size) {
            hid_take_report(h, reinterpret_cast<const unsigned char *>(M_buf_peek(h->raw)));
            M_buf_truncate(h->raw, 0);
            raw = 0;
        }
    }
}

void serial_feed(M_buf_t *in, M_buf_t *completed, const unsigned char *bytes, size_t len)
{
    M_buf_add_bytes(in, bytes, len);
    serial_cut(in, completed);
}

} // namespace zorvane::idtech

extern "C" {

bool QX_idtech_add_hid_composer(M_io_t *io)
{
    if (io == nullptr)
        return false;
    auto *h = static_cast<hid_layer *>(M_malloc_zero(sizeof(hid_layer)));
    zorvane::idtech::hid_state_init(h);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, layer_init);
    M_io_callbacks_reg_read(cbs, hid_read);
    M_io_callbacks_reg_write(cbs, hid_write);
    M_io_callbacks_reg_processevent(cbs, hid_process);
    M_io_callbacks_reg_unregister(cbs, layer_unregister);
    M_io_callbacks_reg_destroy(cbs, hid_destroy);
    M_io_layer_t *layer = M_io_layer_add(io, QX_IDTECH_HID_LAYER, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        zorvane::idtech::hid_state_free(h);
        M_free(h);
        return false;
    }
    return true;
}

void QX_idtech_hid_composer_reset(M_io_t *io)
{
    each_layer<hid_layer>(io, QX_IDTECH_HID_LAYER, [](hid_layer *h) { zorvane::idtech::hid_state_reset(h); });
}

void QX_idtech_hid_composer_set_size_check(M_io_t *io, bool on)
{
    each_layer<hid_layer>(io, QX_IDTECH_HID_LAYER, [on](hid_layer *h) { h->size_check = on; });
}

bool QX_idtech_add_serial_composer(M_io_t *io)
{
    if (io == nullptr)
        return false;
    auto *s      = static_cast<serial_layer *>(M_malloc_zero(sizeof(serial_layer)));
    s->in        = M_buf_create();
    s->completed = M_buf_create();
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, layer_init);
    M_io_callbacks_reg_read(cbs, serial_read);
    M_io_callbacks_reg_processevent(cbs, serial_process);
    M_io_callbacks_reg_unregister(cbs, layer_unregister);
    M_io_callbacks_reg_destroy(cbs, serial_destroy);
    M_io_layer_t *layer = M_io_layer_add(io, QX_IDTECH_SERIAL_LAYER, reinterpret_cast<M_io_handle_t *>(s), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        M_buf_cancel(s->in);
        M_buf_cancel(s->completed);
        M_free(s);
        return false;
    }
    return true;
}

void QX_idtech_serial_composer_reset(M_io_t *io)
{
    each_layer<serial_layer>(io, QX_IDTECH_SERIAL_LAYER, [](serial_layer *s) {
        M_buf_truncate(s->in, 0);
        M_buf_truncate(s->completed, 0);
    });
}

void QX_idtech_reset_layers(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    if (dev->io_lock != nullptr)
        M_thread_mutex_lock(dev->io_lock);
    QX_idtech_hid_composer_reset(dev->io);
    QX_idtech_serial_composer_reset(dev->io);
    if (dev->io_lock != nullptr)
        M_thread_mutex_unlock(dev->io_lock);
}

} // extern "C"
