// "XPI": the Verifone XPI link as an I/O layer. Requests go out framed
// (STX body ETX LRC), one at a time; the layer waits for the ACK, resends on
// NAK or silence, collects the reply frame (by its length field for the
// length-prefixed commands, whose data may hold 0x03), checks its LRC, ACKs
// it and hands the body up in one read. An S00 may go out of band while a
// request is in progress; its ACK is handed up alone, ahead of any reply.
// A request the terminal answers with an EOT was not taken: it goes again
// when its resend is due. A reply frame that comes outside an exchange (its
// request timed out and was given up) is acknowledged and dropped, so that
// a terminal waiting for that ACK takes the next request; so is a reply of
// an earlier request that comes while the next one waits for its own: the
// wait goes on for the reply that answers it.
//
// A lost line is reconnected when the next write is due. While the terminal
// cannot be reached, attempts are one reconnect interval apart (the
// handle's reboot retry interval, 1 s for XPI): a write offered in between
// waits, and is offered again when the next attempt is due.
//
// Replies carry no request id: a reply with the command the waiting
// request's reply has may still be the reply of an earlier request that was
// given up. The layer cannot tell them apart by their frames; the flows that
// take chip results tie each to its own card transaction by what it carries
// (amount, transaction counter, unpredictable number), and hand a reply that
// is not their transaction's back with QX_xpi_layer_await_again: the wait
// for the request's own reply goes on. Bytes that follow a complete reply in
// the same read wait until that reply has been read, so that a reply that
// comes right behind a passed-over one is not lost.
#include "devices/drivers/xpi/qx_xpi.h"
#include "devices/drivers/xpi/qx_xpi_rx.hpp"
#include "devices/lib/qx_bytes_int.hpp"

#include <quarnix/base.h>
#include <quarnix/io.h>

#include <cstring>
#include <initializer_list>

namespace {

constexpr const char *k_layer_name = "XPI";
constexpr const char *k_log_name   = "XPI IO Layer";

constexpr const char *k_len_prefixed[] = {"C20", "C31", "C33", "C34", "C36", "C53", "C54", "E02"};
constexpr const char *k_ack_only[]     = {"M42", "S00", "S01", "S14"};

// The command each request's reply starts with, where the reply has one
// ("Z8" has two characters). The replies of S11 ("000" and a key code), S13
// (a selection code) and Z62's "71" answer carry no command.
struct reply_of {
    const char *request;
    const char *reply;
};
constexpr reply_of k_replies[] = {
    {"Z8", "Z8"},   {"S95", "S95"}, {"E00", "E01"}, {"E14", "E14"}, {"S18", "S18"}, {"Z56", "Z56"},
    {"M40", "M40"}, {"M44", "M44"}, {"M43", "M43"}, {"D30", "D30"}, {"C30", "C31"}, {"C32", "C33"},
    {"C36", "C36"}, {"C25", "C25"}, {"C34", "C34"}, {"E06", "E07"}, {"S20", "S20"}, {"S16", "S16"},
    {"Z62", "Z62"}, {"S22", "S22"}, {"I02", "I02"}, {"D50", "D50"},
};
// Requests whose flows take the next reply whatever its command.
constexpr const char *k_any_reply[] = {"S11", "S13", "Z62"};
const char *state_name(int s)
{
    switch (s) {
        case QX_XPI_MSG_STATE_NONE: return "MSG_STATE_NONE";
        case QX_XPI_MSG_STATE_REQUEST_SENT: return "MSG_STATE_REQUEST_SENT";
        case QX_XPI_MSG_STATE_ACK_RCVD: return "MSG_STATE_ACK_RCVD";
        case QX_XPI_MSG_STATE_PARTIAL: return "MSG_STATE_PARTIAL";
        case QX_XPI_MSG_STATE_ETX_RCVD: return "MSG_STATE_ETX_RCVD";
        case QX_XPI_MSG_STATE_COMPLETE: return "MSG_STATE_COMPLETE";
        default: return "MSG_STATE_UNKNOWN";
    }
}

// How a reply frame in progress ends.
enum class framing { undecided, first_etx, by_length };

// Every request, ACK and reply passes through plain byte blocks of the
// layer's own (wiped when dropped and when freed).
using qx::bytes;
using qx::bytes_add;
using qx::bytes_add_byte;
using qx::bytes_clear;
using qx::bytes_data;
using qx::bytes_drop;
using qx::bytes_room;
using qx::bytes_truncate;

struct xpi_layer {
    QX_dev_t        *dev;
    M_io_t          *io;
    bytes            rbuf;         // received bytes kept over for the next read (normally none)
    const unsigned char *in;       // the received bytes being worked on
    size_t           in_len;
    bytes            msg;          // reply being collected (body, ETX, LRC) or waiting to be read
    unsigned char    msg_lrc;      // XOR of the reply bytes collected so far
    size_t           msg_read;     // bytes of a complete reply already handed up
    bytes            out;          // frame, ACK or NAK being written
    bytes            last_req;     // frame of the tracked request, until acknowledged (empty: none)
    char             last_cmd[4];
    bool             last_ack_only; // the last command is answered by a bare ACK
    int              state;
    int              late;         // a frame outside an exchange: 0 none, 1 collecting it, 2 its ETX taken
    framing          how;
    size_t           expected;     // body bytes up to the ETX of a length-prefixed reply
    size_t           taken;        // body bytes collected so far
    int              oob;          // 0 none, 1 queued, 2 written, 3 ACK waits to be read
    int              resends;
    M_event_timer_t *resend_timer;
    bool             reconnect_ok;
    int              conn_state;   // 0 down, 1 reconnect started, 2 connected
    // A reconnect that failed makes the next one wait for this timer (the
    // handle's reconnect interval), so that a terminal gone from the line
    // is tried at a steady pace instead of in a loop of refused attempts.
    M_event_timer_t *pace_timer;
    bool             pacing;
    bool             write_refused; // a write was refused while a request was in progress
    bool             replied;      // the tracked request's reply was handed up (and no request written since)
    char             err[256];
    bytes            sink;         // without an I/O object: what the layer wrote
    bool             sink_on;
};

xpi_layer *hnd(M_io_layer_t *layer) { return reinterpret_cast<xpi_layer *>(M_io_layer_get_handle(layer)); }

// The first three characters of a command, upper-cased, as one number.
uint32_t cmd_key(const unsigned char *cmd)
{
    auto up = [](unsigned char c) -> uint32_t { return (c >= 'a' && c <= 'z') ? c - 32u : c; };
    return up(cmd[0]) << 16 | up(cmd[1]) << 8 | up(cmd[2]);
}

constexpr uint32_t key_of(const char *c)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(c[0])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(c[1])) << 8 | static_cast<unsigned char>(c[2]);
}

template <size_t N> bool cmd_in(const unsigned char *cmd, size_t len, const char *const (&list)[N])
{
    if (cmd == nullptr || len < 3)
        return false;
    uint32_t k = cmd_key(cmd);
    for (const char *e : list) {
        if (key_of(e) == k)
            return true;
    }
    return false;
}

bool starts_with_nocase(const unsigned char *p, size_t len, const char *prefix)
{
    size_t n = M_str_len(prefix);
    if (len < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 32);
        if (c != static_cast<unsigned char>(prefix[i]))
            return false;
    }
    return true;
}

// Whether a reply body may answer the request whose command is cmd (three
// characters, the request's first): false only for a reply that carries
// the command of another request's reply, such as the late reply of a
// request given up earlier. A reply without a known command may answer any,
// and any reply answers a request whose flow takes whatever comes.
bool reply_answers(const char *cmd, const unsigned char *body, size_t len)
{
    if (cmd_in(reinterpret_cast<const unsigned char *>(cmd), M_str_len(cmd), k_any_reply))
        return true;
    for (const reply_of &r : k_replies) {
        if (!starts_with_nocase(body, len, r.reply))
            continue;
        return starts_with_nocase(reinterpret_cast<const unsigned char *>(cmd), M_str_len(cmd), r.request);
    }
    return true;
}

// The command of a byte run (after an STX when there is one) and its
// length: card data never reaches the log.
void log_dump(xpi_layer *h, const unsigned char *bytes, size_t len)
{
    if (h->dev == nullptr)
        return;
    char   cmd[4] = {0};
    size_t off    = (len > 0 && bytes[0] == QX_XPI_STX) ? 1 : 0;
    size_t k      = 0;
    for (size_t i = off; i < len && k < 3; i++, k++)
        cmd[k] = M_chr_isprint(static_cast<char>(bytes[i])) ? static_cast<char>(bytes[i]) : '.';
    QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: dump: command '%s', %zu bytes", k_log_name, cmd, len);
}

void in_consume(xpi_layer *h, size_t n)
{
    h->in += n;
    h->in_len -= n;
}

void drop_in(xpi_layer *h, size_t n, const char *what)
{
    if (n == 0)
        return;
    QX_dev_log(h->dev, QX_LOG_WARN, "%s: Unexpected %s data was dropped (%zu bytes)", k_log_name, what, n);
    log_dump(h, h->in, n);
    in_consume(h, n);
}

// Appends received reply bytes to the message, summing them for the LRC
// check on the way.
void collect(xpi_layer *h, const unsigned char *p, size_t n)
{
    unsigned char *d = n != 0 ? bytes_room(&h->msg, n) : nullptr;
    if (d == nullptr)
        return;
    unsigned char x = h->msg_lrc;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = p[i];
        d[i]            = c;
        x ^= c;
    }
    h->msg_lrc = x;
    h->msg.len += n;
}

void free_blocks(xpi_layer *h)
{
    M_free(h->rbuf.p);
    M_free(h->msg.p);
    M_free(h->out.p);
    M_free(h->last_req.p);
}

bool has_last_req(const xpi_layer *h) { return h->last_req.len != 0; }

void drop_last_req(xpi_layer *h) { bytes_clear(&h->last_req); }

void restart_dev_timer(M_event_timer_t *t)
{
    if (t != nullptr && M_event_timer_get_status(t))
        M_event_timer_reset(t, 0);
}

// The wait between two reconnect attempts: the handle's reconnect interval.
uint64_t reconnect_pace_ms(const xpi_layer *h)
{
    constexpr int64_t k_default_ms = 1000;
    int64_t           ms = h->dev != nullptr ? h->dev->reboot_info.retry_delay_ms : 0;
    return static_cast<uint64_t>(ms > 0 ? ms : k_default_ms);
}

void stop_pacing(xpi_layer *h)
{
    h->pacing = false;
    if (h->pace_timer != nullptr)
        M_event_timer_stop(h->pace_timer);
}

M_io_error_t flush(M_io_layer_t *layer, xpi_layer *h)
{
    if (h->out.len == 0)
        return M_IO_ERROR_SUCCESS;
    size_t       written = 0;
    M_io_error_t err     = M_IO_ERROR_SUCCESS;
    if (layer == nullptr) {
        // The receiver alone (fuzzing, benchmarks): the line takes it all.
        written = h->out.len;
        if (h->sink_on)
            bytes_add(&h->sink, bytes_data(&h->out), written);
        bytes_clear(&h->out);
    }
    size_t below = layer != nullptr ? M_io_layer_get_index(layer) - 1 : 0;
    while (layer != nullptr && h->out.len != 0) {
        size_t n = h->out.len;
        err      = M_io_layer_write(h->io, below, bytes_data(&h->out), &n, nullptr);
        if (err != M_IO_ERROR_SUCCESS || n == 0)
            break;
        bytes_drop(&h->out, n);
        written += n;
    }
    if (h->out.len == 0) {
        if (layer != nullptr)
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
        if (h->oob == 1)
            h->oob = 2;
        else if (h->resend_timer != nullptr)
            M_event_timer_reset(h->resend_timer, QX_XPI_RESEND_MS);
    }
    return written != 0 ? M_IO_ERROR_SUCCESS : err;
}

void write_ctl(M_io_layer_t *layer, xpi_layer *h, unsigned char c)
{
    bytes_add_byte(&h->out, c);
    flush(layer, h);
}

void resend(M_io_layer_t *layer, xpi_layer *h)
{
    if (h->resend_timer != nullptr)
        M_event_timer_stop(h->resend_timer);
    if (h->resends >= QX_XPI_RESEND_MAX || !has_last_req(h))
        return;
    QX_dev_log(h->dev, QX_LOG_INFO, "%s: RESEND!", k_log_name);
    bytes_clear(&h->out);
    if (layer == nullptr || h->conn_state == 2) {
        bytes_add(&h->out, bytes_data(&h->last_req), h->last_req.len);
        flush(layer, h);
    } else {
        // The line is down: the copy would only wait in the outgoing buffer,
        // and a new connection carries nothing of the old exchange. The
        // resends still count, so the request ends at its time-out.
        QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: line down, the copy is not written", k_log_name);
    }
    if (h->dev != nullptr) {
        restart_dev_timer(h->dev->timeout_timer);
        restart_dev_timer(h->dev->delay_timer);
    }
    h->resends++;
    if (h->resends < QX_XPI_RESEND_MAX) {
        if (h->resend_timer != nullptr)
            M_event_timer_reset(h->resend_timer, QX_XPI_RESEND_MS);
    } else {
        if (h->resend_timer != nullptr)
            M_event_timer_stop(h->resend_timer);
        if (h->dev != nullptr)
            QX_dev_start_timeout(h->dev, 1);
    }
}


void reset_msg(xpi_layer *h)
{
    bytes_clear(&h->msg);
    h->msg_lrc  = 0;
    h->msg_read = 0;
    h->expected = 0;
    h->taken    = 0;
    h->how      = framing::undecided;
    h->late     = 0;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Decides how the reply whose body starts with the collected bytes and the
// buffered ones ends. Stays undecided while too few bytes are there.
void decide(xpi_layer *h)
{
    // The first seven body bytes, where they lie: all in the received
    // bytes, or some already collected.
    unsigned char        buf[7];
    const unsigned char *win  = h->in;
    size_t               have = h->in_len < sizeof(buf) ? h->in_len : sizeof(buf);
    if (h->msg.len != 0) {
        have                   = 0;
        size_t               mlen = h->msg.len;
        const unsigned char *m    = bytes_data(&h->msg);
        for (size_t i = 0; i < mlen && have < sizeof(buf); i++)
            buf[have++] = m[i];
        for (size_t i = 0; i < h->in_len && have < sizeof(buf); i++)
            buf[have++] = h->in[i];
        win = buf;
    }
    if (have < 3) {
        if (M_mem_chr(win, QX_XPI_ETX, have) != nullptr)
            h->how = framing::first_etx;
        return;
    }
    if (!cmd_in(win, 3, k_len_prefixed)) {
        h->how = framing::first_etx;
        return;
    }
    if (have < 4)
        return;
    // A short answer ("C31" EOT, a bare command) carries no length field.
    if (win[3] == QX_XPI_EOT || win[3] == QX_XPI_ETX || !is_digit(win[3])) {
        h->how = framing::first_etx;
        return;
    }
    if (have < 5)
        return;
    if (!is_digit(win[4])) {
        h->how = framing::first_etx;
        return;
    }
    if (have < 7)
        return;
    size_t l    = (static_cast<size_t>(win[5]) << 8) | win[6];
    h->expected = l + 7;
    h->how      = framing::by_length;
}

// Whether the byte at i starts a frame: an STX followed by a printable
// byte (the first of a reply's command or code). -1 when the STX is the
// last byte there is: it waits for the next one.
int frame_start(const unsigned char *p, size_t len, size_t i)
{
    if (p[i] != QX_XPI_STX)
        return 0;
    if (i + 1 >= len)
        return -1;
    return p[i + 1] >= 0x20 && p[i + 1] < 0x7F ? 1 : 0;
}

// Offset of the first frame start in [p, p + len) or, with stop_at_ctl, of
// the first EOT, ACK or NAK if that comes first; len when there is neither.
// *fs is frame_start's answer at that offset (0 for a control byte).
size_t scan_to_frame(const unsigned char *p, size_t len, bool stop_at_ctl, int *fs)
{
    *fs = 0;
    for (size_t i = 0; i < len; i++) {
        if (stop_at_ctl && (p[i] == QX_XPI_EOT || p[i] == QX_XPI_ACK || p[i] == QX_XPI_NAK))
            return i;
        *fs = frame_start(p, len, i);
        if (*fs != 0)
            return i;
    }
    return len;
}

enum class body { more, ended, too_long };

// Takes body bytes of the frame being collected into the message: ended
// when its ETX was taken (at the position its length field gives, or the
// first one); too_long (logged, the message dropped) when it has grown past
// the largest reply.
body take_body(xpi_layer *h)
{
    if (h->how == framing::undecided)
        decide(h);
    const unsigned char *p   = h->in;
    size_t               len = h->in_len;
    size_t               take;
    bool                 end = false;
    if (h->how == framing::by_length) {
        if (h->taken + len >= h->expected + 1) {
            take = h->expected - h->taken + 1;
            end  = true;
        } else {
            take = len;
        }
    } else if (h->how == framing::first_etx) {
        const void *e = M_mem_chr(p, QX_XPI_ETX, len);
        if (e != nullptr) {
            take = static_cast<size_t>(static_cast<const unsigned char *>(e) - p) + 1;
            end  = true;
        } else {
            take = len;
        }
    } else {
        // Undecided: a length-prefixed command whose length field has not
        // arrived yet. The bytes wait in the message buffer (an 0x03 among
        // them may be part of the length).
        take = len;
    }
    collect(h, p, take);
    in_consume(h, take);
    h->taken += take;
    if (end)
        return body::ended;
    if (h->msg.len <= QX_XPI_MSG_MAX)
        return body::more;
    QX_dev_log(h->dev, QX_LOG_WARN, "%s: Reply beyond %zu bytes: dropped (%zu bytes)", k_log_name,
               static_cast<size_t>(QX_XPI_MSG_MAX), h->msg.len);
    log_dump(h, bytes_data(&h->msg), h->msg.len);
    reset_msg(h);
    return body::too_long;
}

// A reply frame outside an exchange (the request it answers timed out and
// was given up): read whole by the same rules as a reply, acknowledged when
// its LRC is right, dropped either way. Nothing is handed up and the
// message state stays as it is.
void late_frame(M_io_layer_t *layer, xpi_layer *h)
{
    if (h->late == 1) {
        if (take_body(h) == body::ended)
            h->late = 2;
        return;
    }
    unsigned char lrc = h->in[0];
    in_consume(h, 1);
    const unsigned char *m    = bytes_data(&h->msg);
    size_t               mlen = h->msg.len;
    if (lrc == h->msg_lrc) {
        QX_dev_log(h->dev, QX_LOG_INFO, "%s: Reply outside an exchange (%s): acknowledged and dropped (%zu bytes)",
                   k_log_name, state_name(h->state), mlen + 1);
        log_dump(h, m, mlen);
        write_ctl(layer, h, QX_XPI_ACK);
    } else {
        QX_dev_log(h->dev, QX_LOG_WARN, "%s: Invalid LRC, expected %X received %X: dropped (%zu bytes)", k_log_name,
                   h->msg_lrc, lrc, mlen + 1);
        log_dump(h, m, mlen);
    }
    reset_msg(h);
}

// Starts reading a frame outside an exchange at its STX.
void start_late(xpi_layer *h)
{
    in_consume(h, 1);
    reset_msg(h);
    h->late = 1;
}

// Forgets the exchange in progress: the reply being read, and the request
// with its resends.
void forget_exchange(xpi_layer *h)
{
    reset_msg(h);
    h->replied = false;
    drop_last_req(h);
    if (h->resend_timer != nullptr)
        M_event_timer_stop(h->resend_timer);
    h->state = QX_XPI_MSG_STATE_NONE;
}

// Ends the exchange in progress: nothing more is read for it, and the next
// request may be written.
void end_exchange(M_io_layer_t *layer, xpi_layer *h)
{
    forget_exchange(h);
    if (h->write_refused) {
        h->write_refused = false;
        if (layer != nullptr)
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
    }
}

// With an out-of-band S00 written, the first ACK outside a reply frame is
// its answer: the bytes before it are dropped, the ACK waits to be read.
// Only the first `within` bytes are looked at (the bytes before a frame).
// False (nothing taken) when there is none or no S00 is waiting.
bool take_oob_ack(xpi_layer *h, const char *what, size_t within)
{
    if (h->oob != 2)
        return false;
    const unsigned char *p = h->in;
    const void          *a = M_mem_chr(p, QX_XPI_ACK, within < h->in_len ? within : h->in_len);
    if (a == nullptr)
        return false;
    size_t before = static_cast<size_t>(static_cast<const unsigned char *>(a) - p);
    if (before != 0)
        drop_in(h, before, *what != '\0' ? what : "out-of-band");
    in_consume(h, 1);
    QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: Out-of-band cancel ACK received", k_log_name);
    h->oob = 3;
    return true;
}

// Works through the received bytes (h->in); true when a reply, a bare ACK
// or an EOT became ready to be read.
bool work(M_io_layer_t *layer, xpi_layer *h)
{
    bool ready = false;
    while (h->in_len != 0) {
        if (h->late != 0) {
            late_frame(layer, h);
            continue;
        }
        switch (h->state) {
            case QX_XPI_MSG_STATE_NONE: {
                // Nothing is in progress: a frame is a reply that came after
                // its exchange was given up; the bytes before it are dropped
                // (an out-of-band ACK among them is taken).
                int          fs = 0;
                const size_t i  = scan_to_frame(h->in, h->in_len, false, &fs);
                if (h->oob == 2 && take_oob_ack(h, "out-of-band", i)) {
                    ready = true;
                    continue;
                }
                if (i != 0) {
                    QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: process_message called with %s, discarding %zu bytes",
                               k_log_name, state_name(h->state), i);
                    log_dump(h, h->in, i);
                    in_consume(h, i);
                }
                if (fs <= 0)
                    return ready;
                start_late(h);
                break;
            }
            case QX_XPI_MSG_STATE_COMPLETE: {
                if (take_oob_ack(h, "out-of-band", h->in_len)) {
                    ready = true;
                    continue;
                }
                // Bytes after a complete reply are worked on once it has
                // been read: they may be the reply of the same request when
                // the one read is handed back (not its request's).
                if (h->in_len <= QX_XPI_MSG_MAX)
                    return ready;
                size_t n = h->in_len;
                QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: process_message called with %s, discarding %zu bytes",
                           k_log_name, state_name(h->state), n);
                log_dump(h, h->in, n);
                in_consume(h, n);
                return ready;
            }
            case QX_XPI_MSG_STATE_REQUEST_SENT: {
                // The answer is a control byte. A frame here is a late reply
                // of an earlier request (read whole: its bytes are no control
                // bytes); anything else is dropped.
                int          fs = 0;
                const size_t i  = scan_to_frame(h->in, h->in_len, true, &fs);
                drop_in(h, i, "MSG_STATE_REQUEST_SENT");
                if (h->in_len == 0 || fs < 0)
                    return ready;
                if (fs > 0) {
                    start_late(h);
                    break;
                }
                if (h->in[0] == QX_XPI_ACK && h->oob == 2 && take_oob_ack(h, "", 1)) {
                    ready = true;
                    continue;
                }
                unsigned char c = h->in[0];
                in_consume(h, 1);
                if (c == QX_XPI_EOT) {
                    // The terminal did not take the request: it goes again
                    // when its resend is due (the timer started when it was
                    // written runs on), and that copy's ACK and reply are
                    // read as for any request.
                    QX_dev_log(h->dev, QX_LOG_INFO, "%s: EOT!", k_log_name);
                } else if (c == QX_XPI_NAK) {
                    QX_dev_log(h->dev, QX_LOG_INFO, "%s: NAK!", k_log_name);
                    resend(layer, h);
                } else {
                    h->resends = 0;
                    if (h->resend_timer != nullptr)
                        M_event_timer_stop(h->resend_timer);
                    drop_last_req(h);
                    if (h->last_ack_only) {
                        reset_msg(h);
                        bytes_add_byte(&h->msg, QX_XPI_ACK);
                        h->state = QX_XPI_MSG_STATE_COMPLETE;
                        ready    = true;
                    } else {
                        h->state = QX_XPI_MSG_STATE_ACK_RCVD;
                    }
                }
                break;
            }
            case QX_XPI_MSG_STATE_ACK_RCVD: {
                const unsigned char *p   = h->in;
                size_t               len = h->in_len;
                const void          *s   = M_mem_chr(p, QX_XPI_STX, len);
                size_t before = s == nullptr ? len : static_cast<size_t>(static_cast<const unsigned char *>(s) - p);
                if (h->oob == 2 && take_oob_ack(h, "MSG_STATE_ACK_RCVD", before)) {
                    ready = true;
                    continue;
                }
                drop_in(h, before, "MSG_STATE_ACK_RCVD");
                if (s == nullptr)
                    return ready;
                in_consume(h, 1);
                reset_msg(h);
                h->state = QX_XPI_MSG_STATE_PARTIAL;
                break;
            }
            case QX_XPI_MSG_STATE_PARTIAL: {
                const body b = take_body(h);
                if (b == body::ended) {
                    h->state = QX_XPI_MSG_STATE_ETX_RCVD;
                } else if (b == body::too_long) {
                    h->state = QX_XPI_MSG_STATE_ACK_RCVD;
                    write_ctl(layer, h, QX_XPI_NAK);
                }
                break;
            }
            case QX_XPI_MSG_STATE_ETX_RCVD: {
                unsigned char lrc = h->in[0];
                in_consume(h, 1);
                // The sum of every byte collected before the LRC.
                unsigned char calc = h->msg_lrc;
                bytes_add_byte(&h->msg, lrc);
                h->state = QX_XPI_MSG_STATE_COMPLETE;
                // Bytes after the frame stay for the complete state, which
                // takes an out-of-band ACK among them and keeps the rest.
                const unsigned char *m    = bytes_data(&h->msg);
                size_t               mlen = h->msg.len;
                if (calc == m[mlen - 1]) {
                    bytes_truncate(&h->msg, mlen - 2);
                    write_ctl(layer, h, QX_XPI_ACK);
                    if (!reply_answers(h->last_cmd, bytes_data(&h->msg), h->msg.len)) {
                        // The reply of an earlier request (given up before
                        // its reply came): acknowledged, so that the
                        // terminal does not send it again, and passed over.
                        // The wait for this request's reply goes on, with
                        // the bytes after it.
                        QX_dev_log(h->dev, QX_LOG_INFO,
                                   "%s: Reply that does not answer '%s': acknowledged and dropped (%zu bytes)",
                                   k_log_name, h->last_cmd, h->msg.len + 2);
                        log_dump(h, bytes_data(&h->msg), h->msg.len);
                        reset_msg(h);
                        h->state = QX_XPI_MSG_STATE_ACK_RCVD;
                        break;
                    }
                    // While an out-of-band S00 waits for its ACK, the reply
                    // waits for that ACK too: the ACK is handed up first
                    // (the reply is the cancelled request's end, read after
                    // the cancel's answer).
                    // Bytes after the reply wait until it has been read.
                    ready = h->oob != 2;
                    if (ready)
                        return ready;
                } else {
                    QX_dev_log(h->dev, QX_LOG_WARN, "%s: Invalid LRC, expected %X received %X: dropped (%zu bytes)",
                               k_log_name, calc, m[mlen - 1], mlen);
                    log_dump(h, m, mlen);
                    reset_msg(h);
                    h->state = QX_XPI_MSG_STATE_ACK_RCVD;
                    write_ctl(layer, h, QX_XPI_NAK);
                }
                break;
            }
            default: in_consume(h, h->in_len); return ready;
        }
    }
    return ready;
}

// Works through the receive block, dropping (and wiping) what was done.
bool work_held(M_io_layer_t *layer, xpi_layer *h)
{
    h->in      = bytes_data(&h->rbuf);
    h->in_len  = h->rbuf.len;
    bool ready = work(layer, h);
    bytes_drop(&h->rbuf, h->rbuf.len - h->in_len);
    h->in     = nullptr;
    h->in_len = 0;
    return ready;
}

// Works through bytes received now. Without bytes held over from earlier
// they are worked on where they are, not copied first; bytes left over (the
// receiver stops only at the end, so there are none) are kept.
bool work_bytes(M_io_layer_t *layer, xpi_layer *h, const unsigned char *bytes, size_t len)
{
    if (h->rbuf.len != 0) {
        bytes_add(&h->rbuf, bytes, len);
        return work_held(layer, h);
    }
    h->in     = bytes;
    h->in_len = len;
    bool ready = work(layer, h);
    if (h->in_len != 0)
        bytes_add(&h->rbuf, h->in, h->in_len);
    h->in     = nullptr;
    h->in_len = 0;
    return ready;
}

// Works through the bytes kept after a reply that has been read; what
// becomes ready is announced to the layers above.
void work_kept(M_io_layer_t *layer, xpi_layer *h)
{
    if (h->rbuf.len == 0 || h->state == QX_XPI_MSG_STATE_COMPLETE)
        return;
    if (work_held(layer, h) && layer != nullptr)
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
}

// The write path after the reconnect check: one request body framed and
// handed to the line, or refused while another request is in progress.
M_io_error_t submit(M_io_layer_t *layer, xpi_layer *h, const unsigned char *buf, size_t len)
{
    bool oob = false;
    // What came after the last reply is worked on before the next request
    // goes out: a reply among it answers no request any more.
    if (h->state == QX_XPI_MSG_STATE_NONE)
        work_kept(layer, h);
    if (h->state != QX_XPI_MSG_STATE_NONE) {
        if (len >= 3 && M_mem_eq(buf, "S00", 3)) {
            oob = true;
        } else {
            h->write_refused = true;
            return M_IO_ERROR_WOULDBLOCK;
        }
    }
    if (h->out.len != 0) {
        h->write_refused = true;
        return M_IO_ERROR_WOULDBLOCK;
    }
    // STX body ETX LRC, copied and summed in one pass.
    unsigned char *d = len < SIZE_MAX / 4 ? bytes_room(&h->out, len + 3) : nullptr;
    if (d == nullptr)
        return M_IO_ERROR_ERROR;
    unsigned char lrc = QX_XPI_ETX;
    d[0]              = QX_XPI_STX;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = buf[i];
        d[1 + i]        = c;
        lrc ^= c;
    }
    d[len + 1] = QX_XPI_ETX;
    d[len + 2] = lrc;
    h->out.len += len + 3;
    if (!oob) {
        drop_last_req(h);
        bytes_add(&h->last_req, bytes_data(&h->out), h->out.len);
        for (size_t i = 0; i < sizeof(h->last_cmd); i++)
            h->last_cmd[i] = i < 3 && i < len ? static_cast<char>(buf[i]) : '\0';
        h->last_ack_only = cmd_in(buf, len, k_ack_only);
        // Each request gets its own resends, whatever became of the last.
        h->resends      = 0;
        h->replied = false;
        h->state   = QX_XPI_MSG_STATE_REQUEST_SENT;
    } else {
        h->oob = 1;
    }
    M_io_error_t err = flush(layer, h);
    if (err == M_IO_ERROR_DISCONNECT && h->reconnect_ok && !M_io_is_user_initiated_disconnect(h->io))
        err = M_IO_ERROR_SUCCESS;
    // The frame is the layer's now (it goes out when the line takes it).
    if (err == M_IO_ERROR_WOULDBLOCK)
        err = M_IO_ERROR_SUCCESS;
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    return M_IO_ERROR_SUCCESS;
}


// Hands up the ready message, or the out-of-band ACK first.
M_io_error_t deliver(M_io_layer_t *layer, xpi_layer *h, unsigned char *buf, size_t *read_len)
{
    if (h->oob == 3) {
        buf[0]    = QX_XPI_ACK;
        *read_len = 1;
        h->oob    = 0;
        // A reply that became ready with it (in the same read from the
        // line) is read next: the framework's read ends at this short one,
        // so it is told that there is more.
        if (layer != nullptr && h->state == QX_XPI_MSG_STATE_COMPLETE && h->msg.len != 0)
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
        return M_IO_ERROR_SUCCESS;
    }
    if (h->state != QX_XPI_MSG_STATE_COMPLETE || h->msg.len == 0 || h->oob == 2)
        return M_IO_ERROR_WOULDBLOCK;
    size_t left = h->msg.len - h->msg_read;
    size_t n    = left < *read_len ? left : *read_len;
    std::memcpy(buf, bytes_data(&h->msg) + h->msg_read, n);
    h->msg_read += n;
    *read_len = n;
    if (h->msg_read >= h->msg.len) {
        reset_msg(h);
        h->state   = QX_XPI_MSG_STATE_NONE;
        // Bytes that came after the reply wait until it is known whether
        // it was the request's (QX_xpi_layer_await_again) or the exchange
        // has ended (the next request, or the operation's end).
        h->replied = true;
        if (h->write_refused) {
            h->write_refused = false;
            if (layer != nullptr)
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
        }
    }
    return M_IO_ERROR_SUCCESS;
}

// ---- callbacks ----

void resend_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg);
void pace_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg);

bool x_init(M_io_layer_t *layer)
{
    xpi_layer *h  = hnd(layer);
    M_event_t *ev = M_io_get_event(h->io);
    for (M_event_timer_t **t : {&h->resend_timer, &h->pace_timer}) {
        if (*t != nullptr) {
            M_event_timer_remove(*t);
            *t = nullptr;
        }
    }
    if (ev != nullptr) {
        h->resend_timer = M_event_timer_add(ev, resend_cb, h->io);
        M_event_timer_set_firecount(h->resend_timer, 1);
        h->pace_timer = M_event_timer_add(ev, pace_cb, h->io);
        M_event_timer_set_firecount(h->pace_timer, 1);
    }
    // A timer of the old loop is gone with it: no attempt waits for it.
    h->pacing = false;
    return true;
}

M_io_error_t x_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *)
{
    xpi_layer *h = hnd(layer);
    if (h == nullptr || buf == nullptr || write_len == nullptr || *write_len == 0)
        return M_IO_ERROR_INVALID;
    size_t len = *write_len;
    if (h->conn_state == 1) {
        // Taken when the reconnection is up (or failed and is tried again).
        h->write_refused = true;
        return M_IO_ERROR_WOULDBLOCK;
    }
    if (h->conn_state == 0 && h->reconnect_ok && !M_io_is_user_initiated_disconnect(h->io)) {
        if (h->pacing) {
            h->write_refused = true;
            return M_IO_ERROR_WOULDBLOCK;
        }
        if (!M_io_reconnect(h->io)) {
            QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: write tried to reconnect, but failed", k_log_name);
            return M_IO_ERROR_ERROR;
        }
        QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: blocked a write, starting reconnect", k_log_name);
        h->conn_state    = 1;
        h->write_refused = true;
        return M_IO_ERROR_WOULDBLOCK;
    }
    M_io_error_t err = submit(layer, h, buf, len);
    if (err == M_IO_ERROR_SUCCESS)
        *write_len = len;
    return err;
}

M_io_error_t x_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    xpi_layer *h = hnd(layer);
    if (h == nullptr || buf == nullptr || read_len == nullptr || *read_len == 0)
        return M_IO_ERROR_INVALID;
    return deliver(layer, h, buf, read_len);
}

bool awaiting_reply(const xpi_layer *h)
{
    return h->state == QX_XPI_MSG_STATE_ACK_RCVD || h->state == QX_XPI_MSG_STATE_PARTIAL ||
           h->state == QX_XPI_MSG_STATE_ETX_RCVD;
}

bool x_process(M_io_layer_t *layer, M_event_type_t *type)
{
    xpi_layer *h = hnd(layer);
    switch (*type) {
        case M_EVENT_TYPE_CONNECTED: {
            QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: initial connection successful", k_log_name);
            h->reconnect_ok = true;
            h->conn_state   = 2;
            stop_pacing(h);
            // A new connection starts with a clean message state: nothing
            // of the exchange the old one carried (a request still waiting
            // for its ACK, a frame held for the line) goes out on it, however
            // late. An operation still waiting for such a request ends
            // through the time-out path, as after its last resend.
            bool cut = h->state == QX_XPI_MSG_STATE_REQUEST_SENT && has_last_req(h);
            if (h->state != QX_XPI_MSG_STATE_NONE || has_last_req(h) || h->out.len != 0 || h->oob != 0)
                QX_dev_log(h->dev, QX_LOG_INFO, "%s: new connection, the exchange of the old one is dropped (%s)",
                           k_log_name, state_name(h->state));
            forget_exchange(h);
            bytes_clear(&h->rbuf);
            bytes_clear(&h->out);
            h->resends = 0;
            h->oob     = 0;
            if (cut && h->dev != nullptr && h->dev->sm != nullptr)
                QX_dev_start_timeout(h->dev, 1);
            if (h->write_refused) {
                // The write that started the reconnect is offered again.
                h->write_refused = false;
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
            }
            return false;
        }
        case M_EVENT_TYPE_READ: {
            size_t       below = M_io_layer_get_index(layer) - 1;
            M_io_error_t err   = M_IO_ERROR_SUCCESS;
            // Read straight into the layer's receive block, 4096 bytes at a
            // time, then worked through in place.
            for (;;) {
                unsigned char *d = bytes_room(&h->rbuf, 4096);
                if (d == nullptr)
                    break;
                size_t n = 4096;
                err      = M_io_layer_read(h->io, below, d, &n, nullptr);
                if (err != M_IO_ERROR_SUCCESS || n == 0)
                    break;
                h->rbuf.len += n;
            }
            bool ready = work_held(layer, h);
            if (err != M_IO_ERROR_SUCCESS && err != M_IO_ERROR_WOULDBLOCK) {
                bool repairable = err == M_IO_ERROR_CONNRESET ||
                                  (err == M_IO_ERROR_DISCONNECT && h->reconnect_ok &&
                                   !M_io_is_user_initiated_disconnect(h->io));
                if (!repairable) {
                    M_snprintf(h->err, sizeof(h->err), "Error reading message: %s", M_io_error_string(err));
                    *type = M_EVENT_TYPE_ERROR;
                    return false;
                }
            }
            return !ready;
        }
        case M_EVENT_TYPE_WRITE: {
            M_io_error_t err = flush(layer, h);
            if (M_io_error_is_critical(err)) {
                M_snprintf(h->err, sizeof(h->err), "Error writing message: %s", M_io_error_string(err));
                *type = M_EVENT_TYPE_ERROR;
            }
            return false;
        }
        case M_EVENT_TYPE_DISCONNECTED:
        case M_EVENT_TYPE_ERROR: {
            const bool attempt_failed = h->conn_state == 1;
            h->conn_state             = 0;
            if (!h->reconnect_ok || M_io_is_user_initiated_disconnect(h->io)) {
                h->reconnect_ok = false;
                return false;
            }
            if (awaiting_reply(h)) {
                // The reply of an acknowledged request is lost with the line:
                // the operation waiting for it ends with the disconnect.
                QX_dev_log(h->dev, QX_LOG_INFO, "%s: connection lost while awaiting a reply (%s)", k_log_name,
                           state_name(h->state));
                forget_exchange(h);
                h->reconnect_ok = false;
                return false;
            }
            QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: received %s event, consuming it", k_log_name,
                       *type == M_EVENT_TYPE_DISCONNECTED ? "DISCONNECTED" : "ERROR");
            if (h->out.len != 0) {
                QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: write data pending", k_log_name);
                QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: attempting reconnect", k_log_name);
                if (M_io_reconnect(h->io))
                    h->conn_state = 1;
                h->reconnect_ok = false;
            } else if (attempt_failed && h->pace_timer != nullptr) {
                // The terminal cannot be reached now: the write waits for
                // the next attempt.
                const uint64_t ms = reconnect_pace_ms(h);
                QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: reconnect failed, next attempt in %llu ms", k_log_name,
                           static_cast<unsigned long long>(ms));
                h->pacing = true;
                M_event_timer_reset(h->pace_timer, ms);
            } else {
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
            }
            return true;
        }
        default: return false;
    }
}

void x_unregister(M_io_layer_t *) {}

bool x_reset(M_io_layer_t *) { return true; }

bool x_errormsg(M_io_layer_t *layer, char *error, size_t err_len)
{
    xpi_layer *h = hnd(layer);
    if (h == nullptr || h->err[0] == '\0')
        return false;
    M_str_cpy(error, err_len, h->err);
    return true;
}

void x_destroy(M_io_layer_t *layer)
{
    xpi_layer *h = hnd(layer);
    if (h == nullptr)
        return;
    if (h->resend_timer != nullptr)
        M_event_timer_remove(h->resend_timer);
    if (h->pace_timer != nullptr)
        M_event_timer_remove(h->pace_timer);
    free_blocks(h);
    M_free(h);
}

// The "XPI" layer of io, locked; NULL when there is none.
M_io_layer_t *acquire(M_io_t *io)
{
    if (io == nullptr)
        return nullptr;
    size_t n = M_io_layer_count(io);
    for (size_t i = 0; i < n; i++) {
        const char *name = M_io_layer_name(io, i);
        if (name != nullptr && M_str_eq(name, k_layer_name))
            return M_io_layer_acquire(io, i, k_layer_name);
    }
    return nullptr;
}

// The next reconnect attempt is due: a write that waited for it is
// offered again.
void pace_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    M_io_layer_t *layer = acquire(static_cast<M_io_t *>(arg));
    if (layer == nullptr)
        return;
    xpi_layer *h = hnd(layer);
    h->pacing    = false;
    if (h->write_refused && h->conn_state == 0) {
        h->write_refused = false;
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
    }
    M_io_layer_release(layer);
}

void resend_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    M_io_layer_t *layer = acquire(static_cast<M_io_t *>(arg));
    if (layer == nullptr)
        return;
    xpi_layer *h = hnd(layer);
    QX_dev_log(h->dev, QX_LOG_INFO, "%s: NO RESPONSE!", k_log_name);
    resend(layer, h);
    M_io_layer_release(layer);
}

} // namespace

namespace zorvane::xpi {

struct rx {
    xpi_layer h;
};

rx *rx_create()
{
    auto *r    = static_cast<rx *>(M_malloc_zero(sizeof(rx)));
    r->h.sink_on = true;
    r->h.state = QX_XPI_MSG_STATE_NONE;
    return r;
}

void rx_destroy(rx *r)
{
    if (r == nullptr)
        return;
    free_blocks(&r->h);
    M_free(r->h.sink.p);
    M_free(r);
}

bool rx_write(rx *r, const unsigned char *body, size_t len)
{
    return body != nullptr && len != 0 && submit(nullptr, &r->h, body, len) == M_IO_ERROR_SUCCESS;
}

bool rx_feed(rx *r, const unsigned char *bytes, size_t len)
{
    return work_bytes(nullptr, &r->h, bytes, len);
}

bool rx_read(rx *r, M_buf_t *out, bool *oob)
{
    xpi_layer *h = &r->h;
    if (oob != nullptr)
        *oob = h->oob == 3;
    if (h->oob == 3 || h->state != QX_XPI_MSG_STATE_COMPLETE) {
        unsigned char b    = 0;
        size_t        n    = 1;
        if (deliver(nullptr, h, &b, &n) != M_IO_ERROR_SUCCESS)
            return false;
        M_buf_add_byte(out, b);
        return true;
    }
    // A whole message in one read, as the framework's reads take it.
    size_t n = h->msg.len - h->msg_read;
    if (n == 0)
        return false;
    auto *dst = M_buf_direct_write_start(out, &n);
    n          = h->msg.len - h->msg_read;
    bool ok    = deliver(nullptr, h, dst, &n) == M_IO_ERROR_SUCCESS;
    M_buf_direct_write_end(out, ok ? n : 0);
    return ok;
}

void rx_take_wire(rx *r, M_buf_t *out)
{
    if (out != nullptr)
        M_buf_add_bytes(out, bytes_data(&r->h.sink), r->h.sink.len);
    bytes_clear(&r->h.sink);
}

bool rx_read_into(rx *r, unsigned char *buf, size_t *len, bool *oob)
{
    xpi_layer *h = &r->h;
    if (oob != nullptr)
        *oob = h->oob == 3;
    return buf != nullptr && len != nullptr && *len != 0 && deliver(nullptr, h, buf, len) == M_IO_ERROR_SUCCESS;
}

int    rx_state(const rx *r) { return r->h.state; }
size_t rx_held(const rx *r) { return r->h.rbuf.len + r->h.msg.len; }

} // namespace zorvane::xpi

extern "C" {

bool QX_xpi_is_len_prefixed_cmd(const unsigned char *cmd, size_t len)
{
    return cmd_in(cmd, len, k_len_prefixed);
}

bool QX_xpi_is_ack_only_cmd(const char *cmd)
{
    return cmd != nullptr && cmd_in(reinterpret_cast<const unsigned char *>(cmd), M_str_len(cmd), k_ack_only);
}

bool QX_xpi_io_layer(M_io_t *io, QX_dev_t *dev)
{
    if (io == nullptr)
        return false;
    auto *h     = static_cast<xpi_layer *>(M_malloc_zero(sizeof(xpi_layer)));
    h->dev      = dev;
    h->io       = io;
    h->state    = QX_XPI_MSG_STATE_NONE;
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, x_init);
    M_io_callbacks_reg_read(cbs, x_read);
    M_io_callbacks_reg_write(cbs, x_write);
    M_io_callbacks_reg_processevent(cbs, x_process);
    M_io_callbacks_reg_unregister(cbs, x_unregister);
    M_io_callbacks_reg_reset(cbs, x_reset);
    M_io_callbacks_reg_destroy(cbs, x_destroy);
    M_io_callbacks_reg_errormsg(cbs, x_errormsg);
    M_io_layer_t *layer = M_io_layer_add(io, k_layer_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        M_free(h);
        return false;
    }
    return true;
}

QX_xpi_msg_state_t QX_xpi_layer_state(M_io_t *io)
{
    M_io_layer_t *layer = acquire(io);
    if (layer == nullptr)
        return QX_XPI_MSG_STATE_NONE;
    auto s = static_cast<QX_xpi_msg_state_t>(hnd(layer)->state);
    M_io_layer_release(layer);
    return s;
}

bool QX_xpi_layer_waiting_for_response(M_io_t *io) { return QX_xpi_layer_state(io) != QX_XPI_MSG_STATE_NONE; }

bool QX_xpi_layer_await_again(M_io_t *io)
{
    M_io_layer_t *layer = acquire(io);
    if (layer == nullptr)
        return false;
    xpi_layer *h  = hnd(layer);
    const bool ok = h->state == QX_XPI_MSG_STATE_NONE && h->replied;
    if (ok) {
        QX_dev_log(h->dev, QX_LOG_INFO, "%s: Reply handed back, not the one '%s' waits for: the wait goes on",
                   k_log_name, h->last_cmd);
        h->replied = false;
        h->state   = QX_XPI_MSG_STATE_ACK_RCVD;
        work_kept(layer, h);
    }
    M_io_layer_release(layer);
    return ok;
}

bool QX_xpi_layer_abandon(M_io_t *io)
{
    M_io_layer_t *layer = acquire(io);
    if (layer == nullptr)
        return false;
    xpi_layer *h   = hnd(layer);
    bool       was = h->state != QX_XPI_MSG_STATE_NONE || h->oob != 0;
    h->replied     = false;
    if (was) {
        QX_dev_log(h->dev, QX_LOG_DEBUG, "%s: operation ended, abandoning %s", k_log_name, state_name(h->state));
        end_exchange(layer, h);
        h->oob = 0;
    }
    work_kept(layer, h);
    M_io_layer_release(layer);
    return was;
}

} // extern "C"
