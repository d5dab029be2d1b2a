// Receipt printer driver internals shared by the driver core and its flows.
#ifndef ZORVANE_DEVICES_DRIVERS_ESC_QX_ESC_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_ESC_QX_ESC_INT_HPP

#include "devices/drivers/esc/qx_esc.h"

#include <quarnix/base.h>

using esc_status_t = M_state_machine_status_t;

esc_data_t *esc_priv(QX_dev_t *dev);

// Sets the result code (unless NONE) and, for a non-empty text, "error".
void esc_error(QX_dev_t *dev, QX_result_t code, const char *fmt, ...) M_PRINTF(3, 4);

esc_status_t esc_send_cmd(QX_dev_t *dev, const unsigned char *bytes, size_t len, const char *descr);
esc_status_t esc_send_buf(QX_dev_t *dev, M_buf_t *buf, const char *descr);
void         esc_start_timer(QX_dev_t *dev);
void         esc_stop_timer(QX_dev_t *dev);
esc_status_t esc_read_discard(QX_dev_t *dev);
esc_status_t esc_read_msg(QX_dev_t *dev, char *out, size_t out_size, size_t min_len, const unsigned char *header,
                          size_t header_len, const unsigned char *footer, size_t footer_len);
esc_status_t esc_read_info(QX_dev_t *dev, const char *key, const char *item);
bool         star_line_has_status(QX_dev_t *dev, size_t *len);
void         esc_consume(QX_dev_t *dev, size_t n);
// Before a status request: drops what is buffered (it came before the
// request and does not answer it), but an identifying reply sent again
// that is still coming.
void         esc_drop_stale(QX_dev_t *dev, const char *descr);
// A reply is in hand: true while the line has not been quiet for quiet_ms
// yet (the reader waits; bytes that come meanwhile start the quiet over),
// false once it has, or once ESC_REPLY_CAP_MS passed since the reply's first
// status came (*capped: the line was never quiet). esc_settled ends the wait
// once the reply is taken.
bool         esc_settling(QX_dev_t *dev, uint64_t quiet_ms, bool *capped);
void         esc_settled(QX_dev_t *dev);
// A reply in hand, before it settles: the printer is seen sending replies
// unasked when several came for one request, or when the first came late.
void         esc_mark_stray(QX_dev_t *dev, bool several);
// A reply ended by ESC_REPLY_CAP_MS with replies that differ: true when the
// first came at once after the request (it is the answer); otherwise the
// check is marked to ask again (the last reply stands in meanwhile).
bool         esc_capped_first(QX_dev_t *dev);

void         esc_set_status(QX_dev_t *dev, const char *name);
esc_status_t esc_read_status(QX_dev_t *dev, unsigned char *out, const char *item);
esc_status_t star_line_read_status(QX_dev_t *dev, unsigned char *buf, size_t *len);
void         esc_set_drawer(QX_dev_t *dev, const char *state);

// Machines of the flows.
M_state_machine_t *esc_open(QX_dev_t *dev);
M_state_machine_t *esc_condition(QX_dev_t *dev);
M_state_machine_t *esc_drawer_condition(QX_dev_t *dev);
M_state_machine_t *esc_print(QX_dev_t *dev);
M_state_machine_t *esc_open_cashdrawer(QX_dev_t *dev);
M_state_machine_t *esc_read_barcode(QX_dev_t *dev);

// The pause helper of the flows: true while the pause runs (the state
// waits); a read that arrives meanwhile does not cut it short.
bool esc_pause(QX_dev_t *dev, uint64_t ms);

#endif
