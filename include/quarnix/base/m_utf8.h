/* UTF-8: strict decoding and encoding of single characters, validation and
 * counting of whole strings, indexed access, simple case mapping and Unicode
 * character classes (Unicode 15.0).
 *
 * Text arguments are NUL-terminated; NULL and "" are both the empty text.
 * Functions that can fail return an M_utf8_error_t. Decoding is strict:
 * overlong forms, surrogates, code points beyond U+10FFFF and noncharacters
 * (U+FDD0..U+FDEF and U+xxFFFE/U+xxFFFF of every plane) are refused. */
#ifndef QUARNIX_BASE_M_UTF8_H
#define QUARNIX_BASE_M_UTF8_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>

M_BEGIN_IMPORTS

typedef enum {
    M_UTF8_ERROR_SUCCESS        = 0, /* success */
    M_UTF8_ERROR_BAD_START      = 1, /* bad lead byte (continuation byte, 0xC0, 0xC1, 0xF5..0xFF) */
    M_UTF8_ERROR_TRUNCATED      = 2, /* text ends inside a sequence, or output buffer too small */
    M_UTF8_ERROR_EXPECT_CONTINUE = 3, /* a byte other than 0x80..0xBF where a continuation must stand */
    M_UTF8_ERROR_BAD_CODE_POINT = 4, /* surrogate, beyond U+10FFFF or noncharacter */
    M_UTF8_ERROR_OVERLONG       = 5, /* longer than the shortest encoding */
    M_UTF8_ERROR_INVALID_PARAM  = 6  /* missing argument or index beyond the text */
} M_utf8_error_t;

/* One case-mapping pair. */
typedef struct {
    uint32_t cp1; /* code point */
    uint32_t cp2; /* mapped code point */
} M_utf8_cp_map_t;

/* ---- characters and strings ---------------------------------------------- */

/* Valid scalar value that is not a noncharacter. */
M_API bool M_utf8_is_valid_cp(uint32_t cp);

/* Decodes the first character. At the terminating NUL: cp 0, next = the NUL,
 * success. On failure cp is 0 and next NULL. cp and next may be NULL. */
M_API M_utf8_error_t M_utf8_get_cp(const char *str, uint32_t *cp, const char **next);

/* Encodes cp as 1 to 4 bytes (no terminator). */
M_API M_utf8_error_t M_utf8_from_cp(char *buf, size_t buf_size, size_t *len, uint32_t cp);
M_API M_utf8_error_t M_utf8_from_cp_buf(M_buf_t *buf, uint32_t cp);

/* Decodes the first character and, when buf and buf_size are given,
 * re-encodes it into buf (len receives the byte count). */
M_API M_utf8_error_t M_utf8_get_chr(const char *str, char *buf, size_t buf_size, size_t *len, const char **next);
M_API M_utf8_error_t M_utf8_get_chr_buf(const char *str, M_buf_t *buf, const char **next);

/* Position after the first byte and the continuation bytes following it;
 * NULL for an empty text. */
M_API const char *M_utf8_next_chr(const char *str);

/* True for the empty text or valid UTF-8. endptr (may be NULL) receives the
 * first failing character, or the terminating NUL. */
M_API bool M_utf8_is_valid(const char *str, const char **endptr);

/* Number of characters; 0 for an empty or invalid text. */
M_API size_t M_utf8_cnt(const char *str);

/* Character at a 0-based character index. */
M_API M_utf8_error_t M_utf8_cp_at(const char *str, size_t idx, uint32_t *cp);
M_API M_utf8_error_t M_utf8_chr_at(const char *str, char *buf, size_t buf_size, size_t *len, size_t idx);

/* ---- case mapping (simple mappings; returned texts are freed with M_free) - */

M_API M_utf8_error_t M_utf8_toupper_cp(uint32_t cp, uint32_t *upper_cp);
M_API M_utf8_error_t M_utf8_toupper_chr(const char *str, char *buf, size_t buf_size, size_t *len, const char **next);
M_API M_utf8_error_t M_utf8_toupper_chr_buf(const char *str, M_buf_t *buf, const char **next);
M_API M_utf8_error_t M_utf8_toupper(const char *str, char **out);
M_API M_utf8_error_t M_utf8_toupper_buf(const char *str, M_buf_t *buf);

M_API M_utf8_error_t M_utf8_tolower_cp(uint32_t cp, uint32_t *lower_cp);
M_API M_utf8_error_t M_utf8_tolower_chr(const char *str, char *buf, size_t buf_size, size_t *len, const char **next);
M_API M_utf8_error_t M_utf8_tolower_chr_buf(const char *str, M_buf_t *buf, const char **next);
M_API M_utf8_error_t M_utf8_tolower(const char *str, char **out);
M_API M_utf8_error_t M_utf8_tolower_buf(const char *str, M_buf_t *buf);

M_API M_utf8_error_t M_utf8_totitle_cp(uint32_t cp, uint32_t *title_cp);
M_API M_utf8_error_t M_utf8_totitle_chr(const char *str, char *buf, size_t buf_size, size_t *len, const char **next);
M_API M_utf8_error_t M_utf8_totitle_chr_buf(const char *str, M_buf_t *buf, const char **next);
M_API M_utf8_error_t M_utf8_totitle(const char *str, char **out);
M_API M_utf8_error_t M_utf8_totitle_buf(const char *str, M_buf_t *buf);

/* ---- character classes ----------------------------------------------------
 * _cp: false for an invalid code point. _chr: true for an empty text, false
 * when the first character does not decode. Plain: true for an empty text,
 * true when every character decodes and belongs to the class. */

M_API bool M_utf8_islower_cp(uint32_t cp);
M_API bool M_utf8_islower_chr(const char *str, const char **next);
M_API bool M_utf8_islower(const char *str);
M_API bool M_utf8_isupper_cp(uint32_t cp);
M_API bool M_utf8_isupper_chr(const char *str, const char **next);
M_API bool M_utf8_isupper(const char *str);
M_API bool M_utf8_isalpha_cp(uint32_t cp);
M_API bool M_utf8_isalpha_chr(const char *str, const char **next);
M_API bool M_utf8_isalpha(const char *str);
M_API bool M_utf8_isnum_cp(uint32_t cp);
M_API bool M_utf8_isnum_chr(const char *str, const char **next);
M_API bool M_utf8_isnum(const char *str);
M_API bool M_utf8_isalnum_cp(uint32_t cp);
M_API bool M_utf8_isalnum_chr(const char *str, const char **next);
M_API bool M_utf8_isalnum(const char *str);
M_API bool M_utf8_iscntrl_cp(uint32_t cp);
M_API bool M_utf8_iscntrl_chr(const char *str, const char **next);
M_API bool M_utf8_iscntrl(const char *str);
M_API bool M_utf8_ispunct_cp(uint32_t cp);
M_API bool M_utf8_ispunct_chr(const char *str, const char **next);
M_API bool M_utf8_ispunct(const char *str);
M_API bool M_utf8_isprint_cp(uint32_t cp);
M_API bool M_utf8_isprint_chr(const char *str, const char **next);
M_API bool M_utf8_isprint(const char *str);
M_API bool M_utf8_isunihan_cp(uint32_t cp);
M_API bool M_utf8_isunihan_chr(const char *str, const char **next);
M_API bool M_utf8_isunihan(const char *str);

/* ---- tables (sorted; generated from the Unicode 15.0 database) ------------ */

M_API extern const M_utf8_cp_map_t M_utf8_table_lowtoup[];
M_API extern const size_t          M_utf8_table_lowtoup_len;
M_API extern const M_utf8_cp_map_t M_utf8_table_uptolow[];
M_API extern const size_t          M_utf8_table_uptolow_len;
M_API extern const M_utf8_cp_map_t M_utf8_table_title[];
M_API extern const size_t          M_utf8_table_title_len;

/* General categories. A block the database gives as a range is stored as its
 * two end points (only M_utf8_table_Lo holds such pairs); the class functions
 * treat it as the whole range. */
M_API extern const uint32_t M_utf8_table_Ll[];
M_API extern const size_t   M_utf8_table_Ll_len;
M_API extern const uint32_t M_utf8_table_Lu[];
M_API extern const size_t   M_utf8_table_Lu_len;
M_API extern const uint32_t M_utf8_table_Lt[];
M_API extern const size_t   M_utf8_table_Lt_len;
M_API extern const uint32_t M_utf8_table_Lm[];
M_API extern const size_t   M_utf8_table_Lm_len;
M_API extern const uint32_t M_utf8_table_Lo[];
M_API extern const size_t   M_utf8_table_Lo_len;
M_API extern const uint32_t M_utf8_table_Nd[];
M_API extern const size_t   M_utf8_table_Nd_len;
M_API extern const uint32_t M_utf8_table_Nl[];
M_API extern const size_t   M_utf8_table_Nl_len;
M_API extern const uint32_t M_utf8_table_No[];
M_API extern const size_t   M_utf8_table_No_len;
M_API extern const uint32_t M_utf8_table_Cc[];
M_API extern const size_t   M_utf8_table_Cc_len;
M_API extern const uint32_t M_utf8_table_Pc[];
M_API extern const size_t   M_utf8_table_Pc_len;
M_API extern const uint32_t M_utf8_table_Pd[];
M_API extern const size_t   M_utf8_table_Pd_len;
M_API extern const uint32_t M_utf8_table_Ps[];
M_API extern const size_t   M_utf8_table_Ps_len;
M_API extern const uint32_t M_utf8_table_Pe[];
M_API extern const size_t   M_utf8_table_Pe_len;
M_API extern const uint32_t M_utf8_table_Pi[];
M_API extern const size_t   M_utf8_table_Pi_len;
M_API extern const uint32_t M_utf8_table_Pf[];
M_API extern const size_t   M_utf8_table_Pf_len;
M_API extern const uint32_t M_utf8_table_Po[];
M_API extern const size_t   M_utf8_table_Po_len;
M_API extern const uint32_t M_utf8_table_Mc[];
M_API extern const size_t   M_utf8_table_Mc_len;
M_API extern const uint32_t M_utf8_table_Me[];
M_API extern const size_t   M_utf8_table_Me_len;
M_API extern const uint32_t M_utf8_table_Mn[];
M_API extern const size_t   M_utf8_table_Mn_len;
M_API extern const uint32_t M_utf8_table_Sc[];
M_API extern const size_t   M_utf8_table_Sc_len;
M_API extern const uint32_t M_utf8_table_Sk[];
M_API extern const size_t   M_utf8_table_Sk_len;
M_API extern const uint32_t M_utf8_table_Sm[];
M_API extern const size_t   M_utf8_table_Sm_len;
M_API extern const uint32_t M_utf8_table_So[];
M_API extern const size_t   M_utf8_table_So_len;

M_END_IMPORTS

#endif
