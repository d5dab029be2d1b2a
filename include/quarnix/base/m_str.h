/* Character classes and string helpers.
 *
 * Every function accepts NULL where a string is expected. Classes and case
 * changes are 7-bit ASCII: bytes with the high bit set belong to no class and
 * are never changed. Functions named M_strdup* return new strings the caller
 * frees with M_free(); M_str_* functions that change text work in place and
 * return their argument. "_max" forms treat the string as ending at the first
 * NUL or at the bound; a bound of SIZE_MAX means no bound. */
#ifndef QUARNIX_BASE_M_STR_H
#define QUARNIX_BASE_M_STR_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

/* ---- Character classes ------------------------------------------------- */

typedef bool (*M_chr_predicate_func)(char c);

M_API bool M_chr_isalnum(char c);
M_API bool M_chr_isalnumsp(char c);
M_API bool M_chr_isalpha(char c);
M_API bool M_chr_isalphasp(char c);
M_API bool M_chr_isascii(char c);
M_API bool M_chr_isblank(char c);
M_API bool M_chr_iscntrl(char c);
M_API bool M_chr_isdec(char c);
M_API bool M_chr_isdigit(char c);
M_API bool M_chr_isgraph(char c);
M_API bool M_chr_ishex(char c);
M_API bool M_chr_islower(char c);
M_API bool M_chr_isupper(char c);
/* 32..126 and also 9..13 (tab, line feed, vertical tab, form feed, CR). */
M_API bool M_chr_isprint(char c);
M_API bool M_chr_ispunct(char c);
M_API bool M_chr_isspace(char c);
M_API char M_chr_tolower(char c);
M_API char M_chr_toupper(char c);
/* 0-9 for '0'-'9', else -1. */
M_API int M_chr_digit(char c);
/* 0-15 for a hexadecimal digit of either case, else -1. */
M_API int M_chr_xdigit(char c);

/* ---- Justification ------------------------------------------------------ */

typedef enum {
    M_STR_JUSTIFY_RIGHT              = 0,  /* fill before, truncate left */
    M_STR_JUSTIFY_LEFT               = 1,  /* fill after, truncate left */
    M_STR_JUSTIFY_RIGHT_TRUNC_RIGHT  = 2,  /* fill before, truncate right */
    M_STR_JUSTIFY_LEFT_TRUNC_RIGHT   = 3,  /* fill after, truncate right */
    M_STR_JUSTIFY_RIGHT_NOTRUNC      = 4,  /* fill before, too long fails */
    M_STR_JUSTIFY_LEFT_NOTRUNC       = 5,  /* fill after, too long fails */
    M_STR_JUSTIFY_TRUNC_RIGHT        = 6,  /* no fill, truncate right */
    M_STR_JUSTIFY_TRUNC_LEFT         = 7,  /* no fill, truncate left */
    M_STR_JUSTIFY_CENTER             = 8,  /* centred (odd fill: extra before), truncate left */
    M_STR_JUSTIFY_CENTER_TRUNC_RIGHT = 9,  /* centred, truncate right */
    M_STR_JUSTIFY_CENTER_NOTRUNC     = 10, /* centred, too long fails */
    /* Not types: they give the type the whole int range, so that any number
     * can be passed (and is refused). */
    M_STR_JUSTIFY_RANGE_MIN_         = -0x7FFFFFFF - 1,
    M_STR_JUSTIFY_RANGE_MAX_         = 0x7FFFFFFF
} M_str_justify_type_t;

/* ---- Length, duplicate, copy -------------------------------------------- */

M_API const char *M_str_safe(const char *s);
M_API size_t M_str_len(const char *s);
M_API size_t M_str_len_max(const char *s, size_t max);
M_API bool M_str_isempty(const char *s);
M_API char *M_strdup(const char *s) M_MALLOC M_WARN_UNUSED_RESULT;
M_API char *M_strdup_max(const char *s, size_t max) M_MALLOC M_WARN_UNUSED_RESULT;
M_API bool M_str_cpy(char *dest, size_t dest_size, const char *src);
M_API bool M_str_cpy_max(char *dest, size_t dest_size, const char *src, size_t src_len);
M_API bool M_str_cat(char *dest, size_t dest_size, const char *src);

/* ---- Case, trim, edit --------------------------------------------------- */

M_API char *M_str_upper(char *s);
M_API char *M_str_upper_max(char *s, size_t max);
M_API char *M_strdup_upper(const char *s) M_MALLOC M_WARN_UNUSED_RESULT;
M_API char *M_strdup_upper_max(const char *s, size_t max) M_MALLOC M_WARN_UNUSED_RESULT;
M_API char *M_str_lower(char *s);
M_API char *M_str_lower_max(char *s, size_t max);
M_API char *M_strdup_lower(const char *s) M_MALLOC M_WARN_UNUSED_RESULT;
M_API char *M_strdup_lower_max(const char *s, size_t max) M_MALLOC M_WARN_UNUSED_RESULT;
M_API char *M_str_title(char *s);
M_API char *M_str_title_max(char *s, size_t max);
M_API char *M_strdup_title(const char *s) M_MALLOC M_WARN_UNUSED_RESULT;
M_API char *M_strdup_title_max(const char *s, size_t max) M_MALLOC M_WARN_UNUSED_RESULT;
M_API char *M_str_trim(char *s);
M_API char *M_str_trim_max(char *s, size_t max);
M_API char *M_strdup_trim(const char *s) M_MALLOC M_WARN_UNUSED_RESULT;
M_API char *M_strdup_trim_max(const char *s, size_t max) M_MALLOC M_WARN_UNUSED_RESULT;
/* Trims; removes an enclosing pair of quote characters; turns escape+escape
 * and escape+quote into the second character. */
M_API char *M_str_unquote(char *s, unsigned char quote, unsigned char escape);
M_API char *M_str_unquote_max(char *s, unsigned char quote, unsigned char escape, size_t max);
M_API char *M_strdup_unquote(const char *s, unsigned char quote, unsigned char escape) M_MALLOC M_WARN_UNUSED_RESULT;
M_API char *M_strdup_unquote_max(const char *s, unsigned char quote, unsigned char escape, size_t max) M_MALLOC
    M_WARN_UNUSED_RESULT;
M_API char *M_str_delete_spaces(char *s);
M_API char *M_str_delete_newlines(char *s);
M_API char *M_str_replace_chr(char *s, char b, char rep);
/* Each character found in bcs (len bytes) is replaced by the string a (NULL
 * deletes it). NULL when nothing is produced. */
M_API char *M_strdup_replace_charset(const char *s, const unsigned char *bcs, size_t bcs_len, const char *a) M_MALLOC
    M_WARN_UNUSED_RESULT;
/* Every non-overlapping occurrence of pattern (left to right) replaced by a.
 * NULL when nothing is produced. */
M_API char *M_strdup_replace_str(const char *s, const char *pattern, const char *a) M_MALLOC M_WARN_UNUSED_RESULT;

/* ---- Class tests on whole strings (true for NULL and "") ---------------- */

M_API bool M_str_isalnum(const char *s);
M_API bool M_str_isalnumsp(const char *s);
M_API bool M_str_isalpha(const char *s);
M_API bool M_str_isalphasp(const char *s);
M_API bool M_str_isspace(const char *s);
M_API bool M_str_isascii(const char *s);
M_API bool M_str_isgraph(const char *s);
M_API bool M_str_isprint(const char *s);
M_API bool M_str_ishex(const char *s);
M_API bool M_str_isnum(const char *s);
M_API bool M_str_isdec(const char *s);
M_API bool M_str_isalnum_max(const char *s, size_t max);
M_API bool M_str_isalnumsp_max(const char *s, size_t max);
M_API bool M_str_isalpha_max(const char *s, size_t max);
M_API bool M_str_isalphasp_max(const char *s, size_t max);
M_API bool M_str_isspace_max(const char *s, size_t max);
M_API bool M_str_isgraph_max(const char *s, size_t max);
M_API bool M_str_isprint_max(const char *s, size_t max);
M_API bool M_str_ishex_max(const char *s, size_t max);
M_API bool M_str_isnum_max(const char *s, size_t max);
M_API bool M_str_isdec_max(const char *s, size_t max);
M_API bool M_str_ispredicate(const char *s, M_chr_predicate_func pred);
M_API bool M_str_ispredicate_max(const char *s, size_t max, M_chr_predicate_func pred);

M_API bool M_str_ismoney(const char *s);
M_API bool M_str_ischarset(const char *s, const char *charset);
M_API bool M_str_isnotcharset(const char *s, const char *charset);
M_API bool M_str_isstr(const unsigned char *s, size_t len);
M_API bool M_str_istrue(const char *s);

/* ---- Comparison ---------------------------------------------------------- */

/* Equality in time independent of where the strings differ. NULL is "". */
M_API bool M_str_eq(const char *s1, const char *s2);
M_API bool M_str_eq_max(const char *s1, const char *s2, size_t max);
M_API bool M_str_caseeq(const char *s1, const char *s2);
M_API bool M_str_caseeq_max(const char *s1, const char *s2, size_t max);
M_API bool M_str_eq_start(const char *s, const char *prefix);
M_API bool M_str_caseeq_start(const char *s, const char *prefix);
M_API bool M_str_eq_end(const char *s, const char *suffix);
M_API bool M_str_caseeq_end(const char *s, const char *suffix);
/* Ordering for sorts. NULL is "". */
M_API int M_str_cmpsort(const char *s1, const char *s2);
M_API int M_str_cmpsort_max(const char *s1, const char *s2, size_t max);
M_API int M_str_casecmpsort(const char *s1, const char *s2);
M_API int M_str_casecmpsort_max(const char *s1, const char *s2, size_t max);

/* ---- Search -------------------------------------------------------------- */

M_API char *M_str_chr(const char *s, char c);
M_API char *M_str_rchr(const char *s, char c);
M_API char *M_str_str(const char *haystack, const char *needle);
M_API char *M_str_casestr(const char *haystack, const char *needle);
M_API ssize_t M_str_casestr_pos(const char *haystack, const char *needle);
M_API char *M_str_find_first_from_charset(const char *s, const char *charset);
M_API char *M_str_find_first_not_from_charset(const char *s, const char *charset);

/* ---- Splitting and joining ---------------------------------------------- */

M_API char *M_str_split_on_char(char *s, char c);

/* Exploded arrays: free with M_str_explode_free(). The optional length array
 * (*len_array) is a separate block freed with M_free(). */
M_API char **M_str_explode(unsigned char delim, const char *s, size_t s_len, size_t *num, size_t **len_array)
    M_MALLOC;
M_API char **M_str_explode_str(unsigned char delim, const char *s, size_t *num) M_MALLOC;
M_API char **M_str_explode_quoted(unsigned char delim, const char *s, size_t s_len, unsigned char quote_char,
                                  unsigned char escape_char, size_t max_sects, size_t *num, size_t **len_array)
    M_MALLOC;
M_API char **M_str_explode_str_quoted(unsigned char delim, const char *s, unsigned char quote_char,
                                      unsigned char escape_char, size_t max_sects, size_t *num) M_MALLOC;
M_API int32_t *M_str_explode_int(unsigned char delim, const char *s, size_t *num) M_MALLOC;
M_API char **M_str_explode_lines(size_t max_lines, size_t max_chars, const char *src_str, bool truncate,
                                 size_t *num) M_MALLOC;
M_API void M_str_explode_free(char **strs, size_t num);

M_API char *M_str_implode(unsigned char delim, unsigned char enclose_char, unsigned char escape_char, char **strs,
                          size_t num_strs, bool always_enclose) M_MALLOC;
M_API char *M_str_implode_int(unsigned char delim, const int32_t *ints, size_t num_ints) M_MALLOC;

/* ---- Quoting and bracketed sections ------------------------------------- */

M_API char *M_str_quote(const char *s, unsigned char quote, unsigned char escape) M_MALLOC;
M_API char *M_str_quote_max(const char *s, unsigned char quote, unsigned char escape, size_t max) M_MALLOC;
M_API bool M_str_quote_if_necessary(char **out, const char *s, unsigned char quote, unsigned char escape,
                                    unsigned char delim);
M_API char *M_str_remove_bracketed(const char *src, char open, char close) M_MALLOC;
M_API char *M_str_remove_bracketed_quoted(const char *src, char open, char close, char quote, char escape) M_MALLOC;
M_API char *M_str_keep_bracketed(const char *src, char open, char close) M_MALLOC;
M_API char *M_str_keep_bracketed_quoted(const char *src, char open, char close, char quote, char escape) M_MALLOC;
M_API char *M_str_remove_quoted(const char *src, char quote, char escape) M_MALLOC;
M_API char *M_str_keep_quoted(const char *src, char quote, char escape) M_MALLOC;

/* ---- Justification ------------------------------------------------------ */

/* Writes src justified to width into dest (terminated). Returns the result
 * length, 0 on failure (width not below dest_size, bad type, or src too long
 * for a no-truncation type). */
M_API size_t M_str_justify_max(char *dest, size_t destlen, const char *src, size_t src_len,
                               M_str_justify_type_t justify_type, unsigned char fill_char, size_t width);
M_API size_t M_str_justify(char *dest, size_t destlen, const char *src, M_str_justify_type_t justify_type,
                           unsigned char fill_char, size_t width);
M_API char *M_strdup_justify(const char *src, M_str_justify_type_t justify_type, unsigned char fill_char,
                             size_t width) M_MALLOC M_WARN_UNUSED_RESULT;

M_END_IMPORTS

#endif
