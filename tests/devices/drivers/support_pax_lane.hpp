// A lane for the PAX driver tests: the real driver registered for device
// type 14, a handle over a pty (serial), loopback TCP or TLS to the
// simulated terminal, the framework loop of the stub support and a log
// buffer per handle.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_PAX_LANE_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_PAX_LANE_HPP

#include "support/dev_stub.hpp"

#include "devices/drivers/pax/qx_pax.h"
#include "sim/dev_peer.hpp"
#include "sim/pax_sim.hpp"

#include <zorvane/devices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace paxlane {

using stub::answer;
using stub::recorder;

struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
    testclock(const testclock &)            = delete;
    testclock &operator=(const testclock &) = delete;
};

inline std::string val(const answer &a, const std::string &key)
{
    auto it = a.dict.find(key);
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

enum class conn { serial, tcp, tls };

struct lane {
    std::unique_ptr<sim::pax_terminal> term;
    QX_dev_t                          *dev = nullptr;
    std::string                        logs;

    // TLS needs cert and key of the terminal (trust set by the caller).
    explicit lane(conn c, sim::pax_profile prof = {}, const std::string &cert = "", const std::string &key = "",
                  const QX_load_t *load = nullptr)
    {
        stub::loop();
        QX_dev_pax_register();
        std::string loc;
        uint32_t    ct = QX_CONN_SERIAL;
        std::unique_ptr<sim::peer_link> link;
        if (c == conn::serial) {
            auto l = sim::link_pty();
            loc    = l->slave_path();
            link   = std::move(l);
        } else {
            auto l  = sim::link_tcp(c == conn::tls ? cert : "", c == conn::tls ? key : "");
            loc     = "127.0.0.1:" + std::to_string(l->port());
            link    = std::move(l);
            ct      = c == conn::tls ? QX_CONN_TLS : QX_CONN_IP;
            prof.ip = true;
        }
        term = std::make_unique<sim::pax_terminal>(std::move(link), std::move(prof));
        term->start();
        dev = QX_create(ct, QX_PAX_DEV_TYPE, loc.c_str(), load, 0);
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
    }
    ~lane()
    {
        if (dev != nullptr) {
            recorder r;
            if (QX_destroy(dev, recorder::cb, &r))
                r.wait(1, 20000);
            stub::on_loop([] {});
            stub::on_loop([] {});
        }
        term->stop();
    }
    lane(const lane &)            = delete;
    lane &operator=(const lane &) = delete;

    answer open()
    {
        recorder r;
        EXPECT_EQ(QX_open(dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
        return wait(r);
    }
    static answer wait(recorder &r, int ms = 20000)
    {
        EXPECT_TRUE(r.wait(1, ms));
        return r.copy().empty() ? answer{QX_RESULT_NONE, false, {}} : r.copy().back();
    }
    // One operation started the way the framework's loop half does.
    void run_op_async(size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn, recorder &r)
    {
        stub::start_op(dev, slot, fn, r);
    }
    answer run_op(size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn)
    {
        recorder r;
        run_op_async(slot, fn, r);
        return wait(r);
    }
    // Waits (real time, bounded) until the terminal took n requests.
    bool wait_requests(size_t n, int wait_ms = 10000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            if (term->requests().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Waits until the peer saw n good frames (a terminal that does not
    // answer still records them).
    bool wait_frames(size_t n, int wait_ms = 10000) { return term->peer().wait_for_frames(n, wait_ms); }
    std::vector<std::string> commands()
    {
        std::vector<std::string> out;
        for (const auto &r : term->requests())
            out.push_back(r.command);
        return out;
    }
    std::string log()
    {
        std::string got;
        stub::on_loop([&] {
            char *t = QX_dev_logging_get_buffer(dev);
            got     = t != nullptr ? t : "";
            M_free(t);
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
        });
        logs += got;
        return logs;
    }
    std::string info(const std::string &key)
    {
        std::string v = "<none>";
        stub::on_loop([&] {
            const char *s = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, key.c_str()) : nullptr;
            if (s != nullptr)
                v = s;
        });
        return v;
    }
    // Waits until the operation time-out timer runs (a flow starts it right
    // after handing its request to the link, whose resend timer is then set).
    bool timeout_armed()
    {
        for (int i = 0; i < 5000; i++) {
            bool on = false;
            stub::on_loop([&] { on = dev->timeout_timer != nullptr && M_event_timer_get_status(dev->timeout_timer); });
            if (on)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Waits until the operation time-out timer runs with at most ms left,
    // then moves the test clock by exactly that much.
    bool advance_timeout(uint64_t ms)
    {
        for (int i = 0; i < 5000; i++) {
            uint64_t left = 0;
            stub::on_loop([&] {
                if (dev->timeout_timer != nullptr && M_event_timer_get_status(dev->timeout_timer))
                    left = M_event_timer_get_remaining_ms(dev->timeout_timer);
            });
            if (left != 0 && left <= ms) {
                M_event_testclock_advance(left);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

} // namespace paxlane

#endif
