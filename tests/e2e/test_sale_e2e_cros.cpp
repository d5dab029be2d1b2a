// Sales end to end on a BBPOS CrOS reader, through the exported calls
// (zorvane_initialize, zorvane_run_trans) as a host runs them: a fresh
// working directory per scenario in a forked child, the simulated WisePad
// over USB HID (the simulated HID back end) leading the card dialogue, and
// the simulated payment server over TLS with full verification. Whatever a
// scenario gets to do, nothing it leaves behind (logs, database, device
// logs) may hold a test card's account number, track data or the
// merchant's password.
#include "e2e/e2e_support.hpp"
#include "sim/cros_sim.hpp"
#include "sim/cros_sim_pay.hpp"
#include "sim/dev_peer.hpp"
#include "sim/hid_sim.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "src/app/app_sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace cp = sim::crospay;
using sim::crosw::tlv;
using sim::crosw::unhex;

// Distinctive, so that a search for it finds nothing by chance.
constexpr const char *k_password = "Zv-e2e-c7a1b5d3";
constexpr const char *k_hid_path = "/dev/sim-cros-e2e";

// The reader's side of an online result the card declines: it takes the
// host's answer, ends the transaction declined and sees the card go.
std::vector<cp::step> declined_complete()
{
    return {{0x8218, {{0x0219, 0, ""}, {0x0248, 0, tlv("DF3D", tlv("8A", "05") + tlv("9F27", unhex("00")))}}},
            {0x8249, {cp::result(1)}},
            {0x8227, {cp::display(16), cp::display(51)}}};
}

// A card pulled out after it was read: the reader ends the transaction
// with "ICC Removed Prematurely" where it would ask for the amount.
std::vector<cp::step> removed_early()
{
    return {{0x8200, {{0x0201, 0, ""}, {0x0110, 0, ""}}},
            {0x8114, {{0x0115, 0, ""}, {0x023E, 0, ""}}},
            {0x823F, {cp::display(50), cp::result(20)}}};
}

// Keyed entry on the WisePad's keypad of the Visa test card: masked and
// padded account (C4), the enciphered card data (C9) and its KSN (DF07),
// expiry as YYMM (DF8753), DF50 the entry's prompts.
std::vector<cp::step> keyed_visa()
{
    std::string card = tlv("C4", unhex("476173FFFFFF0119")) + tlv("C9", unhex("00112233445566778899AABBCCDDEEFF")) +
                       tlv("DF07", unhex("FFFF9876543210E00003")) + tlv("DF8753", unhex("2512")) +
                       tlv("DF50", unhex("04"));
    return {{0x8200, {{0x0201, 0, ""}, {0x0110, 0, ""}}},
            {0x8114, {{0x0115, 0, ""}, {0x0240, 0, ""}}},
            {0x8206, {{0x0207, 0, ""}, {0x0102, 0, card}}}};
}

// The WisePad's screen: each text the host shows ("PLEASE WAIT",
// "APPROVED") is taken, shown for its time and ended without a key.
std::vector<cp::step> screen(size_t texts)
{
    std::vector<cp::step> s;
    for (size_t i = 0; i < texts; i++)
        s.push_back({0x8134,
                     {{0x0135, 0, tlv("DE", unhex("00"))},
                      {0x0136, 0, tlv("DE", unhex("00")) + tlv("DF8524", unhex("03"))}}});
    return s;
}

// The swipe block of a magnetic-stripe-only card: the test card's block
// with service code 101 instead of 201 (a chip card's swipe is refused for
// the chip), its inner CRC-8 made again.
std::string stripe_only_block()
{
    std::string b = cp::swipe_block();
    // flags(5) bitmap(2) account(1+3+2) expiry(2) name(26), then the
    // service code's BCD
    const size_t at = 5 + 2 + 6 + 2 + 26;
    b[at]           = '\x10';
    b.pop_back();
    b.push_back(static_cast<char>(sim::crosw::crc8(b)));
    return b;
}

// A tap the reader completes on its own once the host answered online.
std::vector<cp::step> tap_complete() { return {{0x8218, {{0x0219, 0, ""}, cp::result(0)}}}; }

// A chip sale in which the reader NAKs the host's acknowledgement of one
// of its requests, written with the host's answer to that request right
// behind it (a reader that then takes nothing else until the NAKed
// message comes again); with an application list when the NAKed message
// acknowledges it.
std::function<void(sim::cros_reader &)> naked_chip_sale(uint16_t naked)
{
    return [naked](sim::cros_reader &rd) {
        std::string list =
            naked == 0x820B ? cp::app_list({cp::app_template("A0000000031010", "476173", "VISA CREDIT")}) : "";
        cp::play(rd, cp::chip_to_online(list));
        cp::play(rd, cp::chip_complete());
        rd.nak_command(naked);
    };
}

// A chip sale on a reader slow to NAK: the host's message of this command
// reaches it damaged and its NAK comes late_ms later, or with late_ms 0
// only once the host's next message has come too; until the damaged one
// comes again the reader takes nothing else. screens: the texts the host
// shows on a WisePad (its "PLEASE WAIT" while it authorises among them).
std::function<void(sim::cros_reader &)> late_naked_chip_sale(uint16_t naked, uint64_t late_ms, size_t screens = 0)
{
    return [naked, late_ms, screens](sim::cros_reader &rd) {
        std::string list =
            naked == 0x820B ? cp::app_list({cp::app_template("A0000000031010", "476173", "VISA CREDIT")}) : "";
        cp::play(rd, cp::chip_to_online(list));
        cp::play(rd, cp::chip_complete());
        if (screens != 0)
            cp::play(rd, screen(screens));
        if (late_ms == 0)
            rd.nak_command_on_next(naked);
        else
            rd.nak_command_late(naked, late_ms);
    };
}

// A chip sale on a reader that sends a NAK of nothing right after it took
// the host's request of this command, before its answer (a write of its
// own, in the answer's write, or 20 ms ahead of it); on a WisePad showing
// the host's texts when screens is not 0.
std::function<void(sim::cros_reader &)> stray_nak_chip_sale(uint16_t cmd, sim::stray_when when, size_t screens = 0)
{
    return [cmd, when, screens](sim::cros_reader &rd) {
        std::string list =
            cmd == 0x820C ? cp::app_list({cp::app_template("A0000000031010", "476173", "VISA CREDIT")}) : "";
        cp::play(rd, cp::chip_to_online(list));
        cp::play(rd, cp::chip_complete());
        if (screens != 0)
            cp::play(rd, screen(screens));
        rd.stray_nak(cmd, when);
    };
}

const kv k_chip_approved = {{"rcpt_entry_mode", "C"}, {"code", "AUTH"},   {"u_errorcode", "SUCCESS"},
                            {"verbiage", "APPROVED"}, {"auth", "T00001"}, {"ttid", "1001"},
                            {"u_removal_error", "<absent>"}};

struct scenario {
    const char                                       *name;
    std::function<void(sim::cros_reader &)>           script;
    const char                                       *outcome; // pay_server outcome
    kv                                                extra;   // request fields besides the sale's own
    kv                                                expect;  // answer fields ("<absent>" for none)
    size_t                                            charged; // sale requests at the server
    bool                                              keypad = false; // a WisePad 2 (keypad, screen), not a Chipper
    // The host cancels the sale (same u_id) once the reader waits for the
    // card; the cancel's answer is checked too.
    bool                                              host_cancel = false;
    // Host messages the reader dropped while it waited for one it had NAKed
    // late (the fault played).
    size_t                                            dropped = 0;
};

const scenario k_scenarios[] = {
    {"chip approved",
     [](sim::cros_reader &rd) {
         cp::play(rd, cp::chip_to_online());
         cp::play(rd, cp::chip_complete());
     },
     "approve", {},
     {{"rcpt_entry_mode", "C"},
      {"code", "AUTH"},
      {"u_errorcode", "SUCCESS"},
      {"verbiage", "APPROVED"},
      {"auth", "T00001"},
      {"ttid", "1001"},
      {"u_removal_error", "<absent>"}},
     1},
    {"swipe approved", [](sim::cros_reader &rd) { cp::play(rd, cp::swipe(stripe_only_block())); }, "approve", {},
     {{"rcpt_entry_mode", "S"}, {"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"ttid", "1001"}}, 1},
    {"tap approved",
     [](sim::cros_reader &rd) {
         cp::play(rd, cp::tap("07"));
         cp::play(rd, tap_complete());
     },
     "approve", {{"amount", "5.00"}},
     {{"rcpt_entry_mode", "T"}, {"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}}, 1},
    {"keyed approved", [](sim::cros_reader &rd) {
         cp::play(rd, keyed_visa());
         cp::play(rd, screen(8));
     }, "approve", {{"u_flags", "key"}},
     {{"rcpt_entry_mode", "M"}, {"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}}, 1, true},
    {"declined by the server",
     [](sim::cros_reader &rd) {
         cp::play(rd, cp::chip_to_online());
         cp::play(rd, declined_complete());
     },
     "decline", {}, {{"code", "DENY"}, {"verbiage", "DECLINED"}}, 1},
    {"host cancel while the reader waits for the card",
     [](sim::cros_reader &rd) { cp::play(rd, {{0x8200, {{0x0201, 0, ""}}}}); }, "approve", {},
     {{"code", "CANCEL"}, {"u_errorcode", "CANCELED"}, {"verbiage", "Transaction canceled"}, {"auth", "<absent>"}},
     0, false, true},
    {"reader unplugged mid-dialogue",
     [](sim::cros_reader &rd) {
         cp::play(rd, {{0x8200, {{0x0201, 0, ""}, {0x0110, 0, ""}}}, {0x8114, {{0x0115, 0, ""}, {0x023E, 0, ""}}}});
         rd.on_message([](sim::cros_reader &r, const sim::cros_reader::msg &m) {
             if (m.cmd != 0x823F)
                 return false;
             r.disconnect();
             return true;
         });
     },
     "approve", {}, {{"code", "DENY"}, {"u_errorcode", "DEVICE_ERROR"}, {"auth", "<absent>"}}, 0},
    {"card removed early", [](sim::cros_reader &rd) { cp::play(rd, removed_early()); }, "approve", {},
     {{"code", "DENY"}, {"u_errorcode", "EMV_CARD_REMOVED"}, {"verbiage", "Card removed"}, {"auth", "<absent>"}}, 0},
    // The card approved the completion (batch data with its TC); the line
    // goes while the host waits for the card's removal: the sale is
    // complete, answered approved and not reversed.
    {"approved, the line drops at card removal",
     [](sim::cros_reader &rd) {
         cp::play(rd, cp::chip_to_online());
         cp::play(rd, cp::chip_complete(false, 0, false));
         rd.on_message([](sim::cros_reader &r, const sim::cros_reader::msg &m) {
             if (m.cmd != 0x8227)
                 return false;
             r.disconnect();
             return true;
         });
     },
     "approve", {},
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"}, {"ttid", "1001"},
      {"u_flowflags", "<absent>"}, {"u_removal_error", "Device unexpectedly disconnected"}},
     1},
    // A NAK of the host's acknowledgement with its next message right
    // behind it: the NAKed one goes again before the next, and the sale
    // is approved as without the NAK.
    {"date and time ACK NAKed", naked_chip_sale(0x8111), "approve", {}, k_chip_approved, 1},
    {"amount ACK NAKed", naked_chip_sale(0x8241), "approve", {}, k_chip_approved, 1},
    {"application list ACK NAKed", naked_chip_sale(0x820B), "approve", {}, k_chip_approved, 1},
    {"final confirmation ACK NAKed", naked_chip_sale(0x8229), "approve", {}, k_chip_approved, 1},
    // A reader slow to NAK: the host's next message went out behind the
    // damaged one before the NAK came. Both go again in order; the sale is
    // approved as without the NAK, charged once and not reversed.
    {"date and time ACK NAKed 450 ms late", late_naked_chip_sale(0x8111, 450), "approve", {}, k_chip_approved, 1,
     false, false, 1},
    {"date and time ACK NAKed after the next message", late_naked_chip_sale(0x8111, 0), "approve", {},
     k_chip_approved, 1, false, false, 1},
    {"amount ACK NAKed after the next message", late_naked_chip_sale(0x8241, 0), "approve", {}, k_chip_approved, 1,
     false, false, 1},
    {"application list ACK NAKed after the next message", late_naked_chip_sale(0x820B, 0), "approve", {},
     k_chip_approved, 1, false, false, 1},
    {"final confirmation ACK NAKed after the next message", late_naked_chip_sale(0x8229, 0), "approve", {},
     k_chip_approved, 1, false, false, 1},
    // Around the online step on a WisePad: the online request's ACK NAKed
    // once the "PLEASE WAIT" text has come behind it, and the text's
    // confirmation ACK NAKed once the online result has come behind it.
    {"online request ACK NAKed after the next message", late_naked_chip_sale(0x8249, 0, 4), "approve", {},
     k_chip_approved, 1, true, false, 1},
    {"confirmation ACK NAKed after the online result", late_naked_chip_sale(0x8137, 0, 4), "approve", {},
     k_chip_approved, 1, true, false, 1},
    // A NAK of nothing right after the reader took a request, before its
    // answer: no copy of the request goes (the reader would act on it
    // twice), and the sale is approved as without the NAK.
    {"stray NAK before the amount's answer", stray_nak_chip_sale(0x8206, sim::stray_when::before_answer), "approve",
     {}, k_chip_approved, 1},
    {"stray NAK 20 ms ahead of the application choice's answer",
     stray_nak_chip_sale(0x820C, sim::stray_when::ahead_of_answer), "approve", {}, k_chip_approved, 1},
    {"stray NAK in the final confirmation's answer", stray_nak_chip_sale(0x822A, sim::stray_when::with_answer),
     "approve", {}, k_chip_approved, 1},
    {"stray NAK after the reader took the text shown while authorising",
     stray_nak_chip_sale(0x8134, sim::stray_when::before_answer, 4), "approve", {}, k_chip_approved, 1, true},
};

// The secrets a run may have handled: the test cards' account numbers
// (their track data and the chip's 57 hold them too; in the reader's
// messages they go as BCD, so also as hex text) and the password.
std::vector<std::string> secrets() { return {k_password, cp::k_pan, cp::k_track2}; }

using e2e::files_below;
using e2e::read_report;
using e2e::report;
using e2e::write_report;

void run_scenario(const scenario &sc, const std::string &report_path)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server server(pki.cert_file, pki.key_file);
    ASSERT_TRUE(sim::apply_pay_outcome(server, sc.outcome));

    sim::hid_devices devs{{{k_hid_path, "BBPOS", "WisePad", "S1", 0x2C69, 0x5750,
                            std::vector<unsigned char>{0x85, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x91, 0x02},
                            false}}};
    sim::cros_reader rd(sim::link_hid(devs, k_hid_path), sim::cros_transport::hid,
                        sc.keypad ? sim::cros_profile::wpc2() : sim::cros_profile::chb2(), 64);
    // A reader as shipped: its AID slots blank.
    sim::crosemv::store emv;
    for (int i = 0; i < 16; i++)
        emv.aids.push_back(sim::crosemv::aid_slot{{{"9F06", unhex("FFFFFFFFFFFFFFFFFFFF")}}});
    emv.install(rd);
    sc.script(rd);
    rd.start();

    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    ASSERT_TRUE(zorvane_initialize());

    kv req = {{"u_action", "txnrequest"}, {"action", "sale"},         {"amount", "10.00"},
              {"username", "merchant"},   {"password", k_password},    {"u_id", "lane-1"},
              {"u_device", "HID:"},       {"u_devicetype", "bbpos_cros"}};
    for (const auto &p : sc.extra)
        req[p.first] = p.second;
    report r;
    if (sc.host_cancel) {
        std::thread canceller([&] {
            for (int i = 0; i < 3000; i++) {
                auto m = rd.messages();
                if (std::any_of(m.begin(), m.end(), [](const auto &x) { return x.cmd == 0x8200; }))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            r.retry = run({{"u_action", "cancel"}, {"u_id", "lane-1"}, {"username", "merchant"},
                           {"password", k_password}});
        });
        r.answer = run(req);
        canceller.join();
    } else {
        r.answer = run(req);
    }
    size_t undone = 0;
    for (const auto &f : server.received()) {
        if (f.body.find("action=sale") != std::string::npos)
            r.sales++;
        if (f.body.find("action=reversal") != std::string::npos || f.body.find("action=void") != std::string::npos)
            undone++;
    }
    // The report's second dictionary carries, besides the cancel's answer,
    // what the server was asked to undo and what the reader dropped or
    // complained of.
    r.retry["server reversals"]  = std::to_string(undone);
    r.retry["reader dropped"]    = std::to_string(rd.dropped().size());
    r.retry["reader complaints"] = std::to_string(rd.complaints().size());
    rd.stop();
    server.stop();
    r.leaks = e2e::leaks(s.root, secrets());
    r.files = files_below(s.root).size();
    write_report(report_path, r);
    e2e::keep_workdir(s.root, std::string("cros_") + sc.name);
}

// One scenario per test, so that each runs (and fails) on its own.
class SaleE2ECros : public e2e::scratch_test<::testing::TestWithParam<size_t>> {};

TEST_P(SaleE2ECros, Scenario)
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
        if (sc.host_cancel) {
            EXPECT_EQ(get(r.retry, "u_errorcode"), "SUCCESS") << ::testing::PrintToString(r.retry);
            EXPECT_EQ(get(r.retry, "verbiage"), "Canceling transaction");
        }
        EXPECT_EQ(r.sales, sc.charged);
        if (get(r.answer, "code") == "AUTH") {
            EXPECT_EQ(get(r.retry, "server reversals"), "0") << "an approval answered, yet reversed";
        }
        EXPECT_EQ(get(r.retry, "reader dropped"), std::to_string(sc.dropped));
        EXPECT_EQ(get(r.retry, "reader complaints"), "0");
    }
}

INSTANTIATE_TEST_SUITE_P(All, SaleE2ECros, ::testing::Range<size_t>(0, std::size(k_scenarios)),
                         [](const ::testing::TestParamInfo<size_t> &p) {
                             std::string n;
                             for (const char *c = k_scenarios[p.param].name; *c != '\0'; c++)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

} // namespace
