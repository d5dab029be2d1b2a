// MAC generation and verification, EMV completion, reversal, signature and
// the amount and cardholder prompts: decisions as tables, machines against
// the stub device and the simulated payment server.
#include "flow_bench.hpp"

#include <zorvane/enc_dict.h>

#include <quarnix/io/m_event.h>

#include <openssl/crypto.h>

using fb::kv;
using fb::sale;
using namespace flow;

namespace {

// OpenSSL keeps state per thread, and OPENSSL_thread_stop frees that of the calling thread. The
// call is therefore sent to the loop thread; made from the test thread it would leave the loop's
// state allocated. As a global environment it runs once, after the last test.
class LoopThreadCleanup : public ::testing::Environment {
public:
    void TearDown() override { stub::on_loop([] { OPENSSL_thread_stop(); }); }
};
// Registration has to happen before the tests start, so it is done by the initializer of a global.
// googletest owns the object from here on and deletes it, so k_cleanup must not be deleted.
const auto *k_cleanup = ::testing::AddGlobalTestEnvironment(new LoopThreadCleanup);

// A missing key reads as an empty string. An expected "" therefore accepts both a missing and an
// empty field; where the difference matters, as for "auth" in the Reversal test, count() is used
// instead.
std::string get(const kv &m, const std::string &k)
{
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
}

// Owns a transaction that has no device and no running machine, for the tests that call a decision
// function directly. The request dictionary is released inside the constructor, and the
// transaction goes with the object at the end of each row.
struct bare_txn {
    u_txn_st *txn;
    explicit bare_txn(const kv &request)
    {
        M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
        for (const auto &p : request)
            M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
        txn = u_txn_create(nullptr, d, nullptr);
        M_hash_dict_destroy(d);
        txn->func_caller = 1;
    }
    ~bare_txn() { u_txn_destroy(txn); }
};


// The caller owns the result and has to destroy it; the tip and cash back rows do so after their
// checks.
M_hash_dict_t *make_dict(const kv &m)
{
    M_hash_dict_t *d = M_hash_dict_create(8, 75, 0);
    for (const auto &p : m)
        M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
    return d;
}

// Takes over p and frees it, so a call can be wrapped straight into an expectation. A null pointer
// becomes "(null)", because building a std::string from null is undefined, and the comparison then
// fails with readable text.
std::string str(char *p)
{
    std::string s = p != nullptr ? p : "(null)";
    M_free(p);
    return s;
}

// Cardholder verification results and whether they count as "no PIN".
TEST(FlowPrompts, EmvNoPin)
{
    struct row {
        const char *cvm; // nullptr: no 9F34
        uint32_t    entry;
        bool        nopin;
    };
    // The value 410302 appears twice to show that the entry counts as well: with CHIP alone it is
    // not "no PIN", with CLESS added it is. A chip entry without 9F34 counts as no PIN, while
    // 420300 stays false even with no entry flag set.
    const row rows[] = {
        {"000000", ent::CHIP, true},          {"3F0000", ent::CHIP, true},
        {"1E0300", ent::CHIP, true},          {"420300", ent::CHIP, false},
        {"020300", ent::CHIP, false},         {"410302", ent::CHIP, false},
        {"410302", ent::CHIP | ent::CLESS, true}, {"440302", ent::CHIP, false},
        {"050000", ent::CHIP, false},         {"1F0000", ent::CHIP, true},
        {nullptr, ent::CHIP, true},           {"420300", 0, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cvm != nullptr ? r.cvm : "none");
        bare_txn b(kv{{"action", "sale"}});
        b.txn->entry_flags = r.entry;
        // 9F27 is put in for each row, so the row without 9F34 still carries well-formed chip data
        // and tests the missing tag, not missing data.
        std::string icc    = fb::tlv("9F27", "80");
        if (r.cvm != nullptr)
            icc += fb::tlv("9F34", r.cvm);
        u_enc_dict_insert(b.txn->card_data, "icc", icc.c_str());
        EXPECT_EQ(is_emv_nopin(b.txn), r.nopin);
    }
    bare_txn b(kv{{"action", "sale"}});
    b.txn->entry_flags = ent::CHIP;
    // The tag 9F34 announces three bytes of value and the text ends there, so the data cannot be
    // parsed. The answer is then the same as for a missing tag: no PIN.
    u_enc_dict_insert(b.txn->card_data, "icc", "9F3403");
    EXPECT_TRUE(is_emv_nopin(b.txn)) << "unreadable chip data";
}

// The tip of a device answer.
TEST(FlowPrompts, TipAmounts)
{
    struct row {
        const char *what;
        kv          request;
        kv          result;
        bool        tip;
        uint64_t    cents;
    };
    // Amounts are in cents and a percentage is cut, not rounded: 99 cents at 15 percent is 1485 /
    // 100, so 14. The tip-eligible amount replaces the full one as the base, giving 1000 * 15 /
    // 100 = 150. The last amount, 184467440737095516.16, is 2^64 cents, one more than uint64_t can
    // hold, and must be refused instead of becoming 0.
    const row rows[] = {
        {"15 percent of 20.00", {{"amount", "20.00"}}, {{"percent", "15"}}, true, 300},
        {"of the tip-eligible 10.00", {{"amount", "20.00"}, {"u_tipeligibleamount", "10.00"}}, {{"percent", "15"}}, true, 150},
        {"truncated", {{"amount", "0.99"}}, {{"percent", "15"}}, true, 14},
        {"an amount", {{"amount", "20.00"}}, {{"amount", "4.25"}}, true, 425},
        {"empty amount", {{"amount", "20.00"}}, {{"amount", ""}}, false, 0},
        {"percentage not a number", {{"amount", "20.00"}}, {{"percent", "1x"}}, false, 0},
        {"overflowing base", {{"amount", "99999999999999999999.00"}}, {{"percent", "99"}}, false, 0},
        {"overflowing percentage", {{"amount", "20.00"}}, {{"percent", "999999999999999999999"}}, false, 0},
        {"overflowing amount", {{"amount", "20.00"}}, {{"amount", "184467440737095516.16"}}, false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bare_txn       b(r.request);
        M_hash_dict_t *d     = make_dict(r.result);
        // A start value that no row expects, so an accepted tip that was not written would show.
        // When the tip is refused the value is not checked, and callers should go by the return
        // value.
        uint64_t       cents = 99;
        EXPECT_EQ(tip_from_result(b.txn, d, &cents), r.tip);
        if (r.tip) {
            EXPECT_EQ(cents, r.cents);
        }
        M_hash_dict_destroy(d);
    }
}

// The cash back of a device answer against the merchant's maximum.
TEST(FlowPrompts, CashbackAmounts)
{
    struct row {
        const char   *what;
        const char   *max; // nullptr: not set
        const char   *amount;
        cashback_pick pick;
        int64_t       cents;
    };
    // The maximum is inclusive: 100.00 passes against the default of 100.00, while 20.01 fails
    // against 20.00. The last amount is 2^64 + 1 cents; wrapped to 64 bits it would read as 1 cent
    // and pass as a small cash back, so it has to come out as OVER_MAX.
    const row rows[] = {
        {"within the default 100.00", nullptr, "40.00", cashback_pick::AMOUNT, 4000},
        {"the default maximum itself", nullptr, "100.00", cashback_pick::AMOUNT, 10000},
        {"150.00 over the default", nullptr, "150.00", cashback_pick::OVER_MAX, 0},
        {"within the merchant's 200.00", "200.00", "150.00", cashback_pick::AMOUNT, 15000},
        {"over the merchant's 20.00", "20.00", "20.01", cashback_pick::OVER_MAX, 0},
        {"none chosen", nullptr, "0.00", cashback_pick::NONE, 0},
        {"empty", nullptr, "", cashback_pick::NONE, 0},
        {"negative", nullptr, "-5.00", cashback_pick::NONE, 0},
        {"beyond 64 bits: over, never wrapped", nullptr, "184467440737095516.17", cashback_pick::OVER_MAX, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bare_txn b(kv{{"action", "sale"}, {"amount", "20.00"}});
        if (r.max != nullptr)
            M_hash_dict_insert(b.txn->merchinfo->merch_amounts, "cashbackmax", r.max);
        M_hash_dict_t *d     = make_dict({{"amount", r.amount}});
        // Starting at -1 makes the check below prove that the function writes cents in each
        // outcome: NONE and OVER_MAX have to set it to 0, not leave it alone.
        int64_t        cents = -1;
        EXPECT_EQ(cashback_from_result(b.txn, d, &cents), r.pick);
        EXPECT_EQ(cents, r.cents);
        M_hash_dict_destroy(d);
    }
}

// Retry prompts: at most 23 bytes, never a split character.
TEST(FlowPrompts, RetryPrompt)
{
    struct row {
        const char *text;
        const char *suffix;
        std::string prompt;
    };
    // The suffix is kept whole and the text gives way. " -RETRY?" takes 8 of the 23 bytes and
    // leaves 15, which is "DECLINED INSUFF". Eight two-byte characters are 16 bytes; cutting at 15
    // would split the last one, so seven remain and the prompt is 22 bytes long. The German suffix
    // has 24 bytes and cannot fit at all, so the bare word with its question mark is shown.
    const row rows[] = {
        {"DECLINED INSUFFICIENT FUNDS X", " -RETRY?", "DECLINED INSUFF -RETRY?"},
        {"BAD PIN", " -RETRY?", "BAD PIN -RETRY?"},
        {"123456789012345", " -RETRY?", "123456789012345 -RETRY?"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", " -RETRY?",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 -RETRY?"},
        {"TEXT", " -WIEDERHOLEN SIE BITTE?", "WIEDERHOLEN SIE BITTE?"},
        {"", " -RETRY?", " -RETRY?"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // Strips the leading " -" and the closing "?" from the suffix: " -RETRY?" has 8
        // characters, so substr(2, 5) gives "RETRY". This is the word retry_prompt falls back to
        // when the suffix itself is too long.
        std::string word = std::string(r.suffix).substr(2, std::string(r.suffix).size() - 3);
        EXPECT_EQ(str(retry_prompt(r.text, r.suffix, word.c_str())), r.prompt);
    }
}

// MAC data of the server: Base64 text only.
TEST(FlowMac, DecodeMacData)
{
    struct row {
        const char *b64;
        const char *text; // nullptr: refused
    };
    // The decoded data is handled as a C string, so a NUL inside it would silently end it:
    // "AB\0CD" would be MACed as "AB". Such data is refused as a whole, as are text that is not
    // Base64 and an empty value.
    const row rows[] = {
        {"SGVsbG8gTUFD", "Hello MAC"}, {"not base64!!", nullptr}, {"", nullptr},
        {"QUIAQ0Q=", nullptr} /* "AB\0CD" */, {"AA==", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.b64);
        char *t = mac_decode(r.b64);
        if (r.text == nullptr) {
            EXPECT_EQ(t, nullptr);
        } else {
            EXPECT_STREQ(t, r.text);
        }
        M_free(t);
    }
}

// Fixture for the machines that talk to the simulated payment server. It brings up settings,
// database, server connection and terminal keys for each test and takes them down again, so tests
// do not see each other's state. Within one test the table rows share the server and its request
// log.
class FlowEmv : public flowtest::FlowRoad {
protected:
    void SetUp() override
    {
        // The base has to be set up first, because start_settings reads pki_ for the CA directory.
        FlowRoad::SetUp();
        start_settings("");
    }
    void start_settings(const std::string &extra)
    {
        // Settings are loaded before the database and the connection are initialized. A failed
        // ASSERT in here leaves just this helper, but as it is the last call of SetUp nothing else
        // runs on a half-built fixture, and googletest then skips the test body.
        settings(extra);
        char err[512] = "";
        ASSERT_TRUE(db_init(err, sizeof(err))) << err;
        ASSERT_TRUE(comm_pellorn_init(err, sizeof(err))) << err;
        zorvane::comm::pellorn_cert_cadir_set(pki_->ca_dir.c_str());
        u_core_set_loop(stub::loop());
        u_core_set_startup(true, 0, nullptr);
        // The keys are filed under the terminal's name. MACKEY1 comes back in the trail entries of
        // the MAC tests, which is how they see that the right key reached the device.
        ms_keystore_set("SN1:sim", "PINKEY1", "MACKEY1");
    }
    void TearDown() override
    {
        // The disconnect is sent to the loop thread and comes before the database and the settings
        // are destroyed, so the connection does not outlive them.
        stub::on_loop([] { comm_pellorn_disconnect(); });
        u_core_set_startup(false, 0, nullptr);
        db_deinit();
        u_settings_destroy();
        zorvane::comm::pellorn_cert_cadir_set(nullptr);
        zorvane::comm::pellorn_port_set(0);
        ms_keystore_remove("SN1:sim");
        FlowRoad::TearDown();
    }
    // Actions of the requests received since index from.
    std::vector<std::string> actions(size_t from = 0)
    {
        std::vector<std::string> out;
        auto                     all = requests();
        for (size_t i = from; i < all.size(); i++) {
            // The first "action=" in the request counts, even as the tail of a longer key such as
            // "u_action=". The value runs up to the line end: from "action=sale" followed by a
            // line break comes "sale". Without a line end substr takes the rest of the text, and a
            // request without the key yields "".
            auto p = all[i].find("action=");
            auto e = all[i].find_first_of("\r\n", p);
            out.push_back(p == std::string::npos ? "" : all[i].substr(p + 7, e - p - 7));
        }
        return out;
    }
};

const kv k_sale{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "20.00"}};

// "MAC generate": from the card's requirements to the device's MAC.
TEST_F(FlowEmv, MacGenerate)
{
    struct row {
        const char *what;
        int         mac_required;
        uint32_t    caps;
        kv          answer;
        std::string errorcode;
        std::string verbiage;
        size_t      sent;
        std::string macgen; // expected trail entry ("" none)
        bool        enhanced_request;
    };
    // The rows follow the order of the checks. The first two end before anything is sent; the
    // others send one request and then fail on the sequenceid or on the MAC data, or go on to the
    // device. FAILURE with an empty verbiage is also what the successful rows expect, so it is no
    // sign of an error here; the trail entry tells success.
    const row rows[] = {
        {"no MAC needed", 0, cap::MAC, {}, "FAILURE", "", 0, "", false},
        {"device without MAC", 1, cap::MSR, {}, "ACTION_NOT_SUPPORTED", "Device not capable of MAC generation", 0, "",
         false},
        {"no sequenceid", 1, cap::MAC, {{"code", "AUTH"}, {"macdata", "SGVsbG8gTUFD"}}, "PELLORN_DATA_MISMATCH",
         "Did not receive sequenceid with MAC data", 1, "", false},
        {"macdata not Base64", 1, cap::MAC, {{"code", "AUTH"}, {"sequenceid", "7"}, {"macdata", "not base64!!"}},
         "PELLORN_DATA_MISMATCH", "Failed to decode MAC data", 1, "", false},
        {"macdata with a NUL", 1, cap::MAC, {{"code", "AUTH"}, {"sequenceid", "7"}, {"macdata", "QUIAQ0Q="}},
         "PELLORN_DATA_MISMATCH", "Failed to decode MAC data", 1, "", false},
        {"no macdata", 1, cap::MAC, {{"code", "AUTH"}, {"sequenceid", "7"}}, "PELLORN_DATA_MISMATCH",
         "Failed to retrieve MAC data", 1, "", false},
        {"MACed", 1, cap::MAC, {{"code", "AUTH"}, {"sequenceid", "7"}, {"macdata", "SGVsbG8gTUFD"}}, "FAILURE", "", 1,
         "macgen:MACKEY1,Hello MAC,0", false},
        {"enhanced", 1, cap::MAC | cap::MAC_ENHANCED,
         {{"code", "AUTH"}, {"sequenceid", "7"}, {"enhanced_macdata", "A|B|C"}}, "FAILURE", "", 1,
         "macgen:MACKEY1,A|B|C,1", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        server_->on("interacmac", flowtest::answer(flowtest::body(r.answer)));
        const size_t before = requests().size();
        sale         s(k_sale, r.caps);
        stub::on_loop([&] {
            s.b.txn()->mac_required = r.mac_required;
            s.b.txn()->cardclass    = static_cast<int32_t>(cls::INTERAC);
        });
        // The device answer is prepared even for rows that must not get that far. A machine that
        // asked the device anyway would succeed, and the trail check below would catch it.
        s.b.device_reply(28, QX_RESULT_SUCCESS, {{"mac", "ABCD1234"}, {"mac_ksn", "FFFF0000"}});
        ASSERT_TRUE(s.b.run(u_create_state_machine_macgen()));
        EXPECT_STREQ(u_errcode_from_enum(s.b.txn()->result), r.errorcode.c_str());
        if (!r.verbiage.empty()) {
            EXPECT_EQ(get(s.b.response(), "verbiage"), r.verbiage);
        }
        auto reqs = requests();
        ASSERT_EQ(reqs.size() - before, r.sent);
        // With nothing sent the log may be empty, and back() on an empty vector is undefined, so
        // the request is inspected only when one is expected.
        if (r.sent != 0) {
            EXPECT_NE(reqs.back().find("interacmac=sale"), std::string::npos) << reqs.back();
            // The enhanced type is asked for exactly when the device has MAC_ENHANCED. The server
            // then sends enhanced_macdata, which reaches the device as it is, "A|B|C", with a
            // closing 1 in the trail entry, while plain macdata is Base64-decoded first and ends
            // in 0.
            EXPECT_EQ(reqs.back().find("interacmac_type=enhanced") != std::string::npos, r.enhanced_request);
        }
        auto trail   = s.b.trail();
        bool macgens = false;
        // Looks for the prefix, not the full entry, so that rows expecting no MAC also fail on a
        // call made with other arguments.
        for (const auto &t : trail)
            macgens = macgens || t.rfind("macgen:", 0) == 0;
        EXPECT_EQ(macgens, !r.macgen.empty());
        if (!r.macgen.empty()) {
            EXPECT_NE(std::find(trail.begin(), trail.end(), r.macgen), trail.end());
            char *mac = nullptr;
            // The value read from card_data belongs to the caller; str() frees it after the
            // comparison.
            stub::on_loop([&] { mac = u_enc_dict_get_direct(s.b.txn()->card_data, "mac"); });
            EXPECT_EQ(str(mac), "ABCD1234");
            EXPECT_STREQ(s.b.txn()->sequenceid, "7");
        }
    }
}

// "MAC verify": an approval is kept only with a MAC the device accepts;
// otherwise it is reversed ("MACFAILURE"). A loopback processor is an
// ordinary processor unless the local test setting allows it.
TEST_F(FlowEmv, MacVerify)
{
    server_->on("reversal", flowtest::answer(flowtest::body({{"code", "AUTH"}, {"verbiage", "REVERSED"}})));
    struct row {
        const char *what;
        int         u_code;
        const char *mac;
        const char *macdata;
        QX_result_t device;
        bool        loopback;
        std::string errorcode;
        bool        verified; // the device was asked
        bool        reversed;
    };
    // u_code 2 stands for an approval and 1 for a decline, matching the AUTH and DECL put into the
    // response below. A decline has nothing to undo and passes without a check. An approval that
    // lacks the MAC or usable MAC data is reversed before the device is asked, since there is
    // nothing it could verify.
    const row rows[] = {
        {"declined: no check", 1, nullptr, nullptr, QX_RESULT_SUCCESS, false, "FAILURE", false, false},
        {"MAC missing", 2, nullptr, "SGVsbG8gTUFD", QX_RESULT_SUCCESS, false, "MAC_FAILURE", false, true},
        {"MAC data missing", 2, "ABCD", nullptr, QX_RESULT_SUCCESS, false, "MAC_FAILURE", false, true},
        {"MAC data with a NUL", 2, "ABCD", "QUIAQ0Q=", QX_RESULT_SUCCESS, false, "MAC_FAILURE", false, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = requests().size();
        sale         s(k_sale, cap::MAC);
        stub::on_loop([&] {
            u_txn_st *t     = s.b.txn();
            t->mac_required = 1;
            t->u_code       = r.u_code;
            t->cardclass    = static_cast<int32_t>(cls::CREDIT);
            t->cardtype     = static_cast<int32_t>(QZ_CARDTYPE_VISA);
            // The ttid is needed for the undo: as the Reversal test shows, an approval without one
            // sends no request and stays approved.
            set_str(&t->ttid, "TT1");
            set_str(&t->resp_mac, r.mac);
            set_str(&t->resp_macdata, r.macdata);
            if (r.loopback)
                M_hash_dict_insert(t->merchinfo->merch_procs, "", "loopback");
            M_hash_dict_insert(t->response, "code", r.u_code == 2 ? "AUTH" : "DECL");
        });
        s.b.device_reply(30, r.device);
        ASSERT_TRUE(s.b.run(u_create_state_machine_macverify()));
        EXPECT_STREQ(u_errcode_from_enum(s.b.txn()->result), r.errorcode.c_str());
        bool asked = false;
        for (const auto &t : s.b.trail())
            asked = asked || t == "macverify:MACKEY1,Hello MAC,ABCD";
        EXPECT_EQ(asked, r.verified);
        auto reqs = requests();
        ASSERT_EQ(reqs.size() - before, r.reversed ? 1u : 0u);
        if (r.reversed) {
            EXPECT_NE(reqs.back().find("action=reversal"), std::string::npos) << reqs.back();
            EXPECT_NE(reqs.back().find("reversal_reason=MACFAILURE"), std::string::npos) << reqs.back();
            // The reversal turns the approval into a decline in both places that report it, u_code
            // from 2 to 1 and the response code from AUTH to DENY. They have to change together,
            // or the two would contradict each other.
            EXPECT_EQ(s.b.txn()->u_code, 1);
            EXPECT_EQ(get(s.b.response(), "code"), "DENY");
            EXPECT_TRUE(s.b.txn()->flow_flags & U_FLOWFLAG_REVERSED);
        } else {
            EXPECT_EQ(s.b.txn()->u_code, r.u_code);
        }
    }
}

// "Reversal": debit by "void"; credit by "reversal" and then "void"; only
// an undo the server approved makes it a decline.
TEST_F(FlowEmv, Reversal)
{
    struct row {
        const char *what;
        uint32_t    klass;
        int         u_code;
        const char *ttid;
        std::string reversal_answer;
        std::string void_answer;
        std::vector<std::string> sent;
        int         u_code_after;
        std::string code_after;
    };
    // A credit sale falls back to "void" only after its "reversal" was refused; debit goes
    // straight to "void". If both are refused the host still holds the approval, so the result
    // must go on saying AUTH. The last two rows send nothing, for lack of an approval in the one
    // and of a ttid in the other, and leave the result as it was.
    const row rows[] = {
        {"debit", cls::DEBIT, 2, "TT1", "AUTH", "AUTH", {"void"}, 1, "DENY"},
        {"credit", cls::CREDIT, 2, "TT1", "AUTH", "AUTH", {"reversal"}, 1, "DENY"},
        {"credit, reversal refused", cls::CREDIT, 2, "TT1", "DECL", "AUTH", {"reversal", "void"}, 1, "DENY"},
        {"both refused: stays approved", cls::CREDIT, 2, "TT1", "DECL", "DECL", {"reversal", "void"}, 2, "AUTH"},
        {"no answer to the sale: stays open", cls::CREDIT, 3, "TT1", "AUTH", "AUTH", {}, 3, "AUTH"},
        {"approved without ttid: stays approved", cls::CREDIT, 2, nullptr, "AUTH", "AUTH", {}, 2, "AUTH"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        server_->on("reversal", flowtest::answer(flowtest::body({{"code", r.reversal_answer}})));
        server_->on("void", flowtest::answer(flowtest::body({{"code", r.void_answer}})));
        const size_t before = requests().size();
        sale         s(k_sale, cap::MSR);
        stub::on_loop([&] {
            u_txn_st *t  = s.b.txn();
            t->u_code    = r.u_code;
            t->cardclass = static_cast<int32_t>(r.klass);
            set_str(&t->ttid, r.ttid);
            set_str(&t->reversal_reason, "CLERKCANCEL");
            M_hash_dict_insert(t->response, "code", "AUTH");
            // The approval code is planted to see its fate: it has to disappear from a reversed
            // sale, so that no receipt or caller can take it for approved, and to survive when the
            // undo did not succeed.
            M_hash_dict_insert(t->response, "auth", "123456");
        });
        ASSERT_TRUE(s.b.run(u_create_state_machine_reversal()));
        // Compares the whole list, so the order counts and an extra attempt, such as a void after
        // an accepted reversal, fails the row.
        EXPECT_EQ(actions(before), r.sent);
        EXPECT_EQ(s.b.txn()->u_code, r.u_code_after);
        kv resp = s.b.response();
        EXPECT_EQ(get(resp, "code"), r.code_after);
        if (r.code_after == "DENY") {
            EXPECT_EQ(get(resp, "verbiage"), "DECLINE");
            EXPECT_EQ(resp.count("auth"), 0u);
            EXPECT_TRUE(s.b.txn()->flow_flags & U_FLOWFLAG_REVERSED);
            EXPECT_NE(requests().back().find("reversal_reason=CLERKCANCEL"), std::string::npos);
        } else {
            EXPECT_EQ(get(resp, "auth"), "123456");
            EXPECT_FALSE(s.b.txn()->flow_flags & U_FLOWFLAG_REVERSED);
        }
    }
}

// The "Reversal" clean-up of a transaction machine: a cancel reverses the
// approved transaction on its way out; an error or a normal end does not.
M_state_machine_status_t parked_step(void *, uint64_t *) { return M_STATE_MACHINE_STATUS_WAIT; }
M_state_machine_status_t failing_step(void *, uint64_t *) { return M_STATE_MACHINE_STATUS_ERROR_STATE; }
M_state_machine_status_t passing_step(void *, uint64_t *) { return M_STATE_MACHINE_STATUS_NEXT; }

// Takes the clean-up through the real reversal machine and the simulated server, so a cancel is
// judged by the request that goes out and by the response the caller gets.
TEST_F(FlowEmv, CleanupReversesOnlyACancel)
{
    server_->on("reversal", flowtest::answer(flowtest::body({{"code", "AUTH"}})));
    struct row {
        const char              *what;
        M_state_machine_state_cb step;
        bool                     cancel; // reset with the cancel reason while parked
        std::vector<std::string> sent;
    };
    const row rows[] = {
        {"canceled while waiting", parked_step, true, {"reversal"}},
        {"failed", failing_step, false, {}},
        {"ended normally", passing_step, false, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = requests().size();
        sale         s(k_sale, cap::MSR);
        stub::on_loop([&] {
            u_txn_st *t  = s.b.txn();
            // Each row holds an approval with a ttid, which could be reversed. Whether a request
            // goes out then depends only on how the machine ends.
            t->u_code    = 2;
            t->cardclass = static_cast<int32_t>(cls::CREDIT);
            set_str(&t->ttid, "TT1");
            M_hash_dict_insert(t->response, "code", "AUTH");
            // Lets the bench see the machine parked on its own wait.
            t->twophase = 2;
        });
        M_state_machine_t         *m  = M_state_machine_create(0, "Transaction", M_STATE_MACHINE_LINEAR_END);
        M_state_machine_cleanup_t *cl = u_create_state_machine_cleanup_reversal();
        // The clean-up belongs to the first state, which is left at once; the wait, the failure or
        // the normal end happens in the second.
        M_state_machine_insert_state(m, 1, 0, "Starting", passing_step, cl, nullptr);
        M_state_machine_cleanup_destroy(cl);
        M_state_machine_insert_state(m, 2, 0, "Working", r.step, nullptr, nullptr);
        if (r.cancel) {
            // A parked machine makes run return false, and wait_parked confirms that it really
            // stands in its wait. Without that the reset could come before the step was reached,
            // and the row would not test a cancel while waiting.
            ASSERT_FALSE(s.b.run(m));
            ASSERT_TRUE(s.b.wait_parked());
            stub::on_loop([&] {
                u_txn_st *t = s.b.txn();
                // Both changes are made under the transaction's lock, so whoever holds it sees
                // either the parked machine or the reset one, not a mix of the two.
                M_thread_mutex_lock(t->lock);
                t->twophase = 0;
                M_state_machine_reset(t->sm, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
                M_thread_mutex_unlock(t->lock);
            });
            // The reset alone does not finish the row: the machine has to be run on, and the
            // reversal and its answer take place before resume reports the end.
            ASSERT_TRUE(s.b.resume());
        } else {
            ASSERT_TRUE(s.b.run(m));
        }
        EXPECT_EQ(actions(before), r.sent);
        EXPECT_EQ(get(s.b.response(), "code"), r.cancel ? "DENY" : "AUTH");
    }
}

// "EMV complete": the card's answer to the host's decision.
TEST_F(FlowEmv, EmvComplete)
{
    server_->on("reversal", flowtest::answer(flowtest::body({{"code", "AUTH"}})));
    server_->on("void", flowtest::answer(flowtest::body({{"code", "AUTH"}})));
    server_->on("emvcomplete", flowtest::answer(flowtest::body({{"code", "AUTH"}})));
    const std::string card_icc = fb::tlv("9F27", "00") + fb::tlv("95", "0000008000");
    struct row {
        const char *what;
        kv          request;
        int         u_code;
        uint32_t    cardtype;
        QX_result_t device;
        std::vector<std::string> sent;
        std::string code_after;
        std::string malfunction;
    };
    // The card has the last word on an approval: if it declines or is removed, the sale is
    // reversed. A chip failure reverses Visa but leaves the Mastercard approval standing, and both
    // are marked as a malfunction. A sale the host declined needs no reversal even if the card
    // declines too, so the completion is reported instead. The quick sale sends nothing and keeps
    // its approval although the card declines.
    const row rows[] = {
        {"approved, card agrees", k_sale, 2, QZ_CARDTYPE_VISA, QX_RESULT_SUCCESS, {"emvcomplete"}, "AUTH", ""},
        {"approved, card declines", k_sale, 2, QZ_CARDTYPE_VISA, QX_RESULT_CARDDECLINE, {"reversal"}, "DENY", ""},
        {"declined, card declines too", k_sale, 1, QZ_CARDTYPE_VISA, QX_RESULT_CARDDECLINE, {"emvcomplete"}, "DECL",
         ""},
        {"approved Mastercard, ICC failure", k_sale, 2, QZ_CARDTYPE_MC, QX_RESULT_FAILURE_ICC, {"emvcomplete"}, "AUTH",
         "yes"},
        {"approved Visa, ICC failure", k_sale, 2, QZ_CARDTYPE_VISA, QX_RESULT_FAILURE_ICC, {"reversal"}, "DENY", "yes"},
        {"approved, card removed", k_sale, 2, QZ_CARDTYPE_VISA, QX_RESULT_CARDREMOVED, {"reversal"}, "DENY", ""},
        {"quick sale: nothing further", {{"u_action", "txnquick"}, {"action", "sale"}, {"amount", "20.00"}}, 2,
         QZ_CARDTYPE_VISA, QX_RESULT_CARDDECLINE, {}, "AUTH", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = requests().size();
        sale         s(r.request, cap::EMV);
        stub::on_loop([&] {
            u_txn_st *t   = s.b.txn();
            t->u_code     = r.u_code;
            t->cardclass  = static_cast<int32_t>(cls::CREDIT);
            t->cardtype   = static_cast<int32_t>(r.cardtype);
            t->entry_flags = ent::CHIP;
            t->emv_flags  = emv::NEED_COMPLETE;
            t->server_class = r.u_code == 2 ? 1 : 2;
            set_str(&t->ttid, "TT1");
            // The server's chip data, tag 8A with two bytes of value, has to reach the device
            // unchanged; the trail check below looks for exactly this text in each row, including
            // the declined and the quick one.
            set_str(&t->srv_icc, "8A023030");
            u_enc_dict_insert(t->card_data, "icc", fb::visa_icc().c_str());
            M_hash_dict_insert(t->response, "code", r.u_code == 2 ? "AUTH" : "DECL");
        });
        s.b.device_reply(16, r.device, {{"icc", card_icc}});
        ASSERT_TRUE(s.b.run(u_create_state_machine_emvcomplete()));
        auto trail = s.b.trail();
        EXPECT_NE(std::find(trail.begin(), trail.end(), "payment_complete:8A023030,0"), trail.end());
        EXPECT_EQ(actions(before), r.sent);
        kv resp = s.b.response();
        EXPECT_EQ(get(resp, "code"), r.code_after);
        EXPECT_EQ(get(resp, "u_emv_chip_malfunction"), r.malfunction);
        // This picks out the sale reversed by the card's own refusal. The quick sale also has
        // CARDDECLINE but keeps AUTH, and the declined one keeps DECL, so neither has a reversal
        // to look at.
        if (r.device == QX_RESULT_CARDDECLINE && r.code_after == "DENY") {
            const std::string rev = requests().back();
            EXPECT_NE(rev.find("reversal_reason=CARDDECLINE"), std::string::npos) << rev;
            // The reversal has to carry chip data for the host. 9F2701 is the tag 9F27 with its
            // length of one byte; the value is left out of the check.
            EXPECT_NE(rev.find("9F2701"), std::string::npos) << rev;
            EXPECT_EQ(s.b.txn()->u_code, 1);
            EXPECT_TRUE(s.b.txn()->flow_flags & U_FLOWFLAG_REVERSED);
        }
    }
}

// A Canadian merchant's chip sale approved in standin: the stored record
// takes the chip data of the completion (its e_icc rewritten), nothing goes
// to the server; an update that fails leaves the standin approval standing.
TEST_F(FlowEmv, EmvCompleteStoredCanadian)
{
    const std::string card_icc = fb::tlv("9F26", "1122334455667788");
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "the update fails" : "updated");
        // Clears what the previous pass left, including its trigger, and stores record 41 of user
        // 9. These numbers have to match db_user_id and the ttid "U41" set below, by which the
        // machine finds the record.
        sql("DELETE FROM stored_trans; DROP TRIGGER IF EXISTS no_icc_update;"
            "INSERT INTO stored_trans (u_ttid, userid, key, val) VALUES (41, 9, 'e_icc', 'before'), "
            "(41, 9, 'amount', '20.00')");
        // The trigger aborts an UPDATE on stored_trans, which SQLite then undoes, so e_icc keeps
        // its old value. This fails the write alone; reading the record still works.
        if (broken)
            sql("CREATE TRIGGER no_icc_update BEFORE UPDATE ON stored_trans BEGIN SELECT RAISE(ABORT, 'no'); END");
        const size_t before = requests().size();
        sale         s(k_sale, cap::EMV);
        stub::on_loop([&] {
            u_txn_st *t            = s.b.txn();
            t->u_code              = 2;
            t->stored              = 1;
            t->stored_encrypted    = 1;
            t->db_user_id          = 9;
            t->merchinfo->country  = 124;
            t->cardclass           = static_cast<int32_t>(cls::CREDIT);
            t->cardtype            = static_cast<int32_t>(QZ_CARDTYPE_VISA);
            t->entry_flags         = ent::CHIP;
            t->emv_flags           = emv::NEED_COMPLETE;
            t->server_class        = 5;
            u_enc_dict_insert(t->card_data, "icc", fb::visa_icc().c_str());
            u_txn_set_result(t, U_RES_SUCCESS, "STANDIN AUTH");
            M_hash_dict_insert(t->response, "code", "AUTH");
            M_hash_dict_insert(t->response, "ttid", "U41");
        });
        // The card declines here, which would reverse an online approval as in EmvComplete. The
        // stored sale has not been to the server, so the standin approval is kept and no request
        // goes out.
        s.b.device_reply(16, QX_RESULT_CARDDECLINE, {{"icc", card_icc}});
        ASSERT_TRUE(s.b.run(u_create_state_machine_emvcomplete()));
        EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_DONE);
        EXPECT_TRUE(actions(before).empty());
        const auto icc = rows("SELECT val FROM stored_trans WHERE u_ttid = 41 AND key = 'e_icc'");
        ASSERT_EQ(icc.size(), 1u);
        // The test asks only whether the value was rewritten. The record is marked as encrypted,
        // so its content is not compared with the plain tags.
        EXPECT_EQ(icc[0] != "before", !broken) << icc[0];
        kv resp = s.b.response();
        EXPECT_EQ(s.b.txn()->result, U_RES_SUCCESS);
        EXPECT_EQ(get(resp, "verbiage"), "STANDIN AUTH");
        EXPECT_EQ(get(resp, "code"), "AUTH");
        char *merged = u_enc_dict_get_direct(s.b.txn()->card_data, "icc");
        // 9F26, length 08 and the eight bytes from the device must be in the card data in both
        // passes: the merge in memory does not depend on the database update.
        EXPECT_NE(std::string(merged != nullptr ? merged : "").find("9F26081122334455667788"), std::string::npos);
        M_free(merged);
    }
}

// A completion the device cannot queue for a quick sale ends at once, with
// no failure and no wait.
TEST_F(FlowEmv, EmvCompleteNotQueuedQuick)
{
    M_event_testclock_enable();
    for (const char *action : {"txnquick", "txnstart"}) {
        SCOPED_TRACE(action);
        sale s({{"u_action", action}, {"action", "sale"}, {"amount", "20.00"}}, cap::EMV);
        {
            // The driver's tables are shared with the loop thread, hence the lock, and the inner
            // braces release it before the machine runs.
            std::lock_guard<std::mutex> g(s.b.drv().mu);
            // Call 16 is the completion. Unlike device_reply, which prepares an answer, this makes
            // the call itself be turned down, so no answer will come and a machine waiting for one
            // would hang.
            s.b.drv().codes[16] = QX_RESULT_OPRUNNING;
        }
        stub::on_loop([&] {
            u_txn_st *t   = s.b.txn();
            t->u_code     = 2;
            t->entry_flags = ent::CHIP;
            t->emv_flags  = emv::NEED_COMPLETE;
            t->server_class = 1;
            set_str(&t->ttid, "TT1");
            M_hash_dict_insert(t->response, "code", "AUTH");
        });
        // The time limit turns a wait into a failure: a machine that parks for the missing answer
        // makes run return false.
        ASSERT_TRUE(s.b.run(u_create_state_machine_emvcomplete(), 5000));
        EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_DONE);
        EXPECT_EQ(s.b.txn()->u_code, 2);
        EXPECT_EQ(get(s.b.response(), "code"), "AUTH");
    }
    M_event_testclock_disable();
}

// "Signature": needed or not, captured and sent, or asked on paper.
TEST_F(FlowEmv, Signature)
{
    server_->on("admin", flowtest::answer(flowtest::body({{"code", "AUTH"}})));
    struct row {
        const char *what;
        const char *cvm;
        QX_result_t device;
        bool        ignore_setting;
        bool        asked;
        std::vector<std::string> sent;
        std::string need;
        std::string timeout;
        uint32_t    flowflags;
    };
    // Only a captured signature is sent and sets the flag. When the device was asked but delivered
    // none, u_need_signature tells the caller to get it on paper, and a time-out is noted
    // separately. A cardholder verified by PIN is not asked at all.
    const row rows[] = {
        {"PIN verified: none", "pin", QX_RESULT_SUCCESS, false, false, {}, "", "", 0},
        {"signature captured and sent", "sig", QX_RESULT_SUCCESS, false, true, {"admin"}, "", "", U_FLOWFLAG_SIGCAPTURED},
        {"time-out ignored", "sig", QX_RESULT_TIMEOUT, true, true, {}, "yes", "yes", 0},
        {"device failure: paper", "sig", QX_RESULT_DEVICE_ERROR, false, true, {}, "yes", "", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // SetUp has already loaded settings, so they are dropped before the row's own are put in
        // place. This also keeps "ignore" from leaking into the next row.
        u_settings_destroy();
        settings(r.ignore_setting ? "[zorvane]\nsignaturetimeout=ignore\n" : "");
        const size_t before = requests().size();
        sale         s(k_sale, cap::EMV | cap::SIGNATURE);
        stub::on_loop([&] {
            u_txn_st *t    = s.b.txn();
            t->u_code      = 2;
            t->cardclass   = static_cast<int32_t>(cls::CREDIT);
            t->entry_flags = ent::CHIP;
            set_str(&t->ttid, "TT1");
            M_hash_dict_insert(t->merchinfo->admintypes, "imageadd", "1");
            M_hash_dict_insert(t->response, "rcpt_emv_cvm", r.cvm);
        });
        s.b.device_reply(20, r.device, {{"image", "SIGDATA"}});
        ASSERT_TRUE(s.b.run(u_create_state_machine_signature()));
        auto trail = s.b.drv().called_copy();
        EXPECT_EQ(std::find(trail.begin(), trail.end(), 20u) != trail.end(), r.asked);
        EXPECT_EQ(actions(before), r.sent);
        if (!r.sent.empty()) {
            const std::string q = requests().back();
            EXPECT_NE(q.find("admin=imageadd"), std::string::npos) << q;
            EXPECT_NE(q.find("image=SIGDATA"), std::string::npos) << q;
            EXPECT_NE(q.find("ttid=TT1"), std::string::npos) << q;
        }
        kv resp = s.b.response();
        EXPECT_EQ(get(resp, "u_need_signature"), r.need);
        EXPECT_EQ(get(resp, "u_signature_timeout"), r.timeout);
        // Compares the whole flag word, so a stray flag such as U_FLOWFLAG_REVERSED fails the row.
        // Together with u_code staying 2 this shows that a missing signature does not cost the
        // sale its approval.
        EXPECT_EQ(s.b.txn()->flow_flags, r.flowflags);
        EXPECT_EQ(s.b.txn()->u_code, 2);
    }
}

// The debit PIN rules, through the device.
TEST_F(FlowEmv, TipAndPin)
{
    struct row {
        const char *what;
        uint32_t    cardtype;
        uint32_t    merchant_types;
        std::string verbiage;
        bool        asked;
    };
    // A debit card whose brand the merchant does not take is refused before the PIN prompt, so the
    // cardholder does not enter a PIN for nothing. The third row differs from the first only in
    // the merchant's types.
    const row rows[] = {
        {"visa debit, merchant without visa", QZ_CARDTYPE_VISA, QZ_CARDTYPE_MC,
         "Visa Debit not support by merchant account", false},
        {"mastercard debit, merchant without mc", QZ_CARDTYPE_MC, QZ_CARDTYPE_VISA,
         "Mastercard Debit not supported by merchant account", false},
        {"visa debit accepted", QZ_CARDTYPE_VISA, QZ_CARDTYPE_VISA, "", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sale s(k_sale, cap::PIN);
        stub::on_loop([&] {
            u_txn_st *t            = s.b.txn();
            t->cardclass           = static_cast<int32_t>(cls::DEBIT | cls::DEBIT_UNKNOWN);
            t->cardtype            = static_cast<int32_t>(r.cardtype);
            t->merchinfo->cardtypes = r.merchant_types;
            u_enc_dict_insert(t->card_data, "account", fb::k_visa_pan.c_str());
        });
        s.b.device_reply(19, QX_RESULT_SUCCESS, {{"pin", "0123456789ABCDEF"}, {"ksn", "FFFF01"}});
        ASSERT_TRUE(s.b.run(u_create_state_machine_pin()));
        if (!r.verbiage.empty()) {
            EXPECT_STREQ(u_errcode_from_enum(s.b.txn()->result), "INVALID_USE");
            EXPECT_EQ(get(s.b.response(), "verbiage"), r.verbiage);
        }
        auto trail = s.b.drv().called_copy();
        // Call 19 is the PIN prompt. Looking it up in the list of driver calls shows whether the
        // cardholder was asked, regardless of how the machine ended.
        EXPECT_EQ(std::find(trail.begin(), trail.end(), 19u) != trail.end(), r.asked);
    }
}

} // namespace
