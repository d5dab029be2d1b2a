// An Equinox terminal dialling in to the device server over a real
// loopback connection: the EPEMUX hello and its failures as the server
// reports them, the 5000 ms hello limit on the test clock, and a terminal
// taking small chunks opened through the framing.
#include "devices/drivers/support_epe_lane.hpp"

#include <zorvane/qx_ipserver.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The server's callbacks fill these lists while the test body reads them, so both methods take the
// lock themselves and a caller must not already hold it.
struct hooks {
    std::mutex               mu;
    std::vector<std::string> listen, closed, opened;
    // v has to be one of this object's own lists, as mu guards nothing else. A null message is
    // stored as an empty string, so the event still counts.
    void add(std::vector<std::string> &v, const char *m)
    {
        std::lock_guard<std::mutex> g(mu);
        v.emplace_back(m != nullptr ? m : "");
    }
    // Returns a copy, which stays valid while callbacks go on appending.
    std::vector<std::string> get(std::vector<std::string> &v)
    {
        std::lock_guard<std::mutex> g(mu);
        return v;
    }
};

// The hooks registered below are lambdas without captures, so they reach the lists through this
// one instance. It outlives each server, which is why the constructor of server empties it.
hooks &H()
{
    static hooks h;
    return h;
}

// Polls in real time, whatever the test clock does: the default of 10000 ms gives 2000 tries, 5 ms
// apart. The last call after the loop catches a condition that came true during the final sleep.
bool eventually(const std::function<bool()> &f, int ms = 10000)
{
    for (int i = 0; i < ms / 5; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

// The device server for the EPE type on a port the system picks, with
// every close (clean or failed) and every open recorded.
struct server {
    uint16_t port = 0;
    // The hooks have to be in place before the start, because the port is read from the message
    // the listen hook records.
    server()
    {
        stub::loop();
        QX_dev_epe_register();
        {
            // The lock is not recursive, so the lists are cleared directly and the guard's scope
            // ends before any hook can call add.
            std::lock_guard<std::mutex> g(H().mu);
            H().listen.clear();
            H().closed.clear();
            H().opened.clear();
        }
        QX_ipserver_register_log_conn([](M_io_t *, const char *m) { H().add(H().listen, m); }, nullptr, nullptr,
                                      [](QX_ipclient_t *, const char *, uint16_t, int32_t, const char *,
                                         const char *m) { H().add(H().closed, m); });
        QX_ipserver_register_log_conn_failure(
            [](void *, const char *, uint16_t, const char *, const char *m) { H().add(H().closed, m); });
        QX_ipserver_register_device_opened([](QX_ipclient_t *, const char *, uint16_t, int32_t, const char *serial) {
            H().add(H().opened, serial);
        });
        char err[256] = "";
        bool ok       = false;
        // ok and err are captured by reference and read right afterwards, so this relies on
        // on_loop returning only once the lambda has run.
        stub::on_loop([&] { ok = QX_ipserver_start(QX_EPE_DEV_TYPE, 0, 2, err, sizeof(err)); });
        EXPECT_TRUE(ok) << err;
        auto l = H().get(H().listen);
        // The port is the last word of the latest listen message: one ending in " 40123" gives
        // 40123. With no message it stays 0, which the tests check for first.
        if (!l.empty())
            port = static_cast<uint16_t>(std::stoi(l.back().substr(l.back().rfind(' ') + 1)));
    }
    ~server()
    {
        stub::on_loop([] { QX_ipserver_stop_all(); });
        // Empty passes through the loop let work left by the stop run while the hooks are still
        // registered.
        for (int i = 0; i < 3; i++)
            stub::on_loop([] {});
        QX_ipserver_register_log_conn(nullptr, nullptr, nullptr, nullptr);
        QX_ipserver_register_log_conn_failure(nullptr);
        QX_ipserver_register_device_opened(nullptr);
    }
    static std::vector<std::string> closed() { return H().get(H().closed); }
    static std::vector<std::string> opened() { return H().get(H().opened); }
};

// Appends byte by byte, so zero bytes are kept; a string built from a plain literal would end at
// the first 0x00.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// The size check comes first because the unsigned subtraction would wrap for a tail longer than s.
bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(EpeDialIn, HelloFailuresCloseTheConnection)
{
    struct row {
        const char *name;
        std::string hello;
        const char *text;
    };
    // Each row spoils one thing in a six-byte hello: a seventh byte, the second byte (version),
    // the length at the end, or the first byte (op code).
    const row rows[] = {
        {"seven bytes", B({0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00}), "MUX: OP_HELLO extraneous data"},
        {"version 2", B({0x00, 0x02, 0x00, 0x00, 0x10, 0x00}), "MUX: OP_HELLO unsupported protocol version (0x 2)"},
        {"buffer size 0", B({0x00, 0x01, 0x00, 0x00, 0x00, 0x00}), "MUX: OP_HELLO message buffer length is 0"},
        {"data frame first", B({0x02, 0x01, 0x00, 0x00, 0x00, 0x00}), "MUX: OP_HELLO unexpected OP_CODE (0x 2)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A new server for each row empties the lists, so c.front() below belongs to this row's
        // connection.
        server srv;
        ASSERT_NE(0, srv.port);
        sim::epe_dial d;
        d.port         = srv.port;
        d.hello        = r.hello;
        d.max_connects = 1;
        sim::epe_terminal term({}, d);
        term.start();
        ASSERT_TRUE(eventually([] { return !server::closed().empty(); })) << "no close reported";
        auto c = server::closed();
        EXPECT_TRUE(ends_with(c.front(), std::string(" - ") + r.text)) << c.front();
        EXPECT_EQ(0, term.mux().hello_answers.load());
        EXPECT_TRUE(server::opened().empty());
        EXPECT_EQ(0u, QX_ipserver_client_count());
        term.stop();
    }
}

TEST(EpeDialIn, NoHelloWithinFiveSecondsIsATimeOut)
{
    // Declared before the server, so the test clock is in force when the hello timer starts and is
    // released last.
    epelane::testclock clock;
    server             srv;
    ASSERT_NE(0, srv.port);
    sim::epe_dial d;
    d.port         = srv.port;
    d.silent       = true;
    d.max_connects = 1;
    sim::epe_terminal term({}, d);
    term.start();
    ASSERT_TRUE(eventually([&] { return term.mux().connects.load() == 1; }));
    // Let the loop take the connection and start the hello timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 3; i++)
        stub::on_loop([] {});

    // The timer must already be running here: if it started after this step, the later 200 ms
    // would not reach the limit.
    M_event_testclock_advance(4900);
    for (int i = 0; i < 3; i++)
        stub::on_loop([] {});
    // Gives a close that came too early real time to be recorded; otherwise the check could pass
    // merely by looking too soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(server::closed().empty()) << server::closed().front();

    // 4900 + 200 = 5100 ms, just past the 5000 ms limit.
    M_event_testclock_advance(200);
    ASSERT_TRUE(eventually([] { return !server::closed().empty(); })) << "no close after 5100 ms";
    auto c = server::closed();
    EXPECT_TRUE(ends_with(c.front(), " - Timeout during OP_HELLO initialization")) << c.front();
    EXPECT_TRUE(server::opened().empty());
    term.stop();
}

TEST(EpeDialIn, SmallChunksOpenTheTerminal)
{
    server srv;
    ASSERT_NE(0, srv.port);
    sim::epe_dial d;
    d.port      = srv.port;
    d.peer_size = 16;
    sim::epe_terminal term({}, d);
    term.start();
    ASSERT_TRUE(eventually([] { return QX_ipserver_client_count() == 1; })) << ::testing::PrintToString(server::closed());
    // Comparing the whole list also shows that the terminal was opened exactly once.
    EXPECT_EQ(std::vector<std::string>{"EQ1000001"}, server::opened());
    EXPECT_EQ(1, term.mux().hello_answers.load());
    EXPECT_EQ(0, term.mux().bad_frames.load()) << "a chunk above 16 bytes or a frame the terminal cannot take";
    // Every request went in chunks of at most 16 bytes, each acknowledged;
    // every answer was acknowledged.
    auto reqs = term.requests();
    ASSERT_FALSE(reqs.empty());
    size_t bytes = 0;
    for (const auto &q : reqs)
        bytes += q.raw.size();
    // A lower bound: 100 bytes need at least 7 chunks, and the division gives 6.
    EXPECT_GE(static_cast<size_t>(term.mux().chunks.load()), bytes / 16);
    // Polled, since the last acknowledgement may arrive after the open was reported.
    EXPECT_TRUE(eventually([&] { return term.mux().acks.load() == term.mux().answers.load(); }));
    bool sysinfo = false;
    for (const auto &q : reqs)
        sysinfo = sysinfo || q.target == "/cgi-bin/platform/sysinfo";
    EXPECT_TRUE(sysinfo);
    term.stop();
}
