// Resolver: cached look-ups, uncached look-ups against the simulated DNS
// server next to a plain c-ares loop on the same server (every name has a
// real A record, and both sides must get an address for every look-up),
// and the time to
// connect when a host's first address never answers (staggered attempts
// against getaddrinfo-style trying of each address in turn).
#include <benchmark/benchmark.h>

#include <quarnix/io.h>
#include <quarnix/io/m_dns.h>

#include "quarnix/io/net/m_dns_int.hpp"
#include "sim/dns_responder.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Look-ups started together in one iteration of the uncached runs; the item counts are multiplied
// by it.
constexpr int batch = 50;

// One server is shared by the resolver benchmarks. It is allocated once and not deleted, so it
// goes on answering until the process ends.
sim::dns_responder &responder()
{
    static sim::dns_responder *r = [] {
        auto                      *x = new sim::dns_responder();
        sim::dns_responder::record rec;
        rec.a   = { "10.9.9.9" };
        rec.ttl = 3600;
        x->set("cached.bench", rec);
        // Every fresh name of the uncached runs is answered with an address.
        rec.a = { "10.9.9.10" };
        x->set("*.bench", rec);
        return x;
    }();
    return *r;
}

// Counts down the look-ups still open. An answer may come on another thread, so on_answer changes
// both counters under mu.
struct waiter {
    std::mutex              mu;
    std::condition_variable cv;
    int                     left     = 0;
    int64_t                 answered = 0; // look-ups that gave an address
};

void on_answer(const M_list_str_t *ips, void *cb_data, M_dns_result_t result)
{
    auto                       *w = static_cast<waiter *>(cb_data);
    std::lock_guard<std::mutex> g(w->mu);
    // The comparison relies on the order of the result codes, with the successful ones first. An
    // empty address list does not count as answered.
    if (result <= M_DNS_RESULT_SUCCESS_CACHE_EVICT && M_list_str_len(ips) > 0)
        w->answered++;
    // The notification is made with the mutex held, so the waiting thread cannot leave its wait
    // and destroy the waiter while notify_all is still using it.
    if (--w->left == 0)
        w->cv.notify_all();
}

// Both sides must have done the same work: an address for every look-up.
void check_answered(benchmark::State &state, int64_t answered, int64_t asked)
{
    state.counters["answered"] = static_cast<double>(answered);
    if (answered != asked)
        state.SkipWithError("a look-up got no address");
}

void BM_ours_cached(benchmark::State &state)
{
    M_dns_t *dns = M_dns_create(nullptr);
    quarnix::io::dns::set_servers(dns, responder().servers().c_str());
    waiter w;
    // This first look-up goes to the server and fills the cache. It is waited for outside the
    // timing, and answered is then set back to 0 so that only the timed look-ups are compared with
    // the iteration count.
    w.left = 1;
    M_dns_gethostbyname(dns, nullptr, "cached.bench", M_IO_NET_IPV4, on_answer, &w);
    {
        std::unique_lock<std::mutex> g(w.mu);
        w.cv.wait(g, [&] { return w.left == 0; });
    }
    w.answered = 0;
    for (auto _ : state) {
        w.left = 1;
        M_dns_gethostbyname(dns, nullptr, "cached.bench", M_IO_NET_IPV4, on_answer, &w);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    check_answered(state, w.answered, static_cast<int64_t>(state.iterations()));
    M_dns_destroy(dns);
}

// Shared by both uncached benchmarks and never reset, so each name (n0.bench, n1.bench and so on)
// is asked for once in the process and no cache can hold it.
std::atomic<uint64_t> name_seq{ 0 };

std::string next_name()
{
    return "n" + std::to_string(name_seq++) + ".bench";
}

void BM_ours_uncached(benchmark::State &state)
{
    M_dns_t *dns = M_dns_create(nullptr);
    quarnix::io::dns::set_servers(dns, responder().servers().c_str());
    std::vector<std::string> names(batch);
    int64_t                  answered = 0;
    for (auto _ : state) {
        for (auto &n : names)
            n = next_name();
        waiter w;
        // Set to the full batch before the first query starts. Counting up query by query could
        // let an early answer bring it to 0 while others are still to be sent.
        w.left = batch;
        for (auto &n : names)
            M_dns_gethostbyname(dns, nullptr, n.c_str(), M_IO_NET_IPV4, on_answer, &w);
        std::unique_lock<std::mutex> g(w.mu);
        w.cv.wait(g, [&] { return w.left == 0; });
        answered += w.answered;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    check_answered(state, answered, static_cast<int64_t>(state.iterations()) * batch);
    M_dns_destroy(dns);
}

// Needs no lock, unlike waiter: c-ares runs the callback on the thread that calls into it, here
// the benchmark's own.
struct raw_count {
    int     left     = 0;
    int64_t answered = 0;
};

// The result belongs to the callback once it is handed over, so it is freed here whatever the
// status.
void raw_cb(void *arg, int status, int, struct ares_addrinfo *res)
{
    auto *c = static_cast<raw_count *>(arg);
    c->left--;
    if (status == ARES_SUCCESS && res != nullptr && res->nodes != nullptr)
        c->answered++;
    if (res != nullptr)
        ares_freeaddrinfo(res);
}

void BM_cares_uncached(benchmark::State &state)
{
    ares_library_init(ARES_LIB_INIT_ALL);
    ares_channel        ch;
    struct ares_options opts = {};
    opts.timeout             = 2500;
    opts.tries               = 2;
    // The option mask tells c-ares which fields of opts to read; with ARES_OPT_TIMEOUTMS the 2500
    // is in milliseconds.
    ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    ares_set_servers_ports_csv(ch, responder().servers().c_str());
    std::vector<std::string> names(batch);
    raw_count                count;
    for (auto _ : state) {
        // Set before the queries, because c-ares may run the callback from within ares_getaddrinfo
        // itself.
        count.left = batch;
        for (auto &n : names) {
            n                           = next_name();
            struct ares_addrinfo_hints h = {};
            h.ai_family                  = AF_INET;
            ares_getaddrinfo(ch, n.c_str(), nullptr, &h, raw_cb, &count);
        }
        // Drives c-ares by hand: ask which sockets it wants watched, poll them, pass on what is
        // ready, until the whole batch has called back. The sockets are asked for again on each
        // turn because c-ares opens and closes them as it goes.
        while (count.left > 0) {
            ares_socket_t socks[ARES_GETSOCK_MAXNUM];
            int           bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
            struct pollfd pfd[ARES_GETSOCK_MAXNUM];
            int           n = 0;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
                short ev = 0;
                if (ARES_GETSOCK_READABLE(bits, i))
                    ev |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(bits, i))
                    ev |= POLLOUT;
                // Only slots with some interest are copied, so pfd is packed and n is its length.
                if (ev != 0)
                    pfd[n++] = { socks[i], ev, 0 };
            }
            poll(pfd, static_cast<nfds_t>(n), 100);
            // With no socket to pass on, this call still lets c-ares deal with its time-outs. When
            // poll runs out after 100 ms with sockets open, the loop below does the same, as both
            // arguments are then ARES_SOCKET_BAD.
            if (n == 0)
                ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            for (int i = 0; i < n; i++)
                ares_process_fd(ch, (pfd[i].revents & POLLIN) ? pfd[i].fd : ARES_SOCKET_BAD,
                                (pfd[i].revents & POLLOUT) ? pfd[i].fd : ARES_SOCKET_BAD);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    check_answered(state, count.answered, static_cast<int64_t>(state.iterations()) * batch);
    ares_destroy(ch);
}

/* ---- connecting with a silent first address ---------------------------------- */

struct silent_setup {
    M_io_t          *listener = nullptr;
    uint16_t         port     = 0;
    std::vector<int> fds;
    M_event_t       *loop     = nullptr;

    silent_setup()
    {
        loop = M_event_create(0);
        M_io_net_server_create(&listener, 0, "127.0.0.1", M_IO_NET_IPV4);
        port = M_io_net_get_port(listener);
        M_event_add(loop, listener, accept_cb, nullptr);
        struct sockaddr_in a = {};
        a.sin_family         = AF_INET;
        a.sin_port           = htons(port);
        inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        int l = socket(AF_INET, SOCK_STREAM, 0);
        bind(l, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        // The backlog is as small as it can be, and the four connections below fill the queue. On
        // Linux a further connect then gets neither an answer nor a refusal, which is the silence
        // wanted. The sockets stay in fds because closing them could free the queue.
        listen(l, 0);
        fds.push_back(l);
        for (int i = 0; i < 4; i++) {
            int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(f, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
            fds.push_back(f);
        }
    }
    ~silent_setup()
    {
        M_io_destroy(listener);
        M_event_destroy(loop);
        for (int f : fds)
            close(f);
    }
    static void accept_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *)
    {
        M_io_t *n = nullptr;
        // One event may stand for several waiting connections, so accept is repeated until it
        // gives none. Each is dropped at once; the client only needs to connect.
        while (type == M_EVENT_TYPE_ACCEPT && M_io_accept(&n, io) == M_IO_ERROR_SUCCESS)
            M_io_destroy(n);
    }
};

// Ends the loop run on success and on failure alike. Other events are ignored, so the loop goes
// on.
void client_cb(M_event_t *e, M_event_type_t type, M_io_t *, void *)
{
    if (type == M_EVENT_TYPE_CONNECTED || type == M_EVENT_TYPE_ERROR)
        M_event_return(e);
}

void BM_ours_connect_first_silent(benchmark::State &state)
{
    silent_setup               s;
    sim::dns_responder::record rec;
    rec.a   = { "127.0.0.2", "127.0.0.1" };
    rec.ttl = 3600;
    responder().set("silent.bench", rec);
    M_dns_t *dns = M_dns_create(nullptr);
    quarnix::io::dns::set_servers(dns, responder().servers().c_str());
    int64_t round = 0;
    // Client and listener share s.loop, which runs on this thread. client_cb normally ends the
    // run; the 5000 ms limit only keeps a round from hanging.
    for (auto _ : state) {
        // No memory of earlier attempts: the silent address goes first.
        quarnix::io::dns::set_time_offset(++round * 700);
        M_io_t *c = nullptr;
        M_io_net_client_create(&c, dns, "silent.bench", s.port, M_IO_NET_IPV4);
        M_event_add(s.loop, c, client_cb, nullptr);
        M_event_loop(s.loop, 5000);
        M_io_destroy(c);
    }
    // The offset is not tied to one resolver object, so it is put back for whatever runs next.
    quarnix::io::dns::set_time_offset(0);
    M_dns_destroy(dns);
}

// getaddrinfo-style: each address in turn, each bounded by a connect
// time-out (1 s here; 10 s is the usual default).
void BM_sequential_connect_first_silent(benchmark::State &state)
{
    silent_setup s;
    const char  *addrs[] = { "127.0.0.2", "127.0.0.1" };
    for (auto _ : state) {
        for (const char *ip : addrs) {
            struct sockaddr_in a = {};
            a.sin_family         = AF_INET;
            a.sin_port           = htons(s.port);
            inet_pton(AF_INET, ip, &a.sin_addr);
            int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(f, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
            struct pollfd p = { f, POLLOUT, 0 };
            int           r = poll(&p, 1, 1000);
            int           err = 0;
            socklen_t     len = sizeof(err);
            getsockopt(f, SOL_SOCKET, SO_ERROR, &err, &len);
            close(f);
            if (r == 1 && err == 0)
                break;
        }
    }
}

BENCHMARK(BM_ours_cached)->UseRealTime();
BENCHMARK(BM_ours_uncached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cares_uncached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ours_connect_first_silent)->Unit(benchmark::kMillisecond)->Iterations(10);
// Each iteration waits out a whole second on the first address, so two are enough.
BENCHMARK(BM_sequential_connect_first_silent)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
