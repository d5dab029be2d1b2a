// "Card entry" and the device payment: card presentation with its retries
// and fallbacks, keyed entry, the plain swipe, the entry-failure message,
// card removal and the cancel of a started EMV session.
#include "src/flow/txn/flow_txn_int.hpp"
#include "src/u_devices_int.hpp"
#include "src/u_main_int.hpp"

#include <zorvane/tlv.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <initializer_list>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
// Step functions answer with these three. NEXT goes on to another state of the same machine, the
// one written to *next where a step picks it. DONE ends the machine normally and ERROR ends it as
// failed, and an enclosing machine sees that status as sub in its post function.
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

// Fetches the finished device operation's result code and its dictionary. The dictionary belongs
// to the caller from here on, so each user in this file destroys it on every path out.
QX_result_t take(u_txn_st *txn, M_hash_dict_t **d) { return static_cast<QX_result_t>(u_devices_get_res(txn, d)); }

// For operations whose outcome does not matter: the result is still fetched so that its dictionary
// is freed.
void drop_result(u_txn_st *txn)
{
    M_hash_dict_t *d = nullptr;
    take(txn, &d);
    M_hash_dict_destroy(d);
}

// Stores the cardholder language from the device's result. An empty string counts as absent. Only
// then, and only when merchant_fallback is set, is the merchant's language used; otherwise the
// card data stays as it is.
void put_language(u_txn_st *txn, const M_hash_dict_t *d, bool merchant_fallback)
{
    const char *lang = d != nullptr ? M_hash_dict_get_direct(d, "language") : nullptr;
    if (lang != nullptr && *lang != '\0') {
        u_enc_dict_insert(txn->card_data, "language", lang);
    } else if (merchant_fallback) {
        const char *m = u_lang_to_str(u_get_merchant_language(txn));
        if (m != nullptr)
            u_enc_dict_insert(txn->card_data, "language", m);
    }
}

// Restores the outcome saved before a retry prompt; false when none.
bool restore_saved(u_txn_st *txn, bool full)
{
    // saved_response is the marker for a saved outcome. Without it nothing is touched, not even
    // the other saved_ fields, and the caller sets its own result.
    if (txn->saved_response == nullptr)
        return false;
    // The saved pointers move into the live fields instead of being copied. The live object is
    // destroyed first and the saved pointer is nulled afterwards, so each object keeps exactly one
    // owner.
    M_hash_dict_destroy(txn->response);
    txn->response       = txn->saved_response;
    txn->saved_response = nullptr;
    txn->u_code         = txn->saved_u_code;
    txn->result         = txn->saved_result;
    // A full restore also brings back the receipt and card data, each only if it was saved.
    // Without full the card data gathered since the save stays, and the saved copies are dropped
    // below.
    if (full) {
        if (txn->saved_rcpt != nullptr) {
            M_hash_dict_destroy(txn->card_rcpt);
            txn->card_rcpt  = txn->saved_rcpt;
            txn->saved_rcpt = nullptr;
        }
        if (txn->saved_card != nullptr) {
            u_enc_dict_destroy(txn->card_data);
            txn->card_data  = txn->saved_card;
            txn->saved_card = nullptr;
        }
    }
    // Whatever was restored above has been nulled by now, so this frees only copies that were not
    // put back, for example both of them when full is false.
    M_hash_dict_destroy(txn->saved_rcpt);
    u_enc_dict_destroy(txn->saved_card);
    txn->saved_rcpt = nullptr;
    txn->saved_card = nullptr;
    return true;
}

/* ---- "Card entry" -------------------------------------------------------- */

status_t cardentry_start(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // Two earlier rounds that gave no card data end the entry here, before any device or GUI
    // request is made. The counter is only read in this function.
    if (txn->nodata_count >= 2) {
        u_txn_set_result(txn, res::DEVICE_ERROR, "Could not capture card data");
        return ERROR;
    }
    txn_start_cardentry(txn);
    *next = u_txn_iscnp(txn) ? 3 : 2;
    return NEXT;
}

// Hands the nested machine's status up unchanged. A parent that chose between state 2 and state 3
// therefore ends with the chosen branch: its DONE finishes the parent instead of leading on to the
// sibling state.
status_t pass_post(void *, status_t sub, uint64_t *) { return sub; }

/* ---- "Payment - device" -------------------------------------------------- */

status_t payment_enter(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // This state is entered again after each retry and after a device load, so the start of card
    // entry and the choice of interfaces are worked out afresh every time.
    txn_start_cardentry(txn);
    const uint32_t ifaces = entry_interfaces(txn);
    if (ifaces == 0) {
        // All three limits amount to two attempts: greater than 1 and at least 2 are the same for
        // whole counters. The counters only choose the text here; the reason for stopping is that
        // no interface is left.
        if (txn->chip_attempts > 1 || txn->swipe_attempts > 1 || txn->tap_attempts >= 2)
            u_txn_set_result(txn, res::BAD_READ, "Max card entry attempts reached");
        else
            u_txn_set_result(txn, res::BAD_READ, "No card entry interfaces can be used");
        return ERROR;
    }
    const int card_status = u_status_card_from_interfaces(ifaces);
    u_status_update(txn, card_status, QX_interface_to_display_string(txn->dev, ifaces));

    // The setting's string is owned here and is freed once cardwait_ms has turned it into a
    // number.
    char   *wait    = u_settings_get_value(24);
    int64_t timeout = cardwait_ms(wait);
    M_free(wait);

    const bool quick = has_action(txn, u_act::TXNQUICK | u_act::TXNSTART);
    // The call only starts the operation. Its outcome arrives through u_devices_event_done, state
    // 2 waits for it and payment_process collects it in state 3. The external selection callback
    // is passed only when the transaction asks for it.
    QX_result_t r = QX_dev_payment_start(txn->dev, txn_trantype(txn), static_cast<uint64_t>(u_txn_calc_amount_num(txn)),
                                         quick, ifaces, timeout, u_devices_event_done, u_devices_update_status,
                                         (txn->flags & U_FLAG_EXTERNALSELECT) ? u_devices_external_select : nullptr,
                                         txn);
    if (r == QX_RESULT_SUCCESS) {
        // Set only once the device has accepted the request, so a refused request does not count
        // as a started card entry.
        txn->card_entry_started = 1;
        return NEXT;
    }
    // No operation is running after a refusal, so the card prompt status set above is taken back
    // before the error is recorded.
    u_status_update(txn, 0, nullptr);
    u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - Payment: %s", QX_result_to_str(r));
    return ERROR;
}

// Charges a failed read to the tap or the swipe counter. The choice rests on the CLESS flag, so
// the caller must have handled the result's "rfid" key first, as payment_process_dict does.
void count_badread(u_txn_st *txn)
{
    if (txn->entry_flags & ent::CLESS) {
        txn->tap_attempts++;
        txn->reject_reason = rej::BAD_TAP;
    } else {
        txn->swipe_attempts++;
        txn->reject_reason = rej::BAD_SWIPE;
    }
}

// Pops a boolean key of the result.
bool pop_true(M_hash_dict_t *d, const char *key)
{
    // The value is read before the key goes, and the key is removed even when it is false. These
    // keys steer the flow and must not reach the card data in the later merge.
    bool t = dict_true(d, key);
    M_hash_dict_remove(d, key);
    return t;
}

// Handles an accepted card: turns the device's control keys into emv_flags, notes a fallback the
// device reports itself, merges the rest into the card data and counts the attempt.
status_t payment_success(u_txn_st *txn, M_hash_dict_t *d, uint64_t *next)
{
    // The first three assign emv_flags, so the last true key wins: goonline together with
    // needcomplete leaves NEED_COMPLETE alone. The fourth adds its bit to whatever was chosen, and
    // so has to come after them.
    if (pop_true(d, "goonline"))
        txn->emv_flags = emv::GOONLINE;
    if (pop_true(d, "needcontinue"))
        txn->emv_flags = emv::START_RUNNING;
    if (pop_true(d, "needcomplete"))
        txn->emv_flags = emv::NEED_COMPLETE;
    if (pop_true(d, "ignore_complete_rsp"))
        txn->emv_flags |= emv::IGNORE_COMPLETE;

    *next           = 4;
    const char *fb  = M_hash_dict_get_direct(d, "emv_fallback");
    if (fb != nullptr) {
        txn->chip_attempts++;
        // A malfunction with a successful result means the device has already fallen back. It goes
        // straight to state 8, without message or removal, and emvcomplete_post_in_payment then
        // decides whether the data read is enough. The assignment also discards any flag set from
        // the keys above.
        if (M_str_caseeq(fb, "chipmalfunction")) {
            txn->emv_flags     = emv::FALLBACK;
            u_enc_dict_insert(txn->card_data, "offline_decline", "chipmalfunction");
            txn->fallback_kind = 1;
            txn->entry_flags |= ent::CHIP_MALFUNCTION;
            *next = 8;
        } else if (M_str_caseeq(fb, "noaidmatch")) {
            txn->fallback_kind = 2;
        }
        // fb points into the dictionary, so the key is removed only after the comparisons.
        // payment_done writes emv_fallback later from fallback_kind.
        M_hash_dict_remove(d, "emv_fallback");
    }
    const char *lang = M_hash_dict_get_direct(d, "language");
    if (lang == nullptr || *lang == '\0')
        put_language(txn, nullptr, true);
    merge_into_card(txn, d);

    if (txn->entry_flags & ent::CLESS)
        txn->tap_attempts++;
    if (txn->entry_flags & ent::CHIP)
        txn->chip_attempts++;
    else
        txn->swipe_attempts++;
    return NEXT;
}

// Records an unreadable chip and prepares another attempt. FALLBACK is what
// emvcomplete_post_in_payment looks for on the way back to state 1, and offline_decline stays in
// the card data until a fallback read replaces the chip. Only an inaccessible chip is also marked
// CHIP_MALFUNCTION.
void chip_failure(u_txn_st *txn, M_hash_dict_t *d, bool inaccessible)
{
    txn->chip_attempts++;
    txn->entry_flags |= ent::CHIP | (inaccessible ? ent::CHIP_MALFUNCTION : 0);
    txn->fallback_kind = 1;
    txn->emv_flags     = emv::FALLBACK;
    txn->reject_reason = rej::BAD_INSERT;
    u_enc_dict_insert(txn->card_data, "offline_decline", "chipmalfunction");
    merge_into_card(txn, d);
    txn->force_insert = 1;
}

// Turns one device result into the next state: 4 finishes, 5 loads the device, 7 shows a message
// and retries, 8 completes the EMV session. Keys that count whatever the result code are handled
// before the switch. The dictionary is changed but not freed here.
status_t payment_process_dict(u_txn_st *txn, QX_result_t r, M_hash_dict_t *d, uint64_t *next)
{
    const char *icc = M_hash_dict_get_direct(d, "icc");
    // icc holds either a plain true value or the chip's tags in hex, and both prove a chip read.
    // Clearing fallback_kind keeps payment_done from reporting a fallback left over from an
    // earlier attempt.
    if (M_str_istrue(icc) || is_hex(icc)) {
        txn->entry_flags |= ent::CHIP;
        txn->fallback_kind = 0;
    }
    if (dict_true(d, "rfid")) {
        txn->entry_flags |= ent::CLESS;
        // Any true spelling is rewritten as "yes", in the result and in the card data, so later
        // readers meet one form.
        M_hash_dict_insert(d, "rfid", "yes");
        u_enc_dict_insert(txn->card_data, "rfid", "yes");
    }
    const char *dis = M_hash_dict_get_direct(d, "interface_disabled");
    if (dis != nullptr && *dis != '\0') {
        // Only the low three bits count and they add to those already set: a device value of 12
        // (binary 1100) gives 4. The string is converted before its key is removed, because dis
        // points into the dictionary.
        txn->disabled_ifaces |= static_cast<uint32_t>(M_str_to_uint32(dis)) & 0x7u;
        M_hash_dict_remove(d, "interface_disabled");
    }
    // A tap that yields track data but no chip data is refused whatever the result code, even
    // SUCCESS. The interface bit 4 is disabled for the coming attempts, and since CLESS is set
    // count_badread charges the tap counter. Nothing from this read is merged into the card data.
    if ((txn->entry_flags & (ent::CHIP | ent::CLESS)) == ent::CLESS &&
        (M_hash_dict_get_direct(d, "trackdata") != nullptr || M_hash_dict_get_direct(d, "e_trackdata") != nullptr)) {
        txn->disabled_ifaces |= 4;
        count_badread(txn);
        *next = 7;
        return NEXT;
    }

    *next = 4;
    switch (r) {
        case QX_RESULT_SUCCESS:
            return payment_success(txn, d, next);
        case QX_RESULT_CANCEL:
            // A cancel during a retry prompt should give the outcome that led to the retry, not a
            // plain cancel. Only when nothing was saved does the transaction become CANCELED.
            put_language(txn, d, true);
            if (!restore_saved(txn, true))
                u_txn_set_result(txn, res::CANCELED, "Canceled");
            return ERROR;
        case QX_RESULT_CORRECTION:
            // This is also DONE, like a finished entry. back_requested is what tells a caller that
            // the user wants to go back and no card was taken.
            txn->back_requested = 1;
            return DONE;
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, res::TIMEOUT, "Timeout waiting for card presentation");
            return ERROR;
        case QX_RESULT_BADREAD:
            count_badread(txn);
            *next = 7;
            return NEXT;
        case QX_RESULT_BADPIN:
        case QX_RESULT_CARDDECLINE:
            // The decline is recorded now, yet the flow still passes through state 8 so that the
            // EMV session gets completed. emvcomplete_post_in_payment then sees CARD_DECLINED and
            // ends with ERROR.
            txn->entry_flags |= ent::CHIP;
            txn->emv_flags = emv::CARD_DECLINED;
            u_enc_dict_insert(txn->card_data, "offline_decline", r == QX_RESULT_BADPIN ? "badpin" : "carddecline");
            u_txn_set_result(txn, res::EMV_CARD_DENY, "Declined by card");
            merge_into_card(txn, d);
            *next = 8;
            return NEXT;
        case QX_RESULT_CARDREMOVED:
            txn->entry_flags |= ent::CHIP;
            u_txn_set_result(txn, res::EMV_CARD_REMOVED, "Card removed");
            merge_into_card(txn, d);
            return ERROR;
        case QX_RESULT_CARDAPPBLOCKED:
            u_txn_set_result(txn, res::CARD_OR_APP_BLOCKED, "Card or app blocked");
            merge_into_card(txn, d);
            return ERROR;
        case QX_RESULT_UNSUPPORTEDCARD:
            // fallback_kind 2 makes payment_done report "noaidmatch" if a later read succeeds
            // without a chip. For an inserted card force_insert is cleared, since an earlier swipe
            // or chip failure may have set it.
            if (txn->entry_flags & ent::CLESS) {
                txn->tap_attempts++;
            } else {
                txn->chip_attempts++;
                txn->force_insert = 0;
            }
            txn->reject_reason = rej::UNSUPPORTED_CARD;
            txn->fallback_kind = 2;
            *next              = 7;
            return NEXT;
        case QX_RESULT_CHIPCARDSWIPED:
            // The swipe showed that the card has a chip, so force_insert is set for the next
            // attempt. The message state tests this reject reason before all others.
            txn->swipe_attempts++;
            txn->force_insert  = 1;
            txn->reject_reason = rej::CHIP_CARD_SWIPED;
            *next              = 7;
            return NEXT;
        case QX_RESULT_CHIPINACCESSIBLE:
        case QX_RESULT_FAILURE_ICC:
            chip_failure(txn, d, r == QX_RESULT_CHIPINACCESSIBLE);
            *next = 7;
            return NEXT;
        case QX_RESULT_FAILURE_CLESS:
        case QX_RESULT_FAILURE_CLESS_2PCARD:
            // Treated as a chip fallback although the card was tapped: CHIP and FALLBACK are set
            // here. Unlike chip_failure this leaves force_insert alone, and the two result codes
            // differ only in the reject reason.
            txn->tap_attempts++;
            txn->entry_flags |= ent::CHIP;
            txn->fallback_kind = 1;
            txn->emv_flags     = emv::FALLBACK;
            txn->reject_reason = r == QX_RESULT_FAILURE_CLESS ? rej::BAD_TAP : rej::BAD_TAP_2PCARD;
            u_enc_dict_insert(txn->card_data, "offline_decline", "chipmalfunction");
            merge_into_card(txn, d);
            *next = 7;
            return NEXT;
        case QX_RESULT_CLESS_OVERLIMIT:
            txn->tap_attempts++;
            txn->reject_reason = rej::OVER_TRAN_LIMIT_TAP;
            return NEXT;
        case QX_RESULT_DEVICENOTLOADED:
            u_txn_set_result(txn, res::DEVICE_NOT_LOADED, "Device not loaded");
            // One load is tried. The error recorded above stands if the device is still not loaded
            // after it; otherwise that error is wiped and state 5 loads the device before state 1
            // asks for the card again.
            if (txn->reloaded)
                return ERROR;
            // A new response is made when the next result is written.
            M_hash_dict_destroy(txn->response);
            txn->response    = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
            txn->result      = 0;
            txn->dev_load_needs = 14;
            txn->reloaded    = 1;
            *next            = 5;
            return NEXT;
        default: {
            const char *e = dev_error(r, d);
            u_txn_set_result(txn, res::DEVICE_ERROR, "Failure - Payment: (%s) %s", e, e);
            merge_into_card(txn, d);
            return ERROR;
        }
    }
}

status_t payment_process(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    QX_result_t    r   = take(txn, &d);
    // Cases such as a timeout may come without a dictionary. An empty one stands in, so the
    // processing below can read, remove and merge keys without testing for null.
    if (d == nullptr)
        d = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    status_t s = payment_process_dict(txn, r, d, next);
    M_hash_dict_destroy(d);
    return s;
}

// Writes the fallback kind that survived all attempts. A later chip read sets it to 0, and then no
// emv_fallback key is added.
status_t payment_done(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->fallback_kind == 1)
        u_enc_dict_insert(txn->card_data, "emv_fallback", "chipmalfunction");
    else if (txn->fallback_kind == 2)
        u_enc_dict_insert(txn->card_data, "emv_fallback", "noaidmatch");
    return DONE;
}

status_t devload_post(void *, status_t sub, uint64_t *next)
{
    // Anything but a completed load ends the payment. After a good one the whole request is made
    // again from state 1.
    if (sub != DONE)
        return ERROR;
    *next = 1;
    return NEXT;
}

status_t fallbackmsg_post(void *, status_t sub, uint64_t *next)
{
    *next = 6;
    // The retry cannot go on if the message machine ends otherwise than with DONE, which is why
    // fallbackmsg_enter also answers DONE when it shows nothing.
    return sub == DONE ? NEXT : ERROR;
}

// Between two attempts the open EMV session is completed in state 8 before the card is asked for
// again. Only an ERROR from the removal machine stops the retry.
status_t removecard_post_in_payment(void *, status_t sub, uint64_t *next)
{
    *next = 8;
    return sub == ERROR ? ERROR : NEXT;
}

bool holds_track(const u_txn_st *txn) { return enc_has(txn, "trackdata") || enc_has(txn, "e_trackdata"); }

// Decides what follows a completed EMV session: a new card request in state 1, the finish in state
// 4 when the fallback already gave a usable card, or the end after a decline or a removed card.
status_t emvcomplete_post_in_payment(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    *next         = 1;
    if (sub != DONE)
        return ERROR;
    if (txn->emv_flags & emv::FALLBACK) {
        // Track data without chip data means the fallback read succeeded. With chip data present,
        // or no track at all, the card has to be presented again.
        if (enc_has(txn, "icc") || !holds_track(txn))
            return NEXT;
        // The fallback read is the card.
        txn->emv_flags = 0;
        // The malfunction mark belonged to the chip attempt. Left in place it would describe the
        // accepted swipe as declined offline.
        u_enc_dict_remove(txn->card_data, "offline_decline");
        *next = 4;
        return NEXT;
    }
    if ((txn->emv_flags & emv::CARD_DECLINED) || txn->result == res::EMV_CARD_REMOVED)
        return ERROR;
    return NEXT;
}

/* ---- "Fallback message" -------------------------------------------------- */

status_t fallbackmsg_enter(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // DONE skips the wait and the delay, and the retry continues. A device without a display, or
    // one that refuses the text, therefore does not stop the payment.
    if (!(dev_caps(txn) & cap::DISPLAY))
        return DONE;
    uint64_t id;
    // The order matters because several conditions can hold at once. A failed tap leaves both
    // CLESS and CHIP set and must get 49 rather than 48, and the two specific reject reasons come
    // before any test of the flags.
    if (txn->reject_reason == rej::CHIP_CARD_SWIPED)
        id = 7;
    else if (txn->reject_reason == rej::BAD_TAP_2PCARD)
        id = 8;
    else if (txn->entry_flags & ent::CLESS)
        id = 49;
    else if (txn->fallback_kind == 2)
        id = 6;
    else if (txn->entry_flags & ent::CHIP)
        id = 48;
    else
        id = 47;
    return QX_dev_display_string(txn->dev, u_get_display_message(txn, id), u_devices_event_done, txn) ==
                   QX_RESULT_SUCCESS
               ? NEXT
               : DONE;
}

status_t take_next(void *data, uint64_t *)
{
    drop_result(T(data));
    return NEXT;
}

status_t take_done(void *data, uint64_t *)
{
    drop_result(T(data));
    return DONE;
}

/* ---- "Payment continue - device" ----------------------------------------- */

status_t continue_enter(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Only a chip session that the device left waiting is continued. For anything else the machine
    // ends at once with DONE, so it can be run without checking first.
    if (!(txn->entry_flags & ent::CHIP) || !(txn->emv_flags & emv::START_RUNNING))
        return DONE;
    // Debit is recognised by class or by the card object. The class 0xc, which
    // continue_rebuild_card stores for OTHERDEBIT, meets the mask: 0xc & 0x8c is 0xc, not zero.
    const bool debit = (static_cast<uint32_t>(txn->cardclass) & 0x8c) != 0 ||
                       (txn->card != nullptr && QZ_card_is_common_debit(txn->card));
    QX_result_t r = QX_dev_payment_continue(txn->dev, static_cast<uint64_t>(u_txn_calc_amount_num(txn)), debit,
                                            u_devices_event_done, u_devices_update_status,
                                            (txn->flags & U_FLAG_EXTERNALSELECT) ? u_devices_external_select
                                                                                 : nullptr,
                                            txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - EMV Continue: %s", QX_result_to_str(r));
    return ERROR;
}

// Rebuilds the card object from the card data and the continuation's result.
bool continue_rebuild_card(u_txn_st *txn, const M_hash_dict_t *d)
{
    char          err[256] = {0};
    QZ_binranges *bins     = nullptr;
    if (!u_txn_get_merchant_bins(txn, &bins, err, sizeof(err))) {
        cardtype_set_result(txn, res::FAILURE32, nullptr, err);
        return false;
    }
    M_hash_dict_t *plain = u_enc_dict_to_unenc(txn->card_data);
    // The merge is given a duplicate because continue_process still reads d afterwards and
    // destroys it itself.
    M_hash_dict_merge(&plain, M_hash_dict_duplicate(d));
    QZ_card *card = nullptr;
    // The shared table is the parent only while the card is being created. It is detached before
    // the lock is released, so bins can be destroyed afterwards without a link to a table that
    // others may change.
    M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_READ);
    QZ_binranges_attach_parent(bins, global_binrange);
    QZ_card_result_t cr = QZ_card_create(&card, bins, plain, nullptr, nullptr, 0);
    QZ_binranges_attach_parent(bins, nullptr);
    M_thread_rwlock_unlock(global_binrange_lock);
    M_hash_dict_destroy(plain);
    QZ_binranges_destroy(bins);
    (void)cr;
    // The card object, not the result code, decides. When none is made the previous card, type and
    // class stay and the function still reports success; false is kept for merchant bins that
    // could not be loaded.
    if (card != nullptr) {
        if (txn->card != nullptr)
            QZ_card_destroy(txn->card);
        txn->card = card;
        // A type of 0 does not overwrite the known one, so the class below may be derived from the
        // earlier cardtype. A type that is neither kind of debit leaves the class unchanged.
        uint32_t t = QZ_card_cardtype(card);
        if (t != 0)
            txn->cardtype = static_cast<int32_t>(t);
        if (txn->cardtype & (QZ_CARDTYPE_VISADEBIT | QZ_CARDTYPE_MCDEBIT))
            txn->cardclass = static_cast<int32_t>(cls::DEBIT);
        else if (txn->cardtype & QZ_CARDTYPE_OTHERDEBIT)
            txn->cardclass = 0xc;
        const M_hash_dict_t *rc = QZ_card_rcpt(card);
        if (rc != nullptr)
            M_hash_dict_merge(&txn->card_rcpt, M_hash_dict_duplicate(rc));
        u_validate_standin_tab(txn);
        QZ_card_clear_sensitive(card);
    }
    return true;
}

// The continuation's chip data joins the card's tag by tag: a device that
// reports only what the continuation added (the cryptogram, the
// verification results) must not take the account, the track 2 equivalent
// data or the application away from the card. Chip data that does not
// parse is left as the device gave it.
void join_continue_icc(u_txn_st *txn, M_hash_dict_t *d)
{
    const char *icc = M_hash_dict_get_direct(d, "icc");
    if (!is_hex(icc))
        return;
    // Unlike M_hash_dict_get_direct, this call hands out a string that the caller has to free,
    // which happens at the end for every outcome.
    char *old = u_enc_dict_get_direct(txn->card_data, "icc");
    if (is_hex(old)) {
        // If the merge fails the device's own icc stays in the dictionary and is used as it came.
        // The insert replaces the value icc points to, so the pointer is not used after it.
        char *merged = M_tlv_merge_tlv(old, icc, nullptr, 0);
        if (merged != nullptr)
            M_hash_dict_insert(d, "icc", merged);
        M_free(merged);
    }
    M_free(old);
}

// Counterpart of payment_process for the second half of a chip payment. The status starts as
// ERROR, so a case that only records a result and breaks ends the machine as failed. One destroy
// at the end serves all cases of the switch.
status_t continue_process(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    QX_result_t    r   = take(txn, &d);
    if (d == nullptr)
        d = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    status_t    s   = ERROR;
    if (dict_true(d, "rfid")) {
        txn->entry_flags |= ent::CLESS;
        M_hash_dict_insert(d, "rfid", "yes");
        u_enc_dict_insert(txn->card_data, "rfid", "yes");
    }
    join_continue_icc(txn, d);
    // Looked up after the join, which may have replaced the string in the dictionary.
    const char *icc = M_hash_dict_get_direct(d, "icc");
    // The card is rebuilt for any result code that brings chip data, before the code itself is
    // looked at. A failed rebuild has already recorded its own result and ends the step.
    if (is_hex(icc) && !continue_rebuild_card(txn, d)) {
        M_hash_dict_destroy(d);
        return ERROR;
    }
    if (M_str_istrue(icc) || is_hex(icc)) {
        txn->entry_flags |= ent::CHIP;
        txn->fallback_kind = 0;
    }
    switch (r) {
        case QX_RESULT_SUCCESS:
            // The same rule as in payment_success: needcomplete overrides goonline, and
            // ignore_complete_rsp is added to the winner. When none of the keys is true, emv_flags
            // keeps its value from before the continuation, START_RUNNING included.
            if (pop_true(d, "goonline"))
                txn->emv_flags = emv::GOONLINE;
            if (pop_true(d, "needcomplete"))
                txn->emv_flags = emv::NEED_COMPLETE;
            if (pop_true(d, "ignore_complete_rsp"))
                txn->emv_flags |= emv::IGNORE_COMPLETE;
            merge_into_card(txn, d);
            s = NEXT;
            break;
        case QX_RESULT_CANCEL:
            // Milder than the cancel in payment_process_dict: there is no merchant language as a
            // substitute, and the card data read so far is kept because only the outcome is
            // restored.
            put_language(txn, d, false);
            if (!restore_saved(txn, false))
                u_txn_set_result(txn, res::CANCELED, "Canceled");
            break;
        case QX_RESULT_CORRECTION:
            txn->back_requested = 1;
            s                   = DONE;
            break;
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, res::TIMEOUT, "Timeout continuing payment");
            break;
        case QX_RESULT_BADPIN:
        case QX_RESULT_CARDDECLINE:
            txn->entry_flags |= ent::CHIP;
            // State 6 completes the session first. The decline then stays visible in emv_flags
            // until continue_removecard_post turns it into ERROR.
            txn->emv_flags = emv::CARD_DECLINED;
            u_enc_dict_insert(txn->card_data, "offline_decline", r == QX_RESULT_BADPIN ? "badpin" : "carddecline");
            u_txn_set_result(txn, res::EMV_CARD_DENY, "Declined by card");
            merge_into_card(txn, d);
            *next = 6;
            s     = NEXT;
            break;
        case QX_RESULT_CARDREMOVED:
        case QX_RESULT_FAILURE_ICC:
            if (r == QX_RESULT_CARDREMOVED)
                u_txn_set_result(txn, res::EMV_CARD_REMOVED, "Card removed");
            else
                u_txn_set_result(txn, res::BAD_READ, "Chip read failure");
            txn->entry_flags |= ent::CHIP;
            merge_into_card(txn, d);
            break;
        default: {
            const char *e = dev_error(r, d);
            u_txn_set_result(txn, res::DEVICE_ERROR, "Failure - EMV Continue: (%s) %s", e, e);
            break;
        }
    }
    M_hash_dict_destroy(d);
    return s;
}

status_t continue_done(void *, uint64_t *) { return DONE; }

status_t continue_emvcomplete_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub == DONE && (txn->emv_flags & emv::FALLBACK)) {
        // The same test as in emvcomplete_post_in_payment. Track data without chip data is
        // accepted as the card, so the fallback flag is dropped and the machine ends with DONE.
        if (enc_has(txn, "icc") || !holds_track(txn))
            return NEXT;
        txn->emv_flags = 0;
        return DONE;
    }
    // CARD_DECLINED is deliberately absent from this test, unlike in the payment machine: a
    // declined card is still in the reader and continue_removecard_post reports the decline.
    if (sub != DONE || txn->result == res::EMV_CARD_REMOVED)
        return ERROR;
    return NEXT;
}

// The removal's own status is ignored. Only a decline recorded earlier makes the machine fail
// here.
status_t continue_removecard_post(void *data, status_t, uint64_t *)
{
    return (T(data)->emv_flags & emv::CARD_DECLINED) ? ERROR : NEXT;
}

/* ---- "Key - device" ------------------------------------------------------ */

status_t key_enter(void *data, uint64_t *)
{
    u_txn_st *txn     = T(data);
    uint32_t  prompts = 0;
    // The device's prompt bits are expiry 1, CVV 2 and AVS 4. The expiry date is asked for unless
    // it is switched off, so with AVS as the only flag the value is 5. key_gui_show numbers its
    // bits differently.
    if (!(txn->flags & U_FLAG_NOEXPDATE))
        prompts |= 1;
    if (txn->flags & U_FLAG_CVV)
        prompts |= 2;
    if (txn->flags & U_FLAG_AVS)
        prompts |= 4;
    QX_result_t r = QX_dev_keyed(txn->dev, txn_trantype(txn), static_cast<uint64_t>(u_txn_calc_amount_num(txn)),
                                 prompts, u_devices_event_done, txn);
    if (r == QX_RESULT_SUCCESS) {
        txn->card_entry_started = 1;
        return NEXT;
    }
    u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - Keyed: %s", QX_result_to_str(r));
    return ERROR;
}

status_t key_process(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    QX_result_t    r   = take(txn, &d);
    status_t       s;
    if (r == QX_RESULT_SUCCESS) {
        merge_into_card(txn, d);
        s = NEXT;
    } else {
        // dev_fail records the result for every other code and supplies the status. The dictionary
        // still belongs to this function and is freed below in both cases.
        s = dev_fail(txn, r, d, "Keyed", "Timeout waiting for keyed entry");
    }
    M_hash_dict_destroy(d);
    return s;
}

/* ---- "Swipe - device" ---------------------------------------------------- */

status_t swipe_enter(void *data, uint64_t *)
{
    u_txn_st   *txn = T(data);
    QX_result_t r   = QX_dev_nonfinancial_swipe(txn->dev, u_devices_event_done, txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - Swipe: %s", QX_result_to_str(r));
    return ERROR;
}

status_t swipe_process(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    QX_result_t    r   = take(txn, &d);
    status_t       s;
    if (r == QX_RESULT_SUCCESS) {
        merge_into_card(txn, d);
        s = NEXT;
    } else if (r == QX_RESULT_BADREAD) {
        u_txn_set_result(txn, res::BAD_READ, "Bad read");
        s = ERROR;
    } else {
        s = dev_fail(txn, r, d, "Swipe", "Timeout waiting for swipe");
    }
    M_hash_dict_destroy(d);
    return s;
}

/* ---- "Key - GUI" and "Swipe - GUI" --------------------------------------- */

// The GUI's entry of the kind asked for (1 swipe, 2 keyed) as a dictionary
// (NULL while it has none: the state waits for the GUI's completion).
M_hash_dict_t *gui_entry(int kind)
{
    // The check has to come first: null means keep waiting to both callers, so it may only be
    // returned while the GUI has no entry of this kind.
    if (u_gui_entry_type() != kind)
        return nullptr;
    char          *text  = u_gui_entry_data();
    M_hash_dict_t *entry = u_dict_deserialize(text);
    M_free(text);
    // Text that cannot be parsed gives an empty dictionary and not null. Null would leave the
    // state waiting although the GUI has already finished.
    return entry != nullptr ? entry : M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
}

status_t key_gui_show(void *data, uint64_t *)
{
    u_txn_st *txn     = T(data);
    // For the GUI AVS is 2 and CVV is 4, the reverse of key_enter, and 8 asks for a gift PIN. With
    // AVS as the only flag the value is 3 here but 5 for the device, so the two must not share
    // code.
    uint32_t  prompts = 0;
    if (!(txn->flags & U_FLAG_NOEXPDATE))
        prompts |= 1;
    if (txn->flags & U_FLAG_AVS)
        prompts |= 2;
    if (txn->flags & U_FLAG_CVV)
        prompts |= 4;
    if (txn->flags & U_FLAG_GIFTPIN)
        prompts |= 8;
    // The request's values prefill the form. key_gui_wait therefore has to treat a field that
    // comes back empty as cleared by the user.
    u_gui_show_keyed(prompts, M_hash_dict_get_direct(txn->request, "account"),
                     M_hash_dict_get_direct(txn->request, "expdate"), M_hash_dict_get_direct(txn->request, "zip"),
                     u_devices_wait_for_gui, txn);
    return NEXT;
}

status_t key_gui_wait(void *data, uint64_t *)
{
    u_txn_st      *txn   = T(data);
    M_hash_dict_t *entry = gui_entry(2);
    if (entry == nullptr)
        return M_STATE_MACHINE_STATUS_WAIT;
    u_gui_show_status();
    // A cleared field is also removed from the request, so the prefilled value does not live on
    // there after the user deleted it.
    for (const char *k : {"account", "expdate"}) {
        if (!u_flow::non_empty(M_hash_dict_get_direct(entry, k)))
            M_hash_dict_remove(txn->request, k);
    }
    // The zip and cvv are removed only when the form asked for them. Without the flag a missing
    // value says nothing about the user's wish, and the request's own value has to stay.
    if ((txn->flags & U_FLAG_AVS) && !u_flow::non_empty(M_hash_dict_get_direct(entry, "zip")))
        M_hash_dict_remove(txn->request, "zip");
    if ((txn->flags & U_FLAG_CVV) && !u_flow::non_empty(M_hash_dict_get_direct(entry, "cvv")))
        M_hash_dict_remove(txn->request, "cvv");
    merge_into_card(txn, entry);
    M_hash_dict_destroy(entry);
    return DONE;
}

status_t swipe_gui_show(void *data, uint64_t *)
{
    u_gui_show_swipe(u_devices_wait_for_gui, data);
    return NEXT;
}

status_t swipe_gui_wait(void *data, uint64_t *)
{
    u_txn_st      *txn   = T(data);
    M_hash_dict_t *entry = gui_entry(1);
    if (entry == nullptr)
        return M_STATE_MACHINE_STATUS_WAIT;
    merge_into_card(txn, entry);
    M_hash_dict_destroy(entry);
    u_gui_show_status();
    // A swipe on a terminal without chip reader for a merchant that takes
    // chip cards: the payment server is told the chip could not be used.
    if (has_action(txn, u_act::TXNREQUEST | u_act::TXNQUICK | u_act::TXNSTART | u_act::TAB) &&
        txn->merchinfo != nullptr && (txn->merchinfo->proc_flags & 0x1))
        txn->chip_fallback_nochip = 1;
    return DONE;
}

// Without a device the GUI is the only choice, so machines that branch on this test do not reach
// their device states with a null dev.
bool gui_entry_wanted(const u_txn_st *txn) { return txn->dev == nullptr || (txn->flags & U_FLAG_GUIONLY); }

/* ---- "Remove card" and "Cancel EMV start" -------------------------------- */

status_t removecard_enter(void *data, uint64_t *)
{
    u_txn_st  *txn = T(data);
    // Removal is asked for after any fallback, after a device that was not loaded, or for a chip
    // read by contact. CHIP together with CLESS fails the last test, so a tapped chip card is
    // asked for only through the first three. A card already reported as removed is excluded only
    // from the chip case.
    const bool ask = txn->fallback_kind == 1 || txn->fallback_kind == 2 || txn->result == res::DEVICE_NOT_LOADED ||
                     ((txn->entry_flags & (ent::CHIP | ent::CLESS)) == ent::CHIP && !txn->chip_fallback_nochip &&
                      txn->result != res::EMV_CARD_REMOVED);
    if (!ask)
        return DONE;
    // A refused request counts as done, so the flow goes on without waiting for a removal.
    return QX_dev_remove_card(txn->dev, u_devices_event_done, txn) == QX_RESULT_SUCCESS ? NEXT : DONE;
}

// A removal that fails after the sale was approved leaves the approval as
// it stands; the answer names the failure beside it, as it does for a
// completion whose device failed after the card's approval (the first
// failure named stays). A host's cancel is no removal failure, nor is a
// device family without a removal operation of its own (its payment flows
// wait for the card themselves): it answers FUNCNOTSUPPORTED.
status_t removecard_done(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = take(txn, &d);
    // The conditions keep the note to approved transactions that have a response, and the lookup
    // of the key preserves the first failure. Every outcome ends in DONE, so a removal problem
    // does not change the transaction's result.
    if (r != QX_RESULT_SUCCESS && r != QX_RESULT_CANCEL && r != QX_RESULT_FUNCNOTSUPPORTED && txn->u_code == 2 &&
        txn->response != nullptr &&
        !M_hash_dict_get(txn->response, "u_removal_error", nullptr)) {
        const char *e = dev_error(r, d);
        u_logging_log_txn(U_LOG_WARN, txn, "Approved; the card's removal failed: %s", e);
        M_hash_dict_insert(txn->response, "u_removal_error", e);
    }
    M_hash_dict_destroy(d);
    return DONE;
}

status_t emvcancel_check(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!(txn->emv_flags & emv::START_RUNNING))
        return DONE;
    // Cleared before the cancel is sent, so a second run of this machine finds nothing to cancel,
    // even if the device refused the first request.
    txn->emv_flags &= ~emv::START_RUNNING;
    return NEXT;
}

status_t emvcancel_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // A refusal ends the machine normally, since there is then no result to wait for.
    return QX_dev_payment_start_cancel(txn->dev, u_devices_event_done, txn) == QX_RESULT_SUCCESS ? NEXT : DONE;
}

M_state_machine_t *make_payment_device()
{
    // States 1 to 4 are the straight path: request, wait, process, finish. A failed attempt runs
    // 3, 7, 6, 8 and back to 1, that is message, removal, EMV completion and a new request. A
    // missing load runs 3, 5, 1. The loop ends through payment_enter once no interface is left.
    M_state_machine_t *m = M_state_machine_create(st::CARD, "Payment - device", k_flow_flags);
    plain(m, 1, st::CARD, "Requesting card", payment_enter);
    plain(m, 2, st::CARD, "Requesting card", u_flow_device_wait);
    plain(m, 3, st::CARD, "Requesting card", payment_process);
    plain(m, 4, 0, "Processing card", payment_done);
    nest(m, 5, st::DEVICELOAD, "Loading device", u_create_state_machine_device_load(), nullptr, devload_post);
    nest(m, 7, 0, "Displaying entry failure message", u_create_state_machine_fallbackmessage(), nullptr,
         fallbackmsg_post);
    nest(m, 8, st::EMVCOMPLETE, "Processing EMV complete operation", u_create_state_machine_emvcomplete(), nullptr,
         emvcomplete_post_in_payment);
    nest(m, 6, st::REMOVECARD, "Waiting for card removal", make_removecard(), nullptr, removecard_post_in_payment);
    return m;
}

M_state_machine_t *make_payment()
{
    M_state_machine_t *m = M_state_machine_create(st::CARD, "Payment", k_flow_flags);
    plain(m, 1, st::CARD, "Starting transaction", [](void *data, uint64_t *next) -> status_t {
        *next = gui_entry_wanted(T(data)) ? 3 : 2;
        return NEXT;
    });
    nest(m, 3, st::CARD, "Requesting swipe", u_create_state_machine_swipe_gui(), nullptr, pass_post);
    nest(m, 2, st::CARD, "Requesting card", make_payment_device(), nullptr, pass_post);
    return m;
}

M_state_machine_t *make_key()
{
    M_state_machine_t *m = M_state_machine_create(st::KEYED, "Key", k_flow_flags);
    plain(m, 1, st::KEYED, "Starting keyed entry", [](void *data, uint64_t *next) -> status_t {
        *next = gui_entry_wanted(T(data)) ? 3 : 2;
        return NEXT;
    });
    nest(m, 3, st::KEYED, "Requesting keyed entry", u_create_state_machine_key_gui(), nullptr, pass_post);
    nest(m, 2, st::KEYED, "Requesting keyed entry", u_create_state_machine_key_device(), nullptr, pass_post);
    return m;
}

} // namespace

// Lets a result obtained elsewhere go through the same decisions as one from the device. The
// caller keeps the dictionary and must expect keys in it to be removed or rewritten.
M_state_machine_status_t payment_take_result(u_txn_st *txn, QX_result_t r, M_hash_dict_t *dict, uint64_t *next)
{
    return payment_process_dict(txn, r, dict, next);
}

M_state_machine_status_t continue_take_result(u_txn_st *txn, QX_result_t r, M_hash_dict_t *dict, uint64_t *next)
{
    M_thread_mutex_lock(txn->result_lock);
    // Code and dictionary are swapped under one lock, so they stay a matching pair. The dictionary
    // is duplicated because continue_process frees the one it takes, while the caller keeps its
    // own. NONE becomes GENERICFAIL, which the switch handles as a device failure.
    txn->dev_result      = r == QX_RESULT_NONE ? QX_RESULT_GENERICFAIL : r;
    M_hash_dict_destroy(txn->dev_result_dict);
    txn->dev_result_dict = M_hash_dict_duplicate(dict);
    M_thread_mutex_unlock(txn->result_lock);
    return continue_process(txn, next);
}

M_state_machine_t *make_cardentry()
{
    M_state_machine_t *m = M_state_machine_create(st::CARD, "Card entry", k_flow_flags);
    plain(m, 1, st::CARD, "Starting card entry", cardentry_start);
    nest(m, 2, st::CARD, "Requesting card", make_payment(), nullptr, pass_post);
    nest(m, 3, st::KEYED, "Requesting keyed entry", make_key(), nullptr, pass_post);
    return m;
}

M_state_machine_t *make_payment_device_continue()
{
    // State 3 ends the machine for most failures. A card decline alone is sent to state 6, so that
    // EMV completion comes before the outcome is reported.
    M_state_machine_t *m = M_state_machine_create(0, "Payment continue - device", k_flow_flags);
    plain(m, 1, 0, "Processing entry", continue_enter);
    plain(m, 2, st::EMVFLOW, "Processing entry", u_flow_device_wait);
    plain(m, 3, st::EMVFLOW, "Processing entry", continue_process);
    plain(m, 4, st::EMVFLOW, "Processing entry", continue_done);
    nest(m, 6, st::EMVCOMPLETE, "Processing EMV complete operation", u_create_state_machine_emvcomplete(), nullptr,
         continue_emvcomplete_post);
    nest(m, 5, st::REMOVECARD, "Waiting for card removal", make_removecard(), nullptr, continue_removecard_post);
    return m;
}

// Nested in both payment machines and also usable alone. When no removal is needed state 1 ends it
// at once, so callers may run it unconditionally.
M_state_machine_t *make_removecard()
{
    M_state_machine_t *m = M_state_machine_create(st::REMOVECARD, "Remove card", k_flow_flags);
    plain(m, 1, st::REMOVECARD, "Waiting for card removal", removecard_enter);
    plain(m, 2, st::REMOVECARD, "Waiting for card removal", u_flow_device_wait);
    plain(m, 3, 0, "Processing card removal", removecard_done);
    return m;
}

// Does nothing unless a chip session was left waiting for its continuation. The result of the
// cancel is fetched and dropped in state 4.
M_state_machine_t *make_emvstartcancel()
{
    M_state_machine_t *m = M_state_machine_create(0, "Cancel EMV start", k_flow_flags);
    plain(m, 1, 0, "Checking if cancel is necessary", emvcancel_check);
    plain(m, 2, 0, "Canceling EMV", emvcancel_start);
    plain(m, 3, 0, "Waiting for device to cancel EMV", u_flow_device_wait);
    plain(m, 4, 0, "Processing EMV cancellation", take_done);
    return m;
}

M_state_machine_t *make_swipe()
{
    M_state_machine_t *m = M_state_machine_create(st::CARD, "Swipe", k_flow_flags);
    plain(m, 1, st::CARD, "Request swipe", [](void *data, uint64_t *next) -> status_t {
        // All three conditions are needed for the GUI: it is claimed, it has feature bit 1 and
        // there is no device. This is stricter than gui_entry_wanted, so a missing device alone
        // still leads to state 2, and U_FLAG_GUIONLY has no say here.
        const u_txn_st *txn = T(data);
        *next = txn->gui_claimed && (u_gui_features() & 0x1) && txn->dev == nullptr ? 3 : 2;
        return NEXT;
    });
    nest(m, 3, st::CARD, "Requesting swipe", u_create_state_machine_swipe_gui(), nullptr, pass_post);
    nest(m, 2, st::CARD, "Requesting swipe", u_create_state_machine_swipe_device(), nullptr, pass_post);
    return m;
}

} // namespace flow

using namespace flow;

M_state_machine_t *u_create_state_machine_cardentry() { return make_cardentry(); }
M_state_machine_t *u_create_state_machine_payment() { return make_payment(); }
M_state_machine_t *u_create_state_machine_payment_device() { return make_payment_device(); }
M_state_machine_t *u_create_state_machine_payment_device_continue() { return make_payment_device_continue(); }
M_state_machine_t *u_create_state_machine_key() { return make_key(); }
M_state_machine_t *u_create_state_machine_removecard() { return make_removecard(); }
M_state_machine_t *u_create_state_machine_emvstartcancel() { return make_emvstartcancel(); }
M_state_machine_t *u_create_state_machine_swipe() { return make_swipe(); }

M_state_machine_t *u_create_state_machine_key_device()
{
    M_state_machine_t *m = M_state_machine_create(st::KEYED, "Key - device", k_flow_flags);
    plain(m, 1, st::KEYED, "Requesting keyed entry", key_enter);
    plain(m, 2, st::KEYED, "Requesting keyed entry", u_flow_device_wait);
    plain(m, 3, 0, "Requesting keyed entry", key_process);
    return m;
}

M_state_machine_t *u_create_state_machine_swipe_device()
{
    M_state_machine_t *m = M_state_machine_create(st::CARD, "Swipe - device", k_flow_flags);
    plain(m, 1, st::CARD, "Requesting swipe", swipe_enter);
    plain(m, 2, st::CARD, "Requesting swipe", u_flow_device_wait);
    plain(m, 3, 0, "Requesting swipe", swipe_process);
    return m;
}

M_state_machine_t *u_create_state_machine_key_gui()
{
    M_state_machine_t *m = M_state_machine_create(st::KEYED, "Key - GUI", k_flow_flags);
    // The GUI cleanup machine is attached to the state that opens the form, not to the one that
    // waits for it. The swipe form below follows the same pattern.
    plain(m, 1, st::KEYED, "Requesting keyed entry", key_gui_show, u_create_state_machine_cleanup_gui());
    plain(m, 2, st::KEYED, "Waiting for keyed entry", key_gui_wait);
    return m;
}

M_state_machine_t *u_create_state_machine_swipe_gui()
{
    M_state_machine_t *m = M_state_machine_create(st::CARD, "Swipe - GUI", k_flow_flags);
    plain(m, 1, st::CARD, "Requesting swipe", swipe_gui_show, u_create_state_machine_cleanup_gui());
    plain(m, 2, st::CARD, "Waiting for swipe", swipe_gui_wait);
    return m;
}

M_state_machine_t *u_create_state_machine_fallbackmessage()
{
    M_state_machine_t *m = M_state_machine_create(0, "Fallback message", k_flow_flags);
    plain(m, 1, 0, "Displaying fallback message", fallbackmsg_enter);
    plain(m, 2, 0, "Displaying fallback message", u_flow_device_wait);
    plain(m, 3, 0, "Displaying fallback message", take_next);
    // The delay runs only after a message the device accepted, so the text stays readable for a
    // while before the flow moves on to card removal.
    nest(m, 4, 0, "Displaying fallback message", make_delay(2000));
    return m;
}
