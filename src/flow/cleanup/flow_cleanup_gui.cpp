// "Clean up GUI": puts the GUI back on its status screen when a GUI entry
// machine stops early.
#include "src/flow/u_flow.hpp"

using namespace u_flow;

namespace {

status_t state_show_status(void *, M_state_machine_cleanup_reason_t, uint64_t *)
{
    u_gui_show_status();
    return NEXT;
}

} // namespace

M_state_machine_cleanup_t *u_create_state_machine_cleanup_gui()
{
    M_state_machine_cleanup_t *m = u_flow_cleanup_create(u_status::NONE, "Clean up GUI");
    M_state_machine_cleanup_insert_state(m, 1, u_status::NONE, "Showing GUI status screen", state_show_status, nullptr,
                                         nullptr);
    return m;
}
