// Hexadecimal codec: upper case when encoding, either case when decoding.
#include <quarnix/base/m_bincodec.h>

#include <array>
#include <cstring>

#include "quarnix/base/bincodec/m_bincodec_int.h"

using namespace quarnix::bincodec;

namespace {

// Writes bytes as pairs of hex digits and reads them back, using one table of digit pairs and one
// of character classes. The encoder puts the digits at the end of the output area and apply_wrap
// then moves the lines forward. The decoder goes over the text twice, first to validate and count,
// then to write, so rejected text leaves the output untouched.
constexpr char digits[] = "0123456789ABCDEF";

constexpr std::array<char, 512> make_pairs()
{
    std::array<char, 512> t{};
    for (size_t v = 0; v < 256; v++) {
        // Byte 0xAF has its two digits at indexes 350 and 351, which is why the encoder looks up
        // twice the byte value.
        t[v * 2]     = digits[v >> 4];
        t[v * 2 + 1] = digits[v & 0xF];
    }
    return t;
}
constexpr std::array<char, 512> pairs = make_pairs();

enum : unsigned char { CL_WS = 16, CL_BAD = 17 };

constexpr std::array<unsigned char, 256> make_class()
{
    std::array<unsigned char, 256> t{};
    for (size_t c = 0; c < 256; c++) {
        if (c >= '0' && c <= '9')
            t[c] = static_cast<unsigned char>(c - '0');
        else if (c >= 'a' && c <= 'f')
            t[c] = static_cast<unsigned char>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            t[c] = static_cast<unsigned char>(c - 'A' + 10);
        else if (c == ' ' || (c >= 9 && c <= 13))
            t[c] = CL_WS;
        else
            t[c] = CL_BAD;
    }
    return t;
}
constexpr std::array<unsigned char, 256> cls = make_class();

} // namespace

extern "C" {

size_t M_hex_target_size(size_t inLen, size_t wrap)
{
    if (inLen == 0)
        return 0;
    // The unwrapped size has no room for a terminator, whereas the wrapped one does. With 4 bytes
    // and a wrap of 4 it is 8 + 2 + 1 = 11, and the text takes 8 digits and one line feed.
    if (wrap == 0)
        return inLen * 2;
    return inLen * 2 + (inLen * 2) / wrap + 1;
}

size_t M_hex_encode(const uint8_t *in, size_t inLen, char *out, size_t outLen, size_t wrap)
{
    if (out == NULL || in == NULL || inLen == 0 || outLen < M_hex_target_size(inLen, wrap))
        return 0;
    size_t chars = inLen * 2;
    size_t total = wrapped_len(chars, wrap);
    char  *o     = out + (total - chars);
    for (size_t i = 0; i < inLen; i++)
        std::memcpy(o + i * 2, &pairs[static_cast<size_t>(in[i]) * 2], 2);
    apply_wrap(out, chars, wrap);
    // An unwrapped caller may pass a buffer that fits the digits exactly; the text is then left
    // without a terminator.
    if (total < outLen)
        out[total] = '\0';
    return total;
}

size_t M_hex_decode(const char *in, size_t inLen, uint8_t *out, size_t outLen)
{
    if (out == NULL || in == NULL || inLen == 0 || outLen < inLen / 2)
        return 0;
    const unsigned char *t = reinterpret_cast<const unsigned char *>(in);

    // Whitespace may sit anywhere (wrapped output); the digits must pair up.
    // An odd digit count fails instead of dropping the last digit.
    size_t ndigits = 0;
    for (size_t i = 0; i < inLen; i++) {
        unsigned char c = cls[t[i]];
        if (c == CL_BAD)
            return 0;
        if (c != CL_WS)
            ndigits++;
    }
    if (ndigits == 0 || (ndigits % 2) != 0)
        return 0;

    size_t o  = 0;
    int    hi = -1;
    for (size_t i = 0; i < inLen; i++) {
        unsigned char c = cls[t[i]];
        if (c == CL_WS)
            continue;
        // A negative hi means no first digit is waiting. Whitespace leaves hi alone, so a pair may
        // be split: "4 A" still gives 0x4A.
        if (hi < 0) {
            hi = c;
            continue;
        }
        out[o++] = static_cast<uint8_t>((hi << 4) | c);
        hi       = -1;
    }
    return o;
}

} // extern "C"
