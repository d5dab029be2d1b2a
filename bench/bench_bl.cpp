// Deny list and device registry:
//  - recording a request event for a peer connection (u_bl_record_event,
//    type 2: the request window of the peer's address) at 1 and 8 threads,
//    against a bare std::mutex + std::unordered_map<address, entry> with a
//    std::deque of timestamps doing the same sliding window (drop what left
//    the window, append now, compare with the limit, keep at most limit + 1)
//    with the default limit of 40 per 120 s: past the 40th event every
//    event is over the limit, and the loopback peer is spared by the allow
//    list (the peer checks 127.0.0.0/8 likewise); both read the address from
//    the same accepted loopback connection;
//  - marking a device in use for a u_id and freeing it again (registry
//    marks), reported alone.
#include <benchmark/benchmark.h>

#include "src/u_bl_int.hpp"
#include "src/u_devices_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>

#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io_net.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint64_t k_limit  = 40;
constexpr int64_t  k_window = 120;

struct world {
    M_event_t           *loop = nullptr;
    M_io_t              *srv  = nullptr;
    std::thread          thread;
    std::mutex           mu;
    std::vector<M_io_t *> conns;
    int                  fd = -1;
    std::string          ini;

    world()
    {
        char tmpl[] = "/tmp/bench_bl_XXXXXX";
        int  f      = mkstemp(tmpl);
        close(f);
        ini = tmpl;
        std::ofstream(ini) << "[payment_server]\nhost=127.0.0.1\nport=1\n[deny_list]\nmax_requests=" << k_limit
                           << "\nallowlist_log=no\n";
        u_settings_init(ini.c_str());
        u_bl_init();
        loop = M_event_create(0);
        u_core_set_loop(loop);
        M_io_net_server_create(&srv, 0, "127.0.0.1", M_IO_NET_IPV4);
        M_event_add(loop, srv, accept_cb, this);
        thread = std::thread([this] { M_event_loop(loop, M_TIMEOUT_INF); });
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_port        = htons(M_io_net_get_port(srv));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            std::abort();
        for (int i = 0; i < 4000 && conn() == nullptr; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (conn() == nullptr)
            std::abort();
    }
    ~world()
    {
        u_bl_deinit();
        M_event_done(loop);
        thread.join();
        for (M_io_t *io : conns)
            M_io_destroy(io);
        M_io_destroy(srv);
        close(fd);
        u_txn_deinit();
        M_event_destroy(loop);
        u_settings_destroy();
        std::remove(ini.c_str());
    }
    M_io_t *conn()
    {
        std::lock_guard<std::mutex> g(mu);
        return conns.empty() ? nullptr : conns.front();
    }
    static void accept_cb(M_event_t *, M_event_type_t type, M_io_t *s, void *arg)
    {
        auto   *self = static_cast<world *>(arg);
        M_io_t *c    = nullptr;
        if (type != M_EVENT_TYPE_ACCEPT)
            return;
        while (M_io_accept(&c, s) == M_IO_ERROR_SUCCESS) {
            std::lock_guard<std::mutex> g(self->mu);
            self->conns.push_back(c);
        }
    }
};

world &W()
{
    static world w;
    return w;
}

// The peer: one mutex, one map, one deque per address.
struct peer_entry {
    int64_t             last_seen = 0;
    std::deque<int64_t> requests;
};
std::mutex                                  g_peer_mu;
std::unordered_map<std::string, peer_entry> g_peer;

int64_t mono_s()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool peer_record(M_io_t *io)
{
    std::lock_guard<std::mutex> g(g_peer_mu);
    const char                 *addr = M_io_net_get_ipaddr(io);
    if (addr == nullptr || *addr == '\0')
        return false;
    peer_entry   &e   = g_peer[addr];
    const int64_t now = mono_s();
    while (!e.requests.empty() && e.requests.front() < now - k_window)
        e.requests.pop_front();
    e.requests.push_back(now);
    if (e.requests.size() > k_limit + 1)
        e.requests.pop_front();
    e.last_seen = now;
    if (e.requests.size() <= k_limit)
        return false;
    // Over the limit: banned unless on the allow list (127.0.0.0/8 here).
    in_addr a{};
    if (inet_pton(AF_INET, addr, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127)
        return false;
    return true;
}

std::atomic<uint64_t> g_ours_events{0};
std::atomic<uint64_t> g_peer_events{0};

void BM_bl_record_event(benchmark::State &state)
{
    M_io_t *io = W().conn();
    if (state.thread_index() == 0) {
        u_bl_deinit();
        u_bl_init();
    }
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(u_bl_record_event(io, U_LOGID_CONN, 2, 0, false));
        n++;
    }
    g_ours_events += n;
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_bl_record_event)->Threads(1)->Threads(8)->UseRealTime();

void BM_peer_record_event(benchmark::State &state)
{
    M_io_t *io = W().conn();
    if (state.thread_index() == 0) {
        std::lock_guard<std::mutex> g(g_peer_mu);
        g_peer.clear();
    }
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(peer_record(io));
        n++;
    }
    g_peer_events += n;
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_peer_record_event)->Threads(1)->Threads(8)->UseRealTime();

// Both sides kept one entry with every event of the last run in its window.
void BM_check_same_work(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(u_bl_entry_count());
    }
    std::lock_guard<std::mutex> g(g_peer_mu);
    state.counters["ours_entries"] = static_cast<double>(u_bl_entry_count());
    state.counters["peer_entries"] = static_cast<double>(g_peer.size());
}
BENCHMARK(BM_check_same_work)->Iterations(1);

void BM_registry_mark_unmark(benchmark::State &state)
{
    static std::once_flag once;
    std::call_once(once, [] { u_devices_init(); });
    for (auto _ : state) {
        benchmark::DoNotOptimize(u_devices_inuse_mark("SER:/dev/ttyUSB0:ingenico_rba", "uid-1", true));
        u_devices_inuse_unmark("SER:/dev/ttyUSB0:ingenico_rba");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_registry_mark_unmark)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
