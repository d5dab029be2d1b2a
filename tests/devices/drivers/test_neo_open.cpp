// NEO open and device flows against the simulated reader over the HID
// simulator: identification per product, firmware minimums, the swap check,
// the kernel type, key slots, the slots answered without the reader, and
// card removal on the shared test clock.
#include "devices/drivers/support_neo_lane.hpp"

using namespace neolane;
namespace wire = sim::neo;

namespace {

// Scope guard for the event library's test clock. The destructor matters because a failed ASSERT
// returns from the test body at once, and the real clock has to be back for whatever runs
// afterwards.
struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
    // A copy would switch the clock off at its own end while the first object still relies on it.
    testclock(const testclock &)            = delete;
    testclock &operator=(const testclock &) = delete;
};

// Moves the test clock past each pause of the card-removal poll once the
// flow waits in it (the reader's answer to the last poll is in by then),
// until the operation ends.
bool poll_until_done(lane &l, recorder &r)
{
    // Counts the rounds that find the timer armed, so time spent sleeping for the reader does not
    // use up the limit.
    int polls = 0;
    while (r.copy().empty()) {
        bool waiting = false;
        // The timer belongs to the event loop, so its state is read on the loop. The flag is used
        // on the very next line, which means on_loop has to finish the lambda before it returns.
        stub::on_loop([&] { waiting = l.dev->delay_timer != nullptr && M_event_timer_get_status(l.dev->delay_timer); });
        // 2000 pauses make the 300 s of the message only when NEO_REMOVE_POLL_MS is 150. Should
        // NEO_REMOVE_CARD_MAX_MS ever exceed 2000 pauses, this limit would end the wait before the
        // driver's own timeout does.
        if (waiting && ++polls > 2000) {
            ADD_FAILURE() << "still polling after 300 s";
            return false;
        }
        // Test time moves only while the poll timer is what the flow waits for. Otherwise the loop
        // sleeps in real time, which lets the reader's answer arrive instead of ageing timers that
        // a running exchange may have armed.
        if (waiting)
            M_event_testclock_advance(NEO_REMOVE_POLL_MS);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace

// Compares the complete command sequence of an open, so an added, dropped or reordered request
// fails the row even when the answers stay right. The info list is only a selection; a property
// left out of it goes unchecked.
TEST(NeoOpen, Products)
{
    struct row {
        const char           *profile;
        const char           *model;
        const char           *app;
        const char           *fw;
        // Command byte first, then sub-command byte: 0x05 with 0x01 is listed as 0x0501. The tail
        // follows the keys found: VP5300 has two 0x810B requests for its two ksn entries, VP3350BT
        // one for its single entry.
        std::vector<uint16_t> commands;
        std::vector<std::pair<std::string, std::string>> info;
    } rows[] = {
        {"VP5300", "VP5300", "NEO2", "1.00.064.0338",
         {0x0501, 0x0901, 0x6017, 0x2900, 0x1201, 0x2907, 0x6004, 0x810C, 0x810B, 0x810B},
         {{"serialnum", "5300000001"},
          {"device_kernver", "4.3.0"},
          {"loadid", "LOAD-1"},
          {"device_manuf", "ID Tech"},
          {"ksn_01-0001", "FFFF9876543210E00001 (PIN, In use, TDES)"},
          {"ksn_02-0002", "FFFF9876543210E00002 (Data, In use, AES)"}}},
        {"VP3300OEM", "VP3300OEM", "NEO1", "1.01.184",
         {0x0501, 0x0901, 0x2900, 0x1201, 0x2907, 0x6004, 0x8102, 0x810A, 0x8104, 0x810A, 0x8104},
         {{"ksn_00", "FFFF9876543210E00001 (PIN Key, TDES, Version 01)"},
          {"ksn_02", "FFFF9876543210E00002 (PIN Key, TDES, Version 01)"},
          {"battery_level", "<none>"}}},
        {"VP3300BT", "VP3300BT", "NEO1", "1.01.184",
         {0x0501, 0x0901, 0x2900, 0x1201, 0x2907, 0x6004, 0x8102, 0x810A, 0x8104, 0x810A, 0x8104, 0xF002},
         {{"battery_level", "50"}}},
        {"VP3350BT", "VP3350BT", "NEO2", "1.00.591.2409",
         {0x0501, 0x0901, 0x2900, 0x1201, 0x2907, 0x6004, 0x810C, 0x810B},
         {{"ksn_02-0001", "FFFF9876543210E00001 (Data, In use, TDES)"}}},
        {"VP6300", "VP6300", "NEO2", "1.00.010", {0x0501, 0x0901, 0x6017, 0x2900, 0x1201, 0x2907, 0x6004, 0x810C, 0x810B},
         {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.profile);
        lane   l(sim::neo_profile_of(r.profile));
        answer a = l.open();
        // A failed open ends the whole test, later products included, because none of the checks
        // below would mean anything.
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error") << "\n" << l.log();
        EXPECT_EQ(l.info("device_model"), r.model);
        EXPECT_EQ(l.info("device_app"), r.app);
        EXPECT_EQ(l.info("device_fwver"), r.fw);
        EXPECT_EQ(l.info("device_appver"), r.fw);
        EXPECT_EQ(l.commands(), r.commands);
        // The serial number in the open's answer has to agree with the one kept as a device
        // property.
        EXPECT_EQ(val(a, "serialnum"), l.info("serialnum"));
        for (const auto &kv : r.info)
            EXPECT_EQ(l.info(kv.first), kv.second) << kv.first;
    }
}

// Works on raw bytes instead of parsed requests. A report is 64 bytes, its number 0x01 and 63 of
// content; a frame without data is 14 bytes and a two-byte checksum, which leaves 64 - 1 - 14 - 2
// = 47 zeros.
TEST(NeoOpen, RequestBytesOnTheWire)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // The first request, "EMV cancel", as one type-1 report, zero-padded.
    std::string raw = l.reader->raw();
    ASSERT_GE(raw.size(), 64u);
    // The two checksum bytes are taken from the captured data itself, so this comparison proves
    // everything except them.
    EXPECT_EQ(wire::hex(raw.substr(0, 64)),
              wire::hex("\x01" + wire::unhex("56 69 56 4F 74 65 63 68 32 00 05 01 00 00") +
                        raw.substr(15, 2) + std::string(47, '\0')));
    // Dropping the first 14 bytes of a frame built by the helper leaves its checksum, which is
    // held against offsets 15 and 16 of the report.
    EXPECT_EQ(raw.substr(15, 2), wire::frame(0x05, 0x01, "").substr(14));
    // The product-type request next.
    EXPECT_EQ(raw.substr(65, 16), wire::frame(0x09, 0x01, ""));
}

// Each changed row alters one property of a working profile, so the result can be put down to that
// property alone. The firmware rows surround the minimum 1.01.184: 183 is refused and 200 passes,
// as do the shorter versions 1.2 and 1.01.
TEST(NeoOpen, Refusals)
{
    auto with = [](const char *base, auto change) {
        // A copy is changed and returned, so the base profile stays as it was for the other rows.
        // A code holding a zero byte needs an explicit length, or the string would stop in front
        // of it.
        sim::neo_profile p = sim::neo_profile_of(base);
        change(p);
        return p;
    };
    struct row {
        const char      *what;
        sim::neo_profile prof;
        QX_result_t      result;
        const char      *error;
    } rows[] = {
        {"VP3600", with("VP5300", [](sim::neo_profile &p) { p.code = std::string("\x56\x31\x00", 3); }),
         QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model"},
        {"unknown", with("VP5300", [](sim::neo_profile &p) { p.code = "\x99\x99\x99"; }), QX_RESULT_DEVICE_UNSUPPORTED,
         "Unknown model"},
        {"fw 1.01.183", with("VP3300OEM", [](sim::neo_profile &p) { p.fw_text = "VP3300 NEO v1.01.183"; }),
         QX_RESULT_VERSIONNOTSUPPORTED, "Must use firmware 1.01.184 or higher but 1.01.183 installed"},
        {"fw 1.2", with("VP3300OEM", [](sim::neo_profile &p) { p.fw_text = "NEO v1.2"; }), QX_RESULT_SUCCESS, ""},
        {"fw 1.01", with("VP3300OEM", [](sim::neo_profile &p) { p.fw_text = "NEO v1.01"; }), QX_RESULT_SUCCESS, ""},
        {"fw 1.01.200", with("VP3300OEM", [](sim::neo_profile &p) { p.fw_text = "NEO v1.01.200"; }), QX_RESULT_SUCCESS,
         ""},
        {"VP8800", sim::neo_profile_of("VP8800"), QX_RESULT_DEVICE_UNSUPPORTED, "VP8800 not supported yet"},
        {"no product tag", with("VP5300", [](sim::neo_profile &p) { p.code = "\x56\x33"; }), QX_RESULT_GENERICFAIL,
         "Failed to decode product type data"},
        {"empty serial", with("VP5300", [](sim::neo_profile &p) { p.serial = " "; }), QX_RESULT_DEVICE_ERROR,
         "Failed to get serial number: response was empty"},
        {"kernel type 7", with("VP5300", [](sim::neo_profile &p) { p.kernel_type = 7; }), QX_RESULT_DEVICE_UNSUPPORTED,
         "Invalid kernel type"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        lane   l(r.prof);
        answer a = l.open();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.result != QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "error"), r.error);
        }
    }
}

// Two of the three outcomes of the kernel type query: a 0 is corrected, and an unusable answer to
// the query is forgiven. The third, an invalid type such as 7, is among the refusals.
TEST(NeoOpen, KernelTypeCorrectedOrForgiven)
{
    {
        sim::neo_profile p = sim::neo_profile_of("VP5300");
        p.kernel_type      = 0;
        lane l(p);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        auto reqs = l.reader->requests();
        // Guards the index below. Requests 0 to 2 are the cancel, the product type and the 0x6017
        // query, so the correction has to follow directly as request 3.
        ASSERT_GE(reqs.size(), 4u);
        EXPECT_EQ(reqs[3].command, 0x6018);
        EXPECT_EQ(reqs[3].data, "\x01");
        EXPECT_NE(l.log().find("Using wrong kernel type, correcting issue now"), std::string::npos);
    }
    {
        lane l;
        // Answers the query with 0x05 and no data. The open must still succeed and leave no error
        // text behind.
        l.reader->script(0x6017, {0x05, "", false});
        answer a = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "error"), "<none>");
    }
}

// The first open sets the serial number later ones are compared with. The swap is reported once:
// the failed open already stores the new number, so the third open finds a match.
TEST(NeoOpen, SwappedReaderIsKeptAndNextOpenPasses)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.reader->set_serial("5300000099");
    l.close();
    answer a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(val(a, "error"), "Device swapped");
    EXPECT_EQ(val(a, "serialnum_previous"), "5300000001");
    EXPECT_EQ(val(a, "serialnum"), "5300000099");
    // This stored value is what lets the next open pass. If the old number were kept, the same
    // reader would be refused again and again.
    EXPECT_EQ(l.info("serialnum"), "5300000099");
    l.close();
    EXPECT_EQ(l.open().result, QX_RESULT_SUCCESS);
}

TEST(NeoOpen, FramingFaultsOnReplies)
{
    // CRC high byte first is taken; a bad CRC fails the open with the text.
    {
        lane l;
        l.reader->set_crc_high_first(true);
        EXPECT_EQ(l.open().result, QX_RESULT_SUCCESS);
    }
    {
        lane l;
        l.reader->bad_crc_next(2);
        answer a = l.open();
        EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
        // Searching backwards from position 0 makes this a "starts with" test, so the checksum
        // values that follow in the text do not matter. The cancel is named because it is the
        // first request of an open.
        EXPECT_EQ(val(a, "error").rfind("Failed to cancel: checksum mismatch (want 0x", 0), 0u) << val(a, "error");
    }
    // Two replies coalesced into the same reports still work.
    {
        lane l;
        l.reader->coalesce_next(1);
        EXPECT_EQ(l.open().result, QX_RESULT_SUCCESS);
    }
}

// One open serves all rows; only the model is switched, as these answers depend on it and not on
// the simulated reader.
TEST(NeoDriver, SlotsWithoutTheReader)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    struct row {
        int         model;
        QX_result_t result;
        const char *loa;
        const char *error;
    } rows[] = {
        {NEO_MODEL_VP8800, QX_RESULT_SUCCESS,
         "id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,60F8C8,F000F0A001,yes\n2C,21,6028C8,F000F0A001,no\n", ""},
        {NEO_MODEL_VP5300, QX_RESULT_SUCCESS,
         "id,termtype,termcaps,addltermcaps,pinbypass\n2C,21,6028C8,F000F0A001,no\n4C,25,6008C8,6000F05001,no\n", ""},
        {NEO_MODEL_VP6800, QX_RESULT_INVALIDUSE, "<none>", "VP6800 not supported (no LOA config)"},
        {NEO_MODEL_UNKNOWN, QX_RESULT_INVALIDUSE, "<none>", "Unknown not supported (no LOA config)"},
    };
    for (const auto &r : rows) {
        l.set_model(r.model);
        recorder rec;
        // The call returning success only means the operation has started. A model without a LOA
        // table is refused later, in the answer given to the recorder, which therefore has to live
        // until the wait is over.
        ASSERT_EQ(QX_dev_loas(l.dev, recorder::cb, &rec), QX_RESULT_SUCCESS);
        answer a = lane::wait(rec);
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(val(a, "loa"), r.loa);
        if (*r.error != '\0') {
            EXPECT_EQ(val(a, "error"), r.error);
        }
    }
    // All models share 0x80007. VP3300 and VP5300 add 0x400000, VP8800 adds 0x200000, and KIOSKIV
    // and the unknown model add nothing.
    struct caps_row {
        int      model;
        uint32_t caps;
    } caps[] = {{NEO_MODEL_KIOSKIV, 0x80007}, {NEO_MODEL_VP3300, 0x480007}, {NEO_MODEL_VP5300, 0x480007},
                {NEO_MODEL_VP8800, 0x280007}, {NEO_MODEL_UNKNOWN, 0x80007}};
    for (const auto &c : caps) {
        l.set_model(c.model);
        uint32_t got = 0;
        stub::on_loop([&] { got = l.dev->funcs.capabilities(l.dev); });
        EXPECT_EQ(got, c.caps) << c.model;
    }
    // The last row above left the model unknown, so it is put back before the identity is asked
    // for.
    l.set_model(NEO_MODEL_VP5300);
    recorder rec;
    ASSERT_EQ(QX_dev_get_loadidentifier(l.dev, recorder::cb, &rec), QX_RESULT_SUCCESS);
    EXPECT_EQ(val(lane::wait(rec), "loadid"), "LOAD-1");
    recorder info;
    ASSERT_EQ(QX_dev_info(l.dev, recorder::cb, &info), QX_RESULT_SUCCESS);
    EXPECT_EQ(val(lane::wait(info), "device_model"), "VP5300");
}

// Calls the driver's function table directly. The steps build on each other, since the model and
// the transaction keys in driver_store carry over from one to the next.
TEST(NeoDriver, TransactionSlots)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // A contactless-only reader takes contactless only.
    l.set_model(NEO_MODEL_KIOSKIV);
    l.reader->set_card(sim::neo_card_of("tap"));
    uint64_t ifaces = 0;
    answer   a      = l.run_op(12, [&](QX_dev_t *d) {
        QX_result_t res = d->funcs.payment_begin(d, 1, 100, 0x7);
        // Read inside the same callback, right after the begin. The requested 0x7 has been
        // narrowed to 0x4 there; the later request for 0x3 has no such bit, so nothing is left to
        // run and it is refused.
        M_hash_multi_u64_get_uint(d->driver_store, NEO_KEY_IFACES, &ifaces);
        return res;
    });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(ifaces, 0x4u);
    a = l.run_op(12, [](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, 100, 0x3); });
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
    // No open transaction: continue, complete and cancel cannot run.
    l.set_model(NEO_MODEL_VP5300);
    a = l.run_op(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 100, false); });
    EXPECT_EQ(a.result, QX_RESULT_CANNOTRUN);
    // An open CASHOUT transaction is continued with the EMV cancel; the end
    // of an operation keeps the transaction keys.
    stub::on_loop([&] {
        // Writes the transaction state straight into the store, so no payment has to be run first.
        M_hash_multi_u64_insert_bool(l.dev->driver_store, NEO_KEY_TXN_OPEN, true);
        M_hash_multi_u64_insert_uint(l.dev->driver_store, NEO_KEY_TRANTYPE, 7);
    });
    size_t before = l.commands().size();
    a             = l.run_op(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 100, false); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto cmds = l.commands();
    // Exactly one more request shows that the continue consists of the cancel alone.
    ASSERT_EQ(cmds.size(), before + 1);
    EXPECT_EQ(cmds.back(), 0x0501);
    // Load and card removal refuse to interrupt an open transaction.
    stub::on_loop([&] { M_hash_multi_u64_insert_bool(l.dev->driver_store, NEO_KEY_TXN_OPEN, true); });
    // Set again just before this, so the refusal does not depend on what the continue left of the
    // flag.
    a = l.run_op(40, [](QX_dev_t *d) { return d->funcs.load(d, true); });
    EXPECT_EQ(a.result, QX_RESULT_CANNOTRUN);
    a = l.run_op(42, [](QX_dev_t *d) { return d->funcs.remove_card(d); });
    EXPECT_EQ(a.result, QX_RESULT_CANNOTRUN);
    bool open = false;
    // A refused operation must leave the transaction open, or a later continue could not run.
    stub::on_loop([&] { M_hash_multi_u64_get_bool(l.dev->driver_store, NEO_KEY_TXN_OPEN, &open); });
    EXPECT_TRUE(open);
    l.set_model(NEO_MODEL_VP8800);
    // The transaction is still marked open, yet the answer is "not supported": for this model that
    // check wins over the open transaction.
    a = l.run_op(42, [](QX_dev_t *d) { return d->funcs.remove_card(d); });
    EXPECT_EQ(a.result, QX_RESULT_FUNCNOTSUPPORTED);
    // The heartbeat pings.
    l.set_model(NEO_MODEL_VP5300);
    recorder hb;
    ASSERT_EQ(QX_dev_heartbeat(l.dev, recorder::cb, &hb), QX_RESULT_SUCCESS);
    EXPECT_EQ(lane::wait(hb).result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.commands().back(), 0x1801);
}

TEST(NeoDriver, RemoveCard)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // Enabled after the open, which runs in real time. Being declared after the lane, it is
    // destroyed first, so the lane is torn down on the real clock.
    testclock tc;
    // Taken out after two polls.
    l.reader->set_card_seated({0x02, 0x04, 0x00});
    size_t   before = l.commands().size();
    recorder r;
    ASSERT_EQ(QX_dev_remove_card(l.dev, recorder::cb, &r), QX_RESULT_SUCCESS);
    ASSERT_TRUE(poll_until_done(l, r));
    EXPECT_EQ(r.copy()[0].result, QX_RESULT_SUCCESS);
    // One request for each listed state: two that still see the card and a third, 0x00, that
    // counts as removed.
    EXPECT_EQ(l.commands().size(), before + 3);

    // Left in: the wait ends with TIMEOUT after the bound, not never.
    l.reader->set_card_seated({0x02});
    recorder left;
    // Taken before the start of the operation, in test time, so real delays of the machine do not
    // count.
    uint64_t start = M_event_testclock_now_ms();
    ASSERT_EQ(QX_dev_remove_card(l.dev, recorder::cb, &left), QX_RESULT_SUCCESS);
    ASSERT_TRUE(poll_until_done(l, left));
    answer a = left.copy()[0];
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(val(a, "error"), "Card not removed");
    uint64_t took = M_event_testclock_now_ms() - start;
    EXPECT_GE(took, static_cast<uint64_t>(NEO_REMOVE_CARD_MAX_MS));
    // Time advances in whole poll pauses, so the end can lie somewhat past the maximum; 1000 ms of
    // slack allows for that.
    EXPECT_LE(took, static_cast<uint64_t>(NEO_REMOVE_CARD_MAX_MS) + 1000);
}
