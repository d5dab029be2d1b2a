// Reading, writing, error mapping and SIGPIPE suppression shared by the
// descriptor-based transports.
#include "quarnix/io/m_io_int.hpp"

#include <quarnix/base/m_printf.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Changes which events the loop reports for a descriptor. The descriptor goes in as the handle,
// with the socket slot marked invalid. An object without an event loop or a negative descriptor
// makes this a no-op.
void modify(M_io_t *io, M_event_modify_type_t type, int fd, uint32_t waittype)
{
    M_event_t *e = M_io_get_event(io);
    if (e != nullptr && fd >= 0)
        M_event_handle_modify(e, type, io, fd, M_EVENT_INVALID_SOCKET, waittype, 0);
}

// strerror_r comes in two flavours.
[[maybe_unused]] const char *strerr_result(int r, const char *buf)
{
    // Fits the variant that returns a status: the text is in the caller's buffer if that status is
    // 0.
    return r == 0 ? buf : nullptr;
}
// Overload resolution goes by the return type of strerror_r, so one of the two stays unused on a
// given platform. This one ignores the buffer, since the returned pointer may lead to text stored
// elsewhere.
[[maybe_unused]] const char *strerr_result(const char *r, const char *)
{
    return r;
}

// The result of a write(): the error, or the count written and whether
// the object still waits to write.
M_io_error_t write_done(M_io_t *io, int fd, ssize_t r, size_t *write_len, int *sys_error)
{
    if (r < 0) {
        // Copied at once, because the calls that follow may change errno.
        int err = errno;
        if (sys_error != nullptr)
            *sys_error = err;
        M_io_error_t ioerr = M_io_posix_err_to_ioerr(err);
        if (ioerr == M_IO_ERROR_WOULDBLOCK)
            modify(io, M_EVENT_MODTYPE_ADD_WAITTYPE, fd, M_EVENT_WAIT_WRITE);
        return ioerr;
    }
    // Has to be worked out before *write_len is overwritten with the count. With 1000 bytes asked
    // and 600 taken, the caller gets 600 and write events stay on; with all 1000 taken they go
    // off.
    bool all   = static_cast<size_t>(r) == *write_len;
    *write_len = static_cast<size_t>(r);
    modify(io, all ? M_EVENT_MODTYPE_DEL_WAITTYPE : M_EVENT_MODTYPE_ADD_WAITTYPE, fd, M_EVENT_WAIT_WRITE);
    return M_IO_ERROR_SUCCESS;
}

} // namespace

M_io_error_t M_io_posix_err_to_ioerr(int err)
{
    switch (err) {
        case 0:
            return M_IO_ERROR_SUCCESS;
        case EPERM:
        case ENOEXEC:
        case EACCES:
            return M_IO_ERROR_NOTPERM;
        case ENOENT:
            return M_IO_ERROR_NOTFOUND;
        case EINTR:
            return M_IO_ERROR_INTERRUPTED;
        case ENOMEM:
        case ENFILE:
        case EMFILE:
        case ENOBUFS:
            return M_IO_ERROR_NOSYSRESOURCES;
        case EPIPE:
            return M_IO_ERROR_DISCONNECT;
        // The guard below keeps two equal case labels from meeting where EAGAIN and EWOULDBLOCK
        // share a value, which would not compile.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
            return M_IO_ERROR_WOULDBLOCK;
        case EPROTONOSUPPORT:
        case EAFNOSUPPORT:
            return M_IO_ERROR_PROTONOTSUPPORTED;
        case EADDRINUSE:
            return M_IO_ERROR_ADDRINUSE;
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH:
            return M_IO_ERROR_NETUNREACHABLE;
        case ENETRESET:
        case ECONNRESET:
            return M_IO_ERROR_CONNRESET;
        case ECONNABORTED:
            return M_IO_ERROR_CONNABORTED;
        case ENOTCONN:
            return M_IO_ERROR_NOTCONNECTED;
        case ETIMEDOUT:
            return M_IO_ERROR_TIMEDOUT;
        case ECONNREFUSED:
            return M_IO_ERROR_CONNREFUSED;
        default:
            return M_IO_ERROR_ERROR;
    }
}

bool M_io_posix_errormsg(int err, char *error, size_t err_len)
{
    if (error == nullptr || err_len == 0)
        return false;
    // Cleared first, so a false return from here on leaves an empty string.
    M_mem_set(error, 0, err_len);
    if (err == 0)
        return false;
    char        tmp[256] = { 0 };
    const char *msg      = strerr_result(strerror_r(err, tmp, sizeof(tmp)), tmp);
    if (msg == nullptr || *msg == '\0')
        return false;
    M_snprintf(error, err_len, "%s", msg);
    return true;
}

// Must be paired with M_io_posix_sigpipe_unblock on the same thread and with the same state, since
// the signal mask belongs to the thread.
void M_io_posix_sigpipe_block(M_io_posix_sigpipe_state_t *state)
{
    if (state == nullptr)
        return;
    state->was_pending = false;
    state->blocked     = false;
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE pending before the write is not ours to consume. Being pending means it is already
    // held back, so the mask needs no change, and was_pending tells the unblock call to leave
    // everything alone.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        state->was_pending = true;
        return;
    }
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigemptyset(&old);
    // Set only if this call did the blocking; a caller that had SIGPIPE masked beforehand keeps
    // its mask.
    if (M_thread_sigmask(SIG_BLOCK, &set, &old))
        state->blocked = sigismember(&old, SIGPIPE) != 1;
}

void M_io_posix_sigpipe_unblock(M_io_posix_sigpipe_state_t *state)
{
    if (state == nullptr || state->was_pending)
        return;
    sigset_t pending;
    sigemptyset(&pending);
    // The signal has to be taken off before the mask is lifted, or it would be delivered at that
    // moment and by default end the process.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        struct timespec zero = { 0, 0 };
        int             r;
        do {
            // The zero timeout makes this a poll that takes the pending signal without waiting; an
            // interrupted call is repeated.
            r = sigtimedwait(&set, nullptr, &zero);
        } while (r == -1 && errno == EINTR);
    }
    if (state->blocked) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        M_thread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    state->blocked = false;
}

M_io_error_t M_io_posix_read(M_io_t *io, int fd, unsigned char *buf, size_t *read_len, int *sys_error)
{
    if (sys_error != nullptr)
        *sys_error = 0;
    // A zero length is refused because read() would answer it with 0, which is taken for the end
    // of the stream below.
    if (io == nullptr || buf == nullptr || read_len == nullptr || *read_len == 0)
        return M_IO_ERROR_INVALID;
    if (fd == -1)
        return M_IO_ERROR_ERROR;
    errno     = 0;
    ssize_t r = read(fd, buf, *read_len);
    if (r == 0)
        return M_IO_ERROR_DISCONNECT;
    if (r < 0) {
        int err = errno;
        if (sys_error != nullptr)
            *sys_error = err;
        M_io_error_t ioerr = M_io_posix_err_to_ioerr(err);
        if (ioerr == M_IO_ERROR_WOULDBLOCK)
            modify(io, M_EVENT_MODTYPE_ADD_WAITTYPE, fd, M_EVENT_WAIT_READ);
        return ioerr;
    }
    *read_len = static_cast<size_t>(r);
    // M_io_posix_process_cb drops the read interest when a READ event comes in, so a successful
    // read asks for it again.
    modify(io, M_EVENT_MODTYPE_ADD_WAITTYPE, fd, M_EVENT_WAIT_READ);
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t M_io_posix_write(M_io_t *io, int fd, const unsigned char *buf, size_t *write_len, int *sys_error)
{
    if (sys_error != nullptr)
        *sys_error = 0;
    if (io == nullptr || buf == nullptr || write_len == nullptr || *write_len == 0)
        return M_IO_ERROR_INVALID;
    if (fd == -1)
        return M_IO_ERROR_ERROR;
    errno = 0;
    // Sockets: the no-signal send keeps SIGPIPE away without touching the
    // signal mask; anything else (pipes, serial lines) blocks it around
    // the write.
    ssize_t r = send(fd, buf, *write_len, MSG_NOSIGNAL);
    // The failed send() has moved no bytes, so the same buffer can go through write() without
    // being sent twice.
    if (r < 0 && errno == ENOTSOCK) {
        M_io_posix_sigpipe_state_t st;
        M_io_posix_sigpipe_block(&st);
        errno = 0;
        r     = write(fd, buf, *write_len);
        // Unblocking makes system calls that may overwrite errno, while write_done still needs the
        // value left by write().
        int e = errno;
        M_io_posix_sigpipe_unblock(&st);
        errno = e;
    }
    return write_done(io, fd, r, write_len, sys_error);
}

// Goes straight to write(), without the send() attempt and without touching the signal mask. The
// result is handled by write_done, just as in M_io_posix_write.
M_io_error_t quarnix::io::posix_write_chardev(M_io_t *io, int fd, const unsigned char *buf, size_t *write_len,
                                              int *sys_error)
{
    if (sys_error != nullptr)
        *sys_error = 0;
    if (io == nullptr || buf == nullptr || write_len == nullptr || *write_len == 0)
        return M_IO_ERROR_INVALID;
    if (fd == -1)
        return M_IO_ERROR_ERROR;
    errno     = 0;
    ssize_t r = write(fd, buf, *write_len);
    return write_done(io, fd, r, write_len, sys_error);
}

// Takes the interest off for the event that has just arrived, so it is not reported over and over.
// The next M_io_posix_read, or a write that blocks or falls short, puts it back.
void M_io_posix_process_cb(M_io_layer_t *layer, int fd_read, int fd_write, M_event_type_t *type)
{
    if (layer == nullptr || type == nullptr)
        return;
    M_io_t *io = M_io_layer_get_io(layer);
    if (*type == M_EVENT_TYPE_WRITE)
        modify(io, M_EVENT_MODTYPE_DEL_WAITTYPE, fd_write, M_EVENT_WAIT_WRITE);
    else if (*type == M_EVENT_TYPE_READ)
        modify(io, M_EVENT_MODTYPE_DEL_WAITTYPE, fd_read, M_EVENT_WAIT_READ);
}

bool M_io_posix_fd_set_closeonexec(int fd, bool enable)
{
    if (fd < 0)
        return false;
    // The present flags are read first so that changing FD_CLOEXEC keeps the others.
    int fl = fcntl(fd, F_GETFD);
    if (fl == -1)
        return false;
    fl = enable ? (fl | FD_CLOEXEC) : (fl & ~FD_CLOEXEC);
    return fcntl(fd, F_SETFD, fl) != -1;
}
