// Tabs: opening one (a stored record of store type 2), closing it without
// the card ("Closing tab - Force") and on the device ("Transaction - Tab
// Close") against the simulated payment server and a real SQLite file.
#include "machine_road.hpp"
#include "standin_key.hpp"

#include "src/flow/u_flow.hpp"

#include <zorvane/u_vocab.h>

#include <ctime>
#include <regex>

using namespace flowtest;

namespace {

// Installed by SetUp as the source of the user id. The number has to agree with the userid that
// tab() writes and the db_user_id that run() sets, since a close looks its record up by user.
int32_t user_seven(M_sql_connpool_t *) { return 7; }

// The limits lie well above the amounts used here (15.00 at most against 100.00), so a refusal
// comes from the rule under test and not from a limit. The text must end with a newline, because
// Open appends a [tab] section straight after it.
constexpr const char *k_standin = "[standin]\nenabled=yes\nmax_tran_amount=100.00\nmax_aggregate_amount=1000.00\n"
                                  "max_trans=20\nmax_offline_time=3\n";

class Tabs : public MachineRoad {
protected:
    // Calls FlowRoad's set-up by name, so any set-up of MachineRoad's own is passed over and
    // start() runs here with this fixture's settings.
    void SetUp() override
    {
        FlowRoad::SetUp();
        start(k_standin);
        u_flow_user_id_source_set(user_seven);
        sql(standin_key_sql());
    }
    void TearDown() override
    {
        // The user id source is a process-wide setting. It stays in place while the base class
        // shuts down and is cleared afterwards, so that user 7 does not carry over into tests of
        // other fixtures.
        MachineRoad::TearDown();
        u_flow_user_id_source_set(nullptr);
    }

    // A tab (or another record) of user 7 with the amount in cents.
    void tab(int64_t id, int64_t cents, int type = 2)
    {
        const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
        const std::string i   = std::to_string(id);
        // The amount is stored twice: in cents in the meta row and as text in the 'amount' field.
        // The text keeps whole units only (1500 gives 15.00, and 1550 would too), so pass
        // multiples of 100 to keep both equal. No 'action' field is written; the tests that later
        // find action=sale thereby show that the close added it.
        sql("INSERT INTO stored_trans_meta (u_ttid, userid, stored_ts, last_send_ts, amount, type, proc_retry_cnt) "
            "VALUES (" + i + ", 7, " + now + ", 0, " + std::to_string(cents) + ", " + std::to_string(type) + ", 0);"
            "INSERT INTO stored_trans (u_ttid, userid, key, val) VALUES (" + i + ", 7, 'amount', '" +
            std::to_string(cents / 100) + ".00'), (" + i + ", 7, 'ordernum', 'T" + i + "'), (" + i +
            ", 7, 'u_cardtype', 'VISA'), (" + i + ", 7, 'u_cardclass', 'CREDIT')");
    }
    // Gives "gone" when the record no longer exists, so one comparison covers both a removed
    // record and a changed type.
    std::string type_of(int64_t id)
    {
        const auto r = rows("SELECT type FROM stored_trans_meta WHERE u_ttid = " + std::to_string(id));
        return r.empty() ? "gone" : r.at(0);
    }
    std::string field(int64_t id, const std::string &key)
    {
        const auto r = rows("SELECT val FROM stored_trans WHERE u_ttid = " + std::to_string(id) + " AND key = '" + key +
                            "'");
        return r.empty() ? "<none>" : r.at(0);
    }

    // Launches the machine as user 7 and waits for its end. The final machine status is dropped,
    // so callers judge by the result, the response and the stored record. The transaction is still
    // live on return: read it first, then hand it to finish().
    u_txn_st *run(M_state_machine_t *m, int32_t op, const kv &fields, int32_t flags = 0)
    {
        kv r = {{"username", "merchant"}, {"password", "secret"}};
        // Copied after the defaults, so a test can replace the username or password by naming it.
        for (const auto &p : fields)
            r[p.first] = p.second;
        u_txn_st *t = launch(m, r, [op, flags](u_txn_st *x) {
            x->action     = u_act::TAB;
            x->tab_action = op;
            x->flags      = flags;
            x->db_user_id = 7;
        });
        wait(t);
        return t;
    }
};

TEST_F(Tabs, Open)
{
    struct tc {
        const char *name;
        bool        only_standin;
        int32_t     tab_prohibit;
        int32_t     standin_prohibit;
        bool        opened;
    };
    // Without only_standin the tab_prohibit value decides, with it standin_prohibit does. Rows
    // three and four carry the same values (0 and 1) and differ only in the setting, which turns
    // an opened tab into a refusal.
    const std::vector<tc> cases = {
        {"a card that may", false, 0, 0, true},
        {"a card that may not open a tab", false, 1, 0, false},
        {"standin rules ignored", false, 0, 1, true},
        {"standin rules decide", true, 0, 1, false},
        {"tab rules ignored", true, 1, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings(std::string(k_standin) + (c.only_standin ? "[tab]\nonly_standin=yes\n" : ""));
        u_txn_st *t = launch(u_create_state_machine_store_tab_open(),
                             {{"action", "sale"}, {"amount", "5.00"}, {"ordernum", "O1"}}, [&c](u_txn_st *x) {
                                 x->action                   = u_act::TAB;
                                 x->tab_action               = u_tab::OPEN;
                                 x->db_user_id               = 7;
                                 // The request names no card class, so the class stored with the
                                 // tab can only be checked against this one bit of the merchant.
                                 x->merchinfo->cardclasses   = 0x2;
                                 x->tab_prohibit             = c.tab_prohibit;
                                 x->standin_prohibit         = c.standin_prohibit;
                             });
        const auto st = wait(t);
        if (c.opened) {
            EXPECT_EQ(st, M_STATE_MACHINE_STATUS_DONE);
            EXPECT_EQ(t->result, U_RES_SUCCESS);
            EXPECT_EQ(get(t->response, "verbiage"), "Tab opened");
            const std::string id = get(t->response, "ttid");
            // Has to stop the test on a mismatch: the lines below cut off the first character and
            // convert the rest, "U12" to 12, and the conversion throws on other text.
            ASSERT_TRUE(std::regex_match(id, std::regex("U[0-9]+"))) << id;
            EXPECT_EQ(type_of(std::stoll(id.substr(1))), "2");
            // An unknown card class of a merchant that takes credit cards.
            EXPECT_EQ(field(std::stoll(id.substr(1)), "u_cardclass"), u_cardclass_to_str(0x2));
        } else {
            EXPECT_EQ(st, M_STATE_MACHINE_STATUS_ERROR_STATE);
            EXPECT_EQ(t->result, 23);
            EXPECT_TRUE(M_str_eq_start(get(t->response, "verbiage").c_str(), "Card not permitted for opening a tab: "))
                << get(t->response, "verbiage");
        }
        finish(t);
    }
    // The records of all rows pile up in one database. Three of the five rows open a tab, so a
    // count of 3 also proves that the refused ones stored nothing.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM stored_trans_meta WHERE type = 2").at(0), "3");
}

TEST_F(Tabs, ForceClose)
{
    tab(30, 1500);
    tab(31, 0);
    tab(32, 700, 1); // a standin sale, not a tab
    tab(33, 900);
    struct tc {
        const char *name;
        kv          fields;
        std::string code; // the server's answer ("" none expected)
        int         result;
        std::string verbiage;
        int32_t     u_code;
        int64_t     id;
        std::string left; // the record's type afterwards
    };
    // The rows run in order and build on each other: the second close needs U30 already removed by
    // the first, and the last row expects tab 31 still open after the refusal for its zero amount.
    // Where no server answer is named, u_code is not compared.
    const std::vector<tc> cases = {
        {"declined", {{"u_ttid", "U30"}}, "DENY", U_RES_SUCCESS, "DECLINED", 1, 30, "gone"},
        {"a second close", {{"u_ttid", "U30"}}, "", U_RES_INVALID_PARAM, "ttid not found for user", 0, 30, "gone"},
        {"approved, named as ttid", {{"ttid", "u33"}}, "AUTH", U_RES_SUCCESS, "APPROVED", 2, 33, "gone"},
        {"not a tab", {{"u_ttid", "U32"}}, "", U_RES_INVALID_PARAM, "ttid not found for user", 0, 32, "1"},
        {"amount 0", {{"u_ttid", "U31"}}, "", U_RES_INVALID_PARAM, "Amount not set or is $0", 0, 31, "2"},
        {"missing", {}, "", U_RES_MISSING_PARAM, "Missing parameter: ttid/u_ttid", 0, 31, "2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.code.empty())
            server_->on("sale", answer(body({{"code", c.code}, {"verbiage", c.verbiage}, {"msoft_code", "INT_SUCCESS"},
                                             {"ttid", "4400"}})));
        // Taken before the run, so that the later size check proves the last request belongs to
        // this close and not to an earlier row.
        const size_t before = requests().size();
        u_txn_st    *t      = run(u_create_state_machine_store_tab_close_force(), u_tab::FORCE_CLOSE, c.fields);
        EXPECT_EQ(t->result, c.result);
        EXPECT_EQ(get(t->response, "verbiage"), c.verbiage);
        EXPECT_EQ(type_of(c.id), c.left);
        if (!c.code.empty()) {
            EXPECT_EQ(t->u_code, c.u_code);
            EXPECT_EQ(get(t->response, "code"), c.code);
            EXPECT_EQ(get(t->response, "ttid"), "4400");
            // A local copy that must outlive the reference taken to its last element below.
            const auto reqs = requests();
            ASSERT_GT(reqs.size(), before);
            // The stored fields go out as the sale, the library's own left out.
            const std::string &sent = reqs.back();
            EXPECT_NE(sent.find("action=sale"), std::string::npos) << sent;
            EXPECT_NE(sent.find("ordernum=T" + std::to_string(c.id)), std::string::npos) << sent;
            EXPECT_EQ(sent.find("u_cardtype"), std::string::npos) << sent;
        }
        finish(t);
    }
}

// The server cannot be reached: with standin the tab becomes a standin sale
// for the upload; without, it stays open.
TEST_F(Tabs, ForceCloseUnreachable)
{
    tab(40, 1500);
    tab(41, 1500);
    // The password check still reaches the server; the sale's connection
    // drops before an answer.
    sim::pay_server::reply drop;
    // This answer stays set for both closes, so the standin setting is the only thing that differs
    // between tab 40 and tab 41.
    drop.close = true;
    server_->on("sale", drop);
    u_txn_st *t = run(u_create_state_machine_store_tab_close_force(), u_tab::FORCE_CLOSE, {{"u_ttid", "U40"}});
    EXPECT_EQ(t->result, U_RES_SUCCESS);
    EXPECT_EQ(get(t->response, "u_standin"), "yes");
    EXPECT_TRUE(std::regex_match(get(t->response, "auth"), std::regex("SA[0-9A]{4}"))) << get(t->response, "auth");
    // The record keeps its u_ttid and changes from type 2 to type 1 in place, gaining the action
    // the upload sends.
    EXPECT_EQ(type_of(40), "1");
    EXPECT_EQ(field(40, "action"), "sale");
    finish(t);

    settings("[standin]\nenabled=no\n");
    t = run(u_create_state_machine_store_tab_close_force(), u_tab::FORCE_CLOSE, {{"u_ttid", "U41"}});
    EXPECT_EQ(t->result, U_RES_TRY_AGAIN);
    EXPECT_EQ(get(t->response, "verbiage"), "Tab not closed: A communication error occurred");
    EXPECT_EQ(type_of(41), "2");
    finish(t);
}

// Closing on the device without a device step after the sale: a declined
// sale removes the tab; only an unanswered sale becomes a standin. (A device
// step that fails after the answer: FlowTxn.TabClosedOnTheDeviceAfterAnAnswer
// in test_flow_txn.cpp, on a device.)
TEST_F(Tabs, CloseOnTheDevice)
{
    struct tc {
        const char *name;
        bool        reachable;
        std::string code;
        std::string left;
    };
    // The unanswered row must stay last, because it stops the server and nothing in this test
    // starts it again.
    const std::vector<tc> cases = {
        {"declined", true, "DENY", "gone"},
        {"approved", true, "AUTH", "gone"},
        {"unanswered", false, "", "1"},
    };
    int64_t id = 50;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reachable) {
            server_->on("sale", answer(body({{"code", c.code}, {"verbiage", c.code == "AUTH" ? "APPROVED" : "DECLINED"},
                                             {"msoft_code", "INT_SUCCESS"}, {"ttid", "77"}})));
        } else {
            server_->stop();
        }
        // Incremented before use, so the rows work on tabs 51, 52 and 53 and none meets a record
        // left by another.
        tab(++id, 1200);
        u_txn_st *t = run(u_create_state_machine_txn_tab_close(), u_tab::CLOSE, {{"u_ttid", "U" + std::to_string(id)}},
                          U_FLAG_NOCONFIRM);
        EXPECT_EQ(type_of(id), c.left);
        if (c.reachable) {
            EXPECT_EQ(get(t->response, "u_standin"), "");
            EXPECT_EQ(get(t->response, "code"), c.code);
        } else {
            EXPECT_EQ(get(t->response, "u_standin"), "yes");
            EXPECT_EQ(field(id, "action"), "sale");
        }
        finish(t);
    }
}

} // namespace
