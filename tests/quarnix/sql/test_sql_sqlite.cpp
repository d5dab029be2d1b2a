// The SQL layer on real SQLite files: pool, statements, results,
// transactions, table builder and trace.
#include "tests/quarnix/sql/sql_fixture.hpp"
#include "quarnix/sql/sqlite/quarnix_sql_sqlite_int.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/thread/m_thread.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fixture that gives a test its own temporary directory and database path but no pool. `pool`
// stays null until open() or the test itself fills it, so a test can create pools with other
// options or none at all. Whatever is in `pool` at the end is destroyed by TearDown, so a test
// that destroys it early must set it back to null.
struct SqlPool : ::testing::Test {
    SqlTempDir        tmp;
    M_sql_connpool_t *pool = nullptr;
    std::string       db;

    void SetUp() override { db = tmp.path("test.db"); }
    // GoogleTest runs this even after a fatal assertion, so the pool is closed before the `tmp`
    // member goes out of scope. The expected 0 also makes a clean shutdown part of the tests that
    // leave `pool` set.
    void TearDown() override
    {
        if (pool != nullptr) {
            EXPECT_EQ(M_sql_connpool_destroy(pool), 0u);
        }
    }
    // `extra` is appended directly to the path, so it must begin with the separator, as in
    // ";journal_mode=WAL". The function returns void because the ASSERT macros leave with a plain
    // return.
    void open(size_t max = 2, uint32_t flags = 0, const std::string &extra = "")
    {
        std::string err;
        pool = sql_open_pool("path=" + db + extra, max, flags, &err);
        ASSERT_NE(pool, nullptr) << err;
    }
};

} // namespace

// Goes through pool creation in the order a caller would: rejected arguments first, then a good
// create, then calls that are valid only before the pool is started. Code 600 covers bad arguments
// and connection strings, 100 a driver that cannot be obtained.
TEST_F(SqlPool, CreateRefusals)
{
    struct Row {
        const char      *driver;
        std::string      conn;
        size_t           max;
        M_sql_error_code code;
        // Null means the text is not fixed, and the loop then only requires a non-empty message.
        const char      *err;
    };
    // Most rows spoil one input and leave the rest valid, so the expected message can come from
    // one check only. "WAL2" is refused for its digit, before the question of whether SQLite knows
    // such a mode. The two names with path characters get a fixed message, unlike the unknown
    // plain name.
    const Row rows[] = {
        { "sqlite", "path=" + db, 0, 600, "must specify maximum number of connections greater than 0" },
        { "", "path=" + db, 1, 600, "must specify a driver" },
        { "sqlite", "", 1, 600, "must specify a valid connection string" },
        { "sqlite", "journal_mode=WAL", 1, 600, "missing param path" },
        { "sqlite", "path=" + db + ";journal_mode=WAL2", 1, 600, "param journal_mode not alpha-only" },
        { "sqlite", "path='" + db, 1, 600, "Failed to parse connection string" },
        { "nosuchdriver", "path=" + db, 1, 100, nullptr },
        { "../evil", "path=" + db, 1, 100, "invalid driver name '../evil'" },
        { "/tmp/x", "path=" + db, 1, 100, "invalid driver name '/tmp/x'" },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.conn + " " + r.driver);
        char              err[256] = "";
        // Starts as a non-null dummy so that the null check after the call proves a failed create
        // overwrites the caller's pointer.
        M_sql_connpool_t *p        = reinterpret_cast<M_sql_connpool_t *>(1);
        EXPECT_EQ(M_sql_connpool_create(&p, r.driver, r.conn.c_str(), NULL, NULL, r.max, 0, err, sizeof(err)), r.code);
        EXPECT_EQ(p, nullptr);
        if (r.err)
            EXPECT_STREQ(err, r.err);
        else
            EXPECT_NE(err[0], '\0'); // the loader's reason
    }
    // Any case of the name finds the built-in driver.
    char              err[256];
    M_sql_connpool_t *p = nullptr;
    ASSERT_EQ(M_sql_connpool_create(&p, "SQLite", ("path=" + db).c_str(), NULL, NULL, 1, 0, err, sizeof(err)), 0u);
    EXPECT_STREQ(M_sql_connpool_driver_name(p), "sqlite");
    EXPECT_STREQ(M_sql_connpool_driver_display_name(p), "SQLite driver for quarnix");
    EXPECT_STREQ(M_sql_connpool_driver_version(p), "1.0.1");
    // A read-only pool is tried on both sides of the start. Before it, the empty connection string
    // is the reason for refusal; after it, a valid string is refused because the pool is running.
    // Neither refusal, nor the second start, stops the pool from being used and destroyed
    // normally.
    EXPECT_EQ(M_sql_connpool_add_readonly_pool(p, "", 1, err, sizeof(err)), 600u);
    EXPECT_STREQ(err, "must specify a valid connection string");
    ASSERT_EQ(M_sql_connpool_start(p, err, sizeof(err)), 0u) << err;
    EXPECT_EQ(M_sql_connpool_start(p, err, sizeof(err)), 600u);
    EXPECT_STREQ(err, "pool already started");
    EXPECT_EQ(M_sql_connpool_add_readonly_pool(p, ("path=" + db).c_str(), 1, err, sizeof(err)), 600u);
    EXPECT_STREQ(err, "Pool is already started, cannot add readonly pool");
    // The version reports the SQLite library actually loaded.
    EXPECT_EQ(std::string(M_sql_connpool_server_version(p)), std::string("SQLite ") + sqlite3_libversion());
    // This pool is held in a local, so TearDown does not know of it and the test must destroy it.
    EXPECT_EQ(M_sql_connpool_destroy(p), 0u);
}

// Covers the options applied when a pool opens its first connection: one good file, one damaged
// file, and one journal mode that SQLite will not take.
TEST_F(SqlPool, FirstConnectionSetUp)
{
    open(1, 0, ";journal_mode=WAL;integrity_check=yes");
    // WAL switched on, ANALYZE ran (sqlite_stat1 exists once there is something to analyse).
    EXPECT_EQ(sql_exec(pool, "CREATE TABLE t (a INTEGER)"), 0u);
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "PRAGMA journal_mode"), 0u);
    ASSERT_EQ(M_sql_stmt_execute(pool, stmt), 0u);
    EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, 0, 0), "wal");
    M_sql_stmt_destroy(stmt);

    // A corrupt file fails every first connection with 104 and the integrity text.
    M_sql_connpool_destroy(pool);
    // Keeps TearDown from destroying the same pool a second time.
    pool = nullptr;
    std::string bad = tmp.path("bad.db");
    FILE       *f   = fopen(bad.c_str(), "wb");
    std::string junk(8192, 'x');
    // The literal has 15 characters, and the 16th byte copied is its terminating zero, which
    // together form the magic string of an SQLite file. The file therefore starts like a database
    // while the rest of its 8192 bytes is junk.
    memcpy(&junk[0], "SQLite format 3", 16);
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);
    std::string err;
    EXPECT_EQ(sql_open_pool("path=" + bad + ";integrity_check=yes", 1, 0, &err), nullptr);
    // "#1 of 1" follows from the pool maximum of 1. Only this prefix is compared, which leaves the
    // text after it free to vary.
    EXPECT_NE(err.find("(RW) #1 of 1: "), std::string::npos) << err;
    // A journal mode SQLite does not give back is refused.
    EXPECT_EQ(sql_open_pool("path=" + tmp.path("m.db") + ";journal_mode=bogus", 1, 0, &err), nullptr);
    EXPECT_NE(err.find("journal mode does not match what was requested (requested bogus, received "),
              std::string::npos)
        << err;
}

// Writes two rows with the different bind calls, the second mostly NULLs, then reads them back
// through typed, text, by-name and direct getters. The values sit on type limits or just outside
// them, so the conversion errors can be checked on the same result.
TEST_F(SqlPool, BindTypesAndGetters)
{
    open();
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (id INTEGER PRIMARY KEY, b TINYINT, s SMALLINT, i INT, "
                             "big BIGINT, txt TEXT, bin BLOB, f REAL, v VARCHAR(20))"),
              0u);
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "INSERT INTO t (id, b, s, i, big, txt, bin, f, v) VALUES (?, ?, ?, ?, ?, ?, ?, 1.5, ?)"), 0u);
    const unsigned char bin[] = { 0, 1, 2, 0xFF };
    // No new-row call is needed before the first value; binding into an empty statement starts row
    // 0.
    M_sql_stmt_bind_int64(stmt, 1);
    M_sql_stmt_bind_bool(stmt, true);
    M_sql_stmt_bind_int16(stmt, -32768);
    M_sql_stmt_bind_int32(stmt, 40000);
    M_sql_stmt_bind_int64(stmt, INT64_MIN);
    // An explicit length cuts the text, so "abc" is stored. The length 0 given with "Yes" below
    // means the whole terminated string instead.
    M_sql_stmt_bind_text_const(stmt, "abcdef", 3);
    M_sql_stmt_bind_binary_dup(stmt, bin, sizeof(bin));
    M_sql_stmt_bind_text_dup(stmt, "Yes", 0);
    M_sql_stmt_bind_new_row(stmt);
    M_sql_stmt_bind_new_row(stmt); // twice adds one row
    M_sql_stmt_bind_int64(stmt, 2);
    M_sql_stmt_bind_bool_null(stmt);
    M_sql_stmt_bind_int16_null(stmt);
    M_sql_stmt_bind_int32(stmt, -40000);
    M_sql_stmt_bind_int64_null(stmt);
    // A null pointer binds SQL NULL, both for text handed over to the statement and for constant
    // binary data. The is-null and binary checks on row 1 below rely on this.
    M_sql_stmt_bind_text_own(stmt, NULL, 0);
    M_sql_stmt_bind_binary_const(stmt, NULL, 0);
    M_sql_stmt_bind_text_const(stmt, "2", 0);
    // A trailing new-row call with no values after it adds nothing: the insert reports 2 affected
    // rows, not 3.
    M_sql_stmt_bind_new_row(stmt);
    ASSERT_EQ(M_sql_stmt_execute(pool, stmt), 0u) << M_sql_stmt_get_error_string(stmt);
    EXPECT_EQ(M_sql_stmt_result_affected_rows(stmt), 2u);
    M_sql_stmt_destroy(stmt);

    stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "SELECT id, b, s, i, big, txt, bin, f, v, id + 1 AS calc FROM t ORDER BY id"), 0u);
    ASSERT_EQ(M_sql_stmt_execute(pool, stmt), 0u);
    ASSERT_EQ(M_sql_stmt_result_num_rows(stmt), 2u);
    ASSERT_EQ(M_sql_stmt_result_num_cols(stmt), 10u);
    size_t sz = 0;
    // The reported type follows the declared column type, not the stored value: TINYINT gives
    // BOOL, SMALLINT gives INT16 and INT gives INT32. REAL is delivered as TEXT, and the computed
    // column, which has no declaration, comes back as INT64.
    const M_sql_data_type_t types[] = { M_SQL_DATA_TYPE_INT64, M_SQL_DATA_TYPE_BOOL, M_SQL_DATA_TYPE_INT16,
                                        M_SQL_DATA_TYPE_INT32, M_SQL_DATA_TYPE_INT64, M_SQL_DATA_TYPE_TEXT,
                                        M_SQL_DATA_TYPE_BINARY, M_SQL_DATA_TYPE_TEXT, M_SQL_DATA_TYPE_TEXT,
                                        M_SQL_DATA_TYPE_INT64 };
    for (size_t c = 0; c < 10; c++)
        EXPECT_EQ(M_sql_stmt_result_col_type(stmt, c, NULL), types[c]) << c;
    // Looking up "V" finds column `v`, so names match regardless of case. The size 20 is taken
    // from VARCHAR(20).
    EXPECT_EQ(M_sql_stmt_result_col_type_byname(stmt, "V", &sz), M_SQL_DATA_TYPE_TEXT);
    EXPECT_EQ(sz, 20u);
    EXPECT_STREQ(M_sql_stmt_result_col_name(stmt, 9), "calc");

    bool    bv;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    EXPECT_EQ(M_sql_stmt_result_bool(stmt, 0, 1, &bv), 0u);
    EXPECT_TRUE(bv);
    EXPECT_EQ(M_sql_stmt_result_int16(stmt, 0, 2, &i16), 0u);
    EXPECT_EQ(i16, -32768);
    // A value outside the target range is an error rather than a truncated number. The int16 range
    // is -32768 to 32767, so the -32768 above passes while 40000 and -40000 give 601.
    EXPECT_EQ(M_sql_stmt_result_int16(stmt, 0, 3, &i16), 601u); // 40000
    EXPECT_EQ(M_sql_stmt_result_int16(stmt, 1, 3, &i16), 601u); // -40000
    EXPECT_EQ(M_sql_stmt_result_int32(stmt, 1, 3, &i32), 0u);
    EXPECT_EQ(i32, -40000);
    EXPECT_EQ(M_sql_stmt_result_int64_byname(stmt, 0, "BIG", &i64), 0u);
    EXPECT_EQ(i64, INT64_MIN);
    // The magnitude of INT64_MIN does not fit in an int64, so a conversion that negated the value
    // first would get this text wrong. Reading the cell twice checks that producing the text
    // leaves the cell intact.
    EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, 0, 4), "-9223372036854775808");
    EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, 0, 4), "-9223372036854775808"); // second read
    EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, 1, 3), "-40000");
    EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, 0, 0), "1");
    EXPECT_STREQ(M_sql_stmt_result_text_byname_direct(stmt, 0, "txt"), "abc");
    EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, 0, 7), "1.5");
    EXPECT_EQ(M_sql_stmt_result_int32(stmt, 0, 7, &i32), 601u); // not an integer
    // Text can be read as a bool if it is a recognised word such as "Yes". "2" is refused, and so
    // is NULL, although the integer getter below turns NULL into 0 with success.
    EXPECT_TRUE(M_sql_stmt_result_bool_byname_direct(stmt, 0, "v"));
    EXPECT_EQ(M_sql_stmt_result_bool(stmt, 1, 8, &bv), 601u); // "2"
    EXPECT_EQ(M_sql_stmt_result_bool(stmt, 1, 1, &bv), 601u); // NULL
    const unsigned char *b = NULL;
    size_t               blen = 0;
    EXPECT_EQ(M_sql_stmt_result_binary(stmt, 0, 6, &b, &blen), 0u);
    ASSERT_EQ(blen, sizeof(bin));
    EXPECT_EQ(memcmp(b, bin, sizeof(bin)), 0);
    // A missing output pointer is a usage error, 600, while asking for text from a binary column
    // is a conversion error, 601. The same split between 600 and 601 holds for the other getters
    // here.
    EXPECT_EQ(M_sql_stmt_result_text(stmt, 0, 6, NULL), 600u);
    const char *t = "x";
    EXPECT_EQ(M_sql_stmt_result_text(stmt, 0, 6, &t), 601u); // binary column
    // NULLs: integers read 0 with success, text NULL, is-NULL true.
    EXPECT_EQ(M_sql_stmt_result_int64(stmt, 1, 4, &i64), 0u);
    EXPECT_EQ(i64, 0);
    EXPECT_TRUE(M_sql_stmt_result_isnull_direct(stmt, 1, 5));
    EXPECT_FALSE(M_sql_stmt_result_isnull_direct(stmt, 0, 5));
    EXPECT_EQ(M_sql_stmt_result_binary_direct(stmt, 1, 6, &blen), nullptr);
    EXPECT_EQ(blen, 0u);
    // Out of range and unknown names.
    EXPECT_EQ(M_sql_stmt_result_int32(stmt, 2, 0, &i32), 600u);
    EXPECT_EQ(M_sql_stmt_result_int32(stmt, 0, 10, &i32), 600u);
    EXPECT_EQ(M_sql_stmt_result_int32_byname(stmt, 0, "nope", &i32), 600u);
    EXPECT_TRUE(M_sql_stmt_result_isnull_byname_direct(stmt, 0, "nope"));
    M_sql_stmt_destroy(stmt);
}

// Binding accepts wrong counts and mixed types; the mismatch is reported when the statement is
// executed. Each case uses a fresh statement so that nothing bound earlier can affect it.
TEST_F(SqlPool, ExecuteChecks)
{
    open();
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (a INTEGER, b INTEGER)"), 0u);
    struct Row {
        int              nrows; // rows to bind: 0 none, 1 one value, 2 mixed types, 3 unequal
        M_sql_error_code code;
        const char      *err;
    };
    // Rows and columns in the messages count from zero, so "Row 1 column 0" is the first value of
    // the second bound row.
    const Row rows[] = {
        { 0, 301, "No parameters bound, expected 2" },
        { 1, 301, "Expected 2 params, have 1" },
        { 2, 200, "Row 1 column 0 has type 4, expected 3" },
        { 3, 301, "Row 1 has 1 params, expected 2" },
    };
    for (const Row &r : rows) {
        M_sql_stmt_t *stmt = M_sql_stmt_create();
        ASSERT_EQ(M_sql_stmt_prepare(stmt, "INSERT INTO t (a, b) VALUES (?, ?)"), 0u);
        if (r.nrows == 1)
            M_sql_stmt_bind_int32(stmt, 1);
        if (r.nrows >= 2) {
            M_sql_stmt_bind_int32(stmt, 1);
            M_sql_stmt_bind_int32(stmt, 1);
            M_sql_stmt_bind_new_row(stmt);
            if (r.nrows == 2) {
                // The first row fixes the type of a column. Row 0 bound an int32 here, so an int64
                // is refused even though the value 1 would fit either type.
                M_sql_stmt_bind_int64(stmt, 1);
                M_sql_stmt_bind_int32(stmt, 1);
            } else {
                M_sql_stmt_bind_int32(stmt, 1);
            }
        }
        EXPECT_EQ(M_sql_stmt_execute(pool, stmt), r.code);
        EXPECT_STREQ(M_sql_stmt_get_error_string(stmt), r.err);
        M_sql_stmt_destroy(stmt);
    }
    // Several bound rows need a VALUES group.
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    // Both rows bind the two parameters the query expects, so the count and type checks pass. What
    // fails is the multi-row step, which works by repeating a VALUES group that an UPDATE does not
    // have.
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "UPDATE t SET a = ? WHERE b = ?"), 0u);
    for (int i = 0; i < 2; i++) {
        // Calling this before the first bind is also allowed and does not leave an empty row in
        // front.
        M_sql_stmt_bind_new_row(stmt);
        M_sql_stmt_bind_int32(stmt, i);
        M_sql_stmt_bind_int32(stmt, i);
    }
    EXPECT_EQ(M_sql_stmt_execute(pool, stmt), 302u);
    EXPECT_STREQ(M_sql_stmt_get_error_string(stmt), "no VALUES() string found in statement");
    M_sql_stmt_destroy(stmt);
    // A statement never prepared.
    stmt = M_sql_stmt_create();
    EXPECT_EQ(M_sql_stmt_execute(pool, stmt), 300u);
    EXPECT_STREQ(M_sql_stmt_get_error_string(stmt), "Query not prepared");
    M_sql_stmt_destroy(stmt);
    // A constraint failure.
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE u (a INTEGER PRIMARY KEY)"), 0u);
    ASSERT_EQ(sql_exec(pool, "INSERT INTO u VALUES (1)"), 0u);
    // A duplicate primary key has its own code, 410, while a missing table yields the general 499.
    EXPECT_EQ(sql_exec(pool, "INSERT INTO u VALUES (1)"), 410u);
    EXPECT_EQ(sql_exec(pool, "SELECT * FROM missing"), 499u);
}

// Defaults written by the table builder reach SQLite exactly as given.
TEST_F(SqlPool, QuotedDefaultsAreStoredExactly)
{
    open();
    // These strings contain what a step that tidies or splits SQL text would alter: spaces around
    // punctuation, double and trailing spaces, commas, parentheses and a quote. The multi-row
    // insert test shows that spaces in a query can be removed, which must not happen inside a
    // quoted default.
    const char *defaults[] = { "x - y", "two  spaces", "a, b", "(none) left", "it's ( x )  " };
    M_sql_table_t *t = M_sql_table_create("d");
    ASSERT_TRUE(M_sql_table_add_col(t, M_SQL_TABLE_COL_FLAG_NOTNULL, "id", M_SQL_DATA_TYPE_INT32, 0, NULL));
    for (size_t i = 0; i < std::size(defaults); i++) {
        std::string quoted = "'";
        // The table builder is given the default as a finished SQL literal, so the quoting is done
        // here. A quote inside the text is doubled: "it's" becomes 'it''s'.
        for (const char *c = defaults[i]; *c != '\0'; c++)
            quoted += *c == '\'' ? std::string("''") : std::string(1, *c);
        quoted += "'";
        ASSERT_TRUE(M_sql_table_add_col(t, 0, ("c" + std::to_string(i)).c_str(), M_SQL_DATA_TYPE_TEXT, 32,
                                        quoted.c_str()));
    }
    ASSERT_TRUE(M_sql_table_add_pk_col(t, "id"));
    char err[256] = "";
    ASSERT_EQ(M_sql_table_execute(pool, t, err, sizeof(err)), 0u) << err;
    M_sql_table_destroy(t);
    // Only `id` is given, so the five text columns are filled from their defaults.
    ASSERT_EQ(sql_exec(pool, "INSERT INTO d (id) VALUES (1)"), 0u);
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "SELECT c0, c1, c2, c3, c4 FROM d"), 0u);
    ASSERT_EQ(M_sql_stmt_execute(pool, stmt), 0u);
    ASSERT_EQ(M_sql_stmt_result_num_rows(stmt), 1u);
    for (size_t i = 0; i < std::size(defaults); i++)
        EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, 0, i), defaults[i]) << i;
    M_sql_stmt_destroy(stmt);
}

// A statement whose prepare was refused never reaches the database: every
// way of executing it fails with the refusal.
TEST_F(SqlPool, RefusedPrepareCannotBeExecuted)
{
    open();
    char err[256] = "";
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (a TEXT)"), 0u);
    // The first query holds a string literal and the second holds two statements. Each is tried
    // directly on the pool and inside a transaction, since those are separate execute calls.
    const char *refused[] = { "INSERT INTO t (a) VALUES ('x')", "INSERT INTO t (a) VALUES (1); DROP TABLE t" };
    const M_sql_error_code codes[] = { M_SQL_ERROR_PREPARE_STRNOTBOUND, M_SQL_ERROR_PREPARE_NOMULITQUERY };
    for (size_t i = 0; i < std::size(refused); i++) {
        SCOPED_TRACE(refused[i]);
        for (bool in_trans : { false, true }) {
            M_sql_stmt_t *stmt = M_sql_stmt_create();
            ASSERT_EQ(M_sql_stmt_prepare(stmt, refused[i]), codes[i]);
            // Saved before executing, so the check below can show that the failed execution keeps
            // the original refusal text and does not replace it with a general message.
            std::string why = M_sql_stmt_get_error_string(stmt);
            if (in_trans) {
                M_sql_trans_t *tr = nullptr;
                ASSERT_EQ(M_sql_trans_begin(&tr, pool, M_SQL_ISOLATION_READCOMMITTED, err, sizeof(err)), 0u);
                EXPECT_EQ(M_sql_trans_execute(tr, stmt), codes[i]);
                // The refused statement does not spoil the transaction, which still commits with
                // success.
                EXPECT_EQ(M_sql_trans_commit(tr, err, sizeof(err)), 0u);
            } else {
                EXPECT_EQ(M_sql_stmt_execute(pool, stmt), codes[i]);
            }
            EXPECT_EQ(M_sql_stmt_get_error(stmt), codes[i]);
            EXPECT_EQ(M_sql_stmt_get_error_string(stmt), why);
            M_sql_stmt_destroy(stmt);
        }
    }
    // Zero rows shows that the refused inserts did not run, and counting at all needs the table
    // that the second query would have dropped.
    EXPECT_EQ(sql_count(pool, "SELECT COUNT(*) FROM t"), 0);
    // A later successful prepare of the same statement object runs.
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "SELECT 'x'"), M_SQL_ERROR_PREPARE_STRNOTBOUND);
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "INSERT INTO t (a) VALUES (?)"), 0u);
    M_sql_stmt_bind_text_const(stmt, "y", 1);
    EXPECT_EQ(M_sql_stmt_execute(pool, stmt), 0u);
    M_sql_stmt_destroy(stmt);
    EXPECT_EQ(sql_count(pool, "SELECT COUNT(*) FROM t"), 1);
}

// Reads 25 rows with a limit of 10 and follows both the return codes and the moment the connection
// is released, then switches the same statement to fetch-all and back to a limit.
TEST_F(SqlPool, FetchBatches)
{
    open();
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (a INTEGER)"), 0u);
    M_sql_stmt_t *ins = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(ins, "INSERT INTO t (a) VALUES (?)"), 0u);
    for (int i = 0; i < 25; i++) {
        M_sql_stmt_bind_new_row(ins);
        M_sql_stmt_bind_int32(ins, i);
    }
    ASSERT_EQ(M_sql_stmt_execute(pool, ins), 0u);
    EXPECT_EQ(M_sql_stmt_result_affected_rows(ins), 25u);
    M_sql_stmt_destroy(ins);

    M_sql_stmt_t *stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "SELECT a FROM t ORDER BY a"), 0u);
    M_sql_stmt_set_max_fetch_rows(stmt, 10);
    // With a fetch limit, execute returns 1, meaning success with rows still to fetch, and
    // delivers none itself. The first batch comes from the first fetch call.
    EXPECT_EQ(M_sql_stmt_execute(pool, stmt), 1u);
    EXPECT_EQ(M_sql_stmt_result_num_rows(stmt), 0u);
    struct Step {
        M_sql_error_code code;
        size_t           rows;
        size_t           conns_in_use;
    };
    // 25 rows arrive as 10, 10 and 5. The short third batch still returns 1, but the end of the
    // data has been reached, so the connection is already back in the pool. Only the fourth call
    // returns 0, with no rows.
    const Step steps[] = { { 1, 10, 1 }, { 1, 10, 1 }, { 1, 5, 0 }, { 0, 0, 0 } };
    // Row indexes restart at 0 in each batch, so this running value is what proves that no row is
    // lost or repeated between batches.
    int        next    = 0;
    for (const Step &s : steps) {
        EXPECT_EQ(M_sql_stmt_fetch(stmt), s.code);
        ASSERT_EQ(M_sql_stmt_result_num_rows(stmt), s.rows);
        for (size_t r = 0; r < s.rows; r++)
            EXPECT_EQ(M_sql_stmt_result_int32_direct(stmt, r, 0), next++);
        EXPECT_EQ(M_sql_stmt_get_conn(stmt) != nullptr, s.conns_in_use == 1);
    }
    // The total adds up over the batches and is not reset by the final empty one.
    EXPECT_EQ(M_sql_stmt_result_total_rows(stmt), 25u);
    // Fetch-all mode gives everything from execute.
    M_sql_stmt_set_max_fetch_rows(stmt, 0);
    EXPECT_EQ(M_sql_stmt_execute(pool, stmt), 0u);
    EXPECT_EQ(M_sql_stmt_result_num_rows(stmt), 25u);
    // Destroying with rows pending gives the connection back.
    M_sql_stmt_set_max_fetch_rows(stmt, 3);
    EXPECT_EQ(M_sql_stmt_execute(pool, stmt), 1u);
    M_sql_stmt_destroy(stmt);
    // Destroyed here rather than in TearDown so that the result is checked right after the
    // statement with pending rows is gone.
    EXPECT_EQ(M_sql_connpool_destroy(pool), 0u);
    pool = nullptr;
}

// Records executed queries through the trace callback to see what SQL a multi-row insert really
// becomes, first for 3 rows and then for more than fit in one execution.
TEST_F(SqlPool, MultiRowInsertRunsAsOneStatement)
{
    std::vector<std::string> queries;
    struct Ctx {
        std::vector<std::string> *q;
        std::mutex                m;
    } ctx{ &queries, {} };
    // Captures nothing and reaches its state through `arg`, as a C-style callback has to.
    // Recording only finish events that carry a query adds one entry per execution, not one per
    // event.
    auto cb = [](M_sql_trace_t ev, const M_sql_trace_data_t *d, void *arg) {
        auto *c = static_cast<Ctx *>(arg);
        if (ev == M_SQL_TRACE_EXECUTE_FINISH && M_sql_trace_get_query_prepared(d)) {
            std::lock_guard<std::mutex> g(c->m);
            c->q->push_back(M_sql_trace_get_query_prepared(d));
        }
    };
    std::string err;
    pool = sql_open_pool("path=" + db, 2, 0, &err, cb, &ctx);
    ASSERT_NE(pool, nullptr) << err;
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (a INTEGER, b TEXT)"), 0u);
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "INSERT INTO t (a, b) VALUES (?, ?)"), 0u);
    for (int i = 0; i < 3; i++) {
        M_sql_stmt_bind_new_row(stmt);
        M_sql_stmt_bind_int32(stmt, i);
        M_sql_stmt_bind_text_dup(stmt, "x", 0);
    }
    ASSERT_EQ(M_sql_stmt_execute(pool, stmt), 0u);
    M_sql_stmt_destroy(stmt);
    std::vector<std::string> inserts;
    // `rfind` with position 0 tests for a prefix. It drops the CREATE TABLE, which the callback
    // also recorded.
    for (const auto &q : queries)
        if (q.rfind("INSERT", 0) == 0)
            inserts.push_back(q);
    ASSERT_EQ(inserts.size(), 1u);
    // The value group is repeated once per bound row, giving three here, and the spaces of the
    // prepared text are gone.
    EXPECT_EQ(inserts[0], "INSERT INTO t(a,b)VALUES(?,?),(?,?),(?,?)");
    EXPECT_EQ(sql_count(pool, "SELECT COUNT(*) FROM t"), 3);
    // 1,200 rows: the compound limit splits them over executions, all in one transaction.
    stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "INSERT INTO t (a, b) VALUES (?, ?)"), 0u);
    for (int i = 0; i < 1200; i++) {
        M_sql_stmt_bind_new_row(stmt);
        M_sql_stmt_bind_int32(stmt, i);
        // Binding NULL marks these rows, so the count below does not include the three "x" rows
        // inserted earlier.
        M_sql_stmt_bind_text_const(stmt, NULL, 0);
    }
    ASSERT_EQ(M_sql_stmt_execute(pool, stmt), 0u) << M_sql_stmt_get_error_string(stmt);
    // The affected rows are summed over the separate executions, so the caller sees one total of
    // 1200.
    EXPECT_EQ(M_sql_stmt_result_affected_rows(stmt), 1200u);
    M_sql_stmt_destroy(stmt);
    EXPECT_EQ(sql_count(pool, "SELECT COUNT(*) FROM t WHERE b IS NULL"), 1200);
}

TEST_F(SqlPool, TemporaryDirectorySetOnceBeforeConnections)
{
    open(1);
    ASSERT_NE(sqlite3_temp_directory, nullptr);
    // Copies the text, because the global is a pointer whose target could change when the second
    // pool is opened.
    std::string first = sqlite3_temp_directory;
    // A second pool on a file elsewhere leaves the process-wide setting alone
    // while the first pool's connections are open.
    SqlTempDir        other;
    std::string       err;
    M_sql_connpool_t *p2 = sql_open_pool("path=" + other.path("o.db"), 1, 0, &err);
    ASSERT_NE(p2, nullptr) << err;
    EXPECT_EQ(first, std::string(sqlite3_temp_directory));
    EXPECT_EQ(sql_exec(p2, "CREATE TABLE t (a INTEGER)"), 0u);
    EXPECT_EQ(M_sql_connpool_destroy(p2), 0u);
}

// Bound text must reach the file exactly whether the statement returns rows
// or not, also when the caller frees it right after each execution and when
// an execution fails; rows wider than the driver's row gather come back too.
TEST_F(SqlPool, BoundTextSurvivesReuseFailuresAndWideRows)
{
    open();
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT, bin BLOB)"), 0u);
    M_sql_trans_t *trans = nullptr;
    char           err[256];
    ASSERT_EQ(M_sql_trans_begin(&trans, pool, M_SQL_ISOLATION_READCOMMITTED, err, sizeof(err)), 0u) << err;
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "INSERT INTO t (id, note, bin) VALUES (?, ?, ?)"), 0u);
    for (int i = 0; i < 50; i++) {
        std::string   note = "note-" + std::to_string(i);
        // The zero in the middle shows that binary data is stored by its length and is not cut
        // like a string. Both buffers are loop locals, so the statement is given copies.
        unsigned char bin[3] = { static_cast<unsigned char>(i), 0, 0xFF };
        M_sql_stmt_bind_clear(stmt);
        M_sql_stmt_bind_int64(stmt, i);
        M_sql_stmt_bind_text_dup(stmt, note.c_str(), 0);
        M_sql_stmt_bind_binary_dup(stmt, bin, sizeof(bin));
        ASSERT_EQ(M_sql_trans_execute(trans, stmt), 0u) << M_sql_stmt_get_error_string(stmt);
        M_sql_stmt_bind_clear(stmt); // frees the copies at once
    }
    ASSERT_EQ(M_sql_trans_commit(trans, err, sizeof(err)), 0u) << err;

    // A failed insert (duplicate key), then the same statement again.
    M_sql_stmt_bind_clear(stmt);
    // Key 7 was inserted by the loop above, so this must fail. The following insert with key 50
    // then shows that the failed execution left no old values or blocked state in the statement.
    M_sql_stmt_bind_int64(stmt, 7);
    M_sql_stmt_bind_text_dup(stmt, "duplicate", 0);
    M_sql_stmt_bind_binary_const(stmt, NULL, 0);
    EXPECT_TRUE(M_sql_error_is_error(M_sql_stmt_execute(pool, stmt)));
    M_sql_stmt_bind_clear(stmt);
    M_sql_stmt_bind_int64(stmt, 50);
    M_sql_stmt_bind_text_dup(stmt, "after failure", 0);
    M_sql_stmt_bind_binary_const(stmt, NULL, 0);
    ASSERT_EQ(M_sql_stmt_execute(pool, stmt), 0u) << M_sql_stmt_get_error_string(stmt);
    M_sql_stmt_destroy(stmt);

    // A statement returning rows keeps its own copies of what it was given.
    stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "INSERT INTO t (id, note) VALUES (?, ?) RETURNING note"), 0u);
    M_sql_stmt_bind_int64(stmt, 51);
    M_sql_stmt_bind_text_dup(stmt, "returned", 0);
    ASSERT_EQ(M_sql_stmt_execute(pool, stmt), 0u) << M_sql_stmt_get_error_string(stmt);
    // The bound copies are freed before the returned text is read, so the result must not point
    // into them.
    M_sql_stmt_bind_clear(stmt);
    ASSERT_EQ(M_sql_stmt_result_num_rows(stmt), 1u);
    EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, 0, 0), "returned");
    M_sql_stmt_destroy(stmt);

    stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, "SELECT id, note, bin FROM t ORDER BY id"), 0u);
    M_sql_stmt_set_max_fetch_rows(stmt, 16);
    M_sql_error_code rc   = M_sql_stmt_execute(pool, stmt);
    int64_t          next = 0;
    // Execute delivers no rows here, so the loop fetches first and then reads. `rc` is replaced
    // before the rows are checked, which means a batch is processed even if its fetch is the one
    // that ends the loop.
    while (rc == M_SQL_ERROR_SUCCESS_ROW) {
        rc = M_sql_stmt_fetch(stmt);
        for (size_t r = 0; r < M_sql_stmt_result_num_rows(stmt); r++, next++) {
            EXPECT_EQ(M_sql_stmt_result_int64_direct(stmt, r, 0), next);
            std::string want = next == 50 ? "after failure" : next == 51 ? "returned" : "note-" + std::to_string(next);
            EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, r, 1), want.c_str());
            size_t               blen = 0;
            const unsigned char *b    = M_sql_stmt_result_binary_direct(stmt, r, 2, &blen);
            // Ids 50 and 51 have no binary value, one bound as NULL and the other left out of its
            // insert, so the getter must return a null pointer for them.
            if (next < 50) {
                ASSERT_EQ(blen, 3u);
                EXPECT_EQ(b[0], static_cast<unsigned char>(next));
                EXPECT_EQ(b[2], 0xFF);
            } else {
                EXPECT_EQ(b, nullptr);
            }
        }
    }
    EXPECT_EQ(rc, M_SQL_ERROR_SUCCESS);
    EXPECT_EQ(next, 52);
    M_sql_stmt_destroy(stmt);

    // 40 columns of alternating integer, text and NULL.
    std::string q = "SELECT ";
    // The column number modulo 3 picks the kind. Column 3 is the integer 3000, column 4 is text
    // built from the id, and column 5 is NULL.
    for (int c = 0; c < 40; c++) {
        if (c)
            q += ", ";
        q += c % 3 == 0 ? std::to_string(c * 1000)
                        : c % 3 == 1 ? "CAST(id * 100 + " + std::to_string(c) + " AS TEXT)" : "NULL";
    }
    q += " FROM t WHERE id < 3 ORDER BY id";
    stmt = M_sql_stmt_create();
    ASSERT_EQ(M_sql_stmt_prepare(stmt, q.c_str()), 0u);
    ASSERT_EQ(M_sql_stmt_execute(pool, stmt), 0u) << M_sql_stmt_get_error_string(stmt);
    ASSERT_EQ(M_sql_stmt_result_num_rows(stmt), 3u);
    for (size_t r = 0; r < 3; r++) {
        for (size_t c = 0; c < 40; c++) {
            if (c % 3 == 0)
                EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, r, c), std::to_string(c * 1000).c_str());
            else if (c % 3 == 1)
                EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, r, c), std::to_string(r * 100 + c).c_str());
            else
                EXPECT_TRUE(M_sql_stmt_result_isnull_direct(stmt, r, c));
        }
    }
    M_sql_stmt_destroy(stmt);
}

// The result writers other drivers use: each cell's bytes written into the
// buffer col_start hands out (nothing for NULL), read back through the
// getters; a cleared batch is written again in the same storage.
TEST(SqlResultWriters, CellsThroughTheColumnBuffer)
{
    // No pool is involved; the statement serves only as a container that the driver-side calls
    // fill and the public getters read.
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    ASSERT_TRUE(M_sql_driver_stmt_result_set_num_cols(stmt, 3));
    // The column count can be set once. The later clear of the data keeps the columns, so the
    // second batch needs no new names or types.
    EXPECT_FALSE(M_sql_driver_stmt_result_set_num_cols(stmt, 3));
    M_sql_driver_stmt_result_set_col_name(stmt, 0, "id");
    M_sql_driver_stmt_result_set_col_name(stmt, 1, "note");
    M_sql_driver_stmt_result_set_col_name(stmt, 2, "bin");
    M_sql_driver_stmt_result_set_col_type(stmt, 0, M_SQL_DATA_TYPE_INT64, 0);
    M_sql_driver_stmt_result_set_col_type(stmt, 1, M_SQL_DATA_TYPE_TEXT, 0);
    M_sql_driver_stmt_result_set_col_type(stmt, 2, M_SQL_DATA_TYPE_BINARY, 0);
    size_t total = 0;
    for (int batch = 0; batch < 2; batch++) {
        M_sql_stmt_result_clear_data(stmt);
        const int rows = batch == 0 ? 300 : 7; // the first batch grows the storage
        for (int r = 0; r < rows; r++) {
            // The second batch numbers its rows from 1000, so data left over from the first one
            // would be noticed.
            std::string id   = std::to_string(batch * 1000 + r);
            std::string note = std::string(static_cast<size_t>(r % 37), 'x') + "-" + id;
            // Each call moves on to the next column and closes the previous one, so the cells must
            // be written in column order.
            M_buf_t    *b    = M_sql_driver_stmt_result_col_start(stmt);
            ASSERT_NE(b, nullptr);
            // The extra byte is the terminator, which is written as part of the cell.
            M_buf_add_bytes(b, id.c_str(), id.size() + 1);
            b = M_sql_driver_stmt_result_col_start(stmt);
            ASSERT_NE(b, nullptr);
            // Writing nothing at all is what makes the cell NULL; a cell with only a terminator
            // would be empty text.
            if (r % 3 != 0)
                M_buf_add_bytes(b, note.c_str(), note.size() + 1);
            b = M_sql_driver_stmt_result_col_start(stmt);
            ASSERT_NE(b, nullptr);
            const unsigned char bin[4] = { static_cast<unsigned char>(r), 0, 0xFF, 0 };
            // The last byte written is a terminator and is not counted. Four bytes therefore read
            // back as length 3, and a single byte as an empty value that is not NULL.
            M_buf_add_bytes(b, bin, r % 2 == 0 ? sizeof(bin) : 1); // 3 bytes, or empty
            ASSERT_TRUE(M_sql_driver_stmt_result_row_finish(stmt));
            EXPECT_FALSE(M_sql_driver_stmt_result_row_finish(stmt)); // no row open
        }
        total += static_cast<size_t>(rows);
        ASSERT_EQ(M_sql_stmt_result_num_rows(stmt), static_cast<size_t>(rows));
        // Clearing the data drops the rows but not the running total, which is 300 after the first
        // batch and 307 after the second.
        EXPECT_EQ(M_sql_stmt_result_total_rows(stmt), total);
        for (int r = 0; r < rows; r++) {
            size_t      row  = static_cast<size_t>(r);
            std::string id   = std::to_string(batch * 1000 + r);
            std::string note = std::string(static_cast<size_t>(r % 37), 'x') + "-" + id;
            EXPECT_EQ(M_sql_stmt_result_int64_direct(stmt, row, 0), batch * 1000 + r);
            EXPECT_STREQ(M_sql_stmt_result_text_byname_direct(stmt, row, "ID"), id.c_str());
            if (r % 3 != 0)
                EXPECT_STREQ(M_sql_stmt_result_text_direct(stmt, row, 1), note.c_str());
            else
                EXPECT_TRUE(M_sql_stmt_result_isnull_direct(stmt, row, 1));
            // Preset to 99 so that a reported length of 0 must have been written by the getter.
            size_t               blen = 99;
            const unsigned char *b    = M_sql_stmt_result_binary_direct(stmt, row, 2, &blen);
            ASSERT_NE(b, nullptr);
            if (r % 2 == 0) {
                ASSERT_EQ(blen, 3u);
                EXPECT_EQ(b[0], static_cast<unsigned char>(r));
                EXPECT_EQ(b[2], 0xFF);
            } else {
                EXPECT_EQ(blen, 0u);
            }
        }
    }
    // A fourth column start after the last one closes it and gives NULL;
    // the row can then no longer be finished.
    M_sql_stmt_result_clear_data(stmt);
    for (int c = 0; c < 3; c++)
        ASSERT_NE(M_sql_driver_stmt_result_col_start(stmt), nullptr);
    EXPECT_EQ(M_sql_driver_stmt_result_col_start(stmt), nullptr);
    EXPECT_EQ(M_sql_driver_stmt_result_col_start(stmt), nullptr);
    EXPECT_FALSE(M_sql_driver_stmt_result_row_finish(stmt));
    // The row is counted although it could not be finished, and its third column, closed without
    // any bytes, reads as NULL.
    EXPECT_EQ(M_sql_stmt_result_num_rows(stmt), 1u);
    EXPECT_TRUE(M_sql_stmt_result_isnull_direct(stmt, 0, 2));
    M_sql_stmt_destroy(stmt);
}
