// A child process stores records, updates and converts tabs, uploads
// records (taking them under the upload lock, then keeping the answer or
// unlocking) and runs clean-up passes on one database file, reporting each commit on a pipe; it
// is killed with SIGKILL at random moments. After every kill the file must
// be intact: integrity_check "ok", every meta row with its rows and no rows
// without one, every reported record present exactly once, every converted
// tab a standin record (waiting, or uploaded and answered), and each
// record's amount row agreeing with its meta amount.
#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_stored.h>

#include "src/flow/process/flow_stored.hpp"
#include "src/u_stored_int.hpp"

#include <zorvane/enc_dict.h>

#include <quarnix/base/m_hash_dict.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <set>
#include <vector>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream      f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Job {
    int64_t              u_ttid;
    int64_t              type;
    int64_t              stored_ts;
    const M_hash_dict_t *rows;
};

M_sql_error_code store_cb(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    const Job    *job = static_cast<const Job *>(arg);
    M_sql_stmt_t *st  = M_sql_stmt_create();
    M_sql_stmt_prepare(st, "INSERT INTO stored_trans_meta (u_ttid, userid, stored_ts, last_send_ts, amount, type, "
                           "proc_retry_cnt) VALUES (?, ?, ?, ?, ?, ?, ?)");
    M_sql_stmt_bind_int64(st, job->u_ttid);
    M_sql_stmt_bind_int32(st, 42);
    M_sql_stmt_bind_int64(st, job->stored_ts);
    M_sql_stmt_bind_int64(st, 0);
    M_sql_stmt_bind_int64(st, 1234);
    M_sql_stmt_bind_int64(st, job->type);
    M_sql_stmt_bind_int64_null(st);
    M_sql_error_code rc = M_sql_trans_execute(trans, st);
    M_sql_stmt_destroy(st);
    if (M_sql_error_is_error(rc))
        return rc;
    return stored_trans_insert_rows(trans, job->u_ttid, 42, job->rows, err, err_len);
}

[[noreturn]] void child(int fd, const std::string &pub, unsigned seed)
{
    char err[256] = "";
    if (!db_init(err, sizeof(err)))
        _exit(3);
    const int64_t marker = 0;
    if (write(fd, &marker, sizeof(marker)) != sizeof(marker))
        _exit(4);
    static const unsigned char key[32] = {7};
    M_hash_dict_t *rec = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(rec, "action", "sale");
    M_hash_dict_insert(rec, "amount", "12.34");
    M_hash_dict_insert(rec, "account", "4111111111111111");
    M_hash_dict_insert(rec, "u_last4", "1111");
    M_hash_dict_insert(rec, "u_cardholdername", "PAT Q");
    M_hash_dict_t *rows = stored_trans_encrypt_record(rec, pub.c_str(), "K", key, 32, err, sizeof(err));
    if (rows == nullptr)
        _exit(5);
    // The upload's user, with its password on file.
    pwd_keystore_init();
    pwd_keystore_set(42, "pw");
    {
        M_sql_stmt_t *st = M_sql_stmt_create();
        M_sql_stmt_prepare(st, "INSERT INTO \"user\" (\"id\", \"auth_type\", \"username\", \"pellornid\") "
                               "SELECT ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM \"user\" WHERE \"id\" = ?)");
        M_sql_stmt_bind_int32(st, 42);
        M_sql_stmt_bind_int32(st, 0);
        M_sql_stmt_bind_text_const(st, "merchant", 0);
        M_sql_stmt_bind_int16(st, 0);
        M_sql_stmt_bind_int32(st, 42);
        if (M_sql_error_is_error(M_sql_stmt_execute(db_conn, st)))
            _exit(7);
        M_sql_stmt_destroy(st);
    }
    u_uptxn_st          *up = u_uptxn_create(nullptr);
    std::mt19937_64      rng(seed);
    const int64_t        now = static_cast<int64_t>(std::time(nullptr));
    std::vector<int64_t> tabs; // fresh tabs of this run
    auto report = [fd](int64_t v) {
        if (write(fd, &v, sizeof(v)) != sizeof(v))
            _exit(6);
    };
    for (int i = 1;; i++) {
        // Tabs and sales, some old enough for the clean-up to expire or flag.
        const bool old = rng() % 3 == 0;
        Job job{M_sql_gen_timerand_id(db_conn), static_cast<int64_t>(rng() % 2 == 0 ? 2 : 1),
                now - static_cast<int64_t>(old ? 20 * 86400 : 0), rows};
        if (M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, store_cb, &job, err, sizeof(err)) == 0) {
            report(job.u_ttid);
            if (job.type == 2 && !old)
                tabs.push_back(job.u_ttid);
        }
        // A tab raised by an increment (amount row and meta amount change
        // together), or closed offline into a standin record.
        if (!tabs.empty()) {
            const size_t pick = rng() % tabs.size();
            char         name[32];
            snprintf(name, sizeof(name), "U%lld", static_cast<long long>(tabs[pick]));
            M_hash_dict_t *r = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
            M_hash_dict_insert(r, "u_ttid", name);
            const bool convert = rng() % 2 == 0;
            if (!convert)
                M_hash_dict_insert(r, "u_up_amount", "0.25");
            u_txn_st *t = u_txn_create(nullptr, r, nullptr);
            M_hash_dict_destroy(r);
            t->action     = u_act::TAB;
            t->db_user_id = 42;
            if (M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE,
                                    convert ? stored_trans_tab_convert : stored_trans_tab_load, t, err,
                                    sizeof(err)) == 0 &&
                convert) {
                report(-tabs[pick]);
                tabs.erase(tabs.begin() + static_cast<long>(pick));
            }
            u_txn_destroy(t);
        }
        // Upload one record: its answer kept (the record deleted with it) or
        // the record unlocked again.
        if (i % 3 == 0 &&
            M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, upload_eligible_users, up, err, sizeof(err)) ==
                0) {
            u_uptxn_reset(up);
            if (M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, upload_pull, up, err, sizeof(err)) == 0) {
                const bool answered = rng() % 2 == 0;
                if (answered) {
                    up->server_class    = 1;
                    up->server_response = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
                    M_hash_dict_insert(up->server_response, "code", "AUTH");
                    M_hash_dict_insert(up->server_response, "ttid", "9001");
                }
                M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE,
                                    answered ? upload_store_answer : upload_unlock, up, err, sizeof(err));
            }
        }
        if (i % 7 == 0)
            db_cleanup_run();
    }
}

struct Check {
    sqlite3 *db = nullptr;
    explicit Check(const std::string &path) { sqlite3_open(path.c_str(), &db); }
    ~Check() { sqlite3_close(db); }
    std::string one(const char *sql)
    {
        sqlite3_stmt *st = nullptr;
        std::string   v  = "<error>";
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return v;
    }
    int64_t present(int64_t id)
    {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT (SELECT COUNT(*) FROM stored_trans_meta WHERE u_ttid = ?1) + "
                           "(SELECT COUNT(*) FROM stored_response_meta WHERE u_ttid = ?1)",
                           -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, id);
        int64_t n = -1;
        if (sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    }
};

TEST(DbCrash, KilledWriterLeavesAConsistentFile)
{
    char tmpl[] = "/tmp/zv_dbcrash_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir +
                           "/priv.pem 2>/dev/null && openssl pkey -in " + dir + "/priv.pem -pubout -out " + dir +
                           "/pub.pem 2>/dev/null")
                              .c_str()),
              0);
    const std::string pub = slurp(dir + "/pub.pem");
    const std::string ini = dir + "/zorvane.ini";
    std::ofstream(ini) << "[payment_server]\nhost=pay.example\n";
    ASSERT_TRUE(u_settings_init(ini.c_str()));
    const std::string path = dir + "/data/zorvane.db";

    std::mt19937      rng(12345);
    std::set<int64_t> reported;
    std::set<int64_t> converted;
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            child(fds[1], pub, static_cast<unsigned>(round));
        }
        close(fds[1]);
        std::set<int64_t> fresh;
        auto              take = [&](int64_t id) {
            if (id > 0 && reported.insert(id).second)
                fresh.insert(id);
            else if (id < 0)
                converted.insert(-id);
        };
        int64_t marker = -1;
        ssize_t got    = read(fds[0], &marker, sizeof(marker));
        if (got == sizeof(marker)) {
            // Every other round the kill waits for a first committed write,
            // so kills land during the writes however slow the machine.
            int64_t first = 0;
            struct pollfd pfd = {fds[0], POLLIN, 0};
            if (round % 2 == 1 && poll(&pfd, 1, 30000) == 1 && read(fds[0], &first, sizeof(first)) == sizeof(first))
                take(first);
            usleep(static_cast<useconds_t>(rng() % 80000));
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << WEXITSTATUS(status);
        int64_t id = 0;
        while (read(fds[0], &id, sizeof(id)) == sizeof(id))
            take(id);
        close(fds[0]);

        Check c(path);
        ASSERT_EQ(c.one("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(c.one("SELECT COUNT(*) FROM stored_trans_meta m WHERE NOT EXISTS (SELECT 1 FROM stored_trans t "
                        "WHERE t.u_ttid = m.u_ttid AND t.userid = m.userid)"),
                  "0");
        EXPECT_EQ(c.one("SELECT COUNT(*) FROM stored_trans t WHERE NOT EXISTS (SELECT 1 FROM stored_trans_meta m "
                        "WHERE t.u_ttid = m.u_ttid AND t.userid = m.userid)"),
                  "0");
        EXPECT_EQ(c.one("SELECT COUNT(*) FROM stored_response_meta m WHERE NOT EXISTS (SELECT 1 FROM stored_response "
                        "r WHERE r.u_ttid = m.u_ttid AND r.userid = m.userid)"),
                  "0");
        EXPECT_EQ(c.one("SELECT COUNT(*) FROM stored_response r WHERE NOT EXISTS (SELECT 1 FROM stored_response_meta "
                        "m WHERE r.u_ttid = m.u_ttid AND r.userid = m.userid)"),
                  "0");
        // Every committed record exactly once, as stored or as its response;
        // stored sales are never turned into responses.
        EXPECT_EQ(c.one("SELECT COUNT(*) FROM stored_response WHERE key = 'u_standin' AND u_ttid IN "
                        "(SELECT u_ttid FROM stored_trans_meta)"),
                  "0");
        // This round's records each time; every earlier one now and then
        // and at the end (a later round's clean-up must not lose them).
        const bool all = round % 25 == 24 || round == 199;
        for (int64_t r : all ? reported : fresh)
            ASSERT_EQ(c.present(r), 1) << r;
        // A converted tab is a standin record from then on: still waiting
        // for upload, or uploaded and answered (its response marked as a
        // standin's).
        for (int64_t r : converted) {
            const std::string rid = std::to_string(r);
            ASSERT_EQ(c.one(("SELECT CASE WHEN EXISTS (SELECT 1 FROM stored_trans_meta WHERE u_ttid = " + rid +
                             " AND type = 1) OR EXISTS (SELECT 1 FROM stored_response WHERE u_ttid = " + rid +
                             " AND key = 'standin_ts' AND type = 1) THEN 'standin' ELSE COALESCE((SELECT 'type ' || "
                             "type FROM stored_trans_meta WHERE u_ttid = " + rid + "), 'missing') END")
                                .c_str()),
                      "standin")
                << r;
        }
        EXPECT_EQ(c.one("SELECT COUNT(*) FROM stored_trans_meta m JOIN stored_trans t ON t.u_ttid = m.u_ttid AND "
                        "t.userid = m.userid AND t.key = 'amount' WHERE CAST(ROUND(t.val * 100) AS INTEGER) <> "
                        "m.amount"),
                  "0");
        // A record is either waiting or answered, never both.
        EXPECT_EQ(c.one("SELECT COUNT(*) FROM stored_trans_meta m JOIN stored_response_meta r ON r.u_ttid = m.u_ttid "
                        "AND r.userid = m.userid"),
                  "0");
        EXPECT_EQ(c.one("SELECT COUNT(*) FROM stored_trans_meta m WHERE (SELECT COUNT(*) FROM stored_trans t WHERE "
                        "t.u_ttid = m.u_ttid AND t.userid = m.userid AND t.key = 'action') <> 1"),
                  "0");
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(reported.size(), 20u); // kills land before and during the writes
    char err[256] = "";
    ASSERT_TRUE(db_init(err, sizeof(err))) << err;
    db_deinit();
    u_settings_destroy();
    if (std::system(("rm -rf " + dir).c_str()) != 0)
        ADD_FAILURE();
}

} // namespace
