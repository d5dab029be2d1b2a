// The simulated Equinox terminal's listening end (see epe_sim.hpp): loopback
// TCP, or TLS served by OpenSSL, with the ways a terminal closes a
// keep-alive connection of its own accord.
#include "sim/epe_sim.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace sim {

namespace {

// Steady time, so a change of the system clock cannot shorten or stretch the deadline in write().
int64_t mono_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void set_opt(int fd, int level, int name, int value)
{
    setsockopt(fd, level, name, &value, sizeof(value));
}

} // namespace

// Binds to port 0, so the system picks a free one, and getsockname() reads it back; port_ is set
// only if bind and listen both succeed. A certificate creates ctx_, and a null ctx_ is what makes
// later connections plain TCP.
epe_listen_link::epe_listen_link(const std::string &cert, const std::string &key)
{
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    set_opt(lfd_, SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && ::listen(lfd_, 8) == 0) {
        socklen_t l = sizeof(a);
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
    }
    if (!cert.empty()) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    }
}

epe_listen_link::~epe_listen_link()
{
    drop();
    if (lfd_ != -1)
        ::close(lfd_);
    if (ctx_ != nullptr)
        SSL_CTX_free(ctx_);
}

// Holds one connection at a time: while one is open this returns true at once, and further hosts
// wait in the listen queue.
bool epe_listen_link::accept(int wait_ms)
{
    if (fd_ != -1)
        return true;
    pollfd p{lfd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0)
        return false;
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1)
        return false;
    set_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (ctx_ != nullptr) {
        // The accepted socket is still blocking, so SSL_accept() can be called once; the 5 second
        // limits keep a silent peer from blocking it for good. Non-blocking mode is set only after
        // the handshake.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd);
        if (SSL_accept(ssl_) != 1) {
            ERR_clear_error();
            SSL_free(ssl_);
            ssl_ = nullptr;
            ::close(fd);
            // fd_ is still -1, so a failed handshake looks to the caller like no connection at
            // all.
            return false;
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    return true;
}

// Returns the byte count, -1 when nothing can be read yet, and 0 when the connection is closed or
// broken. At most 4096 bytes come per call, and out is replaced only when there are some.
long epe_listen_link::read(std::string *out)
{
    if (fd_ == -1)
        return 0;
    char buf[4096];
    if (ssl_ == nullptr) {
        ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
        if (r > 0) {
            out->assign(buf, static_cast<size_t>(r));
            return r;
        }
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : 0;
    }
    int r = SSL_read(ssl_, buf, sizeof(buf));
    if (r > 0) {
        out->assign(buf, static_cast<size_t>(r));
        return r;
    }
    int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? -1 : 0;
}

bool epe_listen_link::write(const std::string &b)
{
    if (fd_ == -1)
        return false;
    size_t  off   = 0;
    // One deadline for the whole text, not for each piece. On false, part of it may already have
    // been sent.
    int64_t until = mono_ms() + 5000;
    while (off < b.size()) {
        short want = POLLOUT;
        if (ssl_ == nullptr) {
            ssize_t w = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
        } else {
            // After a "want" error off is unchanged, so the retry passes the same data and length,
            // as OpenSSL expects by default.
            int w = SSL_write(ssl_, b.data() + off, static_cast<int>(b.size() - off));
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            int e = SSL_get_error(ssl_, w);
            ERR_clear_error();
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
                return false;
            // TLS may have to read before it can write, so the poll waits for whichever direction
            // OpenSSL named.
            want = e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        }
        if (mono_ms() > until)
            return false;
        pollfd p{fd_, want, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

void epe_listen_link::drop()
{
    close_as(epe_close::notify_fin);
}

bool epe_listen_link::write_and_close(const std::string &bytes, epe_close how)
{
    if (how != epe_close::notify_with_answer) {
        bool ok = write(bytes);
        close_as(how);
        return ok;
    }
    // Held back until the close_notify is written too, so that both leave
    // in one segment.
    if (fd_ != -1)
        set_opt(fd_, IPPROTO_TCP, TCP_CORK, 1);
    // The cork keeps a partial segment back until it is removed, after SSL_shutdown() has added
    // the close_notify.
    bool ok = write(bytes);
    if (ssl_ != nullptr) {
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    if (fd_ != -1)
        set_opt(fd_, IPPROTO_TCP, TCP_CORK, 0);
    // The close_notify is already out, so the socket is closed as fin, which does not call
    // SSL_shutdown() again.
    close_as(epe_close::fin);
    return ok;
}

// Does nothing without a connection, so repeated closes are harmless. On plain TCP notify_fin and
// fin come to the same.
void epe_listen_link::close_as(epe_close how)
{
    if (fd_ == -1)
        return;
    if (ssl_ != nullptr) {
        // notify_fin: close_notify first; fin and rst: none (SSL_free
        // alone sends nothing).
        if (how == epe_close::notify_fin || how == epe_close::notify_with_answer)
            SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
    }
    if (how == epe_close::rst) {
        // Lingering on with a time of 0 makes close() send a reset instead of a FIN and discard
        // unsent data.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(fd_);
    fd_ = -1;
}

std::string epe_listen_link::describe() const
{
    return std::string(ctx_ != nullptr ? "tls" : "tcp") + " 127.0.0.1:" + std::to_string(port_);
}

} // namespace sim
