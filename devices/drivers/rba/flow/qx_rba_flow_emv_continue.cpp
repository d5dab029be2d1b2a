// EMV continue and completion of the RBA and UPP drivers: cardholder
// verification steps, required tags, payment type and amount up to the
// authorisation request, then the host's answer to the card and the final
// outcome.
#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/tlv.h>

namespace zorvane::rba::card {

namespace {

// State ids of "EMV continue" (the UPP machine has no CVM-limit states).
enum : uint64_t {
    // The order matters, not just the names: a method that returns NEXT without writing next goes
    // on to the state after its own. c_set_tags therefore reaches its reply state by position, and
    // writes next only when it wants to skip it.
    C_START = 1,
    C_START_WAIT,
    C_SET_CVM,
    C_SET_CVM_PROCESS,
    C_RESUME,
    C_RESUME_PROCESS,
    C_SET_TAGS,
    C_SET_TAGS_PROCESS,
    C_PAYMENT_TYPE,
    C_PAYMENT_TYPE_PROCESS,
    C_AMOUNT,
    C_RESUME2,
    C_EMV_PROCESS,
    C_EMV_STOP,
    C_REMOVE
};

// P_AUTH_RESP_PROCESS is the hub: the two states after it send one command each and return to it
// by writing next.
enum : uint64_t { P_START = 1, P_AUTH_RESP, P_AUTH_RESP_PROCESS, P_AUTH_RESUME, P_QUICK_REMOVE };

// Builds the 33.09 command: a fixed head, the command letter and the tag list, each followed by
// FS. A null tag list still leaves its empty field, so "R" is sent as head, FS, R, FS, FS. The
// buffer is handed to send_buf and not released here.
void send_33_09(QX_dev_t *dev, const char *cmd, const char *tags)
{
    M_buf_t *msg = M_buf_create();
    M_buf_add_str(msg, "33.09.0000");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, cmd);
    M_buf_add_byte(msg, FS);
    if (tags != nullptr)
        M_buf_add_str(msg, tags);
    M_buf_add_byte(msg, FS);
    send_buf(dev, msg);
}

QX_result_t decode_icc(QX_dev_t *dev, std::string_view tags, bool cless_post, bool merge, bool only_non_empty,
                       char *err, size_t err_len)
{
    // The parser reads the caller's bytes without copying them, so the message behind tags has to
    // stay alive until this method returns.
    M_parser_t *p   = M_parser_create_const(reinterpret_cast<const unsigned char *>(tags.data()), tags.size(), 0);
    char       *tlv = nullptr;
    QX_result_t r   = tags_to_tlv(dev, var(dev), p, &tlv, nullptr, cless_post, err, err_len);
    M_parser_destroy(p);
    // Whether something is stored depends on the converted text, not on r. With only_non_empty
    // set, an empty conversion leaves the card data already stored alone, which matters most when
    // merge is false and the store would be replaced.
    if (tlv != nullptr && (*tlv != '\0' || !only_non_empty))
        QX_icc_set(dev, tlv, merge);
    M_free(tlv);
    return r;
}

// A purchase on a contact card below the no-CVM limit of its AID.
bool below_nocvm(QX_dev_t *dev)
{
    if (key_bool(dev, QX_RBA_PARAM_CLESS) || key_uint(dev, QX_RBA_PARAM_TRANTYPE) != 1 || dev->load == nullptr)
        return false;
    char aid[64] = {0};
    if (QX_icc_get_aid(key_str(dev, QX_RBA_PARAM_ICC), aid, sizeof(aid)) <= 0)
        return false;
    int64_t limit = QX_load_get_nocvm_amount(dev->load, aid, true);
    // The test for a positive limit comes first because the cast would turn a negative one into a
    // huge number. The amount must be strictly lower: with a limit of 2500, 2499 qualifies and
    // 2500 doesn't.
    return limit > 0 && key_uint(dev, QX_RBA_PARAM_AMOUNT) < static_cast<uint64_t>(limit);
}

// 33.05, the final outcome, during continue.
status_t cont_33_05(QX_dev_t *dev, std::string_view d)
{
    // NEXT without a new target makes c_emv_process keep waiting, so after a stop the machine ends
    // with the card's removal and not with this message. The tags of the stopped transaction
    // aren't decoded.
    if (key_bool(dev, QX_RBA_PARAM_EMV_STOP)) {
        // The end of the transaction the driver stopped.
        result_settled(dev);
        return NEXT;
    }
    std::string_view tags;
    tie              k = tie::own;
    // passed leaves the message alone and the wait goes on; failed ends the machine. Only used
    // goes on to the decoding below, with k telling whether the result is surely this
    // transaction's own.
    switch (take_result(dev, d, false, "emv continue", &tags, &k)) {
        case taken::passed: return WAIT;
        case taken::failed: return ERROR;
        case taken::used: break;
    }
    char        err[256] = {0};
    // A copy of the card data as it was before decode_icc merges new tags into it. It is taken
    // only in the unsure case, where fail_safe receives it; on the other path it is released, and
    // a null pointer is harmless there.
    char       *before   = k == tie::unsure ? M_strdup(res_get(dev, "icc")) : nullptr;
    QX_result_t r        = decode_icc(dev, tags, false, true, true, err, sizeof(err));
    if (k == tie::unsure && r == QX_RESULT_SUCCESS) {
        fail_safe(dev, "emv continue", before);
        return ERROR;
    }
    M_free(before);
    // Read before the key is deleted, because the return value below still depends on it.
    bool        cless    = key_bool(dev, QX_RBA_PARAM_CLESS);
    key_del(dev, QX_RBA_PARAM_CLESS);
    key_del(dev, QX_RBA_PARAM_EMV_ACTIVE);
    set_result_text(dev, r, err);
    // A contactless payment that decoded well is complete here. A contact card, or a decoding
    // error, returns NEXT, and the caller decides how to wait for the card to leave.
    return r == QX_RESULT_SUCCESS && cless ? DONE : NEXT;
}

// Reads one 33 message: two digits of sub type, a dot, then the body. The caller sets next
// beforehand, and a branch here overwrites it only when it wants a certain state. WAIT means the
// message brought nothing usable.
status_t cont_33(QX_dev_t *dev, std::string_view t, uint64_t *next)
{
    uint64_t sub = 0;
    if (!digits_at(t, 0, 2, &sub) || t.size() < 3 || t[2] != '.')
        return WAIT;
    std::string_view d  = t.substr(3);
    // Starting at 99 keeps a body without two leading digits from looking like status 00; ok is
    // true for 00 alone.
    uint64_t         st = 99;
    bool             ok = digits_at(d, 0, 2, &st) && st == 0;
    switch (sub) {
        case 1: {
            if (!ok) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
                return ERROR;
            }
            // The step letter is the 35th character of the body. A shorter body gives a null
            // character, which matches none of the letters below and so ends in the resume branch.
            char step = d.size() > 34 ? d[34] : '\0';
            QX_dev_log(dev, QX_LOG_INFO, "EMV transaction on step (%c)", step);
            *next = C_RESUME2;
            if (step == 'N' || step == 'O') {
                QX_emvstatus_update(dev, 1);
            } else if (step == 'P') {
                QX_emvstatus_update(dev, 0);
            } else if (step == 'H') {
                uint64_t tt   = key_uint(dev, QX_RBA_PARAM_TRANTYPE);
                // Transaction types 5 to 8 are stopped at this step on both families; type 2 is
                // stopped only on RBA and only when it isn't debit. So type 6 goes to C_EMV_STOP
                // on either, while type 2 on UPP goes on to C_RESUME.
                bool     stop = (tt >= 5 && tt <= 8) ||
                            (!is_upp(dev) && tt == 2 && !key_bool(dev, QX_RBA_PARAM_ISDEBIT));
                if (stop) {
                    QX_dev_log(dev, QX_LOG_INFO, "EMV transaction step (%c) stopping transaction", step);
                    *next = C_EMV_STOP;
                } else {
                    *next = is_upp(dev) ? C_RESUME : C_SET_CVM;
                }
            } else {
                QX_dev_log(dev, QX_LOG_INFO, "EMV transaction stopped on incorrect step (%c)... resuming", step);
            }
            return NEXT;
        }
        case 3: {
            if (!ok) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Could not get EMV transaction data");
                return ERROR;
            }
            std::string_view tags;
            tie              k = tie::own;
            switch (take_result(dev, d, true, "emv continue", &tags, &k)) {
                case taken::passed: return WAIT;
                case taken::failed: return ERROR;
                case taken::used: break;
            }
            char        err[256] = {0};
            char       *before   = k == tie::unsure ? M_strdup(res_get(dev, "icc")) : nullptr;
            QX_result_t r        = decode_icc(dev, tags, true, true, true, err, sizeof(err));
            // A decoding error is recorded but doesn't end the machine: NEXT lets it go on to its
            // usual end. This test comes before the tie check, so an unsure result takes the
            // fail_safe path only when its tags could be decoded.
            if (r != QX_RESULT_SUCCESS) {
                M_free(before);
                set_result_text(dev, r, err);
                return NEXT;
            }
            if (k == tie::unsure) {
                fail_safe(dev, "emv continue", before);
                return ERROR;
            }
            // Ends the continue phase with the request for the host: the caller is told to go
            // online and that a completion has to follow.
            res_set(dev, "needcomplete", "yes");
            res_set(dev, "goonline", "yes");
            return DONE;
        }
        case 5: return cont_33_05(dev, d);
        // The answer to a 33.09 command. Its status isn't read, and next keeps what the caller put
        // there.
        case 9: return NEXT;
        default:
            QX_dev_log(dev, QX_LOG_INFO, "Unexpected 33 sub type %lld", static_cast<long long>(sub));
            return WAIT;
    }
}

status_t c_start(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // What the terminal sent since the card reading is read here.
    QX_dev_keep_pending_messages(dev, false);
    // Replaces the stored card data with what the card reading left, or with nothing, so that the
    // merges in cont_33 start from this card and not from an earlier transaction.
    QX_icc_set(dev, key_str(dev, QX_RBA_PARAM_ICC) != nullptr ? key_str(dev, QX_RBA_PARAM_ICC) : "", false);
    if (key_bool(dev, QX_RBA_PARAM_QUICK_CHIP) || key_bool(dev, QX_RBA_PARAM_CLESS))
        res_set(dev, "ignore_complete_rsp", "yes");
    // Picks the state to use when no waiting message says otherwise. The later test wins: RBA
    // firmware below 160000 goes straight to the tags, but a quick chip payment goes to the
    // payment type whatever the family or firmware.
    uint64_t dflt = C_START_WAIT;
    if (!is_upp(dev) && priv(dev)->firmware < 160000)
        dflt = C_SET_TAGS;
    if (key_bool(dev, QX_RBA_PARAM_QUICK_CHIP))
        dflt = C_PAYMENT_TYPE;
    *next        = dflt;
    status_t out = NEXT;
    message  m;
    // Drains what has queued up. next is set back to the default before each 33 message, so a
    // target chosen by an earlier message doesn't outlive it, and the last one decides where to
    // go. DONE and ERROR leave at once.
    while (next_message(dev, &m)) {
        std::string_view t = m.text();
        if (m.id == 33) {
            *next = dflt;
            out   = cont_33(dev, t, next);
            if (out == DONE || out == ERROR)
                return out;
        } else if (m.id == 9) {
            result_settled(dev);
            fail(dev, QX_RESULT_CARDREMOVED, "Card removed");
            return ERROR;
        } else if (m.id != 11) {
            log_unexpected(dev, m.id, t.size(), false);
        }
    }
    if (out == WAIT) {
        // Nothing usable yet: wait for the terminal's step.
        *next = C_START_WAIT;
        out   = NEXT;
    }
    // C_START_WAIT sends nothing and so starts no timer for its first wait. The other targets
    // start their own when they send.
    if (*next == C_START_WAIT)
        QX_dev_start_timeout(dev, 90000);
    return out;
}

// The next 33 answer (NEXT), none yet (WAIT), or the card left the reader
// (ERROR, CARDREMOVED): a 09 ends the wait at once. Other messages are
// logged and dropped.
status_t take_33(QX_dev_t *dev, message *m)
{
    while (next_message(dev, m)) {
        if (m->id == 33)
            return NEXT;
        if (m->id == 9) {
            // The timer is stopped here only for a removed card. On NEXT that is left to the
            // caller, and on WAIT it must keep running so that the wait stays bounded.
            QX_dev_stop_timeout(dev);
            result_settled(dev);
            fail(dev, QX_RESULT_CARDREMOVED, "Card removed");
            return ERROR;
        }
        log_unexpected(dev, m->id, m->text().size(), false);
    }
    return WAIT;
}

status_t c_start_wait(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    for (;;) {
        status_t got = take_33(dev, &m);
        if (got != NEXT)
            return got;
        QX_dev_stop_timeout(dev);
        status_t s = cont_33(dev, m.text(), next);
        if (s != WAIT)
            return s;
        // The message was consumed but settled nothing, so the wait begins again with a full
        // period.
        QX_dev_start_timeout(dev, 90000);
    }
}

status_t c_set_cvm(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Debit payments and those not below the limit need no change here and go directly to
    // C_RESUME, past the reply state.
    if (key_bool(dev, QX_RBA_PARAM_ISDEBIT) || !below_nocvm(dev)) {
        *next = C_RESUME;
        return NEXT;
    }
    // Tag 9F33 with a length of 3 bytes and its value as six hex digits. c_set_tags sends the same
    // tag under the same below_nocvm condition, so the two strings should be changed together.
    send_33_09(dev, "T", "T9F33:03:h6008C8");
    QX_dev_start_timeout(dev, 5000);
    return NEXT;
}

// Serves the three command states that need nothing but an acknowledgement. The next 33 message
// counts as the answer whatever its content, and the machine moves on by position.
status_t c_wait_33(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    status_t  got = take_33(dev, &m);
    if (got != NEXT)
        return got;
    QX_dev_stop_timeout(dev);
    return NEXT;
}

// Used for both C_RESUME and C_RESUME2. It must not write next: by position the first leads to
// C_RESUME_PROCESS and the second to C_EMV_PROCESS.
status_t c_resume(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    send_33_09(dev, "R", nullptr);
    QX_dev_start_timeout(dev, 5000);
    return NEXT;
}

status_t c_set_tags(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (key_bool(dev, QX_RBA_PARAM_ISDEBIT)) {
        *next = C_PAYMENT_TYPE;
        return NEXT;
    }
    const char *tags = nullptr;
    uint64_t    tt   = key_uint(dev, QX_RBA_PARAM_TRANTYPE);
    // The branches can't compete, since below_nocvm holds only for transaction type 1. Types 2 and
    // 6 to 9 set tag 9C to 20, type 4 sets it to 30, and the rest leave tags null, which skips the
    // command and its reply state.
    if (below_nocvm(dev))
        tags = "T9F33:03:h6008C8";
    else if (tt == 2 || (tt >= 6 && tt <= 9))
        tags = "T9C:01:h20";
    else if (tt == 4)
        tags = "T9C:01:h30";
    if (tags == nullptr) {
        *next = C_PAYMENT_TYPE;
        return NEXT;
    }
    send_33_09(dev, "T", tags);
    QX_dev_start_timeout(dev, 5000);
    return NEXT;
}

status_t c_payment_type(void *data, uint64_t *)
{
    QX_dev_t *dev   = dev_of(data);
    bool      debit = key_bool(dev, QX_RBA_PARAM_ISDEBIT);
    // RBA model 4096 is sent type B even for debit. Only the local copy changes; the stored debit
    // flag stays as it was for the other states.
    if (!is_upp(dev) && priv(dev)->model == 4096)
        debit = false;
    M_buf_t *msg = M_buf_create();
    // The amount is padded with zeros to nine digits: 1250 without debit gives "04.1B000001250".
    M_bprintf(msg, "04.1%c%09llu", debit ? 'A' : 'B',
              static_cast<unsigned long long>(key_uint(dev, QX_RBA_PARAM_AMOUNT)));
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 5000);
    return NEXT;
}

// A removed card before the final outcome or any recorded failure.
void note_removed(QX_dev_t *dev)
{
    // A chip transaction the driver stopped itself keeps what it recorded.
    if (key_bool(dev, QX_RBA_PARAM_EMV_ACTIVE) && !key_bool(dev, QX_RBA_PARAM_EMV_STOP) &&
        (dev->result == QX_RESULT_NONE || dev->result == QX_RESULT_SUCCESS))
        fail(dev, QX_RESULT_CARDREMOVED, "Card removed");
}

status_t c_payment_type_process(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    while (next_message(dev, &m)) {
        std::string_view t = m.text();
        if (m.id == 4) {
            QX_dev_stop_timeout(dev);
            uint64_t st = 0;
            // Only a leading 0 is success. st starts at 0, so an answer without a digit fails too,
            // but is reported with the number 0.
            if (digits_at(t, 0, 1, &st) && st == 0)
                return NEXT;
            fail(dev, QX_RESULT_DEVICE_ERROR, "Setting payment type failure: %llu", static_cast<unsigned long long>(st));
            return ERROR;
        }
        // The terminal may give the final outcome instead of answering the payment type. Only sub
        // type 05 is taken here; other 33 messages fall through to the log and the wait goes on.
        if (m.id == 33 && t.size() >= 3 && t.substr(0, 3) == "05.") {
            QX_dev_stop_timeout(dev);
            const status_t s = cont_33_05(dev, t.substr(3));
            if (s == DONE)
                return DONE;
            if (s == WAIT) {
                // Another transaction's: the answer is still awaited.
                QX_dev_start_timeout(dev, 90000);
                continue;
            }
            // Reached for NEXT and for ERROR alike: the transaction is over, so setting the amount
            // would be pointless and only the removal of the card is left. A failure recorded on
            // the way stays in the device result.
            QX_emvstatus_update(dev, 2);
            *next = C_REMOVE;
            return NEXT;
        }
        if (m.id == 9) {
            QX_dev_stop_timeout(dev);
            result_settled(dev);
            // Must come before the jump to C_REMOVE, whose normal end counts as DONE; the removal
            // is visible to the caller only through the result recorded here.
            note_removed(dev);
            QX_emvstatus_update(dev, 2);
            *next = C_REMOVE;
            return NEXT;
        }
        log_unexpected(dev, m.id, t.size(), false);
        QX_dev_start_timeout(dev, 90000);
    }
    return WAIT;
}

// Jumps over C_RESUME2, which is entered only when a 33.01 message asks for it. The timer is
// started here because C_EMV_PROCESS sends nothing itself and would otherwise wait without a
// limit.
status_t c_amount_post(void *data, status_t sub, uint64_t *next)
{
    if (sub != NEXT && sub != DONE)
        return sub;
    QX_dev_start_timeout(dev_of(data), 150000);
    *next = C_EMV_PROCESS;
    return NEXT;
}

status_t c_emv_process(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    while (next_message(dev, &m)) {
        // Each message stops the timer, so each branch that keeps waiting has to start it again
        // before it continues.
        QX_dev_stop_timeout(dev);
        std::string_view t = m.text();
        switch (m.id) {
            case 9:
                // The card left before the outcome: never a success without one.
                result_settled(dev);
                note_removed(dev);
                return ERROR;
            case 11: QX_dev_start_timeout(dev, 90000); continue;
            case 33: {
                *next      = C_EMV_PROCESS;
                status_t s = cont_33(dev, t, next);
                if (s == WAIT) {
                    QX_dev_start_timeout(dev, 150000);
                    continue;
                }
                if (s == NEXT) {
                    QX_dev_start_timeout(dev, 90000);
                    // next was set to this state before the call, so an unchanged value means that
                    // cont_33 asked for no move, as after a 33.09 answer. Returning NEXT then
                    // would gain nothing; the loop just reads on.
                    if (*next == C_EMV_PROCESS)
                        continue;
                    return NEXT;
                }
                return s;
            }
            default:
                log_unexpected(dev, m.id, t.size(), false);
                QX_dev_start_timeout(dev, 150000);
                continue;
        }
    }
    return WAIT;
}

status_t c_emv_stop(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Set before the command goes out, so that cont_33_05 and note_removed already know about the
    // stop when the terminal reacts. Without the explicit target below, the machine would go on to
    // C_REMOVE by position and leave the outcome unread.
    key_set_bool(dev, QX_RBA_PARAM_EMV_STOP, true);
    send_33_09(dev, "A", nullptr);
    QX_dev_start_timeout(dev, 5000);
    *next = C_EMV_PROCESS;
    return NEXT;
}

status_t c_remove_post(void *, status_t sub, uint64_t *)
{
    return sub == NEXT || sub == DONE ? DONE : sub;
}

// ---- completion ---------------------------------------------------------------

status_t comp_33(QX_dev_t *dev, std::string_view t, uint64_t *next)
{
    uint64_t sub = 0;
    if (!digits_at(t, 0, 2, &sub) || t.size() < 3 || t[2] != '.')
        return WAIT;
    std::string_view d     = t.substr(3);
    uint64_t         st    = 99;
    bool             ok    = digits_at(d, 0, 2, &st) && st == 0;
    bool             cless = key_bool(dev, QX_RBA_PARAM_CLESS);
    status_t         out   = WAIT;
    switch (sub) {
        case 9:
            if (!ok) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Could not get resume transaction");
                return ERROR;
            }
            *next = P_AUTH_RESP_PROCESS;
            out   = NEXT;
            break;
        case 5: {
            std::string_view tags;
            tie              k = tie::own;
            switch (take_result(dev, d, false, "emv complete", &tags, &k)) {
                case taken::passed: return WAIT;
                case taken::failed: return ERROR;
                case taken::used: break;
            }
            // With quick remove the final tags are not taken over. Otherwise they replace the
            // stored card data, as merge is false here, where the continue phase adds to it. A
            // decoding error is recorded, yet the completion still goes on.
            if (!key_bool(dev, QX_RBA_PARAM_QUICK_REMOVE)) {
                char        err[256] = {0};
                char       *before   = k == tie::unsure ? M_strdup(res_get(dev, "icc")) : nullptr;
                QX_result_t r        = decode_icc(dev, tags, false, false, true, err, sizeof(err));
                if (r == QX_RESULT_SUCCESS && k == tie::unsure) {
                    fail_safe(dev, "emv complete", before);
                    return ERROR;
                }
                M_free(before);
                if (r != QX_RESULT_SUCCESS)
                    set_result_text(dev, r, err);
            }
            out = NEXT;
            break;
        }
        case 1: {
            if (!ok) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
                return ERROR;
            }
            char step = d.size() > 34 ? d[34] : '\0';
            *next     = P_AUTH_RESUME;
            // Step U is answered with the quick remove command; each other letter, or a body too
            // short to hold one, only gets a resume.
            if (step == 'U') {
                *next = P_QUICK_REMOVE;
                if (!cless)
                    QX_emvstatus_update(dev, 2);
            } else {
                QX_dev_log(dev, QX_LOG_INFO, "EMV transaction stopped on incorrect step (%c)... resuming", step);
            }
            out = NEXT;
            break;
        }
        default:
            QX_dev_log(dev, QX_LOG_INFO, "Unexpected 33 sub type %lld", static_cast<long long>(sub));
            out = WAIT;
            break;
    }
    // For a contactless card the outcome of the switch is overridden: any message that gets this
    // far ends the completion, even an unexpected sub type. The early returns above, for failures
    // and for results of another transaction, are not affected.
    return cless ? DONE : out;
}

status_t comp_09(QX_dev_t *dev)
{
    // The card left: the terminal's chip transaction is over.
    result_settled(dev);
    // Card data among the results shows that an outcome was recorded, which separates a card taken
    // out at the right time from one taken out too early.
    if (res_get(dev, "icc") != nullptr) {
        // The card has left after the outcome: the chip transaction is over.
        key_del(dev, QX_RBA_PARAM_CLESS);
        key_del(dev, QX_RBA_PARAM_EMV_ACTIVE);
        return DONE;
    }
    fail(dev, QX_RESULT_CARDREMOVED, "Card removed");
    return ERROR;
}

// Looks first at what arrived between the two phases, since the terminal may already have finished
// or lost the card. With nothing waiting, NEXT leads by position to P_AUTH_RESP and the host's
// answer is sent.
status_t p_start(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    QX_dev_keep_pending_messages(dev, false);
    status_t out = NEXT;
    message  m;
    while (next_message(dev, &m)) {
        std::string_view t = m.text();
        if (m.id == 33) {
            *next = P_AUTH_RESP;
            out   = comp_33(dev, t, next);
        } else if (m.id == 9) {
            out = comp_09(dev);
        } else if (m.id != 11) {
            log_unexpected(dev, m.id, t.size(), false);
            // Skips the test below, so that a message without meaning here doesn't touch the
            // status left by an earlier one.
            continue;
        } else {
            continue;
        }
        if (out == DONE || out == ERROR)
            return out;
    }
    if (out == WAIT) {
        *next = P_AUTH_RESP;
        out   = NEXT;
    }
    return out;
}

status_t p_auth_resp(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_buf_t    *msg = M_buf_create();
    const char *icc = key_str(dev, QX_RBA_PARAM_COMPLETE_ICC);
    M_buf_add_str(msg, "33.04.0000");
    if (icc != nullptr && *icc != '\0') {
        char           err[256] = {0};
        M_hash_dict_t *tlv      = M_tlv_parse_tlv(icc, err, sizeof(err));
        char          *out      = nullptr;
        if (tlv != nullptr) {
            // A response code of 3535 in tag 8A is rewritten to 3035 before the card sees it;
            // other values pass unchanged. The data has to be parsed and written out again for
            // this, which also rejects malformed host data.
            const char *rc = M_tlv_tag_get_data_raw(tlv, "8A");
            if (rc != nullptr && M_str_caseeq(rc, "3535"))
                M_tlv_tag_insert_binary(tlv, "8A", "3035", err, sizeof(err));
            char *again = M_tlv_output_tlv(nullptr, tlv, err, sizeof(err));
            M_hash_dict_destroy(tlv);
            if (again != nullptr) {
                size_t len = 0;
                // The filter names the four tags that may go to the card: 8A, 91, 71 and 72.
                // Whatever else the host sent stays out of the message.
                out = is_upp(dev) ? QX_dev_upp_tlv_to_upp_tags(again, "*8A|91|71|72", &len, err, sizeof(err))
                                  : QX_dev_rba_tlv_to_rba_tags(again, "*8A|91|71|72", &len, err, sizeof(err));
                M_free(again);
            }
        }
        // Covers each way the conversion can fail, from parsing to the final tag format. Nothing
        // has been sent yet, so the message is dropped and the error text, if there is one, is
        // reported.
        if (out == nullptr) {
            M_buf_cancel(msg);
            fail(dev, QX_RESULT_GENERICFAIL, "%s", err[0] != '\0' ? err : "Could not convert host chip data");
            return ERROR;
        }
        // Without host data, or when the filter leaves nothing, the message is just the head and a
        // closing FS; no empty tag field is added.
        if (*out != '\0') {
            M_buf_add_byte(msg, FS);
            M_buf_add_str(msg, out);
        }
        M_free(out);
    }
    M_buf_add_byte(msg, FS);
    send_buf(dev, msg);
    // The card's final result answers the host's.
    if (!key_bool(dev, QX_RBA_PARAM_CLESS))
        result_due(dev, 2);
    QX_dev_start_timeout(dev, 5000);
    return NEXT;
}

// Stays in this state until something decides. next is set to this state before each message, and
// only a different value afterwards, P_AUTH_RESUME or P_QUICK_REMOVE, makes it leave with NEXT. A
// contact card normally ends through comp_09, a contactless one through comp_33.
status_t p_auth_resp_process(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    while (next_message(dev, &m)) {
        QX_dev_stop_timeout(dev);
        std::string_view t = m.text();
        *next              = P_AUTH_RESP_PROCESS;
        status_t s;
        if (m.id == 33) {
            s = comp_33(dev, t, next);
        } else if (m.id == 9) {
            s = comp_09(dev);
        } else {
            log_unexpected(dev, m.id, t.size(), false);
            QX_dev_start_timeout(dev, 90000);
            continue;
        }
        if (s == DONE || s == ERROR)
            return s;
        // Also after the final outcome: the card-status message that ends the
        // completion is awaited for a bounded time.
        QX_dev_start_timeout(dev, 90000);
        if (s == NEXT && *next != P_AUTH_RESP_PROCESS)
            return NEXT;
    }
    return WAIT;
}

// The explicit target is needed: by position the quick remove command would follow the resume.
status_t p_auth_resume(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    send_33_09(dev, "R", nullptr);
    QX_dev_start_timeout(dev, 5000);
    *next = P_AUTH_RESP_PROCESS;
    return NEXT;
}

// This is the last state, so without the target the machine would end here and the terminal's
// answer and the card's removal would go unread.
status_t p_quick_remove(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    send_33_09(dev, "J", nullptr);
    QX_dev_start_timeout(dev, 5000);
    *next = P_AUTH_RESP_PROCESS;
    return NEXT;
}

M_state_machine_t *payment_continue(variant v)
{
    M_state_machine_t *m = machine("Continue payment", F_LINEAR);
    add_sub(m, 1, "Updating card data", emv_continue(v));
    return m;
}

M_state_machine_t *payment_complete(variant v)
{
    M_state_machine_t *m = machine("Complete payment", F_LINEAR);
    add_sub(m, 1, "Completing payment", emv_complete(v));
    // Placed second so that the language command can't mix with the messages of a completion still
    // in progress.
    add_sub(m, 2, "Setting language", core_set_language(v), language_pre);
    return m;
}

} // namespace

M_state_machine_t *emv_continue(variant v)
{
    M_state_machine_t *m = machine("EMV continue", F_LINEAR | F_SELF);
    // The cleanup hangs on the first state because each run passes through it, whichever states
    // are skipped later.
    add_state(m, C_START, "Continuing payment", c_start, core_cleanup_emv_state(v));
    add_state(m, C_START_WAIT, "Waiting for EMV processing to continue", c_start_wait);
    // A UPP run must never be sent to these two ids, as they don't exist in its machine; cont_33
    // keeps to this by choosing C_RESUME for UPP.
    if (v == variant::rba) {
        add_state(m, C_SET_CVM, "Setting CVM limits", c_set_cvm);
        add_state(m, C_SET_CVM_PROCESS, "Processing CMV limits", c_wait_33);
    }
    add_state(m, C_RESUME, "Resuming EMV processing", c_resume);
    add_state(m, C_RESUME_PROCESS, "Processing EMV resume response", c_wait_33);
    add_state(m, C_SET_TAGS, "Setting required tags", c_set_tags);
    add_state(m, C_SET_TAGS_PROCESS, "Processing set tag response", c_wait_33);
    add_state(m, C_PAYMENT_TYPE, "Setting payment type", c_payment_type);
    add_state(m, C_PAYMENT_TYPE_PROCESS, "Processing payment type response", c_payment_type_process);
    add_sub(m, C_AMOUNT, "Setting amount", core_set_amount(v), nullptr, c_amount_post);
    add_state(m, C_RESUME2, "Resuming EMV processing", c_resume);
    add_state(m, C_EMV_PROCESS, "Processing EMV response", c_emv_process);
    add_state(m, C_EMV_STOP, "Stopping EMV processing", c_emv_stop);
    add_sub(m, C_REMOVE, "Waiting for card removal", remove_card_check(v), nullptr, c_remove_post);
    return m;
}

M_state_machine_t *emv_complete(variant v)
{
    M_state_machine_t *m = machine("EMV complete", F_LINEAR | F_CLEAN | F_SELF);
    // As in the continue machine, the EMV cleanup belongs to the state that each run enters first.
    add_state(m, P_START, "Checking if authorization response needs to be sent", p_start, core_cleanup_emv_state(v));
    add_state(m, P_AUTH_RESP, "Sending authorization response request", p_auth_resp);
    add_state(m, P_AUTH_RESP_PROCESS, "Processing response", p_auth_resp_process);
    add_state(m, P_AUTH_RESUME, "Resuming processing", p_auth_resume);
    add_state(m, P_QUICK_REMOVE, "Sending quick remove request", p_quick_remove);
    return m;
}

} // namespace zorvane::rba::card

using namespace zorvane::rba;
using namespace zorvane::rba::card;

extern "C" {

M_state_machine_t *QX_dev_rba_flow_payment_continue(void) { return payment_continue(variant::rba); }
M_state_machine_t *QX_dev_rba_flow_payment_complete(void) { return payment_complete(variant::rba); }
M_state_machine_t *QX_dev_rba_flow_emv_continue(void) { return emv_continue(variant::rba); }
M_state_machine_t *QX_dev_rba_flow_emv_complete(void) { return emv_complete(variant::rba); }
M_state_machine_t *QX_dev_upp_flow_payment_continue(void) { return payment_continue(variant::upp); }
M_state_machine_t *QX_dev_upp_flow_payment_complete(void) { return payment_complete(variant::upp); }
M_state_machine_t *QX_dev_upp_flow_emv_continue(void) { return emv_continue(variant::upp); }
M_state_machine_t *QX_dev_upp_flow_emv_complete(void) { return emv_complete(variant::upp); }

} // extern "C"
