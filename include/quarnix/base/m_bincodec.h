/* base/m_bincodec.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_BINCODEC_H
#define QUARNIX_BASE_M_BINCODEC_H

#include <quarnix/base/m_defs.h>

#endif
