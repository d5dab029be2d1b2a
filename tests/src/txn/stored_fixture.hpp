// A real SQLite database set up through db_init in a temporary directory,
// a standin key pair made at run time, transaction objects and the
// openssl command line to open encrypted values.
#ifndef ZORVANE_TESTS_SRC_TXN_STORED_FIXTURE_HPP
#define ZORVANE_TESTS_SRC_TXN_STORED_FIXTURE_HPP

#include "src/u_stored_int.hpp"

#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>
#include <zorvane/enc_dict.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/io/m_event.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>
#include <sstream>
#include <string>
#include <unistd.h>

namespace stored_test {


using kv = std::map<std::string, std::string>;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
inline std::string slurp(const std::string &path)
{
    std::ifstream      f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Two upper-case digits for each byte, high half first: 0x4F gives 4F. The loop variable is
// unsigned so that bytes from 0x80 up cannot give a negative index.
inline std::string hex(const std::string &bin)
{
    static const char d[] = "0123456789ABCDEF";
    std::string       h;
    for (unsigned char c : bin) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Copies the dictionary into a sorted map, so comparisons do not depend on the hash order. Null
// gives an empty map.
inline kv dict(const M_hash_dict_t *d)
{
    kv                  out;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    if (d == nullptr)
        return out;
    M_hash_dict_enumerate(d, &e);
    while (M_hash_dict_enumerate_next(d, e, &k, &v))
        out[k] = v;
    M_hash_dict_enumerate_free(e);
    return out;
}

inline const char *get(const M_hash_dict_t *d, const char *k)
{
    const char *v = d != nullptr ? M_hash_dict_get_direct(d, k) : nullptr;
    return v != nullptr ? v : "<none>";
}

class StoredTxn : public ::testing::Test {
protected:
    // Runs once for the suite: its tests share the directory and the key pair, while SetUp
    // replaces the database for each test.
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/zv_storedtxn_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir_ + "/priv.pem"), 0);
        ASSERT_EQ(sh("openssl pkey -in " + dir_ + "/priv.pem -pubout -out " + dir_ + "/pub.pem"), 0);
        pub_ = slurp(dir_ + "/pub.pem");
    }
    static void TearDownTestSuite()
    {
        if (std::system(("rm -rf " + dir_).c_str()) != 0)
            ADD_FAILURE();
    }
    // Returns the status of std::system, where 0 is success. In a chain joined by && the
    // redirection covers the last command alone.
    static int sh(const std::string &cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }

    void SetUp() override
    {
        // Removes the database left by the test before, so that db_init starts from nothing; a
        // missing file does no harm.
        std::remove((dir_ + "/data/zorvane.db").c_str());
        ini_ = dir_ + "/zorvane.ini";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the settings are read.
        std::ofstream(ini_) << "[payment_server]\nhost=pay.example\n" << settings_;
        ASSERT_TRUE(u_settings_init(ini_.c_str()));
        char err[256] = "";
        ASSERT_TRUE(db_init(err, sizeof(err))) << err;
        // A second connection beside the library's own, so tests see what was really committed.
        // The timeout makes it wait up to 5 seconds for a lock instead of failing at once.
        ASSERT_EQ(sqlite3_open((dir_ + "/data/zorvane.db").c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    void TearDown() override
    {
        // Transactions go first, while the database and the settings are still up.
        for (u_txn_st *t : txns_)
            u_txn_destroy(t);
        sqlite3_close(db_);
        db_deinit();
        u_settings_destroy();
        if (M_event_testclock_active())
            M_event_testclock_disable();
    }

    // Builds a transaction without the request road: action and user are set by hand after
    // creation. The fixture owns the result and destroys it in TearDown, so a test must not
    // destroy it.
    u_txn_st *txn(const kv &request, uint64_t action = u_act::TXNREQUEST, int32_t user = 42)
    {
        M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
        for (const auto &[k, v] : request)
            M_hash_dict_insert(d, k.c_str(), v.c_str());
        u_txn_st *t = u_txn_create(nullptr, d, nullptr);
        // The request dictionary stays ours after u_txn_create and is released here.
        M_hash_dict_destroy(d);
        t->action     = action;
        t->db_user_id = user;
        txns_.push_back(t);
        return t;
    }

    // Runs fn in one serializable transaction; its code.
    static M_sql_error_code run(M_sql_trans_commands_t fn, u_txn_st *t, std::string *err = nullptr)
    {
        char e[256] = "";
        M_sql_error_code rc = M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, fn, t, e, sizeof(e));
        if (err != nullptr)
            *err = e;
        return rc;
    }

    // A failed ASSERT leaves this helper but not the test that called it.
    void exec(const std::string &sql)
    {
        char *msg = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << sql;
    }
    std::string one(const std::string &sql)
    {
        sqlite3_stmt *st = nullptr;
        std::string   v  = "<none>";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
            sqlite3_column_text(st, 0) != nullptr)
            v = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return v;
    }
    // The key and val columns of one stored record as a map. Both must be non-null text; if a key
    // occurs twice, the row read last wins.
    kv rows(int64_t u_ttid, const char *table = "stored_trans")
    {
        kv            out;
        sqlite3_stmt *st = nullptr;
        std::string   q  = std::string("SELECT key, val FROM ") + table + " WHERE u_ttid = " + std::to_string(u_ttid);
        EXPECT_EQ(sqlite3_prepare_v2(db_, q.c_str(), -1, &st, nullptr), SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW)
            out[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))] =
                reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        sqlite3_finalize(st);
        return out;
    }
    // The default pem is evaluated at each call, so it picks up the key made in SetUpTestSuite.
    // Key id KEY-9 and the last column 0 are fixed.
    void add_key(int32_t user, const std::string &type = "rsa-aes", const std::string &pem = pub_)
    {
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO stored_keys VALUES (?, ?, 'KEY-9', ?, 0)", -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int(st, 1, user);
        sqlite3_bind_text(st, 2, pem.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, type.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    // A stored record written directly: meta row and rows.
    void record(int64_t u_ttid, int type, int64_t amount, const kv &fields, int32_t user = 42, int64_t sent = 0)
    {
        // Values go in by column position, so a change of the table's columns needs a change here.
        // The time after the user is the current one.
        exec("INSERT INTO stored_trans_meta VALUES (" + std::to_string(u_ttid) + ", " + std::to_string(user) + ", " +
             std::to_string(u_stored_now_s()) + ", " + std::to_string(sent) + ", " + std::to_string(amount) + ", " +
             std::to_string(type) + ", 0)");
        // Keys and values are pasted between single quotes and must not contain one themselves.
        for (const auto &[k, v] : fields)
            exec("INSERT INTO stored_trans VALUES (" + std::to_string(u_ttid) + ", " + std::to_string(user) + ", '" +
                 k + "', '" + v + "')");
    }

    // Opens an "e_" value with the test's private key.
    std::string unwrap(const std::string &e_id)
    {
        // The wrapped key is everything after the second bar: from a|b|QUJD the part QUJD is
        // decoded.
        const size_t a = e_id.find('|');
        const size_t b = e_id.find('|', a + 1);
        std::ofstream(dir_ + "/k.b64") << e_id.substr(b + 1) << "\n";
        // Base64 is undone first, then RSA with OAEP padding; the result is the raw symmetric key
        // that decrypt() takes.
        EXPECT_EQ(sh("openssl base64 -d -A -in " + dir_ + "/k.b64 -out " + dir_ + "/k.enc && openssl pkeyutl -decrypt "
                     "-inkey " + dir_ + "/priv.pem -pkeyopt rsa_padding_mode:oaep -in " + dir_ + "/k.enc -out " +
                     dir_ + "/k.bin"),
                  0);
        return slurp(dir_ + "/k.bin");
    }
    std::string decrypt(const std::string &key, const std::string &value)
    {
        std::ofstream(dir_ + "/v.b64") << value << "\n";
        EXPECT_EQ(sh("openssl base64 -d -A -in " + dir_ + "/v.b64 -out " + dir_ + "/v.bin"), 0);
        // The decoded value is a 16-byte IV followed by the ciphertext: 48 bytes are the IV and 32
        // bytes of ciphertext. A value with nothing after the IV fails the check.
        const std::string raw = slurp(dir_ + "/v.bin");
        EXPECT_GT(raw.size(), 16u);
        std::ofstream(dir_ + "/ct.bin", std::ios::binary) << raw.substr(16);
        // openssl takes key and IV as hex digits, so a 32-byte key becomes 64 of them. The padding
        // is removed by openssl.
        EXPECT_EQ(sh("openssl enc -d -aes-256-cbc -K " + hex(key) + " -iv " + hex(raw.substr(0, 16)) + " -in " + dir_ +
                     "/ct.bin -out " + dir_ + "/pt.bin"),
                  0);
        return slurp(dir_ + "/pt.bin");
    }

    std::string             settings_; // more INI text, set before SetUp
    // Static because SetUpTestSuite fills them before any test object exists.
    static inline std::string dir_;
    static inline std::string pub_;
    std::string             ini_;
    sqlite3                *db_ = nullptr;
    std::vector<u_txn_st *> txns_;
};

// The number behind the U of the response's ttid: U1234 gives 1234. A missing ttid or one with
// another first letter gives 0.
inline int64_t uttid_of(const u_txn_st *t)
{
    const char *v = M_hash_dict_get_direct(t->response, "ttid");
    return v != nullptr && v[0] == 'U' ? std::strtoll(v + 1, nullptr, 10) : 0;
}

} // namespace stored_test

#endif
