// Shell-style glob matching.
//
// Every pattern element other than "*" matches exactly one character (a
// malformed element matches none), so the classic backtrack-to-the-last-star
// walk gives the same answers as trying every split recursively, in linear
// space and without deep recursion.

#include <quarnix/base/m_conv.h>

namespace {

inline unsigned char fold(unsigned char c, bool icase)
{
    if (icase && c >= 'A' && c <= 'Z')
        return static_cast<unsigned char>(c - 'A' + 'a');
    return c;
}

inline bool escapable(unsigned char c)
{
    return c == '*' || c == '?' || c == '[' || c == '\\' || c == ']';
}

/* Reads one set member at p (escape aware). False for a bad escape or the
 * pattern's end. */
bool set_member(const unsigned char *pat, size_t *p, unsigned char *out)
{
    unsigned char c = pat[*p];
    if (c == '\0')
        return false;
    if (c == '\\') {
        unsigned char n = pat[*p + 1];
        if (!escapable(n))
            return false;
        *out = n;
        *p += 2;
        return true;
    }
    *out = c;
    *p += 1;
    return true;
}

enum class tok { match, nomatch, invalid };

/* Matches the bracketed set starting at pat[p] == '[' against c; *next
 * receives the position after the closing "]". */
tok match_set(const unsigned char *pat, size_t p, unsigned char c, bool icase, size_t *next)
{
    p++; /* "[" */
    bool negate = false;
    if (pat[p] == '!') {
        negate = true;
        p++;
    }
    bool found = false;
    bool first = true;
    unsigned char fc = fold(c, icase);
    for (;;) {
        unsigned char ch = pat[p];
        if (ch == '\0')
            return tok::invalid; /* no closing "]" */
        if (ch == ']' && !first)
            break;
        unsigned char lo;
        if (ch == ']') {
            /* "]" as the first member is literal. */
            lo = ']';
            p++;
        } else if (!set_member(pat, &p, &lo)) {
            return tok::invalid;
        }
        first = false;
        if (pat[p] == '-' && pat[p + 1] != ']' && pat[p + 1] != '\0') {
            size_t q = p + 1;
            unsigned char hi;
            if (!set_member(pat, &q, &hi))
                return tok::invalid;
            p = q;
            if (fold(lo, icase) == fc || fold(hi, icase) == fc || (c > lo && c < hi))
                found = true;
        } else if (fold(lo, icase) == fc) {
            found = true;
        }
    }
    *next = p + 1;
    return found != negate ? tok::match : tok::nomatch;
}

/* Matches the single-character element at pat[p] (not "*") against c. */
tok match_elem(const unsigned char *pat, size_t p, unsigned char c, bool icase, size_t *next)
{
    unsigned char ch = pat[p];
    switch (ch) {
        case '?':
            *next = p + 1;
            return tok::match;
        case '[':
            return match_set(pat, p, c, icase, next);
        case ']':
            return tok::invalid;
        case '\\': {
            unsigned char n = pat[p + 1];
            if (!escapable(n))
                return tok::invalid;
            *next = p + 2;
            return fold(n, icase) == fold(c, icase) ? tok::match : tok::nomatch;
        }
        default:
            *next = p + 1;
            return fold(ch, icase) == fold(c, icase) ? tok::match : tok::nomatch;
    }
}

bool pattern_matches(const char *pattern, const char *str, bool icase)
{
    if (pattern == nullptr || str == nullptr)
        return false;
    const auto *pat = reinterpret_cast<const unsigned char *>(pattern);
    const auto *s   = reinterpret_cast<const unsigned char *>(str);

    size_t p = 0, i = 0;
    size_t star_p = 0, star_i = 0;
    bool have_star = false;

    while (s[i] != '\0') {
        if (pat[p] == '*') {
            while (pat[p] == '*')
                p++;
            if (pat[p] == '\0')
                return true; /* a trailing "*" matches the rest */
            have_star = true;
            star_p    = p;
            star_i    = i;
            continue;
        }
        size_t next = 0;
        tok t = pat[p] == '\0' ? tok::nomatch : match_elem(pat, p, s[i], icase, &next);
        if (t == tok::match) {
            p = next;
            i++;
            continue;
        }
        if (t == tok::invalid || !have_star)
            return false;
        /* Let the last "*" swallow one more character and retry. */
        star_i++;
        i = star_i;
        p = star_p;
    }
    while (pat[p] == '*')
        p++;
    return pat[p] == '\0';
}

} // namespace

bool M_str_pattern_match(const char *pattern, const char *s)
{
    return pattern_matches(pattern, s, false);
}

bool M_str_case_pattern_match(const char *pattern, const char *s)
{
    return pattern_matches(pattern, s, true);
}
