// Opens that succeed over the simulated transports of this platform: HID
// devices, the accessory manager and the BLE central manager, and the BLE
// device listing against the central manager's scan.
#include "devices/lib/support_life.hpp"
#include "sim/accessory_sim.hpp"
#include "sim/ble_sim.hpp"
#include "sim/dev_peer.hpp"
#include "sim/hid_sim.hpp"

#include "devices/lib/qx_dev_int.hpp"
#include "platform/m_main_queue.hpp"
#include "quarnix/io/m_io_ble_int.hpp"

#include <zorvane/qx_enum.h>

#include <quarnix/io/m_io_ble.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using life::handle;
using stub::recorder;

namespace {

namespace pb = quarnix::platform::ble;
namespace mq = quarnix::platform::mainq;

std::string err_of(const stub::answer &a)
{
    auto it = a.dict.find("error");
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

bool opened(QX_dev_t *dev)
{
    bool o = false;
    stub::on_loop([&] { o = dev->opened != 0 && dev->io != nullptr; });
    return o;
}

// Polls pred (real time, generous for a loaded sanitizer build).
bool eventually(const std::function<bool()> &pred, int ms = 15000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void close_ok(handle &h)
{
    recorder closed;
    ASSERT_TRUE(QX_close(h.dev, recorder::cb, &closed));
    ASSERT_TRUE(closed.wait(1));
    EXPECT_EQ(closed.copy()[0].result, QX_RESULT_SUCCESS);
    EXPECT_FALSE(opened(h.dev));
}

// An RBA over USB HID: the framework finds the device by the family's
// vendor and product ids (any serial number, or the one in the location).
TEST(QxOpenSim, Hid)
{
    const std::vector<unsigned char> desc{0x75, 0x08, 0x95, 0x10, 0x81, 0x02, 0x91, 0x02};
    sim::hid_devices                 devs({
        {"/dev/sim-other", "Acme", "Scanner", "X1", 0x1111, 0x0060, desc, false},
        {"/dev/sim-rba-a", "Ingenico", "iPP320", "A1", 0x0B00, 0x0060, desc, false},
        {"/dev/sim-rba-b", "Ingenico", "iPP350", "B2", 0x0B00, 0x0061, desc, false},
    });
    struct row {
        const char *location;
        const char *path; // opened
    } rows[] = {{"", "/dev/sim-rba-a"}, {"B2", "/dev/sim-rba-b"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.location);
        size_t   before = devs.opens(r.path);
        handle   h(QX_CONN_HID, 1, r.location);
        recorder rec;
        ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
        ASSERT_TRUE(rec.wait(1));
        EXPECT_EQ(rec.copy()[0].result, QX_RESULT_SUCCESS) << err_of(rec.copy()[0]);
        EXPECT_EQ(devs.opens(r.path), before + 1);
        EXPECT_EQ(devs.opens("/dev/sim-other"), 0u);
        EXPECT_TRUE(opened(h.dev));
        close_ok(h);
    }
}

// A UPP over the accessory transport, by protocol and by "protocol,serial":
// the driver's open machine talks to the device over the session's stream.
TEST(QxOpenSim, Accessory)
{
    const std::string proto = "com.ingenico.easypayemv.spm-transaction";
    sim::accessory_manager mgr({
        {"iCMP", "SN1", "Ingenico", "iCMP", "1.0", "2.0", {proto}},
    });
    for (const std::string &loc : {proto, proto + ",SN1"}) {
        SCOPED_TRACE(loc);
        sim::dev_peer peer(sim::link_accessory(mgr, 0));
        peer.expect_frame("hello").send("world");
        peer.start();
        handle h(QX_CONN_MFI, 2, loc);
        h.drv.machines[3] = {stub::send("hello"), stub::expect("world")};
        recorder rec;
        ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
        ASSERT_TRUE(rec.wait(1, 15000));
        EXPECT_EQ(rec.copy()[0].result, QX_RESULT_SUCCESS) << err_of(rec.copy()[0]);
        EXPECT_TRUE(peer.wait_done(5000));
        EXPECT_TRUE(peer.errors().empty());
        close_ok(h);
        EXPECT_TRUE(eventually([&] { return mgr.open_sessions() == 0; }));
        peer.stop();
    }
}

sim::ble_device reader(const std::string &id, const std::string &name, std::vector<std::string> adv)
{
    sim::ble_device d;
    d.id        = id;
    d.name      = name;
    d.adv_uuids = adv;
    d.services  = {{adv.empty() ? "180A" : adv[0], {{"FFF1", pb::PROP_WRITE | pb::PROP_NOTIFY, ""}}}};
    return d;
}

// One central manager for the program: the transport's device cache holds
// on to the manager it first met until library clean-up, which would also
// end the framework loop the tests share.
sim::ble_central &shared_central()
{
    static sim::ble_central *c = new sim::ble_central();
    return *c;
}

// BLE readers by identifier and by service. CrOS and Inateck start their
// connect 250 ms after the open (test clock), NEO at once; each then
// connects through the central manager and the open succeeds.
TEST(QxOpenSim, Ble)
{
    stub::loop();
    life::register_types();
    sim::ble_central *central = &shared_central();
    central->add(reader("NEO-1", "NEO", {"1820"}));
    central->add(reader("CROS-1", "CrOS", {"FFA0"}));
    central->add(reader("INAT-1", "Inateck", {"FEE7"}));
    // The transport retries a connect on a timer until the central manager
    // has reported its radio state; with the test clock on, that timer only
    // runs when the clock moves. Let the manager come up first.
    ASSERT_TRUE(M_io_ble_init_int());
    ASSERT_TRUE(eventually([] { return M_io_ble_initalized(); }));
    M_event_testclock_enable();
    struct row {
        int         type;
        uint32_t    conn;
        const char *location;
        const char *id; // the peripheral that connects
        uint64_t    delay;
    } rows[] = {
        {8, QX_CONN_BLE, "NEO-1", "NEO-1", 0},
        {6, QX_CONN_BLE, "CROS-1", "CROS-1", 250},
        {13, QX_CONN_BLESRV, "FEE7", "INAT-1", 250},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.location);
        const int before = central->connects(r.id);
        handle    h(r.conn, r.type, r.location);
        recorder  rec;
        ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
        if (r.delay != 0) {
            M_event_testclock_advance(r.delay - 1);
            bool made = true;
            stub::on_loop([&] { made = h.dev->io != nullptr; });
            EXPECT_FALSE(made);
            EXPECT_EQ(central->connects(r.id), before);
            M_event_testclock_advance(1);
        }
        // The peripheral is found by a scan: advertise until it connects.
        ASSERT_TRUE(eventually([&] {
            central->advertise(r.id);
            return !rec.copy().empty();
        }));
        EXPECT_EQ(rec.copy()[0].result, QX_RESULT_SUCCESS) << err_of(rec.copy()[0]);
        EXPECT_EQ(central->connects(r.id), before + 1);
        EXPECT_EQ(central->link(r.id), pb::LINK_CONNECTED);
        EXPECT_TRUE(opened(h.dev));
        recorder closed;
        ASSERT_TRUE(QX_close(h.dev, recorder::cb, &closed));
        // A close gives the link a moment to go: move the clock past it.
        while (!closed.wait(1, 20)) {
            M_event_testclock_advance(100);
            stub::on_loop([] {});
        }
        EXPECT_EQ(closed.copy()[0].result, QX_RESULT_SUCCESS);
        EXPECT_TRUE(eventually([&] {
            mq::wait_idle();
            return central->link(r.id) == pb::LINK_DISCONNECTED;
        }));
    }
    M_event_testclock_disable();
    mq::wait_idle();
}

// BLE listing: the peripherals a scan saw, each under the first family one
// of its advertised services belongs to, listed once; others left out.
TEST(QxOpenSim, BleEnumeration)
{
    stub::loop();
    life::register_types();
    sim::ble_central *central = &shared_central();
    central->add(reader("E-NEO", "NEO 2", {"1820", "FEE7"}));
    central->add(reader("E-OTHER", "Thermometer", {"1809"}));
    central->add(reader("E-INAT", "Inateck", {"180A", "fee7"}));
    central->add(reader("E-CROS", "", {"FFA0"}));
    central->add(reader("E-QUIET", "Quiet", {}));
    bool done = false;
    stub::on_loop([&] {
        ASSERT_TRUE(M_io_ble_scan(
            stub::loop(), [](M_event_t *, M_event_type_t, M_io_t *, void *arg) { *static_cast<bool *>(arg) = true; },
            &done, 200));
    });
    ASSERT_TRUE(eventually([&] { return central->scanning(); }));
    for (const char *id : {"E-NEO", "E-OTHER", "E-INAT", "E-CROS", "E-QUIET"})
        central->advertise(id);
    ASSERT_TRUE(eventually([&] {
        bool d = false;
        stub::on_loop([&] { d = done; });
        return d;
    }));
    QX_enumerate_ble_t      *l = QX_enumerate_ble_create();
    std::vector<std::string> got;
    for (size_t i = 0; i < QX_enumerate_ble_len(l); i++) {
        // Peripherals of other tests of this program may be in the cache.
        if (std::string(QX_enumerate_ble_identifier(l, i)).compare(0, 2, "E-") != 0)
            continue;
        got.push_back(std::to_string(QX_enumerate_ble_type(l, i)) + " " + QX_enumerate_ble_identifier(l, i) + " '" +
                      QX_enumerate_ble_name(l, i) + "'");
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"13 E-INAT 'Inateck'", "6 E-CROS ''", "8 E-NEO 'NEO 2'"}));
    EXPECT_EQ(QX_enumerate_ble_name(l, QX_enumerate_ble_len(l)), nullptr);
    QX_enumerate_ble_destroy(l);
    mq::wait_idle();
}

} // namespace
