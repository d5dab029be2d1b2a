// INI: reading a 10,000-key file against inih (which calls back per line and
// builds nothing), and writing the document back out.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_ini.h>

#include <benchmark/benchmark.h>
#include <ini.h>

#include <string>

namespace {

// Built once, on the first call, and shared by the three benchmarks. A hundred sections of a
// hundred keys make the 10,000 keys.
const std::string &ini_text()
{
    static const std::string text = [] {
        std::string t = "# generated settings file\n\n";
        for (int s = 0; s < 100; s++) {
            t += "[section_" + std::to_string(s) + "]\n";
            t += "# keys of section " + std::to_string(s) + "\n";
            for (int k = 0; k < 100; k++) {
                // The values count on across sections: key_7 of section_3 is "value 307".
                t += "key_" + std::to_string(k) + " = value " + std::to_string(s * 100 + k);
                // Every tenth key gets a trailing comment, ten per section and 1,000 in all.
                if (k % 10 == 0)
                    t += " # note";
                t += "\n";
            }
            t += "\n";
        }
        return t;
    }();
    return text;
}

// One settings object serves both reading and writing; it is made on the first call and kept for
// the rest of the run.
M_ini_settings_t *settings()
{
    static M_ini_settings_t *s = [] {
        M_ini_settings_t *st = M_ini_settings_create();
        M_ini_settings_set_quote_char(st, '"');
        M_ini_settings_set_escape_char(st, '\\');
        // Asks for spaces around the delimiter and the comment character, the style ini_text uses.
        M_ini_settings_set_padding(st, M_INI_PADDING_BEFORE_KV_DELIM | M_INI_PADDING_AFTER_KV_DELIM |
                                           M_INI_PADDING_BEFORE_COMMENT_CHAR | M_INI_PADDING_AFTER_COMMENT_CHAR);
        return st;
    }();
    return s;
}

void BM_ini_read_quarnix(benchmark::State &state)
{
    const std::string &t = ini_text();
    for (auto _ : state) {
        M_ini_t *ini = M_ini_read(t.c_str(), settings(), false, NULL);
        benchmark::DoNotOptimize(ini);
        M_ini_destroy(ini);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ini_read_quarnix);

// The count gives the parser's callbacks a visible result. inih takes a nonzero return as success;
// 0 would report an error for the line.
int count_handler(void *user, const char *, const char *, const char *)
{
    ++*static_cast<size_t *>(user);
    return 1;
}

void BM_ini_read_inih(benchmark::State &state)
{
    const std::string &t = ini_text();
    for (auto _ : state) {
        size_t n = 0;
        ini_parse_string(t.c_str(), count_handler, &n);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ini_read_inih);

void BM_ini_write_quarnix(benchmark::State &state)
{
    const std::string &t   = ini_text();
    // The document is read once outside the loop, so only the writing is timed.
    M_ini_t           *ini = M_ini_read(t.c_str(), settings(), false, NULL);
    for (auto _ : state) {
        char *out = M_ini_write(ini, settings());
        benchmark::DoNotOptimize(out);
        M_free(out);
    }
    M_ini_destroy(ini);
    // The rate is based on the size of the text read, not on that of the text written.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ini_write_quarnix);

} // namespace

BENCHMARK_MAIN();
