// RBA driver CPU per open and per chip sale against the simulated terminal
// answering at once over loopback TCP. The time is the CPU time of the
// framework's loop thread (where the driver runs); the simulator's threads
// are not counted. Each benchmark reports the median and the 99th
// percentile of its iterations as counters (microseconds).
#include "devices/drivers/rba/qx_rba.h"
#include "sim/dev_peer.hpp"
#include "sim/rba_sim.hpp"
#include "support/dev_stub.hpp"

#include <zorvane/devices.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Driver slots the sale calls.
enum : size_t { SLOT_START = 13, SLOT_CONTINUE = 15, SLOT_COMPLETE = 16 };

double loop_cpu_us()
{
    double us = 0;
    stub::on_loop([&] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        us = static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    });
    return us;
}

void report(benchmark::State &st, std::vector<double> &v)
{
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    st.counters["p50_us"] = v[v.size() / 2];
    st.counters["p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

struct terminal {
    std::unique_ptr<sim::rba_terminal> term;
    std::string                        loc;
    terminal()
    {
        stub::loop();
        QX_dev_rba_register();
        auto link = sim::link_tcp();
        loc       = "127.0.0.1:" + std::to_string(link->port());
        term      = std::make_unique<sim::rba_terminal>(std::move(link), sim::rba_profile::make_rba("iPP350", 230004));
        term->set_step_delay(0);
        term->start();
    }
    ~terminal() { term->stop(); }
    terminal(const terminal &)            = delete;
    terminal &operator=(const terminal &) = delete;
};

bool open(QX_dev_t *dev)
{
    stub::recorder r;
    return QX_open(dev, stub::recorder::cb, &r, nullptr, 0) == QX_RESULT_SUCCESS && r.wait(1, 20000) &&
           r.copy()[0].result == QX_RESULT_SUCCESS;
}

void close(QX_dev_t *dev)
{
    stub::recorder c;
    if (QX_close(dev, stub::recorder::cb, &c))
        c.wait(1, 20000);
}

void destroy(QX_dev_t *dev)
{
    stub::recorder d;
    if (QX_destroy(dev, stub::recorder::cb, &d))
        d.wait(1, 20000);
}

QX_result_t run(QX_dev_t *dev, size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn)
{
    stub::recorder r;
    stub::start_op(dev, slot, fn, r);
    if (!r.wait(1, 20000)) {
        fprintf(stderr, "slot %zu: no answer\n", slot);
        return QX_RESULT_TIMEOUT;
    }
    auto a = r.copy()[0];
    if (a.result != QX_RESULT_SUCCESS) {
        auto it = a.dict.find("error");
        fprintf(stderr, "slot %zu: result %d: %s\n", slot, static_cast<int>(a.result),
                it == a.dict.end() ? "" : it->second.c_str());
    }
    return a.result;
}

// The first open of a handle: reset, device information, swap check,
// language, pole, forms check and settings.
void BM_RbaFirstOpen(benchmark::State &st)
{
    terminal            t;
    std::vector<double> v;
    for (auto _ : st) {
        st.PauseTiming();
        QX_dev_t *dev = QX_create(QX_CONN_IP, 1, t.loc.c_str(), nullptr, 0);
        st.ResumeTiming();
        double before = loop_cpu_us();
        if (dev == nullptr || !open(dev)) {
            st.SkipWithError("open failed");
            break;
        }
        double us = loop_cpu_us() - before;
        v.push_back(us);
        st.SetIterationTime(us / 1e6);
        st.PauseTiming();
        destroy(dev);
        st.ResumeTiming();
    }
    report(st, v);
}
BENCHMARK(BM_RbaFirstOpen)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// A re-open of the same handle: the swap check in place of the device
// information, settings and forms.
void BM_RbaReopen(benchmark::State &st)
{
    terminal            t;
    QX_dev_t           *dev = QX_create(QX_CONN_IP, 1, t.loc.c_str(), nullptr, 0);
    std::vector<double> v;
    if (dev == nullptr || !open(dev)) {
        st.SkipWithError("first open failed");
        return;
    }
    close(dev);
    for (auto _ : st) {
        double before = loop_cpu_us();
        if (!open(dev)) {
            st.SkipWithError("open failed");
            break;
        }
        double us = loop_cpu_us() - before;
        v.push_back(us);
        st.SetIterationTime(us / 1e6);
        st.PauseTiming();
        close(dev);
        st.ResumeTiming();
    }
    destroy(dev);
    report(st, v);
}
BENCHMARK(BM_RbaReopen)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// A contact chip sale of 10.00 with the test card that asks for the PIN:
// EMV start, continue (the terminal takes the online PIN), completion with
// an approval from the host.
void BM_RbaChipSale(benchmark::State &st)
{
    terminal            t;
    QX_dev_t           *dev = QX_create(QX_CONN_IP, 1, t.loc.c_str(), nullptr, 0);
    std::vector<double> v;
    if (dev == nullptr || !open(dev)) {
        st.SkipWithError("open failed");
        return;
    }
    for (auto _ : st) {
        t.term->set_card("pin");
        double before = loop_cpu_us();
        if (run(dev, SLOT_START, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 7, -1); }) !=
                QX_RESULT_SUCCESS ||
            run(dev, SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); }) !=
                QX_RESULT_SUCCESS ||
            run(dev, SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }) !=
                QX_RESULT_SUCCESS) {
            st.SkipWithError("sale failed");
            break;
        }
        double us = loop_cpu_us() - before;
        v.push_back(us);
        st.SetIterationTime(us / 1e6);
    }
    destroy(dev);
    report(st, v);
}
BENCHMARK(BM_RbaChipSale)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

} // namespace

BENCHMARK_MAIN();
