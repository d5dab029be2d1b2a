// Punycode: decoding arbitrary text never fails badly, and whatever decodes
// re-encodes to text that decodes to the same characters.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/text/m_textcodec.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// Treats each input once as Punycode to decode and once as UTF-8 to encode, and aborts when a
// round trip does not return the same characters. Both directions go through conv, which turns the
// codec's allocated result into a std::string. CHECK calls abort itself, so it still tests in
// builds with NDEBUG.
#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

namespace {

M_textcodec_error_t conv(bool enc, const std::string &in, std::string &out)
{
    char               *o   = nullptr;
    M_textcodec_error_t res = enc ? M_textcodec_encode(&o, in.c_str(), M_TEXTCODEC_EHANDLER_FAIL, M_TEXTCODEC_PUNYCODE)
                                  : M_textcodec_decode(&o, in.c_str(), M_TEXTCODEC_EHANDLER_FAIL, M_TEXTCODEC_PUNYCODE);
    // A NULL output becomes an empty string, so only the returned code tells a failure from empty
    // text. The copy must come before the free.
    out = o != nullptr ? o : "";
    M_free(o);
    return res;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    // Cuts at the first NUL because conv passes C strings; otherwise back == input would compare
    // bytes the codec never saw.
    input = input.c_str();

    std::string decoded;
    if (conv(false, input, decoded) == M_TEXTCODEC_ERROR_SUCCESS) {
        CHECK(M_utf8_is_valid(decoded.c_str(), nullptr));
        std::string encoded;
        std::string again;
        CHECK(conv(true, decoded, encoded) == M_TEXTCODEC_ERROR_SUCCESS);
        CHECK(conv(false, encoded, again) == M_TEXTCODEC_ERROR_SUCCESS);
        // Compares decoded texts rather than encoded with input, since Punycode digits ignore case
        // and several spellings decode alike.
        CHECK(again == decoded);
    }

    /* The input as UTF-8 to encode. */
    std::string encoded;
    M_textcodec_error_t res = conv(true, input, encoded);
    if (M_utf8_is_valid(input.c_str(), nullptr)) {
        // Valid UTF-8 may be refused, but never as BADINPUT.
        CHECK(res == M_TEXTCODEC_ERROR_SUCCESS || res == M_TEXTCODEC_ERROR_FAIL);
        if (res == M_TEXTCODEC_ERROR_SUCCESS) {
            std::string back;
            CHECK(conv(false, encoded, back) == M_TEXTCODEC_ERROR_SUCCESS);
            CHECK(back == input);
        }
    } else {
        CHECK(res == M_TEXTCODEC_ERROR_BADINPUT);
    }
    return 0;
}
