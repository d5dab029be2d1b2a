// Receipt printer reply readers over a byte stream that arrives in pieces:
// the framed-reply reader, the Epson and Seiko status bytes, the Star
// automatic-status finder and the Star barcode reply. A reply found on a
// prefix of the stream is the one found on the whole stream (the driver
// takes it at the first read that completes it), and every result lies
// inside the bytes.
//
// Input: byte 0 picks the reader settings, byte 1 the number of split
// points, then that many split sizes, then the stream.
#include "devices/drivers/esc/qx_esc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct frame_cfg {
    const unsigned char *hdr;
    size_t               hlen;
    const unsigned char *ftr;
    size_t               flen;
    size_t               min;
};
const unsigned char k_epson_hdr[] = {0x5F};
const unsigned char k_stx[]       = {0x02};
const unsigned char k_nul[]       = {0x00};
const unsigned char k_fw_hdr[]    = {0x1B, 0x23, 0x2A, 0x2C};
const unsigned char k_fw_ftr[]    = {0x0A, 0x00};
const unsigned char k_bc_hdr[]    = {0x1B, 0x1D, 0x42, 0x31};
const frame_cfg     k_frames[]    = {
    {k_epson_hdr, 1, k_nul, 1, 0},
    {k_stx, 1, k_nul, 1, 0},
    {k_fw_hdr, 4, k_fw_ftr, 2, 0},
    {k_bc_hdr, 4, nullptr, 0, 1},
};

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const frame_cfg &fc    = k_frames[data[0] % 4];
    int32_t          fam   = static_cast<int32_t>(data[0] / 4 % 4);
    size_t           ncuts = data[1] % 16;
    size_t           at    = 2;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < ncuts && at < size; i++, at++)
        cuts.push_back(1 + data[at] % 64);
    const unsigned char *s   = data + at;
    size_t               len = size - at;

    // Results on the whole stream.
    size_t     off = 0, dlen = 0;
    esc_read_t fr  = esc_frame_find(s, len, fc.hdr, fc.hlen, fc.ftr, fc.flen, fc.min, &off, &dlen);
    if (fr == ESC_READ_DONE)
        check(off <= len && dlen <= len - off);
    long   sb     = esc_status_byte_find(fam, s, len);
    size_t sstart = 0;
    size_t slen   = star_line_status_find(s, len, &sstart);
    if (slen != 0)
        check(slen >= 7 && slen <= 15 && sstart + slen <= len);
    char          bc[256];
    esc_barcode_t br = esc_barcode_reply(s, len, bc, sizeof(bc));
    check(strlen(bc) <= 255);

    // The same stream arriving in pieces: the first prefix that completes a
    // reply gives the whole stream's reply.
    bool   sb_seen = false, st_seen = false, bc_seen = false, fr_seen = false;
    size_t pos     = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        pos = i < cuts.size() ? pos + cuts[i] : len;
        if (pos > len)
            pos = len;
        long p = esc_status_byte_find(fam, s, pos);
        if (p >= 0 && !sb_seen) {
            sb_seen = true;
            check(p == sb);
        }
        size_t ps = 0, pl = star_line_status_find(s, pos, &ps);
        if (pl != 0 && !st_seen) {
            st_seen = true;
            check(pl == slen && ps == sstart);
        }
        char          pb[256];
        esc_barcode_t r = esc_barcode_reply(s, pos, pb, sizeof(pb));
        if (r != ESC_BARCODE_WAIT && !bc_seen) {
            bc_seen = true;
            check(r == br && strcmp(pb, bc) == 0);
        }
        size_t     po = 0, pd = 0;
        esc_read_t f  = esc_frame_find(s, pos, fc.hdr, fc.hlen, fc.ftr, fc.flen, fc.min, &po, &pd);
        if (f == ESC_READ_DONE && !fr_seen) {
            fr_seen = true;
            check(po <= pos && pd <= pos - po);
            // Without a footer the reply starts where the whole stream's does.
            if (fc.ftr == nullptr)
                check(fr == ESC_READ_DONE && po == off);
        }
        if (pos == len)
            break;
    }
    return 0;
}
