// Sales through the exported calls when something breaks halfway: the host
// cancels during PIN entry, the payment server stays silent, the server is
// down with standin on, and the chaos tables (the server killed, and
// separately the PIN pad's line dropped, at each step of a sale). Each run
// is a forked child with its own working directory, simulated RBA PIN pad
// and simulated payment server. Every run ends with exactly one answer, the
// server never sees a sale twice, and the library takes the next sale.
#include "e2e/sale_world.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using e2e::sale_world;
using e2e::wait_until;
using e2e::world_options;

// True when any message the pad received from index from on holds text.
bool pad_shown(sale_world &w, const std::string &text, size_t from = 0)
{
    auto all = w.pad().messages();
    for (size_t i = from; i < all.size(); i++) {
        if (all[i].data.find(text) != std::string::npos)
            return true;
    }
    return false;
}

std::string dump(const kv &m) { return ::testing::PrintToString(m); }

// Every log line below the working directory that holds text.
size_t log_count(sale_world &w, const std::string &text)
{
    size_t n = 0;
    for (const auto &f : e2e::files_below(w.root())) {
        if (f.first.find(".log") == std::string::npos)
            continue;
        for (size_t p = f.second.find(text); p != std::string::npos; p = f.second.find(text, p + 1))
            n++;
    }
    return n;
}

// The next sale after whatever went before: approved, charged once.
void next_sale_approved(sale_world &w, const std::string &uid, const std::string &amount)
{
    kv a = w.run_sale(uid, amount);
    EXPECT_EQ(get(a, "code"), "AUTH") << "the next sale: " << dump(a);
    EXPECT_EQ(w.requests("sale", amount), 1u);
}

class SaleChaos : public ::testing::Test {};

// A host cancel while the cardholder is at the PIN prompt: the sale ends
// CANCELED, nothing goes to the server, the pad is reset, and the next sale
// goes through.
TEST_F(SaleChaos, HostCancelDuringPinEntry)
{
    in_child([] {
        world_options o;
        o.card = "pin";
        sale_world w(o);
        w.pad().set_pin_wait(true);
        ASSERT_TRUE(w.start());
        kv          answer;
        std::thread sale([&] { answer = run(w.sale("cancel-1", "10.00")); });
        const bool  at_pin = wait_until([&] { return w.pad().in_pin_entry(); }, 60000);
        const size_t mark  = w.pad().messages().size();
        kv           c     = run(w.user({{"u_action", "cancel"}, {"u_id", "cancel-1"}}));
        sale.join();
        ASSERT_TRUE(at_pin);
        EXPECT_EQ(get(c, "u_errorcode"), "SUCCESS") << dump(c);
        EXPECT_EQ(get(answer, "u_errorcode"), "CANCELED") << dump(answer);
        EXPECT_NE(get(answer, "code"), "AUTH");
        EXPECT_EQ(w.requests("sale"), 0u);
        // The cancelled sale lets the device go once it has put it back to
        // idle; the host asks until the sale is gone.
        EXPECT_TRUE(w.gone("cancel-1"));
        // The pad put back to idle: the cancel's display, then a reset.
        EXPECT_TRUE(pad_shown(w, "CANCELED", mark));
        bool reset = false;
        auto msgs  = w.pad().messages();
        for (size_t i = mark; i < msgs.size(); i++)
            reset = reset || msgs[i].id == 0;
        EXPECT_TRUE(reset) << "no reset after the cancel";
        w.pad().set_pin_wait(false);
        next_sale_approved(w, "cancel-2", "11.00");
        EXPECT_TRUE(w.leaks().empty()) << ::testing::PrintToString(w.leaks());
    });
}

// A server that never answers the sale: after the 75 s time-out the outcome
// is unknown (PELLORN_TIMEOUT), never a decline, on the host's answer or
// the pad; the transaction sends nothing more to that server.
TEST_F(SaleChaos, SilentServerIsNeverADecline)
{
    for (const char *card : {"pin", "swipe"}) {
        SCOPED_TRACE(card);
        in_child([card] {
            M_event_testclock_enable();
            world_options o;
            o.card    = card;
            o.outcome = "silent";
            sale_world w(o);
            e2e::clock_ticker tick(w, 1, 50);
            ASSERT_TRUE(w.start());
            kv          answer;
            std::atomic<bool> done{false};
            std::thread sale([&] {
                answer = run(w.sale("silent-1", "10.00"));
                done   = true;
            });
            // The sale's own wait on the server passes in long steps.
            wait_until([&] { return w.requests("sale") > 0 || done; }, 60000);
            const size_t mark = w.pad().messages().size();
            tick.set_step(1000);
            sale.join();
            tick.set_step(50);
            EXPECT_TRUE(w.gone("silent-1"));
            EXPECT_EQ(get(answer, "u_errorcode"), "PELLORN_TIMEOUT") << dump(answer);
            EXPECT_NE(get(answer, "code"), "DENY");
            EXPECT_EQ(get(answer, "verbiage").find("DECLINE"), std::string::npos);
            // The pad's line holds 24 characters.
            EXPECT_TRUE(pad_shown(w, "TRANSACTION NOT COMPLETE", mark));
            EXPECT_FALSE(pad_shown(w, "DECLINED", mark));
            // Nothing more goes to a server that did not answer: no final
            // EMV data, and no reversal (only an approval is reversed;
            // the chip card was told "Z3", unable to go online).
            EXPECT_EQ(w.actions().back(), "sale") << ::testing::PrintToString(w.actions());
            EXPECT_EQ(w.requests("sale"), 1u);
            ASSERT_TRUE(sim::apply_pay_outcome(w.server(), "approve"));
            next_sale_approved(w, "silent-2", "11.00");
            EXPECT_TRUE(w.leaks().empty()) << ::testing::PrintToString(w.leaks());
        });
    }
}

// Standin: the server goes down after an online sale; the next sale is
// approved in standin and stored; once the server is back the upload sends
// it exactly once, however often the upload is asked for.
TEST_F(SaleChaos, ServerDownApprovesInStandinAndUploadsOnce)
{
    in_child([] {
        world_options o;
        o.card    = "pin";
        o.standin = true;
        sale_world w(o);
        ASSERT_TRUE(w.start());
        kv online = w.run_sale("standin-1", "10.00");
        ASSERT_EQ(get(online, "code"), "AUTH") << dump(online);
        w.server().stop();
        kv stored = w.run_sale("standin-2", "12.00");
        EXPECT_EQ(get(stored, "code"), "AUTH") << dump(stored);
        EXPECT_EQ(get(stored, "u_standin"), "yes");
        EXPECT_EQ(get(stored, "ttid").rfind("U", 0), 0u) << "a stored id";
        EXPECT_EQ(w.requests("sale", "12.00"), 0u);
        // Stored: one record of 12.00 (the list's first line is its header).
        auto records = [&] {
            const std::string block = get(run(w.user({{"u_action", "standin"}, {"u_standin", "list"}})), "DataBlock");
            std::vector<std::string> rows;
            std::istringstream       in(block);
            for (std::string line; std::getline(in, line);)
                rows.push_back(line);
            if (!rows.empty())
                rows.erase(rows.begin());
            return rows;
        };
        auto held = records();
        ASSERT_EQ(held.size(), 1u) << ::testing::PrintToString(held);
        EXPECT_NE(held[0].find(",12.00,"), std::string::npos) << held[0];
        ASSERT_TRUE(w.server().restart());
        // The upload asked for three times, each after the last ended: the
        // stored sale reaches the server once.
        for (size_t i = 1; i <= 3; i++) {
            kv send = run(w.user({{"u_action", "standin"}, {"u_standin", "send"}}));
            EXPECT_EQ(get(send, "verbiage"), "Stored transaction upload initiated") << dump(send);
            ASSERT_TRUE(wait_until([&] { return log_count(w, "Stored transaction upload finished") >= i; }, 30000));
        }
        EXPECT_EQ(w.requests("sale", "12.00"), 1u);
        EXPECT_TRUE(records().empty()) << ::testing::PrintToString(records());
        next_sale_approved(w, "standin-3", "13.00");
        EXPECT_TRUE(w.leaks().empty()) << ::testing::PrintToString(w.leaks());
    });
}

// Kill points from a clean sale: what the server received (n-th request,
// its action) and the kinds of message the pad received with the position
// of the first of each kind ("33.04" for an EMV step, else the id).
struct clean_sale {
    std::vector<std::string>                    actions;
    std::vector<std::pair<size_t, std::string>> pad_steps;
};

std::string pad_kind(const sim::rba_terminal::message &m)
{
    char id[8];
    std::snprintf(id, sizeof(id), "%02d", m.id);
    return m.id == 33 ? std::string(id) + "." + m.data.substr(0, 2) : std::string(id);
}

clean_sale record_clean_sale(const std::string &dir)
{
    const std::string path = dir + "/clean";
    in_child([&] {
        world_options o;
        sale_world    w(o);
        ASSERT_TRUE(w.start());
        kv a = w.run_sale("clean-1", "10.00");
        ASSERT_EQ(get(a, "code"), "AUTH") << dump(a);
        std::ofstream f(path);
        for (const auto &act : w.actions())
            f << "s\t" << act << "\n";
        std::vector<std::string> seen;
        auto                     msgs = w.pad().messages();
        for (size_t i = 0; i < msgs.size(); i++) {
            const std::string k = pad_kind(msgs[i]);
            if (std::find(seen.begin(), seen.end(), k) != seen.end())
                continue;
            seen.push_back(k);
            f << "p\t" << i + 1 << "\t" << k << "\n";
        }
    });
    clean_sale    c;
    std::ifstream f(path);
    std::string   kind, line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::getline(in, kind, '\t');
        if (kind == "s") {
            std::string a;
            std::getline(in, a);
            c.actions.push_back(a);
        } else if (kind == "p") {
            std::string n, k;
            std::getline(in, n, '\t');
            std::getline(in, k);
            c.pad_steps.push_back({std::stoul(n), k});
        }
    }
    return c;
}

class SaleKillPoints : public e2e::scratch_test<> {};

// One sale's outcome after a break: one answer, the sale sent at most
// once; a sale the server approved is answered approved, or reversed (at
// most a reversal and a void) when the answer is not an approval.
void check_broken_sale(sale_world &w, const kv &a, bool server_approved)
{
    ASSERT_EQ(a.count("<nil>"), 0u);
    EXPECT_NE(get(a, "u_errorcode"), "<absent>") << dump(a);
    const size_t sales     = w.requests("sale", "10.00");
    const size_t reversals = w.requests("reversal") + w.requests("void");
    EXPECT_LE(sales, 1u) << "the sale was sent twice";
    EXPECT_LE(reversals, 2u);
    if (get(a, "code") == "AUTH") {
        EXPECT_TRUE(server_approved) << "approved without the server's approval";
        EXPECT_EQ(reversals, 0u) << "an approval answered, yet reversed";
    } else if (server_approved) {
        EXPECT_GE(reversals, 1u) << "charged, answered " << get(a, "code") << " and not reversed: " << dump(a);
    }
    if (get(a, "code") == "DENY" && !server_approved && sales == 1) {
        // The server's answer never came: never shown as declined.
        EXPECT_EQ(get(a, "verbiage").find("DECLINE"), std::string::npos) << dump(a);
    }
}

// Runs each row in a forked child, a few at a time; a child's failures
// fail the test with its row's name.
void run_rows(const std::vector<std::pair<std::string, std::function<void()>>> &rows, size_t at_once)
{
    std::vector<std::pair<pid_t, std::string>> running;
    auto reap = [&](size_t keep) {
        while (running.size() > keep) {
            int         status = 0;
            const pid_t pid    = waitpid(-1, &status, 0);
            ASSERT_GT(pid, 0);
            for (auto it = running.begin(); it != running.end(); ++it) {
                if (it->first != pid)
                    continue;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << it->second << ": child status " << status;
                running.erase(it);
                break;
            }
        }
    };
    for (const auto &r : rows) {
        reap(at_once - 1);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            {
                SCOPED_TRACE(r.first);
                r.second();
            }
            std::fflush(nullptr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        running.push_back({pid, r.first});
    }
    reap(0);
}

// The server killed at each of a sale's requests, from the first
// connection to the final EMV data, and brought back for the next sale.
TEST_F(SaleKillPoints, ServerKilled)
{
    const clean_sale c = record_clean_sale(dir_);
    ASSERT_FALSE(c.actions.empty());
    const size_t sale_at = static_cast<size_t>(std::find(c.actions.begin(), c.actions.end(), "sale") - c.actions.begin()) + 1;
    ASSERT_LE(sale_at, c.actions.size());
    std::vector<std::pair<std::string, std::function<void()>>> rows;
    for (size_t n = 1; n <= c.actions.size(); n++) {
        rows.push_back({"server killed at request " + std::to_string(n) + " (" + c.actions[n - 1] + ")", [n, sale_at] {
                            world_options o;
                            sale_world    w(o);
                            w.server().kill_at(n);
                            ASSERT_TRUE(w.start());
                            kv a = w.run_sale("kill-1", "10.00");
                            EXPECT_TRUE(w.server().killed());
                            check_broken_sale(w, a, n > sale_at);
                            ASSERT_TRUE(w.server().restart());
                            next_sale_approved(w, "kill-2", "11.00");
                            EXPECT_TRUE(w.leaks().empty()) << ::testing::PrintToString(w.leaks());
                        }});
    }
    std::string names;
    for (const auto &a : c.actions)
        names += " [" + a + "]";
    std::printf("kill points (server requests):%s\n", names.c_str());
    run_rows(rows, 4);
}

// The PIN pad's line dropped at the first message of each kind a sale
// sends it, from the device's open to the card's completion; the pad takes
// the reconnection for the next sale.
TEST_F(SaleKillPoints, TerminalDisconnected)
{
    const clean_sale c = record_clean_sale(dir_);
    ASSERT_FALSE(c.pad_steps.empty());
    std::vector<std::pair<std::string, std::function<void()>>> rows;
    for (const auto &[n, kind] : c.pad_steps) {
        rows.push_back({"pad dropped at message " + std::to_string(n) + " (" + kind + ")", [n = n] {
                            world_options o;
                            sale_world    w(o);
                            w.pad().disconnect_at(n);
                            ASSERT_TRUE(w.start());
                            kv a = w.run_sale("drop-1", "10.00");
                            EXPECT_TRUE(w.pad().dropped());
                            check_broken_sale(w, a, w.requests("sale", "10.00") == 1);
                            next_sale_approved(w, "drop-2", "11.00");
                            EXPECT_TRUE(w.leaks().empty()) << ::testing::PrintToString(w.leaks());
                        }});
    }
    std::string names;
    for (const auto &p : c.pad_steps)
        names += " " + p.second;
    std::printf("kill points (pad messages):%s\n", names.c_str());
    run_rows(rows, 4);
}

} // namespace
