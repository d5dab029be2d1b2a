// "MAC verify": the MAC of an approval checked on the device; an approval
// that fails the check is reversed ("MACFAILURE").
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

// Records why the check failed and sends the flow to state 4, the reversal. It returns NEXT, not
// ERROR, because an error status would end the flow before the reversal could run.
status_t to_reversal(u_txn_st *txn, uint64_t *next, int code, const char *text)
{
    u_txn_set_result(txn, code, "%s", text);
    *next = 4;
    return NEXT;
}

// Starts the check on the device. Once the payment is known to be approved and to need a MAC, each
// failure in this state leads to the reversal, since the approval can't be relied on without the
// check.
status_t start_state(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // u_code 2 marks an approval. Any other outcome has nothing to verify or undo, so the flow
    // ends without touching the result.
    if ((!txn->mac_required && !txn->dukpt_mac_required) || txn->u_code != 2)
        return DONE;
    const uint32_t caps = dev_caps(txn);
    if (txn->dev == nullptr || (txn->mac_required && !(caps & cap::MAC)) ||
        (txn->dukpt_mac_required && !(caps & cap::MACDUKPT)))
        return to_reversal(txn, next, res::FAILURE32, "Device not capable of MAC verification");
    if (txn->resp_mac == nullptr || *txn->resp_mac == '\0')
        return to_reversal(txn, next, res::MAC_FAILURE, "MAC missing in response");
    if (txn->resp_macdata == nullptr || *txn->resp_macdata == '\0')
        return to_reversal(txn, next, res::MAC_FAILURE, "MAC data missing in response");
    char *macdata = mac_decode(txn->resp_macdata);
    // Null also covers data that decodes to an empty text, so the device is never asked to verify
    // nothing.
    if (macdata == nullptr)
        return to_reversal(txn, next, res::MAC_FAILURE, "Failed to decode MAC data from response");
    char *mac_key = nullptr;
    ms_keystore_get_keys(txn->dev_serial, nullptr, &mac_key);
    const QX_result_t r = QX_dev_macverify(txn->dev, mac_key, macdata, txn->resp_mac, u_devices_event_done, txn);
    M_free(mac_key);
    M_free(macdata);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    // Same route as to_reversal, written out because this message needs the device's result text
    // as an argument.
    u_txn_set_result(txn, res::MAC_FAILURE, "Request Failure - MAC Verify: %s", QX_result_to_str(r));
    *next = 4;
    return NEXT;
}

// Judges the device's answer. A good MAC, or a loopback processor whatever the device said, ends
// the flow with DONE; a failed check sets MAC_FAILURE and moves on with NEXT to the reversal in
// state 4.
status_t process_state(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = DONE;
    if (mac_loopback(txn) || r == QX_RESULT_SUCCESS) {
        s = DONE;
    } else if (r == QX_RESULT_TIMEOUT) {
        u_txn_set_result(txn, res::TIMEOUT, "Timeout verifying transaction MAC");
        s = ERROR;
    } else if (r == QX_RESULT_CANCEL) {
        u_txn_set_result(txn, res::CANCELED, "Canceled");
        s = ERROR;
    } else {
        const char *e = dev_error(r, d);
        u_txn_set_result(txn, res::MAC_FAILURE, "Failure Device - MAC Verify: (%s) %s", e, e);
        s = NEXT;
    }
    M_hash_dict_destroy(d);
    return s;
}

// Runs after the nested reversal and ignores its status, because the failed MAC is an error either
// way. A confirmed reversal has set u_code to 1, so u_reversal_unconfirmed returns early; with
// u_code still 2 it rewrites the answer to say that the approval stands.
status_t error_post(void *data, status_t, uint64_t *)
{
    u_reversal_unconfirmed(T(data));
    return ERROR;
}

} // namespace

// Gate in front of the nested reversal: without an approval it reports ERROR and refuses.
bool mac_reverse_pre(void *data, M_state_machine_status_t *status, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->u_code != 2) {
        *status = ERROR;
        return false;
    }
    // Must be set before the reversal starts: its first state compares the reason with
    // "MACFAILURE" to decide whether pending keys are dropped, and the reason is also sent to the
    // server.
    set_str(&txn->reversal_reason, "MACFAILURE");
    return true;
}

} // namespace flow

// The reversal must stay state 4, because to_reversal and start_state jump to that number
// directly.
M_state_machine_t *u_create_state_machine_macverify()
{
    using namespace flow;
    M_state_machine_t *m = M_state_machine_create(0, "MAC verify", k_flow_flags);
    plain(m, 1, 0, "Verifying MAC", start_state);
    plain(m, 2, 0, "Verifying MAC", u_flow_device_wait);
    plain(m, 3, 0, "Verifying MAC", process_state);
    nest(m, 4, st::REVERSAL, "Attempting to reverse transaction", u_create_state_machine_reversal(), mac_reverse_pre,
         error_post);
    return m;
}

// Ends after state 1 if the keys load. Any other status of the nested load is turned into NEXT, so
// state 2 gets the chance to reverse; mac_reverse_pre then lets only an approved payment through.
M_state_machine_t *u_create_state_machine_loadkeys()
{
    using namespace flow;
    M_state_machine_t *m = M_state_machine_create(st::DEVICELOAD, "Load MAC keys", k_flow_flags);
    nest(m, 1, 0, "Loading MAC keys", u_create_state_machine_loadkeys_mini(), nullptr,
         [](void *, status_t sub, uint64_t *) { return sub == DONE ? DONE : NEXT; });
    nest(m, 2, st::REVERSAL, "Reversing transaction", u_create_state_machine_reversal(), mac_reverse_pre,
         error_post);
    return m;
}
