// The TLS layer against its own server and client and against the real
// openssl s_server and s_client, all on loopback with system-chosen ports.
#include "quarnix/tls/tls_harness.hpp"
#include "quarnix/tls/m_tls_int.hpp"

#include <quarnix/base/m_mem.h>

#include <atomic>
#include <thread>

using namespace tlstest;
using nettest::conn;

namespace {

// All certificates from leaf() belong to the one leaf key, so g_key can be paired with each of
// them. The texts are for contexts made in memory, the paths for the openssl programs and for
// loading the CA from a file.
pki         g_pki;
std::string g_key, g_good; // leaf key; leaf for "localhost" and 127.0.0.1
std::string g_key_path, g_good_path, g_ca_path;

// Runs server and clients on one event loop in the test's own thread: serve() starts the listener,
// connect() adds a client, and nothing moves until run() turns the loop. Tests with several cases
// call TearDown() and SetUp() by hand to start each case on a new loop. The pair must stay
// together, since the framework calls TearDown() once more at the end. Contexts are not part of
// the fixture; the tests create and destroy them.
class TlsLayer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must come first: the key, the directory and ca.pem used below exist only after it.
        g_pki.setup();
        g_key       = pem_of(g_pki.leaf_key);
        X509 *good  = g_pki.leaf({"localhost", "DNS:localhost,IP:127.0.0.1"});
        g_good      = pem_of(good);
        X509_free(good);
        g_key_path  = g_pki.dir + "/leaf.key";
        g_good_path = g_pki.write("good.pem", g_good);
        g_ca_path   = g_pki.dir + "/ca.pem";
    }
    static void TearDownTestSuite() { g_pki.teardown(); }

    void SetUp() override { loop = M_event_create(M_EVENT_FLAG_NONE); }
    // Connections and listener go before the loop they are registered with. A test that destroys a
    // connection itself sets its io to nullptr, so that it is not destroyed a second time here.
    void TearDown() override
    {
        for (auto &c : clients)
            M_io_destroy(c->io);
        clients.clear();
        srv.reset();
        M_event_destroy(loop);
        // The close wait is global and not part of a context, so a value set by one case (300 ms
        // or two minutes) would otherwise carry over into the next test. 5000 is the default.
        quarnix::tls::set_close_wait_ms(5000);
    }

    // Makes a server context from the common leaf key and the given certificate. The caller
    // destroys it.
    M_tls_serverctx_t *server_ctx(const std::string &crt = g_good)
    {
        return M_tls_serverctx_create(u(g_key), g_key.size(), u(crt), crt.size(), nullptr, 0);
    }

    // Makes a client context that trusts the test CA. Tests that need a client without a CA build
    // the context themselves.
    M_tls_clientctx_t *client_ctx(int level = M_TLS_VERIFY_FULL)
    {
        M_tls_clientctx_t *c = M_tls_clientctx_create();
        M_tls_clientctx_set_trust_ca_file(c, g_ca_path.c_str());
        M_tls_clientctx_set_verify_level(c, level);
        return c;
    }

    // Our TLS server; accepted connections say "hello\n" once connected and
    // answer a peer's close.
    uint16_t serve(M_tls_serverctx_t *ctx)
    {
        srv = std::make_unique<nettest::server>();
        // Port 0 lets the system pick a free one, so that parallel runs do not collide. The return
        // statement below reads the real number back.
        EXPECT_EQ(M_io_net_server_create(&srv->listener, 0, "127.0.0.1", M_IO_NET_IPV4), M_IO_ERROR_SUCCESS);
        // TLS is put on the listener before it joins the loop, so that even the first connection
        // accepted goes through a handshake.
        EXPECT_EQ(M_io_tls_server_add(srv->listener, ctx, nullptr), M_IO_ERROR_SUCCESS);
        // Both flags are read when an event arrives, not when the handler is installed, so a test
        // may change them while the server is running.
        srv->on_accept = [this](conn &c) {
            c.on_event = [this](conn &cc, M_event_type_t t) {
                if (t == M_EVENT_TYPE_CONNECTED && greet)
                    M_io_write(cc.io, reinterpret_cast<const unsigned char *>("hello\n"), 6, nullptr);
                if (t == M_EVENT_TYPE_DISCONNECTED && answer_close)
                    M_io_disconnect(cc.io);
            };
        };
        M_event_add(loop, srv->listener, nettest::server_cb, srv.get());
        return M_io_net_get_port(srv->listener);
    }

    // Over a raw TCP client, or over the resolving one (an IP literal needs
    // no resolver).
    conn &connect(M_tls_clientctx_t *ctx, uint16_t port, const char *host = "localhost", bool resolving = false)
    {
        auto c = std::make_unique<conn>();
        if (resolving)
            EXPECT_EQ(M_io_net_client_create(&c->io, nullptr, "127.0.0.1", port, M_IO_NET_ANY), M_IO_ERROR_SUCCESS);
        else
            c->io = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
        EXPECT_EQ(M_io_tls_client_add(c->io, ctx, host, nullptr), M_IO_ERROR_SUCCESS);
        M_event_add(loop, c->io, nettest::conn_cb, c.get());
        // The vector holds pointers, so the conn stays where it is when the vector grows. Both the
        // callback argument above and the reference returned below depend on that.
        clients.push_back(std::move(c));
        return *clients.back();
    }

    // Turns the loop until pred holds and returns false if the time runs out first. With a
    // predicate that is never true it simply lets the loop work for the given time, which the
    // tests use to catch events that should not come.
    bool run(const std::function<bool()> &pred, uint64_t ms = 30000) { return nettest::run_until(loop, pred, ms); }

    std::string error_text(M_io_t *io)
    {
        char buf[256];
        M_io_get_error_string(io, buf, sizeof(buf));
        return buf;
    }

    // Expects the layer to take the whole text in one call. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    void write(conn &c, const std::string &s)
    {
        size_t n = 0;
        ASSERT_EQ(M_io_write(c.io, u(s), s.size(), &n), M_IO_ERROR_SUCCESS);
        ASSERT_EQ(n, s.size());
    }

    M_event_t                              *loop = nullptr;
    std::unique_ptr<nettest::server>        srv;
    std::vector<std::unique_ptr<conn>>      clients;
    bool                                    greet        = true;
    // Not restored by TearDown() and SetUp(). A test that changes it between cases has to set it
    // in each of them.
    bool                                    answer_close = true;
};

} // namespace

TEST_F(TlsLayer, OwnPairExchangesDataAndClosesCleanly)
{
    struct {
        int  protocols;
        int  expect;
    } cases[] = {{M_TLS_PROTOCOL_TLSv1_2, M_TLS_PROTOCOL_TLSv1_2}, {M_TLS_PROTOCOL_TLSv1_3, M_TLS_PROTOCOL_TLSv1_3}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.protocols);
        M_tls_serverctx_t *sctx = server_ctx();
        M_tls_clientctx_t *cctx = client_ctx();
        ASSERT_TRUE(M_tls_clientctx_set_protocols(cctx, t.protocols));
        uint16_t port = serve(sctx);
        conn    &c    = connect(cctx, port);
        // The greeting comes with (or right after) the last handshake flight.
        ASSERT_TRUE(run([&] { return c.data == "hello\n"; }));
        // CONNECTED must come before the data, although both may arrive in the same turn of the
        // loop.
        EXPECT_EQ(c.events.front(), M_EVENT_TYPE_CONNECTED);
        EXPECT_EQ(M_tls_get_protocol(c.io, M_IO_LAYER_FIND_FIRST_ID), t.expect);
        EXPECT_NE(M_tls_get_cipher(c.io, M_IO_LAYER_FIND_FIRST_ID), nullptr);
        EXPECT_GT(M_tls_get_negotiation_time_ms(c.io, M_IO_LAYER_FIND_FIRST_ID), 0u);
        // The context is new in each case, so there is no earlier session it could have resumed.
        EXPECT_FALSE(M_tls_get_sessionreused(c.io, M_IO_LAYER_FIND_FIRST_ID));
        char *peer = M_tls_get_peer_cert(c.io, M_IO_LAYER_FIND_FIRST_ID);
        EXPECT_EQ(std::string(peer == nullptr ? "" : peer), g_good);
        M_free(peer);

        conn &s = *srv->accepted.at(0);
        // The name the client sent in its SNI extension, as the server received it.
        EXPECT_STREQ(M_tls_server_get_hostname(s.io, M_IO_LAYER_FIND_FIRST_ID), "localhost");
        // A TLS record carries at most 16384 bytes, so this is 192 full records and a last one of
        // 17 bytes if the layer fills them. i * 131 alone would repeat every 256 bytes; with i / 7
        // the pattern repeats every 1792, which does not divide 16384, so records that are swapped
        // or lost show up in the comparison.
        std::string big(3 * 1024 * 1024 + 17, '\0');
        for (size_t i = 0; i < big.size(); i++)
            big[i] = static_cast<char>(i * 131 + i / 7);
        write(c, big);
        // Waits with >= and not ==, so that surplus bytes end the wait too and are then caught by
        // the comparison.
        ASSERT_TRUE(run([&] { return s.data.size() >= big.size(); }));
        EXPECT_TRUE(s.data == big);

        // Writes above 16 MiB are refused whole.
        std::string huge(M_TLS_WRITE_MAX + 1, 'x');
        // Starts at a value the call would not produce, to prove that a refused write sets the
        // count to 0.
        size_t      n = 99;
        EXPECT_EQ(M_io_write(c.io, u(huge), huge.size(), &n), M_IO_ERROR_INVALID);
        EXPECT_EQ(n, 0u);

        // Close: both sides see a clean DISCONNECTED well inside the bound
        // (made two minutes here, so that waiting it out shows however slow
        // the machine).
        quarnix::tls::set_close_wait_ms(120000);
        auto start = std::chrono::steady_clock::now();
        M_io_disconnect(c.io);
        // The limit of 180 s lies above the close bound of 120 s. A close that waits out the whole
        // bound therefore still finishes here and fails on the elapsed time below, which names the
        // real cause.
        ASSERT_TRUE(run([&] { return c.down() && s.down(); }, 180000));
        EXPECT_LT(nettest::elapsed_ms(start), 60000u);
        EXPECT_EQ(c.count(M_EVENT_TYPE_DISCONNECTED), 1u);
        EXPECT_EQ(c.count(M_EVENT_TYPE_ERROR), 0u);
        EXPECT_EQ(s.count(M_EVENT_TYPE_DISCONNECTED), 1u);
        EXPECT_EQ(s.count(M_EVENT_TYPE_ERROR), 0u);
        // Ends the connections before the contexts they use are destroyed, and gives the next
        // protocol version a new loop.
        TearDown();
        SetUp();
        M_tls_serverctx_destroy(sctx);
        M_tls_clientctx_destroy(cctx);
    }
}

TEST_F(TlsLayer, VerificationLevels)
{
    X509 *wrong_name = g_pki.leaf({"other.example", "DNS:other.example"});
    // Validity in seconds from now: it began two hours ago and ended one minute ago.
    X509 *expired    = g_pki.leaf({"localhost", "DNS:localhost", -7200, -60});
    // The flag has the other CA sign it. Names and dates are right, so only the unknown issuer can
    // make the check fail.
    X509 *other_ca   = g_pki.leaf({"localhost", "DNS:localhost"}, true);
    X509 *cc_name    = g_pki.leaf({"www.example.co.uk", "DNS:www.example.co.uk"});
    X509 *cn_only    = g_pki.leaf({"localhost", ""});
    X509 *ip_cn      = g_pki.leaf({"127.0.0.1", ""});
    struct {
        const char *what;
        X509       *cert; // nullptr: the good one
        const char *host;
        int         level;
        bool        trust; // CA configured
        const char *error; // nullptr: connects
    } cases[] = {
        {"good", nullptr, "localhost", 3, true, nullptr},
        {"good by address", nullptr, "127.0.0.1", 3, true, nullptr},
        {"no CA configured", nullptr, "localhost", 1, false, "TLS certificate verification failed: "},
        {"wrong name, level 1", wrong_name, "localhost", 1, true, nullptr},
        {"wrong name, level 3", wrong_name, "localhost", 3, true, "TLS hostname verification failed"},
        {"wrong name, level 0", wrong_name, "localhost", 0, true, nullptr},
        {"expired", expired, "localhost", 1, true, "TLS certificate verification failed: certificate has expired"},
        {"expired, level 0", expired, "localhost", 0, true, nullptr},
        {"other CA", other_ca, "localhost", 3, true, "TLS certificate verification failed: "},
        {"same base domain, level 2", cc_name, "shop.example.co.uk", 2, true, nullptr},
        {"same base domain, level 3", cc_name, "shop.example.co.uk", 3, true, "TLS hostname verification failed"},
        {"common name only", cn_only, "localhost", 3, true, nullptr},
        {"address, no address name", cn_only, "127.0.0.1", 3, true, "TLS hostname verification failed"},
        {"address only as common name", ip_cn, "127.0.0.1", 3, true, "TLS hostname verification failed"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        M_tls_serverctx_t *sctx = server_ctx(t.cert == nullptr ? g_good : pem_of(t.cert));
        // Built without client_ctx(), because that helper loads the CA and one case needs a client
        // that has none.
        M_tls_clientctx_t *cctx = M_tls_clientctx_create();
        if (t.trust)
            M_tls_clientctx_set_trust_ca_file(cctx, g_ca_path.c_str());
        M_tls_clientctx_set_verify_level(cctx, t.level);
        conn &c = connect(cctx, serve(sctx), t.host);
        // Success is judged by the greeting and not by CONNECTED alone, which proves that the
        // connection carries data.
        ASSERT_TRUE(run([&] { return c.down() || !c.data.empty(); }));
        if (t.error == nullptr) {
            EXPECT_EQ(c.data, "hello\n");
            EXPECT_EQ(c.count(M_EVENT_TYPE_CONNECTED), 1u);
        } else {
            run([] { return false; }, 50); // nothing more may follow
            // The failure has to come in place of CONNECTED, not after it; otherwise the
            // application could already have sent data to a peer that was not verified.
            EXPECT_EQ(c.count(M_EVENT_TYPE_CONNECTED), 0u);
            EXPECT_EQ(c.count(M_EVENT_TYPE_ERROR), 1u);
            EXPECT_EQ(c.count(M_EVENT_TYPE_DISCONNECTED), 0u);
            EXPECT_EQ(M_io_get_error(c.io), M_IO_ERROR_BADCERTIFICATE);
            // rfind with position 0 tests for a prefix. Most of the texts end after the colon and
            // leave the detailed reason open, while the expired case names it.
            EXPECT_EQ(error_text(c.io).rfind(t.error, 0), 0u) << error_text(c.io);
        }
        TearDown();
        SetUp();
        M_tls_serverctx_destroy(sctx);
        M_tls_clientctx_destroy(cctx);
    }
    for (X509 *x : {wrong_name, expired, other_ca, cc_name, cn_only, ip_cn})
        X509_free(x);
}

TEST_F(TlsLayer, HandshakeTimeout)
{
    uint16_t port = 0;
    // Nobody calls accept() on this socket. The system still completes the TCP connection from the
    // backlog, so the client gets as far as its TLS hello and then waits in vain.
    int      ls   = nettest::raw_listen("127.0.0.1", 4, &port); // accepts, never speaks
    ASSERT_GE(ls, 0);
    M_tls_clientctx_t *cctx = client_ctx();
    M_tls_clientctx_set_negotiation_timeout_ms(cctx, 150);
    conn &c     = connect(cctx, port);
    auto  start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run([&] { return c.down(); }));
    // 10 ms of slack below the 150 ms set, because the clock is read only after the connection has
    // been started.
    EXPECT_GE(nettest::elapsed_ms(start), 140u);
    EXPECT_EQ(c.count(M_EVENT_TYPE_ERROR), 1u);
    EXPECT_EQ(c.count(M_EVENT_TYPE_CONNECTED), 0u);
    EXPECT_EQ(error_text(c.io), "TLS client timeout negotiating connection");
    EXPECT_EQ(M_io_get_error(c.io), M_IO_ERROR_TIMEDOUT);
    M_tls_clientctx_destroy(cctx);
    close(ls);
}

// A peer that answers the close-notify ends the close long before the
// bound (two minutes there); one that does not, at the bound (300 ms there)
// and not at the 5 s default.
TEST_F(TlsLayer, CloseWaitsForCloseNotifyWithinItsBound)
{
    // The 4 s maximum in the second case lies below the default wait of 5 s, so the test fails if
    // the configured bound is ignored. The minimum of 290 ms shows that the close did wait for its
    // bound of 300, less a little timer slack.
    struct {
        bool     peer_answers;
        uint64_t bound_ms, min_ms, max_ms;
    } cases[] = {{true, 120000, 0, 60000}, {false, 300, 290, 4000}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.peer_answers);
        quarnix::tls::set_close_wait_ms(t.bound_ms);
        // Set before serve() and in each case, since TearDown() leaves it alone.
        answer_close            = t.peer_answers;
        M_tls_serverctx_t *sctx = server_ctx();
        M_tls_clientctx_t *cctx = client_ctx();
        conn              &c    = connect(cctx, serve(sctx));
        ASSERT_TRUE(run([&] { return c.data == "hello\n"; }));
        auto start = std::chrono::steady_clock::now();
        M_io_disconnect(c.io);
        ASSERT_TRUE(run([&] { return c.down(); }, 180000));
        uint64_t took = nettest::elapsed_ms(start);
        EXPECT_GE(took, t.min_ms);
        EXPECT_LE(took, t.max_ms);
        // Running into the bound is not an error for the side that closes: both cases end with the
        // same DISCONNECTED.
        EXPECT_EQ(c.count(M_EVENT_TYPE_DISCONNECTED), 1u);
        TearDown();
        SetUp();
        M_tls_serverctx_destroy(sctx);
        M_tls_clientctx_destroy(cctx);
    }
}

TEST_F(TlsLayer, AgainstOpensslServer)
{
    struct {
        const char *what;
        // Appended to the common arguments. The old versions come with @SECLEVEL=0, because
        // OpenSSL's usual security level can rule them out on the server by itself; with it, the
        // refusal tested here is the client's.
        std::vector<std::string> args;
        int         client_protocols; // 0: default
        // The TLS 1.0 case needs this besides the protocol bits: a new client context sits at
        // security level 2, which does not permit that version, and has no CBC suites in its list.
        const char *client_ciphers;
        int         expect; // -1: the handshake fails
    } cases[] = {
        {"TLS 1.2", {"-tls1_2"}, 0, nullptr, M_TLS_PROTOCOL_TLSv1_2},
        {"TLS 1.3", {"-tls1_3"}, 0, nullptr, M_TLS_PROTOCOL_TLSv1_3},
        {"TLS 1.0 refused by default", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, 0, nullptr, -1},
        {"TLS 1.1 refused by default", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, 0, nullptr, -1},
        {"TLS 1.0 when asked for", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, 1 | 4,
         "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", M_TLS_PROTOCOL_TLSv1_0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        child                    peer;
        // -rev makes s_server send each line back reversed, and -naccept 1 makes it exit after one
        // connection.
        std::vector<std::string> args = {"-key", g_key_path, "-cert", g_good_path, "-rev", "-naccept", "1"};
        args.insert(args.end(), t.args.begin(), t.args.end());
        uint16_t port = start_s_server(peer, args);
        // Port 0 means that the server did not start; its output then tells why.
        ASSERT_NE(port, 0) << peer.out;
        M_tls_clientctx_t *cctx = client_ctx();
        if (t.client_protocols != 0) {
            ASSERT_TRUE(M_tls_clientctx_set_protocols(cctx, t.client_protocols));
        }
        if (t.client_ciphers != nullptr) {
            ASSERT_TRUE(M_tls_clientctx_set_ciphers(cctx, t.client_ciphers));
        }
        conn &c = connect(cctx, port);
        // Waits for either outcome, so that an unexpected one fails at once in the checks below
        // and not after the full time limit.
        ASSERT_TRUE(run([&] { return c.down() || c.count(M_EVENT_TYPE_CONNECTED) > 0; }));
        if (t.expect < 0) {
            EXPECT_EQ(c.count(M_EVENT_TYPE_CONNECTED), 0u);
            EXPECT_EQ(c.count(M_EVENT_TYPE_ERROR), 1u);
        } else {
            EXPECT_EQ(M_tls_get_protocol(c.io, M_IO_LAYER_FIND_FIRST_ID), t.expect);
            // Comes back reversed as "gnip", which shows that data flows both ways and not only
            // that the handshake succeeded.
            write(c, "ping\n");
            EXPECT_TRUE(run([&] { return c.data == "GNIP\n" || c.data == "gnip\n"; })) << c.data;
        }
        TearDown();
        SetUp();
        M_tls_clientctx_destroy(cctx);
    }
}

// Without close_notify a receiver cannot tell a complete stream from one that was cut off, so only
// an announced end may be reported as DISCONNECTED.
TEST_F(TlsLayer, EndOfStreamWithoutCloseNotifyIsAnError)
{
    enum how { OWN_SERVER_CLOSES, S_SERVER_QUITS, S_SERVER_KILLED };
    struct {
        how            h;
        M_event_type_t expect;
    } cases[] = {
        {OWN_SERVER_CLOSES, M_EVENT_TYPE_DISCONNECTED}, // close_notify, then the end of the stream
        {S_SERVER_QUITS, M_EVENT_TYPE_ERROR},           // "Q" closes the socket without close_notify
        {S_SERVER_KILLED, M_EVENT_TYPE_ERROR},
    };
    // Six rounds for three endings and two kinds of client: n % 3 picks the ending, and from n = 3
    // on the resolving client is used. Round 4, for example, is S_SERVER_QUITS with the resolving
    // client.
    for (int n = 0; n < 6; n++) {
        const auto &t         = cases[n % 3];
        bool        resolving = n >= 3;
        SCOPED_TRACE(testing::Message() << t.h << (resolving ? " resolving client" : " raw client"));
        child              peer;
        M_tls_serverctx_t *sctx = nullptr;
        uint16_t           port = 0;
        if (t.h == OWN_SERVER_CLOSES) {
            sctx = server_ctx();
            port = serve(sctx);
        } else {
            // Started without -rev, so s_server passes on what it reads from its input: "data"
            // goes to the client, and a line with "Q" makes it quit.
            port = start_s_server(peer, {"-key", g_key_path, "-cert", g_good_path, "-naccept", "1"});
        }
        ASSERT_NE(port, 0);
        M_tls_clientctx_t *cctx = client_ctx();
        conn              &c    = connect(cctx, port, "localhost", resolving);
        ASSERT_TRUE(run([&] { return c.count(M_EVENT_TYPE_CONNECTED) > 0; }));
        if (t.h == OWN_SERVER_CLOSES) {
            ASSERT_TRUE(run([&] { return c.data == "hello\n" && !srv->accepted.empty(); }));
            write(*srv->accepted[0], "last words\n");
            // Follows the write without turning the loop in between. The text is still queued at
            // this point and has to go out ahead of the close_notify.
            M_io_disconnect(srv->accepted[0]->io);
        } else {
            peer.send("data\n");
            // Makes sure that the connection has carried data before it is cut, so that the error
            // cannot stem from the handshake.
            ASSERT_TRUE(run([&] { return c.data == "data\n"; }));
            if (t.h == S_SERVER_QUITS)
                peer.send("Q\n");
            else
                peer.stop(SIGKILL);
        }
        ASSERT_TRUE(run([&] { return c.down(); }));
        // Gives a second final event time to turn up. The checks below then demand exactly one,
        // and of the right kind.
        run([] { return false; }, 30);
        EXPECT_EQ(c.count(t.expect), 1u) << error_text(c.io);
        EXPECT_EQ(c.count(M_EVENT_TYPE_DISCONNECTED) + c.count(M_EVENT_TYPE_ERROR), 1u);
        if (t.h == OWN_SERVER_CLOSES) {
            EXPECT_EQ(c.data, "hello\nlast words\n"); // nothing before the close is lost
        }
        TearDown();
        SetUp();
        M_tls_clientctx_destroy(cctx);
        M_tls_serverctx_destroy(sctx);
    }
}

TEST_F(TlsLayer, SessionResumptionAgainstOpensslServer)
{
    struct {
        const char *proto;
        bool        third_reused; // a resumed TLS 1.3 session is not stored again
    } cases[] = {{"-tls1_2", true}, {"-tls1_3", false}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.proto);
        child    peer;
        // With -no_ticket a TLS 1.2 server keeps the sessions itself and does not hand them out as
        // tickets, so it can also forget them. -naccept 3 allows for the three connections made
        // below.
        uint16_t port = start_s_server(peer, {"-key", g_key_path, "-cert", g_good_path, "-rev", t.proto,
                                              "-no_ticket", "-naccept", "3"});
        ASSERT_NE(port, 0);
        M_tls_clientctx_t *cctx = client_ctx();
        std::vector<bool>  reused;
        // The first round finds no session and leaves one behind, and the second resumes it. In
        // the third, TLS 1.2 uses the same session again, while for TLS 1.3 the store is empty, as
        // the second round took the session out and put none back.
        for (int i = 0; i < 3; i++) {
            conn &c = connect(cctx, port);
            ASSERT_TRUE(run([&] { return c.count(M_EVENT_TYPE_CONNECTED) > 0 || c.down(); }));
            write(c, "abc\n");
            // Four bytes are the reversed line with its line end. Waiting for them also matters
            // for TLS 1.3, where the server sends the session only after the handshake, so the
            // client has to read something to receive it.
            ASSERT_TRUE(run([&] { return c.data.size() == 4; })) << c.data;
            reused.push_back(M_tls_get_sessionreused(c.io, M_IO_LAYER_FIND_FIRST_ID));
            // A server drops a session whose connection was not closed cleanly.
            M_io_disconnect(c.io);
            ASSERT_TRUE(run([&] { return c.down(); }));
            M_io_destroy(c.io); // stores the session
            // The conn stays in clients, and TearDown() would otherwise destroy the same
            // connection again.
            c.io = nullptr;
        }
        EXPECT_EQ(reused, (std::vector<bool>{false, true, t.third_reused}));
        TearDown();
        SetUp();
        M_tls_clientctx_destroy(cctx);
    }
}

TEST_F(TlsLayer, NoSessionKeptFromAFailedVerification)
{
    child    peer;
    uint16_t port = start_s_server(peer, {"-key", g_key_path, "-cert", g_good_path, "-rev", "-tls1_2", "-no_ticket",
                                          "-naccept", "2"});
    ASSERT_NE(port, 0);
    // Both connections share this context and with it the session store; with a second context the
    // test would prove nothing.
    M_tls_clientctx_t *cctx = client_ctx(M_TLS_VERIFY_FULL);
    conn              &bad  = connect(cctx, port, "wrong.example");
    ASSERT_TRUE(run([&] { return bad.down(); }));
    EXPECT_EQ(M_io_get_error(bad.io), M_IO_ERROR_BADCERTIFICATE);
    // Sessions are stored when a connection is destroyed, so this has to happen before the second
    // attempt. Done later, a wrongly kept session would go unnoticed.
    M_io_destroy(bad.io);
    bad.io = nullptr;
    // Without verification the second attempt connects in spite of the wrong name, and only an
    // established connection can tell whether a session was reused.
    M_tls_clientctx_set_verify_level(cctx, M_TLS_VERIFY_NONE);
    // Same name and port as the failed attempt, so that a session kept from it would fit this one.
    conn &next = connect(cctx, port, "wrong.example");
    ASSERT_TRUE(run([&] { return next.count(M_EVENT_TYPE_CONNECTED) > 0 || next.down(); }));
    EXPECT_EQ(next.count(M_EVENT_TYPE_CONNECTED), 1u);
    EXPECT_FALSE(M_tls_get_sessionreused(next.io, M_IO_LAYER_FIND_FIRST_ID));
    M_tls_clientctx_destroy(cctx);
}

TEST_F(TlsLayer, OpensslClientSniAlpnClientCertsAndResumption)
{
    X509       *bcert = g_pki.leaf({"b.test", "DNS:b.test"});
    std::string bpem  = pem_of(bcert);
    X509_free(bcert);
    M_tls_serverctx_t *parent = server_ctx();
    M_tls_serverctx_t *child_ctx =
        M_tls_serverctx_create(u(g_key), g_key.size(), u(bpem), bpem.size(), nullptr, 0);
    M_list_str_t *apps = M_list_str_create(0);
    M_list_str_insert(apps, "x-proto");
    M_list_str_insert(apps, "http/1.1");
    // Parent and child each get the protocols and the CA, since the SNI name decides which of the
    // two a connection runs on.
    ASSERT_TRUE(M_tls_serverctx_set_applications(parent, apps));
    ASSERT_TRUE(M_tls_serverctx_set_applications(child_ctx, apps));
    // The contexts no longer need the list: the cases below still negotiate "x-proto" after it is
    // gone.
    M_list_str_destroy(apps);
    ASSERT_TRUE(M_tls_serverctx_SNI_ctx_add(parent, child_ctx));
    // A CA on a server context does more than add trust: it makes a client certificate mandatory,
    // which is what the case without one relies on.
    ASSERT_TRUE(M_tls_serverctx_set_trust_ca_file(parent, g_ca_path.c_str()));
    ASSERT_TRUE(M_tls_serverctx_set_trust_ca_file(child_ctx, g_ca_path.c_str()));
    uint16_t    port   = serve(parent);
    std::string target = "127.0.0.1:" + std::to_string(port);

    // The client offers http/1.1 first, yet x-proto is expected, because the server's order
    // decides. "CN = localhost" is taken from the certificate that s_client prints and shows that
    // the parent answered.
    struct {
        const char              *what;
        std::vector<std::string> args;
        bool                     with_cert;
        const char              *expect_out; // nullptr: our server sees an error
    } cases[] = {
        {"SNI child and ALPN", {"-servername", "b.test", "-alpn", "http/1.1,x-proto", "-tls1_3"}, true,
         "ALPN protocol: x-proto"},
        {"parent without SNI", {"-noservername", "-tls1_2"}, true, "CN = localhost"},
        {"client certificate required", {"-tls1_2"}, false, nullptr},
        {"resumption", {"-reconnect", "-tls1_2", "-servername", "localhost"}, true, "Reused, TLSv1.2"},
    };
    // One server takes all the cases, so there is no TearDown() between them and accepted keeps
    // growing.
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        // Marks where the connections of this case begin. With -reconnect a single s_client makes
        // several of them.
        size_t                   before = srv->accepted.size();
        child                    peer;
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", target, "-CAfile", g_ca_path};
        if (t.with_cert)
            argv.insert(argv.end(), {"-cert", g_good_path, "-key", g_key_path});
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        ASSERT_TRUE(peer.start(argv));
        if (t.expect_out != nullptr) {
            // The output is polled from inside run(), because our server lives on this loop: a
            // plain wait for s_client would stop the very handshake it is waiting for.
            ASSERT_TRUE(run([&] { return peer.poll_for("hello\n") && peer.poll_for(t.expect_out); })) << peer.out;
            conn &s = *srv->accepted.back();
            if (std::string(t.what) == "SNI child and ALPN") {
                EXPECT_TRUE(peer.poll_for("CN = b.test")) << peer.out;
                EXPECT_STREQ(M_tls_server_get_hostname(s.io, M_IO_LAYER_FIND_FIRST_ID), "b.test");
                char *app = M_tls_get_application(s.io, M_IO_LAYER_FIND_FIRST_ID);
                EXPECT_STREQ(app, "x-proto");
                M_free(app);
                char *pcert = M_tls_get_peer_cert(s.io, M_IO_LAYER_FIND_FIRST_ID);
                EXPECT_EQ(std::string(pcert == nullptr ? "" : pcert), g_good);
                M_free(pcert);
            }
            if (std::string(t.what) == "resumption") {
                size_t n = 0;
                // Counts only from before on, so that connections of earlier cases stay out. One
                // resumed connection is enough, as the number of reconnects is up to s_client.
                for (size_t i = before; i < srv->accepted.size(); i++)
                    n += M_tls_get_sessionreused(srv->accepted[i]->io, M_IO_LAYER_FIND_FIRST_ID) ? 1 : 0;
                EXPECT_GE(n, 1u);
            }
            peer.close_input(); // s_client closes with close_notify
            EXPECT_TRUE(run([&] { return s.down(); }));
            EXPECT_EQ(s.count(M_EVENT_TYPE_ERROR), 0u);
        } else {
            ASSERT_TRUE(run([&] { return srv->accepted.size() > before && srv->accepted.back()->down(); }));
            conn &s = *srv->accepted.back();
            // The missing certificate must end the handshake itself, so the server application
            // sees an error without ever having been connected.
            EXPECT_EQ(s.count(M_EVENT_TYPE_CONNECTED), 0u);
            EXPECT_EQ(s.count(M_EVENT_TYPE_ERROR), 1u);
        }
        peer.stop();
    }
    TearDown();
    SetUp();
    M_tls_serverctx_destroy(parent);
}

TEST_F(TlsLayer, OwnPairAlpnAndServerTimeout)
{
    M_tls_serverctx_t *sctx = server_ctx();
    // The server lists b before a and the client a before b, so the result shows whose order wins.
    M_list_str_t      *apps = M_list_str_create(0);
    M_list_str_insert(apps, "b");
    M_list_str_insert(apps, "a");
    M_tls_serverctx_set_applications(sctx, apps);
    M_tls_clientctx_t *cctx = client_ctx();
    M_list_str_t      *capps = M_list_str_create(0);
    M_list_str_insert(capps, "a");
    M_list_str_insert(capps, "b");
    M_tls_clientctx_set_applications(cctx, capps);
    conn &c = connect(cctx, serve(sctx));
    ASSERT_TRUE(run([&] { return c.data == "hello\n"; }));
    char *app = M_tls_get_application(c.io, M_IO_LAYER_FIND_FIRST_ID);
    EXPECT_STREQ(app, "b"); // the server's order decides
    M_free(app);

    // A server connection whose client never speaks times out too.
    M_tls_serverctx_set_negotiation_timeout_ms(sctx, 100);
    // A bare TCP connection that sends no TLS hello. It becomes accepted[1], since the ALPN
    // connection above is accepted[0].
    int raw = nettest::raw_connect("127.0.0.1", M_io_net_get_port(srv->listener));
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(run([&] { return srv->accepted.size() == 2 && srv->accepted[1]->down(); }));
    EXPECT_EQ(error_text(srv->accepted[1]->io), "TLS server timeout negotiating connection");
    close(raw);
    M_list_str_destroy(apps);
    M_list_str_destroy(capps);
    TearDown();
    SetUp();
    M_tls_serverctx_destroy(sctx);
    M_tls_clientctx_destroy(cctx);
}

// One client context (and its session store) and one server context shared
// by connections on loops running in three threads.
TEST_F(TlsLayer, ContextsSharedAcrossLoops)
{
    M_tls_serverctx_t *sctx = server_ctx();
    M_tls_clientctx_t *cctx = client_ctx();
    uint16_t           port = serve(sctx);
    std::atomic<bool>  stop{false};
    // From here until the join, loop and srv belong to this thread, and the main thread must not
    // turn the loop with run(). The slices of 20 ms let it notice stop soon, even when nothing is
    // happening.
    std::thread        server_thread([&] {
        while (!stop)
            M_event_loop(loop, 20);
    });
    constexpr int            per_thread = 6;
    std::atomic<int>         ok{0}, reused{0};
    std::vector<std::thread> clients_threads;
    for (int t = 0; t < 2; t++) {
        clients_threads.emplace_back([&] {
            // Each client thread has a loop of its own, so that only the two contexts are shared
            // between threads.
            M_event_t *cl = M_event_create(M_EVENT_FLAG_NONE);
            for (int i = 0; i < per_thread; i++) {
                // Lives on the stack for one round, and the loop holds a pointer to it. The
                // connection must therefore be destroyed before the round ends.
                conn c;
                c.io = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
                M_io_tls_client_add(c.io, cctx, "localhost", nullptr);
                M_event_add(cl, c.io, nettest::conn_cb, &c);
                if (nettest::run_until(cl, [&] { return c.data == "hello\n" || c.down(); })) {
                    ok += c.data == "hello\n" ? 1 : 0;
                    reused += M_tls_get_sessionreused(c.io, M_IO_LAYER_FIND_FIRST_ID) ? 1 : 0;
                }
                // Closed properly and then destroyed, which puts the session into the shared store
                // for the next connection of either thread.
                M_io_disconnect(c.io);
                nettest::run_until(cl, [&] { return c.down(); });
                M_io_destroy(c.io);
            }
            M_event_destroy(cl);
        });
    }
    // The clients are joined while the server is still running, because their last closes need its
    // answer. Only then is it told to stop, and after its join the main thread may touch the loop
    // again.
    for (auto &th : clients_threads)
        th.join();
    stop = true;
    server_thread.join();
    // Two threads with six connections each: all 12 must have received the greeting.
    EXPECT_EQ(ok.load(), 2 * per_thread);
    // How many are resumed depends on how the threads interleave, so only a lower limit can be
    // tested.
    EXPECT_GT(reused.load(), 0);
    TearDown();
    SetUp();
    M_tls_serverctx_destroy(sctx);
    M_tls_clientctx_destroy(cctx);
}
