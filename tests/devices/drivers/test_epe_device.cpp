// EPE device operations and the faults mended in the driver, against the
// simulated terminal over loopback TCP: print, clock, credentials, the HTTP
// trace, refused texts and names, uploads, the display on an old platform,
// the persistent connection (idle drop, "Connection: close", the terminal
// closing it right after an answer over TCP and TLS, a failed reconnect, a
// timed-out exchange) and versions and applications at open.
#include "devices/drivers/support_epe_lane.hpp"
#include "sim/epe_sim_pay.hpp"
#include "sim/pay_server.hpp"

#include <quarnix/tls.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <functional>
#include <string>
#include <vector>

using epelane::lane;
using epelane::val;
using stub::answer;
using stub::recorder;

namespace {

// OpenSSL set up before any thread uses it, so that its clean-up at exit
// covers the loop thread's state too.
const bool k_ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;

answer op(lane &l, size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn) { return l.run_op(slot, fn); }

answer heartbeat(lane &l)
{
    return op(l, 8, [](QX_dev_t *d) { return d->funcs.heartbeat(d); });
}

std::string last_target(lane &l)
{
    auto t = l.term->targets();
    return t.empty() ? "" : t.back();
}

} // namespace

TEST(EpeDevice, PrintClockAndHeartbeat)
{
    sim::epe_profile prof;
    lane             l(prof);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    const std::string text = "Fish & <Chips>";
    auto              a    = op(l, 34, [&](QX_dev_t *d) {
        return d->funcs.print(d, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    });
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    auto reqs = l.term->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ("/cgi-bin/epos/service.cgi", reqs.back().target);
    EXPECT_EQ("text/xml", reqs.back().headers["content-type"]);
    EXPECT_EQ("<epos-print><text>Fish &amp; &lt;Chips&gt;</text><feed line=\"5\"/><cut type=\"feed\"/></epos-print>",
              reqs.back().body);

    prof.print_fail = "EPTR_COVER_OPEN";
    l.term->set_profile(prof);
    a = op(l, 34, [&](QX_dev_t *d) {
        return d->funcs.print(d, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    });
    EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result);
    EXPECT_EQ("Failed to print: Printer door is open", val(a, "error"));

    a = op(l, 38, [](QX_dev_t *d) { return d->funcs.set_datetime(d, 1700000000); });
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("/cgi-bin/platform/date/set?date=2023-11-14%2022:13:20", last_target(l));

    a = heartbeat(l);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("/cgi-bin/platform/date/get", last_target(l));
    // One keep-alive connection carried all of it.
    EXPECT_EQ(1, l.term->connections());
}

TEST(EpeDevice, CredentialsAndTraceKeepSecretsOut)
{
    sim::epe_profile prof;
    prof.files["pinpad/files/merchant_config.xml"] =
        "<?xml version=\"1.0\"?><cfg><username>merchant7</username><password>S3cr3t-PW!</password></cfg>";
    lane l(prof);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    auto a = op(l, 41, [](QX_dev_t *d) { return d->funcs.get_credentials(d); });
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("merchant7", val(a, "username"));
    EXPECT_EQ("S3cr3t-PW!", val(a, "password"));

    // A card-bearing answer through the trace.
    sim::epe_fault card;
    card.match        = "platform/date/get";
    card.replace      = true;
    card.content_type = "text/plain";
    card.body         = "Track2Data=;4761739001010119=22122011758928889?\ncnum=4761739001010119\nCVV=123\n"
                        "encryptedpin=9A8B7C6D5E4F3A2B\n";
    l.term->script(card);
    EXPECT_EQ(QX_RESULT_SUCCESS, heartbeat(l).result);

    std::string log = l.log();
    for (const char *secret : {"S3cr3t-PW!", "4761739001010119", "CVV=123", "9A8B7C6D5E4F3A2B"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    // The messages are named, with their body sizes; the request line and
    // the header names are shown, the bodies are not.
    EXPECT_NE(std::string::npos, log.find("WRITE: GET file/get (")) << log;
    EXPECT_NE(std::string::npos, log.find("READ: HTTP 200 body " + std::to_string(card.body.size()) + " (")) << log;
    EXPECT_NE(std::string::npos, log.find("|GET /cgi-bin/fil|")) << log;
    EXPECT_EQ(std::string::npos, log.find("Track2Data")) << log;

    // Without a password: GENERICFAIL, the user name kept, the password empty.
    prof.files["pinpad/files/merchant_config.xml"] = "<?xml version=\"1.0\"?><cfg><username>merchant7</username></cfg>";
    l.term->set_profile(prof);
    a = op(l, 41, [](QX_dev_t *d) { return d->funcs.get_credentials(d); });
    EXPECT_EQ(QX_RESULT_GENERICFAIL, a.result);
    EXPECT_EQ("missing stored password", val(a, "error"));
    EXPECT_EQ("merchant7", val(a, "username"));
    EXPECT_EQ("", val(a, "password"));
}

TEST(EpeDevice, UnsafeTextsAndNamesSendNothing)
{
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    size_t sent = l.term->targets().size();

    M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_insert(items, "one");
    struct {
        const char                               *what;
        size_t                                    slot;
        std::function<QX_result_t(QX_dev_t *)>    fn;
    } cases[] = {
        {"confirm", 25, [](QX_dev_t *d) { return d->funcs.confirm(d, "say \"yes\"", nullptr, 1, 100); }},
        {"display", 31, [](QX_dev_t *d) { return d->funcs.display_string(d, "a\"b"); }},
        {"list title", 24, [&](QX_dev_t *d) { return d->funcs.select_from_list(d, "pick\"", items); }},
        {"upload ..", 33,
         [](QX_dev_t *d) { return d->funcs.upload_file(d, reinterpret_cast<const unsigned char *>("x"), 1, "../x.png"); }},
        {"upload /", 33,
         [](QX_dev_t *d) { return d->funcs.upload_file(d, reinterpret_cast<const unsigned char *>("x"), 1, "/etc/x"); }},
        {"upload \\", 33,
         [](QX_dev_t *d) { return d->funcs.upload_file(d, reinterpret_cast<const unsigned char *>("x"), 1, "a\\b"); }},
        {"tar cut short", 33,
         [](QX_dev_t *d) {
             static const std::string half(700, 'a');
             return d->funcs.upload_file(d, reinterpret_cast<const unsigned char *>(half.data()), half.size(), "pkg.tar");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto a = op(l, c.slot, c.fn);
        EXPECT_EQ(QX_RESULT_INVALIDUSE, a.result);
    }
    QX_result_t pole = QX_RESULT_NONE;
    stub::on_loop([&] { pole = l.dev->funcs.update_pole(l.dev, "50\" TV"); });
    EXPECT_EQ(QX_RESULT_INVALIDUSE, pole);
    M_list_str_destroy(items);
    EXPECT_EQ(sent, l.term->targets().size());
}

TEST(EpeDevice, DisplayOnAnOldPlatformWithoutStock)
{
    sim::epe_profile prof;
    prof.platform_version = "1.9.9";
    lane l(prof);
    auto a = l.open();
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("Stock62", l.info("apps_missing"));
    EXPECT_EQ("<none>", l.info("expresspay4"));
    size_t sent = l.term->targets().size();
    a           = op(l, 31, [](QX_dev_t *d) { return d->funcs.display_string(d, "hello"); });
    EXPECT_EQ(QX_RESULT_FUNCNOTSUPPORTED, a.result);
    EXPECT_EQ(sent, l.term->targets().size());
    // The reset still runs, without the idle screen.
    a = op(l, 43, [](QX_dev_t *d) { return d->funcs.reset_state(d); });
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    for (const auto &t : l.term->targets())
        EXPECT_EQ(std::string::npos, t.find("page/show")) << t;
}

TEST(EpeDevice, VersionsApplicationsAndModels)
{
    struct {
        const char *family;
        const char *version;
        std::map<std::string, std::string> apps;
        const char *expresspay4;
        const char *missing;
        const char *model;
        uint32_t    caps;
        bool        emv_conf;
    } cases[] = {
        {"LUXE6000", "2.12.4", {{"desktop", "1"}, {"payment", "2"}, {"pinpad", "1.2"}}, "<none>", "<none>",
         "LUXE6000 (prod)", 0xFFF387, true},
        {"LUXE6000", "2.13.0", {{"desktop", "1"}, {"payment", "2"}, {"pinpad", "1.2"}}, "YES", "<none>",
         "LUXE6000 (prod)", 0xFFF387, true},
        {"luxe8000", "1.9.9", {{"desktop", "1"}, {"payment", "2"}, {"Stock", "3"}}, "<none>", "pinpad",
         "LUXE8000 (prod)", 0xEFF387, false},
        {"LUXE6000", "3.0", {{"payment", "2"}, {"pinpad", "1.2"}}, "YES", "desktop", "LUXE6000 (prod)", 0xFFF387,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + c.version);
        sim::epe_profile prof;
        prof.family           = c.family;
        prof.platform_version = c.version;
        prof.apps             = c.apps;
        lane l(prof);
        auto a = l.open();
        EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
        EXPECT_EQ(c.expresspay4, l.info("expresspay4"));
        EXPECT_EQ(c.missing, l.info("apps_missing"));
        EXPECT_EQ(c.model, l.info("device_model"));
        uint32_t caps = 0;
        stub::on_loop([&] { caps = QX_dev_epe_caps(l.dev); });
        EXPECT_EQ(c.caps, caps);
        bool asked = false;
        for (const auto &t : l.term->targets())
            asked = asked || t.find("EMV_CONF.XML") != std::string::npos;
        EXPECT_EQ(c.emv_conf, asked);
        EXPECT_EQ(c.emv_conf ? "LID-42" : "<none>", l.info("loadid"));
    }
}

TEST(EpeDevice, OpenFailures)
{
    struct {
        const char      *what;
        sim::epe_profile prof;
        QX_result_t      code;
        const char      *error;
    } cases[] = {
        {"card ranges missing", {}, QX_RESULT_GENERICFAIL, "Failed to receive card ranges: http error: (404) Not Found"},
        {"unknown model", {}, QX_RESULT_DEVICE_ERROR, "Unknown device model: LUXE9"},
        {"unknown mode", {}, QX_RESULT_DEVICE_ERROR, "Unknown mode: lab"},
    };
    cases[0].prof.files.erase("pinpad/files/CardRanges.xml");
    cases[1].prof.family = "LUXE9";
    cases[2].prof.mode   = "lab";
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        lane l(c.prof);
        auto a = l.open();
        EXPECT_EQ(c.code, a.result);
        EXPECT_EQ(c.error, val(a, "error"));
    }
    // A 403 names its reason.
    lane           l;
    sim::epe_fault f;
    f.match  = "file/get";
    f.status = 403;
    l.term->script(f);
    auto a = l.open();
    EXPECT_EQ(QX_RESULT_GENERICFAIL, a.result);
    EXPECT_EQ("Failed to receive card ranges: http error: (403) Forbidden", val(a, "error"));
}

TEST(EpeDevice, PersistentConnection)
{
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    ASSERT_EQ(1, l.term->connections());

    // The terminal closes the idle keep-alive connection: the next request
    // reconnects and goes out, the driver sees no disconnect.
    l.term->drop();
    bool seen = false;
    for (int i = 0; i < 2500 && !seen; i++) {
        seen = l.log().find("Persistent layer received DISCONNECTED event, consuming it.") != std::string::npos;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(seen);
    auto h = heartbeat(l);
    EXPECT_EQ(QX_RESULT_SUCCESS, h.result) << val(h, "error");
    EXPECT_EQ(2, l.term->requests().back().conn);

    // An answer with "Connection: close": the next request uses a new one.
    sim::epe_fault f;
    f.match = "platform/date/get";
    f.close = true;
    l.term->script(f);
    EXPECT_EQ(QX_RESULT_SUCCESS, heartbeat(l).result);
    auto a = heartbeat(l);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ(3, l.term->requests().back().conn);
}

// The terminal closes its keep-alive connection after an answer, in each way
// a TCP or TLS peer closes: right behind the answer, once the connection
// lies idle, or as the next request crosses the close on the line (that
// request goes unanswered). The next request goes out on a new connection;
// one that crossed the close goes again only when it merely reads the
// terminal (the heartbeat's clock): a print never goes twice, it fails as a
// drop during an exchange does.
TEST(EpeDevice, TerminalClosesTheConnectionAfterAnAnswer)
{
    ASSERT_TRUE(k_ssl_ready);
    sim::test_pki pki("127.0.0.1");
    ASSERT_TRUE(QX_dev_tls_set_trust(pki.ca_file.c_str(), nullptr, M_TLS_VERIFY_FULL));
    using sim::epe_close;
    enum when_t { right_after, idle, crossing };
    struct row {
        bool      tls;
        epe_close how;
        when_t    when;
    };
    std::vector<row> rows;
    for (bool tls : {true, false}) {
        for (epe_close how : {epe_close::notify_fin, epe_close::fin, epe_close::rst}) {
            if (!tls && how == epe_close::notify_fin)
                continue; // no close_notify on plain TCP: the same as fin
            for (when_t when : {right_after, idle, crossing})
                rows.push_back({tls, how, when});
        }
        rows.push_back({tls, epe_close::notify_with_answer, right_after});
    }
    auto closing = [](epe_close how, bool late) {
        sim::epe_fault f;
        f.match       = "platform/date/get";
        f.close_after = how;
        f.close_late  = late;
        return f;
    };
    // Requests for target since the open.
    size_t opened = 0;
    auto   count  = [&opened](lane &l, const std::string &target, bool unanswered) {
        int  n    = 0;
        auto reqs = l.term->requests();
        for (size_t i = opened; i < reqs.size(); i++)
            n += reqs[i].target == target && reqs[i].unanswered == unanswered ? 1 : 0;
        return n;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.tls ? "tls" : "tcp") + ", close " + std::to_string(static_cast<int>(r.how)) +
                     (r.when == right_after ? " right after the answer" : r.when == idle ? " idle" : " crossing"));
        lane l({}, r.tls ? pki.cert_file : "", r.tls ? pki.key_file : "");
        ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
        opened = l.term->requests().size();
        if (r.when != idle)
            l.term->script(closing(r.how, r.when == crossing));
        auto a = heartbeat(l);
        EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
        if (r.when == idle) {
            l.term->drop(r.how);
            EXPECT_TRUE(epelane::until([&] { return l.log().find("event, consuming it.") != std::string::npos; }))
                << l.log();
        }
        a = heartbeat(l);
        EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error") << l.log();
        EXPECT_EQ(2, l.term->connections());
        ASSERT_FALSE(l.term->requests().empty());
        EXPECT_EQ(2, l.term->requests().back().conn);
        EXPECT_EQ(2, count(l, "/cgi-bin/platform/date/get", false));
        EXPECT_EQ(r.when == crossing ? 1 : 0, count(l, "/cgi-bin/platform/date/get", true));

        // The close crosses a print: it is not sent again.
        l.term->script(closing(r.how, true));
        EXPECT_EQ(QX_RESULT_SUCCESS, heartbeat(l).result);
        const std::string text = "RECEIPT";
        a = op(l, 34, [&](QX_dev_t *d) {
            return d->funcs.print(d, reinterpret_cast<const unsigned char *>(text.data()), text.size());
        });
        EXPECT_NE(QX_RESULT_SUCCESS, a.result);
        EXPECT_EQ(1, count(l, "/cgi-bin/epos/service.cgi", true));
        EXPECT_EQ(0, count(l, "/cgi-bin/epos/service.cgi", false));
    }
}

// A request that crossed the terminal's close goes out again once: when the
// terminal drops the new connection too, unanswered, the drop reaches the
// driver as during any exchange.
TEST(EpeDevice, RequestCrossingACloseGoesAgainOnlyOnce)
{
    epelane::testclock clock;
    lane               l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    const size_t   opened = l.term->requests().size();
    sim::epe_fault closing;
    closing.match       = "platform/date/get";
    closing.close_after = sim::epe_close::fin;
    closing.close_late  = true;
    l.term->script(closing);
    sim::epe_fault gone;
    gone.match = "platform/date/get";
    gone.drop  = true;
    l.term->script(gone);
    EXPECT_EQ(QX_RESULT_SUCCESS, heartbeat(l).result);
    recorder rec;
    stub::start_op(l.dev, 8, [](QX_dev_t *d) { return d->funcs.heartbeat(d); }, rec);
    auto a = lane::wait(rec, 20000);
    EXPECT_EQ(QX_RESULT_DEVICE_DISCONNECTED, a.result) << val(a, "error");
    auto reqs = l.term->requests();
    ASSERT_EQ(opened + 3, reqs.size());
    EXPECT_TRUE(reqs[opened + 1].unanswered);
    EXPECT_EQ(1, reqs[opened + 1].conn);
    EXPECT_EQ("/cgi-bin/platform/date/get", reqs[opened + 2].target);
    EXPECT_EQ(2, reqs[opened + 2].conn);
    EXPECT_EQ(2, l.term->connections());
}

// Which requests go out again when they cross the terminal's close: those
// that read, or set, store or delete a thing whole (the clock, a file), but
// not a print, which the terminal may have taken. The close follows the
// answer to a clock read before the operation, or to a request of its own.
TEST(EpeDevice, WhichRequestsGoAgainAfterCrossingAClose)
{
    const std::string text = "RECEIPT";
    struct row {
        const char                            *name;
        size_t                                 slot;
        std::function<QX_result_t(QX_dev_t *)> fn;
        const char                            *after;  // the answer the close follows
        const char                            *target; // the request that crosses it begins so
        bool                                   again;
    };
    const row rows[] = {
        {"clock read", 8, [](QX_dev_t *d) { return d->funcs.heartbeat(d); }, "platform/date/get",
         "/cgi-bin/platform/date/get", true},
        {"clock set", 38, [](QX_dev_t *d) { return d->funcs.set_datetime(d, 1700000000); }, "platform/date/get",
         "/cgi-bin/platform/date/set", true},
        {"file upload", 33,
         [&](QX_dev_t *d) {
             return d->funcs.upload_file(d, reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                                         "notes.txt");
         },
         "package/clear", "/cgi-bin/file/put", true},
        {"print", 34,
         [&](QX_dev_t *d) {
             return d->funcs.print(d, reinterpret_cast<const unsigned char *>(text.data()), text.size());
         },
         "platform/date/get", "/cgi-bin/epos/service.cgi", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        lane l;
        ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
        sim::epe_fault f;
        f.match       = r.after;
        f.close_after = sim::epe_close::fin;
        f.close_late  = true;
        l.term->script(f);
        if (std::string(r.after) == "platform/date/get") {
            ASSERT_EQ(QX_RESULT_SUCCESS, heartbeat(l).result);
        }
        const size_t from = l.term->requests().size();
        auto         a    = op(l, r.slot, r.fn);
        EXPECT_EQ(r.again, a.result == QX_RESULT_SUCCESS) << val(a, "error");
        auto   reqs  = l.term->requests();
        size_t cross = from;
        while (cross < reqs.size() && !reqs[cross].unanswered)
            cross++;
        ASSERT_LT(cross, reqs.size());
        EXPECT_EQ(0u, reqs[cross].target.rfind(r.target, 0)) << reqs[cross].target;
        int again = 0;
        for (size_t i = cross + 1; i < reqs.size(); i++)
            again += reqs[i].target == reqs[cross].target && reqs[i].body == reqs[cross].body ? 1 : 0;
        EXPECT_EQ(r.again ? 1 : 0, again);
    }
}

// The terminal closes the connection in the middle of an answer: that is a
// drop during the exchange, never the close of an idle connection, so the
// request fails at once (the test clock stands still: no time-out ends it)
// and nothing is sent again.
TEST(EpeDevice, TerminalClosesTheConnectionInTheMiddleOfAnAnswer)
{
    ASSERT_TRUE(k_ssl_ready);
    sim::test_pki pki("127.0.0.1");
    ASSERT_TRUE(QX_dev_tls_set_trust(pki.ca_file.c_str(), nullptr, M_TLS_VERIFY_FULL));
    using sim::epe_close;
    struct row {
        bool      tls;
        epe_close how;
    };
    const row rows[] = {{true, epe_close::notify_fin}, {true, epe_close::fin}, {true, epe_close::rst},
                        {false, epe_close::fin},       {false, epe_close::rst}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.tls ? "tls" : "tcp") + ", close " + std::to_string(static_cast<int>(r.how)));
        epelane::testclock clock;
        lane               l({}, r.tls ? pki.cert_file : "", r.tls ? pki.key_file : "");
        ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
        const size_t   opened = l.term->requests().size();
        sim::epe_fault f;
        f.match         = "platform/date/get";
        f.close_after   = r.how;
        f.close_at_byte = 20; // within the status line and headers
        l.term->script(f);
        recorder rec;
        stub::start_op(l.dev, 8, [](QX_dev_t *d) { return d->funcs.heartbeat(d); }, rec);
        auto a = lane::wait(rec, 20000);
        EXPECT_NE(QX_RESULT_SUCCESS, a.result);
        EXPECT_NE(QX_RESULT_TIMEOUT, a.result) << val(a, "error");
        EXPECT_EQ(opened + 1, l.term->requests().size());
        EXPECT_EQ(1, l.term->connections());
    }
}

TEST(EpeDevice, TimedOutExchangeAndDeadLink)
{
    epelane::testclock clock;
    lane               l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    // The terminal takes the request and never answers: TIMEOUT, and the
    // next request goes out on a fresh connection instead of waiting.
    sim::epe_fault f;
    f.match  = "platform/date/get";
    f.silent = true;
    l.term->script(f);
    recorder r;
    size_t   sent = l.term->requests().size();
    stub::start_op(l.dev, 8, [](QX_dev_t *d) { return d->funcs.heartbeat(d); }, r);
    ASSERT_TRUE(l.term->wait_requests(sent + 1));
    ASSERT_TRUE(l.advance_timeout(QX_EPE_REQUEST_TIMEOUT_MS));
    auto a = lane::wait(r);
    EXPECT_EQ(QX_RESULT_TIMEOUT, a.result);
    a = heartbeat(l);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error") << l.log();
    EXPECT_EQ(2, l.term->requests().back().conn);

    // The terminal goes away for good: the reconnect fails and the
    // operation ends with the connection's error at once (the test clock
    // stands still, so no time-out can end it).
    l.term->stop();
    l.term.reset();
    a = heartbeat(l);
    EXPECT_EQ(QX_RESULT_GENERICFAIL, a.result);
    EXPECT_NE("timeout", val(a, "error"));
    EXPECT_NE("<none>", val(a, "error"));
    l.term = std::make_unique<sim::epe_terminal>();
}


// Over plain TCP the terminal resets the connection right behind a whole
// answer: the reset may meet the driver after it read the answer, as it
// sends the next request. That is the end of a connection that carried its
// answer, as a close is: the request waits for a new connection and goes
// out there once, whatever the request (a read, a file stored, the payment
// start or completion, which may not go twice). The reset comes at once and
// up to a millisecond behind the answer.
TEST(EpeDevice, ResetRightBehindAnAnswerOverTcp)
{
    const std::string text = "RECEIPT";
    struct row {
        const char *at; // the answer the reset follows
        bool        at_open;
        std::function<std::vector<answer>(lane &)> run;
    };
    auto sale = [](lane &l) {
        l.term->script(sim::epe_payment_event(sim::epe_chip("130", true, true)));
        std::vector<answer> got;
        got.push_back(l.run_op(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x7, -1); }));
        l.term->script(sim::epe_payment_event(sim::epe_completion("129")));
        l.term->script(sim::epe_payment_event(sim::epe_removed()));
        got.push_back(l.run_op(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }));
        return got;
    };
    const row rows[] = {
        {"platform/sysinfo", true, nullptr},
        {"file/get", true, nullptr},
        {"file/put", false,
         [&](lane &l) {
             return std::vector<answer>{op(l, 33, [&](QX_dev_t *d) {
                 return d->funcs.upload_file(d, reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                                             "notes.txt");
             })};
         }},
        {"payment/start", false, sale},
        {"payment/complete", false, sale},
    };
    for (const row &r : rows) {
        for (int delay_us : {0, 150, 300, 450, 600, 750, 900, 1050}) {
            SCOPED_TRACE(std::string(r.at) + ", reset " + std::to_string(delay_us) + " us behind the answer");
            lane           l;
            sim::epe_fault f;
            f.match          = r.at;
            f.close_after    = sim::epe_close::rst;
            f.close_delay_us = delay_us;
            if (r.at_open)
                l.term->script(f);
            auto a = l.open();
            EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
            if (a.result != QX_RESULT_SUCCESS)
                continue;
            if (!r.at_open) {
                l.term->script(f);
                for (const answer &got : r.run(l))
                    EXPECT_EQ(QX_RESULT_SUCCESS, got.result) << val(got, "error");
            }
            // The next request, if the operation had none left.
            a = heartbeat(l);
            EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
            EXPECT_EQ(2, l.term->connections());
            for (const auto &q : l.term->requests())
                EXPECT_FALSE(q.unanswered) << q.target;
        }
    }
}
