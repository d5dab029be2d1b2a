// A lane for the RBA/UPP driver tests: the real driver registered for device
// types 1 and 2, a handle over loopback TCP to the simulated terminal, the
// framework loop of the stub support and a log buffer per handle.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_RBA_LANE_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_RBA_LANE_HPP

#include "support/dev_stub.hpp"

#include "devices/drivers/rba/qx_rba.h"
#include "sim/dev_peer.hpp"
#include "sim/rba_sim.hpp"

#include <zorvane/devices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace rbalane {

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

struct lane {
    std::unique_ptr<sim::rba_terminal> term;
    QX_dev_t                          *dev = nullptr;
    std::string                        logs;

    explicit lane(sim::rba_profile prof)
    {
        stub::loop();
        QX_dev_rba_register();
        QX_dev_upp_register();
        auto        link = sim::link_tcp();
        std::string loc  = "127.0.0.1:" + std::to_string(link->port());
        bool        upp  = prof.upp;
        term             = std::make_unique<sim::rba_terminal>(std::move(link), std::move(prof));
        term->start();
        dev = QX_create(QX_CONN_IP, upp ? 2 : 1, loc.c_str(), nullptr, 0);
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

    // Starts an open; the answer comes to r.
    void open_async(recorder &r) { ASSERT_EQ(QX_open(dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS); }
    answer open()
    {
        recorder r;
        open_async(r);
        EXPECT_TRUE(r.wait(1, 20000));
        return r.copy().empty() ? answer{QX_RESULT_NONE, false, {}} : r.copy()[0];
    }
    bool close()
    {
        recorder r;
        if (!QX_close(dev, recorder::cb, &r))
            return false;
        return r.wait(1, 20000);
    }
    static answer wait(recorder &r)
    {
        EXPECT_TRUE(r.wait(1, 20000));
        return r.copy().empty() ? answer{QX_RESULT_NONE, false, {}} : r.copy().back();
    }
    // Starts one operation the way the framework's loop half does (the
    // operation started, the driver slot called, then run); the answer comes
    // to r.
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
    // Messages the terminal received from index from on.
    std::vector<std::string> sent_since(size_t from)
    {
        auto all = sent();
        return from >= all.size() ? std::vector<std::string>{} : std::vector<std::string>(all.begin() + static_cast<long>(from), all.end());
    }
    // Waits (real time, bounded) until the terminal received n messages.
    bool wait_sent(size_t n, int wait_ms = 5000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            if (term->messages().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Waits until the loop armed the delay timer with at most ms left.
    bool delay_armed(uint64_t ms)
    {
        for (int i = 0; i < 2500; i++) {
            bool on = false;
            stub::on_loop([&] {
                on = dev->delay_timer != nullptr && M_event_timer_get_status(dev->delay_timer) &&
                     M_event_timer_get_remaining_ms(dev->delay_timer) <= ms;
            });
            if (on)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // On the test clock: waits for the answer, moving time on whenever the
    // driver starts a delay of exactly ms (a quiet spell: nothing else is due
    // before it).
    answer wait_advancing_delays(recorder &r, uint64_t ms = 2000)
    {
        for (int i = 0; i < 5000; i++) {
            if (!r.copy().empty())
                return r.copy().back();
            uint64_t left = 0;
            stub::on_loop([&] {
                if (dev->delay_timer != nullptr && M_event_timer_get_status(dev->delay_timer))
                    left = M_event_timer_get_remaining_ms(dev->delay_timer);
            });
            if (left == ms)
                M_event_testclock_advance(left);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "no answer";
        return answer{QX_RESULT_NONE, false, {}};
    }

    // Everything the handle logged so far (kept across calls).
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
    // Payloads of the messages the terminal received, "NN.data".
    std::vector<std::string> sent()
    {
        // The terminal records a message after its ACK went out: let it catch
        // up with the frames its link took in.
        for (int i = 0; i < 2500 && term->messages().size() + term->unparsed() < term->peer().frames().size(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::vector<std::string> out;
        for (const auto &m : term->messages()) {
            char id[4];
            snprintf(id, sizeof(id), "%02d.", m.id);
            out.push_back(id + m.data);
        }
        return out;
    }
    std::string info(const std::string &key)
    {
        std::string v = "<none>";
        stub::on_loop([&] {
            const char *s = M_hash_dict_get_direct(dev->info, key.c_str());
            if (s != nullptr)
                v = s;
        });
        return v;
    }
    QX_dev_rba_t priv()
    {
        QX_dev_rba_t p{};
        stub::on_loop([&] { p = *static_cast<QX_dev_rba_t *>(dev->driver_data); });
        return p;
    }
};

} // namespace rbalane

#endif
