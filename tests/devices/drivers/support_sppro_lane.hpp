// A lane for the Spectrum Pro tests: the real driver registered for device
// type 4, a handle over a pty (serial 115200 8N1) to the simulated reader,
// the framework loop of the stub support and a log buffer per handle.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_SPECTRUM_LANE_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_SPECTRUM_LANE_HPP

#include "support/dev_stub.hpp"
#include "devices/drivers/support_nga_quiet.hpp"

#include "devices/drivers/idtech/qx_sppro.h"
#include "sim/dev_peer.hpp"
#include "sim/sppro_sim.hpp"

#include <zorvane/devices.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace splane {

using stub::answer;
using stub::recorder;
using sim::nga::unhex;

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

struct lane {
    std::unique_ptr<sim::spectrum::reader> rd;
    QX_dev_t                              *dev = nullptr;
    std::string                            logs;
    // On the test clock the PIN pad's short pauses (the handle's delay and
    // the driver's force delay, 1500 ms at most) pass by themselves; every
    // other timer moves only when the test moves it.
    std::atomic<bool>                      pump_stop{false};
    std::thread                            pump;
    std::mutex                             clock_mu; // one thread moves the test clock at a time

    // strict: the test clock moves only once every byte the reader wrote
    // was read by the driver (a pty hands bytes on in a kernel task of its
    // own, which a loaded machine runs late).
    std::atomic<bool>                      strict{false};
    std::atomic<size_t>                    host_read{0};

    explicit lane(const QX_load_t *load = nullptr)
    {
        stub::loop();
        QX_dev_spectrum_pro_register();
        auto        l   = sim::link_pty();
        std::string loc = l->slave_path();
        rd              = std::make_unique<sim::spectrum::reader>(std::move(l), false);
        rd->start();
        dev = QX_create(QX_CONN_SERIAL, QX_IDTECH_DEV_SPECTRUM_PRO, loc.c_str(), load, 0);
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
        if (dev != nullptr) {
            counted().add(dev, &host_read);
            dev->io_trace_cb = count_reads;
        }
        if (dev != nullptr && getenv("SPECTRUM_LANE_LOG") != nullptr)
            QX_dev_logging_enable_console(dev, 0xFF);
        if (dev != nullptr)
            pump = std::thread([this] { pump_pauses(); });
    }
    // The test clock moves only when nothing is in flight, so that it never
    // overtakes an answer on its way.
    bool quiet() { return ngaquiet::quiet(rd->raw()) && (!strict || delivered()); }
    // Every byte the reader wrote was read by the driver (its frames are
    // whole: what the serial layer hands up is what was written).
    bool delivered() { return host_read == rd->raw().written(); }
    struct read_counts {
        std::mutex                                   mu;
        std::map<QX_dev_t *, std::atomic<size_t> *> by_dev;
        void add(QX_dev_t *d, std::atomic<size_t> *n)
        {
            std::lock_guard<std::mutex> g(mu);
            by_dev[d] = n;
        }
        void drop(QX_dev_t *d)
        {
            std::lock_guard<std::mutex> g(mu);
            by_dev.erase(d);
        }
        void count(QX_dev_t *d, size_t n)
        {
            std::lock_guard<std::mutex> g(mu);
            auto it = by_dev.find(d);
            if (it != by_dev.end())
                *it->second += n;
        }
    };
    static read_counts &counted()
    {
        static read_counts c;
        return c;
    }
    static void count_reads(void *d, M_io_trace_type_t type, M_event_type_t ev, const unsigned char *data, size_t len)
    {
        if (type == M_IO_TRACE_TYPE_READ)
            counted().count(static_cast<QX_dev_t *>(d), len);
        QX_trace_io(d, type, ev, data, len);
    }
    void pump_pauses()
    {
        while (!pump_stop) {
            uint64_t left = 0;
            if (M_event_testclock_active() && quiet()) {
                stub::on_loop([&] {
                    auto            *d      = QX_spectrum_pro_data(dev);
                    M_event_timer_t *ts[2]  = {dev->delay_timer, d != nullptr ? d->force_delay_timer : nullptr};
                    for (M_event_timer_t *t : ts)
                        if (t != nullptr && M_event_timer_get_status(t) && M_event_timer_get_remaining_ms(t) <= 1500)
                            left = M_MAX(left, M_event_timer_get_remaining_ms(t));
                });
            }
            if (left != 0 && M_event_testclock_active()) {
                std::lock_guard<std::mutex> g(clock_mu);
                M_event_testclock_advance(left);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~lane()
    {
        pump_stop = true;
        if (pump.joinable())
            pump.join();
        if (dev != nullptr) {
            // The close waits on driver timers: let them run in real time.
            M_event_testclock_disable();
            rd->pull();
            auto *r = new recorder;
            if (!QX_destroy(dev, recorder::cb, r) || r->wait(1, 60000))
                delete r; // else left to a late callback
            stub::on_loop([] {});
            stub::on_loop([] {});
            counted().drop(dev);
        }
        rd->stop();
    }
    lane(const lane &)            = delete;
    lane &operator=(const lane &) = delete;

    // A deadline for a hung operation only: far above what a loaded machine
    // under a sanitizer takes, real-time pauses included.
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
    // One public operation: fn starts it with the recorder.
    answer call(const std::function<QX_result_t(recorder &)> &fn, int ms = 120000)
    {
        recorder    r;
        QX_result_t s = fn(r);
        if (s != QX_RESULT_SUCCESS)
            return answer{s, false, {}};
        return wait(r, ms);
    }
    answer start(uint32_t ifaces, uint64_t amount = 1000, uint32_t trantype = 1, int64_t timeout_ms = -1)
    {
        return call([&](recorder &r) {
            return QX_dev_payment_start(dev, trantype, amount, false, ifaces, timeout_ms, recorder::cb, nullptr,
                                        nullptr, &r);
        });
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
    uint32_t caps()
    {
        uint32_t c = 0;
        stub::on_loop([&] { c = QX_spectrum_pro_capabilities(dev); });
        return c;
    }
    bool emv_active()
    {
        bool v = false;
        stub::on_loop([&] { M_hash_multi_u64_get_bool(dev->driver_store, QX_SP_KEY_EMV_ACTIVE, &v); });
        return v;
    }
    // The innermost active state of the running operation ("" for none).
    std::string state()
    {
        std::string st;
        stub::on_loop([&] {
            const char *d = l_sm() != nullptr ? M_state_machine_active_state_descr(l_sm(), true) : nullptr;
            st            = d != nullptr ? d : "";
        });
        return st;
    }
    M_state_machine_t *l_sm() { return dev->sm; }
    // Waits (real time, bounded) until the operation rests in state descr.
    bool wait_state(const std::string &descr, int wait_ms = 5000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            if (state() == descr)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Waits until the given driver timer (or the operation time-out) runs
    // with at most ms left, then moves the test clock by exactly that much.
    bool advance(M_event_timer_t *QX_spectrum_pro_data_t::*timer, uint64_t ms)
    {
        return advance_on([&] {
            auto *d = QX_spectrum_pro_data(dev);
            return d != nullptr ? d->*timer : nullptr;
        }, ms);
    }
    bool advance_timeout(uint64_t ms)
    {
        return advance_on([&] { return dev->timeout_timer; }, ms);
    }
    bool advance_on(const std::function<M_event_timer_t *()> &which, uint64_t ms)
    {
        for (int i = 0; i < 5000; i++) {
            uint64_t left = 0;
            stub::on_loop([&] {
                M_event_timer_t *t = which();
                if (t != nullptr && M_event_timer_get_status(t))
                    left = M_event_timer_get_remaining_ms(t);
            });
            if (left != 0 && left <= ms) {
                std::lock_guard<std::mutex> g(clock_mu);
                M_event_testclock_advance(left);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

} // namespace splane

#endif
