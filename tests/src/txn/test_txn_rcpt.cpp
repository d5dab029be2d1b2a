// Transaction data for the payment server and the answer: what the server
// request carries, receipt fields and rendered receipts, the customer's
// result text, card-not-present detection, the standin rules, the merchant's
// BIN ranges and chip-data merging.
#include "txn_fixture.hpp"

#include "src/u_flows.hpp"
#include "src/u_txn_rcpt_int.hpp"

#include <zorvane/card.h>
#include <zorvane/receipt.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_str.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Guards g_lines. The observer appends to the list from whichever thread writes a debug line, and
// lines() empties it under the same lock, so an append cannot race with the swap.
std::mutex               g_lines_mu;
std::vector<std::string> g_lines;

// Has the plain function signature the observer hook takes, which is why the captured text lives
// in globals and not in the fixture. The push_back copies the characters into a std::string, so
// the caller's buffer need not outlive the call.
void observe(const char *line)
{
    std::lock_guard<std::mutex> g(g_lines_mu);
    g_lines.push_back(line);
}

class TxnData : public ::testing::Test {
protected:
    // The settings are loaded before the observer is installed, so whatever that load logs is not
    // recorded. The clear then drops lines left over from an earlier test in the same process.
    void SetUp() override
    {
        settings("");
        zorvane::txn::set_debug_observer(observe);
        g_lines.clear();
    }
    // The observer goes first, so the teardown itself records nothing. The transactions are
    // destroyed while the transaction module and the settings still exist, and the settings file
    // is removed last, if one was ever created.
    void TearDown() override
    {
        zorvane::txn::set_debug_observer(nullptr);
        for (u_txn_st *t : txns_)
            u_txn_destroy(t);
        u_txn_deinit();
        u_settings_destroy();
        if (!ini_.empty())
            std::remove(ini_.c_str());
    }
    // Can be called again within a test to change the settings. The first call lets mkstemp pick a
    // unique name by filling in the X characters, and later calls reuse that name. The text goes
    // after the host entry, so it has to open its own section, as "[standin]" does. An ASSERT that
    // fails here leaves only this helper, and the calling test runs on.
    void settings(const std::string &text)
    {
        if (ini_.empty()) {
            char tmpl[] = "/tmp/txn_rcpt_XXXXXX";
            int  fd     = mkstemp(tmpl);
            ASSERT_GE(fd, 0);
            close(fd);
            ini_ = tmpl;
        }
        // The stream is a temporary that truncates the file on opening and closes it at the end of
        // this statement. The new text therefore replaces the old one completely and is on disk
        // before u_settings_init reads the file.
        std::ofstream(ini_) << "[payment_server]\nhost=pay.example\n" << text;
        ASSERT_TRUE(u_settings_init(ini_.c_str()));
    }
    // Builds a transaction without running it: the request goes through u_txn_create and the card
    // fields are put straight into card_data. The request dictionary remains the fixture's to
    // free. The transaction is kept in txns_ and destroyed in TearDown, so a test must not destroy
    // it itself.
    u_txn_st *txn(const kv &request, const kv &card = {})
    {
        M_hash_dict_t *d = to_dict(request);
        u_txn_st      *t = u_txn_create(nullptr, d, nullptr);
        M_hash_dict_destroy(d);
        for (const auto &p : card)
            u_enc_dict_insert(t->card_data, p.first.c_str(), p.second.c_str());
        txns_.push_back(t);
        return t;
    }
    // Takes the captured lines and leaves the list empty. Tests also call it and ignore the result
    // just before the call under test, so that lines logged while the transaction was being set up
    // do not count.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(g_lines_mu);
        std::vector<std::string>    out;
        out.swap(g_lines);
        return out;
    }

    std::string             ini_;
    std::vector<u_txn_st *> txns_;
};

// Keeps a missing key apart from an empty one: no dictionary or no such key gives "<absent>",
// while a key stored with a null value reads as an empty string.
std::string get(const M_hash_dict_t *d, const char *k)
{
    const char *v = nullptr;
    if (d == nullptr || !M_hash_dict_get(d, k, &v))
        return "<absent>";
    return v != nullptr ? v : "";
}

// Reads one field of the card data. The lookup hands back an allocated string, which is copied and
// then released here, so callers hold no memory of their own.
std::string card(const u_txn_st *t, const char *k)
{
    char       *v = u_enc_dict_get_direct(t->card_data, k);
    std::string s = v != nullptr ? v : "<absent>";
    M_free(v);
    return s;
}

} // namespace

// ---- the payment-server request --------------------------------------------------------

TEST_F(TxnData, ServerRequestCarriesCardAndRequestDataButNoInternals)
{
    // The first row shows that key matching ignores case: "U_Device" and the card's "ERROR" are
    // dropped like their lower-case forms. It also holds the one exception to the "rcpt_" rule,
    // since "rcpt_user_notes" is sent while "rcpt_x" is not.
    struct row {
        kv   request;
        kv   card;
        bool nochip;
        kv   sent;
    } const rows[] = {
        // card data minus "u_" keys and "error", request minus "u_" keys,
        // "error" and "rcpt_" keys; "timeout" added
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1.00"}, {"U_Device", "x"}, {"error", "e"},
          {"rcpt_x", "1"}, {"rcpt_user_notes", "n"}},
         {{"account", "4761739001010010"}, {"u_entry", "k"}, {"ERROR", "x"}},
         false,
         {{"action", "sale"}, {"amount", "1.00"}, {"rcpt_user_notes", "n"}, {"account", "4761739001010010"},
          {"timeout", "30"}}},
        // the chip-fallback mark; an empty "timeout" stays empty
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"timeout", ""}},
         {{"trackdata", "t"}},
         true,
         {{"action", "sale"}, {"timeout", ""}, {"trackdata", "t"}, {"emv_fallback", "nochipterm"}}},
        // passthrough keeps "rcpt_" keys
        {{{"u_action", "passthrough"}, {"action", "sale"}, {"rcpt_x", "1"}, {"timeout", "10"}},
         {},
         false,
         {{"action", "sale"}, {"rcpt_x", "1"}, {"timeout", "10"}}},
    };
    for (const auto &r : rows) {
        u_txn_st *t             = txn(r.request, r.card);
        t->chip_fallback_nochip = r.nochip ? 1 : 0;
        u_txn_load_req_data_into_pellorn_req(t);
        u_txn_load_card_data_into_pellorn_req(t);
        // Compares the whole dictionary, so an internal key that leaks into the request fails the
        // test just as a missing field does.
        EXPECT_EQ(from_dict(t->server_request), r.sent) << r.request.at("u_action");
    }
}

// ---- receipt fields -----------------------------------------------------------------------

TEST_F(TxnData, ReceiptFieldsFromCardServerAndChoices)
{
    // The expiry date is put in as a counter-check: it does not appear in the expected answer. The
    // 16-digit account comes back as twelve X characters followed by its last four digits, 0010.
    u_txn_st *t = txn({{"u_action", "txnrequest"}, {"action", "sale"}},
                      {{"account", "4761739001010010"}, {"expdate", "1230"}, {"language", "fr"}});
    M_hash_dict_insert(t->card_rcpt, "rcpt_entry_mode", "K");
    // Two of these fields must not reach the answer: "rcpt_empty" because its value is empty, and
    // "other" because it is neither a "rcpt_" key nor one of the named fields such as
    // "cardholdername".
    t->server_response = to_dict({{"rcpt_host_ref", "H1"}, {"rcpt_empty", ""}, {"cardholdername", "DOE/J"},
                                  {"other", "x"}},
                                 M_HASH_DICT_CASECMP);
    // Tip and cashback are allocated copies that the test does not free; they stay with the
    // transaction. They come out under the new names "u_tip" and "u_cashback".
    t->tip       = M_strdup("1.00");
    t->cashback  = M_strdup("5.00");
    t->cardtype  = 0x1;
    t->cardclass = 0x2;
    u_txn_update_rcpt_data(t);
    const kv want = {{"rcpt_entry_mode", "K"}, {"rcpt_host_ref", "H1"},   {"u_tip", "1.00"},
                     {"u_cashback", "5.00"},   {"cardtype", "VISA"},       {"u_cardclass", "CREDIT"},
                     {"cardholdername", "DOE/J"}, {"language", "fr"}, {"account", "XXXXXXXXXXXX0010"}};
    EXPECT_EQ(from_dict(t->response), want);

    // The server's account wins over the card's; a tab that is neither
    // opened nor closed gets no card type.
    u_txn_st *tab = txn({{"u_action", "tab"}, {"u_tab", "update"}}, {{"account", "4761739001010010"}});
    tab->server_response = to_dict({{"account", "XXXX1111"}}, M_HASH_DICT_CASECMP);
    // Set on purpose although no card type is expected. Without it the missing "cardtype" would
    // prove nothing about the rule for tab updates.
    tab->cardtype        = 0x1;
    u_txn_update_rcpt_data(tab);
    EXPECT_EQ(from_dict(tab->response), (kv{{"account", "XXXX1111"}}));

    // Not a receipt action: nothing.
    u_txn_st *ping = txn({{"u_action", "ping"}}, {{"account", "4761739001010010"}});
    u_txn_update_rcpt_data(ping);
    EXPECT_TRUE(from_dict(ping->response).empty());
}

// A chip card's decline carries the listed tags in the listed order, nothing
// else of the chip data.
TEST_F(TxnData, ChipDeclineTagsInOrder)
{
    // Each element is a tag, a length byte and a value, all in hex: 9F36 02 0001 is tag 9F36 with
    // the two bytes 0001. The order here differs from the expected one, so passing the data
    // through unsorted would fail: 9F36 comes second here but last in the answer.
    const std::string icc = "5A084761739001010010"  // account: never on the receipt
                            "9F360200019F2701805F2A020840"
                            "9F0206000000001234"
                            "82025C00";
    // Both conditions are needed. Entry 0x1 with result 21, the result whose customer text is
    // "DECLINED BY CARD", yields the tags. The same entry with result 1, or the same result with
    // entry 0x2, yields no field at all.
    struct row {
        int         entry;
        int         result;
        std::string want;
    } const rows[] = {
        {0x1, 21, "5F2A020840" "82025C00" "9F0206000000001234" "9F270180" "9F36020001"},
        {0x1, 1, "<absent>"},
        {0x2, 21, "<absent>"},
    };
    for (const auto &r : rows) {
        u_txn_st *t   = txn({{"u_action", "txnrequest"}}, {{"icc", icc}});
        t->card_entry = r.entry;
        t->result     = r.result;
        u_txn_update_rcpt_data(t);
        EXPECT_EQ(get(t->response, "rcpt_emv_card_decline"), r.want) << r.entry << " " << r.result;
    }
}

TEST_F(TxnData, MerchantReceiptDataAndIds)
{
    u_txn_st *t = txn({{"u_action", "txnquick"}});
    // The card type picks the entry from the per-card tables: 0x2 looks up "MC". The "VISA" id is
    // there as a decoy, so an answer that took the wrong entry would show M-VISA instead of M-MC.
    t->cardtype = 0x2;
    M_hash_dict_insert(t->merchinfo->rcpt_data, "merch_name", "Shop");
    M_hash_dict_insert(t->merchinfo->merch_ids, "MC", "M-MC");
    M_hash_dict_insert(t->merchinfo->merch_ids, "VISA", "M-VISA");
    M_hash_dict_insert(t->merchinfo->merch_procs, "MC", "spdh");
    u_txn_add_receipt_data(t);
    EXPECT_EQ(get(t->response, "merch_name"), "Shop");
    EXPECT_EQ(get(t->response, "merch_id"), "M-MC");
    EXPECT_EQ(get(t->response, "merch_proc"), "spdh");

    // deviceload takes merchant data but no card fields; tab only on close
    u_txn_st *dl = txn({{"u_action", "deviceload"}});
    // A card type is set here as well, yet the expected answer holds nothing but the merchant
    // name. The exact comparison catches any card field that slips in.
    dl->cardtype = 0x2;
    M_hash_dict_insert(dl->merchinfo->rcpt_data, "merch_name", "Shop");
    u_txn_add_receipt_data(dl);
    EXPECT_EQ(from_dict(dl->response), (kv{{"merch_name", "Shop"}}));
    u_txn_st *tab = txn({{"u_action", "tab"}, {"u_tab", "open"}});
    M_hash_dict_insert(tab->merchinfo->rcpt_data, "merch_name", "Shop");
    u_txn_add_receipt_data(tab);
    EXPECT_TRUE(from_dict(tab->response).empty());
}

// ---- rendered receipts ----------------------------------------------------------------------

TEST_F(TxnData, RenderedReceiptsByRequestOrSettings)
{
    // A request can ask for receipts, but "no" does not switch off those enabled in the settings,
    // as the last row shows. An unknown type such as "bogus" is skipped and the known one beside
    // it still rendered. Where no type is given, and for json, the key names carry no format: they
    // go straight on to "cust_" or "merch_".
    struct row {
        std::string settings;
        kv          request;
        std::vector<std::string> prefixes; // every "u_rcpt_" key starts with one of them
        bool        some;                  // at least one key
    } const rows[] = {
        {"", {{"u_rcpt", "type=html|xml"}}, {"u_rcpt_html_", "u_rcpt_xml_"}, true},
        {"", {{"u_rcpt", "type=json"}}, {"u_rcpt_cust_", "u_rcpt_merch_"}, true},
        {"", {{"u_rcpt", "type=\"plain|bogus\";line_len=32"}}, {"u_rcpt_plain_"}, true},
        {"", {{"u_rcpt", "no"}, {"rcpt_x", "1"}}, {}, false},
        {"", {}, {}, false},
        {"[rcpt]\nenable=yes\ntype=plain|html\n", {}, {"u_rcpt_plain_", "u_rcpt_html_"}, true},
        {"[rcpt]\nenable=yes\n", {{"u_rcpt", "no"}}, {"u_rcpt_cust_", "u_rcpt_merch_"}, true},
    };
    for (const auto &r : rows) {
        // Reloads the settings for each row before the transaction is created, so an "enable=yes"
        // from one row cannot carry over into the next.
        settings(r.settings);
        kv request = r.request;
        request["u_action"] = "txnrequest";
        request["action"]   = "sale";
        request["amount"]   = "12.34";
        u_txn_st *t = txn(request);
        M_hash_dict_insert(t->response, "code", "AUTH");
        M_hash_dict_insert(t->response, "account", "XXXXXXXXXXXX0010");
        u_txn_update_rcpt_output(t);
        size_t n = 0;
        for (const auto &p : from_dict(t->response)) {
            // rfind with start position 0 can match only at the very beginning, which makes it a
            // starts-with test. Fields that are not rendered receipts, such as "code" and
            // "account", are passed over.
            if (p.first.rfind("u_rcpt_", 0) != 0)
                continue;
            n++;
            // A limit on the key names themselves, whatever the receipt's text: a new format or
            // block name must keep the full key, including the "u_rcpt_" prefix, within 31
            // characters.
            EXPECT_LE(p.first.size(), 31u) << p.first;
            bool matched = false;
            for (const auto &pre : r.prefixes)
                matched = matched || p.first.rfind(pre, 0) == 0;
            EXPECT_TRUE(matched) << p.first << " for " << r.settings << get(t->request, "u_rcpt");
        }
        // Checks the count against the row as well, because a row without any receipt key would
        // pass the loop above without a single comparison.
        EXPECT_EQ(n > 0, r.some) << r.settings << get(t->request, "u_rcpt");
        if (r.some && r.prefixes.size() == 2 && r.prefixes[0] == "u_rcpt_html_") {
            // The prefix check above would also pass if all keys belonged to one format. Counting
            // the two separately shows that "type=html|xml" really produced both.
            size_t html = 0, xml = 0;
            for (const auto &p : from_dict(t->response)) {
                html += p.first.rfind("u_rcpt_html_", 0) == 0;
                xml += p.first.rfind("u_rcpt_xml_", 0) == 0;
            }
            EXPECT_GT(html, 0u);
            if (!r.settings.empty())
                continue;
            EXPECT_GT(xml, 0u);
        }
    }
}

// ---- the customer's result text ---------------------------------------------------------------

TEST_F(TxnData, DoneMessage)
{
    // The outcome depends on several inputs together. With u_code 1 and result 10 the text is
    // "DECLINED" for card classes 0, but with 0x80 it becomes "TRANSACTION NOT COMPLETED", or
    // "TRANSACTION NOT APPROVED" when the answer has issuer_decline set to true. Result 26 reads
    // "CANCELED" in both cases. For balances the minus sign follows the dollar sign, and a missing
    // balance shows as $0.00.
    struct row {
        kv          request;
        int         u_code;
        int         result;
        kv          response;
        uint32_t    cardclasses;
        const char *text;
    } const rows[] = {
        {{{"u_action", "ping"}}, 2, 1, {}, 0, "UNKNOWN"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}}, 4, 1, {}, 0, "DATA SENT TO POS"},
        {{{"u_action", "tab"}, {"u_tab", "open"}, {"action", "sale"}}, 2, 1, {}, 0, "THANK YOU"},
        {{{"u_action", "txnrequest"}, {"action", "admin"}}, 2, 1, {}, 0, "THANK YOU"},
        {{{"u_action", "txnrequest"}, {"action", "balanceinq"}}, 2, 1, {{"balance", "12.34"}}, 0, "$12.34"},
        {{{"u_action", "txnrequest"}, {"action", "balanceinq"}}, 2, 1, {{"balance", "-0.50"}}, 0, "$-0.50"},
        {{{"u_action", "txnrequest"}, {"action", "balanceinq"}}, 2, 1, {{"balance", "-12.34"}}, 0, "$-12.34"},
        {{{"u_action", "txnrequest"}, {"action", "balanceinq"}}, 2, 1, {}, 0, "$0.00"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}}, 2, 1, {{"authamount", "0.00"}}, 0, "APPROVED"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}}, 2, 1, {}, 0, "APPROVED"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}}, 2, 1, {{"authamount", "5.00"}}, 0, "PARTIALLY APPROVED"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}}, 1, 10, {{"issuer_decline", "true"}}, 0x80,
         "TRANSACTION NOT APPROVED"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}}, 1, 10, {}, 0x80, "TRANSACTION NOT COMPLETED"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}}, 1, 26, {}, 0x80, "CANCELED"},
        {{{"u_action", "cardrequest"}}, 1, 18, {}, 0, "BAD READ"},
        {{{"u_action", "txnrequest"}}, 1, 21, {}, 0, "DECLINED BY CARD"},
        {{{"u_action", "txnrequest"}}, 1, 23, {}, 0, "CARD NOT SUPPORTED"},
        {{{"u_action", "txnrequest"}}, 1, 24, {}, 0, "NOT LOADED"},
        {{{"u_action", "txnrequest"}}, 1, 25, {}, 0, "FALLBACK NOT SUPPORTED"},
        {{{"u_action", "txnrequest"}}, 1, 26, {}, 0, "CANCELED"},
        {{{"u_action", "txnrequest"}}, 1, 10, {}, 0, "DECLINED"},
        {{{"u_action", "txnrequest"}}, 3, 14, {}, 0, "TRANSACTION NOT COMPLETED"},
        {{{"u_action", "txnrequest"}}, 0, 14, {}, 0, "TRANSACTION NOT COMPLETED"},
    };
    for (const auto &r : rows) {
        u_txn_st *t = txn(r.request);
        t->u_code   = r.u_code;
        t->result   = r.result;
        for (const auto &p : r.response)
            M_hash_dict_insert(t->response, p.first.c_str(), p.second.c_str());
        // Set after creation because the merchant data hangs off the transaction, and before the
        // message is built because the declined texts depend on it.
        t->merchinfo->cardclasses = r.cardclasses;
        // The message is a newly allocated string that the caller must release, which is why it is
        // checked by content and then freed in each pass.
        char *msg                 = u_txn_gen_done_message(t);
        EXPECT_STREQ(msg, r.text) << r.u_code << " " << r.result;
        M_free(msg);
    }
}

// ---- card not present -------------------------------------------------------------------------

TEST_F(TxnData, CardNotPresentAndItsReason)
{
    // An empty "cardpresent" counts as not present, just like "no", and the logged reason then
    // ends right after the equals sign and space. Industry 1 is the neutral value, so in those
    // rows the request alone decides.
    struct row {
        kv          request;
        uint32_t    industry;
        bool        cnp;
        const char *line;
    } const rows[] = {
        {{{"u_flags", "key"}}, 1, true, "Transaction is cnp: KEY flag"},
        {{}, 2, true, "Transaction is cnp: Ecomm or Moto industry"},
        {{}, 4, true, "Transaction is cnp: Ecomm or Moto industry"},
        {{{"cardpresent", "no"}}, 1, true, "Transaction is cnp: cardpresent = no"},
        {{{"cardpresent", ""}}, 1, true, "Transaction is cnp: cardpresent = "},
        {{{"cardpresent", "yes"}}, 1, false, nullptr},
        {{}, 1, false, nullptr},
    };
    for (const auto &r : rows) {
        kv request          = r.request;
        request["u_action"] = "txnrequest";
        u_txn_st *t         = txn(request);
        t->merchinfo->industry = r.industry;
        lines();
        EXPECT_EQ(u_txn_iscnp(t), r.cnp);
        // A row without a line expects an empty log, so a card that is present must not write any
        // reason at all.
        const std::vector<std::string> want = r.line != nullptr ? std::vector<std::string>{r.line}
                                                                : std::vector<std::string>{};
        EXPECT_EQ(lines(), want);
    }
}

// ---- standin ----------------------------------------------------------------------------------

TEST_F(TxnData, StandinEligibilityAfterTheServerExchange)
{
    // Key names and codes are matched without regard to case, hence the mixed spellings. The
    // processor matters for one answer: "noreply" allows standin for processor "x" but not for
    // "SPDH", while "conn_maxattempts" allows it for "spdh" too. In the rows with server class 5
    // there is no answer, and the action, the settings and the flags decide.
    struct row {
        const char *what;
        std::string settings;
        kv          request;
        kv          answer;
        int         cls;
        const char *proc;
        bool        eligible;
    } const rows[] = {
        {"noreply", "[standin]\nenabled=yes\n", {{"action", "sale"}}, {{"phard_code", "noreply"}}, 2, "x", true},
        {"noreply spdh", "[standin]\nenabled=yes\n", {{"action", "sale"}}, {{"phard_code", "noreply"}}, 2, "SPDH",
         false},
        {"maxattempts spdh", "[standin]\nenabled=yes\n", {{"action", "sale"}}, {{"msoft_code", "conn_maxattempts"}}, 2,
         "spdh", true},
        {"timeout code", "[standin]\nenabled=yes\n", {{"action", "refund"}}, {{"code", "timeout"}}, 2, "x", true},
        {"maxsends", "[standin]\nenabled=yes\n", {{"action", "force"}}, {{"msoft_code", "CONN_MAXSENDS"}}, 2, "x",
         true},
        {"retry", "[standin]\nenabled=yes\n", {{"action", "sale"}}, {{"phard_code", "Retry"}}, 4, "x", true},
        {"system error", "[standin]\nenabled=yes\n", {{"action", "sale"}}, {{"phard_code", "SYSTEM_ERROR"}}, 4, "x",
         true},
        {"decline", "[standin]\nenabled=yes\n", {{"action", "sale"}}, {{"phard_code", "DECLINE"}}, 4, "x", false},
        {"connfail", "[standin]\nenabled=yes\n", {{"action", "sale"}}, {}, 5, "x", true},
        {"fieldedit", "[standin]\nenabled=yes\n", {{"action", "admin"}, {"admin", "FieldEdit"}}, {}, 5, "x", true},
        {"balance", "[standin]\nenabled=yes\n", {{"action", "balanceinq"}}, {}, 5, "x", false},
        {"standin off", "[standin]\nenabled=no\n", {{"action", "sale"}}, {}, 5, "x", false},
        {"nostandin", "[standin]\nenabled=yes\n", {{"action", "sale"}, {"u_flags", "nostandin"}}, {}, 5, "x", false},
    };
    for (const auto &r : rows) {
        settings(r.settings);
        kv request          = r.request;
        request["u_action"] = "txnrequest";
        u_txn_st *t         = txn(request);
        // Any user id other than 0 will do. With 0 the transaction is refused, which the loop at
        // the end of this test checks.
        t->db_user_id       = 5;
        t->server_class     = r.cls;
        t->cardtype         = 0x1;
        // Left unset when the row has no answer, so those rows run with no server response at all,
        // not with an empty one.
        if (!r.answer.empty())
            t->server_response = to_dict(r.answer, M_HASH_DICT_CASECMP);
        // The processor is looked up by card type name, so the key has to agree with the card type
        // 0x1 set above; under another name the "spdh" rows would not see their processor.
        M_hash_dict_insert(t->merchinfo->merch_procs, "VISA", r.proc);
        EXPECT_EQ(u_txn_store_eligible_txn(t), r.eligible) << r.what;
    }

    // Already stored, a CSV answer, no user, another u_action: never.
    settings("[standin]\nenabled=yes\n");
    // Each pass raises one obstacle and leaves the others down: 0 is already stored, 1 has a CSV
    // answer, 2 has no user and 3 is a "cardrequest". A refusal therefore points to that one
    // condition.
    for (int i = 0; i < 4; i++) {
        u_txn_st *t     = txn({{"u_action", i == 3 ? "cardrequest" : "txnrequest"}, {"action", "sale"}});
        t->db_user_id   = i == 2 ? 0 : 5;
        t->server_class = 5;
        t->stored       = i == 0;
        if (i == 1)
            t->csv = M_strdup("a\r\n");
        EXPECT_FALSE(u_txn_store_eligible_txn(t)) << i;
    }
}

TEST_F(TxnData, StoredKindAndInitialisationFailure)
{
    settings("[standin]\nenabled=yes\n");
    // The "denylistqueue" flag changes the kind of a "txnrequest" to 4. The kind alone does not
    // decide the failure mark: three "txnquick" rows share kind 1, but just the return gets
    // "not_initialized", while a balance inquiry or the "nostandin" flag leaves the field out.
    struct row {
        kv          request;
        int         kind;
        const char *standin;
    } const rows[] = {
        {{{"u_action", "tab"}, {"u_tab", "open"}, {"action", "sale"}}, 2, "<absent>"},
        {{{"u_action", "passthrough"}, {"action", "sale"}}, 3, "not_initialized"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"u_flags", "denylistqueue"}}, 4, "not_initialized"},
        {{{"u_action", "txnquick"}, {"action", "return"}}, 1, "not_initialized"},
        {{{"u_action", "txnquick"}, {"action", "balanceinq"}}, 1, "<absent>"},
        {{{"u_action", "txnquick"}, {"action", "sale"}, {"u_flags", "nostandin"}}, 1, "<absent>"},
    };
    for (const auto &r : rows) {
        u_txn_st *t = txn(r.request);
        EXPECT_EQ(u_txn_stored_tran_type(t), r.kind) << r.request.at("u_action");
        u_txn_set_standin_initalize_failure(t);
        EXPECT_EQ(get(t->response, "u_standin"), r.standin) << r.request.at("u_action");
    }
}

// The merchant's exceptions become a mask over the card's standin and tab
// reasons; every step is written to the debug log.
TEST_F(TxnData, StandinAllowMask)
{
    // A chip card read by swipe (service code 201) and one without a chip.
    const std::string chip   = ";4761739001010010=30122011143804400000?";
    // Differs from the chip track in a single digit. After the equals sign come the expiry 3012
    // and the service code, here 101 instead of 201; the leading 2 is what announces a chip.
    const std::string nochip = ";4761739001010010=30121011143804400000?";
    const std::string pin    = "Adding to Standin allow mask: QZ_STORE_RESULT_ONLINEPIN";
    const std::string oda    = "Adding to Standin allow mask: QZ_STORE_RESULT_ODA_NOTPERFORMED";
    const std::string dchip  = "Adding to Standin allow mask: QZ_STORE_RESULT_ODA_NOTPERFORMED|QZ_STORE_RESULT_ONLINEPIN|"
                               "QZ_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN|QZ_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED|"
                               "QZ_STORE_RESULT_CVM_UNRECOGNIZED";
    const std::string us     = "Adding to Standin allow mask: QZ_STORE_RESULT_ELECTRON|QZ_STORE_RESULT_CONTACTLESS|"
                               "QZ_STORE_RESULT_SERVICE_2";
    const std::string clear  = "Clearing Standin allow mask: Processor does not allow exceptions";
    // The steps add up bitwise. In the first row the mask 0x586 is 0x4, 0x2 and 0x580 together. In
    // the second, 94 (0x5E) already contains 0x4, so combining it with 0x804 and 0x580 gives 0xDDE
    // and counts that bit once. The US step is expected in the rows with country 840 and not in
    // those with 124. The last row collects two steps and then loses them all, ending at 0.
    struct row {
        const char              *what;
        std::string              track;
        std::vector<std::string> flags;
        uint32_t                 cardtype;
        uint32_t                 country;
        const char              *proc;
        uint64_t                 mask;
        std::vector<std::string> steps; // lines after "Standin allows"
    } const rows[] = {
        {"chip, pin and no ODA, US", chip, {"emvpin_standin_allowed", "emvoda_none_standin_allowed"}, 0x1, 840, "x",
         0x586, {pin, oda, us}},
        {"chip debit, US", chip, {"debit_standin_allowed"}, 0x800, 840, "x", 94 | 0x804 | 0x580, {dchip, pin, us}},
        {"chip debit, pin too, Canada", chip, {"debit_standin_allowed", "emvpin_standin_allowed"}, 0x20000, 124, "x",
         94 | 0x804, {pin, dchip, pin}},
        {"swiped debit, Canada", nochip, {"debit_standin_allowed"}, 0x2000, 124, "x", 0x804, {pin}},
        {"credit, Canada, nothing allowed", chip, {}, 0x1, 124, "x", 0, {}},
        {"processor allows no exceptions", chip, {"emvpin_standin_allowed"}, 0x1, 840, "spdh", 0, {pin, us, clear}},
    };
    QZ_binranges *bins = nullptr;
    // One set of ranges serves all rows: account numbers starting with 4 are VISA. It is created
    // before the loop and released after it.
    ASSERT_EQ(QZ_binranges_create(&bins, "4::VISA", nullptr, nullptr, nullptr, 0), QZ_BINRANGES_SUCCESS);
    for (const auto &r : rows) {
        kv        request{{"trackdata", r.track}};
        u_txn_st *t = txn({{"u_action", "txnrequest"}, {"action", "sale"}});
        M_hash_dict_t *d = to_dict(request);
        ASSERT_EQ(QZ_card_create(&t->card, bins, d, nullptr, nullptr, 0), QZ_CARD_SUCCESS) << r.what;
        // Checks the premise of the row before relying on it. If the track were not read as a chip
        // card, or the other one were, the chip rows would be testing the wrong path.
        EXPECT_EQ((QZ_card_features(t->card) & QZ_CARD_FEATURE_CHIP) != 0, r.track == chip) << r.what;
        M_hash_dict_destroy(d);
        // Set by hand, so the debit types can be tried with the same account number. The
        // merchant's permitted types get the same value, which keeps the refusal for a wrong card
        // type out of this test.
        t->cardtype                         = static_cast<int32_t>(r.cardtype);
        t->merchinfo->country               = r.country;
        t->merchinfo->standin_cardtypes     = r.cardtype;
        // The key alone grants the exception; its value is left empty.
        for (const auto &f : r.flags)
            M_hash_dict_insert(t->merchinfo->term_flags, f.c_str(), "");
        M_hash_dict_insert(t->merchinfo->merch_procs, QZ_cardtype_to_str(r.cardtype), r.proc);
        lines();
        u_validate_standin_tab(t);

        // The card's own reasons serve as the base for the expected values, so the test does not
        // fix which reasons the card library reports. Only the effect of the mask is checked:
        // reasons 6 with mask 0x4, for instance, must leave 2.
        const uint64_t sorig = QZ_card_can_standin(t->card);
        const uint64_t torig = QZ_card_can_tab(t->card);
        std::vector<std::string> want;
        want.push_back(std::string("Standin allows: EMV PIN = ") +
                       (std::find(r.flags.begin(), r.flags.end(), "emvpin_standin_allowed") != r.flags.end() ? "yes"
                                                                                                            : "no") +
                       ", Debit = " +
                       (std::find(r.flags.begin(), r.flags.end(), "debit_standin_allowed") != r.flags.end() ? "yes"
                                                                                                           : "no") +
                       ", No ODA = " +
                       (std::find(r.flags.begin(), r.flags.end(), "emvoda_none_standin_allowed") != r.flags.end()
                            ? "yes"
                            : "no"));
        want.insert(want.end(), r.steps.begin(), r.steps.end());
        // With a mask of 0 the two "Applying" lines must be missing, whether nothing was allowed
        // or the processor's rule cleared the mask. The numbers in these lines are decimal, so
        // 0x586 appears as 1414.
        if (r.mask != 0) {
            want.push_back("Applying Standin allow mask to standin prohibit reasons, orig: " + std::to_string(sorig) +
                           ", mask: " + std::to_string(r.mask) + ", new: " + std::to_string(sorig & ~r.mask));
            want.push_back("Applying Standin allow mask to tab prohibit reasons, orig: " + std::to_string(torig) +
                           ", mask: " + std::to_string(r.mask) + ", new: " + std::to_string(torig & ~r.mask));
        }
        EXPECT_EQ(lines(), want) << r.what;
        EXPECT_EQ(static_cast<uint64_t>(t->standin_prohibit), sorig & ~r.mask) << r.what;
        EXPECT_EQ(static_cast<uint64_t>(t->tab_prohibit), torig & ~r.mask) << r.what;
    }
    QZ_binranges_destroy(bins);
}

TEST_F(TxnData, StandinRefusedForMacOrCardTypeAndExpiredCards)
{
    // The card type is 0x1 throughout, so a permitted set of 0x2 excludes it; the MAC row permits
    // the type and is refused for the MAC alone. The last card's track has the expiry 1012 and
    // adds 0x800000 to the reason 1, giving 0x800001.
    struct row {
        const char *what;
        const char *track;
        uint32_t    standin_types;
        bool        mac;
        int32_t     standin;
        bool        expired;
    } const rows[] = {
        {"card type not allowed", ";4761739001010010=30121011143804400000?", 0x2, false, 1, false},
        {"MAC required", ";4761739001010010=30121011143804400000?", 0x1, true, 1, false},
        {"expired", ";4761739001010010=10121011143804400000?", 0x2, false, 1 | 0x800000, true},
    };
    for (const auto &r : rows) {
        u_txn_st      *t = txn({{"u_action", "txnrequest"}, {"action", "sale"}});
        M_hash_dict_t *d = to_dict({{"trackdata", r.track}});
        ASSERT_EQ(QZ_card_create(&t->card, nullptr, d, nullptr, nullptr, 0), QZ_CARD_SUCCESS) << r.what;
        M_hash_dict_destroy(d);
        t->cardtype                     = 0x1;
        t->merchinfo->standin_cardtypes = r.standin_types;
        t->mac_gen_required             = r.mac;
        lines();
        u_validate_standin_tab(t);
        EXPECT_EQ(t->standin_prohibit, r.standin) << r.what;
        // The expiry bit must also show up among the tab reasons, and must be missing there for
        // the two cards that are still valid. The other tab reasons are left unchecked.
        EXPECT_EQ((t->tab_prohibit & 0x800000) != 0, r.expired) << r.what;
        const auto l = lines();
        // Looks for this one line and not for an exact log, because other lines may be written
        // along the way.
        EXPECT_NE(std::find(l.begin(), l.end(),
                            "Disallowing standin because MACing required or not standin allowed card type"),
                  l.end())
            << r.what;
    }
}

// ---- BIN ranges and chip data ------------------------------------------------------------------

TEST_F(TxnData, MerchantBinRangesFromCachedUserData)
{
    // A gift range that cannot be parsed is not an error: the second row still expects the call to
    // succeed, with 0 ranges. What the bins support depends on the merchant's card classes and not
    // on the ranges, as the third row shows with no range but debit and EBT supported.
    struct row {
        kv       user;
        uint32_t classes;
        size_t   ranges;
        bool     debit, interac, ebt;
    } const rows[] = {
        {{{"gift_binrange", "6000000000-6000009999"}}, 0x4, 1, true, false, false},
        {{{"gift_binrange", "not a range"}}, 0x80 | 0x10, 0, false, true, true},
        {{}, 0x8 | 0x20, 0, true, false, true},
    };
    for (const auto &r : rows) {
        u_txn_st *t               = txn({{"u_action", "txnrequest"}});
        // Filled in before the call, so the gift range is taken from the user data already held by
        // the transaction.
        t->user_data              = to_dict(r.user, M_HASH_DICT_CASECMP);
        t->merchinfo->cardclasses = r.classes;
        QZ_binranges *bins        = nullptr;
        char          err[256]    = "";
        ASSERT_TRUE(u_txn_get_merchant_bins(t, &bins, err, sizeof(err))) << err;
        EXPECT_EQ(QZ_binranges_num_ranges(bins), r.ranges);
        EXPECT_EQ(QZ_binranges_supports_debit(bins), r.debit);
        EXPECT_EQ(QZ_binranges_supports_interac(bins), r.interac);
        EXPECT_EQ(QZ_binranges_supports_ebt(bins), r.ebt);
        // Tried only where a range was expected. The number's first ten digits, 6000000000, are
        // the lower end of the range, so this covers the inclusive boundary. Bit 0x200 is tested
        // by itself because other type bits may be set beside it.
        if (r.ranges == 1) {
            EXPECT_EQ(QZ_binranges_cardtype(bins, "6000000000001234", false, nullptr, nullptr) & 0x200, 0x200u);
        }
        QZ_binranges_destroy(bins);
    }
}

TEST_F(TxnData, MergeIcc)
{
    // Added tags replace old ones with the same tag: in the last row 9F36 changes from 0001 to
    // 00FF. The result is in tag order, so 9F27 lands before 9F36 although it was added after it.
    // In the third row the added data has one hex digit too many; the merge fails as a whole, and
    // even its valid 9F36 must not have touched the stored data.
    struct row {
        const char *old_icc; // nullptr: none
        const char *add;
        bool        ok;
        const char *icc;
    } const rows[] = {
        {nullptr, "9F02060000000012349F360200FF", true, "9F02060000000012349F360200FF"},
        {"9F0206000000001234", "", true, "9F0206000000001234"},
        {"9F02060000000012349F36020001", "9F360200FF9F2701800", false, "9F02060000000012349F36020001"},
        {"9F02060000000012349F36020001", "9F360200FF9F270180", true, "9F02060000000012349F2701809F360200FF"},
    };
    for (const auto &r : rows) {
        u_txn_st *t = txn({{"u_action", "txnrequest"}});
        // With no old data the field is not created at all, so the merge has to cope with a
        // missing entry and not just with an empty one.
        if (r.old_icc != nullptr)
            u_enc_dict_insert(t->card_data, "icc", r.old_icc);
        EXPECT_EQ(u_merge_icc(t, r.add), r.ok) << r.add;
        EXPECT_EQ(card(t, "icc"), r.icc) << r.add;
    }
}

// The standalone loop prints two texts: each copy's blocks in the fixed
// order, then its other blocks, two line ends after each block and six at
// the end; the customer copy is French only for a French-speaking customer
// of a Canadian merchant.
TEST_F(TxnData, StandaloneReceiptTexts)
{
    // Of the three rows just the first meets both conditions, country 124 and language "fr". The
    // other two break one condition each and expect language 0.
    struct row {
        uint32_t    country;
        const char *language;
        int32_t     cust_lang;
    } const rows[] = {{124, "fr", 1}, {840, "fr", 0}, {124, "en", 0}};
    for (const auto &r : rows) {
        u_txn_st *t = txn({{"u_action", "standalone"}, {"action", "sale"}, {"amount", "12.34"},
                           {"u_language", r.language}});
        t->merchinfo->country  = r.country;
        t->merchinfo->industry = 1;
        for (const auto &p : kv{{"code", "AUTH"}, {"account", "XXXXXXXXXXXX0010"}, {"cardtype", "VISA"},
                                {"authamount", "12.34"}, {"merch_name", "Shop"}, {"rcpt_user_notes", "hi"}})
            M_hash_dict_insert(t->response, p.first.c_str(), p.second.c_str());
        char *merch = nullptr;
        char *cust  = nullptr;
        // Returns two allocated texts through its pointers, the merchant's and the customer's,
        // which the test releases at the end of the pass.
        u_txn_standalone_gen_receipt_data(t, &merch, &cust);

        // The blocks the plain writer makes from the same data.
        M_hash_dict_t *data = M_hash_dict_duplicate(t->response);
        // The writer needs the answer and the request in one dictionary. They are joined in a
        // copy, because the transaction's own response must stay as it is.
        for (const auto &p : from_dict(t->request))
            M_hash_dict_insert(data, p.first.c_str(), p.second.c_str());
        M_rcpt_config_t config{};
        config.lang[0]  = r.cust_lang;
        // Stays 0 in every row, also in the one with a French customer: the language choice
        // applies to the customer copy alone.
        config.lang[1]  = 0;
        config.country  = static_cast<int32_t>(r.country);
        // The currency stays 840 even for the merchant with country 124, so it does not follow the
        // country.
        config.currency = 840;
        config.industry = u_industry_to_rcpt_industry(t);
        // Lines are 40 characters wide and end in CR LF. The blocks come back in a dictionary of
        // their own, so the joined data can be released right after.
        M_hash_dict_t *blocks = M_rcpt_generate_plain(data, &config, 40, "\r\n");
        M_hash_dict_destroy(data);
        const char *order[] = {"merch_info", "type", "reference", "money", "disposition", "signature", "emv",
                               "notice"};
        for (const std::string prefix : {"merch", "cust"}) {
            std::string want;
            // A fresh copy for each of the two texts. Blocks are erased from it once placed, and
            // what remains are the candidates for the second part, while the original dictionary
            // keeps its order for the enumeration below.
            kv          rest = from_dict(blocks);
            for (const char *b : order) {
                const std::string name = prefix + "_" + b;
                auto              it   = rest.find(name);
                // An empty block adds neither text nor line ends. It is still erased below, so it
                // counts as dealt with.
                if (it != rest.end() && !it->second.empty())
                    want += it->second + "\r\n\r\n";
                if (it != rest.end())
                    rest.erase(it);
            }
            // The other blocks in the writer's order.
            M_hash_dict_enum_t *e = nullptr;
            const char         *k;
            const char         *v;
            M_hash_dict_enumerate(blocks, &e);
            while (M_hash_dict_enumerate_next(blocks, e, &k, &v)) {
                // Takes a block only if it was not placed by the fixed order and belongs to this
                // copy: while the "merch" text is built, the "cust_" blocks are passed over, since
                // the remainder still holds both.
                if (rest.count(k) != 0 && std::string(k).rfind(prefix + "_", 0) == 0 && v != nullptr && *v != '\0')
                    want += std::string(v) + "\r\n\r\n";
            }
            M_hash_dict_enumerate_free(e);
            // These six line ends come on top of the two after the last block, so a text with at
            // least one block ends in eight.
            want += "\r\n\r\n\r\n\r\n\r\n\r\n";
            EXPECT_EQ(std::string(prefix == "merch" ? merch : cust), want) << prefix << " " << r.country;
        }
        M_hash_dict_destroy(blocks);
        M_free(merch);
        M_free(cust);
    }
}
