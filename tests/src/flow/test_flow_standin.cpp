// The standin decision machine ("Storing stored transaction data") and the
// stored-transaction writer machine on the request road's database pool and
// a real SQLite file, with a standin key made at run time.
#include "machine_road.hpp"

#include "src/flow/u_flow.hpp"

#include <zorvane/card.h>
#include <zorvane/u_vocab.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace flowtest;

namespace {

// The SQL text in this fixture and its tests writes this id out as a literal 7, so a change here
// must be made in those strings too.
constexpr int32_t k_user = 7;

// The key pair is made once for the suite, while configuration and key row are set up again for
// each test. The tests compare absolute row counts, so each one relies on starting with no stored
// records for user 7.
class Standin : public MachineRoad {
protected:
    static void SetUpTestSuite()
    {
        FlowRoad::SetUpTestSuite();
        // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/flow_standin_key_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string d = tmpl;
        // Only the public half is kept. The private key goes with the directory below, so these
        // tests cannot decrypt a stored record and look at stored_trans_meta alone.
        ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                               "/priv.pem 2>/dev/null && openssl pkey -in " + d + "/priv.pem -pubout -out " + d +
                               "/pub.pem 2>/dev/null")
                                  .c_str()),
                  0);
        std::ifstream      f(d + "/pub.pem");
        std::ostringstream s;
        s << f.rdbuf();
        pub() = s.str();
        ASSERT_EQ(std::system(("rm -rf " + d).c_str()), 0);
    }
    // A function-local static needs no definition outside the class. It is filled before the first
    // test runs and is only read after that.
    static std::string &pub()
    {
        static std::string p;
        return p;
    }

    void SetUp() override
    {
        FlowRoad::SetUp();
        // The case amounts are chosen against these limits: 100.00 for one sale, 250.00 for all
        // stored sales together, and three stored sales. They are written here as decimals, while
        // stored_trans_meta holds amounts in cents.
        start("[standin]\nenabled=yes\nmax_tran_amount=100.00\nmax_aggregate_amount=250.00\nmax_trans=3\n"
              "max_offline_time=30\n");
        // A PEM text has no single quote in it, so it can be joined into the SQL literal as it is.
        // Tests for a missing key delete this row again.
        sql("INSERT INTO stored_keys (userid, pubkey, pubkeyid, pubkey_type, next_pull_ts) VALUES (7, '" + pub() +
            "', 'KEY-9', 'rsa-aes', 0)");
    }

    // A sale of the user that the payment server did not answer (class 5).
    u_txn_st *decide(const kv &request, const std::function<void(u_txn_st *)> &more = nullptr,
                     M_state_machine_t *machine = nullptr)
    {
        // Without a machine argument the decision machine is run. The caller has to wait for the
        // returned transaction before reading it, and then finish it.
        return launch(machine != nullptr ? machine : u_create_state_machine_standin_decision(), request,
                      [&](u_txn_st *t) {
                          t->action       = u_act::TXNREQUEST;
                          t->db_user_id   = k_user;
                          t->server_class = 5;
                          M_hash_dict_insert(t->server_response, "verbiage", "Connection refused");
                          // Runs last, so that a case can override what was set above, for example
                          // put the class back to 2 to make the sale not eligible.
                          if (more)
                              more(t);
                      });
    }

    // The count comes back as text, which is why the tests compare it with strings such as "3".
    std::string count() { return rows("SELECT COUNT(*) FROM stored_trans_meta WHERE userid = 7").at(0); }
};

// The cases share one database and depend on their order. Two sales of 100.00 bring the aggregate
// to 200.00, so 50.01 would make 250.01 and is refused, while 50.00 reaches exactly 250.00 and
// passes. That is the third record, so even an amount of 0.00 is then refused by the count limit.
TEST_F(Standin, Decisions)
{
    // The stored flag also selects the expected u_code and the checks on auth code and ttid. An
    // empty verbiage in a refused case means that only the common prefix of the text is checked.
    struct tc {
        const char                     *name;
        kv                              request;
        std::function<void(u_txn_st *)> more;
        int                             result;   // -1: left as the server's answer left it
        std::string                     verbiage;
        bool                            stored;
    };
    const std::vector<tc> cases = {
        {"the maximum passes", {{"action", "sale"}, {"amount", "100.00"}}, nullptr, U_RES_SUCCESS, "STANDIN AUTH",
         true},
        {"one cent more", {{"action", "sale"}, {"amount", "100.01"}}, nullptr, U_RES_PELLORN_CONNFAIL,
         "Cannot approve standin: Exceeds max amount", false},
        {"the aggregate", {{"action", "sale"}, {"amount", "100.00"}},
         nullptr, U_RES_SUCCESS, "STANDIN AUTH", true},
        {"past the aggregate", {{"action", "sale"}, {"amount", "50.01"}}, nullptr, U_RES_PELLORN_CONNFAIL,
         "Cannot approve standin: Exceeds max aggregate amount", false},
        {"prohibited", {{"action", "sale"}, {"amount", "1.00"}},
         [](u_txn_st *t) { t->standin_prohibit = 0x1; }, U_RES_PELLORN_CONNFAIL, "", false},
        {"answered by the server: not eligible", {{"action", "sale"}, {"amount", "1.00"}},
         [](u_txn_st *t) { t->server_class = 2; }, -1, "", false},
        {"a balance inquiry is not eligible", {{"action", "balanceinq"}, {"amount", "1.00"}}, nullptr, -1, "", false},
        {"nostandin", {{"action", "sale"}, {"amount", "1.00"}}, [](u_txn_st *t) { t->flags = U_FLAG_NOSTANDIN; }, -1,
         "", false},
        {"the third fits", {{"action", "sale"}, {"amount", "50.00"}}, nullptr, U_RES_SUCCESS, "STANDIN AUTH", true},
        {"three stored", {{"action", "sale"}, {"amount", "0.00"}}, nullptr, U_RES_PELLORN_CONNFAIL,
         "Cannot approve standin: Maximum transactions already stored", false},
    };
    // Running total of records expected so far. It is compared after each case, so a refused sale
    // that still wrote a row is reported under its own name.
    int stored = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        u_txn_st *t = decide(c.request, c.more);
        EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
        stored += c.stored ? 1 : 0;
        EXPECT_EQ(count(), std::to_string(stored));
        EXPECT_EQ(t->stored, c.stored ? 1 : 0);
        // A sale that is not eligible must pass through unmarked: no u_standin field and a u_code
        // still at 0. This differs from a refusal, which is marked as a standin decision.
        if (c.result < 0) {
            EXPECT_EQ(get(t->response, "u_standin"), "");
            EXPECT_EQ(t->u_code, 0);
        } else {
            EXPECT_EQ(t->result, c.result);
            EXPECT_EQ(get(t->response, "u_standin"), "yes");
            // An approved standin has code 2 and a refused one code 1; the retry kind is 1 for
            // both.
            EXPECT_EQ(t->u_code, c.stored ? 2 : 1);
            EXPECT_EQ(t->retry_kind, 1);
            if (!c.verbiage.empty())
                EXPECT_EQ(get(t->response, "verbiage"), c.verbiage);
            else
                EXPECT_TRUE(M_str_eq_start(get(t->response, "verbiage").c_str(), "Cannot approve standin: "))
                    << get(t->response, "verbiage");
        }
        if (c.stored) {
            EXPECT_TRUE(std::regex_match(get(t->response, "auth"), std::regex("SA[0-9A]{4}"))) << get(t->response, "auth");
            EXPECT_EQ(get(t->response, "code"), "AUTH");
            const std::string id = get(t->response, "ttid");
            // This must be an ASSERT, because the digits go into the SQL below. The U is only a
            // prefix of the reported id: U12 would be looked up as u_ttid 12.
            ASSERT_TRUE(std::regex_match(id, std::regex("U[0-9]+"))) << id;
            EXPECT_EQ(rows("SELECT type FROM stored_trans_meta WHERE u_ttid = " + id.substr(1)),
                      std::vector<std::string>{"1"});
        } else {
            EXPECT_EQ(get(t->response, "ttid"), "");
        }
        finish(t);
    }
}

TEST_F(Standin, SecondPassStoresNothing)
{
    // Chains two decision machines on one transaction. The second pass has to notice that the
    // first has already stored it; otherwise the same sale would get two records.
    M_state_machine_t *twice = M_state_machine_create(0, "twice", M_STATE_MACHINE_LINEAR_END);
    for (uint64_t id : {1, 2}) {
        M_state_machine_t *d = u_create_state_machine_standin_decision();
        M_state_machine_insert_sub_state_machine(twice, id, 0, "decide", d, nullptr, nullptr, nullptr, nullptr);
        // The outer machine works on its own copy of the inserted one, so the original is released
        // here, before the run.
        M_state_machine_destroy(d);
    }
    u_txn_st *t = decide({{"action", "sale"}, {"amount", "10.00"}}, nullptr, twice);
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
    EXPECT_EQ(t->result, U_RES_SUCCESS);
    // Two records of 10.00 would fit within every configured limit, so a count of 1 cannot come
    // from a limit refusing the second pass.
    EXPECT_EQ(count(), "1");
    finish(t);
}

// A missing key is a refusal like an exceeded limit: the machine still ends as done, with the
// reason in the verbiage. The writer machine run alone ends in an error state instead.
TEST_F(Standin, WithoutAKeyDeclines)
{
    sql("DELETE FROM stored_keys");
    u_txn_st *t = decide({{"action", "sale"}, {"amount", "10.00"}});
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
    EXPECT_EQ(t->result, U_RES_PELLORN_CONNFAIL);
    EXPECT_EQ(get(t->response, "verbiage"), "Cannot approve standin: No standin encryption key on file");
    EXPECT_EQ(t->u_code, 1);
    EXPECT_EQ(get(t->response, "ttid"), "");
    EXPECT_EQ(count(), "0");
    finish(t);
}

// Standins running at once on the database pool: the limits hold, exactly
// as many are stored as fit.
TEST_F(Standin, SimultaneousStandinsStoreOnlyWhatFits)
{
    // All sixteen are launched before the first wait, so that their limit checks and inserts can
    // overlap. If a check and its insert could be separated by another standin, more than three
    // could get through.
    std::vector<u_txn_st *> ts;
    for (int i = 0; i < 16; i++)
        ts.push_back(decide({{"action", "sale"}, {"amount", "80.00"}}));
    int approved = 0;
    for (u_txn_st *t : ts) {
        EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
        approved += t->result == U_RES_SUCCESS ? 1 : 0;
    }
    // Three sales make 240.00, and a fourth would break both limits with 320.00 and four records.
    // Which three are approved depends on timing, so only their number is checked.
    EXPECT_EQ(approved, 3);
    EXPECT_EQ(count(), "3");
    // Three times 80.00 is 24000 in cents.
    EXPECT_EQ(rows("SELECT SUM(amount) FROM stored_trans_meta WHERE userid = 7").at(0), "24000");
    for (u_txn_st *t : ts)
        finish(t);
}

// Runs the writer without the decision in front of it, so it has to set the stored mark and the
// ttid by itself.
TEST_F(Standin, WriterMachine)
{
    u_txn_st *t = decide({{"action", "sale"}, {"amount", "10.00"}}, nullptr, u_create_state_machine_store_tran());
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
    EXPECT_EQ(t->stored, 1);
    EXPECT_TRUE(std::regex_match(get(t->response, "ttid"), std::regex("U[0-9]+")));
    EXPECT_EQ(count(), "1");
    finish(t);

    sql("DELETE FROM stored_keys");
    t = decide({{"action", "sale"}, {"amount", "10.00"}}, nullptr, u_create_state_machine_store_tran());
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_ERROR_STATE);
    EXPECT_EQ(t->stored, 0);
    // The writer leaves its reason in user_data and not in the response. It is the same text that
    // the decision machine reports behind "Cannot approve standin: ".
    EXPECT_EQ(get(t->user_data, "stored_decline_verbiage"), "No standin encryption key on file");
    // Still the record from the first half; the failed write added none.
    EXPECT_EQ(count(), "1");
    finish(t);
}

} // namespace
