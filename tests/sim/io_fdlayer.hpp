// A descriptor-backed transport layer for tests and benchmarks: wraps one
// end of a socketpair (or any non-blocking descriptor) as the lowest layer
// of an I/O object, the way a real socket transport does.
#ifndef ZORVANE_TESTS_SIM_IO_FDLAYER_HPP
#define ZORVANE_TESTS_SIM_IO_FDLAYER_HPP

#include <quarnix/base/m_mem.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_layer.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

// Supplies the callbacks that let an already connected descriptor serve as the lowest layer of an
// I/O object. The create function allocates a small handle, registers the callbacks and adds the
// layer; from then on each callback fetches the handle back from its layer. Reads, writes and
// events keep the connection state in that handle up to date, and the state and error text
// callbacks report from it. Unregistering takes the descriptor out of the event loop, while
// destroying closes it and frees the handle.
inline constexpr const char *fd_layer_name = "SIMFD";

// State kept per layer. sys_err holds the system error of the last critical failure and stays 0
// until there is one.
struct fd_handle {
    int          fd;
    M_io_state_t state;
    int          sys_err;
};

inline fd_handle *fd_hnd(M_io_layer_t *layer)
{
    return reinterpret_cast<fd_handle *>(M_io_layer_get_handle(layer));
}

// Turns the result of a read or write into a state change. A disconnect is checked first so that
// it does not end up as an error state; results that are not critical leave the state alone.
inline void fd_fail(fd_handle *h, M_io_error_t err, int sys_err)
{
    if (err == M_IO_ERROR_DISCONNECT) {
        h->state = M_IO_STATE_DISCONNECTED;
    } else if (M_io_error_is_critical(err)) {
        h->state   = M_IO_STATE_ERROR;
        h->sys_err = sys_err;
    }
}

inline bool fd_init(M_io_layer_t *layer)
{
    fd_handle *h  = fd_hnd(layer);
    M_io_t    *io = M_io_layer_get_io(layer);
    if (!M_event_handle_modify(M_io_get_event(io), M_EVENT_MODTYPE_ADD_HANDLE, io, h->fd, h->fd, M_EVENT_WAIT_READ,
                               M_EVENT_CAPS_READ | M_EVENT_CAPS_WRITE))
        return false;
    // The descriptor was connected before the layer existed, so the connected event is queued by
    // hand.
    if (h->state == M_IO_STATE_CONNECTED)
        M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
    return true;
}

inline M_io_error_t fd_read(M_io_layer_t *layer, unsigned char *buf, size_t *len, M_io_meta_t *)
{
    fd_handle   *h   = fd_hnd(layer);
    int          se  = 0;
    M_io_error_t err = M_io_posix_read(M_io_layer_get_io(layer), h->fd, buf, len, &se);
    fd_fail(h, err, se);
    return err;
}

inline M_io_error_t fd_write(M_io_layer_t *layer, const unsigned char *buf, size_t *len, M_io_meta_t *)
{
    fd_handle   *h   = fd_hnd(layer);
    int          se  = 0;
    M_io_error_t err = M_io_posix_write(M_io_layer_get_io(layer), h->fd, buf, len, &se);
    fd_fail(h, err, se);
    return err;
}

inline bool fd_process(M_io_layer_t *layer, M_event_type_t *type)
{
    fd_handle *h = fd_hnd(layer);
    // The type is passed by pointer and examined only after the call, so the state follows
    // whatever value the helper leaves there.
    M_io_posix_process_cb(layer, h->fd, h->fd, type);
    if (*type == M_EVENT_TYPE_DISCONNECTED)
        h->state = M_IO_STATE_DISCONNECTED;
    else if (*type == M_EVENT_TYPE_ERROR)
        h->state = M_IO_STATE_ERROR;
    return false;
}

// Only ends the event registration, with the same descriptor as in fd_init(). The descriptor
// itself stays open until fd_destroy().
inline void fd_unregister(M_io_layer_t *layer)
{
    fd_handle *h  = fd_hnd(layer);
    M_io_t    *io = M_io_layer_get_io(layer);
    M_event_handle_modify(M_io_get_event(io), M_EVENT_MODTYPE_DEL_HANDLE, io, h->fd, h->fd, 0, 0);
}

inline bool fd_disconnect(M_io_layer_t *layer)
{
    fd_handle *h = fd_hnd(layer);
    // Shuts down the sending side alone: the peer sees end of file, yet data it has already sent
    // could still be read. The state check keeps a second call, or one after a failure, from
    // shutting down again.
    if (h->state == M_IO_STATE_CONNECTED)
        shutdown(h->fd, SHUT_WR);
    h->state = M_IO_STATE_DISCONNECTED;
    return true;
}

inline bool fd_reset(M_io_layer_t *)
{
    return true;
}

// Last use of the handle: it was allocated with M_malloc_zero() in fd_io_create(), hence M_free(),
// and the descriptor is closed before its number is lost.
inline void fd_destroy(M_io_layer_t *layer)
{
    fd_handle *h = fd_hnd(layer);
    close(h->fd);
    M_free(h);
}

inline M_io_state_t fd_state(M_io_layer_t *layer)
{
    return fd_hnd(layer)->state;
}

inline bool fd_errormsg(M_io_layer_t *layer, char *buf, size_t len)
{
    return M_io_posix_errormsg(fd_hnd(layer)->sys_err, buf, len);
}

// An object over `fd` (made non-blocking; the object owns it).
inline M_io_t *fd_io_create(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto *h    = static_cast<fd_handle *>(M_malloc_zero(sizeof(fd_handle)));
    h->fd      = fd;
    // Taken for granted, not tested, so the caller must pass a descriptor that is connected;
    // fd_init() announces the connection on the strength of this value.
    h->state   = M_IO_STATE_CONNECTED;
    M_io_t *io = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, fd_init);
    M_io_callbacks_reg_read(cbs, fd_read);
    M_io_callbacks_reg_write(cbs, fd_write);
    M_io_callbacks_reg_processevent(cbs, fd_process);
    M_io_callbacks_reg_unregister(cbs, fd_unregister);
    M_io_callbacks_reg_disconnect(cbs, fd_disconnect);
    M_io_callbacks_reg_reset(cbs, fd_reset);
    M_io_callbacks_reg_destroy(cbs, fd_destroy);
    M_io_callbacks_reg_state(cbs, fd_state);
    M_io_callbacks_reg_errormsg(cbs, fd_errormsg);
    M_io_layer_add(io, fd_layer_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    return io;
}

// Two connected objects over a stream socketpair.
inline bool socketpair_ios(M_io_t **a, M_io_t **b)
{
    // If no pair can be made, the result is false and neither output is written.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    *a = fd_io_create(sv[0]);
    *b = fd_io_create(sv[1]);
    return true;
}

// An object over one end; the raw other end is returned for the test to drive.
inline M_io_t *socketpair_io(int *peer_fd)
{
    // The raw end stays in blocking mode and belongs to the caller, who has to close it. On
    // failure peer_fd is left untouched.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return nullptr;
    *peer_fd = sv[1];
    return fd_io_create(sv[0]);
}

} // namespace sim

#endif
