// "Transaction": the spine of a card payment on a device. It orders card
// entry, card type and class, PIN or security code, EMV continuation, the
// two-phase wait, tip, cashback, confirmations, MAC, the authorization,
// standin, MAC keys, EMV completion, card removal and signature, and decides
// after every nested machine which state comes next. Also "Transaction -
// GUI", "Transaction reset" and "Canceling transaction - d".
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>

#include <initializer_list>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT     = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t CONTINUE = M_STATE_MACHINE_STATUS_CONTINUE;
constexpr status_t DONE     = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR    = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t WAIT     = M_STATE_MACHINE_STATUS_WAIT;

// The key loading and card removal decisions check this before they act on retry_kind, so a
// canceled payment is not offered a retry.
bool cancel_pending(const u_txn_st *txn) { return txn->cancel_reason != 0; }

// Reads and clears back_requested.
bool take_back(u_txn_st *txn)
{
    // Clearing on read makes each Back press count once; a flag left set would send a later state
    // back as well.
    const bool b        = txn->back_requested != 0;
    txn->back_requested = 0;
    return b;
}

status_t state_start(void *, uint64_t *) { return NEXT; }

/* 1 */
status_t cardentry_post(void *data, status_t sub, uint64_t *next)
{
    // A failed entry goes to 9, which still tries to name the card type from what was read and
    // then finishes. Success goes to 10, unless Back was pressed: 5 then resets the card state and
    // returns to 8.
    u_txn_st *txn = T(data);
    *next         = 9;
    if (sub == DONE) {
        *next = 10;
        if (take_back(txn))
            *next = 5;
    }
    return NEXT;
}

/* 2 */
bool done_cardtype_pre(void *data, status_t *, uint64_t *)
{
    // Marks the card data as incomplete before the offline card type machine reads it. This path
    // ends at 33 through to_33, whatever that machine finds.
    u_enc_dict_insert(T(data)->card_data, "partial_read", "true");
    return true;
}

// For steps after which the payment is over either way: the nested status is ignored and the
// machine finishes.
status_t to_33(void *, status_t, uint64_t *next)
{
    *next = 33;
    return NEXT;
}

/* 3 */
bool cardtype_pre(void *data, status_t *status, uint64_t *next)
{
    // One of these keys is enough to work out a card type. With none of them, false keeps the
    // nested machine from running, and *status and *next send the flow back to card entry at 8,
    // counted in nodata_count.
    u_txn_st *txn = T(data);
    for (const char *k : {"icc", "trackdata", "e_trackdata", "e_id", "account", "expdate", "e_account", "e_datafield",
                          "e_datafieldfmt"}) {
        if (enc_has(txn, k))
            return true;
    }
    txn->nodata_count++;
    *status = NEXT;
    *next   = 8;
    return false;
}

/* 4 */
status_t cardtype_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (sub != DONE) {
        *next = 33;
        // A failure must not leave an EMV operation open on the device. One still running is
        // canceled at 32. One waiting for completion goes to 29 marked as declined, and
        // removecard_post sees that mark and finishes at 33 instead of asking for a signature.
        if (txn->emv_flags & emv::START_RUNNING) {
            *next = 32;
        } else if (txn->emv_flags & emv::NEED_COMPLETE) {
            txn->emv_flags |= emv::COMPLETE_DECLINED;
            *next = 29;
        }
        return NEXT;
    }
    const uint32_t t = static_cast<uint32_t>(txn->cardtype);
    // Applies to an EMV card that was not read through its chip. chip_fallback_nochip exempts the
    // card from these rules.
    if ((txn->entry_flags & (ent::CHIP | ent::EMV_CARD)) == ent::EMV_CARD && !txn->chip_fallback_nochip &&
        txn->dev != nullptr && txn->merchinfo != nullptr) {
        // The merchant's list for the way the card was read decides: a type missing from it is not
        // held to the chip and skips the fallback rules.
        const uint32_t emv_types = (txn->entry_flags & ent::CLESS) ? txn->merchinfo->emv_cless_cardtypes
                                                                   : txn->merchinfo->emv_contact_cardtypes;
        if (emv_types & t) {
            bool refuse;
            // The first time, the cardholder is asked to insert the card instead of being refused.
            // force_insert makes entry_interfaces offer the contact reader alone, and
            // chip_attempts above zero keeps this branch from being taken again.
            if (txn->chip_attempts == 0 && txn->merchinfo->emv_contact_cardtypes != 0) {
                txn->force_insert  = 1;
                txn->reject_reason = rej::CHIP_CARD_SWIPED;
                *next              = 8;
                return NEXT;
            }
            // Interac is refused unless fallback_kind is 1 and the chip was seen to malfunction.
            // Other types are refused only if fallback_kind is nonzero and neither CLESS nor
            // FALLBACK_OK is set, so a fallback_kind of 0 lets them pass but still stops Interac.
            if (t & QZ_CARDTYPE_INTERAC)
                refuse = !(txn->fallback_kind == 1 && (txn->entry_flags & ent::CHIP_MALFUNCTION));
            else
                refuse = !(txn->entry_flags & (ent::CLESS | ent::FALLBACK_OK)) && txn->fallback_kind != 0;
            if (refuse) {
                u_txn_set_result(txn, res::FALLBACK_NOTALLOWED,
                                 "Fallback to magstripe is not allowed for this card type");
                *next = 33;
                return NEXT;
            }
        }
    }
    if ((t & QZ_CARDTYPE_INTERAC) && !(txn->entry_flags & ent::EMV_CARD)) {
        u_txn_set_result(txn, res::CARD_NOT_SUPPORTED, "Interac swipe not supported");
        *next = 33;
        return NEXT;
    }
    const uint32_t c = static_cast<uint32_t>(txn->cardclass);
    // The order matters: a chip read continues at 15 whatever its class. A class with none of the
    // tested bits, such as 0, goes to 11, where the class is asked for.
    if (txn->entry_flags & ent::CHIP)
        *next = 15;
    else if (c & cls::GIFT)
        *next = 14;
    else if (c & 0x3c)
        *next = 13;
    else
        *next = 11;
    return NEXT;
}

/* 5 */
bool cardclass_pre(void *data, status_t *status, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // An rfid read is taken as credit without asking. The nested machine is skipped and the flow
    // jumps to 16, past PIN and security code.
    if (enc_true(txn, "rfid")) {
        txn->cardclass = static_cast<int32_t>(cls::CREDIT);
        *status        = CONTINUE;
        *next          = 16;
        return false;
    }
    return true;
}

/* 6 */
status_t cardclass_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    *next         = 33;
    if (sub == DONE) {
        const uint32_t c = static_cast<uint32_t>(txn->cardclass);
        // Credit is tested first, so a class with several bits set is handled as credit. 0xbc is
        // the 0x3c of cardtype_post plus 0x80, so that bit also leads to the PIN here.
        if (c & cls::CREDIT) {
            *next = 16;
        } else if (c & cls::GIFT) {
            *next = 14;
        } else if (c & 0xbc) {
            *next = 13;
        } else {
            u_txn_set_result(txn, res::INTERNAL_ERROR, "Unknown card selected");
            *next = 33;
        }
    }
    // Tested outside the success branch, so Back overrides the failure exit at 33 too.
    if (take_back(txn))
        *next = 5;
    return NEXT;
}

/* 7 */
status_t pin_post(void *data, status_t sub, uint64_t *next)
{
    *next = 33;
    // Back from the PIN returns to the class choice at 11 and keeps the card that was read; Back
    // from the security code goes to 5 and starts over with card entry.
    if (sub == DONE)
        *next = take_back(T(data)) ? 11 : 16;
    return NEXT;
}

/* 8 */
status_t seccode_post(void *data, status_t sub, uint64_t *next)
{
    *next = 33;
    if (sub == DONE)
        *next = take_back(T(data)) ? 5 : 16;
    return NEXT;
}

/* 9 */
status_t emvcontinue_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    *next         = 33;
    if (sub == DONE) {
        // TXNQUICK, TXNSTART and TAB do not authorize at this point: they complete the EMV
        // operation at 29, and removecard_post later picks them up by action. Other actions go on
        // to 23 and from there to MAC and sending.
        if (take_back(txn))
            *next = 5;
        else if (has_action(txn, u_act::TXNQUICK | u_act::TXNSTART | u_act::TAB))
            *next = 29;
        else
            *next = 23;
    }
    return NEXT;
}

/* 10 */
bool txnstart_only_pre(void *data, status_t *, uint64_t *) { return has_action(T(data), u_act::TXNSTART); }

/* 11 */
status_t state_txnwait(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // The first phase parks here. The twophase test makes the first pass report the started
    // transaction and renew the reap time; later passes only wait. Once the action is no longer
    // TXNSTART, the reap timer is cleared and the payment moves on.
    if (has_action(txn, u_act::TXNSTART)) {
        if (txn->twophase < 2) {
            u_devices_update_reap_time(txn->dev_id);
            txn->twophase = 2;
            u_txn_set_result(txn, res::SUCCESS, "Transaction started");
        }
        return WAIT;
    }
    u_devices_clear_reap_time(txn);
    txn->card_entry_started = 0;
    return NEXT;
}

/* 12 */
bool tab_only_pre(void *data, status_t *, uint64_t *) { return has_action(T(data), u_act::TAB); }

/* 13 */
bool tip_txnfinish_pre(void *data, status_t *, uint64_t *)
{
    // A two-phase payment is asked for its tip here, at 19, once the finishing request has come
    // in. One-phase requests were asked at 4 through tip_pre, and the two action tests keep those
    // cases apart.
    u_txn_st *txn = T(data);
    return has_action(txn, u_act::TXNFINISH) && !(txn->flags & U_FLAG_NOTIP);
}

bool tip_pre(void *data, status_t *, uint64_t *) { return has_action(T(data), u_act::TXNREQUEST | u_act::TXNQUICK); }

/* 14 */
bool cashback_pre(void *data, status_t *, uint64_t *) { return !(T(data)->flags & U_FLAG_NOCASHBACK); }

status_t cashback_post(void *data, status_t sub, uint64_t *next)
{
    *next = 33;
    // Success names 21 and Back names 5, where the card state is reset.
    if (sub == DONE)
        *next = take_back(T(data)) ? 5 : 21;
    return NEXT;
}

/* 15 */
bool confirmamount_pre(void *data, status_t *, uint64_t *)
{
    // EBTFS is excluded here and required in confirmfood_pre, so at most one of the two
    // confirmations is shown for a given class.
    u_txn_st *txn = T(data);
    return has_action(txn, u_act::TXNFINISH) && !(txn->flags & U_FLAG_NOCONFIRM) &&
           !(static_cast<uint32_t>(txn->cardclass) & cls::EBTFS);
}

status_t confirmamount_post(void *data, status_t sub, uint64_t *next)
{
    *next = 33;
    // Back returns to the tip at 19, since the tip is part of what is being confirmed. A confirmed
    // amount goes straight to 23, past 22 and 12.
    if (sub == DONE)
        *next = take_back(T(data)) ? 19 : 23;
    return NEXT;
}

/* 16 */
bool confirmfood_pre(void *data, status_t *, uint64_t *)
{
    u_txn_st *txn = T(data);
    return !(txn->flags & U_FLAG_NOCONFIRM) && (static_cast<uint32_t>(txn->cardclass) & cls::EBTFS);
}

status_t confirmfood_post(void *data, status_t sub, uint64_t *next)
{
    // Plain success leaves *next alone, so the order of insertion decides: 22 is followed by 12,
    // and 12 by 23. Back shows the food amount at 22 again, also when pressed at the ZIP code.
    if (sub != DONE) {
        *next = 33;
        return NEXT;
    }
    if (take_back(T(data)))
        *next = 22;
    return NEXT;
}

/* 17: same decisions after the ZIP code */
status_t reqzip_post(void *data, status_t sub, uint64_t *next) { return confirmfood_post(data, sub, next); }

/* 18 */
status_t macgen_post(void *, status_t sub, uint64_t *next)
{
    // Unlike the other steps, a failure does not go through 33: the nested status is handed on as
    // this machine's own.
    if (sub == DONE) {
        *next = 25;
        return NEXT;
    }
    return sub;
}

/* 19 */
status_t cardsend_post(void *data, status_t, uint64_t *)
{
    // Set whatever the outcome of the send. removecard_post reads it to tell a TXNQUICK that still
    // has to be sent from one that is past that point.
    T(data)->sent = 1;
    return NEXT;
}

/* 20 */
status_t loadkeys_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    *next         = 28;
    if (sub != DONE) {
        // The device refused the new keys: they are not kept for it.
        set_str(&txn->pending_tpk, nullptr);
        set_str(&txn->pending_tak, nullptr);
        *next = 33;
        return NEXT;
    }
    // Retries that need a new card read (4 to 6) first go to 29, so that the EMV operation is
    // completed and the card removed; removecard_post then leads them to 7. Kinds 2 and 3 keep the
    // card and go to 7 at once. Both paths skip the MAC check at 28.
    if (!cancel_pending(txn)) {
        switch (txn->retry_kind) {
            case 4:
            case 5:
            case 6:
                *next = 29;
                return NEXT;
            case 2:
            case 3:
                *next = 7;
                return NEXT;
            default:
                break;
        }
    }
    // Only u_code 2 keeps the default of 28, the MAC check; other codes go straight to EMV
    // completion.
    if (txn->u_code != 2)
        *next = 29;
    return NEXT;
}

/* 21 */
status_t next_post(void *, status_t, uint64_t *) { return NEXT; }

/* 22 */
status_t removecard_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (cancel_pending(txn))
        return DONE;
    *next = 31;
    // A declined completion comes from a failure in cardtype_post, so neither a retry nor a
    // signature follows it.
    if (sub != DONE || (txn->emv_flags & emv::COMPLETE_DECLINED)) {
        *next = 33;
        return NEXT;
    }
    // This state is reached twice by TXNQUICK. Before sending, sent is 0 and the flow goes to 16
    // and on towards the authorization; afterwards sent is 1 and u_code decides. With u_code 2 the
    // default of 31, the signature, stands.
    if (txn->retry_kind >= 4 && txn->retry_kind <= 6) {
        *next = 7;
    } else if (has_action(txn, u_act::TXNSTART) || (has_action(txn, u_act::TXNQUICK) && !txn->sent)) {
        *next = 16;
    } else if (has_action(txn, u_act::TAB)) {
        *next = 18;
    } else if (txn->u_code != 2) {
        *next = 33;
    }
    return NEXT;
}

/* 24 */
status_t confirmretry_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    *next         = 33;
    // The finished attempt is saved before any reset below, because txn_restart_mid drops the PIN
    // and txn_restart_start replaces card_data. Copies from an earlier retry are destroyed first.
    // This happens whether the retry is accepted or declined.
    M_hash_dict_destroy(txn->saved_response);
    txn->saved_response = M_hash_dict_duplicate(txn->response);
    txn->saved_u_code   = txn->u_code;
    txn->saved_result   = txn->result;
    M_hash_dict_destroy(txn->saved_rcpt);
    txn->saved_rcpt = M_hash_dict_duplicate(txn->card_rcpt);
    u_enc_dict_destroy(txn->saved_card);
    txn->saved_card = u_enc_dict_duplicate(txn->card_data);
    // The next attempt has not been sent yet; a leftover 1 would make removecard_post treat it as
    // done.
    txn->sent       = 0;
    if (sub == DONE) {
        // Each kind restarts as late as it can: 2 asks for the PIN again at 13, 3 resends
        // unchanged data from 23, 4 and 5 read a card anew by way of 5, and 6 goes to 8 for an
        // inserted card.
        switch (txn->retry_kind) {
            case 2:
                *next = 13;
                txn_restart_mid(txn);
                break;
            case 3:
                *next = 23;
                break;
            case 4:
            case 5:
                *next              = 5;
                // The reset at 5 does not touch reject_reason, so it is still there when card
                // entry starts at 8.
                txn->reject_reason = rej::RETRY;
                txn_restart_mid(txn);
                break;
            case 6:
                txn_restart_start(txn);
                // Must follow txn_restart_start, which clears force_insert.
                txn->force_insert  = 1;
                txn->chip_attempts = 0;
                *next              = 8;
                txn->reject_reason = rej::RETRY;
                break;
            default:
                break;
        }
        // Cleared once acted on, so that the next pass through key loading or card removal does
        // not see the old kind.
        txn->retry_kind = 0;
        txn->retry_count++;
    } else {
        // 1 matches none of the retry cases in loadkeys_post or removecard_post, so a declined
        // retry is not offered again.
        txn->retry_kind = 1;
    }
    // Drops a Back pressed at the retry prompt; otherwise the next take_back would act on it.
    txn->back_requested = 0;
    return NEXT;
}

/* 25 */
status_t state_txndone(void *, uint64_t *) { return DONE; }

// Names 8 explicitly because the state inserted after 5 in the payment machine is the retry prompt
// at 7. The outcome of the reset is ignored.
status_t txnreset_post(void *, status_t, uint64_t *next)
{
    *next = 8;
    return NEXT;
}

/* "Transaction - GUI" */
status_t state_txnstart_gui(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // This build's GUI back end reports no entry features.
    u_txn_set_result(txn, res::INVALID_USE, "GUI entry  not supported");
    return ERROR;
}

status_t cardtype_post_gui(void *, status_t sub, uint64_t *next)
{
    // The GUI machine has no EMV, PIN or class states, so success simply falls through to the next
    // state.
    if (sub != DONE)
        *next = 33;
    return NEXT;
}

status_t loadkeys_post_gui(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    *next         = 28;
    if (sub != DONE) {
        *next = 33;
        return NEXT;
    }
    if (!cancel_pending(txn)) {
        // There is no state 7 or 29 to route through here, so kinds 3 to 5 restart at 5 directly.
        if (txn->retry_kind >= 3 && txn->retry_kind <= 5) {
            *next = 5;
            txn_restart_mid(txn);
            return NEXT;
        }
        if (txn->retry_kind == 2 || txn->retry_kind >= 6)
            return NEXT;
    }
    *next = txn->u_code == 2 ? 28 : 33;
    return NEXT;
}

/* "Transaction reset" */
bool reset_removecard_pre(void *data, status_t *status, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Only a chip read without CLESS can mean a card still sitting in the reader; after a tap or
    // swipe there is nothing to wait for.
    if ((txn->entry_flags & (ent::CHIP | ent::CLESS)) == ent::CHIP)
        return true;
    *status = NEXT;
    return false;
}

bool reset_clearscreen_pre(void *data, status_t *status, uint64_t *)
{
    // With no entry flags nothing was read, and DONE ends the reset machine at this point.
    if (T(data)->entry_flags != 0)
        return true;
    *status = DONE;
    return false;
}

status_t state_txnreset(void *data, uint64_t *)
{
    txn_restart_start(T(data));
    return DONE;
}

/* "Canceling transaction - d" */
status_t cancel_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // A reason set earlier is kept; the default only fills an empty one, ahead of the reversal in
    // state 4.
    if (txn->reversal_reason == nullptr || *txn->reversal_reason == '\0')
        set_str(&txn->reversal_reason, "CLERKCANCEL");
    return NEXT;
}

} // namespace
} // namespace flow

using namespace flow;

M_state_machine_t *u_create_state_machine_txnreset()
{
    M_state_machine_t *m = M_state_machine_create(0, "Transaction reset", k_flow_flags);
    nest(m, 1, 0, "Waiting for card removal", make_removecard(), reset_removecard_pre, next_post);
    // Inserted before 2 despite its number: its check reads entry_flags, which state_txnreset sets
    // to 0.
    nest(m, 3, 0, "Clearing the screen", make_clearscreen(), reset_clearscreen_pre, next_post);
    plain(m, 2, 0, "Resetting transaction state", state_txnreset);
    return m;
}

namespace {

M_state_machine_t *build_txn()
{
    // The callbacks above name these ids as bare numbers, so renumbering a state means changing
    // each of them. Where *next is left alone, the order of insertion decides what follows.
    M_state_machine_t *m = M_state_machine_create(0, "Transaction", k_flow_flags);
    // state_start does no work itself; the state is there to carry the reversal cleanup.
    plain(m, 1, 0, "Starting", state_start, u_create_state_machine_cleanup_reversal());
    nest(m, 3, 0, "Checking device load data", u_create_state_machine_device_load());
    nest(m, 4, 0, "Requesting tip", u_create_state_machine_tip(), tip_pre);
    nest(m, 5, 0, "Starting transaction", u_create_state_machine_txnreset(), nullptr, txnreset_post);
    nest(m, 7, 0, "Asking for retry", u_create_state_machine_confirmretry(), nullptr, confirmretry_post);
    nest(m, 8, 0, "Requesting account information", make_cardentry(), nullptr, cardentry_post);
    nest(m, 9, 0, "Requesting card type for event", make_cardtype_offline(), done_cardtype_pre, to_33);
    nest(m, 10, 0, "Requesting card type", make_cardtype(), cardtype_pre, cardtype_post);
    nest(m, 11, 0, "Requesting card class", make_cardclass(), cardclass_pre, cardclass_post);
    nest(m, 13, 0, "Requesting PIN", u_create_state_machine_pin(), nullptr, pin_post);
    nest(m, 14, 0, "Requesting security code", u_create_state_machine_seccode(), nullptr, seccode_post);
    nest(m, 15, 0, "Continuing EMV payment", make_payment_device_continue(), nullptr, emvcontinue_post);
    nest(m, 16, 0, "Displaying wait message", make_waitmessage(), txnstart_only_pre);
    plain(m, 17, 0, "Waiting...", state_txnwait);
    nest(m, 18, 0, "Opening tab", u_create_state_machine_store_tab_open(), tab_only_pre, to_33);
    nest(m, 19, 0, "Requesting tip", u_create_state_machine_tip(), tip_txnfinish_pre);
    nest(m, 20, 0, "Requesting cashback", u_create_state_machine_cashback(), cashback_pre, cashback_post);
    nest(m, 21, 0, "Confirming amount", u_create_state_machine_confirmamount(), confirmamount_pre,
         confirmamount_post);
    nest(m, 22, 0, "Confirming food amount", u_create_state_machine_confirmfood(), confirmfood_pre,
         confirmfood_post);
    // Has to stay between 22 and 23: confirmfood_post and reqzip_post rely on this position to
    // move forward.
    nest(m, 12, 0, "Requesting zip code", u_create_state_machine_zip_device(), nullptr, reqzip_post);
    nest(m, 23, 0, "Displaying wait message", make_waitmessage());
    nest(m, 24, 0, "Generating MAC", u_create_state_machine_macgen(), nullptr, macgen_post);
    nest(m, 25, 0, "Sending transaction data", make_txndatasend(), nullptr, cardsend_post);
    nest(m, 26, 0, "Checking offline storage rules", u_create_state_machine_standin_decision());
    nest(m, 27, 0, "Loading device keys", u_create_state_machine_loadkeys(), nullptr, loadkeys_post);
    nest(m, 28, 0, "Verifying MAC", u_create_state_machine_macverify(), nullptr, next_post);
    nest(m, 29, 0, "Processing EMV complete operation", u_create_state_machine_emvcomplete());
    nest(m, 30, st::REMOVECARD, "Waiting for card removal", make_removecard(), nullptr, removecard_post);
    nest(m, 31, 0, "Requesting signature", u_create_state_machine_signature(), nullptr, to_33);
    nest(m, 32, 0, "Canceling EMV operation", make_emvstartcancel(), nullptr, to_33);
    plain(m, 33, 0, "Finishing", state_txndone);
    return m;
}

} // namespace

// The machine is the same for every payment. Building it nests every payment
// flow, which costs a request far more than a copy (a copy shares the
// definition and makes only the nested machines its run enters): it is built
// once (on first use, never changed after) and each request runs a copy of
// its own.
M_state_machine_t *u_create_state_machine_txn()
{
    // A function-local static is initialized once even if two threads arrive together. Callers own
    // the copy they get and must never be handed proto itself.
    static M_state_machine_t *const proto = build_txn();
    return M_state_machine_duplicate(proto);
}

M_state_machine_t *u_create_state_machine_txn_gui()
{
    // Reuses callbacks from the payment machine, so shared steps must keep the same ids, such as
    // 8, 25 and 33.
    M_state_machine_t *m = M_state_machine_create(0, "Transaction - GUI", k_flow_flags);
    plain(m, 2, 0, "Starting...", state_txnstart_gui);
    nest(m, 5, 0, "Starting transaction", u_create_state_machine_txnreset(), nullptr, txnreset_post);
    nest(m, 6, 0, "Verifying requested entry method", u_create_state_machine_verify_gui());
    nest(m, 8, st::CARD, "Requesting account information", make_cardentry(), nullptr, cardentry_post);
    nest(m, 10, 0, "Requesting card type", make_cardtype(), cardtype_pre, cardtype_post_gui);
    nest(m, 16, 0, "Displaying wait message", make_waitmessage(), txnstart_only_pre);
    plain(m, 17, 0, "Waiting...", state_txnwait);
    nest(m, 18, 0, "Opening tab", u_create_state_machine_store_tab_open(), tab_only_pre, to_33);
    nest(m, 23, 0, "Displaying wait message", make_waitmessage());
    nest(m, 24, 0, "Generating MAC", u_create_state_machine_macgen(), nullptr, macgen_post);
    nest(m, 25, st::PELLORN, "Sending transaction data", make_cardsend(), nullptr, cardsend_post);
    nest(m, 26, 0, "Checking offline storage rules", u_create_state_machine_standin_decision());
    nest(m, 27, 26, "Loading device keys", u_create_state_machine_loadkeys(), nullptr, loadkeys_post_gui);
    nest(m, 28, 0, "Verifying MAC", u_create_state_machine_macverify(), nullptr, next_post);
    plain(m, 33, 0, "Finishing", state_txndone);
    return m;
}

M_state_machine_t *u_create_state_machine_canceled()
{
    // next_post ignores the status of each nested step, so failed key loading or EMV completion
    // does not keep the reversal in state 4 from being attempted.
    M_state_machine_t *m = M_state_machine_create(st::CANCEL, "Canceling transaction - d", k_flow_flags);
    plain(m, 1, st::CANCEL, "Cancel", cancel_start);
    nest(m, 2, st::CANCEL, "Loading device keys", u_create_state_machine_loadkeys_mini(), nullptr, next_post);
    nest(m, 3, st::CANCEL, "Processing EMV complete operation", u_create_state_machine_emvcomplete(), nullptr,
         next_post);
    nest(m, 4, st::CANCEL, "Attempting to reverse transaction", u_create_state_machine_reversal(), nullptr,
         next_post);
    return m;
}
