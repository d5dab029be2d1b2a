// The configuration change through the exported calls (zorvane_initialize,
// zorvane_modify_config, zorvane_run_trans) with the library's own machines,
// each scenario in a process of its own: device servers started from the
// new settings and reached by a simulated terminal, the device servers'
// peers not counted by the deny list, the password hashing's iteration count, a
// change waiting for a running sale, a second change refused while one is
// pending, a disabled change and a settings file that cannot be written.
#include "e2e/sale_world.hpp"
#include "sim/epe_sim.hpp"
#include "support/loopback.hpp"

#include <zorvane/qx_ipserver.h>
#include <zorvane/u_settings.h>

#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

using e2e::sale_world;
using e2e::world_options;
using loopback::dial;
using loopback::free_port;

// Waits up to ms (20 s unless given) for done to hold.
template <typename F>
bool wait_for(F done, int ms = 20000)
{
    return e2e::wait_until(done, ms);
}

// Whether the other side closed the connection within ms.
bool closed_by_peer(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

bool modify(const kv &change)
{
    zv_dict_t *d  = to_zv(change);
    const bool ok = zorvane_modify_config(d);
    zv_dict_destroy(d);
    return ok;
}

// A setting in force (the running settings, not the file).
std::string setting(int32_t id)
{
    char       *v = u_settings_get_value(id);
    std::string out = v != nullptr ? v : "<absent>";
    M_free(v);
    return out;
}

fs::path log_file(const fs::path &work) { return work / "logs" / "zorvane.log"; }

// Whether the log (written by the logger's own thread) comes to hold text.
bool logged(const fs::path &work, const std::string &text)
{
    return wait_for([&] { return read_file(log_file(work)).find(text) != std::string::npos; }, 5000);
}

// The PBKDF2 iteration count of a user's stored password record.
std::string stored_iterations(const fs::path &work, const std::string &user)
{
    sqlite3 *db = nullptr;
    sqlite3_open((work / "data" / "zorvane.db").c_str(), &db);
    sqlite3_stmt *st  = nullptr;
    std::string   rec;
    if (sqlite3_prepare_v2(db, "SELECT password_hash FROM user WHERE username = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, user.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
            rec = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    const size_t at = rec.find("num_iter=");
    if (at == std::string::npos)
        return "<none>";
    std::string n = rec.substr(at + 9);
    n.erase(std::remove(n.begin(), n.end(), '"'), n.end());
    return n.substr(0, n.find(';'));
}

const std::string k_ini_head = "[payment_server]\nhost=127.0.0.1\nport=8665\n\n[logging]\nsystem=file\n"
                               "level=CRIT|ERROR|WARN|INFO|CONN|TRAN_DETAIL|PEL_DETAIL\n";

TEST(ModifyConfig, StartsTheDeviceServersATerminalThenDialsAndOpens)
{
    in_child([] {
        sandbox box(k_ini_head);
        ASSERT_TRUE(zorvane_initialize());
        const uint16_t port = free_port();
        ASSERT_NE(port, 0);
        // Start-up starts no device server.
        EXPECT_EQ(dial(port), -1);

        sim::epe_profile   prof;
        sim::epe_terminal  term(prof, sim::epe_dial{});
        term.start();
        ASSERT_TRUE(modify({{"device_server.ipserver", "equinox_epe:" + std::to_string(port)}}));
        term.set_dial_port(port);
        ASSERT_TRUE(wait_for([] { return QX_ipserver_client_count() == 1; })) << "the terminal was not opened";
        kv list = run({{"u_action", "ipclientlist"}});
        EXPECT_EQ(get(list, "u_errorcode"), "SUCCESS");
        EXPECT_NE(get(list, "DataBlock").find(prof.serial), std::string::npos) << get(list, "DataBlock");
        EXPECT_EQ(term.mux().hello_answers.load(), 1);
        // Saved for the next start.
        EXPECT_NE(read_file(box.ini()).find("ipserver=equinox_epe:" + std::to_string(port)), std::string::npos)
            << read_file(box.ini());
        term.stop();
    });
}

// The device servers' peers are not counted by the deny list: with a
// connect limit of one and loopback not spared, a second connection within
// the window is kept like the first and nobody is banned.
TEST(ModifyConfig, DeviceServerPeersAreNotCountedByTheDenyList)
{
    in_child([] {
        // Loopback is not spared (the default allow list would).
        sandbox box(k_ini_head + "\n[deny_list]\nallowlist=\n");
        ASSERT_TRUE(zorvane_initialize());
        const uint16_t port = free_port();
        ASSERT_TRUE(modify({{"device_server.ipserver", "equinox_epe:" + std::to_string(port)},
                            {"deny_list.max_connect", "1"}}));
        int first = dial(port);
        ASSERT_GE(first, 0);
        int second = dial(port);
        ASSERT_GE(second, 0);
        int third = dial(port);
        ASSERT_GE(third, 0);
        EXPECT_FALSE(closed_by_peer(first, 200));
        EXPECT_FALSE(closed_by_peer(second, 200));
        EXPECT_FALSE(closed_by_peer(third, 200));
        close(first);
        close(second);
        close(third);
        for (const char *report : {"banned_history", "banned"}) {
            kv bans = run({{"u_action", "sysinfo"}, {"u_sysinfo", report}});
            EXPECT_EQ(get(bans, "u_errorcode"), "SUCCESS") << report;
            EXPECT_EQ(get(bans, "DataBlock").find("127.0.0.1"), std::string::npos) << report << ": "
                                                                                     << get(bans, "DataBlock");
        }
    });
}

// The iteration count of stored password records follows the setting: the
// one read at start-up, then the one a change gives.
TEST(ModifyConfig, PasswordIterationsOfTheNextStoredHash)
{
    in_child([] {
        sale_world w({});
        write_file(w.root() / "bundle" / "Zorvane" / "zorvane.ini",
                   read_file(w.root() / "bundle" / "Zorvane" / "zorvane.ini") +
                       "\n[zorvane]\npassword_iterations=2000\n");
        ASSERT_TRUE(w.start());
        const fs::path work = w.root() / "home" / "Library" / "Application Support" / "Zorvane";
        EXPECT_EQ(get(w.run_sale("P1", "1.00"), "u_errorcode"), "SUCCESS");
        EXPECT_EQ(stored_iterations(work, "merchant"), "2000");

        ASSERT_TRUE(modify({{"zorvane.password_iterations", "1"}}));
        kv sale         = w.sale("P2", "1.00");
        sale["username"] = "merchant2";
        EXPECT_EQ(get(run(sale), "u_errorcode"), "SUCCESS");
        EXPECT_TRUE(w.gone("P2"));
        EXPECT_EQ(stored_iterations(work, "merchant2"), "1");
        EXPECT_EQ(stored_iterations(work, "merchant"), "2000");
    });
}

// A change while a sale runs waits until the sale has ended; a second
// change meanwhile is refused at once and the first still applies.
TEST(ModifyConfig, WaitsForTheRunningSaleAndRefusesASecondChange)
{
    in_child([] {
        world_options o;
        o.step_ms = 150; // a slow cardholder: the sale takes a while
        sale_world w(o);
        ASSERT_TRUE(w.start());
        const fs::path work = w.root() / "home" / "Library" / "Application Support" / "Zorvane";

        std::atomic<int> order{0};
        std::atomic<int> sale_at{0};
        std::atomic<int> change_at{0};
        kv               sale;
        std::thread      seller([&] {
            sale    = run(w.sale("W1", "2.00"));
            sale_at = ++order;
        });
        ASSERT_TRUE(wait_for([&] { return get(run(w.user({{"u_action", "status"}, {"u_id", "W1"}})),
                                              "u_errorcode") != "UID_NOT_FOUND"; }));
        bool        changed = false;
        std::thread changer([&] {
            changed   = modify({{"zorvane.password_iterations", "3"}});
            change_at = ++order;
        });
        ASSERT_TRUE(wait_for([] {
            return get(run({{"u_action", "sysinfo"}, {"u_sysinfo", "stats"}}), "modify_config_pending") == "yes";
        }));
        EXPECT_EQ(sale_at.load(), 0) << "the sale ended before the change was pending";
        EXPECT_FALSE(modify({{"zorvane.password_iterations", "4"}}));
        seller.join();
        changer.join();
        EXPECT_EQ(get(sale, "u_errorcode"), "SUCCESS") << ::testing::PrintToString(sale);
        EXPECT_TRUE(changed);
        EXPECT_EQ(sale_at.load(), 1);
        EXPECT_EQ(change_at.load(), 2);
        const std::string ini = read_file(work / "zorvane.ini");
        EXPECT_NE(ini.find("password_iterations=3"), std::string::npos) << ini;
        EXPECT_TRUE(logged(work, "u_errorcode=\"PENDING_TRAN\""));
        EXPECT_TRUE(logged(work, "verbiage=\"Modify config operation already pending\""));
        EXPECT_EQ(get(run({{"u_action", "sysinfo"}, {"u_sysinfo", "stats"}}), "modify_config_pending"), "no");
    });
}

TEST(ModifyConfig, DisabledChangeIsRefusedBeforeAnythingChanges)
{
    in_child([] {
        sandbox box(k_ini_head + "\n[zorvane]\nenable_modifyconfig=false\n");
        ASSERT_TRUE(zorvane_initialize());
        const std::string before = read_file(box.ini());
        const uint16_t    port   = free_port();
        EXPECT_FALSE(modify({{"device_server.ipserver", "equinox_epe:" + std::to_string(port)},
                             {"zorvane.enable_modifyconfig", "true"}}));
        EXPECT_EQ(read_file(box.ini()), before);
        EXPECT_EQ(dial(port), -1);
        EXPECT_TRUE(logged(box.work(), "verbiage=\"Modify config operation is disabled\""));
        EXPECT_TRUE(logged(box.work(), "u_errorcode=\"INTERNAL_ERROR\""));
    });
}

// A settings file that cannot be written: INI_CANNOT_WRITE, and the running
// settings are those of before (the refused change disabled further
// changes; the next one is still taken). Root ignores permissions, so the
// library runs as nobody.
TEST(ModifyConfig, UnwritableSettingsLeaveTheRunningSettings)
{
    in_child([] {
        sandbox box(k_ini_head);
        if (geteuid() == 0) {
            std::error_code ec;
            ASSERT_EQ(chown(box.root.c_str(), 65534, 65534), 0);
            for (auto it = fs::recursive_directory_iterator(box.root, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                ASSERT_EQ(lchown(it->path().c_str(), 65534, 65534), 0);
            ASSERT_EQ(setgid(65534), 0);
            ASSERT_EQ(setuid(65534), 0);
        }
        ASSERT_TRUE(zorvane_initialize());
        const std::string before = read_file(box.ini());
        const uint16_t    port   = free_port();
        ASSERT_EQ(chmod(box.work().c_str(), 0555), 0);
        EXPECT_FALSE(modify({{"zorvane.enable_modifyconfig", "false"},
                             {"device_server.ipserver", "equinox_epe:" + std::to_string(port)}}));
        ASSERT_EQ(chmod(box.work().c_str(), 0755), 0);
        EXPECT_EQ(read_file(box.ini()), before);
        EXPECT_EQ(dial(port), -1);
        EXPECT_TRUE(logged(box.work(), "u_errorcode=\"INI_CANNOT_WRITE\""));
        EXPECT_TRUE(logged(box.work(), "verbiage=\"Could not save settings to ini\""));

        EXPECT_TRUE(modify({{"zorvane.password_iterations", "7"}}));
        const std::string after = read_file(box.ini());
        EXPECT_NE(after.find("password_iterations=7"), std::string::npos) << after;
        EXPECT_EQ(after.find("enable_modifyconfig"), std::string::npos) << after;
    });
}

// A change that fails at a step after its settings were saved is answered
// with that step's reason; the settings file and the running settings are
// those of before, and the services run on them again: the database (ping
// answers), the device server of the earlier change (the failed change's
// own server is gone), logging into the earlier file. The next change is
// taken as if the failed one had never been asked.
TEST(ModifyConfig, AFailedChangeLeavesTheSettingsAndServicesAsTheyWere)
{
    struct row {
        const char *step;
        kv          change;  // "%q" stands for the failed change's server port
        std::string verbiage; // the answer's reason as logged (long ones are cut)
        const char *errorcode;
        const char *sql     = nullptr; // run on the database before the change
        const char *sql_end = nullptr; // ... and after it
    };
    const row rows[] = {
        {"database", {{"db.type", "nosuchdriver"}}, "db.connection cannot be empty\"", "FAILURE"},
        {"device servers",
         {{"device_server.ipserver", "equinox_epe:%q;1:47001"}},
         "Failed to start IP Device Server: UNKNOWN does not support IP Client connections\"",
         "FAILURE"},
        {"logging",
         {{"logging.file_directory", "%w/zorvane.ini/logs"}},
         "Failed to create data directory for Zorvane log files (",
         "FAILURE"},
        // Last, the new payment server's row: the database refuses it.
        {"payment server id",
         {{"payment_server.host", "pay2.example"}},
         "Failed to insert pellornid\"",
         "DBFAILURE",
         "CREATE TRIGGER refuse BEFORE INSERT ON pellorn BEGIN SELECT RAISE(ABORT, 'refused'); END",
         "DROP TRIGGER refuse"},
    };
    for (const auto &r : rows) {
        in_child([&] {
            sandbox box(k_ini_head);
            ASSERT_TRUE(zorvane_initialize());
            const uint16_t port = free_port();
            ASSERT_TRUE(modify({{"device_server.ipserver", "equinox_epe:" + std::to_string(port)},
                                {"zorvane.password_iterations", "3000"}}));
            auto sql = [&](const char *statement) {
                if (statement == nullptr)
                    return;
                sqlite3 *db = nullptr;
                ASSERT_EQ(sqlite3_open((box.work() / "data" / "zorvane.db").c_str(), &db), SQLITE_OK);
                EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
                sqlite3_close(db);
            };
            sql(r.sql);
            const std::string before = read_file(box.ini());
            const uint16_t    other  = free_port();
            auto fill = [&](std::string v) {
                for (const auto &[mark, with] : {std::pair<std::string, std::string>{"%q", std::to_string(other)},
                                                 {"%w", box.work().string()}}) {
                    for (size_t at = v.find(mark); at != std::string::npos; at = v.find(mark))
                        v.replace(at, mark.size(), with);
                }
                return v;
            };
            kv change = {{"zorvane.password_iterations", "4000"},
                         {"device_server.ipserver", "equinox_epe:" + std::to_string(other)}};
            for (const auto &[k, v] : r.change)
                change[k] = fill(v);

            EXPECT_FALSE(modify(change)) << r.step;
            EXPECT_TRUE(logged(box.work(), std::string("u_errorcode=\"") + r.errorcode + "\"")) << r.step;
            EXPECT_TRUE(logged(box.work(), "verbiage=\"" + r.verbiage)) << r.step;
            EXPECT_EQ(read_file(box.ini()), before) << r.step;
            EXPECT_EQ(setting(1), "127.0.0.1") << r.step;
            EXPECT_EQ(setting(23), "3000") << r.step;
            EXPECT_EQ(setting(32), "equinox_epe:" + std::to_string(port)) << r.step;
            EXPECT_EQ(get(run({{"u_action", "ping"}}), "verbiage"), "PONG") << r.step;
            const int fd = dial(port);
            EXPECT_GE(fd, 0) << r.step << ": the earlier device server is not listening";
            if (fd >= 0)
                close(fd);
            EXPECT_EQ(dial(other), -1) << r.step << ": the failed change's device server listens";
            EXPECT_TRUE(logged(box.work(), "Modify Configuration: Previous configuration restored")) << r.step;
            EXPECT_TRUE(logged(box.work(), "Modify Configuration: Failure")) << r.step;

            sql(r.sql_end);
            ASSERT_TRUE(modify({{"zorvane.password_iterations", "5000"}})) << r.step;
            const std::string after = read_file(box.ini());
            EXPECT_NE(after.find("password_iterations=5000"), std::string::npos) << after;
            EXPECT_NE(after.find("ipserver=equinox_epe:" + std::to_string(port)), std::string::npos) << after;
            EXPECT_EQ(after.find("nosuchdriver"), std::string::npos) << after;
            EXPECT_EQ(after.find("file_directory"), std::string::npos) << after;
            EXPECT_EQ(after.find("pay2.example"), std::string::npos) << after;
        });
    }
}

// Start-up starts no device server, whatever the file holds: a first change
// that fails leaves none running, neither its own nor the file's.
TEST(ModifyConfig, AFailedFirstChangeLeavesNoDeviceServer)
{
    in_child([] {
        const uint16_t port = free_port();
        sandbox        box(k_ini_head + "\n[device_server]\nipserver=equinox_epe:" + std::to_string(port) + "\n");
        ASSERT_TRUE(zorvane_initialize());
        const uint16_t other = free_port();
        EXPECT_FALSE(modify({{"device_server.ipserver", "equinox_epe:" + std::to_string(other) + ";1:47001"}}));
        EXPECT_EQ(dial(port), -1);
        EXPECT_EQ(dial(other), -1);
        EXPECT_EQ(setting(32), "equinox_epe:" + std::to_string(port));
    });
}

// The settings file a change writes is its owner's alone whatever the
// umask, also when it had been made readable by others meanwhile; nothing
// of the write is left beside it.
TEST(ModifyConfig, SavedSettingsFileIsTheOwnersAlone)
{
    for (mode_t mask : {mode_t(0), mode_t(022)}) {
        in_child([&] {
            umask(mask);
            sandbox box(k_ini_head);
            ASSERT_TRUE(zorvane_initialize());
            auto mode = [&] {
                struct stat st {};
                return stat(box.ini().c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
            };
            ASSERT_TRUE(modify({{"zorvane.password_iterations", "4000"}}));
            EXPECT_EQ(mode(), 0600) << "umask " << mask;
            ASSERT_EQ(chmod(box.ini().c_str(), 0644), 0);
            ASSERT_TRUE(modify({{"zorvane.password_iterations", "5000"}}));
            EXPECT_EQ(mode(), 0600) << "umask " << mask;
            // A failed change writes the earlier bytes back, privately too.
            ASSERT_EQ(chmod(box.ini().c_str(), 0644), 0);
            EXPECT_FALSE(modify({{"device_server.ipserver", "1:47001"}}));
            EXPECT_EQ(mode(), 0600) << "umask " << mask;
            for (const auto &e : fs::directory_iterator(box.work()))
                EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        });
    }
}

} // namespace
