// The network request reader over real loopback connections: a listener
// started by the test (the library starts none) hands its connections to
// comm_read, comm_write and comm_disconnected; peers are plain sockets and
// curl. The flows behind the requests are the scripted stand-ins.
#include "txn_fixture.hpp"
#include "dev_world.hpp"

#include "src/comm/comm_net_int.hpp"
#include "src/u_bl_int.hpp"
#include "src/u_flows.hpp"

#include "quarnix/base/mem/m_mem_int.h"

#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>

#include <quarnix/base/m_time.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/formats/m_xml.h>

#include <quarnix/formats/m_json.h>
#include <quarnix/io/m_io_net.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <set>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NET_READER_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NET_READER_SANITIZER_HEAP 1
#endif
#ifndef NET_READER_SANITIZER_HEAP
#define NET_READER_SANITIZER_HEAP 0
#endif
#if NET_READER_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

using flowstub::kind;
using flowstub::script;

namespace {

void conn_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *)
{
    switch (type) {
        case M_EVENT_TYPE_READ:
            comm_read(io);
            break;
        case M_EVENT_TYPE_WRITE:
            comm_write(io);
            break;
        case M_EVENT_TYPE_DISCONNECTED:
        case M_EVENT_TYPE_ERROR:
            if (comm_disconnected(io))
                M_io_destroy(io);
            break;
        default:
            break;
    }
}

void accept_cb(M_event_t *loop, M_event_type_t type, M_io_t *srv, void *)
{
    if (type != M_EVENT_TYPE_ACCEPT)
        return;
    M_io_t *conn = nullptr;
    while (M_io_accept(&conn, srv) == M_IO_ERROR_SUCCESS)
        M_event_add(loop, conn, conn_cb, nullptr);
}

// A blocking loopback client.
class peer {
public:
    // With rcvbuf, the receive buffer is made that small before connecting
    // (a peer that reads slowly or not at all).
    explicit peer(uint16_t port, int rcvbuf = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_port        = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    }
    ~peer() { close_now(); }
    void close_now()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    void send_str(const std::string &s) { ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    // Reads until pred holds on what arrived, the peer closes, or wait_ms
    // pass without data. closed tells whether the other side closed.
    template <typename P>
    std::string read_until(P pred, int wait_ms = 20000)
    {
        while (!pred(in_)) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                break;
            char    buf[4096];
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            in_.append(buf, static_cast<size_t>(n));
        }
        return in_;
    }
    std::string frame(int wait_ms = 20000) // one framed answer
    {
        std::string all =
            read_until([](const std::string &s) { return s.find('\x03') != std::string::npos; }, wait_ms);
        size_t      e   = all.find('\x03');
        std::string f   = e == std::string::npos ? all : all.substr(0, e + 1);
        in_.erase(0, f.size());
        return f;
    }
    std::string http(int wait_ms = 20000) // one HTTP answer with Content-Length
    {
        auto done = [](const std::string &s) {
            size_t h = s.find("\r\n\r\n");
            if (h == std::string::npos)
                return false;
            size_t cl = s.find("Content-Length: ");
            size_t len = cl == std::string::npos ? 0 : std::stoul(s.substr(cl + 16));
            return s.size() >= h + 4 + len;
        };
        std::string all = read_until(done, wait_ms);
        in_.clear();
        return all;
    }
    std::string http_one(int wait_ms = 20000) // the next HTTP answer, the ones after it kept
    {
        auto end_of = [](const std::string &s) -> size_t {
            size_t h = s.find("\r\n\r\n");
            if (h == std::string::npos)
                return std::string::npos;
            size_t cl  = s.find("Content-Length: ");
            size_t len = cl == std::string::npos || cl > h ? 0 : std::stoul(s.substr(cl + 16));
            return s.size() >= h + 4 + len ? h + 4 + len : std::string::npos;
        };
        read_until([&](const std::string &s) { return end_of(s) != std::string::npos; }, wait_ms);
        size_t      e   = end_of(in_);
        std::string one = e == std::string::npos ? in_ : in_.substr(0, e);
        in_.erase(0, one.size());
        return one;
    }
    int  fd() const { return fd_; }
    bool quiet(int ms) // nothing arrives within ms
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
    bool closed = false;

private:
    int         fd_ = -1;
    std::string in_;
};

std::string run_cmd(const std::string &cmd)
{
    FILE       *f = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char        buf[512];
    size_t      n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

std::string take(char *s)
{
    std::string out = s != nullptr ? s : "";
    M_free(s);
    return out;
}

std::string ban_history() { return take(u_bl_report_history()); }

const std::string STX = "\x02", FS = "\x1c", ETX = "\x03";

std::string post(const std::string &body)
{
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

class NetReader : public TxnRoad {
protected:
    void SetUp() override
    {
        TxnRoad::SetUp();
        deny_list("");
        ASSERT_EQ(M_io_net_server_create(&srv_, 0, "127.0.0.1", M_IO_NET_IPV4), M_IO_ERROR_SUCCESS);
        port_ = M_io_net_get_port(srv_);
        M_event_add(loop_, srv_, accept_cb, nullptr);
    }
    void TearDown() override
    {
        EXPECT_TRUE(eventually([] { return comm_io_entry_count() == 0; }));
        // Destroyed on its loop and waited for: from another thread the
        // destroy is only queued there, and a loop that stops first would
        // drop it with the listener.
        struct listener_end {
            M_io_t           *io;
            std::atomic<bool> done{false};
        } end{srv_};
        M_event_queue_task(
            loop_,
            [](M_event_t *, M_event_type_t, M_io_t *, void *arg) {
                auto *e = static_cast<listener_end *>(arg);
                M_io_destroy(e->io);
                e->done = true;
            },
            &end);
        EXPECT_TRUE(eventually([&] { return end.done.load(); }));
        TxnRoad::TearDown();
        comm_io_registry_clear();
        u_bl_deinit();
    }
    // A fresh deny list that spares nobody (loopback included), with these
    // extra settings.
    void deny_list(const std::string &extra)
    {
        settings("[deny_list]\nallowlist=\n" + extra);
        u_bl_init();
    }
    M_io_t  *srv_  = nullptr;
    uint16_t port_ = 0;
};

TEST_F(NetReader, FramedRequestsAnswerInTheirFrame)
{
    deny_list("max_failures=1\n");
    peer p(port_);
    // Six bytes are not enough to read anything.
    p.send_str("abcdef");
    EXPECT_TRUE(p.quiet(200));
    // The seventh starts the reader: the first byte before an STX is refused.
    p.send_str("g");
    std::string f = p.frame();
    EXPECT_NE(f.find("u_errorcode=INVALID_USE\r\n"), std::string::npos) << f;
    EXPECT_NE(f.find("verbiage=Missing STX\r\n"), std::string::npos) << f;
    EXPECT_EQ(f.rfind(STX + FS, 0), 0u) << f;
    // The next byte before an STX is the next refusal: with one failure
    // allowed, the second bans the peer and closes its connection.
    EXPECT_EQ(ban_history(), "ipaddr,ban_event,banned_ts");
    p.send_str("h");
    f = p.frame();
    EXPECT_NE(f.find("verbiage=Missing STX\r\n"), std::string::npos) << f;
    p.read_until([](const std::string &) { return false; }, 5000);
    EXPECT_TRUE(p.closed);
    EXPECT_NE(ban_history().find("\r\n127.0.0.1,LIMIT EXCEEDED (FAILURE),"), std::string::npos) << ban_history();

    deny_list("max_requests=1\nmax_ping=2\n");
    peer q(port_);
    // Two requests in one write, the second split over two writes: two
    // answers, each in its request's frame (they run side by side, so either
    // may be answered first).
    q.send_str(STX + "A1" + FS + "PiNg" + ETX + STX + "B2" + FS + "u_action=ping");
    q.send_str(ETX);
    std::string a = q.frame();
    std::string b = q.frame();
    if (a.rfind(STX + "B2" + FS, 0) == 0)
        std::swap(a, b);
    EXPECT_EQ(a.rfind(STX + "A1" + FS, 0), 0u) << a;
    EXPECT_NE(a.find("u_errorcode=SUCCESS\r\n"), std::string::npos) << a;
    EXPECT_EQ(b.rfind(STX + "B2" + FS, 0), 0u) << b;
    // Pings count as pings, never as requests; the third within the window bans.
    EXPECT_EQ(ban_history(), "ipaddr,ban_event,banned_ts");
    q.send_str(STX + "C3" + FS + "PING" + ETX);
    q.read_until([](const std::string &) { return false; }, 5000);
    EXPECT_TRUE(q.closed);
    EXPECT_NE(ban_history().find("127.0.0.1,LIMIT EXCEEDED (PING),"), std::string::npos) << ban_history();
}

TEST_F(NetReader, OversizedRequestIsRefusedAndDisconnected)
{
    settings("[zorvane]\nreq_max_size=16\n[deny_list]\nallowlist=\nmax_failures=1\n");
    u_bl_init();
    for (int i = 0; i < 2; i++) {
        peer p(port_);
        p.send_str(STX + "1" + FS + "amount=1.00&more=data");
        std::string got = p.read_until([](const std::string &) { return false; }, 5000);
        EXPECT_TRUE(p.closed);
        EXPECT_EQ(got, "");
    }
    // Each was a failure: the second one banned the peer.
    EXPECT_NE(ban_history().find("127.0.0.1,LIMIT EXCEEDED (FAILURE),"), std::string::npos) << ban_history();
}

TEST_F(NetReader, DirectPostsAndRestOverHttp)
{
    struct tc {
        std::string raw;
        std::string expect_start;
        std::vector<std::string> contains;
        std::string              ban; // the ban a second such request makes ("" none)
    } cases[] = {
        {"OPTIONS /anything HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\n",
         {"Content-Type: text/plain", "Access-Control-Allow-Origin: *\r\n",
          "Access-Control-Allow-Headers: X-API-KEY, X-API-KEY-ID, Authorization, Content-Type\r\n",
          "Access-Control-Max-Age: 86400\r\n",
          "Access-Control-Allow-Methods: OPTIONS, GET, HEAD, POST, PUT, DELETE, PATCH\r\n"},
         ""},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n<garbage!",
         "HTTP/1.1 200 OK\r\n",
         {"application/xml", "<u_errorcode>INVALID_USE</u_errorcode>", "<verbiage>Could not parse XML data</verbiage>"},
         "FAILURE"},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", {"\"verbiage\":\"Not a direct POST\""}, "FAILURE"},
        {"GET /api/v1/tab HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\n",
         {"WWW-Authenticate: Basic realm=\"Payment System Resource\"\r\n",
          "\"verbiage\":\"Authentication data not present\"", "\"u_errorcode\":\"INVALID_USE\""},
         ""},
        {"GET /api/v2/tab HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", {"API version (2) not supported"},
         "FAILURE"},
        {post(R"({"PaymentTrans":{"j7":{"u_action":"ping","n":1}}})"),
         "HTTP/1.1 200 OK\r\n",
         {"application/json", R"({"PaymentResp":{"DataTransferStatus":{"code":"SUCCESS"},"j7":{)",
          R"("u_errorcode":"SUCCESS")"},
         "PING"},
        {post("<PaymentTrans><Trans identifier=\"x9\"><u_action>ping</u_action></Trans></PaymentTrans>"),
         "HTTP/1.1 200 OK\r\n",
         {"<PaymentResp>", "<Resp identifier=\"x9\">", "<u_errorcode>SUCCESS</u_errorcode>"},
         "PING"},
        {"GET /api/v1/system HTTP/1.1\r\nHost: x\r\nUser-Agent: tester\r\n\r\n",
         "HTTP/1.1 200 OK\r\n",
         {"Access-Control-Allow-Origin: *\r\n", "\"u_errorcode\":\"SUCCESS\""},
         "PING"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        deny_list("max_failures=1\nmax_ping=1\nmax_requests=100\n");
        peer p(port_);
        p.send_str(c.raw);
        std::string a = p.http();
        EXPECT_EQ(a.rfind(c.expect_start, 0), 0u) << a;
        for (const auto &s : c.contains)
            EXPECT_NE(a.find(s), std::string::npos) << s << "\n" << a;
        EXPECT_EQ(a.find("u_user_agent"), std::string::npos) << a;
        p.close_now();
        // The same request again: a second event of its kind bans the peer.
        peer again(port_);
        again.send_str(c.raw);
        again.read_until([](const std::string &) { return false; }, c.ban.empty() ? 300 : 5000);
        again.close_now();
        ASSERT_TRUE(eventually([] { return comm_io_entry_count() == 0; }));
        std::string h = ban_history();
        if (c.ban.empty()) {
            EXPECT_EQ(h, "ipaddr,ban_event,banned_ts");
        } else {
            EXPECT_NE(h.find("127.0.0.1,LIMIT EXCEEDED (" + c.ban + "),"), std::string::npos) << h;
        }
    }
}

// Deeply nested bodies from anyone who can connect: read on the loop's own
// thread (the library's stack size) without running out of stack. Past the
// nesting limit a body is refused as unreadable JSON; at the limit it reads.
// A request whose value runs to megabytes is answered as the same request
// with a short value is, in every envelope (the large value takes other
// ways through the reader: the frame's own block, the message given up
// before the copies are made).
TEST_F(NetReader, LargeValuesAreAnsweredAsShortOnes)
{
    // The answer's pieces (lines, JSON members) without the Date header, in
    // sorted order: the answer dictionary's order is its own.
    auto pieces = [](std::string a) {
        size_t d = a.find("Date: ");
        if (d != std::string::npos)
            a.erase(d, a.find("\r\n", d) + 2 - d);
        std::vector<std::string> out;
        std::string              cur;
        for (char c : a) {
            if (c == '\r' || c == '\n' || c == ',' || c == '{' || c == '}' || c == '\x1c') {
                if (!cur.empty())
                    out.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        out.push_back(cur);
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::string rest_head = "POST /api/v1/tab HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                  "Authorization: Basic bWVyY2g6cHc=\r\n";
    for (int kind = 0; kind < 4; kind++) {
        std::vector<std::string> answers[2];
        for (int big = 0; big < 2; big++) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << (big ? " large" : " short"));
            const std::string pad(big ? 3u << 20 : 10u, 'x');
            std::string       raw;
            if (kind == 0) {
                raw = STX + "b1" + FS + "u_action=ping\r\npad=" + pad + "\r\nn=1" + ETX;
            } else if (kind == 1) {
                raw = post(R"({"PaymentTrans":{"b1":{"u_action":"ping","pad":")" + pad + R"(","n":"1"}}})");
            } else if (kind == 2) {
                raw = post("<PaymentTrans><Trans identifier=\"b1\"><u_action>ping</u_action><pad>" + pad +
                           "</pad></Trans></PaymentTrans>");
            } else {
                const std::string body = R"({"u_action":"ping","pad":")" + pad + R"("})";
                raw = rest_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            }
            deny_list("");
            peer p(port_);
            p.send_str(raw);
            answers[big] = pieces(kind == 0 ? p.frame() : p.http());
            ASSERT_FALSE(answers[big].empty());
            p.close_now();
        }
        EXPECT_EQ(answers[1], answers[0]) << "kind " << kind;
    }
}

TEST_F(NetReader, DeeplyNestedJsonBodies)
{
    deny_list("max_failures=100\nmax_requests=100\n");
    struct tc {
        std::string body;
        std::string contains;
    } cases[] = {
        {std::string(600, '[') + std::string(600, ']'), "\"verbiage\":\"Could not parse JSON data\""},
        {std::string(100000, '[') + std::string(100000, ']'), "\"verbiage\":\"Could not parse JSON data\""},
        {[] {
             // Objects within objects, as deep as allowed, a request inside.
             std::string open, close;
             for (int i = 0; i < M_JSON_MAX_DEPTH - 1; i++) {
                 open += "{\"k\":";
                 close += "}";
             }
             return open + R"({"u_action":"ping"})" + close;
         }(),
         "HTTP/1.1 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.size());
        peer p(port_);
        p.send_str(post(c.body));
        std::string a = p.http();
        EXPECT_NE(a.find(c.contains), std::string::npos) << a.substr(0, 400);
    }
}

TEST_F(NetReader, CurlSeesCorsAndBasicChallenge)
{
    std::string base = "http://127.0.0.1:" + std::to_string(port_);
    std::string opt  = run_cmd("curl -s -i -m 20 -X OPTIONS " + base + "/api/v1/tab");
    EXPECT_NE(opt.find("HTTP/1.1 200"), std::string::npos) << opt;
    EXPECT_NE(opt.find("Access-Control-Max-Age: 86400"), std::string::npos) << opt;
    std::string tab = run_cmd("curl -s -i -m 20 " + base + "/api/v1/tab");
    EXPECT_NE(tab.find("HTTP/1.1 401"), std::string::npos) << tab;
    EXPECT_NE(tab.find("WWW-Authenticate: Basic realm=\"Payment System Resource\""), std::string::npos) << tab;
}

// curl asks "Expect: 100-continue" before a body past 1 MB and waits for
// the answer up to a second: with it answered, a POST of 1.1 MB takes as long as
// one sent without the header.
TEST_F(NetReader, CurlPostsALargeBodyWithoutWaitingForContinue)
{
    if (run_cmd("curl --version").rfind("curl ", 0) != 0)
        GTEST_SKIP() << "curl is not installed";
    char path[] = "/tmp/net_reader_bodyXXXXXX";
    int  fd     = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string body =
        R"({"PaymentTrans":{"c1":{"u_action":"ping","pad":")" + std::string(1100000, 'x') + R"("}}})";
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    // curl is told to wait up to 30 s for the 100 before it sends the body
    // anyway (its default is 1 s): a server that never answers it shows as
    // a wait far past anything a loaded machine adds, and no 200 within the
    // 20 s the command may take.
    const std::string cmd = "curl -s -o /dev/null -m 20 --expect100-timeout 30 -w '%{http_code} %{time_total}' "
                            "--data-binary @" +
                            std::string(path) + " http://127.0.0.1:" + std::to_string(port_) + "/";
    double times[2] = {0, 0};
    for (int expect = 0; expect < 2; expect++) {
        std::string out = run_cmd(cmd + (expect != 0 ? "" : " -H 'Expect:'"));
        EXPECT_EQ(out.rfind("200 ", 0), 0u) << out;
        times[expect] = out.size() > 4 ? std::atof(out.c_str() + 4) : 99;
    }
    unlink(path);
    std::printf("[ curl ] 1.1 MB POST: %.3f s with Expect: 100-continue, %.3f s without\n", times[1], times[0]);
    EXPECT_LT(times[1], 10.0);
}

// A peer that goes away (its connection reset) cancels what it started; a
// peer that only ends its stream while its sale waits at the device still
// gets the sale's answer, and then its connection is closed.
TEST_F(NetReader, DisconnectCancelsWhatTheConnectionStarted)
{
    for (bool reset : {true, false}) {
        // A device of its own for each (the hold is for devices made after it).
        const size_t dev = reset ? 0 : 1;
        SCOPED_TRACE(reset ? "reset" : "end of stream");
        // The sale waits in the device's payment step.
        devworld::scoped sim;
        devworld::hold_next(13);
        const int loads = flowstub::runs("loadkeys_mini");
        peer      p(port_);
        p.send_str(STX + "7" + FS +
                   "u_action=txnrequest\nusername=merchant\npassword=secret\naction=sale\namount=1\n"
                   "u_id=N1\nu_devicetype=xpi\nu_device=" +
                   devworld::world::get().location(dev) + "\n" + ETX);
        ASSERT_TRUE(eventually([&] { return devworld::holds_reached(13, dev) == 1; }));
        EXPECT_EQ(comm_io_entry_count(), 1u);
        if (reset) {
            linger lg{1, 0};
            setsockopt(p.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            p.close_now();
            ASSERT_TRUE(eventually([] { return u_txn_running_cnt() == 0; }));
            // Cancelled: the cancel machine ran once, nothing was sent for payment.
            EXPECT_EQ(flowstub::runs("loadkeys_mini"), loads + 1);
            for (const auto &f : server_->received())
                EXPECT_EQ(f.body.find("action=sale"), std::string::npos) << f.body;
            continue;
        }
        shutdown(p.fd(), SHUT_WR);
        EXPECT_TRUE(p.quiet(300));
        EXPECT_EQ(u_txn_running_cnt(), 1u);
        devworld::release(dev);
        std::string f = p.frame();
        EXPECT_EQ(f.rfind(STX + "7" + FS, 0), 0u) << f;
        EXPECT_EQ(p.read_until([](const std::string &) { return false; }, 5000), "");
        EXPECT_TRUE(p.closed);
        EXPECT_NE(f.find("u_errorcode=SUCCESS\r\n"), std::string::npos) << f;
        ASSERT_TRUE(eventually([] { return u_txn_running_cnt() == 0; }));
    }
}

// A request followed at once by the end of the peer's stream (a shell's
// pipe into a TCP client) is answered, in every envelope, and then the
// connection is closed; many quick rounds, for the end that comes before
// the request has been read, or while it runs.
TEST_F(NetReader, RequestsBeforeThePeersEndOfStreamAreAnswered)
{
    deny_list("max_failures=100000\nmax_requests=100000\nmax_ping=100000\nmax_action=100000\n");
    struct tc {
        const char *name;
        std::string raw;
        std::string answer; // what the answer holds
        bool        framed;
    } cases[] = {
        {"framed", STX + "P" + FS + "u_action=ping" + ETX, "verbiage=PONG\r\n", true},
        {"XML", post("<PaymentTrans><Trans identifier=\"x1\"><u_action>ping</u_action></Trans></PaymentTrans>"),
         "<Resp identifier=\"x1\">", false},
        {"JSON", post(R"({"PaymentTrans":{"j1":{"u_action":"ping"}}})"), "\"j1\":{", false},
        {"REST", "GET /api/v1/system HTTP/1.1\r\nHost: x\r\n\r\n", "\"u_errorcode\":", false},
    };
    constexpr int rounds   = 1000;
    int           answered = 0;
    auto          t0       = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
        const tc &c = cases[static_cast<size_t>(i) % (sizeof(cases) / sizeof(cases[0]))];
        peer      p(port_);
        p.send_str(c.raw);
        shutdown(p.fd(), SHUT_WR);
        std::string a = c.framed ? p.frame(5000) : p.http_one(5000);
        bool        ok = a.find(c.answer) != std::string::npos;
        EXPECT_TRUE(ok) << c.name << " round " << i << ": " << a;
        EXPECT_EQ(p.read_until([](const std::string &) { return false; }, 5000), "") << c.name;
        EXPECT_TRUE(p.closed) << c.name;
        answered += ok ? 1 : 0;
        if (!ok)
            break;
    }
    std::printf("[ end of stream ] %d of %d answered in %.2f s\n", answered, rounds,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(answered, rounds);
    EXPECT_TRUE(eventually([] { return comm_io_entry_count() == 0; }));
}

// Administrative requests from a network peer need its address on the
// allow list of their kind (function calls skip the test): the lists read
// at start-up, and again once a configuration change has been applied.
TEST_F(NetReader, AdministrativeCallersMustBeOnTheAllowLists)
{
    deny_list("unauthenticated_allowlist=10.0.0.0/8, 192.168.1.7\n");
    u_bl_request_allowlists_load();
    peer p(port_);
    p.send_str(STX + "1" + FS + "u_action=version" + ETX);
    std::string f = p.frame();
    EXPECT_NE(f.find("u_errorcode=FAILURE\r\n"), std::string::npos) << f;
    EXPECT_NE(f.find("verbiage=Operation not allowed\r\n"), std::string::npos) << f;
    EXPECT_NE(f.find("code=DENY\r\n"), std::string::npos) << f;
    // The master-command list (its default holds loopback) serves sysinfo,
    // modifyconfig and ipclientlist.
    p.send_str(STX + "2" + FS + "u_action=sysinfo\nu_sysinfo=stats" + ETX);
    f = p.frame();
    EXPECT_NE(f.find("u_errorcode=SUCCESS\r\n"), std::string::npos) << f;
    // A request that is not administrative passes whatever the lists say.
    p.send_str(STX + "3" + FS + "u_action=ping" + ETX);
    f = p.frame();
    EXPECT_NE(f.find("u_errorcode=SUCCESS\r\n"), std::string::npos) << f;
    // A function call is not looked at.
    EXPECT_EQ(call({{"u_action", "version"}})["u_errorcode"], "SUCCESS");

    // A change puts loopback on the list.
    p.send_str(STX + "4" + FS + "u_action=modifyconfig\ndeny_list.unauthenticated_allowlist=127.0.0.1" + ETX);
    f = p.frame();
    EXPECT_NE(f.find("u_errorcode=SUCCESS\r\n"), std::string::npos) << f;
    EXPECT_NE(f.find("verbiage=Configuration modified\r\n"), std::string::npos) << f;
    p.send_str(STX + "5" + FS + "u_action=version" + ETX);
    f = p.frame();
    EXPECT_NE(f.find("u_errorcode=SUCCESS\r\n"), std::string::npos) << f;
    // The change brought logging up on this loop: down again before the loop goes.
    u_logging_deinit();
}

// A configuration change waits for the running sale; a request that comes
// meanwhile is held. Once the sale has ended the change runs alone (the
// held request does not count) and the held request starts after it.
TEST_F(NetReader, AChangeWaitsForTheSaleThenHeldRequestsResume)
{
    devworld::scoped sim;
    devworld::hold_next(13);
    peer sale(port_);
    sale.send_str(STX + "7" + FS + "u_action=txnrequest\nusername=merchant\npassword=secret\naction=sale\namount=1\n"
                  "u_id=M1\nu_devicetype=xpi\nu_device=" + devworld::world::get().location(0) + "\n" + ETX);
    ASSERT_TRUE(eventually([] { return devworld::holds_reached(13) == 1; }));
    peer change(port_);
    change.send_str(STX + "8" + FS + "u_action=modifyconfig\nzorvane.password_iterations=1500" + ETX);
    ASSERT_TRUE(eventually([] { return u_comm_modify_pending(); }));
    peer ping(port_);
    ping.send_str(STX + "9" + FS + "u_action=ping" + ETX);
    ASSERT_TRUE(eventually([] { return u_txn_pending_cnt() == 1; }));
    EXPECT_TRUE(change.quiet(200));
    EXPECT_TRUE(ping.quiet(0));

    // Meanwhile neither an upload nor the daily clean-up starts: the
    // starter, then a look once it has run (tasks run in order) ...
    M_event_queue_task(loop_, sm_store_tran_upload_starter, nullptr);
    std::atomic<int> uploading{-1};
    M_event_queue_task(
        loop_,
        [](M_event_t *, M_event_type_t, M_io_t *, void *a) {
            *static_cast<std::atomic<int> *>(a) = u_store_tran_upload_running() ? 1 : 0;
        },
        &uploading);
    ASSERT_TRUE(eventually([&] { return uploading.load() != -1; }));
    EXPECT_EQ(uploading.load(), 0);
    // ... and a stored transaction the clean-up would expire stays.
    M_sql_stmt_t *old = M_sql_stmt_create();
    M_sql_stmt_prepare(old, "INSERT INTO \"stored_trans_meta\" (\"u_ttid\", \"userid\", \"stored_ts\", \"last_send_ts\", "
                            "\"amount\", \"type\") VALUES (?, ?, ?, ?, ?, ?)");
    M_sql_stmt_bind_int64(old, 700);
    M_sql_stmt_bind_int32(old, 1);
    M_sql_stmt_bind_int64(old, M_time() - 15 * 86400);
    M_sql_stmt_bind_int64(old, 0);
    M_sql_stmt_bind_int64(old, 100);
    M_sql_stmt_bind_int64(old, 2);
    ASSERT_EQ(M_sql_stmt_execute(db_conn, old), M_SQL_ERROR_SUCCESS) << M_sql_stmt_get_error_string(old);
    M_sql_stmt_destroy(old);
    db_cleanup();
    M_threadpool_parent_wait(db_tpool_parent);
    M_sql_stmt_t *count = M_sql_stmt_create();
    M_sql_stmt_prepare(count, "SELECT COUNT(*) FROM \"stored_trans_meta\"");
    ASSERT_EQ(M_sql_stmt_execute(db_conn, count), M_SQL_ERROR_SUCCESS);
    EXPECT_EQ(M_sql_stmt_result_int64_direct(count, 0, 0), 1);
    M_sql_stmt_destroy(count);

    devworld::release();
    std::string s = sale.frame();
    EXPECT_EQ(s.rfind(STX + "7" + FS, 0), 0u) << s;
    std::string c = change.frame();
    EXPECT_NE(c.find("u_errorcode=SUCCESS\r\n"), std::string::npos) << c;
    EXPECT_NE(c.find("verbiage=Configuration modified\r\n"), std::string::npos) << c;
    std::string g = ping.frame();
    EXPECT_NE(g.find("verbiage=PONG\r\n"), std::string::npos) << g;
    EXPECT_FALSE(u_comm_modify_pending());
    EXPECT_EQ(u_txn_pending_cnt(), 0u);
    u_logging_deinit();
}

TEST_F(NetReader, RequestsHeldDuringAConfigurationChangeStartAfterIt)
{
    // A change pending: requests with a machine are held.
    u_comm_set_modify_pending(true);
    peer p(port_);
    p.send_str(STX + "1" + FS + "u_action=ping\nu_id=P1" + ETX + STX + "2" + FS + "u_action=ping\nu_id=P2" + ETX);
    ASSERT_TRUE(eventually([] { return u_txn_pending_cnt() == 2; }));
    EXPECT_TRUE(p.quiet(100));
    u_comm_set_modify_pending(false);
    M_event_queue_task(loop_, sm_resume_runner, nullptr);
    std::string a = p.frame();
    std::string b = p.frame();
    EXPECT_NE(a.find("u_errorcode=SUCCESS"), std::string::npos) << a;
    EXPECT_NE(b.find("u_errorcode=SUCCESS"), std::string::npos) << b;
    EXPECT_EQ(u_txn_pending_cnt(), 0u);
}

namespace {

// A request whose data object has n members besides its u_action.
std::string wide_request(int n)
{
    std::string body = R"({"PaymentTrans":{"1":{)";
    body.reserve(static_cast<size_t>(n) * 14 + 64);
    for (int i = 0; i < n; i++)
        body += "\"k" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
    body += R"("u_action":"ping"}}})";
    return body;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

// A request of 100,000 members in one object, directly and below the REST
// prefix, holds the loop for a time that grows with its size, not with its
// square (a walk of its members by name that grew as their square held it
// for minutes): a PING on another connection of the same loop is answered
// right after it, and four times the members take about four times as long
// (less than eight), however fast the machine is. The peers wait as long as
// it takes: under a sanitizer on a busy machine that is tens of seconds.
TEST_F(NetReader, AWideRequestDoesNotHoldOtherConnections)
{
    deny_list("max_failures=100\nmax_requests=100\nmax_ping=100\n");
    constexpr int k_wait_ms = 250000;
    struct tc {
        const char *name;
        std::string raw;
        std::string answer;
    };
    auto cases_of = [](int n) {
        std::string body   = wide_request(n);
        std::string framed = STX + "1" + FS;
        std::string xml    = "<PaymentTrans><Trans identifier=\"1\">";
        for (int i = 0; i < n; i++) {
            const std::string d = std::to_string(i);
            framed.append("k").append(d).append("=").append(d).append("\n");
            xml.append("<k").append(d).append(">").append(d).append("</k").append(d).append(">");
        }
        framed.append("u_action=ping").append(ETX);
        xml += "<u_action>ping</u_action></Trans></PaymentTrans>";
        return std::vector<tc>{
            {"framed", framed, "u_errorcode=SUCCESS\r\n"},
            {"XML", post(xml), "<u_errorcode>SUCCESS</u_errorcode>"},
            {"JSON", post(body), "\"u_errorcode\":\"SUCCESS\""},
            {"REST",
             "POST /api/v1/tab HTTP/1.1\r\nHost: x\r\nAuthorization: Basic bWVyY2g6cHc=\r\n"
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
             "\"u_errorcode\":"},
        };
    };
    // The other connection's PING, sent right behind the wide request.
    auto ping_after = [&](const tc &c) {
        peer wide(port_);
        peer ping(port_);
        auto t0 = std::chrono::steady_clock::now();
        wide.send_str(c.raw);
        ping.send_str(STX + "P" + FS + "u_action=ping" + ETX);
        std::string f      = ping.frame(k_wait_ms);
        double      t_ping = seconds_since(t0);
        EXPECT_NE(f.find("verbiage=PONG\r\n"), std::string::npos) << f;
        std::string a = c.raw[0] == STX[0] ? wide.frame(k_wait_ms) : wide.http(k_wait_ms);
        EXPECT_NE(a.find(c.answer), std::string::npos) << a.substr(0, 400);
        return t_ping;
    };
    constexpr int  n     = 100000;
    std::vector<tc> small = cases_of(n / 4);
    std::vector<tc> large = cases_of(n);
    for (size_t i = 0; i < large.size(); i++) {
        SCOPED_TRACE(large[i].name);
        double t_small = ping_after(small[i]);
        double t_large = ping_after(large[i]);
        std::printf("[ %s ] the other connection's PING answered after %.2f s (%d members), %.2f s (%d)\n",
                    large[i].name, t_small, n / 4, t_large, n);
        EXPECT_LT(t_large, 8 * t_small + 1.0);
    }
}

// A request whose lines end in a bare LF is read as its CR LF form and
// answered; one with a CR of its own is answered at once with the reader's
// error. Neither waits for a line end that never comes.
// Lines ended by an LF alone, or holding a CR alone, are answered with the
// reader's error at once: the connection does not wait for a CR LF that a
// peer writing bare LFs never sends.
TEST_F(NetReader, BareLineFeedsAndStrayCarriageReturnsAreAnsweredAtOnce)
{
    deny_list("max_failures=100\nmax_requests=100\nmax_ping=100\n");
    const std::string ping = R"({"PaymentTrans":{"b1":{"u_action":"ping"}}})";
    struct tc {
        std::string raw;
        std::string error;
    } cases[] = {
        {"POST / HTTP/1.1\nHost: x\nContent-Length: 2\n\n{}", "M_HTTP_ERROR_STARTLINE_MALFORMED"},
        {"POST / HTTP/1.1\nHost: x\nContent-Length: " + std::to_string(ping.size()) + "\n\n" + ping,
         "M_HTTP_ERROR_STARTLINE_MALFORMED"},
        {"POST / HTTP/1.1\r\nHost: x\nContent-Length: " + std::to_string(ping.size()) + "\r\n\n" + ping,
         "M_HTTP_ERROR_HEADER_INVALID"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\n{}", "M_HTTP_ERROR_HEADER_INVALID"},
        {"POST / HTTP/1.1\rHost: x\rContent-Length: 2\r\r{}", "M_HTTP_ERROR_STARTLINE_MALFORMED"},
        {"POST / HTTP/1.1\r\nHost: x\rContent-Length: 2\r\n\r\n{}", "M_HTTP_ERROR_HEADER_INVALID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        peer p(port_);
        p.send_str(c.raw);
        std::string a = p.http(5000);
        EXPECT_EQ(a.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << a;
        EXPECT_NE(a.find("HTTP Parse error: " + c.error), std::string::npos) << a;
    }
    // The same connection's neighbour is served as usual.
    peer ok(port_);
    ok.send_str("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping);
    std::string a = ok.http(5000);
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
    EXPECT_NE(a.find(R"("u_errorcode":"SUCCESS")"), std::string::npos) << a;
}

namespace {

// Sends raw in pieces of the given size, each once the reader has looked
// at the bytes before it (counted from base): every piece is a read of its
// own.
void send_in_pieces(peer &p, const std::string &raw, size_t from, size_t to, size_t piece, uint64_t base)
{
    for (size_t at = from; at < to; at += piece) {
        size_t n = std::min(piece, to - at);
        p.send_str(raw.substr(at, n));
        if (at + n < raw.size())
            eventually([&] { return comm_read_bytes_examined() - base >= at + n; });
    }
}

} // namespace

// A request that arrives in pieces is read on from where the last piece
// ended: in all its bytes are looked at a bounded number of times (the
// search for its end, then one parse), where a reader that parsed the whole
// buffer again at every read looked at them as often as there were pieces.
// A PING on another connection is answered while the pieces still arrive.
TEST_F(NetReader, ARequestInPiecesIsReadOnFromWhereTheLastPieceEnded)
{
    deny_list("max_failures=100\nmax_requests=100\nmax_ping=100\n");
    const std::string pad(2 << 20, 'x');
    const std::string json = R"({"PaymentTrans":{"s1":{"u_action":"ping","pad":")" + pad + R"("}}})";
    std::string       chunked =
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < json.size(); at += 4096) {
        const std::string part = json.substr(at, 4096);
        char              size[16];
        std::snprintf(size, sizeof(size), "%zx", part.size());
        chunked.append(size).append("\r\n").append(part).append("\r\n");
    }
    chunked += "0\r\n\r\n";
    struct tc {
        const char *name;
        std::string raw;
        std::string answer;
    } cases[] = {
        {"framed", STX + "s1" + FS + "u_action=ping\npad=" + pad + ETX, "u_errorcode=SUCCESS\r\n"},
        {"JSON", post(json), "\"u_errorcode\":\"SUCCESS\""},
        {"chunked", chunked, "\"u_errorcode\":\"SUCCESS\""},
        {"REST",
         "POST /api/v1/tab HTTP/1.1\r\nHost: x\r\nAuthorization: Basic bWVyY2g6cHc=\r\n"
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json,
         "\"u_errorcode\":"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer           slow(port_);
        peer           ping(port_);
        const uint64_t base = comm_read_bytes_examined();
        const size_t   half = c.raw.size() / 2;
        send_in_pieces(slow, c.raw, 0, half, 16384, base);
        auto t0 = std::chrono::steady_clock::now();
        ping.send_str(STX + "P" + FS + "u_action=ping" + ETX);
        std::string f      = ping.frame();
        double      t_ping = seconds_since(t0);
        EXPECT_NE(f.find("verbiage=PONG\r\n"), std::string::npos) << f;
        // A wide margin: the bound on the work above is what is exact.
        EXPECT_LT(t_ping, 15.0);
        send_in_pieces(slow, c.raw, half, c.raw.size(), 16384, base);
        std::string a = c.raw[0] == STX[0] ? slow.frame() : slow.http();
        EXPECT_NE(a.find(c.answer), std::string::npos) << a.substr(0, 400);
        const uint64_t looked = comm_read_bytes_examined() - base;
        std::printf("[ %s ] %zu bytes in %zu pieces: %llu bytes looked at; PING after %.3f s\n", c.name,
                    c.raw.size(), (c.raw.size() + 16383) / 16384, static_cast<unsigned long long>(looked), t_ping);
        EXPECT_LE(looked, 3 * c.raw.size() + 4096);
        EXPECT_TRUE(eventually([] { return comm_read_bytes_buffered() == 0; })) << comm_read_bytes_buffered();
    }
}

namespace {

// A framed request of exactly n bytes whose ETX has not come yet.
std::string held_head(const std::string &id, size_t n)
{
    std::string h = STX + id + FS + "u_action=ping\npad=";
    return h + std::string(n - h.size(), 'x');
}

} // namespace

// Each connection may hold up to req_max_size, and all of them together
// twice that. A request still arriving whose bytes would take the total
// past it is refused (its connection closed without an answer, whoever
// holds more): the requests before it keep their room. A newcomer with a
// small request that comes whole is served while the total is full, and
// closes nobody (its bytes count with its transaction once taken).
TEST_F(NetReader, AllConnectionsTogetherHoldABoundedNumberOfBytes)
{
    settings("[zorvane]\nreq_max_size=1000\n[deny_list]\nallowlist=\nmax_failures=100\nmax_requests=100\n"
             "max_ping=100\n");
    u_bl_init();
    const std::string ping = STX + "P" + FS + "u_action=ping" + ETX;
    struct tc {
        const char         *name;
        std::vector<size_t> held;   // what the first connections hold, in turn
        std::string         last;   // then sent by a newcomer (a whole PING, or a head)
        int                 cut;    // which is closed: a held one, -1 the newcomer, -2 none
        int                 pings;  // newcomers with a PING each, after it
    } cases[] = {
        {"a newcomer still arriving, holding less", {900, 700}, held_head("c", 800), -1, 0},
        {"the newcomer that holds the most", {600, 600}, held_head("c", 900), -1, 0},
        {"newcomers with a PING while the total is full", {1000, 990}, ping, -2, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<peer>> held;
        size_t                             sum = 0;
        for (size_t i = 0; i < c.held.size(); i++) {
            held.push_back(std::make_unique<peer>(port_));
            held.back()->send_str(held_head("h" + std::to_string(i), c.held[i]));
            sum += c.held[i];
            ASSERT_TRUE(eventually([&] { return comm_read_bytes_buffered() == sum; })) << comm_read_bytes_buffered();
        }
        auto newcomer = std::make_unique<peer>(port_);
        newcomer->send_str(c.last);
        if (c.last == ping) {
            std::string f = newcomer->frame(5000);
            EXPECT_NE(f.find("verbiage=PONG\r\n"), std::string::npos) << f;
        }
        // The one closed gets no answer; its bytes leave the count.
        if (c.cut != -2) {
            peer &gone = c.cut < 0 ? *newcomer : *held[static_cast<size_t>(c.cut)];
            EXPECT_EQ(gone.read_until([](const std::string &) { return false; }, 5000).find('\x03'),
                      std::string::npos);
            EXPECT_TRUE(gone.closed);
        }
        for (int i = 0; i < c.pings; i++) {
            peer        q(port_);
            auto        t0 = std::chrono::steady_clock::now();
            q.send_str(ping);
            std::string f = q.frame(5000);
            EXPECT_NE(f.find("verbiage=PONG\r\n"), std::string::npos) << i << ": " << f;
            std::printf("[ %s ] PING %d: %s after %.3f s\n", c.name, i, q.closed ? "closed" : "answered",
                        seconds_since(t0));
        }
        // The others are served when their requests end.
        for (size_t i = 0; i < held.size(); i++) {
            if (static_cast<int>(i) == c.cut)
                continue;
            held[i]->send_str(ETX);
            EXPECT_NE(held[i]->frame(5000).find("verbiage=PONG\r\n"), std::string::npos) << i;
        }
        if (c.cut >= 0 && c.last != ping) {
            newcomer->send_str(ETX);
            EXPECT_NE(newcomer->frame(5000).find("verbiage=PONG\r\n"), std::string::npos);
        }
        held.clear();
        newcomer.reset();
        EXPECT_TRUE(eventually([] { return comm_io_entry_count() == 0 && comm_read_bytes_buffered() == 0; }))
            << comm_read_bytes_buffered();
    }
}

// A connection refused because all of them together are full is not held
// against its peer, whichever is closed (the newcomer or one that holds
// more): its own request was within its bound. With one failure allowed,
// the closes of a full total ban nobody; a request past its own bound still
// is a failure.
TEST_F(NetReader, ARefusalForAFullTotalIsNotTheRefusedPeersFailure)
{
    settings("[zorvane]\nreq_max_size=1000\n[deny_list]\nallowlist=\nmax_failures=1\nmax_requests=100\n"
             "max_ping=100\n");
    u_bl_init();
    std::vector<std::unique_ptr<peer>> conns;
    for (size_t i = 0; i < 4; i++) {
        conns.push_back(std::make_unique<peer>(port_));
        conns.back()->send_str(held_head("h" + std::to_string(i), 490));
        ASSERT_TRUE(eventually([&] { return comm_read_bytes_buffered() == 490 * (i + 1); }))
            << comm_read_bytes_buffered();
    }
    // Each newcomer takes the total past its bound: some are closed.
    for (int i = 0; i < 2; i++) {
        conns.push_back(std::make_unique<peer>(port_));
        conns.back()->send_str(held_head("n" + std::to_string(i), 600));
        ASSERT_TRUE(eventually([] { return comm_read_bytes_buffered() <= 2000; })) << comm_read_bytes_buffered();
    }
    size_t closed = 0;
    for (auto &c : conns) {
        c->read_until([](const std::string &) { return false; }, 300);
        closed += c->closed ? 1 : 0;
    }
    EXPECT_GE(closed, 2u);
    EXPECT_EQ(ban_history(), "ipaddr,ban_event,banned_ts");
    conns.clear();
    for (int i = 0; i < 2; i++) {
        peer over(port_);
        over.send_str(held_head("o", 1200));
        over.read_until([](const std::string &) { return false; }, 5000);
        EXPECT_TRUE(over.closed);
    }
    EXPECT_NE(ban_history().find("127.0.0.1,LIMIT EXCEEDED (FAILURE),"), std::string::npos) << ban_history();
}

// A connection closed for its size leaves the count when it is closed, not
// when its peer has closed too (up to the disconnect time-out, 10 s, here
// held still by the test clock): two requests that fit beside it are read
// and served meanwhile.
TEST_F(NetReader, AConnectionClosedForItsSizeLeavesTheCountAtOnce)
{
    M_event_testclock_enable();
    settings("[zorvane]\nreq_max_size=1000\n[deny_list]\nallowlist=\nmax_failures=100\nmax_requests=100\n"
             "max_ping=100\n");
    u_bl_init();
    peer over(port_);
    over.send_str(held_head("o", 1200));
    // Closed without an answer; the peer keeps its side open.
    EXPECT_EQ(over.read_until([](const std::string &) { return false; }, 5000), "");
    EXPECT_TRUE(over.closed);
    EXPECT_TRUE(eventually([] { return comm_read_bytes_buffered() == 0; })) << comm_read_bytes_buffered();
    peer a(port_);
    peer b(port_);
    a.send_str(held_head("a", 990));
    ASSERT_TRUE(eventually([] { return comm_read_bytes_buffered() == 990; })) << comm_read_bytes_buffered();
    b.send_str(held_head("b", 990));
    ASSERT_TRUE(eventually([] { return comm_read_bytes_buffered() == 1980; })) << comm_read_bytes_buffered();
    a.send_str(ETX);
    b.send_str(ETX);
    EXPECT_NE(a.frame(5000).find("verbiage=PONG\r\n"), std::string::npos);
    EXPECT_NE(b.frame(5000).find("verbiage=PONG\r\n"), std::string::npos);
    over.close_now();
}

namespace {
size_t heap_in_use();
} // namespace

// A connection closed for its size is read no more, whatever its peer
// sends after it: the peer's bytes stay with the peer (it can send no
// more once the buffers between are full), the loop serves the others
// meanwhile, and the connection is gone at the disconnect time-out (10 s,
// moved on by the test clock) though its peer never closes.
TEST_F(NetReader, ACutConnectionIsNotReadWhateverItsPeerSends)
{
    M_event_testclock_enable();
    settings("[zorvane]\nreq_max_size=1000\n[deny_list]\nallowlist=\nmax_failures=100\nmax_requests=100\n"
             "max_ping=100\n");
    u_bl_init();
    peer              over(port_);
    std::atomic<bool> stop{false};
    std::atomic<bool> stuck{false}; // nothing could be sent for a while
    std::thread       sender([&] {
        const std::string junk = STX + "o" + FS + "u_action=ping\npad=" + std::string(65536, 'x');
        size_t            at = 0;
        int               idle_ms = 0;
        while (!stop) {
            pollfd w{over.fd(), POLLOUT, 0};
            if (poll(&w, 1, 50) <= 0) {
                if ((idle_ms += 50) >= 500)
                    stuck = true;
                continue;
            }
            ssize_t r = send(over.fd(), junk.data() + at, junk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (r <= 0)
                return;
            idle_ms = 0;
            // After the first request head, only padding.
            at = (at + static_cast<size_t>(r)) % junk.size();
            if (at == 0)
                at = 100;
        }
    });
    EXPECT_TRUE(eventually([] { return comm_read_bytes_buffered() == 0 && comm_io_entry_count() == 1; }));
    // Others are served while the peer sends.
    for (int i = 0; i < 3; i++) {
        peer q(port_);
        auto t0 = std::chrono::steady_clock::now();
        q.send_str(STX + "P" + FS + "u_action=ping" + ETX);
        std::string f = q.frame(5000);
        EXPECT_NE(f.find("verbiage=PONG\r\n"), std::string::npos) << i << ": " << f;
        EXPECT_LT(seconds_since(t0), 1.0) << i;
    }
    // Nobody reads the peer: it soon cannot send.
    EXPECT_TRUE(eventually([&] { return stuck.load(); }));
    EXPECT_EQ(comm_io_entry_count(), 1u);
    M_event_testclock_advance(10000);
    EXPECT_TRUE(eventually([] { return comm_io_entry_count() == 0; })) << comm_io_entry_count();
    stop = true;
    sender.join();
}

// A connection takes a few of its requests at a time: while they are on
// their way, the rest wait in its buffer, however many came in one write;
// a request on another connection is answered meanwhile, and every request
// is answered in the end.
TEST_F(NetReader, PipelinedRequestsAreTakenAFewAtATime)
{
    deny_list("max_failures=100000\nmax_requests=100000\nmax_ping=100000\nmax_action=100000\n");
    auto framed = [](int i) { return STX + "p" + std::to_string(i) + FS + "u_action=ping" + ETX; };
    auto json   = [](int i) {
        return post(R"({"PaymentTrans":{"j)" + std::to_string(i) + R"(":{"u_action":"ping"}}})");
    };
    struct tc {
        const char                       *name;
        std::function<std::string(int)>   request;
        std::function<std::string(peer &)> answer;
        std::function<std::string(int)>   marks;   // what the answer to request i holds
        bool                              ordered; // answers in the order of the requests
    } cases[] = {
        {"framed", framed, [](peer &p) { return p.frame(5000); },
         [](int i) { return STX + "p" + std::to_string(i) + FS; }, false},
        {"JSON over HTTP", json, [](peer &p) { return p.http_one(5000); },
         [](int i) { return "\"j" + std::to_string(i) + "\":{"; }, true},
    };
    constexpr int n = 3000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string all;
        for (int i = 0; i < n; i++)
            all += c.request(i);
        ASSERT_TRUE(eventually([] { return u_txn_running_cnt() == 0; }));
        std::atomic<bool>     stop{false};
        std::atomic<uint64_t> most{0};
        std::thread           sampler([&] {
            while (!stop) {
                uint64_t now = u_txn_running_cnt();
                if (now > most)
                    most = now;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        peer p(port_, 4096);
        std::thread writer([&] { p.send_str(all); });
        // The peer reads nothing for a while; another client is served.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < 3; i++) {
            peer q(port_);
            auto t0 = std::chrono::steady_clock::now();
            q.send_str(STX + "Q" + FS + "u_action=ping" + ETX);
            EXPECT_NE(q.frame(5000).find("verbiage=PONG\r\n"), std::string::npos) << i;
            std::printf("[ pipelined %s ] another client's PING %d after %.3f s\n", c.name, i, seconds_since(t0));
            EXPECT_LT(seconds_since(t0), 1.0) << i;
        }
        // Framed answers carry their identifier and may come in any order.
        std::set<std::string> heads;
        for (int i = 0; i < n; i++) {
            std::string a = c.answer(p);
            if (c.ordered)
                ASSERT_NE(a.find(c.marks(i)), std::string::npos) << i << ": " << a.substr(0, 200);
            else
                heads.insert(a.substr(0, a.find(FS) + 1));
        }
        for (int i = 0; !c.ordered && i < n; i++)
            EXPECT_EQ(heads.count(c.marks(i)), 1u) << i;
        writer.join();
        stop = true;
        sampler.join();
        std::printf("[ pipelined %s ] at most %llu transactions at once\n", c.name,
                    static_cast<unsigned long long>(most.load()));
        EXPECT_LE(most.load(), 20u);
    }
}

// The bound of one request holds against the request being read: many
// small requests sent at once, together far past req_max_size, are all
// answered on an open connection and are no failure of their peer; one
// past the bound behind them still closes the connection as over its size.
TEST_F(NetReader, ManySmallRequestsAtOnceAreNotOneRequestPastItsSize)
{
    constexpr size_t bound = 65536;
    constexpr int    n     = 400; // about 1 KiB each: six times the bound
    const std::string pad(1000, 'p');
    auto framed = [&](int i) { return STX + "s" + std::to_string(i) + FS + "u_action=ping\npad=" + pad + ETX; };
    auto json   = [&](int i) {
        return post(R"({"PaymentTrans":{"j)" + std::to_string(i) + R"(":{"u_action":"ping","pad":")" + pad +
                    R"("}}})");
    };
    struct tc {
        const char                        *name;
        std::function<std::string(int)>    request;
        std::function<std::string(peer &)> answer;
        std::function<std::string(int)>    marks;
        std::string                        last; // sent after the n requests
        bool                               closed;
    } cases[] = {
        {"framed", framed, [](peer &p) { return p.frame(5000); },
         [](int i) { return STX + "s" + std::to_string(i) + FS; }, "", false},
        {"JSON over HTTP", json, [](peer &p) { return p.http_one(5000); },
         [](int i) { return "\"j" + std::to_string(i) + "\":{"; }, "", false},
        {"framed, then one past the bound", framed, [](peer &p) { return p.frame(5000); },
         [](int i) { return STX + "s" + std::to_string(i) + FS; }, held_head("big", bound + 1000), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings("[zorvane]\nreq_max_size=" + std::to_string(bound) +
                 "\n[deny_list]\nallowlist=\nmax_failures=1\nmax_requests=100000\nmax_ping=100000\n");
        u_bl_init();
        std::string all;
        for (int i = 0; i < n; i++)
            all += c.request(i);
        all += c.last;
        peer             p(port_);
        std::atomic<bool> sent_all{false};
        // (Not send_str: the connection closed for its size may refuse the rest.)
        std::thread writer([&] {
            ssize_t r = send(p.fd(), all.data(), all.size(), MSG_NOSIGNAL);
            sent_all  = r == static_cast<ssize_t>(all.size());
        });
        std::set<std::string> answered;
        for (int i = 0; i < n; i++) {
            std::string a = c.answer(p);
            if (a.find("PONG") == std::string::npos)
                break;
            for (int j = 0; j < n; j++) {
                if (a.find(c.marks(j)) != std::string::npos) {
                    answered.insert(c.marks(j));
                    break;
                }
            }
        }
        if (c.closed) {
            // Answers not yet written go with the close: some may be missing.
            p.read_until([](const std::string &) { return false; }, 5000);
            EXPECT_TRUE(p.closed);
        } else {
            EXPECT_EQ(answered.size(), static_cast<size_t>(n));
            EXPECT_FALSE(p.closed);
        }
        // One request past the bound is one failure (max_failures=1: the
        // second bans): the peer is banned now only if the case was one.
        {
            peer over(port_);
            over.send_str(held_head("o", bound + 1000));
            over.read_until([](const std::string &) { return false; }, 5000);
            EXPECT_TRUE(over.closed);
        }
        EXPECT_EQ(ban_history().find("127.0.0.1,LIMIT EXCEEDED (FAILURE),") != std::string::npos, c.closed)
            << ban_history();
        writer.join();
        EXPECT_TRUE(sent_all || c.closed);
    }
}

// What the layer counts is what the connections' requests take of the
// heap, within a quarter: requests held while they arrive (framed, HTTP
// bodies) with all connections together near the total.
TEST_F(NetReader, TheCountIsWhatTheHeldRequestsTake)
{
    constexpr size_t bound = 1u << 20;
    settings("[zorvane]\nreq_max_size=" + std::to_string(bound) +
             "\n[deny_list]\nallowlist=\nmax_failures=100\nmax_requests=100\nmax_connect=100\n");
    u_bl_init();
    constexpr size_t each = 500 * 1024; // three of them near the total
    struct tc {
        const char *name;
        std::string head; // then padding up to `each`, the request unfinished
    } cases[] = {
        {"framed", STX + "f" + FS + "u_action=ping\npad="},
        {"HTTP body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 * each) +
                          "\r\n\r\n{\"PaymentTrans\":{\"h\":{\"u_action\":\"ping\",\"pad\":\""},
    };
    {
        // Whatever the first connection makes once is made before counting.
        peer first(port_);
        first.send_str(cases[1].head);
        ASSERT_TRUE(eventually([] { return comm_read_bytes_buffered() > 0; }));
    }
    ASSERT_TRUE(eventually([] { return comm_io_entry_count() == 0; }));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t                       before = heap_in_use();
        std::vector<std::unique_ptr<peer>> held;
        for (int i = 0; i < 3; i++) {
            held.push_back(std::make_unique<peer>(port_));
            held.back()->send_str(c.head);
            // In pieces, as a peer on a real network sends them.
            for (size_t at = c.head.size(); at < each; at += 1460)
                held.back()->send_str(std::string(std::min<size_t>(1460, each - at), 'x'));
        }
        ASSERT_TRUE(eventually([&] { return comm_read_bytes_buffered() >= 3 * each; }))
            << comm_read_bytes_buffered();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t counted = comm_read_bytes_buffered();
        const size_t live    = heap_in_use() - before;
        std::printf("[ count ] %s: %zu bytes sent, %zu counted, %zu taken\n", c.name, 3 * each, counted, live);
        EXPECT_EQ(comm_io_entry_count(), 3u);
        EXPECT_LE(counted, 2 * bound);
        EXPECT_LE(live, counted + counted / 4);
        held.clear();
        ASSERT_TRUE(eventually([] { return comm_io_entry_count() == 0 && comm_read_bytes_buffered() == 0; }));
    }
}

// The bytes of an HTTP request's start line and headers count as they
// came, blanks and all.
TEST_F(NetReader, AnHttpHeadCountsAsItCame)
{
    deny_list("max_failures=100\nmax_requests=100\n");
    const std::string pad(3000, ' ');
    const std::string heads[] = {
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n",
        "POST / HTTP/1.1\r\nHost:" + pad + "x" + pad + "\r\nContent-Length: 10\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nX-Tabs:\t\t\t\tv\t\t\t\t\r\nX-Empty:" + pad + "\r\nContent-Length: 10\r\n\r\n",
        "POST /?" + std::string(2000, 'q') + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n",
    };
    for (const auto &h : heads) {
        SCOPED_TRACE(h.substr(0, 60));
        peer p(port_);
        p.send_str(h + "{\"a\"");
        EXPECT_TRUE(eventually([&] { return comm_read_bytes_buffered() == h.size() + 4; }))
            << comm_read_bytes_buffered() << " of " << h.size() + 4;
        p.close_now();
        ASSERT_TRUE(eventually([] { return comm_io_entry_count() == 0; }));
    }
}

namespace {

std::string escaped(const std::string &s, const std::vector<std::pair<char, std::string>> &table)
{
    std::string out;
    for (char c : s) {
        auto it = std::find_if(table.begin(), table.end(), [c](const auto &e) { return e.first == c; });
        if (it != table.end())
            out += it->second;
        else
            out += c;
    }
    return out;
}

std::string pct(const std::string &s)
{
    std::string out;
    char        hex[4];
    for (unsigned char c : s) {
        std::snprintf(hex, sizeof(hex), "%%%02X", c);
        out += hex;
    }
    return out;
}

// Bytes of every kind: any byte, UTF-8 of two to four bytes, the markup's
// own characters, control bytes.
std::string random_bytes(std::mt19937 &rng)
{
    static const char *const k_pieces[] = {"\xff", "\xfe", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                           "\xed\xa0\x80", "\xef\xbf\xbe", "\xc0\xaf", "&", "<", ">", "\"",
                                           "'", "]]>", "\\", "\x01", "\x1f", "\t", "\r\n", "\x7f", "&amp;",
                                           "&#0;", "\xf4\x90\x80\x80", "\xe0\x80"};
    std::string out;
    size_t      n = rng() % 12;
    for (size_t i = 0; i < n; i++) {
        if (rng() % 2 == 0)
            out += static_cast<char>(rng() % 255 + 1);
        else
            out += k_pieces[rng() % (sizeof(k_pieces) / sizeof(k_pieces[0]))];
    }
    return out;
}

// What an HTTP answer says about itself, and its body.
struct answer_parts {
    std::string head;
    std::string body;
};

answer_parts split_answer(const std::string &msg)
{
    size_t h = msg.find("\r\n\r\n");
    if (h == std::string::npos)
        return {msg, ""};
    return {msg.substr(0, h), msg.substr(h + 4)};
}

// XML 1.0 holds no control byte but tab, line feed and carriage return.
bool xml_control_free(const std::string &s)
{
    return std::none_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 && u != '\t' && u != '\n' && u != '\r';
    });
}

// Whether the answer's body is well-formed in its content type, read by the
// library's own readers and by established ones.
void expect_well_formed(const std::string &msg)
{
    answer_parts a = split_answer(msg);
    ASSERT_EQ(a.head.rfind("HTTP/1.1 ", 0), 0u) << msg;
    if (a.head.find("Content-Type: application/xml; charset=utf-8") != std::string::npos) {
        pugi::xml_document     doc;
        pugi::xml_parse_result r = doc.load_buffer(a.body.data(), a.body.size(), pugi::parse_default,
                                                   pugi::encoding_utf8);
        EXPECT_TRUE(r) << r.description() << "\n" << a.body;
        M_xml_node_t *mine = M_xml_read(a.body.data(), a.body.size(), M_XML_READER_NONE, nullptr, nullptr,
                                        nullptr, nullptr);
        EXPECT_NE(mine, nullptr) << a.body;
        M_xml_node_destroy(mine);
        // pugixml takes its bytes as they are: the text must also be UTF-8
        // (nlohmann refuses to write a string that is not) of XML characters.
        EXPECT_NO_THROW(std::string text = nlohmann::json(a.body).dump()) << a.body;
        EXPECT_TRUE(xml_control_free(a.body)) << a.body;
    } else if (a.head.find("Content-Type: application/json; charset=utf-8") != std::string::npos) {
        EXPECT_NO_THROW(nlohmann::json doc = nlohmann::json::parse(a.body)) << a.body;
        M_json_node_t *mine = M_json_read(a.body.data(), a.body.size(), M_JSON_READER_NONE, nullptr, nullptr,
                                          nullptr, nullptr);
        EXPECT_NE(mine, nullptr) << a.body;
        M_json_node_destroy(mine);
    } else {
        ADD_FAILURE() << "neither XML nor JSON: " << msg;
    }
}

} // namespace

// Whatever bytes a request holds (in its identifier, its values, its path
// or its whole body), every XML and JSON answer is well-formed: random bytes
// through each envelope, every answer read back by the library's readers
// and by pugixml and nlohmann.
TEST_F(NetReader, EveryXmlAndJsonAnswerIsWellFormedWhateverTheRequestBytes)
{
    deny_list("max_failures=100000\nmax_requests=100000\nmax_ping=100000\nmax_action=100000\n"
              "max_connect=100000\nmax_authentication_failures=100000\n");
    const std::vector<std::pair<char, std::string>> attr = {{'&', "&amp;"}, {'<', "&lt;"}, {'"', "&quot;"}};
    const std::vector<std::pair<char, std::string>> text = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}};
    const std::vector<std::pair<char, std::string>> json = {{'"', "\\\""}, {'\\', "\\\\"}};
    std::mt19937                                    rng(20261217);
    std::vector<std::string>                        samples = {"\xff\xfe", "\xf0\x9f\x98\x80", "\x01<&>"};
    for (int i = 0; i < 60; i++)
        samples.push_back(random_bytes(rng));
    for (const auto &r : samples) {
        const std::string rest_head = "Host: x\r\nAuthorization: Basic bWVyY2g6cHc=\r\nUser-Agent: " +
                                      escaped(r, {{'\r', " "}, {'\n', " "}, {'\0', " "}}) + "\r\n";
        const std::string requests[] = {
            post("<PaymentTrans><Trans identifier=\"" + escaped(r, attr) + "\"><u_action>ping</u_action><k>" +
                 escaped(r, text) + "</k></Trans></PaymentTrans>"),
            post("<PaymentTrans><Trans identifier=\"" + r + "\"><u_action>" + r +
                 "</u_action></Trans></PaymentTrans>"),
            post(R"({"PaymentTrans":{")" + escaped(r, json) + R"(":{"u_action":"ping","k":")" + escaped(r, json) +
                 R"("}}})"),
            post(R"({"PaymentTrans":{"1":{"u_action":")" + escaped(r, json) + R"("}}})"),
            post("<" + r),
            post("{" + r),
            "GET /api/v1/tab?x=" + pct(r) + " HTTP/1.1\r\n" + rest_head + "\r\n",
            "GET /api/v1/" + pct(r) + " HTTP/1.1\r\n" + rest_head + "\r\n",
            "POST /api/v1/tab HTTP/1.1\r\n" + rest_head + "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(r.size() + 2) + "\r\n\r\n{" + r + "}",
        };
        for (const auto &q : requests) {
            SCOPED_TRACE(testing::PrintToString(q));
            peer p(port_);
            p.send_str(q);
            expect_well_formed(p.http(5000));
        }
    }
}

namespace {

// The listening socket on the port gets a send buffer of `bytes` (its
// connections take it on): the kernel then takes a known, small share of
// what they write.
void small_send_buffer(uint16_t port, int bytes)
{
    for (int fd = 3; fd < 1024; fd++) {
        sockaddr_in a{};
        socklen_t   len  = sizeof(a);
        int         on   = 0;
        socklen_t   olen = sizeof(on);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET ||
            ntohs(a.sin_port) != port || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &olen) != 0 || on == 0)
            continue;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        return;
    }
    ADD_FAILURE() << "no listener on port " << port;
}

// Bytes the process has allocated and not freed: the sanitizer's own count
// under a sanitizer, the system allocator's otherwise, and the blocks the
// library's allocator mapped on its own, which neither sees.
size_t heap_in_use()
{
#if NET_READER_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes() + M_mem_mapped_in_use();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd + M_mem_mapped_in_use();
#endif
}

// Whether the other side has closed its sending side (bytes may still wait).
bool peer_closed_writing(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

// A connection that holds a few bytes costs those bytes and a small
// constant (not a read's worth of room it never filled), and what it cost
// is given back when it closes.
TEST_F(NetReader, AHeldConnectionCostsWhatItHolds)
{
    deny_list("max_failures=100000\nmax_requests=100000\nmax_connect=100000\n");
    const std::string starts[] = {STX,
                                  STX + "1",
                                  STX + "12" + FS + "u_a",
                                  STX + "123" + FS + "u_action=pi",
                                  "POST / H",
                                  "GET /api/v1/tab ",
                                  "OPTIONS / HTTP/1.1\r\n",
                                  std::string(1, 'P')};
    constexpr int n = 200;
    {
        // Whatever the first connection makes once is made before counting.
        peer first(port_);
        first.send_str(starts[3]);
        ASSERT_TRUE(eventually([] { return comm_read_bytes_buffered() > 0; }));
    }
    ASSERT_TRUE(eventually([] { return comm_io_entry_count() == 0; }));
    const size_t                       before = heap_in_use();
    std::vector<std::unique_ptr<peer>> held;
    size_t                             sum = 0;
    for (int i = 0; i < n; i++) {
        const std::string &s = starts[static_cast<size_t>(i) % (sizeof(starts) / sizeof(starts[0]))];
        held.push_back(std::make_unique<peer>(port_));
        held.back()->send_str(s);
        sum += s.size();
    }
    ASSERT_TRUE(eventually([&] { return comm_io_entry_count() == n && comm_read_bytes_buffered() == sum; }))
        << comm_io_entry_count() << " " << comm_read_bytes_buffered() << " of " << sum;
    const size_t during = heap_in_use();
    const size_t each   = during > before ? (during - before) / n : 0;
    std::printf("[ held ] %d connections holding %zu bytes: %zu bytes each\n", n, sum, each);
    EXPECT_LE(each, 16384u);
    held.clear();
    ASSERT_TRUE(eventually([] { return comm_io_entry_count() == 0; }));
    const size_t after = heap_in_use();
    std::printf("[ held ] after they closed: %zd bytes more than before\n",
                static_cast<ssize_t>(after) - static_cast<ssize_t>(before));
    // What stays (the loop's tables grown for the descriptors, and the
    // like) is no part of what the connections held.
    EXPECT_LE(after, before + static_cast<size_t>(n) * 1024);
}

// HTTP answers on one connection go out in the order of the requests (a
// client pairs them by order alone), a refusal too (a refusal ends the
// reading of what was sent with it); framed answers carry their identifier
// and go out as they come.
TEST_F(NetReader, HttpAnswersGoOutInTheOrderOfTheRequests)
{
    deny_list("max_failures=1000\nmax_requests=1000\nmax_ping=1000\nmax_action=1000\n");
    auto json_ping = [](const std::string &id) {
        return post(R"({"PaymentTrans":{")" + id + R"(":{"u_action":"ping"}}})");
    };
    struct tc {
        const char              *name;
        std::string              raw;
        std::vector<std::string> answers; // what each answer holds, in order
    } cases[] = {
        {"OPTIONS, then an unknown endpoint",
         "OPTIONS /api/v1/tab HTTP/1.1\r\nHost: x\r\n\r\nGET /api/v2/tab HTTP/1.1\r\nHost: x\r\n\r\n",
         {"Access-Control-Max-Age: 86400\r\n", "HTTP/1.1 404 Not Found\r\n"}},
        {"five JSON pings",
         json_ping("j1") + json_ping("j2") + json_ping("j3") + json_ping("j4") + json_ping("j5"),
         {"\"j1\":{", "\"j2\":{", "\"j3\":{", "\"j4\":{", "\"j5\":{"}},
        {"each envelope, then a refusal",
         post("<PaymentTrans><Trans identifier=\"x1\"><u_action>ping</u_action></Trans></PaymentTrans>") +
             "GET /api/v1/system HTTP/1.1\r\nHost: x\r\n\r\n" + json_ping("j2") +
             "OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n" + post("{"),
         {"<Resp identifier=\"x1\">", "\"u_errorcode\":\"SUCCESS\"", "\"j2\":{", "Access-Control-Max-Age: 86400\r\n",
          "Could not parse JSON data"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int run = 0; run < 5; run++) {
            peer p(port_);
            p.send_str(c.raw);
            for (size_t i = 0; i < c.answers.size(); i++) {
                std::string a = p.http_one(5000);
                EXPECT_NE(a.find(c.answers[i]), std::string::npos) << "answer " << i << "\n" << a;
            }
        }
    }

    // A sale that waits at the device holds back the answer of a PING sent
    // after it on the same connection.
    {
        devworld::scoped sim;
        devworld::hold_next(13);
        peer        p(port_);
        std::string body = R"({"PaymentTrans":{"s1":{)";
        for (const auto &e : kv{{"u_action", "txnrequest"}, {"username", "merchant"}, {"password", "secret"},
                                {"action", "sale"}, {"amount", "1"}, {"u_devicetype", "xpi"}, {"u_id", "H1"},
                                {"u_device", devworld::world::get().location(0)}})
            body += "\"" + e.first + "\":\"" + e.second + "\",";
        body.back() = '}';
        p.send_str(post(body + "}}") + json_ping("j1"));
        ASSERT_TRUE(eventually([] { return devworld::holds_reached(13) == 1; }));
        EXPECT_TRUE(p.quiet(300));
        devworld::release();
        std::string a = p.http_one();
        EXPECT_NE(a.find("\"s1\":{"), std::string::npos) << a;
        std::string b = p.http_one();
        EXPECT_NE(b.find("\"j1\":{"), std::string::npos) << b;
    }
    // Requests held during a configuration change: the refusal behind a
    // held HTTP request waits for it; behind a held framed request it goes
    // out at once.
    u_comm_set_modify_pending(true);
    peer http(port_);
    peer framed(port_);
    http.send_str(json_ping("j1") + "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    framed.send_str(STX + "P" + FS + "u_action=ping" + ETX + STX + FS + "u_action=ping" + ETX);
    ASSERT_TRUE(eventually([] { return u_txn_pending_cnt() == 2; }));
    std::string f = framed.frame(5000);
    EXPECT_NE(f.find("verbiage=Missing FS\r\n"), std::string::npos) << f;
    EXPECT_TRUE(http.quiet(300));
    u_comm_set_modify_pending(false);
    M_event_queue_task(loop_, sm_resume_runner, nullptr);
    f = framed.frame();
    EXPECT_EQ(f.rfind(STX + "P" + FS, 0), 0u) << f;
    std::string a = http.http_one();
    EXPECT_NE(a.find("\"j1\":{"), std::string::npos) << a;
    std::string b = http.http_one();
    EXPECT_NE(b.find("Not a direct POST"), std::string::npos) << b;
}

namespace {

// Sends what it can; the other side may have closed already.
void send_some(int fd, const std::string &s) { (void)send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

} // namespace

// A malformed HTTP request is answered 400 and its connection closed: where
// a next request would begin is unknown, so nothing more the peer sends is
// read, and the one bad request is one failure (two would ban).
TEST_F(NetReader, AMalformedHttpRequestIsAnswered400AndClosed)
{
    deny_list("max_failures=1\nmax_requests=100\nmax_ping=100\n");
    const std::string trailer = "X-Pad: " + std::string(1000, 't') + "\r\n";
    struct tc {
        const char              *name;
        std::string              first; // up to the fault
        std::vector<std::string> later; // each sent as a write of its own
    } cases[] = {
        {"a header line without a colon",
         "POST / HTTP/1.1\r\nHost: x\r\nno colon here\r\nContent-Length: 5\r\n\r\n",
         {"hello", STX + "A1" + FS + "u_action=ping" + ETX, "more bytes", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}},
        {"trailers trickled past 8 KiB",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n",
         std::vector<std::string>(12, trailer)},
        {"after a request answered on the same connection",
         post(R"({"PaymentTrans":{"j1":{"u_action":"ping"}}})") + "GET / HTTP/1.1\r\nHost x\r\n\r\n",
         {"x", "y", "z"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer p(port_);
        p.send_str(c.first);
        for (const auto &w : c.later) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            send_some(p.fd(), w);
        }
        std::string a = p.http_one(5000);
        if (a.find("\"j1\":{") != std::string::npos)
            a = p.http_one(5000);
        EXPECT_EQ(a.rfind("HTTP/1.1 400 ", 0), 0u) << a;
        EXPECT_NE(a.find("HTTP Parse error"), std::string::npos) << a;
        std::string rest = p.read_until([](const std::string &) { return false; }, 5000);
        EXPECT_TRUE(p.closed);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(ban_history(), "ipaddr,ban_event,banned_ts");
        deny_list("max_failures=1\nmax_requests=100\nmax_ping=100\n");
    }
}

// More requests than a connection takes at a time, sent at once and
// followed by the end of the peer's stream or by a malformed HTTP request:
// those waiting in its buffer are all answered (HTTP ones in order), then
// the 400, then the connection is closed.
TEST_F(NetReader, RequestsWaitingTheirTurnAreAnsweredBeforeTheClose)
{
    deny_list("max_failures=100000\nmax_requests=100000\nmax_ping=100000\nmax_action=100000\n");
    constexpr int n      = 40;
    auto          framed = [](int i) { return STX + "p" + std::to_string(i) + FS + "u_action=ping" + ETX; };
    auto          json   = [](int i) {
        return post(R"({"PaymentTrans":{"j)" + std::to_string(i) + R"(":{"u_action":"ping"}}})");
    };
    struct tc {
        const char *name;
        bool        http;
        std::string after; // sent after the requests; empty: the end of stream
    } cases[] = {
        {"framed, then the end of stream", false, ""},
        {"HTTP, then the end of stream", true, ""},
        {"HTTP, then a malformed request", true, "GET / HTTP/1.1\r\nHost x\r\n\r\n"},
        {"HTTP, then a malformed request and the end of stream", true, "GET / HTTP/1.1\r\nHost x\r\n\r\n"},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        const tc &c = cases[k];
        SCOPED_TRACE(c.name);
        auto        t0 = std::chrono::steady_clock::now();
        std::string all;
        for (int i = 0; i < n; i++)
            all += c.http ? json(i) : framed(i);
        peer p(port_);
        p.send_str(all + c.after);
        if (c.after.empty() || k == 3)
            shutdown(p.fd(), SHUT_WR);
        std::set<std::string> heads;
        for (int i = 0; i < n; i++) {
            std::string a = c.http ? p.http_one(5000) : p.frame(5000);
            if (c.http)
                ASSERT_NE(a.find("\"j" + std::to_string(i) + "\":{"), std::string::npos) << i << ": " << a;
            else
                heads.insert(a.substr(0, a.find(FS) + 1));
        }
        for (int i = 0; !c.http && i < n; i++)
            EXPECT_EQ(heads.count(STX + "p" + std::to_string(i) + FS), 1u) << i;
        if (!c.after.empty()) {
            EXPECT_EQ(p.http_one(5000).rfind("HTTP/1.1 400 ", 0), 0u);
        }
        EXPECT_EQ(p.read_until([](const std::string &) { return false; }, 5000), "");
        EXPECT_TRUE(p.closed);
        p.close_now();
        EXPECT_TRUE(eventually([] { return comm_io_entry_count() == 0; }));
        std::printf("[ waiting their turn ] %s: %.3f s\n", c.name, seconds_since(t0));
    }
}

// A connection closing after a malformed request, its sale still at the
// device, whose peer then ends its stream: the loop does not spin on the
// peer's end meanwhile, and the sale's answer goes out before the close.
TEST_F(NetReader, AClosingConnectionWhosePeerEndsWaitsQuietly)
{
    deny_list("max_failures=100\nmax_requests=100\nmax_ping=100\nmax_action=100\n");
    devworld::scoped sim;
    devworld::hold_next(13);
    peer p(port_);
    p.send_str(STX + "7" + FS +
               "u_action=txnrequest\nusername=merchant\npassword=secret\naction=sale\namount=1\n"
               "u_id=N1\nu_devicetype=xpi\nu_device=" +
               devworld::world::get().location(0) + "\n" + ETX);
    ASSERT_TRUE(eventually([&] { return devworld::holds_reached(13, 0) == 1; }));
    p.send_str("GET / HTTP/1.1\r\nHost x\r\n\r\n");
    EXPECT_EQ(p.http_one(5000).rfind("HTTP/1.1 400 ", 0), 0u);
    shutdown(p.fd(), SHUT_WR);
    auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    double c0 = cpu();
    EXPECT_TRUE(p.quiet(500));
    double used = cpu() - c0;
    std::printf("[ closing ] %.3f s of CPU in 0.5 s of waiting for the sale\n", used);
    EXPECT_LT(used, 0.2);
    EXPECT_EQ(u_txn_running_cnt(), 1u);
    devworld::release(0);
    std::string f = p.frame();
    EXPECT_EQ(f.rfind(STX + "7" + FS, 0), 0u) << f;
    EXPECT_NE(f.find("u_errorcode=SUCCESS\r\n"), std::string::npos) << f;
    EXPECT_EQ(p.read_until([](const std::string &) { return false; }, 5000), "");
    EXPECT_TRUE(p.closed);
    ASSERT_TRUE(eventually([] { return u_txn_running_cnt() == 0; }));
}

// "Expect: 100-continue" is answered before the body comes: 100 Continue
// in the request's place among the connection's answers, or, for a body
// declared past req_max_size, the close of a request past its size at once.
TEST_F(NetReader, ExpectContinueIsAnsweredBeforeTheBody)
{
    settings("[zorvane]\nreq_max_size=100000\n[deny_list]\nallowlist=\nmax_failures=100\nmax_requests=100\n"
             "max_ping=100\n");
    u_bl_init();
    const std::string body     = R"({"PaymentTrans":{"e1":{"u_action":"ping"}}})";
    const std::string cont     = "HTTP/1.1 100 Continue\r\n\r\n";
    auto              head     = [](const std::string &version, size_t len) {
        return "POST / HTTP/" + version + "\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(len) + "\r\n\r\n";
    };
    const std::string ping = post(R"({"PaymentTrans":{"j0":{"u_action":"ping"}}})");
    struct tc {
        const char *name;
        std::string head;
        bool        cont;   // 100 Continue comes before the body is sent
        bool        closed; // closed at once, without an answer
    } cases[] = {
        {"HTTP/1.1", head("1.1", body.size()), true, false},
        {"behind an answer on the same connection", ping + head("1.1", body.size()), true, false},
        {"HTTP/1.0 (ignored)", head("1.0", body.size()), false, false},
        {"a body past the bound", head("1.1", 200000000), false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer p(port_);
        auto t0 = std::chrono::steady_clock::now();
        p.send_str(c.head);
        if (c.head.rfind(ping, 0) == 0) {
            EXPECT_NE(p.http_one(5000).find("\"j0\":{"), std::string::npos);
        }
        if (c.closed) {
            EXPECT_EQ(p.read_until([](const std::string &) { return false; }, 5000), "");
            EXPECT_TRUE(p.closed);
            EXPECT_LT(seconds_since(t0), 1.0);
            continue;
        }
        if (c.cont)
            EXPECT_EQ(p.http_one(2000), cont);
        else
            EXPECT_TRUE(p.quiet(300));
        p.send_str(body);
        std::string a = p.http_one();
        EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
        EXPECT_NE(a.find("\"e1\":{"), std::string::npos) << a;
    }
}

// Answers a peer does not read are bounded: past req_max_size of them the
// connection is read no further, however many requests it sent; once the
// peer reads, they are all there. A request echoing a
// large identifier to a peer that does not read no longer grows the
// process with every request.
TEST_F(NetReader, AnswersNobodyReadsAreBounded)
{
    constexpr size_t bound = 2u << 20;
    settings("[zorvane]\nreq_max_size=" + std::to_string(bound) +
             "\n[deny_list]\nallowlist=\nmax_failures=100000\nmax_requests=100000\nmax_ping=100000\n");
    u_bl_init();
    const std::string id(32768, 'i');
    const std::string frame = STX + id + FS + "u_action=ping" + ETX;
    constexpr size_t  k     = 2000; // 64 MB of requests, as much of answers
    peer              p(port_, 4096);
    const size_t      before = heap_in_use();
    std::atomic<bool> stop{false};
    std::atomic<bool> sent_all{false};
    std::atomic<bool> stuck{false}; // nothing could be sent for a while
    std::atomic<size_t> peak{0};
    std::thread         sampler([&] {
        while (!stop) {
            size_t now = heap_in_use();
            if (now > before && now - before > peak)
                peak = now - before;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread sender([&] {
        size_t i = 0, at = 0;
        int    idle_ms = 0;
        while (!stop && i < k) {
            pollfd w{p.fd(), POLLOUT, 0};
            if (poll(&w, 1, 50) <= 0) {
                if ((idle_ms += 50) >= 250)
                    stuck = true;
                continue;
            }
            ssize_t r = send(p.fd(), frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (r <= 0)
                return;
            idle_ms = 0;
            at += static_cast<size_t>(r);
            if (at == frame.size()) {
                at = 0;
                i++;
            }
        }
        sent_all = i == k;
    });
    // The peer reads nothing until the listener stopped reading it (it can
    // send no more), closed it, or took everything.
    EXPECT_TRUE(eventually([&] { return sent_all || stuck || peer_closed_writing(p.fd()); }));
    std::printf("[ unread ] sent all %d, stuck %d: %zu bytes held, the process grew by %zu bytes\n",
                sent_all.load(), stuck.load(), comm_read_bytes_buffered(), peak.load());
    // Read no further meanwhile, nothing is lost: once the peer reads,
    // every answer comes with its identifier, and the rest of the requests
    // are read and answered; the connection stays open.
    // (A failed check leaves the reading, not the test: the threads are
    // joined below whatever happened.)
    size_t answers  = 0;
    auto   read_all = [&] {
        while (answers < k) {
            std::string f = p.frame();
            ASSERT_FALSE(p.closed) << "closed after " << answers << " answers";
            ASSERT_EQ(f.rfind(STX + id + FS, 0), 0u) << answers << ": " << f.substr(0, 100);
            ASSERT_NE(f.find("verbiage=PONG\r\n"), std::string::npos) << answers;
            answers++;
        }
    };
    read_all();
    EXPECT_EQ(answers, k);
    stop = true;
    shutdown(p.fd(), SHUT_RDWR);
    sender.join();
    sampler.join();
    // What the connection holds is within twice the bound; the process
    // holds more (blocks grown by doubling, the requests on their way), but
    // not with every request.
    std::printf("[ unread ] at most %zu bytes more than before\n", peak.load());
    EXPECT_LT(peak.load(), 12 * bound);
}

// A write buffer its peer drains counts by what it still holds: the
// answers a peer did not read grew it, then the peer read most of them.
// Two other connections then send requests that fit beside what is left
// (they would not beside the block at its largest, and the drained
// connection, counted by that block, would be the one closed). Nobody is
// closed, and every answer comes.
TEST_F(NetReader, ADrainedWriteBufferCountsByWhatItHolds)
{
    constexpr size_t bound = 2u << 20;
    settings("[zorvane]\nreq_max_size=" + std::to_string(bound) +
             "\n[deny_list]\nallowlist=\nmax_failures=100\nmax_requests=1000\nmax_ping=1000\n");
    u_bl_init();
    // The connections' send buffer is made small (their listener's, which
    // they take on), so that what the kernel takes of the answers is known.
    small_send_buffer(port_, 65536);
    const std::string id(32768, 'i');
    constexpr size_t  k = 56; // answers near the bound, all made at once
    std::string       pings;
    for (size_t i = 0; i < k; i++)
        pings += STX + id + std::to_string(i) + FS + "u_action=ping" + ETX;
    peer a(port_, 4096);
    a.send_str(pings);
    ASSERT_TRUE(eventually([] { return u_txn_running_cnt() == 0 && comm_read_bytes_buffered() > (3u << 19); }))
        << comm_read_bytes_buffered();
    const size_t full    = comm_read_bytes_buffered();
    size_t       answers = 0;
    for (; answers < k - 12; answers++)
        ASSERT_NE(a.frame(5000).find("verbiage=PONG\r\n"), std::string::npos) << answers;
    // What is left is written as far as the peer's window lets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t left = comm_read_bytes_buffered();
    std::printf("[ drained ] %zu bytes counted with %zu answers unread, %zu with %zu\n", full, k, left, k - answers);
    EXPECT_LE(left, full / 2);
    // Each within the bound of one request; together with the drained
    // block at its largest past the total.
    const size_t each = (2 * bound - full) / 2 + 150000;
    peer         b(port_);
    peer         c(port_);
    b.send_str(held_head("b", each));
    ASSERT_TRUE(eventually([&] { return comm_read_bytes_buffered() >= left + each; })) << comm_read_bytes_buffered();
    c.send_str(held_head("c", each));
    ASSERT_TRUE(eventually([&] { return comm_read_bytes_buffered() >= left + 2 * each; }))
        << comm_read_bytes_buffered();
    for (; answers < k; answers++) {
        std::string f = a.frame(5000);
        ASSERT_FALSE(a.closed) << "closed after " << answers << " answers";
        ASSERT_NE(f.find("verbiage=PONG\r\n"), std::string::npos) << answers;
    }
    for (peer *q : {&b, &c}) {
        q->send_str(ETX);
        std::string f = q->frame(5000);
        EXPECT_FALSE(q->closed);
        EXPECT_NE(f.find("verbiage=PONG\r\n"), std::string::npos) << f.substr(0, 100);
    }
}

// A chunked body is decoded as it arrives: what the connection holds is the
// body (not the chunks' framing around it), and the last chunk costs no
// second pass over all that came before; a PING on another connection is
// answered right after it.
TEST_F(NetReader, AChunkedBodyIsDecodedAsItArrives)
{
    deny_list("max_failures=100\nmax_requests=100\nmax_ping=100\n");
    const std::string pad(65536, 'x');
    const std::string json = R"({"PaymentTrans":{"c1":{"u_action":"ping","pad":")" + pad + R"("}}})";
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string       chunks;
    for (char ch : json)
        chunks.append("1\r\n").append(1, ch).append("\r\n");
    peer           c(port_);
    peer           ping(port_);
    const uint64_t base = comm_read_bytes_examined();
    c.send_str(head + chunks);
    ASSERT_TRUE(eventually([&] { return comm_read_bytes_examined() - base >= head.size() + chunks.size(); }));
    const size_t held = comm_read_bytes_buffered();
    std::printf("[ chunked ] %zu bytes on the wire for a body of %zu: %zu held\n", head.size() + chunks.size(),
                json.size(), held);
    // The body by the block it takes, grown by a quarter at a time.
    EXPECT_LE(held, head.size() + json.size() + json.size() / 4 + 64);
    const uint64_t mid = comm_read_bytes_examined();
    auto           t0  = std::chrono::steady_clock::now();
    c.send_str("0\r\n\r\n");
    ping.send_str(STX + "P" + FS + "u_action=ping" + ETX);
    std::string f = ping.frame();
    std::printf("[ chunked ] PING after the last chunk: %.3f s\n", seconds_since(t0));
    EXPECT_NE(f.find("verbiage=PONG\r\n"), std::string::npos) << f;
    std::string a = c.http();
    EXPECT_NE(a.find("\"u_errorcode\":\"SUCCESS\""), std::string::npos) << a.substr(0, 400);
    EXPECT_LT(comm_read_bytes_examined() - mid, json.size() / 4);
}


namespace {

// Whether the blocks of 128 KiB and more are the allocator's own mappings
// (under AddressSanitizer every block stays with the sanitizer's heap).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_blocks_mapped = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool k_blocks_mapped = false;
#else
constexpr bool k_blocks_mapped = true;
#endif
#else
constexpr bool k_blocks_mapped = true;
#endif

std::string tab_totals(int i)
{
    return STX + "t" + std::to_string(i) + FS + "u_action=tab\nu_tab=totals\nusername=merchant\npassword=secret" +
           ETX;
}

// Sends in a thread of its own what may be refused part way (a closed
// connection takes no more).
struct sender {
    std::atomic<bool> done{false};
    std::thread       th;
    sender(int fd, std::string bytes, size_t piece = 16384)
    {
        th = std::thread([this, fd, bytes = std::move(bytes), piece] {
            // Gives up once nothing more is taken for two seconds.
            size_t at = 0;
            while (at < bytes.size()) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 2000) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0)
                    break;
                ssize_t n = send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN)
                    break;
                at += n > 0 ? static_cast<size_t>(n) : 0;
            }
            done = true;
        });
    }
    ~sender() { th.join(); }
};

} // namespace

// A transaction on its way costs far more than its request's bytes: the
// transactions of all connections together count their cost against a
// bound (as many as fit in the total, at least 256), until they end, also
// after their connection went. With a payment server that never answers,
// requests past that are refused; the ones whose callers left count until
// their time-out, then a request is served again.
TEST_F(NetReader, TransactionsOnTheirWayAreBoundedUntilTheyEnd)
{
    M_event_testclock_enable();
    settings("[zorvane]\nreq_max_size=1000\n[deny_list]\nallowlist=\nmax_failures=100000\nmax_requests=100000\n"
             "max_connect=100000\nmax_action=100000\nmax_ping=100000\n");
    u_bl_init();
    sim::pay_server::reply silent;
    silent.silent = true;
    server_->on("chkpwd", silent);
    constexpr int conns = 24; // 16 each: 384 requests, past the 256 that fit
    std::vector<std::unique_ptr<peer>> peers;
    for (int c = 0; c < conns; c++) {
        peers.push_back(std::make_unique<peer>(port_));
        std::string all;
        for (int i = 0; i < 16; i++)
            all += tab_totals(i);
        peers.back()->send_str(all);
    }
    // Every connection was read: it waits with its requests, or was refused.
    size_t closed = 0;
    ASSERT_TRUE(eventually([&] {
        closed = 0;
        for (auto &p : peers) {
            p->read_until([](const std::string &) { return false; }, 1);
            closed += p->closed ? 1 : 0;
        }
        return u_txn_running_cnt() + 16 * closed >= 16 * conns;
    })) << u_txn_running_cnt() << " running, " << closed << " closed";
    std::printf("[ waiting ] %llu transactions wait, %zu of %d connections refused\n",
                static_cast<unsigned long long>(u_txn_running_cnt()), closed, conns);
    EXPECT_LE(u_txn_running_cnt(), 256u);
    EXPECT_GE(u_txn_running_cnt(), 200u);
    EXPECT_GE(closed, 8u);
    // Their callers leave; the transactions wait for the server until their
    // time-out, and still count: a newcomer's request is refused meanwhile.
    peers.clear();
    ASSERT_TRUE(eventually([] { return comm_io_entry_count() == 0; }));
    {
        peer late(port_);
        late.send_str(tab_totals(99));
        EXPECT_EQ(late.read_until([](const std::string &) { return false; }, 5000), "");
        EXPECT_TRUE(late.closed);
    }
    // Past their time-out (a request sent to the server late, on a loaded
    // machine, has its own: the clock goes on until all have ended).
    ASSERT_TRUE(eventually([] {
        M_event_testclock_advance(11000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return u_txn_running_cnt() == 0;
    })) << u_txn_running_cnt();
    peer again(port_);
    again.send_str(STX + "P" + FS + "u_action=ping" + ETX);
    EXPECT_NE(again.frame(5000).find("verbiage=PONG\r\n"), std::string::npos);
}

// Peers that send large requests again and again while the total is full
// (reconnecting whenever they are closed) are refused at their first piece:
// the connections holding requests before them keep their room and are
// served, and each refusal costs the loop a piece, not the request.
TEST_F(NetReader, ARequestArrivingPastAFullTotalIsRefusedAtItsFirstPiece)
{
    constexpr size_t bound = 16384;
    settings("[zorvane]\nreq_max_size=" + std::to_string(bound) +
             "\n[deny_list]\nallowlist=\nmax_failures=100000\nmax_requests=100000\nmax_connect=100000\n"
             "max_ping=100000\n");
    u_bl_init();
    // Each in one piece (a block of its size): eight nearly fill the total.
    constexpr size_t each = 4000;
    std::vector<std::unique_ptr<peer>> held;
    for (int i = 0; i < 8; i++) {
        held.push_back(std::make_unique<peer>(port_));
        held.back()->send_str(held_head("h" + std::to_string(i), each));
        ASSERT_TRUE(eventually([&] { return comm_read_bytes_buffered() == (i + 1) * each; }))
            << comm_read_bytes_buffered();
    }
    constexpr int refills = 40;
    const uint64_t examined0 = comm_read_bytes_examined();
    for (int i = 0; i < refills; i++) {
        peer r(port_);
        sender s(r.fd(), held_head("r" + std::to_string(i), bound - 100) + ETX);
        EXPECT_EQ(r.read_until([](const std::string &) { return false; }, 5000).find('\x03'), std::string::npos) << i;
        EXPECT_TRUE(r.closed) << i;
        shutdown(r.fd(), SHUT_RDWR);
    }
    const uint64_t looked = comm_read_bytes_examined() - examined0;
    std::printf("[ refill ] %d refused, %llu bytes looked at\n", refills, static_cast<unsigned long long>(looked));
    EXPECT_LE(looked, static_cast<uint64_t>(refills) * 4096);
    for (size_t i = 0; i < held.size(); i++) {
        held[i]->send_str(ETX);
        EXPECT_NE(held[i]->frame(5000).find("verbiage=PONG\r\n"), std::string::npos) << i;
    }
}

// The total (twice the request bound) holds two requests at the bound
// together, counted by their bytes (blocks grown by a quarter count what
// they have beyond that), with the blocks within a quarter of the total.
// Of more sent at once, the first two keep their room and are served, the
// later ones are refused as they pass the total.
TEST_F(NetReader, TwoRequestsAtTheBoundAreHeldTogether)
{
    constexpr size_t bound = 4u << 20; // values of 1 MiB and more are not copied out of their block
    settings("[zorvane]\nreq_max_size=" + std::to_string(bound) +
             "\n[deny_list]\nallowlist=\nmax_failures=100\nmax_requests=100\nmax_connect=100\nmax_ping=100\n");
    u_bl_init();
    struct tc {
        int    n;    // sent at once
        size_t size; // each
    } cases[] = {{2, bound - bound / 10}, {4, bound - 1024}};
    for (const auto &c : cases) {
        const int n = c.n;
        SCOPED_TRACE(std::to_string(n) + " at once");
        const size_t                       base = M_mem_mapped_in_use();
        M_mem_mapped_peak(true);
        std::vector<std::unique_ptr<peer>> ps;
        std::vector<std::unique_ptr<sender>> senders;
        for (int i = 0; i < n; i++)
            ps.push_back(std::make_unique<peer>(port_));
        for (int i = 0; i < n; i++)
            senders.push_back(std::make_unique<sender>(ps[i]->fd(), held_head("b" + std::to_string(i), c.size)));
        // The requests are held, all but their last byte, until two of them
        // (or all there is room for) have come.
        for (int i = 0; i < 500 && comm_read_bytes_buffered() < 2 * c.size; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf("[ at the bound ] %d sent: %zu bytes held\n", n, comm_read_bytes_buffered());
        senders.clear();
        int served = 0;
        for (auto &p : ps)
            send_some(p->fd(), ETX);
        for (auto &p : ps)
            served += p->frame(3000).find("verbiage=PONG\r\n") != std::string::npos ? 1 : 0;
        const size_t peak = M_mem_mapped_peak(false) - base;
        std::printf("[ at the bound ] %d sent: %d served, blocks at most %zu bytes\n", n, served, peak);
        EXPECT_EQ(served, 2);
        if (k_blocks_mapped) {
            EXPECT_LE(peak, 2 * bound + bound / 2);
        }
        ps.clear();
        ASSERT_TRUE(eventually([] { return comm_io_entry_count() == 0 && comm_read_bytes_buffered() == 0; }));
    }
}

// A write buffer its peer drains slowly shrinks where it is as the peer
// reads: two peers pipelining pings with large identifiers, whose answers
// pile up and then go slowly, never make the blocks pass the total.
TEST_F(NetReader, ADrainingWriteBufferShrinksWhereItIs)
{
    if (!k_blocks_mapped)
        GTEST_SKIP() << "blocks are the sanitizer's";
    constexpr size_t bound = 16u << 20;
    settings("[zorvane]\nreq_max_size=" + std::to_string(bound) +
             "\n[deny_list]\nallowlist=\nmax_failures=100\nmax_requests=100000\nmax_ping=100000\n");
    u_bl_init();
    const std::string id(256 * 1024, 'i');
    constexpr int     n = 60; // 15 MiB of answers each: together near the total
    std::string       all;
    for (int i = 0; i < n; i++)
        all += STX + id + std::to_string(i % 10) + FS + "u_action=ping" + ETX;
    const size_t base = M_mem_mapped_in_use();
    M_mem_mapped_peak(true);
    std::vector<std::thread> drains;
    std::atomic<int>         answered{0};
    for (int c = 0; c < 2; c++) {
        drains.emplace_back([&] {
            peer   p(port_, 65536);
            sender s(p.fd(), all, 65536);
            // The answers pile up first (all their requests are read), then
            // go at about 4 MiB a second: 64 KiB each 16 ms.
            eventually([&] { return s.done.load(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            size_t frames = 0;
            char   buf[65536];
            while (frames < static_cast<size_t>(n)) {
                pollfd pf{p.fd(), POLLIN, 0};
                if (poll(&pf, 1, 10000) <= 0)
                    break;
                ssize_t r = recv(p.fd(), buf, sizeof(buf), 0);
                if (r <= 0)
                    break;
                frames += static_cast<size_t>(std::count(buf, buf + r, '\x03'));
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
            answered += static_cast<int>(frames);
        });
    }
    for (auto &t : drains)
        t.join();
    const size_t peak = M_mem_mapped_peak(false) - base;
    std::printf("[ draining ] %d answers, blocks at most %zu bytes\n", answered.load(), peak);
    EXPECT_EQ(answered.load(), 2 * n);
    // The answers fit in the total: their blocks, shrinking, stay within it
    // (a copy to a smaller block held both, past it).
    EXPECT_LE(peak, 2 * bound);
}
