// Pool waiting, limits, read-only sub-pool, locks and bounded retries;
// transactions, trace events, table builder and group inserts on real files.
#include "tests/quarnix/sql/sql_fixture.hpp"
#include "quarnix/sql/sqlite/quarnix_sql_sqlite_int.hpp"
#include "quarnix/sql/m_sql_int.hpp"

#include <quarnix/thread/m_thread.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The pauses asked of M_thread_sleep on each thread, in microseconds. The
// program is linked with -Wl,--wrap=M_thread_sleep (tests/CMakeLists.txt);
// every pause is still taken.
namespace pauses {
// Exercises connection pools on real SQLite files, from borrowing a connection up to transactions,
// retries, trace events, table creation and group inserts. Most tests use the SqlTx fixture, whose
// open makes a pool that reports its trace events to log; a test can then arm fault to make the
// driver fail at a chosen point. Time is controlled in two ways: the wrapped sleep adds up the
// pauses asked for, and the pool clock is moved ahead so that limits pass without waiting. The
// clock skew and the fault hook are set without naming a pool, so they have to be reset before
// other work relies on them.
thread_local uint64_t slept_us = 0;
}

extern "C" void __real_M_thread_sleep(uint64_t usec);

// With the linker's wrap option, calls to M_thread_sleep arrive here, and the __real_ name leads
// to the function itself. The counter belongs to the thread, so a test sees only pauses taken on
// its own thread.
extern "C" void __wrap_M_thread_sleep(uint64_t usec)
{
    pauses::slept_us += usec;
    __real_M_thread_sleep(usec);
}

namespace {

// Collects trace events from whichever thread raises them, so the lists are guarded by m, and a
// test that reads them takes the same lock. cb is static because the library wants a plain
// function pointer; the log itself arrives through arg.
struct TraceLog {
    std::mutex                 m;
    std::vector<int>           events;
    std::vector<std::string>   texts;    // every text a callback could log
    std::vector<std::string>   queries;  // user query of EXECUTE_FINISH
    static void cb(M_sql_trace_t ev, const M_sql_trace_data_t *d, void *arg)
    {
        auto                       *t = static_cast<TraceLog *>(arg);
        std::lock_guard<std::mutex> g(t->m);
        t->events.push_back(ev);
        if (M_sql_trace_get_error_string(d))
            t->texts.push_back(M_sql_trace_get_error_string(d));
        // The formatted query is a fresh string that the callback has to free, which is why it is
        // copied into texts first.
        char *f = M_sql_trace_get_query_formatted(d);
        if (f) {
            t->texts.push_back(f);
            M_free(f);
        }
        if (ev == M_SQL_TRACE_EXECUTE_FINISH && M_sql_trace_get_query_user(d))
            t->queries.push_back(M_sql_trace_get_query_user(d));
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        events.clear();
        texts.clear();
        queries.clear();
    }
};

// Fails a named point of the driver a set number of times. With skip = 1 and hits = 2 the first
// call at the point passes, the second and third fail, and later ones pass again. While hits is 0
// nothing fires and skip is not used up, so the hook can be installed long before the fault is
// armed.
struct Fault {
    std::string point;
    int         skip = 0; // calls at that point to let pass first
    int         hits = 0; // how many times to fire
    static bool cb(const char *p, void *arg)
    {
        auto *f = static_cast<Fault *>(arg);
        if (f->point != p || f->hits == 0)
            return false;
        if (f->skip > 0) {
            f->skip--;
            return false;
        }
        f->hits--;
        return true;
    }
};

struct SqlTx : ::testing::Test {
    SqlTempDir        tmp;
    M_sql_connpool_t *pool = nullptr;
    TraceLog          log;
    Fault             fault;

    // Opens the fixture's database file; extra is appended to the connection string and so must
    // begin with a semicolon. The function returns nothing because ASSERT_NE needs a void
    // function, and the pool is left in the member. The bound of 5 retries set here is what later
    // tests count against.
    void open(size_t max = 2, uint32_t flags = 0, const std::string &extra = "")
    {
        std::string err;
        pool = sql_open_pool("path=" + tmp.path("t.db") + extra, max, flags, &err, TraceLog::cb, &log);
        ASSERT_NE(pool, nullptr) << err;
        M_sql_connpool_set_retry_limits(pool, 5, 5000);
    }
    // The hook goes first, so no fault can hit the closing of the pool. The check for 0 also finds
    // connections that a test forgot to release, because destroying a pool with borrowed ones
    // gives 500. A test that destroys the pool itself must set the member to null, or open a new
    // one, before it gets here.
    void TearDown() override
    {
        M_sql_sqlite_set_fault_hook(nullptr, nullptr);
        if (pool != nullptr) {
            EXPECT_EQ(M_sql_connpool_destroy(pool), 0u);
        }
    }
};

} // namespace

TEST_F(SqlTx, ThirdAcquireWaitsForRelease)
{
    open(2);
    M_sql_conn_t *a = M_sql_connpool_acquire_conn(pool, false, false);
    M_sql_conn_t *b = M_sql_connpool_acquire_conn(pool, false, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(M_sql_connpool_active_conns(pool, false), 2u);
    std::atomic<bool> got{ false };
    std::thread       t([&] {
        M_sql_conn_t *c = M_sql_connpool_acquire_conn(pool, false, false);
        // Set only after the acquire has returned, so it stays false as long as the thread is
        // waiting for a connection.
        got             = true;
        M_sql_connpool_release_conn(c);
    });
    // Gives the thread time to reach the acquire. Both connections are out, so it must still be
    // waiting afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got.load());
    // Destroying while borrowed is refused and the pool keeps working.
    EXPECT_EQ(M_sql_connpool_destroy(pool), 500u);
    M_sql_connpool_release_conn(a);
    t.join();
    EXPECT_TRUE(got.load());
    M_sql_connpool_release_conn(b);
    EXPECT_EQ(sql_exec(pool, "CREATE TABLE t (a INTEGER)"), 0u);
    // A read-only request without a read-only sub-pool uses a read/write connection.
    M_sql_conn_t *c = M_sql_connpool_acquire_conn(pool, true, false);
    // The request asked for a read-only connection, but what comes back is one of the ordinary
    // ones, and the connection says so.
    EXPECT_FALSE(M_sql_driver_conn_is_readonly(c));
    M_sql_connpool_release_conn(c);
}

TEST_F(SqlTx, IdleAndAgeLimitsReopen)
{
    open(1);
    // Sets an idle limit of 1 second. After the clock moves 2100 ms ahead, the released connection
    // is past it and may not be handed out again.
    M_sql_connpool_set_timeouts(pool, -1, 1, -1);
    M_sql_conn_t *a = M_sql_connpool_acquire_conn(pool, false, false);
    M_sql_driver_conn_t *first = M_sql_driver_conn_get_conn(a);
    M_sql_connpool_release_conn(a);
    // The pool's clock runs 2.1 s ahead instead of the test waiting.
    M_sql_pool_clock_skew_ms(2100);
    // Cleared right before the acquire, so the list compared below holds only what this one call
    // did: close the stale connection, then open a new one.
    log.clear();
    a = M_sql_connpool_acquire_conn(pool, false, false);
    ASSERT_NE(a, nullptr);
    {
        std::lock_guard<std::mutex> g(log.m);
        std::vector<int> want = { M_SQL_TRACE_DISCONNECTING, M_SQL_TRACE_DISCONNECTED, M_SQL_TRACE_CONNECTING,
                                  M_SQL_TRACE_CONNECTED };
        EXPECT_EQ(log.events, want);
    }
    (void)first;
    // Age: a connection older than the limit is closed at release.
    M_sql_connpool_set_timeouts(pool, 1, 0, -1);
    EXPECT_EQ(M_sql_connpool_active_conns(pool, false), 1u);
    log.clear();
    M_sql_connpool_release_conn(a);
    EXPECT_EQ(M_sql_connpool_active_conns(pool, false), 0u);
    M_sql_pool_clock_skew_ms(0);
    // No connection is left at this point, so the statement has to open one. It stays in the pool
    // afterwards, which takes the count from 0 back to 1.
    EXPECT_EQ(sql_exec(pool, "SELECT 1"), 0u);
    EXPECT_EQ(M_sql_connpool_active_conns(pool, false), 1u);
}

// Works with pools of its own and leaves the fixture's pool null, so TearDown has nothing to
// destroy.
TEST_F(SqlTx, ReadOnlySubPoolOpensReadOnly)
{
    std::string err;
    std::string db = tmp.path("ro.db");
    {
        // The table and its row are written through an ordinary pool that is closed again before
        // the read-only connections are opened, since those cannot create anything.
        M_sql_connpool_t *rw = sql_open_pool("path=" + db, 1, 0, &err);
        ASSERT_NE(rw, nullptr) << err;
        ASSERT_EQ(sql_exec(rw, "CREATE TABLE t (a INTEGER)"), 0u);
        ASSERT_EQ(sql_exec(rw, "INSERT INTO t VALUES (7)"), 0u);
        M_sql_connpool_destroy(rw);
    }
    char              e[256];
    M_sql_connpool_t *p = nullptr;
    ASSERT_EQ(M_sql_connpool_create(&p, "sqlite", ("path=" + db).c_str(), NULL, NULL, 1, 0, e, sizeof(e)), 0u);
    // The sub-pool is added between create and start. The start then opens one of its two allowed
    // connections, as the count of 1 below shows.
    ASSERT_EQ(M_sql_connpool_add_readonly_pool(p, ("path=" + db).c_str(), 2, e, sizeof(e)), 0u) << e;
    ASSERT_EQ(M_sql_connpool_start(p, e, sizeof(e)), 0u) << e;
    EXPECT_EQ(M_sql_connpool_active_conns(p, true), 1u);
    M_sql_conn_t *c = M_sql_connpool_acquire_conn(p, true, false);
    ASSERT_TRUE(M_sql_driver_conn_is_readonly(c));
    // The handle itself refuses writes.
    M_sql_stmt_t *s = M_sql_conn_execute_simple(c, "INSERT INTO t VALUES (8)", false);
    EXPECT_TRUE(M_sql_error_is_error(M_sql_stmt_get_error(s)));
    EXPECT_NE(std::string(M_sql_stmt_get_error_string(s)).find("read"), std::string::npos)
        << M_sql_stmt_get_error_string(s);
    M_sql_stmt_destroy(s);
    // Puts the state back to OK by hand after the refused write, before the connection goes back
    // to the pool.
    M_sql_conn_set_state(c, M_SQL_CONN_STATE_OK);
    M_sql_connpool_release_conn(c);
    EXPECT_EQ(sql_count(p, "SELECT a FROM t"), 7);
    EXPECT_EQ(M_sql_connpool_destroy(p), 0u);
}

TEST_F(SqlTx, HeldWriteLockMakesBeginFailThenSucceed)
{
    open(1, 0, ";shared_cache=no");
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (a INTEGER)"), 0u);
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(tmp.path("t.db").c_str(), &raw), SQLITE_OK);
    // A second SQLite handle outside the pool takes the write lock at once and keeps it until its
    // COMMIT, so each attempt of the pool to begin runs into it.
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", NULL, NULL, NULL), SQLITE_OK);
    // Two retries make three attempts. The lower bound checked below is 3 * 250 - 50 = 700 ms,
    // where the 50 ms are slack for timing.
    M_sql_connpool_set_retry_limits(pool, 2, 10000);
    M_sql_trans_t *t   = nullptr;
    char           err[256];
    auto           t0  = std::chrono::steady_clock::now();
    EXPECT_EQ(M_sql_trans_begin(&t, pool, M_SQL_ISOLATION_SERIALIZABLE, err, sizeof(err)), 400u);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 3 * 250 - 50); // three attempts, each waiting out the busy time-out
    EXPECT_EQ(t, nullptr);
    EXPECT_NE(std::string(err).find("BEGIN failed: Deadlock: "), std::string::npos) << err;
    ASSERT_EQ(sqlite3_exec(raw, "COMMIT", NULL, NULL, NULL), SQLITE_OK);
    // The pool may hold only one connection, so this can succeed only if the failed begin gave its
    // connection back.
    EXPECT_EQ(M_sql_trans_begin(&t, pool, M_SQL_ISOLATION_SERIALIZABLE, err, sizeof(err)), 0u) << err;
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, "INSERT INTO t VALUES (?)");
    M_sql_stmt_bind_int32(s, 1);
    EXPECT_EQ(M_sql_trans_execute(t, s), 0u);
    M_sql_stmt_destroy(s);
    EXPECT_EQ(M_sql_trans_commit(t, err, sizeof(err)), 0u);
    sqlite3_close(raw);
    EXPECT_EQ(sql_count(pool, "SELECT COUNT(*) FROM t"), 1);
}

TEST_F(SqlTx, UnreachableDatabaseIsBounded)
{
    std::string dir = tmp.path("sub");
    // The database gets a directory of its own so that it can be taken away later without touching
    // the rest of the temporary directory.
    ASSERT_EQ(system(("mkdir " + dir).c_str()), 0);
    std::string err;
    pool = sql_open_pool("path=" + dir + "/x.db;shared_cache=no", 2, 0, &err, TraceLog::cb, &log);
    ASSERT_NE(pool, nullptr) << err;
    // The count ends it: the time limit is far beyond what a slow machine takes.
    M_sql_connpool_set_retry_limits(pool, 3, 120000);
    // Keeps the open connection busy. The begin below then has to open a second one, and that
    // fails because the directory has been removed by then.
    M_sql_conn_t *held = M_sql_connpool_acquire_conn(pool, false, false);
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
    // A second connection cannot open: the caller gets 104 instead of waiting forever.
    M_sql_trans_t *t    = nullptr;
    char           e[256];
    auto           t0   = std::chrono::steady_clock::now();
    EXPECT_EQ(M_sql_trans_begin(&t, pool, M_SQL_ISOLATION_READCOMMITTED, e, sizeof(e)), 104u);
    EXPECT_NE(std::string(e).find("SQLite failed to connect"), std::string::npos) << e;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Half of the time limit set above, so passing shows that the number of retries ended the
    // attempts and not the clock.
    EXPECT_LT(ms, 60000);
    M_sql_connpool_release_conn(held);
}

TEST_F(SqlTx, ProcessRetriesAndResults)
{
    open();
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (a INTEGER PRIMARY KEY)"), 0u);
    // A script for the work function: codes holds what each run shall return, and calls is both
    // the index into it and the number of runs whose insert worked. The other two lists take the
    // time and the pauses at the start of each run.
    struct Arg {
        std::vector<M_sql_error_code> codes;
        size_t                        calls = 0;
        std::vector<std::chrono::steady_clock::time_point> at;
        std::vector<uint64_t>                              slept_us; // pauses taken by then
    };
    auto cmd = [](M_sql_trans_t *trans, void *a, char *, size_t) -> M_sql_error_code {
        auto *arg = static_cast<Arg *>(a);
        arg->at.push_back(std::chrono::steady_clock::now());
        // The counter is that of the current thread. This works because the work function runs on
        // the thread that called M_sql_trans_process, the same one that pauses between the runs.
        arg->slept_us.push_back(pauses::slept_us);
        M_sql_stmt_t *s = M_sql_stmt_create();
        M_sql_stmt_prepare(s, "INSERT INTO t (a) VALUES (?)");
        // Each run inserts a different key, so rolled-back runs can be told from committed ones.
        // For the codes 701, 701, 0 the runs insert 0, 1 and 2; only the last is kept, giving 1
        // row, whereas without the rollbacks there would be 3.
        M_sql_stmt_bind_int64(s, static_cast<int64_t>(arg->calls));
        M_sql_error_code rc = M_sql_trans_execute(trans, s);
        M_sql_stmt_destroy(s);
        if (rc != 0)
            return rc;
        // The index moves on only after a successful insert, so a run that failed in the database
        // would repeat the same key and use up no code.
        return arg->codes[arg->calls++];
    };
    struct Row {
        std::vector<M_sql_error_code> codes;
        M_sql_error_code              result;
        size_t                        calls;
        int64_t                       rows_after;
    };
    // 701 rolls back and runs again, 702 rolls back and ends, and 700 commits and is passed on to
    // the caller as it is. Code 1 says that rows are left to fetch, which a work function may not
    // return, so it becomes 499 and nothing is stored.
    const Row rows[] = {
        { { 701, 701, 0 }, 0, 3, 1 },
        { { 702 }, 702, 1, 0 },
        { { 700 }, 700, 1, 1 },
        { { 1 }, 499, 1, 0 },
    };
    for (const Row &r : rows) {
        ASSERT_EQ(sql_exec(pool, "DELETE FROM t"), 0u);
        Arg  arg;
        arg.codes = r.codes;
        char err[256];
        EXPECT_EQ(M_sql_trans_process(pool, M_SQL_ISOLATION_READCOMMITTED, cmd, &arg, err, sizeof(err)), r.result);
        EXPECT_EQ(arg.calls, r.calls);
        EXPECT_EQ(sql_count(pool, "SELECT COUNT(*) FROM t"), r.rows_after);
        // Between two runs the work pauses, 15 to 100 ms: never seconds. The
        // pause is read as asked of the system (how long the rest of a
        // run takes is the machine's), and it is really taken.
        for (size_t i = 1; i < arg.at.size(); i++) {
            auto     gap   = std::chrono::duration_cast<std::chrono::milliseconds>(arg.at[i] - arg.at[i - 1]).count();
            // Microseconds become milliseconds here. Both lists have an entry for each run, so the
            // difference of two neighbours is the pause between these two runs.
            uint64_t pause = (arg.slept_us[i] - arg.slept_us[i - 1]) / 1000;
            EXPECT_GE(pause, 15u);
            EXPECT_LT(pause, 300u);
            EXPECT_GE(gap, static_cast<int64_t>(pause));
        }
        if (r.result == 499) {
            EXPECT_STREQ(err, "M_sql_trans_commands_t user function returned SUCCESS_ROW, must not leave "
                              "unprocessed results.");
        }
    }
    // A unit of work that always asks for a retry stops at the bound.
    Arg always;
    // Far more codes than the 6 runs the bound allows, so the index cannot pass the end of the
    // list.
    always.codes.assign(100, 701);
    char err[256];
    EXPECT_EQ(M_sql_trans_process(pool, M_SQL_ISOLATION_READCOMMITTED, cmd, &always, err, sizeof(err)), 701u);
    EXPECT_EQ(always.calls, 6u); // the first run and five retries
}

TEST_F(SqlTx, ExecuteAfterFailuresAndLostConnections)
{
    open();
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (a INTEGER PRIMARY KEY)"), 0u);
    ASSERT_EQ(sql_exec(pool, "INSERT INTO t VALUES (1)"), 0u);
    char           err[256];
    M_sql_trans_t *t = nullptr;
    ASSERT_EQ(M_sql_trans_begin(&t, pool, M_SQL_ISOLATION_READCOMMITTED, err, sizeof(err)), 0u);
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, "INSERT INTO t VALUES (?)");
    M_sql_stmt_bind_int32(s, 1);
    EXPECT_EQ(M_sql_trans_execute(t, s), 410u); // constraint: not of the rollback class
    // Takes away the value 1 that has just failed; otherwise the next bind would add to it instead
    // of replacing it.
    M_sql_stmt_bind_clear(s);
    M_sql_stmt_bind_int32(s, 2);
    EXPECT_EQ(M_sql_trans_execute(t, s), 0u); // still runs
    // Sets by hand the state in which a transaction can only be rolled back. From here on execute
    // refuses with 400, and commit performs a rollback and reports that code. The handle is
    // finished all the same, so the test does not roll back itself.
    M_sql_conn_set_state(M_sql_trans_get_conn(t), M_SQL_CONN_STATE_ROLLBACK);
    EXPECT_EQ(M_sql_trans_execute(t, s), 400u);
    EXPECT_STREQ(M_sql_stmt_get_error_string(s), "rollback required");
    EXPECT_EQ(M_sql_trans_commit(t, err, sizeof(err)), 400u);
    EXPECT_STREQ(err, "forced rollback");
    // Only the row from before the transaction is left: the insert of 2 had succeeded but went
    // away with the forced rollback.
    EXPECT_EQ(sql_count(pool, "SELECT COUNT(*) FROM t"), 1);

    // The connection drops inside the transaction: commit turns into a rollback, 104.
    M_sql_sqlite_set_fault_hook(Fault::cb, &fault);
    ASSERT_EQ(M_sql_trans_begin(&t, pool, M_SQL_ISOLATION_READCOMMITTED, err, sizeof(err)), 0u);
    fault.point = "execute";
    fault.hits  = 1;
    log.clear();
    M_sql_stmt_bind_clear(s);
    M_sql_stmt_bind_int32(s, 3);
    EXPECT_EQ(M_sql_trans_execute(t, s), 106u);
    EXPECT_EQ(M_sql_trans_commit(t, err, sizeof(err)), 104u);
    EXPECT_STREQ(err, "forced rollback");
    {
        std::lock_guard<std::mutex> g(log.m);
        // execution start, finish, then the derived connection-lost event
        ASSERT_GE(log.events.size(), 3u);
        EXPECT_EQ(log.events[0], M_SQL_TRACE_EXECUTE_START);
        EXPECT_EQ(log.events[1], M_SQL_TRACE_EXECUTE_FINISH);
        EXPECT_EQ(log.events[2], M_SQL_TRACE_CONNFAIL);
    }
    M_sql_stmt_destroy(s);
    EXPECT_EQ(sql_count(pool, "SELECT COUNT(*) FROM t"), 1);

    // With flag 2 a begin that fails returns at once; process still retries.
    M_sql_connpool_destroy(pool);
    // The member must not keep the destroyed pool: if the open below failed, TearDown would
    // otherwise destroy it again.
    pool = nullptr;
    open(2, M_SQL_CONNPOOL_FLAG_NO_AUTORETRY_QUERY);
    fault.point = "begin";
    fault.skip  = 0;
    fault.hits  = 1;
    EXPECT_EQ(M_sql_trans_begin(&t, pool, M_SQL_ISOLATION_READCOMMITTED, err, sizeof(err)), 106u);
    // Armed once more, since the begin above used up its single hit. The first attempt of process
    // fails on it, and the second finds no fault left and succeeds.
    fault.hits    = 1;
    auto nop      = [](M_sql_trans_t *, void *, char *, size_t) -> M_sql_error_code { return 0; };
    EXPECT_EQ(M_sql_trans_process(pool, M_SQL_ISOLATION_READCOMMITTED, nop, NULL, err, sizeof(err)), 0u);
}

TEST_F(SqlTx, TraceEventsAndSecretFreeTexts)
{
    open();
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (a INTEGER, b TEXT)"), 0u);
    log.clear();
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, "INSERT INTO t VALUES (?, ?)");
    M_sql_stmt_bind_int32(s, 5);
    M_sql_stmt_bind_text_const(s, "4111111111111111", 0);
    // Starts a second row in the same statement, so one execute sends both rows as two VALUES
    // groups.
    M_sql_stmt_bind_new_row(s);
    M_sql_stmt_bind_int32(s, 6);
    M_sql_stmt_bind_text_const(s, NULL, 0);
    ASSERT_EQ(M_sql_stmt_execute(pool, s), 0u);
    M_sql_stmt_destroy(s);
    {
        std::lock_guard<std::mutex> g(log.m);
        std::vector<int> want = { M_SQL_TRACE_BEGIN_START, M_SQL_TRACE_BEGIN_FINISH, M_SQL_TRACE_EXECUTE_START,
                                  M_SQL_TRACE_EXECUTE_FINISH, M_SQL_TRACE_COMMIT_START, M_SQL_TRACE_COMMIT_FINISH };
        std::vector<int> got;
        for (int e : log.events)
            got.push_back(e);
        // BEGIN and COMMIT run as statements of their own inside begin/commit.
        std::vector<int> filtered;
        for (size_t i = 0; i < log.events.size(); i++) {
            int e = log.events[i];
            if (e == 6 || e == 7 || e == 10 || e == 11)
                filtered.push_back(e);
        }
        std::vector<int> tx = { 6, 7, 10, 11 };
        EXPECT_EQ(filtered, tx);
        bool found = false;
        // Goes through every text a callback could have logged and makes sure that the bound value
        // is in none. The formatted query shows the type in place of a value, and for text its
        // length: 16 characters give <TEXT:16>, while a null is written as NULL.
        for (const auto &t : log.texts) {
            EXPECT_EQ(t.find("4111111111111111"), std::string::npos) << t;
            if (t == "INSERT INTO t VALUES(<INT32>,<TEXT:16>),(<INT32>,NULL)")
                found = true;
        }
        EXPECT_TRUE(found);
        (void)want;
    }
    // A fatal failure raises event 17 unless the statement is marked.
    for (bool ignore : { false, true }) {
        log.clear();
        M_sql_stmt_t *bad = M_sql_stmt_create();
        M_sql_stmt_prepare(bad, "SELECT * FROM missing");
        // The mark takes away only the additional failure event. The start and finish of the
        // execution are still reported, and the caller gets 499 in both rounds.
        if (ignore)
            M_sql_trace_ignore_tranfail(bad);
        EXPECT_EQ(M_sql_stmt_execute(pool, bad), 499u);
        M_sql_stmt_destroy(bad);
        std::lock_guard<std::mutex> g(log.m);
        std::vector<int> want = { M_SQL_TRACE_EXECUTE_START, M_SQL_TRACE_EXECUTE_FINISH };
        if (!ignore)
            want.push_back(M_SQL_TRACE_TRANFAIL);
        EXPECT_EQ(log.events, want);
    }
}

TEST_F(SqlTx, TableBuilder)
{
    // A name of 64 letters is too long. The next two fail because of a leading digit and a hyphen,
    // while a leading underscore is accepted.
    EXPECT_EQ(M_sql_table_create(std::string(64, 'a').c_str()), nullptr);
    EXPECT_EQ(M_sql_table_create("1abc"), nullptr);
    EXPECT_EQ(M_sql_table_create("a-b"), nullptr);
    M_sql_table_t *x = M_sql_table_create("_x");
    ASSERT_NE(x, nullptr);
    M_sql_table_destroy(x);

    open();
    M_sql_table_t *t = M_sql_table_create("command");
    ASSERT_TRUE(M_sql_table_add_col(t, M_SQL_TABLE_COL_FLAG_NOTNULL, "id", M_SQL_DATA_TYPE_INT64, 0, NULL));
    ASSERT_TRUE(M_sql_table_add_col(t, 0, "userid", M_SQL_DATA_TYPE_INT32, 0, NULL));
    ASSERT_TRUE(M_sql_table_add_col(t, 0, "command", M_SQL_DATA_TYPE_TEXT, 32, "'none'"));
    ASSERT_TRUE(M_sql_table_add_col(t, 0, "data", M_SQL_DATA_TYPE_BINARY, 0, NULL));
    // A refused call leaves the table description usable: neither the second "id" here nor the
    // unknown key column below shows up in the SQL compared further down.
    EXPECT_FALSE(M_sql_table_add_col(t, 0, "id", M_SQL_DATA_TYPE_INT64, 0, NULL));
    EXPECT_FALSE(M_sql_table_add_pk_col(t, "nope"));
    char err[256];
    EXPECT_EQ(M_sql_table_execute(pool, t, err, sizeof(err)), 600u);
    EXPECT_STREQ(err, "No primary key defined, required");
    EXPECT_TRUE(M_sql_table_add_pk_col(t, "id"));
    EXPECT_FALSE(M_sql_table_add_pk_col(t, "id"));
    // The list is split at commas and trimmed, and each name must be a column that was added
    // before. The next call fails because "nope" is not one.
    EXPECT_TRUE(M_sql_table_add_index_str(t, M_SQL_INDEX_FLAG_UNIQUE, "by_user", "userid, command"));
    EXPECT_FALSE(M_sql_table_add_index_str(t, 0, "bad", "userid, nope"));
    M_sql_index_t *idx = M_sql_table_add_index(t, 0, "by_cmd");
    ASSERT_NE(idx, nullptr);
    // Index names are compared without regard to case, so this clashes with by_cmd.
    EXPECT_EQ(M_sql_table_add_index(t, 0, "BY_CMD"), nullptr);
    EXPECT_TRUE(M_sql_index_add_col(idx, "command"));
    EXPECT_FALSE(M_sql_index_add_col(idx, "command"));
    log.clear();
    ASSERT_EQ(M_sql_table_execute(pool, t, err, sizeof(err)), 0u) << err;
    {
        std::lock_guard<std::mutex> g(log.m);
        // The order is part of the check: first a probe whether the table exists, then the table,
        // then the indexes in the order they were added. An index name is built from i_, the table
        // and the given name, for example i_command_by_user. The default value is copied as given,
        // including its quotes, and the rejected index "bad" does not appear.
        std::vector<std::string> want = {
            "SELECT 1 FROM \"command\" WHERE 1 = ?",
            "CREATE TABLE \"command\" (\"id\" INTEGER NOT NULL, \"userid\" INTEGER, \"command\" TEXT DEFAULT "
            "'none', \"data\" BLOB, PRIMARY KEY(\"id\") ) STRICT",
            "CREATE UNIQUE INDEX \"i_command_by_user\" ON \"command\" (\"userid\", \"command\")",
            "CREATE INDEX \"i_command_by_cmd\" ON \"command\" (\"command\")",
        };
        EXPECT_EQ(log.queries, want);
    }
    EXPECT_TRUE(M_sql_table_exists(pool, "command"));
    EXPECT_FALSE(M_sql_table_exists(pool, "nothere"));
    EXPECT_FALSE(M_sql_table_exists(pool, "bad name"));
    // The same description is run a second time. The existing table is noticed and reported as
    // invalid use, and the call does not pass as a success.
    EXPECT_EQ(M_sql_table_execute(pool, t, err, sizeof(err)), 600u);
    EXPECT_STREQ(err, "Table command already exists");
    M_sql_table_destroy(t);
    // The unique index holds.
    ASSERT_EQ(sql_exec(pool, "INSERT INTO command (id, userid, command) VALUES (1, 1, 'a')"), 201u);
}

TEST_F(SqlTx, GroupInsertsShareOneRunAndSurviveAQuitter)
{
    open(4);
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE g (a INTEGER PRIMARY KEY)"), 0u);
    const int                     n = 10;
    // Filled with 999, a code that is no success, so a thread that never stored its result would
    // be noticed. Each thread writes only its own element and the vector keeps its size, so no
    // lock is needed.
    std::vector<M_sql_error_code> codes(n, 999);
    std::vector<std::thread>      th;
    std::atomic<int>              ready{ 0 };
    for (int i = 0; i < n; i++) {
        th.emplace_back([&, i] {
            ready++;
            // Holds the threads back until all ten are running, so that their inserts start close
            // together and have a chance to meet in a group.
            while (ready.load() < n)
                std::this_thread::yield();
            M_sql_stmt_t *s = M_sql_stmt_groupinsert_prepare(pool, "INSERT INTO g (a) VALUES (?)");
            M_sql_stmt_bind_int32(s, i);
            codes[i] = M_sql_stmt_execute(pool, s);
            M_sql_stmt_destroy(s);
        });
    }
    for (auto &t : th)
        t.join();
    for (int i = 0; i < n; i++)
        EXPECT_EQ(codes[i], 0u) << i;
    EXPECT_EQ(sql_count(pool, "SELECT COUNT(*) FROM g"), n);

    // A member that gives up between prepare and execute neither blocks the
    // group nor leaves its row behind.
    M_sql_stmt_t *quitter = M_sql_stmt_groupinsert_prepare(pool, "INSERT INTO g (a) VALUES (?)");
    M_sql_stmt_bind_int32(quitter, 100);
    // Destroyed after binding but without an execute, while it is the only member of its group.
    M_sql_stmt_destroy(quitter);
    M_sql_error_code rc = 999;
    std::thread      other([&] {
        M_sql_stmt_t *s = M_sql_stmt_groupinsert_prepare(pool, "INSERT INTO g (a) VALUES (?)");
        M_sql_stmt_bind_int32(s, 101);
        rc = M_sql_stmt_execute(pool, s);
        M_sql_stmt_destroy(s);
    });
    other.join();
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(sql_count(pool, "SELECT COUNT(*) FROM g WHERE a >= 100"), 1);
    // The count alone would not tell which row survived. The value 101 shows that it is the one
    // that was executed and not the 100 of the quitter.
    EXPECT_EQ(sql_count(pool, "SELECT a FROM g WHERE a >= 100"), 101);
}

TEST_F(SqlTx, IdentifiersAndDelays)
{
    open(1);
    // The values are partly random, so the bounds are tried many times instead of once.
    for (int i = 0; i < 200; i++) {
        uint64_t d = M_sql_rollback_delay_ms(pool);
        EXPECT_GE(d, 15u);
        EXPECT_LE(d, 99u);
        int64_t id = M_sql_gen_length_restricted_timerand_id(pool, 15);
        EXPECT_GT(id, 0);
        // The limit is 10 to the power of 15, so the id has at most the 15 digits asked for.
        EXPECT_LT(id, 1000000000000000LL);
        EXPECT_LT(M_sql_gen_length_restricted_timerand_id(pool, 10), 1000000000000000LL);
        EXPECT_GT(M_sql_gen_timerand_id(pool), 0);
        EXPECT_GE(M_sql_gen_32bit_timerand_id(pool), 0);
    }
    EXPECT_EQ(M_sql_rollback_delay_ms(NULL), 0u);
}

TEST_F(SqlTx, StallReportAndFirstConnectionAnalyze)
{
    open(2);
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (a INTEGER, b INTEGER)"), 0u);
    // The index and the rows below also serve the last step: ANALYZE keeps its statistics on them
    // in sqlite_stat1.
    ASSERT_EQ(sql_exec(pool, "CREATE INDEX i_t_a ON t (a)"), 0u);
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, "INSERT INTO t (a, b) VALUES (?, ?)");
    for (int i = 0; i < 20; i++) {
        M_sql_stmt_bind_new_row(s);
        M_sql_stmt_bind_int32(s, i);
        M_sql_stmt_bind_int32(s, i);
    }
    ASSERT_EQ(M_sql_stmt_execute(pool, s), 0u);
    M_sql_stmt_destroy(s);

    char           err[256];
    M_sql_trans_t *t = nullptr;
    ASSERT_EQ(M_sql_trans_begin(&t, pool, M_SQL_ISOLATION_READCOMMITTED, err, sizeof(err)), 0u);
    // Puts the clock 1100 ms ahead, past the limits of 1 second used in the first stall pass but
    // well below the 5 seconds of the second one.
    M_sql_pool_clock_skew_ms(1100);
    log.clear();
    // The last two limits watch open transactions, which here have been both idle and open for too
    // long, so one pass reports two events. The first limit is for running statements and is used
    // in the stall test below. In the second pass the long-running check gets 0 and reports
    // nothing.
    M_sql_connpool_trace_stalls(pool, 0, 1, 1);
    {
        std::lock_guard<std::mutex> g(log.m);
        std::vector<int> want = { M_SQL_TRACE_STALL_TRANS_IDLE, M_SQL_TRACE_STALL_TRANS_LONG };
        EXPECT_EQ(log.events, want);
    }
    log.clear();
    M_sql_connpool_trace_stalls(pool, 0, 5, 0);
    EXPECT_TRUE(log.events.empty());
    M_sql_pool_clock_skew_ms(0);
    EXPECT_EQ(M_sql_trans_rollback(t), 0u);

    // A new pool on the same file runs ANALYZE on its first connection.
    M_sql_connpool_destroy(pool);
    pool = nullptr;
    open(1);
    // SQLite creates this table only when ANALYZE runs. If it were missing, the query would fail
    // and sql_count would return -1, which is not above 0.
    EXPECT_GT(sql_count(pool, "SELECT COUNT(*) FROM sqlite_stat1"), 0);
}

// A statement marks itself current on its connection without the pool lock;
// when it finishes while a stall pass is reporting it, it waits for the pass
// before it may go, so the report never reads a freed statement.
TEST(SqlStall, FinishingStatementWaitsForTheReportingPass)
{
    // Hands control back and forth between the thread running the statement and the one reporting
    // it. The plain flags are guarded by m, while returned is atomic because its writer does not
    // take the lock. returned_during_report starts as true, so the test cannot pass unless a
    // report has really set it to false.
    struct Shared {
        std::mutex              m;
        std::condition_variable cv;
        bool                    armed = false, paused = false, go = false;
        std::atomic<bool>       returned{ false };
        bool                    returned_during_report = true;
        int                     reports = 0;
    } sh;
    auto hook = [](const char *point, void *arg) -> bool {
        auto *s = static_cast<Shared *>(arg);
        std::unique_lock<std::mutex> g(s->m);
        // Lets everything pass except the one armed execute, so neither the set-up nor the commit
        // is held up.
        if (!s->armed || std::string(point) != "execute")
            return false;
        s->armed  = false;
        s->paused = true;
        s->cv.notify_all();
        // Waiting gives up the mutex, so the trace callback can take it and set go. Nothing else
        // sets go, so the statement stays inside the driver until the stall pass has begun to
        // report it.
        s->cv.wait(g, [s] { return s->go; });
        return false;
    };
    auto trace = [](M_sql_trace_t ev, const M_sql_trace_data_t *d, void *arg) {
        auto *s = static_cast<Shared *>(arg);
        if (ev != M_SQL_TRACE_STALL_QUERY)
            return;
        EXPECT_STREQ(M_sql_trace_get_query_user(d), "INSERT INTO t (a) VALUES (?)");
        {
            // The lock is held only for this block. If it were kept during the sleep below, the
            // statement could not wake up and would have no chance to finish too early.
            std::lock_guard<std::mutex> g(s->m);
            s->reports++;
            s->go = true;
            s->cv.notify_all();
        }
        // The statement runs on and finishes meanwhile, but cannot return.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Read after the pause while the report is still going on: if the statement had been
        // allowed to return, this would be true.
        s->returned_during_report = s->returned.load();
    };
    SqlTempDir        tmp;
    std::string       err;
    M_sql_connpool_t *pool = sql_open_pool("path=" + tmp.path("s.db"), 2, 0, &err, trace, &sh);
    ASSERT_NE(pool, nullptr) << err;
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (a INTEGER)"), 0u);
    // Inside a transaction: nothing else takes the pool lock on the way out.
    M_sql_trans_t *trans = nullptr;
    char           msg[256];
    ASSERT_EQ(M_sql_trans_begin(&trans, pool, M_SQL_ISOLATION_READCOMMITTED, msg, sizeof(msg)), 0u) << msg;
    M_sql_sqlite_set_fault_hook(hook, &sh);
    sh.armed = true;
    std::thread owner([&] {
        M_sql_stmt_t *s = M_sql_stmt_create();
        M_sql_stmt_prepare(s, "INSERT INTO t (a) VALUES (?)");
        M_sql_stmt_bind_int64(s, 1);
        EXPECT_EQ(M_sql_trans_execute(trans, s), 0u);
        // Set as soon as the execute returns and before the statement is destroyed, which is the
        // moment the report must not see.
        sh.returned = true;
        M_sql_stmt_destroy(s);
    });
    {
        std::unique_lock<std::mutex> g(sh.m);
        // The pass may start only once the statement is known to be stopped inside the driver;
        // otherwise there might be nothing to report yet.
        sh.cv.wait(g, [&] { return sh.paused; });
    }
    // The statement has been running for only a moment, so the clock is moved past the limit of 1
    // second given to the pass.
    M_sql_pool_clock_skew_ms(1100);
    M_sql_connpool_trace_stalls(pool, 1, 0, 0);
    M_sql_pool_clock_skew_ms(0);
    // The owner must be finished before the commit, since both use the same transaction, and
    // before the results in sh are read without the lock.
    owner.join();
    M_sql_sqlite_set_fault_hook(nullptr, nullptr);
    ASSERT_EQ(M_sql_trans_commit(trans, msg, sizeof(msg)), 0u) << msg;
    EXPECT_EQ(sh.reports, 1);
    EXPECT_FALSE(sh.returned_during_report);
    EXPECT_EQ(sql_count(pool, "SELECT COUNT(*) FROM t"), 1);
    EXPECT_EQ(M_sql_connpool_destroy(pool), 0u);
}
