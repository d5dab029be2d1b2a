// A CrOS handle without a connection for the codec and table tests: the
// real driver's private data and table on a framework handle, run on the
// stub framework loop, with the device log in a buffer.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_CROS_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_CROS_HPP

#include "support/dev_stub.hpp"

#include "devices/drivers/cros/qx_cros_int.hpp"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/cros_sim.hpp"
#include "sim/hid_sim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace croslane {

struct bare {
    QX_dev_t *dev = nullptr;
    bare()
    {
        stub::loop();
        QX_dev_funcs_t f{};
        stub::on_loop([&] {
            dev = zorvane::qx::dev_alloc(QX_CROS_DEV_TYPE, QX_CONN_BLUETOOTH, &f, QX_MESSAGING_PASSTHROUGH);
            QX_dev_create_cros(dev);
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
            dev->result = QX_RESULT_SUCCESS;
        });
    }
    ~bare()
    {
        stub::on_loop([&] {
            if (dev->funcs.destroy != nullptr)
                dev->funcs.destroy(dev);
            zorvane::qx::dev_free(dev);
        });
    }
    bare(const bare &)            = delete;
    bare &operator=(const bare &) = delete;

    QX_cros_data_t *priv() { return static_cast<QX_cros_data_t *>(dev->driver_data); }
    void feed(const std::string &bytes)
    {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    }
    std::string error() const
    {
        const char *e = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
        return e != nullptr ? e : "";
    }
    std::string log()
    {
        char       *t = QX_dev_logging_get_buffer(dev);
        std::string s = t != nullptr ? t : "";
        M_free(t);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
        return s;
    }
};


inline bool eventually(const std::function<bool()> &pred, int ms = 15000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string val(const stub::answer &a, const std::string &k)
{
    auto it = a.dict.find(k);
    return it == a.dict.end() ? "<none>" : it->second;
}

// A reader opened over USB HID through the framework, with the test clock
// on: operations are driven by moving the clock in 100 ms steps once the
// reader has answered everything.
struct hidlane {
    sim::hid_devices                   devs;
    std::unique_ptr<sim::cros_reader> rd;
    QX_dev_t                          *dev = nullptr;

    explicit hidlane(sim::cros_profile p)
        : devs{{{"/dev/sim-cros-pay", "BBPOS", "WisePad", "S1", 0x2C69, 0x5750,
                 std::vector<unsigned char>{0x85, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x91, 0x02}, false}}}
    {
        stub::loop();
        QX_dev_cros_register();
        rd = std::make_unique<sim::cros_reader>(sim::link_hid(devs, "/dev/sim-cros-pay"), sim::cros_transport::hid,
                                                std::move(p), 64);
        rd->start();
        M_event_testclock_enable();
        dev = QX_create(QX_CONN_HID, QX_CROS_DEV_TYPE, "", nullptr, 0);
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
    }
    ~hidlane()
    {
        if (dev != nullptr) {
            rd->silence(false);
            stub::recorder r;
            if (QX_close(dev, stub::recorder::cb, &r))
                drive(r);
            stub::recorder d;
            if (QX_destroy(dev, stub::recorder::cb, &d))
                drive(d);
            stub::on_loop([] {});
        }
        M_event_testclock_disable();
        rd->stop();
    }
    hidlane(const hidlane &)            = delete;
    hidlane &operator=(const hidlane &) = delete;

    // Moves the clock until the operation ends (at most max_steps of step
    // ms), each step once the reader is idle and the loop has caught up.
    stub::answer drive(stub::recorder &r, int max_steps = 400, uint64_t step = 100)
    {
        for (int i = 0; i < max_steps && !r.wait(1, 0); i++) {
            settle();
            if (r.wait(1, 0))
                break;
            M_event_testclock_advance(step);
        }
        EXPECT_TRUE(r.wait(1, 5000));
        settle();
        auto got = r.copy();
        return got.empty() ? stub::answer{QX_RESULT_NONE, false, {}} : got.back();
    }
    // Lets the reader and the loop settle without moving the clock: the
    // reader has nothing left to send and no new bytes came in for a few
    // milliseconds (bytes still on their way on a loaded machine).
    void settle()
    {
        size_t seen = static_cast<size_t>(-1);
        for (int i = 0; i < 300; i++) {
            eventually([&] { return rd->idle(); }, 3000);
            stub::on_loop([] {});
            stub::on_loop([] {});
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            size_t now = rd->raw().size();
            if (now == seen && rd->idle())
                return;
            seen = now;
        }
    }
    stub::answer open()
    {
        stub::recorder r;
        EXPECT_EQ(QX_open(dev, stub::recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
        return drive(r);
    }
    // Host commands received since index from.
    std::vector<uint16_t> commands(size_t from = 0)
    {
        std::vector<uint16_t> out;
        auto                  m = rd->messages();
        for (size_t i = from; i < m.size(); i++)
            out.push_back(m[i].cmd);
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
        return got;
    }
};

} // namespace croslane

#endif
