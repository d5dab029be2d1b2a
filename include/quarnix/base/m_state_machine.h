/* base/m_state_machine.h: filled in by its module. */
#ifndef QUARNIX_BASE_M_STATE_MACHINE_H
#define QUARNIX_BASE_M_STATE_MACHINE_H

#include <quarnix/base/m_defs.h>

#endif
