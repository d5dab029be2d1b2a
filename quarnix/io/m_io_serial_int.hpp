// Serial layer internals shared by its sources and its tests: the handle and
// the termios seam (a pty keeps no framing or parity settings, so tests look
// at what was applied through it).
#ifndef QUARNIX_IO_M_IO_SERIAL_INT_HPP
#define QUARNIX_IO_M_IO_SERIAL_INT_HPP

#include <quarnix/io/m_io_serial.h>
#include <quarnix/io/m_io_layer.h>

#include <termios.h>

struct M_io_handle;

namespace quarnix::io::serial {

struct termios_ops {
    int (*get)(int fd, struct termios *t);
    int (*set)(int fd, int when, const struct termios *t);
    int (*flush)(int fd, int queue);
    int (*outq)(int fd, int *count); /* bytes written and not yet sent */
};

// The operations in use; tests may replace members and restore them.
termios_ops &ops();
const termios_ops &system_ops();

struct speed_row {
    uint32_t rate;
    speed_t  line;
    bool     supported;
};

// Row for a requested rate (first row at or above it; 0 hangs up); NULL when
// the rate is above every row.
const speed_row *speed_lookup(uint32_t rate);

// How long close waits for unsent output.
constexpr uint64_t CLOSE_DRAIN_MS = 500;

} // namespace quarnix::io::serial


// Handle-level settings (NULL handle or closed port: 14).
M_io_error_t M_io_serial_handle_set_baud(M_io_handle *h, uint32_t speed);
M_io_error_t M_io_serial_handle_set_flowcontrol(M_io_handle *h, M_io_serial_flowcontrol_t flowcontrol);
M_io_error_t M_io_serial_handle_set_mode(M_io_handle *h, uint32_t mode);
M_io_error_t M_io_serial_handle_get_baud(M_io_handle *h, uint32_t *speed);
M_io_error_t M_io_serial_handle_get_flowcontrol(M_io_handle *h, M_io_serial_flowcontrol_t *flowcontrol);
M_io_error_t M_io_serial_handle_get_mode(M_io_handle *h, uint32_t *mode);

#endif
