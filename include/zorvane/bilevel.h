/* Bilevel (black and white) signature images: the packed bit string, its
 * file forms PBM, PNG and TIFF (CCITT Group 4), the PNG codec and zlib
 * wrappers, the TIFF container with the Group 4 codec, and the rasteriser
 * that draws pen strokes into a bit string.
 *
 * Bit string: rows of width bits, top row first, run together with no padding,
 * most significant bit first; (width * height + 7) / 8 bytes; 1 is black.
 *
 * Every image read from outside is held to M_BILEVEL_MAX_WIDTH,
 * M_BILEVEL_MAX_HEIGHT and M_BILEVEL_MAX_PIXELS before anything is allocated
 * for it. */
#ifndef ZORVANE_BILEVEL_H
#define ZORVANE_BILEVEL_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_parser.h>

M_BEGIN_IMPORTS

#define M_BILEVEL_MAX_WIDTH  65535u
#define M_BILEVEL_MAX_HEIGHT 65535u
#define M_BILEVEL_MAX_PIXELS (64u * 1024u * 1024u)

/* Whether an image of these dimensions is within the caps (zero is not). */
M_API bool M_bilevel_size_ok(size_t width, size_t height);

typedef enum {
    M_BILEVEL_FORMAT_NONE = 0, /* detect when reading; same as the source as a target */
    M_BILEVEL_FORMAT_PBM  = 1,
    M_BILEVEL_FORMAT_PNG  = 2,
    M_BILEVEL_FORMAT_TIFF = 3
} M_bilevel_format_t;

M_API const char *M_bilevel_format_to_string(M_bilevel_format_t format);
/* Format of the data at the parser (position kept); 0 when unrecognised. */
M_API M_bilevel_format_t M_bilevel_autodetect(M_parser_t *parser);

/* New bit string (caller frees) or NULL with the reason in err. */
M_API unsigned char *M_bilevel_from_file(const unsigned char *data, size_t len, M_bilevel_format_t format,
                                         size_t *width, size_t *height, size_t *nbytes, char *err, size_t errlen)
    M_MALLOC;
M_API unsigned char *M_bilevel_from_file_parser(M_parser_t *parser, M_bilevel_format_t format, size_t *width,
                                                size_t *height, size_t *nbytes, char *err, size_t errlen) M_MALLOC;
/* New file bytes (caller frees), NULL with *outlen 0 on failure. */
M_API unsigned char *M_bilevel_to_file(M_bilevel_format_t format, const unsigned char *bits, size_t nbytes,
                                       size_t width, size_t height, const char *description, size_t *outlen)
    M_MALLOC;
/* Appends to buf; on failure buf is left as it was. */
M_API bool M_bilevel_to_file_buf(M_buf_t *buf, M_bilevel_format_t format, const unsigned char *bits, size_t nbytes,
                                 size_t width, size_t height, const char *description);

/* Converts a file between forms (from 0: detect; to 0: same as the source),
 * carrying its description and creation time. With nothing to change (same
 * form, or optimising gained nothing) the result is a copy of the input. */
M_API unsigned char *M_bilevel_change_format(const unsigned char *data, size_t len, M_bilevel_format_t from,
                                             M_bilevel_format_t to, bool optimize, size_t *outlen,
                                             const char *default_description, char *err, size_t errlen) M_MALLOC;
/* buf is cleared first; empty output on success means nothing to change. */
M_API bool M_bilevel_change_format_buf(M_buf_t *buf, M_parser_t *parser, M_bilevel_format_t from,
                                       M_bilevel_format_t to, bool optimize, const char *default_description,
                                       char *err, size_t errlen);

/* ---- CCITT Group 4 ------------------------------------------------------- */

/* byte_aligned_rows: every row padded to a whole byte (else packed). */
M_API unsigned char *M_fax4_compress(const unsigned char *bits, size_t width, size_t height, bool byte_aligned_rows,
                                     size_t *outlen) M_MALLOC;
M_API unsigned char *M_fax4_uncompress(const unsigned char *code, size_t len, size_t width, size_t height,
                                       bool byte_aligned_rows) M_MALLOC;

/* ---- TIFF container ------------------------------------------------------ */

struct M_tiff;
typedef struct M_tiff M_tiff_t;
struct M_tiff_tag;
typedef struct M_tiff_tag M_tiff_tag_t;
struct M_tiff_dir;
typedef struct M_tiff_dir M_tiff_dir_t;

typedef enum {
    M_TIFF_TYPE_BYTE      = 1,
    M_TIFF_TYPE_ASCII     = 2,
    M_TIFF_TYPE_SHORT     = 3,
    M_TIFF_TYPE_LONG      = 4,
    M_TIFF_TYPE_RATIONAL  = 5,
    M_TIFF_TYPE_SBYTE     = 6,
    M_TIFF_TYPE_UNDEFINED = 7,
    M_TIFF_TYPE_SSHORT    = 8,
    M_TIFF_TYPE_SLONG     = 9,
    M_TIFF_TYPE_SRATIONAL = 10,
    M_TIFF_TYPE_FLOAT     = 11,
    M_TIFF_TYPE_DOUBLE    = 12,
    /* Not a type: gives the type the whole int range, so that any number
     * read from a file can be passed (and is refused). */
    M_TIFF_TYPE_RANGE_MAX_ = 0x7FFFFFFF
} M_tiff_type_t;

M_API size_t M_tiff_type_len(M_tiff_type_t type);
M_API const char *M_tiff_compress_to_string(uint32_t compression);

M_API M_tiff_t *M_tiff_create(void) M_MALLOC;
M_API void M_tiff_destroy(M_tiff_t *tiff);
M_API bool M_tiff_check(M_parser_t *parser);
/* Each image's strips are joined into one copy. Strips may overlap, but all
 * strips of a file together may hold no more bytes than the file's size plus
 * the uncompressed size of every image read (width x length x bits per
 * pixel); a file whose strips add up to more is refused. */
M_API bool M_tiff_read(M_tiff_t *tiff, const unsigned char *data, size_t len, char *err, size_t errlen);
M_API bool M_tiff_read_parser(M_tiff_t *tiff, M_parser_t *parser, char *err, size_t errlen);
M_API unsigned char *M_tiff_write(M_tiff_t *tiff, size_t *outlen, char *err, size_t errlen) M_MALLOC;
M_API bool M_tiff_write_buf(M_tiff_t *tiff, M_buf_t *buf, char *err, size_t errlen);

M_API size_t M_tiff_num_images(const M_tiff_t *tiff);
M_API size_t M_tiff_add_image(M_tiff_t *tiff, const unsigned char *data, size_t len);
M_API bool M_tiff_update_image(M_tiff_t *tiff, size_t idx, const unsigned char *data, size_t len);
M_API const unsigned char *M_tiff_get_image(const M_tiff_t *tiff, size_t idx, size_t *len);
/* Strips of an image as read: count, and the offset and length of one
 * inside M_tiff_get_image()'s data. */
M_API size_t M_tiff_num_strips(const M_tiff_t *tiff, size_t idx);
M_API bool M_tiff_get_strip(const M_tiff_t *tiff, size_t idx, size_t strip, size_t *offset, size_t *len);
M_API bool M_tiff_swap_images(M_tiff_t *tiff, size_t idx1, size_t idx2);
M_API bool M_tiff_remove_image(M_tiff_t *tiff, size_t idx);

/* An image directory on its own: no tags, no image data, room for n tags
 * (grows as needed). */
M_API M_tiff_dir_t *M_tiff_dir_create(size_t n) M_MALLOC;
M_API void M_tiff_dir_destroy(M_tiff_dir_t *dir);
/* Takes ownership of tag (freed when refused); replaces a tag of that number. */
M_API bool M_tiff_dir_add_tag(M_tiff_dir_t *dir, uint16_t tagnum, M_tiff_tag_t *tag);

/* Takes ownership of tag (freed when refused); replaces a tag of that number. */
M_API bool M_tiff_add_tag(M_tiff_t *tiff, size_t idx, uint16_t tagnum, M_tiff_tag_t *tag);
M_API const M_tiff_tag_t *M_tiff_find_tag(const M_tiff_t *tiff, size_t idx, uint16_t tagnum);
M_API bool M_tiff_remove_tag(M_tiff_t *tiff, size_t idx, uint16_t tagnum);
M_API bool M_tiff_add_tag_uint(M_tiff_t *tiff, size_t idx, uint16_t tagnum, M_tiff_type_t type, uint64_t value);
M_API bool M_tiff_add_tag_int(M_tiff_t *tiff, size_t idx, uint16_t tagnum, M_tiff_type_t type, int64_t value);
M_API bool M_tiff_add_tag_str(M_tiff_t *tiff, size_t idx, uint16_t tagnum, const char *text);
M_API bool M_tiff_add_tag_rational(M_tiff_t *tiff, size_t idx, uint16_t tagnum, uint32_t num, uint32_t den);
M_API bool M_tiff_add_tag_srational(M_tiff_t *tiff, size_t idx, uint16_t tagnum, int32_t num, int32_t den);

M_API M_tiff_tag_t *M_tiff_tag_create(M_tiff_type_t type) M_MALLOC;
M_API void M_tiff_tag_destroy(M_tiff_tag_t *tag);
M_API size_t M_tiff_tag_num_vals(const M_tiff_tag_t *tag);
M_API M_tiff_type_t M_tiff_tag_type(const M_tiff_tag_t *tag);
M_API const unsigned char *M_tiff_tag_get_raw(const M_tiff_tag_t *tag, size_t *len);
M_API bool M_tiff_tag_set_raw(M_tiff_tag_t *tag, const unsigned char *raw, size_t len);
M_API bool M_tiff_tag_get_uint(const M_tiff_tag_t *tag, size_t idx, uint64_t *val);
M_API bool M_tiff_tag_append_uint(M_tiff_tag_t *tag, uint64_t val);
M_API bool M_tiff_tag_get_int(const M_tiff_tag_t *tag, size_t idx, int64_t *val);
M_API bool M_tiff_tag_append_int(M_tiff_tag_t *tag, int64_t val);
M_API bool M_tiff_tag_get_rational(const M_tiff_tag_t *tag, size_t idx, uint32_t *num, uint32_t *den);
M_API bool M_tiff_tag_append_rational(M_tiff_tag_t *tag, uint32_t num, uint32_t den);
M_API bool M_tiff_tag_get_srational(const M_tiff_tag_t *tag, size_t idx, int32_t *num, int32_t *den);
M_API bool M_tiff_tag_append_srational(M_tiff_tag_t *tag, int32_t num, int32_t den);
M_API bool M_tiff_tag_get_float(const M_tiff_tag_t *tag, size_t idx, float *val);
M_API bool M_tiff_tag_append_float(M_tiff_tag_t *tag, float val);
M_API bool M_tiff_tag_get_double(const M_tiff_tag_t *tag, size_t idx, double *val);
M_API bool M_tiff_tag_append_double(M_tiff_tag_t *tag, double val);
/* Reads n values of the tag's type from a file in the given byte order
 * (true: big-endian). */
M_API bool M_tiff_tag_append_parser(M_tiff_tag_t *tag, M_parser_t *parser, bool big_endian, size_t n);
M_API const char *M_tiff_tag_get_str(const M_tiff_tag_t *tag);
M_API bool M_tiff_tag_set_str(M_tiff_tag_t *tag, const char *text);
M_API bool M_tiff_tag_append_str(M_tiff_tag_t *tag, const char *text);

/* ---- PNG codec and zlib wrappers ---------------------------------------- */

struct M_png;
typedef struct M_png M_png_t;

typedef struct {
    int32_t  color_type;
    uint64_t width;
    uint64_t height;
    uint8_t  bit_depth;
} M_png_params_t;

M_API M_png_t *M_png_create(void) M_MALLOC;
M_API void M_png_destroy(M_png_t *png);
M_API size_t M_png_num_samples(int32_t color_type);
M_API bool M_png_check(M_parser_t *parser);
/* Text chunks are kept by keyword; a compressed one inflates to at most
 * 131072 bytes, and the text values held add up to at most 1 MiB: a chunk
 * that would go beyond is skipped. */
M_API bool M_png_read(M_png_t *png, const unsigned char *data, size_t len, char *err, size_t errlen);
M_API bool M_png_read_parser(M_png_t *png, M_parser_t *parser, char *err, size_t errlen);
/* New packed bit string of the image (caller frees). */
M_API unsigned char *M_png_get_image(M_png_t *png, M_png_params_t *params, size_t *len, char *err, size_t errlen)
    M_MALLOC;
M_API bool M_png_set_image(M_png_t *png, const M_png_params_t *params, const unsigned char *data, size_t len);
M_API const char *M_png_get_text(const M_png_t *png, const char *keyword);
M_API bool M_png_set_text(M_png_t *png, const char *keyword, const char *text);
/* level: zlib level; negative for zlib's default, above 9 means 9. */
M_API unsigned char *M_png_write(M_png_t *png, size_t *outlen, int level) M_MALLOC;
M_API bool M_png_write_buf(M_png_t *png, M_buf_t *buf, int level);

M_API unsigned char *M_zlib_compress(const unsigned char *data, size_t len, int level, size_t *outlen) M_MALLOC;
M_API bool M_zlib_compress_buf(M_buf_t *buf, const unsigned char *data, size_t len, int level);
/* *size: in, the expected size; out, the actual size. Fails if the data
 * inflate to more. */
M_API unsigned char *M_zlib_uncompress(const unsigned char *data, size_t len, size_t *size) M_MALLOC;
/* Room starts at initial (512 when 0) and doubles up to max. */
M_API bool M_zlib_uncompress_buf(M_buf_t *buf, const unsigned char *data, size_t len, size_t initial, size_t max);

/* ---- Signature rasteriser ------------------------------------------------ */

/* Fills the next segment (normalised coordinates, y downwards) and answers
 * true, or false when there are no more. */
typedef bool (*QX_sigcap_next_segment_cb)(float *x1, float *y1, float *x2, float *y2, void *thunk);

/* format: 0 TIFF, 1 PNG. encoding: 0 raw, 1 upper-case hex, 2 base64.
 * aspect: height / width of the signature area; pen: radius as a fraction of
 * the image width. */
M_API bool QX_sigcap_write_buf(M_buf_t *buf, int format, int encoding, QX_sigcap_next_segment_cb next_segment,
                               const char *description, void *thunk, float aspect, float pen);

/* The same with the segments taken a batch at a time: the source fills up to
 * max segments and answers how many, 0 when there are no more. */
typedef struct {
    float x1;
    float y1;
    float x2;
    float y2;
} QX_sigcap_segment_t;
typedef size_t (*QX_sigcap_next_segments_cb)(QX_sigcap_segment_t *segs, size_t max, void *thunk);
M_API bool QX_sigcap_write_buf_segs(M_buf_t *buf, int format, int encoding, QX_sigcap_next_segments_cb next_segments,
                                    const char *description, void *thunk, float aspect, float pen);

M_END_IMPORTS

#endif
