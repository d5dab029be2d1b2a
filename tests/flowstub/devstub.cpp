// Test helpers over the application core's device registry.
#include "flowstub.hpp"

#include "src/u_devices_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_main_int.hpp"

#include <quarnix/base/m_str.h>

namespace flowstub {

QX_dev_t *registered_device(const std::string &uid)
{
    u_txn_st probe{};
    probe.dev_id = const_cast<char *>(uid.c_str());
    return u_devices_get_device(&probe);
}

std::string device_owner(const std::string &uid)
{
    char buf[256];
    return u_devices_get_tran_uid(uid.c_str(), buf, sizeof(buf)) ? std::string(buf) : "<free>";
}

bool devices_clear()
{
    // Every handle the registry holds is destroyed with it; the registry
    // starts again empty.
    const bool any = u_devices_count() != 0;
    u_devices_deinit();
    u_devices_init();
    return any;
}

void set_build_ts(int64_t ts) { u_set_build_ts(ts); }

} // namespace flowstub

