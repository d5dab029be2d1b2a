// Contactless configuration before a card request. The EMV configuration
// loading fills this machine in; until then it ends at once with success.
#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"

namespace {

M_state_machine_status_t state_done(void *, uint64_t *)
{
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_t *make()
{
    M_state_machine_t *m = M_state_machine_create(0, "Set EMV contactless configuration", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(m, 1, 0, "Setting contactless configuration", state_done, nullptr, nullptr);
    return m;
}

} // namespace

extern "C" {
M_state_machine_t *QX_dev_rba_flow_set_emv_cless_config(void) { return make(); }
M_state_machine_t *QX_dev_upp_flow_set_emv_cless_config(void) { return make(); }
}
