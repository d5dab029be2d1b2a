// Regular expressions: compiling and whole-value checking of typical request
// validator patterns (amounts, account numbers, flag lists) against RE2,
// PCRE2 and std::regex, plus search over long subjects with patterns that
// make backtracking matchers blow up ("(a|aa)*b", "(x+x+)+y") at two sizes
// to show that matching time grows linearly with the subject.
#include <benchmark/benchmark.h>

#include <quarnix/text/m_re.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#ifdef HAVE_RE2
#  include <re2/re2.h>
#endif
#ifdef HAVE_LIBPCRE2_8
// Must come before the include: the header uses it to map the generic pcre2_ names to the 8-bit
// library.
#  define PCRE2_CODE_UNIT_WIDTH 8
#  include <pcre2.h>
#endif

namespace {

// One validator pattern with its sample values. The second spelling exists because ECMAScript
// regular expressions, as std::regex reads them, have no inline (?i) group; icase carries that
// flag instead.
struct Case {
    const char              *name;
    const char              *pattern; /* as the validators write it */
    const char              *std_pattern; /* without the inline flag group */
    // Read only by std_compile; the other engines take the flag from the pattern itself.
    bool                     icase;
    std::vector<std::string> values; /* checked in turn, valid and invalid */
};

// The position in this table is the benchmark argument, so a fifth case would also need each
// DenseRange(0, 3) widened. The table is built on the first call and then shared by reference.
const std::vector<Case> &cases()
{
    static const std::vector<Case> c = {
        { "amount", "-?\\d+(\\.\\d{0,2})?", "-?\\d+(\\.\\d{0,2})?", false,
          { "10", "-1234.50", "99999999.99", "0.5", "12.345", "1,00", "-", "4500" } },
        { "amount_nt", "(?i)NT|\\d*(\\.\\d{0,2})?", "NT|\\d*(\\.\\d{0,2})?", true,
          { "NT", "nt", "125.75", ".5", "", "N/A", "1000000", "12.3x" } },
        { "account", "\\d{12,19}", "\\d{12,19}", false,
          { "4111111111111111", "5500005555555559", "340000000000009", "12345678901", "411111111111111111111",
            "4111-1111-1111-1111", "6011000990139424", "3530111333300000" } },
        { "flags", "(SALE|VOID|REFUND)(\\|(SALE|VOID|REFUND))*", "(SALE|VOID|REFUND)(\\|(SALE|VOID|REFUND))*", false,
          { "SALE", "SALE|VOID", "REFUND|SALE|VOID|REFUND", "sale", "SALE|", "VOID|REFUND|VOID", "AUTH", "SALE||VOID" } },
    };
    return c;
}

// Bytes checked in one pass over a case's values; the eight "amount" values add up to 39.
size_t total_bytes(const Case &c)
{
    size_t n = 0;
    for (const auto &v : c.values)
        n += v.size();
    return n;
}

// Called after the timing loop, when the iteration count is final. An item is one value checked,
// so one iteration over a case counts as eight items.
void set_counters(benchmark::State &state, const Case &c)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.values.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(c)));
    state.SetLabel(c.name);
}

/* ---- compile ---------------------------------------------------------- */

void BM_compile_quarnix(benchmark::State &state)
{
    const Case &c = cases()[static_cast<size_t>(state.range(0))];
    for (auto _ : state) {
        // Compiling and destroying are both inside the loop, so the figure covers the pattern's
        // whole life. The other compile benchmarks do the same.
        M_re_t *re = M_re_compile(c.pattern, M_RE_FLAG_NONE);
        benchmark::DoNotOptimize(re);
        M_re_destroy(re);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(c.name);
}
BENCHMARK(BM_compile_quarnix)->DenseRange(0, 3);

#ifdef HAVE_RE2
void BM_compile_re2(benchmark::State &state)
{
    const Case &c = cases()[static_cast<size_t>(state.range(0))];
    for (auto _ : state) {
        // Quiet keeps RE2 from logging pattern errors. The object goes out of scope at the end of
        // each iteration, so its destruction is timed too.
        RE2 re(c.pattern, RE2::Quiet);
        benchmark::DoNotOptimize(re.ok());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(c.name);
}
BENCHMARK(BM_compile_re2)->DenseRange(0, 3);
#endif

#ifdef HAVE_LIBPCRE2_8
// Compiles in UTF mode with any extra options added. A bad pattern gives a null pointer, and the
// error code and offset are dropped. The caller frees the result.
pcre2_code *pcre_compile(const char *pattern, uint32_t opts = 0)
{
    int        err    = 0;
    PCRE2_SIZE erroff = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | opts, &err, &erroff,
                         nullptr);
}

void BM_compile_pcre2(benchmark::State &state)
{
    const Case &c = cases()[static_cast<size_t>(state.range(0))];
    for (auto _ : state) {
        pcre2_code *re = pcre_compile(c.pattern);
        benchmark::DoNotOptimize(re);
        pcre2_code_free(re);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(c.name);
}
BENCHMARK(BM_compile_pcre2)->DenseRange(0, 3);
#endif

// Builds the std::regex from the spelling without the flag group and puts case folding back
// through the syntax flags. A pattern it cannot parse throws std::regex_error.
std::regex std_compile(const Case &c)
{
    auto fl = std::regex::ECMAScript;
    if (c.icase)
        fl |= std::regex::icase;
    return std::regex(c.std_pattern, fl);
}

void BM_compile_std_regex(benchmark::State &state)
{
    const Case &c = cases()[static_cast<size_t>(state.range(0))];
    for (auto _ : state) {
        std::regex re = std_compile(c);
        benchmark::DoNotOptimize(re);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(c.name);
}
BENCHMARK(BM_compile_std_regex)->DenseRange(0, 3);

/* ---- whole-value check ------------------------------------------------ */

void BM_eq_quarnix(benchmark::State &state)
{
    const Case &c  = cases()[static_cast<size_t>(state.range(0))];
    // Compiled once before the loop, so only the checks are timed.
    M_re_t     *re = M_re_compile(c.pattern, M_RE_FLAG_NONE);
    // Counts the accepted values. Handing the sum to DoNotOptimize after the loop keeps the
    // compiler from dropping the checks.
    size_t      ok = 0;
    for (auto _ : state) {
        for (const auto &v : c.values)
            ok += M_re_eq(re, v.c_str()) ? 1 : 0;
    }
    benchmark::DoNotOptimize(ok);
    M_re_destroy(re);
    set_counters(state, c);
}
BENCHMARK(BM_eq_quarnix)->DenseRange(0, 3);

#ifdef HAVE_RE2
// FullMatch ties the pattern to both ends of the value, so a value with a valid part inside, such
// as "12.3x", is refused.
void BM_eq_re2(benchmark::State &state)
{
    const Case &c = cases()[static_cast<size_t>(state.range(0))];
    RE2         re(c.pattern, RE2::Quiet);
    size_t      ok = 0;
    for (auto _ : state) {
        for (const auto &v : c.values)
            ok += RE2::FullMatch(v, re) ? 1 : 0;
    }
    benchmark::DoNotOptimize(ok);
    set_counters(state, c);
}
BENCHMARK(BM_eq_re2)->DenseRange(0, 3);
#endif

#ifdef HAVE_LIBPCRE2_8
// Shared by the interpreter and JIT benchmarks. Both need a match over the whole value, but they
// ask for it in different places: the interpreter in the match call, the JIT when the pattern is
// compiled.
void pcre_eq(benchmark::State &state, bool jit)
{
    const Case       &c  = cases()[static_cast<size_t>(state.range(0))];
    /* The JIT takes its anchoring from the compile options. */
    pcre2_code       *re = pcre_compile(c.pattern, jit ? (PCRE2_ANCHORED | PCRE2_ENDANCHORED) : 0);
    // Sized from the pattern, so there is room for every capture group and a successful match
    // never returns 0.
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    if (jit)
        pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    size_t ok = 0;
    for (auto _ : state) {
        for (const auto &v : c.values) {
            // Anchoring options given here would make PCRE2 leave the JIT code and use the
            // interpreter, so the JIT run passes none.
            int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(v.data()), v.size(), 0,
                                 jit ? 0 : (PCRE2_ANCHORED | PCRE2_ENDANCHORED), md, nullptr);
            // A match returns a positive count of captured pairs; no match and errors are both
            // negative and count as refused.
            ok += rc > 0 ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(ok);
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    set_counters(state, c);
}

void BM_eq_pcre2(benchmark::State &state)
{
    pcre_eq(state, false);
}
BENCHMARK(BM_eq_pcre2)->DenseRange(0, 3);

void BM_eq_pcre2_jit(benchmark::State &state)
{
    pcre_eq(state, true);
}
BENCHMARK(BM_eq_pcre2_jit)->DenseRange(0, 3);
#endif

// regex_match has to consume the whole value, which makes it the counterpart of the full matches
// above.
void BM_eq_std_regex(benchmark::State &state)
{
    const Case &c  = cases()[static_cast<size_t>(state.range(0))];
    std::regex  re = std_compile(c);
    size_t      ok = 0;
    for (auto _ : state) {
        for (const auto &v : c.values)
            ok += std::regex_match(v, re) ? 1 : 0;
    }
    benchmark::DoNotOptimize(ok);
    set_counters(state, c);
}
BENCHMARK(BM_eq_std_regex)->DenseRange(0, 3);

/* ---- long subjects ---------------------------------------------------- */

/* range(0): 0 = "(a|aa)*b", 1 = "(x+x+)+y"; range(1): subject size in KiB;
 * range(2): 1 = the subject ends with the final letter (one match spanning
 * it all), 0 = it does not (no match, the whole subject is scanned). */
struct Blowup {
    // A pattern with nested repetition, the letter its repeated part accepts, and the letter it
    // must end with.
    const char *pattern;
    char        fill;
    char        last;
};
const Blowup kBlowups[] = { { "(a|aa)*b", 'a', 'b' }, { "(x+x+)+y", 'x', 'y' } };

// Builds the subject from the three arguments. For 0, 256, 1 it is 262,143 times "a" followed by
// "b".
std::string blowup_subject(const benchmark::State &state)
{
    const Blowup &b = kBlowups[state.range(0)];
    std::string   s(static_cast<size_t>(state.range(1)) * 1024, b.fill);
    // The last letter is overwritten, not appended, so matching and non-matching subjects have the
    // same length and their throughput can be compared.
    if (state.range(2) != 0)
        s.back() = b.last;
    return s;
}

// Takes the subject's size from the caller and adds the pattern and the expected outcome to the
// label, as the bare arguments are hard to read in the output.
void blowup_label(benchmark::State &state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(std::string(kBlowups[state.range(0)].pattern) + (state.range(2) != 0 ? " match" : " nomatch"));
}

// Registers every combination of two patterns, two sizes and both outcomes, eight runs per
// benchmark. If time is linear, the 1024 KiB runs take about four times as long as the 256 KiB
// ones, with equal bytes per second.
void long_args(benchmark::internal::Benchmark *b)
{
    for (int p = 0; p < 2; p++)
        for (int kib : { 256, 1024 })
            for (int m = 0; m < 2; m++)
                b->Args({ p, kib, m });
    b->Unit(benchmark::kMillisecond);
}

// Asks for the match object, so captures have to be tracked. Creating and destroying it is part of
// the timed work.
void BM_search_long_quarnix(benchmark::State &state)
{
    std::string s  = blowup_subject(state);
    M_re_t     *re = M_re_compile(kBlowups[state.range(0)].pattern, M_RE_FLAG_NONE);
    for (auto _ : state) {
        M_re_match_t *m     = nullptr;
        bool          found = M_re_search(re, s.c_str(), &m);
        benchmark::DoNotOptimize(found);
        M_re_match_destroy(m);
    }
    M_re_destroy(re);
    blowup_label(state, s.size());
}
BENCHMARK(BM_search_long_quarnix)->Apply(long_args);

/* Yes/no answer only: no captures tracked. */
void BM_search_long_quarnix_nocap(benchmark::State &state)
{
    std::string s  = blowup_subject(state);
    M_re_t     *re = M_re_compile(kBlowups[state.range(0)].pattern, M_RE_FLAG_NONE);
    for (auto _ : state)
        benchmark::DoNotOptimize(M_re_search(re, s.c_str(), nullptr));
    M_re_destroy(re);
    blowup_label(state, s.size());
}
BENCHMARK(BM_search_long_quarnix_nocap)->Apply(long_args);

#ifdef HAVE_RE2
void BM_search_long_re2(benchmark::State &state)
{
    std::string s = blowup_subject(state);
    RE2         re(kBlowups[state.range(0)].pattern, RE2::Quiet);
    // Asking for the first group makes RE2 track a capture, as the run with a match object does.
    // Both patterns have such a group; without one the call would fail.
    std::string g;
    for (auto _ : state)
        benchmark::DoNotOptimize(RE2::PartialMatch(s, re, &g));
    blowup_label(state, s.size());
}
BENCHMARK(BM_search_long_re2)->Apply(long_args);
#endif

#ifdef HAVE_LIBPCRE2_8
/* PCRE2 finds that the final letter is required and rejects a subject
 * without it at once; with start optimisations off it backtracks until its
 * match limit stops it (reported as an error, counted as "finished"). */
void pcre_long(benchmark::State &state, uint32_t opts)
{
    std::string       s  = blowup_subject(state);
    int               err = 0;
    PCRE2_SIZE        off = 0;
    // Compiled without the UTF option that the validator patterns use, as these subjects are plain
    // ASCII.
    pcre2_code       *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kBlowups[state.range(0)].pattern),
                                         PCRE2_ZERO_TERMINATED, opts, &err, &off, nullptr);
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    int               rc = 0;
    for (auto _ : state) {
        rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
        benchmark::DoNotOptimize(rc);
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    blowup_label(state, s.size());
    // The return code of the last match tells the outcomes apart: positive for a match, negative
    // for no match or for a limit that was hit. A short time with a limit error is not a finished
    // search.
    state.counters["rc"] = rc;
}

void BM_search_long_pcre2(benchmark::State &state)
{
    pcre_long(state, 0);
}
BENCHMARK(BM_search_long_pcre2)->Apply(long_args);

// Turns off the check for the required final letter, so the matcher itself has to deal with the
// subject.
void BM_search_long_pcre2_noopt(benchmark::State &state)
{
    pcre_long(state, PCRE2_NO_START_OPTIMIZE);
}
BENCHMARK(BM_search_long_pcre2_noopt)->Apply(long_args);
#endif

/* std::regex backtracks without a limit (and recurses per character), so
 * it is only run on a short subject to show the growth. */
void BM_search_short_std_regex(benchmark::State &state)
{
    const Blowup &b = kBlowups[state.range(0)];
    // Here the size is in bytes, not KiB, and the final letter is never set, so the search has to
    // fail.
    std::string   s(static_cast<size_t>(state.range(1)), b.fill);
    std::regex    re(b.pattern);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::regex_search(s, re));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.SetLabel(std::string(b.pattern) + " nomatch");
}
// A run of 20 "a" can be split into ones and twos in 10,946 ways, a run of 28 in 514,229. Eight
// more letters thus give a backtracking matcher about 47 times the paths to try.
BENCHMARK(BM_search_short_std_regex)->Args({ 0, 20 })->Args({ 0, 28 })->Args({ 1, 10 })->Args({ 1, 14 })->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
