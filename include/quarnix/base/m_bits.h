/* Bit buffer (writer) and bit parser (reader) for sequences of bits that are
 * not byte-aligned. Bits are stored most significant bit first: bit i of a
 * sequence lives in byte i / 8 at bit position 7 - (i mod 8).
 *
 * Neither object is thread-safe. */
#ifndef QUARNIX_BASE_M_BITS_H
#define QUARNIX_BASE_M_BITS_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

struct M_buf;
typedef struct M_buf M_buf_t;

struct M_bit_buf;
typedef struct M_bit_buf M_bit_buf_t;

struct M_bit_parser;
typedef struct M_bit_parser M_bit_parser_t;

/* Padding of M_bit_buf_add and M_bit_buf_add_bitstr. */
typedef enum {
    M_BIT_BUF_PAD_NONE   = 0,
    M_BIT_BUF_PAD_BEFORE = 1, /* zero bits first, so the new bits end on a byte boundary */
    M_BIT_BUF_PAD_AFTER  = 2  /* zero bits after, so the buffer ends on a byte boundary */
} M_bit_buf_pad_t;

/* Signed-integer formats of M_bit_parser_read_int. */
typedef enum {
    M_BIT_PARSER_SIGN_MAG     = 0, /* first bit is the sign (1 negative), then the magnitude */
    M_BIT_PARSER_ONES_COMP    = 1,
    M_BIT_PARSER_TWOS_COMP    = 2
} M_bit_parser_int_format_t;

/* ---- bit buffer -------------------------------------------------------------- */

M_API M_bit_buf_t *M_bit_buf_create(void) M_MALLOC;
/* Frees the buffer; its bytes are wiped. NULL ignored. */
M_API void M_bit_buf_destroy(M_bit_buf_t *bbuf);
/* Returns the bytes (free with M_free; NULL when no bit was written) and their
 * count, and frees the object. */
M_API unsigned char *M_bit_buf_finish(M_bit_buf_t *bbuf, size_t *len) M_WARN_UNUSED_RESULT;
/* Returns the bytes as a byte buffer and frees the object. */
M_API M_buf_t *M_bit_buf_finish_buf(M_bit_buf_t *bbuf) M_WARN_UNUSED_RESULT;
M_API size_t M_bit_buf_len(const M_bit_buf_t *bbuf);
M_API size_t M_bit_buf_len_bytes(const M_bit_buf_t *bbuf);
M_API const unsigned char *M_bit_buf_peek(const M_bit_buf_t *bbuf);

M_API void M_bit_buf_add_bit(M_bit_buf_t *bbuf, unsigned char bit);
M_API void M_bit_buf_fill(M_bit_buf_t *bbuf, unsigned char bit, size_t len);
/* Appends the low count (1-64) bits of value, most significant first. */
M_API void M_bit_buf_add(M_bit_buf_t *bbuf, uint64_t value, size_t count, M_bit_buf_pad_t pad);
/* Appends the first count bits of bytes. */
M_API void M_bit_buf_add_bytes(M_bit_buf_t *bbuf, const void *bytes, size_t count);
/* One bit per "0"/"1", whitespace ignored; false at the first other character
 * (the bits before it stay appended). */
M_API bool M_bit_buf_add_bitstr(M_bit_buf_t *bbuf, const char *bitstr, M_bit_buf_pad_t pad);
/* Sets bit idx; past the end, fill_bit is appended up to idx first. */
M_API void M_bit_buf_set_bit(M_bit_buf_t *bbuf, unsigned char bit, size_t idx, unsigned char fill_bit);
M_API bool M_bit_buf_update_bit(M_bit_buf_t *bbuf, size_t idx, unsigned char bit);
M_API void M_bit_buf_truncate(M_bit_buf_t *bbuf, size_t len);
M_API void M_bit_buf_reserve(M_bit_buf_t *bbuf, size_t len);

/* ---- bit parser ----------------------------------------------------------------- */

/* Parser over a private copy of the first nbits bits of bytes. */
M_API M_bit_parser_t *M_bit_parser_create(const void *bytes, size_t nbits) M_MALLOC;
/* Parser borrowing bytes until the first append. */
M_API M_bit_parser_t *M_bit_parser_create_const(const void *bytes, size_t nbits) M_MALLOC;
M_API void M_bit_parser_append(M_bit_parser_t *bparser, const void *bytes, size_t nbits);
M_API void M_bit_parser_append_uint(M_bit_parser_t *bparser, uint64_t value, size_t nbits);
M_API bool M_bit_parser_append_bitstr(M_bit_parser_t *bparser, const char *bitstr);
M_API void M_bit_parser_reset(M_bit_parser_t *bparser, const void *bytes, size_t nbits);
M_API void M_bit_parser_destroy(M_bit_parser_t *bparser);

M_API size_t M_bit_parser_len(const M_bit_parser_t *bparser);
M_API size_t M_bit_parser_current_offset(const M_bit_parser_t *bparser);
M_API size_t M_bit_parser_count(const M_bit_parser_t *bparser, unsigned char bit);
M_API void M_bit_parser_rewind_to_start(M_bit_parser_t *bparser);
M_API void M_bit_parser_mark(M_bit_parser_t *bparser);
M_API size_t M_bit_parser_mark_len(const M_bit_parser_t *bparser);
M_API size_t M_bit_parser_mark_rewind(M_bit_parser_t *bparser);
M_API bool M_bit_parser_consume(M_bit_parser_t *bparser, size_t nbits);

M_API bool M_bit_parser_peek_bit(const M_bit_parser_t *bparser, unsigned char *bit);
M_API bool M_bit_parser_read_bit(M_bit_parser_t *bparser, unsigned char *bit);
M_API bool M_bit_parser_read_bit_buf(M_bit_parser_t *bparser, M_bit_buf_t *bbuf, size_t nbits);
M_API bool M_bit_parser_read_buf(M_bit_parser_t *bparser, M_buf_t *buf, size_t nbits);
/* *len is the room in dest on entry and the bytes written on return. */
M_API bool M_bit_parser_read_bytes(M_bit_parser_t *bparser, unsigned char *dest, size_t *len, size_t nbits);
M_API char *M_bit_parser_read_strdup(M_bit_parser_t *bparser, size_t nbits) M_MALLOC;
M_API bool M_bit_parser_read_uint(M_bit_parser_t *bparser, size_t nbits, uint64_t *value);
M_API bool M_bit_parser_read_int(M_bit_parser_t *bparser, size_t nbits, M_bit_parser_int_format_t fmt,
                                 int64_t *value);
M_API bool M_bit_parser_read_range(M_bit_parser_t *bparser, unsigned char *bit, size_t *nbits_in_range,
                                   size_t max_bits);
M_API bool M_bit_parser_consume_range(M_bit_parser_t *bparser, size_t max_bits);
M_API bool M_bit_parser_consume_to_next(M_bit_parser_t *bparser, unsigned char bit, size_t max_bits);

M_END_IMPORTS

#endif
