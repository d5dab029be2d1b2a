// Device framework:
//  - operation call-to-callback latency of an argument-less operation whose
//    driver answers at once, against M_event_queue_task doing the same
//    hand-over from the caller's thread to the loop and back (p50/p99 in ns);
//  - stop-and-wait ACK/NAK framing, 256-byte payloads: frames per second of
//    a driver machine sending frame after frame, each acknowledged by a raw
//    peer thread, against a plain socketpair loop framing the same way.
#include <benchmark/benchmark.h>

#include "devices/lib/qx_dev_int.hpp"
#include "tests/sim/io_fdlayer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

// Owns the event loop and the thread that runs it. QX_init gets the loop before the thread starts,
// so the framework is set up by the time the first event can run.
struct loop_thread {
    M_event_t  *el;
    std::thread thr;
    loop_thread()
    {
        el = M_event_create(M_EVENT_FLAG_NONE);
        QX_init(el, "bench");
        thr = std::thread([this] { M_event_loop(el, M_TIMEOUT_INF); });
    }
    // M_event_done makes M_event_loop return; only after the join is the loop no longer in use and
    // can be destroyed.
    ~loop_thread()
    {
        M_event_done(el);
        thr.join();
        M_event_destroy(el);
    }
};

// One loop serves all the benchmarks here. It is made on first use and torn down at process exit,
// after the devices, which live inside the benchmark functions.
loop_thread &the_loop()
{
    static loop_thread l;
    return l;
}

// Zero means not finished yet. A benchmark must reset it before it starts an operation, or the
// wait ends at once on the time left by the previous round.
std::atomic<int64_t> g_done_at{0};

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
}

void mark_done(QX_result_t, M_hash_dict_t *, void *)
{
    g_done_at.store(now_ns(), std::memory_order_release);
}

void mark_task(M_event_t *, M_event_type_t, M_io_t *, void *)
{
    g_done_at.store(now_ns(), std::memory_order_release);
}

// Finishes inside the call and sets no state machine on the device, so the measured time is the
// framework's own hand-over and not driver work.
QX_result_t answer_now(QX_dev_t *)
{
    return QX_RESULT_SUCCESS;
}

void info_half(M_event_t *, M_event_type_t, M_io_t *, void *d)
{
    QX_event_generic_cb(35, "INFO", static_cast<QX_dev_t *>(d));
}

// A raw device: acknowledges every complete frame it reads.
void raw_acker(int fd)
{
    // Input is gathered here because a read may end in the middle of a frame or hold several of
    // them. The thread ends when read returns 0 or fails, which the shutdown of the socket brings
    // about.
    std::string   in;
    unsigned char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0)
            return;
        in.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        size_t acks = 0;
        for (;;) {
            size_t etx = in.find('\x03');
            // The check byte after the ETX must be in as well, otherwise the frame waits for the
            // next read. Both are erased together: with 256 bytes of 'P' the check byte is itself
            // 0x03, and left in the buffer it would be taken for the end of another frame.
            if (etx == std::string::npos || etx + 1 >= in.size())
                break;
            in.erase(0, etx + 2);
            acks++;
        }
        std::string out(acks, '\x06');
        if (!out.empty() && ::write(fd, out.data(), out.size()) < 0)
            return;
    }
}

struct device {
    QX_dev_t *dev;
    M_io_t   *io;
    int       peer_fd;
    std::thread acker;
    // Puts a device on one end of a socket pair and leaves peer_fd, the other end, to the
    // benchmark. The constructor returns only when the device is marked open, so an operation can
    // be queued straight away.
    device(QX_dev_funcs_t f, int messaging)
    {
        M_event_t *el = the_loop().el;
        dev           = zorvane::qx::dev_alloc(0x7F, QX_CONN_IP, &f, messaging);
        dev->internal = 1;
        io            = sim::socketpair_io(&peer_fd);
        M_thread_mutex_lock(dev->io_lock);
        dev->io = io;
        M_thread_mutex_unlock(dev->io_lock);
        M_event_add(el, io, QX_event_cb, dev);
        // The opened flag is read under io_lock on each turn, and the lock is let go in between so
        // that the loop thread can take it to set the flag.
        while (true) {
            M_thread_mutex_lock(dev->io_lock);
            bool o = dev->opened != 0;
            M_thread_mutex_unlock(dev->io_lock);
            if (o)
                break;
            std::this_thread::yield();
        }
    }
    // The io object and the device are destroyed by a task on the loop thread, where their events
    // run, so no event callback is using them at that moment. The acker is joined before peer_fd
    // is closed, since it reads from that descriptor.
    ~device()
    {
        std::atomic<bool> gone{false};
        auto              fin = [](M_event_t *, M_event_type_t, M_io_t *, void *a) {
            auto *self = static_cast<device *>(a);
            M_io_destroy(self->io);
            self->dev->io = nullptr;
            zorvane::qx::dev_free(self->dev);
        };
        M_event_queue_task(the_loop().el, fin, this);
        // Relies on tasks running in the order queued: once this one has set the flag, the one
        // before it has finished with the device. The wait below also keeps gone and this alive
        // until both have run.
        M_event_queue_task(
            the_loop().el, [](M_event_t *, M_event_type_t, M_io_t *, void *a) { static_cast<std::atomic<bool> *>(a)->store(true); },
            &gone);
        while (!gone.load())
            std::this_thread::yield();
        ::shutdown(peer_fd, SHUT_RDWR);
        if (acker.joinable())
            acker.join();
        ::close(peer_fd);
    }
};

// Sorts the caller's samples in place. With 20000 samples the median is element 10000 and the 99th
// percentile element 19800; the index stays below the size for any non-empty vector.
void report(benchmark::State &state, std::vector<int64_t> &lat)
{
    if (lat.empty())
        return;
    std::sort(lat.begin(), lat.end());
    state.counters["p50_ns"] = static_cast<double>(lat[lat.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(lat[lat.size() * 99 / 100]);
}

void BM_op_call_to_callback(benchmark::State &state)
{
    QX_dev_funcs_t f{};
    f.info = answer_now;
    device               d(f, QX_MESSAGING_NONE);
    std::vector<int64_t> lat;
    for (auto _ : state) {
        g_done_at.store(0);
        int64_t start = now_ns();
        // The lock is held from the making of the parameter table until the operation is queued,
        // so code that takes param_lock cannot see a half-filled table.
        M_thread_mutex_lock(d.dev->param_lock);
        d.dev->params = M_hash_multi_create(0);
        M_hash_multi_u64_insert_vp(d.dev->params, QX_PARAM_DONE_CB, reinterpret_cast<void *>(&mark_done), nullptr);
        M_hash_multi_u64_insert_vp(d.dev->params, QX_PARAM_THUNK, nullptr, nullptr);
        QX_enqueue_op_start(d.dev, info_half);
        M_thread_mutex_unlock(d.dev->param_lock);
        int64_t end;
        // Spins instead of sleeping, so the wake-up time of this thread stays out of the figure.
        // The end time is taken on the loop thread; both threads read the same steady clock, so
        // the difference is meaningful.
        while ((end = g_done_at.load(std::memory_order_acquire)) == 0) {
        }
        lat.push_back(end - start);
    }
    report(state, lat);
}
BENCHMARK(BM_op_call_to_callback)->UseRealTime()->Iterations(20000);

// The baseline: the same reset, spin and clock as above, but the task goes straight to the loop
// without parameters, lock or device.
void BM_queue_task_hand_over(benchmark::State &state)
{
    M_event_t           *el = the_loop().el;
    std::vector<int64_t> lat;
    for (auto _ : state) {
        g_done_at.store(0);
        int64_t start = now_ns();
        M_event_queue_task(el, mark_task, nullptr);
        int64_t end;
        while ((end = g_done_at.load(std::memory_order_acquire)) == 0) {
        }
        lat.push_back(end - start);
    }
    report(state, lat);
}
BENCHMARK(BM_queue_task_hand_over)->UseRealTime()->Iterations(20000);

constexpr size_t   kPayload = 256;
constexpr uint64_t kFrames  = 2000;

struct sender_state {
    uint64_t    sent = 0;
    std::string payload;
};
sender_state g_sender;

// Each ACK allows one more frame, so a single frame is under way at a time. The first was counted
// by start_sending: ACK number 1 raises sent to 2, and ACK number 2000 finds sent at 2000 and ends
// the machine. Done therefore means that the last frame was acknowledged, not just queued.
M_state_machine_status_t send_state(void *data, uint64_t *)
{
    auto *dev = static_cast<QX_dev_t *>(data);
    bool  ack = false;
    for (;;) {
        M_parser_destroy(QX_messaging_fan_get_message(dev, &ack));
        if (!ack)
            break;
        if (g_sender.sent == kFrames)
            return M_STATE_MACHINE_STATUS_DONE;
        QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(g_sender.payload.data()), kPayload);
        g_sender.sent++;
    }
    return M_STATE_MACHINE_STATUS_WAIT;
}

// Queues the first frame itself, because send_state sends only in answer to an ACK and would
// otherwise wait for ever. The counter starts again at 1 for each operation.
QX_result_t start_sending(QX_dev_t *dev)
{
    g_sender.sent    = 1;
    g_sender.payload = std::string(kPayload, 'P');
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(g_sender.payload.data()), kPayload);
    dev->sm = M_state_machine_create(0, "SEND", M_STATE_MACHINE_NONE);
    M_state_machine_insert_state(dev->sm, 1, 0, "SEND", send_state, nullptr, nullptr);
    return QX_RESULT_SUCCESS;
}

std::mutex              g_mu;
std::condition_variable g_cv;

// The time is stored under g_mu, so it cannot fall between the waiter's check of the condition and
// its going to sleep, where the notification would be lost.
void mark_done_signal(QX_result_t, M_hash_dict_t *, void *)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_done_at.store(now_ns(), std::memory_order_release);
    g_cv.notify_all();
}

void BM_acknak_frames(benchmark::State &state)
{
    QX_dev_funcs_t f{};
    f.info = start_sending;
    device d(f, QX_MESSAGING_ACKNAK);
    d.acker = std::thread(raw_acker, d.peer_fd);
    for (auto _ : state) {
        g_done_at.store(0);
        M_thread_mutex_lock(d.dev->param_lock);
        d.dev->params = M_hash_multi_create(0);
        M_hash_multi_u64_insert_vp(d.dev->params, QX_PARAM_DONE_CB, reinterpret_cast<void *>(&mark_done_signal),
                                   nullptr);
        QX_enqueue_op_start(d.dev, info_half);
        M_thread_mutex_unlock(d.dev->param_lock);
        // If the operation has already finished, the condition holds on the first check and the
        // wait returns without a notification.
        std::unique_lock<std::mutex> g(g_mu);
        g_cv.wait(g, [] { return g_done_at.load(std::memory_order_acquire) != 0; });
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kFrames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_acknak_frames)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_raw_socketpair_frames(benchmark::State &state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread   acker(raw_acker, sv[1]);
    std::string   payload(kPayload, 'P');
    unsigned char in[1024];
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    // The plain loop: wait for input with poll, read it, send the next
    // frame when the ACK is in.
    for (auto _ : state) {
        for (uint64_t i = 0; i < kFrames; i++) {
            std::string frame;
            frame.reserve(kPayload + 3);
            frame.push_back('\x02');
            frame += payload;
            frame.push_back('\x03');
            unsigned char lrc = 0;
            // The check byte leaves out the STX at index 0 but takes in the ETX. For this payload
            // the 256 equal bytes cancel out and 0x03 remains.
            for (size_t k = 1; k < frame.size(); k++)
                lrc ^= static_cast<unsigned char>(frame[k]);
            frame.push_back(static_cast<char>(lrc));
            if (::write(sv[0], frame.data(), frame.size()) < 0)
                break;
            bool acked = false;
            while (!acked) {
                struct pollfd pfd = {sv[0], POLLIN, 0};
                if (::poll(&pfd, 1, -1) < 0)
                    break;
                ssize_t n = ::read(sv[0], in, sizeof(in));
                // A failed read gives -1 and skips this loop, so the poll is simply repeated.
                for (ssize_t k = 0; k < n; k++)
                    acked = acked || in[k] == 0x06;
            }
        }
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kFrames), benchmark::Counter::kIsRate);
    ::shutdown(sv[0], SHUT_RDWR);
    // The shutdown before this makes the acker's read return 0; without it the join would never
    // end.
    acker.join();
    ::close(sv[0]);
    ::close(sv[1]);
}
// Wall time is used because half of the work is done on the acker's thread, which the CPU time of
// this one would not show.
BENCHMARK(BM_raw_socketpair_frames)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
