// Receipt printer and scanner readers against minimal hand-written readers
// of the same bytes, in the same run: the Epson and Seiko status byte, the
// Star automatic-status finder, scanner line cutting. Then a 4 KB print with
// the status checks before and after, against a printer on loopback TCP that
// answers at once: the loop thread's CPU time per print is reported
// ("loop_cpu_us"; the framework, the driver and their socket calls).
#include "devices/drivers/barcode/qx_barcode.h"
#include "devices/drivers/esc/qx_esc.h"

#include <zorvane/devices.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace {

// ---- readers ----

// A reply as it may sit in the read buffer: line noise that no reader
// takes for an answer, then the answer.
std::string noisy(const std::string &tail)
{
    // The 48 filler bytes run from 0x81 to 0x8E and repeat. Each has bit 7 set and a high nibble
    // of 8, so none of the three hand masks (0x93, 0xF0, 0x91) can match one, and a reader has to
    // pass over all 48 before it meets the answer.
    std::string s;
    for (int i = 0; i < 48; i++)
        s.push_back(static_cast<char>(0x81 + i % 14));
    return s + tail;
}

// Gives the index of the first byte whose masked bits equal the wanted pattern, or -1 when no byte
// matches or the buffer is empty.
long hand_status(const std::string &b, unsigned char mask, unsigned char want)
{
    for (size_t i = 0; i < b.size(); i++)
        if ((static_cast<unsigned char>(b[i]) & mask) == want)
            return static_cast<long>(i);
    return -1;
}

void BM_epson_status_driver(benchmark::State &st)
{
    // 0x16 & 0x93 is 0x12, so the hand reader finds its match at index 48, right after the filler.
    std::string b = noisy("\x16");
    for (auto _ : st)
        benchmark::DoNotOptimize(
            esc_status_byte_find(ESC_FAMILY_EPSON, reinterpret_cast<const unsigned char *>(b.data()), b.size()));
}
void BM_epson_status_hand(benchmark::State &st)
{
    std::string b = noisy("\x16");
    for (auto _ : st)
        benchmark::DoNotOptimize(hand_status(b, 0x93, 0x12));
}
void BM_seiko_status_driver(benchmark::State &st)
{
    // 0x10 fails the 0xF0 mask test and 0xA8 passes it (0xA8 & 0xF0 is 0xA0), so the hand reader's
    // match is at index 49, one past a byte it must reject.
    std::string b = noisy("\x10\xA8");
    for (auto _ : st)
        benchmark::DoNotOptimize(
            esc_status_byte_find(ESC_FAMILY_SEIKO, reinterpret_cast<const unsigned char *>(b.data()), b.size()));
}
void BM_seiko_status_hand(benchmark::State &st)
{
    std::string b = noisy("\x10\xA8");
    for (auto _ : st)
        benchmark::DoNotOptimize(hand_status(b, 0xF0, 0xA0));
}

std::string star_reply()
{
    // The length of 10 is given explicitly because the reply holds zero bytes, which would end a
    // plain C string early. Header 0x25 calls for 8 + (0x25 - 0x21) / 2 = 10 bytes, so the block
    // is exactly complete.
    std::string s = noisy("");
    s += std::string("\x25\x02\x04\x08\x00\x08\x00\x00\x00\x00", 10);
    return s;
}
// Returns the length of the status block and sets *start to its offset. On a return of 0 *start is
// left untouched.
size_t hand_star(const std::string &b, size_t *start)
{
    const auto *p = reinterpret_cast<const unsigned char *>(b.data());
    size_t      n = b.size(), h = 0;
    if (n < 7)
        return 0;
    // A header has bit 0 set and bits 4 and 7 clear. Only the first such byte is tried: if the
    // checks below reject it, the result is 0 and no later byte is looked at.
    while (h < n && (p[h] & 0x91) != 0x01)
        h++;
    if (h == n)
        return 0;
    // The header alone fixes the length: 0x0F gives 7, and the odd values 0x21, 0x23 up to 0x2F
    // give 8, 9 up to 15. Any other header gives 0 and is refused, as is a block that runs past
    // the end of the buffer.
    size_t len = p[h] == 0x0F ? 7 : (p[h] >= 0x21 && p[h] <= 0x2F && (p[h] & 1)) ? 8 + (p[h] - 0x21) / 2 : 0;
    if (len == 0 || n - h < len)
        return 0;
    // From the third byte on, bits 0, 4 and 7 must be clear, or the block is refused.
    for (size_t i = 2; i < len; i++)
        if (p[h + i] & 0x91)
            return 0;
    *start = h;
    return len;
}
void BM_star_status_driver(benchmark::State &st)
{
    std::string b = star_reply();
    size_t      s = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(star_line_status_find(reinterpret_cast<const unsigned char *>(b.data()), b.size(), &s));
}
void BM_star_status_hand(benchmark::State &st)
{
    std::string b = star_reply();
    size_t      s = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(hand_star(b, &s));
}

// The leading CR LF stands for the end of an earlier line, so the reader has to skip it before the
// 57 characters of the code.
const std::string k_scan = "\r\n" + std::string("https://example.invalid/p/0123456789?lot=A1B2C3D4E5F6G7H8") + "\r\n";

// Copies the first non-empty line into out, always terminated, and returns its length plus one, so
// 58 for k_scan. A return of 0 means no complete line yet. out_size must be at least 1, since one
// byte is kept for the terminator.
size_t hand_line(const std::string &b, char *out, size_t out_size)
{
    size_t s = 0;
    while (s < b.size() && (b[s] == '\r' || b[s] == '\n'))
        s++;
    // A line ends at CR, LF or 255 characters. Running out of input before any of these means the
    // rest may still arrive, hence the 0 below.
    size_t i = s;
    while (i < b.size() && i - s < 255 && b[i] != '\r' && b[i] != '\n')
        i++;
    if (i == b.size() && i - s < 255)
        return 0;
    size_t n = std::min(i - s, out_size - 1);
    std::memcpy(out, b.data() + s, n);
    out[n] = '\0';
    return i - s + 1;
}
void BM_scanner_line_driver(benchmark::State &st)
{
    // Room for the longest line of 255 characters and its terminator.
    char out[256];
    for (auto _ : st)
        benchmark::DoNotOptimize(barcode_line_take(reinterpret_cast<const unsigned char *>(k_scan.data()), k_scan.size(),
                                                   false, nullptr, out, sizeof(out)));
}
void BM_scanner_line_hand(benchmark::State &st)
{
    char out[256];
    for (auto _ : st)
        benchmark::DoNotOptimize(hand_line(k_scan, out, sizeof(out)));
}

BENCHMARK(BM_epson_status_driver);
BENCHMARK(BM_epson_status_hand);
BENCHMARK(BM_seiko_status_driver);
BENCHMARK(BM_seiko_status_hand);
BENCHMARK(BM_star_status_driver);
BENCHMARK(BM_star_status_hand);
BENCHMARK(BM_scanner_line_driver);
BENCHMARK(BM_scanner_line_hand);

// ---- a 4 KB print ----

// An Epson printer answering at once: a status byte for each DLE EOT, its
// identification for GS I.
struct responder {
    int               lfd = -1;
    uint16_t          port = 0;
    std::thread       thr;
    // Set by the destructor on the benchmark thread and read by run() on its own thread, so it has
    // to be atomic.
    std::atomic<bool> stop{false};
    responder()
    {
        lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one. getsockname below reads it back for
        // the client to connect to.
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        ::listen(lfd, 1);
        socklen_t l = sizeof(a);
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
        // Started last, because run() uses lfd and the socket must already be listening.
        thr  = std::thread([this] { run(); });
    }
    ~responder()
    {
        // The polls in run() wake at least every 50 ms to look at stop, so the join finishes
        // without a client. The listening socket is closed only after the thread has ended.
        stop = true;
        thr.join();
        ::close(lfd);
    }
    void run()
    {
        pollfd p{lfd, POLLIN, 0};
        while (!stop && ::poll(&p, 1, 50) <= 0) {
        }
        if (stop)
            return;
        int fd  = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        // Answers are a few bytes long. Without TCP_NODELAY they could be held back to be merged,
        // and that delay would show up in the print time.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string in;
        char        buf[8192];
        while (!stop) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 50) <= 0)
                continue;
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            in.append(buf, static_cast<size_t>(n));
            std::string out;
            size_t      i = 0;
            // Goes on while three bytes are at hand, or while the byte is not the start of a
            // command. A command cut off by the end of a read stays in the buffer: with 10 04 at
            // the end, i stops at the 10 and the next read completes it.
            for (; i + 2 < in.size() || (i < in.size() && in[i] != 0x10 && in[i] != 0x1D); i++) {
                if (in[i] == 0x10 && in[i + 1] == 0x04) {
                    out.push_back(0x12);
                    // Together with the loop's own i++ this steps over all three bytes of the
                    // command.
                    i += 2;
                } else if (in[i] == 0x1D && in[i + 1] == 0x49) {
                    out += in[i + 2] == 0x43 ? std::string("_TM-T20II\0", 10) : std::string("_1\0", 3);
                    i += 2;
                }
            }
            // Drops what was handled and keeps an unfinished command for the next read.
            in.erase(0, i);
            if (!out.empty())
                (void)!::write(fd, out.data(), out.size());
        }
        ::close(fd);
    }
};

// Lets the benchmark thread sleep until an asynchronous call reports its result. done is never
// reset, so each operation needs a fresh waiter, which must live until its callback has run.
struct waiter {
    std::mutex              mu;
    std::condition_variable cv;
    bool                    done   = false;
    QX_result_t             result = QX_RESULT_NONE;
    static void cb(QX_result_t r, M_hash_dict_t *, void *t)
    {
        auto                       *w = static_cast<waiter *>(t);
        // The lock is held across notify_all, so wait() cannot return, and the waiter on the
        // caller's stack cannot go away, until the notification has been made.
        std::lock_guard<std::mutex> g(w->mu);
        w->done   = true;
        w->result = r;
        w->cv.notify_all();
    }
    QX_result_t wait()
    {
        std::unique_lock<std::mutex> g(mu);
        // The predicate covers a callback that ran before wait() was called, as well as spurious
        // wakeups.
        cv.wait(g, [&] { return done; });
        return result;
    }
};

void task_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *p = static_cast<std::promise<int64_t> *>(arg);
    timespec ts{};
    // This clock counts the calling thread only, so it has to be read in a task on the loop thread
    // to measure the loop.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    p->set_value(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

// Blocks until the loop has run the task, which keeps the promise on this stack alive long enough.
// Called from the loop thread itself it would wait forever.
int64_t loop_cpu_ns(M_event_t *el)
{
    std::promise<int64_t> p;
    auto                  f = p.get_future();
    M_event_queue_task(el, task_cb, &p);
    return f.get();
}

void BM_print_4k_with_checks(benchmark::State &st)
{
    M_event_t  *el = M_event_create(M_EVENT_FLAG_NONE);
    QX_init(el, "printer bench");
    std::thread loop([el] { M_event_loop(el, M_TIMEOUT_INF); });
    QX_dev_esc_register();
    {
        // Declared before the device is created and destroyed at the end of this block, so the
        // printer keeps answering until the device has been closed.
        responder   r;
        std::string loc = "127.0.0.1:" + std::to_string(r.port);
        QX_dev_t   *dev = QX_create(QX_CONN_IP, 9, loc.c_str(), nullptr, 0);
        waiter      o;
        QX_open(dev, waiter::cb, &o, nullptr, 0);
        if (o.wait() != QX_RESULT_SUCCESS)
            st.SkipWithError("open failed");
        std::string text;
        while (text.size() < 4096)
            text += "ITEM 0123456789 ............................ $12.34\n";
        text.resize(4096);
        // The clock is sampled only before and after the whole run, so the two queued tasks are
        // spread over all prints.
        int64_t cpu0 = loop_cpu_ns(el);
        for (auto _ : st) {
            waiter w;
            QX_dev_print(dev, reinterpret_cast<const unsigned char *>(text.data()), text.size(), waiter::cb, &w);
            if (w.wait() != QX_RESULT_SUCCESS) {
                st.SkipWithError("print failed");
                break;
            }
        }
        int64_t cpu1 = loop_cpu_ns(el);
        // Nanoseconds become microseconds, then the total is divided by the number of prints.
        st.counters["loop_cpu_us"] =
            benchmark::Counter(static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(st.iterations()));
        st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 4096);
        waiter d;
        // The callback is waited for only when QX_destroy returns true; d must stay alive until
        // then.
        if (QX_destroy(dev, waiter::cb, &d))
            d.wait();
    }
    // The loop is told to finish and its thread joined before the library and the event object are
    // torn down, as the thread uses el until it returns.
    M_event_done(el);
    loop.join();
    QX_deinit();
    M_event_destroy(el);
}
// The benchmark thread sleeps during a print, so its own CPU time says little. Wall time is used
// for the rate and the iteration count.
BENCHMARK(BM_print_4k_with_checks)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
