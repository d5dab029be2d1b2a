// "Reversal" cleanup machine: a transaction stopped by a cancel is reversed
// on its way out; a stop for any other reason leaves it as it is.
#include "src/flow/u_flow.hpp"

using namespace u_flow;

namespace {

status_t state_working(void *, M_state_machine_cleanup_reason_t reason, uint64_t *)
{
    return reason == M_STATE_MACHINE_CLEANUP_REASON_CANCEL ? NEXT : DONE;
}

} // namespace

M_state_machine_cleanup_t *u_create_state_machine_cleanup_reversal()
{
    M_state_machine_cleanup_t *m = u_flow_cleanup_create(u_status::REVERSAL, "Reversal");
    M_state_machine_cleanup_insert_state(m, 1, u_status::NONE, "Working...", state_working, nullptr, nullptr);
    M_state_machine_t *rev = u_create_state_machine_reversal();
    M_state_machine_cleanup_insert_sub_state_machine(m, 2, u_status::REVERSAL, "Reversing transaction", rev, nullptr,
                                                     nullptr, nullptr, nullptr);
    M_state_machine_destroy(rev);
    return m;
}
