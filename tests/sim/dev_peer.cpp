// Scripted device peer: framer, links and the script engine.
#include "sim/dev_peer.hpp"

#include "sim/accessory_sim.hpp"
#include "sim/ble_sim.hpp"
#include "sim/hid_sim.hpp"

#include <atomic>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace sim {

// ---- frames ----
namespace wire {

// Starting from ETX counts the closing byte in, while STX stays out. For payload "A" it is 03 ^ 41
// = 42; for an empty payload it is ETX itself.
unsigned char lrc(const std::string &payload)
{
    unsigned char x = ETX;
    for (char c : payload)
        x ^= static_cast<unsigned char>(c);
    return x;
}

// "A" becomes 02 41 03 42. Nothing is escaped, so a payload that contains ETX can be read back
// just by a parser that knows its length, such as parse() with a sizer.
std::string frame(const std::string &payload)
{
    std::string f;
    f.reserve(payload.size() + 3);
    f.push_back(static_cast<char>(STX));
    f += payload;
    f.push_back(static_cast<char>(ETX));
    f.push_back(static_cast<char>(lrc(payload)));
    return f;
}

// Damages nothing but the LRC, and the non-zero XOR makes sure that it differs: 42 becomes 18 for
// "A".
std::string bad_frame(const std::string &payload)
{
    std::string f = frame(payload);
    f.back()      = static_cast<char>(static_cast<unsigned char>(f.back()) ^ 0x5A);
    return f;
}

std::string hex(const std::string &bytes)
{
    std::string out;
    // Room for a space, two digits and the terminator.
    char        b[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        // The cast keeps bytes from 0x80 up at two digits; a negative char would print as
        // FFFFFF80.
        snprintf(b, sizeof(b), i == 0 ? "%02X" : " %02X", static_cast<unsigned char>(bytes[i]));
        out += b;
    }
    return out;
}

} // namespace wire

// ---- links ----
namespace {

int64_t mono_ms()
{
    // The steady clock, so that setting the system time can't move a deadline.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes everything to a non-blocking fd, waiting for room (bounded).
bool write_all(int fd, const char *p, size_t n, bool sock)
{
    // One limit for the whole write, not for each piece.
    int64_t until = mono_ms() + 5000;
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed socket into an error return instead of a SIGPIPE
        // that would end the test process. It works on sockets only, hence the plain write for a
        // pty.
        ssize_t w = sock ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (mono_ms() > until)
            return false;
        // Waits in slices of 50 ms so that the limit above is checked again even if room never
        // comes.
        pollfd pf{fd, POLLOUT, 0};
        ::poll(&pf, 1, 50);
    }
    return true;
}

// >0 read, 0 closed, -1 nothing now.
long read_fd(int fd, std::string *out, bool tty)
{
    char    buf[4096];
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r > 0) {
        // Sets the output just when something was read. One call takes at most 4096 bytes; round()
        // calls until nothing is left.
        out->assign(buf, static_cast<size_t>(r));
        return r;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return -1;
    if (tty && r < 0 && errno == EIO)
        return -1; /* no one on the line: a serial port just stays quiet */
    // End of file and real errors look the same to the caller: the link is gone.
    return 0;
}

// Owns one end of a socket pair, connected from the start. After drop() it stays closed, because
// accept() has no way to get a new descriptor.
class fd_link : public peer_link {
public:
    fd_link(int fd, bool sock) : fd_(fd), sock_(sock) {}
    ~fd_link() override
    {
        if (fd_ != -1)
            ::close(fd_);
    }
    bool accept(int) override { return fd_ != -1; }
    bool connected() const override { return fd_ != -1; }
    int  wait_fd() const override { return fd_; }
    long read(std::string *out) override { return fd_ == -1 ? 0 : read_fd(fd_, out, false); }
    bool write(const std::string &b) override { return fd_ != -1 && write_all(fd_, b.data(), b.size(), sock_); }
    void drop() override
    {
        if (fd_ != -1)
            ::close(fd_);
        fd_ = -1;
    }
    std::string describe() const override { return "socketpair"; }

private:
    int  fd_;
    bool sock_;
};

// Plays the device side on the master and holds the slave open as well, so the line exists whether
// or not the terminal has it open.
class pty_impl : public pty_link {
public:
    pty_impl() { open_pty(); }
    ~pty_impl() override { drop(); }
    // After drop() this makes a new pty whose path may differ, so slave_path() must be asked again
    // after a reconnect.
    bool accept(int) override { return master_ != -1 || open_pty(); }
    bool connected() const override { return master_ != -1; }
    int  wait_fd() const override { return master_; }
    long read(std::string *out) override { return master_ == -1 ? 0 : read_fd(master_, out, true); }
    bool write(const std::string &b) override
    {
        return master_ != -1 && write_all(master_, b.data(), b.size(), false);
    }
    // The line has hung up when drop() returns. A thread of the terminal
    // blocked in poll() on the master keeps it open until its poll returns,
    // and the line hangs up only then: a descriptor of the line kept for
    // the moment shows when.
    void drop() override
    {
        // Duplicated before the closes below, since there is no slave descriptor left to watch
        // afterwards.
        const int watch = master_ != -1 && slave_ != -1 ? ::fcntl(slave_, F_DUPFD_CLOEXEC, 0) : -1;
        if (master_ != -1)
            ::close(master_);
        if (slave_ != -1)
            ::close(slave_);
        master_ = slave_ = -1;
        if (watch != -1) {
            // poll() reports a hang-up even when no events are asked for. The wait is bounded by
            // five seconds.
            pollfd p{watch, 0, 0}; // only the hang-up, not unread input
            ::poll(&p, 1, 5000);
            ::close(watch);
        }
    }
    std::string describe() const override { return "pty " + path_; }
    std::string slave_path() const override { return path_; }
    // The master's output queue is always empty (what it writes lands in
    // the line's input at once): bytes the device side has not read yet lie
    // in the input queue of the line, which the slave held here shares.
    bool in_flight() const override
    {
        if (master_ == -1)
            return false;
        // First direction: bytes the terminal wrote that the peer has not read yet.
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0)
            return true;
        int unread = 0;
        return slave_ != -1 && ::ioctl(slave_, FIONREAD, &unread) == 0 && unread > 0;
    }

private:
    bool open_pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ == -1 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            // drop() closes whatever was opened so far, so a failed open leaves both descriptors
            // at -1 and accept() can try again.
            drop();
            return false;
        }
        char name[128];
        if (ptsname_r(master_, name, sizeof(name)) != 0) {
            drop();
            return false;
        }
        path_ = name;
        /* Held open so that the master does not fail with EIO while the
         * device side has the line closed; also puts the line in raw mode. */
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Must be done before the terminal side uses the line: by default a terminal line echoes
        // input and holds it back until a newline, which would break binary frames.
        if (slave_ != -1) {
            termios t{};
            tcgetattr(slave_, &t);
            cfmakeraw(&t);
            tcsetattr(slave_, TCSANOW, &t);
        }
        set_nonblock(master_);
        return true;
    }
    int         master_ = -1;
    int         slave_  = -1;
    std::string path_;
};

// Keeps a listening socket and at most one connection, with TLS on top when a certificate was
// given. The listener outlives the connections, so a client can come back to the same port.
class tcp_impl : public tcp_link {
public:
    tcp_impl(const std::string &cert, const std::string &key)
    {
        listen_on(0);
        if (!cert.empty()) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        }
    }
    ~tcp_impl() override
    {
        drop();
        if (lfd_ != -1)
            ::close(lfd_);
        if (ctx_ != nullptr)
            SSL_CTX_free(ctx_);
    }
    uint16_t port() const override { return port_; }
    bool     connected() const override { return fd_ != -1; }
    // Without a connection it hands out the listener, so that the poll in round() wakes when a
    // client calls.
    int      wait_fd() const override { return fd_ != -1 ? fd_ : lfd_; }

    bool accept(int wait_ms) override
    {
        if (fd_ != -1)
            return true;
        // poll() skips a negative descriptor, so after stop_listening() this just waits out its
        // time and reports no connection.
        pollfd p{lfd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return false;
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd == -1)
            return false;
        int one = 1;
        // Sends small writes at once. Otherwise the kernel could hold back and merge the pieces
        // that split_next() is meant to keep apart.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (ctx_ != nullptr) {
            // The descriptor still blocks during the handshake; these limits end a read or write
            // after five seconds if the client stays quiet, so the peer's thread does not wait
            // forever.
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd);
            if (SSL_accept(ssl_) != 1) {
                // SSL_get_error() also looks at the thread's error queue, so an entry left here
                // could make a later, harmless result look like a failure.
                ERR_clear_error();
                SSL_free(ssl_);
                ssl_ = nullptr;
                ::close(fd);
                return false;
            }
        }
        // Must come after the handshake, which is done in one blocking SSL_accept() call.
        set_nonblock(fd);
        fd_ = fd;
        return true;
    }

    long read(std::string *out) override
    {
        if (fd_ == -1)
            return 0;
        if (ssl_ == nullptr)
            return read_fd(fd_, out, false);
        char buf[4096];
        int  r = SSL_read(ssl_, buf, sizeof(buf));
        if (r > 0) {
            out->assign(buf, static_cast<size_t>(r));
            return r;
        }
        // Asked before the queue is cleared, because the answer depends on it.
        int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        // TLS may need to write in order to read, so both results mean "nothing now"; anything
        // else counts as closed.
        return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? -1 : 0;
    }

    bool write(const std::string &b) override
    {
        if (fd_ == -1)
            return false;
        if (ssl_ == nullptr)
            return write_all(fd_, b.data(), b.size(), true);
        size_t  off   = 0;
        int64_t until = mono_ms() + 5000;
        while (off < b.size()) {
            // After a "want" result off is unchanged, so the retry passes the same data and
            // length, as OpenSSL requires.
            int w = SSL_write(ssl_, b.data() + off, static_cast<int>(b.size() - off));
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            int e = SSL_get_error(ssl_, w);
            ERR_clear_error();
            if ((e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) || mono_ms() > until)
                return false;
            // Waits for the direction TLS asked for, which need not be writing.
            pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ::poll(&p, 1, 50);
        }
        return true;
    }

    void drop() override { close_as(link_close::notify_fin); }

    // Leaves a running connection alone. port_ is kept, so that listen_again() can bind the same
    // number.
    void stop_listening() override
    {
        if (lfd_ != -1)
            ::close(lfd_);
        lfd_ = -1;
    }

    bool listen_again() override { return lfd_ != -1 || listen_on(port_); }

    void close_as(link_close how) override
    {
        if (fd_ == -1)
            return;
        if (ssl_ != nullptr) {
            // notify_fin: close_notify first; fin and rst: none (SSL_free
            // alone sends nothing).
            if (how == link_close::notify_fin || how == link_close::notify_with_answer)
                SSL_shutdown(ssl_);
            // SSL_set_fd() does not hand over the socket, so it is still open here and is closed
            // below.
            SSL_free(ssl_);
            ssl_ = nullptr;
            ERR_clear_error();
        }
        if (how == link_close::rst) {
            // Linger on with zero seconds makes close() drop unsent data and send RST instead of
            // FIN.
            linger l{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        ::close(fd_);
        fd_ = -1;
    }

    bool write_and_close(const std::string &bytes, link_close how) override
    {
        // The other ways need no corking and go through the base class.
        if (how != link_close::notify_with_answer)
            return tcp_link::write_and_close(bytes, how);
        // Held back until the close_notify is written too, so that both
        // leave in one segment.
        int cork = 1;
        if (fd_ != -1)
            setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &cork, sizeof(cork));
        bool ok = write(bytes);
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        // Uncorking releases the answer and the close_notify together; it must happen before the
        // close.
        cork = 0;
        if (fd_ != -1)
            setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &cork, sizeof(cork));
        // The close_notify is already written, so this asks for a plain fin and not for a second
        // shutdown.
        close_as(link_close::fin);
        return ok;
    }

    std::string describe() const override
    {
        return std::string(ctx_ != nullptr ? "tls" : "tcp") + " 127.0.0.1:" + std::to_string(port_);
    }

private:
    // Listens on the loopback port (0: one the system chooses, kept).
    bool listen_on(uint16_t port)
    {
        // A non-blocking listener keeps accept() from getting stuck when a client gives up between
        // poll() and accept4().
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port        = htons(port);
        int one           = 1;
        // Lets listen_again() bind the port while old connections on it are still in TIME_WAIT.
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(lfd_, 8) != 0) {
            ::close(lfd_);
            lfd_ = -1;
            return false;
        }
        socklen_t l = sizeof(a);
        // Reads back the port the system chose when 0 was asked for; for a fixed port it gives the
        // same number.
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
        return true;
    }

    int      lfd_  = -1;
    int      fd_   = -1;
    uint16_t port_ = 0;
    SSL_CTX *ctx_  = nullptr;
    SSL     *ssl_  = nullptr;
};

// Waits (bounded, in short ticks) for cond.
template <typename F>
bool wait_until(int wait_ms, F cond)
{
    int64_t until = mono_ms() + wait_ms;
    for (;;) {
        // Tested before the clock, so a wait of 0 still makes one try. round() relies on that with
        // accept(0).
        if (cond())
            return true;
        if (mono_ms() >= until)
            return false;
        ::poll(nullptr, 0, 2);
    }
}

// Plays the device behind a simulated HID path. A session is one opening by the host, told apart
// by the number of opens the simulator has counted.
class hid_impl : public peer_link {
public:
    hid_impl(hid_devices &s, std::string path, hid_codec c) : sim_(s), path_(std::move(path)), codec_(std::move(c)) {}
    bool accept(int wait_ms) override
    {
        if (fd_ != -1)
            return true;
        // The count must have grown since the last session; otherwise the session just ended would
        // be accepted a second time.
        bool ok = wait_until(wait_ms, [&] { return sim_.opens(path_) > seen_ && sim_.peer(path_) != -1; });
        if (ok) {
            seen_ = sim_.opens(path_);
            /* Our own descriptor: the simulator closes its one when the host
             * opens the device again or unplugs it. */
            fd_ = ::fcntl(sim_.peer(path_), F_DUPFD_CLOEXEC, 0);
            ok  = fd_ != -1;
        }
        return ok;
    }
    bool connected() const override { return fd_ != -1; }
    int  wait_fd() const override { return fd_; }
    long read(std::string *out) override
    {
        if (fd_ == -1)
            return 0;
        if (sim_.opens(path_) != seen_) {
            close_fd(); /* the host opened the device again: this session is over */
            return 0;
        }
        // One recv is treated as one report, so the buffer has to hold the longest one whole.
        std::string rep(70000, '\0');
        ssize_t     n = ::recv(fd_, rep.data(), rep.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return -1;
        if (n < 0) {
            close_fd();
            return 0;
        }
        if (n == 0) {
            /* An empty report or the end: only a hang-up tells them apart. */
            pollfd p{fd_.load(), POLLRDHUP, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0) {
                close_fd(); /* the host closed the device */
                return 0;
            }
            return -1;
        }
        rep.resize(static_cast<size_t>(n));
        *out = codec_.from_report ? codec_.from_report(rep) : rep;
        // A report that decodes to nothing gives -1, because 0 would end the session. The next
        // round takes the report after it.
        return out->empty() ? -1 : static_cast<long>(out->size());
    }
    bool write(const std::string &b) override
    {
        if (fd_ == -1)
            return false;
        // Without a codec the bytes go out as a single report.
        std::vector<std::string> reps = codec_.to_reports ? codec_.to_reports(b) : std::vector<std::string>{b};
        for (const auto &r : reps) {
            // A report can't be sent in parts, so a short send counts as a failure.
            if (::send(fd_, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size()))
                return false;
        }
        return true;
    }
    void drop() override
    {
        if (fd_ != -1)
            sim_.unplug(path_); /* only a session still ours */
        close_fd();
    }
    std::string describe() const override { return "hid " + path_; }
    ~hid_impl() override { close_fd(); }

private:
    void close_fd()
    {
        // The exchange lets just one caller see the old number, so two threads can't both close it
        // and hit a descriptor opened in between.
        int fd = fd_.exchange(-1);
        if (fd != -1)
            ::close(fd);
    }
    hid_devices &sim_;
    std::string  path_;
    hid_codec    codec_;
    /* Read by the peer's thread while a test may unplug the device. */
    std::atomic<int> fd_{-1};
    size_t           seen_ = 0;
};

// Plays a peripheral on the simulated central. There is no descriptor to poll; data is found by
// looking at the simulator's growing list of writes, with next_ as the reading position.
class ble_impl : public peer_link {
public:
    ble_impl(ble_central &s, std::string id, std::string svc, std::string wr, std::string nt)
        : sim_(s), id_(std::move(id)), svc_(std::move(svc)), wr_(std::move(wr)), nt_(std::move(nt))
    {
    }
    bool accept(int wait_ms) override
    {
        if (up_)
            return true;
        // Needs a connect beyond the last one seen as well as a link that is up now, so one
        // connection is not accepted twice.
        up_ = wait_until(wait_ms, [&] { return static_cast<size_t>(sim_.connects(id_)) > seen_ && sim_.link(id_) == pb::LINK_CONNECTED; });
        if (up_)
            seen_ = static_cast<size_t>(sim_.connects(id_));
        /* Writes from before this connection were taken or dropped with
         * the last one; later ones are this connection's. */
        return up_;
    }
    bool connected() const override { return up_; }
    int  wait_fd() const override { return -1; }
    // Counts writes to other characteristics too, until read() has passed over them.
    bool in_flight() const override { return up_ && sim_.writes(id_).size() > next_; }
    long read(std::string *out) override
    {
        if (!up_)
            return 0;
        if (sim_.link(id_) != pb::LINK_CONNECTED) {
            up_   = false;
            // Moves past what the ended connection left unread, so the next one does not start
            // with it.
            next_ = sim_.writes(id_).size();
            return 0;
        }
        std::vector<ble_write> w = sim_.writes(id_);
        out->clear();
        // Joins all waiting writes into one read. Those to other characteristics are stepped over
        // for good.
        for (; next_ < w.size(); next_++) {
            if (w[next_].service == svc_ && w[next_].characteristic == wr_)
                *out += w[next_].bytes;
        }
        return out->empty() ? -1 : static_cast<long>(out->size());
    }
    bool write(const std::string &b) override
    {
        if (!up_)
            return false;
        sim_.notify(id_, svc_, nt_, b);
        return true;
    }
    void drop() override
    {
        if (up_)
            sim_.drop(id_);
        up_   = false;
        next_ = sim_.writes(id_).size();
    }
    std::string describe() const override { return "ble " + id_; }

private:
    ble_central &sim_;
    std::string  id_, svc_, wr_, nt_;
    bool         up_   = false;
    size_t       seen_ = 0;
    size_t       next_ = 0;
};

// Plays an accessory on one session of the simulated manager, through its own copy of the
// session's descriptor.
class acc_impl : public peer_link {
public:
    acc_impl(accessory_manager &s, size_t idx) : sim_(s), idx_(idx) {}
    bool accept(int wait_ms) override
    {
        if (fd_ != -1)
            return true;
        bool ok = wait_until(wait_ms, [&] {
            int fd = sim_.peer_of(idx_);
            // A closed descriptor's number can be given out again, so an equal number counts as
            // new when the count of open sessions has grown since the last accept.
            return fd != -1 && (fd != old_ || sim_.open_sessions() > sessions_);
        });
        if (ok) {
            int sfd   = sim_.peer_of(idx_);
            sessions_ = sim_.open_sessions();
            old_      = sfd;
            /* Our own descriptor (the simulator closes its one with the
             * session), never blocking in a read. */
            fd_ = ::fcntl(sfd, F_DUPFD_CLOEXEC, 0);
            ok  = fd_ != -1;
            if (ok)
                set_nonblock(fd_);
        }
        return ok;
    }
    bool connected() const override { return fd_ != -1; }
    int  wait_fd() const override { return fd_; }
    long read(std::string *out) override
    {
        if (fd_ == -1)
            return 0;
        long r = read_fd(fd_, out, false);
        // Closes the copy as soon as the end is seen, so that drop() does not end a later session
        // that is not ours.
        if (r == 0)
            lose();
        return r;
    }
    bool write(const std::string &b) override { return fd_ != -1 && write_all(fd_, b.data(), b.size(), true); }
    void drop() override
    {
        if (fd_ != -1)
            sim_.end(idx_);
        lose();
    }
    std::string describe() const override { return "accessory " + std::to_string(idx_); }
    ~acc_impl() override { lose(); }

private:
    void lose()
    {
        if (fd_ != -1)
            ::close(fd_);
        fd_ = -1;
    }
    accessory_manager &sim_;
    size_t             idx_;
    int                fd_       = -1;
    int                old_      = -1;
    size_t             sessions_ = 0;
};

} // namespace

bool dev_peer::in_flight()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return link_ && link_->in_flight();
}

bool peer_link::in_flight() const
{
    // The general answer for links with a descriptor: input waiting here, or output the other end
    // has not taken. Links where this does not hold, such as the pty and BLE ones, override it.
    int fd = connected() ? wait_fd() : -1;
    if (fd == -1)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0)
        return true;
    int unread = 0; // sent and not yet read by the other end (sockets, ptys)
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0;
}

// The second value is the terminal's end, and the caller must close it; just the peer's end is
// made non-blocking. On failure the link is null and the descriptor -1.
std::pair<std::unique_ptr<peer_link>, int> link_socketpair()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return {nullptr, -1};
    set_nonblock(sv[0]);
    return {std::make_unique<fd_link>(sv[0], true), sv[1]};
}

std::unique_ptr<pty_link> link_pty()
{
    return std::make_unique<pty_impl>();
}

// An empty cert_file means plain TCP.
std::unique_ptr<tcp_link> link_tcp(const std::string &cert_file, const std::string &key_file)
{
    return std::make_unique<tcp_impl>(cert_file, key_file);
}

std::unique_ptr<peer_link> link_hid(hid_devices &s, const std::string &path, hid_codec codec)
{
    return std::make_unique<hid_impl>(s, path, std::move(codec));
}

std::unique_ptr<peer_link> link_ble(ble_central &s, const std::string &id, const std::string &service,
                                    const std::string &write_char, const std::string &notify_char)
{
    return std::make_unique<ble_impl>(s, id, service, write_char, notify_char);
}

std::unique_ptr<peer_link> link_accessory(accessory_manager &s, size_t acc_idx)
{
    return std::make_unique<acc_impl>(s, acc_idx);
}

// ---- the peer ----

struct dev_peer::step {
    // try_step() indexes its table of names with these values, so a new kind needs an entry at the
    // same place there.
    enum kind_t {
        k_expect_frame,
        k_expect_prefix,
        k_expect_any,
        k_expect_ack,
        k_expect_nak,
        k_expect_bytes,
        k_send,
        k_send_bad,
        k_send_raw,
        k_withhold,
        k_nak_frames,
        k_split,
        k_coalesce,
        k_pause,
        k_silence,
        k_bad_lrc,
        k_disconnect,
        k_reconnect,
        k_call
    } kind;
    std::string                      data;
    // Depends on the kind: a number of frames or writes, the gap of a split in ms, or on/off for
    // silence.
    int                              n       = 0;
    // How long an expect or reconnect step may wait, or the length of a pause.
    int                              wait_ms = 0;
    int64_t                          deadline = -1; /* set when the step comes to the head */
    std::vector<size_t>              sizes;
    std::function<void(dev_peer &)>  fn;
    // handle_frame() uses this to keep the responder away from frames that the script still wants.
    bool                             is_expect_frame() const
    {
        return kind == k_expect_frame || kind == k_expect_prefix || kind == k_expect_any;
    }
};

namespace {
const char *kind_name(dev_peer::event::kind_t k)
{
    switch (k) {
        case dev_peer::event::frame:
            return "frame";
        case dev_peer::event::bad_lrc:
            return "frame with a bad LRC";
        case dev_peer::event::ack:
            return "ACK";
        case dev_peer::event::nak:
            return "NAK";
        case dev_peer::event::can:
            return "CAN";
        case dev_peer::event::eot:
            return "EOT";
        case dev_peer::event::junk:
            return "junk";
        case dev_peer::event::connected:
            return "connect";
        case dev_peer::event::disconnected:
            return "disconnect";
    }
    return "?";
}
} // namespace

dev_peer::dev_peer(std::unique_ptr<peer_link> link) : link_(std::move(link))
{
    // The pipe cuts short the poll() in round() when another thread adds work. Non-blocking, so a
    // full pipe can't hold up the writer and the drain loop ends. Without it both ends are -1 and
    // new work waits for the poll to time out.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
    // Socket pairs and ptys are up from the start; counting them here keeps round() from waiting
    // for a first connection.
    if (link_ && link_->connected()) {
        connects_ = 1;
        record(event::connected, "");
    }
}

dev_peer::~dev_peer()
{
    // The thread uses the link and the pipe, so it must have ended before either goes.
    stop();
    link_.reset();
    for (int fd : wake_)
        if (fd != -1)
            ::close(fd);
}

int64_t dev_peer::now_ms() const
{
    return mono_ms();
}

// ---- script building ----
#define ADD_STEP(...) return add_step(__VA_ARGS__)

// Queues a step and returns the peer, so calls can be chained. Nothing is done here: options such
// as withhold_ack() take effect when their step is reached, not when it is queued.
dev_peer &dev_peer::add_step(int kind, std::string data, int n, int wait_ms, std::vector<size_t> sizes,
                             std::function<void(dev_peer &)> fn)
{
    auto s     = std::make_unique<step>();
    s->kind    = static_cast<step::kind_t>(kind);
    s->data    = std::move(data);
    s->n       = n;
    s->wait_ms = wait_ms;
    s->sizes   = std::move(sizes);
    s->fn      = std::move(fn);
    {
        // Released before the wake-up, so the thread does not wake just to wait for the lock.
        std::lock_guard<std::recursive_mutex> g(mu_);
        steps_.push_back(std::move(s));
    }
    if (wake_[1] != -1) {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    return *this;
}

dev_peer &dev_peer::expect_frame(const std::string &payload, int wait_ms)
{
    ADD_STEP(step::k_expect_frame, payload, 0, wait_ms);
}
dev_peer &dev_peer::expect_frame_prefix(const std::string &prefix, int wait_ms)
{
    ADD_STEP(step::k_expect_prefix, prefix, 0, wait_ms);
}
dev_peer &dev_peer::expect_any_frame(int wait_ms)
{
    ADD_STEP(step::k_expect_any, "", 0, wait_ms);
}
dev_peer &dev_peer::expect_ack(int wait_ms)
{
    ADD_STEP(step::k_expect_ack, "", 0, wait_ms);
}
dev_peer &dev_peer::expect_nak(int wait_ms)
{
    ADD_STEP(step::k_expect_nak, "", 0, wait_ms);
}
dev_peer &dev_peer::expect_bytes(const std::string &raw, int wait_ms)
{
    ADD_STEP(step::k_expect_bytes, raw, 0, wait_ms);
}
dev_peer &dev_peer::send(const std::string &payload)
{
    ADD_STEP(step::k_send, payload);
}
dev_peer &dev_peer::send_bad_lrc(const std::string &payload)
{
    ADD_STEP(step::k_send_bad, payload);
}
dev_peer &dev_peer::send_raw(const std::string &bytes)
{
    ADD_STEP(step::k_send_raw, bytes);
}
dev_peer &dev_peer::ack()
{
    // A plain byte through out(), so silence, splitting and coalescing apply to it as to a frame.
    ADD_STEP(step::k_send_raw, std::string(1, static_cast<char>(wire::ACK)));
}
dev_peer &dev_peer::nak()
{
    ADD_STEP(step::k_send_raw, std::string(1, static_cast<char>(wire::NAK)));
}
dev_peer &dev_peer::withhold_ack(int frames)
{
    ADD_STEP(step::k_withhold, "", frames);
}
dev_peer &dev_peer::nak_frames(int frames)
{
    ADD_STEP(step::k_nak_frames, "", frames);
}
dev_peer &dev_peer::split_next(std::vector<size_t> sizes, int gap_ms)
{
    // The gap travels in n; wait_ms stays 0, as the step itself waits for nothing.
    ADD_STEP(step::k_split, "", gap_ms, 0, std::move(sizes));
}
dev_peer &dev_peer::coalesce_next(int writes)
{
    ADD_STEP(step::k_coalesce, "", writes);
}
dev_peer &dev_peer::pause(int ms)
{
    // Uses wait_ms, so the pause counts from when the step comes to the head of the queue.
    ADD_STEP(step::k_pause, "", 0, ms);
}
dev_peer &dev_peer::silence(bool on)
{
    ADD_STEP(step::k_silence, "", on ? 1 : 0);
}
dev_peer &dev_peer::bad_lrc_next(int frames)
{
    ADD_STEP(step::k_bad_lrc, "", frames);
}
dev_peer &dev_peer::disconnect()
{
    ADD_STEP(step::k_disconnect, "");
}
dev_peer &dev_peer::accept_reconnect(int wait_ms)
{
    ADD_STEP(step::k_reconnect, "", 0, wait_ms);
}
dev_peer &dev_peer::call(std::function<void(dev_peer &)> fn)
{
    // fn runs with mu_ held. The mutex is recursive, so fn may call back into the peer on the same
    // thread, but other threads wait until it returns.
    ADD_STEP(step::k_call, "", 0, 0, {}, std::move(fn));
}
#undef ADD_STEP

void dev_peer::on_frame(responder r)
{
    // The responder sees a frame just when no expect-frame step is left anywhere in the script.
    std::lock_guard<std::recursive_mutex> g(mu_);
    responder_ = std::move(r);
}
void dev_peer::set_auto_ack(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto_ack_ = on;
}
void dev_peer::set_auto_nak(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto_nak_ = on;
}
void dev_peer::set_resend_on_nak(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    resend_ = on;
}
void dev_peer::set_can_is_nak(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    can_nak_ = on;
}
void dev_peer::set_auto_accept(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Off, the peer takes the first connection by itself and later ones only through
    // accept_reconnect().
    auto_accept_ = on;
}

// ---- output ----
void dev_peer::write_frame(const std::string &payload)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // The good frame is kept even if the line is silent or the copy sent below is corrupted, since
    // resends use it.
    last_frame_ = wire::frame(payload);
    // Each frame waits for its own ACK, oldest first. Silent or unconnected, nothing leaves, so no
    // wait is started.
    if (ack_wait_ > 0 && !silent_ && link_ && link_->connected())
        awaiting_ack_.emplace_back(now_ms() + ack_wait_, last_frame_);
    // Silence does not use up the count of frames to corrupt.
    if (bad_lrc_ > 0 && !silent_) {
        bad_lrc_--;
        out(wire::bad_frame(payload)); /* corrupted on the line: a NAK brings the good one */
        return;
    }
    out(last_frame_);
}

// Runs fn on the peer's thread now and waits (bounded) until it ran.
void dev_peer::on_peer_thread(std::function<void(dev_peer &)> fn)
{
    // Shared, because the wait below may give up first and fn must still find a live flag when it
    // runs later.
    auto done = std::make_shared<std::atomic<bool>>(false);
    after(0, [fn = std::move(fn), done](dev_peer &p) {
        fn(p);
        done->store(true);
    });
    // 2500 turns of 2 ms, about five seconds. Needs a started peer and a caller on another thread:
    // the timer runs in round(), and a caller on the peer's own thread would keep it from running.
    for (int i = 0; i < 2500 && !done->load(); i++)
        ::poll(nullptr, 0, 2);
}

void dev_peer::go_away()
{
    on_peer_thread([](dev_peer &p) {
        // The listener closes first, so a client that sees the drop and calls again at once is
        // refused.
        if (auto *t = dynamic_cast<tcp_link *>(p.link_.get()); t != nullptr)
            t->stop_listening();
        p.auto_accept_ = false;
        if (p.link_ && p.link_->connected()) {
            p.link_->drop();
            p.lost_link();
        }
    });
}

void dev_peer::come_back()
{
    on_peer_thread([](dev_peer &p) {
        if (auto *t = dynamic_cast<tcp_link *>(p.link_.get()); t != nullptr)
            t->listen_again();
        // Needed because the first connection has usually been used up; round() would otherwise
        // leave a returning client waiting.
        p.auto_accept_ = true;
    });
}

void dev_peer::after(int ms, std::function<void(dev_peer &)> fn)
{
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // Timers are not kept sorted: run_timers() and round() look through them all.
        timers_.emplace_back(now_ms() + ms, std::move(fn));
    }
    // Wakes a poll() that may have been set to last longer than the new timer.
    if (wake_[1] != -1) {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
}

void dev_peer::run_timers()
{
    // Taken once per pass, so a timer that sets itself again with a positive delay waits for a
    // later pass and can't loop here.
    int64_t now = now_ms();
    for (size_t i = 0; i < timers_.size();) {
        if (timers_[i].first > now) {
            i++;
            continue;
        }
        // Moved out and erased before the call, because fn may itself call after() and move the
        // vector's contents.
        auto fn = std::move(timers_[i].second);
        timers_.erase(timers_.begin() + static_cast<long>(i));
        fn(*this);
        i = 0; /* fn may have added or run timers */
    }
}

// The oldest frame still without its ACK goes again when its wait is over.
void dev_peer::run_ack_waits()
{
    // Just the front is looked at, so a later frame is not resent while an older one still waits.
    if (awaiting_ack_.empty() || awaiting_ack_.front().first > now_ms())
        return;
    resends_++;
    // The wait starts afresh and the entry stays at the front, so the frame is repeated until an
    // ACK, a lost link or set_ack_wait(0) removes it.
    awaiting_ack_.front().first = now_ms() + ack_wait_;
    out(awaiting_ack_.front().second);
}

void dev_peer::nak_frame_if(std::function<bool(const std::string &payload)> pred)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Each predicate works once: handle_frame() removes it at the first frame it accepts.
    nak_if_.push_back(std::move(pred));
}

void dev_peer::lose_frames(int frames)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    lose_frames_ += frames;
}

void dev_peer::lose_ack_of(const std::string &prefix)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // One entry costs one ACK. To lose two ACKs of the same prefix, call this twice.
    lose_ack_of_.push_back(prefix);
}

void dev_peer::set_ack_wait(int ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    ack_wait_ = ms;
    // Switching off forgets the frames still waiting; they are not counted by unacked().
    if (ms <= 0)
        awaiting_ack_.clear();
}

size_t dev_peer::resends()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return resends_;
}

size_t dev_peer::unacked()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Frames still waiting plus those whose link went away before an ACK came.
    return awaiting_ack_.size() + unacked_gone_;
}

void dev_peer::write_raw(const std::string &bytes)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Bypasses last_frame_ and the ACK waits, so these bytes are not repeated after a NAK.
    out(bytes);
}

// All output passes here, in this order: silence, joining with a held ACK, coalescing, then the
// split in emit(). An empty string changes nothing, so it does not use up a coalesced write or a
// held ACK.
void dev_peer::out(const std::string &bytes)
{
    if (silent_ || bytes.empty())
        return;
    if (joining_) {
        // Cleared before the call to itself, which would otherwise come back here without end. The
        // ACK and the answer then count as one write.
        joining_ = false;
        out(joined_before_ ? joined_ack_ + bytes : bytes + joined_ack_);
        return;
    }
    if (coalesce_ > 0) {
        coalesced_ += bytes;
        // The n-th write releases the rest: after coalesce_next(3) two writes are held, and the
        // third sends all three as one.
        if (--coalesce_ == 0)
            flush_coalesced();
        return;
    }
    emit(bytes);
}

void dev_peer::flush_coalesced()
{
    std::string b;
    b.swap(coalesced_);
    coalesce_ = 0;
    if (!b.empty())
        emit(b);
}

void dev_peer::emit(const std::string &bytes)
{
    // Bytes written without a connection are dropped and do not show up in written().
    if (!link_ || !link_->connected())
        return;
    if (split_.empty()) {
        written_ += bytes;
        link_->write(bytes);
        return;
    }
    std::vector<size_t> sizes;
    // Emptied at once, so a split applies to one output only.
    sizes.swap(split_);
    size_t off = 0;
    // One turn more than there are sizes, for the remainder: sizes 1 and 2 cut six bytes into 1, 2
    // and 3.
    for (size_t i = 0; i <= sizes.size() && off < bytes.size(); i++) {
        size_t n = i < sizes.size() ? std::min(sizes[i], bytes.size() - off) : bytes.size() - off;
        // Sleeps with mu_ held, so other callers of the peer wait through the gaps.
        if (off > 0 && split_gap_ > 0)
            ::poll(nullptr, 0, split_gap_);
        written_ += bytes.substr(off, n);
        link_->write(bytes.substr(off, n));
        off += n;
    }
}

// ---- input ----
void dev_peer::record(event::kind_t k, std::string bytes)
{
    if (k == event::junk && !events_.empty() && events_.back().kind == event::junk) {
        events_.back().bytes += bytes; /* junk cut by reads is still one run */
        return;
    }
    events_.push_back({k, std::move(bytes)});
    // Grows in step with events_: the same index means the same event. These four kinds start as
    // used, so expect steps pass over them.
    used_.push_back(k == event::connected || k == event::disconnected || k == event::junk || k == event::bad_lrc);
    frames_ += k == event::frame;
}

void dev_peer::on_bytes(const std::string &b)
{
    // raw_ keeps the bytes as they came, for expect_bytes() and raw(); inbuf_ holds just what
    // parse() has not taken yet.
    raw_ += b;
    inbuf_ += b;
    parse();
}

// Takes whole elements off the input. Steps that are ready run before each
// element, so that a script's options apply to the bytes that follow them
// however the bytes were cut into reads.
void dev_peer::parse()
{
    std::string buf;
    // Worked on as a copy, because steps and responders run in the loop and may clear inbuf_ by
    // hanging up.
    buf.swap(inbuf_);
    size_t i = 0;
    while (i < buf.size()) {
        run_steps();
        if (!link_ || !link_->connected())
            return; /* the script hung up: the rest is gone with the line */
        unsigned char c = static_cast<unsigned char>(buf[i]);
        if (c == wire::ACK) {
            record(event::ack, "");
            // An ACK carries no number, so it is taken to answer the oldest frame.
            if (!awaiting_ack_.empty())
                awaiting_ack_.pop_front();
            i++;
            continue;
        }
        if (c == wire::NAK || c == wire::CAN) {
            record(c == wire::NAK ? event::nak : event::can, "");
            i++;
            // The repeat is the last good frame, also after a corrupted one. It goes straight to
            // out() and so gets no second entry among the frames waiting for an ACK.
            if ((c == wire::NAK || can_nak_) && resend_ && !last_frame_.empty())
                out(last_frame_);
            continue;
        }
        if (c == wire::EOT) {
            record(event::eot, "");
            i++;
            continue;
        }
        if (c == wire::STX) {
            // -2 means that no length is known and the first ETX ends the frame. A sizer returns
            // the payload length, or -1 while it needs more bytes.
            long sized = -2;
            if (sizer_)
                sized = sizer_(buf.substr(i + 1));
            if (sized == -1)
                break; /* the length is not there yet */
            // With STX at 0 and a length of 2, ETX must be at 3 and the LRC at 4.
            size_t etx = sized >= 0 ? i + 1 + static_cast<size_t>(sized)
                                    : buf.find(static_cast<char>(wire::ETX), i + 1);
            // The LRC comes after ETX and has to be there too before the frame can be judged.
            if (etx == std::string::npos || etx + 1 >= buf.size())
                break; /* incomplete: wait for more */
            if (static_cast<unsigned char>(buf[etx]) != wire::ETX) {
                /* no ETX where the length says: a broken frame */
                record(event::bad_lrc, buf.substr(i + 1, etx - i - 1));
                // Skips payload, ETX and LRC as if the frame had been whole.
                i = etx + 2;
                if (auto_nak_)
                    out(std::string(1, static_cast<char>(wire::NAK)));
                continue;
            }
            std::string   payload = buf.substr(i + 1, etx - i - 1);
            unsigned char l       = static_cast<unsigned char>(buf[etx + 1]);
            // Moved on before the frame is handled, so each path below leaves the input at the
            // next element.
            i                     = etx + 2;
            if (l != wire::lrc(payload)) {
                // Kept for the test to see, but not counted as a frame and not shown to steps or
                // the responder.
                record(event::bad_lrc, payload);
                if (auto_nak_)
                    out(std::string(1, static_cast<char>(wire::NAK)));
                continue;
            }
            handle_frame(payload);
            continue;
        }
        // The byte at i is none of the five control bytes, so the run has at least one byte and
        // the loop moves on. A stray ETX is junk.
        size_t j = i;
        while (j < buf.size()) {
            unsigned char d = static_cast<unsigned char>(buf[j]);
            if (d == wire::STX || d == wire::ACK || d == wire::NAK || d == wire::CAN || d == wire::EOT)
                break;
            j++;
        }
        record(event::junk, buf.substr(i, j - i));
        i = j;
    }
    // An incomplete element goes back in front of anything that arrived meanwhile.
    inbuf_ = buf.substr(i) + inbuf_;
}

void dev_peer::set_frame_filter(frame_filter f)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    filter_ = std::move(f);
}

void dev_peer::set_frame_sizer(frame_sizer f)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    sizer_ = std::move(f);
}

// Checks go in a fixed order: a predicate's NAK, a lost frame, a counted NAK, the filter, then the
// ACK and at last the responder. The first three and a refusing filter end the handling, so those
// frames use up no lost or withheld ACK.
void dev_peer::handle_frame(const std::string &payload)
{
    // Recorded first, so used_.back() below is this frame's mark. Setting it hides the frame from
    // expect steps, while frames() and the frame count still include it.
    record(event::frame, payload);
    for (size_t i = 0; i < nak_if_.size(); i++) {
        if (nak_if_[i](payload)) {
            nak_if_.erase(nak_if_.begin() + static_cast<long>(i));
            used_.back() = true;
            out(std::string(1, static_cast<char>(wire::NAK)));
            return;
        }
    }
    if (lose_frames_ > 0) {
        lose_frames_--;
        used_.back() = true;
        return;
    }
    if (nak_frames_ > 0) {
        nak_frames_--;
        used_.back() = true;
        out(std::string(1, static_cast<char>(wire::NAK)));
        return;
    }
    verdict v;
    if (filter_) {
        // A copy, so that the filter may replace itself while it runs.
        frame_filter f = filter_;
        v              = f(payload);
        // A refused frame gets the filter's own answer, which may be empty, and goes no further.
        if (!v.take) {
            used_.back() = true;
            out(v.ack);
            return;
        }
    }
    bool lose = false;
    for (size_t i = 0; i < lose_ack_of_.size() && !lose; i++) {
        // The frame is still handled as usual; just its ACK is missing. A payload shorter than the
        // prefix does not match.
        if (payload.compare(0, lose_ack_of_[i].size(), lose_ack_of_[i]) == 0) {
            lose_ack_of_.erase(lose_ack_of_.begin() + static_cast<long>(i));
            lose = true;
        }
    }
    bool joined = false;
    if (!lose) {
        if (withhold_ > 0) {
            withhold_--;
        } else if (auto_ack_) {
            // Normally the ACK leaves before the responder runs. For a join it is held, and out()
            // puts it before or after the first thing written.
            if (v.join == verdict::alone) {
                out(v.ack);
            } else {
                joined_ack_    = v.ack;
                joined_before_ = v.join == verdict::before_answer;
                joining_       = true;
                joined         = true;
            }
        }
    }
    bool expected = false;
    // Looks at the whole queue, not just its head: a frame that comes while an earlier step is
    // busy is kept for the expect step behind it.
    for (const auto &s : steps_)
        expected = expected || s->is_expect_frame();
    if (!expected && responder_) {
        used_.back() = true;
        // Copied, since the responder may call on_frame() and replace itself.
        responder r  = responder_;
        r(*this, payload);
    }
    if (joined && joining_) {
        // The responder wrote nothing: the ACK goes alone.
        joining_ = false;
        out(joined_ack_);
    }
}

void dev_peer::lost_link()
{
    // Half a frame from the old connection must not be joined to the first bytes of the next.
    inbuf_.clear();
    // Moved to a total, so unacked() still counts them, while the new connection does not resend
    // them.
    unacked_gone_ += awaiting_ack_.size();
    awaiting_ack_.clear();
    record(event::disconnected, "");
}

// ---- script ----
// Expect steps look from the first event not yet taken, so that a long run
// does not scan its whole record again at each step.
void dev_peer::skip_used()
{
    // The position only moves forward here; clear_records() sets it back together with the lists
    // it points into.
    while (first_unused_ < used_.size() && used_[first_unused_])
        first_unused_++;
}

// Returns true when the step is over, be it met, failed or timed out, and false to try again
// later. Failures go to errors_ and the script carries on, so a test must look at errors().
bool dev_peer::try_step(step &s)
{
    auto fail = [&](const std::string &what) { errors_.push_back(what); };
    switch (s.kind) {
        case step::k_expect_frame:
        case step::k_expect_prefix:
        case step::k_expect_any: {
            skip_used();
            for (size_t i = first_unused_; i < events_.size(); i++) {
                // Other events are passed over but not taken, so an expect_ack() further on can
                // still find an earlier ACK.
                if (used_[i] || events_[i].kind != event::frame)
                    continue;
                // Taken even if it turns out wrong; the next expect step then looks at the
                // following frame.
                used_[i]             = true;
                const std::string &p = events_[i].bytes;
                if (s.kind == step::k_expect_frame && p != s.data)
                    fail("expected frame \"" + s.data + "\", got \"" + p + "\"");
                if (s.kind == step::k_expect_prefix && p.compare(0, s.data.size(), s.data) != 0)
                    fail("expected a frame starting \"" + s.data + "\", got \"" + p + "\"");
                return true;
            }
            break;
        }
        case step::k_expect_ack:
        case step::k_expect_nak: {
            skip_used();
            for (size_t i = first_unused_; i < events_.size(); i++) {
                // Stricter than the frame steps: apart from EOT, the next untaken event must be
                // the wanted one. If a frame comes before the ACK, the frame is taken and reported
                // as "expected ACK, got frame".
                if (used_[i] || events_[i].kind == event::eot)
                    continue;
                used_[i]             = true;
                event::kind_t want = s.kind == step::k_expect_ack ? event::ack : event::nak;
                if (events_[i].kind != want)
                    fail(std::string("expected ") + kind_name(want) + ", got " + kind_name(events_[i].kind));
                return true;
            }
            break;
        }
        case step::k_expect_bytes:
            // Has its own position in the raw input, apart from the events: bytes matched here are
            // still parsed and acknowledged as frames, and frames taken by other steps are not
            // skipped.
            if (raw_.size() - raw_cursor_ >= s.data.size()) {
                std::string got = raw_.substr(raw_cursor_, s.data.size());
                raw_cursor_ += s.data.size();
                if (got != s.data)
                    fail("expected bytes " + wire::hex(s.data) + ", got " + wire::hex(got));
                return true;
            }
            break;
        case step::k_send:
            write_frame(s.data);
            return true;
        case step::k_send_bad:
            /* A frame corrupted on the line: a NAK brings the good one. */
            last_frame_ = wire::frame(s.data);
            out(wire::bad_frame(s.data));
            return true;
        case step::k_send_raw:
            out(s.data);
            return true;
        case step::k_withhold:
            withhold_ += s.n;
            return true;
        case step::k_nak_frames:
            nak_frames_ += s.n;
            return true;
        case step::k_split:
            split_     = s.sizes;
            split_gap_ = s.n;
            return true;
        case step::k_coalesce:
            // Sends what an unfinished earlier count still holds, so it is not mixed into the new
            // group.
            if (!coalesced_.empty())
                flush_coalesced();
            coalesce_ = s.n;
            return true;
        case step::k_pause:
            // Returns directly, since reaching the deadline is the aim here and not a time-out.
            return now_ms() >= s.deadline;
        case step::k_silence:
            silent_ = s.n != 0;
            return true;
        case step::k_bad_lrc:
            bad_lrc_ += s.n;
            return true;
        case step::k_disconnect:
            if (link_ && link_->connected()) {
                link_->drop();
                inbuf_.clear();
                record(event::disconnected, "");
            }
            return true;
        case step::k_reconnect:
            // Does not wait; round() tries again after each poll until the deadline.
            if (link_ && link_->accept(0)) {
                if (!link_->connected())
                    return false;
                connects_++;
                record(event::connected, "");
                return true;
            }
            break;
        case step::k_call:
            s.fn(*this);
            return true;
    }
    // Reached by steps that are still waiting. A wait of 0 therefore gives one try before the
    // error.
    if (now_ms() >= s.deadline) {
        // In the order of kind_t; the blanks belong to kinds that do not time out.
        static const char *const names[] = {"frame", "frame", "frame", "ACK", "NAK", "bytes", "", "", "", "", "",
                                            "",      "",      "",      "",    "",    "",      "reconnect", ""};
        fail(std::string("time-out waiting for ") + names[s.kind] +
             (s.data.empty() ? "" : " \"" + s.data + "\""));
        return true;
    }
    return false;
}

bool dev_peer::run_steps()
{
    bool progressed = false;
    while (!steps_.empty()) {
        step &s = *steps_.front();
        // Set when the step reaches the head, so the time that earlier steps took is not charged
        // to it.
        if (s.deadline < 0)
            s.deadline = now_ms() + s.wait_ms;
        in_step_ = true;
        bool done = try_step(s);
        in_step_  = false;
        // Strictly in order: a waiting step holds back the ones behind it, even those that could
        // run at once.
        if (!done)
            break;
        steps_.pop_front();
        progressed = true;
    }
    // Wakes wait_done(), whose condition is an empty queue.
    if (progressed)
        cv_.notify_all();
    return progressed;
}

// One turn of the peer: run what is due, work out how long to sleep, poll without the lock, then
// read the input and run what it made ready. It is the same whether called by the thread or by a
// test through poll().
void dev_peer::round(int wait_ms)
{
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        run_steps();
        // Takes the first connection unasked and later ones with auto_accept_. If a reconnect step
        // is at the head, accepting is left to it, or the step would miss the connection it waits
        // for.
        if (link_ && !link_->connected() && (connects_ == 0 || auto_accept_) &&
            (steps_.empty() || steps_.front()->kind != step::k_reconnect) && link_->accept(0) && link_->connected()) {
            connects_++;
            record(event::connected, "");
            cv_.notify_all();
        }
        run_timers();
        run_ack_waits();
        // The sleep ends at the nearest deadline: asked for 50 ms with a timer due in 12, it lasts
        // 12; something overdue makes it 0.
        if (!awaiting_ack_.empty())
            wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait_ms, awaiting_ack_.front().first - now_ms())));
        if (!steps_.empty() && steps_.front()->deadline >= 0) {
            int64_t left = steps_.front()->deadline - now_ms();
            wait_ms      = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait_ms, left)));
        }
        for (const auto &t : timers_)
            wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait_ms, t.first - now_ms())));
    }
    int lfd = -1;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // While no connection may be taken, the listener is left out of the poll: a waiting client
        // would make it return at once each time and the loop would spin.
        bool want = link_ && (link_->connected() || connects_ == 0 || auto_accept_ ||
                              (!steps_.empty() && steps_.front()->kind == step::k_reconnect));
        lfd       = want ? link_->wait_fd() : -1;
        // Kept short because set_auto_accept() does not write to the wake pipe.
        if (!want)
            wait_ms = std::min(wait_ms, 50);
    }
    pollfd p[2];
    nfds_t n = 0;
    // If the pipe could not be made, this is -1 and poll() ignores it.
    p[n++]   = {wake_[0], POLLIN, 0};
    if (lfd != -1)
        p[n++] = {lfd, POLLIN, 0};
    else if (link_ && link_->connected())
        wait_ms = std::min(wait_ms, 2); /* a link without an fd is polled in ticks */
    ::poll(p, n, wait_ms);
    char drain[64];
    // Empties the pipe, so that many wake-ups cost one turn.
    while (::read(wake_[0], drain, sizeof(drain)) > 0) {
    }
    // The lock was free during the poll, so the link is checked again below.
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (link_ && link_->connected()) {
        // Reads until nothing is left. With TLS this matters: bytes already decrypted inside
        // OpenSSL do not make the descriptor readable, and would wait for the next data.
        for (;;) {
            std::string b;
            long        r = link_->read(&b);
            if (r > 0) {
                on_bytes(b);
                continue;
            }
            if (r == 0) {
                // Does nothing more for links that closed themselves on seeing the end.
                link_->drop();
                lost_link();
            }
            break;
        }
    }
    // Runs again so that answers to what was just read leave now and not after the next poll.
    run_steps();
    run_timers();
    cv_.notify_all();
}

void dev_peer::start()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // A second start() changes nothing. The new thread waits for mu_ until this call returns.
    if (running_)
        return;
    running_ = true;
    stop_    = false;
    thr_     = std::thread([this] { run(); });
}

void dev_peer::run()
{
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> g(mu_);
            if (stop_)
                return;
        }
        // Called without the lock, so that other threads get in while it polls. 50 ms is the
        // longest a stop would go unseen without the wake pipe.
        round(50);
    }
}

void dev_peer::stop()
{
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        if (!running_)
            return;
        // The lock is given up before join(), because the thread needs it to see the flag and
        // finish. For the same reason a callback on the peer's thread must not call stop().
        stop_ = true;
    }
    if (wake_[1] != -1) {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    thr_.join();
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Cleared after the thread has ended, so start() can be used again.
    running_ = false;
}

void dev_peer::poll(int wait_ms)
{
    round(wait_ms);
}

bool dev_peer::wait_done(int wait_ms)
{
    std::unique_lock<std::recursive_mutex> g(mu_);
    // Without the thread the caller does the work itself, one round at a time.
    if (!running_) {
        int64_t until = now_ms() + wait_ms;
        while (!steps_.empty() && now_ms() < until) {
            // Unlocked for the round, which polls; holding mu_ through it would shut out other
            // threads.
            g.unlock();
            round(static_cast<int>(std::max<int64_t>(1, until - now_ms())));
            g.lock();
        }
        // True means that no step is left, also when some of them failed; errors() tells which.
        return steps_.empty();
    }
    return cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return steps_.empty(); });
}

bool dev_peer::wait_for_frames(size_t n, int wait_ms)
{
    // Counts all good frames since the start or the last clear_records(), refused and lost ones
    // included, not just those that arrive during the call.
    auto count = [&] { return frames_ >= n; };
    std::unique_lock<std::recursive_mutex> g(mu_);
    if (!running_) {
        int64_t until = now_ms() + wait_ms;
        while (!count() && now_ms() < until) {
            g.unlock();
            round(static_cast<int>(std::max<int64_t>(1, until - now_ms())));
            g.lock();
        }
        return count();
    }
    return cv_.wait_for(g, std::chrono::milliseconds(wait_ms), count);
}

// ---- records ----
std::vector<dev_peer::event> dev_peer::events()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // A copy, so the caller can go through it while the peer goes on recording.
    return events_;
}

std::vector<std::string> dev_peer::frames()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::vector<std::string> f;
    for (const auto &e : events_)
        if (e.kind == event::frame)
            f.push_back(e.bytes);
    return f;
}

std::string dev_peer::raw()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return raw_;
}

std::string dev_peer::written()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // What was handed to the link, after silence, coalescing and corruption had their say.
    return written_;
}

std::vector<std::string> dev_peer::errors()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return errors_;
}

size_t dev_peer::connects()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return connects_;
}

void dev_peer::clear_records()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    events_.clear();
    used_.clear();
    // The two positions point into the lists emptied here and must go back with them; otherwise
    // expect steps would skip new events. Frames not yet taken are forgotten, while queued steps
    // and the connection count stay.
    first_unused_ = 0;
    frames_       = 0;
    raw_.clear();
    raw_cursor_ = 0;
    written_.clear();
    errors_.clear();
}

} // namespace sim
