// "Cancel": sends "A14" and goes on at once (no reply is awaited; the link
// never holds a cancel back).
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

status_t st_send(void *data, uint64_t *)
{
    send(dev_of(data), "A14", nullptr, 0);
    return NEXT;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" M_state_machine_t *QX_dev_pax_flow_cancel(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Cancel", k_flags);
    M_state_machine_insert_state(m, 1, 0, "Sending request", st_send, nullptr, nullptr);
    return m;
}
