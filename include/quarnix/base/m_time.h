/* base/m_time.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_TIME_H
#define QUARNIX_BASE_M_TIME_H

#include <quarnix/base/m_defs.h>

#endif
