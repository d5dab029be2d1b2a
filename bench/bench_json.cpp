// JSON against nlohmann::json and RapidJSON: parse and write of a 5 MB
// document of nested objects with decimal amounts, and a walk by name over
// the members of one object of 300,000 (as a request reader takes them).
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_json.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Transactions with merchant data, line items and amounts, about 5 MB.
const std::string &document()
{
    // Built once and then shared by the parse and write benchmarks, so all three libraries get the
    // same bytes.
    static const std::string doc = [] {
        std::string s = "{\"batch\":\"B-2026-12-14\",\"transactions\":[";
        char        tmp[512];
        // The size ends the loop, not a count, so the text passes 5 MB by part of one transaction
        // at most, plus the closing brackets.
        for (int i = 0; s.size() < 5 * 1024 * 1024; i++) {
            if (i > 0)
                s += ',';
            // All values follow from i, so every run has the same text. For i = 123 the amount is
            // 123.23, the tax 3.61 and the tip 0.69; %02d keeps two digits after the point. The
            // escaped quotes in the name make the parsers unescape and the writers escape.
            std::snprintf(tmp, sizeof(tmp),
                          "{\"id\":%d,\"ttid\":\"%08d\",\"merchant\":{\"name\":\"Cafe \\\"Blue\\\" %d\",\"mid\":\"%06d\","
                          "\"lane\":%d},\"amount\":%d.%02d,\"tax\":%d.%02d,\"tip\":0.%02d,\"approved\":%s,"
                          "\"note\":null,\"items\":[",
                          i, 10000000 + i, i % 100, i % 997, i % 8, i % 500, i % 100, i % 40, (i * 7) % 100,
                          (i * 3) % 100, i % 9 ? "true" : "false");
            s += tmp;
            for (int k = 0; k < 3; k++) {
                // The comma goes before every item but the first. The cents are i * k modulo 100,
                // so the first item's price always ends in .00.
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
        // Freeing the tree is part of the timed pass, as it is for the other two libraries, whose
        // documents are destroyed at the end of each pass.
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
        // A new document for each pass, so no memory is carried over from the one before.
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
    // Parsed once before the loop, so only the writing is timed; the tree is destroyed after it.
    M_json_node_t     *n   = M_json_read(doc.data(), doc.size(), 0, nullptr, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        size_t len = 0;
        char  *out = M_json_write(n, 0, &len);
        benchmark::DoNotOptimize(out);
        M_free(out);
    }
    M_json_node_destroy(n);
    // All three writers count the size of the input document, not of their own output, so their
    // rates share one base.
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
        // Buffer and writer are made anew on each pass, as the other two writers also produce a
        // new text each time.
        rapidjson::StringBuffer                    sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        d.Accept(w);
        benchmark::DoNotOptimize(sb.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// One object of 300,000 string members inside a request envelope.
constexpr int WIDE_MEMBERS = 300000;

const std::string &wide_document()
{
    static const std::string doc = [] {
        std::string s = "{\"PaymentTrans\":{\"1\":{";
        char        tmp[64];
        for (int i = 0; i < WIDE_MEMBERS; i++) {
            // Each generated member ends in a comma, which is valid because u_action always
            // follows as the last one.
            std::snprintf(tmp, sizeof(tmp), "\"k%d\":\"v%d\",", i, i);
            s += tmp;
        }
        // Adds one more member, so the object has 300,001; the walks therefore check against
        // WIDE_MEMBERS + 1. The three braces close the member object, "PaymentTrans" and the root.
        s += "\"u_action\":\"ping\"}}}";
        return s;
    }();
    return doc;
}

// Every member looked up by its name, in the object's order: the list of
// names, then one lookup each.
void BM_json_walk_by_name_quarnix(benchmark::State &state)
{
    const std::string &doc  = wide_document();
    M_json_node_t     *root = M_json_read(doc.data(), doc.size(), 0, nullptr, nullptr, nullptr, nullptr);
    // obj is a part of the tree under root, so root is destroyed only after the loop.
    const M_json_node_t *obj =
        M_json_object_value(M_json_object_value(root, "PaymentTrans"), "1");
    for (auto _ : state) {
        // Collecting the names is timed together with the lookups, here and in the other two
        // walks.
        M_list_str_t *keys = M_json_object_keys(obj);
        size_t        n    = M_list_str_len(keys);
        size_t        hits = 0;
        for (size_t i = 0; i < n; i++)
            hits += M_json_object_value(obj, M_list_str_at(keys, i)) != nullptr;
        M_list_str_destroy(keys);
        // Each name came from the object itself, so every lookup has to hit; a smaller count stops
        // the benchmark with an error.
        if (hits != WIDE_MEMBERS + 1)
            state.SkipWithError("lookup missed");
    }
    M_json_node_destroy(root);
    state.SetItemsProcessed(state.iterations() * (WIDE_MEMBERS + 1));
}

void BM_json_walk_by_name_nlohmann(benchmark::State &state)
{
    // On a const document, operator[] only looks up and never inserts, so both names must be
    // there.
    const nlohmann::json  root = nlohmann::json::parse(wide_document());
    const nlohmann::json &obj  = root["PaymentTrans"]["1"];
    for (auto _ : state) {
        std::vector<std::string> keys;
        keys.reserve(obj.size());
        // nlohmann::json keeps members in a std::map by default, so the names come out sorted (k0,
        // k1, k10) and not in the order of the text, and each lookup is a tree search.
        for (const auto &m : obj.items())
            keys.push_back(m.key());
        size_t hits = 0;
        for (const auto &k : keys)
            hits += obj.find(k) != obj.end();
        if (hits != WIDE_MEMBERS + 1)
            state.SkipWithError("lookup missed");
    }
    state.SetItemsProcessed(state.iterations() * (WIDE_MEMBERS + 1));
}

// FindMember searches an object's members in order.
void BM_json_walk_by_name_rapidjson(benchmark::State &state)
{
    const std::string  &doc = wide_document();
    rapidjson::Document root;
    root.Parse(doc.data(), doc.size());
    const rapidjson::Value &obj = root["PaymentTrans"]["1"];
    for (auto _ : state) {
        std::vector<std::string> keys;
        keys.reserve(obj.MemberCount());
        // The names are copied with their lengths into strings, to match the list of names in the
        // other walks.
        for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m)
            keys.emplace_back(m->name.GetString(), m->name.GetStringLength());
        size_t hits = 0;
        // StringRef wraps the name without copying it. Finding the member at position i takes
        // about i comparisons, so one pass over 300,001 members makes roughly 45 billion, and the
        // time grows with the square of the count.
        for (const auto &k : keys)
            hits += obj.FindMember(rapidjson::StringRef(k.data(), k.size())) != obj.MemberEnd();
        if (hits != WIDE_MEMBERS + 1)
            state.SkipWithError("lookup missed");
    }
    state.SetItemsProcessed(state.iterations() * (WIDE_MEMBERS + 1));
}

} // namespace

// A pass here handles megabytes or hundreds of thousands of lookups, so the times are shown in
// milliseconds.
BENCHMARK(BM_json_parse_quarnix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_parse_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_parse_rapidjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_write_quarnix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_write_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_write_rapidjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_walk_by_name_quarnix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_walk_by_name_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_walk_by_name_rapidjson)->Unit(benchmark::kMillisecond);

// Stands in for BENCHMARK_MAIN so that the two static texts can be filled first; otherwise the
// first benchmark to use one would build it.
int main(int argc, char **argv)
{
    // The inputs are built before any timing starts.
    (void)document();
    (void)wide_document();
    // Takes the flags it knows out of argv, so whatever is left is unrecognised and ends the
    // program with 1 before any benchmark runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
