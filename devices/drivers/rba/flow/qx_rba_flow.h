/* RBA and UPP driver machines. Every builder returns a new machine that the
 * caller owns (the framework, once it is the device's current machine); its
 * states take the device handle as data. The UPP builders build the UPP
 * variant of the same machine.
 *
 * Builders of operations that are not part of this build yet answer NULL;
 * the entry point then refuses the operation with FUNCNOTSUPPORTED. */
#ifndef ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_H
#define ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_H

#include "devices/drivers/rba/qx_rba.h"

#ifdef __cplusplus
extern "C" {
#endif

/* X(name): every machine builder, QX_dev_rba_flow_<name> and
 * QX_dev_upp_flow_<name>. */
#define QX_RBA_FLOW_BUILDERS(X)                                                                                        \
    /* open, reset, close, reboot, heartbeat, swap check */                                                             \
    X(open) X(open_ipclient) X(open_reboot) X(close) X(reboot) X(heartbeat) X(check_swapped) X(reset)                 \
    X(reset_check) X(reset_force) X(reset_open)                                                                        \
    /* device information, language, date and time, credentials */                                                    \
    X(deviceinfo) X(set_lang) X(set_datetime) X(get_credentials)                                                       \
    /* display, pole, transaction type and amount, printing */                                                         \
    X(display_string) X(clear_screen) X(clear_pole) X(set_pole_line) X(set_trantype) X(set_amount) X(print)            \
    /* settings and forms */                                                                                           \
    X(configure_settings) X(upload_forms)                                                                              \
    /* card reading, EMV, keyed entry, PIN, signature, prompts */                                                     \
    X(payment_begin) X(payment_start) X(emv_start_cancel) X(payment_continue) X(payment_complete)                     \
    X(payment_keyed) X(pin) X(signature) X(input) X(cardclass) X(select_amount) X(select_list) X(confirm)            \
    X(remove_card) X(remove_card_check)                                                                                \
    /* loading, keys, MAC */                                                                                           \
    X(upload_file) X(upload) X(get_loadid) X(set_loadid) X(load) X(e2e_load) X(e2e_load_ingenico_rsa)             \
    X(mac_generate) X(mac_verify)                                                                                      \
    /* EMV configuration */                                                                                            \
    X(configure_emv_aid_processing) X(upload_emv_contact) X(upload_emv_cless) X(configure_cless)

#define QX_RBA_FLOW_DECLARE(name)                                                                                      \
    M_API M_state_machine_t *QX_dev_rba_flow_##name(void);                                                            \
    M_API M_state_machine_t *QX_dev_upp_flow_##name(void);
QX_RBA_FLOW_BUILDERS(QX_RBA_FLOW_DECLARE)
#undef QX_RBA_FLOW_DECLARE

/* UPP only: the approval screen and the display string held for a while. */
M_API M_state_machine_t *QX_dev_upp_flow_display_approval(void);
M_API M_state_machine_t *QX_dev_upp_flow_display_string_delay(void);

/* Cleanup machines (run when the machine holding the state stops). */
M_API M_state_machine_cleanup_t *QX_dev_rba_cleanup_reset(void);
M_API M_state_machine_cleanup_t *QX_dev_rba_cleanup_reset_check(void);
M_API M_state_machine_cleanup_t *QX_dev_rba_cleanup_reset_force(void);
M_API M_state_machine_cleanup_t *QX_dev_rba_cleanup_reset_always(void);
M_API M_state_machine_cleanup_t *QX_dev_rba_cleanup_emv_state(void);
M_API M_state_machine_cleanup_t *QX_dev_upp_cleanup_reset(void);
M_API M_state_machine_cleanup_t *QX_dev_upp_cleanup_reset_check(void);
M_API M_state_machine_cleanup_t *QX_dev_upp_cleanup_reset_force(void);
M_API M_state_machine_cleanup_t *QX_dev_upp_cleanup_reset_always(void);
M_API M_state_machine_cleanup_t *QX_dev_upp_cleanup_emv_state(void);

#ifdef __cplusplus
}
#endif

#endif
