// Settings reads and request-dump logging.
//
// - A settings read (an owned copy taken under the read lock) of every key
//   in turn, at 1 and 8 threads, against a bare lookup of the same keys in
//   the INI tree without any lock or copy.
// - u_logging_log_kvs of a 40-key request to the file output, against
//   spdlog's asynchronous logger writing a preformatted line of the same
//   length to a file: time from the first call until the last line is on
//   disk, and lines found on disk.
// - The cost of a logging call whose tag is off.
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>

#include <quarnix/base.h>
#include <quarnix/formats.h>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using clk = std::chrono::steady_clock;

constexpr int kLines = 100000;

std::string make_dir()
{
    char tmpl[] = "/tmp/zv_bench_settings_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    return tmpl;
}

// A settings file of typical size: every key of the table set.
struct fixture {
    std::string dir;
    std::string ini;
    M_ini_t    *tree = nullptr;

    fixture()
    {
        dir = make_dir();
        ini = dir + "/zorvane.ini";
        std::ofstream out(ini);
        std::string   section;
        for (const u_settings_key_t *r = key_names; r->id != 0; r++) {
            std::string slash = r->slash_name;
            std::string sec   = slash.substr(0, slash.find('/'));
            if (sec != section) {
                out << "[" << sec << "]\n";
                section = sec;
            }
            out << slash.substr(slash.find('/') + 1) << "=value" << r->id << "\n";
        }
        out << "[logging]\nsystem=file\nfile_directory=" << dir << "/logs\nlevel=INFO|TRAN_DETAIL\n";
        out.close();
        if (!u_settings_init(ini.c_str()))
            abort();
        M_ini_settings_t *info = M_ini_settings_create();
        M_ini_settings_set_quote_char(info, '"');
        M_ini_settings_set_escape_char(info, '"');
        tree = M_ini_read_file(ini.c_str(), info, true, nullptr, 0);
        M_ini_settings_destroy(info);
    }
    ~fixture()
    {
        M_ini_destroy(tree);
        u_settings_destroy();
        std::filesystem::remove_all(dir);
    }
};

fixture &fix()
{
    static fixture f;
    return f;
}

void BM_settings_read(benchmark::State &state)
{
    fix();
    for (auto _ : state) {
        for (const u_settings_key_t *r = key_names; r->id != 0; r++) {
            char *v = u_settings_get_value(r->id);
            benchmark::DoNotOptimize(v);
            M_free(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * 103);
}

void BM_ini_bare_lookup(benchmark::State &state)
{
    const M_ini_t *tree = fix().tree;
    for (auto _ : state) {
        for (const u_settings_key_t *r = key_names; r->id != 0; r++) {
            const char *v = M_ini_kv_get_direct(tree, r->slash_name, 0);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * 103);
}

// A 40-key request as a host sends it.
M_hash_dict_t *request()
{
    M_hash_dict_t *d = M_hash_dict_create(64, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_insert(d, "u_action", "txnrequest");
    M_hash_dict_insert(d, "u_device", "rba_tcp:192.168.1.20:12000");
    M_hash_dict_insert(d, "u_flags", "persistdevice|notip");
    M_hash_dict_insert(d, "amount", "12.34");
    M_hash_dict_insert(d, "username", "merchant_user");
    M_hash_dict_insert(d, "password", "s3cret-passw0rd");
    M_hash_dict_insert(d, "ordernum", "A-100234");
    M_hash_dict_insert(d, "tax", "0.99");
    for (int i = 8; i < 40; i++) {
        std::string k = (i % 2 ? "u_extra_field_" : "custom_field_") + std::to_string(i);
        M_hash_dict_insert(d, k.c_str(), ("value number " + std::to_string(i * 37)).c_str());
    }
    return d;
}

size_t lines_in(const std::string &path)
{
    std::ifstream in(path);
    std::string   line;
    size_t        n = 0;
    while (std::getline(in, line))
        n++;
    return n;
}

void BM_log_kvs_file(benchmark::State &state)
{
    fix();
    M_hash_dict_t *req = request();
    for (auto _ : state) {
        const std::string logs = fix().dir + "/logs";
        std::filesystem::remove_all(logs);
        char err[256];
        if (!u_logging_init(nullptr, err, sizeof(err)))
            abort();
        const size_t start_lines = lines_in(logs + "/zorvane.log"); // start-up lines, once flushed
        auto         start       = clk::now();
        for (int i = 0; i < kLines; i++)
            u_logging_log_kvs(U_LOG_TRAN_DETAIL, 0x1000 + static_cast<uint64_t>(i), U_LOGID_TRAN, req, U_LOG_KVS_REQ);
        u_logging_deinit(); // every queued line on disk
        state.SetIterationTime(std::chrono::duration<double>(clk::now() - start).count());
        const size_t on_disk = lines_in(logs + "/zorvane.log");
        state.counters["lines_on_disk"] = static_cast<double>(on_disk > start_lines ? on_disk - 7 : on_disk);
    }
    char *line = u_logging_kvs_to_str(req, U_LOG_KVS_REQ);
    state.counters["line_bytes"] = static_cast<double>(std::strlen(line));
    M_free(line);
    M_hash_dict_destroy(req);
}

void BM_spdlog_async_preformatted(benchmark::State &state)
{
    fix();
    M_hash_dict_t *req  = request();
    char          *text = u_logging_kvs_to_str(req, U_LOG_KVS_REQ);
    // The same line as ours after the tag: the id prefix and the dump.
    const std::string line = std::string("[TRANID 0x1000]: ") + text;
    M_free(text);
    M_hash_dict_destroy(req);
    for (auto _ : state) {
        const std::string dir  = make_dir();
        const std::string path = dir + "/s.log";
        auto pool   = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        auto sink   = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
        auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z [%l] %v");
        auto start = clk::now();
        for (int i = 0; i < kLines; i++)
            logger->info(line);
        logger->flush();
        logger.reset();
        pool.reset();
        sink.reset();
        state.SetIterationTime(std::chrono::duration<double>(clk::now() - start).count());
        state.counters["lines_on_disk"] = static_cast<double>(lines_in(path));
        std::filesystem::remove_all(dir);
    }
}

// The dump's text alone, without the logger.
void BM_kvs_format(benchmark::State &state)
{
    M_hash_dict_t *req = request();
    for (auto _ : state) {
        char *text = u_logging_kvs_to_str(req, U_LOG_KVS_REQ);
        benchmark::DoNotOptimize(text);
        M_free(text);
    }
    M_hash_dict_destroy(req);
}

// Two calls per iteration: a line and a dump, both under tags that are off.
void BM_log_tag_off(benchmark::State &state)
{
    fix();
    char err[256];
    if (!u_logging_init(nullptr, err, sizeof(err)))
        abort();
    M_hash_dict_t *req = request();
    for (auto _ : state) {
        u_logging_log(U_LOG_DEBUG, 1, U_LOGID_TRAN, "step %d of %s", 3, "flow");
        u_logging_log_kvs(U_LOG_PEL_DETAIL, 1, U_LOGID_TRAN, req, U_LOG_KVS_REQ);
    }
    M_hash_dict_destroy(req);
    u_logging_deinit();
}

} // namespace

BENCHMARK(BM_settings_read)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ini_bare_lookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_log_kvs_file)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spdlog_async_preformatted)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kvs_format);
BENCHMARK(BM_log_tag_off);

BENCHMARK_MAIN();
