// The device families built into the library join the framework's type
// registry at start-up. A type someone registered before (a host's own
// driver, a test's stand-in) is left as it is.
#include "src/u_drivers.hpp"

#include "devices/drivers/rba/qx_rba.h"
#include "devices/drivers/tcpx/qx_tcpx_drv.h"

#include <zorvane/qx_life.h>

namespace {

struct family {
    int  type;
    bool (*reg)(void);
};

constexpr family k_families[] = {
    {1, QX_dev_rba_register},
    {2, QX_dev_upp_register},
    {3, QX_dev_tcpx_register},
};

} // namespace

void u_register_device_drivers(void)
{
    for (const family &f : k_families) {
        if (QX_dev_type_desc(f.type) == nullptr)
            f.reg();
    }
}
