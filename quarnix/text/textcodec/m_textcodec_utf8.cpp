// UTF-8 to UTF-8: copies valid text and applies the error handler to the
// characters that do not decode.
#include <quarnix/text/m_textcodec.h>
#include <quarnix/base/m_utf8.h>

#include <cstring>

#include "quarnix/text/textcodec/m_textcodec_int.hpp"

// Copies UTF-8 text in stretches, each being the longest valid prefix of what remains. At a
// character that does not decode, the replace handler writes a substitute and resumes at the next
// character. Null or empty input succeeds and adds nothing.
extern "C" M_textcodec_error_t M_textcodec_utf8_to_utf8(M_textcodec_buffer_t *buf, const char *in,
                                                        M_textcodec_ehandler_t ehandler, bool is_encode)
{
    if (in == nullptr || *in == '\0')
        return M_TEXTCODEC_ERROR_SUCCESS;

    if (ehandler == M_TEXTCODEC_EHANDLER_IGNORE) {
        M_textcodec_buffer_add_str(buf, in);
        return M_utf8_is_valid(in, nullptr) ? M_TEXTCODEC_ERROR_SUCCESS : M_TEXTCODEC_ERROR_SUCCESS_EHANDLER;
    }

    M_textcodec_error_t res = M_TEXTCODEC_ERROR_SUCCESS;
    const char         *p   = in;
    while (p != nullptr && *p != '\0') {
        const char *end = nullptr;
        bool        ok  = M_utf8_is_valid(p, &end);
        /* The longest valid prefix. */
        M_textcodec_buffer_add_bytes(buf, reinterpret_cast<const unsigned char *>(p),
                                     static_cast<size_t>(end - p));
        if (ok)
            break;
        // The valid text before the bad character is already in the buffer when this returns.
        if (ehandler != M_TEXTCODEC_EHANDLER_REPLACE)
            return M_TEXTCODEC_ERROR_FAIL;
        // Encoding substitutes a plain "?", decoding the replacement character U+FFFD.
        M_textcodec_buffer_add_str(buf, is_encode ? "?" : quarnix::textcodec::REPLACEMENT_UTF8);
        res = M_TEXTCODEC_ERROR_SUCCESS_EHANDLER;
        p   = M_utf8_next_chr(end);
    }
    return res;
}
