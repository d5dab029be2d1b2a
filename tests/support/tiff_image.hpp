// A bilevel TIFF given as Base64 (a signature image in a device result),
// read back with libtiff: its size, compression and black pixels.
#ifndef ZORVANE_TESTS_SUPPORT_TIFF_IMAGE_HPP
#define ZORVANE_TESTS_SUPPORT_TIFF_IMAGE_HPP

#include <quarnix/base.h>

#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tifftest {

struct image {
    uint32_t                   w = 0, h = 0;
    uint16_t                   compression = 0;
    std::vector<unsigned char> black;
    bool                       ok = false;
    // A black pixel within r pixels of the point at fractions (fx, fy) of
    // the width and height.
    bool at(double fx, double fy, int r) const
    {
        auto cx = static_cast<int>(std::lround(fx * (w - 1)));
        auto cy = static_cast<int>(std::lround(fy * (h - 1)));
        for (int y = cy - r; y <= cy + r; y++) {
            for (int x = cx - r; x <= cx + r; x++) {
                if (x >= 0 && y >= 0 && x < static_cast<int>(w) && y < static_cast<int>(h) &&
                    black[static_cast<size_t>(y) * w + static_cast<size_t>(x)])
                    return true;
            }
        }
        return false;
    }
};

// ok only for a one-bit image libtiff reads whole.
inline image read_base64(const std::string &b64)
{
    image          out;
    size_t         len = 0;
    unsigned char *raw = M_bincodec_decode_alloc(b64.data(), b64.size(), &len, M_BINCODEC_BASE64);
    if (raw == nullptr)
        return out;
    char path[] = "/tmp/zv_tiffXXXXXX";
    int  fd     = mkstemp(path);
    bool wrote  = fd >= 0 && write(fd, raw, len) == static_cast<ssize_t>(len);
    M_free(raw);
    if (fd >= 0)
        close(fd);
    TIFF *t = wrote ? TIFFOpen(path, "r") : nullptr;
    if (t != nullptr) {
        uint16_t bps = 0, photo = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &out.w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &out.h);
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo);
        TIFFGetField(t, TIFFTAG_COMPRESSION, &out.compression);
        std::vector<unsigned char> line(static_cast<size_t>(TIFFScanlineSize(t)));
        out.black.assign(static_cast<size_t>(out.w) * out.h, 0);
        out.ok = bps == 1;
        for (uint32_t y = 0; out.ok && y < out.h; y++) {
            if (TIFFReadScanline(t, line.data(), y, 0) < 0) {
                out.ok = false;
                break;
            }
            for (uint32_t x = 0; x < out.w; x++) {
                bool bit = (line[x / 8] >> (7 - x % 8)) & 1;
                out.black[static_cast<size_t>(y) * out.w + x] = (photo == PHOTOMETRIC_MINISWHITE) ? bit : !bit;
            }
        }
        TIFFClose(t);
    }
    unlink(path);
    return out;
}

} // namespace tifftest

#endif
