/* Chief header of the quarnix tls modules. */
#ifndef QUARNIX_TLS_H
#define QUARNIX_TLS_H

#include <quarnix/base/m_defs.h>
#include <quarnix/tls/m_tls_ctx.h>
#include <quarnix/tls/m_tls.h>

#endif
