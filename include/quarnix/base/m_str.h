/* base/m_str.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_STR_H
#define QUARNIX_BASE_M_STR_H

#include <quarnix/base/m_defs.h>

#endif
