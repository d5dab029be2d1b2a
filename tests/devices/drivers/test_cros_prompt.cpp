// CrOS cardholder prompts through the framework (QX_dev_display_string,
// QX_dev_confirm, QX_dev_input, QX_dev_select_amount) against the
// simulated reader over USB HID: exact host messages, the reader's answers
// and their failures.
#include "devices/drivers/support_cros.hpp"
#include "sim/cros_sim_pay.hpp"

#include <gtest/gtest.h>

#include <zorvane/qx_load.h>

#include <string>
#include <vector>

using croslane::hidlane;
using croslane::val;
using sim::cros_profile;
using sim::cros_reader;
using sim::crosw::hex;
using sim::crosw::tlv;
using sim::crosw::unhex;
using stub::recorder;
namespace cp = sim::crospay;

namespace {

// A one-byte string even for zero: b1(0) holds a single NUL byte, where a "" literal would be
// empty. The TLV values below depend on that difference, because a row with "" means no data at
// all.
std::string b1(uint8_t v) { return std::string(1, static_cast<char>(v)); }

// Returns the messages the reader recorded after an earlier count. Each case takes that count
// before it starts, so one device can serve many cases without counting old traffic. from must not
// exceed the current number of messages, or the start iterator would lie past the end.
std::vector<cros_reader::msg> since(hidlane &l, size_t from)
{
    auto m = l.rd->messages();
    return std::vector<cros_reader::msg>(m.begin() + static_cast<long>(from), m.end());
}

// Loads a tip list such as "15|18|20" into the device, and SelectTip calls it again to replace the
// list. ASSERT_EQ needs a void function, and a failure leaves only this helper, not the test that
// called it.
void set_tips(hidlane &l, const char *tips)
{
    QX_load_t *ld = QX_load_create();
    QX_load_set_configfield(ld, QX_LOAD_CONFIG_TIPPERCENT, tips);
    recorder r;
    ASSERT_EQ(QX_dev_set_ld(l.dev, ld, false, recorder::cb, &r), QX_RESULT_SUCCESS);
    // The load is destroyed only after the request has been driven, since QX_dev_set_ld only
    // starts it and reports through the callback.
    l.drive(r);
    QX_load_destroy(ld);
}

} // namespace

// Display: the message bytes, the display acknowledgement, the
// cardholder's answer; a plain display answered "3" succeeds without
// "confirmed".
TEST(CrosPrompt, DisplayAndConfirm)
{
    hidlane l(cros_profile::wpc2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    struct row {
        bool        confirm;
        // DE of 0 accepts the request. DE of 1 or empty data counts as a refusal, which the driver
        // words as "display failed, bad request".
        std::string ack;    // 0135 data
        // DF8524 carries the cardholder's choice: 0 is "yes", 1 is "no", 2 a timeout, and 9 stands
        // for a value the driver does not know. Without a DE of 0 in front the answer is a bad
        // response, and so is an empty answer.
        std::string answer; // 0136 data
        QX_result_t result;
        const char *confirmed;
        const char *error;
    } rows[] = {
        {false, tlv("DE", b1(0)), tlv("DE", b1(0)) + tlv("DF8524", b1(3)), QX_RESULT_SUCCESS, "<none>", "<none>"},
        {true, tlv("DE", b1(0)), tlv("DE", b1(0)) + tlv("DF8524", b1(0)), QX_RESULT_SUCCESS, "yes", "<none>"},
        {true, tlv("DE", b1(0)), tlv("DE", b1(0)) + tlv("DF8524", b1(1)), QX_RESULT_SUCCESS, "no", "<none>"},
        {true, tlv("DE", b1(0)), tlv("DE", b1(0)) + tlv("DF8524", b1(2)), QX_RESULT_CANNOTRUN, "<none>",
         "Timeout waiting for input"},
        {true, tlv("DE", b1(0)), tlv("DE", b1(0)) + tlv("DF8524", b1(9)), QX_RESULT_CANNOTRUN, "<none>",
         "Unknown input"},
        {true, tlv("DE", b1(0)), tlv("DE", b1(1)), QX_RESULT_CANNOTRUN, "<none>", "confirmation failed, bad response"},
        {true, tlv("DE", b1(0)), "", QX_RESULT_CANNOTRUN, "<none>", "confirmation failed, bad response"},
        {false, tlv("DE", b1(1)), "", QX_RESULT_CANNOTRUN, "<none>", "display failed, bad request"},
        {false, "", "", QX_RESULT_CANNOTRUN, "<none>", "display failed, bad request"},
    };
    // The rows share one open device, so each failing row also shows that the next prompt still
    // works after it.
    for (const auto &rw : rows) {
        SCOPED_TRACE(std::string(rw.error) + " " + rw.confirmed);
        size_t               from = l.rd->messages().size();
        std::vector<cp::msg> out{{0x0135, 0, rw.ack}};
        // The script goes on to the answer only when the display was accepted; after a refusal the
        // reader stays silent, and the request must fail on the acknowledgement alone.
        if (rw.ack == tlv("DE", b1(0))) {
            // An unnamed request before the answer is skipped.
            out.push_back({0x030A, 0, ""});
            // An empty rw.answer still sends a 0136 message, only without data, so that row tests
            // a malformed answer rather than a missing one.
            out.push_back({0x0136, 0, rw.answer});
        }
        auto     s = cp::play(*l.rd, {{0x8134, out}});
        recorder r;
        if (rw.confirm)
            ASSERT_EQ(QX_dev_confirm(l.dev, "Total 12.34 OK?", nullptr, 1, 1234, recorder::cb, &r), QX_RESULT_SUCCESS);
        else
            ASSERT_EQ(QX_dev_display_string(l.dev, "Welcome", recorder::cb, &r), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        // The result can be reported before the reader has recorded the closing 0x8137, so a
        // success waits for it. The empty check comes first because back() on an empty list is
        // undefined.
        if (rw.result == QX_RESULT_SUCCESS)
            croslane::eventually([&] { return !l.commands(from).empty() && l.commands(from).back() == 0x8137; }, 3000);
        EXPECT_EQ(a.result, rw.result);
        EXPECT_EQ(val(a, "confirmed"), rw.confirmed);
        EXPECT_EQ(val(a, "error"), rw.error);
        auto m = since(l, from);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m[0].cmd, 0x8134);
        std::string text = rw.confirm ? "Total 12.34 OK?" : "Welcome";
        // The comparison is byte for byte, so the order of the tags matters too. A confirmation
        // differs from a plain display in the text, in DF8523 (1 against 0) and in DF8521 (0150
        // against 0002).
        EXPECT_EQ(m[0].data, tlv("DF8522", text) + tlv("DF8523", b1(rw.confirm ? 1 : 0)) +
                                 tlv("DF8521", unhex(rw.confirm ? "0150" : "0002")));
        bool ok = rw.result == QX_RESULT_SUCCESS;
        // After a failure the display request is still the last message, so no 0x8137 follows it.
        EXPECT_EQ(m.back().cmd, ok ? 0x8137 : 0x8134);
    }
    recorder e;
    // An empty text may be refused either by the call itself or later in the result; if the call
    // accepts it, the result must be PARAMNOTSUPPORTED.
    if (QX_dev_display_string(l.dev, "", recorder::cb, &e) == QX_RESULT_SUCCESS) {
        EXPECT_EQ(l.drive(e).result, QX_RESULT_PARAMNOTSUPPORTED);
    }
}

// A NAK after the reader took the host's display request (after its ACK
// of the single block, after the first of two blocks of its answer, after
// its whole answer; before its answer, in a write of its own, in the
// answer's write or 20 ms ahead of it) answers nothing the host sent: no
// copy of the request goes (the reader would show it and ask again), the
// NAK is noted, and the cardholder's one answer stands.
TEST(CrosPrompt, StrayNakAfterTheReaderTookTheDisplay)
{
    hidlane l(cros_profile::wpc2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // Each position of the stray NAK runs as a complete prompt on the same device, so a NAK left
    // over from one round would disturb the next.
    for (auto w : {sim::stray_when::after_ack, sim::stray_when::after_answer_begins, sim::stray_when::after_answer,
                   sim::stray_when::before_answer, sim::stray_when::with_answer, sim::stray_when::ahead_of_answer}) {
        SCOPED_TRACE(static_cast<int>(w));
        size_t from  = l.rd->messages().size();
        // Messages and packets are counted separately: the message list shows what the reader
        // accepted, the packet list also shows copies sent again.
        size_t pfrom = l.rd->packets().size();
        auto   s     = cp::play(*l.rd, {{0x8134, {{0x0135, 0, tlv("DE", b1(0))},
                                                 {0x0136, 0, tlv("DE", b1(0)) + tlv("DF8524", b1(0))}}}});
        l.rd->stray_nak(0x8134, w);
        recorder r;
        ASSERT_EQ(QX_dev_confirm(l.dev, "Total 12.34 OK?", nullptr, 1, 1234, recorder::cb, &r), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "confirmed"), "yes");
        croslane::eventually([&] { return since(l, from).size() >= 2; }, 3000);
        // A request that was NAKed goes again after one second (see
        // DisplayTheReaderNakedGoesAgain). Moving the test clock on by 3000 ms passes that point,
        // so a wrongly scheduled copy would be sent before the checks below.
        M_event_testclock_advance(3000);
        l.settle();
        std::vector<uint16_t> cmds;
        for (const auto &m : since(l, from))
            cmds.push_back(m.cmd);
        EXPECT_EQ(cmds, (std::vector<uint16_t>{0x8134, 0x8137}));
        auto pk = l.rd->packets();
        // Bit 0x40 of a packet's first byte is the resend flag. Only packets longer than six bytes
        // are tested, and none sent in this round may carry it.
        for (size_t i = pfrom; i < pk.size(); i++)
            EXPECT_FALSE(pk[i].size() > 6 && (static_cast<unsigned char>(pk[i][0]) & 0x40) != 0) << hex(pk[i]);
    }
    // Looked up once after all rounds, so it shows that the note was written at least once, not
    // once per position.
    EXPECT_NE(l.log().find("Channel: ignoring NAK (bad checksum), the reader took what was sent"), std::string::npos);
}

// The display request reached the reader damaged: it NAKs it and waits for
// it again. No answer comes, so it goes again (resend flag) a second after
// the NAK, once, and the cardholder's answer stands.
TEST(CrosPrompt, DisplayTheReaderNakedGoesAgain)
{
    hidlane l(cros_profile::wpc2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t from  = l.rd->messages().size();
    size_t pfrom = l.rd->packets().size();
    auto   s     = cp::play(*l.rd, {{0x8134, {{0x0135, 0, tlv("DE", b1(0))},
                                             {0x0136, 0, tlv("DE", b1(0)) + tlv("DF8524", b1(0))}}}});
    l.rd->nak_command(0x8134);
    // Time is read from the test clock, so the one-second wait is measured exactly and does not
    // depend on the speed of the machine.
    const uint64_t t0 = M_event_testclock_now_ms();
    recorder       r;
    ASSERT_EQ(QX_dev_confirm(l.dev, "Total 12.34 OK?", nullptr, 1, 1234, recorder::cb, &r), QX_RESULT_SUCCESS);
    auto a = l.drive(r, 2000, 10);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "confirmed"), "yes");
    EXPECT_GE(M_event_testclock_now_ms() - t0, 1000u);
    // The upper bound leaves 200 ms over the one-second wait; a second wait of that length would
    // take the total to about 2000 ms and fail here.
    EXPECT_LE(M_event_testclock_now_ms() - t0, 1200u);
    croslane::eventually([&] { return since(l, from).size() >= 2; }, 3000);
    std::vector<uint16_t> cmds;
    for (const auto &m : since(l, from))
        cmds.push_back(m.cmd);
    // The display request was sent twice but is listed once, since the damaged copy never became a
    // message. The packets below show both.
    EXPECT_EQ(cmds, (std::vector<uint16_t>{0x8134, 0x8137}));
    std::vector<unsigned> flags;
    auto                  pk = l.rd->packets();
    // Bytes 4 and 5 of a packet hold the command number, so "8134" picks out the display request.
    // The size test also keeps substr within the packet.
    for (size_t i = pfrom; i < pk.size(); i++)
        if (pk[i].size() > 6 && hex(pk[i].substr(4, 2)) == "8134")
            flags.push_back(static_cast<unsigned char>(pk[i][0]));
    // The first copy goes without the flag and the second with it; a third copy or a missing flag
    // would change this list.
    EXPECT_EQ(flags, (std::vector<unsigned>{0, 0x40}));
    EXPECT_TRUE(l.rd->complaints().empty());
}

// Amount entry: the display is cleared first, then the input request;
// the entered amount, the reader's result codes and amounts that are not
// six bytes of BCD.
TEST(CrosPrompt, InputAmount)
{
    hidlane l(cros_profile::wpc2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    struct row {
        // Type 4 takes the amount from 9F02 and type 6 from DF861F. Both are six bytes of BCD,
        // reported without leading zeros: 000000001500 becomes "1500".
        uint32_t    type;
        // DF53 decides the outcome: 0 accepts the amount, 1 cancels, 2 is a timeout and 7 is not
        // known. Without DF53 the input counts as canceled, even when an amount came with it. The
        // last two rows send a non-decimal digit (15A0) and a seven-byte amount.
        std::string answer; // 0204 data
        QX_result_t result;
        const char *amount;
        const char *error;
    } rows[] = {
        {4, tlv("9F02", unhex("000000001500")) + tlv("DF53", b1(0)), QX_RESULT_SUCCESS, "1500", "<none>"},
        {6, tlv("DF861F", unhex("000000000275")) + tlv("DF53", b1(0)), QX_RESULT_SUCCESS, "275", "<none>"},
        {4, tlv("9F02", unhex("000000001500")), QX_RESULT_CANCEL, "<none>", "Canceled"},
        {4, "", QX_RESULT_CANCEL, "<none>", "Canceled"},
        {4, tlv("DF53", b1(1)), QX_RESULT_CANCEL, "<none>", "Canceled"},
        {4, tlv("DF53", b1(2)), QX_RESULT_TIMEOUT, "<none>", "Timeout"},
        {4, tlv("DF53", b1(7)), QX_RESULT_GENERICFAIL, "<none>", "input failed, bad response"},
        {4, tlv("9F02", unhex("0000000015A0")) + tlv("DF53", b1(0)), QX_RESULT_GENERICFAIL, "<none>",
         "input failed, bad response"},
        {4, tlv("9F02", unhex("99000000001500")) + tlv("DF53", b1(0)), QX_RESULT_GENERICFAIL, "<none>",
         "input failed, bad response"},
    };
    for (const auto &rw : rows) {
        SCOPED_TRACE(hex(rw.answer));
        size_t   from = l.rd->messages().size();
        auto     s    = cp::play(*l.rd, {{0x8202, {{0x0203, 0, tlv("DE", b1(0))}, {0x0204, 0, rw.answer}}}});
        recorder r;
        ASSERT_EQ(QX_dev_input(l.dev, rw.type, recorder::cb, &r), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        EXPECT_EQ(a.result, rw.result);
        EXPECT_EQ(val(a, "amount"), rw.amount);
        if (rw.result == QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "input"), "<none>"); // moved to "amount"
        }
        EXPECT_EQ(val(a, "error"), rw.error);
        // The closing 0x8205 may be recorded after the result arrives, so the test waits until all
        // three messages are there before it counts them.
        croslane::eventually([&] { return l.rd->messages().size() >= from + 3; }, 2000);
        auto m = since(l, from);
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(m[0].cmd, 0x8010);
        // The value of DF59 is 8134, the number of the display command.
        EXPECT_EQ(hex(m[0].data), "DF59028134");
        EXPECT_EQ(m[1].cmd, 0x8202);
        // DF851E tells the reader which kind of entry to run: 00 for type 4, 03 for type 6. 5F2A
        // and 5F36 are the EMV currency code and exponent, here 0840 (US dollars) with two
        // decimals.
        EXPECT_EQ(hex(m[1].data), std::string("DF851E01") + (rw.type == 4 ? "00" : "03") + "5F3601025F2A020840DF65020150");
        // Expected in every row, failures included: the input is closed with 0x8205 however it
        // ended.
        EXPECT_EQ(m[2].cmd, 0x8205);
    }
    // The reader refuses the request.
    auto     s = cp::play(*l.rd, {{0x8202, {{0x0203, 0, tlv("DE", b1(1))}}}});
    recorder r;
    ASSERT_EQ(QX_dev_input(l.dev, 4, recorder::cb, &r), QX_RESULT_SUCCESS);
    auto a = l.drive(r);
    EXPECT_EQ(a.result, QX_RESULT_GENERICFAIL);
    EXPECT_EQ(val(a, "error"), "input request failed, bad request");
    recorder u;
    // The call accepts the unsupported type 5, and the refusal comes only in the result.
    ASSERT_EQ(QX_dev_input(l.dev, 5, recorder::cb, &u), QX_RESULT_SUCCESS);
    auto ua = l.drive(u);
    EXPECT_EQ(ua.result, QX_RESULT_PARAMNOTSUPPORTED);
    EXPECT_EQ(val(ua, "error"), "Unsupported input type");
}

// Tip selection: three percentages as BCD times 100; the reader's answer;
// options the reader cannot show are refused before anything is sent.
TEST(CrosPrompt, SelectTip)
{
    hidlane l(cros_profile::wps3());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    set_tips(l, "15|18|20");
    struct row {
        // Unlike InputAmount, an answer without DF53 is a failure here, not a cancellation. The
        // last row's amount ends in 0F, which is not a decimal digit.
        std::string answer;
        QX_result_t result;
        const char *amount;
        const char *error;
    } rows[] = {
        {tlv("DF861F", unhex("000000000300")) + tlv("DF53", b1(0)), QX_RESULT_SUCCESS, "300", "<none>"},
        {tlv("DF861F", unhex("000000000300")), QX_RESULT_GENERICFAIL, "<none>", "selection failed, bad response"},
        {"", QX_RESULT_GENERICFAIL, "<none>", "selection failed, bad response"},
        {tlv("DF53", b1(1)), QX_RESULT_CANCEL, "<none>", "Canceled"},
        {tlv("DF53", b1(2)), QX_RESULT_TIMEOUT, "<none>", "Timeout"},
        {tlv("DF861F", unhex("00000000030F")) + tlv("DF53", b1(0)), QX_RESULT_GENERICFAIL, "<none>",
         "selection failed, bad response"},
    };
    for (const auto &rw : rows) {
        SCOPED_TRACE(hex(rw.answer));
        size_t   from = l.rd->messages().size();
        auto     s    = cp::play(*l.rd, {{0x8202, {{0x0203, 0, tlv("DE", b1(0))}, {0x0204, 0, rw.answer}}}});
        recorder r;
        ASSERT_EQ(QX_dev_select_amount(l.dev, 1, 1, 2000, recorder::cb, &r), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        EXPECT_EQ(a.result, rw.result);
        EXPECT_EQ(val(a, "amount"), rw.amount);
        EXPECT_EQ(val(a, "error"), rw.error);
        croslane::eventually([&] { return l.rd->messages().size() >= from + 3; }, 2000);
        auto m = since(l, from);
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(hex(m[0].data), "DF59028134");
        // DF8542 to DF8544 carry the three options in the configured order, each times 100 as six
        // BCD bytes: 15 becomes 000000001500. The 2000 passed to the call goes in 9F02, so its
        // bytes happen to match those of the 20 percent option. DF851E is 05 for a selection.
        EXPECT_EQ(hex(m[1].data), "DF851E01059F0206000000002000"
                                  "DF854206000000001500DF854306000000001800DF854406000000002000"
                                  "5F3601025F2A020840DF65020096");
    }
    // One case just below the range (0), one just above it (100) and one with too few options.
    struct bad {
        const char *tips;
        QX_result_t result;
        const char *error;
    } bads[] = {
        {"0|18|20", QX_RESULT_INVALIDUSE, "Options must be between 1% and 99%"},
        {"15|100|20", QX_RESULT_INVALIDUSE, "Options must be between 1% and 99%"},
        {"15|18", QX_RESULT_INVALIDUSE, "Must specify 3 tip options"},
    };
    for (const auto &b : bads) {
        SCOPED_TRACE(b.tips);
        // The new list is loaded before the messages are counted, so any traffic it causes is not
        // taken for part of the selection.
        set_tips(l, b.tips);
        size_t   from = l.rd->messages().size();
        recorder r;
        ASSERT_EQ(QX_dev_select_amount(l.dev, 1, 1, 2000, recorder::cb, &r), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(val(a, "error"), b.error);
        // The count has not moved, so the request was refused in the driver without the reader
        // hearing of it.
        EXPECT_EQ(l.rd->messages().size(), from);
    }
}

// A WisePad 2 with "other" allowed and not three options asks for the tip
// amount instead.
TEST(CrosPrompt, SelectFallsBackToTipInput)
{
    hidlane l(cros_profile::wpc2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // Two percentages plus "other" leave fewer than the three options a selection needs.
    set_tips(l, "15|18|other");
    size_t   from = l.rd->messages().size();
    auto     s    = cp::play(*l.rd, {{0x8202, {{0x0203, 0, tlv("DE", b1(0))},
                                               {0x0204, 0, tlv("DF861F", unhex("000000000250")) + tlv("DF53", b1(0))}}}});
    recorder r;
    ASSERT_EQ(QX_dev_select_amount(l.dev, 1, 1, 2000, recorder::cb, &r), QX_RESULT_SUCCESS);
    auto a = l.drive(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "amount"), "250");
    auto m = since(l, from);
    // Only the first two messages are needed here, so the test does not wait for a closing one.
    ASSERT_GE(m.size(), 2u);
    // The first ten hex digits are the five bytes of DF851E with value 03, the code InputAmount
    // sees for type 6; a real selection would send 05.
    EXPECT_EQ(hex(m[1].data).substr(0, 10), "DF851E0103");
}
