// Card class decisions, the retry a declined answer allows, the
// authorization request's EBT rules, the deny-list queue and the card
// request's non-financial answer.
#include "flow_bench.hpp"

#include <quarnix/io/m_event.h>

#include <openssl/crypto.h>

#include <fstream>
#include <sstream>

using fb::kv;
using fb::sale;
using namespace flow;

namespace {

// OpenSSL keeps some state per thread, and OPENSSL_thread_stop() releases only that of the thread
// calling it. The call is therefore run on the loop thread through stub::on_loop, once all tests
// have finished; made from the main thread it would leave the loop thread's state allocated.
class LoopThreadCleanup : public ::testing::Environment {
public:
    void TearDown() override { stub::on_loop([] { OPENSSL_thread_stop(); }); }
};
// Googletest takes ownership of the environment and deletes it, so nothing here may. The variable
// exists so that the registration happens during static initialization, before the tests are run.
const auto *k_cleanup = ::testing::AddGlobalTestEnvironment(new LoopThreadCleanup);

// An absent key and an empty value both give "", which lets the tables below use "" for "not in
// the response". The lookup uses find() because operator[] would insert and does not work on a
// const map.
std::string get(const kv &m, const std::string &k)
{
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
}

// A transaction object alone (no device, no loop work).
struct bare_txn {
    // Owned by this object: created in the constructor and destroyed with it, so each table row
    // starts from a fresh transaction.
    u_txn_st *txn;
    explicit bare_txn(const kv &request)
    {
        // Keys compare without regard to case. The dictionary belongs to the constructor, which
        // destroys it as soon as the transaction has been created.
        M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
        for (const auto &p : request)
            M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
        txn = u_txn_create(nullptr, d, nullptr);
        M_hash_dict_destroy(d);
        txn->func_caller = 1;
    }
    ~bare_txn() { u_txn_destroy(txn); }
};

// The first state of "Card class": the class taken at once or the choices
// offered to the cardholder.
TEST(FlowCardClass, DecisionsAndOffers)
{
    // One row is the whole input of cardclass_enter plus its three outputs: the returned status,
    // the offered choices and the class left in the transaction.
    struct row {
        const char *what;
        uint32_t    cardclass;
        uint32_t    cardtype;
        uint32_t    merchant_classes;
        uint32_t    merchant_types;
        uint32_t    caps;
        kv          request;
        // Zero sets no limit. With cls::DEBIT the visa row that would otherwise ask is settled as
        // debit without a prompt.
        uint32_t    offer;
        M_state_machine_status_t status;
        // Non-zero only with M_STATE_MACHINE_STATUS_NEXT, when the cardholder has to be asked. The
        // bits are 1 credit, 2 debit, 4 cash benefit and 8 food stamp, the same numbers the device
        // sends back as "cardclass".
        uint32_t    choices;
        uint32_t    class_after;
    };
    const uint32_t all_types = QZ_CARDTYPE_VISA | QZ_CARDTYPE_MC | QZ_CARDTYPE_VISADEBIT | QZ_CARDTYPE_MCDEBIT;
    // Both capabilities are needed before debit can be offered. The rows that drop either one
    // expect credit at once for the same visa card.
    const uint32_t prompt    = cap::PIN | cap::CARDCLASS;
    // Hides the fb::sale type inside this test, so "sale" in the rows means the plain request
    // without a food amount.
    const kv       sale{{"action", "sale"}};
    // The rule behind the rows is that one remaining class is taken and two are offered. A visa
    // card with credit and debit accepted, all types and both capabilities gives choices 1 | 2 =
    // 3, status NEXT and class 0. Without MCDEBIT among the merchant's types a mastercard has only
    // credit left, so it ends DONE with choices 0. When nothing acceptable is left, the status is
    // ERROR_STATE and the class stays as it was.
    const row      rows[] = {
        {"mastercard without MCDEBIT accepted is credit, never asked", 0, QZ_CARDTYPE_MC, cls::CREDIT | cls::DEBIT,
         QZ_CARDTYPE_MC, prompt, sale, 0, M_STATE_MACHINE_STATUS_DONE, 0, cls::CREDIT},
        {"visa with debit accepted asks credit or debit", 0, QZ_CARDTYPE_VISA, cls::CREDIT | cls::DEBIT, all_types,
         prompt, sale, 0, M_STATE_MACHINE_STATUS_NEXT, 1 | 2, 0},
        {"funding source debit offers debit only for a non-credit type", 0, QZ_CARDTYPE_VISA,
         cls::CREDIT | cls::DEBIT, all_types, prompt, sale, cls::DEBIT, M_STATE_MACHINE_STATUS_DONE, 0, cls::DEBIT},
        {"a device without PIN never offers debit", 0, QZ_CARDTYPE_VISA, cls::CREDIT | cls::DEBIT, all_types,
         cap::CARDCLASS, sale, 0, M_STATE_MACHINE_STATUS_DONE, 0, cls::CREDIT},
        {"no card-class prompt: credit", 0, QZ_CARDTYPE_VISA, cls::CREDIT | cls::DEBIT, all_types, cap::PIN, sale, 0,
         M_STATE_MACHINE_STATUS_DONE, 0, cls::CREDIT},
        {"EBT sale with food amount offers food and cash", 0, QZ_CARDTYPE_EBT, cls::EBTFS | cls::EBTCB,
         QZ_CARDTYPE_EBT, prompt, {{"action", "sale"}, {"u_foodamount", "5.00"}}, 0, M_STATE_MACHINE_STATUS_NEXT,
         8 | 4, 0},
        {"EBT sale without food amount: cash benefit only", 0, QZ_CARDTYPE_EBT, cls::EBTFS | cls::EBTCB,
         QZ_CARDTYPE_EBT, prompt, sale, 0, M_STATE_MACHINE_STATUS_DONE, 0, cls::EBTCB},
        {"unknown type, only unknown-network debit accepted", cls::PRESENT, 0, cls::DEBIT_UNKNOWN, 0, prompt, sale, 0,
         M_STATE_MACHINE_STATUS_DONE, 0, cls::DEBIT_UNKNOWN},
        {"unknown type, nothing but credit accepted", cls::PRESENT, 0, cls::CREDIT, 0, prompt, sale, 0,
         M_STATE_MACHINE_STATUS_ERROR_STATE, 0, cls::PRESENT},
        {"class already known", cls::DEBIT, QZ_CARDTYPE_VISADEBIT, cls::DEBIT, all_types, prompt, sale, 0,
         M_STATE_MACHINE_STATUS_DONE, 0, cls::DEBIT},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bare_txn b(r.request);
        // The transaction keeps these bit masks as signed integers while the constants are
        // unsigned, hence the casts here and on reading back.
        b.txn->cardclass                  = static_cast<int32_t>(r.cardclass);
        b.txn->cardtype                   = static_cast<int32_t>(r.cardtype);
        b.txn->card_class_offer           = r.offer;
        b.txn->merchinfo->cardclasses     = r.merchant_classes;
        b.txn->merchinfo->cardtypes       = r.merchant_types;
        b.txn->dev_capabilities           = static_cast<int32_t>(r.caps);
        // Both EBT transaction types are enabled for every row, so the two EBT rows differ only in
        // the food amount and not in what the merchant may run.
        M_hash_dict_insert(b.txn->merchinfo->trantypes, "ebtfssale", "1");
        M_hash_dict_insert(b.txn->merchinfo->trantypes, "ebtcbsale", "1");
        // Starts at zero, so a row that ends without a prompt expects zero whether or not the call
        // writes to it.
        uint32_t choices = 0;
        EXPECT_EQ(cardclass_enter(b.txn, &choices), r.status);
        EXPECT_EQ(choices, r.choices);
        EXPECT_EQ(static_cast<uint32_t>(b.txn->cardclass), r.class_after);
    }
}

// The cardholder's choice on the device.
TEST(FlowCardClass, CardholderSelection)
{
    // The device's answer goes in as a result code and a dictionary; the outcome is read from the
    // transaction, since cardclass_process reports through its fields.
    struct row {
        const char *what;
        QX_result_t result;
        kv          dict;
        uint32_t    cardtype;
        // nullptr means the transaction has no server response at all, which is different from a
        // server that answered "unknown".
        const char *server_cardtype;
        uint32_t    class_after;
        uint32_t    type_after;
        int         result_after;
    };
    // Choosing debit also moves the card type: visa becomes VISADEBIT, but if the server called
    // the type "unknown" it becomes OTHERDEBIT and DEBIT_UNKNOWN is added to the class. Credit
    // leaves the type alone. A choice such as 99 that names no class sets INTERNAL_ERROR and
    // changes neither class nor type, and the same holds for a device result other than success,
    // with its own error.
    const row rows[] = {
        {"debit on a visa", QX_RESULT_SUCCESS, {{"cardclass", "2"}}, QZ_CARDTYPE_VISA, "visa", cls::DEBIT,
         QZ_CARDTYPE_VISADEBIT, 0},
        {"debit while the server said unknown", QX_RESULT_SUCCESS, {{"cardclass", "2"}}, QZ_CARDTYPE_VISA, "unknown",
         cls::DEBIT | cls::DEBIT_UNKNOWN, QZ_CARDTYPE_OTHERDEBIT, 0},
        {"credit keeps the type", QX_RESULT_SUCCESS, {{"cardclass", "1"}}, QZ_CARDTYPE_MC, nullptr, cls::CREDIT,
         QZ_CARDTYPE_MC, 0},
        {"food stamp", QX_RESULT_SUCCESS, {{"cardclass", "8"}}, QZ_CARDTYPE_VISA, nullptr, cls::EBTFS,
         QZ_CARDTYPE_EBT, 0},
        {"nothing chosen", QX_RESULT_SUCCESS, {{"cardclass", "99"}}, QZ_CARDTYPE_VISA, nullptr, 0, QZ_CARDTYPE_VISA,
         res::INTERNAL_ERROR},
        {"cannot run", QX_RESULT_CANNOTRUN, {}, QZ_CARDTYPE_VISA, nullptr, 0, QZ_CARDTYPE_VISA, res::CANCELED},
        {"time-out", QX_RESULT_TIMEOUT, {}, QZ_CARDTYPE_VISA, nullptr, 0, QZ_CARDTYPE_VISA, res::TIMEOUT},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bare_txn b(kv{{"action", "sale"}});
        b.txn->cardtype         = static_cast<int32_t>(r.cardtype);
        b.txn->dev_capabilities = static_cast<int32_t>(cap::PIN | cap::CARDCLASS);
        if (r.server_cardtype != nullptr) {
            // Handed over to the transaction; the test does not destroy it, unlike the device
            // dictionary below.
            b.txn->server_response = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
            M_hash_dict_insert(b.txn->server_response, "cardtype", r.server_cardtype);
        }
        // Stays owned by the test, which destroys it right after the call. It is empty for the
        // rows where the device failed.
        M_hash_dict_t *d = M_hash_dict_create(8, 75, 0);
        for (const auto &p : r.dict)
            M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
        cardclass_process(b.txn, r.result, d);
        M_hash_dict_destroy(d);
        EXPECT_EQ(static_cast<uint32_t>(b.txn->cardclass), r.class_after);
        EXPECT_EQ(static_cast<uint32_t>(b.txn->cardtype), r.type_after);
        EXPECT_EQ(b.txn->result, r.result_after);
    }
}

// The retry a declined answer allows, by hard code, entry and retries taken.
TEST(FlowCardSend, RetryKinds)
{
    // Inputs are the answer's hard code, the retries already taken, the entry flags and whether
    // the card was keyed. The kind is 1 whenever no retry is allowed.
    struct row {
        const char *what;
        const char *phard;
        uint64_t    retries;
        uint32_t    entry;
        bool        keyed;
        int         kind;
    };
    // RETRY is allowed once: kind 3 at count 0, kind 1 at count 1. BAD_PIN is allowed twice: kind
    // 2 at counts 0 and 1, then 1 at count 2. A chip entry turns the bad PIN kind into 5, and that
    // row's lower-case code shows that case does not matter. A keyed card gets 1 even for RETRY.
    const row rows[] = {
        {"retry", "RETRY", 0, 0, false, 3},
        {"retry once more", "RETRY", 1, 0, false, 1},
        {"bad pin swiped", "BAD_PIN", 0, 0, false, 2},
        {"bad pin chip", "bad_pin", 0, ent::CHIP, false, 5},
        {"bad pin second answer", "BAD_PIN", 1, 0, false, 2},
        {"bad pin third answer", "BAD_PIN", 2, 0, false, 1},
        {"force insert", "RETRY_FORCE_INSERT", 0, 0, false, 6},
        {"card again", "INSUFFICIENT_FUNDS", 0, 0, false, 4},
        {"other code", "DECLINE", 0, 0, false, 1},
        {"no code", "", 0, 0, false, 1},
        {"keyed", "RETRY", 0, 0, true, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bare_txn b(kv{{"action", "sale"}});
        b.txn->retry_count = r.retries;
        b.txn->entry_flags = r.entry;
        // Added with OR so that flags set when the transaction was created are kept.
        if (r.keyed)
            b.txn->flags |= U_FLAG_KEY;
        EXPECT_EQ(retry_kind_of(b.txn, r.phard), r.kind);
    }
}

// Deny-list answers: rows of the CSV.
TEST(FlowCardSend, DenyListRows)
{
    // The count leaves out the header line, so a header alone is 0, a valid empty list. Text
    // without a header, with an unclosed quote or with control bytes gives -1, which callers must
    // keep apart from 0.
    struct row {
        const char *text;
        int         rows;
    };
    const row rows[] = {
        {"account\r\n", 0},
        {"account,added\r\n", 0},
        {"account,added\r\n\"411111\",2024-01-01\r\n", 1},
        {"", -1},
        {"\r\n\r\n", -1},
        {"account\r\n\"unclosed\r\n", -1},
        {"\x01\x02\x03", -1},
    };
    for (const auto &r : rows) {
        // Prints the text with escapes, so line ends and control bytes can be read in a failure
        // message.
        SCOPED_TRACE(testing::PrintToString(std::string(r.text)));
        EXPECT_EQ(denylist_rows(r.text), r.rows);
    }
}

// Adds the database, the server connection and the core's loop to the base fixture, for tests that
// run whole state machines against the test server.
class FlowSend : public flowtest::FlowRoad {
protected:
    void SetUp() override
    {
        // Has to come first: the steps below use what the base prepares, such as the certificate
        // directory in pki_.
        FlowRoad::SetUp();
        settings("[zorvane]\nunsupportedcard=txnreq|cardreq\n");
        char err[512] = "";
        // A fatal failure here skips the test body, but googletest still runs TearDown.
        ASSERT_TRUE(db_init(err, sizeof(err))) << err;
        ASSERT_TRUE(comm_pellorn_init(err, sizeof(err))) << err;
        zorvane::comm::pellorn_cert_cadir_set(pki_->ca_dir.c_str());
        u_core_set_loop(stub::loop());
        u_core_set_startup(true, 0, nullptr);
    }
    void TearDown() override
    {
        // The connection is dropped on the loop thread, before the database and the settings are
        // taken down and before the base fixture goes.
        stub::on_loop([] { comm_pellorn_disconnect(); });
        u_core_set_startup(false, 0, nullptr);
        db_deinit();
        u_settings_destroy();
        zorvane::comm::pellorn_cert_cadir_set(nullptr);
        zorvane::comm::pellorn_port_set(0);
        FlowRoad::TearDown();
    }
};

// EBT food-stamp sales: nothing sent without a food amount; a partial food
// amount is the authorized amount.
TEST_F(FlowSend, FoodStampAmounts)
{
    // The answer carries no authamount, so the 15.00 expected in the response has to come from the
    // food amount that was sent.
    server_->on("ebtfssale", flowtest::answer(flowtest::body({{"code", "AUTH"}, {"verbiage", "APPROVED"}})));
    struct row {
        const char *what;
        const char *food;
        std::string errorcode;
        std::string authamount;
        // Requests that may reach the server for this row; a zero food amount has to be refused
        // before anything is sent.
        size_t      sent;
    };
    const row rows[] = {
        {"zero food amount", "0.00", "MISSING_PARAM", "", 0},
        {"15.00 of 20.00", "15.00", "SUCCESS", "15.00", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // requests() keeps growing over the rows, so each row looks at the difference from this
        // count.
        const size_t before = requests().size();
        sale s({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "20.00"}, {"u_foodamount", r.food}},
               cap::MSR);
        // Card send is run by itself here, without the card class step before it, so the class is
        // set by hand, on the loop thread.
        stub::on_loop([&] { s.b.txn()->cardclass = static_cast<int32_t>(cls::EBTFS); });
        ASSERT_TRUE(s.b.run(u_create_state_machine_cardsend()));
        kv resp = s.b.response();
        EXPECT_STREQ(u_errcode_from_enum(s.b.txn()->result), r.errorcode.c_str());
        EXPECT_EQ(get(resp, "authamount"), r.authamount);
        if (r.sent != 0) {
            EXPECT_EQ(get(resp, "u_wasfood"), "yes");
        }
        // Fatal, because the checks below call back(), which is undefined on an empty list.
        ASSERT_EQ(requests().size() - before, r.sent);
        if (r.sent != 0) {
            // The amount sent is the food amount, not the 20.00 of the request, and the action has
            // changed from "sale" to "ebtfssale".
            EXPECT_NE(requests().back().find("amount=\"15.00\""), std::string::npos) << requests().back();
            EXPECT_NE(requests().back().find("action=ebtfssale"), std::string::npos) << requests().back();
        }
    }
    // The test clock is global to the process, so it is switched off here for the tests that
    // follow.
    if (M_event_testclock_active())
        M_event_testclock_disable();
}

// The deny-list queue: a card not on the list is queued; on the list it is
// refused; an answer that cannot be read is a lookup failure, not a queued
// payment.
TEST_F(FlowSend, DenyListQueue)
{
    struct row {
        const char *what;
        std::string answer;
        std::string errorcode;
        std::string verbiage;
        std::string queued;
        int         uploads;
    };
    // The second list has to hold the account of the card that the sale presents; otherwise the
    // payment would be queued as in the first row. Only the queued row expects an upload, so both
    // refusals must stop before that.
    const row rows[] = {
        {"header only", "account\r\n", "SUCCESS", "Transaction queued", "yes", 1},
        {"on the list", "account\r\n\"4761739001010119\"\r\n", "PELLORN_AUTH_ERROR", "Card is on deny list", "", 0},
        {"unreadable", "account\r\n\"unclosed\r\n", "PELLORN_ERROR", "Card deny list lookup failure: Failed", "", 0},
    };
    // The queued payment is written as a stored record under the user's
    // standin key.
    const std::string pem = dir_ + "/pub.pem";
    // The private key only passes through the pipe and just the public half is written to disk.
    // The status is that of the last command, but a failed first command leaves it no key to read,
    // so it fails too.
    ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | "
                           "openssl pkey -pubout -out " + pem + " 2>/dev/null").c_str()), 0);
    std::ifstream      f(pem);
    std::ostringstream key;
    key << f.rdbuf();
    // The PEM text can be placed between single quotes because it contains none itself.
    sql("INSERT INTO stored_keys (userid, pubkey, pubkeyid, pubkey_type, next_pull_ts) VALUES (0, '" + key.str() +
        "', 'KEY-1', 'rsa-aes', 0)");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Clears the upload count, which is compared per row and not as a running total.
        flowstub::reset();
        server_->on("admin carddenylist", flowtest::answer(r.answer));
        sale s({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "20.00"}, {"u_flags", "denylistqueue"}},
               cap::MSR);
        ASSERT_TRUE(s.b.run(u_create_state_machine_txndatasend()));
        kv resp = s.b.response();
        EXPECT_STREQ(u_errcode_from_enum(s.b.txn()->result), r.errorcode.c_str());
        EXPECT_EQ(get(resp, "verbiage"), r.verbiage);
        EXPECT_EQ(get(resp, "u_queued"), r.queued);
        EXPECT_EQ(flowstub::uploads(), r.uploads);
        if (r.queued == "yes") {
            EXPECT_EQ(s.b.txn()->u_code, 2);
        }
        // The (count, value) constructor gives one "4" for a queued payment and an empty list
        // otherwise. "this->" is needed because the local table named rows hides the fixture's
        // query method.
        EXPECT_EQ(this->rows("SELECT type FROM stored_trans_meta"),
                  std::vector<std::string>(r.queued == "yes" ? 1 : 0, "4"));
        // Leaves the table empty, or the next row would find this row's record.
        sql("DELETE FROM stored_trans_meta");
    }
}

// The card request answers the data of a card that is no payment card: only
// while the BIN tables are loaded, and only its track and account.
TEST_F(FlowSend, CardRequestNonFinancialData)
{
    // Track 1 and track 2 in one string, both with the same account. Skipping "%B" and taking 16
    // characters, as the device reply below does, gives 7000000000000001.
    const std::string loyalty = "%B7000000000000001^MEMBER/CARD^3012101000000000000?;7000000000000001=30121010000000000000?";
    struct row {
        const char *what;
        bool        bins;
        std::string track;
        std::string errorcode;
        // Empty means that the text is not checked for this row.
        std::string verbiage;
        bool        data;
    };
    // The same loyalty track is answered or refused depending only on the tables, because without
    // them an unknown BIN cannot be told from a payment card. A visa track is refused either way.
    const row rows[] = {
        {"unknown BIN, tables loaded", true, loyalty, "NONFINANCIAL", "non-financial data returned", true},
        {"unknown BIN, tables missing", false, loyalty, "CARD_NOT_SUPPORTED", "Card not supported", false},
        {"visa track, tables missing", false, fb::k_visa_track, "CARD_NOT_SUPPORTED", "", false},
        {"visa track, tables loaded", true, fb::k_visa_track, "CARD_NOT_SUPPORTED", "financial card", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Lives for one row, so each row sets its own state of the tables.
        fb::global_bins bins(r.bins);
        sale            s({{"u_action", "cardrequest"}}, cap::MSR);
        // The reply deliberately holds more than may be answered, so that the checks below can
        // show what is held back.
        s.b.device_reply(17, QX_RESULT_SUCCESS,
                         {{"trackdata", r.track}, {"account", r.track.substr(2, 16)}, {"cv", "123"},
                          {"e_trackdata", "ENC"}, {"e_account", "ENC"}, {"zip", "12345"}});
        ASSERT_TRUE(s.b.run(u_create_state_machine_cardrequest()));
        kv resp = s.b.response();
        EXPECT_STREQ(u_errcode_from_enum(s.b.txn()->result), r.errorcode.c_str());
        if (!r.verbiage.empty()) {
            EXPECT_EQ(get(resp, "verbiage"), r.verbiage);
        }
        EXPECT_EQ(resp.count("trackdata") != 0, r.data);
        EXPECT_EQ(resp.count("account") != 0, r.data);
        // Checked for every row, including the one that does return data: there too only the track
        // and the account may leave.
        for (const char *secret : {"cv", "e_trackdata", "e_account", "zip"})
            EXPECT_EQ(resp.count(secret), 0u) << secret;
        if (r.data) {
            EXPECT_EQ(get(resp, "trackdata"), r.track);
            EXPECT_EQ(s.b.txn()->u_code, 4);
        }
    }
}

} // namespace
