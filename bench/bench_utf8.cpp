// UTF-8 validation and decoding of 10 MB of mixed text, against libutf8proc.
#include <benchmark/benchmark.h>

#include <quarnix/base/m_utf8.h>

#include <cstdint>
#include <cstring>
#include <string>

#ifdef HAVE_LIBUTF8PROC
#  include <utf8proc.h>
#endif

namespace {

// Mixed text: mostly ASCII words with Latin accents, Cyrillic, Greek, CJK
// and emoji mixed in, as receipts and messages carry them.
const std::string &mixed_text()
{
    // The text is built once, on the first call. The benchmarks fetch it before their timed loops,
    // so building it is not measured.
    static const std::string text = [] {
        const char *pieces[] = {
            "Payment approved for order 12345, amount EUR 10.50. ",
            "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e na\xC3\xAFve ",
            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80 ",
            "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC ",
            "\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88\xE4\xB8\x8D\xE8\xAF\xB4\xE4\xB8\xAD\xE6\x96\x87 ",
            "Thank you! \xF0\x9F\x98\x80\xF0\x9F\x92\xB3 ",
            "Total: \xE2\x82\xAC 42,00 \xE2\x80\x94 Merci \xC3\xA0 bient\xC3\xB4t.\n",
        };
        std::string s;
        s.reserve(10 * 1024 * 1024 + 256);
        // A fixed seed gives the same text on every run, so results stay comparable.
        uint32_t seed = 12345;
        while (s.size() < 10 * 1024 * 1024) {
            seed = seed * 1103515245u + 12345u;
            // The upper half of the seed picks the piece, because the low bits of such a generator
            // repeat after few steps. The first step gives 3554416254, shifted 54236, and modulo 7
            // that is 0, the payment line. Whole pieces are appended, so no multi-byte sequence is
            // cut, and the text overshoots 10 MB by less than one piece, well within the 256 spare
            // bytes.
            s += pieces[(seed >> 16) % (sizeof(pieces) / sizeof(*pieces))];
        }
        return s;
    }();
    return text;
}

void BM_validate_quarnix(benchmark::State &state)
{
    const std::string &t = mixed_text();
    for (auto _ : state) {
        const char *end = nullptr;
        // No length is passed, so the end is the terminator. The byte rate holds because the text
        // has no zero byte inside.
        bool        ok  = M_utf8_is_valid(t.c_str(), &end);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(end);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_validate_quarnix);

void BM_decode_quarnix(benchmark::State &state)
{
    const std::string &t = mixed_text();
    for (auto _ : state) {
        /* The decoder gives code point 0 at the terminator. */
        const char *p   = t.c_str();
        uint64_t    sum = 0;
        uint32_t    cp;
        // p is both the read position and the place for the next one, so each call moves the walk
        // on by one character. An error also ends the pass.
        while (M_utf8_get_cp(p, &cp, &p) == M_UTF8_ERROR_SUCCESS && cp != 0)
            sum += cp;
        // Handing over the sum keeps the compiler from dropping the decoding as unused work.
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_decode_quarnix);

#ifdef HAVE_LIBUTF8PROC
// utf8proc has no whole-string validator: walk with utf8proc_iterate until
// the end or the first error, as a caller would.
void BM_validate_utf8proc(benchmark::State &state)
{
    const std::string &t = mixed_text();
    for (auto _ : state) {
        const utf8proc_uint8_t *p   = reinterpret_cast<const utf8proc_uint8_t *>(t.data());
        utf8proc_ssize_t        len = static_cast<utf8proc_ssize_t>(t.size());
        bool                    ok  = true;
        while (len > 0) {
            utf8proc_int32_t cp;
            // The result is the number of bytes used, 3 for the euro sign E2 82 AC, or a negative
            // error code. The code must be caught before it is added to p, or the walk would go
            // backwards.
            utf8proc_ssize_t n = utf8proc_iterate(p, len, &cp);
            if (n < 0) {
                ok = false;
                break;
            }
            p += n;
            len -= n;
        }
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_validate_utf8proc);

void BM_decode_utf8proc(benchmark::State &state)
{
    const std::string &t = mixed_text();
    for (auto _ : state) {
        const utf8proc_uint8_t *p   = reinterpret_cast<const utf8proc_uint8_t *>(t.data());
        utf8proc_ssize_t        len = static_cast<utf8proc_ssize_t>(t.size());
        uint64_t                sum = 0;
        // The length bounds this walk, so it needs no test for code point 0 as the other decoder
        // does.
        while (len > 0) {
            utf8proc_int32_t cp;
            utf8proc_ssize_t n = utf8proc_iterate(p, len, &cp);
            if (n < 0)
                break;
            // A successful call yields no negative code point, so the cast keeps its value.
            sum += static_cast<uint32_t>(cp);
            p += n;
            len -= n;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_decode_utf8proc);
#endif

} // namespace

BENCHMARK_MAIN();
