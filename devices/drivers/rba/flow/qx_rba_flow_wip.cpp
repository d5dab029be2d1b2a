// Machines being written.
#include "devices/drivers/rba/flow/qx_rba_flow_int.hpp"

extern "C" {
// Supplies factory functions that return nullptr in place of a state machine, so callers get no
// machine to run. One use of the macro defines an RBA and a UPP function with C linkage: open
// gives QX_dev_rba_flow_open and QX_dev_upp_flow_open.
#define QX_RBA_FLOW_NONE(name)                                                                                         \
    M_state_machine_t *QX_dev_rba_flow_##name(void) { return nullptr; }                                               \
    M_state_machine_t *QX_dev_upp_flow_##name(void) { return nullptr; }
QX_RBA_FLOW_NONE(open)
QX_RBA_FLOW_NONE(open_ipclient)
QX_RBA_FLOW_NONE(open_reboot)
QX_RBA_FLOW_NONE(close)
QX_RBA_FLOW_NONE(reboot)
QX_RBA_FLOW_NONE(heartbeat)
QX_RBA_FLOW_NONE(check_swapped)
QX_RBA_FLOW_NONE(reset)
QX_RBA_FLOW_NONE(reset_check)
QX_RBA_FLOW_NONE(reset_force)
QX_RBA_FLOW_NONE(reset_open)
QX_RBA_FLOW_NONE(deviceinfo)
QX_RBA_FLOW_NONE(set_lang)
QX_RBA_FLOW_NONE(set_datetime)
QX_RBA_FLOW_NONE(get_credentials)
QX_RBA_FLOW_NONE(display_string)
QX_RBA_FLOW_NONE(clear_screen)
QX_RBA_FLOW_NONE(clear_pole)
QX_RBA_FLOW_NONE(set_pole_line)
QX_RBA_FLOW_NONE(set_trantype)
QX_RBA_FLOW_NONE(set_amount)
QX_RBA_FLOW_NONE(print)
M_state_machine_t *QX_dev_upp_flow_display_approval(void) { return nullptr; }
// Written out like display_approval, since the macro would also define an RBA function of that
// name.
M_state_machine_t *QX_dev_upp_flow_display_string_delay(void) { return nullptr; }
}
