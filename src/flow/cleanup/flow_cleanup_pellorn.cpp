// "Clean up Payment Server request": when the machine that sent a request
// stops early (error or cancel), waits for the answer of a request already
// sent and keeps what later steps (a reversal) need of it.
#include "src/flow/txn/flow_txn_int.hpp"
#include "src/flow/u_flow.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <initializer_list>

using namespace u_flow;

namespace {

// Requests besides the payment itself: their answers say nothing about the
// payment's outcome or its ttid (the final EMV data, a signature or another
// administrative request after an approval must not turn it into a
// decline, nor an undo's answer name the transaction to undo).
bool beside_the_payment(const char *action)
{
    for (const char *a : {"emvcomplete", "admin", "chkpwd", "cardtype", "termload", "interacmac"}) {
        if (M_str_caseeq(action, a))
            return true;
    }
    return false;
}

status_t state_wait(void *data, M_state_machine_cleanup_reason_t, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->server_class == 0)
        return WAIT;
    // In a payment (the actions the cancel machine serves) only the
    // payment's own answer sets its outcome and ttid.
    const char *action  = M_hash_dict_get_direct(txn->server_request, "action");
    const bool  payment = (txn->action & u_act::CANCELABLE) != 0;
    if (!payment || (!u_reversal_take_answer(txn, action) && !beside_the_payment(action))) {
        const char *ttid = M_hash_dict_get_direct(txn->server_response, "ttid");
        if (non_empty(ttid)) {
            M_free(txn->ttid);
            txn->ttid = M_strdup(ttid);
        }
        txn->u_code = u_pellorn_get_u_code(txn);
    }
    if (txn->server_request != nullptr && M_hash_dict_num_keys(txn->server_request) > 0)
        u_flow_dict_reset(&txn->server_request);
    txn->srv_quiet_timeout = 0;
    return NEXT;
}

} // namespace

M_state_machine_cleanup_t *u_create_state_machine_cleanup_pellorn()
{
    M_state_machine_cleanup_t *m = u_flow_cleanup_create(u_status::PELLORN, "Clean up Payment Server request");
    M_state_machine_cleanup_insert_state(m, 1, u_status::PELLORN, "Waiting for response from the Payment Server",
                                         state_wait, nullptr, nullptr);
    return m;
}
