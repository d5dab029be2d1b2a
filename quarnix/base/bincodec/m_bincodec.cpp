// Codec dispatcher, allocating forms and conversion between codecs.
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

namespace {

// Selects a codec by its enum value and builds allocating and converting forms on top of the
// separate Base64, Base32 and hex functions. Conversion decodes into a temporary block and encodes
// from there, so every pair of codecs shares the same path. A result of 0 or NULL means failure,
// and a decode that yields no bytes counts as one. Blocks returned by the allocating functions
// belong to the caller.
size_t hex_decode_size(size_t inLen)
{
    return inLen / 2;
}

// Room needed to decode any text of inLen characters with the codec.
size_t decode_room(size_t inLen, M_bincodec_codec_t codec)
{
    if (codec == M_BINCODEC_BASE64ORHEX) {
        // The text may turn out to be either codec, so the larger size is taken. For 8 characters
        // that is 6 bytes from Base64 against 4 from hex, while for 2 characters Base64 gives 0
        // and hex gives 1.
        size_t b = M_base64_decode_size(inLen);
        size_t h = hex_decode_size(inLen);
        return b > h ? b : h;
    }
    return M_bincodec_decode_size(inLen, codec);
}

} // namespace

extern "C" {

size_t M_bincodec_encode_size(size_t inLen, size_t wrap, M_bincodec_codec_t codec)
{
    switch (codec) {
        case M_BINCODEC_BASE64:
            return M_base64_encode_size(inLen, wrap);
        case M_BINCODEC_HEX:
        case M_BINCODEC_BASE64ORHEX:
            return M_hex_target_size(inLen, wrap);
        case M_BINCODEC_BASE32:
            return M_base32_encode_size(inLen, wrap);
        default:
            break;
    }
    return 0;
}

size_t M_bincodec_decode_size(size_t inLen, M_bincodec_codec_t codec)
{
    switch (codec) {
        case M_BINCODEC_BASE64:
            return M_base64_decode_size(inLen);
        case M_BINCODEC_HEX:
            return hex_decode_size(inLen);
        case M_BINCODEC_BASE64ORHEX:
            // decode_room works this codec out itself and does not call back here, so the two
            // functions cannot recurse without end.
            return decode_room(inLen, codec);
        case M_BINCODEC_BASE32:
            return M_base32_decode_size(inLen);
        default:
            break;
    }
    return 0;
}

size_t M_bincodec_encode(char *out, size_t outLen, const uint8_t *in, size_t inLen, size_t wrap,
                         M_bincodec_codec_t codec)
{
    switch (codec) {
        case M_BINCODEC_BASE64:
            return M_base64_encode(out, outLen, in, inLen, wrap);
        case M_BINCODEC_HEX:
            return M_hex_encode(in, inLen, out, outLen, wrap);
        case M_BINCODEC_BASE32:
            return M_base32_encode(out, outLen, in, inLen, wrap);
        // M_BINCODEC_BASE64ORHEX ends up here and gives 0: it describes text to be recognised and
        // names no single output format.
        default:
            break;
    }
    return 0;
}

size_t M_hex_or_base64_to_bin(uint8_t *out, size_t outLen, const char *in, size_t inLen)
{
    if (in == NULL || inLen == 0 || in[0] == '\0')
        return 0;
    // Hex is tried first, so text valid in both codecs is read as hex: ABCD becomes the two bytes
    // 0xAB 0xCD, not three Base64 bytes. An odd length goes straight to Base64.
    if (inLen % 2 == 0) {
        size_t len = strnlen(in, inLen);
        bool   hex = true;
        for (size_t i = 0; i < len && hex; i++)
            hex = M_chr_ishex(in[i]);
        if (hex)
            return M_hex_decode(in, inLen, out, outLen);
    }
    return M_base64_decode(out, outLen, in, inLen);
}

size_t M_bincodec_decode(uint8_t *out, size_t outLen, const char *in, size_t inLen, M_bincodec_codec_t codec)
{
    switch (codec) {
        case M_BINCODEC_BASE64:
            return M_base64_decode(out, outLen, in, inLen);
        case M_BINCODEC_HEX:
            return M_hex_decode(in, inLen, out, outLen);
        case M_BINCODEC_BASE64ORHEX:
            return M_hex_or_base64_to_bin(out, outLen, in, inLen);
        case M_BINCODEC_BASE32:
            return M_base32_decode(out, outLen, in, inLen);
        default:
            break;
    }
    return 0;
}

char *M_bincodec_encode_alloc(const uint8_t *in, size_t inLen, size_t wrap, M_bincodec_codec_t codec)
{
    if (in == NULL || inLen == 0)
        return NULL;
    size_t size = M_bincodec_encode_size(inLen, wrap, codec);
    // The size function does return a hex size for M_BINCODEC_BASE64ORHEX, so that codec has to be
    // turned away here by name.
    if (size == 0 || codec == M_BINCODEC_BASE64ORHEX)
        return NULL;
    // The extra byte keeps room for the terminator, which the unwrapped hex size leaves out: 3
    // bytes need 6 characters, and the NUL goes to out[6].
    char *out = static_cast<char *>(M_malloc(size + 1));
    size_t n  = M_bincodec_encode(out, size + 1, in, inLen, wrap, codec);
    if (n == 0) {
        M_free(out);
        return NULL;
    }
    out[n] = '\0';
    return out;
}

uint8_t *M_bincodec_decode_alloc(const char *in, size_t inLen, size_t *outLen, M_bincodec_codec_t codec)
{
    if (outLen != NULL)
        *outLen = 0;
    if (outLen == NULL || in == NULL || inLen == 0)
        return NULL;
    size_t room = decode_room(inLen, codec);
    if (room == 0)
        return NULL;
    uint8_t *out = static_cast<uint8_t *>(M_malloc(room + 1));
    // The decoder is told about room bytes only, so n never exceeds room and the terminator lands
    // in the extra byte.
    size_t   n   = M_bincodec_decode(out, room, in, inLen, codec);
    if (n == 0) {
        M_free(out);
        return NULL;
    }
    out[n]  = '\0';
    *outLen = n;
    return out;
}

char *M_bincodec_decode_str_alloc(const char *in, M_bincodec_codec_t codec)
{
    size_t   len = 0;
    uint8_t *out = M_bincodec_decode_alloc(in, M_str_len(in), &len, codec);
    if (out == NULL)
        return NULL;
    // A NUL inside the data would make the returned string look shorter than what was decoded, so
    // it fails the call, as does any unprintable character.
    for (size_t i = 0; i < len; i++) {
        if (out[i] == '\0' || !M_chr_isprint(static_cast<char>(out[i]))) {
            M_free(out);
            return NULL;
        }
    }
    return reinterpret_cast<char *>(out);
}

char *M_bincodec_convert_alloc(const char *in, size_t inLen, size_t wrap, M_bincodec_codec_t in_codec,
                               M_bincodec_codec_t out_codec)
{
    size_t   len = 0;
    uint8_t *bin = M_bincodec_decode_alloc(in, inLen, &len, in_codec);
    if (bin == NULL)
        return NULL;
    char *out = M_bincodec_encode_alloc(bin, len, wrap, out_codec);
    M_free(bin);
    return out;
}

size_t M_bincodec_convert(char *out, size_t outLen, size_t wrap, M_bincodec_codec_t out_codec, const char *in,
                          size_t inLen, M_bincodec_codec_t in_codec)
{
    if (out == NULL || outLen == 0)
        return 0;
    size_t   len = 0;
    uint8_t *bin = M_bincodec_decode_alloc(in, inLen, &len, in_codec);
    if (bin == NULL)
        return 0;
    // The input has been decoded in full before out is written. If outLen is too small the encoder
    // returns 0, and the temporary block is freed either way.
    size_t n = M_bincodec_encode(out, outLen, bin, len, wrap, out_codec);
    M_free(bin);
    return n;
}

} // extern "C"
