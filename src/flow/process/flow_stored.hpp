// Standin approvals, stored-transaction uploads, stored-data requests and
// the u_ttid mapping: the work each flow hands to the database pool and the
// decisions made on its results.
#ifndef ZORVANE_SRC_FLOW_PROCESS_FLOW_STORED_HPP
#define ZORVANE_SRC_FLOW_PROCESS_FLOW_STORED_HPP

#include "src/u_stored_int.hpp"

#include <quarnix/sql.h>

#include <cstddef>
#include <cstdint>

/* ---- standin decision ------------------------------------------------------ */

// Approval code from a pattern (first 6 characters; empty: "SA!!!!"): "&"
// any of 0-9A-Z, "$" one of B-Z, "!" a digit or "A", anything else as it
// is. Draws come from the process's random source. Writes at most 6
// characters and a NUL into out (out_len >= 7).
void standin_auth_code(const char *pattern, char *out, size_t out_len);

// Marks the transaction approved in standin (u_code 2, "auth" from the
// standin/auth_code pattern, "code" "AUTH", "u_standin" "yes", SUCCESS with
// standin/verbiage_approve).
void set_snf_approved(u_txn_st *txn);
// The result part of it alone: SUCCESS with standin/verbiage_approve.
void set_snf_approved_result(u_txn_st *txn);

// Marks it declined in standin: u_code 1, PELLORN_CONNFAIL "Cannot approve
// standin: <reason>" (empty reason: standin/verbiage_decline, else
// "STANDIN DENY"), "u_standin" "yes".
void set_snf_decline(u_txn_st *txn, const char *reason);

// The standin limits for the transaction's total; "can_store" "true" or
// "false" in user_data. A limit that fails declines (set_snf_decline) and
// answers 700.
M_sql_error_code check_can_store(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);

// The limit checks and the write of the record in one SQL transaction, so
// two standins at once cannot both pass a limit that only one fits:
// check_can_store, then, when it allows, stored_trans_store_data.
M_sql_error_code check_can_store_and_store(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);

/* ---- upload ---------------------------------------------------------------- */

// What the upload keeps about the stored transaction in progress (in
// u_uptxn_st::stored).
struct u_upload_rec {
    int64_t  u_ttid;
    int64_t  type;
    int64_t  stored_ts;
    int64_t  proc_retry_cnt;
    char     proc[256];
    bool     kept; // the answer was stored and the record deleted
};

u_upload_rec *u_upload_rec_get(u_uptxn_st *up);

// DB work of the upload (arg: the upload object). 702 ends the run.
M_sql_error_code upload_eligible_users(M_sql_trans_t *sql, void *up, char *err, size_t err_len);
M_sql_error_code upload_pull(M_sql_trans_t *sql, void *up, char *err, size_t err_len);
M_sql_error_code upload_store_answer(M_sql_trans_t *sql, void *up, char *err, size_t err_len);
M_sql_error_code upload_count_retry(M_sql_trans_t *sql, void *up, char *err, size_t err_len);
M_sql_error_code upload_unlock(M_sql_trans_t *sql, void *up, char *err, size_t err_len);

// The fields sent for the record in progress: request_data, "timeout" "30",
// the user's secret, and the store type's marks.
M_hash_dict_t *upload_request_fields(u_uptxn_st *up);

// What to do with an answer.
struct u_upload_outcome {
    bool exclude_user; // no more records of this user in this run
    bool count_retry;  // add 1 to the record's processor retries
    bool store;        // final: keep the answer, delete the record
    bool end_run;      // connection failure or time-out
};
// Classifies the answer in up (server_class, server_response); removes the
// user's secret for authentication failures and logs as it decides.
u_upload_outcome upload_classify(u_uptxn_st *up);

/* ---- stored-data requests --------------------------------------------------- */

M_sql_error_code store_trans_list(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);
M_sql_error_code store_trans_totals(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);
M_sql_error_code store_activity(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);
M_sql_error_code get_tran_resp(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);
M_sql_error_code list_tran_resp(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);

/* ---- u_ttid mapping, stored update and void --------------------------------- */

// Sorts "ttid" and "u_ttid" of the request: 0 nothing to map, 1 a
// passthrough that keeps the server's ttid, 2 go on with the u_ttid, 3 go
// on with the server's ttid.
int map_ttid_normalise(u_txn_st *txn);
// The request rewrites of the mapping: an update or a reversal of an
// uploaded transaction goes to the payment server (passthrough); an edit or
// a reversal of a local one becomes a stored update or void. The local ones
// answer whether they applied.
void map_ttid_update_online(u_txn_st *txn);
void map_ttid_reversal_online(u_txn_st *txn);
bool map_ttid_local_edit(u_txn_st *txn);
bool map_ttid_local_reversal(u_txn_st *txn);
M_sql_error_code validate_ttid(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);
bool             flip_resp_ttid(u_txn_st *txn);
M_sql_error_code store_trans_update(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);
M_sql_error_code store_trans_void(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);

#endif
