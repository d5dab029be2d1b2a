// EPE reboot against the simulated terminal over loopback TCP, on the test
// clock: the notice and the restart request, the 15 s before the first
// reconnect, one attempt a second while the terminal boots, the open after
// the restart (sysinfo read again, the EMV configuration reloaded), a
// terminal that comes back upgraded, one that never comes back, the reboot
// of a terminal without the stock forms, a restart that takes the line
// before its answer, a reboot over TLS, the open after a swap, a notice or
// restart the terminal refuses, and a terminal that dials in to the device
// server and dials back in after its restart.
#include "devices/drivers/support_epe_lane.hpp"
#include "quarnix/tls/tls_harness.hpp"

#include <zorvane/qx_ipserver.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using epelane::lane;
using epelane::until;
using epelane::val;
using stub::answer;
using stub::recorder;

namespace {

const bool k_ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;

using timer_field = M_event_timer_t *QX_dev_t::*;

// Time left on a timer of the handle once it runs; 0 when it did not start.
uint64_t armed(lane &l, timer_field which, int wait_ms = 60000)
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

// Starts the reboot on the loop, as the flows do.
void reboot(lane &l, recorder &r)
{
    stub::on_loop([&] { EXPECT_EQ(QX_RESULT_SUCCESS, QX_dev_reboot(l.dev, recorder::cb, &r)); });
}

// Lets the reboot run to its answer, moving the test clock over each pause
// and reconnect wait; counts the reconnect waits jumped.
answer finish(lane &l, recorder &r, int *reconnects = nullptr)
{
    int        n        = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (r.copy().empty() && std::chrono::steady_clock::now() < deadline) {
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

// A terminal that comes back from its restart with a new platform and
// without the stock forms: the open after the restart reads it afresh, and
// the reload already takes the new platform's file directory.
TEST(EpeReboot, TerminalBackUpgradedIsReadAfresh)
{
    epelane::testclock clock;
    sim::epe_profile   prof;
    prof.platform_version = "1.9.9";
    prof.apps             = {{"desktop", "1.4.0"}, {"payment", "2.3.1"}, {"pinpad", "1.22.0"}, {"Stock62", "6.2.1"}};
    prof.platform_after_restart = "2.13.0";
    prof.apps_after_restart     = std::map<std::string, std::string>{
        {"desktop", "1.4.0"}, {"payment", "2.3.1"}, {"pinpad", "1.23.0"}};
    lane l(prof);
    ASSERT_NE(nullptr, l.dev);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    EXPECT_EQ("desktop_1.4.0,payment_2.3.1,pinpad_1.22.0,Stock62_6.2.1", l.info("apps_installed"));
    EXPECT_EQ("<none>", l.info("expresspay4"));
    size_t before = l.term->requests().size();

    recorder r;
    reboot(l, r);
    auto done = finish(l, r);
    EXPECT_EQ(QX_RESULT_SUCCESS, done.result) << val(done, "error") << l.log();
    EXPECT_EQ("2.13.0", l.info("device_appver"));
    EXPECT_EQ("YES", l.info("expresspay4"));
    EXPECT_EQ("desktop_1.4.0,payment_2.3.1,pinpad_1.23.0", l.info("apps_installed"));
    EXPECT_EQ("<none>", l.info("apps_missing"));

    // The notice went to the stock forms' terminal; the reload looked for
    // the welcome image where the new platform keeps it.
    auto t = targets_from(l, before);
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ("/cgi-bin/page/show?path=pinpad%2FEMV_Wait.html", t[1]);
    EXPECT_EQ(k_restart, t[2]);
    EXPECT_EQ("/cgi-bin/file/get?path=pinpad%2Ffiles%2FWelcome.png", t.back());
    EXPECT_EQ(1, std::count(t.begin(), t.end(), "/cgi-bin/platform/sysinfo"));
}

// Without the stock forms on an old platform there is no notice: the
// restart is the first request, and the reboot still ends SUCCESS.
TEST(EpeReboot, NoNoticeWithoutStockForms)
{
    epelane::testclock clock;
    sim::epe_profile   prof;
    prof.platform_version = "1.9.9";
    lane l(prof);
    ASSERT_NE(nullptr, l.dev);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    ASSERT_EQ("Stock62", l.info("apps_missing"));
    size_t before = l.term->requests().size();

    recorder r;
    reboot(l, r);
    ASSERT_TRUE(l.term->wait_requests(before + 1));
    EXPECT_EQ(k_restart, l.term->requests()[before].target);
    auto done = finish(l, r);
    EXPECT_EQ(QX_RESULT_SUCCESS, done.result) << val(done, "error") << l.log();
    auto t = targets_from(l, before);
    EXPECT_EQ(0, std::count(t.begin(), t.end(), "/cgi-bin/variable/set"));
    EXPECT_EQ("/cgi-bin/file/get?path=Stock62%2Ffiles%2FWelcome.png", t.back());
    EXPECT_EQ(2, l.term->connections());
}

// A terminal that never comes back: an attempt a second after the first
// wait, 601 in all, then TIMEOUT with the reconnect time-out text.
TEST(EpeReboot, TerminalNeverBackTimesOut)
{
    epelane::testclock clock;
    sim::epe_profile   prof;
    prof.restart_refusals = -1;
    lane l(prof);
    ASSERT_NE(nullptr, l.dev);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    recorder r;
    reboot(l, r);
    int  waits = 0;
    auto done  = finish(l, r, &waits);
    EXPECT_EQ(QX_RESULT_TIMEOUT, done.result) << l.log();
    EXPECT_EQ(0u, val(done, "error").rfind("Reconnect timeout", 0)) << val(done, "error");
    EXPECT_EQ(602, waits);
    EXPECT_EQ(601, l.term->refused());
    EXPECT_EQ(1, l.term->connections());
}

// The terminal restarts at once, taking the line before it answers: the
// reboot goes on as after an answer.
TEST(EpeReboot, RestartTakesTheLineBeforeItsAnswer)
{
    epelane::testclock clock;
    lane               l;
    ASSERT_NE(nullptr, l.dev);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    sim::epe_fault gone;
    gone.match = "platform/restart";
    gone.drop  = true;
    l.term->script(gone);

    recorder r;
    reboot(l, r);
    int  waits = 0;
    auto done  = finish(l, r, &waits);
    EXPECT_EQ(QX_RESULT_SUCCESS, done.result) << val(done, "error") << l.log();
    EXPECT_EQ(1, waits);
    EXPECT_EQ(2, l.term->connections());
    EXPECT_EQ("/cgi-bin/file/get?path=pinpad%2Ffiles%2FWelcome.png", l.term->targets().back());
}

// Over TLS with full verification: the reconnects after the restart are
// new TLS sessions, the first closed while the terminal boots.
TEST(EpeReboot, OverTls)
{
    ASSERT_TRUE(k_ssl_ready);
    tlstest::pki pki;
    pki.setup();
    X509       *leaf = pki.leaf({"epe", "IP:127.0.0.1"});
    std::string crt  = pki.write("epe.pem", tlstest::pem_of(leaf));
    X509_free(leaf);
    ASSERT_TRUE(QX_dev_tls_set_trust((pki.dir + "/ca.pem").c_str(), nullptr, M_TLS_VERIFY_FULL));
    {
        epelane::testclock clock;
        sim::epe_profile   prof;
        prof.restart_refusals = 1;
        lane l(prof, crt, pki.dir + "/leaf.key");
        ASSERT_NE(nullptr, l.dev);
        auto a = l.open();
        ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error") << l.log();
        size_t before = l.term->requests().size();

        recorder r;
        reboot(l, r);
        int  waits = 0;
        auto done  = finish(l, r, &waits);
        EXPECT_EQ(QX_RESULT_SUCCESS, done.result) << val(done, "error") << l.log();
        EXPECT_EQ(2, waits);
        EXPECT_EQ(1, l.term->refused());
        EXPECT_EQ(2, l.term->connections());
        auto t = targets_from(l, before);
        EXPECT_EQ(1, std::count(t.begin(), t.end(), k_restart));
        EXPECT_EQ(1, std::count(t.begin(), t.end(), "/cgi-bin/platform/sysinfo"));
    }
    QX_dev_tls_set_trust(nullptr, nullptr, M_TLS_VERIFY_FULL);
    pki.teardown();
}

// After a reboot that ended DEVICE_SWAPPED the handle is closed; the next
// open takes the new terminal as it is, with no second swap.
TEST(EpeReboot, SwappedTerminalOpensAfterwards)
{
    epelane::testclock clock;
    sim::epe_profile   prof;
    prof.serial_after_restart = "EQ2000002";
    lane l(prof);
    ASSERT_NE(nullptr, l.dev);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    recorder r;
    reboot(l, r);
    auto done = finish(l, r);
    ASSERT_EQ(QX_RESULT_DEVICE_SWAPPED, done.result) << val(done, "error");
    size_t before = l.term->requests().size();
    auto   a      = l.open();
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error") << l.log();
    EXPECT_EQ("<none>", val(a, "serialnum_previous"));
    EXPECT_EQ("EQ2000002", l.info("serialnum"));
    auto t = targets_from(l, before);
    EXPECT_EQ(0, std::count(t.begin(), t.end(), "/cgi-bin/platform/sysinfo"));
}

// The terminal refuses the notice, or the restart itself: the reboot ends
// with that failure at once, with no wait for a reconnect.
TEST(EpeReboot, RefusedNoticeOrRestartEndsTheReboot)
{
    sim::epe_fault notice;
    notice.match        = "page/show";
    notice.replace      = true;
    notice.content_type = "text/plain";
    notice.body         = "1";
    sim::epe_fault restart;
    restart.match  = "platform/restart";
    restart.status = 500;
    struct {
        const char    *what;
        sim::epe_fault fault;
        QX_result_t    code;
        const char    *error;
        long           restarts;
    } cases[] = {
        {"notice", notice, QX_RESULT_DEVICE_ERROR, "display msg request failed", 0},
        {"restart", restart, QX_RESULT_GENERICFAIL,
         "Failed to receive reboot response: http error: (500) Internal Server Error", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        epelane::testclock clock;
        lane               l;
        ASSERT_NE(nullptr, l.dev);
        ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
        l.term->script(c.fault);
        size_t before = l.term->requests().size();

        recorder r;
        reboot(l, r);
        int  waits = 0;
        auto done  = finish(l, r, &waits);
        EXPECT_EQ(c.code, done.result) << l.log();
        EXPECT_EQ(c.error, val(done, "error"));
        auto t = targets_from(l, before);
        EXPECT_EQ(c.restarts, std::count(t.begin(), t.end(), k_restart));
        EXPECT_EQ(0, waits);
        EXPECT_EQ(1, l.term->connections());
        // The handle stays open for the next operation.
        auto h = l.run_op(8, [](QX_dev_t *d) { return d->funcs.heartbeat(d); });
        EXPECT_EQ(QX_RESULT_SUCCESS, h.result) << val(h, "error");
    }
}

namespace {

// Lines the device server reports: where it listens, the terminals it
// opened (serial numbers).
struct server_log {
    std::mutex               mu;
    std::vector<std::string> listen, opened;
};
server_log &SL()
{
    static server_log s;
    return s;
}

} // namespace

// A terminal that dials in to the device server: after its restart it dials
// in again, and the reboot's reconnect takes the new connection by its
// serial number and reopens it there.
TEST(EpeReboot, DialInTerminalDialsBackIn)
{
    epelane::testclock clock;
    stub::loop();
    QX_dev_epe_register();
    {
        std::lock_guard<std::mutex> g(SL().mu);
        SL().listen.clear();
        SL().opened.clear();
    }
    QX_ipserver_register_log_conn(
        [](M_io_t *, const char *m) {
            std::lock_guard<std::mutex> g(SL().mu);
            SL().listen.emplace_back(m != nullptr ? m : "");
        },
        nullptr, nullptr, nullptr);
    QX_ipserver_register_device_opened([](QX_ipclient_t *, const char *, uint16_t, int32_t, const char *serial) {
        std::lock_guard<std::mutex> g(SL().mu);
        SL().opened.emplace_back(serial != nullptr ? serial : "");
    });
    auto opened = [] {
        std::lock_guard<std::mutex> g(SL().mu);
        return SL().opened.size();
    };
    char err[256] = "";
    bool ok       = false;
    stub::on_loop([&] { ok = QX_ipserver_start(QX_EPE_DEV_TYPE, 0, 2, err, sizeof(err)); });
    ASSERT_TRUE(ok) << err;
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> g(SL().mu);
        ASSERT_FALSE(SL().listen.empty());
        port = static_cast<uint16_t>(std::stoi(SL().listen.back().substr(SL().listen.back().rfind(' ') + 1)));
    }
    {
        sim::epe_dial d;
        d.port = port;
        sim::epe_terminal term({}, d);
        term.start();
        ASSERT_TRUE(until([&] { return opened() == 1; })) << "the terminal was not opened by the server";

        QX_dev_t *dev = QX_create(QX_CONN_IPCLIENT, QX_EPE_DEV_TYPE, "EQ1000001", nullptr, 0);
        ASSERT_NE(nullptr, dev);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
        recorder o;
        ASSERT_EQ(QX_RESULT_SUCCESS, QX_open(dev, recorder::cb, &o, nullptr, 0));
        ASSERT_TRUE(o.wait(1, 120000));
        ASSERT_EQ(QX_RESULT_SUCCESS, o.copy()[0].result) << val(o.copy()[0], "error");
        size_t before = term.requests().size();

        recorder r;
        stub::on_loop([&] { EXPECT_EQ(QX_RESULT_SUCCESS, QX_dev_reboot(dev, recorder::cb, &r)); });
        // The notice's pause, then the restart; the terminal dials in again
        // and the server opens it before the reconnect wait is over.
        int  jumps = 0;
        bool back  = false;
        for (int i = 0; i < 20000 && r.copy().empty(); i++) {
            uint64_t left = 0;
            bool     rec  = false;
            stub::on_loop([&] {
                for (M_event_timer_t *t : {dev->delay_timer, dev->reconnect_timer}) {
                    if (left == 0 && t != nullptr && M_event_timer_get_status(t)) {
                        left = M_event_timer_get_remaining_ms(t);
                        rec  = t == dev->reconnect_timer;
                    }
                }
            });
            if (left != 0 && (!rec || back)) {
                M_event_testclock_advance(left);
                jumps++;
            } else {
                back = back || opened() == 2;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_TRUE(r.wait(1, 120000));
        auto done = r.copy()[0];
        std::string log;
        stub::on_loop([&] {
            char *t = QX_dev_logging_get_buffer(dev);
            log     = t != nullptr ? t : "";
            M_free(t);
        });
        EXPECT_EQ(QX_RESULT_SUCCESS, done.result) << val(done, "error") << log;
        EXPECT_EQ(2u, opened());
        auto reqs = term.requests();
        std::vector<std::string> t;
        for (size_t i = before; i < reqs.size(); i++)
            t.push_back(reqs[i].target);
        EXPECT_EQ(1, std::count(t.begin(), t.end(), k_restart));
        // The server's open of the new connection and the reboot's own open
        // both read the terminal afresh.
        EXPECT_EQ(2, std::count(t.begin(), t.end(), "/cgi-bin/platform/sysinfo"));
        EXPECT_EQ("/cgi-bin/file/get?path=pinpad%2Ffiles%2FWelcome.png", t.back());

        recorder dr;
        if (QX_destroy(dev, recorder::cb, &dr))
            dr.wait(1, 60000);
        stub::on_loop([] {});
        term.stop();
    }
    stub::on_loop([] { QX_ipserver_stop_all(); });
    for (int i = 0; i < 3; i++)
        stub::on_loop([] {});
    QX_ipserver_register_log_conn(nullptr, nullptr, nullptr, nullptr);
    QX_ipserver_register_device_opened(nullptr);
}
