// TCPX codecs on arbitrary input. Byte 0 picks the codec, the rest is its
// input:
//  0 P1.6 decoding; the decoded bytes encode and decode back to themselves.
//  1 VEGA TLV to BER hex; the BER hex converts back to VEGA TLV.
//  2 display layout (byte 1 the line count); the result is whole lines.
//  3 version compare (a and b split at the first NUL); never both a<b and b<a.
#include "devices/drivers/tcpx/qx_tcpx.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool ber_tags_only(const uint8_t *d, size_t len)
{
    size_t at    = 0;
    size_t count = 0;
    while (at + 4 <= len) {
        if (++count > 256) // the most tags a BER text may hold here
            return false;
        unsigned tag = (static_cast<unsigned>(d[at]) << 8) | d[at + 1];
        size_t   vl  = (static_cast<size_t>(d[at + 2]) << 8) | d[at + 3];
        if (tag >= 256 ? ((tag >> 8) & 0x1F) != 0x1F || (tag & 0x80) != 0 : (tag & 0x1F) == 0x1F)
            return false;
        if (len - at - 4 < vl)
            break;
        at += 4 + vl;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len)
{
    if (len < 1)
        return 0;
    unsigned char sel = data[0] % 4;
    data++;
    len--;
    switch (sel) {
        case 0: {
            M_buf_t *dec = M_buf_create();
            QX_tcpx_p16_decode(dec, reinterpret_cast<const char *>(data), len);
            M_buf_t *enc = M_buf_create();
            QX_tcpx_p16_encode(enc, reinterpret_cast<const unsigned char *>(M_buf_peek(dec)), M_buf_len(dec));
            M_buf_t *back = M_buf_create();
            QX_tcpx_p16_decode(back, M_buf_peek(enc), M_buf_len(enc));
            if (M_buf_len(back) != M_buf_len(dec) ||
                (M_buf_len(dec) != 0 && std::string(M_buf_peek(back), M_buf_len(back)) !=
                                            std::string(M_buf_peek(dec), M_buf_len(dec))))
                abort();
            M_buf_cancel(dec);
            M_buf_cancel(enc);
            M_buf_cancel(back);
            break;
        }
        case 1: {
            M_parser_t *p   = M_parser_create_const(data, len, 0);
            char       *ber = QX_vega_read_tlv_strdup(p);
            M_buf_t    *v   = M_buf_create();
            // Only tags that BER can spell come back (a two-byte kernel tag
            // whose first byte does not announce a second one, or whose
            // second byte announces a third, is passed on as it is), and at
            // most 256 of them.
            if (ber != nullptr && ber_tags_only(data, len) && !QX_vega_convert_tlv_from_std(nullptr, v, ber, nullptr))
                abort();
            M_buf_cancel(v);
            M_free(ber);
            M_parser_destroy(p);
            break;
        }
        case 2: {
            if (len < 1)
                return 0;
            size_t      lines = data[0];
            std::string text(reinterpret_cast<const char *>(data + 1), len - 1);
            M_buf_t    *out = M_buf_create();
            if (QX_tcpx_layout_display(out, text.c_str(), lines, 0)) {
                size_t want = (lines >= 1 && lines <= 4 ? lines : 4) * QX_TCPX_DISPLAY_COLS;
                if (M_buf_len(out) != want)
                    abort();
            }
            M_buf_cancel(out);
            break;
        }
        default: {
            std::string all(reinterpret_cast<const char *>(data), len);
            size_t      nul = all.find('\0');
            std::string a   = all.substr(0, nul);
            std::string b   = nul == std::string::npos ? "" : all.substr(nul + 1);
            b               = b.substr(0, b.find('\0'));
            if (QX_tcpx_version_less(a.c_str(), b.c_str()) && QX_tcpx_version_less(b.c_str(), a.c_str()))
                abort();
            break;
        }
    }
    return 0;
}
