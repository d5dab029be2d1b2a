// "Check device LOAs and load id": the device's LOA list and the load
// identifier the payment server assigns to the user for it, pulled at most
// every 2 to 3 hours per terminal and recorded in terminal and loadid_info.
#include "flow_dev.hpp"

#include <zorvane/enc_dict.h>

using namespace zorvane::flow;

namespace {

using namespace u_act;

// Load identifier of a device without EMV configuration; new handles carry
// the same one.
constexpr const char *k_default_loadid = "C627C09C14E58E44BC51622DAC392958EC88244E414B508020634F53CFCD1E69";

// The parts of the server's answer that record_online keeps in load_config. Keys with an empty
// value are left out, and the id has its own column.
constexpr const char *k_load_config_keys[] = {"addltermcaps", "addltermcaps_loa", "altered_termload", "pel_id",
                                              "loa_id",       "pinbypass",        "pinbypass_loa",    "termcaps",
                                              "termcaps_loa", "termtype"};

M_sql_error_code pull_check(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    u_txn_st *txn = T(arg);
    // "true" is set first, so each early return below leaves the pull due.
    M_hash_dict_insert(db_result(txn), "expired", "true");
    stmt s("SELECT \"next_loadid_ts\" FROM \"terminal\" WHERE \"sid\" = ?");
    s.text(txn->dev_serial);
    M_sql_error_code rc = s.run(trans);
    if (M_sql_error_is_error(rc)) {
        set_err(err, err_len, "Failed to check terminal loa expiration");
        return rc;
    }
    const int64_t next_ts = s.col_i64(0);
    // The lookup gets its own error buffer because its failure is not an error of this check: it
    // returns 0 and only leaves the pull due.
    char          pull_err[256] = {0};
    if (M_sql_error_is_error(loadid_info_pull(trans, txn, pull_err, sizeof(pull_err))) ||
        M_str_isempty(get(txn->user_data, "loadid")))
        return 0; // nothing known for this user and LOA list: the pull stays due
    if (now_s() < next_ts)
        M_hash_dict_insert(db_result(txn), "expired", "false");
    return 0;
}

bool pre_pull_check(void *data, status_t *status, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // A deviceload request skips the time check and goes on to 2, so a pull made minutes ago does
    // not hold it back.
    if (txn->action == DEVICELOAD) {
        *status = NEXT;
        *next   = 2;
        return false;
    }
    set_db_trans_func(txn, pull_check);
    return true;
}

status_t post_pull_check(void *data, status_t sub, uint64_t *)
{
    if (sub != DONE)
        return sub;
    // DONE ends the whole machine here: the recorded load id is recent enough, and neither the
    // device nor the server is asked.
    return M_str_istrue(get(T(data)->user_data, "expired")) ? NEXT : DONE;
}

status_t state_emv_needed(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // Without merchant data, without contact and contactless card types, or on a device without
    // EMV, the default load id is recorded directly in 9. The LOA list is not read and no server
    // request is made.
    const bool types = txn->merchinfo != nullptr &&
                       (txn->merchinfo->emv_contact_cardtypes != 0 || txn->merchinfo->emv_cless_cardtypes != 0);
    if (types && (caps(txn) & cap::EMV))
        return NEXT;
    M_hash_dict_insert(db_request(txn), "id", k_default_loadid);
    *next = 9;
    return NEXT;
}

status_t state_loas(void *data, uint64_t *)
{
    u_txn_st         *txn = T(data);
    const QX_result_t r   = QX_dev_loas(txn->dev, u_devices_event_done, txn);
    if (r != QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Request Failure - Get LOAs: %s", QX_result_to_str(r));
        return ERROR;
    }
    return NEXT;
}

status_t state_loas_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    int            r   = u_devices_get_res(txn, &d);
    status_t       st  = NEXT;
    if (r == QX_RESULT_SUCCESS) {
        // The device names the list "loa"; it is kept as "loas" in db_request, from where both the
        // server request and the recording states take it.
        M_hash_dict_insert(db_request(txn), "loas", get(d, "loa"));
    } else {
        set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Get LOAs: Not returned from the device, ", d, r);
        st = ERROR;
    }
    M_hash_dict_destroy(d);
    return st;
}

status_t state_request(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // A request left from an earlier exchange is dropped as a whole, so none of its fields is sent
    // along.
    M_hash_dict_destroy(txn->server_request);
    txn->server_request = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(txn->server_request, "action", "termload");
    M_hash_dict_insert(txn->server_request, "termload", "loadid");
    M_hash_dict_insert(txn->server_request, "loa", get(txn->db_request, "loas"));
    return NEXT;
}

status_t post_server(void *data, status_t sub, uint64_t *next)
{
    // A tolerated connection failure goes to 10, which records the LOA list but leaves the pull
    // due, instead of ending the machine with an error.
    if (u_pellorn_allow_connfail(T(data))) {
        *next = 10;
        return NEXT;
    }
    return sub == DONE ? NEXT : sub;
}

void merge_into(M_hash_dict_t *dst, const M_hash_dict_t *src)
{
    M_hash_dict_t *copy = M_hash_dict_duplicate(src);
    // dst is only this function's copy of the pointer, so a change the merge made to it would not
    // reach the caller. Callers therefore pass a dictionary that exists. The duplicate leaves src
    // as it was.
    M_hash_dict_merge(&dst, copy);
}

status_t state_answer(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Class 1 is the only one taken as success. The answer goes into db_request, where
    // record_online finds the id and the configuration keys; for a deviceload request it also goes
    // into the response, so that the finish of the load can see an id there.
    if (txn->server_class == 1) {
        if (txn->server_response != nullptr) {
            merge_into(db_request(txn), txn->server_response);
            if (txn->action == DEVICELOAD && txn->response != nullptr)
                merge_into(txn->response, txn->server_response);
        }
        return NEXT;
    }
    const char *verb = get(txn->server_response, "verbiage");
    // The server's text is passed as an argument to "%s", so a percent sign in it is not read as a
    // format.
    u_txn_set_result(txn, u_pellorn_get_pellorn_error_type(txn), "%s", M_str_isempty(verb) ? "failed to get loadid" : verb);
    return ERROR;
}

M_sql_error_code record_online(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    u_txn_st      *txn  = T(arg);
    M_hash_dict_t *req  = db_request(txn);
    const char    *loas = get(req, "loas");
    char          *hash = u_sha256(loas);
    // The same text serves the SELECT, INSERT and UPDATE below, so a row stored without a hash is
    // found again under the same key.
    const char    *h    = hash != nullptr ? hash : "";
    const char    *id   = get(req, "id");
    M_sql_error_code rc = 0;
    {
        stmt s("UPDATE \"terminal\" SET \"loas\" = ?, \"next_loadid_ts\" = ? WHERE \"sid\" = ?");
        // The next pull is due after 7200 to 10800 seconds.
        s.text(loas).i64(u_gen_rand_time(7200, 10800)).text(txn->dev_serial);
        rc = s.run(trans);
    }
    if (!M_sql_error_is_error(rc)) {
        stmt sel("SELECT \"loadid\" FROM \"loadid_info\" WHERE \"userid\" = ? AND \"loas_hash\" = ?");
        sel.i32(txn->db_user_id).text(h);
        rc = sel.run(trans);
        // A row is identified by user and LOA hash. Without one, the id and the configuration are
        // inserted together; with one, the branch below replaces only a differing id and leaves
        // the stored load_config alone.
        if (!M_sql_error_is_error(rc) && !sel.has_row()) {
            M_hash_dict_t *cfg = M_hash_dict_create(16, 75, M_HASH_DICT_KEYS_ORDERED);
            for (const char *k : k_load_config_keys) {
                if (!M_str_isempty(get(req, k)))
                    M_hash_dict_insert(cfg, k, get(req, k));
            }
            char *ser = u_dict_serialize(cfg);
            M_hash_dict_destroy(cfg);
            stmt ins("INSERT INTO \"loadid_info\" (\"loadid\", \"userid\", \"loas_hash\", \"load_config\") VALUES (?, ?, ?, ?)");
            ins.text(id).i32(txn->db_user_id).text(h).text(ser != nullptr ? ser : "");
            rc = ins.run(trans);
            M_free(ser);
        } else if (!M_sql_error_is_error(rc) && !M_str_caseeq(sel.col_text(0) != nullptr ? sel.col_text(0) : "", id)) {
            // Ids are compared without regard to case: "ab12" stored and "AB12" received count as
            // equal, and nothing is written.
            stmt upd("UPDATE \"loadid_info\" SET \"loadid\" = ? WHERE \"userid\" = ? AND \"loas_hash\" = ?");
            upd.text(id).i32(txn->db_user_id).text(h);
            rc = upd.run(trans);
        }
    }
    M_free(hash);
    if (M_sql_error_is_error(rc))
        set_err(err, err_len, "Failed to update loadid");
    return rc;
}

M_sql_error_code record_offline(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    u_txn_st *txn = T(arg);
    stmt      s("UPDATE \"terminal\" SET \"loas\" = ?, \"next_loadid_ts\" = ? WHERE \"sid\" = ?");
    // With next_loadid_ts 0 the test now_s() < next_ts fails at the next check, so the pull is
    // tried again as soon as the device is used.
    s.text(get(db_request(txn), "loas")).i64(0).text(txn->dev_serial);
    M_sql_error_code rc = s.run(trans);
    if (M_sql_error_is_error(rc))
        set_err(err, err_len, "Failed to update terminal loa data");
    return rc;
}

bool pre_online(void *data, status_t *, uint64_t *)
{
    set_db_trans_func(T(data), record_online);
    return true;
}

status_t post_online(void *, status_t sub, uint64_t *)
{
    // Passing DONE through ends the machine. Returning NEXT would run on into state 10, whose
    // UPDATE sets next_loadid_ts back to 0 and makes the pull due each time.
    return sub;
}

bool pre_offline(void *data, status_t *, uint64_t *)
{
    set_db_trans_func(T(data), record_offline);
    return true;
}

} // namespace

M_state_machine_t *u_create_state_machine_device_loas_loadid()
{
    // States 9 and 10 are alternatives. 9 is reached after a server answer or by the jump from 2
    // with the default load id, 10 only by the jump from post_server.
    M_state_machine_t *m = machine(ST_NONE, "Check device LOAs and load id");
    add_sub(m, 1, ST_NONE, "Checking last pull time", u_create_state_machine_db_query(), pre_pull_check, post_pull_check);
    add_state(m, 2, ST_NONE, "Checking if EMV is needed", state_emv_needed);
    add_state(m, 3, ST_NONE, "Getting device LOAs", state_loas);
    add_state(m, 4, ST_NONE, "Getting device LOAs", u_flow_device_wait);
    add_state(m, 5, ST_NONE, "Getting device LOAs", state_loas_result);
    add_state(m, 6, ST_NONE, "Getting load id", state_request);
    add_sub(m, 7, ST_NONE, "Getting load id", u_create_state_machine_pellorn(), nullptr, post_server);
    add_state(m, 8, ST_NONE, "Getting load id", state_answer);
    add_sub(m, 9, ST_NONE, "Recording load information - ON", u_create_state_machine_db_query(), pre_online, post_online);
    add_sub(m, 10, ST_NONE, "Recording load information - OF", u_create_state_machine_db_query(), pre_offline, nullptr);
    return m;
}
