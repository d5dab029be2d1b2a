// Builders of machines that live in their own sources once written: the
// settings and forms machines end at once with success; the loading and
// MAC builders answer none
// (the entry point then refuses the operation). Each goes from this file
// when its real builder is added.
#include "devices/drivers/rba/flow/qx_rba_flow_int.hpp"

using zorvane::rba::flow::immediate;

extern "C" {

M_state_machine_t *QX_dev_rba_flow_settings(void) { return immediate("Configuring device settings"); }
M_state_machine_t *QX_dev_upp_flow_settings(void) { return immediate("Configuring device settings"); }
M_state_machine_t *QX_dev_rba_flow_forms(void) { return immediate("Uploading forms"); }
M_state_machine_t *QX_dev_upp_flow_forms(void) { return immediate("Uploading forms"); }

#define QX_RBA_FLOW_NONE(name)                                                                                         \
    M_state_machine_t *QX_dev_rba_flow_##name(void) { return nullptr; }                                               \
    M_state_machine_t *QX_dev_upp_flow_##name(void) { return nullptr; }
QX_RBA_FLOW_NONE(upload_file)
QX_RBA_FLOW_NONE(get_loadid)
QX_RBA_FLOW_NONE(load)
QX_RBA_FLOW_NONE(e2e_load)
QX_RBA_FLOW_NONE(mac_generate)
QX_RBA_FLOW_NONE(mac_verify)
#undef QX_RBA_FLOW_NONE

} // extern "C"
