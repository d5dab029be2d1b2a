// Making, opening, closing and destroying handles of registered device types
// over real connections: a scripted device behind loopback TCP and TLS, and
// the transports without a back end on this platform.
#include "devices/lib/support_life.hpp"
#include "quarnix/tls/tls_harness.hpp"
#include "sim/dev_peer.hpp"

#include "devices/lib/qx_dev_int.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using life::handle;
using stub::answer;
using stub::recorder;

namespace {

// OpenSSL is set up before the framework loop's thread starts, so that the
// thread's error state is released when it ends.
const bool k_ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;

std::string err_of(const answer &a)
{
    auto it = a.dict.find("error");
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

// A loopback TCP device that runs the given script.
struct tcp_device {
    sim::tcp_link              *tcp = nullptr;
    std::unique_ptr<sim::dev_peer> peer;

    explicit tcp_device(const std::string &cert = "", const std::string &key = "")
    {
        auto link = sim::link_tcp(cert, key);
        tcp       = link.get();
        peer      = std::make_unique<sim::dev_peer>(std::move(link));
    }
    std::string location() const { return "127.0.0.1:" + std::to_string(tcp->port()); }
    bool saw_disconnect()
    {
        for (const auto &e : peer->events())
            if (e.kind == sim::dev_peer::event::disconnected)
                return true;
        return false;
    }
};

bool opened(QX_dev_t *dev)
{
    bool o = false;
    stub::on_loop([&] { o = dev->opened != 0 && dev->io != nullptr; });
    return o;
}

TEST(QxLife, RegistryAndCreate)
{
    life::register_types();
    EXPECT_EQ(QX_supported_conns(2), 0x1E6u);
    EXPECT_EQ(QX_supported_conns(8), 0x9u);
    EXPECT_EQ(QX_supported_conns(9), 0u);   // no family registered
    EXPECT_EQ(QX_supported_conns(0), 0u);
    EXPECT_EQ(QX_supported_conns(16), 0u);
    QX_dev_type_desc_t no_create{};
    EXPECT_FALSE(QX_dev_register_type(3, &no_create));
    EXPECT_FALSE(QX_dev_register_type(16, nullptr));

    stub::loop();
    EXPECT_EQ(QX_create(QX_CONN_IP, 9, "127.0.0.1:1", nullptr, 0), nullptr);
    // A family whose create refuses leaves nothing behind.
    int before = life::destroyed().load();
    EXPECT_EQ(QX_create(QX_CONN_IP, 2, "127.0.0.1:1", nullptr, 0), nullptr);
    EXPECT_EQ(life::destroyed().load(), before + 1);

    QX_load_t *load = QX_load_create();
    QX_load_set_configfield(load, QX_LOAD_CONFIG_TIPPERCENT, "5|10");
    handle h(QX_CONN_IP, 2, "127.0.0.1:1", load);
    QX_load_set_configfield(load, QX_LOAD_CONFIG_TIPPERCENT, "changed");
    ASSERT_NE(h.dev, nullptr);
    EXPECT_EQ(h.dev->messaging_type, QX_MESSAGING_ACKNAK);
    EXPECT_STREQ(h.dev->location, "127.0.0.1:1");
    EXPECT_STREQ(QX_load_get_configfield(h.dev->load, QX_LOAD_CONFIG_TIPPERCENT), "5|10");
    EXPECT_EQ(h.dev->reboot_info.retry_delay_ms, 100);
    EXPECT_EQ(h.dev->reboot_info.max_attempts, 1);
    QX_load_destroy(load);
}

// Refusals on the caller's thread: the text is in the buffer and the
// callback never runs.
TEST(QxLife, OpenRefusedAtOnce)
{
    recorder rec;
    char     err[128];
    {
        handle h(QX_CONN_HID, 2, "");
        EXPECT_EQ(QX_open(h.dev, recorder::cb, &rec, err, sizeof(err)), QX_RESULT_DEVICECONNUNSUPPORTED);
        EXPECT_STREQ(err, "Device does not support connection type");
        EXPECT_EQ(QX_open(h.dev, nullptr, &rec, err, sizeof(err)), QX_RESULT_INVALIDUSE);
        EXPECT_STREQ(err, "Invalid use");
    }
    EXPECT_EQ(QX_open(nullptr, recorder::cb, &rec, err, sizeof(err)), QX_RESULT_INVALIDUSE);
    EXPECT_EQ(QX_open(nullptr, recorder::cb, &rec, nullptr, 0), QX_RESULT_INVALIDUSE);
    stub::on_loop([] {});
    EXPECT_TRUE(rec.copy().empty());
}

// Connection set-up failures end the open through the callback with
// GENERICFAIL and the reason under "error".
TEST(QxLife, ConnectionFailuresArriveThroughTheCallback)
{
    struct row {
        uint32_t    conn;
        int         type;
        const char *location;
        const char *error; // exact, or a prefix ending in ": "
    } rows[] = {
        {QX_CONN_IP, 2, "127.0.0.1", "Failed to parse: IP or Port missing"},
        {QX_CONN_IP, 2, "127.0.0.1:70000", "Failed to parse: IP or Port missing"},
        {QX_CONN_IP, 2, "127.0.0.1:0", "Failed to parse: IP or Port missing"},
        {QX_CONN_IP, 2, "127.0.0.1:8o", "Failed to parse: IP or Port missing"},
        {QX_CONN_IP, 2, "127.0.0.1:+80", "Failed to parse: IP or Port missing"},
        {QX_CONN_IP, 2, ":80", "Failed to parse: IP or Port missing"},
        {QX_CONN_TLS, 2, "a:1:2", "Failed to parse: IP or Port missing"},
        {QX_CONN_BLUETOOTH, 2, "", "Failed to parse bluetooh location"},
        {QX_CONN_BLUETOOTH, 2, "00:11:22:33:44:55,uuid,x", "Failed to parse bluetooh location"},
        {QX_CONN_BLUETOOTH, 2, "00:11:22:33:44:55", "Failed to connect via bluetooth: "},
        {QX_CONN_MFI, 2, "a,b,c", "Failed to parse MFI location"},
        {QX_CONN_HID, 1, "", "Failed to connect via USB HID: "},
        {QX_CONN_HID, 8, "", "Device does not support HID"},
        {QX_CONN_SERIAL, 2, "/dev/null", "Serial baud is invalid"},
        {QX_CONN_IPCLIENT, 2, "SN123", "Client not connected"},
        {QX_CONN_SDK, 14, "", "Failed to open SDK connection"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(QX_conn_to_string(r.conn)) + " " + r.location);
        handle   h(r.conn, r.type, r.location);
        recorder rec;
        char     err[128];
        ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, err, sizeof(err)), QX_RESULT_SUCCESS);
        ASSERT_TRUE(rec.wait(1));
        auto got = rec.copy();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].result, QX_RESULT_GENERICFAIL);
        std::string want = r.error;
        if (want.size() > 2 && want.compare(want.size() - 2, 2, ": ") == 0)
            EXPECT_EQ(err_of(got[0]).compare(0, want.size(), want), 0) << err_of(got[0]);
        else
            EXPECT_EQ(err_of(got[0]), want);
        EXPECT_FALSE(opened(h.dev));
    }
}

TEST(QxLife, OpenUseAndCloseOverTcp)
{
    tcp_device td;
    td.peer->expect_frame("hello").pause(100).send("world");
    td.peer->start();
    handle h(QX_CONN_IP, 2, td.location());
    h.drv.machines[3] = {stub::send("hello"), stub::expect("world")};
    h.drv.machines[9] = {stub::send("bye"), stub::expect_ack()};
    recorder rec;
    char     err[128];
    // The loop is held while both opens are asked, so that the first is
    // still on its way when the second comes (on a busy machine the loop
    // could otherwise connect in between).
    std::mutex              hold_mu;
    std::condition_variable hold_cv;
    bool                    held = false, go = false;
    std::thread             holder([&] {
        stub::on_loop([&] {
            std::unique_lock<std::mutex> g(hold_mu);
            held = true;
            hold_cv.notify_all();
            hold_cv.wait(g, [&] { return go; });
        });
    });
    {
        std::unique_lock<std::mutex> g(hold_mu);
        hold_cv.wait(g, [&] { return held; });
    }
    const QX_result_t first_res = QX_open(h.dev, recorder::cb, &rec, err, sizeof(err));
    // A second open while the first is on its way; once connected (the
    // driver's open machine waits for the device) the device counts as open.
    recorder second;
    const QX_result_t second_res = QX_open(h.dev, recorder::cb, &second, err, sizeof(err));
    {
        std::lock_guard<std::mutex> g(hold_mu);
        go = true;
        hold_cv.notify_all();
    }
    holder.join();
    ASSERT_EQ(first_res, QX_RESULT_SUCCESS);
    EXPECT_EQ(second_res, QX_RESULT_OPRUNNING);
    EXPECT_STREQ(err, "Device is opening by another caller");
    for (int i = 0; i < 5000 && td.peer->frames().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(QX_open(h.dev, recorder::cb, &second, err, sizeof(err)), QX_RESULT_ALREADYOPEN);
    EXPECT_STREQ(err, "Device is already open");
    ASSERT_TRUE(rec.wait(1));
    EXPECT_EQ(rec.copy()[0].result, QX_RESULT_SUCCESS);
    EXPECT_TRUE(opened(h.dev));
    EXPECT_EQ(QX_open(h.dev, recorder::cb, &second, err, sizeof(err)), QX_RESULT_ALREADYOPEN);
    EXPECT_STREQ(err, "Device is already open");

    recorder info;
    ASSERT_EQ(QX_dev_info(h.dev, recorder::cb, &info), QX_RESULT_SUCCESS);
    ASSERT_TRUE(info.wait(1));
    EXPECT_EQ(info.copy()[0].result, QX_RESULT_SUCCESS);

    recorder closed;
    ASSERT_TRUE(QX_close(h.dev, recorder::cb, &closed));
    ASSERT_TRUE(closed.wait(1));
    EXPECT_EQ(closed.copy()[0].result, QX_RESULT_SUCCESS);
    EXPECT_TRUE(td.peer->wait_for_frames(2, 2000));
    EXPECT_EQ(td.peer->frames().back(), "bye"); // the driver's close machine ran
    EXPECT_FALSE(opened(h.dev));
    // Nothing left to close: false and no callback.
    recorder again;
    EXPECT_FALSE(QX_close(h.dev, recorder::cb, &again));
    stub::on_loop([] {});
    EXPECT_TRUE(again.copy().empty());
    EXPECT_EQ(second.copy().size(), 0u);
    EXPECT_EQ(h.drv.called_copy(), (std::vector<size_t>{3, 35, 9}));
    td.peer->stop();
}

// A serial device behind a pseudo-terminal: open runs the driver's open
// machine over the line, close takes it down.
TEST(QxLife, OpenAndCloseOverSerial)
{
    auto        link = sim::link_pty();
    std::string path = link->slave_path();
    sim::dev_peer peer(std::move(link));
    peer.expect_frame("hello").send("world");
    peer.start();
    handle h(QX_CONN_SERIAL, 2, path);
    h.dev->serial_info.baud = 9600;
    h.drv.machines[3]       = {stub::send("hello"), stub::expect("world")};
    recorder rec;
    ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec.wait(1));
    EXPECT_EQ(rec.copy()[0].result, QX_RESULT_SUCCESS) << err_of(rec.copy()[0]);
    EXPECT_TRUE(peer.wait_done(2000));
    EXPECT_TRUE(peer.errors().empty());
    recorder closed;
    ASSERT_TRUE(QX_close(h.dev, recorder::cb, &closed));
    ASSERT_TRUE(closed.wait(1));
    EXPECT_EQ(closed.copy()[0].result, QX_RESULT_SUCCESS);
    EXPECT_FALSE(opened(h.dev));
    peer.stop();
}

TEST(QxLife, NeverOpenedCloseAndDestroyAnswerFalse)
{
    recorder rec;
    handle   h(QX_CONN_IP, 2, "127.0.0.1:9");
    EXPECT_FALSE(QX_close(h.dev, recorder::cb, &rec));
    EXPECT_FALSE(QX_close(h.dev, nullptr, &rec));
    EXPECT_FALSE(QX_close(nullptr, recorder::cb, &rec));
    int before = life::destroyed().load();
    EXPECT_FALSE(QX_destroy(h.dev, recorder::cb, &rec));
    EXPECT_EQ(life::destroyed().load(), before + 1); // freed at once
    h.dev = nullptr;
    EXPECT_FALSE(QX_destroy(nullptr, recorder::cb, &rec));
    stub::on_loop([] {});
    EXPECT_TRUE(rec.copy().empty());
}

// A driver open machine that fails: the connection is taken down first and
// the caller hears the driver's result only after the disconnect.
TEST(QxLife, DriverOpenFailureAnswersAfterTheDisconnect)
{
    tcp_device td;
    td.peer->start();
    handle h(QX_CONN_IP, 2, td.location());
    h.drv.machines[3] = {stub::result(QX_RESULT_DEVICE_ERROR, "no terminal app")};
    recorder rec;
    bool     io_gone = false;
    rec.hook         = [&](QX_result_t, M_hash_dict_t *) { io_gone = h.dev->io == nullptr && !h.dev->opened; };
    ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec.wait(1));
    auto got = rec.copy();
    EXPECT_EQ(got[0].result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(err_of(got[0]), "no terminal app");
    EXPECT_TRUE(io_gone);
    // The handle can be opened again afterwards.
    h.drv.machines.erase(3);
    recorder again;
    ASSERT_EQ(QX_open(h.dev, recorder::cb, &again, nullptr, 0), QX_RESULT_SUCCESS);
    ASSERT_TRUE(again.wait(1));
    EXPECT_EQ(again.copy()[0].result, QX_RESULT_SUCCESS);
    td.peer->stop();
}

TEST(QxLife, RefusedTcpConnectEndsTheOpen)
{
    // A port nobody listens on: bind one, close it, use its number.
    auto        link = sim::link_tcp();
    std::string loc  = "127.0.0.1:" + std::to_string(link->port());
    link.reset();
    handle   h(QX_CONN_IP, 2, loc);
    recorder rec;
    ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec.wait(1));
    EXPECT_EQ(rec.copy()[0].result, QX_RESULT_GENERICFAIL);
    EXPECT_FALSE(opened(h.dev));
}

// Close and destroy while an operation runs: the operation ends with CANCEL
// "closing" before the close's own callback.
TEST(QxLife, CloseEndsPendingOperationsFirst)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "close");
        tcp_device td;
        td.peer->start();
        auto *h = new handle(QX_CONN_IP, 2, td.location());
        // The machine notes that it runs before it waits.
        std::atomic<bool> running{false};
        h->drv.machines[35] = {stub::call([&running](QX_dev_t *) { running = true; }), stub::wait()};
        recorder opened_rec;
        ASSERT_EQ(QX_open(h->dev, recorder::cb, &opened_rec, nullptr, 0), QX_RESULT_SUCCESS);
        ASSERT_TRUE(opened_rec.wait(1));
        std::mutex               mu;
        std::vector<std::string> order;
        recorder                 op, closed;
        op.hook     = [&](QX_result_t r, M_hash_dict_t *) {
            std::lock_guard<std::mutex> g(mu);
            order.push_back(std::string("op:") + QX_result_to_str(r));
        };
        closed.hook = [&](QX_result_t r, M_hash_dict_t *) {
            std::lock_guard<std::mutex> g(mu);
            order.push_back(std::string("close:") + QX_result_to_str(r));
        };
        ASSERT_EQ(QX_dev_info(h->dev, recorder::cb, &op), QX_RESULT_SUCCESS);
        // The operation's machine must be running (not only queued, nor
        // only its slot called) for its clean-up to be owed: wait for it,
        // generously for a loaded machine.
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !running && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(running);
        int before = life::destroyed().load();
        if (destroy) {
            ASSERT_TRUE(QX_destroy(h->dev, recorder::cb, &closed));
            h->dev = nullptr;
        } else {
            ASSERT_TRUE(QX_close(h->dev, recorder::cb, &closed));
        }
        ASSERT_TRUE(closed.wait(1));
        ASSERT_TRUE(op.wait(1));
        EXPECT_EQ(err_of(op.copy()[0]), "closing");
        {
            std::lock_guard<std::mutex> g(mu);
            EXPECT_EQ(order, (std::vector<std::string>{"op:CANCEL", "close:SUCCESS"}));
        }
        if (destroy) {
            EXPECT_TRUE(handle::wait_destroyed(before));
        }
        // The driver's clean-up runs on the loop, possibly after the
        // callbacks reached this thread.
        const std::string cleanup = "cleanup:" + std::to_string(M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
        auto              trail   = h->drv.trail_copy();
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::find(trail.begin(), trail.end(), cleanup) == trail.end() && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            trail = h->drv.trail_copy();
        }
        EXPECT_NE(std::find(trail.begin(), trail.end(), cleanup), trail.end());
        delete h;
        td.peer->stop();
    }
}

// Destroy without a callback from a caller's thread while the loop is busy
// with the device: the handle is freed on its loop only after the work in
// hand, the driver's close machine does not run. Under ASan a free on the
// caller's thread shows as a use after free.
TEST(QxLife, DestroyWithoutCallbackWhileTheLoopWorks)
{
    for (int round = 0; round < 20; round++) {
        tcp_device td;
        td.peer->start();
        auto *h = new handle(QX_CONN_IP, 2, td.location());
        h->drv.machines[35] = {stub::expect("a"), stub::expect("b"), stub::expect("c"), stub::wait()};
        h->drv.machines[9]  = {stub::send("bye")};
        recorder o;
        ASSERT_EQ(QX_open(h->dev, recorder::cb, &o, nullptr, 0), QX_RESULT_SUCCESS);
        ASSERT_TRUE(o.wait(1));
        recorder op;
        ASSERT_EQ(QX_dev_info(h->dev, recorder::cb, &op), QX_RESULT_SUCCESS);
        td.peer->write_frame("a");
        td.peer->write_frame("b");
        td.peer->write_frame("c");
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
        int before = life::destroyed().load();
        EXPECT_TRUE(QX_destroy(h->dev, nullptr, nullptr));
        h->dev = nullptr;
        EXPECT_TRUE(handle::wait_destroyed(before));
        for (const auto &f : td.peer->frames())
            EXPECT_NE(f, "bye");
        delete h;
        td.peer->stop();
    }
}

TEST(QxLife, DestroyWithCallbackClosesThenFrees)
{
    tcp_device td;
    td.peer->start();
    auto    *h = new handle(QX_CONN_IP, 2, td.location());
    recorder o;
    ASSERT_EQ(QX_open(h->dev, recorder::cb, &o, nullptr, 0), QX_RESULT_SUCCESS);
    ASSERT_TRUE(o.wait(1));
    int      before = life::destroyed().load();
    recorder d;
    int      at_cb  = -1;
    d.hook          = [&](QX_result_t, M_hash_dict_t *) { at_cb = life::destroyed().load(); };
    ASSERT_TRUE(QX_destroy(h->dev, recorder::cb, &d));
    h->dev = nullptr;
    ASSERT_TRUE(d.wait(1));
    EXPECT_EQ(d.copy()[0].result, QX_RESULT_SUCCESS);
    EXPECT_EQ(at_cb, before); // not freed yet while the callback runs
    EXPECT_TRUE(handle::wait_destroyed(before));
    delete h;
    td.peer->stop();
}

// Device TLS verifies the chain and the host name against the configured
// trust; verification cannot be switched off.
TEST(QxLife, TlsVerifiesAgainstTheConfiguredTrust)
{
    ASSERT_TRUE(k_ssl_ready);
    tlstest::pki pki;
    pki.setup();
    std::string ca = pki.dir + "/ca.pem";
    struct row {
        const char *what;
        bool        other_ca;
        const char *san;
        bool        ok;
    } rows[] = {
        {"trusted CA, right name", false, "IP:127.0.0.1", true},
        {"untrusted CA", true, "IP:127.0.0.1", false},
        {"wrong name", false, "DNS:device.example", false},
    };
    EXPECT_FALSE(QX_dev_tls_set_trust(ca.c_str(), nullptr, M_TLS_VERIFY_NONE));
    ASSERT_TRUE(QX_dev_tls_set_trust(ca.c_str(), nullptr, M_TLS_VERIFY_FULL));
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        X509       *leaf = pki.leaf({"device", r.san}, r.other_ca);
        std::string crt  = pki.write("leaf" + std::to_string(n++) + ".pem", tlstest::pem_of(leaf));
        X509_free(leaf);
        tcp_device td(crt, pki.dir + "/leaf.key");
        td.peer->start();
        handle   h(QX_CONN_TLS, 2, td.location());
        recorder rec;
        ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
        ASSERT_TRUE(rec.wait(1, 10000));
        EXPECT_EQ(rec.copy()[0].result, r.ok ? QX_RESULT_SUCCESS : QX_RESULT_GENERICFAIL);
        td.peer->stop();
    }
    QX_dev_tls_set_trust(nullptr, nullptr, M_TLS_VERIFY_FULL);
    pki.teardown();
}

// BLE readers of CrOS and Inateck start their connect 250 ms after the
// open, NEO at once (the test clock moves the time).
TEST(QxLife, BleConnectDelayByType)
{
    stub::loop();
    M_event_testclock_enable();
    struct row {
        int      type;
        uint32_t conn;
        uint64_t delay;
    } rows[] = {{6, QX_CONN_BLE, 250}, {13, QX_CONN_BLESRV, 250}, {8, QX_CONN_BLE, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        handle   h(r.conn, r.type, "no-such-peripheral");
        recorder rec;
        ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
        bool made = false;
        if (r.delay != 0) {
            M_event_testclock_advance(r.delay - 1);
            stub::on_loop([&] { made = h.dev->io != nullptr || !rec.copy().empty(); });
            EXPECT_FALSE(made);
            M_event_testclock_advance(1);
        }
        for (int i = 0; i < 5000 && !made; i++) {
            stub::on_loop([&] { made = h.dev->io != nullptr || !rec.copy().empty(); });
            if (!made)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(made);
        recorder c;
        QX_close(h.dev, recorder::cb, &c);
        M_event_testclock_advance(30000);
        stub::on_loop([] {});
    }
    M_event_testclock_disable();
}

} // namespace
