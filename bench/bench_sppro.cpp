// Spectrum Pro against the simulated reader over a pty (115200 8N1), which
// answers at once:
//   - open: a fresh handle's open (session, identity, kernel, load id,
//     reader status) and close;
//   - chip sale: payment begin with the card in (start, continue going
//     online), then complete with the host's 8A 3030.
// Reported: process CPU per operation (driver, framework loop and the
// simulated reader together) as p50 and p99 over the iterations, in ms;
// wall time in the usual column.
#include "devices/drivers/idtech/qx_sppro.h"
#include "sim/sppro_sim.hpp"
#include "support/dev_stub.hpp"

#include <benchmark/benchmark.h>

#include <zorvane/devices.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// The process clock adds up the CPU time of all threads, so the simulator's work counts, while
// time spent blocked in a wait does not. 1 s and 500000000 ns give 1500.0.
double cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void report(benchmark::State &s, std::vector<double> per)
{
    std::sort(per.begin(), per.end());
    if (per.empty())
        return;
    // The index is size / 2 for p50 and size * 99 / 100 for p99: 100 samples use entries 50 and
    // 99, 200 samples use 100 and 198. An empty list has returned already and sets no counters.
    s.counters["cpu_ms_p50"] = per[per.size() / 2];
    s.counters["cpu_ms_p99"] = per[std::min(per.size() - 1, per.size() * 99 / 100)];
}

struct rig {
    std::unique_ptr<sim::spectrum::reader> rd;
    std::string                            path;
    rig()
    {
        stub::loop();
        // Each benchmark builds its own rig in the same process, so the driver is registered only
        // if its type is not known yet.
        if (QX_dev_type_desc(QX_IDTECH_DEV_SPECTRUM_PRO) == nullptr)
            QX_dev_spectrum_pro_register();
        auto l = sim::link_pty();
        // The path has to be taken before the link is moved into the reader.
        path   = l->slave_path();
        rd     = std::make_unique<sim::spectrum::reader>(std::move(l), false);
        rd->start();
    }
    ~rig() { rd->stop(); }
    QX_dev_t *open(bool *ok)
    {
        // ok needs a handle, an accepted open, a callback within 10 s and a successful last
        // result. The order of the tests matters: back() is reached only once something has been
        // recorded. The handle is returned even when ok is false, so the caller must still destroy
        // it.
        QX_dev_t      *dev = QX_create(QX_CONN_SERIAL, QX_IDTECH_DEV_SPECTRUM_PRO, path.c_str(), nullptr, 0);
        stub::recorder o;
        *ok = dev != nullptr && QX_open(dev, stub::recorder::cb, &o, nullptr, 0) == QX_RESULT_SUCCESS && o.wait(1, 10000) &&
              o.copy().back().result == QX_RESULT_SUCCESS;
        return dev;
    }
    static void destroy(QX_dev_t *dev)
    {
        if (dev == nullptr)
            return;
        stub::recorder c;
        // A wait follows only a call that was accepted, since a refused one may bring no callback.
        if (QX_close(dev, stub::recorder::cb, &c))
            c.wait(1, 10000);
        stub::recorder d;
        if (QX_destroy(dev, stub::recorder::cb, &d))
            d.wait(1, 10000);
        // Passes an empty job through the loop thread while both recorders are still in scope.
        stub::on_loop([] {});
    }
};

void BM_SpectrumProOpen(benchmark::State &s)
{
    rig                 r;
    std::vector<double> per;
    for (auto _ : s) {
        double    c0 = cpu_ms();
        bool      ok = false;
        QX_dev_t *dev = r.open(&ok);
        // The sample is taken before the destroy, so closing shows in the wall time but not in the
        // CPU counters.
        per.push_back(cpu_ms() - c0);
        rig::destroy(dev);
        if (!ok) {
            s.SkipWithError("open failed");
            break;
        }
    }
    report(s, per);
}

void BM_SpectrumProChipSale(benchmark::State &s)
{
    using sim::nga::tlv;
    using sim::nga::unhex;
    using sim::spectrum::txn_result;
    rig       r;
    bool      ok  = false;
    QX_dev_t *dev = r.open(&ok);
    if (!ok) {
        s.SkipWithError("open failed");
        rig::destroy(dev);
        return;
    }
    const std::string chip = tlv("9F06", unhex("A0000000031010")) + tlv("5F2D", "en") +
                             tlv("5A", unhex("4761739001010010")) + tlv("9F26", unhex("1122334455667788"));
    // The card and the three results are set once and serve every iteration. 9F27 is 80 after
    // continue and 40 after complete, in EMV terms a request to go online and then an approval.
    r.rd->insert();
    r.rd->set_start_result(txn_result(0x0010, chip));
    r.rd->set_continue_result(txn_result(0x0004, tlv("9F27", unhex("80"))));
    r.rd->set_complete_result(txn_result(0x0002, tlv("9F27", unhex("40"))));
    std::vector<double> per;
    for (auto _ : s) {
        double         c0 = cpu_ms();
        stub::recorder b;
        QX_dev_payment_begin(dev, 1, 1000, 0x3, stub::recorder::cb, nullptr, nullptr, &b);
        // Complete acts on the sale that begin has started, so begin's callback is awaited first.
        b.wait(1, 10000);
        stub::recorder c;
        // The host's data as hex text: tag 8A, length 02, value 30 30, which is "00" in ASCII.
        QX_dev_payment_complete(dev, "8A023030", stub::recorder::cb, nullptr, &c);
        c.wait(1, 10000);
        per.push_back(cpu_ms() - c0);
        // A wait that timed out can leave a recorder empty, so emptiness is tested before back().
        if (b.copy().empty() || b.copy().back().result != QX_RESULT_SUCCESS || c.copy().empty() ||
            c.copy().back().result != QX_RESULT_SUCCESS) {
            s.SkipWithError("sale failed");
            break;
        }
    }
    // Must come before r goes out of scope, because the close needs a reader that is still
    // running.
    rig::destroy(dev);
    report(s, per);
}

} // namespace

// The fixed count settles what p99 means: with 100 samples it is the largest one, with 200 below
// the second largest.
BENCHMARK(BM_SpectrumProOpen)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpectrumProChipSale)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
