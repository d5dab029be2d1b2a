/* Chief header of the quarnix text modules. */
#ifndef QUARNIX_TEXT_H
#define QUARNIX_TEXT_H

#include <quarnix/base/m_defs.h>
#include <quarnix/text/m_textcodec.h>
#include <quarnix/text/m_verify.h>
#include <quarnix/text/m_re.h>

#endif
