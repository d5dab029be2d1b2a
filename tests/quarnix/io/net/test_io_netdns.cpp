// Resolving TCP client: names from the simulated DNS server, peers on
// loopback addresses (a full listen queue never answers, a closed port
// refuses), all on one system-chosen port.
#include "../net_harness.hpp"

#include <quarnix/io/m_dns.h>

#include "quarnix/io/net/m_dns_int.hpp"
#include "sim/dns_responder.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

using namespace nettest;

namespace {

class NetDns : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop   = M_event_create(0);
        s.loop = loop;
        dns    = M_dns_create(nullptr);
        ASSERT_TRUE(quarnix::io::dns::set_servers(dns, srv.servers().c_str()));
        ASSERT_EQ(M_io_net_server_create(&s.listener, 0, "127.0.0.1", M_IO_NET_IPV4), M_IO_ERROR_SUCCESS);
        ASSERT_TRUE(M_event_add(loop, s.listener, server_cb, &s));
        port = M_io_net_get_port(s.listener);
    }
    void TearDown() override
    {
        for (auto &c : clients)
            M_io_destroy(c->io);
        s.close();
        M_event_destroy(loop);
        M_dns_destroy(dns);
        for (int f : fds)
            close(f);
    }

    // A peer on `ip` at our port that never answers a connect.
    void silent_peer(const char *ip)
    {
        struct sockaddr_storage ss;
        socklen_t               len;
        fill_addr(ip, port, &ss, &len);
        int l = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(bind(l, reinterpret_cast<struct sockaddr *>(&ss), len), 0);
        ASSERT_EQ(listen(l, 0), 0);
        fds.push_back(l);
        for (int i = 0; i < 4; i++) {
            int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(f, reinterpret_cast<struct sockaddr *>(&ss), len);
            fds.push_back(f);
        }
    }

    conn &client(const char *host, M_dns_t *resolver)
    {
        clients.emplace_back(std::make_unique<conn>());
        conn &c = *clients.back();
        EXPECT_EQ(M_io_net_client_create(&c.io, resolver, host, port, M_IO_NET_ANY), M_IO_ERROR_SUCCESS);
        return c;
    }

    void name(const char *host, std::vector<std::string> a)
    {
        sim::dns_responder::record r;
        r.a = std::move(a);
        srv.set(host, r);
    }

    sim::dns_responder                 srv;
    M_dns_t                           *dns  = nullptr;
    M_event_t                         *loop = nullptr;
    server                             s;
    uint16_t                           port = 0;
    std::vector<std::unique_ptr<conn>> clients;
    std::vector<int>                   fds;
};

TEST_F(NetDns, SilentFirstAddressHandsOverAfterTheStaggerAndIsTriedLastNextTime)
{
    silent_peer("127.0.0.2");
    name("pay.example", { "127.0.0.2", "127.0.0.1" });
    conn &c = client("pay.example", dns);
    EXPECT_EQ(M_io_get_state(c.io), M_IO_STATE_INIT);
    EXPECT_STREQ(M_io_net_get_host(c.io), "pay.example");
    EXPECT_EQ(M_io_net_get_ipaddr(c.io), nullptr);
    // A connect time-out far above any delay of a loaded machine: the second
    // address starts after the stagger, not when the first attempt gives up.
    ASSERT_TRUE(M_io_net_set_connect_timeout_ms(c.io, 120000));
    ASSERT_TRUE(M_event_add(loop, c.io, conn_cb, &c));
    ASSERT_TRUE(run_until(loop, [&] { return M_io_get_state(c.io) == M_IO_STATE_CONNECTING && M_io_net_time_connect_ms(c.io) >= 30; }));
    uint64_t mid = M_io_net_time_connect_ms(c.io);
    ASSERT_TRUE(run_until(loop, [&] { return c.count(M_EVENT_TYPE_CONNECTED) == 1 || c.down(); }));
    EXPECT_EQ(c.events, std::vector<M_event_type_t>{ M_EVENT_TYPE_CONNECTED });
    uint64_t took = M_io_net_time_connect_ms(c.io);
    EXPECT_GE(took, 90u);
    EXPECT_LT(took, 60000u);
    EXPECT_GE(took, mid);
    run_until(loop, [] { return false; }, 20);
    EXPECT_EQ(M_io_net_time_connect_ms(c.io), took); // fixed once connected
    EXPECT_STREQ(M_io_net_get_ipaddr(c.io), "127.0.0.1");
    EXPECT_EQ(M_io_net_get_type(c.io), M_IO_NET_IPV4);
    EXPECT_EQ(M_io_net_get_port(c.io), port);
    EXPECT_NE(M_io_net_get_ephemeral_port(c.io), 0);

    // Data both ways through the winner.
    ASSERT_TRUE(run_until(loop, [&] { return s.accepted.size() == 1; }));
    EXPECT_EQ(M_io_net_get_ephemeral_port(s.accepted[0]->io), M_io_net_get_ephemeral_port(c.io));
    M_io_write(c.io, reinterpret_cast<const unsigned char *>("hi"), 2, nullptr);
    ASSERT_TRUE(run_until(loop, [&] { return s.accepted[0]->data == "hi"; }));
    M_io_write(s.accepted[0]->io, reinterpret_cast<const unsigned char *>("yo"), 2, nullptr);
    ASSERT_TRUE(run_until(loop, [&] { return c.data == "yo"; }));

    // The next client of the host tries the address that answered first:
    // with a stagger of two minutes, trying the silent one first would hold
    // the connection that long.
    conn               &again = client("pay.example", dns);
    M_io_net_settings_t slow_stagger;
    M_io_net_settings_set_default(&slow_stagger);
    slow_stagger.connect_timeout_ms  = 240000;
    slow_stagger.connect_failover_ms = 120000;
    ASSERT_TRUE(M_io_net_set_settings(again.io, &slow_stagger));
    ASSERT_TRUE(M_event_add(loop, again.io, conn_cb, &again));
    ASSERT_TRUE(run_until(loop, [&] { return again.count(M_EVENT_TYPE_CONNECTED) == 1 || again.down(); }, 60000));
    EXPECT_STREQ(M_io_net_get_ipaddr(again.io), "127.0.0.1");
    EXPECT_LT(M_io_net_time_connect_ms(again.io), 60000u);

    // Disconnecting reaches the peer as the end of the stream.
    M_io_disconnect(c.io);
    ASSERT_TRUE(run_until(loop, [&] { return s.accepted[0]->down(); }));
    EXPECT_EQ(s.accepted[0]->events.back(), M_EVENT_TYPE_DISCONNECTED);
    M_io_destroy(s.accepted[0]->io); // our side closes too
    s.accepted[0]->io = nullptr;
    ASSERT_TRUE(run_until(loop, [&] { return c.down(); }));
    EXPECT_EQ(c.events.back(), M_EVENT_TYPE_DISCONNECTED);
    EXPECT_EQ(M_io_get_state(c.io), M_IO_STATE_DISCONNECTED);
}

TEST_F(NetDns, FailuresReportTheirCause)
{
    name("refuse.example", { "127.0.0.3", "127.0.0.1" });
    name("dead.example", { "127.0.0.3", "127.0.0.4" });
    srv.set("nobody.example", [] {
        sim::dns_responder::record r;
        r.how = sim::dns_responder::mode::nxdomain;
        return r;
    }());

    struct {
        const char *host;
        bool        resolver;
        bool        connects;
        int         code;
        const char *text;
        uint64_t    max_ms;
    } cases[] = {
        // A refusal hands over at once, without waiting for the stagger.
        { "refuse.example", true, true, 0, nullptr, 90 },
        // Every address failing: one ERROR with the last one's cause.
        { "dead.example", true, false, M_IO_ERROR_CONNREFUSED, "Connection refused", 90 },
        { "nobody.example", true, false, M_IO_ERROR_NOTFOUND, "Host not found", 2000 },
        { "127.0.0.1", false, true, 0, nullptr, 1000 },
        { "pay.example", false, false, M_IO_ERROR_NOTFOUND, "DNS Invalid Request", 1000 },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.host);
        conn &c = client(k.host, k.resolver ? dns : nullptr);
        ASSERT_TRUE(M_event_add(loop, c.io, conn_cb, &c));
        ASSERT_TRUE(run_until(loop, [&] { return c.count(M_EVENT_TYPE_CONNECTED) == 1 || c.down(); }));
        run_until(loop, [] { return false; }, 30);
        if (k.connects) {
            EXPECT_EQ(c.events, std::vector<M_event_type_t>{ M_EVENT_TYPE_CONNECTED });
            EXPECT_STREQ(M_io_net_get_ipaddr(c.io), "127.0.0.1");
            EXPECT_LT(M_io_net_time_connect_ms(c.io), k.max_ms);
        } else {
            EXPECT_EQ(c.events, std::vector<M_event_type_t>{ M_EVENT_TYPE_ERROR });
            EXPECT_EQ(M_io_get_error(c.io), k.code);
            EXPECT_EQ(M_io_get_state(c.io), M_IO_STATE_ERROR);
            char msg[256];
            M_io_get_error_string(c.io, msg, sizeof(msg));
            EXPECT_STREQ(msg, k.text);
        }
    }
    conn dummy;
    EXPECT_EQ(M_io_net_client_create(nullptr, dns, "x", 1, M_IO_NET_ANY), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_net_client_create(&dummy.io, dns, "", 1, M_IO_NET_ANY), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_net_client_create(&dummy.io, dns, "x", 0, M_IO_NET_ANY), M_IO_ERROR_INVALID);
    EXPECT_EQ(dummy.io, nullptr);
    M_io_t *raw = M_io_netraw_client_create("127.0.0.1", 1, M_IO_NET_ANY);
    EXPECT_EQ(M_io_net_time_dns_ms(raw), 0u);
    M_io_destroy(raw);
}

TEST_F(NetDns, AClientGoneOrRestartedNeverSeesAnOldAnswer)
{
    sim::dns_responder::record slow;
    slow.a        = { "127.0.0.1" };
    slow.delay_ms = 150;
    srv.set("slow.example", slow);
    srv.set("slow2.example", slow);

    // Destroyed while its look-up is on its way.
    {
        conn &c = client("slow.example", dns);
        ASSERT_TRUE(M_event_add(loop, c.io, conn_cb, &c));
        ASSERT_TRUE(run_until(loop, [&] { return srv.queries("slow.example") > 0; }));
        run_until(loop, [] { return false; }, 20);
        EXPECT_EQ(M_io_get_state(c.io), M_IO_STATE_CONNECTING);
        EXPECT_GE(M_io_net_time_dns_ms(c.io), 15u); // still counting: the answer is not in
        M_io_destroy(c.io);
        c.io = nullptr;
        run_until(loop, [] { return false; }, 300); // the answer arrives and finds nobody
        EXPECT_TRUE(c.events.empty());
        EXPECT_TRUE(s.accepted.empty()) << "the destroyed client's answer was still acted on";
    }
    // Restarted while resolving: only the new look-up counts.
    conn &c = client("slow2.example", dns);
    ASSERT_TRUE(M_event_add(loop, c.io, conn_cb, &c));
    run_until(loop, [] { return false; }, 20);
    std::chrono::steady_clock::time_point connected_at;
    c.on_event = [&](conn &, M_event_type_t t) {
        if (t == M_EVENT_TYPE_CONNECTED)
            connected_at = std::chrono::steady_clock::now();
    };
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(M_io_reconnect(c.io));
    ASSERT_TRUE(run_until(loop, [&] { return c.count(M_EVENT_TYPE_CONNECTED) == 1 || c.down(); }));
    run_until(loop, [] { return false; }, 200);
    EXPECT_EQ(c.events, std::vector<M_event_type_t>{ M_EVENT_TYPE_CONNECTED });
    // The first look-up's answer comes at most 130 ms after the restart, the
    // new one's 150 ms after it at the earliest: only the new one may count.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(connected_at - restarted).count(), 145);
    EXPECT_GE(M_io_net_time_dns_ms(c.io), 145u);
    EXPECT_EQ(srv.queries("slow2.example"), 4u); // A and AAAA, twice
    EXPECT_EQ(s.accepted.size(), 1u); // one connection: the first look-up's answer made none
}

// A peer that reads, answers "ok" and then ends the stream (FIN, or RST with
// a zero linger): the user reads the answer and then hears of the end
// exactly once, the same through the resolving client as through the raw one.
TEST_F(NetDns, EndOfStreamAfterDataIsReportedOnceAfterTheData)
{
    uint16_t lport = 0;
    int      lfd   = raw_listen("127.0.0.1", 4, &lport);
    ASSERT_GE(lfd, 0);
    fds.push_back(lfd);
    name("end.example", { "127.0.0.1" });

    enum kind { RAW, BY_NAME, BY_LITERAL };
    for (kind k : { RAW, BY_NAME, BY_LITERAL }) {
        for (bool reset : { false, true }) {
            SCOPED_TRACE(testing::Message() << "client " << k << (reset ? " RST" : " FIN"));
            clients.emplace_back(std::make_unique<conn>());
            conn &c = *clients.back();
            if (k == RAW)
                c.io = M_io_netraw_client_create("127.0.0.1", lport, M_IO_NET_ANY);
            else
                ASSERT_EQ(M_io_net_client_create(&c.io, k == BY_NAME ? dns : nullptr,
                                                 k == BY_NAME ? "end.example" : "127.0.0.1", lport, M_IO_NET_ANY),
                          M_IO_ERROR_SUCCESS);
            ASSERT_TRUE(M_event_add(loop, c.io, conn_cb, &c));
            ASSERT_TRUE(run_until(loop, [&] { return c.count(M_EVENT_TYPE_CONNECTED) == 1 || c.down(); }));
            int peer = accept(lfd, nullptr, nullptr);
            ASSERT_GE(peer, 0);
            ASSERT_EQ(M_io_write(c.io, reinterpret_cast<const unsigned char *>("hi"), 2, nullptr), M_IO_ERROR_SUCCESS);
            char got[2];
            ASSERT_EQ(recv(peer, got, 2, MSG_WAITALL), 2);
            send_all(peer, "ok");
            if (reset) {
                struct linger lg = { 1, 0 };
                setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            }
            close(peer);

            ASSERT_TRUE(run_until(loop, [&] { return c.down(); }));
            run_until(loop, [] { return false; }, 50); // nothing more may follow
            EXPECT_EQ(c.data, "ok");
            M_event_type_t end = reset ? M_EVENT_TYPE_ERROR : M_EVENT_TYPE_DISCONNECTED;
            EXPECT_EQ(c.count(end), 1u);
            EXPECT_EQ(c.count(M_EVENT_TYPE_DISCONNECTED) + c.count(M_EVENT_TYPE_ERROR), 1u);
            // The end comes after every READ (a WRITE may still trail it).
            auto at = std::find(c.events.begin(), c.events.end(), end);
            EXPECT_EQ(std::find(at, c.events.end(), M_EVENT_TYPE_READ), c.events.end())
                << testing::PrintToString(c.events);
            EXPECT_EQ(M_io_get_state(c.io), reset ? M_IO_STATE_ERROR : M_IO_STATE_DISCONNECTED);
            EXPECT_EQ(M_io_get_error(c.io), reset ? M_IO_ERROR_CONNRESET : M_IO_ERROR_DISCONNECT);
        }
    }
}

} // namespace
