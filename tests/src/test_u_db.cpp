// Database set-up, schema creation and upgrades, and the daily clean-up,
// checked on real SQLite files read back with the SQLite library itself.
#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/enc_dict.h>
#include <quarnix/base/m_mem.h>

#include "src/u_db_int.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Direct access to the file, apart from the library's SQL layer.
struct Raw {
    // Opened and closed with the object. Tests put a Raw in its own block when its connection must
    // be gone before the library works on the file.
    sqlite3 *db = nullptr;
    explicit Raw(const std::string &path) { sqlite3_open(path.c_str(), &db); }
    ~Raw() { sqlite3_close(db); }
    // A failing ASSERT returns from this helper alone; the calling test is marked as failed but
    // carries on with its next statement.
    void exec(const std::string &sql)
    {
        char *e = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &e), SQLITE_OK) << sql << ": " << (e ? e : "");
    }
    // Returns the result with each column as text, so expectations can be written as strings. SQL
    // NULL becomes "<null>" to keep it apart from an empty string.
    Rows rows(const std::string &sql)
    {
        Rows          out;
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        // After a failed prepare the statement is NULL; the loop is skipped and the result is
        // empty, with the failure already recorded above.
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> r;
            for (int c = 0; c < sqlite3_column_count(st); c++) {
                const unsigned char *t = sqlite3_column_text(st, c);
                r.push_back(t != nullptr ? reinterpret_cast<const char *>(t) : "<null>");
            }
            out.push_back(r);
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string &sql)
    {
        Rows r = rows(sql);
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }
    std::vector<std::string> tables()
    {
        std::vector<std::string> t;
        // Ordering by rowid lists the tables in the order they were created, and SQLite's own
        // tables are left out.
        for (auto &r : rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"))
            t.push_back(r[0]);
        return t;
    }
    // "name:pk" per column, in order.
    std::vector<std::string> shape(const std::string &table)
    {
        std::vector<std::string> s;
        // pk is the column's place in the primary key, counted from 1, or 0 outside it. The user
        // table thus shows id:1 and pellornid:2 for its two-column key.
        for (auto &r : rows("SELECT name, pk FROM pragma_table_info('" + table + "') ORDER BY cid"))
            s.push_back(r[0] + ":" + r[1]);
        return s;
    }
};

std::string slurp(const std::string &path)
{
    std::ifstream      f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The order matters: the list is compared as a whole with Raw::tables(), which reports creation
// order.
const std::vector<std::string> kTables = {"pellorn",     "mcommand",          "user",
                                          "command",     "terminal",          "tcommand",
                                          "loadid_info", "ld",                "ld_meta",
                                          "stored_keys", "stored_trans",      "stored_trans_meta",
                                          "stored_response", "stored_response_meta", "misc"};

// Gives each test its own directory with ini file, logs and database. configure() writes and loads
// the settings, open() starts the database layer, and log() returns what has been logged so far.
// Tests may close and reopen the layer on the same file.
class Db : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/zv_db_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The file db_init uses when the ini has no [db] section. Only the directory is made here;
        // the file itself comes from the library or from build_old.
        db_  = dir_ + "/data/zorvane.db";
        ASSERT_EQ(std::system(("mkdir -p " + dir_ + "/data").c_str()), 0);
    }
    void TearDown() override
    {
        // The injected failure is global state and must not reach the next test. The database is
        // closed while logging is still up because closing it writes a log line; the settings go
        // last.
        zorvane::db::fail_upgrade_at(nullptr);
        db_deinit();
        u_logging_deinit();
        u_settings_destroy();
        if (std::system(("rm -rf " + dir_).c_str()) != 0)
            ADD_FAILURE() << "cleanup " << dir_;
    }
    // Settings and logging; extra INI text is appended.
    void configure(const std::string &extra = "")
    {
        // Closing the log first allows a test to call this again with other settings, as the loops
        // over cases do.
        u_logging_deinit();
        const std::string ini = dir_ + "/zorvane.ini";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the settings are read. The extra text lands after the [logging]
        // section and needs its own section header.
        std::ofstream(ini) << "[payment_server]\nhost=pay.example\nport=443\n[logging]\nfile_directory=" << dir_
                           << "/logs\n"
                           << extra;
        ASSERT_TRUE(u_settings_init(ini.c_str()));
        char err[256] = "";
        ASSERT_TRUE(u_logging_init(nullptr, err, sizeof(err))) << err;
        // Tells open() that settings are loaded, so it does not overwrite a test's own ini text
        // with the default one.
        configured_ = true;
    }
    // Loads default settings if the test has not done so, then starts the database layer. err
    // receives the message buffer on success as well, where it is normally empty.
    bool open(std::string *err = nullptr)
    {
        if (!configured_)
            configure();
        char       e[512] = "";
        const bool ok     = db_init(e, sizeof(e));
        if (err != nullptr)
            *err = e;
        return ok;
    }
    std::string log()
    {
        // Shutting the log down writes out what it still holds, so the text read next is complete;
        // logging is then started again for the rest of the test.
        u_logging_deinit();
        std::string text = slurp(dir_ + "/logs/zorvane.log");
        char        err[256];
        u_logging_init(nullptr, err, sizeof(err));
        return text;
    }
    std::string dir_;
    std::string db_;
    bool        configured_ = false;
};

// The index on the stored records' user, as a file has it once opened.
Rows user_index()
{
    return Rows{{"i_stored_trans_meta_userid", "stored_trans_meta"}};
}

// How SQLite reads the standin limit check's records.
std::string limit_plan(Raw &raw)
{
    std::string plan;
    // The last column of EXPLAIN QUERY PLAN is the readable description of a step. The steps are
    // joined with semicolons so that callers can search for an index name in one string.
    for (auto &r : raw.rows("EXPLAIN QUERY PLAN SELECT SUM(amount), COUNT(*), MIN(stored_ts) FROM "
                            "stored_trans_meta WHERE userid = 7"))
        plan += r.back() + ";";
    return plan;
}

int64_t now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// ---- set-up and schema ------------------------------------------------------

TEST_F(Db, EmptyFileGetsSchema18)
{
    std::string err;
    ASSERT_TRUE(open(&err)) << err;
    ASSERT_NE(db_conn, nullptr);
    ASSERT_NE(db_tpool_parent, nullptr);
    // A second connection reads the file while the library still has it open, so what it sees has
    // really been committed.
    Raw raw(db_);
    EXPECT_EQ(raw.tables(), kTables);
    EXPECT_EQ(raw.one("SELECT val FROM misc WHERE key = 'schema'"), "1.8");
    // The id is chosen by the library, so its value is not known here; the test can require just a
    // non-empty string of decimal digits.
    const std::string id = raw.one("SELECT val FROM misc WHERE key = 'db_id'");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;

    // Column order and primary keys; no index but the primary keys' and the
    // one on the stored records' user.
    const std::map<std::string, std::vector<std::string>> shapes = {
        {"user", {"id:1", "auth_type:0", "username:0", "profile_id:0", "pellornid:2", "password_hash:0",
                  "next_pull_ts:0", "last_seen_ts:0"}},
        {"terminal", {"sid:1", "loadid:0", "loas:0", "userid:0", "next_loadid_ts:0", "next_e2e_ts:0", "next_dt_ts:0",
                      "last_open_ts:0"}},
        {"stored_response", {"u_ttid:1", "userid:2", "key:3", "val:0", "type:4"}},
        {"stored_trans_meta", {"u_ttid:1", "userid:2", "stored_ts:0", "last_send_ts:0", "amount:0", "type:0",
                               "proc_retry_cnt:0"}},
        {"loadid_info", {"userid:1", "loas_hash:2", "loadid:3", "load_config:0"}},
    };
    for (auto &[t, s] : shapes)
        EXPECT_EQ(raw.shape(t), s) << t;
    // The sqlite_autoindex_ entries are those SQLite makes by itself for primary keys; leaving
    // them out shows the indexes created on purpose.
    EXPECT_EQ(raw.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                       "'sqlite_autoindex_%'"),
              user_index());
    // Columns outside the primary key must have neither NOT NULL nor a default. The query returns
    // the offenders, so an empty result is the pass.
    for (const auto &t : kTables)
        EXPECT_EQ(raw.rows("SELECT name, \"notnull\", dflt_value FROM pragma_table_info('" + t +
                           "') WHERE pk = 0 AND (\"notnull\" <> 0 OR dflt_value IS NOT NULL)"),
                  Rows{})
            << t;
    // Closed before the log is read, because the disconnect line checked below is written by the
    // shutdown.
    db_deinit();
    const std::string text = log();
    EXPECT_NE(text.find("DB ID: '" + id + "'"), std::string::npos) << text;
    EXPECT_NE(text.find("connection string: 'path=" + db_ + ";integrity_check=yes'"), std::string::npos) << text;
    // Connection events under CONN with the connection as id.
    EXPECT_NE(text.find("[DB_CONNID 0x1]: Connected to DB ("), std::string::npos) << text;
    EXPECT_NE(text.find("Disconnected from to DB"), std::string::npos);
    // The SQL tag is never written.
    EXPECT_EQ(text.find("Begin Start"), std::string::npos);
    EXPECT_EQ(text.find("Query: "), std::string::npos);

    // A second start finds the schema and keeps the id.
    ASSERT_TRUE(open(&err)) << err;
    db_deinit();
    // The id is created once and stored in the file. A start that made a new one would fail here.
    EXPECT_EQ(Raw(db_).one("SELECT val FROM misc WHERE key = 'db_id'"), id);
}

TEST_F(Db, SettingsErrors)
{
    // An empty err in a case means that the message comes from the database driver, so the test
    // checks just that there is one. The second case fails because SQLite does not create missing
    // directories.
    struct Case {
        const char *ini;
        const char *err;
    } cases[] = {
        {"[db]\ntype=mysql\n", "db.connection cannot be empty"},
        {"[db]\nconnection=path=/nonexistent_dir_zv/x/y.db\n", ""},
    };
    for (const auto &c : cases) {
        configure(c.ini);
        std::string err;
        EXPECT_FALSE(open(&err)) << c.ini;
        if (*c.err)
            EXPECT_EQ(err, c.err);
        else
            EXPECT_FALSE(err.empty());
        // A failed start must leave the global handles NULL, as callers would otherwise find a
        // half-open layer.
        EXPECT_EQ(db_conn, nullptr);
        EXPECT_EQ(db_tpool, nullptr);
    }
}

// ---- old schemas built from the upgrade table -----------------------------------------

// Creates the tables of schema 1.<minor> with one row in every table.
void build_old(const std::string &path, int minor, const std::string &version = "")
{
    // Writes the file through SQLite directly, so the old layouts do not depend on the library's
    // own schema code. minor selects the table layouts and rows; version, when given, replaces the
    // recorded version text alone.
    Raw raw(path);
    raw.exec("CREATE TABLE pellorn (id SMALLINT, host VARCHAR(128), PRIMARY KEY(id))");
    raw.exec("CREATE TABLE mcommand (pellornid SMALLINT, command VARCHAR(32), data TEXT, next_pull_ts BIGINT, "
             "PRIMARY KEY(pellornid, command))");
    // The user table changed twice: auth_type came with 1.6 and profile_id with 1.7. The same
    // limits select the matching INSERT further down, since those rows name no columns.
    if (minor < 6)
        raw.exec("CREATE TABLE user (id INT, username VARCHAR(128), pellornid SMALLINT, password_hash VARCHAR(256), "
                 "next_pull_ts BIGINT, last_seen_ts BIGINT, PRIMARY KEY(id, pellornid))");
    else if (minor < 7)
        raw.exec("CREATE TABLE user (id INT, auth_type INT, username VARCHAR(128), pellornid SMALLINT, "
                 "password_hash VARCHAR(256), next_pull_ts BIGINT, last_seen_ts BIGINT, PRIMARY KEY(id, pellornid))");
    else
        raw.exec("CREATE TABLE user (id INT, auth_type INT, username VARCHAR(128), profile_id VARCHAR(128), "
                 "pellornid SMALLINT, password_hash VARCHAR(256), next_pull_ts BIGINT, last_seen_ts BIGINT, "
                 "PRIMARY KEY(id, pellornid))");
    raw.exec("CREATE TABLE command (userid INT, command VARCHAR(32), data TEXT, PRIMARY KEY(userid, command))");
    // Terminals carry a userid from 1.3 on; rows from older files have none to copy.
    if (minor < 3)
        raw.exec("CREATE TABLE terminal (sid VARCHAR(64), loadid VARCHAR(128), loas TEXT, next_loadid_ts BIGINT, "
                 "next_e2e_ts BIGINT, next_dt_ts BIGINT, last_open_ts BIGINT, PRIMARY KEY(sid))");
    else
        raw.exec("CREATE TABLE terminal (sid VARCHAR(64), loadid VARCHAR(128), loas TEXT, userid INT, "
                 "next_loadid_ts BIGINT, next_e2e_ts BIGINT, next_dt_ts BIGINT, last_open_ts BIGINT, PRIMARY KEY(sid))");
    raw.exec("CREATE TABLE tcommand (sid VARCHAR(64), command VARCHAR(32), data TEXT, PRIMARY KEY(sid, command))");
    raw.exec("CREATE TABLE loadid_info (userid INT, loas_hash VARCHAR(128), loadid VARCHAR(128), load_config TEXT, "
             "PRIMARY KEY(userid, loas_hash, loadid))");
    raw.exec("CREATE TABLE ld (loadid VARCHAR(128), command VARCHAR(32), data TEXT, PRIMARY KEY(loadid, command))");
    raw.exec("CREATE TABLE ld_meta (loadid VARCHAR(128), last_use_ts BIGINT, PRIMARY KEY(loadid))");
    raw.exec("CREATE TABLE stored_keys (userid INT, pubkey TEXT, pubkeyid VARCHAR(64), pubkey_type VARCHAR(64), "
             "next_pull_ts BIGINT, PRIMARY KEY(userid))");
    raw.exec("CREATE TABLE stored_trans (u_ttid BIGINT, userid INT, key VARCHAR(32), val TEXT, "
             "PRIMARY KEY(u_ttid, userid, key))");
    // Built without proc_retry_cnt, which the 1.8 step adds by rebuilding the table.
    raw.exec("CREATE TABLE stored_trans_meta (u_ttid BIGINT, userid INT, stored_ts BIGINT, last_send_ts BIGINT, "
             "amount BIGINT, type BIGINT, PRIMARY KEY(u_ttid, userid))");
    // From 1.2 on, type is part of the primary key, so one transaction can hold the same key once
    // as type 1 and once as type 2.
    if (minor < 2)
        raw.exec("CREATE TABLE stored_response (u_ttid BIGINT, userid INT, key VARCHAR(32), val TEXT, "
                 "PRIMARY KEY(u_ttid, userid, key))");
    else
        raw.exec("CREATE TABLE stored_response (u_ttid BIGINT, userid INT, key VARCHAR(32), val TEXT, type BIGINT, "
                 "PRIMARY KEY(u_ttid, userid, key, type))");
    raw.exec("CREATE TABLE stored_response_meta (u_ttid BIGINT, ttid BIGINT, userid INT, stored_ts BIGINT, "
             "PRIMARY KEY(u_ttid, userid))");
    raw.exec("CREATE TABLE misc (key VARCHAR(32), val VARCHAR(256), PRIMARY KEY(key))");

    const std::string n = std::to_string(now());
    raw.exec("INSERT INTO pellorn VALUES (7, 'pay.example')");
    raw.exec("INSERT INTO mcommand VALUES (7, 'merchinfo', 'cached', 0)");
    if (minor < 6)
        raw.exec("INSERT INTO user VALUES (42, 'clerk', 7, 'h', 0, " + n + ")");
    else if (minor < 7)
        raw.exec("INSERT INTO user VALUES (42, 1, 'clerk', 7, 'h', 0, " + n + ")");
    else
        raw.exec("INSERT INTO user VALUES (42, 1, 'clerk', 'p9', 7, 'h', 0, " + n + ")");
    raw.exec("INSERT INTO command VALUES (42, 'cardparams', 'x')");
    if (minor < 3)
        raw.exec("INSERT INTO terminal VALUES ('SN1', 'L1', 'loas', 1, 2, 3, " + n + ")");
    else
        raw.exec("INSERT INTO terminal VALUES ('SN1', 'L1', 'loas', 42, 1, 2, 3, " + n + ")");
    raw.exec("INSERT INTO tcommand VALUES ('SN1', 'c', 'd')");
    raw.exec("INSERT INTO loadid_info VALUES (42, 'H', 'L1', 'cfg')");
    raw.exec("INSERT INTO ld VALUES ('L1', 'cardparams', 'csv')");
    raw.exec("INSERT INTO ld_meta VALUES ('L1', " + n + ")");
    raw.exec("INSERT INTO stored_keys VALUES (42, 'PEM', 'K1', 'rsa-aes', 0)");
    raw.exec("INSERT INTO stored_trans VALUES (1001, 42, 'amount', '1.00')");
    raw.exec("INSERT INTO stored_trans_meta VALUES (1001, 42, " + n + ", 0, 100, 1)");
    // Before 1.2 there is no type to store, so the file gets one row, which the upgrade is
    // expected to mark as type 2. Later layouts get one row of each type.
    if (minor < 2) {
        raw.exec("INSERT INTO stored_response VALUES (2002, 42, 'code', 'AUTH')");
    } else {
        raw.exec("INSERT INTO stored_response VALUES (2002, 42, 'code', 'AUTH', 2)");
        raw.exec("INSERT INTO stored_response VALUES (2002, 42, 'amount', '1.00', 1)");
    }
    raw.exec("INSERT INTO stored_response_meta VALUES (2002, 77, 42, " + n + ")");
    // With no version text given, a minor of 5 records "1.5".
    raw.exec("INSERT INTO misc VALUES ('schema', '" + (version.empty() ? "1." + std::to_string(minor) : version) + "')");
    // db_id exists from 1.5 on. A known value here lets expect_upgraded tell a kept id from a
    // newly made one.
    if (minor >= 5)
        raw.exec("INSERT INTO misc VALUES ('db_id', '12345')");
}

// The fifteen tables hold the fixture's rows in their 1.8 shape.
void expect_upgraded(Raw &raw, int from)
{
    // Checks a file after an upgrade from 1.<from>. The expected values depend on from, because a
    // column added by a later step holds a filler in rows written before it: from 1.5, for
    // example, auth_type becomes 0 and profile_id NULL.
    EXPECT_EQ(raw.one("SELECT val FROM misc WHERE key = 'schema'"), "1.8");
    EXPECT_EQ(raw.tables().size(), 15u);
    // The rebuilding steps move rows through tables with names such as terminal_temp. One that is
    // left behind means that a step did not finish.
    for (const auto &t : raw.tables())
        EXPECT_EQ(t.find("_temp"), std::string::npos) << t;
    EXPECT_EQ(raw.rows("SELECT id, auth_type, username, profile_id, pellornid FROM user"),
              (Rows{{"42", from < 6 ? "0" : "1", "clerk", from < 7 ? "<null>" : "p9", "7"}}));
    // The time differs from run to run, so the query returns whether it is set instead of its
    // value.
    EXPECT_EQ(raw.rows("SELECT sid, loadid, loas, userid, next_loadid_ts, last_open_ts <> 0 FROM terminal"),
              (Rows{{"SN1", "L1", "loas", from < 3 ? "<null>" : "42", "1", "1"}}));
    EXPECT_EQ(raw.rows("SELECT u_ttid, userid, amount, type, proc_retry_cnt FROM stored_trans_meta"),
              (Rows{{"1001", "42", "100", "1", "<null>"}}));
    if (from < 2)
        EXPECT_EQ(raw.rows("SELECT key, val, type FROM stored_response ORDER BY key"),
                  (Rows{{"code", "AUTH", "2"}}));
    else
        EXPECT_EQ(raw.rows("SELECT key, val, type FROM stored_response ORDER BY key"),
                  (Rows{{"amount", "1.00", "1"}, {"code", "AUTH", "2"}}));
    for (const char *t : {"pellorn", "command", "tcommand", "loadid_info", "ld", "ld_meta", "stored_keys",
                          "stored_trans", "stored_response_meta"})
        EXPECT_EQ(raw.one(std::string("SELECT COUNT(*) FROM ") + t), "1") << t;
    // mcommand is a cache, dropped by the 1.1 and 1.4 steps.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM mcommand"), from < 4 ? "0" : "1");
    // Files from 1.5 on keep the id they had; older ones get a new one, of which only the digits
    // can be checked.
    const std::string id = raw.one("SELECT val FROM misc WHERE key = 'db_id'");
    if (from >= 5)
        EXPECT_EQ(id, "12345");
    else
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
}

// Upgrades a file from each minor version before 1.8 and compares rows, column layout and indexes
// with those of a new file. It ends with a file already marked 1.8 that lacks the index.
TEST_F(Db, OldSchemasReach18KeepingTheirRows)
{
    for (int from : {0, 1, 2, 3, 4, 5, 6, 7}) {
        SCOPED_TRACE("from 1." + std::to_string(from));
        // Each round starts without the previous file, because build_old creates its tables and
        // would fail on existing ones.
        ASSERT_EQ(std::system(("rm -f " + db_).c_str()), 0);
        build_old(db_, from);
        std::string err;
        ASSERT_TRUE(open(&err)) << err;
        db_deinit();
        Raw raw(db_);
        expect_upgraded(raw, from);
        // Same shape as a file created at 1.8.
        const std::map<std::string, std::vector<std::string>> want = {
            {"user", {"id:1", "auth_type:0", "username:0", "profile_id:0", "pellornid:2", "password_hash:0",
                      "next_pull_ts:0", "last_seen_ts:0"}},
            {"terminal", {"sid:1", "loadid:0", "loas:0", "userid:0", "next_loadid_ts:0", "next_e2e_ts:0",
                          "next_dt_ts:0", "last_open_ts:0"}},
            {"stored_response", {"u_ttid:1", "userid:2", "key:3", "val:0", "type:4"}},
            {"stored_trans_meta", {"u_ttid:1", "userid:2", "stored_ts:0", "last_send_ts:0", "amount:0", "type:0",
                                   "proc_retry_cnt:0"}},
        };
        for (auto &[t, s] : want)
            EXPECT_EQ(raw.shape(t), s) << t;
        EXPECT_EQ(raw.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                           "'sqlite_autoindex_%'"),
                  user_index());
        // It is not enough that the index exists: the plan must show that SQLite picks it for a
        // lookup by userid.
        EXPECT_NE(limit_plan(raw).find("USING INDEX i_stored_trans_meta_userid (userid=?)"), std::string::npos)
            << limit_plan(raw);
    }
    // A current file made before the index gets it too, its rows kept.
    ASSERT_EQ(std::system(("rm -f " + db_).c_str()), 0);
    build_old(db_, 8);
    {
        Raw before(db_);
        before.exec("INSERT INTO stored_trans_meta (u_ttid, userid, stored_ts, amount, type) VALUES (1, 7, 100, 1234, 1)");
        // The primary key starts with u_ttid, so its own index does not help a search by userid
        // alone and the plan is a scan. This confirms that the check after opening can tell the
        // difference.
        EXPECT_EQ(limit_plan(before).find("USING INDEX"), std::string::npos) << limit_plan(before);
    }
    std::string err;
    ASSERT_TRUE(open(&err)) << err;
    db_deinit();
    {
        Raw raw(db_);
        EXPECT_EQ(raw.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                           "'sqlite_autoindex_%'"),
                  user_index());
        EXPECT_NE(limit_plan(raw).find("USING INDEX i_stored_trans_meta_userid (userid=?)"), std::string::npos);
        // Just the row added for user 7 may count: amount 1234, one record, time 100. The row that
        // build_old wrote belongs to user 42.
        EXPECT_EQ(raw.rows("SELECT SUM(amount), COUNT(*), MIN(stored_ts) FROM stored_trans_meta WHERE userid = 7"),
                  (Rows{{"1234", "1", "100"}}));
    }
    // The log has not been read inside the loop, so this one text covers all the starts above, and
    // lines from different starting versions can be looked for together.
    const std::string text = log();
    for (const char *line : {"Updating DB from v1.0 to v1.1", "Updating DB from v1.3 to v1.4",
                             "Detected DB schema version: 1.5", "Setting DB schema version: 1.8"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// Covers version texts that are newer, incompatible, malformed or out of range. 1.12 counts as
// newer than 1.8, so the minor part is compared as a number; as text it would sort before 1.8.
// 1.-1 does parse, and is refused for its range and not as malformed.
TEST_F(Db, SchemaVersions)
{
    struct Case {
        const char *version;
        bool        ok;
        const char *text; // error, or a log line
    } cases[] = {
        {"1.9", true, "Using DB with newer but compatible schema"},
        {"1.12", true, "Using DB with newer but compatible schema"},
        {"2.0", false, "DB Schema 2.0 is not compatible with application schema 1.8"},
        {"18", false, "Failed to determine schema version: version (18) malformed"},
        {"1.2.3", false, "Failed to determine schema version: version (1.2.3) malformed"},
        {"1.x", false, "Failed to determine schema version: version (1.x) malformed"},
        {"0.9", false, "Invalid DB schema version 0.9"},
        {"1.-1", false, "Invalid DB schema version 1.-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_EQ(std::system(("rm -f " + db_).c_str()), 0);
        // The tables have the layout for minor 8 in each case; just the recorded version text
        // differs.
        build_old(db_, 8, c.version);
        std::string err;
        EXPECT_EQ(open(&err), c.ok) << err;
        if (c.ok) {
            EXPECT_NE(log().find(c.text), std::string::npos);
        } else {
            EXPECT_EQ(err, c.text);
            EXPECT_EQ(db_conn, nullptr);
        }
        db_deinit();
        // The recorded version must be unchanged after a refusal and also after a successful start
        // on a newer file, which must not be marked down to 1.8.
        EXPECT_EQ(Raw(db_).one("SELECT val FROM misc WHERE key = 'schema'"), c.version);
    }
}

// A step stopped at any of its statements leaves the last completed version;
// the next start completes it without losing a row.
TEST_F(Db, InterruptedUpgradeCompletesOnNextStart)
{
    // from is the version the file starts at, label names the statement to stop at, and err is the
    // whole message. The failing step is the first one to run, so the message names from + 1:
    // starting at 1.2, it speaks of 1.3.
    struct Case {
        int         from;
        const char *label;
        const char *err;
    } cases[] = {
        {2, "drop terminal", "Failed to update schema version to 1.3 (drop terminal): injected failure"},
        {2, "create terminal", "Failed to update schema version to 1.3 (create terminal): injected failure"},
        {2, "copy back terminal", "Failed to update schema version to 1.3 (copy back terminal): injected failure"},
        {2, "drop terminal_temp", "Failed to update schema version to 1.3 (drop terminal_temp): injected failure"},
        {1, "copy back stored_response",
         "Failed to update schema version to 1.2 (copy back stored_response): injected failure"},
        {3, "update stored_response type",
         "Failed to update schema version to 1.4 (update stored_response type): injected failure"},
        {3, "update terminal userid",
         "Failed to update schema version to 1.4 (update terminal userid): injected failure"},
        {4, "add db_id", "Failed to update schema version to 1.5: Could not add db_id: injected failure"},
        {5, "copy back user", "Failed to update schema version to 1.6 (copy back user): injected failure"},
        {7, "drop stored_trans_meta",
         "Failed to update schema version to 1.8 (drop stored_trans_meta): injected failure"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(std::system(("rm -f " + db_).c_str()), 0);
        build_old(db_, c.from);
        // Set before open(), because the upgrade runs inside db_init and fails when it reaches the
        // statement with this label.
        zorvane::db::fail_upgrade_at(c.label);
        std::string err;
        EXPECT_FALSE(open(&err));
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(db_conn, nullptr);
        // The recorded version must not run ahead of the tables: after a stop on the way from 1.2
        // to 1.3 it still reads 1.2, which is what makes the next start repeat the step.
        EXPECT_EQ(Raw(db_).one("SELECT val FROM misc WHERE key = 'schema'"), "1." + std::to_string(c.from));
        // Without this the second start would stop at the same statement again.
        zorvane::db::fail_upgrade_at(nullptr);
        ASSERT_TRUE(open(&err)) << err;
        db_deinit();
        Raw raw(db_);
        // The same check as for an uninterrupted upgrade, so rows lost or doubled between the copy
        // out and the copy back would show.
        expect_upgraded(raw, c.from);
    }
}

// ---- clean-up --------------------------------------------------------------------------

void add_stored(Raw &raw, int64_t u_ttid, int userid, int64_t age_s, int64_t amount, int type,
                const std::vector<std::pair<std::string, std::string>> &kv)
{
    // age_s is how many seconds ago the record was stored. The amount is in hundredths, so -1234
    // stands for -12.34.
    raw.exec("INSERT INTO stored_trans_meta VALUES (" + std::to_string(u_ttid) + ", " + std::to_string(userid) + ", " +
             std::to_string(now() - age_s) + ", 0, " + std::to_string(amount) + ", " + std::to_string(type) + ", NULL)");
    // Keys and values are put between single quotes as they are, so they must not contain a quote
    // themselves.
    for (auto &[k, v] : kv)
        raw.exec("INSERT INTO stored_trans VALUES (" + std::to_string(u_ttid) + ", " + std::to_string(userid) + ", '" +
                 k + "', '" + v + "')");
}

// A type 2 record past its age is turned into a stored denial, while old records of types 1, 3 and
// 4 stay and are reported in the log. The ages of 13 and 15 days lie on either side of the limit
// for tabs.
TEST_F(Db, CleanupExpiresOldTabsAndKeepsSalesForUpload)
{
    std::string err;
    ASSERT_TRUE(open(&err)) << err;
    const int64_t day = 86400;
    {
        // The block closes this connection before the clean-up runs, so it cannot hold a lock on
        // the file.
        Raw raw(db_);
        raw.exec("INSERT INTO user VALUES (42, 0, 'clerk', NULL, 1, 'h', 0, " + std::to_string(now()) + ")");
        // The fields are mixed on purpose: some belong in the answer, some are renamed, and
        // others, such as e_account, e_id, device_serial and priority, must not turn up in the
        // stored response.
        add_stored(raw, 501, 42, 15 * day, 450, 2,
                   {{"action", "tab"},
                    {"amount", "4.50"},
                    {"u_cardholdername", "PAT Q"},
                    {"u_last4", "1111"},
                    {"u_cardtype", "VISA"},
                    {"u_pclevel", "1"},
                    {"u_rcpt_aid", "A0000000031010"},
                    {"u_groupid", "g"},
                    {"e_account", "SECRETCIPHER"},
                    {"e_id", "LUMIFRAYTE|K|x"},
                    {"device_serial", "SN1"},
                    {"priority", "low"},
                    {"clerkid", "7"}});
        add_stored(raw, 502, 42, 13 * day, 100, 2, {{"action", "tab"}});
        // Gives the records 601, 603 and 604. At 20 days they are well past the age at which the
        // tab expires, so it is their type that keeps them.
        for (int type : {1, 3, 4})
            add_stored(raw, 600 + type, 42, 20 * day, -1234, type, {{"action", "sale"}, {"e_account", "C"}});
    }
    // Runs the clean-up in this thread, so its results can be checked at once; 0 means that
    // nothing failed.
    ASSERT_EQ(db_cleanup_run(), 0u);
    db_deinit();
    Raw raw(db_);
    // The ttid is -1 for a transaction that expired here. The stored time must be that of the
    // expiry and not of the sale, or the new response would already be 15 days into its keeping
    // time.
    EXPECT_EQ(raw.rows("SELECT ttid, userid, stored_ts >= " + std::to_string(now() - 60) +
                       " FROM stored_response_meta WHERE u_ttid = 501"),
              (Rows{{"-1", "42", "1"}}));
    // Type 1 rows hold fields of the request and type 2 rows those of the answer. There u_last4
    // becomes account, and other fields such as u_cardtype lose their prefix. The timestamp varies
    // and is checked separately.
    Rows got = raw.rows("SELECT key, val, type FROM stored_response WHERE u_ttid = 501 AND key <> 'timestamp' "
                        "ORDER BY type, key");
    EXPECT_EQ(got, (Rows{{"action", "tab", "1"},
                         {"amount", "4.50", "1"},
                         {"clerkid", "7", "1"},
                         {"account", "1111", "2"},
                         {"cardholdername", "PAT Q", "2"},
                         {"cardtype", "VISA", "2"},
                         {"code", "DENY", "2"},
                         {"pclevel", "1", "2"},
                         {"rcpt_aid", "A0000000031010", "2"},
                         {"u_standin", "expired", "2"},
                         {"verbiage", "STANDIN EXPIRED", "2"}}));
    const std::string ts = raw.one("SELECT val FROM stored_response WHERE u_ttid = 501 AND key = 'timestamp'");
    EXPECT_LE(std::llabs(std::stoll(ts) - now()), 60);
    // The request must leave both stored tables once its response is written; otherwise the next
    // run would expire it again.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM stored_trans WHERE u_ttid = 501"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM stored_trans_meta WHERE u_ttid = 501"), "0");
    // Young tab untouched; records the upload sends are never dropped.
    EXPECT_EQ(raw.rows("SELECT u_ttid FROM stored_trans_meta ORDER BY u_ttid"),
              (Rows{{"502"}, {"601"}, {"603"}, {"604"}}));
    // Three records with two fields each.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM stored_trans WHERE u_ttid IN (601, 603, 604)"), "6");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM stored_response_meta WHERE u_ttid IN (601, 603, 604)"), "0");
    const std::string text = log();
    for (const char *id : {"U601", "U603", "U604"})
        EXPECT_NE(text.find(std::string("[WARN] [SYS]: Stored transaction ") + id +
                            " of user 42 not uploaded after 20 days, amount -12.34: kept for review"),
                  std::string::npos)
            << id << "\n"
            << text;
}

// Places one response a day inside the limit and one a day outside it, so the seconds a test takes
// cannot tip the result. A setting of 7 keeps 6 days and drops 8; an empty, negative or zero
// setting falls back to 30 days.
TEST_F(Db, CleanupKeepsResponsesForTheConfiguredDays)
{
    struct Case {
        const char *setting;
        int         kept_age_days;
        int         gone_age_days;
    } cases[] = {{"", 29, 31}, {"keep_response_days=7\n", 6, 8}, {"keep_response_days=-1\n", 29, 31},
                 {"keep_response_days=0\n", 29, 31}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        ASSERT_EQ(std::system(("rm -f " + db_).c_str()), 0);
        configure(std::string("[standin]\n") + c.setting);
        std::string err;
        ASSERT_TRUE(open(&err)) << err;
        {
            Raw raw(db_);
            // Id 1 is the response to be kept and id 2 the one to be dropped, each with a meta row
            // and one field.
            for (auto [id, age] : {std::pair{1, c.kept_age_days}, std::pair{2, c.gone_age_days}}) {
                raw.exec("INSERT INTO stored_response_meta VALUES (" + std::to_string(id) + ", 9, 42, " +
                         std::to_string(now() - age * 86400) + ")");
                raw.exec("INSERT INTO stored_response VALUES (" + std::to_string(id) + ", 42, 'code', 'AUTH', 2)");
            }
            // A response without a meta row has no age to judge by; it is expected to go in the
            // same run.
            raw.exec("INSERT INTO stored_response VALUES (3, 42, 'code', 'AUTH', 2)"); // no meta row
        }
        ASSERT_EQ(db_cleanup_run(), 0u);
        db_deinit();
        Raw raw(db_);
        EXPECT_EQ(raw.rows("SELECT u_ttid FROM stored_response_meta"), (Rows{{"1"}}));
        EXPECT_EQ(raw.rows("SELECT u_ttid FROM stored_response"), (Rows{{"1"}}));
    }
}

// Fills the tables so that each kept row has its own reason to stay, then compares what is left in
// the database and in the two in-memory key stores.
TEST_F(Db, CleanupDropsUnusedRowsButNotTheConfiguredServer)
{
    std::string err;
    ASSERT_TRUE(open(&err)) << err;
    const std::string old = std::to_string(now() - 100 * 86400);
    const std::string recent = std::to_string(now() - 86400);
    {
        Raw raw(db_);
        // Server 1 has no users but is the host in the settings, 3 still has users, and 2 has
        // neither and goes. The cached mcommand rows must follow their server.
        raw.exec("INSERT INTO pellorn VALUES (1, 'pay.example'), (2, 'old.example'), (3, 'used.example')");
        raw.exec("INSERT INTO mcommand VALUES (1, 'a', 'x', 0), (2, 'a', 'x', 0)");
        // User 10 has not been seen for 100 days and goes; 11 was seen yesterday; 12 is as old as
        // 10 but stays because of the stored response added next.
        raw.exec("INSERT INTO user VALUES (10, 0, 'gone', NULL, 3, 'h', 0, " + old + "), (11, 0, 'seen', NULL, 3, "
                 "'h', 0, " + recent + "), (12, 0, 'hasresp', NULL, 3, 'h', 0, " + old + ")");
        raw.exec("INSERT INTO stored_response_meta VALUES (5, 1, 12, " + recent + ")");
        raw.exec("INSERT INTO stored_response VALUES (5, 12, 'code', 'AUTH', 2)");
        raw.exec("INSERT INTO stored_keys VALUES (10, 'P', 'K', 'rsa-aes', 0), (11, 'P', 'K', 'rsa-aes', 0)");
        raw.exec("INSERT INTO command VALUES (10, 'c', 'd'), (11, 'c', 'd')");
        raw.exec("INSERT INTO terminal VALUES ('OLD', 'L_OLD', '', 11, 0, 0, 0, " + old + "), ('NEW', 'L_NEW', '', 11, "
                 "0, 0, 0, " + recent + ")");
        raw.exec("INSERT INTO tcommand VALUES ('OLD', 'c', 'd'), ('NEW', 'c', 'd')");
        // L_OLD and L_NEW are equally old. L_NEW stays because the terminal NEW still names it;
        // L_OLD loses its terminal in this same run and must go along with it. L_RECENT stays on
        // its date, with no terminal at all.
        raw.exec("INSERT INTO ld_meta VALUES ('L_OLD', " + old + "), ('L_NEW', " + old + "), ('L_RECENT', " + recent +
                 ")");
        raw.exec("INSERT INTO ld VALUES ('L_OLD', 'c', 'd'), ('L_NEW', 'c', 'd'), ('L_RECENT', 'c', 'd')");
        raw.exec("INSERT INTO loadid_info VALUES (11, 'H1', 'L_OLD', ''), (11, 'H2', 'L_NEW', '')");
    }
    // Dropping a terminal or a user must also drop its keys or password from memory, so both
    // stores are filled before the clean-up runs.
    ms_keystore_init();
    pwd_keystore_init();
    ms_keystore_set("OLD", "pinkey", "mackey");
    ms_keystore_set("NEW", "pinkey", "mackey");
    pwd_keystore_set(10, "pw");
    pwd_keystore_set(11, "pw");
    ASSERT_EQ(db_cleanup_run(), 0u);
    db_deinit();
    Raw raw(db_);
    EXPECT_EQ(raw.rows("SELECT id FROM pellorn ORDER BY id"), (Rows{{"1"}, {"3"}}));
    EXPECT_EQ(raw.rows("SELECT pellornid FROM mcommand"), (Rows{{"1"}}));
    EXPECT_EQ(raw.rows("SELECT id FROM user ORDER BY id"), (Rows{{"11"}, {"12"}}));
    EXPECT_EQ(raw.rows("SELECT userid FROM stored_keys"), (Rows{{"11"}}));
    EXPECT_EQ(raw.rows("SELECT userid FROM command"), (Rows{{"11"}}));
    EXPECT_EQ(raw.rows("SELECT sid FROM terminal"), (Rows{{"NEW"}}));
    EXPECT_EQ(raw.rows("SELECT sid FROM tcommand"), (Rows{{"NEW"}}));
    EXPECT_EQ(raw.rows("SELECT loadid FROM ld_meta ORDER BY loadid"), (Rows{{"L_NEW"}, {"L_RECENT"}}));
    EXPECT_EQ(raw.rows("SELECT loadid FROM ld ORDER BY loadid"), (Rows{{"L_NEW"}, {"L_RECENT"}}));
    EXPECT_EQ(raw.rows("SELECT loadid FROM loadid_info"), (Rows{{"L_NEW"}}));
    char *pin = nullptr;
    // The output for the MAC key may be NULL when the caller does not want it. The dropped
    // terminal gives no PIN key, while the kept one below still does.
    ms_keystore_get_keys("OLD", &pin, nullptr);
    EXPECT_EQ(pin, nullptr);
    ms_keystore_get_keys("NEW", &pin, nullptr);
    EXPECT_NE(pin, nullptr);
    M_free(pin);
    EXPECT_FALSE(pwd_keystore_has_pwd(10));
    EXPECT_TRUE(pwd_keystore_has_pwd(11));
    ms_keystore_deinit();
    pwd_keystore_deinit();
}

// The same expired tab is cleaned up twice through the timer's entry point, first with the pending
// flag set and then without, so the flag is the one difference between the two results.
TEST_F(Db, TimerCleanupSkippedWhileAChangeIsPending)
{
    std::string err;
    ASSERT_TRUE(open(&err)) << err;
    {
        Raw raw(db_);
        add_stored(raw, 700, 1, 15 * 86400, 100, 2, {{"action", "tab"}});
    }
    // While this flag is set, db_cleanup must leave the records alone.
    db_set_modify_pending(true);
    db_cleanup();
    // db_cleanup hands its work to the thread pool and returns, so the pool must be idle before
    // the file is read. Without the wait, an unchanged count would prove nothing.
    M_threadpool_parent_wait(db_tpool_parent);
    EXPECT_EQ(Raw(db_).one("SELECT COUNT(*) FROM stored_trans_meta"), "1");
    db_set_modify_pending(false);
    db_cleanup();
    M_threadpool_parent_wait(db_tpool_parent);
    EXPECT_EQ(Raw(db_).one("SELECT COUNT(*) FROM stored_trans_meta"), "0");
    // The record was turned into a denial and not merely deleted, as in a direct run.
    EXPECT_EQ(Raw(db_).one("SELECT val FROM stored_response WHERE u_ttid = 700 AND key = 'code'"), "DENY");
}

} // namespace
