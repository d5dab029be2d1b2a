/* base/m_math.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_MATH_H
#define QUARNIX_BASE_M_MATH_H

#include <quarnix/base/m_defs.h>

#endif
