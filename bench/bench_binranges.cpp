// BIN range tables: loading a 100,000-range BIN CSV and 1,000,000 account
// look-ups (nine in ten inside a range, the rest between ranges), against a
// sorted std::vector of the same ranges searched with std::lower_bound; both
// sides must find the same card type for every account. Card creation from
// a chip request.
#include <zorvane/card.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Two cached inputs, the CSV text from csv() and the account strings from accounts(), feed both
// sides, so each sees the same ranges and the same look-ups. peer_load() turns the text into a
// sorted vector for peer_lookup(), while ours_load() hands a copy of it to a QZ_binranges table.
// expected() walks every account once and keeps the sum of the peer's types. Each look-up
// benchmark calls it before its timed loop, then lets check_lookups() compare the last round's sum
// with it. The chip benchmark stands apart, with a small table and one request of its own.
constexpr size_t NUM_RANGES  = 100000;
constexpr size_t NUM_LOOKUPS = 1000000;

const std::string &csv()
{
    static const std::string s = [] {
        std::string out = "binrange,product\n";
        const char *types[] = {"VISA", "MC", "AMEX", "DISC"};
        for (size_t i = 0; i < NUM_RANGES; i++) {
            // Row 0 is "300000:16:VISA,P0" and row 1 "300006:16:MC,P1". The last BIN is 300000 +
            // 99999 * 6 = 899994, so every BIN keeps six digits, which the account format below
            // relies on.
            out += std::to_string(300000 + i * 6) + ":16:" + types[i % 4] + ",P" + std::to_string(i % 7) + "\n";
        }
        return out;
    }();
    return s;
}

const std::vector<std::string> &accounts()
{
    static const std::vector<std::string> a = [] {
        // The fixed seed gives the same accounts on every run, so results of separate runs can be
        // compared.
        std::mt19937_64          rng(42);
        std::vector<std::string> v;
        v.reserve(NUM_LOOKUPS);
        for (size_t i = 0; i < NUM_LOOKUPS; i++) {
            // Nine in ten inside a range (a range holds one BIN in six),
            // the rest on a BIN between two ranges.
            const uint64_t range = rng() % NUM_RANGES;
            // BINs in the table lie six apart, so an offset of 1 to 5 falls in a gap: for range 2,
            // 300012 is inside and 300013 to 300017 are not.
            const uint64_t bin   = 300000 + range * 6 + (rng() % 10 < 9 ? 0 : 1 + rng() % 5);
            char           buf[32];
            // Six BIN digits and ten more, zero-padded, make 16 characters, the one length the
            // ranges accept.
            std::snprintf(buf, sizeof(buf), "%06llu%010llu", static_cast<unsigned long long>(bin),
                          static_cast<unsigned long long>(rng() % 10000000000ULL));
            v.emplace_back(buf);
        }
        return v;
    }();
    return a;
}

// ---- peer: sorted vector ------------------------------------------------------

struct range {
    // Both bounds are inclusive and hold ten digits, the same width as the key in peer_lookup().
    uint64_t lo;
    uint64_t hi;
    uint32_t len_min;
    uint32_t len_max;
    uint32_t type;
};

// These numbers are compared directly with what QZ_binranges_cardtype_from_account returns, so
// they must stay equal to the library's card type values. 0 is left free to mean "no range found".
uint32_t type_of(const std::string &s)
{
    if (s == "VISA")
        return 1;
    if (s == "MC")
        return 2;
    if (s == "AMEX")
        return 4;
    return 8;
}

// Reads just the layout csv() writes: a header, then "bin:length:type,product". The product after
// the comma is dropped.
std::vector<range> peer_load(const std::string &text)
{
    std::vector<range> v;
    std::istringstream in(text);
    std::string        line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        const std::string entry = line.substr(0, comma);
        const size_t c1 = entry.find(':');
        const size_t c2 = entry.find(':', c1 + 1);
        std::string  bin = entry.substr(0, c1);
        std::string  lo = bin, hi = bin;
        // Padding with 0 and 9 turns a BIN into its span of ten-digit numbers: "300006" becomes
        // 3000060000 to 3000069999.
        lo.resize(10, '0');
        hi.resize(10, '9');
        const uint32_t len = static_cast<uint32_t>(std::stoul(entry.substr(c1 + 1, c2 - c1 - 1)));
        v.push_back(range{std::stoull(lo), std::stoull(hi), len, len, type_of(entry.substr(c2 + 1))});
    }
    // The binary search in peer_lookup() needs ascending lower bounds.
    std::sort(v.begin(), v.end(), [](const range &a, const range &b) { return a.lo < b.lo; });
    return v;
}

// Returns the type of the range that holds the account's first ten digits, or 0. It tests one
// candidate only, which is enough because the ranges don't overlap.
uint32_t peer_lookup(const std::vector<range> &v, const std::string &acct)
{
    uint64_t key = 0;
    for (size_t i = 0; i < 10; i++) {
        // An account shorter than ten digits is filled up with zeros. A non-digit among the first
        // ten characters ends the search with 0.
        const char c = i < acct.size() ? acct[i] : '0';
        if (c < '0' || c > '9')
            return 0;
        key = key * 10 + static_cast<uint64_t>(c - '0');
    }
    // This finds the first range that starts above the key, so the one before it is the last that
    // starts at or below it. Key 3000131234 stops at 3000180000 and steps back to 3000120000.
    auto it = std::upper_bound(v.begin(), v.end(), key, [](uint64_t k, const range &r) { return k < r.lo; });
    // Nothing starts at or below the key, so there is no range to step back to.
    if (it == v.begin())
        return 0;
    --it;
    // The candidate may end before the key: 3000131234 lies past 3000129999, so it is in a gap.
    // The length is that of the whole account, not of the ten digits.
    if (key > it->hi || acct.size() < it->len_min || acct.size() > it->len_max)
        return 0;
    return it->type;
}

// The load takes a writable buffer, so it gets a heap copy and the shared csv() text stays
// untouched. The copy includes the closing NUL, but the length passed leaves it out. The caller
// destroys the table.
QZ_binranges *ours_load()
{
    QZ_binranges *t    = QZ_binranges_create_child(nullptr);
    const auto   &text = csv();
    char         *copy = static_cast<char *>(M_malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    QZ_binranges_add_global(t, copy, text.size(), 0, nullptr, 0);
    return t;
}

// The sum of the card types of every account, as the peer finds them, and
// whether ours finds the same type for each account (checked once).
struct reference {
    uint64_t sum    = 0;
    size_t   inside = 0;
    bool     same   = true;
};
const reference &expected()
{
    static const reference r = [] {
        reference          out;
        const auto         v = peer_load(csv());
        QZ_binranges      *t = ours_load();
        for (const auto &a : accounts()) {
            const uint32_t want = peer_lookup(v, a);
            out.sum += want;
            out.inside += want != 0 ? 1 : 0;
            // Types are compared account by account here, because two wrong types could cancel out
            // in a sum.
            out.same = out.same && QZ_binranges_cardtype_from_account(t, a.c_str(), false, nullptr) == want;
        }
        QZ_binranges_destroy(t);
        return out;
    }();
    return r;
}

void check_lookups(benchmark::State &state, uint64_t last_sum)
{
    const reference &r             = expected();
    // Should come out near 0.9, the share of accounts placed inside a range.
    state.counters["inside_share"] = static_cast<double>(r.inside) / NUM_LOOKUPS;
    if (!r.same || last_sum != r.sum)
        state.SkipWithError("the two sides found different card types");
}

// ---- benchmarks ------------------------------------------------------------------

void BM_ours_load_global_csv(benchmark::State &state)
{
    const std::string &text = csv();
    for (auto _ : state) {
        QZ_binranges *t    = QZ_binranges_create_child(nullptr);
        char         *copy = static_cast<char *>(M_malloc(text.size() + 1));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        if (!QZ_binranges_add_global(t, copy, text.size(), 0, nullptr, 0))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(t);
        // Freeing the table is part of the timed round, as is freeing the vector on the peer's
        // side.
        QZ_binranges_destroy(t);
    }
}

void BM_peer_load_sorted_vector(benchmark::State &state)
{
    const std::string &text = csv();
    for (auto _ : state) {
        auto v = peer_load(text);
        benchmark::DoNotOptimize(v);
    }
}

void BM_ours_lookup_1M(benchmark::State &state)
{
    const auto   &acc = accounts();
    QZ_binranges *t   = ours_load();
    // The first call does a full pass on both sides. Making it here keeps that work out of the
    // timed loop.
    expected();
    uint64_t last = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const auto &a : acc)
            sum += QZ_binranges_cardtype_from_account(t, a.c_str(), false, nullptr);
        benchmark::DoNotOptimize(sum);
        last = sum;
    }
    check_lookups(state, last);
    QZ_binranges_destroy(t);
}

void BM_peer_lower_bound_1M(benchmark::State &state)
{
    const auto &acc = accounts();
    const auto  v   = peer_load(csv());
    expected();
    uint64_t last = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const auto &a : acc)
            sum += peer_lookup(v, a);
        benchmark::DoNotOptimize(sum);
        last = sum;
    }
    check_lookups(state, last);
}

// Builds one hex TLV with a one-byte length: tlv("5F2D", "656E") gives "5F2D02656E". The value
// needs an even number of hex digits and must stay below 128 bytes, where BER-TLV changes to a
// longer length form.
std::string tlv(const char *tag, const std::string &hex)
{
    char len[8];
    std::snprintf(len, sizeof(len), "%02X", static_cast<unsigned>(hex.size() / 2));
    return std::string(tag) + len + hex;
}

void BM_ours_card_create_chip(benchmark::State &state)
{
    QZ_binranges *t = nullptr;
    QZ_binranges_create(&t, "4::VISA;51-55:16:MC", nullptr,
                        "id,cardtype,display_name\nA000000003,VISA,Visa\nA000000004,MC,Mastercard\n", nullptr, 0);
    const std::string icc = tlv("4F", "A0000000031010") + tlv("57", "4761739001010119D30122010000000000000F") +
                            tlv("5F20", "444F452F4A4F484E") + tlv("5F2D", "656E") + tlv("95", "0000008000") +
                            tlv("9B", "E800") + tlv("9F26", "0123456789ABCDEF") + tlv("9F27", "80") +
                            tlv("9F10", "06010A03A0000000") + tlv("9F34", "1E0300") + tlv("9F39", "05") +
                            tlv("9F02", "000000001000") + tlv("5F2A", "0840") + tlv("9F1A", "0840") +
                            tlv("9A", "261214") + tlv("9C", "00") + tlv("9F37", "A1B2C3D4") + tlv("82", "1C00");
    M_hash_dict_t *req = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(req, "icc", icc.c_str());
    // Table and request are built once and reused, so a round covers only creating and destroying
    // the card.
    for (auto _ : state) {
        QZ_card *card = nullptr;
        if (QZ_card_create(&card, t, req, nullptr, nullptr, 0) != QZ_CARD_SUCCESS)
            state.SkipWithError("card failed");
        benchmark::DoNotOptimize(card);
        QZ_card_destroy(card);
    }
    M_hash_dict_destroy(req);
    QZ_binranges_destroy(t);
}

} // namespace

BENCHMARK(BM_ours_load_global_csv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_peer_load_sorted_vector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ours_lookup_1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_peer_lower_bound_1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ours_card_create_chip)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
