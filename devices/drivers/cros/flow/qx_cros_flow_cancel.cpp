// "cancel": stops whatever the reader is doing (close, reset state, and the
// start of every open): "Cancel Process" for the command in progress, resent
// every 500 ms until the reader answers, then a short flush of what the
// reader still sends. A reader waiting for an online result gets the
// declining result instead.
#include "devices/drivers/cros/qx_cros_int.hpp"

namespace zorvane::cros {
namespace {

// How long the reader has to answer a cancel before it is sent again.
constexpr uint64_t k_cancel_answer_ms = 500;

enum : uint64_t { S_START = 1, S_REQUEST = 2, S_RECEIVE = 3, S_BADTAP = 4, S_FLUSH_START = 5, S_FLUSH = 6, S_GO_ONLINE = 7 };

status_t st_start(void *data, uint64_t *)
{
    QX_dev_t       *dev = dev_of(data);
    QX_cros_data_t *d   = priv(dev);
    timer_stop(dev, timer::overall);
    key_remove(dev, QX_CROS_KEY_CANCEL_REMOVAL);
    key_remove(dev, QX_CROS_KEY_CANCEL_RESEND);
    // A cancel that got no answer before is sent again: skipping it would
    // report success while the reader may still run the transaction. The
    // resend loop is bounded by the request's response time-out.
    if (d->cancel_pending)
        QX_dev_log(dev, QX_LOG_INFO, "Cancel failed once before, sending it again.");
    d->cancel_pending = 1;
    return NEXT;
}

status_t st_request(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    key_set_bool(dev, QX_CROS_KEY_IN_CANCEL, true);
    if (key_bool(dev, QX_CROS_KEY_ONLINE_REQUEST)) {
        key_set_str(dev, QX_CROS_KEY_ONLINE_ICC, "8A025A33");
        QX_emvstatus_update(dev, 7);
        *next = S_GO_ONLINE;
        return NEXT;
    }
    uint64_t      cmd     = key_uint(dev, QX_CROS_KEY_CANCEL_CMD, QX_CROS_CMD_CHECK_CARD_MODE);
    unsigned char d[5]    = {0xDF, 0x59, 0x02, static_cast<unsigned char>((cmd >> 8) & 0xFF),
                             static_cast<unsigned char>(cmd & 0xFF)};
    uint64_t      timeout = 5000;
    if (key_bool(dev, QX_CROS_KEY_CANCEL_RESEND)) {
        QX_emvstatus_update(dev, 7);
        QX_dev_log(dev, QX_LOG_INFO, "Resending cancel command.");
        if (dev->timeout_timer != nullptr && M_event_timer_get_status(dev->timeout_timer))
            timeout = 0;
    }
    timer_start(dev, timer::force_delay, k_cancel_answer_ms);
    *next = S_RECEIVE;
    return QX_cros_send(dev, next, QX_CROS_CMD_CANCEL, d, sizeof(d), timeout);
}

// A card-removal prompt or a card result: the reader waits for the card to
// go, for at most 90 s.
void removal_rule(QX_dev_t *dev)
{
    if (!key_bool(dev, QX_CROS_KEY_CANCEL_REMOVAL)) {
        key_set_bool(dev, QX_CROS_KEY_CANCEL_REMOVAL, true);
        timer_start(dev, timer::overall, 90000);
    }
    QX_dev_stop_timeout(dev);
}

// Acknowledges a reader message that needs no further handling; false when
// the message is not one of those.
bool ack_plain(QX_dev_t *dev, uint64_t *next, uint16_t cmd, status_t *st)
{
    uint16_t ack = 0;
    switch (cmd) {
        case QX_CROS_CMD_DISPLAY_CLEAR:
            ack = QX_CROS_CMD_DISPLAY_CLEAR_RESP;
            break;
        case 0x023E:
            ack = 0x823F;
            break;
        case QX_CROS_CMD_UNNAMED_030A:
            ack = QX_CROS_CMD_UNNAMED_830B;
            break;
        default:
            return false;
    }
    *st = QX_cros_send(dev, next, ack, nullptr, 0, 0);
    return true;
}

const unsigned char k_de00[] = {0xDE, 0x01, 0x00};

status_t st_receive(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    for (;;) {
        uint16_t    cmd = 0;
        M_parser_t *p   = nullptr;
        status_t    st  = cros_receive_internal(dev, &cmd, &p, "cancel result");
        if (st == WAIT) {
            if (M_parser_len(dev->read_parser) != 0)
                continue;
            if (timer_running(dev, timer::force_delay))
                return WAIT;
            // The reader has its 500 ms from the moment the cancel left: one
            // still waiting behind another message, or gone only lately, is
            // not yet missed.
            uint64_t ago = 0;
            if (M_buf_len(dev->write_buf) != 0 || !QX_cros_channel_sent_ms_ago(dev->io, &ago))
                ago = 0;
            if (ago < k_cancel_answer_ms) {
                timer_start(dev, timer::force_delay, k_cancel_answer_ms - ago);
                return WAIT;
            }
            key_set_bool(dev, QX_CROS_KEY_CANCEL_RESEND, true);
            *next = S_REQUEST;
            return NEXT;
        }
        if (st != NEXT)
            return st;
        M_hash_multi_u64_insert_vp(dev->driver_store, QX_CROS_KEY_PARSER, p, QX_cros_parser_destroy);
        status_t sst = NEXT;
        if (ack_plain(dev, next, cmd, &sst)) {
            if (sst != NEXT)
                return sst;
            continue;
        }
        switch (cmd) {
            case QX_CROS_CMD_DISPLAY_MESSAGE: {
                sst = QX_cros_send(dev, next, QX_CROS_CMD_DISPLAY_MSG_RESP, nullptr, 0, 0);
                if (sst != NEXT)
                    return sst;
                QX_cros_process_status(dev);
                uint64_t code = key_uint(dev, QX_CROS_KEY_DISPLAY_CODE, 0);
                if (code == 16 || code == 47)
                    removal_rule(dev);
                continue;
            }
            case QX_CROS_CMD_CANCEL_RESULT:
                priv(dev)->cancel_pending = 0;
                timer_stop(dev, timer::force_delay);
                QX_dev_stop_timeout(dev);
                *next = S_BADTAP;
                return NEXT;
            case QX_CROS_CMD_CHECK_CARD_RESULT:
                sst = QX_cros_send(dev, next, QX_CROS_CMD_CHECK_CARD_ACK, k_de00, sizeof(k_de00), 0);
                if (sst != NEXT)
                    return sst;
                removal_rule(dev);
                continue;
            case QX_CROS_CMD_TRANSACTION_RESULT:
                sst = QX_cros_send(dev, next, QX_CROS_CMD_TRANSACTION_ACK, nullptr, 0, 0);
                if (sst != NEXT)
                    return sst;
                timer_stop(dev, timer::force_delay);
                return QX_cros_process_transaction_result(dev);
            case QX_CROS_CMD_ONLINE_REQUEST:
                sst = QX_cros_send(dev, next, QX_CROS_CMD_ONLINE_REQUEST_ACK, nullptr, 0, 0);
                if (sst != NEXT)
                    return sst;
                key_set_bool(dev, QX_CROS_KEY_ONLINE_REQUEST, true);
                timer_stop(dev, timer::force_delay);
                *next = S_REQUEST;
                return NEXT;
            default:
                continue;
        }
    }
}

status_t st_badtap(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (priv(dev)->model != QX_CROS_MODEL_CHIPPER || dev->result != QX_RESULT_FAILURE_CLESS)
        return NEXT;
    QX_emvstatus_update(dev, 2);
    if (QX_op_delay(dev, 1300))
        return WAIT;
    QX_op_delay_reset(dev);
    return NEXT;
}

status_t st_flush_start(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    timer_start(dev, timer::force_delay, 2000);
    key_set_bool(dev, QX_CROS_KEY_IN_CANCEL, true);
    return NEXT;
}

status_t st_flush(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    for (;;) {
        uint16_t    cmd = 0;
        M_parser_t *p   = nullptr;
        status_t    st  = cros_receive_internal(dev, &cmd, &p, "message during read flush");
        if (st == WAIT) {
            if (M_parser_len(dev->read_parser) != 0)
                continue;
            return timer_running(dev, timer::force_delay) ? WAIT : DONE;
        }
        if (st != NEXT)
            return st;
        M_hash_multi_u64_insert_vp(dev->driver_store, QX_CROS_KEY_PARSER, p, QX_cros_parser_destroy);
        status_t sst = NEXT;
        if (ack_plain(dev, next, cmd, &sst)) {
            if (sst != NEXT)
                return sst;
            continue;
        }
        switch (cmd) {
            case QX_CROS_CMD_DISPLAY_MESSAGE:
                sst = QX_cros_send(dev, next, QX_CROS_CMD_DISPLAY_MSG_RESP, nullptr, 0, 0);
                if (sst == NEXT)
                    QX_cros_process_status(dev);
                break;
            case QX_CROS_CMD_CHECK_CARD_RESULT:
                sst = QX_cros_send(dev, next, QX_CROS_CMD_CHECK_CARD_ACK, k_de00, sizeof(k_de00), 0);
                break;
            case QX_CROS_CMD_TRANSACTION_RESULT:
                sst = QX_cros_send(dev, next, QX_CROS_CMD_TRANSACTION_ACK, nullptr, 0, 0);
                break;
            case QX_CROS_CMD_ONLINE_REQUEST:
                sst = QX_cros_send(dev, next, QX_CROS_CMD_ONLINE_REQUEST_ACK, nullptr, 0, 0);
                break;
            default:
                break;
        }
        if (sst != NEXT)
            return sst;
    }
}

// The declining online result went back to the reader. The reader then
// ends its transaction with a result that a cancel does not report (no
// result is set for it): the cancel has done its work, and what nests it
// (open, close) goes on. A failure with a result (time-out, device error)
// still ends the cancel.
status_t go_online_post(void *data, status_t sub, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (sub == DONE || sub == NEXT)
        return DONE;
    if (dev->result == QX_RESULT_SUCCESS || dev->result == QX_RESULT_NONE)
        return DONE;
    return sub;
}

} // namespace
} // namespace zorvane::cros

using namespace zorvane::cros;

extern "C" M_state_machine_t *QX_cros_flow_cancel(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "cancel", k_flags);
    M_state_machine_insert_state(m, S_START, 0, "start cancel loop", st_start, nullptr, nullptr);
    M_state_machine_insert_state(m, S_REQUEST, 0, "requesting cancel", st_request, nullptr, nullptr);
    M_state_machine_insert_state(m, S_RECEIVE, 0, "receiving cancel result", st_receive, nullptr, nullptr);
    M_state_machine_insert_state(m, S_BADTAP, 0, "bad tap delay", st_badtap, nullptr, nullptr);
    M_state_machine_insert_state(m, S_FLUSH_START, 0, "start read flush", st_flush_start, nullptr, nullptr);
    M_state_machine_insert_state(m, S_FLUSH, 0, "receive message during read flush", st_flush, nullptr, nullptr);
    M_state_machine_t *online = QX_cros_flow_payment_complete();
    M_state_machine_insert_sub_state_machine(m, S_GO_ONLINE, 0, "cancel go online", online, nullptr, go_online_post,
                                             nullptr, nullptr);
    M_state_machine_destroy(online);
    return m;
}
