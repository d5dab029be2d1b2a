// Stored standin records: one record (meta row and its encrypted rows, key
// wrapped with RSA-OAEP) per SQL transaction through the library, against a
// bare program doing the same inserts and encryption with the sqlite3 and
// OpenSSL APIs in the same run; and one clean-up pass over 100,000 stored
// rows and 100,000 response rows.
#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_stored.h>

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
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Twelve fields, of which the bare program keeps eight in clear and encrypts four: account, cvv2,
// zip and trackdata. With the extra e_id row that makes 13 rows per record. Changing this list
// changes the work on both sides, since both benchmarks read it.
const std::vector<std::pair<const char *, const char *>> kRecord = {
    {"action", "sale"},       {"amount", "12.34"},       {"account", "4111111111111111"}, {"expdate", "1230"},
    {"cvv2", "123"},          {"zip", "32606"},          {"cardholdername", "PAT Q"},     {"u_last4", "1111"},
    {"u_cardtype", "VISA"},   {"trackdata", "%B4111111111111111^Q/PAT^30121010000000000000?"},
    {"device_serial", "SN1"}, {"priority", "low"}};

// Fixture in a fresh temporary directory. The order matters: the settings file must exist before
// u_settings_init reads it, and the settings are loaded before db_init opens the database. A
// failing step aborts, because no timing would mean anything without it.
struct Env {
    std::string dir;
    std::string pub;
    Env()
    {
        char tmpl[] = "/tmp/zv_bench_stored_XXXXXX";
        dir         = mkdtemp(tmpl);
        // Needs the openssl command-line tool. The two commands are joined with &&, so a failure
        // of either gives a nonzero status.
        if (std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir +
                         "/priv.pem 2>/dev/null && openssl pkey -in " + dir + "/priv.pem -pubout -out " + dir +
                         "/pub.pem 2>/dev/null")
                            .c_str()) != 0)
            abort();
        std::ifstream      f(dir + "/pub.pem");
        std::ostringstream s;
        s << f.rdbuf();
        pub = s.str();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the settings are read back.
        std::ofstream(dir + "/zorvane.ini") << "[payment_server]\nhost=pay.example\n";
        if (!u_settings_init((dir + "/zorvane.ini").c_str()))
            abort();
        char err[256];
        if (!db_init(err, sizeof(err)))
            abort();
    }
};

Env &env()
{
    // Built on the first call and shared by the benchmarks, so settings and database are
    // initialised once per process however often a benchmark function is re-entered.
    static Env e;
    return e;
}

struct Job {
    int64_t        u_ttid;
    M_hash_dict_t *record;
};

// Body of one SQL transaction: encrypt the record, insert the meta row, then its field rows. The
// returned code tells M_sql_trans_process whether the work succeeded, so both inserts stand or
// fall together.
M_sql_error_code store_cb(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    const Job    *job = static_cast<const Job *>(arg);
    unsigned char key[32];
    // A new 32-byte data key for each record, as in the bare loop, so key generation and RSA
    // wrapping are part of the measured cost on both sides.
    RAND_bytes(key, sizeof(key));
    M_hash_dict_t *rows =
        stored_trans_encrypt_record(job->record, env().pub.c_str(), "K1", key, sizeof(key), err, err_len);
    // Nothing has been inserted and no statement exists yet, so there is nothing to release here.
    if (rows == nullptr)
        return M_SQL_ERROR_USER_FAILURE;
    M_sql_stmt_t *st = M_sql_stmt_create();
    M_sql_stmt_prepare(st, "INSERT INTO stored_trans_meta (u_ttid, userid, stored_ts, last_send_ts, amount, type, "
                           "proc_retry_cnt) VALUES (?, ?, ?, ?, ?, ?, ?)");
    // Binds fill the placeholders in call order, so these seven calls must stay in the order of
    // the column list above. The last one leaves proc_retry_cnt NULL.
    M_sql_stmt_bind_int64(st, job->u_ttid);
    M_sql_stmt_bind_int32(st, 42);
    M_sql_stmt_bind_int64(st, static_cast<int64_t>(std::time(nullptr)));
    M_sql_stmt_bind_int64(st, 0);
    M_sql_stmt_bind_int64(st, 1234);
    M_sql_stmt_bind_int64(st, 1);
    M_sql_stmt_bind_int64_null(st);
    M_sql_error_code rc = M_sql_trans_execute(trans, st);
    M_sql_stmt_destroy(st);
    // The field rows are tried only after the meta row went in. Either way control reaches the
    // destroy below, so the encrypted rows are released on both paths.
    if (!M_sql_error_is_error(rc))
        rc = stored_trans_insert_rows(trans, job->u_ttid, 42, rows, err, err_len);
    M_hash_dict_destroy(rows);
    return rc;
}

void BM_StoredRecord_Zorvane(benchmark::State &state)
{
    env();
    M_hash_dict_t *rec = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    for (auto &[k, v] : kRecord)
        M_hash_dict_insert(rec, k, v);
    char err[256];
    for (auto _ : state) {
        // A new id per iteration keeps the inserts from colliding, while the plain record is built
        // once outside the timed loop and reused.
        Job job{M_sql_gen_timerand_id(db_conn), rec};
        if (M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, store_cb, &job, err, sizeof(err)) != 0)
            abort();
    }
    M_hash_dict_destroy(rec);
    state.SetItemsProcessed(state.iterations());
}

// ---- the bare program ----------------------------------------------------------

std::string b64(const unsigned char *p, size_t n)
{
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. For 48 bytes that is 4 * 16 + 1 = 65; the call returns 64 and the
    // resize drops the NUL.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int   len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

bool bare_clear(const std::string &k)
{
    static const char *clear[] = {"action", "amount", "expdate", "cardholdername", "priority"};
    for (const char *c : clear) {
        if (k == c)
            return true;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test: u_last4 passes,
    // a name with u_ further in does not.
    return k.rfind("u_", 0) == 0 || k.rfind("device_", 0) == 0;
}

// Same record, same key size and one transaction per record, written straight against sqlite3 and
// OpenSSL. Comparing its time with BM_StoredRecord_Zorvane shows what the library adds.
void BM_StoredRecord_Bare(benchmark::State &state)
{
    env();
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2((env().dir + "/bare.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        abort();
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // IF NOT EXISTS is needed because the benchmark runner may call this function several times,
    // and bare.db stays in place between calls.
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS stored_trans (u_ttid BIGINT, userid INT, key TEXT, val TEXT, PRIMARY "
                 "KEY(u_ttid, userid, key));"
                 "CREATE TABLE IF NOT EXISTS stored_trans_meta (u_ttid BIGINT, userid INT, stored_ts BIGINT, "
                 "last_send_ts BIGINT, amount BIGINT, type BIGINT, proc_retry_cnt BIGINT, PRIMARY KEY(u_ttid, userid))",
                 nullptr, nullptr, nullptr);
    BIO      *bio  = BIO_new_mem_buf(env().pub.c_str(), -1);
    EVP_PKEY *pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::string rows_sql = "INSERT INTO stored_trans (u_ttid, userid, key, val) VALUES ";
    // The <= is deliberate: one group per field plus one for the e_id row, so 13 groups and 52
    // parameters for the 12 fields.
    for (size_t i = 0; i <= kRecord.size(); i++)
        rows_sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
    // Static because rows from earlier calls of this function are still in bare.db; starting again
    // at 1 would violate the primary key.
    static int64_t id = 1;
    for (auto _ : state) {
        unsigned char key[32];
        RAND_bytes(key, sizeof(key));
        // Takes the write lock at once instead of at the first insert, and puts both inserts under
        // a single commit.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO stored_trans_meta VALUES (?, ?, ?, 0, 1234, 1, NULL)", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_int(st, 2, 42);
        sqlite3_bind_int64(st, 3, static_cast<int64_t>(std::time(nullptr)));
        if (sqlite3_step(st) != SQLITE_DONE) {
            fprintf(stderr, "meta: %s\n", sqlite3_errmsg(db));
            abort();
        }
        sqlite3_finalize(st);

        std::vector<std::pair<std::string, std::string>> rows;
        for (auto &[k, v] : kRecord) {
            if (bare_clear(k)) {
                rows.emplace_back(k, v);
                continue;
            }
            // Holds the 16-byte IV followed by the ciphertext. CBC padding adds 1 to 16 bytes, so
            // the 16-digit account becomes 32 bytes, 48 with the IV, and 64 base64 characters. A
            // longer test value must still fit in 256.
            unsigned char buf[256];
            // The fields of a record share one key, so each gets its own random IV, stored in
            // front of the ciphertext where a reader can find it.
            RAND_bytes(buf, 16);
            int             n1 = 0, n2 = 0;
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, buf);
            EVP_EncryptUpdate(ctx, buf + 16, &n1, reinterpret_cast<const unsigned char *>(v),
                              static_cast<int>(strlen(v)));
            EVP_EncryptFinal_ex(ctx, buf + 16 + n1, &n2);
            EVP_CIPHER_CTX_free(ctx);
            rows.emplace_back(std::string("e_") + k, b64(buf, static_cast<size_t>(16 + n1 + n2)));
        }
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_encrypt_init(pctx);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING);
        unsigned char wrapped[512];
        // In: the capacity of the buffer; out: the bytes written, 256 for the 2048-bit key.
        size_t        wlen = sizeof(wrapped);
        EVP_PKEY_encrypt(pctx, wrapped, &wlen, key, sizeof(key));
        EVP_PKEY_CTX_free(pctx);
        rows.emplace_back("e_id", "LUMIFRAYTE|K1|" + b64(wrapped, wlen));

        sqlite3_prepare_v2(db, rows_sql.c_str(), -1, &st, nullptr);
        // SQLite parameters count from 1. The index runs on across the rows, four per row, and
        // ends past 52 only if the row count matches the groups in rows_sql.
        int p = 1;
        for (auto &[k, v] : rows) {
            sqlite3_bind_int64(st, p++, id);
            sqlite3_bind_int(st, p++, 42);
            sqlite3_bind_text(st, p++, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, p++, v.c_str(), -1, SQLITE_TRANSIENT);
        }
        if (sqlite3_step(st) != SQLITE_DONE) {
            fprintf(stderr, "rows: %s\n", sqlite3_errmsg(db));
            abort();
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        id++;
    }
    EVP_PKEY_free(pkey);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

// ---- clean-up -------------------------------------------------------------------

// 10,000 stored transactions of 10 rows (half of them tabs 20 days old) and
// 10,000 responses of 10 rows (half of them past the keep time).
void fill(sqlite3 *db)
{
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Emptying the tables first gives every pass the same starting contents, and also removes
    // records left by BM_StoredRecord_Zorvane. The transaction opened here spans all 220,000
    // inserts, which would otherwise commit one by one.
    sqlite3_exec(db, "BEGIN; DELETE FROM stored_trans; DELETE FROM stored_trans_meta; DELETE FROM stored_response; "
                     "DELETE FROM stored_response_meta;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *m = nullptr, *r = nullptr, *rm = nullptr, *rr = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO stored_trans_meta VALUES (?, 42, ?, 0, 100, ?, NULL)", -1, &m, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO stored_trans VALUES (?, 42, ?, 'value')", -1, &r, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO stored_response_meta VALUES (?, 1, 42, ?)", -1, &rm, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO stored_response VALUES (?, 42, ?, 'value', 2)", -1, &rr, nullptr);
    for (int64_t i = 1; i <= 10000; i++) {
        sqlite3_bind_int64(m, 1, i);
        // Odd ids get the old timestamp and type 2, even ids the current time and type 1.
        sqlite3_bind_int64(m, 2, i % 2 ? now - 20 * 86400 : now);
        sqlite3_bind_int64(m, 3, i % 2 ? 2 : 1);
        sqlite3_step(m);
        // A stepped statement must be reset before it can be bound again.
        sqlite3_reset(m);
        sqlite3_bind_int64(rm, 1, 1000000 + i);
        sqlite3_bind_int64(rm, 2, i % 2 ? now - 40 * 86400 : now);
        sqlite3_step(rm);
        sqlite3_reset(rm);
        for (int k = 0; k < 10; k++) {
            // Gives u_last40, u_rcpt_aid1, then key2 to key9, so the names are distinct within one
            // transaction.
            const std::string key = (k == 0 ? "u_last4" : k == 1 ? "u_rcpt_aid" : "key") + std::to_string(k);
            sqlite3_bind_int64(r, 1, i);
            sqlite3_bind_text(r, 2, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(r);
            sqlite3_reset(r);
            sqlite3_bind_int64(rr, 1, 1000000 + i);
            sqlite3_bind_text(rr, 2, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(rr);
            sqlite3_reset(rr);
        }
    }
    sqlite3_finalize(m);
    sqlite3_finalize(r);
    sqlite3_finalize(rm);
    sqlite3_finalize(rr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_Cleanup100k(benchmark::State &state)
{
    env();
    sqlite3 *db = nullptr;
    sqlite3_open((env().dir + "/data/zorvane.db").c_str(), &db);
    // The library has the same database file open, so a lock held there is waited for up to five
    // seconds instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    for (auto _ : state) {
        state.PauseTiming();
        // A clean-up pass consumes the expired rows, so they are refilled before each one, outside
        // the measured time. fill commits before returning; without that the library's connection
        // could not see the rows.
        fill(db);
        state.ResumeTiming();
        if (db_cleanup_run() != 0)
            abort();
    }
    sqlite3_close(db);
}

} // namespace

BENCHMARK(BM_StoredRecord_Zorvane)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_StoredRecord_Bare)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
// A fixed count, because each iteration needs a costly untimed refill that automatic calibration
// would repeat many times.
BENCHMARK(BM_Cleanup100k)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
