// TCPX EMV transaction against the simulated terminal's kernel: a chip sale
// with online PIN (start, continue, complete), the host's response-code
// table (DF16), declines, the refund's tap request, re-initialisation and the
// application menu.
#include "devices/drivers/support_tcpx_lane.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::tcpx_profile;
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

std::string card_tags()
{
    return vega_tlv(0x5A, unhex(PAN)) + vega_tlv(0x57, unhex(TRACK)) + vega_tlv(0x4F, unhex("A0000000031010")) +
           vega_tlv(0x82, unhex("3C00")) + vega_tlv(0x9F36, unhex("0012"));
}

struct opened {
    lane   l;
    size_t base = 0;
    explicit opened(tcpx_profile p = {}) : l(std::move(p))
    {
        auto a = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        base = l.term->messages().size();
    }
    // The cardholder takes the card before the handle is closed.
    ~opened() { l.term->set_card_in(false); }
    opened(const opened &)            = delete;
    opened &operator=(const opened &) = delete;
    std::vector<std::string> since()
    {
        auto all = l.sent();
        return std::vector<std::string>(all.begin() + static_cast<long>(base), all.end());
    }
    bool has(const std::string &prefix)
    {
        for (const auto &m : since())
            if (m.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    // The data of the host's last kernel message of a service code.
    std::string kernel_data(int scode)
    {
        std::string d = "<none>";
        for (const auto &m : l.term->kernel_in())
            if (m.type == 4 && m.scode == scode)
                d = m.data;
        return d;
    }
    int kernel_rcode(int scode)
    {
        int r = -1;
        for (const auto &m : l.term->kernel_in())
            if (m.type == 4 && m.scode == scode)
                r = m.rcode;
        return r;
    }
    // Payment start with a chip card inserted.
    tcpxlane::answer insert_card(uint32_t trantype = 1, uint64_t amount = 1234)
    {
        recorder r;
        l.run_op_async(13, [=](QX_dev_t *d) { return d->funcs.payment_start(d, trantype, amount, false, 2, -1); },
                       r);
        EXPECT_TRUE(until([&] { return has("58.A040"); }));
        l.term->present_insert('0');
        // A start that fails asks for the card to be taken out.
        EXPECT_TRUE(until([&] { return !r.copy().empty() || has("F0.00040700000C"); }, 10000));
        if (r.copy().empty())
            l.term->remove_card();
        return lane::wait(r);
    }
};

TEST(TcpxEmv, ChipSaleWithOnlinePin)
{
    opened o;
    auto  &t = *o.l.term;
    t.set_card_pan(PAN);
    t.script_kernel(2, {{3, 255, entry("VISA CREDIT\nA0000000031010")}});
    t.script_kernel(3, {{18, 3, card_tags()}});
    t.script_kernel(18, {{8, 255, ""}});
    t.script_kernel(8, {{14, 255, vega_tlv(0x9F26, unhex("1122334455667788")) + vega_tlv(0x9F27, "\x80")}});
    t.script_kernel(14, {{17, 2, vega_tlv(0x9F27, "\x40") + vega_tlv(0x8A, "00")}});

    auto start = o.insert_card();
    ASSERT_EQ(start.result, QX_RESULT_SUCCESS) << val(start, "error");
    EXPECT_EQ(val(start, "needcontinue"), "yes");
    EXPECT_NE(val(start, "icc").find("5A08" + PAN), std::string::npos);
    EXPECT_EQ(o.kernel_data(2), std::string("\x00\x05", 2));
    // One application: chosen without a menu, the entry handed back whole.
    EXPECT_EQ(o.kernel_data(3), "VISA CREDIT\nA0000000031010");
    EXPECT_FALSE(o.has("6C."));

    auto cont = o.l.run_op(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1234, false); });
    ASSERT_EQ(cont.result, QX_RESULT_SUCCESS) << val(cont, "error");
    EXPECT_EQ(val(cont, "goonline"), "yes");
    EXPECT_EQ(val(cont, "needcomplete"), "yes");
    EXPECT_NE(val(cont, "icc").find("9F26081122334455667788"), std::string::npos);
    EXPECT_EQ(o.kernel_rcode(18), 1);
    EXPECT_EQ(o.kernel_rcode(8), 1);
    // The PIN block is bound to the card's account digits.
    EXPECT_TRUE(t.pin_account_ok()) << t.pin_account_field();

    auto comp = o.l.run_op(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
    ASSERT_EQ(comp.result, QX_RESULT_SUCCESS) << val(comp, "error");
    EXPECT_EQ(o.kernel_rcode(14), 1);
    EXPECT_EQ(o.kernel_data(14), vega_tlv(0x8A, "00") + vega_tlv(0xDF16, "Y1Z1Y2Z2Y3Z300050104"));
    EXPECT_NE(val(comp, "icc").find("9F270140"), std::string::npos);

    // Card data never reaches the log: tag lines are masked.
    std::string log = o.l.log();
    EXPECT_NE(log.find("emv start - tag: 5A08****************"), std::string::npos);
    for (const std::string &secret : {PAN, std::string("D2512201"), std::string("0123456789ABCDEF")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(TcpxEmv, ResponseCodeTable)
{
    struct row {
        const char *host;
        const char *codes; // approval, decline, referral, "04"; nullptr: no DF16
    } rows[] = {
        {"8A023130", "10050104"}, {"8A023531", "00510104"}, {"8A023032", "00050204"}, {"8A023030", "00050104"},
        {"8A023131", "11050104"}, {"8A023031", "00050104"}, {"8A025931", "00050104"}, {"8A025A33", "00050104"},
        {"8A03303030", nullptr},  {"9F2701", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.host);
        char out[64];
        bool ok = QX_tcpx_df16(r.host, out, sizeof(out));
        EXPECT_EQ(ok, r.codes != nullptr);
        if (r.codes == nullptr)
            continue;
        EXPECT_EQ(std::string(out), "DF161459315A3159325A3259335A33" + sim::tcpx::hex(r.codes));
    }
}

// Completion: the host unreachable answers GO ONLINE with 162 and no data; a
// decline still merges the card's final tags, then fails.
TEST(TcpxEmv, CompletionOutcomes)
{
    struct row {
        bool        offline;
        int         stop;
        QX_result_t result;
        const char *error;
    } rows[] = {
        {true, 2, QX_RESULT_SUCCESS, nullptr},
        {false, 3, QX_RESULT_CARDDECLINE, "card declined"},
        {false, 159, QX_RESULT_CARDREMOVED, "chip card removed prematurely"},
        {false, 99, QX_RESULT_DEVICE_ERROR, "EMV complete exited early (rcode 0x63)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.stop);
        opened o;
        auto  &t = *o.l.term;
        t.script_kernel(2, {{18, 3, card_tags()}});
        t.script_kernel(18, {{14, 255, ""}});
        t.script_kernel(14, {{17, r.stop, vega_tlv(0x9F27, std::string(1, '\0'))}});
        ASSERT_EQ(o.insert_card().result, QX_RESULT_SUCCESS);
        ASSERT_EQ(o.l.run_op(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1234, false); }).result,
                  QX_RESULT_SUCCESS);
        recorder rec;
        o.l.run_op_async(16, [&](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023531", r.offline); }, rec);
        if (r.result != QX_RESULT_SUCCESS) {
            // A failed completion asks for the card to be taken out.
            EXPECT_TRUE(until([&] { return o.has("F0.00040700000C"); }));
            t.remove_card();
        }
        auto a = lane::wait(rec);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.error != nullptr) {
            EXPECT_EQ(val(a, "error"), r.error);
        }
        if (r.offline) {
            EXPECT_EQ(o.kernel_rcode(14), 162);
            EXPECT_EQ(o.kernel_data(14), "");
        } else {
            EXPECT_EQ(o.kernel_data(14), vega_tlv(0x8A, "51") + vega_tlv(0xDF16, "Y1Z1Y2Z2Y3Z300510104"));
        }
        if (r.stop == 3) {
            EXPECT_NE(val(a, "icc").find("9F270100"), std::string::npos);
        }
    }
}

// A refund arms the tap with FF21 and FF04 = 03; a chip refund starts the
// kernel with 03 05.
TEST(TcpxEmv, RefundRequests)
{
    {
        opened   o;
        recorder r;
        o.l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 2, 500, false, 4, -1); }, r);
        ASSERT_TRUE(until([&] { return o.has("58.A040"); }));
        std::string d = o.kernel_data(25);
        EXPECT_EQ(d.rfind(vega_tlv(0xFF21, unhex("012002200320042005200620")) + vega_tlv(0xFF04, "\x03") +
                              vega_tlv(0x9F02, unhex("000000000500")) + vega_tlv(0x9F03, std::string(6, '\0')),
                          0),
                  0u)
            << sim::tcpx::hex(d);
        o.l.term->peer().write_frame("58.0E");
        auto a = lane::wait(r);
        EXPECT_EQ(a.result, QX_RESULT_CANCEL);
        EXPECT_FALSE(o.l.term->session_open());
    }
    opened o;
    o.l.term->script_kernel(2, {{17, 0, ""}});
    auto a = o.insert_card(2);
    EXPECT_EQ(a.result, QX_RESULT_CANCEL) << val(a, "error");
    EXPECT_EQ(o.kernel_data(2), std::string("\x03\x05", 2));
}

// A kernel without its parameters (stop 164 at tap arming) reloads them
// from its file and is asked again; a reader that cannot be armed leaves
// swipe and insert and reports the interface.
TEST(TcpxEmv, TapArming)
{
    {
        opened o;
        o.l.term->set_cless_answers({{17, 164}});
        o.l.term->set_init_from_file(1);
        recorder r;
        o.l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 500, false, 7, -1); }, r);
        ASSERT_TRUE(until([&] { return o.has("58.A040"); }));
        EXPECT_EQ(o.l.emv_requests(25), 2u);
        EXPECT_EQ(o.kernel_rcode(0), 8);
        o.l.term->present_swipe("4111", "");
        EXPECT_EQ(lane::wait(r).result, QX_RESULT_SUCCESS);
    }
    {
        opened o;
        o.l.term->set_cless_answers({{17, 161}});
        recorder r;
        o.l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 500, false, 7, -1); }, r);
        ASSERT_TRUE(until([&] { return o.has("58.A040"); }));
        o.l.term->present_swipe("4111", "");
        auto a = lane::wait(r);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "interface_disabled"), "4");
    }
    opened o;
    o.l.term->set_cless_answers({{17, 161}});
    auto a = o.l.run_op(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 500, false, 4, -1); });
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"),
              "device claims to support contactless, but activation of contactless reader failed (rcode = 0xA1)");
}

// Labels with control bytes are shown with blanks; the kernel gets the
// chosen entry back unchanged.
TEST(TcpxEmv, ApplicationMenu)
{
    opened o;
    auto  &t = *o.l.term;
    std::string first = "VISA\x01" "CREDIT\nA0000000031010";
    t.script_kernel(2, {{3, 255, entry(first) + entry("") + entry("DEBIT\nA0000000032010")}});
    t.script_kernel(3, {{17, 0, ""}});
    t.set_menu_answer("01");
    auto a = o.insert_card();
    EXPECT_EQ(a.result, QX_RESULT_CANCEL) << val(a, "error");
    std::string menu;
    for (const auto &m : o.since())
        if (m.rfind("6C.", 0) == 0)
            menu = m;
    EXPECT_NE(menu.find("VISA CREDIT\x1e" "DEBIT\x1e"), std::string::npos) << menu;
    EXPECT_EQ(o.kernel_data(3), first);
}

} // namespace

// The kernel numbers its messages afresh in each session: a result it sends
// late for an earlier sale (amount 50.00, counter 0011) reaches this sale
// (12.34, counter 0012) as if it were its own. Each result is tied to this
// sale by its amount and, for the final one, by the counter and
// unpredictable number of this sale's GO ONLINE; another sale's is passed over.
namespace late {
const std::string AMT_MINE  = unhex("000000001234");
const std::string AMT_OTHER = unhex("000000005000");
std::string       online(const std::string &amt, const std::string &atc, const std::string &un, const std::string &ac)
{
    return vega_tlv(0x9F02, amt) + vega_tlv(0x9F36, unhex(atc)) + vega_tlv(0x9F37, unhex(un)) +
           vega_tlv(0x9F26, unhex(ac)) + vega_tlv(0x9F27, "\x80");
}
std::string final_tags(const std::string &amt, const std::string &atc, const std::string &un, char cid)
{
    return vega_tlv(0x9F02, amt) + vega_tlv(0x9F36, unhex(atc)) + vega_tlv(0x9F37, unhex(un)) +
           vega_tlv(0x9F27, std::string(1, cid));
}
const std::string MY_ONLINE    = online(AMT_MINE, "0012", "22222222", "2222222222222222");
const std::string OTHER_ONLINE = online(AMT_OTHER, "0011", "11111111", "1111111111111111");
const std::string MY_DECLINE   = final_tags(AMT_MINE, "0012", "22222222", '\0');
} // namespace late

TEST(TcpxEmv, LateResultOfAnotherSaleIsPassedOver)
{
    using namespace late;
    struct row {
        const char       *name;
        std::vector<kmsg> on_amount;   // the kernel's messages in the continue
        std::vector<kmsg> on_host;     // and after the host's answer
        QX_result_t       completion;
    } rows[] = {
        {"GO ONLINE of the other sale first", {{14, 255, OTHER_ONLINE}, {14, 255, MY_ONLINE}},
         {{17, 3, MY_DECLINE}}, QX_RESULT_CARDDECLINE},
        {"offline approval of the other sale first",
         {{17, 2, final_tags(AMT_OTHER, "0011", "11111111", '\x40')}, {14, 255, MY_ONLINE}},
         {{17, 3, MY_DECLINE}}, QX_RESULT_CARDDECLINE},
        {"approval of the other sale, same amount, other counter", {{14, 255, MY_ONLINE}},
         {{17, 2, final_tags(AMT_MINE, "0011", "22222222", '\x40')}, {17, 3, MY_DECLINE}}, QX_RESULT_CARDDECLINE},
        {"approval of the other sale, other unpredictable number", {{14, 255, MY_ONLINE}},
         {{17, 2, final_tags(AMT_MINE, "0012", "11111111", '\x40')}, {17, 3, MY_DECLINE}}, QX_RESULT_CARDDECLINE},
        {"approval of the other sale, other amount", {{14, 255, MY_ONLINE}},
         {{17, 2, final_tags(AMT_OTHER, "0012", "22222222", '\x40')}, {17, 3, MY_DECLINE}}, QX_RESULT_CARDDECLINE},
        {"this sale's own approval", {{14, 255, MY_ONLINE}},
         {{17, 2, final_tags(AMT_MINE, "0012", "22222222", '\x40')}}, QX_RESULT_SUCCESS},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        opened o;
        auto  &t = *o.l.term;
        t.script_kernel(2, {{18, 3, card_tags()}});
        t.script_kernel(18, {{6, 255, ""}});
        t.script_kernel(6, r.on_amount);
        t.script_kernel(14, r.on_host);
        ASSERT_EQ(o.insert_card().result, QX_RESULT_SUCCESS);
        auto cont = o.l.run_op(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1234, false); });
        ASSERT_EQ(cont.result, QX_RESULT_SUCCESS) << val(cont, "error");
        EXPECT_EQ(val(cont, "goonline"), "yes");
        EXPECT_NE(val(cont, "icc").find("9F26082222222222222222"), std::string::npos);
        recorder rec;
        o.l.run_op_async(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }, rec);
        if (r.completion != QX_RESULT_SUCCESS) {
            EXPECT_TRUE(until([&] { return o.has("F0.00040700000C"); }));
            t.remove_card();
        }
        auto a = lane::wait(rec);
        EXPECT_EQ(a.result, r.completion) << val(a, "error");
    }
}

// Only the other sale's approval comes: the completion waits for this sale's
// result (10 s, test clock) and fails; it never approves.
TEST(TcpxEmv, LateApprovalAloneNeverApproves)
{
    using namespace late;
    opened o;
    auto  &t = *o.l.term;
    t.script_kernel(2, {{18, 3, card_tags()}});
    t.script_kernel(18, {{6, 255, ""}});
    t.script_kernel(6, {{14, 255, MY_ONLINE}});
    t.script_kernel(14, {{17, 2, final_tags(AMT_MINE, "0011", "11111111", '\x40')}});
    ASSERT_EQ(o.insert_card().result, QX_RESULT_SUCCESS);
    ASSERT_EQ(o.l.run_op(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1234, false); }).result,
              QX_RESULT_SUCCESS);
    tcpxlane::testclock clock;
    recorder            rec;
    o.l.run_op_async(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }, rec);
    ASSERT_TRUE(until([&] { return !rec.copy().empty() || o.l.log().find("passed over") != std::string::npos; }));
    for (int i = 0; i < 40 && !o.has("F0.00040700000C") && rec.copy().empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        M_event_testclock_advance(500);
    }
    if (o.has("F0.00040700000C"))
        t.remove_card();
    auto a = lane::wait(rec);
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT) << val(a, "error");
}

namespace {

// A sale whose completion the kernel never answers is given up (10 s, test
// clock): its final result is still owed. The next sale of the same amount
// then meets a result that carries nothing to tie it (an approval without
// tags), or the kernel honoured the give-up and sends only the next sale's
// own GO ONLINE, which nothing tells from the result owed either: the next
// sale never approves nor goes online on it, and fails safe. The sale after
// it runs normally: at most one sale is lost after a give-up. A next sale of
// another amount is told by it: its own GO ONLINE carries an amount the sale
// given up never gave the kernel, and it is approved.
TEST(TcpxEmv, ResultOwedToASaleGivenUpNeverApprovesTheNext)
{
    using namespace late;
    const std::string removal = "F0.00040700000C";
    struct row {
        const char       *name;
        std::vector<kmsg> on_amount; // the kernel's messages in the next sale's continue
        uint64_t          amount2;   // the next sale's amount (the first one's is 1234)
    } rows[] = {
        {"the late approval without tags", {{17, 2, ""}}, 1234},
        {"the kernel honoured the give-up", {{14, 255, MY_ONLINE}}, 1234},
        {"the kernel honoured the give-up, another amount", {{14, 255, OTHER_ONLINE}}, 5000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        opened o;
        auto  &t       = *o.l.term;
        auto   prompts = [&] {
            size_t n = 0;
            for (const auto &m : o.since())
                n += m.rfind(removal, 0) == 0 ? 1 : 0;
            return n;
        };
        // Sale 1: online, then the kernel is silent after the host's answer.
        t.script_kernel(2, {{18, 3, card_tags()}});
        t.script_kernel(18, {{6, 255, ""}});
        t.script_kernel(6, {{14, 255, MY_ONLINE}});
        t.script_kernel(14, {});
        ASSERT_EQ(o.insert_card().result, QX_RESULT_SUCCESS);
        auto c1 = o.l.run_op(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1234, false); });
        ASSERT_EQ(c1.result, QX_RESULT_SUCCESS) << val(c1, "error");
        {
            tcpxlane::testclock clock;
            recorder            rec;
            o.l.run_op_async(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }, rec);
            for (int i = 0; i < 80 && prompts() == 0 && rec.copy().empty(); i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                M_event_testclock_advance(500);
            }
            if (prompts() != 0)
                t.remove_card();
            auto p1 = lane::wait(rec);
            ASSERT_EQ(p1.result, QX_RESULT_TIMEOUT) << val(p1, "error");
        }

        // Sale 2 (what the host sends counted from here).
        o.base      = o.l.sent().size();
        size_t seen = prompts();
        t.script_kernel(2, {{18, 3, card_tags()}});
        t.script_kernel(18, {{6, 255, ""}});
        t.script_kernel(6, r.on_amount);
        const uint64_t amount2 = r.amount2;
        auto           a2      = o.insert_card(1, amount2);
        ASSERT_EQ(a2.result, QX_RESULT_SUCCESS) << val(a2, "error");
        if (amount2 != 1234) {
            // Its own GO ONLINE and approval are taken. The result owed to
            // sale 1 may still come: a sale of its amount would fail safe.
            t.script_kernel(14, {{17, 2, final_tags(AMT_OTHER, "0011", "11111111", '\x40')}});
            auto c2 = o.l.run_op(15, [=](QX_dev_t *d) { return d->funcs.payment_continue(d, amount2, false); });
            ASSERT_EQ(c2.result, QX_RESULT_SUCCESS) << val(c2, "error");
            EXPECT_EQ(val(c2, "goonline"), "yes");
            EXPECT_NE(val(c2, "icc").find("9F26081111111111111111"), std::string::npos) << val(c2, "icc");
            auto p2 = o.l.run_op(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
            EXPECT_EQ(p2.result, QX_RESULT_SUCCESS) << val(p2, "error");
            EXPECT_EQ(o.l.log().find("result cannot be told from the one still owed"), std::string::npos);
            continue;
        }
        recorder rec2;
        o.l.run_op_async(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1234, false); }, rec2);
        EXPECT_TRUE(until([&] { return !rec2.copy().empty() || prompts() > seen; }, 10000));
        if (prompts() > seen)
            t.remove_card();
        auto c2 = lane::wait(rec2);
        EXPECT_EQ(c2.result, QX_RESULT_DEVICE_ERROR) << val(c2, "error");
        EXPECT_EQ(val(c2, "error"), "EMV result cannot be told from the one still owed to an earlier transaction");
        EXPECT_NE(val(c2, "goonline"), "yes");
        EXPECT_NE(o.l.log().find("result cannot be told from the one still owed"), std::string::npos);

        // Sale 3: online on its own GO ONLINE, approved.
        o.base = o.l.sent().size();
        t.script_kernel(2, {{18, 3, card_tags()}});
        t.script_kernel(18, {{6, 255, ""}});
        t.script_kernel(6, {{14, 255, MY_ONLINE}});
        t.script_kernel(14, {{17, 2, final_tags(AMT_MINE, "0012", "22222222", '\x40')}});
        ASSERT_EQ(o.insert_card().result, QX_RESULT_SUCCESS);
        auto c3 = o.l.run_op(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1234, false); });
        ASSERT_EQ(c3.result, QX_RESULT_SUCCESS) << val(c3, "error");
        EXPECT_EQ(val(c3, "goonline"), "yes");
        auto p3 = o.l.run_op(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
        EXPECT_EQ(p3.result, QX_RESULT_SUCCESS) << val(p3, "error");
    }
}

} // namespace
