// String helpers: length, copies, case and whitespace changes, class tests,
// comparison and search.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

#include "quarnix/base/data/m_chr_int.h"

using namespace quarnix::chr;

namespace {

// Stands in for a NULL argument wherever safe() is used, so the C library calls and comparison
// loops get a pointer they can read.
const char empty_str[] = "";

inline const char *safe(const char *s)
{
    return s == NULL ? empty_str : s;
}

// Rewrites the string in place through f, stopping at the terminator or after max bytes, whichever
// comes first. Returning s, and NULL for NULL, lets callers nest it directly around a duplicate,
// as M_strdup_upper does.
template <typename F>
char *map_max(char *s, size_t max, F f)
{
    if (s == NULL)
        return NULL;
    for (size_t i = 0; i < max && s[i] != '\0'; i++)
        s[i] = f(s[i]);
    return s;
}

// Upper-cases the first letter of each word and lower-cases the rest, in place. Only whitespace
// starts a new word, so "hELLO wORLD" becomes "Hello World" while "a-b" becomes "A-b".
char *title_max(char *s, size_t max)
{
    if (s == NULL)
        return NULL;
    bool up = true;
    for (size_t i = 0; i < max && s[i] != '\0'; i++) {
        s[i] = up ? M_chr_toupper(s[i]) : M_chr_tolower(s[i]);
        // Remembers whether this byte was whitespace, which decides the case of the next one.
        up   = M_chr_isspace(s[i]);
    }
    return s;
}

// Gives true unless some byte before the terminator or bound fails pred. NULL, an empty string and
// a max of 0 therefore pass every class test built on this, so callers that need content must
// check for it separately.
template <typename P>
bool all_max(const char *s, size_t max, P pred)
{
    if (s == NULL)
        return true;
    for (size_t i = 0; i < max && s[i] != '\0'; i++) {
        if (!pred(s[i]))
            return false;
    }
    return true;
}

// Constant-time equality: never stops at a difference, only at the end of
// either string or the bound.
template <bool Caseless>
bool eq_core(const char *s1, const char *s2, size_t max)
{
    const unsigned char *a    = reinterpret_cast<const unsigned char *>(safe(s1));
    const unsigned char *b    = reinterpret_cast<const unsigned char *>(safe(s2));
    unsigned int         diff = 0;
    for (size_t i = 0; i < max; i++) {
        unsigned char ca = a[i];
        unsigned char cb = b[i];
        // Differences are gathered with OR, so a later matching byte can't clear an earlier
        // mismatch.
        if constexpr (Caseless)
            diff |= static_cast<unsigned int>(lower[ca] ^ lower[cb]);
        else
            diff |= static_cast<unsigned int>(ca ^ cb);
        // Must come after the update of diff: when one string is a prefix of the other, the
        // terminator is XORed against a real byte first, so "ab" and "abc" come out unequal at
        // index 2. It also keeps the loop from reading past the shorter string.
        if (ca == 0 || cb == 0)
            break;
    }
    return diff == 0;
}

// Orders two strings by their lower-cased bytes, taken as unsigned so that bytes above 127 sort
// after ASCII. The sign of the result gives the order: "a" against "B" yields 97 - 98 = -1.
// Neither pointer may be NULL; callers check first or pass them through safe().
int casecmp_max(const char *s1, const char *s2, size_t max)
{
    const unsigned char *a = reinterpret_cast<const unsigned char *>(s1);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(s2);
    for (size_t i = 0; i < max; i++) {
        int d = static_cast<int>(lower[a[i]]) - static_cast<int>(lower[b[i]]);
        // A terminator in only one string normally shows up as a difference; the test on a[i] ends
        // the loop when the strings match to the end.
        if (d != 0 || a[i] == 0)
            return d;
    }
    return 0;
}

bool in_set(char c, const char *set)
{
    // strchr also matches the terminator of set, so NUL has to be excluded by hand.
    return c != '\0' && std::strchr(set, c) != NULL;
}

} // namespace

extern "C" {

/* ---- Length, duplicate, copy ------------------------------------------- */

const char *M_str_safe(const char *s)
{
    return safe(s);
}

size_t M_str_len(const char *s)
{
    return s == NULL ? 0 : std::strlen(s);
}

// Reads no more than max bytes, so s needs no terminator when at least max bytes are readable.
size_t M_str_len_max(const char *s, size_t max)
{
    if (s == NULL || max == 0)
        return 0;
    return strnlen(s, max);
}

bool M_str_isempty(const char *s)
{
    return s == NULL || *s == '\0';
}

// The caller owns the copy, and NULL gives NULL, which the M_strdup_ variants below rely on when
// they pass the result straight to an in-place edit.
char *M_strdup(const char *s)
{
    if (s == NULL)
        return NULL;
    size_t len = std::strlen(s);
    char  *out = static_cast<char *>(M_malloc(len + 1));
    std::memcpy(out, s, len + 1);
    return out;
}

// Copies at most max bytes and sizes the allocation by what is really there: "abcdef" with max 3
// takes 4 bytes and gives "abc".
char *M_strdup_max(const char *s, size_t max)
{
    if (s == NULL)
        return NULL;
    size_t len = M_str_len_max(s, max);
    char  *out = static_cast<char *>(M_malloc(len + 1));
    std::memcpy(out, s, len);
    // Written by hand because s[len] need not be a terminator when the bound cut the text short.
    out[len] = '\0';
    return out;
}

bool M_str_cpy(char *dest, size_t dest_size, const char *src)
{
    return M_str_cpy_max(dest, dest_size, src, SIZE_MAX);
}

// Truncates to fit and still returns true, so the result does not tell whether all of src was
// copied. With dest_size 4, "abcdef" is stored as "abc". It fails only when dest has no room even
// for a terminator.
bool M_str_cpy_max(char *dest, size_t dest_size, const char *src, size_t src_len)
{
    if (dest == NULL || dest_size == 0)
        return false;
    size_t len = M_str_len_max(src, src_len);
    if (len > dest_size - 1)
        len = dest_size - 1;
    // A NULL src has length 0, so it never reaches memmove and dest just becomes an empty string.
    // memmove allows src to overlap dest.
    if (len > 0)
        std::memmove(dest, src, len);
    dest[len] = '\0';
    return true;
}

// Appends all of src or nothing: unlike M_str_cpy_max it refuses text that does not fit and leaves
// dest as it was.
bool M_str_cat(char *dest, size_t dest_size, const char *src)
{
    if (dest == NULL || src == NULL || dest_size == 0)
        return false;
    size_t dlen = strnlen(dest, dest_size);
    // No terminator was found within dest_size, so there is no end to append to. Passing this
    // check also keeps the subtraction below from wrapping.
    if (dlen >= dest_size)
        return false;
    size_t slen = std::strlen(src);
    // Using >= reserves the byte for the terminator: with dest_size 8 and 5 bytes in use, 3 are
    // free and src may be at most 2 long.
    if (slen >= dest_size - dlen)
        return false;
    std::memmove(dest + dlen, src, slen);
    dest[dlen + slen] = '\0';
    return true;
}

/* ---- Case, trim, edit -------------------------------------------------- */

char *M_str_upper(char *s)
{
    return M_str_upper_max(s, SIZE_MAX);
}

char *M_str_upper_max(char *s, size_t max)
{
    return map_max(s, max, M_chr_toupper);
}

char *M_strdup_upper(const char *s)
{
    return M_str_upper(M_strdup(s));
}

// The bound is applied by the duplicate, which is already cut to max, so the edit can run over the
// whole copy. The other bounded M_strdup_ variants work the same way.
char *M_strdup_upper_max(const char *s, size_t max)
{
    return M_str_upper(M_strdup_max(s, max));
}

char *M_str_lower(char *s)
{
    return M_str_lower_max(s, SIZE_MAX);
}

char *M_str_lower_max(char *s, size_t max)
{
    return map_max(s, max, M_chr_tolower);
}

char *M_strdup_lower(const char *s)
{
    return M_str_lower(M_strdup(s));
}

char *M_strdup_lower_max(const char *s, size_t max)
{
    return M_str_lower(M_strdup_max(s, max));
}

char *M_str_title(char *s)
{
    return title_max(s, SIZE_MAX);
}

char *M_str_title_max(char *s, size_t max)
{
    return title_max(s, max);
}

char *M_strdup_title(const char *s)
{
    return M_str_title(M_strdup(s));
}

char *M_strdup_title_max(const char *s, size_t max)
{
    return M_str_title(M_strdup_max(s, max));
}

char *M_str_trim(char *s)
{
    return M_str_trim_max(s, SIZE_MAX);
}

// Treats the first max bytes as the whole string: both ends of that range are trimmed and anything
// beyond it is cut off. "  ab  cd" with max 5 gives start 2 and end 4, leaving "ab".
char *M_str_trim_max(char *s, size_t max)
{
    if (s == NULL)
        return NULL;
    size_t len   = M_str_len_max(s, max);
    size_t start = 0;
    while (start < len && M_chr_isspace(s[start]))
        start++;
    size_t end = len;
    // Stopping at start handles text that is all whitespace: start has reached len, so the result
    // is empty.
    while (end > start && M_chr_isspace(s[end - 1]))
        end--;
    // The ranges overlap, which is why memmove is used. Shifting the text keeps s itself as the
    // start, so a heap pointer passed in can still be freed.
    if (start > 0)
        std::memmove(s, s + start, end - start);
    s[end - start] = '\0';
    return s;
}

char *M_strdup_trim(const char *s)
{
    return M_str_trim(M_strdup(s));
}

char *M_strdup_trim_max(const char *s, size_t max)
{
    return M_str_trim(M_strdup_max(s, max));
}

char *M_str_unquote(char *s, unsigned char quote, unsigned char escape)
{
    return M_str_unquote_max(s, quote, escape, SIZE_MAX);
}

// Trims, strips one pair of enclosing quotes, then resolves escapes, all in place. Escapes are
// resolved even when no enclosing quotes were found. With quote and escape both '"', the text
// "a""b" in its outer quotes becomes a"b.
char *M_str_unquote_max(char *s, unsigned char quote, unsigned char escape, size_t max)
{
    if (s == NULL)
        return NULL;
    M_str_trim_max(s, max);
    // The trim has already ended the string within max, so the plain length is enough from here
    // on.
    size_t len = std::strlen(s);
    if (len < 2)
        return s;

    // Both ends must carry the quote; a quote on one side only is kept as text. The length check
    // above ensures that the two are different bytes.
    if (static_cast<unsigned char>(s[0]) == quote && static_cast<unsigned char>(s[len - 1]) == quote) {
        std::memmove(s, s + 1, len - 2);
        len -= 2;
        s[len] = '\0';
    }

    // Drop the escape character of escape+escape and escape+quote pairs.
    size_t out = 0;
    // The write index out never passes the read index i, so no unread byte is overwritten.
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // An escape as the last byte, or before some other character, has no pair to form and is
        // copied as it stands.
        if (c == escape && i + 1 < len) {
            unsigned char n = static_cast<unsigned char>(s[i + 1]);
            if (n == escape || n == quote) {
                s[out++] = static_cast<char>(n);
                // Skips the second byte of the pair, so it can't start another one: with '\' as
                // escape, four in a row become two.
                i++;
                continue;
            }
        }
        s[out++] = static_cast<char>(c);
    }
    s[out] = '\0';
    return s;
}

char *M_strdup_unquote(const char *s, unsigned char quote, unsigned char escape)
{
    return M_str_unquote(M_strdup(s), quote, escape);
}

char *M_strdup_unquote_max(const char *s, unsigned char quote, unsigned char escape, size_t max)
{
    return M_str_unquote(M_strdup_max(s, max), quote, escape);
}

// Closes the gaps by copying kept bytes forward over removed ones, in one pass and without
// allocating. Whitespace inside the text goes too, not just at the ends.
char *M_str_delete_spaces(char *s)
{
    if (s == NULL)
        return NULL;
    size_t out = 0;
    for (size_t i = 0; s[i] != '\0'; i++) {
        if (!M_chr_isspace(s[i]))
            s[out++] = s[i];
    }
    s[out] = '\0';
    return s;
}

char *M_str_delete_newlines(char *s)
{
    if (s == NULL)
        return NULL;
    size_t out = 0;
    for (size_t i = 0; s[i] != '\0'; i++) {
        if (s[i] != '\r' && s[i] != '\n')
            s[out++] = s[i];
    }
    s[out] = '\0';
    return s;
}

// A rep of NUL is allowed: the loop steps past each byte it has just written, so every b is still
// replaced. "a,b,c" split on ',' this way leaves three terminated strings in a row.
char *M_str_replace_chr(char *s, char b, char rep)
{
    if (s == NULL || b == '\0')
        return s;
    for (char *p = s; *p != '\0'; p++) {
        if (*p == b)
            *p = rep;
    }
    return s;
}

/* ---- Class tests ------------------------------------------------------- */

bool M_str_isalnum(const char *s) { return all_max(s, SIZE_MAX, M_chr_isalnum); }
bool M_str_isalnumsp(const char *s) { return all_max(s, SIZE_MAX, M_chr_isalnumsp); }
bool M_str_isalpha(const char *s) { return all_max(s, SIZE_MAX, M_chr_isalpha); }
bool M_str_isalphasp(const char *s) { return all_max(s, SIZE_MAX, M_chr_isalphasp); }
bool M_str_isspace(const char *s) { return all_max(s, SIZE_MAX, M_chr_isspace); }
bool M_str_isascii(const char *s) { return all_max(s, SIZE_MAX, M_chr_isascii); }
bool M_str_isgraph(const char *s) { return all_max(s, SIZE_MAX, M_chr_isgraph); }
bool M_str_isprint(const char *s) { return all_max(s, SIZE_MAX, M_chr_isprint); }
bool M_str_ishex(const char *s) { return all_max(s, SIZE_MAX, M_chr_ishex); }
bool M_str_isnum(const char *s) { return all_max(s, SIZE_MAX, M_chr_isdigit); }
bool M_str_isdec(const char *s) { return all_max(s, SIZE_MAX, M_chr_isdec); }
bool M_str_isalnum_max(const char *s, size_t max) { return all_max(s, max, M_chr_isalnum); }
bool M_str_isalnumsp_max(const char *s, size_t max) { return all_max(s, max, M_chr_isalnumsp); }
bool M_str_isalpha_max(const char *s, size_t max) { return all_max(s, max, M_chr_isalpha); }
bool M_str_isalphasp_max(const char *s, size_t max) { return all_max(s, max, M_chr_isalphasp); }
bool M_str_isspace_max(const char *s, size_t max) { return all_max(s, max, M_chr_isspace); }
bool M_str_isgraph_max(const char *s, size_t max) { return all_max(s, max, M_chr_isgraph); }
bool M_str_isprint_max(const char *s, size_t max) { return all_max(s, max, M_chr_isprint); }
bool M_str_ishex_max(const char *s, size_t max) { return all_max(s, max, M_chr_ishex); }
bool M_str_isnum_max(const char *s, size_t max) { return all_max(s, max, M_chr_isdigit); }
bool M_str_isdec_max(const char *s, size_t max) { return all_max(s, max, M_chr_isdec); }

bool M_str_ispredicate(const char *s, M_chr_predicate_func pred)
{
    return M_str_ispredicate_max(s, SIZE_MAX, pred);
}

// A missing predicate gives false, checked before s, whereas a NULL s with a valid predicate gives
// true.
bool M_str_ispredicate_max(const char *s, size_t max, M_chr_predicate_func pred)
{
    if (pred == NULL)
        return false;
    return all_max(s, max, pred);
}

// Accepts digits with at most one dot and at most two digits after it. Signs, spaces and thousands
// separators are rejected, and so is empty input, unlike in the class tests above.
bool M_str_ismoney(const char *s)
{
    if (M_str_isempty(s))
        return false;
    bool   seen_dot = false;
    size_t decimals = 0;
    for (const char *p = s; *p != '\0'; p++) {
        if (*p == '.') {
            if (seen_dot)
                return false;
            seen_dot = true;
        } else if (M_chr_isdigit(*p)) {
            // Counts only digits after the dot: "12.34" ends at 2 and passes, while the third
            // decimal of "12.345" makes it 3 and fails.
            if (seen_dot && ++decimals > 2)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// An empty string or empty set gives false here but true in M_str_isnotcharset, so neither
// function is the negation of the other.
bool M_str_ischarset(const char *s, const char *charset)
{
    if (M_str_isempty(s) || M_str_isempty(charset))
        return false;
    for (const char *p = s; *p != '\0'; p++) {
        if (!in_set(*p, charset))
            return false;
    }
    return true;
}

bool M_str_isnotcharset(const char *s, const char *charset)
{
    if (M_str_isempty(s) || M_str_isempty(charset))
        return true;
    for (const char *p = s; *p != '\0'; p++) {
        if (in_set(*p, charset))
            return false;
    }
    return true;
}

// Checks that a raw buffer is a printable string, where len counts the terminator: "ab" needs len
// 3. A buffer holding just the terminator passes.
bool M_str_isstr(const unsigned char *s, size_t len)
{
    if (s == NULL || len == 0 || s[len - 1] != '\0')
        return false;
    for (size_t i = 0; i + 1 < len; i++) {
        if (!M_chr_isprint(static_cast<char>(s[i])))
            return false;
    }
    return true;
}

// Matches the whole string without regard to case and does no trimming, so "Yes" is true while "
// yes" and "yess" are false.
bool M_str_istrue(const char *s)
{
    static const char *const yes[] = {"yes", "y", "true", "t", "1", "on"};
    if (M_str_isempty(s))
        return false;
    for (const char *y : yes) {
        if (M_str_caseeq(s, y))
            return true;
    }
    return false;
}

/* ---- Comparison -------------------------------------------------------- */

bool M_str_eq(const char *s1, const char *s2)
{
    return eq_core<false>(s1, s2, SIZE_MAX);
}

// Two strings that both end before max are compared in full, and a max of 0 makes any pair equal.
bool M_str_eq_max(const char *s1, const char *s2, size_t max)
{
    return eq_core<false>(s1, s2, max);
}

bool M_str_caseeq(const char *s1, const char *s2)
{
    return eq_core<true>(s1, s2, SIZE_MAX);
}

bool M_str_caseeq_max(const char *s1, const char *s2, size_t max)
{
    return eq_core<true>(s1, s2, max);
}

// An empty or NULL prefix matches everything, including a NULL s. When s is shorter than the
// prefix, strncmp stops at its terminator and reports a difference.
bool M_str_eq_start(const char *s, const char *prefix)
{
    if (M_str_isempty(prefix))
        return true;
    size_t plen = std::strlen(prefix);
    return std::strncmp(safe(s), prefix, plen) == 0;
}

bool M_str_caseeq_start(const char *s, const char *prefix)
{
    if (M_str_isempty(prefix))
        return true;
    size_t plen = std::strlen(prefix);
    return casecmp_max(safe(s), prefix, plen) == 0;
}

// NULL on either side gives false, but an empty suffix matches any string that isn't NULL.
bool M_str_eq_end(const char *s, const char *suffix)
{
    if (s == NULL || suffix == NULL)
        return false;
    size_t slen = std::strlen(s);
    size_t xlen = std::strlen(suffix);
    // Keeps the start offset from going below zero. For "report.txt" and ".txt" the comparison
    // starts at 10 - 4 = 6.
    if (xlen > slen)
        return false;
    return std::memcmp(s + slen - xlen, suffix, xlen) == 0;
}

bool M_str_caseeq_end(const char *s, const char *suffix)
{
    if (s == NULL || suffix == NULL)
        return false;
    size_t slen = std::strlen(s);
    size_t xlen = std::strlen(suffix);
    if (xlen > slen)
        return false;
    return casecmp_max(s + slen - xlen, suffix, xlen) == 0;
}

// Gives a sign for sorting rather than an equality flag, and stops at the first difference. NULL
// is compared as empty_str, so lists with NULL entries can be sorted.
int M_str_cmpsort(const char *s1, const char *s2)
{
    if (s1 == s2)
        return 0;
    return std::strcmp(safe(s1), safe(s2));
}

int M_str_cmpsort_max(const char *s1, const char *s2, size_t max)
{
    if (s1 == s2)
        return 0;
    return std::strncmp(safe(s1), safe(s2), max);
}

int M_str_casecmpsort(const char *s1, const char *s2)
{
    if (s1 == s2)
        return 0;
    return casecmp_max(safe(s1), safe(s2), SIZE_MAX);
}

int M_str_casecmpsort_max(const char *s1, const char *s2, size_t max)
{
    if (s1 == s2)
        return 0;
    return casecmp_max(safe(s1), safe(s2), max);
}

/* ---- Search ------------------------------------------------------------ */

char *M_str_chr(const char *s, char c)
{
    if (s == NULL)
        return NULL;
    return const_cast<char *>(std::strchr(s, c));
}

char *M_str_rchr(const char *s, char c)
{
    if (s == NULL)
        return NULL;
    return const_cast<char *>(std::strrchr(s, c));
}

// A NULL needle matches at the start of haystack, whereas M_str_casestr gives NULL for it.
char *M_str_str(const char *haystack, const char *needle)
{
    if (haystack == NULL)
        return NULL;
    if (needle == NULL)
        return const_cast<char *>(haystack);
    return const_cast<char *>(std::strstr(haystack, needle));
}

char *M_str_casestr(const char *haystack, const char *needle)
{
    if (haystack == NULL || needle == NULL || *haystack == '\0')
        return NULL;
    size_t nlen = std::strlen(needle);
    if (nlen == 0)
        return const_cast<char *>(haystack);
    unsigned char first = lc(needle[0]);
    // The first-byte test skips most positions before the longer comparison. Near the end,
    // casecmp_max stops where p's terminator differs from the needle, so it does not read beyond
    // haystack.
    for (const char *p = haystack; *p != '\0'; p++) {
        if (lc(*p) == first && casecmp_max(p, needle, nlen) == 0)
            return const_cast<char *>(p);
    }
    return NULL;
}

// Turns the match into a byte offset, with -1 for no match because 0 is a valid position.
ssize_t M_str_casestr_pos(const char *haystack, const char *needle)
{
    const char *p = M_str_casestr(haystack, needle);
    if (p == NULL)
        return -1;
    return static_cast<ssize_t>(p - haystack);
}

char *M_str_find_first_from_charset(const char *s, const char *charset)
{
    if (M_str_isempty(s) || M_str_isempty(charset))
        return NULL;
    return const_cast<char *>(std::strpbrk(s, charset));
}

char *M_str_find_first_not_from_charset(const char *s, const char *charset)
{
    if (s == NULL)
        return NULL;
    // strspn counts the leading bytes found in charset, so p lands on the first byte outside it,
    // or on the terminator if there is none.
    const char *p = s + std::strspn(s, safe(charset));
    return *p == '\0' ? NULL : const_cast<char *>(p);
}

} // extern "C"
