// Sales end to end through the exported calls (zorvane_initialize,
// zorvane_run_trans), as a host runs them: a fresh working directory per
// scenario, the simulated RBA (or UPP) PIN pad over loopback TCP and the simulated
// payment server over TLS with full verification, every flow the library's
// own. Whatever a scenario gets to do, nothing it leaves behind (logs, database,
// device logs) may hold a test card's account number, its track data, a PIN
// block or the merchant's password.
#include "e2e/e2e_support.hpp"
#include "sim/dev_peer.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "sim/rba_sim.hpp"
#include "src/app/app_sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Distinctive, so that a search for it finds nothing by chance.
constexpr const char *k_password = "Zv-e2e-7f3c9e1a";

struct scenario {
    const char *name;
    const char *card;    // rba_sim test card
    const char *outcome; // pay_server outcome
    kv          extra;   // request fields besides the sale's own
    // A host that gave up waiting sends the same request (same u_id) again
    // while the first still runs: the retry is refused, the first goes on.
    bool        retry;
    // Expected answer fields ("<absent>" for none) and server sale requests.
    kv          expect;
    size_t      charged;
    bool        upp = false; // the PIN pad runs the UPP application
};

const scenario k_scenarios[] = {
    {"chip with PIN approved", "pin", "approve", {}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"}, {"ttid", "1001"}},
     1},
    {"swipe approved", "swipe", "approve", {}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"ttid", "1001"}}, 1},
    {"tap approved without PIN", "tap", "approve", {{"amount", "5.00"}}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}}, 1},
    {"declined by the server", "pin", "decline", {}, false, {{"code", "DENY"}, {"verbiage", "DECLINED"}}, 1},
    {"declined by amount", "swipe", "decline-amount", {{"amount", "150.00"}}, false,
     {{"code", "DENY"}, {"verbiage", "DECLINED - OVER LIMIT"}}, 1},
    {"card removed early", "removed", "approve", {}, false, {{"code", "DENY"}, {"auth", "<absent>"}}, 0},
    {"a retried request charges once", "swipe", "approve", {}, true, {{"code", "AUTH"}, {"auth", "T00001"}}, 1},
    // The same PIN pad running the UPP application.
    {"UPP chip with PIN approved", "pin", "approve", {}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"}, {"ttid", "1001"},
      {"rcpt_entry_mode", "C"}},
     1, true},
    {"UPP swipe approved", "swipe", "approve", {}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"rcpt_entry_mode", "S"}}, 1, true},
    {"UPP tap approved without PIN", "tap", "approve", {{"amount", "5.00"}}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"rcpt_entry_mode", "T"}}, 1, true},
    {"UPP declined by the server", "pin", "decline", {}, false,
     {{"code", "DENY"}, {"verbiage", "DECLINED"}, {"auth", "<absent>"}}, 1, true},
};

// The secrets a run may have handled: every test card's account number
// (track data holds it too), the PIN blocks and the password.
std::vector<std::string> secrets()
{
    std::vector<std::string> s = {k_password};
    for (const auto &c : sim::test_cards()) {
        for (const std::string &v : {c.account, sim::rba_terminal::pin_block_of(c)}) {
            if (std::find(s.begin(), s.end(), v) == s.end())
                s.push_back(v);
        }
    }
    return s;
}

// "file: secret" for each secret found in a file below dir.
std::vector<std::string> leaks(const fs::path &dir)
{
    return e2e::leaks(dir, secrets());
}

using e2e::files_below;
using e2e::read_report;
using e2e::report;
using e2e::write_report;

// One scenario in this (forked) process: peers, working directory, start-up,
// the sale, the search.
void run_scenario(const scenario &sc, const std::string &report_path)
{
    sim::test_pki    pki("127.0.0.1");
    sim::pay_server  server(pki.cert_file, pki.key_file);
    // A retry scenario holds the sale's answer until the retry is answered,
    // so that the retry meets the first request still running.
    std::mutex              hold_mu;
    std::condition_variable hold_cv;
    bool                    sale_seen = false, retried = false;
    auto                    hold = [&](const std::string &body) {
        if (!sc.retry || body.find("action=sale") == std::string::npos)
            return;
        std::unique_lock<std::mutex> g(hold_mu);
        sale_seen = true;
        hold_cv.notify_all();
        hold_cv.wait_for(g, std::chrono::seconds(30), [&] { return retried; });
    };
    ASSERT_TRUE(sim::apply_pay_outcome(server, sc.outcome, hold));
    auto             link = sim::link_tcp();
    const uint16_t   pad_port = link->port();
    sim::rba_terminal pad(std::move(link), sc.upp ? sim::rba_profile::make_upp("L3000", 50500)
                                                   : sim::rba_profile::make_rba("iSC250", 230004));
    pad.set_step_delay(20);
    pad.set_card(sc.card, true);
    pad.start();

    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    ASSERT_TRUE(zorvane_initialize());

    kv req = {{"u_action", "txnrequest"}, {"action", "sale"},     {"amount", "10.00"},
              {"username", "merchant"},   {"password", k_password}, {"u_id", "lane-1"},
              {"u_device", "IP:127.0.0.1:" + std::to_string(pad_port)},
              {"u_devicetype", sc.upp ? "ingenico_upp" : "ingenico_rba"}};
    for (const auto &p : sc.extra)
        req[p.first] = p.second;
    report r;
    if (sc.retry) {
        std::thread first([&] { r.answer = run(req); });
        {
            std::unique_lock<std::mutex> g(hold_mu);
            hold_cv.wait_for(g, std::chrono::seconds(30), [&] { return sale_seen; });
        }
        r.retry = run(req);
        {
            std::lock_guard<std::mutex> g(hold_mu);
            retried = true;
            hold_cv.notify_all();
        }
        first.join();
    } else {
        r.answer = run(req);
    }
    for (const auto &f : server.received()) {
        if (f.body.find("action=sale") != std::string::npos)
            r.sales++;
    }
    pad.stop();
    server.stop();
    r.leaks = leaks(s.root);
    r.files = files_below(s.root).size();
    write_report(report_path, r);
    e2e::keep_workdir(s.root, sc.name);
}

class SaleE2E : public e2e::scratch_test<> {};

// The scenarios, each in a fresh process and working directory.
TEST_F(SaleE2E, Scenarios)
{
    for (const auto &sc : k_scenarios) {
        SCOPED_TRACE(sc.name);
        const std::string path = dir_ + "/report";
        std::remove(path.c_str());
        in_child([&] { run_scenario(sc, path); });
        report r = read_report(path);
        ASSERT_GT(r.files, 0u) << "the scenario left no files to search";
        EXPECT_TRUE(r.leaks.empty()) << ::testing::PrintToString(r.leaks);
        for (const auto &e : sc.expect)
            EXPECT_EQ(get(r.answer, e.first), e.second) << e.first << " in " << ::testing::PrintToString(r.answer);
        if (sc.retry) {
            EXPECT_EQ(get(r.retry, "u_errorcode"), "PENDING_TRAN") << ::testing::PrintToString(r.retry);
            EXPECT_EQ(get(r.retry, "verbiage"), "Transaction id already exists");
        }
        EXPECT_EQ(r.sales, sc.charged);
        const std::string account = get(r.answer, "account");
        if (account != "<absent>") {
            const sim::test_card *c = sim::find_test_card(sc.card);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(account.find(c->account), std::string::npos) << "account in the clear";
        }
    }
}

// The search itself finds what it looks for, wherever in a file it sits.
TEST_F(SaleE2E, SecretSearchFindsPlantedSecrets)
{
    const fs::path root = dir_;
    const auto    &card = sim::test_cards().front();
    write_file(root / "logs" / "zorvane.log", "a line\nrequest account=" + card.account + " done\n");
    write_file(root / "data" / "zorvane.db", std::string("\0\1pin", 5) + sim::rba_terminal::pin_block_of(card));
    write_file(root / "device.log", std::string("password=") + k_password);
    write_file(root / "clean.log", "account=" + card.account.substr(0, 6) + "******" + card.account.substr(12));
    auto found = leaks(root);
    for (auto &f : found)
        f = f.substr(0, f.rfind(" ["));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{(root / "data" / "zorvane.db").string() + ": " +
                                                   sim::rba_terminal::pin_block_of(card),
                                               (root / "device.log").string() + ": " + k_password,
                                               (root / "logs" / "zorvane.log").string() + ": " + card.account}));
}

} // namespace
