// TCPX message layer: commands out through the framing layer (kernel EMV
// requests and ACKs straight onto the write queue), replies in with the
// header check, the repeat filter, the queue of kernel messages that come
// while the driver waits for something else, the kernel's ACK wait with its
// resends, and the masked body dumps.
#include "devices/drivers/tcpx/qx_tcpx_drv.h"
#include "devices/lib/qx_dev_int.hpp"

#include <quarnix/base.h>
#include <zorvane/qx_icc.h>
#include <zorvane/tlv.h>

namespace {

using zorvane::qx::timer_halt;
using zorvane::qx::timer_kick;

// The frames built by hand in this file are STX, the message, ETX and a check byte.
// QX_tcpx_text_is_safe looks for the same two bytes in text.
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;

// Messages with these two ids carry a P1.6 coded body on the wire. QX_tcpx_add_message encodes and
// read_one decodes on this one answer, so a new coded id has to be added here for both directions
// to agree.
bool is_p16_id(const char *id) { return M_str_eq(id, "F0") || M_str_eq(id, "F1"); }

void free_saved(void *p) { QX_tcpx_save_msg_destroy(static_cast<QX_tcpx_save_msg_t *>(p)); }

// The list owns its entries: M_llist_remove_node and a destroy with values free the saved message
// and its body through free_saved. M_llist_take_node hands the entry over instead, and the taker
// must then destroy it.
M_llist_t *make_queue()
{
    M_llist_callbacks cbs{};
    cbs.value_free = free_saved;
    return M_llist_create(&cbs, M_LLIST_NONE);
}

void empty_queue(M_llist_t *q)
{
    M_llist_node *n = nullptr;
    while ((n = M_llist_first(q)) != nullptr)
        M_llist_remove_node(n);
}

// Copies the header but takes over the data pointer, so the caller must not destroy or read the
// parser afterwards unless it takes the message back from a queue.
QX_tcpx_save_msg_t *save(const QX_tcpx_resp_t &hdr, M_parser_t *data)
{
    auto *m = static_cast<QX_tcpx_save_msg_t *>(M_malloc_zero(sizeof(QX_tcpx_save_msg_t)));
    m->hdr  = hdr;
    m->data = data;
    return m;
}

// ---- dumps ----

// Marks the value bytes of masked tags in a kernel EMV message body (the
// bytes after the P1.6 decoding): true at the offsets to hide.
void mask_vega_values(const unsigned char *d, size_t len, bool *hide)
{
    // Length(2) type(1) seq(1) status(1) version(1) names(24) scode rcode len(2).
    constexpr size_t k_tlv_at = 34;
    // The fixed part adds up to 2+1+1+1+1+24+1+1+2 = 34 bytes, so the first tag starts at offset
    // 34. Shorter bodies and other message types hold no element list to walk, and hide stays as
    // it came.
    if (len < k_tlv_at || d[2] != QX_VEGA_TYPE_EMV)
        return;
    size_t at = k_tlv_at;
    // Each element is a two-byte tag and a two-byte big-endian length, then the value. For 00 5A
    // 00 08 at offset 34 the tag is 0x5A, the value covers offsets 38 to 45 and the next element
    // starts at 46.
    while (at + 4 <= len) {
        uint32_t tag = (static_cast<uint32_t>(d[at]) << 8) | d[at + 1];
        size_t   vl  = (static_cast<size_t>(d[at + 2]) << 8) | d[at + 3];
        size_t   v   = at + 4;
        // The end is cut at len because hide has one flag for each body byte. With len 50, a value
        // at 44 that claims 10 bytes ends at 50, not 54.
        size_t   end = v + vl > len ? len : v + vl;
        // A tag whose own constructed content could hold card data is hidden
        // as a whole, as is everything past a short element.
        bool constructed = ((tag >= 0x100 ? tag >> 8 : tag) & 0x20) != 0;
        // The constructed bit 0x20 sits in the first tag byte, which is the high byte only for
        // two-byte tags. BF0C gives BF & 20 = 20 and is hidden, 9F02 gives 0 and is judged by
        // M_tlv_tag_masked alone, and 70 is tested as it stands.
        if (M_tlv_tag_masked(tag) || constructed || v + vl > len) {
            for (size_t k = v; k < end; k++)
                hide[k] = true;
        }
        if (v + vl > len)
            return;
        at = v + vl;
    }
    // At most three bytes can be left here, too few for another tag and length. They cannot be
    // judged, so they are hidden.
    for (size_t k = at; k < len; k++)
        hide[k] = true;
}

// A card-reader reply carries track data or an account beyond the reader
// and status bytes; only the reader command framing of requests is safe.
bool card_body_sensitive(const char *direction, const unsigned char *d, size_t len)
{
    (void)d;
    return M_str_eq(direction, "READ") && len > 4;
}

} // namespace

extern "C" {

// Frees the body along with the entry. Code that hands the body out, such as queue_take, sets data
// to null first so that only the shell goes.
void QX_tcpx_save_msg_destroy(QX_tcpx_save_msg_t *msg)
{
    if (msg == nullptr)
        return;
    M_parser_destroy(msg->data);
    M_free(msg);
}

// Fields not set here start as zero. That includes both timers, which stay null until
// QX_tcpx_reinit_timers creates them on an event loop, so timer users have to allow for null.
QX_tcpx_data_t *QX_tcpx_data_create(void)
{
    auto *d           = static_cast<QX_tcpx_data_t *>(M_malloc_zero(sizeof(QX_tcpx_data_t)));
    d->async_queue    = make_queue();
    d->pending_queue  = make_queue();
    d->last_async_msg = M_buf_create();
    d->last_rx_body   = M_buf_create();
    d->prev_tx        = M_buf_create();
    d->last_tx        = M_buf_create();
    d->seq.out_seq_id = 127;
    d->ack_wait_ms    = QX_VEGA_ACK_WAIT_MS;
    static const char *const k_steps[] = {"EMV", "EMV start", "first", "final"};
    QX_owed_init(&d->owed, QX_TCPX_OWED_MS, k_steps);
    return d;
}

// The timers go before the memory that their callbacks reach through the device. Passing true to
// M_llist_destroy also frees the messages still waiting in the two queues.
void QX_tcpx_data_destroy(QX_tcpx_data_t *d)
{
    if (d == nullptr)
        return;
    zorvane::qx::timer_drop(&d->ack_timer);
    zorvane::qx::timer_drop(&d->force_delay_timer);
    M_llist_destroy(d->async_queue, true);
    M_llist_destroy(d->pending_queue, true);
    M_list_str_destroy(d->msd_cless_aids);
    M_list_str_destroy(d->msd_cless_rids);
    M_buf_cancel(d->last_async_msg);
    M_buf_cancel(d->last_rx_body);
    M_buf_cancel(d->prev_tx);
    M_buf_cancel(d->last_tx);
    M_free(d->kept_error);
    M_free(d);
}

// The result can be null for a null device and also for a device without driver data, which is why
// the callers here test it before use.
QX_tcpx_data_t *QX_tcpx_data(QX_dev_t *dev)
{
    return dev == nullptr ? nullptr : static_cast<QX_tcpx_data_t *>(dev->driver_data);
}

// The result code is stored even when there is no text, and the earlier error text then stays in
// place. Longer messages are cut to 511 characters. The call only records the error, so the caller
// still has to return its own failure value.
void QX_tcpx_log_error(QX_dev_t *dev, QX_result_t code, const char *fmt, ...)
{
    if (dev == nullptr)
        return;
    dev->result = code;
    if (M_str_isempty(fmt))
        return;
    char    text[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (text[0] == '\0')
        return;
    QX_dev_set_error(dev, text);
    QX_dev_log(dev, QX_LOG_INFO, "TCPX error message: %s", text);
}

void QX_tcpx_log_body(QX_dev_t *dev, const char *direction, const char *id, const unsigned char *d, size_t len)
{
    if (dev == nullptr || d == nullptr)
        return;
    // A sensitive card-reader reply is logged by its size alone. This test has to stay ahead of
    // the dump below, because the masking there knows only the layout of F1 bodies.
    if (M_str_eq(id, "F0") && card_body_sensitive(direction, d, len)) {
        QX_dev_log(dev, QX_LOG_IO, "%s (CONVERTED FROM P1.6): %zu bytes of card-reader data (not shown)", direction,
                   len);
        return;
    }
    // The extra byte keeps the allocation above zero for an empty body. The array starts all
    // false, so bytes are shown unless mask_vega_values marks them, and that runs for F1 only.
    bool *hide = static_cast<bool *>(M_malloc_zero(len + 1));
    if (M_str_eq(id, "F1"))
        mask_vega_values(d, len, hide);
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, direction);
    M_buf_add_str(b, " (CONVERTED FROM P1.6):");
    // Rows hold 16 bytes behind a four-digit hex offset, with a wider gap before the ninth. A
    // hidden byte still takes its place as two stars, so offsets and lengths can be read from a
    // masked dump.
    for (size_t i = 0; i < len; i++) {
        if (i % 16 == 0) {
            M_buf_add_str(b, "\n    ");
            M_buf_add_uinthex(b, i, true, 4);
            M_buf_add_byte(b, ' ');
        } else if (i % 16 == 8) {
            M_buf_add_byte(b, ' ');
        }
        M_buf_add_byte(b, ' ');
        if (hide[i])
            M_buf_add_str(b, "**");
        else
            M_buf_add_bytehex(b, d[i], true);
    }
    M_free(hide);
    char *t = M_buf_finish_str(b, nullptr);
    QX_dev_log(dev, QX_LOG_IO, "%s", t);
    M_free(t);
}

// ---- writing ----

void QX_tcpx_add_message(QX_dev_t *dev, const char *id, const unsigned char *data, size_t len)
{
    // The message is the id, a dot and the body, and it leaves by one of two routes: straight onto
    // the write queue or through the framing layer. An id that is not exactly two characters long
    // is ignored without an error.
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p == nullptr || M_str_len(id) != 2)
        return;
    M_buf_t *msg = M_buf_create();
    M_buf_add_str(msg, id);
    M_buf_add_byte(msg, '.');
    bool p16 = is_p16_id(id);
    if (data != nullptr && len != 0) {
        if (p16)
            QX_tcpx_p16_encode(msg, data, len);
        else
            M_buf_add_bytes(msg, data, len);
    }

    // The type is read from the caller's plain body, since in msg the same bytes are already P1.6
    // coded. F1 messages of other types fall through to the framing layer below.
    if (M_str_eq(id, "F1") && data != nullptr && len > 2 &&
        (data[2] == QX_VEGA_TYPE_EMV || data[2] == QX_VEGA_TYPE_ACK || data[2] == QX_VEGA_TYPE_NAK)) {
        // Kernel requests and ACKs have their own acknowledgement and resend
        // rules: straight onto the write queue, outside the framing layer.
        QX_tcpx_log_body(dev, "WRITE ASYNC", id, data, len);
        M_buf_t      *frame = M_buf_create();
        // The check byte is the XOR of the message and ETX, without STX; starting from ETX saves a
        // last step. For the three characters F1. alone it would be 03 ^ 46 ^ 31 ^ 2E = 5A.
        unsigned char lrc   = ETX;
        const auto   *t     = reinterpret_cast<const unsigned char *>(M_buf_peek(msg));
        for (size_t i = 0; i < M_buf_len(msg); i++)
            lrc ^= t[i];
        M_buf_add_byte(frame, STX);
        M_buf_add_bytes(frame, t, M_buf_len(msg));
        M_buf_add_byte(frame, ETX);
        M_buf_add_byte(frame, lrc);
        QX_messaging_fan_write_direct(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(frame)),
                                      M_buf_len(frame));
        M_buf_cancel(frame);
        // Only a request is kept for resend_last_request, already encoded but without its frame.
        // Keeping an ACK here would make the next resend repeat that ACK in place of the
        // unanswered request.
        if (data[2] == QX_VEGA_TYPE_EMV) {
            M_buf_truncate(p->last_async_msg, 0);
            M_buf_add_bytes(p->last_async_msg, M_buf_peek(msg), M_buf_len(msg));
        }
        // This route returns before the bookkeeping below, so kernel requests and ACKs neither
        // restart the repeat filter nor count as the last command sent.
        M_buf_cancel(msg);
        return;
    }

    if (p16 && data != nullptr)
        QX_tcpx_log_body(dev, "WRITE", id, data, len);
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(msg)), M_buf_len(msg));
    // A new command: the terminal's answer to it is news even when it reads
    // like the last answer taken (a card reader's "card out" to one request,
    // then to the next), so the repeat filter starts again. Repeats of the
    // new answer itself are still dropped.
    M_mem_set(&p->last_rx, 0, sizeof(p->last_rx));
    // The last command moves to prev_tx before last_tx is overwritten; the other order would leave
    // the same command in both. QX_tcpx_get_any_message later passes the pair to
    // QX_tcpx_keep_repeat to decide whether an identical reply is to be kept.
    M_buf_truncate(p->prev_tx, 0);
    M_buf_add_bytes(p->prev_tx, M_buf_peek(p->last_tx), M_buf_len(p->last_tx));
    M_str_cpy(p->prev_tx_cmd, sizeof(p->prev_tx_cmd), p->last_tx_cmd);
    M_buf_truncate(p->last_tx, 0);
    M_buf_add_bytes(p->last_tx, M_buf_peek(msg), M_buf_len(msg));
    M_str_cpy(p->last_tx_cmd, sizeof(p->last_tx_cmd), id);
    M_buf_cancel(msg);
}

void QX_tcpx_add_message_str(QX_dev_t *dev, const char *id, const char *text)
{
    QX_tcpx_add_message(dev, id, reinterpret_cast<const unsigned char *>(text), M_str_len(text));
}

void QX_tcpx_add_message_buf(QX_dev_t *dev, const char *id, const M_buf_t *buf)
{
    QX_tcpx_add_message(dev, id, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf));
}

// The leading big-endian length counts the reader, two zero bytes, the command and the data, but
// not itself. Three data bytes give 00 07 and a body of nine bytes in all.
void QX_tcpx_add_card_message(QX_dev_t *dev, unsigned char reader, unsigned char command, const unsigned char *data,
                              size_t len)
{
    M_buf_t *b = M_buf_create();
    M_buf_add_uintbin(b, len + 4, 2, M_BUF_BIG_ENDIAN);
    M_buf_add_byte(b, reader);
    M_buf_add_byte(b, 0x00);
    M_buf_add_byte(b, 0x00);
    M_buf_add_byte(b, command);
    if (data != nullptr && len != 0)
        M_buf_add_bytes(b, data, len);
    QX_tcpx_add_message_buf(dev, "F0", b);
    M_buf_cancel(b);
}

void QX_tcpx_add_card_message_str(QX_dev_t *dev, unsigned char reader, unsigned char command, const char *text)
{
    QX_tcpx_add_card_message(dev, reader, command, reinterpret_cast<const unsigned char *>(text), M_str_len(text));
}

void QX_tcpx_add_card_message_buf(QX_dev_t *dev, unsigned char reader, unsigned char command, const M_buf_t *buf)
{
    QX_tcpx_add_card_message(dev, reader, command, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)),
                             M_buf_len(buf));
}

// The timer only wakes the device; whether to resend is decided in QX_vega_receive_ack_ex. It must
// be halted before the state machine runs, because that function takes a running timer as a sign
// to go on waiting. Without a state machine the done callback is called instead.
static void ack_timer_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p != nullptr)
        timer_halt(p->ack_timer);
    if (dev->sm != nullptr)
        QX_run_sm(dev);
    else
        QX_call_done_cb(dev);
}

// Works like the ACK timer callback: the timer is halted first, then the waiting state machine is
// run again, or the done callback is called when there is none.
static void force_delay_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p != nullptr)
        timer_halt(p->force_delay_timer);
    if (dev->sm != nullptr)
        QX_run_sm(dev);
    else
        QX_call_done_cb(dev);
}

// A timer belongs to the event loop it was created on, so a change of loop needs both made anew.
// They are created stopped and fire once for each start. Without an event the present timers are
// left alone.
void QX_tcpx_reinit_timers(QX_dev_t *dev, M_event_t *event)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p == nullptr || event == nullptr)
        return;
    zorvane::qx::timer_drop(&p->ack_timer);
    zorvane::qx::timer_drop(&p->force_delay_timer);
    p->ack_timer = M_event_timer_add(event, ack_timer_cb, dev);
    if (p->ack_timer != nullptr)
        M_event_timer_set_firecount(p->ack_timer, 1);
    p->force_delay_timer = M_event_timer_add(event, force_delay_cb, dev);
    if (p->force_delay_timer != nullptr)
        M_event_timer_set_firecount(p->force_delay_timer, 1);
}

// Returns 1 when the request is written and 4 when it is refused. Both refusals come before any
// state is changed, so a refused call uses up no sequence id and leaves the last request's ACK
// wait as it was.
int QX_vega_send_emv(QX_dev_t *dev, unsigned char scode, unsigned char rcode, const unsigned char *data, size_t len,
                     uint64_t ack_wait_ms)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p == nullptr)
        return 4;
    if (len > QX_VEGA_MAX_DATA) {
        QX_tcpx_log_error(dev, QX_RESULT_INVALIDUSE, "too much data in send command (%llu bytes), max is 498",
                          static_cast<unsigned long long>(len));
        return 4;
    }
    // A new request takes the next id also when the last one's ACK never
    // came (the kernel may have taken it: an id it has seen is dropped as a
    // repeat). A request the kernel NAKed was not taken: the next one keeps
    // its id (ack_due is cleared there). Resends keep theirs.
    if (p->ack_due)
        p->seq.in_seq_id = static_cast<unsigned char>(p->seq.in_seq_id + 1);
    // The flag stays set until QX_vega_receive_ack_ex has the answer. If request 10 is
    // acknowledged, that function moves the id to 11 and clears the flag, so no second step is
    // made here. If the answer never came, the step from 10 to 11 is the one just above.
    p->ack_due = 1;
    QX_dev_log(dev, QX_LOG_DEBUG, "Send EMV command (in_seq_id == %d)", p->seq.in_seq_id);
    if (M_llist_len(p->async_queue) != 0) {
        QX_dev_log(dev, QX_LOG_WARN, "Unexpected async messages remain in queue, flushed %d messages before send",
                   static_cast<int>(M_llist_len(p->async_queue)));
        // Kernel messages left from before this request would otherwise be handed out as if they
        // answered it.
        empty_queue(p->async_queue);
    }
    M_buf_t *b = M_buf_create();
    QX_vega_build_emv(b, p->seq.in_seq_id, scode, rcode, data, len);
    QX_tcpx_add_message_buf(dev, "F1", b);
    M_buf_cancel(b);
    // Zero asks for the default wait. The wait and both counters belong to this one request:
    // resend_last_request starts the timer again with the same wait, and QX_vega_receive_ack_ex
    // compares the NAKs with the resends.
    p->ack_wait_ms = ack_wait_ms != 0 ? ack_wait_ms : QX_VEGA_ACK_WAIT_MS;
    p->ack_resends = 0;
    p->ack_naks    = 0;
    timer_kick(dev, &p->ack_timer, ack_timer_cb, p->ack_wait_ms);
    return 1;
}

int QX_vega_send_emv_buf(QX_dev_t *dev, unsigned char scode, unsigned char rcode, const M_buf_t *buf,
                         uint64_t ack_wait_ms)
{
    return QX_vega_send_emv(dev, scode, rcode, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)),
                            M_buf_len(buf), ack_wait_ms);
}

// Takes over buf and frees it whether or not the request was sent. QX_vega_send_emv_buf leaves the
// buffer with the caller.
int QX_vega_send_emv_buf_merge(QX_dev_t *dev, unsigned char scode, unsigned char rcode, M_buf_t *buf,
                               uint64_t ack_wait_ms)
{
    int r = QX_vega_send_emv_buf(dev, scode, rcode, buf, ack_wait_ms);
    M_buf_cancel(buf);
    return r;
}

int QX_vega_send_emv_str(QX_dev_t *dev, unsigned char scode, unsigned char rcode, const char *text,
                         uint64_t ack_wait_ms)
{
    return QX_vega_send_emv(dev, scode, rcode, reinterpret_cast<const unsigned char *>(text), M_str_len(text),
                            ack_wait_ms);
}

// A null or empty string sends a request without data. Text that is not valid hex fails here,
// before the sequence id or the queue is touched.
int QX_vega_send_emv_hex(QX_dev_t *dev, unsigned char scode, unsigned char rcode, const char *hex,
                         uint64_t ack_wait_ms)
{
    M_buf_t *b = M_buf_create();
    if (!M_str_isempty(hex) && !M_buf_add_bytes_hex(b, hex)) {
        M_buf_cancel(b);
        QX_tcpx_log_error(dev, QX_RESULT_INVALIDUSE, "invalid hex data for EMV command");
        return 4;
    }
    int r = QX_vega_send_emv_buf(dev, scode, rcode, b, ack_wait_ms);
    M_buf_cancel(b);
    return r;
}

// The id comes from p->seq, so this can only acknowledge the kernel request recorded there last.
// QX_tcpx_keep_kernel_requests acknowledges requests that p->seq has not taken yet and builds its
// ACKs itself.
void QX_vega_send_ack(QX_dev_t *dev)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p == nullptr)
        return;
    QX_dev_log(dev, QX_LOG_DEBUG, "Send EMV ACK (out_seq_id == %d)", p->seq.out_seq_id);
    M_buf_t *b = M_buf_create();
    QX_vega_build_ack(b, p->seq.out_seq_id);
    QX_tcpx_add_message_buf(dev, "F1", b);
    M_buf_cancel(b);
}

// The device timeout started here covers the wait for the reply. QX_vega_receive_sync_response
// stops it, but only on a reply of the matching type; QX_tcpx_clear_state stops it too.
int QX_vega_send_sync_message(QX_dev_t *dev, unsigned char type)
{
    M_buf_t *b = M_buf_create();
    QX_vega_build_session(b, type);
    QX_tcpx_add_message_buf(dev, "F1", b);
    M_buf_cancel(b);
    QX_dev_start_timeout(dev, 600000);
    return 1;
}

int QX_vega_send_amount(QX_dev_t *dev)
{
    if (QX_tcpx_data(dev) == nullptr)
        return 4;
    uint64_t rcode = 255;
    M_hash_multi_u64_get_uint(dev->driver_store, QX_TCPX_KEY_LAST_RCODE, &rcode);
    // 255 is the one value that lets the amount go out. Any other response code found in the store
    // fails the call before anything is sent.
    if (rcode != 255) {
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)",
                          static_cast<unsigned>(rcode));
        return 4;
    }
    uint64_t amount = 0;
    M_hash_multi_u64_get_uint(dev->driver_store, QX_TCPX_KEY_AMOUNT, &amount);
    // A stored amount of zero is treated like a missing one, so the placeholder is sent and a zero
    // never is, unless the placeholder itself is zero.
    if (amount == 0)
        amount = QX_icc_gen_qc_placeholder_amount(dev);
    char text[32];
    M_snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(amount));
    M_buf_t *b = M_buf_create();
    // The length is little-endian, unlike the one in card messages, and counts the digits only. An
    // amount of 1250 gives 04 00, the characters 1250, then 01 00 and the character 0, nine bytes
    // in all.
    M_buf_add_uintbin(b, M_str_len(text), 2, M_BUF_LITTLE_ENDIAN);
    M_buf_add_str(b, text);
    M_buf_add_byte(b, 0x01);
    M_buf_add_byte(b, 0x00);
    M_buf_add_byte(b, '0');
    int r = QX_vega_send_emv_buf(dev, 6, 1, b, 0);
    M_buf_cancel(b);
    return r;
}

} // extern "C"

// ---- reading ----

namespace {

// Queues a kernel message: duplicates of the neighbour it would stand next
// to are dropped; a re-queued one goes first.
void queue_insert(QX_dev_t *dev, QX_tcpx_data_t *p, QX_tcpx_save_msg_t *m)
{
    // A message that was handed out before goes back to the front, where it came from, so it is
    // read again ahead of later ones. Only the entry it would stand beside is compared, by
    // sequence id.
    bool          front = m->hdr.requeued != 0;
    M_llist_node *n     = front ? M_llist_first(p->async_queue) : M_llist_last(p->async_queue);
    if (n != nullptr) {
        auto *o = static_cast<QX_tcpx_save_msg_t *>(M_llist_node_val(n));
        if (o->hdr.seq_id == m->hdr.seq_id) {
            QX_dev_log(dev, QX_LOG_DEBUG, "Dropped DUPLICATE EMV message from queue (seq_id == %d)", m->hdr.seq_id);
            // The queue takes over m on both paths, here by freeing it, so a caller must not touch
            // the message after the call.
            QX_tcpx_save_msg_destroy(m);
            return;
        }
    }
    bool ack = m->hdr.kind == QX_TCPX_KIND_ACK;
    if (front) {
        QX_dev_log(dev, QX_LOG_DEBUG, ack ? "Re-queueing EMV ACK (in_seq_id == %d)" : "Re-queueing EMV request (out_seq_id == %d)",
                   m->hdr.seq_id);
        M_llist_insert_first(p->async_queue, m);
    } else {
        QX_dev_log(dev, QX_LOG_DEBUG, ack ? "Queueing EMV ACK (in_seq_id == %d)" : "Queueing EMV request (out_seq_id == %d)",
                   m->hdr.seq_id);
        M_llist_insert(p->async_queue, m);
    }
}

// First kernel message of the queue, skipping repeated ACKs.
M_parser_t *queue_take(QX_dev_t *dev, QX_tcpx_data_t *p, QX_tcpx_resp_t *hdr)
{
    // An ACK can go stale while it waits, because in_seq_id moves on after it was queued; such
    // ACKs are dropped on the way. The body is detached before its entry is destroyed and then
    // belongs to the caller. When the queue runs empty, hdr is left unchanged.
    M_llist_node *n = nullptr;
    while ((n = M_llist_first(p->async_queue)) != nullptr) {
        auto *m = static_cast<QX_tcpx_save_msg_t *>(M_llist_take_node(n));
        if (m->hdr.kind == QX_TCPX_KIND_ACK && QX_vega_ack_behind(&p->seq, m->hdr.seq_id)) {
            QX_dev_log(dev, QX_LOG_DEBUG, "Ignoring queued DUPLICATE EMV ack (in_seq_id == %d)", p->seq.in_seq_id);
            QX_tcpx_save_msg_destroy(m);
            continue;
        }
        *hdr          = m->hdr;
        M_parser_t *d = m->data;
        m->data       = nullptr;
        QX_tcpx_save_msg_destroy(m);
        return d;
    }
    return nullptr;
}

// The value ack means an acknowledgement of the framing layer, not a kernel ACK, which arrives as
// a message. The value dropped means an entry was used up without being handed out, which includes
// kernel messages put in the queue. A failure also returns nothing, so ok has to be tested first.
enum class got { nothing, ack, message, dropped };

// Takes one entry of the framing layer and checks its header. A kernel
// message is queued when asked to leave them or when others wait already;
// then nothing is handed out (dropped).
// *acked tells that the framing layer consumed an ACK on the way (also when
// a message follows it).
got read_one(QX_dev_t *dev, QX_tcpx_data_t *p, QX_tcpx_resp_t *hdr, M_parser_t **out, bool *ok, const char *name,
             bool leave, bool *acked)
{
    *out         = nullptr;
    bool        ack = false;
    M_parser_t *msg = QX_messaging_fan_get_message(dev, &ack);
    // The flag is only ever raised here, so the caller must clear it before each call.
    if (ack)
        *acked = true;
    if (msg == nullptr)
        return ack ? got::ack : got::nothing;
    char id[3] = {0, 0, 0};
    if (!M_parser_read_str(msg, 2, id, sizeof(id))) {
        M_parser_destroy(msg);
        return got::dropped;
    }
    M_parser_consume(msg, 1);
    M_parser_t *body = msg;
    // The decoded bytes go into a fresh parser that replaces msg, so from here on body is the one
    // parser to free or pass on. The decoded array can be freed at once because M_parser_append
    // copies it.
    if (is_p16_id(id)) {
        M_buf_t *raw = M_buf_create();
        QX_tcpx_p16_decode(raw, reinterpret_cast<const char *>(M_parser_peek(msg)), M_parser_len(msg));
        M_parser_destroy(msg);
        size_t         rl = 0;
        unsigned char *rb = M_buf_finish(raw, &rl);
        QX_tcpx_log_body(dev, "READ", id, rb, rl);
        body = M_parser_create(0);
        M_parser_append(body, rb, rl);
        M_free(rb);
    }

    bool  send_ack = false;
    int   result   = QX_RESULT_DEVICE_ERROR;
    char  err[256] = {0};
    // This check runs against the live sequence ids. The two functions that look ahead into the
    // received list give it a copy instead, so that a request they only inspect is not counted as
    // taken.
    auto  r        = QX_tcpx_parse_reply(&p->seq, id, body, hdr, &send_ack, &result, err, sizeof(err));
    if (send_ack) {
        if (r == QX_TCPX_PARSE_DROP)
            QX_dev_log(dev, QX_LOG_DEBUG, "Received DUPLICATE EMV (out_seq_id == %d), ACK'ing and ignoring",
                       p->seq.out_seq_id);
        // The early ACK is used up once. If request 20 was acknowledged when the last operation
        // ended, its first reading clears the flag and sends nothing, while a repeat of 20 is
        // parsed as a drop and gets an ACK of its own.
        if (r != QX_TCPX_PARSE_DROP && p->acked_early && hdr->seq_id == p->acked_early_seq)
            p->acked_early = 0; // acknowledged when it was kept at the end of the last operation
        else
            QX_vega_send_ack(dev);
    }
    if (r == QX_TCPX_PARSE_FAIL) {
        M_parser_destroy(body);
        if (result == QX_RESULT_DEVICE_ERROR)
            QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed %s", name, err);
        else
            QX_tcpx_log_error(dev, static_cast<QX_result_t>(result), "%s", err);
        *ok = false;
        return got::nothing;
    }
    if (r == QX_TCPX_PARSE_DROP) {
        // An ACK for the id just before the current one repeats the last answer; an older one is
        // late. With in_seq_id at 11 the repeat is 10, and at 0 the cast turns -1 into 255. The
        // choice affects the log only, as both are dropped.
        if (hdr->kind == QX_TCPX_KIND_ACK && hdr->seq_id == static_cast<unsigned char>(p->seq.in_seq_id - 1))
            QX_dev_log(dev, QX_LOG_DEBUG, "Received DUPLICATE EMV ACK (in_seq_id == %d), ignoring", p->seq.in_seq_id);
        else if (hdr->kind == QX_TCPX_KIND_ACK)
            QX_dev_log(dev, QX_LOG_INFO,
                       "Received late EMV %s of a request already acknowledged (in_seq_id == %d, seq_id == %d), "
                       "ignoring",
                       hdr->code == QX_VEGA_TYPE_NAK ? "NAK" : "ACK", p->seq.in_seq_id, hdr->seq_id);
        M_parser_destroy(body);
        return got::dropped;
    }
    if (hdr->kind == QX_TCPX_KIND_EMV || hdr->kind == QX_TCPX_KIND_ACK) {
        // Once anything waits in the queue, a new kernel message must line up behind it, or it
        // would overtake the earlier ones. With requeued at zero it goes to the end, and
        // queue_insert takes over the body.
        if (leave || M_llist_len(p->async_queue) != 0) {
            hdr->requeued = 0;
            queue_insert(dev, p, save(*hdr, body));
            return got::dropped;
        }
        if (hdr->kind == QX_TCPX_KIND_ACK)
            QX_dev_log(dev, QX_LOG_DEBUG, "Receiving EMV ACK directly (in_seq_id == %d)", p->seq.in_seq_id);
        else
            QX_dev_log(dev, QX_LOG_DEBUG, "Receiving EMV request directly (out_seq_id == %d)", p->seq.out_seq_id);
    }
    *out = body;
    return got::message;
}

// Repeats of the kernel request just taken that already wait on the link
// are acknowledged again and dropped now, as reading them later would. When
// the operation ends on that request nothing reads them later: the framework
// drops what the link holds at the end of the operation, and the kernel's
// repeat would stay unacknowledged. Only repeats go (the header check on a
// copy of the sequence ids decides), up to the next new kernel request;
// everything else stays where it is.
void ack_waiting_repeats(QX_dev_t *dev, QX_tcpx_data_t *p)
{
    // Only with this messaging type is dev->messaging read as a QX_messaging_fan_t, so the test
    // has to come before the cast.
    if (dev->messaging_type != QX_MESSAGING_ACKNAK || dev->messaging == nullptr)
        return;
    auto  *fan = static_cast<QX_messaging_fan_t *>(dev->messaging);
    size_t i   = 0;
    while (i < M_list_bin_len(fan->received)) {
        size_t               len = 0;
        const unsigned char *e   = M_list_bin_at(fan->received, i, &len);
        if (len < 3 || e[0] != 'F' || e[1] != '1') {
            i++;
            continue;
        }
        M_buf_t *raw = M_buf_create();
        QX_tcpx_p16_decode(raw, reinterpret_cast<const char *>(e + 3), len - 3);
        M_parser_t *body = M_parser_create_const(reinterpret_cast<const unsigned char *>(M_buf_peek(raw)),
                                                 M_buf_len(raw), M_PARSER_FLAG_NONE);
        // The parser made above points into raw without copying, so raw must outlive body. The
        // sequence ids are copied anew for each entry, so every entry is judged against the
        // request just taken.
        QX_vega_seq_t  seq      = p->seq;
        QX_tcpx_resp_t hdr;
        bool           send_ack = false;
        int            result   = 0;
        char           err[64];
        QX_tcpx_parse_t r   = QX_tcpx_parse_reply(&seq, "F1", body, &hdr, &send_ack, &result, err, sizeof(err));
        bool            rep = r == QX_TCPX_PARSE_DROP && send_ack && hdr.kind == QX_TCPX_KIND_EMV;
        M_parser_destroy(body);
        if (!rep) {
            M_buf_cancel(raw);
            // A new kernel request (or one that fails) is read in its turn;
            // what follows it is judged after it.
            if (r == QX_TCPX_PARSE_FAIL || hdr.kind == QX_TCPX_KIND_EMV)
                return;
            i++;
            continue;
        }
        QX_tcpx_log_body(dev, "READ", "F1", reinterpret_cast<const unsigned char *>(M_buf_peek(raw)), M_buf_len(raw));
        M_buf_cancel(raw);
        // The index is not advanced after a removal, since the next entry slides into this
        // position. Also, e points into the removed entry and must not be read from here on.
        M_list_bin_remove_at(fan->received, i);
        QX_dev_log(dev, QX_LOG_DEBUG, "Received DUPLICATE EMV (out_seq_id == %d), ACK'ing and ignoring",
                   p->seq.out_seq_id);
        QX_vega_send_ack(dev);
    }
}

// A repeat must agree in every header field compared here and in the whole body; only the command
// text may differ in case. Lengths are compared first, so the byte comparison never runs past the
// stored body, and it is skipped when both are empty.
bool same_as_last(QX_tcpx_data_t *p, const QX_tcpx_resp_t &h, const M_parser_t *data)
{
    const QX_tcpx_resp_t &l = p->last_rx;
    size_t                n = data != nullptr ? M_parser_len(data) : 0;
    if (h.kind != l.kind || h.code != l.code || h.status != l.status || h.seq_id != l.seq_id ||
        h.session_closed != l.session_closed || !M_str_caseeq(h.cmd, l.cmd) || n != M_buf_len(p->last_rx_body))
        return false;
    return n == 0 || M_mem_eq(M_parser_peek(data), M_buf_peek(p->last_rx_body), n);
}

} // namespace

extern "C" {

// A null result with ok true means there is nothing to read yet; with ok false the read failed and
// the error is set. A returned body belongs to the caller. With leave_vega, kernel messages go to
// the queue and are not returned. ack_seen is only ever set to true, so the caller must clear it.
M_parser_t *QX_tcpx_get_any_message(QX_dev_t *dev, QX_tcpx_resp_t *hdr, bool *ok, const char *name, bool leave_vega,
                                    bool *ack_seen)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (ok == nullptr)
        return nullptr;
    *ok = true;
    if (p == nullptr || hdr == nullptr) {
        QX_tcpx_log_error(dev, QX_RESULT_INVALIDUSE, "%s failed: get_message given bad function params",
                          name != nullptr ? name : "");
        *ok = false;
        return nullptr;
    }
    for (;;) {
        M_mem_set(hdr, 0, sizeof(*hdr));
        M_parser_t   *data = nullptr;
        // Messages parked by get_ack_impl were read from the link earlier than anything still on
        // it, so they go out first.
        M_llist_node *pn   = M_llist_first(p->pending_queue);
        if (pn != nullptr) {
            auto *m = static_cast<QX_tcpx_save_msg_t *>(M_llist_take_node(pn));
            *hdr    = m->hdr;
            data    = m->data;
            m->data = nullptr;
            QX_tcpx_save_msg_destroy(m);
        } else {
            for (;;) {
                bool acked = false;
                got  g     = read_one(dev, p, hdr, &data, ok, name, leave_vega, &acked);
                if (acked && ack_seen != nullptr)
                    *ack_seen = true;
                if (!*ok)
                    return nullptr;
                // A framing ACK or a dropped entry says nothing about what follows it, so reading
                // goes on until there is a message or the link is empty.
                if (g == got::ack || g == got::dropped)
                    continue;
                break;
            }
            // Kernel messages that wait are served only once the link is drained. read_one has by
            // then put newer ones behind them, so they come out in order, while other replies on
            // the link go ahead of them.
            if (data == nullptr) {
                if (leave_vega)
                    return nullptr;
                data = queue_take(dev, p, hdr);
                if (data == nullptr)
                    return nullptr;
            }
        }
        // One leading body byte of a session reply is removed before the comparison, so neither
        // the repeat filter nor the caller sees it. Parked replies were saved before this step, so
        // they lose it here once as well.
        if (hdr->kind == QX_TCPX_KIND_SYNC)
            M_parser_consume(data, 1);
        // The filter takes in the kinds up to and including the session replies, so it depends on
        // the numeric order of the kind values. A new kind placed among them would be filtered
        // too.
        if (hdr->kind <= QX_TCPX_KIND_SYNC) {
            if (same_as_last(p, *hdr, data)) {
                if (QX_tcpx_keep_repeat(p->prev_tx_cmd, M_buf_peek(p->prev_tx), p->last_tx_cmd,
                                        M_buf_peek(p->last_tx))) {
                    // The allowance is used up: the next repeat is judged against an empty
                    // previous command.
                    M_buf_truncate(p->prev_tx, 0);
                    QX_dev_log(dev, QX_LOG_DEBUG, "Keeping duplicate message, because duplicate command was sent.");
                } else {
                    QX_dev_log(dev, QX_LOG_DEBUG, "Ignoring duplicate message.");
                    M_parser_destroy(data);
                    continue;
                }
            } else {
                QX_dev_log(dev, QX_LOG_TRACE, "Updating previously received message.");
                p->last_rx = *hdr;
                M_buf_truncate(p->last_rx_body, 0);
                if (M_parser_len(data) != 0)
                    M_buf_add_bytes(p->last_rx_body, M_parser_peek(data), M_parser_len(data));
            }
        }
        // Marks the header as handed out once, so that queue_insert puts the message at the front
        // if it comes back.
        hdr->requeued = 1;
        return data;
    }
}

// By default a reply of another kind is a failure, and kernel messages stay queued for a later
// reader. With skip_others everything that is not a basic reply is read and thrown away, kernel
// messages included. On success the caller owns both the body and the copied id; on failure id is
// null.
M_parser_t *QX_tcpx_get_basic_message_ex(QX_dev_t *dev, char **id, unsigned char *status, bool *ok, bool skip_others,
                                         const char *name)
{
    if (ok == nullptr)
        return nullptr;
    *ok = true;
    if (id == nullptr || status == nullptr) {
        QX_tcpx_log_error(dev, QX_RESULT_INVALIDUSE, "%s failed: get_message given bad function params", name);
        *ok = false;
        return nullptr;
    }
    *id = nullptr;
    for (;;) {
        QX_tcpx_resp_t hdr;
        M_parser_t    *d = QX_tcpx_get_any_message(dev, &hdr, ok, name, !skip_others, nullptr);
        if (d == nullptr)
            return nullptr;
        if (hdr.kind != QX_TCPX_KIND_GENERIC) {
            M_parser_destroy(d);
            if (skip_others) {
                QX_dev_log(dev, QX_LOG_INFO, "%s: ignoring response with wrong message type", name);
                continue;
            }
            QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", name);
            *ok = false;
            return nullptr;
        }
        *id     = M_strdup(hdr.cmd);
        *status = hdr.status;
        return d;
    }
}

M_parser_t *QX_tcpx_get_basic_message(QX_dev_t *dev, char **id, unsigned char *status, bool *ok, const char *name)
{
    return QX_tcpx_get_basic_message_ex(dev, id, status, ok, false, name);
}

// Kernel messages that arrive meanwhile stay in their queue, but any other reply that is not from
// a card reader is thrown away and fails the call. Either output pointer may be null.
M_parser_t *QX_tcpx_get_card_message(QX_dev_t *dev, unsigned char *reader, unsigned char *status, bool *ok,
                                     const char *name)
{
    QX_tcpx_resp_t hdr;
    M_parser_t    *d = QX_tcpx_get_any_message(dev, &hdr, ok, name, true, nullptr);
    if (d == nullptr)
        return nullptr;
    if (hdr.kind != QX_TCPX_KIND_CARD) {
        M_parser_destroy(d);
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", name);
        *ok = false;
        return nullptr;
    }
    if (reader != nullptr)
        *reader = hdr.code;
    if (status != nullptr)
        *status = hdr.status;
    return d;
}

static int get_ack_impl(QX_dev_t *dev, bool *ok, bool *async)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    *ok               = true;
    if (p == nullptr) {
        *ok = false;
        return 0;
    }
    for (;;) {
        QX_tcpx_resp_t hdr;
        M_parser_t    *d = nullptr;
        // A dropped result does not tell a queued kernel message from an ignored repeat. Only
        // growth of the queue over this length shows that something new is there to read.
        size_t         queued = M_llist_len(p->async_queue);
        bool           acked  = false;
        got            g      = read_one(dev, p, &hdr, &d, ok, "tcpx get ack", true, &acked);
        if (!*ok)
            return 0;
        // One read can bring both an ACK and a message, so the message is parked before the ACK is
        // reported. Returning first would lose its body. Kernel messages never get here, since
        // read_one is told to queue them.
        if (g == got::message) {
            QX_dev_log(dev, QX_LOG_DEBUG, "Queueing non-EMV request while waiting for ack");
            M_llist_insert(p->pending_queue, save(hdr, d));
        }
        if (acked)
            return 1;
        if (g == got::nothing)
            return 0;
        if (g == got::dropped && async != nullptr && M_llist_len(p->async_queue) > queued) {
            *async = true;
            return 1;
        }
    }
}

int QX_tcpx_get_ack(QX_dev_t *dev, bool *ok)
{
    bool dummy = true;
    return get_ack_impl(dev, ok != nullptr ? ok : &dummy, nullptr);
}

// A result of 1 with async false is the framing layer's ACK. With async true a kernel message came
// first; it has only been queued and must still be read. Zero means that nothing has arrived or
// that the read failed, and ok tells which.
int QX_tcpx_get_ack_or_async(QX_dev_t *dev, bool *ok, bool *async)
{
    bool dummy = true;
    bool a     = false;
    int  r     = get_ack_impl(dev, ok != nullptr ? ok : &dummy, &a);
    if (async != nullptr)
        *async = a;
    return r;
}

namespace {

// The last EMV request goes out again unchanged (its id with it), framed
// like the first; the ACK wait starts over.
void resend_last_request(QX_dev_t *dev, QX_tcpx_data_t *p)
{
    // The saved request has its id and encoded body but no frame, so the frame and check byte are
    // worked out again. The resend count is raised here and ack_naks is left alone, as the two are
    // compared to match NAKs with copies.
    const auto   *t   = reinterpret_cast<const unsigned char *>(M_buf_peek(p->last_async_msg));
    size_t        n   = M_buf_len(p->last_async_msg);
    unsigned char lrc = ETX;
    M_buf_t      *f   = M_buf_create();
    for (size_t i = 0; i < n; i++)
        lrc ^= t[i];
    M_buf_add_byte(f, STX);
    M_buf_add_bytes(f, t, n);
    M_buf_add_byte(f, ETX);
    M_buf_add_byte(f, lrc);
    QX_dev_add_write(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(f)), M_buf_len(f), nullptr);
    M_buf_cancel(f);
    p->ack_resends++;
    timer_kick(dev, &p->ack_timer, ack_timer_cb, p->ack_wait_ms);
}

} // namespace

int QX_vega_receive_ack(QX_dev_t *dev, const char *name) { return QX_vega_receive_ack_ex(dev, name, false); }

// Returns 1 when the request is acknowledged, 5 to be called again and 4 on failure. The state
// machine is expected to come back after a 5, either on new data or when the ACK timer fires.
int QX_vega_receive_ack_ex(QX_dev_t *dev, const char *name, bool skip_requests)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p == nullptr)
        return 4;
    bool           ok = true;
    QX_tcpx_resp_t hdr;
    M_parser_t    *d = QX_tcpx_get_any_message(dev, &hdr, &ok, name, false, nullptr);
    // Requests skipped here are discarded for good. Without skip_requests, a kernel request that
    // arrives before the ACK fails the wait further down.
    while (d != nullptr && skip_requests && hdr.kind == QX_TCPX_KIND_EMV) {
        QX_dev_log(dev, QX_LOG_INFO, "%s: ignoring EMV request %s (0x%02X) while waiting for ack", name,
                   QX_vega_scode_to_str(hdr.code), hdr.code);
        M_parser_destroy(d);
        d = QX_tcpx_get_any_message(dev, &hdr, &ok, name, false, nullptr);
    }
    if (!ok)
        return 4;
    if (d == nullptr) {
        // A running timer means the wait is not over. Once it has been halted by its callback,
        // this call either resends or gives up.
        if (p->ack_timer != nullptr && M_event_timer_get_status(p->ack_timer))
            return 5;
        if (p->ack_resends >= QX_VEGA_MAX_RESENDS) {
            // Resends after a time-out and after a NAK share one count, so a request goes out at
            // most once plus QX_VEGA_MAX_RESENDS times. ack_due stays set on this path, so the
            // next request takes a new id.
            QX_tcpx_log_error(dev, QX_RESULT_TIMEOUT,
                              "No EMV ACK RECEIVED -- RESEND MAX REACHED! (in_seq_id == %d)", p->seq.in_seq_id);
            return 4;
        }
        QX_dev_log(dev, QX_LOG_INFO, "No EMV ACK RECEIVED -- RESEND! (in_seq_id == %d)", p->seq.in_seq_id);
        resend_last_request(dev, p);
        return 5;
    }
    M_parser_destroy(d);
    if (hdr.kind != QX_TCPX_KIND_ACK) {
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", name);
        return 4;
    }
    if (hdr.code == QX_VEGA_TYPE_NAK && hdr.status != 0) {
        // A NAK answers one copy of the request, the oldest not answered
        // yet (the kernel answers the copies in order). While a later copy,
        // sent on the ACK time-out, waits for its own answer, a NAK of an
        // earlier one sends nothing: the kernel may take that later copy.
        p->ack_naks++;
        // After one time-out there are two copies and ack_resends is 1. The first NAK makes
        // ack_naks 1 and belongs to the first copy, so the wait goes on. The second makes it 2,
        // which is more than 1, so the last copy was refused and a resend may follow.
        if (p->ack_naks <= p->ack_resends) {
            QX_dev_log(dev, QX_LOG_INFO,
                       "EMV NAK RECEIVED (%s, 0x%02X) of an earlier copy, waiting for the answer to the last one "
                       "(in_seq_id == %d)",
                       QX_vega_nak_to_str(hdr.status), hdr.status, p->seq.in_seq_id);
            return 5;
        }
        // The kernel refused the request: it did not take it, so its id
        // stays free. It goes out again under that id, within the resends
        // an unacknowledged request gets; after them the NAK fails the wait
        // and the next request takes the same id.
        if (p->ack_resends < QX_VEGA_MAX_RESENDS) {
            QX_dev_log(dev, QX_LOG_INFO, "EMV NAK RECEIVED (%s, 0x%02X) -- RESEND! (in_seq_id == %d)",
                       QX_vega_nak_to_str(hdr.status), hdr.status, p->seq.in_seq_id);
            resend_last_request(dev, p);
            return 5;
        }
        // The flag is cleared without moving in_seq_id, which is what lets the next request go out
        // under the same id.
        p->ack_due = 0;
        timer_halt(p->ack_timer);
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s ack failed (vega): %s (0x%02X)", name,
                          QX_vega_nak_to_str(hdr.status), hdr.status);
        return 4;
    }
    // Moving the id and clearing the flag belong together: with the flag left set,
    // QX_vega_send_emv would step a second time and skip an id. The id wraps from 255 to 0.
    p->seq.in_seq_id = static_cast<unsigned char>(p->seq.in_seq_id + 1);
    p->ack_due       = 0;
    timer_halt(p->ack_timer);
    return 1;
}

// Returns 1 with a request, 5 when none has arrived and 4 on failure, which includes a kernel ACK
// or any other kind of reply. A request with an empty body still returns 1 but leaves data null;
// otherwise the caller owns the body.
int QX_vega_receive_emv(QX_dev_t *dev, const char *name, unsigned char *scode, unsigned char *rcode,
                        M_parser_t **data, bool *session_closed)
{
    if (data != nullptr)
        *data = nullptr;
    bool           ok = true;
    QX_tcpx_resp_t hdr;
    M_parser_t    *d = QX_tcpx_get_any_message(dev, &hdr, &ok, name, false, nullptr);
    if (!ok)
        return 4;
    if (d == nullptr)
        return 5;
    if (hdr.kind != QX_TCPX_KIND_EMV) {
        M_parser_destroy(d);
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", name);
        return 4;
    }
    if (scode != nullptr)
        *scode = hdr.code;
    if (rcode != nullptr)
        *rcode = hdr.status;
    if (session_closed != nullptr)
        *session_closed = hdr.session_closed != 0;
    ack_waiting_repeats(dev, QX_tcpx_data(dev));
    if (data != nullptr && M_parser_len(d) != 0)
        *data = d;
    else
        M_parser_destroy(d);
    return 1;
}

// Kernel messages stay queued while this waits. A session reply of another type is a failure, and
// the device timeout then keeps running, since it is stopped only after the match.
int QX_vega_receive_sync_response(QX_dev_t *dev, unsigned char type, const char *name, unsigned char *status)
{
    bool           ok = true;
    QX_tcpx_resp_t hdr;
    M_parser_t    *d = QX_tcpx_get_any_message(dev, &hdr, &ok, name, true, nullptr);
    if (!ok)
        return 4;
    if (d == nullptr)
        return 5;
    M_parser_destroy(d);
    if (hdr.kind != QX_TCPX_KIND_SYNC) {
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", name);
        return 4;
    }
    if (hdr.code != type) {
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: command ID mismatch", name);
        return 4;
    }
    // The session status is the first header byte of the reply (where
    // requests carry 0x00), read as the sequence id.
    if (status != nullptr)
        *status = hdr.seq_id;
    QX_dev_stop_timeout(dev);
    return 1;
}

// Takes over data on failure too, so the caller must not free it after either result. Only kernel
// requests are accepted, not ACKs.
bool QX_tcpx_return_to_async_queue(QX_dev_t *dev, const QX_tcpx_resp_t *hdr, M_parser_t *data)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p == nullptr || hdr == nullptr || hdr->kind != QX_TCPX_KIND_EMV) {
        M_parser_destroy(data);
        QX_tcpx_log_error(dev, QX_RESULT_INVALIDUSE, "only VEGA async messages can be returned to the queue");
        return false;
    }
    // QX_vega_receive_emv reports an empty body as null, so null is turned into an empty parser
    // here. A null body in the queue would make queue_take return null, which its caller reads as
    // an empty queue.
    QX_tcpx_save_msg_t *m = save(*hdr, data != nullptr ? data : M_parser_create(0));
    m->hdr.requeued       = 1;
    queue_insert(dev, p, m);
    return true;
}

void QX_tcpx_clear_async_queue(QX_dev_t *dev)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p != nullptr)
        empty_queue(p->async_queue);
}

void QX_tcpx_keep_kernel_requests(QX_dev_t *dev)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    // Without the ACK/NAK framing there is no received list to sort through, so everything pending
    // is cleared.
    if (p == nullptr || dev->messaging_type != QX_MESSAGING_ACKNAK || dev->messaging == nullptr) {
        QX_messaging_clear_pending_messages(dev);
        return;
    }
    auto         *fan  = static_cast<QX_messaging_fan_t *>(dev->messaging);
    M_list_bin_t *keep = M_list_bin_create(0);
    M_list_u64_t *acks = M_list_u64_create(M_LIST_U64_NONE);
    QX_vega_seq_t seq  = p->seq; // a copy: the request is taken for real by the next operation
    p->acked_early     = 0;
    size_t len         = 0;
    while (M_list_bin_len(fan->received) != 0) {
        unsigned char *e = M_list_bin_take_first(fan->received, &len);
        if (len >= 3 && e[0] == 'F' && e[1] == '1') {
            M_buf_t *raw = M_buf_create();
            QX_tcpx_p16_decode(raw, reinterpret_cast<const char *>(e + 3), len - 3);
            M_parser_t *body = M_parser_create_const(reinterpret_cast<const unsigned char *>(M_buf_peek(raw)),
                                                     M_buf_len(raw), M_PARSER_FLAG_NONE);
            QX_tcpx_resp_t  hdr;
            bool            send_ack = false;
            int             result   = 0;
            char            err[64];
            QX_tcpx_parse_t r = QX_tcpx_parse_reply(&seq, "F1", body, &hdr, &send_ack, &result, err, sizeof(err));
            M_parser_destroy(body);
            M_buf_cancel(raw);
            // Each copy of a request gets an ACK, repeats included, but only the first is kept.
            // Everything else is freed unread, so replies to the finished operation do not reach
            // the next one.
            if (send_ack && hdr.kind == QX_TCPX_KIND_EMV) {
                M_list_u64_insert(acks, hdr.seq_id);
                if (r != QX_TCPX_PARSE_DROP) {
                    M_list_bin_insert(keep, e, len);
                    p->acked_early     = 1;
                    p->acked_early_seq = hdr.seq_id;
                }
            }
        }
        M_free(e);
    }
    // The clearing has to fall between emptying the received list and filling it again; done
    // later, it would drop the kept requests as well. They go back in the order they arrived.
    QX_messaging_clear_pending_messages(dev);
    while (M_list_bin_len(keep) != 0) {
        unsigned char *e = M_list_bin_take_first(keep, &len);
        M_list_bin_insert(fan->received, e, len);
        M_free(e);
    }
    M_list_bin_destroy(keep);
    for (size_t i = 0; i < M_list_u64_len(acks); i++) {
        auto id = static_cast<unsigned char>(M_list_u64_at(acks, i));
        QX_dev_log(dev, QX_LOG_DEBUG, "Send EMV ACK of a request kept for the next operation (out_seq_id == %d)", id);
        // The ACK is built from the listed id because p->seq does not know these requests yet;
        // QX_vega_send_ack would name an older one.
        M_buf_t *b = M_buf_create();
        QX_vega_build_ack(b, id);
        QX_tcpx_add_message_buf(dev, "F1", b);
        M_buf_cancel(b);
    }
    M_list_u64_destroy(acks);
}

// Throws away the parked replies and everything the framing layer still holds, without parsing it.
// A lone ACK comes back with a null message, so the loop ends only when there is neither. Kernel
// messages already in async_queue are kept.
void QX_tcpx_flush_reads(QX_dev_t *dev)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p == nullptr)
        return;
    empty_queue(p->pending_queue);
    for (;;) {
        bool        ack = false;
        M_parser_t *m   = QX_messaging_fan_get_message(dev, &ack);
        if (m == nullptr && !ack)
            break;
        M_parser_destroy(m);
    }
}

// Returns 1 while output is still waiting and 0 once it is gone, so a state can call it again
// until it is done. The output is checked on each call; the 20 ms delay only makes sure the
// machine is woken to look again and is restarted when it runs out.
int QX_tcpx_wait_to_flush_writes(QX_dev_t *dev)
{
    if (dev == nullptr)
        return 0;
    if (!QX_dev_has_write_data(dev) && !QX_messaging_has_write_messages(dev)) {
        QX_op_delay_reset(dev);
        return 0;
    }
    if (QX_op_delay(dev, 20))
        return 1;
    QX_op_delay_reset(dev);
    QX_op_delay(dev, 20);
    return 1;
}

// The fixed delay comes first and the wait for the output after it, so 0 is returned only when
// both are over. With ms at zero only the output counts.
int QX_tcpx_wait_to_flush_writes_delay(QX_dev_t *dev, uint64_t ms)
{
    if (dev == nullptr)
        return 0;
    if (ms != 0 && QX_op_delay(dev, ms))
        return 1;
    return QX_tcpx_wait_to_flush_writes(dev);
}

// Store keys 12 to 51 are always removed, keys 1 to 11 only with all, so a value that must outlive
// a partial clear needs a key below 12. The timers are halted but kept for reuse, and the message
// queues and sequence ids are not touched.
void QX_tcpx_clear_state(QX_dev_t *dev, bool all)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return;
    for (uint64_t k = all ? 1 : 12; k <= 51; k++)
        M_hash_multi_u64_remove(dev->driver_store, k, true);
    QX_dev_stop_timeout(dev);
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p != nullptr) {
        timer_halt(p->ack_timer);
        timer_halt(p->force_delay_timer);
    }
}

// STX and ETX mark the bounds of a frame, so text containing either could break the message it is
// put into. Null and empty text pass.
bool QX_tcpx_text_is_safe(const char *text)
{
    for (const char *c = text; c != nullptr && *c != '\0'; c++) {
        if (*c == STX || *c == ETX)
            return false;
    }
    return true;
}

bool QX_tcpx_add_display_message_sep(QX_dev_t *dev, M_buf_t *buf, const char *text, size_t lines, unsigned char sep)
{
    (void)dev;
    return QX_tcpx_layout_display(buf, text != nullptr ? text : "", lines, sep);
}

bool QX_tcpx_add_display_message(QX_dev_t *dev, M_buf_t *buf, const char *text, size_t lines)
{
    return QX_tcpx_add_display_message_sep(dev, buf, text, lines, 0);
}

} // extern "C"
