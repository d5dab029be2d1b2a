/*
 * Plays many client devices at once on one worker thread that polls their sockets. Public calls
 * run on the caller's thread: under mu_ they read or change a device's record or queue bytes, and
 * where a dial is wanted they write to a wake pipe so the loop looks again. The loop dials devices
 * that are due, completes TLS handshakes, collects input per device, cuts frames out of it and
 * queues the answers, which flush() sends as far as the socket takes them. Records are not removed
 * before destruction, so an index from add() stays valid.
 */
#include "sim/ipc_devices.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace sim {

// The fields are guarded by mu_. Each record sits behind a unique_ptr, so the raw pointers run()
// keeps across a poll stay good while add() grows the vector.
struct ipc_devices::dev {
    std::string              serial;
    int                      fd         = -1;
    SSL                     *ssl        = nullptr;
    bool                     handshaken = false;
    bool                     up         = false; // TCP (and TLS) up
    bool                     tls_failed = false;
    bool                     answer_hb  = true;
    bool                     silent     = false;
    // Input not yet cut into frames; a frame split over several reads waits here for its rest.
    std::string              in;
    // Output not yet taken by the socket. It may fill before the TLS handshake is done; flush()
    // holds it back until then.
    std::string              out;
    std::vector<std::string> frames;
    size_t                   hb = 0, sn = 0, connects = 0;
    // A value of 0 is due at once. dial() resets it to -1 before it tries, so one request gives
    // one attempt.
    int64_t                  redial_at = -1; // ms of steady clock, -1 none
    bool                     v6        = false;
    bool                     draining  = false; // dropped: half-closed, reading to the end
    uint16_t                 local_port = 0;
};

namespace {

constexpr char k_stx = 0x02, k_etx = 0x03, k_ack = 0x06;

// STX payload ETX LRC (XOR of the payload and the ETX).
std::string frame(const std::string &payload)
{
    // Starting from the ETX saves a separate step for it. For "HB": 03 ^ 48 ^ 42 = 09, so the
    // frame is 02 48 42 03 09.
    unsigned char l = static_cast<unsigned char>(k_etx);
    for (char c : payload)
        l ^= static_cast<unsigned char>(c);
    return std::string(1, k_stx) + payload + std::string(1, k_etx) + std::string(1, static_cast<char>(l));
}

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

ipc_devices::ipc_devices(uint16_t port, ipc_tls tls, std::string hello)
    : port_(port), tls_(std::move(tls)), hello_(std::move(hello))
{
    if (tls_.on) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        if (!tls_.ca_file.empty()) {
            SSL_CTX_load_verify_locations(ctx, tls_.ca_file.c_str(), nullptr);
            // Peer checking is switched on only with a CA to check against; a client context
            // otherwise completes the handshake without verifying the server.
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        }
        if (!tls_.cert_file.empty()) {
            SSL_CTX_use_certificate_chain_file(ctx, tls_.cert_file.c_str());
            SSL_CTX_use_PrivateKey_file(ctx, tls_.key_file.c_str(), SSL_FILETYPE_PEM);
        }
        ctx_ = ctx;
    }
    // The pipe lets another thread cut a running poll short. Both ends are non-blocking: the loop
    // reads until the pipe is empty, and a writer must not hang on a full pipe, which wakes the
    // loop anyway.
    if (pipe(wake_) == 0) {
        fcntl(wake_[0], F_SETFL, O_NONBLOCK);
        fcntl(wake_[1], F_SETFL, O_NONBLOCK);
    }
    // Started last, because run() uses ctx_ and wake_ without waiting for them.
    thr_ = std::thread([this] { run(); });
}

ipc_devices::~ipc_devices()
{
    // Set before the wake byte, so that the woken loop sees it. Should the write fail, the loop
    // still notices within its 200 ms poll limit.
    stop_ = true;
    if (write(wake_[1], "x", 1) < 0) {
    }
    // After the join no other thread works on the devices, so close_dev() can run here without the
    // lock and the pipe can be closed.
    thr_.join();
    for (auto &d : devs_)
        close_dev(*d);
    if (ctx_ != nullptr)
        SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
    close(wake_[0]);
    close(wake_[1]);
}

// Returns before the device is connected: the dial happens on the worker thread, so a caller that
// needs the link has to wait for connected().
size_t ipc_devices::add(const std::string &serial)
{
    std::lock_guard<std::mutex> g(mu_);
    auto d       = std::make_unique<dev>();
    d->serial    = serial;
    d->redial_at = 0;
    d->v6        = v6_;
    devs_.push_back(std::move(d));
    if (write(wake_[1], "x", 1) < 0) {
    }
    return devs_.size() - 1;
}

// Declares the lock and the reference d in the caller's scope, so the lock lasts until that scope
// ends. A bad index throws std::out_of_range from at().
#define WITH_DEV(idx) std::lock_guard<std::mutex> g(mu_); dev &d = *devs_.at(idx)

void ipc_devices::use_ipv6(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    v6_ = on;
}

void ipc_devices::set_heartbeats(size_t idx, bool answer)
{
    WITH_DEV(idx);
    d.answer_hb = answer;
}
void ipc_devices::set_silent(size_t idx, bool on)
{
    WITH_DEV(idx);
    d.silent = on;
}
// The bytes go out as they are, without framing, behind whatever is already queued. Before a TLS
// handshake completes they stay queued.
void ipc_devices::send_junk(size_t idx, const std::string &bytes)
{
    WITH_DEV(idx);
    d.out += bytes;
    flush(d);
}
void ipc_devices::drop(size_t idx)
{
    WITH_DEV(idx);
    hang_up(d);
}
void ipc_devices::reboot(size_t idx, int ms)
{
    {
        // The inner scope gives the lock back before the wake byte is written. The new dial waits
        // until the old connection has drained, since run() dials only while fd is -1.
        WITH_DEV(idx);
        hang_up(d);
        d.redial_at = steady_ms() + ms;
    }
    if (write(wake_[1], "x", 1) < 0) {
    }
}
// With TLS this turns true after the handshake, not after the TCP connect, and it turns false as
// soon as a hang-up begins.
bool ipc_devices::connected(size_t idx)
{
    WITH_DEV(idx);
    return d.up;
}
// Stays set once a handshake has failed; a later successful connection does not clear it.
bool ipc_devices::tls_failed(size_t idx)
{
    WITH_DEV(idx);
    return d.tls_failed;
}
size_t ipc_devices::heartbeats(size_t idx)
{
    WITH_DEV(idx);
    return d.hb;
}
size_t ipc_devices::serial_asks(size_t idx)
{
    WITH_DEV(idx);
    return d.sn;
}
// Counted at the TCP connect, so a connection whose TLS handshake then fails is included.
size_t ipc_devices::connects(size_t idx)
{
    WITH_DEV(idx);
    return d.connects;
}
uint16_t ipc_devices::local_port(size_t idx)
{
    WITH_DEV(idx);
    return d.local_port;
}
size_t ipc_devices::size()
{
    std::lock_guard<std::mutex> g(mu_);
    return devs_.size();
}
std::vector<std::string> ipc_devices::frames(size_t idx)
{
    WITH_DEV(idx);
    return d.frames;
}

// A clean hang-up: the device stops writing and reads to the end before it
// closes, so that nothing unread turns the close into a reset.
void ipc_devices::hang_up(dev &d)
{
    if (d.fd == -1 || d.draining)
        return;
    // The TLS close message must go out before the TCP write side is shut, or it could no longer
    // be sent.
    if (d.ssl != nullptr && d.handshaken)
        SSL_shutdown(d.ssl);
    shutdown(d.fd, SHUT_WR);
    d.draining = true;
    d.up       = false;
    d.out.clear();
}

// Also works on a device without a connection. It leaves redial_at alone, so a delay set by
// reboot() survives the close.
void ipc_devices::close_dev(dev &d)
{
    if (d.ssl != nullptr) {
        if (d.handshaken)
            SSL_shutdown(d.ssl);
        SSL_free(d.ssl);
        d.ssl = nullptr;
    }
    // SSL_set_fd() does not hand the descriptor over to the SSL object, so SSL_free() leaves it
    // open and it is closed here.
    if (d.fd != -1)
        close(d.fd);
    d.fd         = -1;
    d.up         = false;
    d.handshaken = false;
    d.draining   = false;
    // Half a frame from this connection must not be joined to the first bytes of the next one.
    d.in.clear();
    d.out.clear();
}

void ipc_devices::dial(dev &d)
{
    d.redial_at = -1;
    d.fd        = socket(d.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (d.fd < 0)
        return;
    sockaddr_storage ss{};
    socklen_t        sl = 0;
    if (d.v6) {
        auto *s6      = reinterpret_cast<sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port   = htons(port_);
        s6->sin6_addr   = in6addr_loopback;
        sl              = sizeof(sockaddr_in6);
    } else {
        auto *s4            = reinterpret_cast<sockaddr_in *>(&ss);
        s4->sin_family      = AF_INET;
        s4->sin_port        = htons(port_);
        s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sl                  = sizeof(sockaddr_in);
    }
    // A blocking connect on loopback is immediate; the socket is then
    // switched to non-blocking.
    if (connect(d.fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0) {
        close(d.fd);
        d.fd = -1;
        return;
    }
    int one = 1;
    setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Needed before any read: on_readable() reads until nothing is left while holding mu_, and a
    // blocking socket would stop every device and caller there.
    fcntl(d.fd, F_SETFL, O_NONBLOCK);
    sockaddr_storage la{};
    socklen_t        ll = sizeof(la);
    // The kernel chose the local port during connect, so it has to be asked for.
    getsockname(d.fd, reinterpret_cast<sockaddr *>(&la), &ll);
    d.local_port = ntohs(la.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&la)->sin6_port
                                                  : reinterpret_cast<sockaddr_in *>(&la)->sin_port);
    d.connects++;
    if (ctx_ != nullptr) {
        d.ssl = SSL_new(static_cast<SSL_CTX *>(ctx_));
        SSL_set_fd(d.ssl, d.fd);
        SSL_set_tlsext_host_name(d.ssl, "localhost");
        d.handshaken = false;
    } else {
        d.up = true;
    }
    // On plain TCP the greeting leaves now; with TLS it stays queued and the flush after the
    // handshake sends it.
    d.out += hello_;
    flush(d);
}

// Sends from the front of the queue and erases just what was taken. If 10 of 25 bytes are accepted
// and the next write would block, 15 remain and run() asks poll for writability.
void ipc_devices::flush(dev &d)
{
    if (d.fd == -1 || d.out.empty() || (d.ssl != nullptr && !d.handshaken))
        return;
    while (!d.out.empty()) {
        long n;
        if (d.ssl != nullptr)
            n = SSL_write(d.ssl, d.out.data(), static_cast<int>(d.out.size()));
        else
            n = ::send(d.fd, d.out.data(), d.out.size(), MSG_NOSIGNAL);
        // No error is reported from here; a lost connection is detected when on_readable() reads.
        if (n <= 0)
            return;
        d.out.erase(0, static_cast<size_t>(n));
    }
}

void ipc_devices::handle(dev &d, const std::string &payload)
{
    // Recorded before the silence check, so frames() also shows what a silent device received.
    d.frames.push_back(payload);
    if (d.silent)
        return;
    std::string reply;
    if (payload == "SN?") {
        d.sn++;
        reply = frame("SN=" + d.serial);
    } else if (payload == "HB") {
        // A withheld heartbeat answer withholds the ACK too, and the frame is not counted in hb.
        if (!d.answer_hb)
            return;
        d.hb++;
        reply = frame("HB=OK");
    }
    // ACK and answer are queued as one piece. For "HB" that is 06 02 48 42 3D 4F 4B 03 30; a frame
    // with no special answer gets the single 06.
    d.out += std::string(1, k_ack) + reply;
    flush(d);
}

// Moves a device on according to its state: a draining one discards input until the end, a TLS one
// first finishes its handshake, and an established one reads everything available and then handles
// the complete frames.
void ipc_devices::on_readable(dev &d)
{
    if (d.draining) {
        char    sink[4096];
        ssize_t n;
        while ((n = ::recv(d.fd, sink, sizeof(sink), 0)) > 0) {
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            close_dev(d);
        return;
    }
    if (d.ssl != nullptr && !d.handshaken) {
        int r = SSL_connect(d.ssl);
        if (r == 1) {
            d.handshaken = true;
            d.up         = true;
            // Sends what was queued during the handshake. Control then falls through to the read
            // loop, because the SSL object may already hold application data that poll cannot see
            // on the socket.
            flush(d);
        } else {
            int e = SSL_get_error(d.ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                d.tls_failed = true;
                ERR_clear_error();
                close_dev(d);
            }
            return;
        }
    }
    char buf[4096];
    for (;;) {
        long n;
        if (d.ssl != nullptr)
            n = SSL_read(d.ssl, buf, sizeof(buf));
        else
            n = ::recv(d.fd, buf, sizeof(buf), 0);
        if (n > 0) {
            d.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        bool gone;
        if (d.ssl != nullptr) {
            int e = SSL_get_error(d.ssl, static_cast<int>(n));
            gone  = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
            if (gone && !d.up)
                d.tls_failed = true;
            ERR_clear_error();
        } else {
            gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (gone) {
            close_dev(d);
            return;
        }
        break;
    }
    // Frames: STX payload ETX LRC; anything else outside a frame is skipped.
    for (;;) {
        // With 06 02 48 42 03 09 buffered, stx is 1 and etx is 4; the byte after the ETX is
        // present, so the payload is "HB" and six bytes are removed. Without that last byte the
        // data is kept from the STX on.
        size_t stx = d.in.find(k_stx);
        if (stx == std::string::npos) {
            d.in.clear();
            return;
        }
        size_t etx = d.in.find(k_etx, stx + 1);
        if (etx == std::string::npos || etx + 1 >= d.in.size()) {
            d.in.erase(0, stx);
            return;
        }
        std::string payload = d.in.substr(stx + 1, etx - stx - 1);
        d.in.erase(0, etx + 2);
        handle(d, payload);
    }
}

void ipc_devices::run()
{
    std::vector<pollfd> pfds;
    std::vector<dev *>  who;
    while (!stop_) {
        pfds.clear();
        who.clear();
        // The pipe takes slot 0, with a null entry in who, so that both vectors share the same
        // index.
        pfds.push_back({wake_[0], POLLIN, 0});
        who.push_back(nullptr);
        int timeout = 200;
        {
            std::lock_guard<std::mutex> g(mu_);
            int64_t                     now = steady_ms();
            for (auto &dp : devs_) {
                dev &d = *dp;
                if (d.fd == -1 && d.redial_at >= 0) {
                    if (d.redial_at <= now)
                        dial(d);
                    else
                        timeout = std::min<int>(timeout, static_cast<int>(d.redial_at - now));
                }
                if (d.fd == -1)
                    continue;
                short ev = POLLIN;
                // Writability is asked for only when something waits to be written; an idle socket
                // is nearly always writable, and poll would return at once on every round.
                if (!d.draining && (!d.out.empty() || (d.ssl != nullptr && !d.handshaken)))
                    ev |= POLLOUT;
                pfds.push_back({d.fd, ev, 0});
                who.push_back(&d);
            }
            // A TLS device starts its handshake at once.
            for (auto &dp : devs_)
                if (dp->ssl != nullptr && !dp->handshaken && dp->fd != -1 && !dp->draining)
                    on_readable(*dp);
        }
        // Polls without the lock, so that public calls can go ahead meanwhile.
        int n = poll(pfds.data(), pfds.size(), timeout);
        if (n <= 0)
            continue;
        char sink[64];
        while (read(wake_[0], sink, sizeof(sink)) > 0) {
        }
        std::lock_guard<std::mutex> g(mu_);
        for (size_t i = 1; i < pfds.size(); i++) {
            dev &d = *who[i];
            // A handshake step above can close a device after its pollfd was built. Its fd is then
            // -1 and the stale result is skipped.
            if (d.fd != pfds[i].fd)
                continue;
            if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))
                on_readable(d);
            // fd is tested again because the read just before may have closed the device.
            if (d.fd != -1 && !d.draining && (pfds[i].revents & POLLOUT)) {
                if (d.ssl != nullptr && !d.handshaken)
                    on_readable(d);
                flush(d);
            }
        }
    }
}

} // namespace sim
