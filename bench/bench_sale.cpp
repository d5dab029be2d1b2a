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
//                  sale (device open and load) is left out.
//   BM_SaleLanes   sixteen lanes (a PIN pad and a host thread each) running
//                  their sales at once: sales per second of wall time and
//                  CPU per sale.
//
// Each sale ends with the approval shown for 2 s (a device delay); the
// event loops' test clock runs a hundred times faster than real time here
// (1 ms of real time moves it 100 ms), so that the sales follow each other
// as fast as the library lets them.
//
// ZV_BENCH_LANE_SALES sets the sales per lane (default 100).
#include "sim/dev_peer.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "sim/rba_sim.hpp"

#include <zorvane/zorvane.h>

#include <quarnix/io.h>

#include <quarnix/base/m_mem.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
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

// The peers' process: the payment server and the PIN pads; their ports go
// back over a pipe; they run until the process is killed.
struct peers {
    pid_t                 pid = -1;
    uint16_t              server_port = 0;
    std::vector<uint16_t> pad_ports;

    bool start(const sim::test_pki &pki)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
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
            ports += "\n";
            (void)!write(fds[1], ports.data(), ports.size());
            close(fds[1]);
            for (;;)
                pause();
        }
        close(fds[1]);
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
        return server_port != 0 && pad_ports.size() == k_lanes;
    }
    ~peers()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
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
    void wait_gone(const std::string &uid)
    {
        for (;;) {
            zv_dict_t *req = zv_dict_create();
            zv_dict_set_string(req, "u_action", "status");
            zv_dict_set_string(req, "u_id", uid.c_str());
            zv_dict_set_string(req, "username", "merchant");
            zv_dict_set_string(req, "password", "bench-pw");
            zv_dict_t *ans = zorvane_run_trans(req);
            zv_dict_destroy(req);
            const bool gone = answer_of(ans, "u_errorcode") == "UID_NOT_FOUND";
            zv_dict_destroy(ans);
            if (gone)
                return;
            // 20 ms here is 2 s of the loops' clock: the end-of-sale
            // display's time.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // One sale, waited out; true when approved. answer_cpu: the process
    // CPU from the request to its answer.
    bool sale(size_t lane, const std::string &uid, const char *amount, double *answer_cpu = nullptr)
    {
        zv_dict_t *req = zv_dict_create();
        const std::string dev = "IP:127.0.0.1:" + std::to_string(p.pad_ports[lane]);
        const std::pair<const char *, const char *> kv[] = {
            {"u_action", "txnrequest"}, {"action", "sale"},        {"amount", amount},
            {"username", "merchant"},   {"password", "bench-pw"},  {"u_id", uid.c_str()},
            {"u_device", dev.c_str()},  {"u_devicetype", "ingenico_rba"}};
        for (const auto &e : kv)
            zv_dict_set_string(req, e.first, e.second);
        const double c0  = process_cpu_us();
        zv_dict_t   *ans = zorvane_run_trans(req);
        if (answer_cpu != nullptr)
            *answer_cpu = process_cpu_us() - c0;
        zv_dict_destroy(req);
        const bool approved = answer_of(ans, "code") == "AUTH";
        zv_dict_destroy(ans);
        wait_gone(uid);
        return approved;
    }
};

// The test clock at a hundred times real time, from start-up on.
struct fast_clock {
    std::atomic<bool> stop{false};
    std::thread       th;
    fast_clock()
    {
        M_event_testclock_enable();
        th = std::thread([this] {
            while (!stop) {
                M_event_testclock_advance(100);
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

std::string next_uid() { return "b" + std::to_string(++g_uid); }

void BM_SaleCpu(benchmark::State &st)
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
        warm = w.sale(0, next_uid(), "10.00");
    if (!warm) {
        st.SkipWithError("no sale approved after the device's load");
        return;
    }
    std::vector<double> cpu, answer;
    size_t              failed = 0;
    for (auto _ : st) {
        const double c0 = process_cpu_us();
        const auto   t0 = std::chrono::steady_clock::now();
        double       a  = 0;
        failed += w.sale(0, next_uid(), "10.00", &a) ? 0 : 1;
        const double c = process_cpu_us() - c0;
        st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        cpu.push_back(c);
        answer.push_back(a);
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
}
BENCHMARK(BM_SaleCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1000);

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

} // namespace

BENCHMARK_MAIN();
