// Network request layer.
//
// 1. staticresponse requests over 16 keep-alive loopback connections, framed
//    and REST (OPTIONS, answered as the static response), each connection a
//    client thread sending one request and waiting for its answer; against
//    the same requests made through comm_func_run_txn_direct by 16 threads.
//    Counters: requests per second and p99 latency in microseconds.
// 2. The framed reader on 1 MB of frames against a bare STX/FS/ETX splitter
//    that only finds the frames and their key/value lines.
// 3. Large requests through the request layer (a 32 MB framed request, a
//    direct JSON POST and a REST request of 32 MB), written in 16 KB pieces
//    half a millisecond apart ("streamed") or in one write ("large"), while another connection sends
//    PINGs one after the other. Counters: bytes per second from the first
//    byte sent to the answer, and the other connection's slowest and median
//    PING round trip in milliseconds.
// 4. Held connections: 2000 connections each holding 1 to 17 bytes of a
//    request, on the request layer and (the floor) on a bare listener of the
//    same loop that keeps each connection's bytes in a block of their size.
//    Counters: heap bytes per connection (the system allocator's count) and
//    resident bytes per connection while held, and resident bytes the
//    process kept after they all closed.
// 5. Pipelined requests: 16 connections, each sending 16 PINGs in one write
//    and reading the 16 answers, 25 times: JSON PINGs over HTTP (answers in
//    request order) against framed PINGs (answers as they are ready), and
//    against the same JSON PINGs sent one at a time. Counter: requests per
//    second.
// 6. Queued requests: one connection writes 10,000 framed PINGs at once and
//    reads their answers, while another connection sends PINGs one after
//    the other. Counters: the most heap bytes per queued PING (the system
//    allocator's count, sampled), the other connection's slowest PING in
//    milliseconds, and the seconds until the last answer.
// 7. Held large requests: 40 connections each holding an unfinished framed
//    request of 2 MiB - 1 byte, or an HTTP request with 1 MiB of its body.
//    Counters: heap bytes per byte the layer counts, and per byte sent.
// 8. Refill churn: 150 clients each sending an unfinished framed request of
//    2 MiB (together past the total) and connecting again whenever they are
//    closed, 5 s after the total filled, while another connection sends
//    PINGs every 20 ms.
//    Counters: the loop thread's CPU per close (ms), closes per second, the
//    loop's share of a CPU, and the PINGs' median and slowest round trip.
// 9. Queued slow transactions: 400 connections each pipeline 16 requests
//    that wait (tab totals, whose stand-in waits as for a payment server that
//    never answers). Counters: transactions that wait, heap bytes per waiting
//    transaction, heap and resident bytes kept once every connection closed,
//    and the transactions still running then (the stand-in keeps waiting
//    after its caller went, as a request does until its time-out).
#include "src/comm/comm_net_int.hpp"
#include "src/u_txn_int.hpp"

#include "quarnix/base/mem/m_mem_int.h"
#include "flowstub/flowstub.hpp"

#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <zorvane/u_txn.h>
#include <zorvane/validator.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io_net.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

// Hands the loop's events to the request layer. The handle is destroyed here only if
// comm_disconnected returns true; otherwise this callback leaves it alone.
void conn_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *)
{
    if (type == M_EVENT_TYPE_READ) {
        comm_read(io);
    } else if (type == M_EVENT_TYPE_WRITE) {
        comm_write(io);
    } else if (type == M_EVENT_TYPE_DISCONNECTED || type == M_EVENT_TYPE_ERROR) {
        if (comm_disconnected(io))
            M_io_destroy(io);
    }
}

void accept_cb(M_event_t *loop, M_event_type_t type, M_io_t *srv, void *)
{
    M_io_t *c = nullptr;
    if (type == M_EVENT_TYPE_ACCEPT) {
        // One ACCEPT event may stand for several waiting connections, so this takes them until
        // accept gives no more.
        while (M_io_accept(&c, srv) == M_IO_ERROR_SUCCESS)
            M_event_add(loop, c, conn_cb, nullptr);
    }
}

// The process's one request layer: a loop on its own thread and a listener on a port the system
// picks. Benchmarks reach it through port, and BM_RefillChurn also reads the CPU time of th.
struct core {
    M_event_t  *loop = nullptr;
    M_io_t     *srv  = nullptr;
    uint16_t    port = 0;
    std::thread th;
    core()
    {
        char err[256];
        ac_validate_init(err, sizeof(err));
        loop = M_event_create(0);
        u_core_set_loop(loop);
        u_core_set_startup(true, 0, nullptr);
        M_io_net_server_create(&srv, 0, "127.0.0.1", M_IO_NET_IPV4);
        port = M_io_net_get_port(srv);
        M_event_add(loop, srv, accept_cb, nullptr);
        // Started last, so the loop is registered and the listener attached before the thread
        // handles its first event. It runs without a time limit and is never joined.
        th = std::thread([this] { M_event_loop(loop, M_TIMEOUT_INF); });
    }
};

// Created on first use and then shared by every benchmark that calls this. It is never deleted:
// the loop does not end, and destroying a std::thread that is still joinable terminates the
// process.
core &the_core()
{
    static core *c = new core();
    return *c;
}

// A blocking connection to the local listener. TCP_NODELAY makes small requests leave at once
// instead of waiting for an earlier acknowledgement.
int dial(uint16_t port)
{
    int         fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_port        = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// One request, then read until the answer's end marker.
bool exchange(int fd, const std::string &req, std::string_view end, std::string &buf)
{
    // The socket blocks, so a short count means an error and not a full buffer.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return false;
    buf.clear();
    for (;;) {
        char    tmp[4096];
        ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
        if (n <= 0)
            return false;
        buf.append(tmp, static_cast<size_t>(n));
        // The marker is looked for at the tail of everything read so far, so one split over two
        // reads is still found. This fits a connection with a single request outstanding: bytes
        // after the marker would keep it reading.
        if (buf.size() >= end.size() && buf.compare(buf.size() - end.size(), end.size(), end) == 0)
            return true;
    }
}

constexpr int k_clients  = 16;
// 16 clients with 200 requests each make 3200 requests in an iteration.
constexpr int k_per_each = 200;

// Takes one latency per answered request, in microseconds, and sorts the caller's vector in place.
// With 3 iterations of 3200 requests the p99 is element 9600 * 99 / 100 = 9504, which leaves 95
// slower ones. The index stays below the size for every non-empty vector.
void report(benchmark::State &state, std::vector<double> &lat, double secs)
{
    std::sort(lat.begin(), lat.end());
    state.counters["rps"]    = static_cast<double>(lat.size()) / secs;
    state.counters["p99_us"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
    state.counters["p50_us"] = lat.empty() ? 0 : lat[lat.size() / 2];
}

// Runs one_client on 16 new threads in each iteration and gathers their latencies. Time is summed
// over the iterations with its own clock, from before the first thread starts until the last is
// joined, so the request rate includes starting the threads.
template <typename F>
void run_clients(benchmark::State &state, F one_client)
{
    std::vector<double> all;
    double              secs = 0;
    for (auto _ : state) {
        std::mutex               mu;
        std::vector<std::thread> ths;
        auto                     t0 = clk::now();
        for (int c = 0; c < k_clients; c++) {
            // c is captured by value because the loop changes it while threads start; what is
            // captured by reference lives until the joins below.
            ths.emplace_back([&, c] {
                std::vector<double> mine;
                one_client(c, mine);
                // Each thread collects in its own vector and takes the lock once at the end, so
                // the lock does not disturb the requests being timed.
                std::lock_guard<std::mutex> g(mu);
                all.insert(all.end(), mine.begin(), mine.end());
            });
        }
        for (auto &t : ths)
            t.join();
        secs += std::chrono::duration<double>(clk::now() - t0).count();
    }
    report(state, all, secs);
}

// The connections are opened before the timed part and reused by every iteration. Thread idx uses
// only fds[idx], so the shared vector needs no lock.
void net_clients(benchmark::State &state, const std::string &req, std::string_view end)
{
    core &c = the_core();
    std::vector<int> fds;
    for (int i = 0; i < k_clients; i++)
        fds.push_back(dial(c.port));
    run_clients(state, [&](int idx, std::vector<double> &lat) {
        std::string buf;
        for (int i = 0; i < k_per_each; i++) {
            auto t0 = clk::now();
            // A client whose exchange fails stops early and adds no more latencies, so the rate
            // counts answered requests only.
            if (!exchange(fds[idx], req, end, buf))
                return;
            lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
        }
    });
    for (int fd : fds)
        close(fd);
}

void BM_StaticResponse_Framed(benchmark::State &state)
{
    // The literal is split after \x02 because a hex escape takes every hex digit that follows it:
    // "\x021" would be one character, not STX and the digit 1.
    net_clients(state, std::string("\x02" "1\x1cu_action=staticresponse\x03"), "\x03");
}

void BM_StaticResponse_Rest(benchmark::State &state)
{
    // The answer to OPTIONS has no body: it ends with its blank line.
    net_clients(state, "OPTIONS /api/v1/system HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n");
}

void BM_StaticResponse_Direct(benchmark::State &state)
{
    // Called for its side effects: the validator and the core have to be set up even though no
    // connection is used.
    the_core();
    run_clients(state, [](int, std::vector<double> &lat) {
        // Each thread builds one request and passes it to all its 200 calls, so building it is not
        // part of a latency. The answer is freed after its time has been taken.
        M_hash_dict_t *req = M_hash_dict_create(8, 75, 0);
        M_hash_dict_insert(req, "u_action", "staticresponse");
        for (int i = 0; i < k_per_each; i++) {
            auto           t0 = clk::now();
            M_hash_dict_t *a  = comm_func_run_txn_direct(req);
            lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
            comm_func_answer_free(a);
        }
        M_hash_dict_destroy(req);
    });
}

/* ---- framed reader ------------------------------------------------------------- */

const std::string &frames_1mb()
{
    // Built once, on first use. The size is tested before a frame is added, so the text ends with
    // a whole frame and goes a little past 1 MiB. i grows within the frame: the first has the
    // identifier 0 and u_id A1.
    static std::string s = [] {
        std::string out;
        int         i = 0;
        while (out.size() < (1u << 20)) {
            out += "\x02" + std::to_string(i++) + "\x1c";
            out += "u_action=txnrequest\r\naction=sale\r\namount=12.34\r\nu_id=A" + std::to_string(i) +
                   "\r\nu_device=IP:10.0.0.5:12000\r\nu_devicetype=ingenico_rba\r\nverbiage=\"quoted \"\"text\"\"\"\r\n";
            out += "\x03";
        }
        return out;
    }();
    return s;
}

// Parses the same text from its start in every iteration, with a fresh state and dictionary for
// each frame.
void BM_FramedReader_1MB(benchmark::State &state)
{
    const std::string &in = frames_1mb();
    for (auto _ : state) {
        M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(in.data()), in.size(), 0);
        size_t      n = 0;
        for (;;) {
            u_comm_state_t st{};
            M_hash_dict_t *req = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
            // The loop has no other end than a result that is not COMM_PARSE_OK, so the last call,
            // which finds no further frame, is also timed. Its dictionary and reqid are freed like
            // the others before the result is tested.
            int            r   = comm_parse_std(p, req, &st, nullptr, 0);
            M_hash_dict_destroy(req);
            M_free(st.reqid);
            if (r != COMM_PARSE_OK)
                break;
            n++;
        }
        benchmark::DoNotOptimize(n);
        M_parser_destroy(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// The peer: frames by STX/FS/ETX and lines by "=" into views, nothing kept.
void BM_BareSplitter_1MB(benchmark::State &state)
{
    const std::string &in = frames_1mb();
    for (auto _ : state) {
        std::vector<std::pair<std::string_view, std::string_view>> kv;
        size_t                                                     pos = 0;
        size_t                                                     n   = 0;
        while (pos < in.size()) {
            const char *s   = in.data() + pos;
            // The results for ETX and FS are used without a null test. This holds for frames_1mb,
            // where every frame has both and the text ends with an ETX; other input would need the
            // tests.
            const char *etx = static_cast<const char *>(memchr(s, 0x03, in.size() - pos));
            const char *fs  = static_cast<const char *>(memchr(s, 0x1c, static_cast<size_t>(etx - s)));
            // Parsing starts after the FS, so the request identifier in front of it is skipped.
            const char *b   = fs + 1;
            // Clearing keeps the vector's capacity, so once the first frame has sized it the later
            // ones allocate nothing.
            kv.clear();
            while (b < etx) {
                // Lines are cut at the line feed alone, so a view keeps the carriage return: the
                // value of action is "sale" plus one byte. Quotes also stay as they are.
                const char *eol = static_cast<const char *>(memchr(b, '\n', static_cast<size_t>(etx - b)));
                if (eol == nullptr)
                    eol = etx;
                const char *eq = static_cast<const char *>(memchr(b, '=', static_cast<size_t>(eol - b)));
                if (eq != nullptr)
                    kv.emplace_back(std::string_view(b, static_cast<size_t>(eq - b)),
                                    std::string_view(eq + 1, static_cast<size_t>(eol - eq - 1)));
                // A last line without a line feed has eol at the ETX, which puts b one past it and
                // ends the loop.
                b = eol + 1;
            }
            benchmark::DoNotOptimize(kv.data());
            pos = static_cast<size_t>(etx - in.data()) + 1;
            n++;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// The same splitter filling the request dictionary the reader fills: what
// is left between the two is the reader's own parsing.
void BM_BareSplitterDict_1MB(benchmark::State &state)
{
    const std::string &in = frames_1mb();
    for (auto _ : state) {
        size_t pos = 0;
        // The insert takes strings that end in a null byte, which a piece of the input does not,
        // so both parts are copied. The two strings live outside the loop to reuse their memory.
        std::string k;
        std::string v;
        while (pos < in.size()) {
            const char    *s   = in.data() + pos;
            const char    *etx = static_cast<const char *>(memchr(s, 0x03, in.size() - pos));
            const char    *fs  = static_cast<const char *>(memchr(s, 0x1c, static_cast<size_t>(etx - s)));
            const char    *b   = fs + 1;
            // Same size, load and flags as in BM_FramedReader_1MB; change them together, or the
            // difference between the two no longer shows the parsing alone.
            M_hash_dict_t *req = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
            while (b < etx) {
                const char *eol = static_cast<const char *>(memchr(b, '\n', static_cast<size_t>(etx - b)));
                if (eol == nullptr)
                    eol = etx;
                const char *eq = static_cast<const char *>(memchr(b, '=', static_cast<size_t>(eol - b)));
                if (eq != nullptr) {
                    k.assign(b, static_cast<size_t>(eq - b));
                    v.assign(eq + 1, static_cast<size_t>(eol - eq - 1));
                    M_hash_dict_insert(req, k.c_str(), v.c_str());
                }
                b = eol + 1;
            }
            M_hash_dict_destroy(req);
            pos = static_cast<size_t>(etx - in.data()) + 1;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

/* ---- large and streamed requests -------------------------------------------------- */

// Reads until the answer's end: a framed answer's ETX, or an HTTP answer's
// body of its Content-Length.
bool read_answer(int fd, bool framed, std::string &buf)
{
    buf.clear();
    for (;;) {
        char    tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
        if (n <= 0)
            return false;
        buf.append(tmp, static_cast<size_t>(n));
        if (framed) {
            // For a framed answer the first ETX is enough, wherever it stands.
            if (buf.find('\x03') != std::string::npos)
                return true;
            continue;
        }
        size_t h = buf.find("\r\n\r\n");
        if (h == std::string::npos)
            continue;
        // 16 is the length of "Content-Length: ". With the blank line found at 100 and a length of
        // 40 the answer is complete at 100 + 4 + 40 = 144 bytes. Without the header the length
        // counts as 0 and the answer ends at its blank line.
        size_t cl  = buf.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
        if (buf.size() >= h + 4 + len)
            return true;
    }
}

enum class big { framed, json, rest };

// Builds the whole request in memory. The padding alone is 33554432 bytes, so the request is
// slightly longer than 32 MiB, and Content-Length is taken from the finished body.
std::string big_request(big kind)
{
    const std::string pad(32u << 20, 'x');
    if (kind == big::framed)
        return "\x02" "b1\x1cu_action=ping\npad=" + pad + "\x03";
    const std::string body = R"({"PaymentTrans":{"b1":{"u_action":"ping","pad":")" + pad + R"("}}})";
    const std::string head = kind == big::json ? "POST / HTTP/1.1\r\nHost: x\r\n"
                                               : "POST /api/v1/tab HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
                                                 "bWVyY2g6cHc=\r\nContent-Type: application/json\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends one large request per iteration on a new connection while a second connection measures how
// long the loop keeps others waiting. A piece size at or above the request's size gives a single
// write with no pauses.
void BM_BigRequest(benchmark::State &state, big kind, size_t piece)
{
    core             &c   = the_core();
    const std::string req = big_request(kind);
    double            secs = 0;
    // Written by the pinger thread alone and sorted after the last join, so it has no lock. It
    // collects over all iterations, and the maximum and median are taken from the whole.
    std::vector<double> pings;
    for (auto _ : state) {
        int               fd   = dial(c.port);
        int               pfd  = dial(c.port);
        std::atomic<bool> done{false};
        std::thread       pinger([&] {
            std::string buf;
            while (!done) {
                auto t0 = clk::now();
                if (!exchange(pfd, std::string("\x02P\x1cu_action=ping\x03"), "\x03", buf))
                    break;
                pings.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        auto t0 = clk::now();
        // With pieces of 16384 bytes this makes 2049 sends: 2048 for the padding and one for the
        // rest. At half a millisecond of sleep after each, a streamed request takes at least about
        // a second, which caps bytes_per_s near 33 million.
        for (size_t at = 0; at < req.size(); at += piece) {
            size_t n = std::min(piece, req.size() - at);
            if (send(fd, req.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                break;
            // A streamed request comes at the pace of a slow peer: every
            // piece a read of its own.
            if (piece < req.size())
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        std::string ans;
        if (!read_answer(fd, kind == big::framed, ans))
            state.SkipWithError("no answer");
        secs += std::chrono::duration<double>(clk::now() - t0).count();
        done = true;
        pinger.join();
        close(fd);
        close(pfd);
    }
    std::sort(pings.begin(), pings.end());
    state.counters["bytes_per_s"] = static_cast<double>(req.size()) * static_cast<double>(state.iterations()) / secs;
    state.counters["ping_max_ms"] = pings.empty() ? 0 : pings.back();
    state.counters["ping_p50_ms"] = pings.empty() ? 0 : pings[pings.size() / 2];
}

/* ---- held connections ------------------------------------------------------------- */

// The floor: a bare listener on the same loop whose connections keep the
// bytes they got in a block of their size.
struct bare_side {
    // mu guards held and bytes, which the loop thread changes while the benchmark thread polls
    // them. bytes is the sum of the sizes of the strings in held.
    std::mutex                        mu;
    std::map<M_io_t *, std::string>   held;
    size_t                            bytes = 0;
    M_io_t                           *srv   = nullptr;
    uint16_t                          port  = 0;
};

// Adds the listener to the shared core's loop once, on first use. The callbacks are lambdas
// without captures, as the loop takes plain functions, so the side travels through the argument,
// from the listener to each connection it accepts.
bare_side &bare()
{
    static bare_side *b = [] {
        auto *side = new bare_side();
        core &c    = the_core();
        M_io_net_server_create(&side->srv, 0, "127.0.0.1", M_IO_NET_IPV4);
        side->port = M_io_net_get_port(side->srv);
        M_event_add(
            c.loop, side->srv,
            [](M_event_t *loop, M_event_type_t type, M_io_t *srv, void *arg) {
                M_io_t *conn = nullptr;
                if (type != M_EVENT_TYPE_ACCEPT)
                    return;
                while (M_io_accept(&conn, srv) == M_IO_ERROR_SUCCESS)
                    M_event_add(
                        loop, conn,
                        [](M_event_t *, M_event_type_t t, M_io_t *io, void *a) {
                            auto *bs = static_cast<bare_side *>(a);
                            if (t == M_EVENT_TYPE_READ) {
                                unsigned char buf[64];
                                size_t        got = 0;
                                while (M_io_read(io, buf, sizeof(buf), &got) == M_IO_ERROR_SUCCESS && got > 0) {
                                    std::lock_guard<std::mutex> g(bs->mu);
                                    // The entry is made by the first byte received and not by the
                                    // accept, so held.size() counts connections that have
                                    // delivered something.
                                    bs->held[io].append(reinterpret_cast<char *>(buf), got);
                                    bs->bytes += got;
                                }
                            } else if (t == M_EVENT_TYPE_DISCONNECTED || t == M_EVENT_TYPE_ERROR) {
                                {
                                    std::lock_guard<std::mutex> g(bs->mu);
                                    auto                        it = bs->held.find(io);
                                    if (it != bs->held.end()) {
                                        // The size has to be taken off before the erase, which
                                        // destroys the string.
                                        bs->bytes -= it->second.size();
                                        bs->held.erase(it);
                                    }
                                }
                                // Destroyed after the inner block has released the lock and
                                // removed the entry, so the map never keeps a key for a destroyed
                                // handle.
                                M_io_destroy(io);
                            }
                        },
                        arg);
            },
            side);
        return side;
    }();
    return *b;
}

// The C library's blocks, and those the library's allocator mapped on its
// own, which the C library does not see.
size_t heap_bytes()
{
    // uordblks counts bytes in use in the allocator's arenas and hblkhd those in blocks it mapped
    // separately, so the two add up without overlap.
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd + M_mem_mapped_in_use();
}

// The second number in statm is the resident set in pages, hence the multiplication by the page
// size. A failed open or parse gives 0.
size_t resident_bytes()
{
    long  pages = 0;
    long  res   = 0;
    FILE *f     = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &res) != 2)
            res = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(res) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Polls f until it is true, with 20000 pauses of 1 ms: 20 s plus the time f itself takes. A
// condition that sleeps 20 ms, as in BM_HeldLarge, stretches the limit to about 7 minutes. The
// last call gives a final result after the last pause.
template <typename F>
bool wait_for(F f)
{
    for (int i = 0; i < 20000; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

constexpr int k_held = 2000;

// The starts of requests a held connection sends: 1 to 17 bytes.
std::string held_start(int i)
{
    // Eight starts of 1, 15, 8, 16, 6, 17, 1 and 15 bytes, 79 together. 2000 connections go
    // through the list 250 times, so they hold 19750 bytes. None is a complete request; one that
    // completed would be answered and no longer held.
    static const std::string starts[] = {"\x02", "\x02" "12\x1cu_action=pi", "POST / H", "GET /api/v1/tab ",
                                         "\x02" "7\x1cu_a", "OPTIONS / HTTP/1.", "P", "\x02" "1234\x1cu_action="};
    return starts[static_cast<size_t>(i) % (sizeof(starts) / sizeof(starts[0]))];
}

// Opens 2000 connections, waits until the server side has every byte, then compares memory with
// the level before. The client sockets are in the same process, but their kernel buffers are in
// neither the heap nor the resident figure.
void BM_HeldConnections(benchmark::State &state, bool request_layer)
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Both ends of every connection are in this process, so 2000 connections take 4000
    // descriptors; 6000 leaves room for others. The hard limit caps the request.
    if (rl.rlim_cur < 3 * k_held) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 3 * k_held);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    core     &c    = the_core();
    uint16_t  port = request_layer ? c.port : bare().port;
    double    heap = 0, rss = 0, kept = 0;
    for (auto _ : state) {
        // Gives free heap pages back first. Otherwise new connections could fill pages that are
        // already resident and the growth would look too small.
        malloc_trim(0);
        const size_t     heap0 = heap_bytes();
        const size_t     rss0  = resident_bytes();
        std::vector<int> fds;
        size_t           sum = 0;
        for (int i = 0; i < k_held; i++) {
            int               fd = dial(port);
            const std::string s  = held_start(i);
            send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            sum += s.size();
            fds.push_back(fd);
        }
        bool all = request_layer ? wait_for([&] {
            // Both counts must match exactly, so any other connection still open on the request
            // layer would keep this from coming true. This is why benchmarks wait for the entry
            // count to reach 0 after closing.
            return comm_io_entry_count() == static_cast<size_t>(k_held) && comm_read_bytes_buffered() == sum;
        })
                                 : wait_for([&] {
                                       std::lock_guard<std::mutex> g(bare().mu);
                                       return bare().held.size() == static_cast<size_t>(k_held) && bare().bytes == sum;
                                   });
        if (!all)
            state.SkipWithError("not all connections held their bytes");
        // Subtracting at most the present level makes a heap that shrank count as 0 instead of
        // wrapping around. The growth includes the fds vector, about 4 bytes per connection.
        heap += static_cast<double>(heap_bytes() - std::min(heap_bytes(), heap0)) / k_held;
        rss += static_cast<double>(resident_bytes() - std::min(resident_bytes(), rss0)) / k_held;
        for (int fd : fds)
            close(fd);
        if (request_layer)
            wait_for([] { return comm_io_entry_count() == 0; });
        else
            wait_for([] {
                std::lock_guard<std::mutex> g(bare().mu);
                return bare().held.empty();
            });
        // Read after the server side has dropped its connections, or the wait has run out. Unlike
        // the two figures above it is for the whole process, not per connection.
        kept += static_cast<double>(resident_bytes() - std::min(resident_bytes(), rss0));
    }
    const double n          = static_cast<double>(state.iterations());
    state.counters["heap_per_conn"] = heap / n;
    state.counters["rss_per_conn"]  = rss / n;
    state.counters["rss_kept"]      = kept / n;
}

/* ---- pipelined requests ----------------------------------------------------------- */

constexpr int k_depth  = 16;
// 16 connections with 25 rounds of 16 requests make 6400 requests in an iteration.
constexpr int k_rounds = 25;

// Reads until the buffer holds n answers, each ending with end.
bool read_answers(int fd, size_t n, std::string_view end, std::string &buf)
{
    buf.clear();
    size_t found = 0;
    // Where the next search starts: just after the last marker found. No answer is counted twice,
    // and a marker cut by a read, such as "}}" and then "}", is found when the rest arrives
    // because the search starts before it.
    size_t from  = 0;
    for (;;) {
        char    tmp[16384];
        ssize_t r = recv(fd, tmp, sizeof(tmp), 0);
        if (r <= 0)
            return false;
        buf.append(tmp, static_cast<size_t>(r));
        for (size_t at = buf.find(end, from); at != std::string::npos; at = buf.find(end, from)) {
            from = at + end.size();
            // Bytes after the nth marker are lost at the next call, which clears buf. Callers
            // therefore ask for exactly as many answers as they have requests outstanding.
            if (++found == n)
                return true;
        }
    }
}

enum class pipe_kind { json, framed, json_one_by_one };

// The three kinds send the same number of requests over the same number of connections. json and
// framed write 16 requests at once and then read 16 answers; json_one_by_one waits for every
// answer before the next request.
void BM_Pipelined(benchmark::State &state, pipe_kind kind)
{
    core             &c    = the_core();
    const std::string body = R"({"PaymentTrans":{"p1":{"u_action":"ping"}}})";
    const std::string json = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
    const std::string framed = "\x02" "p1\x1cu_action=ping\x03";
    const std::string one    = kind == pipe_kind::framed ? framed : json;
    // An answer ends with its envelope's last bytes: ETX, or the JSON
    // document's closing braces.
    const std::string_view end = kind == pipe_kind::framed ? std::string_view("\x03") : std::string_view("}}}");
    std::string            batch;
    for (int i = 0; i < k_depth; i++)
        batch += one;
    std::vector<int> fds;
    for (int i = 0; i < k_clients; i++)
        fds.push_back(dial(c.port));
    // Shared by the client threads: one failure makes the others stop before their next round.
    std::atomic<bool> failed{false};
    run_clients(state, [&](int idx, std::vector<double> &lat) {
        std::string buf;
        for (int r = 0; r < k_rounds && !failed; r++) {
            auto t0 = clk::now();
            if (kind == pipe_kind::json_one_by_one) {
                for (int i = 0; i < k_depth; i++) {
                    if (send(fds[idx], one.data(), one.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(one.size()) ||
                        !read_answers(fds[idx], 1, end, buf))
                        failed = true;
                }
            } else if (send(fds[idx], batch.data(), batch.size(), MSG_NOSIGNAL) !=
                           static_cast<ssize_t>(batch.size()) ||
                       !read_answers(fds[idx], k_depth, end, buf)) {
                failed = true;
            }
            // The time of a round is split evenly over its requests: 1600 us becomes 16 samples of
            // 100 us. The sample count then equals the request count, as the rate in report needs,
            // but the percentiles describe rounds and not single requests.
            double us = std::chrono::duration<double, std::micro>(clk::now() - t0).count();
            for (int i = 0; i < k_depth; i++)
                lat.push_back(us / k_depth);
        }
    });
    for (int fd : fds)
        close(fd);
    if (failed)
        state.SkipWithError("an answer did not come");
}

/* ---- queued requests and what held requests take ---------------------------------- */

// Samples the heap's growth over base until stopped.
struct heap_peak {
    // Tells the sampling thread to finish. Only end() sets it, and end() must be called exactly
    // once before the object goes, since destroying a thread that was not joined terminates the
    // process.
    std::atomic<bool>   stop{false};
    std::atomic<size_t> most{0};
    std::thread         th;
    explicit heap_peak(size_t base)
    {
        th = std::thread([this, base] {
            while (!stop) {
                size_t now = heap_bytes();
                // The separate compare and store are enough because only this thread writes most.
                // A level below base is skipped, which also keeps the subtraction from wrapping.
                if (now > base && now - base > most)
                    most = now - base;
                // A peak shorter than the pause between samples can be missed, so the result is a
                // lower bound.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    size_t end()
    {
        stop = true;
        th.join();
        return most;
    }
};

constexpr int k_queued = 10000;

// One connection queues 10,000 requests while a second one measures its own round trips on the
// same loop. Identifiers run from 0 to 9999; a frame is 16 bytes plus its digits, 198890 bytes in
// all.
void BM_QueuedPings(benchmark::State &state)
{
    core       &c = the_core();
    std::string all;
    for (int i = 0; i < k_queued; i++)
        all += "\x02" + std::to_string(i) + "\x1cu_action=ping\x03";
    double per = 0, slowest = 0, secs = 0;
    for (auto _ : state) {
        malloc_trim(0);
        // The base is taken after the trim and before the connections exist, so the peak covers
        // all that this iteration allocates, including the answers collected in buf.
        heap_peak         peak(heap_bytes());
        int               fd  = dial(c.port);
        int               pfd = dial(c.port);
        std::atomic<bool> done{false};
        // Written by the pinger and read only after it is joined, so it needs no atomic.
        double            worst = 0;
        std::thread       pinger([&] {
            std::string buf;
            while (!done) {
                auto t0 = clk::now();
                if (!exchange(pfd, std::string("\x02P\x1cu_action=ping\x03"), "\x03", buf))
                    break;
                worst = std::max(worst, std::chrono::duration<double, std::milli>(clk::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        auto        t0 = clk::now();
        // The send blocks and so gets its own thread. If the server stopped reading until its
        // answers were taken, sending everything before the first read would leave both sides
        // waiting on full buffers.
        std::thread writer([&] { send(fd, all.data(), all.size(), MSG_NOSIGNAL); });
        std::string buf;
        if (!read_answers(fd, k_queued, "\x03", buf))
            state.SkipWithError("not all answers came");
        secs += std::chrono::duration<double>(clk::now() - t0).count();
        writer.join();
        done = true;
        pinger.join();
        close(fd);
        close(pfd);
        per += static_cast<double>(peak.end()) / k_queued;
        // The slowest PING is the worst of all iterations, while the memory and the seconds are
        // averaged over them.
        slowest = std::max(slowest, worst);
        wait_for([] { return comm_io_entry_count() == 0; });
    }
    const double n                  = static_cast<double>(state.iterations());
    state.counters["heap_per_ping"] = per / n;
    state.counters["ping_max_ms"]   = slowest;
    state.counters["all_answered_s"] = secs / n;
}

constexpr int k_large = 40;

void BM_HeldLarge(benchmark::State &state, bool http)
{
    core        &c    = the_core();
    // The framed size is the length of the whole request, 2097151 bytes. The HTTP size is the body
    // alone, 1048576 bytes, with the headers on top.
    const size_t size = http ? (1u << 20) : (2u << 20) - 1;
    double       per_counted = 0, per_sent = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const size_t     heap0 = heap_bytes();
        std::vector<int> fds;
        size_t           sent = 0;
        for (int i = 0; i < k_large; i++) {
            // Neither request can complete: the HTTP length announces one byte more than is sent,
            // and the framed one has no ETX.
            std::string r = http ? "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size + 1) + "\r\n\r\n"
                                 : "\x02h" + std::to_string(i) + "\x1cu_action=ping\npad=";
            // For a frame the padding is the size less what is already in r, so longer identifiers
            // get less padding and every request has the same length.
            r += std::string(http ? size : size - r.size(), 'x');
            int fd = dial(c.port);
            send(fd, r.data(), r.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
            sent += r.size();
        }
        // Settled: the count no longer moves.
        size_t last = 0;
        // Settled means two equal readings at least 20 ms apart that have reached 99 percent of
        // the bytes sent. Starting last at 0 cannot pass by accident, as a reading of 0 fails the
        // second test.
        wait_for([&] {
            size_t now = comm_read_bytes_buffered();
            bool   same = now == last && now >= sent - sent / 100;
            last        = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return same;
        });
        const size_t heap    = heap_bytes() - std::min(heap_bytes(), heap0);
        const size_t counted = comm_read_bytes_buffered();
        // Two ratios from one heap figure: against the bytes the layer says it holds, and against
        // the bytes put on the wire. A count of 0 would divide by zero and adds nothing instead.
        per_counted += counted > 0 ? static_cast<double>(heap) / static_cast<double>(counted) : 0;
        per_sent += static_cast<double>(heap) / static_cast<double>(sent);
        for (int fd : fds)
            close(fd);
        wait_for([] { return comm_io_entry_count() == 0; });
    }
    const double n                      = static_cast<double>(state.iterations());
    state.counters["heap_per_counted"]  = per_counted / n;
    state.counters["heap_per_sent"]     = per_sent / n;
}

/* ---- refill churn ----------------------------------------------------------------- */

double thread_cpu_s(std::thread &th)
{
    clockid_t id;
    timespec  ts{};
    if (pthread_getcpuclockid(th.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Returns before the connection is made. poll then reports the socket writable once it is up, or
// an error if it failed, so 150 clients can be driven from one thread.
int dial_nb(uint16_t port)
{
    int         fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_port        = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    return fd;
}

// The main thread drives 150 non-blocking clients through poll for 10 s, and the second half is
// measured. A client that is closed connects again and starts its request over, so the load
// continues for the whole run.
void BM_RefillChurn(benchmark::State &state)
{
    core             &c = the_core();
    constexpr int     n = 150;
    // There is no ETX, so the request stays unfinished however much of it is sent. 150 of them
    // come to about 300 MiB.
    const std::string req = "\x02r\x1cu_action=ping\npad=" + std::string((2u << 20) - 20, 'x');
    double            per_cut = 0, rate = 0, load = 0, p50 = 0, worst = 0;
    for (auto _ : state) {
        std::vector<int>    fds(n);
        std::vector<size_t> sent(n, 0);
        for (int i = 0; i < n; i++)
            fds[static_cast<size_t>(i)] = dial_nb(c.port);
        std::atomic<bool>   done{false};
        std::vector<double> pings;
        // Needed because the main thread empties pings at the end of the warm-up while the pinger
        // is adding to it.
        std::mutex          pings_mu;
        std::thread         pinger([&] {
            int         pfd = dial(c.port);
            std::string buf;
            while (!done) {
                auto t0 = clk::now();
                if (!exchange(pfd, std::string("\x02P\x1cu_action=ping\x03"), "\x03", buf))
                    break;
                {
                    std::lock_guard<std::mutex> g(pings_mu);
                    pings.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            close(pfd);
        });
        // The first seconds fill the total; the closes are counted after.
        double              cpu0  = 0;
        const auto          start = clk::now();
        auto                t0    = start;
        size_t              cuts  = 0;
        bool                warm  = false;
        std::vector<pollfd> pf(n);
        while (clk::now() - start < std::chrono::seconds(10)) {
            // After 5 s every base is reset together: the loop's CPU time, the clock, the closes
            // and the PINGs. All the counters then describe the same stretch of time.
            if (!warm && clk::now() - start >= std::chrono::seconds(5)) {
                warm = true;
                cpu0 = thread_cpu_s(c.th);
                t0   = clk::now();
                cuts = 0;
                std::lock_guard<std::mutex> g(pings_mu);
                pings.clear();
            }
            for (int i = 0; i < n; i++)
                pf[static_cast<size_t>(i)] = {fds[static_cast<size_t>(i)],
                                              static_cast<short>(POLLIN | (sent[static_cast<size_t>(i)] < req.size() ? POLLOUT : 0)), 0};
            // The 10 ms limit brings the loop back to its time checks even when no socket has
            // anything to report.
            if (poll(pf.data(), n, 10) <= 0)
                continue;
            for (size_t i = 0; i < static_cast<size_t>(n); i++) {
                bool dead = (pf[i].revents & (POLLERR | POLLHUP)) != 0;
                if (!dead && (pf[i].revents & POLLIN) != 0) {
                    char    tmp[4096];
                    ssize_t r = recv(fds[i], tmp, sizeof(tmp), 0);
                    // 0 is the peer's close and negative an error; answer bytes that do arrive are
                    // read and dropped.
                    dead      = r <= 0;
                }
                if (!dead && (pf[i].revents & POLLOUT) != 0 && sent[i] < req.size()) {
                    // At most 256 KiB per turn, so the clients fill side by side and a whole
                    // request takes at least eight turns.
                    ssize_t w = send(fds[i], req.data() + sent[i], std::min<size_t>(262144, req.size() - sent[i]),
                                     MSG_NOSIGNAL);
                    if (w > 0)
                        sent[i] += static_cast<size_t>(w);
                    else if (errno != EAGAIN)
                        dead = true;
                }
                // A close counts once, and sent goes back to 0 because the new connection has to
                // send the request from its first byte.
                if (dead) {
                    cuts++;
                    close(fds[i]);
                    fds[i]  = dial_nb(c.port);
                    sent[i] = 0;
                }
            }
        }
        const double secs = std::chrono::duration<double>(clk::now() - t0).count();
        const double cpu  = thread_cpu_s(c.th) - cpu0;
        done              = true;
        // After this join pings can be sorted and read without the lock.
        pinger.join();
        for (int fd : fds)
            close(fd);
        wait_for([] { return comm_io_entry_count() == 0; });
        std::sort(pings.begin(), pings.end());
        // This is all the CPU the loop used in the window, reads and PINGs included, divided by
        // the closes: 0.5 s over 1000 closes gives 0.5 ms. A run without closes adds 0.
        per_cut += cuts > 0 ? cpu * 1000 / static_cast<double>(cuts) : 0;
        rate += static_cast<double>(cuts) / secs;
        load += cpu / secs;
        p50 += pings.empty() ? 0 : pings[pings.size() / 2];
        worst = std::max(worst, pings.empty() ? 0 : pings.back());
    }
    const double k                    = static_cast<double>(state.iterations());
    state.counters["loop_ms_per_cut"] = per_cut / k;
    state.counters["cuts_per_s"]      = rate / k;
    state.counters["loop_cpu_share"]  = load / k;
    state.counters["ping_p50_ms"]     = p50 / k;
    state.counters["ping_max_ms"]     = worst;
}

/* ---- queued slow transactions ----------------------------------------------------- */

void BM_QueuedSlow(benchmark::State &state)
{
    core &c = the_core();
    // The flows here are the scripted stand-ins: the tab totals wait as for
    // a payment server that never answers, until their caller goes.
    flowstub::set("store_tran_totals", flowstub::script{flowstub::kind::wait});
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Both ends of the 400 connections are in this process, so the soft limit is raised as far as
    // the hard limit allows.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    constexpr int conns = 400;
    std::string   all;
    // 16 requests per connection with identifiers t0 to t15; 400 connections send 6400 in all.
    for (int i = 0; i < 16; i++)
        all += "\x02t" + std::to_string(i) + "\x1cu_action=tab\nu_tab=totals\nusername=merchant\npassword=secret\x03";
    double per = 0, waiting = 0, heap_kept = 0, rss_kept = 0, left = 0;
    for (auto _ : state) {
        // Transactions left from an earlier run would count both as waiting and in the heap base,
        // so they get time to end first.
        wait_for([] { return u_txn_running_cnt() == 0; });
        malloc_trim(0);
        const size_t     heap0 = heap_bytes();
        const size_t     rss0  = resident_bytes();
        std::vector<int> fds;
        for (int i = 0; i < conns; i++) {
            fds.push_back(dial(c.port));
            send(fds.back(), all.data(), all.size(), MSG_NOSIGNAL);
        }
        // Settled: the count of transactions no longer moves (10 s at most).
        uint64_t last = 0;
        for (int i = 0; i < 100; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint64_t now = u_txn_running_cnt();
            // Two equal readings 100 ms apart end the wait; 0 does not count, as it may just mean
            // that nothing has started yet.
            if (now == last && now > 0)
                break;
            last = now;
        }
        const uint64_t w = u_txn_running_cnt();
        if (w == 0)
            state.SkipWithError("no transaction waited");
        waiting += static_cast<double>(w);
        // Divided by the transactions actually running and not by the requests sent, since the two
        // can differ.
        per += w > 0 ? static_cast<double>(heap_bytes() - std::min(heap_bytes(), heap0)) / static_cast<double>(w) : 0;
        for (int fd : fds)
            close(fd);
        // The wait is limited to about 20 s and its result is not tested: transactions that
        // outlast it are what still_running reports.
        wait_for([] { return comm_io_entry_count() == 0 && u_txn_running_cnt() == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        left += static_cast<double>(u_txn_running_cnt());
        heap_kept += static_cast<double>(heap_bytes() - std::min(heap_bytes(), heap0));
        rss_kept += static_cast<double>(resident_bytes() - std::min(resident_bytes(), rss0));
    }
    const double k                       = static_cast<double>(state.iterations());
    state.counters["waiting"]            = waiting / k;
    state.counters["heap_per_waiting"]   = per / k;
    state.counters["heap_kept"]          = heap_kept / k;
    state.counters["rss_kept"]           = rss_kept / k;
    state.counters["still_running"]      = left / k;
}

} // namespace

// One iteration, as a single run already takes 10 s. Real time is used here and below because the
// work is done on other threads, whose CPU time the benchmark's own thread does not show.
BENCHMARK(BM_RefillChurn)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedSlow)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedPings)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// The flag picks the HTTP form of the request; the name in front of it only labels the result.
BENCHMARK_CAPTURE(BM_HeldLarge, Framed2MB, false)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HeldLarge, Http1MB, true)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HeldConnections, RequestLayer, true)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HeldConnections, BareFloor, false)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pipelined, Json16, pipe_kind::json)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pipelined, Framed16, pipe_kind::framed)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pipelined, JsonOneByOne, pipe_kind::json_one_by_one)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// 16384 is the piece size in bytes; being smaller than the request, it also switches on the pause
// after every piece.
BENCHMARK_CAPTURE(BM_BigRequest, Framed32MB_Streamed, big::framed, 16384)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BigRequest, Json32MB_Streamed, big::json, 16384)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BigRequest, Rest32MB_Streamed, big::rest, 16384)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// 64 MiB is more than the request's length, so the loop sends it in one call and does not pause.
BENCHMARK_CAPTURE(BM_BigRequest, Framed32MB_Large, big::framed, 64u << 20)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BigRequest, Json32MB_Large, big::json, 64u << 20)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// The iteration count is fixed, so the percentiles always come from up to 3 * 3200 = 9600 samples.
BENCHMARK(BM_StaticResponse_Framed)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticResponse_Rest)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticResponse_Direct)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// The three readers work in the benchmark's own thread on the same text, so CPU time fits them and
// the library may choose the number of iterations.
BENCHMARK(BM_FramedReader_1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSplitter_1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSplitterDict_1MB)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
