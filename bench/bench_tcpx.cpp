// TCPX codecs against minimal hand-written codecs of the same bytes, in one
// run: P1.6 encoding and decoding of a full kernel message, VEGA TLV to BER
// hex and BER hex to VEGA TLV. The hand-written codecs write into fixed
// arrays and check nothing beyond the bounds.
#include "devices/drivers/tcpx/qx_tcpx.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

// 532 is 3 * 177 + 1, so the encoders also go through the one-byte tail and produce 177 * 4 + 2 =
// 710 characters. The step 37 is odd, so all 256 byte values occur.
std::string message()
{
    std::string s;
    for (int i = 0; i < 532; i++)
        s += static_cast<char>((i * 37 + 11) & 0xFF);
    return s;
}

// 40 VEGA elements of 2-byte tags and 8-byte values.
std::string vega_tlv()
{
    std::string s;
    for (int i = 0; i < 40; i++) {
        s += '\x9F';
        s += static_cast<char>(i + 1);
        s += '\x00';
        s += '\x08';
        s += std::string(8, static_cast<char>(i));
    }
    return s;
}

// Packs three bytes into four characters of six bits, each with 0x40 set, so the output stays
// within 0x40 to 0x7F. The first message bytes 0B 30 55 become 42 73 41 55.
size_t hand_p16_encode(const unsigned char *d, size_t n, char *out)
{
    size_t o = 0, i = 0;
    for (; i + 3 <= n; i += 3) {
        out[o++] = static_cast<char>(0x40 | (d[i] >> 2));
        out[o++] = static_cast<char>(0x40 | ((d[i] & 3) << 4) | (d[i + 1] >> 4));
        out[o++] = static_cast<char>(0x40 | ((d[i + 1] & 15) << 2) | (d[i + 2] >> 6));
        out[o++] = static_cast<char>(0x40 | (d[i + 2] & 63));
    }
    // The tail always adds one, two or three characters, so the length is never a multiple of
    // four. Whole triples, and empty input too, end in a lone 0x40.
    if (n - i == 0) {
        out[o++] = 0x40;
    } else if (n - i == 1) {
        out[o++] = static_cast<char>(0x40 | (d[i] >> 2));
        out[o++] = static_cast<char>(0x40 | ((d[i] & 3) << 4));
    } else {
        out[o++] = static_cast<char>(0x40 | (d[i] >> 2));
        out[o++] = static_cast<char>(0x40 | ((d[i] & 3) << 4) | (d[i + 1] >> 4));
        out[o++] = static_cast<char>(0x40 | ((d[i + 1] & 15) << 2));
    }
    return o;
}

// Reverses hand_p16_encode. A final group of two characters gives one byte, three give two, and a
// lone character ends the loop without output.
size_t hand_p16_decode(const unsigned char *c, size_t n, unsigned char *out)
{
    size_t o = 0, i = 0;
    while (n - i >= 2) {
        // The 0x40 marker needs no separate removal here: shifting left by two pushes it out of
        // the byte, and the mask removes it from the second character. 42 73 gives 08 | 03 = 0B.
        out[o++] = static_cast<unsigned char>((c[i] << 2) | ((c[i + 1] >> 4) & 3));
        if (n - i < 3)
            break;
        out[o++] = static_cast<unsigned char>((c[i + 1] << 4) | ((c[i + 2] >> 2) & 15));
        if (n - i < 4)
            break;
        out[o++] = static_cast<unsigned char>((c[i + 2] << 6) | (c[i + 3] & 63));
        i += 4;
    }
    return o;
}

const char kHex[] = "0123456789ABCDEF";

// Each element has a two-byte tag and a two-byte length, high byte first. 9F 01 00 08 and eight
// zero bytes become 9F0108 and sixteen zeros. Only the low length byte is written, enough for the
// 8-byte values of vega_tlv().
size_t hand_vega_to_ber(const unsigned char *d, size_t n, char *out)
{
    size_t o = 0, i = 0;
    while (n - i >= 4) {
        unsigned tag = (d[i] << 8) | d[i + 1];
        size_t   len = (static_cast<size_t>(d[i + 2]) << 8) | d[i + 3];
        i += 4;
        // A tag below 256 takes one byte in BER, so its leading zero byte is dropped: 00 57
        // becomes 57.
        if (tag >= 256)
            out[o++] = kHex[(tag >> 12) & 15], out[o++] = kHex[(tag >> 8) & 15];
        out[o++] = kHex[(tag >> 4) & 15];
        out[o++] = kHex[tag & 15];
        out[o++] = kHex[(len >> 4) & 15];
        out[o++] = kHex[len & 15];
        for (size_t k = 0; k < len; k++) {
            out[o++] = kHex[d[i + k] >> 4];
            out[o++] = kHex[d[i + k] & 15];
        }
        i += len;
    }
    return o;
}

int nib(char c)
{
    // Clearing bit 0x20 folds lower case to upper, so 'a' and 'A' both give 10. The caller must
    // pass hex digits.
    return c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10;
}

size_t hand_ber_to_vega(const char *h, size_t n, unsigned char *out)
{
    size_t o = 0, i = 0;
    auto   byte = [&](size_t at) { return static_cast<unsigned char>(nib(h[at]) << 4 | nib(h[at + 1])); };
    while (i + 4 <= n) {
        unsigned char t0  = byte(i);
        unsigned      tag = t0;
        i += 2;
        // In BER, five low bits all set mean that the tag continues. One further byte is read,
        // which covers tags such as 9F01; a one-byte tag gets a zero high byte on output.
        if ((t0 & 0x1F) == 0x1F) {
            tag = tag << 8 | byte(i);
            i += 2;
        }
        size_t len = byte(i);
        i += 2;
        out[o++] = static_cast<unsigned char>(tag >> 8);
        out[o++] = static_cast<unsigned char>(tag);
        out[o++] = 0;
        out[o++] = static_cast<unsigned char>(len);
        for (size_t k = 0; k < len; k++, i += 2)
            out[o++] = byte(i);
    }
    return o;
}

void BM_P16Encode_Zorvane(benchmark::State &st)
{
    std::string m = message();
    for (auto _ : st) {
        // The buffer is created and released inside the loop, as the hand-written counterpart does
        // with new and delete, so both timings include allocation.
        M_buf_t *b = M_buf_create();
        QX_tcpx_p16_encode(b, reinterpret_cast<const unsigned char *>(m.data()), m.size());
        benchmark::DoNotOptimize(M_buf_peek(b));
        M_buf_cancel(b);
    }
}
BENCHMARK(BM_P16Encode_Zorvane);

void BM_P16Encode_Hand(benchmark::State &st)
{
    std::string m = message();
    for (auto _ : st) {
        // Twice the input is more than the 4/3 growth needs; the extra 8 leave room for the tail
        // when the message is very short.
        char  *out = new char[m.size() * 2 + 8];
        size_t n   = hand_p16_encode(reinterpret_cast<const unsigned char *>(m.data()), m.size(), out);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(n);
        delete[] out;
    }
}
BENCHMARK(BM_P16Encode_Hand);

void BM_P16Decode_Zorvane(benchmark::State &st)
{
    std::string m = message();
    M_buf_t    *e = M_buf_create();
    QX_tcpx_p16_encode(e, reinterpret_cast<const unsigned char *>(m.data()), m.size());
    // Copied out with its length before the cancel below frees the buffer, so only decoding is
    // timed.
    std::string t(M_buf_peek(e), M_buf_len(e));
    M_buf_cancel(e);
    for (auto _ : st) {
        M_buf_t *b = M_buf_create();
        QX_tcpx_p16_decode(b, t.data(), t.size());
        benchmark::DoNotOptimize(M_buf_peek(b));
        M_buf_cancel(b);
    }
}
BENCHMARK(BM_P16Decode_Zorvane);

void BM_P16Decode_Hand(benchmark::State &st)
{
    std::string m   = message();
    char       *enc = new char[m.size() * 2];
    size_t      n   = hand_p16_encode(reinterpret_cast<const unsigned char *>(m.data()), m.size(), enc);
    for (auto _ : st) {
        // Decoding shrinks the text, so as many bytes as there are characters is enough.
        auto  *out = new unsigned char[n];
        size_t k   = hand_p16_decode(reinterpret_cast<const unsigned char *>(enc), n, out);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(k);
        delete[] out;
    }
    delete[] enc;
}
BENCHMARK(BM_P16Decode_Hand);

void BM_VegaToBer_Zorvane(benchmark::State &st)
{
    std::string v = vega_tlv();
    for (auto _ : st) {
        // Reading consumes the parser, so each iteration needs a new one. It refers to the bytes
        // of v without copying them, so v must outlive it.
        M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(v.data()), v.size(), 0);
        char       *s = QX_vega_read_tlv_strdup(p);
        benchmark::DoNotOptimize(s);
        M_free(s);
        M_parser_destroy(p);
    }
}
BENCHMARK(BM_VegaToBer_Zorvane);

void BM_VegaToBer_Hand(benchmark::State &st)
{
    std::string v = vega_tlv();
    for (auto _ : st) {
        // Two digits per input byte is an upper bound, since each header shrinks from four bytes
        // to three or fewer; the extra one is for the NUL.
        char  *out = new char[v.size() * 2 + 1];
        size_t n   = hand_vega_to_ber(reinterpret_cast<const unsigned char *>(v.data()), v.size(), out);
        out[n]     = '\0';
        benchmark::DoNotOptimize(out);
        delete[] out;
    }
}
BENCHMARK(BM_VegaToBer_Hand);

// The library's own converter makes the input for both BER benchmarks, so they read identical
// text: 40 elements of 22 digits, 880 characters.
std::string ber_hex()
{
    std::string v = vega_tlv();
    M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(v.data()), v.size(), 0);
    char       *s = QX_vega_read_tlv_strdup(p);
    std::string r(s);
    M_free(s);
    M_parser_destroy(p);
    return r;
}

void BM_BerToVega_Zorvane(benchmark::State &st)
{
    std::string h = ber_hex();
    for (auto _ : st) {
        M_buf_t *b = M_buf_create();
        QX_vega_convert_tlv_from_std(nullptr, b, h.c_str(), nullptr);
        benchmark::DoNotOptimize(M_buf_peek(b));
        M_buf_cancel(b);
    }
}
BENCHMARK(BM_BerToVega_Zorvane);

void BM_BerToVega_Hand(benchmark::State &st)
{
    std::string h = ber_hex();
    for (auto _ : st) {
        // Each element shrinks from 22 characters to 12 bytes, so the text length is ample.
        auto  *out = new unsigned char[h.size()];
        size_t n   = hand_ber_to_vega(h.data(), h.size(), out);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(n);
        delete[] out;
    }
}
BENCHMARK(BM_BerToVega_Hand);

} // namespace

BENCHMARK_MAIN();
