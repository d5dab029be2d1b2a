// Upload runs ("Send stored transactions") end to end: the stored records of
// a real SQLite file sent to the simulated payment server on the upload
// connection, each answer kept or the record released as the answer says,
// and the u_standin send request that starts a run.
#include "machine_road.hpp"

#include "src/flow/u_flow.hpp"
#include "src/u_stored_int.hpp"

#include <zorvane/enc_dict.h>

#include <algorithm>
#include <atomic>

using namespace flowtest;

namespace {

kv fields_of(const std::string &body)
{
    kv     out;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        if (end == std::string::npos)
            end = body.size();
        const std::string line = body.substr(at, end - at);
        at                     = end + 1;
        const size_t eq        = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

class UploadRun : public MachineRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        start("[standin]\nenabled=yes\n");
        pwd_keystore_init();
        const std::string srv = std::to_string(db_pellornid);
        sql("INSERT INTO user (id, auth_type, username, profile_id, pellornid) VALUES (42, 0, 'merchant', '', " + srv +
            "), (44, 1, 'KEYID', '', " + srv + "), (46, 0, 'second', '', " + srv + ")");
        pwd_keystore_set(42, "pw42");
        pwd_keystore_set(44, "secret44");
        pwd_keystore_set(46, "pw46");
        // Answers by order number: the scripted answer of each record.
        server_->set_decider([this](const std::string &b, sim::pay_server::reply *r) {
            const kv f = fields_of(b);
            if (f.count("ordernum") == 0)
                return false;
            std::lock_guard<std::mutex> g(mu_);
            auto                        it = answers_.find(f.at("ordernum"));
            if (it == answers_.end())
                return false;
            *r = it->second;
            return true;
        });
    }

    void record(int64_t id, int32_t user, int type, int64_t age_s, const std::string &ordernum, int64_t sent_age = -1,
                int64_t retries = 0)
    {
        const int64_t now = u_stored_now_s();
        sql("INSERT INTO stored_trans_meta (u_ttid, userid, stored_ts, last_send_ts, amount, type, proc_retry_cnt) "
            "VALUES (" + std::to_string(id) + ", " + std::to_string(user) + ", " + std::to_string(now - age_s) + ", " +
            std::to_string(sent_age < 0 ? 0 : now - sent_age) + ", 100, " + std::to_string(type) + ", " +
            std::to_string(retries) + ");"
            "INSERT INTO stored_trans (u_ttid, userid, key, val) VALUES (" + std::to_string(id) + ", " +
            std::to_string(user) + ", 'action', 'sale'), (" + std::to_string(id) + ", " + std::to_string(user) +
            ", 'ordernum', '" + ordernum + "'), (" + std::to_string(id) + ", " + std::to_string(user) +
            ", 'e_account', 'QUJD'), (" + std::to_string(id) + ", " + std::to_string(user) + ", 'u_last4', '1111')");
    }

    void answer_for(const std::string &ordernum, const kv &fields)
    {
        std::lock_guard<std::mutex> g(mu_);
        answers_[ordernum] = answer(body(fields));
    }

    // Starts a run on the loop and waits for its end.
    void run_upload()
    {
        std::atomic<bool> started{false};
        M_event_queue_task(
            loop_,
            [](M_event_t *l, M_event_type_t t, M_io_t *io, void *arg) {
                sm_store_tran_upload_starter(l, t, io, nullptr);
                static_cast<std::atomic<bool> *>(arg)->store(true);
            },
            &started);
        ASSERT_TRUE(eventually([&] { return started.load(); }));
        ASSERT_TRUE(eventually([] { return !u_store_tran_upload_running(); }));
    }

    // The order numbers of the records the server received, in order.
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const auto &r : requests()) {
            const kv f = fields_of(r);
            if (f.count("ordernum") != 0)
                out.push_back(f.at("ordernum"));
        }
        return out;
    }
    kv sent_fields(const std::string &ordernum)
    {
        for (const auto &r : requests()) {
            const kv f = fields_of(r);
            if (f.count("ordernum") != 0 && f.at("ordernum") == ordernum)
                return f;
        }
        return {};
    }
    std::string one(const std::string &q)
    {
        const auto r = rows(q);
        return r.empty() ? "<none>" : r.at(0);
    }

    std::mutex                                     mu_;
    std::map<std::string, sim::pay_server::reply> answers_;
};

TEST_F(UploadRun, FinalAnswersAreKeptEachRecordSentOnce)
{
    record(1, 42, 1, 50, "o1");
    record(2, 44, 4, 40, "o2");
    record(3, 42, 2, 60, "o3"); // a tab
    record(4, 42, 3, 30, "o4");
    record(5, 42, 1, 20, "o5", 300); // taken by a run 300 s ago
    record(6, 42, 1, 10, "o6", 601); // that lock has run out
    answer_for("o1", {{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}, {"ttid", "9001"}});
    answer_for("o2", {{"code", "DENY"}, {"msoft_code", "INT_SUCCESS"}, {"ttid", "9002"}});
    answer_for("o4", {{"code", "DUPL"}, {"msoft_code", "DATA_DUPLICATE"}, {"ttid", "9004"}});
    answer_for("o6", {{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}, {"ttid", "9006"}});
    run_upload();

    EXPECT_EQ(sent(), (std::vector<std::string>{"o1", "o2", "o4", "o6"}));
    EXPECT_EQ(rows("SELECT u_ttid FROM stored_trans_meta ORDER BY u_ttid"), (std::vector<std::string>{"3", "5"}));
    EXPECT_EQ(rows("SELECT u_ttid || ':' || ttid FROM stored_response_meta ORDER BY u_ttid"),
              (std::vector<std::string>{"1:9001", "2:9002", "4:9004", "6:9006"}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans WHERE u_ttid IN (1, 2, 4, 6)"), "0");

    const kv standin = sent_fields("o1");
    EXPECT_EQ(standin.count("standin_auth_ts"), 1u);
    EXPECT_EQ(standin.count("u_last4"), 0u);
    const std::vector<std::pair<std::string, std::string>> want1 = {
        {"standin", "yes"}, {"username", "merchant"}, {"password", "pw42"}, {"timeout", "30"}, {"e_account", "QUJD"}};
    for (const auto &p : want1)
        EXPECT_EQ(standin.count(p.first) ? standin.at(p.first) : "<none>", p.second) << p.first;
    const kv queued = sent_fields("o2");
    const std::vector<std::pair<std::string, std::string>> want2 = {{"queued", "yes"},
                                                                    {"carddenylist_decline", "yes"},
                                                                    {"auth_apikey_id", "KEYID"},
                                                                    {"auth_apikey_secret", "secret44"}};
    for (const auto &p : want2)
        EXPECT_EQ(queued.count(p.first) ? queued.at(p.first) : "<none>", p.second) << p.first;
    EXPECT_EQ(queued.count("standin"), 0u);

    // A second run finds nothing more to send and sends nothing twice.
    run_upload();
    EXPECT_EQ(sent().size(), 4u);
}

// Answers that keep the record: the processor's RETRY counts and skips the
// user for the run; a code that needs a person keeps the record but not the
// user back; a connection failure ends the run after unlocking.
TEST_F(UploadRun, RecordsKeptByTheirAnswers)
{
    record(1, 42, 1, 50, "r1", -1, 19);
    record(2, 42, 1, 40, "r2"); // same user: skipped after r1's RETRY
    record(3, 46, 1, 30, "m1");
    record(4, 46, 1, 20, "m2");
    answer_for("r1", {{"code", "DENY"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "RETRY"}});
    answer_for("m1", {{"code", "DENY"}, {"msoft_code", "DATA_AMOUNT"}});
    answer_for("m2", {{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}, {"ttid", "77"}});
    run_upload();
    EXPECT_EQ(sent(), (std::vector<std::string>{"r1", "m1", "m2"}));
    EXPECT_EQ(rows("SELECT u_ttid || ':' || proc_retry_cnt || ':' || last_send_ts FROM stored_trans_meta ORDER BY "
                   "u_ttid"),
              (std::vector<std::string>{"1:20:0", "2:0:0", "3:0:0"}));
    EXPECT_EQ(rows("SELECT u_ttid FROM stored_response_meta"), std::vector<std::string>{"4"});

    // With 20 retries counted the next RETRY is final; a silent server that
    // drops the connection ends the run, the record unlocked.
    answer_for("r1", {{"code", "DENY"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "RETRY"}, {"ttid", "5"}});
    sim::pay_server::reply drop;
    drop.close = true;
    {
        std::lock_guard<std::mutex> g(mu_);
        answers_["r2"] = drop;
        answers_["m1"] = drop;
    }
    run_upload();
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_response_meta WHERE u_ttid = 1"), "1");
    EXPECT_EQ(rows("SELECT u_ttid || ':' || last_send_ts FROM stored_trans_meta ORDER BY u_ttid"),
              (std::vector<std::string>{"2:0", "3:0"}));
    EXPECT_EQ(sent(), (std::vector<std::string>{"r1", "m1", "m2", "r1", "r2"}));
}

TEST_F(UploadRun, SendRequestStartsARun)
{
    record(1, 42, 1, 50, "s1");
    answer_for("s1", {{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}, {"ttid", "31"}});
    u_txn_st *t = launch(u_create_state_machine_store_tran_send_maybe(),
                         {{"username", "merchant"}, {"password", "pw42"}}, [](u_txn_st *x) {
                             x->action        = u_act::STANDIN;
                             x->stored_action = u_standin::SEND;
                         });
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
    EXPECT_EQ(t->result, U_RES_SUCCESS);
    EXPECT_EQ(get(t->response, "verbiage"), "Stored transaction upload initiated");
    finish(t);
    ASSERT_TRUE(eventually([this] { return one("SELECT COUNT(*) FROM stored_response_meta") == "1"; }));
    ASSERT_TRUE(eventually([] { return !u_store_tran_upload_running(); }));
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans_meta"), "0");
}

// The run a send request asked for is waited for from the answer on, before
// the starter has even run: the wait ends with the record answered and gone.
TEST_F(UploadRun, WaitAfterASendRequestSeesItsRunEnd)
{
    record(1, 42, 1, 50, "w1");
    record(2, 42, 1, 40, "w2");
    answer_for("w1", {{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}, {"ttid", "31"}});
    answer_for("w2", {{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}, {"ttid", "32"}});
    uint64_t before = 0;
    EXPECT_TRUE(u_store_tran_upload_wait(0, &before));
    u_txn_st *t = launch(u_create_state_machine_store_tran_send_maybe(),
                         {{"username", "merchant"}, {"password", "pw42"}}, [](u_txn_st *x) {
                             x->action        = u_act::STANDIN;
                             x->stored_action = u_standin::SEND;
                         });
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
    finish(t);
    uint64_t after = 0;
    EXPECT_TRUE(u_store_tran_upload_wait(30000, &after));
    EXPECT_EQ(after - before, 2u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans_meta"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM stored_response_meta"), "2");
}

// The server fails at each step of an upload: before the connection, after
// reading a record (having charged it), after answering (the connection
// dropped with the answer). Later runs finish the work: every record ends
// as exactly one stored response, and the server's ledger charges each
// record once (a record resent after a lost answer is closed by "DUPL").
TEST_F(UploadRun, ServerFailingAtEachStep)
{
    enum class fault { none, before_connect, after_reading, after_answering };
    std::map<std::string, int> ledger; // charges per order number
    fault                      pending = fault::none;
    server_->set_decider([&](const std::string &b, sim::pay_server::reply *r) {
        const kv f = fields_of(b);
        if (f.count("ordernum") == 0)
            return false;
        std::lock_guard<std::mutex> g(mu_);
        const std::string           o       = f.at("ordernum");
        const bool                  charged = ledger[o] > 0;
        if (!charged)
            ledger[o]++;
        *r = answer(body(charged ? kv{{"code", "DUPL"}, {"verbiage", "Duplicate"}, {"ttid", "7" + o.substr(1)}}
                                 : kv{{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}, {"ttid", "7" + o.substr(1)}}));
        if (pending == fault::after_reading) {
            r->body.clear();
            r->close = true;
        } else if (pending == fault::after_answering) {
            r->close_after = true;
        }
        pending = fault::none;
        return true;
    });
    const std::vector<std::pair<const char *, fault>> steps = {{"before connect", fault::before_connect},
                                                               {"after reading", fault::after_reading},
                                                               {"after answering", fault::after_answering}};
    int64_t id = 100;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.first);
        std::vector<std::string> orders;
        for (int i = 0; i < 3; i++) {
            id++;
            orders.push_back("c" + std::to_string(id));
            record(id, 42, 1, 1000 - id, orders.back());
        }
        if (step.second == fault::before_connect) {
            comm_pellorn_disconnect();
            server_->stop();
            run_upload();
            ASSERT_TRUE(server_->restart());
        } else {
            {
                std::lock_guard<std::mutex> g(mu_);
                pending = step.second;
            }
            run_upload();
        }
        for (int i = 0; i < 4 && one("SELECT COUNT(*) FROM stored_trans_meta") != "0"; i++)
            run_upload();
        EXPECT_EQ(one("SELECT COUNT(*) FROM stored_trans_meta"), "0");
        // The record whose answer was lost went again and met "DUPL".
        const auto all   = sent();
        const auto times = std::count(all.begin(), all.end(), orders.front());
        EXPECT_EQ(times, step.second == fault::after_reading ? 2 : times) << orders.front();
        EXPECT_GE(times, 1);
        for (const auto &o : orders) {
            const std::string u = o.substr(1);
            EXPECT_EQ(one("SELECT COUNT(*) FROM stored_response_meta WHERE u_ttid = " + u), "1") << o;
            EXPECT_EQ(one("SELECT ttid FROM stored_response_meta WHERE u_ttid = " + u), "7" + u) << o;
            std::lock_guard<std::mutex> g(mu_);
            EXPECT_EQ(ledger[o], 1) << o;
        }
    }
}

} // namespace
