/* Byte-stream parser: a read cursor over borrowed constant memory or over an
 * owned, appendable buffer, with marks, typed reads, scans, splits and the
 * STX/ETX/LRC frame reader.
 *
 * An owned parser overwrites consumed bytes with 0xFF as soon as no mark still
 * needs them. A borrowed parser never writes to its memory.
 *
 * Conventions: a pattern is a byte sequence with its length (the _str_ forms
 * take a NUL-terminated string); "include" makes an operation take the pattern
 * too; a character set is a byte array with its length (a string in the _str_
 * forms); "max" bounds how many bytes are examined. In the read families the
 * str and strdup destinations take string patterns and string character sets,
 * the bytes, buf and parser destinations byte arrays with lengths.
 *
 * Not thread-safe. */
#ifndef QUARNIX_BASE_M_PARSER_H
#define QUARNIX_BASE_M_PARSER_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_math.h>

M_BEGIN_IMPORTS

struct M_buf;
typedef struct M_buf M_buf_t;

/* The parser object. Its fields are private: the type is complete only so that
 * a caller can keep one on the stack for M_parser_init(). */
typedef struct M_parser {
    const unsigned char *m_data_const; /* borrowed data, NULL for an owned parser */
    unsigned char       *m_data;       /* owned block, NULL until the first append */
    size_t               m_pos;        /* offset of the next unread byte */
    uint32_t             m_flags;
    bool                 m_owned;
    bool                 m_heap;       /* object itself was allocated by M_parser_create* */
    uint64_t             m_capacity;
    uint64_t             m_len;        /* unread bytes from m_pos on */
    uint64_t             m_consumed;
    int64_t              m_mark_user;
    int64_t              m_mark_int;
    uint64_t             m_col;
    uint64_t             m_line;
    uint64_t             m_mark_col;   /* column and line at the user mark */
    uint64_t             m_mark_line;
} M_parser_t;

typedef enum {
    M_PARSER_FLAG_NONE        = 0,
    M_PARSER_FLAG_TRACKLINES  = 1 << 0 /* track line and column */
} M_parser_flags_t;

/* Whitespace flags of M_parser_consume_whitespace / M_parser_truncate_whitespace. */
typedef enum {
    M_PARSER_WHITESPACE_NONE       = 0,
    M_PARSER_WHITESPACE_TO_NEWLINE = 1 << 0, /* stop at (after) the first line feed */
    M_PARSER_WHITESPACE_SPACEONLY  = 1 << 1  /* spaces only */
} M_parser_whitespace_flags_t;

/* Integer encodings of M_parser_read_int / M_parser_read_uint. */
typedef enum {
    M_PARSER_INTEGER_ASCII        = 0,
    M_PARSER_INTEGER_BIGENDIAN    = 1,
    M_PARSER_INTEGER_LITTLEENDIAN = 2
} M_parser_integer_type_t;

/* Flags of the split functions. */
typedef enum {
    M_PARSER_SPLIT_FLAG_NONE          = 0,
    M_PARSER_SPLIT_FLAG_NODELIM_ERROR = 1 << 0, /* NULL when the pattern never occurs */
    M_PARSER_SPLIT_FLAG_DONT_TRIM_LAST = 1 << 1 /* keep an empty last section */
} M_parser_split_flags_t;

/* Frame reader flags and results. */
typedef enum {
    M_PARSER_FRAME_NONE    = 0,
    M_PARSER_FRAME_LRC_STX = 1 << 0, /* STX byte is part of the LRC */
    M_PARSER_FRAME_LRC_ETX = 1 << 1  /* ETX byte is part of the LRC */
} M_parser_frame_flags_t;

typedef enum {
    M_PARSER_FRAME_ERROR_SUCCESS     = 0, /* frame read, LRC matches; frame consumed */
    M_PARSER_FRAME_ERROR_INVALID     = 1, /* bad arguments or fewer than 4 bytes; unchanged */
    M_PARSER_FRAME_ERROR_NO_STX      = 2, /* first byte is not STX; unchanged */
    M_PARSER_FRAME_ERROR_NO_ETX      = 3, /* no ETX yet; unchanged */
    M_PARSER_FRAME_ERROR_NO_LRC      = 4, /* ETX present, LRC byte missing; unchanged */
    M_PARSER_FRAME_ERROR_LRC_CALC_FAILED = 5 /* LRC mismatch; message returned, frame consumed */
} M_parser_frame_error_t;

typedef bool (*M_parser_predicate_func)(unsigned char c);
typedef bool (*M_parser_chr_predicate_func)(char c);

/* ---- creation and feeding ------------------------------------------------- */

M_API M_parser_t *M_parser_create(uint32_t flags) M_MALLOC;
M_API M_parser_t *M_parser_create_const(const unsigned char *data, size_t len, uint32_t flags) M_MALLOC;
/* Initialises a caller-provided object to borrow data (never destroyed). */
M_API void M_parser_init(M_parser_t *parser, const unsigned char *data, size_t len, uint32_t flags);
M_API void M_parser_destroy(M_parser_t *parser);
M_API bool M_parser_append(M_parser_t *parser, const unsigned char *data, size_t len);
/* Room for at least *len bytes after the unread data; *len receives the room. */
M_API unsigned char *M_parser_direct_write_start(M_parser_t *parser, size_t *len);
M_API void M_parser_direct_write_end(M_parser_t *parser, size_t len);
/* Makes room for len more bytes after the unread data of an owned parser;
 * when it must grow, to exactly that size (a caller that knows how many
 * bytes are coming spares the growth on their way and the room past them). */
M_API bool M_parser_reserve(M_parser_t *parser, size_t len);

M_API size_t M_parser_len(const M_parser_t *parser);
/* Bytes of the block an owned parser holds its data in (read or not), 0 for
 * one that borrows its data: what the parser takes of the heap. */
M_API size_t M_parser_capacity(const M_parser_t *parser);
M_API size_t M_parser_current_offset(const M_parser_t *parser);
/* 1-based; 0 when lines are not tracked. */
M_API size_t M_parser_current_line(const M_parser_t *parser);
M_API size_t M_parser_current_column(const M_parser_t *parser);
M_API const unsigned char *M_parser_peek(const M_parser_t *parser);
M_API bool M_parser_peek_byte(const M_parser_t *parser, unsigned char *byte);
M_API bool M_parser_peek_bytes(const M_parser_t *parser, size_t len, unsigned char *buf);
M_API bool M_parser_compare(const M_parser_t *parser, const unsigned char *data, size_t len);
M_API bool M_parser_compare_str(const M_parser_t *parser, const char *str, size_t max_len, bool casecmp);

/* ---- marks and position ----------------------------------------------------- */

M_API void M_parser_mark(M_parser_t *parser);
M_API void M_parser_mark_clear(M_parser_t *parser);
M_API size_t M_parser_mark_len(const M_parser_t *parser);
M_API size_t M_parser_mark_rewind(M_parser_t *parser);
M_API const unsigned char *M_parser_peek_mark(const M_parser_t *parser, size_t *len);
M_API size_t M_parser_reset(M_parser_t *parser);

/* ---- consuming and truncating ------------------------------------------------- */

M_API bool M_parser_consume(M_parser_t *parser, size_t len);
M_API size_t M_parser_consume_whitespace(M_parser_t *parser, uint32_t whitespace_flags);
M_API size_t M_parser_consume_eol(M_parser_t *parser);
M_API size_t M_parser_consume_until(M_parser_t *parser, const unsigned char *pat, size_t len, bool include);
M_API size_t M_parser_consume_str_until(M_parser_t *parser, const char *pat, bool include);
M_API size_t M_parser_consume_boundary(M_parser_t *parser, const unsigned char *pat, size_t len, bool include,
                                       bool *found);
M_API size_t M_parser_consume_str_boundary(M_parser_t *parser, const char *pat, bool include, bool *found);
M_API size_t M_parser_consume_charset(M_parser_t *parser, const unsigned char *charset, size_t len);
M_API size_t M_parser_consume_str_charset(M_parser_t *parser, const char *charset);
M_API size_t M_parser_consume_not_charset(M_parser_t *parser, const unsigned char *charset, size_t len);
M_API size_t M_parser_consume_str_not_charset(M_parser_t *parser, const char *charset);
M_API size_t M_parser_consume_predicate(M_parser_t *parser, M_parser_predicate_func func);
M_API size_t M_parser_consume_predicate_max(M_parser_t *parser, M_parser_predicate_func func, size_t max);
M_API size_t M_parser_consume_chr_predicate(M_parser_t *parser, M_parser_chr_predicate_func func);
M_API size_t M_parser_consume_chr_predicate_max(M_parser_t *parser, M_parser_chr_predicate_func func, size_t max);

M_API bool M_parser_truncate(M_parser_t *parser, size_t len);
M_API size_t M_parser_truncate_whitespace(M_parser_t *parser, uint32_t whitespace_flags);
M_API size_t M_parser_truncate_until(M_parser_t *parser, const unsigned char *pat, size_t len, bool include);
M_API size_t M_parser_truncate_str_until(M_parser_t *parser, const char *pat, bool include);
M_API size_t M_parser_truncate_charset(M_parser_t *parser, const unsigned char *charset, size_t len);
M_API size_t M_parser_truncate_str_charset(M_parser_t *parser, const char *charset);
M_API size_t M_parser_truncate_predicate(M_parser_t *parser, M_parser_predicate_func func);
M_API size_t M_parser_truncate_predicate_max(M_parser_t *parser, M_parser_predicate_func func, size_t max);
M_API size_t M_parser_truncate_chr_predicate(M_parser_t *parser, M_parser_chr_predicate_func func);
M_API size_t M_parser_truncate_chr_predicate_max(M_parser_t *parser, M_parser_chr_predicate_func func, size_t max);

/* ---- tests (never consume) ------------------------------------------------- */

M_API bool M_parser_is_predicate(const M_parser_t *parser, size_t len, M_parser_predicate_func func);
M_API bool M_parser_is_chr_predicate(const M_parser_t *parser, size_t len, M_parser_chr_predicate_func func);
M_API bool M_parser_is_charset(const M_parser_t *parser, size_t len, const unsigned char *charset,
                               size_t charset_len);
M_API bool M_parser_is_str_charset(const M_parser_t *parser, size_t len, const char *charset);
M_API bool M_parser_is_not_predicate(const M_parser_t *parser, size_t len, M_parser_predicate_func func);
M_API bool M_parser_is_not_chr_predicate(const M_parser_t *parser, size_t len, M_parser_chr_predicate_func func);
M_API bool M_parser_is_not_charset(const M_parser_t *parser, size_t len, const unsigned char *charset,
                                   size_t charset_len);
M_API bool M_parser_is_not_str_charset(const M_parser_t *parser, size_t len, const char *charset);

/* ---- typed reads (consume only on success) ------------------------------------- */

M_API bool M_parser_read_byte(M_parser_t *parser, unsigned char *byte);
M_API bool M_parser_read_int(M_parser_t *parser, M_parser_integer_type_t type, size_t len, unsigned char base,
                             int64_t *integer);
M_API bool M_parser_read_uint(M_parser_t *parser, M_parser_integer_type_t type, size_t len, unsigned char base,
                              uint64_t *integer);
M_API bool M_parser_read_uint_bcd(M_parser_t *parser, size_t len, uint64_t *integer);
M_API M_decimal_retval_t M_parser_read_decimal(M_parser_t *parser, size_t len, bool fail_on_truncation,
                                               M_decimal_t *decimal);

/* ---- reads into a caller buffer --------------------------------------------------- */

M_API bool M_parser_read_bytes(M_parser_t *parser, size_t len, unsigned char *buf);
M_API size_t M_parser_read_bytes_max(M_parser_t *parser, size_t max, unsigned char *buf, size_t buf_len);
M_API size_t M_parser_read_bytes_until(M_parser_t *parser, const unsigned char *pat, size_t pat_len, bool include,
                                       unsigned char *buf, size_t buf_len);
M_API size_t M_parser_read_bytes_boundary(M_parser_t *parser, const unsigned char *pat, size_t pat_len,
                                          bool include, bool *found, unsigned char *buf, size_t buf_len);
M_API size_t M_parser_read_bytes_charset(M_parser_t *parser, const unsigned char *charset, size_t charset_len,
                                         unsigned char *buf, size_t buf_len);
M_API size_t M_parser_read_bytes_not_charset(M_parser_t *parser, const unsigned char *charset,
                                             size_t charset_len, unsigned char *buf, size_t buf_len);
M_API size_t M_parser_read_bytes_predicate(M_parser_t *parser, M_parser_predicate_func func, unsigned char *buf,
                                           size_t buf_len);
M_API size_t M_parser_read_bytes_chr_predicate(M_parser_t *parser, M_parser_chr_predicate_func func,
                                               unsigned char *buf, size_t buf_len);
M_API size_t M_parser_read_bytes_mark(M_parser_t *parser, unsigned char *buf, size_t buf_len);

M_API bool M_parser_read_str(M_parser_t *parser, size_t len, char *buf, size_t buf_len);
M_API size_t M_parser_read_str_max(M_parser_t *parser, size_t max, char *buf, size_t buf_len);
M_API size_t M_parser_read_str_until(M_parser_t *parser, const char *pat, bool include, char *buf,
                                     size_t buf_len);
M_API size_t M_parser_read_str_boundary(M_parser_t *parser, const char *pat, bool include, bool *found, char *buf,
                                        size_t buf_len);
M_API size_t M_parser_read_str_charset(M_parser_t *parser, const char *charset, char *buf, size_t buf_len);
M_API size_t M_parser_read_str_not_charset(M_parser_t *parser, const char *charset, char *buf, size_t buf_len);
M_API size_t M_parser_read_str_predicate(M_parser_t *parser, M_parser_predicate_func func, char *buf,
                                         size_t buf_len);
M_API size_t M_parser_read_str_chr_predicate(M_parser_t *parser, M_parser_chr_predicate_func func, char *buf,
                                             size_t buf_len);
M_API size_t M_parser_read_str_mark(M_parser_t *parser, char *buf, size_t buf_len);

/* ---- reads into new strings (free with M_free) ------------------------------------- */

M_API char *M_parser_read_strdup(M_parser_t *parser, size_t len) M_MALLOC;
M_API char *M_parser_read_strdup_hex(M_parser_t *parser, size_t len) M_MALLOC;
M_API char *M_parser_read_strdup_until(M_parser_t *parser, const char *pat, bool include) M_MALLOC;
M_API char *M_parser_read_strdup_boundary(M_parser_t *parser, const char *pat, bool include, bool *found) M_MALLOC;
M_API char *M_parser_read_strdup_charset(M_parser_t *parser, const char *charset) M_MALLOC;
M_API char *M_parser_read_strdup_not_charset(M_parser_t *parser, const char *charset) M_MALLOC;
M_API char *M_parser_read_strdup_predicate(M_parser_t *parser, M_parser_predicate_func func) M_MALLOC;
M_API char *M_parser_read_strdup_predicate_max(M_parser_t *parser, M_parser_predicate_func func,
                                               size_t max) M_MALLOC;
M_API char *M_parser_read_strdup_chr_predicate(M_parser_t *parser, M_parser_chr_predicate_func func) M_MALLOC;
M_API char *M_parser_read_strdup_chr_predicate_max(M_parser_t *parser, M_parser_chr_predicate_func func,
                                                   size_t max) M_MALLOC;
M_API char *M_parser_read_strdup_mark(M_parser_t *parser) M_MALLOC;

/* ---- reads into byte buffers --------------------------------------------------------- */

M_API bool M_parser_read_buf(M_parser_t *parser, M_buf_t *buf, size_t len);
M_API bool M_parser_read_buf_hex(M_parser_t *parser, M_buf_t *buf, size_t len);
M_API size_t M_parser_read_buf_max(M_parser_t *parser, M_buf_t *buf, size_t max);
M_API size_t M_parser_read_buf_until(M_parser_t *parser, M_buf_t *buf, const unsigned char *pat, size_t pat_len,
                                     bool include);
M_API size_t M_parser_read_buf_boundary(M_parser_t *parser, M_buf_t *buf, const unsigned char *pat,
                                        size_t pat_len, bool include, bool *found);
M_API size_t M_parser_read_buf_charset(M_parser_t *parser, M_buf_t *buf, const unsigned char *charset,
                                       size_t charset_len);
M_API size_t M_parser_read_buf_not_charset(M_parser_t *parser, M_buf_t *buf, const unsigned char *charset,
                                           size_t charset_len);
M_API size_t M_parser_read_buf_predicate(M_parser_t *parser, M_buf_t *buf, M_parser_predicate_func func);
M_API size_t M_parser_read_buf_predicate_max(M_parser_t *parser, M_buf_t *buf, M_parser_predicate_func func,
                                             size_t max);
M_API size_t M_parser_read_buf_chr_predicate(M_parser_t *parser, M_buf_t *buf, M_parser_chr_predicate_func func);
M_API size_t M_parser_read_buf_chr_predicate_max(M_parser_t *parser, M_buf_t *buf,
                                                 M_parser_chr_predicate_func func, size_t max);
M_API size_t M_parser_read_buf_mark(M_parser_t *parser, M_buf_t *buf);

/* ---- reads into new parsers (owned, same flags) -------------------------------------- */

M_API M_parser_t *M_parser_read_parser(M_parser_t *parser, size_t len) M_MALLOC;
M_API M_parser_t *M_parser_read_parser_until(M_parser_t *parser, const unsigned char *pat, size_t pat_len,
                                             bool include) M_MALLOC;
M_API M_parser_t *M_parser_read_parser_boundary(M_parser_t *parser, const unsigned char *pat, size_t pat_len,
                                                bool include, bool *found) M_MALLOC;
M_API M_parser_t *M_parser_read_parser_charset(M_parser_t *parser, const unsigned char *charset,
                                               size_t charset_len) M_MALLOC;
M_API M_parser_t *M_parser_read_parser_predicate(M_parser_t *parser, M_parser_predicate_func func) M_MALLOC;
M_API M_parser_t *M_parser_read_parser_predicate_max(M_parser_t *parser, M_parser_predicate_func func,
                                                     size_t max) M_MALLOC;
M_API M_parser_t *M_parser_read_parser_chr_predicate(M_parser_t *parser,
                                                     M_parser_chr_predicate_func func) M_MALLOC;
M_API M_parser_t *M_parser_read_parser_chr_predicate_max(M_parser_t *parser, M_parser_chr_predicate_func func,
                                                         size_t max) M_MALLOC;
M_API M_parser_t *M_parser_read_parser_mark(M_parser_t *parser) M_MALLOC;

/* ---- splitting ------------------------------------------------------------------------ */

/* Consumes the whole parser into new owned section parsers; free the result
 * with M_parser_split_free. max_sections 0 means no limit. */
M_API M_parser_t **M_parser_split_pat(M_parser_t *parser, const unsigned char *pat, size_t len,
                                      size_t max_sections, uint32_t flags, size_t *num_output);
M_API M_parser_t **M_parser_split(M_parser_t *parser, unsigned char delim, size_t max_sections, uint32_t flags,
                                  size_t *num_output);
M_API M_parser_t **M_parser_split_str_pat(M_parser_t *parser, const char *pat, size_t max_sections,
                                          uint32_t flags, size_t *num_output);
M_API void M_parser_split_free(M_parser_t **parsers, size_t cnt);

/* ---- STX/ETX/LRC frames ---------------------------------------------------------------- */

/* Reads STX, message, ETX, LRC. On 0 and 5 *message receives a new parser with
 * the bytes between STX and ETX (caller destroys it). flags: M_parser_frame_flags_t. */
M_API M_parser_frame_error_t M_parser_read_stxetxlrc_message(M_parser_t *parser, M_parser_t **message,
                                                             uint32_t flags);

M_END_IMPORTS

#endif
