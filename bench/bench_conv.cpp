// Reading integers: M_str_to_int64 against strtoll, and the amount reader.
#include <quarnix/base/m_conv.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Generates 1024 decimal strings that inputs() keeps for both integer benchmarks, so
// M_str_to_int64 and strtoll read the same text. Each round sums the results to keep the calls
// alive. The amount benchmark uses a short list of its own.
std::vector<std::string> make_inputs()
{
    std::vector<std::string> v;
    // A xorshift state must not be zero, or it would stay zero. The fixed start repeats the same
    // numbers on every run.
    uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 1024; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        /* Mixed lengths: 1 to 19 digits, some negative. */
        int64_t n = static_cast<int64_t>(x >> (x % 60 + 1));
        // The shift of 1 to 60 bits has cleared the top bit, so n is never negative here and
        // negating it can't overflow.
        if (i % 3 == 0)
            n = -n;
        v.push_back(std::to_string(n));
    }
    return v;
}

const std::vector<std::string> &inputs()
{
    static const std::vector<std::string> v = make_inputs();
    return v;
}

void BM_M_str_to_int64(benchmark::State &state)
{
    const auto &in = inputs();
    for (auto _ : state) {
        int64_t sum = 0;
        for (const auto &s : in)
            sum += M_str_to_int64(s.c_str());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_strtoll(benchmark::State &state)
{
    const auto &in = inputs();
    for (auto _ : state) {
        int64_t sum = 0;
        for (const auto &s : in)
            sum += std::strtoll(s.c_str(), nullptr, 10);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_M_atofi100(benchmark::State &state)
{
    const char *amounts[] = {"12.34", "1,234.56", "0.05", "99999.995", "-17.5", "250"};
    for (auto _ : state) {
        int64_t sum = 0;
        for (const char *a : amounts)
            sum += M_atofi100(a);
        benchmark::DoNotOptimize(sum);
    }
    // The 6 is the number of entries in amounts; change them together.
    state.SetItemsProcessed(state.iterations() * 6);
}

} // namespace

BENCHMARK(BM_M_str_to_int64);
BENCHMARK(BM_strtoll);
BENCHMARK(BM_M_atofi100);

BENCHMARK_MAIN();
