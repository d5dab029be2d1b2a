// The device server against simulated devices that dial in over loopback
// TCP and TLS (tests/sim/ipc_devices), with every hook registered and
// recorded. Heartbeat waits run on the test clock.
#include "devices/lib/support_ipserver.hpp"
#include "quarnix/tls/tls_harness.hpp"
#include "support/loopback.hpp"
#include "quarnix/io/fd_flood.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using stub::recorder;
using namespace ipsrv;

namespace {

/* ---- tests ------------------------------------------------------------------------ */

TEST(QxIpserver, StartRefusals)
{
    fixture f;
    uint16_t used = f.start();
    struct row {
        int         type;
        uint16_t    port;
        bool        tls;
        const char *key;
        const char *cert;
        const char *error;
    } rows[] = {
        {5, 0, false, nullptr, nullptr, "idtech_augusta does not support IP Client connections"},
        {k_type, used, false, nullptr, nullptr, "Failed to bind to network"},
        {k_type, 0, true, "", "c.pem", "Key cannot be empty"},
        {k_type, 0, true, "k.pem", "", "Cert cannot be empty"},
        {k_type, 0, true, "/nonexistent/k.pem", "/nonexistent/c.pem", "Could not load cert and key files"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.error);
        char err[256] = "";
        bool ok       = true;
        stub::on_loop([&] {
            ok = r.tls ? QX_ipserver_tls_start(r.type, r.port, 2, r.key, r.cert, nullptr, 0, nullptr, err, sizeof(err))
                       : QX_ipserver_start(r.type, r.port, 2, err, sizeof(err));
        });
        EXPECT_FALSE(ok);
        EXPECT_STREQ(err, r.error);
    }
    EXPECT_FALSE(QX_ipserver_start(5, 0, 2, nullptr, 0)); // no buffer: still refused
}

TEST(QxIpserver, HeartbeatInterval)
{
    struct row {
        size_t   clients;
        uint64_t ms;
    } rows[] = {{0, 45000}, {74, 45000}, {75, 44750}, {150, 22250}, {1000, 3125}, {7500, 500}};
    for (const auto &r : rows)
        EXPECT_EQ(QX_ipserver_heartbeat_interval_ms(r.clients, 75), r.ms) << r.clients;
}

// Open for the serial number, list, lend to a handle (listed not idle with
// the recorded address), give back; the close line when the device goes.
TEST(QxIpserver, OpenListLendAndClose)
{
    fixture          f;
    uint16_t         port = f.start();
    sim::ipc_devices sims(port);
    size_t           d = sims.add("S1");
    ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; }));
    EXPECT_TRUE(eventually([] { return L().has(L().opened, "S1"); }));
    EXPECT_TRUE(L().has(L().info, "Device opened: Serial number 'S1'"));
    EXPECT_TRUE(L().has(L().connected, "(OPEN) 127.0.0.1:" + std::to_string(sims.local_port(d))));
    {
        listing l;
        ASSERT_EQ(QX_enumerate_ipclient_len(l.l), 1u);
        EXPECT_EQ(QX_enumerate_ipclient_type(l.l, 0), k_type);
        EXPECT_STREQ(QX_enumerate_ipclient_serialnum(l.l, 0), "S1");
        EXPECT_STREQ(QX_enumerate_ipclient_ipaddr(l.l, 0), "127.0.0.1");
        EXPECT_EQ(QX_enumerate_ipclient_port(l.l, 0), sims.local_port(d));
        EXPECT_FALSE(QX_enumerate_ipclient_tls(l.l, 0));
        EXPECT_TRUE(QX_enumerate_ipclient_idle(l.l, 0));
        EXPECT_TRUE(QX_enumerate_ipclient_idle(l.l, 5)); // out of range
        EXPECT_EQ(QX_enumerate_ipclient_serialnum(l.l, 5), nullptr);
        EXPECT_EQ(QX_enumerate_ipclient_serialnum(nullptr, 0), nullptr);
        // The device information reads back into the same entries.
        const char    *info = QX_enumerate_ipclient_dev_info(l.l, 0);
        M_hash_dict_t *back = M_hash_dict_deserialize(info, std::strlen(info), ';', '=', '"', '\\', 0);
        ASSERT_NE(back, nullptr) << info;
        EXPECT_STREQ(M_hash_dict_get_direct(back, "model"), "SIM;1");
        EXPECT_STREQ(M_hash_dict_get_direct(back, "serialnum"), "S1");
        M_hash_dict_destroy(back);
    }
    // A handle for the serial number, in any letter case, borrows it.
    life::handle h(QX_CONN_IPCLIENT, k_type, "s1");
    ASSERT_NE(h.dev, nullptr);
    recorder rec;
    ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec.wait(1));
    EXPECT_EQ(rec.copy()[0].result, QX_RESULT_SUCCESS);
    {
        listing l;
        ASSERT_EQ(QX_enumerate_ipclient_len(l.l), 1u);
        EXPECT_FALSE(QX_enumerate_ipclient_idle(l.l, 0));
        EXPECT_STREQ(QX_enumerate_ipclient_ipaddr(l.l, 0), "127.0.0.1");
        EXPECT_EQ(QX_enumerate_ipclient_port(l.l, 0), sims.local_port(d));
        EXPECT_EQ(QX_enumerate_ipclient_last_used_ts(l.l, 0), 0);
    }
    EXPECT_EQ(QX_ipserver_get_io(k_type, "S1"), nullptr); // lent already
    recorder closed;
    ASSERT_TRUE(QX_close(h.dev, recorder::cb, &closed));
    ASSERT_TRUE(closed.wait(1));
    {
        listing l;
        EXPECT_TRUE(QX_enumerate_ipclient_idle(l.l, 0));
        EXPECT_NE(QX_enumerate_ipclient_last_used_ts(l.l, 0), 0);
    }
    sims.drop(d);
    ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 0; }));
    ASSERT_TRUE(eventually([] { return !L().get(L().disconnected).empty(); }));
    EXPECT_EQ(L().get(L().disconnected)[0], close_line_want(sims.local_port(d), "S1", 0));
}

// Over IPv6 the address is written in brackets.
TEST(QxIpserver, Ipv6CloseLine)
{
    fixture f;
    char    err[256] = "";
    bool    ok       = false;
    stub::on_loop([&] { ok = QX_ipserver_start(k_type, 0, 3, err, sizeof(err)); });
    ASSERT_TRUE(ok) << err;
    sim::ipc_devices sims(f.last_port());
    sims.use_ipv6(true);
    size_t d = sims.add("S6");
    ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; }));
    EXPECT_TRUE(L().has(L().connected, "(OPEN) [::1]:" + std::to_string(sims.local_port(d))));
    uint16_t local = sims.local_port(d);
    sims.drop(d);
    ASSERT_TRUE(eventually([] { return !L().get(L().disconnected).empty(); }));
    EXPECT_EQ(L().get(L().disconnected)[0],
              "(CLOSE) [::1]:" + std::to_string(local) + " CLEAN (0s): serial number 'S6' 0 heartbeats");
}

// A lent device that goes away: the handle hears it, the connection goes
// back to the server, which closes it once and reports the close.
TEST(QxIpserver, LentDeviceDrops)
{
    fixture          f;
    uint16_t         port = f.start();
    sim::ipc_devices sims(port);
    size_t           d = sims.add("S1");
    ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; }));
    life::handle h(QX_CONN_IPCLIENT, k_type, "S1");
    recorder     rec;
    ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec.wait(1));
    uint16_t local = sims.local_port(d);
    sims.drop(d);
    ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 0; }));
    ASSERT_TRUE(eventually([] { return !L().get(L().disconnected).empty(); }));
    EXPECT_EQ(L().get(L().disconnected)[0], close_line_want(local, "S1", 0));
    bool open = true;
    stub::on_loop([&] { open = h.dev->opened != 0 || h.dev->io != nullptr; });
    EXPECT_FALSE(open);
    stub::on_loop([] { QX_ipserver_stop_all(); });
}

TEST(QxIpserver, RefusedDevices)
{
    fixture  f;
    uint16_t port = f.start();
    QX_ipserver_set_max_conns(2);
    sim::ipc_devices sims(port);
    sims.add("");   // no serial number
    sims.add("S2");
    ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; }));
    ASSERT_TRUE(eventually([] { return L().has(L().failure, "Failed to open device - n: Missing serial number"); }));
    EXPECT_TRUE(L().has(L().failure, "(ABORT) 127.0.0.1:"));
    // The server holds S2 only now; two more: the second is over the limit.
    size_t a = sims.add("S3");
    ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 2; }));
    size_t b = sims.add("S4");
    ASSERT_TRUE(eventually([] { return L().has(L().error, "(ABORT) 127.0.0.1 Exceeds maximum allowed connections"); }));
    ASSERT_TRUE(eventually([&] { return !sims.connected(b); }));
    EXPECT_TRUE(sims.connected(a));
    EXPECT_EQ(QX_ipserver_client_count(), 2u);
}

// Heartbeats on the test clock: every idle device after 45 s; a driver
// without heartbeats counts them; a device that stops answering is dropped;
// the heartbeat hook may drop one.
TEST(QxIpserver, Heartbeats)
{
    M_event_testclock_enable();
    {
        fixture  f;
        uint16_t port  = f.start();
        uint16_t port2 = f.start(k_type_nohb);
        sim::ipc_devices sims(port), sims2(port2);
        size_t ok = sims.add("S1"), mute = sims.add("S2"), nohb = sims2.add("S3");
        ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 3; }));
        sims.set_heartbeats(mute, false);
        M_event_testclock_advance(45000);
        ASSERT_TRUE(eventually([&] { return sims.heartbeats(ok) == 1; }));
        ASSERT_TRUE(eventually([] { return L().has(L().debug, "Heartbeat finished for device 'S1' - 1 heartbeats"); }));
        EXPECT_TRUE(eventually([] { return L().has(L().debug, "Heartbeat finished for device 'S3' - 1 heartbeats"); }));
        EXPECT_TRUE(L().has(L().debug, "Starting heartbeat for device 'S1'"));
        EXPECT_EQ(sims.heartbeats(mute), 0u);
        // The silent one times out 5 s later and is dropped.
        M_event_testclock_advance(5000);
        ASSERT_TRUE(eventually([] { return L().has(L().warn, "Heartbeat monitor failed for 'S2': TIMEOUT"); }));
        ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 2; }));
        EXPECT_EQ(sims2.heartbeats(nohb), 0u);
        // The hook refuses the next round: both remaining go.
        {
            std::lock_guard<std::mutex> g(L().mu);
            L().hb_answer = false;
        }
        M_event_testclock_advance(40000); // the heartbeat timer's next round
        ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 0; })) << [] {
            std::string all;
            for (auto &s : L().get(L().debug))
                all += s + "\n";
            for (auto &s : L().get(L().warn))
                all += s + "\n";
            return all;
        }();
        EXPECT_TRUE(L().has(L().warn, "Heartbeat requested disconnect for 'S1' - 2 heartbeats")) << [] {
            std::string all;
            for (auto &s : L().get(L().warn))
                all += s + "\n";
            return all;
        }();
        EXPECT_TRUE(L().has(L().disconnected, ": serial number 'S3' 2 heartbeats"));
    }
    M_event_testclock_disable();
}

// A handle that asks while the device is in a heartbeat waits and is woken.
TEST(QxIpserver, BorrowWaitsForAHeartbeat)
{
    M_event_testclock_enable();
    {
        fixture          f;
        uint16_t         port = f.start();
        sim::ipc_devices sims(port);
        size_t           d = sims.add("S1");
        ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; }));
        sims.set_silent(d, true);
        M_event_testclock_advance(45000);
        ASSERT_TRUE(eventually([&] { return sims.frames(d).size() == 2; })); // SN?, HB
        M_io_t     *io = nullptr;
        QX_result_t r  = QX_RESULT_NONE;
        stub::on_loop([&] { r = QX_ipserver_get_io_wait(k_type, "S1", nullptr, &io); });
        EXPECT_EQ(r, QX_RESULT_OPRUNNING);
        EXPECT_EQ(io, nullptr);
        life::handle h(QX_CONN_IPCLIENT, k_type, "S1");
        recorder     rec;
        ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
        stub::on_loop([] {});
        EXPECT_TRUE(rec.copy().empty());
        sims.set_silent(d, false);
        sims.send_junk(d, sim::wire::frame("HB=OK"));
        ASSERT_TRUE(rec.wait(1));
        EXPECT_EQ(rec.copy()[0].result, QX_RESULT_SUCCESS);
        listing l;
        EXPECT_FALSE(QX_enumerate_ipclient_idle(l.l, 0));
    }
    M_event_testclock_disable();
}

// Who may take a serial number: a device calling in again takes an idle
// one (an alert); nobody takes one lent to a handle (an alert naming both
// addresses, the handle keeps its device).
TEST(QxIpserver, SerialTakeOver)
{
    fixture          f;
    uint16_t         port = f.start();
    sim::ipc_devices sims(port);
    size_t           first = sims.add("S1");
    ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; }));
    size_t second = sims.add("S1");
    ASSERT_TRUE(eventually([&] { return !sims.connected(first); }));
    ASSERT_TRUE(eventually([] { return L().has(L().error, "(ALERT) Device serial number 'S1' connection changed from"); }));
    EXPECT_FALSE(L().has(L().info, "connection changed"));
    {
        listing l;
        ASSERT_EQ(QX_enumerate_ipclient_len(l.l), 1u);
        EXPECT_EQ(QX_enumerate_ipclient_port(l.l, 0), sims.local_port(second));
    }
    life::handle h(QX_CONN_IPCLIENT, k_type, "S1");
    recorder     rec;
    ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec.wait(1));
    L().clear();
    size_t third = sims.add("S1");
    ASSERT_TRUE(eventually([&] { return sims.serial_asks(third) == 1; }));
    std::string want = "(ALERT) Device serial number 'S1' claimed by 127.0.0.1:" +
                       std::to_string(sims.local_port(third)) + " while in use by 127.0.0.1:" +
                       std::to_string(sims.local_port(second));
    ASSERT_TRUE(eventually([&] { return L().has(L().error, want); }));
    ASSERT_TRUE(eventually([&] { return !sims.connected(third); }));
    EXPECT_TRUE(sims.connected(second));
    recorder info;
    ASSERT_EQ(QX_dev_info(h.dev, recorder::cb, &info), QX_RESULT_SUCCESS);
    ASSERT_TRUE(info.wait(1));
    EXPECT_EQ(info.copy()[0].result, QX_RESULT_SUCCESS);
    listing l;
    ASSERT_EQ(QX_enumerate_ipclient_len(l.l), 1u);
    EXPECT_FALSE(QX_enumerate_ipclient_idle(l.l, 0));
    EXPECT_EQ(QX_enumerate_ipclient_port(l.l, 0), sims.local_port(second));
}

struct tls_pki {
    tlstest::pki    p;
    std::string ca_dir, server_cert, client_cert, other_cert, key;
    tls_pki()
    {
        p.setup();
        key         = p.dir + "/leaf.key";
        auto pem    = [](X509 *x) {
            std::string s = tlstest::pem_of(x);
            X509_free(x);
            return s;
        };
        server_cert = p.write("server.pem", pem(p.leaf({"localhost", "DNS:localhost,IP:127.0.0.1"})));
        client_cert = p.write("client.pem", pem(p.leaf({"device S1", ""})));
        other_cert  = p.write("other.pem", pem(p.leaf({"device S1", ""}, true)));
        ca_dir      = p.dir + "/cas";
        mkdir(ca_dir.c_str(), 0700);
        std::ofstream(ca_dir + "/ca.pem") << tlstest::pem_of(p.ca);
    }
    ~tls_pki() { p.teardown(); }
};

// With a CA directory the TLS listener opens only devices whose
// certificate it issued; a serial number held over such a connection is
// not taken over from the plain listener.
TEST(QxIpserver, TlsDevicesAreAuthenticated)
{
    fixture  f;
    tls_pki  pki;
    uint16_t plain = f.start();
    char     err[256] = "";
    bool     ok       = false;
    stub::on_loop([&] {
        ok = QX_ipserver_tls_start(k_type, 0, 2, pki.key.c_str(), pki.server_cert.c_str(), pki.ca_dir.c_str(), 0,
                                   nullptr, err, sizeof(err));
    });
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(L().get(L().listen).back().rfind("Started TLS device server on port ", 0), 0u);
    uint16_t tls_port = f.last_port();
    struct row {
        const char *what;
        std::string cert;
        bool        opens;
    } rows[] = {{"no certificate", "", false}, {"other CA", pki.other_cert, false}, {"our CA", pki.client_cert, true}};
    std::vector<std::unique_ptr<sim::ipc_devices>> keep;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        L().clear();
        sim::ipc_tls t;
        t.on        = true;
        t.ca_file   = pki.p.dir + "/ca.pem";
        t.cert_file = r.cert;
        t.key_file  = r.cert.empty() ? "" : pki.key;
        keep.push_back(std::make_unique<sim::ipc_devices>(tls_port, t));
        keep.back()->add("S1");
        if (r.opens) {
            ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; }));
            EXPECT_TRUE(L().has(L().connected, " - (TLSv1.3: "));
        } else {
            ASSERT_TRUE(eventually([] { return L().has(L().failure, "TLS Negotiation FAILURE"); }));
            EXPECT_EQ(QX_ipserver_client_count(), 0u);
        }
    }
    listing l;
    ASSERT_EQ(QX_enumerate_ipclient_len(l.l), 1u);
    EXPECT_TRUE(QX_enumerate_ipclient_tls(l.l, 0));
    L().clear();
    sim::ipc_devices impostor(plain);
    size_t           i = impostor.add("S1");
    ASSERT_TRUE(eventually([] { return L().has(L().error, "while held over an authenticated connection"); }));
    ASSERT_TRUE(eventually([&] { return !impostor.connected(i); }));
    listing l2;
    ASSERT_EQ(QX_enumerate_ipclient_len(l2.l), 1u);
    EXPECT_TRUE(QX_enumerate_ipclient_tls(l2.l, 0));
}

// Stopping every server closes the listeners: the same ports bind at once.
TEST(QxIpserver, StopAllFreesThePorts)
{
    fixture          f;
    uint16_t         port = f.start();
    sim::ipc_devices sims(port);
    sims.add("S1");
    ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; }));
    stub::on_loop([] { QX_ipserver_stop_all(); });
    EXPECT_EQ(QX_ipserver_client_count(), 0u);
    EXPECT_TRUE(L().has(L().stop, "Stopped IP device server on port " + std::to_string(port)));
    M_io_t *again = nullptr;
    EXPECT_EQ(M_io_net_server_create(&again, port, nullptr, M_IO_NET_IPV4), M_IO_ERROR_SUCCESS);
    M_io_destroy(again);
}

// Runs in a child process with its descriptor limit lowered: 24 devices
// call in and are held while 600 more call, all hang up, and a new device
// is taken at once (its open asks for the serial number). The shortage is
// reported once.
int server_out_of_descriptors()
{
    fdflood::clients c = fdflood::make(624);
    fixture          f;
    uint16_t         port = f.start();
    if (port == 0 || !fdflood::lower_limit(24)) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    auto   nap      = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    auto   failures = [] {
        size_t n = 0;
        for (const auto &l : L().get(L().failure))
            n += l.find("Client device connection FAILURE") != std::string::npos ? 1 : 0;
        return n;
    };
    size_t before = fdflood::open_fds();
    fdflood::connect_all(c, port);
    if (!fdflood::until([&] { return failures() > 0; }, nap, 5000)) {
        fprintf(stderr, "never ran short\n");
        return 2;
    }
    fdflood::until([] { return false; }, nap, 300);
    fdflood::close_all(c);
    /* Every connection the server took is gone again. */
    if (!fdflood::until([&] { return fdflood::open_fds() + c.socks.size() <= before + 2; }, nap, 5000)) {
        fprintf(stderr, "descriptors still held: %zu\n", fdflood::open_fds());
        return 3;
    }
    fdflood::connect_one(c.fresh, port);
    if (!fdflood::until([&] { return fdflood::heard_from(c.fresh); }, nap, 3000)) {
        fprintf(stderr, "the device server does not accept any more\n");
        return 4;
    }
    if (failures() != 1) {
        fprintf(stderr, "shortage reported %zu times\n", failures());
        return 5;
    }
    return 0;
}

TEST(QxIpserver, OutOfDescriptorsAcceptsAgain)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(server_out_of_descriptors()), ::testing::ExitedWithCode(0), "");
}

// A handle on a device that called in reboots it: the device drops, calls
// in again, and the handle's reconnect borrows the new connection.
TEST(QxIpserver, RebootOfADeviceThatCallsIn)
{
    M_event_testclock_enable();
    {
        fixture          f;
        uint16_t         port = f.start();
        sim::ipc_devices sims(port);
        size_t           d = sims.add("S1");
        ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; }));
        life::handle h(QX_CONN_IPCLIENT, k_type, "S1");
        h.dev->reboot_info = {0, 1000, 30, 0, 1};
        recorder rec;
        ASSERT_EQ(QX_open(h.dev, recorder::cb, &rec, nullptr, 0), QX_RESULT_SUCCESS);
        ASSERT_TRUE(rec.wait(1));
        uint16_t before = sims.local_port(d);
        recorder rb;
        QX_result_t r = QX_RESULT_NONE;
        stub::on_loop([&] { r = QX_dev_reboot(h.dev, recorder::cb, &rb); });
        ASSERT_EQ(r, QX_RESULT_SUCCESS);
        ASSERT_TRUE(eventually([&] { return !sims.connected(d) || sims.connects(d) > 1; }));
        sims.reboot(d, 50);
        for (int i = 0; i < 30 && rb.copy().empty(); i++) {
            eventually([&] { return sims.connects(d) > 1 && QX_ipserver_client_count() == 1; }, 500);
            M_event_testclock_advance(1000);
            eventually([&] { return !rb.copy().empty(); }, 50);
        }
        ASSERT_TRUE(rb.wait(1));
        EXPECT_EQ(rb.copy()[0].result, QX_RESULT_SUCCESS);
        EXPECT_NE(sims.local_port(d), before);
        listing l;
        ASSERT_EQ(QX_enumerate_ipclient_len(l.l), 1u);
        EXPECT_FALSE(QX_enumerate_ipclient_idle(l.l, 0));
        EXPECT_EQ(QX_enumerate_ipclient_port(l.l, 0), sims.local_port(d));
    }
    M_event_testclock_disable();
}


/* ---- peers that drop while their open is on its way ------------------------------ */

using loopback::dial;

// Peers that connect and hang up before the server's loop saw them: the
// loop then finds the connection up and gone in one go, while the open it
// starts for it is still queued. The client goes with its connection; the
// open's answer comes later and must find nobody. The server keeps working.
TEST(QxIpserver, PeerDropsWhileItsOpenIsQueued)
{
    fixture  f;
    uint16_t port = f.start();
    constexpr int k_rounds = 20;
    for (int i = 0; i < k_rounds; i++) {
        stub::on_loop([&] {
            int fd = dial(port);
            ASSERT_GE(fd, 0);
            close(fd);
        });
        for (int j = 0; j < 3; j++)
            stub::on_loop([] {});
    }
    ASSERT_TRUE(eventually([] { return L().get(L().disconnected).size() >= static_cast<size_t>(k_rounds); }));
    EXPECT_EQ(QX_ipserver_client_count(), 0u);
    EXPECT_TRUE(L().get(L().opened).empty());
    sim::ipc_devices sims(port);
    sims.add("S1");
    ASSERT_TRUE(eventually([] { return L().has(L().opened, "S1"); }));
    EXPECT_EQ(QX_ipserver_client_count(), 1u);
}

// The same over TLS with no client certificates asked for: a client that
// completes its handshake and hangs up at once.
TEST(QxIpserver, TlsPeerDropsAfterItsHandshake)
{
    fixture  f;
    tls_pki  pki;
    char     err[256] = "";
    bool     ok       = false;
    stub::on_loop([&] {
        ok = QX_ipserver_tls_start(k_type, 0, 2, pki.key.c_str(), pki.server_cert.c_str(), nullptr, 0, nullptr, err,
                                   sizeof(err));
    });
    ASSERT_TRUE(ok) << err;
    uint16_t port = f.last_port();
    SSL_CTX *ctx  = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    constexpr int k_rounds = 10;
    for (int i = 0; i < k_rounds; i++) {
        int fd = dial(port);
        ASSERT_GE(fd, 0);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        EXPECT_EQ(SSL_connect(ssl), 1) << i;
        SSL_free(ssl);
        close(fd);
    }
    SSL_CTX_free(ctx);
    ASSERT_TRUE(eventually([] {
        return L().get(L().disconnected).size() + L().get(L().failure).size() >= static_cast<size_t>(k_rounds);
    }));
    for (int j = 0; j < 3; j++)
        stub::on_loop([] {});
    EXPECT_EQ(QX_ipserver_client_count(), 0u);
    EXPECT_TRUE(L().get(L().opened).empty());
}


// A server stopped while one of its devices is in a heartbeat: the client
// goes at once, its heartbeat's answer later finds nobody, and its slot is
// free for the next server's devices (one slot here).
TEST(QxIpserver, StopDuringAHeartbeat)
{
    M_event_testclock_enable();
    QX_ipserver_set_heartbeat_slots(1);
    {
        fixture          f;
        uint16_t         port = f.start();
        sim::ipc_devices sims(port);
        size_t           mute = sims.add("S2");
        ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; }));
        sims.set_heartbeats(mute, false);
        M_event_testclock_advance(45000);
        ASSERT_TRUE(eventually([] { return L().has(L().debug, "Starting heartbeat for device 'S2'"); }));
        stub::on_loop([] { QX_ipserver_stop(k_type); });
        EXPECT_EQ(QX_ipserver_client_count(), 0u);
        M_event_testclock_advance(5000); // past the heartbeat's time-out
        for (int j = 0; j < 3; j++)
            stub::on_loop([] {});
        L().clear();
        uint16_t         port2 = f.start();
        sim::ipc_devices sims2(port2);
        size_t           d = sims2.add("S1");
        ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; }));
        // Second by second up to the heartbeat timer's next round: the
        // clock then stands still while the heartbeat runs.
        auto started = [] { return L().has(L().debug, "Starting heartbeat for device 'S1'"); };
        for (int r = 0; r < 100 && !started(); r++) {
            M_event_testclock_advance(1000);
            stub::on_loop([] {});
            stub::on_loop([] {});
        }
        EXPECT_TRUE(started());
        EXPECT_TRUE(eventually([] { return L().has(L().debug, "Heartbeat finished for device 'S1' - 1 heartbeats"); }))
            << [] {
                   std::string all;
                   for (auto *v : {&L().debug, &L().warn, &L().error, &L().disconnected})
                       for (auto &s : L().get(*v))
                           all += s + "\n";
                   return all;
               }() << sims2.heartbeats(d) << " " << sims2.frames(d).size();
        EXPECT_GE(sims2.heartbeats(d), 1u);
    }
    QX_ipserver_set_heartbeat_slots(75);
    M_event_testclock_disable();
}

} // namespace
