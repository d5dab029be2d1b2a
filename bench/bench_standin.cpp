// Standin check and insert: the limit checks (SUM, COUNT and MIN over the
// user's stored records) and the write of one encrypted record in one SQL
// transaction through the library, with 1,000 and with 100,000 records
// stored in all (the user's own 1,000, the rest of 99 other users), against
// a bare program doing the same queries, inserts and encryption with the
// sqlite3 and OpenSSL APIs in the same run (its table indexed on the user
// as the library's is). Each run starts from the user's 1,000 records.
#include "src/flow/process/flow_stored.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_hash_dict.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <filesystem>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The library run puts these in the request dictionary. The bare run stores them as plain rows,
// except zip, which it encrypts.
const std::vector<std::pair<const char *, const char *>> kRequest = {
    {"action", "sale"}, {"amount", "12.34"}, {"zip", "32606"}, {"clerkid", "7"}, {"ordernum", "A1"}};
// The library run puts these in card_data. The bare run encrypts them except expdate.
const std::vector<std::pair<const char *, const char *>> kCard = {
    {"account", "4111111111111111"}, {"expdate", "1230"}, {"cvv2", "123"},
    {"trackdata", "%B4111111111111111^Q/PAT^30121010000000000000?"}};

// One record is a single row in stored_trans_meta and one row per field in stored_trans, which is
// why the field name is part of that table's key. sqlite3_exec runs both statements from the one
// string.
const char *kSchema =
    "CREATE TABLE IF NOT EXISTS stored_trans (u_ttid BIGINT, userid INT, key TEXT, val TEXT, PRIMARY KEY(u_ttid, "
    "userid, key));"
    "CREATE TABLE IF NOT EXISTS stored_trans_meta (u_ttid BIGINT, userid INT, stored_ts BIGINT, last_send_ts BIGINT, "
    "amount BIGINT, type BIGINT, proc_retry_cnt BIGINT, PRIMARY KEY(u_ttid, userid))";

// The user whose records the checks read, and how many it has at the start
// of each run; the other users' records fill the table up to the run's
// count.
constexpr int32_t k_user       = 1;
// size_table counts these towards the total, so a run of 1,000 has no other users and a run of
// 100,000 has 99.
constexpr int64_t k_user_rows  = 1000;
constexpr int64_t k_other_rows = 1000; // per other user

// n stored records of the user (meta rows only: the checks read those).
void fill(sqlite3 *db, int32_t user, int64_t n)
{
    // Ids start at user * 10,000,000 + 1, so user 1 gets 10,000,001 to 10,001,000 and user 2
    // starts at 20,000,001. The ranges stay apart while n is below 10,000,000. Filling a user
    // twice without deleting first would hit the primary key.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *m = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO stored_trans_meta VALUES (?, ?, ?, 0, 100, 1, 0)", -1, &m, nullptr);
    for (int64_t i = 1; i <= n; i++) {
        sqlite3_bind_int64(m, 1, user * 10000000LL + i);
        sqlite3_bind_int(m, 2, user);
        sqlite3_bind_int64(m, 3, now - 60);
        sqlite3_step(m);
        sqlite3_reset(m);
    }
    sqlite3_finalize(m);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// Kept apart from Env, which is gone by the time the run ends.
char g_dir[256];
// Declared early because the Env constructor registers it with atexit.
void remove_dir();

// One-time set-up for both benchmarks. The order matters: the settings file is written before
// u_settings_init reads it, and db_init comes before the database is opened here to add records
// and the user's key.
struct Env {
    std::string dir;
    std::string pub;
    Env()
    {
        char tmpl[] = "/tmp/zv_bench_standin_XXXXXX";
        dir         = mkdtemp(tmpl);
        // The && runs the second command after a successful first one, so a nonzero result covers
        // a failure of either. The openssl program must be on the path.
        if (std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir +
                         "/priv.pem 2>/dev/null && openssl pkey -in " + dir + "/priv.pem -pubout -out " + dir +
                         "/pub.pem 2>/dev/null")
                            .c_str()) != 0)
            abort();
        std::ifstream      f(dir + "/pub.pem");
        std::ostringstream s;
        s << f.rdbuf();
        pub = s.str();
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the settings are read. The limits are set very high so that
        // the checks run in full but do not turn the records down.
        std::ofstream(dir + "/zorvane.ini")
            << "[payment_server]\nhost=pay.example\n[standin]\nenabled=yes\nmax_tran_amount=1000000.00\n"
               "max_aggregate_amount=100000000000.00\nmax_trans=100000000\nmax_offline_time=8\n";
        if (!u_settings_init((dir + "/zorvane.ini").c_str()))
            abort();
        char err[256];
        if (!db_init(err, sizeof(err)))
            abort();
        sqlite3 *db = nullptr;
        sqlite3_open((dir + "/data/zorvane.db").c_str(), &db);
        // The library has this database open as well, so a lock is waited for, up to 5 seconds.
        sqlite3_busy_timeout(db, 5000);
        fill(db, k_user, k_user_rows);
        for (int32_t user : {k_user}) {
            sqlite3_stmt *st = nullptr;
            // Gives the user the public key generated above, under the id K1 that the bare run
            // also writes into its e_id value.
            sqlite3_prepare_v2(db, "INSERT INTO stored_keys VALUES (?, ?, 'K1', 'rsa-aes', 0)", -1, &st, nullptr);
            sqlite3_bind_int(st, 1, user);
            sqlite3_bind_text(st, 2, pub.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        u_txn_init();
        std::snprintf(g_dir, sizeof(g_dir), "%s", dir.c_str());
        // Exit handlers and static destructors run in reverse order of registration. This is
        // registered inside the constructor, before the static Env is complete, so Env is
        // destroyed first and remove_dir has to work from g_dir.
        std::atexit(remove_dir);
    }
};

Env &env()
{
    static Env e;
    return e;
}

// The databases and their directory go when the run ends.
void remove_dir()
{
    // The databases are closed before their files are deleted. The error_code form is used so that
    // a failed removal does not throw during exit.
    db_deinit();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

// The table at total records: the user's records stored by an earlier run
// removed, the other users' added or removed to make up the rest.
void size_table(sqlite3 *db, int64_t total)
{
    char q[256];
    // Keeps the ids fill gave the user, 10,000,001 to 10,001,000, and deletes the user's other
    // records.
    std::snprintf(q, sizeof(q), "DELETE FROM stored_trans_meta WHERE userid = %d AND u_ttid NOT BETWEEN %lld AND %lld",
                  k_user, static_cast<long long>(k_user * 10000000LL + 1),
                  static_cast<long long>(k_user * 10000000LL + k_user_rows));
    sqlite3_exec(db, q, nullptr, nullptr, nullptr);
    // fill writes no rows to this table, so what it holds for the user was added by earlier
    // iterations.
    std::snprintf(q, sizeof(q), "DELETE FROM stored_trans WHERE userid = %d", k_user);
    sqlite3_exec(db, q, nullptr, nullptr, nullptr);
    // The 1 is the value of k_user and has to change with it.
    sqlite3_exec(db, "DELETE FROM stored_trans_meta WHERE userid <> 1", nullptr, nullptr, nullptr);
    // For a total of 1,000 the first test is 1 * 1000 < 1000 and nothing is added. For 100,000 the
    // loop runs for users 2 to 100, adding 99,000 rows to the user's 1,000.
    for (int32_t other = 2; (other - 1) * k_other_rows < total; other++)
        fill(db, other, k_other_rows);
}

void size_library_table(int64_t total)
{
    sqlite3 *db = nullptr;
    sqlite3_open((env().dir + "/data/zorvane.db").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    size_table(db, total);
    sqlite3_close(db);
}

void BM_StandinStore_Zorvane(benchmark::State &state)
{
    // Makes sure the set-up is done, and keeps its cost out of the timed loop.
    env();
    size_library_table(state.range(0));
    const int32_t  user = k_user;
    M_hash_dict_t *req  = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    // The request is built once and handed to each transaction. It stays owned here and is
    // destroyed after the last of them.
    for (auto &[k, v] : kRequest)
        M_hash_dict_insert(req, k, v);
    char err[256];
    for (auto _ : state) {
        u_txn_st *txn   = u_txn_create(nullptr, req, nullptr);
        txn->action     = u_act::TXNREQUEST;
        txn->db_user_id = user;
        for (auto &[k, v] : kCard)
            u_enc_dict_insert(txn->card_data, k, v);
        // The callback does the checks and the store inside one serializable transaction, with txn
        // as its argument. A result of 0 is not enough: can_store must also be "true", or a
        // declined record would be timed as a stored one.
        if (M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, check_can_store_and_store, txn, err,
                                sizeof(err)) != 0 ||
            !M_str_eq(M_hash_dict_get_direct(txn->user_data, "can_store"), "true"))
            abort();
        u_txn_destroy(txn);
    }
    M_hash_dict_destroy(req);
    state.SetItemsProcessed(state.iterations());
}

std::string b64(const unsigned char *p, size_t n)
{
    // Base64 gives 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a terminating
    // NUL, hence the + 1. For 16 bytes that is 24 characters in a buffer of 25; the resize then
    // drops the NUL.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int   len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// Opened once and kept for the whole run. It calls env() for the directory, so the set-up is
// complete before the file is created.
struct Bare {
    sqlite3 *db = nullptr;
    Bare()
    {
        if (sqlite3_open_v2((env().dir + "/bare.db").c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            abort();
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS i_user ON stored_trans_meta (userid)", nullptr, nullptr, nullptr);
        fill(db, k_user, k_user_rows);
    }
};

Bare &bare()
{
    static Bare b;
    return b;
}

void BM_StandinStore_Bare(benchmark::State &state)
{
    env();
    sqlite3 *db   = bare().db;
    size_table(db, state.range(0));
    const int user = k_user;
    BIO      *bio  = BIO_new_mem_buf(env().pub.c_str(), -1);
    EVP_PKEY *pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Static, so that later calls and the second table size continue the numbering. The ids count
    // up from 1, well below those of fill, so size_table recognises these records and removes
    // them.
    static int64_t id = 1;
    for (auto _ : state) {
        // Takes the write lock before the checks, so no other writer can change the totals between
        // the reads and the inserts.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT SUM(amount), COUNT(*), MIN(stored_ts) FROM stored_trans_meta WHERE userid = ?",
                           -1, &st, nullptr);
        sqlite3_bind_int(st, 1, user);
        // An aggregate query returns a row even for an empty table, so the count is checked too.
        // It is 1,000 in the first iteration and grows by one with each record stored.
        if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int64(st, 1) < k_user_rows)
            abort();
        sqlite3_finalize(st);
        sqlite3_prepare_v2(db, "INSERT INTO stored_trans_meta VALUES (?, ?, ?, 0, 1234, 1, 0)", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_int(st, 2, user);
        sqlite3_bind_int64(st, 3, static_cast<int64_t>(std::time(nullptr)));
        if (sqlite3_step(st) != SQLITE_DONE)
            abort();
        sqlite3_finalize(st);

        // A new AES-256 key for each record. It encrypts the fields and is itself stored wrapped
        // with the RSA key.
        unsigned char key[32];
        RAND_bytes(key, sizeof(key));
        std::vector<std::pair<std::string, std::string>> rows;
        for (auto &[k, v] : kRequest) {
            if (std::strcmp(k, "zip") != 0) {
                rows.emplace_back(k, v);
                continue;
            }
        }
        // Writes a random 16-byte IV to the front of buf and the ciphertext behind it, then stores
        // both as one base64 value under the name with e_ in front. The 16-digit account gains a
        // full block of padding: 16 + 32 = 48 bytes, or 64 characters. Longer values must still
        // fit in 256 bytes with IV and padding.
        auto enc = [&](const char *k, const char *v) {
            unsigned char buf[256];
            RAND_bytes(buf, 16);
            int             n1 = 0, n2 = 0;
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, buf);
            EVP_EncryptUpdate(ctx, buf + 16, &n1, reinterpret_cast<const unsigned char *>(v), static_cast<int>(strlen(v)));
            EVP_EncryptFinal_ex(ctx, buf + 16 + n1, &n2);
            EVP_CIPHER_CTX_free(ctx);
            rows.emplace_back(std::string("e_") + k, b64(buf, static_cast<size_t>(16 + n1 + n2)));
        };
        enc("zip", "32606");
        for (auto &[k, v] : kCard) {
            if (std::strcmp(k, "expdate") == 0)
                rows.emplace_back(k, v);
            else
                enc(k, v);
        }
        rows.emplace_back("priority", "low");
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_encrypt_init(pctx);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING);
        unsigned char wrapped[512];
        // Goes in as the room available and comes back as the length written, 256 bytes for the
        // 2048-bit key.
        size_t        wlen = sizeof(wrapped);
        EVP_PKEY_encrypt(pctx, wrapped, &wlen, key, sizeof(key));
        EVP_PKEY_CTX_free(pctx);
        rows.emplace_back("e_id", "LUMIFRAYTE|K1|" + b64(wrapped, wlen));

        // One insert takes all the fields: 4 plain request fields, zip, 4 card fields, priority
        // and e_id make 11 rows and 44 parameters. p runs on across the rows to number them.
        std::string q = "INSERT INTO stored_trans (u_ttid, userid, key, val) VALUES ";
        for (size_t i = 0; i < rows.size(); i++)
            q += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
        sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
        int p = 1;
        for (auto &[k, v] : rows) {
            sqlite3_bind_int64(st, p++, id);
            sqlite3_bind_int(st, p++, user);
            sqlite3_bind_text(st, p++, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, p++, v.c_str(), -1, SQLITE_TRANSIENT);
        }
        if (sqlite3_step(st) != SQLITE_DONE)
            abort();
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        // Moves on after the commit, since the meta row and the field rows of a record share the
        // id.
        id++;
    }
    EVP_PKEY_free(pkey);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// The argument is the total number of records that size_table sets up. Comparing the two sizes
// shows whether other users' records slow the store down.
BENCHMARK(BM_StandinStore_Zorvane)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_StandinStore_Bare)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
