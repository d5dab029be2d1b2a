// String helpers that build their result in a byte buffer (and so give NULL
// when nothing is produced): joining, integer lists and replacement.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

namespace {

// A quote or escape of 0 means that character is not in use and never matches.
bool needs_escape(unsigned char c, unsigned char quote, unsigned char escape)
{
    return (quote != 0 && c == quote) || (escape != 0 && c == escape);
}

} // namespace

extern "C" {

// Joins the strings with delim, quoting a value only when it contains a special character or
// always_enclose is set. With ',' as delimiter and '"' as quote and escape, the values a,b then
// NULL then c give "a,b",,c. The inputs are only read; the result is a new string.
char *M_str_implode(unsigned char delim, unsigned char enclose_char, unsigned char escape_char, char **strs,
                    size_t num_strs, bool always_enclose)
{
    if (strs == NULL || num_strs == 0)
        return NULL;
    M_buf_t *buf = M_buf_create();
    for (size_t i = 0; i < num_strs; i++) {
        if (i > 0)
            M_buf_add_byte(buf, delim);
        const char *v = strs[i];
        // Without a quote character nothing can be quoted.
        bool can_quote = enclose_char != 0;
        // A NULL entry keeps its place between delimiters, so the number of fields stays right.
        // With always_enclose it shows as an empty pair of quotes.
        if (v == NULL) {
            if (always_enclose && can_quote) {
                M_buf_add_byte(buf, enclose_char);
                M_buf_add_byte(buf, enclose_char);
            }
            continue;
        }
        bool special = false;
        for (const char *p = v; *p != '\0' && !special; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            special         = (c == delim || needs_escape(c, enclose_char, escape_char));
        }
        // Without a quote character the value goes out raw, even if it contains the delimiter.
        if (!can_quote || (!special && !always_enclose)) {
            M_buf_add_str(buf, v);
            continue;
        }
        M_buf_add_byte(buf, enclose_char);
        for (const char *p = v; *p != '\0'; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            // The escape goes before the byte it protects, so a"b with '"' as both quote and
            // escape is written as "a""b".
            if (escape_char != 0 && needs_escape(c, enclose_char, escape_char))
                M_buf_add_byte(buf, escape_char);
            M_buf_add_byte(buf, c);
        }
        M_buf_add_byte(buf, enclose_char);
    }
    return M_buf_finish_str(buf, NULL);
}

char *M_str_implode_int(unsigned char delim, const int32_t *ints, size_t num_ints)
{
    if (ints == NULL || num_ints == 0)
        return NULL;
    M_buf_t *buf = M_buf_create();
    for (size_t i = 0; i < num_ints; i++) {
        if (i > 0)
            M_buf_add_byte(buf, delim);
        M_buf_add_int(buf, ints[i]);
    }
    return M_buf_finish_str(buf, NULL);
}

int32_t *M_str_explode_int(unsigned char delim, const char *s, size_t *num)
{
    // Cleared first, so every early return leaves the caller a count of 0.
    if (num != NULL)
        *num = 0;
    if (num == NULL || M_str_isempty(s))
        return NULL;
    size_t n      = 0;
    char **pieces = M_str_explode_str(delim, s, &n);
    if (pieces == NULL)
        return NULL;

    // Sized for all pieces, an upper bound, since blank ones are dropped: "1, ,3" splits into 3
    // pieces but stores 2 numbers.
    int32_t *out   = static_cast<int32_t *>(M_malloc(n * sizeof(*out)));
    size_t   count = 0;
    for (size_t i = 0; i < n; i++) {
        // Trimming works in place and leaves the pointer unchanged, so the pieces can still be
        // freed below.
        M_str_trim(pieces[i]);
        if (pieces[i][0] == '\0')
            continue;
        out[count++] = M_str_to_int32(pieces[i]);
    }
    // Takes n, the number of pieces, not count, which may be smaller.
    M_str_explode_free(pieces, n);
    if (count == 0) {
        M_free(out);
        return NULL;
    }
    *num = count;
    return out;
}

char *M_strdup_replace_charset(const char *s, const unsigned char *bcs, size_t bcs_len, const char *a)
{
    if (s == NULL)
        return NULL;
    if (*s == '\0' || bcs == NULL || bcs_len == 0)
        return M_strdup(s);
    M_buf_t *buf = M_buf_create();
    for (const char *p = s; *p != '\0'; p++) {
        // The set is matched by length, so it needs no terminator. Each matching byte is replaced
        // separately, and two in a row insert a twice.
        if (std::memchr(bcs, static_cast<unsigned char>(*p), bcs_len) != NULL)
            M_buf_add_str(buf, a);
        else
            M_buf_add_byte(buf, static_cast<unsigned char>(*p));
    }
    return M_buf_finish_str(buf, NULL);
}

char *M_strdup_replace_str(const char *s, const char *pattern, const char *a)
{
    if (s == NULL)
        return NULL;
    // An empty pattern would match at p without moving it forward, and the loop below would never
    // end.
    if (*s == '\0' || M_str_isempty(pattern))
        return M_strdup(s);
    size_t      plen = std::strlen(pattern);
    M_buf_t    *buf  = M_buf_create();
    const char *p    = s;
    for (;;) {
        const char *hit = std::strstr(p, pattern);
        if (hit == NULL)
            break;
        M_buf_add_bytes(buf, p, static_cast<size_t>(hit - p));
        M_buf_add_str(buf, a);
        // Continues after the match in the source, so matches don't overlap and inserted text
        // isn't searched again. Replacing "aa" by "b" in "aaa" gives "ba".
        p = hit + plen;
    }
    // Adds what follows the last match, or the whole string if there was none.
    M_buf_add_str(buf, p);
    return M_buf_finish_str(buf, NULL);
}

} // extern "C"
