// UTF-8 decoder: validation, counting, indexed access and case mapping agree
// with a character-by-character walk and never read past the text.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_utf8.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Aborts in every build, unlike assert, which NDEBUG removes. The do/while makes it one statement,
// so it can stand unbraced between an if and its else.
#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

namespace {

// The decoding steps written out plainly, as the reference for the
// optimised decoder.
int reference_decode(const unsigned char *s, uint32_t *cp, size_t *len)
{
    // The return values 0 to 5 are compared as numbers with M_utf8_error_t, so the two numberings
    // must stay in step.
    uint32_t b = s[0];
    size_t   n;
    uint32_t c;
    if (b < 0x80) {
        *cp  = b;
        *len = 1;
        return 0;
    }
    // C0 and C1 could only start overlong forms and F5 upwards only values above 0x10FFFF, so they
    // are refused as start bytes, like stray continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        c = b & 0x07;
    } else {
        return 1;
    }
    for (size_t i = 1; i < n; i++) {
        // Testing for NUL first reports cut-off text as 2, not 3, and stops the loop from reading
        // past the terminator.
        if (s[i] == 0)
            return 2;
        if ((s[i] & 0xC0) != 0x80)
            return 3;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        c = (c << 6) | (s[i] & 0x3F);
    }
    // The last test refuses the final two code points of every plane, such as 0xFFFE and 0x1FFFF.
    bool valid = c < 0x110000 && !(c >= 0xD800 && c <= 0xDFFF) && !(c >= 0xFDD0 && c <= 0xFDEF) &&
                 (c & 0xFFFE) != 0xFFFE;
    if (!valid)
        return 4;
    // Refuses overlong forms: E0 80 AF decodes to 0x2F, which needs one byte, not three. Because
    // validity is tested first, an overlong surrogate such as F0 8D A0 80 gives 4, not 5.
    size_t want = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (want != n)
        return 5;
    *cp  = c;
    *len = n;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *s = text.c_str();

    /* The decoder agrees with the reference at every byte position. */
    for (size_t i = 0; i < text.size() && s[i] != '\0'; i++) {
        // Stepping by bytes also starts decoding inside characters, where the first byte is a
        // continuation byte.
        uint32_t    ref_cp = 0, cp = 0;
        size_t      ref_len = 0;
        const char *next    = nullptr;
        int         ref     = reference_decode(reinterpret_cast<const unsigned char *>(s + i), &ref_cp, &ref_len);
        CHECK(static_cast<int>(M_utf8_get_cp(s + i, &cp, &next)) == ref);
        if (ref == 0)
            CHECK(cp == ref_cp && next == s + i + ref_len);
    }

    /* Walk through M_utf8_get_cp. */
    const char    *p     = s;
    size_t         count = 0;
    M_utf8_error_t res   = M_UTF8_ERROR_SUCCESS;
    std::string    reencoded;
    while (*p != '\0') {
        uint32_t    cp;
        const char *next;
        res = M_utf8_get_cp(p, &cp, &next);
        if (res != M_UTF8_ERROR_SUCCESS) {
            // On failure p stays at the start of the bad sequence; the end check below relies on
            // that.
            CHECK(next == nullptr && cp == 0);
            break;
        }
        CHECK(next > p && next <= p + 4);
        CHECK(M_utf8_is_valid_cp(cp));
        char   buf[4];
        size_t len = 0;
        CHECK(M_utf8_from_cp(buf, sizeof(buf), &len, cp) == M_UTF8_ERROR_SUCCESS);
        CHECK(len == static_cast<size_t>(next - p));
        reencoded.append(buf, len);
        p = next;
        count++;
    }
    bool        valid = res == M_UTF8_ERROR_SUCCESS;
    const char *end   = nullptr;
    CHECK(M_utf8_is_valid(s, &end) == valid);
    // For valid text this is the terminator, otherwise the first bad sequence.
    CHECK(end == p);
    CHECK(M_utf8_cnt(s) == (valid ? count : 0));
    if (valid)
        CHECK(reencoded == std::string(s));

    /* Indexed access agrees with the walk. */
    uint32_t cp;
    // With a count of 0, count - 1 would wrap to the largest size_t.
    if (count > 0)
        CHECK(M_utf8_cp_at(s, count - 1, &cp) == M_UTF8_ERROR_SUCCESS);
    // Index count is one past the last good character: out of range in valid text, but in invalid
    // text the bad sequence itself, so its own error comes back.
    if (valid)
        CHECK(M_utf8_cp_at(s, count, &cp) == M_UTF8_ERROR_INVALID_PARAM);
    else
        CHECK(M_utf8_cp_at(s, count, &cp) == res);

    /* Case mapping gives valid UTF-8 exactly when the input was valid. */
    char *out = nullptr;
    if (M_utf8_toupper(s, &out) == M_UTF8_ERROR_SUCCESS) {
        CHECK(valid && M_utf8_is_valid(out, nullptr));
        // Characters are compared, not bytes, since a mapped character may need a different number
        // of bytes.
        CHECK(M_utf8_cnt(out) == count);
    } else {
        CHECK(!valid && out == nullptr);
    }
    M_free(out);
    if (M_utf8_tolower(s, &out) == M_UTF8_ERROR_SUCCESS)
        CHECK(M_utf8_is_valid(out, nullptr));
    M_free(out);

    (void)M_utf8_isprint(s);
    (void)M_utf8_isalnum(s);
    const char *next = nullptr;
    (void)M_utf8_ispunct_chr(s, &next);
    const char *n2 = M_utf8_next_chr(s);
    CHECK(*s == '\0' ? n2 == nullptr : (n2 > s && n2 <= s + std::strlen(s)));
    return 0;
}
