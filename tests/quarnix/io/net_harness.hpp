// Shared pieces of the TCP-based tests: event recorders for connections and
// listeners on a loop run in the test thread, and plain blocking sockets as
// the peers on the other end.
#ifndef QUARNIX_TESTS_IO_NET_HARNESS_HPP
#define QUARNIX_TESTS_IO_NET_HARNESS_HPP

#include <gtest/gtest.h>

#include <quarnix/io.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nettest {

// Record of one connection. conn_cb gets the struct's address as its callback argument, so a conn
// must stay at one address and outlive its io's events.
struct conn {
    M_io_t                                    *io = nullptr;
    std::vector<M_event_type_t>                events;
    std::string                                data;
    // When false, conn_cb leaves incoming bytes unread, so a test can let them pile up or read
    // them itself.
    bool                                       auto_read = true;
    // Runs last in conn_cb, after the event is recorded and the automatic read is done, so the
    // hook sees data up to date.
    std::function<void(conn &, M_event_type_t)> on_event;

    size_t count(M_event_type_t t) const
    {
        size_t n = 0;
        for (auto e : events)
            n += e == t ? 1 : 0;
        return n;
    }
    // Either final event counts, so a wait on this also ends when the connection fails.
    bool down() const { return count(M_EVENT_TYPE_DISCONNECTED) + count(M_EVENT_TYPE_ERROR) > 0; }
};

// Drains the connection: each pass appends what was read, and the first status other than success
// ends the loop, be it "would block", a disconnect or an error. The status itself is dropped.
inline void read_all(conn &c)
{
    unsigned char buf[8192];
    for (;;) {
        size_t       got = 0;
        M_io_error_t err = M_io_read(c.io, buf, sizeof(buf), &got);
        if (err != M_IO_ERROR_SUCCESS)
            break;
        c.data.append(reinterpret_cast<char *>(buf), got);
    }
}

inline void conn_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    auto *c = static_cast<conn *>(arg);
    c->events.push_back(type);
    if (type == M_EVENT_TYPE_READ && c->auto_read)
        read_all(*c);
    if (c->on_event)
        c->on_event(*c, type);
}

struct server {
    M_event_t                         *loop = nullptr;
    M_io_t                            *listener = nullptr;
    std::vector<std::unique_ptr<conn>> accepted;
    bool                               auto_read = true;
    std::function<void(conn &)>        on_accept; // before the connection joins the loop

    // Destroys the accepted connections.
    void drop_accepted()
    {
        // The io goes before its conn is freed, because conn_cb holds a pointer to that conn.
        for (auto &c : accepted)
            M_io_destroy(c->io);
        accepted.clear();
    }
    // Destroys the accepted connections and the listener.
    void close()
    {
        drop_accepted();
        M_io_destroy(listener);
        // Cleared so that the destructor, which calls close() again, does not destroy the same
        // listener twice.
        listener = nullptr;
    }

    ~server() { close(); }
};

inline void server_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *s = static_cast<server *>(arg);
    if (type != M_EVENT_TYPE_ACCEPT)
        return;
    M_io_t *nio = nullptr;
    // One ACCEPT event may stand for several pending connections, so accept until it stops
    // succeeding.
    while (M_io_accept(&nio, io) == M_IO_ERROR_SUCCESS) {
        auto c       = std::make_unique<conn>();
        c->io        = nio;
        c->auto_read = s->auto_read;
        // Lets a test set on_event or change auto_read before the first event can reach conn_cb.
        if (s->on_accept)
            s->on_accept(*c);
        // The pointer stays valid after the move below: moving a unique_ptr, or growing the
        // vector, leaves the conn itself in place.
        M_event_add(e, nio, conn_cb, c.get());
        s->accepted.push_back(std::move(c));
    }
}

// Runs the loop in short slices until the predicate holds or the limit passes
// (by default a deadline far above what a loaded machine needs).
inline bool run_until(M_event_t *e, const std::function<bool()> &pred, uint64_t limit_ms = 30000)
{
    auto start = std::chrono::steady_clock::now();
    // The predicate is tried before the clock, so a condition that came true in the last slice
    // still passes. The limit is looked at between slices and may be overrun by one slice.
    while (!pred()) {
        auto el = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (static_cast<uint64_t>(el.count()) > limit_ms)
            return false;
        M_event_loop(e, 10);
    }
    return true;
}

inline uint64_t elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Probes by binding to the IPv6 loopback, since a system can offer the socket family while having
// no such address; then only bind fails.
inline bool have_ipv6()
{
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    struct sockaddr_in6 a = {};
    a.sin6_family         = AF_INET6;
    a.sin6_addr           = in6addr_loopback;
    bool ok               = bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

// Accepts numeric addresses only, IPv4 tried first and then IPv6. On success *len is the size for
// the family found, which connect and bind need; on failure it is left alone.
inline bool fill_addr(const char *ip, uint16_t port, struct sockaddr_storage *ss, socklen_t *len)
{
    *ss      = {};
    auto *s4 = reinterpret_cast<struct sockaddr_in *>(ss);
    if (inet_pton(AF_INET, ip, &s4->sin_addr) == 1) {
        s4->sin_family = AF_INET;
        s4->sin_port   = htons(port);
        *len           = sizeof(*s4);
        return true;
    }
    auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET6, ip, &s6->sin6_addr) == 1) {
        s6->sin6_family = AF_INET6;
        s6->sin6_port   = htons(port);
        *len            = sizeof(*s6);
        return true;
    }
    return false;
}

// A plain blocking socket connected to ip:port, or -1.
inline int raw_connect(const char *ip, uint16_t port)
{
    struct sockaddr_storage ss;
    socklen_t               len = 0;
    if (!fill_addr(ip, port, &ss, &len))
        return -1;
    int s = socket(ss.ss_family, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A plain listening socket; *port receives the chosen port.
inline int raw_listen(const char *ip, int backlog, uint16_t *port)
{
    struct sockaddr_storage ss;
    socklen_t               len = 0;
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    if (!fill_addr(ip, 0, &ss, &len))
        return -1;
    int s = socket(ss.ss_family, SOCK_STREAM, 0);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&ss), len) != 0 || listen(s, backlog) != 0) {
        close(s);
        return -1;
    }
    struct sockaddr_storage got;
    socklen_t               glen = sizeof(got);
    getsockname(s, reinterpret_cast<struct sockaddr *>(&got), &glen);
    *port = ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6 *>(&got)->sin6_port
                                            : reinterpret_cast<struct sockaddr_in *>(&got)->sin_port);
    return s;
}

inline void send_all(int s, const std::string &bytes)
{
    // send may take only part of the data, so the rest is offered again from off. MSG_NOSIGNAL
    // makes a closed peer an error return instead of a SIGPIPE; an error ends the sending without
    // a report.
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t r = send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (r <= 0)
            return;
        off += static_cast<size_t>(r);
    }
}

inline uint16_t sock_port(const struct sockaddr_storage &ss)
{
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const struct sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_port);
}

// The descriptor of this process's socket with these local and peer ports.
inline int find_socket(uint16_t local_port, uint16_t peer_port)
{
    for (int fd = 0; fd < 4096; fd++) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        struct sockaddr_storage l, p;
        socklen_t               ll = sizeof(l), pl = sizeof(p);
        // A listening socket has no peer, so getpeername fails and it is passed over.
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&l), &ll) != 0 ||
            getpeername(fd, reinterpret_cast<struct sockaddr *>(&p), &pl) != 0)
            continue;
        // Both ports must match, as both ends may live in this process: with a server on 5000 and
        // a client on 40000, (5000, 40000) finds the accepted end and (40000, 5000) the client's.
        if (sock_port(l) == local_port && sock_port(p) == peer_port)
            return fd;
    }
    return -1;
}

inline int sockopt(int fd, int level, int name)
{
    // Stays -1 when getsockopt fails.
    int       v   = -1;
    socklen_t len = sizeof(v);
    getsockopt(fd, level, name, &v, &len);
    return v;
}

} // namespace nettest

#endif
