// "Card send": the authorization request and its answer, with the retry a
// declined answer allows.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>

#include <initializer_list>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

bool non_empty(const char *s) { return s != nullptr && *s != '\0'; }
const char *req(const u_txn_st *txn, const char *key) { return M_hash_dict_get_direct(txn->request, key); }

// True when either EBT bit is set, so food and cash classes are treated alike by the caller.
bool ebt_class(const u_txn_st *txn) { return (static_cast<uint32_t>(txn->cardclass) & (cls::EBTFS | cls::EBTCB)) != 0; }

status_t start_state(void *data, uint64_t *)
{
    // Both loaders run first because the rest of this state adjusts what they put into
    // server_request: it sets the amount and action, drops the tax and adds the extras.
    u_txn_st *txn = T(data);
    u_txn_load_card_data_into_pellorn_req(txn);
    u_txn_load_req_data_into_pellorn_req(txn);
    char total[64];
    if (u_txn_calc_amount(txn, total, sizeof(total)))
        M_hash_dict_insert(txn->server_request, "amount", total);

    const char *type = u_pellorn_ebt_mapped_type(txn);
    bool        food = false;
    // A food sale or voucher always counts as food, but a food return does so only when the
    // request names "u_foodamount". Without it, the return goes on with the calculated total
    // instead of failing below.
    if (static_cast<uint32_t>(txn->cardclass) & cls::EBTFS) {
        food = M_str_caseeq(type, "ebtfssale") || M_str_caseeq(type, "ebtfsvoucher") ||
               (M_str_caseeq(type, "ebtfsreturn") && req(txn, "u_foodamount") != nullptr);
    }
    if (food) {
        const char *fa = req(txn, "u_foodamount");
        // A missing food amount and one that converts to zero or less, such as "0.00", both stop
        // the flow before anything is sent.
        if (fa == nullptr || M_atofi100(fa) <= 0) {
            u_txn_set_result(txn, res::MISSING_PARAM, "Transaction is EBTFS ineligible: u_foodamount missing or $0");
            return ERROR;
        }
        // Only the food part is requested: with a total of 30.00 and a food amount of 20.00,
        // "amount" goes out as 20.00.
        M_hash_dict_insert(txn->server_request, "amount", fa);
    }
    if (ebt_class(txn))
        M_hash_dict_remove(txn->server_request, "tax");
    // The mapped type is written only when it differs from the requested action, ignoring case. A
    // null type leaves the action as it was loaded.
    if (type != nullptr && !M_str_caseeq(type, req(txn, "action")))
        M_hash_dict_insert(txn->server_request, "action", type);
    // Tip and cashback are withheld from a food transaction, and zero amounts are not sent at all.
    if (!food && M_atofi100(txn->tip) > 0)
        M_hash_dict_insert(txn->server_request, "examount", txn->tip);
    if (!food && M_atofi100(txn->cashback) > 0)
        M_hash_dict_insert(txn->server_request, "cashbackamount", txn->cashback);
    if (non_empty(txn->sequenceid))
        M_hash_dict_insert(txn->server_request, "sequenceid", txn->sequenceid);
    return NEXT;
}

int u_code_of(const char *code)
{
    // Here 2 stands for an authorization and 3 for a time-out. Every other code gives 1, so an
    // unfamiliar code counts as neither.
    if (M_str_caseeq(code, "auth"))
        return 2;
    if (M_str_caseeq(code, "timeout"))
        return 3;
    return 1;
}

// An authorization without a usable answer: its outcome is unknown, so the
// host's "code" says so as a time-out of the server does, instead of the
// DENY the response writer gives a failure without one.
void not_answered_code(u_txn_st *txn)
{
    // A code that is already in the response is kept.
    if (M_hash_dict_get_direct(txn->response, "code") == nullptr)
        M_hash_dict_insert(txn->response, "code", "timeout");
}

status_t send_post(void *data, status_t sub, uint64_t *)
{
    // Anything but ERROR goes on to end_state. On ERROR the DONE below ends the machine without
    // that state, so txn->response is not rebuilt and the code inserted here stays in it.
    if (sub != ERROR)
        return NEXT;
    // The request never reached the server or its connection failed before
    // the answer: the outcome is unknown, as after the server's time-out.
    u_txn_st *txn = T(data);
    if (txn->server_class == 5)
        not_answered_code(txn);
    return DONE;
}

status_t end_state(void *data, uint64_t *)
{
    u_txn_st            *txn = T(data);
    const M_hash_dict_t *ans = txn->server_response;

    // The new response is a copy, separate from server_response. Keys and MAC data are removed
    // from the copy only, so they can still be read through ans further down.
    M_hash_dict_destroy(txn->response);
    txn->response = ans != nullptr ? M_hash_dict_duplicate(ans) : M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    for (const char *k : {"tpk", "tak", "mac", "macdata", "icc"})
        M_hash_dict_remove(txn->response, k);

    // The buffer starts empty because the result of the calculation is not checked here. The
    // comparison with "authamount" below is skipped while it is still empty.
    char total[64] = {0};
    u_txn_calc_amount(txn, total, sizeof(total));
    const char *food = req(txn, "u_foodamount");
    // With a total of 30.00 and a food amount of 20.00, "authamount" becomes 20.00 unless the
    // server gave its own. When both amounts are equal nothing is added.
    if (static_cast<uint32_t>(txn->cardclass) & cls::EBTFS) {
        M_hash_dict_insert(txn->response, "u_wasfood", "yes");
        if (food != nullptr && M_atofi100(food) < M_atofi100(total) &&
            M_hash_dict_get_direct(txn->response, "authamount") == nullptr)
            M_hash_dict_insert(txn->response, "authamount", food);
    } else if (food != nullptr) {
        M_hash_dict_insert(txn->response, "u_wasfood", "no");
    }

    // Values are taken over only when they are not empty, so an answer that lacks a key leaves the
    // earlier value in the transaction.
    if (ans != nullptr) {
        const char *v;
        if (non_empty(v = M_hash_dict_get_direct(ans, "tpk")))
            set_str(&txn->pending_tpk, v);
        if (non_empty(v = M_hash_dict_get_direct(ans, "tak")))
            set_str(&txn->pending_tak, v);
        if (non_empty(v = M_hash_dict_get_direct(ans, "icc")))
            set_str(&txn->srv_icc, v);
        if (non_empty(v = M_hash_dict_get_direct(ans, "ttid")))
            set_str(&txn->ttid, v);
    }
    txn->u_code = u_code_of(ans != nullptr ? M_hash_dict_get_direct(ans, "code") : nullptr);
    // Whether the server answered with key/value data is decided on the
    // answer as received: an "authamount" equal to the total, dropped just
    // below, may have been its only key.
    const bool kv = ans != nullptr && M_hash_dict_num_keys(ans) != 0;

    // Only an amount that differs from the total stays visible: for a total of 30.00, an
    // "authamount" of 30.00 is dropped from both dictionaries, while 20.00 remains in both.
    const char *aa = M_hash_dict_get_direct(txn->response, "authamount");
    if (aa != nullptr && total[0] != '\0' && M_atofi100(aa) == M_atofi100(total)) {
        M_hash_dict_remove(txn->response, "authamount");
        if (txn->server_response != nullptr)
            M_hash_dict_remove(txn->server_response, "authamount");
    }

    // This has to follow the rebuilding of txn->response, or the time-out code would be lost with
    // the old dictionary. It also replaces the u_code derived from the answer above.
    if (txn->server_class == 5) {
        // The server never answered: not a decline (the customer would pay
        // twice when the card is run again), neither shown nor answered so.
        txn->u_code = 3;
        not_answered_code(txn);
        return ERROR;
    }
    // Success needs both class 1 and at least one key in the answer. The MAC fields come from ans
    // because the response no longer holds them.
    if (txn->server_class == 1 && kv) {
        u_txn_set_result(txn, res::SUCCESS, nullptr);
        set_str(&txn->resp_mac, M_hash_dict_get_direct(ans, "mac"));
        set_str(&txn->resp_macdata, M_hash_dict_get_direct(ans, "macdata"));
        txn->retry_kind = 1;
        return DONE;
    }
    // The raw answer is dropped on both remaining failure paths. The pointer is cleared so that
    // nobody reads or frees it again.
    M_free(txn->server_raw);
    txn->server_raw = nullptr;
    // An answer without any key is handled like a lost connection: class 5 and u_code 3 overwrite
    // what was set before, so it does not pass for a decline.
    if (!kv) {
        u_txn_set_result(txn, res::PELLORN_DATA_MISMATCH, "Key value response not received");
        txn->server_class = 5;
        txn->u_code       = 3;
        not_answered_code(txn);
        return ERROR;
    }
    char verb[256];
    M_str_cpy(verb, sizeof(verb), M_hash_dict_get_direct(ans, "verbiage"));
    txn->retry_kind = retry_kind_of(txn, M_hash_dict_get_direct(ans, "phard_code"));
    // The server's text goes through "%s", so a percent sign in it is printed and not read as a
    // format.
    u_txn_set_result(txn, u_pellorn_get_pellorn_error_type(txn), "%s", verb);
    return ERROR;
}

} // namespace

// Lets a caller outside the state machine run the same answer handling. end_state ignores its last
// argument, so next only fills the parameter.
M_state_machine_status_t cardsend_take_answer(u_txn_st *txn)
{
    uint64_t next = 0;
    return end_state(txn, &next);
}

int retry_kind_of(const u_txn_st *txn, const char *phard)
{
    // 1 means no further attempt. On the first decline (retry_count 0) every code below is
    // considered, and on the second only BAD_PIN and ENCRYPTION_ERROR. RETRY therefore gives 3 at
    // count 0 and 1 at count 1. Keyed entry and a missing code always give 1.
    if ((txn->flags & U_FLAG_KEY) || !non_empty(phard) || txn->retry_count > 1 ||
        (txn->retry_count == 1 && !M_str_caseeq(phard, "BAD_PIN") && !M_str_caseeq(phard, "ENCRYPTION_ERROR")))
        return 1;
    if (M_str_caseeq(phard, "RETRY"))
        return 3;
    if (M_str_caseeq(phard, "RETRY_FORCE_INSERT"))
        return 6;
    if (M_str_caseeq(phard, "BAD_PIN") || M_str_caseeq(phard, "ENCRYPTION_ERROR")) {
        // Chip, contactless and encrypted card data take 5, and the remaining entries take 2.
        // Holding any one of the three encrypted fields is enough.
        if ((txn->entry_flags & (ent::CHIP | ent::CLESS)) || enc_has(txn, "e_trackdata") ||
            enc_has(txn, "e_account") || enc_has(txn, "e_datafield"))
            return 5;
        return 2;
    }
    static const char *const k_again[] = {
        "INVALID_ACCOUNT_TYPE", "DATE_ERROR",  "EXCEED_ACTIVITY_LIMIT", "NOREPLY",         "ACCTERROR",
        "CASHBACK_EXCEEDED",    "CASHBACK_NOAVAIL", "CID_ERROR",       "INSUFFICIENT_FUNDS", "REENTER",
        "INVALID_SERVICE_CODE", "CALL",        "EXCEED_WITHDRAWAL_LIMIT", "SYSTEM_ERROR", "ACCOUNT_CLOSED",
        "NOT_ACTIVE",           "ID_ERROR"};
    // The codes are compared without regard to case, and one that is not listed falls through to
    // 1.
    for (const char *c : k_again) {
        if (M_str_caseeq(phard, c))
            return 4;
    }
    return 1;
}

M_state_machine_t *make_cardsend()
{
    // State 3 relies on the server fields left by state 2, and send_post decides whether it is
    // reached.
    M_state_machine_t *m = M_state_machine_create(st::PELLORN, "Card send", k_flow_flags);
    plain(m, 1, st::PELLORN, "Sending transaction data", start_state);
    nest(m, 2, st::PELLORN, "Sending transaction data", u_create_state_machine_pellorn(), nullptr, send_post);
    plain(m, 3, 0, "Processing transaction response", end_state);
    return m;
}

} // namespace flow

M_state_machine_t *u_create_state_machine_cardsend() { return flow::make_cardsend(); }
