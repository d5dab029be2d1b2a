// Matching fuzzed patterns against fuzzed subjects through every entry point
// of the regular-expression API, checking the invariants that hold for any
// pattern: captures lie inside the subject and inside the whole match, the
// yes/no search agrees with the capturing one, whole-value checks agree with
// the reported match, the match list is ordered and non-overlapping, and
// replacing every match by itself gives the subject back.
//
// Input: byte 0 holds the flags (bits 0-3), a replacement selector (bits
// 4-6) and a "long subject" bit (7); then the pattern up to the first NUL
// (at most 256 bytes), then the subject up to the next NUL. With bit 7 the
// subject is repeated to about 16 KiB so that super-linear matching shows up
// as a slow input.
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/text/m_re.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxPattern = 256;
constexpr size_t kMaxSubject = 4096;
constexpr size_t kLongSubject = 16 * 1024;

[[noreturn]] void fail(const char *what, const std::string &pat, const std::string &subj)
{
    fprintf(stderr, "fuzz_re_match: %s (pattern %zu bytes, subject %zu bytes)\n", what, pat.size(), subj.size());
    abort();
}

bool is_boundary(const std::string &s, size_t off)
{
    return off >= s.size() || (static_cast<unsigned char>(s[off]) & 0xC0) != 0x80;
}

/* Checks one match object against the subject it came from. */
void check_match(const M_re_match_t *m, const std::string &pat, const std::string &s)
{
    size_t off0 = 0;
    size_t len0 = 0;
    bool   has0 = M_re_match_idx(m, 0, &off0, &len0);
    if (has0 && (off0 > s.size() || len0 > s.size() - off0))
        fail("whole match outside the subject", pat, s);
    if (has0 && off0 == 0 && len0 == 0)
        fail("empty match at 0 reported as present", pat, s);

    M_list_u64_t *idxs = M_re_match_idxs(m);
    size_t        n    = idxs == nullptr ? 0 : M_list_u64_len(idxs);
    for (size_t i = 0; i < n; i++) {
        uint64_t idx = M_list_u64_at(idxs, i);
        size_t   off = 0;
        size_t   len = 0;
        if (idx > 98)
            fail("capture index above 98", pat, s);
        if (i > 0 && idx <= M_list_u64_at(idxs, i - 1))
            fail("capture indexes not ascending", pat, s);
        if (!M_re_match_idx(m, idx, &off, &len))
            fail("listed capture not found", pat, s);
        if (off > s.size() || len > s.size() - off)
            fail("capture outside the subject", pat, s);
        if (off == 0 && len == 0)
            fail("empty capture at 0 reported as present", pat, s);
        if (!is_boundary(s, off) || !is_boundary(s, off + len))
            fail("capture splits a UTF-8 sequence", pat, s);
        /* Without index 0 the whole match is empty at offset 0, so nothing
         * non-empty can lie inside it. */
        if (!has0)
            fail("capture without a whole match", pat, s);
        if (off < off0 || off + len > off0 + len0)
            fail("capture outside the whole match", pat, s);
    }
    M_list_u64_destroy(idxs);
}

/* Runs the search family over one subject; returns whether it matched. */
bool check_search(const M_re_t *re, const std::string &pat, const std::string &s, bool valid)
{
    M_re_match_t *m     = nullptr;
    bool          plain = M_re_search(re, s.c_str(), nullptr);
    bool          found = M_re_search(re, s.c_str(), &m);
    /* On invalid UTF-8 the two may legitimately differ: the yes/no search
     * stops at the first match end and may never decode the bad bytes. */
    if (valid && plain != found)
        fail("search with and without a match object disagree", pat, s);
    if (!valid && found && !plain)
        fail("capturing search matched where the plain one did not", pat, s);
    if (found != (m != nullptr))
        fail("match object not set as reported", pat, s);

    bool eq       = M_re_eq(re, s.c_str());
    bool eq_start = M_re_eq_start(re, s.c_str());
    if (m != nullptr) {
        check_match(m, pat, s);
        size_t off = 0;
        size_t len = 0;
        M_re_match_idx(m, 0, &off, &len);
        if (eq != (off == 0 && len == s.size()))
            fail("M_re_eq disagrees with the reported match", pat, s);
        if (eq_start != (off == 0))
            fail("M_re_eq_start disagrees with the reported match", pat, s);
        M_re_match_destroy(m);
    } else if (eq || eq_start) {
        fail("whole-value check true without a match", pat, s);
    }
    return found;
}

const char *pick_replacement(unsigned sel)
{
    static const char *const repls[] = {
        nullptr, "", "\\1", "<\\g<0>>", "\\\\2\\", "\\g<1\\g<>\\g<99>", "[\\01\\10]", "\\x\\g",
    };
    return repls[sel & 7];
}

void check_lists(const M_re_t *re, const std::string &pat, const std::string &s, bool found, unsigned sel)
{
    M_list_t     *ms = M_re_matches(re, s.c_str());
    M_list_str_t *fa = M_re_find_all(re, s.c_str());
    if ((ms == nullptr) != (fa == nullptr))
        fail("M_re_matches and M_re_find_all disagree on NULL", pat, s);
    if (s.empty() && ms != nullptr)
        fail("match list for an empty subject", pat, s);

    size_t n = ms == nullptr ? 0 : M_list_len(ms);
    if (ms != nullptr && n != M_list_str_len(fa))
        fail("M_re_matches and M_re_find_all differ in length", pat, s);
    if (ms != nullptr && !s.empty() && found != (n > 0))
        fail("match list empty although the search matched", pat, s);

    size_t last = 0;
    for (size_t i = 0; i < n; i++) {
        const auto *m   = static_cast<const M_re_match_t *>(M_list_at(ms, i));
        size_t      off = 0;
        size_t      len = 0;
        if (!M_re_match_idx(m, 0, &off, &len))
            fail("listed match without index 0", pat, s);
        if (off < last || off > s.size() || len > s.size() - off)
            fail("listed matches overlap or leave the subject", pat, s);
        const char *text = M_list_str_at(fa, i);
        if (text == nullptr || s.compare(off, len, text) != 0)
            fail("M_re_find_all text differs from the match", pat, s);
        /* Captures of a listed match lie inside it (offsets are absolute). */
        M_list_u64_t *idxs = M_re_match_idxs(m);
        size_t        ni   = idxs == nullptr ? 0 : M_list_u64_len(idxs);
        for (size_t k = 0; k < ni; k++) {
            size_t co = 0;
            size_t cl = 0;
            M_re_match_idx(m, M_list_u64_at(idxs, k), &co, &cl);
            if (co < off || co + cl > off + len)
                fail("listed capture outside its match", pat, s);
        }
        M_list_u64_destroy(idxs);
        last = off + len;
    }

    /* Every match replaced by itself gives the subject back; deleting every
     * match removes exactly the matched bytes. */
    char *same = M_re_sub(re, "\\g<0>", s.c_str());
    if (same == nullptr || s != same)
        fail("M_re_sub with \\g<0> changed the subject", pat, s);
    M_free(same);

    size_t removed = 0;
    for (size_t i = 0; i < n; i++) {
        size_t len = 0;
        M_re_match_idx(static_cast<const M_re_match_t *>(M_list_at(ms, i)), 0, nullptr, &len);
        removed += len;
    }
    char *del = M_re_sub(re, nullptr, s.c_str());
    if (del == nullptr || strlen(del) != s.size() - removed)
        fail("M_re_sub with NULL did not remove exactly the matches", pat, s);
    M_free(del);

    char *out = M_re_sub(re, pick_replacement(sel), s.c_str());
    if (out == nullptr)
        fail("M_re_sub returned NULL for a subject", pat, s);
    if (ms == nullptr && s != out)
        fail("M_re_sub changed a subject without a match list", pat, s);
    M_free(out);

    M_list_str_destroy(fa);
    M_list_destroy(ms, true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t    flags = data[0] & 0xFu;
    unsigned    sel   = (data[0] >> 4) & 7u;
    bool        lng   = (data[0] & 0x80) != 0;
    const char *rest  = reinterpret_cast<const char *>(data + 1);
    size_t      left  = size - 1;

    const void *nul = memchr(rest, '\0', left);
    size_t      plen = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - rest) : left;
    std::string pat(rest, plen < kMaxPattern ? plen : kMaxPattern);
    std::string subj;
    if (nul != nullptr) {
        const char *s    = rest + plen + 1;
        size_t      slen = strnlen(s, left - plen - 1);
        subj.assign(s, slen < kMaxSubject ? slen : kMaxSubject);
    }

    M_re_t *re = M_re_compile(pat.c_str(), flags);
    if (re == nullptr)
        return 0;

    bool valid = M_utf8_is_valid(subj.c_str(), nullptr);
    if (lng && !subj.empty()) {
        std::string big;
        while (big.size() < kLongSubject)
            big += subj;
        (void)check_search(re, pat, big, valid);
    } else {
        bool found = check_search(re, pat, subj, valid);
        check_lists(re, pat, subj, found, sel);
        /* A NULL subject reads as the empty string. */
        if (M_re_eq(re, nullptr) != M_re_eq(re, "") || M_re_search(re, nullptr, nullptr) != M_re_search(re, "", nullptr))
            fail("NULL subject differs from the empty string", pat, subj);
    }

    M_re_destroy(re);
    return 0;
}
