// RBA/UPP message layer: messages taken off the framing layer, replies and
// ACK waits, "62." upload chunks and "91." print chunks. The bytes fed in
// and the chunks read back use the simulated terminal's own codecs.
#include "support/dev_stub.hpp"

#include "devices/drivers/rba/qx_rba.h"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/dev_peer.hpp"
#include "sim/rba_sim.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::rba::msg;

// A handle without a connection on the loop thread; what it writes stays in
// its write buffer.
struct term {
    QX_dev_t    *dev;
    // Lives inside this object, not on the heap: the handle only borrows its address through
    // driver_data, so a term must outlive whatever uses dev.
    QX_dev_rba_t priv{};
    // The connection type and firmware matter to the upload tests, where they decide how much data
    // goes into one chunk.
    explicit term(int conn = QX_CONN_IP, uint32_t firmware = 230004)
    {
        QX_dev_funcs_t f = stub::funcs();
        dev              = zorvane::qx::dev_alloc(stub::k_dev_type, conn, &f, QX_MESSAGING_ACKNAK);
        priv.firmware    = firmware;
        dev->driver_data = &priv;
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
    }
    ~term()
    {
        // Detached first, because priv is a member of this object and the handle must not be freed
        // while still pointing at it.
        dev->driver_data = nullptr;
        zorvane::qx::dev_free(dev);
    }
    void feed(const std::string &bytes)
    {
        // Bytes are appended to what is already unread, so a frame may arrive in pieces over
        // several calls; the messaging layer then takes out what is complete.
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
        QX_messaging_record_message(dev);
    }
    std::string log()
    {
        char       *t = QX_dev_logging_get_buffer(dev);
        std::string s = t != nullptr ? t : "";
        M_free(t);
        return s;
    }
    // Payloads of the frames written since the last call (each acknowledged
    // as the terminal would, so the next queued frame goes out).
    std::vector<std::string> sent()
    {
        // Each pass empties the write buffer, cuts it into frames and feeds back one ACK, which
        // may release the next queued frame into the buffer. The loop ends when a pass finds
        // nothing written.
        std::vector<std::string> out;
        for (;;) {
            std::string w(M_buf_peek(dev->write_buf), M_buf_len(dev->write_buf));
            M_buf_truncate(dev->write_buf, 0);
            if (w.empty())
                break;
            size_t at = 0;
            while (at < w.size()) {
                if (w[at] != 0x02) {
                    at++;
                    continue;
                }
                size_t etx = w.find('\x03', at);
                if (etx == std::string::npos)
                    break;
                std::string p = w.substr(at + 1, etx - at - 1);
                // A frame is STX, payload, ETX and one check byte. For "91.0AB" STX is at 0 and
                // ETX at 7, so 9 bytes are compared with the simulator's own framing, and the scan
                // goes on at 9.
                EXPECT_EQ(w.substr(at, etx - at + 2), sim::wire::frame(p));
                out.push_back(p);
                at = etx + 2;
            }
            feed("\x06");
            // The ACK just fed is recorded as received; left there, it could be taken for the
            // answer to something a test does later.
            drain_acks();
        }
        return out;
    }
    void drain_acks()
    {
        auto *fan = static_cast<QX_messaging_fan_t *>(dev->messaging);
        // Drops whatever has been received, not just ACKs, so replies a test still wants must be
        // read before sent() is called.
        while (M_list_bin_len(fan->received) != 0) {
            size_t n = 0;
            M_free(M_list_bin_take_first(fan->received, &n));
        }
    }
};

std::string rest(M_parser_t *p)
{
    // Peeking consumes nothing, so the parser can be read again and still has to be destroyed by
    // the caller. The explicit length keeps NUL bytes in the data.
    return std::string(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
}

TEST(RbaMessages, GetMessageSplitsIdAndData)
{
    struct row {
        const char *what;
        std::string bytes;
        int64_t     id;      // -1: nothing returned
        const char *data;
        // True when an ACK came before the message or stood alone; several ACKs in a row count the
        // same as one.
        bool        acked;
        const char *log_has;
    } rows[] = {
        {"status", sim::wire::frame(msg(11, "00\x1c" "01")), 11, "00\x1c" "01", false, nullptr},
        {"empty data", sim::wire::frame("00."), 0, "", false, nullptr},
        {"letter first", sim::wire::frame("A1."), -1, nullptr, false,
         "Message type missing: Data was dropped (3 bytes)."},
        {"one digit", sim::wire::frame("5"), -1, nullptr, false, "Message type missing: Data was dropped (1 bytes)."},
        {"ACK ahead", "\x06" + sim::wire::frame(msg(33, "02")), 33, "02", true, nullptr},
        {"two ACKs ahead", "\x06\x06" + sim::wire::frame(msg(24, "0")), 24, "0", true, nullptr},
        {"ACK alone", "\x06", -1, nullptr, true, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        stub::on_loop([&] {
            term t;
            t.feed(r.bytes);
            // Starts at a value no row expects, so the -1 rows show that the function itself sets
            // the id when it returns nothing.
            int64_t     id    = 99;
            bool        acked = false;
            M_parser_t *p     = QX_dev_rba_get_message(t.dev, &id, &acked);
            EXPECT_EQ(id, r.id);
            EXPECT_EQ(acked, r.acked);
            // Null data and empty data differ: "00." must still give a parser, with nothing left
            // in it, while a message without an id gives none.
            if (r.data == nullptr) {
                EXPECT_EQ(p, nullptr);
            } else {
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(rest(p), r.data);
                M_parser_destroy(p);
            }
            if (r.log_has != nullptr) {
                EXPECT_NE(t.log().find(r.log_has), std::string::npos) << t.log();
            }
            // Refusals.
            EXPECT_EQ(QX_dev_rba_get_message(nullptr, &id, nullptr), nullptr);
            EXPECT_EQ(QX_dev_rba_get_message(t.dev, nullptr, nullptr), nullptr);
        });
    }
}

TEST(RbaMessages, GetResponseSkipsOthersAndDrains)
{
    stub::on_loop([] {
        term t;
        // Asking for 24 passes over "12." and the id-less "x", logging both, notes the ACK and
        // stops at "24.0". Message 50 stays queued for the drain below.
        t.feed(sim::wire::frame(msg(12, "abc")) + sim::wire::frame("x") + "\x06" + sim::wire::frame(msg(24, "0")) +
               sim::wire::frame(msg(50, "z")));
        bool        acked = false;
        M_parser_t *p     = QX_dev_upp_get_response(t.dev, 24, &acked);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(rest(p), "0");
        EXPECT_TRUE(acked);
        M_parser_destroy(p);
        // -1 drains the rest and returns nothing.
        EXPECT_EQ(QX_dev_rba_get_response(t.dev, -1, &acked), nullptr);
        // The previous call left this true, so the function must clear it when it meets no ACK.
        EXPECT_FALSE(acked);
        EXPECT_FALSE(QX_messaging_has_read_messages(t.dev));
        // Only the first of these three calls may leave a log entry; the other two are checked by
        // the absence of '-1' and '8'.
        QX_rba_log_unexpected_response(t.dev, 7, 2, true);
        QX_rba_log_unexpected_response(t.dev, -1, 2, false);
        QX_rba_log_unexpected_response(t.dev, 8, 0, false);
        // The log buffer is read once, at the end.
        std::string log = t.log();
        // The logged size leaves out the id and dot, 3 for "12.abc"; where the id is missing, the
        // whole message is counted, 1 for "x".
        EXPECT_NE(log.find("Received unexpected response type '12' (3 bytes)"), std::string::npos) << log;
        EXPECT_NE(log.find("Message type missing: Data was dropped (1 bytes)."), std::string::npos);
        EXPECT_NE(log.find("Received unexpected response type '50' (1 bytes)"), std::string::npos);
        EXPECT_NE(log.find("Received unexpected response sub-type '7' (2 bytes)"), std::string::npos);
        EXPECT_EQ(log.find("'-1'"), std::string::npos);
        EXPECT_EQ(log.find("'8'"), std::string::npos);
    });
}

// The terminal's ACK of "13." and its next message can come in one read, or
// split anywhere: the ACK wait must leave the message for the next state.
TEST(RbaMessages, AckWaitKeepsTheMessageBehindIt)
{
    const std::string next  = msg(33, "02.0000") + std::string(1, sim::rba::FS) + "T9F02:06:h000000001000";
    const std::string bytes = "\x06" + sim::wire::frame(next);
    // Cut 0 gives the first wait nothing from these bytes, cut 1 the ACK alone, and the last cut
    // everything in one read; those between split the frame of message 33.
    for (size_t cut = 0; cut <= bytes.size(); cut++) {
        SCOPED_TRACE(cut);
        stub::on_loop([&] {
            term t;
            t.feed(sim::wire::frame(msg(10, "")) ); // stale, ahead of the ACK: dropped
            t.feed(bytes.substr(0, cut));
            bool got = QX_dev_rba_get_ack(t.dev);
            if (cut == 0) {
                EXPECT_FALSE(got);
            }
            t.feed(bytes.substr(cut));
            // Not called again after a success: without an ACK the wait discards queued messages,
            // as the case at the end of this test shows, and message 33 would be lost.
            if (!got)
                got = QX_dev_rba_get_ack(t.dev);
            EXPECT_TRUE(got);
            bool        acked = false;
            M_parser_t *p     = QX_dev_rba_get_response(t.dev, 33, &acked);
            ASSERT_NE(p, nullptr);
            // The response comes without its id, so the three characters "33." are cut from the
            // expected text.
            EXPECT_EQ(rest(p), next.substr(3));
            M_parser_destroy(p);
        });
    }
    stub::on_loop([] {
        term t;
        EXPECT_FALSE(QX_dev_rba_get_ack(t.dev));
        t.feed(sim::wire::frame(msg(12, "a")));
        // A failed wait still empties the queue: message 12 is gone afterwards.
        EXPECT_FALSE(QX_dev_upp_get_ack(t.dev));
        EXPECT_FALSE(QX_messaging_has_read_messages(t.dev));
    });
}

TEST(RbaMessages, EightBitEscape)
{
    struct row {
        // A byte below 0x20 becomes FF and the byte plus 0x20, so 02 gives FF 22 and 1C gives FF
        // 3C; FF is doubled, and 20 and 41 pass unchanged. Lengths are explicit because a literal
        // with a NUL would otherwise be cut short.
        std::string raw;
        std::string enc;
    } rows[] = {
        {std::string("\x02\x41\xFF", 3), std::string("\xFF\x22\x41\xFF\xFF", 5)},
        {"", ""},
        {std::string("\x00\x1F\x20\x1C", 4), std::string("\xFF\x20\xFF\x3F\x20\xFF\x3C", 7)},
    };
    for (const auto &r : rows) {
        M_parser_t *p = QX_dev_rba_encode_8bit(reinterpret_cast<const unsigned char *>(r.raw.data()), r.raw.size());
        EXPECT_EQ(rest(p), r.enc);
        M_parser_destroy(p);
    }
    // Each byte value once, compared with the simulator's encoder and then decoded back, which
    // covers the values the table leaves out.
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(static_cast<char>(i));
    M_parser_t *p = QX_dev_upp_encode_8bit(reinterpret_cast<const unsigned char *>(all.data()), all.size());
    std::string back;
    EXPECT_EQ(rest(p), sim::rba::escape_8bit(all));
    EXPECT_TRUE(sim::rba::unescape_8bit(rest(p), &back));
    EXPECT_EQ(back, all);
    M_parser_destroy(p);
}

struct chunk_case {
    const char *what;
    bool        upp;
    int         conn;
    uint32_t    firmware;
    std::string raw;
    const char *name;
    // Name expected in the first chunk: upper case, and for "forms.tgz" a different base name,
    // while "x.OGZ" keeps its own.
    const char *dev_name;
    bool        package;
    std::vector<std::pair<char, size_t>> chunks; // flag and escaped data length
};

// Printable letters need no escaping, so raw and escaped lengths are equal and the chunk sizes can
// be read straight from n.
std::string letters(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(static_cast<char>('A' + i % 26));
    return s;
}

TEST(RbaMessages, UploadChunks)
{
    // 2000 control bytes escape to 4000.
    std::string ctl(2000, '\x01');
    // Flag 0 marks a sole chunk, 1 the first, 2 a middle one and 3 the last; 3960 bytes are the
    // exception, one chunk flagged 1 with none after it. Sizes add up to the escaped length: 242 +
    // 247 + 11 = 500 on old serial firmware, while 160003 sends the same 500 at once.
    chunk_case  rows[] = {
        {"4000 escaped bytes", false, QX_CONN_IP, 230004, ctl, "abcd.png", "ABCD.PNG", false, {{'1', 3992}, {'3', 8}}},
        {"3950 bytes in one", false, QX_CONN_IP, 230004, letters(3950), "abcd.png", "ABCD.PNG", false, {{'0', 3950}}},
        {"flag 1 holding all", false, QX_CONN_IP, 230004, letters(3960), "abcd.png", "ABCD.PNG", false, {{'1', 3960}}},
        {"tgz", false, QX_CONN_IP, 230004, letters(10), "forms.tgz", "RECTANGLEDP.TGZ", true, {{'0', 10}}},
        {"ogz", false, QX_CONN_IP, 230004, letters(10), "x.OGZ", "X.OGZ", true, {{'0', 10}}},
        {"UPP png", true, QX_CONN_IP, 50400, letters(10), "a.png", "A.PNG", true, {{'0', 10}}},
        {"UPP 8000", true, QX_CONN_SERIAL, 50400, letters(9000), "a.png", "A.PNG", true, {{'1', 7995}, {'3', 1005}}},
        {"old serial", false, QX_CONN_SERIAL, 160002, letters(500), "a.png", "A.PNG", false,
         {{'1', 242}, {'2', 247}, {'3', 11}}},
        {"new serial", false, QX_CONN_SERIAL, 160003, letters(500), "a.png", "A.PNG", false, {{'0', 500}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        stub::on_loop([&] {
            term t(r.conn, r.firmware);
            // Preparing stores the file on the handle; each add call then sends at most the next
            // chunk and returns 0 while more remain.
            auto prep = r.upp ? QX_dev_upp_prepare_file_upload_data : QX_dev_rba_prepare_file_upload_data;
            auto add  = r.upp ? QX_dev_upp_add_file_upload_message : QX_dev_rba_add_file_upload_message;
            ASSERT_TRUE(prep(t.dev, reinterpret_cast<const unsigned char *>(r.raw.data()), r.raw.size(), r.name));
            std::vector<std::string> frames;
            int                      done = 0;
            while (done == 0) {
                done = add(t.dev);
                // Collected after each add, the last one included, since sent() also acknowledges
                // the frame so that the next can go out.
                for (auto &f : t.sent())
                    frames.push_back(f);
            }
            // Fatal on a mismatch, because the loop below indexes the expected chunks by frame
            // number.
            ASSERT_EQ(frames.size(), r.chunks.size());
            std::string escaped;
            for (size_t i = 0; i < frames.size(); i++) {
                int                     id = 0;
                std::string             data;
                sim::rba::upload_chunk  c;
                ASSERT_TRUE(sim::rba::parse_msg(frames[i], &id, &data));
                EXPECT_EQ(id, 62);
                ASSERT_TRUE(sim::rba::parse_upload_chunk(data, &c)) << data.substr(0, 20);
                EXPECT_EQ(c.flag, r.chunks[i].first) << i;
                EXPECT_EQ(c.data.size(), r.chunks[i].second) << i;
                EXPECT_EQ(c.counter, static_cast<int>(i + 1));
                EXPECT_EQ(c.package, r.package);
                // Only the first chunk names the file; later ones must leave the name empty.
                EXPECT_EQ(c.name, i == 0 ? r.dev_name : "");
                escaped += c.data;
            }
            std::string back;
            // Unescaped only once joined, so an FF and the byte after it may fall into different
            // chunks.
            EXPECT_TRUE(sim::rba::unescape_8bit(escaped, &back));
            EXPECT_EQ(back, r.raw);
            EXPECT_EQ(add(t.dev), 1); // nothing left: nothing sent
            EXPECT_TRUE(t.sent().empty());
            EXPECT_NE(t.log().find("UPLOAD total bytes: "), std::string::npos);
        });
    }
}

TEST(RbaMessages, UploadCounterWrapsTo01)
{
    stub::on_loop([] {
        term        t(QX_CONN_SERIAL, 150000);
        // With at most 247 bytes in a chunk for this firmware, 247 * 101 bytes need at least 101
        // chunks, enough to see two counters past the wrap.
        std::string raw = letters(247 * 101);
        ASSERT_TRUE(QX_dev_rba_prepare_file_upload_data(t.dev, reinterpret_cast<const unsigned char *>(raw.data()),
                                                        raw.size(), "b.bin"));
        std::vector<int> counters;
        int              done = 0;
        while (done == 0) {
            done = QX_dev_rba_add_file_upload_message(t.dev);
            for (auto &f : t.sent()) {
                sim::rba::upload_chunk c;
                ASSERT_TRUE(sim::rba::parse_upload_chunk(f.substr(3), &c));
                counters.push_back(c.counter);
            }
        }
        ASSERT_GE(counters.size(), 101u);
        EXPECT_EQ(counters[98], 99);
        // The counter goes from 99 back to 1, never 0 or 100: index 98 holds 99, index 99 holds 1.
        EXPECT_EQ(counters[99], 1);
        EXPECT_EQ(counters[100], 2);
    });
}

TEST(RbaMessages, PrintChunks)
{
    struct row {
        // A chunk holds up to 1015 bytes: 1016 leaves 1 for a second one, and 3000 is 1015 + 1015
        // + 970. Empty data is accepted but sends no frame, so the first add call must already
        // report the end.
        size_t                               len;
        std::vector<std::pair<char, size_t>> chunks;
    } rows[] = {
        {1015, {{'0', 1015}}},
        {1016, {{'1', 1015}, {'3', 1}}},
        {3000, {{'1', 1015}, {'2', 1015}, {'3', 970}}},
        {0, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.len);
        stub::on_loop([&] {
            term        t;
            std::string raw = letters(r.len);
            ASSERT_TRUE(QX_dev_upp_prepare_print_data(t.dev, reinterpret_cast<const unsigned char *>(raw.data()),
                                                      raw.size()));
            std::vector<std::string> frames;
            int                      done = 0;
            while (done == 0) {
                // Data prepared by the UPP function is sent by the RBA one, so both must use the
                // same state on the handle.
                done = QX_dev_rba_add_print_message(t.dev);
                for (auto &f : t.sent())
                    frames.push_back(f);
            }
            ASSERT_EQ(frames.size(), r.chunks.size());
            std::string back;
            for (size_t i = 0; i < frames.size(); i++) {
                EXPECT_EQ(frames[i].substr(0, 3), "91.");
                EXPECT_EQ(frames[i][3], r.chunks[i].first);
                // The four characters taken off are "91." and the flag.
                EXPECT_EQ(frames[i].size() - 4, r.chunks[i].second);
                back += frames[i].substr(4);
            }
            EXPECT_EQ(back, raw);
        });
    }
}

} // namespace
