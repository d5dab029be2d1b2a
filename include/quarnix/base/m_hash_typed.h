/* base/m_hash_typed.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_HASH_TYPED_H
#define QUARNIX_BASE_M_HASH_TYPED_H

#include <quarnix/base/m_defs.h>

#endif
