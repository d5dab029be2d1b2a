// Child processes with pipes on their standard input, output and error.
#include <quarnix/thread/m_process.h>
#include <quarnix/thread/m_thread.h>

#include <quarnix/base/m_mem.h>

#include <errno.h>
#include <initializer_list>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Starts a child process with pipes on its standard streams, moves data over them and collects the
// exit result. Both public starters go through popen_spawn, which returns a heap handle that
// M_popen_close_ex later frees, so a handle must not be used after closing. A pipe field holds -1
// once closed, and the calls test for that before using it. While a handle is being closed, checks
// on the child alternate with short reads, because a child blocked on a full output pipe would
// never end. Nothing here locks a handle, so threads that share one must take turns themselves.
struct M_popen_handle {
    pid_t         pid;
    int           stdin_fd;  // write end, -1 once closed
    int           stdout_fd; // read end
    int           stderr_fd; // read end
    M_popen_err_t err;
    int           exitcode;
    // Set once the child has been reaped or waiting for it has failed. The pid must not be waited
    // for after that, and err and exitcode are final.
    bool          finished;
};

namespace {

constexpr uint64_t kWaitForever = UINT64_MAX;

int *fd_slot(M_popen_handle_t *mp, M_popen_fd_t fd) noexcept
{
    switch (fd) {
        case M_POPEN_FD_READ:
            return &mp->stdout_fd;
        case M_POPEN_FD_WRITE:
            return &mp->stdin_fd;
        case M_POPEN_FD_ERR:
            return &mp->stderr_fd;
    }
    return nullptr;
}

// Storing -1 makes a second call do nothing. Otherwise it could close an unrelated descriptor that
// has since been given the same number.
void close_slot(int *fd) noexcept
{
    if (*fd != -1) {
        close(*fd);
        *fd = -1;
    }
}

uint64_t now_ms() noexcept
{
    struct timespec ts;
    // The monotonic clock keeps a change of the system time from stretching or cutting a timeout.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Records how the child ended.
void record_status(M_popen_handle_t *mp, int status) noexcept
{
    mp->finished = true;
    if (WIFSIGNALED(status)) {
        mp->err      = M_POPEN_ERR_KILLSIGNAL;
        mp->exitcode = -1;
        return;
    }
    int code = WEXITSTATUS(status);
    // Codes 124 to 127 are the ones the child branch of popen_spawn uses when exec fails. A
    // command that itself exits with 127 is reported the same way, as M_POPEN_ERR_CMDNOTFOUND with
    // exitcode -1, while an exit with 3 gives exitcode 3 and no error.
    switch (code) {
        case 124:
        case 125:
            mp->err      = M_POPEN_ERR_NOEXEC;
            mp->exitcode = -1;
            break;
        case 126:
            mp->err      = M_POPEN_ERR_PERM;
            mp->exitcode = -1;
            break;
        case 127:
            mp->err      = M_POPEN_ERR_CMDNOTFOUND;
            mp->exitcode = -1;
            break;
        default:
            mp->err      = M_POPEN_ERR_NONE;
            mp->exitcode = code;
            break;
    }
}

// One query of the child. 2 ended, 0 still running, 1 wait failure.
int query_child(M_popen_handle_t *mp, bool block) noexcept
{
    for (;;) {
        int   status = 0;
        pid_t rv     = waitpid(mp->pid, &status, block ? 0 : WNOHANG);
        if (rv == mp->pid) {
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                record_status(mp, status);
                return 2;
            }
            continue; // stopped or continued: still running
        }
        if (rv == 0)
            return 0;
        if (errno == EINTR)
            continue;
        // Errors other than an interruption are final, for example ECHILD when the child was
        // already reaped elsewhere in the process. Marking the handle finished stops later calls
        // from waiting on this pid.
        mp->err      = M_POPEN_ERR_WAIT;
        mp->exitcode = -1;
        mp->finished = true;
        return 1;
    }
}

// Output collected while waiting for the child.
struct capture {
    char  *buf;
    size_t len;
    size_t cap;
};

void capture_add(capture *c, const char *data, size_t len) noexcept
{
    if (c == nullptr || len == 0)
        return;
    // The extra byte is reserved for the zero that M_popen_close_ex writes at buf[len]. With 4000
    // bytes held in 4096, adding 200 needs 4201, so the buffer grows to 8192.
    if (c->len + len + 1 > c->cap) {
        size_t ncap = (c->cap == 0) ? 4096 : c->cap;
        while (ncap < c->len + len + 1)
            ncap *= 2;
        char *n = static_cast<char *>(M_malloc(ncap));
        if (c->len > 0)
            M_mem_copy(n, c->buf, c->len);
        M_free(c->buf);
        c->buf = n;
        c->cap = ncap;
    }
    M_mem_copy(c->buf + c->len, data, len);
    c->len += len;
}

// Reads what a pipe has (one read of up to 4096 bytes); closes it at end of
// stream or on an error.
void drain_once(int *fd, capture *c) noexcept
{
    char    buf[4096];
    ssize_t n;
    do {
        // The pipe is in blocking mode, so callers poll first; reading an idle pipe would hang the
        // wait loop.
        n = read(*fd, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        capture_add(c, buf, static_cast<size_t>(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // The -1 stored here ends the loop in read_to_end and drops the pipe from the next poll in
    // drain_outputs.
    close_slot(fd);
}

// Waits up to timeout_ms for any of the open output pipes and reads what
// arrived. Keeps a child that writes more than a pipe holds from stalling
// while we wait for it to end.
void drain_outputs(M_popen_handle_t *mp, capture *out, capture *err, int timeout_ms) noexcept
{
    struct pollfd pfd[2];
    int          *slots[2];
    capture      *caps[2];
    nfds_t        n = 0;
    // Only open pipes enter the array, so entry 0 may be stderr. The slots and caps arrays
    // remember which field and buffer belong to each entry.
    if (mp->stdout_fd != -1) {
        pfd[n].fd      = mp->stdout_fd;
        pfd[n].events  = POLLIN;
        pfd[n].revents = 0;
        slots[n]       = &mp->stdout_fd;
        caps[n]        = out;
        n++;
    }
    if (mp->stderr_fd != -1) {
        pfd[n].fd      = mp->stderr_fd;
        pfd[n].events  = POLLIN;
        pfd[n].revents = 0;
        slots[n]       = &mp->stderr_fd;
        caps[n]        = err;
        n++;
    }
    if (n == 0) {
        // With no pipe left to poll this is a plain sleep, which keeps the loop in wait_child from
        // spinning.
        if (timeout_ms > 0)
            poll(nullptr, 0, timeout_ms);
        return;
    }
    int rv = poll(pfd, n, timeout_ms);
    if (rv <= 0)
        return;
    for (nfds_t i = 0; i < n; i++) {
        // Any event counts, not just POLLIN: a closed write end can show up as POLLHUP alone, and
        // it takes a read to find the end of the stream.
        if (pfd[i].revents != 0)
            drain_once(slots[i], caps[i]);
    }
}

// Waits for the end of the child up to timeout_ms, reading its outputs
// meanwhile. 2 ended, 0 still running, 1 wait failure.
int wait_child(M_popen_handle_t *mp, uint64_t timeout_ms, capture *out, capture *err) noexcept
{
    if (mp->finished)
        return 2;
    uint64_t start = now_ms();
    for (;;) {
        bool outputs_open = mp->stdout_fd != -1 || mp->stderr_fd != -1;
        // Blocking in waitpid is allowed only without a time limit and with both outputs closed,
        // since nobody would empty the pipes meanwhile.
        int  r            = query_child(mp, timeout_ms == kWaitForever && !outputs_open);
        if (r != 0)
            return r;
        if (timeout_ms == kWaitForever) {
            drain_outputs(mp, out, err, 15);
            continue;
        }
        uint64_t spent = now_ms() - start;
        uint64_t left  = (spent >= timeout_ms) ? 0 : timeout_ms - spent;
        // A slice may last 15 ms, so the loop stops when fewer than 16 are left. With a limit of
        // 100 it gives up once 85 have passed; a limit below 16 means a single check.
        if (left < 16)
            return 0;
        drain_outputs(mp, out, err, 15);
    }
}

// Reads a pipe to its end (no time limit).
void read_to_end(int *fd, capture *c) noexcept
{
    while (*fd != -1) {
        struct pollfd pfd;
        pfd.fd      = *fd;
        pfd.events  = POLLIN;
        pfd.revents = 0;
        int rv      = poll(&pfd, 1, -1);
        if (rv < 0 && errno != EINTR) {
            close_slot(fd);
            break;
        }
        if (rv > 0)
            drain_once(fd, c);
    }
}

// Moves a descriptor above 2 (keeping it close-on-exec).
int lift_fd(int fd) noexcept
{
    // A pipe end can be numbered 0 to 2 when the parent runs with a standard stream closed. Left
    // there, it could be overwritten by one of the dup2 calls before its own turn.
    if (fd > 2)
        return fd;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

} // namespace

extern "C" {

const char *M_popen_strerror(M_popen_err_t err)
{
    switch (err) {
        case M_POPEN_ERR_NONE:
            return "No Error";
        case M_POPEN_ERR_INVALIDUSE:
            return "Invalid Use";
        case M_POPEN_ERR_CMDNOTFOUND:
            return "Command Not Found";
        case M_POPEN_ERR_PERM:
            return "Permission Denied";
        case M_POPEN_ERR_NOEXEC:
            return "File Not Executable";
        case M_POPEN_ERR_KILLSIGNAL:
            return "Command Terminated by Signal";
        case M_POPEN_ERR_PIPE:
            return "Error constructing pipe channel";
        case M_POPEN_ERR_WAIT:
            return "Error waiting on process";
        case M_POPEN_ERR_SPAWN:
            return "Error spawning process";
    }
    return "Unknown Error";
}

// Forks and execs argv (searched on PATH when use_path); every argument is
// handed over as it is.
static M_popen_handle_t *popen_spawn(char *const argv[], bool use_path, M_popen_err_t *errorid)
{
    // All pipe ends are close-on-exec: the child's copies of other children's
    // pipes never keep those open.
    int in_p[2]  = { -1, -1 };
    int out_p[2] = { -1, -1 };
    int err_p[2] = { -1, -1 };
    if (pipe2(in_p, O_CLOEXEC) != 0 || pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0) {
        for (int fd : { in_p[0], in_p[1], out_p[0], out_p[1], err_p[0], err_p[1] }) {
            if (fd != -1)
                close(fd);
        }
        *errorid = M_POPEN_ERR_PIPE;
        return nullptr;
    }

    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : { in_p[0], in_p[1], out_p[0], out_p[1], err_p[0], err_p[1] })
            close(fd);
        *errorid = M_POPEN_ERR_SPAWN;
        return nullptr;
    }

    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        int c_in  = lift_fd(in_p[0]);
        int c_out = lift_fd(out_p[1]);
        int c_err = lift_fd(err_p[1]);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        if (c_in < 0 || c_out < 0 || c_err < 0)
            _exit(124);
        // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and 2
        // survive the exec.
        if (dup2(c_in, 0) < 0 || dup2(c_out, 1) < 0 || dup2(c_err, 2) < 0)
            _exit(124);
        // The originals (and the parent's ends) close on exec.
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = SIG_IGN;
        // An ignored signal stays ignored across exec, so the new program gets EPIPE from a write
        // to a closed pipe instead of being killed.
        sigaction(SIGPIPE, &sa, nullptr);
        if (use_path)
            execvp(argv[0], argv);
        else
            execv(argv[0], argv);
        // Reached only when exec failed. The reason travels to the parent as an exit code, so an
        // unknown program still yields a handle and the error appears only when the child is
        // checked or closed.
        int e = errno;
        if (e == EACCES || e == EPERM)
            _exit(126);
        if (e == ENOEXEC)
            _exit(125);
        if (e == ENOENT)
            _exit(127);
        _exit(124);
    }

    // While the parent kept the write end of out_p open, reading stdout_fd would never reach the
    // end of the stream.
    close(in_p[0]);
    close(out_p[1]);
    close(err_p[1]);

    auto *mp      = static_cast<M_popen_handle_t *>(M_malloc_zero(sizeof(M_popen_handle_t)));
    mp->pid       = pid;
    mp->stdin_fd  = in_p[1];
    mp->stdout_fd = out_p[0];
    mp->stderr_fd = err_p[0];
    mp->err       = M_POPEN_ERR_NONE;
    mp->exitcode  = 0;
    mp->finished  = false;
    return mp;
}

M_popen_handle_t *M_popen(const char *cmd, M_popen_err_t *errorid)
{
    M_popen_err_t dummy;
    if (errorid == nullptr)
        errorid = &dummy;
    *errorid = M_POPEN_ERR_NONE;
    if (cmd == nullptr || *cmd == '\0') {
        *errorid = M_POPEN_ERR_INVALIDUSE;
        return nullptr;
    }

    // Everything the child needs is made before the fork: it allocates
    // nothing.
    size_t cmd_len = strlen(cmd);
    // Six covers the five characters of the prefix and the final zero: "ls -l" needs 11 bytes.
    char  *cmdline = static_cast<char *>(M_malloc(cmd_len + 6));
    // The prefix makes the shell replace itself with a simple command, so pid names the command
    // and the SIGKILL on timeout reaches it directly.
    M_mem_copy(cmdline, "exec ", 5);
    M_mem_copy(cmdline + 5, cmd, cmd_len + 1);
    char  sh[]      = "/bin/sh";
    char  dash_c[]  = "-c";
    char *argv[]    = { sh, dash_c, cmdline, nullptr };
    M_popen_handle_t *mp = popen_spawn(argv, false, errorid);
    M_free(cmdline);
    return mp;
}

// No shell is involved, so quotes and wildcards have no special meaning. The array must end with a
// null pointer, as exec requires.
M_popen_handle_t *M_popen_argv(const char *const *argv, M_popen_err_t *errorid)
{
    M_popen_err_t dummy;
    if (errorid == nullptr)
        errorid = &dummy;
    *errorid = M_POPEN_ERR_NONE;
    if (argv == nullptr || argv[0] == nullptr || *argv[0] == '\0') {
        *errorid = M_POPEN_ERR_INVALIDUSE;
        return nullptr;
    }
    // exec takes char *const[]; the strings are never written.
    return popen_spawn(const_cast<char *const *>(argv), true, errorid);
}

// Returns the byte count, 0 when nothing came in time or the poll failed, -2 at the end of the
// stream, and -1 for wrong use, a closed pipe or a read error. The end also closes the pipe, so
// the call after a -2 gives -1.
ssize_t M_popen_read(M_popen_handle_t *mp, M_popen_fd_t fd, char *out, size_t out_len, size_t timeout_ms)
{
    if (mp == nullptr || out == nullptr || out_len == 0 || (fd != M_POPEN_FD_READ && fd != M_POPEN_FD_ERR))
        return -1;
    int *slot = fd_slot(mp, fd);
    if (*slot == -1)
        return -1;

    struct pollfd pfd;
    pfd.fd      = *slot;
    pfd.events  = POLLIN;
    pfd.revents = 0;
    int wait_ms = (timeout_ms == SIZE_MAX) ? -1 : (timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms));
    int rv      = M_thread_poll(&pfd, 1, wait_ms);
    if (rv <= 0)
        return 0;

    ssize_t n;
    do {
        n = read(*slot, out, out_len);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    close_slot(slot);
    return (n == 0) ? -2 : -1;
}

// May accept fewer bytes than given; the caller sends the rest. A failed write closes the pipe, so
// later calls fail too.
ssize_t M_popen_write(M_popen_handle_t *mp, M_popen_fd_t fd, const char *in, size_t in_len)
{
    if (mp == nullptr || fd != M_POPEN_FD_WRITE)
        return -1;
    if (mp->stdin_fd == -1)
        return -1;
    if (in_len == 0)
        return 0;
    if (in == nullptr)
        return -1;

    // A child that closed its input must not kill us with SIGPIPE: block it
    // for the write and swallow one raised by it.
    sigset_t pipe_set;
    sigset_t old_set;
    sigset_t pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    // Remembered so that a SIGPIPE already waiting before the write is left for its owner.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

    ssize_t n;
    do {
        n = write(mp->stdin_fd, in, in_len);
    } while (n < 0 && errno == EINTR);
    int saved = errno;

    if (n < 0 && saved == EPIPE && !was_pending) {
        struct timespec zero = { 0, 0 };
        // The zero timeout fetches the signal without waiting. This has to happen before the old
        // mask returns, or the signal would be delivered then.
        while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

    if (n <= 0) {
        close_slot(&mp->stdin_fd);
        return -1;
    }
    return n;
}

bool M_popen_closefd(M_popen_handle_t *mp, M_popen_fd_t fd)
{
    if (mp == nullptr)
        return false;
    int *slot = fd_slot(mp, fd);
    if (slot == nullptr || *slot == -1)
        return false;
    close_slot(slot);
    return true;
}

int M_popen_check(M_popen_handle_t *mp)
{
    if (mp == nullptr)
        return 1;
    if (mp->finished)
        return (mp->err == M_POPEN_ERR_WAIT) ? 1 : 2;
    return query_child(mp, false);
}

// Frees the handle on every path that gets one. Output is handed over only when exitcode is 0 or
// more; otherwise the pointers stay null and the lengths 0. The buffers become the caller's, and
// their final zero is not counted in the length.
int M_popen_close_ex(M_popen_handle_t *mp, char **stdout_buf, size_t *stdout_buf_len, char **stderr_buf,
                     size_t *stderr_buf_len, M_popen_err_t *errorid, uint64_t timeout_ms)
{
    if (stdout_buf != nullptr)
        *stdout_buf = nullptr;
    if (stdout_buf_len != nullptr)
        *stdout_buf_len = 0;
    if (stderr_buf != nullptr)
        *stderr_buf = nullptr;
    if (stderr_buf_len != nullptr)
        *stderr_buf_len = 0;
    if (mp == nullptr) {
        if (errorid != nullptr)
            *errorid = M_POPEN_ERR_INVALIDUSE;
        return -1;
    }

    capture out = { nullptr, 0, 0 };
    capture err = { nullptr, 0, 0 };

    // Closed before the wait, since a child that reads its input to the end would not stop
    // otherwise.
    close_slot(&mp->stdin_fd);
    int r = wait_child(mp, timeout_ms, &out, &err);
    if (r == 0) {
        kill(mp->pid, SIGKILL);
        int status;
        // Without this wait the killed child would remain as a zombie.
        while (waitpid(mp->pid, &status, 0) < 0 && errno == EINTR) {
        }
        mp->finished = true;
        mp->err      = M_POPEN_ERR_KILLSIGNAL;
        mp->exitcode = -2;
    } else if (mp->exitcode >= 0) {
        // wait_child returns as soon as it sees the child end, so unread data may still sit in the
        // pipes.
        read_to_end(&mp->stdout_fd, &out);
        read_to_end(&mp->stderr_fd, &err);
        if (stdout_buf != nullptr) {
            // A silent child left no buffer; one byte is allocated so that the caller gets an
            // empty string, not null.
            if (out.buf == nullptr) {
                out.buf = static_cast<char *>(M_malloc(1));
                out.cap = 1;
            }
            out.buf[out.len] = '\0';
            *stdout_buf      = out.buf;
            if (stdout_buf_len != nullptr)
                *stdout_buf_len = out.len;
            // The caller owns the buffer now; the null keeps the M_free below from releasing it.
            out.buf = nullptr;
        }
        if (stderr_buf != nullptr) {
            if (err.buf == nullptr) {
                err.buf = static_cast<char *>(M_malloc(1));
                err.cap = 1;
            }
            err.buf[err.len] = '\0';
            *stderr_buf      = err.buf;
            if (stderr_buf_len != nullptr)
                *stderr_buf_len = err.len;
            err.buf = nullptr;
        }
    }
    M_free(out.buf);
    M_free(err.buf);

    close_slot(&mp->stdout_fd);
    close_slot(&mp->stderr_fd);
    if (errorid != nullptr)
        *errorid = mp->err;
    int code = mp->exitcode;
    M_free(mp);
    return code;
}

int M_popen_close(M_popen_handle_t *mp, M_popen_err_t *errorid)
{
    return M_popen_close_ex(mp, nullptr, nullptr, nullptr, nullptr, errorid, kWaitForever);
}

} // extern "C"
