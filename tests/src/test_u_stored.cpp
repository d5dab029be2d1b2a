// Stored transaction records: the encrypted rows written to a real SQLite
// file, read back with SQLite and decrypted with the openssl command line
// and a private key made for the test.
#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_stored.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Reads in binary, so key and ciphertext bytes come back unchanged. A file that cannot be opened
// gives an empty string, which callers notice only when a later comparison fails.
std::string slurp(const std::string &path)
{
    std::ifstream      f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Builds the form that the -K and -iv options of openssl enc take, high half of the byte first:
// 0x1F becomes "1F". The loop variable is unsigned because a signed byte of 0x80 or more would
// give a negative index.
std::string hex(const std::string &bin)
{
    static const char d[] = "0123456789ABCDEF";
    std::string       h;
    for (unsigned char c : bin) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// One RSA key pair serves the whole suite through the static members. The helpers pass data to
// openssl in fixed file names under dir_, so two of them must not run at the same time.
class Stored : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and is copied to dir_ only afterwards.
        char tmpl[] = "/tmp/zv_stored_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir_ + "/priv.pem"), 0);
        // The public half is derived from priv.pem, so this has to follow the key generation.
        ASSERT_EQ(run("openssl pkey -in " + dir_ + "/priv.pem -pubout -out " + dir_ + "/pub.pem"), 0);
        pub_ = slurp(dir_ + "/pub.pem");
    }
    static void TearDownTestSuite()
    {
        // This also removes the logs and the database that the record test leaves under dir_.
        if (std::system(("rm -rf " + dir_).c_str()) != 0)
            ADD_FAILURE();
    }
    // Returns 0 only when the command succeeded. Its error text is discarded, so a failing test
    // shows just the status.
    static int run(const std::string &cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }

    // Base64 text decoded by the openssl command line.
    static std::string unbase64(const std::string &b64)
    {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before openssl opens the file.
        std::ofstream(dir_ + "/in.b64") << b64 << "\n";
        EXPECT_EQ(run("openssl base64 -d -A -in " + dir_ + "/in.b64 -out " + dir_ + "/in.bin"), 0);
        return slurp(dir_ + "/in.bin");
    }
    // The transaction key out of an "e_id" value.
    static std::string unwrap(const std::string &e_id)
    {
        // The value has three parts split by bars, the last being the wrapped key in Base64. For
        // "LUMIFRAYTE|KEY-7|..." a is 10 and b is 16, so the Base64 starts at 17.
        const size_t a = e_id.find('|');
        const size_t b = e_id.find('|', a + 1);
        std::ofstream(dir_ + "/key.enc", std::ios::binary) << unbase64(e_id.substr(b + 1));
        // OAEP has to be named here because pkeyutl otherwise assumes PKCS#1 v1.5 padding and
        // would not recover the key.
        EXPECT_EQ(run("openssl pkeyutl -decrypt -inkey " + dir_ + "/priv.pem -pkeyopt rsa_padding_mode:oaep -in " +
                      dir_ + "/key.enc -out " + dir_ + "/key.bin"),
                  0);
        return slurp(dir_ + "/key.bin");
    }
    static std::string decrypt(const std::string &key, const std::string &value)
    {
        // The decoded value is a 16-byte IV followed by the ciphertext. A 16-digit card number is
        // padded to 32 bytes, so its raw size is 48.
        const std::string raw = unbase64(value);
        EXPECT_GT(raw.size(), 16u);
        std::ofstream(dir_ + "/ct.bin", std::ios::binary) << raw.substr(16);
        EXPECT_EQ(run("openssl enc -d -aes-256-cbc -K " + hex(key) + " -iv " + hex(raw.substr(0, 16)) + " -in " + dir_ +
                      "/ct.bin -out " + dir_ + "/pt.bin"),
                  0);
        return slurp(dir_ + "/pt.bin");
    }

    static std::string dir_;
    static std::string pub_;
};
std::string Stored::dir_;
std::string Stored::pub_;

using dict_ptr = std::unique_ptr<M_hash_dict_t, decltype(&M_hash_dict_destroy)>;

// Keys are matched without regard to case, and the returned pointer destroys the dictionary when
// it goes out of scope.
dict_ptr make(const std::map<std::string, std::string> &kv)
{
    dict_ptr d(M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP), M_hash_dict_destroy);
    for (auto &[k, v] : kv)
        M_hash_dict_insert(d.get(), k.c_str(), v.c_str());
    return d;
}

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Listed names match whole and in any case, so "amountx" and "device" are not clear although
// "amount" and "device_sn" are. The "u_" cases pass on their prefix. An empty name counts as not
// clear.
TEST_F(Stored, ClearKeys)
{
    struct Case {
        const char *key;
        bool        clear;
    } cases[] = {{"amount", true},      {"AMOUNT", true},         {"account", false}, {"cvv2", false},
                 {"u_groupid", true},   {"U_X", true},            {"device_sn", true}, {"device", false},
                 {"trackdata", false},  {"cardholdername", true}, {"ttid", true},     {"e_id", false},
                 {"", false},           {"amountx", false}};
    for (const auto &c : cases)
        EXPECT_EQ(stored_is_clear_key(c.key), c.clear) << c.key;
}

TEST_F(Stored, ValueEncryptionRefusals)
{
    char *v = enc_val("RSA-AES", kKey, 32, "4111111111111111");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(decrypt(std::string(reinterpret_cast<const char *>(kKey), 32), v), "4111111111111111");
    char *w = enc_val("rsa-aes", kKey, 32, "4111111111111111");
    EXPECT_STRNE(v, w); // a fresh IV each time
    M_free(v);
    M_free(w);
    // Each call breaks one condition: the method name, the key length, the key pointer, then the
    // non-empty value. Refusal is a null result, so there is nothing to free.
    EXPECT_EQ(enc_val("aes", kKey, 32, "x"), nullptr);
    EXPECT_EQ(enc_val("rsa-aes", kKey, 16, "x"), nullptr);
    EXPECT_EQ(enc_val("rsa-aes", nullptr, 32, "x"), nullptr);
    EXPECT_EQ(enc_val("rsa-aes", kKey, 32, ""), nullptr);
    EXPECT_EQ(stored_key_wrap("not a key", "K1", kKey, 32), nullptr);
    char err[64] = "";
    auto rec     = make({{"account", "4111"}});
    // The PEM markers are right but the body decodes to just three bytes, so the failure comes
    // from wrapping the key and has to reach the caller as text.
    EXPECT_EQ(stored_trans_encrypt_record(rec.get(), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
                                          "K1", kKey, 32, err, sizeof(err)),
              nullptr);
    EXPECT_STREQ(err, "Key encryption failed");
}

// Carries the rows through the callback's void pointer. It only borrows them, so they must outlive
// the transaction.
struct InsertArg {
    const M_hash_dict_t *rows;
};

// The two ids are the ones the SELECT below filters on; change them together.
M_sql_error_code insert_cb(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    return stored_trans_insert_rows(trans, 123456789, 42, static_cast<InsertArg *>(arg)->rows, err, err_len);
}

// A record written to the file: clear keys in plain text, everything else
// only encrypted, and the payment server's key opens every value.
TEST_F(Stored, RecordRowsDecryptWithThePrivateKey)
{
    const std::string ini = dir_ + "/zorvane.ini";
    std::ofstream(ini) << "[logging]\nfile_directory=" << dir_ << "/logs\n";
    ASSERT_TRUE(u_settings_init(ini.c_str()));
    char err[256] = "";
    ASSERT_TRUE(u_logging_init(nullptr, err, sizeof(err))) << err;
    ASSERT_TRUE(db_init(err, sizeof(err))) << err;

    // The keys cover each route: stored in plain text, encrypted, already ending in "_e_id", and
    // dropped altogether.
    const std::map<std::string, std::string> request = {
        {"action", "sale"},          {"amount", "12.34"},         {"account", "4111111111111111"},
        {"expdate", "1230"},         {"cvv2", "123"},              {"cardholdername", "PAT Q"},
        {"u_last4", "1111"},         {"device_serial", "SN1"},     {"zip", "32606"},
        {"simulate_toreversal", "1"}, {"foo_e_id", "keepme"},      {"trackdata", "%B4111^Q/PAT^3012?"}};
    auto rec = make(request);
    M_hash_dict_t *rows = stored_trans_encrypt_record(rec.get(), pub_.c_str(), "KEY-7", kKey, 32, err, sizeof(err));
    ASSERT_NE(rows, nullptr) << err;
    InsertArg arg{rows};
    ASSERT_EQ(M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, insert_cb, &arg, err, sizeof(err)), 0u) << err;
    M_hash_dict_destroy(rows);
    // The modules are shut down in reverse order of their start, and before the file is opened
    // again, so the checks see what reached the disk.
    db_deinit();
    u_logging_deinit();
    u_settings_destroy();

    std::map<std::string, std::string> stored;
    sqlite3                           *db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/data/zorvane.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT key, val FROM stored_trans WHERE u_ttid = 123456789 AND userid = 42", -1,
                                 &st, nullptr),
              SQLITE_OK);
    // SQLite's text pointers last only until the next step, so both columns are copied into
    // strings here.
    while (sqlite3_step(st) == SQLITE_ROW)
        stored[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))] =
            reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(db);

    // The file holds no card value in the clear.
    const std::string file = slurp(dir_ + "/data/zorvane.db");
    // The search covers the raw file, not just the table. It needs the full card number, since
    // "1111" is legitimately there as u_last4.
    for (const char *secret : {"4111111111111111", "32606", "%B4111"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;

    ASSERT_TRUE(stored.count("e_id"));
    const std::string &e_id = stored["e_id"];
    ASSERT_EQ(e_id.rfind("LUMIFRAYTE|KEY-7|", 0), 0u) << e_id;
    const std::string key = unwrap(e_id);
    ASSERT_EQ(key, std::string(reinterpret_cast<const char *>(kKey), 32));

    std::map<std::string, std::string> back;
    for (auto &[k, v] : stored) {
        if (k == "e_id")
            continue;
        // "e_account" goes back to "account" with its value decrypted. "e_foo_e_id" carries the
        // prefix too, but its value was stored as given, so decrypting it would fail.
        if (k.rfind("e_", 0) == 0)
            back[k.substr(2)] = k == "e_foo_e_id" ? v : decrypt(key, v);
        else
            back[k] = v;
    }
    std::map<std::string, std::string> want = request;
    want.erase("simulate_toreversal");
    // Comparing whole maps catches extra rows as well as lost or altered ones.
    EXPECT_EQ(back, want);
    for (const char *plain : {"amount", "action", "expdate", "cardholdername", "u_last4", "device_serial"})
        EXPECT_TRUE(stored.count(plain)) << plain;
    for (const char *enc : {"account", "cvv2", "zip", "trackdata", "foo_e_id", "simulate_toreversal"})
        EXPECT_FALSE(stored.count(enc)) << enc;
    EXPECT_EQ(stored["e_foo_e_id"], "keepme");
    // Together with the loop above, this shows the key is stored under neither name.
    EXPECT_FALSE(stored.count("e_simulate_toreversal"));
}

} // namespace
