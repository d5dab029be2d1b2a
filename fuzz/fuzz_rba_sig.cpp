// RBA/UPP vector signatures: any bytes decode to finite segments, at most
// one per three input bytes, and the decoder ends. Its segments, taken one
// at a time or in batches of varying size, are bit for bit those of the
// point-at-a-time reader, with the same public state after every call.
#include "devices/drivers/rba/qx_rba.h"
#include "tests/devices/drivers/support_rba_sig_ref.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    M_parser_t *p = M_parser_create_const(data, size, 0);
    M_parser_t *q = M_parser_create_const(data, size, 0);
    QX_rba_sig *s = QX_rba_sig_create(p);
    check((s == nullptr) == (size == 0));
    if (s != nullptr) {
        check(std::isfinite(QX_rba_sig_aspect(s)));
        ref::dec r;
        r.parser = q;
        ref::create(&r);
        check(same_bits(s->scale_x, r.scale_x) && same_bits(s->scale_y, r.scale_y));
        check(s->offset_x == r.offset_x && s->offset_y == r.offset_y);
        // How the segments are taken follows from the data: one at a time,
        // or batches of 1 to 97.
        const size_t        mode = size % 5;
        size_t              call = 0;
        size_t              n    = 0;
        QX_sigcap_segment_t segs[97];
        for (;;) {
            size_t got;
            if (mode == 0 || (mode == 1 && call % 2 == 0)) {
                got = QX_rba_sig_seg_cb(&segs[0].x1, &segs[0].y1, &segs[0].x2, &segs[0].y2, s) ? 1 : 0;
            } else {
                const size_t max = 1 + (size + call * 31) % 97;
                got              = QX_rba_sig_segs(s, segs, max);
                check(got <= max);
            }
            call++;
            for (size_t j = 0; j < got; j++) {
                for (float v : {segs[j].x1, segs[j].y1, segs[j].x2, segs[j].y2})
                    check(std::isfinite(v));
                ref::seg_t b{};
                check(ref::seg(&r, &b));
                check(same_bits(segs[j].x1, b.x0) && same_bits(segs[j].y1, b.y0) && same_bits(segs[j].x2, b.x1) &&
                      same_bits(segs[j].y2, b.y1));
                check(++n <= size);
            }
            if (got == 0) {
                ref::seg_t b{};
                check(!ref::seg(&r, &b));
            }
            check(s->x == r.x && s->y == r.y && s->pen_up == r.pen_up);
            check(same_bits(s->last_x, r.last_x) && same_bits(s->last_y, r.last_y));
            if (got == 0)
                break;
        }
        check(M_parser_len(p) == 0 && M_parser_len(q) == 0);
        QX_rba_sig_destroy(s);
    }
    M_parser_destroy(p);
    M_parser_destroy(q);
    return 0;
}
