// Reports over real SQLite results: text quoting, partial output, number
// callbacks, hidden columns, filters, failures, and JSON and CSV output that
// read back to the same rows.
#include "tests/quarnix/sql/sql_fixture.hpp"

#include <quarnix/formats/m_csv.h>
#include <quarnix/formats/m_json.h>

#include <string>
#include <vector>

namespace {

// Fixture for the report tests: each test fills a table in a fresh database, executes a SELECT
// through query and passes the statement to run, which checks the return code and gives back the
// text. Statements and reports belong to the test, which destroys them before TearDown destroys
// the pool.
struct SqlReport : ::testing::Test {
    SqlTempDir        tmp;
    M_sql_connpool_t *pool = nullptr;

    void SetUp() override
    {
        std::string err;
        pool = sql_open_pool("path=" + tmp.path("r.db"), 2, 0, &err);
        ASSERT_NE(pool, nullptr) << err;
    }
    void TearDown() override { EXPECT_EQ(M_sql_connpool_destroy(pool), 0u); }

    // Executed statement, rows fetched in batches of `batch` (0: all at once).
    M_sql_stmt_t *query(const char *q, size_t batch = 0)
    {
        M_sql_stmt_t *s = M_sql_stmt_create();
        EXPECT_EQ(M_sql_stmt_prepare(s, q), 0u);
        M_sql_stmt_set_max_fetch_rows(s, batch);
        // Code 1 is a success as well: rows are still waiting to be fetched. The check is an
        // EXPECT because ASSERT macros need a void function, so the statement is returned even
        // after a failure and the caller destroys it.
        M_sql_error_code rc = M_sql_stmt_execute(pool, s);
        EXPECT_TRUE(rc == 0 || rc == 1) << M_sql_stmt_get_error_string(s);
        return s;
    }

    // Creates table t and stores vals in order, with the index from 0 as id, so ORDER BY id
    // restores the order. A nullptr entry becomes SQL NULL, while "" stays an empty text.
    void insert_texts(const std::vector<const char *> &vals)
    {
        ASSERT_EQ(sql_exec(pool, "CREATE TABLE t (id INTEGER, v TEXT)"), 0u);
        M_sql_stmt_t *s = M_sql_stmt_create();
        M_sql_stmt_prepare(s, "INSERT INTO t (id, v) VALUES (?, ?)");
        for (size_t i = 0; i < vals.size(); i++) {
            // Starts a row before its values are bound, the first row included. The binds then
            // follow the order of the placeholders, and one execute inserts all rows.
            M_sql_stmt_bind_new_row(s);
            M_sql_stmt_bind_int64(s, static_cast<int64_t>(i));
            M_sql_stmt_bind_text_const(s, vals[i], 0);
        }
        ASSERT_EQ(M_sql_stmt_execute(pool, s), 0u);
        M_sql_stmt_destroy(s);
    }

    // Inserts rows of cells: integers, texts or NULL (nullptr text), bound.
    struct Cell {
        bool        is_int;
        int64_t     i;
        const char *t;
        Cell(int64_t v) : is_int(true), i(v), t(nullptr) {}
        // Keeps Cell(0) unambiguous: a literal 0 converts equally well to int64_t and to a null
        // const char pointer, so int_null would not compile without this exact match.
        Cell(int v) : is_int(true), i(v), t(nullptr) {}
        Cell(const char *v) : is_int(false), i(0), t(v) {}
        // Marks an integer-typed NULL. It has to be tested before is_int, which is true here as
        // well because int_null starts from Cell(0).
        bool null_int = false;
        static Cell int_null()
        {
            Cell c(0);
            c.null_int = true;
            return c;
        }
    };
    // Runs q once for all rows. Each row needs as many cells as q has placeholders, in the same
    // order.
    void insert(const char *q, const std::vector<std::vector<Cell>> &rows)
    {
        M_sql_stmt_t *s = M_sql_stmt_create();
        ASSERT_EQ(M_sql_stmt_prepare(s, q), 0u);
        for (const auto &row : rows) {
            M_sql_stmt_bind_new_row(s);
            for (const Cell &c : row) {
                if (c.null_int)
                    M_sql_stmt_bind_int64_null(s);
                else if (c.is_int)
                    M_sql_stmt_bind_int64(s, c.i);
                else
                    M_sql_stmt_bind_text_const(s, c.t, 0);
            }
        }
        ASSERT_EQ(M_sql_stmt_execute(pool, s), 0u) << M_sql_stmt_get_error_string(s);
        M_sql_stmt_destroy(s);
    }

    // Processes s in one go and expects code want. A null output becomes "", so a failed report
    // can be compared with an empty string. The report text is copied by its length and then freed
    // here; err_out receives the message buffer.
    std::string run(M_sql_report_t *r, M_sql_stmt_t *s, M_sql_error_code want = 0, std::string *err_out = nullptr)
    {
        char             *out = nullptr;
        size_t            len = 0;
        char              err[256];
        M_sql_error_code  rc  = M_sql_report_process(r, s, nullptr, &out, &len, err, sizeof(err));
        EXPECT_EQ(rc, want) << err;
        if (err_out)
            *err_out = err;
        std::string text = out ? std::string(out, len) : std::string();
        M_free(out);
        return text;
    }
};

} // namespace

TEST_F(SqlReport, TextQuoting)
{
    // One value for each quoting case: plain, separator, quote, leading space, empty, NULL and
    // line break.
    insert_texts({ "1", "x,y", "say \"hi\"", " lead", "", nullptr, "a\r\nb", "plain" });
    struct Row {
        uint32_t    flags;
        std::string want;
    };
    // Both rows use the same data. A comma, quote, leading space or line break forces quotes, and
    // an inner quote is doubled: say "hi" becomes "say ""hi""". The empty text is written as ""
    // and NULL as nothing, so the two stay apart. With ALWAYS_ENCAP, 1 and plain gain quotes too,
    // but NULL still stays bare.
    const Row rows[] = {
        { 0, "a\r\n1\r\n\"x,y\"\r\n\"say \"\"hi\"\"\"\r\n\" lead\"\r\n\"\"\r\n\r\n\"a\r\nb\"\r\nplain\r\n" },
        { M_SQL_REPORT_FLAG_ALWAYS_ENCAP | M_SQL_REPORT_FLAG_OMIT_HEADERS,
          "\"1\"\r\n\"x,y\"\r\n\"say \"\"hi\"\"\"\r\n\" lead\"\r\n\"\"\r\n\r\n\"a\r\nb\"\r\n\"plain\"\r\n" },
    };
    for (const Row &r : rows) {
        M_sql_stmt_t   *s   = query("SELECT v FROM t ORDER BY id");
        M_sql_report_t *rep = M_sql_report_create(r.flags);
        // The SQL column is chosen by its name v, with -1 in place of an index; "a" is just the
        // header text.
        ASSERT_TRUE(M_sql_report_add_column(rep, "a", M_sql_report_cell_cb_passthru, "v", -1));
        EXPECT_EQ(run(rep, s), r.want);
        M_sql_report_destroy(rep);
        M_sql_stmt_destroy(s);
    }
    // Other delimiters; an escape byte distinct from the quote.
    M_sql_stmt_t   *s   = query("SELECT id, v FROM t WHERE id IN (1, 2) ORDER BY id");
    M_sql_report_t *rep = M_sql_report_create(M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED);
    const unsigned char nine[] = "123456789";
    // A nine-byte field delimiter is refused. The same report then accepts valid delimiters.
    EXPECT_FALSE(M_sql_report_set_delims(rep, nine, 9, NULL, 0, NULL, 0, NULL, 0));
    EXPECT_TRUE(M_sql_report_set_delims(rep, reinterpret_cast<const unsigned char *>("|"), 1,
                                        reinterpret_cast<const unsigned char *>("\n"), 1,
                                        reinterpret_cast<const unsigned char *>("'"), 1,
                                        reinterpret_cast<const unsigned char *>("\\"), 1));
    // With these delimiters the comma and the double quote are ordinary characters, so both values
    // come out unquoted. Unlisted columns use their SQL names as headers.
    EXPECT_EQ(run(rep, s), "id|v\n1|x,y\n2|say \"hi\"\n");
    M_sql_report_destroy(rep);
    M_sql_stmt_destroy(s);
}

TEST_F(SqlReport, PartialOutputAcrossBatches)
{
    insert_texts({ "a", "b", "c", "d", "e" });
    // Output goes in steps of two rows whatever the fetch size. With batches of 3, the second step
    // joins row c from the first fetch with row d from the next.
    for (size_t batch : { 0, 2, 3 }) {
        M_sql_stmt_t   *s   = query("SELECT v FROM t ORDER BY id", batch);
        M_sql_report_t *rep = M_sql_report_create(M_SQL_REPORT_FLAG_OMIT_HEADERS | M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED);
        // Starts as null and is passed to every call, so that each one continues where the last
        // stopped.
        M_sql_report_state_t *st = nullptr;
        std::vector<std::pair<M_sql_error_code, std::string>> got;
        // Five rows at two per call need three calls; the limit of five ends the loop even if the
        // report keeps returning 1.
        for (int call = 0; call < 5; call++) {
            // A new buffer per call keeps the pieces apart, so got shows exactly which rows each
            // call wrote. M_buf_finish_str uses the buffer up.
            M_buf_t *b = M_buf_create();
            char     err[128];
            M_sql_error_code rc = M_sql_report_process_partial(rep, s, 2, nullptr, b, &st, err, sizeof(err));
            char *t = M_buf_finish_str(b, NULL);
            got.emplace_back(rc, t ? t : "");
            M_free(t);
            if (rc != 1)
                break;
        }
        std::vector<std::pair<M_sql_error_code, std::string>> want = {
            { 1, "a\r\nb\r\n" }, { 1, "c\r\nd\r\n" }, { 0, "e\r\n" } };
        EXPECT_EQ(got, want) << "batch " << batch;
        // The final call clears the state pointer, so nothing is left to cancel.
        EXPECT_EQ(st, nullptr);
        M_sql_report_destroy(rep);
        M_sql_stmt_destroy(s);
    }
    // A caller that stops early frees its state.
    M_sql_stmt_t         *s   = query("SELECT v FROM t ORDER BY id");
    M_sql_report_t       *rep = M_sql_report_create(M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED);
    M_sql_report_state_t *st  = nullptr;
    M_buf_t              *b   = M_buf_create();
    // One of five rows is written, so the result is 1 and the state is still held. It is cancelled
    // before the report and statement are destroyed.
    EXPECT_EQ(M_sql_report_process_partial(rep, s, 1, nullptr, b, &st, NULL, 0), 1u);
    M_sql_report_state_cancel(st);
    M_buf_cancel(b);
    M_sql_report_destroy(rep);
    M_sql_stmt_destroy(s);
}

TEST_F(SqlReport, NumberCallbacksAndConversionFailure)
{
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE m (id INTEGER, amount INTEGER, ok TEXT)"), 0u);
    // The amounts are integers with implied decimals. The rows cover trailing zeros, a negative
    // value, both kinds of NULL and several spellings of yes and no.
    insert("INSERT INTO m VALUES (?, ?, ?)", { { 1, 100000, "yes" }, { 2, 123456, "N" }, { 3, 150000, nullptr },
                                               { 4, -1234, "1" }, { 5, Cell::int_null(), "off" } });
    M_sql_stmt_t   *s   = query("SELECT amount, ok FROM m ORDER BY id");
    M_sql_report_t *rep = M_sql_report_create(M_SQL_REPORT_FLAG_NONE);
    // Five decimals: 123456 prints as 1.23456 and -1234 as -0.01234, with sign and leading zero
    // kept.
    M_sql_report_add_column(rep, "d5", M_sql_report_cell_cb_int5dec, "amount", -1);
    // Drops trailing zeros but keeps at least two decimals: 150000 gives 1.50, 100000 gives 1.00,
    // and 123456 keeps all five.
    M_sql_report_add_column(rep, "d5m2", M_sql_report_cell_cb_int5min2dec, "amount", -1);
    // Picks the SQL column by index 0 instead of by name. The same 123456 now reads 1234.56.
    M_sql_report_add_column(rep, "d2", M_sql_report_cell_cb_int2dec, NULL, 0);
    M_sql_report_add_column(rep, "ok", M_sql_report_cell_cb_boolyesno, "ok", -1);
    // NULL cells stay empty in every callback: the third row has no ok value, and the last has
    // three empty amounts before its no.
    EXPECT_EQ(run(rep, s), "d5,d5m2,d2,ok\r\n"
                           "1.00000,1.00,1000.00,yes\r\n"
                           "1.23456,1.23456,1234.56,no\r\n"
                           "1.50000,1.50,1500.00,\r\n"
                           "-0.01234,-0.01234,-12.34,yes\r\n"
                           ",,,no\r\n");
    M_sql_stmt_destroy(s);
    M_sql_report_destroy(rep);

    // A value that is not an integer fails the report instead of printing 0.00.
    ASSERT_EQ(sql_exec(pool, "DELETE FROM m"), 0u);
    // SQLite keeps text it can't convert even in an INTEGER column, so "abc" reaches the number
    // callbacks as it is. The table was emptied first, which makes this row 0 of the report.
    insert("INSERT INTO m VALUES (?, ?, ?)", { { 6, "abc", "maybe" } });
    struct Row {
        M_sql_report_cell_cb_t cb;
        const char            *col;
        const char            *err;
    };
    // The message gives the row index, the report column index in brackets and the header c. The
    // last entry has neither name nor index, so its callback has no SQL cell to read.
    const Row rows[] = {
        { M_sql_report_cell_cb_int2dec, "amount", "row 0, col (0) c callback failed" },
        { M_sql_report_cell_cb_int5dec, "amount", "row 0, col (0) c callback failed" },
        { M_sql_report_cell_cb_boolyesno, "ok", "row 0, col (0) c callback failed" },
        { M_sql_report_cell_cb_int5min2dec, NULL, "row 0, col (0) c callback failed" }, // column -1
    };
    for (const Row &r : rows) {
        s   = query("SELECT amount, ok FROM m");
        rep = M_sql_report_create(M_SQL_REPORT_FLAG_NONE);
        M_sql_report_add_column(rep, "c", r.cb, r.col, -1);
        std::string err;
        // The failure leaves no text at all, not even the header.
        EXPECT_EQ(run(rep, s, 600, &err), "");
        EXPECT_EQ(err, r.err);
        M_sql_stmt_destroy(s);
        M_sql_report_destroy(rep);
    }
}

TEST_F(SqlReport, HiddenColumnsAndLayoutOnReuse)
{
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE h (id INTEGER, amount INTEGER, note TEXT, secret TEXT)"), 0u);
    insert("INSERT INTO h VALUES (?, ?, ?, ?)", { { 1, 250, "n", "s" } });
    M_sql_report_t *rep = M_sql_report_create(M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED);
    // Names match without regard to case, so AMOUNT finds amount. The added column takes its place
    // in the first run, between id and note, and 250 prints as 2.50.
    M_sql_report_add_column(rep, "amt", M_sql_report_cell_cb_int2dec, "AMOUNT", -1);
    EXPECT_TRUE(M_sql_report_hide_column(rep, "secret", -1));
    // A column is given by name or by index: both together are refused, and so is neither.
    EXPECT_FALSE(M_sql_report_hide_column(rep, "secret", 3));
    EXPECT_FALSE(M_sql_report_hide_column(rep, NULL, -1));
    M_sql_stmt_t *s = query("SELECT id, amount, note, secret FROM h");
    EXPECT_EQ(run(rep, s), "id,amt,note\r\n1,2.50,n\r\n");
    M_sql_stmt_destroy(s);
    // The replaced SQL column is now hidden: on reuse the added column goes last.
    s = query("SELECT id, amount, note, secret FROM h");
    EXPECT_EQ(run(rep, s), "id,note,amt\r\n1,n,2.50\r\n");
    M_sql_stmt_destroy(s);
    M_sql_report_destroy(rep);
    // Hiding needs the pass-through flag; unknown SQL columns are refused.
    rep = M_sql_report_create(0);
    EXPECT_FALSE(M_sql_report_hide_column(rep, "id", -1));
    EXPECT_FALSE(M_sql_report_add_column(rep, "x", M_sql_report_cell_cb_passthru, "id", 0));
    // The unknown name is reported only when the report runs against a statement. The message then
    // shows the name and the index, nope:-1.
    M_sql_report_add_column(rep, "x", M_sql_report_cell_cb_passthru, "nope", -1);
    s = query("SELECT id FROM h");
    std::string err;
    run(rep, s, 600, &err);
    EXPECT_EQ(err, "column x references an unknown sql column nope:-1");
    M_sql_stmt_destroy(s);
    M_sql_report_destroy(rep);
}

TEST_F(SqlReport, RowFilters)
{
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE f (name TEXT, kind TEXT)"), 0u);
    // The names differ in case and in where abc stands, and one kind is NULL to exercise the empty
    // rule.
    insert("INSERT INTO f VALUES (?, ?)", { { "xAbCx", "sale" }, { "none", "sale" }, { "abc", "void" }, { "ABC", nullptr } });
    struct Row {
        M_sql_report_filter_type_t type;
        // Column, rule, whether case is ignored, and the text to compare with.
        std::vector<std::tuple<const char *, M_sql_report_filter_rule_t, bool, const char *>> rules;
        std::string want;
    };
    // A row is printed when it passes the filter. ALL needs every rule: three names contain abc in
    // some case, but only xAbCx also has kind sale. ANY needs one: none begins with "no", and ABC
    // has an empty kind. In the last entry "LE" without case rejects sale, while void and NULL
    // pass.
    const Row rows[] = {
        { M_SQL_REPORT_FILTER_TYPE_ALL, { { "name", M_SQL_REPORT_FILTER_RULE_CONTAINS, true, "abc" } },
          "xAbCx,sale\r\nabc,void\r\nABC,\r\n" },
        { M_SQL_REPORT_FILTER_TYPE_ALL, { { "name", M_SQL_REPORT_FILTER_RULE_CONTAINS, false, "abc" } }, "abc,void\r\n" },
        { M_SQL_REPORT_FILTER_TYPE_ALL,
          { { "name", M_SQL_REPORT_FILTER_RULE_CONTAINS, true, "abc" }, { "kind", M_SQL_REPORT_FILTER_RULE_MATCH, false, "sale" } },
          "xAbCx,sale\r\n" },
        { M_SQL_REPORT_FILTER_TYPE_ANY,
          { { "name", M_SQL_REPORT_FILTER_RULE_BEGINS_WITH, false, "no" }, { "kind", M_SQL_REPORT_FILTER_RULE_EMPTY, false, NULL } },
          "none,sale\r\nABC,\r\n" },
        { M_SQL_REPORT_FILTER_TYPE_ANY, { { "kind", M_SQL_REPORT_FILTER_RULE_NOT_ENDS_WITH, true, "LE" } },
          "abc,void\r\nABC,\r\n" },
    };
    for (const Row &r : rows) {
        M_sql_report_t        *rep = M_sql_report_create(M_SQL_REPORT_FLAG_OMIT_HEADERS | M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED);
        M_sql_report_filter_t *flt = M_sql_report_filter_create(r.type);
        // The refusal leaves the filter with the caller, so rules can still be added to it.
        EXPECT_FALSE(M_sql_report_add_filter(rep, flt)); // no rule yet
        for (const auto &rule : r.rules)
            ASSERT_TRUE(M_sql_report_filter_add_rule(flt, std::get<0>(rule), std::get<1>(rule), std::get<2>(rule),
                                                     std::get<3>(rule)));
        // Once accepted, the filter belongs to the report and goes with it; it is not destroyed
        // separately.
        ASSERT_TRUE(M_sql_report_add_filter(rep, flt));
        // The table has no id column, so rowid supplies the insertion order.
        M_sql_stmt_t *s = query("SELECT name, kind FROM f ORDER BY rowid");
        EXPECT_EQ(run(rep, s), r.want);
        M_sql_stmt_destroy(s);
        M_sql_report_destroy(rep);
    }
    M_sql_report_filter_t *flt = M_sql_report_filter_create(M_SQL_REPORT_FILTER_TYPE_ANY);
    // MATCH needs a text to compare with. EMPTY does without one, but still needs a column name.
    // This filter was never added to a report, so it is destroyed here.
    EXPECT_FALSE(M_sql_report_filter_add_rule(flt, "name", M_SQL_REPORT_FILTER_RULE_MATCH, false, NULL));
    EXPECT_FALSE(M_sql_report_filter_add_rule(flt, "", M_SQL_REPORT_FILTER_RULE_EMPTY, false, NULL));
    M_sql_report_filter_destroy(flt);
}

TEST_F(SqlReport, Failures)
{
    ASSERT_EQ(sql_exec(pool, "CREATE TABLE u (a INTEGER PRIMARY KEY)"), 0u);
    ASSERT_EQ(sql_exec(pool, "INSERT INTO u VALUES (1), (2), (3)"), 0u);
    // A failed statement.
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, "INSERT INTO u (a) VALUES (?)");
    // The value 1 already exists as primary key, so the insert fails with 410.
    M_sql_stmt_bind_int32(s, 1);
    EXPECT_EQ(M_sql_stmt_execute(pool, s), 410u);
    M_sql_report_t *rep = M_sql_report_create(M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED);
    std::string     err;
    // The report returns the statement's own error code but its own message. The same report
    // object serves all the failure cases below.
    run(rep, s, 410, &err);
    EXPECT_EQ(err, "cant generate report for failed request");
    M_sql_stmt_destroy(s);
    // Not a query.
    s = M_sql_stmt_create();
    // Matches no row yet succeeds, so the missing columns are the only reason for the failure.
    M_sql_stmt_prepare(s, "DELETE FROM u WHERE a = 99");
    EXPECT_EQ(M_sql_stmt_execute(pool, s), 0u);
    run(rep, s, 600, &err);
    EXPECT_EQ(err, "not a query, no columns");
    M_sql_stmt_destroy(s);
    // The fetch callback stops the report.
    auto stop = [](M_sql_stmt_t *, void *) { return false; };
    EXPECT_FALSE(M_sql_report_set_fetch_cb(rep, NULL));
    EXPECT_TRUE(M_sql_report_set_fetch_cb(rep, stop));
    // With one row per fetch, two of the three rows are still waiting when the report starts. It
    // has to fetch again and so reaches the callback.
    s = query("SELECT a FROM u ORDER BY a", 1);
    run(rep, s, 702, &err);
    EXPECT_EQ(err, "fetch callback failed");
    M_sql_stmt_destroy(s);
    // A JSON node that is not an array; a missing output.
    M_json_node_t *obj = M_json_node_create(M_JSON_TYPE_OBJECT);
    s                  = query("SELECT a FROM u");
    char e[128];
    // The node type is checked, and obj stays with the caller after the refusal.
    EXPECT_EQ(M_sql_report_process_json(rep, s, NULL, obj, e, sizeof(e)), 600u);
    EXPECT_STREQ(e, "json node must be an array");
    EXPECT_EQ(M_sql_report_process(rep, s, NULL, NULL, NULL, e, sizeof(e)), 600u);
    M_json_node_destroy(obj);
    M_sql_stmt_destroy(s);
    M_sql_report_destroy(rep);
}

TEST_F(SqlReport, JsonAndCsvReadBack)
{
    // Holds no NULL, so every entry can be compared as a string after both round trips. The
    // escaped bytes are a UTF-8 letter.
    std::vector<const char *> vals = { "plain", "x,y", "say \"hi\"", " lead ", "", "a\r\nb", "caf\xc3\xa9", "tab\there" };
    insert_texts(vals);
    // Added after the rows, so b is NULL everywhere until the update fills it for id 0.
    ASSERT_EQ(sql_exec(pool, "ALTER TABLE t ADD COLUMN b BLOB"), 0u);
    M_sql_stmt_t *up = M_sql_stmt_create();
    M_sql_stmt_prepare(up, "UPDATE t SET b = ? WHERE id = 0");
    const unsigned char blob[] = { 0x00, 0xFF, 0x10 };
    // Bound with its length because the first byte is zero.
    M_sql_stmt_bind_binary_const(up, blob, sizeof(blob));
    ASSERT_EQ(M_sql_stmt_execute(pool, up), 0u);
    M_sql_stmt_destroy(up);

    // JSON: one object per row; NULL cells are left out.
    M_sql_stmt_t   *s   = query("SELECT id, v, b FROM t ORDER BY id");
    M_sql_report_t *rep = M_sql_report_create(M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED);
    M_json_node_t  *arr = M_json_node_create(M_JSON_TYPE_ARRAY);
    char            err[128];
    ASSERT_EQ(M_sql_report_process_json(rep, s, NULL, arr, err, sizeof(err)), 0u) << err;
    char          *text = M_json_write(arr, 0, NULL);
    // Parsing the written text again checks the escaping as well as the nodes in arr.
    M_json_node_t *back = M_json_read(text, strlen(text), 0, NULL, NULL, NULL, NULL);
    ASSERT_NE(back, nullptr) << text;
    ASSERT_EQ(M_json_array_len(back), vals.size());
    for (size_t i = 0; i < vals.size(); i++) {
        M_json_node_t *o = M_json_array_at(back, i);
        EXPECT_STREQ(M_json_object_value_string(o, "id"), std::to_string(i).c_str());
        EXPECT_STREQ(M_json_object_value_string(o, "v"), vals[i]);
        // Only row 0 has a blob, so the key b must be missing from all other objects.
        EXPECT_EQ(M_json_object_value(o, "b") != nullptr, i == 0);
    }
    // Binary cells are written as Base64: the bytes 00 FF 10 split into the 6-bit values 0, 15, 60
    // and 16, which are A, P, 8 and Q.
    EXPECT_STREQ(M_json_object_value_string(M_json_array_at(back, 0), "b"), "AP8Q");
    M_free(text);
    M_json_node_destroy(back);
    M_json_node_destroy(arr);
    M_sql_stmt_destroy(s);

    // CSV: the CSV reader gives back every cell.
    s = query("SELECT id, v FROM t ORDER BY id", 3);
    char  *out = nullptr;
    size_t len = 0;
    // The report used for JSON now writes CSV. Eight rows in batches of 3 take several fetches but
    // end up in one text.
    ASSERT_EQ(M_sql_report_process(rep, s, NULL, &out, &len, err, sizeof(err)), 0u) << err;
    M_csv_t *csv = M_csv_parse(out, len, ',', '"', M_CSV_FLAG_NONE);
    ASSERT_NE(csv, nullptr);
    // The header line is not counted as a row, so the count equals the number of values.
    ASSERT_EQ(M_csv_get_numrows(csv), vals.size());
    EXPECT_STREQ(M_csv_get_header(csv, 1), "v");
    for (size_t i = 0; i < vals.size(); i++)
        EXPECT_STREQ(M_csv_get_cellbynum(csv, i, 1), vals[i]) << i;
    M_csv_destroy(csv);
    M_free(out);
    M_sql_stmt_destroy(s);
    M_sql_report_destroy(rep);

    // The driver's own use: PRAGMA answers without header.
    s   = query("PRAGMA integrity_check");
    rep = M_sql_report_create(M_SQL_REPORT_FLAG_OMIT_HEADERS | M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED);
    // An intact database answers with a single row, ok.
    EXPECT_EQ(run(rep, s), "ok\r\n");
    M_sql_report_destroy(rep);
    M_sql_stmt_destroy(s);
}
