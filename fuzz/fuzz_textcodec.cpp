// Text codecs: every decoding codec is stable over decode-encode-decode, and
// every successful lossless encoding decodes back to its input.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/text/m_textcodec.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// Unlike assert, this still fires when NDEBUG is defined; the do/while(0) wrapper makes it one
// statement, so it can stand in an unbraced if.
#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

namespace {

// Converts in one direction and checks the output contract: an error must leave no buffer,
// anything else must give one. out is written only on success; res is always set, so callers can
// tell plain success from other non-error results.
bool run(bool enc, const std::string &in, M_textcodec_ehandler_t eh, M_textcodec_codec_t codec, std::string &out,
         M_textcodec_error_t &res)
{
    char *o = nullptr;
    res     = enc ? M_textcodec_encode(&o, in.c_str(), eh, codec) : M_textcodec_decode(&o, in.c_str(), eh, codec);
    if (M_textcodec_error_is_error(res)) {
        CHECK(o == nullptr);
        return false;
    }
    CHECK(o != nullptr);
    out = o;
    M_free(o);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // One byte picks both: 75 gives codec 1 + 5 = 6 and handler 75 / 35 = 2.
    auto codec = static_cast<M_textcodec_codec_t>(1 + data[0] % 35);
    auto eh    = static_cast<M_textcodec_ehandler_t>((data[0] / 35) % 3);
    std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    input = input.c_str(); /* the codecs read NUL-terminated text */

    M_textcodec_error_t res;
    std::string         decoded;
    if (run(false, input, eh, codec, decoded, res) && M_utf8_is_valid(decoded.c_str(), nullptr)) {
        /* decode -> encode -> decode gives the same text. */
        std::string encoded;
        // The encoder is strict here, and only exact SUCCESS counts, since other non-error results
        // promise no round trip.
        if (run(true, decoded, M_TEXTCODEC_EHANDLER_FAIL, codec, encoded, res) &&
            res == M_TEXTCODEC_ERROR_SUCCESS) {
            std::string again;
            CHECK(run(false, encoded, M_TEXTCODEC_EHANDLER_FAIL, codec, again, res));
            CHECK(again == decoded);
        }
    }

    std::string encoded;
    // This encode uses the handler picked by the input, so the SUCCESS test drops results the
    // handler altered. Text that is not valid UTF-8 is not held to the round trip.
    if (run(true, input, eh, codec, encoded, res) && res == M_TEXTCODEC_ERROR_SUCCESS && codec != M_TEXTCODEC_UTF8 &&
        M_utf8_is_valid(input.c_str(), nullptr)) {
        std::string back;
        CHECK(run(false, encoded, M_TEXTCODEC_EHANDLER_FAIL, codec, back, res));
        CHECK(back == input);
    }
    return 0;
}
