/* Encrypted dictionary, key stores and the application's hashing.
 *
 * u_enc_dict: a string-to-string map whose values are held only encrypted
 * (AES-256-CBC under a random key of the dictionary's own, a fresh random IV
 * per value). Keys are compared ignoring ASCII case. Every read hands out a
 * new plain copy, freed by the caller with M_free (which wipes it). Not
 * thread-safe.
 *
 * The MAC key store (per device sid) and the password store (per user id)
 * are process-wide and locked; they hold their keys and passwords encrypted
 * in the same way and hand out copies only.
 *
 * Hashing: PBKDF2-HMAC-SHA256 password records, SHA-256 and HMAC-SHA256, all
 * in upper-case hexadecimal. */
#ifndef ZORVANE_ENC_DICT_H
#define ZORVANE_ENC_DICT_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>

M_BEGIN_IMPORTS

/* ---- encrypted dictionary ---------------------------------------------------- */

struct u_enc_dict;
typedef struct u_enc_dict u_enc_dict_t;
struct u_enc_dict_enum;
typedef struct u_enc_dict_enum u_enc_dict_enum_t;

M_API u_enc_dict_t *u_enc_dict_create(void) M_MALLOC;
M_API void u_enc_dict_destroy(u_enc_dict_t *dict);
/* An empty key or value is ignored; otherwise replaces an earlier value. */
M_API void u_enc_dict_insert(u_enc_dict_t *dict, const char *key, const char *value);
/* True when present; *value (when asked) gets a new plain copy. */
M_API bool u_enc_dict_get(const u_enc_dict_t *dict, const char *key, char **value);
M_API char *u_enc_dict_get_direct(const u_enc_dict_t *dict, const char *key) M_MALLOC;
M_API void u_enc_dict_remove(u_enc_dict_t *dict, const char *key);
M_API size_t u_enc_dict_num_keys(const u_enc_dict_t *dict);
M_API M_hash_dict_t *u_enc_dict_to_unenc(const u_enc_dict_t *dict) M_MALLOC;
M_API u_enc_dict_t *u_enc_dict_from_unenc(const M_hash_dict_t *plain) M_MALLOC;
/* Walks the keys present when it starts, sorted; *key is borrowed from the
 * enumeration, *value (when asked) a new plain copy (NULL for a key removed
 * since). */
M_API size_t u_enc_dict_enumerate(const u_enc_dict_t *dict, u_enc_dict_enum_t **dictenum);
M_API bool u_enc_dict_enumerate_next(const u_enc_dict_t *dict, u_enc_dict_enum_t *dictenum, const char **key,
                                     char **value);
M_API void u_enc_dict_enumerate_free(u_enc_dict_enum_t *dictenum);
/* Inserts every entry of plain into *dest (created when NULL) and destroys
 * plain. */
M_API void u_enc_dict_merge_dict(u_enc_dict_t **dest, M_hash_dict_t *plain);
/* Moves every entry of src into *dest (re-encrypted under dest's key,
 * replacing entries of the same name) and destroys src; a NULL *dest takes
 * src. */
M_API void u_enc_dict_merge(u_enc_dict_t **dest, u_enc_dict_t *src);
/* A copy with a key of its own, every value re-encrypted. */
M_API u_enc_dict_t *u_enc_dict_duplicate(const u_enc_dict_t *dict) M_MALLOC;

/* ---- MAC key store ---------------------------------------------------------- */

M_API void ms_keystore_init(void);
M_API void ms_keystore_deinit(void);
/* Each non-empty key given becomes current, the current one previous. */
M_API void ms_keystore_set(const char *sid, const char *pin_key, const char *mac_key);
/* New copies of the current keys (outputs may be NULL; they start NULL). */
M_API void ms_keystore_get_keys(const char *sid, char **pin_key, char **mac_key);
/* Each previous key that is set becomes current again; then as get_keys.
 * Nothing happens when neither output is asked for. */
M_API void ms_keystore_revert_keys(const char *sid, char **pin_key, char **mac_key);
M_API void ms_keystore_remove(const char *sid);
/* True when the keys were last set more than 86400 s ago, or never. */
M_API bool ms_keystore_need_update(const char *sid);
M_API M_list_str_t *ms_keystore_list(void) M_MALLOC;

/* ---- password store ----------------------------------------------------------- */

M_API void pwd_keystore_init(void);
M_API void pwd_keystore_deinit(void);
M_API bool pwd_keystore_has_pwd(uint64_t user_id);
M_API void pwd_keystore_set(uint64_t user_id, const char *password);
M_API char *pwd_keystore_get_pwd(uint64_t user_id) M_MALLOC;
M_API void pwd_keystore_remove(uint64_t user_id);
M_API M_list_u64_t *pwd_keystore_list(void) M_MALLOC;
M_API size_t pwd_keystore_num_stored(void);

/* ---- hashing ---------------------------------------------------------------------- */

/* The only PBKDF2 algorithm: HMAC-SHA256. */
#define U_PBKDF2_ALGO_SHA256 1
/* Iteration counts above this are refused when verifying and capped when
 * generating, so that no record can stall the verifier. */
#define U_PBKDF2_MAX_ITERATIONS 10000000U

/* The setting "zorvane/password_iterations" (an unsigned decimal; NULL when
 * not set): read from the settings by the application, handed here. */
M_API void u_pbkdf2_set_iterations_setting(const char *value);

/* A serialised record hash=..;salt=..;algo=SHA256;num_iter=.. or NULL. */
M_API char *u_pbkdf2_generate(const char *password) M_MALLOC;
M_API bool u_pbkdf2_verify(const char *password, const char *record);
M_API bool u_pbkdf2_verify_raw(const char *password, const unsigned char *hash, size_t hash_len,
                               const unsigned char *salt, size_t salt_len, uint64_t iterations, int algorithm);
M_API unsigned char *u_pbkdf2_generate_raw_int(const char *password, const unsigned char *salt, size_t salt_len,
                                               uint64_t iterations, int algorithm, size_t *out_len) M_MALLOC;
/* 64 upper-case hexadecimal characters, or NULL for empty input. */
M_API char *u_sha256(const char *text) M_MALLOC;
M_API char *u_hmac_sha256(const char *key, const char *message) M_MALLOC;

M_END_IMPORTS

#endif
