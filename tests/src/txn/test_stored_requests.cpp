// Stored-data requests and the u_ttid mapping against a real SQLite file:
// lists with bound filters (checked by exact CSV), totals, the activity
// report, stored responses, the name sorting and request rewrites, stored
// updates and voids under the upload lock.
#include "stored_fixture.hpp"

#include "src/flow/process/flow_stored.hpp"

#include <quarnix/base/m_str.h>

namespace {

using namespace stored_test;

// Runs the stored-data handlers on five fixed records, one of each store type for user 42 and one
// of another user. A test builds a request with txn(), passes it to a handler through run() and
// reads the result from the transaction: csv for reports, user_data for values, response for
// refusals. The mapping functions are called directly, as they work on the request alone.
class Requests : public StoredTxn {
protected:
    void SetUp() override
    {
        // The date filters turn calendar days into timestamps, so the zone has to be fixed for the
        // results to be the same on every machine. tzset makes the C library take up the new
        // value.
        setenv("TZ", "UTC", 1);
        tzset();
        StoredTxn::SetUp();
        // The amount is given twice, as 1250 cents for the meta row and as "12.50" among the
        // fields. Keep the two in step when changing a record.
        record(11, 1, 1250, {{"amount", "12.50"}, {"clerkid", "ann"}, {"u_last4", "1111"}, {"u_cardtype", "VISA"},
                             {"action", "sale"}, {"tax", "1.00"}});
        record(12, 3, 500, {{"amount", "5.00"}, {"clerkid", "bob"}, {"u_last4", "2222"}, {"action", "sale"},
                            {"comments", "100% off"}});
        record(13, 2, 450, {{"amount", "4.50"}, {"clerkid", "ann"}, {"u_last4", "3333"}});
        // The doubled quote is SQL escaping; the stored value has a single one, as the expected
        // row r14 shows.
        record(14, 4, 700, {{"amount", "7.00"}, {"clerkid", "x''); DROP TABLE stored_trans; --"}});
        record(15, 1, 999, {{"amount", "9.99"}, {"clerkid", "ann"}}, 7); // another user's
        // Noon (UTC) of 2024-01-10, -11, ... for U11, U12, ...
        exec("UPDATE stored_trans_meta SET stored_ts = 1704888000 + (u_ttid - 11) * 86400");
    }
    // Failures come back as text in place of the CSV, so a case can compare one string and a
    // failing one shows its reason.
    std::string list(const kv &request, uint64_t action = u_act::STANDIN)
    {
        u_txn_st *t = txn(request, action);
        std::string err;
        const M_sql_error_code rc = run(store_trans_list, t, &err);
        if (rc != M_SQL_ERROR_SUCCESS)
            return "error " + std::to_string(rc) + ": " + get(t->response, "verbiage") + err;
        return t->csv != nullptr ? t->csv : "<null>";
    }
};

// Some columns bear other names than the stored fields: type is filled from action, card from
// u_cardtype and account from u_last4.
const std::string list_header = "ttid,proc,type,entrymode,card,pclevel,account,amount,cardholdername,clerkid,comments,"
                                "custref,expdate,examount,cashback,ordernum,ptrannum,stationid,tax,timestamp,store_type";

TEST_F(Requests, ListsSelectWholeRecordsByBoundFilters)
{
    // Timestamps are noon of successive days: U11 has 1704888000, U12 one day more, 1704974400,
    // and U14 three days more, 1705147200. The last column is the store type in words: 1 is
    // "standin auth", 2 "tab", 3 "passthrough" and 4 "queued auth".
    const std::string r11 = "U11,,sale,,VISA,,1111,12.50,,ann,,,,,,,,,1.00,1704888000,standin auth";
    const std::string r12 = "U12,,sale,,,,2222,5.00,,bob,100% off,,,,,,,,,1704974400,passthrough";
    const std::string r14 = "U14,,,,,,,7.00,,x'); DROP TABLE stored_trans; --,,,,,,,,,,1705147200,queued auth";
    const std::string r13 = "U13,,,,,,3333,4.50,,ann,,,,,,,,,,1705060800,tab";
    // Filters are joined with "and" within one record: clerk "a%" and account 2222 each match
    // something, but no single record has both. "%" is a wildcard, and amounts are brought to two
    // decimals, so "5" finds "5.00". Both date limits include their whole day: an edate of
    // 2024-01-11 still finds U12, stored at noon that day. The quoted SQL fragments must act as
    // plain text.
    struct Case {
        kv          request;
        uint64_t    action;
        std::string want; // rows after the header
    } cases[] = {
        {{}, u_act::STANDIN, r11 + "\r\n" + r12 + "\r\n" + r14},
        {{}, u_act::TAB, r13},
        {{{"clerkid", "ann"}}, u_act::STANDIN, r11},
        {{{"clerkid", "a%"}, {"account", "1111"}}, u_act::STANDIN, r11}, // two filters: the whole record
        {{{"clerkid", "a%"}, {"account", "2222"}}, u_act::STANDIN, ""},
        {{{"clerkid", "x'); DROP TABLE stored_trans; --"}}, u_act::STANDIN, r14},
        {{{"comments", "100%"}}, u_act::STANDIN, r12},
        {{{"amount", "5"}}, u_act::STANDIN, r12},
        {{{"tax", "1"}}, u_act::STANDIN, r11}, // matched in the two-decimal form
        {{{"u_ttid", "U12"}}, u_act::STANDIN, r12},
        {{{"bdate", "2024-01-11"}}, u_act::STANDIN, r12 + "\r\n" + r14},
        {{{"edate", "2024-01-11"}}, u_act::STANDIN, r11 + "\r\n" + r12},
        {{{"bdate", "2024-01-11"}, {"edate", "01/12/2024"}}, u_act::STANDIN, r12},
        {{{"timestamp", "1705147200"}}, u_act::STANDIN, r14},
        {{{"card", "VISA"}, {"type", "sale"}}, u_act::STANDIN, r11},
        {{{"ordernum", "' OR 1=1 --"}}, u_act::STANDIN, ""},
    };
    for (const auto &c : cases) {
        // The header is there even without matches, and no line break follows the last row.
        std::string want = list_header + (c.want.empty() ? "" : "\r\n" + c.want);
        EXPECT_EQ(list(c.request, c.action), want) << (c.request.empty() ? "" : c.request.begin()->first);
    }
    // The five records have 6 + 5 + 3 + 2 + 2 = 18 fields, so a statement smuggled in through a
    // filter would show here.
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans"), "18"); // nothing touched
    // A malformed id is refused and not treated as a filter without matches.
    EXPECT_EQ(list({{"u_ttid", "X12"}}), "error 702: Invalid parameter: ttid/u_ttid is not a Zorvane ttid");
}

TEST_F(Requests, Totals)
{
    // An uploaded transaction has one meta row plus fields of type 1 from the request and type 2
    // from the answer. The totals need both kinds: the amount is of type 1, and the code that
    // sorts it into auth or deny is of type 2.
    exec("INSERT INTO stored_response_meta VALUES (21, 9001, 42, 1)");
    exec("INSERT INTO stored_response VALUES (21, 42, 'amount', '2.05', 1)");
    exec("INSERT INTO stored_response VALUES (21, 42, 'code', 'AUTH', 2)");
    exec("INSERT INTO stored_response_meta VALUES (22, 9002, 42, 1)");
    exec("INSERT INTO stored_response VALUES (22, 42, 'amount', '10.00', 1)");
    exec("INSERT INTO stored_response VALUES (22, 42, 'code', 'DENY', 2)");
    u_txn_st *t = txn({}, u_act::STANDIN);
    ASSERT_EQ(run(store_trans_totals, t), M_SQL_ERROR_SUCCESS);
    kv d = dict(t->user_data);
    EXPECT_EQ(d["num_trans"], "2"); // queued authorisations are not counted
    // 12.50 of U11 plus 5.00 of U12. U14 is the queued one, U13 a tab, and U15 belongs to user 7.
    EXPECT_EQ(d["total_amount"], "$17.50");
    EXPECT_FALSE(d["oldest_trans"].empty());
    EXPECT_EQ(d["uploaded_amount_auth"], "$2.05");
    EXPECT_EQ(d["uploaded_num_auth"], "1");
    EXPECT_EQ(d["uploaded_amount_deny"], "$10.00");
    EXPECT_EQ(d["uploaded_num_deny"], "1");

    t = txn({}, u_act::TAB);
    ASSERT_EQ(run(store_trans_totals, t), M_SQL_ERROR_SUCCESS);
    kv tabs = dict(t->user_data);
    EXPECT_EQ(tabs["num_trans"], "1");
    EXPECT_EQ(tabs["total_amount"], "$4.50");
    // Tab totals leave the uploaded figures out altogether and do not report them as zero.
    EXPECT_EQ(tabs.count("uploaded_num_auth"), 0u);

    t = txn({}, u_act::STANDIN, 99); // no records
    ASSERT_EQ(run(store_trans_totals, t), M_SQL_ERROR_SUCCESS);
    // With nothing stored, the sums and counts are still given as zeros, but oldest_trans is
    // missing, so a reader of the result must allow for that.
    EXPECT_EQ(dict(t->user_data), (kv{{"num_trans", "0"}, {"total_amount", "$0.00"}, {"uploaded_amount_auth", "$0.00"},
                                      {"uploaded_amount_deny", "$0.00"}, {"uploaded_num_auth", "0"},
                                      {"uploaded_num_deny", "0"}}));
}

TEST_F(Requests, ActivityAndResponses)
{
    exec("INSERT INTO stored_response_meta VALUES (21, 9001, 42, 2000)");
    // A full number on purpose: the report below must show its last four digits, 1111, and nothing
    // more.
    exec("INSERT INTO stored_response VALUES (21, 42, 'account', '4111111111111111', 1)");
    exec("INSERT INTO stored_response VALUES (21, 42, 'amount', '2.05', 1)");
    exec("INSERT INTO stored_response VALUES (21, 42, 'standin_ts', '900', 1)");
    exec("INSERT INTO stored_response VALUES (21, 42, 'code', 'AUTH', 2)");
    exec("INSERT INTO stored_response VALUES (21, 42, 'verbiage', 'APPROVED', 2)");
    exec("INSERT INTO stored_response VALUES (21, 42, 'ttid', '9001', 2)");

    u_txn_st *t = txn({}, u_act::STANDIN);
    ASSERT_EQ(run(store_activity, t), M_SQL_ERROR_SUCCESS);
    // Waiting and uploaded records share one report. U11 has no server ttid or code yet, and U21
    // has no stored time because its fields lack stored_ts. U12 and U14 are missing although the
    // list for the same action has them: of the waiting records, this report takes type 1.
    EXPECT_EQ(std::string(t->csv),
              "u_ttid,ttid,standin_timestamp,stored_timestamp,uploaded_timestamp,ordernum,account,cardtype,amount,"
              "authamount,code\r\n"
              "U11,,,1704888000,,,1111,VISA,12.50,,\r\n"
              "U21,9001,900,,2000,,1111,,2.05,,AUTH");

    t = txn({}, u_act::STANDIN);
    ASSERT_EQ(run(list_tran_resp, t), M_SQL_ERROR_SUCCESS);
    // The timestamp column stays empty here; the 2000 in the meta row is not used to fill it.
    EXPECT_EQ(std::string(t->csv), "u_ttid,ttid,timestamp,code,verbiage\r\nU21,9001,,AUTH,APPROVED");

    // The lookup goes by the server's ttid and leads back to the local id U21. The answer's fields
    // land in user_data, while the original request is rebuilt in t->request with u_action set to
    // txnrequest.
    t = txn({{"ttid", "9001"}}, u_act::STANDIN);
    ASSERT_EQ(run(get_tran_resp, t), M_SQL_ERROR_SUCCESS);
    EXPECT_EQ(dict(t->user_data), (kv{{"code", "AUTH"}, {"verbiage", "APPROVED"}, {"ttid", "9001"}}));
    EXPECT_STREQ(get(t->request, "u_action"), "txnrequest");
    EXPECT_STREQ(get(t->request, "amount"), "2.05");
    EXPECT_STREQ(get(t->request, "u_ttid"), "U21");

    // U11 exists but has no answer yet, and U99 does not exist; the caller gets the same text for
    // both.
    for (const char *bad : {"U11", "U99"}) {
        t = txn({{"u_ttid", bad}}, u_act::STANDIN);
        EXPECT_EQ(run(get_tran_resp, t), M_SQL_ERROR_USER_FAILURE);
        EXPECT_STREQ(get(t->response, "verbiage"), "ttid not found for user");
    }
    // An id that can't be parsed has its own text, distinct from one that is well formed but
    // unknown.
    t = txn({{"ttid", "5"}}, u_act::STANDIN);
    EXPECT_EQ(run(get_tran_resp, t), M_SQL_ERROR_USER_FAILURE);
    EXPECT_STREQ(get(t->response, "verbiage"), "Invalid parameter: ttid/u_ttid could not be parsed");
}

TEST_F(Requests, NameSortingAndRewrites)
{
    // The value decides, not the name it came under: "u17" given as ttid moves to u_ttid, and
    // "123" given as u_ttid moves to ttid. If both are present, ttid wins and the other is
    // removed, so later steps find a single id.
    struct Case {
        kv          request;
        uint64_t    action;
        int         want;
        kv          after;
    } cases[] = {
        {{{"ttid", "u17"}}, u_act::STANDIN, 2, {{"u_ttid", "u17"}}},
        {{{"u_ttid", "123"}}, u_act::STANDIN, 3, {{"ttid", "123"}}},
        {{}, u_act::STANDIN, 0, {}},
        {{{"ttid", "55"}, {"u_ttid", "U4"}}, u_act::PASSTHROUGH, 1, {{"ttid", "55"}}},
        {{{"ttid", "U9"}, {"u_ttid", "U4"}}, u_act::STANDIN, 2, {{"u_ttid", "U9"}}},
    };
    for (const auto &c : cases) {
        u_txn_st *t = txn(c.request, c.action);
        EXPECT_EQ(map_ttid_normalise(t), c.want);
        EXPECT_EQ(dict(t->request), c.after);
    }

    // A local rewrite that applies removes the word that asked for it and switches the action to
    // STANDIN; one that does not apply must leave the request and the action as they were. The
    // online rewrites keep the request for the server and set PASSTHROUGH. "VOID" shows that case
    // is ignored.
    struct Rewrite {
        kv       request;
        int      kind; // 0 local edit, 1 local reversal, 2 online update, 3 online reversal
        bool     applies;
        kv       after;
        uint64_t action;
    } rewrites[] = {
        {{{"action", "adjust"}}, 0, true, {}, u_act::STANDIN},
        {{{"action", "admin"}, {"admin", "fieldedit"}}, 0, true, {{"action", "admin"}, {"admin", "fieldedit"}}, u_act::STANDIN},
        {{{"action_trans", "force"}, {"action_admin", "x"}}, 0, true, {}, u_act::STANDIN},
        {{{"action", "sale"}}, 0, false, {{"action", "sale"}}, u_act::TXNREQUEST},
        {{{"action", "VOID"}}, 1, true, {}, u_act::STANDIN},
        {{{"action_trans", "reversal"}, {"action", "sale"}}, 1, true, {{"action", "sale"}}, u_act::STANDIN},
        {{{"action", "sale"}}, 1, false, {{"action", "sale"}}, u_act::TXNREQUEST},
        {{{"action", "adjust"}, {"action_trans", "x"}}, 2, true, {{"action", "admin"}, {"admin", "fieldedit"}}, u_act::PASSTHROUGH},
        {{{"action_trans", "force"}}, 2, true, {{"action", "admin"}, {"admin", "fieldedit"}, {"action_trans", "force"}}, u_act::PASSTHROUGH},
        {{{"action", "void"}}, 3, true, {{"action", "reversal"}}, u_act::PASSTHROUGH},
    };
    for (const auto &r : rewrites) {
        u_txn_st *t = txn(r.request, u_act::TXNREQUEST);
        // Kinds 2 and 3 return nothing, so their rows keep this true and list applies as true.
        bool      applied = true;
        switch (r.kind) {
            case 0: applied = map_ttid_local_edit(t); break;
            case 1: applied = map_ttid_local_reversal(t); break;
            case 2: map_ttid_update_online(t); break;
            default: map_ttid_reversal_online(t); break;
        }
        EXPECT_EQ(applied, r.applies);
        EXPECT_EQ(dict(t->request), r.after);
        EXPECT_EQ(t->action, r.action);
        // stored_action is checked for the local kinds that applied, as it tells whether the
        // stored record is to be edited or voided.
        if (r.kind < 2 && r.applies) {
            EXPECT_EQ(t->stored_action, r.kind == 0 ? u_standin::UPDATE : u_standin::VOID);
        }
    }
}

TEST_F(Requests, ValidateAndFlip)
{
    exec("INSERT INTO stored_response_meta VALUES (21, 9001, 42, 1)");
    // Its owner may still refer to it, so it validates, but -1 must not be handed out as a ttid,
    // so it does not flip.
    exec("INSERT INTO stored_response_meta VALUES (22, -1, 42, 1)"); // expired: no server ttid
    struct Case {
        const char *u_ttid;
        uint64_t    action;
        bool        valid;
        // The server ttid expected in user_data; an empty string means that no flip takes place.
        const char *flipped;
    } cases[] = {
        {"U21", u_act::STANDIN, true, "9001"}, {"U22", u_act::STANDIN, true, ""},
        {"U11", u_act::STANDIN, true, ""},     {"U13", u_act::STANDIN, false, ""},
        {"U13", u_act::TAB, true, ""},         {"U15", u_act::STANDIN, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.u_ttid);
        u_txn_st *t = txn({{"u_ttid", c.u_ttid}}, c.action);
        // The SQL result is success even for an unknown id. The verdict is in the verbiage, so a
        // caller that looks at the return code alone would let U13 and U15 pass.
        ASSERT_EQ(run(validate_ttid, t), M_SQL_ERROR_SUCCESS);
        EXPECT_STREQ(get(t->response, "verbiage"), c.valid ? "<none>" : "ttid not found for user");
        // The return value is true whether or not an id was exchanged; "flipped" in user_data
        // tells the two apart.
        ASSERT_TRUE(flip_resp_ttid(t));
        EXPECT_STREQ(get(t->user_data, "flipped"), *c.flipped ? "true" : "false");
        if (*c.flipped) {
            EXPECT_STREQ(get(t->user_data, "ttid"), c.flipped);
        }
    }
}

TEST_F(Requests, UpdateAndVoidUnderTheUploadLock)
{
    // Enabled before the lock time is written, so that the lock and the later checks read the same
    // clock and the test need not wait.
    M_event_testclock_enable();
    exec("UPDATE stored_trans_meta SET last_send_ts = " + std::to_string(u_stored_now_s()) + " WHERE u_ttid = 11");
    // The argument is in milliseconds: 100 s have passed since the lock, and the record is still
    // held.
    M_event_testclock_advance(100 * 1000);
    u_txn_st *t = txn({{"u_ttid", "U11"}}, u_act::STANDIN);
    EXPECT_EQ(run(store_trans_void, t), M_SQL_ERROR_USER_FAILURE);
    EXPECT_STREQ(get(t->response, "verbiage"), "ttid currently locked");
    t = txn({{"u_ttid", "U11"}, {"amount", "1.00"}}, u_act::STANDIN);
    EXPECT_EQ(run(store_trans_update, t), M_SQL_ERROR_USER_FAILURE);
    EXPECT_STREQ(get(t->response, "verbiage"), "ttid currently locked");
    // A refused update must leave nothing half done, so the amount is still 1250 cents.
    EXPECT_EQ(one("SELECT amount FROM stored_trans_meta WHERE u_ttid = 11"), "1250");

    // Now 700 s after the lock was set, which is past its end.
    M_event_testclock_advance(600 * 1000);
    t = txn({{"u_ttid", "U11"}, {"amount", "1.00"}}, u_act::STANDIN);
    EXPECT_EQ(run(store_trans_update, t), M_SQL_ERROR_SUCCESS);
    EXPECT_STREQ(get(t->user_data, "updated"), "true");
    // The update has to change the meta row as well as the fields: "1.00" becomes 100 cents there,
    // and the limits and totals depend on that column.
    EXPECT_EQ(one("SELECT amount FROM stored_trans_meta WHERE u_ttid = 11"), "100");
    // Follows the update directly, which shows that an update does not leave the record locked.
    t = txn({{"u_ttid", "U11"}}, u_act::STANDIN);
    EXPECT_EQ(run(store_trans_void, t), M_SQL_ERROR_SUCCESS);
    // The fields and the meta row have to go together; a leftover in either table would be a
    // record without its other half.
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans WHERE u_ttid = 11"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans_meta WHERE u_ttid = 11"), "0");
    t = txn({{"u_ttid", "U11"}}, u_act::STANDIN);
    EXPECT_EQ(run(store_trans_void, t), M_SQL_ERROR_USER_FAILURE);
    EXPECT_STREQ(get(t->response, "verbiage"), "ttid not found for user");
    t = txn({{"u_ttid", "U15"}}, u_act::STANDIN); // another user's
    EXPECT_EQ(run(store_trans_void, t), M_SQL_ERROR_USER_FAILURE);
    // The refusal alone would not prove that the other user's record was spared, so it is counted
    // too.
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans_meta WHERE u_ttid = 15"), "1");
}

} // namespace
