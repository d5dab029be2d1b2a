// NGA link: frames and fields against the simulated reader's own framer,
// the "IDTECH_HID" layer over the HID simulator, the "IDTECH_SERIAL" layer
// over a pty, the answer handlers and the request messenger (resends on the
// test clock).
#include "support/dev_stub.hpp"

#include "devices/drivers/idtech/qx_idtech.h"
#include "devices/drivers/idtech/qx_idtech_int.hpp"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/dev_peer.hpp"
#include "sim/hid_sim.hpp"
#include "sim/nga_sim.hpp"

#include <gtest/gtest.h>

#include <quarnix/io/m_io_hid.h>
#include <quarnix/io/m_io_serial.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::nga::frame;
using sim::nga::reader;
using sim::nga::unhex;

std::string str(M_buf_t *b) { return std::string(M_buf_peek(b), M_buf_len(b)); }
std::string str(M_parser_t *p)
{
    return std::string(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
}

// A handle of an ID TECH device type without a connection.
struct nga_dev {
    QX_dev_t *dev;
    explicit nga_dev(int type = QX_IDTECH_DEV_AUGUSTA)
    {
        stub::loop(); // the framework (and its device logger) is up
        QX_dev_funcs_t f = stub::funcs();
        dev              = zorvane::qx::dev_alloc(type, QX_CONN_HID, &f, QX_MESSAGING_NONE);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
    }
    ~nga_dev() { zorvane::qx::dev_free(dev); }
    void feed(const std::string &bytes)
    {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    }
    std::string log()
    {
        char       *t = QX_dev_logging_get_buffer(dev);
        std::string s = t != nullptr ? t : "";
        M_free(t);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
        return s;
    }
    std::string error()
    {
        const char *e = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
        return e != nullptr ? e : "";
    }
};

// ---- frames and fields ------------------------------------------------------

TEST(IdtechLink, FrameWriterExactBytes)
{
    nga_dev  d;
    M_buf_t *b = M_buf_create();
    const unsigned char p[] = {0x01, 0x02, 0x03};
    ASSERT_TRUE(QX_nga_parser_wrap_message(d.dev, b, p, 3));
    EXPECT_EQ(str(b), unhex("02030001020300060" "3"));
    // Empty payload: nothing written; 65536 bytes refused; no handle refused.
    M_buf_truncate(b, 0);
    EXPECT_TRUE(QX_nga_parser_wrap_message(d.dev, b, p, 0));
    EXPECT_EQ(M_buf_len(b), 0u);
    std::string big(65536, 'x');
    EXPECT_FALSE(QX_nga_parser_wrap_message(d.dev, b, reinterpret_cast<const unsigned char *>(big.data()), big.size()));
    EXPECT_FALSE(QX_nga_parser_wrap_message(nullptr, b, p, 3));
    // The largest payload frames like the reader's framer does.
    ASSERT_TRUE(QX_nga_parser_wrap_message(d.dev, b, reinterpret_cast<const unsigned char *>(big.data()), 65535));
    EXPECT_EQ(str(b), frame(big.substr(0, 65535)));
    M_buf_cancel(b);
}

TEST(IdtechLink, FrameReaderCodes)
{
    struct row {
        const char *what;
        std::string in;
        int         rc;
        std::string payload;
        size_t      left;
    };
    std::string good = frame("\x06" "AB");
    std::vector<row> rows = {
        {"good", good, 0, "\x06" "AB", 0},
        {"two together: first only", good + frame("Z"), 0, "\x06" "AB", frame("Z").size()},
        {"short", good.substr(0, 5), 1, "", 0},
        {"incomplete", good.substr(0, good.size() - 1), 1, "", 0},
        {"no STX", "\x01" + good.substr(1), 2, "", 0},
        {"no ETX", good.substr(0, good.size() - 1) + "\x04", 3, "", 0},
        {"bad checksum drops what follows", sim::nga::frame_bad_sum("Q") + good, 5, "", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        M_parser_t *src = M_parser_create(0);
        M_parser_t *dst = M_parser_create(0);
        M_parser_append(src, reinterpret_cast<const unsigned char *>(r.in.data()), r.in.size());
        EXPECT_EQ(QX_nga_parser_read_message(src, dst), r.rc);
        EXPECT_EQ(str(dst), r.payload);
        EXPECT_EQ(M_parser_len(src), r.left);
        EXPECT_EQ(QX_nga_parser_read_message(src, src), 1);
        M_parser_destroy(src);
        M_parser_destroy(dst);
    }
}

TEST(IdtechLink, ReadMessageTakesOneFrameAndLogsDrops)
{
    nga_dev d;
    EXPECT_EQ(QX_idtech_read_message(d.dev), nullptr);
    d.feed(frame("\x06" "1") + frame("\x06" "2"));
    M_parser_t *m = QX_idtech_read_message(d.dev);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(str(m), "\x06" "1");
    M_parser_destroy(m);
    m = QX_idtech_read_message(d.dev);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(str(m), "\x06" "2");
    M_parser_destroy(m);
    struct row {
        std::string in;
        const char *line;
    };
    for (const auto &r : std::vector<row>{
             {sim::nga::frame_bad_sum("x") + frame("y"), "Message dropped, LRC/CKSUM verification failed."},
             {std::string("\xAA\x02\x00\x00\x00\x00", 6), "Message dropped, missing start character (STX)."},
             {frame("x").substr(0, 6) + "\x05", "Message dropped, missing end character (ETX)."},
             {"\x02\x01", "Message dropped, unknown error."}}) {
        d.feed(r.in);
        EXPECT_EQ(QX_idtech_read_message(d.dev), nullptr);
        EXPECT_EQ(M_parser_len(d.dev->read_parser), 0u);
        EXPECT_NE(d.log().find(r.line), std::string::npos) << r.line;
    }
}

TEST(IdtechLink, LengthAndFieldRoutines)
{
    M_buf_t *b = M_buf_create();
    EXPECT_TRUE(QX_nga_write_len(b, 0x1234));
    EXPECT_FALSE(QX_nga_write_len(b, 65536));
    EXPECT_TRUE(QX_nga_write_len_ex(b, 0x010203, 3));
    EXPECT_FALSE(QX_nga_write_len_ex(b, 0x100, 1));
    EXPECT_TRUE(QX_nga_write_len_ex(b, UINT64_MAX, 8));
    EXPECT_EQ(str(b), "3412" "030201" "FFFFFFFFFFFFFFFF");
    M_buf_cancel(b);

    std::string in = unhex("3412030201");
    M_parser_t *p  = M_parser_create_const(reinterpret_cast<const unsigned char *>(in.data()), in.size(), 0);
    size_t      l  = 0;
    uint64_t    v  = 0;
    EXPECT_TRUE(QX_nga_read_len(p, &l));
    EXPECT_EQ(l, 0x1234u);
    EXPECT_FALSE(QX_nga_read_len_ex(p, &v, 9));
    EXPECT_FALSE(QX_nga_read_len_ex(p, &v, 4));
    EXPECT_TRUE(QX_nga_read_len_ex(p, &v, 3));
    EXPECT_EQ(v, 0x010203u);
    EXPECT_FALSE(QX_nga_read_len(p, &l));
    EXPECT_EQ(l, 0u);
    M_parser_destroy(p);

    in = unhex("7246AB");
    p  = M_parser_create_const(reinterpret_cast<const unsigned char *>(in.data()), in.size(), 0);
    EXPECT_TRUE(QX_nga_parser_consume_hex(p, ""));
    EXPECT_FALSE(QX_nga_parser_consume_hex(p, "7247"));
    EXPECT_TRUE(QX_nga_parser_consume_hex(p, "7246"));
    EXPECT_EQ(M_parser_len(p), 1u);
    M_parser_destroy(p);

    struct num {
        std::string in;
        const char *out;
    };
    for (const auto &n : std::vector<num>{{unhex("05123456"), "12345"},
                                          {unhex("04123F"), nullptr},
                                          {unhex("0512"), nullptr},
                                          {unhex("00"), nullptr},
                                          {unhex("031234FF"), "123"}}) {
        p       = M_parser_create_const(reinterpret_cast<const unsigned char *>(n.in.data()), n.in.size(), 0);
        char *s = QX_nga_parser_read_numeric(p);
        if (n.out == nullptr) {
            EXPECT_EQ(s, nullptr);
        } else {
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s, n.out);
            EXPECT_EQ(M_parser_len(p), 0u);
        }
        M_free(s);
        M_parser_destroy(p);
    }
}

TEST(IdtechLink, ErrorCodeTextsAndResults)
{
    EXPECT_STREQ(QX_nga_err_code_to_string(0x9042, 4), "[State Err] Invalid master DUKPT key");
    EXPECT_STREQ(QX_nga_err_code_to_string(0x9042, 5), "[State Err] Invalid LCL-KEK");
    EXPECT_STREQ(QX_nga_err_code_to_string(0xF212, 5),
                 "[EMV-L2 Err] Transaction type error (you might've enabled quick chip KB mode by accident)");
    EXPECT_STREQ(QX_nga_err_code_to_string(0x9045, 4), "[State Err] Unknown (code reserved for future use)");
    EXPECT_STREQ(QX_nga_err_code_to_string(0xF003, 5), "[ICC Err] ICC data error (could be check sum failure)");
    EXPECT_STREQ(QX_nga_err_code_to_string(0x1234, 5), "unrecognized NAK error code");
    EXPECT_STREQ(QX_nga_err_code_to_string(0x9042, 8),
                 "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and Augusta");
    struct row {
        uint16_t    code;
        QX_result_t res;
    };
    for (const auto &r : std::vector<row>{{0xF201, QX_RESULT_DEVICENOTLOADED}, {0x7300, QX_RESULT_DEVICE_ERROR},
                                          {0x8200, QX_RESULT_CANNOTRUN},       {0x8031, QX_RESULT_FAILURE_ICC},
                                          {0x8500, QX_RESULT_BADREAD},         {0x1900, QX_RESULT_CANCEL},
                                          {0x8100, QX_RESULT_TIMEOUT},         {0x1800, QX_RESULT_GENERICFAIL},
                                          {0, QX_RESULT_GENERICFAIL}})
        EXPECT_EQ(QX_nga_err_code_to_result(r.code), r.res) << std::hex << r.code;
    for (unsigned f = 0; f < 256; f++)
        EXPECT_EQ(QX_idtech_msr_format_valid(static_cast<unsigned char>(f)),
                  f == 0 || f == 1 || f == 6 || f == 0x80 || f == 0x81);
}

// ---- answer handlers (no messenger: no resends left) --------------------------

int judge(nga_dev &d, const std::string &answer, const std::vector<uint16_t> &ok = {},
          const std::vector<uint16_t> &noresend = {}, uint16_t *code = nullptr)
{
    M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(answer.data()), answer.size(), 0);
    int rc = QX_nga_handle_acknak_byte_ext(p, d.dev, "get thing", nullptr, ok.data(), ok.size(), noresend.data(),
                                           noresend.size(), code);
    M_parser_destroy(p);
    return rc;
}

TEST(IdtechLink, AckNakHandlerTable)
{
    struct row {
        const char *what;
        std::string answer;
        int         rc;
        QX_result_t res;
        const char *error;
    };
    std::vector<row> rows = {
        {"empty", "", QX_NGA_WAIT, QX_RESULT_SUCCESS, ""},
        {"ACK with data", "\x06" "data", QX_NGA_GO_ON, QX_RESULT_SUCCESS, ""},
        {"notification 4E", "\x4E" "xx", QX_NGA_WAIT, QX_RESULT_SUCCESS, ""},
        {"notification 62 46 A3", "\x62\x46\xA3", QX_NGA_WAIT, QX_RESULT_SUCCESS, ""},
        {"62 46 A5 is no notification", "\x62\x46\xA5", QX_NGA_FAILED, QX_RESULT_DEVICE_ERROR,
         "get thing failed: could not interpret response message"},
        {"one byte 4E", "\x4E", QX_NGA_FAILED, QX_RESULT_DEVICE_ERROR,
         "get thing failed: could not interpret response message"},
        {"NAK with code", std::string("\x15\xF2\x00", 3), QX_NGA_FAILED, QX_RESULT_DEVICENOTLOADED,
         "get thing failed: [EMV-L2 Err] No AID or no application data"},
        {"NAK without code", "\x15", QX_NGA_FAILED, QX_RESULT_GENERICFAIL, "get thing failed: unrecognized NAK error code"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        nga_dev d;
        d.dev->result = QX_RESULT_SUCCESS;
        EXPECT_EQ(judge(d, r.answer), r.rc);
        EXPECT_EQ(d.dev->result, r.res);
        EXPECT_EQ(d.error(), r.error);
    }
    // F201 listed as success: 1 with the code; listed as no-resend: fails.
    nga_dev  d;
    uint16_t code = 0;
    EXPECT_EQ(judge(d, std::string("\x15\xF2\x01", 3), {0xF201}, {}, &code), QX_NGA_GO_ON);
    EXPECT_EQ(code, 0xF201);
    EXPECT_EQ(judge(d, std::string("\x15\xF2\x01", 3), {}, {0xF201}, &code), QX_NGA_FAILED);
    EXPECT_EQ(d.error(), "get thing failed: [EMV-L2 Err] No terminal data");
    EXPECT_NE(d.log().find("ID TECH error message: get thing failed: [EMV-L2 Err] No terminal data"), std::string::npos);
}

TEST(IdtechLink, SwipeResponseHandlers)
{
    struct row {
        const char *what;
        std::string answer;
        int         handle_rc;
        int         ignore_rc;
        const char *error; // of the handle call
    };
    std::vector<row> rows = {
        {"empty", "", QX_NGA_WAIT, QX_NGA_WAIT, ""},
        {"format byte", std::string("\x80", 1), QX_NGA_GO_ON, QX_NGA_GO_ON, ""},
        {"bad format byte", std::string("\x07", 1), QX_NGA_FAILED, QX_NGA_GO_ON,
         "swipe failed: card data type unsupported (0x07)"},
        {"not swiped yet, no resends", std::string("\x15\x90\x4B", 3), QX_NGA_FAILED, QX_NGA_GO_ON,
         "swipe failed: card removed prematurely"},
        {"final", std::string("\x15\x83\x00", 3), QX_NGA_FAILED, QX_NGA_GO_ON, "swipe failed: [Data Err] Decode MSR error"},
        {"unexpected", std::string("\x15\x6A\x00", 3), QX_NGA_FAILED, QX_NGA_FAILED,
         "swipe failed: [General] Command unsupported by this device"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        nga_dev     d;
        M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(r.answer.data()), r.answer.size(), 0);
        EXPECT_EQ(QX_nga_handle_swipe_response(p, d.dev, "swipe", nullptr), r.handle_rc);
        EXPECT_EQ(d.error(), r.error);
        M_parser_destroy(p);
        p = M_parser_create_const(reinterpret_cast<const unsigned char *>(r.answer.data()), r.answer.size(), 0);
        EXPECT_EQ(QX_nga_ignore_swipe_response(p, d.dev, "swipe", nullptr), r.ignore_rc);
        M_parser_destroy(p);
    }
}

TEST(IdtechLink, SwipePollCountsMisses)
{
    nga_dev  d;
    uint32_t misses = 0;
    auto     poll   = [&](const std::string &a) {
        M_parser_t *p  = M_parser_create_const(reinterpret_cast<const unsigned char *>(a.data()), a.size(), 0);
        int         rc = QX_nga_handle_acknak_byte_swipe(p, d.dev, "poll", nullptr, &misses, 3);
        M_parser_destroy(p);
        return rc;
    };
    // Three empty answers after the poll timer ran out repoll, the fourth
    // fails; a 904B in between starts the count again.
    EXPECT_EQ(poll(""), QX_NGA_GO_ON);
    EXPECT_EQ(poll(""), QX_NGA_GO_ON);
    EXPECT_EQ(poll(std::string("\x15\x90\x4B", 3)), QX_NGA_GO_ON);
    EXPECT_EQ(misses, 0u);
    EXPECT_EQ(poll(""), QX_NGA_GO_ON);
    EXPECT_EQ(poll(""), QX_NGA_GO_ON);
    EXPECT_EQ(poll(""), QX_NGA_GO_ON);
    std::string log = d.log();
    EXPECT_NE(log.find("poll repolling due to lack of response from device"), std::string::npos);
    EXPECT_NE(log.find("poll wait: card not swiped yet"), std::string::npos);
    EXPECT_EQ(poll(""), QX_NGA_FAILED);
    EXPECT_EQ(d.dev->result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(d.error(), "poll failed: no response from device");
    // A final code fails at once; an unexpected one repolls; card data: 7.
    misses = 0;
    EXPECT_EQ(poll(std::string("\x15\x6A\x00", 3)), QX_NGA_GO_ON);
    EXPECT_NE(d.log().find("poll repolling due to unexpected error: [General] Command unsupported by this device (code 0x6A00)"),
              std::string::npos);
    EXPECT_EQ(poll(std::string("\x81", 1)), QX_NGA_CARDDATA);
    EXPECT_EQ(misses, 0u);
    EXPECT_EQ(poll(std::string("\x15\x81\x00", 3)), QX_NGA_FAILED);
    EXPECT_EQ(d.dev->result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(d.error(), "poll failed: [Data Err] Timeout (code 0x8100)");
}

// ---- io layers --------------------------------------------------------------

std::vector<unsigned char> nga_hid_descriptor()
{
    // Vendor page, 8-bit fields, one 64-byte input and one 64-byte output
    // report, no report ids.
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x96, 64,   0,
            0x81, 0x02, 0x96, 64,   0,    0x91, 0x02, 0xC0};
}

// Reads through the top layer until n bytes came or 3 s passed.
std::string read_n(M_io_t *io, size_t n)
{
    std::string in;
    auto        until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (in.size() < n && std::chrono::steady_clock::now() < until) {
        unsigned char b[8192];
        size_t        got = 0;
        if (M_io_block_read(io, b, sizeof(b), &got, 100) == M_IO_ERROR_SUCCESS)
            in.append(reinterpret_cast<char *>(b), got);
    }
    return in;
}

// Nothing more arrives within a short while.
bool quiet(M_io_t *io)
{
    unsigned char b[64];
    size_t        got = 0;
    return M_io_block_read(io, b, sizeof(b), &got, 150) != M_IO_ERROR_SUCCESS || got == 0;
}

struct hid_rig {
    sim::hid_devices devs{{{"/dev/sim-nga", "ID TECH", "Augusta", "S1", 0x0ACD, 0x3810, nga_hid_descriptor(), false}}};
    reader           r{sim::link_hid(devs, "/dev/sim-nga"), true};
    M_io_t          *io = nullptr;
    hid_rig()
    {
        r.start();
        EXPECT_EQ(M_io_hid_create(&io, 0x0ACD, 0x3810, nullptr), M_IO_ERROR_SUCCESS);
        EXPECT_TRUE(QX_idtech_add_hid_composer(io));
        EXPECT_EQ(M_io_block_connect(io), M_IO_ERROR_SUCCESS);
    }
    ~hid_rig()
    {
        M_io_destroy(io);
        r.stop();
    }
    void report(const std::string &rep)
    {
        devs.send_report("/dev/sim-nga", std::vector<unsigned char>(rep.begin(), rep.end()));
    }
};

TEST(IdtechHid, FrameGoesOutInReportsWithContinuationBit)
{
    hid_rig     h;
    std::string payload(124, 'P');
    std::string f = frame(payload); // 130 bytes
    ASSERT_EQ(f.size(), 130u);
    size_t n = f.size();
    ASSERT_EQ(M_io_block_write(h.io, reinterpret_cast<const unsigned char *>(f.data()), n, &n, 2000), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(n, f.size());
    ASSERT_TRUE(h.r.wait_requests(1, 3000));
    auto reps = h.r.raw_reports();
    ASSERT_EQ(reps.size(), 3u);
    EXPECT_EQ(reps[0], "\xBF" + f.substr(0, 63));
    EXPECT_EQ(reps[1], "\xBF" + f.substr(63, 63));
    EXPECT_EQ(reps[2], "\x04" + f.substr(126) + std::string(59, '\0'));
    EXPECT_EQ(h.r.requests()[0], payload);
}

TEST(IdtechHid, ReportsAssembleIntoFrames)
{
    hid_rig h;
    // A reader answer over three reports arrives whole.
    std::string big = frame("\x06" + std::string(140, 'a'));
    h.r.send({reader::ack(std::string(140, 'a'))});
    EXPECT_EQ(read_n(h.io, big.size()), big);
    // Length byte 64 starts discarding up to the next report without bit 7;
    // the message after that is assembled normally.
    std::string bad(64, '\0');
    bad[0] = static_cast<char>(0x80 | 64);
    h.report(bad);
    std::string more(64, '\0');
    more[0] = static_cast<char>(0x80 | 10);
    h.report(more);
    std::string last(64, '\0');
    last[0] = 0x05;
    h.report(last);
    h.r.send({reader::ack("ok")});
    EXPECT_EQ(read_n(h.io, frame("\x06ok").size()), frame("\x06ok"));
    EXPECT_TRUE(quiet(h.io));
}

TEST(IdtechHid, LengthCheckAndLargestMessage)
{
    hid_rig h;
    // 10 bytes whose length field says 4 are kept, 5 dropped; with the
    // check off both are kept.
    auto ten = [](unsigned char l) {
        std::string m = std::string("\x02", 1) + static_cast<char>(l) + std::string("\x00", 1) + "abcdef\x03";
        std::string r(64, '\0');
        r[0] = 10;
        r.replace(1, 10, m);
        return std::make_pair(m, r);
    };
    auto [m4, r4] = ten(4);
    auto [m5, r5] = ten(5);
    h.report(r5);
    h.report(r4);
    EXPECT_EQ(read_n(h.io, 10), m4);
    QX_idtech_hid_composer_set_size_check(h.io, false);
    h.report(r5);
    EXPECT_EQ(read_n(h.io, 10), m5);
    QX_idtech_hid_composer_set_size_check(h.io, true);
    // A payload of 6000 bytes is kept; 6001 is thrown away.
    std::string f6000 = frame("\x06" + std::string(5999, 'x'));
    std::string f6001 = frame("\x06" + std::string(6000, 'y'));
    h.r.send({reader::payload("\x06" + std::string(5999, 'x'))});
    EXPECT_EQ(read_n(h.io, f6000.size()), f6000);
    h.r.send({reader::payload("\x06" + std::string(6000, 'y'))});
    EXPECT_TRUE(quiet(h.io));
}

// A serial port on a pty, on the framework loop; what the top layer hands
// up is collected.
struct serial_rig {
    std::unique_ptr<sim::pty_link> link = sim::link_pty();
    std::string                    path = link->slave_path();
    reader                         r{std::move(link), false};
    M_io_t                        *io = nullptr;
    std::mutex                     mu;
    std::string                    got;
    static void on_event(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
    {
        auto *s = static_cast<serial_rig *>(arg);
        if (type != M_EVENT_TYPE_READ)
            return;
        unsigned char b[8192];
        size_t        n = sizeof(b);
        while (M_io_read(io, b, sizeof(b), &n) == M_IO_ERROR_SUCCESS && n > 0) {
            std::lock_guard<std::mutex> g(s->mu);
            s->got.append(reinterpret_cast<char *>(b), n);
            n = sizeof(b);
        }
    }
    serial_rig()
    {
        r.set_default_ack(false);
        r.start();
        EXPECT_EQ(M_io_serial_create(&io, path.c_str(), 115200, M_IO_SERIAL_FLOW_NONE, M_IO_SERIAL_MODE_8N1, 0),
                  M_IO_ERROR_SUCCESS);
        EXPECT_TRUE(QX_idtech_add_serial_composer(io));
        stub::on_loop([&] { M_event_add(stub::loop(), io, on_event, this); });
    }
    ~serial_rig()
    {
        stub::on_loop([&] { M_io_destroy(io); });
        r.stop();
    }
    // Waits until n bytes were handed up (3 s at most) and takes them.
    std::string take(size_t n)
    {
        for (int i = 0; i < 600; i++) {
            {
                std::lock_guard<std::mutex> g(mu);
                if (got.size() >= n) {
                    std::string out = got;
                    got.clear();
                    return out;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> g(mu);
        std::string out = got;
        got.clear();
        return out;
    }
    bool quiet()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::lock_guard<std::mutex> g(mu);
        return got.empty();
    }
    void write(const std::string &bytes)
    {
        stub::on_loop([&] {
            size_t n = bytes.size();
            EXPECT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &n),
                      M_IO_ERROR_SUCCESS);
        });
    }
};

TEST(IdtechSerial, StreamCutIntoFrames)
{
    serial_rig s;
    // Writes pass through unchanged (and the port is open once they arrive).
    std::string req = frame("\x78\x46\x02");
    s.write(req);
    ASSERT_TRUE(s.r.wait_requests(1, 3000));
    EXPECT_EQ(s.r.raw_in(), req);
    // Two answers in one write, then one written in pieces.
    s.r.send({reader::coalesce(2), reader::ack("1"), reader::ack("2")});
    EXPECT_EQ(s.take(2 * frame("\x06" "1").size()), frame("\x06" "1") + frame("\x06" "2"));
    s.r.send({reader::split({1, 2, 4}), reader::ack("split")});
    EXPECT_EQ(s.take(frame("\x06split").size()), frame("\x06split"));
    // Input that begins AA 02 is thrown away whole, and so is a frame whose
    // length says 6001; the next good frame comes through.
    s.r.send({reader::junk("\xAA" + frame("\x06lost"))});
    EXPECT_TRUE(s.quiet());
    s.r.send({reader::junk("\x02\x71\x17" + std::string(10, 'z'))});
    EXPECT_TRUE(s.quiet());
    s.r.send({reader::ack("after")});
    EXPECT_EQ(s.take(frame("\x06" "after").size()), frame("\x06" "after"));
    // The largest payload kept: 6000 bytes.
    s.r.send({reader::payload(std::string(6000, 'L'))});
    EXPECT_EQ(s.take(6006), frame(std::string(6000, 'L')));
}

// The serial layer's framing as bytes arrive, in two pieces cut at every
// point. A frame whose payload holds bytes that read as a whole frame
// (02 00 00 00 00 03) comes out whole however it arrives; a frame cut short
// goes once as many bytes as its length says have come, and the whole frame
// behind it is kept.
TEST(IdtechSerial, FramesOutOfPiecesCutAnywhere)
{
    const std::string inner = std::string("\x02\x00\x00\x00\x00\x03", 6);
    const std::string whole = frame("\x06" + std::string(30, 'w'));
    struct row {
        const char *name;
        std::string stream;
        std::string want;
    };
    for (const row &r : std::vector<row>{
             {"payload holding a whole empty frame", frame("\x06" "ab" + inner + "cd"),
              frame("\x06" "ab" + inner + "cd")},
             {"payload ending in a whole empty frame", frame("\x06" "ab" + inner), frame("\x06" "ab" + inner)},
             {"two frames, the first holding a whole empty frame", frame("\x06" + inner + "z") + frame("\x06"),
              frame("\x06" + inner + "z") + frame("\x06")},
             {"cut frame, then a whole one", frame("\x06" + std::string(20, 'c')).substr(0, 10) + whole, whole},
         }) {
        SCOPED_TRACE(r.name);
        for (size_t cut = 0; cut <= r.stream.size(); cut++) {
            SCOPED_TRACE(cut);
            M_buf_t *in   = M_buf_create();
            M_buf_t *done = M_buf_create();
            const auto *p = reinterpret_cast<const unsigned char *>(r.stream.data());
            zorvane::idtech::serial_feed(in, done, p, cut);
            zorvane::idtech::serial_feed(in, done, p + cut, r.stream.size() - cut);
            EXPECT_EQ(str(done), r.want);
            M_buf_cancel(in);
            M_buf_cancel(done);
        }
    }
}

// ---- the messenger, on the test clock -----------------------------------------

struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
};

// A handle with a connection to a device that records bytes and never
// answers by itself (answers are fed to the handle's read parser).
struct messenger_rig {
    stub::bench            b{QX_MESSAGING_NONE};
    QX_messaging_idtech_t *m = nullptr;
    messenger_rig()
    {
        EXPECT_TRUE(b.wait_opened());
        b.peer().set_auto_ack(false);
        b.peer().set_auto_nak(false);
        b.peer().set_resend_on_nak(false);
        stub::on_loop([&] {
            b.dev()->dev_type = QX_IDTECH_DEV_AUGUSTA;
            m                 = QX_messaging_idtech_create(b.dev());
        });
    }
    ~messenger_rig()
    {
        stub::on_loop([&] { QX_messaging_idtech_destroy(m); });
    }
    // Frames the device received so far (waits until n came).
    size_t frames(size_t n)
    {
        std::string want;
        for (int i = 0; i < 300; i++) {
            std::string raw = b.peer().raw();
            std::vector<std::string> got = sim::nga::deframe(&raw);
            if (got.size() >= n)
                return got.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::string raw = b.peer().raw();
        return sim::nga::deframe(&raw).size();
    }
};

TEST(IdtechMessenger, SilentReaderGetsThreeResends)
{
    testclock     clk;
    messenger_rig r;
    stub::on_loop([&] { EXPECT_TRUE(QX_messaging_idtech_send_message_hex(r.m, "784602")); });
    EXPECT_EQ(r.frames(1), 1u);
    for (size_t n = 2; n <= 4; n++) {
        ASSERT_TRUE(stub::armed(&r.m->timer));
        M_event_testclock_advance(999);
        stub::on_loop([] {});
        EXPECT_EQ(r.frames(n - 1), n - 1);
        M_event_testclock_advance(1);
        EXPECT_EQ(r.frames(n), n);
    }
    M_event_testclock_advance(5000);
    stub::on_loop([] {});
    EXPECT_EQ(r.frames(5), 4u);
    std::string raw = r.b.peer().raw();
    for (const auto &p : sim::nga::deframe(&raw))
        EXPECT_EQ(p, unhex("784602"));
}

TEST(IdtechMessenger, NakResentThreeTimesThenFails)
{
    testclock     clk;
    messenger_rig r;
    stub::on_loop([&] { QX_messaging_idtech_send_message_hex(r.m, "7246"); });
    std::string nak = frame(std::string("\x15\x6A\x01", 3));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r.frames(static_cast<size_t>(i + 1)), static_cast<size_t>(i + 1));
        int rc = 0;
        stub::on_loop([&] {
            M_parser_append(r.b.dev()->read_parser, reinterpret_cast<const unsigned char *>(nak.data()), nak.size());
            M_parser_t *msg = QX_idtech_read_message(r.b.dev());
            rc              = QX_nga_handle_acknak_byte(msg, r.b.dev(), "set thing", r.m);
            M_parser_destroy(msg);
        });
        EXPECT_EQ(rc, i < 3 ? QX_NGA_WAIT : QX_NGA_FAILED);
    }
    stub::on_loop([&] {
        EXPECT_EQ(r.b.dev()->result, QX_RESULT_GENERICFAIL);
        EXPECT_STREQ(M_hash_dict_get_direct(r.b.dev()->result_dict, "error"),
                     "set thing failed: [General] Command unsupported when device is in its current state");
    });
    EXPECT_EQ(r.frames(5), 4u);
}

// A reader slower than the resend interval answers both copies of a
// request; the answer to the second comes while the host waits for the
// answer to its next request. The messenger's read passes it over: by its
// mark (ACK and reply header) named at the send, or, for answers without a
// header, by being the very answer taken for that earlier request. Only as
// many as the request still owes: one more identical answer without a
// header is judged by the step when it is a bare ACK (an answer with data
// is a copy of the one taken); one whose header names another command than
// the request last sent (which has a header of its own) is never its answer.
TEST(IdtechMessenger, LateAnswerOfAResentRequestIsPassedOver)
{
    struct row {
        const char *name;
        std::string mark_a, mark_b; // prefix marks named at the sends ("" for none)
        std::string answer_a, answer_b;
        const char *logged;
        bool        named; // a third answer of the first request is passed over as well (named or a copy)
    };
    for (const row &r : std::vector<row>{
             {"reply headers", unhex("06674621"), unhex("0627460802"), unhex("0667462101020304"),
              unhex("062746080200"), "(06 67 46 21)", true},
             {"no headers: the answer taken", "", "", "\x06SN00000001", "\x06" "ID TECH Augusta", "(11 bytes)", true},
             {"no headers: a bare ACK", "", "", "\x06", "\x06" "03", "(1 bytes)", false},
         }) {
        SCOPED_TRACE(r.name);
        testclock     clk;
        messenger_rig rig;
        QX_dev_t     *dev = rig.b.dev();
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
        auto feed = [&](const std::string &payload) {
            std::string f = frame(payload);
            M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(f.data()), f.size());
        };
        auto send = [&](const char *hex, const std::string &mark) {
            QX_messaging_idtech_send_message_hex(rig.m, hex);
            if (!mark.empty())
                QX_messaging_idtech_set_answer_mark(rig.m, reinterpret_cast<const unsigned char *>(mark.data()),
                                                    mark.size());
        };
        // The next message the receive step gets, taken as the answer.
        auto take = [&]() {
            M_parser_t *msg = QX_messaging_idtech_read_message(rig.m, nullptr);
            if (msg == nullptr)
                return std::string("<none>");
            std::string got = str(msg);
            EXPECT_EQ(QX_nga_handle_acknak_byte(msg, dev, "step", rig.m), QX_NGA_GO_ON);
            M_parser_destroy(msg);
            return got;
        };
        stub::on_loop([&] { send("784602", r.mark_a); });
        EXPECT_EQ(rig.frames(1), 1u);
        ASSERT_TRUE(stub::armed(&rig.m->timer));
        M_event_testclock_advance(1000); // no answer yet: the resend
        EXPECT_EQ(rig.frames(2), 2u);
        stub::on_loop([&] {
            feed(r.answer_a);
            EXPECT_EQ(take(), r.answer_a);
            send("7831", r.mark_b);
            // The second copy's answer, then the awaited one.
            feed(r.answer_a);
            feed(r.answer_b);
            EXPECT_EQ(take(), r.answer_b);
            // Owed no more: an identical answer is judged by the step,
            // unless its header names another command or it is a copy of
            // an answer with data taken by a request of another kind.
            feed(r.answer_a);
            M_parser_t *msg = QX_messaging_idtech_read_message(rig.m, nullptr);
            EXPECT_EQ(msg != nullptr ? str(msg) : "<none>", r.named ? "<none>" : r.answer_a);
            M_parser_destroy(msg);
        });
        char       *t   = QX_dev_logging_get_buffer(dev);
        std::string log = t != nullptr ? t : "";
        M_free(t);
        EXPECT_NE(log.find(std::string("IDTECH messenger - answer to an earlier request came late, passed over ") +
                           r.logged),
                  std::string::npos)
            << log;
    }
}

// What a late answer can be told from. A request owes only what it was not
// answered yet: an answer that came for a NAK resent on counts, and so does
// one dropped unread before the next send. A message bearing the mark of the
// request awaited is its answer even while an earlier request of the same
// mark owes one (the next such message is then the late one).
TEST(IdtechMessenger, LateAnswerCountsWhatCameAndWhatIsAwaited)
{
    testclock     clk;
    messenger_rig rig;
    QX_dev_t     *dev = rig.b.dev();
    const std::string mark = unhex("06674625");
    auto feed = [&](const std::string &payload) {
        std::string f = frame(payload);
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(f.data()), f.size());
    };
    auto next = [&]() {
        M_parser_t *msg = QX_messaging_idtech_read_message(rig.m, nullptr);
        std::string got = msg != nullptr ? str(msg) : "<none>";
        if (msg != nullptr && got[0] != '\x15')
            QX_nga_handle_acknak_byte(msg, dev, "step", rig.m);
        M_parser_destroy(msg);
        return got;
    };
    auto mark_it = [&]() {
        QX_messaging_idtech_set_answer_mark(rig.m, reinterpret_cast<const unsigned char *>(mark.data()), mark.size());
    };
    // A NAK resent on: the ACK after it leaves nothing owed.
    stub::on_loop([&] {
        QX_messaging_idtech_send_message_hex(rig.m, "7246");
        feed(unhex("156A01"));
        M_parser_t *nak = QX_messaging_idtech_read_message(rig.m, nullptr);
        ASSERT_NE(nak, nullptr);
        EXPECT_EQ(QX_nga_handle_acknak_byte(nak, dev, "step", rig.m), QX_NGA_WAIT); // resent
        M_parser_destroy(nak);
        feed("\x06" "ok");
        EXPECT_EQ(next(), "\x06" "ok");
        QX_messaging_idtech_send_message_hex(rig.m, "7247");
        feed("\x06" "ok too");
        EXPECT_EQ(next(), "\x06" "ok too");
    });
    // The second copy's answer dropped unread at the next send.
    // (Written so far: 7246, its resend, 7247 and this one.)
    stub::on_loop([&] { QX_messaging_idtech_send_message_hex(rig.m, "764625"); mark_it(); });
    size_t n = rig.frames(4);
    M_event_testclock_advance(1000);
    EXPECT_EQ(rig.frames(n + 1), n + 1);
    stub::on_loop([&] {
        feed(mark + "A");
        EXPECT_EQ(next(), mark + "A");
        feed(mark + "B");
        QX_messaging_idtech_send_message_hex(rig.m, "7831"); // drops it
        feed(mark + "C");
        EXPECT_EQ(next(), mark + "C");
    });
    // Two status requests, the first resent: the first reply with the mark
    // is the second request's answer, the next one the first's late answer.
    // (Written so far: the first request, its resend, 7831 and this one.)
    stub::on_loop([&] { QX_messaging_idtech_send_message_hex(rig.m, "764625"); mark_it(); });
    n = rig.frames(n + 3);
    M_event_testclock_advance(1000);
    EXPECT_EQ(rig.frames(n + 1), n + 1);
    stub::on_loop([&] {
        feed(mark + "1");
        EXPECT_EQ(next(), mark + "1");
        QX_messaging_idtech_send_message_hex(rig.m, "764625");
        mark_it();
        feed(mark + "2");
        feed(mark + "3");
        feed("\x06" "end");
        EXPECT_EQ(next(), mark + "2");
        EXPECT_EQ(next(), "\x06" "end"); // mark + "3" passed over
    });
}

// A bare ACK bears nothing of the request it answers. When a request's
// first copy or its answer was lost and the resend's ACK was taken, the
// next request's ACK, where a bare ACK is the answer awaited, is that
// request's answer, and so on: nothing after the lost answer is passed
// over. Nor is an ACK after the reader sent something else since (it
// answers in order), wherever it comes. A whole frame with wrong check
// bytes goes alone: the answer behind it is read.
TEST(IdtechMessenger, LostAnswerCostsNothingAfterItsOwnResend)
{
    struct row {
        const char *name;
        std::string damaged; // the first copy's answer as it came ("" for none)
        std::string between; // another message of the first request, after its ACK
        bool        coalesced; // the next request's ACK and its next message come together
        bool        bare_awaited; // the steps await answers that may be a bare ACK
    };
    for (const row &r : std::vector<row>{
             {"first copy or its ACK lost", "", "", false, true},
             {"ACK with wrong check bytes", sim::nga::frame_bad_sum("\x06"), "", false, true},
             {"ACK and the next message together, after a result", "", std::string("\x06\x00\x10\x00" "result", 10),
              true, false},
         }) {
        SCOPED_TRACE(r.name);
        testclock     clk;
        messenger_rig rig;
        QX_dev_t     *dev = rig.b.dev();
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
        auto feed = [&](const std::string &bytes) {
            M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
        };
        auto next = [&]() {
            M_parser_t *msg = QX_messaging_idtech_read_answer(
                rig.m, r.bare_awaited ? QX_NGA_AWAIT_EMPTY : QX_NGA_AWAIT_ANY, nullptr);
            if (msg == nullptr)
                return std::string("<none>");
            std::string got = str(msg);
            if (QX_nga_handle_acknak_byte(msg, dev, "step", rig.m) != QX_NGA_WAIT)
                QX_messaging_idtech_stop_resending(rig.m);
            M_parser_destroy(msg);
            return got;
        };
        stub::on_loop([&] {
            QX_messaging_idtech_set_resend_interval_ms(rig.m, 500);
            QX_messaging_idtech_send_message_hex(rig.m, "7253012801");
            if (!r.damaged.empty()) {
                feed(r.damaged);
                EXPECT_EQ(next(), "<none>");
            }
        });
        EXPECT_EQ(rig.frames(1), 1u);
        M_event_testclock_advance(500); // the resend
        EXPECT_EQ(rig.frames(2), 2u);
        stub::on_loop([&] {
            feed(frame("\x06"));
            EXPECT_EQ(next(), "\x06");
            if (!r.between.empty()) {
                feed(frame(r.between));
                EXPECT_EQ(next(), r.between);
            }
            for (const char *req : {"72462001", "72460103"}) {
                SCOPED_TRACE(req);
                QX_messaging_idtech_send_message_hex(rig.m, req);
                // (each request's further message its own: the very same
                // one again would be a copy of the first)
                const std::string further = std::string("\x06\x00\x10\x00", 4) + req;
                feed(frame("\x06"));
                if (r.coalesced)
                    feed(frame(further));
                EXPECT_EQ(next(), "\x06");
                if (r.coalesced) {
                    EXPECT_EQ(next(), further);
                }
            }
            // A damaged frame in front of an answer: the answer is read.
            QX_messaging_idtech_send_message_hex(rig.m, "72460104");
            feed(sim::nga::frame_bad_sum("\x06late") + frame("\x06"));
            EXPECT_EQ(next(), "\x06");
        });
        EXPECT_EQ(rig.frames(5), 5u);
        M_event_testclock_advance(5000);
        stub::on_loop([] {});
        EXPECT_EQ(rig.frames(6), 5u); // nothing resent after the first request
        char       *t   = QX_dev_logging_get_buffer(dev);
        std::string log = t != nullptr ? t : "";
        M_free(t);
        EXPECT_EQ(log.find("passed over"), std::string::npos) << log;
    }
}

// Which answer goes to which request, step by step, as the reader's
// answers come: a late answer of a request already answered is no answer of
// the next one, and a lost one is owed for ever without costing anything
// after its own resend.
//   S hex [mark]  send (a mark names what every answer to it starts with)
//   Z             no resends for the request last sent
//   R             resend the request last sent
//   F payload     an answer comes; B payload: the same with a wrong check byte
//   T expect      the step reads (awaiting `aw`) and takes what comes:
//                 expect is what it gets ("" for nothing), judged as ACK/NAK
//   U 0|1         the step reads (awaiting `aw`): nothing, and whether what
//                 was dropped could have been its answer
TEST(IdtechMessenger, AnswersPairedWithTheRequestsTheyAnswer)
{
    constexpr auto empty = QX_NGA_AWAIT_EMPTY;
    constexpr auto result_aw = QX_NGA_AWAIT_RESULT;
    struct step {
        char           op;
        std::string    a;
        std::string    b  = "";
        QX_nga_await_t aw = QX_NGA_AWAIT_ANY;
    };
    struct row {
        const char       *name;
        std::vector<step> steps;
        const char       *logged; // a line the log must hold ("" for none passed over)
    };
    const std::string ack("\x06");
    const std::string result("\x06\x00\x10\x00" "tlvs", 8);
    const std::string start_reply = unhex("0627460501") + "result";
    for (const row &r : std::vector<row>{
             // The LED's ACK came after its resend's ACK was taken: the start's
             // ACK step takes one of the two bare ACKs, the other is no result.
             {"late ACK in front of the next request's ACK",
              {{'S', "72462001"}, {'R', ""}, {'F', ack}, {'T', ack, "", empty}, {'S', "72460501"}, {'F', ack},
               {'F', ack}, {'F', result}, {'T', ack, "", empty}, {'T', result, "", result_aw}},
              "came late, passed over (1 bytes)"},
             {"late ACK behind the next request's ACK",
              {{'S', "72462001"}, {'R', ""}, {'F', ack}, {'T', ack, "", empty}, {'S', "72460501"}, {'F', ack},
               {'T', ack, "", empty}, {'F', ack}, {'F', result}, {'T', result, "", result_aw}},
              "came late, passed over (1 bytes)"},
             // Two late in a row: each bare ACK step takes one; the start's
             // result step none.
             {"two requests late in a row",
              {{'S', "72460104"}, {'R', ""}, {'F', ack}, {'T', ack, "", empty}, {'S', "72460103"}, {'R', ""},
               {'F', ack}, {'T', ack, "", empty}, {'S', "72460501"}, {'F', ack}, {'F', ack}, {'T', ack, "", empty},
               {'F', ack}, {'F', result}, {'T', result, "", result_aw}},
              "came late, passed over (1 bytes)"},
             // An ACK without a result code where a result is awaited, owed
             // by nobody: passed over all the same (a bare ACK; the card
             // status of a poll whose answer came only after it was asked
             // again).
             {"stray bare ACK where a result is awaited",
              {{'S', "72460501"}, {'F', ack}, {'T', ack, "", empty}, {'F', ack}, {'F', result},
               {'T', result, "", result_aw}},
              "ACK without a result code where a transaction result is awaited, passed over (1 bytes)"},
             {"late card status of a poll asked again, where a result is awaited",
              {{'S', "724624"}, {'S', "724624"}, {'F', "\x06\x03"}, {'T', "\x06\x03"}, {'S', "72460501"},
               {'F', ack}, {'T', ack, "", empty}, {'F', "\x06\x03"}, {'F', result}, {'T', result, "", result_aw}},
              "ACK without a result code where a transaction result is awaited, passed over (2 bytes)"},
             // The answer to the serial number's first copy lost: the next
             // request for it takes its own answer, the same number.
             {"lost answer, the same command asked again",
              {{'S', "784602"}, {'R', ""}, {'F', "\x06SN1"}, {'T', "\x06SN1"}, {'S', "7831"}, {'F', "\x06FW"},
               {'T', "\x06FW"}, {'S', "784602"}, {'F', "\x06SN1"}, {'T', "\x06SN1"}, {'S', "784620"},
               {'F', "\x06MODEL"}, {'T', "\x06MODEL"}},
              ""},
             // The PIN pad's stop-listening reply lost: the same.
             {"lost L100 reply, the same command asked again",
              {{'S', "754609"}, {'R', ""}, {'F', unhex("06574609")}, {'T', unhex("06574609")}, {'S', "7546010100"},
               {'F', ack}, {'T', ack, "", empty}, {'S', "754609"}, {'F', unhex("06574609")},
               {'T', unhex("06574609")}},
              ""},
             // It came late instead: the second request takes it, and its
             // own answer is passed over by the next other command.
             {"late answer, the same command asked again",
              {{'S', "784602"}, {'R', ""}, {'F', "\x06SN1"}, {'T', "\x06SN1"}, {'S', "784602"}, {'F', "\x06SN1"},
               {'T', "\x06SN1"}, {'S', "784620"}, {'F', "\x06SN1"}, {'F', "\x06MODEL"}, {'T', "\x06MODEL"}},
              "came late, passed over (4 bytes)"},
             // A reader command's reply names its command: the start's reply
             // behind the NAK it was failed on is no answer of the cancel.
             {"reply of an earlier command while a command of another name awaits",
              {{'S', "7246050100", unhex("0627460501")}, {'Z', ""}, {'F', unhex("158100")}, {'T', unhex("158100")},
               {'S', "7246060000", unhex("06274606")}, {'F', start_reply}, {'F', unhex("062746060000")},
               {'T', unhex("062746060000")}},
              "came late, passed over (06 27 46 05 01)"},
             // Unreadable: a damaged ACK with a result code where a result is
             // awaited is the result lost; a damaged bare ACK is not, nor is
             // a copy of an answer an earlier request took and still owes.
             {"damaged result where a result is awaited",
              {{'S', "72460501"}, {'F', ack}, {'T', ack, "", empty}, {'B', result}, {'U', "1", "", result_aw}},
              ""},
             {"damaged bare ACK where a result is awaited",
              {{'S', "72460501"}, {'F', ack}, {'T', ack, "", empty}, {'B', ack}, {'U', "0", "", result_aw},
               {'F', result}, {'T', result, "", result_aw}},
              ""},
             {"damaged late answer where a result is awaited",
              {{'S', "72460802"}, {'R', ""}, {'F', "\x06KERNEL"}, {'T', "\x06KERNEL"}, {'S', "72460501"},
               {'F', ack}, {'T', ack, "", empty}, {'B', "\x06KERNEL"}, {'U', "0", "", result_aw}, {'F', result},
               {'T', result, "", result_aw}},
              ""},
         }) {
        SCOPED_TRACE(r.name);
        testclock     clk;
        messenger_rig rig;
        QX_dev_t     *dev = rig.b.dev();
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
        stub::on_loop([&] {
            for (size_t i = 0; i < r.steps.size(); i++) {
                const step &st = r.steps[i];
                SCOPED_TRACE(i);
                if (st.op == 'S') {
                    QX_messaging_idtech_send_message_hex(rig.m, st.a.c_str());
                    if (!st.b.empty())
                        QX_messaging_idtech_set_answer_mark(rig.m, reinterpret_cast<const unsigned char *>(st.b.data()),
                                                            st.b.size());
                } else if (st.op == 'Z') {
                    QX_messaging_idtech_set_max_resends(rig.m, 0);
                } else if (st.op == 'R') {
                    EXPECT_TRUE(QX_messaging_idtech_trigger_resend(rig.m));
                } else if (st.op == 'F' || st.op == 'B') {
                    std::string f = st.op == 'F' ? frame(st.a) : sim::nga::frame_bad_sum(st.a);
                    M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(f.data()), f.size());
                } else if (st.op == 'T') {
                    M_parser_t *msg = QX_messaging_idtech_read_answer(rig.m, st.aw, nullptr);
                    EXPECT_EQ(msg != nullptr ? str(msg) : "", st.a);
                    if (msg != nullptr && QX_nga_handle_acknak_byte(msg, dev, "step", rig.m) != QX_NGA_WAIT)
                        QX_messaging_idtech_stop_resending(rig.m);
                    M_parser_destroy(msg);
                } else if (st.op == 'U') {
                    bool        unreadable = false;
                    M_parser_t *msg        = QX_messaging_idtech_read_answer(rig.m, st.aw, &unreadable);
                    EXPECT_EQ(msg, nullptr);
                    M_parser_destroy(msg);
                    EXPECT_EQ(unreadable, st.a == "1");
                }
            }
            EXPECT_EQ(M_parser_len(dev->read_parser), 0u);
        });
        char       *t   = QX_dev_logging_get_buffer(dev);
        std::string log = t != nullptr ? t : "";
        M_free(t);
        if (*r.logged != '\0')
            EXPECT_NE(log.find(r.logged), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("passed over"), std::string::npos) << log;
    }
}

TEST(IdtechMessenger, OldAnswerDroppedBeforeNewRequestAndBadHexNotSent)
{
    testclock     clk;
    messenger_rig r;
    QX_dev_logging_enable_buffer(r.b.dev(), 0xFF, 1 << 20, 3600);
    std::string stale = frame("\x06old");
    bool        ok    = true;
    stub::on_loop([&] {
        M_parser_append(r.b.dev()->read_parser, reinterpret_cast<const unsigned char *>(stale.data()), stale.size());
        QX_messaging_idtech_set_max_resends(r.m, 0);
        QX_messaging_idtech_send_message_hex(r.m, "7246");
        EXPECT_EQ(M_parser_len(r.b.dev()->read_parser), 0u);
        EXPECT_FALSE(M_event_timer_get_status(r.m->timer));
        ok = QX_messaging_idtech_send_message_hex(r.m, "72G6");
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.frames(1), 1u);
    char       *t   = QX_dev_logging_get_buffer(r.b.dev());
    std::string log = t != nullptr ? t : "";
    M_free(t);
    EXPECT_NE(log.find("IDTECH message send - unexpected messages received, discarding before next send"),
              std::string::npos);
    EXPECT_NE(log.find("IDTECH message send - programmer error, badly-encoded HEX input!"), std::string::npos);
    EXPECT_EQ(r.frames(2), 1u);
}

} // namespace
