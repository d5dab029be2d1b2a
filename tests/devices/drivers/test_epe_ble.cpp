// The "EPE_BLE" layer on the BLE simulator (the driver does not offer BLE
// connections; the layer is tested on its own): the pairing request as its
// first write, notifications asked for, the connection reported up only
// once they are on, then HTTP out as writes to the serial characteristic
// and in as its notifications.
#include "support/dev_stub.hpp"

#include "devices/drivers/epe/qx_epe.h"
#include "platform/m_main_queue.hpp"
#include "quarnix/io/m_io_ble_int.hpp"
#include "sim/ble_sim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mq = quarnix::platform::mainq;

constexpr const char *k_service = "6E400001-B5A3-F393-E0A9-E50E24DC0511";
constexpr const char *k_char    = "6E401001-B5A3-F393-E0A9-E50E24DC0511";
constexpr const char *k_id      = "EPE-BLE-1";

struct seen {
    std::mutex                  mu;
    std::vector<M_event_type_t> events;
    std::string                 read;
    std::string                 error;
    std::string list()
    {
        std::lock_guard<std::mutex> g(mu);
        std::string                 o;
        for (auto e : events)
            o += std::to_string(static_cast<int>(e)) + " ";
        return o + error;
    }
    size_t count(M_event_type_t t)
    {
        std::lock_guard<std::mutex> g(mu);
        size_t                      n = 0;
        for (auto e : events)
            n += e == t ? 1 : 0;
        return n;
    }
    std::string got()
    {
        std::lock_guard<std::mutex> g(mu);
        return read;
    }
};

void on_event(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    auto                       *s = static_cast<seen *>(arg);
    std::lock_guard<std::mutex> g(s->mu);
    s->events.push_back(type);
    if (type == M_EVENT_TYPE_READ) {
        unsigned char buf[512];
        size_t        len = 0;
        while (M_io_read(io, buf, sizeof(buf), &len) == M_IO_ERROR_SUCCESS && len > 0)
            s->read.append(reinterpret_cast<const char *>(buf), len);
    } else if (type == M_EVENT_TYPE_ERROR) {
        char err[256];
        M_io_get_error_string(io, err, sizeof(err));
        s->error = err;
    }
}

bool eventually(const std::function<bool()> &f, const std::function<void()> &nudge = {})
{
    for (int i = 0; i < 5000; i++) {
        if (f())
            return true;
        if (nudge)
            nudge();
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    return f();
}

std::vector<sim::ble_write> writes_to_serial(sim::ble_central &c)
{
    std::vector<sim::ble_write> out;
    for (const auto &w : c.writes(k_id)) {
        if (w.service == k_service && w.characteristic == k_char)
            out.push_back(w);
    }
    return out;
}

} // namespace

TEST(EpeBle, PairsThenCarriesHttp)
{
    stub::loop();
    sim::ble_central central;
    sim::ble_device  d;
    d.id        = k_id;
    d.name      = "LUXE 6200m";
    d.adv_uuids = {"0001"};
    d.services  = {{k_service, {{k_char, sim::pb::PROP_WRITE | sim::pb::PROP_NOTIFY, ""}}}};
    d.known     = true;
    central.add(d);
    ASSERT_TRUE(M_io_ble_init_int());
    ASSERT_TRUE(eventually([] { return M_io_ble_initalized(); }));

    seen    s;
    M_io_t *io = nullptr;
    ASSERT_EQ(M_IO_ERROR_SUCCESS, M_io_ble_create(&io, k_id, 30000));
    // The connection goes before what its callback records, whatever ends
    // the test.
    struct closer {
        M_io_t *&io;
        ~closer()
        {
            stub::on_loop([this] { M_io_destroy(io); });
            mq::wait_idle();
        }
    } close_io{io};
    ASSERT_TRUE(epe_add_ble_layer(io));
    stub::on_loop([&] { M_event_add(stub::loop(), io, on_event, &s); });

    // The pairing request goes out first, with response.
    ASSERT_TRUE(eventually([&] { return !writes_to_serial(central).empty(); }, [&] { central.advertise(k_id); }))
        << "no pairing request; events: " << s.list();
    auto w = writes_to_serial(central);
    EXPECT_EQ("GET /cgi-bin/sdk/device/model HTTP/1.0\r\nContent-Length: 0\r\n\r\n", w.front().bytes);
    EXPECT_FALSE(w.front().without_response);

    // Then notifications; the connection is up only once they are on.
    ASSERT_TRUE(eventually([&] { return central.notifying(k_id, k_service, k_char); })) << "notifications never asked";
    ASSERT_TRUE(eventually([&] { return s.count(M_EVENT_TYPE_CONNECTED) == 1; })) << "never reported up";
    EXPECT_EQ(0u, s.count(M_EVENT_TYPE_ERROR)) << s.error;

    // A request goes to the serial characteristic as it is.
    const std::string req = "GET /cgi-bin/platform/sysinfo HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    M_io_error_t      err = M_IO_ERROR_ERROR;
    size_t            len = 0;
    stub::on_loop([&] { err = M_io_write(io, reinterpret_cast<const unsigned char *>(req.data()), req.size(), &len); });
    EXPECT_EQ(M_IO_ERROR_SUCCESS, err);
    EXPECT_EQ(req.size(), len);
    ASSERT_TRUE(eventually([&] { return writes_to_serial(central).size() == 2; }));
    EXPECT_EQ(req, writes_to_serial(central).back().bytes);

    // The answer comes back as notifications, in pieces.
    const std::string ans = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    central.notify(k_id, k_service, k_char, ans.substr(0, 20));
    central.notify(k_id, k_service, k_char, ans.substr(20));
    ASSERT_TRUE(eventually([&] { return s.got() == ans; })) << s.got();
    EXPECT_EQ(1u, s.count(M_EVENT_TYPE_CONNECTED));
}
