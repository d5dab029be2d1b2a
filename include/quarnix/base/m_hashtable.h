/* base/m_hashtable.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_HASHTABLE_H
#define QUARNIX_BASE_M_HASHTABLE_H

#include <quarnix/base/m_defs.h>

#endif
