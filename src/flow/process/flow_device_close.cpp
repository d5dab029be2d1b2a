// "Close device - step c": closes the device; the handle stays registered.
#include "flow_dev.hpp"

using namespace zorvane::flow;

namespace {

constexpr const char *k_descr = "Closing device - step c";

status_t state_close(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->dev == nullptr || !QX_close(txn->dev, u_devices_event_done, txn))
        return ERROR; // not open: nothing runs and no answer follows
    return NEXT;
}

status_t state_result(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (u_devices_get_res(txn, nullptr) != QX_RESULT_SUCCESS)
        return ERROR;
    QX_dev_logging_cancel(txn->dev);
    u_flow_log(txn, U_LOG_INFO, "[DEV 0x%llX] DEVICE '%s' CLOSE - C", handle_id(txn->dev), txn->dev_id);
    return NEXT;
}

} // namespace

M_state_machine_t *u_create_state_machine_device_close()
{
    M_state_machine_t *m = machine(ST_DEVICECLOSE, k_descr);
    add_state(m, 1, ST_DEVICECLOSE, k_descr, state_close);
    add_state(m, 2, ST_DEVICECLOSE, k_descr, u_flow_device_wait);
    add_state(m, 3, ST_DEVICECLOSE, k_descr, state_result);
    return m;
}
