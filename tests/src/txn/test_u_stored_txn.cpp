// Stored transactions of a transaction object against a real SQLite file:
// writing a record under a standin key made for the test (read back with
// SQLite and opened with the openssl command line), tab loads, updates,
// deletes and conversions, the upload lock on the shared test clock, stored
// responses and the merchant's card parameters.
#include "stored_fixture.hpp"

namespace {

using namespace stored_test;

// A standin record: clear keys in plain text, card data only encrypted,
// every value opened again by the payment server's key.
TEST_F(StoredTxn, StoreWritesTheEncryptedRecord)
{
    // The type is given in capitals here and in small letters in StoreDeclines, and both are taken
    // as the same key type. The row belongs to merchant 42, the user txn() takes when none is
    // passed.
    add_key(42, "RSA-AES");
    u_txn_st *t = txn({{"action", "sale"}, {"amount", "12.00"}, {"clerkid", "7"}, {"zip", "32606"},
                       {"u_flags", "x"}, {"Error", "old"}, {"simulate_toreversal", "1"}});
    // The tip ends up inside the stored total: 12.00 + 1.50 gives the row "amount" 13.50 and 1350
    // in the meta table, while the tip itself is kept as "examount".
    t->tip = M_strdup("1.50");
    u_enc_dict_insert(t->card_data, "account", "4111111111111111");
    u_enc_dict_insert(t->card_data, "expdate", "1230");
    t->terminal_data = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(t->terminal_data, "device_serial", "SN1");
    M_hash_dict_insert(t->card_rcpt, "rcpt_entry_mode", "SWIPE");
    // Taken before the store so that the record's timestamp can be held between two readings. An
    // exact comparison would fail whenever the second changes during the run.
    const int64_t before = u_stored_now_s();

    std::string err;
    // Stops the test on failure, since everything below needs the id and the rows of this record.
    ASSERT_EQ(run(stored_trans_store_data, t, &err), 0u) << err;
    const int64_t id = uttid_of(t);
    ASSERT_NE(id, 0);
    EXPECT_STREQ(t->ttid, ("U" + std::to_string(id)).c_str());
    const int64_t ts = std::strtoll(get(t->response, "timestamp"), nullptr, 10);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, u_stored_now_s());
    EXPECT_EQ(t->stored_encrypted, 1);
    // get() returns C strings, so one side is made a std::string. Two bare pointers would be
    // compared by address and not by text.
    EXPECT_EQ(get(t->user_data, "pubkey"), std::string("<none>")); // key data not kept in the cache

    // Four columns are joined into one string so that a single comparison covers them: 1350 cents,
    // type 1 for a plain request, no send time yet, and the same timestamp the response carries.
    EXPECT_EQ(one("SELECT amount || '/' || type || '/' || last_send_ts || '/' || stored_ts FROM stored_trans_meta "
                  "WHERE u_ttid = " + std::to_string(id)),
              "1350/1/0/" + std::to_string(ts));
    // Reading this map with [] inserts an empty entry for a missing key. Any name checked with
    // count() further down must therefore not be read with [] before that check.
    kv stored = rows(id);
    // Plain: clear keys and the values the record adds.
    EXPECT_EQ(stored["amount"], "13.50");
    EXPECT_EQ(stored["examount"], "1.50");
    EXPECT_EQ(stored["action"], "sale");
    EXPECT_EQ(stored["clerkid"], "7");
    EXPECT_EQ(stored["device_serial"], "SN1");
    EXPECT_EQ(stored["u_last4"], "1111");
    EXPECT_EQ(stored["u_rcpt_entry_mode"], "SWIPE");
    EXPECT_EQ(stored["priority"], "low");
    EXPECT_EQ(stored["u_version"], get(t->server_fields, "u_version"));
    // The value is made during the store, so the test can ask only that it is there.
    EXPECT_FALSE(stored["u_groupid"].empty());
    // Removed: the caller's u_ keys, "error", the reversal switch; the card
    // data only under "e_".
    for (const char *gone : {"u_flags", "error", "Error", "simulate_toreversal", "e_simulate_toreversal", "account",
                             "zip", "e_expdate", "e_error", "e_u_flags"})
        EXPECT_EQ(stored.count(gone), 0u) << gone;
    // rfind with position 0 matches only at the start of the string, so this is a prefix test. The
    // wrapped record key follows the prefix.
    ASSERT_EQ(stored["e_id"].rfind("LUMIFRAYTE|KEY-9|", 0), 0u) << stored["e_id"];
    // Every "e_" value of the record depends on this key: it is unwrapped once and must be 32
    // bytes long, the size of an AES-256 key, before it can open the others.
    const std::string key = unwrap(stored["e_id"]);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(decrypt(key, stored["e_account"]), "4111111111111111");
    // Where a field came from does not decide how it is stored. The zip arrived in the plain
    // request and is encrypted, while the expiry date below arrived with the card data and stays
    // readable.
    EXPECT_EQ(decrypt(key, stored["e_zip"]), "32606");
    EXPECT_EQ(stored["expdate"], "1230"); // a clear key
    // The file holds no card number.
    EXPECT_EQ(slurp(dir_ + "/data/zorvane.db").find("4111111111111111"), std::string::npos);

    // A second record of the transaction reuses its key; the chip data update
    // re-encrypts "e_icc" under it.
    exec("INSERT INTO stored_trans VALUES (" + std::to_string(id) + ", 42, 'e_icc', 'old')");
    // The 'old' row gives the update something to replace. If it were left untouched, the
    // decryption below could not give the new chip data.
    u_enc_dict_insert(t->card_data, "icc", "9F2701809F260811223344");
    // The same transaction object is passed again, because it is what carries the record key over.
    // Opening the result with the key unwrapped earlier proves that no new key was made.
    ASSERT_EQ(run(store_trans_data_update_icc, t), 0u);
    EXPECT_EQ(decrypt(key, rows(id)["e_icc"]), "9F2701809F260811223344");
}

// A refused store reports a user failure to the SQL layer, leaves its reason in user_data for the
// later flow, and must leave no row in either table.
TEST_F(StoredTxn, StoreDeclines)
{
    struct Case {
        const char *type;
        const char *pem; // nullptr: no key row
        const char *verbiage;
    } cases[] = {
        {"rsa-aes", nullptr, "No standin encryption key on file"},
        {"rsa", "PEM", "Unsupported standin key found"},
        {"rsa-aes", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "Key encryption failed"},
    };
    // Every case gets its own user, 101 to 103, so a key row from one case cannot satisfy another
    // and the counts by userid see one case only.
    int32_t user = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verbiage);
        user++;
        // "PEM" is a marker for the fixture's working public key. With it the second case can fail
        // only on the type, while the third has a good type and a key body that cannot be used.
        if (c.pem != nullptr)
            add_key(user, c.type, std::string(c.pem) == "PEM" ? pub_ : c.pem);
        u_txn_st *t = txn({{"action", "sale"}, {"amount", "1.00"}}, u_act::TXNREQUEST, user);
        EXPECT_EQ(run(stored_trans_store_data, t), M_SQL_ERROR_USER_FAILURE);
        EXPECT_STREQ(get(t->user_data, "stored_decline"), "yes");
        EXPECT_STREQ(get(t->user_data, "stored_decline_verbiage"), c.verbiage);
        EXPECT_EQ(t->result, 0); // the flow answers the decline itself
        // A meta row written before the failing wrap is rolled back.
        EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans_meta WHERE userid = " + std::to_string(user)), "0");
        EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans WHERE userid = " + std::to_string(user)), "0");
    }
}

// The record type follows the action: 1 for a request, 2 for a tab, 3 for a passthrough. Amounts
// go into the meta table in cents, so "4.50" becomes 450.
TEST_F(StoredTxn, StoreTypesAndAmounts)
{
    add_key(42);
    struct Case {
        uint64_t    action;
        int32_t     flags;
        const char *amount;
        const char *want; // type/amount
    } cases[] = {
        {u_act::TXNREQUEST, 0, "5.00", "1/500"},
        {u_act::TAB, 0, "4.50", "2/450"},
        {u_act::PASSTHROUGH, 0, "2.00", "3/200"},
        {u_act::TXNREQUEST, U_FLAG_DENYLISTQUEUE, "7.25", "4/725"},
    };
    for (const auto &c : cases) {
        u_txn_st *t = txn({{"action", "sale"}, {"amount", c.amount}}, c.action);
        // The last case has the same action as the first and differs by this flag, yet it is
        // stored as type 4. The flag outranks the action.
        t->flags    = c.flags;
        ASSERT_EQ(run(stored_trans_store_data, t), 0u);
        EXPECT_EQ(one("SELECT type || '/' || amount FROM stored_trans_meta WHERE u_ttid = " +
                      std::to_string(uttid_of(t))),
                  c.want);
    }
}

TEST_F(StoredTxn, UttidChecks)
{
    // Ids 17 and 18 belong to the default user and differ in type, 1 for standin and 2 for tab. Id
    // 19 has the right type for standin but belongs to user 7.
    record(17, 1, 100, {{"amount", "1.00"}});
    record(18, 2, 100, {{"amount", "1.00"}});
    record(19, 1, 100, {{"amount", "1.00"}}, 7);
    // Id 20 exists only among the stored responses, so it can be found only when the lookup is
    // told to search there.
    exec("INSERT INTO stored_response_meta VALUES (20, 555, 42, 1)");
    struct Case {
        const char *u_ttid; // nullptr: absent
        uint64_t    action;
        // Chooses the table that is searched. U17 passes with false and is refused with true,
        // because it is a stored transaction and not a stored response.
        bool        responses;
        int         result;
        // A wrong type, a wrong owner and a wrong table all give the same text. The prefix letter
        // may be in either case, and the number 0 counts as unparsable.
        const char *verbiage;
    } cases[] = {
        {"U17", u_act::STANDIN, false, 0, ""},
        {"u17", u_act::STANDIN, false, 0, ""},
        {"U18", u_act::TAB, false, 0, ""},
        {"U18", u_act::STANDIN, false, U_RES_INVALID_PARAM, "ttid not found for user"},
        {"U17", u_act::TAB, false, U_RES_INVALID_PARAM, "ttid not found for user"},
        {"U19", u_act::STANDIN, false, U_RES_INVALID_PARAM, "ttid not found for user"}, // another user's
        {"U20", u_act::STANDIN, true, 0, ""},
        {"U17", u_act::STANDIN, true, U_RES_INVALID_PARAM, "ttid not found for user"},
        {"X17", u_act::STANDIN, false, U_RES_INVALID_PARAM, "Invalid parameter: ttid/u_ttid is not a Zorvane ttid"},
        {"U0", u_act::STANDIN, false, U_RES_INVALID_PARAM, "Invalid parameter: ttid/u_ttid could not be parsed"},
        {nullptr, u_act::STANDIN, false, U_RES_MISSING_PARAM, "Missing parameter: ttid/u_ttid"},
    };
    // The callback receives a single untyped pointer, so everything it needs is packed into one
    // struct.
    struct Arg {
        u_txn_st *t;
        bool      responses;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.u_ttid != nullptr ? c.u_ttid : "none");
        // Stays empty for the null case, so the parameter is truly absent and gives "Missing
        // parameter". An empty string would be a different input.
        kv r;
        if (c.u_ttid != nullptr)
            r["u_ttid"] = c.u_ttid;
        Arg a{txn(r, c.action), c.responses};
        char e[64] = "";
        // The lambda captures nothing, which lets it convert to the plain function pointer the SQL
        // call expects.
        const M_sql_error_code rc = M_sql_trans_process(
            db_conn, M_SQL_ISOLATION_SERIALIZABLE,
            [](M_sql_trans_t *s, void *p, char *err, size_t len) {
                auto   *arg = static_cast<Arg *>(p);
                int64_t id  = 0;
                return stored_trans_verify_u_ttid(s, arg->t, &id, arg->responses, err, len);
            },
            &a, e, sizeof(e));
        EXPECT_EQ(rc, c.result == 0 ? M_SQL_ERROR_SUCCESS : M_SQL_ERROR_USER_FAILURE);
        // The outcome is checked in two places: the return code decides whether the SQL
        // transaction commits, and the result on the object is what the caller is told.
        EXPECT_EQ(a.t->result, c.result);
        EXPECT_STREQ(get(a.t->response, "verbiage"), c.result == 0 ? "<none>" : c.verbiage);
    }
}

// The upload lock on the shared test clock: a void 100 s after an upload
// took the record is refused, 700 s after it goes through.
TEST_F(StoredTxn, UploadLockOnTheTestClock)
{
    // Must come before the records are written, so that their send times and the later checks are
    // read from the same clock.
    M_event_testclock_enable();
    record(31, 1, 100, {{"amount", "1.00"}}, 42, u_stored_now_s());
    // This send time lies ahead of the clock. After the first advance its age is 100 - 3600 =
    // -3500 s, and a negative age must still count as locked.
    record(32, 1, 100, {{"amount", "1.00"}}, 42, u_stored_now_s() + 3600); // the clock went back
    struct Arg {
        u_txn_st *t;
        int64_t   id;
    };
    auto check = [&](int64_t id, uint64_t action) {
        Arg  a{txn({}, action), id};
        char e[64] = "";
        M_sql_trans_process(
            db_conn, M_SQL_ISOLATION_SERIALIZABLE,
            [](M_sql_trans_t *s, void *p, char *err, size_t len) {
                auto *arg = static_cast<Arg *>(p);
                return stored_trans_verify_unlocked(s, arg->t, arg->id, err, len);
            },
            &a, e, sizeof(e));
        return std::string(get(a.t->response, "verbiage"));
    };
    // The clock is moved in milliseconds, while the stored times are in seconds.
    M_event_testclock_advance(100 * 1000);
    EXPECT_EQ(check(31, u_act::STANDIN), "ttid currently locked");
    EXPECT_EQ(check(31, u_act::TAB), "<none>"); // only standin requests are held back
    EXPECT_EQ(check(32, u_act::STANDIN), "ttid currently locked");
    // Brings the total to 700 s. The test shows that the lock ends somewhere between 100 s and 700
    // s and does not fix the exact limit.
    M_event_testclock_advance(600 * 1000);
    EXPECT_EQ(check(31, u_act::STANDIN), "<none>");
    // Directly on the pool, outside a transaction.
    u_txn_st *t = txn({}, u_act::STANDIN);
    // With nothing to report, the check also accepts a null error buffer of length 0.
    EXPECT_EQ(stored_trans_verify_unlocked(nullptr, t, 31, nullptr, 0), 0u);
}

// The id is handed over directly, so the update cases need no "u_ttid" in their requests.
struct UpdArg {
    u_txn_st *t;
    int64_t   id;
};

M_sql_error_code update_cb(M_sql_trans_t *s, void *p, char *err, size_t len)
{
    auto *a = static_cast<UpdArg *>(p);
    return stored_trans_update_data(s, a->t, a->id, err, len);
}

// Plain fields replace the stored value, an empty one deletes its row, and "u_up_" fields add to
// it: 4.50 + 1.25 gives the row 5.75 and 575 in the meta table.
TEST_F(StoredTxn, UpdateTable)
{
    struct Case {
        const char *name;
        uint64_t    action;
        kv          request;
        const char *verbiage;  // "" when accepted
        // Turning a preauth into a sale does not count as an update: those two cases expect
        // "false" although the action row changes. Sending a value equal to the stored one gives
        // "false" too.
        const char *updated;   // "true"/"false" when accepted
        // Follows the amount alone. Changes to examount or tax leave it at 450.
        const char *amount;    // meta amount afterwards
        kv          changed;   // rows afterwards ("" value: row gone)
        // An amount increment writes its sum back into the request, even when it is then refused:
        // 4.50 - 5.00 leaves "-0.50" here while the stored amount stays 450.
        const char *req_amount; // request "amount" afterwards
    } cases[] = {
        {"increment below zero", u_act::TAB, {{"u_up_amount", "-5.00"}}, "Amount cannot be <= $0", "", "450", {},
         "-0.50"},
        {"increment", u_act::TAB, {{"u_up_amount", "1.25"}}, "", "true", "575", {{"amount", "5.75"}}, "5.75"},
        {"examount increment", u_act::TAB, {{"u_up_examount", "0.50"}}, "", "true", "450", {{"examount", "1.50"}},
         "<none>"},
        {"tax increment from none", u_act::TAB, {{"u_up_tax", "0.07"}}, "", "true", "450", {{"tax", "0.07"}},
         "<none>"},
        {"with amount", u_act::TAB, {{"u_up_amount", "1.00"}, {"amount", "2.00"}},
         "u_up_amount cannnot be used with amount/examount/tax", "", "450", {}, "2.00"},
        {"second increment named", u_act::TAB, {{"u_up_tax", "1.00"}, {"tax", "2.00"}},
         "u_up_tax cannnot be used with amount/examount/tax", "", "450", {}, "<none>"},
        {"not a tab", u_act::STANDIN, {{"u_up_examount", "1.00"}}, "u_up_examount can only be used with tabs", "",
         "450", {}, "<none>"},
        {"zero increment", u_act::TAB, {{"u_up_examount", "0"}}, "u_add_examount cannnot be $0", "", "450", {},
         "<none>"},
        {"empty tax deletes", u_act::TAB, {{"tax", ""}}, "", "true", "450", {{"tax", ""}}, "<none>"},
        {"same value", u_act::TAB, {{"clerkid", "9"}}, "", "false", "450", {{"clerkid", "9"}}, "<none>"},
        {"new field", u_act::STANDIN, {{"ordernum", "A1"}, {"comments", ""}}, "", "true", "450", {{"ordernum", "A1"}},
         "<none>"},
        {"amount set", u_act::STANDIN, {{"amount", "3.10"}}, "", "true", "310", {{"amount", "3.10"}}, "3.10"},
        {"force completes a preauth", u_act::STANDIN, {{"action", "force"}}, "", "false", "450",
         {{"action", "sale"}}, "<none>"},
        {"completion named in action_trans", u_act::STANDIN, {{"action_trans", "preauthcomplete"}, {"action", ""}},
         "", "false", "450", {{"action", "sale"}}, "<none>"},
    };
    int64_t id = 1000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for every case, so no case starts from values changed by an earlier one.
        id++;
        record(id, c.action == u_act::TAB ? 2 : 1, 450,
               {{"amount", "4.50"}, {"examount", "1.00"}, {"tax", "0.30"}, {"clerkid", "9"},
                {"action", "preauth"}});
        // Without the row the increment starts from zero and gives 0.07. With the usual 0.30 left
        // in place the sum would be 0.37.
        if (std::string(c.name) == "tax increment from none")
            exec("DELETE FROM stored_trans WHERE u_ttid = " + std::to_string(id) + " AND key = 'tax'");
        UpdArg a{txn(c.request, c.action), id};
        char   e[64] = "";
        const M_sql_error_code rc = M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, update_cb, &a, e,
                                                        sizeof(e));
        if (c.verbiage[0] != '\0') {
            EXPECT_EQ(rc, M_SQL_ERROR_USER_FAILURE);
            EXPECT_EQ(a.t->result, U_RES_INVALID_PARAM);
            EXPECT_STREQ(get(a.t->response, "verbiage"), c.verbiage);
        } else {
            EXPECT_EQ(rc, M_SQL_ERROR_SUCCESS) << e;
            EXPECT_STREQ(get(a.t->user_data, "updated"), c.updated);
        }
        EXPECT_EQ(one("SELECT amount FROM stored_trans_meta WHERE u_ttid = " + std::to_string(id)), c.amount);
        kv after = rows(id);
        // Compares only the rows named by the case. For refused cases the list is empty, and the
        // meta amount is what shows that nothing was written.
        for (const auto &[k, v] : c.changed) {
            if (v.empty())
                EXPECT_EQ(after.count(k), 0u) << k;
            else
                EXPECT_EQ(after[k], v) << k;
        }
        EXPECT_STREQ(get(a.t->request, "amount"), c.req_amount);
    }
}

TEST_F(StoredTxn, TabLoadDeleteConvert)
{
    // The receipt rows differ on purpose: "rcpt_x" must be left out of the load and
    // "rcpt_user_notes" kept. There is no action row, so the "sale" seen after loading is supplied
    // by the load.
    record(41, 2, 450, {{"amount", "4.50"}, {"e_account", "ENC"}, {"rcpt_x", "1"}, {"rcpt_user_notes", "hi"},
                        {"u_cardtype", "VISA"}});
    record(42, 2, 0, {{"amount", "0.00"}});
    record(43, 1, 100, {{"amount", "1.00"}});

    // Loading a tab also applies changes sent with it, so the loaded amount is already 4.50 + 0.50
    // = 5.00 and the meta table follows.
    u_txn_st *t = txn({{"u_ttid", "U41"}, {"u_up_amount", "0.50"}}, u_act::TAB);
    ASSERT_EQ(run(stored_trans_tab_load, t), 0u);
    // The whole dictionary is compared, so an unexpected extra key fails the test as surely as a
    // missing one.
    EXPECT_EQ(dict(t->user_data), (kv{{"amount", "5.00"}, {"e_account", "ENC"}, {"rcpt_user_notes", "hi"},
                                      {"u_cardtype", "VISA"}, {"action", "sale"}}));
    EXPECT_EQ(one("SELECT amount FROM stored_trans_meta WHERE u_ttid = 41"), "500");

    t = txn({{"u_ttid", "U42"}}, u_act::TAB);
    EXPECT_EQ(run(stored_trans_tab_load, t), M_SQL_ERROR_USER_FAILURE);
    EXPECT_STREQ(get(t->response, "verbiage"), "Amount not set or is $0");
    // Record 43 exists and belongs to this user, but it has type 1, so a tab load does not find
    // it.
    t = txn({{"u_ttid", "U43"}}, u_act::TAB);
    EXPECT_EQ(run(stored_trans_tab_load, t), M_SQL_ERROR_USER_FAILURE);
    EXPECT_STREQ(get(t->response, "verbiage"), "ttid not found for user");

    // A delete names only tabs: a standin record keeps its rows.
    t = txn({{"u_ttid", "U43"}}, u_act::TAB);
    // A delete that matches no tab still reports success. The row counts are the only sign that
    // nothing was removed.
    EXPECT_EQ(run(stored_trans_tab_delete, t), 0u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans WHERE u_ttid = 43"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans_meta WHERE u_ttid = 43"), "1");
    t = txn({{"u_ttid", "U42"}}, u_act::TAB);
    EXPECT_EQ(run(stored_trans_tab_delete, t), 0u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans WHERE u_ttid = 42"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans_meta WHERE u_ttid = 42"), "0");

    t = txn({{"u_ttid", "U41"}}, u_act::TAB);
    // Conversion changes the type from 2 to 1 and adds the action row that this tab lacked.
    EXPECT_EQ(run(stored_trans_tab_convert, t), 0u);
    EXPECT_EQ(one("SELECT type FROM stored_trans_meta WHERE u_ttid = 41"), "1");
    EXPECT_EQ(rows(41)["action"], "sale");
    // Converted once: no longer a tab.
    t = txn({{"u_ttid", "U41"}}, u_act::TAB);
    EXPECT_EQ(run(stored_trans_tab_convert, t), M_SQL_ERROR_USER_FAILURE);
    // One row shows that the refused second conversion did not add another action.
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans WHERE u_ttid = 41 AND key = 'action'"), "1");
}

TEST_F(StoredTxn, DeleteStoredResponse)
{
    exec("INSERT INTO stored_response_meta VALUES (51, 555, 42, 1)");
    exec("INSERT INTO stored_response VALUES (51, 42, 'code', 'AUTH', 2)");
    exec("INSERT INTO stored_response VALUES (51, 42, 'amount', '1.00', 1)");
    // A second response of the same user, there to show that the delete stays within one id.
    exec("INSERT INTO stored_response_meta VALUES (52, 556, 42, 1)");
    exec("INSERT INTO stored_response VALUES (52, 42, 'code', 'AUTH', 2)");

    // Names the response by its "ttid" 555. The lookup turns that into id 51 and writes it to the
    // request as "U51", which the delete then uses.
    u_txn_st *t = txn({{"ttid", "555"}}, u_act::STANDIN);
    ASSERT_EQ(run(del_tran_resp, t), 0u);
    EXPECT_STREQ(get(t->request, "u_ttid"), "U51");
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_response WHERE u_ttid = 51"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_response_meta WHERE u_ttid = 51"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_response WHERE u_ttid = 52"), "1");

    t = txn({{"u_ttid", "U51"}}, u_act::STANDIN);
    EXPECT_EQ(run(del_tran_resp, t), M_SQL_ERROR_USER_FAILURE);
    EXPECT_STREQ(get(t->response, "verbiage"), "ttid not found for user");
    // An unknown ttid gives id 0, written as "U0". It is refused as unparsable, not as missing,
    // just as in UttidChecks.
    t = txn({{"ttid", "999"}}, u_act::STANDIN);
    EXPECT_EQ(run(del_tran_resp, t), M_SQL_ERROR_USER_FAILURE);
    EXPECT_STREQ(get(t->request, "u_ttid"), "U0");
    EXPECT_STREQ(get(t->response, "verbiage"), "Invalid parameter: ttid/u_ttid could not be parsed");
    t = txn({{"u_ttid", "U52"}}, u_act::STANDIN, 7); // another user's
    EXPECT_EQ(run(del_tran_resp, t), M_SQL_ERROR_USER_FAILURE);
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_response WHERE u_ttid = 52"), "1");
}

// The ranges of the rows that have one are joined, each ended by a newline, and the VISA row with
// an empty field adds nothing. A missing column or missing parameters give an empty string, and
// the load still succeeds.
TEST_F(StoredTxn, LoadBins)
{
    struct Case {
        const char *csv;
        const char *want;
    } cases[] = {
        {"cardtype,gift_binrange\r\nGIFT,\"600000-600099\"\r\nVISA,\r\nGIFT,700000-700099", "600000-600099\n700000-700099\n"},
        {"cardtype,mac_required\r\nVISA,no", ""},
        {nullptr, ""},
    };
    int32_t user = 300;
    for (const auto &c : cases) {
        user++;
        if (c.csv != nullptr) {
            sqlite3_stmt *st = nullptr;
            // The text is bound and not pasted into the statement, since it holds quotes and line
            // breaks.
            ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO command VALUES (?, 'cardparams', ?)", -1, &st, nullptr),
                      SQLITE_OK);
            sqlite3_bind_int(st, 1, user);
            sqlite3_bind_text(st, 2, c.csv, -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_finalize(st);
        }
        u_txn_st *t = txn({}, u_act::PASSTHROUGH, user);
        EXPECT_TRUE(load_bins(t));
        EXPECT_STREQ(get(t->user_data, "gift_binrange"), c.want);
        // These transactions have no device serial, so no device load is looked up.
        EXPECT_STREQ(get(t->user_data, "cardparams"), "<none>");
    }

    // The device load's card parameters, found by the hash of the terminal's
    // capability list.
    char *hash = u_sha256("LOAS-1");
    // The lookup runs through three tables: the serial leads to the terminal row, its capability
    // list is hashed to find the load entry of user 301, and the load id AB12 leads to the card
    // parameters.
    exec("INSERT INTO terminal VALUES ('SN9', 'AB12', 'LOAS-1', 301, 0, 0, 0, 0)");
    exec(std::string("INSERT INTO loadid_info VALUES (301, '") + hash + "', 'AB12', '')");
    exec("INSERT INTO ld VALUES ('AB12', 'cardparams', 'cardtype\r\nVISA')");
    M_free(hash);
    u_txn_st *t   = txn({}, u_act::PASSTHROUGH, 301);
    t->dev_serial = M_strdup("SN9");
    EXPECT_TRUE(load_bins(t));
    EXPECT_STREQ(get(t->user_data, "cardparams"), "cardtype\r\nVISA");
    // The serial is the same, but the load entry belongs to user 301. User 302 gets no card
    // parameters, and that is not an error.
    u_txn_st *other   = txn({}, u_act::PASSTHROUGH, 302); // no load of this user
    other->dev_serial = M_strdup("SN9");
    EXPECT_TRUE(load_bins(other));
    EXPECT_STREQ(get(other->user_data, "cardparams"), "<none>");
}

} // namespace
