// Stored-transaction upload: the database work of a run (eligible users,
// taking one record under the upload lock, keeping a final answer and
// deleting the record in the same SQL transaction, counting processor
// retries, unlocking) and the classification of the payment server's
// answers.
#include "flow_stored.hpp"

#include "src/u_flows.hpp"
#include "src/misc/u_common_int.hpp"
#include "src/u_stored_sql_int.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <cinttypes>
#include <initializer_list>

namespace {

using zorvane::stored::owned;
using zorvane::stored::Stmt;

// Seconds for which a stamp in last_send_ts keeps a record out of upload_pull. A run that stops
// before upload_unlock leaves its stamp in place, and the record can be taken again once that
// stamp is older than this.
constexpr int64_t LOCK_S              = 600;
constexpr int32_t SET_MAX_PROC_RETRY  = 78;
// Stands in when the setting is empty or does not parse as a base-10 integer.
constexpr int64_t DEFAULT_PROC_RETRY  = 20;

u_uptxn_st *U(void *p) { return static_cast<u_uptxn_st *>(p); }

// The message is formatted here and handed on as a "%s" argument, so a percent sign inside a user
// name or a server value is not read as a format a second time. Text beyond 1023 bytes is cut.
void log_up(const u_uptxn_st *up, uint32_t tags, const char *fmt, ...) M_PRINTF(3, 4);
void log_up(const u_uptxn_st *up, uint32_t tags, const char *fmt, ...)
{
    char    buf[1024];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    u_logging_log(tags, up->logid, U_LOGID_TRAN, "%s", buf);
}

bool list_has(const M_list_u64 *l, uint64_t v)
{
    return M_list_u64_index_of(l, v, nullptr);
}

// The name the logs and the server know the record's user by.
const char *user_name(const u_uptxn_st *up)
{
    const char *n = M_hash_dict_get_direct(up->request_data, "username");
    if (n == nullptr)
        n = M_hash_dict_get_direct(up->request_data, "auth_apikey_id");
    // Fallback for request data that holds neither login key: the id-to-name map that
    // upload_eligible_users filled at the start of the run.
    if (n == nullptr)
        n = M_hash_u64str_get_direct(up->user_names, static_cast<uint64_t>(up->user_id));
    return n != nullptr ? n : "";
}

// A missing key, or no response at all, reads as an empty string, so upload_classify can compare
// the codes without null checks.
const char *answer(const u_uptxn_st *up, const char *key)
{
    const char *v = up->server_response != nullptr ? M_hash_dict_get_direct(up->server_response, key) : nullptr;
    return v != nullptr ? v : "";
}

// Drops the user from eligible_users, which upload_pull consults for each record it takes, so the
// user's other records wait for a later run. The database is not touched here; the record's lock
// is released separately by upload_unlock.
void exclude_user(u_uptxn_st *up)
{
    M_list_u64_remove_val(up->eligible_users, static_cast<uint64_t>(up->user_id), M_LIST_U64_MATCH_ALL);
    const u_upload_rec *rec = u_upload_rec_get(up);
    log_up(up, U_LOG_INFO, "Stored transaction upload excluding user '%s': upload failed: U%" PRId64 ": will retry later",
           user_name(up), rec->u_ttid);
}

// Reads the setting each time it is called. A result of 0 means no limit to upload_classify.
int64_t max_proc_retry()
{
    owned   v(u_settings_get_value(SET_MAX_PROC_RETRY));
    int64_t n = DEFAULT_PROC_RETRY;
    // The parser was given the address of n and may have written to it before failing, so the
    // default is put back.
    if (!M_str_isempty(v.p) && M_str_to_int64_ex(v.p, M_str_len(v.p), 10, &n, nullptr) != M_STR_INT_SUCCESS)
        n = DEFAULT_PROC_RETRY;
    return n;
}

} // namespace

// The record's data hangs off the upload object and is made zero-filled on first use. Its kept
// flag is therefore false until classify in the run's state machine sets it.
u_upload_rec *u_upload_rec_get(u_uptxn_st *up)
{
    if (up->stored == nullptr)
        up->stored = M_malloc_zero(sizeof(u_upload_rec));
    return static_cast<u_upload_rec *>(up->stored);
}

// Users qualify when they have stored records under this pellornid and a password or secret in the
// keystore. Returning M_SQL_ERROR_USER_FAILURE for an empty result is how the run is stopped:
// db_runner records it as a failure and db_wait turns that into ERROR.
M_sql_error_code upload_eligible_users(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    (void)err;
    (void)err_len;
    u_uptxn_st *up = U(arg);
    Stmt        st("SELECT DISTINCT m.\"userid\", u.\"auth_type\", u.\"username\" FROM \"stored_trans_meta\" m JOIN "
                   "\"user\" u ON u.\"id\" = m.\"userid\" WHERE u.\"pellornid\" = ? ORDER BY m.\"userid\"");
    st.i32(db_pellornid);
    const M_sql_error_code rc = st.run(sql);
    if (M_sql_error_is_error(rc))
        return rc;
    if (st.rows() == 0) {
        log_up(up, U_LOG_INFO, "Stored transaction upload has no stored transactions");
        return M_SQL_ERROR_USER_FAILURE;
    }
    M_buf_t *users    = M_buf_create();
    M_buf_t *keys     = M_buf_create();
    M_buf_t *no_users = M_buf_create();
    M_buf_t *no_keys  = M_buf_create();
    M_list_u64_destroy(up->eligible_users);
    // The list is replaced, not appended to, so entries from an earlier call do not survive.
    up->eligible_users = M_list_u64_create(M_LIST_U64_NONE);
    // Builds a comma-separated list, so the names ann and bob become "ann,bob".
    auto add = [](M_buf_t *b, const char *name) {
        if (M_buf_len(b) > 0)
            M_buf_add_byte(b, ',');
        M_buf_add_str(b, name);
    };
    st.each([&](size_t r) {
        const auto  id     = static_cast<uint64_t>(st.num(r, 0));
        const bool  apikey = st.num(r, 1) != 0;
        const char *name   = st.text(r, 2);
        // Names are kept for users without a password too, before the keystore check decides who
        // is eligible.
        M_hash_u64str_insert(up->user_names, id, name);
        add(apikey ? keys : users, name);
        if (pwd_keystore_has_pwd(id))
            M_list_u64_insert(up->eligible_users, id);
        else
            add(apikey ? no_keys : no_users, name);
    });
    const struct {
        M_buf_t    *buf;
        const char *text;
    } lines[] = {{users, "Stored transaction upload found users: "},
                 {keys, "Stored transaction upload found API key IDs: "},
                 {no_users, "Stored transaction upload excluding users without password: "},
                 {no_keys, "Stored transaction upload excluding API key IDs without secret: "}};
    // Each buffer is used up on either path: M_buf_finish_str turns it into a string that is freed
    // here, and an empty one is cancelled, which also leaves its log line out.
    for (const auto &l : lines) {
        if (M_buf_len(l.buf) > 0) {
            char *fmt_arg = M_buf_finish_str(l.buf, nullptr);
            log_up(up, U_LOG_INFO, "%s%s", l.text, fmt_arg);
            M_free(fmt_arg);
        } else {
            M_buf_cancel(l.buf);
        }
    }
    return M_SQL_ERROR_SUCCESS;
}

// Takes one record: narrows the eligible users to those still in the user table, picks the oldest
// unlocked record of one of them, loads its fields into request_data and stamps the lock. Finding
// nothing returns M_SQL_ERROR_USER_FAILURE, which is the ordinary end of a run.
M_sql_error_code upload_pull(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    (void)err;
    (void)err_len;
    u_uptxn_st *up = U(arg);

    // The user table is read again for each record, so a user deleted after the run began is no
    // longer picked.
    Stmt srv("SELECT \"id\" FROM \"user\" WHERE \"pellornid\" = ?");
    srv.i32(db_pellornid);
    M_sql_error_code rc = srv.run(sql);
    if (M_sql_error_is_error(rc))
        return rc;
    M_list_u64 *users = M_list_u64_create(M_LIST_U64_NONE);
    srv.each([&](size_t r) {
        const auto id = static_cast<uint64_t>(srv.num(r, 0));
        if (list_has(up->eligible_users, id) && !list_has(users, id))
            M_list_u64_insert(users, id);
    });
    if (M_list_u64_len(users) == 0) {
        M_list_u64_destroy(users);
        log_up(up, U_LOG_INFO, "Stored transaction upload has no eligible transactions");
        return M_SQL_ERROR_USER_FAILURE;
    }

    // One clock reading serves both the cutoff and the new stamp. With now at 10000 the cutoff is
    // 9400: a stamp of 9399 is free, 9400 is still locked, and the 0 written by upload_unlock is
    // free at once.
    const int64_t now = u_stored_now_s();
    Stmt          sel("SELECT \"u_ttid\", \"userid\", \"stored_ts\", \"type\", \"proc_retry_cnt\" FROM "
                      "\"stored_trans_meta\" WHERE \"last_send_ts\" < ? AND \"type\" <> 2 ORDER BY \"stored_ts\", "
                      "\"u_ttid\"");
    sel.i64(now - LOCK_S);
    rc = sel.run(sql);
    if (M_sql_error_is_error(rc)) {
        M_list_u64_destroy(users);
        return rc;
    }
    u_upload_rec *rec   = u_upload_rec_get(up);
    bool          found = false;
    sel.each([&](size_t r) {
        // The callback sees every row, so this makes the rows after the first match pass by. Given
        // the sort order, the match is the oldest record, with ties going to the lower u_ttid.
        if (found)
            return;
        const int64_t id = sel.num(r, 0);
        // The done_users test is needed because upload_unlock sets the stamp to 0. Without it, a
        // released record whose user is still eligible would be picked again at once, and the run
        // would loop on it.
        if (!list_has(users, static_cast<uint64_t>(sel.num(r, 1))) || list_has(up->done_users, static_cast<uint64_t>(id)))
            return;
        found               = true;
        rec->u_ttid         = id;
        up->user_id         = static_cast<int32_t>(sel.num(r, 1));
        rec->stored_ts      = sel.num(r, 2);
        rec->type           = sel.num(r, 3);
        rec->proc_retry_cnt = sel.num(r, 4);
    });
    M_list_u64_destroy(users);
    if (!found) {
        log_up(up, U_LOG_INFO, "Stored transaction upload has no remaining eligible transactions to send");
        return M_SQL_ERROR_USER_FAILURE;
    }
    // done_users holds the stored ids taken in this run.
    M_list_u64_insert(up->done_users, static_cast<uint64_t>(rec->u_ttid));

    Stmt rows("SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    rows.i64(rec->u_ttid).i32(up->user_id);
    rc = rows.run(sql);
    if (M_sql_error_is_error(rc))
        return rc;
    rows.each([&](size_t r) {
        const char *k = rows.text(r, 0);
        const char *v = rows.text(r, 1);
        // Must come before the filter below, which drops this key along with the other u_ keys.
        // send_one reads the copy in rec->proc.
        if (M_str_caseeq(k, "u_proc"))
            M_str_cpy(rec->proc, sizeof(rec->proc), v);
        // Receipt fields and u_ fields are not sent, apart from rcpt_user_notes and u_version.
        // Keys are matched without regard to case.
        if ((M_str_caseeq_start(k, "rcpt_") && !M_str_caseeq(k, "rcpt_user_notes")) ||
            (M_str_caseeq_start(k, "u_") && !M_str_caseeq(k, "u_version")) || M_str_isempty(k))
            return;
        M_hash_dict_insert(up->request_data, k, v);
    });
    char ts[32];
    M_snprintf(ts, sizeof(ts), "%" PRId64, rec->stored_ts);
    // The time the record was stored goes to the server under a key that depends on the record's
    // type.
    M_hash_dict_insert(up->request_data, rec->type == 1 ? "standin_auth_ts" : "stored_ts", ts);

    Stmt who("SELECT \"auth_type\", \"username\" FROM \"user\" WHERE \"id\" = ? AND \"pellornid\" = ?");
    who.i32(up->user_id).i32(db_pellornid);
    rc = who.run(sql);
    if (M_sql_error_is_error(rc))
        return rc;
    if (who.rows() > 0) {
        up->cred_kind = who.num(0, 0) == 0 ? 0 : 1;
        // Exactly one of the two login keys is added, by auth_type. send_one, user_name and
        // upload_request_fields later tell a user from an API key by which key is present.
        M_hash_dict_insert(up->request_data, who.num(0, 0) == 0 ? "username" : "auth_apikey_id", who.text(0, 1));
    }

    // The lock is stamped in the same SQL transaction that chose the record. If this update fails,
    // the error ends the run before anything is sent.
    Stmt lock("UPDATE \"stored_trans_meta\" SET \"last_send_ts\" = ? WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    lock.i64(now).i64(rec->u_ttid).i32(up->user_id);
    rc = lock.run(sql);
    if (M_sql_error_is_error(rc))
        return rc;
    log_up(up, U_LOG_INFO, "Stored transaction upload found eligible transaction for user %s: U%llu", user_name(up),
           static_cast<unsigned long long>(rec->u_ttid));
    return M_SQL_ERROR_SUCCESS;
}

// Builds the fields to send as a separate dictionary, so the password or secret does not end up in
// request_data. The caller destroys the result, as send_one does.
M_hash_dict_t *upload_request_fields(u_uptxn_st *up)
{
    M_hash_dict_t      *d = M_hash_dict_create(32, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_enum_t *e = nullptr;
    const char         *k = nullptr;
    const char         *v = nullptr;
    M_hash_dict_enumerate(up->request_data, &e);
    while (M_hash_dict_enumerate_next(up->request_data, e, &k, &v))
        M_hash_dict_insert(d, k, v);
    M_hash_dict_enumerate_free(e);
    M_hash_dict_insert(d, "timeout", "30");
    owned secret(pwd_keystore_get_pwd(static_cast<uint64_t>(up->user_id)));
    if (secret.p != nullptr) {
        // The key for the secret follows the login key that upload_pull put into request_data.
        M_hash_dict_insert(d, M_hash_dict_get(up->request_data, "username", nullptr) ? "password" : "auth_apikey_secret",
                           secret.p);
        // Clears the fetched copy once it has been put into the fields.
        zorvane::misc::wipe(secret.p, M_str_len(secret.p));
    }
    const u_upload_rec *rec = u_upload_rec_get(up);
    if (rec->type == 1)
        M_hash_dict_insert(d, "standin", "yes");
    if (rec->type == 4) {
        M_hash_dict_insert(d, "queued", "yes");
        M_hash_dict_insert(d, "carddenylist_decline", "yes");
    }
    return d;
}

// Turns the answer into one of three courses: store it and delete the record, count a processor
// retry and release the record, or just release it. Excluding the user happens here as a side
// effect, while the database work is left to the caller.
u_upload_outcome upload_classify(u_uptxn_st *up)
{
    u_upload_outcome    out{};
    const u_upload_rec *rec = u_upload_rec_get(up);
    // Class 5 is set by upload_conn_cb when the send brought an error or a timeout, so there are
    // no codes to look at. after_one ends the run on the same class once the record is unlocked.
    if (up->server_class == 5) {
        exclude_user(up);
        out.exclude_user = true;
        out.end_run      = true;
        return out;
    }
    const char *code  = answer(up, "code");
    const char *msoft = answer(up, "msoft_code");
    const char *phard = answer(up, "phard_code");
    bool        final = true;
    bool        later = false;
    // A duplicate means the server already has the transaction, so the remaining codes are skipped
    // and the answer is kept.
    if (!M_str_caseeq(code, "DUPL")) {
        // Only a first opinion: the msoft_code tests below can set or clear it.
        later = M_str_caseeq(code, "TIMEOUT") || M_str_caseeq(code, "RETRY");
        if (!M_str_caseeq(msoft, "INT_SUCCESS")) {
            if (M_str_caseeq(msoft, "AUTHFAILED") ||
                (M_str_caseeq_start(msoft, "ACCT_") && !M_str_caseeq(msoft, "ACCT_INVALIDTRANS") &&
                 !M_str_caseeq(msoft, "ACCT_TRANSNOTALLOWED"))) {
                // The credentials or account were refused, so the stored password is dropped.
                // Later runs then leave this user out in upload_eligible_users until there is a
                // password again.
                pwd_keystore_remove(static_cast<uint64_t>(up->user_id));
                later = true;
            } else if ((M_str_caseeq_start(msoft, "DATA_") && !M_str_caseeq(msoft, "DATA_AMOUNT")) ||
                       M_str_caseeq_start(msoft, "FRAUDAUTODENY") || M_str_caseeq_start(msoft, "SNF")) {
                // Sending the same data again would not change these answers, so they are final
                // even when the code was RETRY or TIMEOUT.
                final = true;
                later = false;
            } else {
                // Reached by codes outside the groups above, by the exceptions such as DATA_AMOUNT
                // and ACCT_INVALIDTRANS, and by a CSV or raw answer, whose codes read as empty.
                // The record is not stored, and this branch alone does not exclude the user.
                log_up(up, U_LOG_WARN,
                       "Stored transaction upload failed: user '%s' for U%" PRId64
                       ": Payment Server msoft_code '%s' - manual intervention required",
                       user_name(up), rec->u_ttid, msoft);
                final = false;
            }
        }
        // Tested before the retry limit, so these answers release the record without adding to
        // proc_retry_cnt.
        if (M_str_caseeq(phard, "NOREPLY") || M_str_caseeq(phard, "SYSTEM_ERROR")) {
            exclude_user(up);
            out.exclude_user = true;
            return out;
        }
        bool go_final = false;
        if (M_str_caseeq(phard, "RETRY")) {
            const int64_t limit = max_proc_retry();
            // With a limit of 20, a count of 19 still releases the record and raises the count to
            // 20; at the next RETRY, 20 < 20 is false and the limit is reached.
            if (limit == 0 || rec->proc_retry_cnt < limit) {
                exclude_user(up);
                out.exclude_user = true;
                out.count_retry  = true;
                return out;
            }
            log_up(up, U_LOG_INFO,
                   "Stored transaction upload exeedes maximum allowed processor retries: U%" PRId64 ": will not retry",
                   rec->u_ttid);
            // Keeps the test below from releasing the record when the code was RETRY as well,
            // which would have set later.
            go_final = true;
        }
        if (!go_final && later) {
            exclude_user(up);
            out.exclude_user = true;
            return out;
        }
    }
    if (final) {
        const char *ttid = answer(up, "ttid");
        log_up(up, U_LOG_INFO, "Stored transaction upload u_ttid (U%" PRId64 ") mapped to ttid (%s)", rec->u_ttid,
               M_str_isempty(ttid) ? "N/A" : ttid);
        out.store = true;
    } else {
        log_up(up, U_LOG_INFO, "Stored transaction upload failed: U%" PRId64 ": will retry later", rec->u_ttid);
    }
    return out;
}

// Writes the response rows, copies over the record's own fields, then deletes the record. An error
// from a statement is returned at once, so the deletes are not reached unless the answer was
// written.
M_sql_error_code upload_store_answer(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    (void)err;
    (void)err_len;
    u_uptxn_st         *up     = U(arg);
    const u_upload_rec *rec    = u_upload_rec_get(up);
    const int32_t       userid = up->user_id;
    const int64_t       now    = u_stored_now_s();
    int64_t             ttid   = -1;
    const char         *t      = answer(up, "ttid");
    // A missing or unreadable ttid is stored as -1; the reset also covers a value the parser may
    // have left behind on failure.
    if (M_str_isempty(t) || M_str_to_int64_ex(t, M_str_len(t), 10, &ttid, nullptr) != M_STR_INT_SUCCESS)
        ttid = -1;

    Stmt meta("INSERT INTO \"stored_response_meta\" (\"u_ttid\", \"ttid\", \"userid\", \"stored_ts\") VALUES (?, ?, ?, ?)");
    meta.i64(rec->u_ttid).i64(ttid).i32(userid).i64(now);
    M_sql_error_code rc = meta.run(sql);
    if (M_sql_error_is_error(rc))
        return rc;

    Stmt rsp("INSERT INTO \"stored_response\" (\"u_ttid\", \"userid\", \"key\", \"val\", \"type\") VALUES (?, ?, ?, ?, ?)");
    size_t nrows = 0;
    // Each call binds one more row to the same INSERT, which is run once below. Type 2 marks the
    // server's fields and type 1 the record's own, so the same key can appear under both.
    auto   add   = [&](const char *k, const char *v, int64_t type) {
        rsp.i64(rec->u_ttid).i32(userid).txt(k).txt(v).i64(type);
        M_sql_stmt_bind_new_row(rsp.s);
        nrows++;
    };
    if (up->server_response != nullptr) {
        M_hash_dict_enum_t *e = nullptr;
        const char         *k = nullptr;
        const char         *v = nullptr;
        M_hash_dict_enumerate(up->server_response, &e);
        while (M_hash_dict_enumerate_next(up->server_response, e, &k, &v))
            add(k, v, 2);
        M_hash_dict_enumerate_free(e);
    }
    Stmt rows("SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    rows.i64(rec->u_ttid).i32(userid);
    rc = rows.run(sql);
    if (M_sql_error_is_error(rc))
        return rc;
    rows.each([&](size_t r) {
        const char *k = rows.text(r, 0);
        // Internal and device fields are left out of the kept answer; other fields are copied as
        // stored.
        if (M_str_isempty(k) || M_str_caseeq_start(k, "e_") || M_str_caseeq_start(k, "u_") ||
            M_str_caseeq_start(k, "device_") || M_str_caseeq(k, "priority"))
            return;
        add(k, rows.text(r, 1), 1);
    });
    // With no rows bound there is nothing to insert, so the statement is not run.
    if (nrows > 0) {
        rc = rsp.run(sql);
        if (M_sql_error_is_error(rc))
            return rc;
    }

    // Has to be read before the deletes below remove the row.
    Stmt m2("SELECT \"stored_ts\", \"type\" FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    m2.i64(rec->u_ttid).i32(userid);
    rc = m2.run(sql);
    if (M_sql_error_is_error(rc))
        return rc;
    if (m2.rows() > 0) {
        char ts[32];
        M_snprintf(ts, sizeof(ts), "%" PRId64, m2.num(0, 0));
        const bool standin = m2.num(0, 1) == 1;
        // A record of type 1 gets both keys with the same time, any other type just stored_ts.
        for (const char *key : {"standin_ts", "stored_ts"}) {
            if (M_str_eq(key, "standin_ts") && !standin)
                continue;
            // A record that already carried the key keeps its own value.
            Stmt one("INSERT INTO \"stored_response\" (\"u_ttid\", \"userid\", \"key\", \"val\", \"type\") "
                     "SELECT ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM \"stored_response\" WHERE \"u_ttid\" = ? "
                     "AND \"userid\" = ? AND \"key\" = ? AND \"type\" = ?)");
            // The first five values are the row to insert and the last four feed the NOT EXISTS
            // test, so the order of the binds matters.
            one.i64(rec->u_ttid).i32(userid).txt(key).txt(ts).i64(1).i64(rec->u_ttid).i32(userid).txt(key).i64(1);
            rc = one.run(sql);
            if (M_sql_error_is_error(rc))
                return rc;
        }
    }

    Stmt dm("DELETE FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    dm.i64(rec->u_ttid).i32(userid);
    rc = dm.run(sql);
    if (M_sql_error_is_error(rc))
        return rc;
    Stmt dr("DELETE FROM \"stored_trans\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    dr.i64(rec->u_ttid).i32(userid);
    return dr.run(sql);
}

// Runs while the record is still locked; the state machine goes on to upload_unlock afterwards, in
// a transaction of its own.
M_sql_error_code upload_count_retry(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    (void)err;
    (void)err_len;
    u_uptxn_st         *up  = U(arg);
    const u_upload_rec *rec = u_upload_rec_get(up);
    // A count that is still NULL becomes 1.
    Stmt st("UPDATE \"stored_trans_meta\" SET \"proc_retry_cnt\" = COALESCE(\"proc_retry_cnt\", 0) + 1 WHERE "
            "\"u_ttid\" = ? AND \"userid\" = ?");
    st.i64(rec->u_ttid).i32(up->user_id);
    return st.run(sql);
}

// Setting the stamp to 0 puts it below any cutoff in upload_pull, so the next run can take the
// record without waiting for LOCK_S. Within this run done_users still holds it back.
M_sql_error_code upload_unlock(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    (void)err;
    (void)err_len;
    u_uptxn_st         *up  = U(arg);
    const u_upload_rec *rec = u_upload_rec_get(up);
    Stmt st("UPDATE \"stored_trans_meta\" SET \"last_send_ts\" = 0 WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    st.i64(rec->u_ttid).i32(up->user_id);
    return st.run(sql);
}
