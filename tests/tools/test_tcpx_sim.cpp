// The simulated TCPX terminal's own codecs and kernel, checked against the
// byte tables and against the driver's codecs (two codecs written apart:
// each one is the other's oracle).
#include "sim/tcpx_sim.hpp"

#include "devices/drivers/tcpx/qx_tcpx.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <string>

namespace {

// Runs the driver's encoder into a temporary buffer and copies the result out by length before
// M_buf_cancel frees it, since the pointer from M_buf_peek belongs to the buffer.
std::string drv_encode(const std::string &b)
{
    M_buf_t *o = M_buf_create();
    QX_tcpx_p16_encode(o, reinterpret_cast<const unsigned char *>(b.data()), b.size());
    std::string s(M_buf_peek(o), M_buf_len(o));
    M_buf_cancel(o);
    return s;
}

// The counterpart of drv_encode. Copying by length matters more here, as decoded bytes may include
// zeros that would cut a C string short.
std::string drv_decode(const std::string &t)
{
    M_buf_t *o = M_buf_create();
    QX_tcpx_p16_decode(o, t.data(), t.size());
    std::string s(M_buf_peek(o), M_buf_len(o));
    M_buf_cancel(o);
    return s;
}

TEST(TcpxSimCodec, P16Lengths)
{
    // Indexed by byte count. From one byte up the lengths equal n * 8 / 6 rounded down, plus one:
    // three bytes are 24 bits, four whole groups of six, yet take five characters.
    const size_t want[] = {0, 2, 3, 5, 6, 7, 9};
    for (size_t n = 0; n < 7; n++) {
        std::string b(n, '\xA5');
        std::string t = sim::tcpx::p16_encode(b);
        EXPECT_EQ(t.size(), want[n]) << n;
        EXPECT_EQ(sim::tcpx::p16_decode(t), b) << n;
    }
    EXPECT_EQ(sim::tcpx::p16_encode(std::string("\x00\x00\x00", 3)), "@@@@@");
    // A lone character cannot hold a full byte, so it decodes to nothing.
    EXPECT_EQ(sim::tcpx::p16_decode("@"), "");
}

TEST(TcpxSimCodec, P16AgreesWithTheDriver)
{
    // The fixed seed gives the same 300 inputs on every run, with lengths from 0 to 39, so a
    // failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        std::string b(rng() % 40, '\0');
        for (auto &c : b)
            c = static_cast<char>(rng());
        EXPECT_EQ(sim::tcpx::p16_encode(b), drv_encode(b));
        // Crossing the codecs in both directions shows that each decoder reads the other side's
        // output, which a round trip within one codec would not.
        EXPECT_EQ(drv_decode(sim::tcpx::p16_encode(b)), b);
        EXPECT_EQ(sim::tcpx::p16_decode(drv_encode(b)), b);
    }
}

TEST(TcpxSimCodec, KernelMessagesAgreeWithTheDriver)
{
    M_buf_t *o = M_buf_create();
    ASSERT_TRUE(QX_vega_build_emv(o, 7, 19, 255, reinterpret_cast<const unsigned char *>("\x01\x02"), 2));
    std::string       host(M_buf_peek(o), M_buf_len(o));
    sim::tcpx::vega_msg m;
    ASSERT_TRUE(sim::tcpx::parse_vega(host, &m));
    EXPECT_EQ(m.type, 4);
    EXPECT_EQ(m.seq, 7);
    EXPECT_EQ(m.version, 1);
    EXPECT_EQ(m.scode, 19);
    EXPECT_EQ(m.rcode, 255);
    EXPECT_EQ(m.data, std::string("\x01\x02", 2));
    // The buffer is reused, so it is emptied first; otherwise the EMV message would still precede
    // the ACK in the comparison.
    M_buf_truncate(o, 0);
    QX_vega_build_ack(o, 9);
    EXPECT_EQ(std::string(M_buf_peek(o), M_buf_len(o)), sim::tcpx::vega_ack(9));
    M_buf_truncate(o, 0);
    QX_vega_build_session(o, 2);
    ASSERT_TRUE(sim::tcpx::parse_vega(std::string(M_buf_peek(o), M_buf_len(o)), &m));
    EXPECT_EQ(m.type, 2);
    EXPECT_EQ(m.raw.size(), 29u);
    M_buf_cancel(o);
    // The session reply: type, status, version, names.
    std::string r = sim::tcpx::vega_session_reply(3, 7);
    // The first two bytes, 0x001B, read as 27 high byte first; 3 and 7 are the arguments passed
    // in. The names that follow are not compared.
    EXPECT_EQ(r.substr(0, 5), std::string("\x00\x1B\x03\x07\x01", 5));
}

// The kernel over a socketpair: a host EMV request is ACKed with its id, a
// resend of it is ACKed again and processed once.
TEST(TcpxSimKernel, AcksAndResends)
{
    auto [link, fd] = sim::link_socketpair();
    sim::tcpx_terminal t(std::move(link), sim::tcpx_profile{});
    // Opened before the start, so the test can send an EMV request without a session exchange
    // first.
    t.set_session_open(true);
    t.start();
    std::string req = "F1." + sim::tcpx::p16_encode(sim::tcpx::vega_emv(0, 0, 19, 255, ""));
    std::string f   = sim::wire::frame(req);
    ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    // The same bytes again, with the same id 0, make this a resend rather than a new request.
    ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    std::string got;
    // find and rfind agree while there is no ACK or just one, and differ once a second has
    // arrived. The count bounds the wait to roughly five seconds of sleeps.
    for (int i = 0; i < 2500 && got.find(sim::wire::frame("F1." + sim::tcpx::p16_encode(sim::tcpx::vega_ack(0)))) ==
                                    got.rfind(sim::wire::frame("F1." + sim::tcpx::p16_encode(sim::tcpx::vega_ack(0))));
         i++) {
        char    buf[512];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Both copies reach the kernel's input, but the request is processed once.
    EXPECT_EQ(t.processed(19), 1u);
    EXPECT_EQ(t.kernel_in().size(), 2u);
    t.stop();
    close(fd);
}

} // namespace
