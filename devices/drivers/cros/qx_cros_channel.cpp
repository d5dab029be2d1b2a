// "CROS_CHANNEL": the transport handshake of BBPOS readers (HID, serial,
// Bluetooth and accessory streams, BLE) and the channel packets that carry
// CrOS messages: blocks of at most the reader's receive size, per-block
// ACKs for messages of several blocks, NAKs and resends.
//
// Packet: flags (bit 6 resend, bits 0-2 NAK code), block information (bits
// 4-7 block count - 1, bits 0-3 block index), payload length (2 bytes,
// big-endian), payload, CRC-8 over everything before it. On HID each packet
// follows report id 0x01 and is padded to the report size.
#include "devices/drivers/cros/qx_cros_int.hpp"

#include <quarnix/io/m_io_ble.h>
#include <quarnix/io/m_io_hid.h>

#include <cstdarg>

namespace zorvane::cros {
namespace {

constexpr uint64_t k_handshake_ms = 10000;
constexpr uint64_t k_resend_ms    = 2000;
// How long a message written behind a single-block one waits when nothing
// the reader sends shows it took the first. A reader answers a bad block
// with a NAK as soon as it has read it, before it sends anything else: the
// NAK is back within one round trip of the link, a few milliseconds on USB
// HID, and then answers the one message in flight. Most waits end earlier
// (the reader's answer to a request, its next message after an
// acknowledgement); this one is what an acknowledgement followed at once by
// a request costs. A NAK that comes later still brings the message again
// (see k_late_nak_ms).
constexpr uint64_t k_nak_window_ms = 50;
// Interval of the clock that tells how long ago the last message went out
// (read by the flows that wait for an answer from that moment).
constexpr uint64_t k_out_clock_ms = 3600000;
constexpr unsigned k_max_resends  = 5;
constexpr size_t   k_queue_max    = 32;
// How late a NAK of a single-block message may come once the host has
// written more behind it: as long as the layer waits for the reader's ACK
// of a block of a longer message before it sends it again. A NAK that
// comes later answers the last message only.
constexpr uint64_t k_late_nak_ms = k_resend_ms;
// Single-block messages kept for a NAK that may still come (see below). A
// reader that said nothing while the host wrote this many has long stopped
// reading; the oldest goes.
constexpr size_t   k_unconfirmed_max = 8;
// How long a NAK that may answer a host request waits for the reader's
// answer to it before the request goes again. A NAK carries no command: it
// may be of a damaged copy (the reader took nothing and waits for the
// request again) or a stray one after the reader took the request (then a
// copy would be a second request, which the reader acts on). A reader
// answers a request it took at once, so its answer within this time shows
// the NAK was not of the request, and its silence that it never had it. A
// late NAK (k_late_nak_ms) and this wait end well within the 5 s a flow
// gives the reader for its answer.
constexpr uint64_t k_nak_tie_ms = 1000;
// Interval of the layer's clock (departure times of kept messages); it
// starts over when it runs out, and what went out before then counts as
// long out.
constexpr uint64_t k_clock_ms = M_EVENT_TIMER_MAX_MS;
constexpr size_t   k_read_chunk   = 128;

enum { ST_START = 0, ST_BLE_NOTIFY = 1, ST_BT_REPLY = 2, ST_FINAL = 3, ST_CONNECTED = 4, ST_ERROR = 5 };
enum { KIND_DATA = 0, KIND_RESEND = 1, KIND_ACK = 2, KIND_NAK = 3 };

constexpr const char *k_hid_init    = "00000006D0000000006DCC";
constexpr const char *k_serial_init = "00000008D0000000020100DFC1";
constexpr const char *k_bt_init1    = "5507003F000003E801CE";
constexpr const char *k_bt_init2    = "AA508000031003E84BBB";
constexpr unsigned char k_bt_reply[10] = {0x66, 0x07, 0x00, 0x3F, 0x00, 0x00, 0x03, 0xE8, 0x01, 0xBD};
constexpr unsigned char k_bt_noise[10] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10, 0x00, 0x00, 0x00, 0x00};

struct chan {
    uint32_t         conn;
    unsigned         block_size;
    bool             step_flag;    // the first half of a two-part step is out
    bool             started;      // the handshake has begun
    int              state;
    char             err[256];
    M_event_timer_t *timer;
    unsigned         resends;
    size_t           hid_in;
    size_t           hid_out;
    M_io_meta_t     *ble_read_meta;
    M_io_meta_t     *ble_write_meta;
    M_buf_t         *raw;
    M_buf_t         *collect;
    unsigned         expect_idx;
    M_buf_t         *rbuf;
    M_buf_t         *pkt;
    int              pkt_kind;
    M_buf_t         *out_msg;
    M_buf_t         *saved;
    // The single-block messages sent since the reader last showed that it
    // took what the host sent, oldest first, each as on the wire with its
    // resend flag. The reader does not ACK a single block and a NAK does
    // not say which block it answers: a NAK that comes after the next one
    // went out may be a late NAK of an earlier one, and a reader that NAKed
    // one takes nothing else until it comes again. So a NAK brings again,
    // in order, each that it may answer (see resend_kept); the resend flag
    // tells the reader a copy of one it already has.
    M_list_bin      *unconfirmed;
    M_list_u64      *unconfirmed_at; // when each went out, on the layer's clock
    M_event_timer_t *clock;          // runs from the connection: now_ms()
    // While the last one is new (the window after it went out, ended early
    // by what the reader sends), messages written after it wait here, in
    // order, and go out one by one: a NAK in that time answers the one
    // message in flight, and only that one goes again.
    M_event_timer_t *hold_timer;
    M_event_timer_t *out_clock;    // started when a message went out whole
    bool             hold;
    unsigned         held_cmd;     // command code of that message
    M_list_bin      *waiting;      // whole messages written meanwhile
    // A NAK that may answer a host request the reader may have taken: what
    // it may answer (the newest nak_of kept messages, and the saved block
    // when there is one) goes again only when the reader has not answered
    // the request by the time nak_timer runs out. Nothing else goes out
    // meanwhile.
    M_event_timer_t *nak_timer;
    bool             nak_wait;
    size_t           nak_of;
    unsigned         nak_code;
    M_buf_t         *last_in;      // payload of the last single-block message taken from the reader
    bool             nak_sent;     // a NAK went out since then (a resend of it is then the first good copy)
    unsigned         blk_counter;
    unsigned         blk_total;
    M_list_bin      *queue;
    M_buf_t         *init_out;    // handshake bytes still to write
    int              init_next;   // state once they are out
    M_io_t          *io;
    QX_dev_t        *dev;         // the device whose log takes the layer's notes (may be NULL)
};

chan *hnd(M_io_layer_t *layer) { return reinterpret_cast<chan *>(M_io_layer_get_handle(layer)); }
size_t below(M_io_layer_t *layer) { return M_io_layer_get_index(layer) - 1; }
bool   is_ble(const chan *h) { return h->conn == QX_CONN_BLE || h->conn == QX_CONN_BLESRV; }
bool   is_hid(const chan *h) { return h->conn == QX_CONN_HID; }

void stop_timer(chan *h)
{
    if (h->timer != nullptr)
        M_event_timer_stop(h->timer);
}
void stop_hold(chan *h)
{
    h->hold = false;
    if (h->hold_timer != nullptr)
        M_event_timer_stop(h->hold_timer);
}
void stop_nak_wait(chan *h)
{
    h->nak_wait = false;
    if (h->nak_timer != nullptr)
        M_event_timer_stop(h->nak_timer);
}
void start_timer(chan *h, uint64_t ms)
{
    if (h->timer != nullptr)
        M_event_timer_start(h->timer, ms);
}

// Ends the connection: state 5, the text for the error-message callback and
// an error event for the layers above.
void fail(M_io_layer_t *layer, chan *h, M_io_error_t ioerr, const char *fmt, ...) M_PRINTF(4, 5);
void fail(M_io_layer_t *layer, chan *h, M_io_error_t ioerr, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(h->err, sizeof(h->err), fmt, ap);
    va_end(ap);
    h->state = ST_ERROR;
    stop_timer(h);
    stop_hold(h);
    stop_nak_wait(h);
    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, ioerr);
}

const char *conn_name(uint32_t conn) { return QX_conn_to_string(conn); }

// A note in the device's log (none without a device).
void note(const chan *h, uint32_t level, const char *fmt, ...) M_PRINTF(3, 4);
void note(const chan *h, uint32_t level, const char *fmt, ...)
{
    if (h->dev == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    QX_dev_log_ap(h->dev, level, fmt, ap);
    va_end(ap);
}

void clear_meta_if(M_io_meta_t **m)
{
    if (*m != nullptr)
        M_io_meta_destroy(*m);
    *m = nullptr;
}

// Reads one chunk from below: BLE keeps data reads only (others are read
// and dropped, *got 0).
M_io_error_t read_below(M_io_layer_t *layer, chan *h, unsigned char *buf, size_t *len, M_io_meta_t *meta)
{
    if (!is_ble(h))
        return M_io_layer_read(h->io, below(layer), buf, len, nullptr);
    M_io_meta_t *m   = meta != nullptr ? meta : M_io_meta_create();
    M_io_error_t err = M_io_layer_read(h->io, below(layer), buf, len, m);
    if (err == M_IO_ERROR_SUCCESS && M_io_ble_meta_get_read_type(h->io, m) != M_IO_BLE_READ_DATA)
        *len = 0;
    if (meta == nullptr)
        M_io_meta_destroy(m);
    return err;
}

// Everything readable into the raw buffer; the result that ended reading.
M_io_error_t fill_raw(M_io_layer_t *layer, chan *h)
{
    for (;;) {
        unsigned char buf[k_read_chunk];
        size_t        len = sizeof(buf);
        M_io_error_t  err = read_below(layer, h, buf, &len, nullptr);
        if (err != M_IO_ERROR_SUCCESS)
            return err;
        M_buf_add_bytes(h->raw, buf, len);
    }
}

bool critical(M_io_error_t err) { return err != M_IO_ERROR_DISCONNECT && M_io_error_is_critical(err); }

// ---- handshake ----

// Writes the rest of the handshake bytes; true once they are all out.
bool init_flush(M_io_layer_t *layer, chan *h, M_io_error_t *err)
{
    *err = M_IO_ERROR_SUCCESS;
    while (M_buf_len(h->init_out) != 0) {
        size_t n = M_buf_len(h->init_out);
        *err     = M_io_layer_write(h->io, below(layer), reinterpret_cast<const unsigned char *>(M_buf_peek(h->init_out)),
                                    &n, is_ble(h) ? h->ble_write_meta : nullptr);
        if (*err != M_IO_ERROR_SUCCESS)
            return false;
        M_buf_drop(h->init_out, n);
    }
    return true;
}

// Queues a handshake message (hex) and writes what it can; the state moves
// to next once it is out. False after a failure (already reported).
bool init_send(M_io_layer_t *layer, chan *h, const char *hex, int next, bool hid_pad)
{
    // Whatever the transport still holds belongs to an earlier connection.
    unsigned char junk[k_read_chunk];
    for (;;) {
        size_t n = sizeof(junk);
        if (read_below(layer, h, junk, &n, nullptr) != M_IO_ERROR_SUCCESS)
            break;
    }
    M_buf_truncate(h->init_out, 0);
    if (hid_pad)
        M_buf_add_byte(h->init_out, 0x01);
    if (!M_buf_add_bytes_hex(h->init_out, hex)) {
        fail(layer, h, M_IO_ERROR_INVALID, "Error writing init message: could not convert hex to binary");
        return false;
    }
    if (hid_pad)
        M_buf_add_fill(h->init_out, 0, h->hid_out + 1 > M_buf_len(h->init_out) ? h->hid_out + 1 - M_buf_len(h->init_out) : 0);
    h->init_next = next;
    M_io_error_t err;
    if (init_flush(layer, h, &err)) {
        h->state = next;
        return true;
    }
    if (err == M_IO_ERROR_WOULDBLOCK)
        return true;
    fail(layer, h, err, "Error writing init message: %s", M_io_error_string(err));
    return false;
}

void ble_set_meta(chan *h, const char *ch, M_io_ble_write_kind_t kind, bool notify)
{
    M_io_ble_meta_set_service(h->io, h->ble_write_meta, "FFA0");
    M_io_ble_meta_set_characteristic(h->io, h->ble_write_meta, ch);
    M_io_ble_meta_set_write_type(h->io, h->ble_write_meta, kind);
    if (notify)
        M_io_ble_meta_set_notify(h->io, h->ble_write_meta, true);
}

// Notifications on FFA1; "Would Block" is tried again on the next write
// event.
void ble_subscribe(M_io_layer_t *layer, chan *h)
{
    ble_set_meta(h, "FFA1", M_IO_BLE_WRITE_NOTIFY_REQUEST, true);
    size_t       n   = 0;
    M_io_error_t err = M_io_layer_write(h->io, below(layer), nullptr, &n, h->ble_write_meta);
    if (err == M_IO_ERROR_SUCCESS)
        h->state = ST_BLE_NOTIFY;
    else if (err != M_IO_ERROR_WOULDBLOCK)
        fail(layer, h, err, "Error writing meta-only message: %s", M_io_error_string(err));
}

void hs_start(M_io_layer_t *layer, chan *h)
{
    if (h->timer != nullptr && !M_event_timer_get_status(h->timer))
        M_event_timer_start(h->timer, k_handshake_ms);
    if (is_hid(h)) {
        size_t in = 0, out = 0;
        M_io_hid_get_max_report_sizes(h->io, &in, &out);
        h->hid_in  = in != 0 ? in : 128;
        h->hid_out = out != 0 ? out : 128;
    }
    switch (h->conn) {
        case QX_CONN_HID:
            init_send(layer, h, k_hid_init, ST_FINAL, true);
            break;
        case QX_CONN_SERIAL:
            init_send(layer, h, k_serial_init, ST_FINAL, false);
            break;
        case QX_CONN_BLUETOOTH:
        case QX_CONN_MFI:
            init_send(layer, h, k_bt_init1, ST_BT_REPLY, false);
            break;
        case QX_CONN_BLE:
        case QX_CONN_BLESRV:
            ble_subscribe(layer, h);
            break;
        default:
            fail(layer, h, M_IO_ERROR_INVALID, "%s", "");
            break;
    }
}

// State 1: the notification confirmation, then the first message on FFA3.
void hs_ble_notify(M_io_layer_t *layer, chan *h)
{
    if (h->step_flag)
        return;
    for (;;) {
        unsigned char buf[k_read_chunk];
        size_t        len  = sizeof(buf);
        M_io_meta_t  *meta = M_io_meta_create();
        M_io_error_t  err  = M_io_layer_read(h->io, below(layer), buf, &len, meta);
        if (err == M_IO_ERROR_WOULDBLOCK) {
            M_io_meta_destroy(meta);
            return;
        }
        if (err != M_IO_ERROR_SUCCESS) {
            M_io_meta_destroy(meta);
            fail(layer, h, err, "Error reading response to set_notify: %s", M_io_error_string(err));
            return;
        }
        bool ok = M_io_ble_meta_get_read_type(h->io, meta) == M_IO_BLE_READ_NOTIFY_CHANGED;
        M_io_meta_destroy(meta);
        if (!ok) {
            fail(layer, h, M_IO_ERROR_PROTONOTSUPPORTED, "Received wrong response to first BT BLE init message");
            return;
        }
        h->step_flag = true;
        ble_set_meta(h, "FFA3", M_IO_BLE_WRITE_WITHOUT_RESPONSE, false);
        init_send(layer, h, k_bt_init1, ST_BT_REPLY, false);
        return;
    }
}

// State 2: the reader's first reply, after any noise or other bytes it
// sends first; what is read does not depend on how the bytes were split.
void hs_bt_reply(M_io_layer_t *layer, chan *h)
{
    M_io_error_t err = fill_raw(layer, h);
    if (critical(err)) {
        fail(layer, h, err, "Error reading first BT init response: %s", M_io_error_string(err));
        return;
    }
    for (;;) {
        const auto *p = reinterpret_cast<const unsigned char *>(M_buf_peek(h->raw));
        size_t      n = M_buf_len(h->raw);
        if (n < 10)
            return;
        if (M_mem_eq(p, k_bt_noise, 10)) {
            M_buf_drop(h->raw, 10);
            continue;
        }
        static const unsigned char zeros[10] = {0};
        if (M_mem_eq(p, zeros, 10)) {
            if (n < 78)
                return;
            M_buf_drop(h->raw, 78);
            continue;
        }
        if (M_mem_eq(p, k_bt_reply, 10)) {
            M_buf_drop(h->raw, 10);
            init_send(layer, h, k_bt_init2, ST_FINAL, false);
            return;
        }
        // Other bytes: step over one and look again, so that a reply is
        // found after them whether or not it came in the same read.
        M_buf_drop(h->raw, 1);
    }
}

// ---- packets ----

// Takes one whole packet off the raw buffer into out (report id dropped);
// false while none is complete.
bool take_packet(chan *h, M_buf_t *out)
{
    const auto *p   = reinterpret_cast<const unsigned char *>(M_buf_peek(h->raw));
    size_t      n   = M_buf_len(h->raw);
    size_t      off = is_hid(h) ? 1 : 0;
    if (n < off + 4)
        return false;
    size_t plen = (static_cast<size_t>(p[off + 2]) << 8) | p[off + 3];
    size_t need = off + 4 + plen + 1;
    if (n < need)
        return false;
    M_buf_add_bytes(out, p + off, need - off);
    size_t drop = need;
    if (is_hid(h) && 1 + h->hid_in > drop)
        drop = 1 + h->hid_in < n ? 1 + h->hid_in : n;
    M_buf_drop(h->raw, drop);
    return true;
}

// Builds a packet into a new buffer in the transport's form.
void build_wire(chan *h, M_buf_t *b, const channel_metadata_t &md, const unsigned char *payload, size_t len)
{
    if (is_hid(h))
        M_buf_add_byte(b, 0x01);
    channel_packet_build(b, md, payload, len);
    if (is_hid(h) && M_buf_len(b) < h->hid_out + 1)
        M_buf_add_fill(b, 0, h->hid_out + 1 - M_buf_len(b));
}

M_io_error_t write_wire(M_io_layer_t *layer, chan *h)
{
    while (M_buf_len(h->pkt) != 0) {
        size_t       n   = M_buf_len(h->pkt);
        M_io_error_t err = M_io_layer_write(h->io, below(layer), reinterpret_cast<const unsigned char *>(M_buf_peek(h->pkt)),
                                            &n, is_ble(h) ? h->ble_write_meta : nullptr);
        if (err != M_IO_ERROR_SUCCESS)
            return err;
        M_buf_drop(h->pkt, n);
    }
    return M_IO_ERROR_SUCCESS;
}

size_t off_of(const chan *h) { return is_hid(h) ? 1 : 0; }

// Milliseconds on the layer's clock (the event loop's, test clock included).
uint64_t now_ms(chan *h)
{
    if (h->clock == nullptr || !M_event_timer_get_status(h->clock))
        return 0;
    uint64_t left = M_event_timer_get_remaining_ms(h->clock);
    return k_clock_ms - (left < k_clock_ms ? left : k_clock_ms);
}

void forget_kept(chan *h, size_t upto)
{
    M_list_bin_remove_range(h->unconfirmed, 0, upto);
    M_list_u64_remove_range(h->unconfirmed_at, 0, upto);
}

// A single-block message (or its resend) went out whole: the next message
// waits until the window for a prompt NAK of it has passed.
void hold_start(chan *h, unsigned cmd)
{
    h->hold     = true;
    h->held_cmd = cmd;
    if (h->hold_timer != nullptr)
        M_event_timer_start(h->hold_timer, k_nak_window_ms);
}

bool next_block(M_io_layer_t *layer, chan *h);

// Starts sending one whole message (its size already checked).
void start_message(M_io_layer_t *layer, chan *h, const unsigned char *msg, size_t len)
{
    M_buf_add_bytes(h->out_msg, msg, len);
    h->blk_counter = 0;
    h->blk_total   = static_cast<unsigned>((len + h->block_size - 1) / h->block_size);
    next_block(layer, h);
}

// The next waiting message goes out once nothing is in flight or held.
void send_waiting(M_io_layer_t *layer, chan *h)
{
    if (h->state != ST_CONNECTED || h->hold || h->nak_wait || M_buf_len(h->out_msg) != 0 || M_buf_len(h->saved) != 0 ||
        M_list_bin_len(h->waiting) == 0)
        return;
    bool           was_full = M_list_bin_len(h->waiting) >= k_queue_max;
    size_t         len      = 0;
    unsigned char *msg      = M_list_bin_take_first(h->waiting, &len);
    if (msg != nullptr && len != 0)
        start_message(layer, h, msg, len);
    M_free(msg);
    // A write refused while the list was full may go on.
    if (was_full && h->state == ST_CONNECTED)
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
}

// The reader showed it took the last single-block message, or the time for
// a prompt NAK of it has passed: what waits behind it goes.
void hold_end(M_io_layer_t *layer, chan *h)
{
    if (h->hold_timer != nullptr)
        M_event_timer_stop(h->hold_timer);
    if (!h->hold)
        return;
    h->hold = false;
    send_waiting(layer, h);
}

// Whether a reader message, taken after the host message cmd went out,
// shows that the reader read that message whole, so that it can no longer
// be NAKed. A host request (even code) is shown read by its answer (its
// code minus 0x7FFF); another reader message may have crossed it. A host
// acknowledgement (odd code) gets no answer: the reader waits for it before
// it goes on, so the reader's next message shows it read it.
bool shows_taken(unsigned cmd, const unsigned char *msg, size_t len)
{
    if (len < 2 || (cmd & 0x8000) == 0)
        return false;
    if ((cmd & 1) != 0)
        return true;
    return ((static_cast<unsigned>(msg[0]) << 8) | msg[1]) == cmd - 0x7FFF;
}

// Whether an ACK names the saved block (its block count and index).
bool acks_saved(const chan *h, const channel_metadata_t &md)
{
    size_t off = off_of(h);
    if (M_buf_len(h->saved) < off + 2)
        return false;
    unsigned info = reinterpret_cast<const unsigned char *>(M_buf_peek(h->saved))[off + 1];
    return md.block_count == (info >> 4) + 1u && md.block_index == (info & 0x0Fu);
}

bool ends_hold(const chan *h, const unsigned char *msg, size_t len)
{
    return h->hold && shows_taken(h->held_cmd, msg, len);
}

// Command code of a kept packet (as on the wire).
unsigned kept_cmd(const chan *h, const unsigned char *pkt, size_t len)
{
    size_t off = off_of(h);
    if (len < off + 6)
        return 0;
    return (static_cast<unsigned>(pkt[off + 4]) << 8) | pkt[off + 5];
}

// The reader read the kept messages up to the newest one this message of
// its own shows it took (it reads in order): those go.
void confirm_kept(chan *h, const unsigned char *msg, size_t len)
{
    for (size_t i = M_list_bin_len(h->unconfirmed); i-- > 0;) {
        size_t               klen = 0;
        const unsigned char *k    = M_list_bin_at(h->unconfirmed, i, &klen);
        if (shows_taken(kept_cmd(h, k, klen), msg, len)) {
            forget_kept(h, i);
            return;
        }
    }
}

// A data block went out whole.
void data_written(chan *h, const unsigned char *pkt, size_t len)
{
    size_t off = off_of(h);
    if (len < off + 4)
        return;
    size_t plen = (static_cast<size_t>(pkt[off + 2]) << 8) | pkt[off + 3];
    // A block of a longer message waits for its ACK under the resend timer;
    // a single-block message gets no ACK, but a NAK may bring it again.
    if (h->blk_total >= 2) {
        start_timer(h, k_resend_ms);
        M_buf_truncate(h->saved, 0);
    }
    if (off + 4 + plen < len) {
        auto *s = static_cast<unsigned char *>(M_malloc(len));
        M_mem_copy(s, pkt, len);
        s[off] |= 0x40;
        s[off + 4 + plen] = QX_cros_crc8(s + off, 4 + plen);
        if (h->blk_total >= 2) {
            M_buf_add_bytes(h->saved, s, len);
        } else {
            if (M_list_bin_len(h->unconfirmed) >= k_unconfirmed_max)
                forget_kept(h, 0);
            M_list_bin_insert(h->unconfirmed, s, len);
            M_list_u64_insert(h->unconfirmed_at, now_ms(h));
        }
        M_free(s);
    }
    M_buf_drop(h->out_msg, plen <= M_buf_len(h->out_msg) ? plen : M_buf_len(h->out_msg));
    h->blk_counter++;
    if (h->blk_counter >= h->blk_total && h->out_clock != nullptr)
        M_event_timer_start(h->out_clock, k_out_clock_ms);
    if (h->blk_total < 2)
        hold_start(h, plen >= 2 ? (static_cast<unsigned>(pkt[off + 4]) << 8) | pkt[off + 5] : 0);
}

// Writes the packet buffer and then queued packets as far as the transport
// takes them. False after a failure (reported).
bool pump(M_io_layer_t *layer, chan *h)
{
    for (;;) {
        if (M_buf_len(h->pkt) == 0) {
            if (M_list_bin_len(h->queue) == 0)
                return true;
            size_t         len = 0;
            unsigned char *q   = M_list_bin_take_first(h->queue, &len);
            if (q == nullptr || len == 0) {
                M_free(q);
                continue;
            }
            int kind = q[len - 1];
            if (kind != KIND_DATA && kind != KIND_RESEND && kind != KIND_ACK && kind != KIND_NAK) {
                M_free(q);
                fail(layer, h, M_IO_ERROR_INVALID, "invalid message type in queue: %d", kind);
                return false;
            }
            M_buf_add_bytes(h->pkt, q, len - 1);
            h->pkt_kind = kind;
            M_free(q);
        }
        // Keep a copy of a data block for the resend copy.
        size_t         len  = M_buf_len(h->pkt);
        unsigned char *copy = nullptr;
        if (h->pkt_kind == KIND_DATA) {
            copy = static_cast<unsigned char *>(M_malloc(len));
            M_mem_copy(copy, M_buf_peek(h->pkt), len);
        }
        M_io_error_t err = write_wire(layer, h);
        if (err == M_IO_ERROR_WOULDBLOCK) {
            M_free(copy);
            return true;
        }
        if (err != M_IO_ERROR_SUCCESS) {
            M_free(copy);
            const char *what = h->pkt_kind == KIND_ACK ? "ACK" : "NAK";
            if (h->pkt_kind == KIND_ACK || h->pkt_kind == KIND_NAK)
                fail(layer, h, err, "Error writing channel %s packet: %s", what, M_io_error_string(err));
            else
                fail(layer, h, err, "Error writing channel packet: %s", M_io_error_string(err));
            return false;
        }
        if (copy != nullptr) {
            data_written(h, copy, len);
            M_free(copy);
        } else if (h->pkt_kind == KIND_RESEND && M_buf_len(h->saved) == 0) {
            // A single-block message sent again after a NAK: a NAK may come
            // for this copy too, and an answer is due from now on.
            hold_start(h, h->held_cmd);
            if (h->out_clock != nullptr)
                M_event_timer_start(h->out_clock, k_out_clock_ms);
        }
    }
}

// Puts a packet into the packet buffer, or queues it behind what is there.
bool put_packet(M_io_layer_t *layer, chan *h, M_buf_t *wire, int kind, const char *what)
{
    if (M_buf_len(h->pkt) != 0 || M_list_bin_len(h->queue) != 0) {
        if (M_list_bin_len(h->queue) >= k_queue_max) {
            M_buf_cancel(wire);
            if (kind == KIND_DATA || kind == KIND_RESEND)
                fail(layer, h, M_IO_ERROR_NOSYSRESOURCES, "Error writing channel packet: write queue full");
            else
                fail(layer, h, M_IO_ERROR_NOSYSRESOURCES, "Error writing %s packet: write queue full", what);
            return false;
        }
        M_buf_add_byte(wire, static_cast<unsigned char>(kind));
        M_list_bin_insert(h->queue, reinterpret_cast<const unsigned char *>(M_buf_peek(wire)), M_buf_len(wire));
        M_buf_cancel(wire);
        return true;
    }
    M_buf_add_bytes(h->pkt, M_buf_peek(wire), M_buf_len(wire));
    h->pkt_kind = kind;
    M_buf_cancel(wire);
    return pump(layer, h);
}

bool next_block(M_io_layer_t *layer, chan *h)
{
    stop_timer(h);
    h->resends = 0;
    if (h->blk_counter >= h->blk_total) {
        fail(layer, h, M_IO_ERROR_INVALID, "Error writing channel packet: invalid params in function call");
        return false;
    }
    size_t             piece = M_buf_len(h->out_msg) < h->block_size ? M_buf_len(h->out_msg) : h->block_size;
    channel_metadata_t md{false, false, 0, static_cast<uint8_t>(h->blk_total), static_cast<uint8_t>(h->blk_counter)};
    M_buf_t           *w = M_buf_create();
    build_wire(h, w, md, reinterpret_cast<const unsigned char *>(M_buf_peek(h->out_msg)), piece);
    return put_packet(layer, h, w, KIND_DATA, "data");
}

bool send_acknak(M_io_layer_t *layer, chan *h, const channel_metadata_t &md)
{
    bool nak = md.nak_code != 0;
    if (nak && h->resends > 4) {
        fail(layer, h, M_IO_ERROR_PROTONOTSUPPORTED,
             "Error reading channel packet: bad packet (code %d), reached max resend attempts", md.nak_code);
        return false;
    }
    M_buf_t *w = M_buf_create();
    build_wire(h, w, md, nullptr, 0);
    if (nak) {
        h->resends++;
        h->nak_sent = true;
    }
    return put_packet(layer, h, w, nak ? KIND_NAK : KIND_ACK, nak ? "NAK" : "ACK");
}

// Writes the saved block again (a NAK, or no ACK in time).
bool resend(M_io_layer_t *layer, chan *h, bool from_timer)
{
    stop_timer(h);
    if (M_buf_len(h->saved) == 0 || h->resends >= k_max_resends) {
        const char *why = M_buf_len(h->saved) == 0 ? "no saved message available to resend" : "max resend attempts reached";
        if (from_timer && M_buf_len(h->saved) != 0)
            fail(layer, h, M_IO_ERROR_TIMEDOUT, "Error during channel packet send: retry (timeout) failed, hit resend limit");
        else
            fail(layer, h, from_timer ? M_IO_ERROR_TIMEDOUT : M_IO_ERROR_PROTONOTSUPPORTED,
                 "Error writing channel packet: resend #%u failed, %s", h->resends + 1, why);
        return false;
    }
    if (M_buf_len(h->pkt) == 0) {
        M_buf_add_bytes(h->pkt, M_buf_peek(h->saved), M_buf_len(h->saved));
        h->pkt_kind      = KIND_RESEND;
        M_io_error_t err = write_wire(layer, h);
        if (err != M_IO_ERROR_SUCCESS && err != M_IO_ERROR_WOULDBLOCK) {
            if (from_timer)
                fail(layer, h, M_IO_ERROR_TIMEDOUT, "Error during channel packet send: retry (timeout) failed, %s",
                     M_io_error_string(err));
            else
                fail(layer, h, err, "Error writing channel packet: %s", M_io_error_string(err));
            return false;
        }
    }
    start_timer(h, k_resend_ms);
    h->resends++;
    return true;
}

// Whether a host message is a request (the reader answers it, and acts on
// it): a copy of one the reader took would be a second request. An
// acknowledgement (odd code) only lets the reader go on; a copy is one it
// has.
bool is_request(unsigned cmd) { return (cmd & 0x8000) != 0 && (cmd & 1) == 0; }

// Whether one of the newest count kept messages is a host request.
bool request_among(const chan *h, size_t count)
{
    size_t n = M_list_bin_len(h->unconfirmed);
    for (size_t i = count < n ? n - count : 0; i < n; i++) {
        size_t               len = 0;
        const unsigned char *k   = M_list_bin_at(h->unconfirmed, i, &len);
        if (is_request(kept_cmd(h, k, len)))
            return true;
    }
    return false;
}

// Writes the newest count kept single-block messages again, oldest first,
// and then the first block of a longer message written behind them, still
// without its ACK. No resend timer for the single blocks: the reader does
// not ACK a single block. What is written meanwhile waits behind the last
// copy.
bool write_kept(M_io_layer_t *layer, chan *h, size_t count)
{
    bool   block = M_buf_len(h->saved) != 0;
    size_t n     = M_list_bin_len(h->unconfirmed);
    if (count > n)
        count = n;
    if (block) {
        stop_timer(h);
    } else if (n != 0) {
        size_t               len  = 0;
        const unsigned char *last = M_list_bin_at(h->unconfirmed, n - 1, &len);
        hold_start(h, kept_cmd(h, last, len));
    }
    for (size_t i = n - count; i < n && h->state == ST_CONNECTED; i++) {
        size_t               len = 0;
        const unsigned char *k   = M_list_bin_at(h->unconfirmed, i, &len);
        M_buf_t             *w   = M_buf_create();
        M_buf_add_bytes(w, k, len);
        if (!put_packet(layer, h, w, KIND_RESEND, "resend"))
            return false;
    }
    if (!block || h->state != ST_CONNECTED)
        return h->state == ST_CONNECTED;
    M_buf_t *w = M_buf_create();
    M_buf_add_bytes(w, M_buf_peek(h->saved), M_buf_len(h->saved));
    if (!put_packet(layer, h, w, KIND_RESEND, "resend"))
        return false;
    start_timer(h, k_resend_ms);
    return true;
}

// After a NAK: the kept single-block messages that went out lately enough
// to be the one NAKed, and always the last (then a longer message's first
// block written behind them), go again at once when they are
// acknowledgements only. When one is a request, the reader may have taken
// it and sent a NAK of nothing: the copies wait for its answer (see
// k_nak_tie_ms).
bool resend_kept(M_io_layer_t *layer, chan *h, unsigned code)
{
    if (h->resends >= k_max_resends) {
        fail(layer, h, M_IO_ERROR_PROTONOTSUPPORTED, "Error writing channel packet: resend #%u failed, %s", h->resends + 1,
             "max resend attempts reached");
        return false;
    }
    h->resends++;
    size_t   n    = M_list_bin_len(h->unconfirmed);
    size_t   from = n - 1;
    uint64_t now  = now_ms(h);
    while (from > 0) {
        uint64_t at = M_list_u64_at(h->unconfirmed_at, from - 1);
        if (at > now || now - at > k_late_nak_ms)
            break;
        from--;
    }
    if (!request_among(h, n - from))
        return write_kept(layer, h, n - from);
    stop_timer(h);
    h->nak_wait = true;
    h->nak_of   = n - from;
    h->nak_code = code;
    if (h->nak_timer != nullptr)
        M_event_timer_start(h->nak_timer, k_nak_tie_ms);
    note(h, QX_LOG_DEBUG, "Channel: NAK (%s) of a request the reader may have taken: waiting for its answer",
         QX_cros_nak_text(code));
    return true;
}

// The reader showed, while a NAK waited, that it took what the NAK may
// answer: nothing goes again.
void nak_taken(chan *h)
{
    stop_nak_wait(h);
    note(h, QX_LOG_INFO, "Channel: ignoring NAK (%s), the reader took what was sent", QX_cros_nak_text(h->nak_code));
}

// What the reader sent while a NAK waits: when it shows every request the
// NAK may answer taken, the wait ends (with copies of what else may still be
// NAKed, only acknowledgements or a block) and what waits behind goes.
void nak_recheck(M_io_layer_t *layer, chan *h)
{
    if (!h->nak_wait)
        return;
    size_t n    = M_list_bin_len(h->unconfirmed);
    size_t left = h->nak_of < n ? h->nak_of : n;
    if (request_among(h, left))
        return;
    if (left == 0 && M_buf_len(h->saved) == 0) {
        nak_taken(h);
        send_waiting(layer, h);
        return;
    }
    stop_nak_wait(h);
    write_kept(layer, h, left);
}

// No answer came while a NAK waited: the reader did not take the request,
// and what the NAK may answer goes again.
void nak_wait_over(M_io_layer_t *layer, chan *h)
{
    if (!h->nak_wait || h->state != ST_CONNECTED)
        return;
    stop_nak_wait(h);
    size_t n    = M_list_bin_len(h->unconfirmed);
    size_t left = h->nak_of < n ? h->nak_of : n;
    if (left == 0 && M_buf_len(h->saved) == 0) {
        send_waiting(layer, h);
        return;
    }
    note(h, QX_LOG_INFO, "Channel: no answer within %u ms of a NAK (%s), sending again",
         static_cast<unsigned>(k_nak_tie_ms), QX_cros_nak_text(h->nak_code));
    write_kept(layer, h, left);
}

// A single-block message the reader sends again with the resend flag
// while its first copy was taken (and not NAKed): it goes up once.
bool repeated_single(chan *h, const channel_metadata_t &md, const unsigned char *payload, size_t plen)
{
    return md.resend && md.block_count == 1 && !h->nak_sent && M_buf_len(h->last_in) == plen &&
           M_mem_eq(M_buf_peek(h->last_in), payload, plen);
}

void on_packet(M_io_layer_t *layer, chan *h, const unsigned char *pkt, size_t len)
{
    channel_metadata_t   md{};
    const unsigned char *payload = nullptr;
    size_t               plen    = 0;
    unsigned             code    = channel_packet_unwrap(pkt, len, &md, &payload, &plen);
    if (code != 0) {
        channel_metadata_t nak{false, false, static_cast<uint8_t>(code), 1, 0};
        send_acknak(layer, h, nak);
        return;
    }
    if (plen != 0) {
        stop_timer(h);
        if (md.block_index != h->expect_idx) {
            channel_metadata_t nak{false, false, 6, 1, static_cast<uint8_t>(h->expect_idx)};
            send_acknak(layer, h, nak);
            return;
        }
        h->resends = 0;
        if (h->expect_idx == 0 && repeated_single(h, md, payload, plen))
            return;
        M_buf_truncate(h->last_in, 0);
        h->nak_sent = false;
        if (md.block_count == 1)
            M_buf_add_bytes(h->last_in, payload, plen);
        M_buf_add_bytes(h->collect, payload, plen);
        // The message's code comes first: an answer shows the request taken
        // as soon as it begins, not only once its last block is in.
        if (M_buf_len(h->collect) >= 2 && M_buf_len(h->collect) - plen < 2) {
            const auto *msg = reinterpret_cast<const unsigned char *>(M_buf_peek(h->collect));
            confirm_kept(h, msg, M_buf_len(h->collect));
            if (ends_hold(h, msg, M_buf_len(h->collect)))
                hold_end(layer, h);
            nak_recheck(layer, h);
        }
        if (md.block_index + 1u == md.block_count) {
            M_buf_add_bytes(h->rbuf, M_buf_peek(h->collect), M_buf_len(h->collect));
            M_buf_truncate(h->collect, 0);
            h->expect_idx = 0;
        } else {
            h->expect_idx = md.block_index + 1u;
        }
        if (md.block_count >= 2) {
            channel_metadata_t ack{false, false, 0, md.block_count, md.block_index};
            send_acknak(layer, h, ack);
        }
        return;
    }
    if (md.nak_code != 0) {
        // Nothing sent waits to be taken: the reader showed it took all
        // (an ACK, or a message of its own that only follows), so a copy
        // would be one more request.
        if (M_buf_len(h->saved) == 0 && M_list_bin_len(h->unconfirmed) == 0) {
            note(h, QX_LOG_INFO, "Channel: ignoring NAK (%s), the reader took what was sent",
                 QX_cros_nak_text(md.nak_code));
            return;
        }
        // One NAK already waits for the reader's answer: this one may
        // answer the same, and gets the same.
        if (h->nak_wait) {
            note(h, QX_LOG_DEBUG, "Channel: NAK (%s) while an earlier one waits", QX_cros_nak_text(md.nak_code));
            return;
        }
        stop_timer(h);
        // A block of a longer message awaits its ACK: the NAK is of that
        // block, unless it is the first and single-block messages before
        // it may still be NAKed (then they go again, and the block).
        bool first = M_buf_len(h->saved) != 0 && h->blk_counter == 1;
        if (M_buf_len(h->saved) != 0 && !(first && M_list_bin_len(h->unconfirmed) != 0))
            resend(layer, h, false);
        else
            resend_kept(layer, h, md.nak_code);
        return;
    }
    // An ACK names the block it takes (count and index).
    if (M_buf_len(h->saved) != 0 && acks_saved(h, md)) {
        stop_timer(h);
        // The reader ACKs a block in its turn: it took everything before.
        forget_kept(h, SIZE_MAX);
        M_buf_truncate(h->saved, 0);
        if (h->nak_wait)
            nak_taken(h);
        if (M_buf_len(h->out_msg) != 0)
            next_block(layer, h);
        else
            send_waiting(layer, h);
        return;
    }
    // A reader that ACKs a single-block message took it and all before it:
    // no NAK can come for them.
    if (md.block_count == 1 && md.block_index == 0 && M_list_bin_len(h->unconfirmed) != 0) {
        forget_kept(h, SIZE_MAX);
        hold_end(layer, h);
        nak_recheck(layer, h);
        return;
    }
    note(h, QX_LOG_INFO, "Channel: ignoring ACK of block %u of %u, no such block awaits one",
         static_cast<unsigned>(md.block_index) + 1, static_cast<unsigned>(md.block_count));
}

// The layer's clock ran its course: it starts over.
void clock_over(M_io_layer_t *, chan *h) { M_event_timer_start(h->clock, k_clock_ms); }

// The handshake or resend timer ran out.
void timer_fired(M_io_layer_t *layer, chan *h)
{
    stop_timer(h);
    if (h->state < ST_CONNECTED)
        fail(layer, h, M_IO_ERROR_TIMEDOUT, "Channel: timeout while initializing %s connection", conn_name(h->conn));
    else if (h->state == ST_CONNECTED)
        resend(layer, h, true);
}

// A timer of the channel (its argument is the I/O object): runs Fired with
// the layer held.
template <void (*Fired)(M_io_layer_t *, chan *)> void on_timer(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto         *io    = static_cast<M_io_t *>(arg);
    M_io_layer_t *layer = M_io_layer_acquire(io, SIZE_MAX, QX_CROS_LAYER_NAME);
    if (layer == nullptr)
        return;
    chan *h = hnd(layer);
    if (h != nullptr)
        Fired(layer, h);
    M_io_layer_release(layer);
}

// A one-shot timer on the I/O object's event loop, made once it has one.
void make_timer(chan *h, M_event_timer_t **timer, M_event_callback_t cb)
{
    if (*timer != nullptr || M_io_get_event(h->io) == nullptr)
        return;
    *timer = M_event_timer_add(M_io_get_event(h->io), cb, h->io);
    M_event_timer_set_firecount(*timer, 1);
}

// State 3: the reader's final packet with its receive block size.
bool hs_final(M_io_layer_t *layer, chan *h, M_event_type_t *type)
{
    M_io_error_t err = fill_raw(layer, h);
    if (critical(err)) {
        fail(layer, h, err, "Error reading final %s channel init response: %s", conn_name(h->conn), M_io_error_string(err));
        return true;
    }
    M_buf_t *pkt = M_buf_create();
    if (!take_packet(h, pkt)) {
        M_buf_cancel(pkt);
        return true;
    }
    channel_metadata_t   md{};
    const unsigned char *payload = nullptr;
    size_t               plen    = 0;
    unsigned code = channel_packet_unwrap(reinterpret_cast<const unsigned char *>(M_buf_peek(pkt)), M_buf_len(pkt), &md,
                                          &payload, &plen);
    bool     prefix_ok = false;
    unsigned bs        = code == 0 ? handshake_block_size(payload, plen, &prefix_ok) : 0;
    M_buf_cancel(pkt);
    if (code != 0) {
        fail(layer, h, M_IO_ERROR_PROTONOTSUPPORTED, "Error reading final %s channel init response: %s",
             conn_name(h->conn), QX_cros_nak_text(code));
        return true;
    }
    if (!prefix_ok) {
        fail(layer, h, M_IO_ERROR_PROTONOTSUPPORTED, "Final %s channel init response didn't match (wrong device?)",
             conn_name(h->conn));
        return true;
    }
    if (bs == 0) {
        fail(layer, h, M_IO_ERROR_PROTONOTSUPPORTED,
             "Error reading final %s channel init response: couldn't find max receive block size (wrong device?)",
             conn_name(h->conn));
        return true;
    }
    // A packet must fit one HID report or one BLE write.
    if (is_hid(h) && h->hid_out > QX_CROS_PACKET_OVERHEAD && bs > h->hid_out - QX_CROS_PACKET_OVERHEAD)
        bs = static_cast<unsigned>(h->hid_out - QX_CROS_PACKET_OVERHEAD);
    if (is_ble(h)) {
        size_t with = 0, without = 0;
        M_io_ble_get_max_write_sizes(h->io, &with, &without);
        if (without > QX_CROS_PACKET_OVERHEAD && bs > without - QX_CROS_PACKET_OVERHEAD)
            bs = static_cast<unsigned>(without - QX_CROS_PACKET_OVERHEAD);
    }
    h->block_size = bs;
    M_buf_truncate(h->pkt, 0);
    stop_timer(h);
    h->state = ST_CONNECTED;
    if (M_buf_len(h->raw) != 0)
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    *type = M_EVENT_TYPE_CONNECTED;
    return false;
}

bool connected_read(M_io_layer_t *layer, chan *h)
{
    for (;;) {
        M_io_error_t err;
        if (is_hid(h)) {
            // One report at a time: its fill bytes go with its packet.
            unsigned char buf[1 + 4096];
            size_t        want = 1 + h->hid_in < sizeof(buf) ? 1 + h->hid_in : sizeof(buf);
            size_t        len  = want;
            err                = read_below(layer, h, buf, &len, nullptr);
            if (err == M_IO_ERROR_SUCCESS)
                M_buf_add_bytes(h->raw, buf, len);
        } else {
            unsigned char buf[k_read_chunk];
            size_t        len = sizeof(buf);
            err               = read_below(layer, h, buf, &len, nullptr);
            if (err == M_IO_ERROR_SUCCESS)
                M_buf_add_bytes(h->raw, buf, len);
        }
        M_buf_t *pkt = M_buf_create();
        while (h->state == ST_CONNECTED && take_packet(h, pkt)) {
            on_packet(layer, h, reinterpret_cast<const unsigned char *>(M_buf_peek(pkt)), M_buf_len(pkt));
            M_buf_truncate(pkt, 0);
        }
        M_buf_cancel(pkt);
        if (h->state != ST_CONNECTED)
            return true;
        if (err == M_IO_ERROR_SUCCESS)
            continue;
        if (critical(err)) {
            fail(layer, h, err, "Error reading channel packet: %s", M_io_error_string(err));
            return true;
        }
        break;
    }
    return M_buf_len(h->rbuf) == 0;
}

// ---- callbacks ----

bool l_init(M_io_layer_t *layer)
{
    chan *h = hnd(layer);
    if (h == nullptr)
        return false;
    h->io = M_io_layer_get_io(layer);
    return true;
}

M_io_error_t l_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    chan *h = hnd(layer);
    if (h == nullptr || buf == nullptr || read_len == nullptr || *read_len == 0)
        return M_IO_ERROR_INVALID;
    if (M_buf_len(h->rbuf) == 0)
        return M_IO_ERROR_WOULDBLOCK;
    size_t n = M_buf_len(h->rbuf) < *read_len ? M_buf_len(h->rbuf) : *read_len;
    M_mem_copy(buf, M_buf_peek(h->rbuf), n);
    M_buf_drop(h->rbuf, n);
    *read_len = n;
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t l_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *)
{
    chan *h = hnd(layer);
    if (h == nullptr || buf == nullptr || write_len == nullptr || *write_len == 0)
        return M_IO_ERROR_INVALID;
    if (h->state != ST_CONNECTED || h->block_size == 0)
        return M_IO_ERROR_INVALID;
    if (M_buf_len(h->out_msg) != 0 || M_buf_len(h->saved) != 0)
        return M_IO_ERROR_WOULDBLOCK;
    size_t blocks = (*write_len + h->block_size - 1) / h->block_size;
    if (blocks > QX_CROS_MAX_BLOCKS)
        return M_IO_ERROR_INVALID;
    // Behind a single-block message that may still be NAKed (or behind
    // messages already waiting for it): taken now, sent in its turn.
    if (h->hold || h->nak_wait || M_list_bin_len(h->waiting) != 0) {
        if (M_list_bin_len(h->waiting) >= k_queue_max)
            return M_IO_ERROR_WOULDBLOCK;
        M_list_bin_insert(h->waiting, buf, *write_len);
        return M_IO_ERROR_SUCCESS;
    }
    start_message(layer, h, buf, *write_len);
    return M_IO_ERROR_SUCCESS;
}

bool l_process(M_io_layer_t *layer, M_event_type_t *type)
{
    chan *h = hnd(layer);
    if (h == nullptr)
        return false;
    switch (h->state) {
        case ST_START:
            if (*type == M_EVENT_TYPE_CONNECTED || *type == M_EVENT_TYPE_WRITE) {
                make_timer(h, &h->timer, on_timer<timer_fired>);
                make_timer(h, &h->hold_timer, on_timer<hold_end>);
                make_timer(h, &h->nak_timer, on_timer<nak_wait_over>);
                make_timer(h, &h->out_clock, [](M_event_t *, M_event_type_t, M_io_t *, void *) {});
                if (h->clock == nullptr) {
                    make_timer(h, &h->clock, on_timer<clock_over>);
                    if (h->clock != nullptr)
                        M_event_timer_start(h->clock, k_clock_ms);
                }
                if (M_buf_len(h->init_out) != 0) {
                    M_io_error_t err;
                    if (init_flush(layer, h, &err))
                        h->state = h->init_next;
                    else if (err != M_IO_ERROR_WOULDBLOCK)
                        fail(layer, h, err, "Error writing init message: %s", M_io_error_string(err));
                } else if (!h->started) {
                    h->started = true;
                    hs_start(layer, h);
                } else if (is_ble(h)) {
                    ble_subscribe(layer, h);
                }
                return true;
            }
            return *type == M_EVENT_TYPE_READ;
        case ST_BLE_NOTIFY:
        case ST_BT_REPLY:
        case ST_FINAL: {
            if (*type == M_EVENT_TYPE_WRITE) {
                M_io_error_t err;
                if (M_buf_len(h->init_out) != 0) {
                    if (init_flush(layer, h, &err))
                        h->state = h->init_next;
                    else if (err != M_IO_ERROR_WOULDBLOCK)
                        fail(layer, h, err, "Error writing init message: %s", M_io_error_string(err));
                }
                return true;
            }
            if (*type != M_EVENT_TYPE_READ)
                return false;
            if (M_buf_len(h->init_out) != 0)
                return true;
            if (h->state == ST_BLE_NOTIFY) {
                hs_ble_notify(layer, h);
                return true;
            }
            if (h->state == ST_BT_REPLY) {
                hs_bt_reply(layer, h);
                if (h->state == ST_FINAL && M_buf_len(h->raw) != 0)
                    M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
                return true;
            }
            return hs_final(layer, h, type);
        }
        case ST_CONNECTED:
            if (*type == M_EVENT_TYPE_READ)
                return connected_read(layer, h);
            if (*type == M_EVENT_TYPE_WRITE) {
                if (!pump(layer, h))
                    return true;
                return M_buf_len(h->out_msg) != 0 || M_buf_len(h->saved) != 0;
            }
            if (*type == M_EVENT_TYPE_DISCONNECTED || *type == M_EVENT_TYPE_ERROR) {
                stop_timer(h);
                stop_hold(h);
                stop_nak_wait(h);
            }
            return false;
        default:
            if (*type == M_EVENT_TYPE_READ || *type == M_EVENT_TYPE_WRITE)
                return true;
            return false;
    }
}

void l_unregister(M_io_layer_t *) {}

void free_chan(chan *h)
{
    if (h->timer != nullptr)
        M_event_timer_remove(h->timer);
    if (h->hold_timer != nullptr)
        M_event_timer_remove(h->hold_timer);
    if (h->nak_timer != nullptr)
        M_event_timer_remove(h->nak_timer);
    if (h->out_clock != nullptr)
        M_event_timer_remove(h->out_clock);
    if (h->clock != nullptr)
        M_event_timer_remove(h->clock);
    clear_meta_if(&h->ble_read_meta);
    clear_meta_if(&h->ble_write_meta);
    M_buf_cancel(h->raw);
    M_buf_cancel(h->collect);
    M_buf_cancel(h->rbuf);
    M_buf_cancel(h->pkt);
    M_buf_cancel(h->out_msg);
    M_buf_cancel(h->saved);
    M_list_bin_destroy(h->unconfirmed);
    M_list_u64_destroy(h->unconfirmed_at);
    M_buf_cancel(h->last_in);
    M_buf_cancel(h->init_out);
    M_list_bin_destroy(h->queue);
    M_list_bin_destroy(h->waiting);
    M_free(h);
}

void l_destroy(M_io_layer_t *layer)
{
    chan *h = hnd(layer);
    if (h != nullptr)
        free_chan(h);
}

M_io_state_t l_state(M_io_layer_t *layer)
{
    chan *h = hnd(layer);
    switch (h != nullptr ? h->state : ST_ERROR) {
        case ST_START:
            return M_IO_STATE_INIT;
        case ST_BLE_NOTIFY:
        case ST_BT_REPLY:
        case ST_FINAL:
            return M_IO_STATE_CONNECTING;
        case ST_CONNECTED:
            return M_IO_STATE_CONNECTED;
        default:
            return M_IO_STATE_ERROR;
    }
}

bool l_errormsg(M_io_layer_t *layer, char *error, size_t err_len)
{
    chan *h = hnd(layer);
    if (h == nullptr || h->state != ST_ERROR || h->err[0] == '\0')
        return false;
    M_str_cpy(error, err_len, h->err);
    return true;
}

} // namespace

// ---- packet helpers ----

void channel_packet_build(M_buf_t *out, const channel_metadata_t &md, const unsigned char *payload, size_t len)
{
    unsigned char hdr[4];
    hdr[0] = static_cast<unsigned char>((md.bit7 ? 0x80 : 0) | (md.resend ? 0x40 : 0) | (md.nak_code & 0x07));
    unsigned cnt = md.block_count == 0 ? 0 : static_cast<unsigned>(md.block_count - 1);
    hdr[1]       = static_cast<unsigned char>(((cnt & 0x0F) << 4) | (md.block_index & 0x0F));
    hdr[2]       = static_cast<unsigned char>(len >> 8);
    hdr[3]       = static_cast<unsigned char>(len & 0xFF);
    size_t start = M_buf_len(out);
    M_buf_add_bytes(out, hdr, 4);
    if (len != 0)
        M_buf_add_bytes(out, payload, len);
    M_buf_add_byte(out, QX_cros_crc8(reinterpret_cast<const unsigned char *>(M_buf_peek(out)) + start, 4 + len));
}

unsigned channel_packet_unwrap(const unsigned char *pkt, size_t len, channel_metadata_t *md,
                               const unsigned char **payload, size_t *payload_len)
{
    if (md == nullptr || payload == nullptr || payload_len == nullptr)
        return 255;
    if (pkt == nullptr || len < 5)
        return 2;
    size_t n = (static_cast<size_t>(pkt[2]) << 8) | pkt[3];
    if (len != n + 5)
        return 2;
    if (QX_cros_crc8(pkt, 4 + n) != pkt[4 + n])
        return 1;
    md->bit7        = (pkt[0] & 0x80) != 0;
    md->resend      = (pkt[0] & 0x40) != 0;
    md->nak_code    = pkt[0] & 0x07;
    md->block_count = static_cast<uint8_t>((pkt[1] >> 4) + 1);
    md->block_index = pkt[1] & 0x0F;
    if (md->block_index > md->block_count - 1)
        return 6;
    *payload     = pkt + 4;
    *payload_len = n;
    return 0;
}

unsigned handshake_block_size(const unsigned char *payload, size_t len, bool *prefix_ok)
{
    *prefix_ok = len >= 2 && payload[0] == 0x50 && payload[1] == 0x01;
    if (!*prefix_ok)
        return 0;
    for (size_t i = 0; i + 5 <= len; i++) {
        if (payload[i] != 0xDF || payload[i + 1] != 0x3A || payload[i + 2] != 0x02)
            continue;
        unsigned d[4] = {static_cast<unsigned>(payload[i + 3] >> 4), static_cast<unsigned>(payload[i + 3] & 0x0F),
                         static_cast<unsigned>(payload[i + 4] >> 4), static_cast<unsigned>(payload[i + 4] & 0x0F)};
        // Four decimal digits; a digit above 9 or a size of 0 is no block
        // size at all (a message could never be cut into blocks).
        if (d[0] > 9 || d[1] > 9 || d[2] > 9 || d[3] > 9)
            return 0;
        return d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3];
    }
    return 0;
}

void channel_set_dev(M_io_t *io, QX_dev_t *dev)
{
    M_io_layer_t *layer = io != nullptr ? M_io_layer_acquire(io, SIZE_MAX, QX_CROS_LAYER_NAME) : nullptr;
    if (layer == nullptr)
        return;
    chan *h = hnd(layer);
    if (h != nullptr)
        h->dev = dev;
    M_io_layer_release(layer);
}

} // namespace zorvane::cros

using namespace zorvane::cros;

extern "C" {

bool QX_cros_add_channel_layer(M_io_t *io, uint32_t conn_type)
{
    if (io == nullptr)
        return false;
    auto *h     = static_cast<chan *>(M_malloc_zero(sizeof(chan)));
    h->conn     = conn_type;
    h->io       = io;
    h->raw      = M_buf_create();
    h->collect  = M_buf_create();
    h->rbuf     = M_buf_create();
    h->pkt      = M_buf_create();
    h->out_msg  = M_buf_create();
    h->saved    = M_buf_create();
    h->unconfirmed  = M_list_bin_create(0);
    h->unconfirmed_at = M_list_u64_create(0);
    h->last_in      = M_buf_create();
    h->init_out = M_buf_create();
    h->queue    = M_list_bin_create(0);
    h->waiting  = M_list_bin_create(0);
    if (is_ble(h)) {
        h->ble_read_meta  = M_io_meta_create();
        h->ble_write_meta = M_io_meta_create();
    }
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, l_init);
    M_io_callbacks_reg_read(cbs, l_read);
    M_io_callbacks_reg_write(cbs, l_write);
    M_io_callbacks_reg_processevent(cbs, l_process);
    M_io_callbacks_reg_unregister(cbs, l_unregister);
    M_io_callbacks_reg_destroy(cbs, l_destroy);
    M_io_callbacks_reg_state(cbs, l_state);
    M_io_callbacks_reg_errormsg(cbs, l_errormsg);
    M_io_layer_t *layer = M_io_layer_add(io, QX_CROS_LAYER_NAME, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        free_chan(h);
        return false;
    }
    return true;
}

void QX_cros_channel_layer_reset(M_io_t *io)
{
    if (io == nullptr)
        return;
    size_t n = M_io_layer_count(io);
    for (size_t i = 0; i < n; i++) {
        if (!M_str_eq(M_io_layer_name(io, i), QX_CROS_LAYER_NAME))
            continue;
        M_io_layer_t *layer = M_io_layer_acquire(io, i, QX_CROS_LAYER_NAME);
        if (layer == nullptr)
            continue;
        chan *h = hnd(layer);
        if (h != nullptr) {
            h->err[0] = '\0';
            stop_timer(h);
            stop_hold(h);
            stop_nak_wait(h);
            h->resends = 0;
            M_buf_truncate(h->raw, 0);
            M_buf_truncate(h->collect, 0);
            M_buf_truncate(h->rbuf, 0);
            M_buf_truncate(h->pkt, 0);
            M_buf_truncate(h->out_msg, 0);
            M_buf_truncate(h->saved, 0);
            forget_kept(h, SIZE_MAX);
            M_buf_truncate(h->last_in, 0);
            h->nak_sent = false;
            M_buf_truncate(h->init_out, 0);
            while (M_list_bin_remove_first(h->queue)) {
            }
            while (M_list_bin_remove_first(h->waiting)) {
            }
            h->expect_idx  = 0;
            h->blk_counter = 0;
        }
        M_io_layer_release(layer);
    }
}

bool QX_cros_channel_sent_ms_ago(M_io_t *io, uint64_t *ago_ms)
{
    if (ago_ms != nullptr)
        *ago_ms = 0;
    if (io == nullptr)
        return false;
    M_io_layer_t *layer = M_io_layer_acquire(io, SIZE_MAX, QX_CROS_LAYER_NAME);
    if (layer == nullptr)
        return false;
    chan *h    = hnd(layer);
    // A request a NAK may still bring again has not left for good.
    bool  sent = h != nullptr && h->state == ST_CONNECTED && !h->nak_wait && M_list_bin_len(h->waiting) == 0 &&
                M_buf_len(h->out_msg) == 0 && h->out_clock != nullptr;
    if (sent && ago_ms != nullptr) {
        uint64_t left = M_event_timer_get_status(h->out_clock) ? M_event_timer_get_remaining_ms(h->out_clock) : 0;
        *ago_ms       = k_out_clock_ms - (left < k_out_clock_ms ? left : k_out_clock_ms);
    }
    M_io_layer_release(layer);
    return sent;
}

size_t QX_cros_channel_max_message(M_io_t *io)
{
    if (io == nullptr)
        return 0;
    M_io_layer_t *layer = M_io_layer_acquire(io, SIZE_MAX, QX_CROS_LAYER_NAME);
    if (layer == nullptr)
        return 0;
    chan  *h = hnd(layer);
    size_t n = h != nullptr ? static_cast<size_t>(h->block_size) * QX_CROS_MAX_BLOCKS : 0;
    M_io_layer_release(layer);
    return n;
}

} // extern "C"
