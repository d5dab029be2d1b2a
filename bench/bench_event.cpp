// Event loop throughput against libuv and libevent in the same run:
//  - ping-pong of 64-byte messages over socketpairs (1 connection x 100k
//    round trips, and 100 connections x 1k round trips in parallel);
//  - 100k timers started and stopped;
//  - 1M tasks queued from another thread (against uv_async_send).
// Counters: wall_ns_per_msg and cpu_ns_per_msg (process CPU time).
#include <benchmark/benchmark.h>

#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_layer.h>

#include "tests/sim/io_fdlayer.hpp"

#include <atomic>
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

double now_ns(clockid_t clk)
{
    struct timespec ts;
    clock_gettime(clk, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct measure {
    double w0 = now_ns(CLOCK_MONOTONIC), c0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    void   done(benchmark::State &st, double msgs, double &wall, double &cpu)
    {
        wall += (now_ns(CLOCK_MONOTONIC) - w0) / msgs;
        cpu += (now_ns(CLOCK_PROCESS_CPUTIME_ID) - c0) / msgs;
        (void)st;
    }
};

void report(benchmark::State &st, double wall, double cpu, double msgs)
{
    double it                       = static_cast<double>(st.iterations());
    st.counters["wall_ns_per_msg"]  = wall / it;
    st.counters["cpu_ns_per_msg"]   = cpu / it;
    st.SetItemsProcessed(static_cast<int64_t>(msgs * it));
}

// ---- quarnix ping-pong ------------------------------------------------------------

struct q_conn {
    int        left;
    M_event_t *e;
    int       *active;
};

void q_client_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *c = static_cast<q_conn *>(arg);
    unsigned char buf[256];
    if (type == M_EVENT_TYPE_CONNECTED) {
        memset(buf, 'p', kMsg);
        M_io_write(io, buf, kMsg, nullptr);
        return;
    }
    if (type != M_EVENT_TYPE_READ)
        return;
    size_t len = 0;
    while (M_io_read(io, buf, sizeof(buf), &len) == M_IO_ERROR_SUCCESS) {
        if (--c->left == 0) {
            if (--*c->active == 0)
                M_event_done(c->e);
            return;
        }
        M_io_write(io, buf, len, nullptr);
        if (len < sizeof(buf))
            break;
    }
}

void q_server_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *)
{
    if (type != M_EVENT_TYPE_READ)
        return;
    unsigned char buf[256];
    size_t        len = 0;
    while (M_io_read(io, buf, sizeof(buf), &len) == M_IO_ERROR_SUCCESS) {
        M_io_write(io, buf, len, nullptr);
        if (len < sizeof(buf))
            break;
    }
}

void BM_PingPong_Quarnix(benchmark::State &st)
{
    const int conns = static_cast<int>(st.range(0));
    const int per   = 100000 / conns;
    double    wall = 0, cpu = 0;
    for (auto _ : st) {
        M_event_t                *e = M_event_create(static_cast<uint32_t>(st.range(1)));
        std::vector<q_conn>       cs(static_cast<size_t>(conns));
        std::vector<M_io_t *>     ios;
        int                       active = conns;
        for (auto &c : cs) {
            c = { per, e, &active };
            M_io_t *a, *b;
            sim::socketpair_ios(&a, &b);
            M_event_add(e, b, q_server_cb, nullptr);
            ios.push_back(a);
            ios.push_back(b);
        }
        measure m;
        for (int i = 0; i < conns; i++)
            M_event_add(e, ios[static_cast<size_t>(i) * 2], q_client_cb, &cs[static_cast<size_t>(i)]);
        M_event_loop(e, M_TIMEOUT_INF);
        m.done(st, 100000.0, wall, cpu);
        for (M_io_t *io : ios)
            M_io_destroy(io);
        M_event_destroy(e);
    }
    report(st, wall, cpu, 100000.0);
}
// args: connections, loop flags (0 epoll, 8 poll)
BENCHMARK(BM_PingPong_Quarnix)->Args({ 1, 0 })->Args({ 100, 0 })->Args({ 1, 8 })->Args({ 100, 8 })->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef HAVE_LIBUV
// ---- libuv ping-pong -------------------------------------------------------------

struct uv_conn {
    uv_pipe_t client, server;
    int       left;
    int      *active;
    char      rbuf[256];
};

void uv_alloc(uv_handle_t *h, size_t, uv_buf_t *b)
{
    auto *c = static_cast<uv_conn *>(h->data);
    *b      = uv_buf_init(c->rbuf, sizeof(c->rbuf));
}

void uv_server_read(uv_stream_t *s, ssize_t n, const uv_buf_t *b)
{
    if (n <= 0)
        return;
    uv_buf_t w = uv_buf_init(b->base, static_cast<unsigned>(n));
    uv_try_write(s, &w, 1);
}

void uv_client_read(uv_stream_t *s, ssize_t n, const uv_buf_t *b)
{
    if (n <= 0)
        return;
    auto *c = static_cast<uv_conn *>(s->data);
    if (--c->left == 0) {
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
    double    wall = 0, cpu = 0;
    for (auto _ : st) {
        uv_loop_t loop;
        uv_loop_init(&loop);
        std::vector<uv_conn> cs(static_cast<size_t>(conns));
        int                  active = conns;
        for (auto &c : cs) {
            int sv[2];
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
            c.left   = per;
            c.active = &active;
            uv_pipe_init(&loop, &c.client, 0);
            uv_pipe_init(&loop, &c.server, 0);
            uv_pipe_open(&c.client, sv[0]);
            uv_pipe_open(&c.server, sv[1]);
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
            uv_try_write(reinterpret_cast<uv_stream_t *>(&c.client), &w, 1);
        }
        uv_run(&loop, UV_RUN_DEFAULT);
        m.done(st, 100000.0, wall, cpu);
        for (auto &c : cs) {
            uv_close(reinterpret_cast<uv_handle_t *>(&c.client), nullptr);
            uv_close(reinterpret_cast<uv_handle_t *>(&c.server), nullptr);
        }
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
    report(st, wall, cpu, 100000.0);
}
BENCHMARK(BM_PingPong_Libuv)->Args({ 1, 0 })->Args({ 100, 0 })->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

#ifdef HAVE_LIBEVENT
// ---- libevent ping-pong ----------------------------------------------------------

struct ev_conn {
    int                fds[2];
    struct event      *cev, *sev;
    int                left;
    int               *active;
    struct event_base *base;
};

void ev_server_read(evutil_socket_t fd, short, void *)
{
    char    buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        if (write(fd, buf, static_cast<size_t>(n)) < 0)
            return;
    }
}

void ev_client_read(evutil_socket_t fd, short, void *arg)
{
    auto   *c = static_cast<ev_conn *>(arg);
    char    buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        if (--c->left == 0) {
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
    double    wall = 0, cpu = 0;
    for (auto _ : st) {
        struct event_base   *base = event_base_new();
        std::vector<ev_conn> cs(static_cast<size_t>(conns));
        int                  active = conns;
        for (auto &c : cs) {
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c.fds);
            evutil_make_socket_nonblocking(c.fds[0]);
            evutil_make_socket_nonblocking(c.fds[1]);
            c.left   = per;
            c.active = &active;
            c.base   = base;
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
        for (auto &c : cs) {
            event_free(c.cev);
            event_free(c.sev);
            close(c.fds[0]);
            close(c.fds[1]);
        }
        event_base_free(base);
    }
    report(st, wall, cpu, 100000.0);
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
    for (int i = 0; i < kTimers; i++)
        ts.push_back(M_event_timer_add(e, noop_cb, nullptr));
    double wall = 0, cpu = 0;
    for (auto _ : st) {
        measure m;
        for (int i = 0; i < kTimers; i++)
            M_event_timer_start(ts[static_cast<size_t>(i)], 1000 + static_cast<uint64_t>(i % 5000));
        for (int i = 0; i < kTimers; i++)
            M_event_timer_stop(ts[static_cast<size_t>(i)]);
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
    std::vector<uv_timer_t> ts(kTimers);
    for (auto &t : ts)
        uv_timer_init(&loop, &t);
    double wall = 0, cpu = 0;
    for (auto _ : st) {
        measure m;
        for (int i = 0; i < kTimers; i++)
            uv_timer_start(&ts[static_cast<size_t>(i)], uv_noop_timer, 1000 + static_cast<uint64_t>(i % 5000), 0);
        for (int i = 0; i < kTimers; i++)
            uv_timer_stop(&ts[static_cast<size_t>(i)]);
        m.done(st, kTimers, wall, cpu);
    }
    for (auto &t : ts)
        uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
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
    int count = 0;
};

void task_cb(M_event_t *e, M_event_type_t, M_io_t *, void *arg)
{
    if (++static_cast<task_ctx *>(arg)->count == kTasks)
        M_event_done(e);
}

void BM_CrossThreadTasks_Quarnix(benchmark::State &st)
{
    double wall = 0, cpu = 0;
    for (auto _ : st) {
        M_event_t *e = M_event_create(0);
        task_ctx   c;
        measure    m;
        std::thread producer([&] {
            for (int i = 0; i < kTasks; i++)
                M_event_queue_task(e, task_cb, &c);
        });
        M_event_loop(e, M_TIMEOUT_INF);
        producer.join();
        m.done(st, kTasks, wall, cpu);
        M_event_destroy(e);
    }
    report(st, wall, cpu, kTasks);
}
BENCHMARK(BM_CrossThreadTasks_Quarnix)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef HAVE_LIBUV
struct async_ctx {
    std::atomic<bool> finished{ false };
    uint64_t          calls = 0;
};

void uv_async_cb_fn(uv_async_t *a)
{
    auto *c = static_cast<async_ctx *>(a->data);
    c->calls++;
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
    st.counters["callbacks_run"] = static_cast<double>(calls) / static_cast<double>(st.iterations());
    report(st, wall, cpu, kTasks);
}
BENCHMARK(BM_CrossThreadTasks_LibuvAsync)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

} // namespace

BENCHMARK_MAIN();
