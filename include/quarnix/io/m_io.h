/* io/m_io.h: filled in by its module. */
#ifndef QUARNIX_IO_M_IO_H
#define QUARNIX_IO_M_IO_H

#include <quarnix/base/m_defs.h>

#endif
