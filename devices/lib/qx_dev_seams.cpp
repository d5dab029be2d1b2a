// Steps owned by other parts of the framework that the engine calls. Each is
// a weak definition that the real one replaces at link time.
#include "devices/lib/qx_dev_int.hpp"

// The close tasks and the connect steps are in qx_life.cpp, reboot and
// reconnect in qx_reboot.cpp, the device server in qx_ipserver.cpp.
