// Stand-ins for the device registry, the asynchronous device call, the GUI
// hooks and the build time of the application core, written from the
// registry's description; weak, so the library's own take their place.
#include "flowstub.hpp"

#include "src/u_flows.hpp"

#include <zorvane/devices.h>
#include <zorvane/qx_load.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <map>
#include <mutex>
#include <string>

#define FLOWSTUB_WEAK __attribute__((weak))

namespace {

struct entry {
    QX_dev_t   *dev = nullptr;
    std::string owner;
    bool        held = false;
};

std::mutex                   g_dev_mu;
std::map<std::string, entry> g_devices;
std::string                  g_gui_owner;
bool                         g_gui_held = false;
int64_t                      g_build_ts = 1738774355; // 2025-02-05T16:52:35Z
uint32_t                     g_gui_features = 0x3;

const char *conn_name(uint32_t conn)
{
    switch (conn) {
        case QX_CONN_HID: return "HID";
        case QX_CONN_SERIAL: return "SER";
        case QX_CONN_BLUETOOTH: return "BT";
        case QX_CONN_BLE: return "BLE";
        case QX_CONN_BLESRV: return "BLESRV";
        case QX_CONN_MFI: return "MFI";
        case QX_CONN_IP: return "IP";
        case QX_CONN_TLS: return "TLS";
        case QX_CONN_IPCLIENT: return "IPCLIENT";
        case 0x200: return "SDK";
        default: return "UNK";
    }
}

std::string lower(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(M_chr_tolower(c));
    return s;
}

} // namespace

namespace flowstub {

QX_dev_t *registered_device(const std::string &uid)
{
    std::lock_guard<std::mutex> g(g_dev_mu);
    auto it = g_devices.find(uid);
    return it != g_devices.end() ? it->second.dev : nullptr;
}

std::string device_owner(const std::string &uid)
{
    std::lock_guard<std::mutex> g(g_dev_mu);
    auto it = g_devices.find(uid);
    return it != g_devices.end() && it->second.held ? it->second.owner : "<free>";
}

bool devices_clear()
{
    std::map<std::string, entry> all;
    {
        std::lock_guard<std::mutex> g(g_dev_mu);
        all.swap(g_devices);
        g_gui_held = false;
        g_gui_owner.clear();
    }
    bool any = false;
    for (auto &e : all) {
        if (e.second.dev != nullptr) {
            QX_destroy(e.second.dev, nullptr, nullptr);
            any = true;
        }
    }
    return any;
}

void set_gui_features(uint32_t features)
{
    std::lock_guard<std::mutex> g(g_dev_mu);
    g_gui_features = features;
}

void set_build_ts(int64_t ts)
{
    std::lock_guard<std::mutex> g(g_dev_mu);
    g_build_ts = ts;
}

} // namespace flowstub

FLOWSTUB_WEAK bool u_get_deivce_params(u_txn_st *txn, int *device_type, char **path, uint32_t *conn,
                                       char **device_uid)
{
    *device_type = 0;
    *path        = nullptr;
    *conn        = 0;
    *device_uid  = nullptr;
    const char *dev  = M_hash_dict_get_direct(txn->request, "u_device");
    const char *type = M_hash_dict_get_direct(txn->request, "u_devicetype");
    const bool  have_dev = !M_str_isempty(dev), have_type = !M_str_isempty(type);
    if (have_dev != have_type) {
        u_txn_set_result(txn, U_RES_MISSING_PARAM, "Missing parameter: u_device and u_devicetype must be specified together");
        return false;
    }
    if (!have_dev)
        return true;
    const int t = QX_dev_type_from_string(type);
    if (t == 0) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "Unknown u_devicetype");
        return false;
    }
    char *d = M_strdup(dev);
    M_str_trim(d);
    const std::string s = d;
    M_free(d);
    struct pfx {
        const char *p;
        uint32_t    conn;
        bool        path;
    };
    static const pfx k[] = {{"HID:", QX_CONN_HID, false}, {"HID", QX_CONN_HID, false},  {"USB", QX_CONN_HID, false},
                            {"SER:", QX_CONN_SERIAL, true}, {"MFI:", QX_CONN_MFI, true}, {"BT:", QX_CONN_BLUETOOTH, true},
                            {"BLESRV:", QX_CONN_BLESRV, true}, {"BLE:", QX_CONN_BLE, true}, {"IP:", QX_CONN_IP, true},
                            {"TLS:", QX_CONN_TLS, true}, {"IPCLIENT:", QX_CONN_IPCLIENT, true}, {"SDK", 0x200, false}};
    const pfx  *hit  = nullptr;
    for (const auto &p : k) {
        if (M_str_caseeq_max(s.c_str(), p.p, M_str_len(p.p))) {
            hit = &p;
            break;
        }
    }
    if (hit == nullptr) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "Invalid device type");
        return false;
    }
    std::string rest = (hit->p[M_str_len(hit->p) - 1] == ':') ? s.substr(M_str_len(hit->p)) : "";
    if (hit->path && rest.empty()) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "Invalid device specified: Missing path component");
        return false;
    }
    *device_type = t;
    *conn        = hit->conn;
    *path        = M_strdup(rest.c_str());
    std::string uid = conn_name(hit->conn);
    if (!rest.empty())
        uid += ":" + rest;
    uid += ":" + lower(QX_dev_type_to_str(t));
    *device_uid = M_strdup(uid.c_str());
    return true;
}

FLOWSTUB_WEAK QX_dev_t *u_device_create(uint32_t conn, int device_type, const char *path)
{
    QX_load_t *load = QX_load_create();
    QX_load_set_emvfield(load, nullptr, 31, "C627C09C14E58E44BC51622DAC392958EC88244E414B508020634F53CFCD1E69", 0);
    QX_dev_t *dev = QX_create(conn, device_type, path, load, 0);
    QX_load_destroy(load);
    return dev;
}

FLOWSTUB_WEAK bool u_devices_inuse_mark(const char *device_uid, const char *u_id, bool)
{
    if (M_str_isempty(device_uid))
        return false;
    std::lock_guard<std::mutex> g(g_dev_mu);
    entry &e = g_devices[device_uid];
    const std::string who = u_id != nullptr ? u_id : "";
    if (e.held && e.owner != who)
        return false;
    e.held  = true;
    e.owner = who;
    return true;
}

FLOWSTUB_WEAK void u_devices_inuse_unmark(const char *device_uid)
{
    if (M_str_isempty(device_uid))
        return;
    std::lock_guard<std::mutex> g(g_dev_mu);
    entry &e = g_devices[device_uid];
    e.held   = false;
    e.owner.clear();
}

FLOWSTUB_WEAK bool u_devices_get_tran_uid(const char *device_uid, char *buf, size_t buf_len)
{
    std::lock_guard<std::mutex> g(g_dev_mu);
    auto it   = g_devices.find(device_uid != nullptr ? device_uid : "");
    bool held = it != g_devices.end() && it->second.held;
    M_str_cpy(buf, buf_len, held ? it->second.owner.c_str() : "");
    return held;
}

FLOWSTUB_WEAK QX_dev_t *u_devices_get_device(const u_txn_st *txn)
{
    if (M_str_isempty(txn->dev_id))
        return nullptr;
    std::lock_guard<std::mutex> g(g_dev_mu);
    return g_devices[txn->dev_id].dev;
}

FLOWSTUB_WEAK void u_devices_set_device(const u_txn_st *txn, QX_dev_t *device)
{
    if (M_str_isempty(txn->dev_id))
        return;
    std::lock_guard<std::mutex> g(g_dev_mu);
    g_devices[txn->dev_id].dev = device;
}

FLOWSTUB_WEAK void u_devices_set_device_sid(u_txn_st *txn, const char *serial)
{
    char *s = M_strdup(serial != nullptr ? serial : "");
    M_str_trim(s);
    std::string sid = std::string(s) + ":" + (M_hash_dict_get_direct(txn->request, "u_devicetype") != nullptr
                                                   ? M_hash_dict_get_direct(txn->request, "u_devicetype")
                                                   : "");
    M_free(s);
    if (sid.size() > 255)
        sid.resize(255);
    M_free(txn->dev_serial);
    txn->dev_serial = M_strdup(sid.c_str());
}

FLOWSTUB_WEAK bool u_devices_inuse_mark_gui(u_txn_st *txn)
{
    std::lock_guard<std::mutex> g(g_dev_mu);
    const std::string who = txn->uid != nullptr ? txn->uid : "";
    if (g_gui_held && g_gui_owner != who)
        return false;
    g_gui_held  = true;
    g_gui_owner = who;
    return true;
}

FLOWSTUB_WEAK void u_devices_enable_logging(u_txn_st *) {}

FLOWSTUB_WEAK void u_devices_event_done(QX_result_t result, M_hash_dict_t *dict, void *thunk)
{
    auto *txn = static_cast<u_txn_st *>(thunk);
    M_thread_mutex_lock(txn->lock);
    M_thread_mutex_lock(txn->result_lock);
    txn->dev_result = static_cast<int32_t>(result);
    M_hash_dict_destroy(txn->dev_result_dict);
    txn->dev_result_dict = dict != nullptr ? M_hash_dict_duplicate(dict) : nullptr;
    M_thread_mutex_unlock(txn->result_lock);
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

FLOWSTUB_WEAK int u_devices_get_res(u_txn_st *txn, M_hash_dict_t **dict)
{
    M_thread_mutex_lock(txn->result_lock);
    const int r          = txn->dev_result;
    txn->dev_result      = 0;
    M_hash_dict_t *d     = txn->dev_result_dict;
    txn->dev_result_dict = nullptr;
    M_thread_mutex_unlock(txn->result_lock);
    if (dict != nullptr && r != 0)
        *dict = d;
    else
        M_hash_dict_destroy(d);
    return r;
}

FLOWSTUB_WEAK M_state_machine_status_t u_devices_wait_for_device(u_txn_st *txn)
{
    txn->waiting_device = 1;
    M_thread_mutex_lock(txn->result_lock);
    const bool none = txn->dev_result == 0;
    M_thread_mutex_unlock(txn->result_lock);
    if (none)
        return M_STATE_MACHINE_STATUS_WAIT;
    txn->waiting_device = 0;
    if (txn->cancel_reason != 0 && !txn->finished && !txn->cancel_sm_started) {
        u_devices_get_res(txn, nullptr);
        M_state_machine_reset(txn->sm, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
    }
    return M_STATE_MACHINE_STATUS_NEXT;
}

FLOWSTUB_WEAK const char *u_devices_error(const M_hash_dict_t *dict, int result)
{
    const char *e = dict != nullptr ? M_hash_dict_get_direct(dict, "error") : nullptr;
    if (!M_str_isempty(e))
        return e;
    return result == 0 ? "Error" : QX_result_to_str(result);
}

FLOWSTUB_WEAK uint32_t u_gui_features()
{
    std::lock_guard<std::mutex> g(g_dev_mu);
    return g_gui_features;
}

FLOWSTUB_WEAK void u_gui_release(u_txn_st *txn)
{
    std::lock_guard<std::mutex> g(g_dev_mu);
    if (g_gui_held && g_gui_owner == (txn->uid != nullptr ? txn->uid : "")) {
        g_gui_held = false;
        g_gui_owner.clear();
    }
}
FLOWSTUB_WEAK void     u_gui_reset() {}
FLOWSTUB_WEAK void     u_gui_show() {}
FLOWSTUB_WEAK void     u_gui_show_status() {}

FLOWSTUB_WEAK int64_t u_build_ts()
{
    std::lock_guard<std::mutex> g(g_dev_mu);
    return g_build_ts;
}

FLOWSTUB_WEAK bool u_merchinfo_verifyperms(u_txn_st *, char *, size_t) { return true; }

FLOWSTUB_WEAK bool u_pellorn_allow_connfail(const u_txn_st *txn)
{
    return txn->server_class == 5 && txn->action == u_act::CARDREQUEST;
}

FLOWSTUB_WEAK int u_pellorn_get_pellorn_error_type(const u_txn_st *txn)
{
    switch (txn->server_class) {
        case 1: return U_RES_SUCCESS;
        case 2: return U_RES_PELLORN_ERROR;
        case 3: return U_RES_PELLORN_AUTH_ERROR;
        case 4: return U_RES_PELLORN_PROC_ERROR;
        default: return U_RES_PELLORN_CONNFAIL;
    }
}
