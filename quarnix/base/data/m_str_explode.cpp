// Splitting strings into exploded arrays, word wrapping, quoting and
// bracketed/quoted sections.
//
// An exploded array is two blocks: a copy of the input in which each
// separator became a NUL (pieces[0] points to its start) and the array of
// piece pointers. M_str_explode_free() releases both.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

namespace {

void set_zero(size_t *num, size_t **len_array)
{
    // The outputs are reset before any argument check, so a caller that gets NULL back also finds
    // a count of 0 and no length array.
    if (num != NULL)
        *num = 0;
    if (len_array != NULL)
        *len_array = NULL;
}

// Splits copy[0..len) at the offsets marked true in cut (bytes become NUL).
char **build_pieces(char *copy, size_t len, const bool *is_cut, size_t npieces, size_t *num, size_t **len_array)
{
    // npieces must be exactly one more than the number of true entries in is_cut: both arrays are
    // sized from it, and the loop fills one slot per cut plus a last one.
    char  **pieces = static_cast<char **>(M_malloc(npieces * sizeof(*pieces)));
    size_t *lens   = (len_array != NULL) ? static_cast<size_t *>(M_malloc(npieces * sizeof(*lens))) : NULL;
    size_t  idx    = 0;
    size_t  start  = 0;
    // The loop runs one step past the last byte so that the end of the input closes the final
    // piece. For "a,b," the cuts at 1 and 3 give "a", "b" and an empty last piece.
    for (size_t i = 0; i <= len; i++) {
        if (i == len || is_cut[i]) {
            pieces[idx] = copy + start;
            if (lens != NULL)
                lens[idx] = i - start;
            idx++;
            if (i < len)
                copy[i] = '\0';
            start = i + 1;
        }
    }
    *num = npieces;
    // The lengths are a separate block that M_str_explode_free() does not release, so the caller
    // has to free it.
    if (len_array != NULL)
        *len_array = lens;
    return pieces;
}

// Scans s once to mark the cut offsets, then lets build_pieces() split the copy. Quote and escape
// characters steer the scan but stay in the pieces: a,"b,c" becomes a and "b,c" with its quotes.
// The caller must have ruled out a null s and a null num.
char **explode_core(unsigned char delim, const char *s, size_t s_len, unsigned char quote, unsigned char escape,
                    size_t max_sects, bool quoted, size_t *num, size_t **len_array)
{
    char *copy = static_cast<char *>(M_malloc(s_len + 1));
    std::memcpy(copy, s, s_len);
    copy[s_len] = '\0';

    bool *is_cut = static_cast<bool *>(M_malloc_zero(s_len + 1));
    size_t npieces  = 1;
    bool   in_quote = false;
    for (size_t i = 0; i < s_len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (quoted && quote != 0 && c == quote) {
            if (quote == escape && i + 1 < s_len && static_cast<unsigned char>(s[i + 1]) == quote) {
                i++; // doubled quote: a literal quote
                continue;
            }
            if (escape != 0 && escape != quote && i > 0 && static_cast<unsigned char>(s[i - 1]) == escape)
                continue; // escaped quote
            in_quote = !in_quote;
            continue;
        }
        // A separator inside quotes is ordinary text. An unclosed quote is no error here: the
        // separators after it simply stay in the last piece.
        if (c == delim && !in_quote) {
            // A max_sects of 0 means no limit. With a limit of 2, a,b,c is cut once: npieces is
            // already 2 at the second comma, which leaves a and b,c.
            if (max_sects != 0 && npieces >= max_sects)
                break; // the rest is the last piece
            is_cut[i] = true;
            npieces++;
        }
    }

    char **pieces = build_pieces(copy, s_len, is_cut, npieces, num, len_array);
    M_free(is_cut);
    return pieces;
}

// Number of consecutive escape characters directly before position i.
bool escaped_at(const char *s, size_t i, char escape)
{
    if (escape == '\0')
        return false;
    // Escapes pair up, so only an odd run leaves one that applies to position i: one backslash
    // escapes the quote after it, two are an escaped backslash followed by a live quote.
    size_t run = 0;
    while (i > 0 && s[i - 1] == escape) {
        run++;
        i--;
    }
    return (run % 2) == 1;
}

// Copies what lies outside all brackets, or with keep what lies inside the outermost ones. The
// outermost brackets are dropped in both modes and nested ones survive only with keep: a(b(c)d)e
// gives ae or b(c)d. Unbalanced brackets or a quote left open give NULL. The caller frees the
// result.
char *bracket_core(const char *src, char open, char close, char quote, char escape, bool keep)
{
    if (M_str_isempty(src) || open == '\0' || close == '\0' || open == close)
        return NULL;
    size_t len      = std::strlen(src);
    char  *out      = static_cast<char *>(M_malloc(len + 1));
    size_t o        = 0;
    size_t depth    = 0;
    bool   in_quote = false;
    for (size_t i = 0; i < len; i++) {
        char c = src[i];
        // This branch has no continue, so quote characters go on to the copy step like other text.
        // Brackets between quotes do not change the depth.
        if (quote != '\0' && c == quote) {
            if (!escaped_at(src, i, escape))
                in_quote = !in_quote;
        } else if (!in_quote && c == open) {
            depth++;
            // depth already counts this bracket, so 1 means the outermost one. The closing branch
            // tests depth after the decrement to match.
            if (keep && depth > 1)
                out[o++] = c;
            continue;
        } else if (!in_quote && c == close) {
            if (depth == 0) {
                M_free(out);
                return NULL;
            }
            depth--;
            if (keep && depth > 0)
                out[o++] = c;
            continue;
        }
        if (keep ? depth > 0 : depth == 0)
            out[o++] = c;
    }
    if (depth > 0 || in_quote) {
        M_free(out);
        return NULL;
    }
    out[o] = '\0';
    return out;
}

// Tracks whether the scan is inside quotes and copies a character only when in_quote equals keep,
// so one test serves both modes. With a backslash as escape, a"b\"c"d gives b"c when keeping and
// ad when removing. An unclosed quote gives NULL.
char *quoted_core(const char *src, char quote, char escape, bool keep)
{
    if (M_str_isempty(src))
        return NULL;
    size_t len      = std::strlen(src);
    char  *out      = static_cast<char *>(M_malloc(len + 1));
    size_t o        = 0;
    bool   in_quote = false;
    for (size_t i = 0; i < len; i++) {
        char c = src[i];
        // This has to come before the quote test, or an escaped quote would flip in_quote. An
        // escape before any other character falls through to the tests below.
        if (escape != '\0' && c == escape && i + 1 < len && (src[i + 1] == quote || src[i + 1] == escape)) {
            // Escaped quote or escaped escape: the escape is dropped.
            if (in_quote == keep)
                out[o++] = src[i + 1];
            i++;
            continue;
        }
        if (quote != '\0' && c == quote) {
            in_quote = !in_quote;
            continue;
        }
        if (in_quote == keep)
            out[o++] = c;
    }
    if (in_quote) {
        M_free(out);
        return NULL;
    }
    out[o] = '\0';
    return out;
}

} // namespace

extern "C" {

// Splits s in place, so s must be writable: k=v split on = leaves k in s and returns v. The result
// points into s and must not be freed by itself. If c is absent, the result is the empty string at
// the end of s, not NULL.
char *M_str_split_on_char(char *s, char c)
{
    if (s == NULL || c == '\0')
        return NULL;
    char *p = std::strchr(s, c);
    if (p == NULL)
        return s + std::strlen(s);
    *p = '\0';
    return p + 1;
}

char **M_str_explode(unsigned char delim, const char *s, size_t s_len, size_t *num, size_t **len_array)
{
    set_zero(num, len_array);
    if (s == NULL || num == NULL || s_len == 0 || s[0] == '\0')
        return NULL;
    return explode_core(delim, s, s_len, 0, 0, 0, false, num, len_array);
}

char **M_str_explode_str(unsigned char delim, const char *s, size_t *num)
{
    return M_str_explode(delim, s, M_str_len(s), num, NULL);
}

char **M_str_explode_quoted(unsigned char delim, const char *s, size_t s_len, unsigned char quote_char,
                            unsigned char escape_char, size_t max_sects, size_t *num, size_t **len_array)
{
    set_zero(num, len_array);
    // num is required because the array has no end marker and M_str_explode_free() needs the
    // count.
    if (s == NULL || num == NULL || s_len == 0)
        return NULL;
    return explode_core(delim, s, s_len, quote_char, escape_char, max_sects, true, num, len_array);
}

char **M_str_explode_str_quoted(unsigned char delim, const char *s, unsigned char quote_char,
                                unsigned char escape_char, size_t max_sects, size_t *num)
{
    return M_str_explode_quoted(delim, s, M_str_len(s), quote_char, escape_char, max_sects, num, NULL);
}

void M_str_explode_free(char **strs, size_t num)
{
    if (strs == NULL)
        return;
    // All pieces live in the block that strs[0] points to, so one free covers them. This needs the
    // count from the explode call and an unchanged strs[0].
    if (num > 0)
        M_free(strs[0]);
    M_free(strs);
}

// Wraps text into lines of at most max_chars characters, without whitespace at either end of a
// line. The result has the layout of an exploded array, so M_str_explode_free() releases it. Text
// that needs more than max_lines gives NULL unless truncate is set.
char **M_str_explode_lines(size_t max_lines, size_t max_chars, const char *src_str, bool truncate, size_t *num)
{
    if (num != NULL)
        *num = 0;
    if (src_str == NULL || max_lines == 0 || max_chars == 0 || num == NULL)
        return NULL;

    size_t len = std::strlen(src_str);
    // Every line holds at least one character: no more than len lines can
    // come out, whatever the caller allows (keeps the sizes from overflowing).
    if (max_lines > len + 1)
        max_lines = len + 1;
    // The lines together hold at most len characters and each adds one NUL, so max_lines + len
    // bytes cover the worst case.
    char  *store = static_cast<char *>(M_malloc_zero(max_lines + len));
    char **lines = static_cast<char **>(M_malloc_zero(max_lines * sizeof(*lines)));
    size_t count = 0;
    size_t used  = 0;
    size_t pos   = 0;

    while (count < max_lines) {
        while (pos < len && M_chr_isspace(src_str[pos]))
            pos++;
        if (pos >= len)
            break;
        const char *rest     = src_str + pos;
        size_t      rest_len = len - pos;
        size_t      brk;
        if (rest_len <= max_chars) {
            brk = rest_len;
        } else if (M_chr_isspace(rest[max_chars])) {
            brk = max_chars;
        } else {
            brk = max_chars;
            // Looks back for the last whitespace within the limit. With max_chars 5, "ab cdefg"
            // has e at offset 5, so the search goes back to the space at 2 and the line is "ab".
            // If there is none, brk stays at max_chars and the word is split.
            for (size_t k = max_chars; k > 0; k--) {
                if (M_chr_isspace(rest[k - 1])) {
                    brk = k - 1;
                    break;
                }
            }
            if (brk == 0)
                brk = max_chars; // no whitespace: break hard
        }
        size_t line_len = brk;
        while (line_len > 0 && M_chr_isspace(rest[line_len - 1]))
            line_len--;
        lines[count] = store + used;
        std::memcpy(store + used, rest, line_len);
        store[used + line_len] = '\0';
        used += line_len + 1;
        count++;
        pos += brk;
    }

    bool remains = false;
    // Leftover whitespace does not count as lost text, so trailing blanks cannot turn a complete
    // wrap into a failure.
    for (size_t i = pos; i < len; i++) {
        if (!M_chr_isspace(src_str[i])) {
            remains = true;
            break;
        }
    }

    if (count == 0 || (remains && !truncate)) {
        M_free(lines);
        M_free(store);
        return NULL;
    }
    *num = count;
    return lines;
}

/* ---- Quoting ----------------------------------------------------------- */

char *M_str_quote(const char *s, unsigned char quote, unsigned char escape)
{
    return M_str_quote_max(s, quote, escape, SIZE_MAX);
}

char *M_str_quote_max(const char *s, unsigned char quote, unsigned char escape, size_t max)
{
    if (s == NULL)
        return NULL;
    size_t len = M_str_len_max(s, max);
    // Empty input comes back as an empty string without quotes.
    if (len == 0)
        return M_strdup("");
    size_t extra = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (escape != 0 && (c == quote || c == escape))
            extra++;
    }
    // Room for two quotes and the NUL on top of the text. For a"b with a backslash escape, len is
    // 3 and extra is 1, and the 7 bytes are exactly filled.
    char  *out = static_cast<char *>(M_malloc(len + extra + 3));
    size_t o   = 0;
    out[o++]   = static_cast<char>(quote);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (escape != 0 && (c == quote || c == escape))
            out[o++] = static_cast<char>(escape);
        out[o++] = static_cast<char>(c);
    }
    out[o++] = static_cast<char>(quote);
    out[o]   = '\0';
    return out;
}

bool M_str_quote_if_necessary(char **out, const char *s, unsigned char quote, unsigned char escape,
                              unsigned char delim)
{
    if (out == NULL || M_str_isempty(s))
        return false;
    size_t len  = std::strlen(s);
    // s is known to be non-empty here, so s[len - 1] is a valid index.
    bool   need = M_chr_isspace(s[0]) || M_chr_isspace(s[len - 1]);
    for (size_t i = 0; !need && i < len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        need            = (c == quote || c == delim);
    }
    if (!need) {
        *out = NULL;
        return false;
    }
    *out = M_str_quote(s, quote, escape);
    return true;
}

char *M_str_remove_bracketed(const char *src, char open, char close)
{
    // A quote of '\0' switches quote handling off, so brackets between quotes count like any
    // others.
    return bracket_core(src, open, close, '\0', '\0', false);
}

char *M_str_remove_bracketed_quoted(const char *src, char open, char close, char quote, char escape)
{
    return bracket_core(src, open, close, quote, escape, false);
}

char *M_str_keep_bracketed(const char *src, char open, char close)
{
    return bracket_core(src, open, close, '\0', '\0', true);
}

char *M_str_keep_bracketed_quoted(const char *src, char open, char close, char quote, char escape)
{
    return bracket_core(src, open, close, quote, escape, true);
}

char *M_str_remove_quoted(const char *src, char quote, char escape)
{
    return quoted_core(src, quote, escape, false);
}

char *M_str_keep_quoted(const char *src, char quote, char escape)
{
    return quoted_core(src, quote, escape, true);
}

/* ---- Justification ----------------------------------------------------- */

size_t M_str_justify_max(char *dest, size_t destlen, const char *src, size_t src_len,
                         M_str_justify_type_t justify_type, unsigned char fill_char, size_t width)
{
    int type = static_cast<int>(justify_type);
    if (dest == NULL || width >= destlen || type < 0 || type > 10)
        return 0;
    size_t len = (src == NULL) ? 0 : M_str_len_max(src, src_len);
    // Types 4, 5 and 10 refuse text longer than width; the others cut it.
    if (len > width && (type == 4 || type == 5 || type == 10))
        return 0;

    size_t copy_len = len < width ? len : width;
    // Types 6 and 7 do not pad: short text keeps its own length and fill becomes 0.
    size_t res_len  = ((type == 6 || type == 7) && len < width) ? len : width;
    size_t fill     = res_len - copy_len;
    // These types keep the tail when cutting: abcdef at width 4 becomes cdef, with the others
    // abcd.
    bool   take_end = (type == 0 || type == 1 || type == 7 || type == 8);
    size_t before;
    // Types 0, 2 and 4 put the fill in front, 8 to 10 centre the text, and the rest put it behind.
    // An odd fill has its extra character in front: 3 characters at width 8 leave 5, split into 3
    // and 2.
    switch (type) {
        case 0:
        case 2:
        case 4:
            before = fill;
            break;
        case 8:
        case 9:
        case 10:
            before = (fill + 1) / 2;
            break;
        default:
            before = 0;
            break;
    }
    const char *from = (src == NULL) ? "" : src + (take_end ? len - copy_len : 0);
    // Move the text first: dest and src may overlap.
    if (copy_len > 0)
        std::memmove(dest + before, from, copy_len);
    std::memset(dest, fill_char, before);
    std::memset(dest + before + copy_len, fill_char, fill - before);
    dest[res_len] = '\0';
    return res_len;
}

size_t M_str_justify(char *dest, size_t destlen, const char *src, M_str_justify_type_t justify_type,
                     unsigned char fill_char, size_t width)
{
    return M_str_justify_max(dest, destlen, src, M_str_len(src), justify_type, fill_char, width);
}

char *M_strdup_justify(const char *src, M_str_justify_type_t justify_type, unsigned char fill_char, size_t width)
{
    if (M_str_isempty(src) || width == 0)
        return NULL;
    char *out = static_cast<char *>(M_malloc(width + 1));
    // With a non-empty src and a width above 0 a successful call returns at least 1, so 0 can only
    // mean a refusal.
    if (M_str_justify(out, width + 1, src, justify_type, fill_char, width) == 0) {
        M_free(out);
        return NULL;
    }
    return out;
}

} // extern "C"
