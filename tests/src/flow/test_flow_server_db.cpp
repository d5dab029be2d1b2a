// The "Payment Server" and "DB Query" machines on a transaction object,
// against the simulated payment server and a SQLite database.
#include "flow_fixture.hpp"

#include "src/flow/u_flow.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <condition_variable>
#include <mutex>

using namespace flowtest;

namespace {

// One machine run on a transaction by a runner of the test.
struct run_state {
    // Guards done and st, which the runner writes from the event loop while the test thread polls
    // done.
    std::mutex               mu;
    std::condition_variable  cv;
    bool                     done = false;
    M_state_machine_status_t st   = 0;
    // Written by record_sub without the mutex. That holds because the runner sets done under the
    // mutex afterwards, so a test may read sub only once wait_done has returned true.
    M_state_machine_status_t sub  = 0;
    kv                       srv_request;
    kv                       db_request;
    u_db_callback_t          db_func = nullptr;
    u_db_sql_fn_t            db_sql  = nullptr;
};
// The callbacks below receive only the transaction, so they reach the run's data through this
// pointer. It is set in SetUp and cleared after the base TearDown, so a callback that runs until
// then still finds it.
run_state *g_run = nullptr;

// Stands in for the library's runner. It steps the machine under the transaction's lock and, while
// the machine waits, just returns, to be queued again by whatever wakes it. Any other status ends
// the run and is published through g_run.
void test_runner(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *txn = static_cast<u_txn_st *>(arg);
    M_thread_mutex_lock(txn->lock);
    const M_state_machine_status_t st = M_state_machine_run(txn->sm, txn);
    M_thread_mutex_unlock(txn->lock);
    if (st != M_STATE_MACHINE_STATUS_WAIT) {
        // Taken after the transaction's lock is released, so the two are never held together here.
        // Once done is set the test may destroy the transaction, so txn is not touched from here
        // on.
        std::lock_guard<std::mutex> g(g_run->mu);
        g_run->done = true;
        g_run->st   = st;
        g_run->cv.notify_all();
    }
}

// First state of the outer machine. It fills in what the machine under test reads from the
// transaction, then NEXT moves on to that machine.
M_state_machine_status_t prepare(void *data, uint64_t *)
{
    auto *txn = static_cast<u_txn_st *>(data);
    for (const auto &p : g_run->srv_request)
        M_hash_dict_insert(txn->server_request, p.first.c_str(), p.second.c_str());
    for (const auto &p : g_run->db_request)
        M_hash_dict_insert(txn->db_request, p.first.c_str(), p.second.c_str());
    txn->db_func       = g_run->db_func;
    txn->db_trans_func = g_run->db_sql;
    return M_STATE_MACHINE_STATUS_NEXT;
}

// Receives the final status of the nested machine and returns DONE whatever it was. The outer
// machine therefore ends normally even after a nested error, which is why the tests check sub and
// not st.
M_state_machine_status_t record_sub(void *, M_state_machine_status_t sub, uint64_t *)
{
    g_run->sub = sub;
    return M_STATE_MACHINE_STATUS_DONE;
}

void destroy_task(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    u_txn_destroy(static_cast<u_txn_st *>(arg));
}

// Runs one nested machine at a time: launch, wait_done, the checks, then end. There is a single
// run_ and a single txn_, so a second launch must come after end.
class ServerDb : public FlowRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        g_run = &run_;
    }
    void TearDown() override
    {
        // Catches the transaction of a test that stopped at a failed assertion or did not call
        // end. It goes before the base TearDown because end still queues a task on the loop.
        if (txn_ != nullptr)
            end();
        FlowRoad::TearDown();
        g_run = nullptr;
    }

    // Starts the nested machine on a new transaction.
    void launch(M_state_machine_t *inner, const kv &srv_request, uint64_t action = 0, const kv &request = {})
    {
        {
            // The old done must be cleared before the new machine is queued, or wait_done would
            // return at once with the result of the previous run.
            std::lock_guard<std::mutex> g(run_.mu);
            run_.done        = false;
            run_.sub         = 0;
            run_.srv_request = srv_request;
        }
        M_hash_dict_t *d = M_hash_dict_create(8, 75, 0);
        M_hash_dict_insert(d, "username", "merchant");
        M_hash_dict_insert(d, "password", "secret");
        for (const auto &p : request)
            M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
        txn_ = u_txn_create(loop_, d, nullptr);
        M_hash_dict_destroy(d);
        txn_->internal = 1;
        txn_->action   = action;
        txn_->runner   = test_runner;
        // Where fn_ok leaves its output for the DB Query test to find.
        txn_->user_data = M_hash_dict_create(8, 75, 0);
        M_state_machine_t *m = M_state_machine_create(0, "test", M_STATE_MACHINE_LINEAR_END);
        M_state_machine_insert_state(m, 1, 0, "prepare", prepare, nullptr, nullptr);
        M_state_machine_insert_sub_state_machine(m, 2, 0, "inner", inner, nullptr, record_sub, nullptr, nullptr);
        // launch takes over the machine it is given: it is destroyed here once inserted, so the
        // caller must not use it again.
        M_state_machine_destroy(inner);
        txn_->sm = m;
        kick();
    }

    // Queues the runner with the transaction's lock held, as the tests do wherever they queue it
    // themselves.
    void kick()
    {
        M_thread_mutex_lock(txn_->lock);
        u_txn_queue_sm_runner(txn_);
        M_thread_mutex_unlock(txn_->lock);
    }

    bool finished()
    {
        std::lock_guard<std::mutex> g(run_.mu);
        return run_.done;
    }

    bool wait_done() { return eventually([this] { return finished(); }); }

    // Ends the transaction (on the loop) once its machine has finished.
    void end()
    {
        // The machine must have finished, because the runner would otherwise still use the
        // transaction. Destruction goes through the loop's queue and not this thread, and clearing
        // txn_ keeps TearDown from ending it twice.
        EXPECT_TRUE(wait_done());
        M_event_queue_task(loop_, destroy_task, txn_);
        txn_ = nullptr;
    }

    // Gives an empty string when the response has no verbiage, so absent and empty look the same.
    // It takes no lock, so call it after wait_done.
    std::string verbiage() const
    {
        const char *v = M_hash_dict_get_direct(txn_->response, "verbiage");
        return v != nullptr ? v : "";
    }

    run_state  run_;
    u_txn_st  *txn_ = nullptr;
};

/* ---- answer classification ---- */

TEST_F(ServerDb, AnswerClasses)
{
    struct tc {
        const char *name;
        std::string body;
        int32_t     cls;
    };
    // The last column is the expected server_class. Approvals give 1. A DENY gives 3 when
    // msoft_code names an account login problem, 4 when phard_code is DECLINE, and 2 when
    // phard_code is absent, UNKNOWN or success. Codes match in either case. A table gives 1 even
    // though its text says DENY, because its content is not judged.
    const std::vector<tc> cases = {
        {"approved", body({{"code", "SUCCESS"}, {"verbiage", "ok"}}), 1},
        {"auth", body({{"code", "auth"}, {"ttid", "77"}}), 1},
        {"deny authfailed", body({{"code", "DENY"}, {"msoft_code", "ACCT_AUTHFAILED"}}), 3},
        {"deny passexpired", body({{"code", "DENY"}, {"msoft_code", "acct_passexpired"}}), 3},
        {"deny hard decline", body({{"code", "DENY"}, {"phard_code", "DECLINE"}}), 4},
        {"deny hard unknown", body({{"code", "DENY"}, {"phard_code", "UNKNOWN"}}), 2},
        {"deny hard success", body({{"code", "DENY"}, {"phard_code", "success"}}), 2},
        {"deny no hard code", body({{"code", "DENY"}}), 2},
        {"csv reporting a failure", "code,verbiage\r\nDENY,failed\r\n", 1},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_->on("probe", answer(c.body));
        launch(u_create_state_machine_pellorn(), {{"action", "probe"}});
        ASSERT_TRUE(wait_done());
        // A denial is still a completed exchange, so the machine ends DONE for every class here.
        EXPECT_EQ(run_.sub, M_STATE_MACHINE_STATUS_DONE) << verbiage();
        EXPECT_EQ(txn_->server_class, c.cls);
        // A CRLF in the body marks the table case, whose text must be kept byte for byte in
        // server_raw. Other answers must have been parsed into server_response.
        if (c.body.find("\r\n") != std::string::npos) {
            EXPECT_STREQ(txn_->server_raw, c.body.c_str());
        } else {
            EXPECT_NE(txn_->server_response, nullptr);
        }
        EXPECT_EQ(txn_->server_trans, nullptr);
        end();
    }
    // The credentials, the request's own keys and the common fields went out.
    const auto sent = requests();
    // Looks at the last request only. Its timeout=30 was not given by the case, which sets nothing
    // but the action.
    ASSERT_FALSE(sent.empty());
    for (const char *needle : {"username=merchant", "password=secret", "action=probe", "timeout=30", "u_groupid="})
        EXPECT_NE(sent.back().find(needle), std::string::npos) << needle << " in " << sent.back();
}

/* ---- client time-outs ---- */

// Seconds after which a silent server's request times out; 0: never.
TEST_F(ServerDb, ClientTimeouts)
{
    struct tc {
        const char *name;
        kv          srv_request;
        uint64_t    action;
        bool        standin;
        bool        up;
        uint64_t    expect_s;
    };
    // With a connection up, a sale gets its timeout field plus 45 seconds: 30 + 45 = 75 by
    // default, 10 + 45 = 55 when the field is 10. With none up it gets 20 more, hence 95. The
    // short actions ignore that sum: 2 or 5 seconds with standin on, 5 or 10 with it off. A zero
    // or negative timeout and both passthrough actions wait without limit, even where the field
    // says 5.
    const std::vector<tc> cases = {
        {"default, connection up", {{"action", "sale"}}, 0, false, true, 75},
        {"default, connection down", {{"action", "sale"}}, 0, false, false, 95},
        {"timeout 10, up", {{"action", "sale"}, {"timeout", "10"}}, 0, false, true, 55},
        {"chkpwd standin up", {{"action", "chkpwd"}}, 0, true, true, 2},
        {"chkpwd standin down", {{"action", "chkpwd"}}, 0, true, false, 5},
        {"admin no standin up", {{"action", "admin"}}, 0, false, true, 5},
        {"cardtype no standin down", {{"action", "CardType"}}, 0, false, false, 10},
        {"timeout 0", {{"action", "sale"}, {"timeout", "0"}}, 0, false, true, 0},
        {"negative timeout", {{"action", "sale"}, {"timeout", "-100"}}, 0, false, true, 0},
        {"passthrough", {{"action", "sale"}, {"timeout", "5"}}, u_act::PASSTHROUGH, false, true, 0},
        {"passthroughmac chkpwd", {{"action", "chkpwd"}}, u_act::PASSTHROUGHMAC, true, true, 0},
    };
    // From here the library's time moves only by the advances below, so limits of over a minute
    // are tested without waiting for them.
    M_event_testclock_enable();
    start();
    server_->on("warm", answer(body({{"code", "SUCCESS"}})));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The setting is read on every request.
        settings(std::string("[standin]\nenabled=") + (c.standin ? "yes" : "no") + "\n");
        // Each case starts without a connection. For the "up" cases the answered warm request then
        // opens one that the measured request finds ready.
        comm_pellorn_disconnect();
        if (c.up) {
            launch(u_create_state_machine_pellorn(), {{"action", "warm"}});
            end();
        }
        server_->on(c.srv_request.at("action"), silent());
        const size_t before = requests().size();
        launch(u_create_state_machine_pellorn(), c.srv_request, c.action);
        // The clock may move only once the request has arrived; moved earlier, it could run out
        // the connection's set-up time instead.
        ASSERT_TRUE(eventually([&] { return requests().size() == before + 1; }));
        // For a request without a limit, 100000 seconds, more than a day, stand for "never".
        const uint64_t probe = c.expect_s != 0 ? c.expect_s : 100000;
        // Stops half a second short of the limit, and the next advance passes it by half a second.
        // For 75 seconds that is 74500 ms with no end yet, then 75500 ms with the time-out.
        M_event_testclock_advance(probe * 1000 - 500);
        // A short real pause, so that a timer that fired too early has the chance to finish the
        // machine before the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(finished());
        if (c.expect_s != 0) {
            M_event_testclock_advance(1000);
            ASSERT_TRUE(wait_done());
            EXPECT_EQ(txn_->server_class, 5);
            EXPECT_EQ(txn_->result, U_RES_PELLORN_TIMEOUT);
            // A u_code of 3 marks the outcome as unknown: the server did receive the request, so
            // it may have acted on it.
            EXPECT_EQ(txn_->u_code, 3);
            EXPECT_TRUE(txn_->srv_unreachable);
            EXPECT_EQ(verbiage(), "");
        } else {
            // Only the connection's end finishes it.
            server_->close_all();
            // Class 5 is shared by time-outs and broken connections; only the result tells them
            // apart.
            ASSERT_TRUE(wait_done());
            EXPECT_EQ(txn_->server_class, 5);
            EXPECT_EQ(txn_->result, U_RES_PELLORN_CONNFAIL);
        }
        end();
    }
}

// The timeout is the largest signed 64-bit number, so adding the 45-second allowance or turning it
// into milliseconds would overflow. It must act as a very long limit: a whole day passes and the
// request still waits, until its connection is closed.
TEST_F(ServerDb, HugeTimeoutSaturates)
{
    M_event_testclock_enable();
    start();
    server_->on("sale", silent());
    launch(u_create_state_machine_pellorn(), {{"action", "sale"}, {"timeout", "9223372036854775807"}});
    ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
    // Wrapped arithmetic would time out at once or within a minute.
    M_event_testclock_advance(86400ull * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(finished());
    server_->close_all();
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(txn_->server_class, 5);
}

/* ---- a quiet request whose connection breaks ---- */

// The final EMV data of a sale the server approved go out quietly: a
// connection that breaks under them leaves the outcome alone, as their
// time-out does; an ordinary request's break is a connection failure.
TEST_F(ServerDb, QuietRequestKeepsTheOutcomeWhenItsConnectionBreaks)
{
    start();
    // The same broken connection twice, differing only in the quiet flag, so the flag alone
    // accounts for the different results.
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "ordinary");
        server_->on("emvcomplete", silent());
        const size_t before = requests().size();
        launch(u_create_state_machine_pellorn(), {{"action", "emvcomplete"}});
        // Set after launch, which is early enough: the server stays silent and the connections are
        // closed only further down, so the request cannot end before these values are in place.
        // They stand for a sale already approved.
        M_thread_mutex_lock(txn_->lock);
        txn_->srv_quiet_timeout = quiet ? 1 : 0;
        txn_->u_code            = 2;
        txn_->result            = U_RES_SUCCESS;
        M_thread_mutex_unlock(txn_->lock);
        ASSERT_TRUE(eventually([&] { return requests().size() == before + 1; }));
        server_->close_all();
        ASSERT_TRUE(wait_done());
        EXPECT_EQ(txn_->server_class, 5);
        EXPECT_EQ(txn_->result, quiet ? U_RES_SUCCESS : U_RES_PELLORN_CONNFAIL);
        // The u_code of the approval survives in both runs; only the result of the ordinary
        // request is overwritten.
        EXPECT_EQ(txn_->u_code, 2);
        // The quiet flag holds for one request. Left set, it would also hide the failure of a
        // later one.
        EXPECT_FALSE(txn_->srv_quiet_timeout);
        end();
    }
}

/* ---- after a time-out ---- */

TEST_F(ServerDb, AfterTimeoutNothingIsSent)
{
    M_event_testclock_enable();
    start();
    server_->on("first", silent());
    server_->on("second", answer(body({{"code", "SUCCESS"}})));
    // "emvcomplete" times out quietly: result and u_code stay.
    launch(u_create_state_machine_pellorn(), {{"action", "first"}});
    M_thread_mutex_lock(txn_->lock);
    // Set while the server is silent and the clock stands still, so the request cannot time out
    // before the flag is there.
    txn_->srv_quiet_timeout = 1;
    M_thread_mutex_unlock(txn_->lock);
    ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
    // One second past the 95 that a default request gets without a ready connection.
    M_event_testclock_advance(96000);
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(txn_->server_class, 5);
    // The values the transaction had before the request. An ordinary time-out would have put
    // U_RES_PELLORN_TIMEOUT and a u_code of 3 here.
    EXPECT_EQ(txn_->result, U_RES_FAILURE);
    EXPECT_EQ(txn_->u_code, 0);
    EXPECT_FALSE(txn_->srv_quiet_timeout);
    EXPECT_TRUE(txn_->srv_unreachable);

    // A second "Payment Server" of the same transaction sends nothing.
    {
        std::lock_guard<std::mutex> g(run_.mu);
        // Cleared before the second machine is queued, or the wait below would be satisfied by the
        // first run.
        run_.done        = false;
        run_.srv_request = {{"action", "second"}};
    }
    M_thread_mutex_lock(txn_->lock);
    // The finished machine is replaced under the lock, while the transaction keeps its state from
    // the time-out. Only that state can hold back the second request, as the server is up and
    // would answer it.
    M_state_machine_destroy(txn_->sm);
    M_state_machine_t *m = M_state_machine_create(0, "again", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(m, 1, 0, "prepare", prepare, nullptr, nullptr);
    M_state_machine_t *inner = u_create_state_machine_pellorn();
    M_state_machine_insert_sub_state_machine(m, 2, 0, "inner", inner, nullptr, record_sub, nullptr, nullptr);
    M_state_machine_destroy(inner);
    txn_->sm = m;
    u_txn_queue_sm_runner(txn_);
    M_thread_mutex_unlock(txn_->lock);
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(run_.sub, M_STATE_MACHINE_STATUS_DONE);
    // An answer to "second" would have given class 1, so class 5 and the unchanged request count
    // together show that nothing went out.
    EXPECT_EQ(txn_->server_class, 5);
    EXPECT_EQ(requests().size(), 1u);
}

/* ---- connection failures ---- */

TEST_F(ServerDb, ConnectionFailures)
{
    start();
    // A client certificate without its key: the connection cannot be made.
    settings("ssl_auth_cert=/nonexistent.pem\n");
    launch(u_create_state_machine_pellorn(), {{"action", "sale"}});
    ASSERT_TRUE(wait_done());
    // Failures before anything is sent end the machine in ERROR_STATE, here and in the next case.
    // The refused connection further down ends DONE, with the failure given like an answer.
    EXPECT_EQ(run_.sub, M_STATE_MACHINE_STATUS_ERROR_STATE);
    EXPECT_EQ(txn_->server_class, 5);
    EXPECT_EQ(txn_->result, U_RES_PELLORN_CONNFAIL);
    EXPECT_EQ(verbiage(), "Failed to create Payment Server connection to (127.0.0.1:" + std::to_string(server_->port()) +
                              "): Possible misconfiguration");
    end();

    // A request that the client refuses to frame is a connection-class
    // failure, not a decline.
    settings();
    // The literal is split because a hex escape takes every hex digit that follows: "\x03b" would
    // be the single character 0x3b, a semicolon, and not the control byte followed by b.
    launch(u_create_state_machine_pellorn(), {{"action", "sale"}, {"memo", std::string("a\x03" "b")}});
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(run_.sub, M_STATE_MACHINE_STATUS_ERROR_STATE);
    EXPECT_EQ(txn_->server_class, 5);
    EXPECT_EQ(txn_->result, U_RES_PELLORN_CONNFAIL);
    EXPECT_EQ(verbiage(), "Failed to send transaction to the Payment Server");
    end();

    // A server that refuses connections: "(connect)" failure, unreachable.
    server_->stop();
    // Drops the kept connection, so the next request has to connect again and meets the refusal.
    comm_pellorn_disconnect();
    launch(u_create_state_machine_pellorn(), {{"action", "sale"}});
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(run_.sub, M_STATE_MACHINE_STATUS_DONE);
    EXPECT_EQ(txn_->server_class, 5);
    EXPECT_EQ(txn_->result, U_RES_PELLORN_CONNFAIL);
    EXPECT_TRUE(txn_->srv_unreachable);
    // The text of a failed connect arrives in server_response, where the text of a real answer
    // would be.
    EXPECT_NE(M_hash_dict_get_direct(txn_->server_response, "verbiage"), nullptr);
}

/* ---- cancel while the answer is awaited ---- */

TEST_F(ServerDb, CancelWaitsForTheAnswerAndKeepsTtid)
{
    start();
    // The answer is held back for 300 ms, which leaves time to cancel while the request is out.
    server_->on("sale", answer(body({{"code", "AUTH"}, {"ttid", "4242"}}), 300));
    launch(u_create_state_machine_pellorn(), {{"action", "sale"}});
    ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
    // Reset for cancel while the request is out: the cleanup waits.
    M_thread_mutex_lock(txn_->lock);
    // The reset only starts the cancel; the queued runner then carries out the cleanup, which must
    // not end before the answer is in.
    M_state_machine_reset(txn_->sm, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
    u_txn_queue_sm_runner(txn_);
    M_thread_mutex_unlock(txn_->lock);
    // Well inside the 300 ms, so a cleanup that did not wait would already have finished here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished());
    ASSERT_TRUE(wait_done());
    // Both values come from an answer that arrived after the cancel. Without the wait the approved
    // sale's ttid would be lost.
    EXPECT_STREQ(txn_->ttid, "4242");
    EXPECT_EQ(txn_->u_code, 2);
    EXPECT_EQ(txn_->server_trans, nullptr);
}

/* ---- DB Query ---- */

bool fn_ok(u_txn_st *txn)
{
    // Copies an input to user_data, which shows that the function ran and that it saw db_request
    // before the machine emptied it.
    const char *in = M_hash_dict_get_direct(txn->db_request, "in");
    M_hash_dict_insert(txn->user_data, "out", in != nullptr ? in : "none");
    return true;
}
// Fails without a result or a text, so the machine has to supply both.
bool fn_fail(u_txn_st *) { return false; }
M_sql_error_code sql_mismatch(M_sql_trans_t *, void *arg, char *, size_t)
{
    // The argument is the transaction, so the function can set its own result. The machine must
    // not replace it with U_RES_DBFAILURE.
    u_txn_set_result(static_cast<u_txn_st *>(arg), U_RES_PELLORN_DATA_MISMATCH, "mine");
    return M_SQL_ERROR_USER_FAILURE;
}
// Provokes a real database error with a table that does not exist and leaves the error buffer
// alone, so the message has to come from the error code.
M_sql_error_code sql_bad(M_sql_trans_t *sql, void *, char *, size_t)
{
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, "SELECT \"nope\" FROM \"no_such_table\"");
    M_sql_error_code rc = M_sql_trans_execute(sql, s);
    M_sql_stmt_destroy(s);
    return rc;
}
M_sql_error_code sql_text(M_sql_trans_t *, void *, char *err, size_t len)
{
    // Only a text and no result: the machine adds its "DB Failure: " prefix and sets
    // U_RES_DBFAILURE.
    M_str_cpy(err, len, "own text");
    return M_SQL_ERROR_USER_FAILURE;
}

TEST_F(ServerDb, DbQueryOutcomes)
{
    struct tc {
        const char      *name;
        u_db_callback_t  fn;
        u_db_sql_fn_t    sqlfn;
        M_state_machine_status_t sub;
        int              result;
        std::string      verbiage;
    };
    // The U_RES_FAILURE in the first two rows is no error: it is the value the transaction started
    // with, and a query that succeeds leaves it alone.
    const std::vector<tc> cases = {
        {"nothing to do", nullptr, nullptr, M_STATE_MACHINE_STATUS_DONE, U_RES_FAILURE, ""},
        {"plain success", fn_ok, nullptr, M_STATE_MACHINE_STATUS_DONE, U_RES_FAILURE, ""},
        {"plain failure", fn_fail, nullptr, M_STATE_MACHINE_STATUS_ERROR_STATE, U_RES_DBFAILURE,
         "DB Failure: Failure - User Notification"},
        {"own result kept", nullptr, sql_mismatch, M_STATE_MACHINE_STATUS_ERROR_STATE,
         U_RES_PELLORN_DATA_MISMATCH, "mine"},
        {"own error text", nullptr, sql_text, M_STATE_MACHINE_STATUS_ERROR_STATE, U_RES_DBFAILURE,
         "DB Failure: own text"},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_.db_func = c.fn;
        run_.db_sql  = c.sqlfn;
        run_.db_request = {{"in", "hello"}};
        launch(u_create_state_machine_db_query(), {});
        ASSERT_TRUE(wait_done());
        EXPECT_EQ(run_.sub, c.sub);
        EXPECT_EQ(txn_->result, c.result);
        EXPECT_EQ(verbiage(), c.verbiage);
        // Both function pointers are cleared after success and failure alike, so a later query on
        // the same transaction cannot run them again.
        EXPECT_EQ(txn_->db_func, nullptr);
        EXPECT_EQ(txn_->db_trans_func, nullptr);
        if (c.fn == fn_ok) {
            EXPECT_STREQ(M_hash_dict_get_direct(txn_->user_data, "out"), "hello");
            // The request's keys are used up too and cannot leak into the next query.
            EXPECT_EQ(M_hash_dict_num_keys(txn_->db_request), 0u);
        }
        end();
    }
    // An SQL error without a text of the function's own: the code's text.
    run_.db_func = nullptr;
    // The statement fails inside the database, so the test fixes only the prefix and that some
    // text follows it, not the wording.
    run_.db_sql  = sql_bad;
    launch(u_create_state_machine_db_query(), {});
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(txn_->result, U_RES_DBFAILURE);
    EXPECT_TRUE(M_str_eq_start(verbiage().c_str(), "DB Failure: ")) << verbiage();
    EXPECT_GT(verbiage().size(), std::string("DB Failure: ").size());
}

TEST_F(ServerDb, DbQueryWithoutDatabase)
{
    start("", false);
    // fn_ok succeeds whenever it is run, so the failure below can only come from the missing
    // database.
    run_.db_func = fn_ok;
    launch(u_create_state_machine_db_query(), {});
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(run_.sub, M_STATE_MACHINE_STATUS_ERROR_STATE);
    EXPECT_EQ(txn_->result, U_RES_DBFAILURE);
    EXPECT_EQ(verbiage(), "DB Failure: Bad connection");
}

} // namespace
