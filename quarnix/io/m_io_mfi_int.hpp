// Accessory transport internals shared by its sources and tests.
#ifndef QUARNIX_IO_M_IO_MFI_INT_HPP
#define QUARNIX_IO_M_IO_MFI_INT_HPP

#include <quarnix/io/m_io_mfi.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/thread/m_thread.h>

#include <atomic>
#include <cstdint>

namespace quarnix::io::mfi {

// Each direction's buffer starts at RING_MIN bytes and grows, while full,
// up to its bound BUF_MAX (both powers of two).
constexpr size_t   RING_MIN           = 64 * 1024;
constexpr size_t   BUF_MAX            = 1024 * 1024;
static_assert((RING_MIN & (RING_MIN - 1)) == 0 && (BUF_MAX & (BUF_MAX - 1)) == 0 && RING_MIN <= BUF_MAX,
              "the ring sizes are powers of two");
// The most one stream write hands over: the accessory reads each piece while
// the next goes in, instead of the stream filling up at once and taking more
// only once it has been drained well below full.
constexpr size_t   PIECE              = 64 * 1024;
constexpr uint64_t DISCONNECT_GRACE_MS = 100;
// How long both streams may take to open; tests shorten it.
extern std::atomic<uint64_t> connect_timeout_ms;

struct session_wrapper;

// A bounded byte ring between one thread that fills it and one that drains
// it. The positions only grow: the filler owns the free span [wr, rd + cap),
// the drainer the held bytes [rd, wr); each side moves only its own position,
// published with release order after the bytes it moved (read with acquire
// order by the other side). The filler works under the object's lock. The
// drainer either holds that lock too (the receive ring), or takes the held
// bytes out (the send ring, under the handle's `wlock`): it then sends and
// drops them without any lock while the filler goes on adding bytes. A full
// ring grows, which moves the held bytes and the block: not while they are
// out; a filler that found the ring full meanwhile leaves the growth due,
// and the drainer makes it once it has handed them back, holding both
// locks.
//
// Dropped bytes are wiped, either at once (ring_drained) or, for a drainer
// that streams (ring_forget), once the ring runs empty (ring_wipe_dropped):
// while bytes keep flowing the filler overwrites the dropped ones anyway, so
// only what it has not yet reached is wiped then.
struct ring {
    unsigned char *data; /* cap bytes, allocated on first fill */
    size_t         cap;
    size_t         rd;       /* moved by the drainer; atomic access */
    size_t         wr;       /* moved by the filler; atomic access */
    size_t         clean;    /* the slots of positions before it hold no dropped byte */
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
// Drops n held bytes without wiping them (see ring_wipe_dropped).
void                 ring_forget(ring *r, size_t n);
// Wipes the bytes dropped by ring_forget that the filler has not overwritten
// since. Under the object's lock (the filler held off).
void                 ring_wipe_dropped(ring *r);
// The drainer takes held bytes out (to move them without the lock) and hands
// them back; then it makes a growth that came due meanwhile.
void                 ring_take_out(ring *r);
void                 ring_hand_back(ring *r);
void                 ring_grow_due(ring *r);
// Copies in (out) as much as fits (is held); returns the count.
size_t               ring_put(ring *r, const unsigned char *buf, size_t len);
size_t               ring_get(ring *r, unsigned char *buf, size_t len);
void                 ring_free(ring *r);

// Where the main queue's sending stands (under the handle's `wlock`): nothing
// to do, a send pass due or running, or waiting for the stream to report space.
enum class send_state { idle, active, wait_space };

} // namespace quarnix::io::mfi

struct M_io_handle {
    M_io_state_t                          state;
    quarnix::io::mfi::session_wrapper    *ea;
    quarnix::io::mfi::ring                rbuf;
    quarnix::io::mfi::ring                wbuf;
    M_io_t                               *io;
    M_event_timer_t                      *timer;
    char                                  error[256];
    /* The send side: the writer fills wbuf under the object's lock, the main
     * queue drains it without it; what they share beyond the two positions
     * is kept under `wlock`, which is never held while bytes are moved. */
    M_thread_mutex_t                     *wlock;
    quarnix::io::mfi::send_state          wstate;
    bool                                  want_room; /* a write was refused for lack of room */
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
