// Device open and close over loopback TCP: one cycle is QX_open until its
// callback, then QX_close until its callback, of a device type whose driver
// has no open or close machine, against a bare M_io client doing the same
// connect and disconnect on the same loop. The listener accepts on a loop
// of its own and lets every connection go when the client does.
#include <benchmark/benchmark.h>

#include <zorvane/devices.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct loop_thread {
    M_event_t  *el;
    std::thread thr;
    loop_thread()
    {
        el  = M_event_create(M_EVENT_FLAG_NONE);
        thr = std::thread([this] { M_event_loop(el, M_TIMEOUT_INF); });
    }
    ~loop_thread()
    {
        M_event_done(el);
        thr.join();
        M_event_destroy(el);
    }
};

void peer_conn_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *)
{
    if (type == M_EVENT_TYPE_DISCONNECTED || type == M_EVENT_TYPE_ERROR) {
        M_io_destroy(io);
    } else if (type == M_EVENT_TYPE_READ) {
        unsigned char buf[256];
        size_t        n = 0;
        while (M_io_read(io, buf, sizeof(buf), &n) == M_IO_ERROR_SUCCESS && n != 0) {
        }
    }
}

void accept_cb(M_event_t *el, M_event_type_t type, M_io_t *io, void *)
{
    if (type != M_EVENT_TYPE_ACCEPT)
        return;
    M_io_t *conn = nullptr;
    while (M_io_accept(&conn, io) == M_IO_ERROR_SUCCESS)
        M_event_add(el, conn, peer_conn_cb, nullptr);
}

struct env {
    loop_thread peer;
    loop_thread host;
    M_io_t     *listener = nullptr;
    uint16_t    port     = 0;
    env()
    {
        M_io_net_server_create(&listener, 0, "127.0.0.1", M_IO_NET_IPV4);
        port = M_io_net_get_port(listener);
        M_event_add(peer.el, listener, accept_cb, nullptr);
        QX_init(host.el, "bench");
        QX_dev_type_desc_t d{};
        d.create         = [](QX_dev_t *) { return true; };
        d.messaging_type = [] { return 0; };
        d.conns          = [] { return static_cast<uint32_t>(QX_CONN_IP); };
        QX_dev_register_type(3, &d);
    }
    ~env() { M_io_destroy(listener); }
};

env &the_env()
{
    static env e;
    return e;
}

struct waiter {
    std::mutex              mu;
    std::condition_variable cv;
    int                     n = 0;
    void                    hit()
    {
        std::lock_guard<std::mutex> g(mu);
        n++;
        cv.notify_all();
    }
    void wait_for(int want)
    {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return n >= want; });
    }
};

void done_cb(QX_result_t, M_hash_dict_t *, void *thunk)
{
    static_cast<waiter *>(thunk)->hit();
}

void BM_DeviceOpenClose(benchmark::State &state)
{
    env        &e   = the_env();
    std::string loc = "127.0.0.1:" + std::to_string(e.port);
    QX_dev_t   *dev = QX_create(QX_CONN_IP, 3, loc.c_str(), nullptr, 0);
    waiter      w;
    int         want = 0;
    double      open_us = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (QX_open(dev, done_cb, &w, nullptr, 0) != QX_RESULT_SUCCESS)
            state.SkipWithError("open refused");
        w.wait_for(++want);
        open_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (!QX_close(dev, done_cb, &w))
            state.SkipWithError("close refused");
        w.wait_for(++want);
    }
    state.counters["open_us"] = benchmark::Counter(open_us, benchmark::Counter::kAvgIterations);
    QX_destroy(dev, nullptr, nullptr);
}
BENCHMARK(BM_DeviceOpenClose)->UseRealTime();

void bare_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *thunk)
{
    auto *w = static_cast<waiter *>(thunk);
    if (type == M_EVENT_TYPE_CONNECTED) {
        w->hit();
    } else if (type == M_EVENT_TYPE_DISCONNECTED || type == M_EVENT_TYPE_ERROR) {
        M_io_destroy(io);
        w->hit();
    }
}

void BM_BareConnectClose(benchmark::State &state)
{
    env   &e    = the_env();
    waiter w;
    int    want = 0;
    for (auto _ : state) {
        M_io_t *io = nullptr;
        M_io_net_client_create(&io, nullptr, "127.0.0.1", e.port, M_IO_NET_IPV4);
        M_event_add(e.host.el, io, bare_cb, &w);
        w.wait_for(++want);
        M_io_disconnect(io);
        w.wait_for(++want);
    }
}
BENCHMARK(BM_BareConnectClose)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
