// The RBA or UPP driver opened on the simulated terminal (tests/sim/rba_sim)
// and its operations started as the framework starts them.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_RBA_FLOW_RIG_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_RBA_FLOW_RIG_HPP

#include "devices/drivers/support_rba_lane.hpp"
#include "support/dev_stub.hpp"

#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/dev_peer.hpp"
#include "sim/io_fdlayer.hpp"
#include "sim/rba_sim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace rbaflow {

namespace fl = zorvane::rba::card;
using sim::rba::FS;

inline const std::string F(1, FS);

// Slots of the driver table the tests call.
enum : size_t {
    SLOT_START = 13, SLOT_START_CANCEL = 14, SLOT_CONTINUE = 15, SLOT_COMPLETE = 16, SLOT_PIN = 19,
    SLOT_SIGNATURE = 20, SLOT_REMOVE_CARD = 42
};

// The real driver over loopback TCP to the simulated terminal, opened.
struct rig {
    rbalane::lane                       L;
    std::unique_ptr<sim::rba_terminal> &term;
    QX_dev_t                           *dev = nullptr;
    size_t                              base = 0; // terminal messages of the open

    // load: handed to the device (freed with it).
    explicit rig(sim::rba_profile prof, QX_load_t *load = nullptr) : L(std::move(prof)), term(L.term)
    {
        dev    = L.dev;
        auto a = L.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << rbalane::val(a, "error");
        if (load != nullptr)
            stub::on_loop([&] {
                QX_load_destroy(dev->load);
                dev->load = load;
            });
        L.sent();
        base = term->messages().size();
    }

    void start(stub::recorder &rec, size_t slot, const std::function<QX_result_t(QX_dev_t *)> &op)
    {
        L.run_op_async(slot, op, rec);
    }
    stub::answer run(size_t slot, const std::function<QX_result_t(QX_dev_t *)> &op, int wait_ms = 20000)
    {
        stub::recorder rec;
        start(rec, slot, op);
        EXPECT_TRUE(rec.wait(1, wait_ms));
        auto got = rec.copy();
        return got.empty() ? stub::answer{QX_RESULT_NONE, false, {}} : got[0];
    }
    // Messages of an id the terminal received after the open.
    std::vector<sim::rba_terminal::message> msgs(int id)
    {
        auto                                     all = term->messages();
        std::vector<sim::rba_terminal::message> out;
        for (size_t i = base; i < all.size(); i++)
            if (all[i].id == id)
                out.push_back(all[i]);
        return out;
    }
    // Waits until the terminal has received n messages of an id after the open.
    bool got(int id, size_t n = 1, int wait_ms = 5000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            if (msgs(id).size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    std::string log() { return L.log(); }
    // The log without the raw I/O trace (a debugging level that shows the
    // bytes on the wire as they are).
    std::string log_no_io()
    {
        std::string all = L.log(), out;
        size_t      at  = 0;
        while (at < all.size()) {
            size_t      nl   = all.find('\n', at);
            std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
            if (line.find("[IO]") == std::string::npos)
                out += line;
            at = nl == std::string::npos ? all.size() : nl + 1;
        }
        return out;
    }
    bool        key(uint64_t k)
    {
        bool b = false;
        stub::on_loop([&] { b = fl::key_bool(dev, k); });
        return b;
    }
};

inline std::string get(const stub::answer &a, const std::string &k)
{
    auto it = a.dict.find(k);
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

} // namespace rbaflow

#endif
