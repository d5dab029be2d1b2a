// String dictionary against std::unordered_map<std::string, std::string>
// with a hand-written serialiser of the same text form, on a 30-field
// payment request: insert, look up and serialise.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Supplies one fixed request of 30 distinct fields that feeds both containers. dict_build and
// std_build load it, the get benchmarks look up each key, and the serialize benchmarks turn the
// result into text. Insert and request benchmarks build a new container per iteration, while get
// and serialize build one before the timed loop. Some values hold quotes, delimiters or edge
// spaces, so serialising takes the quoted paths as well as the plain one.
const std::vector<std::pair<std::string, std::string>> &fields()
{
    static const std::vector<std::pair<std::string, std::string>> f = {
        {"action", "sale"},          {"amount", "12.00"},         {"tax", "0.96"},
        {"tip", "2.00"},             {"cashback", "0.00"},        {"currency", "840"},
        {"ordernum", "A1000234"},    {"username", "merchant01"},  {"password", "*"},
        {"ptrannum", "99817"},       {"cardtype", "VISA"},        {"entrymode", "EMV"},
        {"trackdata", "4111111111111111=2512101"},                {"exp", "1225"},
        {"cv", "123"},               {"zip", "32801"},            {"street", "123 Main St"},
        {"descmerch", "Cafe \"Blue\" ; Co"},                      {"custref", "ref=42"},
        {"clerk", "7"},              {"stationid", "POS-03"},     {"laneid", "3"},
        {"timeout", "30"},           {"bdate", "2026-12-14"},     {"edate", "2026-12-15"},
        {"shipzip", "32801"},        {"comments", "leave at door"},
        {"devicetype", "ingenico"},  {"deviceserial", "SN0001234"},
        {"macro", "  padded  "},
    };
    return f;
}

// ---- ours ---------------------------------------------------------------------

M_hash_dict_t *dict_build(size_t hint = 16)
{
    // The caller owns the returned dictionary and must destroy it. With the default hint, the
    // insert, get and serialize benchmarks use the same starting size as BM_Dict_Request/16.
    M_hash_dict_t *d = M_hash_dict_create(hint, 75, M_HASH_DICT_NONE);
    for (const auto &[k, v] : fields())
        M_hash_dict_insert(d, k.c_str(), v.c_str());
    return d;
}

void BM_Dict_Insert(benchmark::State &state)
{
    for (auto _ : state) {
        M_hash_dict_t *d = dict_build();
        benchmark::DoNotOptimize(d);
        // Destruction is inside the timed loop, which matches BM_Std_Insert, where the map is
        // destroyed at the end of each iteration.
        M_hash_dict_destroy(d);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fields().size()));
}

void BM_Dict_Get(benchmark::State &state)
{
    M_hash_dict_t *d = dict_build();
    for (auto _ : state) {
        // Keys go in as C strings here, whereas the std lookup receives the std::string, which
        // already knows its length.
        for (const auto &[k, v] : fields())
            benchmark::DoNotOptimize(M_hash_dict_get_direct(d, k.c_str()));
    }
    M_hash_dict_destroy(d);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fields().size()));
}

void BM_Dict_Serialize(benchmark::State &state)
{
    M_hash_dict_t *d = dict_build();
    for (auto _ : state) {
        // The separator, assignment, quote and escape characters must stay the same as those in
        // std_serialize, or the two would no longer do equal work. The returned text is allocated
        // anew each time and released with M_free.
        char *s = M_hash_dict_serialize(d, ';', '=', '"', '\\', 0);
        benchmark::DoNotOptimize(s);
        M_free(s);
    }
    M_hash_dict_destroy(d);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fields().size()));
}

// state.range(0): size hint (16: grows twice for 30 fields; 64: no growth)
void BM_Dict_Request(benchmark::State &state)
{
    for (auto _ : state) {
        M_hash_dict_t *d = dict_build(static_cast<size_t>(state.range(0)));
        for (const auto &[k, v] : fields())
            benchmark::DoNotOptimize(M_hash_dict_get_direct(d, k.c_str()));
        char *s = M_hash_dict_serialize(d, ';', '=', '"', '\\', 0);
        benchmark::DoNotOptimize(s);
        M_free(s);
        M_hash_dict_destroy(d);
    }
    // Counts each field once per iteration, although it is inserted, looked up and serialised, so
    // the rate is for whole requests and not comparable with the single-step benchmarks.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fields().size()));
}

// ---- peer: std::unordered_map and a hand-written serialiser ---------------------

using StdDict = std::unordered_map<std::string, std::string>;

StdDict std_build(size_t reserve = 0)
{
    StdDict d;
    // Zero leaves the map at its default size, so rehashing during the inserts is part of the
    // cost.
    if (reserve != 0)
        d.reserve(reserve);
    for (const auto &[k, v] : fields())
        d[k] = v;
    return d;
}

// Same text form: key=value; with values quoted when they hold a delimiter,
// begin or end with white space or are empty, and quote/escape bytes escaped.
std::string std_serialize(const StdDict &d)
{
    std::string out;
    // Fields come out in the map's own iteration order, not in the order of fields().
    for (const auto &[k, v] : d) {
        out += k;
        out += '=';
        // A value that needs escaping is also quoted. For example, Cafe "Blue" ; Co becomes "Cafe
        // \"Blue\" ; Co", while ref=42 is only quoted because of its equals sign. Spaces inside a
        // value do not matter, so leave at door stays bare.
        bool escape = v.find_first_of("\"\\") != std::string::npos;
        bool quote  = escape || v.empty() || v.front() == ' ' || v.back() == ' ' ||
                     v.find_first_of(";=") != std::string::npos;
        if (!quote) {
            out += v;
        } else {
            out += '"';
            // Without quote or escape bytes the value is appended in one piece; the loop over
            // single characters is only for values that have them.
            if (!escape) {
                out += v;
            } else {
                for (char c : v) {
                    if (c == '"' || c == '\\')
                        out += '\\';
                    out += c;
                }
            }
            out += '"';
        }
        out += ';';
    }
    return out;
}

void BM_Std_Insert(benchmark::State &state)
{
    for (auto _ : state) {
        StdDict d = std_build();
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fields().size()));
}

void BM_Std_Get(benchmark::State &state)
{
    StdDict d = std_build();
    for (auto _ : state) {
        for (const auto &[k, v] : fields()) {
            auto it = d.find(k);
            // The iterator is dereferenced unchecked, which relies on std_build having inserted
            // every key of fields().
            benchmark::DoNotOptimize(it->second.c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fields().size()));
}

void BM_Std_Serialize(benchmark::State &state)
{
    StdDict d = std_build();
    for (auto _ : state) {
        std::string s = std_serialize(d);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fields().size()));
}

// state.range(0): 16 grows as the map likes; 64 reserves room for every field first
void BM_Std_Request(benchmark::State &state)
{
    for (auto _ : state) {
        // The argument only selects a mode: 64 reserves for the 30 fields, not for 64, and any
        // other value reserves nothing.
        StdDict d = std_build(state.range(0) == 64 ? fields().size() : 0);
        for (const auto &[k, v] : fields()) {
            auto it = d.find(k);
            benchmark::DoNotOptimize(it->second.c_str());
        }
        std::string s = std_serialize(d);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fields().size()));
}

} // namespace

BENCHMARK(BM_Dict_Insert);
BENCHMARK(BM_Std_Insert);
BENCHMARK(BM_Dict_Get);
BENCHMARK(BM_Std_Get);
BENCHMARK(BM_Dict_Serialize);
BENCHMARK(BM_Std_Serialize);
// Both request benchmarks take the same arguments so that their result rows pair up.
BENCHMARK(BM_Dict_Request)->Arg(16)->Arg(64);
BENCHMARK(BM_Std_Request)->Arg(16)->Arg(64);

BENCHMARK_MAIN();
