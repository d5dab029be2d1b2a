// "Device open - reboot": the terminal is back after a reboot; one status
// request brings it to its idle screen.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

status_t s_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_messaging_clear_pending_messages(dev);
    QX_dev_xpi_add_message(dev, "S01", nullptr, 0, false);
    arm(dev, 1000);
    return NEXT;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_open_reboot(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device open - reboot", k_flags);
    add(m, 1, "Sending status request", s_send);
    add(m, 2, "Waiting for ACK", wait_ack);
    return m;
}
