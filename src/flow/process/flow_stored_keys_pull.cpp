// "Stored Keys - Pull": the merchant's standin encryption key (an RSA public
// key) kept fresh in the "stored_keys" table.
#include "src/flow/u_flow.hpp"
#include "src/flow/u_flow_sql.hpp"

#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

using namespace u_flow;

namespace {

// The same number as SET_STANDIN_ENABLED in flow_tabs.cpp.
enum { SETTING_STANDIN_ENABLED = 70 };

// Whether the text is a PEM RSA public key, the only kind stored data can be
// encrypted with.
bool is_rsa_public_key(const char *pem)
{
    // A length of -1 makes OpenSSL read up to the NUL. The BIO works on the caller's buffer in
    // place, so pem must stay alive until BIO_free.
    BIO *bio = BIO_new_mem_buf(pem, -1);
    if (bio == nullptr)
        return false;
    EVP_PKEY  *pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    // Text that does not parse leaves pkey null and gives false; a valid key of another kind, such
    // as EC, fails on the id.
    const bool ok   = pkey != nullptr && EVP_PKEY_base_id(pkey) == EVP_PKEY_RSA;
    EVP_PKEY_free(pkey);
    BIO_free(bio);
    return ok;
}

bool due_check(u_txn_st *txn)
{
    // Due until shown otherwise: a failed query, a missing row or a passed time leaves "true" in
    // place. The comparison is strict: with next_pull_ts 1000, a check at 999 is not due and one
    // at 1000 is.
    M_hash_dict_insert(txn->user_data, "expired", "true");
    stmt s("SELECT \"next_pull_ts\" FROM \"stored_keys\" WHERE \"userid\" = ?");
    s.i32(txn->db_user_id);
    if (!M_sql_error_is_error(s.run(nullptr)) && s.rows() > 0 &&
        static_cast<int64_t>(M_time()) < s.i64_at(0, 0))
        M_hash_dict_insert(txn->user_data, "expired", "false");
    return true;
}

M_sql_error_code key_store(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st *txn = T(arg);
    stmt      sel("SELECT \"userid\" FROM \"stored_keys\" WHERE \"userid\" = ?");
    sel.i32(txn->db_user_id);
    M_sql_error_code rc = sel.run(sql);
    if (M_sql_error_is_error(rc)) {
        u_txn_set_result(txn, U_RES_DBFAILURE, "Failed to determine merchant encryption key");
        return rc;
    }
    // Both statements take the same five values in the same order, "userid" last, so one chain of
    // binds serves either. A column added to one must go into the other at the same position.
    stmt w(sel.rows() > 0 ? "UPDATE \"stored_keys\" SET \"pubkey\" = ?, \"pubkeyid\" = ?, \"pubkey_type\" = ?, "
                            "\"next_pull_ts\" = ? WHERE \"userid\" = ?"
                          : "INSERT INTO \"stored_keys\" (\"pubkey\", \"pubkeyid\", \"pubkey_type\", \"next_pull_ts\", "
                            "\"userid\") VALUES (?, ?, ?, ?, ?)");
    // The next pull is drawn between 10 days (864000 seconds) and 12 days (1036800), so merchants
    // that fetched together drift apart.
    w.text(M_hash_dict_get_direct(txn->db_request, "pubkey"))
        .text(M_hash_dict_get_direct(txn->db_request, "pubkeyid"))
        .text(M_hash_dict_get_direct(txn->db_request, "pubkey_type"))
        .i64(u_gen_rand_time(864000, 1036800))
        .i32(txn->db_user_id);
    rc = w.run(sql);
    if (M_sql_error_is_error(rc)) {
        u_txn_set_result(txn, U_RES_DBFAILURE, "Failed to store merchant encryption key");
        set_error(err, err_len, "Failed to store merchant encryption key");
    }
    return rc;
}

bool failure_log(u_txn_st *txn)
{
    // A device load skips due_check, so on that path "expired" is first set here.
    M_hash_dict_insert(txn->user_data, "expired", "true");
    stmt s("SELECT COUNT(*) FROM \"stored_keys\" WHERE \"userid\" = ?");
    s.i32(txn->db_user_id);
    const bool none = M_sql_error_is_error(s.run(nullptr)) || s.rows() == 0 || s.i64_at(0, 0) == 0;
    u_flow_log(txn, U_LOG_WARN, "Failed to update standin encryption key: %s",
               none ? "Transactions cannot be stored because no key on file" : "Not rotated");
    return true;
}

bool check_pre(void *data, status_t *status, uint64_t *next)
{
    u_txn_st *txn = T(data);
    char     *v   = u_settings_get_value(SETTING_STANDIN_ENABLED);
    const bool standin = M_str_istrue(v);
    M_free(v);
    // With standin off, a tab or a request with U_FLAG_DENYLISTQUEUE still needs the key; other
    // actions end here without a query.
    if (!standin && txn->action != u_act::TAB && !(txn->flags & U_FLAG_DENYLISTQUEUE)) {
        *status = DONE;
        return false;
    }
    // A device load asks for the key whatever its age, so it goes straight to state 2.
    if (txn->action == u_act::DEVICELOAD) {
        *status = NEXT;
        *next   = 2;
        return false;
    }
    txn->db_func = due_check;
    return true;
}

status_t check_post(void *data, status_t sub, uint64_t *)
{
    if (sub != DONE)
        return sub;
    return M_str_istrue(M_hash_dict_get_direct(T(data)->user_data, "expired")) ? NEXT : DONE;
}

status_t ask(void *data, uint64_t *)
{
    M_hash_dict_t *r = T(data)->server_request;
    M_hash_dict_insert(r, "action", "admin");
    M_hash_dict_insert(r, "admin", "lumifrayteprovision");
    M_hash_dict_insert(r, "lumifrayteprovision", "standinkey");
    M_hash_dict_insert(r, "keytype", "rsa-aes");
    return NEXT;
}

// Sorts the server's answer three ways. A usable key goes to key_store through db_request; an
// unreachable server with a transaction eligible for storing goes to the fatal state 6; other
// failures go to state 5, which logs and ends with DONE.
bool key_pre(void *data, status_t *status, uint64_t *next)
{
    u_txn_st   *txn = T(data);
    const char *key = M_hash_dict_get_direct(txn->server_response, "key");
    const char *id  = M_hash_dict_get_direct(txn->server_response, "id");
    // A key that is no RSA public key is never stored: the old one stays.
    if (txn->server_class == 1 && non_empty(key) && non_empty(id) && is_rsa_public_key(key)) {
        M_hash_dict_insert(txn->db_request, "pubkey", key);
        M_hash_dict_insert(txn->db_request, "pubkeyid", id);
        M_hash_dict_insert(txn->db_request, "pubkey_type", "rsa-aes");
        txn->db_trans_func = key_store;
        return true;
    }
    *status = NEXT;
    *next   = (txn->srv_unreachable && u_txn_store_eligible_uaction(txn) && u_txn_store_eligible_action(txn)) ? 6 : 5;
    return false;
}

status_t key_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    // A key that arrived but could not be written also marks the standin setup as failed.
    if (sub == DONE)
        u_flow_log(txn, U_LOG_INFO, "Rotated user's standin encryption key");
    else
        u_txn_set_standin_initalize_failure(txn);
    return sub;
}

bool log_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_func = failure_log;
    return true;
}

// DONE even when the count failed: a missed rotation does not fail the request, and ending here
// keeps the flow from running on into state 6.
status_t log_post(void *, status_t, uint64_t *) { return DONE; }

status_t fatal_post(void *data, status_t, uint64_t *)
{
    u_txn_st *txn = T(data);
    u_txn_set_result(txn, U_RES_TRY_AGAIN, "System is offline and offline transaction key is not available");
    u_txn_set_standin_initalize_failure(txn);
    return ERROR;
}

} // namespace

// States 1 to 4 run in order when a pull is due: check the age, fill the request, send it, store
// the key. States 5 and 6 are entered by jumps from key_pre, so the numbers there must follow the
// ids here.
M_state_machine_t *u_create_state_machine_stored_keys_pull()
{
    M_state_machine_t *m = u_flow_create(0, "Stored Keys - Pull");
    u_flow_sub(m, 1, 0, "Checking merchant offline key status", u_create_state_machine_db_query(), check_pre,
               check_post);
    u_flow_state(m, 2, 0, "Requesting merchant offline keys", ask);
    u_flow_sub(m, 3, 0, "Sending request to the Payment Server", u_create_state_machine_pellorn());
    u_flow_sub(m, 4, 0, "Processing merchant offline keys", u_create_state_machine_db_query(), key_pre, key_post);
    u_flow_sub(m, 5, 0, "Evaluating key request failure response", u_create_state_machine_db_query(), log_pre,
               log_post);
    u_flow_sub(m, 6, 0, "Evaluating key request failure response - Fatal", u_create_state_machine_db_query(),
               log_pre, fatal_post);
    return m;
}
