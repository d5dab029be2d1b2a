// The u_ttid mapping: stored ids ("U" and a number) and the payment
// server's ttids sorted out, edits and reversals of uploaded transactions
// sent online, those of local ones done as stored updates and voids.
#include "flow_stored.hpp"

#include "src/u_stored_sql_int.hpp"

#include <zorvane/u_logging.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <cinttypes>
#include <initializer_list>

namespace {

using zorvane::stored::owned;
using zorvane::stored::Stmt;

u_txn_st *T(void *p) { return static_cast<u_txn_st *>(p); }

// Reads a request value and turns an empty one into null, so that the callers need a single test
// for "not given".
const char *req(const u_txn_st *txn, const char *key)
{
    const char *v = M_hash_dict_get_direct(txn->request, key);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// Looks at the first letter only, in either case; the digits after it are not checked here. Null
// counts as no stored id.
bool starts_u(const char *v) { return v != nullptr && (v[0] == 'U' || v[0] == 'u'); }

bool is_one_of(const char *v, std::initializer_list<const char *> names)
{
    for (const char *n : names) {
        if (M_str_caseeq(v, n))
            return true;
    }
    return false;
}

// The value is copied before the dictionary is changed, because the string read from it is an
// entry of that same dictionary.
void move_key(M_hash_dict_t *d, const char *from, const char *to)
{
    owned v(M_strdup(M_hash_dict_get_direct(d, from)));
    M_hash_dict_insert(d, to, v.p);
    M_hash_dict_remove(d, from);
}

// Both fields are set together because the stored operation is only looked at when the action is
// STANDIN.
void to_standin(u_txn_st *txn, int32_t op)
{
    txn->action        = u_act::STANDIN;
    txn->stored_action = op;
}

} // namespace

// Puts each id under the key that fits its form and tells the caller what is left: 0 for no id, 1
// for a passthrough with a server ttid, 2 for a stored id, 3 for a server ttid alone. A "ttid" of
// "U123" ends up as "u_ttid" and gives 2; a "u_ttid" of "456" ends up as "ttid" and gives 3,
// unless the action is a passthrough, which gives 1.
int map_ttid_normalise(u_txn_st *txn)
{
    M_hash_dict_t *r = txn->request;
    if (starts_u(req(txn, "ttid")))
        move_key(r, "ttid", "u_ttid");
    // This runs after the move above and cannot undo it, because a value just moved there starts
    // with "U".
    if (req(txn, "u_ttid") != nullptr && !starts_u(req(txn, "u_ttid")))
        move_key(r, "u_ttid", "ttid");
    if (req(txn, "ttid") == nullptr && req(txn, "u_ttid") == nullptr)
        return 0;
    // A passthrough that has a server ttid needs no mapping, so the stored id is dropped. In other
    // cases a stored id takes precedence over a ttid when both are given.
    if ((txn->action & u_act::PASSTHROUGH) && req(txn, "ttid") != nullptr) {
        M_hash_dict_remove(r, "u_ttid");
        return 1;
    }
    return req(txn, "u_ttid") != nullptr ? 2 : 3;
}

// Adds up the matches among the user's stored responses and stored transactions in one query. For
// a TAB action only stored transactions of type 2 count, otherwise those of types 1 and 3. An
// unknown id is not a database error: the function returns success and reports it through the
// transaction's result alone.
M_sql_error_code validate_ttid(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st     *txn = T(arg);
    const int64_t id  = u_txn_get_uttid(txn, nullptr, nullptr, 0);
    Stmt          st(
        (txn->action & u_act::TAB)
                     ? "SELECT (SELECT COUNT(*) FROM \"stored_response_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?) + "
                       "(SELECT COUNT(*) FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ? AND \"type\" = 2)"
                     : "SELECT (SELECT COUNT(*) FROM \"stored_response_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?) + "
                       "(SELECT COUNT(*) FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ? AND "
                       "\"type\" IN (1, 3))");
    // Each of the two inner counts has its own pair of placeholders, hence the same id and user
    // twice.
    st.i64(id).i32(txn->db_user_id).i64(id).i32(txn->db_user_id);
    const M_sql_error_code rc = st.run(sql);
    if (M_sql_error_is_error(rc)) {
        // The general text is used only when the buffer is still empty, so a more exact message
        // written earlier survives.
        if (err != nullptr && err_len > 0 && err[0] == '\0')
            M_str_cpy(err, err_len, "Failed to verify ttid");
        return rc;
    }
    // An id of 0 is refused whatever the counts say.
    if (id == 0 || st.rows() == 0 || st.num(0, 0) == 0)
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "ttid not found for user");
    return M_SQL_ERROR_SUCCESS;
}

// Looks for the server ttid that belongs to a stored id and leaves the answer in user_data as
// "flipped" and "ttid". False means that the query failed; finding no mapping still returns true
// with "flipped" at "false".
bool flip_resp_ttid(u_txn_st *txn)
{
    if (txn->user_data == nullptr)
        txn->user_data = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    // Reset before anything can return, so an answer from an earlier use of user_data is not taken
    // for the present one.
    M_hash_dict_insert(txn->user_data, "flipped", "false");
    if (req(txn, "u_ttid") == nullptr)
        return true;
    const int64_t id = u_txn_get_uttid(txn, nullptr, nullptr, 0);
    Stmt          st("SELECT \"ttid\" FROM \"stored_response_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    st.i64(id).i32(txn->db_user_id);
    if (M_sql_error_is_error(st.run(nullptr)))
        return false;
    // A response kept without a server ttid (-1) maps to nothing.
    const int64_t ttid = st.rows() > 0 ? st.num(0, 0) : 0;
    // Only a positive number is a mapping: 0 stands for no row, and a stored -1 is passed over. A
    // ttid of 12345 is kept as the text "12345".
    if (ttid > 0) {
        char buf[32];
        M_snprintf(buf, sizeof(buf), "%" PRId64, ttid);
        M_hash_dict_insert(txn->user_data, "flipped", "true");
        M_hash_dict_insert(txn->user_data, "ttid", buf);
    }
    return true;
}

void map_ttid_update_online(u_txn_st *txn)
{
    M_hash_dict_t *r = txn->request;
    txn->action      = u_act::PASSTHROUGH;
    if (!is_one_of(req(txn, "action"), {"force", "preauthcomplete"})) {
        M_hash_dict_insert(r, "action", "admin");
        M_hash_dict_insert(r, "admin", "fieldedit");
    }
    if (is_one_of(req(txn, "action_trans"), {"force", "preauthcomplete"}))
        return;
    M_hash_dict_insert(r, "action", "admin");
    M_hash_dict_insert(r, "admin", "fieldedit");
    M_hash_dict_remove(r, "action_trans");
}

// Overwrites whatever action the request named, so a void of an uploaded transaction goes out as a
// reversal as well.
void map_ttid_reversal_online(u_txn_st *txn)
{
    txn->action = u_act::PASSTHROUGH;
    M_hash_dict_insert(txn->request, "action", "reversal");
}

// Recognises an edit in either of two spellings, by "action" with "admin" or by "action_trans"
// with "action_admin", and turns it into a stored update. When neither fits, it returns false and
// leaves the request and the action as they were.
bool map_ttid_local_edit(u_txn_st *txn)
{
    M_hash_dict_t *r          = txn->request;
    const bool     fieldedit  = M_str_caseeq(req(txn, "action"), "admin") && M_str_caseeq(req(txn, "admin"), "fieldedit");
    if (fieldedit || is_one_of(req(txn, "action"), {"adjust", "force", "preauthcomplete"})) {
        // For "force" the action key is removed, as the stored operation now says what to do; for
        // "admin" with "fieldedit" both keys stay in the request.
        if (!M_str_caseeq(req(txn, "admin"), "fieldedit"))
            M_hash_dict_remove(r, "action");
        to_standin(txn, u_standin::UPDATE);
        return true;
    }
    if (is_one_of(req(txn, "action_trans"), {"adjust", "force", "preauthcomplete"}) ||
        M_str_caseeq(req(txn, "action_admin"), "fieldedit")) {
        // The same rule for the second spelling: "adjust" in "action_trans" loses both keys,
        // whereas a "fieldedit" in "action_admin" keeps them.
        if (!M_str_caseeq(req(txn, "action_admin"), "fieldedit")) {
            M_hash_dict_remove(r, "action_trans");
            M_hash_dict_remove(r, "action_admin");
        }
        to_standin(txn, u_standin::UPDATE);
        return true;
    }
    return false;
}

// Removes the one key that asked for the reversal, trying "action" before "action_trans", since
// the VOID operation replaces it. On false nothing has been changed.
bool map_ttid_local_reversal(u_txn_st *txn)
{
    if (is_one_of(req(txn, "action"), {"reversal", "void"})) {
        M_hash_dict_remove(txn->request, "action");
    } else if (is_one_of(req(txn, "action_trans"), {"reversal", "void"})) {
        M_hash_dict_remove(txn->request, "action_trans");
    } else {
        return false;
    }
    to_standin(txn, u_standin::VOID);
    return true;
}

// Three steps that depend on each other: the first finds and checks the id, the second makes sure
// that the record is not locked, the third writes the data. Each runs only after plain success of
// the one before, and all share the caller's transaction.
M_sql_error_code store_trans_update(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st        *txn = T(arg);
    int64_t          id  = 0;
    M_sql_error_code rc  = stored_trans_verify_u_ttid(sql, txn, &id, false, err, err_len);
    if (rc == M_SQL_ERROR_SUCCESS)
        rc = stored_trans_verify_unlocked(sql, txn, id, err, err_len);
    if (rc == M_SQL_ERROR_SUCCESS)
        rc = stored_trans_update_data(sql, txn, id, err, err_len);
    return rc;
}

M_sql_error_code store_trans_void(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st     *txn = T(arg);
    const int64_t id  = u_txn_get_uttid(txn, nullptr, nullptr, 0);
    // Fills in the general message only if no other text is there yet, and hands the code back so
    // it can be used in a return.
    auto          fail = [&](M_sql_error_code rc) {
        if (err != nullptr && err_len > 0 && err[0] == '\0')
            M_str_cpy(err, err_len, "Failed to void stored transaction");
        return rc;
    };
    // The user id is part of the condition, so the id of another user's transaction is treated
    // like one that does not exist.
    Stmt st("SELECT 1 FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    st.i64(id).i32(txn->db_user_id);
    M_sql_error_code rc = st.run(sql);
    if (M_sql_error_is_error(rc))
        return fail(rc);
    if (id == 0 || st.rows() == 0) {
        // Unlike validate_ttid, this returns a failure code along with the result, so the caller
        // does not take the void as done.
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "ttid not found for user");
        return M_SQL_ERROR_USER_FAILURE;
    }
    // The lock check comes before the first delete and in the same transaction, so a locked record
    // is left whole.
    rc = stored_trans_verify_unlocked(sql, txn, id, err, err_len);
    if (rc != M_SQL_ERROR_SUCCESS)
        return rc;
    // A stored transaction is spread over two tables, and both rows have to go. The second delete
    // is skipped if the first fails, and the error is returned for the transaction as a whole.
    Stmt dm("DELETE FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    dm.i64(id).i32(txn->db_user_id);
    rc = dm.run(sql);
    if (!M_sql_error_is_error(rc)) {
        Stmt dr("DELETE FROM \"stored_trans\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
        dr.i64(id).i32(txn->db_user_id);
        rc = dr.run(sql);
    }
    return M_sql_error_is_error(rc) ? fail(rc) : rc;
}
