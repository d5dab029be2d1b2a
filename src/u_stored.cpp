// Encryption of stored transactions and their rows in the database.
#include <zorvane/u_stored.h>

#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include "misc/u_common_int.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <mutex>

namespace {

using zorvane::misc::set_error;

// Turns the plain name and value pairs of a transaction into rows for the database and writes
// them. stored_trans_encrypt_record first wraps the caller's symmetric key under an RSA public
// key, then goes through the fields: names on this list stay readable, while the others gain an
// "e_" prefix and, unless they end in "e_id", are encrypted by enc_val. The wrapped key becomes
// row "e_id", so opening a record from its rows takes the matching private key.
// stored_trans_insert_rows then writes the finished rows through one statement. The cached public
// key is the state shared between calls and has its own lock.
constexpr const char *clear_keys[] = {
    "accttype",   "action",        "action_trans",    "action_admin",   "action_sys", "action_su",
    "admin",      "advancedeposit", "amount",         "cardpresent",    "capturecardtype",
    "cardholdername", "cashbackamount", "clerkid",    "comments",       "custref",    "debtrepayment",
    "examount",   "expdate",       "goods",           "healthcare",     "laneid",     "language",
    "noshow",     "nsf",           "ordernum",        "origtype",       "pclevel",    "priority",
    "ptrannum",   "recurring",     "rfid",            "sequenceid",     "serialnum",  "sid",
    "stationid",  "surchargeamount", "tax",           "timeout",        "timestamp",  "ttid",
    "voidorigtype", "device_*",    "u_*",
};

// One AES block, the IV size that CBC needs. The IV is kept in front of the ciphertext.
constexpr size_t IV_LEN = 16;

// Heap buffer of the library's allocator, wiped and freed on scope exit.
struct Bytes {
    unsigned char *p   = nullptr;
    size_t         len = 0;
    // Asks for at least one byte, so a length of 0 still requests a real block, while len keeps
    // the size the caller gave.
    explicit Bytes(size_t n) : p(static_cast<unsigned char *>(M_malloc_zero(n == 0 ? 1 : n))), len(n) {}
    Bytes(const Bytes &)            = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() { M_free(p); }
};

bool ends_with_case(const char *s, const char *suffix)
{
    const size_t a = M_str_len(s);
    const size_t b = M_str_len(suffix);
    // The length test has to come first, because s + a - b would point before the text when the
    // suffix is the longer one. For "device_id" and "e_id" the comparison starts at offset 9 - 4 =
    // 5.
    return a >= b && M_str_caseeq(s + a - b, suffix);
}

// The last public key read: every record of a user wraps its key under the
// same PEM text, and reading PEM is the costliest step of a store.
std::mutex key_cache_lock;
// The text and the key change together and only under key_cache_lock. The cache owns its copy of
// the text and one reference to the key.
char      *key_cache_pem = nullptr;
EVP_PKEY  *key_cache_key = nullptr;

// A reference to the key of the PEM text (free with EVP_PKEY_free), or NULL.
EVP_PKEY *load_pubkey(const char *pem)
{
    std::lock_guard<std::mutex> guard(key_cache_lock);
    if (key_cache_key != nullptr && M_str_eq(key_cache_pem, pem)) {
        // The extra reference belongs to the caller, whose key thus stays valid even if another
        // thread replaces the cache entry in the meantime.
        EVP_PKEY_up_ref(key_cache_key);
        return key_cache_key;
    }
    BIO      *bio  = BIO_new_mem_buf(pem, -1);
    EVP_PKEY *pkey = bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (pkey == nullptr)
        return nullptr;
    // Reached only after a successful read, so bad PEM text leaves the old entry in place. Callers
    // still using the old key hold references of their own.
    EVP_PKEY_free(key_cache_key);
    M_free(key_cache_pem);
    key_cache_pem = M_strdup(pem);
    key_cache_key = pkey;
    // The reference from the reader now belongs to the cache, so the caller needs a second one.
    EVP_PKEY_up_ref(pkey);
    return pkey;
}

} // namespace

bool stored_is_clear_key(const char *key)
{
    if (M_str_isempty(key))
        return false;
    for (const char *c : clear_keys) {
        // A trailing '*' makes the entry a prefix. "device_*" has n = 8, so the first 7 characters
        // are compared: "device_" and "DEVICE_x" match, "device" is too short.
        const size_t n = M_str_len(c);
        if (c[n - 1] == '*') {
            if (M_str_len(key) >= n - 1 && M_str_caseeq_max(key, c, n - 1))
                return true;
        } else if (M_str_caseeq(key, c)) {
            return true;
        }
    }
    return false;
}

// Gives Base64 text of the IV followed by the AES-256-CBC ciphertext, to be freed with M_free. An
// empty value gives NULL just like a wrong scheme, a wrong key length or a failed cipher call, so
// callers can't tell these apart.
char *enc_val(const char *scheme, const unsigned char *key, size_t key_len, const char *value)
{
    if (!M_str_caseeq(scheme, "rsa-aes") || key == nullptr || key_len != U_STORED_SYMKEY_LEN || M_str_isempty(value))
        return nullptr;
    const size_t len = M_str_len(value);
    // Padding adds 1 to 16 bytes, so this fits exactly in the worst case: a 16-byte value takes 16
    // + 16 + 16 = 48 bytes.
    Bytes        out(IV_LEN + len + 16);
    // A fresh IV for each value keeps equal values under one key from giving equal text.
    if (RAND_bytes(out.p, IV_LEN) != 1)
        return nullptr;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int             n1  = 0;
    int             n2  = 0;
    // The update writes whole blocks and the final call the padded rest: for 20 bytes n1 is 16 and
    // n2 is 16.
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, out.p) == 1 &&
                    EVP_EncryptUpdate(ctx, out.p + IV_LEN, &n1, reinterpret_cast<const unsigned char *>(value),
                                      static_cast<int>(len)) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.p + IV_LEN + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return nullptr;
    return M_bincodec_encode_alloc(out.p, IV_LEN + static_cast<size_t>(n1 + n2), 0, M_BINCODEC_BASE64);
}

// Gives three parts joined by '|': a fixed tag, the key id (empty when NULL) and the Base64 of the
// wrapped key. OAEP is randomised, so wrapping the same key twice gives different text.
char *stored_key_wrap(const char *pubkey_pem, const char *pubkeyid, const unsigned char *key, size_t key_len)
{
    if (M_str_isempty(pubkey_pem) || key == nullptr || key_len == 0)
        return nullptr;
    EVP_PKEY *pkey = load_pubkey(pubkey_pem);
    if (pkey == nullptr)
        return nullptr;
    EVP_PKEY_CTX *ctx    = EVP_PKEY_CTX_new(pkey, nullptr);
    size_t        outlen = 0;
    char         *result = nullptr;
    // The encrypt call without an output buffer only asks for the size; the second one writes the
    // data and sets outlen to the length used.
    if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &outlen, key, key_len) == 1) {
        Bytes out(outlen);
        if (EVP_PKEY_encrypt(ctx, out.p, &outlen, key, key_len) == 1) {
            char *b64 = M_bincodec_encode_alloc(out.p, outlen, 0, M_BINCODEC_BASE64);
            if (b64 != nullptr)
                M_asprintf(&result, "LUMIFRAYTE|%s|%s", pubkeyid != nullptr ? pubkeyid : "", b64);
            M_free(b64);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return result;
}

M_hash_dict_t *stored_trans_encrypt_record(const M_hash_dict_t *record, const char *pubkey_pem, const char *pubkeyid,
                                           const unsigned char *key, size_t key_len, char *err, size_t err_len)
{
    char *wrapped = stored_key_wrap(pubkey_pem, pubkeyid, key, key_len);
    if (wrapped == nullptr) {
        set_error(err, err_len, "Key encryption failed");
        return nullptr;
    }
    M_hash_dict_t      *rows = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_enum_t *e    = nullptr;
    const char         *k    = nullptr;
    const char         *v    = nullptr;
    M_hash_dict_enumerate(record, &e);
    while (M_hash_dict_enumerate_next(record, e, &k, &v)) {
        if (M_str_caseeq(k, "simulate_toreversal"))
            continue;
        if (stored_is_clear_key(k)) {
            M_hash_dict_insert(rows, k, v);
            continue;
        }
        char *name = nullptr;
        M_asprintf(&name, "e_%s", k);
        if (ends_with_case(k, "e_id")) {
            M_hash_dict_insert(rows, name, v);
        } else {
            char *enc = enc_val("rsa-aes", key, key_len, v);
            // An empty value has no ciphertext, so the field gets no row.
            if (enc != nullptr)
                M_hash_dict_insert(rows, name, enc);
            M_free(enc);
        }
        M_free(name);
    }
    M_hash_dict_enumerate_free(e);
    // Goes in after the loop because a field named "id" is also renamed to "e_id" and must not
    // displace the wrapped key.
    M_hash_dict_insert(rows, "e_id", wrapped);
    M_free(wrapped);
    return rows;
}

M_sql_error_code stored_trans_insert_rows(M_sql_trans_t *sql, int64_t u_ttid, int32_t userid,
                                          const M_hash_dict_t *rows, char *err, size_t err_len)
{
    M_sql_stmt_t *st = M_sql_stmt_create();
    M_sql_error_code rc =
        M_sql_stmt_prepare(st, "INSERT INTO \"stored_trans\" (\"u_ttid\", \"userid\", \"key\", \"val\") VALUES (?, ?, ?, ?)");
    M_hash_dict_enum_t *e = nullptr;
    const char         *k = nullptr;
    const char         *v = nullptr;
    M_hash_dict_enumerate(rows, &e);
    while (rc == M_SQL_ERROR_SUCCESS && M_hash_dict_enumerate_next(rows, e, &k, &v)) {
        // The bind order has to follow the column list of the INSERT. Each pass closes one row,
        // and all rows go out in a single execute.
        M_sql_stmt_bind_int64(st, u_ttid);
        M_sql_stmt_bind_int32(st, userid);
        M_sql_stmt_bind_text_const(st, k, 0);
        M_sql_stmt_bind_text_const(st, v, 0);
        M_sql_stmt_bind_new_row(st);
    }
    M_hash_dict_enumerate_free(e);
    if (rc == M_SQL_ERROR_SUCCESS)
        rc = M_sql_trans_execute(sql, st);
    if (M_sql_error_is_error(rc))
        set_error(err, err_len, "Failed to insert stored transaction data");
    M_sql_stmt_destroy(st);
    return rc;
}
