// Syslog over TCP against a loopback listener run by the test with plain
// sockets: octet-counted frames, drop reports across a server restart, and
// clean destruction while a reconnection is pending.
#include <quarnix/base/m_mem.h>
#include <quarnix/io.h>
#include <quarnix/log.h>
#include "quarnix/log/m_log_int.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A syslog server: accepts connections and keeps every byte received.
class Peer {
public:
    // Port 0 lets the system pick a free port. A given port is used to come back at an address
    // that clients already know.
    explicit Peer(uint16_t port = 0) { start(port); }
    ~Peer() { stop(); }

    // Binding and listening are finished before the thread starts, so a client can connect as soon
    // as the constructor returns.
    void start(uint16_t want)
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets a new Peer bind a port whose earlier connections may still be in TIME_WAIT, which
        // the restart test depends on.
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port        = htons(want);
        ASSERT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(lfd_, 8), 0);
        socklen_t len = sizeof(a);
        // With a wanted port of 0 the real number exists only after bind, so it is read back from
        // the socket.
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        stop_ = false;
        th_   = std::thread([this] { run(); });
    }

    // A second call finds no joinable thread and does nothing. The listener is closed after the
    // join because run() still polls it until then.
    void stop()
    {
        if (!th_.joinable())
            return;
        stop_ = true;
        th_.join();
        close(lfd_);
    }

    uint16_t port() const { return port_; }

    // Waits until the data holds at least n complete frames; returns the
    // frames' messages.
    std::vector<std::string> frames(size_t n)
    {
        // The wait lasts at most 10 seconds and then returns whatever is complete, so callers must
        // check the size before indexing. Counting starts at the first byte received, so n is a
        // total and not a number of new frames.
        std::unique_lock<std::mutex> lk(mu_);
        std::vector<std::string>     out;
        cv_.wait_for(lk, std::chrono::seconds(10), [&] { return parse(out) >= n; });
        parse(out);
        return out;
    }

    int accepted() const { return accepted_.load(); }

    std::string raw()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return data_;
    }

private:
    // The caller must hold mu_. A frame is a decimal length, a space and that many bytes. For "5
    // hello3 abc" the first space is at 1, the message starts at 2 and p moves to 7, where the
    // next length begins. Parsing restarts from the beginning on each call, so a frame cut short
    // at the end is simply picked up once more bytes arrive.
    size_t parse(std::vector<std::string> &out)
    {
        out.clear();
        size_t p = 0;
        while (p < data_.size()) {
            size_t sp = data_.find(' ', p);
            if (sp == std::string::npos)
                break;
            size_t len = std::stoul(data_.substr(p, sp - p));
            if (sp + 1 + len > data_.size())
                break;
            out.push_back(data_.substr(sp + 1, len));
            p = sp + 1 + len;
        }
        return out.size();
    }

    // The connection list belongs to this thread and needs no lock, while data_ is shared and is
    // appended under mu_. The 10 ms poll timeout bounds how long a quiet server takes to notice
    // stop_.
    void run()
    {
        std::vector<int> conns;
        while (!stop_) {
            // Entry 0 is the listener and the rest mirror conns. A connection accepted in this
            // pass is polled from the next one.
            std::vector<pollfd> fds{ { lfd_, POLLIN, 0 } };
            for (int c : conns)
                fds.push_back({ c, POLLIN, 0 });
            if (poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = accept(lfd_, nullptr, nullptr);
                if (c >= 0) {
                    conns.push_back(c);
                    accepted_++;
                }
            }
            // Iterates over the poll snapshot, not conns, so erasing a closed connection does not
            // disturb the loop.
            for (size_t i = 1; i < fds.size(); i++) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char    buf[4096];
                ssize_t r = read(fds[i].fd, buf, sizeof(buf));
                // Hang-ups and errors are also sent through read(), where a result of 0 or less
                // means the connection is finished.
                if (r <= 0) {
                    close(fds[i].fd);
                    conns.erase(std::find(conns.begin(), conns.end(), fds[i].fd));
                    continue;
                }
                std::lock_guard<std::mutex> lk(mu_);
                data_.append(buf, static_cast<size_t>(r));
                cv_.notify_all();
            }
        }
        // Closing the remaining connections on shutdown is what lets the client notice that the
        // server has gone.
        for (int c : conns)
            close(c);
    }

    int                     lfd_  = -1;
    uint16_t                port_ = 0;
    std::atomic<bool>       stop_{ false };
    std::atomic<int>        accepted_{ 0 };
    std::thread             th_;
    std::mutex              mu_;
    std::condition_variable cv_;
    std::string             data_;
};

// Runs an event loop on its own thread and gives each test a logger and a DNS object attached to
// that loop.
class TcpSyslogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the loop thread starts. With UTC in force, the day in a frame header can be
        // compared with gmtime_r.
        setenv("TZ", "UTC", 1);
        tzset();
        // A short retry delay keeps the restart test quick. TearDown sets it to 1000 because the
        // setting is not tied to one logger.
        quarnix::log::tcp_syslog_set_reconnect_ms(30);
        loop = M_event_create(M_EVENT_FLAG_NONE);
        dns  = M_dns_create(loop);
        th   = std::thread([this] { M_event_loop(loop, M_TIMEOUT_INF); });
        log  = M_log_create(M_LOG_LINE_END_UNIX, true, loop);
        M_log_set_time_format(log, "T");
        char *h = M_io_net_get_fqdn();
        // The name is copied before it is freed. With no name available, the tests expect "-" in
        // the host field.
        host    = (h != nullptr) ? h : "-";
        M_free(h);
    }
    // The order matters: the logger is destroyed while the loop still runs, then the loop is told
    // to finish and its thread is joined. Only after that are the DNS object and the loop freed,
    // when the thread can no longer touch them.
    void TearDown() override
    {
        if (log != nullptr)
            M_log_destroy(log);
        // Let the loop finish what the destroy handed it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        M_event_done(loop);
        th.join();
        M_dns_destroy(dns);
        M_event_destroy(loop);
        quarnix::log::tcp_syslog_set_reconnect_ms(1000);
    }

    // Mask 0xff accepts the tags in the low eight bits, so the tests can use 1 and 2 freely. The
    // default limit is 1 MiB, large enough that nothing is dropped unless a test asks for less.
    M_log_module_t *add(const char *app, uint16_t port, size_t max = 1 << 20)
    {
        M_log_module_t *m = nullptr;
        EXPECT_EQ(M_log_module_add_tcp_syslog(log, app, M_LOG_SYSLOG_USER, "127.0.0.1", port, dns, max, &m),
                  M_LOG_SUCCESS);
        M_log_module_set_accepted_tags(log, m, 0xff);
        return m;
    }

    // The header the frame must start with, time fields as a pattern.
    std::string header(int prio, const std::string &app)
    {
        // Dots in the host name are escaped, since a bare dot in the pattern would match any
        // character.
        return "<" + std::to_string(prio) + ">[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} " +
               std::regex_replace(host, std::regex("[.]"), "\\.") + " " + app + ": ";
    }

    M_event_t  *loop = nullptr;
    M_dns_t    *dns  = nullptr;
    M_log_t    *log  = nullptr;
    std::thread th;
    std::string host;
};

TEST_F(TcpSyslogTest, FramesHeadersAndLimits)
{
    Peer            peer;
    M_log_module_t *m = add("", peer.port());
    EXPECT_EQ(M_log_module_tcp_syslog_set_tag_priority(log, m, 2, M_LOG_SYSLOG_ERR), M_LOG_SUCCESS);
    M_log_write(log, 1, nullptr, "a\tb");
    M_log_write(log, 2, nullptr, "error");
    M_log_write(log, 1, nullptr, std::string(2000, 'x').c_str());
    auto f = peer.frames(3);
    ASSERT_EQ(f.size(), 3u);
    // An empty application name is written as "-"; tabs become four spaces.
    EXPECT_TRUE(std::regex_match(f[0], std::regex(header(14, "-") + "T: a    b\n"))) << f[0];
    // The number in angle brackets is facility times 8 plus severity. The user facility is 1, so
    // INFO gives 8 + 6 = 14, ERR gives 8 + 3 = 11 and an emergency gives 8 + 0 = 8.
    EXPECT_TRUE(std::regex_match(f[1], std::regex(header(11, "-") + "T: error\n"))) << f[1];
    // A 2000-byte line: exactly 1024 bytes, framed "1024 ", line ending kept.
    EXPECT_EQ(f[2].size(), 1024u);
    EXPECT_EQ(f[2].back(), '\n');
    // Index 1023 holds the newline, so 1022 is the last byte of the shortened text.
    EXPECT_EQ(f[2][1022], 'x');
    EXPECT_NE(peer.raw().find("1024 <14>"), std::string::npos);

    // The day of the month is right-aligned in two characters.
    time_t    now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char day[4];
    snprintf(day, sizeof(day), "%2d", tm.tm_mday);
    // The day starts at offset 8: four characters for "<14>", three for the month and one space.
    EXPECT_EQ(f[0].substr(8, 2), day);

    EXPECT_EQ(M_log_module_tcp_syslog_set_connect_timeout_ms(log, m, 2000), M_LOG_SUCCESS);
    EXPECT_EQ(M_log_module_tcp_syslog_set_keepalives(log, m, 5, 5, 2), M_LOG_SUCCESS);
    // The setter for local syslog must refuse a TCP module, just as the TCP setter refuses a local
    // one.
    EXPECT_EQ(M_log_module_syslog_set_tag_priority(log, m, 1, M_LOG_SYSLOG_ERR), M_LOG_WRONG_MODULE);

    // Emergency text is framed like any line, severity 0.
    M_log_emergency(log, "dying");
    f = peer.frames(4);
    ASSERT_EQ(f.size(), 4u);
    // Emergency text gets the header and a line ending but no "T: " time prefix.
    EXPECT_TRUE(std::regex_match(f[3], std::regex(header(8, "-") + "dying\n"))) << f[3];
}

TEST_F(TcpSyslogTest, LongApplicationNameIsCut)
{
    Peer        peer;
    std::string app(40, 'n');
    add(app.c_str(), peer.port());
    M_log_write(log, 1, nullptr, "x");
    auto f = peer.frames(1);
    ASSERT_EQ(f.size(), 1u);
    // Of the 40 characters in the name, the header keeps the first 32.
    EXPECT_TRUE(std::regex_match(f[0], std::regex(header(14, std::string(32, 'n')) + "T: x\n"))) << f[0];
}

TEST_F(TcpSyslogTest, ServerRestartDeliversQueuedLinesAndDropReport)
{
    auto peer = std::make_unique<Peer>();
    uint16_t port = peer->port();
    // Frames of "T: lineN" are all one length; room for three and a half.
    const std::string probe = "T: line0\n";
    // The sample date stands for any date, as the field has a fixed width. The fixed parts are 20,
    // 6 and 9 bytes, so a 10-character host gives a message of 45. Its frame is 2 + 1 + 45 = 48
    // bytes, and the limit becomes 144 + 24 = 168.
    size_t msg_len   = std::string("<14>Dec 14 19:03:00 ").size() + host.size() + std::string(" app: ").size() +
                     probe.size();
    size_t frame_len = std::to_string(msg_len).size() + 1 + msg_len;
    add("app", port, frame_len * 3 + frame_len / 2);

    M_log_write(log, 1, nullptr, "line1");
    ASSERT_EQ(peer->frames(1).size(), 1u);
    // Confirms the computed length against a real frame, because the drop count expected below
    // depends on it.
    ASSERT_EQ(peer->frames(1)[0].size(), msg_len);

    peer.reset();
    // Let the client see the disconnection; reconnections are refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Five lines go into room for three, so the oldest two, line2 and line3, are discarded and
    // line4 to line6 stay.
    for (int i = 2; i <= 6; i++)
        M_log_write(log, 1, nullptr, ("line" + std::to_string(i)).c_str());

    // The new Peer starts with no data, so the frames counted from here exclude line1.
    peer = std::make_unique<Peer>(port);
    auto f = peer->frames(4);
    ASSERT_EQ(f.size(), 4u);
    // The report precedes the surviving lines and has priority 12, which is 8 + 4, a warning.
    EXPECT_TRUE(std::regex_match(f[0], std::regex(header(12, "app") + "2 messages were dropped \\(buffer full\\)\n")))
        << f[0];
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(std::regex_match(f[static_cast<size_t>(i + 1)],
                                     std::regex(header(14, "app") + "T: line" + std::to_string(i + 4) + "\n")))
            << f[static_cast<size_t>(i + 1)];
}

TEST_F(TcpSyslogTest, SuspendKeepsFramesResumeSendsThem)
{
    Peer peer;
    add("app", peer.port());
    M_log_write(log, 1, nullptr, "one");
    // Waiting for the first frame ensures it was delivered before the suspension, so "two" is the
    // only line left to send on resume.
    ASSERT_EQ(peer.frames(1).size(), 1u);
    M_log_suspend(log);
    M_log_write(log, 1, nullptr, "two");
    EXPECT_EQ(M_log_module_add_tcp_syslog(log, "x", M_LOG_SYSLOG_USER, "127.0.0.1", peer.port(), dns, 10, nullptr),
              M_LOG_SUSPENDED);
    M_log_resume(log, loop);
    auto f = peer.frames(2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_TRUE(std::regex_match(f[1], std::regex(header(14, "app") + "T: two\n"))) << f[1];
}

TEST_F(TcpSyslogTest, DestroyWhileReconnectIsPending)
{
    // A port nobody listens on: every attempt is refused and a reconnect
    // timer is armed each time.
    uint16_t port;
    {
        // The Peer lives just long enough to obtain a port number. Leaving the block closes the
        // listener, so connections to that port are refused.
        Peer p;
        port = p.port();
    }
    quarnix::log::tcp_syslog_set_reconnect_ms(40);
    // The baseline is taken before the first logger exists, so it covers just what the fixture put
    // on the loop.
    const size_t before = M_event_num_objects(loop);
    for (int round = 0; round < 5; round++) {
        M_log_t *l = M_log_create(M_LOG_LINE_END_UNIX, round % 2 == 0, loop);
        M_log_module_t *m = nullptr;
        ASSERT_EQ(M_log_module_add_tcp_syslog(l, "app", M_LOG_SYSLOG_USER, "127.0.0.1", port, dns, 4096, &m),
                  M_LOG_SUCCESS);
        M_log_module_set_accepted_tags(l, m, 1);
        M_log_write(l, 1, nullptr, "queued");
        // The waits are 10, 23, 36, 49 and 62 ms against a 40 ms retry delay, so loggers are
        // destroyed both before and after the first retry falls due.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + 13 * round));
        M_log_destroy(l);
    }
    // Someone listens there now: a timer or connection that outlived its
    // logger would connect and send the queued line.
    Peer late(port);
    // 150 ms spans more than three retry delays, enough for a leftover timer to fire and show up
    // as a connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(late.accepted(), 0);
    EXPECT_EQ(late.raw(), "");
    // Every timer, trigger and connection of the destroyed loggers is gone.
    EXPECT_EQ(M_event_num_objects(loop), before);
}

TEST_F(TcpSyslogTest, ArgumentChecks)
{
    M_log_t *noloop = M_log_create(M_LOG_LINE_END_UNIX, true, nullptr);
    EXPECT_EQ(M_log_module_add_tcp_syslog(noloop, "a", M_LOG_SYSLOG_USER, "127.0.0.1", 1, dns, 10, nullptr),
              M_LOG_NO_EVENT_LOOP);
    M_log_destroy(noloop);
    // From here each call breaks a single argument: an empty host, a null DNS object, then a size
    // limit of 0.
    EXPECT_EQ(M_log_module_add_tcp_syslog(log, "a", M_LOG_SYSLOG_USER, "", 1, dns, 10, nullptr),
              M_LOG_INVALID_PARAMS);
    EXPECT_EQ(M_log_module_add_tcp_syslog(log, "a", M_LOG_SYSLOG_USER, "127.0.0.1", 1, nullptr, 10, nullptr),
              M_LOG_INVALID_PARAMS);
    EXPECT_EQ(M_log_module_add_tcp_syslog(log, "a", M_LOG_SYSLOG_USER, "127.0.0.1", 1, dns, 0, nullptr),
              M_LOG_INVALID_PARAMS);
}

} // namespace
