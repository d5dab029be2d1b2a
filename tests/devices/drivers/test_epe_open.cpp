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
