// Chip sales through the exported calls whose end goes wrong after the
// payment server approved them, on the simulated RBA PIN pad and the
// simulated payment server (each run a forked child with its own working
// directory):
// - the card refuses the completion (declines it, leaves, or the completion
//   fails) and the reversal that follows is refused, cut off, answered with
//   junk or never answered, or cannot be sent (no ttid): the host is told
//   the sale stands approved at the server, never that it was declined;
// - the card approved the completion and only its removal went wrong (the
//   line drops before the terminal's last card-status message): the sale is
//   complete and answered approved;
// - the host cancels the sale after the server approved it: its reversal
//   either undoes the approval or the answer says it stands;
// - a cancel without credentials is answered at once while the sale runs.
#include "e2e/sale_world.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::sale_world;
using e2e::wait_until;
using e2e::world_options;

std::string dump(const kv &m) { return ::testing::PrintToString(m); }

// The server of these runs: the sale approved (with ttid 4242 unless
// without_ttid) and the issuer's "00" for the card, the final EMV data
// taken, and reversal and void answered as undo says: "confirm", "refuse",
// "close" (the connection closed instead), "junk" (a text that is no
// key/value answer) or "silent" (no answer). slow_action's answers come
// slow_ms late.
void script_server(sale_world &w, const std::string &undo, bool without_ttid = false,
                   const std::string &slow_action = "", int slow_ms = 0)
{
    w.server().set_decider([=](const std::string &b, sim::pay_server::reply *r) {
        if (sim::pay_is_admin(b))
            return false;
        const std::string action = e2e::body_field(b, "action");
        if (action == slow_action)
            r->delay_ms = slow_ms;
        if (action == "reversal" || action == "void") {
            if (undo == "confirm")
                r->body = "code=AUTH\nphard_code=SUCCESS\nmsoft_code=INT_SUCCESS\nverbiage=REVERSED\n";
            else if (undo == "refuse")
                r->body = "code=DENY\nphard_code=DECLINE\nmsoft_code=INT_SUCCESS\nverbiage=NOT REVERSED\n";
            else if (undo == "close")
                r->close = true;
            else if (undo == "junk")
                r->body = "<html><body>502 Bad Gateway</body></html>";
            else
                r->silent = true;
            return true;
        }
        if (action == "emvcomplete") {
            r->body = "code=SUCCESS\nverbiage=OK\n";
            return true;
        }
        r->body = std::string("code=AUTH\nphard_code=SUCCESS\nmsoft_code=INT_SUCCESS\nverbiage=APPROVED\n"
                              "auth=T00042\nbatch=1\n") +
                  (without_ttid ? "" : "ttid=4242\n") + "icc=8A023030\n";
        return true;
    });
}

// The card's final message to the host's answer (33.05: its tags and the
// outcome D1003, "A" approved, "D" declined), as the terminal sends it.
std::string final_33_05(bool approved)
{
    const std::string tags = sim::rba::encode_tags({{'T', "9F26", 'h', "1122334455667788"},
                                                    {'T', "9F27", 'h', approved ? "40" : "00"},
                                                    {'T', "8A", 'h', "3030"},
                                                    {'T', "95", 'h', "0000008000"},
                                                    {'D', "1003", 'a', approved ? "A" : "D"}});
    return "33.05.0000" + std::string(1, sim::rba::FS) + tags;
}

// How the card answers the host's approval (33.04).
enum class card_end { declines, removed };

void script_card(sale_world &w, card_end how)
{
    if (how == card_end::declines)
        w.pad().script_reply_on(33, "04", {final_33_05(false), "09.0000000"});
    else
        w.pad().script_reply_on(33, "04", {"09.0000000"});
}

bool starts_with(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

// The host's answer (33.04) has reached the card.
bool host_answer_seen(sale_world &w)
{
    for (const auto &m : w.pad().messages(33)) {
        if (starts_with(m.data, "04"))
            return true;
    }
    return false;
}

// An approval that stands: code AUTH with the server's approval data, the
// card's failure as the error code, the verbiage saying the reversal was
// not confirmed, and not marked reversed.
void expect_stands_approved(const kv &a, const std::string &errorcode, bool with_ttid = true)
{
    EXPECT_EQ(get(a, "code"), "AUTH") << dump(a);
    EXPECT_EQ(get(a, "u_errorcode"), errorcode) << dump(a);
    EXPECT_TRUE(starts_with(get(a, "verbiage"), "APPROVED - REVERSAL NOT CONFIRMED")) << dump(a);
    EXPECT_EQ(get(a, "auth"), "T00042") << dump(a);
    if (with_ttid) {
        EXPECT_EQ(get(a, "ttid"), "4242") << dump(a);
    }
    EXPECT_EQ(get(a, "u_flowflags").find("REVERSED"), std::string::npos) << dump(a);
}

// The card declines the completion of an approved sale; the reversal
// meets each of the server's answers.
TEST(SaleCompletion, CardDeclineAndTheReversalsFate)
{
    struct row {
        const char *undo;
        bool        without_ttid;
        size_t      reversals; // reversal and void requests sent
    };
    const row rows[] = {
        {"confirm", false, 1}, {"refuse", false, 2}, {"close", false, 2},
        {"junk", false, 2},    {"silent", false, 1}, {"refuse", true, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.undo) + (r.without_ttid ? ", no ttid" : ""));
        in_child([&r] {
            const bool silent = std::string(r.undo) == "silent";
            if (silent)
                M_event_testclock_enable();
            world_options o;
            o.card = "approve";
            sale_world w(o);
            script_server(w, r.undo, r.without_ttid);
            script_card(w, card_end::declines);
            std::unique_ptr<e2e::clock_ticker> tick;
            if (silent)
                tick = std::make_unique<e2e::clock_ticker>(w, 1, 50);
            ASSERT_TRUE(w.start());
            kv a;
            std::thread sale([&] { a = run(w.sale("decline-1", "10.00")); });
            if (silent) {
                // The wait on the unanswered reversal passes in long steps.
                wait_until([&] { return w.requests("reversal") > 0; }, 60000);
                tick->set_step(1000);
            }
            sale.join();
            if (silent)
                tick->set_step(50);
            // The clean-up after the answer (the card's removal, the
            // device's reset) runs on the clock too.
            EXPECT_TRUE(w.gone("decline-1"));
            tick.reset();
            EXPECT_EQ(w.requests("sale", "10.00"), 1u);
            EXPECT_EQ(w.requests("reversal") + w.requests("void"), r.reversals) << ::testing::PrintToString(w.actions());
            if (std::string(r.undo) == "confirm") {
                EXPECT_EQ(get(a, "code"), "DENY") << dump(a);
                EXPECT_EQ(get(a, "verbiage"), "DECLINE") << dump(a);
                EXPECT_EQ(get(a, "u_errorcode"), "EMV_CARD_DENY") << dump(a);
                EXPECT_EQ(a.count("auth"), 0u) << dump(a);
                EXPECT_NE(get(a, "u_flowflags").find("REVERSED"), std::string::npos) << dump(a);
            } else {
                expect_stands_approved(a, "EMV_CARD_DENY", !r.without_ttid);
            }
            EXPECT_TRUE(w.leaks().empty()) << ::testing::PrintToString(w.leaks());
        });
    }
}

// The card leaves instead of completing; the server refuses the reversal.
TEST(SaleCompletion, CardRemovedAndTheReversalRefused)
{
    in_child([] {
        world_options o;
        o.card = "approve";
        sale_world w(o);
        script_server(w, "refuse");
        script_card(w, card_end::removed);
        ASSERT_TRUE(w.start());
        kv a = w.run_sale("removed-1", "10.00");
        EXPECT_GE(w.requests("reversal"), 1u) << ::testing::PrintToString(w.actions());
        EXPECT_NE(w.actions().back(), "emvcomplete");
        expect_stands_approved(a, "EMV_CARD_REMOVED");
    });
}

// The card approved the host's approval (33.05 with D1003 "A"), and the
// line drops while the terminal still owes its card-status message: the
// sale is complete, the final EMV data go to the server, nothing is
// reversed, and the answer is the approval with the removal's failure
// beside it.
TEST(SaleCompletion, LineLostAtRemovalKeepsTheApproval)
{
    in_child([] {
        world_options o;
        o.card = "approve";
        sale_world w(o);
        script_server(w, "confirm");
        w.pad().script_reply_on(33, "04", {final_33_05(true)});
        ASSERT_TRUE(w.start());
        kv          a;
        std::thread sale([&] { a = run(w.sale("removal-1", "10.00")); });
        ASSERT_TRUE(wait_until([&] { return host_answer_seen(w); }, 60000));
        // The card's final answer reaches the host; then the cable goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        w.pad().peer().disconnect();
        sale.join();
        EXPECT_EQ(get(a, "code"), "AUTH") << dump(a);
        EXPECT_EQ(get(a, "u_errorcode"), "SUCCESS") << dump(a);
        EXPECT_EQ(get(a, "auth"), "T00042") << dump(a);
        EXPECT_FALSE(get(a, "u_removal_error").empty()) << dump(a);
        EXPECT_EQ(w.requests("reversal") + w.requests("void"), 0u) << ::testing::PrintToString(w.actions());
        EXPECT_EQ(w.requests("emvcomplete"), 1u) << ::testing::PrintToString(w.actions());
    });
}

// The host cancels an approved sale at each step after the approval: the
// card's completion (the card never answers), the final EMV data and the
// reversal after the card's decline (the server answers them late). The
// reversal the cancel sends undoes the sale, or the answer says the sale
// stands approved; an answer to the final EMV data or to the reversal that
// arrives while the cancel waits for it is never taken for the sale's own.
TEST(SaleCompletion, CancelAfterTheApproval)
{
    struct row {
        const char *during; // "completion", "emvcomplete", "reversal"
        const char *undo;   // the server's answer to reversal and void
        size_t      undos;  // reversal and void requests
        bool        stands; // the approval stands
    };
    const row rows[] = {
        {"completion", "confirm", 1, false}, {"completion", "refuse", 2, true},
        {"emvcomplete", "confirm", 1, false}, {"emvcomplete", "refuse", 4, true},
        {"reversal", "confirm", 1, false},   {"reversal", "refuse", 5, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.during) + ", " + r.undo);
        in_child([&r] {
            const std::string during = r.during;
            world_options     o;
            o.card = "approve";
            sale_world w(o);
            script_server(w, r.undo, false, during == "completion" ? "" : during, 1500);
            if (during == "completion")
                w.pad().script_reply_on(33, "04", {});
            else if (during == "reversal")
                script_card(w, card_end::declines);
            ASSERT_TRUE(w.start());
            kv          a;
            std::thread sale([&] { a = run(w.sale("cancel-late", "10.00")); });
            if (during == "completion") {
                ASSERT_TRUE(wait_until([&] { return host_answer_seen(w); }, 60000));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            } else {
                ASSERT_TRUE(wait_until([&] { return w.requests(during) > 0; }, 60000));
            }
            kv c = run(w.user({{"u_action", "cancel"}, {"u_id", "cancel-late"}}));
            EXPECT_EQ(get(c, "u_errorcode"), "SUCCESS") << dump(c);
            sale.join();
            EXPECT_TRUE(w.gone("cancel-late"));
            EXPECT_EQ(w.requests("reversal") + w.requests("void"), r.undos) << ::testing::PrintToString(w.actions());
            EXPECT_EQ(get(a, "u_errorcode"), "CANCELED") << dump(a);
            if (r.stands) {
                EXPECT_EQ(get(a, "code"), "AUTH") << dump(a);
                EXPECT_EQ(get(a, "verbiage"), "APPROVED - REVERSAL NOT CONFIRMED (Transaction canceled)") << dump(a);
                EXPECT_EQ(get(a, "auth"), "T00042") << dump(a);
                EXPECT_EQ(get(a, "ttid"), "4242") << dump(a);
                EXPECT_EQ(a.count("u_flowflags"), 0u) << dump(a);
            } else {
                EXPECT_EQ(get(a, "code"), "DENY") << dump(a);
                EXPECT_EQ(get(a, "u_flowflags"), "REVERSED") << dump(a);
                EXPECT_EQ(a.count("auth"), 0u) << dump(a);
            }
        });
    }
}

// A cancel that lacks credentials is refused at once, while the sale it
// names waits at the PIN prompt; the sale goes on and a proper cancel ends
// it.
TEST(SaleCompletion, CancelWithoutCredentialsAnsweredAtOnce)
{
    in_child([] {
        world_options o;
        o.card = "pin";
        sale_world w(o);
        w.pad().set_pin_wait(true);
        ASSERT_TRUE(w.start());
        kv          answer;
        std::thread sale([&] { answer = run(w.sale("cancel-nocred", "10.00")); });
        ASSERT_TRUE(wait_until([&] { return w.pad().in_pin_entry(); }, 60000));
        const auto t0 = std::chrono::steady_clock::now();
        kv         bare = run({{"u_action", "cancel"}, {"u_id", "cancel-nocred"}});
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(get(bare, "u_errorcode"), "MISSING_PARAM") << dump(bare);
        // A cancel queued behind the sale would come back only once the sale
        // left the PIN prompt (checked next).
        EXPECT_LT(took, std::chrono::seconds(60));
        EXPECT_TRUE(w.pad().in_pin_entry()) << "the refused cancel touched the sale";
        kv c = run(w.user({{"u_action", "cancel"}, {"u_id", "cancel-nocred"}}));
        sale.join();
        EXPECT_EQ(get(c, "u_errorcode"), "SUCCESS") << dump(c);
        EXPECT_EQ(get(answer, "u_errorcode"), "CANCELED") << dump(answer);
    });
}

// The same while the sale waits for a payment server that never answers,
// and for the card's answer to the completion: cancels without credentials,
// or with half of them, are refused at once and the sale stays where it
// was.
TEST(SaleCompletion, CancelWithoutCredentialsAnsweredAtOnceWhereverTheSaleWaits)
{
    for (const std::string status : {"PELLORN", "EMVCOMPLETE"}) {
        SCOPED_TRACE(status);
        in_child([&status] {
            world_options o;
            o.card = "approve";
            sale_world w(o);
            if (status == "PELLORN") {
                w.server().set_decider([](const std::string &b, sim::pay_server::reply *r) {
                    if (sim::pay_is_admin(b))
                        return false;
                    r->silent = true;
                    return true;
                });
            } else {
                w.pad().script_reply_on(33, "04", {});
            }
            // The test clock stands still from the request that waits (the
            // sale at the server, the host's answer at the card) until the
            // refusals are checked; then the sale's waits (the server's 75 s,
            // the card's) pass at once.
            std::atomic<bool> checked{false};
            e2e::quiet_clock  tick([&] { return w.pad().messages().size(); },
                                   [&] { return w.pad().peer().in_flight(); },
                                   [&] {
                                       return !checked &&
                                              (status == "PELLORN" ? w.requests("sale") > 0 : host_answer_seen(w));
                                   });
            ASSERT_TRUE(w.start());
            kv          answer;
            std::thread sale([&] { answer = run(w.sale("nocred-2", "10.00")); });
            const kv    ask = w.user({{"u_action", "status"}, {"u_id", "nocred-2"}});
            ASSERT_TRUE(wait_until(
                [&] {
                    return (status == "PELLORN" ? w.requests("sale") > 0 : host_answer_seen(w)) &&
                           get(run(ask), "u_status") == status;
                },
                60000));
            for (const kv &cancel : {kv{{"u_action", "cancel"}, {"u_id", "nocred-2"}},
                                     kv{{"u_action", "cancel"}, {"u_id", "nocred-2"}, {"username", "merchant"}}}) {
                const auto t0   = std::chrono::steady_clock::now();
                kv         bare = run(cancel);
                EXPECT_EQ(get(bare, "u_errorcode"), "MISSING_PARAM") << dump(bare);
                // The test clock stands still: a cancel queued behind the
                // sale's wait would never come back.
                EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
            }
            EXPECT_EQ(get(run(ask), "u_status"), status) << "the refused cancels touched the sale";
            tick.set_step(1000);
            checked = true;
            sale.join();
            EXPECT_NE(get(answer, "u_errorcode"), "CANCELED") << dump(answer);
            EXPECT_TRUE(w.gone("nocred-2"));
        });
    }
}

} // namespace
