/* base/m_conv.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_CONV_H
#define QUARNIX_BASE_M_CONV_H

#include <quarnix/base/m_defs.h>

#endif
