// Directory walk of 10 000 files against std::filesystem.
#include <benchmark/benchmark.h>

#include <quarnix/base/m_fs.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Builds a temporary tree of 100 directories holding 100 one-byte files each, then times two
// recursive walks that count its regular files. The tree is made before either timed loop starts.
// Every iteration checks its count against 10000, so the loop bounds, that check and the
// items-processed figure must change together.
struct tree {
    std::string root;
    tree()
    {
        // mkdtemp rewrites the six X characters in place, so it needs a writable buffer.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qfs_bench_XXXXXX").string();
        root             = mkdtemp(tmpl.data());
        for (int d = 0; d < 100; d++) {
            const std::string dir = root + "/d" + std::to_string(d);
            std::filesystem::create_directory(dir);
            for (int f = 0; f < 100; f++)
                std::ofstream(dir + "/f" + std::to_string(f) + ".dat") << "x";
        }
    }
    ~tree() { std::filesystem::remove_all(root); }
};

// Built on the first call and shared by both benchmarks; the destructor deletes the directory at
// program exit.
tree &shared_tree()
{
    static tree t;
    return t;
}

// The callback destroys each entry it is handed; thunk points to the caller's counter.
bool count_entry(const char *, M_fs_dir_entry_t *entry, M_fs_error_t, void *thunk)
{
    ++*static_cast<size_t *>(thunk);
    M_fs_dir_entry_destroy(entry);
    return true;
}

void BM_quarnix_dir_walk(benchmark::State &state)
{
    const std::string &root = shared_tree().root;
    for (auto _ : state) {
        size_t n = 0;
        M_fs_dir_walk(root.c_str(), "*", M_FS_DIR_WALK_FILTER_FILE | M_FS_DIR_WALK_FILTER_RECURSE, count_entry, &n);
        if (n != 10000)
            state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_quarnix_dir_walk)->Unit(benchmark::kMillisecond);

void BM_std_recursive_directory_iterator(benchmark::State &state)
{
    const std::string &root = shared_tree().root;
    for (auto _ : state) {
        size_t n = 0;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
            // Without this test the 100 directories would count too, giving 10100.
            if (e.is_regular_file())
                n++;
        }
        if (n != 10000)
            state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_std_recursive_directory_iterator)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
