// Framing layers: dispatch over the messaging types, passthrough, and the
// STX/ETX/LRC layer acknowledged with ACK or NAK, with resends.
#include "devices/lib/qx_dev_int.hpp"

#include <cstring>

using namespace zorvane::qx;

namespace {

// Carries messages between a driver and a device's raw read and write buffers, in a way picked by
// the device's messaging type: plain passthrough, a table of callbacks, or STX/ETX/LRC frames
// answered with ACK or NAK. In the framed layer an outgoing payload is wrapped, queued and written
// when clear_to_send allows it, and an ACK lets the next frame out. Incoming bytes are sorted by
// the record step into a received list, which the get functions then empty. The resend count, the
// kept copy of the last frame and the resend timer are shared by the sending side, the receiving
// side and the timer callback. The layer has to be created before its timers are set up, because
// timer setup does nothing without it.
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char EOT = 0x04;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char NAK = 0x15;
constexpr unsigned char CAN = 0x18;

// The messaging pointer holds a different structure for each type, so the cast is made only after
// the type matches. Callers treat nullptr as "not this layer, or not created yet".
QX_messaging_fan_t *fan_of(QX_dev_t *dev)
{
    if (dev == nullptr || dev->messaging_type != QX_MESSAGING_ACKNAK)
        return nullptr;
    return static_cast<QX_messaging_fan_t *>(dev->messaging);
}

// Counterpart of fan_of for the callback table. The result is also nullptr for passthrough and
// ACK/NAK devices, which lets the dispatchers use it as their fallback branch.
QX_messaging_funcs_t *funcs_of(QX_dev_t *dev)
{
    if (dev == nullptr || dev->messaging_type != QX_MESSAGING_CALLBACKS)
        return nullptr;
    return static_cast<QX_messaging_funcs_t *>(dev->messaging);
}


void resend_timer_start(QX_dev_t *dev, QX_messaging_fan_t *fan)
{
    timer_kick(dev, &fan->resend_timer, QX_event_resend_cb, static_cast<uint64_t>(fan->resend_interval_ms));
}

// One resend made (by silence or by a NAK): counts against the maximum;
// after the last one the operation times out 1 ms later.
void resend_counted(QX_dev_t *dev, QX_messaging_fan_t *fan)
{
    fan->resends++;
    // With the defaults (3 resends, 1000 ms) and a silent device, the frame goes out at 0 ms and
    // again at about 1000, 2000 and 3000 ms. The third resend brings the count to 3, so the timer
    // stops and the 1 ms timeout is started instead of another wait.
    if (fan->resends < fan->max_resends) {
        resend_timer_start(dev, fan);
    } else {
        timer_halt(fan->resend_timer);
        QX_dev_start_timeout(dev, 1);
    }
}

} // namespace

// Runs when the device stayed silent for one resend interval. It gets the device rather than the
// layer as its argument and looks the layer up again, so a layer that has been destroyed and
// cleared is simply not found.
void QX_event_resend_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    auto *fan = fan_of(dev);
    if (fan == nullptr)
        return;
    timer_halt(fan->resend_timer);
    // The count can already be at the maximum when a late timer fires; the timeout was started
    // when the last resend was counted, so nothing more is sent.
    if (fan->resends >= fan->max_resends)
        return;
    QX_dev_log(dev, QX_LOG_INFO, "NO RESPONSE: RESEND!");
    // Mode 2 sends a NAK, asking the device to repeat its answer, where the other modes repeat our
    // own last frame. Both count as a resend.
    if (fan->resend_mode == 2) {
        QX_dev_add_write(dev, &NAK, 1, nullptr);
    } else if (fan->last_frame != nullptr) {
        fan->clear_to_send = 0;
        QX_dev_add_write(dev, fan->last_frame, static_cast<size_t>(fan->last_frame_len), nullptr);
    }
    // Optionally gives the operation's own timers a new start along with the resend. The status
    // check keeps a stopped timer from being started here, and the step comes before
    // resend_counted so that the latter has the last word on the timeout.
    if (fan->restart_timers) {
        if (dev->timeout_timer != nullptr && M_event_timer_get_status(dev->timeout_timer))
            M_event_timer_reset(dev->timeout_timer, 0);
        if (dev->delay_timer != nullptr && M_event_timer_get_status(dev->delay_timer))
            M_event_timer_reset(dev->delay_timer, 0);
    }
    resend_counted(dev, fan);
}

namespace {

// Progress on the link (an ACK or a good frame): a fresh resend count.
void fan_progress(QX_messaging_fan_t *fan)
{
    fan->resends = 0;
    timer_halt(fan->resend_timer);
}

// A frame sent that has not had its ACK yet. Only the ACK tells that it
// arrived: a frame from the terminal meanwhile (an answer to something
// earlier, a message of its own) leaves its resends and the wait as they are.
bool fan_awaits_ack(const QX_messaging_fan_t *fan)
{
    return !fan->clear_to_send && fan->last_frame != nullptr;
}

// Drops the copy of a frame sent outside the queue. It must run whenever a queue frame is written,
// since the record step takes a kept direct frame to be the newest one and would answer a NAK with
// the wrong frame.
void forget_direct(QX_messaging_fan_t *fan)
{
    M_free(fan->direct_frame);
    fan->direct_frame     = nullptr;
    fan->direct_frame_len = 0;
    fan->direct_resends   = 0;
}

// Length of the run of a (or b, when use_b is set) at the front of the parser, without consuming
// it. For NAK NAK CAN the result is 3 with CAN allowed and 2 without.
size_t count_leading(const M_parser_t *p, unsigned char a, unsigned char b, bool use_b)
{
    const unsigned char *d = M_parser_peek(p);
    size_t               n = M_parser_len(p);
    size_t               i = 0;
    while (i < n && (d[i] == a || (use_b && d[i] == b)))
        i++;
    return i;
}

} // namespace

/* ---- dispatch ----------------------------------------------------------------- */

void QX_messaging_create(QX_dev_t *dev)
{
    // The pointer check makes a second call harmless: an existing layer keeps its queue and state.
    // Only the ACK/NAK type allocates here; a callback table has to be put in place by other
    // means.
    if (dev != nullptr && dev->messaging_type == QX_MESSAGING_ACKNAK && dev->messaging == nullptr)
        dev->messaging = QX_messaging_fan_create();
}

void QX_messaging_destroy(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    // The pointer is cleared after the layer is freed, so a repeated call or a later lookup finds
    // nothing. For callbacks just the destroy hook runs; the table itself is not freed here.
    if (dev->messaging_type == QX_MESSAGING_ACKNAK) {
        QX_messaging_fan_destroy(static_cast<QX_messaging_fan_t *>(dev->messaging));
        dev->messaging = nullptr;
    } else if (auto *f = funcs_of(dev); f != nullptr && f->destroy != nullptr) {
        f->destroy(dev, f->data);
    }
}

// Replaces the resend timer with one on the given event loop. The old timer is dropped first, so
// calling this again for another loop leaves no second timer behind.
void QX_messaging_setup_timers(M_event_t *event, QX_dev_t *dev)
{
    auto *fan = fan_of(dev);
    if (fan == nullptr || event == nullptr)
        return;
    timer_drop(&fan->resend_timer);
    fan->resend_timer = M_event_timer_add(event, QX_event_resend_cb, dev);
    // One shot per start: the callback decides each time whether another resend is due and starts
    // the timer again itself.
    M_event_timer_set_firecount(fan->resend_timer, 1);
}

// A missing layer, an absent callback or an unknown type gives false, so the caller can tell that
// the message was not taken.
bool QX_messaging_add_message(QX_dev_t *dev, const unsigned char *msg, size_t len)
{
    if (dev == nullptr)
        return false;
    switch (dev->messaging_type) {
        case QX_MESSAGING_ACKNAK:
            return QX_messaging_fan_add_message(dev, msg, len);
        case QX_MESSAGING_CALLBACKS: {
            auto *f = funcs_of(dev);
            return f != nullptr && f->add_message != nullptr && f->add_message(dev, msg, len);
        }
        case QX_MESSAGING_PASSTHROUGH:
            return QX_messaging_passthrough_add_message(dev, msg, len);
        default:
            return false;
    }
}

void QX_messaging_record_message(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    if (dev->messaging_type == QX_MESSAGING_ACKNAK) {
        QX_messaging_fan_record_message(dev);
    } else if (auto *f = funcs_of(dev); f != nullptr && f->record_message != nullptr) {
        f->record_message(dev);
    }
}

// For the ACK/NAK and passthrough types the result is a newly created parser that the caller has
// to destroy.
M_parser_t *QX_messaging_get_message(QX_dev_t *dev)
{
    if (dev == nullptr)
        return nullptr;
    switch (dev->messaging_type) {
        case QX_MESSAGING_ACKNAK: {
            // The ACK flag is thrown away here. If the list holds a lone ACK, this call removes it
            // and returns nullptr; a caller that needs to know about the ACK must use the layer's
            // own get functions.
            bool ack = false;
            return QX_messaging_fan_get_message(dev, &ack);
        }
        case QX_MESSAGING_CALLBACKS: {
            auto *f = funcs_of(dev);
            return f != nullptr && f->get_message != nullptr ? f->get_message(dev) : nullptr;
        }
        case QX_MESSAGING_PASSTHROUGH:
            return QX_messaging_passthrough_get_message(dev);
        default:
            return nullptr;
    }
}

bool QX_messaging_has_read_messages(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    switch (dev->messaging_type) {
        case QX_MESSAGING_ACKNAK:
            return QX_messaging_fan_has_read_messages(dev);
        case QX_MESSAGING_CALLBACKS: {
            auto *f = funcs_of(dev);
            return f != nullptr && f->has_read_messages != nullptr && f->has_read_messages(dev);
        }
        case QX_MESSAGING_PASSTHROUGH:
            return QX_messaging_passthrough_has_read_messages(dev);
        default:
            return false;
    }
}

bool QX_messaging_has_read_messages_pending(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    if (dev->messaging_type == QX_MESSAGING_ACKNAK)
        return QX_messaging_fan_has_read_messages_pending(dev);
    // Passthrough also ends up here and reports false, because funcs_of finds no table for it.
    auto *f = funcs_of(dev);
    return f != nullptr && f->has_read_messages_pending != nullptr && f->has_read_messages_pending(dev);
}

bool QX_messaging_has_write_messages(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    switch (dev->messaging_type) {
        case QX_MESSAGING_ACKNAK:
            return QX_messaging_fan_has_write_messages(dev);
        case QX_MESSAGING_CALLBACKS: {
            auto *f = funcs_of(dev);
            return f != nullptr && f->has_write_messages != nullptr && f->has_write_messages(dev);
        }
        case QX_MESSAGING_PASSTHROUGH:
            return QX_messaging_passthrough_has_write_messages(dev);
        default:
            return false;
    }
}

// Passthrough has no notion of a turn to write, so the call has no effect on it.
void QX_messaging_set_can_write(QX_dev_t *dev, bool val)
{
    if (dev == nullptr)
        return;
    if (dev->messaging_type == QX_MESSAGING_ACKNAK)
        QX_messaging_fan_set_can_write(dev, val);
    else if (auto *f = funcs_of(dev); f != nullptr && f->set_can_write != nullptr)
        f->set_can_write(dev, val);
}

void QX_messaging_clear_pending_messages(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    if (dev->messaging_type == QX_MESSAGING_ACKNAK) {
        QX_messaging_fan_clear_pending_messages(dev);
    } else if (dev->messaging_type == QX_MESSAGING_CALLBACKS) {
        if (auto *f = funcs_of(dev); f != nullptr && f->clear_pending_messages != nullptr)
            f->clear_pending_messages(dev);
    } else if (dev->messaging_type == QX_MESSAGING_PASSTHROUGH) {
        QX_messaging_passthrough_clear_pending_messages(dev);
    }
    // Unread raw bytes go as well, whatever the type. Otherwise the tail of an old frame would be
    // read in front of the next operation's answer.
    if (dev->read_parser != nullptr)
        M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser));
}

/* ---- passthrough -------------------------------------------------------------- */

bool QX_messaging_passthrough_add_message(QX_dev_t *dev, const unsigned char *msg, size_t len)
{
    return QX_dev_add_write(dev, msg, len, nullptr);
}

// Hands over everything read so far as one message. There is no framing, so an answer that arrives
// in two reads may come out as two messages, and joining them is up to the driver.
M_parser_t *QX_messaging_passthrough_get_message(QX_dev_t *dev)
{
    if (dev == nullptr || dev->read_parser == nullptr || M_parser_len(dev->read_parser) == 0)
        return nullptr;
    size_t      n = M_parser_len(dev->read_parser);
    M_parser_t *p = M_parser_create(0);
    // The bytes are copied before they are consumed, because the peeked pointer refers to the read
    // parser's own buffer.
    M_parser_append(p, M_parser_peek(dev->read_parser), n);
    M_parser_consume(dev->read_parser, n);
    return p;
}

bool QX_messaging_passthrough_has_read_messages(QX_dev_t *dev)
{
    return dev != nullptr && dev->read_parser != nullptr && M_parser_len(dev->read_parser) != 0;
}

// Looks at the device's write buffer, as this type keeps no queue of its own.
bool QX_messaging_passthrough_has_write_messages(QX_dev_t *dev)
{
    return QX_dev_has_write_data(dev);
}

void QX_messaging_passthrough_clear_pending_messages(QX_dev_t *dev)
{
    QX_dev_clear_write_data(dev);
}

/* ---- ACK/NAK layer ---------------------------------------------------------- */

QX_messaging_fan_t *QX_messaging_fan_create(void)
{
    // Zeroed memory gives the starting state for the rest: no kept frames, no timer, no resends,
    // and the CAN and EOT options off.
    auto *fan               = static_cast<QX_messaging_fan_t *>(M_malloc_zero(sizeof(QX_messaging_fan_t)));
    fan->send_queue         = M_list_bin_create(0);
    fan->received           = M_list_bin_create(0);
    // Set so that the first message added is written at once; there is no earlier frame whose ACK
    // could open the way.
    fan->clear_to_send      = 1;
    fan->max_resends        = 3;
    fan->resend_interval_ms = 1000;
    fan->resend_mode        = 1;
    // The two hooks are a pair: a driver that replaces one must keep the other in step with the
    // same frame layout.
    fan->wrapper            = QX_messaging_fan_default_wrapper;
    fan->unwrapper          = QX_messaging_fan_default_unwrapper;
    return fan;
}

void QX_messaging_fan_destroy(QX_messaging_fan_t *fan)
{
    if (fan == nullptr)
        return;
    M_free(fan->last_frame);
    M_free(fan->direct_frame);
    M_list_bin_destroy(fan->send_queue);
    M_list_bin_destroy(fan->received);
    timer_drop(&fan->resend_timer);
    M_free(fan);
}

// Builds STX, payload, ETX, LRC in a new buffer that the caller frees. The LRC is the XOR of the
// payload and the ETX, without the STX. For the payload "A" (0x41) it is 0x41 ^ 0x03 = 0x42, so
// the frame is 02 41 03 42 and out_len is 4.
unsigned char *QX_messaging_fan_default_wrapper(QX_dev_t *, const unsigned char *payload, size_t len,
                                                size_t *out_len)
{
    auto *f = static_cast<unsigned char *>(M_malloc(len + 3));
    f[0]    = STX;
    if (len != 0)
        std::memcpy(f + 1, payload, len);
    f[len + 1]        = ETX;
    unsigned char lrc = 0;
    // Starts at 1 to skip the STX and stops before len + 2, the LRC's own place, so the ETX at len
    // + 1 is still included.
    for (size_t i = 1; i < len + 2; i++)
        lrc ^= f[i];
    f[len + 2] = lrc;
    *out_len   = len + 3;
    return f;
}

M_parser_frame_error_t QX_messaging_fan_default_unwrapper(QX_dev_t *, M_parser_t *parser, M_parser_t **msg,
                                                          uint32_t flags)
{
    return M_parser_read_stxetxlrc_message(parser, msg, flags);
}

// True means the frame was queued, not that it was sent: it waits while an earlier one has no ACK.
// The list keeps its own copy, which is why the wrapped frame is freed right after the insert.
bool QX_messaging_fan_add_message(QX_dev_t *dev, const unsigned char *payload, size_t len)
{
    auto *fan = fan_of(dev);
    if (fan == nullptr || payload == nullptr || len == 0)
        return false;
    size_t         flen  = 0;
    unsigned char *frame = fan->wrapper(dev, payload, len, &flen);
    if (frame == nullptr)
        return false;
    M_list_bin_insert(fan->send_queue, frame, flen);
    M_free(frame);
    QX_messaging_fan_write_message(dev, false);
    return true;
}

// Sends the next queued frame, or the kept last one when last is set. At most one queued frame is
// under way at a time: clear_to_send is dropped here and the queue waits until it is set again.
void QX_messaging_fan_write_message(QX_dev_t *dev, bool last)
{
    auto *fan = fan_of(dev);
    if (fan == nullptr)
        return;
    if (last) {
        QX_messaging_fan_write_last_message(dev);
        return;
    }
    if (!fan->clear_to_send || M_list_bin_len(fan->send_queue) == 0)
        return;
    size_t         len   = 0;
    unsigned char *frame = M_list_bin_take_first(fan->send_queue, &len);
    forget_direct(fan);
    QX_dev_add_write(dev, frame, len, nullptr);
    fan->clear_to_send = 0;
    // The frame is kept for resending and its ownership moves to last_frame, with a fresh count.
    // One that starts with ACK or NAK is a mere reply and is freed instead, so the previous real
    // frame stays the one to repeat. With the default wrapper a frame starts with STX and is
    // always kept.
    if (len != 0 && frame[0] != ACK && frame[0] != NAK) {
        M_free(fan->last_frame);
        fan->last_frame     = frame;
        fan->last_frame_len = static_cast<int64_t>(len);
        fan->resends        = 0;
    } else {
        M_free(frame);
    }
    resend_timer_start(dev, fan);
}

// Repeats the last frame on request. The resend count is left as it is, so this neither uses up a
// resend nor grants new ones.
void QX_messaging_fan_write_last_message(QX_dev_t *dev)
{
    auto *fan = fan_of(dev);
    if (fan == nullptr || fan->last_frame == nullptr)
        return;
    forget_direct(fan);
    fan->clear_to_send = 0;
    QX_dev_add_write(dev, fan->last_frame, static_cast<size_t>(fan->last_frame_len), nullptr);
    resend_timer_start(dev, fan);
}

// Writes a ready-made frame past the queue, without wrapping it, without touching clear_to_send
// and without starting the resend timer. A copy is kept so that a NAK repeats this frame rather
// than the last queued one.
void QX_messaging_fan_write_direct(QX_dev_t *dev, const unsigned char *frame, size_t len)
{
    auto *fan = fan_of(dev);
    if (fan == nullptr || frame == nullptr || len == 0)
        return;
    QX_dev_add_write(dev, frame, len, nullptr);
    M_free(fan->direct_frame);
    fan->direct_frame = static_cast<unsigned char *>(M_malloc(len));
    std::memcpy(fan->direct_frame, frame, len);
    fan->direct_frame_len = static_cast<int64_t>(len);
    fan->direct_resends   = 0;
}

void QX_messaging_fan_write_ack_nak(QX_dev_t *dev, bool ack)
{
    auto *fan = fan_of(dev);
    if (fan == nullptr)
        return;
    QX_dev_add_write(dev, ack ? &ACK : &NAK, 1, nullptr);
    // A NAK expects the device to send again, so silence after it must lead to a resend. An ACK
    // expects nothing and starts no timer.
    if (!ack)
        resend_timer_start(dev, fan);
}

// Sorts the raw bytes into ACKs, NAKs, junk and frames. Each pass of the loop looks at the front
// of the parser in that order and either consumes something or returns; a new branch must do the
// same, or the loop will not end.
void QX_messaging_fan_record_message(QX_dev_t *dev)
{
    auto *fan = fan_of(dev);
    if (fan == nullptr)
        return;
    M_parser_t *p = dev->read_parser;
    while (M_parser_len(p) != 0) {
        // NAK (or CAN) from the device: the last frame goes again at once, and
        // the resend counts against the maximum like a silent one.
        size_t naks = count_leading(p, NAK, CAN, fan->can_option != 0);
        if (naks != 0) {
            // A whole run is taken as one refusal: three NAKs in a row cause one resend, not
            // three.
            M_parser_consume(p, naks);
            if (fan->direct_frame != nullptr) {
                // The newest frame went outside the queue: that is the one
                // refused. Its own resends are bounded like the queue's.
                if (fan->direct_resends < fan->max_resends) {
                    fan->direct_resends++;
                    QX_dev_add_write(dev, fan->direct_frame, static_cast<size_t>(fan->direct_frame_len), nullptr);
                }
                return;
            }
            if (fan->last_frame == nullptr)
                return;
            // At the maximum nothing more is written, but the call below still counts and starts
            // the timeout, so a device that keeps refusing ends the operation instead of leaving
            // it waiting.
            if (fan->resends < fan->max_resends) {
                fan->clear_to_send = 0;
                QX_dev_add_write(dev, fan->last_frame, static_cast<size_t>(fan->last_frame_len), nullptr);
            }
            resend_counted(dev, fan);
            return;
        }

        size_t acks = count_leading(p, ACK, ACK, false);
        if (acks != 0) {
            M_parser_consume(p, acks);
            fan_progress(fan);
            // Has to be set before the write below, which does nothing while it is 0.
            fan->clear_to_send = 1;
            // Each ACK becomes a one-byte entry in the same list as the messages, so the reader
            // sees ACKs and answers in the order they came.
            for (size_t i = 0; i < acks; i++)
                M_list_bin_insert(fan->received, &ACK, 1);
            QX_messaging_fan_write_message(dev, false);
        }
        if (M_parser_len(p) == 0)
            return;

        // Junk before the next frame start. It ends at a control byte too, so
        // that an ACK or NAK behind junk counts the same whether it arrives in
        // the junk's read or in the next one.
        const unsigned char *d = M_parser_peek(p);
        size_t               n = M_parser_len(p);
        size_t               j = 0;
        // CAN and EOT stop the search only when their option is on; otherwise they are junk like
        // other bytes. For "xy" followed by ACK, j is 2: two bytes are dropped and the next pass
        // counts the ACK.
        while (j < n && d[j] != STX && d[j] != ACK && d[j] != NAK && !(fan->can_option && d[j] == CAN) &&
               !(fan->eot_option && d[j] == EOT))
            j++;
        if (j != 0) {
            M_parser_consume(p, j);
            QX_dev_log(dev, QX_LOG_WARN, "Unexpected data was dropped (%zu bytes).", j);
        }
        if (M_parser_len(p) == 0)
            return;
        // An ACK, NAK or CAN is now at the front, and the branches at the top of the loop deal
        // with it.
        if (M_parser_peek(p)[0] != STX && M_parser_peek(p)[0] != EOT)
            continue;
        if (fan->eot_option && M_parser_peek(p)[0] == EOT) {
            M_parser_consume(p, 1);
            continue;
        }

        M_parser_t            *msg = nullptr;
        M_parser_frame_error_t err = fan->unwrapper(dev, p, &msg, M_PARSER_FRAME_LRC_ETX);
        if (err == M_PARSER_FRAME_ERROR_LRC_CALC_FAILED) {
            M_parser_destroy(msg);
            QX_dev_log(dev, QX_LOG_WARN, "Message LRC verification failed.");
            QX_messaging_fan_write_ack_nak(dev, false);
            return;
        }
        if (err != M_PARSER_FRAME_ERROR_SUCCESS) {
            M_parser_destroy(msg);
            // Incomplete: wait for more, but an STX whose frame never ends is
            // junk once it holds more than the cap.
            if (M_parser_len(p) <= QX_MESSAGING_FAN_MAX_FRAME)
                return;
            // Only the STX is dropped, not all that follows it, so a good frame that starts
            // further on can still be found by the next pass.
            M_parser_consume(p, 1);
            QX_dev_log(dev, QX_LOG_WARN, "Unexpected data was dropped (%zu bytes).", static_cast<size_t>(1));
            continue;
        }
        size_t plen = M_parser_len(msg);
        if (plen == 0) {
            M_parser_destroy(msg);
            fan->clear_to_send = 1;
            return;
        }
        M_list_bin_insert(fan->received, M_parser_peek(msg), plen);
        M_parser_destroy(msg);
        // With no frame of ours waiting, a good frame is progress. This also stops the timer that
        // a NAK for a damaged frame started, once the good copy is here.
        if (!fan_awaits_ack(fan)) {
            fan_progress(fan);
            fan->clear_to_send = 1;
        }
        // The ACK is sent even while our own frame still waits for one, since the device needs it
        // to stop repeating its message.
        QX_messaging_fan_write_ack_nak(dev, true);
    }
}

// Returns the next message and tells through ack whether an ACK came before it. From ACK, "R" one
// call gives "R" with ack true. The caller owns the returned parser.
M_parser_t *QX_messaging_fan_get_message(QX_dev_t *dev, bool *ack)
{
    bool dummy = false;
    if (ack == nullptr)
        ack = &dummy;
    *ack      = false;
    auto *fan = fan_of(dev);
    if (fan == nullptr)
        return nullptr;
    size_t len = 0;
    while (M_list_bin_len(fan->received) != 0) {
        unsigned char *e = M_list_bin_take_first(fan->received, &len);
        if (len == 0) {
            M_free(e);
            continue;
        }
        if (len == 1 && e[0] == ACK) {
            // One call reports at most one ACK. From ACK, ACK, "R" the second ACK goes back to the
            // front and the call returns nullptr with ack true; the next call then gives "R",
            // again with ack true.
            if (*ack) {
                M_list_bin_insert_at(fan->received, e, 1, 0);
                M_free(e);
                return nullptr;
            }
            *ack = true;
            M_free(e);
            continue;
        }
        M_parser_t *p = M_parser_create(0);
        M_parser_append(p, e, len);
        M_free(e);
        return p;
    }
    return nullptr;
}

// Empties the whole received list and tells whether an ACK was in it. Messages found on the way
// are logged by length and lost, so a driver that wants them must call the get function first.
bool QX_messaging_fan_get_ack(QX_dev_t *dev)
{
    auto *fan = fan_of(dev);
    if (fan == nullptr)
        return false;
    bool   got = false;
    size_t len = 0;
    while (M_list_bin_len(fan->received) != 0) {
        unsigned char *e = M_list_bin_take_first(fan->received, &len);
        if (len == 1 && e[0] == ACK)
            got = true;
        else if (len != 0)
            QX_dev_log(dev, QX_LOG_INFO, "Received unexpected message (%zu bytes)", len);
        M_free(e);
    }
    return got;
}

// A stored ACK counts too, so true does not promise that a message will follow.
bool QX_messaging_fan_has_read_messages(QX_dev_t *dev)
{
    auto *fan = fan_of(dev);
    return fan != nullptr && M_list_bin_len(fan->received) != 0;
}

// The same as the plain check: bytes of an unfinished frame in the read parser are not counted.
bool QX_messaging_fan_has_read_messages_pending(QX_dev_t *dev)
{
    return QX_messaging_fan_has_read_messages(dev);
}

// Counts the frames still queued. The one already written and waiting for its ACK is not among
// them.
bool QX_messaging_fan_has_write_messages(QX_dev_t *dev)
{
    auto *fan = fan_of(dev);
    return fan != nullptr && M_list_bin_len(fan->send_queue) != 0;
}

// Changes the flag and nothing else: setting it does not send a waiting frame, which goes with the
// next write call.
void QX_messaging_fan_set_can_write(QX_dev_t *dev, bool val)
{
    if (auto *fan = fan_of(dev); fan != nullptr)
        fan->clear_to_send = val ? 1 : 0;
}

// Brings the layer back to its starting state for a new operation, while settings such as the
// resend maximum, mode and hooks stay.
void QX_messaging_fan_clear_pending_messages(QX_dev_t *dev)
{
    auto *fan = fan_of(dev);
    if (fan == nullptr)
        return;
    fan->clear_to_send = 1;
    while (M_list_bin_len(fan->send_queue) != 0)
        M_list_bin_remove_first(fan->send_queue);
    while (M_list_bin_len(fan->received) != 0)
        M_list_bin_remove_first(fan->received);
    // Without a kept frame, a NAK that arrives late for the old operation finds nothing to repeat
    // and is ignored.
    M_free(fan->last_frame);
    fan->last_frame     = nullptr;
    fan->last_frame_len = 0;
    forget_direct(fan);
    QX_dev_clear_write_data(dev);
    fan->resends = 0;
    // A timer left running would count a resend against the next operation.
    timer_halt(fan->resend_timer);
}
