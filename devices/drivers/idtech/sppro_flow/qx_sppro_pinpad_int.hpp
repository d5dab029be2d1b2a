// Inside the Spectrum Pro PIN-pad flows: what the building blocks, the
// prompts and the firmware update share.
#ifndef ZORVANE_DEVICES_DRIVERS_IDTECH_SPPRO_FLOW_QX_SPPRO_PINPAD_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_IDTECH_SPPRO_FLOW_QX_SPPRO_PINPAD_INT_HPP

#include "devices/drivers/idtech/qx_sppro_int.hpp"

namespace zorvane::spectrum {

bool timer_on(M_event_timer_t *t);
void force_delay(QX_dev_t *dev, uint64_t ms);
bool force_delay_running(QX_dev_t *dev);
void overall_start(QX_dev_t *dev, uint64_t ms);
void overall_stop(QX_dev_t *dev);
bool overall_running(QX_dev_t *dev);
// The next message after its ACK (or an allowed NAK, *code set): WAIT while
// none is there; ERROR with the failure recorded. Final outcomes stop the
// resends and the operation time-out. NAKs in noresend fail at once.
// bare_ack: the reply awaited may be a bare ACK (06 alone).
status_t take_pinpad_reply(QX_dev_t *dev, const char *name, const uint16_t *naks, size_t num_naks,
                           const uint16_t *noresend, size_t num_noresend, M_parser_t **out, uint16_t *code,
                           bool bare_ack = false);
// A reply whose content after the ACK is not looked at (a bare ACK may be
// all of it).
status_t take_ack(QX_dev_t *dev, const char *name);
// Log line of a button message seen while waiting for a key.
void log_button(QX_dev_t *dev, int code);
// The passthrough wrapper; its cleanup runs only with a PIN pad connected.
void add_passthrough(M_state_machine_t *m, uint64_t id, uint64_t cleanup_id);

} // namespace zorvane::spectrum

#endif
