/* Chief header of the quarnix sql modules. */
#ifndef QUARNIX_SQL_H
#define QUARNIX_SQL_H

#include <quarnix/base/m_defs.h>

#endif
