// Registration of the device families built into the library.
#pragma once

void u_register_device_drivers(void);
