/* thread/m_process.h: filled in by its module. */
#ifndef QUARNIX_THREAD_M_PROCESS_H
#define QUARNIX_THREAD_M_PROCESS_H

#include <quarnix/base/m_defs.h>

#endif
