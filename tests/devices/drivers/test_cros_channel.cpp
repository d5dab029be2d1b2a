// The "CROS_CHANNEL" layer over a stream (a Bluetooth or accessory link on a
// socketpair) against the simulated reader: the handshake bytes, the
// reader's noise, the 10 s handshake limit, the block size, block cutting
// with per-block ACKs, NAKs, resends on the shared test clock, and
// messages that arrive split or run together.
#include "devices/drivers/support_cros.hpp"
#include "sim/io_fdlayer.hpp"

#include <quarnix/io/m_io_serial.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using sim::cros_profile;
using sim::cros_reader;
using sim::cros_transport;
using sim::crosw::message;
using sim::crosw::packet;
using sim::crosw::tlv;
using sim::crosw::unhex;

namespace {

bool eventually(const std::function<bool()> &pred, int ms = 15000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
};

struct rig {
    std::unique_ptr<cros_reader> rd;
    M_io_t                      *io = nullptr;
    std::mutex                   mu;
    std::string                  got;
    std::string                  err;
    bool                         connected = false;

    explicit rig(cros_profile p = {}, const std::function<void(cros_reader &)> &setup = {})
    {
        stub::loop();
        auto [link, fd] = sim::link_socketpair();
        rd              = std::make_unique<cros_reader>(std::move(link), cros_transport::stream, std::move(p));
        if (setup)
            setup(*rd);
        rd->start();
        stub::on_loop([&, fd = fd] {
            io = sim::fd_io_create(fd);
            QX_cros_add_channel_layer(io, QX_CONN_BLUETOOTH);
            M_event_add(stub::loop(), io, cb, this);
        });
    }
    ~rig()
    {
        stub::on_loop([&] { M_io_destroy(io); });
        rd->stop();
    }
    rig(const rig &)            = delete;
    rig &operator=(const rig &) = delete;

    static void cb(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
    {
        auto                       *r = static_cast<rig *>(arg);
        std::lock_guard<std::mutex> g(r->mu);
        if (type == M_EVENT_TYPE_CONNECTED)
            r->connected = true;
        if (type == M_EVENT_TYPE_READ) {
            unsigned char buf[4096];
            size_t        n = 0;
            while (M_io_read(io, buf, sizeof(buf), &n) == M_IO_ERROR_SUCCESS && n != 0)
                r->got.append(reinterpret_cast<char *>(buf), n);
        }
        if (type == M_EVENT_TYPE_ERROR || type == M_EVENT_TYPE_DISCONNECTED) {
            char e[256];
            M_io_get_error_string(io, e, sizeof(e));
            r->err = e;
        }
    }
    bool is_connected()
    {
        std::lock_guard<std::mutex> g(mu);
        return connected;
    }
    std::string error()
    {
        std::lock_guard<std::mutex> g(mu);
        return err;
    }
    std::string received()
    {
        std::lock_guard<std::mutex> g(mu);
        return got;
    }
    M_io_error_t write(const std::string &bytes)
    {
        M_io_error_t e = M_IO_ERROR_SUCCESS;
        stub::on_loop([&] {
            size_t n = 0;
            e        = M_io_write(io, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &n);
        });
        return e;
    }
    // Host packets the reader got, in hex.
    std::vector<std::string> packets_hex()
    {
        std::vector<std::string> out;
        for (const auto &p : rd->packets())
            out.push_back(sim::crosw::hex(p));
        return out;
    }
};

const std::string k_first  = unhex("5507003F000003E801CE");
const std::string k_second = unhex("AA508000031003E84BBB");

} // namespace

// The Bluetooth handshake, byte for byte, whatever the reader sends before
// its reply and however its bytes are cut.
TEST(CrosChannel, StreamHandshake)
{
    struct row {
        const char *name;
        std::string noise;
        size_t      split;
    } rows[] = {
        {"plain", "", 0},
        {"noise first", unhex("FF550200EE1000000000"), 0},
        {"ten zeros and 68 bytes", std::string(10, '\0') + std::string(68, '\x5A'), 0},
        {"noise twice, split in threes", unhex("FF550200EE1000000000FF550200EE1000000000"), 3},
        {"other bytes in the reply's read", unhex("FF550200020411"), 0},
        {"other bytes, split in threes", unhex("FF550200020411"), 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        rig g({}, [&](cros_reader &rd) {
            rd.handshake_noise(r.noise);
            rd.split_writes(r.split);
        });
        ASSERT_TRUE(eventually([&] { return g.is_connected(); })) << g.error();
        EXPECT_EQ(g.rd->raw(), k_first + k_second);
        EXPECT_EQ(g.error(), "");
    }
}

TEST(CrosChannel, HandshakeFailures)
{
    struct row {
        const char *name;
        std::string final_payload;
        std::string error;
    } rows[] = {
        {"block size 0000", unhex("5001DF3A020000"),
         "Error reading final BLUETOOTH channel init response: couldn't find max receive block size (wrong device?)"},
        {"digit above 9", unhex("5001DF3A02012A"),
         "Error reading final BLUETOOTH channel init response: couldn't find max receive block size (wrong device?)"},
        {"no block size", unhex("5001AABB"),
         "Error reading final BLUETOOTH channel init response: couldn't find max receive block size (wrong device?)"},
        {"wrong prefix", unhex("5101DF3A020128"), "Final BLUETOOTH channel init response didn't match (wrong device?)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        cros_profile p;
        p.final_payload = r.final_payload;
        rig g(p);
        ASSERT_TRUE(eventually([&] { return !g.error().empty(); }));
        EXPECT_EQ(g.error(), r.error);
        EXPECT_FALSE(g.is_connected());
    }
}

// A reader that never answers: the handshake ends at 10 s, not before.
TEST(CrosChannel, HandshakeTimeout)
{
    testclock clk;
    rig       g({}, [](cros_reader &rd) { rd.silence(true); });
    ASSERT_TRUE(eventually([&] { return g.rd->raw().size() >= k_first.size(); }));
    stub::on_loop([] {});
    M_event_testclock_advance(9999);
    stub::on_loop([] {});
    EXPECT_EQ(g.error(), "");
    M_event_testclock_advance(1);
    ASSERT_TRUE(eventually([&] { return !g.error().empty(); }));
    EXPECT_EQ(g.error(), "Channel: timeout while initializing BLUETOOTH connection");
}

// Block size 01 28 is 128: 129 bytes go as two blocks, the second only
// after the reader's ACK of the first; the reader's single-block messages
// get no ACK; its multi-block ones get one per block.
TEST(CrosChannel, BlocksAndAcks)
{
    rig g;
    ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
    std::string msg = message(0x8134, 0, tlv("DF20", std::string(120, 'A')));
    ASSERT_EQ(msg.size(), 129u);
    g.rd->withhold_acks(1);
    ASSERT_EQ(g.write(msg), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(g.rd->wait_packets(1));
    EXPECT_EQ(g.rd->packets()[0], packet(0, 2, 0, msg.substr(0, 128)));
    EXPECT_EQ(sim::crosw::hex(g.rd->packets()[0].substr(0, 4)), "00100080");
    // Unacknowledged: the next message waits, the second block too.
    EXPECT_EQ(g.write(message(0x8007, 0, "")), M_IO_ERROR_WOULDBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g.rd->packets().size(), 1u);
    // The reader ACKs block 0 now.
    g.rd->send_packet_raw(packet(0, 2, 0, ""));
    ASSERT_TRUE(g.rd->wait_messages(1));
    auto pk = g.rd->packets();
    ASSERT_EQ(pk.size(), 2u);
    EXPECT_EQ(pk[1], packet(0, 2, 1, msg.substr(128)));
    EXPECT_EQ(sim::crosw::hex(pk[1].substr(0, 4)), "00110001");
    EXPECT_EQ(g.rd->messages()[0].cmd, 0x8134);
    EXPECT_TRUE(eventually([&] { return g.write(message(0x8007, 0, "")) == M_IO_ERROR_SUCCESS; }));
    ASSERT_TRUE(g.rd->wait_messages(2));

    // The reader's messages: one block (no ACK back), then three blocks.
    size_t before = g.rd->packets().size();
    std::string one = message(0x0006, 0, "");
    g.rd->send_message(0x0006, 0, "");
    ASSERT_TRUE(eventually([&] { return g.received() == one; }));
    cros_profile p;
    p.send_block = 10;
    g.rd->profile_set(p);
    std::string three = message(0x0001, 0, tlv("D3", "CHB2-TEST-1234"));
    ASSERT_EQ(three.size(), 22u);
    g.rd->send_message(0x0001, 0, tlv("D3", "CHB2-TEST-1234"));
    ASSERT_TRUE(eventually([&] { return g.received() == one + three; }));
    // The ACK of the last block goes out after the message went up.
    ASSERT_TRUE(g.rd->wait_packets(before + 3));
    auto after = g.rd->packets();
    ASSERT_EQ(after.size(), before + 3);
    EXPECT_EQ(after[before], packet(0, 3, 0, ""));
    EXPECT_EQ(after[before + 1], packet(0, 3, 1, ""));
    EXPECT_EQ(after[before + 2], packet(0, 3, 2, ""));
    EXPECT_EQ(g.error(), "");
}

// An ACK names the block it takes: while block 1 of three waits, a
// repeated ACK of block 0 and an ACK of a single block take nothing (the
// third block would go before the reader has the second); the ACK of block
// 1 sends it.
TEST(CrosChannel, AckTakesOnlyTheBlockItNames)
{
    rig g;
    ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
    std::string msg = message(0x8134, 0, tlv("DF20", std::string(300, 'A')));
    ASSERT_EQ(msg.size(), 311u);
    g.rd->withhold_acks(2);
    ASSERT_EQ(g.write(msg), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(g.rd->wait_packets(1));
    g.rd->send_packet_raw(packet(0, 3, 0, ""));
    ASSERT_TRUE(g.rd->wait_packets(2));
    EXPECT_EQ(g.rd->packets()[1], packet(0, 3, 1, msg.substr(128, 128)));
    g.rd->send_packet_raw(packet(0, 3, 0, ""));
    g.rd->send_packet_raw(packet(0, 1, 0, ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stub::on_loop([] {});
    EXPECT_EQ(g.rd->packets().size(), 2u);
    g.rd->send_packet_raw(packet(0, 3, 1, ""));
    ASSERT_TRUE(g.rd->wait_messages(1));
    auto pk = g.rd->packets();
    ASSERT_EQ(pk.size(), 3u);
    EXPECT_EQ(pk[2], packet(0, 3, 2, msg.substr(256)));
    EXPECT_EQ(g.rd->messages()[0].cmd, 0x8134);
    EXPECT_EQ(g.error(), "");
}

// Bad packets from the reader get NAKs: a wrong block index (code 6 with
// the index expected), a bad checksum (code 1); the exchange goes on.
TEST(CrosChannel, Naks)
{
    rig g;
    ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
    g.rd->send_packet_raw(packet(0, 2, 1, "xx"));
    ASSERT_TRUE(g.rd->wait_packets(1));
    EXPECT_EQ(g.rd->packets()[0], packet(6, 1, 0, ""));
    std::string bad = packet(0, 1, 0, message(0x0006, 0, ""));
    bad.back()      = static_cast<char>(bad.back() ^ 1);
    g.rd->send_packet_raw(bad);
    ASSERT_TRUE(g.rd->wait_packets(2));
    EXPECT_EQ(g.rd->packets()[1], packet(1, 1, 0, ""));
    g.rd->send_message(0x0006, 0, "");
    ASSERT_TRUE(eventually([&] { return g.received() == message(0x0006, 0, ""); }));
    EXPECT_EQ(g.error(), "");
}

// A single-block message: a NAK brings it again with the resend flag (no
// timer: it gets no ACK; a request once a second has passed without its
// answer); the reader's single-block message sent again
// with the resend flag goes up once, unless the layer had NAKed the copy
// before it (then the resend is the first good one).
TEST(CrosChannel, SingleBlocksNakedAndRepeated)
{
    rig g;
    ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
    g.rd->nak_next(1, 1);
    std::string msg = message(0x8206, 0, tlv("9F02", unhex("000000001234")));
    ASSERT_EQ(g.write(msg), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(g.rd->wait_messages(1));
    auto pk = g.rd->packets();
    ASSERT_EQ(pk.size(), 2u);
    EXPECT_EQ(pk[0], packet(0, 1, 0, msg));
    EXPECT_EQ(pk[1], packet(0x40, 1, 0, msg));
    EXPECT_EQ(g.rd->messages()[0].cmd, 0x8206);
    // The next message is taken at once (nothing waits for an ACK); it goes
    // out once the resend can no longer be NAKed.
    ASSERT_EQ(g.write(message(0x8007, 0, "")), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(g.rd->wait_messages(2));

    std::string ack = message(0x0207, 0, "");
    std::string end = message(0x0006, 0, "");
    g.rd->send_packet_raw(packet(0, 1, 0, ack));
    g.rd->send_packet_raw(packet(0x40, 1, 0, ack));
    g.rd->send_message(0x0006, 0, "");
    ASSERT_TRUE(eventually([&] { return g.received().size() >= ack.size() + end.size(); }));
    EXPECT_EQ(g.received(), ack + end);

    std::string bad = packet(0, 1, 0, ack);
    bad.back()      = static_cast<char>(bad.back() ^ 1);
    size_t sent     = g.rd->packets().size();
    g.rd->send_packet_raw(bad);
    ASSERT_TRUE(g.rd->wait_packets(sent + 1));
    EXPECT_EQ(g.rd->packets()[sent], packet(1, 1, 0, ""));
    g.rd->send_packet_raw(packet(0x40, 1, 0, ack));
    ASSERT_TRUE(eventually([&] { return g.received().size() >= 2 * ack.size() + end.size(); }));
    EXPECT_EQ(g.received(), ack + end + ack);
    EXPECT_EQ(g.error(), "");
}

// A single block gets no ACK, so a NAK cannot say which of two of them it
// answers: a message written right behind a single-block one is taken at
// once but goes out only when the first can no longer be NAKed, 50 ms
// after it went out, or as soon as the reader answers it (a host request,
// even code, answered by the code minus 0x7FFF); messages behind it follow
// in order, each waiting for the one before. A NAK in that time brings the
// first again (resend flag), and the wait starts over from the resend.
TEST(CrosChannel, SingleBlockHoldsTheNextWhileItMayBeNaked)
{
    testclock clk;
    rig       g;
    ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
    auto quiet = [&] {
        stub::on_loop([] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stub::on_loop([] {});
    };
    std::string ack = message(0x8241, 0, ""), amount = message(0x8206, 0, tlv("9F02", unhex("000000001234")));
    std::string disp = message(0x8009, 0, "");
    ASSERT_EQ(g.write(ack), M_IO_ERROR_SUCCESS);
    ASSERT_EQ(g.write(amount), M_IO_ERROR_SUCCESS);
    ASSERT_EQ(g.write(disp), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(g.rd->wait_packets(1));
    quiet();
    M_event_testclock_advance(49);
    quiet();
    EXPECT_EQ(g.rd->packets().size(), 1u);
    M_event_testclock_advance(1);
    ASSERT_TRUE(g.rd->wait_packets(2));
    // A reader message that does not answer "Host Set Amount" changes
    // nothing; its answer lets the next one go at once.
    g.rd->send_message(0x0006, 0, "");
    ASSERT_TRUE(eventually([&] { return g.received() == message(0x0006, 0, ""); }));
    quiet();
    EXPECT_EQ(g.rd->packets().size(), 2u);
    g.rd->send_message(0x0207, 0, "");
    ASSERT_TRUE(g.rd->wait_packets(3));
    auto pk = g.rd->packets();
    EXPECT_EQ(pk, (std::vector<std::string>{packet(0, 1, 0, ack), packet(0, 1, 0, amount), packet(0, 1, 0, disp)}));

    // A NAK of the first while the second waits (what went before is long
    // out: it can be NAKed no more).
    M_event_testclock_advance(2500);
    quiet();
    std::string confirm_ack = message(0x8229, 0, ""), confirm = message(0x822A, 0, tlv("DE", unhex("00")));
    g.rd->nak_command(0x8229);
    size_t from = g.rd->packets().size();
    ASSERT_EQ(g.write(confirm_ack), M_IO_ERROR_SUCCESS);
    ASSERT_EQ(g.write(confirm), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(g.rd->wait_packets(from + 2));
    quiet();
    M_event_testclock_advance(49);
    quiet();
    EXPECT_EQ(g.rd->packets().size(), from + 2);
    M_event_testclock_advance(1);
    ASSERT_TRUE(g.rd->wait_packets(from + 3));
    pk = g.rd->packets();
    EXPECT_EQ(std::vector<std::string>(pk.begin() + static_cast<long>(from), pk.end()),
              (std::vector<std::string>{packet(0, 1, 0, confirm_ack), packet(0x40, 1, 0, confirm_ack),
                                        packet(0, 1, 0, confirm)}));
    ASSERT_TRUE(g.rd->wait_messages(5));
    auto m = g.rd->messages();
    EXPECT_EQ(m[3].cmd, 0x8229);
    EXPECT_EQ(m[4].cmd, 0x822A);
    EXPECT_TRUE(g.rd->complaints().empty());
    EXPECT_EQ(g.error(), "");
}

// The host's acknowledgement of a reader request gets no answer, but the
// reader waits for it before it goes on: its next message shows it took
// the acknowledgement, and what the host wrote behind it goes at once (no
// clock moves). A repeat of the acknowledged request (resend flag) shows
// nothing and changes nothing. Behind a host request, only its answer does.
TEST(CrosChannel, ReadersNextMessageEndsTheWaitBehindAnAcknowledgement)
{
    testclock clk;
    rig       g;
    ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
    auto quiet = [&] {
        stub::on_loop([] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stub::on_loop([] {});
    };
    const std::string req = message(0x0008, 0, tlv("DF4D", unhex("0E")));
    g.rd->send_message(0x0008, 0, tlv("DF4D", unhex("0E")));
    ASSERT_TRUE(eventually([&] { return g.received() == req; }));
    std::string disp_ack = message(0x8009, 0, ""), date_ack = message(0x8111, 0, "");
    ASSERT_EQ(g.write(disp_ack), M_IO_ERROR_SUCCESS);
    ASSERT_EQ(g.write(date_ack), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(g.rd->wait_packets(1));
    // The reader sends its request again, its first copy taken: no news.
    g.rd->send_packet_raw(packet(0x40, 1, 0, req));
    quiet();
    EXPECT_EQ(g.rd->packets().size(), 1u);
    EXPECT_EQ(g.received(), req);
    // Its next request: the acknowledgement behind goes at once.
    g.rd->send_message(0x0110, 0, "");
    ASSERT_TRUE(g.rd->wait_packets(2));
    EXPECT_EQ(g.rd->packets(), (std::vector<std::string>{packet(0, 1, 0, disp_ack), packet(0, 1, 0, date_ack)}));
    // Behind a host request a reader message other than its answer does not
    // end the wait.
    std::string when = message(0x8114, 0, tlv("DF04", unhex("260101120000"))), next = message(0x8007, 0, "");
    M_event_testclock_advance(50);
    quiet();
    ASSERT_EQ(g.write(when), M_IO_ERROR_SUCCESS);
    ASSERT_EQ(g.write(next), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(g.rd->wait_packets(3));
    g.rd->send_message(0x0006, 0, "");
    quiet();
    EXPECT_EQ(g.rd->packets().size(), 3u);
    g.rd->send_message(0x0115, 0, "");
    ASSERT_TRUE(g.rd->wait_packets(4));
    EXPECT_EQ(g.rd->packets().back(), packet(0, 1, 0, next));
    EXPECT_TRUE(g.rd->complaints().empty());
    EXPECT_EQ(g.error(), "");
}

// A reader slow to NAK: the NAK comes after the host wrote its next message
// behind the single-block one (the 50 ms after the first went out are
// over). The NAK cannot say which of the two it answers, and a reader that
// NAKed the first drops the second until the first comes again: both go
// again, in order, with the resend flag, and the reader, whichever it
// NAKed, ends up with each once (a copy of one it took is dropped). Once
// the reader answered the second, a NAK has nothing left to bring; a
// message out for longer than a NAK may be late is not sent again.
TEST(CrosChannel, LateNakBringsAgainWhatItMayAnswer)
{
    const std::string ack = message(0x8241, 0, ""), amount = message(0x8206, 0, tlv("9F02", unhex("000000001234")));
    struct row {
        const char *what;
        uint16_t    naked;
        int64_t     late_ms; // -1: once the host's next message is in
    } rows[] = {
        {"the acknowledgement NAKed 60 ms late", 0x8241, 60},
        {"the acknowledgement NAKed 450 ms late", 0x8241, 450},
        {"the acknowledgement NAKed 1900 ms late", 0x8241, 1900},
        {"the acknowledgement NAKed once the next message is in", 0x8241, -1},
        {"the next message NAKed 400 ms late", 0x8206, 400},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        testclock clk;
        rig       g;
        ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
        auto settle = [&] {
            eventually([&] { return g.rd->idle(); }, 3000);
            stub::on_loop([] {});
            stub::on_loop([] {});
        };
        if (r.late_ms < 0)
            g.rd->nak_command_on_next(r.naked);
        else
            g.rd->nak_command_late(r.naked, static_cast<uint64_t>(r.late_ms));
        ASSERT_EQ(g.write(ack), M_IO_ERROR_SUCCESS);
        ASSERT_EQ(g.write(amount), M_IO_ERROR_SUCCESS);
        for (int i = 0; i < 400 && g.rd->messages().size() < 2; i++) {
            settle();
            if (g.rd->messages().size() < 2)
                M_event_testclock_advance(10);
        }
        settle();
        EXPECT_EQ(g.rd->packets(), (std::vector<std::string>{packet(0, 1, 0, ack), packet(0, 1, 0, amount),
                                                             packet(0x40, 1, 0, ack), packet(0x40, 1, 0, amount)}));
        std::vector<uint16_t> took, dropped;
        for (const auto &m : g.rd->messages())
            took.push_back(m.cmd);
        for (const auto &m : g.rd->dropped())
            dropped.push_back(m.cmd);
        EXPECT_EQ(took, (std::vector<uint16_t>{0x8241, 0x8206}));
        EXPECT_EQ(dropped, (std::vector<uint16_t>{r.naked == 0x8241 ? uint16_t{0x8206} : uint16_t{0x8241}}));
        auto complaints = g.rd->complaints();
        EXPECT_TRUE(complaints.empty()) << complaints.front();
        // Answered: a NAK now brings nothing.
        g.rd->send_message(0x0207, 0, "");
        ASSERT_TRUE(eventually([&] { return g.received() == message(0x0207, 0, ""); }));
        g.rd->send_packet_raw(packet(1, 1, 0, ""));
        settle();
        EXPECT_EQ(g.rd->packets().size(), 4u);
        EXPECT_EQ(g.error(), "");
    }
    {
        // A longer message behind the acknowledgement: its first block went
        // out and waits for its ACK when the NAK comes; the acknowledgement
        // goes again, then that block, and the rest after its ACK.
        SCOPED_TRACE("a message of two blocks behind the acknowledgement");
        testclock clk;
        rig       g;
        ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
        const std::string text = message(0x8134, 0, tlv("DF8522", std::string(200, 'T')));
        g.rd->nak_command_late(0x8241, 450);
        const uint64_t t0 = M_event_testclock_now_ms();
        ASSERT_EQ(g.write(ack), M_IO_ERROR_SUCCESS);
        ASSERT_EQ(g.write(text), M_IO_ERROR_SUCCESS);
        for (int i = 0; i < 100 && g.rd->messages().size() < 2; i++) {
            eventually([&] { return g.rd->idle(); }, 3000);
            stub::on_loop([] {});
            stub::on_loop([] {});
            if (g.rd->messages().size() < 2)
                M_event_testclock_advance(10);
        }
        ASSERT_TRUE(g.rd->wait_messages(2));
        // On the NAK, not on the block's 2 s resend timer.
        EXPECT_LT(M_event_testclock_now_ms() - t0, 2000u);
        std::vector<uint16_t> took;
        for (const auto &m : g.rd->messages())
            took.push_back(m.cmd);
        EXPECT_EQ(took, (std::vector<uint16_t>{0x8241, 0x8134}));
        EXPECT_EQ(g.rd->messages()[1].data, tlv("DF8522", std::string(200, 'T')));
        auto pk = g.rd->packets();
        ASSERT_GE(pk.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(pk.begin(), pk.begin() + 4),
                  (std::vector<std::string>{packet(0, 1, 0, ack), packet(0, 2, 0, text.substr(0, 128)),
                                            packet(0x40, 1, 0, ack), packet(0x40, 2, 0, text.substr(0, 128))}));
        EXPECT_TRUE(g.rd->complaints().empty());
        EXPECT_EQ(g.error(), "");
    }
    {
        SCOPED_TRACE("the first out for longer than a NAK may be late");
        testclock clk;
        rig       g;
        ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
        ASSERT_EQ(g.write(ack), M_IO_ERROR_SUCCESS);
        ASSERT_TRUE(g.rd->wait_packets(1));
        M_event_testclock_advance(2001);
        stub::on_loop([] {});
        g.rd->nak_command_late(0x8206, 30);
        ASSERT_EQ(g.write(amount), M_IO_ERROR_SUCCESS);
        ASSERT_TRUE(g.rd->wait_packets(2));
        // A request: its copy waits a while for an answer that would show
        // the NAK was of nothing.
        for (int i = 0; i < 200 && g.rd->messages().size() < 2; i++) {
            eventually([&] { return g.rd->idle(); }, 3000);
            stub::on_loop([] {});
            M_event_testclock_advance(10);
        }
        ASSERT_TRUE(g.rd->wait_messages(2));
        EXPECT_EQ(g.rd->packets(), (std::vector<std::string>{packet(0, 1, 0, ack), packet(0, 1, 0, amount),
                                                             packet(0x40, 1, 0, amount)}));
        EXPECT_TRUE(g.rd->complaints().empty());
        EXPECT_EQ(g.error(), "");
    }
}

// A NAK carries no command: right after a host request it may be of a
// damaged copy (the reader has nothing) or a stray after the reader took the
// request. The request goes again only when the reader has not answered it
// a second after the NAK; its answer before then ends the wait with no copy
// (a reader message that does not answer it does not), and what the host
// wrote meanwhile goes then, in order. A NAK after an acknowledgement
// brings it again at once (a copy of one the reader took changes nothing).
TEST(CrosChannel, NakOfARequestWaitsForItsAnswer)
{
    const std::string amount = message(0x8206, 0, tlv("9F02", unhex("000000001234")));
    const std::string behind = message(0x8009, 0, "");
    const std::string nak    = packet(1, 1, 0, "");
    struct row {
        const char *what;
        std::string sent;     // the host's message the NAK follows
        std::string reader;   // what the reader sends after the NAK (empty: nothing)
        uint64_t    at_ms;    // when, after the NAK
        bool        copy;     // the host's message goes again
        uint64_t    copy_ms;  // ... this long after the NAK
    } rows[] = {
        {"request, its answer at once", amount, message(0x0207, 0, ""), 0, false, 0},
        {"request, its answer 999 ms after the NAK", amount, message(0x0207, 0, ""), 999, false, 0},
        {"request, no answer", amount, "", 0, true, 1000},
        {"request, another reader message", amount, message(0x0008, 0, tlv("DF4D", unhex("0E"))), 0, true, 1000},
        {"acknowledgement", message(0x8241, 0, ""), "", 0, true, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        testclock clk;
        rig       g;
        ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
        auto quiet = [&] {
            eventually([&] { return g.rd->idle(); }, 3000);
            stub::on_loop([] {});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stub::on_loop([] {});
        };
        ASSERT_EQ(g.write(r.sent), M_IO_ERROR_SUCCESS);
        ASSERT_TRUE(g.rd->wait_messages(1));
        g.rd->send_packet_raw(nak);
        quiet();
        // Written while the NAK waits: it waits too.
        ASSERT_EQ(g.write(behind), M_IO_ERROR_SUCCESS);
        quiet();
        auto copy_out = [&] {
            auto pk = g.rd->packets();
            return pk.size() >= 2 && pk[1] == packet(0x40, 1, 0, r.sent);
        };
        if (r.copy && r.copy_ms == 0) {
            EXPECT_TRUE(copy_out());
        } else {
            EXPECT_EQ(g.rd->packets().size(), 1u);
        }
        uint64_t moved = 0;
        if (!r.reader.empty()) {
            M_event_testclock_advance(r.at_ms);
            moved = r.at_ms;
            quiet();
            EXPECT_EQ(g.rd->packets().size(), 1u);
            g.rd->send_packet_raw(packet(0, 1, 0, r.reader));
            quiet();
            if (!r.copy) {
                // The answer: what waits goes at once, and no copy.
                EXPECT_EQ(g.rd->packets(), (std::vector<std::string>{packet(0, 1, 0, r.sent), packet(0, 1, 0, behind)}));
            }
        }
        if (r.copy && r.copy_ms != 0) {
            M_event_testclock_advance(r.copy_ms - 1 - moved);
            quiet();
            EXPECT_FALSE(copy_out());
            M_event_testclock_advance(1);
            quiet();
            EXPECT_TRUE(copy_out());
        }
        M_event_testclock_advance(3000);
        quiet();
        if (r.copy)
            EXPECT_EQ(g.rd->packets(), (std::vector<std::string>{packet(0, 1, 0, r.sent), packet(0x40, 1, 0, r.sent),
                                                                 packet(0, 1, 0, behind)}));
        else
            EXPECT_EQ(g.rd->packets(), (std::vector<std::string>{packet(0, 1, 0, r.sent), packet(0, 1, 0, behind)}));
        EXPECT_EQ(g.error(), "");
    }
}

// No ACK: the saved block goes again (with the resend flag) at 2, 4, 6, 8
// and 10 s; at 12 s the connection fails. A single block is never resent.
TEST(CrosChannel, ResendsOnTheClock)
{
    testclock clk;
    rig       g;
    ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
    ASSERT_EQ(g.write(message(0x8007, 0, "")), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(g.rd->wait_packets(1));
    M_event_testclock_advance(4000);
    stub::on_loop([] {});
    EXPECT_EQ(g.rd->packets().size(), 1u);

    g.rd->withhold_acks(100);
    std::string msg = message(0x8134, 0, tlv("DF20", std::string(200, 'B')));
    ASSERT_EQ(g.write(msg), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(g.rd->wait_packets(2));
    std::string resent = packet(0x40, 2, 0, msg.substr(0, 128));
    for (size_t i = 1; i <= 5; i++) {
        M_event_testclock_advance(1999);
        stub::on_loop([] {});
        EXPECT_EQ(g.rd->packets().size(), 1 + i) << "before " << 2 * i << " s";
        M_event_testclock_advance(1);
        ASSERT_TRUE(g.rd->wait_packets(2 + i)) << "resend at " << 2 * i << " s";
        EXPECT_EQ(g.rd->packets().back(), resent);
    }
    EXPECT_EQ(g.error(), "");
    M_event_testclock_advance(2000);
    ASSERT_TRUE(eventually([&] { return !g.error().empty(); }));
    EXPECT_EQ(g.error(), "Error during channel packet send: retry (timeout) failed, hit resend limit");
    EXPECT_EQ(g.rd->packets().size(), 7u);
}

// More than 16 blocks is refused whole and leaves the layer free.
TEST(CrosChannel, SixteenBlocks)
{
    rig g;
    ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
    EXPECT_EQ(g.write(std::string(16 * 128 + 1, 'x')), M_IO_ERROR_INVALID);
    EXPECT_EQ(g.write(message(0x8007, 0, "")), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(g.rd->wait_messages(1));
    EXPECT_EQ(g.rd->messages()[0].cmd, 0x8007);
}

// The driver's send refuses a message the channel cannot carry with
// INVALIDUSE before anything is queued; the next message goes out.
TEST(CrosChannel, DriverSendOverSixteenBlocks)
{
    rig         g;
    croslane::bare b;
    ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
    std::string big(16 * 128, 'x');
    stub::on_loop([&] {
        b.dev->io = g.io;
        auto st   = QX_cros_send(b.dev, nullptr, 0x8272, reinterpret_cast<const unsigned char *>(big.data()), big.size(), 0);
        EXPECT_EQ(st, M_STATE_MACHINE_STATUS_ERROR_STATE);
        EXPECT_EQ(b.dev->result, QX_RESULT_INVALIDUSE);
        EXPECT_EQ(b.error(), "Failed to send 0x8272 (Host Request Set EMV Setting): message of 2054 bytes is over 2048");
        EXPECT_FALSE(QX_dev_has_write_data(b.dev));
        EXPECT_EQ(QX_cros_send(b.dev, nullptr, 0x8007, nullptr, 0, 0), M_STATE_MACHINE_STATUS_NEXT);
    });
    ASSERT_TRUE(g.rd->wait_messages(1));
    EXPECT_EQ(g.rd->messages()[0].cmd, 0x8007);
    stub::on_loop([&] { b.dev->io = nullptr; });
}

// Messages cut at random points, and several in one write, come up the same
// as when sent one by one.
TEST(CrosChannel, SplitAndCoalesced)
{
    rig g;
    ASSERT_TRUE(eventually([&] { return g.is_connected(); }));
    std::mt19937 rng(7);
    std::string  want;
    std::string  wire;
    for (int i = 0; i < 20; i++) {
        std::string m = message(static_cast<uint16_t>(0x0100 + i), 0, std::string(rng() % 40, static_cast<char>(i)));
        want += m;
        wire += packet(0, 1, 0, m);
    }
    size_t at = 0;
    while (at < wire.size()) {
        size_t n = 1 + rng() % 30;
        g.rd->send_raw(wire.substr(at, n));
        at += n;
        if (rng() % 3 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(eventually([&] { return g.received().size() >= want.size(); }));
    EXPECT_EQ(g.received(), want);
}

// A serial line: the reader's serial handshake, byte for byte, then a
// message each way.
TEST(CrosChannel, SerialHandshake)
{
    stub::loop();
    auto        link = sim::link_pty();
    std::string path = link->slave_path();
    cros_reader rd(std::move(link), cros_transport::serial);
    rd.start();
    struct state {
        std::mutex  mu;
        bool        up = false;
        std::string got;
    } s;
    M_io_t *io = nullptr;
    stub::on_loop([&] {
        ASSERT_EQ(M_io_serial_create(&io, path.c_str(), 115200, M_IO_SERIAL_FLOW_NONE, M_IO_SERIAL_MODE_8N1, 0),
                  M_IO_ERROR_SUCCESS);
        QX_cros_add_channel_layer(io, QX_CONN_SERIAL);
        M_event_add(
            stub::loop(), io,
            [](M_event_t *, M_event_type_t type, M_io_t *i, void *arg) {
                auto                       *st = static_cast<state *>(arg);
                std::lock_guard<std::mutex> g(st->mu);
                if (type == M_EVENT_TYPE_CONNECTED)
                    st->up = true;
                if (type == M_EVENT_TYPE_READ) {
                    unsigned char buf[256];
                    size_t        n = 0;
                    while (M_io_read(i, buf, sizeof(buf), &n) == M_IO_ERROR_SUCCESS && n != 0)
                        st->got.append(reinterpret_cast<char *>(buf), n);
                }
            },
            &s);
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(s.mu);
        return s.up;
    })) << sim::crosw::hex(rd.raw());
    EXPECT_EQ(rd.raw(), unhex("00000008D0000000020100DFC1"));
    stub::on_loop([&] {
        std::string m = message(0x8007, 0, "");
        size_t      n = 0;
        EXPECT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>(m.data()), m.size(), &n), M_IO_ERROR_SUCCESS);
    });
    ASSERT_TRUE(rd.wait_messages(1));
    EXPECT_EQ(rd.raw().substr(13), packet(0, 1, 0, message(0x8007, 0, "")));
    rd.send_message(0x0006, 0, "");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(s.mu);
        return s.got == message(0x0006, 0, "");
    })) << sim::crosw::hex(s.got) << " / " << sim::crosw::hex(rd.raw());
    stub::on_loop([&] { M_io_destroy(io); });
    rd.stop();
}
