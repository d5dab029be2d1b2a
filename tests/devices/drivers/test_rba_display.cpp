// RBA and UPP display, pole display, transaction type and amount, approval
// screen and printing against the simulated terminal.
#include "devices/drivers/support_rba_lane.hpp"

#include "devices/drivers/rba/flow/qx_rba_flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rbalane::lane;
using rbalane::val;
using sim::rba_profile;
using stub::recorder;

const std::string FS = "\x1c";

// Builds the payload expected for a one-line text screen: prompt("HELLO") is the form name, a
// field separator and "TPROMPTLINE1,HELLO".
std::string prompt(const std::string &text) { return "24.MSG.K3Z" + FS + "TPROMPTLINE1," + text; }

TEST(RbaDisplay, DisplayString)
{
    // The text is cut to 24 characters, so the 30 given end at "X". An empty text resets the
    // screen with "00.0000", preceded by "15.8" where the model has a pole display. A framing or
    // separator character refuses the whole text and nothing is sent.
    struct row {
        const char              *what;
        const char              *model;
        std::string              text;
        QX_result_t              result;
        std::vector<std::string> sent;
    } rows[] = {
        {"short", "iSC250", "HELLO", QX_RESULT_SUCCESS, {prompt("HELLO")}},
        {"30 characters", "iSC250", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", QX_RESULT_SUCCESS,
         {prompt("ABCDEFGHIJKLMNOPQRSTUVWX")}},
        {"empty, pole", "iSC250", "", QX_RESULT_SUCCESS, {"15.8", "00.0000"}},
        {"empty, no pole", "iPP320", "", QX_RESULT_SUCCESS, {"00.0000"}},
        {"FS", "iSC250", "A\x1c" "90.x", QX_RESULT_INVALIDUSE, {}},
        {"GS", "iSC250", "A\x1d" "B", QX_RESULT_INVALIDUSE, {}},
        {"STX", "iSC250", "A\x02" "B", QX_RESULT_INVALIDUSE, {}},
        {"ETX", "iSC250", "A\x03" "00.0000", QX_RESULT_INVALIDUSE, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        lane l(rba_profile::make_rba(r.model, 230004));
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        // The mark is taken after the open, so the messages exchanged while opening stay out of
        // the comparison.
        size_t   from = l.sent().size();
        recorder d;
        // Success here means only that the operation was started. A bad text is reported through
        // the callback, so the row's result is checked on the recorded answer.
        ASSERT_EQ(QX_dev_display_string(l.dev, r.text.c_str(), recorder::cb, &d), QX_RESULT_SUCCESS);
        auto a = rbalane::lane::wait(d);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(l.sent_since(from), r.sent);
    }
}

// Pole updates go beside any operation; a caller's text that would end the
// frame or a field is refused before anything is stored or sent.
TEST(RbaDisplay, UpdatePole)
{
    struct row {
        const char              *model;
        const char              *text;
        QX_result_t              result;
        std::vector<std::string> sent;
    } rows[] = {
        {"iPP320", "WELCOME", QX_RESULT_FUNCNOTSUPPORTED, {}},
        {"iPP350", "WELCOME", QX_RESULT_SUCCESS, {"28.90000104WELCOME"}},
        {"iPP350", "", QX_RESULT_SUCCESS, {"15.8"}},
        {"iPP350", "A\x03" "97.", QX_RESULT_INVALIDUSE, {}},
        {"iPP350", "A\x1c" "B", QX_RESULT_INVALIDUSE, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.model) + " " + r.text);
        lane l(rba_profile::make_rba(r.model, 230004));
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t   from = l.sent().size();
        recorder p;
        // Even a model without a pole display accepts the call; the refusal arrives through the
        // callback.
        ASSERT_EQ(QX_dev_update_pole(l.dev, r.text, recorder::cb, &p), QX_RESULT_SUCCESS);
        EXPECT_EQ(rbalane::lane::wait(p).result, r.result);
        // The frame may go out after the result is reported, because the driver sends pole text
        // from a timer. Rows that expect a message therefore wait for it.
        if (!r.sent.empty()) {
            EXPECT_TRUE(l.wait_sent(from + 1));
        }
        // One more pass through the loop gives an unexpected extra message the chance to appear
        // before the lists are compared.
        stub::on_loop([] {});
        EXPECT_EQ(l.sent_since(from), r.sent);
    }
}

TEST(RbaDisplay, Print)
{
    // The digit after "91." marks the place of a chunk: 0 for a single one, 1 for the first, 2 for
    // a middle one and 3 for the last. 1015 bytes still fit in one chunk, and 3000 bytes take
    // three. Without paper all three chunks still go out before the operation fails, whereas a
    // framing byte stops the job before the first. Empty data succeeds and sends nothing.
    struct row {
        const char              *what;
        std::string              data;
        char                     paper;
        QX_result_t              result;
        const char              *error;
        std::vector<std::string> flags; // "91." and the chunk flag of each chunk
    } rows[] = {
        {"one chunk", std::string(1015, 'a'), '0', QX_RESULT_SUCCESS, nullptr, {"91.0"}},
        {"three chunks", std::string(3000, 'b'), '0', QX_RESULT_SUCCESS, nullptr, {"91.1", "91.2", "91.3"}},
        {"status 1", "RECEIPT\n", '1', QX_RESULT_SUCCESS, nullptr, {"91.0"}},
        {"no paper", std::string(3000, 'c'), '3', QX_RESULT_NOPAPER, "No paper", {"91.1", "91.2", "91.3"}},
        {"printer fault", "X", '7', QX_RESULT_DEVICE_ERROR, "Failed to print", {"91.0"}},
        {"STX", std::string("AB\x02" "C"), '0', QX_RESULT_INVALIDUSE, "Print data holds a framing byte", {}},
        {"ETX", std::string("AB\x03" "C"), '0', QX_RESULT_INVALIDUSE, "Print data holds a framing byte", {}},
        {"nothing", "", '0', QX_RESULT_SUCCESS, nullptr, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        lane l(rba_profile::make_rba("iSC250", 230004));
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        // The paper status is set once the terminal is open and before printing starts, so it
        // affects the print job alone.
        l.term->set_paper(r.paper);
        size_t   from = l.sent().size();
        recorder p;
        ASSERT_EQ(QX_dev_print(l.dev, reinterpret_cast<const unsigned char *>(r.data.data()), r.data.size(),
                               recorder::cb, &p),
                  QX_RESULT_SUCCESS);
        auto a = rbalane::lane::wait(p);
        EXPECT_EQ(a.result, r.result);
        if (r.error != nullptr) {
            EXPECT_EQ(val(a, "error"), r.error);
        }
        std::vector<std::string> heads;
        std::string              body;
        for (const auto &m : l.sent_since(from)) {
            // Each message is split after "91." and the flag. The remainders are joined again to
            // show that no byte is lost, repeated or moved at a chunk border.
            heads.push_back(m.substr(0, 4));
            body += m.substr(4);
        }
        EXPECT_EQ(heads, r.flags);
        // A refused job sends no chunks, so its body stays empty and cannot be compared with the
        // data.
        if (!r.flags.empty()) {
            EXPECT_EQ(body, r.data);
        }
    }
}

// UPP approval screen: the video form on terminals and firmware that play
// it, else "APPROVED" for 2000 ms; the screen is cleared after either.
TEST(RbaDisplay, UppApproval)
{
    // A null first message stands for the "APPROVED" text. The video form needs all three
    // conditions: L5000 at 78005 or 69999 falls back, so does L3000 at 80010, and so does card
    // type 4 on a terminal that plays the form for types 1, 8 and 128.
    struct row {
        const char *model;
        uint32_t    firmware;
        uint32_t    cardtype;
        const char *first;
    } rows[] = {
        {"L5000", 78005, 1, nullptr},   {"L5000", 78010, 1, "24.QFAPPRVI.K3Z"}, {"L5000", 79000, 1, "24.QFAPPRVI.K3Z"},
        {"L5000", 80010, 128, "24.QFAPPRMC.K3Z"}, {"L5000", 80010, 8, "24.QFAPPRDI.K3Z"},
        {"L5000", 80010, 4, nullptr},   {"L5000", 69999, 1, nullptr},           {"L3000", 80010, 1, nullptr},
    };
    // The clock is declared ahead of the lanes and so outlives each of them. Time passes only when
    // the test advances it.
    rbalane::testclock clk;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.firmware) + " card " + std::to_string(r.cardtype));
        lane l(rba_profile::make_upp(r.model, r.firmware));
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t   from = l.sent().size();
        recorder d;
        ASSERT_EQ(QX_dev_display_approval(l.dev, r.cardtype, recorder::cb, &d), QX_RESULT_SUCCESS);
        std::vector<std::string> want;
        if (r.first != nullptr) {
            want.push_back(r.first);
        } else {
            want.push_back(prompt("APPROVED"));
            ASSERT_TRUE(l.wait_sent(from + 1));
            // The delay has to be armed before the clock moves. If the clock were advanced first,
            // the 2000 ms would count from the later time and the operation would not end.
            ASSERT_TRUE(l.delay_armed(2000));
            M_event_testclock_advance(1999);
            // After 1999 ms the loop gets a turn, so a timer that was due too early would already
            // have cleared the screen and sent more than the one message.
            stub::on_loop([] {});
            EXPECT_EQ(l.sent_since(from).size(), 1u);
            M_event_testclock_advance(1);
        }
        // In the video rows the clock has not moved, so they must finish without the 2000 ms
        // delay.
        auto a = rbalane::lane::wait(d);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        want.push_back("15.8"); // every one of these drives a pole display
        want.push_back("00.0000");
        EXPECT_EQ(l.sent_since(from), want);
    }
    // The approval screen is a UPP function. On an RBA terminal the call still starts, and the
    // callback then reports that it is not supported.
    lane rba(rba_profile::make_rba("iSC250", 230004));
    ASSERT_EQ(rba.open().result, QX_RESULT_SUCCESS);
    recorder d;
    ASSERT_EQ(QX_dev_display_approval(rba.dev, 1, recorder::cb, &d), QX_RESULT_SUCCESS);
    EXPECT_EQ(rbalane::lane::wait(d).result, QX_RESULT_FUNCNOTSUPPORTED);
}

// The sub-machines of the payment flows, run as an operation of their own.
TEST(RbaDisplay, TransactionTypeAmountAndPoleLine)
{
    // Type 3 changes its code with the RBA firmware: "14.01" at 169999 and "14.05" at 170000. Type
    // 11 has no code, yet it still succeeds and sends a bare "14."; only a missing type is
    // refused. An empty pole line sends nothing, unlike QX_dev_update_pole, which clears the
    // display with "15.8".
    struct row {
        const char *what;
        bool        upp;
        uint32_t    firmware;
        M_state_machine_t *(*build)(void);
        uint64_t    trantype;
        uint64_t    amount;
        const char *pole; // pole text for the pole line (variable 120)
        QX_result_t result;
        std::vector<std::string> sent;
    } rows[] = {
        {"verification, old RBA", false, 169999, QX_dev_rba_flow_set_trantype, 3, 0, nullptr, QX_RESULT_SUCCESS, {"14.01"}},
        {"verification, RBA", false, 170000, QX_dev_rba_flow_set_trantype, 3, 0, nullptr, QX_RESULT_SUCCESS, {"14.05"}},
        {"balance, UPP", true, 80010, QX_dev_upp_flow_set_trantype, 4, 0, nullptr, QX_RESULT_SUCCESS, {"14.05"}},
        {"refund", false, 230004, QX_dev_rba_flow_set_trantype, 2, 0, nullptr, QX_RESULT_SUCCESS, {"14.03"}},
        {"open tab", true, 80010, QX_dev_upp_flow_set_trantype, 10, 0, nullptr, QX_RESULT_SUCCESS, {"14.01"}},
        {"beyond the table", false, 230004, QX_dev_rba_flow_set_trantype, 11, 0, nullptr, QX_RESULT_SUCCESS, {"14."}},
        {"no type", false, 230004, QX_dev_rba_flow_set_trantype, 0, 0, nullptr, QX_RESULT_INVALIDUSE, {}},
        {"amount", false, 230004, QX_dev_rba_flow_set_amount, 1, 1234, nullptr, QX_RESULT_SUCCESS, {"13.1234"}},
        {"refund 0, RBA 219999", false, 219999, QX_dev_rba_flow_set_amount, 2, 0, nullptr, QX_RESULT_SUCCESS, {"13.-123"}},
        {"refund 0, RBA 220000", false, 220000, QX_dev_rba_flow_set_amount, 2, 0, nullptr, QX_RESULT_SUCCESS, {"13.123"}},
        {"amount, no type", true, 80010, QX_dev_upp_flow_set_amount, 0, 5, nullptr, QX_RESULT_INVALIDUSE, {}},
        {"pole line", false, 230004, QX_dev_rba_flow_set_pole_line, 1, 0, "SALE 12.34", QX_RESULT_SUCCESS,
         {"28.90000120SALE 12.34"}},
        {"pole line, empty", false, 230004, QX_dev_rba_flow_set_pole_line, 1, 0, "", QX_RESULT_SUCCESS, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        rba_profile prof = r.upp ? rba_profile::make_upp("L5000", r.firmware) : rba_profile::make_rba("iSC250", r.firmware);
        lane l(prof);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        // The firmware thresholds decide what several rows expect, so the version the simulated
        // terminal reports must have reached the driver state first.
        ASSERT_EQ(l.priv().firmware, r.firmware);
        size_t from = l.sent().size();
        // The hook fills the driver store before it installs the machine, because the machines
        // take their type, amount and pole text from there.
        auto   a    = l.run_op(35, [&](QX_dev_t *d) {
            // With type 0 the key is left out altogether, so the "no type" rows cover a missing
            // key, not a stored zero.
            if (r.trantype != 0)
                M_hash_multi_u64_insert_uint(d->driver_store, QX_RBA_PARAM_TRANTYPE, r.trantype);
            M_hash_multi_u64_insert_uint(d->driver_store, QX_RBA_PARAM_AMOUNT, r.amount);
            if (r.pole != nullptr) {
                // The variable number ends up in the digits ahead of the text: 120 gives
                // "28.90000120", where a direct pole update has "28.90000104".
                M_hash_multi_u64_insert_uint(d->driver_store, QX_RBA_PARAM_POLE_VAR, 120);
                M_hash_multi_u64_insert_str(d->driver_store, QX_RBA_PARAM_POLE_TEXT, r.pole);
            }
            d->sm = r.build();
            return QX_RESULT_SUCCESS;
        });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        // The type and the amount machine fail with the same error text when there is no type, so
        // one check serves both.
        if (r.result == QX_RESULT_INVALIDUSE) {
            EXPECT_EQ(val(a, "error"), "Failed to determine transaction type");
        }
        EXPECT_EQ(l.sent_since(from), r.sent);
    }
}

} // namespace
