// "Transfering transaction state": a txnfinish hands its amount, flags and
// caller over to the transaction its txnstart parked in the waiting state,
// and queues that transaction's runner; the finish request itself ends
// without an answer of its own (the resumed transaction answers its caller).
#include "src/comm/comm_net_int.hpp"
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
using u_flow::ERROR;
using u_flow::NEXT;
using u_flow::T;

const char *get(const M_hash_dict_t *d, const char *key) { return M_hash_dict_get_direct(d, key); }

bool same_action(const char *started, const char *finish)
{
    if (finish == nullptr || *finish == '\0' || M_str_caseeq(started, finish))
        return true;
    const auto purchase = [](const char *a) {
        return M_str_caseeq(a, "sale") || M_str_caseeq(a, "purchase") || M_str_caseeq(a, "preauth");
    };
    return purchase(started) && purchase(finish);
}

// The started request with the finish request merged over it (a food amount
// left open as "maybe" is dropped).
M_hash_dict_t *merged_request(const u_txn_st *started, const u_txn_st *finish)
{
    M_hash_dict_t *req  = M_hash_dict_duplicate(started->request);
    const char    *food = get(req, "u_foodamount");
    if (food != nullptr && M_str_caseeq(food, "maybe"))
        M_hash_dict_remove(req, "u_foodamount");
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(finish->request, &e);
    while (M_hash_dict_enumerate_next(finish->request, e, &k, &v))
        M_hash_dict_insert(req, k, v);
    M_hash_dict_enumerate_free(e);
    return req;
}

} // namespace

bool finish_request(u_txn_st *txn, u_txn_st *target, M_hash_dict_t **out)
{
    *out = nullptr;
    if (target->action != u_act::TXNSTART) {
        u_txn_set_result(txn, res::INVALID_PARAM, "Transaction not eligible for finish");
        return false;
    }
    if (target->twophase != 3) {
        u_txn_set_result(txn, res::INVALID_USE, "Start not complete");
        return false;
    }
    // Cancelled or timed out (the reaper): its outcome is being settled and
    // answered to nobody; a caller handed over now would never be answered
    // once it has finished.
    if (target->cancel_reason != 0 || target->finished) {
        u_txn_set_result(txn, res::CANCELED, "Transaction is canceling");
        return false;
    }
    if (!same_action(get(target->request, "action"), get(txn->request, "action"))) {
        u_txn_set_result(txn, res::INVALID_PARAM, "Start and Finish action cannot be different");
        return false;
    }
    M_hash_dict_t *req = merged_request(target, txn);
    if (u_txn_amount_required(target)) {
        char total[64];
        if (!u_txn_calc_amount(txn, total, sizeof(total))) {
            M_hash_dict_destroy(req);
            u_txn_set_result(txn, res::INVALID_PARAM, "Missing amount");
            return false;
        }
        M_hash_dict_insert(req, "amount", total);
        char err[256] = "";
        if (!u_txn_verify_food_amount(req, false, err, sizeof(err))) {
            M_hash_dict_destroy(req);
            u_txn_set_result(txn, res::INVALID_PARAM, "%s", err);
            return false;
        }
    }
    if ((static_cast<uint32_t>(target->cardclass) & cls::EBTFS) && get(req, "u_foodamount") == nullptr) {
        M_hash_dict_destroy(req);
        u_txn_set_result(txn, res::INVALID_PARAM,
                         "EBT food cardtype selected and food qualified amount (u_foodamount) is missing");
        return false;
    }
    *out = req;
    return true;
}

namespace {

// The finish's caller record goes to the started transaction: its answer is
// written there (and a network connection that closes cancels it).
void hand_over_caller(u_txn_st *txn, u_txn_st *target)
{
    u_comm_state_t *state = txn->comm_state;
    M_io_t         *io    = state != nullptr ? static_cast<M_io_t *>(state->io) : nullptr;
    if (io != nullptr)
        comm_disassociate_io_tran(txn);
    target->comm_state  = state;
    target->func_caller = txn->func_caller;
    txn->comm_state     = nullptr;
    txn->func_caller    = 0;
    if (io != nullptr)
        comm_associate_io_tran(io, target);
}

status_t state_transfer(void *data, uint64_t *)
{
    u_txn_st *txn    = T(data);
    u_txn_st *target = u_txn_get_match_tran(txn);
    if (target == nullptr)
        return ERROR;
    M_hash_dict_t *req = nullptr;
    if (!finish_request(txn, target, &req)) {
        M_thread_mutex_unlock(target->lock);
        return ERROR;
    }
    char err[128];
    target->action             = u_act::TXNFINISH;
    target->u_code             = 0;
    target->result             = 0;
    target->twophase           = 4;
    target->flags              = static_cast<int32_t>(u_parse_flags(get(txn->request, "u_flags"), err, sizeof(err)));
    target->card_entry_started = 0;
    target->srv_unreachable    = 0;
    M_hash_dict_destroy(target->request);
    target->request = req;
    hand_over_caller(txn, target);
    // The finish's financial mark now belongs to the resumed transaction.
    txn->action = u_act::TXNSTART;
    u_flow_log(target, U_LOG_SM_RUNNER, "%s enque sm", "update_txn_transfer_state");
    u_txn_queue_sm_runner(target);
    M_thread_mutex_unlock(target->lock);
    return NEXT;
}

} // namespace
} // namespace flow

using namespace flow;

M_state_machine_t *u_create_state_machine_update_txn_transfer_state()
{
    M_state_machine_t *m = u_flow_create(0, "Transfering transaction state");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_offline());
    u_flow_state(m, 2, 0, "Transfering transaction state", state_transfer);
    return m;
}
