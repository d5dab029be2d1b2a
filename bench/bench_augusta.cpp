// Augusta chip sale against the simulated reader over the HID simulator,
// which answers at once: payment begin (LED on, start, continue going
// online), then complete with the host's 8A 3030 and the card already out
// (LED off, one card-status poll). Reported: process CPU per sale (driver,
// framework loop and the simulated reader together) as p50 and p99 over the
// iterations; wall time in the usual column (it includes the reader's 50 ms
// LED waits).
#include "devices/drivers/idtech/qx_augusta.h"
#include "sim/augusta_sim.hpp"
#include "sim/hid_sim.hpp"
#include "support/dev_stub.hpp"

#include <benchmark/benchmark.h>

#include <zorvane/devices.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

double cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<unsigned char> descriptor()
{
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x96, 64, 0, 0x81, 0x02, 0x96, 64, 0, 0x91, 0x02, 0xC0};
}

void BM_AugustaChipSale(benchmark::State &s)
{
    stub::loop();
    if (QX_dev_type_desc(QX_IDTECH_DEV_AUGUSTA) == nullptr)
        QX_dev_augusta_register();
    sim::hid_devices     devs({{"/dev/bench-augusta", "ID TECH", "Augusta", "SN00000001", 0x0ACD, 0x3820, descriptor(),
                                false}});
    sim::augusta_reader  reader(sim::link_hid(devs, "/dev/bench-augusta"), sim::augusta_profile_of("Augusta"));
    reader.start();
    QX_dev_t      *dev = QX_create(QX_CONN_HID, QX_IDTECH_DEV_AUGUSTA, "", nullptr, 0);
    stub::recorder o;
    QX_open(dev, stub::recorder::cb, &o, nullptr, 0);
    o.wait(1, 10000);
    std::vector<double> per;
    for (auto _ : s) {
        double         c0 = cpu_s();
        stub::recorder b;
        QX_dev_payment_begin(dev, 1, 1000, 0x2, stub::recorder::cb, nullptr, nullptr, &b);
        b.wait(1, 10000);
        stub::recorder c;
        QX_dev_payment_complete(dev, "8A023030", stub::recorder::cb, nullptr, &c);
        c.wait(1, 10000);
        per.push_back((cpu_s() - c0) * 1000.0);
        if (b.copy().back().result != QX_RESULT_SUCCESS || c.copy().back().result != QX_RESULT_SUCCESS)
            s.SkipWithError("sale failed");
    }
    stub::recorder d;
    if (QX_destroy(dev, stub::recorder::cb, &d))
        d.wait(1, 10000);
    stub::on_loop([] {});
    reader.stop();
    std::sort(per.begin(), per.end());
    if (!per.empty()) {
        s.counters["cpu_ms_p50"] = per[per.size() / 2];
        s.counters["cpu_ms_p99"] = per[std::min(per.size() - 1, per.size() * 99 / 100)];
    }
}

} // namespace

BENCHMARK(BM_AugustaChipSale)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
