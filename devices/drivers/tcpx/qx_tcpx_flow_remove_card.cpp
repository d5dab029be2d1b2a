// TCPX card removal: until the card-entry machines land, the removal ends at
// once (nothing is asked of the terminal). This file is replaced whole by the
// real machine.
#include "devices/drivers/tcpx/qx_tcpx_drv.h"

namespace {

M_state_machine_status_t rc_done(void *, uint64_t *) { return M_STATE_MACHINE_STATUS_NEXT; }

} // namespace

extern "C" M_state_machine_t *QX_tcpx_flow_remove_card(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "remove card", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(m, 1, 0, "remove card", rc_done, nullptr, nullptr);
    return m;
}
