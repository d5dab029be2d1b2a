// Augusta EMV load and transaction flows against the simulated reader:
// the load into the reader's store (and what a load broken off half way
// leaves), begin / start / continue / complete in the Augusta form with
// display messages, cancel, card removal and card-status polling.
#include "support_augusta_lane.hpp"

namespace {

using auglane::heads;
using auglane::lane;
using auglane::recorder;
using auglane::val;
using sim::nga::reader;
using sim::nga::tlv;
using sim::nga::unhex;

// A load: two CA keys, terminal data with a load identifier, two AIDs.
struct load_data {
    QX_load_t *load;
    explicit load_data(const char *loa = "5C", const char *termcaps = "6028C8", const char *loadid = "LOAD-0042")
    {
        load = QX_load_create();
        QX_load_set_emvfield(load, nullptr, QX_LOAD_EMV_LOA_ID, loa, 0);
        QX_load_set_emvfield(load, nullptr, QX_LOAD_EMV_TERMTYPE, "21", 0);
        QX_load_set_emvfield(load, nullptr, QX_LOAD_EMV_TERMCAPS, termcaps, 0);
        QX_load_set_emvfield(load, nullptr, QX_LOAD_EMV_ADDLTERMCAPS, "F000F0A001", 0);
        if (loadid != nullptr)
            QX_load_set_emvfield(load, nullptr, QX_LOAD_EMV_LOADID, loadid, 0);
        std::string hash(40, 'C');
        QX_load_add_capk(load, "A000000003", "92", std::string(352, 'A').c_str(), "03", hash.c_str());
        QX_load_add_capk(load, "A000000004", "F1", std::string(496, 'D').c_str(), "010001", hash.c_str());
        QX_load_set_emvfield(load, "A0000000031010", QX_LOAD_EMV_DESCRIPTION, "visa", 0);
        QX_load_set_emvfield(load, "A0000000041010", QX_LOAD_EMV_DESCRIPTION, "mastercard", 0);
    }
    ~load_data() { QX_load_destroy(load); }
};

using answer = stub::answer;

answer load(lane &l)
{
    return l.run([&](QX_dev_done_cb cb, void *t) { return QX_dev_load(l.dev, true, cb, t); });
}

answer loadid(lane &l)
{
    return l.run([&](QX_dev_done_cb cb, void *t) { return QX_dev_get_loadidentifier(l.dev, cb, t); });
}

TEST(AugustaEmv, LoadWritesStoreAndLoadIdentifierLast)
{
    load_data d;
    lane      l("Augusta", d.load);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // The reader holds an older load.
    sim::augusta_reader::store old;
    old.capks    = {"00"};
    old.terminal = {{"9F4E", "OLD"}};
    old.aids     = {"A0000000999999"};
    l.reader->set_emv(old);
    size_t n = l.reader->requests_hex().size();
    auto   a = load(l);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(heads(l.requests_from(n), 8),
              (std::vector<std::string>{"72460404", "72460403", "72460403", "72460202", "72530128", "72460203",
                                        "72460104", "72460103", "72460103", "72460203"}));
    auto st = l.reader->emv();
    EXPECT_EQ(st.capks.size(), 2u);
    EXPECT_EQ(st.capks[0].substr(0, 12), "A00000000392");
    EXPECT_EQ(st.aids, (std::vector<std::string>{"A0000000031010", "A0000000041010"}));
    EXPECT_EQ(st.loa, "35");
    EXPECT_EQ(l.reader->terminal_tag("9F4E"), "LOAD-0042");
    EXPECT_EQ(val(loadid(l), "loadid"), "LOAD-0042");
    // The first terminal record went out without the identifier.
    auto reqs = l.requests_from(n);
    EXPECT_EQ(reqs[5].find(sim::nga::tohex("LOAD-0042")), std::string::npos);
    EXPECT_NE(reqs[9].find(sim::nga::tohex("LOAD-0042")), std::string::npos);
    // A fresh handle reads it back at open.
    l.close();
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.info("loadid"), "LOAD-0042");
}

TEST(AugustaEmv, EmptyReaderLoadClearsAllThree)
{
    load_data d;
    lane      l("Augusta", d.load);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    auto a = load(l);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(l.reader->count("72460404"), 1u);
    EXPECT_EQ(l.reader->count("72460202"), 1u);
    EXPECT_EQ(l.reader->count("72460104"), 1u);
}

TEST(AugustaEmv, LoaWithOfflinePinFailsAfterCaKeys)
{
    load_data d("2C", "60E8C8");
    lane      l("Augusta", d.load);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t n = l.reader->requests_hex().size();
    auto   a = load(l);
    EXPECT_EQ(a.result, QX_RESULT_GENERICFAIL);
    EXPECT_EQ(val(a, "error"),
              "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in merchant EMV settings");
    EXPECT_EQ(heads(l.requests_from(n), 8),
              (std::vector<std::string>{"72460404", "72460403", "72460403", "72460202"}));
}

// A load that breaks off after the terminal step leaves neither the handle
// nor the reader with the new identifier: the next open still finds the
// reader unloaded, so the load is made again.
TEST(AugustaEmv, LoadBrokenOffAfterTerminalLeavesNoNewIdentifier)
{
    struct row {
        const char           *what;
        reader::action        at_second_aid;
        QX_result_t           result;
    };
    for (const row &r : std::vector<row>{{"NAK", reader::nak(0xF20F), QX_RESULT_GENERICFAIL},
                                         {"disconnect", reader::disconnect(), QX_RESULT_DEVICE_DISCONNECTED}}) {
        SCOPED_TRACE(r.what);
        load_data d;
        lane      l("Augusta", d.load);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        // The first AID is taken, the second refused (or the line drops).
        l.reader->wire().on("72460103" + sim::nga::tohex(std::string("\x07\x00", 2)) + "A0000000041010",
                            {r.at_second_aid});
        auto a = load(l);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(l.reader->emv().aids.size(), 1u);
        EXPECT_EQ(l.reader->terminal_tag("9F4E"), "");
        EXPECT_FALSE(l.reader->emv().terminal.empty());
        if (r.result != QX_RESULT_DEVICE_DISCONNECTED) {
            EXPECT_EQ(val(loadid(l), "loadid"), "");
        }
        l.close();
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        EXPECT_EQ(l.info("loadid"), "");
    }
}

// ---- transactions ----

std::string visa_tlvs()
{
    return tlv("9F06", unhex("A0000000031010")) + tlv("4F", unhex("A0000000031010")) + tlv("5F2A", unhex("0840"));
}

answer begin(lane &l, uint32_t ifaces)
{
    return l.run([&](QX_dev_done_cb cb, void *t) {
        return QX_dev_payment_begin(l.dev, 1, 1000, ifaces, cb, nullptr, nullptr, t);
    });
}

TEST(AugustaEmv, BeginApprovedOfflineAtContinue)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    sim::augusta_reader::script s;
    s.start_display    = {sim::augusta::output_message(3, {{1, 17, ""}})};
    s.start_final      = sim::augusta::chip_start_answer(visa_tlvs());
    s.continue_display = {sim::augusta::output_message(3, {{1, 26, ""}})};
    s.continue_code    = 0x0000;
    s.continue_tlvs    = tlv("9F26", unhex("1122334455667788")) + tlv("9F27", unhex("40"));
    l.reader->set_script(s);
    l.reader->set_card_seated(true);
    size_t n = l.reader->requests_hex().size();
    auto   a = begin(l, 0x3);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    std::string icc = val(a, "icc");
    EXPECT_NE(icc.find("9F0607A0000000031010"), std::string::npos) << icc; // from start
    EXPECT_NE(icc.find("9F26081122334455667788"), std::string::npos) << icc; // from continue
    EXPECT_EQ(val(a, "needcontinue"), "<none>");
    EXPECT_FALSE(l.key_set(QX_AUGUSTA_KEY_EMV_ACTIVE));
    EXPECT_EQ(heads(l.requests_from(n), 8), (std::vector<std::string>{"72462001", "72460501", "72460502"}));
    EXPECT_EQ(l.reader->icc_led(), "on");
}

TEST(AugustaEmv, StartDisplayMessagesDecide)
{
    using sim::augusta::output_message;
    struct row {
        const char *what;
        std::string display;
        uint32_t    ifaces;
        QX_result_t result;
        const char *error;
    };
    for (const row &r : std::vector<row>{
             {"use chip reader, swipe allowed", output_message(3, {{1, 14, ""}}), 0x3, QX_RESULT_CHIPCARDSWIPED,
              "Can't accept EMV swipe, not enough insert attempts yet to allow fallback mode" },
             {"insert again", output_message(3, {{1, 66, ""}, {2, 13, ""}}), 0x2, QX_RESULT_FAILURE_ICC,
              "Bad insert (generic)"},
             {"menu", output_message(1, {{1, -1, "PICK"}}), 0x2, QX_RESULT_FUNCNOTSUPPORTED,
              "USER INTERACTION NOT YET SUPPORTED"},
             {"use chip reader, insert only: waits on", output_message(3, {{1, 14, ""}}), 0x2, QX_RESULT_SUCCESS, ""}}) {
        SCOPED_TRACE(r.what);
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        sim::augusta_reader::script s;
        s.start_display = {r.display};
        s.start_final   = sim::augusta::chip_start_answer(visa_tlvs());
        l.reader->set_script(s);
        l.reader->set_card_seated(false);
        auto a = l.run([&](QX_dev_done_cb cb, void *t) {
            return QX_dev_payment_start(l.dev, 1, 1000, false, r.ifaces, -1, cb, nullptr, nullptr, t);
        });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.result != QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "error"), r.error);
            // The clean-up cancelled the reader's transaction.
            EXPECT_FALSE(l.reader->txn_open());
            EXPECT_GE(l.reader->count("724606"), 1u);
        } else {
            EXPECT_EQ(val(a, "needcontinue"), "yes");
            EXPECT_TRUE(l.key_set(QX_AUGUSTA_KEY_EMV_ACTIVE));
        }
    }
}

answer complete(lane &l, const char *icc)
{
    return l.run([&](QX_dev_done_cb cb, void *t) { return QX_dev_payment_complete(l.dev, icc, cb, nullptr, t); });
}

// Start and continue to "go online"; the reader holds the transaction.
void to_online(lane &l)
{
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.reader->set_card_seated(true);
    auto a = begin(l, 0x2);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    ASSERT_EQ(val(a, "goonline"), "yes");
    ASSERT_TRUE(l.key_set(QX_AUGUSTA_KEY_EMV_ACTIVE));
}

TEST(AugustaEmv, CompleteWaitsForCardRemoval)
{
    lane l;
    to_online(l);
    size_t n = l.reader->requests_hex().size();
    l.reader->remove_card_after(4); // four polls see it in, the fifth not
    auto a = complete(l, "8A023030");
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_FALSE(l.key_set(QX_AUGUSTA_KEY_EMV_ACTIVE));
    EXPECT_EQ(heads(l.requests_from(n), 8),
              (std::vector<std::string>{"72460503", "72462000", "724624", "72462002", "724624", "724624", "724624",
                                        "724624", "72462000"}));
    EXPECT_EQ(l.reader->icc_led(), "off");
    // With the card already out: LED off, one card-status poll.
    lane m;
    to_online(m);
    m.reader->set_card_seated(false);
    n = m.reader->requests_hex().size();
    EXPECT_EQ(complete(m, "8A023030").result, QX_RESULT_SUCCESS);
    EXPECT_EQ(heads(m.requests_from(n), 8), (std::vector<std::string>{"72460503", "72462000", "724624"}));
}

// A card left in the reader: the removal wait ends at its 150 s limit,
// although the LED blink before the first poll runs under a reply time-out
// of its own; no poll follows. After an approved completion and as the
// remove-card operation alike.
TEST(AugustaEmv, RemovalWaitEndsAtItsLimit)
{
    for (bool after_complete : {true, false}) {
        SCOPED_TRACE(after_complete ? "complete" : "remove card");
        lane l;
        if (after_complete) {
            to_online(l);
        } else {
            ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
            l.reader->set_card_seated(true);
        }
        uint64_t       t0 = M_event_testclock_now_ms();
        stub::recorder r;
        if (after_complete)
            ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", stub::recorder::cb, nullptr, &r), QX_RESULT_SUCCESS);
        else
            ASSERT_EQ(QX_dev_remove_card(l.dev, stub::recorder::cb, &r), QX_RESULT_SUCCESS);
        auto     a    = l.drive(r, 5000, 120000);
        uint64_t took = M_event_testclock_now_ms() - t0;
        EXPECT_EQ(a.result, QX_RESULT_TIMEOUT) << val(a, "error");
        EXPECT_GE(took, 150000u);
        EXPECT_LT(took, 151500u);
        size_t polls = l.reader->count("724624");
        EXPECT_GE(polls, 295u);
        EXPECT_LE(polls, 305u);
        l.advance(5000);
        EXPECT_EQ(l.reader->count("724624"), polls);
        if (after_complete) {
            EXPECT_FALSE(l.key_set(QX_AUGUSTA_KEY_EMV_ACTIVE));
        }
    }
}

// The completion's clean-up waited for the card up to the limit: the
// remove-card operation that follows it (a sale's own) polls once and
// answers at once, TIMEOUT with the card still in, SUCCESS with the card
// taken out meanwhile: the card is waited for once. Asked once more, or
// after a remove-card operation that ran out by itself, it waits again.
TEST(AugustaEmv, RemovalAfterACleanupThatRanOutWaitsNoMore)
{
    struct row {
        const char *what;
        bool        after_complete; // else a remove-card operation ran out
        bool        card_out;       // taken out after the first wait
    };
    for (const row &r : std::vector<row>{{"after the completion, card still in", true, false},
                                         {"after the completion, card taken out meanwhile", true, true},
                                         {"after a remove-card operation", false, false}}) {
        SCOPED_TRACE(r.what);
        lane l;
        if (r.after_complete) {
            to_online(l);
        } else {
            ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
            l.reader->set_card_seated(true);
        }
        stub::recorder first;
        if (r.after_complete)
            ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", stub::recorder::cb, nullptr, &first),
                      QX_RESULT_SUCCESS);
        else
            ASSERT_EQ(QX_dev_remove_card(l.dev, stub::recorder::cb, &first), QX_RESULT_SUCCESS);
        ASSERT_EQ(l.drive(first, 5000, 120000).result, QX_RESULT_TIMEOUT);
        if (r.card_out)
            l.reader->set_card_seated(false);
        if (r.after_complete) {
            size_t   polls = l.reader->count("724624");
            uint64_t t0    = M_event_testclock_now_ms();
            auto     a     = l.run([&](QX_dev_done_cb cb, void *t) { return QX_dev_remove_card(l.dev, cb, t); });
            EXPECT_EQ(a.result, r.card_out ? QX_RESULT_SUCCESS : QX_RESULT_TIMEOUT) << val(a, "error");
            EXPECT_LT(M_event_testclock_now_ms() - t0, 1000u);
            EXPECT_EQ(l.reader->count("724624"), polls + 1);
            EXPECT_FALSE(l.poll_running());
        }
        // The card waited for (again).
        l.reader->set_card_seated(true);
        size_t         polls = l.reader->count("724624");
        stub::recorder again;
        ASSERT_EQ(QX_dev_remove_card(l.dev, stub::recorder::cb, &again), QX_RESULT_SUCCESS);
        l.advance(5000);
        EXPECT_FALSE(again.wait(1, 10));
        EXPECT_GE(l.reader->count("724624"), polls + 8);
        l.reader->set_card_seated(false);
        EXPECT_EQ(l.drive(again).result, QX_RESULT_SUCCESS);
    }
}

// A reader that answers a request only after the 500 ms resend answers both
// copies: the answer to the second (the ACK again, or the whole answer once
// more) comes while the driver waits for something else: the result of the
// start, the continue or the complete, or, held back, the start's ACK for a
// request of the open. It is passed over, and the sale goes on as with a
// prompt reader: gone online, completed, nothing cancelled. The LED's second
// ACK, in front of the start's own ACK or behind it, is a bare ACK like the
// start's: whichever of the two the start's ACK step takes, the other one
// is no start result.
TEST(AugustaEmv, LateAnswerPastTheResendIsPassedOver)
{
    struct row {
        const char *what;
        const char *late;  // the request answered late
        const char *until; // its second answer held back until this request ("": right behind the first)
        bool        behind; // held back until just behind that request's first answer
        const char *logged;
    };
    for (const row &r : std::vector<row>{
             {"start ACK", "72460501", "", false, "(1 bytes)"},
             {"continue ACK", "72460502", "", false, "(1 bytes)"},
             {"complete ACK", "72460503", "", false, "(1 bytes)"},
             {"kernel text, into the start", "72460802", "72460501", false, "(24 bytes)"},
             {"LED ACK, in front of the start's ACK", "72462001", "72460501", false, "(1 bytes)"},
             {"LED ACK, behind the start's ACK", "72462001", "72460501", true, "(1 bytes)"},
         }) {
        SCOPED_TRACE(r.what);
        lane l;
        l.reader->answer_late(r.late, r.until, r.behind);
        ASSERT_EQ(l.open(true).result, QX_RESULT_SUCCESS);
        EXPECT_EQ(l.info("device_kernver"), "1.10.037");
        sim::augusta_reader::script s;
        s.start_final   = sim::augusta::chip_start_answer(visa_tlvs());
        s.continue_tlvs = tlv("9F26", unhex("1122334455667788")) + tlv("9F27", unhex("80"));
        s.complete_tlvs = tlv("8A", "00") + tlv("9F27", unhex("40"));
        l.reader->set_script(s);
        l.reader->set_card_seated(true);
        auto a = l.run([&](QX_dev_done_cb cb, void *t) {
            return QX_dev_payment_begin(l.dev, 1, 1000, 0x2, cb, nullptr, nullptr, t);
        }, 5000, true);
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "goonline"), "yes");
        EXPECT_NE(val(a, "icc").find("9F26081122334455667788"), std::string::npos);
        l.reader->set_card_seated(false);
        auto c = l.run([&](QX_dev_done_cb cb, void *t) {
            return QX_dev_payment_complete(l.dev, "8A023030", cb, nullptr, t);
        }, 5000, true);
        EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
        EXPECT_FALSE(l.key_set(QX_AUGUSTA_KEY_EMV_ACTIVE));
        EXPECT_EQ(l.reader->count(r.late), 2u);
        EXPECT_EQ(l.reader->count("724606"), 0u);
        EXPECT_NE(l.log().find(std::string("answer to an earlier request came late, passed over ") + r.logged),
                  std::string::npos);
    }
}

// A reader that sends an answer twice (its own copy, the request was sent
// once): the copy of a transaction result, a serial number or a firmware
// text lands where another request's answer is awaited: right behind the
// first, in front of the next request's answers, or behind that request's
// ACK, in a result wait. It is passed over wherever it lands, and the wait
// goes on for the request's own answer: the open reads its own texts, the
// sale goes online and is completed approved, nothing is cancelled. With
// next_open the copy is made in the open after the sale.
TEST(AugustaEmv, CopyOfAnAnswerAlreadyTakenIsPassedOver)
{
    struct row {
        const char *what;
        const char *twice; // the request whose last answer comes twice
        const char *until; // the copy held until this request ("": right behind)
        bool        behind; // just behind that request's first answer
        bool        next_open;
    };
    for (const row &r : std::vector<row>{
             {"continue result, right behind it", "72460502", "", false, false},
             {"continue result, in front of the complete's answers", "72460502", "72460503", false, false},
             {"continue result, in the complete's result wait", "72460502", "72460503", true, false},
             {"start result, in front of the continue's answers", "72460501", "72460502", false, false},
             {"start result, in the continue's result wait", "72460501", "72460502", true, false},
             {"serial number, in the start's result wait", "784602", "72460501", true, false},
             {"firmware text, in the start's result wait", "7831", "72460501", true, false},
             {"kernel text, in the start's result wait", "72460802", "72460501", true, false},
             {"serial number, in front of the firmware text", "784602", "7831", false, false},
             {"firmware text, in front of the serial number", "7831", "784602", false, true},
             {"complete result, in front of the next open's answers", "72460503", "7831", false, false},
         }) {
        SCOPED_TRACE(r.what);
        lane l;
        if (!r.next_open)
            l.reader->answer_twice(r.twice, r.until, r.behind);
        auto o = l.open();
        EXPECT_EQ(o.result, QX_RESULT_SUCCESS) << val(o, "error");
        if (o.result != QX_RESULT_SUCCESS)
            continue;
        EXPECT_EQ(l.info("serialnum"), "SN00000001");
        EXPECT_EQ(l.info("device_kernver"), "1.10.037");
        sim::augusta_reader::script s;
        s.start_final   = sim::augusta::chip_start_answer(visa_tlvs());
        s.continue_tlvs = tlv("9F26", unhex("1122334455667788")) + tlv("9F27", unhex("80"));
        s.complete_tlvs = tlv("8A", "00") + tlv("9F27", unhex("40"));
        l.reader->set_script(s);
        l.reader->set_card_seated(true);
        auto a = l.run([&](QX_dev_done_cb cb, void *t) {
            return QX_dev_payment_begin(l.dev, 1, 1000, 0x2, cb, nullptr, nullptr, t);
        });
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        if (a.result != QX_RESULT_SUCCESS)
            continue;
        EXPECT_EQ(val(a, "goonline"), "yes");
        EXPECT_NE(val(a, "icc").find("9F26081122334455667788"), std::string::npos);
        l.reader->set_card_seated(false);
        auto c = l.run([&](QX_dev_done_cb cb, void *t) {
            return QX_dev_payment_complete(l.dev, "8A023030", cb, nullptr, t);
        });
        EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
        EXPECT_NE(val(c, "icc").find("9F2701" "40"), std::string::npos);
        EXPECT_FALSE(l.key_set(QX_AUGUSTA_KEY_EMV_ACTIVE));
        l.close();
        if (r.next_open)
            l.reader->answer_twice(r.twice, r.until, r.behind);
        auto o2 = l.open();
        EXPECT_EQ(o2.result, QX_RESULT_SUCCESS) << val(o2, "error");
        EXPECT_EQ(l.info("serialnum"), "SN00000001");
        EXPECT_NE(l.info("device_fwver"), "<none>");
        EXPECT_EQ(l.reader->count("724606"), 0u);
        // Nothing was sent again: each open asks 784602 twice, its other
        // requests once; the sale its own once.
        std::string twice(r.twice);
        EXPECT_EQ(l.reader->count(twice), twice == "784602" ? 4u : twice.rfind("724605", 0) == 0 ? 1u : 2u);
        if (*r.until != '\0') {
            EXPECT_NE(l.log().find("copy of an answer already taken, passed over"), std::string::npos);
        }
    }
}

// One answer lost or damaged on its way (a request's first copy lost, or
// its ACK with a wrong check byte): that request is sent once more, and
// nothing after it is: no answer passed over as a late one, no other
// request resent; the load, the sale and its completion go through.
TEST(AugustaEmv, LostOrDamagedAnswerCostsOnlyItsOwnResend)
{
    struct row {
        const char *what;
        const char *prefix;  // "" for the run without a fault
        bool        damaged; // else the first copy gets no answer
    };
    size_t clean = 0;
    for (const row &r : std::vector<row>{
             {"no fault", "", false},
             {"configuration ACK lost", "7253012801", false},
             {"configuration ACK damaged", "7253012801", true},
             {"AID load ACK damaged", "72460103", true},
             {"LED ACK damaged", "72462001", true},
             {"start copy lost", "72460501", false},
             {"start ACK damaged", "72460501", true},
             {"continue copy lost", "72460502", false},
             {"complete copy lost", "72460503", false},
         }) {
        SCOPED_TRACE(r.what);
        load_data d;
        lane      l("Augusta", d.load);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        std::string fault = r.prefix;
        if (!fault.empty())
            l.reader->wire().on(fault, {r.damaged ? reader::bad_sum("\x06") : reader::silence()}, true);
        // The test clock moves to the resend only once the faulted copy is
        // in and answered as scripted; else only to the poll timer's end.
        bool resent = fault.empty();
        auto run    = [&](const std::function<QX_result_t(QX_dev_done_cb, void *)> &op) {
            stub::recorder rec;
            EXPECT_EQ(op(stub::recorder::cb, &rec), QX_RESULT_SUCCESS);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (!rec.wait(1, 3)) {
                if (std::chrono::steady_clock::now() > until) {
                    ADD_FAILURE() << "no answer";
                    return answer{QX_RESULT_NONE, false, {}};
                }
                if (!l.quiet() || rec.wait(1, 0))
                    continue;
                uint64_t rem = 0;
                if (!resent && l.reader->count(fault) == 1) {
                    stub::on_loop([&] {
                        M_event_timer_t *t = QX_augusta_data(l.dev)->messenger->timer;
                        if (M_event_timer_get_status(t))
                            rem = std::max<uint64_t>(M_event_timer_get_remaining_ms(t), 1);
                    });
                    resent = rem != 0;
                }
                if (rem == 0)
                    rem = l.poll_remaining();
                if (rem != 0)
                    M_event_testclock_advance(rem);
            }
            return rec.copy().back();
        };
        auto ld = run([&](QX_dev_done_cb cb, void *t) { return QX_dev_load(l.dev, true, cb, t); });
        ASSERT_EQ(ld.result, QX_RESULT_SUCCESS) << val(ld, "error");
        sim::augusta_reader::script s;
        s.start_final   = sim::augusta::chip_start_answer(visa_tlvs());
        s.continue_tlvs = tlv("9F26", unhex("1122334455667788")) + tlv("9F27", unhex("80"));
        s.complete_tlvs = tlv("8A", "00") + tlv("9F27", unhex("40"));
        l.reader->set_script(s);
        l.reader->set_card_seated(true);
        auto a = run([&](QX_dev_done_cb cb, void *t) {
            return QX_dev_payment_begin(l.dev, 1, 1000, 0x2, cb, nullptr, nullptr, t);
        });
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "goonline"), "yes");
        l.reader->set_card_seated(false);
        auto c = run([&](QX_dev_done_cb cb, void *t) { return QX_dev_payment_complete(l.dev, "8A023030", cb, nullptr, t); });
        EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
        EXPECT_TRUE(resent);
        EXPECT_EQ(l.reader->count("724606"), 0u);
        std::string lg = l.log();
        EXPECT_EQ(lg.find("came late, passed over"), std::string::npos);
        size_t sent = l.reader->requests_hex().size();
        if (fault.empty()) {
            clean = sent;
            continue;
        }
        EXPECT_EQ(sent, clean + 1);
        EXPECT_EQ(l.reader->count(fault), fault == "72460103" ? 3u : 2u);
    }
}

// The open asks for the serial number twice (first to see whether the
// reader still holds a transaction). The first one's answer lost, damaged
// or late: that request is sent once more, and the second one takes its
// own answer, the same serial number, at once: one resend interval, no
// answer passed over for nothing.
TEST(AugustaEmv, OpenLosingASerialNumberAnswerResendsOnlyThatRequest)
{
    struct row {
        const char *what;
        int         fault; // 0 lost, 1 damaged, 2 late (both copies answered), 3 late into the second request
    };
    for (const row &r : std::vector<row>{{"answer lost", 0},
                                         {"answer damaged", 1},
                                         {"late, right behind", 2},
                                         {"late, in front of the second request's answer", 3}}) {
        SCOPED_TRACE(r.what);
        lane l;
        if (r.fault == 0)
            l.reader->wire().on("784602", {reader::silence()}, true);
        else if (r.fault == 1)
            l.reader->wire().on("784602", {reader::bad_sum("\x06SN00000001")}, true);
        else
            l.reader->answer_late("784602", r.fault == 3 ? "784602" : "");
        uint64_t t0 = M_event_testclock_now_ms();
        auto     a  = l.open(true);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(M_event_testclock_now_ms() - t0, 500u);
        EXPECT_EQ(l.reader->count("784602"), 3u);
        EXPECT_EQ(l.info("serialnum"), "SN00000001");
        EXPECT_EQ(l.info("device_model"), "IDEA-3K1234");
    }
}

// The start's result comes with a wrong check byte: the start is never sent
// again, so its result is lost. The start ends at once with a clear error,
// the clean-up cancels the reader's transaction and waits for the card (up
// to its 150 s limit when it stays in), and nothing is charged. A display
// message that comes damaged is only a display message: the result behind
// it is taken.
TEST(AugustaEmv, UnreadableStartResultEndsTheStart)
{
    struct row {
        const char *what;
        bool        display;  // a display message in front of the result, damaged instead of the result
        bool        left_in;  // the card stays in the reader
    };
    for (const row &r : std::vector<row>{{"result damaged, card taken out", false, false},
                                         {"result damaged, card left in", false, true},
                                         {"display message damaged", true, false}}) {
        SCOPED_TRACE(r.what);
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        sim::augusta_reader::script s;
        s.start_display = {sim::augusta::output_message(3, {{1, 17, ""}})};
        s.start_final   = sim::augusta::chip_start_answer(visa_tlvs());
        s.start_damaged = r.display ? 0 : 1;
        l.reader->set_script(s);
        if (r.left_in)
            l.reader->set_card_seated(true);
        else
            l.reader->remove_card_after(2);
        uint64_t       t0 = M_event_testclock_now_ms();
        stub::recorder rec;
        ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 1000, false, 0x2, -1, stub::recorder::cb, nullptr, nullptr, &rec),
                  QX_RESULT_SUCCESS);
        auto     a    = l.drive(rec, 5000, 120000, false, true);
        uint64_t took = M_event_testclock_now_ms() - t0;
        if (r.display) {
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
            EXPECT_EQ(val(a, "needcontinue"), "yes");
            EXPECT_EQ(l.reader->count("724606"), 0u);
            continue;
        }
        EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR) << val(a, "error");
        EXPECT_EQ(val(a, "error"), "emv start response failed: response message could not be read");
        EXPECT_EQ(val(a, "icc"), "<none>");
        EXPECT_EQ(l.reader->count("724606"), 1u);
        EXPECT_FALSE(l.key_set(QX_AUGUSTA_KEY_EMV_ACTIVE));
        if (r.left_in) {
            // The cancel's 4 s for the reader to process it, then the wait.
            EXPECT_GE(took, 150000u);
            EXPECT_LT(took, 156000u);
        } else {
            EXPECT_LT(took, 6000u);
        }
    }
}

// A card-status poll of the removal wait that gets no answer (the poll or
// its answer was lost) is asked again once the poll timer ran out, the
// first one as any later one; a reader that answers none ends the wait at
// its limit.
TEST(AugustaEmv, UnansweredRemovalPollIsAskedAgain)
{
    struct row {
        const char *what;
        bool        every;   // no poll is answered
        uint64_t    late_ms; // the poll lost this long into the wait (0: the first)
    };
    for (const row &r : std::vector<row>{{"the first poll after the completion", false, 0},
                                         {"a poll later in the wait", false, 3000},
                                         {"every poll", true, 0}}) {
        SCOPED_TRACE(r.what);
        lane l;
        to_online(l);
        l.reader->set_card_seated(r.late_ms != 0);
        if (r.late_ms == 0)
            l.reader->wire().on("724624", {reader::silence()}, !r.every);
        uint64_t       t0 = M_event_testclock_now_ms();
        stub::recorder rec;
        ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", stub::recorder::cb, nullptr, &rec), QX_RESULT_SUCCESS);
        size_t polls = 0;
        if (r.late_ms != 0) {
            l.advance(r.late_ms);
            polls = l.reader->count("724624");
            l.reader->wire().on("724624", {reader::silence()}, true);
            l.reader->set_card_seated(false);
        }
        auto     a    = l.drive(rec, 5000, 120000);
        uint64_t took = M_event_testclock_now_ms() - t0;
        if (r.every) {
            EXPECT_EQ(a.result, QX_RESULT_TIMEOUT) << val(a, "error");
            EXPECT_GE(took, 150000u);
            EXPECT_LT(took, 151500u);
            continue;
        }
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_LT(took, r.late_ms + 1500);
        EXPECT_EQ(l.reader->count("724624"), polls + 2); // the lost one and the one asked again
        EXPECT_NE(l.log().find("no answer to the card-status poll, asking again"), std::string::npos);
    }
}

TEST(AugustaEmv, CardStatusNaksTwoToleratedThirdFails)
{
    // Removal polling: NAKs in a row, then the card is out.
    for (int naks : {2, 3}) {
        SCOPED_TRACE(naks);
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        l.reader->set_card_seated(false);
        for (int i = 0; i < naks; i++)
            l.reader->wire().on("724624", {reader::nak(0x6020)}, true);
        auto a = l.run([&](QX_dev_done_cb cb, void *t) { return QX_dev_remove_card(l.dev, cb, t); });
        if (naks == 2) {
            // Tolerated, and nothing of them is left once a poll succeeds.
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
            EXPECT_EQ(val(a, "error"), "<none>");
            EXPECT_EQ(l.reader->count("724624"), 3u);
        } else {
            EXPECT_NE(a.result, QX_RESULT_SUCCESS);
            EXPECT_NE(val(a, "error"), "<none>");
            EXPECT_EQ(l.reader->count("724624"), 3u);
        }
    }
}

TEST(AugustaEmv, MiniSmartStartPollsForInsertion)
{
    lane l("MiniSmart II");
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.reader->set_card_seated(false);
    size_t         n = l.reader->requests_hex().size();
    stub::recorder rec;
    ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 1000, false, 0x2, -1, stub::recorder::cb, nullptr, nullptr, &rec),
              QX_RESULT_SUCCESS);
    for (size_t i = 1; i <= 3; i++) {
        ASSERT_TRUE(l.reader->wait_count("724624", i));
        l.advance(500);
    }
    EXPECT_FALSE(rec.wait(1, 10));
    l.reader->set_card_seated(true);
    auto a = l.drive(rec);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto reqs = heads(l.requests_from(n), 8);
    EXPECT_EQ(reqs.front(), "724624"); // no LED on a MiniSmart II
    EXPECT_EQ(reqs.back(), "72460501");
    EXPECT_GE(l.reader->count("724624"), 4u);
}

// A card-status poll of the MiniSmart II's wait for the card that gets no
// answer (the poll or its answer lost) is asked again once the poll timer
// ran out, the first one as any later one: the start goes on with the card
// seated, not at the end of the 150 s wait. An answer that was only late
// comes after the start's ACK: a card status is no start result.
TEST(AugustaEmv, MiniSmartUnansweredInsertionPollIsAskedAgain)
{
    struct row {
        const char *what;
        size_t      lost_at; // the poll that gets no answer at once
        bool        late;    // its answer comes behind the start's ACK
    };
    for (const row &r : std::vector<row>{{"the first poll, lost", 1, false},
                                         {"a later poll, lost", 3, false},
                                         {"the first poll, answered late", 1, true}}) {
        SCOPED_TRACE(r.what);
        lane l("MiniSmart II");
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        l.reader->set_card_seated(r.lost_at == 1);
        if (r.late)
            l.reader->answer_late("724624", "72460501", true);
        else if (r.lost_at == 1)
            l.reader->wire().on("724624", {reader::silence()}, true);
        uint64_t       t0 = M_event_testclock_now_ms();
        stub::recorder rec;
        ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 1000, false, 0x2, -1, stub::recorder::cb, nullptr, nullptr, &rec),
                  QX_RESULT_SUCCESS);
        if (r.lost_at != 1) {
            ASSERT_TRUE(l.reader->wait_count("724624", 1));
            for (size_t k = 2; k < r.lost_at; k++) {
                l.advance(500);
                ASSERT_TRUE(l.reader->wait_count("724624", k));
            }
            l.reader->wire().on("724624", {reader::silence()}, true);
            l.reader->set_card_seated(true);
            l.advance(500);
        }
        auto a = l.drive(rec, 5000, 120000, false, true);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "needcontinue"), "yes");
        EXPECT_EQ(l.reader->count("724624"), r.lost_at + 1);
        EXPECT_LE(M_event_testclock_now_ms() - t0, 500u * r.lost_at);
        EXPECT_NE(l.log().find("no answer to the card-status poll, asking again"), std::string::npos);
    }
}

TEST(AugustaEmv, CancelWithoutTransactionSendsNothing)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t n = l.reader->requests_hex().size();
    auto   a = l.run_slot(9, [](QX_dev_t *d) { return d->funcs.close(d); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.reader->requests_hex().size(), n);
}

// A cancel of the operation while the EMV cancel waits its 4000 ms: the
// caller is answered once, and when the poll timer fires later, while a
// reboot waits for its reconnect, the reboot is not answered early: each
// caller gets exactly one answer.
TEST(AugustaEmv, PollTimerAfterCancelGivesNoSecondAnswer)
{
    lane l;
    to_online(l);
    stub::recorder rec;
    ASSERT_EQ(QX_dev_payment_start_cancel(l.dev, stub::recorder::cb, &rec), QX_RESULT_SUCCESS);
    ASSERT_TRUE(l.reader->wait_count("724606", 1));
    ASSERT_TRUE(stub::armed(&QX_augusta_data(l.dev)->poll_timer));
    stub::recorder cancel;
    EXPECT_EQ(QX_cancel(l.dev, stub::recorder::cb, &cancel), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec.wait(1, 5000));
    M_event_testclock_advance(3500);
    stub::recorder reboot;
    QX_result_t    started = QX_RESULT_NONE;
    stub::on_loop([&] { started = QX_dev_reboot(l.dev, stub::recorder::cb, &reboot); }); // a loop-thread call
    ASSERT_EQ(started, QX_RESULT_SUCCESS);
    ASSERT_TRUE(l.reader->wait_count("784649", 1));
    // The reader drops; the reconnect waits 1000 ms. The poll timer left
    // from the EMV cancel fires in that wait.
    for (int i = 0; i < 200 && l.location().empty() && !reboot.wait(1, 5); i++) {
        bool down = false;
        stub::on_loop([&] { down = l.dev->io == nullptr || !l.dev->opened; });
        if (down)
            break;
    }
    M_event_testclock_advance(500);
    stub::on_loop([] {});
    EXPECT_FALSE(reboot.wait(1, 50));
    auto a = l.drive(reboot, 1000);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_FALSE(reboot.wait(2, 50));
    EXPECT_EQ(rec.copy().size(), 1u);
    EXPECT_EQ(reboot.copy().size(), 1u);
    EXPECT_EQ(l.reader->count("7831"), 2u); // identified again after the reboot
}

TEST(AugustaEmv, UnreadableDisplayDuringContinueIsNotRecorded)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    sim::augusta_reader::script s;
    s.start_final      = sim::augusta::chip_start_answer(visa_tlvs());
    s.continue_display = {std::string("\x49\x72\x01\x09\x00\x03", 6)}; // length disagrees
    l.reader->set_script(s);
    l.reader->set_card_seated(true);
    auto a = begin(l, 0x2);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "error"), "<none>");
    EXPECT_EQ(val(a, "goonline"), "yes");
    EXPECT_NE(l.log().find("emv continue response: length of output message is inconsistent"), std::string::npos);
}


// A reader that still sends a transaction's result after its cancel: sale
// 1's start (150 s), continue or complete (5 s after the ACK) times out, is
// cancelled, and
// its result comes just behind the ACK of sale 2's request of the same
// kind, ahead of sale 2's own. Each sale has its own transaction counter and
// unpredictable number: sale 1's result is passed over and sale 2 ends with
// its own, also when sale 2 runs on a new handle (a restarted process) that
// knows nothing of sale 1.
TEST(AugustaEmv, LateResultOfACancelledSaleIsPassedOver)
{
    struct row {
        const char *what;
        const char *held;      // the request of sale 1 whose result comes late
        uint16_t    late_code; // sale 1's result
        uint16_t    own_code;  // sale 2's complete result
        bool        new_handle;
        QX_result_t want;
    };
    for (const row &r : std::vector<row>{
             {"approval of sale 1 in a declining sale 2", "72460503", 0x0002, 0x0003, false, QX_RESULT_CARDDECLINE},
             {"decline of sale 1 in an approving sale 2", "72460503", 0x0003, 0x0002, false, QX_RESULT_SUCCESS},
             {"first cryptogram of sale 1 in sale 2's continue", "72460502", 0x0004, 0x0002, false, QX_RESULT_SUCCESS},
             {"start result of sale 1 in sale 2's start", "72460501", 0x0002, 0x0002, false, QX_RESULT_SUCCESS},
             {"approval of sale 1 in a declining sale 2 on a new handle", "72460503", 0x0002, 0x0003, true,
              QX_RESULT_CARDDECLINE}}) {
        SCOPED_TRACE(r.what);
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        auto op = [&](const std::function<QX_result_t(QX_dev_done_cb, void *)> &fn) {
            recorder rec;
            EXPECT_EQ(fn(recorder::cb, &rec), QX_RESULT_SUCCESS);
            return l.drive(rec, 5000, 120000, false, true);
        };
        auto begin = [&](uint64_t amount) {
            return op([&](QX_dev_done_cb cb, void *t) {
                return QX_dev_payment_begin(l.dev, 1, amount, 0x2, cb, nullptr, nullptr, t);
            });
        };
        auto complete = [&] {
            return op([&](QX_dev_done_cb cb, void *t) { return QX_dev_payment_complete(l.dev, "8A023030", cb, nullptr, t); });
        };
        sim::augusta_reader::script s;
        s.start_final   = sim::augusta::chip_start_answer(visa_tlvs());
        s.continue_tlvs = tlv("9F26", unhex("A1A1A1A1A1A1A1A1")) + tlv("9F27", unhex("80"));
        s.complete_code = r.late_code;
        s.complete_tlvs = tlv("9F27", unhex(r.late_code == 2 ? "40" : "00"));
        l.reader->set_script(s);
        l.reader->hold_result(r.held);
        // Sale 1, 10.00: its result held back, the request times out.
        l.reader->set_card_seated(true);
        answer a = begin(1000);
        if (std::string(r.held) == "72460503") {
            ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
            l.reader->set_card_seated(false);
            a = complete();
        }
        EXPECT_EQ(a.result, QX_RESULT_TIMEOUT) << val(a, "error");
        EXPECT_EQ(l.reader->count("724606"), 1u);
        if (r.new_handle) {
            l.close();
            QX_destroy(l.dev, nullptr, nullptr);
            stub::on_loop([] {});
            l.dev = QX_create(QX_CONN_HID, QX_IDTECH_DEV_AUGUSTA, "", nullptr, 0);
            ASSERT_NE(l.dev, nullptr);
            QX_dev_logging_enable_buffer(l.dev, 0xFF, 1 << 22, 3600);
            ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        }

        // Sale 2, 11.00: the card is counted again.
        s.continue_tlvs = tlv("9F26", unhex("B2B2B2B2B2B2B2B2")) + tlv("9F27", unhex("80"));
        s.complete_code = r.own_code;
        s.complete_tlvs = tlv("9F27", unhex(r.own_code == 2 ? "40" : "00"));
        l.reader->set_script(s);
        l.reader->set_card_seated(true);
        answer b = begin(1100);
        ASSERT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error");
        // Sale 2 goes online with its own first cryptogram and amount.
        EXPECT_NE(val(b, "icc").find("9F2608B2B2B2B2B2B2B2B2"), std::string::npos) << val(b, "icc");
        EXPECT_EQ(val(b, "icc").find("9F2608A1A1A1A1A1A1A1A1"), std::string::npos) << val(b, "icc");
        EXPECT_NE(val(b, "icc").find("9F0206000000001100"), std::string::npos) << val(b, "icc");
        EXPECT_EQ(val(b, "icc").find("9F0206000000001000"), std::string::npos) << val(b, "icc");
        l.reader->set_card_seated(false);
        answer c = complete();
        EXPECT_EQ(c.result, r.want) << val(c, "error");
        EXPECT_FALSE(l.key_set(QX_AUGUSTA_KEY_EMV_ACTIVE));
        EXPECT_NE(l.log().find("of another transaction passed over"), std::string::npos);
    }
}

// A reader whose results carry nothing of their transaction (its complete
// result the card's cryptogram and its information alone, its start result
// the card's tags): sale 1 (10.00) is given up at the complete (or start)
// when its result does not come in time, and cancelled. The reader then
// sends that result late (in sale 2's wait of the same kind, in sale 2's
// start wait, in the card-removal wait), or never (it honoured the cancel).
// A result of sale 2's wait that cannot be told from sale 1's is never
// taken for an approval: an approving one fails sale 2 safe, a declining
// one declines it; one that no wait of its kind answers with is passed
// over. At most one sale is failed safe, and sale 3 is approved. A start
// is owed only once the reader showed a card in it ("PLEASE WAIT...",
// "PROCESSING..."): one given up while the reader still prompted for the
// card costs sale 2 nothing.
TEST(AugustaEmv, UntiedResultOfAGivenUpSale)
{
    struct row {
        const char *what;
        const char *held;      // the request of sale 1 whose result comes late
        const char *until;     // the request it comes behind ("" the same again, "-" never)
        uint16_t    late_code; // sale 1's result
        uint16_t    own_code;  // sale 2's complete result
        uint64_t    after_ms;  // the clock moves on so far between sale 1 and sale 2
        QX_result_t want;      // sale 2's end (of its complete, or of its begin when held is the start)
        const char *logged;
        int         shown = 0; // a line sale 1's start shows before it is given up (a display tag), 0 none
        bool        cancel = false; // the host cancels sale 1 in its start wait (else it times out)
        bool        in_front = false; // the late result comes in front of until's answers
    };
    const char *refused = "result cannot be told from the one still owed to an earlier transaction";
    for (const row &r : std::vector<row>{
             {"approval of sale 1 in a declining sale 2", "72460503", "", 0x0002, 0x0003, 0, QX_RESULT_DEVICE_ERROR,
              refused},
             {"decline of sale 1 in an approving sale 2", "72460503", "", 0x0003, 0x0002, 0, QX_RESULT_CARDDECLINE,
              "approves nothing and is taken"},
             {"approval of sale 1 never comes", "72460503", "-", 0x0002, 0x0002, 0, QX_RESULT_DEVICE_ERROR, refused},
             {"approval of sale 1 in sale 2's start wait", "72460503", "72460501", 0x0002, 0x0002, 0,
              QX_RESULT_SUCCESS, "result 0x0002 of an earlier transaction passed over"},
             {"approval of sale 1 in the card-removal wait", "72460503", "724624", 0x0002, 0x0002, 0,
              QX_RESULT_SUCCESS, "the result still owed came"},
             // Where only an ACK answers (the bezel light of the clean-up).
             {"approval of sale 1 in front of a bare ACK", "72460503", "72462002", 0x0002, 0x0002, 0,
              QX_RESULT_SUCCESS, "the result still owed came", 0, false, true},
             {"approval of sale 1 never comes, sale 2 after the bound", "72460503", "-", 0x0002, 0x0002,
              QX_AUGUSTA_OWED_MS, QX_RESULT_SUCCESS, "no longer awaited"},
             {"card read of sale 1 in sale 2's start wait", "72460501", "", 0x0010, 0x0002, 0, QX_RESULT_DEVICE_ERROR,
              refused, 17},
             {"card read of sale 1 never comes", "72460501", "-", 0x0010, 0x0002, 0, QX_RESULT_DEVICE_ERROR, refused,
              26},
             // The reader only prompted: its cancel leaves nothing to come.
             {"sale 1 given up at the card prompt", "72460501", "-", 0x0010, 0x0002, 0, QX_RESULT_SUCCESS,
              "only prompted for a card: nothing owed", 13},
             {"sale 1 cancelled by the host at the card prompt", "72460501", "-", 0x0010, 0x0002, 0,
              QX_RESULT_SUCCESS, "only prompted for a card: nothing owed", 13, true},
             {"sale 1 cancelled by the host while its card is read", "72460501", "-", 0x0010, 0x0002, 0,
              QX_RESULT_DEVICE_ERROR, refused, 17, true}}) {
        SCOPED_TRACE(r.what);
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        auto op = [&](const std::function<QX_result_t(QX_dev_done_cb, void *)> &fn) {
            recorder rec;
            EXPECT_EQ(fn(recorder::cb, &rec), QX_RESULT_SUCCESS);
            return l.drive(rec, 5000, 120000, false, true);
        };
        auto begin = [&](uint64_t amount) {
            return op([&](QX_dev_done_cb cb, void *t) {
                return QX_dev_payment_begin(l.dev, 1, amount, 0x2, cb, nullptr, nullptr, t);
            });
        };
        auto complete = [&] {
            return op([&](QX_dev_done_cb cb, void *t) { return QX_dev_payment_complete(l.dev, "8A023030", cb, nullptr, t); });
        };
        auto script = [&](uint16_t code, int shown = 0) {
            sim::augusta_reader::script s;
            if (shown != 0)
                s.start_display = {sim::augusta::output_message(3, {{1, shown, ""}})};
            s.start_final   = sim::augusta::chip_start_answer(visa_tlvs());
            s.continue_tlvs = tlv("9F26", unhex("A1A1A1A1A1A1A1A1")) + tlv("9F27", unhex("80"));
            s.complete_code = code;
            s.complete_tlvs = tlv("9F26", unhex(code == 2 ? "8877665544332211" : "1122112211221122")) +
                              tlv("9F27", unhex(code == 2 ? "40" : "00"));
            l.reader->set_script(s);
        };
        const bool at_start = std::string(r.held) == "72460501";
        l.reader->set_untied(true, false, true);
        script(r.late_code, r.shown);
        if (std::string(r.until) == "-")
            l.reader->drop_result(r.held);
        else
            l.reader->hold_result(r.held, r.until, r.in_front);
        // Sale 1: its result does not come, the request times out and the
        // reader's transaction is cancelled. At the card prompt no card is in.
        l.reader->set_card_seated(r.shown != 13);
        answer a;
        if (r.cancel) {
            recorder rec;
            ASSERT_EQ(QX_dev_payment_begin(l.dev, 1, 1000, 0x2, recorder::cb, nullptr, nullptr, &rec),
                      QX_RESULT_SUCCESS);
            // Driven up to the start's wait (its time-out left alone), where
            // the host cancels once the start's display was read.
            std::thread run([&] { a = l.drive(rec, 5000, 120000, false, false); });
            bool shown = false;
            for (int i = 0; i < 4000 && !shown; i++) {
                shown = l.log().find("[LCD line 1]") != std::string::npos;
                if (!shown)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(shown);
            recorder cancel;
            EXPECT_EQ(QX_cancel(l.dev, recorder::cb, &cancel), QX_RESULT_SUCCESS);
            run.join();
            EXPECT_EQ(a.result, QX_RESULT_CANCEL) << val(a, "error");
        } else {
            a = begin(1000);
        }
        if (!at_start) {
            ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
            // The card stays in for a few polls of the clean-up's removal
            // wait.
            l.reader->remove_card_after(3);
            a = complete();
        }
        if (!r.cancel) {
            EXPECT_EQ(a.result, QX_RESULT_TIMEOUT) << val(a, "error");
        }
        EXPECT_EQ(l.reader->count("724606"), 1u);
        if (r.after_ms != 0)
            M_event_testclock_advance(r.after_ms);

        // Sale 2, 11.00.
        script(r.own_code);
        l.reader->set_card_seated(true);
        answer b = begin(1100);
        if (at_start) {
            EXPECT_EQ(b.result, r.want) << val(b, "error");
        } else {
            ASSERT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error");
            l.reader->set_card_seated(false);
            b = complete();
            EXPECT_EQ(b.result, r.want) << val(b, "error");
        }
        if (r.want == QX_RESULT_DEVICE_ERROR) {
            EXPECT_EQ(val(b, "error"), std::string(at_start ? "emv start response" : "emv complete response") + " - " +
                                           refused);
        }
        EXPECT_NE(l.log().find(r.logged), std::string::npos);

        // Sale 3, 12.00: nothing more is taken to be owed.
        script(0x0002);
        l.reader->set_card_seated(true);
        answer c = begin(1200);
        ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
        l.reader->set_card_seated(false);
        c = complete();
        EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
        EXPECT_FALSE(l.key_set(QX_AUGUSTA_KEY_EMV_ACTIVE));
    }
}

// The reader takes a continue or complete request and its ACK is lost on
// the way (never sent, or sent with a wrong check byte and dropped): its
// result, which starts with the ACK byte, then comes where the ACK is
// awaited. It is this sale's own result, owed to this request and to no
// earlier transaction (there is none in this process): it is taken as the
// request's ACK and then as its result, and the sale goes on. The reader
// refuses a copy of the request resent after it answered (its
// transaction is over): no copy is resent.
TEST(AugustaEmv, OwnResultWhoseAckWasLost)
{
    struct row {
        const char *what;
        const char *request;
        bool        damaged;
        uint16_t    code; // the complete's result
        QX_result_t want;
    };
    for (const row &r : std::vector<row>{
             {"complete, its ACK never sent", "72460503", false, 0x0002, QX_RESULT_SUCCESS},
             {"complete, its ACK damaged", "72460503", true, 0x0002, QX_RESULT_SUCCESS},
             {"complete declined, its ACK never sent", "72460503", false, 0x0003, QX_RESULT_CARDDECLINE},
             {"continue, its ACK never sent", "72460502", false, 0x0002, QX_RESULT_SUCCESS},
             {"continue, its ACK damaged", "72460502", true, 0x0002, QX_RESULT_SUCCESS}}) {
        SCOPED_TRACE(r.what);
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        auto op = [&](const std::function<QX_result_t(QX_dev_done_cb, void *)> &fn) {
            recorder rec;
            EXPECT_EQ(fn(recorder::cb, &rec), QX_RESULT_SUCCESS);
            return l.drive(rec, 5000, 120000, false, true);
        };
        sim::augusta_reader::script s;
        s.start_final   = sim::augusta::chip_start_answer(visa_tlvs());
        s.continue_tlvs = tlv("9F26", unhex("A1A1A1A1A1A1A1A1")) + tlv("9F27", unhex("80"));
        s.complete_code = r.code;
        s.complete_tlvs = tlv("9F26", unhex("8877665544332211")) + tlv("9F27", unhex(r.code == 2 ? "40" : "00"));
        l.reader->set_script(s);
        l.reader->set_card_seated(true);
        l.reader->lose_ack(r.request, r.damaged);
        answer b = op([&](QX_dev_done_cb cb, void *t) {
            return QX_dev_payment_begin(l.dev, 1, 1000, 0x2, cb, nullptr, nullptr, t);
        });
        ASSERT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error");
        EXPECT_EQ(val(b, "goonline"), "yes");
        l.reader->set_card_seated(false);
        answer c = op([&](QX_dev_done_cb cb, void *t) { return QX_dev_payment_complete(l.dev, "8A023030", cb, nullptr, t); });
        EXPECT_EQ(c.result, r.want) << val(c, "error");
        EXPECT_NE(val(c, "icc").find("9F26088877665544332211"), std::string::npos) << val(c, "icc");
        EXPECT_EQ(l.log().find("cannot be told from the one still owed"), std::string::npos);
        EXPECT_EQ(l.log().find("of an earlier transaction passed over"), std::string::npos);
        EXPECT_NE(l.log().find("taken as its ACK"), std::string::npos);
        EXPECT_EQ(l.reader->count(r.request), 1u);
    }
}

} // namespace
