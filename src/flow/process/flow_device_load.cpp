// "Device load": carries out what the load decision asked for (load_needed
// 0x1 full, 0x2 EMV configuration, 0x4 MAC keys, 0x8 E2E keys): the EMV
// load, Interac MAC session keys and E2E keys fetched from the payment
// server, a reboot when the device asks for one; a deviceload request is
// answered with the load configuration.
#include "flow_dev.hpp"
#include "src/flow/txn/flow_txn_int.hpp"
#include "src/u_main_int.hpp"

#include <zorvane/enc_dict.h>

using namespace zorvane::flow;

namespace {

using namespace u_act;

// Works through the bits of dev_load_needs in a fixed order: EMV load, MAC keys, E2E keys, reboot,
// finish. A device step is a start state that hands u_devices_event_done to a QX call, then
// u_flow_device_wait, then a state that collects the outcome with u_devices_get_res. Handlers skip
// a stage by setting *next to the first state of a later one. An outcome that load_result rejects
// leads to S_FORGET, which ends the machine with ERROR. MAC keys wait in pending_tpk and
// pending_tak until the device has accepted them.
constexpr uint32_t k_mi_emv = 0x1, k_mi_mac = 0x10;

// E2E keys loaded successfully are next due 23 to 24 hours later.
constexpr int64_t k_e2e_due_min = 82800, k_e2e_due_max = 86400;

// Both numbers lie above the last regular state, so they are reached through *next alone. State 24
// ends the machine instead of running on into 25, post_forget returns ERROR, and post_record_e2e
// jumps back to 17.
constexpr uint64_t S_FORGET = 25, S_E2E_RECORD = 26;

// Without a merchinfo an all-zero record takes its place, so callers can test proc_flags and
// e2ekeys without a null check and find nothing switched on.
const u_merchinfo_t &mi(const u_txn_st *txn)
{
    static const u_merchinfo_t empty{};
    return txn->merchinfo != nullptr ? *txn->merchinfo : empty;
}

void drop_pending(u_txn_st *txn)
{
    // The pointers are cleared after the free so that a second call does no harm and load_result
    // cannot store keys left from an earlier load.
    M_free(txn->pending_tpk);
    M_free(txn->pending_tak);
    txn->pending_tpk = nullptr;
    txn->pending_tak = nullptr;
}

void new_server_request(u_txn_st *txn, const char *command)
{
    // The previous request is replaced as a whole, so no field of the MAC key request is carried
    // over into the E2E key request.
    M_hash_dict_destroy(txn->server_request);
    txn->server_request = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(txn->server_request, "action", "termload");
    M_hash_dict_insert(txn->server_request, "termload", command);
}

// Outcome of a load, key load or reboot: failures forget the load state.
bool load_result(u_txn_st *txn, uint64_t *next)
{
    M_hash_dict_t *d = nullptr;
    const int      r = u_devices_get_res(txn, &d);
    if (r == QX_RESULT_SUCCESS) {
        // Only st_mac_load sets the pending keys, so the keystore is written after a MAC key load
        // and not after an EMV load, E2E load or reboot. Storing them here, and not when the
        // server delivers them, means that the device has taken the keys first.
        if (!M_str_isempty(txn->pending_tpk) && !M_str_isempty(txn->pending_tak))
            ms_keystore_set(txn->dev_serial, txn->pending_tpk, txn->pending_tak);
        drop_pending(txn);
        M_hash_dict_destroy(d);
        return true;
    }
    if (r == QX_RESULT_TIMEOUT)
        u_txn_set_result(txn, U_RES_TIMEOUT, "Timeout while loading device");
    else if (r == QX_RESULT_CANCEL)
        u_txn_set_result(txn, U_RES_CANCELED, "Canceled");
    else
        set_dev_failure(txn, U_RES_DEVICE_NOT_LOADED, "Failure Device - Device Load: ", d, r);
    M_hash_dict_destroy(d);
    *next = S_FORGET;
    return false;
}

status_t st_load_result(void *data, uint64_t *next)
{
    // The return value can be dropped: on failure load_result has already set *next to S_FORGET,
    // and on success the machine goes on to the following state (6, 12 or 23).
    load_result(T(data), next);
    return NEXT;
}

status_t st_start(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if ((txn->flags & U_FLAG_GUIONLY) || txn->dev == nullptr)
        return DONE;
    // Cancelling is off while the device is being loaded. st_finish turns it on again in state 23,
    // which the shortcut for "nothing to load" below passes through as well.
    if (txn->gui_claimed)
        u_gui_set_can_cancel(false);
    if (txn->dev_load_needs == 0)
        *next = 23;
    return NEXT;
}

status_t st_emv_load(void *data, uint64_t *next)
{
    u_txn_st  *txn  = T(data);
    const int  need = txn->dev_load_needs;
    const bool emv  = ((caps(txn) & cap::EMV) && (mi(txn).proc_flags & k_mi_emv)) || (caps(txn) & cap::TAP);
    // A full load runs whatever the EMV settings are, while bit 0x2 also needs them. With needs 14
    // (0x2, 0x4 and 0x8) on a device with neither EMV nor TAP, no load is started and the jump to
    // 7 also passes over recording the load id in state 6.
    if (!((need & 0x1) || ((need & 0x2) && emv))) {
        *next = 7;
        return NEXT;
    }
    const QX_result_t r = QX_dev_load(txn->dev, (need & 0x1) != 0, u_devices_event_done, txn);
    if (r != QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_DEVICE_NOT_LOADED, "device load: failed to load, %s", QX_result_to_str(r));
        return ERROR;
    }
    return NEXT;
}

M_sql_error_code record_loadid(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    // Reads the user's load id into user_data and writes it to the terminal row within the same
    // transaction. If either step fails, the message goes both into the transaction's result and
    // to the database caller.
    u_txn_st        *txn = T(arg);
    M_sql_error_code rc  = loadid_info_pull(trans, txn, err, err_len);
    if (!M_sql_error_is_error(rc)) {
        stmt s("UPDATE \"terminal\" SET \"loadid\" = ? WHERE \"sid\" = ?");
        s.text(get(txn->user_data, "loadid")).text(txn->dev_serial);
        rc = s.run(trans);
    }
    if (M_sql_error_is_error(rc)) {
        u_txn_set_result(txn, U_RES_DBFAILURE, "Failed to record loadid for device");
        set_err(err, err_len, "Failed to record loadid for device");
    }
    return rc;
}

bool pre_record_loadid(void *data, status_t *status, uint64_t *)
{
    u_txn_st *txn = T(data);
    // A device that keeps its own load id needs no record in the terminal row. Returning false
    // skips the query, and *status moves the machine on to state 7.
    if (caps(txn) & cap::OWN_LOADID) {
        *status = NEXT;
        return false;
    }
    set_db_trans_func(txn, record_loadid);
    return true;
}

status_t st_mac_needed(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // A full load fetches the keys even when bit 0x4 is clear. Needs 0x2 masked with 0x5 gives 0
    // and skips to 12; needs 14 gives 0x4 and sends the request.
    if ((mi(txn).proc_flags & k_mi_mac) && (txn->dev_load_needs & (0x1 | 0x4))) {
        new_server_request(txn, "interackeys");
        return NEXT;
    }
    *next = 12;
    return NEXT;
}

status_t post_mac_keys(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // Tested before sub, because a tolerated connection failure must not end the load: the MAC
    // keys are skipped and the E2E check in 12 comes next.
    if (u_pellorn_allow_connfail(txn)) {
        *next = 12;
        return NEXT;
    }
    if (sub != DONE)
        return sub;
    if (M_str_isempty(get(txn->server_response, "tpk")) && M_str_isempty(get(txn->server_response, "tak"))) {
        u_txn_set_result(txn, U_RES_DEVICE_NOT_LOADED, "device load: failed to retrieve master session keys");
        ms_keystore_remove(txn->dev_serial);
        return ERROR;
    }
    return NEXT;
}

status_t st_mac_load(void *data, uint64_t *)
{
    u_txn_st         *txn = T(data);
    const char       *tpk = get(txn->server_response, "tpk");
    const char       *tak = get(txn->server_response, "tak");
    const QX_result_t r   = QX_dev_load_ms_keys(txn->dev, tpk, tak, nullptr, u_devices_event_done, txn);
    if (r != QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Loading MAC keys failed");
        ms_keystore_remove(txn->dev_serial);
        return ERROR;
    }
    // The device has only been asked to load the keys so far. The transaction keeps its own
    // copies, independent of server_response, until load_result sees the outcome in state 11.
    drop_pending(txn);
    txn->pending_tpk = M_strdup(tpk);
    txn->pending_tak = M_strdup(tak);
    return NEXT;
}

status_t st_e2e_needed(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // Takes the merchant's setting, the device's capability and either a full load or bit 0x8.
    // Needs 14 masked with 0x9 gives 0x8 and passes; needs 0x4 gives 0 and jumps to the reboot
    // check in 17.
    if (mi(txn).e2ekeys && (caps(txn) & cap::E2E) && (txn->dev_load_needs & (0x1 | 0x8))) {
        new_server_request(txn, "e2ekeys");
        return NEXT;
    }
    *next = 17;
    return NEXT;
}

status_t post_e2e_keys(void *data, status_t sub, uint64_t *next)
{
    // The jump to 17 bypasses state 26 as well, so next_e2e_ts keeps its old value when no keys
    // were fetched.
    if (u_pellorn_allow_connfail(T(data))) {
        *next = 17;
        return NEXT;
    }
    return sub == DONE ? NEXT : sub;
}

status_t st_e2e_load(void *data, uint64_t *)
{
    u_txn_st   *txn      = T(data);
    const char *keyblock = get(txn->server_response, "keyblock");
    if (M_str_isempty(keyblock)) {
        u_txn_set_result(txn, U_RES_DEVICE_NOT_LOADED, "device load: failed to retrieve e2e keys");
        return ERROR;
    }
    const QX_result_t r =
        QX_dev_load_e2e_keys(txn->dev, keyblock, (txn->dev_load_needs & 0x1) != 0, u_devices_event_done, txn);
    if (r != QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_DEVICE_NOT_LOADED, "device load: failed to load e2e keys, %s",
                         QX_result_to_str(r));
        return ERROR;
    }
    return NEXT;
}

// Loaded E2E keys are not due again at every verification: their next due
// time is recorded.
status_t st_e2e_result(void *data, uint64_t *next)
{
    // On failure load_result has pointed *next at S_FORGET, so it may be overwritten only on
    // success. State 26 then returns to 17.
    if (load_result(T(data), next))
        *next = S_E2E_RECORD;
    return NEXT;
}

bool record_e2e(u_txn_st *txn)
{
    stmt s("UPDATE \"terminal\" SET \"next_e2e_ts\" = ? WHERE \"sid\" = ?");
    // The load decision compares this time with the current one and asks for bit 0x8 again once it
    // is reached.
    s.i64(u_gen_rand_time(k_e2e_due_min, k_e2e_due_max)).text(txn->dev_serial);
    s.run(nullptr);
    return true;
}

bool pre_record_e2e(void *data, status_t *, uint64_t *)
{
    set_db_func(T(data), record_e2e);
    return true;
}

status_t post_record_e2e(void *, status_t, uint64_t *next)
{
    // A failed record only makes the keys due again next time.
    *next = 17;
    return NEXT;
}

status_t st_reboot_check(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // If the question cannot be put to the device at all, it is rebooted without an answer (20).
    // Otherwise 18 and 19 wait for the answer and judge it.
    if (QX_dev_needs_reboot(txn->dev, u_devices_event_done, txn) != QX_RESULT_SUCCESS)
        *next = 20;
    return NEXT;
}

status_t st_reboot_check_result(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    // Only a clear yes leads on to the reboot. An error, a timeout or a missing value goes to 23
    // and does not fail the load.
    if (!(r == QX_RESULT_SUCCESS && M_str_istrue(get(d, "needs_reboot"))))
        *next = 23;
    M_hash_dict_destroy(d);
    return NEXT;
}

status_t st_reboot(void *data, uint64_t *)
{
    u_txn_st         *txn = T(data);
    const QX_result_t r   = QX_dev_reboot(txn->dev, u_devices_event_done, txn);
    if (r != QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_DEVICE_NOT_LOADED, "device load: failed to reboot device, %s",
                         QX_result_to_str(r));
        return ERROR;
    }
    return NEXT;
}

status_t st_finish(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->gui_claimed)
        u_gui_set_can_cancel(true);
    // The work is carried out by now; with the bits cleared, another pass through st_start would
    // go straight to 23.
    txn->dev_load_needs = 0;
    if (txn->action != DEVICELOAD)
        return DONE;
    u_txn_set_result(txn, U_RES_SUCCESS, "Device loaded successfully");
    M_hash_dict_insert(txn->response, "u_errorcode", "SUCCESS");
    M_hash_dict_insert(txn->response, "code", "AUTH");
    // The response can already hold an id, merged in from the payment server's answer when the
    // load id was pulled. Only without one is the recorded configuration read in state 24.
    return M_str_isempty(get(txn->response, "id")) ? NEXT : DONE;
}

M_sql_error_code read_load_config(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    u_txn_st        *txn = T(arg);
    M_sql_error_code rc  = loadid_info_pull(trans, txn, err, err_len);
    if (M_sql_error_is_error(rc)) {
        u_txn_set_result(txn, U_RES_DBFAILURE, "Failed to record loadid for device");
        set_err(err, err_len, "Failed to record loadid for device");
        return rc;
    }
    // A configuration that cannot be deserialized is replaced by an empty one, so the request is
    // still answered with the id.
    M_hash_dict_t *cfg = u_dict_deserialize(get(txn->user_data, "load_config"));
    if (cfg == nullptr)
        cfg = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    // This must come before user_data is destroyed, since the load id is still read from there.
    // Afterwards user_data owns cfg.
    M_hash_dict_insert(cfg, "id", get(txn->user_data, "loadid"));
    M_hash_dict_insert(cfg, "u_standin", "yes");
    M_hash_dict_destroy(txn->user_data);
    txn->user_data = cfg;
    return rc;
}

bool pre_read_config(void *data, status_t *, uint64_t *)
{
    set_db_trans_func(T(data), read_load_config);
    return true;
}

status_t post_read_config(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub != DONE)
        return sub;
    if (txn->user_data != nullptr) {
        // The merge is given a duplicate, which is not freed here, so user_data keeps its own
        // content.
        M_hash_dict_t *copy = M_hash_dict_duplicate(txn->user_data);
        M_hash_dict_merge(&txn->response, copy);
    }
    return DONE;
}

// ERROR whatever the sub-machine reported: the load itself has failed, even if forgetting it
// worked.
status_t post_forget(void *, status_t, uint64_t *) { return ERROR; }

} // namespace

M_state_machine_t *u_create_state_machine_device_load()
{
    // The handlers name states by number, so renumbering or inserting a state means adjusting
    // their *next values too. States 17 to 22 carry the reboot status, the others the load status.
    constexpr uint64_t S = u_status::DEVICELOAD, R = u_status::DEVICEREBOOT;
    M_state_machine_t *m = machine(S, "Device load");
    add_sub(m, 1, S, "Waiting for card removal", u_create_state_machine_removecard(), nullptr, nullptr);
    add_state(m, 2, S, "Loading Device", st_start);
    add_state(m, 3, S, "Loading EMV configuration", st_emv_load);
    add_state(m, 4, S, "Loading EMV configuration", u_flow_device_wait);
    add_state(m, 5, S, "Loading EMV configuration", st_load_result);
    add_sub(m, 6, S, "Loading EMV configuration", u_create_state_machine_db_query(), pre_record_loadid, nullptr);
    add_state(m, 7, S, "Determining MACing capability", st_mac_needed);
    add_sub(m, 8, S, "Requesting MAC keys", u_create_state_machine_pellorn(), nullptr, post_mac_keys);
    add_state(m, 9, S, "Loading MAC keys", st_mac_load);
    add_state(m, 10, S, "Loading MAC keys", u_flow_device_wait);
    add_state(m, 11, S, "Loading MAC keys", st_load_result);
    add_state(m, 12, S, "Determining E2E settings", st_e2e_needed);
    add_sub(m, 13, S, "Requesting E2E keys", u_create_state_machine_pellorn(), nullptr, post_e2e_keys);
    add_state(m, 14, S, "Loading E2E keys", st_e2e_load);
    add_state(m, 15, S, "Loading E2E keys", u_flow_device_wait);
    add_state(m, 16, S, "Loading E2E keys", st_e2e_result);
    add_state(m, 17, R, "Checking if device needs reboot", st_reboot_check);
    add_state(m, 18, R, "Checking if device needs reboot", u_flow_device_wait);
    add_state(m, 19, R, "Checking if device needs reboot", st_reboot_check_result);
    add_state(m, 20, R, "Rebooting device", st_reboot);
    add_state(m, 21, R, "Rebooting device", u_flow_device_wait);
    add_state(m, 22, R, "Rebooting device", st_load_result);
    add_state(m, 23, S, "Finishing device load - f", st_finish);
    add_sub(m, 24, S, "Finishing device load - r", u_create_state_machine_db_query(), pre_read_config,
            post_read_config);
    add_sub(m, S_FORGET, S, "Forgetting device is loaded", u_create_state_machine_device_forget_load(), nullptr,
            post_forget);
    add_sub(m, S_E2E_RECORD, S, "Recording E2E keys", u_create_state_machine_db_query(), pre_record_e2e,
            post_record_e2e);
    return m;
}
