/* Number and money conversion, hex dump and shell-style pattern match. */
#ifndef QUARNIX_BASE_M_CONV_H
#define QUARNIX_BASE_M_CONV_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

/* ---- integers ----------------------------------------------------------- */

typedef enum {
    M_STR_INT_SUCCESS  = 0,
    M_STR_INT_OVERFLOW = 1, /* value did not fit; a clamped value was stored */
    M_STR_INT_INVALID  = 2  /* NULL, length 0, bad base or no digit */
} M_str_int_retval_t;

/* s is read for at most len bytes (or to its NUL); base is 2-36, or 0 for
 * automatic detection (0x.. hexadecimal, 0.. octal, decimal otherwise).
 * val and endptr may be NULL; endptr receives the first byte not converted. */
M_API M_str_int_retval_t M_str_to_uint64_ex(const char *s, size_t len, unsigned char base, uint64_t *val,
                                            const char **endptr);
M_API M_str_int_retval_t M_str_to_int64_ex(const char *s, size_t len, unsigned char base, int64_t *val,
                                           const char **endptr);
M_API M_str_int_retval_t M_str_to_uint32_ex(const char *s, size_t len, unsigned char base, uint32_t *val,
                                            const char **endptr);
M_API M_str_int_retval_t M_str_to_int32_ex(const char *s, size_t len, unsigned char base, int32_t *val,
                                           const char **endptr);

/* Base 10 over the whole string: clamped value on overflow, 0 when invalid. */
M_API uint64_t M_str_to_uint64(const char *s);
M_API int64_t M_str_to_int64(const char *s);
M_API uint32_t M_str_to_uint32(const char *s);
M_API int32_t M_str_to_int32(const char *s);

/* ---- amounts -------------------------------------------------------------- */

/* Amount text as a signed integer scaled by 10^decimals ("12.345" at 2 gives
 * 1235; "," is skipped; rounding on the first extra digit). Invalid text gives
 * the value of its leading valid part. A value that does not fit in 64 bits
 * is clamped to INT64_MAX / INT64_MIN (never wrapped); use M_atofi_prec_ex to
 * see the overflow. */
M_API int64_t M_atofi_prec(const char *s, int decimals);
/* As M_atofi_prec, reporting M_STR_INT_OVERFLOW (clamped value stored) when
 * the scaled value does not fit. NULL or empty text is 0 with success. */
M_API M_str_int_retval_t M_atofi_prec_ex(const char *s, int decimals, int64_t *val);
/* M_atofi_prec(s, 2). */
M_API int64_t M_atofi100(const char *s);
/* New string with the amount rounded half away from zero to two decimals
 * ("12.5" gives "12.50"); NULL when the text is not a number. */
M_API char *M_str_dot_money_out(const char *s) M_MALLOC;

/* ---- hex dump --------------------------------------------------------------- */

typedef enum {
    M_STR_HEXDUMP_NONE     = 0,
    M_STR_HEXDUMP_DECLEN   = 1 << 0, /* offsets in decimal ("LEN") */
    M_STR_HEXDUMP_NOASCII  = 1 << 1, /* no ASCII column */
    M_STR_HEXDUMP_HEADER   = 1 << 2, /* column titles and "=" underlines */
    M_STR_HEXDUMP_NOLEN    = 1 << 3, /* no offset column, no closing length */
    M_STR_HEXDUMP_CRLF     = 1 << 4, /* "\r\n" line endings */
    M_STR_HEXDUMP_UPPER    = 1 << 5, /* upper-case hexadecimal */
    M_STR_HEXDUMP_NOSECTS  = 1 << 6  /* one space between groups and columns */
} M_str_hexdump_flags_t;

/* New string with the dump; bytes_per_line 0 means 16; line_prefix may be
 * NULL. Free with M_free. */
M_API char *M_str_hexdump(int flags, size_t bytes_per_line, const char *line_prefix, const unsigned char *data,
                          size_t data_len) M_MALLOC;

/* ---- pattern match -------------------------------------------------------- */

/* Shell-style glob: "*", "?", "[set]" with "!" negation and ranges, "\" escape. */
M_API bool M_str_pattern_match(const char *pattern, const char *s);
M_API bool M_str_case_pattern_match(const char *pattern, const char *s);

M_END_IMPORTS

#endif
