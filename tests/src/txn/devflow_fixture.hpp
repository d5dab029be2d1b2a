// The request road with a database and the simulated device: requests run
// through the real device flows, the database is a real SQLite file read
// back with the SQLite library itself.
#ifndef ZORVANE_TESTS_SRC_TXN_DEVFLOW_FIXTURE_HPP
#define ZORVANE_TESTS_SRC_TXN_DEVFLOW_FIXTURE_HPP

#include "dev_world.hpp"
#include "txn_fixture.hpp"

#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>

#include <quarnix/base/m_time.h>

#include <sqlite3.h>

#include <cstdlib>
#include <vector>

// Direct access to the database file.
struct raw_db {
    sqlite3 *db = nullptr;
    // sqlite3_open creates a missing database, so a wrong path shows up later as a failed
    // statement on a missing table.
    explicit raw_db(const std::string &path) { sqlite3_open(path.c_str(), &db); }
    ~raw_db() { sqlite3_close(db); }
    // A copy would close the same handle a second time in its destructor.
    raw_db(const raw_db &)            = delete;
    raw_db &operator=(const raw_db &) = delete;
    void exec(const std::string &sql)
    {
        // SQLite sets this only on an error; on success it stays null, which sqlite3_free accepts.
        char *e = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &e), SQLITE_OK) << sql << ": " << (e ? e : "");
        sqlite3_free(e);
    }
    std::vector<std::vector<std::string>> rows(const std::string &sql)
    {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        // After a failed prepare st is still null: the loop is skipped, the result is empty and
        // finalizing null does nothing.
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> r;
            for (int c = 0; c < sqlite3_column_count(st); c++) {
                const unsigned char *t = sqlite3_column_text(st, c);
                // An SQL NULL becomes the text <null>, which keeps it apart from an empty string.
                r.push_back(t != nullptr ? reinterpret_cast<const char *>(t) : "<null>");
            }
            out.push_back(r);
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string &sql)
    {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }
};

class DevFlows : public TxnRoad {
protected:
    void SetUp() override
    {
        TxnRoad::SetUp();
        devworld::reset();
        // Taken after the base set-up, and db_path() builds on it.
        dir_ = home_;
        // With DEVFLOWS_LOG set in the environment the run logs to the console. The settings are
        // written first because the logging start follows them.
        if (getenv("DEVFLOWS_LOG") != nullptr) {
            settings("[logging]\nsystem=console\nlevel=error|warn|info|flow|debug|sm_runner\n");
            char lerr[256] = "";
            u_logging_init(nullptr, lerr, sizeof(lerr));
        }
    }
    void TearDown() override
    {
        TxnRoad::TearDown();
    }

    std::string db_path() const { return dir_ + "/data/zorvane.db"; }

    // A request for the simulated device.
    static kv on_device(kv m, size_t n = 0)
    {
        // The device's fields replace fields of the same name in m, then the user is added to the
        // merged request.
        for (const auto &p : devworld::device(n))
            m[p.first] = p.second;
        return with_user(m);
    }

    // A missing key gives <absent>, so a test can tell it from an empty value.
    static std::string get(const kv &m, const std::string &k)
    {
        auto it = m.find(k);
        return it == m.end() ? "<absent>" : it->second;
    }

    static int64_t now() { return static_cast<int64_t>(M_time()); }

    std::string dir_;
};

#endif
