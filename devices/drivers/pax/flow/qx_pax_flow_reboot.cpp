// "Reboot": shows "REBOOTING" (whatever the terminal answers), waits two
// seconds, then "A26"/"A27". The framework's reboot handling follows.
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

// Restarts the terminal in four states that run in order: a message through the shared display
// flow, a pause, the request and its reply. The message text reaches the display flow through
// driver_store, so it is stored just before that flow starts.
bool display_pre(void *data, status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_PAX_PARAM_TEXT, QX_msg_to_string(0, 66));
    return true;
}

status_t display_post(void *data, status_t, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Both traces of a failed display are wiped and its status is ignored. Otherwise a reboot that
    // worked could end with the display's error.
    dev->result   = QX_RESULT_SUCCESS;
    if (dev->result_dict != nullptr)
        M_hash_dict_remove(dev->result_dict, "error");
    return NEXT;
}

status_t st_delay(void *data, uint64_t *)
{
    // The state stays in WAIT while QX_op_delay reports true and moves on once it reports false.
    return QX_op_delay(dev_of(data), 2000) ? WAIT : NEXT;
}

status_t st_send(void *data, uint64_t *)
{
    // The request has no fields, hence no buffer.
    send(dev_of(data), "A26", nullptr, 5000);
    return NEXT;
}

status_t st_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A27");
    if (p == nullptr)
        return WAIT;
    bool ok = generic(dev, p, "Reboot");
    M_parser_destroy(p);
    return ok ? NEXT : ERROR;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" M_state_machine_t *QX_dev_pax_flow_reboot(void)
{
    M_state_machine_t *m    = M_state_machine_create(0, "Reboot", k_flags);
    M_state_machine_t *disp = QX_dev_pax_flow_display_string();
    M_state_machine_insert_sub_state_machine(m, 1, 0, "Display message", disp, display_pre, display_post, nullptr,
                                             nullptr);
    M_state_machine_insert_state(m, 2, 0, "Delay", st_delay, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "Sending request", st_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "Processing response", st_recv, nullptr, nullptr);
    M_state_machine_destroy(disp);
    return m;
}
