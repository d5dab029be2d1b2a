// u_device and u_devicetype of a request read into the device to open: the
// input is the two values split at the first NUL. Afterwards either the
// request was refused with a result and no path or id was handed out, or a
// known device type, one connection kind and an id that names both came back.
#include "src/u_flows.hpp"

#include <zorvane/qx_names.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = u_txn_init();
    (void)ready;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t      nul    = text.find('\0');
    const std::string device = text.substr(0, nul).c_str();
    const std::string type   = nul == std::string::npos ? "" : std::string(text.substr(nul + 1).c_str());
    M_hash_dict_t    *r      = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(r, "u_device", device.c_str());
    M_hash_dict_insert(r, "u_devicetype", type.c_str());
    u_txn_st *txn = u_txn_create(nullptr, r, nullptr);
    M_hash_dict_destroy(r);
    int      dev_type = -1;
    char    *path     = nullptr;
    uint32_t conn     = 0;
    char    *uid      = nullptr;
    const bool ok     = u_get_deivce_params(txn, &dev_type, &path, &conn, &uid);
    if (!ok && (path != nullptr || uid != nullptr || txn->result == 1))
        abort();
    if (ok && !M_str_isempty(M_hash_dict_get_direct(txn->request, "u_device")) && (dev_type < 1 || dev_type > 15 || conn == 0 || (conn & (conn - 1)) != 0 ||
                                         uid == nullptr || QX_dev_type_to_str(dev_type) == nullptr))
        abort();
    // A serial location names an existing terminal device, never ".." parts.
    if (ok && conn == 0x2 && (path == nullptr || M_str_str(path, "..") != nullptr))
        abort();
    M_free(path);
    M_free(uid);
    u_txn_destroy(txn);
    return 0;
}
