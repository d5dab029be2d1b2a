// CrOS payment flows through the framework (QX_open, QX_dev_payment_start,
// QX_dev_payment_complete, QX_dev_keyed, QX_dev_reset_state) against the
// simulated reader over USB HID, the reader leading each sale. Waits run on
// the shared test clock.
#include "devices/drivers/support_cros.hpp"
#include "sim/cros_sim_pay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using croslane::eventually;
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

// The 8200 data without its DF04 (local time, checked for its length).
std::string start_emv_data(const std::string &d)
{
    auto at = d.find(unhex("DF0406"));
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos)
        return d;
    return d.substr(0, at) + d.substr(at + 9);
}

std::optional<cros_reader::msg> find_msg(const std::vector<cros_reader::msg> &m, uint16_t cmd, size_t nth = 0)
{
    for (const auto &x : m)
        if (x.cmd == cmd && nth-- == 0)
            return x;
    return std::nullopt;
}

// The host commands since from, once at least n have reached the reader:
// the last ones may still be on their way when the operation ends, some
// of them waiting out the time in which the reader may still NAK the
// single-block message before them (the clock moves on for those).
std::vector<uint16_t> cmds_after(hidlane &l, size_t from, size_t n)
{
    for (int i = 0; i < 50 && l.rd->messages().size() < from + n; i++) {
        l.settle();
        if (l.rd->messages().size() >= from + n)
            break;
        M_event_testclock_advance(100);
    }
    return l.commands(from);
}

size_t count_cmd(const std::vector<uint16_t> &c, uint16_t cmd)
{
    size_t n = 0;
    for (auto x : c)
        n += x == cmd ? 1 : 0;
    return n;
}

// Nothing of the test card may reach the log.
void expect_no_card_data(const std::string &log)
{
    for (const char *needle : {"CROS/TEST", "43524F532F54455354"}) {
        auto at = log.find(needle);
        if (at != std::string::npos)
            ADD_FAILURE() << log.substr(at > 300 ? at - 300 : 0, 600);
    }
    EXPECT_EQ(log.find(cp::k_pan), std::string::npos);
    EXPECT_EQ(log.find("4761739001010119"), std::string::npos);
    EXPECT_EQ(log.find("D2512201"), std::string::npos);
    EXPECT_EQ(log.find("CROS/TEST"), std::string::npos);
    EXPECT_EQ(log.find(hex("CROS/TEST")), std::string::npos);
}

struct extsel {
    std::mutex               mu;
    std::vector<std::string> requests;
    static void cb(const char *req, void *thunk)
    {
        auto e = static_cast<extsel *>(thunk);
        std::lock_guard<std::mutex> g(e->mu);
        if (req != nullptr) // NULL clears the request
            e->requests.push_back(req);
    }
    size_t n()
    {
        std::lock_guard<std::mutex> g(mu);
        return requests.size();
    }
};

// extselect callbacks get the operation's thunk: a recorder that also
// records selection requests.
struct sel_recorder : recorder {
    extsel sel;
};
void sel_cb(const char *req, void *thunk) { extsel::cb(req, &static_cast<sel_recorder *>(thunk)->sel); }

// The reader's side of a cancel while it waits online: it takes the
// declining result, ends the transaction and sees the card go.
std::vector<cp::step> declined_online()
{
    return {{0x8218, {{0x0219, 0, ""}, cp::result(1)}}, {0x8227, {cp::display(51)}}};
}

QX_result_t start(hidlane &l, recorder &r, uint32_t tt, uint64_t amount, uint32_t ifaces, int64_t to_ms,
                  QX_dev_extselect_cb sel = nullptr)
{
    return QX_dev_payment_start(l.dev, tt, amount, false, ifaces, to_ms, recorder::cb, nullptr, sel, &r);
}

// Opens the reader and runs a chip sale up to its online request.
stub::answer chip_sale_to_online(hidlane &l)
{
    auto o = l.open();
    if (o.result != QX_RESULT_SUCCESS)
        return o;
    auto     script = cp::play(*l.rd, cp::chip_to_online());
    recorder r;
    if (start(l, r, 1, 1234, 7, 30000) != QX_RESULT_SUCCESS)
        return stub::answer{QX_RESULT_NONE, false, {}};
    return l.drive(r);
}

// The host messages of a clean chip sale, start to completion, and the
// same where the reader has the cardholder choose from its application
// list.
const std::vector<uint16_t> k_sale_cmds         = {0x8009, 0x8200, 0x8111, 0x8114, 0x823F, 0x8009, 0x8241, 0x8206,
                                                   0x8229, 0x822A, 0x8249, 0x8218, 0x8249, 0x8227, 0x8009, 0x8009};
const std::vector<uint16_t> k_sale_cmds_applist = {0x8009, 0x8200, 0x8111, 0x8114, 0x823F, 0x8009,
                                                   0x8241, 0x8206, 0x820B, 0x820C, 0x8229, 0x822A,
                                                   0x8249, 0x8218, 0x8249, 0x8227, 0x8009, 0x8009};

// The reader's application list for a sale that has one: a single Visa
// credit application.
std::string one_app_list() { return cp::app_list({cp::app_template("A0000000031010", "476173", "VISA CREDIT")}); }

// A reader request whose acknowledgement by the host (naked) comes with
// the host's answer to the same request (next) right behind it.
struct ack_then_answer {
    const char *what;
    uint16_t    naked, next;
    bool        with_list;
};
const ack_then_answer k_ack_then_answer[] = {
    {"date and time: ACK, then the date and time", 0x8111, 0x8114, false},
    {"amount: ACK, then the amount", 0x8241, 0x8206, false},
    {"application list: ACK, then the choice", 0x820B, 0x820C, true},
    {"final confirmation: ACK, then the answer", 0x8229, 0x822A, false},
};

// The row's two host messages on the wire since packet pfrom, in order,
// with each one's flag byte.
std::vector<std::pair<uint16_t, unsigned>> wire_of(hidlane &l, size_t pfrom, const ack_then_answer &r)
{
    std::vector<std::pair<uint16_t, unsigned>> wire;
    auto                                       pk = l.rd->packets();
    for (size_t i = pfrom; i < pk.size(); i++) {
        if (pk[i].size() < 6)
            continue;
        auto cmd = static_cast<uint16_t>((static_cast<unsigned char>(pk[i][4]) << 8) |
                                         static_cast<unsigned char>(pk[i][5]));
        if (cmd == r.naked || cmd == r.next)
            wire.emplace_back(cmd, static_cast<unsigned char>(pk[i][0]));
    }
    return wire;
}

} // namespace

// A chip sale: start up to the online request, then completion with the
// host's result; exact host messages, the result keys, and no card data in
// the log.
TEST(CrosPay, ChipSaleOnlineAndComplete)
{
    hidlane l(cros_profile::chb2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t from = l.rd->messages().size();
    auto   s1   = cp::play(*l.rd, cp::chip_to_online());
    auto   s2   = cp::play(*l.rd, cp::chip_complete());
    recorder r;
    ASSERT_EQ(start(l, r, 1, 1234, 7, 30000), QX_RESULT_SUCCESS);
    auto a = l.drive(r);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "goonline"), "yes");
    EXPECT_EQ(val(a, "needcomplete"), "yes");
    EXPECT_EQ(val(a, "e_id"), "Lumifrayte|FFFF9876543210E00002");
    EXPECT_EQ(val(a, "e_trackdata"), "476173******0119=2512|0123456789ABCDEF");
    std::string icc = val(a, "icc");
    EXPECT_NE(icc.find("9F390105"), std::string::npos) << icc;
    EXPECT_NE(icc.find("9F0607A0000000031010"), std::string::npos) << icc;
    for (const char *gone : {"C407", "C70A", "C808", "C001", "C201"})
        EXPECT_EQ(icc.find(gone), std::string::npos) << gone;
    EXPECT_EQ(cmds_after(l, from, 11), (std::vector<uint16_t>{0x8009, 0x8200, 0x8111, 0x8114, 0x823F, 0x8009, 0x8241,
                                                             0x8206, 0x8229, 0x822A, 0x8249}));
    auto msgs = l.rd->messages();
    auto st  = find_msg(msgs, 0x8200);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(hex(start_emv_data(st->data)), "9C0104DF0E0107DF60020030DF61029999DF64029999DF65029999DF67029999DF68029999");
    auto amt = find_msg(msgs, 0x8206);
    ASSERT_TRUE(amt.has_value());
    EXPECT_EQ(hex(amt->data), "9F02060000000012349F0306000000000000" "5F2A0208405F360102");
    EXPECT_EQ(hex(find_msg(msgs, 0x822A)->data), "DE0100");

    from = l.rd->messages().size();
    recorder c;
    ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030910A0102030405060708090A", recorder::cb, nullptr, &c),
              QX_RESULT_SUCCESS);
    auto ca = l.drive(c);
    EXPECT_EQ(ca.result, QX_RESULT_SUCCESS) << val(ca, "error");
    msgs = l.rd->messages();
    ASSERT_GT(msgs.size(), from);
    EXPECT_EQ(msgs[from].cmd, 0x8218);
    EXPECT_EQ(hex(msgs[from].data), "DF3B108A023030910A0102030405060708090A");
    EXPECT_EQ(cmds_after(l, from, 5), (std::vector<uint16_t>{0x8218, 0x8249, 0x8227, 0x8009, 0x8009}));
    std::string icc2 = val(ca, "icc");
    EXPECT_NE(icc2.find("9F26081122334455667788"), std::string::npos) << icc2;
    EXPECT_EQ(icc2.find("C408"), std::string::npos);
    const std::string lg = l.log();
    expect_no_card_data(lg);
    // The encrypted track's line shows the masked account, not the expiry.
    EXPECT_NE(lg.find("e_trackdata: 476173******0119=****|"), std::string::npos) << lg;

    // Only once per online request.
    recorder again;
    ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &again), QX_RESULT_SUCCESS);
    EXPECT_EQ(l.drive(again).result, QX_RESULT_CANNOTRUN);
}

// Channel faults in a chip sale: the reader NAKs the single-block "Host
// Set Amount" once (it goes again and the sale goes on), and sends its
// single-block answer a second time with the resend flag (taken once: no
// "unexpected message" in the start).
TEST(CrosPay, NakedAndRepeatedSingleBlocksInASale)
{
    hidlane l(cros_profile::chb2());
    // The host's next block after its first "Request Amount ACK" is "Host
    // Set Amount" (the acknowledgement may come again with it, as a copy).
    auto armed = std::make_shared<std::atomic<bool>>(false);
    l.rd->on_message([armed](cros_reader &rd, const cros_reader::msg &m) {
        if (m.cmd == 0x8241 && !armed->exchange(true))
            rd.nak_next(1, 1);
        return false;
    });
    l.rd->repeat_next(0x0207);
    auto a = chip_sale_to_online(l);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "goonline"), "yes");
    size_t amounts = 0, resent = 0;
    for (const auto &p : l.rd->packets()) {
        if (p.size() > 6 && hex(p.substr(4, 2)) == "8206") {
            amounts++;
            resent += (static_cast<unsigned char>(p[0]) & 0x40) != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(amounts, 2u);
    EXPECT_EQ(resent, 1u);
    EXPECT_EQ(l.log().find("Received unexpected message"), std::string::npos);
    // And the sale completes.
    auto     s2 = cp::play(*l.rd, cp::chip_complete());
    recorder c;
    ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c), QX_RESULT_SUCCESS);
    EXPECT_EQ(l.drive(c).result, QX_RESULT_SUCCESS);
}

// The reader NAKs a single-block host message that the host wrote with the
// next one right behind it (its acknowledgement of a reader request, then
// its answer to the same request), a reader that then takes nothing else
// until the NAKed message comes again. On the wire: the NAKed message, the
// same again with the resend flag, and only then the one behind it, once.
// The reader never meets a message it does not expect, takes every host
// message of a clean sale in order, and the sale completes.
TEST(CrosPay, NakedMessageWithTheNextRightBehindIt)
{
    for (const auto &r : k_ack_then_answer) {
        SCOPED_TRACE(r.what);
        hidlane l(cros_profile::chb2());
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t from  = l.rd->messages().size();
        size_t pfrom = l.rd->packets().size();
        auto   s1    = cp::play(*l.rd, cp::chip_to_online(r.with_list ? one_app_list() : ""));
        auto   s2    = cp::play(*l.rd, cp::chip_complete());
        l.rd->nak_command(r.naked);
        recorder st;
        ASSERT_EQ(start(l, st, 1, 1234, 7, 30000), QX_RESULT_SUCCESS);
        auto a = l.drive(st);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "goonline"), "yes");
        auto complaints = l.rd->complaints();
        EXPECT_TRUE(complaints.empty()) << complaints.front();
        if (a.result != QX_RESULT_SUCCESS)
            continue;
        recorder c;
        ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c), QX_RESULT_SUCCESS);
        auto ca = l.drive(c);
        EXPECT_EQ(ca.result, QX_RESULT_SUCCESS) << val(ca, "error");
        const auto &want = r.with_list ? k_sale_cmds_applist : k_sale_cmds;
        EXPECT_EQ(cmds_after(l, from, want.size()), want);
        // The two messages on the wire, in order, with their flags.
        EXPECT_EQ(wire_of(l, pfrom, r),
                  (std::vector<std::pair<uint16_t, unsigned>>{{r.naked, 0}, {r.naked, 0x40}, {r.next, 0}}));
    }
}

// A reader slow to NAK one of its requests' acknowledgements, the host's
// answer to the same request written right behind it: the NAK comes 60 ms
// or 450 ms after the acknowledgement went out, or only once the answer has
// come too, which the reader drops (it waits for the damaged one). Both go
// again, in order: the reader takes every host message of a clean sale once
// and in order, meets none out of turn, and the sale completes.
TEST(CrosPay, LateNakOfAnAcknowledgementWithTheAnswerBehindIt)
{
    for (const auto &r : k_ack_then_answer) {
        for (int64_t late : {int64_t{60}, int64_t{450}, int64_t{-1}}) {
            SCOPED_TRACE(std::string(r.what) + (late < 0 ? ", NAKed once the answer is in"
                                                         : ", NAKed " + std::to_string(late) + " ms late"));
            hidlane l(cros_profile::chb2());
            ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
            size_t from  = l.rd->messages().size();
            size_t pfrom = l.rd->packets().size();
            auto   s1    = cp::play(*l.rd, cp::chip_to_online(r.with_list ? one_app_list() : ""));
            auto   s2    = cp::play(*l.rd, cp::chip_complete());
            if (late < 0)
                l.rd->nak_command_on_next(r.naked);
            else
                l.rd->nak_command_late(r.naked, static_cast<uint64_t>(late));
            recorder st;
            ASSERT_EQ(start(l, st, 1, 1234, 7, 30000), QX_RESULT_SUCCESS);
            auto a = l.drive(st, 2000, 10);
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
            EXPECT_EQ(val(a, "goonline"), "yes");
            auto complaints = l.rd->complaints();
            EXPECT_TRUE(complaints.empty()) << complaints.front();
            auto dropped = l.rd->dropped();
            ASSERT_EQ(dropped.size(), 1u);
            EXPECT_EQ(dropped[0].cmd, r.next);
            if (a.result != QX_RESULT_SUCCESS)
                continue;
            recorder c;
            ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c), QX_RESULT_SUCCESS);
            auto ca = l.drive(c, 2000, 10);
            EXPECT_EQ(ca.result, QX_RESULT_SUCCESS) << val(ca, "error");
            const auto &want = r.with_list ? k_sale_cmds_applist : k_sale_cmds;
            EXPECT_EQ(cmds_after(l, from, want.size()), want);
            EXPECT_EQ(wire_of(l, pfrom, r), (std::vector<std::pair<uint16_t, unsigned>>{
                                                {r.naked, 0}, {r.next, 0}, {r.naked, 0x40}, {r.next, 0x40}}));
        }
    }
}

// Around the online step: the reader NAKs its online request's
// acknowledgement late, once the host's online result has come behind it
// (which it drops), or 450 ms after it went out with the online result
// already out. Both go again in order; the reader takes the online result
// once, the card approves (batch data, no reversal data) and the
// completion succeeds.
TEST(CrosPay, LateNakOfTheOnlineRequestAcknowledgement)
{
    for (int64_t late : {int64_t{-1}, int64_t{450}}) {
        SCOPED_TRACE(late < 0 ? "NAKed once the online result is in" : "NAKed 450 ms late");
        hidlane l(cros_profile::chb2());
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t from = l.rd->messages().size();
        auto   s1   = cp::play(*l.rd, cp::chip_to_online());
        auto   s2   = cp::play(*l.rd, cp::chip_complete());
        if (late < 0)
            l.rd->nak_command_on_next(0x8249);
        else
            l.rd->nak_command_late(0x8249, static_cast<uint64_t>(late));
        recorder st;
        ASSERT_EQ(start(l, st, 1, 1234, 7, 30000), QX_RESULT_SUCCESS);
        auto a = l.drive(st, 2000, 10);
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "goonline"), "yes");
        recorder c;
        ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c), QX_RESULT_SUCCESS);
        auto ca = l.drive(c, 2000, 10);
        EXPECT_EQ(ca.result, QX_RESULT_SUCCESS) << val(ca, "error");
        EXPECT_NE(val(ca, "icc").find("9F26081122334455667788"), std::string::npos) << val(ca, "icc");
        EXPECT_EQ(cmds_after(l, from, 16), k_sale_cmds);
        auto dropped = l.rd->dropped();
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_EQ(dropped[0].cmd, 0x8218);
        auto complaints = l.rd->complaints();
        EXPECT_TRUE(complaints.empty()) << complaints.front();
    }
}

namespace {

// A clean chip sale (with an application list when asked) on the open
// reader, the fault armed just before its start: the start's answer (it
// must go online) and its time on the clock.
struct started_sale {
    stub::answer a;
    uint64_t     ms;
};
started_sale start_with_fault(hidlane &l, bool with_list, const std::function<void(cros_reader &)> &fault)
{
    cp::play(*l.rd, cp::chip_to_online(with_list ? one_app_list() : ""));
    cp::play(*l.rd, cp::chip_complete());
    fault(*l.rd);
    const uint64_t t0 = M_event_testclock_now_ms();
    recorder       st;
    EXPECT_EQ(start(l, st, 1, 1234, 7, 30000), QX_RESULT_SUCCESS);
    auto a = l.drive(st, 2000, 10);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "goonline"), "yes");
    return {a, M_event_testclock_now_ms() - t0};
}

} // namespace

// A NAK the reader sends after it took one of the host's requests of a
// sale answers nothing the host sent: its ACK of the single block came
// first, or the first of two blocks of its answer, or its whole answer; or
// the NAK came before the answer (in a write of its own, in the answer's
// write, or 20 ms ahead of it). The host sends no copy of the request (the
// reader would act on it a second time), notes the NAK, and the reader
// takes every host message of a clean sale once and in order; the card's
// approval stands, and no step waits: the start takes no longer on the
// clock than a sale without the NAK.
TEST(CrosPay, StrayNakAfterTheReaderTookARequest)
{
    struct row {
        uint16_t         cmd;
        bool             with_list;
        sim::stray_when  when;
        const char      *what;
    };
    const std::pair<sim::stray_when, const char *> whens[] = {
        {sim::stray_when::after_ack, "after the reader's ACK"},
        {sim::stray_when::after_answer_begins, "after its answer began"},
        {sim::stray_when::after_answer, "after its whole answer"},
        {sim::stray_when::before_answer, "before its answer"},
        {sim::stray_when::with_answer, "in its answer's write"},
        {sim::stray_when::ahead_of_answer, "20 ms ahead of its answer"},
    };
    std::vector<row> rows;
    for (const auto &w : whens)
        for (uint16_t cmd : {uint16_t{0x8114}, uint16_t{0x8206}, uint16_t{0x820C}, uint16_t{0x822A}, uint16_t{0x8218}})
            rows.push_back({cmd, cmd == 0x820C, w.first, w.second});
    for (const auto &r : rows) {
        SCOPED_TRACE(hex(std::string{static_cast<char>(r.cmd >> 8), static_cast<char>(r.cmd & 0xFF)}) + " " + r.what);
        hidlane l(cros_profile::chb2());
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t from  = l.rd->messages().size();
        size_t pfrom = l.rd->packets().size();
        auto   st    = start_with_fault(l, r.with_list, [&](cros_reader &rd) { rd.stray_nak(r.cmd, r.when); });
        EXPECT_LE(st.ms, 500u);
        if (st.a.result != QX_RESULT_SUCCESS)
            continue;
        recorder c;
        ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c), QX_RESULT_SUCCESS);
        auto ca = l.drive(c, 2000, 10);
        EXPECT_EQ(ca.result, QX_RESULT_SUCCESS) << val(ca, "error");
        EXPECT_NE(val(ca, "icc").find("9F26081122334455667788"), std::string::npos) << val(ca, "icc");
        const auto &want = r.with_list ? k_sale_cmds_applist : k_sale_cmds;
        EXPECT_EQ(cmds_after(l, from, want.size()), want);
        // Settle the last acknowledgements: still no copy follows.
        M_event_testclock_advance(3000);
        l.settle();
        EXPECT_EQ(l.rd->messages().size(), from + want.size());
        size_t copies = 0;
        auto   pk     = l.rd->packets();
        for (size_t i = pfrom; i < pk.size(); i++)
            copies += pk[i].size() > 6 && (static_cast<unsigned char>(pk[i][0]) & 0x40) != 0 ? 1 : 0;
        EXPECT_EQ(copies, 0u);
        EXPECT_NE(l.log().find("Channel: ignoring NAK (bad checksum), the reader took what was sent"), std::string::npos);
        EXPECT_TRUE(l.rd->complaints().empty());
    }
}

// The other side of the same NAK: the request reached the reader damaged,
// it NAKs it at once and takes nothing else until it comes again. With no
// answer from the reader the request goes again once (resend flag), a
// second after the NAK, well within the five seconds the reader has to
// answer; the reader takes each host message of a clean sale once, in
// order, and the sale is approved.
TEST(CrosPay, RequestTheReaderNakedGoesAgainWhenNoAnswerCame)
{
    for (uint16_t cmd : {uint16_t{0x8114}, uint16_t{0x8206}, uint16_t{0x820C}, uint16_t{0x822A}, uint16_t{0x8218}}) {
        SCOPED_TRACE(hex(std::string{static_cast<char>(cmd >> 8), static_cast<char>(cmd & 0xFF)}));
        const bool with_list = cmd == 0x820C;
        hidlane    l(cros_profile::chb2());
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t         from    = l.rd->messages().size();
        size_t         pfrom   = l.rd->packets().size();
        const uint64_t started = start_with_fault(l, with_list, [&](cros_reader &rd) { rd.nak_command(cmd); }).ms;
        recorder       c;
        ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c), QX_RESULT_SUCCESS);
        const uint64_t t1 = M_event_testclock_now_ms();
        auto           ca = l.drive(c, 2000, 10);
        EXPECT_EQ(ca.result, QX_RESULT_SUCCESS) << val(ca, "error");
        const uint64_t completed = M_event_testclock_now_ms() - t1;
        // The second's wait lands in the step of the NAKed request.
        if (cmd == 0x8218) {
            EXPECT_LE(started, 500u);
            EXPECT_GE(completed, 1000u);
            EXPECT_LE(completed, 1500u);
        } else {
            EXPECT_GE(started, 1000u);
            EXPECT_LE(started, 1500u);
        }
        const auto &want = with_list ? k_sale_cmds_applist : k_sale_cmds;
        EXPECT_EQ(cmds_after(l, from, want.size()), want);
        std::vector<unsigned> flags;
        auto                  pk = l.rd->packets();
        for (size_t i = pfrom; i < pk.size(); i++)
            if (pk[i].size() > 6 && static_cast<unsigned char>(pk[i][4]) == (cmd >> 8) &&
                static_cast<unsigned char>(pk[i][5]) == (cmd & 0xFF))
                flags.push_back(static_cast<unsigned char>(pk[i][0]));
        EXPECT_EQ(flags, (std::vector<unsigned>{0, 0x40}));
        EXPECT_TRUE(l.rd->complaints().empty());
    }
}

namespace {

// The chip card's online data for a sale of this amount (cents), with its
// transaction counter and unpredictable number.
std::string online_data_of(uint64_t cents, const std::string &atc, const std::string &un)
{
    std::string d   = cp::chip_online_data();
    std::string old = tlv("9F02", unhex("000000001234"));
    char        amt[13];
    snprintf(amt, sizeof(amt), "%012llu", static_cast<unsigned long long>(cents));
    d.replace(d.find(old), old.size(), tlv("9F02", unhex(amt)) + tlv("9F36", atc) + tlv("9F37", un));
    return d;
}

// A script's online request carries this data instead.
std::vector<cp::step> with_online(std::vector<cp::step> steps, const std::string &data)
{
    for (auto &st : steps)
        for (auto &m : st.send)
            if (m.cmd == 0x0248)
                m.data = tlv("DF3B", data);
    return steps;
}

} // namespace

// Two chip sales on one open reader, 10.00 then 11.00. The first is given
// up at its completion (the reader holds its answer to the online result
// past the time allowed); what the reader sends for it comes during the
// second: right after its "Start EMV" (the acknowledgement of the online
// result, the card's batch data, its approving result, in part or whole), or
// an approving result just before the second's acknowledgement of its own
// online result. None of it decides the second: it is acknowledged and
// passed over, the second goes online with its own amount, and its own
// outcome stands (its card's decline is a decline). Completion data that
// carry another online request's amount, counter or unpredictable number
// fail the completion (the approval is then reversed).
TEST(CrosPay, LateResultOfAGivenUpSaleDecidesNothingInTheNext)
{
    const std::string atc1 = unhex("0012"), un1 = unhex("A1A1A1A1");
    const std::string atc2 = unhex("0013"), un2 = unhex("B2B2B2B2");
    const std::string sale1_done = tlv("8A", "00") + tlv("9F27", unhex("40")) + tlv("9F02", unhex("000000001000")) +
                                   tlv("9F36", atc1) + tlv("9F37", un1);
    const cp::msg ack1{0x0219, 0, ""}, batch1{0x0248, 0, tlv("DF3C", sale1_done)}, approved1 = cp::result(0);
    struct row {
        const char          *what;
        std::vector<cp::msg> at_start;    // sent right after the second's "Start EMV"
        std::vector<cp::msg> at_complete; // sent before the second's own answer to its online result
        bool                 card_declines;
        bool                 foreign_completion; // the second's completion data are the first's
        QX_result_t          complete;
    } rows[] = {
        {"acknowledgement, batch data and result at the start", {ack1, batch1, approved1}, {}, false, false,
         QX_RESULT_SUCCESS},
        {"approving result at the start", {approved1}, {}, false, false, QX_RESULT_SUCCESS},
        {"batch data and result at the start", {batch1, approved1}, {}, false, false, QX_RESULT_SUCCESS},
        {"approving result before the completion, the card declines", {}, {approved1}, true, false,
         QX_RESULT_CARDDECLINE},
        {"completion data of the first", {}, {}, false, true, QX_RESULT_DEVICE_ERROR},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        hidlane l(cros_profile::chb2());
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        // Sale 1, given up at its completion.
        auto s1   = cp::play(*l.rd, with_online(cp::chip_to_online(), online_data_of(1000, atc1, un1)));
        auto held = std::make_shared<std::atomic<bool>>(false);
        l.rd->on_message([held](cros_reader &, const cros_reader::msg &m) {
            return m.cmd == 0x8218 && !held->exchange(true);
        });
        recorder st1;
        ASSERT_EQ(start(l, st1, 1, 1000, 7, 30000), QX_RESULT_SUCCESS);
        ASSERT_EQ(val(l.drive(st1), "goonline"), "yes");
        recorder c1;
        ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c1), QX_RESULT_SUCCESS);
        // Its completion times out, and the wait for the card to go runs out too.
        ASSERT_NE(l.drive(c1, 120, 1000).result, QX_RESULT_SUCCESS);
        ASSERT_TRUE(held->load());

        // Sale 2.
        auto steps2 = with_online(cp::chip_to_online(), online_data_of(1100, atc2, un2));
        steps2[0].send.insert(steps2[0].send.begin(), r.at_start.begin(), r.at_start.end());
        auto done2 = cp::chip_complete(r.card_declines, r.card_declines ? 2 : 0);
        done2[0].send.insert(done2[0].send.begin(), r.at_complete.begin(), r.at_complete.end());
        if (r.foreign_completion)
            done2[0].send.back() = batch1;
        auto s2 = cp::play(*l.rd, steps2);
        auto s3 = cp::play(*l.rd, done2);
        recorder st2;
        ASSERT_EQ(start(l, st2, 1, 1100, 7, 30000), QX_RESULT_SUCCESS);
        auto a = l.drive(st2);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "goonline"), "yes");
        if (a.result != QX_RESULT_SUCCESS)
            continue;
        EXPECT_NE(val(a, "icc").find("9F0206000000001100"), std::string::npos) << val(a, "icc");
        EXPECT_NE(val(a, "icc").find("9F3704B2B2B2B2"), std::string::npos) << val(a, "icc");
        auto amt = find_msg(l.rd->messages(), 0x8206, 1);
        ASSERT_TRUE(amt.has_value());
        EXPECT_EQ(hex(amt->data.substr(0, 9)), "9F0206000000001100");
        recorder c2;
        ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c2), QX_RESULT_SUCCESS);
        auto ca = l.drive(c2);
        EXPECT_EQ(ca.result, r.complete) << val(ca, "error");
        if (!r.at_start.empty() || !r.at_complete.empty()) {
            EXPECT_NE(l.log().find("of an earlier transaction"), std::string::npos);
        }
        if (r.foreign_completion) {
            EXPECT_EQ(val(ca, "error"), "EMV completion data of another transaction (9F02 differs from the online request)");
        }
    }
}

// What the channel's wait behind a single-block message costs a chip sale
// (start to the online request, then completion): the reader answers every
// message at once, so that the sale needs no time of its own on the test
// clock; the clock moves in 10 ms steps only while nothing else can happen.
// The waits end on what the reader sends, or after the short time in which
// a NAK is still due when it sends nothing (an acknowledgement followed by
// a request): at most half a second for the whole sale.
TEST(CrosPay, ChipSaleTimeOnTheClock)
{
    hidlane l(cros_profile::chb2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    M_event_testclock_advance(600);
    l.settle();
    const std::string list = one_app_list();
    for (bool with_list : {false, true}) {
        SCOPED_TRACE(with_list ? "with an application list" : "one application");
        size_t   from = l.rd->messages().size();
        auto     s1   = cp::play(*l.rd, cp::chip_to_online(with_list ? list : ""));
        auto     s2   = cp::play(*l.rd, cp::chip_complete());
        uint64_t t0   = M_event_testclock_now_ms();
        recorder r;
        ASSERT_EQ(start(l, r, 1, 1234, 7, 30000), QX_RESULT_SUCCESS);
        ASSERT_EQ(l.drive(r, 2000, 10).result, QX_RESULT_SUCCESS);
        recorder c;
        ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c), QX_RESULT_SUCCESS);
        ASSERT_EQ(l.drive(c, 2000, 10).result, QX_RESULT_SUCCESS);
        // The last acknowledgements reach the reader too (16 host messages
        // in the sale, 18 with the application list).
        const size_t n = with_list ? 18 : 16;
        for (int i = 0; i < 200 && l.rd->messages().size() < from + n; i++) {
            l.settle();
            if (l.rd->messages().size() >= from + n)
                break;
            M_event_testclock_advance(10);
        }
        EXPECT_EQ(l.rd->messages().size(), from + n);
        EXPECT_LE(M_event_testclock_now_ms() - t0, 500u);
        EXPECT_TRUE(l.rd->complaints().empty());
        M_event_testclock_advance(600);
        l.settle();
    }
}

// A host cancel while the reader waits for the card, written right behind
// the host's acknowledgement of "Device Request Card" while that one may
// still be NAKed: the reader's 500 ms to answer the cancel count from the
// moment it left. A reader that answers 400 ms after it took the cancel
// gets it once; a reader that never answers gets it again 500 ms after it
// took it, not sooner.
TEST(CrosPay, CancelBehindAHeldMessageTimedFromItsDeparture)
{
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answered after 400 ms" : "never answered");
        recorder c; // the cancel's own answer may come as late as the close
        hidlane  l(cros_profile::chb2());
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        M_event_testclock_advance(600);
        l.settle();
        auto arrived = std::make_shared<std::vector<uint64_t>>();
        auto mu      = std::make_shared<std::mutex>();
        l.rd->on_message([arrived, mu](cros_reader &, const cros_reader::msg &m) {
            if (m.cmd != 0x8010)
                return false;
            std::lock_guard<std::mutex> g(*mu);
            arrived->push_back(M_event_testclock_now_ms());
            return true;
        });
        auto taken = [&] {
            std::lock_guard<std::mutex> g(*mu);
            return *arrived;
        };
        size_t from = l.rd->messages().size();
        auto   s    = cp::play(*l.rd, {{0x8200, {{0x0201, 0, ""}, {0x0110, 0, ""}}},
                                   {0x8114, {{0x0115, 0, ""}, {0x023E, 0, ""}}}});
        recorder r;
        ASSERT_EQ(start(l, r, 1, 1234, 7, 30000), QX_RESULT_SUCCESS);
        for (int i = 0; i < 200 && count_cmd(l.commands(from), 0x823F) == 0; i++) {
            l.settle();
            if (count_cmd(l.commands(from), 0x823F) == 0)
                M_event_testclock_advance(10);
        }
        ASSERT_EQ(count_cmd(l.commands(from), 0x823F), 1u);
        // The clock has not moved since the acknowledgement went out.
        ASSERT_EQ(QX_cancel(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
        bool answered = false;
        for (int i = 0; i < 300 && !r.wait(1, 0); i++) {
            l.settle();
            auto got = taken();
            if (answers && !answered && !got.empty() && M_event_testclock_now_ms() >= got.front() + 400) {
                l.rd->send_message(0x0011, 0, "");
                answered = true;
                continue;
            }
            if (!answers && got.size() >= 2)
                break;
            M_event_testclock_advance(10);
        }
        auto got = taken();
        ASSERT_FALSE(got.empty());
        if (answers) {
            EXPECT_TRUE(answered);
            EXPECT_TRUE(r.wait(1, 5000));
            EXPECT_EQ(got.size(), 1u);
            EXPECT_EQ(l.log().find("Resending cancel command."), std::string::npos);
        } else {
            ASSERT_GE(got.size(), 2u);
            EXPECT_GE(got[1] - got[0], 500u);
            EXPECT_LT(got[1] - got[0], 700u);
        }
        l.rd->silence(true);
        l.drive(r);
        l.rd->silence(false);
    }
}

// The card is pulled while the host authorises and shows a text: the
// reader's transaction result arrives while the display waits for its own
// answer. The display leaves it for the payment, whose completion ends
// CARDREMOVED at once.
TEST(CrosPay, CardPulledDuringAHostDisplayEndsCardRemoved)
{
    hidlane l(cros_profile::chb2());
    ASSERT_EQ(chip_sale_to_online(l).result, QX_RESULT_SUCCESS);
    std::string de0 = tlv("DE", std::string(1, '\0'));
    auto        s2  = cp::play(*l.rd, {{0x8134, {cp::result(20), {0x0135, 0, de0}, {0x0136, 0, de0 + tlv("DF8524", "\x03")}}},
                                       {0x8218, {{0x0219, 0, ""}}}});
    recorder d;
    ASSERT_EQ(QX_dev_display_string(l.dev, "AUTHORISING", recorder::cb, &d), QX_RESULT_SUCCESS);
    auto da = l.drive(d);
    EXPECT_EQ(da.result, QX_RESULT_SUCCESS) << val(da, "error");
    recorder c;
    ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c), QX_RESULT_SUCCESS);
    uint64_t t0 = M_event_testclock_now_ms();
    auto     ca = l.drive(c);
    EXPECT_EQ(ca.result, QX_RESULT_CARDREMOVED) << val(ca, "error");
    EXPECT_EQ(val(ca, "error"), "ICC Removed Prematurely");
    EXPECT_LT(M_event_testclock_now_ms() - t0, 10000u);
}

// The first bytes of "Host Request Start EMV" by transaction type,
// interfaces and time-out.
TEST(CrosPay, StartEmvTable)
{
    struct row {
        uint32_t    tt;
        uint32_t    ifaces;
        int64_t     to;
        bool        keyed;
        const char *want; // up to DF61
    } rows[] = {
        {2, 7, -1, false, "9C0114DF0E0107DF60020150"},    // refund, 150000 ms
        {4, 7, 5500, false, "9C0106DF0E0103DF60020006"},  // balance: no tap; 5.5 s counts 6
        {11, 1, 20000000, false, "DF0E0101DF60029999"},   // no 9C above 10; 9999 s at most
        {1, 0, 0, true, "9C0104DF0E0109DF60020150"},      // keyed entry
    };
    hidlane l(cros_profile::chb2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    for (const auto &rw : rows) {
        SCOPED_TRACE(rw.want);
        size_t from = l.rd->messages().size();
        // The reader accepts the start and then stays silent: the response
        // time-out ends the start, the cleanup cancels.
        auto s = cp::play(*l.rd, {{0x8200, {{0x0201, 0, ""}}}});
        recorder r;
        if (rw.keyed)
            ASSERT_EQ(QX_dev_keyed(l.dev, rw.tt, 100, 0, recorder::cb, &r), QX_RESULT_SUCCESS);
        else
            ASSERT_EQ(start(l, r, rw.tt, 100, rw.ifaces, rw.to), QX_RESULT_SUCCESS);
        EXPECT_EQ(l.drive(r).result, QX_RESULT_TIMEOUT);
        auto msgs = l.rd->messages();
        std::vector<cros_reader::msg> after(msgs.begin() + static_cast<long>(from), msgs.end());
        auto st = find_msg(after, 0x8200);
        ASSERT_TRUE(st.has_value());
        std::string d = hex(start_emv_data(st->data));
        EXPECT_EQ(d.substr(0, d.find("DF6102")), rw.want);
    }
}

// Swipe: the DF41 block with its inner CRC-8 into masked tracks, KSN and
// encrypted tracks; each missing piece fails BADREAD with its own text.
TEST(CrosPay, SwipeBlocks)
{
    std::string name = cp::k_name;
    name.resize(26, ' ');
    std::string want_td = "%B476173******0119^" + name + "^2512201?;476173******0119=2512201?|" +
                          hex(std::string(80, '\xA1')) + "|" + hex(std::string(40, '\xB2'));
    struct row {
        std::string block;
        std::string error;
    } rows[] = {
        {cp::swipe_block(), ""},
        {cp::swipe_block(0x7F00, true), "swipe data fails internal CRC check"},
        {cp::swipe_block(0x6F00), "swipe data missing cardholder name"},
        {cp::swipe_block(0x7C00), "swipe data no track1 or track2"},
        {cp::swipe_block(0x3F00), "swipe data missing masked PAN"},
        {cp::swipe_block(0x5F00), "swipe data missing expiration date"},
        {cp::swipe_block(0x7700), "swipe data missing service code"},
        {cp::swipe_block(0x7B00), "swipe data missing KSN"},
        {std::string("\x01\x02\x03", 3), "swipe data fails internal CRC check"},
        {std::string(5, '\0') + std::string(1, static_cast<char>(sim::crosw::crc8(std::string(5, '\0')))),
         "swipe data missing field bitmap"},
    };
    hidlane l(cros_profile::chb2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    for (const auto &rw : rows) {
        SCOPED_TRACE(rw.error);
        auto     s = cp::play(*l.rd, cp::swipe(rw.block));
        recorder r;
        ASSERT_EQ(start(l, r, 1, 500, 1, 30000), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        if (rw.error.empty()) {
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
            EXPECT_EQ(val(a, "e_trackdata"), want_td);
            EXPECT_EQ(val(a, "e_id"), "Lumifrayte|FFFF9876543210E00003");
            EXPECT_EQ(val(a, "expdate"), "1225");
        } else {
            EXPECT_EQ(a.result, QX_RESULT_BADREAD);
            EXPECT_EQ(val(a, "error"), rw.error);
        }
        // A read within 500 ms makes the next start wait 2 s first.
        M_event_testclock_advance(600);
    }
    // Truncated encrypted tracks.
    std::string cut = cp::swipe_block();
    cut             = cut.substr(0, cut.size() - 11);
    cut.push_back(static_cast<char>(sim::crosw::crc8(cut)));
    auto     s = cp::play(*l.rd, cp::swipe(cut));
    recorder r;
    ASSERT_EQ(start(l, r, 1, 500, 1, 30000), QX_RESULT_SUCCESS);
    auto a = l.drive(r);
    EXPECT_EQ(val(a, "error"), "encrypted track 2 data missing or truncated");
    std::string log = l.log();
    expect_no_card_data(log);
    EXPECT_NE(log.find("Card data tags:"), std::string::npos);
}

// Taps: qVSDC goes online; MSD completes at once with 8A023030 and gives
// "icc_nonemv"; a second card request is a bad tap without the removal
// loop.
TEST(CrosPay, Taps)
{
    hidlane l(cros_profile::chb2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    {
        auto     s = cp::play(*l.rd, cp::tap("07"));
        recorder r;
        ASSERT_EQ(start(l, r, 1, 100, 7, 30000), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "rfid"), "yes");
        EXPECT_EQ(val(a, "needcomplete"), "yes");
        // The reader's transaction is ended by a cancel (online result Z3).
        auto     c2 = cp::play(*l.rd, declined_online());
        recorder c;
        size_t   from = l.rd->messages().size();
        ASSERT_EQ(QX_dev_reset_state(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
        l.drive(c);
        auto msgs = l.rd->messages();
        ASSERT_GT(msgs.size(), from);
        EXPECT_EQ(msgs[from].cmd, 0x8218);
        EXPECT_EQ(hex(msgs[from].data), "DF3B048A025A33");
        EXPECT_EQ(count_cmd(l.commands(from), 0x8010), 0u);
        M_event_testclock_advance(600);
    }
    {
        size_t   from = l.rd->messages().size();
        auto     s    = cp::play(*l.rd, cp::tap("91"));
        auto     s2   = cp::play(*l.rd, {{0x8218, {{0x0219, 0, ""}, cp::result(0)}}});
        recorder r;
        ASSERT_EQ(start(l, r, 1, 100, 7, 30000), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "icc"), "<none>");
        EXPECT_NE(val(a, "icc_nonemv").find("9F390191"), std::string::npos);
        EXPECT_EQ(val(a, "icc_nonemv").find("9F3303"), std::string::npos);
        auto msgs = l.rd->messages();
        std::vector<cros_reader::msg> after(msgs.begin() + static_cast<long>(from), msgs.end());
        auto oc = find_msg(after, 0x8218);
        ASSERT_TRUE(oc.has_value());
        EXPECT_EQ(hex(oc->data), "DF3B048A023030");
        EXPECT_EQ(cmds_after(l, from, 10).back(), 0x8227);
        M_event_testclock_advance(600);
    }
    {
        size_t   from = l.rd->messages().size();
        auto     s    = cp::play(*l.rd, cp::bad_tap());
        recorder r;
        ASSERT_EQ(start(l, r, 1, 100, 7, 30000), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        EXPECT_EQ(a.result, QX_RESULT_FAILURE_CLESS);
        EXPECT_EQ(val(a, "error"), "Bad tap");
        // The cleanup skips the removal loop and cancels the card request.
        auto msgs = l.rd->messages();
        std::vector<cros_reader::msg> after(msgs.begin() + static_cast<long>(from), msgs.end());
        auto cx = find_msg(after, 0x8010);
        ASSERT_TRUE(cx.has_value());
        EXPECT_EQ(hex(cx->data), "DF59028100");
        EXPECT_NE(l.log().find("Contactless transaction, skipping remove-card detection loop."), std::string::npos);
    }
    expect_no_card_data(l.log());
}

// "Cancel Process Result" during payment start ends a WisePad's
// transaction; a Chipper's is ignored.
TEST(CrosPay, CancelResultDuringStart)
{
    for (auto p : {cros_profile::wpc2(), cros_profile::chb2()}) {
        SCOPED_TRACE(p.model);
        bool     wisepad = p.model.rfind("WPC2", 0) == 0;
        hidlane  l(p);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        auto     s = cp::play(*l.rd, {{0x8200, {{0x0201, 0, ""}, {0x0011, 0, ""}, {0x023E, 0, ""}}},
                                      {0x823F, {{0x0102, 0, tlv("DF41", cp::swipe_block())}}}});
        recorder r;
        ASSERT_EQ(start(l, r, 1, 100, 1, 30000), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        if (wisepad) {
            EXPECT_EQ(a.result, QX_RESULT_CANCEL);
            EXPECT_EQ(val(a, "error"), "Transaction canceled");
        } else {
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        }
    }
}

// Leftovers of an earlier transaction are acknowledged and ignored and
// the new one starts at once; other messages restart the 100 ms wait.
TEST(CrosPay, Leftovers)
{
    hidlane l(cros_profile::chb2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t from = l.rd->messages().size();
    auto   s0   = cp::play(*l.rd, {{0x8009, {{0x0006, 0, ""}, cp::result(0)}}});
    auto   s    = cp::play(*l.rd, cp::swipe(cp::swipe_block()));
    recorder r;
    ASSERT_EQ(start(l, r, 1, 100, 1, 30000), QX_RESULT_SUCCESS);
    auto a = l.drive(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(cmds_after(l, from, 6), (std::vector<uint16_t>{0x8009, 0x8007, 0x8227, 0x8200, 0x823F, 0x8103}));
    EXPECT_NE(l.log().find("ignoring results from cleanly ending previous buggy transaction"), std::string::npos);
}

// Application selection: a US common debit candidate hides the credit
// application of its IIN without asking the host; the host's choice must
// be one of the offered numbers, else INVALIDUSE with nothing sent and the
// cleanup cancelling.
TEST(CrosPay, ApplicationSelection)
{
    hidlane l(cros_profile::chb2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    {
        std::string list = cp::app_list({cp::app_template("A0000000031010", "476173", "VISA CREDIT"),
                                         cp::app_template("A0000000980840", "476173", "US DEBIT")});
        auto         s   = cp::play(*l.rd, cp::chip_to_online(list));
        sel_recorder r;
        ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 100, false, 7, 30000, recorder::cb, nullptr, sel_cb, &r),
                  QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(r.sel.n(), 0u);
        auto sel = find_msg(l.rd->messages(), 0x820C);
        ASSERT_TRUE(sel.has_value());
        EXPECT_EQ(hex(sel->data), "DF240101");
        recorder c;
        auto     s2 = cp::play(*l.rd, declined_online());
        ASSERT_EQ(QX_dev_reset_state(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
        l.drive(c);
        M_event_testclock_advance(600);
    }
    std::string two = cp::app_list({cp::app_template("A0000000031010", "476173", "VISA CREDIT"),
                                    cp::app_template("A0000000041010", "541333", "MASTERCARD")});
    struct row {
        const char *answer;
        QX_result_t result;
        const char *sent; // DF24 data, "" when nothing may be sent
    } rows[] = {
        {"1", QX_RESULT_SUCCESS, "DF240101"}, {"7", QX_RESULT_INVALIDUSE, ""},
        {"-1", QX_RESULT_INVALIDUSE, ""},     {"x", QX_RESULT_INVALIDUSE, ""},
        {"1x", QX_RESULT_INVALIDUSE, ""},
    };
    for (const auto &rw : rows) {
        SCOPED_TRACE(rw.answer);
        size_t       from = l.rd->messages().size();
        auto         s    = cp::play(*l.rd, cp::chip_to_online(two));
        sel_recorder r;
        ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 100, false, 7, 30000, recorder::cb, nullptr, sel_cb, &r),
                  QX_RESULT_SUCCESS);
        for (int i = 0; i < 100 && r.sel.n() == 0; i++) {
            l.settle();
            M_event_testclock_advance(100);
        }
        ASSERT_EQ(r.sel.n(), 1u);
        recorder u;
        ASSERT_EQ(QX_dev_update_extselect(l.dev, rw.answer, recorder::cb, &u), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        EXPECT_EQ(a.result, rw.result) << val(a, "error");
        auto cmds = l.commands(from);
        if (*rw.sent != '\0') {
            auto sel = find_msg(l.rd->messages(), 0x820C, count_cmd(l.commands(0), 0x820C) - 1);
            ASSERT_TRUE(sel.has_value());
            EXPECT_EQ(hex(sel->data), rw.sent);
            recorder c;
            auto     s2 = cp::play(*l.rd, declined_online());
            ASSERT_EQ(QX_dev_reset_state(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
            l.drive(c);
        } else {
            EXPECT_EQ(val(a, "error"), "Application choice is not one of the offered candidates");
            EXPECT_EQ(count_cmd(cmds, 0x820C), 0u);
            EXPECT_EQ(count_cmd(cmds, 0x8010), 1u);
        }
        M_event_testclock_advance(600);
    }
}

// Keyed entry: masked and encrypted account data, the reader's KSN, the
// expiry; keyed-entry errors.
TEST(CrosPay, Keyed)
{
    hidlane l(cros_profile::wpc2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    struct row {
        uint8_t     df50;
        QX_result_t result;
        const char *error;
    } rows[] = {{4, QX_RESULT_SUCCESS, ""}, {0xF9, QX_RESULT_GENERICFAIL, "Keyed entry error"}};
    for (const auto &rw : rows) {
        auto     s = cp::play(*l.rd, cp::keyed(rw.df50));
        recorder r;
        ASSERT_EQ(QX_dev_keyed(l.dev, 1, 2500, 0, recorder::cb, &r), QX_RESULT_SUCCESS);
        auto a = l.drive(r);
        EXPECT_EQ(a.result, rw.result) << val(a, "error");
        if (rw.result == QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "e_datafieldmasked"), "378282FFFFF0005");
            EXPECT_EQ(val(a, "e_datafield"), "00112233445566778899AABBCCDDEEFF");
            EXPECT_EQ(val(a, "e_id"), "FFFF9876543210E00003");
            EXPECT_EQ(val(a, "e_datafieldfmt"), "account");
            EXPECT_EQ(val(a, "expdate"), "1225");
        } else {
            EXPECT_EQ(val(a, "error"), rw.error);
        }
        M_event_testclock_advance(600);
    }
}

// Completion outcomes: reversal data after the online result is a decline;
// a card left in for the whole 90 s removal wait keeps the approval.
TEST(CrosPay, CompletionOutcomes)
{
    hidlane l(cros_profile::chb2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    struct row {
        bool        reversal;
        bool        removed;
        QX_result_t result;
        const char *error;
    } rows[] = {
        {true, true, QX_RESULT_CARDDECLINE, "card declined"},
        {false, false, QX_RESULT_SUCCESS, "<none>"},
    };
    for (const auto &rw : rows) {
        auto     s1 = cp::play(*l.rd, cp::chip_to_online("", false));
        auto     s2 = cp::play(*l.rd, cp::chip_complete(rw.reversal, 0, rw.removed));
        recorder r;
        ASSERT_EQ(start(l, r, 1, 100, 7, 30000), QX_RESULT_SUCCESS);
        ASSERT_EQ(l.drive(r).result, QX_RESULT_SUCCESS);
        recorder c;
        ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c), QX_RESULT_SUCCESS);
        uint64_t t0 = M_event_testclock_now_ms();
        auto     a  = l.drive(c, 200, 1000);
        EXPECT_EQ(a.result, rw.result);
        EXPECT_EQ(val(a, "error"), rw.error);
        if (!rw.removed) {
            EXPECT_GE(M_event_testclock_now_ms() - t0, 90000u);
        }
        M_event_testclock_advance(600);
    }
}

// A NAK right after the host's cancel: the reader NAKed a damaged cancel
// (it goes again once, a second later, and the reader's answer to the copy
// ends the cancel), or it took the cancel and the NAK is a stray (no copy).
// Either way the cancel flow sends no cancel of its own while the NAK
// waits: its 500 ms for an answer count from the copy.
TEST(CrosPay, CancelFollowedByANak)
{
    for (bool damaged : {true, false}) {
        SCOPED_TRACE(damaged ? "damaged cancel" : "stray NAK before its answer");
        hidlane l(cros_profile::chb2());
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t pfrom = l.rd->packets().size();
        size_t from  = l.rd->messages().size();
        if (damaged)
            l.rd->nak_command(0x8010);
        else
            l.rd->stray_nak(0x8010, sim::stray_when::before_answer);
        recorder c;
        ASSERT_EQ(QX_dev_reset_state(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
        auto a = l.drive(c, 2000, 10);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(l.commands(from), (std::vector<uint16_t>{0x8010}));
        std::vector<unsigned> flags;
        auto                  pk = l.rd->packets();
        for (size_t i = pfrom; i < pk.size(); i++)
            if (pk[i].size() > 6 && hex(pk[i].substr(4, 2)) == "8010")
                flags.push_back(static_cast<unsigned char>(pk[i][0]));
        EXPECT_EQ(flags, damaged ? (std::vector<unsigned>{0, 0x40}) : (std::vector<unsigned>{0}));
        EXPECT_EQ(l.log().find("Resending cancel command."), std::string::npos);
        EXPECT_TRUE(l.rd->complaints().empty());
    }
}

// Cancel: a "device busy" cancel result is not an error, the cancel is
// resent 500 ms later; a cancel after an unanswered one is sent again and
// a silent reader ends TIMEOUT both times.
TEST(CrosPay, CancelResendAndSilentReader)
{
    hidlane l(cros_profile::chb2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    {
        auto n = std::make_shared<std::atomic<int>>(0);
        l.rd->on_message([n](cros_reader &rd, const cros_reader::msg &m) {
            if (m.cmd != 0x8010)
                return false;
            rd.send_message(0x0011, (*n)++ == 0 ? 0x0B : 0x00, "");
            return true;
        });
        size_t   from = l.rd->messages().size();
        recorder c;
        ASSERT_EQ(QX_dev_reset_state(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
        auto a = l.drive(c);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(cmds_after(l, from, 2), (std::vector<uint16_t>{0x8010, 0x8010}));
        std::string log = l.log();
        EXPECT_NE(log.find("Ignoring cancel response, device busy. Will resend on next poll interval."),
                  std::string::npos);
        EXPECT_NE(log.find("Resending cancel command."), std::string::npos);
    }
    l.rd->silence(true);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // The silent reader records packets only: every one is a cancel.
        size_t   from = l.rd->packets().size();
        recorder c;
        ASSERT_EQ(QX_dev_reset_state(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
        auto a = l.drive(c);
        EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
        auto pk = l.rd->packets();
        ASSERT_GE(pk.size(), from + 2);
        for (size_t i = from; i < pk.size(); i++)
            EXPECT_EQ(hex(pk[i].substr(4, 5)), "80100000" "05") << i;
    }
    l.rd->silence(false);
}
