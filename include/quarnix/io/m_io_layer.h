/* io/m_io_layer.h: filled in by its module. */
#ifndef QUARNIX_IO_M_IO_LAYER_H
#define QUARNIX_IO_M_IO_LAYER_H

#include <quarnix/base/m_defs.h>

#endif
