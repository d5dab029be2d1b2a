// M_snprintf against the C library's snprintf and libfmt, formatting into a
// fixed buffer: integers, strings and a mixed log-line style format. (libfmt
// writes through fmt::format_to into a buffer large enough for every case.)
#include <quarnix/base/m_printf.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#ifdef HAVE_FMT
#include <fmt/format.h>
#endif

namespace {

constexpr int kValues = 64;

// Fills all inputs once, before main runs, so the timed loops only read them and each formatter
// gets the same values.
struct Data {
    int32_t     ints[kValues];
    uint64_t    u64s[kValues];
    const char *strs[kValues];
    Data()
    {
        // Lengths run from 1 to 23 characters, so the width and precision in the string formats
        // both pad and cut.
        static const char *words[] = {"approved", "declined", "terminal-0042", "EMV", "contactless", "x",
                                      "settlement batch closed", "PIN"};
        // A fixed non-zero seed gives the same values in every run. The xorshift steps below would
        // yield nothing but zeros from a zero state.
        uint64_t s = 0x9E3779B97F4A7C15ULL;
        for (int i = 0; i < kValues; i++) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            // Keeps the low 32 bits, so about half of the values can be expected to print with a
            // minus sign.
            ints[i] = static_cast<int32_t>(s);
            u64s[i] = s;
            strs[i] = words[s % 8];
        }
    }
};
const Data data;

// ---- integers ----
void BM_int_quarnix(benchmark::State &st)
{
    char buf[128];
    int  i = 0;
    for (auto _ : st) {
        // The longest result is 11 + 1 + 20 + 1 + 8 = 41 characters, so the 128-byte buffer never
        // truncates and the work is the formatting alone.
        size_t n = M_snprintf(buf, sizeof(buf), "%d %llu %08x", data.ints[i], static_cast<unsigned long long>(data.u64s[i]),
                              static_cast<unsigned>(data.ints[i]));
        benchmark::DoNotOptimize(n);
        // Makes the compiler treat the buffer as used, so the writes into it cannot be dropped.
        benchmark::DoNotOptimize(buf);
        // Steps through the 64 entries and wraps, so the index stays in range for any iteration
        // count.
        i = (i + 1) % kValues;
    }
}
void BM_int_libc(benchmark::State &st)
{
    char buf[128];
    int  i = 0;
    for (auto _ : st) {
        // Same format and arguments as the M_snprintf case; a change to one must be made in both
        // or the rows no longer compare.
        int n = std::snprintf(buf, sizeof(buf), "%d %llu %08x", data.ints[i], static_cast<unsigned long long>(data.u64s[i]),
                              static_cast<unsigned>(data.ints[i]));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        i = (i + 1) % kValues;
    }
}

// ---- strings ----
void BM_str_quarnix(benchmark::State &st)
{
    char buf[128];
    int  i = 0;
    for (auto _ : st) {
        // Three neighbouring entries are used. A short one such as "x" gets 11 spaces of padding
        // from %-12s, and "approved" is cut to "appr" by %.4s.
        size_t n = M_snprintf(buf, sizeof(buf), "%s: %-12s|%.4s", data.strs[i], data.strs[(i + 1) % kValues],
                              data.strs[(i + 2) % kValues]);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        i = (i + 1) % kValues;
    }
}
void BM_str_libc(benchmark::State &st)
{
    char buf[128];
    int  i = 0;
    for (auto _ : st) {
        int n = std::snprintf(buf, sizeof(buf), "%s: %-12s|%.4s", data.strs[i], data.strs[(i + 1) % kValues],
                              data.strs[(i + 2) % kValues]);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        i = (i + 1) % kValues;
    }
}

// ---- mixed ----
void BM_mixed_quarnix(benchmark::State &st)
{
    char buf[256];
    int  i = 0;
    for (auto _ : st) {
        // The amount part runs from -99999 to 99999. The mask with 0x7F makes the cents
        // non-negative before % 100, so %02d gives two digits. The longest line is 100 characters,
        // well inside the buffer.
        size_t n = M_snprintf(buf, sizeof(buf), "[%s] txn=%llu amount=%d.%02d tid=%-8s rc=%c",
                              data.strs[i], static_cast<unsigned long long>(data.u64s[i]), data.ints[i] % 100000,
                              (data.ints[i] & 0x7F) % 100, data.strs[(i + 3) % kValues], 'A' + (i % 26));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        i = (i + 1) % kValues;
    }
}
void BM_mixed_libc(benchmark::State &st)
{
    char buf[256];
    int  i = 0;
    for (auto _ : st) {
        int n = std::snprintf(buf, sizeof(buf), "[%s] txn=%llu amount=%d.%02d tid=%-8s rc=%c",
                              data.strs[i], static_cast<unsigned long long>(data.u64s[i]), data.ints[i] % 100000,
                              (data.ints[i] & 0x7F) % 100, data.strs[(i + 3) % kValues], 'A' + (i % 26));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        i = (i + 1) % kValues;
    }
}

#ifdef HAVE_FMT
void BM_int_fmt(benchmark::State &st)
{
    char buf[128];
    int  i = 0;
    for (auto _ : st) {
        // format_to checks no bound and writes no terminator. It returns the position after the
        // last character, where the zero is put so that the result is a C string like the others.
        char *end = fmt::format_to(buf, "{} {} {:08x}", data.ints[i], data.u64s[i],
                                  static_cast<unsigned>(data.ints[i]));
        *end = '\0';
        benchmark::DoNotOptimize(end);
        benchmark::DoNotOptimize(buf);
        i = (i + 1) % kValues;
    }
}
void BM_str_fmt(benchmark::State &st)
{
    char buf[128];
    int  i = 0;
    for (auto _ : st) {
        // {:<12} pads and {:.4} cuts just as %-12s and %.4s do.
        char *end = fmt::format_to(buf, "{}: {:<12}|{:.4}", data.strs[i], data.strs[(i + 1) % kValues],
                                  data.strs[(i + 2) % kValues]);
        *end = '\0';
        benchmark::DoNotOptimize(end);
        benchmark::DoNotOptimize(buf);
        i = (i + 1) % kValues;
    }
}
void BM_mixed_fmt(benchmark::State &st)
{
    char buf[256];
    int  i = 0;
    for (auto _ : st) {
        // 'A' + (i % 26) is an int. printf's %c takes an int, but here it would print as a number
        // such as 65 without the cast to char.
        char *end = fmt::format_to(buf, "[{}] txn={} amount={}.{:02} tid={:<8} rc={}", data.strs[i],
                                  data.u64s[i], data.ints[i] % 100000, (data.ints[i] & 0x7F) % 100,
                                  data.strs[(i + 3) % kValues], static_cast<char>('A' + (i % 26)));
        *end = '\0';
        benchmark::DoNotOptimize(end);
        benchmark::DoNotOptimize(buf);
        i = (i + 1) % kValues;
    }
}
// Benchmarks run in the order they are registered, so these rows come ahead of the others when
// HAVE_FMT is set.
BENCHMARK(BM_int_fmt);
BENCHMARK(BM_str_fmt);
BENCHMARK(BM_mixed_fmt);
#endif

BENCHMARK(BM_int_quarnix);
BENCHMARK(BM_int_libc);
BENCHMARK(BM_str_quarnix);
BENCHMARK(BM_str_libc);
BENCHMARK(BM_mixed_quarnix);
BENCHMARK(BM_mixed_libc);

} // namespace

BENCHMARK_MAIN();
