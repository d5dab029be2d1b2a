// CCITT Group 4 and the TIFF container, with libtiff as the oracle: libtiff
// decodes what we write to the same bits, and we read what libtiff writes.
#include "bilevel/bilevel_helpers.hpp"
#include "support/heap_in_use.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace bilevel_test;

namespace {

// A file that can't be opened gives an empty result, just like an empty file, so callers notice
// only when the bytes are used.
bytes read_file(const std::string &path)
{
    bytes out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    unsigned char b[4096];
    size_t        n;
    // Only the n bytes just read are appended, since the last block is usually shorter than the
    // buffer. A count of 0 ends the loop at end of file and on a read error alike.
    while ((n = std::fread(b, 1, sizeof(b), f)) > 0)
        out.insert(out.end(), b, b + n);
    std::fclose(f);
    return out;
}

void write_file(const std::string &path, const bytes &data)
{
    // Opening with "wb" cuts an existing file to nothing first, so a shorter file written over a
    // longer one leaves no old tail behind.
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// Pixels libtiff decodes from a file, as a packed bit string (1 black).
bytes libtiff_decode(const std::string &path, uint32_t *w, uint32_t *h)
{
    // The handler is global to libtiff, so warnings stay off for the rest of the process. Errors
    // are still reported.
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr)
        return {};
    // Starts at 0, which is PHOTOMETRIC_MINISWHITE, so a file without the tag is taken as it
    // stands, with no inversion.
    uint16_t photometric = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    // Rows are packed with no padding between them: 37 x 23 is 851 bits in 107 bytes. The cast
    // makes the product size_t instead of 32 bits.
    bytes              bits((size_t(*w) * *h + 7) / 8, 0);
    // libtiff hands out rows padded to whole bytes, unlike the packed result, so pixels are moved
    // across one at a time.
    std::vector<uint8_t> row(TIFFScanlineSize(t));
    for (uint32_t y = 0; y < *h; y++) {
        if (TIFFReadScanline(t, row.data(), y, 0) < 0) {
            TIFFClose(t);
            // One unreadable row discards the whole image, so a comparison with the expected bits
            // fails instead of passing over missing rows.
            return {};
        }
        for (uint32_t x = 0; x < *w; x++) {
            // The leftmost pixel is the top bit: x = 10 is in byte 1, shifted down by 5. With
            // MINISBLACK a 0 bit is black, so it is flipped below to fit the 1-is-black form.
            bool v = (row[x >> 3] >> (7 - (x & 7))) & 1;
            if (photometric == PHOTOMETRIC_MINISBLACK)
                v = !v;
            if (v)
                set_pixel(bits, *w, x, y);
        }
    }
    TIFFClose(t);
    return bits;
}

// libtiff writes a bilevel image: byte order ('l' or 'b'), compression,
// photometric interpretation and rows per strip.
void libtiff_write(const std::string &path, const bytes &bits, uint32_t w, uint32_t h, char order, uint16_t comp,
                   uint16_t photometric, uint32_t rps)
{
    // For libtiff the letter after 'w' is the byte order of the new file: "wl" is little-endian,
    // and "wb" is big-endian, not binary mode.
    char  mode[3] = {'w', order, 0};
    TIFF *t       = TIFFOpen(path.c_str(), mode);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, comp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    // More rows per strip than the image has gives a single strip. 33 rows at 7 per strip give
    // five, the last holding 5 rows.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    std::vector<uint8_t> row((w + 7) / 8);
    for (uint32_t y = 0; y < h; y++) {
        // The row buffer is reused and bits are only ever ORed in, so pixels of the previous row
        // would otherwise show through.
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < w; x++) {
            bool v = pixel(bits, w, x, y);
            if (photometric == PHOTOMETRIC_MINISBLACK)
                v = !v;
            if (v)
                row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
        // Rows go in ascending order because the compressed strips are encoded one after another
        // and can't be filled out of sequence.
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    // Closing flushes the last strip and writes the directory. Until then the file can't be read
    // back.
    TIFFClose(t);
}

} // namespace

TEST(Fax4, AllWhiteImageIsFourBytes)
{
    bytes  white(8, 0);
    size_t n    = 0;
    bytes  code = BILEVEL_TAKE(M_fax4_compress(white.data(), 8, 8, false, &n), n);
    // V0 is the single bit 1, so eight unchanged rows fill the first byte. Each EOL is eleven 0
    // bits and a 1, and two of them make exactly 24 bits, so no padding follows.
    EXPECT_EQ(code, (bytes{0xFF, 0x00, 0x10, 0x01})); // eight V0 codes, then two EOLs
    bytes back = take(M_fax4_uncompress(code.data(), code.size(), 8, 8, false), 8);
    EXPECT_EQ(back, bytes(8, 0));
}

TEST(Fax4, RoundTripsAndLibtiffAgrees)
{
    struct Case {
        size_t w, h;
        int    kind;
    };
    // Widths such as 7 and 37 make packed rows start in the middle of a byte. Only the 3000 wide
    // rows have room for a run beyond 2623 pixels, which needs more than one make-up code.
    const Case cases[] = {{1, 1, 1}, {7, 3, 1}, {37, 23, 0}, {37, 23, 1}, {400, 80, 0}, {400, 80, 1},
                          {1728, 40, 2}, {3000, 4, 2}, {64, 64, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " kind " + std::to_string(c.kind));
        // The last argument depends on the size alone: both 37x23 cases pass 37 * 31 + 23 = 1170
        // and differ only in kind.
        bytes  bits = make_image(c.w, c.h, c.kind, static_cast<uint32_t>(c.w * 31 + c.h));
        size_t n    = 0;
        bytes  code = BILEVEL_TAKE(M_fax4_compress(bits.data(), c.w, c.h, false, &n), n);
        ASSERT_FALSE(code.empty());
        // Group 4 data carries no dimensions, so the decoder must be given the same width and
        // height as the encoder.
        EXPECT_EQ(take(M_fax4_uncompress(code.data(), code.size(), c.w, c.h, false), bits.size()), bits);

        // Our TIFF file, decoded by libtiff.
        size_t      flen = 0;
        bytes       file = BILEVEL_TAKE(M_bilevel_to_file(M_BILEVEL_FORMAT_TIFF, bits.data(), bits.size(), c.w, c.h, "sig",
                                                  &flen),
                                flen);
        std::string path = temp_path(".tif");
        write_file(path, file);
        uint32_t w = 0, h = 0;
        // This call also fills in w and h, so it has to come before the two checks below.
        EXPECT_EQ(libtiff_decode(path, &w, &h), bits);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        unlink(path.c_str());
    }
}

TEST(Fax4, ByteAlignedRows)
{
    // 13 x 5 pixels are 65 bits: 9 bytes when packed, 10 when each row starts on a byte. The row
    // step of 2 bytes written out in the loop below holds only for widths from 9 to 16.
    const size_t w = 13, h = 5;
    bytes        packed = make_image(w, h, 1, 7);
    bytes        aligned(((w + 7) / 8) * h, 0);
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++)
            if (pixel(packed, w, x, y))
                aligned[y * 2 + (x >> 3)] |= static_cast<unsigned char>(0x80 >> (x & 7));
    size_t n1 = 0, n2 = 0;
    bytes  c1 = BILEVEL_TAKE(M_fax4_compress(packed.data(), w, h, false, &n1), n1);
    bytes  c2 = BILEVEL_TAKE(M_fax4_compress(aligned.data(), w, h, true, &n2), n2);
    // The last argument of the compressor tells only how the input rows are laid out. The image is
    // the same, so the code must match byte for byte.
    EXPECT_EQ(c1, c2);
    // The code says nothing about layout either, so a stream made from packed rows can be decoded
    // into aligned ones.
    EXPECT_EQ(take(M_fax4_uncompress(c1.data(), c1.size(), w, h, true), aligned.size()), aligned);
}

TEST(Fax4, BadStreamsFail)
{
    bytes  bits = make_image(100, 20, 1, 3);
    size_t n    = 0;
    // Random-looking cuts are taken from a real stream, so the data before each cut is well formed
    // and only the missing end can cause the failure.
    bytes  code = BILEVEL_TAKE(M_fax4_compress(bits.data(), 100, 20, false, &n), n);
    // Cut anywhere inside: no image, never a partial one.
    for (size_t cut : {size_t(1), code.size() / 3, code.size() / 2, code.size() - 3})
        EXPECT_EQ(M_fax4_uncompress(code.data(), cut, 100, 20, false), nullptr) << cut;
    // Dimensions beyond the caps are refused before decoding, even for a
    // stream that would end the image at once.
    const bytes eofb = {0x00, 0x10, 0x01, 0x00};
    EXPECT_EQ(M_fax4_uncompress(eofb.data(), eofb.size(), M_BILEVEL_MAX_WIDTH + 1, 10, false), nullptr);
    // 3.6 thousand million pixels would take 450 MB even when packed, asked for by a stream of
    // four bytes.
    EXPECT_EQ(M_fax4_uncompress(eofb.data(), eofb.size(), 60000, 60000, false), nullptr);
    // An early end of facsimile leaves the remaining rows white.
    EXPECT_EQ(take(M_fax4_uncompress(eofb.data(), 3, 16, 4, false), 8), bytes(8, 0));
    // Garbage after the last row instead of the end of facsimile block.
    bytes white(8, 0);
    code     = BILEVEL_TAKE(M_fax4_compress(white.data(), 8, 8, false, &n), n);
    // The code is FF 00 10 01. Its first byte already completes all eight rows, so changing the
    // third damages nothing but the first EOL.
    code[2]  = 0xFF;
    EXPECT_EQ(M_fax4_uncompress(code.data(), code.size(), 8, 8, false), nullptr);
    // n still holds 4 from the compression above, so the check below proves that a failed call
    // resets it to 0.
    EXPECT_EQ(M_fax4_compress(nullptr, 8, 8, false, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(Tiff, ReadsWhatLibtiffWrites)
{
    struct Case {
        char     order;
        uint16_t comp;
        uint16_t photometric;
        uint32_t rps;
    };
    // With 33 rows, 1000 rows per strip gives one strip, 7 gives five, 9 gives four and 5 gives
    // seven. The split cases end in a shorter strip, so the reader must join strips of unequal
    // height.
    const Case cases[] = {
        {'l', COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1000}, {'b', COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1000},
        {'l', COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 7},    {'b', COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISBLACK, 9},
        {'l', COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISWHITE, 5}, {'b', COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK, 1000},
    };
    const uint32_t w = 75, h = 33;
    bytes          bits = make_image(w, h, 0, 9);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.order) + " comp " + std::to_string(c.comp) + " photometric " +
                     std::to_string(c.photometric) + " rps " + std::to_string(c.rps));
        std::string path = temp_path(".tif");
        libtiff_write(path, bits, w, h, c.order, c.comp, c.photometric, c.rps);
        bytes  file = read_file(path);
        size_t bw = 0, bh = 0, nb = 0;
        char   err[256] = "";
        // M_BILEVEL_FORMAT_NONE names no format, so the reader has to recognise the TIFF from its
        // bytes.
        bytes  got = BILEVEL_TAKE(M_bilevel_from_file(file.data(), file.size(), M_BILEVEL_FORMAT_NONE, &bw, &bh, &nb, err,
                                              sizeof(err)),
                          nb);
        EXPECT_EQ(got, bits) << err;
        EXPECT_EQ(bw, w);
        EXPECT_EQ(bh, h);
        unlink(path.c_str());
    }
}

TEST(Tiff, ContainerEdgeCases)
{
    // Seven bilevel tags and 100 bytes of data: the strip follows the directory.
    M_tiff_t *tiff = M_tiff_create();
    bytes     data(100, 0xAB);
    size_t    idx = M_tiff_add_image(tiff, data.data(), data.size());
    // The tags are added out of numerical order on purpose, 259 before 256, while a TIFF directory
    // has to list them in ascending order.
    EXPECT_TRUE(M_tiff_add_tag_uint(tiff, idx, 259, M_TIFF_TYPE_SHORT, 4));
    EXPECT_TRUE(M_tiff_add_tag_uint(tiff, idx, 256, M_TIFF_TYPE_LONG, 10));
    EXPECT_TRUE(M_tiff_add_tag_uint(tiff, idx, 257, M_TIFF_TYPE_LONG, 80));
    EXPECT_TRUE(M_tiff_add_tag_uint(tiff, idx, 262, M_TIFF_TYPE_SHORT, 0));
    EXPECT_TRUE(M_tiff_add_tag_str(tiff, idx, 306, "2026:12:14 18:00:00"));
    EXPECT_TRUE(M_tiff_add_tag_rational(tiff, idx, 282, 100, 1));
    EXPECT_TRUE(M_tiff_add_tag_rational(tiff, idx, 283, 100, 1));
    // 70000 is above 65535, the most a SHORT holds. The refusal must leave no tag 300 behind, not
    // even an empty one.
    EXPECT_FALSE(M_tiff_add_tag_uint(tiff, idx, 300, M_TIFF_TYPE_SHORT, 70000));
    EXPECT_EQ(M_tiff_find_tag(tiff, idx, 300), nullptr);
    // The only image is idx, so idx + 1 names none and the tag has nowhere to go.
    EXPECT_FALSE(M_tiff_add_tag_uint(tiff, idx + 1, 300, M_TIFF_TYPE_SHORT, 1));
    size_t n    = 0;
    char   err[256];
    bytes  file = BILEVEL_TAKE(M_tiff_write(tiff, &n, err, sizeof(err)), n);
    M_tiff_destroy(tiff);

    M_tiff_t *back = M_tiff_create();
    ASSERT_TRUE(M_tiff_read(back, file.data(), file.size(), err, sizeof(err))) << err;
    uint64_t off = 0;
    EXPECT_TRUE(M_tiff_tag_get_uint(M_tiff_find_tag(back, 0, 273), 0, &off));
    // Nine entries, not seven: the writer adds StripOffsets (273) and StripByteCounts (279)
    // itself. Header 8, count 2, entries 108 and next offset 4 put the strip at 122.
    EXPECT_EQ(off, 8u + 2 + 12 * 9 + 4);
    size_t      len = 0;
    const auto *img = M_tiff_get_image(back, 0, &len);
    // The image bytes belong to the reader, so they are compared before it is destroyed.
    EXPECT_EQ(bytes(img, img + len), data);
    EXPECT_STREQ(M_tiff_tag_get_str(M_tiff_find_tag(back, 0, 306)), "2026:12:14 18:00:00");
    uint32_t num = 0, den = 0;
    EXPECT_TRUE(M_tiff_tag_get_rational(M_tiff_find_tag(back, 0, 282), 0, &num, &den));
    EXPECT_EQ(num, 100u);
    EXPECT_EQ(den, 1u);
    M_tiff_destroy(back);

    struct Bad {
        const char *what;
        bytes       file;
        const char *msg;
    };
    // The header case has 43 where 42 belongs. In the loop case the directory at offset 8 has no
    // entries and its next offset, at 10, is 8 again. In the strips case tag 0x0111 (273) has
    // count 2 and tag 0x0117 (279) count 1.
    const std::vector<Bad> bad = {
        {"header", {'I', 'I', 43, 0, 8, 0, 0, 0}, "invalid TIFF header"},
        // One directory whose next offset points back at itself.
        {"loop", {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 8, 0, 0, 0}, "TIFF directory chain loops back to a directory already read"},
        {"past end", {'I', 'I', 42, 0, 100, 0, 0, 0}, "directory offset (100) past end of file"},
        // StripOffsets with two values, StripByteCounts with one.
        {"strips", {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0, 0x11, 1, 4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x17, 1, 4, 0, 1, 0, 0, 0,
                    1, 0, 0, 0, 0, 0, 0, 0},
         "error parsing image: StripByteCounts is missing, or length doesn't match StripOffsets"},
    };
    for (const auto &b : bad) {
        M_tiff_t *t = M_tiff_create();
        // Cleared for each case, so a message left by the one before can't satisfy the comparison.
        err[0]      = '\0';
        EXPECT_FALSE(M_tiff_read(t, b.file.data(), b.file.size(), err, sizeof(err))) << b.what;
        EXPECT_STREQ(err, b.msg) << b.what;
        M_tiff_destroy(t);
    }
    // No directory at all is a valid, empty file; writing nothing fails.
    const bytes empty = {'M', 'M', 0, 42, 0, 0, 0, 0};
    M_tiff_t   *t     = M_tiff_create();
    // A first directory offset of 0 means that the chain is empty.
    EXPECT_TRUE(M_tiff_read(t, empty.data(), empty.size(), err, sizeof(err)));
    EXPECT_EQ(M_tiff_num_images(t), 0u);
    EXPECT_EQ(M_tiff_write(t, &n, err, sizeof(err)), nullptr);
    EXPECT_STREQ(err, "can't output TIFF file, no images were added");
    // A huge count of DOUBLE values (count x size beyond 32 bits) is dropped, not wrapped.
    const bytes huge = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x00, 0x01, 12, 0, 0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0,
                        0, 0, 0, 0};
    // 4294967295 values of 8 bytes come to 34359738360 bytes. Only the tag is lost: the read
    // succeeds and the directory still counts. The empty file left no images in t, so this one is
    // image 0.
    EXPECT_TRUE(M_tiff_read(t, huge.data(), huge.size(), err, sizeof(err)));
    EXPECT_EQ(M_tiff_find_tag(t, 0, 256), nullptr);
    M_tiff_destroy(t);
}

namespace {

// Little-endian TIFF of one directory: ImageWidth, ImageLength and strips
// given as (offset, length) pairs, all pointing into a block of data.
bytes strip_tiff(uint32_t w, uint32_t h, size_t data_len, const std::vector<std::pair<uint32_t, uint32_t>> &strips)
{
    // The last four bytes are a placeholder for the directory offset, which is known only once
    // data and strip arrays are in place.
    bytes f = {'I', 'I', 42, 0, 0, 0, 0, 0};
    // Both helpers hold f by reference and write by index, so they stay valid when a later resize
    // moves the buffer.
    auto  u16 = [&f](size_t at, uint16_t v) {
        f[at]     = static_cast<unsigned char>(v);
        f[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    auto u32 = [&f](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            f[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    // The data begins right after the header, which is why the tests give their strips offset 8.
    f.resize(8 + data_len, 0x55);
    const size_t offsets = f.size();
    // Two arrays of 4-byte values, all offsets first and then all lengths. For 5000 strips over
    // 20000 bytes they start at 20008 and 40008, and the directory at 60008.
    f.resize(f.size() + 8 * strips.size());
    for (size_t i = 0; i < strips.size(); i++) {
        u32(offsets + 4 * i, strips[i].first);
        u32(offsets + 4 * strips.size() + 4 * i, strips[i].second);
    }
    const size_t dir = f.size();
    // A 2-byte count, four 12-byte entries and a 4-byte next offset. The zero fill leaves that
    // offset 0, which ends the chain.
    f.resize(dir + 2 + 4 * 12 + 4, 0);
    u32(4, static_cast<uint32_t>(dir));
    u16(dir, 4);
    const uint32_t n = static_cast<uint32_t>(strips.size());
    // One LONG fits the 4-byte value field and must be stored there directly. Two or more don't
    // fit, so the field then holds the offset of the array. Entries are in ascending tag order.
    const struct {
        uint16_t tag, type;
        uint32_t count, value;
    } entries[] = {
        {256, 4, 1, w},
        {257, 4, 1, h},
        {273, 4, n, n == 1 ? strips[0].first : static_cast<uint32_t>(offsets)},
        {279, 4, n, n == 1 ? strips[0].second : static_cast<uint32_t>(offsets + 4 * n)},
    };
    size_t e = dir + 2;
    for (const auto &en : entries) {
        u16(e, en.tag);
        u16(e + 2, en.type);
        u32(e + 4, en.count);
        u32(e + 8, en.value);
        e += 12;
    }
    return f;
}

} // namespace

// Strips that overlap are each copied: a 60 KB file naming one 20 KB block
// 5000 times would take 100 MB. All strips together may hold the file's
// size and the image's; the same blank strip repeated within that is read.
TEST(Tiff, OverlappingStripsAreBounded)
{
    std::vector<std::pair<uint32_t, uint32_t>> same(5000, {8, 20000});
    const bytes hostile = strip_tiff(16, 16, 20000, same);
    // 60062 bytes: 8 of header, 20000 of data, 40000 of strip arrays and 54 of directory. The
    // claimed strips add up to 100 MB.
    ASSERT_LT(hostile.size(), 61000u);
    char         err[256] = "";
    M_tiff_t    *t        = M_tiff_create();
    // Taken after the file and the reader exist, so the difference below is down to the read
    // alone. The limit is 4 * 60062 = 240248 bytes, far below the 100 MB claimed.
    const size_t before   = heap_in_use();
    EXPECT_FALSE(M_tiff_read(t, hostile.data(), hostile.size(), err, sizeof(err)));
    EXPECT_LT(heap_in_use() - before, 4 * hostile.size());
    EXPECT_STREQ(err, "error parsing image: strips add up to more than the file and the image hold");
    M_tiff_destroy(t);

    // The file takes 59062 bytes plus 8 per strip. 59 strips claim 59000 of a 59534 byte file and
    // pass; 80 claim 80000 against 59702 plus 32 for the image and fail. With no image size, 40000
    // fits in 59382 but 70000 doesn't fit in 59622. For 65535 x 65535 the image alone allows over
    // 500 MB, so 400000 passes.
    const struct {
        uint32_t w, h;
        size_t   nstrips;
        uint32_t strip_len;
        bool     ok;
    } cases[] = {
        {16, 1600, 100, 32, true},      // one blank 16 x 16 strip for every 16 rows: the image's size
        {16, 16, 59, 1000, true},       // 59 KB of strips from a file of about 60 KB
        {16, 16, 80, 1000, false},      // more than file and image together
        {0, 0, 40, 1000, true},         // no image size: the file's alone
        {0, 0, 70, 1000, false},
        {65535, 65535, 400, 1000, true}, // the image says it needs that much
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + std::to_string(c.nstrips));
        std::vector<std::pair<uint32_t, uint32_t>> strips(c.nstrips, {8, c.strip_len});
        const bytes f = strip_tiff(c.w, c.h, 59000, strips);
        M_tiff_t   *r = M_tiff_create();
        EXPECT_EQ(M_tiff_read(r, f.data(), f.size(), err, sizeof(err)), c.ok) << err;
        if (c.ok) {
            size_t len = 0;
            EXPECT_NE(M_tiff_get_image(r, 0, &len), nullptr);
            // Strips sharing the same bytes are still joined one after another: 59 strips of 1000
            // give 59000 bytes, and the strip count isn't merged either.
            EXPECT_EQ(len, c.nstrips * c.strip_len);
            EXPECT_EQ(M_tiff_num_strips(r, 0), c.nstrips);
        }
        M_tiff_destroy(r);
    }
}

// A long chain of directories is read, and a loop at its end is found.
TEST(Tiff, LongDirectoryChains)
{
    // A directory without entries takes 6 bytes, a zero count and the next offset, so number i
    // lies at 8 + 6 * i and the whole file has 48008 bytes.
    const size_t n = 8000;
    bytes        f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    for (size_t i = 0; i < n; i++) {
        // The last directory gets 0 to end the chain. The largest offset is 8 + 6 * 7999 = 48002,
        // so the fourth byte below can be a fixed 0.
        const uint32_t next = i + 1 < n ? static_cast<uint32_t>(8 + 6 * (i + 1)) : 0;
        f.insert(f.end(), {0, 0, static_cast<unsigned char>(next), static_cast<unsigned char>(next >> 8),
                           static_cast<unsigned char>(next >> 16), 0});
    }
    char      err[256] = "";
    M_tiff_t *t        = M_tiff_create();
    EXPECT_TRUE(M_tiff_read(t, f.data(), f.size(), err, sizeof(err))) << err;
    // Directories without entries still count as images.
    EXPECT_EQ(M_tiff_num_images(t), n);
    M_tiff_destroy(t);
    // The last directory points back at one in the middle.
    const uint32_t back = 8 + 6 * (n / 2);
    // The file ends with the last directory's next offset. The new value is 8 + 6 * 4000 = 24008,
    // which fits the two low bytes; the upper two are already 0.
    f[f.size() - 4]     = static_cast<unsigned char>(back);
    f[f.size() - 3]     = static_cast<unsigned char>(back >> 8);
    t                   = M_tiff_create();
    EXPECT_FALSE(M_tiff_read(t, f.data(), f.size(), err, sizeof(err)));
    EXPECT_STREQ(err, "TIFF directory chain loops back to a directory already read");
    M_tiff_destroy(t);
}

TEST(Tiff, BigEndianShortInEntry)
{
    // ImageWidth SHORT 300 stored in the entry, in both byte orders.
    const bytes le = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x00, 0x01, 3, 0, 1, 0, 0, 0, 0x2C, 0x01, 0, 0, 0, 0, 0, 0};
    // A short value sits at the start of the 4-byte field in either byte order. Read as one
    // big-endian LONG, this field would give 0x012C0000 = 19660800 instead of 300.
    const bytes be = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x00, 0, 3, 0, 0, 0, 1, 0x01, 0x2C, 0, 0, 0, 0, 0, 0};
    for (const bytes *f : {&le, &be}) {
        M_tiff_t *t = M_tiff_create();
        // A caller that wants no message may pass NULL with size 0.
        ASSERT_TRUE(M_tiff_read(t, f->data(), f->size(), NULL, 0));
        uint64_t v = 0;
        EXPECT_TRUE(M_tiff_tag_get_uint(M_tiff_find_tag(t, 0, 256), 0, &v));
        EXPECT_EQ(v, 300u);
        M_tiff_destroy(t);
    }
}

TEST(Tiff, UnsupportedImagesAreRefused)
{
    const uint32_t w = 16, h = 4;
    bytes          bits = make_image(w, h, 1, 5);
    struct Case {
        const char *what;
        uint16_t    comp;
        uint16_t    photometric;
        uint16_t    fillorder;
        const char *msg;
    };
    const Case cases[] = {
        {"no compression", COMPRESSION_NONE, PHOTOMETRIC_MINISWHITE, FILLORDER_MSB2LSB,
         "image uses unsupported TIFF compression method: 1"},
        {"reversed bits", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, FILLORDER_LSB2MSB,
         "unsupported TIFF FillOrder"},
        {"palette", COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_PALETTE, FILLORDER_MSB2LSB,
         "unsupported TIFF PhotometricInterpretation: only bilevel images can be read"},
    };
    for (const auto &c : cases) {
        std::string path = temp_path(".tif");
        libtiff_write(path, bits, w, h, 'l', c.comp, c.photometric, 1000);
        if (c.fillorder != FILLORDER_MSB2LSB) {
            // Rewrite with the other fill order.
            TIFF *t = TIFFOpen(path.c_str(), "r+");
            // Only the tag changes. The strip keeps the bits as first written, so the refusal must
            // come from the tag and not from a decoding error.
            TIFFSetField(t, TIFFTAG_FILLORDER, c.fillorder);
            TIFFRewriteDirectory(t);
            TIFFClose(t);
        }
        bytes file = read_file(path);
        // The bytes are in memory by now, so the file can go before any check runs.
        unlink(path.c_str());
        char   err[256] = "";
        size_t nb       = 0;
        // Width and height may be NULL when the caller doesn't need them.
        EXPECT_EQ(M_bilevel_from_file(file.data(), file.size(), M_BILEVEL_FORMAT_TIFF, NULL, NULL, &nb, err,
                                      sizeof(err)),
                  nullptr)
            << c.what;
        EXPECT_STREQ(err, c.msg) << c.what;
    }
}

TEST(Tiff, OptimisingRecompressesDeflateWithGroup4)
{
    const uint32_t w = 75, h = 33;
    bytes          bits = make_image(w, h, 0, 21);
    std::string    path = temp_path(".tif");
    // 8 rows per strip split the 33 rows into five Deflate strips, the last with a single row.
    libtiff_write(path, bits, w, h, 'l', COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISWHITE, 8);
    bytes file = read_file(path);
    char  err[256] = "";
    size_t n       = 0;
    // Source and target are both TIFF, so a plain copy would also be a valid file; the checks
    // below rule that out.
    bytes  opt = BILEVEL_TAKE(M_bilevel_change_format(file.data(), file.size(), M_BILEVEL_FORMAT_TIFF,
                                                      M_BILEVEL_FORMAT_TIFF, true, &n, NULL, err, sizeof(err)),
                              n);
    ASSERT_FALSE(opt.empty()) << err;
    EXPECT_NE(opt, file);
    write_file(path, opt);
    uint32_t rw = 0, rh = 0;
    EXPECT_EQ(libtiff_decode(path, &rw, &rh), bits);
    M_tiff_t *t = M_tiff_create();
    ASSERT_TRUE(M_tiff_read(t, opt.data(), opt.size(), err, sizeof(err)));
    uint64_t comp = 0;
    EXPECT_TRUE(M_tiff_tag_get_uint(M_tiff_find_tag(t, 0, 259), 0, &comp));
    // Compression value 4 is CCITT Group 4; libtiff has already shown above that the pixels
    // survived.
    EXPECT_EQ(comp, 4u);
    M_tiff_destroy(t);
    unlink(path.c_str());
}

TEST(Tiff, TagValues)
{
    struct Case {
        M_tiff_type_t type;
        uint64_t      value;
        bool          fits;
    };
    // Each integer type is tried at its largest value and beyond it. ASCII takes no number,
    // however small.
    const Case cases[] = {{M_TIFF_TYPE_BYTE, 255, true},       {M_TIFF_TYPE_BYTE, 256, false},
                          {M_TIFF_TYPE_SHORT, 65535, true},    {M_TIFF_TYPE_SHORT, 70000, false},
                          {M_TIFF_TYPE_LONG, 4294967295u, true}, {M_TIFF_TYPE_LONG, 4294967296u, false},
                          {M_TIFF_TYPE_ASCII, 1, false}};
    for (const auto &c : cases) {
        M_tiff_tag_t *t = M_tiff_tag_create(c.type);
        EXPECT_EQ(M_tiff_tag_append_uint(t, c.value), c.fits) << c.type << " " << c.value;
        // A refused value must not be stored cut down: the tag stays empty, so reading index 0
        // fails as well. Index 1 is past the end in every case.
        EXPECT_EQ(M_tiff_tag_num_vals(t), c.fits ? 1u : 0u);
        uint64_t v = 0;
        EXPECT_EQ(M_tiff_tag_get_uint(t, 0, &v), c.fits);
        EXPECT_FALSE(M_tiff_tag_get_uint(t, 1, &v));
        M_tiff_tag_destroy(t);
    }
    M_tiff_tag_t *s = M_tiff_tag_create(M_TIFF_TYPE_SSHORT);
    EXPECT_TRUE(M_tiff_tag_append_int(s, -32768));
    // The signed range ends at 32767, although 40000 would fit an unsigned SHORT.
    EXPECT_FALSE(M_tiff_tag_append_int(s, 40000));
    int64_t iv = 0;
    EXPECT_TRUE(M_tiff_tag_get_int(s, 0, &iv));
    EXPECT_EQ(iv, -32768);
    M_tiff_tag_destroy(s);
    M_tiff_tag_t *d = M_tiff_tag_create(M_TIFF_TYPE_DOUBLE);
    EXPECT_TRUE(M_tiff_tag_append_double(d, 2.5));
    double dv = 0;
    EXPECT_TRUE(M_tiff_tag_get_double(d, 0, &dv));
    EXPECT_EQ(dv, 2.5);
    float fv = 0;
    // 2.5 is exact as a float too; the getter goes by the tag's type, not by whether the value
    // would convert.
    EXPECT_FALSE(M_tiff_tag_get_float(d, 0, &fv));
    M_tiff_tag_destroy(d);
    // Values read from a big-endian file: two SHORTs.
    const bytes   raw = {0x01, 0x02, 0x03, 0x04};
    M_parser_t   *p   = M_parser_create_const(raw.data(), raw.size(), 0);
    M_tiff_tag_t *sh  = M_tiff_tag_create(M_TIFF_TYPE_SHORT);
    // Three SHORTs need 6 bytes and the parser has 4. The failure must consume nothing and add
    // nothing, since the next call still reads both values from the start.
    EXPECT_FALSE(M_tiff_tag_append_parser(sh, p, true, 3));
    EXPECT_TRUE(M_tiff_tag_append_parser(sh, p, true, 2));
    uint64_t a = 0, b = 0;
    EXPECT_TRUE(M_tiff_tag_get_uint(sh, 0, &a));
    EXPECT_TRUE(M_tiff_tag_get_uint(sh, 1, &b));
    EXPECT_EQ(a, 0x0102u);
    EXPECT_EQ(b, 0x0304u);
    M_tiff_tag_destroy(sh);
    M_parser_destroy(p);
    // ASCII: five bytes go out of line, four stay in the entry.
    M_tiff_t *tiff = M_tiff_create();
    size_t    idx  = M_tiff_add_image(tiff, raw.data(), raw.size());
    M_tiff_add_tag_str(tiff, idx, 270, "abcd");
    M_tiff_add_tag_str(tiff, idx, 305, "abc");
    size_t n    = 0;
    bytes  file = BILEVEL_TAKE(M_tiff_write(tiff, &n, NULL, 0), n);
    M_tiff_destroy(tiff);
    // Entries follow the 2-byte count at offset 8: 270, 273, 279, 305.
    auto entry_value = [&](size_t k) { return bytes(file.begin() + 10 + k * 12 + 8, file.begin() + 10 + k * 12 + 12); };
    // Entry 3 has its value field at 10 + 36 + 8 = 54. "abc" with its closing zero fills the four
    // bytes exactly.
    EXPECT_EQ(entry_value(3), (bytes{'a', 'b', 'c', 0}));
    // "abcd" needs a fifth byte for the closing zero, so this field holds an offset instead of
    // text.
    EXPECT_NE(entry_value(0), (bytes{'a', 'b', 'c', 'd'}));
}

TEST(Tiff, DirectoriesOnTheirOwn)
{
    // Any starting room grows to hold more tags than it was made for; a
    // replaced tag and a refused one are freed (the leak checker sees it).
    for (size_t room : {size_t{0}, size_t{1}, size_t{7}, size_t{100}, size_t{1} << 40}) {
        // The room is only a hint. Entries for 2^40 tags would take terabytes, so that figure must
        // not become the size of an allocation.
        M_tiff_dir_t *d = M_tiff_dir_create(room);
        ASSERT_NE(d, nullptr);
        for (unsigned i = 0; i < 40; i++) {
            M_tiff_tag_t *t = M_tiff_tag_create(M_TIFF_TYPE_SHORT);
            M_tiff_tag_append_uint(t, i);
            // Numbers fall from 60000 to 59727, so each new tag belongs in front of those already
            // there. The directory takes over the tag, which is why t isn't destroyed here.
            EXPECT_TRUE(M_tiff_dir_add_tag(d, static_cast<uint16_t>(60000 - i * 7), t));
        }
        M_tiff_tag_t *again = M_tiff_tag_create(M_TIFF_TYPE_ASCII);
        M_tiff_tag_append_str(again, "replaces the SHORT");
        // 60000 is already in use by the SHORT from i = 0, which is replaced by a tag of another
        // type.
        EXPECT_TRUE(M_tiff_dir_add_tag(d, 60000, again));
        EXPECT_FALSE(M_tiff_dir_add_tag(d, 1, nullptr));
        M_tiff_dir_destroy(d);
    }
    // Nothing else points to this tag, so the failing call has to free it.
    EXPECT_FALSE(M_tiff_dir_add_tag(nullptr, 1, M_tiff_tag_create(M_TIFF_TYPE_LONG)));
    M_tiff_dir_destroy(nullptr);
}

TEST(Tiff, ManyTagsWriteExactlyAndLibtiffReadsThem)
{
    // An all-white 8x8 Group 4 image with 24 private tags added from the
    // highest number down and one of them replaced: 31 entries in ascending
    // order, more than a directory starts with room for.
    const bytes white(8, 0);
    size_t      clen = 0;
    bytes       code = BILEVEL_TAKE(M_fax4_compress(white.data(), 8, 8, false, &clen), clen);
    // The expected layout below relies on this length: the description starts at 386 + 4 = 390.
    ASSERT_EQ(code.size(), 4u);
    M_tiff_t *tiff = M_tiff_create();
    size_t    idx  = M_tiff_add_image(tiff, code.data(), code.size());
    for (int i = 23; i >= 0; i--)
        EXPECT_TRUE(M_tiff_add_tag_uint(tiff, idx, static_cast<uint16_t>(65000 + i), M_TIFF_TYPE_SHORT, 1000 + i));
    // Replaces the 1005 stored under 65005. The entry count stays the same: 24 private tags, five
    // more added here, and the writer's own 273 and 279.
    EXPECT_TRUE(M_tiff_add_tag_uint(tiff, idx, 65005, M_TIFF_TYPE_SHORT, 7));
    EXPECT_TRUE(M_tiff_add_tag_str(tiff, idx, 270, "private tags"));
    EXPECT_TRUE(M_tiff_add_tag_uint(tiff, idx, 262, M_TIFF_TYPE_SHORT, 0));
    EXPECT_TRUE(M_tiff_add_tag_uint(tiff, idx, 259, M_TIFF_TYPE_SHORT, 4));
    EXPECT_TRUE(M_tiff_add_tag_uint(tiff, idx, 257, M_TIFF_TYPE_LONG, 8));
    EXPECT_TRUE(M_tiff_add_tag_uint(tiff, idx, 256, M_TIFF_TYPE_LONG, 8));
    size_t n    = 0;
    char   err[256];
    bytes  file = BILEVEL_TAKE(M_tiff_write(tiff, &n, err, sizeof(err)), n);
    M_tiff_destroy(tiff);

    // The expected file, little-endian: directory at 8 with 31 entries, the
    // strip just past it (8 + 2 + 31 * 12 + 4 = 386), then the description.
    bytes want;
    auto  le = [&](uint64_t v, int k) {
        for (int b = 0; b < k; b++)
            want.push_back(static_cast<unsigned char>(v >> (8 * b)));
    };
    // The value takes vlen bytes at the start of its 4-byte field and zeros fill the rest, so a
    // SHORT is followed by two zero bytes. With vlen 4 nothing is added.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value, int vlen) {
        le(tag, 2);
        le(type, 2);
        le(count, 4);
        le(value, vlen);
        le(0, 4 - vlen);
    };
    want = {'I', 'I', 42, 0};
    le(8, 4);
    le(31, 2);
    entry(256, 4, 1, 8, 4);
    entry(257, 4, 1, 8, 4);
    entry(259, 3, 1, 4, 2);
    entry(262, 3, 1, 0, 2);
    // Twelve letters and a closing zero make 13 bytes, too many for the field, so it holds an
    // offset.
    entry(270, 2, 13, 390, 4);
    entry(273, 4, 1, 386, 4);
    entry(279, 4, 1, 4, 4);
    for (uint16_t i = 0; i < 24; i++)
        entry(static_cast<uint16_t>(65000 + i), 3, 1, i == 5 ? 7 : 1000 + i, 2);
    le(0, 4);
    want.insert(want.end(), code.begin(), code.end());
    for (char c : std::string("private tags"))
        want.push_back(static_cast<unsigned char>(c));
    // The closing zero is part of the count of 13 and ends the file at 403 bytes.
    want.push_back(0);
    EXPECT_EQ(file, want);

    // libtiff reads the image and the description.
    const std::string path = temp_path(".tif");
    write_file(path, file);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(libtiff_decode(path, &w, &h), white);
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(h, 8u);
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    char *desc = nullptr;
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &desc), 1);
    // desc points into memory owned by the open TIFF, so it must be compared before TIFFClose.
    EXPECT_STREQ(desc, "private tags");
    TIFFClose(t);
    unlink(path.c_str());

    // Read back and written again: the same bytes.
    M_tiff_t *back = M_tiff_create();
    ASSERT_TRUE(M_tiff_read(back, file.data(), file.size(), err, sizeof(err))) << err;
    // Private tags have to survive the read, and 273 and 279 from the file must not appear twice
    // next to those the writer makes.
    EXPECT_EQ(BILEVEL_TAKE(M_tiff_write(back, &n, err, sizeof(err)), n), file);
    M_tiff_destroy(back);
}
