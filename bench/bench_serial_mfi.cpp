// Serial layer over a pty and the accessory layer over the simulated
// accessory manager, against raw descriptor loops on the same transports:
// bulk throughput (the accessory in both directions, each against a raw
// socketpair moving the same bytes in the same shape) and echo round trips.
#include <benchmark/benchmark.h>

#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_mfi.h>
#include <quarnix/io/m_io_serial.h>

#include "tests/sim/accessory_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t BULK = 1 << 20;

struct sink {
    size_t  want  = 0;
    size_t  got   = 0;
    bool    ready = false;
};

void on_event(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *s = static_cast<sink *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED) {
        s->ready = true;
        M_event_return(e);
        return;
    }
    if (type != M_EVENT_TYPE_READ)
        return;
    unsigned char buf[65536];
    size_t        n = 0;
    // A short read has drained what was there (the loop raises another READ
    // event only after a full one), as the raw peers read once per wake-up.
    while (M_io_read(io, buf, sizeof(buf), &n) == M_IO_ERROR_SUCCESS && n > 0) {
        s->got += n;
        if (n < sizeof(buf))
            break;
    }
    if (s->want != 0 && s->got >= s->want)
        M_event_return(e);
}

void run_until(M_event_t *e, sink &s)
{
    while (s.got < s.want)
        M_event_loop(e, 5000);
}

void pump(int fd, size_t total)
{
    std::string chunk(65536, 'p');
    size_t      sent = 0;
    while (sent < total) {
        ssize_t n = write(fd, chunk.data(), std::min(chunk.size(), total - sent));
        if (n > 0)
            sent += static_cast<size_t>(n);
        else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

void raw_drain(int fd, size_t total)
{
    char   buf[65536];
    size_t got = 0;
    while (got < total) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 1000);
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0)
            got += static_cast<size_t>(n);
    }
}

struct pty {
    int         master = -1;
    int         slave  = -1;
    std::string path;
    pty()
    {
        char name[256];
        openpty(&master, &slave, name, nullptr, nullptr);
        path = name;
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    ~pty()
    {
        close(master);
        close(slave);
    }
};

void BM_serial_bulk(benchmark::State &state)
{
    pty        p;
    M_event_t *e  = M_event_create(M_EVENT_FLAG_NONE);
    M_io_t    *io = nullptr;
    M_io_serial_create(&io, p.path.c_str(), 115200, M_IO_SERIAL_FLOW_NONE, 0, M_IO_SERIAL_FLAG_KEEP_BUFFERS_ON_CLOSE);
    sink s;
    M_event_add(e, io, on_event, &s);
    M_event_loop(e, 2000);
    for (auto _ : state) {
        s.got  = 0;
        s.want = BULK;
        std::thread w(pump, p.master, BULK);
        run_until(e, s);
        w.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BULK));
    M_io_destroy(io);
    M_event_destroy(e);
}

void BM_raw_pty_bulk(benchmark::State &state)
{
    pty p;
    fcntl(p.slave, F_SETFL, fcntl(p.slave, F_GETFL) | O_NONBLOCK);
    for (auto _ : state) {
        std::thread w(pump, p.master, BULK);
        raw_drain(p.slave, BULK);
        w.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BULK));
}

// The far end echoes every byte back.
void echo(int fd, std::atomic<bool> *stop)
{
    char buf[4096];
    while (!stop->load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0)
            (void)!write(fd, buf, static_cast<size_t>(n));
    }
}

void BM_serial_echo(benchmark::State &state)
{
    pty        p;
    M_event_t *e  = M_event_create(M_EVENT_FLAG_NONE);
    M_io_t    *io = nullptr;
    M_io_serial_create(&io, p.path.c_str(), 115200, M_IO_SERIAL_FLOW_NONE, 0, M_IO_SERIAL_FLAG_KEEP_BUFFERS_ON_CLOSE);
    sink s;
    M_event_add(e, io, on_event, &s);
    M_event_loop(e, 2000);
    std::atomic<bool> stop{false};
    std::thread       t(echo, p.master, &stop);
    const unsigned char msg[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    for (auto _ : state) {
        s.got     = 0;
        s.want    = sizeof(msg);
        size_t wn = 0;
        M_io_write(io, msg, sizeof(msg), &wn);
        run_until(e, s);
    }
    stop = true;
    t.join();
    M_io_destroy(io);
    M_event_destroy(e);
}

void BM_raw_pty_echo(benchmark::State &state)
{
    pty p;
    fcntl(p.slave, F_SETFL, fcntl(p.slave, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::thread       t(echo, p.master, &stop);
    const char        msg[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    for (auto _ : state) {
        (void)!write(p.slave, msg, sizeof(msg));
        raw_drain(p.slave, sizeof(msg));
    }
    stop = true;
    t.join();
}

void BM_mfi_bulk(benchmark::State &state)
{
    sim::accessory_rec     r{"Pad", "SN", "Maker", "M", "1", "", {"com.example.pos"}};
    sim::accessory_manager mgr({r});
    M_event_t             *e  = M_event_create(M_EVENT_FLAG_NONE);
    M_io_t                *io = nullptr;
    M_io_mfi_create(&io, "com.example.pos", nullptr);
    int  peer = mgr.peer_of(0);
    sink s;
    M_event_add(e, io, on_event, &s);
    M_event_loop(e, 2000);
    const size_t total = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        s.got  = 0;
        s.want = total;
        std::thread w(pump, peer, total);
        run_until(e, s);
        w.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    M_io_destroy(io);
    M_event_destroy(e);
}

// The other direction: the user writes through the accessory layer on each
// WRITE event while the accessory end drains; compared with a raw writer on
// the same kind of socketpair. The accessory end is drained by one reader
// thread kept across iterations, the same for both, which counts every byte
// it receives: an iteration lasts from the first write until the last byte
// has arrived there (read off the reader's clock, so the time the benchmark
// thread takes to wake up afterwards is not counted, for either side).
using bench_clock = std::chrono::steady_clock;

class drainer {
public:
    explicit drainer(int fd) : fd_(fd), t_([this] { run(); }) {}
    ~drainer()
    {
        stop_ = true;
        t_.join();
    }
    // Blocks until total more bytes have been received; returns when the
    // last of them arrived.
    bench_clock::time_point expect(size_t total)
    {
        std::unique_lock<std::mutex> g(lock_);
        target_ += total;
        cond_.wait(g, [&] { return got_ >= target_; });
        return last_;
    }

private:
    void run()
    {
        std::vector<char> buf(65536);
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = read(fd_, buf.data(), buf.size());
            if (n <= 0)
                continue;
            auto                        now = bench_clock::now();
            std::lock_guard<std::mutex> g(lock_);
            got_ += static_cast<size_t>(n);
            last_ = now;
            if (got_ >= target_)
                cond_.notify_one();
        }
    }

    int                     fd_;
    std::atomic<bool>       stop_{false};
    std::mutex              lock_;
    std::condition_variable cond_;
    size_t                  got_    = 0;
    size_t                  target_ = 0;
    bench_clock::time_point last_;
    std::thread             t_;
};

struct source {
    std::string chunk = std::string(65536, 'u');
    size_t      left  = 0;
};

void push(M_io_t *io, source &src)
{
    while (src.left > 0) {
        size_t n = 0;
        if (M_io_write(io, reinterpret_cast<const unsigned char *>(src.chunk.data()),
                       std::min(src.chunk.size(), src.left), &n) != M_IO_ERROR_SUCCESS)
            return;
        src.left -= n;
    }
}

void on_write_event(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *src = static_cast<source *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED || type == M_EVENT_TYPE_WRITE)
        push(io, *src);
    if (type == M_EVENT_TYPE_CONNECTED || src->left == 0)
        M_event_return(e);
}

void BM_mfi_bulk_write(benchmark::State &state)
{
    sim::accessory_rec     r{"Pad", "SN", "Maker", "M", "1", "", {"com.example.pos"}};
    sim::accessory_manager mgr({r});
    M_event_t             *e  = M_event_create(M_EVENT_FLAG_NONE);
    M_io_t                *io = nullptr;
    M_io_mfi_create(&io, "com.example.pos", nullptr);
    source src;
    M_event_add(e, io, on_write_event, &src);
    M_event_loop(e, 2000);
    const size_t total = static_cast<size_t>(state.range(0));
    {
        drainer d(mgr.peer_of(0));
        for (auto _ : state) {
            auto start = bench_clock::now();
            src.left   = total;
            push(io, src);
            while (src.left > 0)
                M_event_loop(e, 5000);
            auto end = d.expect(total); /* every byte has reached the accessory */
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    M_io_destroy(io);
    M_event_destroy(e);
}

// The write direction's peer: the benchmark thread writes (blocking), the
// same kept reader drains, as in BM_mfi_bulk_write.
void BM_raw_socketpair_bulk_write(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    const size_t total = static_cast<size_t>(state.range(0));
    {
        drainer d(sv[1]);
        for (auto _ : state) {
            auto start = bench_clock::now();
            pump(sv[0], total);
            auto end = d.expect(total);
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    close(sv[0]);
    close(sv[1]);
}

// The read direction's peer: a writer thread and a draining reader, as in
// BM_mfi_bulk.
void BM_raw_socketpair_bulk(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    const size_t total = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::thread w(pump, sv[1], total);
        raw_drain(sv[0], total);
        w.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    close(sv[0]);
    close(sv[1]);
}

BENCHMARK(BM_serial_bulk)->UseRealTime();
BENCHMARK(BM_raw_pty_bulk)->UseRealTime();
BENCHMARK(BM_serial_echo)->UseRealTime();
BENCHMARK(BM_raw_pty_echo)->UseRealTime();
// 1 MiB bursts, and a 16 MiB stream that runs far past the accessory
// buffers' bound (steady state with the stream paused and resumed).
BENCHMARK(BM_mfi_bulk)->Arg(BULK)->Arg(16 * BULK)->UseRealTime();
BENCHMARK(BM_raw_socketpair_bulk)->Arg(BULK)->Arg(16 * BULK)->UseRealTime();
BENCHMARK(BM_mfi_bulk_write)->Arg(BULK)->Arg(16 * BULK)->UseManualTime();
BENCHMARK(BM_raw_socketpair_bulk_write)->Arg(BULK)->Arg(16 * BULK)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
