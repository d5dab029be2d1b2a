/* thread/m_threadpool.h: filled in by its module. */
#ifndef QUARNIX_THREAD_M_THREADPOOL_H
#define QUARNIX_THREAD_M_THREADPOOL_H

#include <quarnix/base/m_defs.h>

#endif
