// Payment flows of the CrOS reader: payment start (swipe, insert, tap or
// keyed entry up to the card data or the reader's online request), payment
// complete (the host's online result back to the reader) and the
// card-removal wait. The reader leads: after "Host Request Start EMV" it
// sends its requests one by one and the host answers each.
#include "devices/drivers/cros/qx_cros_int.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_load.h>
#include <zorvane/tlv.h>

#include <cstring>
#include <initializer_list>

namespace zorvane::cros {
namespace {

// Builds three state machines that answer the reader's numbered requests and turn its card data
// into result fields. Payment start first drains leftover messages, sends the start command, then
// circles between a receive state, one state per request and a shared ACK state, until card data,
// an online request or a final result ends the circle. Payment complete returns the host's answer
// and runs a similar circle, and both end in the card-removal wait. States pass data through the
// device's driver store: the last message, the flags and the timers kept there decide what a later
// message means, so a message has to be stored before it is handled.
const unsigned char k_de00[] = {0xDE, 0x01, 0x00};

// ---- small helpers ----

M_parser_t *stored_parser(QX_dev_t *dev)
{
    // Gives back the last received message, or null without a device, a store or a stored message.
    // The store still owns the parser, so callers only peek at it and must not destroy it.
    void *p = nullptr;
    if (dev == nullptr || dev->driver_store == nullptr ||
        !M_hash_multi_u64_get_vp(dev->driver_store, QX_CROS_KEY_PARSER, &p))
        return nullptr;
    return static_cast<M_parser_t *>(p);
}

void store_parser(QX_dev_t *dev, M_parser_t *p)
{
    // Ownership passes to the store here: the parser is registered together with its destroy
    // function, so the receive loops do not free it themselves.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_CROS_KEY_PARSER, p, QX_cros_parser_destroy);
}

char *to_hex(const unsigned char *b, size_t len)
{
    // An empty value gives an empty string instead of going to the encoder, so a caller can tell a
    // tag that is present but empty from one that was not found. The caller frees the result in
    // both cases.
    if (len == 0)
        return M_strdup("");
    return M_bincodec_encode_alloc(b, len, 0, M_BINCODEC_HEX);
}

// Walks the top-level elements of bytes; calls fn(tag, value parser) until
// it returns false.
template <typename F> void walk_tlv(const unsigned char *bytes, size_t len, F fn)
{
    // Reads through a second parser over the same bytes, so a stored message keeps its read
    // position and can be walked again. The application list relies on this: ps_select and
    // ps_select_ask both read it from the same message.
    M_parser_t *walk = M_parser_create_const(bytes, len, 0);
    for (;;) {
        char        tag[16];
        // Null means the end of the data or an element that cannot be read. Both just end the
        // walk, so a caller learns of missing data by finding that its own variables were not set.
        M_parser_t *v = M_tlv_parser_read_tag(walk, tag, sizeof(tag));
        if (v == nullptr)
            break;
        bool go_on = fn(tag, v);
        // The value parser dies as soon as fn returns, so fn has to copy whatever it wants to
        // keep.
        M_parser_destroy(v);
        if (!go_on)
            break;
    }
    M_parser_destroy(walk);
}

// The dictionary keeps its own copies of key and value, which is why callers free their strings
// right after the call.
void set_result(QX_dev_t *dev, const char *key, const char *value) { M_hash_dict_insert(result_dict(dev), key, value); }

void result_remove(QX_dev_t *dev, const char *key) { M_hash_dict_remove(result_dict(dev), key); }

status_t send_plain(QX_dev_t *dev, uint64_t *next, uint16_t cmd)
{
    return QX_cros_send(dev, next, cmd, nullptr, 0, 0);
}

void local_datetime(unsigned char out[6])
{
    M_time_tm_t tm{};
    M_time_tolocal(M_time(), &tm, nullptr);
    // The six bytes are plain binary, not BCD: hour 23 goes out as 0x17. The amount and the
    // timeout in this flow are BCD, so the two forms must not be mixed up.
    out[0] = static_cast<unsigned char>(tm.year2);
    out[1] = static_cast<unsigned char>(tm.month);
    out[2] = static_cast<unsigned char>(tm.day);
    out[3] = static_cast<unsigned char>(tm.hour);
    out[4] = static_cast<unsigned char>(tm.min);
    out[5] = static_cast<unsigned char>(tm.sec);
}

// Six bytes of BCD; false when the number has more than 12 digits.
bool bcd6(uint64_t v, unsigned char out[6])
{
    if (v > 999999999999ULL)
        return false;
    // Fills from the last byte backwards, two digits a round. For 12345 the rounds give 0x45, 0x23
    // and 0x01, then zeros, so the result is 00 00 00 01 23 45.
    for (int i = 5; i >= 0; i--) {
        unsigned lo = static_cast<unsigned>(v % 10);
        v /= 10;
        unsigned hi = static_cast<unsigned>(v % 10);
        v /= 10;
        out[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return true;
}

int64_t op_timeout_ms(QX_dev_t *dev)
{
    // A missing or negative setting falls back to 150 seconds. A stored zero is accepted as it is.
    int64_t v = 0;
    if (M_hash_multi_u64_get_int(dev->driver_store, QX_CROS_KEY_TIMEOUT_MS, &v) && v >= 0)
        return v;
    return 150000;
}

bool keyed(QX_dev_t *dev)
{
    // Presence of the key is what counts, not its value: a stored 0 still makes this a keyed
    // entry.
    uint64_t v = 0;
    return M_hash_multi_u64_get_uint(dev->driver_store, QX_CROS_KEY_KEYED_VERIFY, &v);
}

// Flag and timer go together. ps_receive reads "flag set, timer not running" as the signal to send
// the start command, so a flag left behind would start the transaction a second time.
void end_clearing(QX_dev_t *dev)
{
    key_remove(dev, QX_CROS_KEY_CLEARING);
    timer_stop(dev, timer::force_delay);
}

} // namespace

// ---- the card-removal wait ("Remove card") ----
namespace {

// The order of the ids matters: rm_start returns NEXT without naming a state, which leads to the
// next higher id, the receive state.
enum : uint64_t { R_START = 1, R_RECEIVE = 2 };

status_t rm_start(void *data, uint64_t *)
{
    QX_dev_t       *dev = dev_of(data);
    QX_cros_data_t *d   = priv(dev);
    // Three cases need no wait: a tapped card was not inserted, an earlier run of this machine has
    // already waited, or no card is recorded as inserted. DONE is returned for them, so the
    // calling flow goes on normally.
    if (d->contactless) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Contactless transaction, skipping remove-card detection loop.");
        return DONE;
    }
    if (d->removal_wait_done) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Skipping remove-card detection loop due to previous failure.");
        return DONE;
    }
    if (!key_bool(dev, QX_CROS_KEY_CARD_INSERTED)) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Don't need to wait for card removal, skipping.");
        return DONE;
    }
    // The transaction's own time limit must not cut off the wait for the card, so it is replaced
    // by a separate limit of 90 seconds.
    timer_stop(dev, timer::overall);
    timer_start(dev, timer::force_delay, 90000);
    // Set before the waiting begins. The same machine also runs as cleanup of the payment flows,
    // and if this wait fails the flag keeps the cleanup from waiting another 90 seconds.
    d->removal_wait_done = 1;
    return NEXT;
}

status_t rm_receive(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    for (;;) {
        uint16_t    cmd = 0;
        M_parser_t *p   = nullptr;
        status_t    st  = cros_receive_internal(dev, &cmd, &p, "card removal");
        if (st == WAIT) {
            // Bytes still in the read buffer may hold a further message, so the loop tries again
            // instead of sleeping until new input arrives.
            if (M_parser_len(dev->read_parser) != 0)
                continue;
            // Running out of time is not an error here. The card is no longer counted as inserted
            // and the flow ends with DONE, so a forgotten card does not turn a finished payment
            // into a failed one.
            if (timer_running(dev, timer::force_delay))
                return WAIT;
            QX_dev_stop_timeout(dev);
            key_remove(dev, QX_CROS_KEY_CARD_INSERTED);
            return DONE;
        }
        if (st != NEXT)
            return st;
        // The processing functions called further down get only the device, so the message has to
        // be in the store before the switch.
        store_parser(dev, p);
        status_t sst = NEXT;
        switch (cmd) {
            case QX_CROS_CMD_DISPLAY_CLEAR:
                sst = send_plain(dev, next, QX_CROS_CMD_DISPLAY_CLEAR_RESP);
                break;
            case QX_CROS_CMD_DISPLAY_MESSAGE: {
                sst = send_plain(dev, next, QX_CROS_CMD_DISPLAY_MSG_RESP);
                if (sst != NEXT)
                    return sst;
                // The display code is read from the store only after the message has been
                // processed, and the reader gets its reply before either step.
                QX_cros_process_status(dev);
                uint64_t code = key_uint(dev, QX_CROS_KEY_DISPLAY_CODE, 0);
                if (code == 1) {
                    QX_emvstatus_update(dev, 2);
                } else if (code == 21 || code == 46 || code == 51) {
                    // These three codes end the wait early. Clearing the done flag as well as the
                    // inserted flag leaves the device as it was before the wait, so a later
                    // insertion can be waited for again.
                    priv(dev)->removal_wait_done = 0;
                    key_remove(dev, QX_CROS_KEY_CARD_INSERTED);
                    timer_stop(dev, timer::force_delay);
                    return DONE;
                }
                break;
            }
            case QX_CROS_CMD_CHECK_CARD_RESULT:
                // During a cancel the reader's card check is answered with the cancel command
                // instead of the usual acknowledgement, and the wait ends at once. The done flag
                // stays set, so a cleanup run does not wait again.
                if (QX_cros_in_cancel(dev)) {
                    const unsigned char c[] = {0xDF, 0x59, 0x02, 0x81, 0x00};
                    QX_dev_log(dev, QX_LOG_DEBUG, "Cancel Process (Check Card)");
                    sst = QX_cros_send(dev, next, QX_CROS_CMD_CANCEL, c, sizeof(c), 0);
                    if (sst != NEXT)
                        return sst;
                    timer_stop(dev, timer::force_delay);
                    return DONE;
                }
                sst = QX_cros_send(dev, next, QX_CROS_CMD_CHECK_CARD_ACK, k_de00, sizeof(k_de00), 0);
                break;
            case QX_CROS_CMD_TRANSACTION_RESULT:
                sst = send_plain(dev, next, QX_CROS_CMD_TRANSACTION_ACK);
                break;
            // Replies follow a number pattern: the request's number plus one, with the top bit
            // set, so 0x023E is answered by 0x823F. The reader's acknowledgements mirror it:
            // 0x8218 is acknowledged by 0x0219.
            case 0x023E:
                sst = send_plain(dev, next, 0x823F);
                break;
            case QX_CROS_CMD_ONLINE_REQUEST:
                sst = send_plain(dev, next, QX_CROS_CMD_ONLINE_REQUEST_ACK);
                break;
            case QX_CROS_CMD_UNNAMED_030A:
                sst = send_plain(dev, next, QX_CROS_CMD_UNNAMED_830B);
                break;
            // Other messages are dropped without a reply. The two payment loops treat them as
            // errors, but by this point the payment itself has been decided.
            default:
                break;
        }
        if (sst != NEXT)
            return sst;
    }
}

} // namespace

// ---- payment complete ----
namespace {

// pc_ack counts on C_RECEIVE following C_ACK, and C_REMOVE leads on to C_RESET by order of id.
// C_CL_REMOVE belongs to the cleanup machine and is not a state of the main one.
enum : uint64_t { C_RETURN = 1, C_RESPONSE = 2, C_ACK = 3, C_RECEIVE = 4, C_REMOVE = 5, C_CL_REMOVE = 6, C_RESET = 7 };

status_t pc_return(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Limits the whole completion to 4 seconds. pc_receive stops this timer when the transaction
    // result arrives.
    timer_start(dev, timer::overall, 4000);
    const char *icc = key_str(dev, QX_CROS_KEY_ONLINE_ICC);
    size_t      n   = 0;
    uint8_t    *b   = M_str_isempty(icc) ? nullptr : M_bincodec_decode_alloc(icc, M_str_len(icc), &n, M_BINCODEC_HEX);
    // An empty host answer is allowed and goes out as DF3B without a value. Only text that is
    // present but does not decode as hex is an error, hence the second look at the input beside
    // the null test.
    if (!M_str_isempty(icc) && b == nullptr) {
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Failed to send %s: malformed HEX input", "online result");
        return ERROR;
    }
    M_buf_t *buf = M_buf_create();
    M_tlv_add(buf, "DF3B", b, n);
    M_free(b);
    // The expected acknowledgement is noted before the message is sent, so it is in place when the
    // reader replies. The last argument is the reader request that this message answers.
    QX_cros_expect_ack_ignore(dev, 0x0219, "Host Return Online Process Result ACK", QX_CROS_CMD_ONLINE_REQUEST);
    key_remove(dev, QX_CROS_KEY_ONLINE_REQUEST);
    // Until the reader acknowledges this online result, a result that
    // approves is not its outcome.
    key_remove(dev, QX_CROS_KEY_OWN_TXN);
    *next = C_ACK;
    // The buffer is handed over with this call and is not released here. C_ACK has to be named
    // because the next id in order would be C_RESPONSE, which handles a message that has not come
    // yet.
    return QX_cros_send_buf_merge(dev, next, 0x8218, buf, 5000, "online result");
}

status_t pc_response(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    *next         = C_RECEIVE;
    // For a magnetic-stripe transaction the completion data is not evaluated. C_RECEIVE was set
    // above, so this and the other early exits go back to waiting for the transaction result.
    if (key_bool(dev, QX_CROS_KEY_NOT_EMV))
        return NEXT;
    M_parser_t *p = stored_parser(dev);
    if (p == nullptr)
        return NEXT;
    bool  bad_df3b = false;
    bool  reversal = false;
    char *val      = nullptr;
    // The first of the three tags decides. DF3B would ask to go online a second time and is
    // refused, DF3C brings the data of a completed transaction, and DF3D brings reversal data,
    // which is later reported as a decline.
    walk_tlv(M_parser_peek(p), M_parser_len(p), [&](const char *tag, M_parser_t *v) {
        if (M_str_caseeq(tag, "DF3B")) {
            bad_df3b = true;
            return false;
        }
        if (M_str_caseeq(tag, "DF3C") || M_str_caseeq(tag, "DF3D")) {
            reversal = M_str_caseeq(tag, "DF3D");
            val      = to_hex(M_parser_peek(v), M_parser_len(v));
            return false;
        }
        return true;
    });
    if (bad_df3b) {
        QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR,
                          "Received EMV Online Process Data (DF3B) when EMV Batch Data/Reversal Data was expected");
        return ERROR;
    }
    // None of the tags was there, so there is nothing to merge and the loop waits for the next
    // message.
    if (val == nullptr)
        return NEXT;
    char           err[128] = {0};
    M_hash_dict_t *tags     = M_tlv_parse_tlv(val, err, sizeof(err));
    M_free(val);
    if (tags == nullptr) {
        QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Couldn't parse EMV completion data: %s", err);
        return ERROR;
    }
    // The card's second answer is of the transaction its online request
    // started: the amount, transaction counter and unpredictable number it
    // carries are that request's.
    const char *ids = key_str(dev, QX_CROS_KEY_ONLINE_IDS);
    char           ierr[64] = {0};
    M_hash_dict_t *req      = M_str_isempty(ids) ? nullptr : M_tlv_parse_tlv(ids, ierr, sizeof(ierr));
    const char *differs = nullptr;
    // A tag is compared only when both sides carry it, so a missing one is not a mismatch. If the
    // request had 9F36 as 0012 and this answer has 0013, the message is rejected and 9F36 is
    // named. The first difference found is the one reported.
    for (const char *t : {"9F02", "9F36", "9F37"}) {
        const char *a = req != nullptr ? M_tlv_tag_get_data_raw(req, t) : nullptr;
        const char *b = M_tlv_tag_get_data_raw(tags, t);
        if (a != nullptr && b != nullptr && !M_str_caseeq(a, b) && differs == nullptr)
            differs = t;
    }
    M_hash_dict_destroy(req);
    if (differs != nullptr) {
        M_hash_dict_destroy(tags);
        // During a cancel the mismatch still ends the flow with ERROR, but no device error is
        // logged over the cancel.
        if (!QX_cros_in_cancel(dev))
            QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR,
                              "EMV completion data of another transaction (%s differs from the online request)",
                              differs);
        return ERROR;
    }
    // Removed before the debug log and before the tags are written out, so these values reach
    // neither.
    for (const char *t : {"C3", "C4", "C5", "C7", "C8"})
        M_tlv_tag_remove(tags, t);
    QX_cros_log_tags_map(dev, QX_LOG_DEBUG, "Tags:", tags);
    char *hex = M_tlv_output_tlv(nullptr, tags, nullptr, 0);
    // This is the card's second answer and is passed with true, while ps_online passes its first
    // answer with false.
    if (hex != nullptr)
        QX_icc_set(dev, hex, true);
    M_free(hex);
    M_hash_dict_destroy(tags);
    // Tested after the tags were stored, so a declined transaction also leaves its EMV data in the
    // result before the flow ends with ERROR.
    if (reversal) {
        if (!QX_cros_in_cancel(dev))
            QX_cros_log_error(dev, QX_RESULT_CARDDECLINE, "card declined");
        return ERROR;
    }
    return NEXT;
}

status_t pc_ack(void *data, uint64_t *next)
{
    QX_dev_t *dev  = dev_of(data);
    // On entry this holds the default successor, C_RECEIVE. The shared ACK routine may send the
    // flow elsewhere, for instance to C_REMOVE, so an unchanged value is the sign that the normal
    // path goes on.
    uint64_t  want = *next;
    status_t  st   = QX_cros_receive_payment_ack(dev, next, C_REMOVE, true);
    if (st == NEXT && *next == want) {
        // From the acknowledgement on, a transaction result counts as the outcome of this online
        // answer; pc_return had withdrawn that flag. The reader then has 5 seconds for its next
        // message.
        key_set_bool(dev, QX_CROS_KEY_OWN_TXN, true);
        QX_dev_start_timeout(dev, 5000);
    }
    return st;
}

status_t pc_receive(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    for (;;) {
        uint16_t    cmd = 0;
        M_parser_t *p   = nullptr;
        status_t    st  = cros_receive_internal(dev, &cmd, &p, "completion message");
        if (st == WAIT) {
            if (M_parser_len(dev->read_parser) != 0)
                continue;
            return WAIT;
        }
        // Something other than WAIT came back, so the message timeout has served its purpose, even
        // when the outcome is an error.
        QX_dev_stop_timeout(dev);
        if (st != NEXT)
            return st;
        store_parser(dev, p);
        status_t sst = NEXT;
        switch (cmd) {
            case QX_CROS_CMD_DISPLAY_CLEAR:
                sst = send_plain(dev, next, QX_CROS_CMD_DISPLAY_CLEAR_RESP);
                break;
            case QX_CROS_CMD_DISPLAY_MESSAGE:
                sst = send_plain(dev, next, QX_CROS_CMD_DISPLAY_MSG_RESP);
                if (sst == NEXT)
                    QX_cros_process_status(dev);
                break;
            case QX_CROS_CMD_UNNAMED_030A:
                sst = send_plain(dev, next, QX_CROS_CMD_UNNAMED_830B);
                break;
            // Needs no reply; the loop keeps waiting for the transaction result, which is what
            // ends the completion.
            case QX_CROS_CMD_CANCEL_RESULT:
                break;
            // The completion data comes in the same kind of message as the first online request.
            // It is acknowledged here, evaluated by pc_response, and the flow then returns to this
            // loop.
            case QX_CROS_CMD_ONLINE_REQUEST:
                sst = send_plain(dev, next, QX_CROS_CMD_ONLINE_REQUEST_ACK);
                if (sst != NEXT)
                    return sst;
                *next = C_RESPONSE;
                return NEXT;
            case QX_CROS_CMD_TRANSACTION_RESULT: {
                sst = send_plain(dev, next, QX_CROS_CMD_TRANSACTION_ACK);
                if (sst != NEXT)
                    return sst;
                // A final result means the reader has finished the transaction, so no cancel is
                // left to be sent.
                if (QX_cros_in_cancel(dev))
                    priv(dev)->cancel_pending = 0;
                // A stripe transaction was completed with a made-up host answer, so the reader's
                // verdict on it is not evaluated.
                status_t r = key_bool(dev, QX_CROS_KEY_NOT_EMV) ? DONE : QX_cros_process_transaction_result(dev);
                // Timer and flag are cleared before the outcome is looked at, so a failed result
                // does not leave them behind either.
                timer_stop(dev, timer::overall);
                key_remove(dev, QX_CROS_KEY_WAIT_COMPLETE);
                if (r != DONE)
                    return r;
                *next = C_REMOVE;
                return NEXT;
            }
            default:
                QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR,
                                  "Received unexpected message during payment start: 0x%04X", cmd);
                return ERROR;
        }
        if (sst != NEXT)
            return sst;
    }
}

} // namespace

// ---- payment start ----
namespace {

// Two transitions depend on the order of the ids: S_ACK is followed by S_RECEIVE, and S_REMOVE by
// S_RESET, since the two cleanup ids between them live in another machine. Inserting a new id in
// between would redirect the flow.
enum : uint64_t {
    S_INIT       = 1,
    S_START_EMV  = 2,
    S_DATETIME   = 3,
    S_AMOUNT     = 4,
    S_SELECT     = 5,
    S_SELECT_ASK = 6,
    S_SELECT_SND = 7,
    S_CONFIRM    = 8,
    S_CARD_DATA  = 9,
    S_ONLINE     = 10,
    S_MSD_DONE   = 11,
    S_ACK        = 12,
    S_RECEIVE    = 13,
    S_REMOVE     = 14,
    S_CL_REMOVE  = 15,
    S_CL_CANCEL  = 16,
    S_RESET      = 17
};

status_t ps_init(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // ps_card_data starts this timer for 500 ms when it finishes. If it still runs, the new
    // payment follows very closely and is held back for 2 seconds. The state is entered again
    // after WAIT, so the flag remembers the decision once the timer has been stopped.
    if (timer_running(dev, timer::persistent)) {
        key_set_bool(dev, QX_CROS_KEY_START_DELAY, true);
        timer_stop(dev, timer::persistent);
    }
    if (key_bool(dev, QX_CROS_KEY_START_DELAY)) {
        if (QX_op_delay(dev, 2000))
            return WAIT;
        key_remove(dev, QX_CROS_KEY_START_DELAY);
    }
    // Opens the draining phase: ps_receive now treats incoming messages as remains of an earlier
    // transaction until the reader has been quiet for 100 ms.
    key_set_bool(dev, QX_CROS_KEY_CLEARING, true);
    // What is left from the previous payment must not vouch for this one: neither the mark that
    // messages are its own nor the saved ids that pc_response compares against.
    key_remove(dev, QX_CROS_KEY_OWN_TXN);
    key_remove(dev, QX_CROS_KEY_ONLINE_IDS);
    timer_start(dev, timer::force_delay, 100);
    *next = S_RECEIVE;
    // Sent although the reader has not asked, with S_RECEIVE as the next state. The start command
    // follows from there once draining is over.
    return send_plain(dev, next, QX_CROS_CMD_DISPLAY_MSG_RESP);
}

status_t ps_start_emv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    key_remove(dev, QX_CROS_KEY_CARD_ASKED);
    // The mask keeps three interface bits, so the value also fits as an index into the eight
    // status codes below. With all bits set, 7, status 13 is shown.
    uint32_t ifaces = static_cast<uint32_t>(key_uint(dev, QX_CROS_KEY_IFACES, 0)) & 0x7;
    bool     is_keyed = keyed(dev);
    if (!is_keyed && ifaces != 0) {
        static constexpr int k_status[8] = {0, 18, 17, 15, 19, 16, 14, 13};
        QX_emvstatus_update(dev, k_status[ifaces]);
    }
    M_buf_t *b = M_buf_create();
    uint64_t tt = 0;
    bool     has_tt = M_hash_multi_u64_get_uint(dev->driver_store, QX_CROS_KEY_TRANTYPE, &tt);
    // A missing transaction type is handled like 0 and gives 0x04. Types 2 and 6 to 9 give 0x14
    // and type 4 gives 0x06. For types above 10 no 9C is sent at all.
    if (!has_tt || tt <= 10) {
        unsigned char t9c = 0x04;
        if (tt == 2 || tt == 6 || tt == 7 || tt == 8 || tt == 9)
            t9c = 0x14;
        else if (tt == 4)
            t9c = 0x06;
        M_tlv_add_byte(b, "9C", t9c);
    }
    M_tlv_add_byte(b, "DF0E", static_cast<unsigned char>(is_keyed ? 9 : ifaces));
    int64_t  to   = op_timeout_ms(dev);
    // Rounded up to whole seconds and written as four BCD digits: 150000 ms becomes 150 and goes
    // out as 01 50, while 1500 ms becomes 2 seconds. The cap at 9999 keeps the number within the
    // four digits.
    uint64_t secs = static_cast<uint64_t>((to + 999) / 1000);
    if (secs > 9999)
        secs = 9999;
    unsigned char df60[2] = {static_cast<unsigned char>(((secs / 1000) << 4) | ((secs / 100) % 10)),
                             static_cast<unsigned char>((((secs / 10) % 10) << 4) | (secs % 10))};
    M_tlv_add(b, "DF60", df60, 2);
    const unsigned char nines[2] = {0x99, 0x99};
    for (const char *t : {"DF61", "DF64", "DF65", "DF67", "DF68"})
        M_tlv_add(b, t, nines, 2);
    unsigned char dt[6];
    local_datetime(dt);
    M_tlv_add(b, "DF04", dt, 6);
    // The host waits 3 seconds longer than the time sent to the reader. Rounding adds less than
    // one second, so the reader's limit runs out first and it can still report the end itself.
    timer_start(dev, timer::overall, static_cast<uint64_t>(to) + 3000);
    QX_cros_expect_ack(dev, 0x0201, "Host Request Start EMV ACK");
    *next = S_ACK;
    return QX_cros_send_buf_merge(dev, next, 0x8200, b, 5000, "start EMV");
}

status_t ps_datetime(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Every sending state ends in the same S_ACK state. What differs is the acknowledgement noted
    // here, so this call has to come before the send.
    QX_cros_expect_ack_ignore(dev, 0x0115, "Host Return Date Time ACK", 0x0110);
    unsigned char dt[6];
    local_datetime(dt);
    M_buf_t *b = M_buf_create();
    M_tlv_add(b, "DF04", dt, 6);
    *next = S_ACK;
    return QX_cros_send_buf_merge(dev, next, 0x8114, b, 5000, "date/time");
}

// A configured hex value, with a leading "0" for an odd length; NULL when
// it is not hex or longer than max_bytes.
char *emv_hex_field(QX_dev_t *dev, uint64_t field, const char *dflt)
{
    const char *v = QX_load_get_emvfield(dev->load, nullptr, field, 0);
    if (M_str_isempty(v))
        v = dflt;
    // An odd number of digits cannot form whole bytes, so "840" becomes "0840". Either way the
    // caller gets its own string and has to free it.
    if (M_str_len(v) % 2 != 0) {
        char *s = nullptr;
        M_asprintf(&s, "0%s", v);
        return s;
    }
    return M_strdup(v);
}

status_t ps_amount(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // ps_ack uses this flag up once: after the amount's acknowledgement it starts no 5-second
    // timeout, because typing a card number takes longer than that.
    if (keyed(dev))
        key_set_bool(dev, QX_CROS_KEY_KEYED_NO_REARM, true);
    // An amount of zero is replaced by a generated placeholder before encoding.
    uint64_t amount = key_uint(dev, QX_CROS_KEY_AMOUNT, 0);
    if (amount == 0)
        amount = QX_icc_gen_qc_placeholder_amount(dev);
    unsigned char a[6];
    // Amounts above twelve digits are refused instead of being cut, since a shortened 9F02 would
    // be a different amount.
    if (!bcd6(amount, a)) {
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Amount too large for 9F02: %llu",
                          static_cast<unsigned long long>(amount));
        return ERROR;
    }
    char *cur = emv_hex_field(dev, 3, "0840");
    char *exp = emv_hex_field(dev, 4, "02");
    M_buf_t *b = M_buf_create();
    M_tlv_add(b, "9F02", a, 6);
    M_tlv_add_hex(b, "9F03", "000000000000");
    // Here the configured currency code and exponent are tested for being hex. Both strings are
    // freed on either path, and the buffer is cancelled on failure because it was not handed to
    // the send function.
    bool ok = M_tlv_add_hex(b, "5F2A", cur) && M_tlv_add_hex(b, "5F36", exp);
    M_free(cur);
    M_free(exp);
    if (!ok) {
        M_buf_cancel(b);
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Failed to send %s: malformed HEX input", "amount");
        return ERROR;
    }
    QX_cros_expect_ack_ignore(dev, 0x0207, "Host Set Amount ACK", 0x0240);
    // The reader asked for this transaction's amount: what it sends from
    // now on is this transaction's.
    key_set_bool(dev, QX_CROS_KEY_OWN_TXN, true);
    *next = S_ACK;
    return QX_cros_send_buf_merge(dev, next, 0x8206, b, 5000, "amount");
}

// One application candidate of the reader's list.
struct candidate {
    // The position in the reader's list, counted from 0. It is sent back to the reader as the
    // choice, so it must not be renumbered when candidates are hidden.
    int   number;
    char *aid;
    char *iin;
    // Taken from the top bit of tag 87: the card asks that this application not be chosen without
    // the cardholder's confirmation.
    bool  confirm;
    char *name;
    // A hidden candidate stays in the array, which keeps the numbers of the others equal to their
    // positions.
    bool  dropped;
};

// Owns the array and the strings of its first n entries, and frees them on every way out of the
// states that use it.
struct candidates {
    candidate *c = nullptr;
    size_t     n = 0;
    ~candidates()
    {
        for (size_t i = 0; i < n; i++) {
            M_free(c[i].aid);
            M_free(c[i].iin);
            M_free(c[i].name);
        }
        M_free(c);
    }
};

char *tag_text(const M_hash_dict_t *t, const char *a, const char *b)
{
    // Takes the first tag, or the second when the first is missing or empty. The result is a hex
    // string owned by the caller, empty when neither has a value, so no null test is needed later.
    const char *v = M_tlv_tag_get_data_raw(t, a);
    if (M_str_isempty(v) && b != nullptr)
        v = M_tlv_tag_get_data_raw(t, b);
    return M_strdup(v != nullptr ? v : "");
}

// Reads the application list (0x020A data under key 16). False with the
// failure set.
bool read_candidates(QX_dev_t *dev, candidates &out, bool log)
{
    M_parser_t *p = stored_parser(dev);
    // The value of BF0C.
    char *bf0c = nullptr;
    if (p != nullptr) {
        walk_tlv(M_parser_peek(p), M_parser_len(p), [&](const char *tag, M_parser_t *v) {
            if (!M_str_caseeq(tag, "BF0C"))
                return true;
            // Copied because the value parser is destroyed when the callback returns. The extra
            // byte also keeps the allocation above zero for an empty list.
            bf0c = static_cast<char *>(M_malloc(M_parser_len(v) + 1));
            M_mem_copy(bf0c, M_parser_peek(v), M_parser_len(v));
            bf0c[M_parser_len(v)] = '\0';
            // Serves for a moment as the place for the byte length. It goes back to 0 before the
            // array exists, since the destructor takes n as the number of entries.
            out.n                 = M_parser_len(v);
            return false;
        });
    }
    size_t bf0c_len = out.n;
    out.n           = 0;
    if (bf0c != nullptr) {
        size_t count = 0;
        walk_tlv(reinterpret_cast<unsigned char *>(bf0c), bf0c_len, [&](const char *tag, M_parser_t *) {
            if (M_str_caseeq(tag, "61"))
                count++;
            return true;
        });
        // The first walk counted the templates, so the second can fill an array of fixed size.
        // Zeroed memory matters: confirm and dropped must start as false.
        out.c = count != 0 ? static_cast<candidate *>(M_malloc_zero(count * sizeof(candidate))) : nullptr;
    }
    bool        ok      = true;
    char        err[128] = {0};
    if (bf0c != nullptr && out.c != nullptr) {
        walk_tlv(reinterpret_cast<unsigned char *>(bf0c), bf0c_len, [&](const char *tag, M_parser_t *v) {
            if (!M_str_caseeq(tag, "61"))
                return true;
            char          *hex = to_hex(M_parser_peek(v), M_parser_len(v));
            M_hash_dict_t *t   = M_str_isempty(hex) ? nullptr : M_tlv_parse_tlv(hex, err, sizeof(err));
            M_free(hex);
            if (t == nullptr) {
                if (err[0] == '\0')
                    M_str_cpy(err, sizeof(err), "empty application template");
                ok = false;
                return false;
            }
            candidate &c = out.c[out.n];
            c.number     = static_cast<int>(out.n);
            c.aid        = tag_text(t, "4F", "84");
            c.iin        = tag_text(t, "42", nullptr);
            const char *p87 = M_tlv_tag_get_data_raw(t, "87");
            if (p87 != nullptr) {
                uint64_t pv = 0;
                // Two hex digits are expected: "81" has the top bit set and asks for confirmation,
                // "01" does not. Other text is logged and leaves the candidate without that
                // demand.
                if (M_str_len(p87) == 2 && M_str_to_uint64_ex(p87, 2, 16, &pv, nullptr) == M_STR_INT_SUCCESS)
                    c.confirm = (pv & 0x80) != 0;
                else
                    QX_dev_log(dev, QX_LOG_INFO, "Could not interpret tag 87: %s", p87);
            }
            // The preferred name comes before the application label. Its hex is decoded to text,
            // and a missing or undecodable name becomes an empty string, which later keeps the
            // candidate off the list shown to the cardholder.
            char *nhex = tag_text(t, "9F12", "50");
            size_t nlen = 0;
            uint8_t *nb = M_str_isempty(nhex) ? nullptr : M_bincodec_decode_alloc(nhex, M_str_len(nhex), &nlen, M_BINCODEC_HEX);
            M_free(nhex);
            c.name = static_cast<char *>(M_malloc(nlen + 1));
            if (nb != nullptr)
                M_mem_copy(c.name, nb, nlen);
            c.name[nb != nullptr ? nlen : 0] = '\0';
            M_free(nb);
            M_str_trim(c.name);
            M_hash_dict_destroy(t);
            if (log)
                QX_dev_log(dev, QX_LOG_INFO, "App Candidate #%d: \n  AID:     %s\n  IIN:     %s\n  Confirm: %s\n  Name:    %s\n",
                           c.number, c.aid, c.iin, c.confirm ? "yes" : "no", c.name);
            // Counted only when the entry is complete, so after a failed parse the destructor does
            // not touch a half-filled one.
            out.n++;
            return true;
        });
    }
    M_free(bf0c);
    if (!ok) {
        QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Couldn't parse app tags during selection: %s", err);
        return false;
    }
    if (out.n == 0) {
        QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "app list in selection message is empty");
        return false;
    }
    // A US common debit candidate hides the other candidates of its IIN.
    if (out.n > 1) {
        // If candidates 0 and 1 share an IIN and 1 is the common debit one, 0 is hidden, and
        // ps_select then picks 1 without asking. A candidate without an IIN hides nothing. One
        // that hides others is not hidden itself, so at least one remains.
        for (size_t i = 0; i < out.n; i++) {
            if (!QX_icc_is_us_common_debit_aid(out.c[i].aid) || M_str_isempty(out.c[i].iin))
                continue;
            for (size_t j = 0; j < out.n; j++) {
                if (j != i && !QX_icc_is_us_common_debit_aid(out.c[j].aid) && M_str_caseeq(out.c[j].iin, out.c[i].iin))
                    out.c[j].dropped = true;
            }
        }
    }
    return true;
}

size_t remaining(const candidates &c)
{
    size_t n = 0;
    for (size_t i = 0; i < c.n; i++)
        n += c.c[i].dropped ? 0 : 1;
    return n;
}

status_t ps_select(void *data, uint64_t *next)
{
    QX_dev_t  *dev = dev_of(data);
    candidates cs;
    if (!read_candidates(dev, cs, true))
        return ERROR;
    // With a single candidate left there is nothing to ask, and its own number is stored, which
    // need not be 0.
    if (remaining(cs) == 1) {
        for (size_t i = 0; i < cs.n; i++)
            if (!cs.c[i].dropped)
                M_hash_multi_u64_insert_int(dev->driver_store, QX_CROS_KEY_APP_CANDIDATE, cs.c[i].number);
        *next = S_SELECT_SND;
        return NEXT;
    }
    M_hash_dict_t *items = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED);
    for (size_t i = 0; i < cs.n; i++) {
        // Hidden and nameless candidates are not offered. ps_select_ask applies the same test to
        // the answer, so the two conditions have to change together.
        if (cs.c[i].dropped || M_str_isempty(cs.c[i].name))
            continue;
        char num[24];
        M_snprintf(num, sizeof(num), "%d", cs.c[i].number);
        M_hash_dict_insert(items, num, cs.c[i].name);
    }
    if (dev->extselect_cb != nullptr) {
        // An answer left from an earlier question is dropped before the new one is asked,
        // otherwise ps_select_ask would accept it at once.
        M_free(dev->extselect_answer);
        dev->extselect_answer = nullptr;
        QX_extselect_update(dev, 1, items);
        M_hash_dict_destroy(items);
        QX_dev_start_timeout(dev, 150000);
        *next = S_SELECT_ASK;
        return NEXT;
    }
    M_hash_dict_destroy(items);
    // Without a selection callback the first visible candidate that needs no confirmation is
    // taken. If 0 is hidden, 1 asks for confirmation and 2 does not, the choice is 2.
    int chosen = -1;
    for (size_t i = 0; i < cs.n && chosen < 0; i++)
        if (!cs.c[i].dropped && !cs.c[i].confirm)
            chosen = cs.c[i].number;
    M_hash_multi_u64_insert_int(dev->driver_store, QX_CROS_KEY_APP_CANDIDATE, chosen < 0 ? 0 : chosen);
    *next = S_SELECT_SND;
    return NEXT;
}

// The host's answer must name one of the candidates it was offered (a
// named candidate still in the list): anything else would make the reader
// run another application than the one the cardholder picked.
status_t ps_select_ask(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (dev->extselect_answer == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    char *answer          = dev->extselect_answer;
    // The answer is taken out of the device at once, so it cannot be used for a second question.
    // From here this function has to free it on every path.
    dev->extselect_answer = nullptr;
    candidates cs;
    // Builds the list again from the stored message, which is still the selection request since
    // nothing was received in between. Logging is off because ps_select has already logged the
    // candidates.
    bool       ok = read_candidates(dev, cs, false);
    if (!ok) {
        M_free(answer);
        return ERROR;
    }
    int64_t     v   = -1;
    const char *end = nullptr;
    // The whole answer must be a plain decimal number. The test of the first character turns away
    // signs and blanks such as "+1", and the test of the end turns away "1x".
    bool        num = !M_str_isempty(answer) && answer[0] >= '0' && answer[0] <= '9' &&
               M_str_to_int64_ex(answer, M_str_len(answer), 10, &v, &end) == M_STR_INT_SUCCESS && end != nullptr &&
               *end == '\0';
    bool offered = false;
    for (size_t i = 0; num && i < cs.n; i++)
        if (!cs.c[i].dropped && !M_str_isempty(cs.c[i].name) && cs.c[i].number == v)
            offered = true;
    if (!offered) {
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Application choice is not one of the offered candidates");
        M_free(answer);
        return ERROR;
    }
    M_free(answer);
    M_hash_multi_u64_insert_int(dev->driver_store, QX_CROS_KEY_APP_CANDIDATE, v);
    *next = S_SELECT_SND;
    return NEXT;
}

status_t ps_select_send(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    int64_t   n   = 0;
    M_hash_multi_u64_get_int(dev->driver_store, QX_CROS_KEY_APP_CANDIDATE, &n);
    QX_cros_expect_ack_ignore(dev, 0x020D, "Host Return Select Application Result ACK", 0x020A);
    QX_dev_log(dev, QX_LOG_INFO, "Selected app candidate #%d", static_cast<int>(n));
    // The candidate number travels as a single byte under DF24.
    unsigned char d[] = {0xDF, 0x24, 0x01, static_cast<unsigned char>(n)};
    *next             = S_ACK;
    return QX_cros_send(dev, next, 0x820C, d, sizeof(d), 5000);
}

status_t ps_confirm(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // The final confirmation is answered right away with DE set to 0; neither the host nor the
    // cardholder is asked.
    QX_cros_expect_ack_ignore(dev, 0x022B, "Host Return Final Confirm Result ACK", 0x0228);
    *next = S_ACK;
    return QX_cros_send(dev, next, 0x822A, k_de00, sizeof(k_de00), 5000);
}

// ---- swipe data block (DF41) ----

struct reader {
    // A cursor over bytes it does not own. take either yields n bytes and moves on, or fails and
    // leaves the position unchanged, so pointers it gave out earlier stay valid.
    const unsigned char *p;
    size_t               left;
    bool take(size_t n, const unsigned char **out)
    {
        if (left < n)
            return false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
};

bool swipe_fail(QX_dev_t *dev, const char *text)
{
    QX_cros_log_error(dev, QX_RESULT_BADREAD, "%s", text);
    return false;
}

void add_hex(M_buf_t *b, const unsigned char *v, size_t n) { M_buf_add_str_hex(b, v, n); }

bool decode_swipe(QX_dev_t *dev, const unsigned char *blk, size_t len)
{
    // The last byte is a checksum over those before it and is cut off once it matches. A block of
    // one byte or none skips this test and fails on the missing bitmap below.
    if (len > 1) {
        if (QX_cros_crc8(blk, len - 1) != blk[len - 1])
            return swipe_fail(dev, "swipe data fails internal CRC check");
        len--;
    }
    reader               r{blk, len};
    const unsigned char *x = nullptr;
    if (!r.take(5, &x) || r.left < 2)
        return swipe_fail(dev, "swipe data missing field bitmap");
    r.take(2, &x);
    // Each bit announces a field, and the fields follow from the high bit down: 0x8000 two bytes
    // to skip, 0x4000 account number, 0x2000 expiry, 0x1000 name, 0x0800 service code, 0x0400 KSN,
    // then tracks 1 and 2. 0x6D00, for example, is track 2 alone, without a name. Reading a field
    // out of turn would shift all that follow.
    unsigned bm = (static_cast<unsigned>(x[0]) << 8) | x[1];
    bool     t1 = (bm & 0x0200) != 0;
    bool     t2 = (bm & 0x0100) != 0;
    if (!t1 && !t2)
        return swipe_fail(dev, "swipe data no track1 or track2");
    if ((bm & 0x8000) != 0 && !r.take(2, &x))
        return swipe_fail(dev, "swipe data missing masked PAN");
    M_buf_t *tr1 = M_buf_create();
    M_buf_t *tr2 = M_buf_create();
    char    *ksn = nullptr;
    // Releases what exists through the whole parse. The buffer td is created later and not known
    // here, so the track checks below cancel it themselves first.
    auto     fail = [&](const char *text) {
        M_buf_cancel(tr1);
        M_buf_cancel(tr2);
        M_free(ksn);
        return swipe_fail(dev, text);
    };
    M_buf_add_str(tr1, "%B");
    M_buf_add_str(tr2, ";");
    // At least six bytes must be left: one for the length, three and two for the digits. That is
    // why the next three reads are not checked one by one.
    if ((bm & 0x4000) == 0 || r.left <= 5)
        return fail("swipe data missing masked PAN");
    r.take(1, &x);
    size_t   plen = x[0];
    M_buf_t *pan  = M_buf_create();
    r.take(3, &x);
    add_hex(pan, x, 3);
    // The block carries the first six and last four digits, and stars fill the gap: 16 digits give
    // six, six stars and four. The test prevents a wrap below zero for short numbers, where the
    // ten digits are cut to the stated length instead.
    if (plen > 10)
        M_buf_add_fill(pan, '*', plen - 10);
    r.take(2, &x);
    add_hex(pan, x, 2);
    if (M_buf_len(pan) > plen)
        M_buf_truncate(pan, plen);
    M_buf_add_bytes(tr1, M_buf_peek(pan), M_buf_len(pan));
    M_buf_add_str(tr1, "^");
    M_buf_add_bytes(tr2, M_buf_peek(pan), M_buf_len(pan));
    M_buf_add_str(tr2, "=");
    M_buf_cancel(pan);
    const unsigned char *exp = nullptr;
    if ((bm & 0x2000) == 0 || !r.take(2, &exp))
        return fail("swipe data missing expiration date");
    // The 26-byte name is in the block only together with track 1, so for track 2 alone nothing
    // may be read here.
    if (t1) {
        if ((bm & 0x1000) == 0 || !r.take(26, &x))
            return fail("swipe data missing cardholder name");
        M_buf_add_bytes(tr1, x, 26);
        M_buf_add_str(tr1, "^");
    }
    add_hex(tr1, exp, 2);
    add_hex(tr2, exp, 2);
    if ((bm & 0x0800) == 0 || !r.take(2, &x))
        return fail("swipe data missing service code");
    char sc[5] = {0};
    M_snprintf(sc, sizeof(sc), "%02X%02X", x[0], x[1]);
    // Two bytes give four hex digits but the service code has three, so 20 1F becomes "201".
    sc[3] = '\0';
    M_buf_add_str(tr1, sc);
    M_buf_add_str(tr1, "?");
    M_buf_add_str(tr2, sc);
    M_buf_add_str(tr2, "?");
    if ((bm & 0x0400) == 0 || !r.take(1, &x))
        return fail("swipe data missing KSN");
    size_t k = x[0];
    // The length counts digits, not bytes. For 19 digits ten bytes are read, giving twenty hex
    // digits, and the last one is cut off.
    if (!r.take((k + 1) / 2, &x))
        return fail("swipe data missing KSN");
    ksn = to_hex(x, (k + 1) / 2);
    if (M_str_len(ksn) > k)
        ksn[k] = '\0';
    // The result is the masked tracks one after the other, then a bar and the encrypted data for
    // each track: 80 bytes for track 1 and 40 for track 2, as hex. The byte before each encrypted
    // part is stepped over.
    M_buf_t *td = M_buf_create();
    if (t1)
        M_buf_add_bytes(td, M_buf_peek(tr1), M_buf_len(tr1));
    if (t2)
        M_buf_add_bytes(td, M_buf_peek(tr2), M_buf_len(tr2));
    if (t1) {
        if (!r.take(1, &x) || !r.take(80, &x)) {
            M_buf_cancel(td);
            return fail("encrypted track 1 data missing or truncated");
        }
        M_buf_add_str(td, "|");
        add_hex(td, x, 80);
    }
    if (t2) {
        if (!r.take(1, &x) || !r.take(40, &x)) {
            M_buf_cancel(td);
            return fail("encrypted track 2 data missing or truncated");
        }
        M_buf_add_str(td, "|");
        add_hex(td, x, 40);
    }
    char *eid = nullptr;
    M_asprintf(&eid, "Lumifrayte|%s", ksn);
    set_result(dev, "e_id", eid);
    M_free(eid);
    char *tds = M_buf_finish_str(td, nullptr);
    set_result(dev, "e_trackdata", tds);
    M_free(tds);
    M_buf_cancel(tr1);
    M_buf_cancel(tr2);
    M_free(ksn);
    return true;
}

status_t ps_card_data(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    timer_stop(dev, timer::overall);
    M_parser_t *p = stored_parser(dev);
    QX_cros_log_tags(dev, QX_LOG_DEBUG, "Card data tags:", p);
    bool     failed = false;
    bool     have_swipe = false;
    M_buf_t *swipe  = M_buf_create();
    if (p != nullptr) {
        walk_tlv(M_parser_peek(p), M_parser_len(p), [&](const char *tag, M_parser_t *v) {
            const unsigned char *b = M_parser_peek(v);
            size_t               n = M_parser_len(v);
            // The bytes come as year, month and, for three bytes, day, and are turned round to
            // month and year: 31 09 30 becomes "0931". Another length is only logged, and the
            // payment goes on without this field.
            if ((M_str_caseeq(tag, "5F24") && n == 3) || (M_str_caseeq(tag, "DF8753") && n == 2)) {
                char e[5];
                M_snprintf(e, sizeof(e), "%02X%02X", b[1], b[0]);
                set_result(dev, "expdate", e);
            } else if (M_str_caseeq(tag, "5F24") || M_str_caseeq(tag, "DF8753")) {
                QX_dev_log(dev, QX_LOG_INFO, "Possible bad data for expiration date (length of %zu)", n);
            } else if (M_str_caseeq(tag, "C4")) {
                char *h = to_hex(b, n);
                size_t l = M_str_len(h);
                // An odd number of digits is filled up with one F, which is taken off again.
                if (l > 0 && (h[l - 1] == 'F' || h[l - 1] == 'f'))
                    h[l - 1] = '\0';
                set_result(dev, "e_datafieldmasked", h);
                M_free(h);
            } else if (M_str_caseeq(tag, "C9") || M_str_caseeq(tag, "DF07")) {
                char *h = to_hex(b, n);
                set_result(dev, M_str_caseeq(tag, "C9") ? "e_datafield" : "e_id", h);
                M_free(h);
            } else if (M_str_caseeq(tag, "DF50") && n == 1) {
                switch (b[0]) {
                    case 0xF9:
                    case 0xFA:
                        QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "Keyed entry error");
                        failed = true;
                        break;
                    case 0xFC:
                    case 0xFE:
                        QX_cros_log_error(dev, QX_RESULT_BADREAD, "Bad swipe");
                        failed = true;
                        break;
                    case 0xFF:
                        QX_emvstatus_update(dev, 2);
                        QX_cros_log_error(dev, QX_RESULT_FAILURE_ICC, "Not ICC card inserted");
                        // The card sits in the slot although its chip was not accepted, so it is
                        // marked as inserted and the cleanup waits for its removal. One model is
                        // left out of this.
                        if (priv(dev)->model != QX_CROS_MODEL_WISEPAD2)
                            key_set_bool(dev, QX_CROS_KEY_CARD_INSERTED, true);
                        failed = true;
                        break;
                    default:
                        break;
                }
            } else if (M_str_caseeq(tag, "DF41") && !have_swipe) {
                // Only the first swipe block counts, and it is copied because the value does not
                // outlive the callback.
                have_swipe = true;
                M_buf_add_bytes(swipe, b, n);
            } else if (M_str_caseeq(tag, "DF822D") && n >= 1 && b[0] != 0) {
                QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Device error while waiting for card data");
                failed = true;
            }
            return !failed;
        });
    }
    if (failed) {
        M_buf_cancel(swipe);
        return ERROR;
    }
    // A keyed entry brings no swipe block, so it ends here with the fields collected during the
    // walk.
    if (keyed(dev)) {
        M_buf_cancel(swipe);
        set_result(dev, "e_datafieldfmt", "account");
        timer_start(dev, timer::persistent, 500);
        return DONE;
    }
    if (!have_swipe) {
        M_buf_cancel(swipe);
        QX_cros_log_error(dev, QX_RESULT_BADREAD, "swipe data tag missing entirely");
        return ERROR;
    }
    bool ok = decode_swipe(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(swipe)), M_buf_len(swipe));
    M_buf_cancel(swipe);
    if (!ok)
        return ERROR;
    // Tells ps_init of the next payment that this one has just ended.
    timer_start(dev, timer::persistent, 500);
    return DONE;
}

status_t ps_online(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    timer_stop(dev, timer::overall);
    M_parser_t *p    = stored_parser(dev);
    char       *val  = nullptr;
    char        kind = 0; // 'B', 'C' or 'D'
    if (p != nullptr) {
        // The first of the three tags decides what the message is. Finding none is an error, and
        // an empty value still counts as found.
        walk_tlv(M_parser_peek(p), M_parser_len(p), [&](const char *tag, M_parser_t *v) {
            if (M_str_caseeq(tag, "DF3B"))
                kind = 'B';
            else if (M_str_caseeq(tag, "DF3C"))
                kind = 'C';
            else if (M_str_caseeq(tag, "DF3D"))
                kind = 'D';
            else
                return true;
            val = to_hex(M_parser_peek(v), M_parser_len(v));
            return false;
        });
    }
    if (kind == 0) {
        QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Device request to send data to server was empty");
        return ERROR;
    }
    QX_dev_log(dev, QX_LOG_INFO, "%s",
               kind == 'B'   ? "Send to server: Online Process Data (GO ONLINE)"
               : kind == 'C' ? "Send to server: Batch Data"
                             : "Send to server: Reversal Data");
    char           err[128] = {0};
    M_hash_dict_t *tags     = M_tlv_parse_tlv(val, err, sizeof(err));
    M_free(val);
    if (tags == nullptr) {
        QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Couldn't parse EMV auth message data: %s", err);
        return ERROR;
    }
    // The application id is looked for under three tags in turn. It is needed only for the brand
    // test, which adds a generated 9F53 when the reader did not send one.
    const char *aid = M_tlv_tag_get_data_raw(tags, "9F06");
    if (M_str_isempty(aid))
        aid = M_tlv_tag_get_data_raw(tags, "4F");
    if (M_str_isempty(aid))
        aid = M_tlv_tag_get_data_raw(tags, "84");
    if (!M_str_isempty(aid) && QX_icc_brand(aid) == 4 && M_tlv_tag_get_data_raw(tags, "9F53") == nullptr) {
        char v53[8] = {0};
        QX_icc_gen_9F53(dev, v53, sizeof(v53));
        M_hash_dict_insert(tags, "9F53", v53);
    }
    // Saves the values pc_response will compare with the card's second answer. This has to happen
    // before the amount is overwritten with zeros below, or the comparison would fail on 9F02.
    if (kind == 'B') {
        M_buf_t *ids = M_buf_create();
        for (const char *t : {"9F02", "9F36", "9F37"}) {
            const char *v = M_tlv_tag_get_data_raw(tags, t);
            // The length is written as one byte, which works below 0x80. A counter of 0012 is
            // saved as 9F36020012.
            if (v != nullptr && M_str_len(v) / 2 < 0x80)
                M_bprintf(ids, "%s%02X%s", t, static_cast<unsigned>(M_str_len(v) / 2), v);
        }
        char *s = M_buf_finish_str(ids, nullptr);
        key_set_str(dev, QX_CROS_KEY_ONLINE_IDS, s);
        M_free(s);
    }
    if (key_uint(dev, QX_CROS_KEY_TRANTYPE, 0) == 4) {
        M_hash_dict_insert(tags, "9F02", "000000000000");
        M_hash_dict_insert(tags, "9F03", "000000000000");
    }
    bool        msd  = false;
    const char *pem  = M_tlv_tag_get_data_raw(tags, "9F39");
    if (pem != nullptr) {
        // The hex text is read as a decimal number, so "91" is 91. 5 and 95 mean an inserted card
        // and arm the removal wait, while 7 and 91 mean a tap, which skips it. 91 is in addition a
        // tap with stripe data.
        uint64_t m = M_str_to_uint64(pem);
        if (m == 5 || m == 95) {
            key_set_bool(dev, QX_CROS_KEY_CARD_INSERTED, true);
        } else if (m == 7 || m == 91) {
            set_result(dev, "rfid", "yes");
            priv(dev)->contactless = 1;
            msd                    = m == 91;
        }
    }
    const char *c7 = M_tlv_tag_get_data_raw(tags, "C7");
    if (c7 != nullptr) {
        char *eid = nullptr;
        M_asprintf(&eid, "Lumifrayte|%s", c7);
        QX_dev_log(dev, QX_LOG_INFO, "e_id: %s", eid);
        set_result(dev, "e_id", eid);
        M_free(eid);
    }
    const char *c4 = M_tlv_tag_get_data_raw(tags, "C4");
    if (c4 != nullptr) {
        M_buf_t *b  = M_buf_create();
        char    *pm = M_strdup(c4);
        // F stands for a masked digit and becomes a star, but at the end it is only filling and is
        // removed: 123456FF789F turns into 123456**789.
        for (char *s = pm; *s != '\0'; s++)
            if (*s == 'F' || *s == 'f')
                *s = '*';
        size_t l = M_str_len(pm);
        while (l > 0 && pm[l - 1] == '*')
            pm[--l] = '\0';
        M_buf_add_str(b, pm);
        M_free(pm);
        const char *e = M_tlv_tag_get_data_raw(tags, "5F24");
        // The first four digits of 5F24 are year and month. The whole result has the form masked
        // number, equals sign, expiry, bar, encrypted data.
        if (M_str_len(e) >= 4) {
            M_buf_add_str(b, "=");
            M_buf_add_bytes(b, e, 4);
        }
        M_buf_add_str(b, "|");
        const char *c8 = M_tlv_tag_get_data_raw(tags, "C8");
        if (c8 != nullptr)
            M_buf_add_str(b, c8);
        char *td = M_buf_finish_str(b, nullptr);
        set_result(dev, "e_trackdata", td);
        // Logged with the expiry hidden (the account is masked already).
        char *shown = M_strdup(td);
        char *eq    = std::strchr(shown, '=');
        for (size_t k = 1; eq != nullptr && k <= 4 && eq[k] != '\0' && eq[k] != '|'; k++)
            eq[k] = '*';
        QX_dev_log(dev, QX_LOG_INFO, "e_trackdata: %s", shown);
        M_free(shown);
        M_free(td);
    }
    // Must stay behind the blocks above, whose pointers lead into this dictionary, and ahead of
    // the log and the output, which should not contain these tags.
    for (const char *t : {"C0", "C2", "C4", "C7", "C8"})
        M_tlv_tag_remove(tags, t);
    if (msd)
        M_tlv_tag_remove(tags, "9F33");
    QX_cros_log_tags_map(dev, QX_LOG_DEBUG, "Tags:", tags);
    char *hex = M_tlv_output_tlv(nullptr, tags, nullptr, 0);
    M_hash_dict_destroy(tags);
    if (hex != nullptr)
        QX_icc_set(dev, hex, false);
    M_free(hex);
    // Stripe data from a tap is not EMV data, so what was just stored as icc moves to another key.
    // It is copied first because the pointer leads into the dictionary that is being changed.
    if (msd) {
        const char *icc = M_hash_dict_get_direct(result_dict(dev), "icc");
        if (icc != nullptr) {
            char *c = M_strdup(icc);
            set_result(dev, "icc_nonemv", c);
            M_free(c);
            result_remove(dev, "icc");
        }
        key_set_bool(dev, QX_CROS_KEY_NOT_EMV, true);
    }
    // Batch or reversal data means the card has decided offline. Nothing goes to the host, and the
    // flow waits for the reader's transaction result.
    if (kind != 'B') {
        *next = S_RECEIVE;
        return NEXT;
    }
    set_result(dev, "goonline", "yes");
    key_set_bool(dev, QX_CROS_KEY_WAIT_COMPLETE, true);
    key_set_bool(dev, QX_CROS_KEY_ONLINE_REQUEST, true);
    QX_dev_log(dev, QX_LOG_INFO, "GO ONLINE");
    // An EMV payment ends here with DONE, and the host later runs payment complete with the real
    // online answer.
    if (!msd) {
        set_result(dev, "needcomplete", "yes");
        return DONE;
    }
    key_set_bool(dev, QX_CROS_KEY_NOT_EMV, true);
    // The reader still expects an answer for a stripe tap, so an approval is made up: tag 8A with
    // two bytes, the characters "00". The nested payment complete sends it from this key.
    key_set_str(dev, QX_CROS_KEY_ONLINE_ICC, "8A023030");
    key_set_bool(dev, QX_CROS_KEY_COMPLETE_FLAG, false);
    *next = S_MSD_DONE;
    return NEXT;
}

status_t ps_msd_post(void *, status_t sub, uint64_t *)
{
    // The payment is over after the nested completion. NEXT would lead on to S_ACK, where no
    // acknowledgement is due, so success is turned into DONE.
    return sub == DONE || sub == NEXT ? DONE : ERROR;
}

status_t ps_ack(void *data, uint64_t *next)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  want = *next;
    status_t  st   = QX_cros_receive_payment_ack(dev, next, S_REMOVE, false);
    if (st == NEXT && *next == want) {
        // The flag from ps_amount is used up here, so that one acknowledgement starts no timeout
        // and later ones give the reader 5 seconds again.
        if (key_bool(dev, QX_CROS_KEY_KEYED_NO_REARM))
            key_remove(dev, QX_CROS_KEY_KEYED_NO_REARM);
        else
            QX_dev_start_timeout(dev, 5000);
    }
    return st;
}

status_t ps_receive(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    for (;;) {
        bool clearing = key_bool(dev, QX_CROS_KEY_CLEARING);
        // Draining ends when no message has come for 100 ms, and only then is the start command
        // sent.
        if (clearing && !timer_running(dev, timer::force_delay)) {
            end_clearing(dev);
            QX_dev_stop_timeout(dev);
            *next = S_START_EMV;
            return NEXT;
        }
        uint16_t    cmd = 0;
        M_parser_t *p   = nullptr;
        status_t    st  = cros_receive_internal(dev, &cmd, &p, "payment message");
        if (st == WAIT) {
            if (M_parser_len(dev->read_parser) != 0)
                continue;
            return WAIT;
        }
        QX_dev_stop_timeout(dev);
        if (st != NEXT)
            return st;
        store_parser(dev, p);
        // A message during draining starts the quiet period afresh, so the 100 ms are counted from
        // the last one.
        if (clearing)
            timer_start(dev, timer::force_delay, 100);
        status_t sst = NEXT;
        switch (cmd) {
            case QX_CROS_CMD_DISPLAY_CLEAR:
                sst = send_plain(dev, next, QX_CROS_CMD_DISPLAY_CLEAR_RESP);
                break;
            case 0x000A:
                sst = send_plain(dev, next, 0x800B);
                break;
            case QX_CROS_CMD_UNNAMED_030A:
                sst = send_plain(dev, next, QX_CROS_CMD_UNNAMED_830B);
                break;
            case QX_CROS_CMD_DISPLAY_MESSAGE:
                sst = send_plain(dev, next, QX_CROS_CMD_DISPLAY_MSG_RESP);
                if (sst == NEXT) {
                    QX_cros_process_status(dev);
                    if (key_uint(dev, QX_CROS_KEY_DISPLAY_CODE, 0) == 49)
                        QX_emvstatus_update(dev, 11);
                }
                break;
            case QX_CROS_CMD_CANCEL_RESULT:
                // Two models end the payment on this message. For the others it is passed over and
                // the loop goes on.
                if (priv(dev)->model == QX_CROS_MODEL_WISEPAD2 || priv(dev)->model == QX_CROS_MODEL_WISEPAD3) {
                    QX_cros_log_error(dev, QX_RESULT_CANCEL, "Transaction canceled");
                    return ERROR;
                }
                break;
            case QX_CROS_CMD_CHECK_CARD_RESULT:
                sst = QX_cros_send(dev, next, QX_CROS_CMD_CHECK_CARD_ACK, k_de00, sizeof(k_de00), 0);
                if (sst != NEXT)
                    return sst;
                // Leftover results are acknowledged like real ones, so that the reader lets go of
                // its old transaction, but their content is ignored and the new start command
                // follows.
                if (clearing) {
                    QX_dev_log(dev, QX_LOG_INFO, "ignoring results from cleanly ending previous buggy transaction");
                    end_clearing(dev);
                    *next = S_START_EMV;
                    return NEXT;
                }
                QX_emvstatus_update(dev, 7);
                *next = S_CARD_DATA;
                return NEXT;
            case 0x0110:
                sst = send_plain(dev, next, 0x8111);
                if (sst != NEXT)
                    return sst;
                *next = S_DATETIME;
                return NEXT;
            case 0x020A:
                if (!clearing)
                    QX_emvstatus_update(dev, 7);
                sst = send_plain(dev, next, 0x820B);
                if (sst != NEXT)
                    return sst;
                *next = S_SELECT;
                return NEXT;
            case QX_CROS_CMD_TRANSACTION_RESULT: {
                // Outside draining, a result may still belong to an earlier transaction. If the
                // helper takes the message over, its send status is in sst and the loop continues
                // without touching this payment.
                if (!clearing && pass_over_earlier(dev, next, cmd, p, &sst))
                    break;
                sst = send_plain(dev, next, QX_CROS_CMD_TRANSACTION_ACK);
                if (sst != NEXT)
                    return sst;
                if (clearing) {
                    QX_dev_log(dev, QX_LOG_INFO, "ignoring results from cleanly ending previous buggy transaction");
                    end_clearing(dev);
                    *next = S_START_EMV;
                    return NEXT;
                }
                QX_emvstatus_update(dev, 7);
                // Recorded before the result is evaluated, so a declined or failed transaction
                // also leads to the removal wait in the cleanup.
                key_set_bool(dev, QX_CROS_KEY_CARD_INSERTED, true);
                timer_stop(dev, timer::overall);
                status_t r = QX_cros_process_transaction_result(dev);
                if (r != DONE)
                    return r;
                QX_dev_stop_timeout(dev);
                *next = S_REMOVE;
                return NEXT;
            }
            case 0x0228:
                if (!clearing)
                    QX_emvstatus_update(dev, 7);
                key_set_bool(dev, QX_CROS_KEY_CARD_INSERTED, true);
                sst = send_plain(dev, next, 0x8229);
                if (sst != NEXT)
                    return sst;
                *next = S_CONFIRM;
                return NEXT;
            case 0x023E:
                // The reader is already asking for a card, so draining stops without a further
                // start command and the loop goes on as in a running payment.
                if (clearing)
                    end_clearing(dev);
                sst = send_plain(dev, next, 0x823F);
                if (sst != NEXT)
                    return sst;
                key_set_uint(dev, QX_CROS_KEY_CANCEL_CMD, QX_CROS_CMD_CHECK_CARD_MODE);
                QX_dev_log(dev, QX_LOG_DEBUG, "Setting cancel command: 0x8100");
                // The first request just means that the reader waits for a card; the message
                // timeout is stopped and the overall timer limits the wait. A second one with the
                // contactless bit set means the tap failed. Without that bit it is merely
                // acknowledged.
                if (!key_bool(dev, QX_CROS_KEY_CARD_ASKED)) {
                    key_set_bool(dev, QX_CROS_KEY_CARD_ASKED, true);
                    QX_dev_stop_timeout(dev);
                    QX_dev_log(dev, QX_LOG_INFO, "Waiting for card presentation ...");
                } else if ((key_uint(dev, QX_CROS_KEY_IFACES, 0) & 0x4) != 0) {
                    QX_emvstatus_update(dev, 10);
                    // Set before the error is returned, so the cleanup does not wait for the
                    // removal of a card that was tapped.
                    priv(dev)->contactless = 1;
                    QX_cros_log_error(dev, QX_RESULT_FAILURE_CLESS, "Bad tap");
                    return ERROR;
                }
                break;
            case 0x0240:
                sst = send_plain(dev, next, 0x8241);
                if (sst != NEXT)
                    return sst;
                *next = S_AMOUNT;
                return NEXT;
            case QX_CROS_CMD_ONLINE_REQUEST:
                // The same test as for the transaction result: an online request of an earlier
                // transaction must not be sent to the host as this one's.
                if (!clearing && pass_over_earlier(dev, next, cmd, p, &sst))
                    break;
                sst = send_plain(dev, next, QX_CROS_CMD_ONLINE_REQUEST_ACK);
                if (sst != NEXT)
                    return sst;
                if (clearing) {
                    QX_dev_log(dev, QX_LOG_INFO, "ignoring results from cleanly ending previous buggy transaction");
                    end_clearing(dev);
                    *next = S_START_EMV;
                    return NEXT;
                }
                QX_emvstatus_update(dev, 7);
                *next = S_ONLINE;
                return NEXT;
            default:
                QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR,
                                  "Received unexpected message during payment start: 0x%04X", cmd);
                return ERROR;
        }
        if (sst != NEXT)
            return sst;
    }
}

M_state_machine_cleanup_t *cleanup_remove_only(uint64_t id)
{
    M_state_machine_cleanup_t *c  = M_state_machine_cleanup_create(0, "cleanup", k_flags);
    M_state_machine_t         *rm = QX_cros_flow_wait_for_remove();
    M_state_machine_cleanup_insert_sub_state_machine(c, id, 0, "wait for remove", rm, nullptr, nullptr, nullptr,
                                                     nullptr);
    // Inserting makes a copy of the sub-machine, so the caller destroys its own one afterwards.
    // The builders below follow the same rule.
    M_state_machine_destroy(rm);
    return c;
}

} // namespace
} // namespace zorvane::cros

using namespace zorvane::cros;

extern "C" {

// Returns a new machine that the caller owns. It is used both as a normal state and as cleanup;
// removal_wait_done keeps the two from waiting twice.
M_state_machine_t *QX_cros_flow_wait_for_remove(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Remove card", k_flags);
    M_state_machine_insert_state(m, R_START, 0, "start removal loop wait timer", rm_start, nullptr, nullptr);
    M_state_machine_insert_state(m, R_RECEIVE, 0, "receive", rm_receive, nullptr, nullptr);
    return m;
}

M_state_machine_t *QX_cros_flow_payment_complete(void)
{
    M_state_machine_t         *m  = M_state_machine_create(0, "payment complete", k_flags);
    M_state_machine_cleanup_t *cl = cleanup_remove_only(C_CL_REMOVE);
    // The cleanup is tied to the first state, so it covers a failure in the later ones as well.
    M_state_machine_insert_state(m, C_RETURN, 0, "return online result", pc_return, cl, nullptr);
    M_state_machine_cleanup_destroy(cl);
    M_state_machine_insert_state(m, C_RESPONSE, 0, "response to complete", pc_response, nullptr, nullptr);
    M_state_machine_insert_state(m, C_ACK, 0, "receive ACK", pc_ack, nullptr, nullptr);
    M_state_machine_insert_state(m, C_RECEIVE, 0, "receive", pc_receive, nullptr, nullptr);
    M_state_machine_t *rm = QX_cros_flow_wait_for_remove();
    M_state_machine_insert_sub_state_machine(m, C_REMOVE, 0, "wait for remove", rm, nullptr, nullptr, nullptr,
                                             nullptr);
    M_state_machine_destroy(rm);
    M_state_machine_insert_state(m, C_RESET, 0, "reset cancel command", QX_cros_state_reset_cancel, nullptr, nullptr);
    return m;
}

M_state_machine_t *QX_cros_flow_payment_start(void)
{
    M_state_machine_t         *m  = M_state_machine_create(0, "payment start", k_flags);
    M_state_machine_cleanup_t *cl = M_state_machine_cleanup_create(0, "cleanup", k_flags);
    M_state_machine_t         *rm = QX_cros_flow_wait_for_remove();
    // The cleanup first waits for the card and then runs the cancel flow, following the order of
    // the ids.
    M_state_machine_cleanup_insert_sub_state_machine(cl, S_CL_REMOVE, 0, "wait for remove", rm, nullptr, nullptr,
                                                     nullptr, nullptr);
    M_state_machine_destroy(rm);
    M_state_machine_t *cancel = QX_cros_flow_cancel();
    M_state_machine_cleanup_insert_sub_state_machine(cl, S_CL_CANCEL, 0, "cleanup cancel", cancel, nullptr, nullptr,
                                                     nullptr, nullptr);
    M_state_machine_destroy(cancel);
    M_state_machine_insert_state(m, S_INIT, 0, "init", ps_init, cl, nullptr);
    M_state_machine_cleanup_destroy(cl);
    M_state_machine_insert_state(m, S_START_EMV, 0, "request start emv", ps_start_emv, nullptr, nullptr);
    M_state_machine_insert_state(m, S_DATETIME, 0, "return date/time", ps_datetime, nullptr, nullptr);
    M_state_machine_insert_state(m, S_AMOUNT, 0, "set amount", ps_amount, nullptr, nullptr);
    M_state_machine_insert_state(m, S_SELECT, 0, "select app", ps_select, nullptr, nullptr);
    M_state_machine_insert_state(m, S_SELECT_ASK, 0, "select app", ps_select_ask, nullptr, nullptr);
    M_state_machine_insert_state(m, S_SELECT_SND, 0, "select app", ps_select_send, nullptr, nullptr);
    M_state_machine_insert_state(m, S_CONFIRM, 0, "confirm", ps_confirm, nullptr, nullptr);
    M_state_machine_insert_state(m, S_CARD_DATA, 0, "receive card data", ps_card_data, nullptr, nullptr);
    M_state_machine_insert_state(m, S_ONLINE, 0, "go online", ps_online, nullptr, nullptr);
    // The complete flow is nested as one state for stripe taps. ps_msd_post then ends payment
    // start instead of letting it run on into S_ACK.
    M_state_machine_t *pc = QX_cros_flow_payment_complete();
    M_state_machine_insert_sub_state_machine(m, S_MSD_DONE, 0, "send fake complete response for MSD", pc, nullptr,
                                             ps_msd_post, nullptr, nullptr);
    M_state_machine_destroy(pc);
    M_state_machine_insert_state(m, S_ACK, 0, "receive ACK", ps_ack, nullptr, nullptr);
    M_state_machine_insert_state(m, S_RECEIVE, 0, "receive", ps_receive, nullptr, nullptr);
    M_state_machine_t *rm2 = QX_cros_flow_wait_for_remove();
    M_state_machine_insert_sub_state_machine(m, S_REMOVE, 0, "wait for remove", rm2, nullptr, nullptr, nullptr,
                                             nullptr);
    M_state_machine_destroy(rm2);
    // Reached through S_REMOVE by order of id. It takes back the cancel command that ps_receive
    // set while the reader was waiting for a card.
    M_state_machine_insert_state(m, S_RESET, 0, "reset cancel command", QX_cros_state_reset_cancel, nullptr, nullptr);
    return m;
}

} // extern "C"
