// Bilevel bit strings and their file forms: PBM, PNG (1-bit greyscale) and
// TIFF (CCITT Group 4), with detection of a file's form.
#include <zorvane/bilevel.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>

#include "quarnix/base/internal/m_cxx.hpp"

#include <cstring>

using quarnix::m_owned;

namespace {

// Callers may pass no buffer or a zero size; the message is then dropped, so no call site needs
// its own test.
void set_err(char *err, size_t errlen, const char *msg)
{
    if (err != NULL && errlen > 0)
        M_str_cpy(err, errlen, msg);
}

// Rows are not padded: each one starts at the bit after the last one's end. 10 x 3 pixels are 30
// bits and take 4 bytes, where padded rows would take 6. The product must fit size_t, so sizes
// from outside need checking before this is called.
size_t packed_len(size_t width, size_t height) { return (width * height + 7) / 8; }

// Copies nbits bits from src (bit offset so) to dst (bit offset dof).
void copy_bits(unsigned char *dst, size_t dof, const unsigned char *src, size_t so, size_t nbits)
{
    // When both offsets are on a byte boundary the whole bytes are copied at once, and at most 7
    // bits are left for the loop. For 20 bits, 2 bytes are copied, the offsets advance by 16 and 4
    // bits remain.
    if ((dof & 7) == 0 && (so & 7) == 0) {
        std::memcpy(dst + dof / 8, src + so / 8, nbits / 8);
        dof += nbits & ~static_cast<size_t>(7);
        so += nbits & ~static_cast<size_t>(7);
        nbits &= 7;
    }
    for (size_t i = 0; i < nbits; i++) {
        // Bits count from the top of each byte: offset 10 is byte 1, mask 0x20. A 0 is written as
        // well as a 1, so dst needs no clearing beforehand, and its bits outside the range keep
        // their value.
        size_t   s = so + i, d = dof + i;
        unsigned b = (src[s >> 3] >> (7 - (s & 7))) & 1;
        if (b)
            dst[d >> 3] |= static_cast<unsigned char>(0x80 >> (d & 7));
        else
            dst[d >> 3] &= static_cast<unsigned char>(~(0x80 >> (d & 7)));
    }
}

/* ---- PBM ---------------------------------------------------------------- */

void write_pbm(M_buf_t *buf, const unsigned char *bits, size_t width, size_t height)
{
    // An image of 16 x 2 gets the header "P4 16 2" and a newline; the pixel bytes follow directly.
    M_buf_add_str(buf, "P4 ");
    M_buf_add_uint(buf, width);
    M_buf_add_char(buf, ' ');
    M_buf_add_uint(buf, height);
    M_buf_add_char(buf, '\n');
    // At a width divisible by 8, padded and unpadded rows are the same bytes, so the bit string
    // can go out as it is.
    if ((width & 7) == 0) {
        M_buf_add_bytes(buf, bits, packed_len(width, height));
        return;
    }
    // PBM pads each row to whole bytes, so other widths are written row by row. At width 10 the
    // second row is taken from bit 10 and becomes 2 bytes, the last 6 bits being padding.
    size_t         rowbytes = (width + 7) / 8;
    unsigned char *row      = static_cast<unsigned char *>(M_malloc(rowbytes));
    for (size_t r = 0; r < height; r++) {
        // copy_bits writes only width bits and M_malloc doesn't clear memory, so without this the
        // padding would be random.
        std::memset(row, 0, rowbytes);
        copy_bits(row, 0, bits, r * width, width);
        M_buf_add_bytes(buf, row, rowbytes);
    }
    M_free(row);
}

// Parses the header; *hdr_len the bytes it took.
bool pbm_header(const unsigned char *d, size_t len, size_t *w, size_t *h, size_t *hdr_len, bool *too_big)
{
    *too_big = false;
    if (len < 2 || (d[0] != 'P' && d[0] != 'p') || d[1] != '4')
        return false;
    size_t pos    = 2;
    // Skips white space, then reads digits; false means there were none. A '#' comment is not
    // understood and so fails the header.
    auto   number = [&](size_t *out) {
        while (pos < len && M_chr_isspace(static_cast<char>(d[pos])))
            pos++;
        size_t start = pos;
        size_t v     = 0;
        while (pos < len && d[pos] >= '0' && d[pos] <= '9') {
            // Once v is above the sum of both limits, further digits only set the flag, so v can't
            // wrap round to a small, plausible size. A value slightly over a limit may pass here
            // unflagged; M_bilevel_size_ok catches it.
            if (v > M_BILEVEL_MAX_WIDTH + M_BILEVEL_MAX_HEIGHT)
                *too_big = true; // keep reading, but never wrap
            else
                v = v * 10 + static_cast<size_t>(d[pos] - '0');
            pos++;
        }
        *out = v;
        return pos > start;
    };
    if (!number(w) || !number(h) || pos >= len)
        return false;
    // Exactly one byte is skipped, since the first pixel byte may itself have the value of a
    // white-space character.
    pos++; // the single separator
    *hdr_len = pos;
    return true;
}

unsigned char *read_pbm(const unsigned char *d, size_t len, size_t *w, size_t *h, size_t *outlen, char *err,
                        size_t errlen)
{
    size_t hdr = 0;
    bool   too_big;
    if (!pbm_header(d, len, w, h, &hdr, &too_big)) {
        set_err(err, errlen, "failed to parse PBM header");
        return NULL;
    }
    // Tested before the size limit so that an empty image gets its own message; M_bilevel_size_ok
    // would refuse it as well.
    if (*w == 0 || *h == 0) {
        set_err(err, errlen, "image was empty (zero width or height)");
        return NULL;
    }
    if (too_big || !M_bilevel_size_ok(*w, *h)) {
        set_err(err, errlen, "image dimensions exceed the supported maximum");
        return NULL;
    }
    size_t rowbytes = (*w + 7) / 8;
    size_t need     = *h * rowbytes;
    // The subtraction can't go below zero: the header parser succeeds only with a separator inside
    // the data, so hdr is at most len. Data behind the last row is tolerated.
    if (len - hdr < need) {
        set_err(err, errlen, "image dimensions in PBM header do not match file size");
        return NULL;
    }
    const unsigned char *data = d + hdr;
    // Rows without padding bits need no repacking. Bytes behind the image are included, so outlen
    // may exceed packed_len: 16 x 2 followed by five bytes gives 5, not 4.
    if ((*w & 7) == 0) {
        // All remaining bytes form the bit string.
        *outlen = len - hdr;
        return static_cast<unsigned char *>(M_memdup(data, len - hdr));
    }
    // Here the padding of each row is dropped and the rows are joined. The memory starts as zero,
    // which leaves the unused bits of the last byte 0.
    unsigned char *out = static_cast<unsigned char *>(M_malloc_zero(packed_len(*w, *h)));
    for (size_t r = 0; r < *h; r++)
        copy_bits(out, r * *w, data + r * rowbytes, 0, *w);
    *outlen = packed_len(*w, *h);
    return out;
}

/* ---- TIFF --------------------------------------------------------------- */

char *time_str(const char *fmt, bool utc, M_time_t when)
{
    // The caller owns the returned string. TIFF stamps are made in UTC because their format has no
    // zone; PNG stamps are local time with the offset written out.
    M_time_tm_t tm;
    std::memset(&tm, 0, sizeof(tm));
    if (utc)
        M_time_togm(when, &tm);
    else
        M_time_tolocal(when, &tm, NULL);
    return M_time_to_str(fmt, &tm);
}

// Metadata carried through a conversion.
struct meta {
    // Owned by this struct and freed in its destructor. Copying a meta would free the same string
    // twice, so it is passed by pointer.
    char    *description = NULL;
    M_time_t when        = 0;
    ~meta() { M_free(description); }
};

M_time_t parse_time(const char *s, const char *fmt, bool utc)
{
    M_time_tm_t tm;
    std::memset(&tm, 0, sizeof(tm));
    // The whole string has to match the format. A missing, malformed or overlong stamp gives the
    // current time, so a bad date never stops a conversion.
    const char *end = (s == NULL) ? NULL : M_time_parsefmt(s, fmt, &tm);
    if (end == NULL || *end != '\0')
        return M_time();
    /* M_time_fromgm rewrites tm as UTC: take the parsed offset first. */
    const int64_t offset = tm.gmtoff;
    M_time_t      t      = M_time_fromgm(&tm);
    // The fields were read as if they were UTC, so the zone offset still has to come off: 12:00
    // with +0200 is 12:00 minus 7200 seconds, 10:00 UTC.
    return utc ? t : t - offset;
}

bool write_tiff(M_buf_t *buf, const unsigned char *bits, size_t width, size_t height, const char *description,
                M_time_t when)
{
    size_t         clen = 0;
    // false tells the coder that rows follow each other without padding, as in the bit string;
    // optimize_tiff passes true for its padded rows.
    unsigned char *code = M_fax4_compress(bits, width, height, false, &clen);
    if (code == NULL)
        return false;
    M_tiff_t *tiff = M_tiff_create();
    size_t    idx  = M_tiff_add_image(tiff, code, clen);
    M_free(code);
    // Compression 4 is Group 4, and 256 and 257 are width and height. read_tiff fails if one of
    // these three is absent.
    M_tiff_add_tag_uint(tiff, idx, 259, M_TIFF_TYPE_SHORT, 4);
    M_tiff_add_tag_uint(tiff, idx, 256, M_TIFF_TYPE_LONG, width);
    M_tiff_add_tag_uint(tiff, idx, 257, M_TIFF_TYPE_LONG, height);
    // Photometric 0 means that a 0 bit is white, which is the sense of the bit string, so nothing
    // is inverted here, unlike in write_png.
    M_tiff_add_tag_uint(tiff, idx, 262, M_TIFF_TYPE_SHORT, 0);
    m_owned<char> stamp(time_str("%Y:%m:%d %H:%M:%S", true, when));
    M_tiff_add_tag_str(tiff, idx, 306, stamp.get());
    if (!M_str_isempty(description))
        M_tiff_add_tag_str(tiff, idx, 270, description);
    M_tiff_add_tag_rational(tiff, idx, 282, 100, 1);
    M_tiff_add_tag_rational(tiff, idx, 283, 100, 1);
    bool ok = M_tiff_write_buf(tiff, buf, NULL, 0);
    M_tiff_destroy(tiff);
    return ok;
}

// read_tiff takes false to mean that the tag is absent, and then fails or falls back on a default.
// v counts only after true, which is why callers test the result first.
bool tag_uint(const M_tiff_t *tiff, size_t idx, uint16_t num, uint64_t *v)
{
    return M_tiff_tag_get_uint(M_tiff_find_tag(tiff, idx, num), 0, v);
}

unsigned char *read_tiff(const unsigned char *d, size_t len, size_t *w, size_t *h, char *err, size_t errlen,
                         meta *md = NULL)
{
    char      msg[128];
    M_tiff_t *tiff = M_tiff_create();
    if (!M_tiff_read(tiff, d, len, err, errlen)) {
        M_tiff_destroy(tiff);
        return NULL;
    }
    size_t idx = 0;
    size_t n   = M_tiff_num_images(tiff);
    // Images without data are passed over; the first one that has any is read, and later images in
    // the file are ignored.
    while (idx < n) {
        size_t l = 0;
        M_tiff_get_image(tiff, idx, &l);
        if (l > 0)
            break;
        idx++;
    }
    // Destroys the TIFF on the way out, so each failure is a single return. Whatever else has been
    // allocated by then must be freed before calling it.
    auto fail = [&](const char *m) -> unsigned char * {
        set_err(err, errlen, m);
        M_tiff_destroy(tiff);
        return NULL;
    };
    if (idx >= n)
        return fail("TIFF file contained no images");
    uint64_t width = 0, height = 0, comp = 0, v = 0;
    if (!tag_uint(tiff, idx, 256, &width))
        return fail("TIFF ImageWidth tag was missing");
    if (!tag_uint(tiff, idx, 257, &height))
        return fail("TIFF ImageLength tag was missing");
    if (width == 0 || height == 0)
        return fail("TIFF image was empty (zero width or height)");
    if (!tag_uint(tiff, idx, 259, &comp))
        return fail("TIFF Compression tag was missing");
    // This must come before the strip and buffer sizes below are worked out, since they multiply
    // these 64-bit values taken from the file.
    if (!M_bilevel_size_ok(width, height))
        return fail("image dimensions exceed the supported maximum");
    // 4 is Group 4 and 8 is Deflate; the strip loop treats all that isn't 4 as Deflate, so a new
    // method needs its own branch there.
    if (comp != 4 && comp != 8) {
        M_snprintf(msg, sizeof(msg), "image uses unsupported TIFF compression method: %u", static_cast<unsigned>(comp));
        return fail(msg);
    }
    // What this reader cannot interpret is refused rather than misread.
    uint64_t photometric = 0;
    // Without the tag the image is taken as 0, white is zero.
    if (tag_uint(tiff, idx, 262, &v))
        photometric = v;
    if (photometric > 1)
        return fail("unsupported TIFF PhotometricInterpretation: only bilevel images can be read");
    // Tags 258 and 277 are bits per sample and samples per pixel. If absent they count as 1, so
    // only a differing value is refused.
    if ((tag_uint(tiff, idx, 258, &v) && v != 1) || (tag_uint(tiff, idx, 277, &v) && v != 1))
        return fail("unsupported TIFF image: only 1 bit per pixel with one sample can be read");
    // Only order 1, highest bit first, fits the way copy_bits numbers the bits.
    if (tag_uint(tiff, idx, 266, &v) && v != 1)
        return fail("unsupported TIFF FillOrder");
    if (comp == 8 && tag_uint(tiff, idx, 317, &v) && v != 1)
        return fail("unsupported TIFF Predictor");
    // A missing, zero or too large rows-per-strip value means one strip for the whole image. With
    // 100 rows and 40 per strip, need is 139 / 40 = 3.
    uint64_t rps = height;
    if (tag_uint(tiff, idx, 278, &v) && v > 0 && v < height)
        rps = v;
    size_t nstrips = M_tiff_num_strips(tiff, idx);
    size_t need    = static_cast<size_t>((height + rps - 1) / rps);
    // Too few strips would leave rows blank, so that is an error; surplus strips are ignored.
    if (nstrips < need)
        return fail("TIFF image has fewer strips than its rows need");

    size_t               dlen = 0;
    const unsigned char *data = M_tiff_get_image(tiff, idx, &dlen);
    size_t               rowbytes = static_cast<size_t>((width + 7) / 8);
    unsigned char       *out      = static_cast<unsigned char *>(M_malloc_zero(packed_len(width, height)));
    for (size_t s = 0; s < need; s++) {
        size_t off = 0, slen = 0;
        M_tiff_get_strip(tiff, idx, s, &off, &slen);
        // The last strip may be shorter: with 100 rows in strips of 40 they hold 40, 40 and 20.
        size_t         rows = static_cast<size_t>((s + 1) * rps <= height ? rps : height - s * rps);
        unsigned char *part = NULL;
        if (comp == 4) {
            part = M_fax4_uncompress(data + off, slen, width, rows, false);
        } else {
            // Rows are padded to whole bytes; inflation stops at their size.
            size_t size = rowbytes * rows;
            // size goes in as the expected length and comes back as the actual one. A strip that
            // inflates to less counts as failed, since its missing rows would be read from beyond
            // the data.
            part        = M_zlib_uncompress(data + off, slen, &size);
            if (part != NULL && size != rowbytes * rows) {
                M_free(part);
                part = NULL;
            }
            if (part != NULL) {
                // Deflate rows come padded, so they are joined here. After this both methods leave
                // part in the same unpadded form.
                unsigned char *packed = static_cast<unsigned char *>(M_malloc_zero(packed_len(width, rows)));
                for (size_t r = 0; r < rows; r++)
                    copy_bits(packed, r * width, part + r * rowbytes, 0, width);
                M_free(part);
                part = packed;
            }
        }
        if (part == NULL) {
            // fail releases only the TIFF, so out has to be freed first.
            M_free(out);
            M_snprintf(msg, sizeof(msg), "%s uncompress failed", M_tiff_compress_to_string(static_cast<uint32_t>(comp)));
            return fail(msg);
        }
        // A strip may start inside a byte: at width 10 with 3 rows per strip, the second begins at
        // bit 30. That is why strips are joined by bits and not by memcpy.
        copy_bits(out, static_cast<size_t>(s * rps * width), part, 0, static_cast<size_t>(rows * width));
        M_free(part);
    }
    size_t total = packed_len(width, height);
    if (photometric == 1) {
        // Black is zero: turn into the bit string's sense, keeping the unused bits 0.
        for (size_t i = 0; i < total; i++)
            out[i] = static_cast<unsigned char>(~out[i]);
        // Inverting turned the unused bits to 1. With 30 bits, 6 are used in the last byte and the
        // mask is 0xFC.
        size_t bits = static_cast<size_t>(width * height);
        if (bits & 7)
            out[total - 1] &= static_cast<unsigned char>(0xFF << (8 - (bits & 7)));
    }
    *w = static_cast<size_t>(width);
    *h = static_cast<size_t>(height);
    // Filled only once the image has been decoded. The description is duplicated because the TIFF
    // is destroyed just below, and it stays NULL if empty, so the caller can use its default.
    if (md != NULL) {
        const char *desc = M_tiff_tag_get_str(M_tiff_find_tag(tiff, idx, 270));
        if (!M_str_isempty(desc))
            md->description = M_strdup(desc);
        md->when = parse_time(M_tiff_tag_get_str(M_tiff_find_tag(tiff, idx, 306)), "%Y:%m:%d %H:%M:%S", true);
    }
    M_tiff_destroy(tiff);
    return out;
}

/* ---- PNG ---------------------------------------------------------------- */

bool write_png(M_buf_t *buf, const unsigned char *bits, size_t nbytes, size_t width, size_t height,
               const char *description, M_time_t when)
{
    // The inversion goes into a copy because the bits belong to the caller. nbytes has to be the
    // packed length, as the last byte is addressed through it.
    unsigned char *inv = static_cast<unsigned char *>(M_malloc(nbytes));
    for (size_t i = 0; i < nbytes; i++)
        inv[i] = static_cast<unsigned char>(~bits[i]); // PNG grey 0 is black
    size_t totalbits = width * height;
    // The unused bits have become 1 through the inversion and are set back to 0.
    if (totalbits & 7)
        inv[nbytes - 1] &= static_cast<unsigned char>(0xFF << (8 - (totalbits & 7)));
    M_png_t       *png = M_png_create();
    M_png_params_t p   = {0, width, height, 1};
    // Failure is only remembered here, so the copy and the PNG are released on every path; writing
    // is skipped if the image was refused.
    bool           ok  = M_png_set_image(png, &p, inv, nbytes);
    M_free(inv);
    // %z records the offset of the local time, which parse_time needs to get back to the same
    // moment.
    m_owned<char> stamp(time_str("%Y-%m-%d %H:%M:%S %z", false, when));
    M_png_set_text(png, "Creation Time", stamp.get());
    if (!M_str_isempty(description))
        M_png_set_text(png, "Source", description);
    ok = ok && M_png_write_buf(png, buf, -1);
    M_png_destroy(png);
    return ok;
}

unsigned char *read_png(const unsigned char *d, size_t len, size_t *w, size_t *h, char *err, size_t errlen,
                        meta *md = NULL)
{
    M_png_t *png = M_png_create();
    if (!M_png_read(png, d, len, err, errlen)) {
        M_png_destroy(png);
        return NULL;
    }
    if (md != NULL) {
        const char *desc = M_png_get_text(png, "Source");
        if (!M_str_isempty(desc))
            md->description = M_strdup(desc);
        md->when = parse_time(M_png_get_text(png, "Creation Time"), "%Y-%m-%d %H:%M:%S %z", false);
    }
    M_png_params_t p;
    size_t         n    = 0;
    unsigned char *bits = M_png_get_image(png, &p, &n, err, errlen);
    M_png_destroy(png);
    if (p.width == 0 || p.height == 0) {
        M_free(bits);
        set_err(err, errlen, "PNG image was empty (zero width or zero height)");
        return NULL;
    }
    // The inversion below and the count of used bits hold only for one grey bit per pixel, so
    // other kinds are refused and not converted.
    if (p.color_type != 0 || p.bit_depth != 1) {
        M_free(bits);
        set_err(err, errlen, "PNG image had unsupported format - can only accept grayscale images with bit_depth = 1");
        return NULL;
    }
    if (bits == NULL)
        return NULL;
    // Undoes the inversion of write_png: PNG has 0 for black, the bit string 1.
    for (size_t i = 0; i < n; i++)
        bits[i] = static_cast<unsigned char>(~bits[i]);
    size_t totalbits = static_cast<size_t>(p.width * p.height);
    if (totalbits & 7)
        bits[n - 1] &= static_cast<unsigned char>(0xFF << (8 - (totalbits & 7)));
    *w = static_cast<size_t>(p.width);
    *h = static_cast<size_t>(p.height);
    return bits;
}

// PNG rewritten at the highest level; empty output when not smaller.
bool optimize_png(M_buf_t *buf, const unsigned char *d, size_t n, char *err, size_t errlen)
{
    M_png_t *png = M_png_create();
    if (!M_png_read(png, d, n, err, errlen)) {
        M_png_destroy(png);
        return false;
    }
    M_png_params_t p;
    size_t         len  = 0;
    unsigned char *bits = M_png_get_image(png, &p, &len, err, errlen);
    // The pixels go back in with the parameters they came with, so no particular colour type or
    // depth is demanded here, unlike in read_png.
    bool           ok   = bits != NULL && M_png_set_image(png, &p, bits, len) && M_png_write_buf(png, buf, 9);
    M_free(bits);
    M_png_destroy(png);
    if (!ok) {
        // Clearing to 0 loses nothing of the caller's, since M_bilevel_change_format_buf empties
        // the buffer before calling.
        M_buf_truncate(buf, 0);
        set_err(err, errlen, "PNG compression/write failed");
        return false;
    }
    // A result of equal or greater size is thrown away. Empty output with true tells the caller to
    // keep its input.
    if (M_buf_len(buf) >= n)
        M_buf_truncate(buf, 0);
    return true;
}

// Deflate-compressed images recompressed with Group 4; empty output when
// nothing changed.
bool optimize_tiff(M_buf_t *buf, const unsigned char *d, size_t n, char *err, size_t errlen)
{
    M_tiff_t *tiff = M_tiff_create();
    if (!M_tiff_read(tiff, d, n, err, errlen)) {
        M_tiff_destroy(tiff);
        return false;
    }
    bool changed = false;
    // An image that doesn't qualify is skipped, not treated as an error, so one file may end up
    // with recompressed and untouched images side by side.
    for (size_t i = 0; i < M_tiff_num_images(tiff); i++) {
        uint64_t comp = 0, width = 0, height = 0, rps = 0;
        size_t   dlen = 0;
        const unsigned char *data = M_tiff_get_image(tiff, i, &dlen);
        if (!tag_uint(tiff, i, 259, &comp) || comp != 8 || dlen == 0 || !tag_uint(tiff, i, 256, &width) ||
            !tag_uint(tiff, i, 257, &height) || !M_bilevel_size_ok(width, height))
            continue;
        uint64_t v = 0;
        if ((tag_uint(tiff, i, 258, &v) && v != 1) || (tag_uint(tiff, i, 277, &v) && v != 1))
            continue; // not bilevel: left as it is
        // Same rule as in read_tiff: a missing, zero or too large value means a single strip.
        rps = (tag_uint(tiff, i, 278, &v) && v > 0 && v < height) ? v : height;
        size_t rowbytes = static_cast<size_t>((width + 7) / 8);
        size_t nstrips  = static_cast<size_t>((height + rps - 1) / rps);
        if (M_tiff_num_strips(tiff, i) < nstrips)
            continue;
        // Rows keep their byte padding here, so strips can be joined with memcpy and the coder is
        // told so with true.
        unsigned char *rows = static_cast<unsigned char *>(M_malloc_zero(rowbytes * height));
        bool           good = true;
        // The first bad strip ends the loop; code then stays NULL and the image keeps its old data
        // and tags.
        for (size_t s = 0; s < nstrips && good; s++) {
            size_t off = 0, slen = 0;
            M_tiff_get_strip(tiff, i, s, &off, &slen);
            size_t         nrows = static_cast<size_t>((s + 1) * rps <= height ? rps : height - s * rps);
            size_t         size  = nrows * rowbytes;
            unsigned char *part  = M_zlib_uncompress(data + off, slen, &size);
            good                 = part != NULL && size == nrows * rowbytes;
            // Strips start on whole bytes: at width 10 a row takes 2 bytes, so with 40 rows per
            // strip the second one goes to byte 80.
            if (good)
                std::memcpy(rows + s * rps * rowbytes, part, size);
            M_free(part);
        }
        size_t         clen = 0;
        unsigned char *code = good ? M_fax4_compress(rows, width, height, true, &clen) : NULL;
        M_free(rows);
        if (code == NULL)
            continue;
        // The data and tag 259 have to change together, because a reader picks its decoder by that
        // tag.
        M_tiff_update_image(tiff, i, code, clen);
        M_free(code);
        M_tiff_add_tag_uint(tiff, i, 259, M_TIFF_TYPE_SHORT, 4);
        M_tiff_remove_tag(tiff, i, 317); // no predictor with Group 4
        changed = true;
    }
    bool ok = true;
    // If no image was recompressed, buf stays empty, the sign to keep the input. Sizes are not
    // compared here, as they are for PNG.
    if (changed)
        ok = M_tiff_write_buf(tiff, buf, err, errlen);
    M_tiff_destroy(tiff);
    return ok;
}

} // namespace

extern "C" {

bool M_bilevel_size_ok(size_t width, size_t height)
{
    // Each side is checked before the product is formed, so huge values can't wrap into an
    // acceptable pixel count. Zero on either side is refused.
    return width > 0 && height > 0 && width <= M_BILEVEL_MAX_WIDTH && height <= M_BILEVEL_MAX_HEIGHT &&
           width * height <= M_BILEVEL_MAX_PIXELS;
}

const char *M_bilevel_format_to_string(M_bilevel_format_t format)
{
    switch (format) {
        case M_BILEVEL_FORMAT_NONE:
            return "none";
        case M_BILEVEL_FORMAT_PBM:
            return "PBM";
        case M_BILEVEL_FORMAT_PNG:
            return "PNG";
        case M_BILEVEL_FORMAT_TIFF:
            return "TIFF";
    }
    return "unknown";
}

M_bilevel_format_t M_bilevel_autodetect(M_parser_t *parser)
{
    if (parser == NULL || M_parser_len(parser) == 0)
        return M_BILEVEL_FORMAT_NONE;
    if (M_png_check(parser))
        return M_BILEVEL_FORMAT_PNG;
    if (M_tiff_check(parser))
        return M_BILEVEL_FORMAT_TIFF;
    size_t w = 0, h = 0, hdr = 0;
    bool   too_big = false;
    const unsigned char *d = M_parser_peek(parser);
    size_t               n = M_parser_len(parser);
    // "P4" alone is weak evidence, so the data must also have exactly the size the header implies:
    // 16 x 2 needs 4 bytes after it. A PBM with trailing bytes is therefore not detected, though
    // read_pbm accepts it when the format is named.
    if (pbm_header(d, n, &w, &h, &hdr, &too_big) && !too_big && M_bilevel_size_ok(w, h) &&
        n - hdr == h * ((w + 7) / 8))
        return M_BILEVEL_FORMAT_PBM;
    return M_BILEVEL_FORMAT_NONE;
}

unsigned char *M_bilevel_from_file_parser(M_parser_t *parser, M_bilevel_format_t format, size_t *width,
                                          size_t *height, size_t *nbytes, char *err, size_t errlen)
{
    // Cleared before anything can fail, so the caller sees zeros with every NULL result.
    if (width != NULL)
        *width = 0;
    if (height != NULL)
        *height = 0;
    if (nbytes != NULL)
        *nbytes = 0;
    if (parser == NULL) {
        set_err(err, errlen, "unrecognized file format");
        return NULL;
    }
    // If detection finds nothing the format stays NONE and ends in the default branch below as
    // unrecognized.
    if (format == M_BILEVEL_FORMAT_NONE)
        format = M_bilevel_autodetect(parser);
    const unsigned char *d = M_parser_peek(parser);
    size_t               n = M_parser_len(parser);
    size_t               w = 0, h = 0, blen = 0;
    unsigned char       *bits = NULL;
    switch (format) {
        case M_BILEVEL_FORMAT_PBM:
            bits = read_pbm(d, n, &w, &h, &blen, err, errlen);
            break;
        case M_BILEVEL_FORMAT_PNG:
            bits = read_png(d, n, &w, &h, err, errlen);
            break;
        case M_BILEVEL_FORMAT_TIFF:
            bits = read_tiff(d, n, &w, &h, err, errlen);
            break;
        default:
            set_err(err, errlen, "unrecognized file format");
            return NULL;
    }
    if (bits == NULL)
        return NULL;
    // The input is consumed whole, and only on success, so that after a failed decode this
    // function has not taken it from the parser.
    M_parser_consume(parser, n);
    if (width != NULL)
        *width = w;
    if (height != NULL)
        *height = h;
    // Only read_pbm sets blen, and it may count trailing bytes; for PNG and TIFF it is 0 and the
    // packed length is reported.
    if (nbytes != NULL)
        *nbytes = blen != 0 ? blen : packed_len(w, h);
    return bits;
}

unsigned char *M_bilevel_from_file(const unsigned char *data, size_t len, M_bilevel_format_t format, size_t *width,
                                   size_t *height, size_t *nbytes, char *err, size_t errlen)
{
    // Repeated here because the test for empty input returns before the parser version gets to
    // clear them.
    if (width != NULL)
        *width = 0;
    if (height != NULL)
        *height = 0;
    if (nbytes != NULL)
        *nbytes = 0;
    if (data == NULL || len == 0) {
        set_err(err, errlen, "unrecognized file format");
        return NULL;
    }
    M_parser_t    *p   = M_parser_create_const(data, len, 0);
    unsigned char *out = M_bilevel_from_file_parser(p, format, width, height, nbytes, err, errlen);
    M_parser_destroy(p);
    return out;
}

bool M_bilevel_to_file_buf(M_buf_t *buf, M_bilevel_format_t format, const unsigned char *bits, size_t nbytes,
                           size_t width, size_t height, const char *description)
{
    // The size limit is tested before packed_len multiplies the sides. nbytes must match exactly:
    // 10 x 3 pixels take 4 bytes, no more and no less.
    if (buf == NULL || bits == NULL || nbytes == 0 || width == 0 || height == 0 ||
        !M_bilevel_size_ok(width, height) || nbytes != packed_len(width, height))
        return false;
    // buf may already hold data of the caller. On failure it is cut back to this length, so no
    // half-written file stays behind.
    size_t start = M_buf_len(buf);
    bool   ok    = false;
    switch (format) {
        case M_BILEVEL_FORMAT_PBM:
            write_pbm(buf, bits, width, height);
            ok = true;
            break;
        case M_BILEVEL_FORMAT_PNG:
            ok = write_png(buf, bits, nbytes, width, height, description, M_time());
            break;
        case M_BILEVEL_FORMAT_TIFF:
            ok = write_tiff(buf, bits, width, height, description, M_time());
            break;
        default:
            break;
    }
    if (!ok)
        M_buf_truncate(buf, start);
    return ok;
}

unsigned char *M_bilevel_to_file(M_bilevel_format_t format, const unsigned char *bits, size_t nbytes, size_t width,
                                 size_t height, const char *description, size_t *outlen)
{
    if (outlen != NULL)
        *outlen = 0;
    M_buf_t *buf = M_buf_create();
    if (!M_bilevel_to_file_buf(buf, format, bits, nbytes, width, height, description)) {
        M_buf_cancel(buf);
        return NULL;
    }
    return M_buf_finish(buf, outlen);
}

// True has two meanings: with bytes in buf they are the new file, with buf empty the input is to
// be kept as it is. Earlier contents of buf are discarded, unlike in M_bilevel_to_file_buf, and
// the input is not consumed.
bool M_bilevel_change_format_buf(M_buf_t *buf, M_parser_t *parser, M_bilevel_format_t from, M_bilevel_format_t to,
                                 bool optimize, const char *default_description, char *err, size_t errlen)
{
    if (buf == NULL || parser == NULL) {
        set_err(err, errlen, "invalid params passed to M_bilevel_change_format_buf().");
        return false;
    }
    M_buf_truncate(buf, 0);
    if (from == M_BILEVEL_FORMAT_NONE)
        from = M_bilevel_autodetect(parser);
    // The range test relies on PNG lying between PBM and TIFF in the enum; a new format needs this
    // test and the one at the end adapted.
    if (from < M_BILEVEL_FORMAT_PBM || from > M_BILEVEL_FORMAT_TIFF) {
        set_err(err, errlen, "unsupported image file format");
        return false;
    }
    if (to == M_BILEVEL_FORMAT_NONE)
        to = from;
    const unsigned char *d = M_parser_peek(parser);
    size_t               n = M_parser_len(parser);
    if (from == to) {
        // PBM is uncompressed, so there is nothing to gain even if optimizing was asked for.
        if (!optimize || from == M_BILEVEL_FORMAT_PBM)
            return true;
        return from == M_BILEVEL_FORMAT_PNG ? optimize_png(buf, d, n, err, errlen)
                                            : optimize_tiff(buf, d, n, err, errlen);
    }
    meta           md;
    size_t         w = 0, h = 0, blen = 0;
    unsigned char *bits = NULL;
    // PBM carries no date, so the current time stands in; the other two readers replace it.
    md.when             = M_time();
    if (from == M_BILEVEL_FORMAT_PBM)
        bits = read_pbm(d, n, &w, &h, &blen, err, errlen);
    else if (from == M_BILEVEL_FORMAT_PNG)
        bits = read_png(d, n, &w, &h, err, errlen, &md);
    else
        bits = read_tiff(d, n, &w, &h, err, errlen, &md);
    if (bits == NULL)
        return false;
    // The file's own description goes before the default. The pointer may lead into md, which
    // lives until this function returns.
    const char *desc = md.description != NULL ? md.description : default_description;
    // Computed anew instead of using blen, which for a PBM with trailing bytes would be too large.
    size_t      nb   = packed_len(w, h);
    bool        ok   = false;
    if (to == M_BILEVEL_FORMAT_PBM) {
        write_pbm(buf, bits, w, h);
        ok = true;
    } else if (to == M_BILEVEL_FORMAT_PNG) {
        ok = write_png(buf, bits, nb, w, h, desc, md.when);
    } else if (to == M_BILEVEL_FORMAT_TIFF) {
        ok = write_tiff(buf, bits, w, h, desc, md.when);
    } else {
        set_err(err, errlen, "unsupported image file format");
    }
    // The writers report failure without a message, so one is set here. The range test keeps the
    // more exact message given above for an unknown target.
    if (!ok && to >= M_BILEVEL_FORMAT_PBM && to <= M_BILEVEL_FORMAT_TIFF)
        set_err(err, errlen, "image conversion failed");
    M_free(bits);
    return ok;
}

unsigned char *M_bilevel_change_format(const unsigned char *data, size_t len, M_bilevel_format_t from,
                                       M_bilevel_format_t to, bool optimize, size_t *outlen,
                                       const char *default_description, char *err, size_t errlen)
{
    if (outlen != NULL)
        *outlen = 0;
    if (data == NULL || len == 0) {
        set_err(err, errlen, "unsupported image file format");
        return NULL;
    }
    M_parser_t *p   = M_parser_create_const(data, len, 0);
    M_buf_t    *buf = M_buf_create();
    bool        ok  = M_bilevel_change_format_buf(buf, p, from, to, optimize, default_description, err, errlen);
    M_parser_destroy(p);
    if (!ok) {
        M_buf_cancel(buf);
        return NULL;
    }
    if (M_buf_len(buf) == 0) {
        // Nothing to change: the input itself.
        M_buf_cancel(buf);
        if (outlen != NULL)
            *outlen = len;
        // A copy is returned so that the caller owns the memory in both cases and can release it
        // the same way.
        return static_cast<unsigned char *>(M_memdup(data, len));
    }
    return M_buf_finish(buf, outlen);
}

} // extern "C"
