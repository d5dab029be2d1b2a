// "Shutdown": the library cannot be shut down by a request; the credentials
// are still checked while the configuration is loaded.
#include "src/flow/u_flow.hpp"

using namespace u_flow;

namespace {

bool password_pre(void *, status_t *status, uint64_t *next)
{
    if (u_core_config_status() == 0)
        return true;
    *status = NEXT;
    *next   = 2;
    return false;
}

status_t refuse(void *data, uint64_t *)
{
    u_txn_set_result(T(data), U_RES_INVALID_USE, "Shutdown not supported");
    return ERROR;
}

} // namespace

M_state_machine_t *u_create_state_machine_shutdown()
{
    M_state_machine_t *m = u_flow_create(0, "Shutdown");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd(), password_pre);
    u_flow_state(m, 2, 0, "Shutting down", refuse);
    return m;
}
