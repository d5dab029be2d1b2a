// "NEO": the reader's I/O layer. Over USB HID a frame travels in reports of
// the connection's size whose first byte is the report type (1 whole frame,
// 2 first, 3 middle, 4 last; the last one zero-padded). Over BLE frames are
// written without response to the reader's write characteristic and replies
// arrive as notifications. Either way only whole frames with a plausible
// length field go up; the joining buffer stays bounded whatever arrives.
#include "devices/drivers/neo/qx_neo_int.hpp"

#include <quarnix/io.h>

#include <cstring>

namespace {

constexpr unsigned char k_prefix[NEO_FRAME_PREFIX_LEN + 1] = {'V', 'i', 'V', 'O', 't', 'e', 'c', 'h', '2', 0x00};
constexpr size_t        k_default_report = 64;
constexpr size_t        k_read_chunk     = 256;
// Output reports up to this size are built on the stack.
constexpr size_t        k_stack_report   = 256;

struct neo_layer {
    uint32_t     conn_type;
    char         err[256];
    uint32_t     err_flag;
    uint64_t     out_size;
    uint64_t     in_size;
    uint8_t      last_type;
    M_buf_t     *raw;
    M_buf_t     *join;
    M_buf_t     *msgs;
    M_buf_t     *packet;
    M_buf_t     *pending;
    uint32_t     first_packet;
    uint32_t     protocol;
    M_io_meta_t *write_meta;
    M_io_meta_t *notify_meta;
    bool         sizes_known;
    bool         ble_ready;
    bool         notify_pending; /* the notification request still to be made */
};

neo_layer *hnd(M_io_layer_t *layer) { return reinterpret_cast<neo_layer *>(M_io_layer_get_handle(layer)); }
size_t     below(M_io_layer_t *layer) { return M_io_layer_get_index(layer) - 1; }
bool       is_hid(const neo_layer *h) { return h->conn_type == QX_CONN_HID; }

const unsigned char *bytes_of(M_buf_t *b) { return reinterpret_cast<const unsigned char *>(M_buf_peek(b)); }

// Moves every whole frame at the front of the joining buffer to the message
// buffer; true when at least one moved. What cannot start a frame is
// dropped: with no prefix in sight only the last bytes that could begin one
// are kept.
bool extract_frames(neo_layer *h)
{
    bool moved = false;
    for (;;) {
        size_t               len = M_buf_len(h->join);
        const unsigned char *b   = bytes_of(h->join);
        size_t               at  = len;
        if (len >= sizeof(k_prefix)) {
            const unsigned char *f = static_cast<const unsigned char *>(
                M_mem_mem(b, len, k_prefix, sizeof(k_prefix)));
            if (f != nullptr)
                at = static_cast<size_t>(f - b);
        }
        if (at == len) {
            if (len > NEO_FRAME_PREFIX_LEN)
                M_buf_drop(h->join, len - NEO_FRAME_PREFIX_LEN);
            return moved;
        }
        M_buf_drop(h->join, at);
        len = M_buf_len(h->join);
        b   = bytes_of(h->join);
        if (len < NEO_FRAME_HEADER_LEN)
            return moved;
        size_t n = (static_cast<size_t>(b[12]) << 8) | b[13];
        if (n > NEO_FRAME_MAX_DATA) {
            M_buf_drop(h->join, sizeof(k_prefix));
            continue;
        }
        if (len < n + NEO_FRAME_OVERHEAD)
            return moved;
        M_buf_add_bytes(h->msgs, b, n + NEO_FRAME_OVERHEAD);
        M_buf_drop(h->join, n + NEO_FRAME_OVERHEAD);
        moved = true;
    }
}

void learn_sizes(M_io_layer_t *layer, neo_layer *h)
{
    if (h->sizes_known || !is_hid(h))
        return;
    size_t in = 0, out = 0;
    M_io_hid_get_max_report_sizes(M_io_layer_get_io(layer), &in, &out);
    // The transport counts a report's data without its id byte; the
    // report type travels as that id.
    h->in_size     = in != 0 ? in + 1 : k_default_report;
    h->out_size    = out != 0 ? out + 1 : k_default_report;
    h->sizes_known = true;
}

// Asks the transport for the notifications; a request it cannot take now
// ("would block") is made again at the next event.
void request_notify(M_io_layer_t *layer, neo_layer *h)
{
    size_t       zero = 0;
    M_io_error_t err  = M_io_layer_write(M_io_layer_get_io(layer), below(layer), nullptr, &zero, h->notify_meta);
    h->notify_pending = err == M_IO_ERROR_WOULDBLOCK;
}

void setup_ble(M_io_layer_t *layer, neo_layer *h)
{
    if (is_hid(h))
        return;
    if (h->ble_ready) {
        if (h->notify_pending)
            request_notify(layer, h);
        return;
    }
    h->ble_ready = true;
    M_io_t *io   = M_io_layer_get_io(layer);
    h->write_meta = M_io_meta_create();
    M_io_ble_meta_set_service(io, h->write_meta, NEO_BLE_SERVICE);
    M_io_ble_meta_set_characteristic(io, h->write_meta, NEO_BLE_WRITE_CHAR);
    M_io_ble_meta_set_write_type(io, h->write_meta, M_IO_BLE_WRITE_WITHOUT_RESPONSE);
    h->notify_meta = M_io_meta_create();
    M_io_ble_meta_set_service(io, h->notify_meta, NEO_BLE_SERVICE);
    M_io_ble_meta_set_characteristic(io, h->notify_meta, NEO_BLE_NOTIFY_CHAR);
    M_io_ble_meta_set_notify(io, h->notify_meta, true);
    M_io_ble_meta_set_write_type(io, h->notify_meta, M_IO_BLE_WRITE_NOTIFY_REQUEST);
    request_notify(layer, h);
}

// kind: "Error writing packet to", "Error reading message from" and such;
// "<kind> <connection> layer: <error>".
void set_error(neo_layer *h, const char *kind, M_io_error_t err)
{
    M_snprintf(h->err, sizeof(h->err), "%s %s layer: %s", kind, QX_conn_to_string(h->conn_type),
               M_io_error_string(err));
    h->err_flag = 1;
}

// Writes what is pending; false on an error (stored).
bool write_loop(M_io_layer_t *layer, neo_layer *h)
{
    M_io_t *io = M_io_layer_get_io(layer);
    if (!is_hid(h)) {
        while (M_buf_len(h->pending) != 0) {
            size_t n = M_buf_len(h->pending);
            size_t with = 0, without = 0;
            M_io_ble_get_max_write_sizes(io, &with, &without);
            if (without != 0 && n > without)
                n = without;
            M_io_error_t err = M_io_layer_write(io, below(layer), bytes_of(h->pending), &n, h->write_meta);
            if (err == M_IO_ERROR_WOULDBLOCK)
                return true;
            if (err != M_IO_ERROR_SUCCESS) {
                set_error(h, "Error writing message to", err);
                M_buf_truncate(h->pending, 0);
                return false;
            }
            M_buf_drop(h->pending, n);
        }
        return true;
    }
    while (M_buf_len(h->pending) != 0 || M_buf_len(h->packet) != 0) {
        if (M_buf_len(h->packet) == 0) {
            size_t pend = M_buf_len(h->pending);
            size_t data = static_cast<size_t>(h->out_size) - 1;
            if (pend < static_cast<size_t>(h->out_size)) {
                M_buf_add_byte(h->packet, h->first_packet ? 1 : 4);
                M_buf_add_bytes(h->packet, bytes_of(h->pending), pend);
                M_buf_add_fill(h->packet, 0, static_cast<size_t>(h->out_size) - 1 - pend);
                M_buf_truncate(h->pending, 0);
            } else {
                M_buf_add_byte(h->packet, h->first_packet ? 2 : 3);
                M_buf_add_bytes(h->packet, bytes_of(h->pending), data);
                M_buf_drop(h->pending, data);
            }
            h->first_packet = 0;
        }
        size_t       n   = M_buf_len(h->packet);
        M_io_error_t err = M_io_layer_write(io, below(layer), bytes_of(h->packet), &n, nullptr);
        if (err == M_IO_ERROR_WOULDBLOCK)
            return true;
        if (err != M_IO_ERROR_SUCCESS) {
            set_error(h, "Error writing packet to", err);
            M_buf_truncate(h->packet, 0);
            M_buf_truncate(h->pending, 0);
            return false;
        }
        M_buf_drop(h->packet, n);
    }
    return true;
}

// A new frame over HID: its reports are built on the stack and written
// straight away; from the first one the layer below does not take whole,
// the rest waits in the packet and pending buffers for the write loop, just
// as a frame queued there whole. False on an error (stored).
bool write_reports(M_io_layer_t *layer, neo_layer *h, const unsigned char *buf, size_t len)
{
    M_io_t       *io   = M_io_layer_get_io(layer);
    const size_t  size = static_cast<size_t>(h->out_size);
    const size_t  down = below(layer);
    unsigned char rep[k_stack_report];
    size_t        off  = 0;
    bool          ok   = true;
    h->first_packet    = 0;
    while (off < len) {
        size_t pend = len - off;
        size_t data;
        if (pend < size) {
            rep[0] = off == 0 ? 1 : 4;
            data   = pend;
            std::memcpy(rep + 1, buf + off, pend);
            std::memset(rep + 1 + pend, 0, size - 1 - pend);
        } else {
            rep[0] = off == 0 ? 2 : 3;
            data   = size - 1;
            std::memcpy(rep + 1, buf + off, data);
        }
        off += data;
        size_t       n   = size;
        M_io_error_t err = M_io_layer_write(io, down, rep, &n, nullptr);
        if (err == M_IO_ERROR_SUCCESS && n == size)
            continue;
        if (err != M_IO_ERROR_SUCCESS && err != M_IO_ERROR_WOULDBLOCK) {
            set_error(h, "Error writing packet to", err);
            ok = false;
            break;
        }
        M_buf_add_bytes(h->packet, err == M_IO_ERROR_WOULDBLOCK ? rep : rep + n,
                        err == M_IO_ERROR_WOULDBLOCK ? size : size - n);
        M_buf_add_bytes(h->pending, buf + off, len - off);
        // A report only partly taken is finished at once, as the loop does.
        if (err == M_IO_ERROR_SUCCESS)
            ok = write_loop(layer, h);
        break;
    }
    M_mem_set(rep, 0, size);
    return ok;
}

// Takes one input report of in_size bytes; true when a whole frame went to
// the message buffer.
bool take_report(neo_layer *h, const unsigned char *r)
{
    const size_t size    = static_cast<size_t>(h->in_size);
    bool         got     = false;
    uint8_t      type    = r[0];
    bool         joining = h->last_type == 2 || h->last_type == 3;
    switch (type) {
        case 1:
        case 2:
            if (joining)
                M_buf_truncate(h->join, 0);
            M_buf_add_bytes(h->join, r + 1, size - 1);
            break;
        case 3:
            if (!joining) {
                type = 0; // out of sequence: dropped
            } else if (M_buf_len(h->join) + size - 1 >= NEO_FRAME_MAX_LEN) {
                // A frame still unfinished past the largest frame is
                // junk: dropped with the rest of its reports.
                M_buf_truncate(h->join, 0);
                type = 0;
            } else {
                M_buf_add_bytes(h->join, r + 1, size - 1);
            }
            break;
        case 4:
            if (joining)
                M_buf_add_bytes(h->join, r + 1, size - 1);
            else
                type = 0;
            break;
        default:
            M_buf_add_bytes(h->join, r + 1, size - 1);
            // Bytes of no known report type join nothing: kept bounded.
            if (M_buf_len(h->join) > NEO_FRAME_MAX_LEN)
                got |= extract_frames(h);
            break;
    }
    if (type == 1 || type == 4)
        got |= extract_frames(h);
    h->last_type = type;
    return got;
}

// Takes report bytes as they arrive, in any pieces: whole reports straight
// from the input, a report cut between two reads gathered in the raw
// buffer. True when a whole frame went to the message buffer.
bool take_reports(neo_layer *h, const unsigned char *p, size_t n)
{
    const size_t size = static_cast<size_t>(h->in_size);
    bool         got  = false;
    size_t       have = M_buf_len(h->raw);
    if (have != 0) {
        size_t take = size - have < n ? size - have : n;
        M_buf_add_bytes(h->raw, p, take);
        p += take;
        n -= take;
        if (have + take < size)
            return false;
        got |= take_report(h, bytes_of(h->raw));
        M_buf_truncate(h->raw, 0);
    }
    for (; n >= size; p += size, n -= size)
        got |= take_report(h, p);
    if (n != 0)
        M_buf_add_bytes(h->raw, p, n);
    return got;
}

bool read_event(M_io_layer_t *layer, neo_layer *h, M_event_type_t *type)
{
    M_io_t       *io  = M_io_layer_get_io(layer);
    bool          got = false;
    M_io_error_t  err = M_IO_ERROR_SUCCESS;
    unsigned char chunk[k_read_chunk];
    for (;;) {
        size_t n = sizeof(chunk);
        err      = M_io_layer_read(io, below(layer), chunk, &n, is_hid(h) ? nullptr : h->notify_meta);
        if (err != M_IO_ERROR_SUCCESS)
            break;
        if (n == 0) {
            if (is_hid(h))
                break;
            continue; // a notification switch or such, no data
        }
        if (is_hid(h)) {
            got |= take_reports(h, chunk, n);
        } else {
            M_buf_add_bytes(h->join, chunk, n);
            got |= extract_frames(h);
        }
    }
    if (err != M_IO_ERROR_WOULDBLOCK && err != M_IO_ERROR_SUCCESS) {
        set_error(h, is_hid(h) ? "Error reading packet from" : "Error reading message from", err);
        *type = err == M_IO_ERROR_DISCONNECT ? M_EVENT_TYPE_DISCONNECTED : M_EVENT_TYPE_ERROR;
        return false;
    }
    return !got;
}

bool l_init(M_io_layer_t *) { return true; }

M_io_error_t l_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    neo_layer *h = hnd(layer);
    if (h == nullptr || buf == nullptr || read_len == nullptr || *read_len == 0)
        return M_IO_ERROR_INVALID;
    size_t n = M_buf_len(h->msgs);
    if (n == 0)
        return M_IO_ERROR_WOULDBLOCK;
    if (n > *read_len)
        n = *read_len;
    M_mem_copy(buf, M_buf_peek(h->msgs), n);
    M_buf_drop(h->msgs, n);
    *read_len = n;
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t l_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *)
{
    neo_layer *h = hnd(layer);
    if (h == nullptr || buf == nullptr || write_len == nullptr || *write_len == 0)
        return M_IO_ERROR_INVALID;
    if (M_buf_len(h->packet) != 0 || M_buf_len(h->pending) != 0)
        return M_IO_ERROR_WOULDBLOCK;
    learn_sizes(layer, h);
    setup_ble(layer, h);
    if (is_hid(h) && h->out_size <= k_stack_report)
        return write_reports(layer, h, buf, *write_len) ? M_IO_ERROR_SUCCESS : M_IO_ERROR_ERROR;
    M_buf_add_bytes(h->pending, buf, *write_len);
    h->first_packet = 1;
    if (!write_loop(layer, h))
        return M_IO_ERROR_ERROR;
    return M_IO_ERROR_SUCCESS;
}

bool l_process(M_io_layer_t *layer, M_event_type_t *type)
{
    neo_layer *h = hnd(layer);
    if (h == nullptr)
        return false;
    if (*type == M_EVENT_TYPE_CONNECTED || *type == M_EVENT_TYPE_READ || *type == M_EVENT_TYPE_WRITE)
        learn_sizes(layer, h);
    if (*type == M_EVENT_TYPE_CONNECTED || *type == M_EVENT_TYPE_READ || *type == M_EVENT_TYPE_WRITE)
        setup_ble(layer, h);
    switch (*type) {
        case M_EVENT_TYPE_WRITE:
            if (!write_loop(layer, h))
                *type = M_EVENT_TYPE_ERROR;
            return false;
        case M_EVENT_TYPE_READ:
            return read_event(layer, h, type);
        default:
            return false;
    }
}

void l_unregister(M_io_layer_t *) {}

void free_handle(neo_layer *h)
{
    M_buf_cancel(h->raw);
    M_buf_cancel(h->join);
    M_buf_cancel(h->msgs);
    M_buf_cancel(h->packet);
    M_buf_cancel(h->pending);
    M_io_meta_destroy(h->write_meta);
    M_io_meta_destroy(h->notify_meta);
    M_free(h);
}

void l_destroy(M_io_layer_t *layer)
{
    neo_layer *h = hnd(layer);
    if (h != nullptr)
        free_handle(h);
}

bool l_errormsg(M_io_layer_t *layer, char *error, size_t err_len)
{
    neo_layer *h = hnd(layer);
    if (h == nullptr || !h->err_flag || h->err[0] == '\0')
        return false;
    M_str_cpy(error, err_len, h->err);
    return true;
}

} // namespace

extern "C" bool neo_add_io_layer(M_io_t *io, uint32_t conn_type)
{
    if (io == nullptr)
        return false;
    auto *h      = static_cast<neo_layer *>(M_malloc_zero(sizeof(neo_layer)));
    h->conn_type = conn_type;
    h->out_size  = k_default_report;
    h->in_size   = k_default_report;
    h->protocol  = NEO_PROTOCOL_NEO2;
    h->raw       = M_buf_create();
    h->join      = M_buf_create();
    h->msgs      = M_buf_create();
    h->packet    = M_buf_create();
    h->pending   = M_buf_create();
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, l_init);
    M_io_callbacks_reg_read(cbs, l_read);
    M_io_callbacks_reg_write(cbs, l_write);
    M_io_callbacks_reg_processevent(cbs, l_process);
    M_io_callbacks_reg_unregister(cbs, l_unregister);
    M_io_callbacks_reg_destroy(cbs, l_destroy);
    M_io_callbacks_reg_errormsg(cbs, l_errormsg);
    M_io_layer_t *layer = M_io_layer_add(io, QX_NEO_LAYER_NAME, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        free_handle(h);
        return false;
    }
    return true;
}

extern "C" size_t neo_io_layer_held(M_io_t *io)
{
    M_io_layer_t *layer = M_io_layer_acquire(io, SIZE_MAX, QX_NEO_LAYER_NAME);
    if (layer == nullptr)
        return 0;
    neo_layer *h = hnd(layer);
    size_t     n = M_buf_len(h->raw) + M_buf_len(h->join) + M_buf_len(h->msgs) + M_buf_len(h->packet) +
               M_buf_len(h->pending);
    M_io_layer_release(layer);
    return n;
}
