// Internal pieces of the UTF-8 module shared by its sources.
#ifndef QUARNIX_BASE_UTF8_M_UTF8_INT_HPP
#define QUARNIX_BASE_UTF8_M_UTF8_INT_HPP

#include <quarnix/base/m_utf8.h>

#include <cstddef>
#include <cstdint>

namespace quarnix::utf8 {

// A block of code points the character database gives as one range.
struct cp_range_t {
    uint32_t first;
    uint32_t last;
};

// Ranges held (as their end points) by the general-category tables.
extern const cp_range_t range_Lo[];
extern const size_t     range_Lo_len;

inline bool valid_cp(uint32_t cp)
{
    if (cp >= 0x110000)
        return false;
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return false;
    if (cp >= 0xFDD0 && cp <= 0xFDEF)
        return false;
    /* The last two code points of every plane are noncharacters. */
    if ((cp & 0xFFFE) == 0xFFFE)
        return false;
    return true;
}

// Decodes one character at s, which is NUL-terminated (a NUL ends a sequence
// early, so nothing past the terminator is read). A NUL at s itself decodes
// as code point 0, length 1; callers treat it as the end.
//
// The checks follow this order: lead byte, each continuation byte in turn
// (NUL: too short; anything else: bad continuation), then the code point
// (surrogate, beyond U+10FFFF, noncharacter), then the length (overlong).
inline M_utf8_error_t bad_cont(uint32_t x)
{
    return x == 0 ? M_UTF8_ERROR_TRUNCATED : M_UTF8_ERROR_EXPECT_CONTINUE;
}

inline M_utf8_error_t decode(const unsigned char *s, uint32_t *cp, size_t *len)
{
    uint32_t b = s[0];
    if (b < 0x80) {
        *cp  = b;
        *len = 1;
        return M_UTF8_ERROR_SUCCESS;
    }
    if (b < 0xC2 || b > 0xF4)
        return M_UTF8_ERROR_BAD_START;
    uint32_t x1 = s[1];
    if ((x1 & 0xC0) != 0x80)
        return bad_cont(x1);
    if (b < 0xE0) {
        /* Two bytes from 0xC2 on: never overlong, never invalid. */
        *cp  = ((b & 0x1F) << 6) | (x1 & 0x3F);
        *len = 2;
        return M_UTF8_ERROR_SUCCESS;
    }
    uint32_t x2 = s[2];
    if ((x2 & 0xC0) != 0x80)
        return bad_cont(x2);
    if (b < 0xF0) {
        uint32_t c = ((b & 0x0F) << 12) | ((x1 & 0x3F) << 6) | (x2 & 0x3F);
        /* Within 16 bits: surrogates, U+FDD0..U+FDEF, U+FFFE and U+FFFF. */
        if (c - 0xD800u < 0x800u || c - 0xFDD0u < 0x20u || c >= 0xFFFEu)
            return M_UTF8_ERROR_BAD_CODE_POINT;
        if (c < 0x800)
            return M_UTF8_ERROR_OVERLONG;
        *cp  = c;
        *len = 3;
        return M_UTF8_ERROR_SUCCESS;
    }
    uint32_t x3 = s[3];
    if ((x3 & 0xC0) != 0x80)
        return bad_cont(x3);
    uint32_t c = ((b & 0x07) << 18) | ((x1 & 0x3F) << 12) | ((x2 & 0x3F) << 6) | (x3 & 0x3F);
    /* Beyond 16 bits: too large, or the last two of a plane; an overlong
     * form below 0x10000 is checked the full way first. */
    if (c > 0x10FFFFu || (c & 0xFFFEu) == 0xFFFEu || (c < 0x10000u && !valid_cp(c)))
        return M_UTF8_ERROR_BAD_CODE_POINT;
    if (c < 0x10000)
        return M_UTF8_ERROR_OVERLONG;
    *cp  = c;
    *len = 4;
    return M_UTF8_ERROR_SUCCESS;
}

// Encodes a code point already known to be valid; returns the length (1-4).
inline size_t encode(uint32_t cp, unsigned char *out)
{
    if (cp < 0x80) {
        out[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (unsigned char)(0xC0 | (cp >> 6));
        out[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (unsigned char)(0xE0 | (cp >> 12));
        out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (unsigned char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (unsigned char)(0xF0 | (cp >> 18));
    out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (unsigned char)(0x80 | (cp & 0x3F));
    return 4;
}

} // namespace quarnix::utf8

#endif
