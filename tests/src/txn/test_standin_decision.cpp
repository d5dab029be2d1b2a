// The standin decision against a real SQLite file: approval codes, the
// limits, and the limit check made with the write in one SQL transaction so
// that simultaneous standins never pass a limit together.
#include "stored_fixture.hpp"

#include "src/flow/process/flow_stored.hpp"

#include <quarnix/base/m_str.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

namespace {

using namespace stored_test;

TEST(StandinCode, Patterns)
{
    struct Case {
        const char *pattern;
        const char *re;
    } cases[] = {
        {"&&&&&&", "[0-9A-Z]{6}"}, {"$$$$$$", "[B-Z]{6}"},  {"!!!!!!", "[0-9A]{6}"},   {"AB", "AB"},
        {"XY&&&&abc", "XY[0-9A-Z]{4}"}, {"", "SA[0-9A]{4}"}, {nullptr, "SA[0-9A]{4}"}, {"S$!", "S[B-Z][0-9A]"},
    };
    for (const auto &c : cases) {
        for (int i = 0; i < 50; i++) {
            char code[8];
            standin_auth_code(c.pattern, code, sizeof(code));
            ASSERT_TRUE(std::regex_match(code, std::regex(c.re))) << (c.pattern ? c.pattern : "null") << " " << code;
        }
    }
}

// Every character a draw may give comes up, and none other: "$" never "A",
// "!" gives the ten digits and "A". Codes drawn one after the other differ
// (the source is not seeded again per approval).
TEST(StandinCode, DrawsCoverTheirRanges)
{
    std::set<char> dollar;
    std::set<char> bang;
    std::set<std::string> codes;
    for (int i = 0; i < 2000; i++) {
        char code[8];
        standin_auth_code("$!&&&&", code, sizeof(code));
        dollar.insert(code[0]);
        bang.insert(code[1]);
        codes.insert(code);
    }
    EXPECT_EQ(dollar.size(), 25u);
    EXPECT_FALSE(dollar.count('A'));
    EXPECT_EQ(bang.size(), 11u);
    EXPECT_TRUE(bang.count('A'));
    EXPECT_GT(codes.size(), 1990u);
}

class Standin : public StoredTxn {
protected:
    void SetUp() override
    {
        settings_ = "[standin]\nmax_tran_amount=100.00\nmax_aggregate_amount=150.00\nmax_trans=3\n"
                    "max_offline_time=30\nauth_code=ZZ&&&&\nverbiage_approve=\nverbiage_decline=\n";
        StoredTxn::SetUp();
        add_key(42);
    }
    // A standin of this amount in one SQL transaction: "" when stored, else
    // the decline's verbiage.
    std::string standin(const char *amount, int32_t user = 42)
    {
        u_txn_st *t = txn({{"action", "sale"}, {"amount", amount}}, u_act::TXNREQUEST, user);
        std::string err;
        const M_sql_error_code rc = run(check_can_store_and_store, t, &err);
        EXPECT_TRUE(rc == M_SQL_ERROR_SUCCESS || rc == M_SQL_ERROR_USER_SUCCESS) << rc << err;
        if (std::string(get(t->user_data, "can_store")) == "true") {
            EXPECT_NE(uttid_of(t), 0);
            return "";
        }
        EXPECT_EQ(t->u_code, 1);
        EXPECT_EQ(t->result, U_RES_PELLORN_CONNFAIL);
        EXPECT_STREQ(get(t->response, "u_standin"), "yes");
        return get(t->response, "verbiage");
    }
    void settings(const std::string &text)
    {
        u_settings_destroy();
        std::ofstream(ini_) << "[payment_server]\nhost=pay.example\n" << text;
        ASSERT_TRUE(u_settings_init(ini_.c_str()));
    }
};

TEST_F(Standin, ApprovalAndDeclineTexts)
{
    u_txn_st *t = txn({{"amount", "1.00"}});
    set_snf_approved(t);
    EXPECT_EQ(t->u_code, 2);
    EXPECT_EQ(t->result, U_RES_SUCCESS);
    EXPECT_TRUE(std::regex_match(get(t->response, "auth"), std::regex("ZZ[0-9A-Z]{4}")));
    EXPECT_EQ(dict(t->response)["verbiage"], "STANDIN AUTH");
    for (const char *k : {"code", "phard_code", "msoft_code", "u_standin"})
        EXPECT_STRNE(get(t->response, k), "<none>") << k;
    EXPECT_STREQ(get(t->response, "code"), "AUTH");
    EXPECT_STREQ(get(t->response, "phard_code"), "UNKNOWN");

    t = txn({{"amount", "1.00"}});
    set_snf_decline(t, "");
    EXPECT_STREQ(get(t->response, "verbiage"), "Cannot approve standin: STANDIN DENY");
    settings("[standin]\nverbiage_decline=OFFLINE NO\nverbiage_approve=OK OFFLINE\n");
    t = txn({{"amount", "1.00"}});
    set_snf_decline(t, nullptr);
    EXPECT_STREQ(get(t->response, "verbiage"), "Cannot approve standin: OFFLINE NO");
    set_snf_approved(t);
    EXPECT_STREQ(get(t->response, "verbiage"), "OK OFFLINE");
}

TEST_F(Standin, Limits)
{
    // The largest single total passes, one cent more does not.
    EXPECT_EQ(standin("100.01"), "Cannot approve standin: Exceeds max amount");
    EXPECT_EQ(standin("100.00"), "");
    // Stored sum plus total up to the aggregate passes.
    EXPECT_EQ(standin("50.01"), "Cannot approve standin: Exceeds max aggregate amount");
    EXPECT_EQ(standin("49.99"), "");
    // Any store type counts towards the number of records.
    exec("INSERT INTO stored_trans_meta VALUES (5, 42, " + std::to_string(u_stored_now_s()) + ", 0, 0, 2, 0)");
    EXPECT_EQ(standin("0.01"), "Cannot approve standin: Maximum transactions already stored");
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans_meta WHERE userid = 42"), "3");
    // Another user's records do not count.
    add_key(43);
    EXPECT_EQ(standin("1.00", 43), "");
}

TEST_F(Standin, OfflineTime)
{
    const int64_t now = u_stored_now_s();
    struct Case {
        const char *days;
        int64_t     oldest_age; // -1: no record; negative others: stored "in the future"
        const char *want;
    } cases[] = {
        {"0", -1, "Cannot approve standin: Stored transactions time limit exceeded"},
        {"1", -1, ""},
        {"30", 8 * 86400 - 60, ""}, // 30 counts as 8 days
        {"30", 8 * 86400, "Cannot approve standin: Stored transactions time limit exceeded"},
        {"2", 2 * 86400 - 60, ""},
        {"2", 2 * 86400, "Cannot approve standin: Stored transactions time limit exceeded"},
        {"1", -3600, ""}, // the clock went back an hour: the record counts as new
    };
    int32_t user = 500;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.days) + " " + std::to_string(c.oldest_age));
        settings(std::string("[standin]\nmax_tran_amount=100.00\nmax_aggregate_amount=150.00\nmax_trans=3\n"
                             "max_offline_time=") + c.days + "\n");
        user++;
        add_key(user);
        if (c.oldest_age != -1)
            exec("INSERT INTO stored_trans_meta VALUES (" + std::to_string(user) + ", " + std::to_string(user) +
                 ", " + std::to_string(now - c.oldest_age) + ", 0, 100, 1, 0)");
        EXPECT_EQ(standin("1.00", user), c.want);
    }
}

// Sixteen standins of one user at once with room for three: exactly three
// are stored and the aggregate is never exceeded.
TEST_F(Standin, SimultaneousStandinsStoreOnlyWhatFits)
{
    settings("[standin]\nmax_tran_amount=100.00\nmax_aggregate_amount=250.00\nmax_trans=3\nmax_offline_time=8\n");
    std::vector<u_txn_st *> ts;
    for (int i = 0; i < 16; i++)
        ts.push_back(txn({{"action", "sale"}, {"amount", "80.00"}}));
    std::atomic<int>         go{0};
    std::vector<std::thread> threads;
    for (u_txn_st *t : ts) {
        threads.emplace_back([t, &go] {
            while (go.load() == 0)
                std::this_thread::yield();
            char e[128] = "";
            M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, check_can_store_and_store, t, e, sizeof(e));
        });
    }
    go = 1;
    for (auto &th : threads)
        th.join();
    int approved = 0;
    for (u_txn_st *t : ts)
        approved += std::string(get(t->user_data, "can_store")) == "true" ? 1 : 0;
    EXPECT_EQ(approved, 3);
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans_meta WHERE userid = 42"), "3");
    EXPECT_EQ(one("SELECT SUM(amount) FROM stored_trans_meta WHERE userid = 42"), "24000");
}

} // namespace
