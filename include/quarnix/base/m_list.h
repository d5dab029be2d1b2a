/* base/m_list.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_LIST_H
#define QUARNIX_BASE_M_LIST_H

#include <quarnix/base/m_defs.h>

#endif
