// Drivers loaded as modules by name: checks of the entry point, version and
// callbacks, and a connection dropped in the middle of a transaction.
#include <quarnix/sql.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

int counter(int which)
{
    void *h = dlopen("quarnix_sql_fakedrv.so", RTLD_NOW | RTLD_NOLOAD);
    if (h == NULL)
        return -1;
    auto fn = reinterpret_cast<int (*)(int)>(dlsym(h, "fake_driver_counter"));
    int  v  = fn ? fn(which) : -1;
    dlclose(h);
    return v;
}

M_sql_error_code one_insert(M_sql_trans_t *trans, void *, char *, size_t)
{
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, "INSERT INTO t VALUES (?)");
    M_sql_stmt_bind_int32(s, 1);
    M_sql_error_code rc = M_sql_trans_execute(trans, s);
    M_sql_stmt_destroy(s);
    return rc;
}

} // namespace

TEST(SqlModule, LoadChecks)
{
    struct Row {
        const char      *driver;
        M_sql_error_code code;
        const char      *err;
    };
    const Row rows[] = {
        { "fakever", 102,
          "module quarnix_sql_fakever: Incompatible driver minor (driver 1.01 vs system 1.00)" },
        { "fakenocb", 101, "module quarnix_sql_fakenocb: Malformed module, missing callback(s)" },
        { "fakenosym", 101, "M_sql_get_driver_fakenosym() symbol not found in module quarnix_sql_fakenosym" },
        { "nosuch", 100, "cannot open shared object file: No such file or directory" },
        { "fake/../fakedrv", 100, "invalid driver name 'fake/../fakedrv'" },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.driver);
        char              err[512] = "";
        M_sql_connpool_t *pool     = NULL;
        EXPECT_EQ(M_sql_connpool_create(&pool, r.driver, "drops=0", NULL, NULL, 1, 0, err, sizeof(err)), r.code);
        EXPECT_EQ(pool, nullptr);
        EXPECT_NE(std::string(err).find(r.err), std::string::npos) << err;
    }
    // The not-found reason survives the later, less telling attempts.
    char err[512];
    EXPECT_EQ(M_module_load("quarnix_sql_nosuch", err, sizeof(err)), nullptr);
    EXPECT_STREQ(err, "cannot open shared object file: No such file or directory");
}

TEST(SqlModule, DroppedConnectionMidTransaction)
{
    char              err[512] = "";
    M_sql_connpool_t *pool     = NULL;
    ASSERT_EQ(M_sql_connpool_create(&pool, "FakeDrv", "drops=2", NULL, NULL, 1, 0, err, sizeof(err)), 0u) << err;
    ASSERT_EQ(M_sql_connpool_start(pool, err, sizeof(err)), 0u) << err;
    EXPECT_STREQ(M_sql_connpool_driver_name(pool), "fakedrv");
    int connects0 = counter(0);
    int rows0     = counter(1);
    // Two drops: the work runs three times on three connections and commits once.
    EXPECT_EQ(M_sql_trans_process(pool, M_SQL_ISOLATION_READCOMMITTED, one_insert, NULL, err, sizeof(err)), 0u) << err;
    EXPECT_EQ(counter(1) - rows0, 1);
    EXPECT_EQ(counter(0) - connects0, 2);
    EXPECT_EQ(M_sql_connpool_destroy(pool), 0u);

    // A server that drops every time: the caller gets 106 once the retry bound is reached.
    ASSERT_EQ(M_sql_connpool_create(&pool, "fakedrv", "drops=100000", NULL, NULL, 1, 0, err, sizeof(err)), 0u);
    ASSERT_EQ(M_sql_connpool_start(pool, err, sizeof(err)), 0u);
    M_sql_connpool_set_retry_limits(pool, 4, 10000);
    rows0 = counter(1);
    EXPECT_EQ(M_sql_trans_process(pool, M_SQL_ISOLATION_READCOMMITTED, one_insert, NULL, err, sizeof(err)), 106u);
    EXPECT_STREQ(err, "server went away");
    EXPECT_EQ(counter(1) - rows0, 0);
    EXPECT_EQ(M_sql_connpool_destroy(pool), 0u);
}

TEST(SqlModule, StatementRetriesStopAtTheBound)
{
    // A statement run on its own whose connection is lost every time: four
    // retries are allowed, the server would answer at the eleventh run.
    char              err[512] = "";
    M_sql_connpool_t *pool     = NULL;
    ASSERT_EQ(M_sql_connpool_create(&pool, "fakedrv", "lost=10", NULL, NULL, 1, 0, err, sizeof(err)), 0u) << err;
    ASSERT_EQ(M_sql_connpool_start(pool, err, sizeof(err)), 0u) << err;
    M_sql_connpool_set_retry_limits(pool, 4, 60000);
    const int runs0 = counter(2);
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, "INSERT INTO t VALUES (?)");
    M_sql_stmt_bind_int32(s, 1);
    EXPECT_EQ(M_sql_stmt_execute(pool, s), M_SQL_ERROR_CONN_LOST);
    EXPECT_STREQ(M_sql_stmt_get_error_string(s), "server went away");
    EXPECT_EQ(counter(2) - runs0, 5); // the first run and four retries
    M_sql_stmt_destroy(s);

    // Within the bound the statement goes through on a later run.
    s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, "INSERT INTO t VALUES (?)");
    M_sql_stmt_bind_int32(s, 2);
    M_sql_connpool_set_retry_limits(pool, 10, 60000);
    EXPECT_EQ(M_sql_stmt_execute(pool, s), M_SQL_ERROR_SUCCESS) << M_sql_stmt_get_error_string(s);
    EXPECT_EQ(counter(2) - runs0, 11);
    M_sql_stmt_destroy(s);
    EXPECT_EQ(M_sql_connpool_destroy(pool), 0u);
}
