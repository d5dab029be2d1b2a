/* base/m_hash_multi.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_HASH_MULTI_H
#define QUARNIX_BASE_M_HASH_MULTI_H

#include <quarnix/base/m_defs.h>

#endif
