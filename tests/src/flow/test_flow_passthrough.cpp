// "Passthrough" against the simulated payment server: the request goes out
// as the caller wrote it (library fields left out), the answer comes back
// unchanged, and when the server cannot be reached the request may be
// approved in standin and kept as a stored passthrough (a real SQLite file
// and a standin key made at run time).
#include "machine_road.hpp"
#include "standin_key.hpp"

#include "src/flow/u_flow.hpp"

#include <zorvane/u_vocab.h>

#include <regex>

using namespace flowtest;

namespace {

// Reads a request body back into fields: one per line, split at the first '=', so a value may hold
// further '=' signs. One pair of quotes around a value is taken off, but doubled quotes inside it
// stay doubled. Lines without '=' are skipped, and a repeated name keeps its last value. For
// example, ordernum="A1" gives ordernum with the value A1.
kv fields_of(const std::string &body)
{
    kv     out;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        // A last line without a newline runs to the end of the body; at then lands one past the
        // size and ends the loop.
        if (end == std::string::npos)
            end = body.size();
        const std::string line = body.substr(at, end - at);
        at                     = end + 1;
        const size_t eq        = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string v = line.substr(eq + 1);
        // A lone quote is front and back at once, so the size test leaves it as a value of its
        // own.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        out[line.substr(0, eq)] = v;
    }
    return out;
}

class Passthrough : public MachineRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        // The standin limits the cases below are measured against. Only max_tran_amount is
        // crossed, by the 100.01 case; the two kept requests add up to 6.00, well under the
        // aggregate of 1000.00 and the count of 10.
        start("[standin]\nenabled=yes\nmax_tran_amount=100.00\nmax_aggregate_amount=1000.00\nmax_trans=10\n"
              "max_offline_time=3\n");
        sql(standin_key_sql());
    }

    // Launches the passthrough machine with the action it expects. User id 7 is not arbitrary: the
    // standin test looks for its stored rows under that id.
    u_txn_st *pass(const kv &request, int32_t flags = 0)
    {
        return launch(u_create_state_machine_passthrough(), request, [flags](u_txn_st *t) {
            t->action     = u_act::PASSTHROUGH;
            t->db_user_id = 7;
            t->flags      = flags;
        });
    }
};

TEST_F(Passthrough, RequestAndAnswerUnchanged)
{
    struct tc {
        const char            *name;
        sim::pay_server::reply reply;
        int                    result;
        kv                     response; // fields expected in the response
        std::string            csv;
    };
    // The second row carries a quoted text, so a table that was parsed and written again with
    // other quoting would not compare equal.
    const std::string table = csv({{"ttid", "amount"}, {"1", "2.00"}, {"2", "a \"b\""}});
    const std::vector<tc> cases = {
        {"approved", answer(body({{"code", "AUTH"}, {"verbiage", "APPROVED"}, {"ttid", "88"}, {"extra", "x"}})),
         U_RES_SUCCESS, {{"code", "AUTH"}, {"verbiage", "APPROVED"}, {"ttid", "88"}, {"extra", "x"}}, ""},
        {"declined", answer(body({{"code", "DENY"}, {"verbiage", "DECLINE"}, {"msoft_code", "INT_SUCCESS"}})),
         U_RES_PELLORN_ERROR, {{"code", "DENY"}, {"verbiage", "DECLINE"}}, ""},
        {"a table", answer(table), U_RES_SUCCESS, {}, table},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_->on("sale", c.reply);
        // The server keeps the requests of earlier cases, so each case counts from here and must
        // add exactly one.
        const size_t before = requests().size();
        u_txn_st    *t      = pass({{"action", "sale"}, {"amount", "5.00"}, {"ordernum", "A1"},
                                    {"u_devicetype", "x"}, {"rcpt_custom", "keep"}});
        EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
        EXPECT_EQ(t->result, c.result);
        // Only the listed fields are compared. The declined answer also carries a msoft_code,
        // which is not checked.
        for (const auto &p : c.response)
            EXPECT_EQ(get(t->response, p.first.c_str()), p.second) << p.first;
        // A null csv counts as empty text, so the first two cases also prove that a plain answer
        // is not taken for a table.
        EXPECT_EQ(t->csv != nullptr ? std::string(t->csv) : std::string(), c.csv);
        EXPECT_EQ(get(t->response, "u_standin"), "");
        const auto reqs = requests();
        ASSERT_EQ(reqs.size(), before + 1);
        kv sent = fields_of(reqs.back());
        // The client's own fields of every request.
        EXPECT_EQ(sent.count("u_version"), 1u);
        // These two are dropped because their values are not compared. The comparison below is
        // then exact: u_devicetype must be gone, rcpt_custom must survive, and a timeout of 30 is
        // added although the caller gave none.
        sent.erase("u_groupid");
        sent.erase("u_version");
        EXPECT_EQ(sent, (kv{{"action", "sale"}, {"amount", "5.00"}, {"ordernum", "A1"}, {"rcpt_custom", "keep"},
                            {"timeout", "30"}}));
        finish(t);
    }
    // With the server answering, even the declined sale leaves nothing stored.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM stored_trans_meta").at(0), "0");
}

TEST_F(Passthrough, StandinWhenTheServerIsUnreachable)
{
    // Stopped before the first case, so no request in this test gets an answer.
    server_->stop();
    struct tc {
        const char *name;
        kv          request;
        int32_t     flags;
        int         result;
        bool        stored;
    };
    // What decides standin here is the action, the flag and the amount. The same adjust is kept
    // without U_FLAG_NOSTANDIN and refused with it, and 100.01 is one cent above the limit of
    // 100.00.
    const std::vector<tc> cases = {
        {"an adjust needs no card", {{"action", "adjust"}, {"ttid", "55"}, {"amount", "5.00"}}, 0, U_RES_SUCCESS, true},
        {"a field edit", {{"action", "admin"}, {"admin", "FieldEdit"}, {"ttid", "55"}, {"amount", "1.00"}}, 0,
         U_RES_SUCCESS, true},
        {"nostandin", {{"action", "adjust"}, {"ttid", "55"}, {"amount", "5.00"}}, U_FLAG_NOSTANDIN,
         U_RES_PELLORN_CONNFAIL, false},
        {"over the limit", {{"action", "force"}, {"ttid", "55"}, {"amount", "100.01"}}, 0, U_RES_PELLORN_CONNFAIL,
         false},
        {"not a payment", {{"action", "balanceinq"}, {"amount", "1.00"}}, 0, U_RES_PELLORN_CONNFAIL, false},
    };
    // The database is not emptied between cases, so this is a running total: 1, 2, 2, 2, 2. A
    // refused case that stored a row anyway would break the count at once.
    int stored = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        u_txn_st *t = pass(c.request, c.flags);
        EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
        EXPECT_EQ(t->result, c.result);
        stored += c.stored ? 1 : 0;
        EXPECT_EQ(rows("SELECT COUNT(*) FROM stored_trans_meta WHERE userid = 7 AND type = 3").at(0),
                  std::to_string(stored));
        if (c.stored) {
            EXPECT_EQ(get(t->response, "u_standin"), "yes");
            // The approval code and ttid are made locally and differ from run to run, so only
            // their form is checked: SA and four characters, each a digit or an A, then U and
            // digits.
            EXPECT_TRUE(std::regex_match(get(t->response, "auth"), std::regex("SA[0-9A]{4}")))
                << get(t->response, "auth");
            EXPECT_TRUE(std::regex_match(get(t->response, "ttid"), std::regex("U[0-9]+"))) << get(t->response, "ttid");
            EXPECT_EQ(get(t->response, "verbiage"), "STANDIN AUTH");
        } else {
            EXPECT_NE(get(t->response, "code"), "AUTH");
        }
        finish(t);
    }
    // Counted without the user and type filter, so a row stored under another user or type would
    // show here.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM stored_trans_meta").at(0), std::to_string(stored));
}

} // namespace
