// Result codes, connection-string checks and the query-rewriting helpers.
#include <quarnix/sql.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <string>

// Checks parts of the SQL library that need no database, mostly by walking tables of rows that
// pair an input with the exact result or error text. The inputs range from result codes and
// connection strings to queries, host lists, lock and bit-operation fragments and the checks done
// by prepare. No state passes from one test to the next; the only shared data is the constant
// params table. Loops name the current input through SCOPED_TRACE, so a failed check tells which
// row it came from, and strings handed back by the library are freed by the test.
TEST(SqlCodes, TextsAndClassesOfEveryCode)
{
    struct Row {
        M_sql_error_code code;
        const char      *text;
        // The classes follow a pattern that new rows should fit: an error row is either rollback
        // or fatal and not both, a disconnect row is also a rollback row, and a row that is no
        // error has no class at all.
        bool             error, disconnect, rollback, fatal;
    };
    const Row rows[] = {
        { 0, "Success", false, false, false, false },
        { 1, "Success, rows may be available to fetch", false, false, false, false },
        { 100, "Driver not found for specified driver name", true, true, true, false },
        { 101, "Failed to dynamically load driver module", true, true, true, false },
        { 102, "Driver version invalid", true, true, true, false },
        { 103, "Driver connection string parameter validation failed", true, true, true, false },
        { 104, "Failed to establish connection to server", true, true, true, false },
        { 105, "Failed to authenticate against server", true, true, true, false },
        { 106, "Connection to server has been lost", true, true, true, false },
        { 200, "Invalid query format", true, false, false, true },
        { 201, "A string was detected in the query, all strings must be bound", true, false, false, true },
        { 202, "Multiple requests in a single query are not allowed", true, false, false, true },
        { 300, "Can't execute query as statement hasn't been prepared", true, false, false, true },
        { 301, "Wrong number of bound parameters provided for query", true, false, false, true },
        { 302, "DB Driver failed to prepare the query for execution", true, false, false, true },
        { 400, "Deadlock", true, false, true, false },
        { 410, "Constraint failed", true, false, false, true },
        { 499, "Failure (uncategorized)", true, false, false, true },
        { 500, "Resource in use, invalid action", true, false, false, true },
        { 600, "Invalid use", true, false, false, true },
        { 601, "Invalid Data Type Conversion", true, false, false, true },
        { 700, "Success - User Notification", false, false, false, false },
        { 701, "Retry - User Notification", true, false, true, false },
        { 702, "Failure - User Notification", true, false, false, true },
        { 703, "Bypass - User Notification", false, false, false, false },
        { 999, "UNSET. INTERNAL ONLY.", true, false, false, true },
        { 1234, "UNKNOWN", true, false, false, true },
        { 107, "UNKNOWN", true, false, false, true },
    };
    // The last two rows are codes without a text of their own. They read as "UNKNOWN" and count as
    // fatal errors; 107 does so although it directly follows the disconnect codes 100 to 106, so
    // being near that range is not enough to be a disconnect.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_STREQ(M_sql_error_string(r.code), r.text);
        EXPECT_EQ(M_sql_error_is_error(r.code), r.error);
        EXPECT_EQ(M_sql_error_is_disconnect(r.code), r.disconnect);
        EXPECT_EQ(M_sql_error_is_rollback(r.code), r.rollback);
        EXPECT_EQ(M_sql_error_is_fatal(r.code), r.fatal);
    }
}

namespace {

// The columns are name, type, whether the parameter is required, and the shortest and longest
// length. The checker gets no count, so the entry with the NULL name must stay last. With 0 and 0
// as lengths, as for flag, a value such as "Yes" is still accepted.
const M_sql_connstr_params_t params[] = {
    { "path", M_SQL_CONNSTR_TYPE_ANY, true, 1, 10 },
    { "flag", M_SQL_CONNSTR_TYPE_BOOL, false, 0, 0 },
    { "num", M_SQL_CONNSTR_TYPE_NUM, false, 1, 5 },
    { "alpha", M_SQL_CONNSTR_TYPE_ALPHA, false, 1, 5 },
    { "alnum", M_SQL_CONNSTR_TYPE_ALPHANUM, false, 1, 5 },
    { NULL, 0, false, 0, 0 },
};

} // namespace

TEST(SqlCodes, ConnectionStringCheck)
{
    struct Row {
        const char *conn;
        bool        ok;
        const char *err;
    };
    // Each failing row breaks one rule only, so its message is certain. "01234567890" has 11
    // characters against a maximum of 10, whereas "abc-1" has exactly the 5 allowed and fails
    // because of its hyphen.
    const Row rows[] = {
        { "PATH=x", true, "" },
        { "path=x;flag=Yes;num=12;alpha=ab;alnum=a1", true, "" },
        { "path=x;flag=maybe", false, "param flag not boolean" },
        { "path=x;num=1a", false, "param num not numeric" },
        { "path=x;alpha=a1", false, "param alpha not alpha-only" },
        { "path=x;alnum=abc-1", false, "param alnum not alpha-numeric" },
        { "path=01234567890", false, "param path not between 1 and 10 in length" },
        { "path=x;other=1", false, "unrecognized param other" },
        { "flag=on", false, "missing param path" },
        { "path='a;b';flag=off", true, "" },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.conn);
        // Splits at semicolons and equals signs and takes the single quote both as quote and as
        // escape character. Keys are compared without regard to case, which is why "PATH=x"
        // satisfies the required parameter path.
        M_hash_dict_t *d = M_hash_dict_deserialize(r.conn, strlen(r.conn), ';', '=', '\'', '\'', M_HASH_DICT_CASECMP);
        ASSERT_NE(d, nullptr);
        // Reset for each row, because a row that passes expects the text to be still empty after
        // the call.
        char err[128] = "";
        EXPECT_EQ(M_sql_driver_validate_connstr(d, params, err, sizeof(err)), r.ok);
        EXPECT_STREQ(err, r.err);
        M_hash_dict_destroy(d);
    }
    // Quotes and doubled quotes inside a value.
    const char    *cs = "a=1;b='x;y';c='it''s'";
    M_hash_dict_t *d  = M_hash_dict_deserialize(cs, strlen(cs), ';', '=', '\'', '\'', M_HASH_DICT_CASECMP);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(M_hash_dict_get_direct(d, "a"), "1");
    // The key was written as b and is asked for as B. The semicolon inside the quotes belongs to
    // the value and does not start a new parameter.
    EXPECT_STREQ(M_hash_dict_get_direct(d, "B"), "x;y");
    EXPECT_STREQ(M_hash_dict_get_direct(d, "c"), "it's");
    M_hash_dict_destroy(d);
}

// The rewriter squeezes white space outside quotes: a run becomes one space, and spaces next to
// commas, brackets and operators go, so "a = ( ? ) " ends up as "a=(?)". It can also repeat the
// VALUES group for several rows and number the placeholders.
TEST(SqlCodes, QueryRewrite)
{
    struct Row {
        const char *query;
        // Bits that may be combined, as the rows show: 1 ends the query with a semicolon, 2
        // numbers placeholders as $1, 4 numbers them as :1, 8 repeats the VALUES group for each
        // row, and 16 appends ON CONFLICT DO NOTHING, ahead of the semicolon from 1.
        uint32_t    flags;
        // The number of parameters is that of a single row. Numbering runs on across rows: with 2
        // parameters and 3 rows, the last placeholder is 2 * 2 + 2 = 6, hence $5,$6 in the third
        // group.
        size_t      params, rows;
        const char *out; // NULL: fails with err
        const char *err;
    };
    // A VALUES group is required only when there is more than one row to write: the same UPDATE
    // passes with 1 row and fails with 2. In the row with 'x) ?', the bracket inside the literal
    // must not end the group and its question mark must not take a number. A quote that is never
    // closed is copied up to the end of the query.
    const Row rows[] = {
        { "SELECT  a ,  b FROM t WHERE a = ( ? ) ", 0, 1, 1, "SELECT a,b FROM t WHERE a=(?)", "" },
        { "INSERT INTO t (a, b) VALUES (?, ?)", 8, 2, 3, "INSERT INTO t(a,b)VALUES(?,?),(?,?),(?,?)", "" },
        { "INSERT INTO t (a, b) VALUES (?, ?)", 8 | 2, 2, 3, "INSERT INTO t(a,b)VALUES($1,$2),($3,$4),($5,$6)", "" },
        { "INSERT INTO t (a) values (lower(?))", 8 | 4, 1, 2, "INSERT INTO t(a)values(lower(:1)),(lower(:2))", "" },
        { "UPDATE t SET a = ?", 8, 1, 1, "UPDATE t SET a=?", "" },
        { "UPDATE t SET a = ?", 8, 1, 2, NULL, "no VALUES() string found in statement" },
        { "INSERT INTO t VALUES (?", 8, 1, 2, NULL, "no end to VALUES() found in statement" },
        { "insert into t values (?)", 16 | 1, 1, 1, "insert into t values(?) ON CONFLICT DO NOTHING;", "" },
        { "   \t ", 0, 0, 1, NULL, "empty query" },
        { "SELECT\n\n1", 1, 0, 1, "SELECT 1;", "" },
        // Quoted text and quoted names are copied as they are.
        { "CREATE TABLE t (a TEXT DEFAULT 'x - y' , b TEXT DEFAULT 'two  spaces')", 0, 0, 1,
          "CREATE TABLE t(a TEXT DEFAULT 'x - y',b TEXT DEFAULT 'two  spaces')", "" },
        { "CREATE TABLE t (a TEXT DEFAULT 'a, b', b TEXT DEFAULT '(none) left', c TEXT DEFAULT 'it''s  ( x )')", 0, 0,
          1, "CREATE TABLE t(a TEXT DEFAULT 'a, b',b TEXT DEFAULT '(none) left',c TEXT DEFAULT 'it''s  ( x )')", "" },
        { "SELECT \"my  col\" , 'a\t\nb' FROM t", 0, 0, 1, "SELECT \"my  col\",'a\t\nb' FROM t", "" },
        { "INSERT INTO t (a, b) VALUES ('x) ?', ?)", 8 | 2, 1, 2, "INSERT INTO t(a,b)VALUES('x) ?',$1),('x) ?',$2)", "" },
        { "SELECT 'open  end", 0, 0, 1, "SELECT 'open  end", "" },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.query);
        char  err[128] = "";
        char *out      = M_sql_driver_queryformat(r.query, r.flags, r.params, r.rows, err, sizeof(err));
        if (r.out == NULL) {
            EXPECT_EQ(out, nullptr);
            EXPECT_STREQ(err, r.err);
        } else {
            ASSERT_NE(out, nullptr) << err;
            EXPECT_STREQ(out, r.out);
        }
        // Reached by both branches, so for a row that is meant to fail this gets the null pointer
        // checked above.
        M_free(out);
    }
}

TEST(SqlCodes, HostLists)
{
    struct Row {
        const char *list;
        // Zero marks a row that must fail with err; hosts is then not looked at.
        size_t      count;
        const char *hosts; // "h:p,h:p"
        const char *err;
    };
    // Entry numbers in the messages count empty entries too, although those are skipped without an
    // error: in "db.example.com,,  : " the faulty entry is number 3. The port is checked before
    // the name, so " : " fails on its port, while ":7" gets past that and fails on the empty name.
    // "::1" has more than one colon and is taken as a whole address with the default port 3306.
    const Row rows[] = {
        { "10.0.0.1:5432, 10.0.0.2 ,10.0.0.3", 3, "10.0.0.1:5432,10.0.0.2:3306,10.0.0.3:3306", "" },
        { "db.example.com,,  : ", 0, "", "Invalid port configuration for host 3" },
        { "db.example.com,,  :7 ", 0, "", "Host name validation failed for entry 3 ''" },
        { "db.example.com, ::1", 2, "db.example.com:3306,::1:3306", "" },
        { "10.0.0.1:0", 0, "", "Invalid port configuration for host 1" },
        { "10.0.0.1:70000", 0, "", "Invalid port configuration for host 1" },
        { "a.b:12x", 0, "", "Invalid port configuration for host 1" },
        { "ok.host,bad_host!", 0, "", "Host name validation failed for entry 2 'bad_host!'" },
        { "host:  99", 1, "host:99", "" },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.list);
        char              err[128] = "";
        // Starts at a wrong value, so the check for 0 after a failure proves that the parser
        // itself sets the count.
        size_t            n        = 99;
        M_sql_hostport_t *hp       = M_sql_driver_parse_hostport(r.list, 3306, &n, err, sizeof(err));
        if (r.count == 0) {
            EXPECT_EQ(hp, nullptr);
            EXPECT_EQ(n, 0u);
            EXPECT_STREQ(err, r.err);
            continue;
        }
        ASSERT_NE(hp, nullptr) << err;
        ASSERT_EQ(n, r.count);
        std::string got;
        for (size_t i = 0; i < n; i++) {
            if (i)
                got += ",";
            got += std::string(hp[i].host) + ":" + std::to_string(hp[i].port);
        }
        EXPECT_EQ(got, r.hosts);
        M_free(hp);
    }
}

TEST(SqlCodes, IsolationLocksAndBitops)
{
    EXPECT_STREQ(M_sql_driver_isolation2str(M_SQL_ISOLATION_REPEATABLEREAD), "REPEATABLE READ");
    EXPECT_EQ(M_sql_driver_isolation2str(M_SQL_ISOLATION_UNKNOWN), nullptr);
    // Names are matched without regard to case, and a name that is not known gives UNKNOWN. The
    // other direction has no text for UNKNOWN and returns a null pointer.
    EXPECT_EQ(M_sql_driver_str2isolation("serializable"), M_SQL_ISOLATION_SERIALIZABLE);
    EXPECT_EQ(M_sql_driver_str2isolation("Read Committed"), M_SQL_ISOLATION_READCOMMITTED);
    EXPECT_EQ(M_sql_driver_str2isolation("DIRTY"), M_SQL_ISOLATION_UNKNOWN);

    struct Lock {
        M_sql_driver_updlock_caps_t caps;
        M_sql_query_updlock_type_t  type;
        const char                 *table;
        bool                        nowait;
        const char                 *out;
    };
    // The type says at which place in the query the caller is. A driver that locks with FOR UPDATE
    // adds nothing after a table name, and the MSSQL form adds its hints just there, so query code
    // can call at both places for every driver.
    const Lock locks[] = {
        { M_SQL_DRIVER_UPDLOCK_CAP_FORUPDATE, M_SQL_QUERY_UPDLOCK_QUERYEND, NULL, true, " FOR UPDATE NOWAIT" },
        { M_SQL_DRIVER_UPDLOCK_CAP_FORUPDATE, M_SQL_QUERY_UPDLOCK_TABLE, NULL, true, "" },
        { M_SQL_DRIVER_UPDLOCK_CAP_MSSQL, M_SQL_QUERY_UPDLOCK_TABLE, NULL, true, " WITH (ROWLOCK, XLOCK, HOLDLOCK, NOWAIT)" },
        { M_SQL_DRIVER_UPDLOCK_CAP_MSSQL, M_SQL_QUERY_UPDLOCK_TABLE, NULL, false, " WITH (ROWLOCK, XLOCK, HOLDLOCK)" },
        { M_SQL_DRIVER_UPDLOCK_CAP_FORUPDATEOF, M_SQL_QUERY_UPDLOCK_QUERYEND, "t", false, " FOR UPDATE OF t" },
        { M_SQL_DRIVER_UPDLOCK_CAP_NONE, M_SQL_QUERY_UPDLOCK_QUERYEND, "t", false, "" },
    };
    for (const Lock &l : locks) {
        M_buf_t *b = M_buf_create();
        M_buf_add_str(b, "");
        M_sql_driver_append_updlock(l.caps, b, l.type, l.table, l.nowait);
        // Finishing turns the buffer into a string and ends the buffer, so only the string is
        // freed. The buffer of the refused calls at the end of this test is cancelled instead.
        char *s = M_buf_finish_str(b, NULL);
        // Some rows expect nothing to be appended, so a null result is read as an empty string.
        EXPECT_STREQ(s ? s : "", l.out);
        M_free(s);
    }

    struct Bit {
        M_sql_driver_bitop_caps_t caps;
        M_sql_driver_bitop_t      op;
        const char               *out;
    };
    const Bit bits[] = {
        { M_SQL_DRIVER_BITOP_CAP_OP, M_SQL_BITOP_AND, "(flags & ?)" },
        { M_SQL_DRIVER_BITOP_CAP_OP, M_SQL_BITOP_OR, "(flags | ?)" },
        { M_SQL_DRIVER_BITOP_CAP_FUNC, M_SQL_BITOP_AND, " BITAND(flags, ?)" },
        { M_SQL_DRIVER_BITOP_CAP_OP_CAST_BIGINT, M_SQL_BITOP_AND, "(flags & CAST(? AS BIGINT) )" },
    };
    for (const Bit &b : bits) {
        M_buf_t *buf = M_buf_create();
        // Both operands are pasted in as text, so "?" stays a placeholder in the result, and in
        // the last row it is the placeholder that gets the cast.
        EXPECT_TRUE(M_sql_driver_append_bitop(b.caps, buf, b.op, "flags", "?"));
        char *s = M_buf_finish_str(buf, NULL);
        EXPECT_STREQ(s, b.out);
        M_free(s);
    }
    M_buf_t *buf = M_buf_create();
    EXPECT_FALSE(M_sql_driver_append_bitop(M_SQL_DRIVER_BITOP_CAP_OP, buf, M_SQL_BITOP_AND, "", "?"));
    // The number 9 stands for a capability the function does not know. It must answer false, as it
    // does for the empty operand above, instead of guessing a syntax.
    EXPECT_FALSE(M_sql_driver_append_bitop(static_cast<M_sql_driver_bitop_caps_t>(9), buf, M_SQL_BITOP_AND, "a", "?"));
    M_buf_cancel(buf);
}

TEST(SqlCodes, PrepareChecks)
{
    struct Row {
        const char      *query;
        M_sql_error_code code;
        const char      *err;
    };
    // Positions in the messages count from 0: in "SELECT 1; SELECT 2" the semicolon is at index 8.
    // A semicolon at the very end is accepted, and only text after it makes a second request.
    // Quotes are allowed in CREATE TABLE, in either letter case, because a default value cannot be
    // bound.
    const Row rows[] = {
        { "SELECT 1 FROM x WHERE a = 'b'", 201, "pos 26: quote found" },
        { "CREATE TABLE t (a TEXT DEFAULT 'x')", 0, "" },
        { "create table t (a TEXT DEFAULT 'x')", 0, "" },
        { "SELECT 1;", 0, "" },
        { "SELECT 1; SELECT 2", 202, "pos 8: statement terminator found" },
        { "SELECT \x01", 200, "pos 7: non-printable character" },
        { "  SELECT ?,\t?  ", 0, "" },
        { "   ", 200, "Blank query" },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.query);
        M_sql_stmt_t *stmt = M_sql_stmt_create();
        EXPECT_EQ(M_sql_stmt_prepare(stmt, r.query), r.code);
        // The result is also kept in the statement, so code that did not see the return value can
        // still ask for code and text.
        EXPECT_EQ(M_sql_stmt_get_error(stmt), r.code);
        EXPECT_STREQ(M_sql_stmt_get_error_string(stmt), r.err);
        M_sql_stmt_destroy(stmt);
    }
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    // An empty string counts as invalid use, 600, unlike the string of blanks in the table above,
    // which gives 200. A missing statement gives 600 as well.
    EXPECT_EQ(M_sql_stmt_prepare(stmt, ""), 600u);
    EXPECT_EQ(M_sql_stmt_prepare(NULL, "SELECT 1"), 600u);
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "SELECT 'x'");
    EXPECT_EQ(M_sql_stmt_prepare_buf(stmt, b), 201u);
    M_sql_stmt_destroy(stmt);
}
