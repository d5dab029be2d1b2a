// Accessory transport internals shared by its sources and tests.
#ifndef QUARNIX_IO_M_IO_MFI_INT_HPP
#define QUARNIX_IO_M_IO_MFI_INT_HPP

#include <quarnix/io/m_io_mfi.h>
#include <quarnix/io/m_io_layer.h>

#include <atomic>
#include <cstdint>

namespace quarnix::io::mfi {

// Each direction's buffer starts at RING_MIN bytes and grows, while full,
// up to its bound BUF_MAX (both powers of two).
constexpr size_t   RING_MIN           = 64 * 1024;
constexpr size_t   BUF_MAX            = 1024 * 1024;
static_assert((RING_MIN & (RING_MIN - 1)) == 0 && (BUF_MAX & (BUF_MAX - 1)) == 0 && RING_MIN <= BUF_MAX,
              "the ring sizes are powers of two");
// The most the first stream write of a send pass hands over.
constexpr size_t   FIRST_PIECE        = 64 * 1024;
constexpr uint64_t DISCONNECT_GRACE_MS = 100;
// How long both streams may take to open; tests shorten it.
extern std::atomic<uint64_t> connect_timeout_ms;

struct session_wrapper;

// A bounded byte ring between one thread that fills it and one that drains
// it. The positions only grow: the filler owns the free span [wr, rd + cap),
// the drainer the held bytes [rd, wr). Positions are read and moved under the
// object's lock only; the bytes of a span a side owns may be moved without
// it (a stream read straight into the free span, a stream write straight
// from the held bytes), as the other side never touches them. A full ring
// grows (under the lock), which moves the held bytes: while the drainer has
// them out (`out`), the growth waits until it hands them back.
struct ring {
    unsigned char *data; /* cap bytes, allocated on first fill */
    size_t         cap;
    size_t         rd;
    size_t         wr;
    bool           out;      /* the drainer is moving held bytes without the lock */
    bool           grow_due; /* the filler found the ring full while they were out */
};

size_t               ring_len(const ring *r);
size_t               ring_room(const ring *r);
// The next contiguous free span, growing a full ring (len 0: full).
unsigned char       *ring_fill_span(ring *r, size_t *len);
void                 ring_filled(ring *r, size_t n);
// The next contiguous span of held bytes (len 0: empty).
const unsigned char *ring_drain_span(const ring *r, size_t *len);
// Drops n held bytes, wiping them.
void                 ring_drained(ring *r, size_t n);
// Drops n held bytes the drainer has wiped itself while it had them out.
void                 ring_forget(ring *r, size_t n);
// The drainer takes held bytes out (to move them without the lock) and hands
// them back (a growth that came due meanwhile happens then).
void                 ring_take_out(ring *r);
void                 ring_hand_back(ring *r);
// Copies in (out) as much as fits (is held); returns the count.
size_t               ring_put(ring *r, const unsigned char *buf, size_t len);
size_t               ring_get(ring *r, unsigned char *buf, size_t len);
void                 ring_free(ring *r);

} // namespace quarnix::io::mfi

struct M_io_handle {
    M_io_state_t                          state;
    quarnix::io::mfi::session_wrapper    *ea;
    quarnix::io::mfi::ring                rbuf;
    quarnix::io::mfi::ring                wbuf;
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
