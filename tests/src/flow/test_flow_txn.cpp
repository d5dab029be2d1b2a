// The payment spine against a stub-driver device: state orders, card entry
// edge cases, authorization outcomes and the end-of-payment display.
#include "flow_bench.hpp"

#include <zorvane/enc_dict.h>

#include <quarnix/io/m_event.h>

#include <openssl/crypto.h>

#include <atomic>

using fb::kv;
using fb::sale;
using namespace flow;

namespace {

constexpr uint32_t k_chip_caps  = cap::EMV | cap::MSR | cap::PIN | cap::DISPLAY;
constexpr uint32_t k_swipe_caps = cap::MSR | cap::PIN;

kv sale_request(const std::string &action = "txnrequest")
{
    return {{"u_action", action}, {"action", "sale"}, {"amount", "20.00"}, {"u_id", "T1"}};
}

std::string get(const kv &m, const std::string &k)
{
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
}

bool trail_has(const std::vector<std::string> &t, const std::string &s)
{
    for (const auto &x : t) {
        if (x == s)
            return true;
    }
    return false;
}

std::vector<std::string> starts(const std::vector<std::string> &t)
{
    std::vector<std::string> out;
    for (const auto &x : t) {
        if (x.rfind("payment_start:", 0) == 0)
            out.push_back(x);
    }
    return out;
}

// The flows run on the framework loop's thread, which lives until the
// program exits: its OpenSSL thread state (random generator of the card-data
// keys) is released before the leak check.
class LoopThreadCleanup : public ::testing::Environment {
public:
    void TearDown() override { stub::on_loop([] { OPENSSL_thread_stop(); }); }
};
const auto *k_cleanup = ::testing::AddGlobalTestEnvironment(new LoopThreadCleanup);

// The flows run on the device framework's loop with the real payment-server
// link to the simulated server; the database lives in the test's directory.
class FlowTxn : public flowtest::FlowRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        server_->on("sale", flowtest::answer(flowtest::body({{"code", "AUTH"}, {"verbiage", "APPROVED"}})));
        server_->on("balanceinq", flowtest::answer(flowtest::body({{"code", "AUTH"}, {"verbiage", "APPROVED"}})));
        configure("");
        char err[512] = "";
        ASSERT_TRUE(db_init(err, sizeof(err))) << err;
        ASSERT_TRUE(comm_pellorn_init(err, sizeof(err))) << err;
        zorvane::comm::pellorn_cert_cadir_set(pki_->ca_dir.c_str());
        u_core_set_loop(stub::loop());
        u_core_set_startup(true, 0, nullptr);
        bins_ = std::make_unique<fb::global_bins>();
    }

    void TearDown() override
    {
        bins_.reset();
        stub::on_loop([] { comm_pellorn_disconnect(); });
        u_core_set_startup(false, 0, nullptr);
        db_deinit();
        u_settings_destroy();
        zorvane::comm::pellorn_cert_cadir_set(nullptr);
        zorvane::comm::pellorn_port_set(0);
        FlowRoad::TearDown();
    }

    // Settings with extra INI text (payment-server section first).
    void configure(const std::string &extra) { settings(extra); }

    std::unique_ptr<fb::global_bins> bins_;
};

// A chip card read with continuation, and a swiped debit card, in the state
// orders of a whole sale.
TEST_F(FlowTxn, StateOrdersOfChipAndSwipedDebitSales)
{
    struct row {
        const char           *what;
        uint32_t              caps;
        uint32_t              classes;
        kv                    read;
        std::vector<uint64_t> order;
    };
    const row rows[] = {
        {"chip", k_chip_caps, cls::CREDIT | cls::DEBIT, {{"icc", fb::visa_icc()}, {"needcontinue", "true"}},
         {1, 3, 4, 5, 8, 10, 15, 23, 24, 25, 26, 27, 28, 29, 30, 31, 33}},
        {"swiped debit", k_swipe_caps, cls::DEBIT, {{"trackdata", fb::k_visa_track}},
         {1, 3, 4, 5, 8, 10, 13, 16, 17, 18, 19, 20, 21, 22, 12, 23, 24, 25, 26, 27, 28, 29, 30, 31, 33}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        flowstub::reset();
        fb::bench::merchant m;
        m.cardclasses = r.classes;
        sale s(sale_request(), r.caps, m);
        s.b.device_reply(13, QX_RESULT_SUCCESS, r.read);
        s.b.device_reply(15, QX_RESULT_SUCCESS, {{"icc", fb::visa_icc()}, {"goonline", "true"}});
        ASSERT_TRUE(s.b.run(u_create_state_machine_txn()));
        EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_DONE);
        EXPECT_EQ(s.b.states(), r.order);
        kv resp = s.b.response();
        EXPECT_EQ(get(resp, "u_errorcode"), "SUCCESS");
        EXPECT_EQ(s.b.txn()->u_code, 2);
    }
}

// A device whose continuation reports only what it added (the cryptogram,
// the verification results, the CVM): the card's chip data keeps the track 2
// equivalent data and the application of the card's read. The sale request
// carries them all, and the answer names the account masked with the
// continuation's receipt fields.
TEST_F(FlowTxn, ContinuationChipDataJoinsTheCards)
{
    sale s(sale_request(), k_chip_caps);
    const std::string t2 = fb::tlv("57", fb::k_visa_pan + "D30122010000000000000F");
    s.b.device_reply(13, QX_RESULT_SUCCESS, {{"icc", fb::tlv("4F", "A0000000031010") + t2}, {"needcontinue", "true"}});
    s.b.device_reply(15, QX_RESULT_SUCCESS,
                     {{"icc", fb::tlv("9F26", "0123456789ABCDEF") + fb::tlv("9F27", "80") + fb::tlv("95", "0000008000") +
                                  fb::tlv("9B", "E800") + fb::tlv("9F34", "420300")},
                      {"goonline", "true"}});
    ASSERT_TRUE(s.b.run(u_create_state_machine_txn()));
    kv resp = s.b.response();
    EXPECT_EQ(get(resp, "u_errorcode"), "SUCCESS");
    EXPECT_EQ(get(resp, "account"), "XXXXXXXXXXXX0119");
    EXPECT_EQ(get(resp, "rcpt_emv_tvr"), "0000008000");
    EXPECT_EQ(get(resp, "rcpt_emv_tsi"), "E800");
    EXPECT_EQ(get(resp, "rcpt_emv_ac"), "0123456789ABCDEF");
    EXPECT_EQ(get(resp, "rcpt_emv_cvm"), "pin");
    size_t sales = 0;
    for (const auto &b : requests()) {
        if (b.find("action=sale") == std::string::npos)
            continue;
        sales++;
        EXPECT_NE(b.find(t2), std::string::npos) << "the track 2 equivalent data left the sale";
        EXPECT_NE(b.find("9F26080123456789ABCDEF"), std::string::npos);
    }
    EXPECT_EQ(sales, 1u);
}

// The card's removal fails after the sale: an approval stands and names the
// failure (u_removal_error); a decline names none, nor does a cancel.
TEST_F(FlowTxn, RemovalFailureAfterTheSale)
{
    struct row {
        const char *what;
        bool        approved;
        QX_result_t removal;
        const char *error;  // the removal's "error"
        const char *named;  // u_removal_error ("" none)
    } rows[] = {
        {"approved, the line lost", true, QX_RESULT_GENERICFAIL, "Remote Disconnect", "Remote Disconnect"},
        {"approved, no error text", true, QX_RESULT_TIMEOUT, "", "TIMEOUT"},
        {"approved, the card taken", true, QX_RESULT_SUCCESS, "", ""},
        {"approved, cancelled", true, QX_RESULT_CANCEL, "", ""},
        // A family without a removal operation (its slot is empty).
        {"approved, no removal operation", true, QX_RESULT_FUNCNOTSUPPORTED, "Operation start failure", ""},
        {"approved, the removal refused", true, QX_RESULT_DEVICE_ERROR, "Operation start failure",
         "Operation start failure"},
        {"declined, the line lost", false, QX_RESULT_GENERICFAIL, "Remote Disconnect", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        server_->on("sale", flowtest::answer(flowtest::body(
                                r.approved ? kv{{"code", "AUTH"}, {"verbiage", "APPROVED"}}
                                           : kv{{"code", "DENY"}, {"verbiage", "DECLINED"}, {"phard_code", "DECLINE"}})));
        sale s(sale_request(), k_chip_caps);
        s.b.device_reply(13, QX_RESULT_SUCCESS, {{"icc", fb::visa_icc()}, {"needcontinue", "true"}});
        s.b.device_reply(15, QX_RESULT_SUCCESS, {{"icc", fb::visa_icc()}, {"goonline", "true"}});
        s.b.device_reply(42, r.removal, *r.error != '\0' ? kv{{"error", r.error}} : kv{});
        ASSERT_TRUE(s.b.run(u_create_state_machine_txn()));
        kv resp = s.b.response();
        EXPECT_EQ(get(resp, "code"), r.approved ? "AUTH" : "DENY");
        EXPECT_EQ(get(resp, "u_removal_error"), r.named);
    }
}

// txnstart parks in state 17 answering "Transaction started" with the
// device reap time 900 s ahead; resumed as txnfinish it goes on to the end.
TEST_F(FlowTxn, TwoPhaseStartThenFinish)
{
    sale s(sale_request("txnstart"), k_chip_caps);
    s.b.device_reply(13, QX_RESULT_SUCCESS, {{"icc", fb::visa_icc()}, {"needcontinue", "true"}});
    s.b.device_reply(15, QX_RESULT_SUCCESS, {{"icc", fb::visa_icc()}, {"goonline", "true"}});
    ASSERT_FALSE(s.b.run(u_create_state_machine_txn(), 20000));
    ASSERT_TRUE(s.b.wait_parked());
    EXPECT_EQ(s.b.states(), (std::vector<uint64_t>{1, 3, 4, 5, 8, 10, 15, 29, 30, 16, 17}));
    kv resp = s.b.response();
    EXPECT_EQ(get(resp, "u_errorcode"), "SUCCESS");
    EXPECT_EQ(get(resp, "verbiage"), "Transaction started");
    EXPECT_EQ(s.b.txn()->twophase, 2);
    uint64_t reap = 0;
    stub::on_loop([&] { reap = u_devices_get_reap_time(s.b.txn()); });
    EXPECT_GE(reap, u_txn_now_ms() + 899000);

    stub::on_loop([&] {
        s.b.txn()->action   = u_act::TXNFINISH;
        s.b.txn()->twophase = 4;
    });
    ASSERT_TRUE(s.b.resume());
    // A confirmed amount goes on to the wait message (23).
    const std::vector<uint64_t> tail{17, 18, 19, 20, 21, 23, 24, 25, 26, 27, 28, 29, 30, 31, 33};
    auto                        all = s.b.states();
    ASSERT_GE(all.size(), tail.size());
    EXPECT_EQ(std::vector<uint64_t>(all.end() - static_cast<long>(tail.size()), all.end()), tail);
    EXPECT_EQ(get(s.b.response(), "u_errorcode"), "SUCCESS");
}

// Card entry outcomes that end or repeat the presentation.
TEST_F(FlowTxn, CardEntryEdgeCases)
{
    struct row {
        const char                           *what;
        uint32_t                              caps;
        std::vector<std::pair<QX_result_t, kv>> reads;
        std::string                           errorcode;
        std::string                           verbiage;
        int                                   starts;
    };
    const row rows[] = {
        {"two empty entries", k_swipe_caps, {{QX_RESULT_SUCCESS, {}}, {QX_RESULT_SUCCESS, {}}}, "DEVICE_ERROR",
         "Could not capture card data", 2},
        {"three bad reads on a swipe-only device",
         k_swipe_caps,
         {{QX_RESULT_BADREAD, {}}, {QX_RESULT_BADREAD, {}}, {QX_RESULT_BADREAD, {}}},
         "BAD_READ",
         "Max card entry attempts reached",
         3},
        {"device not loaded twice",
         k_swipe_caps,
         {{QX_RESULT_DEVICENOTLOADED, {}}, {QX_RESULT_DEVICENOTLOADED, {}}},
         "DEVICE_NOT_LOADED",
         "Device not loaded",
         2},
        {"card removed", k_chip_caps, {{QX_RESULT_CARDREMOVED, {}}}, "EMV_CARD_REMOVED", "Card removed", 1},
        {"timeout", k_swipe_caps, {{QX_RESULT_TIMEOUT, {}}}, "TIMEOUT", "Timeout waiting for card presentation", 1},
        {"cancel", k_swipe_caps, {{QX_RESULT_CANCEL, {}}}, "CANCELED", "Canceled", 1},
        {"other failure", k_swipe_caps, {{QX_RESULT_DEVICE_ERROR, {{"error", "jammed"}}}}, "DEVICE_ERROR",
         "Failure - Payment: (jammed) jammed", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        flowstub::reset();
        sale s(sale_request(), r.caps);
        for (const auto &rd : r.reads)
            s.b.device_reply(13, rd.first, rd.second);
        ASSERT_TRUE(s.b.run(u_create_state_machine_txn()));
        kv resp = s.b.response();
        EXPECT_EQ(get(resp, "u_errorcode"), r.errorcode);
        EXPECT_EQ(get(resp, "verbiage"), r.verbiage);
        EXPECT_EQ(static_cast<int>(starts(s.b.trail()).size()), r.starts);
        EXPECT_TRUE(requests().empty());
    }
}

// Offered interfaces and the card wait passed to the device.
TEST_F(FlowTxn, OfferedInterfacesAndCardWait)
{
    struct row {
        const char *what;
        const char *ini;
        uint32_t    caps;
        uint32_t    contact;
        std::string start;
        bool        msr_disabled = false;
    };
    const row rows[] = {
        {"wait empty, swipe only", "", k_swipe_caps, 0, "payment_start:1,2000,0,1,-1"},
        {"wait 30 s, chip and swipe", "[zorvane]\ncardwait=30\n", k_chip_caps, QZ_CARDTYPE_VISA,
         "payment_start:1,2000,0,3,30000"},
        {"wait beyond 64 bits", "[zorvane]\ncardwait=9223372036854775\n", k_chip_caps, QZ_CARDTYPE_VISA,
         "payment_start:1,2000,0,3,9223372036854775807"},
        {"swipe turned off by the card parameters", "", k_chip_caps, QZ_CARDTYPE_VISA,
         "payment_start:1,2000,0,2,-1", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        flowstub::reset();
        configure(r.ini);
        fb::bench::merchant m;
        m.emv_contact  = r.contact;
        m.msr_disabled = r.msr_disabled;
        sale s(sale_request(), r.caps, m);
        s.b.device_reply(13, QX_RESULT_CANCEL);
        ASSERT_TRUE(s.b.run(u_create_state_machine_txn()));
        auto st = starts(s.b.trail());
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0], r.start);
    }
    EXPECT_EQ(cardwait_ms(nullptr), -1);
    EXPECT_EQ(cardwait_ms("99999999999999999999"), INT64_MAX);
}

// A chip card swiped before any chip attempt is asked for by insertion; the
// Interac fallback rules.
TEST_F(FlowTxn, ChipCardSwipedAndInteracFallback)
{
    {
        sale s(sale_request(), k_chip_caps);
        s.b.device_reply(13, QX_RESULT_SUCCESS, {{"trackdata", fb::k_visa_chiptrack}});
        s.b.device_reply(13, QX_RESULT_CANCEL);
        ASSERT_TRUE(s.b.run(u_create_state_machine_txn()));
        auto st = starts(s.b.trail());
        ASSERT_EQ(st.size(), 2u);
        EXPECT_EQ(st[1], "payment_start:1,2000,0,2,-1");
        EXPECT_EQ(s.b.txn()->reject_reason, rej::CHIP_CARD_SWIPED);
        EXPECT_STREQ(u_cardreject_reason_to_str(s.b.txn()->reject_reason), "CHIP_CARD_SWIPED");
    }
    const std::string interac = "%B5892970000000001^DOE/JOHN^3012201000000000000?;5892970000000001=30122010000000000000?";
    struct row {
        const char *fallback;
        std::string errorcode;
    };
    for (const row &r : {row{"chipmalfunction", ""}, row{"noaidmatch", "FALLBACK_NOTALLOWED"}}) {
        SCOPED_TRACE(r.fallback);
        flowstub::reset();
        fb::bench::merchant m;
        m.emv_contact = QZ_CARDTYPE_VISA | QZ_CARDTYPE_INTERAC;
        m.cardclasses = cls::CREDIT | cls::DEBIT | cls::INTERAC;
        sale s(sale_request(), k_chip_caps, m);
        s.b.device_reply(13, QX_RESULT_SUCCESS, {{"trackdata", interac}, {"emv_fallback", r.fallback}});
        ASSERT_TRUE(s.b.run(u_create_state_machine_txn()));
        EXPECT_EQ(static_cast<uint32_t>(s.b.txn()->cardtype), static_cast<uint32_t>(QZ_CARDTYPE_INTERAC));
        kv resp = s.b.response();
        if (r.errorcode.empty()) {
            EXPECT_EQ(get(resp, "u_errorcode"), "SUCCESS");
        } else {
            EXPECT_EQ(get(resp, "u_errorcode"), r.errorcode);
            EXPECT_EQ(get(resp, "verbiage"), "Fallback to magstripe is not allowed for this card type");
        }
    }
}

// Whatever the payment server does short of answering, the sale ends once
// with u_code 3: never as a decline.
TEST_F(FlowTxn, UnansweredAuthorizationIsNeverADecline)
{
    M_event_testclock_enable();
    struct row {
        const char                  *what;
        sim::pay_server::reply       reply;
        bool                         refuse;
        std::string                  errorcode;
        int                          u_code;
    };
    sim::pay_server::reply closed;
    closed.close = true;
    sim::pay_server::reply junk;
    junk.before = std::string("\x7f\x00\xffjunk", 7);
    junk.silent = false;
    const row rows[] = {
        {"closed after reading the request", closed, false, "PELLORN_CONNFAIL", 3},
        {"silent to the time-out", flowtest::silent(), false, "PELLORN_TIMEOUT", 3},
        {"junk bytes on the wire", junk, false, "PELLORN_CONNFAIL", 3},
        {"an answer that is no key/value text", flowtest::answer("garbage"), false, "PELLORN_DATA_MISMATCH", 3},
        {"a real decline",
         flowtest::answer(flowtest::body({{"code", "DENY"}, {"verbiage", "DECLINED"}, {"phard_code", "DECLINE"}})),
         false, "PELLORN_PROC_ERROR", 1},
        {"server refused", {}, true, "PELLORN_CONNFAIL", 3},
    };
    for (const char *entry : {"chip", "swipe"}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(entry) + " " + r.what);
            flowstub::reset();
            stub::on_loop([] { comm_pellorn_disconnect(); });
            server_->refuse(r.refuse);
            server_->on("sale", r.reply);
            const bool chip = std::string(entry) == "chip";
            sale       s(sale_request(), chip ? k_chip_caps : k_swipe_caps);
            if (chip)
                s.b.device_reply(13, QX_RESULT_SUCCESS, {{"icc", fb::visa_icc()}});
            else
                s.b.device_reply(13, QX_RESULT_SUCCESS, {{"trackdata", fb::k_visa_track}});
            // Time goes on only where the outcome needs it (a silent server,
            // a refused connection's retries), and only once the sale's
            // request is out: moving it during a slow TLS set-up would time
            // the connection out and hide the row's own outcome.
            const bool        tick   = r.refuse || r.errorcode == "PELLORN_TIMEOUT";
            const size_t      before = requests().size();
            std::atomic<bool> stop{false};
            std::thread       clock([&] {
                while (tick && !stop) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    if (r.refuse || requests().size() > before)
                        M_event_testclock_advance(1000);
                }
            });
            const bool ended = s.b.run(u_create_state_machine_txn(), 60000);
            stop = true;
            clock.join();
            ASSERT_TRUE(ended);
            EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_DONE);
            // The result number stands; the response gets its name when it
            // is written.
            EXPECT_STREQ(u_errcode_from_enum(s.b.txn()->result), r.errorcode.c_str());
            EXPECT_EQ(s.b.txn()->u_code, r.u_code);
            server_->refuse(false);
        }
    }
}

// The end-of-payment display: approval screen or result text with its
// pause, then card removal; new keys kept for the device on both paths.
TEST_F(FlowTxn, TransactionDoneDisplay)
{
    M_event_testclock_enable();
    struct row {
        const char *what;
        int         u_code;
        const char *action;
        uint32_t    cardtype;
        uint32_t    caps;
        const char *shown;
        uint64_t    pause_ms;
    };
    const row rows[] = {
        {"approved visa", 2, "sale", QZ_CARDTYPE_VISA, k_chip_caps, "display_approval:1", 0},
        {"approved interac", 2, "sale", QZ_CARDTYPE_INTERAC, k_chip_caps, "display_approval:512", 0},
        {"approved gift", 2, "sale", QZ_CARDTYPE_GIFT, k_chip_caps, "display_approval:1024", 0},
        {"approved ebt", 2, "sale", QZ_CARDTYPE_EBT, k_chip_caps, "display_approval:2048", 0},
        {"declined", 1, "sale", QZ_CARDTYPE_VISA, k_chip_caps, "display_string:DECLINED", 2000},
        {"not completed", 3, "sale", QZ_CARDTYPE_VISA, k_chip_caps, "display_string:TRANSACTION NOT COMPLETED", 2000},
        {"balance", 2, "balanceinq", QZ_CARDTYPE_VISA, k_chip_caps, "display_string:$0.00", 6000},
        {"no display", 1, "sale", QZ_CARDTYPE_VISA, cap::EMV | cap::MSR, "", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        flowstub::reset();
        ms_keystore_remove("SN1:sim");
        kv req     = sale_request();
        req["action"] = r.action;
        sale s(req, r.caps);
        stub::on_loop([&] {
            s.b.txn()->u_code      = r.u_code;
            s.b.txn()->cardtype    = static_cast<int32_t>(r.cardtype);
            s.b.txn()->entry_flags = ent::CHIP;
            s.b.txn()->pending_tpk = M_strdup("TPK1");
            s.b.txn()->pending_tak = M_strdup("TAK1");
        });
        const uint64_t t0 = M_event_testclock_now_ms();
        std::thread    clock([&] {
            // Step the test clock while the machine pauses.
            for (int i = 0; i < 200 && !s.b.wait_stopped(5); i++)
                M_event_testclock_advance(500);
        });
        ASSERT_TRUE(s.b.run(u_create_state_machine_txndone()));
        clock.join();
        auto t = s.b.trail();
        if (*r.shown != '\0') {
            EXPECT_TRUE(trail_has(t, r.shown)) << testing::PrintToString(t);
        }
        for (const auto &x : t) {
            if (std::string(r.shown).rfind("display_approval", 0) == 0) {
                EXPECT_NE(x.rfind("display_string", 0), 0u) << x;
            }
        }
        const uint64_t waited = M_event_testclock_now_ms() - t0;
        EXPECT_GE(waited, r.pause_ms);
        if (r.pause_ms == 2000) {
            EXPECT_LT(waited, 6000u);
        }
        char *tpk = nullptr;
        char *tak = nullptr;
        ms_keystore_get_keys("SN1:sim", &tpk, &tak);
        EXPECT_STREQ(tpk, "TPK1");
        EXPECT_STREQ(tak, "TAK1");
        M_free(tpk);
        M_free(tak);
    }
    EXPECT_EQ(approval_code(QZ_CARDTYPE_DINERS), 8u);
    EXPECT_EQ(approval_code(QZ_CARDTYPE_OTHER), 0u);
}

} // namespace

namespace {

// A machine whose state 1 carries the cleanup machine and whose state 2
// fails, so that the cleanup runs on the way out.
M_state_machine_t *failing_after(M_state_machine_cleanup_t *cleanup)
{
    M_state_machine_t *m = u_flow_create(0, "holding the device");
    u_flow_state(
        m, 1, 0, "holds", [](void *, uint64_t *) -> M_state_machine_status_t { return M_STATE_MACHINE_STATUS_NEXT; },
        cleanup);
    u_flow_state(m, 2, 0, "fails",
                 [](void *, uint64_t *) -> M_state_machine_status_t { return M_STATE_MACHINE_STATUS_ERROR_STATE; });
    return m;
}

size_t calls_of(stub::driver &d, size_t slot)
{
    size_t n = 0;
    for (size_t c : d.called_copy())
        n += c == slot ? 1 : 0;
    return n;
}

} // namespace

// "Closing device - step cc" closes the device of a machine stopped early,
// "- step cd" destroys it and drops it from the transaction.
TEST_F(FlowTxn, ClosingDeviceCleanups)
{
    {
        sale s(sale_request(), k_swipe_caps);
        ASSERT_TRUE(s.b.run(failing_after(u_create_cleanup_state_machine_device_close())));
        EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_ERROR_STATE);
        EXPECT_EQ(calls_of(s.b.drv(), 9), 1u); // the driver's close
        EXPECT_NE(s.b.txn()->dev, nullptr);
    }
    {
        sale      s(sale_request(), k_swipe_caps);
        const int before = life::destroyed().load();
        ASSERT_TRUE(s.b.run(failing_after(u_create_cleanup_state_machine_device_destroy())));
        EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_ERROR_STATE);
        EXPECT_TRUE(life::handle::wait_destroyed(before));
        EXPECT_EQ(s.b.txn()->dev, nullptr);
        s.b.handle_gone();
    }
}

// "Load MAC keys - mini" (its unit: a sale's payment flows nest it; the
// Interac MAC merchant's sale in e2e_test_actions_e2e runs it whole): the
// merchant's Interac MAC flag decides, not its MAC card types; a device
// failure carries the device's error text; its states report DEVICELOAD.
TEST_F(FlowTxn, MiniMacKeyLoad)
{
    struct row {
        const char *what;
        uint32_t    proc_flags;
        uint32_t    mac_cardtypes;
        QX_result_t device;
        bool        loaded;
        int         result;
        std::string verbiage;
    };
    const row rows[] = {
        {"Interac MAC merchant", 0x10, 0, QX_RESULT_SUCCESS, true, 0, ""},
        {"MAC card types without the Interac MAC flag", 0, QZ_CARDTYPE_INTERAC, QX_RESULT_SUCCESS, false, 0, ""},
        {"the device refuses the keys", 0x10, 0, QX_RESULT_DEVICE_ERROR, true, res::DEVICE_NOT_LOADED,
         "Failure - Load Keys: (bad key) bad key"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sale s(sale_request(), k_chip_caps | cap::MAC);
        u_txn_st *t                = s.b.txn();
        t->merchinfo->proc_flags    = r.proc_flags;
        t->merchinfo->mac_cardtypes = r.mac_cardtypes;
        set_str(&t->pending_tpk, "0123456789ABCDEF");
        set_str(&t->pending_tak, "FEDCBA9876543210");
        t->result = 0;
        // The status the machine reports while the device loads the keys
        // (read on the loop, where the flow runs).
        uint64_t waiting = 0;
        s.b.device(27, {stub::call([&](QX_dev_t *) { waiting = M_state_machine_active_state_ndescr(t->sm, true); }),
                        stub::reply(r.device, {{"error", "bad key"}})});
        M_state_machine_t *m = u_create_state_machine_loadkeys_mini();
        EXPECT_EQ(M_state_machine_ndescr(m, false), 26u);
        ASSERT_TRUE(s.b.run(m));
        if (r.loaded) {
            EXPECT_EQ(waiting, 26u);
        }
        EXPECT_EQ(trail_has(s.b.trail(), "load_ms_keys:0123456789ABCDEF,FEDCBA9876543210,"), r.loaded);
        if (r.result == 0) {
            EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_DONE);
        } else {
            EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_ERROR_STATE);
            EXPECT_EQ(t->result, r.result);
            EXPECT_EQ(get(s.b.response(), "verbiage"), r.verbiage);
        }
    }
}

// A tab closed on the device ("Transaction - Tab Close") whose sale the
// server answered ends as the answer did even when a later device step
// fails: here the pad refuses the new MAC keys the approval brought (the
// mini load fails and the approval is reversed). The tab is removed, never
// turned into a standin sale for the upload; only a sale the server never
// answered becomes one.
TEST_F(FlowTxn, TabClosedOnTheDeviceAfterAnAnswer)
{
    configure("[standin]\nenabled=yes\nmax_tran_amount=100.00\nmax_aggregate_amount=1000.00\nmax_trans=20\n"
              "max_offline_time=3\n");
    u_flow_user_id_source_set([](M_sql_connpool_t *) -> int32_t { return 7; });
    struct row {
        const char *what;
        const char *answer; // the sale's answer ("" the connection drops)
        QX_result_t keys;   // the pad's answer to the key load
        const char *left;   // the tab record's type afterwards
    };
    const row rows_[] = {
        {"approved, keys loaded", "code=AUTH\nverbiage=APPROVED\nttid=71\ntpk=0123456789ABCDEF\ntak=FEDCBA9876543210",
         QX_RESULT_SUCCESS, ""},
        {"approved, then the key load failed",
         "code=AUTH\nverbiage=APPROVED\nttid=72\ntpk=0123456789ABCDEF\ntak=FEDCBA9876543210", QX_RESULT_DEVICE_ERROR,
         ""},
        {"declined", "code=DENY\nverbiage=DECLINED\nphard_code=DECLINE", QX_RESULT_SUCCESS, ""},
        {"unanswered", "", QX_RESULT_SUCCESS, "1"},
    };
    int64_t id = 60;
    for (const auto &r : rows_) {
        SCOPED_TRACE(r.what);
        sim::pay_server::reply rep;
        rep.body  = r.answer;
        rep.close = *r.answer == '\0';
        server_->on("sale", rep);
        const std::string i = std::to_string(++id);
        sql("INSERT INTO stored_trans_meta (u_ttid, userid, stored_ts, last_send_ts, amount, type, proc_retry_cnt) "
            "VALUES (" + i + ", 7, strftime('%s','now'), 0, 1200, 2, 0);"
            "INSERT INTO stored_trans (u_ttid, userid, key, val) VALUES (" + i + ", 7, 'amount', '12.00'), (" + i +
            ", 7, 'action', 'sale'), (" + i + ", 7, 'u_cardtype', 'VISA'), (" + i + ", 7, 'u_cardclass', 'CREDIT')");
        sale s({{"u_action", "tab"}, {"u_tab", "close"}, {"u_ttid", "U" + i}, {"u_id", "T" + i}},
               k_swipe_caps | cap::MAC);
        u_txn_st *t              = s.b.txn();
        t->action                = u_act::TAB;
        t->tab_action            = u_tab::CLOSE;
        t->flags                 = U_FLAG_NOCONFIRM;
        t->db_user_id            = 7;
        t->merchinfo->proc_flags = 0x10; // the merchant MACs Interac: new keys go into the pad
        s.b.device_reply(27, r.keys, {{"error", "key refused"}});
        ASSERT_TRUE(s.b.run(u_create_state_machine_txn_tab_close()));
        const auto left = rows("SELECT type FROM stored_trans_meta WHERE u_ttid = " + i);
        EXPECT_EQ(left.empty() ? "" : left[0], r.left);
        EXPECT_EQ(trail_has(s.b.trail(), "load_ms_keys:0123456789ABCDEF,FEDCBA9876543210,"),
                  *r.answer != '\0' && r.answer[5] == 'A');
        if (r.keys != QX_RESULT_SUCCESS) {
            bool reversed = false;
            for (const auto &b : requests())
                reversed = reversed || b.find("reversal_reason=MACFAILURE") != std::string::npos;
            EXPECT_TRUE(reversed);
        }
    }
    u_flow_user_id_source_set(nullptr);
}
