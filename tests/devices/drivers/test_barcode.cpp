// Barcode scanner driver against simulated scanners over loopback TCP, a
// pty, the simulated HID back end, and the Inateck scanner on the BLE
// simulator.
#include "support/dev_stub.hpp"

#include "devices/drivers/barcode/qx_barcode.h"
#include "platform/m_main_queue.hpp"
#include "quarnix/io/m_io_ble_int.hpp"
#include "sim/ble_sim.hpp"
#include "sim/dev_peer.hpp"
#include "sim/hid_sim.hpp"
#include "sim/scanner_sim.hpp"

#include <zorvane/devices.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using stub::answer;
using stub::recorder;
using sim::line_end;
namespace mq = quarnix::platform::mainq;

struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
    testclock(const testclock &)            = delete;
    testclock &operator=(const testclock &) = delete;
};

std::string val(const answer &a, const std::string &key)
{
    auto it = a.dict.find(key);
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

answer wait(recorder &r, int ms = 20000)
{
    EXPECT_TRUE(r.wait(1, ms));
    auto c = r.copy();
    return c.empty() ? answer{QX_RESULT_NONE, false, {}} : c.back();
}

void destroy(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    recorder r;
    if (QX_destroy(dev, recorder::cb, &r))
        r.wait(1, 20000);
    stub::on_loop([] {});
    stub::on_loop([] {});
}

// A generic scanner over TCP or a pty.
struct lane {
    std::unique_ptr<sim::scanner_sim> scn;
    QX_dev_t                         *dev = nullptr;
    std::string                       slave;

    explicit lane(bool pty = false)
    {
        stub::loop();
        QX_dev_barcode_register();
        std::string loc;
        if (pty) {
            auto link = sim::link_pty();
            slave = loc = link->slave_path();
            scn         = std::make_unique<sim::scanner_sim>(std::move(link));
        } else {
            auto link = sim::link_tcp();
            loc       = "127.0.0.1:" + std::to_string(link->port());
            scn       = std::make_unique<sim::scanner_sim>(std::move(link));
        }
        dev = QX_create(pty ? QX_CONN_SERIAL : QX_CONN_IP, 12, loc.c_str(), nullptr, 0);
        EXPECT_NE(dev, nullptr);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
        recorder r;
        EXPECT_EQ(QX_open(dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
        EXPECT_TRUE(scn->wait_connected());
        EXPECT_EQ(wait(r).result, QX_RESULT_SUCCESS);
    }
    ~lane() { destroy(dev); }
    lane(const lane &)            = delete;
    lane &operator=(const lane &) = delete;

    void start(recorder &r) { ASSERT_EQ(QX_dev_read_barcode(dev, recorder::cb, &r), QX_RESULT_SUCCESS); }
    // Bytes waiting in the handle's read parser.
    size_t buffered()
    {
        size_t n = 0;
        stub::on_loop([&] { n = M_parser_len(dev->read_parser); });
        return n;
    }
    bool wait_buffered(size_t n)
    {
        for (int i = 0; i < 2500; i++) {
            if (buffered() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    bool delay_armed()
    {
        for (int i = 0; i < 2500; i++) {
            bool on = false;
            stub::on_loop([&] { on = dev->delay_timer != nullptr && M_event_timer_get_status(dev->delay_timer); });
            if (on)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

TEST(BarcodeRegistry, TypesTwelveAndThirteen)
{
    ASSERT_TRUE(QX_dev_barcode_register());
    const QX_dev_type_desc_t *g = QX_dev_type_desc(12);
    const QX_dev_type_desc_t *i = QX_dev_type_desc(13);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(i, nullptr);
    EXPECT_STREQ(g->model(), "Generic Barcode Scanner");
    EXPECT_STREQ(i->model(), "Inateck Barcode Scanner");
    EXPECT_STREQ(g->manuf(), "Generic");
    EXPECT_STREQ(i->manuf(), "Inateck");
    EXPECT_EQ(g->conns(), 0x47u);
    EXPECT_EQ(i->conns(), 0x1Fu);
    EXPECT_EQ(g->generic_capabilities(), 0x2000000u);
    EXPECT_EQ(i->generic_capabilities(), 0x2000000u);
    EXPECT_EQ(g->ble_uuids, nullptr);
    ASSERT_NE(i->ble_uuids, nullptr);
    EXPECT_STREQ(i->ble_uuids()[0], "FEE7");
    EXPECT_EQ(i->ble_uuids()[1], nullptr);
    std::vector<std::pair<int, int>> gi, ii;
    for (const QX_hid_ids *h = g->hid_ids(); h->vendor_id != 0; h++)
        for (size_t k = 0; k < h->num_product_ids; k++)
            gi.emplace_back(h->vendor_id, h->product_ids[k]);
    for (const QX_hid_ids *h = i->hid_ids(); h->vendor_id != 0; h++)
        for (size_t k = 0; k < h->num_product_ids; k++)
            ii.emplace_back(h->vendor_id, h->product_ids[k]);
    EXPECT_EQ(gi, (std::vector<std::pair<int, int>>{{0x0581, 0x020C}, {0x0483, 0x5750}, {0x0C2E, 0x0CD3}, {0x0C2E, 0x0CCF}}));
    EXPECT_EQ(ii, (std::vector<std::pair<int, int>>{{0x0581, 0x020C}, {0x0483, 0x5750}}));
}

// The line reader over bytes: what one scan takes.
TEST(BarcodeLines, TakeTable)
{
    struct row {
        std::string in;
        bool        force;
        size_t      used, skipped;
        std::string text;
    } rows[] = {
        {"123\r\n45", false, 4, 0, "123"},
        {"\r\n\r\nABC\n", false, 4, 4, "ABC"},
        {"\r\n", false, 0, 2, ""},
        {"ABC", false, 0, 0, ""},
        {"ABC", true, 3, 0, "ABC"},
        {std::string(300, 'x'), false, 255, 0, std::string(255, 'x')},
        {std::string(255, 'x') + "\r", false, 255, 0, std::string(255, 'x')},
        {std::string(254, 'x') + "\r", false, 255, 0, std::string(254, 'x')},
        {std::string("\0AB\r", 4), false, 4, 0, ""},
        {std::string("A\0B\n", 4), false, 4, 0, "A"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.in.substr(0, 12));
        size_t skipped = 99;
        char   out[BARCODE_MAX_LEN + 1];
        size_t used = barcode_line_take(reinterpret_cast<const unsigned char *>(r.in.data()), r.in.size(), r.force,
                                        &skipped, out, sizeof(out));
        EXPECT_EQ(used, r.used);
        EXPECT_EQ(skipped, r.skipped);
        EXPECT_EQ(std::string(out), r.text);
    }
}

// Scans as they arrive, each line end, in one piece or many: one barcode,
// the rest dropped.
TEST(BarcodeScan, LinesTable)
{
    lane l;
    struct row {
        const char *what;
        std::string text;
        line_end    e;
        size_t      piece;
        std::string barcode;
    } rows[] = {
        {"CR", "0012345678905", line_end::cr, 0, "0012345678905"},
        {"LF", "0012345678905", line_end::lf, 0, "0012345678905"},
        {"CR LF", "0012345678905", line_end::crlf, 0, "0012345678905"},
        {"CR LF in pieces of 1", "ABCDEFGHIJ", line_end::crlf, 1, "ABCDEFGHIJ"},
        {"LF in pieces of 3", "9780201379624", line_end::lf, 3, "9780201379624"},
        {"two lines at once", std::string("123\r\n45", 7), line_end::none, 0, "123"},
        {"300 bytes", std::string(300, '8'), line_end::none, 0, std::string(255, '8')},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        recorder rec;
        l.start(rec);
        ASSERT_TRUE(l.scn->scan(r.text, r.e, r.piece, r.piece != 0 ? 5 : 0));
        auto a = wait(rec);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
        EXPECT_EQ(val(a, "barcode"), r.barcode);
    }
}

// A scan without a line end in pieces: never the first piece; taken whole
// once the scanner has been quiet for the gap.
TEST(BarcodeScan, NoLineEndTakenAfterTheQuietGap)
{
    lane      l;
    testclock clk;
    recorder  rec;
    l.start(rec);
    ASSERT_TRUE(l.scn->scan("12", line_end::none));
    ASSERT_TRUE(l.wait_buffered(2));
    ASSERT_TRUE(l.delay_armed());
    M_event_testclock_advance(BARCODE_QUIET_GAP_MS - 1);
    stub::on_loop([] {});
    ASSERT_TRUE(l.scn->scan("345", line_end::none));
    ASSERT_TRUE(l.wait_buffered(5));
    // The gap starts over with the new piece.
    M_event_testclock_advance(BARCODE_QUIET_GAP_MS - 1);
    stub::on_loop([] {});
    EXPECT_TRUE(rec.copy().empty());
    M_event_testclock_advance(1);
    auto a = wait(rec);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(val(a, "barcode"), "12345");
}

// A line end that arrives alone after a finished scan does not end the
// next one.
TEST(BarcodeScan, LoneLineEndDropped)
{
    lane      l;
    testclock clk;
    recorder  a1;
    l.start(a1);
    ASSERT_TRUE(l.scn->scan("111", line_end::cr));
    EXPECT_EQ(val(wait(a1), "barcode"), "111");
    recorder a2;
    l.start(a2);
    ASSERT_TRUE(l.scn->send_raw("\r\n"));
    ASSERT_TRUE(l.scn->send_raw("\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(a2.copy().empty());
    ASSERT_TRUE(l.scn->scan("222", line_end::crlf));
    EXPECT_EQ(val(wait(a2), "barcode"), "222");
    EXPECT_NE(l.buffered(), 99u);
}

// A scanner whose line goes away mid-scan ends the read.
TEST(BarcodeScan, DisconnectEndsTheRead)
{
    // On the test clock the quiet gap never takes the piece first.
    lane      l;
    testclock clk;
    recorder  rec;
    l.start(rec);
    ASSERT_TRUE(l.scn->scan("12", line_end::none));
    ASSERT_TRUE(l.wait_buffered(2));
    l.scn->disconnect();
    auto a = wait(rec);
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_DISCONNECTED);
}

// A scanner over USB HID that declares no report ids: the transport puts
// the id 0 in front of each report; the scan is the reports' bytes alone,
// read whole however they are split.
TEST(BarcodeScan, HidReportsReadWhole)
{
    stub::loop();
    QX_dev_barcode_register();
    // Vendor page, one 64-byte input and output report, no report ids.
    const std::vector<unsigned char> desc = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95,
                                             0x40, 0x81, 0x02, 0x95, 0x40, 0x91, 0x02, 0xC0};
    const std::string                path = "/dev/hidraw-scan";
    sim::hid_devices devs({{path, "Honeywell", "Scanner", "SCN0001", 0x0C2E, 0x0CD3, desc, false}});
    QX_dev_t        *dev = QX_create(QX_CONN_HID, 12, "", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    recorder o;
    ASSERT_EQ(QX_open(dev, recorder::cb, &o, nullptr, 0), QX_RESULT_SUCCESS);
    ASSERT_EQ(wait(o).result, QX_RESULT_SUCCESS);
    auto report = [](const std::string &t) { return std::vector<unsigned char>(t.begin(), t.end()); };
    for (const char *want : {"0123456789", "ABC"}) {
        recorder rec;
        ASSERT_EQ(QX_dev_read_barcode(dev, recorder::cb, &rec), QX_RESULT_SUCCESS);
        const std::string w = want;
        ASSERT_TRUE(devs.send_report(path, report(w.substr(0, w.size() / 2))));
        ASSERT_TRUE(devs.send_report(path, report(w.substr(w.size() / 2) + "\r\n")));
        auto a = wait(rec);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
        EXPECT_EQ(val(a, "barcode"), w);
    }
    destroy(dev);
}

TEST(BarcodeScan, SerialLineAndInfo)
{
    lane l(true);
    int  fd = ::open(l.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);

    recorder rec;
    l.start(rec);
    ASSERT_TRUE(l.scn->scan("ABC-123", line_end::cr, 2, 5));
    EXPECT_EQ(val(wait(rec), "barcode"), "ABC-123");

    // The first information answer has no maker; the second has it.
    for (const char *want : {"<none>", "Unknown"}) {
        recorder i;
        ASSERT_EQ(QX_dev_info(l.dev, recorder::cb, &i), QX_RESULT_SUCCESS);
        auto a = wait(i);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
        EXPECT_EQ(val(a, "device_manuf"), want);
    }
}

// ---- the Inateck scanner on the BLE simulator ----

// One simulated central manager for the whole program, as the BLE transport
// binds to the first one it meets (a test of its own would leave the next
// test's scanner on a manager already gone).
sim::ble_central &shared_central()
{
    static sim::ble_central *c = new sim::ble_central();
    return *c;
}

struct ble_lane {
    sim::ble_central                     *central = &shared_central();
    std::unique_ptr<sim::ble_scanner_sim> scn;
    QX_dev_t                             *dev = nullptr;

    explicit ble_lane(bool silent_notify = false, bool open_it = true)
    {
        stub::loop();
        QX_dev_barcode_register();
        // A scanner of its own on the shared manager: one added by an
        // earlier test under the same id would be the one found.
        static int  lanes = 0;
        std::string id    = "SCAN-" + std::to_string(++lanes);
        scn = std::make_unique<sim::ble_scanner_sim>(*central, id, silent_notify);
        dev = QX_create(QX_CONN_BLE, 13, id.c_str(), nullptr, 0);
        EXPECT_NE(dev, nullptr);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
        if (open_it)
            open();
    }
    void open()
    {
        // Until the central manager reports its radio state the transport
        // retries the connect on a timer, which the test clock holds still.
        ASSERT_TRUE(M_io_ble_init_int());
        for (int i = 0; i < 5000 && !M_io_ble_initalized(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(M_io_ble_initalized());
        recorder r;
        ASSERT_EQ(QX_open(dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
        for (int i = 0; i < 2000 && r.copy().empty(); i++) {
            scn->advertise();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // On the test clock the settling pause before the connect
            // needs time moved on.
            if (M_event_testclock_active() && i < 60)
                M_event_testclock_advance(5);
        }
        auto a = wait(r);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    }
    ~ble_lane()
    {
        destroy(dev);
        mq::wait_idle();
        scn.reset();
    }
    bool wait_subscribed()
    {
        for (int i = 0; i < 2500; i++) {
            if (scn->subscribed())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    int32_t ble_state()
    {
        int32_t s = -1;
        stub::on_loop([&] { s = static_cast<barcode_data_t *>(dev->driver_data)->ble_state; });
        return s;
    }
};

// Notifications of 20 bytes make one barcode; bytes of another
// characteristic never count.
TEST(BarcodeBle, ScanInNotifications)
{
    ble_lane l;
    ASSERT_TRUE(l.wait_subscribed());
    recorder rec;
    ASSERT_EQ(QX_dev_read_barcode(l.dev, recorder::cb, &rec), QX_RESULT_SUCCESS);
    l.scn->notify_other("2AA2", "IGNORED\r\n");
    const std::string code = "https://example.invalid/item/0123456789";
    l.scn->scan(code, line_end::crlf, 20, 5);
    auto a = wait(rec);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "barcode"), code);
    EXPECT_EQ(l.ble_state(), 3);

    recorder i1, i2;
    ASSERT_EQ(QX_dev_info(l.dev, recorder::cb, &i1), QX_RESULT_SUCCESS);
    EXPECT_EQ(val(wait(i1), "device_manuf"), "<none>");
    ASSERT_EQ(QX_dev_info(l.dev, recorder::cb, &i2), QX_RESULT_SUCCESS);
    EXPECT_EQ(val(wait(i2), "device_manuf"), "Inateck");
}

// A scanner lost mid-read ends the read; it does not wait for ever.
TEST(BarcodeBle, LostScannerEndsTheRead)
{
    // On the test clock the quiet gap never takes the piece first.
    ble_lane  l(false, false);
    testclock clk;
    l.open();
    ASSERT_TRUE(l.wait_subscribed());
    recorder rec;
    ASSERT_EQ(QX_dev_read_barcode(l.dev, recorder::cb, &rec), QX_RESULT_SUCCESS);
    // The read is under way before the scanner goes.
    bool running = false;
    for (int i = 0; i < 2500 && !running; i++) {
        stub::on_loop([&] { running = l.dev->sm != nullptr; });
        if (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(running);
    l.scn->scan("PART", line_end::none);
    l.scn->drop();
    auto a = wait(rec);
    EXPECT_TRUE(a.result == QX_RESULT_DEVICE_DISCONNECTED || a.result == QX_RESULT_GENERICFAIL)
        << QX_result_to_str(a.result);
    EXPECT_EQ(val(a, "barcode"), "<none>");
}

// A scanner that never confirms the subscription: "Timeout waiting for
// reader" after 5000 ms ends the read waiting on it.
TEST(BarcodeBle, NoTrafficAfterSubscribing)
{
    ble_lane  l(true, false);
    testclock clk;
    l.open();
    ASSERT_EQ(l.ble_state(), 2);
    recorder rec;
    ASSERT_EQ(QX_dev_read_barcode(l.dev, recorder::cb, &rec), QX_RESULT_SUCCESS);
    stub::on_loop([] {});
    // The open moved the clock on by a few ms after the subscription.
    M_event_testclock_advance(BARCODE_BLE_WAIT_MS - 50);
    stub::on_loop([] {});
    EXPECT_TRUE(rec.copy().empty());
    M_event_testclock_advance(100);
    auto a = wait(rec);
    EXPECT_EQ(a.result, QX_RESULT_GENERICFAIL);
    EXPECT_EQ(val(a, "error"), "Timeout waiting for reader");
}

} // namespace
