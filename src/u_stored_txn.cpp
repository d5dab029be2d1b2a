// Stored (standin and tab) transactions of one transaction object in the
// database: the standin key, writing a record, tab loads, updates, deletes
// and conversions, the upload lock, stored responses and the card
// parameters of the merchant.
#include "u_stored_int.hpp"

#include <zorvane/card.h>
#include <zorvane/enc_dict.h>
#include <zorvane/u_db.h>
#include <zorvane/u_stored.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/formats/m_csv.h>

#include "misc/u_common_int.hpp"
#include "u_stored_sql_int.hpp"

#include <openssl/rand.h>

#include <cinttypes>

namespace {

using zorvane::stored::owned;
using zorvane::stored::Stmt;

// Moves a transaction object in and out of the stored tables, mostly inside an SQL transaction
// that the caller runs. Storing loads the user's public key, inserts the meta row with a new id,
// flattens the object into one record, encrypts it and inserts its rows. Later work finds a record
// by id and user together, so one user's id is of no use to another. Steps pass results on through
// user_data, the request and the response, which makes their order matter: a tab load verifies,
// updates and only then reads. OK lets the work go on, USER_OK means there was nothing to do, and
// USER_ERR has it rolled back.
constexpr M_sql_error_code OK       = M_SQL_ERROR_SUCCESS;
constexpr M_sql_error_code USER_OK  = M_SQL_ERROR_USER_SUCCESS;
constexpr M_sql_error_code USER_ERR = M_SQL_ERROR_USER_FAILURE;

// In seconds, compared with "last_send_ts".
constexpr int64_t LOCK_S = 600;

// The fields an update may change. They are read and written under their plain names, so each one
// must also be a clear key of the encryption code. A field stored as "e_..." would not be found
// here and would gain a second, readable row.
constexpr const char *tab_update_keys[] = {"amount",   "cashbackamount", "clerkid",   "comments",
                                           "custref",  "examount",       "ordernum",  "ptrannum",
                                           "stationid", "surchargeamount", "tax"};

u_txn_st *T(void *p) { return static_cast<u_txn_st *>(p); }

bool non_empty(const char *s) { return s != nullptr && *s != '\0'; }

// Writes the text only while the buffer is still empty.
void first_error(char *err, size_t err_len, const char *text)
{
    if (err != nullptr && err_len > 0 && err[0] == '\0')
        M_str_cpy(err, err_len, text);
}

// Creates the dictionary on first use. It stays the transaction's property, so callers must not
// free it.
M_hash_dict_t *udata(u_txn_st *txn)
{
    if (txn->user_data == nullptr)
        txn->user_data = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    return txn->user_data;
}

const char *req(const u_txn_st *txn, const char *key) { return M_hash_dict_get_direct(txn->request, key); }

// A 702 of a step: the result is set, the SQL transaction rolls back.
M_sql_error_code fail_result(u_txn_st *txn, int result, const char *text)
{
    // The fixed "%s" keeps a percent sign in the text from being read as a format.
    u_txn_set_result(txn, result, "%s", text);
    return USER_ERR;
}

// Leaves the transaction's result unset. The reason is kept in user_data, which lives in memory
// and so outlasts the rollback that USER_ERR brings about.
M_sql_error_code decline(u_txn_st *txn, const char *verbiage)
{
    M_hash_dict_insert(udata(txn), "stored_decline", "yes");
    M_hash_dict_insert(udata(txn), "stored_decline_verbiage", verbiage);
    return USER_ERR;
}

// Cents as text with two decimals, a "-" in front of any negative amount.
void cents_text(int64_t cents, char *out, size_t out_len)
{
    // Adding 1 before negating keeps the lowest int64 value in range. The sign is printed apart
    // from the number because the whole part may be 0: -5 gives "-0.05" and -1234 gives "-12.34".
    const uint64_t mag = cents < 0 ? static_cast<uint64_t>(-(cents + 1)) + 1 : static_cast<uint64_t>(cents);
    M_snprintf(out, out_len, "%s%llu.%02llu", cents < 0 ? "-" : "", static_cast<unsigned long long>(mag / 100),
               static_cast<unsigned long long>(mag % 100));
}

bool is_tab(const u_txn_st *txn) { return (txn->action & u_act::TAB) != 0; }

// ---- the record written for a stored transaction -------------------------------

void put_all(M_hash_dict_t *dst, const M_hash_dict_t *src)
{
    if (src == nullptr)
        return;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k = nullptr;
    const char         *v = nullptr;
    M_hash_dict_enumerate(src, &e);
    while (M_hash_dict_enumerate_next(src, e, &k, &v))
        M_hash_dict_insert(dst, k, v);
    M_hash_dict_enumerate_free(e);
}

// Layers the sources from weakest to strongest: request, terminal data, card data, server fields,
// then values worked out from the object. The caller owns the result, which holds card data in the
// clear unless the action is a passthrough, and should keep it only briefly.
M_hash_dict_t *build_record(u_txn_st *txn)
{
    M_hash_dict_t *rec = M_hash_dict_create(32, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    put_all(rec, txn->request);
    if (txn->chip_fallback_nochip)
        M_hash_dict_insert(rec, "emv_fallback", "nochipterm");
    // A passthrough record is made of the request and the server fields, with no terminal or card
    // data and none of the derived "u_" values.
    const bool passthrough = (txn->action & u_act::PASSTHROUGH) != 0;
    if (!passthrough) {
        put_all(rec, txn->terminal_data);
        M_hash_dict_t *card = u_enc_dict_to_unenc(txn->card_data);
        put_all(rec, card);
        M_hash_dict_destroy(card);
    }

    // Keys the caller may not set on a stored record.
    M_list_str_t       *drop = M_list_str_create(M_LIST_STR_NONE);
    M_hash_dict_enum_t *e    = nullptr;
    const char         *k    = nullptr;
    const char         *v    = nullptr;
    // The names are collected first and removed afterwards, because taking entries out during the
    // walk would change the dictionary under its enumerator.
    M_hash_dict_enumerate(rec, &e);
    while (M_hash_dict_enumerate_next(rec, e, &k, &v)) {
        if (M_str_caseeq_start(k, "u_") || M_str_caseeq(k, "error"))
            M_list_str_insert(drop, k);
    }
    M_hash_dict_enumerate_free(e);
    for (size_t i = 0; i < M_list_str_len(drop); i++)
        M_hash_dict_remove(rec, M_list_str_at(drop, i));
    M_list_str_destroy(drop);

    // Has to follow the removal above, or the server's own "u_" fields would be dropped with the
    // caller's.
    put_all(rec, txn->server_fields);
    if (!passthrough) {
        const char *ct = QZ_cardtype_to_str(static_cast<uint32_t>(txn->cardtype));
        if (non_empty(ct))
            M_hash_dict_insert(rec, "u_cardtype", ct);
        const char *cc = u_cardclass_to_str(static_cast<uint32_t>(txn->cardclass));
        if (non_empty(cc))
            M_hash_dict_insert(rec, "u_cardclass", cc);
        const char *exp = txn->card != nullptr ? QZ_card_expdate(txn->card) : nullptr;
        if (non_empty(exp))
            M_hash_dict_insert(rec, "u_expdate", exp);
        // The processor is looked up by card type, so this uses the type text found above even
        // when it was too empty to be recorded.
        owned proc(u_txn_get_merch_proc(txn, ct));
        if (non_empty(proc.p))
            M_hash_dict_insert(rec, "u_proc", proc.p);
        if (txn->mac_gen_required)
            M_hash_dict_insert(rec, "u_mac_ms_required", "true");
        if (txn->mac_verify_required)
            M_hash_dict_insert(rec, "u_mac_dukpt_required", "true");
        owned last4(u_txn_get_account_last4(txn));
        if (non_empty(last4.p))
            M_hash_dict_insert(rec, "u_last4", last4.p);
        // From here the object's own tip, cashback and computed total replace what the request
        // carried under the same names.
        if (non_empty(txn->tip))
            M_hash_dict_insert(rec, "examount", txn->tip);
        if (non_empty(txn->cashback))
            M_hash_dict_insert(rec, "cashbackamount", txn->cashback);
        char total[48];
        if (u_txn_calc_amount(txn, total, sizeof(total)))
            M_hash_dict_insert(rec, "amount", total);
        // The "u_" prefix puts receipt fields among the names removed from the request above, so a
        // caller can't supply them.
        if (txn->card_rcpt != nullptr) {
            M_hash_dict_enumerate(txn->card_rcpt, &e);
            while (M_hash_dict_enumerate_next(txn->card_rcpt, e, &k, &v)) {
                char name[64];
                M_snprintf(name, sizeof(name), "u_%s", k);
                M_hash_dict_insert(rec, name, v);
            }
            M_hash_dict_enumerate_free(e);
        }
    }
    // Set last, so it also replaces a priority that came with the request.
    M_hash_dict_insert(rec, "priority", "low");
    return rec;
}

// Inserts the meta row and hands back its new id. A send time of 0 marks the record as never sent,
// which the lock check relies on, and the amount is held in cents, apart from the text row of the
// same name.
M_sql_error_code insert_meta(M_sql_trans_t *sql, u_txn_st *txn, int64_t now, int64_t *u_ttid)
{
    const int64_t amount = u_txn_calc_amount_num(txn);
    const int64_t type   = u_txn_stored_tran_type(txn);
    // A constraint error is taken as a clash of ids and tried again with a new one. Attempts run
    // from 0 to 16, so the 17th failure is returned, and any other outcome ends the loop at once.
    for (int attempt = 0;; attempt++) {
        *u_ttid = M_sql_gen_timerand_id(db_conn);
        Stmt st("INSERT INTO \"stored_trans_meta\" (\"u_ttid\", \"userid\", \"stored_ts\", \"last_send_ts\", "
                "\"amount\", \"type\", \"proc_retry_cnt\") VALUES (?, ?, ?, ?, ?, ?, ?)");
        st.i64(*u_ttid).i32(txn->db_user_id).i64(now).i64(0).i64(amount).i64(type).i64(0);
        const M_sql_error_code rc = st.run(sql);
        if (rc != M_SQL_ERROR_QUERY_CONSTRAINT || attempt >= 16)
            return rc;
    }
}

// Reads a stored "U<number>" id from text; 0 when it is none.
int64_t parse_u_ttid(const char *text)
{
    // Text such as "U123" or "u123" gives 123, while NULL or a plain "123" gives 0. Since 0 stands
    // for "none", "U0" counts as no id too.
    int64_t id = 0;
    if (text == nullptr || (text[0] != 'U' && text[0] != 'u') ||
        M_str_to_int64_ex(text + 1, M_str_len(text + 1), 10, &id, nullptr) != M_STR_INT_SUCCESS)
        return 0;
    return id;
}

// Removes the field rows only; the meta row is the caller's business. Finding nothing to delete is
// not an error.
M_sql_error_code delete_record(M_sql_trans_t *sql, int64_t u_ttid, int32_t userid)
{
    Stmt rows("DELETE FROM \"stored_trans\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    rows.i64(u_ttid).i32(userid);
    return rows.run(sql);
}

// One stored row of a record: its value (*found false when there is none).
M_sql_error_code read_row(M_sql_trans_t *sql, int64_t u_ttid, int32_t userid, const char *key, char **val,
                          bool *found)
{
    // The value is a copy that the caller frees. A failed query also leaves *found false, so the
    // code must be checked before a missing row is taken as fact.
    Stmt st("SELECT \"val\" FROM \"stored_trans\" WHERE \"u_ttid\" = ? AND \"userid\" = ? AND \"key\" = ?");
    st.i64(u_ttid).i32(userid).txt(key);
    const M_sql_error_code rc = st.run(sql);
    *found                    = !M_sql_error_is_error(rc) && st.rows() > 0;
    *val                      = *found ? M_strdup(st.text(0, 0)) : nullptr;
    return rc;
}

// The caller says whether the row exists, normally from a read_row in the same SQL transaction. A
// wrong true makes the UPDATE change nothing, and a wrong false adds a second row or hits a
// constraint.
M_sql_error_code write_row(M_sql_trans_t *sql, int64_t u_ttid, int32_t userid, const char *key, const char *val,
                           bool exists)
{
    // An empty value on an existing row means removal, so clearing a field leaves no blank row
    // behind.
    if (exists && !non_empty(val)) {
        Stmt st("DELETE FROM \"stored_trans\" WHERE \"u_ttid\" = ? AND \"userid\" = ? AND \"key\" = ?");
        st.i64(u_ttid).i32(userid).txt(key);
        return st.run(sql);
    }
    if (exists) {
        Stmt st("UPDATE \"stored_trans\" SET \"val\" = ? WHERE \"u_ttid\" = ? AND \"userid\" = ? AND \"key\" = ?");
        st.txt(val).i64(u_ttid).i32(userid).txt(key);
        return st.run(sql);
    }
    Stmt st("INSERT INTO \"stored_trans\" (\"u_ttid\", \"userid\", \"key\", \"val\") VALUES (?, ?, ?, ?)");
    st.i64(u_ttid).i32(userid).txt(key).txt(val);
    return st.run(sql);
}

} // namespace

M_sql_error_code stored_key_load(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st *txn = T(arg);
    Stmt      st("SELECT \"pubkey\", \"pubkeyid\", \"pubkey_type\" FROM \"stored_keys\" WHERE \"userid\" = ?");
    st.i32(txn->db_user_id);
    M_sql_error_code rc = st.run(sql);
    // All three columns must be filled. A row with one of them empty is treated like no row, so
    // callers never get half a key.
    if (!M_sql_error_is_error(rc) && st.rows() > 0 && non_empty(st.text(0, 0)) && non_empty(st.text(0, 1)) &&
        non_empty(st.text(0, 2))) {
        M_hash_dict_insert(udata(txn), "pubkey", st.text(0, 0));
        M_hash_dict_insert(udata(txn), "pubkeyid", st.text(0, 1));
        M_hash_dict_insert(udata(txn), "pubkey_type", st.text(0, 2));
        return OK;
    }
    first_error(err, err_len, "Failed to load standin keys");
    // A database error keeps its own code, which lets the caller tell a failure worth retrying
    // from a user without a key.
    return M_sql_error_is_error(rc) ? rc : USER_ERR;
}

// Every call for one transaction gives the same key bytes, in a new buffer that the caller wipes
// and frees. This is what lets chip data be encrypted again later under the key already wrapped in
// the record's "e_id" row.
unsigned char *enc_get_txn_symkey(u_txn_st *txn)
{
    // stored_trans_store_data sets this flag once the key type is accepted. Before that there is
    // no key to give.
    if (!txn->stored_encrypted)
        return nullptr;
    if (txn->symkey == nullptr)
        txn->symkey = u_enc_dict_create();
    owned b64(u_enc_dict_get_direct(txn->symkey, "symkey"));
    auto *key = static_cast<unsigned char *>(M_malloc_zero(U_STORED_SYMKEY_LEN));
    if (b64.p != nullptr) {
        // Only a text that decodes to the full key length is reused. Otherwise a new key is made
        // below and takes its place.
        if (M_base64_decode(key, U_STORED_SYMKEY_LEN, b64.p, M_str_len(b64.p)) == U_STORED_SYMKEY_LEN) {
            zorvane::misc::wipe(b64.p, M_str_len(b64.p));
            return key;
        }
        zorvane::misc::wipe(b64.p, M_str_len(b64.p));
    }
    if (RAND_bytes(key, U_STORED_SYMKEY_LEN) != 1) {
        M_free(key);
        return nullptr;
    }
    char *enc = M_bincodec_encode_alloc(key, U_STORED_SYMKEY_LEN, 0, M_BINCODEC_BASE64);
    // Kept before returning, so that the next call finds this key rather than making another.
    u_enc_dict_insert(txn->symkey, "symkey", enc);
    zorvane::misc::wipe(enc, M_str_len(enc));
    M_free(enc);
    return key;
}

// Works in a fixed order: public key, meta row, record, encrypted rows, response. The response and
// the object's ttid are set only after the last insert, so a failed store never reports an id.
M_sql_error_code stored_trans_store_data(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st        *txn = T(arg);
    // No error buffer is passed because a user without a key is a decline here, not a database
    // error.
    M_sql_error_code rc  = stored_key_load(sql, txn, nullptr, 0);
    if (rc != OK) {
        // Rollback and disconnect codes go back untouched and without a decline, since the
        // retrying transaction runs this work again from the start.
        if (M_sql_error_is_rollback(rc) || M_sql_error_is_disconnect(rc))
            return rc;
        return decline(txn, "No standin encryption key on file");
    }
    M_hash_dict_t *ud = udata(txn);
    // The copies must be taken before the entries are removed from user_data, which would
    // otherwise still carry the key texts to whoever reads it next.
    owned          pubkey(M_strdup(M_hash_dict_get_direct(ud, "pubkey")));
    owned          pubkeyid(M_strdup(M_hash_dict_get_direct(ud, "pubkeyid")));
    owned          type(M_strdup(M_hash_dict_get_direct(ud, "pubkey_type")));
    M_hash_dict_remove(ud, "pubkey");
    M_hash_dict_remove(ud, "pubkeyid");
    M_hash_dict_remove(ud, "pubkey_type");
    if (!M_str_caseeq(type.p, "rsa-aes"))
        return decline(txn, "Unsupported standin key found");
    // Must come before enc_get_txn_symkey, which gives NULL while this is unset.
    txn->stored_encrypted = 1;
    if (!non_empty(pubkey.p))
        return decline(txn, "Invalid offline key data");

    // Read once, so the stored time and the "timestamp" of the response agree.
    const int64_t now    = u_stored_now_s();
    int64_t       u_ttid = 0;
    rc                   = insert_meta(sql, txn, now, &u_ttid);
    if (M_sql_error_is_error(rc)) {
        if (M_sql_error_is_rollback(rc) || M_sql_error_is_disconnect(rc))
            return rc;
        return fail_result(txn, U_RES_DBFAILURE, "Failed to insert stored transaction meta data");
    }

    char ttid[32];
    char ts[32];
    M_snprintf(ttid, sizeof(ttid), "U%" PRId64, u_ttid);
    M_snprintf(ts, sizeof(ts), "%" PRId64, now);

    M_hash_dict_t *rec = build_record(txn);
    M_hash_dict_remove(rec, "simulate_toreversal");
    unsigned char *key  = enc_get_txn_symkey(txn);
    char           kerr[64] = "";
    M_hash_dict_t *rows = key != nullptr ? stored_trans_encrypt_record(rec, pubkey.p, pubkeyid.p, key,
                                                                        U_STORED_SYMKEY_LEN, kerr, sizeof(kerr))
                                         : nullptr;
    // Only the wrapped form in the rows is needed from here on, so the plain key is wiped before
    // the rows are written.
    if (key != nullptr)
        zorvane::misc::wipe(key, U_STORED_SYMKEY_LEN);
    M_free(key);
    // The record held the decrypted card data.
    M_hash_dict_destroy(rec);
    // The meta row is already in at this point. The USER_ERR from decline rolls it back, so no
    // record without fields remains.
    if (rows == nullptr)
        return decline(txn, "Key encryption failed");

    rc = stored_trans_insert_rows(sql, u_ttid, txn->db_user_id, rows, nullptr, 0);
    M_hash_dict_destroy(rows);
    if (M_sql_error_is_error(rc)) {
        first_error(err, err_len, "Failed to insert stored transaction data");
        // A result is set only for errors that won't be retried; otherwise a later successful
        // attempt would still carry the failure.
        if (!M_sql_error_is_rollback(rc) && !M_sql_error_is_disconnect(rc))
            u_txn_set_result(txn, U_RES_DBFAILURE, "Failed to insert stored transaction data");
        return rc;
    }
    // store_trans_data_update_icc reads the id back from this response entry.
    M_hash_dict_insert(txn->response, "ttid", ttid);
    M_hash_dict_insert(txn->response, "timestamp", ts);
    M_free(txn->ttid);
    txn->ttid = M_strdup(ttid);
    return OK;
}

M_sql_error_code store_trans_data_update_icc(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st     *txn = T(arg);
    owned         icc(u_enc_dict_get_direct(txn->card_data, "icc"));
    const int64_t u_ttid = parse_u_ttid(M_hash_dict_get_direct(txn->response, "ttid"));
    // Without chip data or a stored id there is nothing to change. A ttid lacking the leading "U"
    // ends here as well.
    if (!non_empty(icc.p) || u_ttid == 0)
        return USER_OK;
    unsigned char *key = enc_get_txn_symkey(txn);
    // With no key the length is passed as 0 and enc_val gives NULL, so a transaction that isn't
    // stored encrypted leaves through the USER_OK below.
    owned          enc(enc_val("rsa-aes", key, key != nullptr ? U_STORED_SYMKEY_LEN : 0, icc.p));
    if (key != nullptr)
        zorvane::misc::wipe(key, U_STORED_SYMKEY_LEN);
    M_free(key);
    zorvane::misc::wipe(icc.p, M_str_len(icc.p));
    if (enc.p == nullptr)
        return USER_OK;
    // Replaces an existing row only. If the record was stored without chip data, no row matches
    // and the call still succeeds.
    Stmt st("UPDATE \"stored_trans\" SET \"val\" = ? WHERE \"u_ttid\" = ? AND \"userid\" = ? AND \"key\" = ?");
    st.txt(enc.p).i64(u_ttid).i32(txn->db_user_id).txt("e_icc");
    const M_sql_error_code rc = st.run(sql);
    if (M_sql_error_is_error(rc))
        first_error(err, err_len, "Failed to update stored chip data");
    return rc;
}

// Sets *u_ttid before the lookup, so the caller may use it only when OK is returned.
M_sql_error_code stored_trans_verify_u_ttid(M_sql_trans_t *sql, u_txn_st *txn, int64_t *u_ttid, bool responses,
                                            char *err, size_t err_len)
{
    int  kind     = 0;
    char msg[128] = "";
    *u_ttid       = u_txn_get_uttid(txn, &kind, msg, sizeof(msg));
    // A kind of 1 means a usable id was read, and 2 that the request had none. Other kinds are
    // reported as invalid, with the message filled in by the call above.
    if (kind != 1)
        return fail_result(txn, kind == 2 ? U_RES_MISSING_PARAM : U_RES_INVALID_PARAM, msg);

    // Type 2 is a tab, and types 1 and 3 are the other stored records. Filtering by type stops a
    // tab request from reaching a standin record and the other way round.
    const char *q = responses ? "SELECT 1 FROM \"stored_response_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?"
                    : is_tab(txn)
                        ? "SELECT 1 FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ? AND \"type\" = 2"
                        : "SELECT 1 FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ? AND "
                          "(\"type\" = 1 OR \"type\" = 3)";
    Stmt st(q);
    st.i64(*u_ttid).i32(txn->db_user_id);
    const M_sql_error_code rc = st.run(sql);
    if (M_sql_error_is_error(rc)) {
        first_error(err, err_len, "Failed to verify ttid");
        return rc;
    }
    // An unknown id, another user's id and an id of the wrong type all get the same answer.
    if (st.rows() == 0)
        return fail_result(txn, U_RES_INVALID_PARAM, "ttid not found for user");
    return OK;
}

M_sql_error_code stored_trans_verify_unlocked(M_sql_trans_t *sql, u_txn_st *txn, int64_t u_ttid, char *err,
                                              size_t err_len)
{
    if (!(txn->action & u_act::STANDIN))
        return OK;
    Stmt st("SELECT \"last_send_ts\" FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    st.i64(u_ttid).i32(txn->db_user_id);
    const M_sql_error_code rc = st.run(sql);
    if (M_sql_error_is_error(rc)) {
        first_error(err, err_len, "Failed to verify ttid lock status");
        return rc;
    }
    // A missing record is not locked. Whether it exists is for stored_trans_verify_u_ttid to
    // decide.
    if (st.rows() == 0)
        return OK;
    // 0 means never sent and leaves the record free. With now at 10000 the limit is 9400, so a
    // send time of 9400 is still locked and 9399 is not.
    const int64_t sent = st.num(0, 0);
    // A time ahead of now (the clock went back) counts as just taken.
    if (sent != 0 && sent >= u_stored_now_s() - LOCK_S)
        return fail_result(txn, U_RES_INVALID_PARAM, "ttid currently locked");
    return OK;
}

// Works in three stages: increments become new totals in the request, then the meta amount is set,
// then the text rows are brought in line. The caller must have checked that the record belongs to
// the user.
M_sql_error_code stored_trans_update_data(M_sql_trans_t *sql, u_txn_st *txn, int64_t u_ttid, char *err,
                                          size_t err_len)
{
    M_hash_dict_t *ud = udata(txn);
    M_hash_dict_insert(ud, "updated", "false");
    const int32_t userid = txn->db_user_id;

    static constexpr struct {
        const char *key;
        const char *target;
        const char *zero_text;
    } incs[] = {{"u_up_amount", "amount", "u_up_amount cannnot be $0"},
                {"u_up_examount", "examount", "u_add_examount cannnot be $0"},
                {"u_up_tax", "tax", "u_add_tax cannnot be $0"}};
    const bool has_direct = req(txn, "amount") != nullptr || req(txn, "examount") != nullptr ||
                            req(txn, "tax") != nullptr;
    // Looks through all increments before any is applied, so a forbidden mix is refused while the
    // request is still unchanged.
    for (const auto &inc : incs) {
        const char *v = req(txn, inc.key);
        if (v == nullptr)
            continue;
        char msg[96];
        if (has_direct) {
            M_snprintf(msg, sizeof(msg), "%s cannnot be used with amount/examount/tax", inc.key);
            return fail_result(txn, U_RES_INVALID_PARAM, msg);
        }
        if (!is_tab(txn)) {
            M_snprintf(msg, sizeof(msg), "%s can only be used with tabs", inc.key);
            return fail_result(txn, U_RES_INVALID_PARAM, msg);
        }
    }
    for (const auto &inc : incs) {
        const char *v = req(txn, inc.key);
        if (v == nullptr)
            continue;
        // Amounts are handled as whole cents, "2.50" as 250, which avoids rounding in the sum. A
        // negative increment passes this test and lowers the total.
        const int64_t add = M_atofi100(v);
        if (add == 0)
            return fail_result(txn, U_RES_INVALID_PARAM, inc.zero_text);
        int64_t          stored = 0;
        M_sql_error_code rc     = OK;
        // The amount is taken from the meta row, where it is a number, while the other two exist
        // only as text rows.
        if (M_str_eq(inc.target, "amount")) {
            Stmt st("SELECT \"amount\" FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
            st.i64(u_ttid).i32(userid);
            rc = st.run(sql);
            if (!M_sql_error_is_error(rc) && st.rows() > 0)
                stored = st.num(0, 0);
        } else {
            char *val   = nullptr;
            bool  found = false;
            rc          = read_row(sql, u_ttid, userid, inc.target, &val, &found);
            stored      = M_atofi100(val);
            M_free(val);
        }
        if (M_sql_error_is_error(rc)) {
            first_error(err, err_len, "Failed to update amount");
            return rc;
        }
        char total[48];
        // With 1000 stored and 250 to add, the request now holds "12.50". From here on it is
        // treated just like an amount the caller sent directly.
        cents_text(stored + add, total, sizeof(total));
        M_hash_dict_insert(txn->request, inc.target, total);
    }

    // The amount is kept twice, as cents in the meta row and as text among the fields. This writes
    // the first, and the loop below writes the second because "amount" is one of its keys.
    const char *amount = req(txn, "amount");
    if (amount != nullptr) {
        const int64_t cents = M_atofi100(amount);
        // Also catches a negative increment that takes the total to zero or below.
        if (cents <= 0)
            return fail_result(txn, U_RES_INVALID_PARAM, "Amount cannot be <= $0");
        Stmt st("UPDATE \"stored_trans_meta\" SET \"amount\" = ? WHERE \"u_ttid\" = ? AND \"userid\" = ?");
        st.i64(cents).i64(u_ttid).i32(userid);
        if (M_sql_error_is_error(st.run(sql))) {
            first_error(err, err_len, "Failed to update transaction data");
            return st.rc;
        }
        // Set even when the new amount equals the old one, since the meta row is written without
        // comparing.
        M_hash_dict_insert(ud, "updated", "true");
    }

    for (const char *key : tab_update_keys) {
        const char *v = req(txn, key);
        if (v == nullptr)
            continue;
        char            *old   = nullptr;
        bool             found = false;
        M_sql_error_code rc    = read_row(sql, u_ttid, userid, key, &old, &found);
        // A row that already holds the same text is left alone and doesn't count as an update.
        const bool       same  = found && M_str_eq(old, v);
        M_free(old);
        // An empty value matters only if a row exists, which write_row then deletes. With no row
        // there is nothing to clear.
        if (!M_sql_error_is_error(rc) && !same && (found || non_empty(v))) {
            rc = write_row(sql, u_ttid, userid, key, v, found);
            if (!M_sql_error_is_error(rc))
                M_hash_dict_insert(ud, "updated", "true");
        }
        if (M_sql_error_is_error(rc)) {
            first_error(err, err_len, "Failed to update transaction data");
            return rc;
        }
    }

    const char *action = req(txn, "action");
    if (!non_empty(action))
        action = req(txn, "action_trans");
    // Completing a preauth turns the stored action into "sale". A record stored with a different
    // action keeps it.
    if (M_str_caseeq(action, "force") || M_str_caseeq(action, "preauthcomplete")) {
        char            *stored = nullptr;
        bool             found  = false;
        M_sql_error_code rc     = read_row(sql, u_ttid, userid, "action", &stored, &found);
        if (!M_sql_error_is_error(rc) && found && M_str_caseeq(stored, "preauth"))
            rc = write_row(sql, u_ttid, userid, "action", "sale", true);
        M_free(stored);
        if (M_sql_error_is_error(rc)) {
            first_error(err, err_len, "Failed to update transaction data");
            return rc;
        }
    }
    return OK;
}

// A record without rows is not an error and leaves user_data as it was. Callers that need the
// record to exist verify the id first.
M_sql_error_code stored_trans_load_data(M_sql_trans_t *sql, u_txn_st *txn, int64_t u_ttid, char *err,
                                        size_t err_len)
{
    Stmt st("SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    st.i64(u_ttid).i32(txn->db_user_id);
    const M_sql_error_code rc = st.run(sql);
    if (M_sql_error_is_error(rc)) {
        first_error(err, err_len, "Failed to load transactiond data");
        return rc;
    }
    M_hash_dict_t *ud = udata(txn);
    // Walks all blocks of the result, not just the first, so a record with many rows is loaded in
    // full.
    st.each([&](size_t r) {
        const char *k = st.text(r, 0);
        if (!non_empty(k) || (M_str_caseeq_start(k, "rcpt_") && !M_str_caseeq(k, "rcpt_user_notes")))
            return;
        M_hash_dict_insert(ud, k, st.text(r, 1));
    });
    return OK;
}

// The update comes before the load so that the values read back already contain the request's
// changes. A step that doesn't answer OK stops the ones after it.
M_sql_error_code stored_trans_tab_load(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st        *txn    = T(arg);
    int64_t          u_ttid = 0;
    M_sql_error_code rc     = stored_trans_verify_u_ttid(sql, txn, &u_ttid, false, err, err_len);
    if (rc == OK)
        rc = stored_trans_update_data(sql, txn, u_ttid, err, err_len);
    if (rc == OK) {
        // Only the update step's own marker; removed so that it doesn't mix with the record's
        // fields.
        M_hash_dict_remove(udata(txn), "updated");
        rc = stored_trans_load_data(sql, txn, u_ttid, err, err_len);
    }
    if (rc == OK) {
        Stmt st("SELECT \"amount\" FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
        st.i64(u_ttid).i32(txn->db_user_id);
        rc = st.run(sql);
        if (!M_sql_error_is_error(rc)) {
            // Checks the amount after the updates were applied, so a tab opened without one can
            // still be closed when the request brings it.
            if (st.rows() == 0 || st.num(0, 0) == 0)
                return fail_result(txn, U_RES_INVALID_PARAM, "Amount not set or is $0");
            // Has to follow the load, which brings in the action the tab was stored with.
            M_hash_dict_insert(udata(txn), "action", "sale");
            return OK;
        }
    }
    if (M_sql_error_is_error(rc))
        first_error(err, err_len, "Failed to load tab data");
    return rc;
}

M_sql_error_code stored_trans_tab_delete(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st     *txn    = T(arg);
    const int64_t u_ttid = u_txn_get_uttid(txn, nullptr, nullptr, 0);
    // The type condition takes the place of a separate check. When the id names no tab of this
    // user nothing is deleted, and the call still succeeds.
    Stmt          meta("DELETE FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ? AND \"type\" = 2");
    meta.i64(u_ttid).i32(txn->db_user_id);
    M_sql_error_code rc = meta.run(sql);
    // The rows go only with their tab: a record of another type keeps them.
    if (!M_sql_error_is_error(rc) && M_sql_stmt_result_affected_rows(meta.s) > 0)
        rc = delete_record(sql, u_ttid, txn->db_user_id);
    if (M_sql_error_is_error(rc))
        first_error(err, err_len, "Failed to remove tab");
    return rc;
}

M_sql_error_code stored_trans_tab_convert(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st     *txn    = T(arg);
    const int64_t u_ttid = u_txn_get_uttid(txn, nullptr, nullptr, 0);
    // Matching on type 2 means the change works once: a second call finds no tab and is answered
    // with "ttid not found for user".
    Stmt          meta("UPDATE \"stored_trans_meta\" SET \"type\" = 1 WHERE \"u_ttid\" = ? AND \"userid\" = ? AND "
                       "\"type\" = 2");
    meta.i64(u_ttid).i32(txn->db_user_id);
    M_sql_error_code rc = meta.run(sql);
    if (!M_sql_error_is_error(rc) && M_sql_stmt_result_affected_rows(meta.s) == 0) {
        first_error(err, err_len, "Failed to convert tab to stored transaction");
        return fail_result(txn, U_RES_INVALID_PARAM, "ttid not found for user");
    }
    if (!M_sql_error_is_error(rc)) {
        char *old   = nullptr;
        bool  found = false;
        // Only whether the row exists is of interest, so the old value is freed at once. write_row
        // needs it to choose between changing the row and adding one.
        rc          = read_row(sql, u_ttid, txn->db_user_id, "action", &old, &found);
        M_free(old);
        if (!M_sql_error_is_error(rc))
            rc = write_row(sql, u_ttid, txn->db_user_id, "action", "sale", found);
    }
    if (M_sql_error_is_error(rc))
        first_error(err, err_len, "Failed to convert tab to stored transaction");
    return rc;
}

M_sql_error_code del_tran_resp(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st   *txn  = T(arg);
    const char *ttid = req(txn, "ttid");
    int64_t     srv  = 0;
    // A non-zero number in "ttid" is translated into the stored id and takes precedence over a
    // "u_ttid" sent with it.
    if (non_empty(ttid) && M_str_to_int64_ex(ttid, M_str_len(ttid), 10, &srv, nullptr) == M_STR_INT_SUCCESS &&
        srv != 0) {
        Stmt st("SELECT \"u_ttid\" FROM \"stored_response_meta\" WHERE \"ttid\" = ? AND \"userid\" = ?");
        st.i64(srv).i32(txn->db_user_id);
        if (M_sql_error_is_error(st.run(sql))) {
            first_error(err, err_len, "Failed to delete transaction response");
            return st.rc;
        }
        char u[32];
        // With no match "U0" is written on purpose: it displaces the caller's "u_ttid", so the
        // check below can't fall back on a different response.
        M_snprintf(u, sizeof(u), "U%" PRId64, st.rows() > 0 ? st.num(0, 0) : 0);
        M_hash_dict_insert(txn->request, "u_ttid", u);
    }
    int64_t          u_ttid = 0;
    M_sql_error_code rc     = stored_trans_verify_u_ttid(sql, txn, &u_ttid, true, err, err_len);
    if (rc != OK)
        return rc;
    // Meta row and field rows go in the same SQL transaction, so a failure in the second statement
    // doesn't leave fields without their meta row.
    Stmt meta("DELETE FROM \"stored_response_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    meta.i64(u_ttid).i32(txn->db_user_id);
    rc = meta.run(sql);
    if (!M_sql_error_is_error(rc)) {
        Stmt rows("DELETE FROM \"stored_response\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
        rows.i64(u_ttid).i32(txn->db_user_id);
        rc = rows.run(sql);
    }
    if (M_sql_error_is_error(rc))
        first_error(err, err_len, "Failed to delete transaction response");
    return rc;
}

// Two separate lookups that share only user_data. A failed query or missing row means less data,
// never a failure, so a caller must look at the entries themselves.
bool load_bins(u_txn_st *txn)
{
    M_hash_dict_t *ud = udata(txn);
    M_buf_t       *buf = M_buf_create();
    {
        Stmt st("SELECT \"data\" FROM \"command\" WHERE \"userid\" = ? AND \"command\" = ?");
        st.i32(txn->db_user_id).txt("cardparams");
        if (!M_sql_error_is_error(st.run(nullptr)) && st.rows() > 0) {
            const char *data = st.text(0, 0);
            M_csv_t    *csv  = M_csv_parse(data, M_str_len(data), ',', '"', 0);
            // Stays at -1 when the data can't be parsed or has no such column, and the loop is
            // then skipped.
            const ssize_t col = csv != nullptr ? M_csv_get_cell_num(csv, "gift_binrange") : -1;
            for (size_t r = 0; col >= 0 && r < M_csv_get_numrows(csv); r++) {
                const char *cell = M_csv_get_cellbynum(csv, r, static_cast<size_t>(col));
                if (non_empty(cell)) {
                    M_buf_add_str(buf, cell);
                    M_buf_add_byte(buf, '\n');
                }
            }
            M_csv_destroy(csv);
        }
    }
    char *ranges = M_buf_finish_str(buf, nullptr);
    // Set in every case, as an empty text when no range was found.
    M_hash_dict_insert(ud, "gift_binrange", ranges != nullptr ? ranges : "");
    M_free(ranges);

    // Follows a chain from the device serial to its "loas" text, from the hash of that text to a
    // load id, and from there to the card parameters. A broken link ends the search and leaves
    // "cardparams" unset, while the ranges above stay.
    Stmt term("SELECT \"loas\" FROM \"terminal\" WHERE \"sid\" = ?");
    term.txt(txn->dev_serial);
    if (M_sql_error_is_error(term.run(nullptr)) || term.rows() == 0)
        return true;
    // "loadid_info" is searched by this hash together with the user, so the text has to be hashed
    // exactly as it was stored.
    owned hash(u_sha256(term.text(0, 0)));
    Stmt  info("SELECT \"loadid\" FROM \"loadid_info\" WHERE \"userid\" = ? AND \"loas_hash\" = ?");
    info.i32(txn->db_user_id).txt(hash.p);
    if (M_sql_error_is_error(info.run(nullptr)) || info.rows() == 0)
        return true;
    Stmt ld("SELECT \"data\" FROM \"ld\" WHERE \"loadid\" = ? AND \"command\" = ?");
    ld.txt(info.text(0, 0)).txt("cardparams");
    if (!M_sql_error_is_error(ld.run(nullptr)) && ld.rows() > 0 && non_empty(ld.text(0, 0)))
        M_hash_dict_insert(ud, "cardparams", ld.text(0, 0));
    return true;
}
