// Bilevel bit strings in their file forms (PBM, detection, writing rules)
// and the signature rasteriser.
#include "bilevel/bilevel_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace bilevel_test;

namespace {

// Reads an image file into packed pixels without row padding, the layout that pixel() expects. An
// empty result means the read failed. w, h and err may be left out, and M_BILEVEL_FORMAT_NONE asks
// for the format to be detected from the data.
bytes from_file(const bytes &file, M_bilevel_format_t fmt, size_t *w = nullptr, size_t *h = nullptr,
                std::string *err = nullptr)
{
    char   e[256] = "";
    size_t n      = 0;
    // The macro runs the call before it looks at n, so the length used for the copy is the one the
    // call has just stored.
    bytes  out    = BILEVEL_TAKE(M_bilevel_from_file(file.data(), file.size(), fmt, w, h, &n, e, sizeof(e)), n);
    if (err != nullptr)
        *err = e;
    return out;
}

bytes str_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

} // namespace

TEST(Pbm, WriteAndReadPaddedRows)
{
    // 10 x 2: rows 1111111111 and 0000000001.
    bytes  bits = {0xFF, 0xC0, 0x10};
    size_t n    = 0;
    // The input is 20 bits in 3 bytes, the second row starting in the middle of byte 1.
    bytes  file = BILEVEL_TAKE(M_bilevel_to_file(M_BILEVEL_FORMAT_PBM, bits.data(), 3, 10, 2, NULL, &n), n);
    bytes  expect = str_bytes("P4 10 2\n");
    // In the file each row starts on a new byte. Row one becomes FF C0. In row two only x = 9 is
    // set, which is the second bit of its second byte, hence 00 40; the packed form holds the same
    // pixel as bit 19, the 0x10 of the third byte.
    expect.insert(expect.end(), {0xFF, 0xC0, 0x00, 0x40});
    EXPECT_EQ(file, expect);
    size_t w = 0, h = 0;
    // Reading has to drop the six padding bits of each row again to arrive at the original 3
    // bytes.
    EXPECT_EQ(from_file(file, M_BILEVEL_FORMAT_NONE, &w, &h), bits);
    EXPECT_EQ(w, 10u);
    EXPECT_EQ(h, 2u);

    // Describes one file to read, the format to claim for it and the exact error expected.
    struct Case {
        const char        *what;
        bytes              file;
        M_bilevel_format_t fmt;
        const char        *err; // nullptr: reads
    };
    bytes lower = str_bytes("p4 8 1\n");
    lower.push_back(0xA5);
    // An 8 x 1 image needs one data byte and this file has two. Detection insists on the exact
    // size and rejects it, while naming PBM explicitly lets it through.
    bytes extra = str_bytes("P4 8 1\n");
    extra.insert(extra.end(), {0xA5, 0x5A});
    // The "short" row declares 16 x 2, which is 4 bytes of pixels, and supplies one.
    const std::vector<Case> cases = {
        {"lower-case magic", lower, M_BILEVEL_FORMAT_NONE, nullptr},
        {"comment", str_bytes("P4\n# c\n8 1\n\xA5"), M_BILEVEL_FORMAT_PBM, "failed to parse PBM header"},
        {"one byte too many, detected", extra, M_BILEVEL_FORMAT_NONE, "unrecognized file format"},
        {"one byte too many, explicit", extra, M_BILEVEL_FORMAT_PBM, nullptr},
        {"short", str_bytes("P4 16 2\n\xFF"), M_BILEVEL_FORMAT_PBM,
         "image dimensions in PBM header do not match file size"},
        {"empty", str_bytes("P4 0 2\n"), M_BILEVEL_FORMAT_PBM, "image was empty (zero width or height)"},
        // Dimensions whose row arithmetic would wrap are refused before anything is allocated.
        {"huge", str_bytes("P4 18446744073709551615 18446744073709551615\n"), M_BILEVEL_FORMAT_PBM,
         "image dimensions exceed the supported maximum"},
        {"too many pixels", str_bytes("P4 60000 60000\n"), M_BILEVEL_FORMAT_PBM,
         "image dimensions exceed the supported maximum"},
    };
    for (const auto &c : cases) {
        std::string err;
        bytes       got = from_file(c.file, c.fmt, nullptr, nullptr, &err);
        if (c.err == nullptr) {
            EXPECT_FALSE(got.empty()) << c.what << ": " << err;
        } else {
            EXPECT_TRUE(got.empty()) << c.what;
            EXPECT_EQ(err, c.err) << c.what;
        }
    }
    // All remaining bytes form the bit string when the width is a multiple of 8.
    EXPECT_EQ(from_file(extra, M_BILEVEL_FORMAT_PBM), (bytes{0xA5, 0x5A}));
}

TEST(Bilevel, WritingRulesAndFormats)
{
    bytes    bits = make_image(10, 2, 1, 2);
    // Filled beforehand, so that a refused write which had already added something would show up
    // as a change to "keep".
    M_buf_t *buf  = M_buf_create();
    M_buf_add_str(buf, "keep");
    // One byte short, unknown format, zero sizes: nothing is added.
    EXPECT_FALSE(M_bilevel_to_file_buf(buf, M_BILEVEL_FORMAT_TIFF, bits.data(), 2, 10, 2, NULL));
    // M_BILEVEL_FORMAT_NONE means detection when reading; for writing it names no format and is
    // refused.
    EXPECT_FALSE(M_bilevel_to_file_buf(buf, M_BILEVEL_FORMAT_NONE, bits.data(), 3, 10, 2, NULL));
    EXPECT_FALSE(M_bilevel_to_file_buf(buf, M_BILEVEL_FORMAT_PBM, bits.data(), 3, 0, 2, NULL));
    EXPECT_STREQ(M_buf_peek(buf), "keep");
    M_buf_cancel(buf);

    // Every form reads back the same bits and is detected as itself.
    for (auto fmt : {M_BILEVEL_FORMAT_PBM, M_BILEVEL_FORMAT_PNG, M_BILEVEL_FORMAT_TIFF}) {
        size_t n    = 0;
        bytes  file = BILEVEL_TAKE(M_bilevel_to_file(fmt, bits.data(), bits.size(), 10, 2, "desc", &n), n);
        M_parser_t *p = M_parser_create_const(file.data(), file.size(), 0);
        EXPECT_EQ(M_bilevel_autodetect(p), fmt);
        // Detection may look at the data but must not consume it: the parser still has the whole
        // file left for the reader that follows.
        EXPECT_EQ(M_parser_len(p), file.size());
        M_parser_destroy(p);
        // Equality of the whole vectors relies on make_image leaving the 4 spare bits of the last
        // byte zero.
        EXPECT_EQ(from_file(file, M_BILEVEL_FORMAT_NONE), bits) << M_bilevel_format_to_string(fmt);
    }
    // A value outside the enumeration must still give a printable string.
    EXPECT_STREQ(M_bilevel_format_to_string(static_cast<M_bilevel_format_t>(9)), "unknown");
    std::string err;
    EXPECT_TRUE(from_file(str_bytes("hello"), M_BILEVEL_FORMAT_NONE, nullptr, nullptr, &err).empty());
    EXPECT_EQ(err, "unrecognized file format");
}

namespace {

// A list of strokes, each as x1, y1, x2, y2, together with the position of the next one to hand
// out. Drawing uses the list up: set at back to 0, or take a new copy, before drawing again.
struct segs {
    std::vector<std::array<float, 4>> list;
    size_t                            at = 0;
};

// Source callback that hands out one stroke a call from the segs behind thunk. At the end of the
// list it returns false and leaves the four outputs untouched.
bool next_seg(float *x1, float *y1, float *x2, float *y2, void *thunk)
{
    auto *s = static_cast<segs *>(thunk);
    if (s->at >= s->list.size())
        return false;
    auto &v = s->list[s->at++];
    *x1     = v[0];
    *y1     = v[1];
    *x2     = v[2];
    *y2     = v[3];
    return true;
}

// Rasterises and reads the TIFF back.
bytes raster(segs s, float aspect, float pen, size_t *w, size_t *h)
{
    // s came in by value, so advancing it does not affect the caller's list. The two zeros in the
    // call below select TIFF and raw bytes, as opposed to the PNG, hex and base64 output checked
    // in EncodingsAndArguments.
    M_buf_t *buf = M_buf_create();
    if (!QX_sigcap_write_buf(buf, 0, 0, next_seg, "sig", &s, aspect, pen)) {
        M_buf_cancel(buf);
        return {};
    }
    // Copied by length, since a TIFF contains zero bytes, and copied before the buffer that owns
    // the data is cancelled.
    bytes file(reinterpret_cast<const unsigned char *>(M_buf_peek(buf)),
               reinterpret_cast<const unsigned char *>(M_buf_peek(buf)) + M_buf_len(buf));
    M_buf_cancel(buf);
    return from_file(file, M_BILEVEL_FORMAT_TIFF, w, h);
}

} // namespace

TEST(Sigcap, ImageSizeAndPen)
{
    struct Case {
        float  aspect;
        size_t w, h; // 0: refused
    };
    // The expected sizes keep height / width equal to the aspect within 400 x 80. For 0.2 that is
    // the full 400 x 80. For 0.25 the width drops to 320, and for 0.1 the height drops to 40, as
    // 80 rows would need 800 columns. For 0.001 a width of 400 leaves 0.4 of a row, and the call
    // is refused.
    const Case cases[] = {{0.2f, 400, 80}, {0.25f, 320, 80}, {0.1f, 400, 40}, {1.0f, 80, 80}, {0.001f, 0, 0}};
    for (const auto &c : cases) {
        size_t w = 0, h = 0;
        // With no strokes at all an image is still made, so the size checked here comes from the
        // aspect alone.
        bytes  img = raster(segs{}, c.aspect, 0.01f, &w, &h);
        if (c.w == 0) {
            EXPECT_TRUE(img.empty()) << c.aspect;
            continue;
        }
        EXPECT_EQ(w, c.w) << c.aspect;
        EXPECT_EQ(h, c.h) << c.aspect;
    }
    // A thin pen on a horizontal stroke through row centres blackens one row.
    size_t w = 0, h = 0;
    // The pen is a fraction of the width: 0.001 x 400 is a radius of 0.4 pixels. Seen from y =
    // 10.5, the centre of row 10, the neighbouring rows are a full pixel away and stay white.
    bytes  img = raster(segs{{{0.1f, 10.5f / 80, 0.9f, 10.5f / 80}}}, 0.2f, 0.001f, &w, &h);
    // Stops here on a wrong width, because the fixed coordinates and counts below assume 400
    // columns.
    ASSERT_EQ(w, 400u);
    size_t rows_hit = 0, black = 0;
    for (size_t y = 0; y < h; y++) {
        size_t in_row = 0;
        for (size_t x = 0; x < w; x++)
            in_row += pixel(img, w, x, y);
        // Adds one for a row with at least one black pixel, however many it has.
        rows_hit += in_row > 0;
        black += in_row;
    }
    EXPECT_EQ(rows_hit, 1u);
    EXPECT_TRUE(pixel(img, w, 200, 10));
    // The stroke runs from x = 40 to x = 360, about 320 pixels. Two fewer are allowed for rounding
    // at the ends.
    EXPECT_GE(black, 318u);
    // A dot: the pixels whose centres lie within the radius (r = 4 px here).
    img = raster(segs{{{100.5f / 400, 40.5f / 80, 100.5f / 400, 40.5f / 80}}}, 0.2f, 0.01f, &w, &h);
    // The dot is a stroke whose two ends coincide, at the centre of pixel (100, 40).
    size_t dot = 0;
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++)
            if (pixel(img, w, x, y)) {
                dot++;
                // Both the dot and the pixel centres sit at a half, so the halves cancel and plain
                // index differences give the distance.
                float dx = float(x) - 100.0f, dy = float(y) - 40.0f;
                // 16 is the squared radius; the small addition absorbs float rounding.
                EXPECT_LE(dx * dx + dy * dy, 16.0f + 1e-3f);
            }
    // By row offset: 9 pixels for 0, 7 each for 1 and 2 up or down, 5 each for 3, and 1 each for
    // 4. That gives 9 + 14 + 14 + 10 + 2 = 49.
    EXPECT_EQ(dot, 49u); // integer offsets within 4: 49 lattice points
    // Huge and NaN coordinates are clamped, not converted as they are.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    img = raster(segs{{{nan, 0.5f, 1e30f, 0.5f}, {-1e30f, -1e30f, 1e30f, 1e30f}, {nan, nan, nan, nan}}}, 0.2f, 0.01f,
                 &w, &h);
    // Asks only that drawing finishes and yields a readable image; which pixels such strokes
    // blacken is left open.
    EXPECT_FALSE(img.empty());
}

TEST(Sigcap, EncodingsAndArguments)
{
    segs     s{{{0.1f, 0.5f, 0.9f, 0.5f}}};
    M_buf_t *raw = M_buf_create();
    ASSERT_TRUE(QX_sigcap_write_buf(raw, 1, 0, next_seg, "d", &s, 0.25f, 0.01f));
    // Compares the leading bytes of the PNG signature, which shows that the first number, here 1,
    // selects PNG.
    EXPECT_EQ(std::memcmp(M_buf_peek(raw), "\x89PNG", 4), 0);
    // The previous call read the list to its end. Without the reset the next image would be drawn
    // without its stroke.
    s.at         = 0;
    M_buf_t *hex = M_buf_create();
    ASSERT_TRUE(QX_sigcap_write_buf(hex, 0, 1, next_seg, "d", &s, 0.25f, 0.01f));
    EXPECT_EQ(std::string(M_buf_peek(hex), 8), "49492A00"); // "II*\0" on this host
    s.at         = 0;
    M_buf_t *b64 = M_buf_create();
    ASSERT_TRUE(QX_sigcap_write_buf(b64, 0, 2, next_seg, "d", &s, 0.25f, 0.01f));
    // Base64 of the bytes 49 49 2A, the same TIFF start that the hex check above sees.
    EXPECT_EQ(std::string(M_buf_peek(b64), 4), "SUkq");
    // Each of the five calls that follow spoils one argument: the encoding, the image format, the
    // source, the aspect, then the pen. The buffer already holds an image, so an unchanged length
    // shows that a refusal appends nothing.
    const size_t before = M_buf_len(b64);
    EXPECT_FALSE(QX_sigcap_write_buf(b64, 0, 3, next_seg, "d", &s, 0.25f, 0.01f));
    EXPECT_FALSE(QX_sigcap_write_buf(b64, 2, 0, next_seg, "d", &s, 0.25f, 0.01f));
    EXPECT_FALSE(QX_sigcap_write_buf(b64, 0, 0, NULL, "d", &s, 0.25f, 0.01f));
    EXPECT_FALSE(QX_sigcap_write_buf(b64, 0, 0, next_seg, "d", &s, 0.0f, 0.01f));
    EXPECT_FALSE(QX_sigcap_write_buf(b64, 0, 0, next_seg, "d", &s, 0.25f, -1.0f));
    EXPECT_EQ(M_buf_len(b64), before);
    M_buf_cancel(raw);
    M_buf_cancel(hex);
    M_buf_cancel(b64);
}

namespace {

// The batch source: the segments of a segs list, at most `step` a call.
struct seg_batches {
    // Held by value, so every seg_batches starts with its own reading position.
    segs   s;
    size_t step;
    // Counts each request for segments, including the last one that returns nothing.
    size_t calls = 0;
};

// Batch counterpart of next_seg: it fills out with as many segments as max, step and the rest of
// the list allow. A short batch does not mean the end; a return of 0 does.
size_t next_segs(QX_sigcap_segment_t *out, size_t max, void *thunk)
{
    auto  *b = static_cast<seg_batches *>(thunk);
    size_t n = 0;
    b->calls++;
    while (n < max && n < b->step && b->s.at < b->s.list.size()) {
        const auto &v = b->s.list[b->s.at++];
        out[n++]      = QX_sigcap_segment_t{v[0], v[1], v[2], v[3]};
    }
    return n;
}

} // namespace

// Segments taken a batch at a time draw the very image of one at a time, in
// every encoding and whatever the source's batch size.
TEST(Sigcap, BatchesDrawTheSameImage)
{
    segs s;
    // 150 is a multiple of neither 7 nor 64, so those batch sizes end with a partial batch: 3
    // segments after 21 full ones, and 22 after two.
    for (int i = 0; i < 150; i++) {
        const float t = static_cast<float>(i) / 150.0f;
        s.list.push_back({t, 0.5f + 0.4f * std::sin(t * 20.0f), t + 0.01f, 0.5f + 0.4f * std::cos(t * 13.0f)});
    }
    for (int enc = 0; enc <= 2; enc++) {
        // 1000 is more than the writer asks for at a time, so there its own limit of 64 decides
        // the batch size.
        for (size_t step : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
            SCOPED_TRACE(std::to_string(enc) + " step " + std::to_string(step));
            // The images carry the second they were written in: both are
            // written again when a second ended between them (a slow machine).
            M_buf_t    *a = nullptr;
            M_buf_t    *c = nullptr;
            seg_batches b{s, step};
            for (int attempt = 0; attempt < 5; attempt++) {
                // Drops the pair left from the previous attempt before new buffers take their
                // place.
                M_buf_cancel(a);
                M_buf_cancel(c);
                // Read before the first image and compared after the second. If the value is
                // unchanged, both images were written within the same second and must carry the
                // same time.
                const M_time_t started = M_time();
                // A fresh copy for each attempt, as next_seg moves its position to the end.
                segs           one     = s;
                a                      = M_buf_create();
                ASSERT_TRUE(QX_sigcap_write_buf(a, 0, enc, next_seg, "d", &one, 0.25f, 0.01f));
                // Also sets calls back to zero, so the count checked below belongs to the last
                // attempt alone.
                b = seg_batches{s, step};
                c = M_buf_create();
                ASSERT_TRUE(QX_sigcap_write_buf_segs(c, 0, enc, next_segs, "d", &b, 0.25f, 0.01f));
                if (M_time() == started)
                    break;
            }
            // The strings are built with explicit lengths, so raw images are compared past their
            // zero bytes.
            EXPECT_EQ(std::string(M_buf_peek(c), M_buf_len(c)), std::string(M_buf_peek(a), M_buf_len(a)));
            EXPECT_EQ(b.s.at, s.list.size());
            // The list length divided by the batch size, rounded up, plus the final call that
            // returns 0. Step 1 gives 150 + 1 = 151, step 7 gives 22 + 1 = 23, and steps 64 and
            // 1000 both give 3 + 1 = 4.
            EXPECT_EQ(b.calls, (s.list.size() + std::min<size_t>(step, 64) - 1) / std::min<size_t>(step, 64) + 1);
            M_buf_cancel(a);
            M_buf_cancel(c);
        }
    }
    seg_batches b{s, 64};
    M_buf_t    *buf = M_buf_create();
    EXPECT_FALSE(QX_sigcap_write_buf_segs(buf, 0, 0, NULL, "d", &b, 0.25f, 0.01f));
    EXPECT_FALSE(QX_sigcap_write_buf_segs(buf, 0, 3, next_segs, "d", &b, 0.25f, 0.01f));
    EXPECT_FALSE(QX_sigcap_write_buf_segs(buf, 0, 0, next_segs, "d", &b, 0.0f, 0.01f));
    EXPECT_EQ(M_buf_len(buf), 0u);
    // The arguments are checked before the source is asked, so a refused call uses up no segments.
    EXPECT_EQ(b.calls, 0u);
    M_buf_cancel(buf);
}

TEST(Bilevel, ConversionsCarryDescriptionAndTime)
{
    bytes  bits = make_image(24, 6, 0, 3);
    size_t n    = 0;
    bytes  tiff = BILEVEL_TAKE(M_bilevel_to_file(M_BILEVEL_FORMAT_TIFF, bits.data(), bits.size(), 24, 6, "Pad 9", &n),
                               n);
    char   err[256] = "";
    // TIFF to PNG: the description becomes the text "Source".
    bytes png = BILEVEL_TAKE(M_bilevel_change_format(tiff.data(), tiff.size(), M_BILEVEL_FORMAT_NONE,
                                                     M_BILEVEL_FORMAT_PNG, false, &n, "default", err, sizeof(err)),
                             n);
    // Everything below reads this file, so there is no point in going on without it; err gives the
    // reason.
    ASSERT_FALSE(png.empty()) << err;
    M_png_t *p = M_png_create();
    ASSERT_TRUE(M_png_read(p, png.data(), png.size(), err, sizeof(err)));
    // "Pad 9" and not "default": the fallback passed to the conversion must give way to a
    // description the input already has.
    EXPECT_STREQ(M_png_get_text(p, "Source"), "Pad 9");
    // The later conversion back to TIFF takes its time from this text.
    EXPECT_NE(M_png_get_text(p, "Creation Time"), nullptr);
    M_png_destroy(p);
    EXPECT_EQ(from_file(png, M_BILEVEL_FORMAT_NONE), bits);
    // And back to TIFF: the time survives the round trip.
    bytes tiff2 = BILEVEL_TAKE(M_bilevel_change_format(png.data(), png.size(), M_BILEVEL_FORMAT_PNG,
                                                       M_BILEVEL_FORMAT_TIFF, false, &n, "default", err, sizeof(err)),
                               n);
    M_tiff_t *a = M_tiff_create();
    M_tiff_t *b = M_tiff_create();
    ASSERT_TRUE(M_tiff_read(a, tiff.data(), tiff.size(), err, sizeof(err)));
    ASSERT_TRUE(M_tiff_read(b, tiff2.data(), tiff2.size(), err, sizeof(err)));
    // Tag 306 is DateTime. Both strings can agree only if the time passed through the PNG text
    // without being replaced by the time of conversion.
    EXPECT_STREQ(M_tiff_tag_get_str(M_tiff_find_tag(a, 0, 306)), M_tiff_tag_get_str(M_tiff_find_tag(b, 0, 306)));
    // Tag 270 is ImageDescription, restored from the PNG's "Source" text.
    EXPECT_STREQ(M_tiff_tag_get_str(M_tiff_find_tag(b, 0, 270)), "Pad 9");
    M_tiff_destroy(a);
    M_tiff_destroy(b);
    // PBM has no description: the default is used.
    bytes pbm  = BILEVEL_TAKE(M_bilevel_to_file(M_BILEVEL_FORMAT_PBM, bits.data(), bits.size(), 24, 6, NULL, &n), n);
    bytes t3   = BILEVEL_TAKE(M_bilevel_change_format(pbm.data(), pbm.size(), M_BILEVEL_FORMAT_NONE,
                                                      M_BILEVEL_FORMAT_TIFF, false, &n, "default", err, sizeof(err)),
                              n);
    M_tiff_t *c = M_tiff_create();
    ASSERT_TRUE(M_tiff_read(c, t3.data(), t3.size(), err, sizeof(err)));
    EXPECT_STREQ(M_tiff_tag_get_str(M_tiff_find_tag(c, 0, 270)), "default");
    M_tiff_destroy(c);
    // Same form: the input comes back unchanged, also when optimising Group 4.
    for (bool opt : {false, true}) {
        bytes same = BILEVEL_TAKE(M_bilevel_change_format(tiff.data(), tiff.size(), M_BILEVEL_FORMAT_NONE,
                                                          M_BILEVEL_FORMAT_NONE, opt, &n, NULL, err, sizeof(err)),
                                  n);
        EXPECT_EQ(same, tiff);
    }
    // Three bytes of bare pixels match no known format, so detection fails: the result is null and
    // err says why.
    EXPECT_EQ(M_bilevel_change_format(bits.data(), 3, M_BILEVEL_FORMAT_NONE, M_BILEVEL_FORMAT_PNG, false, &n, NULL,
                                      err, sizeof(err)),
              nullptr);
    EXPECT_STREQ(err, "unsupported image file format");
    EXPECT_FALSE(M_bilevel_change_format_buf(NULL, NULL, M_BILEVEL_FORMAT_NONE, M_BILEVEL_FORMAT_NONE, false, NULL,
                                             err, sizeof(err)));
    EXPECT_STREQ(err, "invalid params passed to M_bilevel_change_format_buf().");
}

// The PNG's creation time carries its offset from UTC; the TIFF's DateTime is
// UTC, whatever the local time zone.
TEST(Bilevel, PngTimeOffsetKeptInTiff)
{
    // One PNG serves as the template; each case replaces its creation time, converts it to TIFF
    // and reads DateTime back.
    bytes  bits = make_image(16, 4, 1, 2);
    size_t n    = 0;
    bytes  png0 = BILEVEL_TAKE(M_bilevel_to_file(M_BILEVEL_FORMAT_PNG, bits.data(), bits.size(), 16, 4, NULL, &n), n);
    char   err[256] = "";
    // UTC is the stamp minus its offset, and the date has to follow. 01:15 at +0530 is 19:45 on
    // the day before, and 22:30 at -0245 on 31 December is 01:15 on 1 January of the next year.
    const struct {
        const char *stamp;
        const char *utc;
    } stamps[] = {
        {"2021-06-15 13:45:10 +0200", "2021:06:15 11:45:10"},
        {"2021-06-15 01:15:00 +0530", "2021:06:14 19:45:00"},
        {"2021-12-31 22:30:00 -0245", "2022:01:01 01:15:00"},
        {"2021-06-15 13:45:10 +0000", "2021:06:15 13:45:10"},
    };
    const char *old_tz = getenv("TZ");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv. old_tz
    // is used later only to tell whether the variable was set.
    const std::string saved = old_tz != nullptr ? old_tz : "";
    // In this notation the sign counts westwards: "<+0930>-9:30" lies 9.5 hours east of UTC and
    // "<-11>11" lies 11 hours west. The second zone has summer time, which is in force on the June
    // dates. A conversion that mixed in local time would differ between the zones.
    for (const char *zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "<+0930>-9:30", "<-11>11"}) {
        setenv("TZ", zone, 1);
        // Makes the C library take over the new TZ value before any time is converted.
        tzset();
        for (const auto &s : stamps) {
            SCOPED_TRACE(std::string(zone) + " " + s.stamp);
            M_png_t *p = M_png_create();
            ASSERT_TRUE(M_png_read(p, png0.data(), png0.size(), err, sizeof(err))) << err;
            ASSERT_TRUE(M_png_set_text(p, "Creation Time", s.stamp));
            size_t         plen = 0;
            unsigned char *raw  = M_png_write(p, &plen, -1);
            M_png_destroy(p);
            ASSERT_NE(raw, nullptr);
            // The PNG bytes are copied into a vector so that the block from M_png_write can be
            // freed before the conversion.
            bytes png(raw, raw + plen);
            M_free(raw);
            bytes tiff = BILEVEL_TAKE(M_bilevel_change_format(png.data(), png.size(), M_BILEVEL_FORMAT_PNG,
                                                              M_BILEVEL_FORMAT_TIFF, false, &n, "d", err, sizeof(err)),
                                      n);
            ASSERT_FALSE(tiff.empty()) << err;
            M_tiff_t *t = M_tiff_create();
            ASSERT_TRUE(M_tiff_read(t, tiff.data(), tiff.size(), err, sizeof(err))) << err;
            EXPECT_STREQ(M_tiff_tag_get_str(M_tiff_find_tag(t, 0, 306)), s.utc);
            M_tiff_destroy(t);
        }
    }
    // An unset TZ and an empty one are different things, so the variable is removed again if it
    // was not there before.
    if (old_tz != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Needed after the restore as well, or tests that run later in this process could still see
    // the last zone of the loop.
    tzset();
}
