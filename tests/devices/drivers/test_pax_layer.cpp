// The "PAX" link layer against the simulated terminal: resends on the test
// clock, packets, a reply interrupted by another command's packet, junk and
// the cancel that is never held back.
#include "devices/drivers/support_pax_lane.hpp"

#include "quarnix/tls/tls_harness.hpp"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

using namespace paxlane;

namespace {

std::unique_ptr<lane> opened(conn c = conn::serial)
{
    auto l = std::make_unique<lane>(c);
    EXPECT_EQ(l->open().result, QX_RESULT_SUCCESS);
    return l;
}

size_t count(const std::vector<std::string> &v, const std::string &s)
{
    size_t n = 0;
    for (const auto &x : v)
        n += x == s ? 1 : 0;
    return n;
}

} // namespace

// Silence after a request: five resends 3 s apart, then TIMEOUT at once; a
// later request to the still silent terminal gets its own five resends
// (TIMEOUT at 15 s, not at its 600 s operation time-out).
TEST(PaxLayer, SilenceResendsThenTimesOutForEachRequest)
{
    testclock tc;
    recorder  recs[2];
    auto      l = opened();
    l->term->peer().silence(true);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        size_t    frames = l->term->peer().frames().size();
        recorder &r      = recs[round];
        l->run_op_async(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "Sure?", "", 1, 100); }, r);
        ASSERT_TRUE(l->wait_frames(frames + 1));
        ASSERT_TRUE(l->timeout_armed());
        uint64_t start = M_event_testclock_now_ms();
        for (int i = 1; i <= 5; i++) {
            M_event_testclock_advance(3000);
            ASSERT_TRUE(l->wait_frames(frames + 1 + static_cast<size_t>(i))) << i;
            stub::on_loop([] {}); // the resend's timer callback has finished (its timer is set again)
        }
        // The fifth resend leaves the operation 1 ms.
        ASSERT_TRUE(l->advance_timeout(1));
        answer a = lane::wait(r);
        EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
        EXPECT_EQ(M_event_testclock_now_ms() - start, 15001u);
        // Nothing more went out: the request and its five resends.
        EXPECT_EQ(l->term->peer().frames().size(), frames + 6);
    }
    l->term->peer().silence(false); // the terminal answers the close
    M_event_testclock_disable();    // the close runs on real time
}

// A NAK brings the request again at once; a reply in two packets reaches the
// flow as one text.
TEST(PaxLayer, NakResendAndPackets)
{
    auto l = opened();
    l->term->peer().nak_frames(1);
    l->term->set_packets("A03", 2);
    l->term->script_reply("A02", {"000000", "OK", {"PART-ONE-AND-PART-TWO"}});
    answer a = l->run_op(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "loadid"), "PART-ONE-AND-PART-TWO");
    EXPECT_EQ(count(l->term->peer().frames(), sim::pax::request("A02", std::string("1\x1CTrailer") + std::string(5, 0x1C))),
              2u);
    EXPECT_NE(l->log().find("PAX IO Layer: NAK!"), std::string::npos);
}

// Junk before a frame answers nothing: the request is still resent.
TEST(PaxLayer, JunkIsNoAnswer)
{
    testclock tc;
    recorder  r;
    auto      l = opened();
    l->term->peer().silence(true);
    size_t frames = l->term->peer().frames().size();
    l->run_op_async(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); }, r);
    ASSERT_TRUE(l->wait_frames(frames + 1));
    ASSERT_TRUE(l->timeout_armed());
    l->term->peer().silence(false).call([](sim::dev_peer &p) { p.write_raw("garbage"); });
    for (int i = 0; i < 400 && l->log().find("Unexpected data was dropped (7 bytes)") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(l->log().find("Unexpected data was dropped (7 bytes)"), std::string::npos);
    M_event_testclock_advance(3000);
    ASSERT_TRUE(l->wait_frames(frames + 2)); // resent after the junk
    answer a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    M_event_testclock_disable();
}

// Another command's packet in the middle of a reply: the incomplete reply is
// dropped (never handed up), the other packet is taken, and the flow goes on
// waiting for its own reply.
TEST(PaxLayer, InterruptedReplyIsNotHandedUp)
{
    recorder r;
    auto     l = opened();
    l->term->set_packets("A03", 2);
    l->term->script_reply("A02", {"000000", "OK", {"FIRSTHALF-SECONDHALF"}});
    l->term->interleave("A03", sim::pax::packet(true, "A11", "000000\x1COK\x1C"));
    l->run_op_async(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); }, r);
    ASSERT_TRUE(l->wait_requests(4));
    for (int i = 0; i < 500 && l->log().find("Received unexpected response command 'A11'") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(l->log().find("Incomplete reply 'A03' dropped"), std::string::npos) << l->log();
    EXPECT_TRUE(r.copy().empty()); // no half reply reached the flow
    // The terminal sends the reply again, whole.
    l->term->peer().write_frame(sim::pax::packet(true, "A03", "000000\x1COK\x1CWHOLE\x1C"));
    l->term->peer().write_raw("\x04");
    answer a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(val(a, "loadid"), "WHOLE");
}

// A cancel while a reply is owed: "A14" goes out at once (not held back
// behind the request), once, and the clean-up waits for the terminal's
// answer.
TEST(PaxLayer, CancelWhileAReplyIsOwed)
{
    testclock tc;
    recorder  r;
    recorder  c;
    auto      l = opened();
    l->term->hold("A56");
    l->run_op_async(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "Sure?", "", 1, 100); }, r);
    ASSERT_TRUE(l->wait_requests(4));
    ASSERT_EQ(QX_cancel(l->dev, recorder::cb, &c), QX_RESULT_SUCCESS);
    answer a = lane::wait(r);
    EXPECT_NE(a.result, QX_RESULT_SUCCESS);
    auto cmds = l->commands();
    EXPECT_EQ(count(cmds, "A14"), 2u) << "one at open, one for the cancel";
    EXPECT_EQ(cmds.back(), "A14");
    M_event_testclock_disable();
}

// A request waits for the EOT that ends the exchange before it (serial):
// with the EOT withheld the next request stays back until it comes.
TEST(PaxLayer, RequestWaitsForThePreviousEot)
{
    recorder r1;
    recorder r2;
    auto     l = opened();
    l->term->set_withhold_eot(true);
    l->run_op_async(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "ONE"); }, r1);
    EXPECT_EQ(lane::wait(r1).result, QX_RESULT_SUCCESS);
    size_t before = l->term->requests().size();
    l->term->set_withhold_eot(false);
    l->run_op_async(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); }, r2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(l->term->requests().size(), before); // held back
    l->term->peer().write_raw("\x04");
    EXPECT_EQ(lane::wait(r2).result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l->commands().back(), "A02");
}

// Cancelled with nothing outstanding, the clean-up sends nothing; with a
// reply owed to a terminal that then stays silent, "A14" goes out once and
// the operation ends 5000 ms later.
TEST(PaxLayer, CancelCleanupBounds)
{
    testclock tc;
    recorder  r;
    recorder  c;
    auto      l = opened();
    l->term->peer().silence(true);
    size_t before = l->term->peer().frames().size();
    l->run_op_async(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "Sure?", "", 1, 100); }, r);
    ASSERT_TRUE(l->timeout_armed());
    // The confirm's frame reaches the peer's thread in its own time.
    ASSERT_TRUE(l->wait_frames(before + 1));
    size_t frames = before + 1;
    ASSERT_EQ(QX_cancel(l->dev, recorder::cb, &c), QX_RESULT_SUCCESS);
    ASSERT_TRUE(l->wait_frames(frames + 1));
    EXPECT_EQ(l->term->peer().frames().back(), sim::pax::request("A14"));
    uint64_t start = M_event_testclock_now_ms();
    ASSERT_TRUE(l->advance_timeout(5000));
    answer a = lane::wait(r);
    EXPECT_NE(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(M_event_testclock_now_ms() - start, 5000u);
    EXPECT_EQ(l->term->peer().frames().size(), frames + 1); // one cancel, no resend of it
    l->term->peer().silence(false);
    M_event_testclock_disable();
}

// On IP the terminal ends each exchange with the EOT and hangs up. Requests
// made before that close reaches the host (here the reset's cancel and its
// clear screen, right after a display), also before the EOT came, wait for
// it and go out on the next connection: written to the connection being
// closed they would be lost and the operation would wait for its time-out.
TEST(PaxLayer, RequestsAfterTheReplyWaitForTheHangUp)
{
    struct delays {
        int close_ms;
        int eot_ms;
    };
    const delays k_cases[] = {{0, 0}, {150, 0}, {150, 100}};
    testclock    tc;
    recorder     rs[3]; // outlive the lane: a lost request's operation ends with it
    auto         l = opened(conn::tcp);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(::testing::Message() << "close " << k_cases[i].close_ms << " ms, EOT " << k_cases[i].eot_ms << " ms");
        l->term->set_close_delay(k_cases[i].close_ms, k_cases[i].eot_ms);
        EXPECT_EQ(l->run_op(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "ONE"); }).result,
                  QX_RESULT_SUCCESS);
        size_t    before = l->term->requests().size();
        recorder &r      = rs[i];
        l->run_op_async(43, [](QX_dev_t *d) { return d->funcs.reset_state(d); }, r);
        ASSERT_TRUE(r.wait(1, 5000)) << "the reset's requests were lost";
        EXPECT_EQ(r.copy().back().result, QX_RESULT_SUCCESS);
        auto cmds = l->commands();
        EXPECT_EQ(std::vector<std::string>(cmds.begin() + static_cast<long>(before), cmds.end()),
                  (std::vector<std::string>{"A14", "A16"}));
    }
    l->term->set_close_delay(0);
    M_event_testclock_disable();
}

namespace {

// A terminal on loopback (TLS when given a context) that hangs up in two
// steps on request: first its close_notify (TLS) or FIN (TCP), then, later,
// the end of the TCP connection.
struct hanging_terminal {
    int               lfd = -1;
    uint16_t          port = 0;
    std::atomic<int>  step{0}; // 1: hang up; 2: close the connection
    std::atomic<bool> ready{false};
    std::thread       th;

    explicit hanging_terminal(SSL_CTX *ctx)
    {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen    = sizeof(a);
        EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(lfd, 1), 0);
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen);
        port = ntohs(a.sin_port);
        th   = std::thread([this, ctx] {
            int  fd  = accept(lfd, nullptr, nullptr);
            SSL *ssl = nullptr;
            if (ctx != nullptr) {
                ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) != 1)
                    ADD_FAILURE() << "TLS handshake failed";
            }
            ready = true;
            while (step < 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (ssl != nullptr)
                SSL_shutdown(ssl);
            else
                shutdown(fd, SHUT_WR);
            while (step < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            SSL_free(ssl);
            close(fd);
        });
    }
    ~hanging_terminal()
    {
        step = 2;
        th.join();
        close(lfd);
    }
};

} // namespace

// On IP the terminal hangs up after each exchange and the layer keeps that
// to itself (the next request reconnects). A disconnect asked for after
// that must still end in one DISCONNECTED, also over TLS, whose layer
// reports the end of a connection only once (here the disconnect is asked
// before the terminal's end of the TCP connection came): otherwise the
// close of the handle never ends.
TEST(PaxLayer, DisconnectAfterTheTerminalHungUp)
{
    ASSERT_EQ(OPENSSL_init_ssl(0, nullptr), 1);
    tlstest::pki pki;
    pki.setup();
    X509 *leaf = pki.leaf({"pax", "IP:127.0.0.1"});
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "tcp");
        SSL_CTX *sctx = nullptr;
        if (tls) {
            sctx = SSL_CTX_new(TLS_server_method());
            ASSERT_EQ(SSL_CTX_use_certificate(sctx, leaf), 1);
            ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx, pki.leaf_key), 1);
        }
        hanging_terminal term(sctx);
        M_io_t          *io = nullptr;
        ASSERT_EQ(M_io_net_client_create(&io, nullptr, "127.0.0.1", term.port, M_IO_NET_IPV4), M_IO_ERROR_SUCCESS);
        if (tls) {
            M_tls_clientctx_t *ctx = M_tls_clientctx_create();
            M_tls_clientctx_set_trust_ca_file(ctx, (pki.dir + "/ca.pem").c_str());
            M_tls_clientctx_set_verify_level(ctx, M_TLS_VERIFY_FULL);
            ASSERT_EQ(M_io_tls_client_add(io, ctx, "127.0.0.1", nullptr), M_IO_ERROR_SUCCESS);
            M_tls_clientctx_destroy(ctx);
        }
        ASSERT_TRUE(QX_pax_io_layer(io, nullptr, true));

        // The disconnect is asked for on the event that follows the hang-up,
        // the way a close does as soon as its last reply was taken.
        struct seen {
            int  connected = 0, down = 0, down_before = -1;
            bool hung_up = false, asked = false;
        } s;
        M_event_t *ev = M_event_create(M_EVENT_FLAG_NONE);
        M_event_add(ev, io, [](M_event_t *, M_event_type_t t, M_io_t *e_io, void *a) {
            auto *v = static_cast<seen *>(a);
            v->connected += t == M_EVENT_TYPE_CONNECTED;
            v->down += t == M_EVENT_TYPE_DISCONNECTED || t == M_EVENT_TYPE_ERROR;
            if (v->hung_up && t == M_EVENT_TYPE_WRITE && !v->asked) {
                v->asked       = true;
                v->down_before = v->down;
                M_io_disconnect(e_io);
            }
        }, &s);
        // Runs the loop (real time, bounded) until pred holds.
        auto run_until = [&](const std::function<bool()> &pred) {
            for (int i = 0; i < 300 && !pred(); i++)
                M_event_loop(ev, 10);
            return pred();
        };
        EXPECT_TRUE(run_until([&] { return s.connected == 1 && term.ready; }));
        M_event_loop(ev, 20);

        // The layer takes the hang-up (the caller only hears that it may
        // write again, and asks for the disconnect).
        s.hung_up = true;
        term.step = 1;
        EXPECT_TRUE(run_until([&] { return s.asked; }));
        EXPECT_EQ(s.down_before, 0);
        term.step = 2;
        EXPECT_TRUE(run_until([&] { return s.down != 0; })) << "the disconnect was never answered";
        M_event_loop(ev, 20);
        EXPECT_EQ(s.down, 1);
        M_io_destroy(io);
        M_event_destroy(ev);
        SSL_CTX_free(sctx);
    }
    X509_free(leaf);
    pki.teardown();
}

// An EMV load ends with "A04", "A14", "A16". Over a pty, with the EOT of the
// A04's reply held back: the cancel goes out at once, and the link still
// owes that EOT, so "A16" waits for it (a late EOT would otherwise be taken
// for the A16's answer and its saved copy forgotten). Then the A16's first
// copy is NAKed, or lost on the line (resent after 3 s, test clock): either
// way it is sent again and the load ends well. Through the exported call.
TEST(PaxLayer, CancelWhileAnEotIsDueKeepsTheExchangeOwed)
{
    for (bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "first copy lost" : "first copy NAKed");
        QX_load_t *load = QX_load_create();
        QX_load_set_emvfield(load, nullptr, 31, "LOAD-7", 0);
        QX_load_set_emvfield(load, "A0000000031010", 20, "008C", 0);
        QX_load_add_capk(load, "A000000003", "01", std::string(64, 'A').c_str(), "03",
                         "0123456789ABCDEF0123456789ABCDEF01234567");
        testclock tc;
        lane      l(conn::serial, sim::pax_profile{}, "", "", load);
        QX_load_destroy(load);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        l.term->hold_eot("A05");
        recorder r;
        ASSERT_EQ(QX_dev_load(l.dev, true, recorder::cb, &r), QX_RESULT_SUCCESS);
        auto has = [&](const char *cmd, size_t from) {
            auto c = l.commands();
            return std::find(c.begin() + static_cast<long>(std::min(from, c.size())), c.end(), cmd) != c.end();
        };
        const size_t base = l.commands().size();
        for (int i = 0; i < 2500 && !has("A14", base); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(has("A14", base)) << ::testing::PrintToString(l.commands());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(has("A16", base)) << "A16 went out before the EOT it waits for";
        EXPECT_TRUE(r.copy().empty());

        const size_t frames = l.term->peer().frames().size();
        if (lost)
            l.term->peer().lose_frames(1);
        else
            l.term->peer().nak_frames(1);
        l.term->release_eot();
        ASSERT_TRUE(l.wait_frames(frames + 1));
        if (lost) {
            stub::on_loop([] {});
            M_event_testclock_advance(3000);
        }
        ASSERT_TRUE(l.wait_frames(frames + 2)) << "the A16 was not sent again";
        answer a = lane::wait(r);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto all = l.term->peer().frames();
        EXPECT_EQ(count(std::vector<std::string>(all.begin() + static_cast<long>(frames), all.end()),
                        sim::pax::request("A16")),
                  2u);
        M_event_testclock_disable();
    }
}

// On IP, the terminal hangs up while the reply to a request is still owed:
// the operation ends at once with a device error (its time-out timer set to
// 1 ms, as after the last resend), and the next request reconnects and goes
// through. Through the exported calls.
TEST(PaxLayer, HangUpWhileAReplyIsOwedEndsTheOperation)
{
    testclock tc;
    recorder  r; // outlives the lane: an operation left running ends with it
    recorder  d;
    auto      l    = opened(conn::tcp);
    size_t    base = l->term->requests().size();
    l->term->hold("A56");
    ASSERT_EQ(QX_dev_confirm(l->dev, "Sure?", "", 1, 100, recorder::cb, &r), QX_RESULT_SUCCESS);
    ASSERT_TRUE(l->wait_requests(base + 1));
    ASSERT_EQ(l->commands().back(), "A56");
    l->term->peer().disconnect();
    // The operation is ended through its time-out timer, set to 1 ms.
    ASSERT_TRUE(l->advance_timeout(1)) << "the operation waits on after the hang-up";
    ASSERT_TRUE(r.wait(1, 5000));
    answer a = r.copy().back();
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "Terminal closed the connection before its reply");
    ASSERT_EQ(QX_dev_display_string(l->dev, "NEXT", recorder::cb, &d), QX_RESULT_SUCCESS);
    EXPECT_EQ(lane::wait(d).result, QX_RESULT_SUCCESS);
    M_event_testclock_disable();
}
