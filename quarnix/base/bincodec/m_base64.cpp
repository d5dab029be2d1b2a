// Base64 (RFC 4648, standard alphabet, '=' padding).
#include <quarnix/base/m_bincodec.h>

#include <array>
#include <bit>
#include <cstring>

#include "quarnix/base/bincodec/m_bincodec_int.h"

using namespace quarnix::bincodec;

namespace {

// Converts bytes to Base64 text and back, with tables built at compile time doing most of the
// work. The encoder emits three-byte groups through put4, finishes a short group by hand and then
// adds line feeds. The decoder alternates between fast loops over plain groups and a slower path
// that takes one group containing whitespace or padding, after which the fast loops resume.
// Encoder and decoder return the length written, or 0 on failure.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value, as they lie in memory.
constexpr std::array<uint16_t, 4096> make_pairs()
{
    std::array<uint16_t, 4096> t{};
    // The byte order decides which character goes in the low half, so that copying the value to
    // memory puts c0 first. For v = 1 the characters are 'A' and 'B', stored as 0x4241 on a
    // little-endian machine.
    for (size_t v = 0; v < 4096; v++) {
        unsigned char c0 = static_cast<unsigned char>(alphabet[v >> 6]);
        unsigned char c1 = static_cast<unsigned char>(alphabet[v & 0x3F]);
        if constexpr (std::endian::native == std::endian::little)
            t[v] = static_cast<uint16_t>(c0 | (c1 << 8));
        else
            t[v] = static_cast<uint16_t>((c0 << 8) | c1);
    }
    return t;
}
constexpr std::array<uint16_t, 4096> pairs = make_pairs();

inline void put4(char *o, uint32_t v)
{
    // v must stay below 1 << 24, since v >> 12 indexes a table of 4096 entries. The memcpy allows
    // o to have any alignment.
    uint16_t p[2] = {pairs[v >> 12], pairs[v & 0xFFF]};
    std::memcpy(o, p, 4);
}

enum : unsigned char { CL_PAD = 64, CL_WS = 65, CL_BAD = 66 };

constexpr std::array<unsigned char, 256> make_class()
{
    std::array<unsigned char, 256> t{};
    for (size_t c = 0; c < 256; c++)
        t[c] = CL_BAD;
    for (unsigned char i = 0; i < 64; i++)
        t[static_cast<unsigned char>(alphabet[i])] = i;
    t['='] = CL_PAD;
    for (size_t c : {' ', '\t', '\n', '\v', '\f', '\r'})
        t[c] = CL_WS;
    return t;
}
constexpr std::array<unsigned char, 256> cls = make_class();

// Decode tables with the 6-bit value already shifted into place; anything
// that is not a data character sets bits above 24.
constexpr std::array<uint32_t, 256> make_dec(unsigned shift)
{
    std::array<uint32_t, 256> t{};
    for (size_t c = 0; c < 256; c++)
        t[c] = (cls[c] < 64) ? static_cast<uint32_t>(cls[c]) << shift : 0xFF000000u;
    return t;
}
constexpr std::array<uint32_t, 256> dec0 = make_dec(18);
constexpr std::array<uint32_t, 256> dec1 = make_dec(12);
constexpr std::array<uint32_t, 256> dec2 = make_dec(6);
constexpr std::array<uint32_t, 256> dec3 = make_dec(0);

} // namespace

extern "C" {

size_t M_base64_encode_size(size_t inLen, size_t wrap)
{
    if (inLen == 0)
        return 0;
    return wrapped_len(((inLen + 2) / 3) * 4, wrap) + 1;
}

size_t M_base64_decode_size(size_t inLen)
{
    return inLen / 4 * 3;
}

size_t M_base64_encode(char *out, size_t outLen, const uint8_t *in, size_t inLen, size_t wrap)
{
    if (out == NULL || in == NULL || inLen == 0 || outLen < M_base64_encode_size(inLen, wrap))
        return 0;
    size_t chars = ((inLen + 2) / 3) * 4;
    size_t total = wrapped_len(chars, wrap);
    char  *o     = out + (total - chars);

    size_t i = 0;
    for (; i + 3 <= inLen; i += 3) {
        put4(o, (static_cast<uint32_t>(in[i]) << 16) | (static_cast<uint32_t>(in[i + 1]) << 8) | in[i + 2]);
        o += 4;
    }
    size_t rest = inLen - i;
    if (rest > 0) {
        // The missing bytes count as zero bits. A lone 0x66 gives v = 0x660000, whose first two
        // six-bit values are 25 and 32, so the text is Zg==.
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (rest == 2)
            v |= static_cast<uint32_t>(in[i + 1]) << 8;
        o[0] = alphabet[(v >> 18) & 0x3F];
        o[1] = alphabet[(v >> 12) & 0x3F];
        o[2] = (rest == 2) ? alphabet[(v >> 6) & 0x3F] : '=';
        o[3] = '=';
    }
    if (total != chars)
        apply_wrap(out, chars, wrap);
    if (total < outLen)
        out[total] = '\0';
    return total;
}

size_t M_base64_decode(uint8_t *out, size_t outLen, const char *in, size_t inLen)
{
    if (out == NULL || in == NULL || inLen == 0)
        return 0;
    const unsigned char *t = reinterpret_cast<const unsigned char *>(in);

    // Trailing whitespace is ignored; all-whitespace text fails.
    size_t end = inLen;
    // Without this step, whitespace at the end would start a new group that never reaches four
    // characters, and the decoder would reject the text.
    while (end > 0 && cls[t[end - 1]] == CL_WS)
        end--;
    if (end == 0)
        return 0;

    // Padding is only accepted in the last two characters of the text.
    size_t last1 = end - 1;
    size_t last2 = last1;
    // Finds the last character before last1 that is not whitespace, so that padding split by a
    // line feed is still recognised. If there is none, last2 stays equal to last1.
    for (size_t k = last1; k > 0; k--) {
        if (cls[t[k - 1]] != CL_WS) {
            last2 = k - 1;
            break;
        }
    }

    size_t i = 0;
    size_t o = 0;
    while (i < end) {
        // Plain groups of four data characters, as many as text and room allow.
        size_t fast = (end - i) / 4;
        if ((outLen - o) / 3 < fast)
            fast = (outLen - o) / 3;
        const unsigned char *src = t + i;
        uint8_t             *dst = out + o;
        size_t               k   = 0;
        // Two groups at a time with one 8-byte store while the output has
        // room for the two spare bytes (the next store overwrites them).
        size_t wide = (outLen - o >= 8) ? (outLen - o - 2) / 6 : 0;
        // A store writes 8 bytes but advances by 6, so the last one needs two bytes beyond its own
        // output: 14 free bytes allow two stores, 13 allow one.
        if (wide > fast / 2)
            wide = fast / 2;
        for (size_t w = 0; w < wide; w++) {
            uint32_t v1 = dec0[src[0]] | dec1[src[1]] | dec2[src[2]] | dec3[src[3]];
            uint32_t v2 = dec0[src[4]] | dec1[src[5]] | dec2[src[6]] | dec3[src[7]];
            // One comparison checks all eight characters, because a character that is not data
            // sets bits from 24 up. The pair is left uncounted, and the loop below tries its first
            // group again on its own.
            if ((v1 | v2) >= (1u << 24))
                break;
            // The six bytes go into the top of the word and the low 16 bits stay zero. Stored in
            // big-endian order, they come out in text order with the two spare bytes last.
            uint64_t six = (static_cast<uint64_t>(v1) << 40) | (static_cast<uint64_t>(v2) << 16);
            if constexpr (std::endian::native == std::endian::little)
                six = __builtin_bswap64(six);
            std::memcpy(dst, &six, 8);
            src += 8;
            dst += 6;
            k += 2;
        }
        for (; k < fast; k++) {
            uint32_t v = dec0[src[0]] | dec1[src[1]] | dec2[src[2]] | dec3[src[3]];
            if (v >= (1u << 24))
                break;
            dst[0] = static_cast<uint8_t>(v >> 16);
            dst[1] = static_cast<uint8_t>(v >> 8);
            dst[2] = static_cast<uint8_t>(v);
            src += 4;
            dst += 3;
        }
        // k covers the groups finished by both loops, so i and o now point at the first group that
        // was not plain or did not fit.
        i += k * 4;
        o += k * 3;
        if (i >= end)
            break;

        // A group with whitespace or padding.
        uint32_t v    = 0;
        int      n    = 0;
        int      pads = 0;
        // Whitespace is skipped without counting towards n, so a group may span several lines.
        // Padding adds six zero bits, which keeps the data bits in their usual places.
        while (n < 4 && i < end) {
            unsigned char c = cls[t[i]];
            if (c == CL_WS) {
                i++;
                continue;
            }
            if (c == CL_BAD)
                return 0;
            if (c == CL_PAD) {
                if (i != last1 && i != last2)
                    return 0;
                pads++;
                c = 0;
            } else if (pads > 0) {
                return 0; // only '=' may follow '='
            }
            v = (v << 6) | c;
            n++;
            i++;
        }
        if (n < 4)
            return 0;
        // pads is at most 2 here, since '=' is accepted at two positions only, so at least one
        // byte results. Zg== has two pads and gives the one byte 0x66.
        size_t nbytes = static_cast<size_t>(3 - pads);
        if (outLen - o < nbytes)
            return 0;
        out[o++] = static_cast<uint8_t>(v >> 16);
        if (nbytes > 1)
            out[o++] = static_cast<uint8_t>(v >> 8);
        if (nbytes > 2)
            out[o++] = static_cast<uint8_t>(v);
    }
    return o;
}

} // extern "C"
