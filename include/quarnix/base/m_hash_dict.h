/* base/m_hash_dict.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_HASH_DICT_H
#define QUARNIX_BASE_M_HASH_DICT_H

#include <quarnix/base/m_defs.h>

#endif
