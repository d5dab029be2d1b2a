// The EPE open and device flows against the simulated terminal over
// loopback TCP: the requests in order, what the open learns, a second open,
// a swapped terminal after a reboot, versions, applications and the device
// operations (print, clock, credentials, heartbeat).
#include "devices/drivers/support_epe_lane.hpp"

#include <gtest/gtest.h>

using epelane::lane;
using epelane::val;
using stub::recorder;

namespace {

const std::vector<std::string> k_reset_new = {
    "/cgi-bin/payment/clear",
    "/cgi-bin/page/event?timeout=0",
    "/cgi-bin/variable/delete?Message&BottomMessage&BottomMessageOn&dollarAmount&form.Title&PromptNum&NumberTemplate&"
    "LanguageCode",
    "/cgi-bin/page/show?path=pinpad%2Fstock_Welcome.html",
};

// The first open knows no applications yet: its reset neither cancels a
// payment nor shows the idle screen.
std::vector<std::string> open_targets(bool sysinfo)
{
    std::vector<std::string> t = sysinfo ? std::vector<std::string>{k_reset_new[1], k_reset_new[2]} : k_reset_new;
    if (sysinfo)
        t.push_back("/cgi-bin/platform/sysinfo");
    for (const char *s : {"/cgi-bin/platform/date/get", "/cgi-bin/platform/key",
                          "/cgi-bin/file/get?path=pinpad%2Ffiles%2FCardRanges.xml",
                          "/cgi-bin/file/get?path=pinpad%2Ffiles%2FWhiteList.xml",
                          "/cgi-bin/file/get?path=pinpad%2Ffiles%2FEMV_CONF.XML"})
        t.push_back(s);
    return t;
}

} // namespace

TEST(EpeOpen, OpenReadsTheTerminalAndASecondOpenSkipsSysinfo)
{
    lane l;
    ASSERT_NE(nullptr, l.dev);
    auto a = l.open();
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error") << l.log();
    EXPECT_EQ(open_targets(true), l.term->targets());
    EXPECT_EQ("Equinox", l.info("device_manuf"));
    EXPECT_EQ("Equinox Payment Engine", l.info("device_app"));
    EXPECT_EQ("EQ1000001", l.info("serialnum"));
    EXPECT_EQ("LUXE6000 (prod)", l.info("device_model"));
    EXPECT_EQ("production", l.info("device_mode"));
    EXPECT_EQ("2.13.0", l.info("device_appver"));
    EXPECT_EQ("4.1.7", l.info("device_fwver"));
    EXPECT_EQ("L2-7.2", l.info("device_kernver"));
    EXPECT_EQ("YES", l.info("expresspay4"));
    EXPECT_EQ("desktop_1.4.0,payment_2.3.1,pinpad_1.22.0", l.info("apps_installed"));
    EXPECT_EQ("<none>", l.info("apps_missing"));
    EXPECT_EQ("2026-12-15 10:00:00", l.info("device_time"));
    EXPECT_EQ("DUKPT data encryption", l.info("key_slot_1"));
    EXPECT_EQ("custom", l.info("p2pe_whitelist"));
    EXPECT_EQ("LID-42", l.info("loadid"));
    EXPECT_EQ("32", l.info("line_len"));

    // Every request carries the keep-alive headers and the terminal's host.
    auto reqs = l.term->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ("Keep-Alive", reqs[0].headers["connection"]);
    EXPECT_EQ("identity", reqs[0].headers["accept-encoding"]);
    EXPECT_EQ("127.0.0.1:" + std::to_string(l.term->port()), reqs[0].headers["host"]);
    EXPECT_EQ(1, l.term->connections());

    // Closed (the reset again) and opened again: no second sysinfo.
    recorder c;
    ASSERT_TRUE(QX_close(l.dev, recorder::cb, &c));
    EXPECT_EQ(QX_RESULT_SUCCESS, lane::wait(c).result);
    auto   closed = l.term->targets();
    size_t before = closed.size();
    ASSERT_GE(before, 4u);
    EXPECT_EQ(k_reset_new, std::vector<std::string>(closed.end() - 4, closed.end()));
    a = l.open();
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    auto all = l.term->targets();
    EXPECT_EQ(open_targets(false), std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()));
}

// A reboot whose terminal comes back with another serial number: the open
// after the reboot reads sysinfo again and ends the reboot DEVICE_SWAPPED
// with both numbers in the result and the new one stored. The swap is not
// retried away: one connection for the open, one after the restart.
TEST(EpeOpen, RebootOntoASwappedTerminalEndsDeviceSwapped)
{
    epelane::testclock clock;
    sim::epe_profile   prof;
    prof.serial_after_restart = "EQ2000002";
    lane l(prof);
    ASSERT_NE(nullptr, l.dev);
    auto a = l.open();
    ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    ASSERT_EQ("EQ1000001", l.info("serialnum"));

    recorder r;
    stub::on_loop([&] { EXPECT_EQ(QX_RESULT_SUCCESS, QX_dev_reboot(l.dev, recorder::cb, &r)); });
    // Each time the flow waits on a timer (the short pause before the
    // reboot notice, the 15 s after the restart, then the retry delay), the
    // test clock jumps to it; until the caller has its answer, a few rounds.
    auto timer_left = [&] {
        uint64_t left = 0;
        stub::on_loop([&] {
            for (M_event_timer_t *t : {l.dev->delay_timer, l.dev->reconnect_timer})
                if (left == 0 && t != nullptr && M_event_timer_get_status(t))
                    left = M_event_timer_get_remaining_ms(t);
        });
        return left;
    };
    int jumps = 0;
    for (int i = 0; i < 10000 && r.copy().empty() && jumps < 6; i++) {
        uint64_t left = timer_left();
        if (left != 0) {
            M_event_testclock_advance(left);
            jumps++;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ASSERT_GE(jumps, 1) << l.log();
    auto done = lane::wait(r);
    EXPECT_EQ(QX_RESULT_DEVICE_SWAPPED, done.result) << val(done, "error") << l.log();
    EXPECT_EQ("Device swapped!", val(done, "error"));
    EXPECT_EQ("EQ1000001", val(done, "serialnum_previous"));
    EXPECT_EQ("EQ2000002", val(done, "serialnum"));
    EXPECT_EQ("EQ2000002", l.info("serialnum"));

    size_t sysinfo = 0;
    for (const auto &t : l.term->targets())
        sysinfo += t == "/cgi-bin/platform/sysinfo" ? 1 : 0;
    EXPECT_EQ(2u, sysinfo);
    EXPECT_EQ(2, l.term->connections());
}
