/* Text codecs: conversion between UTF-8 and other character sets and
 * transfer encodings.
 *
 * "Encode" turns UTF-8 into the target form, "decode" turns the form back
 * into UTF-8. An error handler decides what happens to characters that cannot
 * be converted: fail, replace ("?" when encoding, U+FFFD when decoding) or
 * ignore (drop). */
#ifndef QUARNIX_TEXT_M_TEXTCODEC_H
#define QUARNIX_TEXT_M_TEXTCODEC_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_parser.h>

M_BEGIN_IMPORTS

typedef enum {
    M_TEXTCODEC_ERROR_SUCCESS          = 0, /* success */
    M_TEXTCODEC_ERROR_SUCCESS_EHANDLER = 1, /* success after the handler replaced or dropped something */
    M_TEXTCODEC_ERROR_FAIL             = 2, /* a character could not be converted, or the codec cannot decode */
    M_TEXTCODEC_ERROR_BADINPUT         = 3, /* input not valid for the direction */
    M_TEXTCODEC_ERROR_INVALID_PARAM    = 4  /* no output, unknown codec or handler */
} M_textcodec_error_t;

typedef enum {
    M_TEXTCODEC_EHANDLER_FAIL    = 0,
    M_TEXTCODEC_EHANDLER_REPLACE = 1,
    M_TEXTCODEC_EHANDLER_IGNORE  = 2
} M_textcodec_ehandler_t;

typedef enum {
    M_TEXTCODEC_UNKNOWN            = 0,
    M_TEXTCODEC_UTF8               = 1,
    M_TEXTCODEC_ASCII              = 2,
    M_TEXTCODEC_CP037              = 3,
    M_TEXTCODEC_CP500              = 4,
    M_TEXTCODEC_CP874              = 5,
    M_TEXTCODEC_CP1250             = 6,
    M_TEXTCODEC_CP1251             = 7,
    M_TEXTCODEC_CP1252             = 8,
    M_TEXTCODEC_CP1253             = 9,
    M_TEXTCODEC_CP1254             = 10,
    M_TEXTCODEC_CP1255             = 11,
    M_TEXTCODEC_CP1256             = 12,
    M_TEXTCODEC_CP1257             = 13,
    M_TEXTCODEC_CP1258             = 14,
    M_TEXTCODEC_ISO8859_1          = 15,
    M_TEXTCODEC_ISO8859_2          = 16,
    M_TEXTCODEC_ISO8859_3          = 17,
    M_TEXTCODEC_ISO8859_4          = 18,
    M_TEXTCODEC_ISO8859_5          = 19,
    M_TEXTCODEC_ISO8859_6          = 20,
    M_TEXTCODEC_ISO8859_7          = 21,
    M_TEXTCODEC_ISO8859_8          = 22,
    M_TEXTCODEC_ISO8859_9          = 23,
    M_TEXTCODEC_ISO8859_10         = 24,
    M_TEXTCODEC_ISO8859_11         = 25,
    M_TEXTCODEC_ISO8859_13         = 26,
    M_TEXTCODEC_ISO8859_14         = 27,
    M_TEXTCODEC_ISO8859_15         = 28,
    M_TEXTCODEC_ISO8859_16         = 29,
    M_TEXTCODEC_PERCENT_URL        = 30, /* URL: reserved characters escaped, space as %20 */
    M_TEXTCODEC_PERCENT_FORM       = 31, /* application/x-www-form-urlencoded: space as + */
    M_TEXTCODEC_PERCENT_URLMIN     = 32, /* URL, only what must be escaped */
    M_TEXTCODEC_PERCENT_FORMMIN    = 33, /* form, only what must be escaped */
    M_TEXTCODEC_PUNYCODE           = 34,
    M_TEXTCODEC_QUOTED_PRINTABLE   = 35
} M_textcodec_codec_t;

/* Output target of the per-codec routines: an M_buf or an owned M_parser. */
typedef enum {
    M_TEXTCODEC_BUFFER_TYPE_BUF    = 0,
    M_TEXTCODEC_BUFFER_TYPE_PARSER = 1
} M_textcodec_buffer_type_t;

typedef struct {
    M_textcodec_buffer_type_t type;
    union {
        M_buf_t    *buf;
        M_parser_t *parser;
    } u;
} M_textcodec_buffer_t;

/* Append to the target (a target of another kind accepts nothing). */
M_API void M_textcodec_buffer_add_byte(M_textcodec_buffer_t *buf, unsigned char b);
M_API void M_textcodec_buffer_add_bytes(M_textcodec_buffer_t *buf, const unsigned char *bytes, size_t len);
M_API void M_textcodec_buffer_add_str(M_textcodec_buffer_t *buf, const char *s);
M_API size_t M_textcodec_buffer_len(const M_textcodec_buffer_t *buf);

/* ---- conversions ------------------------------------------------------------
 * M_textcodec_encode/_decode hand out a new text (free with M_free) for
 * results 0 and 1; on any other result *out is NULL. The _buf and _parser
 * forms append and keep whatever was appended before a failure. */

M_API M_textcodec_error_t M_textcodec_encode(char **out, const char *in, M_textcodec_ehandler_t ehandler,
                                             M_textcodec_codec_t codec);
M_API M_textcodec_error_t M_textcodec_encode_buf(M_buf_t *buf, const char *in, M_textcodec_ehandler_t ehandler,
                                                 M_textcodec_codec_t codec);
M_API M_textcodec_error_t M_textcodec_encode_parser(M_parser_t *parser, const char *in,
                                                    M_textcodec_ehandler_t ehandler, M_textcodec_codec_t codec);
M_API M_textcodec_error_t M_textcodec_decode(char **out, const char *in, M_textcodec_ehandler_t ehandler,
                                             M_textcodec_codec_t codec);
M_API M_textcodec_error_t M_textcodec_decode_buf(M_buf_t *buf, const char *in, M_textcodec_ehandler_t ehandler,
                                                 M_textcodec_codec_t codec);
M_API M_textcodec_error_t M_textcodec_decode_parser(M_parser_t *parser, const char *in,
                                                    M_textcodec_ehandler_t ehandler, M_textcodec_codec_t codec);

/* Codec by name (case-insensitive); M_TEXTCODEC_UNKNOWN for none. */
M_API M_textcodec_codec_t M_textcodec_codec_from_str(const char *s);
/* Canonical name; "unknown" outside the known codecs. */
M_API const char *M_textcodec_codec_to_str(M_textcodec_codec_t codec);
/* True for results above 1. */
M_API bool M_textcodec_error_is_error(M_textcodec_error_t err);

/* ---- per-codec routines ------------------------------------------------ */

M_API M_textcodec_error_t M_textcodec_utf8_to_utf8(M_textcodec_buffer_t *buf, const char *in,
                                                   M_textcodec_ehandler_t ehandler, bool is_encode);
M_API M_textcodec_error_t M_textcodec_encode_percent(M_textcodec_buffer_t *buf, const char *in,
                                                     M_textcodec_ehandler_t ehandler, M_textcodec_codec_t codec);
M_API M_textcodec_error_t M_textcodec_decode_percent(M_textcodec_buffer_t *buf, const char *in,
                                                     M_textcodec_ehandler_t ehandler, M_textcodec_codec_t codec);
M_API M_textcodec_error_t M_textcodec_encode_punycode(M_textcodec_buffer_t *buf, const char *in,
                                                      M_textcodec_ehandler_t ehandler);
M_API M_textcodec_error_t M_textcodec_decode_punycode(M_textcodec_buffer_t *buf, const char *in,
                                                      M_textcodec_ehandler_t ehandler);
M_API M_textcodec_error_t M_textcodec_encode_quoted_printable(M_textcodec_buffer_t *buf, const char *in,
                                                              M_textcodec_ehandler_t ehandler);
M_API M_textcodec_error_t M_textcodec_decode_quoted_printable(M_textcodec_buffer_t *buf, const char *in,
                                                              M_textcodec_ehandler_t ehandler);

#define M_TEXTCODEC_CP_FUNCS(name)                                                                                     \
    M_API M_textcodec_error_t M_textcodec_encode_##name(M_textcodec_buffer_t *buf, const char *in,                     \
                                                        M_textcodec_ehandler_t ehandler);                              \
    M_API M_textcodec_error_t M_textcodec_decode_##name(M_textcodec_buffer_t *buf, const char *in,                     \
                                                        M_textcodec_ehandler_t ehandler);
M_TEXTCODEC_CP_FUNCS(ascii)
M_TEXTCODEC_CP_FUNCS(cp037)
M_TEXTCODEC_CP_FUNCS(cp500)
M_TEXTCODEC_CP_FUNCS(cp874)
M_TEXTCODEC_CP_FUNCS(cp1250)
M_TEXTCODEC_CP_FUNCS(cp1251)
M_TEXTCODEC_CP_FUNCS(cp1252)
M_TEXTCODEC_CP_FUNCS(cp1253)
M_TEXTCODEC_CP_FUNCS(cp1254)
M_TEXTCODEC_CP_FUNCS(cp1255)
M_TEXTCODEC_CP_FUNCS(cp1256)
M_TEXTCODEC_CP_FUNCS(cp1257)
M_TEXTCODEC_CP_FUNCS(cp1258)
M_TEXTCODEC_CP_FUNCS(iso8859_1)
M_TEXTCODEC_CP_FUNCS(iso8859_2)
M_TEXTCODEC_CP_FUNCS(iso8859_3)
M_TEXTCODEC_CP_FUNCS(iso8859_4)
M_TEXTCODEC_CP_FUNCS(iso8859_5)
M_TEXTCODEC_CP_FUNCS(iso8859_6)
M_TEXTCODEC_CP_FUNCS(iso8859_7)
M_TEXTCODEC_CP_FUNCS(iso8859_8)
M_TEXTCODEC_CP_FUNCS(iso8859_9)
M_TEXTCODEC_CP_FUNCS(iso8859_10)
M_TEXTCODEC_CP_FUNCS(iso8859_11)
M_TEXTCODEC_CP_FUNCS(iso8859_13)
M_TEXTCODEC_CP_FUNCS(iso8859_14)
M_TEXTCODEC_CP_FUNCS(iso8859_15)
M_TEXTCODEC_CP_FUNCS(iso8859_16)
#undef M_TEXTCODEC_CP_FUNCS

M_END_IMPORTS

#endif
