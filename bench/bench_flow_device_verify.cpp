// The database work of the load decision for a persistent device that is
// loaded and up to date (every sale on it pays this): the pull check (the
// terminal's next_loadid_ts, then the terminal row and the user's
// loadid_info row for the SHA-256 of its LOA list), the E2E check (the
// terminal's next_e2e_ts) and the EMV configuration read (terminal row and
// loadid_info row again), three SQL transactions through the library's SQL
// pool and `loadid_info_pull`, against a bare program running the same
// statements in the same transactions with the sqlite3 and OpenSSL APIs on
// the same file, in the same run. Also (report only) building a device's
// loading data from a configuration of 40 AIDs and 10 CAPKs.
#include "src/flow/process/flow_ld_parse.hpp"
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr const char *kSerial = "12345678:rba";
constexpr int32_t     kUser   = 5;
constexpr const char *kLoadid = "C627C09C14E58E44BC51622DAC392958EC88244E414B508020634F53CFCD1E69";
// A terminal's LOA list as the device reports it.
constexpr const char *kLoas = "{\"ctls\":[{\"id\":\"A000000003\",\"loa\":\"12345-1\"},{\"id\":\"A000000004\",\"loa\":"
                              "\"67890-2\"}],\"contact\":[{\"id\":\"kernel\",\"loa\":\"2-02179-1-1C-FIME-0915-4.3.i\"}],"
                              "\"build\":\"250205001\"}";

std::string sha256_hex(const std::string &s)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int  n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789ABCDEF";
    std::string       out;
    for (unsigned int i = 0; i < n; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xF];
    }
    return out;
}

char g_dir[256];

void remove_dir()
{
    db_deinit();
    u_settings_destroy();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

struct Env {
    std::string db_file;
    std::string hash;
    Env()
    {
        char tmpl[] = "/tmp/zv_bench_devverify_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        std::snprintf(g_dir, sizeof(g_dir), "%s", tmpl);
        std::atexit(remove_dir);
        std::ofstream(std::string(tmpl) + "/zorvane.ini") << "[payment_server]\nhost=pay.example\n";
        if (!u_settings_init((std::string(tmpl) + "/zorvane.ini").c_str()))
            abort();
        char err[256] = "";
        if (!db_init(err, sizeof(err)))
            abort();
        u_txn_init();
        db_file = std::string(tmpl) + "/data/zorvane.db";
        // The library's hash of the LOA list, as the rows were written.
        char *h = u_sha256(kLoas);
        hash    = h;
        M_free(h);
        if (hash != sha256_hex(kLoas))
            abort();
        const long long now = static_cast<long long>(std::time(nullptr));
        sqlite3        *db  = nullptr;
        sqlite3_open(db_file.c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        std::string q = "INSERT INTO terminal (userid, sid, loadid, loas, next_loadid_ts, next_e2e_ts) VALUES (" +
                        std::to_string(kUser) + ", '" + kSerial + "', '" + kLoadid + "', '" + kLoas + "', " +
                        std::to_string(now + 3 * 3600) + ", " + std::to_string(now + 20 * 3600) + ");" +
                        "INSERT INTO loadid_info (userid, loas_hash, loadid, load_config) VALUES (" +
                        std::to_string(kUser) + ", '" + hash + "', '" + kLoadid + "', 'termcaps=E0F8C8\n');";
        // Other terminals and users, so the look-ups search a table.
        for (int i = 0; i < 200; i++)
            q += "INSERT INTO terminal (userid, sid, loadid, loas) VALUES (" + std::to_string(100 + i) + ", 'SN" +
                 std::to_string(i) + ":rba', '', '');INSERT INTO loadid_info (userid, loas_hash, loadid, load_config) "
                 "VALUES (" + std::to_string(100 + i) + ", '" + hash + "', 'X', '');";
        char *e = nullptr;
        if (sqlite3_exec(db, q.c_str(), nullptr, nullptr, &e) != SQLITE_OK) {
            std::fprintf(stderr, "set-up: %s\n", e);
            abort();
        }
        sqlite3_close(db);
    }
};

Env &env()
{
    static Env e;
    return e;
}

int64_t next_ts(M_sql_trans_t *trans, const char *query)
{
    M_sql_stmt_t *st = M_sql_stmt_create();
    M_sql_stmt_prepare(st, query);
    M_sql_stmt_bind_text_const(st, kSerial, 0);
    M_sql_error_code rc = trans != nullptr ? M_sql_trans_execute(trans, st) : M_sql_stmt_execute(db_conn, st);
    int64_t          v  = 0;
    if (!M_sql_error_is_error(rc) && M_sql_stmt_result_num_rows(st) > 0)
        v = M_sql_stmt_result_int64_direct(st, 0, 0);
    M_sql_stmt_destroy(st);
    return v;
}

// The pull check's transaction: the pull is not due when the user has a
// load id for the LOA list and next_loadid_ts lies ahead.
M_sql_error_code pull_check(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    auto         *txn  = static_cast<u_txn_st *>(arg);
    const int64_t next = next_ts(trans, "SELECT \"next_loadid_ts\" FROM \"terminal\" WHERE \"sid\" = ?");
    M_sql_error_code rc = loadid_info_pull(trans, txn, err, err_len);
    if (!M_sql_error_is_error(rc) &&
        (M_str_isempty(M_hash_dict_get_direct(txn->user_data, "loadid")) || static_cast<int64_t>(M_time()) >= next))
        abort(); // the set-up's device must be up to date
    return rc;
}

void BM_LoadDecisionDb_Zorvane(benchmark::State &state)
{
    env();
    u_txn_st *txn   = u_txn_create(nullptr, nullptr, nullptr);
    txn->db_user_id = kUser;
    txn->dev_serial = M_strdup(kSerial);
    char err[256];
    for (auto _ : state) {
        err[0] = '\0';
        if (M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, pull_check, txn, err, sizeof(err)) !=
            M_SQL_ERROR_SUCCESS)
            abort();
        if (next_ts(nullptr, "SELECT \"next_e2e_ts\" FROM \"terminal\" WHERE \"sid\" = ?") <=
            static_cast<int64_t>(M_time()))
            abort();
        if (M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, loadid_info_pull, txn, err, sizeof(err)) !=
            M_SQL_ERROR_SUCCESS)
            abort();
        if (!M_str_eq(M_hash_dict_get_direct(txn->user_data, "loadid"), kLoadid) ||
            !M_str_eq(M_hash_dict_get_direct(txn->user_data, "loaded_loadid"), kLoadid))
            abort();
        M_hash_dict_destroy(txn->user_data);
        txn->user_data = nullptr;
    }
    u_txn_destroy(txn);
}

// The same statements and transactions on a bare sqlite3 connection:
// prepared once per use as the library does, the LOA hash with OpenSSL, the
// device form of the load id (build number and Base64) with OpenSSL.
struct Bare {
    sqlite3 *db = nullptr;
    Bare()
    {
        sqlite3_open(env().db_file.c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
    }
    ~Bare() { sqlite3_close(db); }
    int64_t next(const char *q)
    {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, q, -1, &st, nullptr);
        sqlite3_bind_text(st, 1, kSerial, -1, SQLITE_STATIC);
        int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
        sqlite3_finalize(st);
        return v;
    }
    std::string pull()
    {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT loadid, loas, userid FROM terminal WHERE sid = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, kSerial, -1, SQLITE_STATIC);
        std::string loaded, loas, last;
        if (sqlite3_step(st) == SQLITE_ROW) {
            loaded = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
            loas   = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
            last   = reinterpret_cast<const char *>(sqlite3_column_text(st, 2));
        }
        sqlite3_finalize(st);
        const std::string hash = sha256_hex(loas);
        sqlite3_prepare_v2(db, "SELECT loadid, load_config FROM loadid_info WHERE userid = ? AND loas_hash = ?", -1,
                           &st, nullptr);
        sqlite3_bind_int(st, 1, kUser);
        sqlite3_bind_text(st, 2, hash.c_str(), -1, SQLITE_STATIC);
        std::string loadid, config;
        if (sqlite3_step(st) == SQLITE_ROW) {
            loadid = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
            config = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        }
        sqlite3_finalize(st);
        unsigned char bin[64];
        size_t        n = 0;
        for (size_t i = 0; i + 1 < loadid.size() && n < sizeof(bin); i += 2)
            bin[n++] = static_cast<unsigned char>(std::stoi(loadid.substr(i, 2), nullptr, 16));
        unsigned char b64[96];
        EVP_EncodeBlock(b64, bin, static_cast<int>(n));
        const std::string dev = std::string("250205001") + reinterpret_cast<const char *>(b64);
        benchmark::DoNotOptimize(dev.data());
        return loaded == loadid ? loadid : std::string();
    }
};

void BM_LoadDecisionDb_RawSqlite(benchmark::State &state)
{
    Bare b;
    for (auto _ : state) {
        sqlite3_exec(b.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        const int64_t n = b.next("SELECT next_loadid_ts FROM terminal WHERE sid = ?");
        if (b.pull() != kLoadid || static_cast<int64_t>(std::time(nullptr)) >= n)
            abort();
        sqlite3_exec(b.db, "COMMIT", nullptr, nullptr, nullptr);
        if (b.next("SELECT next_e2e_ts FROM terminal WHERE sid = ?") <= static_cast<int64_t>(std::time(nullptr)))
            abort();
        sqlite3_exec(b.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (b.pull() != kLoadid)
            abort();
        sqlite3_exec(b.db, "COMMIT", nullptr, nullptr, nullptr);
    }
}

// A merchant configuration as the payment server sends it: 10 CAPKs (five
// RIDs, two keys each, 248-digit moduli) and 40 AIDs (20 contact and 20
// contactless rows, every card parameter set), and the terminal parameters.
struct LoadTexts {
    std::string capks = "rid,key_index,modulus,exponent,checksum\r\n";
    std::string cardparams;
    std::string termparams =
        "code=SUCCESS\ncountrycode=0840\ncurrencycode=0840\ncurrencyexp=2\ntermcaps=E0F8C8\naddltermcaps=7000B0A001\n"
        "termtype=22\nloa_id=LOA-1";
    LoadTexts()
    {
        const char *rids[] = {"A000000003", "A000000004", "A000000025", "A000000065", "A000000152"};
        for (int i = 0; i < 10; i++) {
            std::string mod;
            for (int j = 0; j < 248; j++)
                mod += "0123456789ABCDEF"[(i * 7 + j) % 16];
            char idx[8];
            std::snprintf(idx, sizeof(idx), "%02X", 0x90 + i);
            capks += std::string(rids[i / 2]) + "," + idx + "," + mod + ",03," + mod.substr(0, 40) + "\r\n";
        }
        cardparams = "rid_or_aid,is_contactless,offline_floor_limit,threshold_value_biased,max_percent_biased,"
                     "target_percent_random,tac_default,tac_deny,tac_online,default_ddol,default_tdol,termcaps,"
                     "ctls_floor_limit,ctls_nocvm_limit,aid_version,description\r\n";
        for (int i = 0; i < 40; i++) {
            char aid[32];
            std::snprintf(aid, sizeof(aid), "%s%04X", rids[i % 5], 0x1010 + i);
            cardparams += std::string(aid) + (i % 2 ? ",yes" : ",") +
                          ",0,0,0,0,DC4000A800,0010000000,DC4004F800,9F3704,9F0802,E0F8C8,5000,2500,008C,App " +
                          std::to_string(i) + "\r\n";
        }
    }
};

void BM_BuildLoadingData_40Aids10Capks(benchmark::State &state)
{
    env();
    const LoadTexts t;
    u_txn_st       *txn = u_txn_create(nullptr, nullptr, nullptr);
    {
        // The configuration is what it says: 40 AIDs under 5 RIDs, 10 keys.
        QX_load_t *load = QX_load_create();
        zorvane::ld::parse_capks(txn, load, t.capks.c_str());
        zorvane::ld::parse_cardparams(txn, load, t.cardparams.c_str());
        M_list_str_t *rids = QX_load_get_rids(load);
        size_t        aids = 0, keys = 0;
        for (size_t i = 0; i < M_list_str_len(rids); i++) {
            M_list_str_t *a = QX_load_get_aids(load, M_list_str_at(rids, i),
                                               QX_LOAD_IFACE_CONTACT | QX_LOAD_IFACE_CONTACTLESS);
            aids += M_list_str_len(a);
            M_list_str_destroy(a);
            M_list_str_t *k = QX_loaddata_capk_key_indexes(load, M_list_str_at(rids, i));
            keys += M_list_str_len(k);
            M_list_str_destroy(k);
        }
        M_list_str_destroy(rids);
        QX_load_destroy(load);
        if (aids != 40 || keys != 10) {
            std::fprintf(stderr, "%zu AIDs, %zu keys\n", aids, keys);
            abort();
        }
    }
    for (auto _ : state) {
        QX_load_t *load = QX_load_create();
        if (!zorvane::ld::parse_capks(txn, load, t.capks.c_str()) ||
            !zorvane::ld::parse_cardparams(txn, load, t.cardparams.c_str()) ||
            !zorvane::ld::parse_termparams(txn, load, t.termparams.c_str()))
            abort();
        benchmark::DoNotOptimize(load);
        QX_load_destroy(load);
    }
    u_txn_destroy(txn);
}

} // namespace

BENCHMARK(BM_BuildLoadingData_40Aids10Capks)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_LoadDecisionDb_Zorvane)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_LoadDecisionDb_RawSqlite)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
