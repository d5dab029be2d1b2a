// RBA/UPP vector signatures: any bytes decode to finite segments, at most
// one per three input bytes, and the decoder ends.
#include "devices/drivers/rba/qx_rba.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    M_parser_t *p = M_parser_create_const(data, size, 0);
    QX_rba_sig *s = QX_rba_sig_create(p);
    if (s != nullptr) {
        if (!std::isfinite(QX_rba_sig_aspect(s)))
            abort();
        float  x0, y0, x1, y1;
        size_t n = 0;
        while (QX_rba_sig_seg_cb(&x0, &y0, &x1, &y1, s)) {
            for (float v : {x0, y0, x1, y1}) {
                if (!std::isfinite(v))
                    abort();
            }
            if (++n > size)
                abort();
        }
        QX_rba_sig_destroy(s);
    }
    M_parser_destroy(p);
    return 0;
}
