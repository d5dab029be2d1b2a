// The device peer behind the accessory and BLE simulators: the host side is
// the library's own transport, driven on an event loop as a driver would.
#include "sim/accessory_sim.hpp"
#include "sim/ble_sim.hpp"
#include "sim/dev_peer.hpp"

#include <gtest/gtest.h>

#include <quarnix/base.h>
#include <quarnix/thread/m_thread.h>
#include "platform/m_main_queue.hpp"
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_ble.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/io/m_io_mfi.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

namespace wire = sim::wire;
namespace pb   = quarnix::platform::ble;
namespace mq   = quarnix::platform::mainq;

struct host_events {
    std::string data;
    size_t      connected = 0;
};

void collect(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *h = static_cast<host_events *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED)
        h->connected++;
    if (type != M_EVENT_TYPE_READ)
        return;
    unsigned char buf[4096];
    size_t        n = sizeof(buf);
    for (;;) {
        /* The BLE layer reads under the object's lock (its main queue
         * changes the received data under it). */
        M_io_meta_t *meta = M_io_meta_create();
        M_io_lock(io);
        M_io_error_t err = M_io_read_meta(io, buf, sizeof(buf), &n, meta);
        M_io_unlock(io);
        M_io_meta_destroy(meta);
        /* A record without data (the notify-request answer) may sit ahead
         * of the data: read on until the queue is empty. */
        if (err != M_IO_ERROR_SUCCESS)
            break;
        h->data.append(reinterpret_cast<char *>(buf), n);
    }
}

// Generous bound: it is only reached when something is lost, and sanitizer
// builds on a loaded machine can take seconds for a BLE round trip.
bool run_until(M_event_t *e, const std::function<bool()> &pred, int ms = 15000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        M_event_loop(e, 5);
    }
    return true;
}

TEST(DevPeerLinks, Accessory)
{
    sim::accessory_manager mgr({{"Pad", "SN-1", "Maker", "M1", "1.0", "", {"com.example.pos"}}});
    sim::dev_peer          peer(sim::link_accessory(mgr, 0));
    peer.expect_frame("11.").send("11.00");
    peer.start();

    M_event_t  *e  = M_event_create(M_EVENT_FLAG_NONE);
    M_io_t     *io = nullptr;
    host_events h;
    ASSERT_EQ(M_io_mfi_create(&io, "com.example.pos", nullptr), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(M_event_add(e, io, collect, &h));
    ASSERT_TRUE(run_until(e, [&] { return h.connected > 0; }));
    std::string f = wire::frame("11.");
    size_t      n = 0;
    ASSERT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>(f.data()), f.size(), &n), M_IO_ERROR_SUCCESS);
    std::string want = "\x06" + wire::frame("11.00");
    EXPECT_TRUE(run_until(e, [&] { return h.data.size() >= want.size(); }));
    EXPECT_EQ(h.data, want) << wire::hex(peer.written()) << " / " << peer.events().size();
    EXPECT_TRUE(peer.wait_done(2000));
    EXPECT_TRUE(peer.errors().empty());
    M_io_destroy(io);
    M_event_loop(e, 5);
    M_event_destroy(e);
}

TEST(DevPeerLinks, Ble)
{
    const char *const SVC = "FFF0", *const WCHR = "FFF1", *const NCHR = "FFF2";
    auto              central = std::make_unique<sim::ble_central>();
    sim::ble_device   d;
    d.id        = "PAD-1";
    d.name      = "Pad";
    d.adv_uuids = {SVC};
    d.services  = {{SVC, {{WCHR, pb::PROP_WRITE | pb::PROP_WRITE_NORESP, ""}, {NCHR, pb::PROP_NOTIFY, ""}}}};
    central->add(d);
    auto peer = std::make_unique<sim::dev_peer>(sim::link_ble(*central, "PAD-1", SVC, WCHR, NCHR));
    peer->expect_frame("07.").send("07.UNIT");
    peer->start();

    M_event_t  *e  = M_event_create(M_EVENT_FLAG_NONE);
    M_io_t     *io = nullptr;
    host_events h;
    ASSERT_EQ(M_io_ble_create(&io, "PAD-1", 3000), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(M_event_add(e, io, collect, &h));
    ASSERT_TRUE(run_until(e, [&] {
        central->advertise("PAD-1");
        return h.connected > 0;
    }));
    auto write = [&](M_io_ble_write_kind_t kind, const char *chr, const std::string &bytes) {
        M_io_error_t err = M_IO_ERROR_WOULDBLOCK;
        for (int i = 0; i < 200 && err == M_IO_ERROR_WOULDBLOCK; i++) {
            if (i > 0)
                run_until(e, [] { return false; }, 2);
            M_io_meta_t *meta = M_io_meta_create();
            M_io_ble_meta_set_write_type(io, meta, kind);
            M_io_ble_meta_set_service(io, meta, SVC);
            M_io_ble_meta_set_characteristic(io, meta, chr);
            /* Straight to the layer, as a framing layer above it writes. */
            size_t n = bytes.size();
            M_io_lock(io);
            err = M_io_layer_write(io, 0, bytes.empty() ? nullptr : reinterpret_cast<const unsigned char *>(bytes.data()),
                                   &n, meta);
            M_io_unlock(io);
            M_io_meta_destroy(meta);
        }
        return err;
    };
    ASSERT_EQ(write(M_IO_BLE_WRITE_NOTIFY_REQUEST, NCHR, ""), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(run_until(e, [&] { return central->notifying("PAD-1", SVC, NCHR); }));
    ASSERT_EQ(write(M_IO_BLE_WRITE_WITHOUT_RESPONSE, WCHR, wire::frame("07.")), M_IO_ERROR_SUCCESS);
    std::string want = "\x06" + wire::frame("07.UNIT");
    EXPECT_TRUE(run_until(e, [&] { return h.data.size() >= want.size(); }));
    EXPECT_EQ(h.data, want);
    EXPECT_TRUE(peer->wait_done(2000));
    EXPECT_TRUE(peer->errors().empty());

    // The link drops: the peer sees it go.
    peer->disconnect();
    EXPECT_TRUE(peer->wait_done(2000));
    EXPECT_TRUE(run_until(e, [&] { return central->link("PAD-1") == pb::LINK_DISCONNECTED; }));
    peer.reset();
    M_io_destroy(io);
    mq::wait_idle();
    M_event_loop(e, 5);
    M_event_destroy(e);
    M_library_cleanup();
    mq::wait_idle();
    central.reset();
}

} // namespace
