// "Tip": the tip chosen on the device (a percentage of the tip-eligible
// amount, or an amount), and its variant for the cardholder input request.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <limits>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr uint64_t k_status = 13;

const char *req(const u_txn_st *txn, const char *key) { return M_hash_dict_get_direct(txn->request, key); }

// A null merchinfo, a missing table, an absent key and an empty value all count as not set.
bool merch_amount_set(const u_txn_st *txn, const char *key)
{
    const char *v = txn->merchinfo != nullptr && txn->merchinfo->merch_amounts != nullptr
                        ? M_hash_dict_get_direct(txn->merchinfo->merch_amounts, key)
                        : nullptr;
    return v != nullptr && *v != '\0';
}

// DONE ends the tip machine before state 2 without setting a result, so a payment that does not
// qualify goes on with no error.
status_t start_state(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->dev == nullptr || (txn->flags & U_FLAG_GUIONLY) || u_pellorn_action_get_type(txn) != 1)
        return DONE;
    const uint32_t ind    = txn->merchinfo != nullptr ? txn->merchinfo->industry : 0;
    const char    *action = req(txn, "action");
    // EBTFS is tested twice: by the action's prefix, which is known before card entry, and by
    // cardclass, which is filled in later.
    if ((ind == 0x8 || ind == 0x1) && req(txn, "examount") == nullptr &&
        !M_str_caseeq_start(action != nullptr ? action : "", "ebtfs") && merch_amount_set(txn, "tippercent") &&
        (dev_caps(txn) & cap::AMOUNT_BUTTONS) && !(static_cast<uint32_t>(txn->cardclass) & cls::EBTFS) &&
        !(txn->flags & U_FLAG_NOTIP))
        return NEXT;
    return DONE;
}

status_t request_state(void *data, uint64_t *)
{
    u_txn_st         *txn = T(data);
    // Success here only means the prompt was started. The answer comes in while state 3 waits, and
    // process_state reads it.
    const QX_result_t r   = QX_dev_select_amount(txn->dev, 1, txn_trantype(txn),
                                                 static_cast<uint64_t>(u_txn_calc_amount_num(txn)),
                                                 u_devices_event_done, txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - Tip: %s", QX_result_to_str(r));
    return ERROR;
}

status_t process_state(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = NEXT;
    switch (r) {
        case QX_RESULT_SUCCESS: {
            uint64_t cents = 0;
            // The old tip goes first, so an unusable answer leaves tip null instead of a stale
            // amount. 305 cents prints as 305 / 100 = 3 and 305 % 100 = 5, padded to "3.05".
            M_free(txn->tip);
            txn->tip = nullptr;
            if (tip_from_result(txn, d, &cents))
                txn->tip = fmt("%llu.%02llu", static_cast<unsigned long long>(cents / 100),
                                     static_cast<unsigned long long>(cents % 100));
            break;
        }
        case QX_RESULT_CANCEL:
            // With cancel_reason at zero only the tip prompt was canceled, so s stays NEXT and the
            // flow continues.
            if (txn->cancel_reason != 0) {
                u_txn_set_result(txn, res::CANCELED, "Canceled");
                s = ERROR;
            }
            break;
        case QX_RESULT_CORRECTION:
            txn->back_requested = 1;
            break;
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, res::TIMEOUT, "Timeout waiting for tip entry");
            s = ERROR;
            break;
        default:
            // d must still be alive here, because the error text may point into it.
            s = dev_fail(txn, r, d, "Tip", "");
            break;
    }
    M_hash_dict_destroy(d);
    return s;
}

// Unlike start_state, this variant reports why it cannot ask. DONE after a refusal ends the
// machine before standalone_done could replace that result with success.
status_t standalone_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!(dev_caps(txn) & cap::AMOUNT_BUTTONS)) {
        u_txn_set_result(txn, res::ACTION_NOT_SUPPORTED, "Device cannot request tip");
        return DONE;
    }
    if (req(txn, "examount") != nullptr) {
        u_txn_set_result(txn, res::FAILURE32, "examount cannot be specified");
        return DONE;
    }
    if (M_atofi100(req(txn, "amount")) == 0) {
        u_txn_set_result(txn, res::FAILURE32, "amount must be specified");
        return DONE;
    }
    if (!merch_amount_set(txn, "tippercent")) {
        u_txn_set_result(txn, res::FAILURE32, "Merchant tip percent not configured");
        return DONE;
    }
    // The action is rewritten only after all checks pass, so a refused request keeps its own.
    M_hash_dict_remove(txn->request, "action");
    M_hash_dict_insert(txn->request, "action", "sale");
    return NEXT;
}

status_t standalone_done(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    M_hash_dict_remove(txn->response, "u_tip");
    M_hash_dict_insert(txn->response, "u_tip", txn->tip != nullptr && *txn->tip != '\0' ? txn->tip : "0.00");
    u_txn_set_result(txn, res::SUCCESS, "Response received");
    return DONE;
}

// Both variants share states 2 to 4. They differ in the entry check and in state 5, which copies
// the tip to the response; in a payment it just stays in txn->tip.
M_state_machine_t *make_tip(bool standalone)
{
    M_state_machine_t *m = M_state_machine_create(k_status, "Tip", k_flow_flags);
    plain(m, 1, 0, "Checking tip", standalone ? standalone_start : start_state);
    plain(m, 2, k_status, "Requesting tip", request_state);
    plain(m, 3, k_status, "Waiting for tip selection", u_flow_device_wait);
    plain(m, 4, 0, "Processing tip selection", process_state);
    if (standalone)
        plain(m, 5, 0, "Processing tip selection", standalone_done);
    return m;
}

// Cents of a money text of digits and at most two decimals; false for
// anything else or a value that does not fit.
bool cents_of(const char *s, uint64_t *out)
{
    if (s == nullptr || *s == '\0')
        return false;
    uint64_t v    = 0;
    // Stays -1 until a point is seen, then counts decimals. A second point fails the digit test
    // below, as does a sign.
    int      frac = -1;
    for (; *s != '\0'; s++) {
        if (*s == '.' && frac < 0) {
            frac = 0;
            continue;
        }
        if (!M_chr_isdigit(*s) || frac >= 2)
            return false;
        // Leaves room for the largest digit: any v that passes still fits as v * 10 + 9.
        if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        if (frac >= 0)
            frac++;
    }
    // Pads to two decimals: "12.5" arrives with v = 125 and frac = 1 and gets one zero, 1250; "7"
    // gets two, 700.
    for (int i = frac < 0 ? 0 : frac; i < 2; i++) {
        if (v > std::numeric_limits<uint64_t>::max() / 10)
            return false;
        v *= 10;
    }
    *out = v;
    return true;
}

} // namespace

// A percentage wins over an amount in the same answer. *cents is zeroed first and stays zero on
// every false return.
bool tip_from_result(const u_txn_st *txn, const M_hash_dict_t *dict, uint64_t *cents)
{
    *cents              = 0;
    const char *percent = dict != nullptr ? M_hash_dict_get_direct(dict, "percent") : nullptr;
    if (percent != nullptr && *percent != '\0') {
        uint64_t p = 0;
        for (const char *c = percent; *c != '\0'; c++) {
            // p is tested before it grows, so it ends at 100000 * 10 + 9 = 1000009 at most and
            // cannot overflow.
            if (!M_chr_isdigit(*c) || p > 100000)
                return false;
            p = p * 10 + static_cast<uint64_t>(*c - '0');
        }
        const char *base_text = M_hash_dict_get_direct(txn->request, "u_tipeligibleamount");
        // Only an absent eligible amount falls back to the whole amount; an empty or malformed one
        // makes the call fail.
        if (base_text == nullptr)
            base_text = M_hash_dict_get_direct(txn->request, "amount");
        uint64_t base = 0;
        // Keeps p * base within 64 bits, with p = 0 let through to avoid a division by zero.
        // Fractions of a cent are dropped: 15 percent of 1999 is 29985 / 100 = 299.
        if (!cents_of(base_text, &base) || (p != 0 && base > std::numeric_limits<uint64_t>::max() / p))
            return false;
        *cents = p * base / 100;
        return true;
    }
    return cents_of(dict != nullptr ? M_hash_dict_get_direct(dict, "amount") : nullptr, cents);
}

} // namespace flow

M_state_machine_t *u_create_state_machine_tip() { return flow::make_tip(false); }
M_state_machine_t *u_create_state_machine_tip_standalone() { return flow::make_tip(true); }
