// "Reset": drops what is pending, cancels whatever the terminal does
// ("A14", not awaited) and clears its screen ("A16"/"A17").
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

// Runs four states in order: the device's pending messages are dropped, the cancel flow runs as a
// sub machine, "A16" goes out and "A17" is awaited. Dropping comes first, so the old messages are
// gone before the new requests are made.
status_t st_clear(void *data, uint64_t *)
{
    QX_messaging_clear_pending_messages(dev_of(data));
    return NEXT;
}

status_t st_send(void *data, uint64_t *)
{
    send(dev_of(data), "A16", nullptr, 5000);
    return NEXT;
}

status_t st_recv(void *data, uint64_t *)
{
    M_parser_t *p = reply(dev_of(data), "A17");
    if (p == nullptr)
        return WAIT;
    // The arrival of the reply is enough: it is destroyed without its response code being read.
    M_parser_destroy(p);
    return NEXT;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" M_state_machine_t *QX_dev_pax_flow_reset(void)
{
    M_state_machine_t *m      = M_state_machine_create(0, "Reset", k_flags);
    M_state_machine_t *cancel = QX_dev_pax_flow_cancel();
    M_state_machine_insert_state(m, 1, 0, "Clearing pending messages", st_clear, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 2, 0, "Issuing cancel", cancel, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "Sending request", st_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "Processing response", st_recv, nullptr, nullptr);
    // The builder still owns cancel after the insertion and releases it here.
    M_state_machine_destroy(cancel);
    return m;
}
