// "Reset": stops what the terminal is doing and returns it to its idle
// screen (close, payment start cancel, an empty display, the end of a load).
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

status_t s_reset(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_messaging_clear_pending_messages(dev);
    QX_dev_xpi_add_message_str(dev, "S00", "211", false);
    arm(dev, 5000);
    return NEXT;
}

status_t s_query(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_dev_xpi_add_message(dev, "S01", nullptr, 0, false);
    arm(dev, 5000);
    return NEXT;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_reset(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Reset", k_flags);
    add(m, 1, "Sending reset", s_reset);
    add(m, 2, "Processing reset response", wait_ack);
    add(m, 3, "Sending query", s_query);
    add(m, 4, "Processing query response", wait_ack);
    return m;
}
