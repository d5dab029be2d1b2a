// A lane for the XPI driver tests: the real driver registered for device
// type 15, a handle over loopback TCP (or a pty) to the simulated PIN pad,
// the framework loop of the stub support and a log buffer per handle.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_XPI_LANE_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_XPI_LANE_HPP

#include "support/dev_stub.hpp"

#include "devices/drivers/xpi/qx_xpi.h"
#include "sim/dev_peer.hpp"
#include "sim/xpi_sim.hpp"

#include <zorvane/devices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace xpilane {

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

inline std::string frame(const std::string &body)
{
    unsigned char l = 0x03;
    for (unsigned char c : body)
        l ^= c;
    return "\x02" + body + "\x03" + std::string(1, static_cast<char>(l));
}

enum class link_kind { tcp, pty };

struct lane {
    std::unique_ptr<sim::xpi_terminal> term;
    QX_dev_t                          *dev = nullptr;
    std::string                        logs;
    uint32_t                           conn = QX_CONN_IP;
    std::string                        loc;
    const QX_load_t                   *ld = nullptr;

    explicit lane(sim::xpi_profile prof = {}, const QX_load_t *load = nullptr, link_kind kind = link_kind::tcp)
    {
        stub::loop();
        QX_dev_xpi_register();
        ld = load;
        if (kind == link_kind::tcp) {
            auto link = sim::link_tcp();
            loc       = "127.0.0.1:" + std::to_string(link->port());
            conn      = QX_CONN_IP;
            term      = std::make_unique<sim::xpi_terminal>(std::move(link), std::move(prof));
        } else {
            auto link = sim::link_pty();
            loc       = link->slave_path();
            conn      = QX_CONN_SERIAL;
            term      = std::make_unique<sim::xpi_terminal>(std::move(link), std::move(prof));
        }
        dev = QX_create(conn, 15, loc.c_str(), load, 0);
        term->start();
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
    }
    ~lane()
    {
        drop_handle();
        term->stop();
    }
    void drop_handle()
    {
        if (dev != nullptr) {
            recorder r;
            if (QX_destroy(dev, recorder::cb, &r))
                r.wait(1, 20000);
            stub::on_loop([] {});
            stub::on_loop([] {});
            dev = nullptr;
        }
    }
    // A new handle on the same terminal, as a new process makes (the old
    // one destroyed first); not opened.
    void new_handle()
    {
        log();
        drop_handle();
        dev = QX_create(conn, 15, loc.c_str(), ld, 0);
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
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
    // Starts one operation the way the framework's loop half does; the
    // answer comes to r.
    void run_op_async(size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn, recorder &r)
    {
        stub::start_op(dev, slot, fn, r);
    }
    answer run_op(size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn, int wait_ms = 20000)
    {
        recorder r;
        run_op_async(slot, fn, r);
        return wait(r, wait_ms);
    }
    // Waits (real time, bounded) until the terminal received n requests.
    bool wait_requests(size_t n, int wait_ms = 5000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            if (term->requests().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Waits until cond holds on the loop thread.
    bool until(const std::function<bool()> &cond, int wait_ms = 5000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            bool ok = false;
            stub::on_loop([&] { ok = cond(); });
            if (ok)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Waits until the terminal recorded a request of cmd as its last one (it
    // records a request right after its ACK, which may end an operation).
    bool last_is(const std::string &cmd, int wait_ms = 5000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            auto r = term->requests();
            if (!r.empty() && r.back().cmd == cmd)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Commands the terminal received, in order.
    std::vector<std::string> cmds()
    {
        std::vector<std::string> out;
        for (const auto &r : term->requests())
            out.push_back(r.cmd);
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
    QX_dev_xpi_t priv()
    {
        QX_dev_xpi_t p{};
        stub::on_loop([&] { p = *static_cast<QX_dev_xpi_t *>(dev->driver_data); });
        return p;
    }
};

} // namespace xpilane

#endif
