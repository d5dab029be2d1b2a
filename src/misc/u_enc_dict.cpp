// Encrypted dictionary and the two process-wide key stores built on it.
//
// A value is stored as a fresh random 16-byte IV followed by the AES-256-CBC
// encryption (PKCS#7 padding) of its bytes and terminating NUL under the
// dictionary's 32-byte random key. Plain text exists only in the copies
// handed to callers; every buffer that held plain text or a key is released
// through M_free, which wipes it.
#include <zorvane/enc_dict.h>

#include "src/misc/u_enc_dict_int.hpp"

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/thread/m_thread.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

struct u_enc_dict {
    // Maps each name to one block, the IV followed by the ciphertext, in the layout that seal
    // writes and open_value reads.
    M_hash_strbin_t *entries;
    unsigned char   *key; // 32 bytes, M_malloc'd so that it is wiped on free
};

// A walk over the names gathered when it began; next is the index of the name to return next.
// Names inserted later are not visited.
struct u_enc_dict_enum {
    M_list_str_t *keys;
    size_t        next;
};

namespace {

constexpr size_t k_key_len = 32;
constexpr size_t k_iv_len  = 16;

unsigned char *new_key()
{
    auto *k = static_cast<unsigned char *>(M_malloc(k_key_len));
    // Without random bytes there is no key and so no dictionary; callers of u_enc_dict_create get
    // NULL.
    if (RAND_bytes(k, static_cast<int>(k_key_len)) != 1) {
        M_free(k);
        return nullptr;
    }
    return k;
}

// The AES-256-CBC cipher, fetched once, and a cipher context, made once, for
// each thread that seals or opens values. Between uses the context holds the
// schedule of an all-zero key only: no dictionary's key stays in it.
class thread_cipher {
  public:
    thread_cipher()                                 = default;
    thread_cipher(const thread_cipher &)            = delete;
    thread_cipher &operator=(const thread_cipher &) = delete;
    ~thread_cipher()
    {
        EVP_CIPHER_CTX_free(ctx_);
        EVP_CIPHER_free(cipher_);
    }

    // The context keyed for one value (enc: encrypting), or NULL.
    EVP_CIPHER_CTX *begin(bool enc, const unsigned char *key, const unsigned char *iv)
    {
        // The fetch is tried again on the next call if it failed, since cipher_ then stays NULL.
        if (cipher_ == nullptr)
            cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        if (ctx_ == nullptr) {
            ctx_ = cipher_ != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
            if (ctx_ == nullptr)
                return nullptr;
            // Ties the cipher to the context without a key. Later calls pass NULL for the cipher
            // and change just key, IV and direction, which saves setting up the context for each
            // value.
            if (EVP_CipherInit_ex2(ctx_, cipher_, nullptr, nullptr, 1, nullptr) != 1) {
                EVP_CIPHER_CTX_free(ctx_);
                ctx_ = nullptr;
                return nullptr;
            }
        }
        // A failed init may have left part of the key behind, so end() runs before NULL is
        // returned.
        if (EVP_CipherInit_ex2(ctx_, nullptr, key, iv, enc ? 1 : 0, nullptr) != 1) {
            end();
            return nullptr;
        }
        return ctx_;
    }

    // Overwrites what the value left in the context (its key schedule and
    // the last block it buffered) with an all-zero key's schedule and a
    // padding block; the context stays for the next value.
    void end()
    {
        static const unsigned char zero[k_key_len] = {};
        unsigned char              scratch[2 * k_iv_len];
        int                        n = 0;
        // If either call fails, the context is freed together with whatever it still held, and
        // begin makes a new one for the next value.
        if (ctx_ != nullptr && (EVP_CipherInit_ex2(ctx_, nullptr, zero, zero, 1, nullptr) != 1 ||
                                EVP_EncryptFinal_ex(ctx_, scratch, &n) != 1)) {
            EVP_CIPHER_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }

  private:
    EVP_CIPHER     *cipher_ = nullptr;
    EVP_CIPHER_CTX *ctx_    = nullptr;
};

// One object per thread, so sealing and opening need no lock. It serves one value at a time: a
// second begin before end would rekey the context under the first value.
thread_local thread_cipher t_cipher;

// IV and ciphertext of value (with its NUL) into a new block; NULL on failure.
unsigned char *seal(const unsigned char *key, const char *value, size_t *out_len)
{
    const size_t plen = std::strlen(value) + 1;
    // Keeps the text length, and the total with IV and padding, within the int lengths OpenSSL
    // takes.
    if (plen > static_cast<size_t>(INT_MAX) - 2 * k_iv_len)
        return nullptr;
    // Room for the IV, the text and up to one whole block of padding. A value of 15 characters is
    // 16 bytes with its NUL, gets 16 bytes of padding, and fills the 48 bytes exactly; "abc" needs
    // 32 of its 36.
    auto *out = static_cast<unsigned char *>(M_malloc(k_iv_len + plen + k_iv_len));
    if (RAND_bytes(out, static_cast<int>(k_iv_len)) != 1) {
        M_free(out);
        return nullptr;
    }
    // The IV is used from the start of the output block, where it also stays for open_value to
    // find.
    EVP_CIPHER_CTX *ctx = t_cipher.begin(true, key, out);
    int             n1  = 0;
    int             n2  = 0;
    bool ok = ctx != nullptr &&
              EVP_EncryptUpdate(ctx, out + k_iv_len, &n1, reinterpret_cast<const unsigned char *>(value),
                                static_cast<int>(plen)) == 1 &&
              EVP_EncryptFinal_ex(ctx, out + k_iv_len + n1, &n2) == 1;
    // Runs after a failure as well, so the key leaves the context on each path; with no context it
    // does nothing.
    t_cipher.end();
    if (!ok) {
        M_free(out);
        return nullptr;
    }
    *out_len = k_iv_len + static_cast<size_t>(n1) + static_cast<size_t>(n2);
    return out;
}

// A new plain copy of a stored value; NULL when it does not decrypt.
char *open_value(const unsigned char *key, const uint8_t *stored, size_t len)
{
    // A block of 16 bytes or less holds an IV at most and no ciphertext, so it can't be a stored
    // value.
    if (stored == nullptr || len <= k_iv_len || len - k_iv_len > static_cast<size_t>(INT_MAX))
        return nullptr;
    const size_t clen = len - k_iv_len;
    // The extra block is there because OpenSSL may write up to one block more than it was given
    // while decrypting.
    auto        *out  = static_cast<char *>(M_malloc(clen + k_iv_len));
    EVP_CIPHER_CTX *ctx = t_cipher.begin(false, key, stored);
    int             n1  = 0;
    int             n2  = 0;
    // The final call checks the padding. If it does not match, the bytes decrypted so far are
    // freed below and the caller gets NULL.
    bool ok = ctx != nullptr &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(out), &n1, stored + k_iv_len,
                                static_cast<int>(clen)) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out) + n1, &n2) == 1;
    t_cipher.end();
    const size_t plen = static_cast<size_t>(n1) + static_cast<size_t>(n2);
    /* The stored bytes end with the value's NUL. */
    if (!ok || plen == 0 || out[plen - 1] != '\0') {
        M_free(out);
        return nullptr;
    }
    return out;
}

// Calls f(key, plain value) for each entry; the value is NULL when it does
// not decrypt and is freed after the call.
template <typename F> void each_open(const u_enc_dict_t *dict, F f)
{
    M_hash_strbin_enum_t *e = nullptr;
    M_hash_strbin_enumerate(dict->entries, &e);
    const char    *key    = nullptr;
    const uint8_t *stored = nullptr;
    size_t         len    = 0;
    while (M_hash_strbin_enumerate_next(dict->entries, e, &key, &stored, &len)) {
        // The value is opened completely, and the thread's context released, before f runs. That
        // lets f seal into another dictionary on the same thread, as merge and duplicate do. Since
        // v is freed after the call, f has to copy what it keeps.
        char *v = open_value(dict->key, stored, len);
        f(key, v);
        M_free(v);
    }
    M_hash_strbin_enumerate_free(e);
}

// Seals every entry of plain into dict.
void insert_all(u_enc_dict_t *dict, const M_hash_dict_t *plain)
{
    M_hash_dict_enum_t *e = nullptr;
    M_hash_dict_enumerate(plain, &e);
    const char *key = nullptr;
    const char *val = nullptr;
    // Entries with an empty name or value are passed over by u_enc_dict_insert, and a null dict
    // makes each call do nothing.
    while (M_hash_dict_enumerate_next(plain, e, &key, &val))
        u_enc_dict_insert(dict, key, val);
    M_hash_dict_enumerate_free(e);
}

} // namespace

extern "C" {

u_enc_dict_t *u_enc_dict_create(void)
{
    // The key is made first, so a failure here leaves nothing else to release.
    unsigned char *key = new_key();
    if (key == nullptr)
        return nullptr;
    auto *d    = static_cast<u_enc_dict_t *>(M_malloc_zero(sizeof(u_enc_dict_t)));
    d->key     = key;
    // Names are compared without regard to case, so "Pin" and "PIN" are one entry.
    d->entries = M_hash_strbin_create(16, 75, M_HASH_STR_CASECMP);
    return d;
}

void u_enc_dict_destroy(u_enc_dict_t *dict)
{
    if (dict == nullptr)
        return;
    M_hash_strbin_destroy(dict->entries);
    M_free(dict->key);
    M_free(dict);
}

void u_enc_dict_insert(u_enc_dict_t *dict, const char *key, const char *value)
{
    // An empty value does not clear an entry: the earlier value stays. Use u_enc_dict_remove to
    // delete one.
    if (dict == nullptr || M_str_isempty(key) || M_str_isempty(value))
        return;
    size_t         len    = 0;
    unsigned char *stored = seal(dict->key, value, &len);
    // When sealing fails the entry keeps its earlier value, and the caller is not told.
    if (stored == nullptr)
        return;
    M_hash_strbin_insert(dict->entries, key, stored, len);
    M_free(stored);
}

// True means that the name exists. A value that does not decrypt still gives true, with *value
// NULL. Passing a null value pointer tests for the name without decrypting; otherwise the caller
// frees the copy with M_free.
bool u_enc_dict_get(const u_enc_dict_t *dict, const char *key, char **value)
{
    if (value != nullptr)
        *value = nullptr;
    if (dict == nullptr || key == nullptr)
        return false;
    const uint8_t *stored = nullptr;
    size_t         len    = 0;
    if (!M_hash_strbin_get(dict->entries, key, &stored, &len))
        return false;
    if (value != nullptr)
        *value = open_value(dict->key, stored, len);
    return true;
}

// NULL stands both for a missing name and for a value that does not decrypt; u_enc_dict_get tells
// them apart.
char *u_enc_dict_get_direct(const u_enc_dict_t *dict, const char *key)
{
    char *v = nullptr;
    u_enc_dict_get(dict, key, &v);
    return v;
}

void u_enc_dict_remove(u_enc_dict_t *dict, const char *key)
{
    if (dict != nullptr && key != nullptr)
        M_hash_strbin_remove(dict->entries, key);
}

size_t u_enc_dict_num_keys(const u_enc_dict_t *dict)
{
    return dict == nullptr ? 0 : M_hash_strbin_num_keys(dict->entries);
}

M_hash_dict_t *u_enc_dict_to_unenc(const u_enc_dict_t *dict)
{
    if (dict == nullptr)
        return nullptr;
    // Asks for twice as many slots as there are entries, 40 for 20, so that filling the table need
    // not make it grow.
    M_hash_dict_t *plain = M_hash_dict_create(u_enc_dict_num_keys(dict) * 2, 75, M_HASH_DICT_CASECMP);
    each_open(dict, [&](const char *key, const char *v) {
        // Values that do not decrypt are left out, so the result can hold fewer names than
        // u_enc_dict_num_keys reports.
        if (v != nullptr)
            M_hash_dict_insert(plain, key, v);
    });
    return plain;
}

// plain is just read and stays the caller's, unlike in u_enc_dict_merge_dict. If no dictionary can
// be made, the inserts do nothing and NULL is returned.
u_enc_dict_t *u_enc_dict_from_unenc(const M_hash_dict_t *plain)
{
    if (plain == nullptr)
        return nullptr;
    u_enc_dict_t *d = u_enc_dict_create();
    insert_all(d, plain);
    return d;
}

size_t u_enc_dict_enumerate(const u_enc_dict_t *dict, u_enc_dict_enum_t **dictenum)
{
    if (dictenum == nullptr)
        return 0;
    *dictenum = nullptr;
    // An empty dictionary gives 0 and a null enumerator, which the next and free functions both
    // accept.
    if (dict == nullptr || u_enc_dict_num_keys(dict) == 0)
        return 0;
    auto *en = static_cast<u_enc_dict_enum_t *>(M_malloc_zero(sizeof(u_enc_dict_enum_t)));
    en->keys = M_list_str_create(M_LIST_STR_SORTASC);
    M_hash_strbin_enum_t *e = nullptr;
    M_hash_strbin_enumerate(dict->entries, &e);
    const char *key = nullptr;
    // Collects names alone; no value is decrypted until u_enc_dict_enumerate_next is asked for
    // one.
    while (M_hash_strbin_enumerate_next(dict->entries, e, &key, nullptr, nullptr))
        M_list_str_insert(en->keys, key);
    M_hash_strbin_enumerate_free(e);
    *dictenum = en;
    return M_list_str_len(en->keys);
}

bool u_enc_dict_enumerate_next(const u_enc_dict_t *dict, u_enc_dict_enum_t *dictenum, const char **key, char **value)
{
    if (value != nullptr)
        *value = nullptr;
    if (dict == nullptr || dictenum == nullptr || dictenum->next >= M_list_str_len(dictenum->keys))
        return false;
    // The index moves on before the value is opened, so a value that does not decrypt comes back
    // as NULL with true and the walk continues. The name must not be used after
    // u_enc_dict_enumerate_free.
    const char *k = M_list_str_at(dictenum->keys, dictenum->next++);
    if (key != nullptr)
        *key = k;
    if (value != nullptr)
        u_enc_dict_get(dict, k, value);
    return true;
}

void u_enc_dict_enumerate_free(u_enc_dict_enum_t *dictenum)
{
    if (dictenum == nullptr)
        return;
    M_list_str_destroy(dictenum->keys);
    M_free(dictenum);
}

// Takes ownership of plain on each path, even when dest is null. Values in plain replace those of
// the same name in *dest, except empty ones, which are skipped.
void u_enc_dict_merge_dict(u_enc_dict_t **dest, M_hash_dict_t *plain)
{
    if (dest == nullptr) {
        M_hash_dict_destroy(plain);
        return;
    }
    if (*dest == nullptr)
        *dest = u_enc_dict_create();
    insert_all(*dest, plain);
    M_hash_dict_destroy(plain);
}

void u_enc_dict_merge(u_enc_dict_t **dest, u_enc_dict_t *src)
{
    if (dest == nullptr) {
        u_enc_dict_destroy(src);
        return;
    }
    // With no destination yet, src itself becomes the destination, with its own key and nothing
    // encrypted again. The caller must not use or free src as a separate dictionary afterwards.
    if (*dest == nullptr) {
        *dest = src;
        return;
    }
    if (src == nullptr)
        return;
    u_enc_dict_t *to = *dest;
    // The two dictionaries have different keys, so stored blocks can't be copied across; each
    // value is opened and sealed again. One that does not decrypt arrives as NULL and leaves the
    // destination's entry as it was.
    each_open(src, [&](const char *key, const char *v) { u_enc_dict_insert(to, key, v); });
    u_enc_dict_destroy(src);
}

u_enc_dict_t *u_enc_dict_duplicate(const u_enc_dict_t *dict)
{
    if (dict == nullptr)
        return nullptr;
    // The copy has a key of its own and each value a new IV, so the stored bytes differ from the
    // source's although the plain values are equal.
    u_enc_dict_t *d = u_enc_dict_create();
    each_open(dict, [&](const char *key, const char *v) { u_enc_dict_insert(d, key, v); });
    return d;
}

} // extern "C"

// Gives the stored block, IV first, without decrypting it. The pointer leads into the table and is
// good only until that entry changes.
const uint8_t *zorvane::misc::enc_dict_stored(const u_enc_dict_t *dict, const char *key, size_t *len)
{
    const uint8_t *stored = nullptr;
    if (dict == nullptr || !M_hash_strbin_get(dict->entries, key, &stored, len))
        return nullptr;
    return stored;
}

/* ---- MAC key store ------------------------------------------------------------- */

namespace {

/* One device's keys, held in an encrypted dictionary of their own under the
 * names below, and the time of the last update. */
struct ms_keystore_t {
    u_enc_dict_t *keys;
    // From M_time; 0 in a new entry, which ms_keystore_need_update therefore reports as due.
    int64_t       updated;
};

constexpr const char *k_pin      = "pin";
constexpr const char *k_mac      = "mac";
// The prev slots hold the one key before the current one, which ms_keystore_revert_keys can bring
// back.
constexpr const char *k_prev_pin = "prev_pin";
constexpr const char *k_prev_mac = "prev_mac";

// Guards ms_keystore and the entries in it; created by the first ms_lock.
M_thread_mutex_t *ms_mutex    = nullptr;
M_hash_strvp_t   *ms_keystore = nullptr;

// Given to the table as its destructor, so removing an entry or destroying the table also frees
// the device's keys.
void ms_keystore_destroy(void *p)
{
    auto *ks = static_cast<ms_keystore_t *>(p);
    if (ks == nullptr)
        return;
    u_enc_dict_destroy(ks->keys);
    M_free(ks);
}

// The entry of sid, created empty when missing. Called with ms_mutex held.
ms_keystore_t *ms_entry(const char *sid)
{
    // The table is made on demand, so the store also works before ms_keystore_init and after
    // ms_keystore_deinit.
    if (ms_keystore == nullptr)
        ms_keystore = M_hash_strvp_create(8, 75, M_HASH_STR_NONE, ms_keystore_destroy);
    auto *ks = static_cast<ms_keystore_t *>(M_hash_strvp_get_direct(ms_keystore, sid));
    if (ks == nullptr) {
        ks       = static_cast<ms_keystore_t *>(M_malloc_zero(sizeof(ms_keystore_t)));
        ks->keys = u_enc_dict_create();
        M_hash_strvp_insert(ms_keystore, sid, ks);
    }
    return ks;
}

// Holds ms_mutex for the life of the object. Code that already holds it must not create a second
// one, as the mutex is not made recursive; that is why ms_entry and get_keys_locked leave locking
// to their callers.
struct ms_lock {
    ms_lock()
    {
        // The once guard makes the mutex a single time even if several threads take the lock first
        // together.
        static M_thread_once_t once = M_THREAD_ONCE_STATIC_INITIALIZER;
        M_thread_once(
            &once, [](uint64_t) { ms_mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE); }, 0);
        M_thread_mutex_lock(ms_mutex);
    }
    ~ms_lock() { M_thread_mutex_unlock(ms_mutex); }
    ms_lock(const ms_lock &)            = delete;
    ms_lock &operator=(const ms_lock &) = delete;
};

// Moves the current key under `cur` to `prev` (the older previous one is
// dropped) and stores `key` as current.
void rotate(u_enc_dict_t *d, const char *cur, const char *prev, const char *key)
{
    char *old = u_enc_dict_get_direct(d, cur);
    // The explicit removal matters when there is no current key: inserting a null value does
    // nothing, and a stale previous key would stay. With current A, storing B gives B and previous
    // A; storing C then gives C and previous B.
    u_enc_dict_remove(d, prev);
    u_enc_dict_insert(d, prev, old);
    M_free(old);
    u_enc_dict_insert(d, cur, key);
}

void get_keys_locked(const char *sid, char **pin_key, char **mac_key)
{
    // Looking up an unknown sid creates an empty entry, which ms_keystore_list then shows; both
    // keys come back as NULL.
    ms_keystore_t *ks = ms_entry(sid);
    if (pin_key != nullptr)
        *pin_key = u_enc_dict_get_direct(ks->keys, k_pin);
    if (mac_key != nullptr)
        *mac_key = u_enc_dict_get_direct(ks->keys, k_mac);
}

} // namespace

extern "C" {

void ms_keystore_init(void)
{
    ms_lock lock;
    // A repeated call keeps the keys already stored.
    if (ms_keystore == nullptr)
        ms_keystore = M_hash_strvp_create(8, 75, M_HASH_STR_NONE, ms_keystore_destroy);
}

void ms_keystore_deinit(void)
{
    ms_lock lock;
    M_hash_strvp_destroy(ms_keystore, true);
    // Cleared so that the next ms_entry or ms_keystore_init builds a new table instead of using
    // the destroyed one.
    ms_keystore = nullptr;
}

void ms_keystore_set(const char *sid, const char *pin_key, const char *mac_key)
{
    if (M_str_isempty(sid))
        return;
    ms_lock        lock;
    ms_keystore_t *ks = ms_entry(sid);
    // Each key rotates on its own: with just a PIN key given, the MAC key and its previous one
    // stay as they are.
    if (!M_str_isempty(pin_key))
        rotate(ks->keys, k_pin, k_prev_pin, pin_key);
    if (!M_str_isempty(mac_key))
        rotate(ks->keys, k_mac, k_prev_mac, mac_key);
    // A call that brings no key leaves the time alone, so it can't put off the next update.
    if (!M_str_isempty(pin_key) || !M_str_isempty(mac_key))
        ks->updated = M_time();
}

// The outputs are set to NULL before anything else, so an empty sid leaves no old pointers in
// them. The caller frees the copies.
void ms_keystore_get_keys(const char *sid, char **pin_key, char **mac_key)
{
    if (pin_key != nullptr)
        *pin_key = nullptr;
    if (mac_key != nullptr)
        *mac_key = nullptr;
    if (M_str_isempty(sid))
        return;
    ms_lock lock;
    get_keys_locked(sid, pin_key, mac_key);
}

void ms_keystore_revert_keys(const char *sid, char **pin_key, char **mac_key)
{
    if (pin_key != nullptr)
        *pin_key = nullptr;
    if (mac_key != nullptr)
        *mac_key = nullptr;
    // Nothing is reverted when the caller offers no place for either key.
    if (M_str_isempty(sid) || (pin_key == nullptr && mac_key == nullptr))
        return;
    ms_lock        lock;
    ms_keystore_t *ks = ms_entry(sid);
    // Both slots are handled even if the caller asked for one key, so PIN and MAC key go back
    // together. The time of the last update is not changed.
    for (auto slot : {std::make_pair(k_pin, k_prev_pin), std::make_pair(k_mac, k_prev_mac)}) {
        char *prev = u_enc_dict_get_direct(ks->keys, slot.second);
        // Without a previous key the current one stays. As the previous one is used up, current B
        // with previous A becomes A, and a second revert keeps A.
        if (!M_str_isempty(prev)) {
            u_enc_dict_insert(ks->keys, slot.first, prev);
            u_enc_dict_remove(ks->keys, slot.second);
        }
        M_free(prev);
    }
    get_keys_locked(sid, pin_key, mac_key);
}

void ms_keystore_remove(const char *sid)
{
    if (M_str_isempty(sid))
        return;
    ms_lock lock;
    if (ms_keystore != nullptr)
        M_hash_strvp_remove(ms_keystore, sid, true);
}

bool ms_keystore_need_update(const char *sid)
{
    if (M_str_isempty(sid))
        return true;
    ms_lock        lock;
    ms_keystore_t *ks = ms_entry(sid);
    // An entry 86400 seconds old is not yet due; at 86401 it is. An unknown sid gets a new entry
    // with time 0 and is due at once.
    return M_time() - ks->updated > 86400;
}

} // extern "C"

void zorvane::misc::ms_keystore_age(const char *sid, int64_t seconds)
{
    ms_lock lock;
    // Moves the last update back in time: keys stored just now and aged by 86401 are due for an
    // update.
    ms_entry(sid)->updated -= seconds;
}

const uint8_t *zorvane::misc::ms_keystore_stored(const char *sid, const char *slot, size_t *len)
{
    ms_lock lock;
    if (ms_keystore == nullptr || M_str_isempty(sid))
        return nullptr;
    // Looks the sid up directly instead of through ms_entry, so that asking does not create an
    // entry.
    auto *ks = static_cast<ms_keystore_t *>(M_hash_strvp_get_direct(ms_keystore, sid));
    return ks != nullptr ? enc_dict_stored(ks->keys, slot, len) : nullptr;
}

extern "C" {

M_list_str_t *ms_keystore_list(void)
{
    ms_lock       lock;
    M_list_str_t *out = M_list_str_create(M_LIST_STR_SORTASC);
    // Without a table the result is an empty list, not NULL; the caller destroys it in both cases.
    if (ms_keystore == nullptr)
        return out;
    M_hash_strvp_enum_t *e = nullptr;
    M_hash_strvp_enumerate(ms_keystore, &e);
    const char *sid = nullptr;
    while (M_hash_strvp_enumerate_next(ms_keystore, e, &sid, nullptr))
        M_list_str_insert(out, sid);
    M_hash_strvp_enumerate_free(e);
    return out;
}

} // extern "C"

/* ---- password store --------------------------------------------------------------- */

namespace {

// Guards pwd_keystore, in the same way as ms_mutex guards the MAC key store.
M_thread_mutex_t *pwd_mutex    = nullptr;
u_enc_dict_t     *pwd_keystore = nullptr;

struct pwd_lock {
    pwd_lock()
    {
        static M_thread_once_t once = M_THREAD_ONCE_STATIC_INITIALIZER;
        M_thread_once(
            &once, [](uint64_t) { pwd_mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE); }, 0);
        M_thread_mutex_lock(pwd_mutex);
        // Done under the lock, so two threads can't both create the store. If creation fails it
        // stays NULL, which the dictionary functions accept, and the next lock tries again.
        if (pwd_keystore == nullptr)
            pwd_keystore = u_enc_dict_create();
    }
    ~pwd_lock() { M_thread_mutex_unlock(pwd_mutex); }
    pwd_lock(const pwd_lock &)            = delete;
    pwd_lock &operator=(const pwd_lock &) = delete;
};

struct id_text {
    // The largest 64-bit id has 20 digits, so 21 bytes with the NUL fit. A temporary id_text lives
    // until the end of the full expression, long enough for the call that is given its s.
    char s[24];
    explicit id_text(uint64_t id) { M_snprintf(s, sizeof(s), "%llu", static_cast<unsigned long long>(id)); }
};

} // namespace

extern "C" {

void pwd_keystore_init(void)
{
    // Taking the lock already creates the mutex and the store, so nothing else is needed.
    pwd_lock lock;
}

void pwd_keystore_deinit(void)
{
    pwd_lock lock;
    u_enc_dict_destroy(pwd_keystore);
    // Replaced under the same lock, so other threads see the old store or the new empty one, which
    // has a new key.
    pwd_keystore = u_enc_dict_create();
}

bool pwd_keystore_has_pwd(uint64_t user_id)
{
    if (user_id == 0)
        return false;
    pwd_lock lock;
    // The null value pointer means that the password is not decrypted just to learn whether it is
    // there.
    return u_enc_dict_get(pwd_keystore, id_text(user_id).s, nullptr);
}

void pwd_keystore_set(uint64_t user_id, const char *password)
{
    // An empty password does not erase the stored one; pwd_keystore_remove does that.
    if (user_id == 0 || M_str_isempty(password))
        return;
    pwd_lock lock;
    u_enc_dict_insert(pwd_keystore, id_text(user_id).s, password);
}

char *pwd_keystore_get_pwd(uint64_t user_id)
{
    if (user_id == 0)
        return nullptr;
    pwd_lock lock;
    // The caller gets its own plain copy and frees it with M_free, which wipes it; NULL when none
    // is stored.
    return u_enc_dict_get_direct(pwd_keystore, id_text(user_id).s);
}

void pwd_keystore_remove(uint64_t user_id)
{
    pwd_lock lock;
    // Id 0 needs no check here, because pwd_keystore_set does not store it.
    u_enc_dict_remove(pwd_keystore, id_text(user_id).s);
}

M_list_u64_t *pwd_keystore_list(void)
{
    pwd_lock           lock;
    M_list_u64_t      *out = M_list_u64_create(M_LIST_U64_SORTASC);
    u_enc_dict_enum_t *e   = nullptr;
    u_enc_dict_enumerate(pwd_keystore, &e);
    const char *key = nullptr;
    // Names come in text order, "10" before "9"; the number list sorts them again as 9, 10. With
    // an empty store e stays NULL and the loop ends at once.
    while (u_enc_dict_enumerate_next(pwd_keystore, e, &key, nullptr))
        M_list_u64_insert(out, std::strtoull(key, nullptr, 10));
    u_enc_dict_enumerate_free(e);
    return out;
}

size_t pwd_keystore_num_stored(void)
{
    pwd_lock lock;
    return u_enc_dict_num_keys(pwd_keystore);
}

} // extern "C"
