// Bilevel image files: detection and the PBM, PNG and TIFF readers never
// crash; an image read is within the size caps, and written back in its own
// form it reads back to the same bits.
#include <quarnix/base.h>
#include <zorvane/bilevel.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const auto           fmt = static_cast<M_bilevel_format_t>(data[0] % 4);
    const unsigned char *d   = data + 1;
    const size_t         n   = size - 1;

    M_parser_t *p = M_parser_create_const(d, n, 0);
    (void)M_bilevel_autodetect(p);
    check(M_parser_len(p) == n);
    M_parser_destroy(p);

    size_t         w = 0, h = 0, nb = 0;
    char           err[256];
    unsigned char *bits = M_bilevel_from_file(d, n, fmt, &w, &h, &nb, err, sizeof(err));
    if (bits != NULL) {
        check(M_bilevel_size_ok(w, h) && nb >= (w * h + 7) / 8);
        M_bilevel_format_t out = (fmt == M_BILEVEL_FORMAT_NONE) ? M_BILEVEL_FORMAT_TIFF : fmt;
        size_t             flen = 0;
        unsigned char     *file = M_bilevel_to_file(out, bits, (w * h + 7) / 8, w, h, "fuzz", &flen);
        check(file != NULL);
        size_t         w2 = 0, h2 = 0, nb2 = 0;
        unsigned char *back = M_bilevel_from_file(file, flen, out, &w2, &h2, &nb2, err, sizeof(err));
        check(back != NULL && w2 == w && h2 == h && std::memcmp(back, bits, (w * h) / 8) == 0);
        M_free(back);
        M_free(file);
        M_free(bits);
    }

    // The containers on their own.
    M_png_t *png = M_png_create();
    if (M_png_read(png, d, n, err, sizeof(err))) {
        size_t len = 0;
        M_free(M_png_get_image(png, NULL, &len, err, sizeof(err)));
    }
    M_png_destroy(png);
    M_tiff_t *tiff = M_tiff_create();
    if (M_tiff_read(tiff, d, n, err, sizeof(err)) && M_tiff_num_images(tiff) > 0) {
        size_t len = 0;
        M_free(M_tiff_write(tiff, &len, err, sizeof(err)));
    }
    M_tiff_destroy(tiff);
    return 0;
}
