// "PIN", "Security code" and "Zip code - device": data the cardholder types
// on the device.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

// Missing merchant data counts as "not accepted", so a caller that needs this answer refuses the
// card.
bool merchant_takes(const u_txn_st *txn, uint32_t type)
{
    return txn->merchinfo != nullptr && (txn->merchinfo->cardtypes & type) != 0;
}

// Starts PIN entry, or returns DONE when none is asked for here: for chip entries and for card
// classes that share no bit with the mask 0xbc.
status_t pin_enter(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    const uint32_t cc  = static_cast<uint32_t>(txn->cardclass);
    if ((txn->entry_flags & ent::CHIP) || !(cc & 0xbc))
        return DONE;
    // An exact comparison: the class must have these two bits and no others. Only then is the card
    // type checked against what the merchant account accepts, before the cardholder is asked for a
    // PIN.
    if (cc == (cls::DEBIT | cls::DEBIT_UNKNOWN)) {
        struct rule {
            uint32_t    type;
            const char *text;
        };
        static constexpr rule k_rules[] = {
            {QZ_CARDTYPE_MC, "Mastercard Debit not supported by merchant account"},
            {QZ_CARDTYPE_VISA, "Visa Debit not support by merchant account"},
            {QZ_CARDTYPE_OTHERDEBIT, "Other Debit not supported by merchant account"},
        };
        // cardtype is compared for equality with one row, while the merchant's cardtypes is a bit
        // set. A type that isn't in the table passes without a check.
        for (const auto &r : k_rules) {
            if (static_cast<uint32_t>(txn->cardtype) == r.type && !merchant_takes(txn, r.type)) {
                u_txn_set_result(txn, res::INVALID_USE, "%s", r.text);
                return ERROR;
            }
        }
    }
    char *account = u_txn_get_account(txn);
    if (account == nullptr || *account == '\0') {
        // An empty account is still an allocated string, so this exit has to free it as well.
        M_free(account);
        u_txn_set_result(txn, res::INVALID_USE, "Account could not be determined and is required for pin");
        return ERROR;
    }
    const QX_result_t r = QX_dev_pin(txn->dev, account, txn->mac_required ? 2 : 1, u_devices_event_done, txn);
    M_free(account);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - PIN: %s", QX_result_to_str(r));
    return ERROR;
}

// Asks for a security code only when the class is exactly GIFT and U_FLAG_GIFTPIN is set. Unlike
// the PIN request it passes no account to the device, so it has no account check.
status_t seccode_enter(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->dev == nullptr || static_cast<uint32_t>(txn->cardclass) != cls::GIFT || !(txn->flags & U_FLAG_GIFTPIN))
        return DONE;
    const QX_result_t r = QX_dev_pin(txn->dev, nullptr, 3, u_devices_event_done, txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - Security code: %s", QX_result_to_str(r));
    return ERROR;
}

// Common last step for PIN and security code. On success the device's fields are merged into the
// card data; otherwise dev_fail sets the result from op and timeout_text and supplies the status
// to return. The dictionary is destroyed after both, as both use it.
status_t entry_process(u_txn_st *txn, const char *op, const char *timeout_text)
{
    M_hash_dict_t *d = nullptr;
    const auto     r = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s = DONE;
    if (r == QX_RESULT_SUCCESS) {
        merge_into_card(txn, d);
    } else {
        s = dev_fail(txn, r, d, op, timeout_text);
    }
    M_hash_dict_destroy(d);
    return s;
}

status_t pin_process(void *data, uint64_t *) { return entry_process(T(data), "PIN", "Timeout waiting for PIN entry"); }
status_t seccode_process(void *data, uint64_t *)
{
    return entry_process(T(data), "Security code", "Timeout waiting for security code entry");
}

// Decides whether to ask at all. It takes a device with free-form input, the AVS flag, a credit
// card and no U_FLAG_KEY; if one of these fails, or a zip is already in the card data, DONE skips
// the remaining states.
status_t zip_check(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->dev != nullptr && (dev_caps(txn) & cap::FREEFORM) && (txn->flags & U_FLAG_AVS) &&
        !(txn->flags & U_FLAG_KEY) && (static_cast<uint32_t>(txn->cardclass) & cls::CREDIT))
        return enc_has(txn, "zip") ? DONE : NEXT;
    return DONE;
}

// Uses txn->dev without a null check, which relies on zip_check: it returns NEXT only when a
// device is present. Keep that state in front of this one.
status_t zip_enter(void *data, uint64_t *)
{
    u_txn_st         *txn = T(data);
    const QX_result_t r   = QX_dev_input(txn->dev, 3, u_devices_event_done, txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - Zip: %s", QX_result_to_str(r));
    return ERROR;
}

// Doesn't use entry_process because the device returns the text under the general name "input",
// which has to be stored as "zip" and not merged under its own name.
status_t zip_process(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = NEXT;
    if (r == QX_RESULT_SUCCESS) {
        const char *zip = d != nullptr ? M_hash_dict_get_direct(d, "input") : nullptr;
        // A successful answer without "input" is stored as an empty zip, so null never reaches the
        // insert.
        u_enc_dict_insert(txn->card_data, "zip", zip != nullptr ? zip : "");
    } else if (r == QX_RESULT_CORRECTION) {
        // A correction is reported here as a plain device error and ends the flow; the other
        // failures go through dev_fail.
        const char *e = dev_error(r, d);
        u_txn_set_result(txn, res::DEVICE_ERROR, "Failure - Zip: (%s) %s", e, e);
        s = ERROR;
    } else {
        // d is passed on here and is destroyed only after the status is known.
        s = dev_fail(txn, r, d, "Zip", "Timeout waiting for zip entry");
    }
    M_hash_dict_destroy(d);
    return s;
}

// Builds the start, wait and result sequence that PIN and security code share. When enter returns
// DONE the flow ends before the wait state, so it never waits for a device that wasn't started.
// The given status covers the first two states; the last one has 0, as the cardholder's input is
// over by then.
M_state_machine_t *make_entry(uint64_t status, const char *name, const char *descr, M_state_machine_state_cb enter,
                              M_state_machine_state_cb process)
{
    M_state_machine_t *m = M_state_machine_create(status, name, k_flow_flags);
    plain(m, 1, status, descr, enter);
    plain(m, 2, status, descr, u_flow_device_wait);
    plain(m, 3, 0, descr, process);
    return m;
}

} // namespace
} // namespace flow

M_state_machine_t *u_create_state_machine_pin()
{
    return flow::make_entry(11, "PIN", "Requesting PIN", flow::pin_enter, flow::pin_process);
}

// Differs from the PIN machine only in its name, texts and two callbacks; both report status 11.
M_state_machine_t *u_create_state_machine_seccode()
{
    return flow::make_entry(11, "Security code", "Requesting security code", flow::seccode_enter,
                            flow::seccode_process);
}

// Has one state more than make_entry builds, because the decision to ask is separate from the
// request. Status 21 is given up only in the last state, which stores the answer.
M_state_machine_t *u_create_state_machine_zip_device()
{
    using namespace flow;
    M_state_machine_t *m = M_state_machine_create(21, "Zip code - device", k_flow_flags);
    plain(m, 1, 21, "Checking for zip code entry", zip_check);
    plain(m, 2, 21, "Requesting zip code", zip_enter);
    plain(m, 3, 21, "Requesting zip code", u_flow_device_wait);
    plain(m, 4, 0, "Requesting zip code", zip_process);
    return m;
}
