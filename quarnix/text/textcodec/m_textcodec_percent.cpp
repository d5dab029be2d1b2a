// Percent encoding: URL and form (application/x-www-form-urlencoded), each
// in a full and a minimal form.
#include <quarnix/text/m_textcodec.h>
#include <quarnix/base/m_str.h>

#include <cstring>

#include "quarnix/text/textcodec/m_textcodec_int.hpp"

namespace {

// Turns text into percent escapes and back, appending the result to the caller's buffer. Both
// directions walk the bytes up to the terminating NUL, and the codec picks the variant. Encoding
// settles spaces and form line breaks itself and asks needs_escape about the remaining bytes.
// Decoding tells only form codecs from URL codecs, since a full and a minimal form read back
// alike.
constexpr const char *RESERVED = "!*'();:@&=$,/?#[]";

bool is_form(M_textcodec_codec_t codec)
{
    return codec == M_TEXTCODEC_PERCENT_FORM || codec == M_TEXTCODEC_PERCENT_FORMMIN;
}

// Spaces, and line breaks in the form codecs, must be dealt with before this is called, because
// everything below "!" counts as needing an escape here. The bytes above "~" include DEL and each
// byte of a multi-byte UTF-8 character.
bool needs_escape(unsigned char c, M_textcodec_codec_t codec)
{
    if (c < '!' || c > '~' || c == '%')
        return true;
    // strchr would also match the terminating NUL of the list, but c is at least "!" at this
    // point.
    bool reserved = std::strchr(RESERVED, c) != nullptr;
    switch (codec) {
        case M_TEXTCODEC_PERCENT_URL:
            return reserved;
        case M_TEXTCODEC_PERCENT_FORM:
            return reserved || c == '~' || c == '+';
        case M_TEXTCODEC_PERCENT_FORMMIN:
            return c == '~' || c == '+';
        case M_TEXTCODEC_PERCENT_URLMIN:
        default:
            return false;
    }
}

void add_escape(M_textcodec_buffer_t *buf, unsigned char c)
{
    static const char HEX[] = "0123456789ABCDEF";
    // The high nibble comes first: 0xE9 gives 0xE and 0x9, written as "%E9".
    unsigned char     out[3] = {'%', static_cast<unsigned char>(HEX[c >> 4]), static_cast<unsigned char>(HEX[c & 0xF])};
    M_textcodec_buffer_add_bytes(buf, out, sizeof(out));
}

} // namespace

extern "C" {

M_textcodec_error_t M_textcodec_encode_percent(M_textcodec_buffer_t *buf, const char *in,
                                               M_textcodec_ehandler_t ehandler, M_textcodec_codec_t codec)
{
    (void)ehandler;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    for (; p != nullptr && *p != 0; p++) {
        unsigned char c = *p;
        if (c == ' ') {
            if (is_form(codec))
                M_textcodec_buffer_add_byte(buf, '+');
            else
                M_textcodec_buffer_add_bytes(buf, reinterpret_cast<const unsigned char *>("%20"), 3);
        } else if (is_form(codec) && (c == '\r' || c == '\n')) {
            // Must be tested before needs_escape, which would turn the line break into "%0D" or
            // "%0A".
            M_textcodec_buffer_add_byte(buf, c);
        } else if (needs_escape(c, codec)) {
            add_escape(buf, c);
        } else {
            M_textcodec_buffer_add_byte(buf, c);
        }
    }
    return M_TEXTCODEC_ERROR_SUCCESS;
}

M_textcodec_error_t M_textcodec_decode_percent(M_textcodec_buffer_t *buf, const char *in,
                                               M_textcodec_ehandler_t ehandler, M_textcodec_codec_t codec)
{
    if (in == nullptr)
        return M_TEXTCODEC_ERROR_SUCCESS;
    // Raw bytes above 0x7F are refused only under the fail handler, before anything is written.
    // The other handlers copy them through unchanged.
    if (ehandler == M_TEXTCODEC_EHANDLER_FAIL && !M_str_isascii(in))
        return M_TEXTCODEC_ERROR_BADINPUT;

    M_textcodec_error_t  res = M_TEXTCODEC_ERROR_SUCCESS;
    const unsigned char *p   = reinterpret_cast<const unsigned char *>(in);
    while (*p != 0) {
        unsigned char c = *p;
        if (c == '+' && is_form(codec)) {
            M_textcodec_buffer_add_byte(buf, ' ');
            p++;
            continue;
        }
        if (c != '%') {
            M_textcodec_buffer_add_byte(buf, c);
            p++;
            continue;
        }
        // p[1] is tested first, so p[2] is never read beyond the terminating NUL.
        if (p[1] == 0 || p[2] == 0) {
            /* Fewer than two bytes after the "%". */
            if (ehandler == M_TEXTCODEC_EHANDLER_FAIL)
                return M_TEXTCODEC_ERROR_FAIL;
            res = M_TEXTCODEC_ERROR_SUCCESS_EHANDLER;
            if (ehandler == M_TEXTCODEC_EHANDLER_REPLACE) {
                /* The replacement stands for the rest of the input. */
                M_textcodec_buffer_add_str(buf, quarnix::textcodec::REPLACEMENT_UTF8);
                break;
            }
            /* Ignore: drop the "%" alone; a following byte is copied. */
            p++;
            continue;
        }
        int hi = M_chr_xdigit(static_cast<char>(p[1]));
        int lo = M_chr_xdigit(static_cast<char>(p[2]));
        if (hi < 0 || lo < 0) {
            if (ehandler == M_TEXTCODEC_EHANDLER_FAIL)
                return M_TEXTCODEC_ERROR_FAIL;
            // Decoding goes on, but the result now tells the caller that the handler had to step
            // in.
            res = M_TEXTCODEC_ERROR_SUCCESS_EHANDLER;
            if (ehandler == M_TEXTCODEC_EHANDLER_REPLACE)
                M_textcodec_buffer_add_str(buf, quarnix::textcodec::REPLACEMENT_UTF8);
            // The whole three-byte group is consumed, so "%zz" yields a single replacement
            // character.
            p += 3;
            continue;
        }
        // "%4A" gives hi 4 and lo 10, so 0x4A, the letter "J". "%00" puts a zero byte into the
        // buffer.
        M_textcodec_buffer_add_byte(buf, static_cast<unsigned char>((hi << 4) | lo));
        p += 3;
    }
    return res;
}

} // extern "C"
