// The standalone loop's device steps before a transaction: the action menu
// built from the merchant's permissions, and the credentials the device
// keeps for an internal loop.
#include "src/flow/standalone/flow_standalone.hpp"

#include <zorvane/enc_dict.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_str.h>

namespace {

using namespace u_flow;
namespace sa = zorvane::standalone;

uint32_t caps_of(const u_txn_st *txn) { return static_cast<uint32_t>(txn->dev_capabilities); }

// Asks whether the key exists and takes no value out, so what is stored under the transaction type
// plays no part. Without merchant data nothing is permitted.
bool permitted(const u_txn_st *txn, const char *type)
{
    return txn->merchinfo != nullptr && txn->merchinfo->trantypes != nullptr &&
           M_hash_dict_get(txn->merchinfo->trantypes, type, nullptr);
}

// Joins a menu text to the action it starts.
struct action_entry {
    // Serves twice: as the display message shown in the menu and as the key by which action_of
    // finds the action.
    uint64_t    id;
    // Goes into the request under "action" when the item is chosen.
    const char *action;
};
// The order of the rows does not matter for the menu, which action_list arranges. An id offered
// there without a row here would be refused after selection as "Unsupported selection".
constexpr action_entry k_actions[] = {{25, "sale"},       {26, "u_sale_keyed"},  {28, "return"},
                                      {36, "balanceinq"}, {22, "u_last_result"}, {23, "u_reprint_rcpt"}};

status_t select_request(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!(caps_of(txn) & sa::cap_list)) {
        u_txn_set_result(txn, U_RES_FAILURE32, "Device cannot select from list");
        return ERROR;
    }
    // Six is the largest menu action_list can fill: sale gives two entries, and return, balance,
    // last result and reprint one each. A further action needs a larger array here, in
    // select_process and in the parameter of action_list.
    uint64_t     ids[6];
    const size_t n = sa::action_list(txn, ids);
    // An empty menu is answered as a permission error, before the device is asked for anything.
    if (n == 0) {
        u_txn_set_result(txn, U_RES_PERMISSION_ERROR, "Permission error");
        return ERROR;
    }
    sa::set_languages(txn);
    M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
    for (size_t i = 0; i < n; i++) {
        const char *t = u_get_display_message_merch(txn, ids[i]);
        M_list_str_insert(items, t != nullptr ? t : "");
    }
    const char       *title = u_get_display_message_merch(txn, 95);
    const QX_result_t r     = QX_dev_select_from_list(txn->dev, title != nullptr ? title : "", items,
                                                      u_devices_event_done, txn);
    // The list is freed on success and failure alike, before the result of the request is
    // examined.
    M_list_str_destroy(items);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    return u_flow_device_start_failed(txn, "Select From List", r);
}

// Starts from ERROR, so a selection that maps to a known action is the single way on. The error
// text may come from d, which is therefore destroyed at the very end.
status_t select_process(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    status_t       st  = ERROR;
    if (r == QX_RESULT_TIMEOUT) {
        u_txn_set_result(txn, U_RES_TIMEOUT, "Timeout selecting action");
    } else if (r == QX_RESULT_CANCEL) {
        u_txn_set_result(txn, U_RES_CANCELED, "Canceled");
    } else if (r == QX_RESULT_SUCCESS) {
        // The list is the one just offered: nothing it depends on changes
        // while the device waits.
        uint64_t     ids[6];
        const size_t n      = sa::action_list(txn, ids);
        const int64_t i     = sa::list_index(d != nullptr ? M_hash_dict_get_direct(d, "idx") : nullptr);
        // The sign is tested before the cast, and the bound is n and not 6, because entries from n
        // on were not filled. With return as the sole entry, ids holds 28: answer "0" gives
        // "return", while "1" gives null and is refused.
        const char  *action = i >= 0 && static_cast<uint64_t>(i) < n ? sa::action_of(ids[static_cast<size_t>(i)]) : nullptr;
        if (action != nullptr) {
            // The old value is removed first, so the request ends up with one action, the chosen
            // one, however the dictionary treats a key it already has.
            M_hash_dict_remove(txn->request, "action");
            M_hash_dict_insert(txn->request, "action", action);
            st = NEXT;
        } else {
            u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Unsupported selection");
        }
    } else {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failure - Select From List: (%s) %s", QX_result_to_str(r),
                         u_devices_error(d, r));
    }
    M_hash_dict_destroy(d);
    return st;
}

status_t creds_request(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!(caps_of(txn) & sa::cap_credentials)) {
        u_txn_set_result(txn, U_RES_FAILURE32, "Device does not support reading stored credentials");
        return ERROR;
    }
    const QX_result_t r = QX_dev_get_credentials(txn->dev, u_devices_event_done, txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    return u_flow_device_start_failed(txn, "Read credentials", r);
}

status_t creds_process(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    if (r != QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failure - Read credentials: %s", u_devices_error(d, r));
        M_hash_dict_destroy(d);
        return ERROR;
    }
    // The whole set is checked before anything is copied, so half a pair does not get into the
    // transaction's credentials. The returned text is a literal and does not depend on d.
    const char *problem = sa::credentials_problem(d);
    if (problem != nullptr) {
        u_flow_log(txn, U_LOG_WARN, "Failed to read credentials: %s", problem);
        u_txn_set_result(txn, U_RES_FAILURE32, "Failed to read credentials: %s", problem);
        txn->server_class = 3;
        M_hash_dict_destroy(d);
        return ERROR;
    }
    // An existing store is kept and added to; a new one is created just when the transaction has
    // none.
    if (txn->credentials == nullptr)
        txn->credentials = u_enc_dict_create();
    for (const char *k : {"username", "password", "auth_apikey_id", "auth_apikey_secret"}) {
        const char *v = M_hash_dict_get_direct(d, k);
        // Empty values are left out, so a device that keeps one pair does not add blank entries
        // for the other.
        if (non_empty(v))
            u_enc_dict_insert(txn->credentials, k, v);
    }
    // The username decides: with both pairs present the kind is 0. Kind 1 means an API key pair,
    // because credentials_problem has already refused a set that has neither.
    txn->cred_kind = non_empty(M_hash_dict_get_direct(d, "username")) ? 0 : 1;
    M_hash_dict_destroy(d);
    return NEXT;
}

// ---- "Clearing Device State" ---------------------------------------------

status_t reset_request(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    sa::set_languages(txn);
    if (QX_dev_reset_state(txn->dev, u_devices_event_done, txn) == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Request Failure - Reset Device State");
    return ERROR;
}

// A timeout is not among the tolerated results, so it ends with DEVICE_ERROR like the other
// failures.
status_t reset_process(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    status_t       st  = NEXT;
    // A device that cannot reset, or is busy or was cancelled, goes on as it is.
    if (r != QX_RESULT_SUCCESS && r != QX_RESULT_FUNCNOTSUPPORTED && r != QX_RESULT_CANNOTRUN &&
        r != QX_RESULT_CANCEL) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failure - Reset Device State: (%s) %s", QX_result_to_str(r),
                         u_devices_error(d, r));
        st = ERROR;
    }
    M_hash_dict_destroy(d);
    return st;
}

} // namespace

namespace zorvane::standalone {

// Runs twice per selection, once to build the menu and once to turn the answer back into an id.
// Both runs must give the same order, so it may depend on nothing that changes in between. With
// sale, balance, a printer, an earlier transaction and no kept receipt it fills 25, 26, 36, 22;
// answer "3" is then 22, the last result.
size_t action_list(const u_txn_st *txn, uint64_t ids[6])
{
    const bool sale = permitted(txn, "sale"), ret = permitted(txn, "return"), bal = permitted(txn, "balanceinq");
    // Last result and reprint are extras: a merchant with none of the three permissions gets no
    // menu, even when a receipt is kept.
    if (!sale && !ret && !bal)
        return 0;
    const bool print = (caps_of(txn) & cap_print) != 0;
    size_t     n     = 0;
    // One permission opens two entries, the normal sale and the keyed one.
    if (sale) {
        ids[n++] = 25;
        ids[n++] = 26;
    }
    if (ret)
        ids[n++] = 28;
    // Balance is listed just on devices that can print, although the permission alone is enough to
    // pass the test above.
    if (print && bal)
        ids[n++] = 36;
    if (txn->last_txn_ts > 0)
        ids[n++] = 22;
    // Reprint needs both a printer and a kept merchant receipt; the customer copy is not
    // consulted.
    if (print && non_empty(txn->rcpt_merch))
        ids[n++] = 23;
    return n;
}

const char *action_of(uint64_t id)
{
    for (const auto &a : k_actions) {
        if (a.id == id)
            return a.action;
    }
    return nullptr;
}

// Each pair must be complete or absent, and at least one must be there. The texts name the fields
// and not their values, which lets the caller log them and put them into the result.
const char *credentials_problem(const M_hash_dict_t *d)
{
    const bool user = non_empty(M_hash_dict_get_direct(d, "username"));
    const bool pass = non_empty(M_hash_dict_get_direct(d, "password"));
    const bool kid  = non_empty(M_hash_dict_get_direct(d, "auth_apikey_id"));
    const bool ksec = non_empty(M_hash_dict_get_direct(d, "auth_apikey_secret"));
    if (user && !pass)
        return "username set but password empty";
    if (pass && !user)
        return "password set but username empty";
    if (kid && !ksec)
        return "auth_apikey_id set but auth_apikey_secret empty";
    if (ksec && !kid)
        return "auth_apikey_secret set but auth_apikey_id empty";
    // By now a username implies its password and a key id its secret, so testing one half of each
    // pair is enough.
    if (!user && !kid)
        return "no authorization credentials set";
    return nullptr;
}

} // namespace zorvane::standalone

// No step sets a next state, so the three run in sequence and an error in 1 or 3 ends the machine.
M_state_machine_t *u_create_state_machine_select_action()
{
    M_state_machine_t *m = u_flow_create(0, "Select Action");
    u_flow_state(m, 1, 0, "Requesting selection", select_request);
    u_flow_state(m, 2, 0, "Waiting for selection", u_flow_device_wait);
    u_flow_state(m, 3, 0, "Processing selection", select_process);
    return m;
}

// The machine and its steps carry the DEVICEOPEN status, unlike the other two machines here, which
// use 0.
M_state_machine_t *u_create_state_machine_read_credentials_device()
{
    const uint64_t     s = u_status::DEVICEOPEN;
    M_state_machine_t *m = u_flow_create(s, "Read user credentials - device");
    u_flow_state(m, 1, s, "Reading credentials", creds_request);
    u_flow_state(m, 2, s, "Reading credentials", u_flow_device_wait);
    u_flow_state(m, 3, s, "Reading credentials", creds_process);
    return m;
}

M_state_machine_t *u_create_state_machine_reset_device()
{
    M_state_machine_t *m = u_flow_create(0, "Clearing Device State");
    u_flow_state(m, 1, 0, "Clearing Device State", reset_request);
    u_flow_state(m, 2, 0, "Clearing Device State", u_flow_device_wait);
    u_flow_state(m, 3, 0, "Clearing Device State", reset_process);
    return m;
}
