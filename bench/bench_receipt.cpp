// Receipt rendering: 10,000 plain-text receipts (customer and merchant copy)
// of a chip sale with line items. No peer: the figure is reported as is.
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <zorvane/receipt.h>

#include <benchmark/benchmark.h>

namespace {

// Builds the finished sale that both benchmarks render. The caller owns the dictionary and
// destroys it.
M_hash_dict_t *sale()
{
    // Values are text throughout, amounts and the timestamp included. The line items are a JSON
    // array in a single value, with a nested modifier, a note and a percentage discount, so those
    // rendering paths have input.
    static const char *const kv[][2] = {
        {"merch_name", "Blue Cafe"},
        {"merch_addr1", "12 Main St"},
        {"merch_phone", "555-0100"},
        {"action", "sale"},
        {"laneid", "3"},
        {"cardtype", "VISA"},
        {"rcpt_entry_mode", "C"},
        {"account", "XXXXXXXXXXXX1111"},
        {"cardholdername", "DOE/JANE"},
        {"timestamp", "1735689599"},
        {"ordernum", "A1001"},
        {"ttid", "96748596"},
        {"auth", "123456"},
        {"batch", "7"},
        {"rcpt_issuer_resp_code", "00"},
        {"rcpt_resp_code", "027"},
        {"code", "AUTH"},
        {"phard_code", "SUCCESS"},
        {"amount", "20.00"},
        {"tax", "1.50"},
        {"u_tip", "2.00"},
        {"rcpt_emv_name", "VISA CREDIT"},
        {"rcpt_emv_aid", "A0000000031010"},
        {"rcpt_emv_tvr", "0000008000"},
        {"rcpt_emv_tsi", "E800"},
        {"rcpt_emv_cvm", "pin"},
        {"u_need_signature", "true"},
        {"rcpt_custom", "table:12,server:Ann"},
        {"line_items", "[{\"name\":\"Coffee\",\"qty\":\"2\",\"price\":\"3.5\",\"type\":\"item\","
                       "\"modifiers\":[{\"name\":\"Oat milk\",\"type\":\"item\",\"price\":\"0.5\"}]},"
                       "{\"name\":\"Muffin\",\"qty\":\"1\",\"price\":\"2.25\",\"notes\":\"warmed\"},"
                       "{\"name\":\"Loyalty\",\"type\":\"discount_percent\",\"price\":\"10\"}]"},
    };
    M_hash_dict_t *d = M_hash_dict_create(64, 75, M_HASH_DICT_CASECMP);
    for (const auto &p : kv)
        M_hash_dict_insert(d, p[0], p[1]);
    return d;
}

// Renders the same sale over and over; the dictionary and the configuration are set up before
// timing starts.
void BM_receipt_plain_10000(benchmark::State &state)
{
    // Each benchmark does this itself, so either can be run alone with a filter.
    M_rcpt_init();
    M_hash_dict_t  *d   = sale();
    M_rcpt_config_t cfg = {{0, 0}, 840, 840, 1, nullptr};
    for (auto _ : state) {
        for (int i = 0; i < 10000; i++) {
            M_hash_dict_t *out = M_rcpt_generate_plain(d, &cfg, 40, "\r\n");
            benchmark::DoNotOptimize(out);
            // Freed in each round, so memory use stays flat over the 10,000 receipts and the
            // release is part of the measured cost.
            M_hash_dict_destroy(out);
        }
    }
    // An item is one generate call, so the rate reads as calls per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
    M_hash_dict_destroy(d);
}

// The same sale and loop through the other plain-text generator, which is given no line ending or
// other layout argument. The two results can be compared directly.
void BM_receipt_tessaly_10000(benchmark::State &state)
{
    M_rcpt_init();
    M_hash_dict_t  *d   = sale();
    M_rcpt_config_t cfg = {{0, 0}, 840, 840, 1, nullptr};
    for (auto _ : state) {
        for (int i = 0; i < 10000; i++) {
            M_hash_dict_t *out = M_rcpt_generate_plain_tessaly(d, &cfg);
            benchmark::DoNotOptimize(out);
            M_hash_dict_destroy(out);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
    M_hash_dict_destroy(d);
}

} // namespace

// The time shown is for a batch of 10,000: a result of 50 ms means 5 microseconds per receipt.
BENCHMARK(BM_receipt_plain_10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_receipt_tessaly_10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
