// Faults of the XPI link around one request, through the driver's calls
// against the simulated PIN pad with the fault scripted: an EOT in place of
// a request's ACK (the resent copy's ACK and reply are read), the cancel's
// ACK and the card entry's end arriving together, and replies that come
// after their request timed out (acknowledged, so that a terminal that waits
// for that ACK takes the next request, and passed over when it lands while
// the next request waits for its own reply; a chip result of one sale is
// never used for another's), and a cancel whose ACK
// comes after the end of the entry it cancels. Each in the ways the terminal's
// bytes may be cut or joined around that point. Waits of seconds run on the
// test clock.
#include "devices/drivers/support_xpi_lane.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using stub::answer;
using stub::recorder;
using xpilane::lane;
using xpilane::val;
using term_t = sim::xpi_terminal;

QX_load_t *contact_load()
{
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, "A000000003", 14, "10.00", 0);
    QX_load_set_emvfield(ld, "A000000003", 14, "10.00", 1);
    return ld;
}

sim::xpi_profile no_encryption()
{
    sim::xpi_profile p;
    p.encryption = "NOE";
    return p;
}

const std::vector<size_t> k_bytewise(16, 1);

// Moves the clock on in small steps until the operation answers.
answer run_out(recorder &r)
{
    for (int i = 0; i < 400 && !r.wait(1, 10); i++)
        M_event_testclock_advance(100);
    return lane::wait(r);
}

// The answer within wait_ms of real time, the test clock standing still;
// an operation that is still running then is let run out on the clock so
// that the test goes on.
answer answered_without_clock(lane &l, recorder &r, int wait_ms = 3000)
{
    if (!r.wait(1, wait_ms)) {
        ADD_FAILURE() << "no answer while the test clock stood still\n" << l.log();
        for (int i = 0; i < 400 && !r.wait(1, 5); i++)
            M_event_testclock_advance(1000);
    }
    return lane::wait(r);
}

// The ACKs the host has written to the terminal so far.
size_t host_acks(lane &l)
{
    size_t n = 0;
    for (const auto &e : l.term->peer().events())
        n += e.kind == sim::dev_peer::event::ack ? 1 : 0;
    return n;
}

// Waits (real time, bounded) until the host has written n ACKs in all.
bool host_acks_reach(lane &l, size_t n)
{
    bool reached = false;
    for (int i = 0; i < 1500 && !reached; i++) {
        reached = host_acks(l) >= n;
        if (!reached)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return reached;
}

// Waits until the terminal's last request is cmd and the host has its ACK:
// the host waits for cmd's reply.
bool waits_for_reply(lane &l, const std::string &cmd)
{
    return l.until([&] {
        auto q = l.term->requests();
        return !q.empty() && q.back().cmd == cmd && QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD;
    });
}

// The operation r waits for the reply of late, which the terminal holds
// back: it times out on the clock (5 s), and the link is idle after.
void time_out_held(lane &l, recorder &r, const std::string &late)
{
    ASSERT_TRUE(waits_for_reply(l, late));
    ASSERT_TRUE(stub::armed(&l.dev->timeout_timer));
    M_event_testclock_advance(5000);
    answer a = run_out(r);
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT) << val(a, "error");
    ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
}

struct XpiFaults : ::testing::Test {
    QX_load_t *load = contact_load();
    lane       l{no_encryption(), load};
    // From the open on; let go before the lane is closed.
    std::unique_ptr<xpilane::testclock> clock;

    void SetUp() override
    {
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        clock = std::make_unique<xpilane::testclock>();
    }
    ~XpiFaults() override { QX_load_destroy(load); }

    size_t frames_of(const std::string &prefix)
    {
        size_t n = 0;
        for (const auto &f : l.term->peer().frames())
            n += f.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }
    size_t log_count(const std::string &text)
    {
        std::string log = l.log();
        size_t      n   = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }
    bool log_reaches(const std::string &text, size_t n, int wait_ms = 5000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            if (log_count(text) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    QX_xpi_msg_state_t state()
    {
        QX_xpi_msg_state_t s = QX_XPI_MSG_STATE_NONE;
        stub::on_loop([&] { s = QX_xpi_layer_state(l.dev->io); });
        return s;
    }
    // Whether the host acknowledged the frame the terminal wrote after the
    // last request that starts with prefix: an ACK follows that request
    // (ACK-only requests get none from the host). Waits a little: the
    // terminal may see the ACK after the operation has answered.
    bool host_acked_after(const std::string &prefix)
    {
        for (int round = 0; round < 1000; round++) {
            auto   ev   = l.term->peer().events();
            size_t last = ev.size();
            for (size_t i = 0; i < ev.size(); i++) {
                if (ev[i].kind == sim::dev_peer::event::frame && ev[i].bytes.compare(0, prefix.size(), prefix) == 0)
                    last = i;
            }
            for (size_t i = last; i < ev.size(); i++) {
                if (ev[i].kind == sim::dev_peer::event::ack)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    void start_payment(recorder &r, int64_t timeout_ms = -1)
    {
        l.run_op_async(13, [=](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x2, timeout_ms); }, r);
    }
};

// A request answered with an EOT in place of its ACK is not taken: it goes
// again when its resend is due (3 s), and the ACK and reply of that copy are
// read, whatever their bytes are cut or joined; the reply is acknowledged.
// An EOT followed at once by the ACK was a taken request: nothing is resent.
TEST_F(XpiFaults, EotInPlaceOfAckThenTheResentCopysAckAndReplyAreRead)
{
    enum op_kind { card_entry, display, confirm, decision };
    struct tc {
        const char                   *name;
        op_kind                       op;
        std::function<void(term_t &)> fault;
        int                           eots;   // copies refused with an EOT
        size_t                        copies; // transmissions of the request
        QX_result_t                   want      = QX_RESULT_SUCCESS;
        const char                   *final_cid = "40"; // the card's last cryptogram after the host's decision
    };
    const std::vector<tc> cases = {
        {"card entry: EOT, then ACK and reply apart", card_entry, [](term_t &t) { t.refuse_with_eot("C30"); }, 1, 2},
        {"card entry: EOT, then ACK and reply in one write", card_entry,
         [](term_t &t) {
             t.refuse_with_eot("C30");
             t.ack_with_answer("C30");
         },
         1, 2},
        {"card entry: EOT, then ACK and the reply cut byte by byte", card_entry,
         [](term_t &t) {
             t.refuse_with_eot("C30");
             t.split_next_reply(k_bytewise, 2);
         },
         1, 2},
        {"card entry: EOT, then the ACK with the reply's first byte, the rest byte by byte", card_entry,
         [](term_t &t) {
             t.refuse_with_eot("C30");
             t.ack_with_answer("C30");
             t.split_next_reply(k_bytewise, 2);
         },
         1, 2},
        {"card entry: EOT twice", card_entry, [](term_t &t) { t.refuse_with_eot("C30", 2); }, 2, 3},
        {"card entry: EOT and ACK at once", card_entry, [](term_t &t) { t.eot_before_ack("C30"); }, 0, 1},
        {"card entry: EOT, ACK and reply in one write", card_entry, [](term_t &t) { t.eot_before_ack("C30", true); },
         0, 1},
        {"display (answered by the ACK alone): EOT", display, [](term_t &t) { t.refuse_with_eot("S14"); }, 1, 2},
        {"display: EOT and ACK at once", display, [](term_t &t) { t.eot_before_ack("S14"); }, 0, 1},
        {"confirm: EOT, then ACK and reply in one write", confirm,
         [](term_t &t) {
             t.refuse_with_eot("S11");
             t.ack_with_answer("S11");
         },
         1, 2},
        // The host's approval given to the card: the card's answer on the
        // resent copy stands, an approval as an approval, a decline as a
        // decline.
        {"host decision: EOT, the card approves", decision, [](term_t &t) { t.refuse_with_eot("C34"); }, 1, 2},
        {"host decision: EOT, the card declines", decision, [](term_t &t) { t.refuse_with_eot("C34"); }, 1, 2,
         QX_RESULT_CARDDECLINE, "00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cmd    = c.op == card_entry ? "C30" : c.op == display ? "S14" : c.op == confirm ? "S11" : "C34";
        const size_t      before = frames_of(cmd);
        const size_t      eots   = log_count("XPI IO Layer: EOT!");
        const size_t      tmo    = log_count("TIME OUT!");
        l.term->present_card(sim::xpi_card::contact);
        l.term->set_final_cid(c.final_cid);
        if (c.op == decision) {
            // The card transaction the decision completes.
            ASSERT_EQ(l.run_op(12, [](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, 1000, 0x2); }).result,
                      QX_RESULT_SUCCESS);
        }
        c.fault(*l.term);
        recorder r;
        if (c.op == card_entry)
            start_payment(r);
        else if (c.op == display)
            l.run_op_async(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "HELLO"); }, r);
        else if (c.op == confirm)
            l.run_op_async(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "OK?", nullptr, 1, 1); }, r);
        else
            l.run_op_async(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }, r);
        for (int k = 1; k <= c.eots; k++) {
            ASSERT_TRUE(log_reaches("XPI IO Layer: EOT!", eots + static_cast<size_t>(k))) << l.log();
            ASSERT_TRUE(stub::armed(&l.dev->timeout_timer));
            M_event_testclock_advance(QX_XPI_RESEND_MS);
        }
        answer a = answered_without_clock(l, r);
        EXPECT_EQ(a.result, c.want) << val(a, "error");
        if (c.op == decision) {
            EXPECT_EQ(val(a, "error"), c.want == QX_RESULT_SUCCESS ? "<none>" : "Declined by card");
            EXPECT_NE(val(a, "icc").find(std::string("9F2701") + c.final_cid), std::string::npos) << val(a, "icc");
        }
        if (c.op == card_entry) {
            EXPECT_NE(val(a, "icc").find("5A084761739001010010"), std::string::npos) << val(a, "icc");
        }
        if (c.op == confirm) {
            EXPECT_EQ(val(a, "confirmed"), "yes");
        }
        EXPECT_EQ(frames_of(cmd) - before, c.copies);
        if (c.op != display) {
            EXPECT_TRUE(host_acked_after(cmd)) << "the reply was not acknowledged";
        }
        EXPECT_EQ(state(), QX_XPI_MSG_STATE_NONE);
        EXPECT_EQ(log_count("TIME OUT!"), tmo);
    }
}

// The host cancels a card entry; the terminal's ACK of the cancel and the
// entry's end ("C31" EOT) come in one read, in either order, or cut byte by
// byte: the operation ends CANCEL at once (no wait on the clock), the end is
// acknowledged and the cancel goes out once.
TEST_F(XpiFaults, CancelsAckAndTheEntrysEndTogetherEndTheOperationAtOnce)
{
    struct tc {
        const char                   *name;
        std::function<void(term_t &)> fault;
    };
    const std::vector<tc> cases = {
        {"apart", [](term_t &) {}},
        {"ACK and end in one write", [](term_t &t) { t.ack_with_answer("S00", true); }},
        {"end and ACK in one write", [](term_t &t) { t.ack_with_answer("S00", false); }},
        {"ACK, then the end byte by byte", [](term_t &t) { t.split_next_reply(k_bytewise, 2); }},
        {"the ACK with the end's first byte, the rest byte by byte",
         [](term_t &t) {
             t.ack_with_answer("S00", true);
             t.split_next_reply(k_bytewise, 2);
         }},
    };
    l.term->present_card(sim::xpi_card::none);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorder     r;
        const size_t c30 = frames_of("C30");
        start_payment(r, 0);
        ASSERT_TRUE(l.until([&] {
            return frames_of("C30") > c30 && QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD;
        }));
        const size_t s00     = frames_of("S00200");
        const size_t silent  = log_count("NO RESPONSE!");
        const size_t tmo     = log_count("TIME OUT!");
        c.fault(*l.term);
        recorder cancel;
        ASSERT_EQ(QX_cancel(l.dev, recorder::cb, &cancel), QX_RESULT_SUCCESS);
        answer a = answered_without_clock(l, r);
        EXPECT_EQ(a.result, QX_RESULT_CANCEL) << val(a, "error");
        EXPECT_EQ(frames_of("S00200") - s00, 1u);
        EXPECT_TRUE(host_acked_after("S00200")) << "the entry's end was not acknowledged";
        EXPECT_EQ(log_count("NO RESPONSE!"), silent);
        EXPECT_EQ(log_count("TIME OUT!"), tmo);
        // The clean-up's idle screen has gone out and the link is free.
        ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
    }
}

// A reply that comes after its request timed out is acknowledged; a
// terminal that takes no request until its reply is acknowledged then takes
// the next one. The late reply comes while the host is idle, cut byte by
// byte, or crossing the host's next request on the line (then the request
// passed over goes again when its resend is due). The late card-step reply
// carries binary data with control bytes, read by its length, never as an
// ACK of the next request.
TEST_F(XpiFaults, ReplyAfterItsRequestTimedOutIsAcknowledgedBeforeTheNextRequestIsTaken)
{
    const std::string binary = sim::xpi::len_reply(
        "C36", "00", std::string("\xE2\x0A\x06\x03\x04\x15\x06\x02\x03\x06\x15\x04", 12));
    struct tc {
        const char *name;
        const char *late;     // command whose reply comes late
        bool        crossing; // the late reply crosses the next request
        bool        bytewise; // the late reply cut byte by byte
    };
    const std::vector<tc> cases = {
        {"D30, host idle", "D30", false, false},
        {"D30, host idle, cut byte by byte", "D30", false, true},
        {"D30, crossing the next request", "D30", true, false},
        {"C36, host idle", "C36", false, false},
        {"C36, crossing the next request", "C36", true, false},
        {"C36, crossing the next request, cut byte by byte", "C36", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string late = c.late;
        l.term->present_card(sim::xpi_card::contact);
        {
            if (late == "C36") {
                ASSERT_EQ(l.run_op(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x2, -1); })
                              .result,
                          QX_RESULT_SUCCESS);
                l.term->script_reply("C36", binary);
            }
            l.term->wait_for_host_ack(true);
            l.term->hold(late);
            recorder r;
            if (late == "C36")
                l.run_op_async(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); }, r);
            else
                start_payment(r);
            ASSERT_TRUE(l.until([&] {
                return frames_of(late) > 0 && l.term->requests().back().cmd == late &&
                       QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD;
            }));
            ASSERT_TRUE(stub::armed(&l.dev->timeout_timer));
            M_event_testclock_advance(5000);
            answer a = run_out(r);
            EXPECT_EQ(a.result, QX_RESULT_TIMEOUT) << val(a, "error");
            ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
            EXPECT_EQ(l.term->unacked_replies(), 0u);

            // The reply comes a second after the time-out.
            M_event_testclock_advance(1000);
            const size_t passed = l.term->passed_over();
            const size_t s14    = frames_of("S14");
            if (c.bytewise)
                l.term->split_next_reply(std::vector<size_t>(24, 1), 1);
            if (c.crossing) {
                l.term->release_with_next_request();
            } else {
                l.term->release();
                bool acked = false;
                for (int i = 0; i < 1500 && !acked; i++) {
                    acked = l.term->unacked_replies() == 0;
                    if (!acked)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                EXPECT_TRUE(acked) << "the late reply was not acknowledged";
            }
            recorder next;
            l.run_op_async(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "NEXT SALE"); }, next);
            if (c.crossing) {
                ASSERT_TRUE(l.until([&] { return frames_of("S14") > s14; }));
                bool acked = false;
                for (int i = 0; i < 1500 && !acked; i++) {
                    acked = l.term->unacked_replies() == 0;
                    if (!acked)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                EXPECT_TRUE(acked) << "the late reply was not acknowledged";
                // Not taken while the reply waited: no ACK, so it goes again.
                EXPECT_EQ(l.term->passed_over() - passed, 1u);
                ASSERT_TRUE(stub::armed(&l.dev->timeout_timer));
                M_event_testclock_advance(QX_XPI_RESEND_MS);
            }
            answer b = answered_without_clock(l, next);
            EXPECT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error");
            EXPECT_EQ(frames_of("S14") - s14, c.crossing ? 2u : 1u);
            EXPECT_EQ(l.term->requests().back().cmd, "S14");
            EXPECT_EQ(l.term->passed_over() - passed, c.crossing ? 1u : 0u);
            l.term->wait_for_host_ack(false);
        }
    }
}

// A reply that comes after its request timed out, while the next request
// waits for its own reply (the late reply lands after the next request's
// ACK, just before its answer): it is acknowledged and passed over, and the
// next request's own reply is taken as its answer, at once. Over TCP and a
// serial line, the late reply whole or cut byte by byte; the next request a
// card entry, a card removal or the card's answer to the host's approval.
TEST(XpiLateReply, ReplyOfAnEarlierRequestLandingInTheNextWaitIsPassedOver)
{
    enum next_op { card_entry, removal, decision };
    struct tc {
        const char         *name;
        const char         *late; // request whose reply comes late: M40, D30 or C36
        next_op             next;
        xpilane::link_kind  link     = xpilane::link_kind::tcp;
        bool                bytewise = false;
    };
    const std::vector<tc> cases = {
        {"load id reply in the card entry's wait", "M40", card_entry},
        {"load id reply cut byte by byte in the card entry's wait", "M40", card_entry, xpilane::link_kind::tcp, true},
        {"load id reply in the card entry's wait, serial line", "M40", card_entry, xpilane::link_kind::pty},
        {"load id reply cut byte by byte in the card entry's wait, serial line", "M40", card_entry,
         xpilane::link_kind::pty, true},
        {"final tags reply in the card removal's wait", "C36", removal},
        {"load id reply in the wait for the card's answer to the approval", "M40", decision},
        {"card prompt reply in the wait for the card's answer to the approval", "D30", decision},
    };
    const std::map<next_op, std::string> next_cmd = {{card_entry, "C30"}, {removal, "I02"}, {decision, "C34"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QX_load_t *load = contact_load();
        {
            lane l{no_encryption(), load, c.link};
            ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
            xpilane::testclock clock;
            l.term->present_card(sim::xpi_card::contact);
            const std::string late = c.late;
            // The late request times out on the clock (5 s) while its reply
            // is held back.
            if (late == "C36") {
                ASSERT_EQ(l.run_op(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x2, -1); })
                              .result,
                          QX_RESULT_SUCCESS);
            }
            l.term->hold(late);
            recorder r;
            if (late == "M40")
                l.run_op_async(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); }, r);
            else if (late == "D30")
                l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x2, -1); }, r);
            else
                l.run_op_async(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); }, r);
            ASSERT_NO_FATAL_FAILURE(time_out_held(l, r, late));
            // The late reply stays held; later requests of its command are
            // answered (the card prompt of the sale that follows).
            l.term->stop_holding();
            if (c.next == decision) {
                // The card transaction the approval completes.
                ASSERT_EQ(l.run_op(12, [](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, 1000, 0x2); }).result,
                          QX_RESULT_SUCCESS);
            }

            // The next request: the late reply lands right after its ACK.
            const std::string cmd = next_cmd.at(c.next);
            if (c.bytewise)
                l.term->split_next_reply(std::vector<size_t>(40, 1), 1);
            l.term->release_on(cmd);
            const size_t acks_before = host_acks(l);
            recorder next;
            if (c.next == card_entry)
                l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x2, -1); },
                               next);
            else if (c.next == removal)
                l.run_op_async(42, [](QX_dev_t *d) { return d->funcs.remove_card(d); }, next);
            else
                l.run_op_async(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }, next);
            // Answered with the clock standing still.
            answer b = answered_without_clock(l, next);
            EXPECT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error");
            if (c.next == card_entry) {
                EXPECT_NE(val(b, "icc").find("5A084761739001010010"), std::string::npos) << val(b, "icc");
            }
            if (c.next == decision) {
                EXPECT_NE(val(b, "icc").find("9F270140"), std::string::npos) << val(b, "icc");
            }
            EXPECT_EQ(l.term->requests(cmd).size(), 1u);
            EXPECT_NE(l.log().find("XPI IO Layer: Reply that does not answer '" + cmd + "'"), std::string::npos)
                << l.log();
            EXPECT_EQ(l.log().find("Received unexpected response command"), std::string::npos);
            // Both replies acknowledged: the late one and the answer.
            EXPECT_TRUE(host_acks_reach(l, acks_before + 2)) << "a reply was not acknowledged";
            EXPECT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
        }
        QX_load_destroy(load);
    }
}

// Sales one after the other on one PIN pad, each with its own amount
// (10.00, 11.00, 12.00) and its own card transaction (the card's counter and
// the terminal's unpredictable number): the card's answer to the host's
// approval (C34), the final chip data (C36) or the second step (C33) of one
// sale comes late, after that sale gave its request up (its time-out, or
// the host's cancel), and
// lands in a later sale's wait for the same command. A result is used only
// for its own sale: the late one is passed over, and the sale takes its own
// answer at once (a declining card stays declined, the chip data that goes
// online is its own), or, when its own never comes, ends at its request's
// own time-out. The late answer landing in the next sale's wait or two sales
// later, crossing the next sale's request before its ACK, or never coming;
// its own answer after it (also in the same write), before it or
// never; a later sale on a new handle (a new process); TCP and a serial
// line.
TEST(XpiLateReply, ChipResultIsUsedOnlyForItsOwnSale)
{
    struct late_spec {
        int sale;  // whose answer comes late
        int after; // it goes out with that many later requests of its command (0: never)
    };
    struct tc {
        const char            *name;
        const char            *cmd;   // "C34" (the card's answer to the approval), "C36" (final chip data) or
                                      // "C32" (the card's second step, its first cryptogram)
        std::string            cards; // the card's decision per sale: A approves, D declines
        std::vector<late_spec> late;
        bool                   own_first  = false; // sale 1's answer lands right after sale 2's own
        int                    cancel     = 0;     // this sale's late request is cancelled by the host
        bool                   new_handle = false; // each sale after the first on a new handle
        xpilane::link_kind     link       = xpilane::link_kind::tcp;
        bool                   joined     = false; // the late answer and the sale's own in one write
        // Sale 1's answer crosses sale 2's request on the line: it is written
        // as that request arrives, before the request's ACK.
        bool crossing = false;
    };
    using xpilane::link_kind;
    const std::vector<tc> cases = {
        {"approval of sale 1 into sale 2's wait, sale 2's own after it", "C34", "AD", {{1, 1}}},
        {"approval of sale 1 into sale 2's wait, sale 2's own after it, serial line", "C34", "AD", {{1, 1}}, false, 0,
         false, link_kind::pty},
        {"approval of sale 1 into sale 2's wait, sale 2's own never", "C34", "AD", {{1, 1}, {2, 0}}},
        {"approval of sale 1 into sale 2's wait, sale 2's own never, serial line", "C34", "AD", {{1, 1}, {2, 0}},
         false, 0, false, link_kind::pty},
        {"approval of sale 1 into sale 3's wait", "C34", "ADD", {{1, 2}}},
        {"approval of sale 1 into sale 3's wait, serial line", "C34", "ADD", {{1, 2}}, false, 0, false,
         link_kind::pty},
        {"approval of sale 2, cancelled, into sale 3's wait", "C34", "AAD", {{1, 1}, {2, 1}}, false, 2},
        {"approval of sale 1, then sale 2's own decline", "C34", "AD", {}, true},
        {"approval of sale 1 never comes", "C34", "AD", {{1, 0}}},
        {"approval of sale 1 crossing sale 2's request before its ACK", "C34", "AD", {}, false, 0, false,
         link_kind::tcp, false, true},
        {"approval of sale 1 crossing sale 2's request before its ACK, serial line", "C34", "AD", {}, false, 0, false,
         link_kind::pty, false, true},
        {"approval of sale 1 into the wait of sale 2 on a new handle", "C34", "AD", {{1, 1}}, false, 0, true},
        {"approval of sale 1 and sale 2's own in one write", "C34", "AD", {{1, 1}}, false, 0, false, link_kind::tcp,
         true},
        {"second step of sale 1 into sale 2's wait, sale 2's own after it", "C32", "AA", {{1, 1}}},
        {"second step of sale 1 into sale 2's wait, sale 2's own never", "C32", "AA", {{1, 1}, {2, 0}}},
        {"final tags of sale 1 into sale 2's wait, sale 2's own after it", "C36", "AA", {{1, 1}}},
        {"final tags of sale 1 into sale 2's wait, sale 2's own never", "C36", "AA", {{1, 1}, {2, 0}}},
        {"final tags of sale 1 into sale 2's wait, sale 2's own never, serial line", "C36", "AA", {{1, 1}, {2, 0}},
         false, 0, false, link_kind::pty},
        {"final tags of sale 1 into sale 3's wait", "C36", "AAA", {{1, 2}}},
        {"final tags of sale 1 never come", "C36", "AA", {{1, 0}}},
        {"final tags of sale 1 just after sale 2's own", "C36", "AA", {}, true},
        {"final tags of sale 1 just after sale 2's own, serial line", "C36", "AA", {}, true, 0, false, link_kind::pty},
        {"final tags of sale 1 into the wait of sale 2 on a new handle", "C36", "AA", {{1, 1}}, false, 0, true},
        {"final tags of sale 1 and sale 2's own in one write, serial line", "C36", "AA", {{1, 1}}, false, 0, false,
         link_kind::pty, true},
    };
    auto un_of  = [](int sale) { return "9F37045E1A7C0" + std::to_string(sale); };
    auto amt_of = [](int sale) { return "9F0206" + std::string("00000000") + std::to_string(9 + sale) + "00"; };
    auto atc_of = [](int sale) { return "9F3602003" + std::to_string(sale); }; // the card's counter from 0x0031
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QX_load_t *load = contact_load();
        {
            lane l{no_encryption(), load, c.link};
            ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
            xpilane::testclock clock;
            const std::string  cmd      = c.cmd;
            const bool         decision = cmd == "C34";
            l.term->present_card(sim::xpi_card::contact);
            l.term->late_joined(c.joined);
            for (size_t i = 0; i < c.cards.size(); i++)
                l.term->set_final_cid_at(i + 1, c.cards[i] == 'A' ? "40" : "00");
            const int sales = static_cast<int>(c.cards.size());
            for (int sale = 1; sale <= sales; sale++) {
                SCOPED_TRACE("sale " + std::to_string(sale));
                if (sale > 1 && c.new_handle) {
                    l.new_handle();
                    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
                }
                bool given_up = (c.own_first || c.crossing) && sale == 1;
                for (const auto &s : c.late) {
                    if (s.sale == sale) {
                        l.term->late_answer(cmd, s.after);
                        given_up = true;
                    }
                }
                if ((c.own_first || c.crossing) && sale == 1)
                    l.term->hold(cmd);
                if (c.crossing && sale == 2)
                    l.term->release_with_next_request();
                if (c.own_first && sale == 2)
                    l.term->release_after(cmd);
                const uint64_t amount = 900 + 100 * static_cast<uint64_t>(sale);
                recorder       r;
                if (decision) {
                    answer b = l.run_op(12, [=](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, amount, 0x2); });
                    ASSERT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error");
                    EXPECT_NE(val(b, "icc").find(un_of(sale)), std::string::npos) << val(b, "icc");
                    l.run_op_async(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); },
                                   r);
                } else {
                    l.run_op_async(12, [=](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, amount, 0x2); }, r);
                }
                answer a;
                if (given_up) {
                    ASSERT_TRUE(waits_for_reply(l, cmd));
                    if (c.cancel == sale) {
                        recorder cancel;
                        ASSERT_EQ(QX_cancel(l.dev, recorder::cb, &cancel), QX_RESULT_SUCCESS);
                        a = run_out(r); // the clean-up's idle screen waits a second
                        EXPECT_EQ(a.result, QX_RESULT_CANCEL) << val(a, "error");
                    } else {
                        // Given up at the request's own time-out, not before
                        // (whatever lands in the wait meanwhile).
                        ASSERT_TRUE(stub::armed(&l.dev->timeout_timer));
                        M_event_testclock_advance(cmd == "C32" ? 149900 : 4900);
                        EXPECT_FALSE(r.wait(1, 100)) << "answered before the request's time-out";
                        M_event_testclock_advance(100);
                        a = run_out(r);
                        EXPECT_EQ(a.result, QX_RESULT_TIMEOUT) << val(a, "error");
                    }
                    ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
                } else {
                    // The sale's own answer, at once: the card's own decision
                    // and its own chip data.
                    a = answered_without_clock(l, r);
                    if (decision && c.cards[static_cast<size_t>(sale - 1)] == 'D') {
                        EXPECT_EQ(a.result, QX_RESULT_CARDDECLINE) << val(a, "error");
                        EXPECT_NE(val(a, "icc").find("9F270100"), std::string::npos) << val(a, "icc");
                    } else {
                        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
                    }
                    if (!decision) {
                        EXPECT_NE(val(a, "icc").find(amt_of(sale)), std::string::npos) << val(a, "icc");
                        EXPECT_NE(val(a, "icc").find(un_of(sale)), std::string::npos) << val(a, "icc");
                        EXPECT_NE(val(a, "icc").find(atc_of(sale)), std::string::npos) << val(a, "icc");
                    }
                }
                // Nothing of another sale's card transaction in this sale's
                // chip data.
                for (int other = 1; other <= sales; other++) {
                    if (other == sale)
                        continue;
                    EXPECT_EQ(val(a, "icc").find(un_of(other)), std::string::npos) << val(a, "icc");
                    EXPECT_EQ(val(a, "icc").find(amt_of(other)), std::string::npos) << val(a, "icc");
                    EXPECT_EQ(val(a, "icc").find(atc_of(other)), std::string::npos) << val(a, "icc");
                }
            }
            // The late answers that came were acknowledged and passed over.
            EXPECT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
            EXPECT_EQ(l.term->unacked_replies(), 0u);
        }
        QX_load_destroy(load);
    }
}

// Seventeen PIN pads, each with a sale whose approval (C34) comes late, after
// the sale gave it up: on every pad the next sale's card declines, and the
// late approval that lands in its wait never completes it, the first pad's
// as much as the last's.
TEST(XpiLateReply, LateApprovalsOfManyPadsNeverCompleteTheirNextSales)
{
    constexpr size_t k_pads = 17;
    QX_load_t       *load   = contact_load();
    {
        std::vector<std::unique_ptr<lane>> pads;
        for (size_t i = 0; i < k_pads; i++) {
            pads.push_back(std::make_unique<lane>(no_encryption(), load));
            ASSERT_EQ(pads.back()->open().result, QX_RESULT_SUCCESS);
        }
        xpilane::testclock clock;
        for (size_t i = 0; i < k_pads; i++) {
            SCOPED_TRACE("pad " + std::to_string(i + 1) + ", first sale");
            lane &l = *pads[i];
            l.term->present_card(sim::xpi_card::contact);
            l.term->set_final_cid_at(1, "40");
            l.term->set_final_cid_at(2, "00");
            l.term->late_answer("C34", 1);
            ASSERT_EQ(l.run_op(12, [](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, 1000, 0x2); }).result,
                      QX_RESULT_SUCCESS);
            recorder r;
            l.run_op_async(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }, r);
            ASSERT_NO_FATAL_FAILURE(time_out_held(l, r, "C34"));
        }
        for (size_t i = 0; i < k_pads; i++) {
            SCOPED_TRACE("pad " + std::to_string(i + 1) + ", second sale");
            lane &l = *pads[i];
            ASSERT_EQ(l.run_op(12, [](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, 1100, 0x2); }).result,
                      QX_RESULT_SUCCESS);
            recorder r;
            l.run_op_async(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }, r);
            answer a = answered_without_clock(l, r);
            EXPECT_EQ(a.result, QX_RESULT_CARDDECLINE) << val(a, "error");
            EXPECT_NE(val(a, "icc").find("9F270100"), std::string::npos) << val(a, "icc");
        }
    }
    QX_load_destroy(load);
}

// Keyed entries on a PIN pad that encrypts card data: the encrypted card
// data (E07) of the first entry comes late, after its request gave up (5 s),
// and lands in the second entry's wait. It carries the first card's expiry,
// not the one just read: passed over, and the second entry takes its own at
// once (its card's expiry and ciphertext). Over TCP and a serial line.
TEST(XpiLateReply, EncryptedDataOfAnotherCardReadIsPassedOver)
{
    for (auto link : {xpilane::link_kind::tcp, xpilane::link_kind::pty}) {
        SCOPED_TRACE(link == xpilane::link_kind::tcp ? "TCP" : "serial line");
        QX_load_t *load = contact_load();
        {
            lane l{sim::xpi_profile{}, load, link};
            ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
            xpilane::testclock clock;
            auto               keyed = [&](recorder &r) {
                l.run_op_async(18, [](QX_dev_t *d) { return d->funcs.keyed(d, 1, 1000, 0); }, r);
            };
            l.term->set_keyed("4111111111111111", "2612", "123");
            l.term->late_answer("E06", 1);
            recorder first;
            keyed(first);
            ASSERT_NO_FATAL_FAILURE(time_out_held(l, first, "E06"));
            l.term->set_keyed("5500000000000004", "2712", "456");
            recorder second;
            keyed(second);
            answer a = answered_without_clock(l, second);
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
            EXPECT_EQ(val(a, "expdate"), "1227");
            EXPECT_EQ(val(a, "e_account").rfind("5500", 0), 0u) << val(a, "e_account");
            EXPECT_NE(l.log().find("Reply E07 belongs to another card transaction"), std::string::npos);
            EXPECT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
        }
        QX_load_destroy(load);
    }
}

// Replies without chip data after a request given up: a card entry the
// host cancelled (the cancel acknowledged, the entry never answered) leaves
// nothing behind, and the next card entry's reply is taken at once; device
// information that comes late into the next open is taken by the next
// request of its command, at once. Over TCP and a serial line.
TEST(XpiLateReply, RepliesWithoutChipDataAfterARequestGivenUp)
{
    struct tc {
        const char        *name;
        bool               cancelled_entry;
        xpilane::link_kind link = xpilane::link_kind::tcp;
    };
    const std::vector<tc> cases = {
        {"card entry cancelled, the cancel acknowledged, never answered", true},
        {"device information late into the next open", false},
        {"device information late into the next open, serial line", false, xpilane::link_kind::pty},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QX_load_t *load = contact_load();
        {
            lane               l{no_encryption(), load, c.link};
            xpilane::testclock clock;
            if (!c.cancelled_entry) {
                l.term->hold("S95");
                recorder first;
                ASSERT_EQ(QX_open(l.dev, recorder::cb, &first, nullptr, 0), QX_RESULT_SUCCESS);
                ASSERT_TRUE(waits_for_reply(l, "S95"));
                EXPECT_NE(run_out(first).result, QX_RESULT_SUCCESS);
                l.term->release_on("S95");
                recorder next;
                ASSERT_EQ(QX_open(l.dev, recorder::cb, &next, nullptr, 0), QX_RESULT_SUCCESS);
                answer b = answered_without_clock(l, next);
                EXPECT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error");
                EXPECT_EQ(l.term->requests("S95").size(), 2u);
            } else {
                ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
                l.term->present_card(sim::xpi_card::none);
                l.term->set_cancel_answered(false);
                recorder entry;
                l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x2, -1); },
                               entry);
                ASSERT_TRUE(waits_for_reply(l, "C30"));
                recorder cancel;
                ASSERT_EQ(QX_cancel(l.dev, recorder::cb, &cancel), QX_RESULT_SUCCESS);
                answer a = run_out(entry);
                EXPECT_EQ(a.result, QX_RESULT_CANCEL) << val(a, "error");
                ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
                l.term->present_card(sim::xpi_card::contact);
                recorder next;
                l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x2, -1); },
                               next);
                answer b = answered_without_clock(l, next);
                EXPECT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error");
                EXPECT_NE(val(b, "icc").find("5A084761739001010010"), std::string::npos) << val(b, "icc");
            }
        }
        QX_load_destroy(load);
    }
}

// The host cancels a card entry or a PIN entry on the card; the terminal
// ends the entry ("C31" or "C33" EOT) and only then, in a read of its own,
// acknowledges the cancel: the cancel's ACK is taken past the entry's end,
// and the operation ends CANCEL at once (the clock standing still), the end
// acknowledged and the cancel sent once.
TEST_F(XpiFaults, CancelsAckAfterTheEntrysEndInAReadOfItsOwnEndsTheOperationAtOnce)
{
    struct tc {
        const char *name;
        bool        pin; // the PIN entry of the card's second step (C32), else the card entry (C30)
    };
    const std::vector<tc> cases = {{"card entry", false}, {"PIN entry", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string entry = c.pin ? "C32" : "C30";
        l.term->set_pin_entry_waits(c.pin);
        l.term->present_card(c.pin ? sim::xpi_card::contact : sim::xpi_card::none);
        if (c.pin) {
            ASSERT_EQ(l.run_op(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x2, -1); })
                          .result,
                      QX_RESULT_SUCCESS);
        }
        recorder     r;
        const size_t before = frames_of(entry);
        if (c.pin)
            l.run_op_async(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); }, r);
        else
            start_payment(r, 0);
        ASSERT_TRUE(l.until([&] {
            return frames_of(entry) > before && QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD;
        }));
        const size_t s00    = frames_of("S00200");
        const size_t silent = log_count("NO RESPONSE!");
        const size_t tmo    = log_count("TIME OUT!");
        l.term->ack_after_answer_read("S00200");
        recorder cancel;
        ASSERT_EQ(QX_cancel(l.dev, recorder::cb, &cancel), QX_RESULT_SUCCESS);
        answer a = answered_without_clock(l, r);
        EXPECT_EQ(a.result, QX_RESULT_CANCEL) << val(a, "error");
        EXPECT_EQ(frames_of("S00200") - s00, 1u);
        EXPECT_TRUE(host_acked_after("S00200")) << "the entry's end was not acknowledged";
        EXPECT_EQ(log_count("NO RESPONSE!"), silent);
        EXPECT_EQ(log_count("TIME OUT!"), tmo);
        ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
    }
    l.term->set_pin_entry_waits(false);
}

} // namespace

namespace {

// The PIN pad leaves the network (its address refuses connections) around
// the wait for the card's removal after a sale, and comes back later. The
// link reconnects at a bounded pace, one attempt per reconnect interval of
// the handle (1 s), never in a loop; the removal wait ends within its limit
// or once the pad is back; the next operation is served once the pad is
// back.
TEST_F(XpiFaults, TerminalGoneAroundTheRemovalWaitReconnectsAtABoundedPace)
{
    enum when_t { idle_before, before_ack, awaiting_reply };
    struct row {
        const char *name;
        when_t      when;
        int         back_after_ms; // on the test clock, from the removal request on
        QX_result_t removal;       // the removal operation's answer
        int         answer_by_ms = 0; // the answer comes by then while the pad is away (0: once it is back)
    };
    const row rows[] = {
        // Gone between the sale and the removal request: the request waits
        // for the reconnection and is answered once the pad is back.
        {"gone before the removal request, back after 4 s", idle_before, 4000, QX_RESULT_SUCCESS},
        // ... and not back within the removal's limit (150 s): it ends then.
        // Its cancel then waits 5 s for the cancel's ACK and 1 s for the idle
        // screen.
        {"gone before the removal request, back after 160 s", idle_before, 160000, QX_RESULT_TIMEOUT, 156100},
        // Gone before the request's ACK: its resends time it out (15 s); the
        // pad is still away then, the cancel waits for it at the same pace.
        {"gone before the removal request's ACK, back after 20 s", before_ack, 20000, QX_RESULT_TIMEOUT},
        // Gone while the acknowledged request waits for its reply: the reply
        // is lost with the line, the wait ends at once (the handle is
        // closed).
        {"gone in the wait for the removal reply, back after 4 s", awaiting_reply, 4000,
         QX_RESULT_DEVICE_DISCONNECTED},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.name);
        size_t attempts0 = log_count("starting reconnect");
        if (c.when == idle_before) {
            const size_t gone0 = log_count("received DISCONNECTED event");
            l.term->peer().go_away();
            ASSERT_TRUE(log_reaches("received DISCONNECTED event", gone0 + 1));
        } else {
            l.term->hold("I02");
            if (c.when == before_ack)
                l.term->peer().lose_frames(1);
        }
        recorder rem;
        l.run_op_async(42, [](QX_dev_t *d) { return d->funcs.remove_card(d); }, rem);
        if (c.when != idle_before) {
            ASSERT_TRUE(l.until([&] {
                return QX_xpi_layer_state(l.dev->io) ==
                       (c.when == before_ack ? QX_XPI_MSG_STATE_REQUEST_SENT : QX_XPI_MSG_STATE_ACK_RCVD);
            }));
            l.term->peer().go_away();
        }
        // The clock stands still: at most the first attempt is made.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LE(log_count("starting reconnect") - attempts0, 1u);
        int elapsed = 0;
        for (; elapsed < c.back_after_ms && !rem.wait(1, 1); elapsed += 100)
            M_event_testclock_advance(100);
        // One attempt per second at most while the pad is away.
        EXPECT_LE(log_count("starting reconnect") - attempts0, static_cast<size_t>(elapsed / 1000 + 1));
        if (c.answer_by_ms != 0) {
            EXPECT_LE(elapsed, c.answer_by_ms);
        }
        l.term->release();
        l.term->peer().come_back();
        answer a = run_out(rem);
        EXPECT_EQ(a.result, c.removal) << val(a, "error");
        // The next operation is served on the pad that is back (after a
        // disconnect the handle is closed: a new one is opened, as the
        // library does for the next sale).
        if (a.result == QX_RESULT_DEVICE_DISCONNECTED) {
            l.new_handle();
            ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        }
        recorder next;
        l.run_op_async(42, [](QX_dev_t *d) { return d->funcs.remove_card(d); }, next);
        answer b = run_out(next);
        EXPECT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error") << "\n" << l.log();
    }
}

} // namespace
