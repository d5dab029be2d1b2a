// XPI card data outside the EMV steps against the simulated PIN pad: the
// encrypted card data (E06/E07 and its payload), keyed entry, PIN,
// signature and card removal; failed results and logs free of card data.
#include "devices/drivers/support_xpi_lane.hpp"

#include <gtest/gtest.h>

#ifdef XPI_TEST_LIBPNG
#include <png.h>
#endif

#include <cctype>
#include <string>
#include <vector>

namespace {

using stub::answer;
using stub::recorder;
using xpilane::lane;
using xpilane::val;

// The 0x1C byte that separates fields in messages. It is a std::string so that an expression such
// as "0" + FS joins text; two plain literals could not be added.
const std::string FS = "\x1c";

// Leaves the rest of the profile at its defaults, so two rigs differ in the encryption name alone:
// "NOE" gives clear card data, "TRA" makes the driver follow a card read or a keyed entry with
// E06.
sim::xpi_profile profile(const std::string &enc)
{
    sim::xpi_profile p;
    p.encryption = enc;
    return p;
}

// One driver handle on its own simulated terminal, with a blocking call for each operation the
// tests use. load stands before l because members are built in order of declaration and l is built
// with load.
struct rig {
    QX_load_t *load;
    lane       l;
    explicit rig(const std::string &enc) : load(make_load()), l(profile(enc), load) {}
    ~rig() { QX_load_destroy(load); }
    static QX_load_t *make_load()
    {
        QX_load_t *ld = QX_load_create();
        QX_load_set_emvfield(ld, "A000000003", 14, "10.00", 0);
        return ld;
    }
    // Take the mark before an operation: it is the number of requests seen so far, and
    // cmds_since(mark) then leaves out the open and earlier operations.
    size_t mark() { return l.term->requests().size(); }
    std::vector<std::string> cmds_since(size_t from)
    {
        std::vector<std::string> out;
        auto                     all = l.term->requests();
        // S00 is listed together with its data, because one command serves several purposes: a
        // chip start shows up as S00211, a cancel as S00200. The others are listed by command
        // alone.
        for (size_t i = from; i < all.size(); i++)
            out.push_back(all[i].cmd == "S00" ? "S00" + all[i].data : all[i].cmd);
        return out;
    }
    // ifaces is a bit mask: 0x1 starts a swipe read (S20), 0x2 the chip steps (S00, S01, D30,
    // C30), and 0x7 is used where any of the simulated cards may be presented.
    answer start(uint32_t ifaces)
    {
        return l.run_op(13, [=](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, ifaces, -1); });
    }
    // Flag 0x2 asks for the verification value within S16; 0x4, used here as 0x6, adds a second
    // request, S18, for the ZIP code.
    answer keyed(uint32_t flags)
    {
        return l.run_op(18, [=](QX_dev_t *d) { return d->funcs.keyed(d, 1, 1000, flags); });
    }
    // The lambda copies account, so the pointer given to the driver belongs to the lambda's own
    // string and not to the caller's argument.
    answer pin(const std::string &account, uint32_t type)
    {
        return l.run_op(19, [=](QX_dev_t *d) { return d->funcs.pin(d, account.c_str(), type); });
    }
    answer signature(int wait_ms = 20000)
    {
        return l.run_op(20, [](QX_dev_t *d) { return d->funcs.signature(d); }, wait_ms);
    }
};

// What a clear swipe returns is track 1 directly followed by track 2. Both carry the expiry as
// year and month, 2512, which the answers turn round to 1225.
const std::string k_t1 = "%B4761739001010010^VISA TEST/CARD^25122011143800440000000?";
const std::string k_t2 = ";4761739001010010=25122011143804400000?";

TEST(XpiEncPayload, ItemsLengthsAndSources)
{
    using sim::xpi::enc_item;
    using sim::xpi::enc_payload;
    // Expected values count for rows that end in QX_XPI_ENC_OK; after a failed read the test looks
    // at the return code alone.
    struct tc {
        const char     *name;
        std::string     payload;
        QX_xpi_enc_rc_t rc;
        size_t          track_len; // 0: none
        QX_xpi_enc_src_t src;
        std::string      exp;
    };
    const std::string long_ct(144, 'C');
    // 0x81 means that one length byte follows, and 0x90 is 144, the length of long_ct. The 5
    // counts three tag bytes and these two.
    std::string       long_item = std::string("\xDF\x90\x51\x81\x90", 5) + long_ct;
    // 0x80 announces no length bytes at all. The item is passed over and reading goes on: the
    // DF9003 behind it must still give 1225.
    std::string       empty_80  = std::string("\xDF\x90\x52\x80", 4);
    // Literals holding NUL bytes need their explicit counts, or the string would end at the first
    // NUL. In the eight-byte length, "123" is added separately since \x03123 would be read as one
    // escape. A declared list length of 8 fits the DF9003 item exactly (3 tag, 1 length, 4
    // digits), 40 runs past the data. Eight length bytes are accepted, nine are not. In "account
    // after track" the text kept is the track's "TT", while the source is DF9053.
    const std::vector<tc> cases = {
        {"0x81 0x90", enc_payload(long_item), QX_XPI_ENC_OK, 144, QX_XPI_ENC_SRC_DF9051, ""},
        {"0x80 skipped", enc_payload(empty_80 + enc_item(0xDF9003, "2512")), QX_XPI_ENC_OK, 0, QX_XPI_ENC_SRC_NONE,
         "1225"},
        {"second DF9051 ignored", enc_payload(enc_item(0xDF9051, "AA") + enc_item(0xDF9051, "BBBB")), QX_XPI_ENC_OK, 2,
         QX_XPI_ENC_SRC_DF9051, ""},
        {"account after track", enc_payload(enc_item(0xDF9052, "TT") + enc_item(0xDF9053, "ACCT")), QX_XPI_ENC_OK, 2,
         QX_XPI_ENC_SRC_DF9053, ""},
        {"eight length bytes", enc_payload(std::string("\xDF\x90\x04\x88\0\0\0\0\0\0\0\x03", 12) + "123"),
         QX_XPI_ENC_OK, 0, QX_XPI_ENC_SRC_NONE, ""},
        {"unknown tag skipped", enc_payload(enc_item(0xDF9099, "x") + enc_item(0xDF9020, "T20")), QX_XPI_ENC_OK, 3,
         QX_XPI_ENC_SRC_DF9020, ""},
        {"bytes after the list ignored", enc_payload(enc_item(0xDF9003, "2512"), 0x02000000, 8) + "junk",
         QX_XPI_ENC_OK, 0, QX_XPI_ENC_SRC_NONE, "1225"},
        {"format", enc_payload(enc_item(0xDF9003, "2512"), 0x01000000), QX_XPI_ENC_BAD_FORMAT, 0,
         QX_XPI_ENC_SRC_NONE, ""},
        {"no payload", enc_payload("", 0x02000000, 0), QX_XPI_ENC_NO_PAYLOAD, 0, QX_XPI_ENC_SRC_NONE, ""},
        {"list past the end", enc_payload(enc_item(0xDF9003, "2512"), 0x02000000, 40), QX_XPI_ENC_TRUNCATED, 0,
         QX_XPI_ENC_SRC_NONE, ""},
        {"value past the list", enc_payload(std::string("\xDF\x90\x03\x81\x90", 5) + "2512"), QX_XPI_ENC_TRUNCATED, 0,
         QX_XPI_ENC_SRC_NONE, ""},
        {"length form 0x89", enc_payload(std::string("\xDF\x90\x03\x89", 4) + std::string(9, '\0')),
         QX_XPI_ENC_TRUNCATED, 0, QX_XPI_ENC_SRC_NONE, ""},
        {"half a tag", enc_payload(std::string("\xDF\x90", 2)), QX_XPI_ENC_TRUNCATED, 0, QX_XPI_ENC_SRC_NONE, ""},
        {"short header", std::string("\x02\x00\x00", 3), QX_XPI_ENC_TRUNCATED, 0, QX_XPI_ENC_SRC_NONE, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed for each row, so a pointer still null after the read means the payload did not
        // supply that item; the checks below turn null into length 0 or an empty text.
        QX_xpi_enc_items_t it{};
        auto rc = QX_xpi_enc_items_read(reinterpret_cast<const unsigned char *>(c.payload.data()), c.payload.size(),
                                        &it, nullptr);
        EXPECT_EQ(rc, c.rc);
        if (rc == QX_XPI_ENC_OK) {
            EXPECT_EQ(it.track_ct != nullptr ? M_str_len(it.track_ct) : 0u, c.track_len);
            EXPECT_EQ(it.source, c.src);
            EXPECT_EQ(it.expdate != nullptr ? std::string(it.expdate) : "", c.exp);
        }
        QX_xpi_enc_items_clear(&it);
    }
    // The table compares lengths; here the text itself shows that the first DF9051 is the one
    // kept.
    QX_xpi_enc_items_t it{};
    std::string        p = enc_payload(enc_item(0xDF9051, "AA") + enc_item(0xDF9051, "BBBB"));
    ASSERT_EQ(QX_xpi_enc_items_read(reinterpret_cast<const unsigned char *>(p.data()), p.size(), &it, nullptr),
              QX_XPI_ENC_OK);
    EXPECT_STREQ(it.track_ct, "AA");
    QX_xpi_enc_items_clear(&it);
}

TEST(XpiEncCardData, MaskedValuesAfterEachCardRead)
{
    rig r("TRA");
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    // Scheme name and key id joined by '|'. The id is the same one the PIN test gets back as its
    // ksn.
    const std::string eid = "TransArmor|FFFF9876543210E00001";

    // Swipe: DF9052, masked from the first ';' on.
    r.l.term->present_card(sim::xpi_card::none);
    size_t m = r.mark();
    auto   a = r.start(0x1);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(r.cmds_since(m), (std::vector<std::string>{"S20", "E06"}));
    EXPECT_EQ(val(a, "e_id"), eid);
    // The value is the masked track, a '|', then the ciphertext: 39 + 1 + 40 = 80 characters here.
    // The clear track must be absent from the same answer.
    std::string et = val(a, "e_trackdata");
    EXPECT_EQ(et.substr(0, k_t2.size() + 1), k_t2 + "|");
    EXPECT_EQ(et.size(), k_t2.size() + 1 + 40);
    EXPECT_EQ(val(a, "trackdata"), "<none>");
    EXPECT_EQ(val(a, "expdate"), "1225");
    EXPECT_EQ(val(a, "cardholdername"), "VISA TEST/CARD");

    // Contact chip: DF9020, masked from chip tag 57.
    r.l.term->present_card(sim::xpi_card::contact);
    m = r.mark();
    a = r.start(0x2);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(r.cmds_since(m), (std::vector<std::string>{"S00211", "S01", "D30", "C30", "E06"}));
    // Only the part before '|' is compared. The chip's track data has no sentinels of its own
    // form, so the driver's result is checked to look like a swiped track 2, with ';' and '?'.
    et = val(a, "e_trackdata");
    EXPECT_EQ(et.substr(0, et.find('|')), ";4761739001010010=25122011143804400000?");

    // Keyed: DF9053 with the account.
    m = r.mark();
    a = r.keyed(0x2);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(r.cmds_since(m), (std::vector<std::string>{"S16", "E06"}));
    // Six digits, six stars and four digits make 16 characters, and the '|' is the 17th.
    std::string ea = val(a, "e_account");
    EXPECT_EQ(ea.substr(0, 17), "411111******1111|");
    EXPECT_EQ(val(a, "account"), "<none>");
    EXPECT_EQ(val(a, "e_trackdata"), "<none>");
    EXPECT_EQ(val(a, "cv"), "123");
    EXPECT_EQ(val(a, "e_id"), eid);

    // Track and account ciphertext in one payload: the track wins.
    r.l.term->set_e07_items(sim::xpi::enc_item(0xDF9052, "TRACKCT") + sim::xpi::enc_item(0xDF9053, "ACCTCT"));
    a = r.start(0x1);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "e_trackdata"), "|TRACKCT"); // masked from "account", which a swipe has not
    EXPECT_EQ(val(a, "e_account"), "<none>");
    EXPECT_EQ(val(a, "trackdata"), "<none>");

    // DF9020 after a keyed entry: no chip data to mask from.
    r.l.term->set_e07_items(sim::xpi::enc_item(0xDF9020, "T20"));
    a = r.keyed(0);
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    // rfind with position 0 tests for a prefix: the rest of the message, after the colon, is left
    // open.
    EXPECT_EQ(val(a, "error").rfind("Failed to parse icc data for masked track 2: ", 0), 0u) << val(a, "error");
    EXPECT_EQ(val(a, "account"), "<none>");
}

TEST(XpiEncCardData, FailuresLeaveNoClearCardData)
{
    rig r("TRA");
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    const std::string good = sim::xpi::enc_payload(sim::xpi::enc_item(0xDF9052, "CT"));
    // eid tells whether the key id is still reported on failure. It is once the encryption type in
    // the E07 is accepted and a later part fails; with an error code or an unknown type there is
    // none.
    struct tc {
        std::string e07;
        std::string error;
        bool        eid;
    };
    // The fourth error shows the reply code 05 as a number, 5, and 16777216 is 0x01000000 in
    // decimal. The row with "!!!!" is written out by hand because its last field must not be valid
    // Base64.
    const std::vector<tc> cases = {
        {"E0701", "No Encrypted Track Data", false},
        {"E0702", "Crypto Error", false},
        {"E0799", "Command currently not supported", false},
        {"E0705", "Unknown response code (5)", false},
        {sim::xpi::e07(good, "07"), "Unknown or unsuppored encrypted used (7)", false},
        {sim::xpi::e07(good, "08", "KEYID", "09"), "Unknown data type returned (9)", true},
        {"E070008KEYID" + FS + "02" + FS + "!!!!", "Could not decode encrypted payload", true},
        {sim::xpi::e07(sim::xpi::enc_payload(sim::xpi::enc_item(0xDF9052, "CT"), 0x01000000)),
         "Unsupported Encrypted TLV format (16777216)", true},
        {sim::xpi::e07(sim::xpi::enc_payload("", 0x02000000, 0)), "No encrypted payload", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        // Both ways to a track are tried, a swipe and a stripe card read on the chip path. The
        // card read itself succeeds before E06 fails, so the driver already holds clear tracks and
        // has to leave them out of the answer.
        for (uint32_t ifaces : {0x1u, 0x2u}) {
            r.l.term->present_card(ifaces == 0x1 ? sim::xpi_card::none : sim::xpi_card::msd);
            r.l.term->script_reply("E06", c.e07);
            auto a = r.start(ifaces);
            EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
            EXPECT_EQ(val(a, "error"), c.error);
            EXPECT_EQ(val(a, "trackdata"), "<none>");
            EXPECT_EQ(val(a, "e_id") != "<none>", c.eid);
        }
        // The same failure after keyed entry must drop the verification value as well as the
        // account.
        r.l.term->script_reply("E06", c.e07);
        auto a = r.keyed(0x2);
        EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
        EXPECT_EQ(val(a, "account"), "<none>");
        EXPECT_EQ(val(a, "cv"), "<none>");
    }

    // No E07 at all: the 5 s time-out ends the swipe, without its tracks.
    r.l.term->hold("E07");
    // From here time moves only when the test advances it, so the 5 s limit passes without a real
    // wait.
    xpilane::testclock clock;
    recorder           rec;
    size_t             m = r.mark();
    r.l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 100, false, 0x1, -1); }, rec);
    // Wait until E06 is the last request and its ACK has arrived: from then on the driver waits
    // for the reply itself. Advancing the clock earlier could expire a different wait.
    ASSERT_TRUE(r.l.until([&] {
        auto c = r.cmds_since(m);
        return !c.empty() && c.back() == "E06" && QX_xpi_layer_state(r.l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD;
    }));
    // If the timer were not armed yet, the 5000 ms would pass before it started and would not
    // count towards the time-out.
    ASSERT_TRUE(stub::armed(&r.l.dev->timeout_timer));
    M_event_testclock_advance(5000);
    // Whatever follows the time-out may need timers of its own, so time goes on in 100 ms steps,
    // with up to 10 ms of real time between them for the event loop, until the answer comes or 200
    // steps are done.
    for (int i = 0; i < 200 && !rec.wait(1, 10); i++)
        M_event_testclock_advance(100);
    auto a = lane::wait(rec);
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(val(a, "trackdata"), "<none>");
    r.l.term->release();
}

TEST(XpiEncCardData, NoEncryptionNoE06)
{
    rig r("NOE");
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    // One mark for both operations: the list at the end shows S20 and S16 with no E06 behind
    // either.
    size_t m = r.mark();
    auto   a = r.start(0x1);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(val(a, "trackdata"), k_t1 + k_t2);
    a = r.keyed(0);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(val(a, "account"), "4111111111111111");
    EXPECT_EQ(r.cmds_since(m), (std::vector<std::string>{"S20", "S16"}));
}

TEST(XpiKeyed, RequestFlagsReplyAndZip)
{
    rig r("NOE");
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    // s16 is the exact data expected in the S16 request, cmds the whole sequence of requests.
    struct tc {
        uint32_t                 flags;
        std::string              s16;
        std::vector<std::string> cmds;
    };
    // The two forms differ in the third field alone, 00 or 10, which follows flag 0x2. Flag 0x1
    // leaves the request as it is without flags.
    const std::string plain = "0" + FS + "0101" + FS + "00" + FS + "999";
    const std::string cvv   = "0" + FS + "0101" + FS + "10" + FS + "999";
    const std::vector<tc> cases = {
        {0, plain, {"S16"}}, {0x1, plain, {"S16"}}, {0x2, cvv, {"S16"}}, {0x6, cvv, {"S16", "S18"}}};
    r.l.term->set_entry("90210");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        size_t m = r.mark();
        auto   a = r.keyed(c.flags);
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(r.cmds_since(m), c.cmds);
        EXPECT_EQ(r.l.term->requests("S16").back().data, c.s16);
        // Two commands mark the row that asks for a ZIP code; in the others the entry set above
        // must not turn up in the answer.
        EXPECT_EQ(val(a, "zip"), c.cmds.size() == 2 ? "90210" : "<none>");
        if (c.cmds.size() == 2) {
            // The prompt has 14 characters and the separator is the 15th; the rest of the request
            // is not checked here.
            EXPECT_EQ(r.l.term->requests("S18").back().data.substr(0, 15), "ENTER ZIP CODE" + FS);
        }
    }
    // 16 digits, FS, 2512, FS: no verification value.
    r.l.term->set_keyed("4111111111111111", "2512", "");
    auto a = r.keyed(0);
    EXPECT_EQ(val(a, "account"), "4111111111111111");
    EXPECT_EQ(val(a, "expdate"), "1225");
    EXPECT_EQ(val(a, "cv"), "<none>");
    r.l.term->set_keyed("4111111111111111", "2512", "7319");
    a = r.keyed(0x2);
    EXPECT_EQ(val(a, "cv"), "7319");
    struct bad {
        std::string reply;
        QX_result_t want;
    };
    // Codes 01 to 03 map to bad read, time-out and cancel. Code 00 with unusable fields, an
    // account of 32 digits or an expiry of two, is a bad read too, and the digits that did arrive
    // stay out of the answer.
    for (const auto &b : std::vector<bad>{{"S1601", QX_RESULT_BADREAD},
                                          {"S1602", QX_RESULT_TIMEOUT},
                                          {"S1603", QX_RESULT_CANCEL},
                                          {"S1600" + std::string(32, '4') + FS + "2512" + FS, QX_RESULT_BADREAD},
                                          {"S1600" + std::string("4111") + FS + "25", QX_RESULT_BADREAD}}) {
        r.l.term->script_reply("S16", b.reply);
        a = r.keyed(0);
        EXPECT_EQ(a.result, b.want) << b.reply;
        EXPECT_EQ(val(a, "account"), "<none>");
    }
}

TEST(XpiKeyed, CancelSendsOneS00)
{
    rig r("NOE");
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    // With the reply held back the entry is still pending when the cancel comes.
    r.l.term->hold("S16");
    size_t   m = r.mark();
    recorder a;
    r.l.run_op_async(18, [](QX_dev_t *d) { return d->funcs.keyed(d, 1, 100, 0); }, a);
    // The request must be acknowledged first, so that the cancel meets a driver waiting for the
    // cardholder and not one still sending.
    ASSERT_TRUE(r.l.until([&] { return QX_xpi_layer_state(r.l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD; }));
    recorder c;
    ASSERT_EQ(QX_cancel(r.l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
    // Two requests since the mark: S16 and the S00 of the cancel. The held reply is let go only
    // after that, and the operation must still end as cancelled.
    ASSERT_TRUE(r.l.wait_requests(m + 2));
    r.l.term->release();
    EXPECT_EQ(lane::wait(a).result, QX_RESULT_CANCEL);
    // Counting waits until the message layer is at rest; a second S00 still on its way would
    // otherwise be missed.
    ASSERT_TRUE(r.l.until([&] { return QX_xpi_layer_state(r.l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
    size_t s00 = 0;
    for (const auto &q : r.cmds_since(m))
        s00 += q == "S00200" ? 1 : 0;
    EXPECT_EQ(s00, 1u);
}

TEST(XpiPin, EncryptedRepliesAndRefusals)
{
    rig r("TRA");
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    auto a = r.pin("4761739001010010", 1);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(r.l.term->requests("Z62").back().data,
              ".4761739001010010" + FS + "0412NENTER PIN AND OK" + FS + FS + "PLEASE WAIT");
    EXPECT_EQ(val(a, "ksn"), "FFFF9876543210E00001");
    EXPECT_EQ(val(a, "pin"), "8C1D3A5F7E2B9046");
    // The replies are scripted for PIN type 2, while the success above used type 1.
    struct tc {
        std::string reply;
        QX_result_t want;
        std::string error, ksn;
    };
    // After "710" the last 16 characters are the PIN block and what stands before them is the ksn.
    // Lengths of 14 and, above, 20 are accepted; 16 characters in all leave 0 for the ksn and 48
    // leave 32, and both are refused. For an unlisted status the message prints the character's
    // code: '5' is 53.
    const std::vector<tc> cases = {
        {"710" + std::string(14, 'A') + std::string(16, 'B'), QX_RESULT_SUCCESS, "<none>", std::string(14, 'A')},
        {"715", QX_RESULT_DEVICE_ERROR, "PIN failure: code (53)", "<none>"},
        {"711", QX_RESULT_DEVICE_ERROR, "No PIN key loaded in device", "<none>"},
        {"712", QX_RESULT_DEVICE_ERROR, "Missing or invalid account number", "<none>"},
        {"713", QX_RESULT_DEVICE_ERROR, "GUI or IPP error", "<none>"},
        {"719", QX_RESULT_DEVICE_ERROR, "Invalid parameter", "<none>"},
        {"710" + std::string(16, 'B'), QX_RESULT_DEVICE_ERROR, "Could not parse ksn", "<none>"},
        {"710" + std::string(48, 'B'), QX_RESULT_DEVICE_ERROR, "Could not parse ksn", "<none>"},
        {"Z6203", QX_RESULT_CANCEL, "Canceled", "<none>"},
        {"Z6206", QX_RESULT_TIMEOUT, "Timeout", "<none>"},
        {"Z6299", QX_RESULT_DEVICE_ERROR, "Unknown Z62 response code: 99", "<none>"},
        {"S2000", QX_RESULT_DEVICE_ERROR, "Unrecognized Z62 response", "<none>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        r.l.term->script_reply("Z62", c.reply);
        a = r.pin("4761739001010010", 2);
        EXPECT_EQ(a.result, c.want);
        EXPECT_EQ(val(a, "error"), c.error);
        EXPECT_EQ(val(a, "ksn"), c.ksn);
    }
    // These calls end before anything is sent. Account digits are checked because the account goes
    // into the request as it is: a separator inside it would begin a new field. Type 0 is refused
    // even with a good account.
    struct refusal {
        std::string account;
        uint32_t    type;
        std::string error;
    };
    for (const auto &f : std::vector<refusal>{{"", 1, "Account required for this pin type"},
                                              {"", 2, "Account required for this pin type"},
                                              {"4761", 0, "Could not determine type of pin to request"},
                                              {"4761" + FS + "9", 1, "Account number must be digits"},
                                              {"4761 7390", 4, "Account number must be digits"}}) {
        size_t m = r.mark();
        a        = r.pin(f.account, f.type);
        EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
        EXPECT_EQ(val(a, "error"), f.error);
        EXPECT_TRUE(r.cmds_since(m).empty());
    }
    // A security code is a hidden entry.
    r.l.term->set_entry("4321");
    a = r.pin("", 3);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "pin"), "4321");
    EXPECT_EQ(r.l.term->requests("S18").back().data,
              "ENTER PIN AND OK" + FS + " " + FS + FS + "05" + FS + "15" + FS + "1" + FS + "255");
}

#ifdef XPI_TEST_LIBPNG
// Width and height of Base64 PNG text through libpng; {0, 0} when it fails.
std::pair<unsigned, unsigned> png_size(const std::string &b64)
{
    size_t         n   = 0;
    unsigned char *bin = M_bincodec_decode_alloc(b64.c_str(), b64.size(), &n, M_BINCODEC_BASE64);
    png_image      img{};
    // libpng's simplified reader refuses an image whose version is not set, so this comes before
    // the first read call.
    img.version = PNG_IMAGE_VERSION;
    std::pair<unsigned, unsigned> out{0, 0};
    if (bin != nullptr && png_image_begin_read_from_memory(&img, bin, n) != 0) {
        // Reading the header fills in the file's own format; setting gray afterwards makes libpng
        // convert to one byte per pixel. The buffer size depends on that format, so it is worked
        // out after this line.
        img.format = PNG_FORMAT_GRAY;
        std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
        // The pixels are read as well as the header, so a picture with a good header and broken
        // data still yields {0, 0}.
        if (png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) != 0)
            out = {img.width, img.height};
    }
    // Both calls run on the failure paths too: freeing an image that was not begun does nothing.
    png_image_free(&img);
    M_free(bin);
    return out;
}
#endif

TEST(XpiSignature, PiecesPrefixAndCodes)
{
    rig r("NOE");
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    // The terminal splits the picture over three replies. The driver asks for the first with 0 in
    // the first field and for the following ones with 1, then joins the pieces and removes the
    // data prefix.
    r.l.term->set_sig_pieces(3);
    size_t m = r.mark();
    auto   a = r.signature();
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto reqs = r.l.term->requests();
    std::vector<std::string> datas;
    for (size_t i = m; i < reqs.size(); i++)
        datas.push_back(reqs[i].cmd + reqs[i].data);
    EXPECT_EQ(datas, (std::vector<std::string>{"S22" + FS + "0" + FS + "1", "S22" + FS + "1" + FS + "1",
                                               "S22" + FS + "1" + FS + "1"}));
    EXPECT_EQ(val(a, "image"), sim::xpi::base64(sim::xpi::png_image()));
#ifdef XPI_TEST_LIBPNG
    EXPECT_EQ(png_size(val(a, "image")), (std::pair<unsigned, unsigned>{8, 4}));
#endif
    // One text covers every picture that cannot be used, whatever the cause, and is compared word
    // for word.
    const std::string fail = "Signature capture failed: error during TIFF conversion";
    struct tc {
        std::string text;
        QX_result_t want;
        std::string error;
    };
    const std::string png64 = sim::xpi::base64(sim::xpi::png_image());
    // The prefix is required but its letter case does not matter. Behind it, empty data, bytes
    // that are not a PNG and a PNG cut in half are all refused.
    const std::vector<tc> cases = {
        {"DATA:IMAGE/PNG;BASE64," + png64, QX_RESULT_SUCCESS, "<none>"},
        {png64, QX_RESULT_DEVICE_ERROR, fail},
        {"data:image/png;base64,", QX_RESULT_DEVICE_ERROR, fail},
        {"data:image/png;base64," + sim::xpi::base64("not a picture at all"), QX_RESULT_DEVICE_ERROR, fail},
        {"data:image/png;base64," + png64.substr(0, png64.size() / 2), QX_RESULT_DEVICE_ERROR, fail},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        r.l.term->set_sig_text(c.text);
        r.l.term->set_sig_pieces(1);
        a = r.signature();
        EXPECT_EQ(a.result, c.want);
        EXPECT_EQ(val(a, "error"), c.error);
        // A refused picture must not be handed over with the error.
        EXPECT_EQ(val(a, "image"), c.want == QX_RESULT_SUCCESS ? png64 : "<none>");
    }
    struct code {
        std::string reply;
        QX_result_t want;
        std::string error;
    };
    // Here the unknown code is printed as the two digits received, 77, unlike the PIN status,
    // which is printed as a character code.
    for (const auto &c : std::vector<code>{{"S2201", QX_RESULT_DEVICE_ERROR, "Device does not support signature capture"},
                                           {"S2202", QX_RESULT_TIMEOUT, "Timeout"},
                                           {"S2203", QX_RESULT_CANCEL, "Cancel"},
                                           {"S2277", QX_RESULT_DEVICE_ERROR, "Unknown response code (77)"}}) {
        r.l.term->script_reply("S22", c.reply);
        a = r.signature();
        EXPECT_EQ(a.result, c.want);
        EXPECT_EQ(val(a, "error"), c.error);
    }
    // A capture that grows past the cap stops with the conversion failure.
    r.l.term->set_sig_text("data:image/png;base64," + std::string(QX_XPI_SIG_MAX, 'A'));
    r.l.term->set_sig_pieces(26);
    a = r.signature(120000); // over a megabyte through the traced link: slow under a sanitizer
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), fail);
}

TEST(XpiRemoveCard, ReplyOrTimeout)
{
    rig r("NOE");
    ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
    // The first run gets its reply on real time; the test clock below starts after it.
    auto a = r.l.run_op(42, [](QX_dev_t *d) { return d->funcs.remove_card(d); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    r.l.term->hold("I02");
    xpilane::testclock clock;
    recorder           rec;
    size_t             m = r.mark();
    r.l.run_op_async(42, [](QX_dev_t *d) { return d->funcs.remove_card(d); }, rec);
    // As with E06 above, the clock may move only once I02 is acknowledged and the time-out is
    // armed; the limit here is 150 s.
    ASSERT_TRUE(r.l.until([&] {
        auto c = r.cmds_since(m);
        return !c.empty() && c.back() == "I02" && QX_xpi_layer_state(r.l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD;
    }));
    ASSERT_TRUE(stub::armed(&r.l.dev->timeout_timer));
    M_event_testclock_advance(150000);
    for (int i = 0; i < 200 && !rec.wait(1, 10); i++)
        M_event_testclock_advance(100);
    EXPECT_EQ(lane::wait(rec).result, QX_RESULT_TIMEOUT);
    r.l.term->release();
}

// The bytes of every hex dump in a log ("\t0000  43 33 30 ...  |C30|"
// lines), joined, so that data split over dump rows is found too.
std::string dumped_bytes(const std::string &log)
{
    std::string out;
    size_t      pos = 0;
    while (pos < log.size()) {
        size_t      end  = log.find('\n', pos);
        std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // A last line without a newline sets pos to the end, which stops the loop.
        pos              = end == std::string::npos ? log.size() : end + 1;
        // A dump row is a tab, four offset digits and two spaces, so the hex column starts at tab
        // + 7. The length test comes first because compare would throw on a position past the end
        // of a short line. Other lines are skipped.
        size_t tab       = line.find('\t');
        if (tab == std::string::npos || line.size() < tab + 7 || line.compare(tab + 5, 2, "  ") != 0)
            continue;
        // The column ends at '|'. Without the cut, readable text such as "C30" behind it would be
        // taken for hex as well.
        std::string hexpart = line.substr(tab + 7, line.find('|', tab) == std::string::npos ? std::string::npos
                                                                                           : line.find('|', tab) - tab - 7);
        // Two neighbouring hex digits make a byte and both are passed; spaces are stepped over.
        // "43 33 30" becomes "C30".
        for (size_t i = 0; i + 1 < hexpart.size(); i++) {
            if (std::isxdigit(static_cast<unsigned char>(hexpart[i])) &&
                std::isxdigit(static_cast<unsigned char>(hexpart[i + 1]))) {
                out.push_back(static_cast<char>(std::stoi(hexpart.substr(i, 2), nullptr, 16)));
                i++;
            }
        }
    }
    return out;
}

TEST(XpiLogs, NoCardDataInAnyLine)
{
    // Both modes run the same operations: with encryption the clear data still reaches the driver
    // from the terminal, so its logging has to hide it there too.
    for (const char *enc : {"NOE", "TRA"}) {
        SCOPED_TRACE(enc);
        rig r(enc);
        ASSERT_EQ(r.l.open().result, QX_RESULT_SUCCESS);
        // Makes the chip payments ask for a PIN as well, which brings PIN data into the exchange.
        r.l.term->set_online_pin(true);
        for (auto card : {sim::xpi_card::contact, sim::xpi_card::contactless, sim::xpi_card::msd}) {
            r.l.term->present_card(card);
            auto a = r.l.run_op(12, [](QX_dev_t *d) { return d->funcs.payment_begin(d, 1, 1000, 0x7); });
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        }
        EXPECT_EQ(r.start(0x1).result, QX_RESULT_SUCCESS);
        r.l.term->set_keyed("4111111111111111", "2512", "7319");
        r.l.term->set_entry("90210");
        EXPECT_EQ(r.keyed(0x6).result, QX_RESULT_SUCCESS);
        EXPECT_EQ(r.pin("4761739001010010", 1).result, QX_RESULT_SUCCESS);
        // A failed E07 and a failed track answer.
        r.l.term->script_reply("E06", "E0702");
        r.l.term->present_card(sim::xpi_card::msd);
        // The results of these two failing starts are not checked: they are run for what the error
        // paths write to the log.
        r.start(0x2);
        r.l.term->script_reply("C30", sim::xpi::len_reply("C31", "21", sim::xpi::tlv("C2", k_t2 + "x") +
                                                                           sim::xpi::tlv("C2", k_t1 + "x")));
        r.start(0x2);
        std::string log = r.l.log();
        // An empty log would contain no secret either and would pass every check below.
        ASSERT_FALSE(log.empty());
        // Searching the text alone would miss a number broken over two dump rows, so the decoded
        // bytes are added and both are searched together.
        log += "\n" + dumped_bytes(log);
        // Besides whole values there are partial and encoded ones: 476173900101 is the first 12
        // digits of the card number, and 56495341205445535420 is "VISA TEST " written as hex, the
        // way tag data may be printed.
        for (const std::string secret : {"4761739001010010", "5413330089600010", "4111111111111111",
                                         "25122011143804400000", "8C1D3A5F7E2B9046", "7319", "90210",
                                         "VISA TEST/CARD", "56495341205445535420", "476173900101"}) {
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        }
    }
}

} // namespace
