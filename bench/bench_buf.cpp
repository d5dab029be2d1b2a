// Appending small strings and integers: M_buf against std::string with
// std::to_chars (the same work: build, append, throw away).
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>

#include <benchmark/benchmark.h>

#include <charconv>
#include <string>

namespace {

// Each M_buf benchmark has a std::string twin that appends the same values in the same order. One
// pair mixes words, separators and signed numbers, the other writes unsigned numbers alone. The
// buffer is created and freed inside the timed loop, so allocation and growth count on both sides.
constexpr int kAppends = 1000;
const char *const kWords[] = {"AMT", "TIP", "CASHBACK", "TERMINAL-ID", "ok", "x"};

void BM_MBuf_StrAndInt(benchmark::State &state)
{
    for (auto _ : state) {
        M_buf_t *buf = M_buf_create();
        for (int i = 0; i < kAppends; i++) {
            M_buf_add_str(buf, kWords[i % 6]);
            M_buf_add_byte(buf, '=');
            // Runs from -100000 to 7811081 and turns positive at i = 13, so both signs and several
            // lengths occur.
            M_buf_add_int(buf, static_cast<int64_t>(i) * 7919 - 100000);
            M_buf_add_byte(buf, ';');
        }
        benchmark::DoNotOptimize(M_buf_peek(buf));
        M_buf_cancel(buf);
    }
    // One item is a whole "word=number;" group, not a single append call.
    state.SetItemsProcessed(state.iterations() * kAppends);
}

void BM_StdString_StrAndInt(benchmark::State &state)
{
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < kAppends; i++) {
            s.append(kWords[i % 6]);
            s.push_back('=');
            // An int64_t needs at most 20 characters with its sign, so to_chars can't run out of
            // room.
            char tmp[24];
            auto r = std::to_chars(tmp, tmp + sizeof(tmp), static_cast<int64_t>(i) * 7919 - 100000);
            // to_chars writes no closing NUL; r.ptr marks the end of the digits.
            s.append(tmp, r.ptr);
            s.push_back(';');
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}

void BM_MBuf_Uint(benchmark::State &state)
{
    for (auto _ : state) {
        M_buf_t *buf = M_buf_create();
        // The cast makes the product 64 bits wide. Values go from 0 to 999002997.
        for (int i = 0; i < kAppends; i++)
            M_buf_add_uint(buf, static_cast<uint64_t>(i) * 1000003u);
        benchmark::DoNotOptimize(M_buf_peek(buf));
        M_buf_cancel(buf);
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}

void BM_StdString_Uint(benchmark::State &state)
{
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < kAppends; i++) {
            char tmp[24];
            auto r = std::to_chars(tmp, tmp + sizeof(tmp), static_cast<uint64_t>(i) * 1000003u);
            s.append(tmp, r.ptr);
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}

} // namespace

BENCHMARK(BM_MBuf_StrAndInt);
BENCHMARK(BM_StdString_StrAndInt);
BENCHMARK(BM_MBuf_Uint);
BENCHMARK(BM_StdString_Uint);

BENCHMARK_MAIN();
