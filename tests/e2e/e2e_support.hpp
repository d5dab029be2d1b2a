// What the end-to-end sales share: a search of a scenario's working
// directory for secrets, and the report a scenario's child process writes
// for the test.
#pragma once

#include "src/app/app_sandbox.hpp"
#include "support/secret_search.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <quarnix/io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// Every level of the library log, for the secret searches.
constexpr const char *k_every_level =
    "CRIT|ERROR|WARN|INFO|CONN|FLOW|TRAN_DETAIL|PEL_DETAIL|TRAN_IO|PEL_IO|SQL|DEBUG|TRAN_LIFE";

// The settings of a sale through the exported calls: the payment server on
// the loopback port with full verification, every level of the library log
// and the device logs in files, plain receipts.
inline std::string every_level_ini(uint16_t server_port)
{
    return "[payment_server]\nhost=127.0.0.1\nport=" + std::to_string(server_port) +
           "\nssl_cert_validate=full\n\n[logging]\nsystem=file\nlevel=" + k_every_level +
           "\ndevice=file\n\n[rcpt]\nenable=yes\ntype=plain\n";
}

// Every file below dir, with its bytes.
inline std::vector<std::pair<std::string, std::string>> files_below(const fs::path &dir)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code                                  ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec))
            out.emplace_back(it->path().string(), read_file(it->path()));
    }
    return out;
}

// "file: secret [forms]" for each of the secrets found in a file below dir,
// in any form a log or dump could give it (tests/support/secret_search.hpp).
inline std::vector<std::string> leaks(const fs::path &dir, const std::vector<std::string> &secrets)
{
    return secret_search::leaks_below(dir, secrets);
}

// What a scenario's child reports to the test: the last answer's fields,
// the sale requests the server received, and the secrets found.
struct report {
    kv                       answer;
    kv                       retry; // the answer to the retried request
    size_t                   sales = 0;
    std::vector<std::string> leaks;
    size_t                   files = 0;
};

inline void write_report(const std::string &path, const report &r)
{
    std::ofstream f(path, std::ios::trunc);
    f << "sales\t" << r.sales << "\nfiles\t" << r.files << "\n";
    for (const auto &p : r.answer) {
        std::string v = p.second;
        std::replace(v.begin(), v.end(), '\n', ' ');
        f << "a\t" << p.first << "\t" << v << "\n";
    }
    for (const auto &p : r.retry) {
        std::string v = p.second;
        std::replace(v.begin(), v.end(), '\n', ' ');
        f << "r\t" << p.first << "\t" << v << "\n";
    }
    for (const auto &l : r.leaks)
        f << "leak\t" << l << "\n";
}

inline report read_report(const std::string &path)
{
    report        r;
    std::ifstream f(path);
    std::string   line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string        kind, k, v;
        std::getline(in, kind, '\t');
        std::getline(in, k, '\t');
        std::getline(in, v);
        if (kind == "sales")
            r.sales = std::stoul(k);
        else if (kind == "files")
            r.files = std::stoul(k);
        else if (kind == "a")
            r.answer[k] = v;
        else if (kind == "r")
            r.retry[k] = v;
        else if (kind == "leak")
            r.leaks.push_back(k);
    }
    return r;
}

// The account the plain receipt blocks of an answer (u_rcpt_*) print on
// their "CARD:" line, "<none>" without one.
inline std::string receipt_card_line(const kv &answer)
{
    for (const auto &p : answer) {
        if (p.first.rfind("u_rcpt_", 0) != 0)
            continue;
        const size_t at = p.second.find("CARD:");
        if (at == std::string::npos)
            continue;
        std::string line = p.second.substr(at + 5, p.second.find('\n', at) - at - 5);
        const size_t b   = line.find_first_not_of(' ');
        return b == std::string::npos ? "" : line.substr(b, line.find_last_not_of(" \r") - b + 1);
    }
    return "<none>";
}

// ZV_E2E_KEEP=DIR keeps a scenario's working directory (logs, database,
// device logs) under DIR/<name>, blanks made '_', for a look after the run.
inline void keep_workdir(const fs::path &root, std::string name)
{
    const char *keep = std::getenv("ZV_E2E_KEEP");
    if (keep == nullptr || *keep == '\0')
        return;
    std::replace(name.begin(), name.end(), ' ', '_');
    std::error_code ec;
    fs::copy(root, fs::path(keep) / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
}

// The event loops' test clock for a scenario (enabled here, so made before
// start-up): it moves step_ms at a time while the terminal is quiet (seen(),
// the count of what it took, unchanged for quiet_ms of real time, and
// nothing on its way: busy() false), so that no answer is overtaken by its
// own time-out however late a thread is woken. It stands still while
// hold(); while free_run(), when a terminal is polled without pause, it
// moves free_ms for each new thing the terminal takes.
// busy: true while bytes are on their way between the library and the
// simulated peers (sent and not yet read by the other side) or a peer is
// answering.
class quiet_clock {
public:
    quiet_clock(std::function<size_t()> seen, std::function<bool()> busy, std::function<bool()> hold = nullptr,
                std::function<bool()> free_run = nullptr, uint64_t step_ms = 20, uint64_t free_ms = 200,
                int quiet_ms = 3)
        : step_(step_ms)
    {
        M_event_testclock_enable();
        th_ = std::thread([=, this] {
            size_t last      = 0;
            size_t last_free = 0;
            auto   since     = std::chrono::steady_clock::now();
            while (!stop_) {
                const size_t n   = seen();
                const bool   b   = busy();
                const auto   now = std::chrono::steady_clock::now();
                if (hold && hold()) {
                    // standing still
                } else if (n != last_free && free_run && free_run()) {
                    // Polled without pause, something is nearly always on
                    // its way: the clock moves free_ms for each request the
                    // terminal takes, so it stands while either side is late.
                    last_free = last = n;
                    since            = now;
                    M_event_testclock_advance(free_ms);
                } else if (n != last || b) {
                    last  = n;
                    since = now;
                } else if (now - since >= std::chrono::milliseconds(quiet_ms)) {
                    M_event_testclock_advance(step_.load());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~quiet_clock()
    {
        stop_ = true;
        th_.join();
    }
    quiet_clock(const quiet_clock &)            = delete;
    quiet_clock &operator=(const quiet_clock &) = delete;
    void set_step(uint64_t ms) { step_ = ms; }

private:
    std::atomic<uint64_t> step_;
    std::atomic<bool>     stop_{false};
    std::thread           th_;
};

// A fixture with a scratch directory of its own (the children's reports),
// removed after the test.
template <class Base = ::testing::Test>
class scratch_test : public Base {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zv_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

} // namespace e2e
