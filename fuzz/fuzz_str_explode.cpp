// Quoted explode, quoting and unquoting, and the bracketed/quoted section
// helpers on arbitrary text.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdlib>
#include <cstring>

namespace {

// Two leading bytes choose the delimiter, quote, escape and limits, and the remaining bytes are
// the text handed to the string helpers. The explode call gets the raw bytes with their length and
// is checked by matching its pieces against the input; the later calls get a terminated copy and
// so see the text only up to its first NUL. Some helpers are held to a round trip or a length
// bound, while others are just run and their results freed.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

// All three tables need eight entries to match the & 7 masks. They share characters, so delimiter,
// quote and escape can coincide.
const unsigned char delims[]  = {',', '|', ';', ' ', '\t', '\0', 'a', '\''};
const unsigned char quotes[]  = {'\'', '"', '\0', '|', '\\', '(', 'x', '"'};
const unsigned char escapes[] = {'\\', '"', '\0', '\'', '|', '\\', ')', '^'};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned char delim  = delims[data[0] & 7];
    unsigned char quote  = quotes[(data[0] >> 3) & 7];
    unsigned char escape = escapes[data[1] & 7];
    // The top three bits give a limit of 0 to 7 pieces, where 0 means no limit.
    size_t        maxp   = data[1] >> 5;
    const char   *s      = reinterpret_cast<const char *>(data + 2);
    size_t        len    = size - 2;

    // Explode: the pieces with their delimiters put back are the input.
    size_t  n    = 0;
    size_t *lens = nullptr;
    char  **p    = M_str_explode_quoted(delim, s, len, quote, escape, maxp, &n, &lens);
    if (len == 0) {
        check(p == nullptr && n == 0);
    } else {
        check(p != nullptr && n > 0 && (maxp == 0 || n <= maxp));
        // n pieces have n - 1 delimiters between them: "a,b,c" starts at 2 and three lengths of 1
        // bring it to 5.
        size_t total = n - 1;
        size_t pos   = 0;
        for (size_t i = 0; i < n; i++) {
            // Pieces may contain NUL bytes, so they are compared by length and not as C strings.
            check(std::memcmp(p[i], s + pos, lens[i]) == 0);
            pos += lens[i];
            if (i + 1 < n) {
                check(static_cast<unsigned char>(s[pos]) == delim);
                pos++;
            }
            total += lens[i];
        }
        check(total == len);
    }
    M_free(lens);
    M_str_explode_free(p, n);

    // The rest works on a NUL-terminated copy.
    char *str = static_cast<char *>(M_malloc(len + 1));
    std::memcpy(str, s, len);
    str[len] = '\0';

    // Quoting then unquoting gives the text back (quote and escape set and
    // not whitespace, which unquoting trims).
    if (quote != 0 && escape != 0 && quote != ' ' && escape != ' ') {
        char *q = M_str_quote(str, quote, escape);
        check(q != nullptr);
        M_str_unquote(q, quote, escape);
        check(std::strcmp(q, str) == 0);
        M_free(q);
    }
    char *u = M_strdup_unquote(str, quote, escape);
    check(u != nullptr && std::strlen(u) <= std::strlen(str));
    M_free(u);

    char *out = nullptr;
    if (M_str_quote_if_necessary(&out, str, quote, escape, delim))
        check(out != nullptr);
    M_free(out);

    char open = static_cast<char>(data[1] & 1 ? '(' : '[');
    char clos = static_cast<char>(data[1] & 1 ? ')' : ']');
    M_free(M_str_remove_bracketed_quoted(str, open, clos, static_cast<char>(quote), static_cast<char>(escape)));
    M_free(M_str_keep_bracketed_quoted(str, open, clos, static_cast<char>(quote), static_cast<char>(escape)));
    M_free(M_str_remove_quoted(str, static_cast<char>(quote), static_cast<char>(escape)));
    M_free(M_str_keep_quoted(str, static_cast<char>(quote), static_cast<char>(escape)));

    size_t nl    = 0;
    char **lines = M_str_explode_lines(1 + (data[0] & 3), 1 + (data[1] & 15), str, data[1] & 16, &nl);
    for (size_t i = 0; i < nl; i++)
        check(std::strlen(lines[i]) <= 1u + (data[1] & 15));
    M_str_explode_free(lines, nl);

    M_free(str);
    return 0;
}
