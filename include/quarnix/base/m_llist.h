/* base/m_llist.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_LLIST_H
#define QUARNIX_BASE_M_LLIST_H

#include <quarnix/base/m_defs.h>

#endif
