/* base/m_utf8.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_UTF8_H
#define QUARNIX_BASE_M_UTF8_H

#include <quarnix/base/m_defs.h>

#endif
