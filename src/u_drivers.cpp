// The device families built into the library join the framework's type
// registry at start-up (a family of several types is looked up by its first). A type someone registered before (a host's own
// driver, a test's stand-in) is left as it is.
#include "src/u_drivers.hpp"

#include "devices/drivers/barcode/qx_barcode.h"
#include "devices/drivers/cros/qx_cros.h"
#include "devices/drivers/epe/qx_epe.h"
#include "devices/drivers/esc/qx_esc.h"
#include "devices/drivers/idtech/qx_augusta.h"
#include "devices/drivers/idtech/qx_sppro.h"
#include "devices/drivers/neo/qx_neo.h"
#include "devices/drivers/pax/qx_pax.h"
#include "devices/drivers/rba/qx_rba.h"
#include "devices/drivers/tcpx/qx_tcpx_drv.h"
#include "devices/drivers/xpi/qx_xpi.h"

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
    {4, QX_dev_spectrum_pro_register},
    {5, QX_dev_augusta_register},
    {6, QX_dev_cros_register},
    {7, QX_dev_epe_register},
    {8, QX_dev_neo_register},
    {9, QX_dev_esc_register},      // receipt printers, types 9-11
    {12, QX_dev_barcode_register}, // barcode scanners, types 12-13
    {14, QX_dev_pax_register},
    {15, QX_dev_xpi_register},
};

} // namespace

void u_register_device_drivers(void)
{
    for (const family &f : k_families) {
        if (QX_dev_type_desc(f.type) == nullptr)
            f.reg();
    }
}
