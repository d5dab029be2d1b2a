// Augusta driver core and device flows against the simulated reader over
// the HID simulator: registry answers, open (orphaned transaction, models,
// swap check, load identifier), capabilities, slot rules, set date/time,
// the plain swipe and the display-message reader.
#include "support_augusta_lane.hpp"

#include <cstdlib>
#include <ctime>

namespace {

using auglane::heads;
using auglane::lane;
using auglane::val;
using sim::nga::unhex;

// Heads of the requests one open sends, in order. 784602 stands twice: the open asks for the
// serial number first to see whether a transaction is still held, then again after the firmware
// text. The entries starting with 7353 are expected only from models with msr_config. 725301290130
// comes last, so other tests count it to see that an open ran to its end.
constexpr const char *k_open_requests[] = {"784602", "7831", "784602", "784620", "72460802", "735301500131",
                                           "735301490106", "72460201", "725301290130"};

TEST(AugustaCore, RegistryAnswers)
{
    stub::loop();
    // Another test in the same process may have registered the type already, so it is registered
    // here only when the lookup finds nothing. The test thus works alone and in any order.
    if (QX_dev_type_desc(QX_IDTECH_DEV_AUGUSTA) == nullptr)
        QX_dev_augusta_register();
    const QX_dev_type_desc_t *d = QX_dev_type_desc(QX_IDTECH_DEV_AUGUSTA);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->model(), "ID TECH Augusta");
    EXPECT_STREQ(d->manuf(), "ID TECH");
    EXPECT_EQ(d->conns(), static_cast<uint32_t>(QX_CONN_HID));
    EXPECT_EQ(d->messaging_type(), 0);
    EXPECT_EQ(d->generic_capabilities(), 0x680005u);
    const QX_hid_ids *ids = d->hid_ids();
    ASSERT_EQ(ids[0].vendor_id, 0x0ACD);
    ASSERT_EQ(ids[0].num_product_ids, 3u);
    EXPECT_EQ(ids[0].product_ids[0], 0x3820);
    EXPECT_EQ(ids[0].product_ids[1], 0x3920);
    EXPECT_EQ(ids[0].product_ids[2], 0x3410);
    // An entry with vendor id 0 ends the list, so a caller can walk it without a count.
    EXPECT_EQ(ids[1].vendor_id, 0);
}

TEST(AugustaCore, OpenIdentifiesEachModel)
{
    struct row {
        const char *model;
        int         id;
        const char *fwver;
        // Capabilities after the open. The MiniSmart II loses the bit 0x4 that the two Augusta
        // models keep: 0x680005 becomes 0x680001.
        uint32_t    caps;
        bool        msr_config;
    };
    for (const row &r : std::vector<row>{{"Augusta", 1, "1.01.090", 0x680005, true},
                                         {"Augusta S", 2, "1.02.003", 0x680005, true},
                                         {"MiniSmart II", 4, "1.00.021", 0x680001, false}}) {
        SCOPED_TRACE(r.model);
        lane l(r.model);
        // The model is not known until the open has read it, so the handle answers with the
        // generic value of the device type, for the MiniSmart II too.
        EXPECT_EQ(l.capabilities(), 0x680005u); // before open
        auto a = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(l.model(), r.id);
        EXPECT_EQ(l.info("device_fwver"), r.fwver);
        EXPECT_EQ(l.info("device_appver"), r.fwver);
        EXPECT_EQ(l.info("device_kernver"), "1.10.037");
        EXPECT_EQ(l.info("device_manuf"), "ID TECH");
        EXPECT_EQ(l.info("device_app"), "NGA - Low Level");
        EXPECT_EQ(l.info("serialnum"), "SN00000001");
        EXPECT_EQ(l.info("loadid"), ""); // the reader holds no terminal data (F201)
        EXPECT_EQ(l.capabilities(), r.caps);
        std::vector<std::string> want;
        // rfind with position 0 is a prefix test. For the MiniSmart II it drops 735301500131 and
        // 735301490106, which leaves seven of the nine requests; 725301290130 has another prefix
        // and stays.
        for (const char *q : k_open_requests)
            if (r.msr_config || std::string(q).rfind("7353", 0) != 0)
                want.push_back(q);
        EXPECT_EQ(heads(l.reader->requests_hex()), want);
    }
}

TEST(AugustaCore, OpenOnOrphanedTransactionCancelsFirst)
{
    // One handle is opened twice. The first open knows no model yet, the second one still has the
    // model that the first one found, and the clean-up requests differ by that.
    lane l;
    // Before the first identification the model is unknown: the LED
    // commands (Augusta and Augusta S only) are left out.
    l.reader->set_txn_open(true);
    auto a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    // Index 0 is the 784602 that reveals the open transaction, so the cancel must be the very next
    // request, ahead of the identification.
    EXPECT_EQ(heads(l.reader->requests_hex()).at(1), "724606");
    EXPECT_EQ(heads(l.reader->requests_hex()).at(2), "7831");
    l.close();
    // Requests pile up over the life of the simulated reader. The count taken here lets
    // requests_from(n) return those of the second open alone.
    size_t n = l.reader->requests_hex().size();
    l.reader->set_txn_open(true);
    a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto reqs = heads(l.requests_from(n));
    ASSERT_GE(reqs.size(), 5u);
    // 6A01 to the first request, the EMV cancel, the LED off, then the
    // identification as usual.
    EXPECT_EQ(reqs[0], "784602");
    EXPECT_EQ(reqs[1], "724606");
    // Sent this time because the model is known from the first open; there, 7831 followed the
    // cancel directly.
    EXPECT_EQ(reqs[2], "724620000000");
    EXPECT_EQ(reqs[3], "7831");
    EXPECT_FALSE(l.reader->txn_open());
    EXPECT_FALSE(l.key_set(QX_AUGUSTA_KEY_EMV_ACTIVE));
    EXPECT_NE(l.log().find("Orphaned EMV transaction detected, resetting device to proper state"), std::string::npos);
}

TEST(AugustaCore, SwappedReaderIsReportedAndOpenCompletes)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.close();
    // The handle remembers the serial number across the close, so the changed one is noticed at
    // the next open.
    l.reader->set_serial("SN00000002");
    auto a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(val(a, "error"), "Device swapped!");
    EXPECT_EQ(val(a, "serialnum"), "SN00000002");
    EXPECT_EQ(val(a, "serialnum_previous"), "SN00000001");
    // The new number is reported in the answer only. The device info keeps the first one, so the
    // swap is not silently adopted.
    EXPECT_EQ(l.info("serialnum"), "SN00000001");
    // The other steps ran all the same.
    EXPECT_EQ(l.reader->count("725301290130"), 2u);
}

TEST(AugustaCore, OpenAnswerFailuresAreRecordedAndOpenGoesOn)
{
    struct row {
        const char *what;
        const char *prefix;
        std::string answer;
        const char *error;
    };
    for (const row &r : std::vector<row>{
             {"unknown model", "7831", "ID TECH Whatever USB-HID V9.9",
              "get firmware version failed: couldn't determine device model from firmware version 'ID TECH Whatever "
              "USB-HID V9.9'"},
             {"empty version", "7831", "", "get firmware version failed: empty response"},
             {"empty model number", "784620", "", "get model number failed: empty response"},
             {"empty kernel", "72460802", "", "get kernel version failed: empty response"}}) {
        SCOPED_TRACE(r.what);
        lane l;
        // Without a third argument the scripted answer stays in force for matching requests; with
        // true it is used up by one request.
        l.reader->wire().on(r.prefix, {sim::nga::reader::ack(r.answer)});
        auto a = l.open();
        // The recorded failure decides the result of the open even though the steps after it
        // succeed.
        EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
        EXPECT_EQ(val(a, "error"), r.error);
        EXPECT_EQ(l.reader->count("725301290130"), 1u); // went on to the end
    }
}

TEST(AugustaCore, NakWithResendsLeftResendsAndWaits)
{
    lane l;
    // The first "config msr" request is refused once; the resend is taken.
    l.reader->wire().on("735301500131", {sim::nga::reader::nak(0x6020)}, true);
    auto a = l.open();
    // A refusal with a resend left must not leave a trace: the open ends in SUCCESS, not with the
    // error of the first copy.
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(l.reader->count("735301500131"), 2u);
}

TEST(AugustaCore, SlotRules)
{
    lane l;
    // Before any open: empty load identifier, the LOA table, device info.
    std::string id = "<none>", loa = "<none>";
    // Handle and driver data belong to the loop thread, so direct calls through funcs are made
    // there. on_loop returns after the lambda has run, which makes the captured locals readable
    // below.
    stub::on_loop([&] {
        EXPECT_EQ(l.dev->funcs.get_loadidentifier(l.dev), QX_RESULT_SUCCESS);
        EXPECT_EQ(l.dev->funcs.loas(l.dev), QX_RESULT_SUCCESS);
        // The dictionary owns the returned strings, so they are copied before the loop thread goes
        // on. The loadid key has to be present with an empty value, not missing.
        id  = M_hash_dict_get_direct(l.dev->result_dict, "loadid");
        loa = M_hash_dict_get_direct(l.dev->result_dict, "loa");
    });
    EXPECT_EQ(id, "");
    // CSV text: a header, then one line for each LOA, with a newline after the last one too.
    EXPECT_EQ(loa,
              "id,termtype,termcaps,addltermcaps,pinbypass\n5C,21,6028C8,F000F0A001,no\n4C,25,6008C8,6000F05001,no\n");
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    auto info = l.run([&](QX_dev_done_cb cb, void *t) { return QX_dev_info(l.dev, cb, t); });
    EXPECT_EQ(val(info, "device_model"), "IDEA-3K1234");

    // Continue, complete and start cancel need an open reader transaction.
    struct row {
        const char                            *what;
        std::function<QX_result_t(QX_dev_t *)> fn;
        // The number of the operation slot under which run_slot starts the function, as the
        // framework would.
        size_t                                 slot;
    };
    for (const row &r : std::vector<row>{
             {"continue", [](QX_dev_t *d) { return d->funcs.payment_continue(d, 100, false); }, 15},
             {"complete", [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }, 16},
             {"start cancel", [](QX_dev_t *d) { return d->funcs.payment_start_cancel(d); }, 14}}) {
        SCOPED_TRACE(r.what);
        // A plain open leaves QX_AUGUSTA_KEY_EMV_ACTIVE unset, which is why the three are refused.
        EXPECT_EQ(l.run_slot(r.slot, r.fn).result, QX_RESULT_CANNOTRUN);
    }
    // While a transaction is open: no date/time, no upload.
    stub::on_loop([&] { M_hash_multi_u64_insert_bool(l.dev->driver_store, QX_AUGUSTA_KEY_EMV_ACTIVE, true); });
    // The key was set by hand just above, without a real transaction in the simulated reader: the
    // refusal rests on the driver's own state alone.
    EXPECT_EQ(l.run_slot(38, [](QX_dev_t *d) { return d->funcs.set_datetime(d, 1700000000); }).result,
              QX_RESULT_CANNOTRUN);
    EXPECT_EQ(l.run_slot(33, [](QX_dev_t *d) { return d->funcs.upload_file(d, (const unsigned char *)"x", 1, "f"); })
                  .result,
              QX_RESULT_CANNOTRUN);
    // A CASHOUT goes to the EMV cancel instead of continue.
    stub::on_loop([&] { M_hash_multi_u64_insert_uint(l.dev->driver_store, QX_AUGUSTA_KEY_TRANTYPE, 7); });
    // The active key set above is still in place; without it the continue would be refused as in
    // the table. The count separates the cancel's requests from the earlier ones.
    size_t before = l.reader->requests_hex().size();
    auto   c      = l.run_slot(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 100, false); });
    EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
    auto reqs = heads(l.requests_from(before));
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0], "724606");
    // 72460502 is the continue request. Counted over the whole test, this also shows that the
    // continue refused earlier never reached the reader.
    EXPECT_EQ(l.reader->count("72460502"), 0u);
}

TEST(AugustaCore, SetDateTime)
{
    const char *tz = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer getenv returned. From here on
    // tz is only compared with null, to tell an unset variable from an empty one.
    std::string old = tz != nullptr ? tz : "";
    // The expected time digits hold for UTC only, and tzset makes the C library read the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
    {
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        auto a = l.run_slot(38, [](QX_dev_t *d) { return d->funcs.set_datetime(d, 1700000000); });
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        // 1700000000 is 2023-11-14 22:13:20 UTC, seen in the request as the digits 23 11 14 22 13
        // 20. The log line below writes the same moment with the month first.
        EXPECT_EQ(l.requests_from(l.reader->requests_hex().size() - 1)[0], "78530150080623111422132000");
        EXPECT_NE(l.log().find("Resetting device time to: 11-14-2023 22:13:20"), std::string::npos);
        struct row {
            int64_t     ts;
            const char *error;
        };
        // 1400000000 is a valid time in May 2014, refused for its year; 0 is refused as no
        // timestamp at all, with an error of its own.
        for (const row &r : std::vector<row>{{1400000000, "timestamp year is out of range: 2014"},
                                             {0, "timestamp is invalid!"}}) {
            size_t n = l.reader->requests_hex().size();
            auto   b = l.run_slot(38, [&](QX_dev_t *d) { return d->funcs.set_datetime(d, r.ts); });
            EXPECT_EQ(b.result, QX_RESULT_INVALIDUSE);
            EXPECT_EQ(val(b, "error"), r.error);
            // Both are refused before anything is sent, so the reader's clock stays as it was.
            EXPECT_EQ(l.reader->requests_hex().size(), n);
        }
    }
    {
        lane s("Augusta S");
        ASSERT_EQ(s.open().result, QX_RESULT_SUCCESS);
        EXPECT_EQ(s.run_slot(38, [](QX_dev_t *d) { return d->funcs.set_datetime(d, 1700000000); }).result,
                  QX_RESULT_FUNCNOTSUPPORTED);
    }
    // The time zone is process-wide, so it is put back for the tests that follow. An unset
    // variable is unset again, not left empty.
    if (tz != nullptr)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

sim::nga::card_record clear_swipe()
{
    sim::nga::card_record c;
    // Two tracks in clear text, the first from % to ?, the second from ; to ?. The swipe test
    // looks for the leading %B47 and searches the log for this card number, so a change here has
    // to be made there too.
    c.plain = "%B4761739001010010^TEST/CARD^2512101000000?;4761739001010010=25121010000000000?";
    return c;
}

TEST(AugustaCore, SwipeRunsOnlyForSwipeWithoutInsert)
{
    struct row {
        const char *model;
        // Bit 0x1 allows the swipe, bit 0x2 the insert.
        uint32_t    ifaces;
        // The first request shows the path taken: 7353011A0132 opens the plain swipe, 72462001 is
        // the LED request ahead of the chip start, and 724624 is the card-status poll with which
        // the MiniSmart II, which gets no LED request, begins.
        const char *first;
    };
    for (const row &r : std::vector<row>{{"Augusta", 0x1, "7353011A0132"},
                                         {"Augusta", 0x3, "72462001"},
                                         {"MiniSmart II", 0x1, "724624"}}) {
        SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.ifaces));
        lane l(r.model);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t n = l.reader->requests_hex().size();
        l.reader->queue_swipe(std::string(1, '\x80') + sim::nga::card_data(clear_swipe()));
        l.reader->remove_card_after(1); // seen by the first card-status poll only
        stub::recorder rec;
        ASSERT_EQ(QX_dev_payment_begin(l.dev, 1, 1000, r.ifaces, stub::recorder::cb, nullptr, nullptr, &rec),
                  QX_RESULT_SUCCESS);
        // The empty prefix matches any request, so this waits for the first one after the open.
        ASSERT_TRUE(l.reader->wait_count("", n + 1));
        EXPECT_EQ(heads(l.requests_from(n))[0], r.first);
        // The result is of no interest here, but the operation must end before rec goes out of
        // scope, as the driver holds its address.
        l.drive(rec);
    }
}

TEST(AugustaCore, SwipeReadsCardAfterNotSwipedPolls)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t n = l.reader->requests_hex().size();
    // Two polls answered "not swiped yet" (904B), then the card.
    l.reader->wire().on("7346510130", {sim::nga::reader::nak(0x904B)}, true);
    // Each of these rules is used up by one poll, so two are needed; the third poll falls through
    // to the queued card.
    l.reader->wire().on("7346510130", {sim::nga::reader::nak(0x904B)}, true);
    l.reader->queue_swipe(std::string(1, '\x80') + sim::nga::card_data(clear_swipe()));
    auto a = l.run([&](QX_dev_done_cb cb, void *t) {
        return QX_dev_payment_start(l.dev, 1, 1000, false, 0x1, -1, cb, nullptr, nullptr, t);
    });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "trackdata").substr(0, 4), "%B47");
    // One set-up request, the arming 7346500130 and three polls. No disarming 7346500132 follows:
    // once the card is read the reader is no longer armed.
    EXPECT_EQ(heads(l.requests_from(n)), (std::vector<std::string>{"7353011A0132", "7346500130", "7346510130",
                                                                   "7346510130", "7346510130"}));
    EXPECT_FALSE(l.reader->armed());
    // The card number never shows in the device log.
    EXPECT_EQ(l.log().find("4761739001010010"), std::string::npos);
}

TEST(AugustaCore, SwipeFailsOnFourthSilentPollAndDisarms)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t n = l.reader->requests_hex().size();
    // Stays in force, so no poll of this test is ever answered.
    l.reader->wire().on("7346510130", {sim::nga::reader::silence()});
    stub::recorder rec;
    ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 1000, false, 0x1, -1, stub::recorder::cb, nullptr, nullptr, &rec),
              QX_RESULT_SUCCESS);
    // Each poll goes out, stays unanswered and its 500 ms run out.
    for (size_t i = 1; i <= 4; i++) {
        ASSERT_TRUE(l.reader->wait_count("7346510130", i));
        // The clock may move only after the poll is out and its timer armed; an advance made
        // earlier would not count towards this poll's 500 ms.
        ASSERT_TRUE(stub::armed(&QX_augusta_data(l.dev)->poll_timer));
        // Still unanswered while poll i waits. The failure comes only when the fourth wait has run
        // out, after 4 x 500 = 2000 ms on the test clock.
        EXPECT_FALSE(rec.wait(1, 1));
        M_event_testclock_advance(500);
    }
    auto a = l.drive(rec);
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "get msr data failed: no response from device");
    auto reqs = heads(l.requests_from(n));
    // The failure path disarms the reader as its last request, so that no later swipe is read
    // without an operation waiting for it.
    EXPECT_EQ(reqs.back(), "7346500132");
    EXPECT_EQ(l.reader->count("7346510130"), 4u);
}

TEST(AugustaCore, SwipeWaitTimeouts)
{
    // The wait for the swipe (key 14): absent, 150000 ms; 0, none; else its
    // own time, after which the operation times out and the reader is
    // disarmed.
    struct row {
        int64_t  wait;
        bool     running;
        uint64_t remaining;
    };
    for (const row &r : std::vector<row>{{-1, true, 150000}, {0, false, 0}, {3000, true, 3000}}) {
        SCOPED_TRACE(r.wait);
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        stub::recorder rec;
        ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 1000, false, 0x1, r.wait, stub::recorder::cb, nullptr, nullptr, &rec),
                  QX_RESULT_SUCCESS);
        ASSERT_TRUE(l.reader->wait_count("7346510130", 1));
        // The first poll is out and waiting, so the operation's time-out has been set by now and
        // can be examined.
        ASSERT_TRUE(stub::armed(&QX_augusta_data(l.dev)->poll_timer));
        EXPECT_EQ(l.timeout_running(), r.running);
        uint64_t rem = 0;
        stub::on_loop([&] { rem = M_event_timer_get_remaining_ms(l.dev->timeout_timer); });
        if (r.running) {
            EXPECT_LE(rem, r.remaining);
            // Together the two checks allow 100 ms of slack, for 3000 a value from 2900 to 3000.
            // The slack is added to rem because a subtraction from an unsigned value could wrap.
            EXPECT_GE(rem + 100, r.remaining);
        }
        if (r.wait == 3000) {
            // 2900 ms lie just inside the limit of 3000 ms, so there must be no answer yet;
            // driving on then crosses it.
            l.advance(2900);
            EXPECT_FALSE(rec.wait(1, 20));
            auto a = l.drive(rec, 500);
            EXPECT_EQ(a.result, QX_RESULT_TIMEOUT) << val(a, "error");
            EXPECT_EQ(l.reader->count("7346500132"), 1u); // disarmed on the way out
        } else if (r.wait == 0) {
            // Without a limit the operation outlasts these 20 s and still takes the card queued
            // afterwards.
            l.advance(20000);
            EXPECT_FALSE(rec.wait(1, 20));
            l.reader->queue_swipe(std::string(1, '\x80') + sim::nga::card_data(clear_swipe()));
            EXPECT_EQ(l.drive(rec, 500).result, QX_RESULT_SUCCESS);
        } else {
            l.reader->queue_swipe(std::string(1, '\x80') + sim::nga::card_data(clear_swipe()));
            EXPECT_EQ(l.drive(rec, 500).result, QX_RESULT_SUCCESS);
        }
    }
}

TEST(AugustaCore, DisplayMessageReader)
{
    lane l;
    using sim::augusta::le16;
    using sim::augusta::output_message;
    // One line given by the display tag 17 and one of literal text, marked by -1. Both count as
    // lines, hence the 2 in the table.
    std::string good = output_message(3, {{1, 17, ""}, {2, -1, "HELLO"}});
    struct row {
        const char *what;
        std::string msg;
        // Return codes seen here: 2 for a message with lines, 4 for a clear screen, 5 for a broken
        // message and 6 for data that is no display message.
        int         rc;
        const char *error;
        size_t      lines;
    };
    // The start shared by the broken messages; a little-endian 16-bit length of the rest, the mode
    // byte and a 16-bit keypad field length come next. Explicit lengths keep zero bytes in the
    // strings.
    std::string hdr("\x49\x72\x01", 3);
    // A broken row passes the checks ahead of the one it is meant for. The last row declares 4
    // bytes and has 4, with the known mode 3, but its keypad field claims 5 bytes and holds one.
    for (const row &r : std::vector<row>{
             {"message", good, 2, "", 2},
             {"clear screen", output_message(16, {}), 4, "", 0},
             {"not a display message", std::string("\x06\x00", 2), 6, "", 0},
             {"no length", hdr + "\x05", 5, "t: couldn't read overall length of output message", 0},
             {"length disagrees", hdr + le16(9) + "\x03", 5, "t: length of output message is inconsistent", 0},
             {"no mode", hdr + le16(0), 5, "t: couldn't read display mode from output message", 0},
             {"bad mode", hdr + le16(1) + "\x07", 5, "t: unrecognized message display code 0x07", 0},
             {"no keypad length", hdr + le16(2) + "\x03\x01", 5,
              "t: output message is missing keypad entry timeout field length", 0},
             {"short keypad field", hdr + le16(4) + std::string("\x03\x05\x00\x01", 4), 5,
              "t: output message is missing keypad entry timeout field", 0}}) {
        SCOPED_TRACE(r.what);
        int         rc = -1;
        std::string err;
        size_t      lines = 99;
        stub::on_loop([&] {
            // One handle serves the whole table, so the error of the row before is removed; it
            // would otherwise be taken for this row's. The dictionary may not exist yet.
            if (l.dev->result_dict != nullptr)
                M_hash_dict_remove(l.dev->result_dict, "error");
            // The parser reads the row's own bytes without copying them, so it is destroyed while
            // r.msg is still alive.
            M_parser_t *p =
                M_parser_create_const(reinterpret_cast<const unsigned char *>(r.msg.data()), r.msg.size(), 0);
            M_list_u64_t *tags  = M_list_u64_create(M_LIST_U64_NONE);
            M_list_str_t *texts = M_list_str_create(M_LIST_STR_NONE);
            // A leftover entry from an earlier message. The reader has to clear the list first:
            // the good message must give 2 entries, not 3, and the clear screen 0.
            M_list_u64_insert(tags, 77);
            // The text "t" is the prefix the function puts in front of its errors, as in the
            // expected strings above.
            rc               = QX_augusta_check_for_output_message(p, l.dev, "t", tags, texts);
            lines            = M_list_u64_len(tags);
            const char *e    = l.dev->result_dict != nullptr ? M_hash_dict_get_direct(l.dev->result_dict, "error") : nullptr;
            err              = e != nullptr ? e : "";
            M_list_u64_destroy(tags);
            M_list_str_destroy(texts);
            M_parser_destroy(p);
        });
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(err, r.error);
        // What the lists hold after a broken or foreign message is left open, so the lines value
        // of those rows is not compared.
        if (r.rc == 2 || r.rc == 4) {
            EXPECT_EQ(lines, r.lines);
        }
    }
}

} // namespace
