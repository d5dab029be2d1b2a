// Framing layers: the STX/ETX/LRC layer with ACK/NAK and resends, and the
// passthrough layer; byte formats against exact bytes, link behaviour
// against the scripted device peer, timing on the event-loop test clock.
#include "support/dev_stub.hpp"

#include "devices/lib/qx_dev_int.hpp"
#include "sim/dev_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>
#include <cstring>
#include <string>
#include <thread>

using stub::bench;
using stub::recorder;

namespace {

constexpr size_t SLOT_INFO = 35;

std::string S(const char *hex_bytes)
{
    std::string out;
    for (const char *p = hex_bytes; *p != '\0';) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

std::string buf_str(M_buf_t *b)
{
    return std::string(M_buf_peek(b), M_buf_len(b));
}

// A handle without a connection, used on the loop thread: what it writes
// stays in its write buffer.
struct detached {
    QX_dev_t *dev;
    detached()
    {
        QX_dev_funcs_t f = stub::funcs();
        dev              = zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_ACKNAK);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
    }
    ~detached() { zorvane::qx::dev_free(dev); }
    void feed(const std::string &bytes)
    {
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
    QX_messaging_fan_t *fan() { return static_cast<QX_messaging_fan_t *>(dev->messaging); }
};

TEST(QxMessaging, FrameWriterBytes)
{
    struct row {
        const char *payload;
        const char *frame;
    } rows[] = {
        {"12.", "02 31 32 2E 03 2E"},
        {"A", "02 41 03 42"},
        {"01.00000000", "02 30 31 2E 30 30 30 30 30 30 30 30 03 2C"},
    };
    for (const auto &r : rows) {
        size_t         n = 0;
        unsigned char *f = QX_messaging_fan_default_wrapper(
            nullptr, reinterpret_cast<const unsigned char *>(r.payload), std::strlen(r.payload), &n);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(f), n), S(r.frame)) << r.payload;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(f), n), sim::wire::frame(r.payload)) << r.payload;
        M_free(f);
    }
}

// What one read does to the received list, the bytes written back and the
// device log.
TEST(QxMessaging, ReceivePath)
{
    struct row {
        const char              *what;
        std::vector<std::string> reads;
        std::vector<std::string> received; // entries, ACK markers as "\x06"
        std::string              written;
        const char              *log_has;
    } rows[] = {
        {"junk then a frame", {"AB" + sim::wire::frame("hi")}, {"hi"}, "\x06", "Unexpected data was dropped (2 bytes)."},
        {"ACK behind junk", {"AB\x06" + sim::wire::frame("hi")}, {"\x06", "hi"}, "\x06",
         "Unexpected data was dropped (2 bytes)."},
        {"bad LRC", {sim::wire::bad_frame("hi")}, {}, "\x15", "Message LRC verification failed."},
        {"ACK then a frame", {"\x06" + sim::wire::frame("hi")}, {"\x06", "hi"}, "\x06", nullptr},
        {"frame split over two reads", {sim::wire::frame("hello").substr(0, 4), sim::wire::frame("hello").substr(4)},
         {"hello"}, "\x06", nullptr},
        {"two frames in one read", {sim::wire::frame("a") + sim::wire::frame("b")}, {"a", "b"}, "\x06\x06", nullptr},
        {"empty frame", {sim::wire::frame("")}, {}, "", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        stub::on_loop([&] {
            detached d;
            for (size_t i = 0; i < r.reads.size(); i++) {
                d.feed(r.reads[i]);
                if (i + 1 < r.reads.size()) {
                    EXPECT_EQ(M_list_bin_len(d.fan()->received), 0u);
                    EXPECT_EQ(M_parser_len(d.dev->read_parser), r.reads[i].size());
                }
            }
            std::vector<std::string> got;
            for (size_t i = 0; i < M_list_bin_len(d.fan()->received); i++) {
                size_t               n = 0;
                const unsigned char *e = M_list_bin_at(d.fan()->received, i, &n);
                got.emplace_back(reinterpret_cast<const char *>(e), n);
            }
            EXPECT_EQ(got, r.received);
            EXPECT_EQ(buf_str(d.dev->write_buf), r.written);
            if (r.log_has != nullptr) {
                EXPECT_NE(d.log().find(r.log_has), std::string::npos);
            }
        });
    }
}

TEST(QxMessaging, AckFlagReportsAtMostOneAckPerCall)
{
    stub::on_loop([] {
        detached d;
        d.feed("\x06\x06" + sim::wire::frame("pay"));
        bool        ack = false;
        M_parser_t *p   = QX_messaging_fan_get_message(d.dev, &ack);
        EXPECT_EQ(p, nullptr);
        EXPECT_TRUE(ack);
        p = QX_messaging_fan_get_message(d.dev, &ack);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(ack);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p)), "pay");
        M_parser_destroy(p);
        EXPECT_EQ(QX_messaging_fan_get_message(d.dev, &ack), nullptr);
        EXPECT_FALSE(ack);
        // get_ack drains, reporting payloads as unexpected.
        d.feed(sim::wire::frame("x") + "\x06");
        EXPECT_TRUE(QX_messaging_fan_get_ack(d.dev));
        EXPECT_FALSE(QX_messaging_has_read_messages(d.dev));
        EXPECT_NE(d.log().find("Received unexpected message (1 bytes)"), std::string::npos);
    });
}

// An STX never followed by its ETX cannot grow the read parser past the cap.
TEST(QxMessaging, UnendedFrameIsBounded)
{
    stub::on_loop([] {
        detached    d;
        std::string chunk(4096, 'x');
        d.feed("\x02");
        for (size_t sent = 0; sent < 4 * QX_MESSAGING_FAN_MAX_FRAME; sent += chunk.size()) {
            d.feed(chunk);
            EXPECT_LE(M_parser_len(d.dev->read_parser), static_cast<size_t>(QX_MESSAGING_FAN_MAX_FRAME));
        }
        // A good frame after the junk still gets through.
        d.feed(sim::wire::frame("ok"));
        size_t               n = 0;
        const unsigned char *e = M_list_bin_last(d.fan()->received, &n);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(e), n), "ok");
    });
}

TEST(QxMessaging, ClearingReturnsTheLayerToItsStart)
{
    stub::on_loop([] {
        detached d;
        const unsigned char p[] = "abc";
        QX_messaging_add_message(d.dev, p, 3);
        QX_messaging_add_message(d.dev, p, 3);
        d.feed("\x02partial");
        EXPECT_FALSE(d.fan()->clear_to_send);
        EXPECT_TRUE(QX_messaging_has_write_messages(d.dev));
        QX_messaging_clear_pending_messages(d.dev);
        EXPECT_TRUE(d.fan()->clear_to_send);
        EXPECT_FALSE(QX_messaging_has_write_messages(d.dev));
        EXPECT_EQ(d.fan()->last_frame, nullptr);
        EXPECT_EQ(M_parser_len(d.dev->read_parser), 0u);
        EXPECT_FALSE(QX_dev_has_write_data(d.dev));
        EXPECT_FALSE(M_event_timer_get_status(d.fan()->resend_timer));
    });
}

TEST(QxMessaging, PassthroughHandsOverWhatArrived)
{
    stub::on_loop([] {
        QX_dev_funcs_t f   = stub::funcs();
        QX_dev_t      *dev = zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_PASSTHROUGH);
        const unsigned char out[] = "\x1b@";
        EXPECT_TRUE(QX_messaging_add_message(dev, out, 2));
        EXPECT_EQ(buf_str(dev->write_buf), "\x1b@");
        EXPECT_TRUE(QX_messaging_has_write_messages(dev));
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>("raw\x02"), 4);
        QX_messaging_record_message(dev);
        EXPECT_TRUE(QX_messaging_has_read_messages(dev));
        EXPECT_FALSE(QX_messaging_has_read_messages_pending(dev));
        M_parser_t *p = QX_messaging_get_message(dev);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p)), "raw\x02");
        M_parser_destroy(p);
        EXPECT_FALSE(QX_messaging_has_read_messages(dev));
        QX_messaging_clear_pending_messages(dev);
        EXPECT_FALSE(QX_messaging_has_write_messages(dev));
        zorvane::qx::dev_free(dev);
    });
}

// A full exchange with the device: our frame is acknowledged, its answer
// acknowledged by us.
TEST(QxMessaging, ExchangeWithThePeer)
{
    bench b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    b.peer().expect_frame("01.ping").send("01.pong").expect_ack();
    b.drv().machines[SLOT_INFO] = {stub::send("01.ping"), stub::expect_ack(), stub::expect("01.pong")};
    recorder op;
    ASSERT_EQ(b.call(SLOT_INFO, op), QX_RESULT_SUCCESS);
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.copy()[0].result, QX_RESULT_SUCCESS);
    EXPECT_TRUE(b.peer().wait_done(2000));
    EXPECT_TRUE(b.peer().errors().empty());
    EXPECT_EQ(b.drv().trail_copy(), (std::vector<std::string>{"got:01.pong"}));
}

// What the link writes, one entry per write reaching the connection.
struct write_log {
    std::mutex               mu;
    std::vector<std::string> writes;
    static void cb(void *arg, M_io_trace_type_t type, M_event_type_t, const unsigned char *data, size_t len)
    {
        auto *w = static_cast<write_log *>(arg);
        if (type != M_IO_TRACE_TYPE_WRITE)
            return;
        std::lock_guard<std::mutex> lk(w->mu);
        w->writes.emplace_back(reinterpret_cast<const char *>(data), len);
    }
    std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> lk(mu);
        return writes;
    }
};

// The ACK of a frame and the frame the machine sends in answer leave in one
// write, unless the device log takes I/O lines (its trace shows each write on
// its own). The terminal reads the same bytes in the same order either way.
TEST(QxMessaging, AckAndAnsweringFrameShareOneWrite)
{
    const std::string ping = S("02") + "01.ping" + S("03 3C");
    const std::string next = S("02") + "02.next" + S("03 28");
    struct row {
        bool                     io_log;
        std::vector<std::string> writes;
    } const rows[] = {
        {false, {ping, S("06") + next}},
        {true, {ping, S("06"), next}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.io_log ? "device log takes I/O lines" : "no I/O lines");
        bench b(QX_MESSAGING_ACKNAK);
        ASSERT_TRUE(b.wait_opened());
        write_log w;
        stub::on_loop([&] {
            M_io_add_trace(b.dev()->io, nullptr, write_log::cb, &w, nullptr, nullptr);
            if (r.io_log)
                QX_dev_logging_enable_buffer(b.dev(), QX_LOG_IO, 1 << 16, 3600);
        });
        b.peer().expect_frame("01.ping").send("01.pong").expect_ack().expect_frame("02.next");
        b.drv().machines[SLOT_INFO] = {stub::send("01.ping"), stub::expect_ack(), stub::expect("01.pong"),
                                       stub::send("02.next"), stub::expect_ack()};
        recorder op;
        ASSERT_EQ(b.call(SLOT_INFO, op), QX_RESULT_SUCCESS);
        ASSERT_TRUE(op.wait(1));
        EXPECT_EQ(op.copy()[0].result, QX_RESULT_SUCCESS);
        EXPECT_TRUE(b.peer().wait_done(2000));
        EXPECT_TRUE(b.peer().errors().empty());
        EXPECT_EQ(w.copy(), r.writes);
    }
}

// ---- timing, on the test clock ----------------------------------------------

struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
};


// A device that answers every frame with NAK: one NAK still resends at once,
// but NAK resends count against the maximum, then the operation times out.
TEST(QxMessaging, NakResendsCountAgainstTheMaximum)
{
    testclock clk;
    bench     b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    b.peer().nak_frames(100);
    b.peer().set_resend_on_nak(false);
    b.drv().machines[SLOT_INFO] = {stub::send("01.x"), stub::expect("never")};
    recorder op;
    ASSERT_EQ(b.call(SLOT_INFO, op), QX_RESULT_SUCCESS);
    // Four writes (the frame and three resends) without any time passing.
    ASSERT_TRUE(b.peer().wait_for_frames(4, 5000));
    ASSERT_TRUE(stub::armed(&b.dev()->timeout_timer));
    EXPECT_TRUE(op.copy().empty());
    // The device's NAK of the last resend may still be on its way and arms the
    // 1 ms time-out again when it lands: step the clock until it fires, far
    // short of a resend interval.
    bool timed_out = false;
    for (int ms = 0; ms < 200 && !timed_out; ms++) {
        M_event_testclock_advance(1);
        timed_out = op.wait(1, 20);
    }
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(op.copy()[0].result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(op.copy()[0].dict.at("error"), "timeout");
    EXPECT_EQ(b.peer().frames().size(), 4u);
}

// A silent device: the frame goes out at 0, 3, 6 and 9 s, the operation times
// out 1 ms after the last one; junk from the device does not reset the count.
TEST(QxMessaging, SilentDeviceGetsThreeResendsThenTimeout)
{
    for (bool junk : {false, true}) {
        SCOPED_TRACE(junk ? "with junk between resends" : "silent");
        testclock clk;
        bench     b(QX_MESSAGING_ACKNAK);
        ASSERT_TRUE(b.wait_opened());
        b.peer().withhold_ack(100);
        stub::on_loop([&] { static_cast<QX_messaging_fan_t *>(b.dev()->messaging)->resend_interval_ms = 3000; });
        b.drv().machines[SLOT_INFO] = {stub::send("01.x"), stub::expect("never")};
        recorder op;
        ASSERT_EQ(b.call(SLOT_INFO, op), QX_RESULT_SUCCESS);
        ASSERT_TRUE(b.peer().wait_for_frames(1, 5000));
        ASSERT_TRUE(stub::armed(&static_cast<QX_messaging_fan_t *>(b.dev()->messaging)->resend_timer));
        for (size_t n = 2; n <= 4; n++) {
            if (junk) {
                b.peer().write_raw("zz");
                for (int i = 0; i < 100 && b.peer().written().find("zz") == std::string::npos; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                stub::on_loop([] {});
            }
            M_event_testclock_advance(2999);
            stub::on_loop([] {});
            EXPECT_EQ(b.peer().frames().size(), n - 1);
            M_event_testclock_advance(1);
            ASSERT_TRUE(b.peer().wait_for_frames(n, 5000));
        }
        stub::on_loop([] {});
        EXPECT_TRUE(op.copy().empty());
        M_event_testclock_advance(1);
        ASSERT_TRUE(op.wait(1));
        EXPECT_EQ(op.copy()[0].result, QX_RESULT_TIMEOUT);
        EXPECT_EQ(b.peer().frames().size(), 4u);
    }
}

} // namespace
