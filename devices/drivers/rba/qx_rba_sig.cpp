// Vector signature decoder of the RBA and UPP terminals: three printable
// bytes a pen point, pen-up markers carrying the high position bits, turned
// into normalised line segments for the signature rasteriser. No point list
// is kept: a first pass finds the bounds, the second yields segments a
// batch at a time, into the caller's array or, for the one-segment
// callback, a small fixed buffer.
#include "devices/drivers/rba/qx_rba.h"

#include <quarnix/base.h>
#include <zorvane/bilevel.h>

#include <climits>

namespace {

// A point's three bytes c0 c1 c2, less 0x20 each, give the moves
// dx = (c0 & 0x3F) << 3 | (c2 >> 3 & 7) and dy = (c1 & 0x3F) << 3 | (c2 & 7),
// 9-bit two's complement when relative. The tables hold the parts of the
// relative moves: hi[c] the sign-extended high six bits (c0 for dx, c1 for
// dy) times 8, lo_x[c] and lo_y[c] the low three bits from c2. The high
// part of an absolute move is hi[c] & 0x1F8. first[] is hi[] with
// k_not_point, a value no move part takes, for the bytes that do not start
// a point: below 0x20 and 0x60 to 0x7F.
constexpr int32_t k_not_point = INT32_MIN;

struct move_tables {
    int32_t first[256];
    int32_t hi[256];
    int32_t lo_x[256];
    int32_t lo_y[256];
};

constexpr move_tables make_move_tables()
{
    move_tables t{};
    for (unsigned c = 0; c < 256; c++) {
        const unsigned v = (c - 0x20) & 0xFFu;
        const int32_t  h = static_cast<int32_t>((v & 0x3Fu) << 3);
        t.hi[c]          = (h ^ 0x100) - 0x100;
        t.first[c]       = c < 0x20 || (c & 0xE0u) == 0x60 ? k_not_point : t.hi[c];
        t.lo_x[c]        = static_cast<int32_t>((v >> 3) & 7u);
        t.lo_y[c]        = static_cast<int32_t>(v & 7u);
    }
    return t;
}

constexpr move_tables k_moves = make_move_tables();

// Reads the points of d[*pi, n) from the position (*px, *py) and pen state
// *pup. The first point of a stroke goes to on_start(x, y), every other
// point to on_point(x, y), y not yet flipped. A false from on_point stops
// the walk after that point: true is returned with the state just past it.
// At the end of the data (no more bytes, a control byte or a short point)
// the state is the one there, *pi is n and false is returned.
template <class S, class F>
inline bool walk(const unsigned char *d, size_t n, size_t *pi, int32_t *px, int32_t *py, int32_t *pup, S &&on_start,
                 F &&on_point)
{
    const move_tables &t  = k_moves;
    size_t             i  = *pi;
    int32_t            x  = *px;
    int32_t            y  = *py;
    int32_t            up = *pup;
    // The high bits of the last marker read since the previous point.
    int32_t            hi_x = 0;
    int32_t            hi_y = 0;
    // A point that starts before lim has its three bytes.
    const size_t       lim     = n >= 3 ? n - 2 : 0;
    bool               stopped = false;
    for (;;) {
        if (up == 0) {
            // The points of a stroke after its first.
            while (i < lim) {
                const int32_t h = t.first[d[i]];
                if (h == k_not_point)
                    break;
                const unsigned c1 = d[i + 1];
                const unsigned c2 = d[i + 2];
                x += h + t.lo_x[c2];
                y += t.hi[c1] + t.lo_y[c2];
                i += 3;
                if (!on_point(x, y)) {
                    stopped = true;
                    goto out;
                }
            }
        }
        if (i >= n)
            break;
        const unsigned c0 = d[i];
        if (c0 < 0x20)
            break;
        if ((c0 & 0xF0u) == 0x70) {
            i++;
            continue;
        }
        if ((c0 & 0xF0u) == 0x60) {
            up   = 1;
            hi_x = static_cast<int32_t>((c0 & 0x0Cu) << 7);
            hi_y = static_cast<int32_t>((c0 & 0x03u) << 9);
            i++;
            continue;
        }
        if (i >= lim)
            break; // a point without its three bytes
        // The first point of a stroke (a relative one is read above): absolute.
        const unsigned c1 = d[i + 1];
        const unsigned c2 = d[i + 2];
        x                 = hi_x + (t.hi[c0] & 0x1F8) + t.lo_x[c2];
        y                 = hi_y + (t.hi[c1] & 0x1F8) + t.lo_y[c2];
        up                = 0;
        i += 3;
        on_start(x, y);
    }
out:
    *pi  = stopped ? i : n;
    *px  = x;
    *py  = y;
    *pup = up;
    return stopped;
}

constexpr unsigned k_batch = 64;

// The decoder behind the public state. The one-segment callback hands out
// segments decoded a batch ahead into seg[]; the batch call writes straight
// into the caller's array. The public fields always hold what one point at a
// time would have left after the segments handed out so far.
struct sig_state {
    QX_rba_sig pub;
    unsigned   count;
    unsigned   next;
    bool       done; // the end of the data is read
    // Where the walk ended: set once the end of the data is read.
    int32_t    end_x, end_y, end_pen_up;
    float      end_last_x, end_last_y;
    QX_sigcap_segment_t seg[k_batch];
    int32_t             seg_x[k_batch], seg_y[k_batch];
};

// Decodes up to max segments from the unread bytes into out (and with
// each_xy the position after each into seg_x, seg_y), consuming from the
// parser the bytes read. The public state is left as after the last segment
// decoded; reaching the end of the data keeps the state there for later.
template <bool each_xy>
unsigned decode(sig_state *st, QX_sigcap_segment_t *out, unsigned max)
{
    QX_rba_sig          *s  = &st->pub;
    const unsigned char *d  = M_parser_peek(s->parser);
    const size_t         n  = d != nullptr ? M_parser_len(s->parser) : 0;
    size_t               i  = 0;
    int32_t              x  = s->x, y = s->y, up = s->pen_up;
    const float          sx = s->scale_x, sy = s->scale_y;
    const int32_t        ox = s->offset_x, oy = s->offset_y;
    float                lx = s->last_x, ly = s->last_y;
    int32_t              seg_x = 0, seg_y = 0;
    unsigned             k     = 0;
    // The flipped y is 2047 - y: its offset is folded in.
    const int32_t oy_flip = 2047 - oy;
    const bool    stopped = walk(
        d, n, &i, &x, &y, &up,
        [&](int32_t px, int32_t py) {
            lx = sx * (static_cast<float>(px - ox) + 0.5f);
            ly = sy * (static_cast<float>(oy_flip - py) + 0.5f);
        },
        [&](int32_t px, int32_t py) {
            const float nx = sx * (static_cast<float>(px - ox) + 0.5f);
            const float ny = sy * (static_cast<float>(oy_flip - py) + 0.5f);
            auto       &g  = out[k];
            g.x1           = lx;
            g.y1           = ly;
            g.x2           = nx;
            g.y2           = ny;
            if (each_xy) {
                st->seg_x[k] = px;
                st->seg_y[k] = py;
            } else {
                seg_x = px;
                seg_y = py;
            }
            k++;
            lx = nx;
            ly = ny;
            return k < max;
        });
    M_parser_consume(s->parser, i);
    if (!stopped) {
        st->done       = true;
        st->end_x      = x;
        st->end_y      = y;
        st->end_pen_up = up;
        st->end_last_x = lx;
        st->end_last_y = ly;
    }
    if (k != 0) {
        if (each_xy) {
            seg_x = st->seg_x[k - 1];
            seg_y = st->seg_y[k - 1];
        }
        s->x      = seg_x;
        s->y      = seg_y;
        s->pen_up = 0;
        s->last_x = out[k - 1].x2;
        s->last_y = out[k - 1].y2;
    }
    return k;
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

// The public state after handing out seg[j].
void handed(sig_state *st, unsigned j)
{
    QX_rba_sig *s = &st->pub;
    s->x          = st->seg_x[j];
    s->y          = st->seg_y[j];
    s->pen_up     = 0;
    s->last_x     = st->seg[j].x2;
    s->last_y     = st->seg[j].y2;
}

// Past the decoded batch: the next one, or the end.
__attribute__((noinline)) bool seg_slow(float *x0, float *y0, float *x1, float *y1, sig_state *st)
{
    *x0 = *y0 = *x1 = *y1 = 0.0f;
    if (st->done)
        return at_end(st);
    // The decode leaves the public state after the batch's last segment:
    // hand out the first one as one point at a time would.
    st->count = decode<true>(st, st->seg, k_batch);
    st->next  = 0;
    if (st->count == 0)
        return at_end(st);
    return QX_rba_sig_seg_cb(x0, y0, x1, y1, st);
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
    size_t  i = 0;
    int32_t x = 0, y = 0, up = 1;
    int32_t min_x = INT32_MAX, max_x = INT32_MIN, min_y = INT32_MAX, max_y = INT32_MIN;
    auto bound = [&](int32_t px, int32_t py) {
        min_x = px < min_x ? px : min_x;
        max_x = px > max_x ? px : max_x;
        min_y = py < min_y ? py : min_y;
        max_y = py > max_y ? py : max_y;
        return true;
    };
    walk(M_parser_peek(parser), M_parser_len(parser), &i, &x, &y, &up, bound, bound);
    // Bounds of an empty signature stay 0, so the scales are finite. The
    // reported y is flipped: its bounds are those of y, swapped.
    int32_t lo_x = 0, hi_x = 0, lo_y = 0, hi_y = 0;
    if (min_x <= max_x) {
        lo_x = min_x;
        hi_x = max_x;
        lo_y = 2047 - max_y;
        hi_y = 2047 - min_y;
    }
    s->scale_x  = 1.0f / (static_cast<float>(hi_x - lo_x) + 12.0832f);
    s->scale_y  = 1.0f / (static_cast<float>(hi_y - lo_y) + 12.0832f);
    s->offset_x = lo_x > 5 ? lo_x - 6 : 0;
    s->offset_y = lo_y > 5 ? lo_y - 6 : 0;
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
    auto *st = static_cast<sig_state *>(thunk);
    if (st == nullptr || st->pub.parser == nullptr) {
        *x0 = *y0 = *x1 = *y1 = 0.0f;
        return false;
    }
    if (st->next == st->count)
        return seg_slow(x0, y0, x1, y1, st);
    // A decoded segment: every output is written, so none is cleared first.
    const unsigned j = st->next++;
    const auto    &g = st->seg[j];
    *x0              = g.x1;
    *y0              = g.y1;
    *x1              = g.x2;
    *y1              = g.y2;
    handed(st, j);
    return true;
}

size_t QX_rba_sig_segs(QX_rba_sig *sig, QX_sigcap_segment_t *segs, size_t max)
{
    if (sig == nullptr || sig->parser == nullptr || segs == nullptr || max == 0)
        return 0;
    auto  *st = reinterpret_cast<sig_state *>(sig);
    size_t k  = 0;
    // Segments the one-segment callback decoded ahead go first.
    if (st->next < st->count) {
        while (st->next < st->count && k < max)
            segs[k++] = st->seg[st->next++];
        handed(st, st->next - 1);
    }
    if (k < max && !st->done) {
        const unsigned room = max - k > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(max - k);
        k += decode<false>(st, segs + k, room);
    }
    if (k == 0)
        at_end(st);
    return k;
}

} // extern "C"
