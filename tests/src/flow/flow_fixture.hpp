// Requests run through the request road with the real flows, a SQLite
// database in a temporary directory and the simulated payment server over
// loopback TCP. Flows not built yet are the scripted stand-ins.
#ifndef ZORVANE_TESTS_SRC_FLOW_FIXTURE_HPP
#define ZORVANE_TESTS_SRC_FLOW_FIXTURE_HPP

#include "flowstub/flowstub.hpp"
#include "sim/pay_server.hpp"
#include "src/comm_pellorn_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_txn.h>
#include <zorvane/validator.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/io/m_event.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace flowtest {

using kv = std::map<std::string, std::string>;

// Copies the pairs into a map of their own, so the result stays valid after the dictionary is
// freed, as call() relies on.
inline kv from_dict(const M_hash_dict_t *d)
{
    kv                  out;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(d, &e);
    while (M_hash_dict_enumerate_next(d, e, &k, &v))
        out[k] = v;
    M_hash_dict_enumerate_free(e);
    return out;
}

// Waits (in small steps) until the condition holds; false after 20 s.
template <typename F>
bool eventually(F f)
{
    // 4000 sleeps of 5 ms make the 20 s; time spent in the condition itself comes on top.
    for (int i = 0; i < 4000; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more check after the last sleep, so a condition that came true during it still counts.
    return f();
}

// A key/value answer body of the simulated server.
inline std::string body(const kv &m)
{
    std::string b;
    // The map orders the lines by key, and the separator goes before each pair but the first:
    // {code, AUTH} and {verbiage, OK} give "code=AUTH\nverbiage=OK" with no newline at the end.
    for (const auto &p : m)
        b += (b.empty() ? "" : "\n") + p.first + "=" + p.second;
    return b;
}

// CSV as the payment server sends it (quoted where needed, CR LF lines).
inline std::string csv(const std::vector<std::vector<std::string>> &rows)
{
    std::string out;
    for (const auto &r : rows) {
        for (size_t i = 0; i < r.size(); i++) {
            bool q = r[i].find_first_of(",\"\r\n") != std::string::npos;
            std::string cell = r[i];
            // A quote inside a quoted cell is doubled: a"b becomes "a""b". A cell such as
            // sale|admin has none of the four characters and stays bare.
            if (q) {
                std::string e;
                for (char c : cell)
                    e += c == '"' ? std::string("\"\"") : std::string(1, c);
                cell = "\"" + e + "\"";
            }
            out += (i != 0 ? "," : "") + cell;
        }
        out += "\r\n";
    }
    return out;
}

// Replies of the simulated server.
inline sim::pay_server::reply answer(const std::string &b, int delay_ms = 0)
{
    sim::pay_server::reply r;
    r.body     = b;
    r.delay_ms = delay_ms;
    return r;
}
inline sim::pay_server::reply silent()
{
    sim::pay_server::reply r;
    r.silent = true;
    return r;
}

// Gives each test its own directory, certificates and server in SetUp, but no running program: the
// test calls start() when its settings are known, then call() for requests, and requests() or
// rows() to see the effects. Tests may stop() and start() again on the same directory, which keeps
// the database file.
class FlowRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char err[256];
        ASSERT_TRUE(ac_validate_init(err, sizeof(err))) << err;
    }

    void SetUp() override
    {
        flowstub::reset();
        u_replay_reset();
        pwd_keystore_deinit();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/flow_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(std::system(("mkdir -p " + dir_ + "/data").c_str()), 0);
        // Made before the server, which takes its certificate and key files, and released after it
        // in TearDown. The address is the default host that settings() writes.
        pki_    = std::make_unique<sim::test_pki>("127.0.0.1");
        server_ = std::make_unique<sim::pay_server>(pki_->cert_file, pki_->key_file);
        server_->on("chkpwd", answer(body({{"code", "AUTH"}, {"verbiage", "User authenticated"}})));
    }

    void TearDown() override
    {
        // A test that already called stop() has cleared started_; a second run would join a thread
        // that is no longer joinable.
        if (started_)
            stop();
        server_.reset();
        pki_.reset();
        if (M_event_testclock_active())
            M_event_testclock_disable();
        u_pbkdf2_set_iterations_setting(nullptr);
        pwd_keystore_deinit();
        if (std::system(("rm -rf " + dir_).c_str()) != 0)
            ADD_FAILURE() << "cleanup " << dir_;
    }

    // Settings from INI text below the payment-server section.
    void settings(const std::string &extra = "", const std::string &host = "127.0.0.1")
    {
        u_settings_destroy();
        const std::string ini = dir_ + "/zorvane.ini";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is read. The extra text follows the port line: keys without a section header of their
        // own land in [payment_server].
        std::ofstream(ini) << "[payment_server]\nhost=" << host << "\nport=" << server_->port() << "\n" << extra;
        ASSERT_TRUE(u_settings_init(ini.c_str()));
        zorvane::comm::pellorn_cert_cadir_set(pki_->ca_dir.c_str());
        zorvane::comm::pellorn_port_set(server_->port());
    }

    // Settings (extra INI text appended), database and the event loop.
    void start(const std::string &extra = "", bool with_db = true)
    {
        settings(extra);
        // A low iteration count keeps password derivation short; TearDown takes the override back.
        u_pbkdf2_set_iterations_setting("1000");
        if (with_db) {
            char err[512] = "";
            ASSERT_TRUE(db_init(err, sizeof(err))) << err;
            ASSERT_TRUE(comm_pellorn_init(err, sizeof(err))) << err;
            // Set again after comm_pellorn_init, so the test's CA directory is the value in force
            // whatever the init did.
            zorvane::comm::pellorn_cert_cadir_set(pki_->ca_dir.c_str());
        }
        // The loop is created and handed to the core before the thread starts, because the thread
        // reads loop_ and requests need it.
        loop_ = M_event_create(0);
        u_core_set_loop(loop_);
        u_core_set_startup(true, 0, nullptr);
        thread_  = std::thread([this] { M_event_loop(loop_, M_TIMEOUT_INF); });
        started_ = true;
    }

    // Takes down in dependency order: transactions finish while the loop still runs, then the loop
    // ends and its thread is joined, and only then are the database, the loop and the settings
    // destroyed.
    void stop()
    {
        // A mere EXPECT, so a transaction that hangs is reported and the teardown still goes on.
        EXPECT_TRUE(eventually([] { return u_txn_running_cnt() == 0; })) << u_txn_running_cnt();
        comm_pellorn_disconnect();
        // The loop runs without a timeout, so join() would block forever without this.
        M_event_done(loop_);
        thread_.join();
        u_core_set_startup(false, 0, nullptr);
        u_txn_deinit();
        db_deinit();
        M_event_destroy(loop_);
        u_settings_destroy();
        zorvane::comm::pellorn_cert_cadir_set(nullptr);
        zorvane::comm::pellorn_port_set(0);
        started_ = false;
    }

    // Blocks until the answer is there. It works on local objects only, so several threads can
    // have a call open, such as a sale and the cancel for it.
    kv call(const kv &request)
    {
        M_hash_dict_t *d = M_hash_dict_create(16, 75, 0);
        for (const auto &p : request)
            M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
        M_hash_dict_t *a   = comm_func_run_txn_direct(d);
        kv             out = from_dict(a);
        comm_func_answer_free(a);
        M_hash_dict_destroy(d);
        return out;
    }

    // Requests the simulated server received (PINGs left out).
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        for (const auto &f : server_->received())
            if (f.body != "PING")
                out.push_back(f.body);
        return out;
    }

    // Rows of a query on the database file, cells joined by "|".
    std::vector<std::string> rows(const std::string &sql)
    {
        std::vector<std::string> out;
        sqlite3                 *db = nullptr;
        // A separate read-only connection to the file, so a check cannot change what it looks at.
        if (sqlite3_open_v2((dir_ + "/data/zorvane.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "open db";
            // SQLite can hand out a handle even when opening fails, and that handle must be closed
            // too.
            sqlite3_close(db);
            return out;
        }
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db);
        } else {
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::string r;
                for (int i = 0; i < sqlite3_column_count(st); i++) {
                    // SQL NULL comes back as a null pointer and is shown as an empty cell, the
                    // same as empty text.
                    const unsigned char *t = sqlite3_column_text(st, i);
                    r += (i != 0 ? "|" : "") + std::string(t != nullptr ? reinterpret_cast<const char *>(t) : "");
                }
                out.push_back(r);
            }
        }
        // The statement has to be finalized before the close, or SQLite refuses to close the
        // connection. After a failed prepare it is null, which finalize accepts.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    // Changes the database behind the running program's back, for example to make a stored pull
    // time overdue before the next request.
    void sql(const std::string &statement)
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ + "/data/zorvane.db").c_str(), &db), SQLITE_OK);
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }

    std::string                       dir_;
    std::unique_ptr<sim::test_pki>    pki_;
    std::unique_ptr<sim::pay_server>  server_;
    // Valid from start() to stop(), which destroys it.
    M_event_t                        *loop_    = nullptr;
    std::thread                       thread_;
    bool                              started_ = false;
};

} // namespace flowtest

#endif
