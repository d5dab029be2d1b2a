// "PAX": the BroadPOS link layer. Frames each request as STX text ETX LRC,
// keeps one request outstanding (a cancel "A14" is never held back), resends
// on NAK or silence, ACKs and assembles reply packets into one reply per
// command, and on IP links reconnects before a request when the terminal has
// closed the connection after the previous exchange.
#include "devices/drivers/pax/qx_pax.h"
#include "devices/lib/qx_bytes_int.hpp"

#include <quarnix/base.h>
#include <quarnix/io.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char EOT = 0x04;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char NAK = 0x15;
constexpr unsigned char FS  = 0x1C;

constexpr const char *k_pfx = "PAX IO Layer";

// The bytes being written: a plain block of the layer's own (not an
// M_buf_t) because every request and every ACK passes through it; written
// bytes are wiped like a buffer's dropped ones, and M_free wipes the block.
using outbuf = qx::bytes;
using qx::bytes_add;
using qx::bytes_clear;
using qx::bytes_drop;
using qx::bytes_room;

struct pax_layer {
    M_parser_t      *rparser;          // received, not yet processed
    M_buf_t         *reply;            // reply being assembled or waiting to be read
    uint32_t         ready;            // the reply is complete
    char             reply_cmd[4];     // command of the reply being assembled
    char             dropped_cmd[4];   // later packets of a dropped reply are dropped too
    M_buf_t         *saved;            // last tracked frame, for resending (empty: none)
    outbuf           wbuf;             // one frame, or an ACK or NAK byte
    bool             wbuf_frame;       // the write buffer holds a request frame
    bool             on_loop;          // the I/O object is on an event loop (events can be posted)
    uint32_t         idle;             // no request awaits its reply
    uint32_t         skip_timer;       // a cancel is being written
    uint64_t         resends;
    M_event_timer_t *timer;
    size_t           lower;            // index of the layer below
    uint32_t         reconnect_on_write;
    uint32_t         connected_once;
    uint32_t         reconnect_state;  // 0 none, 1 reconnecting, 2 connected
    uint32_t         hanging_up;       // IP: the exchange's EOT came, the terminal closes the link
    uint32_t         link_down;        // IP: the end of the connection was kept from the layers above
    uint32_t         barrier;          // a reply was just handed up whole
    bool             accepted;         // the last processing took a packet or an EOT
    char             err[256];
    QX_dev_t        *dev;
    M_io_t          *io;
};

pax_layer *hnd(M_io_layer_t *layer) { return reinterpret_cast<pax_layer *>(M_io_layer_get_handle(layer)); }

// Index of the layer below, taken when the layer is added (layers only ever
// go on top, so it does not change).
size_t below(const pax_layer *h) { return h->lower; }

void timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg);

void start_timer(pax_layer *h, uint64_t ms)
{
    if (h->timer != nullptr)
        M_event_timer_start(h->timer, ms);
}

void stop_timer(pax_layer *h)
{
    if (h->timer != nullptr)
        M_event_timer_stop(h->timer);
}

void forget_saved(pax_layer *h) { M_buf_truncate(h->saved, 0); }

// XOR of a byte run, sixteen bytes at a time.
unsigned char xor_of(const unsigned char *p, size_t n)
{
    uint64_t a = 0;
    uint64_t b = 0;
    size_t   i = 0;
    for (; i + 16 <= n; i += 16) {
        uint64_t v;
        uint64_t w;
        std::memcpy(&v, p + i, 8);
        std::memcpy(&w, p + i + 8, 8);
        a ^= v;
        b ^= w;
    }
    a ^= b;
    if (i + 8 <= n) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        a ^= v;
        i += 8;
    }
    a ^= a >> 32;
    a ^= a >> 16;
    a ^= a >> 8;
    auto x = static_cast<unsigned char>(a);
    for (; i < n; i++)
        x ^= p[i];
    return x;
}

// STX text ETX LRC, appended to out in one piece.
void frame_into(outbuf *out, const unsigned char *text, size_t len)
{
    unsigned char *d = len < SIZE_MAX - 3 ? bytes_room(out, len + 3) : nullptr;
    if (d == nullptr)
        return;
    // Copied and summed in one pass.
    unsigned char lrc = ETX;
    d[0]              = STX;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = text[i];
        d[1 + i]        = c;
        lrc ^= c;
    }
    d[len + 1] = ETX;
    d[len + 2] = lrc;
    out->len += len + 3;
}

// Writes the write buffer to the layer below; the rest stays on a
// non-success result. An emptied buffer (re)starts the resend timer.
M_io_error_t write_out(M_io_layer_t *layer, pax_layer *h)
{
    if (h->wbuf.len != 0) {
        size_t idx = below(h);
        while (h->wbuf.len != 0) {
            size_t       n   = h->wbuf.len;
            M_io_error_t err = M_io_layer_write(h->io, idx, h->wbuf.p + h->wbuf.off, &n, nullptr);
            if (err != M_IO_ERROR_SUCCESS)
                return err;
            bytes_drop(&h->wbuf, n);
        }
    }
    h->wbuf_frame = false;
    // An idle link can take the next request; off a loop there is no one to
    // tell (and posting would cost two calls for nothing).
    if (h->idle && h->on_loop)
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
    if (!h->skip_timer)
        start_timer(h, QX_PAX_RESEND_MS);
    h->skip_timer = 0;
    return M_IO_ERROR_SUCCESS;
}

// An ACK or NAK goes out now or not at all: on a link that is gone it would
// only hold up the next request (and force a reconnect for nothing).
void write_byte(M_io_layer_t *layer, pax_layer *h, unsigned char b)
{
    bool was_empty = h->wbuf.len == 0;
    bytes_add(&h->wbuf, &b, 1);
    M_io_error_t err = write_out(layer, h);
    if (was_empty && M_io_error_is_critical(err))
        bytes_clear(&h->wbuf);
}

void resend(M_io_layer_t *layer, pax_layer *h)
{
    stop_timer(h);
    if (h->resends >= QX_PAX_MAX_RESENDS || M_buf_len(h->saved) == 0)
        return;
    QX_dev_log(h->dev, QX_LOG_INFO, "%s: RESEND!", k_pfx);
    bytes_add(&h->wbuf, M_buf_peek(h->saved), M_buf_len(h->saved));
    h->wbuf_frame = true;
    write_out(layer, h);
    QX_dev_t *dev = h->dev;
    if (dev != nullptr) {
        if (dev->timeout_timer != nullptr && M_event_timer_get_status(dev->timeout_timer))
            M_event_timer_reset(dev->timeout_timer, 0);
        if (dev->delay_timer != nullptr && M_event_timer_get_status(dev->delay_timer))
            M_event_timer_reset(dev->delay_timer, 0);
    }
    h->resends++;
    if (h->resends >= QX_PAX_MAX_RESENDS) {
        // The terminal is not answering: the request is given up and the
        // link freed, so that the next request is sent (and resent) in turn
        // instead of waiting for an EOT that will not come.
        stop_timer(h);
        forget_saved(h);
        h->idle = 1;
        if (dev != nullptr)
            QX_dev_start_timeout(dev, 1);
    } else {
        start_timer(h, QX_PAX_RESEND_MS);
    }
}

void timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto         *h     = static_cast<pax_layer *>(arg);
    M_io_layer_t *layer = M_io_layer_acquire(h->io, SIZE_MAX, QX_PAX_LAYER_NAME);
    if (layer == nullptr)
        return;
    QX_dev_log(h->dev, QX_LOG_INFO, "%s: NO RESPONSE!", k_pfx);
    resend(layer, h);
    M_io_layer_release(layer);
}

// Something other than a NAK came back: the request was answered.
void answered(pax_layer *h)
{
    h->resends = 0;
    stop_timer(h);
    forget_saved(h);
}

void drop_reply(pax_layer *h)
{
    M_buf_truncate(h->reply, 0);
    h->reply_cmd[0] = '\0';
    h->ready        = 0;
}

// One good frame's text: indicator FS command FS version FS data.
void take_packet(M_io_layer_t *layer, pax_layer *h, const unsigned char *t, size_t tlen)
{
    size_t flen = tlen + 3;
    if (tlen == 0 || t[0] < '0' || t[0] > '9') {
        QX_dev_log(h->dev, QX_LOG_WARN, "%s: Message status malformed: Data was dropped (%zu bytes)", k_pfx, flen);
        write_byte(layer, h, NAK);
        return;
    }
    unsigned char ind  = t[0];
    size_t        pos  = 1;
    char          cmd[4];
    size_t        clen = 0;
    bool          ok   = pos < tlen && t[pos++] == FS;
    while (ok) {
        if (pos == tlen) {
            ok = false;
            break;
        }
        unsigned char c = t[pos++];
        if (c == FS)
            break;
        if (clen == 3) {
            ok = false;
            break;
        }
        cmd[clen++] = static_cast<char>(c);
    }
    if (!ok) {
        QX_dev_log(h->dev, QX_LOG_WARN, "%s: Message command malformed: Data was dropped (%zu bytes)", k_pfx, flen);
        write_byte(layer, h, NAK);
        return;
    }
    cmd[clen] = '\0';

    // The rest of a reply that was dropped: acknowledged, not kept.
    if (h->dropped_cmd[0] != '\0' && M_str_caseeq(cmd, h->dropped_cmd)) {
        QX_dev_log(h->dev, QX_LOG_WARN, "%s: Packet of dropped reply '%s' was dropped (%zu bytes)", k_pfx, cmd, flen);
        if (ind == '0')
            h->dropped_cmd[0] = '\0';
        write_byte(layer, h, ACK);
        return;
    }

    if (h->reply_cmd[0] != '\0' && !M_str_caseeq(cmd, h->reply_cmd)) {
        // A packet of another command while a reply is incomplete: the
        // incomplete reply would give a wrong result, so it is dropped with
        // its later packets, and this packet starts a reply of its own.
        QX_dev_log(h->dev, QX_LOG_WARN, "%s: Incomplete reply '%s' dropped (%zu bytes): packet of '%s' arrived", k_pfx,
                   h->reply_cmd, M_buf_len(h->reply), cmd);
        M_str_cpy(h->dropped_cmd, sizeof(h->dropped_cmd), h->reply_cmd);
        drop_reply(h);
    }

    if (h->reply_cmd[0] == '\0' && clen != 0)
        M_str_cpy(h->reply_cmd, sizeof(h->reply_cmd), cmd);
    // Version: up to the next FS (all of the rest when there is none).
    const void *vend = M_mem_chr(t + pos, FS, tlen - pos);
    pos              = vend == nullptr ? tlen : static_cast<size_t>(static_cast<const unsigned char *>(vend) - t) + 1;
    const unsigned char *data = t + pos;
    size_t               dlen = tlen - pos;
    if (M_buf_len(h->reply) == 0) {
        M_buf_add_str(h->reply, cmd);
        M_buf_add_byte(h->reply, FS);
    }
    if (M_buf_len(h->reply) + dlen > QX_PAX_MAX_REPLY) {
        QX_dev_log(h->dev, QX_LOG_WARN, "%s: Reply '%s' over %u bytes was dropped", k_pfx, cmd,
                   static_cast<unsigned>(QX_PAX_MAX_REPLY));
        drop_reply(h);
        if (ind != '0')
            M_str_cpy(h->dropped_cmd, sizeof(h->dropped_cmd), cmd);
        write_byte(layer, h, ACK);
        return;
    }
    M_buf_add_bytes(h->reply, data, dlen);
    write_byte(layer, h, ACK);
    if (ind == '0') {
        h->ready = 1;
        // On IP the last packet is followed by the EOT and the close.
        if (h->reconnect_on_write)
            h->hanging_up = 1;
    }
    h->accepted = true;
}

// How many of the first bytes are c.
size_t leading(const unsigned char *p, size_t len, unsigned char c)
{
    size_t n = 0;
    while (n < len && p[n] == c)
        n++;
    return n;
}

bool reply_waiting(const pax_layer *h) { return h->ready && M_buf_len(h->reply) != 0; }

// Processes what was received, as far as it goes.
void process(M_io_layer_t *layer, pax_layer *h)
{
    for (;;) {
        size_t len = M_parser_len(h->rparser);
        if (len == 0)
            return;
        const unsigned char *p = M_parser_peek(h->rparser);
        if (p[0] == NAK) {
            M_parser_consume(h->rparser, leading(p, len, NAK));
            QX_dev_log(h->dev, QX_LOG_INFO, "%s: NAK!", k_pfx);
            resend(layer, h);
            continue;
        }
        if (p[0] == ACK || p[0] == EOT) {
            answered(h);
            size_t acks = leading(p, len, ACK);
            size_t eots = leading(p + acks, len - acks, EOT);
            M_parser_consume(h->rparser, acks + eots);
            if (eots != 0) {
                if (!h->reconnect_on_write)
                    h->idle = 1;
                else
                    h->hanging_up = 1;
                // The exchange is over. A reply still missing its last packet
                // is dropped, never handed up as if whole; and no ready mark
                // is left behind for the next reply's first packet.
                if (!h->ready && M_buf_len(h->reply) != 0) {
                    QX_dev_log(h->dev, QX_LOG_WARN, "%s: Incomplete reply '%s' dropped (%zu bytes): end of exchange",
                               k_pfx, h->reply_cmd, M_buf_len(h->reply));
                    drop_reply(h);
                }
                h->dropped_cmd[0] = '\0';
                h->accepted       = true;
            }
            continue;
        }
        if (p[0] != STX) {
            // Junk up to the next STX or EOT; it answers nothing.
            size_t n = 0;
            while (n < len && p[n] != STX && p[n] != EOT)
                n++;
            M_parser_consume(h->rparser, n);
            QX_dev_log(h->dev, QX_LOG_WARN, "%s: Unexpected data was dropped (%zu bytes)", k_pfx, n);
            continue;
        }
        answered(h);
        // A complete reply not yet read: the next packet waits for it.
        if (reply_waiting(h))
            return;
        // An STX whose ETX does not come within the cap is junk: dropped so
        // that the link goes on (and so that a later frame's ETX does not
        // end it).
        const void *e   = M_mem_chr(p, ETX, len);
        size_t      etx = e == nullptr ? len : static_cast<size_t>(static_cast<const unsigned char *>(e) - p);
        if ((e == nullptr || etx >= QX_PAX_MAX_FRAME + 2) && len > QX_PAX_MAX_FRAME) {
            M_parser_consume(h->rparser, 1);
            QX_dev_log(h->dev, QX_LOG_WARN, "%s: Unfinished message over %u bytes was dropped", k_pfx,
                       static_cast<unsigned>(QX_PAX_MAX_FRAME));
            continue;
        }
        // STX text ETX LRC: wait for all of it (and for at least four bytes).
        if (len < 4 || etx + 1 >= len)
            return;
        if ((xor_of(p + 1, etx - 1) ^ ETX) != p[etx + 1]) {
            M_parser_consume(h->rparser, etx + 2);
            QX_dev_log(h->dev, QX_LOG_WARN, "%s: Message LRC verification failed: dropped (%zu bytes)", k_pfx,
                       etx + 2);
            write_byte(layer, h, NAK);
            continue;
        }
        // The packet is read in place; its bytes are consumed (and wiped)
        // after it was taken.
        take_packet(layer, h, p + 1, etx - 1);
        M_parser_consume(h->rparser, etx + 2);
    }
}

bool user_disconnect(pax_layer *h) { return M_io_is_user_initiated_disconnect(h->io); }

// IP: the terminal closed the connection while its reply was still owed (the
// request went out, no EOT came): that reply will not come. The exchange is
// over, and the operation waiting for it ends now with a device error
// instead of waiting out its own time-out.
void owed_reply_lost(pax_layer *h)
{
    answered(h); // no resend of what will never be answered
    h->idle = 1;
    drop_reply(h);
    QX_dev_t *dev = h->dev;
    if (dev == nullptr || dev->sm == nullptr)
        return;
    QX_dev_pax_set_result(dev, QX_RESULT_DEVICE_ERROR, "Terminal closed the connection before its reply");
    QX_dev_start_timeout(dev, 1);
}

// Reads from the layer below in chunks, processing after each; answers the
// result that ended the reading.
M_io_error_t drain(M_io_layer_t *layer, pax_layer *h)
{
    M_io_error_t err = M_IO_ERROR_SUCCESS;
    for (;;) {
        size_t         room = 8192;
        unsigned char *p    = M_parser_direct_write_start(h->rparser, &room);
        if (p == nullptr || room == 0)
            break;
        if (room > 8192)
            room = 8192;
        size_t n = room;
        err      = M_io_layer_read(h->io, below(h), p, &n, nullptr);
        M_parser_direct_write_end(h->rparser, err == M_IO_ERROR_SUCCESS ? n : 0);
        if (err != M_IO_ERROR_SUCCESS)
            break;
        process(layer, h);
    }
    return err;
}

// ---- callbacks ----

bool l_init(M_io_layer_t *layer)
{
    pax_layer *h = hnd(layer);
    if (h == nullptr)
        return false;
    h->io      = M_io_layer_get_io(layer);
    h->on_loop = true;
    if (h->timer != nullptr)
        M_event_timer_remove(h->timer);
    h->timer = nullptr;
    M_event_t *ev = M_io_get_event(h->io);
    if (ev != nullptr) {
        h->timer = M_event_timer_add(ev, timer_cb, h);
        M_event_timer_set_firecount(h->timer, 1);
    }
    return true;
}

M_io_error_t l_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *)
{
    pax_layer *h = hnd(layer);
    if (buf == nullptr || write_len == nullptr || *write_len == 0 || h == nullptr)
        return M_IO_ERROR_INVALID;
    if (h->reconnect_on_write && h->reconnect_state == 1) {
        QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: blocked a write, waiting on reconnect", k_pfx);
        return M_IO_ERROR_WOULDBLOCK;
    }
    // After the EOT the terminal takes nothing more on this connection, a
    // cancel neither: the write waits for the close and goes out on the
    // next connection.
    if (h->reconnect_on_write && h->hanging_up && h->reconnect_state == 2) {
        QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: blocked a write, waiting on the terminal's close", k_pfx);
        return M_IO_ERROR_WOULDBLOCK;
    }
    if (h->reconnect_state == 0 && h->connected_once && h->reconnect_on_write && !user_disconnect(h)) {
        if (!M_io_reconnect(h->io)) {
            QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: write tried to reconnect, but failed", k_pfx);
            return M_IO_ERROR_ERROR;
        }
        QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: blocked a write, starting reconnect", k_pfx);
        h->reconnect_state = 1;
        h->link_down       = 0;
        return M_IO_ERROR_WOULDBLOCK;
    }
    bool cancel = *write_len >= 3 && buf[0] == 'A' && buf[1] == '1' && buf[2] == '4';
    if (!cancel && !h->idle)
        return M_IO_ERROR_WOULDBLOCK;
    if (h->wbuf.len != 0)
        return M_IO_ERROR_WOULDBLOCK;
    frame_into(&h->wbuf, buf, *write_len);
    h->wbuf_frame = true;
    if (cancel) {
        h->skip_timer = 1;
        if (!h->idle) {
            // The request still owed is not sent again (it is being
            // cancelled, and resends would stretch the clean-up's bounded
            // wait), but the exchange stays open: the terminal still ends it
            // with its EOT, and the next request waits for that, as it would
            // otherwise take the late EOT for its own answer.
            stop_timer(h);
            forget_saved(h);
        }
    } else {
        forget_saved(h);
        M_buf_add_bytes(h->saved, h->wbuf.p + h->wbuf.off, h->wbuf.len);
        h->idle = 0;
        // Each request has its own resends, whatever the last one used.
        h->resends = 0;
    }
    M_io_error_t err = write_out(layer, h);
    if (err == M_IO_ERROR_SUCCESS || err == M_IO_ERROR_WOULDBLOCK)
        return M_IO_ERROR_SUCCESS; // the frame is ours now; the rest goes on the next write event
    // A terminal on IP closes the link after each reply; a request written
    // just as that close arrives (a reset) goes out once reconnected.
    if ((err == M_IO_ERROR_DISCONNECT || err == M_IO_ERROR_CONNRESET) && h->connected_once && h->reconnect_on_write &&
        !user_disconnect(h))
        return M_IO_ERROR_SUCCESS;
    bytes_clear(&h->wbuf);
    return err;
}

M_io_error_t l_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    pax_layer *h = hnd(layer);
    if (buf == nullptr || read_len == nullptr || *read_len == 0 || h == nullptr)
        return M_IO_ERROR_INVALID;
    if (h->barrier) {
        // One reply per read of the layer above: the next one waits for
        // the next read event, after the one just handed up was taken.
        h->barrier = 0;
        if (M_parser_len(h->rparser) != 0 || reply_waiting(h))
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
        return M_IO_ERROR_WOULDBLOCK;
    }
    process(layer, h);
    if (!reply_waiting(h))
        return M_IO_ERROR_WOULDBLOCK;
    size_t n = M_buf_len(h->reply);
    if (n > *read_len)
        n = *read_len;
    M_mem_copy(buf, M_buf_peek(h->reply), n);
    M_buf_drop(h->reply, n);
    *read_len = n;
    if (M_buf_len(h->reply) == 0) {
        h->reply_cmd[0] = '\0';
        h->ready        = 0;
        h->barrier      = 1;
        if (M_parser_len(h->rparser) != 0)
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    }
    return M_IO_ERROR_SUCCESS;
}

bool critical_write(pax_layer *h, M_io_error_t err)
{
    if (!M_io_error_is_critical(err))
        return false;
    M_snprintf(h->err, sizeof(h->err), "Error writing message: %s", M_io_error_string(err));
    return true;
}

bool l_process(M_io_layer_t *layer, M_event_type_t *type)
{
    pax_layer *h = hnd(layer);
    if (h == nullptr)
        return false;
    switch (*type) {
        case M_EVENT_TYPE_CONNECTED: {
            if (h->reconnect_on_write) {
                if (h->reconnect_state == 2) {
                    QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: ignoring duplicate connected event", k_pfx);
                } else if (h->reconnect_state == 1) {
                    QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: reconnection successful", k_pfx);
                    *type = M_EVENT_TYPE_WRITE;
                } else {
                    QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: initial connection successful", k_pfx);
                }
            }
            h->connected_once  = 1;
            h->reconnect_state = 2;
            h->hanging_up      = 0;
            h->link_down       = 0;
            h->idle            = 1;
            return critical_write(h, write_out(layer, h));
        }
        case M_EVENT_TYPE_WRITE:
            return critical_write(h, write_out(layer, h));
        case M_EVENT_TYPE_READ: {
            h->accepted      = false;
            M_io_error_t err = drain(layer, h);
            bool disconnect = err == M_IO_ERROR_DISCONNECT;
            if ((M_io_error_is_critical(err) && !disconnect && err != M_IO_ERROR_CONNRESET) ||
                (disconnect && !(h->connected_once && h->reconnect_on_write && !user_disconnect(h)))) {
                M_snprintf(h->err, sizeof(h->err), "Error reading message: %s", M_io_error_string(err));
                *type = M_EVENT_TYPE_ERROR;
            }
            return !(h->accepted || reply_waiting(h));
        }
        case M_EVENT_TYPE_DISCONNECTED:
        case M_EVENT_TYPE_ERROR: {
            // What arrived with the end of the connection (the terminal's
            // reply and EOT just before it closed) is taken first.
            h->accepted = false;
            drain(layer, h);
            if (h->accepted || reply_waiting(h))
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
            // A request written whose reply had not ended (no last packet, no
            // EOT) when the connection went.
            const bool owed    = !h->idle && !h->hanging_up && !h->wbuf_frame;
            h->reconnect_state = 0;
            h->hanging_up      = 0;
            // An ACK or NAK left over belongs to the connection that ended.
            if (!h->wbuf_frame)
                bytes_clear(&h->wbuf);
            if (h->connected_once && h->reconnect_on_write && !user_disconnect(h)) {
                QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: received %s event, consuming it", k_pfx,
                           *type == M_EVENT_TYPE_ERROR ? "ERROR" : "DISCONNECTED");
                h->link_down = 1;
                if (owed)
                    owed_reply_lost(h);
                if (h->wbuf.len != 0) {
                    QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: write data pending", k_pfx);
                    QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: attempting reconnect", k_pfx);
                    if (M_io_reconnect(h->io)) {
                        h->reconnect_state = 1;
                        h->link_down       = 0;
                    }
                    h->connected_once = 0;
                } else {
                    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
                }
                return true;
            }
            h->connected_once = 0;
            return false;
        }
        default:
            return false;
    }
}

void l_unregister(M_io_layer_t *layer)
{
    pax_layer *h = hnd(layer);
    if (h != nullptr)
        h->on_loop = false;
}

// A disconnect after the terminal hung up: the layers above never heard of
// that end (it was kept here for the next request's reconnect), and the ones
// below report the end of a connection only once (TLS), so the disconnect is
// answered here, and the connection that is gone is left to the reset.
bool l_disconnect(M_io_layer_t *layer)
{
    pax_layer *h = hnd(layer);
    if (h == nullptr || !h->link_down)
        return true;
    h->link_down = 0;
    QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: disconnect after the terminal's close", k_pfx);
    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
    return false;
}

bool l_reset(M_io_layer_t *layer)
{
    pax_layer *h = hnd(layer);
    if (h != nullptr)
        h->link_down = 0;
    return true;
}

void l_destroy(M_io_layer_t *layer)
{
    pax_layer *h = hnd(layer);
    if (h == nullptr)
        return;
    if (h->timer != nullptr)
        M_event_timer_remove(h->timer);
    M_parser_destroy(h->rparser);
    M_buf_cancel(h->reply);
    M_free(h->wbuf.p);
    M_buf_cancel(h->saved);
    M_free(h);
}

bool l_errormsg(M_io_layer_t *layer, char *error, size_t err_len)
{
    pax_layer *h = hnd(layer);
    if (h == nullptr || h->err[0] == '\0')
        return false;
    M_str_cpy(error, err_len, h->err);
    return true;
}

} // namespace

extern "C" {

bool QX_pax_io_layer(M_io_t *io, QX_dev_t *dev, bool reconnect_on_write)
{
    if (io == nullptr)
        return false;
    auto *h               = static_cast<pax_layer *>(M_malloc_zero(sizeof(pax_layer)));
    h->rparser            = M_parser_create(0);
    h->reply              = M_buf_create();
    h->saved              = M_buf_create();
    h->idle               = 1;
    h->reconnect_on_write = reconnect_on_write ? 1 : 0;
    h->dev                = dev;
    h->io                 = io;
    h->lower              = M_io_layer_count(io) - 1; // this layer goes on top
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, l_init);
    M_io_callbacks_reg_read(cbs, l_read);
    M_io_callbacks_reg_write(cbs, l_write);
    M_io_callbacks_reg_processevent(cbs, l_process);
    M_io_callbacks_reg_unregister(cbs, l_unregister);
    M_io_callbacks_reg_disconnect(cbs, l_disconnect);
    M_io_callbacks_reg_reset(cbs, l_reset);
    M_io_callbacks_reg_destroy(cbs, l_destroy);
    M_io_callbacks_reg_errormsg(cbs, l_errormsg);
    M_io_layer_t *layer = M_io_layer_add(io, QX_PAX_LAYER_NAME, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        if (h->timer != nullptr)
            M_event_timer_remove(h->timer);
        M_parser_destroy(h->rparser);
        M_buf_cancel(h->reply);
        M_buf_cancel(h->saved);
        M_free(h);
        return false;
    }
    return true;
}

bool QX_pax_layer_waiting_for_response(M_io_t *io)
{
    if (io == nullptr)
        return false;
    M_io_layer_t *layer = M_io_layer_acquire(io, SIZE_MAX, QX_PAX_LAYER_NAME);
    if (layer == nullptr)
        return false;
    pax_layer *h       = hnd(layer);
    bool       waiting = h != nullptr && !h->idle;
    M_io_layer_release(layer);
    return waiting;
}

} // extern "C"
