/* Card, PIN, signature and cardholder-prompt machines of the RBA and UPP
 * drivers. Every builder returns a new machine (the caller destroys it) whose
 * states take the device handle as their data; the UPP builders make the UPP
 * twin of the same machine.
 *
 * The machines nest machines of the driver core (reset, terminal settings,
 * display and language) declared at the end; the driver core defines them. */
#ifndef ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_CARD_H
#define ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_CARD_H

#include "devices/drivers/rba/qx_rba.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Card reading and EMV start. */
M_API M_state_machine_t *QX_dev_rba_flow_payment_begin(void);
M_API M_state_machine_t *QX_dev_rba_flow_payment_start(void);
M_API M_state_machine_t *QX_dev_rba_flow_emv_start(void);
M_API M_state_machine_t *QX_dev_rba_flow_emv_start_cancel(void);
M_API M_state_machine_t *QX_dev_rba_flow_remove_card(void);
M_API M_state_machine_t *QX_dev_rba_flow_remove_card_check(void);
M_API M_state_machine_t *QX_dev_upp_flow_payment_begin(void);
M_API M_state_machine_t *QX_dev_upp_flow_payment_start(void);
M_API M_state_machine_t *QX_dev_upp_flow_emv_start(void);
M_API M_state_machine_t *QX_dev_upp_flow_emv_start_cancel(void);
M_API M_state_machine_t *QX_dev_upp_flow_remove_card(void);
M_API M_state_machine_t *QX_dev_upp_flow_remove_card_check(void);

/* EMV continue and completion. */
M_API M_state_machine_t *QX_dev_rba_flow_payment_continue(void);
M_API M_state_machine_t *QX_dev_rba_flow_payment_complete(void);
M_API M_state_machine_t *QX_dev_rba_flow_emv_continue(void);
M_API M_state_machine_t *QX_dev_rba_flow_emv_complete(void);
M_API M_state_machine_t *QX_dev_upp_flow_payment_continue(void);
M_API M_state_machine_t *QX_dev_upp_flow_payment_complete(void);
M_API M_state_machine_t *QX_dev_upp_flow_emv_continue(void);
M_API M_state_machine_t *QX_dev_upp_flow_emv_complete(void);

/* PIN entry. */
M_API M_state_machine_t *QX_dev_rba_flow_pin(void);
M_API M_state_machine_t *QX_dev_upp_flow_pin(void);

/* Signature capture. */
M_API M_state_machine_t *QX_dev_rba_flow_signature(void);
M_API M_state_machine_t *QX_dev_upp_flow_signature(void);

/* Cardholder prompts. */
M_API M_state_machine_t *QX_dev_rba_flow_confirm(void);
M_API M_state_machine_t *QX_dev_rba_flow_input(void);
M_API M_state_machine_t *QX_dev_rba_flow_select_amount(void);
M_API M_state_machine_t *QX_dev_rba_flow_select_list(void);
M_API M_state_machine_t *QX_dev_upp_flow_confirm(void);
M_API M_state_machine_t *QX_dev_upp_flow_input(void);
M_API M_state_machine_t *QX_dev_upp_flow_select_amount(void);
M_API M_state_machine_t *QX_dev_upp_flow_select_list(void);

/* Contactless configuration before a card request; ends at once with
 * success until the EMV configuration loading sets it. */
M_API M_state_machine_t *QX_dev_rba_flow_set_emv_cless_config(void);
M_API M_state_machine_t *QX_dev_upp_flow_set_emv_cless_config(void);

/* ---- machines of the driver core nested here ---------------------------- */
M_API M_state_machine_t         *QX_dev_rba_flow_set_trantype(void);
M_API M_state_machine_t         *QX_dev_rba_flow_set_amount(void);
M_API M_state_machine_t         *QX_dev_rba_flow_set_pole_line(void);
M_API M_state_machine_t         *QX_dev_rba_flow_set_language(void);
M_API M_state_machine_t         *QX_dev_rba_flow_reset(void);
M_API M_state_machine_t         *QX_dev_rba_flow_reset_force(void);
M_API M_state_machine_cleanup_t *QX_dev_rba_cleanup_emv_state(void);
M_API M_state_machine_cleanup_t *QX_dev_rba_cleanup_reset(void);
M_API M_state_machine_t         *QX_dev_upp_flow_set_trantype(void);
M_API M_state_machine_t         *QX_dev_upp_flow_set_amount(void);
M_API M_state_machine_t         *QX_dev_upp_flow_set_pole_line(void);
M_API M_state_machine_t         *QX_dev_upp_flow_set_language(void);
M_API M_state_machine_t         *QX_dev_upp_flow_reset(void);
M_API M_state_machine_t         *QX_dev_upp_flow_reset_force(void);
M_API M_state_machine_cleanup_t *QX_dev_upp_cleanup_emv_state(void);
M_API M_state_machine_cleanup_t *QX_dev_upp_cleanup_reset(void);

#ifdef __cplusplus
}
#endif

#endif
