// "Load MAC keys - mini": the new MAC session keys an answer brought (or the
// keys a reversal restored) loaded into the device, when the merchant MACs
// Interac and the device can MAC. A device that cannot take them loses its
// stored session keys, so that the next payment loads them afresh.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
// The merchant's features: MACs Interac payments.
constexpr uint32_t k_interac_mac = 0x10;

status_t start_state(void *data, uint64_t *)
{
    u_txn_st            *txn = T(data);
    const u_merchinfo_t *mi  = txn->merchinfo;
    if ((M_str_isempty(txn->pending_tpk) && M_str_isempty(txn->pending_tak)) || mi == nullptr ||
        !(mi->proc_flags & k_interac_mac) || txn->dev == nullptr || !(dev_caps(txn) & cap::MAC))
        return DONE;
    const QX_result_t r =
        QX_dev_load_ms_keys(txn->dev, txn->pending_tpk, txn->pending_tak, nullptr, u_devices_event_done, txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - Load Keys: %s", QX_result_to_str(r));
    set_str(&txn->reversal_reason, "DEVICEFAILURE");
    return ERROR;
}

status_t result_state(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = NEXT;
    if (r != QX_RESULT_SUCCESS) {
        if (r == QX_RESULT_TIMEOUT) {
            u_txn_set_result(txn, res::DEVICE_NOT_LOADED, "Timeout");
        } else {
            const char *e = dev_error(r, d);
            u_txn_set_result(txn, res::DEVICE_NOT_LOADED, "Failure - Load Keys: (%s) %s", e, e);
        }
        ms_keystore_remove(txn->dev_serial);
        s = ERROR;
    }
    M_hash_dict_destroy(d);
    return s;
}

} // namespace
} // namespace flow

M_state_machine_t *u_create_state_machine_loadkeys_mini()
{
    using namespace flow;
    M_state_machine_t *m = M_state_machine_create(st::DEVICELOAD, "Load MAC keys - mini", k_flow_flags);
    plain(m, 1, st::DEVICELOAD, "Loading MAC keys", start_state);
    plain(m, 2, st::DEVICELOAD, "Loading MAC keys", u_flow_device_wait);
    plain(m, 3, st::DEVICELOAD, "Loading MAC keys", result_state);
    return m;
}
