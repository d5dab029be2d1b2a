/* Regular expressions: compile a pattern once, then test, search, list and
 * replace with capture groups. Patterns and subjects are UTF-8; offsets and
 * lengths are in bytes. Matching is POSIX leftmost-longest in one pass over
 * the subject (linear in its length), with lazy quantifiers as an extension.
 * A compiled pattern is read-only and may be shared between threads. */
#ifndef QUARNIX_TEXT_M_RE_H
#define QUARNIX_TEXT_M_RE_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_list.h>

M_BEGIN_IMPORTS

typedef struct M_re M_re_t;

typedef enum {
    M_RE_FLAG_NONE             = 0,
    M_RE_FLAG_CASE_INSENSITIVE = 1 << 0,
    M_RE_FLAG_MULTILINE        = 1 << 1, /* ^ and $ also match at line feeds */
    M_RE_FLAG_DOT_ALL          = 1 << 2, /* . also matches a line feed */
    M_RE_FLAG_UNGREEDY         = 1 << 3  /* quantifiers lazy unless followed by ? */
} M_re_flags_t;

typedef struct {
    uint64_t offset;
    uint64_t len;
} M_re_match_entry_t;

/* One match: capture index (0 = whole match, 1..98 groups) to its entry.
 * Groups that took no part are absent. */
typedef struct M_re_match M_re_match_t;

M_API M_re_t *M_re_compile(const char *pattern, uint32_t flags) M_MALLOC;
M_API void M_re_destroy(M_re_t *re);

M_API bool M_re_search(const M_re_t *re, const char *str, M_re_match_t **match);
M_API bool M_re_eq_start(const M_re_t *re, const char *str);
M_API bool M_re_eq(const M_re_t *re, const char *str);
/* List of M_re_match_t (destroy with M_list_destroy(list, true)). */
M_API M_list_t *M_re_matches(const M_re_t *re, const char *str);
M_API M_list_str_t *M_re_find_all(const M_re_t *re, const char *str);
/* "\N", "\NN" and "\g<N>" in the replacement refer to groups. */
M_API char *M_re_sub(const M_re_t *re, const char *repl, const char *str);

M_API M_re_match_t *M_re_match_create(void) M_MALLOC;
M_API void M_re_match_destroy(M_re_match_t *match);
M_API void M_re_match_insert(M_re_match_t *match, size_t idx, size_t offset, size_t len);
M_API M_list_u64_t *M_re_match_idxs(const M_re_match_t *match);
M_API bool M_re_match_idx(const M_re_match_t *match, size_t idx, size_t *offset, size_t *len);
M_API void M_re_match_adjust_offset(M_re_match_t *match, ssize_t adjust);
M_API void M_re_match_entry_destroy(M_re_match_entry_t *entry);

M_END_IMPORTS

#endif
