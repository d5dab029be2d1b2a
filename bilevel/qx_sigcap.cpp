// Signature rasteriser: pen strokes (line segments in normalised
// coordinates) drawn with a round pen into a bilevel bitmap of at most 400
// pixels wide or 80 high, written as TIFF or PNG and appended raw or encoded.
#include <zorvane/bilevel.h>

#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>

#include <cmath>
#include <cstring>

namespace {

struct vec2_t {
    float x;
    float y;
};

// Coordinates far outside the image, or not numbers at all, are brought
// into a small margin around it before any conversion to integers.
float sane(float v)
{
    // NaN fails both comparisons below and would come back unchanged, so it is dealt with first.
    if (std::isnan(v))
        return 0.0f;
    if (v < -1.0f)
        return -1.0f;
    if (v > 2.0f)
        return 2.0f;
    return v;
}

// Squared distance from p to the nearest point of segment a-b, left squared so that draw_segment
// can compare it with r * r and needs no square root.
float dist2(vec2_t p, vec2_t a, vec2_t b)
{
    float dx = b.x - a.x, dy = b.y - a.y;
    float l2 = dx * dx + dy * dy;
    float px = p.x - a.x, py = p.y - a.y;
    // So short a segment is treated as the point a, which also keeps l2 from being a near-zero
    // divisor below.
    if (l2 < 0.00001f)
        return px * px + py * py;
    float t = px * dx + py * dy;
    if (t <= 0.0f)
        return px * px + py * py;
    if (t >= l2) {
        float qx = p.x - b.x, qy = p.y - b.y;
        return qx * qx + qy * qy;
    }
    // The cross product over the length is the distance to the line. For a = (0,0), b = (4,0), p =
    // (2,3): c is -12, l2 is 16, and 144 / 16 gives 9, or 3 squared.
    float c = px * dy - py * dx;
    return c * c / l2;
}

long clamp_long(float v, long hi)
{
    // Written as a negation so that NaN also gives 0; both limits are tested before the cast,
    // which is undefined for values a long can't hold.
    if (!(v > 0.0f))
        return 0;
    if (v >= static_cast<float>(hi))
        return hi;
    return static_cast<long>(v);
}

void set_px(unsigned char *bits, size_t width, long x, long y)
{
    // Rows follow each other without padding, highest bit first: at width 400, pixel (3, 1) is bit
    // 403, so byte 50 with mask 0x10.
    size_t i = static_cast<size_t>(y) * width + static_cast<size_t>(x);
    bits[i >> 3] |= static_cast<unsigned char>(0x80 >> (i & 7));
}

void draw_segment(unsigned char *bits, size_t width, size_t height, float r, vec2_t p1, vec2_t p2)
{
    if (width < 2)
        return;
    vec2_t a  = {p1.x * static_cast<float>(width), p1.y * static_cast<float>(height)};
    vec2_t b  = {p2.x * static_cast<float>(width), p2.y * static_cast<float>(height)};
    float  dx = b.x - a.x, dy = b.y - a.y;
    // Columns moved per row, not rise over run; a nearly level segment gets 0 to avoid the
    // division, and its rows then start from an end point.
    float  slope = std::fabs(dy) < 0.0001f ? 0.0f : dx / dy;
    vec2_t top = (a.y < b.y) ? a : b;
    vec2_t bot = (a.y < b.y) ? b : a;
    float  r2  = r * r;
    long   hmax = static_cast<long>(height) - 1;
    long   wmax = static_cast<long>(width) - 1;
    long   y0   = clamp_long(top.y - r, hmax);
    long   y1   = clamp_long(bot.y + r, hmax);
    for (long i = y0; i <= y1; i++) {
        float yc = static_cast<float>(i) + 0.5f;
        float x;
        if (yc < top.y)
            x = top.x;
        else if (yc > bot.y)
            x = bot.x;
        else
            x = a.x + slope * (yc - a.y);
        long start = clamp_long(x, wmax);
        if (dist2(vec2_t{static_cast<float>(start) + 0.5f, yc}, a, b) > r2)
            continue;
        // The area a round pen sweeps along a segment is convex, so its pixels in one row are
        // contiguous and walking out to the first miss on each side finds them.
        long lo = start, hi = start;
        while (lo > 0 && dist2(vec2_t{static_cast<float>(lo - 1) + 0.5f, yc}, a, b) <= r2)
            lo--;
        while (hi < wmax && dist2(vec2_t{static_cast<float>(hi + 1) + 0.5f, yc}, a, b) <= r2)
            hi++;
        for (long c = lo; c <= hi; c++)
            set_px(bits, width, c, i);
    }
}

// The rasteriser behind both entry points: draw(plot) is handed a plot
// function and calls it with every segment.
template <class Draw>
bool write_buf(M_buf_t *buf, int format, int encoding, const char *description, float aspect, float pen, Draw &&draw)
{
    if (buf == NULL || !(aspect > 0.0f) || !(pen > 0.0f))
        return false;
    if ((format != 0 && format != 1) || encoding < 0 || encoding > 2)
        return false;
    size_t width, height;
    // aspect is height over width: 0.1 gives 400 by 40, while 0.5 gives 160 by 80.
    if (aspect <= 0.2f) {
        width  = 400;
        height = static_cast<size_t>(aspect * 400.0f + 0.5f);
    } else {
        height     = 80;
        float wf   = 80.0f / aspect + 0.5f;
        width      = wf >= 400.0f ? 400 : static_cast<size_t>(wf);
    }
    if (width == 0 || height == 0)
        return false;
    float r = static_cast<float>(width) * pen;
    if (!(r >= 0.72f))
        r = 0.72f;
    // Keeps the radius finite for an infinite or huge pen while still exceeding the image
    // diagonal.
    if (r > static_cast<float>(width + height))
        r = static_cast<float>(width + height);

    size_t         nbytes = (width * height + 7) / 8;
    unsigned char *bits   = static_cast<unsigned char *>(M_malloc_zero(nbytes));
    draw([&](float x1, float y1, float x2, float y2) {
        draw_segment(bits, width, height, r, vec2_t{sane(x1), sane(y1)}, vec2_t{sane(x2), sane(y2)});
    });
    size_t         flen = 0;
    unsigned char *file = M_bilevel_to_file(format == 0 ? M_BILEVEL_FORMAT_TIFF : M_BILEVEL_FORMAT_PNG, bits, nbytes,
                                            width, height, description, &flen);
    M_free(bits);
    // Nothing has been added to buf yet, so a failed conversion leaves it as it was.
    if (file == NULL)
        return false;
    bool ok = true;
    if (encoding == 0) {
        M_buf_add_bytes(buf, file, flen);
    } else if (encoding == 1) {
        M_buf_add_str_hex(buf, file, flen);
    } else {
        char *b64 = M_bincodec_encode_alloc(file, flen, 0, M_BINCODEC_BASE64);
        ok        = b64 != NULL;
        if (ok)
            M_buf_add_str(buf, b64);
        M_free(b64);
    }
    M_free(file);
    return ok;
}

} // namespace

extern "C" {

bool QX_sigcap_write_buf(M_buf_t *buf, int format, int encoding, QX_sigcap_next_segment_cb next_segment,
                         const char *description, void *thunk, float aspect, float pen)
{
    if (next_segment == NULL)
        return false;
    return write_buf(buf, format, encoding, description, aspect, pen, [&](auto &&plot) {
        // The callback must set all four values before it returns true, since they start out
        // uninitialised; false ends the drawing.
        float x1, y1, x2, y2;
        while (next_segment(&x1, &y1, &x2, &y2, thunk))
            plot(x1, y1, x2, y2);
    });
}

bool QX_sigcap_write_buf_segs(M_buf_t *buf, int format, int encoding, QX_sigcap_next_segments_cb next_segments,
                              const char *description, void *thunk, float aspect, float pen)
{
    if (next_segments == NULL)
        return false;
    return write_buf(buf, format, encoding, description, aspect, pen, [&](auto &&plot) {
        QX_sigcap_segment_t segs[64];
        size_t              n;
        // Only a count of 0 ends the drawing; a partly filled batch is followed by another call.
        // The callback may report 64 at most.
        while ((n = next_segments(segs, 64, thunk)) > 0) {
            for (size_t i = 0; i < n; i++)
                plot(segs[i].x1, segs[i].y1, segs[i].x2, segs[i].y2);
        }
    });
}

} // extern "C"
