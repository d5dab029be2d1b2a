// Bilevel images: CCITT Group 4 encode and decode against libtiff's codec,
// whole TIFF files written and read against libtiff, PNG encode and decode
// against libpng at the same zlib level, on a 400x80 signature and a
// 1728x2200 fax page.
#include <quarnix/base.h>
#include <zorvane/bilevel.h>

#include <benchmark/benchmark.h>
#include <png.h>
#include <tiffio.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Both buffers hold the same pixels. They differ only when the width is not a multiple of 8, where
// rows pads each line out to a byte and bits runs straight on. At widths 400 and 1728 there is no
// padding, so both come to 4000 bytes for the signature and 475200 for the page.
struct image {
    size_t w, h;
    bytes  bits; // packed rows (1 black)
    bytes  rows; // byte-aligned rows (1 black)
};

image make(size_t w, size_t h)
{
    // Sizes round up to whole bytes and start zeroed, because the loop below only ever sets bits
    // and leaves white pixels untouched.
    image im{w, h, bytes((w * h + 7) / 8, 0), bytes(((w + 7) / 8) * h, 0)};
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++) {
            // Strokes and text-like blocks.
            bool on = ((x / 3 + y / 2) % 23 == 0) || ((y / 12) % 3 == 0 && (x / 7) % 5 == 1 && (y % 12) < 8);
            // A pixel is black on a diagonal stroke or in a block 7 wide and 8 high, repeating
            // every 35 columns and 36 rows. For x = 10, y = 0 the stroke test gives 3 and fails,
            // but the block test passes (band 0, column group 1, row 0), so it is set.
            if (!on)
                continue;
            size_t i = y * w + x;
            // The leftmost pixel takes the highest bit of its byte: i = 10 lands in byte 1 under
            // mask 0x20.
            im.bits[i >> 3] |= static_cast<unsigned char>(0x80 >> (i & 7));
            im.rows[y * ((w + 7) / 8) + (x >> 3)] |= static_cast<unsigned char>(0x80 >> (x & 7));
        }
    return im;
}

// Built on the first call and then kept, so repeated runs of the benchmarks share one image and
// callers may hold the reference.
const image &sig()
{
    static image im = make(400, 80);
    return im;
}
const image &page()
{
    static image im = make(1728, 2200);
    return im;
}
// The benchmark argument picks the image: 0 is the signature, any other value the page.
const image &pick(int which) { return which == 0 ? sig() : page(); }

/* ---- libtiff in memory -------------------------------------------------- */

struct memfile {
    // The bytes belong to the caller's memfile and outlive the TIFF handle opened on it.
    bytes  data;
    toff_t pos = 0;
};

tmsize_t mread(thandle_t h, void *buf, tmsize_t n)
{
    auto  *m    = static_cast<memfile *>(h);
    // A position past the end counts as nothing left instead of wrapping the unsigned subtraction,
    // so libtiff sees a short read.
    size_t left = m->data.size() > m->pos ? m->data.size() - m->pos : 0;
    size_t k    = std::min<size_t>(left, static_cast<size_t>(n));
    std::memcpy(buf, m->data.data() + m->pos, k);
    m->pos += k;
    return static_cast<tmsize_t>(k);
}
tmsize_t mwrite(thandle_t h, void *buf, tmsize_t n)
{
    auto *m = static_cast<memfile *>(h);
    // The buffer grows only when a write passes its end, so rewriting earlier bytes leaves the
    // length alone. After a seek beyond the end, resize fills the gap with zeros.
    if (m->pos + n > m->data.size())
        m->data.resize(m->pos + n);
    std::memcpy(m->data.data() + m->pos, buf, static_cast<size_t>(n));
    m->pos += n;
    return n;
}
toff_t mseek(thandle_t h, toff_t off, int whence)
{
    auto *m = static_cast<memfile *>(h);
    // Seeking moves only the position and never resizes the data. Any whence other than SEEK_SET
    // or SEEK_CUR counts from the end.
    m->pos  = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : m->data.size() + off;
    return m->pos;
}
// Nothing to release here: the memfile lives in the calling function, which may still read its
// data after TIFFClose.
int    mclose(thandle_t) { return 0; }
toff_t msize(thandle_t h) { return static_cast<memfile *>(h)->data.size(); }
// Returning 0 tells libtiff that the file cannot be mapped, so it falls back to the read callback.
int    mmap_(thandle_t, void **, toff_t *) { return 0; }
void   munmap_(thandle_t, void *, toff_t) {}

bytes libtiff_encode(const image &im)
{
    memfile m;
    TIFF   *t = TIFFClientOpen("mem", "w", &m, mread, mwrite, mseek, mclose, msize, mmap_, munmap_);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(im.w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(im.h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    // White is 0 here, which matches the 1-is-black rows, so they go in without inversion.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // One strip spans the full height, which is why strip 0 is the whole image wherever these
    // files are written or read.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(im.h));
    TIFFWriteEncodedStrip(t, 0, const_cast<unsigned char *>(im.rows.data()), static_cast<tmsize_t>(im.rows.size()));
    // Closing writes out the TIFF directory, so it has to come before the data is returned.
    TIFFClose(t);
    return m.data;
}

/* Codec against codec: our bare Group 4 coder, and libtiff's coder on a
 * TIFF opened once, re-encoding or re-decoding its one strip per iteration. */

void BM_fax4_encode_ours(benchmark::State &state)
{
    const image &im = pick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Allocating and freeing the result are part of the measured time.
        size_t         n = 0;
        unsigned char *c = M_fax4_compress(im.bits.data(), im.w, im.h, false, &n);
        benchmark::DoNotOptimize(c);
        M_free(c);
    }
}
BENCHMARK(BM_fax4_encode_ours)->Arg(0)->Arg(1);

void BM_fax4_encode_libtiff(benchmark::State &state)
{
    // Silences libtiff's warnings for the whole process, so that printing them cannot disturb the
    // timing.
    TIFFSetWarningHandler(nullptr);
    const image &im = pick(static_cast<int>(state.range(0)));
    memfile      m;
    TIFF        *t = TIFFClientOpen("mem", "w", &m, mread, mwrite, mseek, mclose, msize, mmap_, munmap_);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(im.w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(im.h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(im.h));
    for (auto _ : state) {
        /* The same strip again: libtiff codes it anew and writes it in place. */
        tmsize_t n = TIFFWriteEncodedStrip(t, 0, const_cast<unsigned char *>(im.rows.data()),
                                           static_cast<tmsize_t>(im.rows.size()));
        benchmark::DoNotOptimize(n);
    }
    // The directory is written here, after the timed loop, so the loop measures only the strip.
    TIFFClose(t);
}
BENCHMARK(BM_fax4_encode_libtiff)->Arg(0)->Arg(1);

void BM_fax4_decode_ours(benchmark::State &state)
{
    const image   &im = pick(static_cast<int>(state.range(0)));
    size_t         n  = 0;
    // Compressed once outside the loop. The decoder needs this length as well as the width and
    // height, so all three must come from the same image.
    unsigned char *c  = M_fax4_compress(im.bits.data(), im.w, im.h, false, &n);
    for (auto _ : state) {
        unsigned char *b = M_fax4_uncompress(c, n, im.w, im.h, false);
        benchmark::DoNotOptimize(b);
        M_free(b);
    }
    M_free(c);
}
BENCHMARK(BM_fax4_decode_ours)->Arg(0)->Arg(1);

void BM_fax4_decode_libtiff(benchmark::State &state)
{
    TIFFSetWarningHandler(nullptr);
    const image &im = pick(static_cast<int>(state.range(0)));
    memfile      m;
    // The file must be in place before the open, since opening for reading parses the header at
    // once.
    m.data  = libtiff_encode(im);
    TIFF *t = TIFFClientOpen("mem", "r", &m, mread, mwrite, mseek, mclose, msize, mmap_, munmap_);
    bytes out(im.rows.size());
    for (auto _ : state) {
        TIFFReadEncodedStrip(t, 0, out.data(), static_cast<tmsize_t>(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    TIFFClose(t);
}
BENCHMARK(BM_fax4_decode_libtiff)->Arg(0)->Arg(1);

/* Container against container: a whole TIFF file written or read per
 * iteration on both sides. */

void BM_tiff_write_ours(benchmark::State &state)
{
    const image &im = pick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        size_t         n    = 0;
        unsigned char *file = M_bilevel_to_file(M_BILEVEL_FORMAT_TIFF, im.bits.data(), im.bits.size(), im.w, im.h,
                                                nullptr, &n);
        benchmark::DoNotOptimize(file);
        M_free(file);
    }
}
BENCHMARK(BM_tiff_write_ours)->Arg(0)->Arg(1);

void BM_tiff_write_libtiff(benchmark::State &state)
{
    TIFFSetWarningHandler(nullptr);
    const image &im = pick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        bytes out = libtiff_encode(im);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_tiff_write_libtiff)->Arg(0)->Arg(1);

void BM_tiff_read_ours(benchmark::State &state)
{
    const image &im   = pick(static_cast<int>(state.range(0)));
    // Uses a file made by libtiff, as the libtiff reader below does, so both sides parse the same
    // bytes.
    const bytes  file = libtiff_encode(im);
    for (auto _ : state) {
        size_t         w = 0, h = 0, n = 0;
        char           err[128];
        unsigned char *bits = M_bilevel_from_file(file.data(), file.size(), M_BILEVEL_FORMAT_TIFF, &w, &h, &n, err,
                                                  sizeof(err));
        // SkipWithError only marks the run as failed; the break is what leaves the loop, before
        // the null result is used.
        if (bits == nullptr) {
            state.SkipWithError(err);
            break;
        }
        benchmark::DoNotOptimize(bits);
        M_free(bits);
    }
}
BENCHMARK(BM_tiff_read_ours)->Arg(0)->Arg(1);

void BM_tiff_read_libtiff(benchmark::State &state)
{
    TIFFSetWarningHandler(nullptr);
    const image &im = pick(static_cast<int>(state.range(0)));
    memfile      m;
    m.data = libtiff_encode(im);
    bytes out(im.rows.size());
    for (auto _ : state) {
        // The last iteration left the position wherever libtiff stopped reading, so it is rewound
        // to give each open the same start.
        m.pos  = 0;
        TIFF *t = TIFFClientOpen("mem", "r", &m, mread, mwrite, mseek, mclose, msize, mmap_, munmap_);
        TIFFReadEncodedStrip(t, 0, out.data(), static_cast<tmsize_t>(out.size()));
        TIFFClose(t);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_tiff_read_libtiff)->Arg(0)->Arg(1);

/* ---- PNG ---------------------------------------------------------------- */

void png_write_cb(png_structp p, png_bytep d, png_size_t n)
{
    // libpng delivers the file in many small pieces, so each one is appended to the vector that
    // png_set_write_fn registered.
    auto *b = static_cast<bytes *>(png_get_io_ptr(p));
    b->insert(b->end(), d, d + n);
}
// Memory needs no flushing, but the function must exist: given a null one, libpng would use its
// default, which treats the io pointer as a FILE.
void png_flush_cb(png_structp) {}

bytes libpng_encode(const image &im)
{
    bytes       out;
    png_structp p    = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop   info = png_create_info_struct(p);
    png_set_write_fn(p, &out, png_write_cb, png_flush_cb);
    // Keep this level equal to the one passed to M_png_write, or the two encoders no longer do
    // comparable work.
    png_set_compression_level(p, 6);
    png_set_IHDR(p, info, static_cast<png_uint_32>(im.w), static_cast<png_uint_32>(im.h), 1, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Turns row filtering off, so each row is deflated as it stands behind a filter byte of 0.
    png_set_filter(p, 0, PNG_FILTER_NONE);
    png_write_info(p, info);
    size_t rb = (im.w + 7) / 8;
    for (size_t y = 0; y < im.h; y++)
        png_write_row(p, const_cast<png_bytep>(im.rows.data() + y * rb));
    // Finishes the compressed data and adds the end chunk; without it the file would be
    // incomplete.
    png_write_end(p, info);
    png_destroy_write_struct(&p, &info);
    return out;
}

void BM_png_encode_ours(benchmark::State &state)
{
    const image   &im = pick(static_cast<int>(state.range(0)));
    M_png_params_t p  = {0, im.w, im.h, 1};
    for (auto _ : state) {
        M_png_t *png = M_png_create();
        M_png_set_image(png, &p, im.bits.data(), im.bits.size());
        size_t         n   = 0;
        unsigned char *out = M_png_write(png, &n, 6);
        benchmark::DoNotOptimize(out);
        M_free(out);
        M_png_destroy(png);
    }
}
BENCHMARK(BM_png_encode_ours)->Arg(0)->Arg(1);

void BM_png_encode_libpng(benchmark::State &state)
{
    const image &im = pick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        bytes out = libpng_encode(im);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_png_encode_libpng)->Arg(0)->Arg(1);

void BM_png_decode_ours(benchmark::State &state)
{
    const image &im   = pick(static_cast<int>(state.range(0)));
    // Both PNG decoders are fed libpng's output, so they decode identical files.
    bytes        file = libpng_encode(im);
    for (auto _ : state) {
        M_png_t *png = M_png_create();
        M_png_read(png, file.data(), file.size(), NULL, 0);
        size_t         n    = 0;
        unsigned char *bits = M_png_get_image(png, NULL, &n, NULL, 0);
        benchmark::DoNotOptimize(bits);
        M_free(bits);
        M_png_destroy(png);
    }
}
BENCHMARK(BM_png_decode_ours)->Arg(0)->Arg(1);

// A read cursor over a PNG that it only points to, so the bytes must outlive it.
struct png_in {
    const bytes *b;
    size_t       pos;
};
void png_read_cb(png_structp p, png_bytep d, png_size_t n)
{
    auto *in = static_cast<png_in *>(png_get_io_ptr(p));
    // Copies exactly the amount asked for and has no way to report a short read, so the source
    // must be a complete PNG.
    std::memcpy(d, in->b->data() + in->pos, n);
    in->pos += n;
}

void BM_png_decode_libpng(benchmark::State &state)
{
    const image &im   = pick(static_cast<int>(state.range(0)));
    bytes        file = libpng_encode(im);
    bytes        rows(im.rows.size());
    for (auto _ : state) {
        // Each iteration starts a new cursor at 0, because decoding consumes the stream to its
        // end.
        png_in      in{&file, 0};
        png_structp p    = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop   info = png_create_info_struct(p);
        png_set_read_fn(p, &in, png_read_cb);
        png_read_info(p, info);
        // Known only once png_read_info has parsed the header. With 1-bit gray and no transforms
        // set it is 50 bytes for the signature and 216 for the page, the same stride the rows
        // buffer was sized with.
        size_t rb = png_get_rowbytes(p, info);
        for (size_t y = 0; y < im.h; y++)
            png_read_row(p, rows.data() + y * rb, nullptr);
        png_read_end(p, info);
        // A read struct serves for one file only, so it is torn down and rebuilt inside the timed
        // loop.
        png_destroy_read_struct(&p, &info, nullptr);
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_png_decode_libpng)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
