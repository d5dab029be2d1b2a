// TCPX loading: the kernel's initialisation data for 20 AIDs and 30 CA keys
// built from the load store and cut into the kernel's EMV messages (P1.6
// text, as the chunks travel).
#include <benchmark/benchmark.h>

#include "devices/drivers/tcpx/qx_tcpx_drv.h"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_load.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Five RIDs with four AIDs and six keys each give the 20 AIDs and 30 keys. The caller owns the
// returned store.
QX_load_t *load_20_30()
{
    static const char *k_rids[] = {"A000000003", "A000000004", "A000000025", "A000000152", "A000000277"};
    QX_load_t         *ld       = QX_load_create();
    QX_load_set_emvfield(ld, nullptr, 9, "E0F8C8", 0);
    QX_load_set_emvfield(ld, nullptr, 10, "F000F0A001", 0);
    QX_load_set_emvfield(ld, nullptr, 31, "BENCHLOAD", 0);
    // 496 hex digits, that is a modulus of 248 bytes, so the key data makes up much of the volume.
    std::string mod(2 * 248, 'A');
    for (int r = 0; r < 5; r++) {
        for (int a = 0; a < 4; a++) {
            char aid[32];
            // Appends four hex digits to the RID: A0000000031010 to A0000000031013 for the first
            // one.
            std::snprintf(aid, sizeof(aid), "%s%04X", k_rids[r], 0x1010 + a);
            QX_load_set_emvfield(ld, aid, 16, "DC4000A800", 0);
            QX_load_set_emvfield(ld, aid, 6, "100.00", 1);
        }
        for (int k = 0; k < 6; k++) {
            char idx[4];
            std::snprintf(idx, sizeof(idx), "%02X", 0x90 + k);
            QX_load_add_capk(ld, k_rids[r], idx, mod.c_str(), "03", std::string(40, '1').c_str());
        }
    }
    return ld;
}

void BM_TcpxInitData(benchmark::State &state)
{
    // Left empty because the benchmark calls the build function directly and never goes through
    // the driver table.
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(3, QX_CONN_SERIAL, &f, QX_MESSAGING_ACKNAK);
    dev->driver_data   = QX_tcpx_data_create();
    dev->load          = load_20_30();
    size_t bytes = 0, chunks = 0;
    for (auto _ : state) {
        M_buf_t *b = M_buf_create();
        QX_tcpx_build_init_data(dev, b);
        bytes                   = M_buf_len(b);
        const unsigned char *d  = reinterpret_cast<const unsigned char *>(M_buf_peek(b));
        size_t               at = 0;
        chunks                  = 0;
        while (at < bytes) {
            // Each chunk is one flag byte and up to 497 data bytes; the flag is 1 while more
            // follow and 0 on the last. 1200 bytes would be cut into 497, 497 and 206 with flags
            // 1, 1, 0, and exactly 497 into a single chunk with flag 0.
            size_t        left = bytes - at;
            size_t        take = left > 497 ? 497 : left;
            unsigned char chunk[498];
            chunk[0] = left > 497 ? 1 : 0;
            std::memcpy(chunk + 1, d + at, take);
            M_buf_t *msg = M_buf_create();
            // The chunk number is passed as one byte, so it would wrap after 255.
            QX_vega_build_emv(msg, static_cast<unsigned char>(chunks), 0, 255, chunk, take + 1);
            M_buf_t *text = M_buf_create();
            QX_tcpx_p16_encode(text, reinterpret_cast<const unsigned char *>(M_buf_peek(msg)), M_buf_len(msg));
            benchmark::DoNotOptimize(M_buf_peek(text));
            M_buf_cancel(text);
            M_buf_cancel(msg);
            at += take;
            chunks++;
        }
        M_buf_cancel(b);
    }
    // Both values are set afresh in each iteration, so the counters show the size of one build,
    // not a sum.
    state.counters["bytes"]  = static_cast<double>(bytes);
    state.counters["chunks"] = static_cast<double>(chunks);
    // The store and the driver data are released here and their pointers cleared, so dev holds no
    // dangling pointer when dev_free runs.
    QX_load_destroy(dev->load);
    dev->load = nullptr;
    QX_tcpx_data_destroy(QX_tcpx_data(dev));
    dev->driver_data = nullptr;
    zorvane::qx::dev_free(dev);
}
BENCHMARK(BM_TcpxInitData)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
