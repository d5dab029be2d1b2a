// "Display string": a text on the terminal in 4 lines of 16.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

status_t s_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    QX_dev_xpi_append_display_message(b, get_str(dev, QX_XPI_KEY_TEXT), 4, 16, false);
    M_buf_add_str(b, "99999");
    // The text is removed only after it has been written into b, because get_str has to find it
    // there first. A later flow then does not pick up the old text.
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_TEXT, true);
    QX_dev_xpi_add_message_buf(dev, "S14", b, false);
    arm(dev, 150000);
    return NEXT;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_display_string(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Display string", k_flags);
    add(m, 1, "Sending request", s_send);
    // The flow has no state that parses a reply; wait_ack is its last step.
    add(m, 2, "Waiting for ACK", wait_ack);
    return m;
}
