// "EMV complete": the chip card is told the outcome of the authorization;
// an approval the card or device refuses is reversed, and the final chip
// data (or an offline decline) goes to the payment server.
#include "src/flow/txn/flow_txn_int.hpp"
#include "src/flow/process/flow_stored.hpp"
#include "src/u_stored_int.hpp"

#include <zorvane/tlv.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr uint64_t k_status = st::EMVCOMPLETE;
// A complete TLV element: tag 8A, length 02, value 5A33, the characters "Z3". It takes the place
// of the server's chip data when the card is to be told that no online answer counts.
constexpr const char *k_unable_online = "8A025A33";
constexpr uint32_t    k_country_canada = 124;

bool quick_action(const u_txn_st *txn) { return has_action(txn, u_act::TXNQUICK | u_act::TXNSTART | u_act::TAB); }
// Without a server the card is completed with k_unable_online, process_state treats the payment as
// not approved, and no final data is sent.
bool no_server(const u_txn_st *txn) { return txn->server_class == 5; }
// Without merchant data the country is 0, which equals no country code, so the Canadian cases do
// not apply.
uint32_t country(const u_txn_st *txn) { return txn->merchinfo != nullptr ? txn->merchinfo->country : 0; }

// The card's own verdict on the completion: the cryptogram type of the
// cryptogram information (9F27) in the chip data the device returned.
constexpr uint32_t k_crypt_aac = 1, k_crypt_tc = 2;
uint32_t card_verdict(const M_hash_dict_t *d)
{
    const char *icc = d != nullptr ? M_hash_dict_get_direct(d, "icc") : nullptr;
    // 0 means no verdict. It equals neither k_crypt_aac nor k_crypt_tc, so completion_outcome then
    // leaves the device's result as it is.
    if (icc == nullptr || *icc == '\0')
        return 0;
    M_hash_dict_t *tlv = M_tlv_parse_tlv(icc, nullptr, 0);
    if (tlv == nullptr)
        return 0;
    const uint32_t t = QZ_card_parse_icc_cryptogram_type(M_tlv_tag_get_data_raw(tlv, "9F27"));
    M_hash_dict_destroy(tlv);
    return t;
}

// What the device reported, read against the card's verdict: an answer of
// success whose cryptogram is an AAC is the card's decline; a failure after
// the card approved (TC) came from what followed the completion (the card's
// removal, the line to the device) and leaves a complete sale.
QX_result_t completion_outcome(u_txn_st *txn, QX_result_t r, const M_hash_dict_t *d, bool approved)
{
    const uint32_t verdict = card_verdict(d);
    if (r == QX_RESULT_SUCCESS && verdict == k_crypt_aac) {
        u_logging_log_txn(U_LOG_INFO, txn, "Card declined the completion (cryptogram AAC)");
        return QX_RESULT_CARDDECLINE;
    }
    // Only an approved payment can be rescued here, and a decline or a cancel is never turned into
    // success. A timeout after a TC, for example, becomes SUCCESS: the error is kept in the
    // response as u_removal_error and no reversal follows.
    if (approved && verdict == k_crypt_tc && r != QX_RESULT_SUCCESS && r != QX_RESULT_CARDDECLINE &&
        r != QX_RESULT_CANCEL) {
        const char *e = dev_error(r, d);
        u_logging_log_txn(U_LOG_WARN, txn, "Card approved the completion (cryptogram TC); after it: %s", e);
        M_hash_dict_insert(txn->response, "u_removal_error", e);
        return QX_RESULT_SUCCESS;
    }
    return r;
}

// The completion's answer joins the card data; its chip data is merged tag
// by tag into the card's, so that what the completion does not repeat (the
// account, the track 2 equivalent, the application) stays.
void merge_completion(u_txn_st *txn, const M_hash_dict_t *d)
{
    if (d == nullptr)
        return;
    M_hash_dict_t *rest = M_hash_dict_duplicate(d);
    // The chip data is taken out of the copy, since merging it as a plain entry would replace the
    // card's whole icc value before u_merge_icc could join the tags.
    M_hash_dict_remove(rest, "icc");
    u_enc_dict_merge_dict(&txn->card_data, rest); // takes rest
    const char *icc = M_hash_dict_get_direct(d, "icc");
    // If the tags cannot be merged, the completion's chip data is stored whole, so its outcome is
    // not lost.
    if (icc != nullptr && *icc != '\0' && !u_merge_icc(txn, icc))
        u_enc_dict_insert(txn->card_data, "icc", icc);
}

status_t enter_state(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // In these two cases the device gets no completion; the machine goes directly to the final
    // message in state 5.
    if (txn->emv_flags & (emv::CARD_DECLINED | emv::FALLBACK)) {
        *next = 5;
        return NEXT;
    }
    if (!(txn->emv_flags & emv::NEED_COMPLETE))
        return DONE;
    // Cleared before the request is made, so the same payment is not completed twice if the
    // machine runs again.
    txn->emv_flags &= ~emv::NEED_COMPLETE;
    const char *icc = txn->srv_icc;
    // In these cases the server's chip data, if any, is replaced. icc is read again afterwards
    // because set_str gives srv_icc a new value.
    if ((txn->emv_flags & emv::COMPLETE_DECLINED) || txn->srv_unreachable || no_server(txn) || txn->stored) {
        set_str(&txn->srv_icc, k_unable_online);
        icc = txn->srv_icc;
    }
    const QX_result_t r = QX_dev_payment_complete(txn->dev, icc, u_devices_event_done, u_devices_update_status, txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    // Nothing will come back from the device: the machine must not wait.
    if (quick_action(txn))
        return DONE;
    *next = 4;
    // The request failed, so the card never learned of the outcome. The reason is set before state
    // 4, where reversal_pre lets the reversal run only for an approved payment.
    if (!no_server(txn)) {
        set_str(&txn->reversal_reason, "DEVICEFAILURE");
        u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - EMV Complete: %s", QX_result_to_str(r));
    }
    return NEXT;
}

status_t process_state(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = DONE;
    // Taken once, before the branches below set new results, so that they all judge the payment as
    // it stood when the device answered.
    const bool     approved = txn->u_code == 2 && !no_server(txn);

    if (txn->emv_flags & emv::IGNORE_COMPLETE) {
        // The flag covers a single answer: it is cleared, the answer is dropped, and the machine
        // ends.
        txn->emv_flags &= ~emv::IGNORE_COMPLETE;
    } else if (quick_action(txn) || (txn->emv_flags & emv::COMPLETE_DECLINED) ||
               (txn->stored && country(txn) != k_country_canada) || (txn->entry_flags & ent::CLESS)) {
        // nothing further
    } else if (!(u_pellorn_action_get_type(txn) == 1 ||
                 (u_pellorn_action_get_type(txn) == 2 && static_cast<uint32_t>(txn->cardclass) & cls::INTERAC))) {
        // nothing further
    } else if (txn->stored) {
        // Only Canadian stored payments get here, as the test above ends the others. State 8
        // follows even if the answer has no chip data to merge.
        const char *icc = d != nullptr ? M_hash_dict_get_direct(d, "icc") : nullptr;
        if (icc != nullptr && *icc != '\0' && u_merge_icc(txn, icc) && txn->card != nullptr) {
            char *merged = u_enc_dict_get_direct(txn->card_data, "icc");
            // The shared bin range table is held under the read lock just while the card object
            // works with it.
            M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_READ);
            QZ_card_emv_update_icc(txn->card, global_binrange, merged);
            M_thread_rwlock_unlock(global_binrange_lock);
            M_free(merged);
            const M_hash_dict_t *rc = QZ_card_rcpt(txn->card);
            if (rc != nullptr) {
                // rc still belongs to txn->card, so each merge is given a duplicate of its own.
                M_hash_dict_merge(&txn->card_rcpt, M_hash_dict_duplicate(rc));
                if (txn->server_response != nullptr)
                    M_hash_dict_merge(&txn->server_response, M_hash_dict_duplicate(rc));
            }
        }
        *next = 8;
        s     = NEXT;
    } else {
        *next = 4;
        s     = NEXT;
        // Unless a case says otherwise, the next state is 4. For a payment that was not approved,
        // reversal_pre skips the reversal there and passes on to state 5, so the final chip data
        // is still sent.
        switch (completion_outcome(txn, r, d, approved)) {
            case QX_RESULT_SUCCESS:
                merge_completion(txn, d);
                *next = 5;
                break;
            case QX_RESULT_TIMEOUT:
                // An unapproved payment has nothing to reverse, so a timeout ends the machine
                // without a final message.
                if (!approved) {
                    s = DONE;
                    break;
                }
                set_str(&txn->reversal_reason, "DEVICEFAILURE");
                u_txn_set_result(txn, res::TIMEOUT, "Timeout completing EMV payment");
                break;
            case QX_RESULT_CARDDECLINE: {
                const char *icc = d != nullptr ? M_hash_dict_get_direct(d, "icc") : nullptr;
                // The chip data of a decline is kept even when there is nothing to reverse,
                // because state 5 sends it.
                if (icc != nullptr && *icc != '\0' && !u_merge_icc(txn, icc))
                    u_enc_dict_insert(txn->card_data, "icc", icc);
                if (approved) {
                    set_str(&txn->reversal_reason, "CARDDECLINE");
                    u_txn_set_result(txn, res::EMV_CARD_DENY, "Card decline");
                }
                break;
            }
            case QX_RESULT_CARDREMOVED:
                if (approved) {
                    set_str(&txn->reversal_reason, "CARDREMOVED");
                    u_txn_set_result(txn, res::EMV_CARD_REMOVED, "Card removed");
                }
                break;
            case QX_RESULT_FAILURE_ICC:
                M_hash_dict_remove(txn->response, "u_emv_chip_malfunction");
                M_hash_dict_insert(txn->response, "u_emv_chip_malfunction", "yes");
                // For an unapproved payment or this card type, a chip failure goes to the final
                // message without a reversal; the response still carries the malfunction mark.
                // Other approved payments are reversed.
                if (!approved || static_cast<uint32_t>(txn->cardtype) == QZ_CARDTYPE_MC) {
                    *next = 5;
                } else {
                    set_str(&txn->reversal_reason, "DEVICEFAILURE");
                    u_txn_set_result(txn, res::DEVICE_ERROR, "ICC failure");
                }
                break;
            // This includes the cancel key. The error result is set whether or not the payment was
            // approved; the reversal itself still depends on reversal_pre.
            default: {
                const char *e = dev_error(r, d);
                set_str(&txn->reversal_reason, "DEVICEFAILURE");
                u_txn_set_result(txn, res::DEVICE_ERROR, "Failure - EMV Complete: (%s) %s", e, e);
                break;
            }
        }
    }
    M_hash_dict_destroy(d);
    return s;
}

// Returning false keeps the nested reversal from running, and *status then moves the machine on to
// state 5.
bool reversal_pre(void *data, status_t *status, uint64_t *)
{
    if (T(data)->u_code == 2)
        return true;
    *status = NEXT;
    return false;
}

status_t reversal_post(void *data, status_t, uint64_t *next)
{
    // Runs whatever the reversal's outcome was. The jump to state 7 passes over states 5 and 6, so
    // no final chip data is sent after a reversal.
    u_reversal_unconfirmed(T(data));
    *next = 7;
    return NEXT;
}

status_t final_enter(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (no_server(txn) || txn->stored)
        return DONE;
    // For a card decline or fallback the request is built in full from the card and request data.
    // Otherwise the server already knows the payment, and its ttid with the merged chip data is
    // enough; without a ttid nothing can be sent.
    if (txn->emv_flags & (emv::CARD_DECLINED | emv::FALLBACK)) {
        u_flow_dict_reset(&txn->server_request);
        u_txn_load_card_data_into_pellorn_req(txn);
        u_txn_load_req_data_into_pellorn_req(txn);
    } else {
        if (txn->ttid == nullptr || *txn->ttid == '\0' || !u_pellorn_emvcomplete_trantype(txn))
            return DONE;
        u_flow_dict_reset(&txn->server_request);
        M_hash_dict_insert(txn->server_request, "ttid", txn->ttid);
        char *icc = u_enc_dict_get_direct(txn->card_data, "icc");
        if (icc != nullptr)
            M_hash_dict_insert(txn->server_request, "icc", icc);
        M_free(icc);
    }
    // The loaders may have brought the payment's own action along; it is dropped so that the
    // server gets emvcomplete as the action.
    M_hash_dict_remove(txn->server_request, "action");
    M_hash_dict_remove(txn->server_request, "admin");
    M_hash_dict_insert(txn->server_request, "action", "emvcomplete");
    return NEXT;
}

bool send_pre(void *data, status_t *, uint64_t *)
{
    u_txn_st   *txn = T(data);
    const char *icc = M_hash_dict_get_direct(txn->server_request, "icc");
    // An icc that reads as a true value, such as "yes", is a mark and not chip data, so it is not
    // sent.
    if (icc != nullptr && M_str_istrue(icc))
        M_hash_dict_remove(txn->server_request, "icc");
    txn->srv_quiet_timeout = 1;
    return true;
}

status_t final_done(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    u_txn_update_rcpt_data(txn);
    // Must not return NEXT, since state 8 follows by number and is meant only for stored payments.
    // Both the final message and the reversal end here.
    return txn->dev_failed ? ERROR : DONE;
}

// A Canadian standin chip payment: the stored record the upload sends keeps
// the chip data of the completion, not the card's first answer.
bool stored_update_pre(void *data, status_t *status, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!txn->stored || country(txn) != k_country_canada) {
        *status = DONE;
        return false;
    }
    // Selects what the nested database machine will do, so it has to be set before that machine
    // starts.
    txn->db_trans_func = store_trans_data_update_icc;
    return true;
}

// The payment stands in the store whatever became of the update: a chip
// data rewrite that failed must not answer the standin approval as a
// database failure.
status_t stored_update_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Applies only when the update failed, the payment was approved, and the failure has replaced
    // the success result. The verbiage is logged before the approved result is put back.
    if (sub != DONE && txn->u_code == 2 && txn->result != res::SUCCESS) {
        u_logging_log(U_LOG_ERROR, txn->logid, U_LOGID_TRAN, "Stored chip data not updated: %s",
                      M_hash_dict_get_direct(txn->response, "verbiage"));
        set_snf_approved_result(txn);
        M_hash_dict_insert(txn->response, "code", "AUTH");
    }
    u_txn_update_rcpt_data(txn);
    return DONE;
}

} // namespace
} // namespace flow

// The usual path is 1, 2, 3, then 5, 6 and 7. State 3 turns to 4 for a reversal, which leads on to
// 7, or to 8 for a stored Canadian payment. The jumps use these numbers directly, so renumbering a
// state means changing the *next values in the callbacks too.
M_state_machine_t *u_create_state_machine_emvcomplete()
{
    using namespace flow;
    const uint64_t     s = k_status;
    M_state_machine_t *m = M_state_machine_create(s, "EMV complete", k_flow_flags);
    plain(m, 1, s, "Informing device of transaction outcome", enter_state);
    plain(m, 2, s, "Informing device of transaction outcome", u_flow_device_wait);
    plain(m, 3, s, "Informing device of transaction outcome", process_state);
    nest(m, 4, st::REVERSAL, "Attempting to reverse transaction", u_create_state_machine_reversal(), reversal_pre,
         reversal_post);
    plain(m, 5, s, "Sending final EMV data", final_enter);
    nest(m, 6, s, "Sending data to the Payment Server", u_create_state_machine_pellorn(), send_pre);
    plain(m, 7, s, "Processing response for final EMV data", final_done);
    nest(m, 8, 0, "Updating stored transaction data", u_create_state_machine_db_query(), stored_update_pre,
         stored_update_post);
    return m;
}
