// The command-line host at the end of its run and at its start: what the
// library logged is in the log file when the process has ended, an upload a
// request of its own started is waited for, a start-up that stopped ends
// the run with the status of a failed start, and the working directory's
// files are their owner's alone.
#include "e2e/sale_world.hpp"
#include "host/host_test_db.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#ifdef ZORVANE_HOST_PROGRAM
namespace {

struct ran {
    std::string out;
    int         status = -1;
};

ran run(const std::string &cmd)
{
    ran         r;
    FILE       *p = popen(cmd.c_str(), "r");
    char        buf[4096];
    size_t      n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    if (p != nullptr) {
        const int st = pclose(p);
        r.status     = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return r;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string quoted_words(const kv &req)
{
    std::string words;
    for (const auto &[k, v] : req)
        words += " '" + k + "=" + v + "'";
    return words;
}

class HostExit : public ::testing::Test {
protected:
    explicit HostExit(bool full_log = true)
    {
        e2e::world_options o;
        o.full_log = full_log;
        w_         = std::make_unique<e2e::sale_world>(o);
    }
    e2e::sale_world &w() { return *w_; }
    fs::path         home() const { return w_->root() / "home"; }
    fs::path         work() const { return home() / "Library" / "Application Support" / "Zorvane"; }
    fs::path         err() const { return w_->root() / "host.err"; }
    std::string      base(const fs::path &h) const
    {
        return std::string(ZORVANE_HOST_PROGRAM) + " --home '" + h.string() + "' --bundle '" +
               (w_->root() / "bundle").string() + "'";
    }
    ran host(const kv &req, const std::string &opts = "")
    {
        return run(base(home()) + " " + opts + quoted_words(req) + " 2>>'" + err().string() + "'");
    }

    std::unique_ptr<e2e::sale_world> w_;
};

// Every request and answer line of each run is in the log file when the
// process has ended (the lines are written by the logger's own thread and
// were cut off at exit), and nothing was reported dropped.
TEST_F(HostExit, EveryRunLeavesItsRequestAndAnswerLines)
{
    constexpr int k_runs = 20;
    for (int i = 0; i < k_runs; i++) {
        const ran r = host({{"u_action", "version"}, {"u_id", "v" + std::to_string(i)}});
        ASSERT_EQ(r.status, 0) << r.out << read_file(err());
        ASSERT_NE(r.out.find("u_errorcode=SUCCESS\n"), std::string::npos) << r.out;
    }
    const std::string log = read_file(work() / "logs" / "zorvane.log");
    EXPECT_EQ(count(log, "REQ: "), static_cast<size_t>(k_runs)) << log.substr(0, 4000);
    EXPECT_EQ(count(log, "RESP: "), static_cast<size_t>(k_runs));
    for (int i = 0; i < k_runs; i++)
        EXPECT_NE(log.find("u_id=\"v" + std::to_string(i) + "\""), std::string::npos) << i;
    EXPECT_EQ(count(log, "INIT: Startup PID"), static_cast<size_t>(k_runs));
    EXPECT_EQ(read_file(err()).find("dropped"), std::string::npos) << read_file(err());
}

using host_test::stored_send_times;

// A sale queued by the deny-list lookup is sent by an upload that starts at
// once and locks the record while it runs: the host stays until that
// upload has ended (the record is through, not left locked for the lock's
// 600 s) and says so in the answer.
TEST_F(HostExit, DenyListQueuedSaleIsSentBeforeTheProcessEnds)
{
    w().server().on("admin carddenylist", [] {
        sim::pay_server::reply r;
        r.body = "cardhash,reason\r\n";
        return r;
    }());
    // The upload's answer takes a while: the process would end under it.
    w().server().set_decider([](const std::string &b, sim::pay_server::reply *r) {
        if (e2e::body_field(b, "action") != "sale")
            return false;
        r->body = "code=AUTH\nphard_code=SUCCESS\nmsoft_code=INT_SUCCESS\nverbiage=APPROVED\nauth=Q1\nttid=77\n";
        if (!e2e::body_field(b, "icc").empty())
            r->body += "icc=8A023030\n";
        r->delay_ms = 700;
        return true;
    });
    kv sale          = w().sale("queued-1", "4.25");
    sale["u_flags"]  = "denylistqueue";
    const ran queued = host(sale);
    EXPECT_EQ(queued.status, 0) << read_file(err());
    EXPECT_NE(queued.out.find("u_queued=yes\n"), std::string::npos) << queued.out;
    EXPECT_NE(queued.out.find("code=AUTH\n"), std::string::npos) << queued.out;
    EXPECT_NE(queued.out.find("host_upload=finished\nhost_upload_answered=1\n"), std::string::npos) << queued.out;
    EXPECT_EQ(w().requests("sale", "4.25"), 1u);
    EXPECT_TRUE(stored_send_times(work() / "data" / "zorvane.db").empty());

    // A sale answered as any other is not followed by a wait.
    const ran plain = host(w().sale("plain-1", "1.00"));
    EXPECT_NE(plain.out.find("code=AUTH\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("host_upload"), std::string::npos) << plain.out;
}

// The database held by another process at start-up: start-up stops at the
// database step, each request is answered with it, and the run ends with
// the status of a failed start (1), also for configuration changes.
TEST_F(HostExit, StartUpStoppedAtTheDatabaseEndsWithStatusOne)
{
    ASSERT_EQ(host({{"u_action", "version"}}).status, 0) << read_file(err());
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open((work() / "data" / "zorvane.db").c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const ran plain = host({{"u_action", "version"}});
    const ran modify = host({{"zorvane.nodeid", "3"}}, "--modify");
    sqlite3_exec(h, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    EXPECT_NE(plain.out.find("Zorvane failed to start: database"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.status, 1) << plain.out;
    EXPECT_NE(modify.out.find("Zorvane failed to start: database"), std::string::npos) << modify.out;
    EXPECT_EQ(modify.status, 1) << modify.out;
    // Free again: the next run starts.
    EXPECT_EQ(host({{"u_action", "version"}}).status, 0) << read_file(err());
}

// Permission bits of a path; -1 when it does not exist.
int mode_of(const fs::path &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every file and folder below dir (dir itself too) with group or other
// permission bits, "path mode" each.
std::vector<std::string> open_to_others(const fs::path &dir)
{
    std::vector<std::string> out;
    auto                     check = [&](const fs::path &p) {
        const int m = mode_of(p);
        if (m >= 0 && (m & 077) != 0) {
            char text[16];
            std::snprintf(text, sizeof(text), " %04o", static_cast<unsigned>(m));
            out.push_back(p.string() + text);
        }
    };
    check(dir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink())
            check(it->path());
    }
    return out;
}

// Under a umask that lets everyone read, a fresh home gets files its owner
// alone reads, folders above the working directory included; and the files
// an earlier version left readable by all (database, its WAL and shared
// memory, the log, the folders) are made their owner's at the next start.
TEST_F(HostExit, FilesAndFoldersAreTheOwnersAlone)
{
    const fs::path fresh = w().root() / "fresh";
    fs::create_directories(fresh);
    ::chmod(fresh.c_str(), 0700);
    auto in_fresh = [&](const std::string &umask_text, const kv &req) {
        return run("sh -c \"umask " + umask_text + "; exec " + base(fresh) + quoted_words(req) + "\" 2>>'" +
                   err().string() + "'");
    };
    const ran first = in_fresh("000", w().sale("perm-1", "1.00"));
    ASSERT_NE(first.out.find("code=AUTH\n"), std::string::npos) << first.out << read_file(err());
    const fs::path fwork = fresh / "Library" / "Application Support" / "Zorvane";
    ASSERT_GE(mode_of(fwork / "data" / "zorvane.db"), 0);
    ASSERT_GE(mode_of(fwork / "logs" / "zorvane.log"), 0);
    EXPECT_EQ(open_to_others(fresh / "Library"), std::vector<std::string>{});

    // As an earlier version left them.
    std::vector<fs::path> opened;
    for (const fs::path &p : {fresh / "Library", fresh / "Library" / "Application Support", fwork, fwork / "data",
                              fwork / "logs", fwork / "device"}) {
        if (mode_of(p) >= 0 && ::chmod(p.c_str(), 0755) == 0)
            opened.push_back(p);
    }
    for (const char *name : {"data/zorvane.db", "data/zorvane.db-wal", "data/zorvane.db-shm", "logs/zorvane.log",
                             "zorvane.ini"}) {
        if (mode_of(fwork / name) >= 0 && ::chmod((fwork / name).c_str(), 0644) == 0)
            opened.push_back(fwork / name);
    }
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(fwork / "device", ec)) {
        if (::chmod(e.path().c_str(), 0644) == 0)
            opened.push_back(e.path());
    }
    ASSERT_GE(opened.size(), 10u);
    ASSERT_GE(mode_of(fwork / "data" / "zorvane.db-wal"), 0) << "the process ends without closing the database";
    const ran again = in_fresh("022", {{"u_action", "version"}});
    EXPECT_NE(again.out.find("u_errorcode=SUCCESS\n"), std::string::npos) << again.out << read_file(err());
    EXPECT_EQ(open_to_others(fresh / "Library"), std::vector<std::string>{});
    for (const auto &p : opened)
        EXPECT_EQ(mode_of(p) & 077, 0) << p;
}

} // namespace
#endif
