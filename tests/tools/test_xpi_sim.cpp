// The simulated XPI PIN pad driven by a plain host on a socketpair: its
// length-framed requests, ACKs, the out-of-band cancel, the D50 digest
// check and its INI reading.
#include "sim/xpi_sim.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sim;
const std::string FS(1, xpi::FS);

std::string fr(const std::string &body)
{
    unsigned char l = 0x03;
    for (unsigned char c : body)
        l ^= c;
    return "\x02" + body + "\x03" + std::string(1, static_cast<char>(l));
}

// The terminal records a request right after its ACK went out.
bool recorded(xpi_terminal &t, const std::string &cmd, size_t n)
{
    for (int i = 0; i < 1500; i++) {
        if (t.requests(cmd).size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

struct host {
    int         fd;
    std::string in;
    void        put(const std::string &b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Reads until want bytes are in (bounded, real time).
    std::string take(size_t want, int wait_ms = 3000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (in.size() < want && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char    buf[4096];
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n > 0)
                    in.append(buf, static_cast<size_t>(n));
            }
        }
        std::string out = in.substr(0, std::min(want, in.size()));
        in.erase(0, out.size());
        return out;
    }
};

TEST(XpiSim, FramingAckAndCancel)
{
    auto [link, fd] = link_socketpair();
    xpi_terminal t(std::move(link), xpi_profile{});
    t.start();
    host h{fd, {}};
    h.put(fr("S01"));
    EXPECT_EQ(h.take(1), "\x06");
    // A card entry whose length field and data hold 0x03, written in pieces.
    std::string c30 = fr(std::string("C30\x00\x03\x03\x03\x03", 8));
    h.put(c30.substr(0, 4));
    h.put(c30.substr(4));
    EXPECT_EQ(h.take(1), "\x06");
    ASSERT_TRUE(recorded(t, "C30", 1));
    EXPECT_EQ(t.requests("C30")[0].data, std::string("\x00\x03\x03\x03\x03", 5));
    // The cancel is ACKed at once and ends the card entry with "C31" EOT.
    h.put(fr("S00200"));
    EXPECT_EQ(h.take(1), "\x06");
    EXPECT_EQ(h.take(7), fr(std::string("C31\x04", 4)));
    h.put("\x06");
    // A bad LRC is NAKed.
    h.put(std::string("\x02S01\x03\x00", 6));
    EXPECT_EQ(h.take(1), "\x15");
    t.stop();
    close(fd);
}

// The link faults around one request, byte for byte as the host reads them.
TEST(XpiSim, LinkFaultsAroundOneRequest)
{
    auto [link, fd] = link_socketpair();
    xpi_terminal t(std::move(link), xpi_profile{});
    t.start();
    host h{fd, {}};
    // An EOT in place of the ACK: the copy is not taken; the next one is.
    t.refuse_with_eot("S11");
    h.put(fr("S11OK?"));
    EXPECT_EQ(h.take(1), "\x04");
    EXPECT_TRUE(t.requests("S11").empty());
    t.ack_with_answer("S11");
    h.put(fr("S11OK?"));
    EXPECT_EQ(h.take(9), "\x06" + fr("00000"));
    h.put("\x06");
    ASSERT_TRUE(recorded(t, "S11", 1));
    // EOT and ACK at once, the copy taken; an ACK-only request's ACK goes
    // alone when joined to an answer that never comes.
    t.eot_before_ack("S01");
    h.put(fr("S01"));
    EXPECT_EQ(h.take(2), "\x04\x06");
    t.ack_with_answer("S14");
    h.put(fr("S14HI"));
    EXPECT_EQ(h.take(1), "\x06");
    // The cancel's ACK after the card entry's end, in one write.
    h.put(fr(std::string("C30\x00\x00", 5)));
    EXPECT_EQ(h.take(1), "\x06");
    ASSERT_TRUE(recorded(t, "C30", 1));
    t.ack_with_answer("S00", false);
    h.put(fr("S00200"));
    EXPECT_EQ(h.take(8), fr(std::string("C31\x04", 4)) + "\x06");
    h.put("\x06");
    // A terminal that waits for the host's ACK of its reply passes requests
    // over until it comes.
    t.wait_for_host_ack(true);
    h.put(fr("Z8HELLO"));
    EXPECT_EQ(h.take(1), "\x06");
    EXPECT_EQ(h.take(7), fr("Z800"));
    EXPECT_EQ(t.unacked_replies(), 1u);
    h.put(fr("S01"));
    EXPECT_EQ(h.take(1, 200), "");
    EXPECT_EQ(t.passed_over(), 1u);
    h.put("\x06");
    h.put(fr("S01"));
    EXPECT_EQ(h.take(1), "\x06");
    EXPECT_EQ(t.unacked_replies(), 0u);
    // A held reply crosses the next request: it goes out first, and that
    // request is passed over.
    t.hold("D30");
    h.put(fr("D30x"));
    EXPECT_EQ(h.take(1), "\x06");
    ASSERT_TRUE(recorded(t, "D30", 1));
    t.release_with_next_request();
    h.put(fr("S01"));
    EXPECT_EQ(h.take(8), fr("D3000"));
    EXPECT_EQ(h.take(1, 200), "");
    EXPECT_EQ(t.passed_over(), 2u);
    h.put("\x06");
    h.put(fr("S01"));
    EXPECT_EQ(h.take(1), "\x06");
    t.stop();
    close(fd);
}

// The value of a tag in a reply's BER-TLV data ("<none>" without it).
std::string tag_in(const std::string &data, const std::string &tag)
{
    std::vector<std::pair<std::string, std::string>> els;
    if (!xpi::parse_tlv(data, &els))
        return "<bad>";
    for (const auto &e : els) {
        if (e.first == tag)
            return e.second;
    }
    return "<none>";
}

// Replies that come late, across the requests of the next card transaction,
// byte for byte as the host reads them: the chip data carries the amount
// and unpredictable number of the transaction it was made for; a reply held
// until the next request of its command goes out ahead of that one's own,
// or right behind it, or never; a cancelled card entry left unanswered.
TEST(XpiSim, LateRepliesAcrossCardTransactions)
{
    auto [link, fd] = link_socketpair();
    xpi_terminal t(std::move(link), xpi_profile{"M400 WIFI/BT PINPAD", "0019.05", "0703", "1", "NOE", "K", ""});
    t.present_card(xpi_card::contact);
    t.start();
    host h{fd, {}};
    // Card entry (element 8: the amount, 10.00), second step (11.00).
    const std::string c30 = "C30" + xpi::unhex("001C" "C10100" "C10101" "C103261217" "C103120000" "C10100" "C10131"
                                               "C100" "C10203E8");
    const std::string c32 = "C32" + xpi::unhex("0006" "C102044C" "C100");
    const std::string c34 = "C34" + xpi::unhex("000C" "C10100" "C10100" "E1048A023030");
    const std::string c36 = "C36" + xpi::unhex("0002" "E100");
    auto reply_len = [&](const std::string &req) {
        // One exchange: the reply read by its length field; its command,
        // "|" and its data.
        h.put(fr(req));
        EXPECT_EQ(h.take(1), "\x06");
        std::string head = h.take(8);
        size_t      n    = head.size() == 8 ? (static_cast<unsigned char>(head[6]) << 8 | static_cast<unsigned char>(head[7])) : 0;
        std::string rest = h.take(n + 2);
        h.put("\x06");
        return head.substr(1, 3) + "|" + rest.substr(0, n);
    };
    std::string r = reply_len(c30);
    EXPECT_EQ(r.substr(0, 3), "C31");
    r = reply_len(c32);
    EXPECT_EQ(r.substr(0, 3), "C33");
    // The C33 data: two C2 elements, the tags, one trailing byte.
    EXPECT_NE(r.find(xpi::tlv("9F02", xpi::unhex("000000001100"))), std::string::npos);
    EXPECT_NE(r.find(xpi::tlv("9F37", xpi::unhex("5E1A7C01"))), std::string::npos);
    r = reply_len(c36);
    EXPECT_EQ(r.substr(0, 3), "C36");
    EXPECT_EQ(tag_in(r.substr(7), "9F02"), xpi::unhex("000000001100"));
    EXPECT_EQ(tag_in(r.substr(7), "9F37"), xpi::unhex("5E1A7C01"));

    // The first decision's answer is held until the next decision is taken;
    // the second card declines.
    t.hold_until_next("C34");
    t.set_final_cid_at(2, "00");
    h.put(fr(c34));
    EXPECT_EQ(h.take(1), "\x06");
    EXPECT_EQ(h.take(1, 200), "");
    // The next card transaction (its own unpredictable number) and decision.
    r = reply_len(c30);
    EXPECT_EQ(r.substr(0, 3), "C31");
    h.put(fr(c34));
    EXPECT_EQ(h.take(1), "\x06");
    std::string head = h.take(8);
    ASSERT_EQ(head.substr(1, 3), "C34");
    std::string first = h.take((static_cast<unsigned char>(head[6]) << 8 | static_cast<unsigned char>(head[7])) + 2);
    h.put("\x06");
    head               = h.take(8);
    ASSERT_EQ(head.substr(1, 3), "C34");
    std::string second = h.take((static_cast<unsigned char>(head[6]) << 8 | static_cast<unsigned char>(head[7])) + 2);
    h.put("\x06");
    EXPECT_EQ(tag_in(first.substr(0, first.size() - 2), "9F27"), xpi::unhex("40"));
    EXPECT_EQ(tag_in(first.substr(0, first.size() - 2), "9F37"), xpi::unhex("5E1A7C01"));
    EXPECT_EQ(tag_in(second.substr(0, second.size() - 2), "9F27"), xpi::unhex("00"));
    EXPECT_EQ(tag_in(second.substr(0, second.size() - 2), "9F37"), xpi::unhex("5E1A7C02"));

    // Held, then let go right behind the next request's own answer.
    t.hold("C36");
    h.put(fr(c36));
    EXPECT_EQ(h.take(1), "\x06");
    EXPECT_EQ(h.take(1, 200), "");
    t.release_after("C36");
    h.put(fr(c36));
    EXPECT_EQ(h.take(1), "\x06");
    for (int i = 0; i < 2; i++) {
        head = h.take(8);
        ASSERT_EQ(head.substr(1, 3), "C36");
        h.take((static_cast<unsigned char>(head[6]) << 8 | static_cast<unsigned char>(head[7])) + 2);
        h.put("\x06");
    }
    EXPECT_EQ(h.take(1, 200), "");
    // Held, then lost: the next request's own answer alone.
    t.hold("D30");
    h.put(fr("D30x"));
    EXPECT_EQ(h.take(1), "\x06");
    EXPECT_EQ(h.take(1, 200), "");
    t.forget_held();
    h.in.clear();
    h.put(fr("D30x"));
    EXPECT_EQ(h.take(1), "\x06");
    EXPECT_EQ(h.take(8), fr("D3000"));
    EXPECT_EQ(h.take(1, 200), "");
    h.put("\x06");

    // A cancelled card entry left unanswered.
    t.present_card(xpi_card::none);
    t.set_cancel_answered(false);
    h.put(fr(c30));
    EXPECT_EQ(h.take(1), "\x06");
    h.put(fr("S00200"));
    EXPECT_EQ(h.take(1), "\x06");
    EXPECT_EQ(h.take(1, 200), "");
    t.stop();
    close(fd);
}

TEST(XpiSim, UploadChecksTheDigestAndReadsTheIni)
{
    auto [link, fd] = link_socketpair();
    xpi_terminal t(std::move(link), xpi_profile{});
    t.start();
    host        h{fd, {}};
    std::string file = "[PreferredAIDs]\r\nPAID1=A0000000980840\r\n";
    auto d50 = [&](const std::string &digest) {
        std::string e;
        auto add = [&](const std::string &tag, const std::string &v) {
            e += tag + static_cast<char>(v.size()) + v;
        };
        add(std::string("\xDF\xE0\x01", 3), "flash/PREFERREDAIDS.INI");
        add(std::string("\xDF\xE0\x02", 3), std::string(1, '\x01'));
        add(std::string("\xDF\xE0\x06", 3), file);
        add(std::string("\xDF\xE0\x03", 3), digest);
        add(std::string("\xDF\xE0\x07", 3), std::string(1, '\x01'));
        std::string body = "D50";
        body += static_cast<char>(e.size() >> 8);
        body += static_cast<char>(e.size() & 0xFF);
        return body + e;
    };
    h.put(fr(d50(std::string(20, '\x00'))));
    EXPECT_EQ(h.take(1), "\x06");
    EXPECT_EQ(h.take(8), fr("D5004"));
    h.put("\x06");
    h.put(fr(d50(xpi::sha1(file))));
    EXPECT_EQ(h.take(1), "\x06");
    EXPECT_EQ(h.take(8), fr("D5000"));
    h.put("\x06");
    EXPECT_EQ(t.ini_value("PREFERREDAIDS.INI", "PreferredAIDs/PAID1"), "A0000000980840");
    t.stop();
    close(fd);
}

} // namespace
