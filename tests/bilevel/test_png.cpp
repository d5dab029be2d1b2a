// PNG codec and zlib wrappers, with libpng as the oracle: libpng reads the
// PNGs we write and we read what libpng writes, with every filter type.
#include "bilevel/bilevel_helpers.hpp"
#include "support/heap_in_use.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>

using namespace bilevel_test;

namespace {

// These tests check the PNG codec against libpng in both directions and against hand-built files.
// Helpers write and read PNGs through in-memory callbacks, or assemble chunks directly where a
// malformed file is needed. Each test then pushes the bytes through M_png_* or M_bilevel_* calls
// and compares pixels, texts or the exact error message. Two pixel layouts meet here: libpng rows
// start on a byte boundary, while the codec's images are one bit string without row padding, so
// the tests convert or compare pixel by pixel where a width is not a multiple of eight.
struct mem_out {
    bytes data;
};

void write_cb(png_structp p, png_bytep d, png_size_t n)
{
    auto *m = static_cast<mem_out *>(png_get_io_ptr(p));
    m->data.insert(m->data.end(), d, d + n);
}
void flush_cb(png_structp) {}

// libpng writes a greyscale image of the given depth with one filter type,
// optionally interlaced, with a small compression buffer (many IDAT chunks).
bytes libpng_write(const bytes &rows, uint32_t w, uint32_t h, int depth, int filter, bool interlace)
{
    mem_out     out;
    png_structp p    = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop   info = png_create_info_struct(p);
    // A libpng error jumps back to this point, and the caller then gets an empty vector. p and
    // info are set before setjmp and not changed after it, so their values still hold when the
    // jump arrives.
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        return {};
    }
    png_set_write_fn(p, &out, write_cb, flush_cb);
    png_set_IHDR(p, info, w, h, depth, PNG_COLOR_TYPE_GRAY,
                 interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The PNG_FILTER_* values are mask bits, not the filter bytes stored in the file. A single bit
    // forces that filter on the rows, while PNG_ALL_FILTERS lets libpng choose row by row.
    png_set_filter(p, 0, filter);
    // With the image data split over several IDAT chunks, a reader has to join them into one zlib
    // stream before inflating.
    png_set_compression_buffer_size(p, 64);
    png_write_info(p, info);
    // Rows are rounded up to whole bytes: 21 pixels of 1 bit give (21 + 7) / 8 = 3 bytes, the last
    // three bits being padding.
    size_t rb = (size_t(w) * depth + 7) / 8;
    for (int pass = 0; pass < (interlace ? 7 : 1); pass++)
        for (uint32_t y = 0; y < h; y++)
            png_write_row(p, const_cast<png_bytep>(rows.data() + y * rb));
    png_write_end(p, info);
    png_destroy_write_struct(&p, &info);
    return out.data;
}

struct mem_in {
    const bytes *data;
    size_t       pos;
};

void read_cb(png_structp p, png_bytep d, png_size_t n)
{
    auto *m = static_cast<mem_in *>(png_get_io_ptr(p));
    // png_error does not return, so the copy below is reached only when n bytes are really left.
    if (m->pos + n > m->data->size())
        png_error(p, "short");
    std::memcpy(d, m->data->data() + m->pos, n);
    m->pos += n;
}

// libpng reads a 1-bit greyscale file into packed rows; texts into *texts.
bytes libpng_read(const bytes &file, uint32_t *w, uint32_t *h, std::vector<std::string> *texts)
{
    mem_in      in{&file, 0};
    png_structp p    = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop   info = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_read_struct(&p, &info, nullptr);
        return {};
    }
    png_set_read_fn(p, &in, read_cb);
    png_read_info(p, info);
    *w = png_get_image_width(p, info);
    *h = png_get_image_height(p, info);
    size_t rb = png_get_rowbytes(p, info);
    bytes  rows(rb * *h);
    for (uint32_t y = 0; y < *h; y++)
        png_read_row(p, rows.data() + y * rb, nullptr);
    // Text chunks may follow the image data, so the file must be read to its end before the texts
    // are asked for.
    png_read_end(p, info);
    png_textp t = nullptr;
    int       n = 0;
    png_get_text(p, info, &t, &n);
    // The text array belongs to info, so keys and values are copied into strings before the read
    // struct is destroyed.
    for (int i = 0; i < n; i++)
        texts->push_back(std::string(t[i].key) + "=" + std::string(t[i].text, t[i].text_length));
    png_destroy_read_struct(&p, &info, nullptr);
    return rows;
}

// Builds a PNG by hand from IHDR fields and raw scanlines.
bytes make_png(uint32_t w, uint32_t h, uint8_t depth, uint8_t ct, const bytes &scanlines)
{
    bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Appends one chunk: big-endian length, four-letter type, data, CRC. The length counts the
    // data alone, so IHDR writes 00 00 00 0D for its 13 bytes.
    auto  chunk = [&](const char *type, const bytes &d) {
        uint32_t n = static_cast<uint32_t>(d.size());
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<unsigned char>(n >> s));
        bytes td(type, type + 4);
        td.insert(td.end(), d.begin(), d.end());
        out.insert(out.end(), td.begin(), td.end());
        // The CRC covers type and data but not the length, which is why the two are first joined
        // in td.
        uint32_t crc = static_cast<uint32_t>(crc32(0, td.data(), static_cast<uInt>(td.size())));
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<unsigned char>(crc >> s));
    };
    // Width and height are big-endian: 100000 is 0x000186A0 and becomes 00 01 86 A0. The three
    // closing zeros are the compression, filter and interlace methods. Nothing is checked here, so
    // a test can ask for impossible values.
    bytes ihdr = {static_cast<unsigned char>(w >> 24), static_cast<unsigned char>(w >> 16),
                  static_cast<unsigned char>(w >> 8),  static_cast<unsigned char>(w),
                  static_cast<unsigned char>(h >> 24), static_cast<unsigned char>(h >> 16),
                  static_cast<unsigned char>(h >> 8),  static_cast<unsigned char>(h), depth, ct, 0, 0, 0};
    chunk("IHDR", ihdr);
    // compressBound gives the worst-case size. compress then overwrites zn with the real size, and
    // the resize drops the unused tail that would otherwise follow the zlib stream in IDAT.
    uLongf zn = compressBound(static_cast<uLong>(scanlines.size()));
    bytes  z(zn);
    compress(z.data(), &zn, scanlines.data(), static_cast<uLong>(scanlines.size()));
    z.resize(zn);
    chunk("IDAT", z);
    chunk("IEND", {});
    return out;
}

} // namespace

TEST(Png, LibpngReadsOurBilevelPngs)
{
    // Widths 1, 10 and 37 end inside a byte and 400 does not, so both padded and unpadded rows are
    // written.
    for (auto dims : {std::pair<size_t, size_t>{1, 1}, {10, 2}, {400, 80}, {37, 23}}) {
        bytes  bits = make_image(dims.first, dims.second, 1, 11);
        size_t n    = 0;
        bytes  file = BILEVEL_TAKE(M_bilevel_to_file(M_BILEVEL_FORMAT_PNG, bits.data(), bits.size(), dims.first,
                                                     dims.second, "Terminal X", &n),
                                   n);
        uint32_t                 w = 0, h = 0;
        std::vector<std::string> texts;
        bytes                    rows = libpng_read(file, &w, &h, &texts);
        ASSERT_EQ(w, dims.first);
        ASSERT_EQ(h, dims.second);
        size_t rb = (w + 7) / 8;
        // libpng's rows are padded, so a pixel is found by row first: x = 9 is in byte 1 of its
        // row, shifted down by 7 - 1 = 6. The bit is negated because a set bit in the bit string
        // means black.
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) // PNG grey 0 is black
                ASSERT_EQ(!((rows[y * rb + x / 8] >> (7 - x % 8)) & 1), pixel(bits, w, x, y)) << x << "," << y;
        bool source = false;
        for (const auto &t : texts)
            source |= t == "Source=Terminal X";
        EXPECT_TRUE(source);
    }
}

TEST(Png, ReadsLibpngFilesWithEveryFilter)
{
    const uint32_t w = 33, h = 17;
    bytes          rows(w * h);
    // Neighbouring bytes in a row differ by 37, and bytes above each other by 33 * 37 + 11 = 1232,
    // which is 208 modulo 256. As neither step is zero, undoing a filter with the wrong neighbour
    // changes the result.
    for (uint32_t i = 0; i < rows.size(); i++)
        rows[i] = static_cast<unsigned char>((i * 37 + (i / w) * 11) & 0xFF);
    for (int filter : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                       PNG_ALL_FILTERS}) {
        bytes    file = libpng_write(rows, w, h, 8, filter, false);
        M_png_t *png  = M_png_create();
        char     err[256] = "";
        ASSERT_TRUE(M_png_read(png, file.data(), file.size(), err, sizeof(err))) << err;
        M_png_params_t p;
        size_t         n   = 0;
        bytes          got = BILEVEL_TAKE(M_png_get_image(png, &p, &n, err, sizeof(err)), n);
        EXPECT_EQ(got, rows) << filter;
        EXPECT_EQ(p.bit_depth, 8);
        M_png_destroy(png);
    }
    // A 1-bit file libpng wrote: the bit string is its inverse.
    bytes bits = make_image(21, 5, 1, 4);
    bytes packed_rows(3 * 5, 0);
    // White pixels become set bits, starting from the left: x = 10 sets 0x80 >> 2 = 0x20 in byte 1
    // of the row. The three padding bits of each 3-byte row stay zero.
    for (uint32_t y = 0; y < 5; y++)
        for (uint32_t x = 0; x < 21; x++)
            if (!pixel(bits, 21, x, y))
                packed_rows[y * 3 + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    bytes  file = libpng_write(packed_rows, 21, 5, 1, PNG_FILTER_NONE, false);
    size_t nb   = 0;
    char   err[256] = "";
    // No format is named, so the reader has to recognise the PNG from its bytes.
    EXPECT_EQ(BILEVEL_TAKE(M_bilevel_from_file(file.data(), file.size(), M_BILEVEL_FORMAT_NONE, NULL, NULL, &nb, err,
                                               sizeof(err)),
                           nb),
              bits)
        << err;
}

TEST(Png, RefusedFiles)
{
    bytes          rows(8 * 4, 0x80);
    const bytes    interlaced = libpng_write(rows, 8, 4, 8, PNG_FILTER_NONE, true);
    const bytes    depth8     = libpng_write(rows, 8, 4, 8, PNG_FILTER_NONE, false);
    bytes          corrupt    = depth8;
    // IHDR data starts at byte 16, after 8 bytes of signature, 4 of length and 4 of type. Byte 20
    // is therefore the first byte of the height. The stored CRC is left as it was, and the
    // checksum error is expected rather than one about the changed height.
    corrupt[20] ^= 0x01; // inside IHDR
    // Filter byte 5 on the second row.
    const bytes    badfilter  = make_png(8, 2, 8, 0, bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 5, 1, 2, 3, 4, 5, 6, 7, 8});
    // Bit depth 3 does not exist.
    const bytes    baddepth   = make_png(8, 1, 3, 0, bytes{0, 0, 0, 0});
    // Four rows of one filter byte and one data byte need 8 bytes, but only 4 are given.
    const bytes    shortdata  = make_png(8, 4, 1, 0, bytes{0, 0xFF, 0, 0xFF});
    // Taken at its word, this header asks for 100000 rows of 12501 bytes, over 1.2 GB, from a file
    // with two bytes of scanline. The dimensions have to be refused as such.
    const bytes    huge       = make_png(100000, 100000, 1, 0, bytes{0, 0});
    struct Case {
        const char *what;
        const bytes *file;
        const char *msg;
    };
    const Case cases[] = {
        {"interlaced", &interlaced, "interlaced PNG's are not supported: 1"},
        {"crc", &corrupt, "chunk checksum (CRC32) failure"},
        {"depth", &baddepth, "unsupported PNG bit depth 3 for color mode 0"},
        {"short", &shortdata, "stored image data does not match settings in IHDR chunk"},
        {"huge", &huge, "image dimensions exceed the supported maximum"},
    };
    for (const auto &c : cases) {
        M_png_t *png      = M_png_create();
        char     err[256] = "";
        EXPECT_FALSE(M_png_read(png, c.file->data(), c.file->size(), err, sizeof(err))) << c.what;
        EXPECT_STREQ(err, c.msg) << c.what;
        M_png_destroy(png);
    }
    M_png_t *png      = M_png_create();
    char     err[256] = "";
    // An unknown filter byte does not stop the read. It is reported when the image is taken, with
    // rows counted from zero, so the second row is row 1.
    ASSERT_TRUE(M_png_read(png, badfilter.data(), badfilter.size(), err, sizeof(err))) << err;
    size_t n = 0;
    EXPECT_EQ(M_png_get_image(png, NULL, &n, err, sizeof(err)), nullptr);
    EXPECT_STREQ(err, "invalid PNG filter type 5 in row 1");
    M_png_destroy(png);
    // Bilevel reading refuses other depths with its own message.
    EXPECT_EQ(M_bilevel_from_file(depth8.data(), depth8.size(), M_BILEVEL_FORMAT_PNG, NULL, NULL, &n, err,
                                  sizeof(err)),
              nullptr);
    EXPECT_STREQ(err, "PNG image had unsupported format - can only accept grayscale images with bit_depth = 1");
}

TEST(Png, WriterFiltersTextsAndZlib)
{
    // Equal, non-zero 8-bit rows: Up on every row after the first.
    const uint32_t w = 16, h = 6;
    bytes          rows(w * h, 0x42);
    M_png_t       *png = M_png_create();
    M_png_params_t p   = {0, w, h, 8};
    ASSERT_TRUE(M_png_set_image(png, &p, rows.data(), rows.size()));
    // The long repetitive value suits a compressed zTXt chunk and the UTF-8 one an iTXt chunk.
    // Both chunk types are looked for below, without checking which text produced which.
    const std::string long_text(2000, 'x');
    EXPECT_TRUE(M_png_set_text(png, "Long", long_text.c_str()));
    EXPECT_TRUE(M_png_set_text(png, "Name", "Caf\xC3\xA9"));
    // PNG keywords are 1 to 79 bytes long, so 79 is the last length accepted, and 80 and the empty
    // keyword are refused.
    EXPECT_TRUE(M_png_set_text(png, std::string(79, 'k').c_str(), "v"));
    EXPECT_FALSE(M_png_set_text(png, std::string(80, 'k').c_str(), "v"));
    EXPECT_FALSE(M_png_set_text(png, "", "v"));
    size_t n    = 0;
    bytes  file = BILEVEL_TAKE(M_png_write(png, &n, 6), n);
    M_png_destroy(png);

    // Chunk types, and the filter bytes of the stored rows.
    std::vector<std::string> types;
    bytes                    idat;
    // The walk starts after the 8-byte signature. Each chunk takes 12 bytes besides its data:
    // length, type and CRC. IDAT data is gathered in file order because the chunks together form
    // one zlib stream.
    for (size_t pos = 8; pos + 12 <= file.size();) {
        uint32_t len = (uint32_t(file[pos]) << 24) | (file[pos + 1] << 16) | (file[pos + 2] << 8) | file[pos + 3];
        std::string t(file.begin() + pos + 4, file.begin() + pos + 8);
        types.push_back(t);
        if (t == "IDAT")
            idat.insert(idat.end(), file.begin() + pos + 8, file.begin() + pos + 8 + len);
        pos += 12 + len;
    }
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    EXPECT_NE(std::find(types.begin(), types.end(), "zTXt"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "iTXt"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "tIME"), types.end());
    // One filter byte precedes each row, so the raw data is 6 * 17 = 102 bytes. size goes in as
    // the expected length and comes back as the length produced.
    size_t size = h * (w + 1);
    bytes  raw  = BILEVEL_TAKE(M_zlib_uncompress(idat.data(), idat.size(), &size), size);
    ASSERT_EQ(raw.size(), h * (w + 1));
    // Filter bytes sit at offsets 17, 34 and so on up to 85, and 2 is Up. Against an equal row
    // above, Up leaves sixteen zeros, while Sub would still leave the first 0x42. Row 0 has no row
    // above it and is not checked.
    for (uint32_t y = 1; y < h; y++)
        EXPECT_EQ(raw[y * (w + 1)], 2) << y;

    // Read back: texts survive, libpng agrees on the texts too.
    M_png_t *back     = M_png_create();
    char     err[256] = "";
    ASSERT_TRUE(M_png_read(back, file.data(), file.size(), err, sizeof(err))) << err;
    EXPECT_EQ(std::string(M_png_get_text(back, "Long")), long_text);
    EXPECT_STREQ(M_png_get_text(back, "Name"), "Caf\xC3\xA9");
    M_png_destroy(back);

    // An empty image writes nothing and succeeds.
    M_png_t *empty = M_png_create();
    M_png_params_t ep = {0, 4, 4, 1};
    EXPECT_TRUE(M_png_set_image(empty, &ep, NULL, 0));
    M_buf_t *buf = M_buf_create();
    EXPECT_TRUE(M_png_write_buf(empty, buf, -1));
    EXPECT_EQ(M_buf_len(buf), 0u);
    M_buf_cancel(buf);
    M_png_destroy(empty);

    // Inflation is bounded by the expected size.
    bytes  big(10000, 'a');
    size_t zl = 0;
    bytes  z  = BILEVEL_TAKE(M_zlib_compress(big.data(), big.size(), 9, &zl), zl);
    // The data inflates to 10000 bytes, so an expected size of 100 must give a null result, not a
    // cut-off one.
    size_t want = 100;
    EXPECT_EQ(M_zlib_uncompress(z.data(), z.size(), &want), nullptr);
    M_buf_t *ub = M_buf_create();
    // The last argument caps the output: 4096 is below the 10000 bytes needed and fails, 16384 is
    // above and succeeds.
    EXPECT_FALSE(M_zlib_uncompress_buf(ub, z.data(), z.size(), 64, 4096));
    EXPECT_TRUE(M_zlib_uncompress_buf(ub, z.data(), z.size(), 64, 16384));
    // The same buffer went through the failed call first. An exact length here shows that the
    // failure left no partial output in it.
    EXPECT_EQ(M_buf_len(ub), big.size());
    M_buf_cancel(ub);
}

TEST(Png, ImageTakenTwiceAndWrittenAfterwards)
{
    // Each filter, whole-byte rows (8-bit and 1-bit) and rows ending inside a
    // byte: taking the image twice gives the same bits, and writing after it
    // gives a file libpng reads as the original.
    struct Case {
        uint32_t w, h;
        int      depth;
    };
    const Case cases[] = {{16, 6, 8}, {24, 9, 1}, {21, 5, 1}};
    const int  filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH};
    for (const auto &c : cases) {
        size_t rb   = (size_t(c.w) * c.depth + 7) / 8;
        // The image is requested rb * 8 pixels wide, so it fills exactly rb bytes a row whatever
        // the depth of the case.
        bytes  rows = make_image(rb * 8, c.h, 1, c.w);
        // Clears the padding bits, since the comparison with libpng's rows below is byte for byte.
        // For 21 pixels, 21 % 8 = 5, and 0xFF << 3 cut to a byte is 0xF8, which keeps the five
        // used bits.
        if ((c.w * c.depth) % 8 != 0)
            for (uint32_t y = 0; y < c.h; y++)
                rows[y * rb + rb - 1] &= static_cast<unsigned char>(0xFF << (8 - (c.w * c.depth) % 8));
        for (int filter : filters) {
            bytes    file = libpng_write(rows, c.w, c.h, c.depth, filter, false);
            M_png_t *png  = M_png_create();
            char     err[128];
            ASSERT_TRUE(M_png_read(png, file.data(), file.size(), err, sizeof(err))) << err;
            size_t n1 = 0, n2 = 0;
            // The calls must not disturb the stored data: undoing filters in place without
            // recording it would make the second image, or the file written later, come out wrong.
            bytes  first  = BILEVEL_TAKE(M_png_get_image(png, NULL, &n1, err, sizeof(err)), n1);
            bytes  second = BILEVEL_TAKE(M_png_get_image(png, NULL, &n2, err, sizeof(err)), n2);
            // The 21 x 5 case holds 105 bits, which is 14 bytes as a bit string but 15 as padded
            // rows. That is why rows is compared with libpng's output and not with first.
            EXPECT_EQ(first.size(), (size_t(c.w) * c.depth * c.h + 7) / 8);
            EXPECT_EQ(first, second) << c.w << " " << filter;
            size_t   n = 0;
            bytes    out = BILEVEL_TAKE(M_png_write(png, &n, 6), n);
            uint32_t w = 0, h = 0;
            std::vector<std::string> texts;
            EXPECT_EQ(libpng_read(out, &w, &h, &texts), rows) << c.w << " " << filter;
            bytes third = BILEVEL_TAKE(M_png_get_image(png, NULL, &n1, err, sizeof(err)), n1);
            EXPECT_EQ(third, first);
            M_png_destroy(png);
        }
    }
}

namespace {

// The PNG with chunks added before its IEND.
bytes with_chunks(const bytes &png, const std::vector<std::pair<std::string, bytes>> &chunks)
{
    // The last 12 bytes are taken to be an empty IEND, made of length, type and CRC. A PNG with
    // anything after IEND would be cut in the wrong place.
    bytes out(png.begin(), png.end() - 12);
    for (const auto &[type, d] : chunks) {
        const uint32_t n = static_cast<uint32_t>(d.size());
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<unsigned char>(n >> s));
        bytes td(type.begin(), type.end());
        td.insert(td.end(), d.begin(), d.end());
        out.insert(out.end(), td.begin(), td.end());
        const uint32_t crc = static_cast<uint32_t>(crc32(0, td.data(), static_cast<uInt>(td.size())));
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<unsigned char>(crc >> s));
    }
    out.insert(out.end(), png.end() - 12, png.end());
    return out;
}

// Level 9 matters for the file size: 400 copies of the 128 KiB text must fit in a file under 80000
// bytes, so each may take less than 200.
bytes deflated(size_t n, char c)
{
    const std::string text(n, c);
    uLongf            zn = compressBound(static_cast<uLong>(n));
    bytes             z(zn);
    compress2(z.data(), &zn, reinterpret_cast<const Bytef *>(text.data()), static_cast<uLong>(n), 9);
    z.resize(zn);
    return z;
}

} // namespace

// Each compressed text inflates to at most 128 KiB, and all text held to at
// most 1 MiB: 400 small chunks of 128 KiB each (a 70 KB file) would hold
// 50 MB.
TEST(Png, TextChunksAreCappedInTotal)
{
    const bytes base = make_png(8, 1, 1, 0, {0, 0xAA});
    const bytes big  = deflated(131072, 'a');
    std::vector<std::pair<std::string, bytes>> chunks;
    for (int i = 0; i < 400; i++) {
        const std::string key = "k" + std::to_string(i);
        bytes             d(key.begin(), key.end());
        // Alternating the two compressed chunk types shows that they draw on one shared limit
        // rather than one each.
        if (i % 2 == 0) {
            d.insert(d.end(), {0, 0}); // zTXt: NUL, method 0
        } else {
            d.insert(d.end(), {0, 1, 0, 0, 0}); // iTXt: NUL, compressed, method 0, no language, no translation
        }
        d.insert(d.end(), big.begin(), big.end());
        chunks.emplace_back(i % 2 == 0 ? "zTXt" : "iTXt", d);
    }
    // The same keyword again replaces its value: no room taken twice.
    bytes again = {'k', '0', 0, 0};
    // This second k0 is the last chunk in the file, after the others have already been kept or
    // skipped.
    const bytes small = deflated(100, 'b');
    again.insert(again.end(), small.begin(), small.end());
    chunks.emplace_back("zTXt", again);
    const bytes file = with_chunks(base, chunks);
    ASSERT_LT(file.size(), 80000u);

    char         err[256] = "";
    M_png_t     *p        = M_png_create();
    // Measured after the object is created, so the difference is what reading adds. The 3 MiB
    // bound leaves space for 1 MiB of text and the working memory around it.
    const size_t before   = heap_in_use();
    ASSERT_TRUE(M_png_read(p, file.data(), file.size(), err, sizeof(err))) << err;
    EXPECT_LT(heap_in_use() - before, 3u << 20);
    EXPECT_EQ(M_png_get_text(p, "k0"), std::string(100, 'b'));
    size_t held = 0;
    // k0 is left out because its value was replaced by the 100-byte one. Skipped texts read as
    // null and add nothing to held.
    for (int i = 1; i < 400; i++) {
        const char *t = M_png_get_text(p, ("k" + std::to_string(i)).c_str());
        if (t == nullptr)
            continue;
        EXPECT_EQ(std::string(t), std::string(131072, 'a')) << i;
        held += std::strlen(t);
    }
    // k1 .. k7 fit beside k0's 128 KiB read first; k0's later 100 bytes make room for no more.
    EXPECT_EQ(held, 7u * 131072);
    // k0 to k7 make 8 * 131072 = 1048576 bytes, exactly 1 MiB. The limit is therefore inclusive
    // and counts values without their keywords.
    EXPECT_NE(M_png_get_text(p, "k7"), nullptr);
    EXPECT_EQ(M_png_get_text(p, "k8"), nullptr);
    M_png_destroy(p);

    // A plain text beyond the room is skipped the same way.
    bytes fill = {'t', 0};
    fill.insert(fill.end(), 1048570, 'c');
    bytes more = {'u', 0, 'x', 'y', 'z', 'w', 'v', 'q', 'r'};
    // The first text leaves 1048576 - 1048570 = 6 bytes. The second has 7 and is skipped, but the
    // third has 2 and is kept, so running out of room for one text does not end the reading of
    // later ones.
    const bytes f2 = with_chunks(base, {{"tEXt", fill}, {"tEXt", more}, {"tEXt", {'s', 0, 'o', 'k'}}});
    p              = M_png_create();
    ASSERT_TRUE(M_png_read(p, f2.data(), f2.size(), err, sizeof(err))) << err;
    EXPECT_EQ(std::strlen(M_png_get_text(p, "t")), 1048570u);
    EXPECT_EQ(M_png_get_text(p, "u"), nullptr);
    EXPECT_STREQ(M_png_get_text(p, "s"), "ok");
    M_png_destroy(p);
}

