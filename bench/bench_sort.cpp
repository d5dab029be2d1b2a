// M_sort_qsort against glibc qsort and std::sort (and the merge sort against
// std::stable_sort), on random, sorted and few-distinct integer arrays.
#include <quarnix/base/m_sort.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// The seed is fixed, so each sort and each run gets the same data for a given n and shape. A shape
// other than 0 or 1 gives values from 0 to 15, so 1000 elements hold long runs of equal keys.
std::vector<int> make(size_t n, int shape)
{
    std::mt19937     rng(3);
    std::vector<int> v(n);
    for (size_t i = 0; i < n; i++) {
        if (shape == 0)
            v[i] = static_cast<int>(rng());
        else if (shape == 1)
            v[i] = static_cast<int>(i);
        else
            v[i] = static_cast<int>(rng() % 16);
    }
    return v;
}

int cmp_thunk(const void *a, const void *b, void *)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Gives -1, 0 or 1 without subtracting, since x - y would overflow for values far apart, such
    // as INT_MIN and 1. For 3 and 7 it is 0 - 1 = -1.
    return (x > y) - (x < y);
}

int cmp_plain(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

template <typename F>
void run(benchmark::State &state, F sort)
{
    auto src = make(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<int> v;
    for (auto _ : state) {
        state.PauseTiming();
        // The sorts work in place, so the input is copied back before each iteration, outside the
        // timing. Without this, the second and later iterations would measure already sorted data
        // whatever the shape.
        v = src;
        state.ResumeTiming();
        sort(v);
        benchmark::DoNotOptimize(v.data());
    }
    // Counts elements, not sorts, so that the rates for 1000 and 100000 elements can be compared.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_sort_M_sort_qsort(benchmark::State &state)
{
    // The null thunk is fine here because cmp_thunk ignores its third argument.
    run(state, [](std::vector<int> &v) { M_sort_qsort(v.data(), v.size(), sizeof(int), cmp_thunk, nullptr); });
}

void BM_sort_glibc_qsort(benchmark::State &state)
{
    run(state, [](std::vector<int> &v) { std::qsort(v.data(), v.size(), sizeof(int), cmp_plain); });
}

void BM_sort_std_sort(benchmark::State &state)
{
    run(state, [](std::vector<int> &v) { std::sort(v.begin(), v.end()); });
}

void BM_sort_M_sort_mergesort(benchmark::State &state)
{
    run(state, [](std::vector<int> &v) { M_sort_mergesort(v.data(), v.size(), sizeof(int), cmp_thunk, nullptr); });
}

void BM_sort_std_stable_sort(benchmark::State &state)
{
    run(state, [](std::vector<int> &v) { std::stable_sort(v.begin(), v.end()); });
}

// Args: element count, shape (0 random, 1 sorted, 2 few distinct).
void args(benchmark::internal::Benchmark *b)
{
    for (int shape : {0, 1, 2})
        for (int n : {1000, 100000})
            b->Args({n, shape});
}

} // namespace

BENCHMARK(BM_sort_M_sort_qsort)->Apply(args);
BENCHMARK(BM_sort_glibc_qsort)->Apply(args);
BENCHMARK(BM_sort_std_sort)->Apply(args);
BENCHMARK(BM_sort_M_sort_mergesort)->Apply(args);
BENCHMARK(BM_sort_std_stable_sort)->Apply(args);

BENCHMARK_MAIN();
