/* base/m_parser.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_PARSER_H
#define QUARNIX_BASE_M_PARSER_H

#include <quarnix/base/m_defs.h>

#endif
