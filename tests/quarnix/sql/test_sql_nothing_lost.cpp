// Ten threads insert through group inserts and ordinary transactions while
// connections drop at random points: every row whose insert reported success
// is stored exactly once, and no other row is.
#include "tests/quarnix/sql/sql_fixture.hpp"
#include "quarnix/sql/sqlite/quarnix_sql_sqlite_int.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// Checks in both directions that what callers were told agrees with what the table holds. While
// the threads work, random_drop decides at each fault point of the SQLite driver whether the
// connection is lost there, and the ids reported as stored are collected in one set under a mutex.
// Once the threads are joined and the hook is off, the table is read back and compared with that
// set. The hook has to go first, since it could otherwise hit the reading query too.
std::atomic<uint32_t> drops{ 0 };

bool random_drop(const char *, void *)
{
    // One generator for each thread, so no lock is needed. The seed differs between runs, and so
    // do the points where connections drop.
    thread_local std::mt19937 rng(std::random_device{}());
    // The remainder is 0 to 99, so about 6 calls in 100 drop the connection.
    if (rng() % 100 < 6) {
        drops++;
        return true;
    }
    return false;
}

struct TwoRows {
    int64_t id;
};

// May run several times for the same ids when the connection drops. It therefore leaves arg
// unchanged and builds its statements afresh, and it returns the first failing code at once so
// that the caller can retry the whole work.
M_sql_error_code insert_two(M_sql_trans_t *trans, void *arg, char *, size_t)
{
    const TwoRows *r = static_cast<const TwoRows *>(arg);
    for (int64_t k = 0; k < 2; k++) {
        M_sql_stmt_t *s = M_sql_stmt_create();
        M_sql_stmt_prepare(s, "INSERT INTO money (id, amount) VALUES (?, ?)");
        M_sql_stmt_bind_int64(s, r->id + k);
        M_sql_stmt_bind_int64(s, 100 + k);
        M_sql_error_code rc = M_sql_trans_execute(trans, s);
        M_sql_stmt_destroy(s);
        if (rc != M_SQL_ERROR_SUCCESS)
            return rc;
    }
    return M_SQL_ERROR_SUCCESS;
}

} // namespace

TEST(SqlNothingLost, ConnectionsDroppedAtRandomPoints)
{
    SqlTempDir  tmp;
    std::string err;
    M_sql_connpool_t *pool = sql_open_pool("path=" + tmp.path("money.db") + ";shared_cache=no", 4, 0, &err);
    ASSERT_NE(pool, nullptr) << err;
    // There is no primary key on purpose of the check below: a row written twice is stored twice
    // and shows up as COUNT(*) = 2 instead of being refused.
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE money (id INTEGER, amount INTEGER)"), 0u);
    M_sql_connpool_set_retry_limits(pool, 200, 60000);
    M_sql_sqlite_set_fault_hook(random_drop, nullptr);

    const int                 threads = 10;
    const int                 ops     = 25;
    std::mutex                m;
    std::set<int64_t>         committed;
    std::atomic<int>          failures{ 0 };
    std::vector<std::thread>  th;
    for (int t = 0; t < threads; t++) {
        th.emplace_back([&, t] {
            for (int i = 0; i < ops; i++) {
                // Ids never collide: thread 3 at step 7 gets (3000 + 7) * 10 = 30070, and the
                // second row of a transaction takes 30071.
                int64_t id = (static_cast<int64_t>(t) * 1000 + i) * 10;
                if (t % 2 == 0) {
                    M_sql_stmt_t *s = M_sql_stmt_groupinsert_prepare(pool, "INSERT INTO money (id, amount) VALUES (?, ?)");
                    M_sql_stmt_bind_int64(s, id);
                    M_sql_stmt_bind_int64(s, 1);
                    M_sql_error_code rc = M_sql_stmt_execute(pool, s);
                    M_sql_stmt_destroy(s);
                    if (rc == M_SQL_ERROR_SUCCESS) {
                        std::lock_guard<std::mutex> g(m);
                        committed.insert(id);
                    } else {
                        failures++;
                    }
                } else {
                    TwoRows r{ id };
                    char    e[256];
                    M_sql_error_code rc = M_sql_trans_process(pool, M_SQL_ISOLATION_READCOMMITTED, insert_two, &r, e,
                                                              sizeof(e));
                    if (rc == M_SQL_ERROR_SUCCESS) {
                        std::lock_guard<std::mutex> g(m);
                        committed.insert(id);
                        committed.insert(id + 1);
                    } else {
                        failures++;
                    }
                }
            }
        });
    }
    for (auto &t : th)
        t.join();
    M_sql_sqlite_set_fault_hook(nullptr, nullptr);
    // Without a single drop the comparison below would prove nothing about lost connections.
    EXPECT_GT(drops.load(), 0u);

    std::map<int64_t, int> stored;
    M_sql_stmt_t *s = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(s, "SELECT id, COUNT(*) FROM money GROUP BY id"), 0u);
    ASSERT_EQ(M_sql_stmt_execute(pool, s), 0u);
    for (size_t r = 0; r < M_sql_stmt_result_num_rows(s); r++)
        stored[M_sql_stmt_result_int64_direct(s, r, 0)] = M_sql_stmt_result_int32_direct(s, r, 1);
    M_sql_stmt_destroy(s);
    for (const auto &kv : stored) {
        EXPECT_EQ(kv.second, 1) << "row " << kv.first << " stored " << kv.second << " times";
        EXPECT_TRUE(committed.count(kv.first)) << "row " << kv.first << " stored but reported failed";
    }
    for (int64_t id : committed)
        EXPECT_TRUE(stored.count(id)) << "row " << id << " reported committed but missing";
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(M_sql_connpool_destroy(pool), 0u);
}
