// Flows of the payment, prompt and loading work that is not in this build:
// each machine ends at once with SUCCESS, so the slots, the open after a
// reboot and the uploads can be driven end to end. The payment work replaces
// this file with the real machines.
#include "devices/drivers/epe/flow/qx_epe_flow_int.hpp"

namespace {

M_state_machine_status_t done(void *, uint64_t *) { return M_STATE_MACHINE_STATUS_DONE; }

M_state_machine_t *ends_at_once(const char *name)
{
    M_state_machine_t *m = M_state_machine_create(0, name, zorvane::epe::flow::k_flags);
    M_state_machine_insert_state(m, 1, 0, "not in this build", done, nullptr, nullptr);
    return m;
}

} // namespace

extern "C" {

M_state_machine_t *QX_epe_flow_load(void) { return ends_at_once("load"); }

} // extern "C"
