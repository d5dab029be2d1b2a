// "Modify configuration": waits until its transaction is the only one
// running, saves the requested settings and brings the database, the deny
// list, the device servers and logging up again with them. A change that
// fails on the way leaves the settings file and the settings as they were,
// and the services run on them again.
#include "src/flow/u_flow.hpp"

#include "src/u_bl_int.hpp"
#include "src/u_comm_timers_int.hpp"
#include "src/u_main_int.hpp"

#include <zorvane/qx_ipserver.h>
#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

using namespace u_flow;

namespace {

constexpr const char *k_name = "Modify Configuration";

constexpr int32_t k_enable_modifyconfig = 12;
// The device servers' settings, started in this order.
constexpr int32_t k_device_servers[] = {32, 33, 34, 35};

enum { BL_FAILURE = 3 };

enum : uint64_t {
    ST_ATTEMPT     = 1,
    ST_APPLY       = 2,
    ST_UPDATE_ID   = 3,
    ST_FINISH      = 4,
    ST_FAIL_ID     = 5,
    ST_FAIL        = 6
};

status_t attempt(void *data, uint64_t *)
{
    u_txn_st *txn     = T(data);
    char     *enabled = u_settings_get_value(k_enable_modifyconfig);
    const bool on     = M_str_isempty(enabled) || M_str_istrue(enabled);
    M_free(enabled);
    if (!on) {
        u_txn_set_result(txn, U_RES_INTERNAL_ERROR, "Modify config operation is disabled");
        u_bl_record_event(txn, BL_FAILURE);
        return ERROR;
    }
    if (!u_comm_modify_begin()) {
        u_txn_set_result(txn, U_RES_PENDING_TRAN, "Modify config operation already pending");
        return ERROR;
    }
    return NEXT;
}

// Whether a change has brought the deny list and the device servers up
// (start-up builds neither). Touched on the loop thread by the one change
// that runs at a time.
bool g_services_up = false;

// Deny list, request allow lists, password hashing and device servers from
// the settings in force; false with the message. Without the deny list and
// the device servers (full false) as start-up leaves them: none of either.
bool restart_services(char *msg, size_t len, bool full = true)
{
    u_bl_deinit();
    if (full)
        u_bl_init();
    u_bl_request_allowlists_load();
    u_apply_password_iterations();
    QX_ipserver_stop_all();
    u_deviceserver_clear_standalone_ports();
    if (!full)
        return true;
    for (int32_t key : k_device_servers) {
        if (!u_deviceserver_start_int(key, msg, len))
            return false;
    }
    return true;
}

// The steps of a change that touch the running services, in order.
enum class reached { DATABASE, SERVICES, LOGGING };

// A change failed after its settings were saved: the file and the settings
// go back to what they were, and the services brought down on the way come
// back on them, as they ran before the change.
void restore_previous(u_txn_st *txn, reached step)
{
    char msg[256] = "";
    bool whole    = true;
    auto not_back = [&](const char *what) {
        u_flow_log(txn, U_LOG_ERROR, "%s: Previous %s not restored: %s", k_name, what, msg);
        whole = false;
    };
    if (!u_settings_save_undo(msg, sizeof(msg)))
        not_back("settings file");
    db_deinit();
    if (!db_init(msg, sizeof(msg)))
        not_back("database");
    if (step != reached::DATABASE && !restart_services(msg, sizeof(msg), g_services_up))
        not_back("device servers");
    if (step == reached::LOGGING) {
        u_logging_deinit();
        if (!u_logging_init(u_core_loop(), msg, sizeof(msg)))
            not_back("logging");
    }
    if (whole)
        u_flow_log(txn, U_LOG_WARN, "%s: Previous configuration restored", k_name);
}

status_t apply(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (!u_comm_modify_alone(txn))
        return WAIT;
    u_flow_log(txn, U_LOG_INFO, "%s: Running ...", k_name);

    char msg[256]      = "";
    int  write_failed = 0;
    if (!u_settings_save_dict(txn->request, &write_failed, msg, sizeof(msg))) {
        u_txn_set_result(txn, write_failed ? U_RES_INI_CANNOT_WRITE : U_RES_FAILURE32, "%s", msg);
        *next = ST_FAIL_ID;
        return NEXT;
    }

    u_flow_log(txn, U_LOG_INFO, "%s: Disconnecting from Payment Server", k_name);
    comm_pellorn_disconnect();
    u_flow_log(txn, U_LOG_INFO, "%s: Reinitialization starting", k_name);
    db_deinit();
    if (!db_init(msg, sizeof(msg))) {
        u_txn_set_result(txn, U_RES_FAILURE32, "%s", msg);
        restore_previous(txn, reached::DATABASE);
        *next = ST_FAIL;
        return NEXT;
    }

    bool    ok   = restart_services(msg, sizeof(msg));
    reached step = reached::SERVICES;
    if (ok) {
        step = reached::LOGGING;
        u_logging_deinit();
        ok = u_logging_init(u_core_loop(), msg, sizeof(msg));
    }
    if (!ok) {
        u_txn_set_result(txn, U_RES_FAILURE32, "%s", msg);
        restore_previous(txn, step);
        *next = ST_FAIL_ID;
        return NEXT;
    }
    u_txn_set_result(txn, U_RES_SUCCESS, "Configuration modified");
    return NEXT;
}

bool update_id_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = comm_pellorn_update_id;
    return true;
}

status_t update_id_post(void *data, status_t sub, uint64_t *next)
{
    if (sub == DONE)
        return NEXT;
    // Everything was up on the new settings: all of it goes back, and the
    // earlier payment server's id is looked up again.
    restore_previous(T(data), reached::LOGGING);
    *next = ST_FAIL_ID;
    return NEXT;
}

status_t fail_id_post(void *, status_t, uint64_t *next)
{
    *next = ST_FAIL;
    return NEXT;
}

status_t finish(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    u_settings_save_keep();
    g_services_up = true;
    // The next request loads the BIN ranges of the new settings.
    comm_pellorn_binranges_drop();
    u_comm_modify_end(u_core_loop());
    u_flow_log(txn, U_LOG_INFO, "%s: Complete", k_name);
    return DONE;
}

status_t fail(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    u_comm_modify_end(u_core_loop());
    u_flow_log(txn, U_LOG_INFO, "%s: Failure", k_name);
    return ERROR;
}

} // namespace

M_state_machine_t *u_create_state_machine_modify_config()
{
    M_state_machine_t *m = u_flow_create(0, "Modify configuration");
    u_flow_state(m, ST_ATTEMPT, 0, "Attempting configuration modification", attempt);
    u_flow_state(m, ST_APPLY, 0, "Modifying configuration", apply);
    u_flow_sub(m, ST_UPDATE_ID, 0, "Modifying configuration", u_create_state_machine_db_query(), update_id_pre,
               update_id_post);
    u_flow_state(m, ST_FINISH, 0, "Updating Payment Server id", finish);
    u_flow_sub(m, ST_FAIL_ID, 0, "Updating Payment Server id", u_create_state_machine_db_query(), update_id_pre,
               fail_id_post);
    u_flow_state(m, ST_FAIL, 0, "Modifying configuration", fail);
    return m;
}
