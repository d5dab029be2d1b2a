/* Stored (standin and tab) transactions: the encrypted form of a record
 * before it is written to the stored_trans table.
 *
 * Every value whose key is not on the clear list is stored as Base64 of a
 * random 16-byte IV and its AES-256-CBC (PKCS#7) ciphertext under a random
 * 256-bit key of the transaction, under the key's name with "e_" in front.
 * The transaction key itself is stored once, under "e_id", as "LUMIFRAYTE",
 * "|", the public key's id, "|" and Base64 of its RSA-OAEP (SHA-1, MGF1 with
 * SHA-1) encryption under the user's public key (PEM). Only the holder of the
 * private key (the payment server) can read the values. The format is the
 * one the payment server reads: it carries no integrity check of its own. */
#ifndef ZORVANE_U_STORED_H
#define ZORVANE_U_STORED_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/sql.h>

M_BEGIN_IMPORTS

/* Size of a transaction key. */
#define U_STORED_SYMKEY_LEN 32

/* Whether the request key's value is stored in plain text (names compared
 * without case; "device_*" and "u_*" included). */
M_API bool stored_is_clear_key(const char *key);

/* Encrypted form of value; NULL when the scheme is not "rsa-aes" (any case),
 * the key is missing or not 32 bytes, or the value is empty. Free with
 * M_free. */
M_API char *enc_val(const char *scheme, const unsigned char *key, size_t key_len, const char *value) M_MALLOC;

/* The "e_id" value for key under the PEM public key; NULL when the public
 * key cannot be read or the encryption fails. */
M_API char *stored_key_wrap(const char *pubkey_pem, const char *pubkeyid, const unsigned char *key,
                            size_t key_len) M_MALLOC;

/* The rows of a record as stored: "simulate_toreversal" dropped, clear keys
 * as they are, every other key as "e_<key>" holding enc_val of its value (a
 * key ending in "e_id" keeps its value, under its "e_" name), and "e_id".
 * NULL ("Key encryption failed" in err) when the key cannot be wrapped. */
M_API M_hash_dict_t *stored_trans_encrypt_record(const M_hash_dict_t *record, const char *pubkey_pem,
                                                 const char *pubkeyid, const unsigned char *key, size_t key_len,
                                                 char *err, size_t err_len) M_MALLOC;

/* Inserts the rows (u_ttid, userid, key, value) in one multi-row statement
 * inside the transaction; the SQL result code, "Failed to insert stored
 * transaction data" in err on failure. */
M_API M_sql_error_code stored_trans_insert_rows(M_sql_trans_t *sql, int64_t u_ttid, int32_t userid,
                                                const M_hash_dict_t *rows, char *err, size_t err_len);

M_END_IMPORTS

#endif
