// TCPX card entry: waiting for a swipe, insert or tap under the card prompt,
// the magnetic-stripe reading, keyed entry, online PIN entry and waiting for
// the chip card to be taken out.
#include "devices/drivers/tcpx/qx_tcpx_flow_int.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_names.h>

using namespace zorvane::tcpx;

namespace {

// ASCII file separator. wc_prompt puts it between the amount and the instruction, and pin_send
// puts it after the prompt text.
constexpr char     FS            = 0x1C;
// Limit for keyed entry and PIN entry. For the card wait it is the default, used by wc_timer when
// the driver store holds no usable time-out.
constexpr uint64_t k_entry_ms    = 150000;
constexpr uint64_t k_removal_ms  = 90000;

// Bit mask of the interfaces wanted for this payment: 1 swipe, 2 insert, 4 tap. A missing key
// counts as 0, which leaves every interface off.
uint64_t ifaces(QX_dev_t *dev) { return key_uint_or(dev, QX_TCPX_KEY_IFACES, 0); }
bool     swipe_enabled(QX_dev_t *dev) { return (ifaces(dev) & 1) != 0; }
// Bit 2 serves two kinds of hardware. This helper and swipe_insert_enabled split it by
// QX_tcpx_is_hybrid, so at most one of them is true for a device. With a mask of 3 on a hybrid
// reader, this one is false and swipe_insert_enabled is true.
bool     insert_enabled(QX_dev_t *dev) { return (ifaces(dev) & 2) != 0 && !QX_tcpx_is_hybrid(dev); }
bool     swipe_insert_enabled(QX_dev_t *dev) { return (ifaces(dev) & 2) != 0 && QX_tcpx_is_hybrid(dev); }
bool     tap_enabled(QX_dev_t *dev) { return (ifaces(dev) & 4) != 0 && QX_tcpx_has_cless(dev); }
// How the card was presented, as written by wc_take: 1 swipe, 2 insert, 4 tap, or 0 while nothing
// has been recorded. The values match the bits of the ifaces mask, so the pre_cancel checks can
// test it with small masks.
uint64_t card_iface(QX_dev_t *dev) { return key_uint_or(dev, QX_TCPX_KEY_CARD_IFACE, 0); }

// The pause paces the beeps and the display during card removal. A missing timer counts as no
// pause, so rc_handle then moves on without waiting.
bool pause_running(QX_dev_t *dev)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    return p->force_delay_timer != nullptr && M_event_timer_get_status(p->force_delay_timer);
}
void pause_start(QX_dev_t *dev, uint64_t ms)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p->force_delay_timer != nullptr)
        M_event_timer_reset(p->force_delay_timer, ms);
}
void pause_stop(QX_dev_t *dev) { zorvane::qx::timer_halt(QX_tcpx_data(dev)->force_delay_timer); }

// ---- ACK waits ----

enum class acked { go, wait, failed };

// The ACK of the last card or prompt command; a kernel message arriving
// meanwhile ends the wait too (a tap), after a 20 ms pause.
acked wait_for_ack_or_async(QX_dev_t *dev, bool *tap)
{
    *tap    = false;
    bool ok = true;
    // The awaited ACK is kept as a flag in the driver store rather than as a local, because the
    // state function returns WAIT and is entered again from the top.
    if (key_flag(dev, QX_TCPX_KEY_AWAIT_ACK)) {
        bool async = false;
        int  r     = QX_tcpx_get_ack_or_async(dev, &ok, &async);
        if (!ok)
            return acked::failed;
        // An ACK and a kernel message both end the wait. The message itself is not taken here.
        // Only the fact that it came is stored, since the pause below spans several calls and
        // AWAIT_ACK is already gone on the next one.
        if (r == 1) {
            remove_key(dev, QX_TCPX_KEY_AWAIT_ACK);
            if (async)
                put_flag(dev, QX_TCPX_KEY_ASYNC_SEEN, true);
        }
    }
    bool pausing = false;
    if (key_flag(dev, QX_TCPX_KEY_ASYNC_SEEN)) {
        *tap = true;
        // QX_op_delay stays true while the 20 ms run. Once they are over, the flag and the delay
        // are cleared for the next use, while *tap stays true, so the caller gets "go" together
        // with the tap.
        if (QX_op_delay(dev, 20)) {
            pausing = true;
        } else {
            remove_key(dev, QX_TCPX_KEY_ASYNC_SEEN);
            QX_op_delay_reset(dev);
        }
    }
    if (key_flag(dev, QX_TCPX_KEY_AWAIT_ACK) || pausing)
        return acked::wait;
    return acked::go;
}

// Plain form of the wait, used during card removal where no tap is expected. It returns "go" at
// once when no ACK is outstanding, so a state can call it before sending without knowing what ran
// before.
acked wait_for_ack(QX_dev_t *dev)
{
    if (!key_flag(dev, QX_TCPX_KEY_AWAIT_ACK))
        return acked::go;
    bool ok = true;
    int  r  = QX_tcpx_get_ack(dev, &ok);
    if (!ok)
        return acked::failed;
    if (r == 0)
        return acked::wait;
    remove_key(dev, QX_TCPX_KEY_AWAIT_ACK);
    return acked::go;
}

// Sends a command to one of the card readers: 4 is the swipe reader, 5 the hybrid one and 7 the
// chip reader. The payload buffer is only read here, so the caller still has to cancel it.
void card_cmd(QX_dev_t *dev, unsigned char reader, unsigned char cmd, const M_buf_t *data = nullptr)
{
    QX_tcpx_add_card_message(dev, reader, cmd,
                             data != nullptr ? reinterpret_cast<const unsigned char *>(M_buf_peek(data)) : nullptr,
                             data != nullptr ? M_buf_len(data) : 0);
}

// For use in pre callbacks: returning false keeps the sub state machine from running, and the NEXT
// status makes the parent carry on with its following state instead of stopping.
bool skip_sub(M_state_machine_status_t *status)
{
    *status = NEXT;
    return false;
}

// ---- payment start ----

status_t ps_remove_prompt(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // The prompt belongs to the hybrid reader's own card handling, so it is set only when that
    // reader may be used, by swipe (1) or insert (2). Other set-ups jump to state 3 and also skip
    // the reply state, which would otherwise wait for an answer to a command that was not sent.
    if (!QX_tcpx_is_hybrid(dev) || (ifaces(dev) & 3) == 0) {
        *next = 3;
        return NEXT;
    }
    M_buf_t *b = M_buf_create();
    QX_tcpx_add_display_message(dev, b, M_str_safe(QX_msg_to_string_dev(dev, 44)), 4);
    card_cmd(dev, 5, 16, b);
    M_buf_cancel(b);
    // Covers the reply that ps_remove_prompt_ack waits for. That state stops it again.
    QX_dev_start_timeout(dev, QX_TCPX_CMD_TIMEOUT_MS);
    return NEXT;
}

status_t ps_remove_prompt_ack(void *data, uint64_t *)
{
    QX_dev_t     *dev    = dev_of(data);
    bool          ok     = true;
    unsigned char reader = 0;
    unsigned char st     = 0;
    M_parser_t   *p      = QX_tcpx_get_card_message(dev, &reader, &st, &ok, "set remove card prompt");
    if (!ok)
        return ERROR;
    // No message and no error means that the reply has not arrived yet.
    if (p == nullptr)
        return WAIT;
    M_parser_destroy(p);
    // Stopped before the reply is judged, so that the time-out does not outlive this exchange when
    // the reply is a refusal.
    QX_dev_stop_timeout(dev);
    if (reader != 5 || st != 0)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "set remove card message for hybrid swipe/insert failed");
    return NEXT;
}

// Shared by payment start, where it decides whether the contactless kernel is started, and by the
// cleanup, where it decides whether that kernel is cancelled. Both must follow the same condition.
bool pre_tap(void *data, M_state_machine_status_t *status, uint64_t *)
{
    return tap_enabled(dev_of(data)) || skip_sub(status);
}

status_t ps_branch(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    switch (card_iface(dev)) {
        // A tap has its kernel running since state 3, so the flow continues it in state 7.
        // EMV_ACTIVE also changes how pin_send and pin_recv treat a bypassed PIN or a step back.
        case 4:
            put_flag(dev, QX_TCPX_KEY_EMV_ACTIVE, true);
            *next = 7;
            return NEXT;
        case 2:
            QX_dev_log(dev, QX_LOG_INFO, "Starting EMV contact transaction");
            *next = 6;
            return NEXT;
        // A swipe needs no EMV flow, so only the pending writes are flushed.
        default: *next = 8; return NEXT;
    }
}

// Turns the normal end of an EMV sub machine into DONE for the whole payment start. Without it the
// contact flow in state 6 would run on into the contactless flow in state 7. Errors pass through
// unchanged.
status_t post_end(void *, M_state_machine_status_t sub, uint64_t *)
{
    return sub == DONE || sub == NEXT ? DONE : sub;
}

status_t ps_flush(void *data, uint64_t *)
{
    return QX_tcpx_wait_to_flush_writes(dev_of(data)) != 0 ? WAIT : NEXT;
}

// ---- wait for card present ----

status_t wc_timer(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    int64_t   ms  = -1;
    // A missing or negative value falls back to the default of 150000 ms, while an explicit 0
    // means no time-out at all. So -1 gives 150 seconds, 30000 gives 30 seconds and 0 lets the
    // entry wait run unlimited.
    if (!M_hash_multi_u64_get_int(dev->driver_store, QX_TCPX_KEY_TIMEOUT, &ms) || ms < 0)
        ms = static_cast<int64_t>(k_entry_ms);
    if (ms > 0)
        QX_dev_start_timeout(dev, static_cast<uint64_t>(ms));
    return NEXT;
}

status_t wc_swipe(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // On a hybrid reader with insert allowed, wc_hybrid arms reader 5 for swipe and insert
    // together, so reader 4 must not be armed as well. A hybrid reader limited to swipe still goes
    // through here.
    if (!swipe_enabled(dev) || (QX_tcpx_is_hybrid(dev) && (ifaces(dev) & 2) != 0))
        return NEXT;
    card_cmd(dev, 4, 3);
    // The ACK is not waited for here. The next state that sends something collects it first, which
    // keeps one command outstanding at a time.
    put_flag(dev, QX_TCPX_KEY_AWAIT_ACK, true);
    return NEXT;
}

// Common body of wc_insert and wc_hybrid. It collects the ACK of the previous command, then arms
// the given reader and leaves its own ACK to the following state.
status_t wc_reader(void *data, uint64_t *next, bool enabled, unsigned char reader, unsigned char cmd)
{
    QX_dev_t *dev = dev_of(data);
    // This check comes before the ACK wait, so a disabled reader leaves the outstanding ACK
    // untouched for the next enabled state or for wc_prompt.
    if (!enabled)
        return NEXT;
    bool  tap = false;
    acked a   = wait_for_ack_or_async(dev, &tap);
    if (a == acked::failed)
        return ERROR;
    if (a == acked::wait)
        return WAIT;
    // The card was tapped while the readers were still being armed. The remaining commands and the
    // prompt are pointless now, so the flow goes straight to wc_take, which reads the kernel
    // message.
    if (tap) {
        *next = 14;
        return NEXT;
    }
    card_cmd(dev, reader, cmd);
    put_flag(dev, QX_TCPX_KEY_AWAIT_ACK, true);
    return NEXT;
}

status_t wc_insert(void *data, uint64_t *next)
{
    return wc_reader(data, next, insert_enabled(dev_of(data)), 7, 7);
}

status_t wc_hybrid(void *data, uint64_t *next)
{
    return wc_reader(data, next, swipe_insert_enabled(dev_of(data)), 5, 3);
}

// Amount in dollars and cents, "$" first when it fits in 14 characters.
void add_amount_text(M_buf_t *b, uint64_t cents)
{
    // Large enough for any 64-bit amount: 18 digits of dollars, the dollar sign, the point, two
    // digits of cents and the terminator take 23 bytes.
    char t[32];
    M_snprintf(t, sizeof(t), "$%llu.%02llu", static_cast<unsigned long long>(cents / 100),
               static_cast<unsigned long long>(cents % 100));
    // For example, 1234 becomes "$12.34". With ten digits of dollars the text is exactly 14
    // characters and keeps its sign. With eleven it would be 15, so the copy starts one character
    // later.
    M_buf_add_str(b, M_str_len(t) > 14 ? t + 1 : t);
}

status_t wc_prompt(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    bool      tap = false;
    // Collects the ACK of the last reader that was armed. If no reader had to be armed, nothing is
    // outstanding and the prompt goes out at once.
    acked     a   = wait_for_ack_or_async(dev, &tap);
    if (a == acked::failed)
        return ERROR;
    if (a == acked::wait)
        return WAIT;
    if (tap) {
        *next = 14;
        return NEXT;
    }
    M_buf_t *t = M_buf_create();
    uint64_t v = 0;
    // The transaction type is optional. Without it the text starts with the amount, and a zero
    // amount is left out as well.
    if (key_uint(dev, QX_TCPX_KEY_TRANTYPE, &v)) {
        M_buf_add_str(t, M_str_safe(QX_trantype_to_str(QX_tcpx_get_current_language(dev), static_cast<int>(v))));
        M_buf_add_byte(t, ' ');
    }
    uint64_t amount = key_uint_or(dev, QX_TCPX_KEY_AMOUNT, 0);
    if (amount != 0)
        add_amount_text(t, amount);
    // A first part of up to 16 characters is followed by two separators, a longer one by a single
    // separator. An 11-character text therefore gets two, a 20-character text one.
    if (M_buf_len(t) <= 16)
        M_buf_add_byte(t, FS);
    M_buf_add_byte(t, FS);
    uint64_t shown = ifaces(dev);
    // On a hybrid reader the swipe bit is replaced by the insert bit for the wording only: 7
    // becomes 6 and 3 becomes 2. The stored mask is not changed, so the readers stay armed as
    // requested.
    if (QX_tcpx_is_hybrid(dev) && (shown & 1) != 0)
        shown = (shown & ~1ULL) | 2;
    // The lookup is made only for masks from 1 to 7. Anything else, or a lookup without a result,
    // falls back to the general message 109.
    const char *prompt = shown >= 1 && shown <= 7 ? QX_interface_to_display_string(dev, static_cast<uint32_t>(shown))
                                                  : nullptr;
    M_buf_add_str(t, prompt != nullptr ? prompt : M_str_safe(QX_msg_to_string_dev(dev, 109)));
    // Finishing the buffer uses it up and yields a string that has to be released with M_free.
    char    *text = M_buf_finish_str(t, nullptr);
    M_buf_t *b    = M_buf_create();
    M_buf_add_str(b, "A040");
    bool ok = QX_tcpx_add_display_message(dev, b, text, 4);
    M_free(text);
    // The text is refused before anything is sent, so only the local buffer has to be released.
    // The readers armed earlier are left to the cleanup attached to state 10.
    if (!ok) {
        M_buf_cancel(b);
        return fail(dev, QX_RESULT_INVALIDUSE, "card prompt holds control characters");
    }
    QX_tcpx_add_message_buf(dev, "58", b);
    M_buf_cancel(b);
    // The next state, wc_take, waits for this ACK before it looks for the card.
    put_flag(dev, QX_TCPX_KEY_AWAIT_ACK, true);
    return NEXT;
}

// One row of a status table: the status byte reported by the reader, the result code for the
// caller and the text for the log.
struct fail_row {
    unsigned char status;
    QX_result_t   code;
    const char   *text;
};

// Marks the result as a chip payment. An "icc" value that is already there is kept, because it may
// say more than "yes", and "rfid" is removed so that the result does not name two interfaces.
void icc_yes(QX_dev_t *dev)
{
    M_hash_dict_t *rd = result_dict(dev);
    if (M_hash_dict_get_direct(rd, "icc") == nullptr)
        M_hash_dict_insert(rd, "icc", "yes");
    M_hash_dict_remove(rd, "rfid");
}

status_t take_insert(QX_dev_t *dev, unsigned char st, M_parser_t *p)
{
    // Recorded before the status is checked, so a failed chip read still counts as an insert.
    put_uint(dev, QX_TCPX_KEY_CARD_IFACE, 2);
    QX_dev_log(dev, QX_LOG_INFO, "Insert (07) received!");
    icc_yes(dev);
    // A header status of 0 means the real status is the second payload byte. A payload that is too
    // short yields 0xFF, which matches no row and ends as an unknown error. For example, header 0
    // with '8' as the second byte ends as "mute chip".
    if (st == 0x00) {
        unsigned char b = 0;
        M_parser_consume(p, 1);
        st = M_parser_read_byte(p, &b) ? b : 0xFF;
    }
    if (st == '0' || st == '5' || st == '7')
        return NEXT;
    // The table mixes a binary value with ASCII characters because st may come from the header or
    // from the payload.
    static constexpr fail_row k_rows[] = {
        {0x04, QX_RESULT_CHIPINACCESSIBLE, "couldn't access chip"},
        {'1', QX_RESULT_CARDREMOVED, "smart card removed"},
        {'2', QX_RESULT_FAILURE_ICC, "write or comparison error"},
        {'3', QX_RESULT_FAILURE_ICC, "electrical problem"},
        {'4', QX_RESULT_FAILURE_ICC, "communications error"},
        {'6', QX_RESULT_FAILURE_ICC, "unknown character format"},
        {'8', QX_RESULT_FAILURE_ICC, "mute chip (no communication from card)"},
        {'G', QX_RESULT_FAILURE_ICC, "problem during power on"},
        {'H', QX_RESULT_FAILURE_ICC, "physical problem with ICC interface"},
    };
    for (const auto &r : k_rows) {
        if (r.status == st)
            return fail(dev, r.code, "card insert failed: %s", r.text);
    }
    return fail(dev, QX_RESULT_FAILURE_ICC, "card insert failed: card insert failed with unknown error code (0x%02X)",
                st);
}

// The iUP250 hybrid reader: a swipe unless insert is allowed and the card
// went in; the fallback reason of a swiped chip card.
void set_hybrid_fallback(QX_dev_t *dev)
{
    if (!QX_tcpx_is_hybrid(dev))
        return;
    M_hash_dict_t *rd = result_dict(dev);
    // Checked first because it is the more precise reason: the chip was read but had no matching
    // application. It applies whatever the track data says.
    if (key_flag(dev, QX_TCPX_KEY_NO_AID_MATCH)) {
        M_hash_dict_insert(rd, "emv_fallback", "noaidmatch");
        return;
    }
    // Without insert among the allowed interfaces, a swipe is not a fallback from the chip.
    if ((ifaces(dev) & 2) == 0)
        return;
    const char *t   = M_hash_dict_get_direct(rd, "trackdata");
    // In track 2 the separator is followed by four digits of expiry and three of service code, so
    // sep[5] is the first service code digit. Eight characters, separator included, are needed to
    // hold all of it. In "=2512201" the digit is '2'.
    const char *sep = M_str_chr(t, '=');
    if (sep == nullptr || M_str_len(sep) < 8) {
        // Track 1 has the same fields after its second '^', the one that ends the cardholder name,
        // so the offsets stay the same.
        sep = M_str_chr(t, '^');
        sep = sep != nullptr ? M_str_chr(sep + 1, '^') : nullptr;
        if (sep == nullptr || M_str_len(sep) < 8)
            return;
    }
    // A service code starting with 2 or 6 marks a card that carries a chip. Swiping such a card
    // although insert was offered is reported as a chip malfunction.
    if (sep[5] == '2' || sep[5] == '6')
        M_hash_dict_insert(rd, "emv_fallback", "chipmalfunction");
}

// Shared by both swipe paths of wc_take. QX_tcpx_parse_msr has already logged the reason when it
// fails, so ERROR is returned without a further message. The fallback check comes second because
// it reads the track data stored by the parser.
status_t take_swipe(QX_dev_t *dev, unsigned char st, M_parser_t *p)
{
    size_t len = M_parser_len(p);
    bool   ok  = QX_tcpx_parse_msr(dev, M_parser_peek(p), len, st);
    if (!ok)
        return ERROR;
    set_hybrid_fallback(dev);
    return NEXT;
}

status_t wc_take(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    bool      tap = false;
    acked     a   = wait_for_ack_or_async(dev, &tap);
    if (a == acked::failed)
        return ERROR;
    if (a == acked::wait)
        return WAIT;
    remove_key(dev, QX_TCPX_KEY_AWAIT_ACK);
    bool           ok = true;
    QX_tcpx_resp_t hdr;
    // Whatever arrives first decides the outcome: the answer to the prompt, a card reader message
    // or a message from the contactless kernel.
    M_parser_t    *p = QX_tcpx_get_any_message(dev, &hdr, &ok, "receive payment action", false, nullptr);
    if (!ok)
        return ERROR;
    if (p == nullptr)
        return WAIT;
    M_hash_dict_t *rd = result_dict(dev);
    status_t       r  = NEXT;
    switch (hdr.kind) {
        // The only generic reply accepted is the one to prompt command "58", whose first payload
        // byte is the key pressed. The mask 0xFE ignores the lowest bit, so 0x44 and 0x45 both
        // cancel.
        case QX_TCPX_KIND_GENERIC: {
            unsigned char key = 0;
            if (!M_str_caseeq(hdr.cmd, "58")) {
                r = fail(dev, QX_RESULT_DEVICE_ERROR, "receive payment action failed: invalid basic response message type");
            } else if (hdr.status != '0' || !M_parser_read_byte(p, &key)) {
                r = fail(dev, QX_RESULT_DEVICE_ERROR, "prompt display failed");
            } else if ((key & 0xFE) == 0x44) {
                r = fail(dev, QX_RESULT_CANCEL, "Canceled");
            } else {
                // Another key: the prompt again, the entry timer running on.
                M_parser_destroy(p);
                *next = 13;
                return NEXT;
            }
            break;
        }
        case QX_TCPX_KIND_CARD:
            // Reader 7 reports an insert. Reader 5 reports both kinds of entry: status 1 is an
            // insert, provided insert is allowed, and anything else is handled as a swipe. Reader
            // 4 reports swipes only.
            if (hdr.code == 7) {
                r = take_insert(dev, hdr.status, p);
            } else if (hdr.code == 5 && hdr.status == 1 && (ifaces(dev) & 2) != 0) {
                put_uint(dev, QX_TCPX_KEY_CARD_IFACE, 2);
                QX_dev_log(dev, QX_LOG_INFO, "Insert (05) received!");
                icc_yes(dev);
            } else if (hdr.code == 5) {
                put_uint(dev, QX_TCPX_KEY_CARD_IFACE, 1);
                QX_dev_log(dev, QX_LOG_INFO, "Magswipe (05) received!");
                M_hash_dict_remove(rd, "icc");
                M_hash_dict_remove(rd, "rfid");
                // On reader 5 the swipe status is the first payload byte, not the header status.
                // Starting from 0xFF keeps an empty payload from being taken for status 0, a good
                // read. The parser has moved past that byte when take_swipe looks at the rest.
                unsigned char st = 0xFF;
                M_parser_read_byte(p, &st);
                r = take_swipe(dev, st, p);
            } else if (hdr.code == 4) {
                put_uint(dev, QX_TCPX_KEY_CARD_IFACE, 1);
                QX_dev_log(dev, QX_LOG_INFO, "Magswipe (04) received!");
                M_hash_dict_remove(rd, "icc");
                M_hash_dict_remove(rd, "rfid");
                r = take_swipe(dev, hdr.status, p);
            } else {
                r = fail(dev, QX_RESULT_DEVICE_ERROR, "receive payment action failed: invalid card response message type");
            }
            break;
        case QX_TCPX_KIND_EMV:
            put_uint(dev, QX_TCPX_KEY_CARD_IFACE, 4);
            QX_dev_log(dev, QX_LOG_INFO, "Tap received!");
            M_hash_dict_remove(rd, "icc");
            M_hash_dict_insert(rd, "rfid", "yes");
            // The message was read only to learn that a tap took place. It goes back into the
            // queue so that the contactless flow can process it in full.
            QX_tcpx_return_to_async_queue(dev, &hdr, p);
            // The parser now belongs to the queue, so the common M_parser_destroy below must not
            // get it.
            p = nullptr;
            break;
        default:
            r = fail(dev, QX_RESULT_DEVICE_ERROR, "receive payment action failed: invalid response message type");
            break;
    }
    M_parser_destroy(p);
    // Reached by good and failed presentations alike. Only the path that shows the prompt again
    // returns earlier and keeps the entry time-out.
    QX_dev_stop_timeout(dev);
    return r;
}

status_t wc_async_delay(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The delay is needed only after a tap, where kernel traffic follows directly. Other entries
    // go on at once.
    if (card_iface(dev) != 4)
        return NEXT;
    return QX_tcpx_wait_to_flush_writes_delay(dev, 20) != 0 ? WAIT : NEXT;
}

bool pre_cancel_insert(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Runs once a card has been taken, to disarm the chip reader if it was armed but is not the
    // one that was used. A card inserted in it has already ended its wait.
    return ((card_iface(dev) & 2) == 0 && insert_enabled(dev)) || skip_sub(status);
}
bool pre_cancel_hybrid(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The mask is 3 because reader 5 handles both swipe and insert, so either of them has ended
    // its wait and only a tap leaves it armed.
    return ((card_iface(dev) & 3) == 0 && swipe_insert_enabled(dev)) || skip_sub(status);
}
bool pre_cancel_tap(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The contactless kernel is cancelled only after a swipe or an insert. After a tap it must
    // keep running for state 7.
    return ((card_iface(dev) & 4) == 0 && tap_enabled(dev)) || skip_sub(status);
}
// The two checks for the cleanup leave out how the card was presented. When the entry breaks off,
// each enabled reader is cancelled, even if a card had already been reported.
bool pre_if_insert(void *data, M_state_machine_status_t *status, uint64_t *)
{
    return insert_enabled(dev_of(data)) || skip_sub(status);
}
bool pre_if_hybrid(void *data, M_state_machine_status_t *status, uint64_t *)
{
    return swipe_insert_enabled(dev_of(data)) || skip_sub(status);
}

// Builds the steps that take back the prompt and the armed readers when the card entry is broken
// off. The short form covers the prompt and swipe only and suits the flow that arms no other
// reader.
M_state_machine_cleanup_t *entry_cleanup(bool full)
{
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "cleanup", k_flags);
    // Each sub machine is destroyed right after it has been inserted, so the expressions below can
    // create them in place.
    auto                       s = [&](uint64_t id, const char *name, M_state_machine_t *sub, M_state_machine_pre_cb pre) {
        M_state_machine_cleanup_insert_sub_state_machine(c, id, 0, name, sub, pre, nullptr, nullptr, nullptr);
        M_state_machine_destroy(sub);
    };
    s(20, "cancel prompt/swipe", QX_tcpx_flow_cancel_input_noerr(), nullptr);
    if (full) {
        s(21, "cancel insert", QX_tcpx_flow_cancel_insert(), pre_if_insert);
        s(22, "cancel hybrid swipe/insert", QX_tcpx_flow_cancel_swipe_insert(), pre_if_hybrid);
        s(23, "cancel tap", QX_tcpx_flow_emv_cancel(false), pre_tap);
    }
    return c;
}

// States 9 to 13 arm the readers and show the prompt, 14 takes the card and the rest withdraw what
// was not used. The functions jump by number, to 14 on an early tap and back to 13 after a key
// press, so these numbers must stay in step with them. The cleanup hangs on state 10 because that
// is the first state that can leave something armed.
void add_wait_for_card(M_state_machine_t *m)
{
    add(m, 9, "starting entry timer", wc_timer);
    add(m, 10, "requesting wait for mag swipe", wc_swipe, entry_cleanup(true));
    add(m, 11, "requesting wait for insert", wc_insert);
    add(m, 12, "requesting wait for hybrid swipe/insert", wc_hybrid);
    add(m, 13, "displaying prompt", wc_prompt);
    add(m, 14, "receiving payment action", wc_take);
    add(m, 15, "async receive delay", wc_async_delay);
    add_sub(m, 16, "cancel prompt/swipe", QX_tcpx_flow_cancel_input());
    add_sub(m, 18, "cancel insert", QX_tcpx_flow_cancel_insert(), pre_cancel_insert);
    add_sub(m, 17, "cancel hybrid swipe/insert", QX_tcpx_flow_cancel_swipe_insert(), pre_cancel_hybrid);
    add_sub(m, 19, "cancel tap", QX_tcpx_flow_emv_cancel(false), pre_cancel_tap);
}

// ---- payment begin ----

bool pre_needcontinue(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t       *dev = dev_of(data);
    M_hash_dict_t  *rd  = result_dict(dev);
    // The contactless or contact flow may leave this mark in the result to ask for a continuation.
    if (!M_str_istrue(M_hash_dict_get_direct(rd, "needcontinue")))
        return skip_sub(status);
    // Taken out as it is consumed, so that it neither triggers a second continuation nor stays in
    // the result given to the caller.
    M_hash_dict_remove(rd, "needcontinue");
    return true;
}

// ---- keyed entry ----

status_t ke_send(void *data, uint64_t *)
{
    QX_dev_t *dev   = dev_of(data);
    uint64_t  flags = 0;
    // Checked before anything is built or sent, so a wrongly prepared call leaves the terminal
    // untouched.
    if (!key_uint(dev, QX_TCPX_KEY_KEYED_FLAGS, &flags))
        return fail(dev, QX_RESULT_INVALIDUSE, "verification type missing from keyed entry flow");
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "5");
    QX_tcpx_add_display_message(dev, b, M_str_safe(QX_msg_to_string_dev(dev, 91)), 2);
    M_buf_add_str(b, "3D");
    QX_tcpx_add_display_message(dev, b, M_str_safe(QX_msg_to_string_dev(dev, 92)), 2);
    M_buf_add_str(b, "3E");
    // Bit 2 of the flags adds a third prompt. Otherwise the request ends after the second one.
    if ((flags & 2) != 0) {
        QX_tcpx_add_display_message(dev, b, M_str_safe(QX_msg_to_string_dev(dev, 93)), 2);
        M_buf_add_str(b, "3C");
    }
    QX_tcpx_add_message_buf(dev, "6K", b);
    M_buf_cancel(b);
    QX_dev_start_timeout(dev, k_entry_ms);
    return NEXT;
}

status_t ke_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    reply     r;
    // Zero means no reply yet, and a negative value means that reading it failed.
    int       g = get_reply(dev, "keyed entry", &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    if (!r.is("6K"))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "keyed entry failed: received response to wrong command");
    if (r.status == '0') {
        // The length field sits at offsets 22 and 23, so at least 24 bytes are needed before it
        // may be read.
        if (r.len <= 23)
            return fail(dev, QX_RESULT_DEVICE_ERROR, "keyed entry failed: response data invalid");
        uint64_t n = 0;
        // Both bytes are checked as digits besides the conversion, so that nothing but two plain
        // digits is accepted as a length.
        if (M_str_to_uint64_ex(r.data + 22, 2, 10, &n, nullptr) != M_STR_INT_SUCCESS || !M_chr_isdigit(r.data[22]) ||
            !M_chr_isdigit(r.data[23]))
            return fail(dev, QX_RESULT_DEVICE_ERROR, "keyed entry failed: couldn't parse card data len from reponse");
        // The account follows the length field directly. A length of "16" therefore needs a reply
        // of at least 40 bytes, and a length of zero is refused.
        if (n == 0 || r.len < 24 + n)
            return fail(dev, QX_RESULT_DEVICE_ERROR, "keyed entry failed: card data missing or truncated");
        char exp[5] = {0};
        // Four characters of expiry at offset 13. The buffer has five bytes to leave room for the
        // terminator.
        M_str_cpy_max(exp, sizeof(exp), r.data + 13, 4);
        char *acct = M_strdup_max(r.data + 24, n);
        M_hash_dict_insert(result_dict(dev), "expdate", exp);
        M_hash_dict_insert(result_dict(dev), "account", acct);
        M_free(acct);
        return NEXT;
    }
    // Cancel and the step back have result codes of their own, so the caller can tell a decision
    // by the user from a device problem. A status without a row ends in the general failure after
    // the loop.
    static constexpr struct {
        char        status;
        QX_result_t code;
        const char *text;
    } k_rows[] = {
        {'1', QX_RESULT_GENERICFAIL, "invalid entry"},
        {'2', QX_RESULT_DEVICE_ERROR, "encryption key not loaded"},
        {'3', QX_RESULT_DEVICE_ERROR, "invalid prompt index"},
        {'4', QX_RESULT_CANCEL, "user cancelled"},
        {'6', QX_RESULT_CORRECTION, "user requests to go back to previous screen"},
        {'7', QX_RESULT_DEVICE_ERROR, "invalid prompt MAC"},
        {'9', QX_RESULT_DEVICE_ERROR, "no TR TID defined"},
    };
    for (const auto &row : k_rows) {
        if (row.status == static_cast<char>(r.status))
            return fail(dev, row.code, "keyed entry failed: %s", row.text);
    }
    return fail(dev, QX_RESULT_DEVICE_ERROR, "keyed entry failed: %s", "unrecognized response code");
}

// ---- PIN ----

status_t pin_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Once the PIN was bypassed in this EMV payment, later requests end successfully without
    // prompting the user again. pin_recv sets the flag.
    if (key_flag(dev, QX_TCPX_KEY_EMV_ACTIVE) && key_flag(dev, QX_TCPX_KEY_PIN_BYPASSED))
        return DONE;
    // Clears the answer of an earlier PIN entry, so that the flag reflects this one alone.
    remove_key(dev, QX_TCPX_KEY_PIN_BACK);
    char acct[13];
    QX_tcpx_pin_account_field(key_str(dev, QX_TCPX_KEY_PIN_ACCOUNT), acct);
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "0400000");
    M_buf_add_str(b, acct);
    M_buf_add_str(b, "S");
    M_buf_add_fill(b, '0', 16);
    M_buf_add_str(b, "PIN=11FF");
    M_buf_add_str(b, M_str_safe(QX_msg_to_string_dev(dev, 80)));
    M_buf_add_byte(b, FS);
    // The last field tells the terminal whether the PIN may be left out. pin_recv asks the same
    // question again before it accepts a bypass.
    M_buf_add_str(b, QX_vega_pin_bypass_allowed(dev) ? "1" : "0");
    QX_tcpx_add_message_buf(dev, "69", b);
    M_buf_cancel(b);
    QX_dev_start_timeout(dev, k_entry_ms);
    return NEXT;
}

status_t pin_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    reply     r;
    int       g = get_reply(dev, "pin entry", &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    if (!r.is("69"))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "received response to wrong command");
    bool emv = key_flag(dev, QX_TCPX_KEY_EMV_ACTIVE);
    switch (r.status) {
        case '0': {
            // The 16 characters of interest start at offset 2 and end at offset 17, so 18 bytes is
            // the shortest valid reply.
            if (r.len <= 17)
                return fail(dev, QX_RESULT_DEVICE_ERROR, "pin entry response truncated or incomplete");
            char pin[17] = {0};
            M_str_cpy_max(pin, sizeof(pin), r.data + 2, 16);
            M_hash_dict_insert(result_dict(dev), "pin", pin);
            QX_dev_log(dev, QX_LOG_INFO, "pin successfully entered");
            return NEXT;
        }
        case '1':
            return fail(dev, QX_RESULT_DEVICE_ERROR, "invalid command or key mgmt mode, or prompt failed MAC");
        case '2': return fail(dev, QX_RESULT_DEVICE_ERROR, "KEK (key encrypting key) not loaded");
        case '3': return fail(dev, QX_RESULT_CANCEL, "canceled");
        case '4':
            // In an EMV payment a step back is not an error: the flow ends normally and leaves
            // PIN_BACK for the EMV logic to act on. Outside EMV the caller learns of it through
            // the CORRECTION result.
            if (emv) {
                put_flag(dev, QX_TCPX_KEY_PIN_BACK, true);
                return NEXT;
            }
            return fail(dev, QX_RESULT_CORRECTION, "user wants to go back to previous screen");
        case '5': return fail(dev, QX_RESULT_TIMEOUT, "timeout");
        case '6':
            // A missing PIN counts as a bypass only in an EMV payment that allows it. In any other
            // case it is a bad PIN.
            if (emv && QX_vega_pin_bypass_allowed(dev)) {
                put_flag(dev, QX_TCPX_KEY_PIN_BYPASSED, true);
                return NEXT;
            }
            return fail(dev, QX_RESULT_BADPIN, "incomplete pin entry");
        default:
            return fail(dev, QX_RESULT_DEVICE_ERROR, "pin entry failed with unknown status code '%c'", r.status);
    }
}

// This and pin_cancel_ack withdraw the PIN prompt when the entry is broken off. Only the ACK is
// awaited for this command, and no reply message is read.
status_t pin_cancel_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_tcpx_add_message_str(dev, "72", "");
    QX_dev_start_timeout(dev, QX_TCPX_CMD_TIMEOUT_MS);
    return NEXT;
}

status_t pin_cancel_ack(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    bool      ok  = true;
    int       r   = QX_tcpx_get_ack(dev, &ok);
    if (!ok)
        return ERROR;
    if (r == 0)
        return WAIT;
    QX_dev_stop_timeout(dev);
    return NEXT;
}

// ---- card removal ----

status_t rc_cancel_send(void *data, uint64_t *)
{
    // Used twice: at the start of the removal flow, to end an earlier wait that may still be
    // active, and in its cleanup, to end the wait begun by rc_request.
    QX_dev_t *dev = dev_of(data);
    card_cmd(dev, 7, 18);
    QX_dev_start_timeout(dev, QX_TCPX_CMD_TIMEOUT_MS);
    return NEXT;
}

status_t rc_cancel_recv(void *data, uint64_t *)
{
    QX_dev_t     *dev    = dev_of(data);
    bool          ok     = true;
    unsigned char reader = 0;
    unsigned char st     = 0;
    M_parser_t   *p      = QX_tcpx_get_card_message(dev, &reader, &st, &ok, "cancel remove card");
    if (!ok)
        return ERROR;
    if (p == nullptr)
        return WAIT;
    M_parser_destroy(p);
    QX_dev_stop_timeout(dev);
    // The answer must come from reader 7 with status 0. At the start of the flow a refusal stops
    // it before a new removal wait is requested.
    if (reader != 7 || st != 0)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "cancel remove card failed");
    return NEXT;
}

status_t rc_request(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The reply to this command comes when the card has been taken out. That can take long, so it
    // is picked up by rc_handle between beeps and display messages, under one time-out of 90
    // seconds.
    card_cmd(dev, 7, 12);
    QX_dev_start_timeout(dev, k_removal_ms);
    put_flag(dev, QX_TCPX_KEY_AWAIT_ACK, true);
    return NEXT;
}

status_t rc_first_delay(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    acked     a   = wait_for_ack(dev);
    if (a == acked::failed)
        return ERROR;
    if (a == acked::wait)
        return WAIT;
    // Gives the user 400 ms to take the card before any message appears. State 8 then waits for
    // the pause to end.
    pause_start(dev, 400);
    *next = 8;
    return NEXT;
}

status_t rc_beep(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    acked     a   = wait_for_ack(dev);
    if (a == acked::failed)
        return ERROR;
    if (a == acked::wait)
        return WAIT;
    // Sets the interval between beeps. rc_handle returns here each time it runs out, until the
    // card is gone or the time-out strikes.
    pause_start(dev, 1250);
    if (QX_tcpx_is_hybrid(dev))
        QX_tcpx_add_message_str(dev, "5B", "55");
    else
        QX_tcpx_add_message_str(dev, "5C", "");
    // Notes that a reply is still due. If the card is taken out first, rc_leftovers uses this to
    // collect it.
    put_flag(dev, QX_TCPX_KEY_BEEP_PENDING, true);
    put_flag(dev, QX_TCPX_KEY_AWAIT_ACK, true);
    *next = 8;
    return NEXT;
}

status_t rc_display(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    acked     a   = wait_for_ack(dev);
    if (a == acked::failed)
        return ERROR;
    if (a == acked::wait)
        return WAIT;
    // The time between the message and the first beep.
    pause_start(dev, 1600);
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "0040");
    QX_tcpx_add_display_message(dev, b, M_str_safe(QX_msg_to_string_dev(dev, 44)), 4);
    QX_tcpx_add_message_buf(dev, "58", b);
    M_buf_cancel(b);
    put_flag(dev, QX_TCPX_KEY_DISPLAY_PENDING, true);
    // Makes rc_handle choose the beep from now on, so the message is sent once and not repeated.
    put_flag(dev, QX_TCPX_KEY_DISPLAY_SHOWN, true);
    put_flag(dev, QX_TCPX_KEY_AWAIT_ACK, true);
    // Reports the waiting state to the caller. rc_leftovers sets it back to 0 when the card is
    // out.
    QX_emvstatus_update(dev, 2);
    *next = 8;
    return NEXT;
}

bool is_beep_reply(const char *cmd) { return M_str_caseeq(cmd, "5B") || M_str_caseeq(cmd, "5C"); }

// A beep or display reply: true when it was one (failed set on a bad status).
bool take_prompt_reply(QX_dev_t *dev, const QX_tcpx_resp_t &hdr, bool *failed)
{
    *failed = false;
    // A false result means the message was neither a beep nor a display reply, and the callers
    // differ in what follows: rc_handle treats it as an error, rc_leftovers drops it. The pending
    // flag is cleared even on a bad status, since the reply itself has arrived.
    if (hdr.kind != QX_TCPX_KIND_GENERIC)
        return false;
    if (is_beep_reply(hdr.cmd)) {
        remove_key(dev, QX_TCPX_KEY_BEEP_PENDING);
        if (hdr.status != '0') {
            fail(dev, QX_RESULT_DEVICE_ERROR, "beep failed");
            *failed = true;
        }
        return true;
    }
    if (M_str_caseeq(hdr.cmd, "58")) {
        remove_key(dev, QX_TCPX_KEY_DISPLAY_PENDING);
        if (hdr.status != '0') {
            fail(dev, QX_RESULT_DEVICE_ERROR, "display failed");
            *failed = true;
        }
        return true;
    }
    return false;
}

status_t rc_handle(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Takes all messages that are already there before looking at the pause, so a card removal is
    // noticed ahead of another beep.
    for (;;) {
        bool           ok = true;
        QX_tcpx_resp_t hdr;
        bool           ack = false;
        M_parser_t    *p   = QX_tcpx_get_any_message(dev, &hdr, &ok, "remove card", true, &ack);
        // The framework ACK of the last command is taken on the way.
        if (ack)
            remove_key(dev, QX_TCPX_KEY_AWAIT_ACK);
        if (!ok) {
            pause_stop(dev);
            // Replaces what is left of the 90 seconds with a short limit, as no more waiting for
            // the user is needed. The same is done on each way out of this loop that ends the
            // removal wait.
            QX_dev_start_timeout(dev, 2000);
            return ERROR;
        }
        if (p == nullptr)
            break;
        M_parser_destroy(p);
        bool failed = false;
        if (hdr.kind == QX_TCPX_KIND_CARD) {
            pause_stop(dev);
            QX_dev_start_timeout(dev, 2000);
            // Only reader 7 with status 0 confirms that the card is out.
            if (hdr.code != 7 || hdr.status != 0)
                return fail(dev, QX_RESULT_DEVICE_ERROR, "remove card failed");
            // The removal reply settles the matter, so an ACK still marked as awaited must not
            // hold up later commands.
            remove_key(dev, QX_TCPX_KEY_AWAIT_ACK);
            *next = 9;
            return NEXT;
        }
        if (!take_prompt_reply(dev, hdr, &failed)) {
            pause_stop(dev);
            QX_dev_start_timeout(dev, 2000);
            return fail(dev, QX_RESULT_DEVICE_ERROR, "remove card failed: received incorrect message response");
        }
        if (failed) {
            pause_stop(dev);
            QX_dev_start_timeout(dev, 2000);
            return ERROR;
        }
    }
    // Once the pause is over the next step is chosen. The usual course is the message after 400
    // ms, the first beep 1600 ms later and then a beep every 1250 ms.
    if (pause_running(dev))
        return WAIT;
    *next = key_flag(dev, QX_TCPX_KEY_DISPLAY_SHOWN) ? 6 : 7;
    return NEXT;
}

status_t rc_leftovers(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_emvstatus_update(dev, 0);
    // The card can be taken out while a beep or display reply is still on its way. Those replies
    // are collected here, because otherwise the next flow would find them in front of its own
    // answers.
    while (key_flag(dev, QX_TCPX_KEY_BEEP_PENDING) || key_flag(dev, QX_TCPX_KEY_DISPLAY_PENDING)) {
        bool           ok = true;
        QX_tcpx_resp_t hdr;
        M_parser_t    *p = QX_tcpx_get_any_message(dev, &hdr, &ok, "beep", true, nullptr);
        if (!ok)
            return ERROR;
        if (p == nullptr) {
            // Still awaited: the time-out keeps its interval.
            QX_dev_start_timeout(dev, 2000);
            return WAIT;
        }
        M_parser_destroy(p);
        bool failed = false;
        // Unrelated messages are skipped, as the removal itself has already succeeded.
        if (!take_prompt_reply(dev, hdr, &failed))
            continue;
        if (failed)
            return ERROR;
    }
    QX_dev_stop_timeout(dev);
    return NEXT;
}

} // namespace

extern "C" {

// Turns a swipe payload into "trackdata" text. The layout is track 2 length, track 2, track 1
// status, track 1 length, track 1. For example, 02 01 0D 00 01 22 yields "%B?;1=?". Failures are
// logged here and reported as false.
bool QX_tcpx_parse_msr(QX_dev_t *dev, const unsigned char *data, size_t len, unsigned char status)
{
    if (status != 0) {
        const char *why = nullptr;
        switch (status) {
            case 1: why = "parity error"; break;
            case 2: why = "LRC error"; break;
            case 3: why = "unknown first character"; break;
            case 4: why = "end of track not found"; break;
            case 250: why = "no MSR reader on device"; break;
            default: break;
        }
        if (why != nullptr)
            QX_tcpx_log_error(dev, QX_RESULT_BADREAD, "swipe failed: %s", why);
        else
            QX_tcpx_log_error(dev, QX_RESULT_BADREAD, "swipe failed with unrecognized status code (0x%02X)", status);
        return false;
    }
    if (len <= 3) {
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment start failed: invalid swipe response");
        return false;
    }
    size_t at = 0;
    size_t l2 = data[at++];
    // Compares with the bytes that remain rather than adding to the offset. The check above
    // guarantees that at least three are left here.
    if (len - at < l2) {
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment start failed: track2 data truncated in swipe response");
        return false;
    }
    const unsigned char *t2 = data + at;
    at += l2;
    size_t s1 = 0;
    size_t l1 = 0;
    // Track 1 is optional. Without its two leading bytes, status and length both stay 0 and the
    // track is left out.
    if (len - at > 1) {
        s1 = data[at++];
        l1 = data[at++];
    }
    if (len - at < l1) {
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment start failed: track1 data truncated in swipe response");
        return false;
    }
    const unsigned char *t1 = data + at;
    M_buf_t             *b  = M_buf_create();
    // A bad track 1 status drops that track alone, and the swipe still succeeds with track 2.
    if (l1 != 0 && s1 == 0) {
        M_buf_add_byte(b, '%');
        // Track 1 characters arrive as 6-bit values, and adding 0x20 gives ASCII: 0x22 becomes
        // 'B'. The start and end sentinels are not part of the input and are added around them.
        for (size_t i = 0; i < l1; i++)
            M_buf_add_byte(b, static_cast<unsigned char>(t1[i] + 0x20));
        M_buf_add_byte(b, '?');
    }
    if (l2 != 0) {
        M_buf_add_byte(b, ';');
        // Track 2 uses 4-bit values with an offset of 0x30: 0x01 becomes '1' and 0x0D becomes the
        // separator '=' that set_hybrid_fallback looks for.
        for (size_t i = 0; i < l2; i++)
            M_buf_add_byte(b, static_cast<unsigned char>(t2[i] + 0x30));
        M_buf_add_byte(b, '?');
    }
    char *t = M_buf_finish_str(b, nullptr);
    M_hash_dict_insert(result_dict(dev), "trackdata", t);
    M_free(t);
    return true;
}

// Produces the twelve account digits to the left of the check digit. "1234567890123456" gives
// "456789012345", and the short "12345" gives "000000001234".
void QX_tcpx_pin_account_field(const char *account, char out[13])
{
    char   padded[14];
    size_t n = M_str_len(account);
    if (n > 13) {
        account += n - 13;
        n = 13;
    }
    // Padding to 13 digits puts the check digit at index 12 whatever the length, so copying the
    // first twelve leaves it out. The array is not terminated and must not be used as a string.
    M_mem_set(padded, '0', 13 - n);
    M_mem_copy(padded + 13 - n, account, n);
    M_mem_copy(out, padded, 12);
    out[12] = '\0';
    // The local copy holds account digits, so it is wiped before the stack is released.
    M_mem_set(padded, 0, sizeof(padded));
}

M_state_machine_t *QX_tcpx_flow_payment_start(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "payment start", k_flags);
    add(m, 1, "set remove card prompt", ps_remove_prompt);
    add(m, 2, "receive remove card prompt ack", ps_remove_prompt_ack);
    add_sub(m, 3, "start waiting for tap", QX_tcpx_flow_emv_cless_start(), pre_tap);
    // The card wait is a machine of its own, so its state numbers and its cleanup stay apart from
    // those of the payment start.
    M_state_machine_t *w = M_state_machine_create(0, "wait for card present", k_flags);
    add_wait_for_card(w);
    add_sub(m, 4, "wait for card presentation", w);
    add(m, 5, "branch by action", ps_branch);
    // post_end finishes the payment after either EMV flow, so state 8 is reached only through the
    // swipe branch of ps_branch.
    add_sub(m, 6, "start contact EMV", QX_tcpx_flow_emv_contact_start(), nullptr, post_end);
    add_sub(m, 7, "continue contactless EMV", QX_tcpx_flow_emv_continue(), nullptr, post_end);
    add(m, 8, "flush any remaining writes", ps_flush);
    return m;
}

// Swipe-only variant without a prompt or any other reader. It needs just the short cleanup,
// because nothing else is armed.
M_state_machine_t *QX_tcpx_flow_payment_start_swipe_inserted(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "wait for card present", k_flags);
    add(m, 9, "starting entry timer", wc_timer);
    add(m, 10, "requesting wait for mag swipe (remove card)", wc_swipe, entry_cleanup(false));
    add(m, 14, "receiving payment action", wc_take);
    add(m, 8, "flush any remaining writes", ps_flush);
    return m;
}

// The continuation runs only if the first part left "needcontinue" in the result. pre_needcontinue
// checks and removes it.
M_state_machine_t *QX_tcpx_flow_payment_begin(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "begin emv transaction", k_flags);
    add_sub(m, 1, "starting payment", QX_tcpx_flow_payment_start());
    add_sub(m, 2, "continuing payment", QX_tcpx_flow_emv_continue(), pre_needcontinue);
    return m;
}

M_state_machine_t *QX_tcpx_flow_keyed(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "get user input", k_flags);
    // The cleanup is tied to the sending state, so the input form is withdrawn when the entry
    // breaks off after the request.
    add(m, 1, "requesting keyed card data", ke_send, sub_cleanup(3, "cancel", QX_tcpx_flow_cancel_input()));
    add(m, 2, "receiving keyed card data", ke_recv);
    return m;
}

M_state_machine_t *QX_tcpx_flow_pin(void)
{
    M_state_machine_t         *m = M_state_machine_create(0, "pin entry", k_flags);
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "pin entry cleanup", k_flags);
    // The lambda only adapts the signature: cleanup states get a reason argument that the shared
    // functions do not take.
    M_state_machine_cleanup_insert_state(c, 1, 0, "requesting pin entry cancel",
                                         [](void *d, M_state_machine_cleanup_reason_t, uint64_t *n) {
                                             return pin_cancel_send(d, n);
                                         },
                                         nullptr, nullptr);
    M_state_machine_cleanup_insert_state(c, 2, 0, "receiving pin entry ack",
                                         [](void *d, M_state_machine_cleanup_reason_t, uint64_t *n) {
                                             return pin_cancel_ack(d, n);
                                         },
                                         nullptr, nullptr);
    add(m, 3, "requesting pin entry", pin_send, c);
    add(m, 4, "receiving pin entry", pin_recv);
    return m;
}

// States 2 and 3 end an older removal wait, and 4 starts a new one. State 8 is the hub: it sends
// the flow to 7 for the message, to 6 for beeps and to 9 once the card is out, and 6 and 7 return
// to it. The cleanup is tied to state 4, since before that there is no new wait to cancel.
M_state_machine_t *QX_tcpx_flow_remove_card(void)
{
    M_state_machine_t         *m = M_state_machine_create(0, "remove card", k_flags);
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "cleanup", k_flags);
    M_state_machine_cleanup_insert_state(c, 10, 0, "Requesting cancel of wait for card removal",
                                         [](void *d, M_state_machine_cleanup_reason_t, uint64_t *n) {
                                             return rc_cancel_send(d, n);
                                         },
                                         nullptr, nullptr);
    M_state_machine_cleanup_insert_state(c, 11, 0, "Receiving cancel of wait for card removal",
                                         [](void *d, M_state_machine_cleanup_reason_t, uint64_t *n) {
                                             return rc_cancel_recv(d, n);
                                         },
                                         nullptr, nullptr);
    add(m, 2, "Requesting cancel of wait for card removal", rc_cancel_send);
    add(m, 3, "Receiving cancel of wait for card removal", rc_cancel_recv);
    add(m, 4, "Requesting card removal", rc_request, c);
    add(m, 5, "Starting timer for display delay", rc_first_delay);
    add(m, 6, "Requesting beep", rc_beep);
    add(m, 7, "Displaying remove card message", rc_display);
    add(m, 8, "Handling remove card / beep / display responses", rc_handle);
    add(m, 9, "Handling any leftover beep / display responses", rc_leftovers);
    return m;
}

} // extern "C"
