// TCPX driver CPU per chip sale with online PIN: payment start (card prompt,
// card inserted, kernel session, EMV start, application choice, callback),
// continue (callback answer, online PIN "69", GO ONLINE) and complete (host
// answer with DF16, final tags), against the simulated terminal and kernel
// answering at once over loopback TCP. The time is the CPU time the
// framework's loop thread (where the driver runs) spends per sale; the
// simulator's threads are not counted. p50 and p99 are counters.
#include "devices/drivers/tcpx/qx_tcpx_drv.h"
#include "sim/tcpx_sim.hpp"
#include "support/dev_stub.hpp"

#include <zorvane/devices.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using sim::tcpx::unhex;
using sim::tcpx::vega_tlv;
using kmsg = sim::tcpx_terminal::kmsg;

const std::string PAN   = "4761739001010010";
const std::string TRACK = "4761739001010010D25122011234567890";

double loop_cpu_us()
{
    double s = 0;
    stub::on_loop([&] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        s = static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    });
    return s;
}

// The card's dialogue for one sale.
void script_sale(sim::tcpx_terminal &t)
{
    std::string app   = "VISA CREDIT\nA0000000031010";
    std::string tags  = vega_tlv(0x5A, unhex(PAN)) + vega_tlv(0x57, unhex(TRACK)) +
                       vega_tlv(0x4F, unhex("A0000000031010")) + vega_tlv(0x82, unhex("3C00")) +
                       vega_tlv(0x9F36, unhex("0012"));
    t.script_kernel(2, {{3, 255, std::string(1, static_cast<char>(app.size())) + app}});
    t.script_kernel(3, {{18, 3, tags}});
    t.script_kernel(18, {{8, 255, ""}});
    t.script_kernel(8, {{14, 255, vega_tlv(0x9F26, unhex("1122334455667788")) + vega_tlv(0x9F27, "\x80")}});
    t.script_kernel(14, {{17, 2, vega_tlv(0x9F27, "\x40") + vega_tlv(0x8A, "00")}});
}

bool op(QX_dev_t *dev, size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn)
{
    stub::recorder r;
    stub::start_op(dev, slot, fn, r);
    return r.wait(1, 20000) && r.copy()[0].result == QX_RESULT_SUCCESS;
}

void BM_TcpxChipSale(benchmark::State &st)
{
    stub::loop();
    QX_dev_tcpx_register();
    auto        link = sim::link_tcp();
    std::string loc  = "127.0.0.1:" + std::to_string(link->port());
    sim::tcpx_terminal term(std::move(link), sim::tcpx_profile{});
    term.start();
    term.set_card_pan(PAN);
    term.set_insert_on_wait(true);
    QX_dev_t      *dev = QX_create(QX_CONN_IP, 3, loc.c_str(), nullptr, 0);
    stub::recorder o;
    if (dev == nullptr || QX_open(dev, stub::recorder::cb, &o, nullptr, 0) != QX_RESULT_SUCCESS || !o.wait(1, 20000) ||
        o.copy()[0].result != QX_RESULT_SUCCESS) {
        st.SkipWithError("open failed");
        return;
    }
    std::vector<double> us;
    auto                w0 = std::chrono::steady_clock::now();
    for (auto _ : st) {
        script_sale(term);
        double t0 = loop_cpu_us();
        bool   ok = op(dev, 13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1234, false, 2, -1); }) &&
                  op(dev, 15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1234, false); }) &&
                  op(dev, 16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
        double t1 = loop_cpu_us();
        if (!ok || !term.pin_account_ok()) {
            st.SkipWithError("chip sale did not complete");
            break;
        }
        us.push_back(t1 - t0);
        st.SetIterationTime((t1 - t0) / 1e6);
        st.PauseTiming();
        term.set_card_in(false);
        st.ResumeTiming();
    }
    term.set_card_in(false);
    stub::recorder d;
    if (QX_destroy(dev, stub::recorder::cb, &d))
        d.wait(1, 20000);
    term.stop();
    if (us.empty())
        return;
    st.counters["wall_per_sale_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count() /
        static_cast<double>(us.size());
    std::sort(us.begin(), us.end());
    st.counters["cpu_p50_us"] = us[us.size() / 2];
    st.counters["cpu_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_TcpxChipSale)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
