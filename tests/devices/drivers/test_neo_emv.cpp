// NEO EMV transactions against the simulated reader over the HID
// simulator: the start command's bytes, contact begin with continue and
// complete, contactless and swipe reads, the contactless limit, a seated or
// inserted card, the reader's failures, the one reset after a failed or
// timed-out step, and what never reaches the log.
#include "devices/drivers/support_neo_lane.hpp"

#include <zorvane/qx_load.h>

#include <functional>
#include <mutex>
#include <utility>

using namespace neolane;
namespace wire = sim::neo;

namespace {

struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
    testclock(const testclock &)            = delete;
    testclock &operator=(const testclock &) = delete;
};

struct txn : recorder {
    std::mutex       smu;
    std::vector<int> st;
    static void      on_status(int s, void *t)
    {
        auto *x = static_cast<txn *>(static_cast<recorder *>(t));
        std::lock_guard<std::mutex> g(x->smu);
        x->st.push_back(s);
    }
    std::vector<int> statuses()
    {
        std::lock_guard<std::mutex> g(smu);
        return st;
    }
    void *thunk() { return static_cast<recorder *>(this); }
};

using tlvs = std::vector<std::pair<std::string, std::string>>;

// The TLVs of a byte string, tags and values as upper-case hex.
tlvs parse(const std::string &b)
{
    tlvs   out;
    size_t at = 0;
    auto   hx = [](const std::string &s) {
        std::string h = wire::hex(s);
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        return h;
    };
    while (at < b.size()) {
        size_t t = at++;
        if ((static_cast<unsigned char>(b[t]) & 0x1F) == 0x1F)
            while (at < b.size() && (static_cast<unsigned char>(b[at++]) & 0x80) != 0) {
            }
        std::string tag = b.substr(t, at - t);
        size_t      len = static_cast<unsigned char>(b[at++]);
        if (len == 0x81)
            len = static_cast<unsigned char>(b[at++]);
        out.emplace_back(hx(tag), hx(b.substr(at, len)));
        at += len;
    }
    return out;
}

std::string find(const tlvs &t, const std::string &tag)
{
    for (const auto &kv : t)
        if (kv.first == tag)
            return kv.second;
    return "<none>";
}

std::vector<std::string> tags_of(const tlvs &t)
{
    std::vector<std::string> v;
    for (const auto &kv : t)
        v.push_back(kv.first);
    return v;
}

void set_load(lane &l, const std::function<void(QX_load_t *)> &fill)
{
    QX_load_t *ld = QX_load_create();
    fill(ld);
    recorder r;
    ASSERT_EQ(QX_dev_set_ld(l.dev, ld, false, recorder::cb, &r), QX_RESULT_SUCCESS);
    EXPECT_EQ(lane::wait(r).result, QX_RESULT_SUCCESS);
    QX_load_destroy(ld);
}

void us_load(QX_load_t *ld)
{
    QX_load_set_emvfield(ld, nullptr, 3, "840", 0);
    QX_load_set_emvfield(ld, nullptr, 8, "22", 0);
}

answer begin(lane &l, txn &t, uint32_t type, uint64_t amount, uint32_t ifaces)
{
    EXPECT_EQ(QX_dev_payment_begin(l.dev, type, amount, ifaces, recorder::cb, txn::on_status, nullptr, t.thunk()),
              QX_RESULT_SUCCESS);
    return lane::wait(t);
}

answer start(lane &l, txn &t, uint32_t type, uint64_t amount, uint32_t ifaces, int64_t timeout_ms = 0)
{
    EXPECT_EQ(QX_dev_payment_start(l.dev, type, amount, false, ifaces, timeout_ms, recorder::cb, txn::on_status,
                                   nullptr, t.thunk()),
              QX_RESULT_SUCCESS);
    return lane::wait(t);
}

answer complete(lane &l, const char *icc)
{
    txn t;
    EXPECT_EQ(QX_dev_payment_complete(l.dev, icc, recorder::cb, txn::on_status, t.thunk()), QX_RESULT_SUCCESS);
    return lane::wait(t);
}

bool txn_open(lane &l)
{
    bool open = false;
    stub::on_loop([&] { M_hash_multi_u64_get_bool(l.dev->driver_store, NEO_KEY_TXN_OPEN, &open); });
    return open;
}

// The requests of one command since index from.
std::vector<wire::request> sent(lane &l, uint16_t command, size_t from = 0)
{
    std::vector<wire::request> out;
    auto                       all = l.reader->requests();
    for (size_t i = from; i < all.size(); i++)
        if (all[i].command == command)
            out.push_back(all[i]);
    return out;
}

struct opened : lane {
    explicit opened(const char *profile = "VP5300") : lane(sim::neo_profile_of(profile))
    {
        EXPECT_EQ(open().result, QX_RESULT_SUCCESS);
        set_load(*this, us_load);
    }
};

} // namespace

TEST(NeoEmv, ContactBeginContinueComplete)
{
    opened l;
    sim::neo_card card = sim::neo_card_of("contact-online");
    card.df52          = "00";
    card.ack_first     = true;
    l.reader->set_card(card);
    size_t from = l.reader->requests().size();
    txn    t;
    answer a = begin(l, t, 1, 1000, 0x2);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error") << l.log();
    EXPECT_EQ(l.commands().size() - from, 3u);
    auto reqs = l.reader->requests();
    EXPECT_EQ(reqs[from].command, 0x6014);
    EXPECT_EQ(reqs[from].data, "\x20");
    ASSERT_EQ(reqs[from + 1].command, 0x6010);
    EXPECT_EQ(reqs[from + 2].command, 0x6011);
    EXPECT_EQ(wire::hex(reqs[from + 2].data), "00 7F 7F");
    // VP5300 flag, 150 s, 00 0A, then the tags in table order.
    const std::string &d = reqs[from + 1].data;
    EXPECT_EQ(wire::hex(d.substr(0, 5)), "01 00 96 00 0A");
    tlvs st = parse(d.substr(5));
    EXPECT_EQ(tags_of(st), (std::vector<std::string>{"9A", "9F21", "9C", "9F02", "9F03", "DFEE1A"}));
    EXPECT_EQ(find(st, "9C"), "00");
    EXPECT_EQ(find(st, "9F02"), "000000001000");
    EXPECT_EQ(find(st, "9F03"), "000000000000");
    EXPECT_EQ(find(st, "DFEE1A"), "4F578284959A9B9C5F245F2A9F029F039F069F099F109F1A9F1E9F409F279F339F349F359F369F379F399F41"
                                  "9F6EDFEE23");
    // The continue ran inside the begin: its flag is gone, the server's
    // turn is asked for, the transaction stays open.
    EXPECT_EQ(val(a, "needcontinue"), "<none>");
    EXPECT_EQ(val(a, "needcomplete"), "yes");
    EXPECT_EQ(val(a, "goonline"), "yes");
    EXPECT_TRUE(txn_open(l));
    // The start's card data with what the card lacked, the continue's merged.
    tlvs icc = parse(wire::unhex(val(a, "icc")));
    EXPECT_EQ(find(icc, "4F"), "A0000000031010");
    EXPECT_EQ(find(icc, "5F2A"), "0840");
    EXPECT_EQ(find(icc, "9F34"), "1F0302");
    EXPECT_EQ(find(icc, "9F35"), "22");
    EXPECT_EQ(find(icc, "9F26"), "8877665544332211");
    EXPECT_EQ(find(icc, "DFEE25"), "<none>");

    // The server's answer: 71, 72, 8A and 91 go to the reader, others not.
    from = l.reader->requests().size();
    a    = complete(l, "8A023030910A0102030405060708090A9F0206000000001000710401020304");
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto c = sent(l, 0x6012, from);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(wire::hex(c[0].data), "01 71 04 01 02 03 04 8A 02 30 30 91 0A 01 02 03 04 05 06 07 08 09 0A");
    EXPECT_EQ(find(parse(wire::unhex(val(a, "icc"))), "9F27"), "40");
    EXPECT_FALSE(txn_open(l));
}

TEST(NeoEmv, CompleteOfflineAndDecline)
{
    struct row {
        const char *what;
        const char *host_icc;
        const char *code;
        std::string data;
        QX_result_t result;
    } rows[] = {
        {"unable to go online", "", "0001", std::string(1, '\0'), QX_RESULT_CARDDECLINE},
        {"declined after approval", "8A023035", "0003", "\x01\x8A\x02\x30\x35", QX_RESULT_CARDDECLINE},
        {"approved", "8A023030", "0002", "\x01\x8A\x02\x30\x30", QX_RESULT_SUCCESS},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        opened        l;
        sim::neo_card card = sim::neo_card_of("contact-online");
        card.complete_code = r.code;
        l.reader->set_card(card);
        txn t;
        ASSERT_EQ(begin(l, t, 1, 500, 0x2).result, QX_RESULT_SUCCESS);
        size_t from = l.reader->requests().size();
        answer a    = complete(l, r.host_icc);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        auto c = sent(l, 0x6012, from);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].data, r.data);
        // A failed complete resets the reader's transaction once.
        EXPECT_EQ(sent(l, 0x0501, from).size(), r.result == QX_RESULT_SUCCESS ? 0u : 1u);
    }
}

TEST(NeoEmv, StartOutcomes)
{
    struct row {
        const char *what;
        const char *card;
        uint32_t    type;
        uint32_t    ifaces;
        QX_result_t result;
        const char *error;
        const char *needcontinue;
        bool        icc;
        bool        open;
    } rows[] = {
        {"contact 0010", "contact", 1, 0x2, QX_RESULT_SUCCESS, "<none>", "yes", true, true},
        {"contact offline approved", "contact-offline", 1, 0x2, QX_RESULT_SUCCESS, "<none>", "<none>", true, true},
        {"contact offline declined", "contact-declined", 1, 0x2, QX_RESULT_CARDDECLINE, "Declined offline by card",
         "<none>", false, false},
        {"tap online", "tap", 1, 0x4, QX_RESULT_SUCCESS, "<none>", "<none>", true, false},
        {"tap offline", "tap-offline", 1, 0x4, QX_RESULT_SUCCESS, "<none>", "<none>", true, false},
        {"two cards", "tap-two-cards", 1, 0x4, QX_RESULT_FAILURE_CLESS_2PCARD,
         "Transaction failed: Multiple cards detected", "<none>", true, false},
        {"msd", "tap-msd", 1, 0x4, QX_RESULT_UNSUPPORTEDCARD, "MSD Contactless cards not supported", "<none>", false,
         false},
        {"mastercard refund declined by card", "tap-mc-refund", 2, 0x4, QX_RESULT_SUCCESS, "<none>", "<none>", true,
         false},
        {"mastercard purchase declined by card", "tap-mc-refund", 1, 0x4, QX_RESULT_CANCEL,
         "Transaction failed: Transaction declined by card", "<none>", true, false},
    };
    opened l;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        l.reader->set_card(sim::neo_card_of(r.card));
        size_t from = l.reader->requests().size();
        txn    t;
        answer a = start(l, t, r.type, 1000, r.ifaces);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, "error"), r.error);
        EXPECT_EQ(val(a, "needcontinue"), r.needcontinue);
        EXPECT_EQ(val(a, "icc") != "<none>", r.icc) << val(a, "icc");
        EXPECT_EQ(val(a, "rfid"), (r.ifaces & 0x4) != 0 ? "yes" : "<none>");
        EXPECT_EQ(txn_open(l), r.open);
        // A failure resets the reader's transaction once.
        EXPECT_EQ(sent(l, 0x0501, from).size(), r.result == QX_RESULT_SUCCESS ? 0u : 1u);
        if (r.open) {
            txn    c;
            answer x = answer{};
            EXPECT_EQ(QX_dev_payment_start_cancel(l.dev, recorder::cb, c.thunk()), QX_RESULT_SUCCESS);
            x = lane::wait(c);
            (void)x;
        }
    }
}

TEST(NeoEmv, TapFailureNeverSucceeds)
{
    // Error records whose code the table leaves out, on a reply with an
    // approving status: the tap failed.
    for (const char *rec : {"00000000", "23000000", "43000000"}) {
        SCOPED_TRACE(rec);
        opened        l;
        sim::neo_card card = sim::neo_card_of("tap");
        card.dfee02        = rec;
        l.reader->set_card(card);
        txn    t;
        answer a = start(l, t, 1, 1000, 0x4);
        EXPECT_EQ(a.result, QX_RESULT_FAILURE_CLESS);
        EXPECT_EQ(val(a, "error"), "Transaction failed: Tap failure");
    }
}

TEST(NeoEmv, FlagsOfTheLastTransactionDoNotCarryOver)
{
    opened l;
    l.reader->set_card(sim::neo_card_of("tap-mc-refund"));
    txn t1;
    ASSERT_EQ(start(l, t1, 2, 1000, 0x4).result, QX_RESULT_SUCCESS);
    // A purchase whose start the reader refuses (no card data at all).
    l.reader->set_card(sim::neo_card{});
    l.reader->script(0x0240, {0x0A, "", false});
    txn    t2;
    answer a = start(l, t2, 1, 1000, 0x4);
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "Failed to start transaction: Failed / NAK (code 0A)");
}

TEST(NeoEmv, ContactlessLimitSeatedAndInsertedCards)
{
    // No contactless limit configured: 9999.99.
    {
        opened l;
        l.reader->set_card(sim::neo_card_of("tap"));
        size_t from = l.reader->requests().size();
        txn    t;
        answer a = start(l, t, 1, 1000000, 0x4);
        EXPECT_EQ(a.result, QX_RESULT_CLESS_OVERLIMIT);
        EXPECT_EQ(val(a, "error"), "Amount exceeds contactless limit");
        EXPECT_EQ(val(a, "interface_disabled"), "4");
        EXPECT_EQ(sent(l, 0x0240, from).size(), 0u);
        txn t2;
        EXPECT_EQ(start(l, t2, 1, 999999, 0x4).result, QX_RESULT_SUCCESS);
    }
    // A configured limit counts in cents.
    {
        opened l;
        set_load(l, [](QX_load_t *ld) { QX_load_set_emvfield(ld, nullptr, 6, "100.00", 1); });
        txn t;
        EXPECT_EQ(start(l, t, 1, 10001, 0x4).result, QX_RESULT_CLESS_OVERLIMIT);
    }
    // A card in the slot: contact only, status 17, 0x6010.
    {
        opened l;
        l.reader->set_card(sim::neo_card_of("contact"));
        l.reader->set_card_seated({0x02});
        size_t from = l.reader->requests().size();
        txn    t;
        answer a = start(l, t, 1, 1000, 0x7);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto s = t.statuses();
        EXPECT_NE(std::find(s.begin(), s.end(), 17), s.end());
        EXPECT_EQ(sent(l, 0x0240, from).size(), 0u);
        EXPECT_EQ(sent(l, 0x6010, from).size(), 1u);
    }
    // Inserted while the reader waits for a tap: the start goes again
    // without contactless in the same operation.
    {
        opened l;
        l.reader->set_card(sim::neo_card_of("contact"));
        size_t from = l.reader->requests().size();
        txn    t;
        answer a = start(l, t, 1, 1000, 0x6);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto cmds = l.commands();
        EXPECT_EQ(std::vector<uint16_t>(cmds.begin() + static_cast<long>(from), cmds.end()),
                  (std::vector<uint16_t>{0x6014, 0x0240, 0x6010}));
        auto tap = sent(l, 0x0240, from);
        ASSERT_EQ(tap.size(), 1u);
        // The contactless start: time-out byte, then DFEF37 says contact and
        // contactless, DFEF3C the VP5300's 01 00 60.
        EXPECT_EQ(tap[0].data[0], '\x96');
        tlvs st = parse(tap[0].data.substr(1));
        EXPECT_EQ(find(st, "DFEF37"), "06");
        EXPECT_EQ(find(st, "DFEF3C"), "010060");
        EXPECT_EQ(find(st, "DFEE1A") != "<none>", true);
    }
}

TEST(NeoEmv, StartCommandByReaderAndTimeout)
{
    struct row {
        const char              *profile;
        int64_t                  timeout_ms;
        uint32_t                 ifaces;
        uint32_t                 type;
        unsigned char            first;
        std::vector<std::string> tags;
    } rows[] = {
        // NEO1: no date, time, interface or reader tags.
        {"VP3300OEM", 0, 0x4, 1, 150, {"9C", "9F02", "9F03"}},
        {"VP5300", 30000, 0x5, 2, 30, {"9A", "9F21", "9C", "9F02", "9F03", "DFEF37", "DFEF3C"}},
        // A time-out longer than the byte holds goes as the longest.
        {"VP5300", 600000, 0x4, 6, 255, {"9A", "9F21", "9C", "9F02", "9F03", "DFEF37", "DFEF3C"}},
        {"VP3350BT", 0, 0x1, 1, 150, {"9A", "9F21", "9C", "9F02", "9F03", "DFEF37", "DFEF3C"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.profile) + " " + std::to_string(r.timeout_ms));
        opened l(r.profile);
        l.reader->set_card(sim::neo_card_of("tap"));
        size_t from = l.reader->requests().size();
        txn    t;
        start(l, t, r.type, 1000, r.ifaces, r.timeout_ms);
        auto s = sent(l, 0x0240, from);
        ASSERT_EQ(s.size(), 1u) << l.log();
        EXPECT_EQ(static_cast<unsigned char>(s[0].data[0]), r.first);
        tlvs st = parse(s[0].data.substr(1));
        EXPECT_EQ(tags_of(st), r.tags) << wire::hex(s[0].data) << l.log();
        EXPECT_EQ(find(st, "9C"), r.type == 1 ? "00" : "20");
        if (std::string(r.profile) == "VP3350BT") {
            EXPECT_EQ(find(st, "DFEF3C"), "100060");
        }
    }
    // Transaction types the reader cannot run.
    opened l;
    txn    t;
    answer a = start(l, t, 8, 1000, 0x4);
    EXPECT_EQ(a.result, QX_RESULT_GENERICFAIL);
    EXPECT_EQ(val(a, "error"), "Failed to start transaction: Error building tag 9C: Unsupported transaction type");
}

TEST(NeoEmv, Swipes)
{
    struct row {
        const char *card;
        const char *key;
        const char *other;
    } rows[] = {
        {"swipe", "trackdata", "e_trackdata"},
        {"swipe-encrypted", "e_trackdata", "trackdata"},
    };
    opened l;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.card);
        l.reader->set_card(sim::neo_card_of(r.card));
        txn    t;
        answer a = start(l, t, 1, 1000, 0x1);
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_NE(val(a, r.key).find("476173******0010"), std::string::npos) << val(a, r.key);
        EXPECT_EQ(val(a, r.other), "<none>");
        EXPECT_EQ(val(a, "icc"), "<none>");
        EXPECT_FALSE(txn_open(l));
    }
}

TEST(NeoEmv, SilenceEndsInOneTimeoutAndOneReset)
{
    opened    l;
    testclock tc;
    l.reader->set_card(sim::neo_card{});
    l.reader->always(0x0240, {0, "", true});
    l.reader->always(0x0501, {0, "", true});
    size_t   from = l.reader->requests().size();
    txn      t;
    ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 1000, false, 0x4, 0, recorder::cb, txn::on_status, nullptr, t.thunk()),
              QX_RESULT_SUCCESS);
    ASSERT_TRUE(l.reader->wait_requests(from + 2));
    M_event_testclock_advance(150000);
    ASSERT_TRUE(l.reader->wait_requests(from + 3));
    M_event_testclock_advance(4000);
    ASSERT_TRUE(t.wait(1, 20000));
    // Nothing more comes of it.
    M_event_testclock_advance(60000);
    stub::on_loop([] {});
    auto got = t.copy();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(sent(l, 0x0501, from).size(), 1u);
}

TEST(NeoEmv, CardDataNeverLogged)
{
    opened l;
    for (const char *card : {"contact-online", "tap", "swipe", "tap-two-cards"}) {
        sim::neo_card c = sim::neo_card_of(card);
        c.e1            = std::string(card) == "tap";
        l.reader->set_card(c);
        txn    t;
        std::string name(card);
        uint32_t    ifaces = name == "swipe" ? 0x1u : (name.rfind("tap", 0) == 0 ? 0x4u : 0x2u);
        answer      a      = begin(l, t, 1, 1000, ifaces);
        (void)a;
        if (txn_open(l))
            complete(l, "8A023030");
    }
    std::string log = l.log();
    ASSERT_NE(log.find("Building tags for card read:"), std::string::npos);
    for (const char *secret : {"4761739001010010", "4761739001", "VISA ACQUIRER", "56495341204143", "47617390"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << ": " << log.substr(log.find(secret) > 300 ? log.find(secret) - 300 : 0, 400);
}

TEST(NeoEmv, OneAnswerWhenTheCardWaitEnds)
{
    // Card taken out during the chip read.
    {
        opened        l;
        sim::neo_card card = sim::neo_card_of("contact");
        card.start_code    = "5025";
        l.reader->set_card(card);
        size_t from = l.reader->requests().size();
        txn    t;
        answer a = start(l, t, 1, 1000, 0x2);
        EXPECT_EQ(a.result, QX_RESULT_CARDREMOVED);
        EXPECT_EQ(val(a, "error"), "Card removed early");
        EXPECT_EQ(val(a, "icc"), "<none>");
        EXPECT_EQ(sent(l, 0x0501, from).size(), 1u);
        EXPECT_EQ(t.copy().size(), 1u);
    }
    // The host cancels while the reader waits for a card.
    {
        recorder c; // outlives the handle: its answer may come at close
        opened   l;
        l.reader->always(0x6010, {0, "", true});
        size_t from = l.reader->requests().size();
        txn    t;
        ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 1000, false, 0x2, 0, recorder::cb, txn::on_status, nullptr,
                                       t.thunk()),
                  QX_RESULT_SUCCESS);
        ASSERT_TRUE(l.reader->wait_requests(from + 2));
        EXPECT_EQ(QX_cancel(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
        ASSERT_TRUE(t.wait(1, 20000));
        stub::on_loop([] {});
        auto got = t.copy();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].result, QX_RESULT_SUCCESS);
        EXPECT_GE(sent(l, 0x0501, from).size(), 1u);
        EXPECT_FALSE(txn_open(l));
    }
    // The reader goes away while it waits for a card.
    {
        opened l;
        l.reader->always(0x6010, {0, "", true});
        size_t from = l.reader->requests().size();
        txn    t;
        ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 1000, false, 0x2, 0, recorder::cb, txn::on_status, nullptr,
                                       t.thunk()),
                  QX_RESULT_SUCCESS);
        ASSERT_TRUE(l.reader->wait_requests(from + 2));
        l.reader->unplug();
        ASSERT_TRUE(t.wait(1, 20000));
        stub::on_loop([] {});
        auto got = t.copy();
        ASSERT_EQ(got.size(), 1u);
        // A lost device is a disconnect, however the HID link notices it.
        EXPECT_EQ(got[0].result, QX_RESULT_DEVICE_DISCONNECTED);
        EXPECT_EQ(val(got[0], "error"), "Device unexpectedly disconnected");
    }
}

TEST(NeoEmv, ReaderMessagesDuringTheStart)
{
    opened l;
    l.reader->set_card(sim::neo_card_of("contact-offline"));
    l.reader->hold_for(0x6010, 300);
    size_t from = l.reader->requests().size();
    txn    t;
    ASSERT_EQ(
        QX_dev_payment_start(l.dev, 1, 1000, false, 0x2, 0, recorder::cb, txn::on_status, nullptr, t.thunk()),
        QX_RESULT_SUCCESS);
    ASSERT_TRUE(l.reader->wait_requests(from + 2));
    // Coded lines: "PLEASE ENTER PIN", then "REMOVE CARD".
    l.reader->send_frame(0x61, 0x01, wire::display_data(0x03, "EN", {std::string("\x80\x09", 2)}));
    l.reader->send_frame(0x61, 0x01, wire::display_data(0x03, "EN", {std::string("\x80\x27", 2)}));
    answer a = lane::wait(t);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto s = t.statuses();
    EXPECT_NE(std::find(s.begin(), s.end(), 1), s.end());
    EXPECT_NE(std::find(s.begin(), s.end(), 2), s.end());
}

// The reader answers the start, the continue and the complete with the same
// command byte. A transaction given up at its continue or its complete
// (the step timed out) can have its answer come in late, while the next
// transaction waits for its own continue: that answer never decides the
// next transaction, whether it carries the amount, counter and
// unpredictable number that tie it or only its result code.
TEST(NeoEmv, LateAnswerOfATransactionGivenUp)
{
    struct row {
        const char *name;
        uint16_t    late;     // the step of the first transaction that times out
        bool        txn_tags; // its answers carry 9F02, 9F36, 9F37
        const char *final;    // the result code of its complete
        uint64_t    amount2;  // the next transaction's amount
    };
    const row rows[] = {
        {"final result, other amount", 0x6012, true, "0000", 1200},
        {"final result, same amount", 0x6012, true, "0000", 1000},
        {"final result, result code only", 0x6012, false, "0002", 1000},
        {"first cryptogram, other amount", 0x6011, true, "0000", 1200},
        {"first cryptogram, same amount", 0x6011, true, "0000", 1000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        recorder      c; // outlives the handle: its answer may come at close
        opened        l;
        testclock     tc;
        sim::neo_card card = sim::neo_card_of("contact-online");
        card.txn_tags      = r.txn_tags;
        card.complete_code = r.final;
        l.reader->set_card(card);

        // The first transaction: its step's answer is held past the step's
        // 4 s, the step times out and the reader's transaction is reset.
        txn    t1;
        size_t from = l.reader->requests().size();
        if (r.late == 0x6012) {
            txn tb;
            ASSERT_EQ(begin(l, tb, 1, 1000, 0x2).result, QX_RESULT_SUCCESS);
            from = l.reader->requests().size();
            l.reader->hold_for(0x6012, 5000);
            ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, txn::on_status, t1.thunk()),
                      QX_RESULT_SUCCESS);
        } else {
            l.reader->hold_for(0x6011, 5000);
            ASSERT_EQ(QX_dev_payment_begin(l.dev, 1, 1000, 0x2, recorder::cb, txn::on_status, nullptr, t1.thunk()),
                      QX_RESULT_SUCCESS);
        }
        ASSERT_TRUE(l.reader->wait_requests(from + (r.late == 0x6012 ? 1 : 3)));
        M_event_testclock_advance(4000);
        answer a1 = lane::wait(t1);
        ASSERT_EQ(a1.result, QX_RESULT_TIMEOUT) << val(a1, "error");
        ASSERT_EQ(sent(l, 0x0501, from).size(), 1u);

        // The next transaction waits for its continue; the late answer of
        // the first comes in then.
        l.reader->script(0x6011, {0, "", true});
        from = l.reader->requests().size();
        txn t2;
        ASSERT_EQ(QX_dev_payment_begin(l.dev, 1, r.amount2, 0x2, recorder::cb, txn::on_status, nullptr, t2.thunk()),
                  QX_RESULT_SUCCESS);
        ASSERT_TRUE(l.reader->wait_requests(from + 3));
        M_event_testclock_advance(1000);
        answer a2 = lane::wait(t2);
        EXPECT_NE(a2.result, QX_RESULT_SUCCESS);
        EXPECT_NE(val(a2, "error").find("another transaction"), std::string::npos) << val(a2, "error");
        EXPECT_EQ(val(a2, "goonline"), "<none>");
        // Nothing of the first transaction's cryptograms.
        EXPECT_EQ(val(a2, "icc").find("8877665544332211"), std::string::npos) << val(a2, "icc");
        EXPECT_EQ(t2.copy().size(), 1u);
    }
}

// A reader that reports only the cryptogram and the result code in its
// continue and complete answers gives nothing to tie them to their
// transaction. After a transaction is given up while the reader may still
// send a step's result, the next such result cannot be told from that one:
// an approval or a go-online is never used (the transaction fails, nothing
// goes online with it), a decline is the card's. One result coming, the
// late one passed over, or the time bound passing ends the wait for it, so
// the transaction after is decided by its own answers again.
TEST(NeoEmv, UntiedResultWhileAnEarlierOneMayStillCome)
{
    enum class gone {
        continue_late,   // continue timed out, its answer comes in the next transaction's continue
        complete_late,   // complete timed out, its answer comes in the next transaction's continue
        complete_late_in_complete, // the same, in the next one's complete: the reader ties only its
                                   // first cryptogram
        continue_silent, // continue timed out, the reader never answers it
        start_cancelled, // the host cancels the card wait, the reader never answers the start
        start_timed_out, // the card wait times out, the reader never answers the start
        reset_late,      // continue timed out, its answer comes before the reset's
        idle_late,       // continue timed out, its answer comes between the transactions
        removal_late,    // continue timed out, its answer comes while the card is taken out
    };
    struct row {
        const char *name;
        gone        how;
        bool        txn_tags;  // the continue and complete answers carry 9F02, 9F36, 9F37
        const char *late_code; // result code of the answer given up on
        uint64_t    pause_ms;  // between the first transaction and the next
        const char *next_code; // the next transaction's own continue result
        QX_result_t result;    // the next transaction's
        const char *error;
        uint32_t    ifaces = 0x2; // the next transaction's interfaces
        // What the reader shows in the first transaction's card wait.
        enum { nothing, prompt, reading, ack, seated } shown = nothing;
    };
    const char *owed = "Failed to continue transaction: result cannot be told from the one still owed to an "
                       "earlier transaction";
    // A start owed: the next start's card read (of the same amount) cannot
    // be told from the one owed.
    const char *owed_start = "Failed to start transaction: result cannot be told from the one still owed to an "
                             "earlier transaction";
    const row   rows[] = {
        {"late go-online", gone::continue_late, false, "0004", 0, "0004", QX_RESULT_DEVICE_ERROR, owed},
        {"late offline approval of a complete", gone::complete_late, false, "0000", 0, "0004",
           QX_RESULT_DEVICE_ERROR, owed},
        {"late approval of a complete, in the next complete", gone::complete_late_in_complete, true, "0002", 0,
           "0004", QX_RESULT_DEVICE_ERROR,
           "Failed to complete transaction: result cannot be told from the one still owed to an earlier "
           "transaction"},
        {"reader honoured the reset", gone::continue_silent, false, "", 0, "0004", QX_RESULT_DEVICE_ERROR, owed},
        // The card inserted while the reader waits for a tap restarts the
        // start: no result of any transaction.
        {"reader honoured the reset, card inserted at a tap start", gone::continue_silent, false, "", 0, "0004",
           QX_RESULT_DEVICE_ERROR, owed, 0x6},
        // A card wait given up owes a result only once the reader showed
        // a card: its prompt alone, or nothing at all, costs nothing.
        {"card wait cancelled, no card", gone::start_cancelled, false, "", 0, "0004", QX_RESULT_SUCCESS, "<none>"},
        {"card wait timed out, no card", gone::start_timed_out, false, "", 0, "0004", QX_RESULT_SUCCESS, "<none>"},
        {"card wait cancelled at the card prompt", gone::start_cancelled, false, "", 0, "0004", QX_RESULT_SUCCESS,
           "<none>", 0x2, row::prompt},
        {"card wait cancelled while the card is read", gone::start_cancelled, false, "", 0, "0004",
           QX_RESULT_DEVICE_ERROR, owed_start, 0x2, row::reading},
        {"card wait timed out while the card is read", gone::start_timed_out, false, "", 0, "0004",
           QX_RESULT_DEVICE_ERROR, owed_start, 0x2, row::reading},
        {"card wait cancelled after the reader's ACK", gone::start_cancelled, false, "", 0, "0004",
           QX_RESULT_DEVICE_ERROR, owed_start, 0x2, row::ack},
        {"card wait cancelled with a card seated", gone::start_cancelled, false, "", 0, "0004",
           QX_RESULT_DEVICE_ERROR, owed_start, 0x2, row::seated},
        {"a decline is the card's", gone::continue_silent, false, "", 0, "0001", QX_RESULT_CARDDECLINE,
           "Declined offline by card"},
        {"late answer before the reset's", gone::reset_late, false, "0004", 0, "0004", QX_RESULT_SUCCESS, "<none>"},
        {"late answer between the transactions", gone::idle_late, false, "0004", 0, "0004", QX_RESULT_SUCCESS,
           "<none>"},
        {"late answer while the card is taken out", gone::removal_late, false, "0004", 0, "0004", QX_RESULT_SUCCESS,
           "<none>"},
        {"just inside the time bound", gone::continue_silent, false, "", NEO_OWED_RESULT_MS - 1000, "0004",
           QX_RESULT_DEVICE_ERROR, owed},
        {"time bound passed", gone::continue_silent, false, "", NEO_OWED_RESULT_MS, "0004", QX_RESULT_SUCCESS,
           "<none>"},
        {"reader reporting its tags", gone::continue_silent, true, "", 0, "0004", QX_RESULT_SUCCESS, "<none>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        recorder      c; // outlives the handle: its answer may come at close
        opened        l;
        testclock     tc;
        sim::neo_card card = sim::neo_card_of("contact-online");
        card.txn_tags      = r.txn_tags;
        card.complete_tags = r.how != gone::complete_late_in_complete;
        bool at_complete   = r.how == gone::complete_late || r.how == gone::complete_late_in_complete;
        if (at_complete)
            card.complete_code = r.late_code;
        else if (*r.late_code != '\0')
            card.continue_code = r.late_code;
        l.reader->set_card(card);

        // The first transaction is given up at its step.
        txn    t1;
        size_t from = l.reader->requests().size();
        if (r.how == gone::start_cancelled || r.how == gone::start_timed_out) {
            l.reader->script(0x6010, {0, "", true});
            if (r.shown == row::seated)
                l.reader->set_card_seated({0x02, 0x00});
            ASSERT_EQ(QX_dev_payment_begin(l.dev, 1, 1000, 0x2, recorder::cb, txn::on_status, nullptr, t1.thunk()),
                      QX_RESULT_SUCCESS);
            ASSERT_TRUE(l.reader->wait_requests(from + 2));
            // What the reader shows, handled before the wait is given up.
            const size_t logged = l.log().size();
            const char  *seen   = nullptr;
            if (r.shown == row::prompt || r.shown == row::reading) {
                // "INSERT/SWIPE CARD" or "PROCESSING...".
                const char code = r.shown == row::prompt ? '\x0B' : '\x1A';
                l.reader->send_frame(0x61, 0x01, wire::display_data(0x03, "EN", {std::string{'\x80', code}}));
                seen = "Message to host";
            } else if (r.shown == row::ack) {
                l.reader->send_frame(0x60, 0x63, "");
                seen = "Received ACK";
            }
            for (int i = 0; seen != nullptr && i < 2000 && l.log().find(seen, logged) == std::string::npos; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (seen != nullptr) {
                ASSERT_NE(l.log().find(seen, logged), std::string::npos);
            }
            if (r.how == gone::start_cancelled) {
                ASSERT_EQ(QX_cancel(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
            } else {
                M_event_testclock_advance(150000);
            }
            ASSERT_TRUE(t1.wait(1, 20000));
        } else {
            if (at_complete) {
                txn tb;
                ASSERT_EQ(begin(l, tb, 1, 1000, 0x2).result, QX_RESULT_SUCCESS);
                from = l.reader->requests().size();
                l.reader->hold_for(0x6012, 5000);
                ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, txn::on_status, t1.thunk()),
                          QX_RESULT_SUCCESS);
            } else {
                if (r.how == gone::continue_silent)
                    l.reader->script(0x6011, {0, "", true});
                else
                    l.reader->hold_for(0x6011, 5000);
                ASSERT_EQ(
                    QX_dev_payment_begin(l.dev, 1, 1000, 0x2, recorder::cb, txn::on_status, nullptr, t1.thunk()),
                    QX_RESULT_SUCCESS);
            }
            ASSERT_TRUE(l.reader->wait_requests(from + (at_complete ? 1 : 3)));
            if (r.how == gone::reset_late)
                l.reader->hold_for(0x0501, 3000);
            M_event_testclock_advance(4000);
            if (r.how == gone::reset_late) {
                ASSERT_TRUE(l.reader->wait_requests(from + 4));
                M_event_testclock_advance(1000); // the step's answer
                M_event_testclock_advance(2000); // the reset's
            }
            answer a1 = lane::wait(t1);
            ASSERT_EQ(a1.result, QX_RESULT_TIMEOUT) << val(a1, "error");
            if (r.how == gone::idle_late) {
                // The answer reaches the handle while no operation runs.
                const std::string cryptogram = wire::unhex("8877665544332211");
                const size_t      out        = l.reader->written().size();
                auto late_out = [&] { return l.reader->written().find(cryptogram, out) != std::string::npos; };
                M_event_testclock_advance(1000);
                for (int i = 0; i < 2000 && (!late_out() || l.reader->in_flight()); i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ASSERT_TRUE(late_out());
                stub::on_loop([] {});
            }
            if (r.how == gone::removal_late) {
                // Polled until taken out, a second and more after the
                // step's answer was due.
                std::vector<uint8_t> seated(10, 0x02);
                seated.push_back(0x00);
                l.reader->set_card_seated(seated);
                // The clock stands once the answer is due until the reader
                // has written it.
                const std::string cryptogram = wire::unhex("8877665544332211");
                const size_t      out        = l.reader->written().size();
                auto late_out = [&] { return l.reader->written().find(cryptogram, out) != std::string::npos; };
                uint64_t moved = 0;
                recorder rc;
                ASSERT_EQ(QX_dev_remove_card(l.dev, recorder::cb, &rc), QX_RESULT_SUCCESS);
                for (int i = 0; rc.copy().empty() && i < 200000; i++) {
                    bool waiting = false;
                    stub::on_loop(
                        [&] { waiting = l.dev->delay_timer != nullptr && M_event_timer_get_status(l.dev->delay_timer); });
                    if (waiting && (moved < 1000 || late_out())) {
                        M_event_testclock_advance(NEO_REMOVE_POLL_MS);
                        moved += NEO_REMOVE_POLL_MS;
                    } else {
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                }
                ASSERT_EQ(lane::wait(rc).result, QX_RESULT_SUCCESS);
                ASSERT_TRUE(late_out());
                EXPECT_NE(l.log().find("Remove card: result of an earlier transaction passed over"), std::string::npos);
            }
        }
        ASSERT_EQ(sent(l, 0x0501, from).size(), 1u);
        if (r.pause_ms != 0)
            M_event_testclock_advance(r.pause_ms);

        // The next transaction, for the same amount: the late answer, when
        // there is one, comes while it waits for its continue (or its
        // complete).
        card.continue_code = r.next_code;
        card.complete_code = "0002";
        l.reader->set_card(card);
        from     = l.reader->requests().size();
        bool late = r.how == gone::continue_late || r.how == gone::complete_late;
        txn  t2;
        if (r.how == gone::complete_late_in_complete) {
            txn    tb;
            answer b2 = begin(l, tb, 1, 1000, 0x2);
            ASSERT_EQ(b2.result, QX_RESULT_SUCCESS) << val(b2, "error");
            ASSERT_EQ(val(b2, "goonline"), "yes");
            from = l.reader->requests().size();
            l.reader->script(0x6012, {0, "", true});
            ASSERT_EQ(QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, txn::on_status, t2.thunk()),
                      QX_RESULT_SUCCESS);
            ASSERT_TRUE(l.reader->wait_requests(from + 1));
            M_event_testclock_advance(1000);
            answer a2 = lane::wait(t2);
            EXPECT_EQ(a2.result, r.result) << val(a2, "error");
            EXPECT_EQ(val(a2, "error"), r.error);
            EXPECT_EQ(val(a2, "icc").find("9F270140"), std::string::npos) << val(a2, "icc");
        } else {
            if (late)
                l.reader->script(0x6011, {0, "", true});
            ASSERT_EQ(
                QX_dev_payment_begin(l.dev, 1, 1000, r.ifaces, recorder::cb, txn::on_status, nullptr, t2.thunk()),
                QX_RESULT_SUCCESS);
            if (late) {
                ASSERT_TRUE(l.reader->wait_requests(from + 3));
                M_event_testclock_advance(1000);
            }
            answer a2 = lane::wait(t2);
            EXPECT_EQ(a2.result, r.result) << val(a2, "error");
            EXPECT_EQ(val(a2, "error"), r.error);
            EXPECT_EQ(val(a2, "goonline"), r.result == QX_RESULT_SUCCESS ? "yes" : "<none>");
            if (r.result == QX_RESULT_DEVICE_ERROR) {
                // Nothing of the answer is handed on.
                EXPECT_EQ(val(a2, "icc").find("8877665544332211"), std::string::npos) << val(a2, "icc");
                EXPECT_EQ(t2.copy().size(), 1u);
            } else if (r.result == QX_RESULT_SUCCESS) {
                EXPECT_EQ(complete(l, "8A023030").result, QX_RESULT_SUCCESS);
            }
        }

        // The one after is decided by its own answers.
        card.continue_code = "0004";
        l.reader->set_card(card);
        txn    t3;
        answer a3 = begin(l, t3, 1, 1000, 0x2);
        ASSERT_EQ(a3.result, QX_RESULT_SUCCESS) << val(a3, "error");
        EXPECT_EQ(val(a3, "goonline"), "yes");
        answer c3 = complete(l, "8A023030");
        EXPECT_EQ(c3.result, QX_RESULT_SUCCESS) << val(c3, "error");
        EXPECT_NE(val(c3, "icc").find("9F2701"), std::string::npos) << val(c3, "icc");
    }
}

// A swipe's answer carries nothing of its transaction. A card wait
// cancelled while the reader only prompted for a card leaves nothing owed:
// the next sale's swipe is read as usual. Once the reader showed a card
// being read, the swipe cannot be told from that card's late answer.
TEST(NeoEmv, SwipeAfterACardWaitCancelled)
{
    struct row {
        const char *name;
        const char *shown; // a display line in the cancelled wait ("": none)
        QX_result_t result;
        const char *error;
    };
    const row rows[] = {
        {"nothing shown", "", QX_RESULT_SUCCESS, "<none>"},
        {"card prompt", "\x80\x57", QX_RESULT_SUCCESS, "<none>"},
        {"card being read", "\x80\x1A", QX_RESULT_DEVICE_ERROR,
         "Failed to start transaction: result cannot be told from the one still owed to an earlier transaction"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        recorder c;
        opened   l;
        l.reader->set_card(sim::neo_card_of("contact"));
        l.reader->script(0x6010, {0, "", true});
        txn    t1;
        size_t from = l.reader->requests().size();
        ASSERT_EQ(QX_dev_payment_begin(l.dev, 1, 1000, 0x2, recorder::cb, txn::on_status, nullptr, t1.thunk()),
                  QX_RESULT_SUCCESS);
        ASSERT_TRUE(l.reader->wait_requests(from + 2));
        if (*r.shown != '\0') {
            const size_t logged = l.log().size();
            l.reader->send_frame(0x61, 0x01, wire::display_data(0x03, "EN", {r.shown}));
            for (int i = 0; i < 2000 && l.log().find("Message to host", logged) == std::string::npos; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(QX_cancel(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
        ASSERT_TRUE(t1.wait(1, 20000));
        ASSERT_EQ(sent(l, 0x0501, from).size(), 1u);

        l.reader->set_card(sim::neo_card_of("swipe"));
        txn    t2;
        answer a2 = begin(l, t2, 1, 1000, 0x1);
        EXPECT_EQ(a2.result, r.result) << val(a2, "error");
        EXPECT_EQ(val(a2, "error"), r.error);
        EXPECT_EQ(val(a2, "trackdata") != "<none>", r.result == QX_RESULT_SUCCESS) << val(a2, "trackdata");
    }
}
