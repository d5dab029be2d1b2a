// TCP layer against real sockets on loopback (system-chosen ports), on both
// wait back ends.
#include "net_harness.hpp"
#include "fd_flood.hpp"

#include "quarnix/io/net/m_io_net_int.hpp"

#include <quarnix/base/m_mem.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdio>

using namespace nettest;

namespace {

TEST(IoNet, LiteralsFamiliesAndUtilities)
{
    // The host must be a complete address literal: a name, a missing part or a trailing space is
    // refused, as is port 0. ANY takes the family of the literal, and a family that contradicts it
    // is refused.
    struct {
        const char     *host;
        uint16_t        port;
        M_io_net_type_t type;
        int             expect; // 0 = refused, else the resulting type
    } cases[] = {
        { "::1", 80, M_IO_NET_IPV6, M_IO_NET_IPV6 },
        { "::1", 80, M_IO_NET_ANY, M_IO_NET_IPV6 },
        { "::1", 80, M_IO_NET_IPV4, 0 },
        { "127.0.0.1", 80, M_IO_NET_ANY, M_IO_NET_IPV4 },
        { "127.0.0.1", 80, M_IO_NET_IPV6, 0 },
        { "127.0.0.1", 0, M_IO_NET_ANY, 0 },
        { "", 80, M_IO_NET_ANY, 0 },
        { nullptr, 80, M_IO_NET_ANY, 0 },
        { "localhost", 80, M_IO_NET_ANY, 0 },
        { "1.2.3", 80, M_IO_NET_ANY, 0 },
        { "1.2.3.4 ", 80, M_IO_NET_ANY, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host == nullptr ? "(null)" : c.host);
        M_io_t *io = M_io_netraw_client_create(c.host, c.port, c.type);
        if (c.expect == 0) {
            EXPECT_EQ(io, nullptr);
            continue;
        }
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(M_io_net_get_type(io), c.expect);
        EXPECT_STREQ(M_io_net_get_host(io), c.host);
        EXPECT_EQ(M_io_net_get_port(io), c.port);
        EXPECT_EQ(M_io_net_get_connect_timeout_ms(io), 10000u);
        // Creating the object only records the target; connecting starts when it is added to a
        // loop or through a blocking connect.
        EXPECT_EQ(M_io_get_state(io), M_IO_STATE_INIT);
        M_io_destroy(io);
    }

    unsigned char bin[16];
    size_t        len = 0;
    EXPECT_TRUE(M_io_net_ipaddr_to_bin(bin, 16, "10.1.2.3", &len));
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(memcmp(bin, "\x0a\x01\x02\x03", 4), 0);
    EXPECT_TRUE(M_io_net_ipaddr_to_bin(bin, 16, "::1", &len));
    EXPECT_EQ(len, 16u);
    EXPECT_FALSE(M_io_net_ipaddr_to_bin(bin, 15, "10.1.2.3", &len));
    EXPECT_FALSE(M_io_net_ipaddr_to_bin(bin, 16, "", &len));
    EXPECT_FALSE(M_io_net_ipaddr_to_bin(bin, 16, "10.1.2.3", nullptr));

    char text[40];
    EXPECT_TRUE(M_io_net_bin_to_ipaddr(text, 16, reinterpret_cast<const unsigned char *>("\x0a\x01\x02\x03"), 4));
    EXPECT_STREQ(text, "10.1.2.3");
    EXPECT_FALSE(M_io_net_bin_to_ipaddr(text, 15, reinterpret_cast<const unsigned char *>("\x0a\x01\x02\x03"), 4));
    M_io_net_ipaddr_to_bin(bin, 16, "2001:db8::5", &len);
    EXPECT_FALSE(M_io_net_bin_to_ipaddr(text, 39, bin, 16));
    EXPECT_TRUE(M_io_net_bin_to_ipaddr(text, 40, bin, 16));
    EXPECT_STREQ(text, "2001:db8::5");

    // Settings: defaults, the 0 ms connect time-out, and a record whose
    // connect time-out of 0 never means "wait forever".
    M_io_net_settings_t s;
    // Filled with ones first, so that a checked field which the defaults did not set would not
    // pass by being zero already.
    M_mem_set(&s, 0xff, sizeof(s));
    M_io_net_settings_set_default(&s);
    EXPECT_EQ(s.connect_timeout_ms, 10000u);
    EXPECT_EQ(s.disconnect_timeout_ms, 10000u);
    EXPECT_EQ(s.connect_failover_ms, 100u);
    EXPECT_EQ(s.ka_enable, 0u);
    EXPECT_EQ(s.nagle_enable, 0u);
    M_io_t *io = M_io_netraw_client_create("127.0.0.1", 1, M_IO_NET_ANY);
    // The two ways to pass 0 differ: the single setter turns it into 10 ms, while a settings
    // record with 0, as below, falls back to the default of 10000 ms.
    EXPECT_TRUE(M_io_net_set_connect_timeout_ms(io, 0));
    EXPECT_EQ(M_io_net_get_connect_timeout_ms(io), 10u);
    s.connect_timeout_ms = 0;
    EXPECT_TRUE(M_io_net_set_settings(io, &s));
    EXPECT_EQ(M_io_net_get_connect_timeout_ms(io), 10000u);
    M_io_destroy(io);
    // The setters and getters are called with a null object too and answer false, null or 0.
    EXPECT_FALSE(M_io_net_set_nagle(nullptr, true));
    EXPECT_EQ(M_io_net_get_host(nullptr), nullptr);
    EXPECT_EQ(M_io_net_get_type(nullptr), 0);

    EXPECT_EQ(M_io_net_server_create(nullptr, 0, nullptr, M_IO_NET_ANY), M_IO_ERROR_INVALID);
    M_io_t *l = nullptr;
    EXPECT_EQ(M_io_net_server_create(&l, 0, "::1", M_IO_NET_IPV4), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_net_server_create(&l, 0, "127.0.0.1", M_IO_NET_IPV6), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_net_server_create(&l, 0, "not-an-address", M_IO_NET_ANY), M_IO_ERROR_INVALID);
    // None of the refused calls has touched the output pointer.
    EXPECT_EQ(l, nullptr);
    char *fqdn = M_io_net_get_fqdn();
    EXPECT_NE(fqdn, nullptr);
    // The name is handed over to the caller, who frees it.
    M_free(fqdn);
}

// Runs its tests once for each wait back end. The parameter is the flag word given to
// M_event_create, where 0 selects epoll and NON_SCALABLE selects poll.
class IoNetLoop : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { loop = M_event_create(GetParam()); }
    void TearDown() override { M_event_destroy(loop); }

    // A listener on the loop; false when the address family is missing here.
    bool listen_on(server &s, const char *bind_ip, M_io_net_type_t type)
    {
        s.loop = loop;
        if (M_io_net_server_create(&s.listener, 0, bind_ip, type) != M_IO_ERROR_SUCCESS)
            return false;
        EXPECT_EQ(M_io_get_state(s.listener), M_IO_STATE_LISTENING);
        EXPECT_NE(M_io_net_get_port(s.listener), 0);
        // The loop keeps the address of s as callback argument, so the server object must not move
        // while its listener is on the loop.
        return M_event_add(loop, s.listener, server_cb, &s);
    }

    M_event_t *loop = nullptr;
};

TEST_P(IoNetLoop, ConnectAcceptExchangeAcrossFamilies)
{
    // A null or an empty bind address both stand for any address; with type ANY such a listener
    // serves IPv4 and IPv6 clients alike. The peer_type column is the family expected on the
    // accepted side, which can differ from the listener's type.
    struct {
        const char     *bind_ip;
        M_io_net_type_t ltype;
        const char     *client_ip;
        M_io_net_type_t peer_type;
        bool            needs_v6;
    } cases[] = {
        { "127.0.0.1", M_IO_NET_IPV4, "127.0.0.1", M_IO_NET_IPV4, false },
        { "::1", M_IO_NET_IPV6, "::1", M_IO_NET_IPV6, true },
        // A v4 peer on a dual-stack listener reads as plain dotted IPv4.
        { nullptr, M_IO_NET_ANY, "127.0.0.1", M_IO_NET_IPV4, false },
        { "", M_IO_NET_ANY, "::1", M_IO_NET_IPV6, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.client_ip);
        // Rows that need IPv6 are skipped on a machine without it; the IPv4 rows still run.
        if (c.needs_v6 && !have_ipv6())
            continue;
        server s;
        ASSERT_TRUE(listen_on(s, c.bind_ip, c.ltype));
        uint16_t port = M_io_net_get_port(s.listener);

        conn cl;
        cl.io = M_io_netraw_client_create(c.client_ip, port, M_IO_NET_ANY);
        ASSERT_NE(cl.io, nullptr);
        cl.on_event = [](conn &x, M_event_type_t t) {
            if (t == M_EVENT_TYPE_CONNECTED)
                M_io_write(x.io, reinterpret_cast<const unsigned char *>("ping"), 4, nullptr);
        };
        ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
        s.on_accept = [](conn &x) {
            // Compares the data collected so far, so the answer goes out only when the whole
            // "ping" is there, even if it came in pieces.
            x.on_event = [](conn &y, M_event_type_t t) {
                if (t == M_EVENT_TYPE_READ && y.data == "ping")
                    M_io_write(y.io, reinterpret_cast<const unsigned char *>("pong"), 4, nullptr);
            };
        };
        // "pong" at the client proves both directions, since the server sends it only after it has
        // read "ping".
        ASSERT_TRUE(run_until(loop, [&] { return cl.data == "pong"; }));
        ASSERT_EQ(s.accepted.size(), 1u);
        M_io_t *a = s.accepted[0]->io;
        EXPECT_EQ(cl.count(M_EVENT_TYPE_CONNECTED), 1u);
        EXPECT_EQ(s.accepted[0]->count(M_EVENT_TYPE_CONNECTED), 1u);
        EXPECT_EQ(M_io_get_state(cl.io), M_IO_STATE_CONNECTED);
        // Client and server share one loopback address, so on the accepted side the peer address
        // and the local address are both the client_ip of the row.
        EXPECT_STREQ(M_io_net_get_ipaddr(a), c.client_ip);
        EXPECT_STREQ(M_io_net_get_server_ipaddr(a), c.client_ip);
        EXPECT_EQ(M_io_net_get_server_ipaddr(cl.io), nullptr);
        EXPECT_EQ(M_io_net_get_type(a), c.peer_type);
        // On an accepted connection the port is the listener's, while the peer's own port is the
        // ephemeral one.
        EXPECT_EQ(M_io_net_get_port(a), port);
        // The peer's port as a number in host order, as the client sees its own.
        EXPECT_NE(M_io_net_get_ephemeral_port(cl.io), 0);
        EXPECT_EQ(M_io_net_get_ephemeral_port(a), M_io_net_get_ephemeral_port(cl.io));
        M_io_destroy(cl.io);
    }
}

TEST_P(IoNetLoop, ReadIsDeliveredOnceUntilTheUserReads)
{
    server s;
    ASSERT_TRUE(listen_on(s, "127.0.0.1", M_IO_NET_IPV4));
    // Leaves arriving data unread until read_all is called, which is the condition under test.
    s.auto_read = false;
    int peer    = raw_connect("127.0.0.1", M_io_net_get_port(s.listener));
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(run_until(loop, [&] { return s.accepted.size() == 1 && s.accepted[0]->count(M_EVENT_TYPE_CONNECTED) == 1; }));
    conn &a = *s.accepted[0];

    send_all(peer, "first");
    ASSERT_TRUE(run_until(loop, [&] { return a.count(M_EVENT_TYPE_READ) == 1; }));
    send_all(peer, "second");
    // The predicate is never true, so this simply runs the loop for 60 ms and gives a wrong second
    // READ the time to appear.
    run_until(loop, [] { return false; }, 60);
    EXPECT_EQ(a.count(M_EVENT_TYPE_READ), 1u) << "unread data must not raise READ again";

    // Reading until nothing is left brings both pieces in one go and also arms the event again:
    // "third" raises READ number two.
    read_all(a);
    EXPECT_EQ(a.data, "firstsecond");
    send_all(peer, "third");
    ASSERT_TRUE(run_until(loop, [&] { return a.count(M_EVENT_TYPE_READ) == 2; }));
    read_all(a);
    EXPECT_EQ(a.data, "firstsecondthird");

    // A remote close: one DISCONNECTED (reported by the wait back end or by
    // the read that meets the end of stream), then reads report the closed
    // state.
    a.auto_read = true;
    close(peer);
    ASSERT_TRUE(run_until(loop, [&] { return a.count(M_EVENT_TYPE_DISCONNECTED) == 1; }));
    unsigned char buf[8];
    size_t        got = 0;
    M_io_error_t  err = M_io_read(a.io, buf, sizeof(buf), &got);
    // Which of the two codes comes back depends on how the end was noticed, so both are accepted;
    // the state and the message below are the same either way.
    EXPECT_TRUE(err == M_IO_ERROR_DISCONNECT || err == M_IO_ERROR_NOTCONNECTED) << err;
    EXPECT_EQ(a.data, "firstsecondthird");
    EXPECT_EQ(M_io_get_state(a.io), M_IO_STATE_DISCONNECTED);
    char msg[128];
    M_io_get_error_string(a.io, msg, sizeof(msg));
    EXPECT_STREQ(msg, "Gracefully Closed Connection");
    run_until(loop, [] { return false; }, 30);
    // DISCONNECTED and ERROR are added up because a connection must end with one of them, not with
    // one after the other.
    EXPECT_EQ(a.count(M_EVENT_TYPE_DISCONNECTED) + a.count(M_EVENT_TYPE_ERROR), 1u);
}

TEST_P(IoNetLoop, FailedConnectsReportTheirCause)
{
    // A closed port refuses at once.
    uint16_t closed_port = 0;
    // Listening briefly and closing again yields a port number on which nobody answers, so the
    // connect is refused rather than left hanging.
    int      tmp         = raw_listen("127.0.0.1", 1, &closed_port);
    close(tmp);
    conn refused;
    refused.io = M_io_netraw_client_create("127.0.0.1", closed_port, M_IO_NET_ANY);
    ASSERT_TRUE(M_event_add(loop, refused.io, conn_cb, &refused));
    ASSERT_TRUE(run_until(loop, [&] { return refused.down(); }));
    // The complete event list is compared: a failed connect raises a single ERROR, with no
    // CONNECTED before it and no DISCONNECTED after it.
    EXPECT_EQ(refused.events, std::vector<M_event_type_t>{ M_EVENT_TYPE_ERROR });
    EXPECT_EQ(M_io_get_error(refused.io), M_IO_ERROR_CONNREFUSED);
    EXPECT_EQ(M_io_get_state(refused.io), M_IO_STATE_ERROR);
    M_io_destroy(refused.io);

    // A listener whose queue is full never answers: the connect time-out ends it.
    uint16_t port = 0;
    int      full = raw_listen("127.0.0.2", 0, &port);
    ASSERT_GE(full, 0);
    std::vector<int> fillers;
    // A backlog of 0 leaves room for hardly any waiting connection, and these four take it. They
    // are non-blocking since some will not complete.
    for (int i = 0; i < 4; i++) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_storage ss;
        socklen_t               len;
        fill_addr("127.0.0.2", port, &ss, &len);
        connect(f, reinterpret_cast<struct sockaddr *>(&ss), len);
        fillers.push_back(f);
    }
    conn silent;
    silent.io = M_io_netraw_client_create("127.0.0.2", port, M_IO_NET_ANY);
    M_io_net_set_connect_timeout_ms(silent.io, 150);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(M_event_add(loop, silent.io, conn_cb, &silent));
    ASSERT_TRUE(run_until(loop, [&] { return silent.down(); }));
    uint64_t took = elapsed_ms(start);
    // A little below the 150 ms that were set, to allow for timer rounding; the upper bound is
    // wide so that a slow machine does not fail the test.
    EXPECT_GE(took, 140u);
    EXPECT_LT(took, 5000u); // the 150 ms set, not the 10 s default
    EXPECT_EQ(silent.events, std::vector<M_event_type_t>{ M_EVENT_TYPE_ERROR });
    EXPECT_EQ(M_io_get_error(silent.io), M_IO_ERROR_TIMEDOUT);
    M_io_destroy(silent.io);
    for (int f : fillers)
        close(f);
    close(full);
}

TEST_P(IoNetLoop, SocketOptionsOnEveryConnectedSocket)
{
    server s;
    ASSERT_TRUE(listen_on(s, "127.0.0.1", M_IO_NET_IPV4));
    uint16_t port = M_io_net_get_port(s.listener);
    // Listener settings reach the accepted connections.
    EXPECT_TRUE(M_io_net_set_keepalives(s.listener, 30, 5, 4));

    struct {
        bool nagle;
        bool keepalive;
    } cases[] = { { false, true }, { true, false } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nagle);
        size_t before = s.accepted.size();
        conn   cl;
        cl.io = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
        M_io_net_set_nagle(cl.io, c.nagle);
        if (c.keepalive)
            M_io_net_set_keepalives(cl.io, 60, 10, 3);
        ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
        // The options are looked at only after both ends have reported CONNECTED, when the sockets
        // are fully set up.
        ASSERT_TRUE(run_until(loop, [&] {
            return cl.count(M_EVENT_TYPE_CONNECTED) == 1 && s.accepted.size() == before + 1 &&
                   s.accepted.back()->count(M_EVENT_TYPE_CONNECTED) == 1;
        }));
        uint16_t eport = M_io_net_get_ephemeral_port(cl.io);
        // Both ends live in this process, so the same pair of ports names either socket: own port
        // first, then the peer's.
        int      cfd   = find_socket(eport, port);
        int      afd   = find_socket(port, eport);
        ASSERT_GE(cfd, 0);
        ASSERT_GE(afd, 0);
        // TCP_NODELAY is the opposite of the nagle setting, so nagle off must read as 1.
        EXPECT_EQ(sockopt(cfd, IPPROTO_TCP, TCP_NODELAY), c.nagle ? 0 : 1);
        EXPECT_EQ(sockopt(cfd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive ? 1 : 0);
        if (c.keepalive) {
            EXPECT_EQ(sockopt(cfd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
            EXPECT_EQ(sockopt(cfd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
            EXPECT_EQ(sockopt(cfd, IPPROTO_TCP, TCP_KEEPCNT), 3);
        } else {
            // Set once connected: nothing changes on the open socket.
            EXPECT_TRUE(M_io_net_set_keepalives(cl.io, 60, 10, 3));
            // The call above returns true and keeps the values, but this socket was opened without
            // keepalives and stays so.
            EXPECT_EQ(sockopt(cfd, SOL_SOCKET, SO_KEEPALIVE), 0);
        }
        // The accepted socket follows the listener, not the client: its nagle setting was left at
        // the default, off, so TCP_NODELAY is 1 in both rounds.
        EXPECT_EQ(sockopt(afd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(sockopt(afd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(sockopt(afd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
        EXPECT_EQ(sockopt(afd, IPPROTO_TCP, TCP_KEEPCNT), 4);
        M_io_destroy(cl.io);
    }
}

// A disconnect first sends our end of stream and then waits for the peer's. One round lets the
// peer close; the other leaves it open, so that the time-out has to end the wait. Both must finish
// with a single DISCONNECTED.
TEST_P(IoNetLoop, GracefulDisconnectAndAPeerThatNeverCloses)
{
    uint16_t port = 0;
    int      lfd  = raw_listen("127.0.0.1", 4, &port);
    ASSERT_GE(lfd, 0);
    for (bool peer_closes : { true, false }) {
        SCOPED_TRACE(peer_closes);
        conn cl;
        cl.io                   = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
        M_io_net_settings_t set;
        M_io_net_settings_set_default(&set);
        set.disconnect_timeout_ms = 150;
        M_io_net_set_settings(cl.io, &set);
        cl.on_event = [](conn &x, M_event_type_t t) {
            if (t == M_EVENT_TYPE_CONNECTED) {
                M_io_write(x.io, reinterpret_cast<const unsigned char *>("bye"), 3, nullptr);
                M_io_disconnect(x.io);
            }
        };
        ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
        int peer = accept(lfd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        // The peer has not closed yet, so the object must be seen waiting in DISCONNECTING rather
        // than going straight to DISCONNECTED.
        ASSERT_TRUE(run_until(loop, [&] { return M_io_get_state(cl.io) == M_IO_STATE_DISCONNECTING; }));
        // The peer sees our data, then our end of stream.
        char   buf[16];
        size_t total = 0;
        // Reads until the end of stream, which arrives although the client object still exists,
        // because it has closed its sending side.
        for (;;) {
            ssize_t r = recv(peer, buf + total, sizeof(buf) - total, 0);
            if (r <= 0)
                break;
            total += static_cast<size_t>(r);
        }
        EXPECT_EQ(std::string(buf, total), "bye");
        // Taken after the peer has read everything, when the 150 ms limit is already running; the
        // lower bound checked below is therefore 100 ms.
        auto start = std::chrono::steady_clock::now();
        if (peer_closes)
            close(peer);
        ASSERT_TRUE(run_until(loop, [&] { return cl.down(); }));
        EXPECT_EQ(cl.events.back(), M_EVENT_TYPE_DISCONNECTED);
        EXPECT_EQ(cl.count(M_EVENT_TYPE_DISCONNECTED), 1u);
        EXPECT_EQ(M_io_get_state(cl.io), M_IO_STATE_DISCONNECTED);
        if (!peer_closes) {
            // Closed by the disconnect time-out instead of waiting forever.
            EXPECT_GE(elapsed_ms(start), 100u);
            close(peer);
        }
        // Holds in both rounds: a close forced by the time-out still counts as requested by the
        // user.
        EXPECT_TRUE(M_io_is_user_initiated_disconnect(cl.io));
        M_io_destroy(cl.io);
    }
    close(lfd);
}

// A connection kept open past its peer's end of stream: the bytes before
// the end are read, the end goes up once as a disconnect, and what is then
// written still reaches a peer that only shut down its sending side; our
// disconnect closes at once, and the peer sees the end. A peer that reset
// shows as an error when written to.
TEST_P(IoNetLoop, KeptOpenPastThePeersEndOfStream)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "end of stream");
        server s;
        ASSERT_TRUE(listen_on(s, "127.0.0.1", M_IO_NET_IPV4));
        // Set while the connection is being accepted, before the loop can report the peer's end of
        // stream on it.
        s.on_accept = [](conn &x) { EXPECT_TRUE(quarnix::io::net::keep_open_after_peer_end(x.io)); };
        int peer    = raw_connect("127.0.0.1", M_io_net_get_port(s.listener));
        ASSERT_GE(peer, 0);
        send_all(peer, "request");
        if (reset) {
            // Lingering for 0 seconds makes close() send a reset instead of an orderly end of
            // stream.
            linger lg{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            close(peer);
        } else {
            shutdown(peer, SHUT_WR);
        }
        ASSERT_TRUE(run_until(loop, [&] { return s.accepted.size() == 1 && s.accepted[0]->down(); }));
        conn &a = *s.accepted[0];
        if (reset) {
            // Gone altogether: nothing is kept.
            M_io_write(a.io, reinterpret_cast<const unsigned char *>("answer"), 6, nullptr);
            EXPECT_NE(M_io_get_state(a.io), M_IO_STATE_CONNECTED);
            // The peer's descriptor was closed to cause the reset, so the rest of the round, which
            // reads from it, does not apply.
            continue;
        }
        EXPECT_EQ(a.data, "request");
        EXPECT_EQ(a.count(M_EVENT_TYPE_DISCONNECTED), 1u);
        // Event and state part here: DISCONNECTED has been raised, yet the object stays CONNECTED
        // because its sending side is still usable.
        EXPECT_EQ(M_io_get_state(a.io), M_IO_STATE_CONNECTED);
        run_until(loop, [] { return false; }, 60);
        EXPECT_EQ(a.count(M_EVENT_TYPE_DISCONNECTED), 1u) << "the end goes up once";
        size_t       put = 0;
        M_io_error_t err = M_io_write(a.io, reinterpret_cast<const unsigned char *>("answer"), 6, &put);
        EXPECT_EQ(err, M_IO_ERROR_SUCCESS);
        EXPECT_EQ(put, 6u);
        M_io_disconnect(a.io);
        // There is no DISCONNECTING phase this time, as the peer's end of stream has already come
        // in. The event for our own close is delivered by the loop afterwards and is the second
        // DISCONNECTED.
        EXPECT_EQ(M_io_get_state(a.io), M_IO_STATE_DISCONNECTED);
        ASSERT_TRUE(run_until(loop, [&] { return a.count(M_EVENT_TYPE_DISCONNECTED) == 2; }));
        std::string got;
        char        buf[64];
        for (;;) {
            ssize_t r = recv(peer, buf, sizeof(buf), 0);
            if (r <= 0) {
                // 0 and not -1: the peer must see an orderly end after the answer, not a reset.
                EXPECT_EQ(r, 0);
                break;
            }
            got.append(buf, static_cast<size_t>(r));
        }
        EXPECT_EQ(got, "answer");
        close(peer);
    }
}

TEST_P(IoNetLoop, ReconnectAfterResetUsesANewConnection)
{
    server s;
    ASSERT_TRUE(listen_on(s, "127.0.0.1", M_IO_NET_IPV4));
    conn cl;
    cl.io = M_io_netraw_client_create("127.0.0.1", M_io_net_get_port(s.listener), M_IO_NET_ANY);
    ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
    ASSERT_TRUE(run_until(loop, [&] { return cl.count(M_EVENT_TYPE_CONNECTED) == 1 && s.accepted.size() == 1; }));
    uint16_t first = M_io_net_get_ephemeral_port(cl.io);
    // The object, its callback and its place on the loop stay the same, so the CONNECTED count of
    // cl goes on to 2 while the listener gets a second connection.
    ASSERT_TRUE(M_io_reconnect(cl.io));
    ASSERT_TRUE(run_until(loop, [&] { return cl.count(M_EVENT_TYPE_CONNECTED) == 2 && s.accepted.size() == 2; }));
    EXPECT_NE(M_io_net_get_ephemeral_port(cl.io), first);
    M_io_destroy(cl.io);
}

// A peer that resets the connection after the reader had emptied it: the
// end reads as the reset, never as the read that would have blocked before.
TEST_P(IoNetLoop, ResetAfterAWouldBlockReadsAsTheReset)
{
    server s;
    ASSERT_TRUE(listen_on(s, "127.0.0.1", M_IO_NET_IPV4));
    s.auto_read = false;
    int peer    = raw_connect("127.0.0.1", M_io_net_get_port(s.listener));
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(run_until(loop, [&] { return s.accepted.size() == 1; }));
    conn &a = *s.accepted[0];
    send_all(peer, "data");
    ASSERT_TRUE(run_until(loop, [&] { return a.count(M_EVENT_TYPE_READ) == 1; }));
    read_all(a); /* ends on a would-block */
    EXPECT_EQ(a.data, "data");
    // Makes the close below send a reset, which has to reach the user as CONNRESET with its own
    // text, although the last read ended on a would-block.
    struct linger lg = { 1, 0 };
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(peer);
    ASSERT_TRUE(run_until(loop, [&] { return a.down(); }));
    char msg[128];
    M_io_get_error_string(a.io, msg, sizeof(msg));
    EXPECT_STREQ(msg, "Connection reset by peer");
    EXPECT_EQ(M_io_get_error(a.io), M_IO_ERROR_CONNRESET);
}

/* A listener in a process out of descriptors. */
struct short_server {
    M_event_t            *loop = nullptr;
    // Connections that have ended are only noted in dead by their callback. They are destroyed
    // later, outside the callback, by a pump that handles the list.
    std::vector<M_io_t *> conns, dead;
    // Counts the accepts that answered NOSYSRESOURCES; both child runs require exactly one,
    // however long the shortage lasts.
    int                   shortages = 0;
};

// Greets a new connection with "hi", which a client can take as proof that it was accepted by the
// program and not merely queued by the kernel. Data that arrives is read and thrown away.
void short_conn_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *s = static_cast<short_server *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED)
        M_io_write(io, reinterpret_cast<const unsigned char *>("hi"), 2, nullptr);
    if (type == M_EVENT_TYPE_READ) {
        unsigned char buf[64];
        size_t        n = 0;
        // Reads until nothing is left, since READ is not raised again for data that stays unread.
        while (M_io_read(io, buf, sizeof(buf), &n) == M_IO_ERROR_SUCCESS) {
        }
    }
    if (type == M_EVENT_TYPE_DISCONNECTED || type == M_EVENT_TYPE_ERROR)
        s->dead.push_back(io);
}

void short_listen_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *s = static_cast<short_server *>(arg);
    if (type != M_EVENT_TYPE_ACCEPT)
        return;
    // One ACCEPT event may stand for several waiting connections, so it accepts until a call gives
    // something other than SUCCESS. A shortage also ends the loop, after being counted.
    for (;;) {
        M_io_t      *nio = nullptr;
        M_io_error_t err = M_io_accept(&nio, io);
        if (err == M_IO_ERROR_NOSYSRESOURCES)
            s->shortages++;
        if (err != M_IO_ERROR_SUCCESS)
            return;
        s->conns.push_back(nio);
        M_event_add(e, nio, short_conn_cb, s);
    }
}

// Runs in the child: 24 connections are held, 600 more call, everything
// closes, and a new connection must be taken at once. The shortage is
// reported once, and the loop does not spin meanwhile.
int listener_out_of_descriptors(uint32_t loop_flags)
{
    // The client sockets are made first, while the descriptor limit is still high. 24 + 600 = 624
    // are for the flood, and c.fresh is kept apart for the last step.
    fdflood::clients c    = fdflood::make(624);
    short_server     s;
    s.loop                = M_event_create(loop_flags);
    M_io_t *l             = nullptr;
    // The order of the conditions matters: the listener is created and added before
    // lower_limit(24) runs, so its own descriptors do not come out of the 24.
    if (M_io_net_server_create(&l, 0, "127.0.0.1", M_IO_NET_IPV4) != M_IO_ERROR_SUCCESS ||
        !M_event_add(s.loop, l, short_listen_cb, &s) || !fdflood::lower_limit(24)) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    uint16_t port  = M_io_net_get_port(l);
    auto     pump  = [&] {
        M_event_loop(s.loop, 10);
        // Runs after M_event_loop has returned, so no object is destroyed inside its own callback.
        // Destroying the connections is also what gives their descriptors back.
        for (M_io_t *d : s.dead) {
            // The search has to succeed, as erasing end() is undefined. It does because
            // short_listen_cb stores a connection before adding it to the loop.
            s.conns.erase(std::find(s.conns.begin(), s.conns.end(), d));
            M_io_destroy(d);
        }
        s.dead.clear();
    };
    fdflood::connect_all(c, port);
    if (!fdflood::until([&] { return s.shortages > 0; }, pump, 5000)) {
        fprintf(stderr, "never ran short (%zu held)\n", s.conns.size());
        return 2;
    }
    // Lets the burst of accepts die down before the wakes are counted, so that the second 300 ms
    // measure the shortage alone.
    fdflood::until([] { return false; }, pump, 300);
    uint64_t wakes = M_event_get_statistic(s.loop, M_EVENT_STATISTIC_WAKE_COUNT);
    fdflood::until([] { return false; }, pump, 300);
    uint64_t idle_wakes = M_event_get_statistic(s.loop, M_EVENT_STATISTIC_WAKE_COUNT) - wakes;
    fdflood::close_all(c);
    // Held connections disappear only when the loop reports their end, so an empty list shows that
    // the loop still delivers events after the shortage.
    if (!fdflood::until([&] { return s.conns.empty(); }, pump, 5000)) {
        fprintf(stderr, "%zu connections still open\n", s.conns.size());
        return 3;
    }
    // Hearing "hi" on this connection takes an accept by the callback, a free descriptor and a
    // working write; a connect that merely succeeded would prove less.
    fdflood::connect_one(c.fresh, port);
    if (!fdflood::until([&] { return fdflood::heard_from(c.fresh); }, pump, 3000)) {
        fprintf(stderr, "the listener does not accept any more\n");
        return 4;
    }
    if (s.shortages != 1) {
        fprintf(stderr, "shortage reported %d times\n", s.shortages);
        return 5;
    }
    /* 10 ms slices: about 30 wakes in 300 ms when idle; a spinning loop
     * makes thousands. */
    if (idle_wakes > 300) {
        fprintf(stderr, "the loop spins while short: %llu wakes in 300 ms\n",
                static_cast<unsigned long long>(idle_wakes));
        return 6;
    }
    return 0;
}

// Runs in the child: the listener gets no reserve descriptor (the limit
// leaves room for its socket only), so it cannot shed what waits. It stops
// looking until a retry a second later (test clock), reports the shortage
// once, and then takes every waiting connection.
int listener_without_reserve(uint32_t loop_flags)
{
    // Made before the limit drops, because the clients need descriptors of their own.
    fdflood::clients c = fdflood::make(5);
    struct rlimit    saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    M_event_testclock_enable();
    short_server s;
    s.loop = M_event_create(loop_flags);
    M_event_loop(s.loop, 0); /* the wait set exists before the limit drops */
    M_io_t *l = nullptr;
    // The reverse of the order used above: the limit is lowered first, so the one descriptor left
    // goes to the listening socket and creating the listener finds none for a reserve.
    if (!fdflood::lower_limit(1) || M_io_net_server_create(&l, 0, "127.0.0.1", M_IO_NET_IPV4) != M_IO_ERROR_SUCCESS ||
        !M_event_add(s.loop, l, short_listen_cb, &s)) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    // Needs no clean-up of ended connections, as the five clients stay open until the child exits.
    auto pump = [&] { M_event_loop(s.loop, 10); };
    fdflood::connect_all(c, M_io_net_get_port(l));
    if (!fdflood::until([&] { return s.shortages > 0; }, pump, 3000)) {
        fprintf(stderr, "never ran short\n");
        return 2;
    }
    uint64_t wakes = M_event_get_statistic(s.loop, M_EVENT_STATISTIC_WAKE_COUNT);
    fdflood::until([] { return false; }, pump, 300);
    uint64_t idle_wakes = M_event_get_statistic(s.loop, M_EVENT_STATISTIC_WAKE_COUNT) - wakes;
    if (idle_wakes > 300) {
        fprintf(stderr, "the loop spins while short: %llu wakes in 300 ms\n",
                static_cast<unsigned long long>(idle_wakes));
        return 3;
    }
    // Descriptors are available again before the clock moves, so from here on the pending retry
    // alone holds the listener back. 999 ms must bring nothing, and the last one completes the
    // second.
    setrlimit(RLIMIT_NOFILE, &saved);
    M_event_testclock_advance(999);
    fdflood::until([] { return false; }, pump, 100);
    if (!s.conns.empty()) {
        fprintf(stderr, "accepted before the retry\n");
        return 4;
    }
    M_event_testclock_advance(1);
    // A single retry has to empty the queue: the clock stands still after this step, yet all five
    // clients must be taken.
    if (!fdflood::until([&] { return s.conns.size() == c.socks.size(); }, pump, 3000)) {
        fprintf(stderr, "%zu of %zu accepted after the retry\n", s.conns.size(), c.socks.size());
        return 5;
    }
    if (s.shortages != 1) {
        fprintf(stderr, "shortage reported %d times\n", s.shortages);
        return 6;
    }
    return 0;
}

TEST_P(IoNetLoop, ListenerWithoutReserveRetriesAfterAPause)
{
    uint32_t flags = GetParam();
    // The descriptor limit and the test clock belong to the process, so the run happens in a child
    // and leaves this one alone. The exit code names the step that failed, and _exit ends the
    // child without running the parent's exit handlers.
    EXPECT_EXIT(_exit(listener_without_reserve(flags)), ::testing::ExitedWithCode(0), "");
}

// With the descriptor limit lowered in a child process, a flood of
// connections leaves the listener short; once they have closed it accepts
// again at once.
TEST_P(IoNetLoop, ListenerOutOfDescriptorsAcceptsAgain)
{
    uint32_t flags = GetParam();
    EXPECT_EXIT(_exit(listener_out_of_descriptors(flags)), ::testing::ExitedWithCode(0), "");
}

// The generator gives the two runs readable names in the test list in place of numbers.
INSTANTIATE_TEST_SUITE_P(Backends, IoNetLoop, ::testing::Values(0u, static_cast<uint32_t>(M_EVENT_FLAG_NON_SCALABLE)),
                         [](const ::testing::TestParamInfo<uint32_t> &i) { return i.param == 0 ? "epoll" : "poll"; });

} // namespace
