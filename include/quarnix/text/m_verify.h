/* text/m_verify.h: filled in by its module. */
#ifndef QUARNIX_TEXT_M_VERIFY_H
#define QUARNIX_TEXT_M_VERIFY_H

#include <quarnix/base/m_defs.h>

#endif
