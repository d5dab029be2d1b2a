// Password checks: the credentials of a request proved by the payment server
// ("chkpwd") or against the user's stored password hash, leaving the user's
// row id in the transaction.
#include "src/flow/u_flow.hpp"
#include "src/flow/u_flow_sql.hpp"

#include <zorvane/enc_dict.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>

#include <atomic>

using namespace u_flow;

namespace {

enum { BL_FAILED_AUTH = 4 };

// Draws of a new user id before the insert gives up.
constexpr int k_user_id_draws = 16;

// Atomic because the source can be replaced while a database worker is drawing an id from it.
std::atomic<int32_t (*)(M_sql_connpool_t *)> g_id_source{M_sql_gen_32bit_timerand_id};

// Identity, secret and profile of the request's credentials (decrypted
// copies, wiped when freed).
struct creds {
    char *identity = nullptr;
    char *secret   = nullptr;
    char *profile  = nullptr;
    explicit creds(const u_txn_st *txn)
    {
        const bool key = txn->cred_kind != 0;
        // A nonzero cred_kind selects the API key pair, and zero selects username and password.
        // The same cred_kind is stored as "auth_type", so a key id and a username with equal text
        // stay separate users.
        identity       = u_enc_dict_get_direct(txn->credentials, key ? "auth_apikey_id" : "username");
        secret         = u_enc_dict_get_direct(txn->credentials, key ? "auth_apikey_secret" : "password");
        profile        = u_enc_dict_get_direct(txn->credentials, "profile_id");
    }
    creds(const creds &)            = delete;
    creds &operator=(const creds &) = delete;
    ~creds()
    {
        M_free(identity);
        M_free(secret);
        M_free(profile);
    }
    // A missing profile becomes an empty string for both lookup and insert. A NULL would never
    // match the "=" in the lookup, so the user's row would not be found again.
    const char *prof() const { return profile != nullptr ? profile : ""; }
};

// The user's row id; 0 with *rc SUCCESS when there is none.
int32_t find_user(M_sql_trans_t *sql, const u_txn_st *txn, const creds &c, M_sql_error_code *rc)
{
    stmt s("SELECT \"id\" FROM \"user\" WHERE \"username\" = ? AND \"pellornid\" = ? AND \"auth_type\" = ? AND "
           "\"profile_id\" = ?");
    s.text(c.identity).i32(db_pellornid).i32(txn->cred_kind).text(c.prof());
    *rc = s.run(sql);
    // Both an error and an empty result give 0, so callers that must tell them apart test *rc
    // before the id.
    if (M_sql_error_is_error(*rc) || s.rows() == 0)
        return 0;
    return s.i32_at(0, 0);
}

M_sql_error_code touch_user(M_sql_trans_t *sql, int32_t id)
{
    stmt s("UPDATE \"user\" SET \"last_seen_ts\" = ? WHERE \"id\" = ?");
    s.i64(static_cast<int64_t>(M_time())).i32(id);
    return s.run(sql);
}

// Separates three cases: a match returns true, a different stored secret returns false with *have
// set, and no stored secret returns false with *have cleared. The offline check falls back to the
// database hash only in the last case.
bool stored_secret_is(int32_t id, const char *secret, bool *have)
{
    char      *stored = pwd_keystore_get_pwd(static_cast<uint64_t>(id));
    *have             = stored != nullptr;
    const bool same   = stored != nullptr && M_str_eq(stored, secret);
    M_free(stored);
    return same;
}

/* ---- user store (after an online success) ---- */

M_sql_error_code user_store_int(M_sql_trans_t *sql, u_txn_st *txn)
{
    creds            c(txn);
    M_sql_error_code rc;
    int32_t          id = find_user(sql, txn, c, &rc);
    if (M_sql_error_is_error(rc))
        return rc;
    // First success for this combination of identity, "pellornid", kind and profile, so a row is
    // needed before anything can be updated.
    if (id == 0) {
        // A taken id shows as a constraint failure: draw again, a bounded
        // number of times.
        rc = M_SQL_ERROR_QUERY_CONSTRAINT;
        // The preset constraint code lets the first pass run. Success or any other error ends the
        // loop at once. If ids collide on draws 1 and 2 and draw 3 is free, it stops after three
        // passes. Sixteen collisions leave the constraint error in rc, which is reported below.
        for (int i = 0; i < k_user_id_draws && rc == M_SQL_ERROR_QUERY_CONSTRAINT; i++) {
            id = g_id_source.load()(db_conn);
            stmt s("INSERT INTO \"user\" (\"username\", \"id\", \"pellornid\", \"auth_type\", \"profile_id\") VALUES "
                   "(?, ?, ?, ?, ?)");
            s.text(c.identity).i32(id).i32(db_pellornid).i32(txn->cred_kind).text(c.prof());
            rc = s.run(sql);
        }
        if (M_sql_error_is_error(rc)) {
            u_txn_set_result(txn, U_RES_DBFAILURE, "Failed to store userid");
            return rc;
        }
    }
    rc = touch_user(sql, id);
    if (M_sql_error_is_error(rc)) {
        u_txn_set_result(txn, U_RES_DBFAILURE, "Failed to update user last seen time (n)");
        return rc;
    }
    bool have = false;
    // The key store already holds this secret, so generating a new hash and writing it are
    // skipped. Repeated logins with an unchanged password take this path.
    if (stored_secret_is(id, c.secret, &have)) {
        txn->db_user_id = id;
        return M_SQL_ERROR_SUCCESS;
    }
    char *hash = u_pbkdf2_generate(c.secret);
    if (hash == nullptr) {
        u_txn_set_result(txn, U_RES_FAILURE32, "Failed to update generate password hash");
        return M_SQL_ERROR_USER_FAILURE;
    }
    stmt s("UPDATE \"user\" SET \"password_hash\" = ? WHERE \"id\" = ?");
    s.text(hash).i32(id);
    M_free(hash);
    rc = s.run(sql);
    if (M_sql_error_is_error(rc)) {
        u_txn_set_result(txn, U_RES_DBFAILURE, "Failed to update user authentication");
        return rc;
    }
    // Set only after the hash update succeeded, so a failed update does not put the new secret in
    // the key store.
    pwd_keystore_set(static_cast<uint64_t>(id), c.secret);
    txn->db_user_id = id;
    return M_SQL_ERROR_SUCCESS;
}

M_sql_error_code user_store(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    const M_sql_error_code rc = user_store_int(sql, T(arg));
    if (M_sql_error_is_error(rc))
        set_error(err, err_len, "Failed to store userid");
    return rc;
}

/* ---- user check (offline) ---- */

M_sql_error_code auth_failed(u_txn_st *txn, const char *text, bool standin_failure)
{
    u_txn_set_result(txn, U_RES_FAILURE32, "%s", text);
    // Set when no comparison was possible, because the user or the hash could not be found. A
    // secret that was compared and differed does not set it.
    if (standin_failure)
        u_txn_set_standin_initalize_failure(txn);
    return M_SQL_ERROR_USER_FAILURE;
}

M_sql_error_code user_check_int(M_sql_trans_t *sql, u_txn_st *txn)
{
    // Starts as "yes" so that every early return counts as a failure in check_post. Only the two
    // success paths change it to "no". It must be written here, in the worker, because "DB Query"
    // resets user_data just before dispatching the work.
    M_hash_dict_insert(txn->user_data, "fail", "yes");
    creds            c(txn);
    M_sql_error_code rc;
    const int32_t    id = find_user(sql, txn, c, &rc);
    if (M_sql_error_is_error(rc))
        return rc;
    if (id == 0)
        return auth_failed(txn, "AUTHENTICATION FAILED: Offline user validation failed", true);
    rc = touch_user(sql, id);
    if (M_sql_error_is_error(rc)) {
        u_txn_set_result(txn, U_RES_DBFAILURE, "Failed to update user last seen time (f)");
        return rc;
    }
    bool have = false;
    if (stored_secret_is(id, c.secret, &have)) {
        txn->db_user_id = id;
        M_hash_dict_insert(txn->user_data, "fail", "no");
        return M_SQL_ERROR_SUCCESS;
    }
    // A stored secret that differs settles the matter, and the database hash is not consulted.
    if (have)
        return auth_failed(txn, "AUTHENTICATION FAILED", false);

    stmt s("SELECT \"password_hash\" FROM \"user\" WHERE \"id\" = ?");
    s.i32(id);
    rc               = s.run(sql);
    const char *hash = !M_sql_error_is_error(rc) && s.rows() > 0 ? s.text_at(0, 0) : nullptr;
    // A query error, a missing row and an empty hash all end here as one failure.
    if (!non_empty(hash))
        return auth_failed(txn, "Failed to retrieve password hash", true);
    if (!u_pbkdf2_verify(c.secret, hash))
        return auth_failed(txn, "AUTHENTICATION FAILED", false);
    // Keeps the proven secret so that the next check can match it directly, without verifying the
    // hash again.
    pwd_keystore_set(static_cast<uint64_t>(id), c.secret);
    txn->db_user_id = id;
    M_hash_dict_insert(txn->user_data, "fail", "no");
    return M_SQL_ERROR_SUCCESS;
}

M_sql_error_code user_check(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    const M_sql_error_code rc = user_check_int(sql, T(arg));
    if (M_sql_error_is_error(rc))
        set_error(err, err_len, "Failed to validate user");
    return rc;
}

// A refused password: the user's stored secret is forgotten, so that no
// offline check takes it from the store.
bool forget_secret(u_txn_st *txn)
{
    creds            c(txn);
    M_sql_error_code rc;
    // Work run through db_func is given no transaction, hence the nullptr. A failed lookup yields
    // id 0 and removes nothing.
    const int32_t    id = find_user(nullptr, txn, c, &rc);
    if (id != 0)
        pwd_keystore_remove(static_cast<uint64_t>(id));
    return true;
}

/* ---- "Check password - Online" ---- */

status_t online_request(void *data, uint64_t *)
{
    M_hash_dict_insert(T(data)->server_request, "action", "chkpwd");
    return NEXT;
}

status_t online_answer(void *data, uint64_t *next)
{
    u_txn_st   *txn  = T(data);
    const char *code = M_hash_dict_get_direct(txn->server_response, "code");
    if (M_str_caseeq(code, "auth"))
        return NEXT;
    u_txn_set_result(txn, u_pellorn_get_pellorn_error_type(txn), "%s",
                     u_flow_server_verbiage(txn, "Could not validate user"));
    // Leaves before the failed login is recorded, so this class of answer neither counts against
    // the user nor removes the stored secret.
    if (txn->server_class == 5)
        return ERROR;
    u_bl_record_event(txn, BL_FAILED_AUTH);
    const char *ms = M_hash_dict_get_direct(txn->server_response, "msoft_code");
    // Only these two refusals jump to step 5, where the stored secret is removed. Other refusals
    // end in an error with the secret kept.
    if (M_str_caseeq(ms, "ACCT_AUTHFAILED") || M_str_caseeq(ms, "ACCT_TOOMANYATTEMPTS")) {
        *next = 5;
        return NEXT;
    }
    return ERROR;
}

bool store_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = user_store;
    return true;
}

// The store is the last step of a success.
status_t store_post(void *, status_t sub, uint64_t *) { return sub; }

bool forget_pre(void *data, status_t *status, uint64_t *)
{
    // Stops before "DB Query" starts, since that machine would replace the server's refusal with
    // its own "Bad connection" result.
    if (db_conn == nullptr) {
        *status = ERROR;
        return false;
    }
    T(data)->db_func = forget_secret;
    return true;
}

// Always an error, however the removal went: the password was refused, and a completed cleanup
// must not turn that into a success.
status_t forget_post(void *, status_t, uint64_t *) { return ERROR; }

/* ---- "Check password - Offline" ---- */

bool check_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = user_check;
    return true;
}

status_t check_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Tested before the sub-machine's status, so a refused password is recorded as a failed login.
    // If the check passed but the database work still failed, "fail" is "no" and that status is
    // returned below.
    if (M_str_istrue(M_hash_dict_get_direct(txn->user_data, "fail"))) {
        u_bl_record_event(txn, BL_FAILED_AUTH);
        return ERROR;
    }
    return sub == DONE ? NEXT : sub;
}

/* ---- the two orders ---- */

status_t online_first_post(void *data, status_t sub, uint64_t *next)
{
    // Where a connection failure is allowed, step 2 decides by the offline check. Otherwise the
    // online outcome stands.
    if (u_pellorn_allow_connfail(T(data))) {
        *next = 2;
        return NEXT;
    }
    return sub == DONE ? DONE : sub;
}

status_t offline_first_post(void *data, status_t sub, uint64_t *next)
{
    (void)data;
    // An offline success ends the machine without contacting the server. Any other outcome,
    // including an unknown user or a database error, moves on to the online check.
    if (sub == DONE)
        return DONE;
    *next = 2;
    return NEXT;
}

} // namespace

void u_flow_user_id_source_set(int32_t (*source)(M_sql_connpool_t *pool))
{
    // Passing null restores the default source.
    g_id_source.store(source != nullptr ? source : M_sql_gen_32bit_timerand_id);
}

M_state_machine_t *u_create_state_machine_chkpwd_online()
{
    M_state_machine_t *m = u_flow_create(0, "Check password - Online");
    u_flow_state(m, 1, 0, "Checking password with the Payment Server", online_request);
    u_flow_sub(m, 2, 0, "Checking password with the Payment Server", u_create_state_machine_pellorn());
    u_flow_state(m, 3, 0, "Validating the Payment Server password response", online_answer);
    // store_post hands back DONE on success, which ends the machine here. Step 5 is therefore
    // reached only by the jump in online_answer, and a step added between them would not run after
    // a successful store.
    u_flow_sub(m, 4, 0, "Updating password success", u_create_state_machine_db_query(), store_pre, store_post);
    u_flow_sub(m, 5, 0, "Forgetting the refused password", u_create_state_machine_db_query(), forget_pre,
               forget_post);
    return m;
}

M_state_machine_t *u_create_state_machine_chkpwd_offline()
{
    M_state_machine_t *m = u_flow_create(0, "Check password - Offline");
    u_flow_sub(m, 1, 0, "Checking stored password", u_create_state_machine_db_query(), check_pre, check_post);
    return m;
}

M_state_machine_t *u_create_state_machine_chkpwd()
{
    M_state_machine_t *m = u_flow_create(0, "Check password");
    // Online first, with step 2 as the fallback chosen by online_first_post.
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_online(), nullptr, online_first_post);
    u_flow_sub(m, 2, 0, "Checking password", u_create_state_machine_chkpwd_offline());
    return m;
}

M_state_machine_t *u_create_state_machine_chkpwd_reverse()
{
    M_state_machine_t *m = u_flow_create(0, "Check password");
    // The opposite order: the local check comes first, and an online success in step 2 also stores
    // the user and hash, so a later offline check can succeed.
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_offline(), nullptr, offline_first_post);
    u_flow_sub(m, 2, 0, "Checking password", u_create_state_machine_chkpwd_online());
    return m;
}
