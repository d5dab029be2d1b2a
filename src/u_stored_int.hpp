// Database work on stored (standin and tab) transactions for one
// transaction object. Each function with an SQL transaction runs on a
// database pool thread inside that transaction (the "DB Query" work of the
// flows) and answers an SQL result code: 0 done, 700 nothing to do, 702 the
// transaction's result or its decline data are already set (the SQL
// transaction is rolled back), anything else an SQL error. Error buffers are
// written only while still empty.
//
// Output goes into the transaction's user_data ("cached user data"), the
// response and, for the u_ttid mapping, the request.
#ifndef ZORVANE_SRC_U_STORED_INT_HPP
#define ZORVANE_SRC_U_STORED_INT_HPP

#include "u_txn_int.hpp"

#include <quarnix/sql.h>

#include <cstddef>
#include <cstdint>

// Seconds since the epoch for stored times and their limits. While the event
// loops run on the test clock, this moves with it.
int64_t u_stored_now_s();

// The user's standin public key into user_data ("pubkey", "pubkeyid",
// "pubkey_type"); "Failed to load standin keys" and 702 when the user has
// none.
M_sql_error_code stored_key_load(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);

// The transaction's 32-byte key, made on first use (kept Base64 under
// "symkey" in the transaction's encrypted dictionary); NULL unless the
// transaction is stored under an "rsa-aes" key. Free with M_free.
unsigned char *enc_get_txn_symkey(u_txn_st *txn);

// Stores the transaction as a stored record. Declines (no key, unsupported
// key, key wrapping failed) set "stored_decline" "yes" and
// "stored_decline_verbiage" in user_data and answer 702.
M_sql_error_code stored_trans_store_data(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);

// Re-encrypts the chip data into row "e_icc" of the stored record named by
// the response's "ttid"; 700 when there is nothing to update.
M_sql_error_code store_trans_data_update_icc(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);

// The request's "u_ttid" checked against the user's stored responses
// (responses) or stored records of the request's kind (tabs for u_action
// tab, else standin and passthrough).
M_sql_error_code stored_trans_verify_u_ttid(M_sql_trans_t *sql, u_txn_st *txn, int64_t *u_ttid, bool responses,
                                            char *err, size_t err_len);

// u_action standin only: a record an upload took within the last 600 s is
// locked (INVALID_PARAM "ttid currently locked", 702). Without sql the check
// runs directly on the pool.
M_sql_error_code stored_trans_verify_unlocked(M_sql_trans_t *sql, u_txn_st *txn, int64_t u_ttid, char *err,
                                              size_t err_len);

// Applies the request's updatable fields and amount increments to a stored
// record; "updated" "true" or "false" in user_data.
M_sql_error_code stored_trans_update_data(M_sql_trans_t *sql, u_txn_st *txn, int64_t u_ttid, char *err,
                                          size_t err_len);

// Copies the record's rows into user_data (receipt rows other than
// "rcpt_user_notes" left out; encrypted rows as stored).
M_sql_error_code stored_trans_load_data(M_sql_trans_t *sql, u_txn_st *txn, int64_t u_ttid, char *err,
                                        size_t err_len);

// Tabs: load for closing (with the request's updates), delete, convert to a
// standin record.
M_sql_error_code stored_trans_tab_load(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);
M_sql_error_code stored_trans_tab_delete(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);
M_sql_error_code stored_trans_tab_convert(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);

// Deletes the stored response named by the request's "ttid" (the payment
// server's) or "u_ttid".
M_sql_error_code del_tran_resp(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);

// The merchant's gift BIN ranges ("gift_binrange", one range per line) and
// the device load's card parameters ("cardparams") into user_data; runs on
// the pool without a transaction and always answers true.
bool load_bins(u_txn_st *txn);

#endif
