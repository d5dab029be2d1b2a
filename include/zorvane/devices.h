/* Chief header of the device framework: names and display texts, the EMV
 * load store, the ZIP writer, and the device handle with its operation
 * engine, framing layers and per-device log. */
#ifndef ZORVANE_DEVICES_H
#define ZORVANE_DEVICES_H

#include <zorvane/qx_names.h>
#include <zorvane/qx_load.h>
#include <zorvane/qx_zip.h>
#include <zorvane/qx_dev.h>
#include <zorvane/qx_life.h>
#include <zorvane/qx_icc.h>
#include <zorvane/qx_enum.h>
#include <zorvane/qx_ipserver.h>

#endif
