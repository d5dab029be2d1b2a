// EPE reboot against the simulated terminal over loopback TCP, on the test
// clock: the notice and the restart request, the 15 s before the first
// reconnect, one attempt a second while the terminal boots, the open after
// the restart (sysinfo read again, the EMV configuration reloaded), a
// terminal that comes back upgraded, one that never comes back, and the
// reboot of a terminal without the stock forms.
#include "devices/drivers/support_epe_lane.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using epelane::lane;
using epelane::val;
using stub::answer;
using stub::recorder;

namespace {

using timer_field = M_event_timer_t *QX_dev_t::*;

// Time left on a timer of the handle once it runs; 0 when it did not start.
uint64_t armed(lane &l, timer_field which, int wait_ms = 10000)
{
    for (int i = 0; i < wait_ms / 2; i++) {
        uint64_t left = 0;
        stub::on_loop([&] {
            M_event_timer_t *t = l.dev->*which;
            if (t != nullptr && M_event_timer_get_status(t))
                left = M_event_timer_get_remaining_ms(t);
        });
        if (left != 0)
            return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

bool until(const std::function<bool()> &f, int wait_ms = 10000)
{
    for (int i = 0; i < wait_ms / 2; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

// Starts the reboot on the loop, as the flows do.
void reboot(lane &l, recorder &r)
{
    stub::on_loop([&] { EXPECT_EQ(QX_RESULT_SUCCESS, QX_dev_reboot(l.dev, recorder::cb, &r)); });
}

// Lets the reboot run to its answer, moving the test clock over each pause
// and reconnect wait; counts the reconnect waits jumped.
answer finish(lane &l, recorder &r, int *reconnects = nullptr)
{
    int n = 0;
    for (int i = 0; i < 20000 && r.copy().empty(); i++) {
        uint64_t left = 0;
        bool     rec  = false;
        stub::on_loop([&] {
            for (M_event_timer_t *t : {l.dev->delay_timer, l.dev->reconnect_timer}) {
                if (left == 0 && t != nullptr && M_event_timer_get_status(t)) {
                    left = M_event_timer_get_remaining_ms(t);
                    rec  = t == l.dev->reconnect_timer;
                }
            }
        });
        if (left != 0) {
            M_event_testclock_advance(left);
            n += rec ? 1 : 0;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (reconnects != nullptr)
        *reconnects = n;
    return lane::wait(r);
}

std::vector<std::string> targets_from(lane &l, size_t from)
{
    auto t = l.term->targets();
    return from < t.size() ? std::vector<std::string>(t.begin() + static_cast<long>(from), t.end())
                           : std::vector<std::string>{};
}

const char k_restart[] = "/cgi-bin/platform/restart?time=10";

} // namespace

// The whole reboot of a terminal that takes two attempts to come back.
TEST(EpeReboot, NoticeRestartWaitAndReopen)
{
    epelane::testclock clock;
    sim::epe_profile   prof;
    prof.restart_refusals = 2;
    lane l(prof);
    ASSERT_NE(nullptr, l.dev);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    size_t before = l.term->requests().size();

    recorder r;
    reboot(l, r);
    // The notice follows a short pause.
    ASSERT_EQ(50u, armed(l, &QX_dev_t::delay_timer));
    M_event_testclock_advance(50);
    ASSERT_TRUE(l.term->wait_requests(before + 3));
    auto reqs = l.term->requests();
    EXPECT_EQ("POST", reqs[before].method);
    EXPECT_EQ("/cgi-bin/variable/set", reqs[before].target);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<variable>\n"
              "  <set id=\"Message\">&quot;Rebooting&quot;</set>\n"
              "  <set id=\"DisplayTrans\">0</set>\n</variable>",
              reqs[before].body);
    EXPECT_EQ("/cgi-bin/page/show?path=pinpad%2FEMV_Wait.html", reqs[before + 1].target);
    EXPECT_EQ("GET", reqs[before + 2].method);
    EXPECT_EQ(k_restart, reqs[before + 2].target);

    // The line drops with the restart; the first attempt comes 15 s later,
    // not a millisecond earlier.
    ASSERT_EQ(15000u, armed(l, &QX_dev_t::reconnect_timer));
    M_event_testclock_advance(14999);
    EXPECT_EQ(1u, armed(l, &QX_dev_t::reconnect_timer));
    EXPECT_EQ(0, l.term->refused());
    M_event_testclock_advance(1);
    ASSERT_TRUE(until([&] { return l.term->refused() == 1; })) << l.log();

    // While the terminal boots, one attempt a second.
    ASSERT_EQ(1000u, armed(l, &QX_dev_t::reconnect_timer));
    M_event_testclock_advance(1000);
    ASSERT_TRUE(until([&] { return l.term->refused() == 2; })) << l.log();
    ASSERT_EQ(1000u, armed(l, &QX_dev_t::reconnect_timer));
    EXPECT_TRUE(r.copy().empty());
    M_event_testclock_advance(1000);

    // Back: the open after the restart reads sysinfo again, then reloads the
    // EMV configuration (the merchant's image stays, so no second restart).
    int  more = 0;
    auto done = finish(l, r, &more);
    EXPECT_EQ(QX_RESULT_SUCCESS, done.result) << val(done, "error") << l.log();
    EXPECT_EQ(0, more);
    EXPECT_EQ("<none>", val(done, "serialnum_previous"));
    EXPECT_EQ("EQ1000001", l.info("serialnum"));
    EXPECT_EQ(2, l.term->connections());
    EXPECT_EQ(2, l.term->refused());
    const std::vector<std::string> after = {
        "/cgi-bin/payment/clear",
        "/cgi-bin/page/event?timeout=0",
        "/cgi-bin/variable/delete?Message&BottomMessage&BottomMessageOn&dollarAmount&form.Title&PromptNum&"
        "NumberTemplate&LanguageCode",
        "/cgi-bin/page/show?path=pinpad%2Fstock_Welcome.html",
        "/cgi-bin/platform/sysinfo",
        "/cgi-bin/platform/date/get",
        "/cgi-bin/platform/key",
        "/cgi-bin/file/get?path=pinpad%2Ffiles%2FCardRanges.xml",
        "/cgi-bin/file/get?path=pinpad%2Ffiles%2FWhiteList.xml",
        "/cgi-bin/file/get?path=pinpad%2Ffiles%2FEMV_CONF.XML",
        "/cgi-bin/package/clear",
        "/cgi-bin/file/put?path=pinpad%2Ffiles%2FEMV_CAPK.XML",
        "/cgi-bin/file/put?path=pinpad%2Ffiles%2FCardRanges.xml",
        "/cgi-bin/file/get?path=pinpad%2Ffiles%2FEMV_CONF.XML",
        "/cgi-bin/file/put?path=pinpad%2Ffiles%2FEMV_CONF.XML",
        "/cgi-bin/file/get?path=pinpad%2Ffiles%2FWelcome.png",
    };
    EXPECT_EQ(after, targets_from(l, before + 3)) << l.log();
    reqs = l.term->requests();
    for (size_t i = before + 3; i < reqs.size(); i++)
        EXPECT_EQ(2, reqs[i].conn) << reqs[i].target;
}
