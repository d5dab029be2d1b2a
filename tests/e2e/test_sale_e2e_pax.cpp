// Sales end to end on a PAX terminal through the exported calls
// (zorvane_initialize, zorvane_run_trans), as a host runs them: a fresh
// working directory per scenario, the simulated BroadPOS terminal over
// loopback TCP (a connection per exchange, as the terminal's IP mode has
// it) and the simulated payment server over TLS with full verification.
// Whatever a scenario gets to do, nothing it leaves behind (logs with the
// I/O trace, database, device logs) may hold a test card's account number,
// its track data, its PIN block or the merchant's password.
#include "e2e/e2e_support.hpp"
#include "sim/dev_peer.hpp"
#include "sim/pax_sim.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "src/app/app_sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Distinctive, so that a search for it finds nothing by chance.
constexpr const char *k_password = "Zv-e2e-pax-5d81b0c2";

// The cards of the scenarios: the terminal's documented test cards, and a
// plain swipe (entry mode 1) and a chip card asking for an online PIN made
// from them.
sim::pax_card card_of(const std::string &name)
{
    if (name == "swipe") {
        // A magnetic-stripe-only card (service code 101): a chip card's
        // swipe would be refused for an insert.
        sim::pax_card c = sim::pax::test_card("fallback");
        c.entry         = "1";
        c.service       = "101";
        return c;
    }
    if (name == "chip-pin") {
        sim::pax_card c = sim::pax::test_card("chip");
        c.pinflag       = "1";
        return c;
    }
    if (name == "chip-sig") {
        // The card verifies the cardholder by signature (9F34 1E0300).
        sim::pax_card c = sim::pax::test_card("chip");
        c.icc += "9F34031E0300";
        return c;
    }
    return sim::pax::test_card(name);
}

// The test-card names whose data a run may have handled.
const char *const k_card_names[] = {"chip", "chip-pin", "chip-sig", "tap", "fallback", "swipe", "keyed", "declined"};

// A scripted terminal answer to one request in place of its own.
struct fault {
    const char *command = nullptr;
    const char *code    = nullptr;
    const char *message = nullptr;
};

struct scenario {
    const char *name;
    const char *card;
    const char *outcome; // pay_server outcome
    kv          extra;   // request fields besides the sale's own
    fault       reply;
    const char *first = nullptr; // a card read before the card
    bool        cancel = false;  // the host cancels while the terminal waits for the card
    // Expected answer fields ("<absent>" for none; "<pin>": whether a sale
    // request carried the PIN block), server sale requests and
    // the terminal's requests from the first card request on, displays left
    // out (the decision the host gave after "A42:").
    kv          expect;
    size_t      charged;
    const char *terminal;
    // The merchant may send signatures (admin "imageadd"): granted here
    // alone, with the server taking the upload.
    bool        imageadd = false;
};

const scenario k_scenarios[] = {
    {"chip approved", "chip", "approve", {}, {}, nullptr, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"}, {"ttid", "1001"},
      {"rcpt_entry_mode", "C"}, {"rcpt_emv_aid", "A0000000031010"}, {"rcpt_emv_actype", "ARQC"},
      {"rcpt_emv_ac", "8877665544332211"}, {"account", "XXXXXXXXXXXX0010"}, {"cardtype", "VISA"}, {"<pin>", "no"}},
     1, "A50 A40 A42:0 A44"},
    {"chip with PIN approved", "chip-pin", "approve", {}, {}, nullptr, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"<pin>", "yes"}}, 1,
     "A50 A28 A40 A42:0 A44"},
    {"swipe approved", "swipe", "approve", {}, {}, nullptr, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"rcpt_entry_mode", "S"}}, 1, "A50"},
    // The merchant's card parameters allow no fallback for the card's type.
    {"fallback swipe refused", "fallback", "approve", {}, {}, nullptr, false,
     {{"code", "DENY"}, {"u_errorcode", "FALLBACK_NOTALLOWED"},
      {"verbiage", "Fallback to magstripe is not allowed for this card type"}, {"auth", "<absent>"}},
     0, "A50"},
    // The tap's reading holds the card's online request: no second step.
    {"tap approved", "tap", "approve", {{"amount", "5.00"}}, {}, nullptr, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"rcpt_entry_mode", "T"},
      {"rcpt_emv_ac", "1122334455667788"}},
     1, "A50"},
    {"declined by the server", "chip", "decline", {}, {}, nullptr, false,
     {{"code", "DENY"}, {"verbiage", "DECLINED"}, {"auth", "<absent>"}}, 1, "A50 A40 A42:1 A44"},
    // The terminal has no removal code of its own: a chip card pulled while
    // the terminal runs the card's first steps fails the chip command.
    {"card removed early", "chip", "approve", {}, {"A40", "100003", "4-Return code of IC card command is error"},
     nullptr, false, {{"code", "DENY"}, {"verbiage", "Chip read failure"}, {"auth", "<absent>"}}, 0, "A50 A40"},
    // The terminal asks the cardholder to look at the phone: the card
    // presented again is read afresh.
    {"tap after Please See Phone", "tap", "approve", {{"amount", "5.00"}}, {}, "seephone", false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}}, 1, "A50 A16 A50"},
    {"host cancel while waiting for the card", "chip", "approve", {}, {}, nullptr, true,
     {{"code", "CANCEL"}, {"u_errorcode", "CANCELED"}, {"verbiage", "Transaction canceled"}, {"auth", "<absent>"}}, 0,
     "A50 A14"},
    // A card verified by signature, at a merchant allowed to send
    // signatures: the cardholder signs on the terminal, the image goes to
    // the server, no paper signature is asked for.
    {"chip with signature approved", "chip-sig", "approve", {}, {}, nullptr, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"rcpt_emv_cvm", "sig"},
      {"u_flowflags", "SIGCAPTURED"}, {"u_need_signature", "<absent>"}, {"<imageadd>", "T00001"}},
     1, "A50 A40 A42:0 A44 A56 A08", true},
};

std::vector<std::string> secrets()
{
    std::vector<std::string> s = {k_password};
    auto add = [&](const std::string &v) {
        if (!v.empty() && std::find(s.begin(), s.end(), v) == s.end())
            s.push_back(v);
    };
    for (const char *n : k_card_names) {
        const sim::pax_card c = card_of(n);
        add(c.track1);
        add(c.track2);
        add(c.keyed);
        add(c.pinblock);
        // The account in the chip data (tag 5A).
        if (size_t at = c.icc.find("5A08"); at != std::string::npos)
            add(c.icc.substr(at + 4, 16));
    }
    return s;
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
    if (sc.imageadd) {
        sim::pay_server::reply perms;
        perms.body = "obscure,trantypes,admintypes\r\n"
                     "1,sale|return|refund|preauth|admin|cardtype|reversal|void|termload|emvcomplete,"
                     "merchinfo|getperms|imageadd\r\n";
        server.on("admin getperms", perms);
        sim::pay_server::reply taken;
        taken.body = "code=SUCCESS\nverbiage=Image stored\n";
        server.on("admin imageadd", taken);
    }
    auto             link = sim::link_tcp();
    const uint16_t   port = link->port();
    sim::pax_profile prof;
    prof.ip = true;
    sim::pax_terminal term(std::move(link), prof);
    if (sc.first != nullptr)
        term.queue_card(card_of(sc.first));
    term.set_card(card_of(sc.card));
    if (sc.imageadd)
        term.set_signature(sim::pax::encode_points({{{0, 0}, {300, 0}, {300, 100}}, {{0, 100}, {150, 50}}}));
    if (sc.cancel)
        term.hold("A50");
    if (sc.reply.command != nullptr)
        term.script_reply(sc.reply.command, {sc.reply.code, sc.reply.message});
    term.start();

    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    ASSERT_TRUE(zorvane_initialize());

    kv req = {{"u_action", "txnrequest"}, {"action", "sale"},       {"amount", "10.00"},
              {"username", "merchant"},   {"password", k_password}, {"u_id", "lane-1"},
              {"u_device", "IP:127.0.0.1:" + std::to_string(port)}, {"u_devicetype", "pax"}};
    for (const auto &p : sc.extra)
        req[p.first] = p.second;
    report r;
    if (sc.cancel) {
        // The host's cancel comes once the terminal holds the card request.
        std::thread sale([&] { r.answer = run(req); });
        bool held = false;
        for (int i = 0; i < 5000 && !held; i++) {
            held = !term.requests("A50").empty();
            if (!held)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(held) << "the card request never came";
        r.retry = run({{"u_action", "cancel"}, {"u_id", "lane-1"}, {"username", "merchant"}, {"password", k_password}});
        sale.join();
    } else {
        r.answer = run(req);
    }
    bool        pin_sent = false;
    std::string image_for = "<none>";
    for (const auto &f : server.received()) {
        if (f.body.find("action=sale") != std::string::npos) {
            r.sales++;
            pin_sent = pin_sent || f.body.find(card_of(sc.card).pinblock) != std::string::npos;
        }
        // A signature upload names the sale (its auth number's ttid) and
        // carries an image.
        if (f.body.find("admin=imageadd") != std::string::npos && f.body.find("image_type=signature") != std::string::npos &&
            f.body.find("\nimage=\n") == std::string::npos && f.body.find("ttid=1001") != std::string::npos)
            image_for = "T00001";
    }
    r.answer["<imageadd>"] = image_for;
    // Whether a sale request carried the terminal's PIN block, under a key
    // no answer has.
    r.answer["<pin>"] = pin_sent ? "yes" : "no";
    // The terminal's requests, in order, ride in the answer under a key no
    // answer has.
    std::string cmds;
    for (const auto &q : term.requests()) {
        // Display lines ("A10") come and go with the screens: left out.
        if ((cmds.empty() && q.command != "A50") || q.command == "A10")
            continue;
        cmds += (cmds.empty() ? "" : " ") + q.command;
        if (q.command == "A42" && !q.fields.empty())
            cmds += ":" + q.fields[0];
    }
    r.answer["<terminal>"] = cmds;
    term.stop();
    server.stop();
    r.leaks = e2e::leaks(s.root, secrets());
    r.files = files_below(s.root).size();
    write_report(report_path, r);
    e2e::keep_workdir(s.root, std::string("pax_") + sc.name);
}

class SaleE2EPax : public e2e::scratch_test<> {};

// The scenarios, each in a fresh process and working directory.
TEST_F(SaleE2EPax, Scenarios)
{
    for (const auto &sc : k_scenarios) {
        SCOPED_TRACE(sc.name);
        const std::string path = dir_ + "/report";
        std::remove(path.c_str());
        in_child([&] { run_scenario(sc, path); });
        report r = read_report(path);
        ASSERT_GT(r.files, 0u) << "the scenario left no files to search";
        EXPECT_TRUE(r.leaks.empty()) << ::testing::PrintToString(r.leaks);
        const std::string cmds = get(r.answer, "<terminal>");
        r.answer.erase("<terminal>");
        for (const auto &e : sc.expect)
            EXPECT_EQ(get(r.answer, e.first), e.second) << e.first << " in " << ::testing::PrintToString(r.answer);
        EXPECT_EQ(r.sales, sc.charged);
        if (sc.cancel) {
            EXPECT_EQ(get(r.retry, "u_errorcode"), "SUCCESS") << ::testing::PrintToString(r.retry);
        }
        EXPECT_EQ(cmds, sc.terminal);
        const std::string account = get(r.answer, "account");
        EXPECT_EQ(account.find("4761739001010010"), std::string::npos) << "account in the clear";
    }
}

} // namespace
