// TIFF images the bilevel reader must refuse rather than misread or
// over-allocate, built byte by byte: one directory, one or more strips.
#include <zorvane/bilevel.h>

#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The helpers assemble a small TIFF in memory, and the test feeds variations of one good image to
// the bilevel reader. All offsets are worked out before anything is written, so the parts must
// follow in the planned order: header, directory, strip arrays, strip data. Each case overrides or
// adds a few tags, or changes the number of strips, and expects either the original bits or one
// exact error.
void put16(bytes &b, uint32_t v)
{
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

void put32(bytes &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A little-endian TIFF of one directory: the tags given (one value each;
// 256, 257, 273, 278 and 279 as LONG, the rest as SHORT) and the strips
// (StripOffsets and StripByteCounts are filled in from them).
bytes tiff_file(std::map<uint16_t, uint32_t> tags, const std::vector<bytes> &strips)
{
    // These two entries are added before the tags are counted, so that the directory size includes
    // them. Their zeros are never written. The map also keeps the tags in ascending order, as TIFF
    // requires.
    tags[273] = 0;
    tags[279] = 0;
    const size_t n        = tags.size();
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next one. The
    // good image has 7 + 2 = 9 tags, so 114 bytes, and what follows the directory starts at 8 +
    // 114 = 122.
    const size_t ifd_len  = 2 + 12 * n + 4;
    const size_t arrays   = 8 + ifd_len;                      // offset and count arrays when more than one strip
    size_t       data_at  = arrays + (strips.size() > 1 ? 8 * strips.size() : 0);
    bytes        f        = {'I', 'I', 42, 0};
    put32(f, 8);
    put16(f, static_cast<uint32_t>(n));
    std::vector<uint32_t> offs;
    for (const auto &s : strips) {
        offs.push_back(static_cast<uint32_t>(data_at));
        data_at += s.size();
    }
    for (const auto &[tag, value] : tags) {
        const bool is_long = tag == 256 || tag == 257 || tag == 273 || tag == 278 || tag == 279;
        put16(f, tag);
        put16(f, is_long ? 4 : 3);
        if (tag == 273 || tag == 279) {
            put32(f, static_cast<uint32_t>(strips.size()));
            // An entry's value field has 4 bytes, enough for one LONG. With more strips it holds
            // the position of an array instead: for three strips the offsets are at 122 and the
            // byte counts at 122 + 12 = 134.
            if (strips.size() == 1)
                put32(f, tag == 273 ? offs[0] : static_cast<uint32_t>(strips[0].size()));
            else
                put32(f, static_cast<uint32_t>(arrays + (tag == 273 ? 0 : 4 * strips.size())));
            continue;
        }
        put32(f, 1);
        if (is_long) {
            put32(f, value);
        } else {
            // A SHORT fills the first two bytes of the 4-byte value field, and the rest is padding
            // that keeps the entry at 12 bytes.
            put16(f, value);
            put16(f, 0);
        }
    }
    put32(f, 0);
    if (strips.size() > 1) {
        for (uint32_t o : offs)
            put32(f, o);
        for (const auto &s : strips)
            put32(f, static_cast<uint32_t>(s.size()));
    }
    for (const auto &s : strips)
        f.insert(f.end(), s.begin(), s.end());
    return f;
}

bytes deflate_rows(const bytes &raw)
{
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    bytes  out(len);
    // An ASSERT macro returns without a value, which does not compile in a function returning
    // bytes, so EXPECT is used.
    EXPECT_EQ(compress(out.data(), &len, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
    out.resize(len);
    return out;
}

} // namespace

TEST(TiffRefusals, ImagesTheReaderCannotTakeAreRefusedWithTheirErrors)
{
    // 16 x 4 pixels, two bytes a row, deflated in one strip.
    const bytes raw   = {0xF0, 0x0F, 0x00, 0xFF, 0xAA, 0x55, 0x81, 0x18};
    const bytes strip = deflate_rows(raw);
    const std::map<uint16_t, uint32_t> good = {{256, 16}, {257, 4}, {258, 1}, {259, 8},
                                               {262, 0}, {277, 1}, {278, 4}};
    // In the case with too many pixels, each side is 65535, one below the 65536 refused on its
    // own, so it is the product that must be caught. In the strip cases, one row per strip and
    // four rows call for four strips.
    struct {
        const char                   *what;
        std::map<uint16_t, uint32_t>  change;
        std::vector<bytes>            strips;
        const char                   *error; // nullptr: read
    } cases[] = {
        {"readable", {}, {strip}, nullptr},
        {"no predictor written out", {{317, 1}}, {strip}, nullptr},
        {"wider than the cap", {{256, 65536}}, {strip}, "image dimensions exceed the supported maximum"},
        {"taller than the cap", {{257, 65536}}, {strip}, "image dimensions exceed the supported maximum"},
        {"more pixels than the cap", {{256, 65535}, {257, 65535}}, {strip},
         "image dimensions exceed the supported maximum"},
        {"horizontal predictor", {{317, 2}}, {strip}, "unsupported TIFF Predictor"},
        {"floating-point predictor", {{317, 3}}, {strip}, "unsupported TIFF Predictor"},
        {"two bits per sample", {{258, 2}}, {strip},
         "unsupported TIFF image: only 1 bit per pixel with one sample can be read"},
        {"eight bits per sample", {{258, 8}}, {strip},
         "unsupported TIFF image: only 1 bit per pixel with one sample can be read"},
        {"three samples per pixel", {{277, 3}}, {strip},
         "unsupported TIFF image: only 1 bit per pixel with one sample can be read"},
        {"one strip for four one-row strips", {{278, 1}}, {strip}, "TIFF image has fewer strips than its rows need"},
        {"three strips for four", {{278, 1}}, {strip, strip, strip}, "TIFF image has fewer strips than its rows need"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that one case's changes do not reach the next.
        auto tags = good;
        for (const auto &[t, v] : c.change)
            tags[t] = v;
        const bytes    file     = tiff_file(tags, c.strips);
        char           err[256] = "";
        size_t         w = 0, h = 0, nb = 0;
        unsigned char *bits     = M_bilevel_from_file(file.data(), file.size(), M_BILEVEL_FORMAT_TIFF, &w, &h, &nb,
                                                      err, sizeof(err));
        if (c.error == nullptr) {
            ASSERT_NE(bits, nullptr) << err;
            EXPECT_EQ(w, 16u);
            EXPECT_EQ(h, 4u);
            // Photometric 0: white is zero, so the bits read as written.
            EXPECT_EQ(bytes(bits, bits + nb), raw);
        } else {
            EXPECT_EQ(bits, nullptr);
            EXPECT_STREQ(err, c.error);
        }
        M_free(bits);
    }
}
