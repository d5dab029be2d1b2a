// JSON against nlohmann::json and RapidJSON: parse and write of a 5 MB
// document of nested objects with decimal amounts.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_json.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>

namespace {

// Transactions with merchant data, line items and amounts, about 5 MB.
const std::string &document()
{
    static const std::string doc = [] {
        std::string s = "{\"batch\":\"B-2026-12-14\",\"transactions\":[";
        char        tmp[512];
        for (int i = 0; s.size() < 5 * 1024 * 1024; i++) {
            if (i > 0)
                s += ',';
            std::snprintf(tmp, sizeof(tmp),
                          "{\"id\":%d,\"ttid\":\"%08d\",\"merchant\":{\"name\":\"Cafe \\\"Blue\\\" %d\",\"mid\":\"%06d\","
                          "\"lane\":%d},\"amount\":%d.%02d,\"tax\":%d.%02d,\"tip\":0.%02d,\"approved\":%s,"
                          "\"note\":null,\"items\":[",
                          i, 10000000 + i, i % 100, i % 997, i % 8, i % 500, i % 100, i % 40, (i * 7) % 100,
                          (i * 3) % 100, i % 9 ? "true" : "false");
            s += tmp;
            for (int k = 0; k < 3; k++) {
                std::snprintf(tmp, sizeof(tmp), "%s{\"sku\":\"SKU-%04d\",\"qty\":%d,\"price\":%d.%02d}",
                              k ? "," : "", (i + k) % 9999, k + 1, (i + k) % 50, (i * k) % 100);
                s += tmp;
            }
            s += "]}";
        }
        s += "]}";
        return s;
    }();
    return doc;
}

void BM_json_parse_quarnix(benchmark::State &state)
{
    const std::string &doc = document();
    for (auto _ : state) {
        M_json_node_t *n = M_json_read(doc.data(), doc.size(), 0, nullptr, nullptr, nullptr, nullptr);
        if (n == nullptr)
            state.SkipWithError("parse failed");
        M_json_node_destroy(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_json_parse_nlohmann(benchmark::State &state)
{
    const std::string &doc = document();
    for (auto _ : state) {
        nlohmann::json j = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_json_parse_rapidjson(benchmark::State &state)
{
    const std::string &doc = document();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(doc.data(), doc.size());
        if (d.HasParseError())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_json_write_quarnix(benchmark::State &state)
{
    const std::string &doc = document();
    M_json_node_t     *n   = M_json_read(doc.data(), doc.size(), 0, nullptr, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        size_t len = 0;
        char  *out = M_json_write(n, 0, &len);
        benchmark::DoNotOptimize(out);
        M_free(out);
    }
    M_json_node_destroy(n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_json_write_nlohmann(benchmark::State &state)
{
    const std::string &doc = document();
    nlohmann::json     j   = nlohmann::json::parse(doc);
    for (auto _ : state) {
        std::string out = j.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_json_write_rapidjson(benchmark::State &state)
{
    const std::string  &doc = document();
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    for (auto _ : state) {
        rapidjson::StringBuffer                    sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        d.Accept(w);
        benchmark::DoNotOptimize(sb.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

} // namespace

BENCHMARK(BM_json_parse_quarnix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_parse_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_parse_rapidjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_write_quarnix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_write_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_write_rapidjson)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // The input is built before any timing starts.
    (void)document();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
