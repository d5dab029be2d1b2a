/* Chief header of the quarnix thread modules. */
#ifndef QUARNIX_THREAD_H
#define QUARNIX_THREAD_H

#include <quarnix/base/m_defs.h>
#include <quarnix/thread/m_thread.h>
#include <quarnix/thread/m_threadpool.h>
#include <quarnix/thread/m_process.h>

#endif
