// The self-service loop end to end through the exported calls, as a host
// starts it: u_action "standalone" for a UPP PIN pad with a printer (the
// simulated terminal over loopback TCP) against the simulated payment server
// over TLS with full verification. The cardholder picks PURCHASE, types
// 12.34, pays (a swiped card; a chip card with PIN), asks for both receipts; the loop
// then offers its menu again, now with LAST RESULT and REPRINT RECEIPT. A
// cancel from the host is refused; the terminal going away ends the loop.
// The loop's pauses run on the event loop's test clock.
#include "e2e/e2e_support.hpp"
#include "sim/dev_peer.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "sim/rba_sim.hpp"
#include "src/app/app_sandbox.hpp"

#include <quarnix/io/m_event.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *k_password = "Zv-sa-5d21b7e0";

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

// Every log line below dir (the library's and the device log).
std::string all_logs(const fs::path &dir)
{
    std::string out;
    for (const auto &f : e2e::files_below(dir)) {
        if (f.first.find(".log") != std::string::npos)
            out += f.second;
    }
    return out;
}

// Waits for cond, moving the test clock on by half a second whenever the
// terminal has been quiet for a while (the loop then waits on a timer: a
// screen's pause). Device time-outs are far longer than the steps, so an
// answer still on its way is never overtaken. False after max_ms of virtual
// time.
bool drive(sim::rba_terminal &pad, const std::function<bool()> &cond, uint64_t max_ms = 120000)
{
    const uint64_t start = M_event_testclock_now_ms();
    size_t         seen  = pad.messages().size();
    auto           quiet = std::chrono::steady_clock::now();
    while (!cond()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const size_t n = pad.messages().size();
        if (n != seen) {
            seen  = n;
            quiet = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(250))
            continue;
        if (M_event_testclock_now_ms() - start > max_ms)
            return false;
        M_event_testclock_advance(500);
        quiet = std::chrono::steady_clock::now();
    }
    return true;
}

// The "35." lists the terminal was asked to show: their title and entries.
std::vector<std::string> lists(sim::rba_terminal &pad)
{
    std::vector<std::string> out;
    for (const auto &m : pad.messages(35)) {
        std::string s;
        for (const auto &f : sim::rba::split(m.data, sim::rba::FS)) {
            if (!f.empty())
                s += (s.empty() ? "" : "|") + f;
        }
        out.push_back(s);
    }
    return out;
}

std::string printed(sim::rba_terminal &pad)
{
    std::string out;
    for (const auto &m : pad.messages(91))
        out += m.data.substr(m.data.empty() ? 0 : 1);
    return out;
}

void run_loop(const char *card, const std::string &gap_path)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server server(pki.cert_file, pki.key_file);
    ASSERT_TRUE(sim::apply_pay_outcome(server, "approve"));
    auto              link     = sim::link_tcp();
    const uint16_t    pad_port = link->port();
    sim::rba_terminal pad(std::move(link), sim::rba_profile::make_upp("M5000", 111805));
    pad.set_step_delay(20);
    pad.set_card(card, true);
    // The cardholder's keys: PURCHASE (entries count from 1 on the
    // terminal), then MERCHANT/CUSTOMER in the receipt menu. The amount
    // prompt answers 1234 by itself.
    pad.set_answer(35, "01");
    pad.set_answer(35, "01");
    pad.start();

    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    M_event_testclock_enable();
    ASSERT_TRUE(zorvane_initialize());

    const kv start = {{"u_action", "standalone"},
                      {"username", "merchant"},
                      {"password", k_password},
                      {"u_device", "IP:127.0.0.1:" + std::to_string(pad_port)},
                      {"u_devicetype", "ingenico_upp"}};
    kv answer;
    std::thread host([&] { answer = run(start); });
    // The start is answered once the device is open and ready; readying it
    // sets the date and time, loads the terminal and pauses on the way.
    bool answered = false;
    if (!drive(pad, [&] { return lists(pad).size() >= 1; })) {
        std::string ids;
        for (const auto &m : pad.messages())
            ids += std::to_string(m.id) + " ";
        const std::string logs = all_logs(s.root);
        ADD_FAILURE() << "no menu; terminal saw: " << ids << "\nlog end:\n"
                      << logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0);
        pad.stop();
        host.join();
        return;
    }
    host.join();
    answered = true;
    EXPECT_EQ(get(answer, "u_errorcode"), "SUCCESS") << ::testing::PrintToString(answer);
    EXPECT_EQ(get(answer, "verbiage"), "Stand alone started");

    // One pass: the sale, its receipts, then the menu again.
    ASSERT_TRUE(drive(pad, [&] { return lists(pad).size() >= 3; })) << ::testing::PrintToString(lists(pad));
    const auto l = lists(pad);
    EXPECT_EQ(l[0], "SELECT ACTION|1|PURCHASE|PURCHASE - KEYED|REFUND|BALANCE INQUIRY");
    size_t      sales = 0;
    std::string sale_body;
    for (const auto &f : server.received()) {
        if (f.body.find("action=sale") != std::string::npos) {
            sales++;
            sale_body = f.body;
        }
    }
    if (l[1].rfind("CARD NOT SUPPORTED|", 0) == 0) {
        // The pass's sale never reached the server: the decline menu came
        // instead of the receipt menu (the card then ran again on RETRY).
        std::ofstream(gap_path) << "the loop's chip sale ends \"Card not supported\" before the payment server";
    } else {
        EXPECT_EQ(l[1], "PRINT RECEIPT|1|MERCHANT/CUSTOMER|MERCHANT|CUSTOMER|NONE");
        EXPECT_EQ(l[2], "SELECT ACTION|1|PURCHASE|PURCHASE - KEYED|REFUND|BALANCE INQUIRY|LAST RESULT|REPRINT RECEIPT");
        EXPECT_EQ(sales, 1u);
        EXPECT_NE(sale_body.find("amount=\"12.34\""), std::string::npos) << sale_body;
        EXPECT_NE(sale_body.find("laneid=5678"), std::string::npos) << sale_body;
        EXPECT_NE(sale_body.find("nsf=yes"), std::string::npos) << sale_body;
        EXPECT_NE(sale_body.find("ordernum=\"5678-"), std::string::npos) << sale_body;
        // Both copies printed, each with the approval and the amount.
        const std::string paper = printed(pad);
        EXPECT_GE(pad.messages(91).size(), 2u);
        size_t approvals = 0;
        for (size_t at = paper.find("APPROVED"); at != std::string::npos; at = paper.find("APPROVED", at + 1))
            approvals++;
        EXPECT_EQ(approvals, 2u) << paper;
        EXPECT_NE(paper.find("12.34"), std::string::npos) << paper;
    }

    // The host cannot cancel the loop.
    const std::string logs = all_logs(s.root);
    const std::string mark = "[U_ID ";
    const size_t      at   = logs.find(mark);
    ASSERT_NE(at, std::string::npos);
    const std::string uid = logs.substr(at + mark.size(), logs.find(']', at) - at - mark.size());
    EXPECT_EQ(uid.rfind("u_int_standalone_id:", 0), 0u) << uid;
    const kv cancel = run({{"u_action", "cancel"}, {"u_id", uid}, {"username", "merchant"}, {"password", k_password}});
    EXPECT_EQ(get(cancel, "verbiage"), "Cannot cancel stand alone processing") << ::testing::PrintToString(cancel);

    // The terminal goes away while the menu waits: the loop ends as on a
    // device failure and gives the device back.
    // The link is gone, so nothing is on its way: the clock may run on to
    // the menu's time-out and beyond.
    pad.stop();
    bool ended = false;
    for (int i = 0; i < 600 && !ended; i++) {
        ended = all_logs(s.root).find("Stand alone processing failed (serial number '12345678'): ") !=
                std::string::npos;
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            M_event_testclock_advance(1000);
        }
    }
    EXPECT_TRUE(ended);
    server.stop();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(e2e::leaks(s.root, secrets()).empty()) << ::testing::PrintToString(e2e::leaks(s.root, secrets()));
    // ZV_E2E_KEEP=DIR keeps the working directory (logs, database) under
    // DIR for a look after the run.
    if (const char *keep = std::getenv("ZV_E2E_KEEP"); keep != nullptr && *keep != '\0') {
        std::error_code ec;
        fs::copy(s.root, fs::path(keep) / "standalone", fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                 ec);
    }
    M_event_testclock_disable();
}

// One pass with a card, in a fresh process; the reason when the pass did
// not reach an approval (empty when it did).
std::string pass_with(const char *card)
{
    char tmpl[] = "/tmp/zv_sa_e2e_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return "no temporary directory";
    const std::string gap = std::string(tmpl) + "/gap";
    in_child([&] { run_loop(card, gap); });
    const std::string why = read_file(gap);
    std::error_code   ec;
    fs::remove_all(tmpl, ec);
    return why;
}

TEST(StandaloneE2E, SwipedPassAndStop)
{
    EXPECT_EQ(pass_with("swipe"), "");
}

TEST(StandaloneE2E, ChipPassAndStop)
{
    EXPECT_EQ(pass_with("pin"), "");
}

} // namespace
