// Serial layer over termios: opening, raw mode, speed, flow control and
// framing, reading and writing through the shared descriptor functions.
#include <quarnix/io/m_io_serial.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/io/m_event.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>

#include "quarnix/io/m_io_int.hpp"
#include "quarnix/io/m_io_serial_int.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

// Drives a serial port as the "SERIAL" layer of an io object, from opening to the drained close.
// M_io_serial_create only stores the wanted settings; init_cb opens the device, sets raw mode and
// then applies speed, flow control and framing through the same handle functions that later
// setting calls use. Those functions read the current termios settings, change their own bits and
// write the result back, so one does not undo another. The descriptor in the handle is the shared
// state: -1 means closed, and once opening has succeeded the port is closed through close_port.
struct M_io_handle {
    char                      path[1024];
    M_io_serial_flowcontrol_t flowcontrol;
    uint32_t                  mode;
    // Holds the requested rate until set_baud succeeds, then the rate of the table row that was
    // applied.
    uint32_t                  speed;
    uint32_t                  flags;
    // -1 while no port is open; the callbacks and setters test this value.
    int                       fd;
    bool                      chardev; // fd is a character device: no SIGPIPE on write
    // The errno value that errormsg_cb turns into text.
    int                       last_error;
    bool                      hung_up; // a read saw the far end hang up and closed the port
    // Settings read by set_raw before it changes them, for close_port to put back.
    struct termios            saved;
    // Set while a disconnect asked for through disconnect_cb is pending, NULL otherwise.
    M_event_timer_t          *disc_timer;
    M_io_t                   *io;
};

namespace quarnix::io::serial {

namespace {

int sys_get(int fd, struct termios *t)
{
    return tcgetattr(fd, t);
}

int sys_set(int fd, int when, const struct termios *t)
{
    return tcsetattr(fd, when, t);
}

int sys_flush(int fd, int queue)
{
    return tcflush(fd, queue);
}

// ioctl is variadic, so it needs this wrapper to fit the fixed signature of the outq member.
int sys_outq(int fd, int *count)
{
    return ioctl(fd, TIOCOUTQ, count);
}

constexpr termios_ops SYSTEM_OPS{sys_get, sys_set, sys_flush, sys_outq};
// The changeable copy that ops() hands out by reference. It is shared by every handle in the
// process, so a replaced member affects all open ports until it is restored from system_ops().
termios_ops           current_ops = SYSTEM_OPS;

#define ROW(rate, name) {rate, name, true}
// The row stays in the table so that the rate is recognised and refused, not silently rounded up
// to the next one. Its B0 must never reach the line, which is why set_baud checks supported first.
#define NOROW(rate) {rate, B0, false}

// Rates the line understands; a rate without a system constant cannot be set.
constexpr speed_row SPEEDS[] = {
    ROW(50, B50), ROW(75, B75), ROW(110, B110), ROW(134, B134), ROW(150, B150), ROW(200, B200), ROW(300, B300),
    ROW(600, B600), ROW(1200, B1200), ROW(1800, B1800), ROW(2400, B2400), ROW(4800, B4800),
#ifdef B7200
    ROW(7200, B7200),
#else
    NOROW(7200),
#endif
    ROW(9600, B9600),
#ifdef B14400
    ROW(14400, B14400),
#else
    NOROW(14400),
#endif
    ROW(19200, B19200),
#ifdef B28800
    ROW(28800, B28800),
#else
    NOROW(28800),
#endif
    ROW(38400, B38400), ROW(57600, B57600), ROW(115200, B115200), ROW(230400, B230400),
};
// B0 asks the terminal driver to drop the modem control lines. Being marked supported, a requested
// rate of 0 passes the check in set_baud.
constexpr speed_row HANGUP{0, B0, true};

} // namespace

termios_ops &ops()
{
    return current_ops;
}

const termios_ops &system_ops()
{
    return SYSTEM_OPS;
}

// The scan relies on SPEEDS being in ascending order. A request for 100 stops at the row for 110,
// 9600 matches its own row, and 230401 passes the last row and gives NULL.
const speed_row *speed_lookup(uint32_t rate)
{
    if (rate == 0)
        return &HANGUP;
    for (const auto &row : SPEEDS) {
        if (row.rate >= rate)
            return &row;
    }
    return nullptr;
}

} // namespace quarnix::io::serial

namespace {

namespace serial = quarnix::io::serial;

// Call this straight after the failed system call, before anything else can change errno. It does
// not return success, even when errno maps to it, so callers can pass the result on as a failure.
M_io_error_t sys_fail(M_io_handle *h)
{
    h->last_error = errno;
    M_io_error_t err = M_io_posix_err_to_ioerr(h->last_error);
    return err == M_IO_ERROR_SUCCESS ? M_IO_ERROR_ERROR : err;
}

// Keeps the system error of a failed read or write. A read or write that
// would block is no failure: it leaves the last real error in place.
void note_error(M_io_handle *h, int se, M_io_error_t err)
{
    if (se != 0 && err != M_IO_ERROR_WOULDBLOCK)
        h->last_error = se;
}

M_io_error_t apply(M_io_handle *h, const struct termios *t)
{
    if (serial::ops().set(h->fd, TCSANOW, t) != 0)
        return sys_fail(h);
    return M_IO_ERROR_SUCCESS;
}

// Must run before flow control and framing are set: it clears all of c_iflag and the parity and
// stop bits, which would wipe the IXON, ISTRIP or PARENB that those steps add.
M_io_error_t set_raw(M_io_handle *h)
{
    struct termios t;
    if (serial::ops().get(h->fd, &t) != 0)
        return sys_fail(h);
    // Taken before the first change, so it describes the port as it was found.
    h->saved    = t;
    t.c_iflag   = 0;
    t.c_oflag   = 0;
    t.c_lflag   = 0;
    t.c_cflag  &= ~static_cast<tcflag_t>(CSTOPB | CREAD | PARENB | PARODD);
    // CREAD turns the receiver on, and CLOCAL makes the line ignore modem status, so a device that
    // raises no carrier signal can still be used.
    t.c_cflag  |= CS8 | CREAD | CLOCAL;
    // One byte is enough to satisfy a read and no timer runs between bytes. As the descriptor is
    // non-blocking, a read with nothing waiting returns at once.
    t.c_cc[VMIN]  = 1;
    t.c_cc[VTIME] = 0;
    return apply(h, &t);
}

// Waits a bounded time for written bytes to leave, then discards input (and
// output that did not leave in time).
void drain_and_flush(M_io_handle *h)
{
    M_timeval_t start;
    M_time_elapsed_start(&start);
    int  queued = 0;
    bool left   = false;
    // Polls about every 2 ms and blocks the calling thread meanwhile. At 9600 baud with 10 bits
    // per byte the line sends 960 bytes a second, so the 500 ms limit lets about 480 bytes out. If
    // the queue length cannot be read, the wait ends at once and left stays false.
    while (serial::ops().outq(h->fd, &queued) == 0 && queued > 0) {
        if (M_time_elapsed(&start) >= serial::CLOSE_DRAIN_MS) {
            left = true;
            break;
        }
        usleep(2000);
    }
    // Output is thrown away only after a timeout; otherwise just unread input is dropped.
    serial::ops().flush(h->fd, left ? TCIOFLUSH : TCIFLUSH);
}

// Can be called again on a closed port, as happens when destroy_cb follows a read that hit a
// disconnect. The order matters: the event loop lets go of the descriptor first, then output
// drains, then the old settings return, and the descriptor is closed last.
void close_port(M_io_handle *h)
{
    if (h->io != nullptr && h->fd != -1) {
        M_event_t *e = M_io_get_event(h->io);
        if (e != nullptr)
            M_event_handle_modify(e, M_EVENT_MODTYPE_DEL_HANDLE, h->io, h->fd, M_EVENT_INVALID_SOCKET, 0, 0);
    }
    // Done before the check for a closed port, so that a pending timer is removed in that case
    // too.
    if (h->disc_timer != nullptr) {
        M_event_timer_remove(h->disc_timer);
        h->disc_timer = nullptr;
    }
    if (h->fd == -1)
        return;
    if (!(h->flags & M_IO_SERIAL_FLAG_KEEP_BUFFERS_ON_CLOSE))
        drain_and_flush(h);
    // Comes after the drain because TCSANOW takes effect immediately: bytes still queued would
    // otherwise go out at the old speed and framing.
    if (!(h->flags & M_IO_SERIAL_FLAG_KEEP_SETTINGS_ON_CLOSE))
        serial::ops().set(h->fd, TCSANOW, &h->saved);
    close(h->fd);
    h->fd = -1;
}

void register_fd(M_io_layer_t *layer, M_io_handle *h)
{
    M_io_t *io = M_io_layer_get_io(layer);
    M_event_handle_modify(M_io_get_event(io), M_EVENT_MODTYPE_ADD_HANDLE, io, h->fd, M_EVENT_INVALID_SOCKET,
                          M_EVENT_WAIT_READ, M_EVENT_CAPS_WRITE | M_EVENT_CAPS_READ);
}

// Decides whether opening may go on after a failed setup step. Even with the flag set, invalid or
// unsupported settings stop it: a rate of 300000 has no row, gives M_IO_ERROR_NOTIMPL and fails
// the open.
bool tolerated(const M_io_handle *h, M_io_error_t err)
{
    return (h->flags & M_IO_SERIAL_FLAG_TOLERATE_SETUP_ERRORS) && err != M_IO_ERROR_INVALID &&
           err != M_IO_ERROR_NOTIMPL;
}

// Opens and configures the port, reporting the outcome as a connected or error event; the return
// value is true either way. After the first step that fails and is not tolerated, err makes the
// remaining steps skip.
bool init_cb(M_io_layer_t *layer)
{
    M_io_handle *h = reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer));
    h->io          = M_io_layer_get_io(layer);
    // The port is already open, which is the state unregister_cb leaves behind. Only the
    // registration and the connected event are repeated; the line settings stay untouched.
    if (h->fd != -1) {
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
        register_fd(layer, h);
        return true;
    }

    M_io_error_t err = M_IO_ERROR_SUCCESS;
    h->hung_up       = false;
    // O_NOCTTY keeps the port from becoming the controlling terminal of the process, and
    // O_NONBLOCK keeps open from waiting for a carrier signal.
    h->fd            = open(h->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (h->fd == -1) {
        err = sys_fail(h);
    } else {
        M_io_posix_fd_set_closeonexec(h->fd, true);
        struct stat st;
        // If fstat fails this is false, and write_cb takes the general write path.
        h->chardev = fstat(h->fd, &st) == 0 && S_ISCHR(st.st_mode);
        int fl = fcntl(h->fd, F_GETFL);
        if (fl == -1 || fcntl(h->fd, F_SETFL, fl | O_NONBLOCK) == -1)
            err = sys_fail(h);
    }
    if (err == M_IO_ERROR_SUCCESS) {
        M_io_error_t step = set_raw(h);
        if (step != M_IO_ERROR_SUCCESS && !tolerated(h, step))
            err = step;
    }
    if (err == M_IO_ERROR_SUCCESS) {
        // Passes the stored values back through the public setters, so settings given at creation
        // meet the same checks as later changes.
        M_io_error_t step = M_io_serial_handle_set_baud(h, h->speed);
        if (step != M_IO_ERROR_SUCCESS && !tolerated(h, step))
            err = step;
    }
    if (err == M_IO_ERROR_SUCCESS) {
        M_io_error_t step = M_io_serial_handle_set_flowcontrol(h, h->flowcontrol);
        if (step != M_IO_ERROR_SUCCESS && !tolerated(h, step))
            err = step;
    }
    if (err == M_IO_ERROR_SUCCESS) {
        M_io_error_t step = M_io_serial_handle_set_mode(h, h->mode);
        if (step != M_IO_ERROR_SUCCESS && !tolerated(h, step))
            err = step;
    }
    if (err != M_IO_ERROR_SUCCESS) {
        /* Nothing was registered yet: the loop has no handle to drop. */
        int fd = h->fd;
        if (fd != -1) {
            serial::ops().set(fd, TCSANOW, &h->saved);
            close(fd);
            h->fd = -1;
        }
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, err);
        return true;
    }
    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
    register_fd(layer, h);
    return true;
}

// Reads through the shared descriptor function and closes the port on a critical error. From then
// on the descriptor is -1 and state_cb reports an error.
M_io_error_t read_cb(M_io_layer_t *layer, unsigned char *buf, size_t *len, M_io_meta_t *meta)
{
    (void)meta;
    M_io_handle *h = layer != nullptr ? reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer)) : nullptr;
    if (h == nullptr)
        return M_IO_ERROR_INVALID;
    int          se  = 0;
    M_io_error_t err = M_io_posix_read(M_io_layer_get_io(layer), h->fd, buf, len, &se);
    /* A terminal whose other side has gone (a pty's other end closed, an
     * adapter pulled out) fails reads with EIO until its hang-up has been
     * processed, and reads end of file after: either way a disconnect. */
    if (err == M_IO_ERROR_ERROR && se == EIO) {
        err = M_IO_ERROR_DISCONNECT;
        // With the system error zeroed, note_error skips it, so a hang-up does not replace the
        // last recorded failure.
        se  = 0;
    }
    note_error(h, se, err);
    // Has to be set before close_port below resets the descriptor. process_cb needs both facts to
    // recognise an error event that merely repeats this hang-up.
    if (err == M_IO_ERROR_DISCONNECT && h->fd != -1)
        h->hung_up = true;
    if (M_io_error_is_critical(err))
        close_port(h);
    return err;
}

M_io_error_t write_cb(M_io_layer_t *layer, const unsigned char *buf, size_t *len, M_io_meta_t *meta)
{
    (void)meta;
    M_io_handle *h = layer != nullptr ? reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer)) : nullptr;
    if (h == nullptr)
        return M_IO_ERROR_INVALID;
    int          se  = 0;
    M_io_error_t err = h->chardev ? quarnix::io::posix_write_chardev(M_io_layer_get_io(layer), h->fd, buf, len, &se)
                                  : M_io_posix_write(M_io_layer_get_io(layer), h->fd, buf, len, &se);
    note_error(h, se, err);
    if (M_io_error_is_critical(err))
        close_port(h);
    return err;
}

// True when the far end of the open line has hung up.
bool line_hung_up(const M_io_handle *h)
{
    // The zero timeout makes this a check without waiting. poll reports POLLHUP whether or not it
    // was requested, so asking for POLLIN is enough.
    pollfd p{h->fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// Sorts out hang-ups before the shared handler sees the event. It returns true only for an error
// that follows a hang-up already seen by a read; a newly found hang-up is rewritten in place as a
// disconnect and returned with false.
bool process_cb(M_io_layer_t *layer, M_event_type_t *type)
{
    M_io_handle *h = reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer));
    /* A terminal line reports its hang-up as an error condition as well
     * (a pty whose other side closed). The hang-up is a disconnect: once a
     * read has seen it the port is closed and the disconnect is on its way,
     * so the error adds nothing; before that, the error is the disconnect. */
    if (*type == M_EVENT_TYPE_ERROR) {
        if (h->fd == -1 && h->hung_up)
            return true;
        if (h->fd != -1 && line_hung_up(h)) {
            *type = M_EVENT_TYPE_DISCONNECTED;
            M_io_set_error(M_io_layer_get_io(layer), M_IO_ERROR_DISCONNECT);
            h->hung_up = true;
            // The type and the error of the io object are already set here, so closing the port
            // does not lose the reason.
            close_port(h);
            return false;
        }
    }
    M_io_posix_process_cb(layer, h->fd, h->fd, type);
    return false;
}

// Detaches from the event loop without closing: descriptor and line settings survive, and init_cb
// can register the same port again. A pending disconnect timer is dropped, not carried over.
void unregister_cb(M_io_layer_t *layer)
{
    M_io_handle *h  = reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer));
    M_io_t      *io = M_io_layer_get_io(layer);
    if (h->fd != -1)
        M_event_handle_modify(M_io_get_event(io), M_EVENT_MODTYPE_DEL_HANDLE, io, h->fd, M_EVENT_INVALID_SOCKET, 0,
                              0);
    if (h->disc_timer != nullptr) {
        M_event_timer_remove(h->disc_timer);
        h->disc_timer = nullptr;
    }
}

// Finishes what disconnect_cb started. The argument is the io object, so the layer is looked up
// again and nothing is done if it cannot be acquired.
void disc_timer_cb(M_event_t *event, M_event_type_t type, M_io_t *io_unused, void *arg)
{
    (void)event;
    (void)type;
    (void)io_unused;
    auto         *io    = static_cast<M_io_t *>(arg);
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, "SERIAL");
    if (layer == nullptr)
        return;
    M_io_handle *h = reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer));
    // The one-shot timer has fired, so it is forgotten here; otherwise close_port or unregister_cb
    // would try to remove it later.
    h->disc_timer  = nullptr;
    // A read or write may have closed the port while the timer was running; then no second
    // disconnect is raised.
    if (h->fd != -1)
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
    M_io_layer_release(layer);
}

// Returns true when the port is already closed. Otherwise it returns false and leaves the
// disconnect event to a timer 100 ms later; repeated calls while that timer is pending do not
// start another.
bool disconnect_cb(M_io_layer_t *layer)
{
    M_io_handle *h = reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer));
    if (h->fd == -1)
        return true;
    if (h->disc_timer == nullptr) {
        M_io_t *io    = M_io_layer_get_io(layer);
        h->disc_timer = M_event_timer_oneshot(M_io_get_event(io), 100, true, disc_timer_cb, io);
    }
    return false;
}

// Closing comes before freeing because close_port still needs the flags, the saved settings and
// the timer in the handle. With unsent output this can block for about half a second.
void destroy_cb(M_io_layer_t *layer)
{
    M_io_handle *h = reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer));
    close_port(h);
    M_free(h);
}

M_io_state_t state_cb(M_io_layer_t *layer)
{
    M_io_handle *h = reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer));
    return h->fd == -1 ? M_IO_STATE_ERROR : M_IO_STATE_CONNECTED;
}

bool errormsg_cb(M_io_layer_t *layer, char *error, size_t err_len)
{
    M_io_handle *h = reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer));
    return M_io_posix_errormsg(h->last_error, error, err_len);
}

// Runs fn on the handle of io's "SERIAL" layer 0.
template <typename F>
M_io_error_t with_handle(M_io_t *io, F fn)
{
    // Acquire and release are paired around the call, so fn must not keep the handle after it
    // returns. An io object without this layer yields M_IO_ERROR_INVALID.
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, "SERIAL");
    if (layer == nullptr)
        return M_IO_ERROR_INVALID;
    M_io_error_t err = fn(reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer)));
    M_io_layer_release(layer);
    return err;
}

} // namespace

// Sets input and output to the same rate, rounded up to the next row. Asking for 100 applies 110,
// and M_io_serial_handle_get_baud then reports 110.
M_io_error_t M_io_serial_handle_set_baud(M_io_handle *h, uint32_t speed)
{
    if (h == nullptr || h->fd == -1)
        return M_IO_ERROR_INVALID;
    const serial::speed_row *row = serial::speed_lookup(speed);
    /* A rate the line cannot take is refused; hanging the line up instead
     * would drop the connection and still report success. */
    if (row == nullptr || !row->supported)
        return M_IO_ERROR_NOTIMPL;
    struct termios t;
    if (serial::ops().get(h->fd, &t) != 0)
        return sys_fail(h);
    if (cfsetispeed(&t, row->line) != 0 || cfsetospeed(&t, row->line) != 0)
        return sys_fail(h);
    M_io_error_t err = apply(h, &t);
    // Stored only after the line accepted it, so a failed change leaves the earlier value
    // readable.
    if (err == M_IO_ERROR_SUCCESS)
        h->speed = row->rate;
    return err;
}

M_io_error_t M_io_serial_handle_set_flowcontrol(M_io_handle *h, M_io_serial_flowcontrol_t flowcontrol)
{
    if (h == nullptr || h->fd == -1)
        return M_IO_ERROR_INVALID;
    struct termios t;
    if (serial::ops().get(h->fd, &t) != 0)
        return sys_fail(h);
    // Both kinds are cleared first, so switching from software to hardware control does not leave
    // the two active together. Any other value ends with neither.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (flowcontrol == M_IO_SERIAL_FLOW_HARDWARE)
        t.c_cflag |= CRTSCTS;
    else if (flowcontrol == M_IO_SERIAL_FLOW_SOFTWARE)
        t.c_iflag |= IXON | IXOFF;
    M_io_error_t err = apply(h, &t);
    if (err == M_IO_ERROR_SUCCESS)
        h->flowcontrol = flowcontrol;
    return err;
}

// Checks data bits and parity before touching the line, so a refused mode changes nothing. For
// example, 7 data bits with even parity and one stop bit gives CS7, ISTRIP, PARENB and INPCK; 8
// bits, odd parity and two stop bits gives CS8, PARENB, PARODD, INPCK and CSTOPB.
M_io_error_t M_io_serial_handle_set_mode(M_io_handle *h, uint32_t mode)
{
    if (h == nullptr || h->fd == -1)
        return M_IO_ERROR_INVALID;
    uint32_t bits   = mode & M_IO_SERIAL_MODE_MASK_BITS;
    uint32_t parity = mode & M_IO_SERIAL_MODE_MASK_PARITY;
    if (bits != M_IO_SERIAL_DATA_BITS_8 && bits != M_IO_SERIAL_DATA_BITS_7)
        return M_IO_ERROR_INVALID;
    if (parity != M_IO_SERIAL_PARITY_NONE && parity != M_IO_SERIAL_PARITY_EVEN && parity != M_IO_SERIAL_PARITY_ODD)
        return M_IO_ERROR_NOTIMPL;
    struct termios t;
    if (serial::ops().get(h->fd, &t) != 0)
        return sys_fail(h);
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK | ISTRIP);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
    t.c_cflag |= bits == M_IO_SERIAL_DATA_BITS_7 ? CS7 : CS8;
    /* Only a 7-bit line has an eighth bit to strip: 8-bit data keeps it. */
    if (bits == M_IO_SERIAL_DATA_BITS_7)
        t.c_iflag |= ISTRIP;
    if (parity != M_IO_SERIAL_PARITY_NONE) {
        // PARENB alone means even parity; PARODD switches it to odd.
        t.c_cflag |= PARENB;
        if (parity == M_IO_SERIAL_PARITY_ODD)
            t.c_cflag |= PARODD;
        // Turns on checking of received parity. With IGNPAR and PARMRK off, as set_raw leaves
        // them, a byte that fails the check is read as zero.
        t.c_iflag |= INPCK;
    }
    // Any stop bit value other than two leaves CSTOPB cleared, which means one stop bit.
    if ((mode & M_IO_SERIAL_MODE_MASK_STOPBITS) == M_IO_SERIAL_STOP_BITS_2)
        t.c_cflag |= CSTOPB;
    M_io_error_t err = apply(h, &t);
    if (err == M_IO_ERROR_SUCCESS)
        h->mode = mode;
    return err;
}

// Answers from the handle without asking the line, so it needs no open port, and before opening it
// gives the rate passed at creation.
M_io_error_t M_io_serial_handle_get_baud(M_io_handle *h, uint32_t *speed)
{
    if (h == nullptr || speed == nullptr)
        return M_IO_ERROR_INVALID;
    *speed = h->speed;
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t M_io_serial_handle_get_flowcontrol(M_io_handle *h, M_io_serial_flowcontrol_t *flowcontrol)
{
    if (h == nullptr || flowcontrol == nullptr)
        return M_IO_ERROR_INVALID;
    *flowcontrol = h->flowcontrol;
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t M_io_serial_handle_get_mode(M_io_handle *h, uint32_t *mode)
{
    if (h == nullptr || mode == nullptr)
        return M_IO_ERROR_INVALID;
    *mode = h->mode;
    return M_IO_ERROR_SUCCESS;
}

extern "C" {

// Only checks that there is an output pointer and a path; the device is not touched and speed and
// mode are not validated until init_cb runs. A bad rate therefore shows up as an error event, not
// as a failure here.
M_io_error_t M_io_serial_create(M_io_t **io_out, const char *path, uint32_t speed,
                                M_io_serial_flowcontrol_t flowcontrol, uint32_t mode, uint32_t flags)
{
    if (io_out == nullptr || M_str_isempty(path))
        return M_IO_ERROR_INVALID;
    *io_out        = nullptr;
    auto *h        = static_cast<M_io_handle *>(M_malloc_zero(sizeof(M_io_handle)));
    M_str_cpy(h->path, sizeof(h->path), path);
    h->speed       = speed;
    h->flowcontrol = flowcontrol;
    h->mode        = mode;
    h->flags       = flags;
    // Needed because the zeroed memory would leave descriptor 0, which is a valid one, and init_cb
    // would take the port as already open.
    h->fd          = -1;

    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, init_cb);
    M_io_callbacks_reg_read(cbs, read_cb);
    M_io_callbacks_reg_write(cbs, write_cb);
    M_io_callbacks_reg_processevent(cbs, process_cb);
    M_io_callbacks_reg_unregister(cbs, unregister_cb);
    M_io_callbacks_reg_destroy(cbs, destroy_cb);
    M_io_callbacks_reg_state(cbs, state_cb);
    M_io_callbacks_reg_errormsg(cbs, errormsg_cb);
    M_io_callbacks_reg_disconnect(cbs, disconnect_cb);
    // From here on the handle belongs to the layer, and destroy_cb frees it.
    M_io_layer_add(io, "SERIAL", reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    *io_out = io;
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t M_io_serial_set_baud(M_io_t *io, uint32_t speed)
{
    return with_handle(io, [speed](M_io_handle *h) { return M_io_serial_handle_set_baud(h, speed); });
}

M_io_error_t M_io_serial_set_flowcontrol(M_io_t *io, M_io_serial_flowcontrol_t flowcontrol)
{
    return with_handle(io, [flowcontrol](M_io_handle *h) { return M_io_serial_handle_set_flowcontrol(h, flowcontrol); });
}

M_io_error_t M_io_serial_set_mode(M_io_t *io, uint32_t mode)
{
    return with_handle(io, [mode](M_io_handle *h) { return M_io_serial_handle_set_mode(h, mode); });
}

M_io_error_t M_io_serial_get_baud(M_io_t *io, uint32_t *speed)
{
    return with_handle(io, [speed](M_io_handle *h) { return M_io_serial_handle_get_baud(h, speed); });
}

M_io_error_t M_io_serial_get_flowcontrol(M_io_t *io, M_io_serial_flowcontrol_t *flowcontrol)
{
    return with_handle(io, [flowcontrol](M_io_handle *h) { return M_io_serial_handle_get_flowcontrol(h, flowcontrol); });
}

M_io_error_t M_io_serial_get_mode(M_io_t *io, uint32_t *mode)
{
    return with_handle(io, [mode](M_io_handle *h) { return M_io_serial_handle_get_mode(h, mode); });
}

} // extern "C"
