// PAX payment flows against the simulated terminal and its documented test
// cards: the "A50" request, the card read back, begin/continue/complete,
// the see-phone retry, PIN entry, card class and card removal, and no card
// data in any log line.
#include "devices/drivers/support_pax_lane.hpp"

using namespace paxlane;

namespace {

// FS separates the fields of a request and US the parts within one field. The constructor takes
// the count first, then the character.
const std::string FS(1, 0x1C);
const std::string US(1, 0x1F);
// The tag list runs on without separators and is expected verbatim in both A50 and A40, so a
// change to the driver's list must be made here too.
const std::string k_tags = "4F508284959A9B9C5F245F2A5F2D5F349F029F039F069F099F109F129F1A9F1E9F219F269F279F339F349F35"
                           "9F369F379F399F409F419F539F6EFF109F7C9F709F109F33";

std::vector<std::string> fields(lane &l, const std::string &cmd)
{
    auto r = l.term->requests(cmd);
    return r.empty() ? std::vector<std::string>{"<none>"} : r.back().fields;
}

// Joining the fields again lets one string comparison cover their number and order as well: an
// empty last field still leaves its FS at the end.
std::string joined(lane &l, const std::string &cmd) { return sim::pax::join(fields(l, cmd), 0x1C); }

// Field 8 is the terminal type, set for no particular AID. Field 29 is PIN bypass for one AID,
// "yes" on the contact side (0) and "no" on the tap side (1). CardsRead relies on the first,
// BeginContinue on the others. The caller has to destroy the load.
QX_load_t *make_load()
{
    QX_load_t *load = QX_load_create();
    QX_load_set_emvfield(load, nullptr, 8, "22", 0);
    QX_load_set_emvfield(load, "A0000000031010", 29, "yes", 0);
    QX_load_set_emvfield(load, "A0000000031010", 29, "no", 1);
    return load;
}

// The load is destroyed once the lane is built and before the open, so no test can use it
// afterwards. The open is checked with EXPECT because a fatal assertion cannot be used in a
// function that returns a value.
std::unique_ptr<lane> opened(sim::pax_profile p = {})
{
    QX_load_t *load = make_load();
    auto       l    = std::make_unique<lane>(conn::tcp, p, "", "", load);
    QX_load_destroy(load);
    EXPECT_EQ(l->open().result, QX_RESULT_SUCCESS);
    return l;
}

// The driver takes the quick flag before the interfaces, this helper after them. Interface bit 1
// is swipe, and 6 stands for contact and tap together, so 7 enables all three. The values are
// copied into the lambda.
answer start(lane &l, uint32_t type, uint64_t amount, uint32_t ifaces = 6, bool quick = false)
{
    return l.run_op(13, [=](QX_dev_t *d) { return d->funcs.payment_start(d, type, amount, quick, ifaces, 30000); });
}

} // namespace

// The request's fields, exactly; refused requests send nothing.
TEST(PaxPayment, StartRequest)
{
    // Fields 3 to 6, counted from 0, switch the entry modes: mask 6 gives 0,0,1,1, mask 1 gives
    // 1,0,0,0, and a keyed request gives 0,1,0,0. For keyed rows the last number holds the verify
    // bits instead: 5 is 1 + 4, and field 11 becomes "1", an empty part and "1". The largest
    // amount accepted is 99999999; one more is refused.
    struct row {
        const char *what;
        bool        keyed;
        uint32_t    type;
        uint64_t    amount;
        uint32_t    ifaces_or_verify;
        QX_result_t result;
        const char *error;
        std::string request; // "" when nothing may be sent
    } rows[] = {
        {"contact and tap", false, 1, 1000, 6, QX_RESULT_SUCCESS, "<none>",
         "01" + FS + "01" + FS + "1000" + FS + "0" + FS + "0" + FS + "1" + FS + "1" + FS + "1" + FS + "0" + FS + "0" + FS +
             "0" + FS + "" + FS + "1" + FS + "2" + FS + FS + FS + FS + FS + FS + k_tags + FS + "9999" + FS + FS + "1"},
        {"largest amount, refund, swipe", false, 2, 99999999, 1, QX_RESULT_SUCCESS, "<none>",
         "01" + FS + "02" + FS + "99999999" + FS + "1" + FS + "0" + FS + "0" + FS + "0" + FS + "1" + FS + "0" + FS + "0" +
             FS + "0" + FS + "" + FS + "1" + FS + "2" + FS + FS + FS + FS + FS + FS + k_tags + FS + "9999" + FS + FS + "1"},
        {"keyed exp and zip", true, 1, 500, 5, QX_RESULT_SUCCESS, "<none>",
         "01" + FS + "01" + FS + "500" + FS + "0" + FS + "1" + FS + "0" + FS + "0" + FS + "1" + FS + "0" + FS + "0" + FS +
             "0" + FS + "1" + US + US + "1" + FS + "1" + FS + "2" + FS + FS + FS + FS + FS + FS + k_tags + FS + "9999" +
             FS + FS + "1"},
        {"too much", false, 1, 100000000, 6, QX_RESULT_PARAMNOTSUPPORTED, "Amount exceeds maximum", ""},
        {"no interfaces", false, 1, 100, 0, QX_RESULT_INVALIDUSE, "No interfaces enabled", ""},
        {"no type", false, 0, 100, 2, QX_RESULT_INVALIDUSE, "Unsupported transaction type", ""},
    };
    auto l = opened();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The card is put in place before the request, because the simulated terminal answers A50
        // from it.
        l->term->set_card(sim::pax::test_card(r.keyed ? "keyed" : "chip"));
        size_t before = l->term->requests("A50").size();
        answer a      = r.keyed ? l->run_op(18, [&](QX_dev_t *d) { return d->funcs.keyed(d, r.type, r.amount, r.ifaces_or_verify); })
                                : start(*l, r.type, r.amount, r.ifaces_or_verify);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, "error"), r.error);
        if (r.request.empty()) {
            // Comparing the count is needed here, since joined() would return the request of an
            // earlier row.
            EXPECT_EQ(l->term->requests("A50").size(), before);
            continue;
        }
        EXPECT_EQ(joined(*l, "A50"), r.request);
    }
}

// Every test card read by a payment start: the result's marks and data.
TEST(PaxPayment, CardsRead)
{
    struct row {
        const char                                       *card;
        QX_result_t                                       result;
        std::vector<std::pair<std::string, std::string>> want;
    } rows[] = {
        {"chip", QX_RESULT_SUCCESS,
         {{"needcontinue", "yes"}, {"rfid", "<none>"}, {"e_id", "FFFF9876543210E00001"},
          {"e_trackdata", ";476173******0010=29122010?|ENCT2:6B1F0C44A9"}}},
        {"tap", QX_RESULT_SUCCESS, {{"rfid", "yes"}, {"needcontinue", "<none>"}}},
        {"fallback", QX_RESULT_SUCCESS,
         {{"emv_fallback", "chipmalfunction"}, {"icc", "<none>"}, {"needcontinue", "<none>"},
          {"e_trackdata", ";476173******0010=29122010?|ENCT1:99AB|ENCT2:5521"}}},
        {"keyed", QX_RESULT_SUCCESS,
         {{"e_datafield", "4761739001010010|4829"}, {"e_datafieldfmt", "accountcvv2split"},
          {"e_datafieldmasked", "476173******0010"}, {"expdate", "1229"}, {"zip", "30301"}, {"e_trackdata", "<none>"}}},
        {"declined", QX_RESULT_CARDDECLINE, {{"error", "Declined by card"}, {"needcontinue", "<none>"}}},
        {"chipfail", QX_RESULT_FAILURE_ICC, {{"error", "Chip Read Error"}, {"icc", "yes"}}},
        {"emptyacct", QX_RESULT_BADREAD, {{"error", "Bad read"}, {"needcontinue", "<none>"}}},
    };
    auto l = opened();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.card);
        l->term->set_card(sim::pax::test_card(r.card));
        // Interfaces 7 leaves swipe enabled beside contact and tap, so the same call serves all
        // rows.
        answer a = start(*l, 1, 1000, 7);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        for (const auto &kv : r.want)
            EXPECT_EQ(val(a, kv.first), kv.second) << kv.first;
    }
    // The chip card's data without 9F35 gets the terminal type.
    l->term->set_card(sim::pax::test_card("chip"));
    answer a = start(*l, 1, 1000, 7);
    // 9F35 is the tag, 01 its length in bytes and 22 the value that make_load() set as field 8. In
    // the next check 07 is likewise the length of the seven-byte AID.
    EXPECT_NE(val(a, "icc").find("9F350122"), std::string::npos) << val(a, "icc");
    EXPECT_NE(val(a, "icc").find("4F07A0000000031010"), std::string::npos);
}

// The track text puts the expiry's year before its month; missing pieces
// are filled, and an expiry of another length is not read past.
TEST(PaxPayment, TrackDataText)
{
    // After the "=" come year and month, three service digits and a "0": expiry 1225 with service
    // 201 reads 2512, 201, 0. An expiry that is not four digits turns into 0000 and a service code
    // that is not three digits into 000, so "" with "2" gives eight zeros. Encrypted tracks follow
    // after "|", track 1 first, and an empty one leaves no separator behind.
    struct row {
        std::string expiry, service, track1, track2, want;
    } rows[] = {
        {"1225", "201", "", "ENC", ";4111********1111=25122010?|ENC"},
        {"", "2", "A", "B", ";4111********1111=00000000?|A|B"},
        {"12", "101", "T1", "", ";4111********1111=00001010?|T1"},
    };
    auto l = opened();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.want);
        // Each row starts from a fresh copy of the chip card, so nothing set for one row carries
        // over to the next.
        sim::pax_card c = sim::pax::test_card("chip");
        c.masked        = "4111********1111";
        c.expiry        = r.expiry;
        c.service       = r.service;
        c.track1        = r.track1;
        c.track2        = r.track2;
        l->term->set_card(c);
        answer a = start(*l, 1, 1000);
        EXPECT_EQ(val(a, "e_trackdata"), r.want);
    }
}

// Begin payment: a chip card goes on to "A40" (with PIN bypass for an AID
// that allows it); a tap ends after the start and its continue asks for no
// completion.
TEST(PaxPayment, BeginContinue)
{
    auto l = opened();
    l->term->set_card(sim::pax::test_card("chip"));
    // One operation covers both halves here, the A50 start and then the A40 continue, and gives a
    // single answer.
    answer a = l->run_op(12, [](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, 1000, 6); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    // The amount is followed by six US, so its other parts are empty. Field 6 holds "4" because
    // make_load() allows PIN bypass for this AID on the contact side.
    EXPECT_EQ(joined(*l, "A40"), "1000" + std::string(6, 0x1F) + FS + "0" + FS + "1" + FS + "1" + FS + FS + FS + "4" + FS +
                                     FS + FS + k_tags + FS + "1499" + FS + FS + "1");
    // Going online and needing a completion are separate marks: the chip payment sets both, the
    // tap further down only the first. With the continue already done, needcontinue must be gone.
    EXPECT_EQ(val(a, "goonline"), "yes");
    EXPECT_EQ(val(a, "needcomplete"), "yes");
    EXPECT_EQ(val(a, "needcontinue"), "<none>");
    EXPECT_NE(val(a, "icc").find("9F26088877665544332211"), std::string::npos) << "merged from A41";
    EXPECT_NE(val(a, "icc").find("5F2403291231"), std::string::npos) << "kept from A51";

    l->term->set_card(sim::pax::test_card("tap"));
    // The chip payment has already sent an A40, so the tap is judged by a count that stays the
    // same.
    size_t a40 = l->term->requests("A40").size();
    a          = l->run_op(12, [](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, 1000, 6); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(val(a, "rfid"), "yes");
    EXPECT_EQ(l->term->requests("A40").size(), a40);
    // A continue after a tap does send its own A40, even though the begin did not ask for one.
    a = l->run_op(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "goonline"), "yes");
    EXPECT_EQ(val(a, "needcomplete"), "<none>");
    // The tap's AID allows bypass on the contact side only.
    EXPECT_EQ(fields(*l, "A40").at(6), "");
}

// "Please See Phone" restarts the start once, and the retry's card is read
// afresh: a chip card inserted then still asks for the continue part.
TEST(PaxPayment, SeePhoneRetriesOnce)
{
    auto l = opened();
    // Queued cards are used up in order, one for each A50, so the second attempt meets the chip
    // card.
    l->term->queue_card(sim::pax::test_card("seephone"));
    l->term->queue_card(sim::pax::test_card("chip"));
    size_t a16 = l->term->requests("A16").size();
    answer a   = start(*l, 1, 1000, 7);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(l->term->requests("A50").size(), 2u);
    EXPECT_EQ(l->term->requests("A16").size(), a16 + 2) << "runs again from the clear screen";
    // These checks make sure that marks from the first attempt do not leak into the answer: rfid
    // and error must be absent, and icc must hold the chip data, not the bare "yes" that a failed
    // chip read leaves.
    EXPECT_EQ(val(a, "rfid"), "<none>");
    EXPECT_EQ(val(a, "needcontinue"), "yes");
    EXPECT_EQ(val(a, "error"), "<none>");
    EXPECT_NE(val(a, "icc"), "yes");

    l->term->queue_card(sim::pax::test_card("seephone"));
    l->term->queue_card(sim::pax::test_card("seephone"));
    // This third card must stay unread. Two requests from the first part and two from this one
    // make four, so a second retry would show up as a fifth A50.
    l->term->queue_card(sim::pax::test_card("chip"));
    a = start(*l, 1, 1000, 7);
    EXPECT_EQ(a.result, QX_RESULT_FAILURE_CLESS);
    EXPECT_EQ(val(a, "error"), "Command response with 6986");
    EXPECT_EQ(l->term->requests("A50").size(), 4u);
}

// The completion's decision by transaction type, server answer and reach.
TEST(PaxPayment, CompleteDecision)
{
    // The icc text starts with tag 8A, length 02 and two ASCII characters: 3030 is "00", 3035 is
    // "05" and 5A33 is "Z3". Code 00 gives decision 0 and 05 gives 1. An unreachable host gives 2
    // and passes its code on, while type 5 gives 3 and leaves the code out although 8A is present.
    // In the approved row tag 91 has length 0A, and its ten bytes go out as field 3.
    struct row {
        const char *what;
        uint32_t    type;
        const char *icc;
        bool        unreachable;
        std::string decision;
        std::string code;
        QX_result_t result;
    } rows[] = {
        {"activation", 5, "8A023030", false, "3", "", QX_RESULT_SUCCESS},
        {"unreachable", 1, "8A025A33", true, "2", "Z3", QX_RESULT_SUCCESS},
        {"approved", 1, "8A023030910A0102030405060708090A", false, "0", "00", QX_RESULT_SUCCESS},
        {"declined", 1, "8A023035", false, "1", "05", QX_RESULT_CARDDECLINE},
    };
    auto l = opened();
    l->term->set_card(sim::pax::test_card("chip"));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Every row starts its own payment, so that no completion builds on the previous row's
        // transaction.
        ASSERT_EQ(start(*l, r.type, 1000).result, QX_RESULT_SUCCESS);
        answer a = l->run_op(16, [&](QX_dev_t *d) { return d->funcs.payment_complete(d, r.icc, r.unreachable); });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        auto f = fields(*l, "A42");
        // The size is asserted first because the checks below index the fields directly, and a
        // request that was not sent would give just one entry.
        ASSERT_EQ(f.size(), 10u);
        EXPECT_EQ(f[0], r.decision);
        EXPECT_EQ(f[1], r.code);
        EXPECT_EQ(f[3], std::string(r.what) == "approved" ? "0102030405060708090A" : "");
        EXPECT_EQ(f[8], "1");
        // The chip data of the completion is returned for a declined payment as well.
        EXPECT_NE(val(a, "icc").find("9F2608A1A2A3A4A5A6A7A8"), std::string::npos);
    }
}

TEST(PaxPayment, Pin)
{
    // An FS inside the account would split it and add a field to the request, so the driver must
    // refuse such an account before sending anything.
    std::string with_fs = "4761" + FS + "A26";
    // The type picks the command: 1 asks for an encrypted PIN with A28 and needs an account, 3
    // reads a security code in the clear with A36 and needs none. Types 0 and 2 are refused
    // without a request.
    struct row {
        const char *what;
        std::string account;
        uint32_t    type;
        QX_result_t result;
        const char *error;
        const char *cmd; // request sent, "" for none
        const char *pin;
    } rows[] = {
        {"dukpt", "476173******0010", 1, QX_RESULT_SUCCESS, "<none>", "A28", "8F73FFE079C6E578"},
        {"no type", "476173******0010", 0, QX_RESULT_INVALIDUSE, "Could not determine type of pin to request", "", "<none>"},
        {"no account", "", 1, QX_RESULT_INVALIDUSE, "Account required for this pin type", "", "<none>"},
        {"master session", "4761", 2, QX_RESULT_INVALIDUSE, "Pin type 'MASTER SESSION' not supported", "", "<none>"},
        {"security code", "", 3, QX_RESULT_SUCCESS, "<none>", "A36", "12345"},
        {"account with FS", with_fs, 1, QX_RESULT_INVALIDUSE, "Account holds a control character", "", "<none>"},
    };
    auto l = opened();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        size_t before = l->term->requests().size();
        answer a = l->run_op(19, [&](QX_dev_t *d) { return d->funcs.pin(d, r.account.c_str(), r.type); });
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(val(a, "error"), r.error);
        EXPECT_EQ(val(a, "pin"), r.pin);
        if (std::string(r.cmd).empty()) {
            EXPECT_EQ(l->term->requests().size(), before);
            continue;
        }
        EXPECT_EQ(l->term->requests().back().command, r.cmd);
    }
    // The last constructor is nine FS, so the request ends in nine empty fields. Both joined()
    // checks look at requests left over from the loop, which is why they come before the scripted
    // replies.
    EXPECT_EQ(joined(*l, "A28"), "476173******0010" + FS + "1" + FS + "1" + std::string(9, 0x1C));
    EXPECT_EQ(joined(*l, "A36"), "ENTER SECURITY CODE" + FS + "1" + FS + "1" + FS + "32" + FS + FS + FS + "1" + FS);
    // A PIN block without its KSN, a plain PIN too long.
    l->term->script_reply("A28", {"000000", "OK", {"8F73FFE079C6E578"}, ""});
    answer a = l->run_op(19, [](QX_dev_t *d) { return d->funcs.pin(d, "476173******0010", 1); });
    EXPECT_EQ(val(a, "ksn"), "");
    l->term->script_reply("A28", {"000000", "OK", {""}, ""});
    a = l->run_op(19, [](QX_dev_t *d) { return d->funcs.pin(d, "476173******0010", 1); });
    EXPECT_EQ(val(a, "error"), "Could not parse pin");
    // 64 characters are more than the driver takes for a plain PIN, so the operation must end in
    // an error.
    l->term->set_input(std::string(64, '1'));
    a = l->run_op(19, [](QX_dev_t *d) { return d->funcs.pin(d, "", 3); });
    EXPECT_EQ(val(a, "error"), "Failed to read unencrypted pin");
}

TEST(PaxPayment, CardClass)
{
    // The selection is a position in the menu, not a class bit: "1" from GIFT, EBT CASH, EBT FOOD
    // gives 16. Beside credit and debit, class 16 adds no entry. A single usable class is answered
    // without asking the terminal. Bits that match no entry (32 and 64) have a different error
    // from no bits at all. Unused entries stay empty, so the "1" after them remains in field 6
    // whether two or three are named.
    struct row {
        uint32_t    bits;
        std::string sel;
        QX_result_t result;
        const char *cardclass;
        const char *error;
        std::string request; // "" when nothing is sent
    } rows[] = {
        {1 | 16 | 2, "2", QX_RESULT_SUCCESS, "2", "<none>",
         "SELECT PAYMENT TYPE" + FS + "CREDIT" + FS + "DEBIT" + FS + FS + FS + FS + "1" + FS},
        {16 | 4 | 8, "1", QX_RESULT_SUCCESS, "16", "<none>",
         "SELECT PAYMENT TYPE" + FS + "GIFT" + FS + "EBT CASH" + FS + "EBT FOOD" + FS + FS + FS + "1" + FS},
        {16, "1", QX_RESULT_SUCCESS, "16", "<none>", ""},
        {0, "1", QX_RESULT_INVALIDUSE, "<none>", "No card classes specified", ""},
        {32 | 64, "1", QX_RESULT_INVALIDUSE, "<none>", "No card classes available for use", ""},
        {1 | 2, "7", QX_RESULT_DEVICE_ERROR, "<none>", "Unsupported selection (0x7)",
         "SELECT PAYMENT TYPE" + FS + "CREDIT" + FS + "DEBIT" + FS + FS + FS + FS + "1" + FS},
        {1 | 2, "x", QX_RESULT_DEVICE_ERROR, "<none>", "Card class request failed: Could not determine selection",
         "SELECT PAYMENT TYPE" + FS + "CREDIT" + FS + "DEBIT" + FS + FS + FS + FS + "1" + FS},
    };
    auto l = opened();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.bits);
        // The selection is set even for rows that send nothing, so an unexpected prompt would be
        // answered and then caught by the request count.
        l->term->set_selection(r.sel);
        size_t before = l->term->requests().size();
        answer a      = l->run_op(22, [&](QX_dev_t *d) { return d->funcs.cardclass(d, r.bits); });
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(val(a, "cardclass"), r.cardclass);
        EXPECT_EQ(val(a, "error"), r.error);
        if (r.request.empty())
            EXPECT_EQ(l->term->requests().size(), before);
        else
            EXPECT_EQ(joined(*l, "A06"), r.request);
    }
}

// The prompt is followed by an empty field, which the joined text shows as two FS in a row.
TEST(PaxPayment, RemoveCard)
{
    auto   l = opened();
    answer a = l->run_op(42, [](QX_dev_t *d) { return d->funcs.remove_card(d); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(joined(*l, "A44"), "PLEASE REMOVE CARD" + FS + FS + "1");
}

// No account, track, PIN block, security code or ZIP of a test card in any
// log line at any level, the I/O trace included; chip data only as the
// masked tag listing.
TEST(PaxPayment, NoCardDataInLogs)
{
    auto l = opened();
    l->term->set_card(sim::pax::test_card("chip"));
    EXPECT_EQ(l->run_op(12, [](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, 1000, 6); }).result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l->run_op(19, [](QX_dev_t *d) { return d->funcs.pin(d, "476173******0010", 1); }).result, QX_RESULT_SUCCESS);
    // The code typed here differs from the one seen in the Pin test, so a match in the log can
    // only come from this entry.
    l->term->set_input("97531");
    EXPECT_EQ(l->run_op(19, [](QX_dev_t *d) { return d->funcs.pin(d, "", 3); }).result, QX_RESULT_SUCCESS);
    l->term->set_card(sim::pax::test_card("keyed"));
    EXPECT_EQ(l->run_op(18, [](QX_dev_t *d) { return d->funcs.keyed(d, 1, 500, 7); }).result, QX_RESULT_SUCCESS);
    // The log is taken after the last operation, so one search covers the chip payment, the PIN,
    // the security code and the keyed card.
    std::string log = l->log();
    // Without this check an empty log would pass the search below.
    ASSERT_NE(log.find("A51"), std::string::npos) << "the trace names the reply";
    for (const char *secret : {"4761739001010010", "6B1F0C44A9", "8F73FFE079C6E578", "4829", "30301", "97531",
                               "FFFF9876543210E00002"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// A terminal silent at any step: the operation ends by its time-out after
// exactly that step's wait, and the clean-up sends one "A14".
TEST(PaxPayment, SilenceAtEachStep)
{
    // Declared before the lane, the test clock is destroyed after it, so the device does not
    // outlive the clock its timers run on.
    testclock tc;
    // Each row needs a call that gets as far as its command. An amount of 0 makes the same
    // payment_start wait at A04 instead of A50, and signature() waits at A56 or later at A08,
    // depending on which is held. The 1000 handed to payment_start is not the wait under test; the
    // A50 row expects 600000.
    struct row {
        const char                            *cmd;
        uint64_t                               wait_ms;
        size_t                                 slot;
        std::function<QX_result_t(QX_dev_t *)> fn;
    } rows[] = {
        {"A50", 600000, 13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 6, 1000); }},
        {"A04", 5000, 13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 0, false, 6, 1000); }},
        {"A40", 150000, 12, [](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, 1000, 6); }},
        {"A42", 150000, 16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }},
        {"A28", 150000, 19, [](QX_dev_t *d) { return d->funcs.pin(d, "476173******0010", 1); }},
        {"A36", 150000, 19, [](QX_dev_t *d) { return d->funcs.pin(d, "", 3); }},
        {"A56", 600000, 20, [](QX_dev_t *d) { return d->funcs.signature(d); }},
        {"A08", 5000, 20, [](QX_dev_t *d) { return d->funcs.signature(d); }},
        {"A06", 600000, 22, [](QX_dev_t *d) { return d->funcs.cardclass(d, 3); }},
        {"A44", 600000, 42, [](QX_dev_t *d) { return d->funcs.remove_card(d); }},
        {"A18", 5000, 40, [](QX_dev_t *d) { return d->funcs.load(d, true); }}, // more chunks follow
    };
    auto l = opened();
    l->term->set_card(sim::pax::test_card("chip"));
    // The signature step needs points to return, otherwise the A08 row would have no data to fetch
    // after A56.
    l->term->set_signature(sim::pax::encode_points({{{0, 0}, {30, 40}}}));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmd);
        // Both counts are taken before the operation starts. The lane is shared by all rows, so
        // only the increase says something about this one, and each time-out must leave the device
        // fit for the next operation.
        size_t   seen = l->term->requests(r.cmd).size();
        size_t   a14  = l->term->requests("A14").size();
        recorder rec;
        l->term->hold(r.cmd);
        // The operation has to be started without waiting, since its answer arrives only after
        // this thread has moved the clock.
        l->run_op_async(r.slot, r.fn, rec);
        // This polls in real time, for about ten seconds at most, because the terminal runs on its
        // own thread and does not follow the test clock.
        for (int i = 0; i < 5000 && l->term->requests(r.cmd).size() == seen; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(l->term->requests(r.cmd).size(), seen + 1)
            << "answers: " << rec.copy().size() << " result " << (rec.copy().empty() ? -1 : int(rec.copy()[0].result))
            << "\n" << l->log();
        // The terminal ACKed the request before taking it; that ACK must
        // reach the driver before the clock passes the resend interval.
        for (int i = 0; i < 20; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // An empty call is a round trip through the event loop, which gives it a chance to
            // handle the ACK that has come in.
            stub::on_loop([] {});
        }
        uint64_t start = M_event_testclock_now_ms();
        ASSERT_TRUE(l->advance_timeout(r.wait_ms));
        // Together with the TIMEOUT result this pins the wait to the millisecond: a time-out that
        // needed more or less clock than the row says would fail.
        EXPECT_EQ(M_event_testclock_now_ms() - start, r.wait_ms);
        answer a = lane::wait(rec);
        EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
        // The terminal records the "A14" on its own thread.
        for (int i = 0; i < 5000 && l->term->requests("A14").size() == a14; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(l->term->requests("A14").size(), a14 + 1) << l->log();
    }
}

// The host cancels while the terminal reads the card: one "A14".
TEST(PaxPayment, HostCancelDuringCardRead)
{
    testclock tc;
    auto      l = opened();
    // Holding A50 keeps the payment waiting for the card, which gives the cancel something to
    // interrupt.
    l->term->hold("A50");
    recorder r;
    // The payment and the cancel each report to their own recorder, so the answer checked below is
    // the payment's.
    recorder c;
    // The reset during the open has already sent an A14, so the test looks at the increase.
    size_t   a14 = l->term->requests("A14").size();
    l->run_op_async(12, [](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, 1000, 6); }, r);
    for (int i = 0; i < 5000 && l->term->requests("A50").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(l->term->requests("A50").size(), 1u);
    ASSERT_EQ(QX_cancel(l->dev, recorder::cb, &c), QX_RESULT_SUCCESS);
    answer a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_CANCEL);
    EXPECT_EQ(l->term->requests("A14").size(), a14 + 1);
    // A cancelled begin must not go on to its second half.
    EXPECT_TRUE(l->term->requests("A40").empty());
}
