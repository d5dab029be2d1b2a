// Hash table engine against std::unordered_map and absl::flat_hash_map:
// insert, lookup and remove of 1M short string keys.
#include <benchmark/benchmark.h>

#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>

#include <malloc.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#endif

namespace {

// Times bulk insert, lookup and remove of N string keys on each map, with the same key list and
// the same integer values throughout. A build function fills each container from a small default
// size, so growth is part of the insert time. Insert benchmarks time that build and also report
// heap bytes per entry, lookup benchmarks build once before the loop, and remove benchmarks
// rebuild for every iteration with the clock stopped. The absl set is compiled in only when
// HAVE_ABSL is defined.
constexpr size_t N = 1000000;

const std::vector<std::string> &keys()
{
    // Filled once by the lambda on the first call. The index at the end makes every key distinct
    // even where prefixes repeat: i = 0 gives a0_0, and i = 1 gives b8bb1_1, since 2654435761 %
    // 100000 is 35761, or 8bb1 in hex.
    static std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(N);
        char buf[32];
        for (size_t i = 0; i < N; i++) {
            // short keys of 8 to 12 bytes with a varied prefix
            snprintf(buf, sizeof(buf), "%c%zx_%zu", static_cast<char>('a' + i % 26), i * 2654435761U % 100000, i);
            v.emplace_back(buf);
        }
        return v;
    }();
    return k;
}

size_t heap_in_use()
{
    // uordblks covers ordinary allocations in use and hblkhd the blocks obtained by mmap. Both are
    // needed because large arrays, such as a grown bucket table, may come from mmap.
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

void key_free(void *p)
{
    M_free(p);
}

// The table works on its own copies of the keys, made by M_hash_void_strdup and released by
// key_free, comparable to the std::string keys the other maps own. Values are integers cast to
// pointers, so they must never be given to a freeing callback.
const M_hashtable_callbacks kCb = {M_hash_void_strdup, M_hash_void_strdup, key_free, nullptr, nullptr, nullptr,
                                   nullptr};

M_hashtable *build_ours()
{
    M_hashtable *h = M_hashtable_create(16, 75, M_hash_func_hash_str, M_sort_compar_str, 0, &kCb);
    // Values run from 1 to N, so no entry stores a null pointer.
    for (size_t i = 0; i < N; i++)
        M_hashtable_insert(h, keys()[i].c_str(), reinterpret_cast<void *>(i + 1));
    return h;
}

// ---- ours ------------------------------------------------------------------

void BM_Ours_Insert(benchmark::State &state)
{
    // Builds the key list before measuring; otherwise the first iteration would include it in both
    // the time and the heap difference.
    keys();
    double per_entry = 0;
    for (auto _ : state) {
        state.PauseTiming();
        size_t before = heap_in_use();
        state.ResumeTiming();
        M_hashtable *h = build_ours();
        state.PauseTiming();
        // Read while the container is still alive and the clock is stopped. Each iteration
        // overwrites the figure, so the counter reports the last one.
        per_entry = static_cast<double>(heap_in_use() - before) / N;
        M_hashtable_destroy(h, false);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
    state.counters["bytes_per_entry"] = per_entry;
}

void BM_Ours_Lookup(benchmark::State &state)
{
    M_hashtable *h = build_ours();
    for (auto _ : state) {
        size_t found = 0;
        for (size_t i = 0; i < N; i++) {
            void *v = nullptr;
            found += M_hashtable_get(h, keys()[i].c_str(), &v);
        }
        // found is not compared with N; it only keeps the lookups from being optimised away.
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
    M_hashtable_destroy(h, false);
}

void BM_Ours_Remove(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // Removal empties the table, so each iteration needs a fresh one, built off the clock.
        M_hashtable *h = build_ours();
        state.ResumeTiming();
        for (size_t i = 0; i < N; i++)
            M_hashtable_remove(h, keys()[i].c_str(), false);
        state.PauseTiming();
        M_hashtable_destroy(h, false);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

// ---- std::unordered_map ----------------------------------------------------

using StdMap = std::unordered_map<std::string, void *>;

StdMap *build_std()
{
    // Allocated with new so that the insert and remove benchmarks can delete it while timing is
    // paused.
    auto *m = new StdMap();
    // operator[] copies the key into the map, then the value is assigned.
    for (size_t i = 0; i < N; i++)
        (*m)[keys()[i]] = reinterpret_cast<void *>(i + 1);
    return m;
}

void BM_Std_Insert(benchmark::State &state)
{
    keys();
    double per_entry = 0;
    for (auto _ : state) {
        state.PauseTiming();
        size_t before = heap_in_use();
        state.ResumeTiming();
        StdMap *m = build_std();
        state.PauseTiming();
        // Includes the per-entry nodes, the bucket array and the allocator's own overhead.
        per_entry = static_cast<double>(heap_in_use() - before) / N;
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
    state.counters["bytes_per_entry"] = per_entry;
}

void BM_Std_Lookup(benchmark::State &state)
{
    StdMap *m = build_std();
    for (auto _ : state) {
        size_t found = 0;
        for (size_t i = 0; i < N; i++) {
            auto it = m->find(keys()[i]);
            found += it != m->end();
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
    delete m;
}

void BM_Std_Remove(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        StdMap *m = build_std();
        state.ResumeTiming();
        // Keys are erased in insertion order until the map is empty, as in the other remove
        // benchmarks.
        for (size_t i = 0; i < N; i++)
            m->erase(keys()[i]);
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

#ifdef HAVE_ABSL
using AbslMap = absl::flat_hash_map<std::string, void *>;

AbslMap *build_absl()
{
    // flat_hash_map keeps its entries inside the slot array, so growing moves the key strings and
    // the bytes per entry include empty slots.
    auto *m = new AbslMap();
    for (size_t i = 0; i < N; i++)
        (*m)[keys()[i]] = reinterpret_cast<void *>(i + 1);
    return m;
}

void BM_Absl_Insert(benchmark::State &state)
{
    keys();
    double per_entry = 0;
    for (auto _ : state) {
        state.PauseTiming();
        size_t before = heap_in_use();
        state.ResumeTiming();
        AbslMap *m = build_absl();
        state.PauseTiming();
        per_entry = static_cast<double>(heap_in_use() - before) / N;
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
    state.counters["bytes_per_entry"] = per_entry;
}

void BM_Absl_Lookup(benchmark::State &state)
{
    AbslMap *m = build_absl();
    for (auto _ : state) {
        size_t found = 0;
        for (size_t i = 0; i < N; i++) {
            auto it = m->find(keys()[i]);
            found += it != m->end();
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
    delete m;
}

void BM_Absl_Remove(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        AbslMap *m = build_absl();
        state.ResumeTiming();
        for (size_t i = 0; i < N; i++)
            m->erase(keys()[i]);
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
#endif

} // namespace

BENCHMARK(BM_Ours_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Std_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Lookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Std_Lookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Remove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Std_Remove)->Unit(benchmark::kMillisecond);
#ifdef HAVE_ABSL
// These need the same guard as the functions they register.
BENCHMARK(BM_Absl_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Absl_Lookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Absl_Remove)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_MAIN();
