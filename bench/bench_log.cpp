// 1M log lines from 4 threads to a file: throughput (lines per second, to
// the last line on disk) and the caller's 99th-percentile time per call,
// against spdlog's asynchronous logger writing to a file.
#include <quarnix/log.h>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr int    kThreads = 4;
constexpr int    kLines   = 1000000;
constexpr int    kPerThr  = kLines / kThreads;
using clk                 = std::chrono::steady_clock;

std::string tmp_file(const char *name)
{
    char tmpl[] = "/tmp/quarnix_bench_log_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    return std::string(tmpl) + "/" + name;
}

// Runs the producers; returns the per-call times in nanoseconds.
template <typename F>
std::vector<int64_t> produce(F &&log_one)
{
    std::vector<std::vector<int64_t>> lat(kThreads);
    std::vector<std::thread>          ths;
    for (int t = 0; t < kThreads; t++) {
        ths.emplace_back([&, t] {
            auto &v = lat[static_cast<size_t>(t)];
            v.reserve(kPerThr);
            for (int i = 0; i < kPerThr; i++) {
                auto a = clk::now();
                log_one(t, i);
                v.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now() - a).count());
            }
        });
    }
    for (auto &th : ths)
        th.join();
    std::vector<int64_t> all;
    for (auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    return all;
}

void report(benchmark::State &state, double secs, std::vector<int64_t> &lat)
{
    state.SetIterationTime(secs);
    std::nth_element(lat.begin(), lat.begin() + static_cast<long>(lat.size() * 99 / 100), lat.end());
    state.counters["lines_per_s"] = kLines / secs;
    state.counters["p99_ns"]      = static_cast<double>(lat[lat.size() * 99 / 100]);
}

void BM_quarnix_file(benchmark::State &state)
{
    for (auto _ : state) {
        std::string path = tmp_file("q.log");
        M_log_t    *log  = M_log_create(M_LOG_LINE_END_UNIX, true, nullptr);
        M_log_set_tag_name(log, 1, "INFO");
        M_log_module_t *m = nullptr;
        if (M_log_module_add_file(log, path.c_str(), 1, 0, 0, 256u << 20, nullptr, nullptr, &m) != M_LOG_SUCCESS)
            abort();
        M_log_module_set_accepted_tags(log, m, 1);
        auto start = clk::now();
        auto lat   = produce([log](int t, int i) {
            M_log_printf(log, 1, nullptr, "thread %d transaction %d approved amount %d", t, i, i * 7);
        });
        M_log_destroy_blocking(log, 0); // every line on disk
        double secs = std::chrono::duration<double>(clk::now() - start).count();
        report(state, secs, lat);
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    }
}

// flush_each_line: every line handed to the system as it is written, as the
// quarnix file output does (one write per line, nothing held in a user-space
// buffer).
void spdlog_run(benchmark::State &state, bool flush_each_line)
{
    for (auto _ : state) {
        std::string path = tmp_file("s.log");
        auto        pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        auto        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
        auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z [%l]: %v");
        if (flush_each_line)
            logger->flush_on(spdlog::level::info);
        auto start = clk::now();
        auto lat   = produce([&logger](int t, int i) {
            logger->info("thread {} transaction {} approved amount {}", t, i, i * 7);
        });
        logger->flush();
        logger.reset();
        pool.reset(); // joins the worker after the queue is drained
        sink.reset();
        double secs = std::chrono::duration<double>(clk::now() - start).count();
        report(state, secs, lat);
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    }
}

void BM_spdlog_async_file(benchmark::State &state)
{
    spdlog_run(state, false);
}

void BM_spdlog_async_file_flush_each_line(benchmark::State &state)
{
    spdlog_run(state, true);
}

} // namespace

BENCHMARK(BM_quarnix_file)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spdlog_async_file)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spdlog_async_file_flush_each_line)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
