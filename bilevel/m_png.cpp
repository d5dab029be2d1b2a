// PNG reader and writer (non-interlaced images) and the zlib wrappers used by
// PNG and by deflate-compressed TIFF images.
#include <zorvane/bilevel.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/base/m_utf8.h>

#include <cstdlib>
#include <cstring>
#include <zlib.h>

// Turns PNG bytes into packed pixel rows and back, and keeps the file's text entries beside them.
// A read checks each chunk up to IEND, gathers the IDAT data, inflates it once the walk ends and
// keeps the filtered scanlines; setting an image builds the same scanline form from packed rows,
// and writing deflates that form again. Getting an image unfilters the scanlines in place and may
// give the buffer away, so the getter and the writer first call restore_scanlines. The zlib
// wrappers serve the image data and compressed text alike and can be called on their own.
struct M_png {
    M_png_params_t params;
    unsigned char *data; // stored scanlines: filter byte + row bytes each
    // Stays set after data has been handed out, because restore_scanlines uses it as the exact
    // inflated size.
    size_t         len;
    M_hash_dict_t *text;
    // Must equal the sum of the value lengths in text; text_store is the one place that changes
    // the two together.
    size_t         text_bytes; // of the text values held
    // The compressed image data as read. The scanlines can be inflated from
    // it again, so M_png_get_image may hand the scanline buffer itself to the
    // caller (data NULL, len kept) instead of copying a whole image.
    unsigned char *idat;
    size_t         idatlen;
    M_png_params_t idat_params; // the image's own (a later failed read may change params)
    bool           unfiltered;  // the scanlines had been unfiltered in place
};

namespace {

const unsigned char k_sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Callers that don't want a reason pass NULL or a zero length, as restore_scanlines does, and the
// message is then dropped.
void set_err(char *err, size_t errlen, const char *msg)
{
    if (err != NULL && errlen > 0)
        M_str_cpy(err, errlen, msg);
}

// Big-endian read: 00 00 00 0D gives 13. The casts come before the shifts because a plain byte
// would be promoted to signed int, and a high first byte would be shifted into the sign bit.
uint32_t be32(const unsigned char *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

void put_be32(M_buf_t *b, uint32_t v)
{
    unsigned char x[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    M_buf_add_bytes(b, x, 4);
}

// Any negative level selects zlib's default and anything above 9 becomes 9, so -5 means default
// and 12 means 9. Level 0 passes through and stores without compressing.
int clamp_level(int level) { return level < 0 ? Z_DEFAULT_COMPRESSION : (level > 9 ? 9 : level); }

// Grayscale (0) takes all five depths, while RGB (2) and the two alpha types (4 and 6) take 8 or
// 16 only.
bool depth_ok(int32_t ct, unsigned depth)
{
    switch (ct) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
        default:
            return false;
    }
}

// Bits of pixel data in one row, without padding or the filter byte. Ten RGB pixels at 8 bits give
// 10 * 3 * 8 = 240; callers round up to bytes where they need the stored row size.
size_t row_bits(const M_png_params_t &p) { return static_cast<size_t>(p.width) * M_png_num_samples(p.color_type) * p.bit_depth; }

// Distance in bytes to the matching byte of the pixel on the left, as the filters need it. RGB at
// 16 bits gives (48 + 7) / 8 = 6; pixels smaller than a byte give 1, so the neighbour is then
// simply the previous byte.
size_t bpp_bytes(const M_png_params_t &p)
{
    size_t b = (M_png_num_samples(p.color_type) * p.bit_depth + 7) / 8;
    return b == 0 ? 1 : b;
}

// Writes length, type, data and CRC. The length counts the data alone, but the CRC covers type and
// data, so both are first joined in one temporary block that can be summed in a single call.
void add_chunk(M_buf_t *buf, const char *type, const unsigned char *data, size_t len)
{
    put_be32(buf, static_cast<uint32_t>(len));
    unsigned char *tmp = static_cast<unsigned char *>(M_malloc(len + 4));
    std::memcpy(tmp, type, 4);
    // IEND comes with NULL data, which must not reach memcpy even for zero bytes.
    if (len > 0)
        std::memcpy(tmp + 4, data, len);
    M_buf_add_bytes(buf, tmp, len + 4);
    put_be32(buf, M_mem_calc_crc32(tmp, len + 4));
    M_free(tmp);
}

// A window no larger than the data needs: the same stream for any
// reader, and far less memory for zlib to set up on small inputs.
bool deflate_init_sized(z_stream *zs, size_t len, int level)
{
    // Halves the window while the smaller one still holds the input plus 262 bytes. For len 1000
    // the need is 1262: 2048 is enough and 1024 is not, so wbits ends at 11. For len 100 the need
    // is 362 and wbits falls to the floor of 9.
    int wbits = 15;
    while (wbits > 9 && (static_cast<size_t>(1) << (wbits - 1)) >= len + 262)
        wbits--;
    // zlib reads the allocator fields during init; zero makes it use its own allocator.
    std::memset(zs, 0, sizeof(*zs));
    // The memory level shrinks along with the window, from 7 at 14 bits down to 2 at 9 bits; a
    // full 15-bit window uses 8.
    return deflateInit2(zs, clamp_level(level), Z_DEFLATED, wbits, wbits < 15 ? wbits - 7 : 8, Z_DEFAULT_STRATEGY) ==
           Z_OK;
}

// One IDAT chunk deflated straight into the output: length placeholder,
// type, data, then the length and CRC filled in.
bool add_idat(M_buf_t *buf, const unsigned char *data, size_t len, int level)
{
    // Kept as an offset, not a pointer, because the buffer may move while it grows.
    const size_t lenpos = M_buf_len(buf);
    put_be32(buf, 0);
    M_buf_add_bytes(buf, "IDAT", 4);
    z_stream zs;
    if (!deflate_init_sized(&zs, len, level))
        return false;
    zs.next_in  = const_cast<unsigned char *>(data);
    zs.avail_in = static_cast<uInt>(len);
    int rc      = Z_OK;
    // With Z_FINISH, Z_OK means that the output space ran out before the stream ended, so the loop
    // goes on with fresh space. Z_STREAM_END is the one good way out; any other code is an error.
    while (rc == Z_OK) {
        size_t         room = 4096;
        unsigned char *w    = M_buf_direct_write_start(buf, &room);
        zs.next_out         = w;
        zs.avail_out        = static_cast<uInt>(room);
        rc                  = deflate(&zs, Z_FINISH);
        // room was passed by address and is read again here, so the bytes produced are what the
        // call offered minus what deflate left over.
        M_buf_direct_write_end(buf, room - zs.avail_out);
    }
    deflateEnd(&zs);
    // A failure leaves the placeholder and partial data in buf; M_png_write_buf cuts them off
    // again.
    if (rc != Z_STREAM_END)
        return false;
    // The 8 bytes taken off are the length placeholder and the type. This has to be worked out
    // before the CRC is appended, or the CRC would be counted as data.
    size_t   dlen = M_buf_len(buf) - lenpos - 8;
    // Starts at the type, 4 bytes past the placeholder, since the length field is not part of the
    // checksum. That is also why the length can be filled in last.
    uint32_t crc  = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(M_buf_peek(buf)) + lenpos + 4,
                                                static_cast<uInt>(dlen + 4)));
    put_be32(buf, crc);
    // Fetched anew after put_be32, as appending the CRC may have moved the buffer.
    unsigned char *lp = reinterpret_cast<unsigned char *>(const_cast<char *>(M_buf_peek(buf))) + lenpos;
    lp[0]             = static_cast<unsigned char>(dlen >> 24);
    lp[1]             = static_cast<unsigned char>(dlen >> 16);
    lp[2]             = static_cast<unsigned char>(dlen >> 8);
    lp[3]             = static_cast<unsigned char>(dlen);
    return true;
}

// Picks whichever of left, above and upper-left lies closest to a + b - c. With a 10, b 20 and c
// 15 the estimate is 15, the distances are 5, 5 and 0, and c wins. Ties go to a, then b; filtering
// and unfiltering share this function, so both resolve them the same way.
inline unsigned paeth(int a, int b, int c)
{
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<unsigned>(a);
    return static_cast<unsigned>(pb <= pc ? b : c);
}

// Filters row (raw bytes) against prev into out, returning the sum of the
// output bytes read as signed.
size_t apply_filter(int type, const unsigned char *row, const unsigned char *prev, size_t n, size_t bpp,
                    unsigned char *out)
{
    size_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        // a, b and c are the bytes to the left, above and above-left. Those outside the image
        // count as 0, which holds for the first pixel of a row and for the whole first row.
        unsigned a = i >= bpp ? row[i - bpp] : 0;
        unsigned b = prev != NULL ? prev[i] : 0;
        unsigned c = (i >= bpp && prev != NULL) ? prev[i - bpp] : 0;
        unsigned pr;
        switch (type) {
            case 1:
                pr = a;
                break;
            case 2:
                pr = b;
                break;
            case 3:
                pr = (a + b) / 2;
                break;
            case 4:
                pr = paeth(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c));
                break;
            default:
                pr = 0;
                break;
        }
        // The difference wraps modulo 256: 5 - 10 is stored as 251. Read as signed that is -5, so
        // it adds 5 to the sum, and small differences in either direction score low.
        unsigned char v = static_cast<unsigned char>(row[i] - pr);
        out[i]          = v;
        sum += static_cast<size_t>(std::abs(static_cast<int>(static_cast<signed char>(v))));
    }
    return sum;
}

// Text read from a file: each compressed value inflates to at most
// TEXT_INFLATE_MAX bytes, and all values held together to at most
// TEXT_TOTAL_MAX (a chunk that would go beyond is skipped), so that many
// small chunks cannot inflate without bound.
constexpr size_t TEXT_INFLATE_MAX = 131072;
constexpr size_t TEXT_TOTAL_MAX   = 1048576;

// Replaces any value already held for key, so the last one stored wins. The old length is taken
// off while the entry still exists: replacing 10 bytes with 4 lowers text_bytes by 6.
void text_store(M_png_t *png, const char *key, const char *val)
{
    const char *old = NULL;
    if (M_hash_dict_get(png->text, key, &old))
        png->text_bytes -= M_str_len(old);
    M_hash_dict_remove(png->text, key);
    M_hash_dict_insert(png->text, key, val);
    png->text_bytes += M_str_len(val);
}

// Room a value read for key may take within the total.
size_t text_room(const M_png_t *png, const char *key)
{
    const char *old  = NULL;
    size_t      held = png->text_bytes;
    if (M_hash_dict_get(png->text, key, &old))
        held -= M_str_len(old);
    // The value about to be replaced has already been left out of held. The comparison keeps the
    // unsigned subtraction from wrapping, since M_png_set_text stores values without asking for
    // room and can take the total past the limit.
    return held >= TEXT_TOTAL_MAX ? 0 : TEXT_TOTAL_MAX - held;
}

// Splits a chunk into keyword, NUL and a rest whose layout depends on type. Malformed or oversized
// entries are skipped without an error, so bad text does not stop the image from being read.
void read_text_chunk(M_png_t *png, const char *type, const unsigned char *d, size_t len)
{
    const unsigned char *nul = static_cast<const unsigned char *>(std::memchr(d, 0, len));
    if (nul == NULL || nul == d)
        return; // no keyword
    char *key = M_strdup_max(reinterpret_cast<const char *>(d), static_cast<size_t>(nul - d));
    const unsigned char *rest = nul + 1;
    size_t               rlen = len - static_cast<size_t>(rest - d);
    const size_t         room = text_room(png, key);
    // The tighter of the two limits applies. With 1,000,000 bytes held, 48,576 are left and become
    // the cap; with nothing held, the limit per value does.
    const size_t         inflate_max = room < TEXT_INFLATE_MAX ? room : TEXT_INFLATE_MAX;
    if (std::strcmp(type, "tEXt") == 0) {
        char *v = M_strdup_max(reinterpret_cast<const char *>(rest), rlen);
        if (M_str_len(v) <= room)
            text_store(png, key, v != NULL ? v : "");
        M_free(v);
    } else if (std::strcmp(type, "zTXt") == 0) {
        // The byte after the keyword is the compression method; 0 is deflate, and entries with
        // another value are skipped.
        if (rlen >= 1 && rest[0] == 0) {
            M_buf_t *b = M_buf_create();
            if (room > 0 && M_zlib_uncompress_buf(b, rest + 1, rlen - 1, 1024, inflate_max)) {
                char *v = M_strdup_max(M_buf_peek(b), M_buf_len(b));
                // Still needed after the capped inflate: the first attempt uses 1024 bytes even
                // when inflate_max is smaller. With room for 100 bytes, a 600-byte value inflates
                // fine and is turned away here.
                if (M_str_len(v) <= room)
                    text_store(png, key, v != NULL ? v : "");
                M_free(v);
            }
            M_buf_cancel(b);
        }
    } else { // iTXt
        // The rest begins with a compression flag and a method byte. The method must be 0 even for
        // uncompressed text.
        if (rlen >= 2 && rest[1] == 0) {
            bool                 comp = rest[0] != 0;
            const unsigned char *p    = rest + 2;
            size_t               left = rlen - 2;
            // Steps over two NUL-terminated strings. If either terminator is missing there is no
            // telling where the value starts, so the entry is dropped and key is freed on the way
            // out.
            for (int k = 0; k < 2; k++) { // language tag, translated keyword
                const unsigned char *z = static_cast<const unsigned char *>(std::memchr(p, 0, left));
                if (z == NULL) {
                    M_free(key);
                    return;
                }
                left -= static_cast<size_t>(z - p) + 1;
                p = z + 1;
            }
            if (comp) {
                M_buf_t *b = M_buf_create();
                if (room > 0 && M_zlib_uncompress_buf(b, p, left, 1024, inflate_max)) {
                    char *v = M_strdup_max(M_buf_peek(b), M_buf_len(b));
                    if (M_str_len(v) <= room)
                        text_store(png, key, v != NULL ? v : "");
                    M_free(v);
                }
                M_buf_cancel(b);
            } else {
                char *v = M_strdup_max(reinterpret_cast<const char *>(p), left);
                if (M_str_len(v) <= room)
                    text_store(png, key, v != NULL ? v : "");
                M_free(v);
            }
        }
    }
    M_free(key);
}

// Unfilters the stored scanlines in place (each row's filter byte becomes
// 0); false with the reason at a filter type above 4.
bool unfilter_rows(const M_png_params_t &params, unsigned char *data, char *err, size_t errlen)
{
    // Each stored row takes rb + 1 bytes, and rows must be handled top down, because the filters
    // refer to the finished bytes of the row above.
    const size_t rb  = (row_bits(params) + 7) / 8;
    const size_t h   = static_cast<size_t>(params.height);
    const size_t bpp = bpp_bytes(params);
    for (size_t r = 0; r < h; r++) {
        unsigned char       *row  = data + r * (rb + 1);
        unsigned char       *cur  = row + 1;
        const unsigned char *prev = r > 0 ? data + (r - 1) * (rb + 1) + 1 : NULL;
        unsigned             f    = row[0];
        // Rows above the bad one are already unfiltered and marked 0 at this point, so another
        // call passes over them and stops at the same row.
        if (f > 4) {
            char msg[128];
            M_snprintf(msg, sizeof(msg), "invalid PNG filter type %u in row %u", f, static_cast<unsigned>(r));
            set_err(err, errlen, msg);
            return false;
        }
        // Runs left to right because a is read from bytes this loop has already restored. Type 0
        // rows need no change and skip the loop.
        for (size_t i = 0; i < rb && f != 0; i++) {
            unsigned a  = i >= bpp ? cur[i - bpp] : 0;
            unsigned b  = prev != NULL ? prev[i] : 0;
            unsigned c  = (i >= bpp && prev != NULL) ? prev[i - bpp] : 0;
            // Adds back the prediction apply_filter took away, modulo 256: with type 1, a stored
            // 251 and a left byte of 10 give 261, kept as 5.
            unsigned pr = f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paeth(int(a), int(b), int(c));
            cur[i]      = static_cast<unsigned char>(cur[i] + pr);
        }
        // Marking the row as type 0 keeps the buffer a valid set of scanlines: a second
        // unfiltering changes nothing, and M_png_write_buf can still write it.
        row[0] = 0;
    }
    return true;
}

// Brings back scanlines handed to a caller, exactly as they were then.
void restore_scanlines(M_png_t *png)
{
    // Nothing to do while the scanlines are present; without idat there is nothing to rebuild
    // from. If inflating fails, data stays NULL, which both callers test for.
    if (png->data != NULL || png->idat == NULL)
        return;
    size_t size = png->len;
    png->data   = M_zlib_uncompress(png->idat, png->idatlen, &size);
    if (png->data != NULL && png->unfiltered)
        unfilter_rows(png->idat_params, png->data, NULL, 0); // succeeded on these very rows before
}

// Must be called whenever the image is replaced or removed, or restore_scanlines could later bring
// back the old one. It leaves data and len to the caller.
void drop_idat(M_png_t *png)
{
    M_free(png->idat);
    png->idat       = NULL;
    png->idatlen    = 0;
    png->unfiltered = false;
}

} // namespace

extern "C" {

/* ---- zlib --------------------------------------------------------------- */

unsigned char *M_zlib_compress(const unsigned char *data, size_t len, int level, size_t *outlen)
{
    // Cleared before the first return, so a caller that gets NULL also sees a length of 0.
    if (outlen != NULL)
        *outlen = 0;
    if (data == NULL || len == 0)
        return NULL;
    z_stream zs;
    if (!deflate_init_sized(&zs, len, level))
        return NULL;
    // An upper bound for this stream's settings, so it has to be asked for after the init. It lets
    // one deflate call finish the whole stream; anything other than Z_STREAM_END is therefore
    // treated as failure.
    uLong          n   = deflateBound(&zs, static_cast<uLong>(len));
    unsigned char *out = static_cast<unsigned char *>(M_malloc(n));
    zs.next_in         = const_cast<unsigned char *>(data);
    zs.avail_in        = static_cast<uInt>(len);
    zs.next_out        = out;
    zs.avail_out       = static_cast<uInt>(n);
    int rc             = deflate(&zs, Z_FINISH);
    size_t produced    = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        M_free(out);
        return NULL;
    }
    if (outlen != NULL)
        *outlen = produced;
    return out;
}

bool M_zlib_compress_buf(M_buf_t *buf, const unsigned char *data, size_t len, int level)
{
    if (buf == NULL || data == NULL)
        return false;
    // Empty input succeeds and adds nothing. It is caught here because M_zlib_compress answers it
    // with NULL, which would look like a failure.
    if (len == 0)
        return true;
    size_t         n   = 0;
    unsigned char *out = M_zlib_compress(data, len, level, &n);
    if (out == NULL)
        return false;
    M_buf_add_bytes(buf, out, n);
    M_free(out);
    return true;
}

// On entry *size is the most the result may take; on success it becomes the actual length, and on
// failure it is left alone. A stream shorter than the limit succeeds, so a caller expecting an
// exact size must compare afterwards, as M_png_read does.
unsigned char *M_zlib_uncompress(const unsigned char *data, size_t len, size_t *size)
{
    if (data == NULL || len == 0 || size == NULL)
        return NULL;
    size_t         room = *size;
    // At least one byte is allocated so that a zero limit still gives zlib a real output pointer.
    unsigned char *out  = static_cast<unsigned char *>(M_malloc(room == 0 ? 1 : room));
    z_stream       zs;
    std::memset(&zs, 0, sizeof(zs));
    if (inflateInit(&zs) != Z_OK) {
        M_free(out);
        return NULL;
    }
    zs.next_in   = const_cast<unsigned char *>(data);
    zs.avail_in  = static_cast<uInt>(len);
    zs.next_out  = out;
    zs.avail_out = static_cast<uInt>(room);
    int rc       = inflate(&zs, Z_FINISH);
    bool ok      = rc == Z_STREAM_END;
    size_t got   = zs.total_out;
    inflateEnd(&zs);
    if (!ok) {
        // Anything but a complete stream within the room (more data than
        // expected, truncation, corruption) fails.
        M_free(out);
        return NULL;
    }
    *size = got;
    return out;
}

// Appends the inflated data, growing the work space from initial up to max. Nothing is added to
// buf until a complete stream has been inflated. The first attempt runs at initial even if that is
// above max.
bool M_zlib_uncompress_buf(M_buf_t *buf, const unsigned char *data, size_t len, size_t initial, size_t max)
{
    if (buf == NULL || data == NULL)
        return false;
    if (len == 0)
        return true;
    size_t room = initial == 0 ? 512 : initial;
    for (;;) {
        size_t         size = room;
        unsigned char *out  = M_zlib_uncompress(data, len, &size);
        if (out != NULL) {
            M_buf_add_bytes(buf, out, size);
            M_free(out);
            return true;
        }
        // Only a lack of room is worth another try.
        z_stream zs;
        std::memset(&zs, 0, sizeof(zs));
        if (inflateInit(&zs) != Z_OK)
            return false;
        // M_zlib_uncompress reports failure only as NULL, so the same step is run again here to
        // learn the reason.
        unsigned char *probe = static_cast<unsigned char *>(M_malloc(room));
        zs.next_in           = const_cast<unsigned char *>(data);
        zs.avail_in          = static_cast<uInt>(len);
        zs.next_out          = probe;
        zs.avail_out         = static_cast<uInt>(room);
        int  rc              = inflate(&zs, Z_FINISH);
        // A full output with the stream unfinished means more room may help. Truncated input stops
        // with output space left over, and corrupt data gives another code; neither is retried.
        bool too_small       = (rc == Z_BUF_ERROR || rc == Z_OK) && zs.avail_out == 0;
        inflateEnd(&zs);
        M_free(probe);
        if (!too_small || room >= max)
            return false;
        // Doubles but never passes max: from 1024 with a max of 5000 the attempts use 1024, 2048,
        // 4096 and 5000 bytes. The test above ends the loop once max itself has been tried.
        room = (room * 2 > max) ? max : room * 2;
    }
}

/* ---- PNG ---------------------------------------------------------------- */

M_png_t *M_png_create(void)
{
    // Zeroed memory gives a state without image or text: data and idat are NULL and the counts are
    // 0. Until an image is read or set, the parameters say 1-bit grayscale.
    M_png_t *png           = static_cast<M_png_t *>(M_malloc_zero(sizeof(M_png_t)));
    png->params.color_type = 0;
    png->params.bit_depth  = 1;
    png->text              = M_hash_dict_create(8, 75, M_HASH_DICT_NONE);
    return png;
}

void M_png_destroy(M_png_t *png)
{
    if (png == NULL)
        return;
    // NULL after M_png_get_image has handed the scanline buffer over; that memory belongs to the
    // caller and is not freed here.
    M_free(png->data);
    M_free(png->idat);
    M_hash_dict_destroy(png->text);
    M_free(png);
}

// 0 marks an unknown color type, which M_png_set_image uses to refuse it.
size_t M_png_num_samples(int32_t color_type)
{
    switch (color_type) {
        case 0:
        case 3:
            return 1;
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 0;
    }
}

bool M_png_check(M_parser_t *parser) { return M_parser_compare(parser, k_sig, 8); }

// Replaces the stored image only once the new one has been fully checked, so a failed read leaves
// the old scanlines in place. Parameters and text entries are updated while the chunks are walked
// and may already have changed by then.
bool M_png_read(M_png_t *png, const unsigned char *data, size_t len, char *err, size_t errlen)
{
    char msg[128];
    if (png == NULL || data == NULL || len == 0) {
        set_err(err, errlen, "invalid parameters given to M_png_read_parser()");
        return false;
    }
    if (len < 8 || std::memcmp(data, k_sig, 8) != 0) {
        set_err(err, errlen, "error reading PNG header (may not be a PNG file)");
        return false;
    }
    size_t   pos       = 8;
    bool     have_ihdr = false;
    M_buf_t *idat      = M_buf_create();
    bool     ok        = true;
    while (ok) {
        // Data that ends exactly on a chunk boundary is accepted even without IEND.
        if (pos == len)
            break;
        if (len - pos < 4) {
            set_err(err, errlen, "error reading chunk length, file ended prematurely");
            ok = false;
            break;
        }
        uint32_t clen = be32(data + pos);
        if (clen > 2147483647u) {
            M_snprintf(msg, sizeof(msg), "chunk length exceeds max (%llu)", 2147483647ULL);
            set_err(err, errlen, msg);
            ok = false;
            break;
        }
        // After the 4 length bytes there must be room for the contents plus 8 bytes of type and
        // CRC. The previous checks guarantee at least 4 bytes left, so the subtraction cannot
        // wrap.
        if (len - pos - 4 < static_cast<size_t>(clen) + 8) {
            set_err(err, errlen, "error reading chunk contents, file ended prematurely");
            ok = false;
            break;
        }
        const unsigned char *type = data + pos + 4;
        const unsigned char *cd   = type + 4;
        if (M_mem_calc_crc32(type, static_cast<size_t>(clen) + 4) != be32(cd + clen)) {
            set_err(err, errlen, "chunk checksum (CRC32) failure");
            ok = false;
            break;
        }
        // The 12 bytes are length, type and CRC. A 13-byte IHDR moves pos from 8 to 33. Advancing
        // here lets the branches below use continue freely.
        pos += 12 + static_cast<size_t>(clen);
        char t[5] = {static_cast<char>(type[0]), static_cast<char>(type[1]), static_cast<char>(type[2]),
                     static_cast<char>(type[3]), 0};
        if (!have_ihdr) {
            if (std::strcmp(t, "IHDR") != 0) {
                set_err(err, errlen, "PNG file invalid, doesn't start with IHDR chunk");
                ok = false;
                break;
            }
            // The exact size also guarantees that cd[8] to cd[12], read below, lie inside the
            // chunk.
            if (clen != 13) {
                M_snprintf(msg, sizeof(msg), "IHDR wrong size (%u), expected 13", clen);
                set_err(err, errlen, msg);
                ok = false;
                break;
            }
            png->params.width      = be32(cd);
            png->params.height     = be32(cd + 4);
            png->params.bit_depth  = cd[8];
            png->params.color_type = cd[9];
            unsigned ct = cd[9];
            if (ct > 6 || ct == 1 || ct == 5) {
                M_snprintf(msg, sizeof(msg), "unknown PNG color mode: %u", ct);
            } else if (ct == 3) {
                M_snprintf(msg, sizeof(msg), "unsupported PNG color mode: PALETTE");
            } else if (cd[10] != 0) {
                M_snprintf(msg, sizeof(msg), "unknown compression mode: %u", static_cast<unsigned>(cd[10]));
            } else if (cd[11] != 0) {
                M_snprintf(msg, sizeof(msg), "unknown filter mode: %u", static_cast<unsigned>(cd[11]));
            } else if (cd[12] != 0) {
                M_snprintf(msg, sizeof(msg), "interlaced PNG's are not supported: %u", static_cast<unsigned>(cd[12]));
            } else if (!depth_ok(static_cast<int32_t>(ct), cd[8])) {
                M_snprintf(msg, sizeof(msg), "unsupported PNG bit depth %u for color mode %u",
                           static_cast<unsigned>(cd[8]), ct);
            } else {
                // An empty message means the header was accepted; the test below relies on that.
                msg[0] = '\0';
            }
            if (msg[0] != '\0') {
                set_err(err, errlen, msg);
                ok = false;
                break;
            }
            have_ihdr = true;
            continue;
        }
        if (std::strcmp(t, "IEND") == 0)
            break;
        // One zlib stream may be split over several IDAT chunks at any point, so the pieces are
        // joined here and inflated after the loop. Chunk types not named here are passed over once
        // their CRC has been checked.
        if (std::strcmp(t, "IDAT") == 0)
            M_buf_add_bytes(idat, cd, clen);
        else if (std::strcmp(t, "tEXt") == 0 || std::strcmp(t, "zTXt") == 0 || std::strcmp(t, "iTXt") == 0)
            read_text_chunk(png, t, cd, clen);
    }
    if (ok && !have_ihdr) {
        set_err(err, errlen, "PNG file invalid, doesn't start with IHDR chunk");
        ok = false;
    }
    // A header with zero width or height counts as success, and no image data is looked for.
    if (ok && png->params.width != 0 && png->params.height != 0) {
        if (!M_bilevel_size_ok(png->params.width, png->params.height)) {
            set_err(err, errlen, "image dimensions exceed the supported maximum");
            ok = false;
        } else if (M_buf_len(idat) == 0) {
            set_err(err, errlen, "PNG file invalid, image data (IDAT chunks) missing");
            ok = false;
        } else {
            // Each row is rounded up to bytes plus one filter byte. A 1-bit grayscale image of 10
            // by 3 needs 3 * (2 + 1) = 9 bytes. The size check comes first so that this product is
            // formed only from accepted dimensions.
            size_t         expect = static_cast<size_t>(png->params.height) * ((row_bits(png->params) + 7) / 8 + 1);
            size_t         size   = expect;
            unsigned char *img    = M_zlib_uncompress(reinterpret_cast<const unsigned char *>(M_buf_peek(idat)),
                                                      M_buf_len(idat), &size);
            if (img == NULL) {
                set_err(err, errlen, "zlib decompression of image data failed");
                ok = false;
            } else if (size != expect) {
                // Only a stream that is too short gets here; one that is too long already failed
                // for lack of room.
                M_free(img);
                set_err(err, errlen, "stored image data does not match settings in IHDR chunk");
                ok = false;
            } else {
                M_free(png->data);
                drop_idat(png);
                png->data    = img;
                png->len     = size;
                png->idat    = M_buf_finish(idat, &png->idatlen);
                png->idat_params = png->params;
                // The buffer was given up by M_buf_finish, so the cleanup below must not cancel
                // it.
                idat         = NULL;
            }
        }
    }
    if (idat != NULL)
        M_buf_cancel(idat);
    return ok;
}

bool M_png_read_parser(M_png_t *png, M_parser_t *parser, char *err, size_t errlen)
{
    if (png == NULL || parser == NULL || M_parser_len(parser) == 0) {
        set_err(err, errlen, "invalid parameters given to M_png_read_parser()");
        return false;
    }
    bool ok = M_png_read(png, M_parser_peek(parser), M_parser_len(parser), err, errlen);
    // Success consumes the whole parser, including bytes after IEND; on failure nothing is
    // consumed here.
    if (ok)
        M_parser_consume(parser, M_parser_len(parser));
    return ok;
}

// Returns rows packed bit to bit, without filter bytes or padding between them; the caller owns
// the result. params is filled in even when there is no image to return.
unsigned char *M_png_get_image(M_png_t *png, M_png_params_t *params, size_t *len, char *err, size_t errlen)
{
    if (len != NULL)
        *len = 0;
    if (params != NULL && png != NULL)
        *params = png->params;
    if (png != NULL)
        restore_scanlines(png);
    if (png == NULL || png->data == NULL || png->len == 0) {
        set_err(err, errlen, "No image found in given PNG data.");
        return NULL;
    }
    char         msg[128];
    const size_t rb     = (row_bits(png->params) + 7) / 8;
    const size_t h      = static_cast<size_t>(png->params.height);
    const size_t expect = h * (rb + 1);
    // params may come from a later failed read than the scanlines do. unfilter_rows walks the
    // buffer by params, so the sizes must agree first.
    if (png->len != expect) {
        M_snprintf(msg, sizeof(msg), "Image length mismatch: %u bytes, expected %u bytes", static_cast<unsigned>(png->len),
                   static_cast<unsigned>(expect));
        set_err(err, errlen, msg);
        return NULL;
    }
    const size_t bits = row_bits(png->params);
    if (!unfilter_rows(png->params, png->data, err, errlen))
        return NULL;
    size_t         total = (h * bits + 7) / 8;
    // Rows of whole bytes fill the result completely; others are OR-ed in.
    bool           whole = (bits & 7) == 0;
    if (whole && png->idat != NULL) {
        // The scanlines can be inflated again when needed: close up the
        // filter bytes and hand the buffer over rather than copying it.
        unsigned char *out = png->data;
        // Row r moves down by r + 1 bytes. Going upward from row 0 writes only over bytes already
        // moved, and memmove is needed because source and target overlap.
        for (size_t r = 0; r < h; r++)
            std::memmove(out + r * rb, out + r * (rb + 1) + 1, rb);
        // Clears the tail left by closing up, one byte for each row.
        std::memset(out + total, 0, png->len - total);
        // len keeps its value on purpose, since restore_scanlines needs it to inflate idat again.
        png->data       = NULL;
        png->unfiltered = true;
        if (len != NULL)
            *len = total;
        return out;
    }
    // Images from M_png_set_image have no idat to rebuild from, so they are copied even when their
    // rows are whole bytes.
    unsigned char *out   = static_cast<unsigned char *>(whole ? M_malloc(total == 0 ? 1 : total)
                                                              : M_malloc_zero(total == 0 ? 1 : total));
    for (size_t r = 0; r < h; r++) {
        const unsigned char *cur = png->data + r * (rb + 1) + 1;
        size_t               at  = r * bits;
        if ((at & 7) == 0) {
            std::memcpy(out + at / 8, cur, bits / 8);
            // Keeps just the row's own bits of its last byte. For 10-bit rows the mask is 0xC0,
            // which leaves the other 6 bits zero for the next row to be OR-ed in.
            if (bits & 7)
                out[(at + bits) / 8] = static_cast<unsigned char>(cur[bits / 8] & (0xFF << (8 - (bits & 7))));
        } else {
            // Moves a row that starts inside a byte one bit at a time, highest bit first. With
            // 10-bit rows, row 1 starts at bit 10, so its first pixel lands in byte 1 under mask
            // 0x20.
            for (size_t i = 0; i < bits; i++) {
                if ((cur[i >> 3] >> (7 - (i & 7))) & 1)
                    out[(at + i) >> 3] |= static_cast<unsigned char>(0x80 >> ((at + i) & 7));
            }
        }
    }
    if (len != NULL)
        *len = total;
    return out;
}

// Takes rows packed the way M_png_get_image returns them. The stored image and parameters are
// touched only after the checks have passed, so a refused call changes nothing.
bool M_png_set_image(M_png_t *png, const M_png_params_t *params, const unsigned char *data, size_t len)
{
    if (png == NULL || params == NULL)
        return false;
    unsigned d = params->bit_depth;
    if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16)
        return false;
    if (M_png_num_samples(params->color_type) == 0)
        return false;
    // Zero length removes the image but still takes over params; text entries stay.
    if (len == 0) {
        png->params = *params;
        M_free(png->data);
        drop_idat(png);
        png->data = NULL;
        png->len  = 0;
        return true;
    }
    if (data == NULL || !M_bilevel_size_ok(params->width, params->height))
        return false;
    const size_t bits = static_cast<size_t>(params->width) * M_png_num_samples(params->color_type) * d;
    const size_t h    = static_cast<size_t>(params->height);
    // The length must match exactly, with only the last byte of the whole image rounded up: 3 rows
    // of 10 bits need 4 bytes, not 6.
    if (len != (h * bits + 7) / 8)
        return false;
    const size_t rb = (bits + 7) / 8;
    png->params     = *params;
    M_free(png->data);
    drop_idat(png);
    png->len  = h * (rb + 1);
    png->data = static_cast<unsigned char *>(M_malloc(png->len));
    const size_t   bpp  = bpp_bytes(*params);
    const size_t   nrow = rb == 0 ? 1 : rb;
    // The unfiltered current and previous rows (filters work on those).
    unsigned char *cur  = static_cast<unsigned char *>(M_malloc_zero(nrow));
    unsigned char *prev = static_cast<unsigned char *>(M_malloc_zero(nrow));
    unsigned char *cand = static_cast<unsigned char *>(M_malloc(nrow));
    for (size_t r = 0; r < h; r++) {
        size_t at = r * bits;
        if ((at & 7) == 0) {
            std::memcpy(cur, data + at / 8, rb);
        } else {
            // Rows that start inside a byte: shift whole bytes into place.
            unsigned       sh  = static_cast<unsigned>(at & 7);
            const uint8_t *src = data + at / 8;
            size_t         end = (h * bits + 7) / 8 - at / 8; // bytes left in the input
            for (size_t i = 0; i < rb; i++) {
                unsigned hi = src[i];
                // The last row may need a byte beyond the input, which counts as 0. For 3 rows of
                // 10 bits, row 2 starts at bit 20 with 2 bytes left, so its second byte has no
                // successor to borrow from.
                unsigned lo = (i + 1 < end) ? src[i + 1] : 0;
                cur[i]      = static_cast<unsigned char>((hi << sh) | (lo >> (8 - sh)));
            }
        }
        // Clears the bits that belong to the next row, so the padding in the stored scanline is
        // zero.
        if (bits & 7)
            cur[rb - 1] &= static_cast<unsigned char>(0xFF << (8 - (bits & 7)));
        unsigned char *dst  = png->data + r * (rb + 1);
        int            best = 0;
        // Filters are tried only for samples of at least a byte; smaller depths are stored as type
        // 0. The type with the lowest sum is kept, as small differences tend to deflate better.
        if (d >= 8) {
            const unsigned char *above    = r > 0 ? prev : NULL;
            // Type 0 goes straight into the scanline as the starting choice and is overwritten
            // only when another type scores lower.
            size_t               best_sum = apply_filter(0, cur, above, rb, bpp, dst + 1);
            for (int f = 1; f <= 4; f++) {
                size_t sum = apply_filter(f, cur, above, rb, bpp, cand);
                if (sum < best_sum) { // the earlier type wins a tie
                    best_sum = sum;
                    best     = f;
                    std::memcpy(dst + 1, cand, rb);
                }
            }
            // The raw row becomes prev for the next round, since filters predict from unfiltered
            // bytes. The old prev is reused and fully overwritten at the top of the loop.
            unsigned char *t = prev;
            prev             = cur;
            cur              = t;
        } else {
            std::memcpy(dst + 1, cur, rb);
        }
        dst[0] = static_cast<unsigned char>(best);
    }
    M_free(cand);
    M_free(cur);
    M_free(prev);
    return true;
}

const char *M_png_get_text(const M_png_t *png, const char *keyword)
{
    if (png == NULL || M_str_isempty(keyword))
        return NULL;
    return M_hash_dict_get_direct(png->text, keyword);
}

// Keywords are limited to 79 bytes, and both strings must be valid UTF-8 because anything beyond
// ASCII is written as iTXt. An empty text is allowed, and an existing value for the keyword is
// replaced.
bool M_png_set_text(M_png_t *png, const char *keyword, const char *text)
{
    if (png == NULL || M_str_isempty(keyword) || text == NULL || M_str_len(keyword) >= 80)
        return false;
    if (!M_utf8_is_valid(keyword, NULL) || !M_utf8_is_valid(text, NULL))
        return false;
    text_store(png, keyword, text);
    return true;
}

bool M_png_write_buf(M_png_t *png, M_buf_t *buf, int level)
{
    if (png == NULL || buf == NULL)
        return false;
    restore_scanlines(png);
    // Having no image is not an error: nothing is appended, not even the signature, and
    // M_png_write turns that into NULL.
    if (png->data == NULL || png->len == 0)
        return true;
    // buf may already hold the caller's data, so a failure cuts back to this point instead of
    // clearing it.
    const size_t start = M_buf_len(buf);
    M_buf_add_bytes(buf, k_sig, 8);
    unsigned char ihdr[13];
    uint32_t      w = static_cast<uint32_t>(png->params.width), h = static_cast<uint32_t>(png->params.height);
    unsigned char hdr[8] = {static_cast<unsigned char>(w >> 24), static_cast<unsigned char>(w >> 16),
                            static_cast<unsigned char>(w >> 8),  static_cast<unsigned char>(w),
                            static_cast<unsigned char>(h >> 24), static_cast<unsigned char>(h >> 16),
                            static_cast<unsigned char>(h >> 8),  static_cast<unsigned char>(h)};
    std::memcpy(ihdr, hdr, 8);
    ihdr[8]  = png->params.bit_depth;
    ihdr[9]  = static_cast<unsigned char>(png->params.color_type);
    // Compression, filter and interlace methods; M_png_read accepts only 0 for each of them.
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    add_chunk(buf, "IHDR", ihdr, 13);

    M_hash_dict_enum_t *en  = NULL;
    const char         *key = NULL;
    const char         *val = NULL;
    M_hash_dict_enumerate(png->text, &en);
    while (M_hash_dict_enumerate_next(png->text, en, &key, &val)) {
        M_buf_t *c     = M_buf_create();
        size_t   vlen  = M_str_len(val);
        bool     ascii = M_str_isascii(key) && M_str_isascii(val);
        // Length decides on compression and content on the type: 2000 ASCII bytes become zTXt, 20
        // ASCII bytes tEXt. Once the keyword or value is not ASCII, iTXt is used and its flag says
        // whether the value is compressed.
        bool     comp  = vlen >= 1024;
        M_buf_add_str(c, key);
        M_buf_add_byte(c, 0);
        const char *type = "tEXt";
        if (ascii && !comp) {
            M_buf_add_bytes(c, val, vlen);
        } else if (ascii) {
            type = "zTXt";
            M_buf_add_byte(c, 0);
            M_zlib_compress_buf(c, reinterpret_cast<const unsigned char *>(val), vlen, level);
        } else {
            type = "iTXt";
            M_buf_add_byte(c, comp ? 1 : 0);
            M_buf_add_byte(c, 0);
            M_buf_add_byte(c, 0); // language tag
            M_buf_add_byte(c, 0); // translated keyword
            if (comp)
                M_zlib_compress_buf(c, reinterpret_cast<const unsigned char *>(val), vlen, level);
            else
                M_buf_add_bytes(c, val, vlen);
        }
        add_chunk(buf, type, reinterpret_cast<const unsigned char *>(M_buf_peek(c)), M_buf_len(c));
        M_buf_cancel(c);
    }
    M_hash_dict_enumerate_free(en);

    // The current time goes into each file, so writing the same image twice can give different
    // bytes.
    M_time_tm_t tm;
    std::memset(&tm, 0, sizeof(tm));
    M_time_togm(M_time(), &tm);
    // The year takes two bytes, high one first: 2024 becomes 7 and 232.
    unsigned char tim[7] = {static_cast<unsigned char>(tm.year >> 8), static_cast<unsigned char>(tm.year),
                            static_cast<unsigned char>(tm.month),     static_cast<unsigned char>(tm.day),
                            static_cast<unsigned char>(tm.hour),      static_cast<unsigned char>(tm.min),
                            static_cast<unsigned char>(tm.sec)};
    add_chunk(buf, "tIME", tim, 7);

    // The scanlines go out as stored, filter bytes included. After M_png_get_image those are type
    // 0 rows, which describe the same pixels but may compress differently.
    if (!add_idat(buf, png->data, png->len, level)) {
        M_buf_truncate(buf, start);
        return false;
    }
    add_chunk(buf, "IEND", NULL, 0);
    return true;
}

// NULL stands for both a failed write and a missing image. On success the buffer's memory passes
// to the caller.
unsigned char *M_png_write(M_png_t *png, size_t *outlen, int level)
{
    if (outlen != NULL)
        *outlen = 0;
    M_buf_t *buf = M_buf_create();
    if (!M_png_write_buf(png, buf, level) || M_buf_len(buf) == 0) {
        M_buf_cancel(buf);
        return NULL;
    }
    return M_buf_finish(buf, outlen);
}

} // extern "C"
