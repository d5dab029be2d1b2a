// "Reversal": undoes an approved payment with a "reversal" (credit) and
// then a "void", or voids the stored record of a payment approved in
// standin. Only an undo the server approved, or the stored void, turns the
// answer into a decline; an undo the server did not confirm leaves the
// approval standing, and the answer says so.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_logging.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <initializer_list>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr const char *k_unconfirmed = "APPROVED - REVERSAL NOT CONFIRMED";

status_t start_state(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    *next         = 3;
    if (txn->stored) {
        *next = 10;
    } else if (M_str_eq(txn->reversal_reason, "MACFAILURE") &&
               (txn->pending_tpk != nullptr || txn->pending_tak != nullptr)) {
        // The new keys are dropped: the device goes back to the keys it had.
        set_str(&txn->pending_tpk, nullptr);
        set_str(&txn->pending_tak, nullptr);
        ms_keystore_revert_keys(txn->dev_serial, &txn->pending_tpk, &txn->pending_tak);
        *next = 2;
    }
    return NEXT;
}

status_t next_post(void *, status_t, uint64_t *) { return NEXT; }

status_t enter_state(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->u_code != 2)
        return DONE; // nothing approved: nothing to undo, the outcome stays
    if (txn->ttid == nullptr || *txn->ttid == '\0' || M_hash_dict_get_direct(txn->request, "action") == nullptr) {
        u_logging_log_txn(U_LOG_ERROR, txn, "Approved transaction cannot be reversed (%s): it stays approved",
                          txn->ttid == nullptr || *txn->ttid == '\0' ? "no ttid" : "no action");
        return DONE;
    }
    *next = (static_cast<uint32_t>(txn->cardclass) & cls::CREDIT) ? 4 : 7;
    return NEXT;
}

status_t load(u_txn_st *txn, const char *action)
{
    if (!u_reversal_load_data(txn))
        return ERROR;
    M_hash_dict_insert(txn->server_request, "action", action);
    // A reversal that fails or goes unanswered changes nothing at the
    // server's end as far as we know: the sale's outcome is left alone.
    txn->srv_quiet_timeout = 1;
    return NEXT;
}

// Only a key/value answer approving the undo confirms it; a text answer
// says nothing about it.
bool undo_confirmed(const u_txn_st *txn)
{
    return txn->server_class == 1 && txn->server_raw == nullptr && txn->server_response != nullptr;
}

status_t reversal_send(void *data, uint64_t *) { return load(T(data), "reversal"); }
status_t void_send(void *data, uint64_t *) { return load(T(data), "void"); }

status_t send_post(void *, status_t sub, uint64_t *) { return sub == DONE ? NEXT : ERROR; }

void reversed(u_txn_st *txn)
{
    txn->flow_flags |= U_FLOWFLAG_REVERSED;
    u_reversal_done(txn);
}

status_t reversal_answer(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (undo_confirmed(txn)) {
        reversed(txn);
        return DONE;
    }
    *next = 7;
    return NEXT;
}

status_t void_answer(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (undo_confirmed(txn))
        reversed(txn);
    return DONE;
}

status_t stored_void_answer(void *data, uint64_t *)
{
    reversed(T(data));
    return DONE;
}

} // namespace
} // namespace flow

void u_reversal_done(u_txn_st *txn)
{
    using namespace flow;
    set_str(&txn->reversal_reason, nullptr);
    txn->u_code = 1;
    for (const char *k : {"rcpt_resp_code", "rcpt_issuer_resp_code", "auth", "issuer_decline", "authamount", "balance"})
        M_hash_dict_remove(txn->response, k);
    M_hash_dict_remove(txn->response, "code");
    M_hash_dict_remove(txn->response, "verbiage");
    M_hash_dict_insert(txn->response, "code", "DENY");
    M_hash_dict_insert(txn->response, "verbiage", "DECLINE");
    set_str(&txn->ttid, nullptr);
    if (txn->server_response != nullptr) {
        M_list_str_t       *drop = M_list_str_create(M_LIST_STR_NONE);
        M_hash_dict_enum_t *e    = nullptr;
        const char         *k;
        M_hash_dict_enumerate(txn->server_response, &e);
        while (M_hash_dict_enumerate_next(txn->server_response, e, &k, nullptr)) {
            if (M_str_caseeq_start(k, "rcpt_") && !M_str_caseeq(k, "rcpt_user_notes"))
                M_list_str_insert(drop, k);
        }
        M_hash_dict_enumerate_free(e);
        for (size_t i = 0; i < M_list_str_len(drop); i++)
            M_hash_dict_remove(txn->server_response, M_list_str_at(drop, i));
        M_list_str_destroy(drop);
    }
}

void u_reversal_unconfirmed(u_txn_st *txn)
{
    using namespace flow;
    if (txn->u_code != 2 || txn->result == res::SUCCESS || txn->response == nullptr)
        return;
    // The failure that asked for the undo stays the error code; the answer
    // is the approval the server still holds.
    const char *why = M_hash_dict_get_direct(txn->response, "verbiage");
    char        text[512];
    if (M_str_caseeq_start(why, k_unconfirmed))
        M_str_cpy(text, sizeof(text), why);
    else
        M_snprintf(text, sizeof(text), "%s (%s)", k_unconfirmed, why != nullptr ? why : "");
    u_logging_log_txn(U_LOG_ERROR, txn, "Reversal not confirmed (%s): the sale stands approved at the server",
                      txn->reversal_reason != nullptr ? txn->reversal_reason : "");
    M_hash_dict_insert(txn->response, "code", "AUTH");
    M_hash_dict_insert(txn->response, "verbiage", text);
}

bool u_reversal_take_answer(u_txn_st *txn, const char *action)
{
    using namespace flow;
    if (!M_str_caseeq(action, "reversal") && !M_str_caseeq(action, "void"))
        return false;
    if (undo_confirmed(txn)) {
        u_logging_log_txn(U_LOG_INFO, txn, "The %s was confirmed while the transaction stopped", action);
        reversed(txn);
    }
    return true;
}

bool u_reversal_load_data(u_txn_st *txn)
{
    if (txn->ttid == nullptr || *txn->ttid == '\0')
        return false;
    u_flow_dict_reset(&txn->server_request);
    M_hash_dict_insert(txn->server_request, "ttid", txn->ttid);
    if (txn->reversal_reason != nullptr && *txn->reversal_reason != '\0')
        M_hash_dict_insert(txn->server_request, "reversal_reason", txn->reversal_reason);
    if (M_str_eq(txn->reversal_reason, "CARDDECLINE")) {
        char *icc = u_enc_dict_get_direct(txn->card_data, "icc");
        if (icc != nullptr && *icc != '\0')
            M_hash_dict_insert(txn->server_request, "icc", icc);
        M_free(icc);
    }
    return true;
}

M_state_machine_t *u_create_state_machine_reversal()
{
    using namespace flow;
    const uint64_t     s = st::REVERSAL;
    M_state_machine_t *m = M_state_machine_create(s, "Reversal", k_flow_flags);
    plain(m, 1, s, "Starting reversal", start_state);
    nest(m, 2, s, "Checking if MAC keys need to be reverted", u_create_state_machine_loadkeys_mini(), nullptr,
         next_post);
    plain(m, 3, s, "Attempting to reverse transaction", enter_state);
    plain(m, 4, s, "Sending reversal", reversal_send);
    nest(m, 5, s, "Sending reversal", u_create_state_machine_pellorn(), nullptr, send_post);
    plain(m, 6, s, "Parsing reversal response", reversal_answer);
    plain(m, 7, s, "Sending void", void_send);
    nest(m, 8, s, "Sending void", u_create_state_machine_pellorn(), nullptr, send_post);
    plain(m, 9, s, "Parsing void response", void_answer);
    nest(m, 10, s, "Voiding stored transaction", u_create_state_machine_store_tran_void());
    plain(m, 11, s, "Parsing void response", stored_void_answer);
    return m;
}
