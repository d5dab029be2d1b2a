// The simulated RBA / UPP terminal: its codecs both ways (Base64 against
// OpenSSL), and the terminal itself driven by a plain host on a socketpair,
// TCP and the HID simulator.
#include "sim/hid_sim.hpp"
#include "sim/rba_sim.hpp"

#include <gtest/gtest.h>

#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_buffer.h>
#include <quarnix/io/m_io_hid.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace sim;
namespace wire = sim::wire;
// Kept as strings rather than chars, so that a literal on either side of + joins with them as
// text.
const std::string FS(1, rba::FS), GS(1, rba::GS);

// ---- codecs ----

TEST(RbaCodec, EightBitEscape)
{
    // A byte below 0x20 travels as 0xFF and the byte plus 0x20, so 02 becomes FF 22. A literal
    // 0xFF is doubled, and 41 passes unchanged.
    EXPECT_EQ(rba::escape_8bit(std::string("\x02\x41\xFF", 3)), std::string("\xFF\x22\x41\xFF\xFF", 5));
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(static_cast<char>(i));
    std::string enc = rba::escape_8bit(all), back;
    // The 32 values below 0x20 each gain a prefix byte and 0xFF gains one more, hence 289 bytes
    // for 256.
    EXPECT_EQ(enc.size(), 256u + 32 + 1);
    for (char c : enc)
        EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    ASSERT_TRUE(rba::unescape_8bit(enc, &back));
    EXPECT_EQ(back, all);
    // In turn: an escape with nothing after it, an escape before 0x41 (which would give 0x21, a
    // byte that needs no escape), and a raw control byte that should have been escaped.
    for (const char *bad : {"\xFF", "A\xFF\x41", "\x02"})
        EXPECT_FALSE(rba::unescape_8bit(bad, &back)) << wire::hex(bad);
}

TEST(RbaCodec, TagLists)
{
    std::vector<rba::tag_field> f;
    // The two-digit length counts bytes of the value, not characters on the line. With format h,
    // 06 stands for the twelve hex digits, while with format a in the list below, 09 is the nine
    // characters of CARD/TEST.
    ASSERT_TRUE(rba::decode_tags("T9F02:06:h000000001000", &f));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], (rba::tag_field{'T', "9F02", 'h', "000000001000"}));

    std::vector<rba::tag_field> list = {
        {'T', "9F02", 'h', "000000001000"}, {'D', "1003", 'a', "D"}, {'T', "5F20", 'a', "CARD/TEST"}, {'T', "9F26", 'h', ""}};
    std::string text = rba::encode_tags(list);
    EXPECT_EQ(text, "T9F02:06:h000000001000" + FS + "D1003:01:aD" + FS + "T5F20:09:aCARD/TEST" + FS + "T9F26:00:h");
    ASSERT_TRUE(rba::decode_tags(text + FS, &f)); // a trailing FS is an empty piece
    // An empty value cannot travel (the data run to the end of the field).
    list.pop_back();
    // The last entry is dropped on both sides, so the decoder still has to yield four entries
    // here, but only the first three are compared in content.
    f.pop_back();
    EXPECT_EQ(f, list);
    // The first two stop before the format letter, the third has an empty tag name, and the last
    // has its second colon but nothing after it.
    for (const char *bad : {"T9F02", "T9F02:06", "T:06:h12", "T9F02:06:"})
        EXPECT_FALSE(rba::decode_tags(bad, &f)) << bad;
}

TEST(RbaCodec, Base64AgainstOpenSsl)
{
    // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    // Lengths from 0 to 69 take in the empty input and all three remainders modulo 3, that is, no
    // padding, two padding characters and one.
    for (size_t len = 0; len < 70; len++) {
        std::string raw(len, '\0');
        for (auto &c : raw)
            c = static_cast<char>(rng());
        // EVP_EncodeBlock writes a terminating NUL after the text but leaves it out of its return
        // value. For 4 bytes the buffer is 4 * 2 + 1 = 9 and n is 8, so the extra place is cut off
        // again before the comparison.
        std::string want(4 * ((len + 2) / 3) + 1, '\0');
        int         n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(want.data()),
                                        reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(len));
        want.resize(static_cast<size_t>(n));
        EXPECT_EQ(rba::base64(raw), want) << len;
        std::string back;
        ASSERT_TRUE(rba::unbase64(want, &back));
        EXPECT_EQ(back, raw);
    }
    std::string out;
    // These are a group of three, data after padding, three padding characters, a fifth character
    // after a full group, and a character outside the alphabet.
    for (const char *bad : {"YWJ", "YW=j", "Y===", "YWJj=", "YW*j"})
        EXPECT_FALSE(rba::unbase64(bad, &out)) << bad;
}

TEST(RbaCodec, UploadChunkHeader)
{
    rba::upload_chunk c{'1', 1, false, "ABCD.PNG", std::string(3992, 'x')};
    std::string       text = rba::format_upload_chunk(c);
    // Ten header characters, eight of the name and the closing FS make up the 19. The data follow
    // directly after that FS.
    EXPECT_EQ(text.substr(0, 19), "1801000011ABCD.PNG" + FS);
    rba::upload_chunk back;
    ASSERT_TRUE(rba::parse_upload_chunk(text, &back));
    EXPECT_EQ(back.name, "ABCD.PNG");
    EXPECT_EQ(back.data.size(), 3992u);
    rba::upload_chunk last{'3', 100, true, "", "12345678"};
    // The expected text is written as two literals to part the ten-character header from the data.
    // This chunk has no name, and no FS stands between header and data either.
    EXPECT_EQ(rba::format_upload_chunk(last), "3800000001" "12345678");
    ASSERT_TRUE(rba::parse_upload_chunk("3800000001" "12345678", &back));
    EXPECT_TRUE(back.package);
    EXPECT_EQ(back.data, "12345678");
    // In turn: a first chunk whose name is never closed by FS, a leading 4, a 9 in second place,
    // and a header of only nine characters.
    for (const char *bad : {"1801000011NONAME", "4801000011A\x1c", "1901000011A\x1c", "180100001"})
        EXPECT_FALSE(rba::parse_upload_chunk(bad, &back)) << bad;
}

TEST(RbaCodec, Signature)
{
    // A pen-up marker with x bit 9, then the point (0, 1, 2): (512, 2037).
    std::vector<rba::sig_stroke> one = {{{512, 2037}}};
    // Less the offset 0x20, the three bytes after the marker are 0, 1 and 2. The vertical value is
    // 1 * 8 + 2 = 10, counted from the opposite edge: 2047 - 10 = 2037. The marker 0x64 carries
    // the high bit that makes x 512.
    EXPECT_EQ(wire::hex(rba::encode_signature(one)), "64 20 21 22");
    EXPECT_EQ(rba::decode_signature("\x64\x20\x21\x22"), one);
    // c0 0x7F (0x5F after the offset) is a negative relative move: 9th bit set.
    auto neg = rba::decode_signature(std::string("\x60\x30\x30\x20\x7F\x20\x20", 7));
    EXPECT_EQ(neg.size(), 1u); // 0x7F is ignored, the rest is one point
    // The first byte of the move is 0x5F - 0x20 = 63 and the last 0x58 - 0x20 = 56, whose upper
    // three bits are 7. So x is 63 * 8 + 7 = 511, which is -1 as a signed nine-bit number. The
    // vertical part is 0.
    neg = rba::decode_signature(std::string("\x60\x30\x30\x20\x5F\x20\x58", 7));
    ASSERT_EQ(neg.size(), 1u);
    ASSERT_EQ(neg[0].size(), 2u);
    EXPECT_EQ(neg[0][1].x, neg[0][0].x - 1);
    EXPECT_EQ(neg[0][1].y, neg[0][0].y);

    // Strokes in all four high-bit quadrants, moves up to the 9-bit limits.
    std::vector<rba::sig_stroke> strokes = {
        {{0, 0}, {255, 255}, {0, 0}},
        {{1500, 600}, {1501, 601}, {1246, 856}},
        {{700, 1400}},
        {{2047, 2047}, {1800, 1900}},
    };
    EXPECT_EQ(rba::decode_signature(rba::encode_signature(strokes)), strokes);
    // Staying at or above 0x20 keeps the signature clear of STX, ETX and FS, so it can travel in a
    // frame unescaped. Point bytes end at 0x5F, and the pen-up markers begin at 0x60.
    for (char c : rba::encode_signature(strokes))
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x70);
    // A longer move goes in even steps that end on the point.
    auto long_move = rba::decode_signature(rba::encode_signature({{{0, 0}, {2047, 1000}}}));
    ASSERT_EQ(long_move.size(), 1u);
    // One step covers at most 255, and 2047 / 255 is just over 8, so nine steps are needed. With
    // the starting point that makes ten points.
    ASSERT_EQ(long_move[0].size(), 10u);
    EXPECT_EQ(long_move[0].back(), (rba::sig_point{2047, 1000}));
    for (size_t i = 1; i < long_move[0].size(); i++)
        EXPECT_LE(long_move[0][i].x - long_move[0][i - 1].x, 255);
}

TEST(RbaCodec, HidReports)
{
    // Two bytes of each report are overhead, so 32 bytes carry 30 of data and 64 carry 62. Sizes 0
    // and 2 both fall back to 32-byte reports: 30 bytes fit in one, 31 need a second, and 65 need
    // three. No data gives no report at all.
    struct row {
        size_t size;
        size_t bytes;
        size_t reports;
        size_t report_len;
    } rows[] = {{0, 30, 1, 32}, {0, 31, 2, 32}, {2, 65, 3, 32}, {64, 62, 1, 64}, {64, 124, 2, 64}, {64, 0, 0, 64}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.size);
        auto        c = rba::hid_report_codec(r.size);
        std::string data(r.bytes, 'a');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>('a' + i % 26);
        auto reps = c.to_reports(data);
        ASSERT_EQ(reps.size(), r.reports);
        std::string back;
        for (const auto &rep : reps) {
            // Reports keep their full length even when the last one is partly filled. from_report
            // has to drop the filling, or the joined text would not equal the data.
            EXPECT_EQ(rep.size(), r.report_len);
            EXPECT_EQ(rep[0], 0x02);
            back += c.from_report(rep);
        }
        EXPECT_EQ(back, data);
    }
    auto c = rba::hid_report_codec(32);
    // A second byte of 0 yields nothing, and so does 0x1F, since 31 is more than the 30 data bytes
    // such a report can hold. The explicit length 2 is needed because the literal contains a NUL.
    EXPECT_EQ(c.from_report(std::string("\x02\x00", 2) + std::string(30, 'x')), "");
    EXPECT_EQ(c.from_report(std::string("\x02\x1F", 2) + std::string(30, 'x')), "");
}

TEST(RbaProfile, VersionTextAndUnitData)
{
    // Each two-digit group after the first is folded into one character, with letters from ten on:
    // 23 00 04 gives 2304 and 23 10 01 gives 23A1. The other profile family keeps its groups apart
    // with dots.
    EXPECT_EQ(rba_profile::make_rba("iPP320", 230004).version_text(), "2304");
    EXPECT_EQ(rba_profile::make_rba("iPP320", 231001).version_text(), "23A1");
    EXPECT_EQ(rba_profile::make_upp("Lane/3000", 111805).version_text(), "11.18.05-0001");
    auto rba = rba_profile::make_rba("iSC250", 190000).unit_data();
    auto upp = rba_profile::make_upp("Lane/3000", 111805).unit_data();
    EXPECT_EQ(rba.size(), 15u);
    EXPECT_EQ(upp.size(), 18u);
    EXPECT_EQ(rba[1], "iSC250");
    EXPECT_EQ(rba[8], "1900");
    EXPECT_EQ(rba[14], "467");
}

// ---- the terminal ----

// A host on raw bytes with its own framing: sends messages, ACKs what comes.
struct host {
    // The descriptor has no owner here: whoever sets it must close it, and -1 means there is none.
    int         fd = -1;
    std::string in;
    std::string controls; // ACK/NAK bytes received

    // A failed assertion leaves only this function, so the caller goes on after a short write with
    // the test already marked as failed.
    void put(const std::string &b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    void send(const std::string &m) { put(wire::frame(m)); }
    // Waits for one burst of bytes and adds it to the buffer. A timeout, a closed line and a read
    // error all come back as false, so callers cannot tell them apart.
    bool fill(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        char    b[4096];
        ssize_t n = read(fd, b, sizeof(b));
        if (n <= 0)
            return false;
        in.append(b, static_cast<size_t>(n));
        return true;
    }
    // The next frame's payload (ACKed unless told not to); "" after ms.
    std::string next(int ms = 2000, bool ack = true)
    {
        // The deadline is fixed once, so noise, partial frames and repeated frames all share the
        // same allowance instead of starting it again.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Everything ahead of an STX is set aside in controls: ACK and NAK, but also any junk.
            // After this loop the buffer is empty or begins with a frame, which is why the payload
            // can start at index 1.
            while (!in.empty() && in[0] != '\x02') {
                controls.push_back(in[0]);
                in.erase(0, 1);
            }
            size_t etx = in.find('\x03');
            // The LRC follows ETX, so a frame counts as complete only when one more byte is there.
            // If a read ends exactly on ETX, the loop goes round for the rest.
            if (etx != std::string::npos && etx + 1 < in.size()) {
                std::string payload = in.substr(1, etx - 1);
                bool        good    = static_cast<unsigned char>(in[etx + 1]) == wire::lrc(payload);
                // The LRC byte goes together with its frame. Left behind, it would land in
                // controls or, if it happened to be 0x02, be taken for the start of a frame.
                in.erase(0, etx + 2);
                // A bad LRC is answered with NAK whatever the ack argument says. With ack false a
                // good frame leads to an empty write, which sends nothing.
                put(good ? (ack ? "\x06" : "") : "\x15");
                if (good)
                    return payload;
                // The loop continues after a NAK, so the caller receives the repeated frame and
                // sees the fault only in the peer's events.
                continue;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
            // The empty string stands for a timeout as well as for a lost line.
            if (left <= 0 || !fill(left))
                return "";
        }
    }
    // Returns the next frame to arrive, whether or not it is a direct reply. A message that is
    // merely ACKed can thus return the step the terminal sends of its own accord.
    std::string ask(const std::string &m)
    {
        send(m);
        return next();
    }
    // Nothing more comes within ms.
    bool quiet(int ms = 150) { return next(ms).empty(); }
};

// Holds one terminal and its host on the two ends of a socketpair. The profile is handed over at
// construction, so a test that varies the encryption has to build a new terminal for each case.
struct term_fixture : ::testing::Test {
    void make(rba_profile p)
    {
        auto l = link_socketpair();
        h.fd   = l.second;
        t      = std::make_unique<rba_terminal>(std::move(l.first), std::move(p));
        t->set_step_delay(10);
        t->start();
    }
    // The terminal goes first, so its end is finished with before the host's is closed. Tests also
    // call this between cases. It leaves the old descriptor number and buffered bytes in h, so
    // they must assign a new host afterwards.
    void TearDown() override
    {
        t.reset();
        if (h.fd != -1)
            close(h.fd);
    }
    host                          h;
    std::unique_ptr<rba_terminal> t;
};

TEST_F(term_fixture, OpenExchange)
{
    auto p                  = rba_profile::make_rba("iSC250", 230004);
    p.encryption            = 7;
    p.parameters["000409"] = "1";
    make(p);
    // One terminal serves all rows, so their order matters: LOAD7 is written by the 60 message and
    // read back by the 61 message after it. Parameter 000409 is set in the profile above and
    // answers with its value, while 000410 is not set yet and gets the 29.6 form.
    struct row {
        std::string ask, answer;
    } rows[] = {
        {"11.", "11.00"},
        {"00.0000", "00.0000"},
        {"07.", "07.INGENICO" + FS + "iSC250" + FS + "12345678" + FS + "0" + FS + "0" + FS + "0" + FS + "0" + FS + "0" +
                    FS + "2304" + FS + "0" + FS + "0" + FS + "0" + FS + "0" + FS + "1234567890123" + FS + "467"},
        {"61.4" + GS + "10" + FS, "61.24" + GS + "10" + GS + "12345678"},
        {"61.91" + GS + "1", "61.291" + GS + "1" + GS + "7"},
        {"61.7" + GS + "46", "61.27" + GS + "46" + GS + "330"},
        {"61.0091" + GS + "0015", "61.20091" + GS + "0015" + GS},
        {"61.14" + GS + "4" + FS + "14" + GS + "5" + FS,
         "61.214" + GS + "4" + GS + FS + "14" + GS + "5" + GS},
        {"29.00000409", "29.20000409" "1"},
        {"29.00000410", "29.60000410"},
        {"60.14" + GS + "3" + GS + "LOAD7", "60.2"},
        {"61.14" + GS + "3" + FS, "61.214" + GS + "3" + GS + "LOAD7"},
        {"04.1B000001000", "04.0"},
        {"24.QFAPPRVI.K3Z", "24.0"},
        {"91.0RECEIPT", "91.0"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.ask);
        EXPECT_EQ(h.ask(r.ask), r.answer);
        EXPECT_TRUE(h.controls.find('\x06') != std::string::npos);
        h.controls.clear();
    }
    // Messages that only get an ACK.
    for (const std::string &m : std::vector<std::string>{"28.90000410" "3", "15.8", "14.01", "13.001000", "24.MSG.K3Z" + FS + "TPROMPTLINE1,HI", "91.1FIRST"}) {
        h.send(m);
        EXPECT_TRUE(h.quiet()) << m;
        EXPECT_EQ(h.controls, "\x06") << m;
        h.controls.clear();
    }
    // The value came from the 28 message in the list above, for the same parameter that was
    // reported as missing earlier.
    EXPECT_EQ(t->profile().parameters["000410"], "3");
    // Fifteen answered messages and the six that were only ACKed, 21 in all. The count is taken
    // before the malformed one is sent, which goes to a counter of its own.
    EXPECT_EQ(t->messages().size(), std::size(rows) + 6);
    // No numeric id: not a message.
    h.send("A1.");
    EXPECT_TRUE(h.quiet());
    EXPECT_EQ(t->unparsed(), 1u);
}

TEST_F(term_fixture, UppUnitDataHas18Fields)
{
    make(rba_profile::make_upp("Lane/3000", 111805));
    auto f = rba::split(h.ask("07.").substr(3), rba::FS);
    ASSERT_EQ(f.size(), 18u);
    EXPECT_EQ(f[8], "11.18.05-0001");
    EXPECT_EQ(f[14], "838");
}

// The host side of a chip sale, as the driver sends it (firmware 230004).
std::string emv_init()
{
    return "33.00.0000" + FS + FS + "FHNOPU" + FS + "36000" + FS + FS;
}
std::string set_amount(const char *cents12)
{
    // The argument must be exactly twelve digits, because the length 06 in front of it is fixed.
    return "33.09.0000" + FS + "R" + FS + "T9F02:06:h" + cents12 + FS;
}
std::string resume()
{
    return "33.09.0000" + FS + "R" + FS + FS;
}
// The step letter is the last of 41 characters. The rest is constant, so a whole message can be
// compared at once.
std::string step(char s)
{
    return "33.01.00" + std::string(32, '0') + s;
}

// The skip removes the message header, 11 characters for the 33 messages with their FS.
// Undecodable text gives an empty map, and a repeated tag keeps its last value. Looking up a
// missing tag with [] gives an empty string, so absence has to be tested with count.
std::map<std::string, std::string> tags_of(const std::string &payload, size_t skip)
{
    std::vector<rba::tag_field> f;
    std::map<std::string, std::string> m;
    if (rba::decode_tags(payload.substr(skip), &f))
        for (const auto &x : f)
            m[x.tag] = x.data;
    return m;
}

TEST_F(term_fixture, ChipSaleWithPin)
{
    make(rba_profile::make_rba("iSC250", 230004));
    t->set_card("pin");
    EXPECT_EQ(h.ask("23.INSERT OR TAP CARD" + FS + "QFCCOD.K3Z" + FS + "1" + FS + "MCS"), "23.0S");
    EXPECT_EQ(h.ask(emv_init()), "33.00.00");
    EXPECT_EQ(h.next(), step('F'));
    EXPECT_EQ(h.ask(set_amount("000000001000")), "33.09.00");
    // This message follows the answer to the amount without a further request, so it is fetched
    // with next. Using ask would send something out of turn.
    std::string t2 = h.next();
    ASSERT_EQ(t2.substr(0, 11), "33.02.0000" + FS);
    auto tags = tags_of(t2, 11);
    EXPECT_EQ(tags["5A"], "5413330089020011");
    EXPECT_EQ(tags["57"], "5413330089020011D30122010000000000");
    EXPECT_EQ(tags["5F20"], "PIN/TEST");
    EXPECT_EQ(tags["1000"], "0");
    // Continue: verification step, resume, payment type, amount, PIN steps.
    EXPECT_EQ(h.next(), step('H'));
    EXPECT_EQ(h.ask(resume()), "33.09.00");
    EXPECT_EQ(h.ask("04.1B000001000"), "04.0");
    // Outside a chip sale this message only gets an ACK, as the open exchange test expects. Here
    // it moves the sale on, and the frame that comes back is the PIN step N.
    EXPECT_EQ(h.ask("13.001000"), step('N'));
    EXPECT_EQ(h.ask(resume()), "33.09.00");
    EXPECT_EQ(h.next(), step('P'));
    EXPECT_EQ(h.ask(resume()), "33.09.00");
    std::string arqc = h.next();
    ASSERT_EQ(arqc.substr(0, 11), "33.03.0000" + FS);
    tags = tags_of(arqc, 11);
    EXPECT_EQ(tags["9F02"], "000000001000");
    EXPECT_EQ(tags["9F27"], "80");
    EXPECT_EQ(tags["9F34"], "410302");
    // Completion with the host's "00".
    EXPECT_EQ(h.ask("33.04.0000" + FS + "T8A:02:h3030" + FS + FS).substr(0, 11), "33.05.0000" + FS);
    EXPECT_EQ(h.next(), "09.0000000");
    // The card is out: a removal poll finds no card.
    std::string poll = h.ask("33.01.0000" + FS + FS + FS + FS);
    ASSERT_EQ(poll.size(), 3u + 38);
    EXPECT_EQ(poll[3 + 10], '0');
    // An online PIN block with its KSN.
    std::string pin = h.ask("31.D*14" + FS + "5413330089020011" + FS + "PIN.K3Z");
    // Four characters of id, dot and status, then 16 of PIN block and 20 of KSN.
    EXPECT_EQ(pin.size(), 4u + 16 + 20);
    EXPECT_EQ(pin.substr(pin.size() - 20), "FFFF9876543210E00001");
}

// How each test card ends, at the message level.
TEST_F(term_fixture, TestCardOutcomes)
{
    make(rba_profile::make_rba("iSC250", 230004));
    // removed early: the card status comes right after the initialisation.
    t->set_card("removed");
    EXPECT_EQ(h.ask("23.X" + FS + "QFCCOD.K3Z" + FS + "1" + FS + "S"), "23.0S");
    EXPECT_EQ(h.ask(emv_init()), "33.00.00");
    EXPECT_EQ(h.next(), "09.0000000");
    // A card left in after a failure: found once, then taken out.
    t->set_card("approve");
    h.ask("23.X" + FS + "QFCCOD.K3Z" + FS + "1" + FS + "S");
    EXPECT_EQ(h.ask("33.01.0000" + FS + FS + FS + FS)[3 + 10], 'I');
    EXPECT_EQ(h.ask("33.01.0000" + FS + FS + FS + FS)[3 + 10], '0');

    // decline: offline decline in continue, then the card status.
    t->set_card("decline");
    EXPECT_EQ(h.ask("23.X" + FS + "QFCCOD.K3Z" + FS + "1" + FS + "S"), "23.0S");
    h.ask(emv_init());
    // The discarded answers keep the host in step with the terminal: the F step here, then the
    // 33.02 tags after the amount. Each one must be read, or the following checks would see an
    // earlier frame.
    h.next();
    h.ask(set_amount("000000000500"));
    h.next();
    EXPECT_EQ(h.next(), step('H'));
    h.ask(resume());
    // With this card the amount leads straight to the final 33.05 message. No 33.03 request comes,
    // so the host has nothing to complete.
    std::string d = h.ask("13.000500");
    ASSERT_EQ(d.substr(0, 11), "33.05.0000" + FS);
    EXPECT_NE(d.find(FS + "D1003:01:aD"), std::string::npos);
    EXPECT_EQ(h.next(), "09.0000000");

    // decline by the host at completion.
    t->set_card("approve");
    h.ask("23.X" + FS + "QFCCOD.K3Z" + FS + "1" + FS + "S");
    h.ask(emv_init());
    h.next();
    h.ask(set_amount("000000000500"));
    h.next();
    h.next();
    h.ask(resume());
    EXPECT_EQ(h.ask("13.000500").substr(0, 5), "33.03");
    // The hex 3035 is the text 05, where the approved sale sends 3030 for 00. That alone turns the
    // outcome into a decline.
    d = h.ask("33.04.0000" + FS + "T8A:02:h3035" + FS);
    EXPECT_NE(d.find(FS + "D1003:01:aD"), std::string::npos);
    EXPECT_EQ(h.next(), "09.0000000");

    // tap: contactless, the authorisation request right after the card
    // answer, sent by the terminal itself, with the CVM flags instead of 9F34.
    t->set_card("tap");
    EXPECT_EQ(h.ask("23.X" + FS + "QFCCOD.K3Z" + FS + "1" + FS + "MCS"), "23.0E");
    std::string a = h.next();
    ASSERT_EQ(a.substr(0, 5), "33.03");
    auto tags = tags_of(a, 11);
    EXPECT_EQ(tags.count("9F34"), 0u);
    EXPECT_EQ(tags["101C"], "1");
}

// Swiped track data in the form of each encryption type.
TEST_F(term_fixture, SwipePerEncryption)
{
    // Encryption type 2 is asked for with message 87 instead of 23. Its expected text is split by
    // field: first six digits, last four, account length 16, one further digit, eight digits that
    // begin with the expiry, name length 10 with the name, flag, and B with the KSN.
    struct row {
        int         enc;
        int         id;
        std::string want; // what the answer data must contain
    } rows[] = {
        {0, 23, "0MB4012888888881881^SWIPE/TEST^3012101"},
        {7, 23, ":FFFF9876543210E00001"},
        {10, 23, ":0:TAKEY001"},
        {11, 23, FS + "FFFF9876543210E00001:0:0:"},
        {2, 87, "OG" + FS + "401288" "1881" "16" "0" "30121010" "10SWIPE/TEST" "1" "BFFFF98765432100000000001"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.enc);
        auto p       = rba_profile::make_rba("iPP350", 230004);
        p.encryption = r.enc;
        if (t)
            TearDown();
        h = host{};
        make(p);
        t->set_card("swipe");
        std::string ans = h.ask(rba::msg(r.id, "SWIPE" + FS + "QFCCOD.K3Z" + FS + "1" + FS + "M"));
        EXPECT_EQ(ans.substr(0, 5), rba::msg(r.id, "0M"));
        EXPECT_NE(ans.find(r.want), std::string::npos) << ans;
        // Without encryption the account first stands at index 6. The search from 8 passes over
        // that one, so it has to find the account again further on, in the second track.
        EXPECT_EQ(ans.find("4012888888881881", 8) != std::string::npos, r.enc == 0) << "clear account only without encryption";
    }
}

// The encrypted layouts read back by the rules the host applies to them.
TEST_F(term_fixture, CardDataLayoutsReadBack)
{
    // Builds a fresh terminal for the given encryption and returns the swipe answer without its
    // first five characters: id, dot, status and entry mode.
    auto answer = [&](int enc) {
        if (t)
            TearDown();
        h            = host{};
        auto p       = rba_profile::make_rba("iPP350", 230004);
        p.encryption = enc;
        make(p);
        t->set_card("swipe");
        std::string a = h.ask(rba::msg(enc == 2 ? 87 : 23, "S" + FS + "QFCCOD.K3Z" + FS + "1" + FS + "M"));
        return a.substr(5);
    };
    struct row {
        int         enc;
        std::string e_id;
    } rows[] = {{7, "Lumifrayte|FFFF9876543210E00001"}, {10, "TransArmor|TAKEY001"}, {11, "Lumifrayte|FFFF9876543210E00001"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.enc);
        auto parts = rba::split(answer(r.enc), rba::FS);
        ASSERT_EQ(parts.size(), 3u); // masked track 1, masked track 2, block
        EXPECT_EQ(parts[0].find("4012888888881881"), std::string::npos);
        EXPECT_EQ(parts[1].find("4012888888881881"), std::string::npos);
        const std::string &b = parts[2];
        size_t             c = b.find(':');
        ASSERT_NE(c, std::string::npos);
        std::string e_id, data;
        if (r.enc == 7) {
            data = b.substr(0, c);
            e_id = "Lumifrayte|" + b.substr(c + 1);
        } else if (r.enc == 10) {
            // The layout is data, colon, one digit, colon, key id. The id therefore starts three
            // places after the first colon.
            data = b.substr(0, c);
            ASSERT_TRUE(isdigit(static_cast<unsigned char>(b[c + 1])));
            e_id = "TransArmor|" + b.substr(c + 3);
        } else {
            e_id = "Lumifrayte|" + b.substr(0, c);
            ASSERT_TRUE(isdigit(static_cast<unsigned char>(b[c + 1])));
            // The KSN comes first here, with two short fields between it and the data. With 20
            // characters of KSN the colons are at 20, 22 and 24, so the data start at 25.
            size_t c2 = b.find(':', c + 2), c3 = b.find(':', c2 + 1);
            ASSERT_NE(c3, std::string::npos);
            data = b.substr(c3 + 1);
        }
        EXPECT_EQ(e_id, r.e_id);
        EXPECT_FALSE(data.empty());
    }
    // On-Guard: the block after the last FS; 21 masked characters, the name,
    // the encrypted flag, "B", a 24-character KSN, then three length-prefixed
    // fields.
    std::string og = answer(2);
    std::string d  = og.substr(og.rfind(rba::FS) + 1);
    EXPECT_EQ(d.substr(0, 24).find_first_of("^="), std::string::npos);
    EXPECT_EQ(d.substr(0, 6), "401288");
    EXPECT_EQ(d.substr(6, 4), "1881");
    EXPECT_EQ(d.substr(10, 2), "16");
    EXPECT_EQ(d.substr(13, 4), "3012");
    // The fixed part takes 6 + 4 + 2 + 1 + 8 = 21 characters. The ten-character name with its
    // length then moves the position to 33 for flag and B, and the 24 characters of KSN move it to
    // 59, where the first length-prefixed field begins.
    size_t at = 21;
    size_t nl = std::stoul(d.substr(at, 2));
    EXPECT_EQ(d.substr(at + 2, nl), "SWIPE/TEST");
    at += 2 + nl;
    EXPECT_EQ(d[at], '1');
    EXPECT_EQ(d[at + 1], 'B');
    at += 2 + 24;
    for (int field = 0; field < 3; field++) {
        ASSERT_LE(at + 2, d.size());
        size_t n = std::stoul(d.substr(at, 2));
        // Only the first of the three fields has to hold data; the later two may have length 00.
        EXPECT_TRUE(field > 0 || n > 0);
        at += 2 + n;
    }
    // Ending exactly at the size shows that the lengths add up and nothing trails the last field.
    EXPECT_EQ(at, d.size());
}

TEST_F(term_fixture, SignatureInBlocks)
{
    make(rba_profile::make_rba("iSC250", 230004));
    std::vector<rba::sig_stroke> strokes;
    for (int s = 0; s < 40; s++) {
        rba::sig_stroke st;
        // Neighbouring points differ by 1 in x and by 37 or 163 in y, below the 255 limit of one
        // move. A longer move would be split, and the decoded strokes would have extra points. The
        // largest x is 50 * 39 + 19 = 1969, within 2047.
        for (int i = 0; i < 20; i++)
            st.push_back({50 * s + i, 1000 + ((i * 37 + s) % 200)});
        strokes.push_back(st);
    }
    t->set_signature(strokes);
    EXPECT_EQ(h.ask("20.PLEASE SIGN"), "20.0");
    std::string n = h.ask("29.10000712");
    ASSERT_EQ(n.substr(0, 11), "29.20000712");
    int         blocks = std::stoi(n.substr(11));
    std::string data;
    EXPECT_GT(blocks, 1);
    for (int i = 0; i < blocks; i++) {
        // A single digit completes the parameter number, so this works for blocks 0 to 9. The
        // request after the loop uses the block count itself as index, one past the last, and must
        // be refused.
        std::string b = h.ask("29.1000070" + std::to_string(i));
        ASSERT_EQ(b.substr(0, 11), "29.2000070" + std::to_string(i));
        data += b.substr(11);
    }
    EXPECT_EQ(rba::decode_signature(data), strokes);
    EXPECT_EQ(h.ask("29.1000070" + std::to_string(blocks)).substr(0, 4), "29.6");
    t->set_signature({}, true);
    EXPECT_EQ(h.ask("20.PLEASE SIGN"), "20.1");
}

// The amount question (QFAMTV form with its yes and no buttons) is answered
// with the key the cardholder presses; other forms with fields only get
// their ACK.
TEST_F(term_fixture, AmountQuestionAnswered)
{
    make(rba_profile::make_rba("iSC250", 230004));
    const std::string question =
        "24.QFAMTV.K3Z" + FS + "TPROMPTLINE1,AMOUNT OK? $12.00" + FS + "Bbtny,S" + FS + "Bbtnn,S" + FS;
    // The key comes back as the raw byte it is, so cancel and enter appear as control characters
    // inside the frame.
    struct row {
        char        key;
        std::string answer;
    } rows[] = {{'Y', "24.0Y"}, {'N', "24.0N"}, {'\x1b', "24.0\x1b"}, {'\r', "24.0\r"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.key));
        t->set_confirm(r.key);
        EXPECT_EQ(h.ask(question), r.answer);
    }
    // Old firmware: the question without its buttons.
    t->set_confirm('Y');
    EXPECT_EQ(h.ask("24.QFAMTV.K3Z" + FS + "TPROMPTLINE1,AMOUNT OK? $1.00"), "24.0Y");
    // A cardholder who never answers.
    t->set_confirm(0);
    h.send(question);
    EXPECT_TRUE(h.quiet());
    // Another form with fields: ACK only.
    h.send("24.QFCSEL.K3Z" + FS + "Bbtna,S");
    EXPECT_TRUE(h.quiet());
}

// Keyed entry: the prompt configuration, the account by encryption, the
// terminal's own CVV and ZIP prompts.
TEST_F(term_fixture, KeyedEntry)
{
    // Only the beginning of each answer is compared, since encrypted data may follow. In the last
    // row B and its flag come right after the 21 fixed characters, with no name field between them
    // as there is for a swipe.
    struct row {
        int         enc;
        int         id;
        std::string want;
    } rows[] = {
        {0, 23, "23.0H5499990123456781^=3012"},
        {7, 23, "23.0H%B549999******6781^" + FS + FS},
        {10, 23, "23.0H%B549999******6781^=3012" + FS},
        {11, 23, "23.0H%B549999******6781^/^3012" + FS + FS + "FFFF9876543210E00001:0:0:"},
        {2, 87, "87.0HOG" + FS + "549999678116030120000" "1B"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.enc);
        if (t)
            TearDown();
        h            = host{};
        auto p       = rba_profile::make_rba("iSC250", 230004);
        p.encryption = r.enc;
        make(p);
        EXPECT_EQ(h.ask("60.0007" + GS + "0029" + GS + "2"), "60.2");
        // The message carried 0007 and 0029; the variable is stored under the numbers without
        // their leading zeros.
        EXPECT_EQ(t->profile().variables["7.29"], "2");
        std::string a = h.ask(rba::msg(r.id, "" + FS + "QFCCOD.K3Z" + FS + "1" + FS + "H"));
        EXPECT_EQ(a.substr(0, r.want.size()), r.want);
        EXPECT_EQ(a.find("5499990123456781") != std::string::npos, r.enc == 0);
    }
    // Minimum and maximum length appear twice in each request, as 03 and 04 in the digits and as
    // m3 and M4 in the format. The answer is a status 0 and the entry, here 123. These prompts run
    // on the terminal left from the last row.
    EXPECT_EQ(h.ask("21.00304155" + FS + "%z%m3%M4"), "21.0123");
    EXPECT_EQ(h.ask("21.00509249" + FS + "%z%m5%M9"), "21.030301");
    EXPECT_EQ(h.ask("21.00120233" + FS + "%z%m1%M20"), "21.01234");
}

TEST_F(term_fixture, FileUploadInChunks)
{
    rba_profile prof   = rba_profile::make_rba("iSC250", 230004);
    prof.forms_present = false;
    make(prof);
    std::string raw;
    // Since 7 is odd, the products run through all 256 byte values before repeating, so each
    // control byte and 0xFF goes through the escape.
    for (int i = 0; i < 4000; i++)
        raw.push_back(static_cast<char>(i * 7));
    std::string esc = rba::escape_8bit(raw);
    ASSERT_GT(esc.size(), 3992u);
    // The cut is made in the escaped text without regard to where an escape pair lies, so the
    // receiver must join the chunks before it can rely on unescaping them.
    rba::upload_chunk first{'1', 1, false, "ABCD.PNG", esc.substr(0, 3992)};
    h.send("62." + rba::format_upload_chunk(first));
    EXPECT_TRUE(h.quiet());
    EXPECT_EQ(h.controls, "\x06");
    rba::upload_chunk last{'3', 2, false, "", esc.substr(3992)};
    EXPECT_EQ(h.ask("62." + rba::format_upload_chunk(last)), "62.0");
    EXPECT_EQ(t->file("ABCD.PNG"), raw);
    EXPECT_EQ(h.ask("63./HOST/ABCD.PNG"), "63.0");
    EXPECT_EQ(h.ask("63./HOST/NONE.PNG"), "63.1");
    // A later chunk without a first one is refused.
    EXPECT_EQ(h.ask("62." + rba::format_upload_chunk(last)), "62.9");
}

TEST_F(term_fixture, LineFaults)
{
    make(rba_profile::make_rba("iSC250", 230004));
    // The terminal NAKs the host's frame once: the host sends it again.
    t->peer().nak_frames(1);
    t->peer().wait_done(1000);
    h.send("11.");
    EXPECT_TRUE(h.quiet(100));
    EXPECT_EQ(h.controls, "\x15");
    EXPECT_EQ(h.ask("11."), "11.00");
    h.controls.clear();
    // A bad LRC on the answer: the host NAKs and gets it again.
    t->peer().bad_lrc_next(1);
    t->peer().wait_done(1000);
    EXPECT_EQ(h.ask("11."), "11.00");
    size_t naks = 0;
    for (const auto &e : t->peer().events())
        naks += e.kind == dev_peer::event::nak;
    // Two NAKs have crossed the line by now, one in each direction, but only one is expected among
    // these events.
    EXPECT_EQ(naks, 1u);
    // A withheld ACK: the answer comes without one.
    t->peer().withhold_ack(1);
    t->peer().wait_done(1000);
    h.controls.clear();
    EXPECT_EQ(h.ask("11."), "11.00");
    EXPECT_EQ(h.controls, "");
    // Junk before the answer is the host's to drop.
    t->peer().send_raw("AB");
    t->peer().wait_done(1000);
    EXPECT_EQ(h.ask("11."), "11.00");
    EXPECT_EQ(h.controls, "AB\x06");
    // Silence: nothing at all.
    t->peer().silence();
    t->peer().wait_done(1000);
    h.controls.clear();
    h.send("11.");
    EXPECT_TRUE(h.quiet());
    EXPECT_EQ(h.controls, "");
    // Recorded all the same, but for the frame the terminal refused.
    EXPECT_EQ(t->messages(11).size(), 5u);
}

// A driver under development sends anything: every id with odd data gets
// at most an answer, never a crash, and the terminal still answers after.
TEST_F(term_fixture, SurvivesOddMessages)
{
    make(rba_profile::make_rba("iSC250", 230004));
    t->set_card("pin", true);
    // A fixed seed makes the three rounds repeat exactly, so a message that breaks the terminal
    // can be found again.
    std::mt19937       rng(42);
    const std::string  alphabet = "0123456789.:ABDFHRSTh" + FS + GS;
    for (int round = 0; round < 3; round++) {
        for (int id = 0; id < 100; id++) {
            if (id == 97)
                continue; /* a reboot drops the line */
            std::string d;
            size_t      len = rng() % 24;
            for (size_t i = 0; i < len; i++)
                d.push_back(alphabet[rng() % alphabet.size()]);
            h.send(rba::msg(id, d));
            // Reads and ACKs whatever arrives until 5 ms pass without a frame, so that answers do
            // not pile up on the line over 297 messages.
            while (!h.next(5).empty()) {
            }
        }
    }
    // Late answers of the card may still come; the reset's answer follows.
    h.send("00.0000");
    std::string m;
    // Frames left over from the card flow are skipped until the reset's own answer appears. The
    // limit of 50 keeps a terminal that goes on sending from holding the test forever.
    for (int i = 0; i < 50 && m != "00.0000"; i++)
        m = h.next(2000);
    EXPECT_EQ(m, "00.0000");
}

uint16_t port_of(tcp_link &l)
{
    return l.port();
}

int tcp_connect(uint16_t port)
{
    int         fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_port        = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// "97." reboots: ACK, the line drops, the terminal takes the reconnection.
TEST(RbaTerminal, RebootOverTcp)
{
    auto         l    = link_tcp();
    // The port has to be read now, because the next line gives the link away to the terminal.
    uint16_t     port = port_of(*l);
    rba_terminal t(std::move(l), rba_profile::make_rba("iSC250", 230004));
    t.start();
    host h;
    h.fd = tcp_connect(port);
    EXPECT_EQ(h.ask("11."), "11.00");
    h.send("97.");
    // Also true as soon as the line closes, since a closed line reads as no frame.
    EXPECT_TRUE(h.quiet(500));
    // Controls were not cleared after the first exchange: one ACK belongs to that 11 message and
    // the other to the reboot.
    EXPECT_EQ(h.controls, "\x06\x06");
    close(h.fd);
    h    = host{};
    h.fd = tcp_connect(port);
    EXPECT_EQ(h.ask("11."), "11.00");
    close(h.fd);
    EXPECT_EQ(t.peer().connects(), 2u);
}

// Over the HID simulator with zero-size reports: 30 bytes a 32-byte report.
TEST(RbaTerminal, OverHid)
{
    // The device table is declared before the terminal that links to it, so it is destroyed after
    // it.
    hid_devices  devs({{"/dev/sim-rba", "Ingenico", "iPP350", "S1", 0x0B00, 0x0071, rba::hid_descriptor(0), false}});
    rba_terminal t(link_hid(devs, "/dev/sim-rba", rba::hid_report_codec(0)), rba_profile::make_rba("iPP350", 230004));
    t.start();
    auto codec    = rba::hid_report_codec(0);
    auto exchange = [&](size_t round) {
        M_io_t *io = nullptr;
        ASSERT_EQ(M_io_hid_create(&io, 0x0B00, 0x0071, nullptr), M_IO_ERROR_SUCCESS);
        ASSERT_EQ(M_io_block_connect(io), M_IO_ERROR_SUCCESS);
        std::string out = wire::frame("07.");
        // One write for each report, as the device takes whole reports and not a stream of bytes.
        for (const auto &rep : codec.to_reports(out)) {
            size_t n = 0;
            ASSERT_EQ(M_io_block_write(io, reinterpret_cast<const unsigned char *>(rep.data()), rep.size(), &n, 2000),
                      M_IO_ERROR_SUCCESS);
        }
        // ACK and the unit data, a report at a time.
        std::string in, want = "\x06\x02" + rba::msg(7, "INGENICO" + FS + "iPP350" + FS);
        auto        until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // The compared prefix is 21 bytes, so reading goes on to 61 or until three seconds are
        // over. A read that gives nothing within 200 ms is simply tried again.
        while (in.size() < want.size() + 40 && std::chrono::steady_clock::now() < until) {
            unsigned char b[64];
            size_t        n = 0;
            if (M_io_block_read(io, b, sizeof(b), &n, 200) != M_IO_ERROR_SUCCESS)
                continue;
            EXPECT_EQ(n, 32u);
            in += codec.from_report(std::string(reinterpret_cast<char *>(b), n));
        }
        EXPECT_EQ(in.substr(0, want.size()), want);
        // The same terminal serves both sessions and keeps its record, so the count equals the
        // number of the round.
        EXPECT_EQ(t.messages(7).size(), round);
        // The handle must go at the end of each round, so that the next round opens the device
        // anew.
        M_io_destroy(io);
    };
    // The host opens the device twice: the terminal answers on each session.
    exchange(1);
    exchange(2);
}

} // namespace
