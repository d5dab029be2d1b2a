// A NEO reader over BLE: the open runs against the simulated reader behind
// the simulated central manager; requests go out as writes without
// response within the link's largest write, replies come back as
// notifications, split or not.
#include "support/dev_stub.hpp"

#include "devices/drivers/neo/qx_neo.h"
#include "quarnix/io/m_io_ble_int.hpp"
#include "sim/ble_sim.hpp"
#include "sim/neo_sim.hpp"

#include <zorvane/devices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Calls fn about every 2 ms until it returns true, so fn may run many times and its side effects
// repeat. With ms = 10000 that is 5000 tries.
bool eventually(const std::function<bool()> &fn, int ms = 10000)
{
    for (int i = 0; i < ms / 2; i++) {
        if (fn())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last try catches a condition that came true during the final sleep.
    return fn();
}

} // namespace

TEST(NeoBle, OpenOverBle)
{
    stub::loop();
    QX_dev_neo_register();
    // Static and not deleted, so it outlives the reader and the device that use it.
    static sim::ble_central *central = new sim::ble_central();
    sim::ble_device          d;
    d.id          = "NEO-B1";
    d.name        = "IDTECH-VP3350";
    d.adv_uuids   = {NEO_BLE_SERVICE};
    d.known       = true;
    // The size check on the writes below relies on this 20; change both together.
    d.max_without = 20;
    d.services    = {{NEO_BLE_SERVICE,
                      {{NEO_BLE_WRITE_CHAR, sim::pb::PROP_WRITE_NORESP, ""}, {NEO_BLE_NOTIFY_CHAR, sim::pb::PROP_NOTIFY, ""}}}};
    central->add(d);
    ASSERT_TRUE(M_io_ble_init_int());
    ASSERT_TRUE(eventually([] { return M_io_ble_initalized(); }));

    sim::neo_reader reader(sim::link_ble(*central, "NEO-B1", NEO_BLE_SERVICE, NEO_BLE_WRITE_CHAR, NEO_BLE_NOTIFY_CHAR),
                           sim::neo_transport::ble, sim::neo_profile_of("VP3350BT"));
    reader.start();
    // The first reply comes back in three notifications.
    reader.split_next({3, 9});
    QX_dev_t *dev = QX_create(QX_CONN_BLE, QX_NEO_DEV_TYPE, "NEO-B1", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    stub::recorder r;
    ASSERT_EQ(QX_open(dev, stub::recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
    // Advertising again on each poll means the open need not be listening at one exact moment.
    ASSERT_TRUE(eventually([&] {
        central->advertise("NEO-B1");
        return !r.copy().empty();
    }));
    auto a = r.copy()[0];
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << (a.dict.count("error") ? a.dict["error"] : "");
    EXPECT_TRUE(central->notifying("NEO-B1", NEO_BLE_SERVICE, NEO_BLE_NOTIFY_CHAR));
    for (const auto &w : central->writes("NEO-B1")) {
        if (w.characteristic == NEO_BLE_WRITE_CHAR) {
            EXPECT_LE(w.bytes.size(), 20u);
            EXPECT_TRUE(w.without_response);
        }
    }
    // Pins the open sequence: adding, dropping or reordering its requests can change these two
    // values.
    EXPECT_EQ(reader.commands().front(), 0x0501);
    EXPECT_EQ(reader.requests().size(), 8u);
    stub::recorder closed;
    // A true return means the close finishes later through the callback. The recorder is on the
    // stack, so the test must wait before leaving.
    if (QX_destroy(dev, stub::recorder::cb, &closed))
        closed.wait(1, 20000);
    stub::on_loop([] {});
    reader.stop();
}
