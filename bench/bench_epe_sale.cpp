// EPE driver CPU per chip sale against the simulated Equinox terminal
// answering at once over loopback TCP: payment start up to the go-online
// event (encrypted card data, online PIN), then payment complete with the
// host's approval up to the card's removal. The time is the CPU time of the
// framework's loop thread (where the driver runs); the simulator's threads
// are not counted. The median and the 99th percentile of the iterations are
// reported as counters (microseconds).
//
// And the signature decoding of a sale's signature (the terminal's
// bit-packed point list, 24 strokes of 40 points, encoded by the
// simulator) into scaled line segments, against a minimal hand-written bit
// reader that decodes the points once into a vector and scales from there.
#include "devices/drivers/epe/qx_epe.h"
#include "sim/dev_peer.hpp"
#include "sim/epe_sim.hpp"
#include "sim/epe_sim_pay.hpp"
#include "support/dev_stub.hpp"

#include <zorvane/devices.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Driver slots the sale calls.
enum : size_t { SLOT_START = 13, SLOT_COMPLETE = 16 };

// The clock is read inside a function run on the loop thread, because CLOCK_THREAD_CPUTIME_ID
// counts only the thread that asks. The result is written through a reference to a local, so
// on_loop has to finish the function before it returns. Two readings subtracted give the CPU time
// spent between them.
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

// Sorts the caller's samples in place. With all 300 iterations done, the median is element 150 and
// the 99th percentile element 297, the third largest. With no samples the counters stay unset.
void report(benchmark::State &st, std::vector<double> &v)
{
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    st.counters["p50_us"] = v[v.size() / 2];
    st.counters["p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Turns an asynchronous driver call into a blocking one: starts it in the given slot, waits for
// one answer and returns its result. No answer gives QX_RESULT_TIMEOUT; a failed one is printed
// with its error text, if it has one.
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
    // The order of the conditions matters: the first answer may be read only after the open was
    // accepted and the wait has seen it arrive.
    if (dev == nullptr || QX_open(dev, stub::recorder::cb, &o, nullptr, 0) != QX_RESULT_SUCCESS || !o.wait(1, 20000) ||
        o.copy()[0].result != QX_RESULT_SUCCESS) {
        st.SkipWithError("open failed");
        term.stop();
        return;
    }
    std::vector<double> v;
    for (auto _ : st) {
        st.PauseTiming();
        // The terminal's answer is scripted before the payment starts, so the driver finds it
        // ready and no waiting for a script enters the run.
        term.script(sim::epe_payment_event(sim::epe_chip("130", true, true)));
        st.ResumeTiming();
        double before = loop_cpu_us();
        if (run(dev, SLOT_START, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 7, -1); }) !=
            QX_RESULT_SUCCESS) {
            st.SkipWithError("start failed");
            break;
        }
        // The first half of the sale ends here. Scripting the second half falls between two clock
        // readings and is not counted.
        double us = loop_cpu_us() - before;
        st.PauseTiming();
        // Both events must be in place before the completion call, in this order: the terminal
        // first reports the completed payment, then the removed card.
        term.script(sim::epe_payment_event(sim::epe_completion("129")));
        term.script(sim::epe_payment_event(sim::epe_removed()));
        st.ResumeTiming();
        before = loop_cpu_us();
        // "8A023030" is EMV tag 8A, the authorisation response code, with length 2 and the value
        // "00", which means approved.
        if (run(dev, SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }) !=
            QX_RESULT_SUCCESS) {
            st.SkipWithError("complete failed");
            break;
        }
        us += loop_cpu_us() - before;
        v.push_back(us);
        // Manual time is given in seconds, so the microseconds are divided by 1e6. Only sales that
        // passed both halves reach this point and the sample list.
        st.SetIterationTime(us / 1e6);
    }
    stub::recorder d;
    // The device is taken down while the terminal is still running, and the wait applies only when
    // the destroy call says that an answer will follow.
    if (QX_destroy(dev, stub::recorder::cb, &d))
        d.wait(1, 20000);
    term.stop();
    report(st, v);
}
BENCHMARK(BM_EpeChipSale)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

std::vector<unsigned char> sample_signature()
{
    std::vector<std::vector<std::pair<int, int>>> strokes;
    for (int s = 0; s < 24; s++) {
        std::vector<std::pair<int, int>> pts;
        // The points stay inside the 320 by 240 area: x reaches at most 20 + 253 + 22 = 295 and y
        // at most 30 + 139 = 169. Where the y pattern wraps it jumps by 13 - 140 = -127, too far
        // for a relative point with its six signed bits.
        for (int i = 0; i < 40; i++)
            pts.push_back({20 + s * 11 + (i * 7) % 23, 30 + (i * 13 + s * 5) % 140});
        strokes.push_back(pts);
    }
    const std::string hex = sim::epe_sig_encode(320, 240, 1000, 1000, strokes);
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void BM_sig_decode_epe(benchmark::State &st)
{
    const auto         sig = sample_signature();
    // Each segment takes four floats, x and y of both ends, so the buffer holds 2048 segments, the
    // same limit that is passed to the decoder.
    std::vector<float> coords(4 * 2048);
    size_t             n = 0;
    for (auto _ : st) {
        bool ok = false;
        n       = QX_epe_sig_segments(sig.data(), sig.size(), coords.data(), 2048, &ok);
        benchmark::DoNotOptimize(coords.data());
    }
    st.counters["segments"] = static_cast<double>(n);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * sig.size()));
}
BENCHMARK(BM_sig_decode_epe);

// down marks a point given by absolute position, where a stroke begins; no segment is drawn to it.
struct hand_point {
    int  x, y;
    bool down;
};

void BM_sig_decode_hand(benchmark::State &st)
{
    const auto         sig = sample_signature();
    std::vector<float> coords(4 * 2048);
    size_t             n = 0;
    for (auto _ : st) {
        // The header fields are 16 bits wide, high byte first. The second byte of the data holds
        // the length of the header after it, so the points begin at 2 + sig[1].
        const unsigned w = (sig[2] << 8) | sig[3], h = (sig[4] << 8) | sig[5], hres = (sig[6] << 8) | sig[7];
        const size_t   at = 2 + sig[1];
        size_t         pos = 0, bits = (sig.size() - at) * 8;
        auto           take = [&](unsigned k) {
            uint32_t v = 0;
            // Bits are taken from the highest down. At pos 10 that is byte 1, shifted right by 5.
            for (unsigned i = 0; i < k; i++, pos++)
                v = (v << 1) | ((sig[at + (pos >> 3)] >> (7 - (pos & 7))) & 1u);
            return v;
        };
        std::vector<hand_point> pts;
        int                     x = 0, y = 0;
        // 13 bits, a flag and two 6-bit steps, are the shortest point; fewer left over can only be
        // filler. An absolute point needs 20 bits after its flag, which is checked separately.
        while (bits - pos >= 13) {
            if (take(1) != 0) {
                if (bits - pos < 20)
                    break;
                x = static_cast<int>(take(10));
                y = static_cast<int>(take(10));
                pts.push_back({x, y, true});
            } else {
                int dx = static_cast<int>(take(6)), dy = static_cast<int>(take(6));
                // The steps are 6-bit two's complement, from -32 to 31: a raw 61 has bit 0x20 set
                // and becomes 61 - 64 = -3.
                x += dx & 0x20 ? dx - 64 : dx;
                y += dy & 0x20 ? dy - 64 : dy;
                if (x < 0 || y < 0 || x >= static_cast<int>(w) || y >= static_cast<int>(h))
                    break;
                pts.push_back({x, y, false});
            }
        }
        int minx = INT32_MAX, miny = INT32_MAX, maxx = INT32_MIN, maxy = INT32_MIN;
        for (const auto &p : pts) {
            minx = std::min(minx, p.x);
            maxx = std::max(maxx, p.x);
            miny = std::min(miny, p.y);
            maxy = std::max(maxy, p.y);
        }
        // The margin grows with the width and shrinks with the resolution: 320 and 1000 give 320 /
        // 100 / 2 = 1.6.
        const double m = static_cast<double>(w) / (hres / 10.0) / 2.0;
        const double xs = 1.0 / (m + (maxx - minx)), ys = 1.0 / (m + (maxy - miny));
        // The cast drops the fraction, and max keeps the offset from going below zero. With a
        // smallest x of 20 and a margin of 1.6, 19.2 becomes 19.
        const double xoff = std::max(0.0, static_cast<double>(static_cast<int64_t>(minx - m / 2.0)));
        const double yoff = std::max(0.0, static_cast<double>(static_cast<int64_t>(miny - m / 2.0)));
        n = 0;
        // Joins each point to the one before it, starting at the second, and skips absolute points
        // so that separate strokes stay unconnected. The limit of 2048 keeps the writes inside
        // coords.
        for (size_t i = 1; i < pts.size() && n < 2048; i++) {
            if (pts[i].down)
                continue;
            coords[n * 4 + 0] = static_cast<float>((pts[i - 1].x - xoff + 0.5) * xs);
            coords[n * 4 + 1] = static_cast<float>((pts[i - 1].y - yoff + 0.5) * ys);
            coords[n * 4 + 2] = static_cast<float>((pts[i].x - xoff + 0.5) * xs);
            coords[n * 4 + 3] = static_cast<float>((pts[i].y - yoff + 0.5) * ys);
            n++;
        }
        benchmark::DoNotOptimize(coords.data());
    }
    st.counters["segments"] = static_cast<double>(n);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * sig.size()));
}
BENCHMARK(BM_sig_decode_hand);

} // namespace

BENCHMARK_MAIN();
