// The library's own CPU per chip sale: the transaction machine (card entry
// with EMV continuation, card type and class, authorization, result display)
// on the framework loop, against a stub-driver device and the simulated
// payment server over TLS answering at once. The peers (the device's far end,
// the payment server, the echo peer) run in a child process, so the process
// CPU time measured here is the library's own plus the caller's waits.
//
//   BM_ChipSaleCpu   CPU per sale, from the transaction's creation to its
//                    release, over 10,000 sales (p50 and p99 as counters,
//                    microseconds); hops_per_sale is the number of runner
//                    hops a sale takes.
//   BM_BareHops      a bare program doing what a sale cannot avoid: the
//                    same number of hops through the same loop (each a task
//                    queued from the one before) and one frame exchange over
//                    loopback TCP with the echo peer, the caller waiting for
//                    the end as the sale's caller does.
//   BM_TxnMachineBuild  the part of a sale's CPU spent building the
//                    transaction machine tree and releasing it again.
//
// ZV_BENCH_SALES sets the sales (and bare rounds) per run (default 10000).
#include "devices/lib/support_life.hpp"
#include "flowstub/flowstub.hpp"
#include "sim/dev_peer.hpp"
#include "sim/pay_server.hpp"
#include "src/comm_pellorn_int.hpp"
#include "src/flow/txn/flow_txn_int.hpp"
#include "src/u_devices_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"
#include "support/dev_stub.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_txn.h>
#include <zorvane/validator.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/io/m_event.h>

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads the CPU time of all threads of this process together, so the loop thread's work on a sale
// counts while the caller sleeps. A forked child has its own clock and stays out. Example: 1 s and
// 500,000 ns give 1,000,500 microseconds.
double process_cpu_us()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// An unset variable, text without a leading number, zero or a negative value all fall back to
// 10000; "500" gives 500.
size_t sales_per_run()
{
    const char *e = std::getenv("ZV_BENCH_SALES");
    long        n = e != nullptr ? std::atol(e) : 0;
    return n > 0 ? static_cast<size_t>(n) : 10000;
}

// Sorts the caller's vector in place, so the samples lose their order of arrival.
void report(benchmark::State &state, std::vector<double> &cpu)
{
    // With no samples, size() - 1 would wrap round and the index below would read past the end.
    if (cpu.empty())
        return;
    std::sort(cpu.begin(), cpu.end());
    // Nearest-rank by index: 10,000 samples take elements 5000 and 9900 of the sorted vector, a
    // single sample serves as both.
    state.counters["p50_us"] = cpu[cpu.size() / 2];
    state.counters["p99_us"] = cpu[std::min(cpu.size() - 1, cpu.size() * 99 / 100)];
}

// The length is the number of value bytes, half the hex digits, written as one byte. Example: tag
// 4F with the 14 digits A0000000031010 becomes 4F07A0000000031010. In BER a single length byte
// holds up to 127, so longer values don't fit this helper.
std::string tlv(const char *tag, const std::string &hex)
{
    char len[8];
    M_snprintf(len, sizeof(len), "%02X", static_cast<unsigned>(hex.size() / 2));
    return std::string(tag) + len + hex;
}

// A published Visa test card as the chip gives it.
std::string visa_icc()
{
    return tlv("4F", "A0000000031010") + tlv("57", "4761739001010119D30122010000000000000F") +
           tlv("9F26", "0123456789ABCDEF") + tlv("9F27", "80");
}

/* ---- the peers, in a child process -------------------------------------------------------- */

struct peers_info {
    // The ports are known in the child first and reach the parent as text over a pipe; until the
    // chip_sales constructor has parsed that line they are zero.
    uint16_t    server_port = 0;
    uint16_t    device_port = 0;
    uint16_t    echo_port   = 0;
    std::string ca_dir;
};

// Echoes every frame (2-byte length, then the body) back on each connection.
void echo_serve(int lfd)
{
    for (;;) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            return;
        // One thread per connection, with fd captured by value because the accept loop goes on to
        // the next one. Bytes go back as they arrive, without waiting for a whole frame, so the
        // reader has to gather the pieces itself.
        std::thread([fd] {
            unsigned char buf[4096];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n <= 0 || write(fd, buf, static_cast<size_t>(n)) != n)
                    break;
            }
            close(fd);
        }).detach();
    }
}

// Must not return: the child would carry on in the chip_sales constructor and run the benchmarks a
// second time. It leaves through _exit, which skips the exit handlers and stdio buffers inherited
// from the parent.
[[noreturn]] void run_peers(int out_fd, int stop_fd)
{
    {
        // The enclosing block matters, as _exit runs no destructors: the peers are torn down at
        // its closing brace, in reverse order, so the certificate files' owner outlives the server
        // using them. The name is the host the parent's settings file connects to.
        sim::test_pki    pki("127.0.0.1");
        sim::pay_server  server(pki.cert_file, pki.key_file);
        sim::pay_server::reply ok;
        ok.body = "code=AUTH\nverbiage=APPROVED";
        server.on("sale", ok);
        sim::pay_server::reply chk;
        chk.body = "code=AUTH\nverbiage=User authenticated";
        server.on("chkpwd", chk);

        auto     link = sim::link_tcp();
        // The port has to be read before the link is moved into the device.
        uint16_t dport = link->port();
        sim::dev_peer device(std::move(link));
        device.start();

        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero in bind, so the kernel picks a free one; getsockname then writes the
        // chosen port back into the same structure for the line sent to the parent.
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al      = sizeof(a);
        if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(lfd, 8) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &al) != 0)
            _exit(2);
        std::thread(echo_serve, lfd).detach();

        // One line, for example "4001 4002 4003 /tmp/ca", sent once the echo socket listens and
        // the device has started. The newline ends the parent's read loop, and the directory must
        // hold no white space because the parent scans it with %s.
        std::string line = std::to_string(server.port()) + " " + std::to_string(dport) + " " +
                           std::to_string(ntohs(a.sin_port)) + " " + pki.ca_dir + "\n";
        if (write(out_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            _exit(2);
        close(out_fd);
        char c;
        // Blocks for the life of the parent. The parent writes nothing to this pipe; when it ends,
        // the kernel closes the write end, read returns 0 and the child shuts down.
        while (read(stop_fd, &c, 1) > 0) {
        }
        device.stop();
    }
    _exit(0);
}

/* ---- the library side ---------------------------------------------------------------------- */

class chip_sales {
public:
    static chip_sales &get()
    {
        // The first call does the whole set-up, so it belongs before any timing. The object is
        // deliberately kept on the heap without a delete, so no destructor runs at exit while the
        // loop may still be active.
        static chip_sales *s = new chip_sales();
        return *s;
    }

    // One chip sale from the transaction's creation to its release; false
    // when it did not end approved.
    bool sale()
    {
        M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
        M_hash_dict_insert(d, "u_action", "txnrequest");
        M_hash_dict_insert(d, "action", "sale");
        M_hash_dict_insert(d, "amount", "20.00");
        M_hash_dict_insert(d, "u_id", "T1");
        u_txn_st *txn = u_txn_create(stub::loop(), d, nullptr);
        M_hash_dict_destroy(d);
        txn->func_caller      = 1;
        // The device opened in the constructor is attached by hand, with its capabilities and
        // serial, so a sale's figure holds no opening of a device.
        txn->dev              = h_->dev;
        txn->dev_capabilities = static_cast<int32_t>(flow::cap::EMV | flow::cap::MSR | flow::cap::PIN |
                                                     flow::cap::DISPLAY);
        txn->dev_serial       = M_strdup("SN1:sim");
        txn->dev_id           = M_strdup(dev_id_.c_str());
        u_devices_inuse_mark(txn->dev_id, "bench", true);
        // The benchmark's own runner replaces the step function, which is how hops are counted and
        // the end of the sale is noticed.
        txn->runner = &chip_sales::runner;
        auto *mi    = txn->merchinfo;
        mi->cardclasses           = flow::cls::CREDIT | flow::cls::DEBIT;
        mi->cardtypes             = QZ_CARDTYPE_VISA | QZ_CARDTYPE_MC | QZ_CARDTYPE_VISADEBIT | QZ_CARDTYPE_MCDEBIT;
        mi->emv_contact_cardtypes = QZ_CARDTYPE_VISA | QZ_CARDTYPE_MC;
        M_hash_dict_insert(mi->trantypes, "sale", "1");

        {
            // The stub driver's answers must be queued before the machine starts. Each sale adds
            // one to each queue: the first asks for a continuation, the second, after it, sends
            // the card online. Both carry the same card data.
            std::lock_guard<std::mutex> g(h_->drv.mu);
            h_->drv.queued[13].push_back({stub::reply(QX_RESULT_SUCCESS, {{"icc", icc_}, {"needcontinue", "true"}})});
            h_->drv.queued[15].push_back({stub::reply(QX_RESULT_SUCCESS, {{"icc", icc_}, {"goonline", "true"}})});
        }
        {
            // Reset before the runner is queued; otherwise the wait below could see the previous
            // sale's stopped_ and return at once.
            std::lock_guard<std::mutex> g(mu_);
            stopped_ = false;
            hops_    = 0;
        }
        M_state_machine_t *m = u_create_state_machine_txn();
        // The machine is stored under the transaction's lock before its runner is queued, since
        // the runner uses txn->sm straight away.
        stub::on_loop([&] {
            M_thread_mutex_lock(txn->lock);
            txn->sm = m;
            u_txn_queue_sm_runner(txn);
            M_thread_mutex_unlock(txn->lock);
        });
        bool ended;
        {
            std::unique_lock<std::mutex> g(mu_);
            // The predicate covers a sale that ended before the wait began as well as spurious
            // wake-ups. After 20 seconds without an end the result is false and the sale counts as
            // not approved.
            ended = cv_.wait_for(g, std::chrono::seconds(20), [&] { return stopped_; });
        }
        bool approved = false;
        // The release runs on the loop, where the runner runs too, so it can't overlap a hop. The
        // lambda writes a local that is returned right after, so it has to be finished when
        // on_loop returns.
        stub::on_loop([&] {
            // ended is tested first because status_ still holds the previous sale's value when
            // this one timed out.
            approved = ended && status_ == M_STATE_MACHINE_STATUS_DONE && txn->u_code == 2;
            // A timer left pending could fire for a transaction that no longer exists.
            if (txn->timer != nullptr) {
                M_event_timer_remove(txn->timer);
                txn->timer = nullptr;
            }
            // The device belongs to h_ and serves the next sale, so it is detached before the
            // transaction is destroyed. The in-use mark goes first too, as it is looked up by
            // txn->dev_id.
            txn->dev = nullptr;
            u_devices_inuse_unmark(txn->dev_id);
            u_txn_destroy(txn);
        });
        return approved;
    }

    // The count of the latest sale, since sale() starts it from zero.
    size_t hops()
    {
        std::lock_guard<std::mutex> g(mu_);
        return hops_;
    }

    const peers_info &peers() const { return peers_; }

    // The working directory goes with the run (the peers' child ends when
    // this process does).
    static void remove_dir()
    {
        // Null when no benchmark that needs the sales was run, for example under a filter; there
        // is then no directory to remove.
        if (self_ == nullptr)
            return;
        // Leaves the directory before deleting it. A failure is printed and does not change the
        // exit code.
        if (chdir("/") != 0 || std::system(("rm -rf " + self_->dir_).c_str()) != 0)
            std::fprintf(stderr, "cleanup %s failed\n", self_->dir_.c_str());
    }

private:
    chip_sales()
    {
        // The peers first, before this process has a thread of its own.
        int out[2];
        int stop[2];
        // The out pipe brings the child's ports, the stop pipe tells the child that the parent has
        // gone.
        if (pipe(out) != 0 || pipe(stop) != 0)
            std::abort();
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            // A write end kept open in the child would stop its own read from ever seeing the end
            // of the pipe.
            close(stop[1]);
            run_peers(out[1], stop[0]);
        }
        // With the parent's write end closed, a child that dies early gives end of file here
        // instead of a hang. A failed fork takes the same path: the line stays empty and the scan
        // below aborts.
        close(out[1]);
        close(stop[0]);
        stop_fd_ = stop[1];
        std::string line;
        char        c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        unsigned sp = 0, dp = 0, ep = 0;
        char     cadir[1024] = "";
        if (std::sscanf(line.c_str(), "%u %u %u %1023s", &sp, &dp, &ep, cadir) != 4)
            std::abort();
        peers_.server_port = static_cast<uint16_t>(sp);
        peers_.device_port = static_cast<uint16_t>(dp);
        peers_.echo_port   = static_cast<uint16_t>(ep);
        peers_.ca_dir      = cadir;

        char err[512] = "";
        if (!ac_validate_init(err, sizeof(err)))
            std::abort();
        char tmpl[] = "/tmp/bench_flow_chip_sale_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        dir_ = tmpl;
        if (std::system(("mkdir -p " + dir_ + "/data").c_str()) != 0 || chdir(dir_.c_str()) != 0)
            std::abort();
        const std::string ini = dir_ + "/zorvane.ini";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before u_settings_init reads it.
        std::ofstream(ini) << "[payment_server]\nhost=127.0.0.1\nport=" << sp << "\n";
        if (!u_settings_init(ini.c_str()))
            std::abort();
        zorvane::comm::pellorn_cert_cadir_set(peers_.ca_dir.c_str());
        zorvane::comm::pellorn_port_set(peers_.server_port);
        u_pbkdf2_set_iterations_setting("1000");
        if (!db_init(err, sizeof(err)) || !comm_pellorn_init(err, sizeof(err))) {
            std::fprintf(stderr, "%s\n", err);
            std::abort();
        }
        zorvane::comm::pellorn_cert_cadir_set(peers_.ca_dir.c_str());
        u_core_set_loop(stub::loop());
        u_core_set_startup(true, 0, nullptr);

        // Visa and Mastercard BIN tables, as a load leaves them.
        const char *raids = "id,cardtype,display_name,is_contactless,fallback_allowed,commondebit_always_debit\n"
                            "A000000003,VISA,Visa,,yes,\n"
                            "A000000004,MC,,,,\n";
        // The test card fits these tables: its number starts with 4, listed as VISA, and its
        // application A0000000031010 begins with the VISA entry's A000000003.
        QZ_binranges_create(&bins_, "4::VISA;51-55:16:MC", nullptr, raids, err, sizeof(err));
        // The global pointer is swapped under the write lock because readers may be on other
        // threads.
        M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_WRITE);
        global_binrange = bins_;
        M_thread_rwlock_unlock(global_binrange_lock);

        // The device, opened once for every sale.
        const std::string loc = "127.0.0.1:" + std::to_string(dp);
        h_                    = std::make_unique<life::handle>(QX_CONN_IP, 2, loc);
        stub::recorder o;
        // The open completes through the callback, so a good return code is not enough; the
        // recorder has to see its event too.
        if (QX_open(h_->dev, stub::recorder::cb, &o, nullptr, 0) != QX_RESULT_SUCCESS || !o.wait(1))
            std::abort();
        dev_id_ = "IP:" + loc + ":sim";
        icc_    = visa_icc();
        // Set last, so that the static functions find either null or a fully built object.
        self_   = this;
    }

    // A plain function pointer carries no object: the transaction comes in as arg and the
    // benchmark through self_. Each accepted event runs the machine until it waits or ends.
    static void runner(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
    {
        if (type != M_EVENT_TYPE_OTHER)
            return;
        auto       *txn = static_cast<u_txn_st *>(arg);
        chip_sales *s   = self_;
        M_thread_mutex_lock(txn->lock);
        M_state_machine_status_t st = M_state_machine_run(txn->sm, txn);
        // Any status but WAIT is final, errors included. Clearing the pointer keeps the later
        // u_txn_destroy from meeting a freed machine.
        if (st != M_STATE_MACHINE_STATUS_WAIT) {
            M_state_machine_destroy(txn->sm);
            txn->sm = nullptr;
        }
        // The transaction's lock is released before mu_ is taken, so the two are not nested, and
        // txn is not touched again once the caller can be told of the end.
        M_thread_mutex_unlock(txn->lock);
        std::lock_guard<std::mutex> g(s->mu_);
        // Counts the final run as well: four waits and then an end make five hops.
        s->hops_++;
        if (st != M_STATE_MACHINE_STATUS_WAIT) {
            s->status_  = st;
            s->stopped_ = true;
            s->cv_.notify_all();
        }
    }

    static inline chip_sales *self_ = nullptr;

    peers_info                    peers_;
    // Held open for the whole process; its closing is the child's signal to stop.
    int                           stop_fd_ = -1;
    std::string                   dir_;
    std::string                   dev_id_;
    std::string                   icc_;
    QZ_binranges                 *bins_ = nullptr;
    std::unique_ptr<life::handle> h_;
    std::mutex                    mu_;
    std::condition_variable       cv_;
    bool                          stopped_ = false;
    size_t                        hops_    = 0;
    // Belongs to the current sale once stopped_ is true.
    M_state_machine_status_t      status_  = 0;
};

/* ---- the bare program ---------------------------------------------------------------------- */

// Hops through the loop, each a task queued from the one before; the last
// exchanges one frame with the echo peer and wakes the caller.
struct bare {
    int                     fd    = -1;
    size_t                  left  = 0;
    bool                    done  = false;
    std::mutex              mu;
    std::condition_variable cv;

    // One connection serves all rounds, so connecting stays out of the measured time. TCP_NODELAY
    // sends the small frame without waiting for more data.
    explicit bare(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port        = htons(port);
        int one           = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            std::abort();
    }
    ~bare() { close(fd); }

    static void hop(M_event_t *ev, M_event_type_t, M_io_t *, void *arg)
    {
        auto *b = static_cast<bare *>(arg);
        // left must be at least 1, as zero would wrap. With 3, two tasks queue a successor and the
        // third does the exchange, so a round takes exactly the number of hops asked for.
        if (--b->left != 0) {
            M_event_queue_task(ev, &bare::hop, b);
            return;
        }
        // The length 0x0020 is 32, the bytes of text that follow, which makes 34 bytes in all.
        static const unsigned char frame[] = {0x00, 0x20, 'A', 'U', 'T', 'H', ' ', 'r', 'e', 'q', 'u', 'e', 's',
                                              't', ' ', 'o', 'f', ' ', 'o', 'n', 'e', ' ', 'c', 'h', 'i', 'p',
                                              ' ', 's', 'a', 'l', 'e', '.', '.', '.'};
        unsigned char        got[sizeof(frame)];
        size_t               have = 0;
        if (write(b->fd, frame, sizeof(frame)) != static_cast<ssize_t>(sizeof(frame)))
            std::abort();
        // TCP may deliver the echo in pieces, so reading goes on until all 34 bytes are back. This
        // blocks the loop thread, which has no other task of this round.
        while (have < sizeof(got)) {
            ssize_t n = read(b->fd, got + have, sizeof(got) - have);
            if (n <= 0)
                std::abort();
            have += static_cast<size_t>(n);
        }
        std::lock_guard<std::mutex> g(b->mu);
        b->done = true;
        b->cv.notify_all();
    }

    // The counters are set before the first task is queued, and the predicate catches a round that
    // finished before the wait began.
    void round(size_t hops)
    {
        {
            std::lock_guard<std::mutex> g(mu);
            done = false;
            left = hops;
        }
        M_event_queue_task(stub::loop(), &bare::hop, this);
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return done; });
    }
};

// Carries the hop count from the chip sale run to the bare run; zero means not measured yet.
size_t g_hops = 0;

void BM_ChipSaleCpu(benchmark::State &state)
{
    chip_sales &s = chip_sales::get();
    // The first sale connects to the server: left out.
    if (!s.sale()) {
        state.SkipWithError("the first sale was not approved");
        return;
    }
    const size_t        n = sales_per_run();
    std::vector<double> cpu;
    cpu.reserve(n);
    for (auto _ : state) {
        // Cleared per iteration, so the percentiles describe the last one.
        cpu.clear();
        for (size_t i = 0; i < n; i++) {
            double t0 = process_cpu_us();
            bool   ok = s.sale();
            cpu.push_back(process_cpu_us() - t0);
            if (!ok) {
                state.SkipWithError("a sale was not approved");
                return;
            }
        }
    }
    // Taken from the last sale and used as the figure for all of them.
    g_hops                       = s.hops();
    state.counters["hops_per_sale"] = static_cast<double>(g_hops);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    report(state, cpu);
}

void BM_BareHops(benchmark::State &state)
{
    chip_sales &s = chip_sales::get();
    // Reached when the chip sale run was filtered out or skipped: one untimed sale supplies the
    // count.
    if (g_hops == 0) {
        s.sale();
        g_hops = s.hops();
    }
    bare                b(s.peers().echo_port);
    const size_t        n = sales_per_run();
    std::vector<double> cpu;
    cpu.reserve(n);
    // An untimed round first, like the sale left out above.
    b.round(g_hops);
    for (auto _ : state) {
        cpu.clear();
        for (size_t i = 0; i < n; i++) {
            double t0 = process_cpu_us();
            b.round(g_hops);
            cpu.push_back(process_cpu_us() - t0);
        }
    }
    state.counters["hops_per_sale"] = static_cast<double>(g_hops);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    report(state, cpu);
}

void BM_TxnMachineBuild(benchmark::State &state)
{
    // Here each iteration gives one sample, so the vector is not cleared.
    std::vector<double> cpu;
    for (auto _ : state) {
        double             t0 = process_cpu_us();
        M_state_machine_t *m  = u_create_state_machine_txn();
        M_state_machine_destroy(m);
        cpu.push_back(process_cpu_us() - t0);
    }
    report(state, cpu);
}

} // namespace

BENCHMARK(BM_TxnMachineBuild)->Iterations(2000)->Unit(benchmark::kMicrosecond);
// Registered ahead of the bare run so that g_hops is filled. Wall time is used because much of the
// work happens on the loop thread, which the benchmark's own thread CPU time would miss.
BENCHMARK(BM_ChipSaleCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareHops)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The reason for a hand-written main: the directory can go once the last benchmark has
    // finished.
    chip_sales::remove_dir();
    return 0;
}
