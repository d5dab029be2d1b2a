// CSV against libcsv: parse of a 1M-row BIN-range file.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_csv.h>

#include <benchmark/benchmark.h>
#include <csv.h>

#include <cstdio>
#include <string>

namespace {

// The text is built on the first call and kept for the life of the process, so both benchmarks
// parse the same bytes and later calls cost nothing.
const std::string &bin_file()
{
    static const std::string text = [] {
        std::string s = "bin_low,bin_high,card_type,issuer,pan_len,flags\r\n";
        char        tmp[256];
        for (int i = 0; i < 1000000; i++) {
            // Row i covers ten numbers: i = 0 gives 400000000 to 400000009, and i = 999999 gives
            // 409999990 to 409999999, still nine digits. The comma in the VISA-style bank name
            // sits inside quotes and must not split the field.
            std::snprintf(tmp, sizeof(tmp), "%09d,%09d,%s,\"%s %d\",%d,%d\r\n", 400000000 + i * 10,
                          400000000 + i * 10 + 9, i % 3 ? "VISA" : "MC", i % 5 ? "Bank, N.A." : "Credit \"Union\"",
                          i % 300, 16 + i % 4, i % 2);
            s += tmp;
        }
        return s;
    }();
    return text;
}

void BM_csv_parse_quarnix(benchmark::State &state)
{
    const std::string &text = bin_file();
    for (auto _ : state) {
        M_csv_t *csv = M_csv_parse(text.data(), text.size(), ',', '"', 0);
        if (M_csv_get_numrows(csv) != 1000000)
            state.SkipWithError("wrong row count");
        // Rows count from 0 after the header, so 999999 is the last one; column 3 is the issuer.
        benchmark::DoNotOptimize(M_csv_get_cellbynum(csv, 999999, 3));
        M_csv_destroy(csv);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

struct counts {
    size_t fields = 0;
    size_t rows   = 0;
};

// The callbacks only count and keep no cell, while M_csv_parse builds a table that can be read by
// row and column.
void on_field(void *, size_t, void *d)
{
    static_cast<counts *>(d)->fields++;
}

void on_row(int, void *d)
{
    static_cast<counts *>(d)->rows++;
}

void BM_csv_parse_libcsv(benchmark::State &state)
{
    const std::string &text = bin_file();
    for (auto _ : state) {
        csv_parser p;
        csv_init(&p, CSV_APPEND_NULL);
        counts c;
        csv_parse(&p, text.data(), text.size(), on_field, on_row, &c);
        csv_fini(&p, on_field, on_row, &c);
        csv_free(&p);
        // libcsv hands over the header line as a row too, hence one more than the 1000000 data
        // rows.
        if (c.rows != 1000001)
            state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(BM_csv_parse_quarnix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_csv_parse_libcsv)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // The input is built before any timing starts.
    (void)bin_file();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
