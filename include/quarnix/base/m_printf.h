/* base/m_printf.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_PRINTF_H
#define QUARNIX_BASE_M_PRINTF_H

#include <quarnix/base/m_defs.h>

#endif
