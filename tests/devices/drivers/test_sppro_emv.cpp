// Spectrum Pro EMV load and transaction flows against the simulated reader:
// the load order with the load identifier written last, loads failing on
// the way, start/continue/complete, card removed, fallback to the swipe,
// output messages, the 2 s continue watch and the removal wait after a
// decline and at close (test clock).
#include "support_sppro_lane.hpp"

#include <future>

namespace {

using namespace splane;
using sim::nga::reader;
using sim::nga::tlv;
using sim::spectrum::txn_result;

struct load_ptr {
    QX_load_t *p = QX_load_create();
    ~load_ptr() { QX_load_destroy(p); }
};

// LOA 4C (no PIN, no signature), two contact AIDs under two RIDs, one CA
// key, load identifier id.
void fill_load(QX_load_t *ld, const char *id = "LOAD42")
{
    auto g = [&](uint64_t f, const char *v) { QX_load_set_emvfield(ld, nullptr, f, v, 0); };
    g(QX_LOAD_EMV_LOA_ID, "4C");
    g(QX_LOAD_EMV_TERMCAPS, "6008C8");
    g(QX_LOAD_EMV_ADDLTERMCAPS, "6000F05001");
    g(QX_LOAD_EMV_TERMTYPE, "25");
    g(QX_LOAD_EMV_LOADID, id);
    QX_load_set_emvfield(ld, "A000000003", QX_LOAD_EMV_DESCRIPTION, "visa", 0);
    QX_load_set_emvfield(ld, "A0000000031010", QX_LOAD_EMV_DESCRIPTION, "visa credit", 0);
    QX_load_set_emvfield(ld, "A000000004", QX_LOAD_EMV_DESCRIPTION, "mc", 0);
    QX_load_set_emvfield(ld, "A0000000041010", QX_LOAD_EMV_DESCRIPTION, "mc credit", 0);
    QX_load_add_capk(ld, "A000000003", "92", std::string(176, 'D').c_str(), "03", std::string(40, 'C').c_str());
}

answer load(lane &l)
{
    return l.call([&](recorder &r) { return QX_dev_load(l.dev, true, recorder::cb, &r); });
}

answer loadid(lane &l)
{
    return l.call([&](recorder &r) { return QX_dev_get_loadidentifier(l.dev, recorder::cb, &r); });
}

bool has_9f4e(const std::string &record)
{
    return sim::nga::tohex(record).find("9F4E064C4F41443432") != std::string::npos;
}

answer reopen(lane &l)
{
    recorder c;
    EXPECT_TRUE(QX_close(l.dev, recorder::cb, &c));
    lane::wait(c);
    return l.open();
}

TEST(SpectrumEmvLoad, OrderWithTheLoadIdentifierLast)
{
    load_ptr ld;
    fill_load(ld.p);
    lane l(ld.p);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.info("loadid"), "");
    size_t before = l.rd->requests().size();
    answer a      = load(l);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    std::vector<std::string> cmds = l.rd->commands();
    std::vector<std::string> reqs = l.rd->requests();
    cmds.erase(cmds.begin(), cmds.begin() + static_cast<long>(before));
    reqs.erase(reqs.begin(), reqs.begin() + static_cast<long>(before));
    EXPECT_EQ(cmds, (std::vector<std::string>{"72460404", "72460403", "72460202", "72468803", "72460203", "72460104",
                                              "72460103", "72460103", "72460203"}));
    ASSERT_EQ(reqs.size(), 9u);
    EXPECT_EQ(reqs[3], "724688030300010034");
    // The first terminal record leaves the identifier out, the last one
    // carries it.
    EXPECT_EQ(reqs[4].find("9F4E"), std::string::npos);
    EXPECT_NE(reqs[8].find("9F4E064C4F41443432"), std::string::npos);
    EXPECT_EQ(l.rd->aids_loaded(), 2u);
    EXPECT_EQ(l.rd->capks_loaded(), 1u);
    EXPECT_EQ(l.info("loadid"), "LOAD42");
    EXPECT_EQ(val(loadid(l), "loadid"), "LOAD42");
    // Without a PIN pad the pairing step logs nothing.
    EXPECT_EQ(l.log().find("config selected"), std::string::npos);
    // The reader gives it back at the next session.
    ASSERT_EQ(reopen(l).result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.info("loadid"), "LOAD42");
}

TEST(SpectrumEmvLoad, FailingLateLeavesNoNewIdentifier)
{
    struct row {
        const char *name;
        const char *cmd;
        size_t      nth;
    };
    for (const row &r : std::vector<row>{{"NAK at the second AID", "72460103", 2},
                                         {"NAK at the identifier", "72460203", 2}}) {
        load_ptr ld;
        fill_load(ld.p);
        lane l(ld.p);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        l.rd->fail_at(r.cmd, r.nth, reader::nak(0x6000), 4); // and its three resends
        answer a = load(l);
        EXPECT_NE(a.result, QX_RESULT_SUCCESS) << r.name;
        EXPECT_NE(val(a, "error").find("failed"), std::string::npos) << r.name << ": " << val(a, "error");
        EXPECT_EQ(val(loadid(l), "loadid"), "") << r.name;
        EXPECT_FALSE(has_9f4e(l.rd->terminal_record())) << r.name;
        ASSERT_EQ(reopen(l).result, QX_RESULT_SUCCESS) << r.name;
        EXPECT_EQ(l.info("loadid"), "") << r.name;
    }
}

TEST(SpectrumEmvLoad, PairingDecisionByLoa)
{
    load_ptr ld;
    fill_load(ld.p);
    lane l(ld.p);
    l.rd->set_pinpad(true, false);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    ASSERT_EQ(load(l).result, QX_RESULT_SUCCESS);
    EXPECT_NE(l.log().find("4C config selected, skipping pinpad pair"), std::string::npos);
}

std::string chip_items()
{
    return tlv("9F06", unhex("A0000000031010")) + tlv("5F2D", "en") + tlv("9F26", unhex("1122334455667788"));
}

TEST(SpectrumEmvTxn, ChipSaleStartContinueComplete)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t before = l.rd->requests().size();
    l.rd->insert();
    l.rd->set_start_result(txn_result(0x0010, chip_items()));
    answer s = l.start(3);
    ASSERT_EQ(s.result, QX_RESULT_SUCCESS) << val(s, "error");
    // Without a PIN pad the start goes out at once.
    std::vector<std::string> reqs = l.rd->requests();
    ASSERT_GT(reqs.size(), before);
    EXPECT_EQ(reqs[before].substr(0, 8), "72460501");
    EXPECT_EQ(reqs[before].substr(12, 10), "01FFFFFFFF");
    EXPECT_EQ(val(s, "needcontinue"), "yes");
    EXPECT_NE(val(s, "icc").find("9F0607A0000000031010"), std::string::npos);
    EXPECT_TRUE(l.emv_active());

    l.rd->set_continue_result(txn_result(0x0004, tlv("9F27", unhex("80"))));
    answer c = l.call([&](recorder &r) {
        return QX_dev_payment_continue(l.dev, 1000, false, recorder::cb, nullptr, nullptr, &r);
    });
    ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
    EXPECT_EQ(val(c, "goonline"), "yes");
    EXPECT_EQ(val(c, "needcomplete"), "yes");
    EXPECT_TRUE(l.emv_active());

    l.rd->set_complete_result(txn_result(0x0002, tlv("9F27", unhex("40"))));
    answer d = l.call([&](recorder &r) {
        return QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &r);
    });
    EXPECT_EQ(d.result, QX_RESULT_SUCCESS) << val(d, "error");
    EXPECT_FALSE(l.emv_active());
    EXPECT_EQ(l.rd->count("724606"), 0u);
}

TEST(SpectrumEmvTxn, StartOutcomes)
{
    using sim::spectrum::output_message;
    struct row {
        const char              *name;
        uint32_t                 ifaces;
        bool                     card_in;
        std::string              result;
        std::vector<std::string> outputs;
        bool                     nak_header;
        QX_result_t              code;
        const char              *error;
        size_t                   cancels;
    };
    std::vector<sim::nga::lcd_line> line = {{1, 39, ""}};
    for (const row &r : std::vector<row>{
             {"contactless only", 4, true, "", {}, false, QX_RESULT_INVALIDUSE,
              "emv start called when emv support is disabled", 0},
             {"card removed", 3, false, "", {}, false, QX_RESULT_CARDREMOVED, "emv start - card removed prematurely", 1},
             {"card removed, NAK with header", 3, false, "", {}, true, QX_RESULT_CARDREMOVED,
              "emv start - card removed prematurely", 1},
             {"reader time-out", 3, true, txn_result(0x0008), {}, false, QX_RESULT_TIMEOUT, "emv start - timeout", 1},
             {"menu", 3, true, txn_result(0x0010, chip_items()), {output_message(1, line)}, false,
              QX_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED", 1},
             {"remove card message", 3, true, txn_result(0x0010, chip_items()), {output_message(3, line)}, false,
              QX_RESULT_SUCCESS, "<none>", 0},
         }) {
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        if (r.card_in)
            l.rd->insert();
        l.rd->set_start_result(r.result);
        l.rd->set_outputs(r.outputs);
        l.rd->set_nak_with_header(r.nak_header);
        // A reader showing a menu waits for the cardholder's choice: no
        // result follows the menu (one coming late would be read as the
        // clean-up's cancel answer).
        l.rd->set_txn_silent(r.code == QX_RESULT_FUNCNOTSUPPORTED);
        uint32_t ifaces = r.ifaces;
        auto     fut    = std::async(std::launch::async, [&l, ifaces] { return l.start(ifaces); });
        // The clean-up cancels the reader's transaction and waits for the
        // card to be taken out.
        if (r.card_in && r.cancels > 0) {
            EXPECT_TRUE(l.rd->wait_command("724606", 1, 5000)) << r.name;
            l.rd->pull();
        }
        answer a = fut.get();
        EXPECT_EQ(a.result, r.code) << r.name << ": " << val(a, "error");
        EXPECT_EQ(val(a, "error"), r.error) << r.name;
        EXPECT_EQ(l.rd->count("724606"), r.cancels) << r.name;
        if (r.code != QX_RESULT_SUCCESS) {
            EXPECT_FALSE(l.emv_active()) << r.name;
        }
        if (r.ifaces == 4) {
            EXPECT_EQ(l.rd->count("72460501"), 0u);
        }
        l.rd->pull();
    }
}

// Requests so far whose payload (hex) starts with prefix; waits for n.
size_t requests_with(lane &l, const std::string &prefix)
{
    size_t n = 0;
    for (const auto &r : l.rd->requests())
        n += r.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

bool wait_requests_with(lane &l, const std::string &prefix, size_t n)
{
    for (int i = 0; i < 2500; i++) {
        if (requests_with(l, prefix) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The reader answers the open's last request (its status) slower than the
// resend interval: the second answer comes while the start waits for its
// result. That reply is passed over; the start takes its own.
TEST(SpectrumEmvTxn, LateStatusReplyDuringTheStartIsPassedOver)
{
    testclock tc;
    lane      l;
    l.rd->answer_late("7646250000");
    auto opened = std::async(std::launch::async, [&l] { return l.open(); });
    ASSERT_TRUE(l.rd->wait_command("764625", 1, 5000));
    ASSERT_TRUE(l.advance_on([&] { return QX_spectrum_pro_data(l.dev)->messenger->timer; }, 1000));
    ASSERT_EQ(opened.get().result, QX_RESULT_SUCCESS);
    l.rd->insert();
    l.rd->set_start_result(txn_result(0x0010, chip_items()));
    l.rd->answer_late("7646250000");
    answer a = l.start(3);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "needcontinue"), "yes");
    EXPECT_NE(val(a, "icc").find("9F0607A0000000031010"), std::string::npos);
    EXPECT_NE(l.log().find("answer to an earlier request came late, passed over (06 67 46 25)"), std::string::npos);
    EXPECT_EQ(l.rd->count("724606"), 0u);
}

// The reader answers one request of the open slower than the resend
// interval, and its answer to the second copy comes only during the start,
// after many other requests: whatever step it answers, it is passed over
// there and the start takes its own result.
TEST(SpectrumEmvTxn, LateReplyOfAnyOpenStepIsPassedOverInTheStart)
{
    struct row {
        const char *name;
        const char *prefix; // the request answered late
        const char *cmd;    // its command bytes (as counted)
        const char *mark;   // what the log shows of the late reply
    };
    for (const row &r : std::vector<row>{
             {"session", "764621", "764621", "(06 67 46 21)"},
             {"expiry date display", "73464404005350", "734644", "(06 37 46 44)"},
             {"first digits display", "73464404005349", "734644", "(06 37 46 44)"},
             {"kernel", "72460802", "72460802", "(06 27 46 08 02)"},
             {"extended version", "764623", "764623", "(06 67 46 23)"},
             {"load identifier (none loaded: NAK F201)", "72460201", "72460201", "(3 bytes)"},
             {"reader status", "7646250000", "764625", "(06 67 46 25)"},
         }) {
        SCOPED_TRACE(r.name);
        testclock tc;
        lane      l;
        l.rd->answer_late(r.prefix, "72460501");
        size_t before = requests_with(l, r.prefix);
        auto   opened = std::async(std::launch::async, [&l] { return l.open(); });
        // The request itself (the open sends two of the display command).
        ASSERT_TRUE(wait_requests_with(l, r.prefix, before + 1));
        ASSERT_TRUE(l.advance_on([&] { return QX_spectrum_pro_data(l.dev)->messenger->timer; }, 1000));
        answer o = opened.get();
        ASSERT_EQ(o.result, QX_RESULT_SUCCESS) << val(o, "error");
        EXPECT_EQ(l.info("serialnum"), "SN00000001");
        EXPECT_EQ(l.info("device_kernver"), "1.10.037");
        l.rd->insert();
        l.rd->set_start_result(txn_result(0x0010, chip_items()));
        answer a = l.start(3);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "needcontinue"), "yes");
        EXPECT_NE(val(a, "icc").find("9F0607A0000000031010"), std::string::npos);
        EXPECT_NE(l.log().find(std::string("answer to an earlier request came late, passed over ") + r.mark),
                  std::string::npos);
        EXPECT_EQ(l.rd->count("724606"), 0u);
        EXPECT_TRUE(l.emv_active());
        l.rd->pull();
    }
}

// The late reply of an open step lands in the start's wait unreadable: its
// check bytes wrong, or cut in half with the start's result right behind
// it. It is dropped; the start goes on and takes its own result.
TEST(SpectrumEmvTxn, UnreadableLateReplyInTheStartIsDropped)
{
    using form = sim::spectrum::reader::late_form;
    struct row {
        const char *name;
        const char *prefix;
        const char *cmd;
        form        how;
    };
    for (const row &r : std::vector<row>{
             {"reader status, wrong check bytes", "7646250000", "764625", form::bad_check},
             {"session, wrong check bytes", "764621", "764621", form::bad_check},
             {"reader status, cut in half", "7646250000", "764625", form::cut},
             {"expiry date display, cut in half", "73464404005350", "734644", form::cut},
         }) {
        SCOPED_TRACE(r.name);
        testclock tc;
        lane      l;
        l.rd->answer_late(r.prefix, "72460501", r.how);
        size_t before = requests_with(l, r.prefix);
        auto   opened = std::async(std::launch::async, [&l] { return l.open(); });
        // The request itself (the open sends two of the display command).
        ASSERT_TRUE(wait_requests_with(l, r.prefix, before + 1));
        ASSERT_TRUE(l.advance_on([&] { return QX_spectrum_pro_data(l.dev)->messenger->timer; }, 1000));
        answer o = opened.get();
        ASSERT_EQ(o.result, QX_RESULT_SUCCESS) << val(o, "error");
        l.rd->insert();
        l.rd->set_start_result(txn_result(0x0010, chip_items()));
        answer a = l.start(3);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "needcontinue"), "yes");
        EXPECT_NE(val(a, "icc").find("9F0607A0000000031010"), std::string::npos);
        EXPECT_EQ(l.rd->count("724606"), 0u);
        EXPECT_TRUE(l.emv_active());
        l.rd->pull();
    }
}

// A start result that cannot be read (bad checksum) ends the start at once:
// the reader's transaction is cancelled and the card wait does not run out.
TEST(SpectrumEmvTxn, UnreadableStartResultEndsTheStartAtOnce)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.rd->insert();
    l.rd->raw().on("72460501", {reader::bad_sum(unhex("0627460501") + txn_result(0x0010, chip_items()))}, true);
    recorder r;
    ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 1000, false, 3, -1, recorder::cb, nullptr, nullptr, &r),
              QX_RESULT_SUCCESS);
    EXPECT_TRUE(l.rd->wait_command("724606", 1, 5000)) << "the start went on waiting";
    l.rd->pull();
    answer a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "emv start failed: response message could not be read");
    EXPECT_NE(l.log().find("Message dropped, LRC/CKSUM verification failed."), std::string::npos);
    EXPECT_FALSE(l.emv_active());
}

TEST(SpectrumEmvTxn, NoAidMatchFallsBackToTheSwipe)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.rd->insert();
    l.rd->set_start_result(txn_result(0x5005));
    l.rd->set_card_data(sim::nga::card_data(sim::spectrum::swipe_record("SN00000001")));
    auto fut = std::async(std::launch::async, [&l] { return l.start(3); });
    ASSERT_TRUE(l.rd->wait_command("764630", 1, 5000));
    ASSERT_TRUE(l.wait_state("Start next card insert status poll"));
    l.rd->pull();
    answer a = fut.get();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_NE(val(a, "e_trackdata"), "<none>");
    EXPECT_EQ(val(a, "needcontinue"), "<none>");
    EXPECT_FALSE(l.emv_active());
    EXPECT_NE(l.log().find("falling back to magswipe, due to no-aid-match or other error"), std::string::npos);
}

TEST(SpectrumEmvTxn, ContinueTimesOutTwoSecondsAfterTheLastMessage)
{
    testclock tc;
    lane      l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.rd->insert();
    l.rd->set_start_result(txn_result(0x0010, chip_items()));
    ASSERT_EQ(l.start(3).result, QX_RESULT_SUCCESS);
    l.rd->set_txn_silent(true);
    auto fut = std::async(std::launch::async, [&l] {
        return l.call([&](recorder &r) {
            return QX_dev_payment_continue(l.dev, 1000, false, recorder::cb, nullptr, nullptr, &r);
        });
    });
    ASSERT_TRUE(l.rd->wait_command("72460502", 1, 5000));
    ASSERT_TRUE(l.wait_state("Handle continue transaction responses"));
    // 1.5 s in, the reader shows a message: the watch starts again.
    uint64_t left = 0;
    stub::on_loop([&] { left = M_event_timer_get_remaining_ms(l.dev->timeout_timer); });
    ASSERT_GT(left, 1500u);
    ASSERT_LE(left, 2000u);
    M_event_testclock_advance(1500);
    stub::on_loop([&] { left = M_event_timer_get_remaining_ms(l.dev->timeout_timer); });
    ASSERT_LE(left, 500u);
    l.rd->raw().send({reader::payload(sim::spectrum::output_message(3, {{1, 17, ""}}))});
    for (int i = 0; i < 2500 && left < 1900; i++) {
        stub::on_loop([&] { left = M_event_timer_get_remaining_ms(l.dev->timeout_timer); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(left, 1900u);
    l.rd->pull(); // so that the clean-up's removal wait ends at once
    ASSERT_TRUE(l.advance_timeout(2000));
    answer a = fut.get();
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(l.rd->count("724606"), 1u); // the reader's transaction is cancelled
    EXPECT_FALSE(l.emv_active());
}

TEST(SpectrumEmvTxn, ContinueForReloadCancels)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.rd->insert();
    l.rd->set_start_result(txn_result(0x0010, chip_items()));
    ASSERT_EQ(l.start(3, 1000, 6).result, QX_RESULT_SUCCESS);
    l.rd->pull();
    answer c = l.call([&](recorder &r) {
        return QX_dev_payment_continue(l.dev, 1000, false, recorder::cb, nullptr, nullptr, &r);
    });
    EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
    EXPECT_EQ(l.rd->count("724606"), 1u);
    EXPECT_EQ(l.rd->count("72460502"), 0u);
    EXPECT_FALSE(l.emv_active());
}

// The removal wait rests between two polls: the poll timer runs and no
// status request awaits its answer (in clean-up machines as well).
bool removal_rests(lane &l)
{
    for (int i = 0; i < 2500; i++) {
        bool rest = false;
        stub::on_loop([&] {
            auto *d = QX_spectrum_pro_data(l.dev);
            rest    = d != nullptr && M_event_timer_get_status(d->poll_timer) &&
                   M_event_timer_get_status(d->overall_timer) && !M_event_timer_get_status(d->messenger->timer) &&
                   M_parser_len(l.dev->read_parser) == 0;
        });
        if (rest)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Polls of the removal wait on the test clock until its 150 s run out.
bool removal_runs_out(lane &l, std::future<answer> &fut)
{
    for (int i = 0; i < 400 && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready; i++) {
        if (!removal_rests(l)) {
            ADD_FAILURE() << "removal wait not resting: " << l.state();
            return false;
        }
        uint64_t left = 0;
        stub::on_loop([&] { left = M_event_timer_get_remaining_ms(QX_spectrum_pro_data(l.dev)->overall_timer); });
        if (left <= QX_SP_POLL_MS)
            return l.advance(&QX_spectrum_pro_data_t::overall_timer, QX_SP_POLL_MS);
        size_t n = l.rd->count("764625");
        if (!l.advance(&QX_spectrum_pro_data_t::poll_timer, QX_SP_POLL_MS) || !l.rd->wait_command("764625", n + 1, 5000))
            return false;
    }
    return true;
}

TEST(SpectrumEmvTxn, DeclineWithTheCardHeldStaysDeclineAndCloseEndsTheSession)
{
    testclock tc;
    lane      l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.rd->insert();
    l.rd->set_start_result(txn_result(0x0010, chip_items()));
    ASSERT_EQ(l.start(3).result, QX_RESULT_SUCCESS);
    l.rd->set_continue_result(txn_result(0x0004));
    ASSERT_EQ(l.call([&](recorder &r) {
                   return QX_dev_payment_continue(l.dev, 1000, false, recorder::cb, nullptr, nullptr, &r);
               }).result,
              QX_RESULT_SUCCESS);
    l.rd->set_complete_result(txn_result(0x0003));
    auto fut = std::async(std::launch::async, [&l] {
        return l.call([&](recorder &r) { return QX_dev_payment_complete(l.dev, "8A023035", recorder::cb, nullptr, &r); },
                      60000);
    });
    ASSERT_TRUE(removal_runs_out(l, fut));
    answer a = fut.get();
    EXPECT_EQ(a.result, QX_RESULT_CARDDECLINE);
    EXPECT_EQ(val(a, "error"), "emv complete - transaction declined");
    EXPECT_NE(l.log().find("TIME OUT while waiting for card removal. Card still in device."), std::string::npos);

    // Close with the card still in: the removal runs out, the session ends.
    size_t ends = 0;
    auto   cl   = std::async(std::launch::async, [&l] {
        recorder r;
        EXPECT_TRUE(QX_close(l.dev, recorder::cb, &r));
        return lane::wait(r, 60000);
    });
    ASSERT_TRUE(removal_runs_out(l, cl));
    // The framework's own close steps run on the test clock too.
    for (int i = 0; i < 500 && cl.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; i++) {
        if (!l.quiet())
            continue;
        std::lock_guard<std::mutex> g(l.clock_mu);
        M_event_testclock_advance(100);
    }
    answer c = cl.get();
    for (const auto &q : l.rd->requests())
        ends += q == "7646210E000800000102030405060702000000" ? 1 : 0;
    EXPECT_EQ(ends, 1u);
    (void)c;
}


// A reader that still sends a transaction's result after its cancel: sale
// 1's continue or complete times out, is cancelled, and its result comes in
// sale 2's wait for the same result, ahead of sale 2's own. Each sale has
// its own transaction counter and unpredictable number: sale 1's result is
// passed over and sale 2 ends with its own.
TEST(SpectrumEmvTxn, LateResultOfACancelledSaleIsPassedOver)
{
    struct row {
        const char *what;
        const char *held;      // the exchange of sale 1 whose result comes late
        uint16_t    late_code; // sale 1's result
        uint16_t    own_code;  // sale 2's complete result
        QX_result_t want;
    };
    for (const row &r : std::vector<row>{
             {"approval of sale 1 in a declining sale 2", "72460503", 0x0002, 0x0003, QX_RESULT_CARDDECLINE},
             {"decline of sale 1 in an approving sale 2", "72460503", 0x0003, 0x0002, QX_RESULT_SUCCESS},
             {"first cryptogram of sale 1 in sale 2's continue", "72460502", 0x0004, 0x0002, QX_RESULT_SUCCESS},
             {"start result of sale 1 in sale 2's start", "72460501", 0x0010, 0x0002, QX_RESULT_SUCCESS}}) {
        SCOPED_TRACE(r.what);
        testclock tc;
        lane      l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        auto cont = [&] {
            return l.call([&](recorder &c) {
                return QX_dev_payment_continue(l.dev, 1000, false, recorder::cb, nullptr, nullptr, &c);
            });
        };
        auto complete = [&] {
            return l.call([&](recorder &c) {
                return QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c);
            });
        };
        const bool at_complete = std::string(r.held) == "72460503";
        const bool at_start    = std::string(r.held) == "72460501";
        // Sale 1, 10.00: its result held back, the exchange times out.
        l.rd->insert();
        l.rd->set_start_result(txn_result(0x0010, chip_items()));
        if (at_start)
            l.rd->hold_result(r.held);
        else
            ASSERT_EQ(l.start(3, 1000).result, QX_RESULT_SUCCESS);
        l.rd->set_continue_result(txn_result(0x0004, tlv("9F27", unhex("80")) + tlv("9F26", unhex("A1A1A1A1A1A1A1A1"))));
        if (at_complete) {
            ASSERT_EQ(cont().result, QX_RESULT_SUCCESS);
        }
        l.rd->set_complete_result(txn_result(r.late_code, tlv("9F27", unhex(r.late_code == 2 ? "40" : "00"))));
        if (!at_start)
            l.rd->hold_result(r.held);
        auto fut = std::async(std::launch::async, [&] {
            return at_start ? l.start(3, 1000) : at_complete ? complete() : cont();
        });
        ASSERT_TRUE(l.rd->wait_command(r.held, 1, 5000));
        ASSERT_TRUE(l.wait_state(at_start      ? "Handle start transaction responses"
                                 : at_complete ? "Handle complete transaction responses"
                                               : "Handle continue transaction responses"));
        l.rd->pull();
        ASSERT_TRUE(l.advance_timeout(at_start ? QX_SP_START_TIMEOUT_MS : 2000));
        EXPECT_EQ(fut.get().result, QX_RESULT_TIMEOUT);
        EXPECT_EQ(l.rd->count("724606"), 1u);

        // Sale 2, 11.00: the card is counted again.
        l.rd->insert();
        ASSERT_EQ(l.start(3, 1100).result, QX_RESULT_SUCCESS);
        l.rd->set_continue_result(txn_result(0x0004, tlv("9F27", unhex("80")) + tlv("9F26", unhex("B2B2B2B2B2B2B2B2"))));
        answer c = cont();
        ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
        // Sale 2 goes online with its own first cryptogram.
        EXPECT_NE(val(c, "icc").find("9F2608B2B2B2B2B2B2B2B2"), std::string::npos) << val(c, "icc");
        EXPECT_EQ(val(c, "icc").find("9F2608A1A1A1A1A1A1A1A1"), std::string::npos) << val(c, "icc");
        EXPECT_NE(val(c, "icc").find("9F0206000000001100"), std::string::npos) << val(c, "icc");
        EXPECT_EQ(val(c, "icc").find("9F0206000000001000"), std::string::npos) << val(c, "icc");
        l.rd->set_complete_result(txn_result(r.own_code, tlv("9F27", unhex(r.own_code == 2 ? "40" : "00"))));
        l.rd->pull();
        answer d = complete();
        EXPECT_EQ(d.result, r.want) << val(d, "error");
        EXPECT_NE(l.log().find("of another transaction passed over"), std::string::npos);
    }
}

// A reader whose complete results carry nothing of their transaction (the
// card's cryptogram, its information, TVR and TSI alone): sale 1 (10.00) is
// given up at the complete when its result does not come within 2 s, and
// cancelled. The reader then sends that result late (in sale 2's complete
// wait, its start wait, or the card-removal poll), or never (it honoured the
// cancel). A complete result of sale 2 that cannot be told from sale 1's is
// never taken for an approval: an approving one fails sale 2 safe, a
// declining one declines it; one another exchange answers with is passed
// over. At most one sale is failed safe, and sale 3 is approved.
TEST(SpectrumEmvTxn, UntiedResultOfAGivenUpSale)
{
    struct row {
        const char *what;
        const char *until;     // the request sale 1's result comes behind ("" the next complete, "-" never)
        uint16_t    late_code; // sale 1's result
        uint16_t    own_code;  // sale 2's complete result
        uint64_t    after_ms;  // the clock moves on so far between sale 1 and sale 2
        QX_result_t want;
        const char *logged;
    };
    const char *refused = "result cannot be told from the one still owed to an earlier transaction";
    for (const row &r : std::vector<row>{
             {"approval of sale 1 in a declining sale 2", "", 0x0002, 0x0003, 0, QX_RESULT_DEVICE_ERROR, refused},
             {"decline of sale 1 in an approving sale 2", "", 0x0003, 0x0002, 0, QX_RESULT_CARDDECLINE,
              "approves nothing and is taken"},
             {"approval of sale 1 never comes", "-", 0x0002, 0x0002, 0, QX_RESULT_DEVICE_ERROR, refused},
             {"approval of sale 1 in sale 2's start wait", "72460501", 0x0002, 0x0002, 0, QX_RESULT_SUCCESS,
              "the result still owed came"},
             {"approval of sale 1 in the card-removal poll", "764625", 0x0002, 0x0002, 0, QX_RESULT_SUCCESS,
              "the result still owed came"},
             {"approval of sale 1 never comes, sale 2 after the bound", "-", 0x0002, 0x0002, QX_SP_OWED_MS,
              QX_RESULT_SUCCESS, "no longer awaited"}}) {
        SCOPED_TRACE(r.what);
        testclock tc;
        lane      l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        auto cont = [&] {
            return l.call([&](recorder &c) {
                return QX_dev_payment_continue(l.dev, 1000, false, recorder::cb, nullptr, nullptr, &c);
            });
        };
        auto complete = [&] {
            return l.call([&](recorder &c) {
                return QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &c);
            });
        };
        auto result = [&](uint16_t code) {
            return txn_result(code, tlv("9F26", unhex(code == 2 ? "8877665544332211" : "1122112211221122")) +
                                        tlv("9F27", unhex(code == 2 ? "40" : "00")) +
                                        tlv("95", unhex("0000008000")) + tlv("9B", unhex("E800")));
        };
        auto online = [&](uint64_t amount) {
            l.rd->insert();
            l.rd->set_start_result(txn_result(0x0010, chip_items()));
            EXPECT_EQ(l.start(3, amount).result, QX_RESULT_SUCCESS);
            l.rd->set_continue_result(txn_result(0x0004, tlv("9F27", unhex("80")) + tlv("9F26", unhex("B2B2B2B2B2B2B2B2"))));
            EXPECT_EQ(cont().result, QX_RESULT_SUCCESS);
        };
        l.rd->set_untied(false, false, true);
        // Sale 1: its complete result does not come, the exchange times out.
        online(1000);
        l.rd->set_complete_result(result(r.late_code));
        if (std::string(r.until) == "-")
            l.rd->drop_result("72460503");
        else
            l.rd->hold_result("72460503", r.until);
        auto fut = std::async(std::launch::async, [&] { return complete(); });
        ASSERT_TRUE(l.rd->wait_command("72460503", 1, 5000));
        ASSERT_TRUE(l.wait_state("Handle complete transaction responses"));
        l.rd->pull();
        ASSERT_TRUE(l.advance_timeout(2000));
        EXPECT_EQ(fut.get().result, QX_RESULT_TIMEOUT);
        EXPECT_EQ(l.rd->count("724606"), 1u);
        if (r.after_ms != 0) {
            std::lock_guard<std::mutex> g(l.clock_mu);
            M_event_testclock_advance(r.after_ms);
        }

        // Sale 2, 11.00.
        online(1100);
        l.rd->set_complete_result(result(r.own_code));
        l.rd->pull();
        answer d = complete();
        EXPECT_EQ(d.result, r.want) << val(d, "error");
        if (r.want == QX_RESULT_DEVICE_ERROR) {
            EXPECT_EQ(val(d, "error"), std::string("emv complete - ") + refused);
        }
        EXPECT_NE(l.log().find(r.logged), std::string::npos);

        // Sale 3, 12.00: nothing more is taken to be owed.
        online(1200);
        l.rd->set_complete_result(result(0x0002));
        l.rd->pull();
        answer e = complete();
        EXPECT_EQ(e.result, QX_RESULT_SUCCESS) << val(e, "error");
    }
}

} // namespace

namespace {

// The host cancels sale 1 (10.00) in its start wait, on a Spectrum Pro
// without PIN pad (the reader prompts for the card itself), whose start
// results carry nothing of their transaction. While the reader only
// prompted ("INSERT CARD", no card in), it owes no card read: sale 2's
// start within the bound is taken as its own. Once it showed a card being
// read ("PLEASE WAIT...", the card taken out before the cancel), its card
// read may still come, so sale 2's untied one is failed safe; sale 3 is
// read as its own.
TEST(SpectrumEmvTxn, HostCancelAtTheCardPrompt)
{
    using sim::spectrum::output_message;
    struct row {
        const char *what;
        int         shown; // the display line of sale 1's start
        bool        card;  // a card went in during sale 1's start
        QX_result_t want;  // sale 2's start
        const char *logged;
    };
    for (const row &r : std::vector<row>{
             {"only prompted", 13, false, QX_RESULT_SUCCESS, "only prompted for a card: nothing owed"},
             {"a card being read", 17, true, QX_RESULT_DEVICE_ERROR,
              "result cannot be told from the one still owed to an earlier transaction"}}) {
        SCOPED_TRACE(r.what);
        testclock tc;
        lane      l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        l.rd->set_untied(true, false, false);
        l.rd->set_waits_for_card(true);
        l.rd->set_start_result(txn_result(0x0010, chip_items()));
        l.rd->set_outputs({output_message(3, {{1, r.shown, ""}})});
        if (r.card) {
            l.rd->insert();
            l.rd->drop_result("72460501");
        }
        auto fut = std::async(std::launch::async, [&] { return l.start(3, 1000); });
        ASSERT_TRUE(l.rd->wait_command("72460501", 1, 5000));
        ASSERT_TRUE(l.wait_state("Handle start transaction responses"));
        bool shown = false;
        for (int i = 0; i < 2500 && !shown; i++) {
            shown = l.log().find("[LCD line 1]") != std::string::npos;
            if (!shown)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(shown);
        l.rd->pull();
        recorder cancel;
        EXPECT_EQ(QX_cancel(l.dev, recorder::cb, &cancel), QX_RESULT_SUCCESS);
        EXPECT_EQ(fut.get().result, QX_RESULT_CANCEL);
        EXPECT_EQ(l.rd->count("724606"), 1u);

        // Sale 2, 11.00, within the bound.
        l.rd->insert();
        auto fut2 = std::async(std::launch::async, [&] { return l.start(3, 1100); });
        if (r.want != QX_RESULT_SUCCESS) {
            // Failed, its clean-up waits for the card to be taken out.
            EXPECT_TRUE(l.wait_state("Start next card insert status poll"));
            l.rd->pull();
            EXPECT_TRUE(l.advance(&QX_spectrum_pro_data_t::poll_timer, QX_SP_POLL_MS));
        }
        answer b = fut2.get();
        EXPECT_EQ(b.result, r.want) << val(b, "error");
        EXPECT_NE(l.log().find(r.logged), std::string::npos);
        if (r.want == QX_RESULT_SUCCESS) {
            EXPECT_NE(val(b, "icc"), "<none>");
            // Cancelled: the reader's transaction is closed for sale 3.
            l.rd->pull();
            EXPECT_EQ(l.call([&](recorder &c) { return QX_dev_payment_start_cancel(l.dev, recorder::cb, &c); }).result,
                      QX_RESULT_SUCCESS);
        }

        // Sale 3, 12.00: nothing more is taken to be owed.
        l.rd->insert();
        answer c = l.start(3, 1200);
        EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
    }
}

} // namespace
