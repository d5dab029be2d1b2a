/* base/m_sort.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_SORT_H
#define QUARNIX_BASE_M_SORT_H

#include <quarnix/base/m_defs.h>

#endif
