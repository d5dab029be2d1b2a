// Event loop throughput against libuv and libevent in the same run:
//  - ping-pong of 64-byte messages over loopback TCP (1 connection x 100k
//    round trips, and 100 connections x 1k round trips in parallel): ours
//    through the shipped TCP transport (listener, client and accepted
//    connection), the peers on the same kind of connected TCP sockets; every
//    run checks that each side moved every byte of every round trip;
//  - 100k timers started and stopped;
//  - 1M tasks queued from another thread (against uv_async_send).
// Counters: wall_ns_per_msg and cpu_ns_per_msg (process CPU time).
#include <benchmark/benchmark.h>

#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_layer.h>

#include <quarnix/io/m_io_net.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <cstdlib>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#ifdef HAVE_LIBUV
#  include <uv.h>
#endif
#ifdef HAVE_LIBEVENT
#  include <event2/event.h>
#endif

namespace {

constexpr int kMsg = 64;

// Seconds and nanoseconds are joined into one double so that two readings can simply be
// subtracted: 2 s and 5 ns give 2000000005.
double now_ns(clockid_t clk)
{
    struct timespec ts;
    clock_gettime(clk, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The member initializers read both clocks, so timing starts at the point of declaration; declare
// it after the setup that must not count. The CPU clock covers all threads of the process, so a
// producer thread's work is included.
struct measure {
    double w0 = now_ns(CLOCK_MONOTONIC), c0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    void   done(benchmark::State &st, double msgs, double &wall, double &cpu)
    {
        // Adds this iteration's cost per message to the caller's running sums, which report()
        // later averages.
        wall += (now_ns(CLOCK_MONOTONIC) - w0) / msgs;
        cpu += (now_ns(CLOCK_PROCESS_CPUTIME_ID) - c0) / msgs;
        (void)st;
    }
};

// wall and cpu are sums of per-iteration averages, so dividing by the iteration count gives the
// mean: two iterations at 300 and 500 ns per message report 800 / 2 = 400. msgs is the count for
// one iteration, not for the whole run.
void report(benchmark::State &st, double wall, double cpu, double msgs)
{
    double it                       = static_cast<double>(st.iterations());
    st.counters["wall_ns_per_msg"]  = wall / it;
    st.counters["cpu_ns_per_msg"]   = cpu / it;
    st.SetItemsProcessed(static_cast<int64_t>(msgs * it));
}

// Both sides of a run must have done the same work: every round trip of
// every connection, 64 bytes each way.
void check_bytes(benchmark::State &st, double got, double want)
{
    // Comparing doubles exactly works here because both are sums of whole byte counts far below
    // 2^53; one iteration is 100000 * 64 = 6400000 bytes.
    if (got != want)
        st.SkipWithError("a round trip went missing");
}

// A connected loopback TCP pair for the peers (NODELAY, as ours sets).
[[maybe_unused]] void tcp_pair(int fds[2])
{
    int                l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one; getsockname then writes it back into the same
    // struct for connect to use.
    struct sockaddr_in a = {};
    a.sin_family         = AF_INET;
    a.sin_addr.s_addr    = htonl(INADDR_LOOPBACK);
    socklen_t len        = sizeof(a);
    if (bind(l, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
        std::abort();
    fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake from the listen backlog, so this blocking connect returns
    // before accept4 is called and one thread can play both ends.
    if (connect(fds[0], reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0)
        std::abort();
    fds[1] = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    // The accepted connection has its own descriptor, so the listener can go. The caller owns both
    // remaining descriptors: fds[0] is the connecting end, fds[1] the accepted one.
    close(l);
    int one = 1;
    for (int i = 0; i < 2; i++)
        setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// ---- quarnix ping-pong ------------------------------------------------------------

struct q_run {
    M_event_t            *e        = nullptr;
    M_io_t               *listener = nullptr;
    // Filled by q_listen_cb as connections arrive; the benchmark destroys them once the loop has
    // returned.
    std::vector<M_io_t *> servers;
    // Counts CONNECTED events from both ends, so setup is complete at 2 * want: 200 for 100
    // connections.
    size_t                up       = 0;
    size_t                want     = 0;
    // Connections whose client still has round trips to make; the one that brings it to zero stops
    // the loop.
    int                   active   = 0;
    double                echoed   = 0; // bytes the servers sent back
    double                got      = 0; // bytes the clients read
};

struct q_conn {
    // Drops by one for each successful client read, not for each 64 bytes; the byte totals are
    // compared separately after the run.
    int    left;
    q_run *run;
};

// Keeps the ping-pong going by writing back whatever it reads as the next ping. With left at 1000,
// the benchmark's first write plus 999 writes here make 1000 messages sent, and the 1000th read
// ends the connection without another write.
void q_client_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *c = static_cast<q_conn *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED) {
        // Client and server events arrive in no fixed order, so both callbacks make this test and
        // whichever sees the last event ends the setup loop.
        if (++c->run->up == 2 * c->run->want)
            M_event_return(c->run->e);
        return;
    }
    if (type != M_EVENT_TYPE_READ)
        return;
    unsigned char buf[256];
    size_t        len = 0;
    while (M_io_read(io, buf, sizeof(buf), &len) == M_IO_ERROR_SUCCESS) {
        c->run->got += static_cast<double>(len);
        if (--c->left == 0) {
            // A finished connection just goes quiet while the others carry on; only the last one
            // makes the loop return.
            if (--c->run->active == 0)
                M_event_return(c->run->e);
            return;
        }
        M_io_write(io, buf, len, nullptr);
        // A short read means the socket had no more to give, which saves a further read that would
        // find nothing. A 64-byte message in the 256-byte buffer ends the loop after one pass.
        if (len < sizeof(buf))
            break;
    }
}

void q_server_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *r = static_cast<q_run *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED) {
        if (++r->up == 2 * r->want)
            M_event_return(r->e);
        return;
    }
    if (type != M_EVENT_TYPE_READ)
        return;
    unsigned char buf[256];
    size_t        len = 0;
    while (M_io_read(io, buf, sizeof(buf), &len) == M_IO_ERROR_SUCCESS) {
        // What the write accepted is counted, not what was read, so a short write shows up as
        // missing bytes in the final check.
        size_t sent = 0;
        M_io_write(io, buf, len, &sent);
        r->echoed += static_cast<double>(sent);
        if (len < sizeof(buf))
            break;
    }
}

void q_listen_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto   *r = static_cast<q_run *>(arg);
    M_io_t *n = nullptr;
    // One event may stand for several waiting connections, so it accepts until that fails. Other
    // event types fail the first test and fall through.
    while (type == M_EVENT_TYPE_ACCEPT && M_io_accept(&n, io) == M_IO_ERROR_SUCCESS) {
        r->servers.push_back(n);
        // The new connection reports to q_server_cb with the same run state, which is how its
        // CONNECTED event reaches the shared count.
        M_event_add(e, n, q_server_cb, r);
    }
}

void BM_PingPong_Quarnix(benchmark::State &st)
{
    const int conns = static_cast<int>(st.range(0));
    // Keeps the total at 100000 round trips: 1 connection makes 100000, 100 make 1000 each. The
    // fixed 100000.0 passed to done() and report() relies on this, so a connection count must
    // divide 100000 evenly.
    const int per   = 100000 / conns;
    double    wall = 0, cpu = 0, echoed = 0, got = 0;
    for (auto _ : st) {
        q_run r;
        r.e    = M_event_create(static_cast<uint32_t>(st.range(1)));
        r.want = static_cast<size_t>(conns);
        if (M_io_net_server_create(&r.listener, 0, "127.0.0.1", M_IO_NET_IPV4) != M_IO_ERROR_SUCCESS) {
            st.SkipWithError("listen failed");
            break;
        }
        M_event_add(r.e, r.listener, q_listen_cb, &r);
        // The listener was created with port 0, so the real port has to be asked for before any
        // client can be made.
        const uint16_t        port = M_io_net_get_port(r.listener);
        // Sized once and never grown, because the event loop holds a pointer to each element as
        // its callback argument.
        std::vector<q_conn>   cs(static_cast<size_t>(conns));
        std::vector<M_io_t *> clients;
        for (auto &c : cs) {
            c         = { per, &r };
            M_io_t *a = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_IPV4);
            M_event_add(r.e, a, q_client_cb, &c);
            clients.push_back(a);
        }
        // Every connection up on both ends before the clock runs.
        while (r.up < 2 * r.want)
            M_event_loop(r.e, 1000);
        // Set before the first write, since the client callbacks count it down to decide when to
        // stop the loop.
        r.active = conns;
        measure       m;
        unsigned char p[kMsg];
        memset(p, 'p', kMsg);
        // One message per connection sets things off; from here on the callbacks send everything
        // else.
        for (M_io_t *a : clients)
            M_io_write(a, p, kMsg, nullptr);
        M_event_loop(r.e, M_TIMEOUT_INF);
        m.done(st, 100000.0, wall, cpu);
        echoed += r.echoed;
        got += r.got;
        // The connections and the listener are destroyed while the loop they were added to still
        // exists; the loop goes last.
        for (M_io_t *io : clients)
            M_io_destroy(io);
        for (M_io_t *io : r.servers)
            M_io_destroy(io);
        M_io_destroy(r.listener);
        M_event_destroy(r.e);
    }
    report(st, wall, cpu, 100000.0);
    // The byte totals run over all iterations, so the expected figure does too: 3 iterations of
    // 100 connections give 3 * 100 * 1000 * 64 = 19200000 bytes in each direction.
    const double want = static_cast<double>(st.iterations()) * conns * per * kMsg;
    check_bytes(st, got, want);
    check_bytes(st, echoed, want);
}
// args: connections, loop flags (0 epoll, 8 poll)
BENCHMARK(BM_PingPong_Quarnix)->Args({ 1, 0 })->Args({ 100, 0 })->Args({ 1, 8 })->Args({ 100, 8 })->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef HAVE_LIBUV
// ---- libuv ping-pong -------------------------------------------------------------

struct uv_conn {
    // The loop keeps the addresses of these handles, so a uv_conn must neither move nor be freed
    // until both handles have finished closing.
    uv_tcp_t client, server;
    int      left;
    // Shared by all connections of an iteration, as are the byte totals below, which live across
    // iterations in the benchmark function.
    int     *active;
    double  *echoed, *got;
    // One buffer serves both ends. That works because everything runs on one loop thread and each
    // read callback has finished with the data before the next read begins.
    char     rbuf[256];
};

void uv_alloc(uv_handle_t *h, size_t, uv_buf_t *b)
{
    auto *c = static_cast<uv_conn *>(h->data);
    *b      = uv_buf_init(c->rbuf, sizeof(c->rbuf));
}

void uv_server_read(uv_stream_t *s, ssize_t n, const uv_buf_t *b)
{
    // Zero means there was nothing to read just now, and a negative value is an error or end of
    // stream; neither carries data to echo.
    if (n <= 0)
        return;
    auto    *c = static_cast<uv_conn *>(s->data);
    uv_buf_t w = uv_buf_init(b->base, static_cast<unsigned>(n));
    // uv_try_write sends at once or fails and never queues, so the buffer is free again on return.
    // It may take fewer bytes than offered, and only those taken are counted.
    int      r = uv_try_write(s, &w, 1);
    if (r > 0)
        *c->echoed += r;
}

void uv_client_read(uv_stream_t *s, ssize_t n, const uv_buf_t *b)
{
    if (n <= 0)
        return;
    auto *c = static_cast<uv_conn *>(s->data);
    *c->got += static_cast<double>(n);
    if (--c->left == 0) {
        // uv_stop is needed because the handles are still reading, which would otherwise keep
        // uv_run from returning.
        if (--*c->active == 0)
            uv_stop(s->loop);
        return;
    }
    uv_buf_t w = uv_buf_init(b->base, static_cast<unsigned>(n));
    uv_try_write(s, &w, 1);
}

void BM_PingPong_Libuv(benchmark::State &st)
{
    const int conns = static_cast<int>(st.range(0));
    const int per   = 100000 / conns;
    double    wall = 0, cpu = 0, echoed = 0, got = 0;
    for (auto _ : st) {
        uv_loop_t loop;
        uv_loop_init(&loop);
        std::vector<uv_conn> cs(static_cast<size_t>(conns));
        int                  active = conns;
        for (auto &c : cs) {
            int sv[2];
            tcp_pair(sv);
            c.left   = per;
            c.active = &active;
            c.echoed = &echoed;
            c.got    = &got;
            uv_tcp_init(&loop, &c.client);
            uv_tcp_init(&loop, &c.server);
            // The handles take over the sockets here and make them non-blocking; uv_close later
            // closes them, so there is no separate close().
            uv_tcp_open(&c.client, sv[0]);
            uv_tcp_open(&c.server, sv[1]);
            c.client.data = &c;
            c.server.data = &c;
        }
        measure m;
        for (auto &c : cs) {
            uv_read_start(reinterpret_cast<uv_stream_t *>(&c.server), uv_alloc, uv_server_read);
            uv_read_start(reinterpret_cast<uv_stream_t *>(&c.client), uv_alloc, uv_client_read);
            char     p[kMsg];
            memset(p, 'p', kMsg);
            uv_buf_t w = uv_buf_init(p, kMsg);
            // The message lives on the stack of this loop body, which is fine only because
            // uv_try_write keeps no reference to it.
            uv_try_write(reinterpret_cast<uv_stream_t *>(&c.client), &w, 1);
        }
        uv_run(&loop, UV_RUN_DEFAULT);
        m.done(st, 100000.0, wall, cpu);
        for (auto &c : cs) {
            uv_close(reinterpret_cast<uv_handle_t *>(&c.client), nullptr);
            uv_close(reinterpret_cast<uv_handle_t *>(&c.server), nullptr);
        }
        // uv_close only starts the closing. This second run completes it, which must happen before
        // uv_loop_close and before cs, which holds the handles, goes out of scope.
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
    report(st, wall, cpu, 100000.0);
    const double want = static_cast<double>(st.iterations()) * conns * per * kMsg;
    check_bytes(st, got, want);
    check_bytes(st, echoed, want);
}
BENCHMARK(BM_PingPong_Libuv)->Args({ 1, 0 })->Args({ 100, 0 })->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

#ifdef HAVE_LIBEVENT
// ---- libevent ping-pong ----------------------------------------------------------

struct ev_conn {
    // Index 0 is the client end, watched by cev; index 1 is the server end, watched by sev.
    int                fds[2];
    struct event      *cev, *sev;
    int                left;
    int               *active;
    struct event_base *base;
    double            *echoed, *got;
};

void ev_server_read(evutil_socket_t fd, short, void *arg)
{
    auto   *c = static_cast<ev_conn *>(arg);
    char    buf[256];
    ssize_t n;
    // Reads until the non-blocking socket has nothing left, so a wake-up normally ends with one
    // read that returns no data.
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        ssize_t w = write(fd, buf, static_cast<size_t>(n));
        if (w < 0)
            return;
        *c->echoed += static_cast<double>(w);
    }
}

void ev_client_read(evutil_socket_t fd, short, void *arg)
{
    auto   *c = static_cast<ev_conn *>(arg);
    char    buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        *c->got += static_cast<double>(n);
        if (--c->left == 0) {
            // Ends the dispatch after the current callback even though the persistent events are
            // still registered and would keep it running.
            if (--*c->active == 0)
                event_base_loopbreak(c->base);
            return;
        }
        if (write(fd, buf, static_cast<size_t>(n)) < 0)
            return;
    }
}

void BM_PingPong_Libevent(benchmark::State &st)
{
    const int conns = static_cast<int>(st.range(0));
    const int per   = 100000 / conns;
    double    wall = 0, cpu = 0, echoed = 0, got = 0;
    for (auto _ : st) {
        struct event_base   *base = event_base_new();
        std::vector<ev_conn> cs(static_cast<size_t>(conns));
        int                  active = conns;
        for (auto &c : cs) {
            tcp_pair(c.fds);
            c.echoed = &echoed;
            c.got    = &got;
            // tcp_pair returns blocking sockets, and the callbacks read until nothing is left; on
            // a blocking socket that last read would hang the loop.
            evutil_make_socket_nonblocking(c.fds[0]);
            evutil_make_socket_nonblocking(c.fds[1]);
            c.left   = per;
            c.active = &active;
            c.base   = base;
            // EV_PERSIST keeps the event registered after it fires; without it each end would wake
            // only once and the exchange would stall.
            c.cev    = event_new(base, c.fds[0], EV_READ | EV_PERSIST, ev_client_read, &c);
            c.sev    = event_new(base, c.fds[1], EV_READ | EV_PERSIST, ev_server_read, &c);
        }
        measure m;
        for (auto &c : cs) {
            event_add(c.sev, nullptr);
            event_add(c.cev, nullptr);
            char p[kMsg];
            memset(p, 'p', kMsg);
            if (write(c.fds[0], p, kMsg) < 0)
                st.SkipWithError("write");
        }
        event_base_dispatch(base);
        m.done(st, 100000.0, wall, cpu);
        // Each event is freed, and so removed from the base, before its descriptor is closed; the
        // base itself goes last.
        for (auto &c : cs) {
            event_free(c.cev);
            event_free(c.sev);
            close(c.fds[0]);
            close(c.fds[1]);
        }
        event_base_free(base);
    }
    report(st, wall, cpu, 100000.0);
    const double want = static_cast<double>(st.iterations()) * conns * per * kMsg;
    check_bytes(st, got, want);
    check_bytes(st, echoed, want);
}
BENCHMARK(BM_PingPong_Libevent)->Args({ 1, 0 })->Args({ 100, 0 })->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

// ---- timers: 100k started and stopped ---------------------------------------------

constexpr int kTimers = 100000;

void noop_cb(M_event_t *, M_event_type_t, M_io_t *, void *) {}

void BM_Timers_Quarnix(benchmark::State &st)
{
    M_event_t                    *e = M_event_create(0);
    std::vector<M_event_timer_t *> ts;
    // The timers are created once, outside the clock, and every iteration starts and stops the
    // same ones.
    for (int i = 0; i < kTimers; i++)
        ts.push_back(M_event_timer_add(e, noop_cb, nullptr));
    double wall = 0, cpu = 0;
    for (auto _ : st) {
        measure m;
        // Timeouts run from 1000 to 5999 ms and then repeat: i = 4999 gives 5999 and i = 5000
        // gives 1000 again, so 20 timers share each value. The loop is not run here, so only
        // starting and stopping is measured.
        for (int i = 0; i < kTimers; i++)
            M_event_timer_start(ts[static_cast<size_t>(i)], 1000 + static_cast<uint64_t>(i % 5000));
        for (int i = 0; i < kTimers; i++)
            M_event_timer_stop(ts[static_cast<size_t>(i)]);
        // One message here is a timer's start together with its stop.
        m.done(st, kTimers, wall, cpu);
    }
    for (auto *t : ts)
        M_event_timer_remove(t);
    M_event_destroy(e);
    report(st, wall, cpu, kTimers);
}
BENCHMARK(BM_Timers_Quarnix)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef HAVE_LIBUV
void uv_noop_timer(uv_timer_t *) {}

void BM_Timers_Libuv(benchmark::State &st)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    // Created at full size because the loop refers to the timers by address.
    std::vector<uv_timer_t> ts(kTimers);
    for (auto &t : ts)
        uv_timer_init(&loop, &t);
    double wall = 0, cpu = 0;
    for (auto _ : st) {
        measure m;
        // The same spread of timeouts as above; the final 0 makes each timer one-shot.
        for (int i = 0; i < kTimers; i++)
            uv_timer_start(&ts[static_cast<size_t>(i)], uv_noop_timer, 1000 + static_cast<uint64_t>(i % 5000), 0);
        for (int i = 0; i < kTimers; i++)
            uv_timer_stop(&ts[static_cast<size_t>(i)]);
        m.done(st, kTimers, wall, cpu);
    }
    for (auto &t : ts)
        uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
    // Lets the loop finish closing the handles while the vector that holds them still exists.
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    report(st, wall, cpu, kTimers);
}
BENCHMARK(BM_Timers_Libuv)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

#ifdef HAVE_LIBEVENT
void ev_noop_timer(evutil_socket_t, short, void *) {}

void BM_Timers_Libevent(benchmark::State &st)
{
    struct event_base     *base = event_base_new();
    std::vector<event *>   ts;
    for (int i = 0; i < kTimers; i++)
        ts.push_back(evtimer_new(base, ev_noop_timer, nullptr));
    double wall = 0, cpu = 0;
    for (auto _ : st) {
        measure m;
        for (int i = 0; i < kTimers; i++) {
            int            ms = 1000 + i % 5000;
            // Splits milliseconds into seconds and microseconds: i = 4321 gives 5321 ms, so { 5,
            // 321000 }.
            struct timeval tv = { ms / 1000, (ms % 1000) * 1000 };
            evtimer_add(ts[static_cast<size_t>(i)], &tv);
        }
        for (int i = 0; i < kTimers; i++)
            evtimer_del(ts[static_cast<size_t>(i)]);
        m.done(st, kTimers, wall, cpu);
    }
    for (auto *t : ts)
        event_free(t);
    event_base_free(base);
    report(st, wall, cpu, kTimers);
}
BENCHMARK(BM_Timers_Libevent)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

// ---- 1M tasks queued from another thread -----------------------------------------

constexpr int kTasks = 1000000;

struct task_ctx {
    // A plain int is enough because only task_cb changes it, on the thread that runs the loop; the
    // producer merely passes its address.
    int count = 0;
};

void task_cb(M_event_t *e, M_event_type_t, M_io_t *, void *arg)
{
    // The loop ends only when the last task has really run, so the time covers running the tasks
    // and not just queueing them.
    if (++static_cast<task_ctx *>(arg)->count == kTasks)
        M_event_done(e);
}

void BM_CrossThreadTasks_Quarnix(benchmark::State &st)
{
    double wall = 0, cpu = 0;
    for (auto _ : st) {
        M_event_t *e = M_event_create(0);
        task_ctx   c;
        // Starts before the thread is created, so thread start-up is part of the time, spread over
        // a million tasks.
        measure    m;
        std::thread producer([&] {
            for (int i = 0; i < kTasks; i++)
                M_event_queue_task(e, task_cb, &c);
        });
        M_event_loop(e, M_TIMEOUT_INF);
        // The last task can run before the producer's final queue call has returned, so the
        // producer must be joined before the loop is destroyed.
        producer.join();
        m.done(st, kTasks, wall, cpu);
        M_event_destroy(e);
    }
    report(st, wall, cpu, kTasks);
}
BENCHMARK(BM_CrossThreadTasks_Quarnix)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef HAVE_LIBUV
struct async_ctx {
    // Atomic because the producer thread sets it while the loop thread reads it; calls is touched
    // only by the callback until the loop has returned.
    std::atomic<bool> finished{ false };
    uint64_t          calls = 0;
};

void uv_async_cb_fn(uv_async_t *a)
{
    auto *c = static_cast<async_ctx *>(a->data);
    c->calls++;
    // Closing the only handle leaves the loop with nothing to wait for, so uv_run returns.
    if (c->finished.load())
        uv_close(reinterpret_cast<uv_handle_t *>(a), nullptr);
}

void BM_CrossThreadTasks_LibuvAsync(benchmark::State &st)
{
    double   wall = 0, cpu = 0;
    uint64_t calls = 0;
    for (auto _ : st) {
        uv_loop_t loop;
        uv_loop_init(&loop);
        uv_async_t async;
        async_ctx  c;
        uv_async_init(&loop, &async, uv_async_cb_fn);
        async.data = &c;
        measure     m;
        std::thread producer([&] {
            for (int i = 0; i < kTasks; i++)
                uv_async_send(&async);
            c.finished = true;
            uv_async_send(&async);
        });
        uv_run(&loop, UV_RUN_DEFAULT);
        producer.join();
        m.done(st, kTasks, wall, cpu);
        calls += c.calls;
        uv_loop_close(&loop);
    }
    // libuv may merge several sends into one callback, so this can be far below the number of
    // sends. The per-message times still divide by kTasks, that is by sends and not by callbacks.
    st.counters["callbacks_run"] = static_cast<double>(calls) / static_cast<double>(st.iterations());
    report(st, wall, cpu, kTasks);
}
BENCHMARK(BM_CrossThreadTasks_LibuvAsync)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

} // namespace

BENCHMARK_MAIN();
