// 1M log lines from 4 threads to a file: throughput (lines per second, to
// the last line on disk) and the caller's 99th-percentile time per call,
// against spdlog's asynchronous logger writing to a file.
//
// *_per_txn: a log file of its own per transaction, as the device log has:
// the output is added, 60 lines come in bursts of three, and the output is
// removed with every line on disk; process CPU time per transaction
// (cpu_us_per_txn), against an spdlog asynchronous logger with a worker of
// its own made and dropped per transaction.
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
#include <time.h>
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

constexpr int kTxns         = 300;
constexpr int kBurstsPerTxn = 20;

double process_cpu_us()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The pause between bursts: the writer goes back to sleep, as between the
// device messages of a sale.
void between_bursts()
{
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

bool own_device(uint64_t, void *filter_thunk, void *msg_thunk)
{
    return filter_thunk == msg_thunk;
}

void BM_quarnix_file_per_txn(benchmark::State &state)
{
    for (auto _ : state) {
        std::string dir = std::filesystem::path(tmp_file("x")).parent_path();
        M_log_t    *log = M_log_create(M_LOG_LINE_END_UNIX, true, nullptr);
        M_log_set_tag_name(log, 1, "INFO");
        int    dev  = 0;
        auto   wall = clk::now();
        double cpu  = process_cpu_us();
        for (int t = 0; t < kTxns; t++) {
            std::string     path = dir + "/t" + std::to_string(t) + ".log";
            M_log_module_t *m    = nullptr;
            if (M_log_module_add_file(log, path.c_str(), 0, 0, 0, 0x100000, nullptr, nullptr, &m) != M_LOG_SUCCESS)
                abort();
            M_log_module_set_filter(log, m, own_device, &dev, nullptr);
            M_log_module_set_accepted_tags(log, m, 1);
            for (int b = 0; b < kBurstsPerTxn; b++) {
                M_log_printf(log, 1, &dev, "OP START (1): operation %d", b);
                M_log_printf(log, 1, &dev, "amount: %d, isdebit: NO", t * 100 + b);
                M_log_printf(log, 1, &dev, "OP START RESULT (1): SUCCESS");
                between_bursts();
            }
            M_log_module_remove(log, m); // the thread writes the rest and closes the file
        }
        M_log_destroy_blocking(log, 0);
        double secs = std::chrono::duration<double>(clk::now() - wall).count();
        state.SetIterationTime(secs);
        state.counters["cpu_us_per_txn"] = (process_cpu_us() - cpu) / kTxns;
        std::filesystem::remove_all(dir);
    }
}

void BM_spdlog_file_per_txn(benchmark::State &state)
{
    for (auto _ : state) {
        std::string dir  = std::filesystem::path(tmp_file("x")).parent_path();
        auto        wall = clk::now();
        double      cpu  = process_cpu_us();
        for (int t = 0; t < kTxns; t++) {
            std::string path = dir + "/t" + std::to_string(t) + ".log";
            auto        pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
            auto        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
            auto logger = std::make_shared<spdlog::async_logger>("txn", sink, pool, spdlog::async_overflow_policy::block);
            logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z [%l]: %v");
            logger->flush_on(spdlog::level::info); // each line handed to the system as it is taken
            for (int b = 0; b < kBurstsPerTxn; b++) {
                logger->info("OP START (1): operation {}", b);
                logger->info("amount: {}, isdebit: NO", t * 100 + b);
                logger->info("OP START RESULT (1): SUCCESS");
                between_bursts();
            }
            logger->flush();
            logger.reset();
            pool.reset(); // joins the worker after the queue is drained
            sink.reset();
        }
        double secs = std::chrono::duration<double>(clk::now() - wall).count();
        state.SetIterationTime(secs);
        state.counters["cpu_us_per_txn"] = (process_cpu_us() - cpu) / kTxns;
        std::filesystem::remove_all(dir);
    }
}

} // namespace

BENCHMARK(BM_quarnix_file)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spdlog_async_file)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spdlog_async_file_flush_each_line)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quarnix_file_per_txn)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spdlog_file_per_txn)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
