// RBA and UPP open, reset, close, reboot, heartbeat and swap check against
// the simulated terminal over loopback TCP.
#include "devices/drivers/support_rba_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace {

using rbalane::lane;
using rbalane::val;
using stub::recorder;
using sim::rba_profile;

const std::string FS = "\x1c";
const std::string GS = "\x1d";

size_t count(const std::vector<std::string> &v, const std::string &m) { return std::count(v.begin(), v.end(), m); }

bool has_prefix(const std::vector<std::string> &v, const std::string &p)
{
    return std::any_of(v.begin(), v.end(), [&](const std::string &s) { return s.rfind(p, 0) == 0; });
}

TEST(RbaOpen, FirstOpenReadsTheUnitThenReopenChecksTheSerial)
{
    for (bool upp : {false, true}) {
        SCOPED_TRACE(upp ? "UPP" : "RBA");
        rba_profile prof = upp ? rba_profile::make_upp("L5000", 80010) : rba_profile::make_rba("iSC250", 230004);
        prof.encryption  = 7;
        lane l(prof);
        ASSERT_NE(l.dev, nullptr);
        auto a = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto first = l.sent();
        // Firmware not yet known: the reset goes out at once.
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first[0], upp ? "11." : "00.0000");
        EXPECT_EQ(count(first, "07."), 1u);
        EXPECT_TRUE(has_prefix(first, "61.91" + GS + "1"));
        EXPECT_EQ(count(first, "15.8"), 1u); // pole cleared
        EXPECT_EQ(l.info("device_appver"), upp ? "080010" : "230004");
        EXPECT_EQ(l.info("device_encryption"), "Lumifrayte");
        EXPECT_EQ(l.info("device_reboot_time"), "03:30");
        EXPECT_EQ(l.info("serialnum"), "12345678");
        EXPECT_EQ(l.info("pole_lines"), "5");
        EXPECT_EQ(l.priv().opened, 1);
        EXPECT_EQ(l.priv().enc_type, 2);

        ASSERT_TRUE(l.close());
        size_t before = l.sent().size();
        a             = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto again = l.sent();
        std::vector<std::string> second(again.begin() + static_cast<long>(before), again.end());
        // Firmware now known (>= 210000 on RBA): status first, idle: no reset.
        EXPECT_EQ(second[0], "11.");
        EXPECT_EQ(count(second, "00.0000"), 0u);
        EXPECT_EQ(count(second, "07."), 0u);
        EXPECT_EQ(count(second, "61.4" + GS + "10" + FS), 1u);
    }
}

// The open-time reset by firmware and terminal status (the second open, when
// the firmware is known).
TEST(RbaOpen, ResetAtOpenByFirmwareAndStatus)
{
    struct row {
        uint32_t    firmware;
        const char *status;
        bool        asks_status;
        bool        resets;
    } rows[] = {
        {209999, "00", false, true}, {210000, "00", true, false}, {210000, "15", true, false},
        {210000, "99", true, false}, {210000, "01", true, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.firmware) + " status " + r.status);
        rba_profile prof = rba_profile::make_rba("iSC250", r.firmware);
        // Minor and patch above 9 need the terminal's letters.
        prof.firmware_text = r.firmware == 209999 ? "20\x8a\x8a" : "2100";
        prof.firmware_text = r.firmware == 209999 ? std::string("20") + char(99 + 55) + char(99 + 55) : "2100";
        lane l(prof);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        EXPECT_EQ(l.priv().firmware, r.firmware);
        ASSERT_TRUE(l.close());
        l.term->set_status(r.status);
        size_t from = l.sent().size();
        auto   a    = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto s2 = l.sent_since(from);
        ASSERT_FALSE(s2.empty());
        EXPECT_EQ(s2[0], r.asks_status ? "11." : "00.0000");
        EXPECT_EQ(count(s2, "00.0000"), r.resets ? 1u : 0u);
    }
}

// A terminal that acknowledges the reset but never answers it: the reset
// ends 500 ms after the ACK and the open goes on.
TEST(RbaOpen, AcknowledgedResetWithoutReplyEndsAfterHalfASecond)
{
    rbalane::testclock clk;
    lane               l(rba_profile::make_rba("iSC250", 230004));
    l.term->set_reset_reply(sim::rba_terminal::reset_reply::ack_only);
    recorder r;
    l.open_async(r);
    ASSERT_TRUE(l.wait_sent(1));
    EXPECT_EQ(l.sent()[0], "00.0000");
    ASSERT_TRUE(l.delay_armed(500));
    M_event_testclock_advance(499);
    stub::on_loop([] {});
    EXPECT_EQ(l.sent().size(), 1u);
    M_event_testclock_advance(1);
    ASSERT_TRUE(l.wait_sent(2));
    EXPECT_EQ(l.sent()[1], "07.");
    // Storing the serial is skipped (it matches); no further reset is due.
    auto a = rbalane::lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    l.term->set_reset_reply(sim::rba_terminal::reset_reply::answered);
}

// A terminal that answers nothing: the open ends with TIMEOUT at 5000 ms.
TEST(RbaOpen, SilentTerminalTimesOutTheOpen)
{
    rbalane::testclock clk;
    lane               l(rba_profile::make_rba("iSC250", 230004));
    l.term->peer().silence(true);
    recorder r;
    l.open_async(r);
    ASSERT_TRUE(l.term->peer().wait_for_frames(1, 5000));
    ASSERT_TRUE(l.delay_armed(5000));
    M_event_testclock_advance(4999);
    stub::on_loop([] {});
    EXPECT_TRUE(r.copy().empty());
    M_event_testclock_advance(1);
    // The reset failed; its check-and-reset clean-up then has its own waits.
    for (int i = 0; i < 100 && r.copy().empty(); i++) {
        stub::on_loop([] {});
        M_event_testclock_advance(1000);
    }
    auto a = rbalane::lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    l.term->peer().silence(false);
}

// The swap check of a re-open: the stored serial against the terminal's,
// right-justified in 8 characters.
TEST(RbaOpen, ReopenSwapCheck)
{
    struct row {
        const char *what;
        const char *serial;     // at the first open
        const char *swapped_to; // unit behind the link at the second open, or none
        QX_result_t result;
    } rows[] = {
        {"same unit", "12345678", nullptr, QX_RESULT_SUCCESS},
        {"short serial", "123", nullptr, QX_RESULT_SUCCESS},
        {"long serial", "9912345678", nullptr, QX_RESULT_SUCCESS},
        {"new unit", "12345678", "87654321", QX_RESULT_DEVICE_SWAPPED},
    };
    rbalane::testclock clk;
    for (const auto &r : rows) {
        for (bool upp : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (upp ? " UPP" : " RBA"));
            rba_profile prof = upp ? rba_profile::make_upp("L5000", 80010) : rba_profile::make_rba("iSC250", 230004);
            prof.serial      = r.serial;
            prof.variables["4.10"] = r.serial;
            lane l(prof);
            ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
            ASSERT_TRUE(l.close());
            if (r.swapped_to != nullptr)
                l.term->swap_unit(r.swapped_to);
            recorder o;
            l.open_async(o);
            auto a = l.wait_advancing_delays(o);
            EXPECT_EQ(a.result, r.result) << val(a, "error");
            if (r.swapped_to != nullptr) {
                EXPECT_EQ(val(a, "error"), "Device swapped");
                EXPECT_EQ(val(a, "serialnum_previous"), r.serial);
                EXPECT_EQ(val(a, "serialnum"), r.swapped_to);
                EXPECT_EQ(l.info("serialnum"), r.swapped_to);
            }
        }
    }
}

// A 61 answer of the swap check that cannot be read ends the open with a
// failure, never as the same terminal.
TEST(RbaOpen, UnreadableSwapCheckAnswerFailsTheOpen)
{
    rbalane::testclock clk;
    lane               l(rba_profile::make_rba("iSC250", 230004));
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    ASSERT_TRUE(l.close());
    l.term->script_reply(61, {"61.9"});
    recorder o;
    l.open_async(o);
    auto a = l.wait_advancing_delays(o);
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "Could not read the stored serial number");
    EXPECT_EQ(val(a, "serialnum"), "12345678");
}

// A reset answered by a stray EMV message waits at most 90 s for its reply.
TEST(RbaOpen, ResetAfterStrayEmvMessageIsBounded)
{
    rbalane::testclock clk;
    // UPP: an idle terminal needs no reset at open. The stored serial differs:
    // it is stored, then the terminal reset, which answers with a 33 message
    // and never with its reply.
    rba_profile prof       = rba_profile::make_upp("L5000", 80010);
    prof.variables["4.10"] = "00000001";
    lane l(prof);
    l.term->script_reply(60, {"60.2", "33.02.0000"});
    l.term->script_reply(0, {});
    recorder r;
    l.open_async(r);
    ASSERT_TRUE(l.wait_sent(5)); // 11, 07, 61, 60, 00
    EXPECT_EQ(l.sent()[4], "00.0000");
    // The 90 s wait starts once the 33 message is in.
    for (int i = 0; i < 10000; i++) {
        uint64_t left = 0;
        bool     unacked = false;
        stub::on_loop([&] {
            left = M_event_timer_get_status(l.dev->timeout_timer) ? M_event_timer_get_remaining_ms(l.dev->timeout_timer) : 0;
            // The reset must be acknowledged before the clock jumps, or
            // the jump would run the resend timer too.
            auto *fan = static_cast<QX_messaging_fan_t *>(l.dev->messaging);
            unacked   = fan->resend_timer != nullptr && M_event_timer_get_status(fan->resend_timer);
        });
        if (left > 5000 && !unacked)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    M_event_testclock_advance(89999);
    stub::on_loop([] {});
    EXPECT_TRUE(r.copy().empty());
    M_event_testclock_advance(1);
    // The open's clean-up resets the terminal (answered this time).
    auto a = l.wait_advancing_delays(r);
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(l.sent().back(), "00.0000");
}

TEST(RbaOpen, HeartbeatCloseAndReboot)
{
    rbalane::testclock clk;
    lane               l(rba_profile::make_rba("iPP350", 230004));
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t from = l.sent().size();
    recorder hb;
    ASSERT_EQ(QX_dev_heartbeat(l.dev, recorder::cb, &hb), QX_RESULT_SUCCESS);
    EXPECT_EQ(rbalane::lane::wait(hb).result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.sent_since(from), (std::vector<std::string>{"11."}));

    // Reboot: "REBOOTING", 2000 ms, then "97." (the terminal only ACKs).
    from = l.sent().size();
    recorder rb;
    l.run_op_async(11, [](QX_dev_t *d) { return d->funcs.reboot(d); }, rb);
    ASSERT_TRUE(l.wait_sent(from + 1));
    EXPECT_EQ(l.sent_since(from)[0], "24.MSG.K3Z" + FS + "TPROMPTLINE1,REBOOTING");
    ASSERT_TRUE(l.delay_armed(2000));
    M_event_testclock_advance(1999);
    stub::on_loop([] {});
    EXPECT_EQ(l.sent_since(from).size(), 1u);
    M_event_testclock_advance(1);
    auto a = rbalane::lane::wait(rb);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(l.sent_since(from).back(), "97.");
}

TEST(RbaOpen, CloseClearsThePoleChecksTheCardAndResets)
{
    lane l(rba_profile::make_rba("iPP350", 230004));
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t from = l.sent().size();
    ASSERT_TRUE(l.close());
    // The removal poll finds no card, then the forced reset.
    EXPECT_EQ(l.sent_since(from),
              (std::vector<std::string>{"15.8", "33.01.0000\x1c\x1c\x1c\x1c", "00.0000"}));
}

} // namespace
