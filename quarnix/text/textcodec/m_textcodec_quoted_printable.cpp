// Quoted-printable transfer encoding.
#include <quarnix/text/m_textcodec.h>
#include <quarnix/base/m_str.h>

#include "quarnix/text/textcodec/m_textcodec_int.hpp"

namespace {

// Longest line before a soft line break is inserted.
constexpr size_t LINE_MAX = 72;

// Decides which bytes become "=XX". Tab, LF and CR are the control characters that stay literal;
// DEL and all bytes of multi-byte UTF-8 characters are escaped.
bool needs_escape(unsigned char c)
{
    if (c == '=' || c > '~')
        return true;
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

} // namespace

extern "C" {

M_textcodec_error_t M_textcodec_encode_quoted_printable(M_textcodec_buffer_t *buf, const char *in,
                                                        M_textcodec_ehandler_t ehandler)
{
    static const char HEX[] = "0123456789ABCDEF";
    (void)ehandler;
    // Counts the bytes written since the last line break, with an escape counting as three.
    size_t               col = 0;
    const unsigned char *p   = reinterpret_cast<const unsigned char *>(in);
    for (; p != nullptr && *p != 0; p++) {
        unsigned char c = *p;
        if (needs_escape(c)) {
            // "é" arrives as the two bytes C3 A9 and leaves as "=C3=A9".
            unsigned char out[3] = {'=', static_cast<unsigned char>(HEX[c >> 4]),
                                    static_cast<unsigned char>(HEX[c & 0xF])};
            M_textcodec_buffer_add_bytes(buf, out, sizeof(out));
            col += sizeof(out);
        } else {
            M_textcodec_buffer_add_byte(buf, c);
            col++;
        }
        if (c == '\n')
            col = 0;
        if (col > LINE_MAX) {
            M_textcodec_buffer_add_bytes(buf, reinterpret_cast<const unsigned char *>("=\r\n"), 3);
            col = 0;
        }
    }
    return M_TEXTCODEC_ERROR_SUCCESS;
}

M_textcodec_error_t M_textcodec_decode_quoted_printable(M_textcodec_buffer_t *buf, const char *in,
                                                        M_textcodec_ehandler_t ehandler)
{
    if (in == nullptr)
        return M_TEXTCODEC_ERROR_SUCCESS;
    M_textcodec_error_t  res = M_TEXTCODEC_ERROR_SUCCESS;
    const unsigned char *p   = reinterpret_cast<const unsigned char *>(in);
    while (*p != 0) {
        if (*p != '=') {
            /* Plain text up to the next "=". */
            const unsigned char *start = p;
            // Collects the whole run so that it is appended in one call. Bytes that were left
            // unescaped, even above 0x7F, pass through as they are.
            while (*p != 0 && *p != '=')
                p++;
            M_textcodec_buffer_add_bytes(buf, start, static_cast<size_t>(p - start));
            continue;
        }
        // The test stops at the first NUL, so p[2] is read only when p[1] is a character.
        bool short_tail = p[1] == 0 || p[2] == 0;
        if (!short_tail) {
            // Only CR LF counts as a soft line break; "=" before a bare LF goes to the error
            // handler.
            if (p[1] == '\r' && p[2] == '\n') {
                /* Soft line break. */
                p += 3;
                continue;
            }
            int hi = M_chr_xdigit(static_cast<char>(p[1]));
            int lo = M_chr_xdigit(static_cast<char>(p[2]));
            if (hi >= 0 && lo >= 0) {
                M_textcodec_buffer_add_byte(buf, static_cast<unsigned char>((hi << 4) | lo));
                p += 3;
                continue;
            }
        }
        /* An "=" that starts no valid sequence: the characters after it stay
         * text. */
        if (ehandler == M_TEXTCODEC_EHANDLER_FAIL)
            return M_TEXTCODEC_ERROR_FAIL;
        // With this handler "=G1" becomes U+FFFD followed by "G1"; with ignore it becomes "G1".
        if (ehandler == M_TEXTCODEC_EHANDLER_REPLACE)
            M_textcodec_buffer_add_str(buf, quarnix::textcodec::REPLACEMENT_UTF8);
        res = M_TEXTCODEC_ERROR_SUCCESS_EHANDLER;
        p++;
        // At most one byte is left here. It is copied without another look, so in a trailing "=="
        // the second "=" stays as text.
        if (short_tail) {
            /* The end of the input: a remaining byte is copied. */
            if (*p != 0)
                M_textcodec_buffer_add_byte(buf, *p);
            break;
        }
    }
    return res;
}

} // extern "C"
