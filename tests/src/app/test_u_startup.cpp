// The exported calls and start-up: the working directory prepared from the
// bundle, the configuration status every request is answered with, start-up
// that stopped half way, reinitialize, and the host's dictionaries.
#include "app_sandbox.hpp"

#include "src/u_devices_int.hpp"
#include "src/u_main_int.hpp"

#include <quarnix/thread/m_thread.h>
#include <zorvane/u_db.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

// Waits of each thread on the library's conditions, threads and sleeps. The
// program is linked with --wrap of each (tests/CMakeLists.txt); every call
// still goes through.
namespace waits {
// One counter per thread, so a test that compares it before and after a call sees the waits of its
// own thread alone. Waits on other threads cannot disturb the comparison, and no lock is needed.
thread_local unsigned count = 0;
}

extern "C" {
// With the linker's --wrap option, a reference to a wrapped name goes to its __wrap_ function, and
// the __real_ name reaches the wrapped function itself. The linker matches plain symbol names, so
// these declarations and the wrappers need C linkage.
bool __real_M_thread_cond_wait(M_thread_cond_t *cond, M_thread_mutex_t *mutex);
bool __real_M_thread_cond_timedwait(M_thread_cond_t *cond, M_thread_mutex_t *mutex, uint64_t millisec);
bool __real_M_thread_cond_timedwait_abs(M_thread_cond_t *cond, M_thread_mutex_t *mutex, const M_timeval_t *abstime);
bool __real_M_thread_join(M_threadid_t id, void **value_ptr);
void __real_M_thread_sleep(uint64_t usec);

bool __wrap_M_thread_cond_wait(M_thread_cond_t *cond, M_thread_mutex_t *mutex)
{
    // Counted before the call is passed on, so a wait that returns at once still shows. Arguments
    // and result go through unchanged, which leaves the behaviour of the library under test as it
    // is.
    waits::count++;
    return __real_M_thread_cond_wait(cond, mutex);
}
bool __wrap_M_thread_cond_timedwait(M_thread_cond_t *cond, M_thread_mutex_t *mutex, uint64_t millisec)
{
    // One call adds one, whatever millisec is and whether or not it times out. A wait of 1 ms, far
    // too short for the tests' two-second limits to notice, is caught here.
    waits::count++;
    return __real_M_thread_cond_timedwait(cond, mutex, millisec);
}
bool __wrap_M_thread_cond_timedwait_abs(M_thread_cond_t *cond, M_thread_mutex_t *mutex, const M_timeval_t *abstime)
{
    waits::count++;
    return __real_M_thread_cond_timedwait_abs(cond, mutex, abstime);
}
bool __wrap_M_thread_join(M_threadid_t id, void **value_ptr)
{
    // Joining a thread that has already ended counts too. Handing a request to another thread and
    // joining it would therefore show up, however quickly that thread finished.
    waits::count++;
    return __real_M_thread_join(id, value_ptr);
}
void __wrap_M_thread_sleep(uint64_t usec)
{
    waits::count++;
    __real_M_thread_sleep(usec);
}
}

namespace {

// The two requests part at the configuration check: once start-up has finished, version succeeds
// even with a bad configuration, while ping gets the configuration's error. Tests use the pair to
// tell a configuration error from a start-up that failed as a whole.
const kv k_ping = {{"u_action", "ping"}};
const kv k_version = {{"u_action", "version"}};

// A stored (not yet uploaded) transaction in the database at path.
void store_transaction(const fs::path &db)
{
    sqlite3 *h = nullptr;
    // SQLite creates a missing file but not a missing directory, so the caller makes the parent
    // directory first. ASSERT_EQ leaves the function with a plain return, which is why this helper
    // returns void.
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char *err = nullptr;
    // IF NOT EXISTS lets the helper work on a new file as well as on the database of a running
    // library. Each call adds one row.
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE IF NOT EXISTS stored_trans_meta (u_ttid INTEGER, userid INTEGER, "
                           "stored_ts INTEGER, last_send_ts INTEGER, amount INTEGER, type INTEGER);"
                           "INSERT INTO stored_trans_meta (u_ttid, userid, stored_ts, last_send_ts, amount, type) "
                           "VALUES (77, 1, 1700000000, 0, 1234, 1);",
                           nullptr, nullptr, &err),
              SQLITE_OK)
        << (err != nullptr ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
}

// Rows of the stored-transaction table (-1 when it cannot be read).
int stored_rows(const fs::path &db)
{
    sqlite3 *h = nullptr;
    // Keeps -1 unless open, prepare and step all succeed, so a missing file or table cannot be
    // mistaken for an empty table, which gives 0.
    int      n = -1;
    // Read-only, so that looking at a database does not create it when the file is gone.
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM stored_trans_meta", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    // Closed after a failed open as well, because SQLite usually hands out a handle even then.
    sqlite3_close(h);
    return n;
}

} // namespace

// No zorvane_initialize comes before the requests. Even version, which needs no configuration,
// gets the error here.
TEST(Startup, RequestBeforeInitializeAnswersAtOnce)
{
    in_child([] {
        sandbox s;
        for (const kv &req : {k_version, k_ping}) {
            // At once: on the calling thread, which waits for nothing (not
            // for a thread, a condition or a pause, however short).
            const unsigned w0 = waits::count;
            // The two checks complement each other: the clock catches slow work that never waits,
            // the counter catches waits too short to measure. The steady clock is not moved by
            // changes of the system time.
            const auto     t0 = std::chrono::steady_clock::now();
            kv             a  = run(req);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
            EXPECT_EQ(waits::count, w0);
            EXPECT_EQ(get(a, "u_errorcode"), "INI_CANNOT_FIND");
            EXPECT_EQ(get(a, "verbiage"), "<absent>");
        }
    });
}

// zorvane_initialize returns true for each row, broken settings included. A configuration fault
// appears in the answers to requests, not in the result of start-up.
TEST(Startup, ConfigurationStatusAnswersEveryRequest)
{
    struct row {
        std::string ini;
        std::string errorcode;
        std::string verbiage; // "%p" stands for the INI file's path
    };
    // The leading newline ends the unfinished last line of a row, as in "port=0", and then a new
    // section starts. The row with the broken section header goes without it.
    const std::string tail = "\n[logging]\nsystem=console\nlevel=ERROR\n";
    // 0 and 65536 lie just outside the valid ports 1 to 65535, and "text" is reported as port 0. A
    // missing key has a message of its own, and the header without its closing bracket is a parse
    // error rather than a missing setting.
    const row rows[] = {
        {"[payment_server]\nhost=h\nport=0" + tail, "INI_INVALID_PARAM", "Payment Server port (0) is invalid"},
        {"[payment_server]\nhost=h\nport=65536" + tail, "INI_INVALID_PARAM", "Payment Server port (65536) is invalid"},
        {"[payment_server]\nhost=h\nport=text" + tail, "INI_INVALID_PARAM", "Payment Server port (0) is invalid"},
        {"[payment_server]\nport=8665" + tail, "INI_INVALID_PARAM", "payment_server/host missing from '%p'"},
        {"[payment_server]\nhost=h" + tail, "INI_INVALID_PARAM", "payment_server/port missing from '%p'"},
        {"[payment_server\nhost=h\nport=1\n", "INI_CANNOT_PARSE", "Could not parse zorvane config file at '%p'"},
        {k_shipped_ini, "SUCCESS", ""},
    };
    for (const auto &r : rows) {
        in_child([&] {
            sandbox s(r.ini);
            EXPECT_TRUE(zorvane_initialize());
            std::string want = r.verbiage;
            // The path is known only once the row's sandbox exists, so the placeholder is filled
            // in here. A text without "%p" stays as it is.
            if (auto at = want.find("%p"); at != std::string::npos)
                want.replace(at, 2, s.ini().string());
            // The version is answered whatever the configuration.
            kv v = run(k_version);
            EXPECT_EQ(get(v, "u_errorcode"), "SUCCESS") << r.ini;
            EXPECT_EQ(get(v, "verbiage"), "9.27.0 BUILD 250205001 (linux)");
            kv a = run(k_ping);
            // rfind with position 0 tests for a prefix: it gives 0 when the code starts with
            // "INI_" and npos otherwise. The check accepts whatever other code the ping ends with.
            if (r.errorcode == "SUCCESS") {
                // Past the configuration check: the ping flow is not built in tests.
                EXPECT_NE(get(a, "u_errorcode").rfind("INI_", 0), 0u) << get(a, "verbiage");
            } else {
                EXPECT_EQ(get(a, "u_errorcode"), r.errorcode) << r.ini;
                EXPECT_EQ(get(a, "verbiage"), want);
            }
        });
    }
}

// The version code equals the library's own, so start-up takes the shipped files as already laid
// out and does not put the INI file back. The error code is the same as before initialize; the
// verbiage tells the two cases apart.
TEST(Startup, MissingIniIsAnInternalError)
{
    in_child([] {
        sandbox s;
        // An installation whose settings file was removed by hand.
        write_file(s.versioncode(), "250205001");
        EXPECT_TRUE(zorvane_initialize());
        kv a = run(k_ping);
        EXPECT_EQ(get(a, "u_errorcode"), "INI_CANNOT_FIND");
        EXPECT_EQ(get(a, "verbiage"), "Internal error: ini missing");
    });
}

// The settings are valid but name a database driver that does not exist. Initialize still returns
// true, and here version fails along with ping, unlike with a configuration error.
TEST(Startup, StoppedStartUpAnswersAtOnceNamingTheStep)
{
    struct row {
        std::string extra_ini;
        std::string verbiage;
    };
    const row rows[] = {
        {"[db]\ntype=nosuchdriver\n", "Zorvane failed to start: database"},
    };
    for (const auto &r : rows) {
        in_child([&] {
            sandbox s(std::string(k_shipped_ini) + r.extra_ini);
            EXPECT_TRUE(zorvane_initialize());
            // Read after initialize, so waits during start-up itself are not held against the
            // request.
            const unsigned w0 = waits::count;
            const auto     t0 = std::chrono::steady_clock::now();
            kv             a  = run(k_ping);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
            EXPECT_EQ(waits::count, w0);
            EXPECT_EQ(get(a, "u_errorcode"), "INTERNAL_ERROR");
            // Only the start of the verbiage is compared, which leaves room for details after the
            // name of the step.
            EXPECT_EQ(get(a, "verbiage").rfind(r.verbiage, 0), 0u) << get(a, "verbiage");
            EXPECT_EQ(get(run(k_version), "u_errorcode"), "INTERNAL_ERROR");
        });
    }
}

// The device line is appended to the shipped INI text and so falls into its last section. The
// directory and the path from u_devices_log_dir must appear together, and just when "file" is
// among the targets separated by "|".
TEST(Startup, DeviceLogDirectory)
{
    const std::pair<const char *, bool> rows[] = {
        {"console", false}, {"buffer", false}, {"console|buffer", false}, {"file", true}, {"buffer|file", true}};
    for (const auto &r : rows) {
        in_child([&] {
            sandbox s(std::string(k_shipped_ini) + "device=" + r.first + "\n");
            EXPECT_TRUE(zorvane_initialize());
            EXPECT_EQ(fs::is_directory(s.work() / "device"), r.second) << r.first;
            EXPECT_EQ(u_devices_log_dir() != nullptr, r.second) << r.first;
        });
    }
}

// Permission bits of a path; -1 when it does not exist.
static int mode_of(const fs::path &p)
{
    struct stat st {};
    // The mask drops the file type but keeps the set-id and sticky bits, so a directory with one
    // of those set would not compare equal to 0700.
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The settings files (they hold the administrative secrets and the database
// password), the database with its WAL, the log file and every directory
// the library makes are its owner's alone, whatever the umask the host runs
// under.
TEST(Startup, FilesArePrivateWhateverTheUmask)
{
    // Files created with the usual 0666 would come out as 0666 under umask 0 and as 0644 under
    // 022. Neither is 0600, so the library has to ask for the narrow mode itself. The umask is set
    // before the sandbox, so it applies to the whole run.
    for (mode_t mask : {mode_t(0), mode_t(022)}) {
        in_child([&] {
            umask(mask);
            sandbox s("# shipped\n[payment_server]\nhost=127.0.0.1\nport=8665\n\n[logging]\nsystem=file\n"
                      "level=ERROR|WARN|INFO\ndevice=file\n");
            // A nested folder, so that directories made while copying the certificates are checked
            // as well as the top one.
            write_file(s.bundle / "Zorvane" / "caroots" / "more" / "ca2.pem", "shipped ca 2\n");
            ASSERT_TRUE(zorvane_initialize());
            EXPECT_EQ(get(run(k_version), "u_errorcode"), "SUCCESS");
            auto mode = mode_of;
            for (const fs::path &d : {s.work(), s.work() / "data", s.work() / "logs", s.work() / "device",
                                      s.work() / "caroots", s.work() / "caroots" / "more"})
                EXPECT_EQ(mode(d), 0700) << d << " umask " << mask;
            for (const fs::path &f : {s.ini(), s.orig()})
                EXPECT_EQ(mode(f), 0600) << f << " umask " << mask;
            const fs::path db = s.work() / "data" / "zorvane.db";
            EXPECT_EQ(mode(db), 0600) << "umask " << mask;
            EXPECT_EQ(mode(s.work() / "logs" / "zorvane.log"), 0600) << "umask " << mask;
            // Which side files exist depends on SQLite's journal mode, so the loop checks those it
            // finds. The count then makes sure the loop did not pass by finding none.
            size_t side = 0;
            for (const char *ext : {"-wal", "-shm", "-journal"}) {
                const fs::path f = db.string() + ext;
                if (fs::exists(f)) {
                    side++;
                    EXPECT_EQ(mode(f), 0600) << f << " umask " << mask;
                }
            }
            EXPECT_GT(side, 0u); // the WAL of the open database
        });
    }
}

// Settings files and a certificate folder that an earlier version left
// readable by others are made their owner's alone at start-up, also when
// the shipped files are not laid out again.
TEST(Startup, ExistingSettingsFilesAreTightened)
{
    // The first code is current, so the shipped files are left alone; the second is older, so a
    // refresh runs. The modes must be tightened on both paths.
    for (const char *versioncode : {"250205001", "1"}) {
        in_child([&] {
            sandbox s;
            fs::create_directories(s.work());
            write_file(s.versioncode(), versioncode);
            write_file(s.ini(), k_shipped_ini);
            write_file(s.orig(), k_shipped_ini);
            write_file(s.work() / "caroots" / "old.pem", "old ca\n");
            // chmod ignores the umask, so the starting modes are exactly these wherever the test
            // runs.
            ASSERT_EQ(chmod(s.ini().c_str(), 0644), 0);
            ASSERT_EQ(chmod(s.orig().c_str(), 0664), 0);
            ASSERT_EQ(chmod((s.work() / "caroots").c_str(), 0755), 0);
            ASSERT_TRUE(zorvane_initialize());
            EXPECT_EQ(mode_of(s.ini()), 0600) << versioncode;
            EXPECT_EQ(mode_of(s.orig()), 0600) << versioncode;
            EXPECT_EQ(mode_of(s.work() / "caroots"), 0700) << versioncode;
        });
    }
}

TEST(Startup, ConcurrentInitializeStartsOnce)
{
    in_child([] {
        sandbox                  s;
        std::vector<std::thread> t;
        // A plain array, in which each thread writes its own element without a lock. The elements
        // of a std::vector<bool> may share a byte, and these writes would then race.
        bool                     ok[4] = {};
        for (int i = 0; i < 4; i++)
            t.emplace_back([&ok, i] { ok[i] = zorvane_initialize(); });
        // Joined before the results are read, since the threads write into ok. Callers that arrive
        // during or after the start must get true as well.
        for (auto &th : t)
            th.join();
        for (bool b : ok)
            EXPECT_TRUE(b);
        EXPECT_TRUE(comm_library_started());
        EXPECT_EQ(get(run(k_version), "u_errorcode"), "SUCCESS");
        EXPECT_EQ(read_file(s.versioncode()), "250205001");
    });
}

// What versioncode.txt holds decides whether the shipped files are laid out
// again; a refresh merges the user's settings with the newly shipped ones.
TEST(Startup, ShippedFilesRefresh)
{
    const std::string prev    = "# v1\n[payment_server]\nhost=127.0.0.1\nport=8665\ntimeout=10\n";
    const std::string shipped = "# v2\n[payment_server]\nhost=127.0.0.1\nport=8665\ntimeout=20\n";
    const std::string user    = "# v1\n[payment_server]\nhost=10.1.2.3\nport=8665\ntimeout=10\n";
    struct row {
        const char *versioncode; // nullptr: no file
        bool        refresh;
    };
    // Codes compare as numbers with 250205001: one less refreshes, while equal or greater does
    // not, even 999999999999, which does not fit in 32 bits. Text that is no number, an empty file
    // and a missing file refresh too. A trailing newline does no harm.
    const row rows[] = {{"250205001", false}, {"250205002", false}, {"999999999999", false},
                        {"250205000", true},  {"abc", true},        {"", true},
                        {"250205001\n", false}, {nullptr, true}};
    in_child([&] {
        sandbox base;
        ASSERT_TRUE(zorvane_initialize()); // start-up runs here, once
        for (const auto &r : rows) {
            sandbox s(shipped);
            write_file(s.ini(), user);
            write_file(s.orig(), prev);
            write_file(s.work() / "caroots" / "old.pem", "old ca\n");
            if (r.versioncode != nullptr)
                write_file(s.versioncode(), r.versioncode);
            const std::string vc = r.versioncode != nullptr ? r.versioncode : "<none>";
            ASSERT_TRUE(zorvane_initialize()) << vc;
            // Without a refresh each file keeps its exact content. The version code is not
            // rewritten either: 250205002 is not lowered, and "250205001\n" keeps its newline.
            if (!r.refresh) {
                EXPECT_EQ(read_file(s.ini()), user) << vc;
                EXPECT_EQ(read_file(s.orig()), prev) << vc;
                EXPECT_TRUE(fs::exists(s.work() / "caroots" / "old.pem")) << vc;
                EXPECT_EQ(read_file(s.versioncode()), vc) << vc;
                continue;
            }
            const std::string merged = read_file(s.ini());
            EXPECT_NE(merged.find("host=10.1.2.3"), std::string::npos) << vc << "\n" << merged;
            EXPECT_NE(merged.find("timeout=20"), std::string::npos) << vc << "\n" << merged;
            // The previous copy becomes the new shipped text, which the next merge needs as its
            // base.
            EXPECT_EQ(read_file(s.orig()), shipped) << vc;
            // Certificates are replaced as a whole folder, not merged, so one that is no longer
            // shipped does not stay behind.
            EXPECT_FALSE(fs::exists(s.work() / "caroots" / "old.pem")) << vc;
            EXPECT_EQ(read_file(s.work() / "caroots" / "ca1.pem"), "shipped ca 1\n") << vc;
            EXPECT_EQ(read_file(s.versioncode()), "250205001") << vc;
        }
        base.use();
    });
}

TEST(Startup, RefreshKeepsWhatItCannotMerge)
{
    struct row {
        const char *name;
        const char *user;     // nullptr: no user file
        const char *orig;     // nullptr: no previous copy
        bool        caroots;  // shipped caroots present
        bool        result;   // zorvane_initialize
        const char *want_user; // nullptr: the shipped file
        const char *want_orig; // nullptr: the shipped file
        bool        versioncode_written;
    };
    const char *shipped = k_shipped_ini;
    // The two incomplete cases differ. An unreadable user file still lets initialize succeed with
    // both files untouched, while missing certificates make it fail. In both the version code
    // stays unwritten, which marks the work as not done.
    const row   rows[]  = {
        {"first installation", nullptr, nullptr, true, true, nullptr, nullptr, true},
        {"unreadable user file", "[broken\nhost=x\n", "# old\n", true, true, "[broken\nhost=x\n", "# old\n", false},
        {"no previous copy", "# mine\n[payment_server]\nhost=h\nport=1\n", nullptr, true, true,
         "# mine\n[payment_server]\nhost=h\nport=1\n", nullptr, true},
        {"no shipped certificates", nullptr, nullptr, false, false, nullptr, nullptr, false},
    };
    in_child([&] {
        sandbox base;
        ASSERT_TRUE(zorvane_initialize());
        for (const auto &r : rows) {
            sandbox s(shipped, r.caroots);
            fs::create_directories(s.work());
            if (r.user != nullptr)
                write_file(s.ini(), r.user);
            if (r.orig != nullptr)
                write_file(s.orig(), r.orig);
            EXPECT_EQ(zorvane_initialize(), r.result) << r.name;
            // Skips just the row without certificates: initialize failed and there was no user
            // file to preserve, so nothing is expected of the two files.
            if (r.result || r.user != nullptr) {
                EXPECT_EQ(read_file(s.ini()), r.want_user != nullptr ? r.want_user : shipped) << r.name;
                EXPECT_EQ(read_file(s.orig()), r.want_orig != nullptr ? r.want_orig : shipped) << r.name;
            }
            EXPECT_EQ(fs::exists(s.versioncode()), r.versioncode_written) << r.name;
            // Not written: the next start tries again.
            if (!r.versioncode_written && r.caroots) {
                // Only the row with the unreadable user file gets here. With that file out of the
                // way, the next call can lay out the shipped one and record the version.
                fs::remove(s.ini());
                EXPECT_TRUE(zorvane_initialize()) << r.name;
                EXPECT_EQ(read_file(s.versioncode()), "250205001") << r.name;
            }
        }
        base.use();
    });
}

TEST(Startup, BundleLocations)
{
    in_child([] {
        sandbox s("", false);
        // Nothing shipped: the working directory cannot be prepared.
        EXPECT_FALSE(zorvane_initialize());
        // The second place a bundle keeps its resources.
        write_file(s.bundle / "zorvane.bundle" / "zorvane.ini", k_shipped_ini);
        write_file(s.bundle / "zorvane.bundle" / "caroots" / "b.pem", "b\n");
        // The earlier failure does not stick: a later call in the same process succeeds once the
        // resources are there.
        EXPECT_TRUE(zorvane_initialize());
        EXPECT_EQ(read_file(s.ini()), k_shipped_ini);
        EXPECT_TRUE(fs::exists(s.work() / "caroots" / "b.pem"));
        EXPECT_EQ(get(run(k_version), "u_errorcode"), "SUCCESS");
    });
}

// Reinitialize must not throw away sales that wait for upload.
TEST(Startup, ReinitializeKeepsTheDatabase)
{
    // Before start-up, with stored transactions: refused, nothing deleted.
    in_child([] {
        sandbox s;
        // This text differs from the shipped INI, so reading the file back later shows whether the
        // working directory was replaced.
        write_file(s.ini(), "# mine\n");
        write_file(s.versioncode(), "250205001");
        fs::create_directories(s.work() / "data");
        store_transaction(s.work() / "data" / "zorvane.db");
        EXPECT_FALSE(zorvane_reinitialize());
        EXPECT_EQ(read_file(s.ini()), "# mine\n");
        EXPECT_EQ(stored_rows(s.work() / "data" / "zorvane.db"), 1);
        EXPECT_FALSE(comm_library_started());
    });
    // Before start-up, nothing stored: a fresh working directory.
    in_child([] {
        sandbox s;
        write_file(s.ini(), "# mine\n");
        write_file(s.versioncode(), "250205001");
        // A file the library knows nothing of, to show that the directory is emptied and not just
        // its known files rewritten.
        write_file(s.work() / "stray.txt", "x");
        EXPECT_TRUE(zorvane_reinitialize());
        EXPECT_EQ(read_file(s.ini()), k_shipped_ini);
        EXPECT_FALSE(fs::exists(s.work() / "stray.txt"));
        EXPECT_EQ(get(run(k_version), "u_errorcode"), "SUCCESS");
    });
    // After start-up: the database files stay; with a stored transaction in
    // the running database nothing is deleted.
    in_child([] {
        sandbox s;
        ASSERT_TRUE(zorvane_initialize());
        const fs::path db = s.work() / "data" / "zorvane.db";
        ASSERT_TRUE(fs::exists(db));
        // The inode number tells the same file from a new one under the same name, which a check
        // for existence could not do.
        struct stat before {};
        ASSERT_EQ(stat(db.c_str(), &before), 0);
        write_file(s.ini(), "# mine\n");
        EXPECT_TRUE(zorvane_reinitialize());
        struct stat after {};
        ASSERT_EQ(stat(db.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(read_file(s.ini()), k_shipped_ini);
        EXPECT_EQ(get(run(k_version), "u_errorcode"), "SUCCESS");

        // The row is written through a separate SQLite connection, so reinitialize has to look
        // into the database itself to find it.
        store_transaction(db);
        write_file(s.ini(), "# mine again\n");
        EXPECT_FALSE(zorvane_reinitialize());
        EXPECT_EQ(read_file(s.ini()), "# mine again\n");
    });
}

TEST(HostDict, ValuesBecomeTexts)
{
    struct row {
        const char *key;
        std::function<void(zv_dict_t *)> set;
        const char *text; // nullptr: refused
    };
    // UINT64_MAX does not fit a signed 64-bit number, so unsigned values need their own
    // conversion. Reals use the short form: 0.1 stays "0.1" and 5.0 becomes "5". Booleans become 1
    // and 0, and a value of another kind has no text.
    const row rows[] = {
        {"s", [](zv_dict_t *d) { zv_dict_set_string(d, "s", "abc"); }, "abc"},
        {"i", [](zv_dict_t *d) { zv_dict_set_int(d, "i", 5); }, "5"},
        {"n", [](zv_dict_t *d) { zv_dict_set_int(d, "n", -2); }, "-2"},
        {"u", [](zv_dict_t *d) { zv_dict_set_uint(d, "u", UINT64_MAX); }, "18446744073709551615"},
        {"r", [](zv_dict_t *d) { zv_dict_set_real(d, "r", 1.5); }, "1.5"},
        {"r2", [](zv_dict_t *d) { zv_dict_set_real(d, "r2", 0.1); }, "0.1"},
        {"r3", [](zv_dict_t *d) { zv_dict_set_real(d, "r3", 5.0); }, "5"},
        {"t", [](zv_dict_t *d) { zv_dict_set_bool(d, "t", true); }, "1"},
        {"f", [](zv_dict_t *d) { zv_dict_set_bool(d, "f", false); }, "0"},
        {"a", [](zv_dict_t *d) { zv_dict_set_other(d, "a", "array"); }, nullptr},
    };
    for (const auto &r : rows) {
        zv_dict_t *d = zv_dict_create();
        // A valid action is present in each row, so a refusal can only come from the row's own
        // value.
        zv_dict_set_string(d, "u_action", "version");
        r.set(d);
        M_hash_dict_t *m = nsdict_to_mdict(d);
        if (r.text == nullptr) {
            EXPECT_EQ(m, nullptr) << r.key;
            // The whole request is refused: nil, before anything runs.
            EXPECT_EQ(zorvane_run_trans(d), nullptr);
        } else {
            ASSERT_NE(m, nullptr) << r.key;
            EXPECT_STREQ(M_hash_dict_get_direct(m, r.key), r.text) << r.key;
        }
        M_hash_dict_destroy(m);
        zv_dict_destroy(d);
    }
    // An empty dictionary is refused like a null one, by the conversion and by the calls built for
    // hosts alike.
    zv_dict_t *empty = zv_dict_create();
    EXPECT_EQ(nsdict_to_mdict(empty), nullptr);
    EXPECT_EQ(zorvane_run_trans(empty), nullptr);
    EXPECT_EQ(zorvane_run_trans(nullptr), nullptr);
    EXPECT_FALSE(zorvane_modify_config(empty));
    zv_dict_destroy(empty);
}

TEST(SystemId, Md5OfTheVendorIdentifier)
{
    // RFC 1321, appendix A.5.
    const std::pair<std::string, std::string> vectors[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    // The 80-digit text is longer than MD5's 64-byte block, so the vectors also cover input that
    // spans blocks.
    for (const auto &v : vectors) {
        char *h = u_md5_hex(v.first.data(), v.first.size());
        EXPECT_STREQ(h, v.second.c_str()) << v.first;
        M_free(h);
    }

    sandbox s;
    char   *id = ios_platform_id(nullptr);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string(id).size(), 36u);
    const fs::path idfile = s.home / "Library" / "Application Support" / ".zorvane-vendor-id";
    // The file holds the identifier alone, with no newline after it.
    EXPECT_EQ(read_file(idfile), id);
    // The openssl command line as the oracle.
    auto openssl_md5 = [&](const std::string &text) {
        write_file(s.root / "in.txt", text);
        // With -r the digest comes first on the line, so the first 32 characters are all that is
        // needed.
        std::string cmd = "openssl md5 -r " + (s.root / "in.txt").string();
        FILE       *p   = popen(cmd.c_str(), "r");
        char        buf[128] = {};
        if (p != nullptr && fgets(buf, sizeof(buf), p) == nullptr)
            buf[0] = '\0';
        if (p != nullptr)
            pclose(p);
        // If the command gives no output the text is empty, and the comparison fails instead of
        // passing unnoticed.
        std::string out(buf, strnlen(buf, 32));
        // openssl prints lower-case digits and the library upper-case ones. The cast is needed
        // because toupper is undefined for negative char values.
        for (auto &c : out)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return out;
    };
    char *sys = M_platform_id(nullptr);
    EXPECT_EQ(std::string(sys), openssl_md5(id));
    // Two listener ports: the identifier, "-" and the ports' digits.
    char *with_ports = M_platform_id("80808443");
    EXPECT_EQ(std::string(with_ports), openssl_md5(std::string(id) + "-80808443"));
    // Stable over restarts and a reset of the working directory.
    fs::remove_all(s.work());
    char *again = M_platform_id(nullptr);
    EXPECT_STREQ(again, sys);
    M_free(id);
    M_free(sys);
    M_free(with_ports);
    M_free(again);

    // No identifier where the platform cannot keep one.
    write_file(s.root / "filehome" / "Library", "not a directory");
    setenv("HOME", (s.root / "filehome").c_str(), 1);
    EXPECT_EQ(ios_platform_id(nullptr), nullptr);
    EXPECT_EQ(M_platform_id(nullptr), nullptr);
}
