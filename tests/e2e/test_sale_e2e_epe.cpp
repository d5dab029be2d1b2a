// Sales end to end on an Equinox terminal running the payment engine,
// through the exported calls (zorvane_initialize, zorvane_run_trans) as a
// host runs them: a fresh working directory per scenario in a forked child,
// the simulated terminal over loopback TCP (it leads the card dialogue
// through its payment events) and the simulated payment server over TLS
// with full verification. Whatever a scenario gets to do, nothing it leaves
// behind (logs, database, device logs) may hold a test card's account
// number, track data, CVV, PIN block or the merchant's password.
#include "e2e/e2e_support.hpp"
#include "sim/dev_peer.hpp"
#include "sim/epe_sim.hpp"
#include "sim/epe_sim_pay.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "src/app/app_sandbox.hpp"

#include <quarnix/tls.h>
#include "devices/drivers/epe/qx_epe.h"

#include <zorvane/qx_ipserver.h>
#include <zorvane/qx_life.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <cctype>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim::epe_values;
namespace card = sim::epe_card;

// Distinctive, so that a search for it finds nothing by chance.
constexpr const char *k_password = "Zv-e2e-e4d2f6a8";

// A keyed entry: the account the cardholder typed, enciphered by the
// terminal, then the expiry date (the sale asks no CVV or postal code).
std::vector<epe_values> keyed()
{
    return {{{"response", "0"},
             {"Payment.Step", "ManualEntry"},
             {"Emv.Status", "0"},
             {"E2EEncType", "4"},
             {"DUKPTP2P.KSN", card::data_ksn},
             {"encAccountNumber", "ENCACCT0123"},
             {"maskAccountNumber", "476173******0010"}},
            {{"response", "0"}, {"Payment.Step", "ExpDate"}, {"Emv.Status", "0"}, {"expd", "2612"}}};
}

// The terminal closes its keep-alive connection right after one answer: at
// a path ("payment/complete") or at the poll that delivers an event
// ("ev:CompleteEmv"); with late, only once the next request has come, which
// then goes unanswered.
struct link_close {
    const char    *at   = nullptr;
    sim::epe_close how  = sim::epe_close::none;
    bool           late = false;
};

struct scenario {
    const char             *name;
    std::vector<epe_values> events;  // the terminal's payment events, in order
    const char             *outcome; // pay_server outcome
    kv                      extra;   // request fields besides the sale's own
    kv                      expect;  // answer fields ("<absent>" for none)
    size_t                  charged; // sale requests at the server
    // A terminal without a data key: card data come in the clear and pass
    // through the library as they are (the search then has them to find).
    bool                    clear = false;
    bool                    tls   = false; // the terminal's link over TLS
    // The terminal dials in to the library's device server (EPEMUX) and the
    // sale borrows its connection by serial number.
    bool                    ipclient = false;
    std::vector<sim::epe_fault> faults = {}; // besides the payment events
    // The event loop's test clock: once the card is asked out, the clock
    // runs so that the terminal's waits of a minute and more pass at once.
    bool                    test_clock = false;
    link_close              close      = {};
    // The terminal hands the event of this step to a poll and closes the
    // connection without answering it: the event is gone.
    const char             *taken_at   = nullptr;
};

// The line drops at the card-removal request that ends a completion.
sim::epe_fault removal_drop()
{
    sim::epe_fault f;
    f.match = "payment/remove";
    f.drop  = true;
    return f;
}

// The removal request finds no card in the reader.
sim::epe_fault no_card()
{
    sim::epe_fault f;
    f.match        = "payment/remove";
    f.status       = 200;
    f.replace      = true;
    f.content_type = "text/xml";
    f.body         = "<?xml version=\"1.0\"?>\n<response>4</response>\n";
    return f;
}

// The terminal takes the poll that carries the event of a step and closes
// the connection without answering it; the poll sent again finds no event.
// The sale ends at once, as with a drop during the exchange, instead of
// waiting out the step's bound: declined before the card went online,
// reversed when the card's verdict on the completion is lost.
scenario taken(const char *name, const char *step, kv expect, size_t charged)
{
    // The terminal has no event after the one it took.
    std::vector<epe_values> events = {sim::epe_chip("130", true, true)};
    if (std::string(step) != "ContinueEMV")
        events.push_back(sim::epe_completion("129"));
    scenario sc{name, events, "approve", {}, expect, charged};
    sc.faults   = {no_card()};
    sc.taken_at = step;
    return sc;
}

// A chip sale approved on a terminal that closes its keep-alive connection
// right after one answer, where the request that follows may go to the
// terminal twice (a poll, a read, the cancel): the sale goes on over a new
// connection, approved and charged once, with no removal error.
scenario closing(const char *name, bool tls, link_close close)
{
    scenario sc{name,
                {sim::epe_chip("130", true, true), sim::epe_waiting("CompleteEmv"), sim::epe_completion("129"),
                 sim::epe_removed()},
                "approve",
                {},
                {{"code", "AUTH"},
                 {"u_errorcode", "SUCCESS"},
                 {"verbiage", "APPROVED"},
                 {"auth", "T00001"},
                 {"u_removal_error", "<absent>"},
                 {"test:connections", "2"},
                 {"test:unanswered", close.late ? "1" : "0"}},
                1};
    sc.tls   = tls;
    sc.close = close;
    return sc;
}

const scenario k_scenarios[] = {
    {"chip with online PIN approved",
     {sim::epe_waiting(), sim::epe_chip("130", true, true), sim::epe_waiting("CompleteEmv"), sim::epe_completion("129"),
      sim::epe_removed()},
     "approve", {},
     {{"rcpt_entry_mode", "C"},
      {"code", "AUTH"},
      {"u_errorcode", "SUCCESS"},
      {"verbiage", "APPROVED"},
      {"auth", "T00001"},
      {"ttid", "1001"},
      {"u_removal_error", "<absent>"}},
     1},
    {"clear chip data approved on a terminal without a data key",
     {sim::epe_chip("130", false, true), sim::epe_completion("129"), sim::epe_removed()}, "approve", {},
     {{"rcpt_entry_mode", "C"}, {"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}}, 1, true},
    {"chip approved over TLS",
     {sim::epe_chip("130", true, true), sim::epe_completion("129"), sim::epe_removed()}, "approve", {},
     {{"rcpt_entry_mode", "C"}, {"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"},
      {"u_removal_error", "<absent>"}}, 1, false, true},
    {"chip with online PIN approved as an IP client",
     {sim::epe_waiting(), sim::epe_chip("130", true, true), sim::epe_waiting("CompleteEmv"), sim::epe_completion("129"),
      sim::epe_removed()},
     "approve", {},
     {{"rcpt_entry_mode", "C"},
      {"code", "AUTH"},
      {"u_errorcode", "SUCCESS"},
      {"auth", "T00001"},
      {"ttid", "1001"},
      {"test:mux", "ok"}},
     1, false, false, true},
    {"encrypted swipe approved", {sim::epe_swipe(true, true)}, "approve", {},
     {{"rcpt_entry_mode", "S"}, {"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"ttid", "1001"}}, 1},
    {"tap approved", {sim::epe_tap("CLEMV", "130", "01", true)}, "approve", {{"amount", "5.00"}},
     {{"rcpt_entry_mode", "T"}, {"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}}, 1},
    {"keyed approved", keyed(), "approve", {{"u_flags", "key"}},
     {{"rcpt_entry_mode", "M"}, {"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}}, 1},
    {"declined by the server",
     {sim::epe_chip("130", true, true), sim::epe_completion("128"), sim::epe_removed()}, "decline", {},
     {{"code", "DENY"}, {"verbiage", "DECLINED"}}, 1},
    {"card removed early", {sim::epe_waiting(), sim::epe_chip("81", true), sim::epe_removed()}, "approve", {},
     {{"code", "DENY"}, {"u_errorcode", "EMV_CARD_REMOVED"}, {"verbiage", "Card removed"}, {"auth", "<absent>"}}, 0},
    // The card approved the completion (status 129); only its removal
    // failed: the sale is complete, answered approved and not reversed.
    {"approved, the line drops at card removal", {sim::epe_chip("130", true, true), sim::epe_completion("129")},
     "approve", {},
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"}, {"ttid", "1001"},
      {"u_flowflags", "<absent>"}, {"u_removal_error", "Device unexpectedly disconnected"}},
     1, false, false, false, {removal_drop()}},
    // The same when the cardholder leaves the card in past the terminal's
    // removal wait (90 s): the wait ends in a time-out, the sale stands.
    {"approved, the card stays in past the removal wait", {sim::epe_chip("130", true, true), sim::epe_completion("129")},
     "approve", {},
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"}, {"ttid", "1001"},
      {"u_flowflags", "<absent>"}, {"u_removal_error", "timeout"}},
     1, false, false, false, {}, true},
    closing("TLS FIN alone right after the completion answer", true, {"payment/complete", sim::epe_close::fin}),
    closing("TLS close_notify and FIN crossing the poll after the payment start", true,
            {"payment/start", sim::epe_close::notify_fin, true}),
    closing("TLS RST right after the terminal information", true, {"platform/sysinfo", sim::epe_close::rst}),
    closing("TLS RST crossing the clock read after the terminal information", true,
            {"platform/sysinfo", sim::epe_close::rst, true}),
    closing("TLS close_notify and FIN crossing the request after the cancel", true,
            {"payment/clear", sim::epe_close::notify_fin, true}),
    closing("TLS FIN alone right after a completion poll", true, {"ev:CompleteEmv", sim::epe_close::fin}),
    closing("TLS FIN alone right after the removal request answer", true, {"payment/remove", sim::epe_close::fin}),
    closing("TLS close_notify and FIN crossing the next file read", true, {"file/get", sim::epe_close::notify_fin, true}),
    closing("TLS FIN crossing the poll after the removal request", true,
            {"payment/remove", sim::epe_close::fin, true}),
    closing("TCP FIN crossing the poll after the completion", false, {"payment/complete", sim::epe_close::fin, true}),
    taken("the terminal takes the chip outcome and closes unanswered", "ContinueEMV",
          {{"code", "DENY"}, {"u_errorcode", "DEVICE_ERROR"}, {"auth", "<absent>"}, {"test:connections", "2"}}, 0),
    taken("the terminal takes the completion and closes unanswered", "CompleteEmv",
          {{"code", "DENY"}, {"u_errorcode", "DEVICE_ERROR"}, {"test:reversals", "1"}, {"test:connections", "2"}},
          1),
};

// The secrets a run may have handled: the test cards' account numbers,
// their track data (the discretionary data and the chip's track 2
// equivalent), the PIN block and the password. Key serial numbers and
// enciphered data are no secrets: they go to the server as they are.
std::vector<std::string> secrets()
{
    return {card::pan, card::pan_mc, "22122011143804400000", card::t2eq, card::pin_block, k_password};
}

// The device server's listen line names the port it bound.
std::string g_listen_line;

uint16_t start_device_server()
{
    QX_ipserver_register_log_conn([](M_io_t *, const char *m) { g_listen_line = m; }, nullptr, nullptr, nullptr);
    char err[256] = "";
    if (!QX_ipserver_start(QX_EPE_DEV_TYPE, 0, 2, err, sizeof(err)))
        return 0;
    for (int i = 0; i < 500 && g_listen_line.empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t sp = g_listen_line.rfind(' ');
    return sp == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(g_listen_line.c_str() + sp + 1));
}

bool wait_for(const std::function<bool()> &done)
{
    for (int i = 0; i < 1000; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

using e2e::files_below;
using e2e::read_report;
using e2e::report;
using e2e::write_report;

void run_scenario(const scenario &sc, const std::string &report_path)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server server(pki.cert_file, pki.key_file);
    ASSERT_TRUE(sim::apply_pay_outcome(server, sc.outcome));

    sim::epe_profile prof;
    if (sc.clear)
        prof.keys.clear();
    std::unique_ptr<sim::epe_terminal> term_p =
        sc.ipclient ? std::make_unique<sim::epe_terminal>(prof, sim::epe_dial{})
                    : std::make_unique<sim::epe_terminal>(prof, sc.tls ? pki.cert_file : "", sc.tls ? pki.key_file : "");
    sim::epe_terminal &term = *term_p;
    const std::string close_at = sc.close.at != nullptr ? sc.close.at : "";
    bool              closes   = false;
    for (const auto &ev : sc.events) {
        sim::epe_fault f = sim::epe_payment_event(ev);
        for (const auto &v : ev) {
            if (sc.taken_at != nullptr && v.first == "Payment.Step" && v.second == sc.taken_at)
                f.drop = true;
            if (!closes && close_at.rfind("ev:", 0) == 0 && v.first == "Payment.Step" && v.second == close_at.substr(3)) {
                f.close_after = sc.close.how;
                f.close_late  = sc.close.late;
                closes        = true;
            }
        }
        term.script(f);
    }
    if (!close_at.empty() && close_at.rfind("ev:", 0) != 0) {
        sim::epe_fault f;
        f.match       = close_at;
        f.close_after = sc.close.how;
        f.close_late  = sc.close.late;
        term.script(f);
        closes = true;
    }
    ASSERT_EQ(!close_at.empty(), closes) << "no answer to close after at " << close_at;
    for (const auto &f : sc.faults)
        term.script(f);
    term.start();
    // Once the card is asked out (and the terminal polled without pause)
    // the clock runs free.
    std::unique_ptr<e2e::quiet_clock> clock;
    if (sc.test_clock)
        clock = std::make_unique<e2e::quiet_clock>([&] { return term.targets().size(); },
                                                   [&] { return term.in_flight(); }, nullptr, [&] {
            const auto t = term.targets();
            return std::any_of(t.begin(), t.end(),
                               [](const std::string &x) { return x.find("payment/remove") != std::string::npos; });
        });

    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    ASSERT_TRUE(zorvane_initialize());
    // The host trusts the terminal's certificate authority for device links.
    if (sc.tls) {
        ASSERT_TRUE(QX_dev_tls_set_trust(pki.ca_file.c_str(), nullptr, M_TLS_VERIFY_FULL));
    }
    std::string device = std::string(sc.tls ? "TLS" : "IP") + ":127.0.0.1:" + std::to_string(term.port());
    if (sc.ipclient) {
        // The device server for the terminal's type on a port the system
        // picks; the terminal dials it and is opened by the server.
        uint16_t port = start_device_server();
        ASSERT_NE(0, port);
        term.set_dial_port(port);
        ASSERT_TRUE(wait_for([] { return QX_ipserver_client_count() == 1; })) << "the terminal was not opened";
        device = "IPCLIENT:" + prof.serial;
    }

    kv req = {{"u_action", "txnrequest"},
              {"action", "sale"},
              {"amount", "10.00"},
              {"username", "merchant"},
              {"password", k_password},
              {"u_id", "lane-1"},
              {"u_device", device},
              {"u_devicetype", "equinox_epe"}};
    for (const auto &p : sc.extra)
        req[p.first] = p.second;
    report r;
    r.answer = run(req);
    clock.reset();
    size_t reversals = 0;
    for (const auto &f : server.received()) {
        if (f.body.find("action=sale") != std::string::npos)
            r.sales++;
        if (f.body.find("action=reversal") != std::string::npos)
            reversals++;
    }
    r.answer["test:reversals"] = std::to_string(reversals);
    // What the terminal saw of the framing, as a pseudo answer field: one
    // hello, every answer acknowledged, no frame it could not take.
    if (sc.ipclient)
        r.answer["test:mux"] = term.mux().hello_answers == 1 && term.mux().chunks > 0 &&
                                       term.mux().acks == term.mux().answers && term.mux().bad_frames == 0
                                   ? "ok"
                                   : "hello " + std::to_string(term.mux().hello_answers.load()) + ", acks " +
                                         std::to_string(term.mux().acks.load()) + " of " +
                                         std::to_string(term.mux().answers.load()) + ", bad " +
                                         std::to_string(term.mux().bad_frames.load());
    // The connections the terminal took, and the requests that met a
    // connection it was closing.
    r.answer["test:connections"] = std::to_string(term.connections());
    const auto reqs              = term.requests();
    r.answer["test:unanswered"]  = std::to_string(
        std::count_if(reqs.begin(), reqs.end(), [](const sim::epe_request &q) { return q.unanswered; }));
    term.stop();
    server.stop();
    r.leaks = e2e::leaks(s.root, secrets());
    r.files = files_below(s.root).size();
    write_report(report_path, r);
    e2e::keep_workdir(s.root, std::string("epe_") + sc.name);
}

// One scenario per test, so that each runs (and fails) on its own.
class SaleE2EEpe : public e2e::scratch_test<::testing::TestWithParam<size_t>> {};

TEST_P(SaleE2EEpe, Scenario)
{
    const scenario &sc = k_scenarios[GetParam()];
    {
        const std::string path = dir_ + "/report";
        std::remove(path.c_str());
        in_child([&] { run_scenario(sc, path); });
        report r = read_report(path);
        ASSERT_GT(r.files, 0u) << "the scenario left no files to search";
        EXPECT_TRUE(r.leaks.empty()) << ::testing::PrintToString(r.leaks);
        for (const auto &e : sc.expect)
            EXPECT_EQ(get(r.answer, e.first), e.second) << e.first << " in " << ::testing::PrintToString(r.answer);
        EXPECT_EQ(r.sales, sc.charged);
    }
}

INSTANTIATE_TEST_SUITE_P(All, SaleE2EEpe, ::testing::Range<size_t>(0, std::size(k_scenarios)),
                         [](const ::testing::TestParamInfo<size_t> &p) {
                             std::string n;
                             for (const char *c = k_scenarios[p.param].name; *c != '\0'; c++)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

} // namespace
