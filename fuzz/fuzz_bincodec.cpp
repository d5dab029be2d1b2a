// Decoders of the binary-to-text codecs: any input either fails cleanly or
// decodes to bytes that encode to text decoding back to the same bytes.
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>

#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void round_trip(const char *text, size_t len, M_bincodec_codec_t codec, size_t wrap)
{
    size_t   n   = 0;
    uint8_t *bin = M_bincodec_decode_alloc(text, len, &n, codec);
    if (bin == nullptr) {
        check(n == 0);
        return;
    }
    check(n > 0 && n <= M_bincodec_decode_size(len, codec));

    // Encoding with the (plain) codec and decoding again gives the same bytes.
    M_bincodec_codec_t enc_codec = (codec == M_BINCODEC_BASE64ORHEX) ? M_BINCODEC_BASE64 : codec;
    char              *again     = M_bincodec_encode_alloc(bin, n, wrap, enc_codec);
    check(again != nullptr);
    size_t again_len = std::strlen(again);
    check(again_len + 1 <= M_bincodec_encode_size(n, wrap, enc_codec) + 1);

    size_t   n2   = 0;
    uint8_t *bin2 = M_bincodec_decode_alloc(again, again_len, &n2, enc_codec);
    check(bin2 != nullptr && n2 == n && std::memcmp(bin, bin2, n) == 0);

    // Base64 into a caller buffer exactly as large as needed, then one byte
    // short (the other codecs ask for room by input length up front).
    if (codec == M_BINCODEC_BASE64) {
        uint8_t *exact = static_cast<uint8_t *>(M_malloc(n));
        check(M_bincodec_decode(exact, n, text, len, codec) == n);
        check(std::memcmp(exact, bin, n) == 0);
        check(M_bincodec_decode(exact, n - 1, text, len, codec) == 0);
        M_free(exact);
    }

    M_free(bin2);
    M_free(again);
    M_free(bin);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: low bits pick the codec, the rest the wrap for re-encoding.
    M_bincodec_codec_t codec = static_cast<M_bincodec_codec_t>(data[0] & 3);
    size_t             wrap  = data[0] >> 2;
    const char        *text  = reinterpret_cast<const char *>(data + 1);
    round_trip(text, size - 1, codec, wrap);

    char *s = M_bincodec_decode_str_alloc(nullptr, codec);
    check(s == nullptr);
    return 0;
}
