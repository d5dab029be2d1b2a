/* base/m_bits.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_BITS_H
#define QUARNIX_BASE_M_BITS_H

#include <quarnix/base/m_defs.h>

#endif
