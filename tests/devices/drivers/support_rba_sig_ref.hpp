// The RBA/UPP signature decoder as first written, one point per read
// straight off the parser: the oracle of the decoder's batched reads, shared
// by its tests and its fuzz target.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_RBA_SIG_REF_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_RBA_SIG_REF_HPP

#include <quarnix/base.h>

#include <algorithm>
#include <cstdint>

namespace ref {

// Decodes packed pen data into line segments scaled to the signature's own bounding box. create
// must run first: it reads each point once to find the bounds, then rewinds the parser so that seg
// can read the same bytes again. Each seg call returns one segment, and false means the data has
// ended. dec carries the pen position and the last scaled point from one call to the next.
struct seg_t {
    float x0, y0, x1, y1;
};

struct dec {
    M_parser_t *parser;
    int32_t     x = 0, y = 0, pen_up = 1;
    float       last_x = 0, last_y = 0, scale_x = 0, scale_y = 0;
    int32_t     offset_x = 0, offset_y = 0;
};

inline bool next_point_int(dec *s, int32_t *px, int32_t *py, bool *up)
{
    const unsigned char *d    = M_parser_peek(s->parser);
    size_t               n    = M_parser_len(s->parser);
    size_t               i    = 0;
    int32_t              hi_x = 0, hi_y = 0;
    for (;;) {
        if (i >= n) {
            M_parser_consume(s->parser, i);
            return false;
        }
        unsigned char c0 = d[i++];
        if (c0 < 0x20) {
            M_parser_consume(s->parser, n);
            return false;
        }
        if ((c0 & 0xF0) == 0x70)
            continue;
        // A pen-up byte supplies the top two bits of the next absolute point. For 0x65 0x21 0x22
        // 0x2B, hi_x and hi_y are both 512, dx is 9 and dy is 19, so x is 521, y is 531 and *py is
        // 1516.
        if ((c0 & 0xF0) == 0x60) {
            s->pen_up = 1;
            hi_x      = (c0 & 0x0C) << 7;
            hi_y      = (c0 & 0x03) << 9;
            continue;
        }
        // A point cut short ends the data: the leftover bytes are consumed and no partial point is
        // returned.
        if (n - i < 2) {
            M_parser_consume(s->parser, n);
            return false;
        }
        unsigned char c1 = d[i++], c2 = d[i++];
        M_parser_consume(s->parser, i);
        uint32_t a = static_cast<uint32_t>(c0 - 0x20), b = static_cast<uint32_t>(c1 - 0x20) & 0xFF,
                 c = static_cast<uint32_t>(c2 - 0x20) & 0xFF;
        int32_t dx = static_cast<int32_t>(((a & 0x3F) << 3) | ((c >> 3) & 7));
        int32_t dy = static_cast<int32_t>(((b & 0x3F) << 3) | (c & 7));
        *up        = s->pen_up != 0;
        if (s->pen_up != 0) {
            s->x = hi_x + dx;
            s->y = hi_y + dy;
        } else {
            // With the pen down the nine bits are a signed step from -256 to 255, so 0x1FF moves
            // by -1.
            if ((dx & 0x100) != 0)
                dx -= 0x200;
            if ((dy & 0x100) != 0)
                dy -= 0x200;
            s->x += dx;
            s->y += dy;
        }
        s->pen_up = 0;
        *px       = s->x;
        *py       = 2047 - s->y;
        return true;
    }
}

inline void create(dec *s)
{
    M_parser_mark(s->parser);
    int32_t px, py, min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    bool    up, any = false;
    while (next_point_int(s, &px, &py, &up)) {
        if (!any) {
            min_x = max_x = px;
            min_y = max_y = py;
            any           = true;
            continue;
        }
        min_x = std::min(min_x, px);
        max_x = std::max(max_x, px);
        min_y = std::min(min_y, py);
        max_y = std::max(max_y, py);
    }
    s->scale_x  = 1.0f / (static_cast<float>(max_x - min_x) + 12.0832f);
    s->scale_y  = 1.0f / (static_cast<float>(max_y - min_y) + 12.0832f);
    // Leaves a margin of about six units. For x from 100 to 300 the offset is 94 and the scale
    // 1/212.0832, so the ends land near 0.031 and 0.974.
    s->offset_x = min_x > 5 ? min_x - 6 : 0;
    s->offset_y = min_y > 5 ? min_y - 6 : 0;
    M_parser_mark_rewind(s->parser);
    // The first pass left its own pen state and position behind; without this reset the second
    // would start from them.
    s->pen_up = 1;
    s->x = s->y = 0;
}

inline bool seg(dec *s, seg_t *g)
{
    int32_t px, py;
    bool    up;
    while (next_point_int(s, &px, &py, &up)) {
        float nx = s->scale_x * (static_cast<float>(px - s->offset_x) + 0.5f);
        float ny = s->scale_y * (static_cast<float>(py - s->offset_y) + 0.5f);
        if (up) {
            s->last_x = nx;
            s->last_y = ny;
            continue;
        }
        *g        = {s->last_x, s->last_y, nx, ny};
        s->last_x = nx;
        s->last_y = ny;
        return true;
    }
    return false;
}

} // namespace ref

#endif
