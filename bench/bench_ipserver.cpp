// Device server: accept-to-opened of 1,000 devices that call in over
// loopback TCP (each answers the open's serial-number question), against a
// bare M_io listener on the same kind of loop that accepts each connection
// and reads one line from it. The devices are the simulator of the tests
// (one poll thread for all of them).
#include <benchmark/benchmark.h>

#include <zorvane/devices.h>

#include "tests/sim/ipc_devices.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr size_t k_devices = 1000;
constexpr int    k_type    = 3;

// Runs an event loop on a thread of its own for as long as the object lives. The thread keeps the
// address of the object, which must therefore stay where it was built.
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
        // The order matters: the loop is told to end, the thread is joined, and only then is the
        // event object it was using destroyed.
        M_event_done(el);
        thr.join();
        M_event_destroy(el);
    }
};

/* ---- the devices' driver: "SN?" -> "SN=<serial>" ---------------------------------- */

M_state_machine_status_t ask_serial(void *data, uint64_t *)
{
    auto *dev  = static_cast<QX_dev_t *>(data);
    auto *sent = static_cast<bool *>(dev->driver_data);
    // The state runs again after each wait, and the flag keeps the question from being sent more
    // than once per open.
    if (!*sent) {
        *sent = true;
        QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>("SN?"), 3);
    }
    bool        ack = false;
    M_parser_t *p   = nullptr;
    // Takes all waiting messages until the answer turns up; others are freed and passed over.
    while ((p = QX_messaging_fan_get_message(dev, &ack)) != nullptr) {
        std::string m(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
        M_parser_destroy(p);
        // rfind with position 0 tests only the start of the message. "SN=S17" matches, and "S17"
        // is stored.
        if (m.rfind("SN=", 0) == 0) {
            M_hash_dict_insert(dev->result_dict, "serialnum", m.c_str() + 3);
            return M_STATE_MACHINE_STATUS_DONE;
        }
    }
    return M_STATE_MACHINE_STATUS_WAIT;
}

bool create(QX_dev_t *dev)
{
    dev->driver_data         = new bool(false);
    // Clears the flag on every open, so a device that is opened again asks again. The flag itself
    // is allocated with the device and deleted by the destroy function below.
    dev->funcs.open_internal = [](QX_dev_t *d) {
        *static_cast<bool *>(d->driver_data) = false;
        d->sm = M_state_machine_create(0, "SN", M_STATE_MACHINE_NONE);
        M_state_machine_insert_state(d->sm, 1, 0, "ASK", ask_serial, nullptr, nullptr);
        return QX_RESULT_SUCCESS;
    };
    dev->funcs.destroy = [](QX_dev_t *d) { delete static_cast<bool *>(d->driver_data); };
    return true;
}

// Set by the log callback and read by the benchmark's thread, hence atomic.
std::atomic<uint16_t> g_port{0};

struct env {
    // As a member, the loop is running before the constructor body hands it to QX_init, and it is
    // stopped only after the destructor body has called QX_deinit.
    loop_thread fw;
    env()
    {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        // Raises the soft limit to the hard one: both ends of 1,000 connections are in this
        // process, which takes at least 2,000 descriptors.
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        QX_init(fw.el, "bench");
        QX_dev_type_desc_t d{};
        d.create         = create;
        d.messaging_type = [] { return 3; };
        d.conns          = [] { return 0x100u; };
        QX_dev_register_type(k_type, &d);
        QX_ipserver_register_log_conn(
            [](M_io_t *, const char *m) {
                // The server is started on port 0, so the system picks the port; it is read from
                // the text after the last space of the log message.
                unsigned p = 0;
                std::sscanf(std::strrchr(m, ' ') + 1, "%u", &p);
                g_port = static_cast<uint16_t>(p);
            },
            nullptr, nullptr, nullptr);
    }
    ~env() { QX_deinit(); }
};

// The first benchmark to call this builds the environment, and both use the same one.
env &E()
{
    static env e;
    return e;
}

// Runs fn on the loop's thread and waits for it. The task is on this stack, so the function may
// return only after done is set, which is the last use of the task. Calling it from the loop's own
// thread would wait forever.
void run_on(M_event_t *el, void (*fn)(void *), void *arg)
{
    std::atomic<bool> done{false};
    struct task {
        void (*fn)(void *);
        void              *arg;
        std::atomic<bool> *done;
    } t{fn, arg, &done};
    M_event_queue_task(el, [](M_event_t *, M_event_type_t, M_io_t *, void *a) {
        auto *tk = static_cast<task *>(a);
        tk->fn(tk->arg);
        tk->done->store(true);
    }, &t);
    while (!done.load())
        std::this_thread::yield();
}

void BM_ipserver_accept_to_opened(benchmark::State &state)
{
    env &e = E();
    for (auto _ : state) {
        state.PauseTiming();
        run_on(e.fw.el, [](void *) { QX_ipserver_start(k_type, 0, 2, nullptr, 0); }, nullptr);
        state.ResumeTiming();
        {
            // Adding the devices is within the timed part. The timer is paused before the inner
            // block ends, so taking the devices down is not counted.
            sim::ipc_devices devs(g_port.load());
            for (size_t i = 0; i < k_devices; i++)
                devs.add("S" + std::to_string(i));
            // The count is polled every 200 microseconds, which sets how finely the end of a pass
            // is seen.
            while (QX_ipserver_client_count() < k_devices)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            state.PauseTiming();
        }
        run_on(e.fw.el, [](void *) { QX_ipserver_stop_all(); }, nullptr);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k_devices));
}
// The work is done on other threads while this one sleeps, so wall time is measured instead of
// this thread's CPU time.
BENCHMARK(BM_ipserver_accept_to_opened)->Unit(benchmark::kMillisecond)->UseRealTime();

struct bare {
    M_io_t             *listener = nullptr;
    // Raised on the loop's thread and read by the waiting benchmark thread.
    std::atomic<size_t> lines{0};
};

void bare_conn_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *b = static_cast<bare *>(arg);
    // A read counts once if it holds a newline; each device sends just "S" and a newline. The
    // connection stays open until its disconnect or error event, which destroys it here.
    if (type == M_EVENT_TYPE_READ) {
        unsigned char buf[256];
        size_t        n = 0;
        if (M_io_read(io, buf, sizeof(buf), &n) == M_IO_ERROR_SUCCESS && std::memchr(buf, '\n', n) != nullptr)
            b->lines++;
    } else if (type == M_EVENT_TYPE_DISCONNECTED || type == M_EVENT_TYPE_ERROR) {
        M_io_destroy(io);
    }
}

void bare_accept_cb(M_event_t *el, M_event_type_t type, M_io_t *io, void *arg)
{
    if (type != M_EVENT_TYPE_ACCEPT)
        return;
    M_io_t *conn = nullptr;
    // One event may stand for several waiting connections, so it accepts until none is left.
    while (M_io_accept(&conn, io) == M_IO_ERROR_SUCCESS)
        M_event_add(el, conn, bare_conn_cb, arg);
}

void BM_bare_listener_accept_and_line(benchmark::State &state)
{
    env &e = E();
    for (auto _ : state) {
        state.PauseTiming();
        bare b;
        // Port 0 lets the system choose a free port, which is then asked for and given to the
        // devices.
        M_io_net_server_create(&b.listener, 0, nullptr, M_IO_NET_IPV4);
        uint16_t port = M_io_net_get_port(b.listener);
        // The listener is added to the loop on the loop's own thread, and is destroyed there as
        // well.
        run_on(e.fw.el, [](void *a) {
            auto *bb = static_cast<bare *>(a);
            M_event_add(QX_get_event(), bb->listener, bare_accept_cb, bb);
        }, &b);
        state.ResumeTiming();
        {
            sim::ipc_devices devs(port, {}, "S\n");
            for (size_t i = 0; i < k_devices; i++)
                devs.add("S" + std::to_string(i));
            while (b.lines.load() < k_devices)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            state.PauseTiming();
        }
        run_on(e.fw.el, [](void *a) { M_io_destroy(static_cast<bare *>(a)->listener); }, &b);
        // Connections still open are closed by their disconnect events.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k_devices));
}
BENCHMARK(BM_bare_listener_accept_and_line)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
