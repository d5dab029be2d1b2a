// A lane for the EPE driver tests: the real driver registered for device
// type 7, a handle over loopback TCP or TLS to the simulated terminal, the
// framework loop of the stub support and a log buffer per handle.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_EPE_LANE_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_EPE_LANE_HPP

#include "support/dev_stub.hpp"

#include "devices/drivers/epe/qx_epe.h"
#include "sim/epe_sim.hpp"

#include <zorvane/devices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace epelane {

using stub::answer;
using stub::recorder;

// Polls f every 2 ms for up to wait_ms; its last value.
inline bool until(const std::function<bool()> &f, int wait_ms = 60000)
{
    for (int i = 0; i < wait_ms / 2; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

inline std::string val(const answer &a, const std::string &key)
{
    auto it = a.dict.find(key);
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

struct lane {
    std::unique_ptr<sim::epe_terminal> term;
    QX_dev_t                          *dev = nullptr;
    std::string                        logs;

    explicit lane(sim::epe_profile prof = {}, const std::string &cert = "", const std::string &key = "")
    {
        stub::loop();
        QX_dev_epe_register();
        term = std::make_unique<sim::epe_terminal>(std::move(prof), cert, key);
        term->start();
        std::string loc = "127.0.0.1:" + std::to_string(term->port());
        dev = QX_create(cert.empty() ? QX_CONN_IP : QX_CONN_TLS, QX_EPE_DEV_TYPE, loc.c_str(), nullptr, 0);
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
    }
    ~lane()
    {
        if (dev != nullptr) {
            recorder r;
            if (QX_destroy(dev, recorder::cb, &r))
                r.wait(1, 60000);
            stub::on_loop([] {});
            stub::on_loop([] {});
        }
        term->stop();
    }
    lane(const lane &)            = delete;
    lane &operator=(const lane &) = delete;

    // A deadline far above what a loaded machine under a sanitizer takes
    // (TLS handshakes included); the waits of the operation itself run on
    // the test clock.
    static answer wait(recorder &r, int ms = 120000)
    {
        EXPECT_TRUE(r.wait(1, ms));
        return r.copy().empty() ? answer{QX_RESULT_NONE, false, {}} : r.copy().back();
    }
    answer open()
    {
        recorder r;
        EXPECT_EQ(QX_open(dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
        return wait(r);
    }
    answer run_op(size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn)
    {
        recorder r;
        stub::start_op(dev, slot, fn, r);
        return wait(r);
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
    // Waits until the operation time-out timer runs with at most ms left,
    // then moves the test clock by exactly that much.
    bool advance_timeout(uint64_t ms)
    {
        for (int i = 0; i < 30000; i++) {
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

struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
    testclock(const testclock &)            = delete;
    testclock &operator=(const testclock &) = delete;
};

} // namespace epelane

#endif
