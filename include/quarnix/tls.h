/* Chief header of the quarnix tls modules. */
#ifndef QUARNIX_TLS_H
#define QUARNIX_TLS_H

#include <quarnix/base/m_defs.h>

#endif
