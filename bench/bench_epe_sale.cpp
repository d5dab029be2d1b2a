// EPE driver CPU per chip sale against the simulated Equinox terminal
// answering at once over loopback TCP: payment start up to the go-online
// event (encrypted card data, online PIN), then payment complete with the
// host's approval up to the card's removal. The time is the CPU time of the
// framework's loop thread (where the driver runs); the simulator's threads
// are not counted. The median and the 99th percentile of the iterations are
// reported as counters (microseconds).
#include "devices/drivers/epe/qx_epe.h"
#include "sim/dev_peer.hpp"
#include "sim/epe_sim.hpp"
#include "sim/epe_sim_pay.hpp"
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
enum : size_t { SLOT_START = 13, SLOT_COMPLETE = 16 };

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

void BM_EpeChipSale(benchmark::State &st)
{
    stub::loop();
    QX_dev_epe_register();
    sim::epe_terminal term;
    term.start();
    const std::string loc = "127.0.0.1:" + std::to_string(term.port());
    QX_dev_t         *dev = QX_create(QX_CONN_IP, QX_EPE_DEV_TYPE, loc.c_str(), nullptr, 0);
    stub::recorder    o;
    if (dev == nullptr || QX_open(dev, stub::recorder::cb, &o, nullptr, 0) != QX_RESULT_SUCCESS || !o.wait(1, 20000) ||
        o.copy()[0].result != QX_RESULT_SUCCESS) {
        st.SkipWithError("open failed");
        term.stop();
        return;
    }
    std::vector<double> v;
    for (auto _ : st) {
        st.PauseTiming();
        term.script(sim::epe_payment_event(sim::epe_chip("130", true, true)));
        st.ResumeTiming();
        double before = loop_cpu_us();
        if (run(dev, SLOT_START, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 7, -1); }) !=
            QX_RESULT_SUCCESS) {
            st.SkipWithError("start failed");
            break;
        }
        double us = loop_cpu_us() - before;
        st.PauseTiming();
        term.script(sim::epe_payment_event(sim::epe_completion("129")));
        term.script(sim::epe_payment_event(sim::epe_removed()));
        st.ResumeTiming();
        before = loop_cpu_us();
        if (run(dev, SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }) !=
            QX_RESULT_SUCCESS) {
            st.SkipWithError("complete failed");
            break;
        }
        us += loop_cpu_us() - before;
        v.push_back(us);
        st.SetIterationTime(us / 1e6);
    }
    stub::recorder d;
    if (QX_destroy(dev, stub::recorder::cb, &d))
        d.wait(1, 20000);
    term.stop();
    report(st, v);
}
BENCHMARK(BM_EpeChipSale)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace

BENCHMARK_MAIN();
