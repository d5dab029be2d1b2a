/* Chief header of the quarnix formats modules. */
#ifndef QUARNIX_FORMATS_H
#define QUARNIX_FORMATS_H

#include <quarnix/base/m_defs.h>
#include <quarnix/formats/m_json.h>
#include <quarnix/formats/m_csv.h>
#include <quarnix/formats/m_table.h>

#endif
