// BLE transport in simulation: acknowledged writes per second and the
// connect/discover cycle, each against the same work done straight on the
// simulated peripheral through the platform table (no transport, no cache).
#include <benchmark/benchmark.h>

#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_ble.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/thread/m_thread.h>

#include "platform/m_main_queue.hpp"
#include "sim/ble_sim.hpp"

#include <condition_variable>
#include <mutex>
#include <string>

namespace {

namespace pbl   = quarnix::platform::ble;
namespace mainq = quarnix::platform::mainq;

// Measures two jobs, acknowledged writes and connect cycles, each once on the raw ops table and
// once through an M_io_t on an event loop. Every benchmark sets up its own simulated central with
// one device from here. The raw pair installs the RAW delegate, whose callbacks bump a waiter that
// the benchmark thread blocks on. The M_io pair turns the event loop until on_event() has counted
// what it waits for. Teardown drains the main queue before the objects that callbacks point to go
// out of scope.
sim::ble_device device(const std::string &id)
{
    sim::ble_device d;
    d.id        = id;
    d.name      = "Bench";
    d.adv_uuids = {"FFF0"};
    d.known     = true;
    d.services  = {{"FFF0", {{"FFF1", pbl::PROP_WRITE, ""}, {"FFF2", pbl::PROP_NOTIFY, ""}}}};
    return d;
}

// The count only grows and wait_for() takes a running total, so a callback that arrives before the
// wait starts isn't lost.
struct waiter {
    std::mutex              mu;
    std::condition_variable cv;
    int                     count = 0;
    void                    bump()
    {
        std::lock_guard<std::mutex> g(mu);
        count++;
        cv.notify_one();
    }
    void wait_for(int n)
    {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return count >= n; });
    }
};

// The delegate functions get no user pointer, so they reach the waiter through this global. It
// must be set before the manager is created and stay set until the queue has drained.
waiter *raw_w = nullptr;

void raw_noop() {}
void raw_discover(pbl::peripheral *, const char *, const char *const *, size_t) {}
// First link of the connect chain: it asks for the services, raw_services() asks for each one's
// characteristics, and raw_chars() bumps the waiter.
void raw_connect(pbl::peripheral *p)
{
    pbl::installed()->discover_services(p);
}
void raw_fail(pbl::peripheral *, const char *) {}
void raw_services(pbl::peripheral *p, const char *)
{
    const pbl::ops *ops = pbl::installed();
    for (size_t i = 0; i < ops->service_count(p); i++)
        ops->discover_characteristics(p, i);
}
void raw_p(pbl::peripheral *) {}
// One bump per service. The device has a single service, so a connect cycle gives exactly one
// bump; with a second service, ++n in the cycle benchmark would no longer match.
void raw_chars(pbl::peripheral *, const char *, const char *)
{
    raw_w->bump();
}
void raw_write(pbl::peripheral *, const char *, const char *, const char *)
{
    raw_w->bump();
}
void raw_notify(pbl::peripheral *, const char *, const char *, const char *) {}
void raw_value(pbl::peripheral *, const char *, const char *, const unsigned char *, size_t, const char *) {}
void raw_rssi(pbl::peripheral *, int64_t, const char *) {}

// Filled by position, so the order must follow the fields of pbl::delegate. raw_write and
// raw_notify have the same signature: swapping them would still compile, but the write benchmark
// would then wait forever.
const pbl::delegate RAW{raw_noop, raw_discover, raw_connect, raw_fail, raw_fail,   raw_services, raw_p,
                        raw_chars, raw_write,   raw_p,      raw_value, raw_notify, raw_rssi,     raw_p};

// The raw peer: writes straight on the simulated peripheral, waiting for
// each acknowledgement on the main queue.
void BM_RawPeripheralAckedWrites(benchmark::State &state)
{
    sim::ble_central central;
    central.add(device("B-RAW"));
    waiter w;
    raw_w               = &w;
    const pbl::ops *ops = pbl::installed();
    ops->manager_create(&RAW);
    mainq::wait_idle();
    pbl::peripheral     *p = ops->retrieve_by_identifier("B-RAW");
    const unsigned char  bytes[20]{};
    int                  n = 0;
    for (auto _ : state) {
        ops->write_value(p, "FFF0", "FFF1", bytes, sizeof(bytes), false);
        // Blocks until this write is acknowledged, so there is never more than one under way.
        w.wait_for(++n);
    }
    state.SetItemsProcessed(n);
    ops->release(p);
    ops->manager_destroy();
    // Callbacks still queued may use raw_w and w, so the queue is drained before the pointer is
    // cleared.
    mainq::wait_idle();
    raw_w = nullptr;
}

struct loop_rec {
    int connected = 0;
    int writes    = 0;
};

void on_event(M_event_t *e, M_event_type_t type, M_io_t *, void *arg)
{
    auto *r = static_cast<loop_rec *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED)
        r->connected++;
    if (type == M_EVENT_TYPE_WRITE)
        r->writes++;
    /* Hand control back to the benchmark loop at once. */
    M_event_return(e);
}

void BM_BleAckedWrites(benchmark::State &state)
{
    sim::ble_central central;
    central.add(device("B-1"));
    M_event_t *e  = M_event_create(M_EVENT_FLAG_NONE);
    M_io_t    *io = nullptr;
    loop_rec   r;
    M_io_ble_create(&io, "B-1", 3000);
    M_event_add(e, io, on_event, &r);
    // Each turn lasts until on_event() hands control back or 100 ms pass, then the counter is read
    // again.
    while (r.connected == 0)
        M_event_loop(e, 100);
    M_io_meta_t *meta = M_io_meta_create();
    M_io_ble_meta_set_service(io, meta, "FFF0");
    M_io_ble_meta_set_characteristic(io, meta, "FFF1");
    const unsigned char bytes[20]{};
    int                 n = 0;
    /* A write with response is refused (would block) until the previous
     * one was acknowledged: each accepted write is one acknowledged round. */
    for (auto _ : state) {
        while (true) {
            // Set anew for each attempt, because the call receives its address and may change it.
            size_t len = sizeof(bytes);
            M_io_lock(io);
            M_io_error_t err = M_io_layer_write(io, 0, bytes, &len, meta);
            M_io_unlock(io);
            if (err == M_IO_ERROR_SUCCESS)
                break;
            // The acknowledgement of the previous write is handled while the loop turns, after
            // which the next attempt can succeed.
            M_event_loop(e, 100);
        }
        // Counts accepted writes. The last one isn't waited for, so n can be one ahead of the
        // acknowledgements.
        n++;
    }
    state.SetItemsProcessed(n);
    M_io_meta_destroy(meta);
    M_io_destroy(io);
    mainq::wait_idle();
    M_event_destroy(e);
    M_library_cleanup();
    mainq::wait_idle();
}

void BM_RawPeripheralConnectCycle(benchmark::State &state)
{
    sim::ble_central central;
    central.add(device("B-RAW"));
    waiter w;
    raw_w               = &w;
    const pbl::ops *ops = pbl::installed();
    ops->manager_create(&RAW);
    mainq::wait_idle();
    pbl::peripheral *p = ops->retrieve_by_identifier("B-RAW");
    int              n = 0;
    for (auto _ : state) {
        /* Connect, discover every service's characteristics, let go. */
        ops->connect(p);
        w.wait_for(++n);
        ops->cancel_connection(p);
        // Lets the disconnect finish before the next round connects the same peripheral.
        mainq::wait_idle();
    }
    state.SetItemsProcessed(n);
    ops->release(p);
    ops->manager_destroy();
    mainq::wait_idle();
    raw_w = nullptr;
}

void BM_BleConnectCycle(benchmark::State &state)
{
    sim::ble_central central;
    central.add(device("B-2"));
    M_event_t *e = M_event_create(M_EVENT_FLAG_NONE);
    int        n = 0;
    for (auto _ : state) {
        M_io_t  *io = nullptr;
        // on_event() writes to this record, so it has to outlive the io. It is fresh in each
        // round, so connected starts at 0 again.
        loop_rec r;
        M_io_ble_create(&io, "B-2", 3000);
        M_event_add(e, io, on_event, &r);
        while (r.connected == 0)
            M_event_loop(e, 100);
        M_io_destroy(io);
        mainq::wait_idle();
        n++;
    }
    state.SetItemsProcessed(n);
    M_event_destroy(e);
    M_library_cleanup();
    mainq::wait_idle();
}

} // namespace

// The benchmark thread mostly sleeps while other threads work, so CPU time would hide the waiting;
// wall time shows it.
BENCHMARK(BM_RawPeripheralAckedWrites)->UseRealTime();
BENCHMARK(BM_BleAckedWrites)->UseRealTime();
BENCHMARK(BM_RawPeripheralConnectCycle)->UseRealTime();
BENCHMARK(BM_BleConnectCycle)->UseRealTime();
BENCHMARK_MAIN();
