// "Reboot": shows "REBOOTING", waits a moment and restarts the terminal;
// the framework reconnects and runs the open-after-reboot machine.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

// Restarts the terminal in four steps: the text goes into the driver store for the display
// sub-machine, a delay keeps it on screen, then M42 is sent and its ACK awaited.
bool pre_message(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_TEXT, QX_msg_to_string_dev(dev, 66));
    return true;
}

// Gives WAIT while the delay call reports true, and moves on once it reports false.
status_t s_delay(void *data, uint64_t *) { return QX_op_delay(dev_of(data), 2000) ? WAIT : NEXT; }

status_t s_reboot(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_dev_xpi_add_message_str(dev, "M42", "1", false);
    arm(dev, 5000);
    return NEXT;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_reboot(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Reboot", k_flags);
    add_sub(m, 1, "Display message", QX_dev_xpi_flow_display_string(), pre_message);
    add(m, 2, "Delay", s_delay);
    add(m, 3, "Sending reboot", s_reboot);
    add(m, 4, "Waiting for ACK", wait_ack);
    return m;
}
