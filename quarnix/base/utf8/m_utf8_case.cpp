// UTF-8 case mapping through the simple mappings of the character database.
#include <quarnix/base/m_utf8.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>

#include <algorithm>

#include "quarnix/base/utf8/m_utf8_int.hpp"

namespace {

// Names one mapping table, so that the functions below are written once and take the direction as
// a parameter. The length is held by address and read at each lookup, not when these constants are
// set up.
struct case_table_t {
    const M_utf8_cp_map_t *table;
    const size_t          *len;
};

const case_table_t UPPER = {M_utf8_table_lowtoup, &M_utf8_table_lowtoup_len};
const case_table_t LOWER = {M_utf8_table_uptolow, &M_utf8_table_uptolow_len};
const case_table_t TITLE = {M_utf8_table_title, &M_utf8_table_title_len};

// Looks up one code point. A code point without an entry maps to itself, which is why out is
// filled before the search; an invalid one is also copied to out, but with an error. Because cp is
// taken by value, out may point at the caller's own variable, as the callers below rely on.
M_utf8_error_t map_cp(const case_table_t &t, uint32_t cp, uint32_t *out)
{
    if (out == nullptr)
        return M_UTF8_ERROR_INVALID_PARAM;
    *out = cp;
    if (!quarnix::utf8::valid_cp(cp))
        return M_UTF8_ERROR_BAD_CODE_POINT;
    const M_utf8_cp_map_t *end = t.table + *t.len;
    // The binary search needs the table sorted by cp1 in ascending order. It yields the first
    // entry not below cp, which may belong to a larger code point or be the end, hence the
    // equality test that follows.
    const M_utf8_cp_map_t *it  = std::lower_bound(t.table, end, cp,
                                                  [](const M_utf8_cp_map_t &e, uint32_t k) { return e.cp1 < k; });
    if (it != end && it->cp1 == cp)
        *out = it->cp2;
    return M_UTF8_ERROR_SUCCESS;
}

// Decodes one character, maps it and encodes the result into buf without a terminating NUL. Since
// next is set by the decoding step, it already points past the character if the mapped form does
// not fit and M_UTF8_ERROR_TRUNCATED is returned.
M_utf8_error_t map_chr(const case_table_t &t, const char *str, char *buf, size_t buf_size, size_t *len,
                       const char **next)
{
    if (len != nullptr)
        *len = 0;
    uint32_t       cp;
    M_utf8_error_t res = M_utf8_get_cp(str, &cp, next);
    if (res != M_UTF8_ERROR_SUCCESS)
        return res;
    /* Without a buffer only the decoding result is returned; the terminator
     * maps to nothing. */
    if (buf == nullptr || buf_size == 0 || *str == '\0')
        return M_UTF8_ERROR_SUCCESS;
    res = map_cp(t, cp, &cp);
    if (res != M_UTF8_ERROR_SUCCESS)
        return res;
    size_t n = 0;
    res      = M_utf8_from_cp(buf, buf_size, &n, cp);
    if (len != nullptr)
        *len = n;
    return res;
}

// The growing-buffer form of map_chr: buf is mandatory, and the terminator gives success with
// nothing added.
M_utf8_error_t map_chr_buf(const case_table_t &t, const char *str, M_buf_t *buf, const char **next)
{
    if (buf == nullptr) {
        if (next != nullptr)
            *next = nullptr;
        return M_UTF8_ERROR_INVALID_PARAM;
    }
    uint32_t       cp;
    M_utf8_error_t res = M_utf8_get_cp(str, &cp, next);
    if (res != M_UTF8_ERROR_SUCCESS || *str == '\0')
        return res;
    res = map_cp(t, cp, &cp);
    if (res != M_UTF8_ERROR_SUCCESS)
        return res;
    return M_utf8_from_cp_buf(buf, cp);
}

// Appends the mapped text to what buf already holds. Null or empty text is a success that adds
// nothing.
M_utf8_error_t map_buf(const case_table_t &t, const char *str, M_buf_t *buf)
{
    if (buf == nullptr)
        return M_UTF8_ERROR_INVALID_PARAM;
    if (str == nullptr || *str == '\0')
        return M_UTF8_ERROR_SUCCESS;

    // Remembered so that a failure halfway removes just the bytes added here and keeps the
    // caller's earlier content.
    size_t               start = M_buf_len(buf);
    const unsigned char *p     = reinterpret_cast<const unsigned char *>(str);
    while (*p != 0) {
        uint32_t       cp;
        size_t         len;
        M_utf8_error_t res = quarnix::utf8::decode(p, &cp, &len);
        if (res == M_UTF8_ERROR_SUCCESS)
            res = map_cp(t, cp, &cp);
        if (res != M_UTF8_ERROR_SUCCESS) {
            /* Leave the caller's buffer as it was on entry. */
            M_buf_truncate(buf, start);
            return res;
        }
        // A mapped character may need a different number of bytes than its source, so the output
        // length n and the input step len are kept apart. Four bytes hold the longest encoding.
        unsigned char out[4];
        size_t        n = quarnix::utf8::encode(cp, out);
        M_buf_add_bytes(buf, out, n);
        p += len;
    }
    return M_UTF8_ERROR_SUCCESS;
}

// On success the caller owns the new string in out; on failure out is null. Null input is treated
// as empty text and gives an allocated empty string, so a successful call has a string to release
// in this case too.
M_utf8_error_t map_str(const case_table_t &t, const char *str, char **out)
{
    if (out == nullptr)
        return M_UTF8_ERROR_INVALID_PARAM;
    *out = nullptr;
    if (str == nullptr || *str == '\0') {
        char *s = static_cast<char *>(M_malloc(1));
        s[0]    = '\0';
        *out    = s;
        return M_UTF8_ERROR_SUCCESS;
    }
    // The temporary buffer ends in one of two ways: cancelled with its partial content on an
    // error, or turned into the returned string.
    M_buf_t       *buf = M_buf_create();
    M_utf8_error_t res = map_buf(t, str, buf);
    if (res != M_UTF8_ERROR_SUCCESS) {
        M_buf_cancel(buf);
        return res;
    }
    *out = M_buf_finish_str(buf, nullptr);
    return M_UTF8_ERROR_SUCCESS;
}

} // namespace

extern "C" {

// The functions from here on only pick the table. Results, null handling and buffer rules are
// those of the map_ function each one calls, so a change there reaches upper, lower and title case
// together.
M_utf8_error_t M_utf8_toupper_cp(uint32_t cp, uint32_t *upper_cp)
{
    return map_cp(UPPER, cp, upper_cp);
}

M_utf8_error_t M_utf8_toupper_chr(const char *str, char *buf, size_t buf_size, size_t *len, const char **next)
{
    return map_chr(UPPER, str, buf, buf_size, len, next);
}

M_utf8_error_t M_utf8_toupper_chr_buf(const char *str, M_buf_t *buf, const char **next)
{
    return map_chr_buf(UPPER, str, buf, next);
}

M_utf8_error_t M_utf8_toupper(const char *str, char **out)
{
    return map_str(UPPER, str, out);
}

M_utf8_error_t M_utf8_toupper_buf(const char *str, M_buf_t *buf)
{
    return map_buf(UPPER, str, buf);
}

M_utf8_error_t M_utf8_tolower_cp(uint32_t cp, uint32_t *lower_cp)
{
    return map_cp(LOWER, cp, lower_cp);
}

M_utf8_error_t M_utf8_tolower_chr(const char *str, char *buf, size_t buf_size, size_t *len, const char **next)
{
    return map_chr(LOWER, str, buf, buf_size, len, next);
}

M_utf8_error_t M_utf8_tolower_chr_buf(const char *str, M_buf_t *buf, const char **next)
{
    return map_chr_buf(LOWER, str, buf, next);
}

M_utf8_error_t M_utf8_tolower(const char *str, char **out)
{
    return map_str(LOWER, str, out);
}

M_utf8_error_t M_utf8_tolower_buf(const char *str, M_buf_t *buf)
{
    return map_buf(LOWER, str, buf);
}

// Title case is applied per character: the string forms map each one through the title table, with
// no notion of words or of a first letter.
M_utf8_error_t M_utf8_totitle_cp(uint32_t cp, uint32_t *title_cp)
{
    return map_cp(TITLE, cp, title_cp);
}

M_utf8_error_t M_utf8_totitle_chr(const char *str, char *buf, size_t buf_size, size_t *len, const char **next)
{
    return map_chr(TITLE, str, buf, buf_size, len, next);
}

M_utf8_error_t M_utf8_totitle_chr_buf(const char *str, M_buf_t *buf, const char **next)
{
    return map_chr_buf(TITLE, str, buf, next);
}

M_utf8_error_t M_utf8_totitle(const char *str, char **out)
{
    return map_str(TITLE, str, out);
}

M_utf8_error_t M_utf8_totitle_buf(const char *str, M_buf_t *buf)
{
    return map_buf(TITLE, str, buf);
}

} // extern "C"
