// The stored-data request machines (list, totals, activity, stored
// responses) with the password check against the simulated payment server
// and the stored records of a real SQLite file.
#include "machine_road.hpp"

#include "src/flow/u_flow.hpp"

#include <zorvane/u_vocab.h>

using namespace flowtest;

namespace {

// Makes the login belong to user 7, whatever the pool holds. Records of user 8 must then stay
// invisible.
int32_t user_seven(M_sql_connpool_t *) { return 7; }

// The expected rows are written out by position against these 21 columns: amount is the 8th,
// timestamp the 20th and store_type the last.
const char *k_list_header = "ttid,proc,type,entrymode,card,pclevel,account,amount,cardholdername,clerkid,comments,"
                            "custref,expdate,examount,cashback,ordernum,ptrannum,stationid,tax,timestamp,store_type";

// Holds one record for each distinction the machines have to make: standin or tab, own or another
// user's, waiting or already uploaded.
class StoredRequests : public MachineRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        start();
        // Outlives the fixture object unless it is reset, which TearDown does.
        u_flow_user_id_source_set(user_seven);
        // The canned answers are keyed by the action followed by its admin value and, for
        // merchinfo, a further word, so the two merchinfo requests get different replies.
        server_->on("admin getperms", answer(csv({{"obscure", "trantypes", "admintypes"}, {"1", "sale", ""}})));
        server_->on("admin merchinfo cardparams",
                    answer(csv({{"cardtype", "auth_merchid", "indcode"}, {"visa", "5555", "r"}})));
        server_->on("admin merchinfo termparams",
                    answer(body({{"code", "SUCCESS"}, {"merch_name", "Shop"}, {"currencycode", "840"}})));
        // A standin sale and a tab of user 7, a sale of user 8, and an
        // uploaded sale of user 7 answered by the server as ttid 555.
        sql("INSERT INTO stored_trans_meta (u_ttid, userid, stored_ts, last_send_ts, amount, type, proc_retry_cnt) "
            "VALUES (17, 7, 1000, 0, 1205, 1, 0), (18, 7, 1001, 0, 300, 2, 0), (19, 8, 1002, 0, 999, 1, 0);"
            "INSERT INTO stored_trans (u_ttid, userid, key, val) VALUES (17, 7, 'amount', '12.05'), "
            "(17, 7, 'action', 'sale'), (18, 7, 'amount', '3.00'), (19, 8, 'amount', '9.99');"
            "INSERT INTO stored_response_meta (u_ttid, ttid, userid, stored_ts) VALUES (40, 555, 7, 2000);"
            "INSERT INTO stored_response (u_ttid, userid, key, val, type) VALUES (40, 7, 'code', 'AUTH', 2), "
            "(40, 7, 'verbiage', 'APPROVED', 2), (40, 7, 'amount', '4.00', 1), (40, 7, 'action', 'sale', 1)");
    }
    void TearDown() override
    {
        // The user source is reset only after the road has been taken down.
        MachineRoad::TearDown();
        u_flow_user_id_source_set(nullptr);
    }

    u_txn_st *request(M_state_machine_t *m, uint64_t action, int32_t op, const kv &fields)
    {
        // Fields from the test replace the default login where the names are the same.
        kv r = {{"username", "merchant"}, {"password", "secret"}};
        for (const auto &p : fields)
            r[p.first] = p.second;
        u_txn_st *t = launch(m, r, [action, op](u_txn_st *x) {
            x->action = action;
            // Tabs and standins keep their operation in different members. The machine is the same
            // for both, so the action decides which one applies.
            if (action == u_act::TAB)
                x->tab_action = op;
            else
                x->stored_action = op;
        });
        // The final status is dropped here; the tests judge a request by the transaction. It is
        // handed back after its run, and the caller has to finish it.
        wait(t);
        return t;
    }
    // A std::string cannot be built from a null pointer, and the marker keeps "no CSV at all"
    // apart from an empty one.
    static std::string csv_of(const u_txn_st *t) { return t->csv != nullptr ? t->csv : "<none>"; }
};

// One list machine serves both kinds. The action selects the stored type: STANDIN shows the type 1
// record U17, TAB the type 2 record U18. U19 is also type 1 but belongs to user 8, so it must not
// appear.
TEST_F(StoredRequests, ListsByKind)
{
    struct tc {
        const char *name;
        uint64_t    action;
        int32_t     op;
        std::string csv;
    };
    const std::vector<tc> cases = {
        {"standin", u_act::STANDIN, u_standin::LIST,
         std::string(k_list_header) + "\r\nU17,,sale,,,,,12.05,,,,,,,,,,,,1000,standin auth"},
        {"tabs", u_act::TAB, u_tab::LIST, std::string(k_list_header) + "\r\nU18,,,,,,,3.00,,,,,,,,,,,,1001,tab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        u_txn_st *t = request(u_create_state_machine_store_tran_list(), c.action, c.op, {});
        EXPECT_EQ(csv_of(t), c.csv);
        EXPECT_EQ(t->u_code, 2);
        finish(t);
    }
    // A stored id of another user lists nothing; a server ttid is no stored id.
    u_txn_st *t = request(u_create_state_machine_store_tran_list(), u_act::STANDIN, u_standin::LIST,
                          {{"u_ttid", "U19"}});
    // Asking for another user's record is no error and gives an empty list, which is the header
    // without a line end.
    EXPECT_EQ(csv_of(t), k_list_header);
    finish(t);
    t = request(u_create_state_machine_store_tran_list(), u_act::STANDIN, u_standin::LIST, {{"ttid", "999"}});
    // The value 999 in the ttid field is not taken as a stored id, so the request counts as having
    // none. It fails without producing a CSV, instead of falling back to the full list.
    EXPECT_EQ(t->result, U_RES_MISSING_PARAM);
    EXPECT_EQ(get(t->response, "verbiage"), "Missing parameter: ttid/u_ttid");
    EXPECT_EQ(csv_of(t), "<none>");
    finish(t);
}

TEST_F(StoredRequests, TotalsAndActivity)
{
    // Only U17 counts as waiting, so 1205 cents become $12.05; with the 9.99 of user 8 it would be
    // $22.04. The uploaded figures come from the stored response 40, with its code AUTH and amount
    // 4.00.
    u_txn_st *t = request(u_create_state_machine_store_tran_totals(), u_act::STANDIN, u_standin::TOTALS, {});
    EXPECT_EQ(t->result, U_RES_SUCCESS);
    EXPECT_EQ(get(t->response, "verbiage"), "Success");
    EXPECT_EQ(get(t->response, "num_trans"), "1");
    EXPECT_EQ(get(t->response, "total_amount"), "$12.05");
    EXPECT_EQ(get(t->response, "uploaded_num_auth"), "1");
    EXPECT_EQ(get(t->response, "uploaded_amount_auth"), "$4.00");
    EXPECT_EQ(t->u_code, 2);
    finish(t);

    t = request(u_create_state_machine_store_tran_totals(), u_act::TAB, u_tab::TOTALS, {});
    EXPECT_EQ(get(t->response, "num_trans"), "1");
    EXPECT_EQ(get(t->response, "total_amount"), "$3.00");
    // Totals of tabs carry no uploaded figures, although the same user has an uploaded sale.
    EXPECT_EQ(get(t->response, "uploaded_num_auth"), "");
    finish(t);

    t = request(u_create_state_machine_store_tran_activity(), u_act::STANDIN, u_standin::ACTIVITY, {});
    const std::string act = csv_of(t);
    // Cuts the text at the first line end to compare the header alone.
    EXPECT_EQ(act.substr(0, act.find("\r\n")),
              "u_ttid,ttid,standin_timestamp,stored_timestamp,uploaded_timestamp,ordernum,account,cardtype,amount,"
              "authamount,code");
    // Rows are searched for and not compared whole, so their order does not matter here. The
    // activity joins both sources: U17 is still waiting, and U40 is uploaded and shown with its
    // server ttid.
    EXPECT_NE(act.find("U17,"), std::string::npos) << act;
    EXPECT_NE(act.find("U40,555,"), std::string::npos) << act;
    EXPECT_EQ(act.find("U19"), std::string::npos) << act;
    finish(t);
}

TEST_F(StoredRequests, StoredResponses)
{
    struct tc {
        const char *name;
        kv          fields;
        int         result;
        std::string verbiage;
    };
    // A stored response can be found by either id, and it is replayed: the verbiage and code
    // expected on success are the server's own from record 40. A request that finds nothing gets a
    // verbiage from the machine.
    const std::vector<tc> gets = {
        {"missing", {}, U_RES_INVALID_PARAM, "Missing ttid/u_ttid"},
        {"by the server's ttid", {{"ttid", "555"}}, U_RES_SUCCESS, "APPROVED"},
        {"by the stored id", {{"u_ttid", "U40"}}, U_RES_SUCCESS, "APPROVED"},
        {"another user's record", {{"u_ttid", "U19"}}, U_RES_INVALID_PARAM, "ttid not found for user"},
    };
    for (const auto &c : gets) {
        SCOPED_TRACE(c.name);
        u_txn_st *t = request(u_create_state_machine_store_tran_response_get(), u_act::STANDIN, u_standin::GETRESP,
                              c.fields);
        EXPECT_EQ(t->result, c.result);
        EXPECT_EQ(get(t->response, "verbiage"), c.verbiage);
        if (c.result == U_RES_SUCCESS) {
            EXPECT_EQ(get(t->response, "code"), "AUTH");
        }
        finish(t);
    }

    // Has to run before the deletes below, which remove the only record it can list.
    u_txn_st *t = request(u_create_state_machine_store_tran_response_list(), u_act::STANDIN, u_standin::LISTRESP, {});
    EXPECT_EQ(csv_of(t), "u_ttid,ttid,timestamp,code,verbiage\r\nU40,,,AUTH,APPROVED");
    finish(t);

    // The second delete of U40 relies on the first having succeeded, and shows that a repeated
    // delete is reported as not found.
    const std::vector<tc> dels = {
        {"missing", {}, U_RES_INVALID_PARAM, "Missing ttid/u_ttid"},
        {"first", {{"u_ttid", "U40"}}, U_RES_SUCCESS, "Success"},
        {"second", {{"u_ttid", "U40"}}, U_RES_INVALID_PARAM, "ttid not found for user"},
    };
    for (const auto &c : dels) {
        SCOPED_TRACE(c.name);
        t = request(u_create_state_machine_store_tran_response_del(), u_act::STANDIN, u_standin::DELRESP, c.fields);
        EXPECT_EQ(t->result, c.result);
        EXPECT_EQ(get(t->response, "verbiage"), c.verbiage);
        finish(t);
    }
    // Record 40 had four field rows and was the only one in this table, so zero shows that one
    // delete removes all of them.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM stored_response").at(0), "0");
}

} // namespace
