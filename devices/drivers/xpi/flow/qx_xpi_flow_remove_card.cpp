// "Remove card": the wait for the card to leave the reader (I02).
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

// Asks the terminal with I02 to wait for card removal, then waits for the reply of the same name.
// Pending messages are cleared first, before the new request is queued.
status_t s_remove_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_messaging_clear_pending_messages(dev);
    QX_dev_xpi_add_message(dev, "I02", nullptr, 0, false);
    arm(dev, 150000);
    return NEXT;
}

status_t s_remove_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "I02");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    M_parser_destroy(p);
    // The arrival of the reply is what counts; its content is not read.
    dev->result = QX_RESULT_SUCCESS;
    return NEXT;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_remove_card(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Remove card", k_flags);
    add(m, 1, "Sending remove card request", s_remove_send);
    add(m, 2, "Processing remove card response", s_remove_reply);
    return m;
}
