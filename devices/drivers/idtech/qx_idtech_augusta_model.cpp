// The Augusta's reader model as the shared ID TECH code reads it. Until the
// Augusta driver keeps its model (its own definition replaces this file),
// every reader counts as model 0 (not yet known).
#include "devices/drivers/idtech/qx_idtech.h"

extern "C" uint32_t QX_augusta_get_model(QX_dev_t *dev)
{
    (void)dev;
    return 0;
}
