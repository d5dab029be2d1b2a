// "Updating stored transaction data" and "Voiding stored transaction data":
// u_standin and u_tab update and void, done on the stored record while it
// is local, sent to the payment server once it was uploaded.
#include "flow_stored.hpp"

#include "src/flow/u_flow.hpp"
#include "src/u_stored_int.hpp"

#include <quarnix/base/m_hash_dict.h>

using namespace u_flow;

namespace {

constexpr uint64_t UPDATE_ONLINE = 5;
constexpr uint64_t VOID_ONLINE   = 6;

status_t mapped(u_txn_st *txn, status_t sub, uint64_t online, uint64_t *next)
{
    if (sub != DONE)
        return sub;
    if (txn->action == u_act::PASSTHROUGH) {
        *next = online;
        return NEXT;
    }
    if (txn->action == u_act::PASSTHROUGHMAC) {
        u_txn_set_result(txn, U_RES_FAILURE, "Cannot run transaction: requires MACing. Use passthroughmac action");
        return ERROR;
    }
    return NEXT;
}

status_t update_mapped(void *data, status_t sub, uint64_t *next) { return mapped(T(data), sub, UPDATE_ONLINE, next); }
status_t void_mapped(void *data, status_t sub, uint64_t *next) { return mapped(T(data), sub, VOID_ONLINE, next); }

status_t check_uttid(void *data, uint64_t *)
{
    u_txn_st *txn      = T(data);
    int       kind     = 0;
    char      msg[128] = "";
    u_txn_get_uttid(txn, &kind, msg, sizeof(msg));
    if (kind == 1)
        return NEXT;
    u_txn_set_result(txn, kind == 2 ? U_RES_MISSING_PARAM : U_RES_INVALID_PARAM, "%s", msg);
    return ERROR;
}

bool update_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = store_trans_update;
    return true;
}

status_t update_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub != DONE)
        return sub;
    txn->u_code = 2;
    const char *updated = txn->user_data != nullptr ? M_hash_dict_get_direct(txn->user_data, "updated") : nullptr;
    u_txn_set_result(txn, U_RES_SUCCESS, "%s",
                     M_str_istrue(updated) ? "Success: Transaction updated" : "Success: No data updated");
    return DONE;
}

bool void_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = store_trans_void;
    return true;
}

status_t void_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub != DONE)
        return sub;
    txn->u_code = 2;
    u_txn_set_result(txn, U_RES_SUCCESS, "Success: Transaction voided");
    return DONE;
}

// The stored response of a transaction the payment server reversed goes
// (the passthrough's result follows the answer: SUCCESS only when
// approved); a reversal that was refused leaves the transaction standing,
// and with it the response that names it.
bool del_resp_pre(void *data, status_t *status, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->result != U_RES_SUCCESS) {
        *status = DONE;
        return false;
    }
    txn->db_trans_func = del_tran_resp;
    return true;
}

// The answer of the reversal stays the answer of the request.
status_t del_resp_post(void *, status_t, uint64_t *) { return DONE; }

} // namespace

M_state_machine_t *u_create_state_machine_store_tran_update()
{
    M_state_machine_t *m = u_flow_create(0, "Updating stored transaction data");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_reverse());
    u_flow_sub(m, 2, 0, "Requesting TTID information", u_create_state_machine_map_ttid(), nullptr, update_mapped);
    u_flow_state(m, 3, 0, "Updating stored transaction data", check_uttid);
    u_flow_sub(m, 4, 0, "Updating stored transaction data", u_create_state_machine_db_query(), update_pre,
               update_post);
    u_flow_sub(m, UPDATE_ONLINE, 0, "Updating transaction data online", u_create_state_machine_passthrough());
    return m;
}

M_state_machine_t *u_create_state_machine_store_tran_void()
{
    M_state_machine_t *m = u_flow_create(0, "Voiding stored transaction data");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_reverse());
    u_flow_sub(m, 2, 0, "Requesting TTID information", u_create_state_machine_map_ttid(), nullptr, void_mapped);
    u_flow_state(m, 3, 0, "Voiding stored transaction data", check_uttid);
    u_flow_sub(m, 4, 0, "Voiding stored transaction data", u_create_state_machine_db_query(), void_pre, void_post);
    u_flow_sub(m, VOID_ONLINE, 0, "Updating transaction data online", u_create_state_machine_passthrough());
    u_flow_sub(m, 7, 0, "Deleting stored transaction response", u_create_state_machine_db_query(), del_resp_pre,
               del_resp_post);
    return m;
}
