// Internals shared by the regular-expression API files.
#ifndef QUARNIX_TEXT_RE_M_RE_INT_HPP
#define QUARNIX_TEXT_RE_M_RE_INT_HPP

#include "quarnix/text/re/engine/m_regex_int.h"

/* Capture slots reported by a search: the whole match and 98 groups. */
constexpr size_t M_RE_MAX_CAPTURES = 99;

struct M_re {
    quarnix::re::re_pattern_buffer preg;
};

#endif
