// Sales end to end on a Verifone XPI PIN pad through the exported calls
// (zorvane_initialize, zorvane_run_trans), as a host runs them: a fresh
// working directory per scenario, the simulated PIN pad (encryption TRA)
// over loopback TCP and the simulated payment server over TLS with full
// verification. Whatever a scenario gets to do, nothing it leaves behind
// (logs, database, device logs) may hold a test card's account number, its
// track data, the cardholder's name, its PIN block or the merchant's
// password.
#include "e2e/e2e_support.hpp"
#include "sim/dev_peer.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "sim/xpi_sim.hpp"
#include "src/app/app_sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Distinctive, so that a search for it finds nothing by chance.
constexpr const char *k_password = "Zv-e2e-xpi-93ae41f7";
// The PIN pad's PIN block (Z62 and chip data 9FA005).
constexpr const char *k_pinblock = "8C1D3A5F7E2B9046";

// A scripted answer to the next request of a command, in place of its own.
struct fault {
    const char *command = nullptr;
    std::string body;
};

struct scenario {
    const char *name;
    sim::xpi_card card;
    const char   *service; // of the card's tracks
    bool          online_pin;
    const char   *outcome; // pay_server outcome
    kv            extra;   // request fields besides the sale's own
    fault         reply;
    bool          cancel; // the host cancels while the PIN pad waits for the card (or the PIN: pin_waits)
    // Expected answer fields ("<absent>" for none; "<pin>": whether a sale
    // request carried the PIN block), server sale requests and the PIN
    // pad's requests (see run_scenario).
    kv          expect;
    size_t      charged;
    const char *terminal;
    const char *final_cid = "40"; // 9F27 of the card's answer to the host's decision (C34)
    // A fault of the link around one request ("eot C30": the card request's
    // first copy answered with an EOT in place of its ACK; "joined S00": the
    // cancel's ACK and the card entry's end in one write). With one the
    // event loops run on the test clock, moved on while the PIN pad is quiet.
    // "late-ack S00200": the cancel's ACK comes after the end of the entry it
    // cancels, in a read of its own.
    const char *link = nullptr;
    // A request whose reply the PIN pad holds back until the card request
    // (C30) has been taken: the reply lands late, while the card request
    // waits for its own (the event loops then run on the test clock).
    const char *late = nullptr;
    // The PIN entry of the card's second step (C32) waits until cancelled;
    // the host's cancel then comes in the PIN entry.
    bool pin_waits = false;
};

const scenario k_scenarios[] = {
    {"chip with online PIN approved", sim::xpi_card::contact, "201", true, "approve", {}, {}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"}, {"ttid", "1001"},
      {"rcpt_entry_mode", "C"}, {"rcpt_emv_cvm", "pin"}, {"account", "XXXXXXXXXXXX0010"}, {"cardtype", "VISA"},
      {"<pin>", "yes"}},
     1, "C30 E06 C32 C36 C34:00"},
    {"chip approved", sim::xpi_card::contact, "201", false, "approve", {}, {}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"rcpt_entry_mode", "C"}, {"<pin>", "no"}}, 1,
     "C30 E06 C32 C36 C34:00"},
    {"tap approved", sim::xpi_card::contactless, "201", false, "approve", {{"amount", "5.00"}}, {}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"rcpt_entry_mode", "T"}, {"cardtype", "MC"},
      {"rcpt_emv_aid", "A0000000041010"}},
     1, "C30 E06"},
    // A magnetic-stripe-only card: a chip card's swipe would be refused for
    // an insert.
    {"swipe approved", sim::xpi_card::track, "101", false, "approve", {}, {}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"rcpt_entry_mode", "S"}}, 1, "C30 E06"},
    {"declined by the server", sim::xpi_card::contact, "201", true, "decline", {}, {}, false,
     {{"code", "DENY"}, {"verbiage", "DECLINED"}, {"auth", "<absent>"}, {"<pin>", "yes"}}, 1, "C30 E06 C32 C36 C34:01"},
    // The card pulled while the PIN pad runs its first chip step.
    {"card removed early", sim::xpi_card::contact, "201", false, "approve", {},
     {"C32", sim::xpi::len_reply("C33", "23", "")}, false,
     {{"code", "DENY"}, {"u_errorcode", "EMV_CARD_REMOVED"}, {"verbiage", "Card removed"}, {"auth", "<absent>"}}, 0,
     "C30 E06 C32"},
    // The server approves; the card declines the host's approval: its
    // last cryptogram an AAC under result 00, or result 91. The approval is
    // reversed and the answer is the card's decline.
    {"the card declines the approval (AAC)", sim::xpi_card::contact, "201", false, "approve", {}, {}, false,
     {{"code", "DENY"}, {"u_errorcode", "EMV_CARD_DENY"}, {"verbiage", "DECLINE"}, {"auth", "<absent>"},
      {"u_flowflags", "REVERSED"}},
     1, "C30 E06 C32 C36 C34:00", "00"},
    {"the card declines the approval (result 91)", sim::xpi_card::contact, "201", false, "approve", {},
     {"C34", sim::xpi::len_reply("C34", "91", sim::xpi::tlv("9F27", sim::xpi::unhex("00")))}, false,
     {{"code", "DENY"}, {"u_errorcode", "EMV_CARD_DENY"}, {"verbiage", "DECLINE"}, {"auth", "<absent>"},
      {"u_flowflags", "REVERSED"}},
     1, "C30 E06 C32 C36 C34:00"},
    {"host cancel while waiting for the card", sim::xpi_card::none, "201", false, "approve", {}, {}, true,
     {{"code", "CANCEL"}, {"u_errorcode", "CANCELED"}, {"verbiage", "Transaction canceled"}, {"auth", "<absent>"}}, 0,
     "C30 S00:200 S00:211 S01"},
    // The card request is answered with an EOT instead of its ACK: the copy
    // resent 3 s later is taken, and its ACK and reply are read.
    {"EOT in place of the card request's ACK", sim::xpi_card::contact, "201", true, "approve", {}, {}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"<pin>", "yes"}, {"<copies>", "2"}}, 1,
     "C30 E06 C32 C36 C34:00", "40", "eot C30"},
    // The cancel's ACK and the card entry's end arrive in one read: the sale
    // is answered at once, not after the cancel's 5 s wait.
    {"host cancel, its ACK and the entry's end in one read", sim::xpi_card::none, "201", false, "approve", {}, {},
     true,
     {{"code", "CANCEL"}, {"u_errorcode", "CANCELED"}, {"verbiage", "Transaction canceled"}, {"auth", "<absent>"},
      {"<late>", "no"}},
     0, "C30 S00:200 S00:211 S01", "40", "joined S00"},
    // The cancel's ACK comes after the entry's end, in a read of its own:
    // answered at once, in the card wait as in the PIN entry.
    {"host cancel, the card entry's end before its ACK", sim::xpi_card::none, "201", false, "approve", {}, {}, true,
     {{"code", "CANCEL"}, {"u_errorcode", "CANCELED"}, {"verbiage", "Transaction canceled"}, {"auth", "<absent>"},
      {"<late>", "no"}},
     0, "C30 S00:200 S00:211 S01", "40", "late-ack S00200"},
    {"host cancel in the PIN entry, its end before the cancel's ACK", sim::xpi_card::contact, "201", true, "approve",
     {}, {}, true,
     {{"code", "CANCEL"}, {"u_errorcode", "CANCELED"}, {"verbiage", "Transaction canceled"}, {"auth", "<absent>"},
      {"<late>", "no"}},
     0, "C30 E06 C32 S00:200 S00:211 S01", "40", "late-ack S00200", nullptr, true},
    // The load id request times out (5 s); its reply comes while the card
    // request waits for its own: passed over, the card's reply is taken and
    // the sale approved.
    {"load id reply late, in the card request's wait", sim::xpi_card::contact, "201", true, "approve", {}, {}, false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"}, {"<pin>", "yes"}},
     1, "C30 E06 C32 C36 C34:00", "40", nullptr, "M40"},
};

// Every test card's account number, track data and name (also as the hex
// of their bytes, as chip data carries them), the PIN block and the
// password.
std::vector<std::string> secrets()
{
    static const char *const k_clear[] = {
        "4761739001010010", "5413330089600010", "4111111111111111", "VISA TEST/CARD", k_pinblock,
        ";4761739001010010=25122011143804400000?", "%B4761739001010010^VISA TEST/CARD^25122011143800440000000?"};
    std::vector<std::string> s = {k_password};
    for (const char *c : k_clear) {
        s.push_back(c);
        std::string hex;
        for (unsigned char ch : std::string(c)) {
            static const char *d = "0123456789ABCDEF";
            hex += d[ch >> 4];
            hex += d[ch & 15];
        }
        s.push_back(hex);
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
    auto              link = sim::link_tcp();
    const uint16_t    port = link->port();
    sim::xpi_terminal pad(std::move(link), sim::xpi_profile{});
    pad.present_card(sc.card);
    pad.set_online_pin(sc.online_pin);
    pad.set_service_code(sc.service);
    pad.set_final_cid(sc.final_cid);
    if (sc.reply.command != nullptr)
        pad.script_reply(sc.reply.command, sc.reply.body);
    std::string eot_cmd;  // the request whose first copy gets the EOT
    std::string late_ack; // the request whose ACK comes after the answer it brings
    if (sc.link != nullptr) {
        const std::string fault_text = sc.link;
        const std::string cmd        = fault_text.substr(fault_text.find(' ') + 1);
        if (fault_text.rfind("eot ", 0) == 0) {
            eot_cmd = cmd;
            pad.refuse_with_eot(cmd);
        } else if (fault_text.rfind("late-ack ", 0) == 0) {
            late_ack = cmd; // set when the cancel comes (the open sends an S00 "200" too)
        } else {
            pad.ack_with_answer(cmd, true);
        }
    }
    if (sc.late != nullptr) {
        pad.hold(sc.late);
        pad.release_on("C30");
    }
    pad.set_pin_entry_waits(sc.pin_waits);
    pad.start();
    // The clock stands still from the host's cancel until the sale's answer
    // (or a bound of real time): a sale that waits on the clock then has
    // answered late.
    std::atomic<bool>                 cancelling{false};
    std::unique_ptr<e2e::quiet_clock> clock;
    if (sc.link != nullptr || sc.late != nullptr)
        clock = std::make_unique<e2e::quiet_clock>([&] { return pad.peer().events().size(); },
                                                   [&] { return pad.peer().in_flight(); },
                                                   [&] { return cancelling.load(); });

    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    ASSERT_TRUE(zorvane_initialize());

    kv req = {{"u_action", "txnrequest"}, {"action", "sale"},       {"amount", "10.00"},
              {"username", "merchant"},   {"password", k_password}, {"u_id", "lane-1"},
              {"u_device", "IP:127.0.0.1:" + std::to_string(port)}, {"u_devicetype", "xpi"}};
    for (const auto &p : sc.extra)
        req[p.first] = p.second;
    report r;
    if (sc.cancel) {
        // The host's cancel comes once the PIN pad waits for the card (or
        // for the PIN).
        std::atomic<bool> answered{false};
        std::thread       sale([&] {
            r.answer = run(req);
            answered = true;
        });
        bool waiting = false;
        for (int i = 0; i < 5000 && !waiting; i++) {
            waiting = !pad.requests(sc.pin_waits ? "C32" : "C30").empty();
            if (!waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(waiting) << "the card request never came";
        if (!late_ack.empty())
            pad.ack_after_answer_read(late_ack);
        cancelling = clock != nullptr;
        r.retry = run({{"u_action", "cancel"}, {"u_id", "lane-1"}, {"username", "merchant"}, {"password", k_password}});
        bool late = false;
        if (clock != nullptr) {
            for (int i = 0; i < 1500 && !answered; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            late       = !answered;
            cancelling = false;
        }
        sale.join();
        if (clock != nullptr)
            r.answer["<late>"] = late ? "yes" : "no";
        // The cancel's clean-up on the PIN pad goes on after the answer: the
        // terminal's requests are read once the transaction is gone.
        bool gone = false;
        for (int i = 0; i < 3000 && !gone; i++) {
            gone = get(run({{"u_action", "status"}, {"u_id", "lane-1"}, {"username", "merchant"},
                            {"password", k_password}}),
                       "u_errorcode") == "UID_NOT_FOUND";
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(gone) << "the cancelled sale never ended";
    } else {
        r.answer = run(req);
    }
    bool pin_sent = false;
    for (const auto &f : server.received()) {
        if (f.body.find("action=sale") != std::string::npos) {
            r.sales++;
            pin_sent = pin_sent || f.body.find(k_pinblock) != std::string::npos;
        }
    }
    // Whether a sale request carried the PIN pad's PIN block, under a key no
    // answer has.
    r.answer["<pin>"] = pin_sent ? "yes" : "no";
    // The PIN pad's requests from the card entry on, in order, ride in the
    // answer under a key no answer has: screens and prompts (Z8, D30, S14,
    // I02, S00 "2") left out, a cancel (S00) with its code, the host
    // decision of C34 in hex.
    std::string cmds;
    for (const auto &q : pad.requests()) {
        if ((cmds.empty() && q.cmd != "C30") || q.cmd == "Z8" || q.cmd == "D30" || q.cmd == "S14" || q.cmd == "I02" ||
            (q.cmd == "S00" && q.data == "2"))
            continue;
        cmds += (cmds.empty() ? "" : " ") + q.cmd;
        if (q.cmd == "S00")
            cmds += ":" + q.data;
        if (q.cmd == "C34" && q.data.size() > 4 && static_cast<unsigned char>(q.data[2]) == 0xC1) {
            char b[4];
            snprintf(b, sizeof(b), "%02X", static_cast<unsigned char>(q.data[4]));
            cmds += std::string(":") + b;
        }
    }
    r.answer["<terminal>"] = cmds;
    if (!eot_cmd.empty()) {
        // Copies of that request the PIN pad received.
        size_t copies = 0;
        for (const auto &f : pad.peer().frames())
            copies += f.compare(0, eot_cmd.size(), eot_cmd) == 0 ? 1 : 0;
        r.answer["<copies>"] = std::to_string(copies);
    }
    clock.reset();
    pad.stop();
    server.stop();
    r.leaks = e2e::leaks(s.root, secrets());
    r.files = files_below(s.root).size();
    write_report(report_path, r);
    e2e::keep_workdir(s.root, std::string("xpi_") + sc.name);
}

// The value of a key of a payment-server request body ("" when absent).
std::string field(const std::string &body, const std::string &key)
{
    std::istringstream in(body);
    std::string        line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + "=") == 0) {
            std::string v = line.substr(key.size() + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return "";
}

// Two sales on one PIN pad, one after the other: the first sale's request
// for the card's answer to the host's decision (C34) or for the final chip
// data (C36) is given up at its time-out (5 s) while the PIN pad holds its
// reply back; that reply comes when the second sale sends the same request,
// just before the second sale's own reply (or with none of its own after
// it).
struct across_case {
    const char *name;
    const char *late;         // "C34" or "C36"
    bool        pty;          // a serial line (else loopback TCP)
    const char *first_cid;    // 9F27 of the card's answer to the first sale's decision
    const char *second_cid;   // ... and to the second's
    const char *second_amount;
    kv          second;       // expected fields of the second sale's answer
    const char *server;       // the payment server's requests, in order (action:amount)
    bool        second_never = false; // the second sale's own reply never comes
};

const across_case k_across[] = {
    // The first card approves (its answer comes late), the second declines:
    // the late approval is passed over, the second card's own decline
    // stands and its approval is reversed.
    {"C34 of an approving card late into a declining card's sale, TCP", "C34", false, "40", "00", "10.00",
     {{"code", "DENY"}, {"u_errorcode", "EMV_CARD_DENY"}, {"u_flowflags", "REVERSED"}, {"auth", "<absent>"}},
     "sale:10.00 reversal sale:10.00 reversal"},
    {"C34 of an approving card late into a declining card's sale, serial line", "C34", true, "40", "00", "10.00",
     {{"code", "DENY"}, {"u_errorcode", "EMV_CARD_DENY"}, {"u_flowflags", "REVERSED"}, {"auth", "<absent>"}},
     "sale:10.00 reversal sale:10.00 reversal"},
    // ... and the second card's own answer never comes: the late approval is
    // not taken for it; the second approval is reversed at the time-out.
    {"C34 of an approving card late into a sale whose own answer never comes, TCP", "C34", false, "40", "00",
     "11.00", {{"code", "DENY"}, {"u_flowflags", "REVERSED"}, {"auth", "<absent>"}},
     "sale:10.00 reversal sale:11.00 reversal", true},
    // The first card declines (late), the second approves: the second
    // card's own approval completes its sale.
    {"C34 of a declining card late into an approving card's sale, TCP", "C34", false, "00", "40", "10.00",
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"u_flowflags", "<absent>"}},
     "sale:10.00 reversal sale:10.00 emvcomplete"},
    {"C34 of a declining card late into an approving card's sale, serial line", "C34", true, "00", "40", "10.00",
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"u_flowflags", "<absent>"}},
     "sale:10.00 reversal sale:10.00 emvcomplete"},
    // The first sale's final chip data (for 10.00) late into the second
    // sale's (11.00): the first never goes online, the second goes online
    // with its own.
    {"C36 of a sale for 10.00 late into a sale for 11.00, TCP", "C36", false, "40", "40", "11.00",
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}}, "sale:11.00 emvcomplete"},
    {"C36 of a sale for 10.00 late into a sale for 11.00, serial line", "C36", true, "40", "40", "11.00",
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}}, "sale:11.00 emvcomplete"},
    {"C36 of a sale for 10.00 late into a sale for 11.00 whose own never comes, TCP", "C36", false, "40", "40",
     "11.00", {{"code", "TIMEOUT"}, {"auth", "<absent>"}}, "", true},
};

void run_across(const across_case &c, const std::string &report_path)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server server(pki.cert_file, pki.key_file);
    ASSERT_TRUE(sim::apply_pay_outcome(server, "approve"));
    std::string                        device;
    std::unique_ptr<sim::peer_link>    link;
    if (c.pty) {
        auto p = sim::link_pty();
        device = "SER:" + p->slave_path();
        link   = std::move(p);
    } else {
        auto t = sim::link_tcp();
        device = "IP:127.0.0.1:" + std::to_string(t->port());
        link   = std::move(t);
    }
    sim::xpi_terminal pad(std::move(link), sim::xpi_profile{});
    pad.present_card(sim::xpi_card::contact);
    pad.set_final_cid_at(1, c.first_cid);
    pad.set_final_cid_at(2, c.second_cid);
    // The first sale's reply goes out when the second sale's request has
    // been taken, ahead of that one's own.
    pad.late_answer(c.late, 1);
    if (c.second_never)
        pad.late_answer(c.late, 0);
    pad.start();
    e2e::quiet_clock clock([&] { return pad.peer().events().size(); }, [&] { return pad.peer().in_flight(); });

    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    ASSERT_TRUE(zorvane_initialize());
    auto sale = [&](const std::string &id, const std::string &amount) {
        kv req = {{"u_action", "txnrequest"}, {"action", "sale"},       {"amount", amount},
                  {"username", "merchant"},   {"password", k_password}, {"u_id", id},
                  {"u_device", device},       {"u_devicetype", "xpi"}};
        // The library answers before it is done with the device: the next
        // sale waits for it as a host does.
        kv a = run(req);
        for (int i = 0; i < 3000 && get(a, "u_errorcode") == "DEVICE_INUSE"; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            a = run(req);
        }
        return a;
    };
    report r;
    r.retry = sale("lane-1", "10.00");
    const size_t first = server.received().size();
    r.answer = sale("lane-2", c.second_amount);
    std::string actions;
    bool        foreign = false;
    const auto  got     = server.received();
    for (size_t i = 0; i < got.size(); i++) {
        const std::string &body   = got[i].body;
        const std::string  action = field(body, "action");
        if (action != "sale" && action != "reversal" && action != "emvcomplete")
            continue;
        const std::string amount = field(body, "amount");
        actions += (actions.empty() ? "" : " ") + action + (amount.empty() ? "" : ":" + amount);
        // The first card transaction's unpredictable number in a request of
        // the second sale.
        if (i >= first && body.find("5E1A7C01") != std::string::npos)
            foreign = true;
        if (action == "sale")
            r.sales++;
    }
    r.answer["<server>"]  = actions;
    r.answer["<foreign>"] = foreign ? "yes" : "no";
    pad.stop();
    server.stop();
    r.leaks = e2e::leaks(s.root, secrets());
    r.files = files_below(s.root).size();
    write_report(report_path, r);
    e2e::keep_workdir(s.root, std::string("xpi_across_") + c.name);
}

class SaleE2EXpi : public e2e::scratch_test<> {};

// A reply of a request given up in one sale never answers the next sale's
// request: the next sale's card is not answered as approving when it
// declines, and no sale's chip data goes online for another. The first
// sale ends as a lost answer to its decision does (reversed) or without
// going online; the second takes its own card's answer, or ends at its own
// request's time-out when that never comes.
TEST_F(SaleE2EXpi, LateReplyOfTheLastSaleNeverAnswersTheNext)
{
    for (const auto &c : k_across) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/report";
        std::remove(path.c_str());
        in_child([&] { run_across(c, path); });
        report r = read_report(path);
        ASSERT_GT(r.files, 0u) << "the scenario left no files to search";
        EXPECT_TRUE(r.leaks.empty()) << ::testing::PrintToString(r.leaks);
        // The first sale: its request given up.
        EXPECT_EQ(get(r.retry, "code"), std::string(c.late) == "C34" ? "DENY" : "TIMEOUT")
            << ::testing::PrintToString(r.retry);
        EXPECT_EQ(get(r.retry, "auth"), "<absent>");
        for (const auto &e : c.second)
            EXPECT_EQ(get(r.answer, e.first), e.second) << e.first << " in " << ::testing::PrintToString(r.answer);
        EXPECT_EQ(get(r.answer, "<server>"), c.server);
        EXPECT_EQ(get(r.answer, "<foreign>"), "no");
    }
}

// The scenarios, each in a fresh process and working directory.
TEST_F(SaleE2EXpi, Scenarios)
{
    for (const auto &sc : k_scenarios) {
        SCOPED_TRACE(sc.name);
        const std::string path = dir_ + "/report";
        std::remove(path.c_str());
        in_child([&] { run_scenario(sc, path); });
        report r = read_report(path);
        ASSERT_GT(r.files, 0u) << "the scenario left no files to search";
        EXPECT_TRUE(r.leaks.empty()) << ::testing::PrintToString(r.leaks);
        std::string cmds = get(r.answer, "<terminal>");
        // The cancel's clean-up ends with the idle request (S01) unless the
        // reset that follows the sale has already taken the link: both are
        // seen; the reset's own S00 "211" and S01 always come.
        const std::string both = "S00:200 S01 S00:211 S01";
        if (sc.cancel && cmds.size() >= both.size() && cmds.compare(cmds.size() - both.size(), both.size(), both) == 0)
            cmds = cmds.substr(0, cmds.size() - both.size()) + "S00:200 S00:211 S01";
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
