// Payment-server client against the simulated payment server on loopback.
#include <gtest/gtest.h>

#include <zorvane/pellorn.h>

#include "libpellorn/qw_internal.h"
#include "sim/pay_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct seen {
    QW_event_type_t kind;
    QW_trans_t     *trans;
    std::string     tag;   // the transaction's user data, as text
    std::string     code;  // "code" of a key/value answer
    std::string     verbiage;
    std::string     raw;
    std::string     error; // connection error text at the event
};

class QwConn : public ::testing::Test {
protected:
    void SetUp() override
    {
        qw_set_timer_scale(1000);
        ev = M_event_create(M_EVENT_FLAG_NONE);
    }
    // Transactions are their callers' until deleted, also after their
    // connection was destroyed: every test's are deleted here, once the
    // connection is gone.
    void TearDown() override
    {
        QW_conn_destroy(conn);
        for (QW_trans_t *t : owned)
            QW_trans_delete(t);
        M_event_destroy(ev);
        qw_set_timer_scale(1000);
        M_event_testclock_disable();
    }

    static void on_event(QW_conn_t *c, M_event_t *, QW_event_type_t kind, QW_trans_t *t)
    {
        auto *self = static_cast<QwConn *>(QW_conn_get_userdata(c));
        seen  s{kind, t, "", "", "", "", QW_conn_error(c)};
        if (t != nullptr) {
            auto *tag = static_cast<const char *>(QW_trans_get_userdata(t));
            s.tag     = tag != nullptr ? tag : "";
            if (const char *v = QW_trans_response_param(t, "code"))
                s.code = v;
            if (const char *v = QW_trans_response_param(t, "verbiage"))
                s.verbiage = v;
            if (const char *v = QW_trans_response_raw(t))
                s.raw = v;
        }
        self->events.push_back(s);
        if (self->hook)
            self->hook(c, kind, t);
    }

    void open(uint16_t port, bool plain = true, const char *host = "127.0.0.1")
    {
        conn = QW_conn_init(ev, on_event, host, port);
        ASSERT_NE(conn, nullptr);
        QW_conn_set_userdata(conn, this);
        if (plain)
            QW_conn_change_mode(conn, 1);
    }

    // A new transaction on the connection, deleted by TearDown unless the
    // test releases it first.
    QW_trans_t *fresh()
    {
        QW_trans_t *t = QW_trans_new(conn);
        owned.insert(t);
        return t;
    }
    void release(QW_trans_t *t)
    {
        owned.erase(t);
        QW_trans_delete(t);
    }

    QW_trans_t *send(const char *tag, std::vector<std::pair<const char *, const char *>> params, uint64_t timeout = 0)
    {
        QW_trans_t *t = fresh();
        QW_trans_set_userdata(t, const_cast<char *>(tag));
        for (auto &p : params)
            QW_trans_set_param(t, p.first, p.second);
        QW_trans_set_timeout(t, timeout);
        EXPECT_TRUE(QW_trans_send(t));
        return t;
    }

    // Runs the loop until pred holds or ms pass.
    bool run_until(const std::function<bool()> &pred, int ms = 15000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            M_event_loop(ev, 5);
        }
        return true;
    }
    void run_for(int ms) { run_until([] { return false; }, ms); }

    size_t count(QW_event_type_t k) const
    {
        return (size_t)std::count_if(events.begin(), events.end(), [k](const seen &s) { return s.kind == k; });
    }
    const seen *find(const std::string &tag, QW_event_type_t k) const
    {
        for (auto &s : events)
            if (s.tag == tag && s.kind == k)
                return &s;
        return nullptr;
    }
    std::vector<std::string> bodies(sim::pay_server &srv)
    {
        std::vector<std::string> r;
        for (auto &f : srv.received())
            r.push_back(f.body);
        return r;
    }

    M_event_t                                                    *ev   = nullptr;
    QW_conn_t                                                    *conn = nullptr;
    std::vector<seen>                                             events;
    std::function<void(QW_conn_t *, QW_event_type_t, QW_trans_t *)> hook;
    std::set<QW_trans_t *>                                        owned;
};

// ---- wire format, no peer ----

TEST(QwWire, ResponseKindFromFirstBytes)
{
    struct {
        std::string        body;
        QW_response_type_t kind;
    } cases[] = {
        {"", QW_RESPONSE_TYPE_RAW},
        {"code=AUTH\n", QW_RESPONSE_TYPE_KV},
        {"\"a b\"=1", QW_RESPONSE_TYPE_KV},
        {"name,amount\nx,1\n", QW_RESPONSE_TYPE_CSV},
        {"a\r\n", QW_RESPONSE_TYPE_CSV},
        {"OK", QW_RESPONSE_TYPE_RAW},
        {",a=b", QW_RESPONSE_TYPE_RAW},
        {"=ab", QW_RESPONSE_TYPE_RAW},
        {"x", QW_RESPONSE_TYPE_RAW},
        {"abc.def=1", QW_RESPONSE_TYPE_RAW},
        {"A-B_C=1", QW_RESPONSE_TYPE_KV},
        // 32 bytes of letters, digits and spaces, the '=' only after them
        {"abcdefghij abcdefghij abcdefghij=1", QW_RESPONSE_TYPE_RAW},
        {"abcdefghij abcdefghij abcdefghi=1", QW_RESPONSE_TYPE_KV},
    };
    for (auto &c : cases)
        EXPECT_EQ(qw_response_kind(reinterpret_cast<const unsigned char *>(c.body.data()), c.body.size()), c.kind)
            << c.body;
}

TEST(QwWire, KeyValueBodyDecoding)
{
    struct {
        std::string body;
        bool        ok;
        std::vector<std::pair<std::string, const char *>> want; // nullptr: key without value
    } cases[] = {
        {"code=AUTH\nverbiage=APPROVED\n", true, {{"code", "AUTH"}, {"verbiage", "APPROVED"}}},
        {"a=\"x \"\"q\"\" y\"\n", true, {{"a", "x \"q\" y"}}},
        {"a=x\"\"y\n", true, {{"a", "x\"y"}}},
        {"a=\"\"\n", true, {{"a", nullptr}}},
        {"a=\n", true, {{"a", nullptr}}},
        {"  k  =  v  \n\n", true, {{"k", "v"}}},
        {"a=1=2\n", true, {{"a", "1=2"}}},
        {"a=\"line1\nline2\"\nb=2", true, {{"a", "line1\nline2"}, {"b", "2"}}},
        {"A=1\na=2\n", true, {{"a", "2"}}},
        {"=skipped\nk=v\n", true, {{"k", "v"}}},
        {"k=v\nbroken\n", false, {}},
        {"k=v\n\r\n", false, {}},
        {"k=v\n  \n", false, {}},
    };
    for (auto &c : cases) {
        M_hash_dict_t *d = qw_response_parse_kv(c.body.data(), c.body.size());
        ASSERT_EQ(d != nullptr, c.ok) << c.body;
        if (d == nullptr)
            continue;
        EXPECT_EQ(M_hash_dict_num_keys(d), c.want.size()) << c.body;
        for (auto &w : c.want) {
            const char *v = nullptr;
            ASSERT_TRUE(M_hash_dict_get(d, w.first.c_str(), &v)) << c.body << " " << w.first;
            if (w.second == nullptr)
                EXPECT_EQ(v, nullptr) << c.body;
            else
                EXPECT_STREQ(v, w.second) << c.body;
        }
        M_hash_dict_destroy(d);
    }
}

// ---- against the simulated server ----

TEST_F(QwConn, RequestBodiesAreExactBytes)
{
    sim::pay_server srv;
    open(srv.port());
    struct {
        std::vector<std::pair<const char *, const char *>> params;
        std::string                                        body;
    } cases[] = {
        {{{"action", "ping"}}, "PING"},
        {{{"ACTION", "PiNg"}}, "PING"},
        {{{"amount", "1.00"}}, "amount=\"1.00\"\n"},
        {{{"name", ""}}, "name=\"\"\n"},
        {{{"name", " lead"}}, "name=\" lead\"\n"},
        {{{"name", "trail "}}, "name=\"trail \"\n"},
        {{{"name", "say \"hi\""}}, "name=\"say \"\"hi\"\"\"\n"},
        {{{"name", "abc 12"}}, "name=abc 12\n"},
        {{{"Key", nullptr}}, "Key=\n"},
    };
    for (auto &c : cases)
        send("t", c.params);
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_DONE) == std::size(cases); }));
    auto got = bodies(srv);
    ASSERT_EQ(got.size(), std::size(cases) + 1); // the connection's own PING first
    EXPECT_EQ(got[0], "PING");
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(got[i + 1], cases[i].body) << i;

    // Several parameters: one line each, every line ended by LF; a ping
    // action with another key is not a PING.
    send("multi", {{"action", "ping"}, {"x", "1"}});
    ASSERT_TRUE(run_until([&] { return find("multi", QW_EVENT_TRANS_DONE) != nullptr; }));
    std::string b = srv.received().back().body;
    EXPECT_TRUE(b == "action=ping\nx=1\n" || b == "x=1\naction=ping\n") << b;
}

TEST_F(QwConn, ConnectedOnlyAfterPingAnswerThenQueuedWrittenInOrder)
{
    sim::pay_server::reply slow_ping;
    slow_ping.body     = "PONG";
    slow_ping.delay_ms = 500;
    sim::pay_server srv;
    srv.on_ping(slow_ping);
    open(srv.port());
    QW_trans_t *a = send("a", {{"action", "sale"}, {"n", "1"}});
    QW_trans_t *b = send("b", {{"action", "sale"}, {"n", "2"}});
    EXPECT_EQ(QW_conn_status(conn), QW_CONN_STATUS_CONNECTING);
    EXPECT_EQ(QW_trans_status(a), QW_TRANS_STATUS_QUEUED);
    ASSERT_TRUE(run_until([&] { return srv.received().size() == 1; }));
    run_for(30);
    EXPECT_EQ(QW_conn_status(conn), QW_CONN_STATUS_CONNECTING);
    EXPECT_EQ(srv.received().size(), 1u); // nothing but the PING before CONNECTED
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_DONE) == 2; }));
    ASSERT_EQ(events[0].kind, QW_EVENT_CONNECTED);
    auto got = srv.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].id, QW_trans_internal_id(a));
    EXPECT_EQ(got[2].id, QW_trans_internal_id(b));
    EXPECT_EQ(find("a", QW_EVENT_TRANS_DONE)->code, "AUTH");
    EXPECT_EQ(QW_trans_response_type(a), QW_RESPONSE_TYPE_KV);
    EXPECT_EQ(QW_trans_response_raw(a), nullptr);
    EXPECT_EQ(QW_trans_send(a), false); // a second send changes nothing
    EXPECT_EQ(QW_trans_status(a), QW_TRANS_STATUS_DONE);
    EXPECT_EQ(QW_conn_trans_count(conn, QW_TRANS_STATUS_DONE), 2u);
    // The PING never shows as a transaction.
    EXPECT_EQ(QW_conn_trans_count(conn, QW_TRANS_STATUS_ALL), 2u);
    release(a);
    release(b);
    EXPECT_EQ(QW_conn_trans_count(conn, QW_TRANS_STATUS_ALL), 0u);
}

TEST_F(QwConn, AnswersInAnyOrderSplitOrBatched)
{
    sim::pay_server srv;
    sim::pay_server::reply csv, raw, split;
    csv.body   = "name,amount\nx,1.00\n";
    raw.body   = "OK";
    split.body = "code=SPLIT\n";
    split.bytewise = true;
    srv.on("csv", csv);
    srv.on("raw", raw);
    srv.on("split", split);
    open(srv.port());
    send("warm", {{"action", "x"}});
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_DONE) == 1; }));
    srv.hold(3); // three answers in one write, last request first
    QW_trans_t *c = send("csv", {{"action", "csv"}});
    send("raw", {{"action", "raw"}});
    send("kv", {{"action", "kv"}});
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_DONE) == 4; }));
    EXPECT_EQ(events[2].tag, "kv");
    EXPECT_EQ(events[3].tag, "raw");
    EXPECT_EQ(events[4].tag, "csv");
    EXPECT_EQ(find("raw", QW_EVENT_TRANS_DONE)->raw, "OK");
    EXPECT_EQ(find("kv", QW_EVENT_TRANS_DONE)->code, "AUTH");
    EXPECT_EQ(QW_trans_response_type(c), QW_RESPONSE_TYPE_CSV);
    EXPECT_EQ(QW_trans_response_dict(c), nullptr);
    EXPECT_STREQ(QW_trans_response_raw(c), "name,amount\nx,1.00\n");
    EXPECT_NE(QW_trans_response_csv(c), nullptr);
    EXPECT_EQ(QW_trans_response_raw(c), nullptr);
    srv.hold(0);
    send("split", {{"action", "split"}});
    ASSERT_TRUE(run_until([&] { return find("split", QW_EVENT_TRANS_DONE) != nullptr; }));
    EXPECT_EQ(find("split", QW_EVENT_TRANS_DONE)->code, "SPLIT");
    EXPECT_EQ(count(QW_EVENT_ERROR), 0u);
}

TEST_F(QwConn, StrayByteFailsStreamAndEveryPendingTransaction)
{
    sim::pay_server srv;
    sim::pay_server::reply lf, silent;
    lf.body     = "code=AUTH\n";
    lf.after    = "\n";
    silent.silent = true;
    srv.on("lf", lf);
    srv.on("wait", silent);
    open(srv.port());
    send("w1", {{"action", "wait"}});
    send("w2", {{"action", "wait"}});
    ASSERT_TRUE(run_until([&] { return srv.received().size() == 3; }));
    send("lf", {{"action", "lf"}});
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_ERROR) == 1; }));
    EXPECT_NE(find("lf", QW_EVENT_TRANS_DONE), nullptr);
    const char *why = "Invalid response format received. Disconnect.";
    for (const char *tag : {"w1", "w2"}) {
        const seen *s = find(tag, QW_EVENT_TRANS_ERROR);
        ASSERT_NE(s, nullptr) << tag;
        EXPECT_EQ(s->code, "DENY");
        EXPECT_EQ(s->verbiage, why);
        EXPECT_EQ(QW_trans_status(s->trans), QW_TRANS_STATUS_DONE);
    }
    EXPECT_STREQ(QW_conn_error(conn), why);
    EXPECT_EQ(QW_conn_status(conn), QW_CONN_STATUS_DISCONNECTED);
}

// A whole frame of four bytes (one-digit id, empty body) is a frame: it is
// taken at once and does not poison the stream for the frames after it.
TEST_F(QwConn, FourByteFrameIsTakenNotLeftWaiting)
{
    sim::pay_server srv;
    sim::pay_server::reply later;
    later.body     = "code=AUTH\n";
    later.delay_ms = 150;
    srv.on("later", later);
    open(srv.port());
    send("p", {{"action", "later"}});
    ASSERT_TRUE(run_until([&] { return srv.received().size() == 2; }));
    srv.write_raw(std::string("\x02" "7\x1c\x03", 4));
    ASSERT_TRUE(run_until([&] { return !events.empty() && events.back().kind != QW_EVENT_CONNECTED; }));
    EXPECT_NE(find("p", QW_EVENT_TRANS_DONE), nullptr);
    EXPECT_EQ(count(QW_EVENT_ERROR), 0u);
    EXPECT_EQ(count(QW_EVENT_TRANS_ERROR), 0u);

    struct {
        std::string bytes;
        int         rv; // 0 frame, 1 more, 2 invalid
    } frames[] = {
        {std::string("\x02" "7\x1c\x03", 4), 0},
        {std::string("\x02" "7\x1c", 3), 1},
        {std::string("\x02\x1c\x03", 3), 2},
        {std::string("\x02\x03", 2), 2},
        {std::string("\x02" "7x\x1c\x03", 5), 2},
        {std::string("\n"), 2},
    };
    for (auto &f : frames) {
        uint64_t id = 0;
        size_t   off = 0, blen = 0, flen = 0, scanned = 0;
        EXPECT_EQ(qw_parse_frame(reinterpret_cast<const unsigned char *>(f.bytes.data()), f.bytes.size(),
                                 QW_FRAME_MAX_LEN, &scanned, &id, &off, &blen, &flen),
                  f.rv);
    }
}

// A frame may be as long as the limit, not longer; bytes after an STX that
// reach the limit without an ETX are refused at once.
TEST(QwWire, FrameLengthLimit)
{
    struct {
        std::string bytes;
        size_t      max;
        int         rv;
    } cases[] = {
        {std::string("\x02" "1\x1c" "abcd\x03"), 8, 0},
        {std::string("\x02" "1\x1c" "abcde\x03"), 8, 2},
        {std::string("\x02" "1\x1c" "abcd"), 8, 1},
        {std::string("\x02" "1\x1c" "abcde"), 8, 2},
        {std::string("\x02" "1\x1c" "abcdefgh\x03"), 8, 2}, // ETX already there, but past the limit
    };
    for (auto &k : cases) {
        uint64_t id = 0;
        size_t   off = 0, blen = 0, flen = 0, scanned = 0;
        EXPECT_EQ(qw_parse_frame(reinterpret_cast<const unsigned char *>(k.bytes.data()), k.bytes.size(), k.max,
                                 &scanned, &id, &off, &blen, &flen),
                  k.rv)
            << k.bytes.size();
    }
}

// A long frame arriving in small pieces is searched for its ETX once, not
// once per piece: 8 MiB in 32-byte pieces would search a terabyte otherwise.
// Each byte already searched is turned into an ETX behind the parser's back:
// a parser that looked at any of them again would end the frame there.
TEST(QwWire, LongFrameInPiecesIsScannedOnce)
{
    const size_t body = 8u << 20;
    std::string  buf  = std::string("\x02" "42\x1c");
    buf.reserve(body + 8);
    size_t   scanned = 0;
    uint64_t id      = 0;
    size_t   off = 0, blen = 0, flen = 0;
    int      rv    = 1;
    size_t   planted = 0; // bytes from here on not yet searched
    for (size_t sent = 0; sent < body && rv == 1; sent += 32) {
        buf.append(32, 'x');
        rv = qw_parse_frame(reinterpret_cast<const unsigned char *>(buf.data()), buf.size(), QW_FRAME_MAX_LEN,
                            &scanned, &id, &off, &blen, &flen);
        ASSERT_EQ(rv, 1) << "at " << sent << ": a byte searched before was searched again";
        ASSERT_EQ(scanned, buf.size());
        for (size_t i = planted < 4 ? 4 : planted; i < scanned; i += 31)
            buf[i] = '\x03';
        buf[scanned - 1] = '\x03';
        planted          = scanned;
    }
    ASSERT_EQ(rv, 1);
    buf.push_back('\x03');
    ASSERT_EQ(qw_parse_frame(reinterpret_cast<const unsigned char *>(buf.data()), buf.size(), QW_FRAME_MAX_LEN,
                             &scanned, &id, &off, &blen, &flen),
              0);
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(blen, body); // the first ETX the parser looked for, the last one in the buffer
    EXPECT_EQ(flen, buf.size());
}

// A server that starts a frame and never ends it loses the connection once
// the limit is reached; the waiting transaction fails with the reason.
TEST_F(QwConn, EndlessFrameEndsTheConnection)
{
    sim::pay_server        srv;
    sim::pay_server::reply silent;
    silent.silent = true;
    srv.on("wait", silent);
    open(srv.port());
    send("w", {{"action", "wait"}});
    ASSERT_TRUE(run_until([&] { return srv.received().size() == 2; }));
    srv.write_raw(std::string("\x02" "1\x1c") + std::string(QW_FRAME_MAX_LEN, 'x'));
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_ERROR) == 1; }, 20000));
    const char *why = "Invalid response format received. Disconnect.";
    EXPECT_STREQ(QW_conn_error(conn), why);
    const seen *s = find("w", QW_EVENT_TRANS_ERROR);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->verbiage, why);
}

TEST_F(QwConn, SilentPingFailsConnectAndFreesThePing)
{
    qw_set_timer_scale(10); // the 5000 ms PING time-out becomes 50 ms
    sim::pay_server        srv;
    sim::pay_server::reply silent;
    silent.silent = true;
    srv.on_ping(silent);
    open(srv.port());
    send("q", {{"action", "sale"}});
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_ERROR) >= 1; }));
    EXPECT_EQ(events[0].kind, QW_EVENT_TRANS_NOCONNECT);
    EXPECT_EQ(events[0].tag, "q");
    EXPECT_EQ(events[1].error, "Failed to receive reply to PING request");
    EXPECT_EQ(count(QW_EVENT_TRANS_ERROR), 0u);
    EXPECT_EQ(QW_conn_trans_count(conn, QW_TRANS_STATUS_ALL), 1u);
}

// The server closes while the PING waits: the PING is freed by the
// connection, never handed out as an unknown failed transaction.
TEST_F(QwConn, PingLostWhileConnectingIsFreed)
{
    sim::pay_server        srv;
    sim::pay_server::reply closer;
    closer.close = true;
    srv.on_ping(closer);
    open(srv.port());
    ASSERT_TRUE(QW_conn_connect(conn));
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_DISCONNECTED) + count(QW_EVENT_ERROR) >= 1; }));
    EXPECT_EQ(count(QW_EVENT_TRANS_ERROR), 0u);
    EXPECT_EQ(QW_conn_trans_count(conn, QW_TRANS_STATUS_ALL), 0u);
}

// Failed connects back off (1 s doubling, scaled down here) instead of
// reconnecting and reporting every queued transaction in a tight loop.
TEST_F(QwConn, FailedConnectsBackOff)
{
    qw_set_timer_scale(10); // back-off 10, 20, 40, ... ms
    sim::pay_server srv;
    srv.refuse(true);
    open(srv.port());
    send("q", {{"action", "sale"}});
    run_for(500);
    size_t tries = srv.accepted();
    EXPECT_GE(tries, 2u);
    EXPECT_LE(tries, 9u);
    EXPECT_LE(count(QW_EVENT_TRANS_NOCONNECT), tries);
    srv.refuse(false);
    ASSERT_TRUE(run_until([&] { return find("q", QW_EVENT_TRANS_DONE) != nullptr; }));
}

TEST_F(QwConn, IdleTimeoutClosesWithoutNoconnect)
{
    M_event_testclock_enable();
    sim::pay_server srv;
    open(srv.port());
    EXPECT_TRUE(QW_conn_set_idle_timeout(conn, 30));
    QW_trans_t *t = send("a", {{"action", "sale"}});
    ASSERT_TRUE(run_until([&] { return find("a", QW_EVENT_TRANS_DONE) != nullptr; }));
    release(t);
    M_event_testclock_advance(29000);
    run_for(20);
    EXPECT_EQ(count(QW_EVENT_DISCONNECTED), 0u);
    M_event_testclock_advance(1000);
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_DISCONNECTED) == 1; }));
    EXPECT_STREQ(QW_conn_error(conn), "Idle connection timeout");
    EXPECT_EQ(count(QW_EVENT_TRANS_NOCONNECT), 0u);
    EXPECT_EQ(QW_conn_status(conn), QW_CONN_STATUS_DISCONNECTED);
    // New work reconnects.
    send("b", {{"action", "sale"}});
    ASSERT_TRUE(run_until([&] { return find("b", QW_EVENT_TRANS_DONE) != nullptr; }));
}

TEST_F(QwConn, TransactionTimeoutThenLateAnswerStillTaken)
{
    M_event_testclock_enable();
    sim::pay_server        srv;
    sim::pay_server::reply late;
    late.body = "code=LATE\n";
    srv.on("late", late);
    srv.hold(2); // the answer waits for a second request
    open(srv.port());
    QW_trans_t *t = send("t", {{"action", "late"}}, 30);
    ASSERT_TRUE(run_until([&] { return srv.received().size() == 2; }));
    M_event_testclock_advance(29000);
    run_for(20);
    EXPECT_EQ(count(QW_EVENT_TRANS_TIMEOUT), 0u);
    M_event_testclock_advance(1000);
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_TIMEOUT) == 1; }));
    EXPECT_EQ(QW_trans_status(t), QW_TRANS_STATUS_SENT);
    EXPECT_EQ(QW_conn_status(conn), QW_CONN_STATUS_CONNECTED);
    send("u", {{"action", "sale"}}); // releases the held answers
    ASSERT_TRUE(run_until([&] { return find("t", QW_EVENT_TRANS_DONE) != nullptr; }));
    EXPECT_EQ(find("t", QW_EVENT_TRANS_DONE)->code, "LATE");
}

TEST_F(QwConn, DeleteAndDestroyInsideCallbackAreDeferred)
{
    sim::pay_server srv;
    open(srv.port());
    hook = [this](QW_conn_t *, QW_event_type_t k, QW_trans_t *t) {
        if (k == QW_EVENT_TRANS_DONE) {
            release(t);
            // still readable until the callback returns
            EXPECT_STREQ(QW_trans_response_param(t, "code"), "AUTH");
            EXPECT_EQ(QW_trans_get_userdata(t), nullptr);
        }
    };
    send("a", {{"action", "sale"}});
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_DONE) == 1; }));
    EXPECT_EQ(QW_conn_trans_count(conn, QW_TRANS_STATUS_ALL), 0u);

    // Two answers in one read: destroying the connection in the first
    // callback delivers nothing more and frees it afterwards.
    srv.hold(2);
    send("b", {{"action", "sale"}});
    send("c", {{"action", "sale"}});
    hook = [this](QW_conn_t *c, QW_event_type_t k, QW_trans_t *) {
        if (k == QW_EVENT_TRANS_DONE) {
            QW_conn_destroy(c);
            conn = nullptr;
        }
    };
    ASSERT_TRUE(run_until([&] { return conn == nullptr; }));
    run_for(50);
    EXPECT_EQ(count(QW_EVENT_TRANS_DONE), 2u);
}

// A connection destroyed while its owners still hold transactions in every
// state: they hear nothing more and are never sent, but stay theirs to read
// and delete, in any order, after the connection is gone.
TEST_F(QwConn, DestroyLeavesHeldTransactionsToTheirOwners)
{
    sim::pay_server         srv;
    sim::pay_server::reply  never;
    never.silent = true;
    srv.on("hang", never);
    open(srv.port());
    QW_trans_t *done = send("done", {{"action", "sale"}});
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_DONE) == 1; }));
    QW_trans_t *sent = send("sent", {{"action", "hang"}}, 30);
    ASSERT_TRUE(run_until([&] { return QW_conn_trans_count(conn, QW_TRANS_STATUS_SENT) == 1; }));
    ASSERT_TRUE(run_until([&] { return srv.received().size() == 3; }));
    QW_trans_t *unsent = fresh();
    QW_trans_set_param(unsent, "action", "sale");
    const size_t heard = events.size();

    QW_conn_destroy(conn);
    conn = nullptr;
    run_for(50);
    EXPECT_EQ(events.size(), heard);
    EXPECT_STREQ(QW_trans_response_param(done, "code"), "AUTH");
    EXPECT_EQ(QW_trans_status(sent), QW_TRANS_STATUS_SENT);
    EXPECT_FALSE(QW_trans_send(unsent));
    release(sent);
    release(done);
    release(unsent);
    run_for(50);
    EXPECT_EQ(events.size(), heard);
    EXPECT_EQ(srv.received().size(), 3u) << "PING, sale and the held request only";
}

TEST_F(QwConn, ReconnectAfterServerRestart)
{
    sim::pay_server srv;
    open(srv.port());
    send("a", {{"action", "sale"}});
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_DONE) == 1; }));
    srv.stop();
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_DISCONNECTED) == 1; }));
    ASSERT_TRUE(srv.restart());
    send("b", {{"action", "sale"}});
    ASSERT_TRUE(run_until([&] { return find("b", QW_EVENT_TRANS_DONE) != nullptr; }));
    EXPECT_EQ(count(QW_EVENT_CONNECTED), 2u);
}

// A value holding STX, ETX or FS would end the frame early and smuggle a
// second frame to the server: it is refused before anything is written.
// The server answers one transaction and dies at once (FIN, RST, or over TLS
// without close_notify) while two others wait: the answer is delivered, each
// waiting transaction fails with the connection's reason, the connection
// reports the end once, and the next transaction goes out on a new one.
TEST_F(QwConn, ServerDyingRightAfterAnAnswerLeavesNoTransactionWithoutOutcome)
{
    sim::test_pki pki("127.0.0.1");
    struct {
        const char     *what;
        bool            tls;
        bool            reset;
        QW_event_type_t end;
    } cases[] = {
        {"TLS without close_notify", true, false, QW_EVENT_ERROR},
        {"FIN", false, false, QW_EVENT_DISCONNECTED},
        {"RST", false, true, QW_EVENT_ERROR},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        events.clear();
        sim::pay_server srv(k.tls ? pki.cert_file : "", k.tls ? pki.key_file : "");
        sim::pay_server::reply last, silent;
        last.body        = "code=AUTH\n";
        last.close_after = true;
        last.reset       = k.reset;
        silent.silent    = true;
        srv.on("last", last);
        srv.on("wait", silent);
        open(srv.port(), !k.tls);
        if (k.tls) {
            M_tls_clientctx_t *ctx = M_tls_clientctx_create();
            ASSERT_TRUE(M_tls_clientctx_set_trust_ca_file(ctx, pki.ca_file.c_str()));
            ASSERT_TRUE(QW_conn_set_tls_clientctx(conn, ctx));
            M_tls_clientctx_destroy(ctx);
        }
        send("w1", {{"action", "wait"}});
        send("w2", {{"action", "wait"}});
        // The simulated server holds its lock through a TLS accept: ask it
        // nothing before the connection is up.
        ASSERT_TRUE(run_until([&] { return count(QW_EVENT_CONNECTED) == 1; })) << QW_conn_error(conn);
        ASSERT_TRUE(run_until([&] { return srv.received().size() == 3; }));
        send("last", {{"action", "last"}});
        ASSERT_TRUE(run_until([&] { return count(QW_EVENT_DISCONNECTED) + count(QW_EVENT_ERROR) > 0; }));
        run_for(50);
        EXPECT_NE(find("last", QW_EVENT_TRANS_DONE), nullptr);
        EXPECT_EQ(count(k.end), 1u);
        EXPECT_EQ(count(QW_EVENT_DISCONNECTED) + count(QW_EVENT_ERROR), 1u);
        std::string why = QW_conn_error(conn);
        EXPECT_FALSE(why.empty());
        for (const char *tag : {"w1", "w2"}) {
            const seen *s = find(tag, QW_EVENT_TRANS_ERROR);
            ASSERT_NE(s, nullptr) << tag;
            EXPECT_EQ(s->code, "DENY");
            EXPECT_EQ(s->verbiage, why);
        }
        EXPECT_EQ(QW_conn_trans_count(conn, QW_TRANS_STATUS_SENT), 0u);
        EXPECT_EQ(QW_conn_trans_count(conn, QW_TRANS_STATUS_DONE), 3u);
        EXPECT_EQ(QW_conn_status(conn), QW_CONN_STATUS_DISCONNECTED);

        send("again", {{"action", "sale"}});
        ASSERT_TRUE(run_until([&] { return find("again", QW_EVENT_TRANS_DONE) != nullptr; }));
        EXPECT_EQ(count(QW_EVENT_CONNECTED), 2u);
        QW_conn_destroy(conn);
        conn = nullptr;
    }
}

TEST_F(QwConn, FramingBytesInRequestAreRefused)
{
    sim::pay_server srv;
    open(srv.port(), true);
    send("ok", {{"action", "sale"}});
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_DONE) == 1; }));
    const struct {
        const char *key;
        const char *value;
        const char *why;
    } cases[] = {
        {"note", "x\x03\x02" "99\x1c" "action=refund", "Request parameter holds a framing byte (STX, ETX or FS)"},
        {"note", "a\x02", "Request parameter holds a framing byte (STX, ETX or FS)"},
        {"note", "a\x1c" "b", "Request parameter holds a framing byte (STX, ETX or FS)"},
        {"no\x03te", "a", "Request parameter holds a framing byte (STX, ETX or FS)"},
        {"no=te", "a", "Request parameter name cannot be written"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        QW_trans_t *t = fresh();
        QW_trans_set_param(t, "action", "sale");
        QW_trans_set_param(t, c.key, c.value);
        EXPECT_FALSE(QW_trans_send(t));
        EXPECT_EQ(QW_trans_status(t), QW_TRANS_STATUS_DONE);
        EXPECT_EQ(QW_trans_response_type(t), QW_RESPONSE_TYPE_KV);
        EXPECT_STREQ(QW_trans_response_param(t, "code"), "DENY");
        EXPECT_STREQ(QW_trans_response_param(t, "verbiage"), c.why);
        EXPECT_FALSE(QW_trans_send(t)); // stays refused
        release(t);
    }
    EXPECT_STREQ(QW_conn_error(conn), "");
    send("after", {{"action", "sale"}});
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_DONE) == 2; }));
    EXPECT_EQ(srv.received().size(), 3u); // PING, ok, after
    EXPECT_EQ(count(QW_EVENT_TRANS_ERROR), 0u);
}

TEST_F(QwConn, IdsAreUniqueAndInRange)
{
    sim::pay_server srv;
    open(srv.port());
    std::vector<uint64_t> ids;
    std::vector<QW_trans_t *> ts;
    for (int i = 0; i < 2000; i++) {
        ts.push_back(fresh());
        ids.push_back(QW_trans_internal_id(ts.back()));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_GE(ids.front(), 1u);
    EXPECT_LT(ids.back(), 4294967295u);
    for (auto *t : ts)
        release(t);
    EXPECT_EQ(QW_conn_trans_count(conn, QW_TRANS_STATUS_ALL), 0u);
}

} // namespace

namespace {

// TLS to the simulated server with a CA made at run time; a certificate for
// another name or from another CA is refused.
TEST_F(QwConn, TlsVerifiesChainAndHostName)
{
    sim::test_pki good("127.0.0.1");
    sim::test_pki wrong_name("other.example");
    struct {
        const char *what;
        const sim::test_pki &server;
        const sim::test_pki &trusted;
        bool ok;
        const char *error;
    } cases[] = {
        {"good", good, good, true, ""},
        {"wrong name", wrong_name, wrong_name, false, "TLS hostname verification failed"},
        {"wrong CA", good, wrong_name, false,
         "TLS certificate verification failed: unable to get local issuer certificate"},
    };
    for (auto &c : cases) {
        events.clear();
        sim::pay_server srv(c.server.cert_file, c.server.key_file);
        open(srv.port(), false);
        M_tls_clientctx_t *ctx = M_tls_clientctx_create();
        ASSERT_TRUE(M_tls_clientctx_set_trust_ca_file(ctx, c.trusted.ca_file.c_str()));
        M_tls_clientctx_set_verify_level(ctx, 3);
        ASSERT_TRUE(QW_conn_set_tls_clientctx(conn, ctx));
        M_tls_clientctx_destroy(ctx);
        send("t", {{"action", "sale"}});
        ASSERT_TRUE(run_until([&] { return !events.empty() && events.back().kind != QW_EVENT_CONNECTED; }))
            << c.what;
        if (c.ok) {
            EXPECT_EQ(events[0].kind, QW_EVENT_CONNECTED) << c.what;
            EXPECT_NE(find("t", QW_EVENT_TRANS_DONE), nullptr) << c.what;
        } else {
            EXPECT_EQ(count(QW_EVENT_CONNECTED), 0u) << c.what;
            EXPECT_NE(find("t", QW_EVENT_TRANS_NOCONNECT), nullptr) << c.what;
            EXPECT_EQ(count(QW_EVENT_ERROR), 1u) << c.what;
            EXPECT_STREQ(QW_conn_error(conn), c.error) << c.what;
            EXPECT_EQ(srv.received().size(), 0u) << c.what;
        }
        QW_conn_destroy(conn);
        conn = nullptr;
    }
}

// A server whose certificate fails verification is retried with the growing
// back-off (scaled to 100, 200, 400, ... ms here), never at once: a queued
// transaction must not make the client hammer the server with handshakes.
TEST_F(QwConn, FailedTlsVerificationBacksOff)
{
    qw_set_timer_scale(100);
    sim::test_pki   wrong_name("other.example");
    sim::pay_server srv(wrong_name.cert_file, wrong_name.key_file);
    open(srv.port(), false);
    M_tls_clientctx_t *ctx = M_tls_clientctx_create();
    ASSERT_TRUE(M_tls_clientctx_set_trust_ca_file(ctx, wrong_name.ca_file.c_str()));
    M_tls_clientctx_set_verify_level(ctx, 3);
    ASSERT_TRUE(QW_conn_set_tls_clientctx(conn, ctx));
    M_tls_clientctx_destroy(ctx);

    // When each attempt failed. The waits between attempts are the back-off's
    // (100, 200, 400 ms at this scale) plus the handshake, however slow the
    // machine: never a retry at once.
    std::vector<std::chrono::steady_clock::time_point> failed;
    hook = [&](QW_conn_t *, QW_event_type_t kind, QW_trans_t *) {
        if (kind == QW_EVENT_ERROR)
            failed.push_back(std::chrono::steady_clock::now());
    };
    send("q", {{"action", "sale"}});
    ASSERT_TRUE(run_until([&] { return !failed.empty(); }));
    EXPECT_STREQ(QW_conn_error(conn), "TLS hostname verification failed");
    ASSERT_TRUE(run_until([&] { return failed.size() >= 4; }, 20000));
    EXPECT_EQ(count(QW_EVENT_CONNECTED), 0u);
    EXPECT_EQ(count(QW_EVENT_TRANS_NOCONNECT), failed.size());
    hook = nullptr;
    auto gap = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(failed[i + 1] - failed[i]).count();
    };
    EXPECT_GE(gap(0), 100);
    EXPECT_GE(gap(1), 200);
    EXPECT_GE(gap(2), 400);
}

} // namespace

#include <atomic>
#include <thread>

namespace {

// Transactions created, sent and deleted from several threads while the loop
// runs on its own thread; every one gets exactly one answer.
TEST(QwConnThreads, SendFromManyThreads)
{
    sim::pay_server     srv;
    M_event_t          *ev = M_event_create(M_EVENT_FLAG_NONE);
    static std::atomic<int> done{0};
    static std::atomic<int> other{0};
    done  = 0;
    other = 0;
    auto cb = [](QW_conn_t *, M_event_t *, QW_event_type_t k, QW_trans_t *t) {
        if (k == QW_EVENT_TRANS_DONE) {
            if (QW_trans_response_param(t, "code") != nullptr)
                done++;
            QW_trans_delete(t);
        } else if (k != QW_EVENT_CONNECTED) {
            other++;
        }
    };
    QW_conn_t *conn = QW_conn_init(ev, cb, "127.0.0.1", srv.port());
    ASSERT_NE(conn, nullptr);
    QW_conn_change_mode(conn, 1);
    std::thread loop([ev] { M_event_loop(ev, M_TIMEOUT_INF); });
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; s++) {
        senders.emplace_back([conn] {
            for (int i = 0; i < 50; i++) {
                QW_trans_t *t = QW_trans_new(conn);
                QW_trans_set_param(t, "action", "sale");
                QW_trans_set_param(t, "n", std::to_string(i).c_str());
                EXPECT_TRUE(QW_trans_send(t));
            }
        });
    }
    for (auto &t : senders)
        t.join();
    for (int i = 0; i < 600 && done < 200; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), 200);
    EXPECT_EQ(other.load(), 0);
    M_event_done(ev);
    loop.join();
    EXPECT_EQ(QW_conn_trans_count(conn, QW_TRANS_STATUS_ALL), 0u);
    QW_conn_destroy(conn);
    M_event_destroy(ev);
}

// Another thread deletes transactions just as their time-outs fire on the
// loop's thread: the loop must never reach a freed transaction (ASan, TSan),
// and a transaction gets at most one time-out.
TEST(QwConnThreads, DeleteRacesTimeout)
{
    qw_set_timer_scale(1); // 1 s -> 1 ms
    sim::pay_server        srv;
    sim::pay_server::reply quiet;
    quiet.silent = true;
    srv.on("quiet", quiet);
    M_event_t              *ev = M_event_create(M_EVENT_FLAG_NONE);
    static std::atomic<int> connected{0};
    static std::atomic<int> timeouts{0};
    connected = 0;
    timeouts  = 0;
    auto cb   = [](QW_conn_t *, M_event_t *, QW_event_type_t k, QW_trans_t *) {
        if (k == QW_EVENT_CONNECTED)
            connected++;
        else if (k == QW_EVENT_TRANS_TIMEOUT)
            timeouts++;
    };
    QW_conn_t *conn = QW_conn_init(ev, cb, "127.0.0.1", srv.port());
    ASSERT_NE(conn, nullptr);
    QW_conn_change_mode(conn, 1);
    QW_conn_disable_ping(conn);
    ASSERT_TRUE(QW_conn_connect(conn));
    std::thread loop([ev] { M_event_loop(ev, M_TIMEOUT_INF); });
    for (int i = 0; i < 400 && connected == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(connected.load(), 1);
    constexpr int rounds = 150;
    constexpr int batch  = 8;
    for (int r = 0; r < rounds; r++) {
        QW_trans_t *ts[batch];
        for (auto &t : ts) {
            t = QW_trans_new(conn);
            QW_trans_set_param(t, "action", "quiet");
            QW_trans_set_timeout(t, 1);
            EXPECT_TRUE(QW_trans_send(t));
        }
        // Delete around the due moment: some before, some while firing.
        std::this_thread::sleep_for(std::chrono::microseconds(700 + (r % 7) * 100));
        for (auto *t : ts)
            QW_trans_delete(t);
    }
    M_event_done(ev);
    loop.join();
    EXPECT_LE(timeouts.load(), rounds * batch);
    EXPECT_EQ(QW_conn_trans_count(conn, QW_TRANS_STATUS_ALL), 0u);
    QW_conn_destroy(conn);
    M_event_destroy(ev);
    qw_set_timer_scale(1000);
}

// Holds the loop's thread in a callback until the test lets it go.
struct loop_gate {
    std::mutex              mu;
    std::condition_variable cv;
    bool                    entered = false;
    bool                    release = false;

    static void hold(M_event_t *, M_event_type_t, M_io_t *, void *arg)
    {
        auto                        *g = static_cast<loop_gate *>(arg);
        std::unique_lock<std::mutex> l(g->mu);
        g->entered = true;
        g->cv.notify_all();
        g->cv.wait(l, [g] { return g->release; });
    }
    bool wait_entered()
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::seconds(10), [this] { return entered; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> l(mu);
            release = true;
        }
        cv.notify_all();
    }
};

// The server goes away and another thread destroys the connection while the
// loop's thread is in a callback just ahead of the connection's event in the
// same pass: the loop then calls the connection's handler after the destroy
// returned. The handler must not reach a freed connection (nor the freed
// pieces of one), and the caller's callback hears nothing after the destroy.
TEST(QwConnThreads, DestroyFromAnotherThreadWhileTheLoopHoldsItsEvent)
{
    sim::pay_server         srv;
    M_event_t              *ev = M_event_create(M_EVENT_FLAG_NONE);
    static std::atomic<int> connected{0};
    static std::atomic<int> calls{0};
    static std::atomic<M_io_t *> cio{nullptr};
    connected = 0;
    calls     = 0;
    cio       = nullptr;
    auto cb   = [](QW_conn_t *, M_event_t *, QW_event_type_t k, QW_trans_t *) {
        calls++;
        if (k == QW_EVENT_CONNECTED)
            connected++;
    };
    QW_conn_t *conn = QW_conn_init(ev, cb, "127.0.0.1", srv.port());
    ASSERT_NE(conn, nullptr);
    QW_conn_change_mode(conn, 1);
    QW_conn_disable_ping(conn);
    ASSERT_TRUE(QW_conn_set_iocreate_callback(conn, [](QW_conn_t *, M_io_t *io, void *) { cio = io; }, nullptr));
    ASSERT_TRUE(QW_conn_connect(conn));
    ASSERT_NE(cio.load(), nullptr);
    loop_gate           first;
    loop_gate           second;
    M_event_trigger_t  *ahead = M_event_trigger_add(ev, loop_gate::hold, &second);
    ASSERT_NE(ahead, nullptr);
    std::thread loop([ev] { M_event_loop(ev, M_TIMEOUT_INF); });
    for (int i = 0; i < 2000 && connected == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(connected.load(), 1);

    // With the loop held, queue the trigger's event, then the connection's:
    // the loop's next delivery takes them in that order.
    ASSERT_TRUE(M_event_queue_task(ev, loop_gate::hold, &first));
    ASSERT_TRUE(first.wait_entered());
    M_event_trigger_signal(ahead);
    srv.stop();
    M_io_user_softevent_add(cio.load(), M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    first.open();

    ASSERT_TRUE(second.wait_entered());
    QW_conn_destroy(conn);
    const int heard = calls.load();
    second.open();

    // A task queued now runs after that delivery.
    static std::atomic<bool> passed{false};
    passed = false;
    ASSERT_TRUE(M_event_queue_task(ev, [](M_event_t *, M_event_type_t, M_io_t *, void *) { passed = true; }, nullptr));
    for (int i = 0; i < 2000 && !passed; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(passed.load());
    M_event_done(ev);
    loop.join();
    EXPECT_EQ(calls.load(), heard);
    M_event_trigger_remove(ahead);
    M_event_destroy(ev);
}

} // namespace

namespace {

TEST_F(QwConn, RunAndBinaryAndKeyAccessors)
{
    sim::pay_server        srv;
    sim::pay_server::reply bin;
    bin.body = "code=AUTH\nblob=AAEC/w==\nempty=\n";
    srv.on("bin", bin);
    open(srv.port());
    EXPECT_EQ(QW_trans_run(conn, nullptr), nullptr);
    M_hash_dict_t *p = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(p, "action", "bin");
    QW_trans_t *t = QW_trans_run(conn, p);
    M_hash_dict_destroy(p);
    ASSERT_NE(t, nullptr);
    owned.insert(t);
    EXPECT_FALSE(QW_trans_set_param(t, "late", "x")); // no longer new
    EXPECT_FALSE(QW_trans_set_timeout(t, 5));
    EXPECT_EQ(QW_trans_response_dict(t), nullptr);    // not answered yet
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_DONE) == 1; }));
    size_t         len = 99;
    unsigned char *b   = QW_trans_response_param_binary(t, "blob", &len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), len), std::string("\x00\x01\x02\xff", 4));
    M_free(b);
    EXPECT_EQ(QW_trans_response_param_binary(t, "empty", &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(QW_trans_response_param(t, "empty"), nullptr);
    M_list_str *keys = QW_trans_response_keys(t);
    EXPECT_EQ(M_list_str_len(keys), 3u);
    M_list_str_destroy(keys);
    QW_trans_t *b64 = fresh();
    EXPECT_TRUE(QW_trans_set_param_binary(b64, "blob", reinterpret_cast<const unsigned char *>("\x00\x01\x02\xff"), 4));
    EXPECT_TRUE(QW_trans_send(b64));
    ASSERT_TRUE(run_until([&] { return count(QW_EVENT_TRANS_DONE) == 2; }));
    EXPECT_EQ(srv.received().back().body, "blob=\"AAEC/w==\"\n");
}

} // namespace
