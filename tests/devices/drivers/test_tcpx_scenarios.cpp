// TCPX kernel scenarios against the simulated terminal: an Interac card's
// account menu (an empty offline PIN goes back to it), and a chip sale with
// online PIN where the kernel NAKs or repeats a message at each step: every
// case ends in one outcome, none hangs.
#include "devices/drivers/support_tcpx_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using sim::tcpx::unhex;
using sim::tcpx::vega_tlv;
using tcpxlane::lane;
using tcpxlane::recorder;
using tcpxlane::until;
using tcpxlane::val;
using kmsg = sim::tcpx_terminal::kmsg;

const std::string PAN   = "4761739001010010";
const std::string TRACK = "4761739001010010D25122011234567890";

std::string entry(const std::string &e) { return std::string(1, static_cast<char>(e.size())) + e; }

std::string card_tags(const std::string &aid)
{
    return vega_tlv(0x5A, unhex(PAN)) + vega_tlv(0x57, unhex(TRACK)) + vega_tlv(0x4F, unhex(aid)) +
           vega_tlv(0x82, unhex("3C00")) + vega_tlv(0x9F36, unhex("0012"));
}

struct opened {
    lane   l;
    size_t base = 0;
    // on_testclock: the open moves the test clock over its pauses.
    explicit opened(bool on_testclock = false)
    {
        recorder r;
        l.open_async(r);
        if (on_testclock) {
            EXPECT_TRUE(l.until_advancing([&] { return !r.copy().empty(); }));
        }
        auto a = lane::wait(r);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        base = l.term->messages().size();
        l.term->set_card_pan(PAN);
        l.term->set_insert_on_wait(true);
    }
    ~opened() { l.term->set_card_in(false); }
    opened(const opened &)            = delete;
    opened &operator=(const opened &) = delete;
    std::vector<std::string> since()
    {
        auto all = l.sent();
        return std::vector<std::string>(all.begin() + static_cast<long>(base), all.end());
    }
    size_t count(const std::string &prefix)
    {
        size_t n = 0;
        for (const auto &m : since())
            n += m.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // One operation to its end; a failed one asks for the card to be taken
    // out, and the cardholder does. Every answer the operation gave.
    std::vector<tcpxlane::answer> run(size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn)
    {
        size_t   removals = count("F0.00040700000C");
        recorder r;
        l.run_op_async(slot, fn, r);
        EXPECT_TRUE(until([&] { return !r.copy().empty() || count("F0.00040700000C") > removals; }, 15000));
        if (r.copy().empty())
            l.term->remove_card();
        EXPECT_TRUE(r.wait(1, 15000));
        // A second answer would come at once: give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return r.copy();
    }
    // On the test clock: time moves on in 20 ms steps until pred holds (20 s
    // at most); now counts the test time moved.
    uint64_t now = 0;
    bool     step_until(const std::function<bool()> &pred)
    {
        for (int i = 0; i < 1000; i++) {
            if (pred())
                return true;
            M_event_testclock_advance(20);
            now += 20;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pred();
    }
    // The close pauses on the way: on the test clock as well.
    void close_on_testclock()
    {
        l.term->set_card_in(false);
        recorder c;
        ASSERT_TRUE(QX_close(l.dev, recorder::cb, &c));
        EXPECT_TRUE(step_until([&] { return !c.copy().empty(); }));
    }
    // Test-clock arrival at the terminal of the first message since the open
    // that pred picks; ~0 when none did.
    uint64_t arrived(const std::function<bool(const sim::tcpx_terminal::message &)> &pred)
    {
        auto all = l.term->messages();
        for (size_t i = base; i < all.size(); i++)
            if (pred(all[i]))
                return all[i].at_ms;
        return ~0ULL;
    }
    uint64_t arrived_text(const char *text)
    {
        return arrived([&](const sim::tcpx_terminal::message &m) {
            return m.id == "58" && m.data.find(text) != std::string::npos;
        });
    }
    uint64_t arrived_kernel(int scode)
    {
        return arrived([&](const sim::tcpx_terminal::message &m) {
            sim::tcpx::vega_msg v;
            return m.id == "F1" && sim::tcpx::parse_vega(m.data, &v) && v.type == 4 && v.scode == scode;
        });
    }
    size_t shown(const char *text)
    {
        size_t n = 0;
        for (const auto &m : since())
            n += m.rfind("58.", 0) == 0 && m.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    int kernel_rcode(int scode)
    {
        int rc = -1;
        for (const auto &m : l.term->kernel_in())
            if (m.type == 4 && m.scode == scode)
                rc = m.rcode;
        return rc;
    }
};

QX_result_t start(QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1234, false, 2, -1); }
QX_result_t cont(QX_dev_t *d) { return d->funcs.payment_continue(d, 1234, false); }
QX_result_t comp(QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }

void script_sale(sim::tcpx_terminal &t)
{
    t.script_kernel(2, {{3, 255, entry("VISA CREDIT\nA0000000031010")}});
    t.script_kernel(3, {{18, 3, card_tags("A0000000031010")}});
    t.script_kernel(18, {{8, 255, ""}});
    t.script_kernel(8, {{14, 255, vega_tlv(0x9F26, unhex("1122334455667788")) + vega_tlv(0x9F27, "\x80")}});
    t.script_kernel(14, {{17, 2, vega_tlv(0x9F27, "\x40") + vega_tlv(0x8A, "00")}});
}

// The kernel NAKs (the request and each of its resends), or sends its answer
// twice with one id, at each step of the sale (the host's request of that
// service code). A repeat is ACKed and dropped: the sale goes on. NAKs to
// the last resend end the operation of that step with one device error, and
// the next sale on the handle goes through.
TEST(TcpxScenarios, NakOrRepeatAtEachStep)
{
    struct step {
        int    scode;
        size_t op; // 0 start, 1 continue, 2 complete
    } steps[] = {{2, 0}, {3, 0}, {18, 1}, {8, 1}, {14, 2}};
    for (bool nak : {false, true}) {
        for (const auto &s : steps) {
            SCOPED_TRACE(std::string(nak ? "nak " : "repeat ") + std::to_string(s.scode));
            opened o;
            auto  &t = *o.l.term;
            script_sale(t);
            if (nak)
                t.nak_request(s.scode, 3, 6);
            else
                t.duplicate_answer(s.scode);
            const std::function<QX_result_t(QX_dev_t *)> ops[] = {start, cont, comp};
            const size_t slots[] = {13, 15, 16};
            size_t i = 0;
            for (; i < 3; i++) {
                auto got = o.run(slots[i], ops[i]);
                ASSERT_EQ(got.size(), 1u);
                if (got[0].result != QX_RESULT_SUCCESS) {
                    EXPECT_TRUE(nak);
                    EXPECT_EQ(i, s.op);
                    EXPECT_EQ(got[0].result, QX_RESULT_DEVICE_ERROR) << val(got[0], "error");
                    EXPECT_NE(val(got[0], "error").find("(0x03)"), std::string::npos) << val(got[0], "error");
                    break;
                }
                if (i == 1) {
                    EXPECT_EQ(val(got[0], "goonline"), "yes");
                }
            }
            if (!nak) {
                EXPECT_EQ(i, 3u);
                for (int sc : {2, 3, 18, 8, 14})
                    EXPECT_EQ(t.processed(sc), 1u) << sc;
                // Every kernel message of the sale was acknowledged, and the
                // repeat once more, also the one of the message that ends an
                // operation (3, 8, 14): it is on the line when the operation
                // takes the message.
                auto acks = t.acks_from_host();
                EXPECT_EQ(std::set<int>(acks.begin(), acks.end()), std::set<int>({0, 1, 2, 3, 4}));
                EXPECT_EQ(acks.size(), 7u);
                EXPECT_NE(o.l.log().find("Received DUPLICATE EMV"), std::string::npos);
                continue;
            }
            ASSERT_LT(i, 3u);
            // The handle is usable again: a whole sale.
            t.set_card_in(false);
            script_sale(t);
            for (size_t j = 0; j < 3; j++) {
                auto got = o.run(slots[j], ops[j]);
                ASSERT_EQ(got.size(), 1u);
                ASSERT_EQ(got[0].result, QX_RESULT_SUCCESS) << j << " " << val(got[0], "error");
            }
        }
    }
}

// An Interac card: the account menu comes before the callback answer; an
// empty offline PIN (168) goes back to the menu, and the second choice
// stands.
TEST(TcpxScenarios, InteracEmptyOfflinePinBackToAccountMenu)
{
    opened o;
    auto  &t = *o.l.term;
    t.script_kernel(2, {{3, 255, entry("INTERAC\nA0000002771010")}});
    t.script_kernel(3, {{18, 3, card_tags("A0000002771010")}});
    t.script_kernel(18, {{9, 255, ""}});
    t.script_kernel(9, {{7, 168, ""}});
    t.script_kernel(7, {{14, 255, vega_tlv(0x9F27, "\x80")}});
    auto s = o.run(13, start);
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].result, QX_RESULT_SUCCESS) << val(s[0], "error");
    t.set_menu_answer("02");
    auto c = o.run(15, cont);
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].result, QX_RESULT_SUCCESS) << val(c[0], "error");
    EXPECT_EQ(val(c[0], "accounttype"), "savings");
    EXPECT_EQ(val(c[0], "goonline"), "yes");
    EXPECT_EQ(o.count("6C."), 2u);
    // The kernel was told to go on after the second choice.
    EXPECT_EQ(o.kernel_rcode(7), 1);
}

// A tap while swipe, insert and tap are offered: the kernel's result of an
// EMV card, a magnetic-stripe (MSD) card, two cards at once.
TEST(TcpxScenarios, TapResults)
{
    const std::string emv_tags = vega_tlv(0x4F, unhex("A0000000031010")) + vega_tlv(0xFF0B, unhex("0800")) +
                                 vega_tlv(0xFF18, unhex("0000")) + vega_tlv(0x9F26, unhex("1122334455667788"));
    const std::string msd_tags = vega_tlv(0x4F, unhex("A0000000031010")) + vega_tlv(0xFF0B, unhex("0002")) +
                                 vega_tlv(0xFF18, unhex("0000")) + vega_tlv(0x57, unhex(TRACK + "F"));
    struct row {
        const char *name;
        int         rcode;
        std::string tags;
        QX_result_t result;
        const char *error; // or, on success, the log line of the mode
        const char *track;
    } rows[] = {
        {"emv", 4, emv_tags, QX_RESULT_SUCCESS, "Receiving results from contactless emv", nullptr},
        {"msd", 2, msd_tags, QX_RESULT_SUCCESS, "Receiving results from contactless msd",
         ";4761739001010010=25122011234567890?"},
        {"two cards", 181, "", QX_RESULT_FAILURE_CLESS_2PCARD, "multiple contactless cards presented at once", nullptr},
        {"two cards, tags", 181, vega_tlv(0x9F36, unhex("0012")), QX_RESULT_FAILURE_CLESS_2PCARD,
         "multiple contactless cards presented at once", nullptr},
        {"card blocked", 163, "", QX_RESULT_CARDAPPBLOCKED, "chip card AID's blocked", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        opened   o;
        auto    &t = *o.l.term;
        t.set_insert_on_wait(false);
        recorder rec;
        o.l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1234, false, 7, -1); }, rec);
        ASSERT_TRUE(until([&] { return o.count("58.A040") != 0; }));
        t.send_kernel(17, r.rcode, r.tags);
        ASSERT_TRUE(rec.wait(1, 15000));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto got = rec.copy();
        ASSERT_EQ(got.size(), 1u);
        const auto &a = got[0];
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.result != QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "error"), r.error);
            continue;
        }
        EXPECT_EQ(val(a, "rfid"), "yes");
        EXPECT_NE(o.l.log().find(r.error), std::string::npos);
        if (r.track != nullptr) {
            EXPECT_EQ(val(a, "trackdata"), r.track);
        } else {
            EXPECT_NE(val(a, "icc").find("9F26081122334455667788"), std::string::npos) << val(a, "icc");
        }
    }
}

// A phone asks the cardholder to look at it (stop 19): "PLEASE SEE PHONE"
// for 3 s, then "TAP CARD", the tap armed again with FF28 for the card's
// brand; the second tap completes the start.
// On the test clock, which steps only while the loop is idle: the waits for
// the contactless logo (650 ms) and on the see-phone text must not keep the
// loop busy.
TEST(TcpxScenarios, MobileSeePhoneRetap)
{
    tcpxlane::testclock clk;
    opened              o(true);
    auto               &t = *o.l.term;
    t.set_insert_on_wait(false);
    auto step_until = [&](const std::function<bool()> &pred) { return o.step_until(pred); };
    auto shown      = [&](const char *text) { return o.shown(text); };
    const std::string amex = "A000000025010801";
    recorder          rec;
    o.l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1234, false, 7, -1); }, rec);
    ASSERT_TRUE(step_until([&] { return o.count("58.A040") != 0; }));
    ASSERT_EQ(o.l.emv_requests(25), 1u);
    t.send_kernel(17, 19, vega_tlv(0x4F, unhex(amex)));
    ASSERT_TRUE(step_until([&] { return shown("PLEASE SEE PHONE") != 0; }));
    ASSERT_TRUE(step_until([&] { return shown("TAP CARD") != 0; }));
    // On arrival times at the terminal: the pause starts after the first
    // text arrived and ends before the second is written.
    uint64_t see = o.arrived_text("PLEASE SEE PHONE");
    uint64_t tap = o.arrived_text("TAP CARD");
    ASSERT_LT(see, tap);
    EXPECT_GE(tap - see, 3000u);
    EXPECT_LT(tap - see, 4000u);
    ASSERT_TRUE(step_until([&] { return o.l.emv_requests(25) == 2; }));
    std::string arm;
    for (const auto &m : t.kernel_in())
        if (m.type == 4 && m.scode == 25)
            arm = m.data;
    EXPECT_NE(arm.find(vega_tlv(0xFF28, unhex("01000000"))), std::string::npos) << sim::tcpx::hex(arm);
    EXPECT_TRUE(rec.copy().empty());
    ASSERT_TRUE(step_until([&] { return o.count("58.A040") >= 2 || o.count("58.0040") >= 3; }));
    t.send_kernel(17, 4,
                  vega_tlv(0x4F, unhex(amex)) + vega_tlv(0xFF0B, unhex("0800")) + vega_tlv(0xFF18, unhex("0000")) +
                      vega_tlv(0x9F26, unhex("1122334455667788")));
    ASSERT_TRUE(step_until([&] { return !rec.copy().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto got = rec.copy();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, QX_RESULT_SUCCESS) << val(got[0], "error");
    EXPECT_EQ(val(got[0], "rfid"), "yes");
    EXPECT_NE(val(got[0], "icc").find("9F26081122334455667788"), std::string::npos);
    o.close_on_testclock();
}

// A wrong offline PIN (166): "PIN ERROR - RETRY" stays 2 s (test clock), then
// the kernel is told to go on and the sale goes online. The loop stays idle
// during the pause, or the test clock could not step over it.
TEST(TcpxScenarios, OfflinePinErrorShownTwoSecondsThenConfirmed)
{
    tcpxlane::testclock clk;
    opened              o(true);
    auto               &t = *o.l.term;
    t.script_kernel(2, {{3, 255, entry("VISA CREDIT\nA0000000031010")}});
    t.script_kernel(3, {{18, 3, card_tags("A0000000031010")}});
    t.script_kernel(18, {{9, 255, ""}});
    t.script_kernel(9, {{7, 166, ""}});
    t.script_kernel(7, {{14, 255, vega_tlv(0x9F27, "\x80")}});
    recorder s;
    o.l.run_op_async(13, start, s);
    ASSERT_TRUE(o.step_until([&] { return !s.copy().empty(); }));
    ASSERT_EQ(s.copy()[0].result, QX_RESULT_SUCCESS) << val(s.copy()[0], "error");
    recorder c;
    o.l.run_op_async(15, cont, c);
    ASSERT_TRUE(o.step_until([&] { return o.shown("PIN ERROR") != 0; }));
    ASSERT_TRUE(o.step_until([&] { return o.l.emv_requests(7) != 0; }));
    // On arrival times at the terminal: the kernel sends 166 once the answer
    // to its PIN setup (9) arrived; the pause starts when the driver takes
    // 166 and ends before the confirmation is written.
    uint64_t setup   = o.arrived_kernel(9);
    uint64_t confirm = o.arrived_kernel(7);
    EXPECT_LE(setup, o.arrived_text("PIN ERROR"));
    ASSERT_LT(setup, confirm);
    EXPECT_GE(confirm - setup, 2000u);
    EXPECT_LT(confirm - setup, 3000u);
    EXPECT_EQ(o.kernel_rcode(7), 1);
    ASSERT_TRUE(o.step_until([&] { return !c.copy().empty(); }));
    auto got = c.copy();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, QX_RESULT_SUCCESS) << val(got[0], "error");
    EXPECT_EQ(val(got[0], "goonline"), "yes");
    o.close_on_testclock();
}

// The card is tapped at once: the kernel's result follows its answer to the
// tap request while the driver still waits for the contactless logo. It is
// held (the loop stays idle: the test clock steps) and taken as the card.
TEST(TcpxScenarios, TapDuringTheLogoWaitIsHeldForTheCard)
{
    tcpxlane::testclock clk;
    opened              o(true);
    auto               &t = *o.l.term;
    t.set_insert_on_wait(false);
    t.script_kernel(25, {{25, 1, ""},
                         {17, 4,
                          vega_tlv(0x4F, unhex("A0000000031010")) + vega_tlv(0xFF0B, unhex("0800")) +
                              vega_tlv(0xFF18, unhex("0000")) + vega_tlv(0x9F26, unhex("1122334455667788"))}});
    recorder rec;
    o.l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1234, false, 7, -1); }, rec);
    ASSERT_TRUE(o.step_until([&] { return !rec.copy().empty(); }));
    auto got = rec.copy();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, QX_RESULT_SUCCESS) << val(got[0], "error");
    EXPECT_EQ(val(got[0], "rfid"), "yes");
    EXPECT_NE(val(got[0], "icc").find("9F26081122334455667788"), std::string::npos) << val(got[0], "icc");
    EXPECT_EQ(o.l.emv_requests(25), 1u);
    o.close_on_testclock();
}

} // namespace

namespace {

// The terminal's link NAKs the host's first kernel request (a frame written
// outside the framework's queue): that kernel frame is written again, not
// the framework's last frame (the session open), and the sale goes through.
// Through the exported calls.
TEST(TcpxScenarios, NakedKernelFrameIsTheOneResent)
{
    opened o;
    auto  &t = *o.l.term;
    script_sale(t);
    const size_t opens = o.count("F1.");
    t.peer().nak_frame_if([](const std::string &payload) {
        if (payload.rfind("F1.", 0) != 0)
            return false;
        std::string b = sim::tcpx::p16_decode(payload.substr(3));
        return b.size() > 2 && b[2] == 4;
    });
    size_t sessions_before = 0;
    for (const auto &m : t.kernel_in())
        sessions_before += m.type == 2 ? 1 : 0;
    recorder s;
    ASSERT_EQ(QX_dev_payment_start(o.l.dev, 1, 1234, false, 2, -1, recorder::cb, nullptr, nullptr, &s),
              QX_RESULT_SUCCESS);
    auto a = lane::wait(s, 15000);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    recorder c;
    ASSERT_EQ(QX_dev_payment_continue(o.l.dev, 1234, false, recorder::cb, nullptr, nullptr, &c), QX_RESULT_SUCCESS);
    a = lane::wait(c, 15000);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "goonline"), "yes");
    EXPECT_EQ(t.processed(2), 1u);
    size_t sessions = 0;
    for (const auto &m : t.kernel_in())
        sessions += m.type == 2 ? 1 : 0;
    EXPECT_EQ(sessions, sessions_before + 1) << "the session open went out again";
    EXPECT_GT(o.count("F1."), opens);
}

} // namespace

namespace {

// The card is pulled as the EMV continue ends: the kernel's stop (card
// removed) comes in the same read as the go-online that ends the operation.
// It is acknowledged at once, kept over the end of the operation, and the
// completion that follows ends CARDREMOVED (not an approval of a card that
// is gone). Through the exported calls.
TEST(TcpxScenarios, KernelRequestAtTheEndOfAnOperationIsAckedAndKept)
{
    opened o;
    auto  &t = *o.l.term;
    t.script_kernel(2, {{3, 255, entry("VISA CREDIT\nA0000000031010")}});
    t.script_kernel(3, {{18, 3, card_tags("A0000000031010")}});
    t.script_kernel(18, {{8, 255, ""}});
    t.join_kernel(8);
    t.script_kernel(8, {{14, 255, vega_tlv(0x9F26, unhex("1122334455667788")) + vega_tlv(0x9F27, "\x80")},
                        {17, 159, ""}});
    t.script_kernel(14, {{17, 2, vega_tlv(0x9F27, "\x40") + vega_tlv(0x8A, "00")}});
    const size_t stops = t.processed(17);
    recorder     s;
    ASSERT_EQ(QX_dev_payment_start(o.l.dev, 1, 1234, false, 2, -1, recorder::cb, nullptr, nullptr, &s),
              QX_RESULT_SUCCESS);
    ASSERT_EQ(lane::wait(s, 15000).result, QX_RESULT_SUCCESS);
    recorder c;
    ASSERT_EQ(QX_dev_payment_continue(o.l.dev, 1234, false, recorder::cb, nullptr, nullptr, &c), QX_RESULT_SUCCESS);
    auto a = lane::wait(c, 15000);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    ASSERT_EQ(val(a, "goonline"), "yes");
    // The kernel's stop (its fifth message, id 4) is acknowledged before the
    // host's next operation.
    auto acked = [&] {
        auto v = t.acks_from_host();
        return std::find(v.begin(), v.end(), 4) != v.end();
    };
    EXPECT_TRUE(until(acked, 3000)) << ::testing::PrintToString(t.acks_from_host());
    t.set_card_in(false); // the card that was pulled
    recorder p;
    ASSERT_EQ(QX_dev_payment_complete(o.l.dev, "8A023030", recorder::cb, nullptr, &p), QX_RESULT_SUCCESS);
    a = lane::wait(p, 15000);
    EXPECT_EQ(a.result, QX_RESULT_CARDREMOVED) << val(a, "error");
    EXPECT_EQ(val(a, "error"), "chip card removed prematurely");
    auto v = t.acks_from_host();
    EXPECT_EQ(std::count(v.begin(), v.end(), 4), 1) << "the stop was acknowledged twice";
    // The driver's own stop to the kernel was taken, though the kernel's
    // answer to the completion came while the driver waited for its ACK.
    EXPECT_EQ(t.processed(17), stops + 1);
}

} // namespace

namespace {

// The card is pulled while the kernel waits for the answer to its callback:
// its stop (card removed) comes ahead of its ACK of that answer. The
// continue ends CARDREMOVED, and the stop the driver then sends the kernel
// takes the next id: with the callback answer's id the kernel would drop it
// as a repeat. Every new request of the sale took the next id. Through the
// exported calls.
TEST(TcpxScenarios, CardPulledDuringTheCallbackTheStopTakesTheNextId)
{
    opened o;
    auto  &t = *o.l.term;
    t.script_kernel(2, {{3, 255, entry("VISA CREDIT\nA0000000031010")}});
    t.script_kernel(3, {{18, 3, card_tags("A0000000031010")}});
    t.pull_card_before_ack(18);
    const size_t stops = t.processed(17);
    recorder     s;
    ASSERT_EQ(QX_dev_payment_start(o.l.dev, 1, 1234, false, 2, -1, recorder::cb, nullptr, nullptr, &s),
              QX_RESULT_SUCCESS);
    auto a = lane::wait(s, 15000);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    ASSERT_EQ(val(a, "needcontinue"), "yes");
    recorder c;
    ASSERT_EQ(QX_dev_payment_continue(o.l.dev, 1234, false, recorder::cb, nullptr, nullptr, &c), QX_RESULT_SUCCESS);
    a = lane::wait(c, 15000);
    EXPECT_EQ(a.result, QX_RESULT_CARDREMOVED) << val(a, "error");
    EXPECT_EQ(val(a, "error"), "chip card removed prematurely");
    EXPECT_EQ(t.processed(17), stops + 1) << "the kernel dropped the driver's stop";

    // The host's requests since the last session open before the sale.
    std::vector<std::pair<int, int>> sent; // service code, id
    for (const auto &m : t.kernel_in()) {
        if (m.type == 2)
            sent.clear();
        else if (m.type == 4)
            sent.emplace_back(m.scode, m.seq);
    }
    EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{2, 0}, {3, 1}, {18, 2}, {17, 3}}));
    EXPECT_FALSE(t.session_open());
}

} // namespace
