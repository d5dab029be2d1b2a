// The scripted device peer, driven from plain sockets, a pty and an OpenSSL
// client standing in for the device side.
#include "sim/dev_peer.hpp"
#include "sim/pay_server.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using sim::dev_peer;
namespace wire = sim::wire;

const std::string ACK(1, '\x06');
const std::string NAK(1, '\x15');

// The device side's view: what arrives within ms (stops early at want bytes).
std::string read_some(int fd, size_t want, int ms = 2000)
{
    // The deadline is fixed once and each poll gets only the time left, so a slow trickle of bytes
    // cannot stretch the wait. A read may return more than want; the surplus is kept, so
    // comparisons with the exact answer also notice extra bytes that came along.
    std::string out;
    auto        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        // Must leave before poll: a negative time-out would make it wait without limit.
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        char    b[4096];
        ssize_t n = read(fd, b, sizeof(b));
        // 0 is the other side closing. The caller then gets what came so far, often an empty
        // string, without waiting for the deadline.
        if (n <= 0)
            break;
        out.append(b, static_cast<size_t>(n));
    }
    return out;
}

void put(int fd, const std::string &b)
{
    // A short write counts as a failure. ASSERT leaves only this function; the calling test runs
    // on, marked as failed.
    ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

int tcp_connect(uint16_t port) { return loopback::dial(port); }

// Leaves out the connected events, so the expected lists name only what happened on the line.
std::vector<dev_peer::event::kind_t> kinds(const std::vector<dev_peer::event> &ev)
{
    std::vector<dev_peer::event::kind_t> k;
    for (const auto &e : ev)
        if (e.kind != dev_peer::event::connected)
            k.push_back(e.kind);
    return k;
}

// Gives each test a peer on one end of a socket pair and the bare descriptor of the other end. The
// peer is not started here, so a test can script it first or drive it without its thread.
struct pair_fixture : ::testing::Test {
    void SetUp() override
    {
        auto l = sim::link_socketpair();
        host   = l.second;
        peer   = std::make_unique<dev_peer>(std::move(l.first));
    }
    void TearDown() override
    {
        // The peer goes first, so that it does not see a hang-up from the closing of host.
        peer.reset();
        close(host);
    }
    int                       host = -1;
    std::unique_ptr<dev_peer> peer;
};

TEST(DevPeerWire, FramesAndLrc)
{
    // The LRC is the XOR of the payload and the closing 03, without the leading 02: 31 ^ 32 = 03,
    // 03 ^ 2E = 2D, 2D ^ 03 = 2E. An empty payload leaves just 03.
    EXPECT_EQ(wire::hex(wire::frame("12.")), "02 31 32 2E 03 2E");
    EXPECT_EQ(wire::hex(wire::frame("")), "02 03 03");
    // The eight zeros cancel in pairs, so only '0', '1', '.' and the 03 remain.
    EXPECT_EQ(wire::lrc("01.00000000"), 0x03 ^ '0' ^ '1' ^ '.' ^ 0 ^ 0);
    std::string bad = wire::bad_frame("12.");
    EXPECT_EQ(bad.substr(0, 5), wire::frame("12.").substr(0, 5));
    EXPECT_NE(bad.back(), wire::frame("12.").back());
}

// What the peer records and answers for a stream from the device side, the
// stream written in one piece and byte by byte.
TEST_F(pair_fixture, ReceiveTable)
{
    using K = dev_peer::event;
    // Each row gives the bytes sent, the events recorded and the answer. Neighbouring junk bytes
    // make one event, even when they arrive singly; control bytes such as ACK or EOT are answered
    // with nothing.
    struct row {
        const char            *name;
        std::string            in;
        std::vector<K::kind_t> events;
        std::string            answer; // what the peer writes back
    } rows[] = {
        {"frame", wire::frame("12."), {K::frame}, ACK},
        {"junk then frame", "AB" + wire::frame("x"), {K::junk, K::frame}, ACK},
        {"bad LRC", wire::bad_frame("12."), {K::bad_lrc}, NAK},
        {"ACK then frame", ACK + wire::frame("a"), {K::ack, K::frame}, ACK},
        {"two ACKs then frame", ACK + ACK + wire::frame("a"), {K::ack, K::ack, K::frame}, ACK},
        {"two frames", wire::frame("a") + wire::frame("b"), {K::frame, K::frame}, ACK + ACK},
        {"EOT, CAN, junk", "\x04\x18zz", {K::eot, K::can, K::junk}, ""},
        {"empty payload", wire::frame(""), {K::frame}, ACK},
    };
    // No steps are scripted, so the table shows what the peer does by itself: ACK for a good
    // frame, NAK for a bad LRC.
    peer->start();
    for (bool bytewise : {false, true}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (bytewise ? " (byte by byte)" : ""));
            // All rows share one peer and one connection; without this the events and raw bytes of
            // earlier rows would add up.
            peer->clear_records();
            if (bytewise) {
                for (char c : r.in)
                    put(host, std::string(1, c));
            } else {
                put(host, r.in);
            }
            // A row with an answer returns as soon as it is complete. A row without one waits 100
            // ms for a single byte and expects none, which also gives the peer time to record the
            // events checked next.
            EXPECT_EQ(read_some(host, r.answer.empty() ? 1 : r.answer.size(), r.answer.empty() ? 100 : 2000), r.answer);
            EXPECT_EQ(kinds(peer->events()), r.events);
            EXPECT_EQ(peer->raw(), r.in);
        }
    }
    // The records were last cleared before the final row, so only its empty payload is left.
    EXPECT_EQ(peer->frames(), (std::vector<std::string>{""}));
}

TEST_F(pair_fixture, ScriptedExchange)
{
    // The steps run in order, and the peer acknowledges received frames without a step for it.
    // expect_ack covers the other direction, the device side's answer to what the peer sent.
    peer->expect_frame("01.00000000").send("01.00000000").expect_ack().send("02.x").expect_ack();
    peer->start();
    put(host, wire::frame("01.00000000"));
    // The one extra byte is the ACK, which comes before the peer's own frame.
    EXPECT_EQ(read_some(host, 1 + wire::frame("01.00000000").size()), ACK + wire::frame("01.00000000"));
    put(host, ACK);
    EXPECT_EQ(read_some(host, wire::frame("02.x").size()), wire::frame("02.x"));
    put(host, ACK);
    EXPECT_TRUE(peer->wait_done(2000));
    EXPECT_TRUE(peer->errors().empty());
    // written() holds everything the peer put on the line, its automatic ACK included, in order.
    EXPECT_EQ(peer->written(), ACK + wire::frame("01.00000000") + wire::frame("02.x"));
}

TEST_F(pair_fixture, MismatchAndTimeOutAreErrors)
{
    // A failed step is recorded and the script moves on: "B" fails the first step, then the ACK
    // wait runs out after 50 ms. wait_done still returns true, which is why tests check errors()
    // as well.
    peer->expect_frame("A").expect_ack(50);
    peer->start();
    put(host, wire::frame("B"));
    EXPECT_TRUE(peer->wait_done(2000));
    auto e = peer->errors();
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], "expected frame \"A\", got \"B\"");
    EXPECT_EQ(e[1], "time-out waiting for ACK");
}

// The device side NAKs: the peer resends its last frame, each time; a frame
// sent with a bad LRC is resent good.
TEST_F(pair_fixture, ResendsOnNak)
{
    // The first NAK answers the bad frame and the second answers the good repeat, so both cases of
    // a resend are covered before the ACK ends the script.
    peer->send_bad_lrc("9.").expect_nak().expect_nak().expect_ack();
    peer->start();
    // Five bytes: the start byte, two of payload, the end byte and the LRC.
    EXPECT_EQ(read_some(host, 5), wire::bad_frame("9."));
    put(host, NAK);
    EXPECT_EQ(read_some(host, 5), wire::frame("9."));
    put(host, NAK);
    EXPECT_EQ(read_some(host, 5), wire::frame("9."));
    put(host, ACK);
    EXPECT_TRUE(peer->wait_done(2000));
    EXPECT_TRUE(peer->errors().empty());
}

TEST_F(pair_fixture, WithheldAckAndNakedFrames)
{
    // The NAKed frame is not taken by a step: the device side sends it again.
    peer->nak_frames(1).withhold_ack(1).expect_frame("1").expect_frame("2");
    peer->start();
    // The first "1" is NAKed, the second is taken by its step but gets no ACK, and "2" is
    // acknowledged normally. That leaves exactly NAK + ACK in written().
    for (const char *p : {"1", "1", "2"}) {
        put(host, wire::frame(p));
        // The result is not needed. The read takes the answer off the line, or gives up after 150
        // ms for the frame whose ACK is withheld.
        read_some(host, 1, 150);
    }
    EXPECT_TRUE(peer->wait_done(2000));
    EXPECT_EQ(peer->written(), NAK + ACK) << wire::hex(peer->written());
    EXPECT_TRUE(peer->errors().empty());
}

TEST_F(pair_fixture, SplitCoalesceSilence)
{
    std::string f = wire::frame("0123456789");
    // The frame has 13 bytes, so the split gives 3 and then 10, with 100 ms between them.
    peer->split_next({3}, 100).send("0123456789");
    peer->start();
    // The first piece arrives alone, the rest later.
    EXPECT_EQ(read_some(host, 3), f.substr(0, 3));
    pollfd p{host, POLLIN, 0};
    // Looks for 20 ms, well inside the 100 ms gap, so nothing may be readable yet.
    EXPECT_EQ(poll(&p, 1, 20), 0);
    EXPECT_EQ(read_some(host, f.size() - 3), f.substr(3));

    // ACK and answer in one write.
    peer->coalesce_next(2).expect_any_frame().send("ans");
    put(host, wire::frame("q"));
    std::string both = ACK + wire::frame("ans");
    EXPECT_EQ(read_some(host, both.size()), both);

    // Silence: nothing at all goes out, not even an ACK.
    peer->silence().expect_any_frame().send("never").silence(false);
    // False shows that the script is still waiting for a frame, so "q2" below is sent while the
    // silence is in force.
    EXPECT_TRUE(peer->wait_done(100) == false);
    put(host, wire::frame("q2"));
    EXPECT_TRUE(peer->wait_done(2000));
    // The script has finished, send step included, yet neither the ACK nor "never" reached the
    // line.
    EXPECT_EQ(read_some(host, 1, 100), "");
    EXPECT_TRUE(peer->errors().empty());
}

TEST_F(pair_fixture, ResponderAnswersUnscriptedFrames)
{
    // The callback gets frames that no step takes. "first" belongs to the script and is only
    // acknowledged; "second" arrives after the script's end and is answered with "re:second".
    peer->on_frame([](dev_peer &p, const std::string &m) { p.write_frame("re:" + m); });
    peer->expect_frame("first");
    peer->start();
    put(host, wire::frame("first"));
    EXPECT_EQ(read_some(host, 1, 2000), ACK);
    EXPECT_TRUE(peer->wait_done(2000));
    put(host, wire::frame("second"));
    std::string want = ACK + wire::frame("re:second");
    EXPECT_EQ(read_some(host, want.size()), want);
}

// Driven by the test's own thread instead of the peer's.
TEST_F(pair_fixture, DrivenByPoll)
{
    // start() is not called here: wait_done itself works through the script. The frame written
    // before it simply waits in the socket buffer.
    peer->expect_frame("x").send("y");
    put(host, wire::frame("x"));
    EXPECT_TRUE(peer->wait_done(2000));
    EXPECT_EQ(read_some(host, 5), ACK + wire::frame("y"));
}

TEST(DevPeerLinks, TcpDisconnectAndReconnect)
{
    auto      l    = sim::link_tcp();
    // The port has to be read before the link is moved into the peer.
    uint16_t  port = l->port();
    dev_peer  peer(std::move(l));
    // The peer takes "a", closes the connection, and goes on with "b" only on a second one.
    peer.expect_frame("a").disconnect().accept_reconnect().expect_frame("b");
    peer.start();
    int c1 = tcp_connect(port);
    ASSERT_NE(c1, -1);
    put(c1, wire::frame("a"));
    EXPECT_EQ(read_some(c1, 1), ACK);
    EXPECT_EQ(read_some(c1, 1, 2000), ""); // closed by the peer
    close(c1);
    int c2 = tcp_connect(port);
    put(c2, wire::frame("b"));
    EXPECT_EQ(read_some(c2, 1), ACK);
    EXPECT_TRUE(peer.wait_done(2000));
    // Both connections are counted, the first one and the one after the disconnect.
    EXPECT_EQ(peer.connects(), 2u);
    EXPECT_TRUE(peer.errors().empty());
    close(c2);
}

// The device side hangs up: recorded, and without accept_reconnect a new
// connection is not taken.
TEST(DevPeerLinks, DeviceSideHangsUp)
{
    auto     l    = sim::link_tcp();
    uint16_t port = l->port();
    dev_peer peer(std::move(l));
    peer.start();
    int c1 = tcp_connect(port);
    put(c1, wire::frame("a"));
    EXPECT_EQ(read_some(c1, 1), ACK);
    close(c1);
    // The connect succeeds although the peer does not take it: the kernel completes it in the
    // listen queue and holds the bytes. That is why the ACK comes after accept_reconnect() without
    // the frame being sent again.
    int c2 = tcp_connect(port);
    put(c2, wire::frame("b"));
    // Silence for 200 ms shows that the new connection has not been taken.
    EXPECT_EQ(read_some(c2, 1, 200), "");
    peer.accept_reconnect();
    EXPECT_EQ(read_some(c2, 1), ACK);
    using K = dev_peer::event;
    EXPECT_EQ(kinds(peer.events()), (std::vector<K::kind_t>{K::frame, K::disconnected, K::frame}));
    close(c2);
}

TEST(DevPeerLinks, Tls)
{
    // The certificate is made for the address dialled below, and its CA file is what the client
    // verifies against.
    sim::test_pki pki("127.0.0.1");
    auto          l    = sim::link_tcp(pki.cert_file, pki.key_file);
    uint16_t      port = l->port();
    dev_peer      peer(std::move(l));
    peer.expect_frame("tls").send("ok");
    peer.start();

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, pki.ca_file.c_str(), nullptr), 1);
    // With this and the host set below, SSL_connect succeeds only if the chain leads to the test
    // CA and the certificate fits 127.0.0.1.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int  fd  = tcp_connect(port);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    ASSERT_EQ(SSL_connect(ssl), 1);
    std::string f = wire::frame("tls");
    SSL_write(ssl, f.data(), static_cast<int>(f.size()));
    std::string got, want = ACK + wire::frame("ok");
    char        b[64];
    // One SSL_read returns data of at most one TLS record, and the ACK and the answer may come in
    // separate ones.
    while (got.size() < want.size()) {
        int n = SSL_read(ssl, b, sizeof(b));
        if (n <= 0)
            break;
        got.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(peer.wait_done(2000));
    // SSL_free does not close a descriptor given with SSL_set_fd, so fd is closed on its own.
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
}

TEST(DevPeerLinks, PtyOpenedLikeASerialPort)
{
    auto        l    = sim::link_pty();
    std::string path = l->slave_path();
    dev_peer    peer(std::move(l));
    peer.expect_frame("tty").send("ok");
    peer.start();
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode is needed for binary frames: in the usual line mode input would be held until a
    // newline, echoed back, and the 03 that ends each frame would count as Ctrl-C.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    put(fd, wire::frame("tty"));
    std::string want = ACK + wire::frame("ok");
    EXPECT_EQ(read_some(fd, want.size()), want);
    EXPECT_TRUE(peer.wait_done(2000));
    close(fd);
}

} // namespace
