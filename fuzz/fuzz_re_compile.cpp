// Pattern compilation: any byte string must either compile or be refused
// with one of the engine's error codes, without crashing or leaking.
//
// Input: byte 0 gives the flags (all eight bits, so the ignored high bits
// are exercised too); the rest, up to the first NUL and at most 256 bytes,
// is the pattern.
#include <quarnix/text/m_re.h>

#include "quarnix/text/re/engine/m_regex_int.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxPattern = 256;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_re_compile: %s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t    flags = data[0];
    size_t      n     = size - 1 < kMaxPattern ? size - 1 : kMaxPattern;
    std::string pat(reinterpret_cast<const char *>(data + 1), n);
    pat.resize(strlen(pat.c_str()));

    M_re_t *re = M_re_compile(pat.c_str(), flags);

    /* The engine's own answer must agree with the API and stay in range. */
    quarnix::re::re_pattern_buffer preg{};
    int rc = quarnix::re::mregcomp(&preg, pat.c_str(), static_cast<int>(flags & 0xF));
    if (rc != quarnix::re::MREG_OK && (rc < quarnix::re::MREG_BADPAT || rc > quarnix::re::MREG_BADRPT))
        fail("error code out of range");
    if ((rc == quarnix::re::MREG_OK) != (re != nullptr))
        fail("M_re_compile disagrees with the engine");
    if (rc == quarnix::re::MREG_OK) {
        /* A compiled automaton must be usable at once: run it over the empty
         * string and over the pattern text itself. */
        quarnix::re::regmatch_t pm[4];
        (void)quarnix::re::mregexec(&preg, "", 4, pm);
        (void)quarnix::re::mregexec(&preg, pat.c_str(), 0, nullptr);
        quarnix::re::mregfree(&preg);
    }

    /* Bits above the low four are ignored. */
    M_re_t *low = M_re_compile(pat.c_str(), flags & 0xF);
    if ((low == nullptr) != (re == nullptr))
        fail("high flag bits changed the compile result");
    if (re != nullptr && M_re_search(re, pat.c_str(), nullptr) != M_re_search(low, pat.c_str(), nullptr))
        fail("high flag bits changed the match result");

    M_re_destroy(low);
    M_re_destroy(re);
    return 0;
}
