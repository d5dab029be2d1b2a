// Accessory transport internals shared by its sources and tests.
#ifndef QUARNIX_IO_M_IO_MFI_INT_HPP
#define QUARNIX_IO_M_IO_MFI_INT_HPP

#include <quarnix/io/m_io_mfi.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/base/m_buf.h>

#include <atomic>
#include <cstdint>

namespace quarnix::io::mfi {

constexpr size_t   BUF_MAX            = 65536;
constexpr uint64_t DISCONNECT_GRACE_MS = 100;
// How long both streams may take to open; tests shorten it.
extern std::atomic<uint64_t> connect_timeout_ms;

struct session_wrapper;

} // namespace quarnix::io::mfi

struct M_io_handle {
    M_io_state_t                          state;
    quarnix::io::mfi::session_wrapper    *ea;
    M_buf_t                              *rbuf;
    M_buf_t                              *wbuf;
    M_io_t                               *io;
    M_event_timer_t                      *timer;
    char                                  error[256];
    bool                                  write_full;  /* a write was refused for lack of room */
    bool                                  read_paused; /* reading stopped at the buffer bound */
};

namespace quarnix::io::mfi {

// The session wrapper (one per object): chooses the accessory, serves the
// streams on the main queue.
session_wrapper *ea_create(M_io_handle *h, const char *protocol, const char *serialnum);
void             ea_connect(session_wrapper *ea);
void             ea_write_buffered(session_wrapper *ea);
void             ea_resume_read(session_wrapper *ea);
// Closes the session; off the main queue the held layer (may be NULL) is
// released while the main queue does it. Drops the caller's reference.
void             ea_close(session_wrapper *ea, M_io_layer_t *held);

} // namespace quarnix::io::mfi

#endif
