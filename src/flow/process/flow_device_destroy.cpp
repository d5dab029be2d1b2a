// "Closing device - step d": destroys the handle and drops it from the
// registry.
#include "flow_dev.hpp"

using namespace zorvane::flow;

namespace {

constexpr const char *k_descr = "Closing device - step d";

status_t state_destroy(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // Freed at once (no answer follows) or nothing to destroy: straight on.
    if (txn->dev == nullptr || !QX_destroy(txn->dev, u_devices_event_done, txn))
        *next = 3;
    return NEXT;
}

status_t state_forget(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    u_devices_get_res(txn, nullptr);
    u_flow_log(txn, U_LOG_INFO, "[DEV 0x%llX] DEVICE '%s' CLOSE - D", handle_id(txn->dev),
                      txn->dev_id != nullptr ? txn->dev_id : "");
    txn->dev = nullptr;
    u_devices_set_device(txn, nullptr);
    return NEXT;
}

} // namespace

M_state_machine_t *u_create_state_machine_device_destroy()
{
    M_state_machine_t *m = machine(ST_DEVICECLOSE, k_descr);
    add_state(m, 1, ST_DEVICECLOSE, k_descr, state_destroy);
    add_state(m, 2, ST_DEVICECLOSE, k_descr, u_flow_device_wait);
    add_state(m, 3, ST_DEVICECLOSE, k_descr, state_forget);
    return m;
}
