// A lane for the NEO driver tests: the real driver registered for device
// type 8, a handle over the HID simulator (or the BLE one) to the simulated
// reader, the framework loop of the stub support and a log buffer.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_NEO_LANE_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_NEO_LANE_HPP

#include "support/dev_stub.hpp"

#include "devices/drivers/neo/qx_neo.h"
#include "sim/hid_sim.hpp"
#include "sim/neo_sim.hpp"

#include <zorvane/devices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace neolane {

using stub::answer;
using stub::recorder;

inline std::string val(const answer &a, const std::string &key)
{
    auto it = a.dict.find(key);
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

constexpr const char *k_path = "/dev/sim-neo";

// Members are destroyed in reverse order, so the reader goes before the device list its link was
// made from.
struct lane {
    std::unique_ptr<sim::hid_devices> devs;
    std::unique_ptr<sim::neo_reader>  reader;
    QX_dev_t                         *dev = nullptr;
    std::string                       logs;

    explicit lane(sim::neo_profile prof = sim::neo_profile_of("VP5300"))
    {
        stub::loop();
        QX_dev_neo_register();
        devs = std::make_unique<sim::hid_devices>(std::vector<sim::hid_device_rec>{
            {k_path, "ID TECH", "NEO", "S1", 0x0ACD, 0x4450, sim::neo::hid_descriptor(), false}});
        reader = std::make_unique<sim::neo_reader>(sim::link_hid(*devs, k_path), sim::neo_transport::hid, std::move(prof));
        reader->start();
        dev = QX_create(QX_CONN_HID, QX_NEO_DEV_TYPE, "", nullptr, 0);
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
    }
    // The handle goes first while the reader still runs, and the reader is stopped last, even when
    // no handle was created.
    ~lane()
    {
        if (dev != nullptr) {
            recorder r;
            // The recorder lives on this stack frame, so a destroy that was started is waited for
            // before the frame ends.
            if (QX_destroy(dev, recorder::cb, &r))
                r.wait(1, 20000);
            stub::on_loop([] {});
            stub::on_loop([] {});
        }
        reader->stop();
    }
    lane(const lane &)            = delete;
    lane &operator=(const lane &) = delete;

    answer open()
    {
        recorder r;
        EXPECT_EQ(QX_open(dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
        return wait(r);
    }
    void close()
    {
        recorder r;
        if (QX_close(dev, recorder::cb, &r)) {
            EXPECT_TRUE(r.wait(1, 20000));
        }
    }
    // A time-out marks the test as failed but does not stop it: with no answer recorded the caller
    // gets QX_RESULT_NONE and an empty dictionary, otherwise the last answer.
    static answer wait(recorder &r, int ms = 20000)
    {
        EXPECT_TRUE(r.wait(1, ms));
        return r.copy().empty() ? answer{QX_RESULT_NONE, false, {}} : r.copy().back();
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
        // Text accumulates across calls: if the buffer held "A" at the first call and "B" at the
        // second, the second returns "AB".
        logs += got;
        return logs;
    }
    std::string info(const std::string &key)
    {
        std::string v = "<none>";
        stub::on_loop([&] {
            const char *s = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, key.c_str()) : nullptr;
            // Copied while still on the loop, because s points into the handle's own dictionary.
            if (s != nullptr)
                v = s;
        });
        return v;
    }
    void set_model(int model)
    {
        // Both fields change in one loop callback, so driver code on the loop never sees the new
        // model with the protocol of the old one.
        stub::on_loop([&] {
            neo_data(dev)->model    = model;
            neo_data(dev)->protocol = neo_model_to_protocol(model);
        });
    }
    std::vector<uint16_t> commands() { return reader->commands(); }
};

} // namespace neolane

#endif
