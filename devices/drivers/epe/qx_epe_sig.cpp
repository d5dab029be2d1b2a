// Equinox signature data: a header (size, resolution) and a bit-packed point
// list of pen-down points and small moves, turned into a Base64 TIFF image
// through the shared signature rasteriser.
#include "devices/drivers/epe/qx_epe.h"

#include <zorvane/bilevel.h>

namespace {

// Reads bits most significant first; a read past the end fails.
struct bit_reader {
    // The bytes are borrowed, not copied. pos counts the bits already read and never passes
    // len_bits, which keeps the subtraction in take from wrapping.
    const unsigned char *p;
    size_t               len_bits;
    size_t               pos = 0;

    // n is at most 32. Takes the bits a byte at a time.
    bool take(unsigned n, uint32_t *out)
    {
        if (len_bits - pos < n)
            return false;
        uint32_t v = 0;
        while (n > 0) {
            // avail is what is left of the current byte, k the share taken this round. Reading 11
            // bits from pos 6 takes 2, then 8, then 1.
            const unsigned avail = 8 - static_cast<unsigned>(pos & 7);
            const unsigned k     = n < avail ? n : avail;
            const unsigned byte  = p[pos >> 3];
            v                    = (v << k) | ((byte >> (avail - k)) & ((1u << k) - 1u));
            pos += k;
            n -= k;
        }
        *out = v;
        return true;
    }
};

struct header {
    uint32_t w, h, hres, vres;
    size_t   points_at;
};

uint32_t be16(const unsigned char *p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// d[1] counts the bytes after the first two. It must cover the four 16-bit fields (8 bytes); a
// larger value moves the points further on: 8 puts them at offset 10, 12 at offset 14. A zero
// width is refused because it later serves as a divisor and keeps the margin above zero.
bool read_header(const unsigned char *d, size_t len, header *out)
{
    if (d == nullptr || len < 10)
        return false;
    size_t hl = d[1];
    if (hl < 8 || len < 2 + hl)
        return false;
    out->w         = be16(d + 2);
    out->h         = be16(d + 4);
    out->hres      = be16(d + 6);
    out->vres      = be16(d + 8);
    out->points_at = 2 + hl;
    return out->w > 0 && out->h > 0;
}

// Walks the point list: fn(x, y, pen_down) for each point inside the area.
template <typename F>
void walk(const unsigned char *d, size_t len, const header &h, F fn)
{
    bit_reader r{d + h.points_at, (len - h.points_at) * 8};
    // 10 bits hold 0 to 1023, enough for a side of up to 1024; a longer side takes 11. A wrong
    // choice here would shift all bits that follow.
    unsigned   xb = h.w > 1024 ? 11 : 10;
    unsigned   yb = h.h > 1024 ? 11 : 10;
    int64_t    x = 0, y = 0;
    bool       have = false;
    for (;;) {
        uint32_t flag = 0;
        // Running out of bits is the normal end. Up to 7 padding bits cannot pass as a point,
        // since the shortest one, a move, takes 13.
        if (!r.take(1, &flag))
            return;
        bool down = flag != 0;
        if (down) {
            uint32_t ax = 0, ay = 0;
            if (!r.take(xb, &ax) || !r.take(yb, &ay))
                return;
            x = ax;
            y = ay;
        } else {
            uint32_t dx = 0, dy = 0;
            if (!r.take(6, &dx) || !r.take(6, &dy))
                return;
            // Six-bit two's complement: 0x1F is 31, 0x20 is -32, 0x3F is -1.
            x += (dx & 0x20) ? static_cast<int64_t>(dx) - 64 : static_cast<int64_t>(dx);
            y += (dy & 0x20) ? static_cast<int64_t>(dy) - 64 : static_cast<int64_t>(dy);
        }
        // A point outside the area ends the walk instead of being skipped: later moves would count
        // from it.
        if (x < 0 || y < 0 || x >= static_cast<int64_t>(h.w) || y >= static_cast<int64_t>(h.h))
            return;
        // A move before the first pen-down point has no stroke to continue.
        fn(x, y, down, have);
        have = true;
    }
}

// Must stay four floats in the order QX_epe_sig_segments stores them, as QX_epe_sig_to_image casts
// its flat array to this type.
struct seg {
    float x1, y1, x2, y2;
};

struct seg_feed {
    const seg *s;
    size_t     n;
    size_t     at = 0;
};

// Pull callback for the rasteriser: hands out one segment per call and answers false once the
// array is used up.
bool next_seg(float *x1, float *y1, float *x2, float *y2, void *thunk)
{
    auto *f = static_cast<seg_feed *>(thunk);
    if (f->at >= f->n)
        return false;
    const seg &s = f->s[f->at++];
    *x1          = s.x1;
    *y1          = s.y1;
    *x2          = s.x2;
    *y2          = s.y2;
    return true;
}

} // namespace

extern "C" {

// Returns the number of segments in the data, even when more than max_segments were found or
// coords is null, so one call can size the array for the next. A result of 0 with *header_ok true
// means there was no line to draw.
size_t QX_epe_sig_segments(const unsigned char *data, size_t len, float *coords, size_t max_segments, bool *header_ok)
{
    header h{};
    *header_ok = read_header(data, len, &h);
    if (!*header_ok)
        return 0;
    // One walk: the extent, and each segment's end points as they are
    // (whole numbers below 2^16, exact as floats), scaled once the extent
    // is known.
    int64_t minx = INT64_MAX, miny = INT64_MAX, maxx = INT64_MIN, maxy = INT64_MIN;
    size_t  n  = 0;
    int64_t px = 0, py = 0;
    walk(data, len, h, [&](int64_t x, int64_t y, bool down, bool have) {
        minx = M_MIN(minx, x);
        maxx = M_MAX(maxx, x);
        miny = M_MIN(miny, y);
        maxy = M_MAX(maxy, y);
        // A pen-down point only moves the start (px, py); a move draws from the point before it.
        if (!down && have) {
            if (coords != nullptr && n < max_segments) {
                coords[n * 4 + 0] = static_cast<float>(px);
                coords[n * 4 + 1] = static_cast<float>(py);
                coords[n * 4 + 2] = static_cast<float>(x);
                coords[n * 4 + 3] = static_cast<float>(y);
            }
            n++;
        }
        px = x;
        py = y;
    });
    if (minx == INT64_MAX)
        return 0;
    // The margin m is added to both extents and half of it lies before the first point. With w
    // 1000 and hres 100, m is 50; x from 100 to 300 gives xs = 1/250 and xoff = 75, so the ends
    // land at 0.102 and 0.902. As m is above zero, a single column or row does not divide by zero.
    double m    = h.hres != 0 ? static_cast<double>(h.w) / (h.hres / 10.0) / 2.0 : 5.0;
    double xs   = 1.0 / (m + static_cast<double>(maxx - minx));
    double ys   = 1.0 / (m + static_cast<double>(maxy - miny));
    double xoff = M_MAX(0.0, static_cast<double>(static_cast<int64_t>(static_cast<double>(minx) - m / 2.0)));
    double yoff = M_MAX(0.0, static_cast<double>(static_cast<int64_t>(static_cast<double>(miny) - m / 2.0)));
    if (coords != nullptr) {
        const size_t stored = M_MIN(n, max_segments);
        for (size_t i = 0; i < stored * 4; i += 2) {
            coords[i]     = static_cast<float>((static_cast<double>(coords[i]) - xoff + 0.5) * xs);
            coords[i + 1] = static_cast<float>((static_cast<double>(coords[i + 1]) - yoff + 0.5) * ys);
        }
    }
    return n;
}

// Returns 0 with a string the caller owns, 1 for a bad header, 2 when there is nothing to draw and
// 3 when the rasteriser fails; *image is null in the last three cases. The points are walked three
// times: to count, to fill the array, and for the extent.
int QX_epe_sig_to_image(const unsigned char *data, size_t len, const char *description, char **image)
{
    *image = nullptr;
    bool   ok = false;
    size_t n  = QX_epe_sig_segments(data, len, nullptr, 0, &ok);
    if (!ok)
        return 1;
    if (n == 0)
        return 2;
    auto *coords = static_cast<float *>(M_malloc(n * 4 * sizeof(float)));
    QX_epe_sig_segments(data, len, coords, n, &ok);
    header h{};
    read_header(data, len, &h);
    // Aspect ratio and pen width from the same extent the scaling used.
    int64_t lox = INT64_MAX, hix = INT64_MIN, loy = INT64_MAX, hiy = INT64_MIN;
    walk(data, len, h, [&](int64_t x, int64_t y, bool, bool) {
        lox = M_MIN(lox, x);
        hix = M_MAX(hix, x);
        loy = M_MIN(loy, y);
        hiy = M_MAX(hiy, y);
    });
    double   m      = h.hres != 0 ? static_cast<double>(h.w) / (h.hres / 10.0) / 2.0 : 5.0;
    double   xs     = 1.0 / (m + static_cast<double>(hix - lox));
    double   ys     = 1.0 / (m + static_cast<double>(hiy - loy));
    // Undoes the separate scaling of x and y: padded extents of 250 by 100 give 0.4.
    float    aspect = static_cast<float>(xs / ys);
    float    pen    = h.hres != 0 ? static_cast<float>(0.25 / (h.hres / 10.0)) : static_cast<float>(2.5 / h.w);
    seg_feed feed{reinterpret_cast<const seg *>(coords), n};
    M_buf_t *buf = M_buf_create();
    bool     done = QX_sigcap_write_buf(buf, 0, 2, next_seg, description, &feed, aspect, pen);
    M_free(coords);
    if (!done) {
        M_buf_cancel(buf);
        return 3;
    }
    size_t olen = 0;
    *image      = M_buf_finish_str(buf, &olen);
    if (olen == 0) {
        M_free(*image);
        *image = nullptr;
        return 2;
    }
    return 0;
}

} // extern "C"
