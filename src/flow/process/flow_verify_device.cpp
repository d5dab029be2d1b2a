// "Verify - device": finds or creates the request's device handle, claims
// it for the request, opens it (once more after a swap), reads what the
// device is, records the open, checks the request against the device and
// the merchant, sets the clock when due, decides the loading data and
// records the terminal's user.
#include "flow_dev.hpp"

using namespace zorvane::flow;

namespace {

using namespace u_act;

// Actions that go through device verification. Those not repeated in k_required_set (TXNREQUEST,
// TXNQUICK, CARDREQUEST, TAB and REQINPUT) can also run without a device.
constexpr uint64_t k_verify_set = TXNREQUEST | TXNQUICK | TXNSTART | CARDREQUEST | TAB | STANDALONE | PASSTHROUGHMAC |
                                  DEVICELOAD | DEVICEINFO | DEVICECONDITION | DEVICEUPLOAD | DEVICEPRINT |
                                  DEVICEREBOOT | DEVICEUNPERSIST | REQSIGNATURE | REQCONFIRM | REQINPUT | READBARCODE |
                                  OPENCASHDRAWER;
constexpr uint64_t k_required_set = TXNSTART | STANDALONE | PASSTHROUGHMAC | DEVICELOAD | DEVICEINFO | DEVICECONDITION |
                                    DEVICEUPLOAD | DEVICEPRINT | DEVICEREBOOT | DEVICEUNPERSIST | REQSIGNATURE |
                                    REQCONFIRM | READBARCODE | OPENCASHDRAWER;

// Other actions end here with DONE, before a device is looked up or claimed.
status_t state_start(void *data, uint64_t *)
{
    return (T(data)->action & k_verify_set) ? NEXT : DONE;
}

// Runs as state 2 and, after the old handle was destroyed, again as state 7. It claims the device
// before looking up its handle, so a request that loses the claim does not touch a handle in use.
status_t state_setup(void *data, uint64_t *next)
{
    u_txn_st *txn  = T(data);
    int       type = 0;
    char     *path = nullptr;
    uint32_t  conn = 0;
    char     *uid  = nullptr;
    if (!u_get_deivce_params(txn, &type, &path, &conn, &uid))
        return ERROR;
    // No device means an empty path together with type 0; a path alone or a type alone still
    // counts as one.
    const bool none = M_str_isempty(path) && type == 0;
    if ((none || (txn->flags & U_FLAG_GUIONLY)) && (txn->action & k_required_set)) {
        if (!none)
            u_txn_set_result(txn, U_RES_INVALID_USE, "GUIONLY flag cannot be used with u_actions that require a device");
        else
            u_txn_set_result(txn, U_RES_MISSING_PARAM,
                             "Missing parameter: u_device and u_devicetype must be specified for this u_action");
        M_free(path);
        M_free(uid);
        return ERROR;
    }
    if (none) {
        M_free(path);
        M_free(uid);
        return DONE;
    }
    // On a refused claim the holder's uid is fetched for the error text; txn->dev_id is not
    // changed.
    if (!u_devices_inuse_mark(uid, txn->uid, txn->internal != 0)) {
        char holder[256] = {0};
        u_devices_get_tran_uid(uid, holder, sizeof(holder));
        u_txn_set_device_inuse_error(txn, holder);
        M_free(path);
        M_free(uid);
        return ERROR;
    }
    // The transaction takes over uid here, so it is not freed below. The old value is freed first
    // because on the second run dev_id is already set.
    M_free(txn->dev_id);
    txn->dev_id        = uid;
    txn->dev_type      = type;
    txn->dev_conn_type = static_cast<int32_t>(conn);

    QX_dev_t *dev = u_devices_get_device(txn);
    if (dev != nullptr) {
        txn->dev = dev;
        if (txn->action == DEVICELOAD) {
            // Loading starts from a fresh open.
            M_free(path);
            *next = 6;
            return NEXT;
        }
        // Marks a handle taken over from an earlier request, as opposed to one created below.
        txn->dev_existed = 1;
    } else {
        dev = u_device_create(conn, type, path);
        if (dev == nullptr) {
            u_flow_log(txn, U_LOG_ERROR, "Failed to create device %s", txn->dev_id);
            u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Could not open device: create failed");
            M_free(path);
            return ERROR;
        }
        // The new handle is registered under the device, which is what lets u_devices_get_device
        // find it.
        u_devices_set_device(txn, dev);
        txn->dev = dev;
    }
    M_free(path);
    u_flow_log(txn, U_LOG_INFO, "[DEV 0x%llX] DEVICE '%s' - ASSOCIATED", handle_id(txn->dev), txn->dev_id);
    u_devices_enable_logging(txn);
    return NEXT;
}

// The merchant's language is the default; the request's own applies as the current one only when
// it carries "u_language".
void set_languages(u_txn_st *txn)
{
    const int merch = u_get_display_language_merch(txn);
    QX_dev_set_default_language(txn->dev, merch);
    const char *req = M_hash_dict_get_direct(txn->request, "u_language");
    QX_dev_set_current_language(txn->dev, req != nullptr ? u_get_display_language(txn) : merch);
}

// Starts the open and leaves its outcome to the wait state and the result state that follow. A
// device that was already open has nothing to wait for and goes to 11. An open refused at once
// goes to 18, which ends without a close.
status_t state_open(void *data, uint64_t *next)
{
    u_txn_st *txn      = T(data);
    char      err[64]  = {0};
    const QX_result_t r = QX_open(txn->dev, u_devices_event_done, txn, err, sizeof(err));
    if (r == QX_RESULT_SUCCESS || r == QX_RESULT_ALREADYOPEN) {
        set_languages(txn);
        if (r == QX_RESULT_ALREADYOPEN)
            *next = 11;
        return NEXT;
    }
    if (r == QX_RESULT_DEVICECONNUNSUPPORTED)
        u_txn_set_result(txn, U_RES_INVALID_USE, "Could not open device: does not support requested connectivity type");
    else
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Could not open device: %s", err);
    *next = 18;
    return NEXT;
}

status_t state_open_result(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    int            r   = u_devices_get_res(txn, &d);
    *next              = 11;
    if (r == QX_RESULT_DEVICE_SWAPPED) {
        // Another device of the same kind: everything is loaded afresh.
        txn->dev_load_needs = 15;
        u_devices_set_device_sid(txn, get(d, "serialnum"));
        // State 7 claims the device anew through state_setup, so the claim is given up before the
        // jump to 6.
        u_devices_inuse_unmark(txn->dev_id);
        *next = 6;
    } else if (r != QX_RESULT_SUCCESS) {
        set_dev_failure(txn, U_RES_DEVICE_ERROR, "Could not open device: ", d, r);
        *next = 19;
    }
    // The dictionary belongs to this state; it is freed only after the serial number and the
    // failure text were read from it.
    M_hash_dict_destroy(d);
    return NEXT;
}

// Differs from the first result state in one point: a second swap counts as a failure, so the
// reopening cannot go round in a loop.
status_t state_open_result_retry(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    int            r   = u_devices_get_res(txn, &d);
    *next              = 11;
    if (r != QX_RESULT_SUCCESS) {
        set_dev_failure(txn, U_RES_DEVICE_ERROR, "Could not open device r: ", d, r);
        *next = 19;
    }
    M_hash_dict_destroy(d);
    return NEXT;
}

status_t post_terminfo(void *, status_t sub, uint64_t *next)
{
    if (sub != DONE)
        *next = 18;
    return NEXT;
}

bool pre_record_open(void *data, status_t *, uint64_t *)
{
    // Set before the open is recorded, and also for a device that was already open, since that
    // path joins at state 11.
    T(data)->dev_opened = 1;
    return true;
}

status_t state_verify_terminal(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // GUI-only requests and STANDALONE pass without the key entry, merchant permission and MAC
    // checks.
    if ((txn->flags & U_FLAG_GUIONLY) || txn->action == STANDALONE)
        return NEXT;
    if ((txn->flags & U_FLAG_KEY) && !(caps(txn) & cap::KEY)) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "u_devicetype provided does not support KEY entry");
        return ERROR;
    }
    char msg[256] = {0};
    if (!u_merchinfo_verifyperms(txn, msg, sizeof(msg))) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "%s", msg);
        return ERROR;
    }
    if (txn->action == PASSTHROUGHMAC && !(caps(txn) & cap::MAC)) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "MACing is required but device cannot perform MACing");
        return ERROR;
    }
    return NEXT;
}

// STANDALONE skips the loading data and goes to 17, so the terminal's user is still recorded.
bool pre_load(void *data, status_t *status, uint64_t *next)
{
    if (T(data)->action != STANDALONE)
        return true;
    *status = NEXT;
    *next   = 17;
    return false;
}

// Records the user that used the terminal last; never fails the request.
bool record_user(u_txn_st *txn)
{
    // An UPDATE alone: a terminal without a row for this serial number stays unrecorded.
    stmt s("UPDATE \"terminal\" SET \"userid\" = ? WHERE \"sid\" = ?");
    s.i32(txn->db_user_id).text(txn->dev_serial);
    s.run(nullptr);
    return true;
}

bool pre_record_user(void *data, status_t *, uint64_t *)
{
    set_db_func(T(data), record_user);
    return true;
}

// DONE whatever the query gave. It also ends the successful path here; running on would lead into
// the error states 18 and 19.
status_t post_done(void *, status_t, uint64_t *)
{
    return DONE;
}

// Sets no result of its own; the message comes from the step that jumped here.
status_t state_finish_error(void *, uint64_t *)
{
    return ERROR;
}

// A device marked as failed is not closed; the machine ends with ERROR directly.
bool pre_close(void *data, status_t *status, uint64_t *)
{
    if (!T(data)->dev_failed)
        return true;
    *status = ERROR;
    return false;
}

// ERROR even after a clean close, because this state is entered only when opening failed.
status_t post_error(void *, status_t, uint64_t *)
{
    return ERROR;
}

} // namespace

// States 2 to 5 are the first attempt, 6 to 10 the second with a new handle, and both join at 11.
// From there the path runs to 17. The hooks jump by literal id (6, 11, 17, 18, 19), so a
// renumbered state must be changed there too; 14 is not used.
M_state_machine_t *u_create_state_machine_verify_device()
{
    M_state_machine_t *m = machine(ST_DEVICEOPEN, "Verify - device");
    add_state(m, 1, ST_DEVICEOPEN, "Verifying device", state_start);
    add_state(m, 2, ST_DEVICEOPEN, "Setting up device", state_setup);
    add_state(m, 3, ST_DEVICEOPEN, "Opening device", state_open);
    add_state(m, 4, ST_DEVICEOPEN, "Opening device", u_flow_device_wait);
    add_state(m, 5, ST_DEVICEOPEN, "Opening device", state_open_result);
    add_sub(m, 6, ST_DEVICEOPEN, "Retrying to open device", u_create_state_machine_device_destroy(), nullptr, nullptr);
    add_state(m, 7, ST_DEVICEOPEN, "Setting up device", state_setup);
    add_state(m, 8, ST_DEVICEOPEN, "Opening device", state_open);
    add_state(m, 9, ST_DEVICEOPEN, "Opening device", u_flow_device_wait);
    add_state(m, 10, ST_DEVICEOPEN, "Opening device", state_open_result_retry);
    add_sub(m, 11, ST_DEVICEOPEN, "Getting terminal information", u_create_state_machine_read_terminfo(), nullptr,
            post_terminfo);
    add_sub(m, 12, ST_DEVICEOPEN, "Recording device is opened", u_create_state_machine_record_device_open(),
            pre_record_open, nullptr);
    add_state(m, 13, ST_DEVICEOPEN, "Verify terminal data", state_verify_terminal);
    add_sub(m, 15, ST_DEVICEOPEN, "Setting device date and time", u_create_state_machine_device_set_datetime(), nullptr,
            nullptr);
    add_sub(m, 16, ST_DEVICEOPEN, "Verifying device loading data", u_create_state_machine_verify_device_load(),
            pre_load, nullptr);
    add_sub(m, 17, ST_DEVICEOPEN, "Finishing device verification", u_create_state_machine_db_query(), pre_record_user,
            post_done);
    add_state(m, 18, ST_DEVICEOPEN, "Finishing device verification", state_finish_error);
    add_sub(m, 19, ST_DEVICEOPEN, "Closing device", u_create_state_machine_device_close(), pre_close, post_error);
    return m;
}
