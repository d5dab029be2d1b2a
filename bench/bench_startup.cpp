// Start of the library through the exported calls.
//
// - zorvane_initialize on a first installation (the shipped settings and
//   150 CA files laid out in a new working directory) and on a later start
//   (versioncode.txt current: nothing copied). Start-up itself runs once per
//   process, in the first iteration; later iterations measure what every
//   start of the host costs.
// - A version request through zorvane_run_trans (thread per call, the
//   request checked and answered).
// - Host dictionaries of many keys: 300,000 keys set in no particular order
//   (as a host fills a request, and as the library fills an answer from its
//   hash table) and read back whole; and a request of that many keys through
//   zorvane_run_trans.
#include <zorvane/zorvane.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_root;

void make_bundle()
{
    char tmpl[] = "/tmp/zv_bench_startup_XXXXXX";
    g_root      = mkdtemp(tmpl);
    fs::create_directories(g_root / "bundle" / "Zorvane" / "caroots");
    std::ofstream(g_root / "bundle" / "Zorvane" / "zorvane.ini")
        << "[payment_server]\nhost=127.0.0.1\nport=8665\n[logging]\nsystem=console\nlevel=CRIT\n";
    const std::string pem(1400, 'A');
    for (int i = 0; i < 150; i++)
        std::ofstream(g_root / "bundle" / "Zorvane" / "caroots" / ("ca" + std::to_string(i) + ".pem")) << pem;
    zorvane_set_bundle_dir((g_root / "bundle").c_str());
}

void BM_InitializeFirstInstallation(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path home = g_root / ("cold" + std::to_string(n++));
        setenv("HOME", home.c_str(), 1);
        state.ResumeTiming();
        if (!zorvane_initialize())
            state.SkipWithError("initialize failed");
        state.PauseTiming();
        fs::remove_all(home / "Library" / "Application Support" / "Zorvane" / "caroots");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InitializeFirstInstallation)->Unit(benchmark::kMicrosecond);

void BM_InitializeLaterStart(benchmark::State &state)
{
    setenv("HOME", (g_root / "warm").c_str(), 1);
    zorvane_initialize();
    for (auto _ : state) {
        if (!zorvane_initialize())
            state.SkipWithError("initialize failed");
    }
}
BENCHMARK(BM_InitializeLaterStart)->Unit(benchmark::kMicrosecond);

void BM_VersionRequest(benchmark::State &state)
{
    zv_dict_t *req = zv_dict_create();
    zv_dict_set_string(req, "u_action", "version");
    for (auto _ : state) {
        zv_dict_t *a = zorvane_run_trans(req);
        benchmark::DoNotOptimize(a);
        zv_dict_destroy(a);
    }
    zv_dict_destroy(req);
}
BENCHMARK(BM_VersionRequest)->Unit(benchmark::kMicrosecond);

std::vector<std::string> shuffled_keys(size_t n)
{
    std::vector<std::string> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; i++)
        keys.push_back("key" + std::to_string(i * 7919 % 1000003));
    std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
    return keys;
}

void BM_HostDictManyKeys(benchmark::State &state)
{
    const std::vector<std::string> keys = shuffled_keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        zv_dict_t *d = zv_dict_create();
        for (const std::string &k : keys)
            zv_dict_set_string(d, k.c_str(), "value");
        size_t sum = 0;
        for (size_t i = 0; i < zv_dict_len(d); i++)
            sum += zv_dict_key_at(d, i)[0];
        benchmark::DoNotOptimize(sum);
        zv_dict_destroy(d);
    }
}
BENCHMARK(BM_HostDictManyKeys)->Arg(25000)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_RequestManyKeys(benchmark::State &state)
{
    const std::vector<std::string> keys = shuffled_keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        zv_dict_t *req = zv_dict_create();
        for (const std::string &k : keys)
            zv_dict_set_string(req, k.c_str(), "value");
        zv_dict_set_string(req, "u_action", "version");
        zv_dict_t *a = zorvane_run_trans(req);
        if (a == nullptr)
            state.SkipWithError("no answer");
        zv_dict_destroy(a);
        zv_dict_destroy(req);
    }
}
BENCHMARK(BM_RequestManyKeys)->Arg(300000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    make_bundle();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_root, ec);
    std::_Exit(0); // the library runs until the process ends
}
