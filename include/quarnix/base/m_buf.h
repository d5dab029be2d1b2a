/* Growable byte buffer.
 *
 * Append-only at the end, droppable at the front, always NUL-terminated after
 * the first write, and every byte that leaves the buffer (truncate, drop,
 * growth, cancel) is wiped. Not thread-safe: one owner at a time. */
#ifndef QUARNIX_BASE_M_BUF_H
#define QUARNIX_BASE_M_BUF_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_str.h>

M_BEGIN_IMPORTS

struct M_buf;
typedef struct M_buf M_buf_t;

/* Transforms applied, in this order, to a piece after it was appended. */
typedef enum {
    M_BUF_TRANSFORM_NONE  = 0,
    M_BUF_TRANSFORM_UPPER = 1 << 0,
    M_BUF_TRANSFORM_LOWER = 1 << 1,
    M_BUF_TRANSFORM_LTRIM = 1 << 2,
    M_BUF_TRANSFORM_RTRIM = 1 << 3
} M_buf_transform_type_t;

/* Byte order of the binary integer appends: 0 big-endian, else little. */
typedef enum {
    M_BUF_BIG_ENDIAN    = 0,
    M_BUF_LITTLE_ENDIAN = 1
} M_buf_byte_order_t;

/* ---- lifecycle and access -------------------------------------------------- */

M_API M_buf_t *M_buf_create(void) M_MALLOC;
M_API void M_buf_cancel(M_buf_t *buf);
/* Hand the contents (NUL-terminated) to the caller and free the buffer.
 * A never-written buffer gives NULL with length 0. Free with M_free. */
M_API unsigned char *M_buf_finish(M_buf_t *buf, size_t *out_length) M_WARN_UNUSED_RESULT;
M_API char *M_buf_finish_str(M_buf_t *buf, size_t *out_length) M_WARN_UNUSED_RESULT;
M_API size_t M_buf_len(const M_buf_t *buf);
M_API size_t M_buf_alloc_size(const M_buf_t *buf);
/* Makes room for len more bytes; when it must grow, to exactly that size
 * (a caller that grows its buffer by its own steps keeps it near its length). */
M_API bool M_buf_reserve(M_buf_t *buf, size_t len);
/* Makes the block as large as the contents: a large block gives the rest of
 * its pages back where it is (never two blocks at once); a small one moves. */
M_API void M_buf_fit(M_buf_t *buf);
/* First content byte; valid until the next change. NULL before the first write. */
M_API const char *M_buf_peek(const M_buf_t *buf);
M_API void M_buf_truncate(M_buf_t *buf, size_t length);
M_API void M_buf_drop(M_buf_t *buf, size_t num);
M_API void M_buf_trim(M_buf_t *buf);
/* Appends source's contents to dest and frees source. */
M_API void M_buf_merge(M_buf_t *dest, M_buf_t *source);
/* Room for at least *len more bytes; *len receives the room available. */
M_API unsigned char *M_buf_direct_write_start(M_buf_t *buf, size_t *len);
M_API void M_buf_direct_write_end(M_buf_t *buf, size_t len);

/* ---- plain appends ---------------------------------------------------------- */

M_API void M_buf_add_bytes(M_buf_t *buf, const void *bytes, size_t bytes_length);
M_API void M_buf_add_byte(M_buf_t *buf, unsigned char byte);
M_API void M_buf_add_char(M_buf_t *buf, char c);
M_API void M_buf_add_str(M_buf_t *buf, const char *str);
M_API void M_buf_add_str_max(M_buf_t *buf, const char *str, size_t max);
M_API void M_buf_add_str_transform(M_buf_t *buf, unsigned int transform_type, const char *str);
M_API void M_buf_add_str_max_transform(M_buf_t *buf, unsigned int transform_type, const char *str, size_t max);
M_API void M_buf_add_str_upper(M_buf_t *buf, const char *str);
M_API void M_buf_add_str_lower(M_buf_t *buf, const char *str);
M_API void M_buf_add_fill(M_buf_t *buf, unsigned char fill_char, size_t width);
M_API void M_buf_add_uint(M_buf_t *buf, uint64_t n);
M_API void M_buf_add_int(M_buf_t *buf, int64_t n);
M_API void M_buf_add_ptr(M_buf_t *buf, const void *ptr);
M_API void M_buf_bjoin_str(M_buf_t *buf, unsigned char sep, const char **strs, size_t cnt);
M_API void M_buf_sjoin_str(M_buf_t *buf, const char *sep, const char **strs, size_t cnt);
/* The source buffers are merged, so they are freed. */
M_API void M_buf_bjoin_buf(M_buf_t *buf, unsigned char sep, M_buf_t **bufs, size_t cnt);
M_API void M_buf_sjoin_buf(M_buf_t *buf, const char *sep, M_buf_t **bufs, size_t cnt);

/* ---- justified and numeric appends ------------------------------------------- */

M_API bool M_buf_add_bytes_just(M_buf_t *buf, const void *bytes, size_t bytes_len, M_str_justify_type_t justify_type,
                                unsigned char fill_char, size_t width);
M_API bool M_buf_add_str_just(M_buf_t *buf, const char *str, M_str_justify_type_t justify_type, unsigned char fill_char,
                              size_t width);
M_API bool M_buf_add_str_just_transform(M_buf_t *buf, unsigned int transform_type, const char *str,
                                        M_str_justify_type_t justify_type, unsigned char fill_char, size_t width);
M_API bool M_buf_add_uint_just(M_buf_t *buf, uint64_t n, size_t width);
M_API bool M_buf_add_int_just(M_buf_t *buf, int64_t n, size_t width);
M_API bool M_buf_add_uinthex(M_buf_t *buf, uint64_t n, bool is_upper, size_t width);
M_API void M_buf_add_bytehex(M_buf_t *buf, unsigned char byte, bool is_upper);
M_API bool M_buf_add_uintbin(M_buf_t *buf, uint64_t n, size_t num_bytes, M_buf_byte_order_t byte_order);
M_API bool M_buf_add_uintstrbin(M_buf_t *buf, const char *s, unsigned char base, size_t num_bytes,
                                M_buf_byte_order_t byte_order);
M_API bool M_buf_add_uintbcd(M_buf_t *buf, uint64_t n, size_t num_bytes);
M_API bool M_buf_add_uintstrbcd(M_buf_t *buf, const char *s, unsigned char base, size_t num_bytes);
M_API void M_buf_add_str_hex(M_buf_t *buf, const void *bytes, size_t len);
M_API bool M_buf_add_bytes_hex(M_buf_t *buf, const char *hex_str);

/* ---- money ---------------------------------------------------------------- */

/* Amount text is read as cents; text whose value does not fit fails. */
M_API bool M_buf_add_money(M_buf_t *buf, const char *amount, size_t max_len);
M_API bool M_buf_add_int_money(M_buf_t *buf, int64_t amount, size_t max_len);
M_API bool M_buf_add_money_dot(M_buf_t *buf, const char *amount, size_t max_len);
M_API bool M_buf_add_int_money_dot(M_buf_t *buf, int64_t amount, size_t max_len);
M_API bool M_buf_add_money_just(M_buf_t *buf, const char *amount, size_t max_width);
M_API bool M_buf_add_int_money_just(M_buf_t *buf, int64_t amount, size_t max_width);
M_API bool M_buf_add_money_dot_just(M_buf_t *buf, const char *amount, size_t max_width);
M_API bool M_buf_add_int_money_dot_just(M_buf_t *buf, int64_t amount, size_t max_width);
/* num_decimals -1 keeps the decimal's own places; otherwise the value is
 * rounded half away from zero to that many places. implied_decimal writes
 * the digits without a point. M_buf_add_decimal keeps the last max_len
 * characters of a longer text (and returns false); M_buf_add_decimal_just
 * fills with "0" to the width, after a "-" and before the digits. */
M_API bool M_buf_add_decimal(M_buf_t *buf, const M_decimal_t *decimal, bool implied_decimal, int num_decimals,
                             size_t max_len);
M_API bool M_buf_add_decimal_just(M_buf_t *buf, const M_decimal_t *decimal, bool implied_decimal,
                                  int num_decimals, size_t max_len);

/* ---- encoding --------------------------------------------------------------- */

M_API bool M_buf_add_encode(M_buf_t *buf, const void *bytes, size_t bytes_len, size_t wrap, M_bincodec_codec_t codec);
M_API bool M_buf_encode(M_buf_t *buf, size_t wrap, M_bincodec_codec_t codec);
M_API bool M_buf_add_decode(M_buf_t *buf, const char *encoded, size_t encoded_len, M_bincodec_codec_t codec);
M_API bool M_buf_decode(M_buf_t *buf, M_bincodec_codec_t codec);

/* ---- text operations ------------------------------------------------------- */

M_API bool M_buf_add_bytes_replace(M_buf_t *buf, const unsigned char *bytes, size_t bytes_len,
                                   const unsigned char *search_bytes, size_t search_len,
                                   const unsigned char *replace_bytes, size_t replace_len);
M_API bool M_buf_add_str_replace(M_buf_t *buf, const char *str, const char *search_str, const char *replace_str);
M_API void M_buf_add_str_quoted(M_buf_t *buf, char quote_char, char escape_char, const char *quote_req_chars,
                                bool always_quote, const char *s);
/* Word-wraps s and appends each line followed by newline; returns the lines. */
M_API size_t M_buf_add_str_lines(M_buf_t *buf, const char *str, size_t max_lines, size_t max_chars,
                                 bool truncate, const char *newline);

M_END_IMPORTS

#endif
