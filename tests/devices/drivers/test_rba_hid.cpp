// The "INGENICOHID" layer against the simulated RBA terminal on the HID
// simulator: framed messages go out as reports of 0x02, length and payload,
// and the terminal's reports come back as the framed byte stream.
#include "devices/drivers/rba/qx_rba.h"
#include "sim/dev_peer.hpp"
#include "sim/hid_sim.hpp"
#include "sim/rba_sim.hpp"

#include <gtest/gtest.h>

#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_hid.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace sim;

// Reads through the top layer until the stream holds an ACK and one whole
// frame (or just an ACK when frame is false), or 3 s passed.
std::string read_stream(M_io_t *io, bool frame)
{
    std::string in;
    auto        until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto        done  = [&] {
        if (!frame)
            return !in.empty();
        size_t etx = in.find('\x03');
        return etx != std::string::npos && in.size() > etx + 1;
    };
    while (!done() && std::chrono::steady_clock::now() < until) {
        unsigned char b[64];
        size_t        n = 0;
        if (M_io_block_read(io, b, sizeof(b), &n, 200) != M_IO_ERROR_SUCCESS)
            continue;
        EXPECT_LE(n, 30u);
        in.append(reinterpret_cast<char *>(b), n);
    }
    return in;
}

TEST(RbaHid, FramedMessagesOverReportsOfSizeZero)
{
    hid_devices  devs({{"/dev/sim-rba", "Ingenico", "iPP350", "S1", 0x0B00, 0x0071, rba::hid_descriptor(0), false}});
    rba_terminal t(link_hid(devs, "/dev/sim-rba", rba::hid_report_codec(0)), rba_profile::make_rba("iPP350", 230004));
    t.start();
    M_io_t *io = nullptr;
    ASSERT_EQ(M_io_hid_create(&io, 0x0B00, 0x0071, nullptr), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(QX_dev_rba_setup_io_hid(io));
    EXPECT_STREQ(M_io_layer_name(io, M_io_layer_count(io) - 1), "INGENICOHID");
    ASSERT_EQ(M_io_block_connect(io), M_IO_ERROR_SUCCESS);

    // A message longer than one report: 40 bytes framed go as 30 + 10.
    std::string msg   = rba::msg(7, "");
    std::string frame = wire::frame(msg);
    size_t      n     = frame.size();
    ASSERT_EQ(M_io_block_write(io, reinterpret_cast<const unsigned char *>(frame.data()), n, &n, 2000),
              M_IO_ERROR_SUCCESS);
    EXPECT_EQ(n, frame.size());
    std::string in = read_stream(io, true);
    ASSERT_GE(in.size(), 4u);
    EXPECT_EQ(in.substr(0, 2), "\x06\x02");
    std::string payload = in.substr(2, in.find('\x03') - 2);
    EXPECT_EQ(in.substr(1), wire::frame(payload));
    EXPECT_EQ(payload.substr(0, 19), "07.INGENICO\x1CiPP350\x1C");
    ASSERT_EQ(t.messages(7).size(), 1u);

    // A pole message spanning two reports reaches the terminal whole.
    std::string pole(40, 'P');
    std::string pf = wire::frame(rba::msg(28, "90000104" + pole));
    n              = pf.size();
    ASSERT_EQ(M_io_block_write(io, reinterpret_cast<const unsigned char *>(pf.data()), n, &n, 2000),
              M_IO_ERROR_SUCCESS);
    EXPECT_EQ(n, pf.size());
    EXPECT_EQ(read_stream(io, false), "\x06");
    // The terminal records the message right after its ACK.
    auto got   = t.messages(28);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        got = t.messages(28);
    }
    ASSERT_EQ(got.size(), 1u);

    // Refusals.
    unsigned char small[8];
    size_t        sn = 0;
    EXPECT_EQ(M_io_read(io, small, sizeof(small), &sn), M_IO_ERROR_INVALID);
    EXPECT_EQ(got[0].data, "90000104" + pole);
    M_io_destroy(io);
}

} // namespace
