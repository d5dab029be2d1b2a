// The stored-data requests: the list and totals of stored transactions or
// open tabs, the standin activity report, and reading, listing and deleting
// the stored responses uploads left behind. The database work of each is in
// flow_store_tran_list.cpp; these machines put the password check and the
// u_ttid mapping in front of it and turn its outcome into the answer.
#include "flow_stored.hpp"

#include "src/flow/u_flow.hpp"
#include "src/u_stored_int.hpp"

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_str.h>

using namespace u_flow;

namespace {

// The returned text belongs to the request dictionary, so callers must not free it.
const char *req(const u_txn_st *txn, const char *key) { return M_hash_dict_get_direct(txn->request, key); }

// A stored id named in the request must be one this program gave out.
status_t require_valid_uttid(u_txn_st *txn, const char *when_key)
{
    // The key only decides whether the check is made; the id itself is looked up by
    // u_txn_get_uttid from the transaction. A request without that key passes unchecked.
    if (!non_empty(req(txn, when_key)))
        return NEXT;
    // Starts at 0, which is not the accepted value 1, so a kind that is never filled in ends as an
    // invalid parameter.
    int  kind      = 0;
    char msg[128]  = "";
    u_txn_get_uttid(txn, &kind, msg, sizeof(msg));
    if (kind == 1)
        return NEXT;
    u_txn_set_result(txn, kind == 2 ? U_RES_MISSING_PARAM : U_RES_INVALID_PARAM, "%s", msg);
    return ERROR;
}

// Either id is enough here. Only presence is tested, so an id that matches no record has to be
// dealt with by the database work.
status_t require_some_ttid(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (non_empty(req(txn, "u_ttid")) || non_empty(req(txn, "ttid")))
        return NEXT;
    u_txn_set_result(txn, U_RES_INVALID_PARAM, "Missing ttid/u_ttid");
    return ERROR;
}

// Copies what the database work left in user_data into the response, creating the response if
// there is none. The entries are inserted while user_data is being walked, so the two must be
// separate dictionaries.
void merge_user_data(u_txn_st *txn)
{
    if (txn->user_data == nullptr)
        return;
    if (txn->response == nullptr)
        txn->response = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_enum_t *e = nullptr;
    const char         *k = nullptr;
    const char         *v = nullptr;
    M_hash_dict_enumerate(txn->user_data, &e);
    while (M_hash_dict_enumerate_next(txn->user_data, e, &k, &v))
        M_hash_dict_insert(txn->response, k, v);
    M_hash_dict_enumerate_free(e);
}

status_t list_check(void *data, uint64_t *) { return require_valid_uttid(T(data), "ttid"); }
status_t totals_check(void *data, uint64_t *) { return require_valid_uttid(T(data), "u_ttid"); }
// Accepts every request, so stored responses can be listed without naming an id.
status_t pass(void *, uint64_t *) { return NEXT; }

// Picks the database function for the shared query machine before that machine starts. The
// function is a template argument because the hook has a fixed signature with no room for it; each
// use becomes a plain function of its own.
template <u_db_sql_fn_t Fn>
bool work_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = Fn;
    return true;
}

// Marks the transaction approved only when the query machine finished with DONE; any other status
// goes on unchanged, and u_code keeps its value. It sets no result and merges no user_data.
status_t approved_post(void *data, status_t sub, uint64_t *)
{
    if (sub == DONE)
        T(data)->u_code = 2;
    return sub;
}

// For requests whose answer is gathered in user_data. On a failed query nothing is merged, so
// partial data does not reach the response and the result set by the failure is kept.
status_t merged_success_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub != DONE)
        return sub;
    merge_user_data(txn);
    txn->u_code = 2;
    u_txn_set_result(txn, U_RES_SUCCESS, "Success");
    return DONE;
}

status_t getresp_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub != DONE)
        return sub;
    // Sets the result field directly, without a message, and leaves u_code alone, unlike the other
    // two hooks.
    txn->result = U_RES_SUCCESS;
    merge_user_data(txn);
    // Comes after the merge so that the receipt data is added to a response that already holds the
    // stored fields.
    u_txn_add_receipt_data(txn);
    return DONE;
}

} // namespace

// The id is mapped and checked first, then the password, and the database work comes last. The
// states run in the order of their numbers as each one returns NEXT, so a step added here must
// keep the password check ahead of the query.
M_state_machine_t *u_create_state_machine_store_tran_list()
{
    M_state_machine_t *m = u_flow_create(0, "Listing stored transaction data");
    u_flow_sub(m, 1, 0, "Requesting TTID information", u_create_state_machine_map_ttid());
    u_flow_state(m, 2, 0, "Listing stored transaction data", list_check);
    u_flow_sub(m, 3, 0, "Checking password", u_create_state_machine_chkpwd_reverse());
    u_flow_sub(m, 4, 0, "Listing stored transaction data", u_create_state_machine_db_query(),
               work_pre<store_trans_list>, approved_post);
    return m;
}

// Same order as the list machine, but the totals arrive through user_data, so the final hook
// merges them into the response and sets the success result itself.
M_state_machine_t *u_create_state_machine_store_tran_totals()
{
    M_state_machine_t *m = u_flow_create(0, "Getting stored transaction totals");
    u_flow_sub(m, 1, 0, "Requesting TTID information", u_create_state_machine_map_ttid());
    u_flow_state(m, 2, 0, "Gettings stored transaction totals", totals_check);
    u_flow_sub(m, 3, 0, "Checking password", u_create_state_machine_chkpwd_reverse());
    u_flow_sub(m, 4, 0, "Getting stored transaction totals", u_create_state_machine_db_query(),
               work_pre<store_trans_totals>, merged_success_post);
    return m;
}

// Takes no id, so there is nothing to map or check. With no hook after the query, the result and
// u_code are left to the database work.
M_state_machine_t *u_create_state_machine_store_tran_activity()
{
    M_state_machine_t *m = u_flow_create(0, "Getting standin authorization activity");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_reverse());
    u_flow_sub(m, 2, 0, "Getting standin authorization activity", u_create_state_machine_db_query(),
               work_pre<store_activity>);
    return m;
}

// Needs an id, and a request without one ends at state 2, before the password check. Merchant
// information is fetched only once the password has passed, and is in place before the last hook
// adds the receipt data.
M_state_machine_t *u_create_state_machine_store_tran_response_get()
{
    M_state_machine_t *m = u_flow_create(0, "Getting stored transaction response");
    u_flow_sub(m, 1, 0, "Requesting TTID information", u_create_state_machine_map_ttid());
    u_flow_state(m, 2, 0, "Gettings stored transaction response", require_some_ttid);
    u_flow_sub(m, 3, 0, "Checking password", u_create_state_machine_chkpwd_reverse());
    u_flow_sub(m, 4, 0, "Getting merchant information", u_create_state_machine_merchinfo());
    u_flow_sub(m, 5, 0, "Getting stored transaction response", u_create_state_machine_db_query(),
               work_pre<get_tran_resp>, getresp_post);
    return m;
}

M_state_machine_t *u_create_state_machine_store_tran_response_list()
{
    M_state_machine_t *m = u_flow_create(0, "Listing stored response data");
    u_flow_sub(m, 1, 0, "Requesting TTID information", u_create_state_machine_map_ttid());
    u_flow_state(m, 2, 0, "Listing stored response data", pass);
    u_flow_sub(m, 3, 0, "Checking password", u_create_state_machine_chkpwd_reverse());
    u_flow_sub(m, 4, 0, "Listing stored response data", u_create_state_machine_db_query(), work_pre<list_tran_resp>,
               approved_post);
    return m;
}

// Here the password check comes before the id mapping, so a request with a wrong password ends
// without the mapping being run or a missing id being reported.
M_state_machine_t *u_create_state_machine_store_tran_response_del()
{
    M_state_machine_t *m = u_flow_create(0, "Deleting stored transaction response");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_reverse());
    u_flow_sub(m, 2, 0, "Requesting TTID information", u_create_state_machine_map_ttid());
    u_flow_state(m, 3, 0, "Deleting stored transaction response", require_some_ttid);
    u_flow_sub(m, 4, 0, "Deleting stored transaction response", u_create_state_machine_db_query(),
               work_pre<del_tran_resp>, merged_success_post);
    return m;
}
