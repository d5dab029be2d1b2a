// Regular-expression API over the engine.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/text/m_re.h>

#include <cstring>

#include "quarnix/text/re/m_re_int.hpp"

using namespace quarnix::re;

// Compiles patterns and runs them through the engine's mregexec calls, offering search,
// comparison, collection of matches and substitution. M_re_search turns the engine's offsets into
// a match object, and M_re_matches repeats it along the subject, shifting each result so that its
// offsets count from the start of the whole text. M_re_find_all and M_re_sub both work from that
// list, cutting text out of the original subject. The comparison functions skip match objects and
// use the engine's result directly. A compiled pattern is read-only after M_re_compile and is
// released with M_re_destroy.
M_re_t *M_re_compile(const char *pattern, uint32_t flags)
{
    if (pattern == nullptr)
        return nullptr;
    auto *re = static_cast<M_re_t *>(M_malloc_zero(sizeof(M_re_t)));
    // Only the low four flag bits reach the engine; higher bits are dropped silently.
    if (mregcomp(&re->preg, pattern, static_cast<int>(flags & 0xF)) != MREG_OK) {
        M_free(re);
        return nullptr;
    }
    return re;
}

void M_re_destroy(M_re_t *re)
{
    if (re == nullptr)
        return;
    mregfree(&re->preg);
    M_free(re);
}

// With a null match pointer the engine is asked for no offsets and only the yes or no counts.
// Otherwise *match is set on success alone, and the caller must destroy the object.
bool M_re_search(const M_re_t *re, const char *str, M_re_match_t **match)
{
    if (re == nullptr)
        return false;
    if (str == nullptr)
        str = "";
    if (match == nullptr)
        return mregexec(&re->preg, str, 0, nullptr) == MREG_OK;

    // Slots 0 to 98: the whole match, then the groups.
    regmatch_t pmatch[M_RE_MAX_CAPTURES];
    if (mregexec(&re->preg, str, M_RE_MAX_CAPTURES, pmatch) != MREG_OK)
        return false;

    M_re_match_t *m = M_re_match_create();
    for (size_t i = 0; i < M_RE_MAX_CAPTURES; i++) {
        /* An empty capture at the very start counts as absent. */
        if (pmatch[i].rm_so == -1 || pmatch[i].rm_eo == -1 || (pmatch[i].rm_so == 0 && pmatch[i].rm_eo == 0))
            continue;
        M_re_match_insert(m, i, static_cast<size_t>(pmatch[i].rm_so), static_cast<size_t>(pmatch[i].rm_eo - pmatch[i].rm_so));
    }
    *match = m;
    return true;
}

/* The whole match only, without a match object: offset and length of index 0
 * as a search would report it (an empty match at offset 0 counts as absent,
 * which reads as offset 0, length 0). */
static bool whole_match(const M_re_t *re, const char *str, size_t *offset, size_t *len)
{
    if (re == nullptr)
        return false;
    regmatch_t pm[1];
    if (mregexec(&re->preg, str != nullptr ? str : "", 1, pm) != MREG_OK)
        return false;
    if (pm[0].rm_so < 0 || pm[0].rm_eo < 0) {
        *offset = 0;
        *len    = 0;
    } else {
        *offset = static_cast<size_t>(pm[0].rm_so);
        *len    = static_cast<size_t>(pm[0].rm_eo - pm[0].rm_so);
    }
    return true;
}

// A match that is empty at the start also passes, since it reads as offset 0.
bool M_re_eq_start(const M_re_t *re, const char *str)
{
    size_t offset = 0;
    size_t len    = 0;
    return whole_match(re, str, &offset, &len) && offset == 0;
}

// Without lazy repetitions the engine checks the whole subject itself. With them, the match an
// ordinary search picks has to span the text, so a+? against "aa" stops after one character and
// compares unequal.
bool M_re_eq(const M_re_t *re, const char *str)
{
    if (re != nullptr && !mreg_has_lazy(&re->preg))
        return mregexec_full(&re->preg, str) == MREG_OK;
    size_t offset = 0;
    size_t len    = 0;
    return whole_match(re, str, &offset, &len) && offset == 0 && len == M_str_len(str);
}

static void match_free(void *m)
{
    M_re_match_destroy(static_cast<M_re_match_t *>(m));
}

// A subject without any match gives an empty list; NULL means no pattern, an empty subject, or a
// scan that was given up.
M_list_t *M_re_matches(const M_re_t *re, const char *str)
{
    if (re == nullptr || M_str_isempty(str))
        return nullptr;

    M_list_callbacks cbs = { nullptr, nullptr, nullptr, match_free };
    M_list_t        *list = M_list_create(&cbs, M_LIST_NONE);
    size_t           pos  = 0;
    for (;;) {
        M_re_match_t *m = nullptr;
        // Each search sees only the rest of the subject, so its offsets count from pos. For [0-9]+
        // on "a12b3" the first search gives offset 1, length 2 and pos becomes 3; the second gives
        // offset 1 again, stored as 4, and pos becomes 5.
        if (!M_re_search(re, str + pos, &m))
            break;
        size_t offset = 0;
        size_t len    = 0;
        if (!M_re_match_idx(m, 0, &offset, &len)) {
            /* An empty match where the scan resumes: it would never advance. */
            M_re_match_destroy(m);
            M_list_destroy(list, true);
            return nullptr;
        }
        M_re_match_adjust_offset(m, static_cast<ssize_t>(pos));
        M_list_insert(list, m);
        // offset was read before the adjustment and is still relative to the old pos, so adding it
        // does not count pos twice.
        pos += offset + len;
    }
    return list;
}

M_list_str_t *M_re_find_all(const M_re_t *re, const char *str)
{
    M_list_t *matches = M_re_matches(re, str);
    if (matches == nullptr)
        return nullptr;
    M_list_str_t *out = M_list_str_create(M_LIST_STR_NONE);
    size_t        n   = M_list_len(matches);
    for (size_t i = 0; i < n; i++) {
        const auto *m      = static_cast<const M_re_match_t *>(M_list_at(matches, i));
        size_t      offset = 0;
        size_t      len    = 0;
        M_re_match_idx(m, 0, &offset, &len);
        // The temporary copy is freed right after insertion, so the list has to hold its own.
        char *text = M_strdup_max(str + offset, len);
        M_list_str_insert(out, text);
        M_free(text);
    }
    M_list_destroy(matches, true);
    return out;
}

/* Appends the replacement with its group references expanded. */
static void expand_replacement(M_buf_t *buf, const char *repl, const char *str, const M_re_match_t *m)
{
    if (repl == nullptr)
        return;
    const char *p = repl;
    while (*p != '\0') {
        const char *bs = strchr(p, '\\');
        if (bs == nullptr) {
            M_buf_add_str(buf, p);
            return;
        }
        M_buf_add_bytes(buf, p, static_cast<size_t>(bs - p));
        p = bs + 1;

        // after doubles as the flag for a valid reference and the place where copying resumes.
        size_t      idx    = 0;
        const char *after  = nullptr;
        if (M_chr_isdigit(p[0])) {
            idx   = static_cast<size_t>(p[0] - '0');
            after = p + 1;
            // A second digit is always taken: \10 means group 10. Writing \g<1>0 gives group 1
            // followed by a literal 0.
            if (M_chr_isdigit(p[1])) {
                idx   = idx * 10 + static_cast<size_t>(p[1] - '0');
                after = p + 2;
            }
        } else if (p[0] == 'g' && p[1] == '<' && M_chr_isdigit(p[2])) {
            size_t v = static_cast<size_t>(p[2] - '0');
            const char *q = p + 3;
            if (M_chr_isdigit(*q)) {
                v = v * 10 + static_cast<size_t>(*q - '0');
                q++;
            }
            if (*q == '>') {
                idx   = v;
                after = q + 1;
            }
        }
        // Scanning resumes at the character after the backslash, so a second backslash there can
        // still begin a reference.
        if (after == nullptr) {
            /* Not a reference: the backslash stays. */
            M_buf_add_byte(buf, '\\');
            continue;
        }
        size_t offset = 0;
        size_t len    = 0;
        // A group that took no part in the match expands to nothing.
        if (M_re_match_idx(m, idx, &offset, &len))
            M_buf_add_bytes(buf, str + offset, len);
        p = after;
    }
}

char *M_re_sub(const M_re_t *re, const char *repl, const char *str)
{
    if (re == nullptr || str == nullptr)
        return nullptr;
    M_list_t *matches = M_re_matches(re, str);
    if (matches == nullptr)
        return M_strdup(str);

    M_buf_t *buf  = M_buf_create();
    size_t   last = 0;
    size_t   n    = M_list_len(matches);
    for (size_t i = 0; i < n; i++) {
        const auto *m      = static_cast<const M_re_match_t *>(M_list_at(matches, i));
        size_t      offset = 0;
        size_t      len    = 0;
        M_re_match_idx(m, 0, &offset, &len);
        // Matches come in ascending order without overlap, so offset is never below last.
        // Replacing [0-9]+ by # in "a12b3" appends "a", "#", "b", "#" and then the empty tail.
        M_buf_add_bytes(buf, str + last, offset - last);
        expand_replacement(buf, repl, str, m);
        last = offset + len;
    }
    M_buf_add_str(buf, str + last);
    M_list_destroy(matches, true);

    char *out = M_buf_finish_str(buf, nullptr);
    if (out == nullptr)
        out = M_strdup("");
    return out;
}
