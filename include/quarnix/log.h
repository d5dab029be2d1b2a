/* Chief header of the quarnix log modules. */
#ifndef QUARNIX_LOG_H
#define QUARNIX_LOG_H

#include <quarnix/base/m_defs.h>
#include <quarnix/log/m_async_writer.h>
#include <quarnix/log/m_log.h>

#endif
