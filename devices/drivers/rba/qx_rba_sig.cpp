// Vector signature decoder of the RBA and UPP terminals: three printable
// bytes a pen point, pen-up markers carrying the high position bits, turned
// into normalised line segments for the signature rasteriser. No point list
// is kept: a first pass finds the bounds, the second yields segments.
#include "devices/drivers/rba/qx_rba.h"

#include <quarnix/base.h>

namespace {

struct point {
    int32_t x;
    int32_t y;
    bool    pen_up;
};

// One point off the data; false at the end of the data or on a short point.
// Bytes are read straight from the parser's buffer and consumed once.
bool next_point_int(QX_rba_sig *s, point *out)
{
    const unsigned char *d    = M_parser_peek(s->parser);
    size_t               n    = M_parser_len(s->parser);
    size_t               i    = 0;
    int32_t              hi_x = 0;
    int32_t              hi_y = 0;
    for (;;) {
        if (i >= n) {
            M_parser_consume(s->parser, i);
            return false;
        }
        unsigned char c0 = d[i++];
        if (c0 < 0x20) {
            // The end of the data, for good.
            M_parser_consume(s->parser, n);
            return false;
        }
        if ((c0 & 0xF0) == 0x70)
            continue;
        if ((c0 & 0xF0) == 0x60) {
            s->pen_up = 1;
            hi_x      = (c0 & 0x0C) << 7;
            hi_y      = (c0 & 0x03) << 9;
            continue;
        }
        if (n - i < 2) {
            M_parser_consume(s->parser, n);
            return false;
        }
        unsigned char c1 = d[i++];
        unsigned char c2 = d[i++];
        M_parser_consume(s->parser, i);
        uint32_t a  = static_cast<uint32_t>(c0 - 0x20);
        uint32_t b  = static_cast<uint32_t>(c1 - 0x20) & 0xFF;
        uint32_t c  = static_cast<uint32_t>(c2 - 0x20) & 0xFF;
        int32_t  dx = static_cast<int32_t>(((a & 0x3F) << 3) | ((c >> 3) & 7));
        int32_t  dy = static_cast<int32_t>(((b & 0x3F) << 3) | (c & 7));
        out->pen_up = s->pen_up != 0;
        if (s->pen_up != 0) {
            s->x = hi_x + dx;
            s->y = hi_y + dy;
        } else {
            // Relative moves are 9-bit two's complement.
            if ((dx & 0x100) != 0)
                dx -= 0x200;
            if ((dy & 0x100) != 0)
                dy -= 0x200;
            s->x += dx;
            s->y += dy;
        }
        s->pen_up = 0;
        out->x    = s->x;
        out->y    = 2047 - s->y;
        return true;
    }
}

} // namespace

extern "C" {

QX_rba_sig *QX_rba_sig_create(M_parser_t *parser)
{
    if (parser == nullptr || M_parser_len(parser) == 0)
        return nullptr;
    auto *s   = static_cast<QX_rba_sig *>(M_malloc_zero(sizeof(QX_rba_sig)));
    s->parser = parser;
    M_parser_mark(parser);
    s->pen_up   = 1;
    bool  any   = false;
    point p     = {};
    int32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    while (next_point_int(s, &p)) {
        if (!any) {
            min_x = max_x = p.x;
            min_y = max_y = p.y;
            any           = true;
            continue;
        }
        min_x = p.x < min_x ? p.x : min_x;
        max_x = p.x > max_x ? p.x : max_x;
        min_y = p.y < min_y ? p.y : min_y;
        max_y = p.y > max_y ? p.y : max_y;
    }
    // Bounds of an empty signature stay 0, so the scales are finite.
    s->scale_x  = 1.0f / (static_cast<float>(max_x - min_x) + 12.0832f);
    s->scale_y  = 1.0f / (static_cast<float>(max_y - min_y) + 12.0832f);
    s->offset_x = min_x > 5 ? min_x - 6 : 0;
    s->offset_y = min_y > 5 ? min_y - 6 : 0;
    M_parser_mark_rewind(parser);
    s->pen_up = 1;
    s->x      = 0;
    s->y      = 0;
    return s;
}

void QX_rba_sig_destroy(QX_rba_sig *sig)
{
    M_free(sig);
}

float QX_rba_sig_aspect(const QX_rba_sig *sig)
{
    return sig != nullptr ? sig->scale_x / sig->scale_y : 0.0f;
}

float QX_rba_sig_norm_pen(const QX_rba_sig *)
{
    return 0.00295f;
}

bool QX_rba_sig_seg_cb(float *x0, float *y0, float *x1, float *y1, void *thunk)
{
    if (x0 == nullptr || y0 == nullptr || x1 == nullptr || y1 == nullptr)
        return false;
    *x0 = *y0 = *x1 = *y1 = 0.0f;
    auto *s = static_cast<QX_rba_sig *>(thunk);
    if (s == nullptr || s->parser == nullptr)
        return false;
    point p = {};
    while (next_point_int(s, &p)) {
        float nx = s->scale_x * (static_cast<float>(p.x - s->offset_x) + 0.5f);
        float ny = s->scale_y * (static_cast<float>(p.y - s->offset_y) + 0.5f);
        if (p.pen_up) {
            s->last_x = nx;
            s->last_y = ny;
            continue;
        }
        *x0       = s->last_x;
        *y0       = s->last_y;
        *x1       = nx;
        *y1       = ny;
        s->last_x = nx;
        s->last_y = ny;
        return true;
    }
    return false;
}


} // extern "C"
