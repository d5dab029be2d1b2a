// A lane for the TCPX driver tests: the real driver registered for device
// type 3, a handle over loopback TCP (or a pty) to the simulated terminal,
// the framework loop of the stub support and a log buffer per handle.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_TCPX_LANE_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_TCPX_LANE_HPP

#include "support/dev_stub.hpp"

#include "devices/drivers/tcpx/qx_tcpx_drv.h"
#include "sim/dev_peer.hpp"
#include "sim/tcpx_sim.hpp"

#include <zorvane/devices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tcpxlane {

using stub::answer;
using stub::recorder;

// Drives the driver through its public calls or its slots and shows what both ends saw: the
// answers and handle state on one side, the messages the simulated terminal received on the other.
// Handle state is read inside stub::on_loop and copied out, so the test thread works on its own
// copy. Answers arrive in a recorder, which must outlive the operation it was passed to. Tests on
// the test clock use the advancing helpers, since the driver's delay timer does not move on by
// itself there.
struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
    testclock(const testclock &)            = delete;
    testclock &operator=(const testclock &) = delete;
};

inline std::string val(const answer &a, const std::string &key)
{
    auto it = a.dict.find(key);
    // The marker lets a test tell a missing key from one that is present with an empty value.
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

// Polls (real time, bounded) until pred holds.
inline bool until(const std::function<bool()> &pred, int wait_ms = 5000)
{
    // Each round sleeps 2 ms, so wait_ms / 2 rounds add up to about wait_ms, without the time pred
    // itself takes. The check after the loop catches a change during the last sleep.
    for (int i = 0; i < wait_ms / 2; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

struct lane {
    std::unique_ptr<sim::tcpx_terminal> term;
    QX_dev_t                           *dev = nullptr;
    std::string                         logs;

    explicit lane(sim::tcpx_profile prof = {}, bool pty = false)
    {
        stub::loop();
        QX_dev_tcpx_register();
        if (pty) {
            auto        link = sim::link_pty();
            // The path has to be read here, because link is moved into the terminal on the next
            // line. The terminal is started before the handle is created, so the peer is already
            // running when a test opens it.
            std::string path = link->slave_path();
            term             = std::make_unique<sim::tcpx_terminal>(std::move(link), std::move(prof));
            term->start();
            dev = QX_create(QX_CONN_SERIAL, 3, path.c_str(), nullptr, 0);
        } else {
            auto        link = sim::link_tcp();
            std::string loc  = "127.0.0.1:" + std::to_string(link->port());
            term             = std::make_unique<sim::tcpx_terminal>(std::move(link), std::move(prof));
            term->start();
            dev = QX_create(QX_CONN_IP, 3, loc.c_str(), nullptr, 0);
        }
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
    }
    // The handle goes first, while the terminal still runs and can answer whatever the driver
    // sends on the way down. The recorder lives on this stack, hence the wait for the destroy
    // callback. The two empty loop calls give work still queued on the loop a turn before the
    // terminal stops.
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

    // ASSERT_EQ needs a void function and leaves only this one: after a refused open, open() still
    // goes on to wait and fails there as well.
    void   open_async(recorder &r) { ASSERT_EQ(QX_open(dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS); }
    answer open()
    {
        recorder r;
        open_async(r);
        return wait(r);
    }
    answer close()
    {
        recorder r;
        // A close that is refused calls for no wait; the caller sees QX_RESULT_NONE and no test
        // failure is recorded here.
        if (!QX_close(dev, recorder::cb, &r))
            return answer{QX_RESULT_NONE, false, {}};
        return wait(r);
    }
    // Close on the test clock (the close pauses briefly on the way).
    answer close_advancing()
    {
        recorder r;
        if (!QX_close(dev, recorder::cb, &r))
            return answer{QX_RESULT_NONE, false, {}};
        EXPECT_TRUE(until_advancing([&] { return !r.copy().empty(); }));
        return wait(r);
    }
    // Returns the last answer if several came. On a time-out the test is marked failed but runs
    // on, with QX_RESULT_NONE as the result.
    static answer wait(recorder &r, int wait_ms = 20000)
    {
        EXPECT_TRUE(r.wait(1, wait_ms));
        return r.copy().empty() ? answer{QX_RESULT_NONE, false, {}} : r.copy().back();
    }
    // Starts one operation the way the framework's loop half does.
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
    // The slot's synchronous answer alone (no operation run).
    QX_result_t call_slot(const std::function<QX_result_t(QX_dev_t *)> &fn)
    {
        QX_result_t res = QX_RESULT_NONE;
        stub::on_loop([&] {
            M_thread_mutex_lock(dev->param_lock);
            res = fn(dev);
            // The slot may have left a state machine on the handle. It is destroyed and cleared
            // under the same lock, so it is neither run nor found by the next operation.
            M_state_machine_destroy(dev->sm);
            dev->sm = nullptr;
            M_thread_mutex_unlock(dev->param_lock);
        });
        return res;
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
        // Adds the new text to what earlier calls took, so a test can search the whole log each
        // time.
        logs += got;
        return logs;
    }
    // Payloads the terminal received: "ID.data" (F0/F1 decoded, as hex).
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const auto &m : term->messages())
            out.push_back(m.id + "." + (m.id == "F0" || m.id == "F1" ? sim::tcpx::hex(m.data) : m.data));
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
    // A shallow copy taken on the loop: plain values are a snapshot, but pointers such as
    // ack_timer still refer to the driver's own objects and must not be freed through it.
    QX_tcpx_data_t priv()
    {
        QX_tcpx_data_t p{};
        stub::on_loop([&] { p = *static_cast<QX_tcpx_data_t *>(dev->driver_data); });
        return p;
    }
    uint32_t caps()
    {
        uint32_t c = 0;
        stub::on_loop([&] { c = dev->funcs.capabilities(dev); });
        return c;
    }
    // On the test clock: polls until pred holds, moving time over the short
    // pauses the driver takes (its delay timer) on the way.
    bool until_advancing(const std::function<bool()> &pred, int wait_ms = 10000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            // pred runs on the calling thread, outside on_loop, so it may call helpers that use
            // on_loop themselves.
            if (pred())
                return true;
            uint64_t left = 0;
            stub::on_loop([&] {
                if (dev->delay_timer != nullptr && M_event_timer_get_status(dev->delay_timer))
                    left = M_event_timer_get_remaining_ms(dev->delay_timer);
            });
            // Time moves by exactly what is left, and only for pauses of up to 100 ms. With 50 ms
            // left the clock jumps 50 and pred is checked again at once; with 500 ms left the
            // timer stays untouched and the loop just polls, so longer waits remain for the test
            // to move.
            if (left != 0 && left <= 100)
                M_event_testclock_advance(left);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pred();
    }
    bool ack_timer_armed()
    {
        // The timer is armed on the loop some time after the send, so this polls for up to about
        // five seconds and returns false if it never sees it running.
        return until([&] {
            bool on = false;
            stub::on_loop([&] {
                auto *p = static_cast<QX_tcpx_data_t *>(dev->driver_data);
                on      = p->ack_timer != nullptr && M_event_timer_get_status(p->ack_timer);
            });
            return on;
        });
    }
    // Kernel EMV requests (type 4) of a service code the terminal received.
    size_t emv_requests(int scode)
    {
        size_t n = 0;
        for (const auto &m : term->kernel_in())
            n += m.type == 4 && m.scode == scode ? 1 : 0;
        return n;
    }
};

} // namespace tcpxlane

#endif
