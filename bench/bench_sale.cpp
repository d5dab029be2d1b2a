// Whole sales through the exported calls (zorvane_initialize,
// zorvane_run_trans) against the simulated RBA PIN pads and the simulated
// payment server over TLS, both answering at once. The peers run in a
// process of their own, so the process CPU time measured here is the
// library's own (its caller's thread, its loops, its logging, its database)
// with nothing of the peers in it.
//
//   BM_SaleCpu     CPU time per chip sale with PIN, one after the other on
//                  one lane (p50 and p99 as counters, microseconds): "answer"
//                  from the request to its answer; "sale" until the sale is
//                  gone (the end-of-sale display and card removal included,
//                  and the host's status calls that wait for them). The first
//                  sale (device open and load) is left out. idle_us_per_ms
//                  is the process CPU per ms of real time with no sale (the
//                  test clock's steps waking the loops); sale_net_* is each
//                  sale's CPU less that idle rate times its wall time.
//   BM_SaleLanes   sixteen lanes (a PIN pad and a host thread each) running
//                  their sales at once: sales per second of wall time and
//                  CPU per sale.
//   BM_UppSaleCpu  as BM_SaleCpu, on a UPP PIN pad with a printer, 12.34
//                  with the self-service loop's card.
//   BM_StandalonePassCpu
//                  CPU time per pass of the self-service loop on a second
//                  such pad (same card, same server): from one showing of
//                  its menu to the next (PURCHASE, the amount typed, the
//                  sale, both receipts printed, the menu again); p50/p99
//                  and, when BM_UppSaleCpu ran before it, the pass's CPU
//                  beyond that sale (beyond_p50_us = pass p50 - net p50,
//                  net being the sale until gone less the host's status
//                  calls that wait for it, which a loop does not make).
//
// Each sale ends with the approval shown for 2 s (a device delay); the
// event loops' test clock runs a hundred times faster than real time here
// (1 ms of real time moves it 100 ms), so that the sales follow each other
// as fast as the library lets them.
//
// ZV_BENCH_SALES sets the sales of the sequential runs (default 1000),
// ZV_BENCH_CLOCK_SPEED the test clock's ms per real ms (default 100; 1 runs
// the sales on the real clock's pace),
// ZV_BENCH_LANE_SALES the sales per lane (default 100); ZV_BENCH_SA_CARD
// the card of the UPP pads ("swipe", the default, or "pin").
#include "sim/dev_peer.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "sim/rba_sim.hpp"

#include <zorvane/zorvane.h>

#include <quarnix/io.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_time.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t k_lanes = 16;

double cpu_us(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Seconds added to the library's clock (M_time, see __wrap_M_time below).
std::atomic<int64_t> g_time_offset{0};

// The CPU time the bench's own clock thread has used (microseconds).
std::atomic<double> g_clock_cpu{0};

// The process CPU time less the bench's clock thread: the library's own
// (and the host calls'), the peers being in a process of their own.
double process_cpu_us() { return cpu_us(CLOCK_PROCESS_CPUTIME_ID) - g_clock_cpu.load(); }

void write_text(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string read_text(const fs::path &p)
{
    std::ifstream      f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The floor program's pad (in the peers' process): every message is
// k_floor_msg bytes; its first byte says how many answers of that size the
// pad writes back, each in a write of its own.
constexpr size_t k_floor_msg = 48;

uint16_t floor_pad_listen()
{
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len     = sizeof(a);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(lfd, 16) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    std::thread([lfd] {
        for (;;) {
            const int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0)
                continue;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::thread([fd] {
                char msg[k_floor_msg];
                for (;;) {
                    if (recv(fd, msg, sizeof(msg), MSG_WAITALL) != static_cast<ssize_t>(sizeof(msg)))
                        break;
                    for (int i = 0; i < msg[0]; i++)
                        (void)!write(fd, msg, sizeof(msg));
                }
                close(fd);
            }).detach();
        }
    }).detach();
    return ntohs(a.sin_port);
}

// The peers' process: the payment server and the PIN pads; their ports go
// back over a pipe; they run until the process is killed.
struct peers {
    pid_t                 pid = -1;
    uint16_t              server_port = 0;
    std::vector<uint16_t> pad_ports;
    uint16_t              upp_sale_port = 0; // a UPP pad for host sales
    uint16_t              upp_loop_port = 0; // a UPP pad for the self-service loop
    int                   menus_fd      = -1; // a byte for each list the loop's pad shows
    uint16_t              floor_pad_port = 0; // the floor program's pad

    bool start(const sim::test_pki &pki)
    {
        int fds[2];
        int lists[2];
        if (pipe(fds) != 0)
            return false;
        if (pipe(lists) != 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        const char       *card_env = std::getenv("ZV_BENCH_SA_CARD");
        const std::string card     = card_env != nullptr && *card_env != '\0' ? card_env : "swipe";
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            close(lists[0]);
            sim::pay_server server(pki.cert_file, pki.key_file);
            sim::apply_pay_outcome(server, "approve");
            std::vector<std::unique_ptr<sim::rba_terminal>> pads;
            std::string                                     ports = std::to_string(server.port());
            for (size_t i = 0; i < k_lanes; i++) {
                auto link = sim::link_tcp();
                ports += " " + std::to_string(link->port());
                pads.push_back(
                    std::make_unique<sim::rba_terminal>(std::move(link), sim::rba_profile::make_rba("iSC250", 230004)));
                pads.back()->set_step_delay(0);
                pads.back()->set_card("pin", true);
                pads.back()->start();
            }
            // The UPP pads with a printer: the cardholder always picks the
            // first entry (PURCHASE, then MERCHANT/CUSTOMER); the amount
            // prompt answers 12.34 by itself.
            std::unique_ptr<sim::rba_terminal> upp[2];
            for (auto &u : upp) {
                auto link = sim::link_tcp();
                ports += " " + std::to_string(link->port());
                u = std::make_unique<sim::rba_terminal>(std::move(link), sim::rba_profile::make_upp("M5000", 111805));
                u->set_step_delay(0);
                u->set_card(card, true);
                for (int i = 0; i < 5000; i++)
                    u->set_answer(35, "01");
                u->start();
            }
            ports += " " + std::to_string(floor_pad_listen());
            ports += "\n";
            (void)!write(fds[1], ports.data(), ports.size());
            close(fds[1]);
            // Tells the bench of every list the loop's pad is asked to show.
            for (size_t told = 0;;) {
                const size_t n = upp[1]->messages(35).size();
                for (; told < n; told++)
                    (void)!write(lists[1], "L", 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        close(fds[1]);
        close(lists[1]);
        menus_fd = lists[0];
        std::string text;
        char        buf[256];
        ssize_t     n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        std::istringstream in(text);
        in >> server_port;
        for (uint16_t p; in >> p;)
            pad_ports.push_back(p);
        if (pad_ports.size() != k_lanes + 3)
            return false;
        floor_pad_port = pad_ports.back();
        pad_ports.pop_back();
        upp_loop_port = pad_ports.back();
        pad_ports.pop_back();
        upp_sale_port = pad_ports.back();
        pad_ports.pop_back();
        return server_port != 0;
    }
    // Waits for the loop's pad to have been shown count lists in all
    // (false after a minute of real time).
    bool wait_lists(size_t count)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lists_seen < count) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            pollfd pf{menus_fd, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0)
                continue;
            char    buf[64];
            ssize_t n = read(menus_fd, buf, sizeof(buf));
            if (n <= 0)
                return false;
            lists_seen += static_cast<size_t>(n);
        }
        return true;
    }
    size_t lists_seen = 0;
    ~peers()
    {
        if (menus_fd >= 0)
            close(menus_fd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// What the floor program needs of the world.
struct world_paths {
    uint16_t    pad_port;
    uint16_t    server_port;
    std::string ca_file;
    std::string dir;
};

// The library started once for the process, on a working directory of its
// own (removed at exit).
struct world {
    sim::test_pki pki{"127.0.0.1"};
    peers         p;
    fs::path      root;
    bool          ok = false;

    world()
    {
        if (!p.start(pki))
            return;
        char tmpl[] = "/tmp/zv_bench_sale_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        root = tmpl;
        std::ostringstream ini;
        ini << "[payment_server]\nhost=127.0.0.1\nport=" << p.server_port
            << "\nssl_cert_validate=full\n\n[logging]\nsystem=file\nlevel=CRIT|ERROR|WARN|INFO\ndevice=file\n\n"
               "[rcpt]\nenable=yes\ntype=plain\n";
        write_text(root / "bundle" / "Zorvane" / "zorvane.ini", ini.str());
        write_text(root / "bundle" / "Zorvane" / "caroots" / "ca.pem", read_text(pki.ca_file));
        fs::create_directories(root / "home");
        setenv("HOME", (root / "home").c_str(), 1);
        zorvane_set_bundle_dir((root / "bundle").c_str());
        ok = zorvane_initialize();
    }
    ~world()
    {
        std::error_code ec;
        if (!root.empty())
            fs::remove_all(root, ec);
    }

    static std::string answer_of(zv_dict_t *ans, const char *key)
    {
        std::string out;
        for (size_t i = 0; ans != nullptr && i < zv_dict_len(ans); i++) {
            if (std::string(zv_dict_key_at(ans, i)) == key) {
                char *v = zv_dict_text_at(ans, i);
                out     = v != nullptr ? v : "";
                M_free(v);
            }
        }
        return out;
    }

    // Asks the sale's status until it is gone (its clean-up over, the
    // device free for the lane's next sale), as a host does.
    // status_cpu: the CPU time the host's thread spent in those calls.
    void wait_gone(const std::string &uid, double *status_cpu = nullptr)
    {
        for (;;) {
            const double c0  = cpu_us(CLOCK_THREAD_CPUTIME_ID);
            zv_dict_t   *req = zv_dict_create();
            zv_dict_set_string(req, "u_action", "status");
            zv_dict_set_string(req, "u_id", uid.c_str());
            zv_dict_set_string(req, "username", "merchant");
            zv_dict_set_string(req, "password", "bench-pw");
            zv_dict_t *ans = zorvane_run_trans(req);
            zv_dict_destroy(req);
            const bool gone = answer_of(ans, "u_errorcode") == "UID_NOT_FOUND";
            zv_dict_destroy(ans);
            if (status_cpu != nullptr)
                *status_cpu += cpu_us(CLOCK_THREAD_CPUTIME_ID) - c0;
            if (gone)
                return;
            // 20 ms here is 2 s of the loops' clock: the end-of-sale
            // display's time.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // One sale, waited out; true when approved. answer_cpu: the process
    // CPU from the request to its answer.
    bool sale(size_t lane, const std::string &uid, const char *amount, double *answer_cpu = nullptr,
              const char *flags = nullptr)
    {
        return sale_on(p.pad_ports[lane], "ingenico_rba", uid, amount, answer_cpu, nullptr, flags);
    }
    bool sale_on(uint16_t port, const char *type, const std::string &uid, const char *amount,
                 double *answer_cpu = nullptr, double *status_cpu = nullptr, const char *flags = nullptr)
    {
        zv_dict_t *req = zv_dict_create();
        const std::string dev = "IP:127.0.0.1:" + std::to_string(port);
        const std::pair<const char *, const char *> kv[] = {
            {"u_action", "txnrequest"}, {"action", "sale"},        {"amount", amount},
            {"username", "merchant"},   {"password", "bench-pw"},  {"u_id", uid.c_str()},
            {"u_device", dev.c_str()},  {"u_devicetype", type}};
        for (const auto &e : kv)
            zv_dict_set_string(req, e.first, e.second);
        if (flags != nullptr)
            zv_dict_set_string(req, "u_flags", flags);
        g_time_offset += 1;
        const double c0  = process_cpu_us();
        zv_dict_t   *ans = zorvane_run_trans(req);
        g_time_offset += 2; // the end-of-sale display
        if (answer_cpu != nullptr)
            *answer_cpu = process_cpu_us() - c0;
        zv_dict_destroy(req);
        const bool approved = answer_of(ans, "code") == "AUTH";
        zv_dict_destroy(ans);
        wait_gone(uid, status_cpu);
        return approved;
    }
};

// The library's clock (M_time) moves a second further when a sale starts
// and two more when it is answered (the end-of-sale display), as it does
// through a real sale, while the sales here follow each other in
// milliseconds: each sale stamps the rows it keeps (the user's last visit,
// the pad's last opening, ...) with a second of its own, so that their
// commits write as a real sale's do instead of finding the rows unchanged.
// Within a sale the clock runs at the real pace.

extern "C" M_time_t __real_M_time(void);
extern "C" M_time_t __wrap_M_time(void)
{
    return __real_M_time() + g_time_offset.load();
}

// The test clock at a hundred times real time, from start-up on.
struct fast_clock {
    std::atomic<bool> stop{false};
    std::thread       th;
    fast_clock()
    {
        M_event_testclock_enable();
        th = std::thread([this] {
            const char    *e     = std::getenv("ZV_BENCH_CLOCK_SPEED");
            const uint64_t speed = e != nullptr && std::atol(e) > 0 ? static_cast<uint64_t>(std::atol(e)) : 100;
            while (!stop) {
                M_event_testclock_advance(speed);
                g_clock_cpu = cpu_us(CLOCK_THREAD_CPUTIME_ID);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~fast_clock()
    {
        stop = true;
        th.join();
    }
};

world &the_world()
{
    static fast_clock clock;
    static world      w;
    return w;
}

std::atomic<unsigned> g_uid{0};

// Sales of BM_SaleFloor, BM_SaleCpu and BM_SaleCpuPersistentDevice:
// ZV_BENCH_SALES, default 1000.
int64_t sales_per_run()
{
    const char *e = std::getenv("ZV_BENCH_SALES");
    return e != nullptr && std::atol(e) > 0 ? std::atol(e) : 1000;
}

// ---- the floor: a sale's unavoidable work with OpenSSL, SQLite and sockets alone

// What a chip sale with PIN does on the wire and on disk (counted on the
// library's sale): a new TCP connection to the pad with 36 sends and 40
// reads; 3 request/answer exchanges on the kept TLS connection to the
// payment server; 35 statements in 10 transactions, 4 of them writing, on a
// WAL database with synchronous=FULL.
constexpr int k_floor_sends  = 36;
constexpr int k_floor_reads  = 40;
constexpr int k_floor_tls    = 3;
struct floor_txn {
    int  selects;
    bool writes; // one UPDATE of a changing value, after the selects
};
constexpr floor_txn k_floor_txns[] = {{2, true}, {3, false}, {2, false}, {3, true}, {4, true},
                                      {4, false}, {2, true},  {3, false}, {3, false}, {5, false}};
static_assert([] {
    int n = 0;
    for (const auto &t : k_floor_txns)
        n += t.selects + (t.writes ? 1 : 0);
    return n;
}() == 35);

class floor_program {
  public:
    ~floor_program()
    {
        for (auto *st : sel_)
            sqlite3_finalize(st);
        sqlite3_finalize(upd_);
        for (auto *st : {begin_, begin_w_, commit_})
            sqlite3_finalize(st);
        sqlite3_close(db_);
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (tls_fd_ >= 0)
            close(tls_fd_);
        SSL_CTX_free(ctx_);
    }

    // The kept TLS connection and the database (not part of a sale).
    bool start(const world_paths &w)
    {
        pad_port_ = w.pad_port;
        ctx_      = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr || SSL_CTX_load_verify_locations(ctx_, w.ca_file.c_str(), nullptr) != 1)
            return false;
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        tls_fd_ = dial(w.server_port);
        ssl_    = tls_fd_ >= 0 ? SSL_new(ctx_) : nullptr;
        if (ssl_ == nullptr || SSL_set1_host(ssl_, "127.0.0.1") != 1 || SSL_set_fd(ssl_, tls_fd_) != 1 ||
            SSL_connect(ssl_) != 1)
            return false;
        if (sqlite3_open((w.dir + "/floor.db").c_str(), &db_) != SQLITE_OK)
            return false;
        const char *setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                            "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, name TEXT, val TEXT, ts BIGINT);";
        if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 1; i <= 64; i++) {
            char q[160];
            std::snprintf(q, sizeof(q), "INSERT OR REPLACE INTO t VALUES (%d, 'row%d', '%064d', 0)", i, i, i);
            sqlite3_exec(db_, q, nullptr, nullptr, nullptr);
        }
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        for (auto *&st : sel_) {
            if (sqlite3_prepare_v3(db_, "SELECT name, val, ts FROM t WHERE id = ?", -1, SQLITE_PREPARE_PERSISTENT,
                                   &st, nullptr) != SQLITE_OK)
                return false;
        }
        return sqlite3_prepare_v3(db_, "UPDATE t SET ts = ? WHERE id = ?", -1, SQLITE_PREPARE_PERSISTENT, &upd_,
                                  nullptr) == SQLITE_OK &&
               sqlite3_prepare_v3(db_, "BEGIN", -1, SQLITE_PREPARE_PERSISTENT, &begin_, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v3(db_, "BEGIN IMMEDIATE", -1, SQLITE_PREPARE_PERSISTENT, &begin_w_, nullptr) ==
                   SQLITE_OK &&
               sqlite3_prepare_v3(db_, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit_, nullptr) == SQLITE_OK;
    }

    // One sale; part_us gets the CPU of the pad, the server and the
    // database parts.
    bool sale(double part_us[3])
    {
        sale_no_++;
        const double c0 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        bool         ok = pad();
        const double c1 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        ok              = ok && server();
        const double c2 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        ok              = ok && database();
        const double c3 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        part_us[0]      = c1 - c0;
        part_us[1]      = c2 - c1;
        part_us[2]      = c3 - c2;
        return ok;
    }

  private:
    static int dial(uint16_t port)
    {
        const int   fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_port        = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one     = 1;
        if (fd < 0)
            return -1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    bool pad()
    {
        const int fd = dial(pad_port_);
        if (fd < 0)
            return false;
        bool ok = true;
        char msg[k_floor_msg];
        std::memset(msg, 'M', sizeof(msg));
        for (int i = 0; i < k_floor_sends && ok; i++) {
            msg[0]              = i < k_floor_reads - k_floor_sends ? 2 : 1;
            const int answers   = msg[0];
            ok = write(fd, msg, sizeof(msg)) == static_cast<ssize_t>(sizeof(msg));
            for (int r = 0; r < answers && ok; r++)
                ok = recv(fd, msg, sizeof(msg), MSG_WAITALL) == static_cast<ssize_t>(sizeof(msg));
        }
        close(fd);
        return ok;
    }

    bool server()
    {
        static const char *const bodies[k_floor_tls] = {
            "action=chkpwd\nusername=merchant\npassword=bench-pw\ntimeout=30\nu_groupid=1234567890\nu_version=1",
            "action=sale\namount=10.00\nusername=merchant\npassword=bench-pw\ntimeout=30\ndevicetype=ingenico_rba\n"
            "devicemodel=iSC250\ndeviceserial=12345678\nicc=9F02060000000010009F03060000000000009F1A0208405F2A0208409A03"
            "2501019C01009F3704A1B2C3D48407A00000000310105F3401019F2608AABBCCDDEEFF00119F2701809F100706010A03A000009F360"
            "200019F330360F0C89F34031E03009F3501229F090200969F1E0831323334353637389F410400000001\ne_trackdata=\"A1B2C3D4"
            "E5F6A7B8C9D0E1F2A3B4C5D6E7F8A9B0C1D2E3F4A5B6C7D8E9F0A1B2C3D4E5F6A7B8\"\nksn=FFFF9876543210E00001\n"
            "u_groupid=1234567890\nu_version=1",
            "action=emvcomplete\nttid=1001\nusername=merchant\npassword=bench-pw\ntimeout=30\nicc=9F2608AABBCCDDEEFF0011"
            "9F2701409F100706010A03600000\nu_groupid=1234567890\nu_version=1"};
        for (int i = 0; i < k_floor_tls; i++) {
            char head[32];
            const int hl = std::snprintf(head, sizeof(head), "\x02%llu\x1c", static_cast<unsigned long long>(++tid_));
            std::string frame(head, static_cast<size_t>(hl));
            frame += bodies[i];
            frame += '\x03';
            if (SSL_write(ssl_, frame.data(), static_cast<int>(frame.size())) != static_cast<int>(frame.size()))
                return false;
            char buf[4096];
            for (bool done = false; !done;) {
                const int n = SSL_read(ssl_, buf, sizeof(buf));
                if (n <= 0)
                    return false;
                done = std::memchr(buf, 0x03, static_cast<size_t>(n)) != nullptr;
            }
        }
        return true;
    }

    bool step(sqlite3_stmt *st, int want)
    {
        const int rc = sqlite3_step(st);
        sqlite3_reset(st);
        return rc == want;
    }

    bool database()
    {
        int row = 0;
        for (const auto &t : k_floor_txns) {
            if (!step(t.writes ? begin_w_ : begin_, SQLITE_DONE))
                return false;
            for (int i = 0; i < t.selects; i++) {
                sqlite3_stmt *st = sel_[static_cast<size_t>(i)];
                sqlite3_bind_int(st, 1, 1 + row++ % 64);
                if (!step(st, SQLITE_ROW))
                    return false;
            }
            if (t.writes) {
                sqlite3_bind_int64(upd_, 1, static_cast<sqlite3_int64>(sale_no_));
                sqlite3_bind_int(upd_, 2, 1 + row++ % 64);
                if (!step(upd_, SQLITE_DONE))
                    return false;
            }
            if (!step(commit_, SQLITE_DONE))
                return false;
        }
        return true;
    }

    uint16_t      pad_port_ = 0;
    SSL_CTX      *ctx_      = nullptr;
    SSL          *ssl_      = nullptr;
    int           tls_fd_   = -1;
    sqlite3      *db_       = nullptr;
    sqlite3_stmt *sel_[5]   = {};
    sqlite3_stmt *upd_      = nullptr;
    sqlite3_stmt *begin_    = nullptr;
    sqlite3_stmt *begin_w_  = nullptr;
    sqlite3_stmt *commit_   = nullptr;
    uint64_t      sale_no_  = 0;
    uint64_t      tid_      = 0;
};

// The floor's CPU per sale (p50, microseconds), for floor/ours; 0 until
// BM_SaleFloor has run.
double g_floor_p50 = 0;

double pct(std::vector<double> v, size_t p);

void BM_SaleFloor(benchmark::State &st)
{
    world &w = the_world();
    if (!w.ok) {
        st.SkipWithError("start-up failed");
        return;
    }
    floor_program f;
    if (!f.start(world_paths{w.p.floor_pad_port, w.p.server_port, w.pki.ca_file, w.root.string()})) {
        st.SkipWithError("the floor program could not start");
        return;
    }
    // The floor program is this thread alone (the library's loops, idle
    // meanwhile, are not part of it).
    std::vector<double> cpu, parts[3];
    size_t              failed = 0;
    for (auto _ : st) {
        const double c0 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        const auto   t0 = std::chrono::steady_clock::now();
        double       part[3];
        failed += f.sale(part) ? 0 : 1;
        cpu.push_back(cpu_us(CLOCK_THREAD_CPUTIME_ID) - c0);
        for (size_t i = 0; i < 3; i++)
            parts[i].push_back(part[i]);
        st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    g_floor_p50                 = pct(cpu, 50);
    st.counters["floor_p50_us"] = g_floor_p50;
    st.counters["floor_p99_us"] = pct(cpu, 99);
    st.counters["pad_p50_us"]   = pct(parts[0], 50);
    st.counters["tls_p50_us"]   = pct(parts[1], 50);
    st.counters["db_p50_us"]    = pct(parts[2], 50);
    st.counters["failed"]       = static_cast<double>(failed);
}

std::string next_uid() { return "b" + std::to_string(++g_uid); }

// flags: the sale's u_flags (PERSISTDEVICE keeps the pad open between sales,
// as a host that owns its lane may ask).
void sale_cpu(benchmark::State &st, const char *flags)
{
    world &w = the_world();
    if (!w.ok) {
        st.SkipWithError("start-up failed");
        return;
    }
    // The first sale opens and loads the device (the load reboots it: a
    // sale may meet the reboot and be tried again).
    bool warm = false;
    for (int i = 0; i < 3 && !warm; i++)
        warm = w.sale(0, next_uid(), "10.00", nullptr, flags);
    if (!warm) {
        st.SkipWithError("no sale approved after the device's load");
        return;
    }
    // What the library spends with no sale at all while the test clock runs
    // (each step of the clock wakes every loop): CPU per ms of real time.
    const double idle_c0 = process_cpu_us();
    const auto   idle_t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_per_us = (process_cpu_us() - idle_c0) /
                               std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - idle_t0).count();
    std::vector<double> cpu, answer, net;
    size_t              failed = 0;
    for (auto _ : st) {
        const double c0 = process_cpu_us();
        const auto   t0 = std::chrono::steady_clock::now();
        double       a  = 0;
        failed += w.sale(0, next_uid(), "10.00", &a, flags) ? 0 : 1;
        const double c    = process_cpu_us() - c0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        st.SetIterationTime(wall);
        cpu.push_back(c);
        answer.push_back(a);
        net.push_back(c - idle_per_us * wall * 1e6);
    }
    auto pct = [](std::vector<double> &v, size_t p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, v.size() * p / 100)];
    };
    st.counters["answer_p50_us"] = pct(answer, 50);
    st.counters["answer_p99_us"] = pct(answer, 99);
    st.counters["sale_p50_us"]   = pct(cpu, 50);
    st.counters["sale_p99_us"]   = pct(cpu, 99);
    st.counters["failed"]        = static_cast<double>(failed);
    // The sale less the idle cost of its wall time (the clock's wake-ups).
    st.counters["idle_us_per_ms"]  = idle_per_us * 1000;
    st.counters["sale_net_p50_us"] = pct(net, 50);
    st.counters["sale_net_p99_us"] = pct(net, 99);
    // The floor program's CPU per sale over the library's (both p50).
    if (g_floor_p50 > 0)
        st.counters["floor_over_ours"] = g_floor_p50 / pct(cpu, 50);
}
BENCHMARK(BM_SaleFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(sales_per_run());
void BM_SaleCpu(benchmark::State &st) { sale_cpu(st, nullptr); }
BENCHMARK(BM_SaleCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(sales_per_run());
void BM_SaleCpuPersistentDevice(benchmark::State &st) { sale_cpu(st, "PERSISTDEVICE"); }
BENCHMARK(BM_SaleCpuPersistentDevice)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(sales_per_run());

void BM_SaleLanes(benchmark::State &st)
{
    world &w = the_world();
    if (!w.ok) {
        st.SkipWithError("start-up failed");
        return;
    }
    const char  *e   = std::getenv("ZV_BENCH_LANE_SALES");
    const size_t per = e != nullptr && std::atol(e) > 0 ? static_cast<size_t>(std::atol(e)) : 100;
    // Every lane's device opened and loaded first.
    for (size_t l = 0; l < k_lanes; l++) {
        for (int i = 0; i < 3 && !w.sale(l, next_uid(), "10.00"); i++) {
        }
    }
    std::atomic<size_t> approved{0};
    double              secs = 0, cpu = 0;
    for (auto _ : st) {
        const double             c0 = process_cpu_us();
        const auto               t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> hosts;
        for (size_t l = 0; l < k_lanes; l++) {
            hosts.emplace_back([&, l] {
                for (size_t i = 0; i < per; i++)
                    approved += w.sale(l, next_uid(), "10.00") ? 1 : 0;
            });
        }
        for (auto &t : hosts)
            t.join();
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu  = process_cpu_us() - c0;
        st.SetIterationTime(secs);
    }
    st.counters["sales"]        = static_cast<double>(k_lanes * per);
    st.counters["approved"]     = static_cast<double>(approved.load());
    st.counters["sales_per_s"]  = static_cast<double>(k_lanes * per) / secs;
    st.counters["cpu_per_sale_us"] = cpu / static_cast<double>(k_lanes * per);
}
BENCHMARK(BM_SaleLanes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

double pct(std::vector<double> v, size_t p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

// The plain sale's CPU p50 of BM_UppSaleCpu until it is gone, less the
// host's status calls that wait for that (net_p50_us), for the pass's
// difference; 0 when it has not run.
double g_upp_sale_p50 = 0;

void BM_UppSaleCpu(benchmark::State &st)
{
    world &w = the_world();
    if (!w.ok) {
        st.SkipWithError("start-up failed");
        return;
    }
    bool warm = false;
    for (int i = 0; i < 3 && !warm; i++)
        warm = w.sale_on(w.p.upp_sale_port, "ingenico_upp", next_uid(), "12.34");
    if (!warm) {
        st.SkipWithError("no sale approved after the device's load");
        return;
    }
    std::vector<double> cpu, answer, net;
    size_t              failed = 0;
    for (auto _ : st) {
        const double c0 = process_cpu_us();
        const auto   t0 = std::chrono::steady_clock::now();
        double       a = 0, polls = 0;
        failed += w.sale_on(w.p.upp_sale_port, "ingenico_upp", next_uid(), "12.34", &a, &polls) ? 0 : 1;
        cpu.push_back(process_cpu_us() - c0);
        net.push_back(cpu.back() - polls);
        answer.push_back(a);
        st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    g_upp_sale_p50               = pct(net, 50);
    st.counters["net_p50_us"]    = pct(net, 50);
    st.counters["net_p99_us"]    = pct(net, 99);
    st.counters["answer_p50_us"] = pct(answer, 50);
    st.counters["answer_p99_us"] = pct(answer, 99);
    st.counters["sale_p50_us"]   = pct(cpu, 50);
    st.counters["sale_p99_us"]   = pct(cpu, 99);
    st.counters["failed"]        = static_cast<double>(failed);
}
BENCHMARK(BM_UppSaleCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// The self-service loop runs until the process ends (its pad then goes
// away); it is started once.
void BM_StandalonePassCpu(benchmark::State &st)
{
    world &w = the_world();
    if (!w.ok) {
        st.SkipWithError("start-up failed");
        return;
    }
    static bool started = false;
    if (!started) {
        zv_dict_t *req = zv_dict_create();
        const std::string dev = "IP:127.0.0.1:" + std::to_string(w.p.upp_loop_port);
        const std::pair<const char *, const char *> kv[] = {{"u_action", "standalone"},
                                                            {"username", "merchant"},
                                                            {"password", "bench-pw"},
                                                            {"u_device", dev.c_str()},
                                                            {"u_devicetype", "ingenico_upp"}};
        for (const auto &e : kv)
            zv_dict_set_string(req, e.first, e.second);
        zv_dict_t *ans = zorvane_run_trans(req);
        zv_dict_destroy(req);
        started = world::answer_of(ans, "u_errorcode") == "SUCCESS";
        zv_dict_destroy(ans);
        // The menu, then one pass (its receipt menu and the menu again)
        // before measuring.
        if (!started || !w.p.wait_lists(3)) {
            started = false;
            st.SkipWithError("the loop did not start or made no pass");
            return;
        }
    }
    // Each pass shows two lists: the receipt menu and the menu again.
    std::vector<double> cpu;
    for (auto _ : st) {
        const size_t at = w.p.lists_seen;
        const double c0 = process_cpu_us();
        const auto   t0 = std::chrono::steady_clock::now();
        if (!w.p.wait_lists(at + 2)) {
            st.SkipWithError("a pass did not come back to the menu");
            break;
        }
        cpu.push_back(process_cpu_us() - c0);
        st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (cpu.empty())
        return;
    st.counters["pass_p50_us"] = pct(cpu, 50);
    st.counters["pass_p99_us"] = pct(cpu, 99);
    if (g_upp_sale_p50 > 0)
        st.counters["beyond_p50_us"] = pct(cpu, 50) - g_upp_sale_p50;
}
BENCHMARK(BM_StandalonePassCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

} // namespace

BENCHMARK_MAIN();
