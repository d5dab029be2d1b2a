// The transaction and load machines come with the EMV build, which replaces
// this file; until then each one ends at once in success.
#include "devices/drivers/neo/flow/qx_neo_flow_int.hpp"

using namespace zorvane::neo;
using namespace zorvane::neo::flow;

namespace {

status_t st_done(void *, uint64_t *) { return DONE; }

M_state_machine_t *at_once(const char *name)
{
    M_state_machine_t *m = M_state_machine_create(0, name, k_flags);
    add_state(m, 1, "Not built", st_done);
    return m;
}

} // namespace

extern "C" {
M_state_machine_t *neo_flow_emv_begin(void) { return at_once("EMV begin"); }
M_state_machine_t *neo_flow_emv_start(void) { return at_once("EMV start"); }
M_state_machine_t *neo_flow_emv_continue(void) { return at_once("EMV continue"); }
M_state_machine_t *neo_flow_emv_complete(void) { return at_once("EMV complete"); }
M_state_machine_t *neo_flow_load(void) { return at_once("Device load"); }
}
