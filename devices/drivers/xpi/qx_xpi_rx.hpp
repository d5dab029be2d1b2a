// The "XPI" layer's write and receive paths without an I/O object: what
// the layer would write goes to a buffer, received bytes are fed by hand.
// For fuzzing and measuring the framing; the driver uses the layer.
#ifndef ZORVANE_DEVICES_DRIVERS_XPI_QX_XPI_RX_HPP
#define ZORVANE_DEVICES_DRIVERS_XPI_QX_XPI_RX_HPP

#include <quarnix/base.h>

namespace zorvane::xpi {

struct rx;

rx  *rx_create();
void rx_destroy(rx *r);
// One request body through the write path; false when it is refused (a
// request is in progress and the body is no S00).
bool rx_write(rx *r, const unsigned char *body, size_t len);
// Received bytes; true when a reply or an ACK became ready (an EOT in place
// of the ACK is no answer: the request goes again at its resend).
bool rx_feed(rx *r, const unsigned char *bytes, size_t len);
// The next ready message (the out-of-band ACK first), appended to out;
// *oob (when given) tells whether it was the out-of-band ACK.
bool rx_read(rx *r, M_buf_t *out, bool *oob = nullptr);
// The next ready message into buf (at most *len bytes, *len set to the
// count), as the framework's read takes it.
bool rx_read_into(rx *r, unsigned char *buf, size_t *len, bool *oob = nullptr);
// What the layer wrote (frames, resends, ACKs, NAKs) since the last call,
// appended to out; a NULL out discards it.
void   rx_take_wire(rx *r, M_buf_t *out);
int    rx_state(const rx *r);
// Bytes held in the read and message buffers.
size_t rx_held(const rx *r);

} // namespace zorvane::xpi

#endif
