// TCPX device operations against the simulated terminal: display, confirm,
// input, menus (card class, amount selection), date and time, close with the
// kernel's final tags, and the operation table's checks.
#include "devices/drivers/support_tcpx_lane.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using tcpxlane::lane;
using tcpxlane::val;
using sim::tcpx_profile;

// FS and RS build the expected menu message: FS stands between an item's label and its tag, RS
// ends a field.
const std::string FS(1, '\x1c');
const std::string RS(1, '\x1e');

// An opened lane; messages the terminal received from here on.
struct opened {
    lane   l;
    // Number of messages the terminal had received once the open was done, so that since() leaves
    // the opening exchange out. A test that counts messages relies on this.
    size_t base = 0;
    // A failed open is recorded with EXPECT and not ASSERT, because a fatal assertion cannot be
    // used in a constructor. The test body still runs after it, so its later failures may only
    // follow from this one.
    explicit opened(tcpx_profile p = {}) : l(std::move(p))
    {
        auto a = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        base = l.term->messages().size();
    }
    // Returns a copy, so the terminal may receive more while a test walks it. base was counted on
    // messages() and is applied to sent() here; the two must list the same messages, or the start
    // would lie past the end.
    std::vector<std::string> since()
    {
        auto all = l.sent();
        return std::vector<std::string>(all.begin() + static_cast<long>(base), all.end());
    }
};

TEST(TcpxFlows, DisplayLaysTheTextOutInFourLines)
{
    opened o;
    auto   a = o.l.run_op(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "HELLO\x1cWORLD"); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto s = o.since();
    ASSERT_EQ(s.size(), 1u);
    // The text area is four lines of 16 characters, 64 in all. FS breaks the line, and each piece
    // is centred with the odd blank on the right: HELLO has 5 letters, which leaves 11 blanks, 5
    // before and 6 after. The two unused lines are sent as 32 blanks.
    EXPECT_EQ(s[0], "58.0040" + std::string("     HELLO      ") + "     WORLD      " + std::string(32, ' '));
}

// Text holding STX or ETX would end the frame early: refused, nothing sent
// (FS stays a line break).
TEST(TcpxFlows, ControlCharactersInPromptsAreRefused)
{
    opened o;
    // The literals are split because a hex escape takes every hex digit that follows: written in
    // one piece, the B would become part of the escape.
    for (const char *t : {"A\x02" "B", "A\x03" "B"}) {
        // The refusal is the slot's own return value, not the result of a finished operation,
        // hence call_slot and not run_op.
        EXPECT_EQ(o.l.call_slot([&](QX_dev_t *d) { return d->funcs.display_string(d, t); }), QX_RESULT_INVALIDUSE);
        EXPECT_EQ(o.l.call_slot([&](QX_dev_t *d) { return d->funcs.confirm(d, t, nullptr, 0, 0); }),
                  QX_RESULT_INVALIDUSE);
    }
    // An empty confirm prompt is refused in the same way as one with control characters.
    EXPECT_EQ(o.l.call_slot([](QX_dev_t *d) { return d->funcs.confirm(d, "", nullptr, 0, 0); }), QX_RESULT_INVALIDUSE);
    // One lane served all the calls above, so this single check covers them all.
    EXPECT_TRUE(o.since().empty());
}

TEST(TcpxFlows, ConfirmKeys)
{
    struct row {
        std::vector<std::string> replies; // scripted answers of the "58" confirm requests
        QX_result_t              result;
        const char              *confirmed;
        // How many times the prompt must have been sent; 2 means the first answer was not accepted
        // as a key.
        size_t                   prompts;
    } rows[] = {
        {{"58.0F"}, QX_RESULT_SUCCESS, "yes", 1},
        {{"58.0D"}, QX_RESULT_SUCCESS, "no", 1},
        {{"58.0E"}, QX_RESULT_CORRECTION, "<none>", 1},
        {{"58.0X", "58.0F"}, QX_RESULT_SUCCESS, "yes", 2}, // an unknown key shows the prompt again
        {{"58.1"}, QX_RESULT_DEVICE_ERROR, "<none>", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.replies[0]);
        // A new lane for each row, so that a scripted answer left over from one row cannot be
        // taken by the next.
        opened o;
        // Each answer is scripted by its own call and serves one request. The order matters: in
        // the row with two, 58.0X must be used up before 58.0F can confirm.
        for (const auto &rep : r.replies)
            o.l.term->script_reply("58", {rep});
        auto a = o.l.run_op(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "OK?", nullptr, 0, 0); });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, "confirmed"), r.confirmed);
        auto   s       = o.since();
        size_t prompts = 0;
        // Prompts are told by their prefix, so the message that takes the prompt down does not
        // count as one.
        for (const auto &m : s)
            prompts += m.rfind("58.A040", 0) == 0 ? 1 : 0;
        EXPECT_EQ(prompts, r.prompts);
        if (r.result == QX_RESULT_CORRECTION) {
            EXPECT_EQ(val(a, "error"), "user wants to go back a screen");
            // The prompt is taken down again.
            EXPECT_EQ(s.back(), "50.");
        }
    }
}

TEST(TcpxFlows, Input)
{
    struct row {
        std::vector<std::string> replies; // answers of "68"
        QX_result_t              result;
        const char              *input;
        // nullptr where the operation succeeds; the error text is then not looked at.
        const char              *error;
    } rows[] = {
        {{"68.0555"}, QX_RESULT_SUCCESS, "555", nullptr},
        {{"68.0", "68.0777"}, QX_RESULT_SUCCESS, "777", nullptr}, // nothing entered: asked again
        {{"68.4"}, QX_RESULT_CANCEL, "<none>", "user input failed: user cancelled"},
        {{"68.6"}, QX_RESULT_CORRECTION, "<none>", "user input failed: user requests to go back to previous screen"},
        {{"68.1"}, QX_RESULT_GENERICFAIL, "<none>", "user input failed: invalid entry"},
        {{"68.9"}, QX_RESULT_DEVICE_ERROR, "<none>", "user input failed: unrecognized response code"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.replies[0]);
        opened o;
        for (const auto &rep : r.replies)
            o.l.term->script_reply("68", {rep});
        // Input type 3 is the one that prompts for the ZIP code, as the expected prompt below
        // shows.
        auto a = o.l.run_op(21, [](QX_dev_t *d) { return d->funcs.input(d, 3); });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, "input"), r.input);
        if (r.error != nullptr) {
            EXPECT_EQ(val(a, "error"), r.error);
        }
        auto s = o.since();
        // Fatal, since the two elements are indexed next. It is a lower bound because the row with
        // an empty first answer asks a second time and sends more.
        ASSERT_GE(s.size(), 2u);
        // The prompt is laid out in lines of 16: ENTER ZIP CODE has 14 characters and gets one
        // blank on either side, then a blank line of 16 follows, then eight zeros. The 68 request
        // must come after this message.
        EXPECT_EQ(s[0], "56.00" + std::string("ENTER ZIP CODE").insert(0, 1, ' ') + " " + std::string(16, ' ') +
                            "00000000");
        EXPECT_EQ(s[1], "68.35000");
    }
    // An input type outside the supported ones is accepted by the slot but ends with an error in
    // the answer, so it goes through run_op like the rows above.
    opened o;
    auto   a = o.l.run_op(21, [](QX_dev_t *d) { return d->funcs.input(d, 7); });
    EXPECT_EQ(a.result, QX_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(val(a, "error"), "user input flow given unsupported input type");
}

// Wraps the slot's call with a list made from the presets. The list belongs to this helper and is
// destroyed as soon as the slot returns, while the menu is answered later; whatever the operation
// needs afterwards must have been taken from the list during the call.
QX_result_t select_amount(QX_dev_t *d, uint32_t kind, std::vector<uint64_t> presets)
{
    // Without a sort flag the list keeps the order of insertion, so a menu position counts through
    // the presets as the caller wrote them.
    M_list_u64_t *l = M_list_u64_create(M_LIST_U64_NONE);
    for (auto p : presets)
        M_list_u64_insert(l, p);
    QX_result_t r = d->funcs.select_amount(d, kind, 1, 1000, l, false);
    M_list_u64_destroy(l);
    return r;
}

// Menu answers: the position from 1, with or without the item's tag.
TEST(TcpxFlows, MenuSelections)
{
    struct row {
        const char *name;
        // A bit mask with one bit for each class on offer. 0x12 offers 0x02 and 0x10, in that
        // order from the lowest bit, so position 1 is class 2 and position 2 is class 16.
        uint32_t    classes;   // card classes (tags), or 0: tip presets 5, 10, 15 (no tags)
        // Two digits of position, then the four-digit tag where the item has one. 020010 is
        // position 2 with tag 0010, read as hex, which gives 16; 02 alone picks the second tip
        // preset, 10. Position 00 and a position past the last item are both refused.
        const char *answer;
        QX_result_t result;
        const char *key;
        const char *value;
    } rows[] = {
        {"tip second", 0, "02", QX_RESULT_SUCCESS, "percent", "10"},
        {"tip zero", 0, "00", QX_RESULT_DEVICE_ERROR, "percent", "<none>"},
        {"tip beyond", 0, "04", QX_RESULT_DEVICE_ERROR, "percent", "<none>"},
        {"class with tag", 0x12, "020010", QX_RESULT_SUCCESS, "cardclass", "16"},
        {"class first", 0x12, "010002", QX_RESULT_SUCCESS, "cardclass", "2"},
        {"class zero", 0x12, "000002", QX_RESULT_DEVICE_ERROR, "cardclass", "<none>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        opened o;
        o.l.term->set_menu_answer(r.answer);
        // The two kinds of menu are different operations but share the handling of the answer, so
        // both must fail with the same error text below.
        auto a = r.classes == 0 ? o.l.run_op(23, [](QX_dev_t *d) { return select_amount(d, 1, {5, 10, 15}); })
                                : o.l.run_op(22, [&](QX_dev_t *d) { return d->funcs.cardclass(d, r.classes); });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, r.key), r.value);
        if (r.result != QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "error"), "menu selection failed - invalid selection");
        }
    }
}

TEST(TcpxFlows, MenuLayoutAndLimits)
{
    opened o;
    // Stays in force for the later menus of this test: position 1 also answers the menu of twenty
    // entries.
    o.l.term->set_menu_answer("010001");
    auto   a = o.l.run_op(22, [](QX_dev_t *d) { return d->funcs.cardclass(d, 0x3); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto s = o.since();
    ASSERT_EQ(s.size(), 1u);
    // The title is followed by four RS, then each item is its label, FS, the class bit as a
    // four-digit tag, and RS. Mask 0x3 gives CREDIT with 0001 and DEBIT with 0002.
    EXPECT_EQ(s[0], "6C.03110101PAYMENT TYPE" + RS + RS + RS + RS + "CREDIT" + FS + "0001" + RS + "DEBIT" + FS + "0002" +
                        RS);
    EXPECT_EQ(val(a, "cardclass"), "1");

    // One class: chosen without a menu.
    auto one = o.l.run_op(22, [](QX_dev_t *d) { return d->funcs.cardclass(d, 8); });
    EXPECT_EQ(val(one, "cardclass"), "8");
    // Still the one message of the first menu: the single class was answered without asking the
    // terminal.
    EXPECT_EQ(o.since().size(), 1u);

    // The two sizes on either side of the limit: 20 entries still go through, 21 are refused
    // before anything is sent.
    std::vector<uint64_t> twenty(20, 5), twentyone(21, 5);
    EXPECT_EQ(o.l.run_op(23, [&](QX_dev_t *d) { return select_amount(d, 2, twenty); }).result, QX_RESULT_SUCCESS);
    auto big = o.l.run_op(23, [&](QX_dev_t *d) { return select_amount(d, 2, twentyone); });
    EXPECT_EQ(big.result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(val(big, "error"), "Menu called with two many entries, max is 20 (given 21).");
    // The refused menu never reaches the terminal.
    size_t menus = 0;
    for (const auto &m : o.since())
        menus += m.rfind("6C.", 0) == 0 ? 1 : 0;
    // The card class menu and the one with twenty entries. The single class and the refused list
    // add none.
    EXPECT_EQ(menus, 2u);
}

TEST(TcpxFlows, SetDateAndTime)
{
    opened o;
    time_t when = 1700000000;
    auto   a    = o.l.run_op(38, [&](QX_dev_t *d) { return d->funcs.set_datetime(d, when); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    // The expected message is built from the local time of the machine the test runs on, so it
    // holds in any time zone, provided the driver converts with the same zone.
    struct tm lt {};
    localtime_r(&when, &lt);
    char want[32];
    // The leading 6T.1 passes through strftime unchanged. With the 14 digits of date and time the
    // message has 18 characters, well within the buffer.
    strftime(want, sizeof(want), "6T.1%Y%m%d%H%M%S", &lt);
    auto s = o.since();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], want);
    // A timestamp of 0 counts as not given. The operation starts and fails with an error text,
    // unlike the refusals by return value in TableChecks.
    auto bad = o.l.run_op(38, [](QX_dev_t *d) { return d->funcs.set_datetime(d, 0); });
    EXPECT_EQ(bad.result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(val(bad, "error"), "timestamp is invalid");
}

// Operations that do not fit the EMV state are refused at once.
TEST(TcpxFlows, TableChecks)
{
    opened o;
    // Sets the driver's own note that an EMV transaction is running, without running one. The
    // store belongs to the device, so it is written on the event loop and not from the test's
    // thread.
    auto   set_emv = [&](bool on) {
        stub::on_loop([&] { M_hash_multi_u64_insert_bool(o.l.dev->driver_store, QX_TCPX_KEY_EMV_ACTIVE, on); });
    };
    set_emv(false);
    // With no transaction running, the calls that carry on or cancel one have nothing to act on.
    EXPECT_EQ(o.l.call_slot([](QX_dev_t *d) { return d->funcs.payment_continue(d, 100, false); }), QX_RESULT_CANNOTRUN);
    EXPECT_EQ(o.l.call_slot([](QX_dev_t *d) { return d->funcs.payment_complete(d, "", false); }), QX_RESULT_CANNOTRUN);
    EXPECT_EQ(o.l.call_slot([](QX_dev_t *d) { return d->funcs.payment_start_cancel(d); }), QX_RESULT_CANNOTRUN);
    // A separate PIN request is refused as not supported, which is another result than the
    // refusals caused by the EMV state.
    EXPECT_EQ(o.l.call_slot([](QX_dev_t *d) { return d->funcs.pin(d, "4111111111111111", 1); }),
              QX_RESULT_FUNCNOTSUPPORTED);
    set_emv(true);
    // The reverse case: while a transaction is running, operations that would start something else
    // on the terminal are refused.
    EXPECT_EQ(o.l.call_slot([](QX_dev_t *d) { return d->funcs.keyed(d, 1, 100, 0); }), QX_RESULT_CANNOTRUN);
    EXPECT_EQ(o.l.call_slot([](QX_dev_t *d) { return d->funcs.set_datetime(d, 1700000000); }), QX_RESULT_CANNOTRUN);
    EXPECT_EQ(o.l.call_slot([](QX_dev_t *d) { return select_amount(d, 1, {5}); }), QX_RESULT_CANNOTRUN);
    // The flag is cleared before the lane is torn down, as no transaction was ever started on the
    // terminal.
    set_emv(false);
    EXPECT_TRUE(o.since().empty());
}

// The kernel's final tags at session close reach the result; card data in
// them never reaches the log (byte dumps and tag lines).
TEST(TcpxFlows, CloseKeepsFinalTagsAndMasksCardData)
{
    opened      o;
    // The length is given because the number holds a zero byte in seventh place; without it the
    // string would end there.
    std::string pan("\x47\x61\x73\x90\x01\x01\x00\x10", 8);
    std::string tlv  = sim::tcpx::vega_tlv(0x5A, pan) +
                      sim::tcpx::vega_tlv(0x57, sim::tcpx::unhex("4761739001010010D25122011234567890")) +
                      sim::tcpx::vega_tlv(0x5F20, "CARDHOLDER/TEST") + sim::tcpx::vega_tlv(0x9F26, "\x11\x22\x33\x44\x55\x66\x77\x88") +
                      sim::tcpx::vega_tlv(0x5F24, "\x29\x02");
    o.l.term->set_close_tags(tlv);
    // Driver and terminal must agree that a transaction is open: this flag is the driver's side,
    // the open session set next is the terminal's.
    stub::on_loop([&] { M_hash_multi_u64_insert_bool(o.l.dev->driver_store, QX_TCPX_KEY_EMV_ACTIVE, true); });
    // A session is open on the terminal: the close ends it.
    o.l.term->set_session_open(true);
    auto a = o.l.close();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    std::string log = o.l.log();
    // The tag and its length stay readable and the value is starred digit by digit: 8 bytes give
    // 16 stars. The cryptogram in 9F26 is not card data and is logged in full.
    EXPECT_NE(log.find("close session - tag: 5A08****************"), std::string::npos) << log;
    EXPECT_NE(log.find("close session - tag: 9F26081122334455667788"), std::string::npos);
    EXPECT_NE(log.find("close session - tag: 5F2403******"), std::string::npos); // the expiry too
    EXPECT_EQ(log.find("290228"), std::string::npos);
    // Each value is looked for in the forms it could take in a log: as plain digits or text, and
    // as spaced hex from a byte dump. 43 41 52 44 is the start of CARDHOLDER in hex.
    for (const char *secret : {"4761739001010010", "47 61 73 90", "CARDHOLDER", "43 41 52 44"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // Proves that the dump of the received bytes was written at all; without it, the missing card
    // data above would show nothing.
    EXPECT_NE(log.find("READ (CONVERTED FROM P1.6):"), std::string::npos);
}


TEST(TcpxFlows, DisplayImage)
{
    struct row {
        int         image;     // -1: none given
        const char *reply;     // scripted "6U" answer, or nullptr for the terminal's own
        QX_result_t result;
        const char *error;
        // True where the last message must be a text display with WELCOME in it; for the other
        // rows such a message must not come last.
        bool        idle_text; // the idle message follows
    } rows[] = {
        {0, nullptr, QX_RESULT_SUCCESS, nullptr, false},
        {7, nullptr, QX_RESULT_SUCCESS, nullptr, true}, // bitmap07 missing: skipped, idle text shown
        {1, "6U.9", QX_RESULT_DEVICE_ERROR, "image display failed for file 'bitmap01.bmp'", false},
        {-1, nullptr, QX_RESULT_INVALIDUSE, "no bitmap id was given", false},
        {256, nullptr, QX_RESULT_INVALIDUSE, "invalid bitmap id (256), exceeds max value (255)", false},
    };
    // One lane serves all rows, so each row marks where its own messages begin and removes its
    // image id at the end.
    opened o;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.image);
        size_t from = o.l.term->messages().size();
        if (r.reply != nullptr)
            o.l.term->script_reply("6U", {r.reply});
        // The image flow is started by hand: the operation's state machine is replaced with the
        // one under test and success is returned, so that the operation goes on with it.
        auto a = o.l.run_op(31, [&](QX_dev_t *d) {
            if (r.image >= 0)
                M_hash_multi_u64_insert_uint(d->driver_store, QX_TCPX_KEY_IMAGE, static_cast<uint64_t>(r.image));
            // The slot's machine is owned through d->sm, so the old one is destroyed before the
            // pointer is overwritten; otherwise it would leak.
            M_state_machine_destroy(d->sm);
            d->sm = QX_tcpx_flow_display_image();
            return QX_RESULT_SUCCESS;
        });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.error != nullptr) {
            EXPECT_EQ(val(a, "error"), r.error);
        }
        auto all = o.l.sent();
        std::vector<std::string> s(all.begin() + static_cast<long>(from), all.end());
        bool idle = !s.empty() && s.back().rfind("58.0040", 0) == 0 && s.back().find("WELCOME") != std::string::npos;
        EXPECT_EQ(idle, r.idle_text);
        // Without this, the row with no image given would find the id of the row before it and
        // show that picture instead of failing.
        stub::on_loop([&] { M_hash_multi_u64_remove(o.l.dev->driver_store, QX_TCPX_KEY_IMAGE, true); });
    }
}

TEST(TcpxFlows, RebootAnswer)
{
    for (const char *reply : {"ER.0", "ER.1"}) {
        SCOPED_TRACE(reply);
        opened o;
        o.l.term->script_reply("ER", {reply});
        auto a = o.l.run_op(11, [](QX_dev_t *d) { return d->funcs.reboot(d); });
        bool ok = std::string(reply) == "ER.0";
        EXPECT_EQ(a.result, ok ? QX_RESULT_SUCCESS : QX_RESULT_DEVICE_ERROR) << val(a, "error");
        auto s = o.since();
        // The notice on the display comes first and the request second, whatever the answer: a
        // refused reboot is only known after the notice was shown.
        ASSERT_EQ(s.size(), 2u);
        EXPECT_NE(s[0].find("REBOOTING"), std::string::npos);
        EXPECT_EQ(s[1], "ER.");
        if (!ok) {
            EXPECT_EQ(val(a, "error"), "reboot failed");
        }
    }
}

// Cancelling a payment start stops the kernel's transaction and closes the
// session.
TEST(TcpxFlows, PaymentStartCancelStopsTheKernel)
{
    opened o;
    o.l.term->set_session_open(true);
    stub::on_loop([&] { M_hash_multi_u64_insert_bool(o.l.dev->driver_store, QX_TCPX_KEY_EMV_ACTIVE, true); });
    // Counted before the call, so the check is on the one stop this cancel adds and not on stops
    // sent earlier, such as during the open.
    size_t stops = o.l.emv_requests(17);
    auto   a     = o.l.run_op(14, [](QX_dev_t *d) { return d->funcs.payment_start_cancel(d); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(o.l.emv_requests(17), stops + 1);
    EXPECT_FALSE(o.l.term->session_open());
    // Starts as true so that the test fails if the lookup below does not run.
    bool active = true;
    stub::on_loop([&] {
        bool v = false;
        // A missing key and a stored false both mean that no transaction is running; either is
        // accepted.
        active = M_hash_multi_u64_get_bool(o.l.dev->driver_store, QX_TCPX_KEY_EMV_ACTIVE, &v) && v;
    });
    EXPECT_FALSE(active);
}

// The contactless result: the interface mode, the cardholder verification and
// the 9F34 made for it, the track data of a magnetic-stripe tap.
TEST(TcpxFlows, ContactlessResult)
{
    struct row {
        // The tags as the kernel gives them, in hex. In FF0B the first byte 08 gives mode 1, while
        // 00 and 01 give mode 0; the second byte 02 gives cvm 1 and 00 gives 0. FF0B must have two
        // bytes, so the row with length 01 is refused.
        const char *icc;
        bool        ok;
        uint32_t    mode, cvm;
        // The value made when the kernel sent none: 000000 for cvm 0 and 1F0000 for cvm 1. A 9F34
        // already in the tags is kept, as the row with 010203 shows.
        const char *f9f34;     // expected 9F34 in the result's "icc" (or "icc_nonemv")
        // Made from tag 57 for mode 0: a semicolon goes in front, the D separator becomes an
        // equals sign, the padding F at the end is dropped and a question mark closes it. nullptr
        // means that no track data may be in the result.
        const char *track;
        const char *error;
    } rows[] = {
        {"4F07A0000000031010FF0B020100FF18020000", false, 0, 0, nullptr, nullptr,
         "MSD cless result missing track2 data (tag 57 or 9F6B)"},
        {"4F07A0000000031010FF0B020800FF18020000", true, 1, 0, "9F3403000000", nullptr, nullptr},
        {"4F07A0000000031010FF0B020002FF18020000", false, 0, 1, "9F34031F0000", nullptr,
         "MSD cless result missing track2 data (tag 57 or 9F6B)"},
        {"4F07A0000000031010FF0B020802FF180200009F3403010203", true, 1, 1, "9F3403010203", nullptr, nullptr},
        {"4F07A0000000031010FF0B020002FF1802000057114761739001010010D2512201123456789F", true, 0, 1,
         "9F34031F0000", ";4761739001010010=2512201123456789?", nullptr},
        {"4F07A0000000031010FF0B01A0FF18020000", false, 0, 0, nullptr, nullptr,
         "contactless result tags (FF0B/FF18) missing or invalid length"},
    };
    opened o;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.icc);
        bool        ok = false;
        // Start values that no row expects, so an output that was left unwritten shows up as a
        // mismatch.
        uint32_t    mode = 9, cvm = 99;
        std::string icc, nonemv, track, err;
        stub::on_loop([&] {
            QX_dev_t *d = o.l.dev;
            M_hash_dict_destroy(d->result_dict);
            d->result_dict = M_hash_dict_create(8, 75, 0);
            M_hash_dict_insert(d->result_dict, "icc", r.icc);
            ok          = QX_tcpx_cless_process(d, &mode, &cvm);
            // Copies each value into a string, because the dictionary is destroyed before the
            // checks run on the test's thread.
            auto get    = [&](const char *k) {
                const char *v = M_hash_dict_get_direct(d->result_dict, k);
                return std::string(v != nullptr ? v : "");
            };
            icc    = get("icc");
            nonemv = get("icc_nonemv");
            track  = get("trackdata");
            err    = get("error");
            M_hash_dict_destroy(d->result_dict);
            // Cleared because the dictionary was just destroyed; the device must not keep a
            // pointer to it.
            d->result_dict = nullptr;
        });
        EXPECT_EQ(ok, r.ok) << err;
        if (r.error != nullptr) {
            EXPECT_EQ(err, r.error);
            // After a failure the mode, the verification and the 9F34 are not checked, so the
            // values given for them in failing rows have no effect.
            continue;
        }
        EXPECT_EQ(mode, r.mode);
        EXPECT_EQ(cvm, r.cvm);
        // Mode 1 leaves the tags in icc; for mode 0, the magnetic-stripe kind, they are expected
        // under icc_nonemv.
        std::string where = r.mode == 1 ? icc : nonemv;
        EXPECT_NE(where.find(r.f9f34), std::string::npos) << where;
        EXPECT_EQ(track, r.track != nullptr ? r.track : "");
    }
}


// Gives the buffer's content as upper-case hex. It only peeks, so the buffer keeps its data and
// the caller still has to empty or free it.
std::string hexof(M_buf_t *b)
{
    std::string out;
    static const char d[] = "0123456789ABCDEF";
    for (size_t i = 0; i < M_buf_len(b); i++) {
        // Unsigned, so that a byte of 0x80 or more gives a digit index from 0 to 15 and not a
        // negative one.
        auto c = static_cast<unsigned char>(M_buf_peek(b)[i]);
        out += d[c >> 4];
        out += d[c & 0x0F];
    }
    return out;
}

// EMV fields of the load data as kernel values, and the kernel blocks of the
// contactless configuration.
TEST(TcpxFlows, ContactlessConfiguration)
{
    opened      o;
    const char *visa = "A0000000031010";
    const char *mc   = "A0000000041010";
    stub::on_loop([&] {
        QX_load_t *ld = QX_load_create();
        // The last argument tells the side a value is stored for: 1 for contactless, 0 for
        // contact. The first two rows below rely on it, as the same field yields 100.00 on one
        // side and the default on the other.
        QX_load_set_emvfield(ld, visa, 6, "100.00", 1);
        QX_load_set_emvfield(ld, visa, 9, "E0B8C8", 1);
        QX_load_set_emvfield(ld, mc, 6, "100.00", 1);
        QX_load_set_emvfield(ld, mc, 4, "00", 1);
        QX_load_set_emvfield(ld, visa, 19, "true", 0);
        QX_load_set_emvfield(ld, visa, 11, "ABC", 0);
        // The device owns its load data: the old one is destroyed before the new one takes its
        // place, and this test does not free the new one.
        QX_load_destroy(o.l.dev->load);
        o.l.dev->load = ld;
    });
    struct row {
        const char *aid;
        uint64_t    field;
        // Used when the load data has no value for this application, field and side. Field 7 of
        // Mastercard is not set above, so 50.00 applies: 5000 cents less 1 is 4999.
        const char *dflt;
        // Number of bytes to write, or 0 for the field's own width. A shorter value is filled with
        // zeros on the left, a longer one is cut on the right: FC500C8800 at width 3 becomes
        // FC500C.
        size_t      width;
        bool        cless, bcd;
        const char *want;
    } rows[] = {
        {visa, 6, "0.00", 0, true, false, "00002711"},      // 100.00 in cents, +1
        {visa, 6, "0.00", 0, false, false, "00000001"},     // contact side: the default 0.00, +1
        {mc, 7, "50.00", 0, true, true, "000000004999"},    // Mastercard BCD no-CVM limit, -1
        {mc, 6, "0.00", 0, true, true, "000000010000"},     // exponent 00 counts as 2
        {visa, 5, "12.34", 0, true, true, "000000001234"},
        {visa, 23, "1.00", 0, true, false, "000000000100"}, // field 23 always BCD
        {visa, 19, "", 0, false, false, "01"},
        {visa, 11, "", 4, false, false, "00000ABC"},        // odd hex gets a leading 0, right-aligned
        {visa, 16, "FC500C8800", 3, false, false, "FC500C"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.field) + (r.cless ? " cless" : " contact"));
        std::string got;
        stub::on_loop([&] {
            M_buf_t *b = M_buf_create();
            QX_tcpx_write_field_ex(b, o.l.dev, r.aid, r.field, r.dflt, r.width, r.cless, r.bcd);
            got = hexof(b);
            M_buf_cancel(b);
        });
        EXPECT_EQ(got, r.want);
    }
    std::string term, vblk, start;
    stub::on_loop([&] {
        M_buf_t *b = M_buf_create();
        QX_tcpx_cless_write_terminal_tags(b, o.l.dev);
        term = hexof(b);
        // The same buffer serves all three blocks and must be emptied in between, since the checks
        // below take offsets from the start of a block.
        M_buf_truncate(b, 0);
        QX_tcpx_cless_write_aid_tags(b, o.l.dev, visa);
        vblk = hexof(b);
        M_buf_truncate(b, 0);
        QX_tcpx_cless_write_aid_start_tags(b, o.l.dev);
        start = hexof(b);
        M_buf_cancel(b);
    });
    // FF09 { FF0A: Visa and Mastercard contactless, FF17, FF10, FF0E, ... }
    EXPECT_EQ(term.substr(0, 8), "FF09" + std::string(term.substr(4, 4)));
    // Skips the first 8 digits, the outer tag and its two-byte length. The tags inside have
    // two-byte lengths as well: FF0A, 0002, 9C0D. The last FF is the start of the tag that
    // follows.
    EXPECT_EQ(term.substr(8, 36), "FF0A00029C0DFF1700020000FF100001" "00FF");
    EXPECT_NE(term.find("9F35000122"), std::string::npos);
    EXPECT_NE(term.find("9F400005F000F0A001"), std::string::npos);
    // The same amount as in the first row above: 100.00 is 10000 cents, plus 1 is 10001, or 2711
    // in hex.
    EXPECT_NE(vblk.find("DF66000400002711"), std::string::npos) << vblk;
    EXPECT_NE(vblk.find("DF67000400000000"), std::string::npos);
    EXPECT_NE(vblk.find("9F66000430A04000"), std::string::npos);
    // The outer length 0013 is 19 bytes: 9F06 takes 2 for the tag, 2 for the length and 7 for the
    // value, and 9F66 takes 2, 2 and 4.
    EXPECT_NE(start.find("FF090013" "9F060007A0000000031010" "9F66000430A04000"), std::string::npos) << start;
}

} // namespace
