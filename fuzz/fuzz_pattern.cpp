// Glob matching against a memoised transcription of the recursive matcher.
//
// Input: pattern and subject split at the first NUL; the pattern is bounded
// to 64 bytes so the reference stays cheap.
#include <quarnix/base/m_conv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reference matcher: m() walks the pattern and hands bracket sets to set(). It holds references,
// so both strings must outlive it, and icase stays fixed because the cached answers depend on it.
struct Ref {
    const std::string &p, &s;
    bool icase;
    // -1 means not computed, 0 no match, 1 match. The extra row and column hold the end positions:
    // a 2-byte pattern and 3-byte subject need 3 * 4 = 12 slots, with m(1, 2) at 1 * 4 + 2 = 6.
    std::vector<signed char> memo;

    Ref(const std::string &pat, const std::string &sub, bool ic)
        : p(pat), s(sub), icase(ic), memo((pat.size() + 1) * (sub.size() + 1), -1)
    {
    }

    unsigned char fold(unsigned char c) const
    {
        return (icase && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
    }
    static bool esc_ok(char c) { return c == '*' || c == '?' || c == '[' || c == '\\' || c == ']'; }

    /* Returns the position after the set, or npos when malformed. */
    size_t set(size_t pi, unsigned char c, bool *hit) const
    {
        size_t i = pi + 1;
        bool neg = i < p.size() && p[i] == '!';
        if (neg)
            i++;
        // A "]" in first place is a member, not the end, so "[]a]" accepts "]" or "a". The scan
        // goes on after a hit, since the end position is still needed and a malformed tail must
        // still fail the set.
        bool found = false, first = true;
        while (true) {
            if (i >= p.size())
                return std::string::npos;
            if (p[i] == ']' && !first)
                break;
            unsigned char lo;
            if (p[i] == '\\') {
                if (i + 1 >= p.size() || !esc_ok(p[i + 1]))
                    return std::string::npos;
                lo = static_cast<unsigned char>(p[i + 1]);
                i += 2;
            } else {
                lo = static_cast<unsigned char>(p[i]);
                i++;
            }
            first = false;
            // A "-" just before the closing "]" is an ordinary member: "[a-]" accepts "a" or "-".
            if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
                unsigned char hi;
                if (p[i + 1] == '\\') {
                    if (i + 2 >= p.size() || !esc_ok(p[i + 2]))
                        return std::string::npos;
                    hi = static_cast<unsigned char>(p[i + 2]);
                    i += 3;
                } else {
                    hi = static_cast<unsigned char>(p[i + 1]);
                    i += 2;
                }
                // Only the endpoints are folded; the bytes between compare raw. With icase,
                // "[a-c]" takes "A" and "C" but not "B".
                if (fold(lo) == fold(c) || fold(hi) == fold(c) || (c > lo && c < hi))
                    found = true;
            } else if (fold(lo) == fold(c)) {
                found = true;
            }
        }
        *hit = found != neg;
        return i + 1;
    }

    bool m(size_t pi, size_t si)
    {
        // The reference survives the recursion below because memo is never resized. Each nested
        // call has a larger pi, so the depth is bounded by the pattern length.
        signed char &slot = memo[pi * (s.size() + 1) + si];
        if (slot >= 0)
            return slot != 0;
        bool r;
        if (pi == p.size()) {
            // Tested before the end of the subject, since "*" may match nothing: k runs up to
            // s.size() inclusive.
            r = si == s.size();
        } else if (p[pi] == '*') {
            r = false;
            if (pi + 1 == p.size())
                r = true;
            for (size_t k = si; !r && k <= s.size(); k++)
                r = m(pi + 1, k);
        } else if (si == s.size()) {
            r = false;
        } else {
            unsigned char c = static_cast<unsigned char>(s[si]);
            if (p[pi] == '?') {
                r = m(pi + 1, si + 1);
            } else if (p[pi] == '[') {
                bool hit  = false;
                size_t nx = set(pi, c, &hit);
                // A malformed set fails the match here, even a negated one.
                r         = nx != std::string::npos && hit && m(nx, si + 1);
            } else if (p[pi] == '\\') {
                r = pi + 1 < p.size() && esc_ok(p[pi + 1]) &&
                    fold(static_cast<unsigned char>(p[pi + 1])) == fold(c) && m(pi + 2, si + 1);
            } else if (p[pi] == ']') {
                r = false;
            } else {
                r = fold(static_cast<unsigned char>(p[pi])) == fold(c) && m(pi + 1, si + 1);
            }
        }
        slot = r ? 1 : 0;
        return r;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *d  = reinterpret_cast<const char *>(data);
    const void *nul = memchr(d, '\0', size);
    if (nul == nullptr)
        return 0;
    std::string pat(d, static_cast<const char *>(nul));
    std::string sub(static_cast<const char *>(nul) + 1, d + size);
    // The matchers under test take C strings, so the subject must end at its first NUL for both
    // sides to see the same bytes. The 512 limit applies after this cut.
    sub = sub.substr(0, strnlen(sub.c_str(), sub.size()));
    if (pat.size() > 64 || sub.size() > 512)
        return 0;
    for (bool icase : {false, true}) {
        Ref ref(pat, sub, icase);
        bool want = ref.m(0, 0);
        bool got  = icase ? M_str_case_pattern_match(pat.c_str(), sub.c_str())
                          : M_str_pattern_match(pat.c_str(), sub.c_str());
        if (want != got)
            abort();
    }
    return 0;
}
