// TCPX driver CPU per open: the whole open (identification, kernel session,
// version request, session closes) against the simulated terminal answering
// at once over loopback TCP. The time is the CPU time the framework's loop
// thread (where the driver runs) spends per open; the simulator's threads
// are not counted.
#include "devices/drivers/tcpx/qx_tcpx_drv.h"
#include "sim/tcpx_sim.hpp"
#include "support/dev_stub.hpp"

#include <zorvane/devices.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>

namespace {

double loop_cpu_s()
{
    double s = 0;
    stub::on_loop([&] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        s = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    });
    return s;
}

void BM_TcpxOpen(benchmark::State &st)
{
    stub::loop();
    QX_dev_tcpx_register();
    auto        link = sim::link_tcp();
    std::string loc  = "127.0.0.1:" + std::to_string(link->port());
    sim::tcpx_terminal term(std::move(link), sim::tcpx_profile{});
    term.start();
    QX_dev_t *dev = QX_create(QX_CONN_IP, 3, loc.c_str(), nullptr, 0);
    for (auto _ : st) {
        double         before = loop_cpu_s();
        stub::recorder r;
        if (QX_open(dev, stub::recorder::cb, &r, nullptr, 0) != QX_RESULT_SUCCESS || !r.wait(1, 20000) ||
            r.copy()[0].result != QX_RESULT_SUCCESS) {
            st.SkipWithError("open failed");
            break;
        }
        double after = loop_cpu_s();
        st.SetIterationTime(after - before);
        st.PauseTiming();
        stub::recorder c;
        if (QX_close(dev, stub::recorder::cb, &c))
            c.wait(1, 20000);
        st.ResumeTiming();
    }
    stub::recorder d;
    if (QX_destroy(dev, stub::recorder::cb, &d))
        d.wait(1, 20000);
    term.stop();
}
BENCHMARK(BM_TcpxOpen)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
