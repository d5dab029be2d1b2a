// XPI payments against the simulated PIN pad: routing of payment start,
// the card prompt and card entry requests byte for byte, chip, contactless
// and track answers, the second card step, the final tags, issuer scripts
// and the host decision, swipe, time-outs and cancels.
#include "devices/drivers/support_xpi_lane.hpp"

#include <zorvane/tlv.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using stub::answer;
using stub::recorder;
using xpilane::lane;
using xpilane::val;

const std::string FS = "\x1c";

// Takes ints so that values above 0x7F need no cast at the call, and so that zero bytes are kept,
// where a plain string literal would end at the first one.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s.push_back(static_cast<char>(c));
    return s;
}

std::string hex(const std::string &b)
{
    static const char *d = "0123456789ABCDEF";
    std::string        o;
    // The loop variable must be unsigned: with a signed char, 0xC1 would be negative and c >> 4
    // would index before the table. Here it gives d[12] and d[1], "C1".
    for (unsigned char c : b) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// A tag's hex value in hex chip data, "<none>" when absent.
std::string tag_of(const std::string &icc, const std::string &tag)
{
    M_hash_dict_t *t = M_tlv_parse_tlv(icc.c_str(), nullptr, 0);
    if (t == nullptr)
        return "<bad>";
    // The pointer belongs to the dictionary, so the text is copied into out before the dictionary
    // is destroyed.
    const char *v   = M_hash_dict_get_direct(t, tag.c_str());
    std::string out = v != nullptr ? v : "<none>";
    M_hash_dict_destroy(t);
    return out;
}

// A load with contact and contactless data for Visa.
QX_load_t *contact_load()
{
    // The caller owns the returned load and must destroy it; rig does so in its destructor.
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, "A000000003", 14, "10.00", 0);
    QX_load_set_emvfield(ld, "A000000003", 14, "10.00", 1);
    return ld;
}

// The default profile with another encryption type. "NOE" opens without the E14 step.
sim::xpi_profile profile(const std::string &enc)
{
    sim::xpi_profile p;
    p.encryption = enc;
    return p;
}

// One simulated terminal with its lane and load, plus short calls for the payment steps. load is
// declared before l because members are initialised in that order and the lane is built with the
// load. Tests take a mark, run a step and then ask which requests came after the mark.
struct rig {
    QX_load_t *load;
    lane       l;
    explicit rig(const std::string &enc = "NOE", bool with_contact = true)
        : load(with_contact ? contact_load() : QX_load_create()), l(profile(enc), load)
    {
    }
    ~rig() { QX_load_destroy(load); }
    size_t mark() { return l.term->requests().size(); }
    std::vector<sim::xpi_terminal::request> since(size_t from)
    {
        // One copy supplies both iterators, so requests recorded meanwhile cannot make them
        // disagree. from must come from an earlier mark() on the same rig, or it could lie past
        // the end.
        auto all = l.term->requests();
        return std::vector<sim::xpi_terminal::request>(all.begin() + static_cast<long>(from), all.end());
    }
    std::vector<std::string> cmds_since(size_t from)
    {
        // S00 serves several purposes told apart by its data, so the data is joined to the name:
        // "211" gives "S00211" and "2" gives "S002". Other commands appear by name alone.
        std::vector<std::string> out;
        for (const auto &r : since(from))
            out.push_back(r.cmd == "S00" ? "S00" + r.data : r.cmd);
        return out;
    }
    // Runs the card entry and, for a contact chip, the second step and final tags in one call.
    // start() stops after the card entry and leaves the rest to cont().
    answer begin(uint32_t type, uint64_t amount, uint32_t ifaces)
    {
        return l.run_op(12, [=](QX_dev_t *d) { return d->funcs.payment_begin(d, type, amount, ifaces); });
    }
    // ms is the entry time-out: 0 arms no timer and a positive value is in milliseconds. The tests
    // that do not deal with time pass -1.
    answer start(uint32_t type, uint64_t amount, uint32_t ifaces, int64_t ms = -1)
    {
        return l.run_op(13, [=](QX_dev_t *d) { return d->funcs.payment_start(d, type, amount, false, ifaces, ms); });
    }
    answer cont(uint64_t amount, bool debit)
    {
        return l.run_op(15, [=](QX_dev_t *d) { return d->funcs.payment_continue(d, amount, debit); });
    }
    answer complete(const std::string &icc)
    {
        // [=] copies the string into the lambda, so c_str() points to that copy and stays valid
        // during the call.
        return l.run_op(16, [=](QX_dev_t *d) { return d->funcs.payment_complete(d, icc.c_str(), false); });
    }
};

struct XpiPayment : ::testing::Test {};

// The same track card is presented in each case, so the track data must come out equal whether it
// was read by S20 or by the C30 card entry.
TEST_F(XpiPayment, StartRoutesByInterfacesAndLoad)
{
    struct tc {
        const char              *name;
        bool                     contact_load;
        uint32_t                 ifaces;
        std::vector<std::string> cmds;
    };
    // The interface bits are 1 for swipe, 2 for insert and 4 for tap, as the prompt texts in the
    // next test show. Asking for insert with a load that has no contact data falls back to S20.
    // The chip route first resets with S00 "211" and S01, then shows the prompt with D30 and
    // starts the entry with C30.
    const std::vector<tc> cases = {
        {"msr only", true, 0x1, {"S20"}},
        {"contact without contact data", false, 0x2, {"S20"}},
        {"contact", true, 0x3, {"S00211", "S01", "D30", "C30"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The load is fixed when the rig is built, so each case needs its own rig and its own
        // open.
        rig r("NOE", c.contact_load);
        ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
        r.l.term->present_card(sim::xpi_card::track);
        size_t m = r.mark();
        auto   a = r.start(1, 1000, c.ifaces);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(r.cmds_since(m), c.cmds);
        EXPECT_EQ(val(a, "trackdata"), "%B4761739001010010^VISA TEST/CARD^25122011143800440000000?"
                                       ";4761739001010010=25122011143804400000?");
    }
}

// Checks D30 and C30 for several transaction types and amounts on one open device. A contactless
// card is presented so that start() finishes without a second step.
TEST_F(XpiPayment, CardPromptAndCardEntryBytes)
{
    rig r;
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    r.l.term->present_card(sim::xpi_card::contactless);
    struct tc {
        uint32_t    type;
        uint64_t    amount;
        uint32_t    ifaces;
        std::string d30;
        std::string tt;     // elements 5 and 10
        std::string amount_el;
    };
    // In D30 each line of text follows a separator and a "0", so an empty line is a lone "0". The
    // amount goes into C30 as element C1 with the fewest big-endian bytes that hold it: 123456 is
    // 01 E2 40, hence C1 03 01 E2 40, and 0 is C1 00. The amount is in cents, so 5 shows as
    // "$0.05".
    const std::vector<tc> cases = {
        {1, 5, 0x7, FS + "1" + FS + "0PURCHASE" + FS + "0$0.05" + FS + "0INSERT SWIPE" + FS + "0TAP", bytes({0}),
         bytes({0xC1, 0x01, 0x05})},
        // A purchase of 0 asks for the quick-chip placeholder amount (1.23).
        {1, 0, 0x2, FS + "1" + FS + "0PURCHASE" + FS + "0" + FS + "0INSERT " + FS + "0", bytes({0}),
         bytes({0xC1, 0x01, 0x7B})},
        {3, 0, 0x6, FS + "1" + FS + "0VERIFICATION" + FS + "0" + FS + "0INSERT " + FS + "0TAP", bytes({0}),
         bytes({0xC1, 0x00})},
        {2, 123456, 0x2, FS + "1" + FS + "0REFUND" + FS + "0$1234.56" + FS + "0INSERT " + FS + "0", bytes({0x20}),
         bytes({0xC1, 0x03, 0x01, 0xE2, 0x40})},
        {4, 0, 0x3, FS + "1" + FS + "0BALANCE INQUIRY" + FS + "0" + FS + "0INSERT SWIPE" + FS + "0", bytes({0x30}),
         bytes({0xC1, 0x00})},
        // An amount text beyond 14 characters leaves the line empty.
        {1, 1000000000000000ULL, 0x2, FS + "1" + FS + "0PURCHASE" + FS + "0" + FS + "0INSERT " + FS + "0",
         bytes({0}), bytes({0xC1, 0x07, 0x03, 0x8D, 0x7E, 0xA4, 0xC6, 0x80, 0x00})},
    };
    // The tags asked for in element E1: 9 tags of one byte and 29 of two make 9 + 58 = 67 bytes,
    // the 0x43 that stands as the length of E1 below. A change to this list must change that
    // length too.
    const std::string tags = hex(bytes({0x5F, 0x20, 0x5F, 0x2A, 0x71, 0x72, 0x82, 0x84, 0x87, 0x8A, 0x91, 0x9A, 0x9C,
                                        0x9F, 0x06, 0x9F, 0x07, 0x9F, 0x08, 0x9F, 0x09, 0x9F, 0x0D, 0x9F, 0x0E, 0x9F,
                                        0x0F, 0x9F, 0x10, 0x9F, 0x11, 0x9F, 0x12, 0x9F, 0x1A, 0x9F, 0x1E, 0x9F, 0x21,
                                        0x9F, 0x34, 0x9F, 0x35, 0x9F, 0x37, 0x9F, 0x40, 0x9F, 0x41, 0x9F, 0x4C, 0x9F,
                                        0x53, 0x9F, 0x5B, 0x9F, 0x66, 0x9F, 0x6B, 0x9F, 0x6C, 0x9F, 0x6D, 0x9F, 0x6E,
                                        0x9F, 0x7C}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.d30);
        // The rig is shared by the cases, so a new mark keeps the requests of earlier cases out.
        size_t m = r.mark();
        auto   a = r.start(c.type, c.amount, c.ifaces);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto d30 = r.l.term->requests("D30").back();
        EXPECT_EQ(d30.data, c.d30);
        auto c30 = r.since(m).back();
        ASSERT_EQ(c30.cmd, "C30");
        const std::string &d = c30.data;
        // Must hold before the fixed offsets are read: after the two length bytes, indexes up to
        // 15 and substr(16) are used.
        ASSERT_GT(d.size(), 24u);
        // The first two bytes are a big-endian length that does not count itself. The casts keep
        // bytes above 0x7F from turning negative.
        size_t len = (static_cast<unsigned char>(d[0]) << 8) | static_cast<unsigned char>(d[1]);
        EXPECT_EQ(len, d.size() - 2);
        std::string body = d.substr(2);
        // Elements 1 and 2 hold 00 and 01. Elements 3 and 4 hold three bytes each at offsets 8 to
        // 10 and 13 to 15; as they follow the clock, their form is checked and not their value.
        EXPECT_EQ(body.substr(0, 8), bytes({0xC1, 1, 0, 0xC1, 1, 1, 0xC1, 3}));
        EXPECT_EQ(body.substr(11, 2), bytes({0xC1, 3}));
        // Date and time are packed BCD.
        for (size_t i : {8u, 9u, 10u, 13u, 14u, 15u}) {
            auto b = static_cast<unsigned char>(body[i]);
            EXPECT_TRUE((b >> 4) <= 9 && (b & 15) <= 9) << i;
        }
        // Elements 5 to 10 and the head of the tag list. The transaction type byte appears twice,
        // as 5 and as 10, with '1', an empty element, the amount and another empty element between
        // them.
        std::string rest = bytes({0xC1, 1}) + c.tt + bytes({0xC1, 1, '1', 0xC1, 0}) + c.amount_el +
                           bytes({0xC1, 0, 0xC1, 1}) + c.tt + bytes({0xE1, 0x43});
        EXPECT_EQ(hex(body.substr(16)), hex(rest) + tags);
    }
    // Without a transaction type nothing is sent.
    size_t m = r.mark();
    auto   a = r.start(0, 100, 0x2);
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(val(a, "error"), "Failed to determine transaction type");
    // The check is for C30 alone, so a command sent ahead of the card entry would not fail it.
    for (const auto &c : r.cmds_since(m))
        EXPECT_NE(c, "C30");
}

// Follows a contact chip payment from begin() to the host's approval. begin() runs the card entry
// (C30), the second step (C32) and the final tags (C36); complete() then passes the host's answer
// to the terminal.
TEST_F(XpiPayment, ContactChipBeginRunsTheSecondStepAndFinalTags)
{
    rig r;
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    r.l.term->present_card(sim::xpi_card::contact);
    // Set before begin(), which must return the KSN and PIN block checked below.
    r.l.term->set_online_pin(true);
    size_t m = r.mark();
    auto   a = r.begin(1, 1000, 0x7);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(r.cmds_since(m), (std::vector<std::string>{"S00211", "S01", "D30", "C30", "C32", "C36"}));
    auto c32 = r.l.term->requests("C32").back().data;
    // The length 0x0033 is 51: 4 bytes for the amount (1000 is 03E8), 2 for the empty element, 7
    // elements of 3 bytes, and 2 + 22 for E1 with its tag list.
    EXPECT_EQ(hex(c32), "0033" "C10203E8" "C100" "C10100C10100C10100C10100C10101C10100C10100"
                        "E116" "829F10345F289F419F0D9F0E9F0F9F029F038A919F1E");
    // The final tags: the length 0x0044 covers E1, its length byte and 66 bytes of tags. That is
    // one less than in C30, because tag 87 is not asked for again; the search for 0x87 confirms
    // it.
    auto c36 = r.l.term->requests("C36").back().data;
    EXPECT_EQ(hex(c36.substr(0, 4)), "0044E142");
    EXPECT_EQ(c36.size(), 2u + 2u + 66u);
    EXPECT_EQ(c36.find(std::string(1, '\x87')), std::string::npos);
    const std::string icc = val(a, "icc");
    EXPECT_EQ(tag_of(icc, "5A"), "4761739001010010");
    EXPECT_EQ(tag_of(icc, "9F26").size(), 16u);        // second step: the card's cryptogram
    EXPECT_EQ(tag_of(icc, "9F36"), "0031");             // ... with the card's counter
    EXPECT_EQ(tag_of(icc, "9F1A"), "0840");             // template flattened
    EXPECT_EQ(tag_of(icc, "9F37"), "5E1A7C01");         // final tags (the card entry's)
    EXPECT_EQ(tag_of(icc, "C2"), "<none>");
    EXPECT_EQ(tag_of(icc, "9FA005"), "<none>");
    EXPECT_EQ(val(a, "goonline"), "yes");
    EXPECT_EQ(val(a, "needcomplete"), "yes");
    // Absent because begin() has already run the second step; the completion is what remains.
    EXPECT_EQ(val(a, "needcontinue"), "<none>");
    EXPECT_EQ(val(a, "ksn"), "FFFF9876543210E00001");
    EXPECT_EQ(val(a, "pin"), "8C1D3A5F7E2B9046");
    EXPECT_EQ(val(a, "rfid"), "<none>");

    // The host approves with two scripts: 71 goes first, then 72, then the
    // decision; the screen is cleared at the end.
    m = r.mark();
    r.l.term->set_script_results("1000000000");
    // The chip data lists 72 ahead of 71 on purpose, so that the order of the two C25 requests
    // cannot come from the order of the input.
    auto c = r.complete("8A023030" "910A11223344556677883030" "7206860411223344" "710586030A0B0C");
    ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
    EXPECT_EQ(r.cmds_since(m), (std::vector<std::string>{"C25", "C25", "C34", "S002"}));
    auto c25 = r.l.term->requests("C25");
    ASSERT_EQ(c25.size(), 2u);
    // The script goes as hex text, with its length just before its value: 05 for five bytes here
    // and 06 for six in the next.
    EXPECT_EQ(c25[0].data, "71001005" "86030A0B0C");
    EXPECT_EQ(c25[1].data, "72001006" "860411223344");
    auto c34 = r.l.term->requests("C34").back().data;
    // C34 is binary. 0x0018 is 24: two elements of 3 bytes, then E1 with its length byte and 16
    // bytes, the 4 of tag 8A and the 12 of tag 91. The scripts have gone out by C25 and are left
    // out here.
    EXPECT_EQ(hex(c34), "0018" "C10100" "C10100" "E110" "8A023030" "910A11223344556677883030");
    EXPECT_EQ(tag_of(val(c, "icc"), "9F5B"), "1000000000");
    EXPECT_EQ(tag_of(val(c, "icc"), "C2"), "<none>");
}

// Each decision completes a card transaction of its own (a card entry and
// its second step first).
TEST_F(XpiPayment, HostDecisionBytes)
{
    rig r;
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    r.l.term->present_card(sim::xpi_card::contact);
    struct tc {
        std::string icc, e1, script_results, want_9f5b;
    };
    // The first C1 element carries the decision: 00 for response code 3030, 01 for 3035 and 03 for
    // 5A33. Empty chip data is treated as 5A33, and the tag 8A is made up for it. Chip data that
    // parses but has no 8A gives 01 and an empty E1. A script result of "00" leaves 9F5B out of
    // the answer.
    const std::vector<tc> cases = {
        {"8A023030", "C10100C10100E1048A023030", "00", "<none>"},
        {"8A025A33", "C10103C10100E1048A025A33", "00", "<none>"},
        {"8A023035", "C10101C10100E1048A023035", "1000000000", "1000000000"},
        {"", "C10103C10100E1048A025A33", "00", "<none>"},
        {"9F2701FF", "C10101C10100E100", "00", "<none>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.icc);
        r.l.term->set_script_results(c.script_results);
        ASSERT_EQ(r.begin(1, 1000, 0x2).result, QX_RESULT_SUCCESS);
        // Taken after begin(), so that the card entry and second step are not counted among the
        // completion's requests.
        size_t m = r.mark();
        auto   a = r.complete(c.icc);
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        // The terminal records the clean-up's request after its ACK, which
        // may come after the answer.
        EXPECT_TRUE(r.l.last_is("S00"));
        EXPECT_EQ(r.cmds_since(m), (std::vector<std::string>{"C34", "S002"}));
        // substr(2) drops the two length bytes, so the expected texts start at the first element.
        EXPECT_EQ(hex(r.l.term->requests("C34").back().data.substr(2)), c.e1);
        EXPECT_EQ(tag_of(val(a, "icc"), "9F5B"), c.want_9f5b);
    }
    // The card declines the host's approval: C34 answers 00, but its last
    // cryptogram is an AAC.
    for (const char *cid : {"00", "01"}) {
        SCOPED_TRACE(cid);
        r.l.term->set_script_results("00");
        r.l.term->set_final_cid(cid);
        ASSERT_EQ(r.begin(1, 1000, 0x2).result, QX_RESULT_SUCCESS);
        auto d = r.complete("8A023030");
        EXPECT_EQ(d.result, QX_RESULT_CARDDECLINE);
        EXPECT_EQ(val(d, "error"), "Declined by card");
        EXPECT_EQ(tag_of(val(d, "icc"), "9F27"), cid);
    }
    // Back to a TC (upper bits 01), so that the steps below do not meet the declining card.
    r.l.term->set_final_cid("40");
    // Chip data that does not parse is refused before anything is sent.
    size_t m = r.mark();
    auto   a = r.complete("8A02ZZ");
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
    // The clean-up S00 still goes out although the completion was refused; no C25 or C34 does.
    EXPECT_EQ(r.cmds_since(m), (std::vector<std::string>{"S002"}));
    // A script the terminal refuses fails the completion.
    r.l.term->script_reply("C25", "C2501");
    // begin() sends no C25, so the scripted refusal is still waiting when complete() loads the
    // script.
    ASSERT_EQ(r.begin(1, 1000, 0x2).result, QX_RESULT_SUCCESS);
    a = r.complete("710586030A0B0C8A023030");
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "Failed to load issuer script");
}

// A contactless chip needs no second step, so begin() ends after C30 and the answer is ready for
// the host. The CVM result in 9F34 is derived from 9FA006, which is then dropped from the chip
// data.
TEST_F(XpiPayment, ContactlessChipDerivesCvmAndSkipsTheSecondStep)
{
    rig r;
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    r.l.term->present_card(sim::xpi_card::contactless);
    size_t m = r.mark();
    auto   a = r.begin(1, 1000, 0x7);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(r.cmds_since(m), (std::vector<std::string>{"S00211", "S01", "D30", "C30"}));
    EXPECT_EQ(tag_of(val(a, "icc"), "9F34"), "1F0302");
    EXPECT_EQ(tag_of(val(a, "icc"), "9FA006"), "<none>");
    EXPECT_EQ(val(a, "pinbypass"), "yes");
    EXPECT_EQ(val(a, "rfid"), "yes");
    EXPECT_EQ(val(a, "goonline"), "yes");
    EXPECT_EQ(val(a, "needcontinue"), "<none>");

    m = r.mark();
    // Continuing after a contactless entry skips C32 and just fetches the final tags. There is no
    // host decision left to deliver, so neither goonline nor needcomplete is set.
    auto c = r.cont(1000, false);
    ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
    EXPECT_EQ(r.cmds_since(m), (std::vector<std::string>{"C36"}));
    EXPECT_EQ(val(c, "needcomplete"), "<none>");
    EXPECT_EQ(val(c, "goonline"), "<none>");

    // A 9FA005 of length 0 is no PIN bypass: the element is not kept.
    r.l.term->script_reply("C30", sim::xpi::len_reply("C31", "00",
                                                      sim::xpi::tlv("5A", sim::xpi::unhex("4761739001010010")) +
                                                          sim::xpi::tlv("9F39", "\x05") + sim::xpi::tlv("9FA005", "")));
    a = r.start(1, 100, 0x2);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "pinbypass"), "<none>");
    // start() does not run the second step itself, so for this contact chip answer it tells the
    // caller to continue.
    EXPECT_EQ(val(a, "needcontinue"), "yes");

    // The 9FA006 table.
    struct cvm {
        const char *v;
        const char *want;
        bool        bypass;
    };
    // The first byte selects the CVM result and a second byte of 01 reports PIN bypass: "0501"
    // gives 1F0302 with bypass, "0100" gives 020300 without. An unknown value such as "07" and a
    // null pointer both give 3F0000 and no bypass.
    for (const auto &t : std::vector<cvm>{{"0100", "020300", false}, {"0201", "3F0000", true}, {"0400", "1E0300", false},
                                          {"0501", "1F0302", true}, {"0600", "040300", false}, {"07", "3F0000", false},
                                          {nullptr, "3F0000", false}}) {
        // Starts as the opposite of the wanted value, so the function has to write it in every
        // case, null included.
        bool bp = !t.bypass;
        EXPECT_STREQ(QX_xpi_9f34_from_9fa006(t.v, &bp), t.want);
        EXPECT_EQ(bp, t.bypass);
    }
}

TEST_F(XpiPayment, SecondStepDecisionsAndOfflineDecline)
{
    struct tc {
        uint32_t    type;
        bool        debit;
        std::string cid;
        QX_result_t want;
        std::string goonline, needcomplete;
        bool        c36;
    };
    // Type 1 is a purchase and type 2 a refund. With card answer "80" the refund stays offline
    // unless it is debit, when it needs the host and a completion like the purchase. With "00" the
    // card declines: the final tags are not fetched, yet goonline and needcomplete are still
    // reported.
    const std::vector<tc> cases = {
        {1, false, "80", QX_RESULT_SUCCESS, "yes", "yes", true},
        {2, false, "80", QX_RESULT_SUCCESS, "<none>", "<none>", true},
        {2, true, "80", QX_RESULT_SUCCESS, "yes", "yes", true},
        {6, false, "80", QX_RESULT_SUCCESS, "<none>", "<none>", true},
        {10, false, "80", QX_RESULT_SUCCESS, "yes", "yes", true},
        {1, false, "00", QX_RESULT_CARDDECLINE, "yes", "yes", false},
    };
    rig r;
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    r.l.term->present_card(sim::xpi_card::contact);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.cid);
        r.l.term->set_cid(c.cid);
        // start() and not begin(), so that the second step is left for cont() and its debit flag.
        ASSERT_EQ(r.start(c.type, 500, 0x2).result, QX_RESULT_SUCCESS);
        size_t m = r.mark();
        auto   a = r.cont(500, c.debit);
        EXPECT_EQ(a.result, c.want) << val(a, "error");
        EXPECT_EQ(val(a, "goonline"), c.goonline);
        EXPECT_EQ(val(a, "needcomplete"), c.needcomplete);
        auto cmds = r.cmds_since(m);
        const std::vector<std::string> want = c.c36 ? std::vector<std::string>{"C32", "C36"} : std::vector<std::string>{"C32"};
        EXPECT_EQ(cmds, want);
        EXPECT_EQ(val(a, "error"), c.want == QX_RESULT_CARDDECLINE ? "Declined by card" : "<none>");
    }
}

// Covers track data read at the card entry (C30) and by a plain swipe (S20), with malformed,
// cancelled and removed-card answers. A failure must leave no track data in the result.
TEST_F(XpiPayment, TrackAnswersAndSwipe)
{
    const std::string t1 = "%B4761739001010010^VISA TEST/CARD^25122011143800440000000?";
    const std::string t2 = ";4761739001010010=25122011143804400000?";
    rig               r;
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    struct tc {
        const char *name;
        std::string c31; // scripted reply; empty: the test card
        sim::xpi_card card;
        QX_result_t want;
        std::string track, rfid, error;
    };
    // Wraps a track text in element C2. In the scripted replies the text has one extra character
    // at its end, which the driver drops: t1 + "x" comes out as t1, and "x" alone as nothing.
    auto c2 = [](const std::string &t) { return sim::xpi::tlv("C2", t); };
    // The first C2 element holds track 2 and the second track 1, but the result puts track 1
    // first. Chip data must follow the tracks, and its 9F39 tells the two kinds apart: 0x91 sets
    // rfid and 0x90 does not. The broken replies are cut short on purpose: 5A 08 47 announces
    // eight bytes and has one. They are built with an explicit length to fix exactly how many
    // bytes are sent.
    const std::vector<tc> cases = {
        {"msd", "", sim::xpi_card::msd, QX_RESULT_SUCCESS, t1 + t2, "yes", "<none>"},
        {"swipe at the entry", "", sim::xpi_card::track, QX_RESULT_SUCCESS, t1 + t2, "<none>", "<none>"},
        // A first element of length 0 is an empty text.
        {"empty element", sim::xpi::len_reply("C31", "21", c2("") + c2(t1 + "x") + sim::xpi::tlv("9F39", "\x90")),
         sim::xpi_card::none, QX_RESULT_SUCCESS, t1, "<none>", "<none>"},
        {"third element skipped",
         sim::xpi::len_reply("C31", "21", c2(t2 + "x") + c2(t1 + "x") + c2("zz") + sim::xpi::tlv("9F39", "\x91")),
         sim::xpi_card::none, QX_RESULT_SUCCESS, t1 + t2, "yes", "<none>"},
        {"both empty", sim::xpi::len_reply("C31", "21", c2("") + c2("x") + sim::xpi::tlv("9F39", "\x90")),
         sim::xpi_card::none, QX_RESULT_BADREAD, "<none>", "<none>", "Failed to parse trackdata"},
        // Track text read before a failure stays out of the result.
        {"no chip data after the tracks", sim::xpi::len_reply("C31", "21", c2(t2 + "x") + c2(t1 + "x")),
         sim::xpi_card::none, QX_RESULT_BADREAD, "<none>", "<none>", "Failed to parse trackdata"},
        {"bad chip data after the tracks",
         sim::xpi::len_reply("C31", "21", c2(t2 + "x") + c2(t1 + "x") + std::string("\x9F\x39\x05", 3)),
         sim::xpi_card::none, QX_RESULT_BADREAD, "<none>", "<none>", "Failed to parse trackdata"},
        {"bad chip answer", sim::xpi::len_reply("C31", "00", std::string("\x5A\x08\x47", 3)), sim::xpi_card::none,
         QX_RESULT_BADREAD, "<none>", "<none>", "Failed to parse icc data"},
        {"eot", std::string("C31\x04", 4), sim::xpi_card::none, QX_RESULT_CANCEL, "<none>", "<none>", "Canceled"},
        {"card removed", sim::xpi::len_reply("C31", "23", ""), sim::xpi_card::none, QX_RESULT_CARDREMOVED, "<none>",
         "<none>", "Card removed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // For the scripted replies the card is none, so the answer comes from the script; an empty
        // c31 leaves it to the presented card.
        r.l.term->present_card(c.card);
        if (!c.c31.empty())
            r.l.term->script_reply("C30", c.c31);
        auto a = r.start(1, 100, 0x2);
        EXPECT_EQ(a.result, c.want) << val(a, "error");
        EXPECT_EQ(val(a, "trackdata"), c.track);
        EXPECT_EQ(val(a, "rfid"), c.rfid);
        EXPECT_EQ(val(a, "error"), c.error);
    }

    // Swipe: S20 with the amount, the tracks in the terminal's order.
    r.l.term->present_card(sim::xpi_card::msd);
    auto a = r.start(1, 2599, 0x1);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    // A payment adds the amount in cents after a separator; the non-financial swipe further down
    // sends "000" alone.
    EXPECT_EQ(r.l.term->requests("S20").back().data, "000" + FS + "2599");
    EXPECT_EQ(val(a, "trackdata"), t1 + t2);
    EXPECT_EQ(val(a, "rfid"), "yes");
    a = r.l.run_op(17, [](QX_dev_t *d) { return d->funcs.nonfinancial_swipe(d); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(r.l.term->requests("S20").back().data, "000");
    struct sc {
        std::string reply;
        QX_result_t want;
    };
    // The codes 01, 02 and 03 become bad read, time-out and cancel. The last reply reports
    // success, but its tracks are in the wrong order, so it is a bad read too.
    for (const auto &s : std::vector<sc>{{"S2001", QX_RESULT_BADREAD},
                                         {"S2002", QX_RESULT_TIMEOUT},
                                         {"S2003", QX_RESULT_CANCEL},
                                         {"S2000" + t2 + FS + t1, QX_RESULT_BADREAD}}) {
        r.l.term->script_reply("S20", s.reply);
        a = r.start(1, 0, 0x1);
        EXPECT_EQ(a.result, s.want) << s.reply;
        EXPECT_EQ(val(a, "trackdata"), "<none>");
    }
}

// Runs a card entry that no card answers, ended first by a host cancel in real time and then by
// its time-out on a test clock.
TEST_F(XpiPayment, EntryTimeoutAndHostCancel)
{
    rig r;
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    // A time-out of 0 arms no timer: the entry waits until cancelled.
    recorder a;
    size_t   m = r.mark();
    r.l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x2, 0); }, a);
    // Waits until C30 is acknowledged and not merely recorded, so that the cancel meets an entry
    // that is waiting for a card.
    ASSERT_TRUE(r.l.until([&] {
        auto c = r.cmds_since(m);
        return !c.empty() && c.back() == "C30" && QX_xpi_layer_state(r.l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD;
    }));
    bool armed = true;
    // The timer belongs to the event loop, so it is read there. armed starts as true, so the check
    // cannot pass unless the lambda has run and found no running timer.
    stub::on_loop([&] { armed = r.l.dev->timeout_timer != nullptr && M_event_timer_get_status(r.l.dev->timeout_timer); });
    EXPECT_FALSE(armed);
    EXPECT_TRUE(a.copy().empty());
    // The host cancels: one S00 "200", the entry ends as cancelled.
    recorder c;
    // SUCCESS means the cancel was accepted; the entry itself ends later, through recorder a.
    ASSERT_EQ(QX_cancel(r.l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
    auto got = lane::wait(a);
    EXPECT_EQ(got.result, QX_RESULT_CANCEL) << ::testing::PrintToString(r.cmds_since(m));
    // The message layer must be idle before the requests are counted and the next entry starts, or
    // the tail of the cancel could fall into either.
    ASSERT_TRUE(r.l.until([&] { return QX_xpi_layer_state(r.l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
    size_t s00 = 0;
    // Counts S00 with data "200" only, since the reset before the entry also sends an S00, with
    // "211".
    for (const auto &q : r.since(m))
        s00 += q.cmd == "S00" && q.data == "200" ? 1 : 0;
    EXPECT_EQ(s00, 1u);

    // Created after the first part, so from here on time moves only when the test advances it.
    xpilane::testclock clock;
    // A time-out of 2000 ms ends the silent entry with TIMEOUT.
    recorder b;
    m = r.mark();
    r.l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x2, 2000); }, b);
    ASSERT_TRUE(r.l.until([&] {
        auto c2 = r.cmds_since(m);
        return !c2.empty() && c2.back() == "C30";
    }));
    // The timer must be armed before the clock moves; an advance made earlier would not count
    // towards the 2000 ms.
    ASSERT_TRUE(stub::armed(&r.l.dev->timeout_timer));
    // Reaches the time-out exactly. The loop below then moves the clock in steps of 100 ms, at
    // most 200 times or 20 seconds of test time, and stops as soon as the answer is there.
    M_event_testclock_advance(2000);
    // The cancel cleanup that follows the time-out waits on the same clock.
    for (int i = 0; i < 200 && !b.wait(1, 10); i++)
        M_event_testclock_advance(100);
    got = lane::wait(b);
    EXPECT_EQ(got.result, QX_RESULT_TIMEOUT);
}

} // namespace
