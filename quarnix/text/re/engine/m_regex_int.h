// Regular-expression engine: patterns are parsed into a syntax tree, turned
// into a tagged NFA and matched leftmost-longest in one pass over the
// subject. Internal to the library (C++; its names live in a namespace so they
// never meet the system's <regex.h>); the public API is <quarnix/text/m_re.h>.
#ifndef QUARNIX_TEXT_RE_ENGINE_M_REGEX_INT_H
#define QUARNIX_TEXT_RE_ENGINE_M_REGEX_INT_H

#include <quarnix/base/m_defs.h>

struct tnfa;

namespace quarnix::re {

/* Compile flags. */
enum {
    MREG_ICASE    = 1,
    MREG_NEWLINE  = 2, /* multi-line */
    MREG_DOTALL   = 4,
    MREG_UNGREEDY = 8
};

/* Results of mregcomp/mregexec. */
typedef enum {
    MREG_OK       = 0,
    MREG_NOMATCH  = 1,
    MREG_BADPAT   = 2,
    MREG_ECOLLATE = 3,
    MREG_ECTYPE   = 4,
    MREG_EESCAPE  = 5,
    MREG_EBRACK   = 6,
    MREG_EPAREN   = 7,
    MREG_EBRACE   = 8,
    MREG_BADBR    = 9,
    MREG_ERANGE   = 10,
    MREG_ESPACE   = 11,
    MREG_BADRPT   = 12
} mreg_errcode_t;

typedef struct {
    int64_t rm_so;
    int64_t rm_eo;
} regmatch_t;

typedef struct re_pattern_buffer {
    uint64_t     re_nsub; /* number of capturing groups */
    struct tnfa *value;
} re_pattern_buffer;

int mregcomp(re_pattern_buffer *preg, const char *pattern, int cflags);
int mregexec(const re_pattern_buffer *preg, const char *string, size_t nmatch, regmatch_t pmatch[]);
void mregfree(re_pattern_buffer *preg);

/* Whole-subject acceptance from offset 0 without tags; equals a full-length
 * match at 0 when the pattern has no lazy repetitions (mreg_has_lazy). */
int mregexec_full(const re_pattern_buffer *preg, const char *string);
bool mreg_has_lazy(const re_pattern_buffer *preg);

} // namespace quarnix::re

#endif
