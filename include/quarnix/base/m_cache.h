/* base/m_cache.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_CACHE_H
#define QUARNIX_BASE_M_CACHE_H

#include <quarnix/base/m_defs.h>

#endif
