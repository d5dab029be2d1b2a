// PBKDF2 password records, SHA-256 and HMAC-SHA256 in upper-case
// hexadecimal. OpenSSL's libcrypto does the cryptography.
#include <zorvane/enc_dict.h>

#include "src/misc/u_enc_dict_int.hpp"

#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/thread/m_thread.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace {

// Turns passwords into self-describing text records, checks passwords against such records, and
// gives SHA-256 and HMAC digests as text. Generation draws a random salt, reads the iteration
// setting once, derives the hash and packs hash, salt and count into one string. Verification
// unpacks the string and derives again with the salt and count found there, so a changed setting
// leaves existing records usable. Both paths meet in the raw derivation function. The setting is
// shared between threads and is touched under its own mutex.
constexpr size_t   k_salt_len     = 16;
constexpr size_t   k_derived_len  = 32;
constexpr uint64_t k_default_iter = 10000;

/* The "zorvane/password_iterations" setting as handed in (NULL: not set). */
M_thread_mutex_t *setting_mutex = nullptr;
// An owned copy, read and replaced only while setting_mutex is held.
char             *iter_setting  = nullptr;

// Creates the mutex on the first call, so every user of iter_setting must come in through here.
// The caller unlocks setting_mutex itself.
void setting_lock()
{
    static M_thread_once_t once = M_THREAD_ONCE_STATIC_INITIALIZER;
    M_thread_once(
        &once, [](uint64_t) { setting_mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE); }, 0);
    M_thread_mutex_lock(setting_mutex);
}

uint64_t configured_iterations()
{
    setting_lock();
    uint64_t n = k_default_iter;
    if (iter_setting != nullptr) {
        n = 0;
        // Takes leading digits and stops at the first other character, so "12x" reads as 12.
        // Passing the maximum ends the loop at once, however long the text is.
        for (const char *p = iter_setting; *p >= '0' && *p <= '9'; p++) {
            n = n * 10 + static_cast<uint64_t>(*p - '0');
            if (n > U_PBKDF2_MAX_ITERATIONS) {
                n = U_PBKDF2_MAX_ITERATIONS;
                break;
            }
        }
        // Zero, or text with no leading digit, becomes 1 because the derivation refuses a count of
        // zero.
        if (n == 0)
            n = 1;
    }
    M_thread_mutex_unlock(setting_mutex);
    return n;
}

char *hex_upper(const unsigned char *bytes, size_t len)
{
    return M_bincodec_encode_alloc(bytes, len, 0, M_BINCODEC_HEX);
}

// Stricter than the setting's reader: one character that is not a digit rejects the whole text.
// *out is written only on success, and a plain "0" does succeed, so the caller tests for zero.
bool parse_count(const char *s, uint64_t *out)
{
    if (M_str_isempty(s))
        return false;
    uint64_t n = 0;
    for (const char *p = s; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        /* A record cannot make the verifier run longer than any record this
         * system writes. */
        if (n > U_PBKDF2_MAX_ITERATIONS)
            return false;
    }
    *out = n;
    return true;
}

} // namespace

uint64_t zorvane::misc::pbkdf2_generate_iterations()
{
    return configured_iterations();
}

extern "C" {

// Copies the value, so the caller keeps its own string. NULL brings back the default count.
void u_pbkdf2_set_iterations_setting(const char *value)
{
    setting_lock();
    M_free(iter_setting);
    iter_setting = value != nullptr ? M_strdup(value) : nullptr;
    M_thread_mutex_unlock(setting_mutex);
}

// Returns 32 bytes that the caller frees, or NULL with *out_len left at 0. An empty password is
// accepted here; the verify and generate functions turn it away before calling.
unsigned char *u_pbkdf2_generate_raw_int(const char *password, const unsigned char *salt, size_t salt_len,
                                         uint64_t iterations, int algorithm, size_t *out_len)
{
    if (out_len != nullptr)
        *out_len = 0;
    if (password == nullptr || salt == nullptr || salt_len == 0 || salt_len > INT_MAX || iterations == 0 ||
        algorithm != U_PBKDF2_ALGO_SHA256 || out_len == nullptr)
        return nullptr;
    // Clamped before the count is narrowed to int for OpenSSL.
    if (iterations > U_PBKDF2_MAX_ITERATIONS)
        iterations = U_PBKDF2_MAX_ITERATIONS;
    const size_t plen = std::strlen(password);
    if (plen > INT_MAX)
        return nullptr;
    auto *out = static_cast<unsigned char *>(M_malloc(k_derived_len));
    if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(plen), salt, static_cast<int>(salt_len),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(k_derived_len), out) != 1) {
        M_free(out);
        return nullptr;
    }
    *out_len = k_derived_len;
    return out;
}

bool u_pbkdf2_verify_raw(const char *password, const unsigned char *hash, size_t hash_len, const unsigned char *salt,
                         size_t salt_len, uint64_t iterations, int algorithm)
{
    // A count over the maximum is refused here, because the derivation would clamp it and so
    // compare against a hash made with a different count.
    if (M_str_isempty(password) || hash == nullptr || hash_len == 0 || iterations == 0 ||
        iterations > U_PBKDF2_MAX_ITERATIONS)
        return false;
    size_t         len     = 0;
    unsigned char *derived = u_pbkdf2_generate_raw_int(password, salt, salt_len, iterations, algorithm, &len);
    /* Constant time in the bytes compared. */
    const bool ok = derived != nullptr && len == hash_len && M_mem_eq(derived, hash, len);
    M_free(derived);
    return ok;
}

char *u_pbkdf2_generate(const char *password)
{
    if (M_str_isempty(password))
        return nullptr;
    unsigned char salt[k_salt_len];
    if (RAND_bytes(salt, static_cast<int>(k_salt_len)) != 1)
        return nullptr;
    // Read once into a local, so the count used for the derivation and the count written to the
    // record agree even if the setting changes meanwhile.
    const uint64_t iterations = configured_iterations();
    size_t         len        = 0;
    unsigned char *derived = u_pbkdf2_generate_raw_int(password, salt, k_salt_len, iterations, U_PBKDF2_ALGO_SHA256,
                                                       &len);
    if (derived == nullptr)
        return nullptr;
    char *hash_hex = hex_upper(derived, len);
    char *salt_hex = hex_upper(salt, k_salt_len);
    M_free(derived);
    char iter_text[24];
    M_snprintf(iter_text, sizeof(iter_text), "%llu", static_cast<unsigned long long>(iterations));
    M_hash_dict_t *rec = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_insert(rec, "hash", hash_hex);
    M_hash_dict_insert(rec, "salt", salt_hex);
    M_hash_dict_insert(rec, "algo", "SHA256");
    M_hash_dict_insert(rec, "num_iter", iter_text);
    // The serializer gets the same separator, equals sign, quote and escape characters that
    // u_pbkdf2_verify passes to the parser; change both together or older records stop parsing.
    char *out = M_hash_dict_serialize(rec, ';', '=', '"', '\\', 0);
    M_hash_dict_destroy(rec);
    M_free(hash_hex);
    M_free(salt_hex);
    return out;
}

// A record that is malformed, lacks a field or names another algorithm gives false, the same
// answer as a wrong password.
bool u_pbkdf2_verify(const char *password, const char *record)
{
    if (M_str_isempty(password) || M_str_isempty(record))
        return false;
    M_hash_dict_t *rec = M_hash_dict_deserialize(record, std::strlen(record), ';', '=', '"', '\\', M_HASH_DICT_CASECMP);
    if (rec == nullptr)
        return false;
    const char *hash = M_hash_dict_get_direct(rec, "hash");
    const char *salt = M_hash_dict_get_direct(rec, "salt");
    const char *algo = M_hash_dict_get_direct(rec, "algo");
    const char *iter = M_hash_dict_get_direct(rec, "num_iter");
    bool        ok   = false;
    uint64_t    n    = 0;
    if (!M_str_isempty(hash) && !M_str_isempty(salt) && M_str_caseeq(algo, "SHA256") && parse_count(iter, &n) &&
        n > 0) {
        size_t         hlen = 0;
        size_t         slen = 0;
        // Accepts base64 as well as the hexadecimal that u_pbkdf2_generate writes.
        unsigned char *h    = M_bincodec_decode_alloc(hash, std::strlen(hash), &hlen, M_BINCODEC_BASE64ORHEX);
        unsigned char *s    = M_bincodec_decode_alloc(salt, std::strlen(salt), &slen, M_BINCODEC_BASE64ORHEX);
        if (h != nullptr && s != nullptr && hlen > 0 && slen > 0)
            ok = u_pbkdf2_verify_raw(password, h, hlen, s, slen, n, U_PBKDF2_ALGO_SHA256);
        M_free(h);
        M_free(s);
    }
    M_hash_dict_destroy(rec);
    return ok;
}

// Gives 64 hexadecimal characters for the 32-byte digest, to be freed by the caller. Empty text
// and NULL both give NULL, not the digest of nothing.
char *u_sha256(const char *text)
{
    if (M_str_isempty(text))
        return nullptr;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int  len = 0;
    if (EVP_Digest(text, std::strlen(text), md, &len, EVP_sha256(), nullptr) != 1)
        return nullptr;
    return hex_upper(md, len);
}

// Both arguments are C strings, so a key or message ends at its first zero byte. The key length
// must fit in the int that HMAC takes.
char *u_hmac_sha256(const char *key, const char *message)
{
    if (M_str_isempty(key) || M_str_isempty(message))
        return nullptr;
    const size_t klen = std::strlen(key);
    if (klen > INT_MAX)
        return nullptr;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int  len = 0;
    if (HMAC(EVP_sha256(), key, static_cast<int>(klen), reinterpret_cast<const unsigned char *>(message),
             std::strlen(message), md, &len) == nullptr)
        return nullptr;
    return hex_upper(md, len);
}

} // extern "C"
