/* text/m_re.h: filled in by its module. */
#ifndef QUARNIX_TEXT_M_RE_H
#define QUARNIX_TEXT_M_RE_H

#include <quarnix/base/m_defs.h>

#endif
