// Base32 (RFC 4648 alphabet, '=' padding; decoding accepts either case).
#include <quarnix/base/m_bincodec.h>

#include <array>

#include "quarnix/base/bincodec/m_bincodec_int.h"

using namespace quarnix::bincodec;

namespace {

// Turns bytes into Base32 text and back, five bytes to eight characters, by way of a 40-bit group
// value. Encoding places its characters at the end of the output area and lets apply_wrap move the
// lines forward; decoding looks each character up in a class table built at compile time. Encoder
// and decoder return the length written, and 0 stands for failure as well as for empty input.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

enum : unsigned char { CL_PAD = 32, CL_WS = 33, CL_BAD = 34 };

constexpr std::array<unsigned char, 256> make_class()
{
    std::array<unsigned char, 256> t{};
    for (size_t c = 0; c < 256; c++)
        t[c] = CL_BAD;
    for (unsigned char i = 0; i < 32; i++) {
        unsigned char c = static_cast<unsigned char>(alphabet[i]);
        t[c]            = i;
        if (c >= 'A' && c <= 'Z')
            t[c + 32] = i;
    }
    t['='] = CL_PAD;
    for (size_t c : {' ', '\t', '\n', '\v', '\f', '\r'})
        t[c] = CL_WS;
    return t;
}
constexpr std::array<unsigned char, 256> cls = make_class();

// Characters produced by a final group of 1..4 bytes, and bytes given by a
// group with a number of data characters (0 = not allowed).
constexpr size_t chars_for_bytes[5] = {0, 2, 4, 5, 7};
// Whole bytes cannot produce 1, 3 or 6 data characters, and 0 means a group of nothing but
// padding, so the decoder refuses these counts.
constexpr size_t bytes_for_chars[9] = {0, 0, 1, 0, 2, 3, 0, 4, 5};

} // namespace

extern "C" {

size_t M_base32_encode_size(size_t inLen, size_t wrap)
{
    if (inLen == 0)
        return 0;
    return wrapped_len(((inLen + 4) / 5) * 8, wrap) + 1;
}

size_t M_base32_decode_size(size_t inLen)
{
    return inLen / 8 * 5;
}

size_t M_base32_encode(char *out, size_t outLen, const uint8_t *in, size_t inLen, size_t wrap)
{
    if (out == NULL || in == NULL || inLen == 0 || outLen < M_base32_encode_size(inLen, wrap))
        return 0;
    size_t chars = ((inLen + 4) / 5) * 8;
    size_t total = wrapped_len(chars, wrap);
    // The gap left in front is as long as the line feeds to be added, so apply_wrap never
    // overwrites text it has yet to move.
    char  *o     = out + (total - chars);

    for (size_t i = 0; i < inLen; i += 5) {
        size_t   n = (inLen - i < 5) ? inLen - i : 5;
        uint64_t v = 0;
        for (size_t k = 0; k < 5; k++)
            v = (v << 8) | (k < n ? in[i + k] : 0u);
        // A last group holding the single byte 0x66 gives v = 0x6600000000; its leading five-bit
        // values are 12 and 24, which makes MY followed by six '='.
        size_t nchars = (n == 5) ? 8 : chars_for_bytes[n];
        for (size_t k = 0; k < 8; k++)
            o[k] = (k < nchars) ? alphabet[(v >> (35 - 5 * k)) & 0x1F] : '=';
        o += 8;
    }
    apply_wrap(out, chars, wrap);
    if (total < outLen)
        out[total] = '\0';
    return total;
}

size_t M_base32_decode(uint8_t *out, size_t outLen, const char *in, size_t inLen)
{
    if (out == NULL || in == NULL || inLen == 0 || outLen < M_base32_decode_size(inLen))
        return 0;
    const unsigned char *t = reinterpret_cast<const unsigned char *>(in);

    size_t o      = 0;
    size_t i      = 0;
    bool   padded = false; // a padded group was seen: nothing may follow
    for (;;) {
        uint64_t v     = 0;
        size_t   n     = 0;
        size_t   ndata = 0;
        bool     pad   = false;
        while (n < 8 && i < inLen && t[i] != '\0') {
            unsigned char c = cls[t[i++]];
            if (c == CL_WS)
                continue;
            if (c == CL_BAD)
                return 0;
            if (c == CL_PAD) {
                pad = true;
                c   = 0;
            } else if (pad) {
                return 0; // data after '=' in the group
            } else {
                ndata++;
            }
            v = (v << 5) | c;
            n++;
        }
        if (n == 0)
            break;
        // Text that ends inside a group fails, so padding is required. Whitespace after a padded
        // group does no harm, because it leaves n at 0 and the loop has already ended.
        if (n < 8 || padded)
            return 0;
        size_t nbytes = bytes_for_chars[ndata];
        if (nbytes == 0)
            return 0;
        if (outLen - o < nbytes)
            return 0;
        for (size_t k = 0; k < nbytes; k++)
            out[o++] = static_cast<uint8_t>(v >> (32 - 8 * k));
        padded = pad;
    }
    return o;
}

} // extern "C"
