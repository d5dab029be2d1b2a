/* base/m_fs.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_FS_H
#define QUARNIX_BASE_M_FS_H

#include <quarnix/base/m_defs.h>

#endif
