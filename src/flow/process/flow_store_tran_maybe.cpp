// Standin decision: the approval code, standin approval and decline, and
// the limit checks made together with the write of the stored record.
#include "flow_stored.hpp"

#include "src/u_stored_sql_int.hpp"

#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cinttypes>

namespace {

using zorvane::stored::owned;
using zorvane::stored::retried;
using zorvane::stored::Stmt;

constexpr const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

constexpr int32_t SET_AUTH_CODE    = 71;
constexpr int32_t SET_VERB_APPROVE = 72;
constexpr int32_t SET_VERB_DECLINE = 73;
constexpr int32_t SET_MAX_TRANS    = 74;
constexpr int32_t SET_MAX_AMOUNT   = 75;
constexpr int32_t SET_MAX_AGG      = 76;
constexpr int32_t SET_MAX_OFFLINE  = 77;

// Hard ceiling on the configured number of days: a setting of 30 is cut to 8, while a smaller
// setting stands as it is.
constexpr int64_t MAX_OFFLINE_DAYS = 8;

// A uniform draw from [lo, hi) of the process's random source.
size_t draw(size_t lo, size_t hi)
{
    const uint64_t n     = hi - lo;
    // The range must not be empty, since n is a divisor. The limit is the largest multiple of n
    // that fits in 64 bits, and draws at or above it are thrown away, because taking the remainder
    // of every draw would favour the low results. With n = 36, only the top 16 values are drawn
    // again.
    const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
    uint64_t       r     = 0;
    do {
        r = u_gen_rand_uint();
    } while (r >= limit);
    return lo + static_cast<size_t>(r % n);
}

// Reads a setting as a decimal integer. An unset or unparsable value counts as 0, which
// check_can_store takes as nothing allowed: a count limit of 0 is already reached, and 0 days is
// refused.
int64_t setting_num(int32_t id)
{
    owned   v(u_settings_get_value(id));
    int64_t n = 0;
    if (v.p != nullptr && M_str_to_int64_ex(v.p, M_str_len(v.p), 10, &n, nullptr) != M_STR_INT_SUCCESS)
        n = 0;
    return n;
}

// Reads a setting as an amount in hundredths. An unset value gives 0, and under a limit of 0 any
// nonzero total is declined.
int64_t setting_cents(int32_t id)
{
    owned v(u_settings_get_value(id));
    return v.p != nullptr ? M_atofi100(v.p) : 0;
}

M_sql_error_code query_failed(u_txn_st *txn, M_sql_error_code rc, const char *text, char *err, size_t err_len)
{
    // An error that will be retried leaves the transaction's result alone, because a later attempt
    // may still succeed.
    if (!retried(rc))
        u_txn_set_result(txn, U_RES_DBFAILURE, "%s", text);
    // Fills the buffer only when it is still empty, so a more specific message already there is
    // kept.
    if (err != nullptr && err_len > 0 && err[0] == '\0')
        M_str_cpy(err, err_len, "Failed to deteremine if transaction can be stored");
    return rc;
}

} // namespace

// Copies the pattern to out, replacing each placeholder with a random character and keeping
// everything else literally. At most six pattern characters are used, and the loop stops one short
// of out_len so the terminator always fits; a longer pattern is cut, not rejected.
void standin_auth_code(const char *pattern, char *out, size_t out_len)
{
    if (out == nullptr || out_len == 0)
        return;
    if (M_str_isempty(pattern))
        pattern = "SA!!!!";
    size_t n = 0;
    for (size_t i = 0; pattern[i] != '\0' && i < 6 && n + 1 < out_len; i++) {
        switch (pattern[i]) {
            case '&':
                out[n++] = alphabet[draw(0, 36)];
                break;
            case '$':
                out[n++] = alphabet[draw(11, 36)];
                break;
            case '!':
                out[n++] = alphabet[draw(0, 11)];
                break;
            default:
                out[n++] = pattern[i];
                break;
        }
    }
    out[n] = '\0';
}

void set_snf_approved(u_txn_st *txn)
{
    txn->u_code     = 2;
    txn->retry_kind = 1;
    owned pattern(u_settings_get_value(SET_AUTH_CODE));
    // Six characters and the terminator need 7 bytes, so this buffer never shortens a code.
    char  code[8];
    standin_auth_code(pattern.p, code, sizeof(code));
    M_hash_dict_insert(txn->response, "auth", code);
    M_hash_dict_insert(txn->response, "code", "AUTH");
    M_hash_dict_insert(txn->response, "phard_code", "UNKNOWN");
    M_hash_dict_insert(txn->response, "msoft_code", "UNKNOWN");
    M_hash_dict_insert(txn->response, "u_standin", "yes");
    set_snf_approved_result(txn);
}

void set_snf_approved_result(u_txn_st *txn)
{
    owned verb(u_settings_get_value(SET_VERB_APPROVE));
    // The configured text goes in as an argument, not as the format, so a percent sign in it stays
    // plain text.
    u_txn_set_result(txn, U_RES_SUCCESS, "%s", M_str_isempty(verb.p) ? "STANDIN AUTH" : verb.p);
}

void set_snf_decline(u_txn_st *txn, const char *reason)
{
    txn->u_code     = 1;
    txn->retry_kind = 1;
    // Declared outside the branch because reason may point into this string, which has to live
    // until the result has been set.
    owned verb(nullptr);
    if (M_str_isempty(reason)) {
        verb.p = u_settings_get_value(SET_VERB_DECLINE);
        reason = M_str_isempty(verb.p) ? "STANDIN DENY" : verb.p;
    }
    u_txn_set_result(txn, U_RES_PELLORN_CONNFAIL, "Cannot approve standin: %s", reason);
    M_hash_dict_insert(txn->response, "u_standin", "yes");
}

// Decides whether this transaction may be stored, leaving the answer in user_data under can_store.
// A decline returns M_SQL_ERROR_USER_SUCCESS, which is neither an error nor M_SQL_ERROR_SUCCESS,
// so callers must test for M_SQL_ERROR_SUCCESS exactly before they write anything.
M_sql_error_code check_can_store(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    auto          *txn = static_cast<u_txn_st *>(arg);
    if (txn->user_data == nullptr)
        txn->user_data = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_t *ud  = txn->user_data;
    // Starts out refused, so every early return below, declines and query failures alike, leaves
    // the right answer behind.
    M_hash_dict_insert(ud, "can_store", "false");
    const int64_t total = u_txn_calc_amount_num(txn);

    // Amounts and counts compare unsigned: a negative total never passes.
    const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    // Needs no stored data, so an oversized amount is declined before the query runs.
    if (u(total) > u(setting_cents(SET_MAX_AMOUNT))) {
        set_snf_decline(txn, "Exceeds max amount");
        return M_SQL_ERROR_USER_SUCCESS;
    }

    Stmt st("SELECT SUM(\"amount\"), COUNT(*), MIN(\"stored_ts\") FROM \"stored_trans_meta\" WHERE \"userid\" = ?");
    st.i32(txn->db_user_id);
    const M_sql_error_code rc = st.run(sql);
    if (M_sql_error_is_error(rc))
        return query_failed(txn, rc, "Failed to get total amount of currently stored transactions", err, err_len);
    const int64_t sum    = st.rows() > 0 ? st.num(0, 0) : 0;
    const int64_t count  = st.rows() > 0 ? st.num(0, 1) : 0;
    // An oldest time of 0 stands for nothing stored yet, and the age test below relies on that.
    const int64_t oldest = st.rows() > 0 ? st.num(0, 2) : 0;

    // The new amount is counted in, and reaching the limit exactly is allowed: with a limit of
    // 50000 and 45000 stored, 5000 passes and 5001 is declined.
    if (u(sum) + u(total) > u(setting_cents(SET_MAX_AGG))) {
        set_snf_decline(txn, "Exceeds max aggregate amount");
        return M_SQL_ERROR_USER_SUCCESS;
    }
    // The count leaves out the new transaction, hence the test for equality too: with a limit of
    // 3, two stored records let a third in, and three stop the next.
    if (u(count) >= u(setting_num(SET_MAX_TRANS))) {
        set_snf_decline(txn, "Maximum transactions already stored");
        return M_SQL_ERROR_USER_SUCCESS;
    }
    int64_t days = setting_num(SET_MAX_OFFLINE);
    if (days > MAX_OFFLINE_DAYS)
        days = MAX_OFFLINE_DAYS;
    // Signed age: a record stored "after" now (the clock went back) is new.
    int64_t age = oldest != 0 ? u_stored_now_s() - oldest : 0;
    if (age < 0)
        age = 0;
    // Zero or fewer days declines even when nothing is stored. Otherwise the oldest record decides
    // for the whole user: with 2 days, an age of 172799 seconds passes and 172800 declines, and
    // new transactions stay blocked while that record remains.
    if (days <= 0 || (oldest != 0 && age >= days * 86400)) {
        set_snf_decline(txn, "Stored transactions time limit exceeded");
        return M_SQL_ERROR_USER_SUCCESS;
    }
    M_hash_dict_insert(ud, "can_store", "true");
    return M_SQL_ERROR_SUCCESS;
}

// Runs the limit checks and the write on the same SQL transaction, so the totals that were checked
// belong to the same unit of work as the new record.
M_sql_error_code check_can_store_and_store(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    auto *txn = static_cast<u_txn_st *>(arg);
    // A retried transaction starts over.
    if (txn->user_data != nullptr) {
        // user_data belongs to the transaction object and is not undone with the database work, so
        // marks from an earlier attempt have to be taken out by hand. The can_store entry needs no
        // such care, as check_can_store resets it.
        M_hash_dict_remove(txn->user_data, "stored_decline");
        M_hash_dict_remove(txn->user_data, "stored_decline_verbiage");
    }
    const M_sql_error_code rc = check_can_store(sql, txn, err, err_len);
    // This also catches a decline, whose result is already set; the record is then not written.
    if (rc != M_SQL_ERROR_SUCCESS)
        return rc;
    return stored_trans_store_data(sql, txn, err, err_len);
}
