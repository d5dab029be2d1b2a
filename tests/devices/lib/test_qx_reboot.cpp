// Reboot and reconnect against real devices: a scripted device behind
// loopback TCP that drops and comes back (or not), and one behind a
// pseudo-terminal whose line goes away. Every wait of the reconnect runs on
// the test clock.
#include "devices/lib/support_life.hpp"
#include "sim/dev_peer.hpp"

#include "devices/lib/qx_dev_int.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using life::handle;
using stub::answer;
using stub::recorder;

namespace {

struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
};

std::string err_of(const answer &a)
{
    auto it = a.dict.find("error");
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

bool is_open(QX_dev_t *dev)
{
    bool o = false;
    stub::on_loop([&] { o = dev->opened != 0 && dev->io != nullptr; });
    return o;
}

size_t depth(QX_dev_t *dev)
{
    size_t d = 0;
    stub::on_loop([&] { d = QX_dev_stack_depth(dev); });
    return d;
}

// A loopback TCP device that accepts every reconnection.
struct tcp_device {
    sim::tcp_link                 *tcp = nullptr;
    std::unique_ptr<sim::dev_peer> peer;
    uint16_t                       port = 0;

    tcp_device()
    {
        auto link = sim::link_tcp();
        tcp       = link.get();
        port      = tcp->port();
        peer      = std::make_unique<sim::dev_peer>(std::move(link));
        peer->set_auto_accept(true);
        peer->start();
    }
    std::string location() const { return "127.0.0.1:" + std::to_string(port); }
    // The device goes away for good: nothing listens on its port any more.
    void vanish()
    {
        peer->stop();
        peer.reset();
    }
};

// Opens h and waits for the answer.
void open_ok(handle &h)
{
    recorder rec;
    ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec.wait(1));
    ASSERT_EQ(rec.copy()[0].result, QX_RESULT_SUCCESS) << err_of(rec.copy()[0]);
}

QX_result_t reboot(handle &h, recorder &rec)
{
    QX_result_t r = QX_RESULT_NONE;
    stub::on_loop([&] { r = QX_dev_reboot(h.dev, recorder::cb, &rec); });
    return r;
}

// Waits until the reconnect timer is armed again (or the answer came).
bool timer_or_answer(handle &h, recorder &rec)
{
    for (int i = 0; i < 2500; i++) {
        bool on = false;
        stub::on_loop([&] { on = h.dev->reconnect_timer != nullptr && M_event_timer_get_status(h.dev->reconnect_timer); });
        if (on || !rec.copy().empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The peer counts a connection on its own thread, a little after the
// framework saw it.
bool peer_connects(sim::dev_peer &p, size_t n)
{
    for (int i = 0; i < 2500 && p.connects() < n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return p.connects() == n;
}

int64_t attempts(handle &h)
{
    int64_t n = 0;
    stub::on_loop([&] { n = h.dev->reboot_info.attempts; });
    return n;
}

TEST(QxReboot, RefusedStarts)
{
    tcp_device td;
    handle     h(QX_CONN_IP, 1, td.location());
    recorder   rec;
    stub::on_loop([&] {
        EXPECT_EQ(QX_dev_reboot(nullptr, recorder::cb, &rec), QX_RESULT_INVALIDUSE);
        EXPECT_EQ(QX_dev_reboot(h.dev, nullptr, &rec), QX_RESULT_INVALIDUSE);
        h.dev->needs_reboot = 1;
        EXPECT_EQ(QX_dev_reboot(h.dev, recorder::cb, &rec), QX_RESULT_NOTOPEN);
        EXPECT_EQ(h.dev->needs_reboot, 0);
    });
    open_ok(h);
    h.drv.codes[11] = QX_RESULT_DEVICE_ERROR;
    EXPECT_EQ(reboot(h, rec), QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(depth(h.dev), 0u);
    EXPECT_TRUE(is_open(h.dev));
    stub::on_loop([] {});
    EXPECT_TRUE(rec.copy().empty());
}

// The device restarts and answers the open again: failed opens are retried
// up to the maximum; the last allowed attempt still counts.
TEST(QxReboot, ReconnectsWithinTheAttempts)
{
    struct row {
        int         failing_opens;
        QX_result_t want;
        int64_t     attempts;
    } rows[] = {
        {0, QX_RESULT_SUCCESS, 1},
        {1, QX_RESULT_SUCCESS, 2}, // the last allowed attempt (maximum 1)
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.failing_opens);
        testclock  clk;
        tcp_device td;
        handle     h(QX_CONN_IP, 1, td.location());
        open_ok(h);
        static int fails;
        fails                   = r.failing_opens;
        h.dev->funcs.open_reboot = [](QX_dev_t *) { return fails-- > 0 ? QX_RESULT_DEVICE_ERROR : QX_RESULT_SUCCESS; };
        h.drv.machines[11]      = {stub::send("reboot")};
        recorder rec;
        ASSERT_EQ(reboot(h, rec), QX_RESULT_SUCCESS);
        for (int step = 0; step < 4 && rec.copy().empty(); step++) {
            ASSERT_TRUE(timer_or_answer(h, rec));
            if (!rec.copy().empty())
                break;
            M_event_testclock_advance(99);
            stub::on_loop([] {});
            EXPECT_EQ(attempts(h), step);
            M_event_testclock_advance(1);
        }
        ASSERT_TRUE(rec.wait(1));
        EXPECT_EQ(rec.copy()[0].result, r.want) << err_of(rec.copy()[0]);
        EXPECT_EQ(attempts(h), r.attempts);
        EXPECT_TRUE(is_open(h.dev));
        EXPECT_EQ(depth(h.dev), 0u);
        stub::on_loop([&] { EXPECT_EQ(h.dev->reboot_in_progress, 0); });
        EXPECT_TRUE(peer_connects(*td.peer, static_cast<size_t>(2 + r.failing_opens))) << td.peer->connects();
    }
}

// A reconnect that meets another unit (the driver's open after the reboot
// ends DEVICE_SWAPPED) is not retried, even with attempts and keep retrying
// left: a second open would take the new unit's serial number as known and
// end SUCCESS. The caller gets DEVICE_SWAPPED; the handle is left closed,
// as after a plain open that found a swap.
TEST(QxReboot, SwappedDeviceEndsTheRebootWithoutRetry)
{
    testclock  clk;
    tcp_device td;
    handle     h(QX_CONN_IP, 1, td.location());
    h.dev->reboot_info.max_attempts  = 5;
    h.dev->reboot_info.keep_retrying = 1;
    open_ok(h);
    h.dev->funcs.open_reboot = [](QX_dev_t *) { return QX_RESULT_DEVICE_SWAPPED; };
    h.drv.machines[11]       = {stub::send("reboot")};
    recorder rec;
    ASSERT_EQ(reboot(h, rec), QX_RESULT_SUCCESS);
    for (int step = 0; step < 4 && rec.copy().empty(); step++) {
        ASSERT_TRUE(timer_or_answer(h, rec));
        if (rec.copy().empty())
            M_event_testclock_advance(100);
    }
    ASSERT_TRUE(rec.wait(1));
    EXPECT_EQ(rec.copy()[0].result, QX_RESULT_DEVICE_SWAPPED) << err_of(rec.copy()[0]);
    EXPECT_EQ(attempts(h), 1);
    EXPECT_FALSE(is_open(h.dev));
    EXPECT_EQ(depth(h.dev), 0u);
    stub::on_loop([&] { EXPECT_EQ(h.dev->reboot_in_progress, 0); });
    EXPECT_TRUE(peer_connects(*td.peer, 2)) << td.peer->connects();
}

// Ingenico RBA settings (1000 ms, maximum 210, keep retrying) with the
// device gone: the first attempt 1000 ms after the disconnect, 211
// attempts, then TIMEOUT.
TEST(QxReboot, DeviceAwayTimesOutAfterTheLastAttempt)
{
    testclock  clk;
    tcp_device td;
    handle     h(QX_CONN_IP, 1, td.location());
    h.dev->reboot_info = {0, 1000, 210, 0, 1};
    open_ok(h);
    recorder rec;
    ASSERT_EQ(reboot(h, rec), QX_RESULT_SUCCESS);
    ASSERT_TRUE(timer_or_answer(h, rec));
    td.vanish();
    M_event_testclock_advance(999);
    stub::on_loop([] {});
    EXPECT_EQ(attempts(h), 0);
    M_event_testclock_advance(1);
    for (int i = 0; i < 300 && rec.copy().empty(); i++) {
        ASSERT_TRUE(timer_or_answer(h, rec));
        if (!rec.copy().empty())
            break;
        M_event_testclock_advance(1000);
    }
    ASSERT_TRUE(rec.wait(1));
    auto got = rec.copy()[0];
    EXPECT_EQ(got.result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(err_of(got).rfind("Reconnect timeout", 0), 0u) << err_of(got);
    EXPECT_EQ(attempts(h), 211);
    auto reasons = h.drv.reasons_copy();
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), 3u), reasons.end());
    EXPECT_EQ(depth(h.dev), 0u);
    EXPECT_FALSE(is_open(h.dev));
}

// Default settings (keep retrying off): a connection that cannot even be
// made ends at the first attempt with "Open failure"; one made that then
// fails (the serial line gone) ends with its own error text.
TEST(QxReboot, DefaultsEndAtTheFirstFailedAttempt)
{
    struct row {
        const char *what;
        bool        clear_location;
        QX_result_t want;
        const char *error; // prefix
    } rows[] = {
        {"cannot be created", true, QX_RESULT_GENERICFAIL, "Open failure"},
        {"serial line gone", false, QX_RESULT_GENERICFAIL, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        testclock     clk;
        auto          link = sim::link_pty();
        std::string   path = link->slave_path();
        auto          peer = std::make_unique<sim::dev_peer>(std::move(link));
        peer->start();
        handle h(QX_CONN_SERIAL, 1, path);
        h.dev->serial_info.baud = 9600;
        open_ok(h);
        recorder rec;
        ASSERT_EQ(reboot(h, rec), QX_RESULT_SUCCESS);
        // A serial line drains for 100 ms before it counts as disconnected.
        bool armed = false;
        for (int i = 0; i < 100 && !armed; i++) {
            M_event_testclock_advance(20);
            for (int j = 0; j < 50 && !armed; j++) {
                stub::on_loop([&] { armed = M_event_timer_get_status(h.dev->reconnect_timer); });
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_TRUE(armed);
        peer->stop();
        peer.reset(); // the line hangs up for good
        if (r.clear_location)
            stub::on_loop([&] {
                M_free(h.dev->location);
                h.dev->location = M_strdup("");
            });
        M_event_testclock_advance(100);
        ASSERT_TRUE(rec.wait(1));
        auto got = rec.copy()[0];
        EXPECT_EQ(got.result, r.want) << err_of(got);
        EXPECT_EQ(err_of(got).rfind(r.error, 0), 0u) << err_of(got);
        EXPECT_NE(err_of(got), "Reboot failed");
        EXPECT_EQ(attempts(h), 1);
        auto reasons = h.drv.reasons_copy();
        EXPECT_EQ(std::count(reasons.begin(), reasons.end(), 2u), 1);
        EXPECT_EQ(depth(h.dev), 0u);
    }
}

// A cancel while the reconnect timer waits for the second attempt.
TEST(QxReboot, CancelBetweenAttempts)
{
    testclock  clk;
    tcp_device td;
    handle     h(QX_CONN_IP, 1, td.location());
    h.dev->reboot_info = {0, 1000, 210, 0, 1};
    open_ok(h);
    recorder rec;
    ASSERT_EQ(reboot(h, rec), QX_RESULT_SUCCESS);
    ASSERT_TRUE(timer_or_answer(h, rec));
    td.vanish();
    M_event_testclock_advance(1000);
    ASSERT_TRUE(timer_or_answer(h, rec));
    EXPECT_EQ(attempts(h), 1);
    recorder cancel;
    ASSERT_EQ(QX_cancel(h.dev, recorder::cb, &cancel), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec.wait(1));
    auto got = rec.copy()[0];
    EXPECT_EQ(got.result, QX_RESULT_CANCEL);
    EXPECT_EQ(err_of(got), "Reboot canceled");
    auto reasons = h.drv.reasons_copy();
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), 1u), reasons.end());
    EXPECT_TRUE(cancel.copy().empty());
    EXPECT_EQ(attempts(h), 1);
    EXPECT_EQ(depth(h.dev), 0u);
}

// Automatic reboot marks: an operation that marked one and then fails gets
// its own failure at once (no disconnect forced); one that succeeds waits
// for the device to restart, and the done hook's machine runs before the
// caller hears SUCCESS.
TEST(QxReboot, AutomaticReboot)
{
    static const char *hook_ran;
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "operation fails" : "device restarts");
        testclock  clk;
        tcp_device td;
        handle     h(QX_CONN_IP, 1, td.location());
        open_ok(h);
        hook_ran = nullptr;
        h.drv.machines[17] = {stub::call([](QX_dev_t *dev) {
                                  QX_mark_auto_reboot(dev, nullptr, [](QX_dev_t *d) {
                                      hook_ran = "yes";
                                      QX_dev_set_error(d, "after restart");
                                  });
                              }),
                              stub::send("load")};
        if (fails)
            h.drv.machines[17].push_back(stub::result(QX_RESULT_DEVICE_ERROR, "load refused"));
        recorder rec;
        int      thunk_tag = 0;
        rec.hook           = [&](QX_result_t, M_hash_dict_t *) { thunk_tag++; };
        ASSERT_EQ(QX_dev_nonfinancial_swipe(h.dev, recorder::cb, &rec), QX_RESULT_SUCCESS);
        if (fails) {
            ASSERT_TRUE(rec.wait(1));
            EXPECT_EQ(rec.copy()[0].result, QX_RESULT_DEVICE_ERROR);
            EXPECT_EQ(err_of(rec.copy()[0]), "load refused");
            EXPECT_TRUE(is_open(h.dev));
            EXPECT_TRUE(peer_connects(*td.peer, 1)) << td.peer->connects();
            stub::on_loop([&] {
                EXPECT_EQ(h.dev->reboot_in_progress, 0);
                EXPECT_EQ(h.dev->auto_reboot_expected, 0);
                EXPECT_EQ(h.dev->funcs.reboot_done_hook, nullptr);
            });
        } else {
            ASSERT_TRUE(timer_or_answer(h, rec));
            M_event_testclock_advance(100);
            ASSERT_TRUE(rec.wait(1));
            EXPECT_EQ(rec.copy()[0].result, QX_RESULT_SUCCESS) << err_of(rec.copy()[0]);
            EXPECT_STREQ(hook_ran, "yes");
            EXPECT_TRUE(is_open(h.dev));
            EXPECT_TRUE(peer_connects(*td.peer, 2)) << td.peer->connects();
        }
        EXPECT_EQ(thunk_tag, 1);
        EXPECT_EQ(depth(h.dev), 0u);
    }
}

} // namespace
