// The standin decision ("Storing stored transaction data") and the writing
// of a stored transaction ("Storing transaction data").
//
// The decision checks the standin limits and writes the record in one SQL
// transaction (check_can_store_and_store): checked and written apart, two
// standins at once could both pass a limit that only one of them fits.
#include "flow_stored.hpp"

#include "src/flow/u_flow.hpp"

#include <zorvane/card.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

using namespace u_flow;

namespace {

const char *ud(const u_txn_st *txn, const char *key)
{
    return txn->user_data != nullptr ? M_hash_dict_get_direct(txn->user_data, key) : nullptr;
}

/* ---- "Storing transaction data" ---- */

bool store_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = stored_trans_store_data;
    return true;
}

status_t store_post(void *data, status_t sub, uint64_t *)
{
    if (sub != DONE)
        return sub;
    T(data)->stored = 1;
    return NEXT;
}

/* ---- "Storing stored transaction data" ---- */

bool decide_pre(void *data, status_t *status, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!u_txn_store_eligible_txn(txn)) {
        *status = DONE;
        return false;
    }
    if (txn->standin_prohibit != 0) {
        char *why = QZ_store_result_to_str(static_cast<uint32_t>(txn->standin_prohibit));
        u_flow_log(txn, U_LOG_INFO, "Transaction cannot standin: %s", why != nullptr ? why : "");
        set_snf_decline(txn, why != nullptr ? why : "");
        M_free(why);
        *status = DONE;
        return false;
    }
    txn->db_trans_func = check_can_store_and_store;
    return true;
}

status_t decide_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st   *txn       = T(data);
    const char *can_store = ud(txn, "can_store");
    u_flow_log(txn, U_LOG_INFO, "Transaction can be standin approve? %s", can_store != nullptr ? can_store : "false");
    // A failed check keeps its database failure; a limit has declined.
    if (!M_str_istrue(can_store))
        return DONE;
    if (sub == DONE)
        M_hash_dict_insert(txn->user_data, "store_done", "true");
    return NEXT;
}

status_t store_outcome(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (M_str_istrue(ud(txn, "store_done"))) {
        txn->stored = 1;
        set_snf_approved(txn);
        return DONE;
    }
    // Nothing was kept: the answer names no stored id.
    if (M_str_caseeq_start(M_hash_dict_get_direct(txn->response, "ttid"), "U")) {
        M_hash_dict_remove(txn->response, "ttid");
        M_hash_dict_remove(txn->response, "timestamp");
    }
    if (M_str_caseeq_start(txn->ttid, "U")) {
        M_free(txn->ttid);
        txn->ttid = nullptr;
    }
    if (M_str_istrue(ud(txn, "stored_decline"))) {
        set_snf_decline(txn, ud(txn, "stored_decline_verbiage"));
        return DONE;
    }
    txn->u_code = 3;
    u_txn_set_result(txn, U_RES_PELLORN_CONNFAIL, "%s", u_flow_server_verbiage(txn, ""));
    return ERROR;
}

} // namespace

M_state_machine_t *u_create_state_machine_store_tran()
{
    M_state_machine_t *m = u_flow_create(0, "Storing transaction data");
    u_flow_sub(m, 1, 0, "Storing transaction data", u_create_state_machine_db_query(), store_pre, store_post);
    return m;
}

M_state_machine_t *u_create_state_machine_standin_decision()
{
    M_state_machine_t *m = u_flow_create(0, "Storing stored transaction data");
    u_flow_sub(m, 1, 0, "Checking if transaction can be stored", u_create_state_machine_db_query(), decide_pre,
               decide_post);
    u_flow_state(m, 2, 0, "Storing transaction data", store_outcome);
    return m;
}
