/* Card, PIN, signature and cardholder-prompt machines of the RBA and UPP
 * drivers: builders beyond the driver's operation builders. Every builder
 * returns a new machine (the caller destroys it) whose states take the
 * device handle as their data; the UPP builders make the UPP twin. */
#ifndef ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_CARD_H
#define ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_CARD_H

#include "devices/drivers/rba/flow/qx_rba_flow.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The nested machines of the card operations (the operation machines
 * themselves are among the driver's builders). */
M_API M_state_machine_t *QX_dev_rba_flow_emv_start(void);
M_API M_state_machine_t *QX_dev_rba_flow_emv_continue(void);
M_API M_state_machine_t *QX_dev_rba_flow_emv_complete(void);
M_API M_state_machine_t *QX_dev_upp_flow_emv_start(void);
M_API M_state_machine_t *QX_dev_upp_flow_emv_continue(void);
M_API M_state_machine_t *QX_dev_upp_flow_emv_complete(void);

/* Contactless configuration before a card request: chooses the
 * contactless file of the payment's transaction type ("33.08"). */
M_API M_state_machine_t *QX_dev_rba_flow_set_emv_cless_config(void);
M_API M_state_machine_t *QX_dev_upp_flow_set_emv_cless_config(void);

#ifdef __cplusplus
}
#endif

#endif
