// "Signature": whether the payment needs a signature, its capture on the
// device and its upload to the payment server; a cancelled or timed-out
// capture reverses the payment.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr int32_t  k_setting_sigtimeout = 27;

// Marks the answer so that a signature is asked for outside this flow. The old entry is removed
// first, so a repeated call still leaves a single "yes".
void need_paper(u_txn_st *txn)
{
    M_hash_dict_remove(txn->response, "u_need_signature");
    M_hash_dict_insert(txn->response, "u_need_signature", "yes");
}

// Only the presence of the name counts, not its value; a missing set is treated as empty.
bool merch_set_has(const M_hash_dict_t *set, const char *name)
{
    return set != nullptr && M_hash_dict_get_direct(set, name) != nullptr;
}

// Decides whether the payment needs a signature. The exclusions come first, for action types 3, 4
// and 7, card not present and industry 0x4. After that a chip entry is judged by its verification
// method, and other entries by card class and amount.
bool needed(const u_txn_st *txn)
{
    const u_merchinfo_t *mi = txn->merchinfo;
    const int            ac = u_pellorn_action_get_type(txn);
    if (ac == 3 || ac == 4 || ac == 7)
        return false;
    const char *cp = M_hash_dict_get_direct(txn->request, "cardpresent");
    // A request without "cardpresent" goes on as if the card were present; only a value that isn't
    // true rules the signature out.
    if (cp != nullptr && !M_str_istrue(cp))
        return false;
    if (mi != nullptr && mi->industry == 0x4)
        return false;
    const uint32_t cc = static_cast<uint32_t>(txn->cardclass);
    // Both ways out of this block return, so the amount limits below never apply to a chip entry.
    // The merchant's "emvsuppresssig" flag wins even over a method that asks for a signature.
    if (txn->entry_flags & ent::CHIP) {
        if (mi != nullptr && merch_set_has(mi->term_flags, "emvsuppresssig"))
            return false;
        const char *cvm = M_hash_dict_get_direct(txn->response, "rcpt_emv_cvm");
        if (M_str_caseeq(cvm, "sig") || M_str_caseeq(cvm, "pinsig") || M_str_caseeq(cvm, "onlinepinsig"))
            return true;
        // With method "none" a signature is still needed for a debit card whose PIN was bypassed.
        return M_str_caseeq(cvm, "none") && (cc & cls::DEBIT) &&
               M_str_istrue(M_hash_dict_get_direct(txn->response, "rcpt_emv_pinbypass"));
    }
    if (!(cc & cls::CREDIT))
        return false;
    int64_t  limit = mi != nullptr ? mi->nosig_limit : 0;
    uint64_t v     = 0;
    // An entry for the card type replaces the general limit, whether it is higher or lower. With a
    // general limit of 2500 and an entry of 5000, an amount of 4000 needs no signature but 5000
    // does, as reaching the limit is enough. Without merchant data the limit is 0.
    if (mi != nullptr && mi->nosig_limits != nullptr &&
        M_hash_u64u64_get(mi->nosig_limits, static_cast<uint32_t>(txn->cardtype), &v))
        limit = static_cast<int64_t>(v);
    return u_txn_calc_amount_num(txn) >= limit;
}

status_t enter_state(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // The upload names the payment by its ttid, so without one there is nothing to attach a
    // signature to.
    if (txn->ttid == nullptr || *txn->ttid == '\0')
        return DONE;
    // An image that is already there goes straight to the upload in state 6, ahead of the approval
    // and needed() checks.
    if (txn->sig_image != nullptr && *txn->sig_image != '\0') {
        *next = 6;
        return NEXT;
    }
    if (txn->u_code != 2 || !needed(txn))
        return DONE;
    const u_merchinfo_t *mi = txn->merchinfo;
    if (txn->dev == nullptr || !(dev_caps(txn) & cap::SIGNATURE) || (txn->flags & U_FLAG_NOSIGNATURE) || txn->stored) {
        if (mi == nullptr || mi->industry != 0x80)
            need_paper(txn);
        return DONE;
    }
    // The order matters: the device is asked only if the merchant may use "imageadd", the request
    // that send_state makes, so no signature is captured that couldn't be uploaded. If either part
    // fails, the flow falls back to paper.
    if (mi != nullptr && merch_set_has(mi->admintypes, "imageadd") &&
        QX_dev_signature(txn->dev, u_devices_event_done, txn) == QX_RESULT_SUCCESS)
        return NEXT;
    need_paper(txn);
    return DONE;
}

// Picks the next state from the device's result: 4 to reverse, 5 to go on with the image, 9 for
// paper. Only a cancel, or a timeout that isn't ignored, undoes the payment.
status_t process_state(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = NEXT;
    switch (r) {
        case QX_RESULT_TIMEOUT: {
            char *setting = u_settings_get_value(k_setting_sigtimeout);
            // With "ignore" the payment stands and the answer gets both the paper mark and
            // "u_signature_timeout". Any other value leads to the reversal.
            if (M_str_caseeq(setting, "ignore")) {
                need_paper(txn);
                M_hash_dict_remove(txn->response, "u_signature_timeout");
                M_hash_dict_insert(txn->response, "u_signature_timeout", "yes");
                s = DONE;
            } else {
                // The result is set before the reversal because u_reversal_unconfirmed, called by
                // done_post, changes nothing while the result is still SUCCESS.
                u_txn_set_result(txn, res::TIMEOUT, "Signature not captured");
                set_str(&txn->reversal_reason, "CUSTOMERCANCEL");
                *next = 4;
            }
            M_free(setting);
            break;
        }
        case QX_RESULT_CANCEL:
            u_txn_set_result(txn, res::CANCELED, "Canceled");
            set_str(&txn->reversal_reason, "CUSTOMERCANCEL");
            *next = 4;
            break;
        case QX_RESULT_SUCCESS:
            set_str(&txn->sig_image, d != nullptr ? M_hash_dict_get_direct(d, "image") : nullptr);
            *next = 5;
            break;
        // Other device failures leave the approved payment alone and ask for a paper signature.
        default:
            need_paper(txn);
            *next = 9;
            break;
    }
    M_hash_dict_destroy(d);
    return s;
}

// Ends the flow with DONE whatever the reversal returned; the timeout or cancel is already
// recorded in the transaction's result.
status_t done_post(void *data, status_t, uint64_t *)
{
    u_reversal_unconfirmed(T(data));
    return DONE;
}

// Success from the device doesn't guarantee an image, so an empty one is caught here and turned
// into a paper signature instead of being uploaded.
status_t captured_state(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->sig_image != nullptr && *txn->sig_image != '\0') {
        *next = 6;
        return NEXT;
    }
    need_paper(txn);
    return DONE;
}

status_t send_state(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    u_flow_dict_reset(&txn->server_request);
    M_hash_dict_insert(txn->server_request, "action", "admin");
    M_hash_dict_insert(txn->server_request, "admin", "imageadd");
    M_hash_dict_insert(txn->server_request, "image_type", "signature");
    M_hash_dict_insert(txn->server_request, "ttid", txn->ttid != nullptr ? txn->ttid : "");
    M_hash_dict_insert(txn->server_request, "image", txn->sig_image != nullptr ? txn->sig_image : "");
    *next = 8;
    return NEXT;
}

// The status of the nested machine is dropped on purpose of control flow: even a failed upload
// must reach answer_state, which asks for paper when the server didn't accept the image.
status_t send_post(void *, status_t sub, uint64_t *next)
{
    *next = 7;
    (void)sub;
    return NEXT;
}

// Only class 1 counts as captured. The payment isn't touched in either case, since a lost image
// can still be replaced by paper.
status_t answer_state(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->server_class == 1)
        txn->flow_flags |= U_FLOWFLAG_SIGCAPTURED;
    else
        need_paper(txn);
    return DONE;
}

// Just ends the flow; process_state has already set the paper mark before it jumps here.
status_t paper_state(void *, uint64_t *) { return DONE; }

} // namespace
} // namespace flow

// The numbers are jump targets used by the callbacks, and they don't follow the running order: the
// upload goes from 6 to 8 and then back to 7 for the answer. Renumbering a state means changing
// each callback that names it.
M_state_machine_t *u_create_state_machine_signature()
{
    using namespace flow;
    M_state_machine_t *m = M_state_machine_create(15, "Signature", k_flow_flags);
    plain(m, 1, 0, "Requesting signature", enter_state);
    plain(m, 2, 15, "Requesting signature", u_flow_device_wait);
    plain(m, 3, 15, "Requesting signature", process_state);
    nest(m, 4, st::REVERSAL, "Attempting to reverse transaction", u_create_state_machine_reversal(), nullptr,
         done_post);
    plain(m, 5, 15, "Processing signature", captured_state);
    plain(m, 6, st::PELLORN, "Sending signature to the Payment Server", send_state);
    nest(m, 8, st::PELLORN, "Sending signature to the Payment Server", u_create_state_machine_pellorn(), nullptr,
         send_post);
    plain(m, 7, 0, "Processing signature response", answer_state);
    plain(m, 9, 0, "Processing signature response", paper_state);
    return m;
}
