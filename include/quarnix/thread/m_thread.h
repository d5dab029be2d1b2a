/* thread/m_thread.h: filled in by its module. */
#ifndef QUARNIX_THREAD_M_THREAD_H
#define QUARNIX_THREAD_M_THREAD_H

#include <quarnix/base/m_defs.h>

#endif
