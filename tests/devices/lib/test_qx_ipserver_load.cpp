// Load: 1,000 devices call in (half over TLS), open and are kept alive with
// heartbeats for 10 minutes of test-clock time; none is lost, after the
// first round each is heartbeated at least every 60 s, the 1,001st is
// refused. Memory per client is reported.
#include "support/sanitizer_build.hpp"
#include "devices/lib/support_ipserver.hpp"
#include "quarnix/tls/tls_harness.hpp"
#include "support/heap_in_use.hpp"

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>

using namespace ipsrv;

namespace {

constexpr size_t k_devices = 1000;

// Guards g_beats, which the server's debug callback fills while the test runs. The counters are
// atomic instead because the test polls them without taking the lock.
std::mutex                                    g_mu;
std::map<std::string, std::vector<uint64_t>>  g_beats; // serial -> test-clock times
std::atomic<size_t>                           g_started{0}, g_ended{0}, g_failed{0};

// Takes the serial from between the first two quotes: "Heartbeat finished for device 'P7'" gives
// "P7". The exact message prefixes matter, since a line that matches neither is ignored.
void on_debug(const char *m)
{
    std::string s = m;
    if (s.rfind("Starting heartbeat for device '", 0) == 0) {
        g_started++;
    } else if (s.rfind("Heartbeat finished for device '", 0) == 0) {
        size_t      a  = s.find('\'') + 1;
        std::string sn = s.substr(a, s.find('\'', a) - a);
        std::lock_guard<std::mutex> g(g_mu);
        // The time is stored before g_ended goes up, so a waiter that sees the new count will also
        // find the beat.
        g_beats[sn].push_back(M_event_testclock_now_ms());
        g_ended++;
    }
}

// The second field of statm is the resident size in pages, hence the multiplication. An unreadable
// file gives 0.
size_t rss_bytes()
{
    std::ifstream f("/proc/self/statm");
    size_t        pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(QxIpserverLoad, ThousandDevicesStayAlive)
{
#if defined(TESTS_TSAN_BUILD)
    GTEST_SKIP() << "the thread checker's slowdown puts 1,000 TLS handshakes past the test's time limit; the "
                    "device server's threading is checked by the other device-server tests";
#endif
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // 2 * 1001 + 256 = 2258 descriptors: two per connection, the refused one included, plus room
    // for everything else the process has open.
    const rlim_t need = 2 * (k_devices + 1) + 256; // both ends live in this process
    if (rl.rlim_cur < need) {
        // The soft limit cannot pass the hard one. It is read back so that the check below sees
        // what was really granted.
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, need);
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < need)
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " below the " << need << " needed";

    M_event_testclock_enable();
    {
        fixture  f;
        tlstest::pki pki;
        pki.setup();
        X509       *leaf = pki.leaf({"localhost", "DNS:localhost,IP:127.0.0.1"});
        std::string cert = pki.write("server.pem", tlstest::pem_of(leaf));
        X509_free(leaf);
        // Registered before either listener starts, so that no heartbeat goes uncounted. Failures
        // are counted too, or the wait in the clock loop would stall on a heartbeat that never
        // finishes.
        QX_ipserver_register_log_event([](M_io_t *, const char *m) { L().add(L().error, m); },
                                       [](QX_ipclient_t *, const char *m) {
                                           g_failed++;
                                           L().add(L().warn, m);
                                       },
                                       nullptr, on_debug);
        uint16_t plain = f.start();
        char     err[256] = "";
        bool     ok       = false;
        stub::on_loop([&] {
            ok = QX_ipserver_tls_start(k_type, 0, 2, (pki.dir + "/leaf.key").c_str(), cert.c_str(), nullptr, 0,
                                       nullptr, err, sizeof(err));
        });
        ASSERT_TRUE(ok) << err;
        uint16_t tls_port = f.last_port();

        // The baseline comes after both listeners are up, so their fixed cost stays out of the
        // per-client figure.
        size_t heap0 = heap_in_use(), rss0 = rss_bytes();
        sim::ipc_tls t;
        t.on    = true;
        t.ca_file = pki.dir + "/ca.pem";
        sim::ipc_devices plain_devs(plain), tls_devs(tls_port, t);
        for (size_t i = 0; i < k_devices / 2; i++) {
            // The prefixes keep serials distinct across the two groups; g_beats is keyed by serial
            // and would merge equal ones.
            plain_devs.add("P" + std::to_string(i));
            tls_devs.add("T" + std::to_string(i));
        }
        ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == k_devices; }, 240000))
            << QX_ipserver_client_count();
        size_t heap1 = heap_in_use(), rss1 = rss_bytes();
        // Resident memory can shrink, and the unsigned difference would then wrap, so 0 is printed
        // instead.
        std::cout << "memory per client: allocator " << (heap1 - heap0) / k_devices << " bytes, RSS "
                  << (rss1 > rss0 ? (rss1 - rss0) / k_devices : 0) << " bytes (both ends, simulator included)\n";

        // One more is refused.
        size_t extra = plain_devs.add("X");
        // The log line is awaited first because a device that has not connected yet would also
        // pass the next check.
        ASSERT_TRUE(eventually([] { return L().has(L().error, "Exceeds maximum allowed connections"); }));
        ASSERT_TRUE(eventually([&] { return !plain_devs.connected(extra); }));
        EXPECT_EQ(QX_ipserver_client_count(), k_devices);

        // Ten minutes, a second at a time; each step waits until the
        // heartbeats it started are over.
        uint64_t start = M_event_testclock_now_ms();
        for (int s = 0; s < 600; s++) {
            // Moving on with heartbeats still open would stamp their ends with a later time and
            // stretch the measured gaps.
            M_event_testclock_advance(1000);
            ASSERT_TRUE(eventually([] { return g_ended.load() + g_failed.load() >= g_started.load(); }, 60000))
                << "second " << s;
        }
        uint64_t end = M_event_testclock_now_ms();
        EXPECT_EQ(g_failed.load(), 0u);
        EXPECT_EQ(QX_ipserver_client_count(), k_devices);
        for (size_t i = 0; i < k_devices / 2; i++) {
            EXPECT_TRUE(plain_devs.connected(i)) << i;
            EXPECT_TRUE(tls_devs.connected(i)) << i;
        }
        std::lock_guard<std::mutex> g(g_mu);
        // An exact match also shows that the refused "X" never had a heartbeat.
        EXPECT_EQ(g_beats.size(), k_devices);
        uint64_t worst = 0;
        for (const auto &b : g_beats) {
            ASSERT_FALSE(b.second.empty());
            EXPECT_LE(b.second.front(), start + 120000) << b.first;
            for (size_t i = 1; i < b.second.size(); i++)
                worst = std::max(worst, b.second[i] - b.second[i - 1]);
            // Counts the silence up to the end: a device last heard at 300 s has small inner gaps
            // but a tail of 300000 ms.
            worst = std::max(worst, end - b.second.back());
        }
        std::cout << "heartbeats: " << g_ended.load() << ", longest gap after the first: " << worst << " ms\n";
        EXPECT_LE(worst, 60000u);
        pki.teardown();
    }
    M_event_testclock_disable();
}

} // namespace
