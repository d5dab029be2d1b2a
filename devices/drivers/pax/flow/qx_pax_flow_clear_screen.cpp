// "Clear Screen": "A16", then any "A17" ends the wait whatever its code.
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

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
    M_parser_destroy(p);
    return NEXT;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" M_state_machine_t *QX_dev_pax_flow_clear_screen(void)
{
    return request_machine("Clear Screen", st_send, st_recv, 3);
}
