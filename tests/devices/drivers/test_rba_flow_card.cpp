// RBA/UPP card reading, EMV start, continue and completion against the
// simulated terminal (tests/sim/rba_sim), over a socketpair on the
// framework loop. Answers the simulated card does not play by itself are
// written into the link as the terminal would send them.
#include "devices/drivers/rba_flow_rig.hpp"

namespace {

using namespace rbaflow;

QX_result_t start_sale(QX_dev_t *dev, uint64_t amount = 1000, uint32_t ifaces = 7, int64_t timeout = -1,
                       uint32_t trantype = 1)
{
    return dev->funcs.payment_start(dev, trantype, amount, false, ifaces, timeout);
}

// A contact chip sale from the card request to the completion, with the
// messages the terminal saw checked byte for byte where the format is fixed.
TEST(RbaCardFlow, ChipSaleStartContinueComplete)
{
    for (bool upp : {false, true}) {
        SCOPED_TRACE(upp ? "UPP" : "RBA");
        rig r(upp ? sim::rba_profile::make_upp("L3000", 50500) : sim::rba_profile::make_rba("iPP350", 230004));
        r.term->set_card("approve");
        auto a = r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d); });
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << get(a, "error");
        EXPECT_EQ(get(a, "needcontinue"), "yes");
        EXPECT_NE(get(a, "icc").find("5A"), std::string::npos);
        auto req = r.msgs(23);
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0].data.substr(req[0].data.find(FS)), F + "QFCCOD.K3Z" + F + "1" + F + "MCS");
        EXPECT_EQ(r.msgs(33)[0].data, "00.0000" + F + F + "FHNOPU" + F + "36000" + F + F);
        EXPECT_TRUE(r.key(QX_RBA_PARAM_EMV_ACTIVE));

        auto c = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
        ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << get(c, "error");
        EXPECT_EQ(get(c, "needcomplete"), "yes");
        EXPECT_EQ(get(c, "goonline"), "yes");
        EXPECT_NE(get(c, "icc").find("9F26"), std::string::npos);
        ASSERT_FALSE(r.msgs(4).empty());
        EXPECT_EQ(r.msgs(4)[0].data, "1B000001000");

        // The host answers "55": the card sees "05" and declines.
        auto p = r.run(SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023535", false); });
        EXPECT_EQ(p.result, QX_RESULT_CARDDECLINE) << get(p, "error");
        bool sent = false;
        for (const auto &m : r.msgs(33))
            sent = sent || m.data == "04.0000" + F + "T8A:02:h3035" + F;
        EXPECT_TRUE(sent);
        EXPECT_FALSE(r.key(QX_RBA_PARAM_EMV_ACTIVE));
        // Neither the account nor the track appears in the log.
        std::string log = r.log_no_io();
        EXPECT_EQ(log.find("4761739001010010"), std::string::npos);
    }
}

// The terminal's next step arrives right after the first chip data, between
// the end of the start operation and the queueing of continue: it is kept
// for continue, which goes on.
TEST(RbaCardFlow, StepBetweenStartAndContinueIsKept)
{
    rig r(sim::rba_profile::make_rba("iPP350", 230004));
    r.term->set_card("approve");
    r.term->set_step_delay(0);
    auto a = r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d); });
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS);
    // Let the step reach the host while no operation runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto c = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, true); });
    EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << get(c, "error");
    EXPECT_EQ(get(c, "needcomplete"), "yes");
    ASSERT_FALSE(r.msgs(4).empty());
    EXPECT_EQ(r.msgs(4)[0].data, "1A000001000");
}

// Card answers the simulated card does not play: each status of the table
// and the entry modes without data, written as the terminal's answer.
TEST(RbaCardFlow, CardAnswerStatuses)
{
    struct row {
        const char *answer;
        QX_result_t code;
        const char *error;
        const char *extra_key;
        const char *extra_val;
    } rows[] = {
        {"4E", QX_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit", "interface_disabled", "4"},
        {"5E", QX_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit", "interface_disabled", "4"},
        {"2", QX_RESULT_CANCEL, "Canceled", nullptr, nullptr},
        {"7", QX_RESULT_DEVICE_ERROR, "Device encryption failed", nullptr, nullptr},
        {"9", QX_RESULT_BADREAD, "Bad read", nullptr, nullptr},
        {"1", QX_RESULT_BADREAD, "Bad read", nullptr, nullptr},
        {"1E", QX_RESULT_FAILURE_CLESS, "Tap Failed", nullptr, nullptr},
        {"B", QX_RESULT_CARDAPPBLOCKED, "Card application blocked", nullptr, nullptr},
        {"N", QX_RESULT_UNSUPPORTEDCARD, "No AID match", nullptr, nullptr},
        {"R", QX_RESULT_DEVICENOTLOADED, "Card reader is disabled", nullptr, nullptr},
        {"X", QX_RESULT_CARDAPPBLOCKED, "Card blocked", nullptr, nullptr},
        {"C", QX_RESULT_DEVICE_ERROR, "Unsupported response (C) returned", nullptr, nullptr},
        {"0W", QX_RESULT_DEVICE_ERROR, "Unsupported entry mode (W) returned", nullptr, nullptr},
        {"0", QX_RESULT_DEVICE_ERROR, "Could not parse card entry mode", nullptr, nullptr},
        {"", QX_RESULT_DEVICE_ERROR, "Could not parse card entry response", nullptr, nullptr},
        {"0M", QX_RESULT_DEVICE_ERROR, "Track splitting failure", nullptr, nullptr},
        {"0M\x1c", QX_RESULT_DEVICE_ERROR, "Trackdata is empty", nullptr, nullptr},
        {"0MB4111^X^2512\x1c" "4111=2512", QX_RESULT_SUCCESS, nullptr, "trackdata", "%B4111^X^2512?;4111=2512?"},
        {"0C\x1c" "4111=2512", QX_RESULT_SUCCESS, nullptr, "rfid", "yes"},
    };
    rig r(sim::rba_profile::make_rba("iPP350", 230004));
    for (const auto &w : rows) {
        SCOPED_TRACE(w.answer);
        size_t         before = r.msgs(23).size();
        stub::recorder rec;
        r.start(rec, SLOT_START, [](QX_dev_t *d) { return start_sale(d); });
        ASSERT_TRUE(r.got(23, before + 1));
        r.term->peer().write_frame(sim::rba::msg(23, w.answer));
        ASSERT_TRUE(rec.wait(1));
        auto a = rec.copy()[0];
        EXPECT_EQ(a.result, w.code);
        if (w.error != nullptr) {
            EXPECT_EQ(get(a, "error"), w.error);
        }
        if (w.extra_key != nullptr) {
            EXPECT_EQ(get(a, w.extra_key), w.extra_val);
        }
    }
    std::string lg = r.log_no_io();
    size_t      at = lg.find("4111=2512");
    EXPECT_EQ(at, std::string::npos) << lg.substr(at > 300 ? at - 300 : 0, 400);
}

// A swiped card on an On-Guard terminal: the encrypted form, no clear track.
TEST(RbaCardFlow, SwipeOnGuard)
{
    auto p       = sim::rba_profile::make_rba("iPP350", 230004);
    p.encryption = 2;
    rig r(p);
    r.term->set_card("swipe");
    auto a = r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000, 1); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << get(a, "error");
    EXPECT_EQ(r.msgs(87).size(), 1u);
    EXPECT_EQ(get(a, "trackdata"), "<none>");
    for (const auto &[k, v] : a.dict)
        EXPECT_EQ(v.find("4012888888881881"), std::string::npos) << k;
}

// Requests that depend on arguments, model and firmware.
TEST(RbaCardFlow, RequestsByArgumentsAndFirmware)
{
    {
        // No interface: nothing sent.
        rig  r(sim::rba_profile::make_rba("iPP350", 230004));
        auto a = r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000, 0); });
        EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
        EXPECT_EQ(get(a, "error"), "No interfaces selected");
        EXPECT_TRUE(r.msgs(23).empty());
    }
    {
        // Card wait 0: "11." follows the request and no timer runs.
        rig            r(sim::rba_profile::make_rba("iPP350", 230004));
        stub::recorder rec;
        r.start(rec, SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000, 2, 0); });
        ASSERT_TRUE(r.got(11));
        bool armed = true;
        stub::on_loop([&] { armed = r.dev->timeout_timer != nullptr && M_event_timer_get_status(r.dev->timeout_timer); });
        EXPECT_FALSE(armed);
        r.term->present_card("swipe");
        ASSERT_TRUE(rec.wait(1));
        EXPECT_EQ(rec.copy()[0].result, QX_RESULT_SUCCESS);
    }
    struct fw_row {
        uint32_t    fw;
        std::string init;
        bool        amount_13;
    } fws[] = {
        {159999, "00.0000" + F + "F" + F + F + "36000" + F + F, true},
        {160000, "00.0000" + F + F + "FH" + F + "36000" + F + F, false},
        {209999, "00.0000" + F + F + "FHU" + F + "36000" + F + F, false},
        {210000, "00.0000" + F + F + "FHNOPU" + F + "36000" + F + F, false},
    };
    for (const auto &w : fws) {
        SCOPED_TRACE(w.fw);
        rig r(sim::rba_profile::make_rba("iPP350", w.fw));
        r.term->set_card("approve");
        r.term->set_step_delay(500);
        auto a = r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d); });
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << get(a, "error");
        auto m33 = r.msgs(33);
        ASSERT_FALSE(m33.empty());
        EXPECT_EQ(m33[0].data, w.init);
        bool tag = false;
        for (const auto &m : m33)
            tag = tag || m.data == "09.0000" + F + "R" + F + "T9F02:06:h000000001000" + F;
        EXPECT_EQ(tag, !w.amount_13);
        if (w.amount_13) {
            EXPECT_FALSE(r.msgs(13).empty());
        }
    }
}

// Contactless chip ("E"): the terminal sends its chip data by itself; the
// driver asks no EMV initialisation. On RBA firmware 150000-180003 with
// contactless EMV loaded it polls "11." one request per answer meanwhile.
TEST(RbaCardFlow, ContactlessChipBothPaths)
{
    for (uint32_t fw : {230004u, 175000u}) {
        SCOPED_TRACE(fw);
        QX_load_t *load = QX_load_create();
        QX_load_set_emvfield(load, "A0000000031010", 9, "E008C8", 1);
        rig r(sim::rba_profile::make_rba("iPP350", fw), load);
        r.term->set_card("tap");
        auto a = r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d); });
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << get(a, "error");
        EXPECT_EQ(get(a, "rfid"), "yes");
        EXPECT_EQ(get(a, "goonline"), "yes");
        for (const auto &m : r.msgs(33))
            EXPECT_NE(m.data.substr(0, 2), "00");
        size_t seen = r.msgs(11).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        size_t polls = r.msgs(11).size();
        EXPECT_LE(polls, seen + 1); // at most the one request already on the wire
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(r.msgs(11).size(), polls); // polling stopped with the operation
        if (fw == 175000) {
            EXPECT_GE(polls, 1u);
        } else {
            EXPECT_EQ(polls, 0u);
        }
        // One request per answer: doubling would have sent thousands by now.
        EXPECT_LT(polls, 500u);
    }
}

// A card pulled during continue, before any outcome, never ends as success;
// a host stop of an RBA credit refund keeps its result.
TEST(RbaCardFlow, ContinueEndings)
{
    {
        rig r(sim::rba_profile::make_rba("iPP350", 230004));
        r.term->set_card("pin");
        r.term->set_remove_at_pin(true);
        ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d); }).result, QX_RESULT_SUCCESS);
        auto c = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
        EXPECT_EQ(c.result, QX_RESULT_CARDREMOVED);
        EXPECT_EQ(get(c, "error"), "Card removed");
    }
    {
        rig r(sim::rba_profile::make_rba("iPP350", 230004));
        r.term->set_card("approve");
        ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000, 7, -1, 2); }).result, QX_RESULT_SUCCESS);
        auto c = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
        EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << get(c, "error");
        bool stop = false;
        for (const auto &m : r.msgs(33))
            stop = stop || m.data == "09.0000" + F + "A" + F + F;
        EXPECT_TRUE(stop);
    }
    {
        // Continue and complete without an open chip transaction.
        rig  r(sim::rba_profile::make_rba("iPP350", 230004));
        auto c = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
        EXPECT_EQ(c.result, QX_RESULT_CANNOTRUN);
        auto p = r.run(SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
        EXPECT_EQ(p.result, QX_RESULT_CANNOTRUN);
    }
}

// The terminal sends its chip results ("33.03" first, "33.05" final)
// without a request of ours they answer, so the final result of a
// transaction given up (its completion timed out) can come in late, while
// the next one waits for its own after the host's answer. The late result
// carries the first transaction's counter (9F36, one below this card
// read's) and unpredictable number: it never completes the next one, which
// passes it over and completes on its own final result.
TEST(RbaCardFlow, LateFinalResultOfATransactionGivenUp)
{
    for (bool upp : {false, true}) {
        SCOPED_TRACE(upp ? "UPP" : "RBA");
        rig r(upp ? sim::rba_profile::make_upp("L3000", 50500) : sim::rba_profile::make_rba("iPP350", 230004));
        r.term->set_card("approve");
        std::string late = "33.05.0000" + F +
                           sim::rba::encode_tags({{'T', "9F02", 'h', "000000001000"},
                                                  {'T', "9F26", 'h', "0102030405060708"},
                                                  {'T', "9F27", 'h', "40"},
                                                  {'T', "9F36", 'h', "0030"},
                                                  {'T', "9F37", 'h', "A500305A"}});
        ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d); }).result, QX_RESULT_SUCCESS);
        auto c = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
        ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << get(c, "error");
        ASSERT_EQ(get(c, "goonline"), "yes");
        std::string own = "33.05.0000" + F +
                          sim::rba::encode_tags({{'T', "9F02", 'h', "000000001000"},
                                                 {'T', "9F26", 'h', "1122334455667788"},
                                                 {'T', "9F27", 'h', "40"},
                                                 {'T', "9F36", 'h', "0031"},
                                                 {'T', "9F37", 'h', "A500315A"}}) +
                          F + "D1003:01:aA";
        r.term->script_reply_on(33, "04.0000", {late, own, "09.0000000"});
        auto p = r.run(SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
        EXPECT_EQ(p.result, QX_RESULT_SUCCESS) << get(p, "error");
        EXPECT_EQ(get(p, "icc").find("0102030405060708"), std::string::npos) << get(p, "icc");
        EXPECT_NE(get(p, "icc").find("1122334455667788"), std::string::npos) << get(p, "icc");
        EXPECT_NE(r.log_no_io().find("of another transaction passed over"), std::string::npos);
    }
}

// A late result of a sale given up can also come in before the next sale's
// first one: there is no counter yet to tie it by. Its amount (9F02) is none
// the next sale gave the terminal (the 9F02 of "33.09", or "13." on old RBA
// firmware): continue never takes the late cryptogram, passes it over and
// goes online on its own first result.
TEST(RbaCardFlow, LateResultBeforeTheNextSalesFirstOne)
{
    struct row {
        const char *name;
        bool        upp;
        uint32_t    firmware;
        const char *late; // "33.03" or "33.05"
    };
    const row rows[] = {
        {"RBA, a late final result", false, 230004, "05"},
        {"RBA, a late first result", false, 230004, "03"},
        {"RBA old firmware (13.), a late final result", false, 159999, "05"},
        {"UPP, a late final result", true, 50500, "05"},
        {"UPP, a late first result", true, 50500, "03"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        rig r(w.upp ? sim::rba_profile::make_upp("L3000", w.firmware) : sim::rba_profile::make_rba("iPP350", w.firmware));
        r.term->set_card("approve");
        // The sale given up was of 25.00 and had read the card before.
        std::string late = "33." + std::string(w.late) + ".0000" + F +
                           sim::rba::encode_tags({{'T', "9F02", 'h', "000000002500"},
                                                  {'T', "9F26", 'h', "0102030405060708"},
                                                  {'T', "9F27", 'h', std::string(w.late) == "03" ? "80" : "40"},
                                                  {'T', "9F36", 'h', "0030"},
                                                  {'T', "9F37", 'h', "A500305A"}});
        ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000); }).result, QX_RESULT_SUCCESS);
        r.term->peer().write_frame(late);
        auto c = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
        EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << get(c, "error");
        EXPECT_EQ(get(c, "icc").find("0102030405060708"), std::string::npos) << get(c, "icc");
        EXPECT_NE(get(c, "icc").find("9F36020031"), std::string::npos) << get(c, "icc");
        EXPECT_EQ(get(c, "goonline"), "yes");
        EXPECT_NE(r.log_no_io().find("of another transaction passed over"), std::string::npos);
    }
}

// A card pulled after the first chip read ends continue at once with
// CARDREMOVED, through the exported calls: the card-status 09 arriving while
// continue waits for the terminal's first step, and arriving in place of the
// answer to the resume. On the test clock: no wait of the machine runs out.
TEST(RbaCardFlow, CardPulledAfterFirstChipReadEndsAtOnce)
{
    for (bool at_resume : {false, true}) {
        SCOPED_TRACE(at_resume ? "in the resume's wait" : "waiting for the first step");
        rig r(sim::rba_profile::make_rba("iPP350", 230004));
        r.term->set_card("approve");
        if (!at_resume)
            r.term->set_step_delay(600000); // the card's first step never comes
        stub::recorder s;
        ASSERT_EQ(QX_dev_payment_start(r.dev, 1, 1000, false, 7, -1, stub::recorder::cb, nullptr, nullptr, &s),
                  QX_RESULT_SUCCESS);
        ASSERT_TRUE(s.wait(1, 20000));
        ASSERT_EQ(s.copy()[0].result, QX_RESULT_SUCCESS) << get(s.copy()[0], "error");
        ASSERT_EQ(get(s.copy()[0], "needcontinue"), "yes");
        if (at_resume) // the card is pulled as continue resumes it
            r.term->script_reply_on(33, "09.0000" + F + "R", {"09.0000000"});

        rbalane::testclock clock;
        stub::recorder     c;
        ASSERT_EQ(QX_dev_payment_continue(r.dev, 1000, false, stub::recorder::cb, nullptr, nullptr, &c),
                  QX_RESULT_SUCCESS);
        if (!at_resume) {
            // Continue waits for the step (its 90 s wait armed): the card leaves.
            ASSERT_TRUE(stub::armed(&r.dev->timeout_timer));
            r.term->peer().write_frame("09.0000000");
        }
        ASSERT_TRUE(c.wait(1, 5000)) << "continue did not end at the card's removal";
        EXPECT_EQ(c.copy()[0].result, QX_RESULT_CARDREMOVED) << get(c.copy()[0], "error");
        EXPECT_EQ(get(c.copy()[0], "error"), "Card removed");
        EXPECT_FALSE(r.key(QX_RBA_PARAM_EMV_ACTIVE));
    }
}

// Every frame the terminal sends gets its ACK at once, whatever the state
// that reads it does next (the open's forced reset, the removal check, the
// close): the terminal, which writes a frame again when its ACK has not come
// within 3 s, resends nothing in a whole sale from the open to the close, on
// firmware from 210000 on and below. Through the exported calls; the device
// log takes no I/O lines, so that ACKs leave together with the frames
// answering them.
TEST(RbaCardFlow, EveryFrameIsAckedAtOnceInAWholeSale)
{
    for (uint32_t fw : {230004u, 200000u}) {
        for (const char *card : {"approve", "decline"}) {
            SCOPED_TRACE(std::to_string(fw) + " " + card);
            rbalane::lane L(sim::rba_profile::make_rba("iPP350", fw));
            QX_dev_logging_enable_buffer(L.dev, 0xFF & ~static_cast<uint32_t>(QX_LOG_IO), 1 << 22, 3600);
            L.term->peer().set_ack_wait(3000);
            L.term->set_card(card);
            ASSERT_EQ(L.open().result, QX_RESULT_SUCCESS);
            stub::recorder s;
            ASSERT_EQ(QX_dev_payment_start(L.dev, 1, 1000, false, 7, -1, stub::recorder::cb, nullptr, nullptr, &s),
                      QX_RESULT_SUCCESS);
            ASSERT_TRUE(s.wait(1, 20000));
            ASSERT_EQ(s.copy()[0].result, QX_RESULT_SUCCESS) << get(s.copy()[0], "error");
            stub::recorder c;
            ASSERT_EQ(QX_dev_payment_continue(L.dev, 1000, false, stub::recorder::cb, nullptr, nullptr, &c),
                      QX_RESULT_SUCCESS);
            ASSERT_TRUE(c.wait(1, 20000));
            if (std::string(card) == "approve") {
                ASSERT_EQ(c.copy()[0].result, QX_RESULT_SUCCESS) << get(c.copy()[0], "error");
                stub::recorder p;
                ASSERT_EQ(QX_dev_payment_complete(L.dev, "8A023030", stub::recorder::cb, nullptr, &p),
                          QX_RESULT_SUCCESS);
                ASSERT_TRUE(p.wait(1, 20000));
                EXPECT_EQ(p.copy()[0].result, QX_RESULT_SUCCESS) << get(p.copy()[0], "error");
            } else {
                EXPECT_EQ(c.copy()[0].result, QX_RESULT_CARDDECLINE) << get(c.copy()[0], "error");
            }
            EXPECT_TRUE(L.close());
            for (int i = 0; i < 1000 && L.term->peer().unacked() != 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(L.term->peer().unacked(), 0u) << "frames of the terminal still without their ACK";
            EXPECT_EQ(L.term->peer().resends(), 0u);
        }
    }
}

// Cancelling a chip card's reading: the terminal ends the transaction, and a
// language the card changed is set back.
TEST(RbaCardFlow, StartCancelRestoresLanguage)
{
    rig  r(sim::rba_profile::make_rba("iPP350", 230004));
    auto no = r.run(SLOT_START_CANCEL, [](QX_dev_t *d) { return d->funcs.payment_start_cancel(d); });
    EXPECT_EQ(no.result, QX_RESULT_CANNOTRUN);
    r.term->set_card("approve");
    r.term->set_step_delay(3000);
    ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d); }).result, QX_RESULT_SUCCESS);
    stub::on_loop([&] { fl::key_set_bool(r.dev, QX_RBA_PARAM_LANG_CHANGED, true); });
    size_t mark = r.log_no_io().size();
    auto   c    = r.run(SLOT_START_CANCEL, [](QX_dev_t *d) { return d->funcs.payment_start_cancel(d); });
    EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << get(c, "error");
    ASSERT_FALSE(r.msgs(15).empty());
    EXPECT_EQ(r.msgs(15).back().data, "6");
    EXPECT_NE(r.log_no_io().substr(mark).find("Set language"), std::string::npos);
    EXPECT_FALSE(r.key(QX_RBA_PARAM_LANG_CHANGED));
    EXPECT_FALSE(r.key(QX_RBA_PARAM_EMV_ACTIVE));
}

// Quick removal: the completion sends "Z3" whatever the host said.
TEST(RbaCardFlow, QuickRemovalSendsZ3)
{
    rig r(sim::rba_profile::make_rba("iPP350", 230004));
    r.term->set_card("approve");
    ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 0); }).result, QX_RESULT_SUCCESS);
    ASSERT_EQ(r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 0, false); }).result, QX_RESULT_SUCCESS);
    // The card's final data are not read; the card then leaves.
    auto p = r.run(SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
    EXPECT_EQ(p.result, QX_RESULT_CARDREMOVED) << get(p, "error");
    EXPECT_EQ(get(p, "icc"), "<none>");
    bool z3 = false;
    for (const auto &m : r.msgs(33))
        z3 = z3 || m.data == "04.0000" + F + "T8A:02:h5A33" + F;
    EXPECT_TRUE(z3);
    if (!z3) {
        for (const auto &m : r.msgs(33))
            ADD_FAILURE() << m.data;
    }
}

// Waits that the terminal alone can end are bounded: the completion waiting
// for the card-status message after the final outcome, and the removal check
// of a card that stays in.
TEST(RbaCardFlow, BoundedWaits)
{
    {
        rig r(sim::rba_profile::make_rba("iPP350", 230004));
        r.term->set_card("approve");
        r.term->set_hold_card_status(true);
        ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d); }).result, QX_RESULT_SUCCESS);
        ASSERT_EQ(r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); }).result,
                  QX_RESULT_SUCCESS);
        M_event_testclock_enable();
        stub::recorder rec;
        r.start(rec, SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
        // The final 33.05 arrives; then only the operation timer can end it.
        ASSERT_TRUE(r.got(33, 1));
        for (int i = 0; i < 200 && r.log_no_io().find("T8A") == std::string::npos && rec.copy().empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(rec.copy().empty());
        ASSERT_TRUE(stub::armed(&r.dev->timeout_timer));
        M_event_testclock_advance(90000);
        EXPECT_TRUE(rec.wait(1));
        M_event_testclock_disable();
        auto got = rec.copy();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].result, QX_RESULT_TIMEOUT);
    }
    {
        rig r(sim::rba_profile::make_rba("iPP350", 230004));
        r.term->set_card_stuck(true);
        auto a = r.run(SLOT_REMOVE_CARD, [](QX_dev_t *d) { return d->funcs.remove_card(d); }, 60000);
        EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
        EXPECT_EQ(get(a, "error"), "Card not removed");
        // One early ask, then 901 in the check.
        size_t polls = 0;
        for (const auto &m : r.msgs(33))
            polls += m.data == "01.0000" + F + F + F + F ? 1 : 0;
        EXPECT_EQ(polls, 902u);
    }
}

} // namespace

namespace {

using namespace rbaflow;

// Below RBA firmware 160000 the amount goes in the "13." message: a sale of
// $0 sends the quick-chip placeholder (123 cents without a load), never 000.
TEST(RbaCardFlow, OldFirmwareZeroAmountSendsThePlaceholder)
{
    rig r(sim::rba_profile::make_rba("iPP350", 159999));
    r.term->set_card("approve");
    auto a = r.run(SLOT_START, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 0, false, 7, -1); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << get(a, "error");
    auto m13 = r.msgs(13);
    ASSERT_FALSE(m13.empty());
    for (const auto &m : m13)
        EXPECT_EQ(m.data, "123");
}

// A removal-poll answer too short to carry the card flag does not say the
// card is out: the removal goes on to the reset and the removal check.
TEST(RbaCardFlow, ShortRemovalAnswerGoesOnToTheCheck)
{
    rig r(sim::rba_profile::make_rba("iPP350", 230004));
    r.term->script_reply_on(33, "01.", {"33.01.00"});
    auto a = r.run(SLOT_REMOVE_CARD, [](QX_dev_t *d) { return d->funcs.remove_card(d); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << get(a, "error");
    size_t polls = 0;
    for (const auto &m : r.msgs(33))
        polls += m.data == "01.0000" + F + F + F + F ? 1 : 0;
    EXPECT_EQ(polls, 2u); // the early ask, then the check's
}

} // namespace

namespace {

using namespace rbaflow;

// How the lane gives up a sale after its card read.
enum class given_up { by_cancel, by_new_sale };

// The first sale runs to its card read and is given up. Its chip result may
// still come out of the terminal, right after the next sale's "33.02". Of
// the same amount as the next sale, it carries nothing the next sale could
// tell it by: the same amount, and no counter or unpredictable number of the
// next sale's yet. Neither that result, nor (as the driver cannot tell the
// two apart) the next sale's own where the terminal honoured the give-up,
// ever sends the next sale online: it fails safe, and the sale after it runs
// normally. At most that one sale is lost after a give-up. Of another amount,
// the late result of a sale cancelled is another transaction's, and the next
// sale's own (its amount, which the sale given up never had) is taken. A sale
// left open on the terminal may take the next sale's amount given before the
// next card read (the UPP's "13."): its result carries that amount and still
// fails safe.
TEST(RbaCardFlow, FirstResultOfASaleGivenUpNeverDecidesTheNextOne)
{
    struct row {
        const char *name;
        bool        upp;
        uint32_t    firmware;
        bool        late; // the terminal still sends the result of the sale given up
        given_up    how;
        uint64_t    amount2; // the next sale's amount (the first one's is 1000)
        const char *error2;  // the next sale's continue fails with this; nullptr: it goes online
    };
    const char *owed  = "Chip result cannot be told from the one still owed to an earlier transaction";
    const row   rows[] = {
        {"RBA, cancelled, its result late", false, 230004, true, given_up::by_cancel, 1000, owed},
        {"RBA, left for a new sale, its result late", false, 230004, true, given_up::by_new_sale, 1000, owed},
        {"RBA old firmware, left for a new sale, its result late", false, 159999, true, given_up::by_new_sale, 1000,
           owed},
        {"UPP, cancelled, its result late", true, 50500, true, given_up::by_cancel, 1000, owed},
        {"RBA, cancelled, the terminal honours it", false, 230004, false, given_up::by_cancel, 1000, owed},
        {"RBA old firmware, left, the terminal honours it", false, 159999, false, given_up::by_new_sale, 1000, owed},
        {"UPP, left for a new sale, the terminal honours it", true, 50500, false, given_up::by_new_sale, 1000, owed},
        {"RBA, cancelled, its result late, another amount", false, 230004, true, given_up::by_cancel, 1100, nullptr},
        {"UPP, left, its result late, another amount", true, 50500, true, given_up::by_new_sale, 1100, owed},
        {"RBA, cancelled, the terminal honours it, another amount", false, 230004, false, given_up::by_cancel, 1100,
           nullptr},
        {"RBA old firmware, left, the terminal honours it, another amount", false, 159999, false,
           given_up::by_new_sale, 1100, nullptr},
        {"UPP, cancelled, the terminal honours it, another amount", true, 50500, false, given_up::by_cancel, 1100,
           nullptr},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        rig r(w.upp ? sim::rba_profile::make_upp("L3000", w.firmware) : sim::rba_profile::make_rba("iPP350", w.firmware));
        r.term->set_card("approve", true);
        r.term->set_late_result(w.late);
        // The card's next step comes with its track data: none of a sale
        // left behind is still on its way when the next one runs.
        r.term->set_step_delay(0);

        // Sale 1: the card is read, then the sale is given up.
        auto a1 = r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000); });
        ASSERT_EQ(a1.result, QX_RESULT_SUCCESS) << get(a1, "error");
        ASSERT_EQ(get(a1, "needcontinue"), "yes");
        if (w.how == given_up::by_cancel) {
            auto c = r.run(SLOT_START_CANCEL, [](QX_dev_t *d) { return d->funcs.payment_start_cancel(d); });
            ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << get(c, "error");
        }

        // Sale 2: nothing goes online unless its own result is proven.
        const uint64_t amount2 = w.amount2;
        auto a2 = r.run(SLOT_START, [amount2](QX_dev_t *d) { return start_sale(d, amount2); });
        ASSERT_EQ(a2.result, QX_RESULT_SUCCESS) << get(a2, "error");
        auto c2 = r.run(SLOT_CONTINUE,
                        [amount2](QX_dev_t *d) { return d->funcs.payment_continue(d, amount2, false); });
        if (w.error2 != nullptr) {
            EXPECT_EQ(c2.result, QX_RESULT_DEVICE_ERROR) << get(c2, "error");
            EXPECT_EQ(get(c2, "error"), w.error2);
            EXPECT_NE(get(c2, "goonline"), "yes");
            EXPECT_NE(get(c2, "needcomplete"), "yes");
            EXPECT_EQ(get(c2, "icc").find("9F26"), std::string::npos) << get(c2, "icc");
            if (w.error2 == owed) {
                EXPECT_NE(r.log_no_io().find("result cannot be told from the one still owed"), std::string::npos);
            }
        } else {
            // Its own result (the second card read, 0032), online, approved.
            ASSERT_EQ(c2.result, QX_RESULT_SUCCESS) << get(c2, "error");
            EXPECT_EQ(get(c2, "goonline"), "yes");
            EXPECT_NE(get(c2, "icc").find("9F36020032"), std::string::npos) << get(c2, "icc");
            EXPECT_EQ(r.log_no_io().find("result cannot be told from the one still owed"), std::string::npos);
            auto p2 =
                r.run(SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
            EXPECT_EQ(p2.result, QX_RESULT_SUCCESS) << get(p2, "error");
        }

        // Sale 3 runs on its own result: online with its own counter (the
        // third card read, 0033), approved. Where sale 2's own result was
        // proven by its amount, the one owed to sale 1 may still come: sale 3
        // is of a third amount.
        const uint64_t amount3 = w.amount2 == 1000 ? 1000 : 1200;
        auto a3 = r.run(SLOT_START, [amount3](QX_dev_t *d) { return start_sale(d, amount3); });
        ASSERT_EQ(a3.result, QX_RESULT_SUCCESS) << get(a3, "error");
        auto c3 = r.run(SLOT_CONTINUE,
                        [amount3](QX_dev_t *d) { return d->funcs.payment_continue(d, amount3, false); });
        ASSERT_EQ(c3.result, QX_RESULT_SUCCESS) << get(c3, "error");
        EXPECT_EQ(get(c3, "goonline"), "yes");
        EXPECT_NE(get(c3, "icc").find("9F36020033"), std::string::npos) << get(c3, "icc");
        auto p3 = r.run(SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
        EXPECT_EQ(p3.result, QX_RESULT_SUCCESS) << get(p3, "error");
    }
}

// The result of the sale given up comes while the next sale still waits for
// its card: no chip transaction of the next sale is open, so it cannot be
// the next sale's and is passed over; with it the result owed came, and the
// next sale goes online on its own result.
TEST(RbaCardFlow, ResultOwedPassedOverInTheCardWait)
{
    for (bool upp : {false, true}) {
        SCOPED_TRACE(upp ? "UPP" : "RBA");
        rig r(upp ? sim::rba_profile::make_upp("L3000", 50500) : sim::rba_profile::make_rba("iPP350", 230004));
        r.term->set_card("approve");
        ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000); }).result, QX_RESULT_SUCCESS);
        ASSERT_EQ(r.run(SLOT_START_CANCEL, [](QX_dev_t *d) { return d->funcs.payment_start_cancel(d); }).result,
                  QX_RESULT_SUCCESS);
        std::string late = "33.03.0000" + F +
                           sim::rba::encode_tags({{'T', "9F02", 'h', "000000001000"},
                                                  {'T', "9F26", 'h', "0102030405060708"},
                                                  {'T', "9F27", 'h', "80"},
                                                  {'T', "9F36", 'h', "0031"},
                                                  {'T', "9F37", 'h', "A500315A"}});
        size_t         before = r.msgs(23).size();
        stub::recorder s;
        r.start(s, SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000); });
        ASSERT_TRUE(r.got(23, before + 1));
        r.term->peer().write_frame(late);
        for (int i = 0; i < 400 && r.log_no_io().find("passed over") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        r.term->present_card("approve");
        ASSERT_TRUE(s.wait(1));
        ASSERT_EQ(s.copy()[0].result, QX_RESULT_SUCCESS) << get(s.copy()[0], "error");
        auto c = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
        ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << get(c, "error");
        EXPECT_EQ(get(c, "goonline"), "yes");
        EXPECT_NE(get(c, "icc").find("9F36020032"), std::string::npos) << get(c, "icc");
        EXPECT_EQ(get(c, "icc").find("0102030405060708"), std::string::npos);
        EXPECT_NE(r.log_no_io().find("of an earlier transaction passed over"), std::string::npos);
    }
}

// A sale given up after the host's answer (the terminal's final result
// never came: the completion timed out, on the test clock) still has its final
// result owed. A late "33.05" approving (TC) with the next sale's amount and
// no counter or unpredictable number lands before the next sale's own first
// result: it never approves the next sale; a late decline stays the card's.
TEST(RbaCardFlow, LateFinalResultWithoutCountersNeverApprovesTheNextSale)
{
    struct row {
        const char *name;
        bool        upp;
        const char *cid;    // 9F27
        const char *status; // D1003
        QX_result_t result;
    } rows[] = {
        {"RBA, an approval", false, "40", "A", QX_RESULT_DEVICE_ERROR},
        {"UPP, an approval", true, "40", "A", QX_RESULT_DEVICE_ERROR},
        {"RBA, a decline", false, "00", "D", QX_RESULT_CARDDECLINE},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.name);
        rig r(w.upp ? sim::rba_profile::make_upp("L3000", 50500) : sim::rba_profile::make_rba("iPP350", 230004));
        r.term->set_card("approve", true);
        ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000); }).result, QX_RESULT_SUCCESS);
        auto c1 = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
        ASSERT_EQ(c1.result, QX_RESULT_SUCCESS) << get(c1, "error");
        // The terminal takes the host's answer (and each resend of it) and
        // says nothing more.
        for (int i = 0; i < 4; i++)
            r.term->script_reply_on(33, "04.0000", {});
        {
            rbalane::testclock clock;
            stub::recorder     rec;
            r.start(rec, SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
            ASSERT_TRUE(r.got(33, 1));
            for (int i = 0; i < 400 && !stub::armed(&r.dev->timeout_timer); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (int i = 0; i < 40 && rec.copy().empty(); i++)
                M_event_testclock_advance(5000);
            ASSERT_TRUE(rec.wait(1));
            ASSERT_EQ(rec.copy()[0].result, QX_RESULT_TIMEOUT) << get(rec.copy()[0], "error");
        }
        std::string late = "33.05.0000" + F +
                           sim::rba::encode_tags({{'T', "9F02", 'h', "000000001000"},
                                                  {'T', "9F26", 'h', "0102030405060708"},
                                                  {'T', "9F27", 'h', w.cid}}) +
                           F + "D1003:01:a" + w.status;
        ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000); }).result, QX_RESULT_SUCCESS);
        r.term->peer().write_frame(late);
        auto c2 = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
        EXPECT_EQ(c2.result, w.result) << get(c2, "error");
        if (w.result != QX_RESULT_CARDDECLINE) {
            EXPECT_EQ(get(c2, "icc").find("0102030405060708"), std::string::npos) << get(c2, "icc");
            EXPECT_NE(get(c2, "goonline"), "yes");
        }
    }
}

// Sale 1 is given up at its final result (the completion timed out, on the
// test clock; the lane then has the card taken out). Its result, tied to it
// by its counter (and, with another amount, by its amount) comes while the
// next sale runs: its final result in that sale's completion, or its first
// result before that sale's own. Another transaction's result is passed
// over and the sale waits on for its own: it completes (nothing of sale 1's
// in its chip data) and nothing is held against the sale after, of sale 1's
// amount. A sale 2 of sale 1's amount fails safe at its first result while
// the record stands (the stated cost); sale 1's result then meets sale 3.
TEST(RbaCardFlow, ResultTiedToTheSaleGivenUpIsPassedOverInTheNext)
{
    struct row {
        const char *name;
        bool        upp;
        uint32_t    firmware;
        bool        final;   // the late result is sale 1's final one (in a completion)
        uint64_t    amount2; // sale 2's amount (sale 1's is 1000)
    } rows[] = {
        {"RBA, final result, another amount", false, 230004, true, 1100},
        {"RBA, final result, the same amount", false, 230004, true, 1000},
        {"RBA old firmware, final result, another amount", false, 159999, true, 1100},
        {"UPP, final result, another amount", true, 50500, true, 1100},
        {"UPP, final result, the same amount", true, 50500, true, 1000},
        {"RBA, first result before sale 2's, another amount", false, 230004, false, 1100},
        {"UPP, first result before sale 2's, another amount", true, 50500, false, 1100},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.name);
        rig r(w.upp ? sim::rba_profile::make_upp("L3000", w.firmware) : sim::rba_profile::make_rba("iPP350", w.firmware));
        r.term->set_card("approve", true);
        // The card's next step comes with its track data (nothing of a sale
        // still on its way when the next operation runs), but where sale 1's
        // first result is to come in front of sale 2's own.
        if (w.final)
            r.term->set_step_delay(0);
        // Sale 1 (10.00, the card's counter 0031): online, then the terminal
        // takes the host's answer and says nothing.
        ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000); }).result, QX_RESULT_SUCCESS);
        auto c1 = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
        ASSERT_EQ(c1.result, QX_RESULT_SUCCESS) << get(c1, "error");
        r.term->script_reply_on(33, "04.0000", {});
        {
            rbalane::testclock clock;
            stub::recorder     rec;
            auto host_answers = [&r] {
                size_t n = 0;
                for (const auto &m : r.msgs(33))
                    n += m.data.compare(0, 7, "04.0000") == 0 ? 1 : 0;
                return n;
            };
            // The terminal's ACK of it read before the clock moves: a
            // resend would get the terminal's own answer.
            auto acks = [&r] {
                const std::string log = r.L.log();
                size_t            n   = 0;
                for (size_t at = log.find("READ: ACK"); at != std::string::npos; at = log.find("READ: ACK", at + 1))
                    n++;
                return n;
            };
            const size_t acked = acks();
            r.start(rec, SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
            for (int i = 0; i < 400 && (host_answers() == 0 || acks() == acked); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(host_answers(), 1u);
            ASSERT_GT(acks(), acked);
            for (int i = 0; i < 400 && !stub::armed(&r.dev->timeout_timer); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (int i = 0; i < 40 && rec.copy().empty(); i++)
                M_event_testclock_advance(5000);
            ASSERT_TRUE(rec.wait(1));
            ASSERT_EQ(rec.copy()[0].result, QX_RESULT_TIMEOUT) << get(rec.copy()[0], "error");
        }
        size_t answers = 0;
        for (const auto &m : r.msgs(33))
            answers += m.data.compare(0, 7, "04.0000") == 0 ? 1 : 0;
        ASSERT_EQ(answers, 1u); // the one scripted reply is used up
        // The lane has the card taken out, which resets the terminal.
        auto rm = r.run(SLOT_REMOVE_CARD, [](QX_dev_t *d) { return d->funcs.remove_card(d); });
        ASSERT_EQ(rm.result, QX_RESULT_SUCCESS) << get(rm, "error");
        std::string late = (w.final ? "33.05.0000" : "33.03.0000") + F +
                           sim::rba::encode_tags({{'T', "9F02", 'h', "000000001000"},
                                                  {'T', "9F26", 'h', "0102030405060708"},
                                                  {'T', "9F27", 'h', w.final ? "40" : "80"},
                                                  {'T', "9F36", 'h', "0031"},
                                                  {'T', "9F37", 'h', "A500315A"}}) +
                           (w.final ? F + "D1003:01:aA" : std::string());

        // The sales after: start and continue; where it goes online, its
        // completion, with sale 1's late final result in front of its own.
        unsigned atc  = 0x31;
        auto     sale = [&](uint64_t amount, bool late_first, bool late_final) {
            atc++;
            char ctr[8];
            M_snprintf(ctr, sizeof(ctr), "%04X", atc);
            ASSERT_EQ(r.run(SLOT_START, [amount](QX_dev_t *d) { return start_sale(d, amount); }).result,
                      QX_RESULT_SUCCESS);
            if (late_first)
                r.term->peer().write_frame(late);
            auto c = r.run(SLOT_CONTINUE, [amount](QX_dev_t *d) { return d->funcs.payment_continue(d, amount, false); });
            ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << get(c, "error");
            EXPECT_EQ(get(c, "goonline"), "yes");
            EXPECT_NE(get(c, "icc").find(std::string("9F3602") + ctr), std::string::npos) << get(c, "icc");
            EXPECT_EQ(get(c, "icc").find("0102030405060708"), std::string::npos) << get(c, "icc");
            if (late_final) {
                char amt[16];
                M_snprintf(amt, sizeof(amt), "%012llu", static_cast<unsigned long long>(amount));
                std::string own = "33.05.0000" + F +
                                  sim::rba::encode_tags({{'T', "9F02", 'h', amt},
                                                         {'T', "9F26", 'h', "1122334455667788"},
                                                         {'T', "9F27", 'h', "40"},
                                                         {'T', "9F36", 'h', ctr},
                                                         {'T', "9F37", 'h', std::string("A5") + ctr + "5A"}}) +
                                  F + "D1003:01:aA";
                r.term->script_reply_on(33, "04.0000", {late, own, "09.0000000"});
            }
            auto p = r.run(SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
            EXPECT_EQ(p.result, QX_RESULT_SUCCESS) << get(p, "error");
            EXPECT_EQ(get(p, "icc").find("0102030405060708"), std::string::npos) << get(p, "icc");
        };
        if (w.final && w.amount2 == 1000) {
            // Sale 2, of sale 1's amount: its first result cannot be told
            // from the one owed (the stated cost), nothing goes online.
            atc++;
            ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000); }).result, QX_RESULT_SUCCESS);
            auto c2 = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
            EXPECT_EQ(c2.result, QX_RESULT_DEVICE_ERROR) << get(c2, "error");
            EXPECT_NE(get(c2, "goonline"), "yes");
        }
        // The next sale meets sale 1's result: passed over, it completes on
        // its own.
        sale(w.amount2, !w.final, w.final);
        EXPECT_NE(r.log_no_io().find("of another transaction passed over"), std::string::npos);
        EXPECT_EQ(r.log_no_io().find("belongs to another transaction"), std::string::npos);
        // And nothing is held against the sale after, of sale 1's amount.
        sale(1000, false, false);
    }
}

// Sales of the same amount one after the other, none given up: each goes
// online on its own result and is approved; nothing is held against them.
TEST(RbaCardFlow, SameAmountSalesInARowAllGoOnline)
{
    for (bool upp : {false, true}) {
        SCOPED_TRACE(upp ? "UPP" : "RBA");
        rig r(upp ? sim::rba_profile::make_upp("L3000", 50500) : sim::rba_profile::make_rba("iPP350", 230004));
        r.term->set_card("approve", true);
        r.term->set_late_result(true);
        for (int sale = 1; sale <= 3; sale++) {
            SCOPED_TRACE(sale);
            ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000); }).result, QX_RESULT_SUCCESS);
            auto c = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
            ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << get(c, "error");
            EXPECT_EQ(get(c, "goonline"), "yes");
            auto p = r.run(SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
            EXPECT_EQ(p.result, QX_RESULT_SUCCESS) << get(p, "error");
        }
        EXPECT_EQ(r.log_no_io().find("still owed"), std::string::npos);
    }
}

// The result of a sale given up is awaited for a bounded time only
// (fl::k_result_owed_ms, on the test clock): just before the bound the next
// sale still fails safe, at the bound it goes online on its result.
TEST(RbaCardFlow, ResultOwedIsAwaitedForABoundedTime)
{
    struct row {
        uint64_t    after_ms;
        QX_result_t result;
    } rows[] = {
        {fl::k_result_owed_ms - 1000, QX_RESULT_DEVICE_ERROR},
        {fl::k_result_owed_ms, QX_RESULT_SUCCESS},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.after_ms);
        rig                r(sim::rba_profile::make_rba("iPP350", 230004));
        rbalane::testclock clock;
        r.term->set_card("approve", true);
        ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000); }).result, QX_RESULT_SUCCESS);
        ASSERT_EQ(r.run(SLOT_START_CANCEL, [](QX_dev_t *d) { return d->funcs.payment_start_cancel(d); }).result,
                  QX_RESULT_SUCCESS);
        M_event_testclock_advance(w.after_ms);
        ASSERT_EQ(r.run(SLOT_START, [](QX_dev_t *d) { return start_sale(d, 1000); }).result, QX_RESULT_SUCCESS);
        auto c = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
        EXPECT_EQ(c.result, w.result) << get(c, "error");
        EXPECT_EQ(get(c, "goonline"), w.result == QX_RESULT_SUCCESS ? "yes" : "<none>");
    }
}

} // namespace
