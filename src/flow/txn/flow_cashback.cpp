// "Cashback": cash back chosen on the device for debit purchases, asked
// again after an amount above the merchant's maximum; and the test of the
// chip data for a cardholder verification without PIN.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/tlv.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
// A callback that answers NEXT goes to the state it put in *next, or to the following one when it
// left *next alone. DONE ends the machine without an error, so it also serves as "nothing to ask
// here".
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr uint64_t k_status = 14;

// An amount missing from the merchant's settings and one set to an empty string both come back as
// nullptr, so callers have one case to test. The text belongs to the merchant's dictionary and
// must not be freed.
const char *merch_amount(const u_txn_st *txn, const char *key)
{
    const char *v = txn->merchinfo != nullptr && txn->merchinfo->merch_amounts != nullptr
                        ? M_hash_dict_get_direct(txn->merchinfo->merch_amounts, key)
                        : nullptr;
    return v != nullptr && *v != '\0' ? v : nullptr;
}

status_t start_state(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    const uint32_t cc  = static_cast<uint32_t>(txn->cardclass);
    if (txn->dev == nullptr || !(cc & 0x2c) || u_pellorn_action_get_type(txn) != 1)
        return DONE;
    const uint32_t ind = txn->merchinfo != nullptr ? txn->merchinfo->industry : 0;
    // Each test here ends the machine without a question. An amount already given in the request
    // wins over asking on the device, and the purchase must reach the merchant's minimum, compared
    // in cents.
    if ((ind != 0x40 && ind != 0x1) || M_hash_dict_get_direct(txn->request, "cashbackamount") != nullptr ||
        merch_amount(txn, "cashback") == nullptr ||
        u_txn_calc_amount_num(txn) < M_atofi100(merch_amount(txn, "cashback_purchmin")) ||
        !(dev_caps(txn) & cap::AMOUNT_BUTTONS) || (txn->flags & U_FLAG_NOCASHBACK))
        return DONE;
    const bool cless_only = (txn->entry_flags & (ent::CHIP | ent::CLESS)) == ent::CLESS;
    const bool chip       = (txn->entry_flags & ent::CHIP) != 0;
    // A payment with CLESS but not CHIP is never asked, nor is a chip payment whose term_cashback
    // is set. What remains is asked unless is_emv_nopin finds a chip payment without PIN; without
    // the CHIP flag that test is false, so the question follows.
    if (!cless_only && (!chip || txn->term_cashback != 0))
        return is_emv_nopin(txn) ? DONE : NEXT;
    return DONE;
}

status_t request_state(void *data, uint64_t *)
{
    u_txn_st         *txn = T(data);
    // Success here only means that the question was started. The answer comes through
    // u_devices_event_done, is awaited in state 3 and read in state 4.
    const QX_result_t r   = QX_dev_select_amount(txn->dev, 2, txn_trantype(txn),
                                                 static_cast<uint64_t>(u_txn_calc_amount_num(txn)),
                                                 u_devices_event_done, txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - Cash Back: %s", QX_result_to_str(r));
    return ERROR;
}

status_t process_state(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = DONE;
    switch (r) {
        case QX_RESULT_SUCCESS: {
            int64_t cents = 0;
            switch (cashback_from_result(txn, d, &cents)) {
                // The amount over the maximum is not stored: txn->cashback keeps what it had, and
                // states 5 to 8 lead back to the question.
                case cashback_pick::OVER_MAX:
                    *next = 5;
                    s     = NEXT;
                    break;
                case cashback_pick::AMOUNT:
                    M_free(txn->cashback);
                    // The cents are split into whole and hundredths with two digits kept, so 2005
                    // becomes "20.05" and not "20.5".
                    txn->cashback = fmt("%llu.%02llu", static_cast<unsigned long long>(cents / 100),
                                        static_cast<unsigned long long>(cents % 100));
                    break;
                case cashback_pick::NONE:
                    break;
            }
            break;
        }
        case QX_RESULT_CANCEL:
            // Without a cancel_reason, cancel only means no cashback, and the machine ends with
            // DONE. With one, the whole payment is canceled.
            if (txn->cancel_reason != 0) {
                u_txn_set_result(txn, res::CANCELED, "Canceled");
                s = ERROR;
            }
            break;
        case QX_RESULT_CORRECTION:
            txn->back_requested = 1;
            break;
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, res::TIMEOUT, "Timeout waiting for cashback entry");
            s = ERROR;
            break;
        default:
            s = dev_fail(txn, r, d, "Cash Back", "");
            break;
    }
    // Freed after the switch because dev_fail still reads the dictionary.
    M_hash_dict_destroy(d);
    return s;
}

status_t max_message_state(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    *next         = 1;
    // The message is optional. If the device has no display or refuses the request, *next stays 1
    // and the question is asked again at once, since waiting in state 6 would be for an event that
    // never comes.
    if ((dev_caps(txn) & cap::DISPLAY) &&
        QX_dev_display_message(txn->dev, 21, u_devices_event_done, txn) == QX_RESULT_SUCCESS)
        *next = 6;
    return NEXT;
}

status_t max_message_done(void *data, uint64_t *)
{
    M_hash_dict_t *d = nullptr;
    // The result is fetched only to release its dictionary; whether the message was shown does not
    // matter.
    u_devices_get_res(T(data), &d);
    M_hash_dict_destroy(d);
    return NEXT;
}

status_t ask_again_post(void *, status_t, uint64_t *next)
{
    *next = 1;
    return NEXT;
}

} // namespace

cashback_pick cashback_from_result(const u_txn_st *txn, const M_hash_dict_t *dict, int64_t *cents)
{
    *cents             = 0;
    const char *amount = dict != nullptr ? M_hash_dict_get_direct(dict, "amount") : nullptr;
    if (amount == nullptr || *amount == '\0')
        return cashback_pick::NONE;
    const int64_t v   = M_atofi100(amount);
    int64_t       max = M_atofi100(merch_amount(txn, "cashbackmax"));
    // A maximum that reads as zero becomes 10000 cents: 100.00 is then accepted and 100.01 is
    // OVER_MAX.
    if (max == 0)
        max = 10000;
    if (v > max)
        return cashback_pick::OVER_MAX;
    if (v <= 0)
        return cashback_pick::NONE;
    *cents = v;
    return cashback_pick::AMOUNT;
}

} // namespace flow

bool is_emv_nopin(const u_txn_st *txn)
{
    using namespace flow;
    if (!(txn->entry_flags & ent::CHIP))
        return false;
    char *icc = u_enc_dict_get_direct(txn->card_data, "icc");
    // A chip payment without chip data, or with data that does not parse, counts as one without
    // PIN, so start_state offers no cashback.
    if (icc == nullptr || *icc == '\0') {
        M_free(icc);
        return true;
    }
    char           err[64];
    M_hash_dict_t *tlvs = M_tlv_parse_tlv(icc, err, sizeof(err));
    M_free(icc);
    if (tlvs == nullptr)
        return true;
    const char *cvm    = M_tlv_tag_get_data_raw(tlvs, "9F34");
    bool        nopin  = true;
    if (cvm != nullptr && M_str_len(cvm) >= 2 && !M_str_caseeq(cvm, "000000") && !M_str_caseeq(cvm, "3F0000") &&
        M_chr_ishex(cvm[0]) && M_chr_ishex(cvm[1])) {
        auto           hv = [](char c) { return static_cast<unsigned>(M_chr_isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10); };
        // The first byte of 9F34 holds the verification method, and bit 0x40 is cleared because it
        // is not part of the method's code. For "420300", 0x42 becomes 2 and the answer is false;
        // "1E0300" gives 0x1E, which matches no PIN method, and the answer is true. Codes 1 and 4
        // count as PIN only without the CLESS flag.
        const unsigned b  = ((hv(cvm[0]) << 4) | hv(cvm[1])) & ~0x40u;
        if (b == 2 || b == 3 || b == 5)
            nopin = false;
        else if (b == 1 || b == 4)
            nopin = (txn->entry_flags & ent::CLESS) != 0;
        else
            nopin = true;
    }
    M_hash_dict_destroy(tlvs);
    return nopin;
}

M_state_machine_t *u_create_state_machine_cashback()
{
    using namespace flow;
    // States 1 to 4 ask and store the amount. States 5 to 8 form the loop for an amount over the
    // maximum and return to state 1, which runs all its checks again before asking.
    M_state_machine_t *m = M_state_machine_create(k_status, "Cashback", k_flow_flags);
    plain(m, 1, 0, "Checking cashback configuration", start_state);
    plain(m, 2, k_status, "Requesting cashback", request_state);
    plain(m, 3, k_status, "Waiting for cashback selection", u_flow_device_wait);
    plain(m, 4, k_status, "Processing cashback amount", process_state);
    plain(m, 5, k_status, "Showing cashback over max message", max_message_state);
    plain(m, 6, k_status, "Showing cashback over max message", u_flow_device_wait);
    plain(m, 7, k_status, "Showing cashback over max message", max_message_done);
    nest(m, 8, k_status, "Showing cashback over max message", make_delay(2000), nullptr, ask_again_post);
    return m;
}
