// Stored update and void machines: password check against the simulated
// payment server, the stored records of a real SQLite file, the online
// reversal of an uploaded transaction through the passthrough.
#include "machine_road.hpp"

#include "src/flow/u_flow.hpp"

#include <zorvane/u_vocab.h>

#include <ctime>

using namespace flowtest;

namespace {

// Stands in for the user lookup and ignores the pool, so the merchant login below belongs to user
// 7, the owner of the inserted records.
int32_t user_seven(M_sql_connpool_t *) { return 7; }

// Each request replaces txn_, so a test has to finish the current transaction before it makes the
// next request.
class StoreEdit : public MachineRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        start();
        // This setting is not tied to the fixture object and would outlive the test, so TearDown
        // takes it back.
        u_flow_user_id_source_set(user_seven);
        // The upload lock is judged by the age of last_send_ts, so these times must be relative to
        // the present. With 100 s still locked and 700 s free again, the limit lies somewhere
        // between the two.
        const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
        // Local sales (one taken by an upload 100 s ago, one 700 s ago), and
        // an uploaded sale whose response has the server's ttid 555.
        sql("INSERT INTO stored_trans_meta (u_ttid, userid, stored_ts, last_send_ts, amount, type, proc_retry_cnt) "
            "VALUES (17, 7, 1, 0, 1000, 1, 0), (19, 7, 1, " + now + " - 100, 500, 1, 0), (20, 7, 1, " + now +
            " - 700, 500, 1, 0);"
            "INSERT INTO stored_trans (u_ttid, userid, key, val) VALUES (17, 7, 'amount', '10.00');"
            "INSERT INTO stored_response_meta (u_ttid, ttid, userid, stored_ts) VALUES (40, 555, 7, 1);");
    }
    void TearDown() override
    {
        // The road is taken down first, so the user source stays in place until that is done.
        MachineRoad::TearDown();
        u_flow_user_id_source_set(nullptr);
    }

    // Runs the machine for a u_standin request; its final status.
    M_state_machine_status_t request(M_state_machine_t *m, int32_t op, const kv &fields)
    {
        // The login is the default, and a field of the same name given by the test replaces it.
        kv r = {{"username", "merchant"}, {"password", "secret"}};
        for (const auto &p : fields)
            r[p.first] = p.second;
        txn_ = launch(m, r, [op](u_txn_st *t) {
            t->action        = u_act::STANDIN;
            t->stored_action = op;
        });
        return wait(txn_);
    }
    std::string verbiage() const { return get(txn_->response, "verbiage"); }

    u_txn_st *txn_ = nullptr;
};

// The cases run in order on the same records. U17 is gone after the first, which is what makes the
// second a repeated delete, and U20 is gone after the fourth.
TEST_F(StoreEdit, LocalVoid)
{
    struct tc {
        const char *name;
        std::string u_ttid;
        int         result;
        std::string verbiage;
        std::string left; // stored records left afterwards
    };
    // The lower-case u17 is parsed like U17, since it gets as far as "not found"; Uxyz already
    // fails in parsing.
    const std::vector<tc> cases = {
        {"a local sale", "U17", U_RES_SUCCESS, "Success: Transaction voided", "19,20"},
        {"a second delete", "u17", U_RES_INVALID_PARAM, "ttid not found for user", "19,20"},
        {"taken by an upload 100 s ago", "U19", U_RES_INVALID_PARAM, "ttid currently locked", "19,20"},
        {"taken 700 s ago", "U20", U_RES_SUCCESS, "Success: Transaction voided", "19"},
        {"unparsable", "Uxyz", U_RES_INVALID_PARAM, "Invalid parameter: ttid/u_ttid could not be parsed", "19"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto st = request(u_create_state_machine_store_tran_void(), u_standin::VOID, {{"u_ttid", c.u_ttid}});
        // A refused local void ends the machine in its error state, unlike a declined online
        // reversal, which ends as done.
        EXPECT_EQ(st, c.result == U_RES_SUCCESS ? M_STATE_MACHINE_STATUS_DONE : M_STATE_MACHINE_STATUS_ERROR_STATE);
        EXPECT_EQ(txn_->result, c.result);
        EXPECT_EQ(verbiage(), c.verbiage);
        // Joins the remaining ids in ascending order, for example to "19,20", so that one
        // comparison shows both a record wrongly deleted and one wrongly kept.
        std::string left;
        for (const auto &r : rows("SELECT u_ttid FROM stored_trans_meta ORDER BY u_ttid"))
            left += (left.empty() ? "" : ",") + r;
        EXPECT_EQ(left, c.left);
        finish(txn_);
    }
    // The void must remove the field rows as well as the meta row.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM stored_trans WHERE u_ttid = 17").at(0), "0");
    // The password check may talk to the server, but a void of a local record must not send a
    // reversal.
    for (const auto &r : requests())
        EXPECT_EQ(r.find("action=reversal"), std::string::npos) << r;
}

// A void of an uploaded sale is a reversal under the server's ttid, sent to
// the simulated server; its stored response goes only when the reversal was
// approved.
TEST_F(StoreEdit, VoidOfAnUploadedSale)
{
    struct tc {
        const char *name;
        std::string code;
        int         result;
        std::string verbiage;
        std::string responses_left;
    };
    // The declined case has to come first: approval deletes the stored response that a further
    // void of U40 would need.
    const std::vector<tc> cases = {
        {"declined", "DENY", U_RES_PELLORN_ERROR, "DECLINE", "1"},
        {"approved", "AUTH", U_RES_SUCCESS, "APPROVED", "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set again in each pass, because the two cases need different answers to the same
        // reversal.
        server_->on("reversal", answer(body({{"code", c.code}, {"verbiage", c.verbiage}, {"msoft_code", "INT_SUCCESS"}})));
        const auto st = request(u_create_state_machine_store_tran_void(), u_standin::VOID, {{"u_ttid", "U40"}});
        // The machine is done once the server has answered, even with a decline; the outcome is in
        // the result alone.
        EXPECT_EQ(st, M_STATE_MACHINE_STATUS_DONE);
        // The request came in as STANDIN and was turned into a passthrough to go online.
        EXPECT_EQ(txn_->action, u_act::PASSTHROUGH);
        EXPECT_EQ(txn_->result, c.result);
        EXPECT_EQ(verbiage(), c.verbiage);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM stored_response_meta WHERE u_ttid = 40").at(0), c.responses_left);
        const auto reqs = requests();
        ASSERT_FALSE(reqs.empty());
        // The newline in the search text makes the value match to its end, so ttid=5551 would not
        // pass for 555. Since u_ttid=555 would still match the second search, the third one rules
        // out that the local id was sent along.
        EXPECT_NE(reqs.back().find("action=reversal\n"), std::string::npos) << reqs.back();
        EXPECT_NE(reqs.back().find("ttid=555\n"), std::string::npos) << reqs.back();
        EXPECT_EQ(reqs.back().find("u_ttid"), std::string::npos) << reqs.back();
        finish(txn_);
    }
}

TEST_F(StoreEdit, Update)
{
    struct tc {
        const char *name;
        kv          fields;
        int         result;
        std::string verbiage;
        // Number of field edits this case sends to the server.
        int         online;
    };
    const std::vector<tc> cases = {
        {"nothing to change", {{"u_ttid", "U17"}}, U_RES_SUCCESS, "Success: No data updated", 0},
        {"not the user's", {{"u_ttid", "U99"}}, U_RES_INVALID_PARAM, "ttid not found for user", 0},
        {"missing", {}, U_RES_MISSING_PARAM, "Missing parameter: ttid/u_ttid", 0},
        {"uploaded: a field edit online", {{"u_ttid", "U40"}}, U_RES_SUCCESS, "Edited", 1},
    };
    // The answer is chosen by the action and the admin value together.
    server_->on("admin fieldedit", answer(body({{"code", "AUTH"}, {"verbiage", "Edited"}})));
    // The server's request list keeps growing over the loop, so the edits are compared with a
    // running total: 0, 0, 0 and then 1.
    int online = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        request(u_create_state_machine_store_tran_update(), u_standin::UPDATE, c.fields);
        EXPECT_EQ(txn_->result, c.result);
        if (!c.verbiage.empty()) {
            EXPECT_EQ(verbiage(), c.verbiage);
        }
        online += c.online;
        int edits = 0;
        for (const auto &r : requests())
            edits += r.find("admin=fieldedit") != std::string::npos ? 1 : 0;
        EXPECT_EQ(edits, online);
        if (c.online != 0) {
            // The machine rewrites the client's request itself: U40 is looked up in
            // stored_response_meta, and its server ttid 555 takes its place.
            EXPECT_EQ(get(txn_->request, "action"), "admin");
            EXPECT_EQ(get(txn_->request, "admin"), "fieldedit");
            EXPECT_EQ(get(txn_->request, "ttid"), "555");
        }
        finish(txn_);
    }
}

} // namespace
