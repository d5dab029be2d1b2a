// The upload's database work against a real SQLite file (which records are
// taken, under which lock, what is sent, what a final answer leaves behind)
// and the classification of the payment server's answers.
#include "stored_fixture.hpp"

#include "src/flow/process/flow_stored.hpp"
#include "src/u_flows.hpp"

#include <quarnix/base/m_list.h>

namespace {

using namespace stored_test;

// Runs the upload's SQL steps one at a time, with no payment server behind them. The steps pass
// their state through up_: the eligible users are listed first, a pull takes one record of theirs
// into it, and the request fields, the classification and the stored answer are then worked out
// from that same object. Each test starts with a fresh up_ and the same four users, who differ in
// password, sign-in and server.
class Upload : public StoredTxn {
protected:
    void SetUp() override
    {
        // The base goes first because the INSERTs below need its database.
        StoredTxn::SetUp();
        pwd_keystore_init();
        up_ = u_uptxn_create(nullptr);
        // Users of the configured server (id 0 in these tests); 43 has no
        // password on file, 44 signs in with an API key.
        exec("INSERT INTO user VALUES (42, 0, 'merchant', '', 0, '', 0, 0)");
        exec("INSERT INTO user VALUES (43, 0, 'nopass', '', 0, '', 0, 0)");
        exec("INSERT INTO user VALUES (44, 1, 'KEYID', '', 0, '', 0, 0)");
        exec("INSERT INTO user VALUES (45, 0, 'other', '', 9, '', 0, 0)"); // another server's
        pwd_keystore_set(42, "pw42");
        pwd_keystore_set(44, "secret44");
        pwd_keystore_set(45, "pw45");
    }
    void TearDown() override
    {
        // Tear-down runs in the reverse order of SetUp, so the base's part is undone last.
        u_uptxn_destroy(up_);
        pwd_keystore_deinit();
        StoredTxn::TearDown();
    }
    // Mind the argument order: type comes before stored_ts here, but in the table it follows the
    // amount. The amount is fixed at 100 cents, which matches the '1.00' among the fields.
    void meta(int64_t id, int32_t user, int type, int64_t stored_ts, int64_t sent, int64_t retries = 0)
    {
        exec("INSERT INTO stored_trans_meta VALUES (" + std::to_string(id) + ", " + std::to_string(user) + ", " +
             std::to_string(stored_ts) + ", " + std::to_string(sent) + ", 100, " + std::to_string(type) + ", " +
             std::to_string(retries) + ")");
        // Each literal carries its own SQL quotes and comma, so it fills the last two columns of
        // the row. The ten names are a mix: some are sent, some are kept with the answer, and some
        // do neither, which the exact comparisons in the tests tell apart.
        for (const char *kv : {"'amount', '1.00'", "'e_account', 'QUJD'", "'u_proc', 'spdh'", "'u_version', 'v9'",
                               "'u_last4', '1111'", "'rcpt_x', 'r'", "'rcpt_user_notes', 'hi'", "'device_sn', 'S'",
                               "'priority', 'low'", "'e_id', 'LUMIFRAYTE|K|AA'"})
            exec("INSERT INTO stored_trans VALUES (" + std::to_string(id) + ", " + std::to_string(user) + ", " + kv +
                 ")");
    }
    M_sql_error_code work(M_sql_trans_commands_t fn)
    {
        // The error text is dropped; tests see the return code alone.
        char e[64] = "";
        return M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, fn, up_, e, sizeof(e));
    }
    // One pull as the run does it; the stored id taken, 0 when none.
    int64_t pull()
    {
        // The list of eligible users has to outlive this reset, since one upload_eligible_users
        // call serves a whole series of pulls.
        u_uptxn_reset(up_);
        // An id of 0 can stand for "none" because no test stores a record under 0.
        return work(upload_pull) == M_SQL_ERROR_SUCCESS ? u_upload_rec_get(up_)->u_ttid : 0;
    }

    u_uptxn_st *up_ = nullptr;
};

TEST_F(Upload, WhichRecordsAreTaken)
{
    // Read once, so that the ages below are exact relative to each other and can be compared with
    // the stored values later.
    const int64_t now = u_stored_now_s();
    meta(1, 42, 1, now - 50, 0);
    // With the next record this brackets the lock time: 300 s after last_send_ts a record is still
    // held, 601 s after it is free again.
    meta(2, 42, 1, now - 40, now - 300); // locked by a run 300 s ago
    meta(3, 42, 3, now - 30, now - 601); // that lock has run out
    meta(4, 42, 2, now - 60, 0);         // a tab: never sent
    meta(5, 44, 4, now - 20, 0);
    meta(6, 43, 1, now - 70, 0); // no password
    meta(7, 45, 1, now - 70, 0); // another server's user
    ASSERT_EQ(work(upload_eligible_users), M_SQL_ERROR_SUCCESS);
    std::vector<uint64_t> eligible;
    for (size_t i = 0; i < M_list_u64_len(up_->eligible_users); i++)
        eligible.push_back(M_list_u64_at(up_->eligible_users, i));
    // User 45 has both a password and a record, so the server id is what keeps that user out; user
    // 43 is on the right server and lacks the password.
    EXPECT_EQ(eligible, (std::vector<uint64_t>{42, 44}));

    std::vector<int64_t> taken;
    // The loop ends because a pull writes last_send_ts: a record just taken counts as locked and
    // is not found by the next pull. If the lock were not written, record 1 would come back
    // forever.
    for (int64_t id; (id = pull()) != 0;) {
        taken.push_back(id);
        const int64_t locked =
            std::strtoll(one("SELECT last_send_ts FROM stored_trans_meta WHERE u_ttid = " + std::to_string(id)).c_str(),
                         nullptr, 10);
        // The lock time is checked as a range, from the start of the test to the present, because
        // the clock may tick between the pulls.
        EXPECT_GE(locked, now);
        EXPECT_LE(locked, u_stored_now_s());
        if (id == 1) {
            // An exact comparison, so it also proves what is absent: u_proc, u_last4 and rcpt_x
            // are held back, and the password is not part of request_data. The stored time is
            // added as standin_auth_ts, and the user's name as username.
            EXPECT_EQ(dict(up_->request_data),
                      (kv{{"amount", "1.00"}, {"e_account", "QUJD"}, {"u_version", "v9"}, {"rcpt_user_notes", "hi"},
                          {"device_sn", "S"}, {"priority", "low"}, {"e_id", "LUMIFRAYTE|K|AA"},
                          {"standin_auth_ts", std::to_string(now - 50)}, {"username", "merchant"}}));
            // The u_proc field is not lost: it ends up in the upload record instead of the
            // request.
            EXPECT_STREQ(u_upload_rec_get(up_)->proc, "spdh");
            // The credentials and the flags for the kind of record are added in this separate
            // dictionary, which the caller has to destroy.
            M_hash_dict_t *sent = upload_request_fields(up_);
            EXPECT_STREQ(get(sent, "standin"), "yes");
            EXPECT_STREQ(get(sent, "password"), "pw42");
            EXPECT_STREQ(get(sent, "timeout"), "30");
            EXPECT_STREQ(get(sent, "queued"), "<none>");
            M_hash_dict_destroy(sent);
        }
        // Record 5 is of type 4, a queued authorisation, and its user signs in with an API key. So
        // its stored time goes out as stored_ts, "queued" takes the place of "standin", and the
        // key id and secret take the place of name and password.
        if (id == 5) {
            EXPECT_STREQ(get(up_->request_data, "stored_ts"), std::to_string(now - 20).c_str());
            EXPECT_STREQ(get(up_->request_data, "auth_apikey_id"), "KEYID");
            M_hash_dict_t *sent = upload_request_fields(up_);
            EXPECT_STREQ(get(sent, "queued"), "yes");
            EXPECT_STREQ(get(sent, "carddenylist_decline"), "yes");
            EXPECT_STREQ(get(sent, "auth_apikey_secret"), "secret44");
            EXPECT_STREQ(get(sent, "standin"), "<none>");
            M_hash_dict_destroy(sent);
        }
    }
    // Records 4, 6 and 7 are older than record 1, so they would have come up early if age alone
    // decided.
    EXPECT_EQ(taken, (std::vector<int64_t>{1, 3, 5}));
    EXPECT_EQ(one("SELECT last_send_ts FROM stored_trans_meta WHERE u_ttid = 2"), std::to_string(now - 300));
    EXPECT_EQ(one("SELECT last_send_ts FROM stored_trans_meta WHERE u_ttid = 4"), "0");

    // Unlock gives the record back at once.
    up_->user_id                  = 42;
    // The loop ended on a pull that found nothing, so the user and the id to unlock are set by
    // hand.
    u_upload_rec_get(up_)->u_ttid = 3;
    ASSERT_EQ(work(upload_unlock), M_SQL_ERROR_SUCCESS);
    EXPECT_EQ(one("SELECT last_send_ts FROM stored_trans_meta WHERE u_ttid = 3"), "0");
}

TEST_F(Upload, NothingToSendEndsTheRun)
{
    // With no stored records the step itself fails with the user code, and there is no list to
    // pull from.
    EXPECT_EQ(work(upload_eligible_users), M_SQL_ERROR_USER_FAILURE);
    meta(4, 42, 2, u_stored_now_s(), 0); // only a tab
    // A tab is enough to make its user eligible; it is the pull that skips the record. Callers
    // therefore can't take a successful first step as proof that there is something to send.
    ASSERT_EQ(work(upload_eligible_users), M_SQL_ERROR_SUCCESS);
    EXPECT_EQ(pull(), 0);
}

// A final answer becomes the stored response and the record goes in the
// same SQL transaction.
TEST_F(Upload, FinalAnswerIsKeptAndTheRecordDeleted)
{
    const int64_t now = u_stored_now_s();
    meta(1, 42, 1, now - 50, 0);
    ASSERT_EQ(work(upload_eligible_users), M_SQL_ERROR_SUCCESS);
    ASSERT_EQ(pull(), 1);
    // The answer is put in place by hand, as if the server had replied. Class 1 goes with an
    // answer that has fields; the table in AnswerClassification also uses 2 for a raw answer and 5
    // for a failed connection.
    up_->server_class    = 1;
    // Keys compare without regard to case. The test does not free the dictionary, since it is
    // handed over to up_.
    up_->server_response = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(up_->server_response, "code", "DUPL");
    M_hash_dict_insert(up_->server_response, "ttid", "9001");
    const u_upload_outcome o = upload_classify(up_);
    EXPECT_TRUE(o.store);
    EXPECT_FALSE(o.exclude_user);
    // Relies on the pull above: the user, the id and the stored fields are still in up_.
    ASSERT_EQ(work(upload_store_answer), M_SQL_ERROR_SUCCESS);
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans_meta"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans"), "0");
    EXPECT_EQ(one("SELECT ttid || '/' || userid FROM stored_response_meta WHERE u_ttid = 1"), "9001/42");
    kv answer;
    kv request;
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT key, val, type FROM stored_response WHERE u_ttid = 1", -1, &st, nullptr),
              SQLITE_OK);
    // Rows of type 2 belong to the server's answer, the others to the request that was sent; both
    // share one u_ttid.
    while (sqlite3_step(st) == SQLITE_ROW)
        (sqlite3_column_int(st, 2) == 2 ? answer : request)[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))] =
            reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    EXPECT_EQ(answer, (kv{{"code", "DUPL"}, {"ttid", "9001"}}));
    // Of the ten stored fields three remain: the amount and the two receipt fields. The account
    // data goes with the record, and the stored time is kept under both names for a standin.
    EXPECT_EQ(request, (kv{{"amount", "1.00"}, {"rcpt_x", "r"}, {"rcpt_user_notes", "hi"},
                           {"standin_ts", std::to_string(now - 50)}, {"stored_ts", std::to_string(now - 50)}}));
}

TEST_F(Upload, AnswerClassification)
{
    // The rows also fix the order of the checks. "DUPL" is final even beside AUTHFAILED, and
    // "TIMEOUT" is not final even beside INT_SUCCESS. A refused login costs the user both the
    // place in the list and the saved password, while a timeout costs the place alone.
    struct Case {
        const char *name;
        int         cls;
        kv          answer;
        // The count before this answer. With no limit set, 19 gives another try and 20 does not.
        // Once the limit is reached, RETRY no longer matters and msoft_code decides: INT_SUCCESS
        // is stored, while DATA_AMOUNT is not, just as in the rows without RETRY.
        int64_t     retries;
        // "0" means no limit, so even 500 earlier tries lead to another one; "2" makes the answer
        // final at a count of 2.
        const char *max_retry; // nullptr: unset
        bool        store, exclude, count, end, pwd_removed;
    } cases[] = {
        {"connection failure", 5, {}, 0, nullptr, false, true, false, true, false},
        {"approved", 1, {{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}}, 0, nullptr, true, false, false, false, false},
        {"declined", 1, {{"code", "DENY"}, {"msoft_code", "INT_SUCCESS"}}, 0, nullptr, true, false, false, false, false},
        {"duplicate", 1, {{"code", "DUPL"}, {"msoft_code", "AUTHFAILED"}}, 0, nullptr, true, false, false, false, false},
        {"timeout", 1, {{"code", "TIMEOUT"}, {"msoft_code", "INT_SUCCESS"}}, 0, nullptr, false, true, false, false, false},
        {"auth failed", 1, {{"code", "DENY"}, {"msoft_code", "AUTHFAILED"}}, 0, nullptr, false, true, false, false, true},
        {"account locked", 1, {{"code", "DENY"}, {"msoft_code", "ACCT_LOCKED"}}, 0, nullptr, false, true, false, false, true},
        {"invalid trans", 1, {{"code", "DENY"}, {"msoft_code", "ACCT_INVALIDTRANS"}}, 0, nullptr, false, false, false, false, false},
        {"data error", 1, {{"code", "DENY"}, {"msoft_code", "DATA_INVALIDACCT"}}, 0, nullptr, true, false, false, false, false},
        {"data amount", 1, {{"code", "DENY"}, {"msoft_code", "DATA_AMOUNT"}}, 0, nullptr, false, false, false, false, false},
        {"fraud", 1, {{"code", "DENY"}, {"msoft_code", "FRAUDAUTODENY_X"}}, 0, nullptr, true, false, false, false, false},
        {"snf", 1, {{"code", "DENY"}, {"msoft_code", "SNF_LIMIT"}}, 0, nullptr, true, false, false, false, false},
        {"raw answer", 2, {}, 0, nullptr, false, false, false, false, false},
        {"noreply", 1, {{"code", "DENY"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "NOREPLY"}}, 0, nullptr, false, true, false, false, false},
        {"retry 19", 1, {{"code", "DENY"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "RETRY"}}, 19, nullptr, false, true, true, false, false},
        {"retry 20 final", 1, {{"code", "DENY"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "RETRY"}}, 20, nullptr, true, false, false, false, false},
        {"retry 20 manual", 1, {{"code", "DENY"}, {"msoft_code", "DATA_AMOUNT"}, {"phard_code", "RETRY"}}, 20, nullptr, false, false, false, false, false},
        {"retry unlimited", 1, {{"code", "DENY"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "RETRY"}}, 500, "0", false, true, true, false, false},
        {"retry limit 2", 1, {{"code", "DENY"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "RETRY"}}, 2, "2", true, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        u_settings_destroy();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // when u_settings_init reads it.
        std::ofstream(ini_) << "[payment_server]\nhost=pay.example\n"
                            << (c.max_retry ? std::string("[standin]\nmax_proc_retry=") + c.max_retry + "\n" : "");
        ASSERT_TRUE(u_settings_init(ini_.c_str()));
        u_uptxn_reset(up_);
        // An earlier row may have removed the password and taken user 42 off the list. Both are
        // put back so that no row depends on the one before.
        pwd_keystore_set(42, "pw42");
        M_list_u64_destroy(up_->eligible_users);
        up_->eligible_users = M_list_u64_create(M_LIST_U64_NONE);
        M_list_u64_insert(up_->eligible_users, 42);
        up_->user_id                          = 42;
        u_upload_rec_get(up_)->u_ttid         = 77;
        u_upload_rec_get(up_)->proc_retry_cnt = c.retries;
        up_->server_class                     = c.cls;
        // Rows without an answer leave server_response unset, which is the state after a failed
        // connection or a raw answer.
        if (!c.answer.empty()) {
            up_->server_response = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
            for (const auto &[k, v] : c.answer)
                M_hash_dict_insert(up_->server_response, k.c_str(), v.c_str());
        }
        // Beyond the outcome it returns, this call changes the list of eligible users and the
        // password store, which the last two checks look at.
        const u_upload_outcome o = upload_classify(up_);
        EXPECT_EQ(o.store, c.store);
        EXPECT_EQ(o.exclude_user, c.exclude);
        EXPECT_EQ(o.count_retry, c.count);
        EXPECT_EQ(o.end_run, c.end);
        EXPECT_EQ(M_list_u64_len(up_->eligible_users), c.exclude ? 0u : 1u);
        EXPECT_EQ(pwd_keystore_has_pwd(42), !c.pwd_removed);
    }
}

TEST_F(Upload, RetryCountGrows)
{
    // One below the default limit: the step raises 19 to 20, the count at which
    // AnswerClassification expects a RETRY answer to be final.
    meta(1, 42, 1, u_stored_now_s(), 0, 19);
    // In SQL, NULL + 1 is NULL, so the step must read a missing count as 0 to arrive at 1.
    // Otherwise such a record would never reach its limit.
    exec("INSERT INTO stored_trans_meta VALUES (2, 42, 1, 0, 0, 1, NULL)"); // carried over from 1.7
    up_->user_id = 42;
    for (int64_t id : {1, 2}) {
        u_upload_rec_get(up_)->u_ttid = id;
        ASSERT_EQ(work(upload_count_retry), M_SQL_ERROR_SUCCESS);
    }
    EXPECT_EQ(one("SELECT proc_retry_cnt FROM stored_trans_meta WHERE u_ttid = 1"), "20");
    EXPECT_EQ(one("SELECT proc_retry_cnt FROM stored_trans_meta WHERE u_ttid = 2"), "1");
}

} // namespace
