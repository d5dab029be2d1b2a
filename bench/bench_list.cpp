// M_list against std::vector: append, sorted insert and binary search.
// Both hold pointers to 64-bit integers and order them by the pointed-to
// value, so the layouts are the same.
#include <benchmark/benchmark.h>

#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>

#include <malloc.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr size_t APPEND_N = 1000000;
constexpr size_t SORTED_N = 50000;
constexpr size_t SEARCH_N = 1000000;

const std::vector<uint64_t> &values()
{
    static std::vector<uint64_t> v = [] {
        std::vector<uint64_t> r(SEARCH_N);
        std::mt19937_64       rng(7);
        for (auto &x : r)
            x = rng();
        return r;
    }();
    return v;
}

size_t heap_in_use()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

inline bool less_ptr(const uint64_t *a, const uint64_t *b)
{
    return *a < *b;
}

const M_list_callbacks kCb = {M_sort_compar_u64, nullptr, nullptr, nullptr};

void BM_Ours_Append(benchmark::State &state)
{
    const auto &v         = values();
    double      per_entry = 0;
    for (auto _ : state) {
        state.PauseTiming();
        size_t before = heap_in_use();
        state.ResumeTiming();
        M_list *l = M_list_create(nullptr, M_LIST_NONE);
        for (size_t i = 0; i < APPEND_N; i++)
            M_list_insert(l, &v[i]);
        state.PauseTiming();
        per_entry = static_cast<double>(heap_in_use() - before) / APPEND_N;
        M_list_destroy(l, false);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * APPEND_N));
    state.counters["bytes_per_entry"] = per_entry;
}

void BM_Std_Append(benchmark::State &state)
{
    const auto &v         = values();
    double      per_entry = 0;
    for (auto _ : state) {
        state.PauseTiming();
        size_t before = heap_in_use();
        state.ResumeTiming();
        auto *l = new std::vector<const uint64_t *>();
        for (size_t i = 0; i < APPEND_N; i++)
            l->push_back(&v[i]);
        state.PauseTiming();
        per_entry = static_cast<double>(heap_in_use() - before) / APPEND_N;
        delete l;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * APPEND_N));
    state.counters["bytes_per_entry"] = per_entry;
}

void BM_Ours_SortedInsert(benchmark::State &state)
{
    const auto &v = values();
    for (auto _ : state) {
        M_list *l = M_list_create(&kCb, M_LIST_SORTED);
        for (size_t i = 0; i < SORTED_N; i++)
            M_list_insert(l, &v[i]);
        /* Freed inside the timing, like the vector of the peer. */
        M_list_destroy(l, false);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SORTED_N));
}

void BM_Std_SortedInsert(benchmark::State &state)
{
    const auto &v = values();
    for (auto _ : state) {
        std::vector<const uint64_t *> l;
        for (size_t i = 0; i < SORTED_N; i++)
            l.insert(std::upper_bound(l.begin(), l.end(), &v[i], less_ptr), &v[i]);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SORTED_N));
}

void BM_Ours_BinarySearch(benchmark::State &state)
{
    const auto &v = values();
    M_list     *l = M_list_create(&kCb, M_LIST_SORTED);
    M_list_insert_begin(l);
    for (size_t i = 0; i < SEARCH_N; i++)
        M_list_insert(l, &v[i]);
    M_list_insert_end(l);
    for (auto _ : state) {
        size_t found = 0;
        for (size_t i = 0; i < SEARCH_N; i += 4) {
            size_t idx = 0;
            found += M_list_index_of(l, &v[i], M_LIST_MATCH_VAL, &idx);
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SEARCH_N / 4));
    M_list_destroy(l, false);
}

void BM_Std_BinarySearch(benchmark::State &state)
{
    const auto                   &v = values();
    std::vector<const uint64_t *> l;
    for (size_t i = 0; i < SEARCH_N; i++)
        l.push_back(&v[i]);
    std::sort(l.begin(), l.end(), less_ptr);
    for (auto _ : state) {
        size_t found = 0;
        for (size_t i = 0; i < SEARCH_N; i += 4) {
            auto it = std::lower_bound(l.begin(), l.end(), &v[i], less_ptr);
            found += (it != l.end() && **it == v[i]);
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SEARCH_N / 4));
}

} // namespace

BENCHMARK(BM_Ours_Append)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Std_Append)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_SortedInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Std_SortedInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_BinarySearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Std_BinarySearch)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
