// Merchant information: the parsers on a transaction object, and the pull,
// cache, load and expiry through the request road.
#include "flow_fixture.hpp"

#include "src/flow/process/u_merchinfo.hpp"
#include "src/flow/u_flow.hpp"

#include <zorvane/card.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_time.h>

#include <set>

using namespace flowtest;

namespace {

// Gives a parser test a bare transaction without a running flow: the constructor builds it from a
// one-entry request and the destructor destroys it. mi() hands out the transaction's own pointer,
// which is good only as long as the holder lives.
struct txn_holder {
    u_txn_st *t;
    txn_holder()
    {
        M_hash_dict_t *d = M_hash_dict_create(4, 75, 0);
        M_hash_dict_insert(d, "u_action", "txnrequest");
        t = u_txn_create(nullptr, d, nullptr);
        M_hash_dict_destroy(d);
    }
    ~txn_holder() { u_txn_destroy(t); }
    u_merchinfo_t *mi() const { return t->merchinfo; }
    std::string    verbiage() const
    {
        // An absent verbiage reads as an empty string, since a std::string must not be built from
        // a null pointer.
        const char *v = M_hash_dict_get_direct(t->response, "verbiage");
        return v != nullptr ? v : "";
    }
};

// Returns a sorted set, so a test can compare permissions or flags without depending on the
// dictionary's order or values.
std::set<std::string> keys(const M_hash_dict_t *d)
{
    std::set<std::string> out;
    for (const auto &p : from_dict(d))
        out.insert(p.first);
    return out;
}

const std::string k_cardparams_head = "cardtype,mac_required,can_standin,auth_merchid,auth_proc,indcode,emv";

// Certain transaction types bring related ones with them: "sale" also grants redemption and
// purchase, "refund" grants return, reload, credit and merchreturn, and "issue" grants activate,
// while preauth and void stay as they are. Both "1" and "yes" count as a set obscure flag. An
// empty flag refuses the user whatever the types say.
TEST(MerchinfoParsers, Getperms)
{
    struct tc {
        const char           *name;
        std::string           text;
        bool                  ok;
        std::set<std::string> trantypes;
        std::string           verbiage;
    };
    const std::vector<tc> cases = {
        {"sale widens", csv({{"obscure", "trantypes", "admintypes"}, {"1", "sale", "x"}}), true,
         {"sale", "redemption", "purchase"}, ""},
        {"refund widens", csv({{"obscure", "trantypes"}, {"yes", "refund|void"}}), true,
         {"return", "reload", "credit", "merchreturn", "refund", "void"}, ""},
        {"issue widens", csv({{"obscure", "trantypes"}, {"1", "issue"}}), true, {"activate", "issue"}, ""},
        {"no widening", csv({{"obscure", "trantypes"}, {"1", "preauth|void"}}), true, {"preauth", "void"}, ""},
        {"empty obscure", csv({{"obscure", "trantypes"}, {"", "sale"}}), false, {},
         "Only users with the obscure sensitive data flag set are allowed"},
        {"header only", "obscure,trantypes\r\n", false, {}, "Invalid getperms data"},
        {"empty", "", false, {}, "Invalid getperms data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new holder for each row, so permissions widened by one case cannot satisfy the next.
        txn_holder h;
        // After a refusal only the verbiage is compared; the trantypes column of those rows is not
        // looked at.
        EXPECT_EQ(u_merchinfo_user_load(h.t, c.text.c_str()), c.ok);
        if (c.ok)
            EXPECT_EQ(keys(h.mi()->trantypes), c.trantypes);
        else
            EXPECT_EQ(h.verbiage(), c.verbiage);
    }
}

// The first data row has no card type but fills the other columns with values that would show up
// if it counted, such as merchant id 999999 and processor "skip". The rows after it leave
// different columns empty, to show which row supplies each single value and which card types enter
// the maps.
TEST(MerchinfoParsers, Cardparams)
{
    txn_holder h;
    const std::string text = csv({{"cardtype", "mac_required", "can_standin", "auth_merchid", "auth_proc", "indcode",
                                   "emv"},
                                  {"", "yes", "yes", "999999", "skip", "f", "CONTACT"},
                                  {"visa", "no", "yes", "123456789", "", "R", "contact|contactless"},
                                  {"interac", "dukpt", "no", "77", "spdh", "m", ""},
                                  {"gift", "", "", "", "tsys", "", ""},
                                  {"visadebit", "", "", "", "", "", ""}});
    ASSERT_TRUE(u_merchinfo_cardparam_load(h.t, text.c_str()));
    const auto *mi = h.mi();
    EXPECT_EQ(mi->cardclasses, 0x2u | 0x80u | 0x40u | 0x4u);
    EXPECT_EQ(mi->industry, 0x1u);
    EXPECT_EQ(mi->proc_flags, 0x1u | 0x20u | 0x40u);
    EXPECT_EQ(mi->standin_cardtypes, QZ_cardtype_from_str("visa"));
    EXPECT_EQ(mi->dukpt_cardtypes, QZ_cardtype_from_str("interac"));
    EXPECT_EQ(mi->emv_cless_cardtypes, QZ_cardtype_from_str("visa"));
    // Merchant ids are cut to their last four characters, 123456789 giving 6789, and a shorter one
    // such as 77 stays whole. The single merchid is visa's, the first row with a card type;
    // interac's appears only in the map.
    EXPECT_STREQ(mi->merchid, "6789");
    EXPECT_EQ(from_dict(mi->merch_ids), (kv{{"visa", "6789"}, {"interac", "77"}}));
    // Visa's auth_proc is empty, so the single processor comes from the next row that has one,
    // interac, and gift's "tsys" does not replace it.
    EXPECT_STREQ(mi->proc, "spdh");
    EXPECT_EQ(from_dict(mi->merch_procs), (kv{{"interac", "spdh"}, {"gift", "tsys"}}));
    // The text has no disable_msr_entry column, which leaves swipe entry on.
    EXPECT_EQ(mi->msr_disabled, 0u);

    // A card parameter row that turns swipe entry off (read by the card
    // entry's choice of interfaces); a row without a card type counts not.
    txn_holder nomsr;
    ASSERT_TRUE(u_merchinfo_cardparam_load(
        nomsr.t, csv({{"cardtype", "disable_msr_entry"}, {"", "yes"}, {"visa", ""}}).c_str()));
    EXPECT_EQ(nomsr.mi()->msr_disabled, 0u);
    // Loaded into the same holder, whose flag was just seen to be 0, so the 1 can only stem from
    // the mc row. One "yes" is enough, even beside a visa row that is empty.
    ASSERT_TRUE(u_merchinfo_cardparam_load(
        nomsr.t, csv({{"cardtype", "disable_msr_entry"}, {"visa", ""}, {"mc", "yes"}}).c_str()));
    EXPECT_EQ(nomsr.mi()->msr_disabled, 1u);

    // No recognised class: credit.
    txn_holder other;
    // A row with an empty card type is still a row, so the load succeeds and falls back to the
    // credit class; a header with no row under it is refused.
    ASSERT_TRUE(u_merchinfo_cardparam_load(other.t, csv({{"cardtype"}, {""}}).c_str()));
    EXPECT_EQ(other.mi()->cardclasses, 0x2u);
    EXPECT_FALSE(u_merchinfo_cardparam_load(other.t, "cardtype\r\n"));
    EXPECT_EQ(other.verbiage(), "Invalid cardparams data");
}

// The no-signature limits are held in cents: "visa:25.00|50" gives 2500 for visa and, from the
// item without a card type, 5000 as the general limit. An unknown card type, an exponent, a second
// colon, a negative or an empty amount drops just that item. The currency is 840 when its code is
// absent or 0, and the language "en" when none is given.
TEST(MerchinfoParsers, Termparams)
{
    struct tc {
        const char *name;
        kv          params;
        std::string lang;
        uint32_t    currency;
        int64_t     nosig;
        std::map<uint64_t, uint64_t> limits;
    };
    const uint64_t visa = QZ_cardtype_from_str("visa");
    const std::vector<tc> cases = {
        {"limits", {{"merch_msr_nosig_limit", "visa:25.00|50"}}, "en", 840, 5000, {{visa, 2500}}},
        {"odd items ignored", {{"merch_msr_nosig_limit", "nosuch:5|visa:1e3|a:b:c|-5|visa:"}, {"currencycode", "0"}},
         "en", 840, 0, {}},
        {"codes and language", {{"currencycode", "124"}, {"countrycode", "124"}, {"merch_lang", "fr_CA"}}, "fr_", 124,
         0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        txn_holder     h;
        M_hash_dict_t *d = M_hash_dict_create(8, 75, 0);
        for (const auto &p : c.params)
            M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
        char *text = u_dict_serialize(d);
        M_hash_dict_destroy(d);
        ASSERT_TRUE(u_merchinfo_termparams_load(h.t, text));
        M_free(text);
        EXPECT_EQ(h.mi()->lang, c.lang);
        EXPECT_EQ(h.mi()->currency, c.currency);
        EXPECT_EQ(h.mi()->nosig_limit, c.nosig);
        std::map<uint64_t, uint64_t> got;
        for (const auto &p : c.limits) {
            uint64_t v = 0;
            // Only expected card types are looked up here, so a surplus limit would go unnoticed
            // but for the key count checked below.
            EXPECT_TRUE(M_hash_u64u64_get(h.mi()->nosig_limits, p.first, &v));
            got[p.first] = v;
        }
        EXPECT_EQ(got, c.limits);
        EXPECT_EQ(M_hash_u64u64_num_keys(h.mi()->nosig_limits), c.limits.size());
    }
    // Address lines 2 and 3 only with line 1; empty values left out.
    txn_holder h;
    // Here merch_addr2 comes without a first line and merch_phone is empty, so the name alone
    // reaches the receipt data. merch_cashback is filed as "cashback", without its prefix, and
    // merch_flags is split at the bars.
    ASSERT_TRUE(u_merchinfo_termparams_load(
        h.t, "merch_name=Shop;merch_addr2=Back;merch_phone=;merch_cashback=10.00;merch_flags=a|b;e2ekeys=yes"));
    EXPECT_EQ(from_dict(h.mi()->rcpt_data), (kv{{"merch_name", "Shop"}}));
    EXPECT_EQ(from_dict(h.mi()->merch_amounts), (kv{{"cashback", "10.00"}}));
    EXPECT_EQ(keys(h.mi()->term_flags), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(h.mi()->e2ekeys, 1u);
}

// What is demanded depends on the action, the merchant's flags and the device's capabilities
// together. With the same permissions, merchant flag 0x1 asks for emvcomplete when the device has
// capability 0x1 and for nothing more when it has none. A ping passes with no permissions at all.
TEST(MerchinfoParsers, Permissions)
{
    struct tc {
        const char *name;
        uint64_t    action;
        uint32_t    features;
        int32_t     caps;
        std::string perms;
        std::string missing;
    };
    const std::vector<tc> cases = {
        {"emv merchant and device", u_act::TXNREQUEST, 0x1, 0x1, "termload|admin|cardtype|reversal|void",
         "Missing emvcomplete permission"},
        {"emv merchant, device without", u_act::TXNREQUEST, 0x1, 0x0, "termload|admin|cardtype|reversal|void", ""},
        {"mac merchant and device", u_act::TXNSTART, 0x10, 0x8, "termload|admin|cardtype", "Missing interacmac permission"},
        {"finish", u_act::TXNFINISH, 0, 0, "reversal", "Missing void permission"},
        {"deviceload emv", u_act::DEVICELOAD, 0x1, 0x1, "", "Missing termload permission"},
        {"ping needs nothing", u_act::PING, 0x1, 0x1, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        txn_holder h;
        h.t->action            = c.action;
        h.t->dev_capabilities  = c.caps;
        h.mi()->proc_flags     = c.features;
        // The dictionary the transaction came with is destroyed first, as overwriting the pointer
        // would leak it. The new one is left to the transaction, since nothing here frees it.
        M_hash_dict_destroy(h.mi()->trantypes);
        h.mi()->trantypes = u_merchinfo_explode_perms(c.perms.c_str());
        // Starts out empty because passing rows compare it with "", which also checks that success
        // writes no message.
        char msg[128]     = "";
        EXPECT_EQ(u_merchinfo_verifyperms(h.t, msg, sizeof(msg)), c.missing.empty());
        EXPECT_EQ(std::string(msg), c.missing);
    }
}

/* ---- through the road ---- */

class Merchinfo : public FlowRoad {
protected:
    // Scripts the three answers that make up one pull, before the tests call start(). The
    // permissions include admin, cardtype, reversal and void besides the sale itself, as the
    // permission check runs on every loaded merchant. A test replaces an answer by registering the
    // same key again.
    void SetUp() override
    {
        FlowRoad::SetUp();
        server_->on("admin getperms",
                    answer(csv({{"obscure", "trantypes", "admintypes"},
                                {"1", "sale|refund|admin|cardtype|reversal|void", "merchinfo"}})));
        server_->on("admin merchinfo cardparams",
                    answer(csv({{"cardtype", "auth_merchid", "indcode"}, {"visa", "5555", "r"}})));
        server_->on("admin merchinfo termparams",
                    answer(body({{"code", "SUCCESS"}, {"merch_name", "Shop"}, {"currencycode", "840"}})));
    }
    // The user name is a parameter because the cached data and its expiry are kept per user:
    // another name means another row and another pull.
    kv sale(const std::string &name = "merchant")
    {
        return call_on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1.00"},
                               {"username", name}, {"password", "p"}});
    }
    // Counts over the whole log since the server started, so a full pull adds 3 and the totals in
    // the tests are cumulative. The sale is not counted, its action being "sale".
    size_t admin_requests()
    {
        size_t n = 0;
        for (const auto &r : requests())
            n += r.find("action=admin") != std::string::npos ? 1 : 0;
        return n;
    }
};

TEST_F(Merchinfo, PulledCachedAndLoaded)
{
    start();
    auto a = sale();
    EXPECT_EQ(a["u_errorcode"], "SUCCESS") << a["verbiage"];
    EXPECT_EQ(admin_requests(), 3u);
    EXPECT_EQ(rows("SELECT command FROM command ORDER BY command"),
              (std::vector<std::string>{"cardparams", "getperms", "termparams"}));
    const int64_t now  = static_cast<int64_t>(M_time());
    // The next pull falls two to three hours ahead. The clock is read after the pull, so the lower
    // bound needs the five seconds of slack: a pull at 1000 may give 8200, and with now at 1002
    // the bound is 8197.
    const int64_t next = std::stoll(rows("SELECT next_pull_ts FROM user")[0]);
    EXPECT_GE(next, now + 7200 - 5);
    EXPECT_LT(next, now + 10800 + 5);

    // Fresh cache: loaded without asking; "refund" alone was widened, so a
    // "return" passes the permission check.
    a = call_on_device({{"u_action", "txnrequest"}, {"action", "return"}, {"amount", "1.00"},
                        {"username", "merchant"}, {"password", "p"}});
    EXPECT_EQ(a["u_errorcode"], "SUCCESS") << a["verbiage"];
    EXPECT_EQ(admin_requests(), 3u);

    // A cache that cannot be read fails the request and forces a pull.
    sql("UPDATE command SET data = '' WHERE command = 'termparams'");
    // Only the stored text is emptied and next_pull_ts still lies ahead, so the cache counts as
    // fresh and is loaded instead of being pulled again.
    a = sale();
    EXPECT_EQ(a["u_errorcode"], "TRY_AGAIN");
    EXPECT_EQ(a["verbiage"], "Invalid termparams data: empty");
    // A timestamp of 1 lies long in the past, which makes the next request pull.
    EXPECT_EQ(rows("SELECT next_pull_ts FROM user")[0], "1");
    a = sale();
    EXPECT_EQ(a["u_errorcode"], "SUCCESS") << a["verbiage"];
    // Three from the first pull and three from this one: the failed sale asked for nothing, and
    // the repeat fetched all three parts, not just the damaged one.
    EXPECT_EQ(admin_requests(), 6u);
}

TEST_F(Merchinfo, PullFailures)
{
    start();
    // The code is SUCCESS, so the failure comes from the answer holding no table and not from a
    // refusal. The server's own verbiage is passed on behind the name of the part.
    server_->on("admin merchinfo cardparams", answer(body({{"code", "SUCCESS"}, {"verbiage", "no csv"}})));
    auto a = sale();
    EXPECT_EQ(a["u_errorcode"], "PELLORN_DATA_MISMATCH");
    EXPECT_EQ(a["verbiage"], "cardparams failure: no csv");
    // The cardparams answer is put right as well, so the second failure can only come from the
    // empty obscure flag.
    server_->on("admin getperms", answer(csv({{"obscure", "trantypes"}, {"", "sale"}})));
    server_->on("admin merchinfo cardparams",
                answer(csv({{"cardtype", "auth_merchid", "indcode"}, {"visa", "5555", "r"}})));
    a = sale();
    EXPECT_EQ(a["u_errorcode"], "PERMISSION_ERROR");
    EXPECT_EQ(a["verbiage"], "Only users with the obscure sensitive data flag set are allowed");
}

// The names hold the SQL LIKE wildcards % and _. An unescaped pattern made from "m%x:" would also
// reach mAx:1, and one from "m_y:" would reach mzy:1. The sales come first and must succeed,
// because a user without a row could not show that it was spared.
TEST_F(Merchinfo, ExpiryReachesClerksButNotLookAlikes)
{
    start();
    // Users as the payment server would have them: a merchant and its
    // clerks, and names that only match an unescaped pattern.
    for (const char *name : {"m%x:1", "m%x:2", "m_y:1", "mzy:1", "mAx:1", "m%x"})
        ASSERT_EQ(sale(name)["u_errorcode"], "SUCCESS") << name;
    auto a = call({{"u_action", "expirecached"}, {"username", "m%x:1"}, {"password", "p"}});
    EXPECT_EQ(a["u_errorcode"], "SUCCESS");
    EXPECT_EQ(a["verbiage"], "Cached data expired");
    // The list is exact: the clerk who did not ask, m%x:2, is expired too, while mAx:1 and the
    // plain m%x without a clerk part are not.
    EXPECT_EQ(rows("SELECT username FROM user WHERE next_pull_ts = 1 ORDER BY username"),
              (std::vector<std::string>{"m%x:1", "m%x:2"}));
    a = call({{"u_action", "expirecached"}, {"username", "m_y:1"}, {"password", "p"}});
    // Users expired by the first call still hold 1, hence the narrowing by name. The _ in this
    // query is itself a wildcard, so a wrongly expired mzy:1 would turn up in the result.
    EXPECT_EQ(rows("SELECT username FROM user WHERE next_pull_ts = 1 AND username LIKE 'm_y%'"),
              (std::vector<std::string>{"m_y:1"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM user WHERE username = 'mzy:1' AND next_pull_ts = 1")[0], "0");
    // Expired users pull again.
    const size_t before = admin_requests();
    // Uses the clerk who was expired through the other's request, so the three new requests prove
    // that the mark takes effect for him as well.
    sale("m%x:2");
    EXPECT_EQ(admin_requests(), before + 3);
}

} // namespace
