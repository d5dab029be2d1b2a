// Reading a plainly formed EPE answer straight from its bytes, without the
// HTTP message object.
#ifndef ZORVANE_DEVICES_DRIVERS_EPE_QX_EPE_ANSWER_HPP
#define ZORVANE_DEVICES_DRIVERS_EPE_QX_EPE_ANSWER_HPP

#include <cstddef>
#include <cstdint>

namespace zorvane::epe {

// What the driver takes from an answer; body points into the bytes read.
struct straight_answer {
    uint32_t             status;
    size_t               used; // bytes of the answer, head and body
    const unsigned char *body;
    size_t               body_len;
    bool                 close; // Connection: close
    char                 reason[128];
    char                 ctype[128]; // "" without Content-Type
};

// Reads a whole answer of the plain form the terminal sends ("HTTP/1.1",
// a status of 200 to 599 with a body and a reason, header names of letters,
// digits and "-", plain values, one Content-Length, at most one Connection
// and Content-Type without parameters) from the first len bytes at p. What
// it takes, the HTTP reader (with a required length, the body kept as sent)
// takes the same way; anything else, and an answer not all here yet, is
// left to that reader: false then.
bool read_straight(const unsigned char *p, size_t len, straight_answer &a);

} // namespace zorvane::epe

#endif
