// Cleanup machines "Closing device - step cc" and "Closing device - step
// cd": the device close and the device destroy machines, for a state whose
// early stop must leave the device closed (cc) or gone (cd).
#include "src/flow/u_flow.hpp"

using namespace u_flow;

namespace {

M_state_machine_cleanup_t *closing(const char *descr, M_state_machine_t *sub)
{
    M_state_machine_cleanup_t *m = u_flow_cleanup_create(u_status::DEVICECLOSE, descr);
    M_state_machine_cleanup_insert_sub_state_machine(m, 1, u_status::DEVICECLOSE, descr, sub, nullptr, nullptr,
                                                     nullptr, nullptr);
    M_state_machine_destroy(sub);
    return m;
}

} // namespace

M_state_machine_cleanup_t *u_create_cleanup_state_machine_device_close()
{
    return closing("Closing device - step cc", u_create_state_machine_device_close());
}

M_state_machine_cleanup_t *u_create_cleanup_state_machine_device_destroy()
{
    return closing("Closing device - step cd", u_create_state_machine_device_destroy());
}
