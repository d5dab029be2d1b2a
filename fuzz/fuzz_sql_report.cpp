// Reports over random tables with random cell texts (quotes, delimiters,
// CR/LF): the CSV output reads back to exactly the stored cells.
#include <quarnix/sql.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_csv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// Each input is turned into a small table, stored in a SQLite database, written out as CSV by the
// report code and compared cell by cell with the strings that went in. The pool is opened on the
// first input and shared by the later ones in the same process, so table r is dropped and created
// again each time. setup has to run before exec or any other statement, and it registers teardown
// to run at normal exit.
#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

namespace {

M_sql_connpool_t *pool = nullptr;
std::string       dir;

void teardown()
{
    // The pool goes first, so that the database is closed before its directory is deleted.
    M_sql_connpool_destroy(pool);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

void setup()
{
    char tmpl[] = "/tmp/quarnix_fuzz_report_XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array.
    dir         = mkdtemp(tmpl);
    std::string conn = "path=" + dir + "/f.db;analyze=no";
    char        err[256];
    CHECK(M_sql_connpool_create(&pool, "sqlite", conn.c_str(), NULL, NULL, 1, 0, err, sizeof(err)) == 0);
    CHECK(M_sql_connpool_start(pool, err, sizeof(err)) == 0);
    atexit(teardown);
}

void exec(const char *q)
{
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, q);
    CHECK(M_sql_stmt_execute(pool, s) == 0);
    M_sql_stmt_destroy(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (pool == nullptr)
        setup();
    // Rows split at 0x1E, cells at 0x1F; NUL cannot be bound as text.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    // Opening a ninth row ends the loop, so there are 1 to 9 rows and a ninth one is left with
    // empty cells.
    for (size_t i = 0; i < size && rows.size() <= 8; i++) {
        char c = static_cast<char>(data[i]);
        if (c == '\x1e')
            rows.emplace_back(1);
        else if (c == '\x1f')
            rows.back().emplace_back();
        else
            rows.back().back() += (c == '\0') ? 'x' : c;
    }
    const size_t ncols = 3;
    exec("DROP TABLE IF EXISTS r");
    exec("CREATE TABLE r (a TEXT, b TEXT, c TEXT)");
    M_sql_stmt_t *ins = M_sql_stmt_create();
    M_sql_stmt_prepare(ins, "INSERT INTO r (a, b, c) VALUES (?, ?, ?)");
    for (auto &row : rows) {
        // Short rows are filled with empty strings and cells past the third are dropped, so the
        // model holds just what is bound.
        row.resize(ncols);
        M_sql_stmt_bind_new_row(ins);
        for (const auto &cell : row)
            M_sql_stmt_bind_text_const(ins, cell.c_str(), 0);
    }
    CHECK(M_sql_stmt_execute(pool, ins) == 0);
    M_sql_stmt_destroy(ins);

    M_sql_stmt_t *sel = M_sql_stmt_create();
    M_sql_stmt_prepare(sel, "SELECT a, b, c FROM r ORDER BY rowid");
    // With two rows per fetch, a longer table is not complete after the execute; the row count
    // check below fails unless the report fetches the rest.
    M_sql_stmt_set_max_fetch_rows(sel, 2);
    M_sql_error_code rc = M_sql_stmt_execute(pool, sel);
    CHECK(rc == 0 || rc == 1);
    M_sql_report_t *rep = M_sql_report_create(M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED);
    char           *out = nullptr;
    size_t          len = 0;
    char            err[256];
    CHECK(M_sql_report_process(rep, sel, NULL, &out, &len, err, sizeof(err)) == 0);
    M_sql_report_destroy(rep);
    M_sql_stmt_destroy(sel);

    M_csv_t *csv = M_csv_parse(out, len, ',', '"', M_CSV_FLAG_NONE);
    CHECK(csv != nullptr);
    CHECK(M_csv_get_numrows(csv) == rows.size());
    CHECK(M_csv_get_numcols(csv) == ncols);
    for (size_t r = 0; r < rows.size(); r++) {
        for (size_t c = 0; c < ncols; c++) {
            const char *got = M_csv_get_cellbynum(csv, r, c);
            // A null cell counts as empty text, since the model has only empty strings for cells
            // without content.
            CHECK(rows[r][c] == (got ? got : ""));
        }
    }
    M_csv_destroy(csv);
    M_free(out);
    return 0;
}
