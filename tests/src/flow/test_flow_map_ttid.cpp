// "Map TTID" on a transaction object: stored ids and the payment server's
// ttids sorted out against a SQLite database, the MAC question asked of the
// simulated payment server.
#include "machine_road.hpp"

#include "src/flow/u_flow.hpp"

#include <zorvane/u_vocab.h>

using namespace flowtest;

namespace {

// The same id stands as the literal 7 in the SQL of SetUp(), so the two have to change together.
// The row stored for user 8 is there to be refused.
constexpr int32_t k_user = 7;

// Drives one machine per table row: run() launches it and waits for its end, the test then reads
// the result straight off txn_, and end() hands the transaction to finish(). As run() overwrites
// txn_ without looking at the old one, each run() needs its end() before the next.
class MapTtid : public MachineRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        start();
        // A local sale and a local tab of the user, one uploaded sale whose
        // response has the server's ttid 555, one kept without a ttid, and
        // another user's uploaded sale.
        sql("INSERT INTO stored_trans_meta (u_ttid, userid, stored_ts, last_send_ts, amount, type, proc_retry_cnt) "
            "VALUES (17, 7, 1, 0, 1000, 1, 0), (18, 7, 1, 0, 500, 2, 0);"
            "INSERT INTO stored_response_meta (u_ttid, ttid, userid, stored_ts) VALUES "
            "(40, 555, 7, 1), (41, -1, 7, 1), (42, 777, 8, 1);");
    }

    // Runs "Map TTID" on a new transaction of the user; merch_features: the
    // loaded merchant's features, -1 none loaded.
    void run(uint64_t action, int32_t stored_action, const kv &request, M_state_machine_status_t *sub,
             int64_t merch_features = 0)
    {
        // The outcome goes through sub and not a return value because gtest's ASSERT macros
        // compile only in functions returning void.
        txn_ = launch(u_create_state_machine_map_ttid(), request, [&](u_txn_st *t) {
            t->action        = action;
            t->stored_action = stored_action;
            t->db_user_id    = k_user;
            if (merch_features < 0) {
                // The pointer is cleared along with the object, so that neither the machine nor
                // the transaction's own teardown meets freed merchant information.
                u_merchinfo_destroy(t->merchinfo);
                t->merchinfo = nullptr;
            } else {
                // merch_features is 64 bits wide and signed so that -1 cannot collide with a
                // 32-bit mask; the cast happens only once the negative case is out of the way.
                t->merchinfo->proc_flags = static_cast<uint32_t>(merch_features);
            }
        });
        *sub = wait(txn_);
        // A fatal failure leaves run() only, not the test that called it; the caller's own
        // comparison of sub with DONE still runs.
        ASSERT_NE(*sub, 0);
    }

    void end() { finish(txn_); }

    std::string resp(const char *key) const { return get(txn_->response, key); }

    // Set by run() and not cleared by end(), so it may be read only between the two.
    u_txn_st *txn_ = nullptr;
};

// Each row gives the action, the stored action and the request before and after the machine. An id
// with U or u in front is looked up among the user's local rows, while a bare number is taken as
// the server's. Whether the result is a local change or an online one shows in action_after:
// STANDIN or PASSTHROUGH.
TEST_F(MapTtid, RewritesTheRequest)
{
    const uint64_t STANDIN = u_act::STANDIN;
    const uint64_t PASS    = u_act::PASSTHROUGH;
    struct tc {
        const char *name;
        uint64_t    action;
        int32_t     stored;
        kv          request;
        uint64_t    action_after;
        int32_t     stored_after;
        kv          request_after;  // the whole request afterwards
        // A value of -1 does not pin the result down; such rows only check that it is not
        // U_RES_INVALID_PARAM.
        int         result;         // -1: left alone
        std::string verbiage;
    };
    // Traced for U40: row 40 of stored_response_meta belongs to user 7 and holds ttid 555, so
    // u_ttid gives way to ttid=555 and STANDIN becomes PASSTHROUGH, while stored_action stays. U41
    // holds -1, so its id is kept and the action remains STANDIN. U42 is user 8's and U18 is of
    // type 2, so a sale's update finds neither; with the TAB action U18 is found and turns into a
    // STANDIN update.
    const std::vector<tc> cases = {
        {"a sale without a ttid", u_act::TXNREQUEST, 0, {{"action", "sale"}}, u_act::TXNREQUEST, 0,
         {{"action", "sale"}}, -1, ""},
        {"a passthrough keeps the server's ttid", PASS, 0, {{"action", "return"}, {"ttid", "123"}, {"u_ttid", "U40"}},
         PASS, 0, {{"action", "return"}, {"ttid", "123"}}, -1, ""},
        {"u17 is the local U17, voided locally", STANDIN, u_standin::VOID, {{"ttid", "u17"}, {"action_trans", "void"}},
         STANDIN, u_standin::VOID, {{"u_ttid", "u17"}}, -1, ""},
        {"adjust of a local sale becomes a stored update", STANDIN, u_standin::UPDATE,
         {{"u_ttid", "U17"}, {"action", "adjust"}, {"amount", "5.00"}}, STANDIN, u_standin::UPDATE,
         {{"u_ttid", "U17"}, {"amount", "5.00"}}, -1, ""},
        {"fieldedit keeps its action", STANDIN, u_standin::UPDATE,
         {{"u_ttid", "U17"}, {"action", "admin"}, {"admin", "fieldedit"}}, STANDIN, u_standin::UPDATE,
         {{"u_ttid", "U17"}, {"action", "admin"}, {"admin", "fieldedit"}}, -1, ""},
        {"an update of an uploaded sale goes online", STANDIN, u_standin::UPDATE,
         {{"u_ttid", "U40"}, {"action_trans", "adjust"}, {"amount", "5.00"}}, PASS, u_standin::UPDATE,
         {{"ttid", "555"}, {"action", "admin"}, {"admin", "fieldedit"}, {"amount", "5.00"}}, -1, ""},
        {"a force of an uploaded sale stays a force", STANDIN, u_standin::UPDATE,
         {{"u_ttid", "U40"}, {"action", "force"}, {"action_trans", "force"}}, PASS, u_standin::UPDATE,
         {{"ttid", "555"}, {"action", "force"}, {"action_trans", "force"}}, -1, ""},
        {"a void of an uploaded sale is a reversal", STANDIN, u_standin::VOID, {{"u_ttid", "U40"}}, PASS,
         u_standin::VOID, {{"ttid", "555"}, {"action", "reversal"}}, -1, ""},
        {"u_ttid 123 is the server's ttid 123", STANDIN, u_standin::VOID, {{"u_ttid", "123"}}, PASS, u_standin::VOID,
         {{"ttid", "123"}, {"action", "reversal"}}, -1, ""},
        {"a response kept without a ttid maps to nothing", STANDIN, u_standin::VOID,
         {{"u_ttid", "U41"}, {"action", "void"}}, STANDIN, u_standin::VOID, {{"u_ttid", "U41"}}, -1, ""},
        {"another user's id is not found", STANDIN, u_standin::VOID, {{"u_ttid", "U42"}, {"action", "void"}},
         STANDIN, u_standin::VOID, {{"u_ttid", "U42"}}, U_RES_INVALID_PARAM, "ttid not found for user"},
        {"a tab's id is not a sale's", STANDIN, u_standin::UPDATE, {{"u_ttid", "U18"}, {"action", "adjust"}},
         STANDIN, u_standin::UPDATE, {{"u_ttid", "U18"}}, U_RES_INVALID_PARAM, "ttid not found for user"},
        {"a tab finds its tab", u_act::TAB, 0, {{"u_ttid", "U18"}, {"action", "adjust"}}, STANDIN, u_standin::UPDATE,
         {{"u_ttid", "U18"}}, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        M_state_machine_status_t sub = 0;
        run(c.action, c.stored, c.request, &sub);
        EXPECT_EQ(sub, M_STATE_MACHINE_STATUS_DONE);
        EXPECT_EQ(txn_->action, c.action_after);
        EXPECT_EQ(txn_->stored_action, c.stored_after);
        // Comparing the whole request also catches keys that should have been dropped, such as
        // action_trans beside a voided u17.
        EXPECT_EQ(from_dict(txn_->request), c.request_after);
        if (c.result >= 0) {
            EXPECT_EQ(txn_->result, c.result);
            EXPECT_EQ(resp("verbiage"), c.verbiage);
        } else {
            EXPECT_NE(txn_->result, U_RES_INVALID_PARAM) << resp("verbiage");
        }
        end();
    }
    // Nothing of it asked the payment server.
    EXPECT_TRUE(requests().empty());
}

// The question goes out after the id is mapped: U40 first becomes ttid 555, and the cardtype
// request then carries that number. A feature mask of 0x10 or 0x20, or no merchant information at
// all, leads to the question; 0x1 does not. An answer of "true" or "yes" turns the action into
// PASSTHROUGHMAC, "false" leaves it alone.
TEST_F(MapTtid, PassthroughAsksWhetherMacIsNeeded)
{
    struct tc {
        const char *name;
        int64_t     features;    // -1: no merchant information
        // Doubles as the server's scripted answer and as the mark for a row where no request may
        // be sent.
        std::string mac_required; // "": not asked
        uint64_t    action_after;
    };
    const std::vector<tc> cases = {
        {"Interac MAC, MAC required", 0x10, "true", u_act::PASSTHROUGHMAC},
        {"DUKPT MAC, no MAC needed", 0x20, "false", u_act::PASSTHROUGH},
        {"no merchant information, MAC required", -1, "yes", u_act::PASSTHROUGHMAC},
        {"a merchant without MAC is not asked", 0x1, "", u_act::PASSTHROUGH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_->on("cardtype", answer(body({{"code", "AUTH"}, {"mac_required", c.mac_required}})));
        // The request log grows over all rows, so each one is measured against its own starting
        // count.
        const size_t             before = requests().size();
        M_state_machine_status_t sub    = 0;
        run(u_act::PASSTHROUGH, 0, {{"action", "return"}, {"u_ttid", "U40"}, {"u_flags", "notip|nocashback"}}, &sub,
            c.features);
        EXPECT_EQ(sub, M_STATE_MACHINE_STATUS_DONE);
        EXPECT_EQ(txn_->action, c.action_after);
        if (c.action_after == u_act::PASSTHROUGHMAC) {
            // Equality, not a bit test: DEVICEONLY must be the sole flag left, although the
            // request came with notip and nocashback.
            EXPECT_EQ(txn_->flags, U_FLAG_DEVICEONLY);
        }
        kv after = from_dict(txn_->request);
        // Taken out before the comparison, so the test leaves open whether the machine keeps
        // u_flags in the request.
        after.erase("u_flags");
        EXPECT_EQ(after, (kv{{"action", "return"}, {"ttid", "555"}}));
        const auto sent = requests();
        if (c.mac_required.empty()) {
            EXPECT_EQ(sent.size(), before);
        } else {
            // Fatal because the next lines call back() on the list, which needs at least one
            // element.
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_NE(sent.back().find("action=cardtype"), std::string::npos) << sent.back();
            EXPECT_NE(sent.back().find("ttid=555"), std::string::npos) << sent.back();
        }
        end();
    }
}

} // namespace
