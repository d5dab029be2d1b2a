// The upload killed: a child process runs upload runs on a real SQLite file
// against the simulated payment server (a process of its own, keeping the
// server's ledger), and is killed with SIGKILL right after the server has
// answered one of its records, so the kill lands while the answer is on its
// way, being classified or being committed (every other run: once it is
// committed, on the way to the next record). After every kill:
//  - every record is either still waiting or answered, never both, and an
//    answered record has exactly one stored response;
//  - no record whose answer was stored is ever sent again;
// and once a last run ends by itself, every record has exactly one stored
// response carrying the server's own id for it, the server charged each
// record once, and a record resent after a lost answer was closed by the
// server's "DUPL".
#include "sim/pay_server.hpp"
#include "src/comm_pellorn_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>

#include <quarnix/io.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRecords = 12;

std::string slurp(const std::string &path)
{
    std::ifstream      f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool write_all(int fd, const std::string &s) { return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

// The server's process: answers each record's first arrival with an
// approval and every later one with "DUPL", both with the server's id for
// it ("7" and the stored id); appends "<ordernum> <code>" to the ledger and
// writes a byte on `answered` for every answer; tells the port and the CA
// directory on `info`; ends when `control` is closed.
[[noreturn]] void server_process(const std::string &dir, int info, int answered, int control)
{
    {
        // What the server's thread uses outlives the server.
        std::mutex                 mu;
        std::map<std::string, int> charged;
        const std::string          ledger = dir + "/ledger.txt";
        sim::test_pki              pki("127.0.0.1");
        sim::pay_server            srv(pki.cert_file, pki.key_file);
        srv.set_decider([&](const std::string &b, sim::pay_server::reply *r) {
            const size_t at = b.find("ordernum=");
            if (at == std::string::npos)
                return false;
            std::string o = b.substr(at + 9, b.find('\n', at) - at - 9);
            if (o.size() >= 2 && o.front() == '"')
                o = o.substr(1, o.size() - 2);
            std::lock_guard<std::mutex> g(mu);
            const bool                  dupl = charged[o]++ > 0;
            const std::string           id   = "7" + o.substr(1);
            r->body = dupl ? "code=DUPL\nverbiage=Duplicate\nttid=" + id + "\n"
                           : "code=AUTH\nmsoft_code=INT_SUCCESS\nttid=" + id + "\n";
            std::ofstream(ledger, std::ios::app) << o << (dupl ? " DUPL\n" : " AUTH\n");
            write_all(answered, "a");
            return true;
        });
        write_all(info, std::to_string(srv.port()) + "\n" + pki.ca_dir + "\n");
        char c;
        while (read(control, &c, 1) > 0) {
        }
    }
    _exit(0);
}

// A library process: settings, database, payment-server link and loop as
// the application has them; with `setup` it writes the user and the
// records, else it runs one upload to its end.
[[noreturn]] void library_process(const std::string &dir, uint16_t port, const std::string &ca_dir, bool setup)
{
    const std::string ini = dir + "/zorvane.ini";
    std::ofstream(ini) << "[payment_server]\nhost=127.0.0.1\nport=" << port << "\n[standin]\nenabled=yes\n";
    char err[512] = "";
    if (!u_settings_init(ini.c_str()))
        _exit(2);
    zorvane::comm::pellorn_port_set(port);
    zorvane::comm::pellorn_cert_cadir_set(ca_dir.c_str());
    if (!db_init(err, sizeof(err)) || !comm_pellorn_init(err, sizeof(err))) {
        std::fprintf(stderr, "set-up: %s\n", err);
        _exit(3);
    }
    zorvane::comm::pellorn_cert_cadir_set(ca_dir.c_str());
    if (setup) {
        sqlite3 *db = nullptr;
        sqlite3_open((dir + "/data/zorvane.db").c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        const long long now = static_cast<long long>(time(nullptr));
        std::string     q   = "BEGIN;INSERT INTO user (id, auth_type, username, profile_id, pellornid) VALUES (42, 0, "
                              "'merchant', '', " + std::to_string(db_pellornid) + ");";
        for (int i = 1; i <= kRecords; i++) {
            const std::string id = std::to_string(1000 + i);
            q += "INSERT INTO stored_trans_meta VALUES (" + id + ", 42, " + std::to_string(now - 100 + i) +
                 ", 0, 100, 1, 0);INSERT INTO stored_trans VALUES (" + id + ", 42, 'action', 'sale'), (" + id +
                 ", 42, 'amount', '1.00'), (" + id + ", 42, 'ordernum', 'o" + id + "'), (" + id +
                 ", 42, 'e_account', 'QUJD');";
        }
        q += "COMMIT;";
        const int rc = sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        _exit(rc == SQLITE_OK ? 0 : 4);
    }
    pwd_keystore_init();
    pwd_keystore_set(42, "pw42");
    M_event_t *loop = M_event_create(0);
    u_core_set_loop(loop);
    u_core_set_startup(true, 0, nullptr);
    std::thread       t([loop] { M_event_loop(loop, M_TIMEOUT_INF); });
    std::atomic<bool> started{false};
    M_event_queue_task(
        loop,
        [](M_event_t *l, M_event_type_t type, M_io_t *io, void *arg) {
            sm_store_tran_upload_starter(l, type, io, nullptr);
            static_cast<std::atomic<bool> *>(arg)->store(true);
        },
        &started);
    while (!started.load() || u_store_tran_upload_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fflush(nullptr);
    _exit(0);
}

struct rows {
    std::set<int64_t>              waiting;
    std::map<int64_t, int>         responses; // stored responses per record
    std::map<int64_t, std::string> ttid;
};

rows read_rows(const std::string &path)
{
    rows     out;
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT u_ttid FROM stored_trans_meta", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.waiting.insert(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "SELECT u_ttid, ttid FROM stored_response_meta", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(st, 0);
        out.responses[id]++;
        out.ttid[id] = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The lock of a killed run's record has run out (600 s later).
void locks_expire(const std::string &path)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "UPDATE stored_trans_meta SET last_send_ts = 0", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

std::vector<std::pair<std::string, std::string>> ledger_lines(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream                               in(text);
    std::string                                      o, code;
    while (in >> o >> code)
        out.emplace_back(o, code);
    return out;
}

int wait_child(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

} // namespace

TEST(UploadKill, KilledWhileAnAnswerIsOnItsWayLosesNothingAndChargesOnce)
{
    char tmpl[] = "/tmp/zv_upkill_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/data");
    const std::string db = dir + "/data/zorvane.db";

    int info[2], answered[2], control[2];
    ASSERT_EQ(pipe(info), 0);
    ASSERT_EQ(pipe(answered), 0);
    ASSERT_EQ(pipe(control), 0);
    std::fflush(nullptr);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        close(info[0]);
        close(answered[0]);
        close(control[1]);
        server_process(dir, info[1], answered[1], control[0]);
    }
    close(info[1]);
    close(answered[1]);
    close(control[0]);
    std::string said;
    char        buf[512];
    ssize_t     n;
    while (std::count(said.begin(), said.end(), '\n') < 2 && (n = read(info[0], buf, sizeof(buf))) > 0)
        said.append(buf, static_cast<size_t>(n));
    close(info[0]);
    const size_t nl = said.find('\n');
    ASSERT_NE(nl, std::string::npos) << said;
    const auto        port   = static_cast<uint16_t>(std::stoi(said.substr(0, nl)));
    const std::string ca_dir = said.substr(nl + 1, said.find('\n', nl + 1) - nl - 1);

    auto run_child = [&](bool setup) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(answered[0]);
            close(control[1]);
            library_process(dir, port, ca_dir, setup);
        }
        return pid;
    };
    const pid_t setup = run_child(true);
    ASSERT_GT(setup, 0);
    const int setup_status = wait_child(setup);
    ASSERT_TRUE(WIFEXITED(setup_status) && WEXITSTATUS(setup_status) == 0) << setup_status;

    std::mt19937      rng(4242);
    std::set<int64_t> stored_by; // records with a stored answer so far
    size_t            ledger_seen = 0;
    int               kills       = 0;
    for (int round = 0; round < 8 && kills < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t pid = run_child(false);
        ASSERT_GT(pid, 0);
        // Kill right after the server answered the k-th record of this run.
        const int k     = 1 + static_cast<int>(rng() % 3);
        int       seen  = 0;
        bool      ended = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen < k && !ended) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the upload neither sent nor ended";
                break;
            }
            struct pollfd p = {answered[0], POLLIN, 0};
            if (poll(&p, 1, 100) == 1 && read(answered[0], buf, 1) == 1) {
                seen++;
                continue;
            }
            int st = 0;
            ended  = waitpid(pid, &st, WNOHANG) == pid;
        }
        if (!ended && round % 2 == 1) {
            // Every other run dies once the answer is committed (on its way
            // to the next record) rather than while it is on its way.
            const auto commit_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (read_rows(db).responses.size() < stored_by.size() + static_cast<size_t>(seen) &&
                   std::chrono::steady_clock::now() < commit_by)
                usleep(200);
        }
        if (!ended) {
            usleep(static_cast<useconds_t>(rng() % 4000));
            kill(pid, SIGKILL);
            wait_child(pid);
            kills++;
        }
        // Answers still on their way to the killed run count for no one.
        struct pollfd p = {answered[0], POLLIN, 0};
        while (poll(&p, 1, 50) == 1 && read(answered[0], buf, sizeof(buf)) > 0) {
        }

        const rows r = read_rows(db);
        for (const auto &[id, count] : r.responses) {
            EXPECT_EQ(count, 1) << id;
            EXPECT_EQ(r.waiting.count(id), 0u) << id << " both waiting and answered";
        }
        EXPECT_EQ(r.waiting.size() + r.responses.size(), static_cast<size_t>(kRecords));
        // Nothing answered and stored before this run went out again in it.
        const auto lines = ledger_lines(slurp(dir + "/ledger.txt"));
        for (size_t i = ledger_seen; i < lines.size(); i++) {
            const int64_t id = std::stoll(lines[i].first.substr(1));
            EXPECT_EQ(stored_by.count(id), 0u) << lines[i].first << " sent again after its answer was stored";
        }
        ledger_seen = lines.size();
        for (const auto &[id, count] : r.responses)
            stored_by.insert(id);
        if (r.waiting.empty())
            break;
        locks_expire(db);
    }

    // A last run to its end.
    const pid_t last = run_child(false);
    ASSERT_GT(last, 0);
    const int last_status = wait_child(last);
    EXPECT_TRUE(WIFEXITED(last_status) && WEXITSTATUS(last_status) == 0) << last_status;

    const rows r = read_rows(db);
    EXPECT_TRUE(r.waiting.empty()) << r.waiting.size() << " records left";
    const auto                 lines = ledger_lines(slurp(dir + "/ledger.txt"));
    std::map<std::string, int> auths;
    int                        dupls = 0;
    for (const auto &[o, code] : lines) {
        auths[o] += code == "AUTH" ? 1 : 0;
        dupls += code == "DUPL" ? 1 : 0;
    }
    for (int i = 1; i <= kRecords; i++) {
        const int64_t     id = 1000 + i;
        const std::string o  = "o" + std::to_string(id);
        EXPECT_EQ(r.responses.count(id) ? r.responses.at(id) : 0, 1) << o;
        EXPECT_EQ(r.ttid.count(id) ? r.ttid.at(id) : "", "7" + std::to_string(id)) << o;
        EXPECT_EQ(auths[o], 1) << o << " charged " << auths[o] << " times";
    }
    std::printf("[ upload kill ] %d kills, %zu sends, %d closed by DUPL\n", kills, lines.size(), dupls);

    close(control[1]); // the server ends
    const int server_status = wait_child(server);
    EXPECT_TRUE(WIFEXITED(server_status)) << server_status;
    close(answered[0]);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
