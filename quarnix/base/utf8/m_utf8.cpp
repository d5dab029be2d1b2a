// UTF-8 characters and strings: decoding, encoding, validation, counting and
// indexed access.
#include <quarnix/base/m_utf8.h>
#include <quarnix/base/m_buf.h>

#include <cstring>

#include "quarnix/base/utf8/m_utf8_int.hpp"

using quarnix::utf8::decode;
using quarnix::utf8::encode;

namespace {

bool is_empty(const char *s)
{
    return s == nullptr || *s == '\0';
}

// The top bit of each of eight bytes. ASCII bytes are below 0x80, so a word that gives zero
// against this mask holds eight one-byte characters.
constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;

// Walks the whole text. Returns the first failure (endptr at the failing
// character) or success (endptr at the terminating NUL); count receives the
// number of characters decoded before the end or the failure.
M_utf8_error_t validate_int(const char *str, size_t *count, const char **endptr)
{
    const unsigned char *p   = reinterpret_cast<const unsigned char *>(str);
    const unsigned char *end = p + std::strlen(str);
    size_t               cnt = 0;

    while (p < end) {
        /* Runs of ASCII, 16 bytes at a time. The length is known, so the
         * wide loads never read past the terminator. */
        while (end - p >= 16) {
            // The words are copied with memcpy because p may have any alignment. ORing them lets
            // one test cover all 16 bytes: a single 0xC3 among them leaves its top bit set, and
            // the block is then walked character by character below.
            uint64_t a;
            uint64_t b;
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + 8, 8);
            if (((a | b) & HIGH_BITS) != 0)
                break;
            p += 16;
            cnt += 16;
        }
        if (p >= end)
            break;
        // Reached for a tail under 16 bytes or a block holding a multi-byte character. After this
        // one step the outer loop tries the wide scan again from the new position.
        if (*p < 0x80) {
            p++;
            cnt++;
            continue;
        }
        uint32_t       cp;
        size_t         len;
        M_utf8_error_t res = decode(p, &cp, &len);
        // The failing character is not counted: for the bytes 61 62 FF, count is 2 and endptr is
        // at offset 2.
        if (res != M_UTF8_ERROR_SUCCESS) {
            *count  = cnt;
            *endptr = reinterpret_cast<const char *>(p);
            return res;
        }
        // A NUL is no continuation byte, so a decoded length never crosses the terminator and p
        // can land on end but not beyond it.
        p += len;
        cnt++;
    }
    *count  = cnt;
    *endptr = reinterpret_cast<const char *>(p);
    return M_UTF8_ERROR_SUCCESS;
}

} // namespace

extern "C" {

bool M_utf8_is_valid_cp(uint32_t cp)
{
    return quarnix::utf8::valid_cp(cp);
}

// Both outputs are optional. The terminator is a success that does not advance, so a decoding loop
// must test for the end itself. After a failure next is null and gives no position to resume from.
M_utf8_error_t M_utf8_get_cp(const char *str, uint32_t *cp, const char **next)
{
    if (str != nullptr && cp != nullptr && next != nullptr) [[likely]] {
        /* Both outputs wanted: the hot path of decoding loops. */
        const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
        uint32_t             c = s[0];
        if (c < 0x80) [[likely]] {
            /* ASCII; at the terminator code point 0 and next at the NUL. */
            *cp   = c;
            *next = str + (c != 0);
            return M_UTF8_ERROR_SUCCESS;
        }
        size_t         len;
        M_utf8_error_t res = decode(s, &c, &len);
        if (res != M_UTF8_ERROR_SUCCESS) {
            *cp   = 0;
            *next = nullptr;
            return res;
        }
        *cp   = c;
        *next = str + len;
        return M_UTF8_ERROR_SUCCESS;
    }

    uint32_t    c = 0;
    const char *n = nullptr;
    if (str == nullptr) {
        if (cp != nullptr)
            *cp = 0;
        if (next != nullptr)
            *next = nullptr;
        return M_UTF8_ERROR_INVALID_PARAM;
    }
    // With both locals passed, this call takes the branch above, so it recurses once at most. The
    // caller then gets whichever outputs it asked for.
    M_utf8_error_t res = M_utf8_get_cp(str, &c, &n);
    if (cp != nullptr)
        *cp = c;
    if (next != nullptr)
        *next = n;
    return res;
}

// Writes no terminating NUL; the caller must use len. Encoding goes through tmp so that a short
// buffer stays untouched: U+20AC needs 3 bytes, so with buf_size 2 the result is
// M_UTF8_ERROR_TRUNCATED and len stays 0.
M_utf8_error_t M_utf8_from_cp(char *buf, size_t buf_size, size_t *len, uint32_t cp)
{
    if (buf == nullptr || len == nullptr)
        return M_UTF8_ERROR_INVALID_PARAM;
    *len = 0;
    if (!quarnix::utf8::valid_cp(cp))
        return M_UTF8_ERROR_BAD_CODE_POINT;
    unsigned char tmp[4];
    size_t        n = encode(cp, tmp);
    if (buf_size < n)
        return M_UTF8_ERROR_TRUNCATED;
    std::memcpy(buf, tmp, n);
    *len = n;
    return M_UTF8_ERROR_SUCCESS;
}

M_utf8_error_t M_utf8_from_cp_buf(M_buf_t *buf, uint32_t cp)
{
    if (buf == nullptr)
        return M_UTF8_ERROR_INVALID_PARAM;
    if (!quarnix::utf8::valid_cp(cp))
        return M_UTF8_ERROR_BAD_CODE_POINT;
    unsigned char tmp[4];
    size_t        n = encode(cp, tmp);
    M_buf_add_bytes(buf, tmp, n);
    return M_UTF8_ERROR_SUCCESS;
}

// The text is decoded even without a buffer, so the call can also be used just to step or check.
// If buf is too small the error comes after next was set, so next already points past the
// character that was not written.
M_utf8_error_t M_utf8_get_chr(const char *str, char *buf, size_t buf_size, size_t *len, const char **next)
{
    if (len != nullptr)
        *len = 0;
    uint32_t       cp;
    M_utf8_error_t res = M_utf8_get_cp(str, &cp, next);
    if (res != M_UTF8_ERROR_SUCCESS)
        return res;
    /* The terminator is no character: nothing is written for it. */
    if (buf == nullptr || buf_size == 0 || *str == '\0')
        return M_UTF8_ERROR_SUCCESS;
    size_t n = 0;
    res      = M_utf8_from_cp(buf, buf_size, &n, cp);
    if (len != nullptr)
        *len = n;
    return res;
}

// A null buf is refused before decoding, with next cleared as for a decoding failure. At the
// terminator the result is success and nothing is added.
M_utf8_error_t M_utf8_get_chr_buf(const char *str, M_buf_t *buf, const char **next)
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
    return M_utf8_from_cp_buf(buf, cp);
}

// Steps without validating: it skips the first byte, whatever it is, and then the bytes of the
// form 10xxxxxx. From C3 A9 61 it returns the address of 61. The NUL does not match that form, so
// the scan stops there, and the last character yields a pointer to the terminator, not null.
const char *M_utf8_next_chr(const char *str)
{
    if (is_empty(str))
        return nullptr;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(str) + 1;
    while ((*s & 0xC0) == 0x80)
        s++;
    return reinterpret_cast<const char *>(s);
}

// Null and empty text are valid, with endptr equal to str. Otherwise endptr is the terminator or
// the first character that failed.
bool M_utf8_is_valid(const char *str, const char **endptr)
{
    if (endptr != nullptr)
        *endptr = str;
    if (is_empty(str))
        return true;
    size_t      cnt;
    const char *end;
    bool        ok = validate_int(str, &cnt, &end) == M_UTF8_ERROR_SUCCESS;
    if (endptr != nullptr)
        *endptr = end;
    return ok;
}

// Returns 0 for invalid text as well as for empty text; M_utf8_is_valid tells the two apart.
size_t M_utf8_cnt(const char *str)
{
    if (is_empty(str))
        return 0;
    size_t      cnt;
    const char *end;
    if (validate_int(str, &cnt, &end) != M_UTF8_ERROR_SUCCESS)
        return 0;
    return cnt;
}

// Characters differ in length, so this walks from the start and costs time proportional to idx. A
// bad character before or at idx ends the walk with its decoding error, while text after idx is
// not examined. An idx equal to the character count meets the terminator and gives
// M_UTF8_ERROR_INVALID_PARAM.
M_utf8_error_t M_utf8_cp_at(const char *str, size_t idx, uint32_t *cp)
{
    if (cp != nullptr)
        *cp = 0;
    if (is_empty(str))
        return M_UTF8_ERROR_INVALID_PARAM;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(str);
    for (size_t i = 0;; i++) {
        if (*p == 0)
            return M_UTF8_ERROR_INVALID_PARAM;
        uint32_t       c;
        size_t         len;
        M_utf8_error_t res = decode(p, &c, &len);
        if (res != M_UTF8_ERROR_SUCCESS)
            return res;
        if (i == idx) {
            if (cp != nullptr)
                *cp = c;
            return M_UTF8_ERROR_SUCCESS;
        }
        p += len;
    }
}

// Unlike in M_utf8_get_chr, buf and len are both required here. Each call repeats the walk of
// M_utf8_cp_at, so visiting a whole string by index takes quadratic time.
M_utf8_error_t M_utf8_chr_at(const char *str, char *buf, size_t buf_size, size_t *len, size_t idx)
{
    if (len != nullptr)
        *len = 0;
    if (buf == nullptr || len == nullptr)
        return M_UTF8_ERROR_INVALID_PARAM;
    uint32_t       cp;
    M_utf8_error_t res = M_utf8_cp_at(str, idx, &cp);
    if (res != M_UTF8_ERROR_SUCCESS)
        return res;
    return M_utf8_from_cp(buf, buf_size, len, cp);
}

} // extern "C"
