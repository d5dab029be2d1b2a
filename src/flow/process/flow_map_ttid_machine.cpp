// "Map TTID": sorts out the stored id and the payment server's ttid of a
// request and reroutes edits and reversals (the decisions and the database
// work are in flow_map_ttid.cpp).
#include "flow_stored.hpp"

#include "src/flow/u_flow.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_str.h>

using namespace u_flow;

namespace {

constexpr const char *k_product = "Zorvane";

// The stored operation is compared only together with the action, since it has no bearing on other
// actions.
bool is_standin(const u_txn_st *txn, int32_t op) { return txn->action == u_act::STANDIN && txn->stored_action == op; }

// Without an id, or with a passthrough that has a server ttid, the machine ends here. A stored id
// goes to the checks in steps 2 and 3, a server ttid straight to step 4.
status_t check_ttid(void *data, uint64_t *next)
{
    switch (map_ttid_normalise(T(data))) {
        case 0:
        case 1:
            return DONE;
        case 2:
            *next = 2;
            return NEXT;
        default:
            *next = 4;
            return NEXT;
    }
}

bool validity_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = validate_ttid;
    return true;
}

// Whatever the check found (an unknown id leaves its result set), the
// mapping is looked up next.
status_t validity_post(void *, status_t, uint64_t *next)
{
    *next = 3;
    return NEXT;
}

bool mapping_pre(void *data, status_t *, uint64_t *)
{
    // The lookup only reads, so it is handed over as a plain database function and not as one that
    // takes a transaction.
    T(data)->db_func = flip_resp_ttid;
    return true;
}

// Decides between the two halves of the machine. With a mapping, the request is rewritten to the
// server ttid and goes on at step 4; without one, the transaction is still local and goes on at
// step 9.
status_t mapping_post(void *data, status_t sub, uint64_t *next)
{
    if (sub != DONE)
        return sub;
    u_txn_st   *txn  = T(data);
    const char *ttid = M_hash_dict_get_direct(txn->user_data, "ttid");
    if (!M_str_istrue(M_hash_dict_get_direct(txn->user_data, "flipped")) || !non_empty(ttid)) {
        *next = 9;
        return NEXT;
    }
    // Logged before the request is rewritten, because the stored id is removed from it just below.
    u_flow_log(txn, U_LOG_INFO, "%s ttid %s mapped to ttid %s", k_product,
               M_hash_dict_get_direct(txn->request, "u_ttid"), ttid);
    M_hash_dict_insert(txn->request, "ttid", ttid);
    M_hash_dict_remove(txn->request, "u_ttid");
    *next = 4;
    return NEXT;
}

// Ends the machine once the edit is turned into an online one; anything else moves on to the
// reversal check.
status_t check_update(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!is_standin(txn, u_standin::UPDATE))
        return NEXT;
    map_ttid_update_online(txn);
    return DONE;
}

status_t check_reversal(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!is_standin(txn, u_standin::VOID))
        return NEXT;
    map_ttid_reversal_online(txn);
    return DONE;
}

// Asks the server about the card type only where a MAC is possible. Known merchant information
// without either of the 0x30 bits, which the card parameters set for Interac, rules it out; when
// no merchant information is loaded, the question is left to the remaining check and the server.
status_t check_mac(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->action != u_act::PASSTHROUGH)
        return DONE;
    if (txn->merchinfo != nullptr && (txn->merchinfo->proc_flags & 0x30) == 0)
        return DONE;
    if (!u_pellorn_could_mac_trantype(txn))
        return DONE;
    M_hash_dict_insert(txn->server_request, "action", "cardtype");
    M_hash_dict_insert(txn->server_request, "ttid", M_hash_dict_get_direct(txn->request, "ttid"));
    return NEXT;
}

status_t check_mac_answer(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->server_class != 5 && M_str_istrue(M_hash_dict_get_direct(txn->server_response, "mac_required"))) {
        txn->action = u_act::PASSTHROUGHMAC;
        // This assigns the flags instead of adding to them, so flags set earlier are replaced.
        txn->flags  = U_FLAG_DEVICEONLY;
        return DONE;
    }
    *next = 9;
    return NEXT;
}

status_t check_edit(void *data, uint64_t *)
{
    return map_ttid_local_edit(T(data)) ? DONE : NEXT;
}

status_t check_local_reversal(void *data, uint64_t *)
{
    // The return value does not matter here: this is the last step, and a request that is no
    // reversal simply stays unchanged.
    map_ttid_local_reversal(T(data));
    return DONE;
}

} // namespace

// The step numbers are also the jump targets in the functions above, so inserting or moving a step
// means changing the values they put in next. Steps 4 to 8 serve requests with a server ttid,
// steps 9 and 10 those that may concern a local transaction.
M_state_machine_t *u_create_state_machine_map_ttid()
{
    M_state_machine_t *m = u_flow_create(0, "Map TTID");
    u_flow_state(m, 1, 0, "Checking for TTID", check_ttid);
    u_flow_sub(m, 2, 0, "Determining UTTID validity", u_create_state_machine_db_query(), validity_pre, validity_post);
    u_flow_sub(m, 3, 0, "Determining TTID mapping", u_create_state_machine_db_query(), mapping_pre, mapping_post);
    u_flow_state(m, 4, 0, "Checking if TTID is update", check_update);
    u_flow_state(m, 5, 0, "Checking if TTID is reversal", check_reversal);
    u_flow_state(m, 6, 0, "Checking if TTID needs MACing", check_mac);
    u_flow_sub(m, 7, 0, "Sending data", u_create_state_machine_pellorn());
    u_flow_state(m, 8, 0, "Processing response", check_mac_answer);
    u_flow_state(m, 9, 0, "Checking if UTTID is field edit", check_edit);
    u_flow_state(m, 10, 0, "Checking if UTTID is reversal", check_local_reversal);
    return m;
}
