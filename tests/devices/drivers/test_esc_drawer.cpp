// Receipt printer cash drawer and the Star mPOP barcode reader against the
// simulated printer.
#include "devices/drivers/support_esc_lane.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using esclane::lane;
using esclane::recorder;
using esclane::val;
using kick = sim::printer_sim::drawer_kick;

// on_clock: the open runs on the test clock as well, and the clock stays on
// (see lane::use_clock()).
struct opened : lane {
    explicit opened(const std::string &model, bool on_clock = false) : lane(model)
    {
        if (on_clock)
            use_clock();
        auto a = open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        prn->clear_records();
    }
};

bool wait_count(sim::printer_sim &p, const std::string &cmd, size_t n)
{
    for (int i = 0; i < 2500; i++) {
        if (p.count(cmd) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The kick and its checks by family, byte for byte, and what the drawer did.
TEST(EscDrawer, KickTable)
{
    struct row {
        const char *what;
        const char *model;
        bool        open_before;
        kick        k;
        QX_result_t result;
        std::string sent; // "" : not checked
    } rows[] = {
        // Each check asks twice (its request, then again to confirm it).
        {"epson opens", "tm-m10", false, kick::opens, QX_RESULT_SUCCESS,
         "10 04 01 10 04 01 10 14 01 00 02 10 04 01 10 04 01"},
        {"star opens", "tsp650ii", false, kick::opens, QX_RESULT_SUCCESS, "1B 06 01 1B 06 01 07 1B 06 01 1B 06 01"},
        {"seiko opens", "rp-f10", false, kick::opens, QX_RESULT_SUCCESS,
         "1D 72 03 1D 72 03 10 14 01 00 02 1D 72 03 1D 72 03"},
        {"epson open before and after", "tm-m10", true, kick::opens, QX_RESULT_ALREADYOPEN,
         "10 04 01 10 04 01 10 14 01 00 02 10 04 01 10 04 01"},
        {"star open before and after", "mpop", true, kick::opens, QX_RESULT_ALREADYOPEN,
         "1B 06 01 1B 06 01 07 1B 06 01 1B 06 01"},
        // Shut for three answers after the kick, open on the fourth (the
        // second check's confirmation, which does not confirm it: that
        // check runs again): within the second.
        {"epson opens late", "tm-t20ii", false, kick::opens_late, QX_RESULT_SUCCESS,
         "10 04 01 10 04 01 10 14 01 00 02 10 04 01 10 04 01 10 04 01 10 04 01 10 04 01 10 04 01"},
        {"seiko opens late", "rp-f10", false, kick::opens_late, QX_RESULT_SUCCESS,
         "1D 72 03 1D 72 03 10 14 01 00 02 1D 72 03 1D 72 03 1D 72 03 1D 72 03 1D 72 03 1D 72 03"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        opened l(r.model, true);
        l.prn->set_drawer_open(r.open_before);
        l.prn->set_drawer_kick(r.k, 3);
        auto a = l.drawer();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, "cashdrawer"), "open");
        EXPECT_EQ(l.sent_until(r.sent), r.sent);
    }
}

// The drawer's status answers however they reach the host: each alone, the
// same answer two or three times in one write (a printer that sends its
// status again with each answer), cut inside an answer or between answers,
// a byte at a time. The outcome follows the answers: a drawer that opens
// after the fifth answer after the kick is reported open at the first check
// that says so and is confirmed. The
// operation runs on the test clock, moved on only once the printer's
// answers have reached the host.
TEST(EscDrawer, AnswersFollowedWhateverTheirSplit)
{
    struct family {
        const char *model;
        const char *request; // the printer's name for the status command
        size_t      len;     // bytes of one status answer
    } families[] = {{"tsp650ii", "ESC ACK SOH", 9}, {"tm-m10", "DLE EOT 01", 1}, {"rp-f10", "GS r 03", 1}};
    struct split {
        const char *what;
        int         copies;
        // Piece sizes for an answer of len bytes; empty: one write.
        std::function<std::vector<size_t>(size_t)> sizes;
        bool        inside; // cuts inside an answer (not for one-byte answers)
    } splits[] = {
        {"each answer alone", 1, [](size_t) { return std::vector<size_t>{}; }, false},
        {"an answer cut in two", 1, [](size_t n) { return std::vector<size_t>{n / 2}; }, true},
        {"two in one write", 2, [](size_t) { return std::vector<size_t>{}; }, false},
        {"two, each alone", 2, [](size_t n) { return std::vector<size_t>{n}; }, false},
        {"two, cut inside the first", 2, [](size_t n) { return std::vector<size_t>{n / 2}; }, true},
        {"two, cut inside the second", 2, [](size_t n) { return std::vector<size_t>{n + n / 2}; }, true},
        {"three in one write", 3, [](size_t) { return std::vector<size_t>{}; }, false},
        {"three, cut inside each", 3, [](size_t n) { return std::vector<size_t>{n / 2, n, n}; }, true},
        {"three, a byte at a time", 3, [](size_t n) { return std::vector<size_t>(3 * n, 1); }, false},
    };
    for (const auto &f : families) {
        for (const auto &sp : splits) {
            if (sp.inside && f.len == 1)
                continue;
            SCOPED_TRACE(std::string(f.model) + ", " + sp.what);
            opened l(f.model, true);
            l.prn->set_drawer_kick(kick::opens_late, 5);
            l.prn->repeat_status(sp.copies, sp.sizes(f.len));
            auto a = l.drawer();
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
            EXPECT_EQ(val(a, "cashdrawer"), "open");
            EXPECT_EQ(val(a, "error"), "<none>");
            // Two asks before the kick; after it two checks shut (four
            // answers), the fifth answer shut and the sixth, the third
            // check's confirmation, open: that check runs again, open twice.
            EXPECT_EQ(l.prn->count(f.request), 10u);
        }
    }
}

// A drawer that stays shut is re-checked for one second, one check per
// pause (not as fast as the printer answers) and each lone answer taken a
// few byte times after it came, and then reported not open; the window is logged at its
// start and end only. The next operation gets a full second of its own.
TEST(EscDrawer, ShutDrawerRecheckedForOneSecond)
{
    opened l("tm-m10", true);
    l.prn->set_drawer_kick(kick::never);
    uint64_t t0 = M_event_testclock_now_ms();
    auto     a  = l.drawer();
    EXPECT_EQ(a.result, QX_RESULT_NOTOPEN);
    EXPECT_EQ(val(a, "cashdrawer"), "closed");
    EXPECT_FALSE(l.prn->drawer_open());
    // The checks before the window (before the kick, and the first after
    // it) and the window, which ends at the first check past its second.
    // A check asks twice, each lone answer taken once the line has been
    // quiet a few byte times.
    constexpr uint64_t ask   = ESC_REPLY_GAP_MS;
    constexpr uint64_t check = ESC_DRAWER_RECHECK_PAUSE_MS + 2 * ask;
    uint64_t           took  = M_event_testclock_now_ms() - t0;
    EXPECT_GE(took, static_cast<uint64_t>(ESC_DRAWER_RECHECK_MS + 4 * ask));
    EXPECT_LT(took, static_cast<uint64_t>(ESC_DRAWER_RECHECK_MS + 4 * ask + check));
    // The check before the kick, then one at the start of the window and
    // one after each pause, two requests each.
    size_t checks = l.prn->count("DLE EOT 01");
    EXPECT_GE(checks, 2 * (2 + ESC_DRAWER_RECHECK_MS / check));
    EXPECT_LE(checks, 2 * (3 + ESC_DRAWER_RECHECK_MS / check));
    std::string log = l.log();
    size_t      at  = log.find("Checking drawer status for 1s");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(log.find("Checking drawer status for 1s", at + 1), std::string::npos);
    EXPECT_EQ(log.find("Checking drawer status again"), std::string::npos);
    EXPECT_NE(log.find("Cash drawer still shut after"), std::string::npos);

    // The second operation: opens on the fifth check.
    l.prn->set_drawer_kick(kick::opens_late, 4);
    a = l.drawer();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "cashdrawer"), "open");
}

// Handheld printers have no drawer: refused, nothing sent.
TEST(EscDrawer, HandheldHasNoDrawer)
{
    for (const char *m : {"sm-s230i", "sm-t300i", "mp-b20", "mp-b30"}) {
        SCOPED_TRACE(m);
        opened l(m);
        auto   a = l.drawer();
        EXPECT_EQ(a.result, QX_RESULT_FUNCNOTSUPPORTED);
        EXPECT_EQ(val(a, "error"), "Printer has no cash drawer");
        l.settle();
        EXPECT_EQ(l.prn->received(), "");
    }
}

// The mPOP's reader: status, clear, then polls until a barcode comes, with
// a pause after each empty answer.
TEST(EscBarcode, MpopPollsUntilAScan)
{
    opened             l("mpop");
    esclane::testclock clk;
    l.prn->queue_scan("0123456789012\r\n", 3);
    recorder r;
    ASSERT_EQ(QX_dev_read_barcode(l.dev, recorder::cb, &r), QX_RESULT_SUCCESS);
    for (size_t polls = 1; polls <= 3; polls++) {
        ASSERT_TRUE(wait_count(*l.prn, "ESC GS B 32", polls));
        // Nothing more goes out until the pause is over.
        ASSERT_TRUE(l.delay_armed(ESC_BARCODE_POLL_PAUSE_MS));
        EXPECT_EQ(l.prn->barcode_polls(), polls);
        M_event_testclock_advance(ESC_BARCODE_POLL_PAUSE_MS);
    }
    auto a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "barcode"), "0123456789012");
    l.settle();
    const std::string want = "1B 1D 42 31 1B 1D 42 33 1B 1D 42 32 1B 1D 42 32 1B 1D 42 32 1B 1D 42 32 1B 1D 42 33";
    EXPECT_EQ(l.sent_until(want), want);
}

// A reader with nothing to give is polled at most once per pause: over a
// virtual second a bounded number of polls.
TEST(EscBarcode, PollRateIsBounded)
{
    opened             l("mpop");
    esclane::testclock clk;
    recorder           r;
    ASSERT_EQ(QX_dev_read_barcode(l.dev, recorder::cb, &r), QX_RESULT_SUCCESS);
    for (int i = 1; i <= 10; i++) {
        ASSERT_TRUE(wait_count(*l.prn, "ESC GS B 32", static_cast<size_t>(i)));
        ASSERT_TRUE(l.delay_armed(ESC_BARCODE_POLL_PAUSE_MS));
        M_event_testclock_advance(ESC_BARCODE_POLL_PAUSE_MS);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(l.prn->barcode_polls(), 11u);
    // The caller gives up: the scan queued afterwards is never taken.
    recorder c;
    ASSERT_EQ(QX_cancel(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
    auto a = lane::wait(r);
    EXPECT_NE(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(val(a, "barcode"), "<none>");
}

TEST(EscBarcode, ReplyCases)
{
    struct row {
        const char *what;
        bool        attached;
        std::string scan;
        QX_result_t result;
        const char *barcode, *error;
    } rows[] = {
        {"no reader", false, "", QX_RESULT_INVALIDUSE, "<none>", "Barcode reader not connected"},
        {"CR first", true, "\r123", QX_RESULT_SUCCESS, "", "<none>"},
        {"LF ends it", true, "ABC\nDEF", QX_RESULT_SUCCESS, "ABC", "<none>"},
        {"300 bytes", true, std::string(300, '7'), QX_RESULT_SUCCESS, nullptr, "<none>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        opened l("mpop");
        l.prn->set_reader_attached(r.attached);
        if (!r.scan.empty())
            l.prn->queue_scan(r.scan, 0);
        l.prn->split_next({3, 2, 1}, 10);
        auto a = l.barcode();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, "barcode"), r.barcode != nullptr ? r.barcode : std::string(255, '7'));
        EXPECT_EQ(val(a, "error"), r.error);
    }
}

// Epson and Seiko printers have no reader: refused, nothing sent.
TEST(EscBarcode, NoReaderOnEpsonOrSeiko)
{
    for (const char *m : {"tm-t20ii", "rp-f10"}) {
        SCOPED_TRACE(m);
        opened l(m);
        auto   a = l.barcode();
        EXPECT_EQ(a.result, QX_RESULT_FUNCNOTSUPPORTED);
        EXPECT_EQ(val(a, "barcode"), "<none>");
        l.settle();
        EXPECT_EQ(l.prn->received(), "");
    }
}

} // namespace
