// Encrypted dictionary, MAC key store, password store and hashing.
#include <zorvane/enc_dict.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quarnix/base/mem/m_mem_int.h"
#include "src/misc/u_enc_dict_int.hpp"

namespace {

std::string take(char *s)
{
    std::string out = s != nullptr ? s : "<none>";
    M_free(s);
    return out;
}

// Copies the stored bytes by their reported length, because ciphertext may contain NUL bytes that
// would cut a plain C string short. A key that is not present gives an empty string.
std::string stored(const u_enc_dict_t *d, const char *key)
{
    size_t         len = 0;
    const uint8_t *p   = zorvane::misc::enc_dict_stored(d, key, &len);
    return p != nullptr ? std::string(reinterpret_cast<const char *>(p), len) : "";
}

// Inserts the same card number twice under keys that differ in case and compares the raw stored
// bytes. Then it runs the ignored inserts, lookups with odd arguments, removal and the NULL
// dictionary.
TEST(EncDict, ValuesAreEncryptedFreshEachTime)
{
    u_enc_dict_t *d = u_enc_dict_create();
    u_enc_dict_insert(d, "account", "4111111111111111");
    const std::string first = stored(d, "account");
    u_enc_dict_insert(d, "ACCOUNT", "4111111111111111");
    const std::string second = stored(d, "account");
    // 16 digits plus the NUL are 17 bytes, which pad to two 16-byte blocks; with the 16-byte IV in
    // front that makes 48.
    ASSERT_EQ(first.size(), 16u + 32u) << "IV and two blocks (16 digits and the NUL)";
    EXPECT_NE(first, second) << "a fresh IV per insert";
    EXPECT_EQ(first.find("4111"), std::string::npos);
    EXPECT_EQ(u_enc_dict_num_keys(d), 1u) << "keys ignore case";
    EXPECT_EQ(take(u_enc_dict_get_direct(d, "Account")), "4111111111111111");

    /* Empty keys and values are ignored; the earlier value stays. */
    u_enc_dict_insert(d, "account", "");
    u_enc_dict_insert(d, "", "x");
    u_enc_dict_insert(d, nullptr, "x");
    EXPECT_EQ(take(u_enc_dict_get_direct(d, "account")), "4111111111111111");
    EXPECT_EQ(u_enc_dict_num_keys(d), 1u);

    // A non-NULL start value shows that a failed lookup really writes NULL to the output and does
    // not just leave it alone.
    char *v = reinterpret_cast<char *>(1);
    EXPECT_FALSE(u_enc_dict_get(d, "missing", &v));
    EXPECT_EQ(v, nullptr);
    // With a NULL output pointer the call is a plain existence test, and there is nothing to free.
    EXPECT_TRUE(u_enc_dict_get(d, "account", nullptr));
    u_enc_dict_remove(d, "ACCOUNT");
    EXPECT_EQ(u_enc_dict_num_keys(d), 0u);
    u_enc_dict_destroy(d);

    /* A NULL dictionary answers nothing. */
    u_enc_dict_insert(nullptr, "a", "b");
    EXPECT_FALSE(u_enc_dict_get(nullptr, "a", nullptr));
    EXPECT_EQ(u_enc_dict_get_direct(nullptr, "a"), nullptr);
    EXPECT_EQ(u_enc_dict_num_keys(nullptr), 0u);
}

// Builds one dictionary from a plain one, then runs duplicate, merge and enumeration on what the
// earlier steps left, so the expected counts and values depend on the order of these blocks.
TEST(EncDict, ConversionsMergeDuplicateEnumerate)
{
    M_hash_dict_t *plain = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(plain, "b", "2");
    M_hash_dict_insert(plain, "a", "1");
    M_hash_dict_insert(plain, "c", "3");
    u_enc_dict_t *d = u_enc_dict_from_unenc(plain);
    M_hash_dict_destroy(plain);
    ASSERT_EQ(u_enc_dict_num_keys(d), 3u);

    M_hash_dict_t *back = u_enc_dict_to_unenc(d);
    EXPECT_STREQ(M_hash_dict_get_direct(back, "A"), "1") << "plain copy ignores key case";
    EXPECT_STREQ(M_hash_dict_get_direct(back, "c"), "3");
    M_hash_dict_destroy(back);

    /* Duplicate: a key of its own, every value re-encrypted. */
    u_enc_dict_t *dup = u_enc_dict_duplicate(d);
    // The same plain text must give different stored bytes in the copy; the next check shows that
    // the copy still opens its own form.
    EXPECT_NE(stored(dup, "a"), stored(d, "a"));
    EXPECT_EQ(take(u_enc_dict_get_direct(dup, "a")), "1");

    /* Merge: src's values decrypt under dest's key; same names replaced. */
    u_enc_dict_t *src = u_enc_dict_create();
    u_enc_dict_insert(src, "a", "one");
    u_enc_dict_insert(src, "d", "4");
    // dup holds a, b and c, and src holds a and d, so the result has four keys, with a replaced.
    // src is handed over to the merge and is not destroyed here.
    u_enc_dict_merge(&dup, src);
    EXPECT_EQ(u_enc_dict_num_keys(dup), 4u);
    EXPECT_EQ(take(u_enc_dict_get_direct(dup, "a")), "one");
    EXPECT_EQ(take(u_enc_dict_get_direct(dup, "d")), "4");
    u_enc_dict_t *none = nullptr;
    u_enc_dict_t *lone = u_enc_dict_create();
    // With a NULL destination the source itself becomes the destination. none and lone are then
    // one object, and the single destroy of none further down covers both.
    u_enc_dict_merge(&none, lone);
    EXPECT_EQ(none, lone);
    M_hash_dict_t *more = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(more, "e", "5");
    // The plain dictionary is handed over as well, so more is not destroyed by the test.
    u_enc_dict_merge_dict(&none, more);
    EXPECT_EQ(take(u_enc_dict_get_direct(none, "e")), "5");
    u_enc_dict_destroy(none);

    /* Enumeration: sorted keys taken at the start; changes do not move it. */
    u_enc_dict_enum_t *e = nullptr;
    ASSERT_EQ(u_enc_dict_enumerate(dup, &e), 4u);
    std::vector<std::string> seen;
    const char              *key = nullptr;
    char                    *val = nullptr;
    bool                     first = true;
    while (u_enc_dict_enumerate_next(dup, e, &key, &val)) {
        seen.push_back(std::string(key) + "=" + take(val));
        // The changes are made after the first entry has been read. Key b was in the list taken at
        // the start, so it is still reported, but its value is looked up late and comes back NULL;
        // z is not reported.
        if (first) {
            u_enc_dict_remove(dup, "b");
            u_enc_dict_insert(dup, "z", "26");
            first = false;
        }
    }
    u_enc_dict_enumerate_free(e);
    EXPECT_EQ(seen, (std::vector<std::string>{"a=one", "b=<none>", "c=3", "d=4"}));
    u_enc_dict_t *empty = u_enc_dict_create();
    // A non-NULL start value again: enumerating an empty dictionary must return 0 and set the
    // enumerator to NULL, which leaves nothing to free.
    e                   = reinterpret_cast<u_enc_dict_enum_t *>(1);
    EXPECT_EQ(u_enc_dict_enumerate(empty, &e), 0u);
    EXPECT_EQ(e, nullptr);
    u_enc_dict_destroy(empty);
    u_enc_dict_destroy(dup);
    u_enc_dict_destroy(d);
}

// Dictionaries of different keys used in turn on several threads at once,
// with a value that no longer decrypts among them: each value opens under
// its own dictionary's key only, and a failed one leaves the next intact.
TEST(EncDict, DictionariesInTurnOnManyThreads)
{
    // The work of one thread. It owns its dictionaries and counts mismatches in its own int, so
    // threads share no test data and the checks are made once, after the join.
    auto lane = [](int id, int *bad) {
        u_enc_dict_t *a = u_enc_dict_create();
        u_enc_dict_t *b = u_enc_dict_create();
        for (int i = 0; i < 200; i++) {
            // The run of i % 40 letters varies the length and so the number of cipher blocks. For
            // thread 0, i = 0 gives "a0-0", 5 bytes with the NUL and one block; i = 39 gives 45
            // bytes and three blocks.
            const std::string va = "a" + std::to_string(id) + "-" + std::to_string(i) + std::string(i % 40, 'x');
            const std::string vb = "b" + std::to_string(id) + "-" + std::to_string(i);
            u_enc_dict_insert(a, "v", va.c_str());
            u_enc_dict_insert(b, "v", vb.c_str());
            // Reading a and then b makes consecutive decryptions on this thread use different
            // keys, so key state left over from the previous call would show here.
            if (take(u_enc_dict_get_direct(a, "v")) != va || take(u_enc_dict_get_direct(b, "v")) != vb)
                (*bad)++;
            /* The same stored bytes under another dictionary's key. */
            size_t         len = 0;
            const uint8_t *p   = zorvane::misc::enc_dict_stored(a, "v", &len);
            u_enc_dict_t  *c   = u_enc_dict_create();
            u_enc_dict_insert(c, "v", "placeholder");
            size_t   clen = 0;
            auto    *cp   = const_cast<uint8_t *>(zorvane::misc::enc_dict_stored(c, "v", &clen));
            // "placeholder" takes 12 bytes with its NUL, one block after padding. The copy is made
            // just for values of the same stored size, so it overwrites the entry in place without
            // running past its end.
            if (clen == len) {
                std::memcpy(cp, p, len);
                char *wrong = u_enc_dict_get_direct(c, "v");
                // A wrong key can by chance yield bytes that look correctly padded, so a non-NULL
                // result is no failure in itself; getting the original text back is.
                if (wrong != nullptr && std::string(wrong) == va)
                    (*bad)++;
                M_free(wrong);
            }
            u_enc_dict_destroy(c);
            /* A damaged last block fails, and the next value still opens. */
            auto *q = const_cast<uint8_t *>(zorvane::misc::enc_dict_stored(b, "v", &len));
            // len - 17 is the last byte of the block before the final one, or of the IV when there
            // is one block. Changing it flips the same bits in the last plain byte, the padding
            // count: for "b0-0" 0x0b becomes 0x51, more than a block.
            q[len - 17] ^= 0x5a; /* the padding byte's mask: never valid padding */
            char *broken = u_enc_dict_get_direct(b, "v");
            if (broken != nullptr)
                (*bad)++;
            M_free(broken);
            // A failed decryption must not leave state behind that spoils the next one, here under
            // the other dictionary's key.
            if (take(u_enc_dict_get_direct(a, "v")) != va)
                (*bad)++;
        }
        u_enc_dict_destroy(a);
        u_enc_dict_destroy(b);
    };
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized afterwards, so the element pointers given to
    // the threads stay valid.
    std::vector<int>         bad(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back(lane, t, &bad[static_cast<size_t>(t)]);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// Walks one device through setting, partial replacement, revert, ageing and removal. Each step
// relies on the keys left by the one before.
TEST(KeyStore, SetRevertAge)
{
    ms_keystore_init();
    char *pin = nullptr;
    char *mac = nullptr;
    EXPECT_TRUE(ms_keystore_need_update("dev1")) << "never set";
    ms_keystore_set("dev1", "PIN1", "MAC1");
    EXPECT_FALSE(ms_keystore_need_update("dev1"));
    // A NULL PIN key means "leave it as it is". The MAC key moves on to MAC2 while MAC1 is kept as
    // the previous one for the revert below.
    ms_keystore_set("dev1", nullptr, "MAC2");
    ms_keystore_get_keys("dev1", &pin, &mac);
    EXPECT_EQ(take(pin), "PIN1") << "only the MAC key changed";
    EXPECT_EQ(take(mac), "MAC2");

    ms_keystore_revert_keys("dev1", &pin, &mac);
    EXPECT_EQ(take(pin), "PIN1");
    EXPECT_EQ(take(mac), "MAC1");
    ms_keystore_revert_keys("dev1", &pin, &mac);
    EXPECT_EQ(take(pin), "PIN1") << "a second revert changes nothing";
    EXPECT_EQ(take(mac), "MAC1");
    ms_keystore_revert_keys("dev1", nullptr, nullptr);

    // Makes the keys look 86400 seconds older instead of waiting. The limit is strict, so it takes
    // the one further second below to make an update due.
    zorvane::misc::ms_keystore_age("dev1", 86400);
    EXPECT_FALSE(ms_keystore_need_update("dev1")) << "exactly 24 hours is not more";
    zorvane::misc::ms_keystore_age("dev1", 1);
    EXPECT_TRUE(ms_keystore_need_update("dev1"));

    // An empty device id is ignored, which is why the list still holds one entry.
    ms_keystore_set("", "P", "M");
    M_list_str_t *sids = ms_keystore_list();
    ASSERT_EQ(M_list_str_len(sids), 1u);
    EXPECT_STREQ(M_list_str_at(sids, 0), "dev1");
    M_list_str_destroy(sids);
    ms_keystore_remove("dev1");
    // pin and mac still hold the addresses of strings already freed by take, so the NULL checks
    // show that the lookup overwrites both outputs for an unknown device.
    ms_keystore_get_keys("dev1", &pin, &mac);
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(mac, nullptr);
    ms_keystore_deinit();
}

// Blocks handed back by M_free while a check runs: where they were and
// whether every byte had been wiped.
struct released_block {
    // The address is kept for comparison alone; the block is not read again once it has been
    // released.
    const unsigned char *at;
    size_t               len;
    bool                 wiped;
};
released_block released[4096];
size_t         n_released = 0;

// Runs as the release hook inside M_free and reads the block's bytes, so it has to be called while
// the block is still readable. A block counts as wiped when its bytes are all 0xFF.
void note_release(const void *block, size_t len)
{
    // Releases beyond the table's 4096 entries are not recorded. released_wiped then answers false
    // for them, so an overflow makes a check fail rather than pass.
    if (n_released == sizeof(released) / sizeof(released[0]))
        return;
    const auto *b   = static_cast<const unsigned char *>(block);
    bool        all = true;
    for (size_t i = 0; i < len; i++)
        all = all && b[i] == 0xFF;
    released[n_released++] = {b, len, all};
}

// True when the block holding p went back wiped.
bool released_wiped(const void *p)
{
    const auto *q = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n_released; i++) {
        // The stored bytes need not start at the beginning of the block, so the pointer is matched
        // against the whole range. If an address was released more than once, the first release
        // decides.
        if (q >= released[i].at && q < released[i].at + released[i].len)
            return released[i].wiped;
    }
    // A block that was not released at all counts as not wiped.
    return false;
}

TEST(KeyStore, KeysHeldEncryptedAndWipedWhenReplacedOrRemoved)
{
    const std::string pin1 = "0123456789ABCDEF0123456789ABCDEF", mac1 = "FEDCBA9876543210FEDCBA9876543210";
    const std::string pin2 = "1111222233334444AAAABBBBCCCCDDDD", mac2 = "5555666677778888EEEEFFFF00001111";
    ms_keystore_init();
    ms_keystore_set("dev9", pin1.c_str(), mac1.c_str());
    // The second set moves the first pair into the prev slots, so all four slots are filled.
    ms_keystore_set("dev9", pin2.c_str(), mac2.c_str());

    // Every slot holds an IV and ciphertext; no key is found in the stored
    // bytes, not even as a piece of eight characters.
    struct {
        const char  *slot;
        std::string  key;
    } slots[] = {{"pin", pin2}, {"mac", mac2}, {"prev_pin", pin1}, {"prev_mac", mac1}};
    const uint8_t *at[4] = {};
    for (size_t i = 0; i < 4; i++) {
        size_t len = 0;
        at[i]      = zorvane::misc::ms_keystore_stored("dev9", slots[i].slot, &len);
        ASSERT_NE(at[i], nullptr) << slots[i].slot;
        // 32 characters plus the NUL are 33 bytes, padded to 48, with a 16-byte IV in front.
        EXPECT_EQ(len, 16u + 48u) << slots[i].slot;
        const std::string bytes(reinterpret_cast<const char *>(at[i]), len);
        for (const auto &s : slots) {
            // Slides an eight-character window over each key, 25 positions for 32 characters, and
            // looks for it in the bytes of this slot.
            for (size_t off = 0; off + 8 <= s.key.size(); off++)
                EXPECT_EQ(bytes.find(s.key.substr(off, 8)), std::string::npos) << slots[i].slot;
        }
    }

    // Replacing both keys gives back the current and the previous stored
    // forms wiped; removing the device gives back the rest wiped.
    n_released = 0;
    // The hook is global, so it is installed for the replace and the remove alone and taken out
    // before the checks.
    M_mem_set_release_hook(note_release);
    ms_keystore_set("dev9", "99990000999900009999000099990000", "88887777888877778888777788887777");
    const uint8_t *now[4] = {};
    for (size_t i = 0; i < 4; i++) {
        size_t len = 0;
        // These addresses must be read between the replace and the remove, while the new stored
        // forms still exist.
        now[i]     = zorvane::misc::ms_keystore_stored("dev9", slots[i].slot, &len);
    }
    ms_keystore_remove("dev9");
    M_mem_set_release_hook(nullptr);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_TRUE(released_wiped(at[i])) << "replaced " << slots[i].slot;
        EXPECT_TRUE(released_wiped(now[i])) << "removed " << slots[i].slot;
    }
    char *pin = nullptr;
    char *mac = nullptr;
    ms_keystore_get_keys("dev9", &pin, &mac);
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(mac, nullptr);
    ms_keystore_deinit();
}

// User 0 and an empty password are both refused. The users are added as 12 and then 3, but the
// list comes back in ascending order.
TEST(PasswordStore, PerUser)
{
    pwd_keystore_init();
    pwd_keystore_set(0, "zero");
    pwd_keystore_set(7, "");
    EXPECT_FALSE(pwd_keystore_has_pwd(0));
    EXPECT_FALSE(pwd_keystore_has_pwd(7));
    pwd_keystore_set(12, "secret");
    pwd_keystore_set(3, "other");
    EXPECT_TRUE(pwd_keystore_has_pwd(12));
    EXPECT_EQ(take(pwd_keystore_get_pwd(12)), "secret");
    EXPECT_EQ(pwd_keystore_num_stored(), 2u);
    M_list_u64_t *ids = pwd_keystore_list();
    ASSERT_EQ(M_list_u64_len(ids), 2u);
    EXPECT_EQ(M_list_u64_at(ids, 0), 3u);
    EXPECT_EQ(M_list_u64_at(ids, 1), 12u);
    M_list_u64_destroy(ids);
    pwd_keystore_remove(12);
    EXPECT_EQ(pwd_keystore_get_pwd(12), nullptr);
    pwd_keystore_deinit();
    EXPECT_EQ(pwd_keystore_num_stored(), 0u);
}

TEST(Hashing, ShaAndHmac)
{
    EXPECT_EQ(take(u_sha256("abc")), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // Empty input gives NULL, not the digest of an empty message; the HMAC does the same for an
    // empty key or message.
    EXPECT_EQ(u_sha256(""), nullptr);
    /* RFC 4231 test cases 1 and 2. */
    EXPECT_EQ(take(u_hmac_sha256(std::string(20, '\x0b').c_str(), "Hi There")),
              "B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7");
    EXPECT_EQ(take(u_hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843");
    EXPECT_EQ(u_hmac_sha256("Jefe", ""), nullptr);
    EXPECT_EQ(u_hmac_sha256("", "x"), nullptr);
}

// The derived key of the openssl command for the same inputs.
std::string openssl_kdf(const char *pass, const char *salt_hex, unsigned iter)
{
    char cmd[512];
    std::snprintf(cmd, sizeof(cmd),
                  "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:%s -kdfopt hexsalt:%s -kdfopt iter:%u "
                  "PBKDF2 2>/dev/null",
                  pass, salt_hex, iter);
    FILE *f = popen(cmd, "r");
    // If the command cannot be run the result is empty, so the comparison with the record's hash
    // fails instead of being skipped.
    if (f == nullptr)
        return "";
    char        buf[256] = {};
    std::string out;
    while (std::fgets(buf, sizeof(buf), f) != nullptr)
        out += buf;
    pclose(f);
    std::string hex;
    for (char c : out) {
        // Drops the separators and raises the hex digits to upper case to match the library's
        // records: "0a:1f" becomes "0A1F".
        if (c != ':' && c != '\n')
            hex += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    }
    return hex;
}

// Reads one name=value field from a record whose pairs are separated by semicolons. A record that
// does not parse and a missing field both give an empty string.
std::string field(const std::string &rec, const std::string &name)
{
    M_hash_dict_t *d = M_hash_dict_deserialize(rec.c_str(), rec.size(), ';', '=', '"', '\\', 0);
    std::string    v = d != nullptr && M_hash_dict_get_direct(d, name.c_str()) != nullptr
                           ? M_hash_dict_get_direct(d, name.c_str())
                           : "";
    M_hash_dict_destroy(d);
    return v;
}

TEST(Hashing, Pbkdf2Records)
{
    u_pbkdf2_set_iterations_setting("2000");
    const std::string rec = take(u_pbkdf2_generate("hunter2"));
    EXPECT_EQ(field(rec, "algo"), "SHA256");
    EXPECT_EQ(field(rec, "num_iter"), "2000");
    ASSERT_EQ(field(rec, "salt").size(), 32u);
    // Recomputes the key with the openssl command from the record's own salt and count, so the
    // check does not rest on the library's verifier.
    EXPECT_EQ(field(rec, "hash"), openssl_kdf("hunter2", field(rec, "salt").c_str(), 2000)) << rec;
    EXPECT_TRUE(u_pbkdf2_verify("hunter2", rec.c_str()));
    EXPECT_FALSE(u_pbkdf2_verify("hunter3", rec.c_str()));
    EXPECT_NE(take(u_pbkdf2_generate("hunter2")), rec) << "a fresh salt each time";

    // A setting of 0 is raised to 1 iteration, and NULL brings back the default of 10000.
    u_pbkdf2_set_iterations_setting("0");
    EXPECT_EQ(field(take(u_pbkdf2_generate("pw")), "num_iter"), "1");
    u_pbkdf2_set_iterations_setting(nullptr);
    EXPECT_EQ(field(take(u_pbkdf2_generate("pw")), "num_iter"), "10000");
    EXPECT_EQ(u_pbkdf2_generate(""), nullptr);

    /* Records that never verify, and one in Base64 that does. */
    const std::string salt = field(rec, "salt");
    const std::string hash = field(rec, "hash");
    struct {
        std::string record;
        bool        ok;
    } cases[] = {
        {"hash=" + hash + ";salt=" + salt + ";algo=sha256;num_iter=2000;", true},
        {"hash=" + hash + ";salt=" + salt + ";algo=SHA256;num_iter=0;", false},
        {"hash=" + hash + ";salt=" + salt + ";algo=SHA1;num_iter=2000;", false},
        {"hash=" + hash + ";salt=;algo=SHA256;num_iter=2000;", false},
        {"hash=" + hash + ";salt=" + salt + ";algo=SHA256;num_iter=2000x;", false},
        /* A count far above the documented maximum is refused at once. */
        {"hash=" + hash + ";salt=" + salt + ";algo=SHA256;num_iter=2147483647;", false},
        {"hash=" + hash.substr(0, 62) + ";salt=" + salt + ";algo=SHA256;num_iter=2000;", false},
        {"garbage", false},
    };
    // Each record differs from a good one in one respect: a zero count, another algorithm, an
    // empty salt, trailing text after the number, a huge count or a hash one byte short. The
    // lower-case algorithm name is accepted.
    for (const auto &c : cases)
        EXPECT_EQ(u_pbkdf2_verify("hunter2", c.record.c_str()), c.ok) << c.record;

    /* The byte-level forms. */
    const unsigned char s[] = {1, 2, 3, 4};
    size_t              len = 0;
    unsigned char      *dk  = u_pbkdf2_generate_raw_int("pw", s, sizeof(s), 3, U_PBKDF2_ALGO_SHA256, &len);
    ASSERT_NE(dk, nullptr);
    EXPECT_EQ(len, 32u);
    EXPECT_TRUE(u_pbkdf2_verify_raw("pw", dk, len, s, sizeof(s), 3, U_PBKDF2_ALGO_SHA256));
    EXPECT_FALSE(u_pbkdf2_verify_raw("pw", dk, len, s, sizeof(s), 4, U_PBKDF2_ALGO_SHA256));
    // A key one byte shorter is refused even though the bytes given do match.
    EXPECT_FALSE(u_pbkdf2_verify_raw("pw", dk, len - 1, s, sizeof(s), 3, U_PBKDF2_ALGO_SHA256));
    EXPECT_EQ(u_pbkdf2_generate_raw_int("pw", s, sizeof(s), 3, 2, &len), nullptr) << "unknown algorithm";
    M_free(dk);
}

// A setting above the cap (even beyond 64 bits) writes records at the cap,
// which the verifier still takes; never a count it would refuse.
TEST(Hashing, Pbkdf2GenerationCappedLikeVerification)
{
    // 9999999 passes through unchanged and 10000000 upwards gives the cap. 4294967296 is 2^32,
    // which would turn into 0 if it were cut to 32 bits, and the last setting does not fit in 64
    // bits.
    const uint64_t cap = U_PBKDF2_MAX_ITERATIONS;
    struct {
        const char *setting;
        uint64_t    count;
    } cases[] = {
        {"9999999", 9999999},
        {"10000000", cap},
        {"10000001", cap},
        {"4294967296", cap},
        {"99999999999999999999999", cap},
    };
    for (const auto &c : cases) {
        u_pbkdf2_set_iterations_setting(c.setting);
        EXPECT_EQ(zorvane::misc::pbkdf2_generate_iterations(), c.count) << c.setting;
    }
    // The setting is global to the process, so the default is put back for the tests that follow.
    u_pbkdf2_set_iterations_setting(nullptr);
}

} // namespace
