// "Passthrough", "Passthrough - Standin" and "Passthrough MAC": a request
// forwarded to the payment server as the caller wrote it, its answer handed
// back unchanged, and the standin fall-back when the server never answered.
#include "flow_stored.hpp"

#include "src/flow/txn/flow_txn_int.hpp"
#include "src/flow/u_flow.hpp"

#include <zorvane/card.h>
#include <zorvane/enc_dict.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/thread/m_thread.h>

using namespace u_flow;

namespace {

// The answer as the caller's answer: a raw or CSV answer as the CSV result,
// else a copy of the key/value answer with the result of its class.
void take_answer(u_txn_st *txn)
{
    const int result = u_pellorn_get_pellorn_error_type(txn);
    if (txn->server_raw != nullptr) {
        u_txn_set_result_cvs(txn, result, txn->server_raw);
        return;
    }
    u_flow_server_result(txn, "", true);
}

/* ---- "Passthrough" ---- */

status_t send_prepare(void *data, uint64_t *)
{
    u_txn_load_req_data_into_pellorn_req(T(data));
    return NEXT;
}

status_t process_response(void *data, uint64_t *)
{
    take_answer(T(data));
    return NEXT;
}

/* ---- "Passthrough - Standin" ---- */

constexpr uint64_t DECIDE = 4;

bool is_edit(const u_txn_st *txn)
{
    const char *action = M_hash_dict_get_direct(txn->request, "action");
    if (M_str_caseeq(action, "adjust") || M_str_caseeq(action, "force") || M_str_caseeq(action, "preauthcomplete"))
        return true;
    return M_str_caseeq(action, "admin") && M_str_caseeq(M_hash_dict_get_direct(txn->request, "admin"), "fieldedit");
}

status_t standin_check(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (!u_txn_store_eligible_txn(txn))
        return DONE;
    // An edit of an earlier sale carries no card: nothing to read.
    if (is_edit(txn)) {
        txn->standin_prohibit = 0;
        *next                 = DECIDE;
        return NEXT;
    }
    return NEXT;
}

bool loadbins_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_func = load_bins;
    return true;
}

status_t check_card_type(void *data, uint64_t *)
{
    u_txn_st     *txn      = T(data);
    char          err[256] = "";
    QZ_binranges *bins     = nullptr;
    if (!u_txn_get_merchant_bins(txn, &bins, err, sizeof(err))) {
        u_flow_log(txn, U_LOG_ERROR, "Passthrough standin: %s", err);
        return ERROR;
    }
    if (txn->card != nullptr) {
        QZ_card_destroy(txn->card);
        txn->card = nullptr;
    }
    M_hash_dict_t *plain = txn->card_data != nullptr ? u_enc_dict_to_unenc(txn->card_data) : nullptr;
    char           cerr[256] = "";
    M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_READ);
    QZ_binranges_attach_parent(bins, global_binrange);
    QZ_card_create(&txn->card, bins, plain, nullptr, cerr, sizeof(cerr));
    QZ_binranges_attach_parent(bins, nullptr);
    M_thread_rwlock_unlock(global_binrange_lock);
    QZ_binranges_destroy(bins);
    M_hash_dict_destroy(plain);
    if (txn->card == nullptr) {
        u_flow_log(txn, U_LOG_ERROR, "Passthrough standin: card not built: %s", cerr);
        return ERROR;
    }
    txn->cardtype        = static_cast<int32_t>(QZ_card_cardtype(txn->card));
    const uint32_t  type = static_cast<uint32_t>(txn->cardtype);
    const auto     *mi   = txn->merchinfo;
    if (mi != nullptr && (mi->mac_cardtypes & type) != 0)
        txn->mac_required = 1;
    else if (mi != nullptr && (mi->dukpt_cardtypes & type) != 0)
        txn->dukpt_mac_required = 1;
    u_validate_standin_tab(txn);
    QZ_card_clear_sensitive(txn->card);
    return NEXT;
}

/* ---- "Passthrough MAC" ---- */

// A passthrough MAC request is MACed whatever the card: the device was
// checked for the MAC capability when it was verified.
bool macgen_pre(void *data, status_t *, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!txn->dukpt_mac_required)
        txn->mac_required = 1;
    return true;
}

status_t done_or_error(void *, status_t sub, uint64_t *) { return sub == DONE ? NEXT : ERROR; }

status_t auth_post(void *data, status_t, uint64_t *)
{
    take_answer(T(data));
    return NEXT;
}

status_t retry_check(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // The keys the server sent are the device's from now on (PIN key first,
    // MAC key second); a failed load has dropped them.
    if (txn->dev_serial != nullptr && (txn->pending_tpk != nullptr || txn->pending_tak != nullptr))
        ms_keystore_set(txn->dev_serial, txn->pending_tpk, txn->pending_tak);
    if (txn->retry_kind == 3) {
        *next = 2;
        return NEXT;
    }
    return NEXT;
}

} // namespace

M_state_machine_t *u_create_state_machine_store_tran_passthrough()
{
    M_state_machine_t *m = u_flow_create(0, "Passthrough - Standin");
    u_flow_state(m, 1, 0, "Checking if data needs to be approved standin", standin_check);
    u_flow_sub(m, 2, 0, "Loading merchant binranges", u_create_state_machine_db_query(), loadbins_pre);
    u_flow_state(m, 3, 0, "Checking card type", check_card_type);
    u_flow_sub(m, DECIDE, 0, "Processing request data", u_create_state_machine_standin_decision());
    return m;
}

M_state_machine_t *u_create_state_machine_passthrough()
{
    M_state_machine_t *m = u_flow_create(0, "Passthrough");
    u_flow_state(m, 1, 0, "Sending data", send_prepare);
    u_flow_sub(m, 2, 0, "Sending data", u_create_state_machine_pellorn());
    u_flow_state(m, 3, 0, "Processing response", process_response);
    u_flow_sub(m, 4, 0, "Processing request data", u_create_state_machine_store_tran_passthrough());
    return m;
}

M_state_machine_t *u_create_state_machine_passthroughmac()
{
    M_state_machine_t *m = u_flow_create(0, "Passthrough MAC");
    u_flow_sub(m, 1, 0, "Checking device load", u_create_state_machine_device_load());
    u_flow_sub(m, 2, 0, "Generating MAC", u_create_state_machine_macgen(), macgen_pre, done_or_error);
    u_flow_sub(m, 3, 0, "Sending transaction data", u_create_state_machine_txndatasend(), nullptr, auth_post);
    u_flow_sub(m, 4, 0, "Loading MAC keys", u_create_state_machine_loadkeys(), nullptr, done_or_error);
    u_flow_state(m, 5, 0, "Checking if automatic retry is necessary", retry_check);
    return m;
}
