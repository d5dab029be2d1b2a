// TCPX card entry against the simulated terminal: the readers armed for the
// allowed interfaces, the card prompt, swipes (track text, fallback), keyed
// entry, online PIN (account field checked by the terminal) and removal.
#include "devices/drivers/support_tcpx_lane.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::tcpx_profile;
using tcpxlane::lane;
using tcpxlane::recorder;
using tcpxlane::until;
using tcpxlane::val;

struct opened {
    lane   l;
    size_t base = 0;
    explicit opened(tcpx_profile p = {}) : l(std::move(p))
    {
        auto a = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        base = l.term->messages().size();
    }
    std::vector<std::string> since()
    {
        auto all = l.sent();
        return std::vector<std::string>(all.begin() + static_cast<long>(base), all.end());
    }
    size_t index_of(const std::string &prefix)
    {
        auto s = since();
        for (size_t i = 0; i < s.size(); i++)
            if (s[i].rfind(prefix, 0) == 0)
                return i;
        return s.size();
    }
    bool has(const std::string &prefix)
    {
        for (const auto &m : since())
            if (m.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    void start(recorder &r, uint32_t ifaces, uint32_t trantype = 1, uint64_t amount = 1234)
    {
        l.run_op_async(13, [=](QX_dev_t *d) { return d->funcs.payment_start(d, trantype, amount, false, ifaces, -1); },
                       r);
    }
};

const std::string F0_SWIPE  = "F0.000404000003";
const std::string F0_INSERT = "F0.000407000007";
const std::string F0_HYBRID = "F0.000405000003";

std::string prompt_text(const std::string &msg)
{
    std::string t;
    for (char c : msg.substr(7))
        if (c != ' ')
            t += c;
    return t;
}

// Interfaces 7 on a terminal with contactless: the tap is armed first, then
// the swipe and insert waits (each after the previous ACK), then the prompt.
// A swipe ends the entry and every other wait is cancelled.
TEST(TcpxCard, AllInterfacesThenSwipe)
{
    opened   o;
    size_t   stops = o.l.emv_requests(17);
    recorder r;
    o.start(r, 7);
    ASSERT_TRUE(until([&] { return o.has("58.A040"); }));
    auto   s      = o.since();
    size_t tap    = s.size();
    for (size_t i = 0; i < s.size(); i++)
        if (s[i].rfind("F1.", 0) == 0 && o.l.emv_requests(25) != 0 && tap == s.size())
            tap = i;
    size_t swipe  = o.index_of(F0_SWIPE);
    size_t insert = o.index_of(F0_INSERT);
    size_t prompt = o.index_of("58.A040");
    EXPECT_EQ(o.l.emv_requests(25), 1u);
    EXPECT_LT(tap, swipe);
    EXPECT_LT(swipe, insert);
    EXPECT_LT(insert, prompt);
    EXPECT_NE(prompt_text(s[prompt]).find("$12.34"), std::string::npos) << s[prompt];
    EXPECT_NE(prompt_text(s[prompt]).find("INSERTSWIPEORTAP"), std::string::npos) << s[prompt];

    o.l.term->present_swipe("4111", "", 0);
    auto a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "trackdata"), ";4111?");
    EXPECT_EQ(val(a, "icc"), "<none>");
    // The prompt, the insert wait and the tap are taken down again.
    EXPECT_TRUE(o.has("50."));
    EXPECT_TRUE(o.has("F0.000407000012"));
    EXPECT_EQ(o.l.emv_requests(17), stops + 1);
    EXPECT_FALSE(o.l.term->session_open());
}

// The iUP250 hybrid reader: with interfaces 3 no separate swipe wait, the
// prompt asks for the card to be inserted; a swiped chip card (service code
// 2xx) reports the fallback reason.
TEST(TcpxCard, HybridReader)
{
    tcpx_profile p;
    p.model = "iUP250";
    opened   o(p);
    recorder r;
    o.start(r, 3);
    ASSERT_TRUE(until([&] { return o.has("58.A040"); }));
    EXPECT_FALSE(o.has(F0_SWIPE));
    EXPECT_FALSE(o.has(F0_INSERT));
    EXPECT_TRUE(o.has(F0_HYBRID));
    EXPECT_LT(o.index_of("F0.004405000010"), o.index_of(F0_HYBRID)); // remove-card screen set first
    EXPECT_NE(prompt_text(o.since()[o.index_of("58.A040")]).find("INSERTCARD"), std::string::npos);
    o.l.term->present_swipe("4111111111111111=25122011234", "");
    auto a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "trackdata"), ";4111111111111111=25122011234?");
    EXPECT_EQ(val(a, "emv_fallback"), "chipmalfunction");
}

TEST(TcpxCard, PromptKeys)
{
    opened   o;
    recorder r;
    o.start(r, 1);
    ASSERT_TRUE(until([&] { return o.has("58.A040"); }));
    // Any key but D/E shows the prompt again.
    o.l.term->peer().write_frame("58.0A");
    ASSERT_TRUE(until([&] {
        size_t n = 0;
        for (const auto &m : o.since())
            n += m.rfind("58.A040", 0) == 0 ? 1 : 0;
        return n == 2;
    }));
    o.l.term->peer().write_frame("58.0E");
    auto a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_CANCEL);
    EXPECT_EQ(val(a, "error"), "Canceled");
    EXPECT_TRUE(o.has("50."));
}

TEST(TcpxCard, SwipeData)
{
    opened o;
    auto   bytes = [](std::initializer_list<int> v) {
        std::string s;
        for (int c : v)
            s += static_cast<char>(c);
        return s;
    };
    struct row {
        std::string data;
        int         status;
        QX_result_t result;
        const char *track;
        const char *error;
    } rows[] = {
        {bytes({4, 4, 1, 1, 1}), 0, QX_RESULT_SUCCESS, ";4111?", nullptr},
        // Track 1 "B4" with status 0 goes first; with status 1 only track 2.
        {bytes({2, 4, 1, 0, 2, 0x22, 0x14}), 0, QX_RESULT_SUCCESS, "%B4?;41?", nullptr},
        {bytes({2, 4, 1, 1, 2, 0x22, 0x14}), 0, QX_RESULT_SUCCESS, ";41?", nullptr},
        {bytes({1, 4, 0}), 0, QX_RESULT_DEVICE_ERROR, nullptr, "payment start failed: invalid swipe response"},
        {bytes({9, 4, 1, 1}), 0, QX_RESULT_DEVICE_ERROR, nullptr,
         "payment start failed: track2 data truncated in swipe response"},
        {bytes({1, 4, 0, 9, 0x22}), 0, QX_RESULT_DEVICE_ERROR, nullptr,
         "payment start failed: track1 data truncated in swipe response"},
        {"", 2, QX_RESULT_BADREAD, nullptr, "swipe failed: LRC error"},
        {"", 250, QX_RESULT_BADREAD, nullptr, "swipe failed: no MSR reader on device"},
        {"", 9, QX_RESULT_BADREAD, nullptr, "swipe failed with unrecognized status code (0x09)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(sim::tcpx::hex(r.data) + " " + std::to_string(r.status));
        QX_result_t res = QX_RESULT_NONE;
        std::string track = "<none>", error;
        stub::on_loop([&] {
            M_hash_dict_destroy(o.l.dev->result_dict);
            o.l.dev->result_dict = nullptr;
            o.l.dev->result      = QX_RESULT_SUCCESS;
            QX_tcpx_parse_msr(o.l.dev, reinterpret_cast<const unsigned char *>(r.data.data()), r.data.size(),
                              static_cast<unsigned char>(r.status));
            res = static_cast<QX_result_t>(o.l.dev->result);
            if (o.l.dev->result_dict != nullptr) {
                const char *t = M_hash_dict_get_direct(o.l.dev->result_dict, "trackdata");
                const char *e = M_hash_dict_get_direct(o.l.dev->result_dict, "error");
                track         = t != nullptr ? t : "<none>";
                error         = e != nullptr ? e : "";
            }
        });
        EXPECT_EQ(res, r.result);
        EXPECT_EQ(track, r.track != nullptr ? r.track : "<none>");
        if (r.error != nullptr) {
            EXPECT_EQ(error, r.error);
        }
    }
}

TEST(TcpxCard, KeyedEntry)
{
    struct row {
        const char *status;
        uint32_t    flags;
        QX_result_t result;
        const char *error;
    } rows[] = {
        {"0", 0, QX_RESULT_SUCCESS, nullptr},
        {"0", 2, QX_RESULT_SUCCESS, nullptr},
        {"4", 0, QX_RESULT_CANCEL, "keyed entry failed: user cancelled"},
        {"6", 0, QX_RESULT_CORRECTION, "keyed entry failed: user requests to go back to previous screen"},
        {"2", 0, QX_RESULT_DEVICE_ERROR, "keyed entry failed: encryption key not loaded"},
        {"X", 0, QX_RESULT_DEVICE_ERROR, "keyed entry failed: unrecognized response code"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.status) + " " + std::to_string(r.flags));
        opened o;
        o.l.term->set_keyed(r.status, "1229", "4761739001010010");
        auto a = o.l.run_op(18, [&](QX_dev_t *d) { return d->funcs.keyed(d, 1, 100, r.flags); });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        auto s = o.since();
        ASSERT_FALSE(s.empty());
        std::string want = "6K.5 ENTER ACCOUNT  NUMBER     3D ENTER EXPIRATION DATE   3E";
        auto        squash = [](std::string t) {
            std::string out;
            for (size_t i = 0; i < t.size(); i++)
                if (!(t[i] == ' ' && i + 1 < t.size() && t[i + 1] == ' '))
                    out += t[i];
            return out;
        };
        EXPECT_EQ(s[0].rfind("6K.5", 0), 0u);
        EXPECT_EQ(s[0].find("3C") != std::string::npos, r.flags == 2) << s[0];
        EXPECT_NE(squash(s[0]).find("ENTER EXPIRATION"), std::string::npos) << want;
        if (r.result == QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "expdate"), "1229");
            EXPECT_EQ(val(a, "account"), "4761739001010010");
        } else {
            EXPECT_EQ(val(a, "error"), r.error);
            EXPECT_EQ(s.back(), "50."); // the prompt is taken down
        }
    }
}

// ISO 9564 format 0: the PIN block binds the rightmost 12 account digits
// without the check digit; the terminal compares them with the card's.
TEST(TcpxCard, PinAccountField)
{
    struct row {
        const char *account;
        const char *field;
    } rows[] = {
        {"4761739001010010", "173900101001"},
        {"4111111111111111", "111111111111"},
        {"123456789012", "012345678901"}, // short: "0" on the left first
        {"5", "000000000000"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.account);
        char out[13];
        QX_tcpx_pin_account_field(r.account, out);
        EXPECT_EQ(std::string(out), r.field);
        // The oracle: ISO 9564 format 0, the rightmost 12 digits without the
        // check digit.
        std::string acct(r.account);
        std::string body = acct.substr(0, acct.size() - 1);
        body.insert(0, body.size() < 12 ? 12 - body.size() : 0, '0');
        EXPECT_EQ(std::string(out), body.substr(body.size() - 12));
    }
}

TEST(TcpxCard, PinEntry)
{
    struct row {
        char        status;
        QX_result_t result;
        const char *error;
    } rows[] = {
        {'0', QX_RESULT_SUCCESS, nullptr},
        {'6', QX_RESULT_BADPIN, "incomplete pin entry"},
        {'4', QX_RESULT_CORRECTION, "user wants to go back to previous screen"},
        {'3', QX_RESULT_CANCEL, "canceled"},
        {'5', QX_RESULT_TIMEOUT, "timeout"},
        {'Q', QX_RESULT_DEVICE_ERROR, "pin entry failed with unknown status code 'Q'"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.status);
        opened o;
        o.l.term->set_card_pan("4761739001010010");
        o.l.term->set_pin_status(r.status);
        auto a = o.l.run_op(19, [](QX_dev_t *d) { return d->funcs.pin(d, "4761739001010010", 2); });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_TRUE(o.l.term->pin_account_ok()) << o.l.term->pin_account_field();
        auto s = o.since();
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s[0].substr(0, 47), "69.0400000173900101001S0000000000000000PIN=11FF");
        if (r.result == QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "pin"), "0123456789ABCDEF");
            EXPECT_EQ(s.size(), 1u);
        } else {
            EXPECT_EQ(val(a, "error"), r.error);
            // The terminal may not have read the clean-up's reset yet.
            EXPECT_TRUE(until(
                [&] {
                    auto t = o.since();
                    return !t.empty() && t.back() == "72.";
                },
                5000))
                << testing::PrintToString(o.since());
        }
        std::string log = o.l.log();
        EXPECT_EQ(log.find("4761739001010010"), std::string::npos);
        EXPECT_EQ(log.find("0123456789ABCDEF"), std::string::npos);
    }
}

// A card left in gets the prompt after 400 ms, then a beep every 1250 ms;
// taking it out ends the wait. Without a card nothing is shown.
TEST(TcpxCard, Removal)
{
    {
        opened o;
        auto   a = o.l.run_op(42, [](QX_dev_t *d) { return d->funcs.remove_card(d); });
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(o.since(), (std::vector<std::string>{"F0.000407000012", "F0.00040700000C"}));
    }
    opened o;
    o.l.term->set_card_in(true);
    o.base = o.l.term->messages().size();
    recorder r;
    o.l.run_op_async(42, [](QX_dev_t *d) { return d->funcs.remove_card(d); }, r);
    ASSERT_TRUE(until([&] { return o.has("5C."); }, 5000)) << testing::PrintToString(o.since()) << o.l.log();
    EXPECT_LT(o.index_of("58.0040"), o.index_of("5C."));
    EXPECT_NE(prompt_text(o.since()[o.index_of("58.0040")]).find("PLEASEREMOVECARD"), std::string::npos);
    o.l.term->remove_card();
    auto a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
}

} // namespace

namespace {

// The link ACK of the card prompt is lost on the line, and another frame
// comes before anything else (a late repeat of a kernel ACK, which the
// driver drops): the prompt, still unacknowledged, is written again after
// the ACK wait (2 s, test clock), and the sale takes the card. Through the
// exported call.
TEST(TcpxCard, PromptWhoseAckWasLostIsResent)
{
    opened o;
    o.l.term->peer().lose_ack_of("58.A040");
    tcpxlane::testclock clock;
    recorder            r;
    ASSERT_EQ(QX_dev_payment_start(o.l.dev, 1, 1234, false, 1, -1, recorder::cb, nullptr, nullptr, &r),
              QX_RESULT_SUCCESS);
    ASSERT_TRUE(until([&] { return o.has("58.A040"); }));
    auto prompts = [&] {
        size_t n = 0;
        for (const auto &m : o.since())
            n += m.rfind("58.A040", 0) == 0 ? 1 : 0;
        return n;
    };
    const int prev = (o.l.priv().seq.in_seq_id + 255) & 0xFF;
    o.l.term->peer().write_frame("F1." + sim::tcpx::p16_encode(sim::tcpx::vega_ack(prev)));
    ASSERT_TRUE(until([&] { return o.l.log().find("Received DUPLICATE EMV ACK") != std::string::npos; }));
    for (int i = 0; i < 40 && prompts() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        M_event_testclock_advance(100);
    }
    EXPECT_EQ(prompts(), 2u) << "the prompt was not sent again";
    o.l.term->present_swipe("4111", "", 0);
    auto a = lane::wait(r, 5000);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "trackdata"), ";4111?");
}

// A removal whose card came out while the prompt was up, then the next
// removal: the reader's "card out" answer to the new cancel reads like the
// last answer taken, and is taken all the same (a new command starts the
// repeat filter again). Through the exported call.
TEST(TcpxCard, NextRemovalTakesTheReadersFreshAnswer)
{
    opened o;
    o.l.term->set_card_in(true);
    recorder r1;
    ASSERT_EQ(QX_dev_remove_card(o.l.dev, recorder::cb, &r1), QX_RESULT_SUCCESS);
    ASSERT_TRUE(until([&] { return o.has("58.0040"); }, 5000)) << testing::PrintToString(o.since());
    o.l.term->remove_card();
    auto a = lane::wait(r1);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");

    o.base = o.l.term->messages().size();
    recorder r2;
    ASSERT_EQ(QX_dev_remove_card(o.l.dev, recorder::cb, &r2), QX_RESULT_SUCCESS);
    auto b = lane::wait(r2, 5000);
    EXPECT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error") << o.l.log();
    EXPECT_EQ(o.since(), (std::vector<std::string>{"F0.000407000012", "F0.00040700000C"}));
}

} // namespace
