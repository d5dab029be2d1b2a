// PAX chip sale against the simulated terminal over loopback TCP (the
// terminal's IP mode: a connection per exchange), the terminal answering at
// once: payment begin (clear screen, "A50" with the card asking for an
// online PIN, "A28", "A40" going online), then complete with the host's
// 8A 3030 ("A42"). Reported: process CPU per sale (driver, framework loop
// and the simulated terminal together) as p50 and p99 over the iterations;
// wall time in the usual column.
#include "devices/drivers/pax/qx_pax.h"
#include "sim/dev_peer.hpp"
#include "sim/pax_sim.hpp"
#include "support/dev_stub.hpp"

#include <benchmark/benchmark.h>

#include <zorvane/devices.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace {

double cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_PaxChipSale(benchmark::State &s)
{
    stub::loop();
    if (QX_dev_type_desc(QX_PAX_DEV_TYPE) == nullptr)
        QX_dev_pax_register();
    auto             link = sim::link_tcp();
    std::string      loc  = "127.0.0.1:" + std::to_string(link->port());
    sim::pax_profile prof;
    prof.ip = true;
    sim::pax_terminal term(std::move(link), prof);
    sim::pax_card     card = sim::pax::test_card("chip");
    card.pinflag           = "1";
    term.set_card(card);
    term.start();
    QX_dev_t      *dev = QX_create(QX_CONN_IP, QX_PAX_DEV_TYPE, loc.c_str(), nullptr, 0);
    stub::recorder o;
    QX_open(dev, stub::recorder::cb, &o, nullptr, 0);
    o.wait(1, 10000);
    std::vector<double> per;
    const size_t        before = term.requests().size();
    for (auto _ : s) {
        double         c0 = cpu_s();
        stub::recorder b;
        QX_dev_payment_begin(dev, 1, 1000, 0x7, stub::recorder::cb, nullptr, nullptr, &b);
        b.wait(1, 10000);
        stub::recorder c;
        QX_dev_payment_complete(dev, "8A023030", stub::recorder::cb, nullptr, &c);
        c.wait(1, 10000);
        per.push_back((cpu_s() - c0) * 1000.0);
        if (b.copy().empty() || c.copy().empty() || b.copy().back().result != QX_RESULT_SUCCESS ||
            c.copy().back().result != QX_RESULT_SUCCESS) {
            s.SkipWithError("sale failed");
            break;
        }
    }
    // The terminal's requests per sale (A16, A50, A28, A40, A42: 5).
    if (!per.empty())
        s.counters["requests"] = static_cast<double>(term.requests().size() - before) / static_cast<double>(per.size());
    stub::recorder d;
    if (QX_destroy(dev, stub::recorder::cb, &d))
        d.wait(1, 10000);
    stub::on_loop([] {});
    term.stop();
    std::sort(per.begin(), per.end());
    if (!per.empty()) {
        s.counters["cpu_ms_p50"] = per[per.size() / 2];
        s.counters["cpu_ms_p99"] = per[std::min(per.size() - 1, per.size() * 99 / 100)];
    }
}

} // namespace

BENCHMARK(BM_PaxChipSale)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
