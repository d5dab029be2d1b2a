/* text/m_textcodec.h: filled in by its module. */
#ifndef QUARNIX_TEXT_M_TEXTCODEC_H
#define QUARNIX_TEXT_M_TEXTCODEC_H

#include <quarnix/base/m_defs.h>

#endif
