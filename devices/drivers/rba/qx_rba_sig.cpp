// Vector signature decoder of the RBA and UPP terminals: three printable
// bytes a pen point, pen-up markers carrying the high position bits, turned
// into normalised line segments for the signature rasteriser. No point list
// is kept: a first pass finds the bounds, the second yields segments, a
// small fixed batch at a time.
#include "devices/drivers/rba/qx_rba.h"

#include <quarnix/base.h>

namespace {

// The walk over the signature bytes: position and pen state.
struct walker {
    const unsigned char *d;
    size_t               n;
    size_t               i;
    int32_t              x;
    int32_t              y;
    int32_t              pen_up;
    bool                 done; // the end of the data, for good
};

// One point off the data into (*px, *py) with the flipped y, and its pen
// state in *starts; false at the end of the data (a control byte, a short
// point or no more bytes), with the walk then at the end.
inline bool next_point(walker *w, int32_t *px, int32_t *py, bool *starts)
{
    const unsigned char *d    = w->d;
    const size_t         n    = w->n;
    size_t               i    = w->i;
    int32_t              hi_x = 0;
    int32_t              hi_y = 0;
    for (;;) {
        if (i >= n)
            break;
        const unsigned char c0 = d[i];
        if (c0 < 0x20)
            break;
        const unsigned hi4 = c0 & 0xF0u;
        if (hi4 == 0x70) {
            i++;
            continue;
        }
        if (hi4 == 0x60) {
            w->pen_up = 1;
            hi_x      = (c0 & 0x0C) << 7;
            hi_y      = (c0 & 0x03) << 9;
            i++;
            continue;
        }
        if (n - i < 3)
            break;
        const uint32_t a  = static_cast<uint32_t>(c0 - 0x20);
        const uint32_t b  = static_cast<uint32_t>(d[i + 1] - 0x20) & 0xFF;
        const uint32_t c  = static_cast<uint32_t>(d[i + 2] - 0x20) & 0xFF;
        int32_t        dx = static_cast<int32_t>(((a & 0x3F) << 3) | ((c >> 3) & 7));
        int32_t        dy = static_cast<int32_t>(((b & 0x3F) << 3) | (c & 7));
        w->i              = i + 3;
        *starts           = w->pen_up != 0;
        if (w->pen_up != 0) {
            w->x = hi_x + dx;
            w->y = hi_y + dy;
        } else {
            // Relative moves are 9-bit two's complement.
            w->x += (dx ^ 0x100) - 0x100;
            w->y += (dy ^ 0x100) - 0x100;
        }
        w->pen_up = 0;
        *px       = w->x;
        *py       = 2047 - w->y;
        return true;
    }
    w->i    = n;
    w->done = true;
    return false;
}

constexpr unsigned k_batch = 32;

// The decoder behind the public state: segments are decoded a batch ahead.
// The public fields always hold what one point at a time would have left
// after the segments handed out so far.
struct sig_state {
    QX_rba_sig pub;
    walker     w;
    unsigned   count;
    unsigned   next;
    // Where the walk ended: set once the end of the data is read.
    int32_t    end_x, end_y, end_pen_up;
    float      end_last_x, end_last_y;
    struct {
        float   x0, y0, x1, y1;
        int32_t x, y;
    } seg[k_batch];
};

// Decodes the next batch of segments from the unread bytes, consuming from
// the parser the bytes it read.
void refill(sig_state *st)
{
    QX_rba_sig *s = &st->pub;
    walker      w; // a local copy while reading, kept in registers
    w.d           = M_parser_peek(s->parser);
    w.n           = w.d != nullptr ? M_parser_len(s->parser) : 0;
    w.i           = 0;
    w.x           = s->x;
    w.y           = s->y;
    w.pen_up      = s->pen_up;
    w.done        = false;
    float    lx = s->last_x, ly = s->last_y;
    unsigned k = 0;
    int32_t  px = 0, py = 0;
    bool     starts = false;
    while (k < k_batch && next_point(&w, &px, &py, &starts)) {
        const float nx = s->scale_x * (static_cast<float>(px - s->offset_x) + 0.5f);
        const float ny = s->scale_y * (static_cast<float>(py - s->offset_y) + 0.5f);
        if (!starts) {
            auto &g = st->seg[k++];
            g.x0    = lx;
            g.y0    = ly;
            g.x1    = nx;
            g.y1    = ny;
            g.x     = w.x;
            g.y     = w.y;
        }
        lx = nx;
        ly = ny;
    }
    st->w     = w;
    st->count = k;
    st->next  = 0;
    M_parser_consume(s->parser, w.i);
    if (w.done) {
        st->end_x      = w.x;
        st->end_y      = w.y;
        st->end_pen_up = w.pen_up;
        st->end_last_x = lx;
        st->end_last_y = ly;
    }
}

// The end of the data: the state a point-at-a-time read leaves there.
bool at_end(sig_state *st)
{
    QX_rba_sig *s = &st->pub;
    s->x          = st->end_x;
    s->y          = st->end_y;
    s->pen_up     = st->end_pen_up;
    s->last_x     = st->end_last_x;
    s->last_y     = st->end_last_y;
    return false;
}

} // namespace

extern "C" {

QX_rba_sig *QX_rba_sig_create(M_parser_t *parser)
{
    if (parser == nullptr || M_parser_len(parser) == 0)
        return nullptr;
    auto *st  = static_cast<sig_state *>(M_malloc_zero(sizeof(sig_state)));
    auto *s   = &st->pub;
    s->parser = parser;
    // The bounds pass reads without consuming: the parser is left where it
    // was, with its mark there.
    M_parser_mark(parser);
    walker  w{M_parser_peek(parser), M_parser_len(parser), 0, 0, 0, 1, false};
    int32_t px = 0, py = 0;
    bool    starts = false;
    int32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    if (next_point(&w, &px, &py, &starts)) {
        min_x = max_x = px;
        min_y = max_y = py;
        while (next_point(&w, &px, &py, &starts)) {
            min_x = px < min_x ? px : min_x;
            max_x = px > max_x ? px : max_x;
            min_y = py < min_y ? py : min_y;
            max_y = py > max_y ? py : max_y;
        }
    }
    // Bounds of an empty signature stay 0, so the scales are finite.
    s->scale_x  = 1.0f / (static_cast<float>(max_x - min_x) + 12.0832f);
    s->scale_y  = 1.0f / (static_cast<float>(max_y - min_y) + 12.0832f);
    s->offset_x = min_x > 5 ? min_x - 6 : 0;
    s->offset_y = min_y > 5 ? min_y - 6 : 0;
    s->pen_up   = 1;
    s->x        = 0;
    s->y        = 0;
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
    auto *st = reinterpret_cast<sig_state *>(s);
    if (st->next == st->count) {
        if (st->w.done)
            return at_end(st);
        refill(st);
        if (st->count == 0)
            return at_end(st);
    }
    const auto &g = st->seg[st->next++];
    *x0           = g.x0;
    *y0           = g.y0;
    *x1           = g.x1;
    *y1           = g.y1;
    s->x          = g.x;
    s->y          = g.y;
    s->pen_up     = 0;
    s->last_x     = g.x1;
    s->last_y     = g.y1;
    return true;
}

} // extern "C"
