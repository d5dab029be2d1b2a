// Inside the ID TECH link: the byte handling of the two io layers, apart
// from the io objects so that it can be driven directly.
#ifndef ZORVANE_DEVICES_DRIVERS_IDTECH_QX_IDTECH_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_IDTECH_QX_IDTECH_INT_HPP

#include "devices/drivers/idtech/qx_idtech.h"

namespace zorvane::idtech {

// "IDTECH_HID" input: reports of in_size bytes (report number included)
// assembled into whole messages.
struct hid_state {
    M_buf_t *raw;       // bytes of the report being gathered (when reports come in pieces)
    // Whole messages waiting to be read (the first `ready` bytes), followed
    // by the message being assembled (asm_len bytes).
    M_buf_t *completed;
    size_t   ready;
    size_t   asm_len;
    bool     discarding;
    bool     size_check;
    size_t   in_size;
    size_t   out_size;
};

void hid_state_init(hid_state *h);
void hid_state_free(hid_state *h);
void hid_state_reset(hid_state *h);
// Takes report bytes as they arrive, in any pieces.
void hid_feed(hid_state *h, const unsigned char *bytes, size_t len);

// "IDTECH_SERIAL" input: bytes as they arrive, cut into whole frames.
void serial_feed(M_buf_t *in, M_buf_t *completed, const unsigned char *bytes, size_t len);

} // namespace zorvane::idtech

#endif
