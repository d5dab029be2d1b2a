/* io/m_event.h: filled in by its module. */
#ifndef QUARNIX_IO_M_EVENT_H
#define QUARNIX_IO_M_EVENT_H

#include <quarnix/base/m_defs.h>

#endif
