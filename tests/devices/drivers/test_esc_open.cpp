// Receipt printer driver: registry entries, open and model identification,
// reply time-outs, against the simulated printer over loopback TCP and a pty.
#include "devices/drivers/support_esc_lane.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using esclane::lane;
using esclane::val;
using stub::recorder;

TEST(EscRegistry, TypesNineToEleven)
{
    ASSERT_TRUE(QX_dev_esc_register());
    struct row {
        int         type;
        const char *model, *manuf, *mfi;
        uint32_t    caps;
    } rows[] = {
        {9, "Epson POS Printer", "Epson", "com.epson.escpos", 0x4100000},
        {10, "Star POS Printer", "Star Micronics", "jp.star-m.starpro", 0x6100000},
        {11, "Seiko POS Printer", "Seiko", "com.sii-ps.siieap", 0x4100000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        const QX_dev_type_desc_t *d = QX_dev_type_desc(r.type);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->model(), r.model);
        EXPECT_STREQ(d->manuf(), r.manuf);
        EXPECT_EQ(d->conns(), 102u);
        EXPECT_EQ(d->messaging_type(), 1);
        EXPECT_EQ(d->generic_capabilities(), r.caps);
        QX_mfi_protocols p = d->mfi_protocols();
        ASSERT_NE(p[0], nullptr);
        EXPECT_STREQ(p[0], r.mfi);
        EXPECT_EQ(p[1], nullptr);
    }
}

// Per-model capabilities: PRINT unless unknown or TSP100III, BARCODEREAD on
// the mPOP, CASHDRAWER unless handheld.
TEST(EscRegistry, ModelCapabilities)
{
    struct row {
        int32_t  id;
        uint32_t caps;
    } rows[] = {{0, 0x4000000}, {1, 0x4100000}, {4, 0x6100000}, {6, 0x100000}, {7, 0x100000},
                {8, 0x4000000}, {10, 0x100000}, {11, 0x100000}, {12, 0x4100000}};
    for (const auto &r : rows)
        EXPECT_EQ(esc_model_capabilities(r.id), r.caps) << r.id;
}

// The Epson open, byte for byte: reset, the three automatic-status switches
// in one write, then GS I for serial, firmware, maker and model.
TEST(EscOpen, EpsonSendsExactBytes)
{
    lane l("tm-t20ii");
    auto a = l.open();
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    const std::string want = "1B 40 1D 61 00 1C 28 65 02 00 33 00 1D 6A 00 1D 49 44 1D 49 41 1D 49 42 1D 49 43";
    EXPECT_EQ(l.sent_until(want), want);
    EXPECT_NE(l.log().find("Sent 13 bytes to device"), std::string::npos);
    EXPECT_EQ(l.info("serialnum"), "X3NZ012345");
    EXPECT_EQ(l.info("device_fwver"), "1.01");
    EXPECT_EQ(l.info("device_manuf"), "EPSON");
    EXPECT_EQ(l.info("device_model"), "TM-T20II");
    EXPECT_EQ(l.info("line_len"), "48");
}

TEST(EscOpen, SeikoSendsExactBytes)
{
    lane l("rp-f10");
    auto a = l.open();
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    const std::string want = "1B 40 1D 61 00 1D 49 41 1D 49 42 1D 49 43";
    EXPECT_EQ(l.sent_until(want), want);
    EXPECT_EQ(l.info("device_model"), "RP-F10");
    EXPECT_EQ(l.info("serialnum"), "<none>");
}

// Star: the firmware text names the model; automatic status is switched
// off only when a status message came with the firmware reply.
TEST(EscOpen, StarDisablesAutomaticStatusOnlyWhenSeen)
{
    for (bool autost : {false, true}) {
        SCOPED_TRACE(autost);
        lane l("tsp100iii");
        l.prn->set_auto_status(autost);
        auto a = l.open();
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        const std::string want = autost ? "1B 40 1B 23 2A 0A 00 1B 1E 61 00" : "1B 40 1B 23 2A 0A 00";
        EXPECT_EQ(l.sent_until(want), want);
        EXPECT_EQ(l.info("device_manuf"), "Star Micronics");
        EXPECT_EQ(l.info("device_fwver"), "TSP100III Ver1.2");
        EXPECT_EQ(l.info("device_model"), "TSP100III");
        EXPECT_EQ(l.info("line_len"), "<none>");
        EXPECT_EQ(esc_model_capabilities(l.priv().model_id) & 0x100000u, 0u);
    }
}

// Every model row, identified from what the printer says, and texts that
// name no row of the printer's own family.
TEST(EscOpen, ModelTable)
{
    struct row {
        const char *sim;
        const char *ident; // nullptr: the printer's own text
        QX_result_t result;
        int32_t     id;
        const char *name, *line_len;
    } rows[] = {
        {"tm-m10", nullptr, QX_RESULT_SUCCESS, 1, "TM-m10", "42"},
        {"tm-t20ii", "tm-t20ii x", QX_RESULT_SUCCESS, 2, "TM-T20II", "48"},
        {"tm-t70ii", nullptr, QX_RESULT_SUCCESS, 3, "TM-T70II", "42"},
        {"mpop", nullptr, QX_RESULT_SUCCESS, 4, "mPOP", "32"},
        {"sm-s230i", nullptr, QX_RESULT_SUCCESS, 6, "SM-S230i", "32"},
        {"sm-t300i", nullptr, QX_RESULT_SUCCESS, 7, "SM-T300i", "48"},
        {"sp700", nullptr, QX_RESULT_SUCCESS, 5, "SP700", "42"},
        {"tsp650ii", nullptr, QX_RESULT_SUCCESS, 9, "TSP650II", "48"},
        {"rp-f10", nullptr, QX_RESULT_SUCCESS, 12, "RP-F10", "48"},
        {"mp-b20", nullptr, QX_RESULT_SUCCESS, 10, "MP-B20", "32"},
        {"mp-b30", nullptr, QX_RESULT_SUCCESS, 11, "MP-B30", "48"},
        // An Epson answering with a Star or Seiko model text.
        {"tm-m10", "POP10", QX_RESULT_GENERICFAIL, 0, nullptr, nullptr},
        {"tm-m10", "SII RP-F10", QX_RESULT_GENERICFAIL, 0, nullptr, nullptr},
        {"mpop", "TM-m10 Ver1", QX_RESULT_GENERICFAIL, 0, nullptr, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.sim) + " " + (r.ident ? r.ident : ""));
        lane l(r.sim);
        if (r.ident != nullptr)
            l.prn->set_ident(r.ident);
        auto a = l.open();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(l.priv().model_id, r.id);
        if (r.name != nullptr) {
            EXPECT_EQ(l.info("device_model"), r.name);
            EXPECT_EQ(l.info("line_len"), r.line_len);
        } else {
            EXPECT_EQ(val(a, "error"), "Could not determine printer model");
        }
    }
}

// An information reply of 64 bytes between header and footer counts as
// none: the earlier value stays and the open goes on.
TEST(EscOpen, OverlongInformationReplyIsNone)
{
    lane l("tm-t20ii");
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    ASSERT_TRUE(l.close());
    l.prn->set_ident(std::string("TM-T70II") + std::string(56, 'x'));
    l.log();
    auto a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_NE(l.log().find("No model returned from device"), std::string::npos);
    // The model text kept is the name the first open stored.
    EXPECT_EQ(l.info("device_model"), "TM-T20II");
    EXPECT_EQ(l.priv().model_id, 2);
}

// Replies in pieces, with junk first, or coalesced: the same identification.
TEST(EscOpen, RepliesSplitOrWithJunk)
{
    {
        lane l("tm-t20ii");
        l.prn->junk_before_next(std::string("\x00\x13zz\x00", 5));
        l.prn->split_next({1, 2, 3}, 10);
        auto a = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(l.info("device_model"), "TM-T20II");
    }
    {
        lane l("tsp650ii");
        l.prn->split_next({2, 3, 4, 5}, 10);
        auto a = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(l.info("device_model"), "TSP650II");
        const std::string want = "1B 40 1B 23 2A 0A 00 1B 1E 61 00";
        EXPECT_EQ(l.sent_until(want), want);
    }
}

// The model reply after a stray NUL (Star: LF NUL, its own footer) that
// came in a read of its own, cut at every point: the printer is identified
// the same whatever the split.
TEST(EscOpen, ModelReplyParsesTheSameAtEverySplit)
{
    struct row {
        const char *model;
        std::string junk, reply, want;
    } rows[] = {
        {"tm-t20ii", std::string("\0", 1), std::string("_TM-T20II\0", 10), "TM-T20II"},
        {"rp-f10", std::string("\0", 1), std::string("\x02SII RP-F10-K27\0", 16), "RP-F10"},
        {"tsp650ii", std::string("\n\0", 2), std::string("\x1b#*,TSP650II Ver2.0\n\0", 21), "TSP650II"},
    };
    for (const auto &r : rows) {
        for (size_t k = 1; k < r.junk.size() + r.reply.size(); k++) {
            SCOPED_TRACE(std::string(r.model) + " cut at " + std::to_string(k));
            lane l(r.model);
            l.prn->set_auto_status(false);
            l.prn->fault_answer(r.reply.substr(0, 6), r.junk, {k}, 15);
            auto a = l.open();
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
            EXPECT_EQ(l.info("device_model"), r.want);
        }
    }
}

TEST(EscOpen, InfoIsACopyOfTheDeviceInformation)
{
    lane l("tm-m10");
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    auto a = l.info();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(val(a, "device_model"), "TM-m10");
    EXPECT_EQ(val(a, "line_len"), "42");
}

// A printer that answers nothing: TIMEOUT once 4000 ms pass, 8000 ms on a
// Bluetooth connection.
TEST(EscOpen, SilentPrinterTimesOut)
{
    for (uint32_t conn : {uint32_t(QX_CONN_IP), uint32_t(QX_CONN_BLUETOOTH)}) {
        SCOPED_TRACE(conn);
        uint64_t ms = conn == QX_CONN_BLUETOOTH ? 8000 : 4000;
        lane     l("tm-m10");
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        esclane::testclock clk;
        stub::on_loop([&] { l.dev->conn_type = static_cast<int32_t>(conn); });
        l.prn->silence(true);
        size_t   from = l.prn->received().size();
        recorder r;
        ASSERT_EQ(QX_dev_condition(l.dev, recorder::cb, &r), QX_RESULT_SUCCESS);
        ASSERT_TRUE(l.wait_received(from + 3));
        ASSERT_TRUE(l.timeout_armed(ms));
        uint64_t left = 0;
        stub::on_loop([&] { left = M_event_timer_get_remaining_ms(l.dev->timeout_timer); });
        EXPECT_GT(left, ms - 200);
        M_event_testclock_advance(left - 1);
        stub::on_loop([] {});
        EXPECT_TRUE(r.copy().empty());
        M_event_testclock_advance(1);
        auto a = lane::wait(r);
        EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
        EXPECT_EQ(val(a, "error"), "timeout");
        stub::on_loop([&] { l.dev->conn_type = QX_CONN_IP; });
    }
}

// Over a serial line the port is set to 19200 baud, 8 data bits, no parity,
// one stop bit.
TEST(EscOpen, SerialLineSettings)
{
    lane l("tm-m10", esclane::via::pty);
    auto a = l.open();
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    int fd = ::open(l.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(l.info("device_model"), "TM-m10");
}

} // namespace

// ---- an Epson printer behind the accessory simulator ----

#include "sim/accessory_sim.hpp"

namespace {

TEST(EscAccessory, OpenAndPrint)
{
    stub::loop();
    QX_dev_esc_register();
    sim::accessory_manager mgr({{"TM-m30", "X9AC000123", "EPSON", "TM-m30", "1.0", "1", {"com.epson.escpos"}}});
    sim::printer_sim       prn(sim::link_accessory(mgr, 0), *sim::printer_model_by_name("tm-m10"));
    prn.start();
    QX_dev_t *dev = QX_create(QX_CONN_MFI, 9, "com.epson.escpos,X9AC000123", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    recorder o;
    ASSERT_EQ(QX_open(dev, recorder::cb, &o, nullptr, 0), QX_RESULT_SUCCESS);
    auto a = lane::wait(o);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    recorder p;
    const std::string text = "THANK YOU\n";
    ASSERT_EQ(QX_dev_print(dev, reinterpret_cast<const unsigned char *>(text.data()), text.size(), recorder::cb, &p),
              QX_RESULT_SUCCESS);
    a = lane::wait(p);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(prn.rendered(), text + "\n\n\n\n\n--- cut ---\n");
    recorder d;
    if (QX_destroy(dev, recorder::cb, &d))
        d.wait(1, 20000);
    stub::on_loop([] {});
    prn.stop();
}

} // namespace
