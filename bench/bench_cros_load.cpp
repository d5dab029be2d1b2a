// CrOS EMV configuration loading on a full reader: the simulated WisePad
// over USB HID (the simulated HID back end) holds eight AIDs in its eight
// slots and twenty CA keys, answering at once. Two loads are compared in
// the same run: one that finds every AID, key and terminal tag equal (the
// usual load of a reader already loaded: reads and comparisons, no
// writes), and one whose AID values all differ from what the reader holds
// (every AID written again; the two load sets alternate). The time is the
// CPU time of the framework's loop thread (where the driver runs); the
// simulator's threads are not counted. The median and the 99th percentile
// of the iterations are reported as counters (microseconds), with the
// writes the reader took per load.
#include "devices/drivers/cros/qx_cros.h"
#include "sim/cros_sim.hpp"
#include "sim/cros_sim_pay.hpp"
#include "sim/dev_peer.hpp"
#include "sim/hid_sim.hpp"
#include "support/dev_stub.hpp"

#include <zorvane/devices.h>
#include <zorvane/qx_load.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *k_path = "/dev/sim-cros-bench";

const char *const k_aids[] = {"A0000000031010", "A0000000041010", "A0000000032010", "A0000000043060",
                              "A0000000651010", "A0000000980840", "A0000000042203", "A000000025010801"};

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

void report(benchmark::State &st, std::vector<double> &v, double writes)
{
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    st.counters["p50_us"]          = v[v.size() / 2];
    st.counters["p99_us"]          = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    st.counters["writes_per_load"] = writes;
}

// Load data: the eight AIDs (contact and contactless) with a floor limit
// per set, the global fields and twenty Visa keys.
QX_load_t *make_load(const char *floor)
{
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_LOADID, "BENCH-1", 0);
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_CURRENCYCODE, "0840", 0);
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_COUNTRYCODE, "0840", 0);
    for (const char *aid : k_aids) {
        QX_load_set_emvfield(ld, aid, QX_LOAD_EMV_AID_VERSION, "0096", 0);
        QX_load_set_emvfield(ld, aid, QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, floor, 0);
        QX_load_set_emvfield(ld, aid, QX_LOAD_EMV_NOCVM_LIMIT, "25.00", 1);
    }
    for (int i = 1; i <= 20; i++) {
        char ix[3];
        std::snprintf(ix, sizeof(ix), "%02X", i);
        std::string mod(496, static_cast<char>('A' + i % 6));
        mod[0] = 'B';
        QX_load_add_capk(ld, "A000000003", ix, mod.c_str(), "03", "0123456789ABCDEF0123456789ABCDEF01234567");
    }
    return ld;
}

struct reader {
    sim::hid_devices                  devs;
    std::unique_ptr<sim::cros_reader> rd;
    sim::crosemv::store               st;
    QX_dev_t                         *dev = nullptr;

    reader()
        : devs{{{k_path, "BBPOS", "WisePad", "S1", 0x2C69, 0x5750,
                 std::vector<unsigned char>{0x85, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x91, 0x02}, false}}}
    {
        stub::loop();
        QX_dev_cros_register();
        rd = std::make_unique<sim::cros_reader>(sim::link_hid(devs, k_path), sim::cros_transport::hid,
                                                sim::cros_profile::wpc2(), 64);
        for (size_t i = 0; i < std::size(k_aids); i++)
            st.aids.push_back(sim::crosemv::aid_slot{{{"9F06", sim::crosw::unhex("FFFFFFFFFFFFFFFFFFFF")}}});
        st.capk_page = 8;
        st.install(*rd);
        rd->start();
        dev = QX_create(QX_CONN_HID, QX_CROS_DEV_TYPE, "", nullptr, 0);
    }
    ~reader()
    {
        if (dev != nullptr) {
            stub::recorder d;
            if (QX_destroy(dev, stub::recorder::cb, &d))
                d.wait(1, 20000);
        }
        rd->stop();
    }
    reader(const reader &)            = delete;
    reader &operator=(const reader &) = delete;

    bool wait_ok(stub::recorder &r, const char *what)
    {
        if (!r.wait(1, 20000)) {
            std::fprintf(stderr, "%s: no answer\n", what);
            return false;
        }
        auto a = r.copy()[0];
        if (a.result != QX_RESULT_SUCCESS) {
            auto it = a.dict.find("error");
            std::fprintf(stderr, "%s: result %d: %s\n", what, static_cast<int>(a.result),
                         it == a.dict.end() ? "" : it->second.c_str());
            return false;
        }
        return true;
    }
    bool open()
    {
        stub::recorder r;
        return dev != nullptr && QX_open(dev, stub::recorder::cb, &r, nullptr, 0) == QX_RESULT_SUCCESS &&
               wait_ok(r, "open");
    }
    bool set(const char *floor)
    {
        QX_load_t     *ld = make_load(floor);
        stub::recorder r;
        bool           ok = QX_dev_set_ld(dev, ld, false, stub::recorder::cb, &r) == QX_RESULT_SUCCESS &&
                  wait_ok(r, "set load data");
        QX_load_destroy(ld);
        return ok;
    }
    bool load()
    {
        stub::recorder r;
        return QX_dev_load(dev, false, stub::recorder::cb, &r) == QX_RESULT_SUCCESS && wait_ok(r, "load");
    }
    int writes()
    {
        std::lock_guard<std::mutex> g(st.mu);
        return st.writes;
    }
};

// A reader already loaded: every AID, key and terminal tag found equal.
void BM_CrosLoadAllEqual(benchmark::State &st)
{
    reader r;
    if (!r.open() || !r.set("10.00") || !r.load()) {
        st.SkipWithError("first load failed");
        return;
    }
    std::vector<double> v;
    const int           w0 = r.writes();
    for (auto _ : st) {
        double before = loop_cpu_us();
        if (!r.load()) {
            st.SkipWithError("load failed");
            break;
        }
        double us = loop_cpu_us() - before;
        v.push_back(us);
        st.SetIterationTime(us / 1e6);
    }
    report(st, v, static_cast<double>(r.writes() - w0) / static_cast<double>(std::max<size_t>(v.size(), 1)));
}
BENCHMARK(BM_CrosLoadAllEqual)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

// Every AID's values differ from what the reader holds: each load writes
// all eight again (the floor limit alternates between two load sets).
void BM_CrosLoadRewrite(benchmark::State &st)
{
    reader r;
    if (!r.open() || !r.set("10.00") || !r.load()) {
        st.SkipWithError("first load failed");
        return;
    }
    std::vector<double> v;
    const int           w0 = r.writes();
    bool                odd = false;
    for (auto _ : st) {
        st.PauseTiming();
        odd = !odd;
        if (!r.set(odd ? "20.00" : "10.00")) {
            st.SkipWithError("set load data failed");
            break;
        }
        st.ResumeTiming();
        double before = loop_cpu_us();
        if (!r.load()) {
            st.SkipWithError("load failed");
            break;
        }
        double us = loop_cpu_us() - before;
        v.push_back(us);
        st.SetIterationTime(us / 1e6);
    }
    report(st, v, static_cast<double>(r.writes() - w0) / static_cast<double>(std::max<size_t>(v.size(), 1)));
}
BENCHMARK(BM_CrosLoadRewrite)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

} // namespace

BENCHMARK_MAIN();
