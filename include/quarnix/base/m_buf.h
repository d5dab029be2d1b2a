/* base/m_buf.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_BUF_H
#define QUARNIX_BASE_M_BUF_H

#include <quarnix/base/m_defs.h>

#endif
