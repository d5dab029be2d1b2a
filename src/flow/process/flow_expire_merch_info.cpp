// "Expire merchant information" (expirecached): after an online password
// check, every cached pull of the merchant's users is due again and their
// load identifiers are forgotten.
#include "src/flow/u_flow.hpp"
#include "src/flow/u_flow_sql.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <vector>

using namespace u_flow;

namespace {

// LIKE pattern matching the names that start with the part of name before
// its first ":" followed by ":", with the pattern characters of that part
// and the escape character '!' escaped by '!'.
char *clerk_pattern(const char *name)
{
    // Without a ":" the whole name counts as the part before it. The name "shop:anna" gives a
    // length of 4 and the pattern "shop:%", while "a_b" gives "a!_b:%", so the underscore matches
    // only itself.
    const char *colon = M_str_chr(name, ':');
    const size_t len  = colon != nullptr ? static_cast<size_t>(colon - name) : M_str_len(name);
    M_buf_t     *buf  = M_buf_create();
    for (size_t i = 0; i < len; i++) {
        if (name[i] == '%' || name[i] == '_' || name[i] == '!')
            M_buf_add_byte(buf, '!');
        M_buf_add_byte(buf, static_cast<unsigned char>(name[i]));
    }
    // The ":" before the "%" keeps names that merely share a beginning apart: "shop:%" matches
    // "shop:anna" but not "shop2:anna". The finished string belongs to the caller, which frees it.
    M_buf_add_str(buf, ":%");
    return M_buf_finish_str(buf, nullptr);
}

// Collects the ids of the affected users first, then marks them all as due, then deletes their
// load identifiers, everything in the transaction passed in. The first database error ends the
// work and is returned.
M_sql_error_code expire_int(M_sql_trans_t *sql, u_txn_st *txn)
{
    const bool key      = txn->cred_kind != 0;
    char      *identity = u_enc_dict_get_direct(txn->credentials, key ? "auth_apikey_id" : "username");
    char      *profile  = u_enc_dict_get_direct(txn->credentials, "profile_id");
    // With no identity there is nothing to search for, so the function leaves before any statement
    // is run.
    if (M_str_isempty(identity)) {
        M_free(identity);
        M_free(profile);
        return M_SQL_ERROR_USER_FAILURE;
    }
    M_sql_error_code     rc;
    // The user's own id is put in first, so that user is expired even when the search finds no
    // row. The loop over the rows skips this id to avoid handling it twice.
    std::vector<int32_t> ids{txn->db_user_id};
    {
        char *pattern = key ? nullptr : clerk_pattern(identity);
        // An API key is matched exactly. For a user name, LIKE finds the names with a ":" after
        // the shared part, and the equality test adds the login name itself, which a plain "shop"
        // would otherwise miss.
        stmt  s(key ? "SELECT \"id\" FROM \"user\" WHERE \"pellornid\" = ? AND \"profile_id\" = ? AND "
                      "\"auth_type\" = ? AND \"username\" = ? "
                    : "SELECT \"id\" FROM \"user\" WHERE \"pellornid\" = ? AND \"profile_id\" = ? AND "
                      "\"auth_type\" = ? AND (\"username\" LIKE ? ESCAPE ? OR \"username\" = ?) ");
        s.i32(db_pellornid).text(profile != nullptr ? profile : "").i32(key ? 1 : 0);
        if (key)
            s.text(identity);
        else
            s.text(pattern).text("!").text(identity);
        rc = s.run(sql);
        // The pattern is released only after the statement has run, since it was bound to it as
        // text.
        M_free(pattern);
        for (size_t r = 0; !M_sql_error_is_error(rc) && r < s.rows(); r++) {
            const int32_t id = s.i32_at(r, 0);
            if (id != txn->db_user_id)
                ids.push_back(id);
        }
    }
    M_free(identity);
    M_free(profile);
    for (size_t i = 0; !M_sql_error_is_error(rc) && i < ids.size(); i++) {
        stmt up("UPDATE \"user\" SET \"next_pull_ts\" = ? WHERE \"id\" = ?");
        // A next pull at time 1 lies far in the past, so a comparison with the current time finds
        // the user due.
        up.i64(1).i32(ids[i]);
        rc = up.run(sql);
    }
    for (size_t i = 0; !M_sql_error_is_error(rc) && i < ids.size(); i++) {
        stmt del("DELETE FROM \"loadid_info\" WHERE \"userid\" = ?");
        del.i32(ids[i]);
        rc = del.run(sql);
    }
    return rc;
}

M_sql_error_code expire(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    const M_sql_error_code rc = expire_int(sql, T(arg));
    if (M_sql_error_is_error(rc))
        set_error(err, err_len, "Failed expire cached user data");
    return rc;
}

bool expire_pre(void *data, status_t *, uint64_t *)
{
    // The database machine is given its work through this field, so it has to be set before that
    // step starts.
    T(data)->db_trans_func = expire;
    return true;
}

status_t expired(void *data, uint64_t *)
{
    u_txn_set_result(T(data), U_RES_SUCCESS, "Cached data expired");
    return DONE;
}

} // namespace

// The step numbers fix the order: password check, database work, then the success message, which
// is set only in a step of its own after the expiry.
M_state_machine_t *u_create_state_machine_expire_merch_info()
{
    M_state_machine_t *m = u_flow_create(0, "Expire merchant information");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_online());
    u_flow_sub(m, 2, 0, "Expiring data", u_create_state_machine_db_query(), expire_pre);
    u_flow_state(m, 3, 0, "Expiring data", expired);
    return m;
}
