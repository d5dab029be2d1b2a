// Sales end to end on a TCPX PIN pad through the exported calls
// (zorvane_initialize, zorvane_run_trans), as a host runs them: a fresh
// working directory per scenario, the simulated TCPX terminal with its EMV
// kernel over loopback TCP (the kernel's dialogue of each card scripted) and
// the simulated payment server over TLS with full verification. Whatever a
// scenario gets to do, nothing it leaves behind (logs, database, device
// logs) may hold the test card's account number, its track data, the PIN
// block or the merchant's password.
#include "e2e/e2e_support.hpp"
#include "sim/dev_peer.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "sim/tcpx_sim.hpp"
#include "src/app/app_sandbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::tcpx::unhex;
using sim::tcpx::vega_tlv;
using kmsg = sim::tcpx_terminal::kmsg;

// Distinctive, so that a search for it finds nothing by chance.
constexpr const char *k_password = "Zv-e2e-tcpx-93c1f0a7";

const std::string k_pan      = "4761739001010010";
const std::string k_track2   = "4761739001010010D25122011234567890";          // chip card, service code 201
const std::string k_swipe    = "4761739001010010=25121011234567890";          // stripe-only card, service code 101
const std::string k_pinblock = "0123456789ABCDEF";                            // what the terminal's PIN entry gives
const std::string k_aid      = "A0000000031010";

const std::string k_other_pan = "5413330089010434"; // an application PAN (5A) that is not the track's

// Which account tags the card's chip data carries.
enum class pan_tags { both, track_only, other_5a };

// The card's chip data as the kernel reports it after the application is
// selected (contact) or the tap is read (contactless, with its mode).
std::string chip_tags(pan_tags p = pan_tags::both)
{
    std::string t = p == pan_tags::both       ? vega_tlv(0x5A, unhex(k_pan))
                    : p == pan_tags::other_5a ? vega_tlv(0x5A, unhex(k_other_pan))
                                              : std::string();
    return t + vega_tlv(0x57, unhex(k_track2)) + vega_tlv(0x4F, unhex(k_aid)) + vega_tlv(0x5F24, unhex("251231")) +
           vega_tlv(0x82, unhex("3C00")) + vega_tlv(0x95, unhex("0000000000")) + vega_tlv(0x9F36, unhex("0012"));
}

std::string tap_tags()
{
    return chip_tags() + vega_tlv(0xFF0B, unhex("0800")) + vega_tlv(0xFF18, unhex("0000")) +
           vega_tlv(0x9F26, unhex("1122334455667788")) + vega_tlv(0x9F27, "\x80") + vega_tlv(0x9F34, unhex("1F0302"));
}

std::string menu_entry(const std::string &e) { return std::string(1, static_cast<char>(e.size())) + e; }

// How the cardholder and the card behave in a scenario.
enum class card_kind { chip_pin, chip_declined, tap, swipe, removed, none };

// The kernel's dialogue for a chip card read with online PIN: application
// menu, the card's data, the PIN, going online; at completion the card
// approves (2) or declines (3) the host's answer.
// With the amount asked, the kernel asks for it after the application is
// chosen.
void script_chip(sim::tcpx_terminal &t, int final_rcode, pan_tags p = pan_tags::both, bool amount = false)
{
    t.script_kernel(2, {{3, 255, menu_entry("VISA CREDIT\n" + k_aid)}});
    if (amount) {
        t.script_kernel(3, {{6, 255, ""}});
        t.script_kernel(6, {{18, 3, chip_tags(p)}});
    } else {
        t.script_kernel(3, {{18, 3, chip_tags(p)}});
    }
    t.script_kernel(18, {{8, 255, ""}});
    t.script_kernel(8, {{14, 255, vega_tlv(0x9F26, unhex("1122334455667788")) + vega_tlv(0x9F27, "\x80")}});
    t.script_kernel(14, {{17, final_rcode, vega_tlv(0x9F27, final_rcode == 2 ? "\x40" : "\x00")}});
}

struct scenario {
    const char *name;
    card_kind   card;
    const char *outcome; // pay_server outcome
    bool        cancel;  // the host cancels while the terminal waits for the card
    // Answer fields ("<absent>" for none); "<pin>", "<track 2 sent>": whether a sale request carried the PIN
    // block, the card's track 2 equivalent data.
    kv          expect;
    size_t      charged; // sale requests the server received
    // The kernel NAKs the first copy of the host's request of this service
    // code (-1: none); the kernel asks for the amount.
    int         nak_scode = -1;
    pan_tags    pans      = pan_tags::both;
    // The kernel NAKs the first copy of the host's requests of this service
    // code (-1: every request) this late (ms; 0: never; -1: only when the
    // host sends the request again on its ACK time-out, just before the ACK
    // of that copy, with the event loops on the test clock); the kernel
    // asks for the amount.
    int         late_nak_scode = -1;
    int         late_nak_ms    = 0;
};

// The kernel's view of the host's requests since the last session open:
// "<ids>" "in order" when the first carries 0, each next one the id after
// the last (a resend keeps its id) and the kernel refused none as out of
// sequence; "<resends>" the copies sent again.
void host_request_ids(sim::tcpx_terminal &t, kv &out)
{
    std::vector<std::pair<int, int>> sent; // service code, id
    for (const auto &m : t.kernel_in()) {
        if (m.type == 2)
            sent.clear();
        else if (m.type == 4)
            sent.emplace_back(m.scode, m.seq);
    }
    bool   ordered = !sent.empty() && sent.front().second == 0 && t.out_of_sequence() == 0;
    size_t resends = 0;
    for (size_t i = 1; i < sent.size(); i++) {
        if (sent[i] == sent[i - 1])
            resends++;
        else if (sent[i].second != ((sent[i - 1].second + 1) & 0xFF))
            ordered = false;
    }
    out["<ids>"]     = ordered ? "in order" : "out of order";
    out["<resends>"] = std::to_string(resends);
}

const scenario k_scenarios[] = {
    {"chip with online PIN approved", card_kind::chip_pin, "approve", false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"}, {"ttid", "1001"},
      {"rcpt_entry_mode", "C"}, {"cardtype", "VISA"}, {"<pin>", "yes"}, {"account", "XXXXXXXXXXXX0010"},
      {"<track 2 sent>", "yes"}},
     1},
    {"tap approved", card_kind::tap, "approve", false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"rcpt_entry_mode", "T"}}, 1},
    {"swipe approved", card_kind::swipe, "approve", false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"auth", "T00001"}, {"rcpt_entry_mode", "S"}}, 1},
    {"declined by the server", card_kind::chip_declined, "decline", false,
     {{"code", "DENY"}, {"verbiage", "DECLINED"}, {"auth", "<absent>"}}, 1},
    {"card removed early", card_kind::removed, "approve", false,
     {{"code", "DENY"}, {"u_errorcode", "EMV_CARD_REMOVED"}, {"auth", "<absent>"}}, 0},
    {"host cancel while waiting for the card", card_kind::none, "approve", true,
     {{"code", "CANCEL"}, {"u_errorcode", "CANCELED"}, {"verbiage", "Transaction canceled"}, {"auth", "<absent>"}}, 0},
    // The kernel NAKs the host's start, its answer to the amount request, its
    // answer to the callback: each is sent again under its own id, the next
    // request takes the next one, and the sale goes through.
    {"kernel NAKs the start", card_kind::chip_pin, "approve", false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"<ids>", "in order"}, {"<resends>", "1"}, {"<pin>", "yes"}}, 1,
     2},
    {"kernel NAKs the amount", card_kind::chip_pin, "approve", false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"<ids>", "in order"}, {"<resends>", "1"}, {"<pin>", "yes"}}, 1,
     6},
    {"kernel NAKs the callback answer", card_kind::chip_pin, "approve", false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"<ids>", "in order"}, {"<resends>", "1"}, {"<pin>", "yes"}}, 1,
     18},
    // The PIN block is asked for the account the sale goes with, the one of
    // the track 2 equivalent data: also when the chip gives no 5A, or a 5A
    // that is another number.
    {"chip with track 2 data and no PAN tag", card_kind::chip_pin, "approve", false,
     {{"code", "AUTH"}, {"account", "XXXXXXXXXXXX0010"}, {"<pin account>", "the sale's"}, {"<pin>", "yes"}}, 1, -1,
     pan_tags::track_only},
    {"chip whose PAN tag is not its track's account", card_kind::chip_pin, "approve", false,
     {{"code", "AUTH"}, {"account", "XXXXXXXXXXXX0010"}, {"<pin account>", "the sale's"}, {"<pin>", "yes"}}, 1, -1,
     pan_tags::other_5a},
    // Every request of the host NAKed, each NAK 25 ms late: each is sent
    // again under its own id once its NAK came, and the sale is approved
    // and completed with the card's approval.
    {"kernel NAKs every request 25 ms late", card_kind::chip_pin, "approve", false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"},
      {"u_flowflags", "<absent>"}, {"<ids>", "in order"}, {"<pin>", "yes"}, {"<late NAKs>", "<every request>"}},
     1, -1, pan_tags::both, -1, 25},
    // The NAK of the amount's first copy comes after the host sent it again
    // on its ACK time-out (2 s), just ahead of the ACK of that copy: it
    // answers the first copy only, nothing more goes out, and the sale is
    // approved.
    {"kernel NAKs the amount's first copy after its resend", card_kind::chip_pin, "approve", false,
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"},
      {"u_flowflags", "<absent>"}, {"<ids>", "in order"}, {"<pin>", "yes"}, {"<late NAKs>", "1"},
      {"<amount copies>", "2"}},
     1, -1, pan_tags::both, 6, -1},
};

std::vector<std::string> secrets()
{
    return {k_password, k_pan, k_other_pan, k_pinblock};
}

// The terminal's card prompts so far ("58.A" with the card text).
size_t card_prompts(sim::tcpx_terminal &t)
{
    size_t n = 0;
    for (const auto &m : t.messages("58"))
        n += m.data.rfind("A040", 0) == 0 ? 1 : 0;
    return n;
}

// Requests to wait for the chip card's removal (F0, reader 7, command 12).
size_t removal_waits(sim::tcpx_terminal &t)
{
    size_t n = 0;
    for (const auto &m : t.messages("F0"))
        n += m.data.size() >= 6 && m.data[2] == 7 && m.data[5] == 12 ? 1 : 0;
    return n;
}

void run_scenario(const scenario &sc, const std::string &report_path)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server server(pki.cert_file, pki.key_file);
    ASSERT_TRUE(sim::apply_pay_outcome(server, sc.outcome));
    auto                link = sim::link_tcp();
    const uint16_t      port = link->port();
    sim::tcpx_terminal  term(std::move(link), sim::tcpx_profile{});
    term.set_card_pan(k_pan);
    switch (sc.card) {
        case card_kind::chip_pin:
            script_chip(term, 2, sc.pans, sc.nak_scode >= 0 || sc.late_nak_ms != 0);
            term.set_insert_on_wait(true);
            break;
        case card_kind::chip_declined:
            script_chip(term, 3);
            term.set_insert_on_wait(true);
            break;
        case card_kind::removed:
            // The card leaves while the kernel starts on it.
            term.script_kernel(2, {{17, 159, ""}});
            term.set_insert_on_wait(true);
            break;
        default:
            break;
    }
    if (sc.nak_scode >= 0)
        term.nak_request(sc.nak_scode, 1);
    if (sc.late_nak_ms != 0)
        term.nak_late(sc.late_nak_scode, sc.late_nak_ms, sc.late_nak_scode < 0 ? 1000 : 1);
    term.start();
    // A NAK that comes only with a resend: the clock moves on while the
    // terminal is quiet, so that the host's ACK time-out passes.
    std::unique_ptr<e2e::quiet_clock> clock;
    if (sc.late_nak_ms < 0)
        clock = std::make_unique<e2e::quiet_clock>([&] { return term.peer().events().size(); },
                                                   [&] { return term.peer().in_flight(); });

    // The cardholder: taps or swipes at the card prompt, and takes a chip
    // card out when asked to.
    std::atomic<bool> stop{false};
    std::thread       holder([&] {
        size_t removals = 0;
        bool   shown    = false;
        while (!stop) {
            if (!shown && card_prompts(term) != 0) {
                shown = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (sc.card == card_kind::tap)
                    term.send_kernel(17, 4, tap_tags());
                else if (sc.card == card_kind::swipe)
                    term.present_swipe(k_swipe);
            }
            if (size_t n = removal_waits(term); n > removals) {
                removals = n;
                term.remove_card();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    ASSERT_TRUE(zorvane_initialize());

    kv req = {{"u_action", "txnrequest"}, {"action", "sale"},       {"amount", "10.00"},
              {"username", "merchant"},   {"password", k_password}, {"u_id", "lane-1"},
              {"u_device", "IP:127.0.0.1:" + std::to_string(port)}, {"u_devicetype", "ingenico_tcpx"}};
    e2e::report r;
    if (sc.cancel) {
        std::thread sale([&] { r.answer = run(req); });
        bool waiting = false;
        for (int i = 0; i < 3000 && !waiting; i++) {
            waiting = card_prompts(term) != 0;
            if (!waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(waiting) << "the card prompt never came";
        r.retry = run({{"u_action", "cancel"}, {"u_id", "lane-1"}, {"username", "merchant"}, {"password", k_password}});
        sale.join();
    } else {
        r.answer = run(req);
    }
    stop = true;
    holder.join();
    bool pin_sent = false, track_sent = false;
    for (const auto &f : server.received()) {
        if (f.body.find("action=sale") != std::string::npos) {
            r.sales++;
            pin_sent   = pin_sent || f.body.find(k_pinblock) != std::string::npos;
            track_sent = track_sent || f.body.find("5711" + k_track2) != std::string::npos;
        }
    }
    r.answer["<track 2 sent>"] = track_sent ? "yes" : "no";
    r.answer["<pin>"] = pin_sent ? "yes" : "no";
    r.answer["<pin account>"] = term.pin_account_ok() ? "the sale's" : "another";
    host_request_ids(term, r.answer);
    if (sc.late_nak_ms < 0) {
        size_t copies = 0;
        for (const auto &m : term.kernel_in())
            copies += m.type == 4 && m.scode == sc.late_nak_scode ? 1 : 0;
        r.answer["<amount copies>"] = std::to_string(copies);
        r.answer["<late NAKs>"]     = std::to_string(term.late_naks());
    } else if (sc.late_nak_ms != 0) {
        // Each request of the host (its first copy) drew one late NAK.
        size_t requests = 0;
        int    last     = -1;
        for (const auto &m : term.kernel_in()) {
            if (m.type == 2)
                last = -1;
            if (m.type != 4 || m.seq == last)
                continue;
            last = m.seq;
            requests++;
        }
        r.answer["<late NAKs>"] = term.late_naks() == requests ? "<every request>"
                                                                : std::to_string(term.late_naks()) + " of " +
                                                                      std::to_string(requests);
    }
    clock.reset();
    term.stop();
    server.stop();
    r.leaks = e2e::leaks(s.root, secrets());
    r.files = e2e::files_below(s.root).size();
    e2e::write_report(report_path, r);
    e2e::keep_workdir(s.root, std::string("tcpx_") + sc.name);
}

class SaleE2ETcpx : public e2e::scratch_test<> {};

// The scenarios, each in a fresh process and working directory.
TEST_F(SaleE2ETcpx, Scenarios)
{
    const char *only = std::getenv("ZV_E2E_ONLY");
    for (const auto &sc : k_scenarios) {
        if (only != nullptr && std::string(sc.name).find(only) == std::string::npos)
            continue;
        SCOPED_TRACE(sc.name);
        const std::string path = dir_ + "/report";
        std::remove(path.c_str());
        in_child([&] { run_scenario(sc, path); });
        e2e::report r = e2e::read_report(path);
        ASSERT_GT(r.files, 0u) << "the scenario left no files to search";
        EXPECT_TRUE(r.leaks.empty()) << ::testing::PrintToString(r.leaks);
        for (const auto &e : sc.expect)
            EXPECT_EQ(get(r.answer, e.first), e.second) << e.first << " in " << ::testing::PrintToString(r.answer);
        EXPECT_EQ(r.sales, sc.charged);
        if (sc.cancel) {
            EXPECT_EQ(get(r.retry, "u_errorcode"), "SUCCESS") << ::testing::PrintToString(r.retry);
        }
        EXPECT_EQ(get(r.answer, "account").find(k_pan), std::string::npos) << "account in the clear";
    }
}

} // namespace
