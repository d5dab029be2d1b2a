/* base/m_queue.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_QUEUE_H
#define QUARNIX_BASE_M_QUEUE_H

#include <quarnix/base/m_defs.h>

#endif
