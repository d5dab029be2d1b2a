// SQL layer against the raw sqlite3 API doing the same work in the same run:
// bound inserts in transactions of 1,000 rows, a 100,000-row select, and
// pool acquire/release from 8 threads.
#include <quarnix/sql.h>
#include <quarnix/base/m_mem.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string temp_dir()
{
    static std::string dir;
    if (dir.empty()) {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/quarnix_bench_sql_XXXXXX";
        dir         = mkdtemp(tmpl);
    }
    return dir;
}

// Set-up helpers stay out of line so that instruction counts can leave them out.
[[gnu::noinline]] M_sql_connpool_t *open_pool(const std::string &file, size_t conns = 2)
{
    std::string       conn = "path=" + temp_dir() + "/" + file + ";shared_cache=no;analyze=no";
    M_sql_connpool_t *pool = nullptr;
    char              err[256];
    // The || stops a pool that could not be created from being started. Either failure ends the
    // program, so callers use the returned pool unchecked and destroy it themselves.
    if (M_sql_connpool_create(&pool, "sqlite", conn.c_str(), NULL, NULL, conns, 0, err, sizeof(err)) != 0 ||
        M_sql_connpool_start(pool, err, sizeof(err)) != 0)
        abort();
    return pool;
}

// Accepts no result but 0, so it suits statements that return no rows, such as the CREATE TABLE
// calls below.
[[gnu::noinline]] void exec(M_sql_connpool_t *pool, const char *q)
{
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, q);
    if (M_sql_stmt_execute(pool, s) != 0)
        abort();
    M_sql_stmt_destroy(s);
}

// The caller owns the handle and, because of the NOMUTEX flag, must not use it from two threads at
// once.
[[gnu::noinline]] sqlite3 *open_raw(const std::string &file)
{
    // Without SQLite's per-handle lock, as the layer opens its handles; the
    // lock would otherwise depend on whether the layer set SQLite up first.
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2((temp_dir() + "/" + file).c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK)
        abort();
    // WAL mode is recorded in the database file, so a pool that later opens a file first made
    // here, as with sel.db, finds it in WAL mode too.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", NULL, NULL, NULL);
    // A locked database is retried for up to 250 ms before a call returns SQLITE_BUSY.
    sqlite3_busy_timeout(db, 250);
    return db;
}

[[gnu::noinline]] void exec_raw(sqlite3 *db, const char *q)
{
    sqlite3_exec(db, q, NULL, NULL, NULL);
}

// Used both as the loop bound and as the factor for the items count, so the reported rate is rows
// per second and not transactions per second.
constexpr int kTxRows = 1000;

// One transaction of 1,000 separate bound inserts through the layer.
void BM_InsertTx1000_Ours(benchmark::State &state)
{
    M_sql_connpool_t *pool = open_pool("ins_ours.db");
    exec(pool, "CREATE TABLE IF NOT EXISTS t (id INTEGER, amount INTEGER, note TEXT)");
    // Ids run on across iterations but restart at 0 when the benchmark function is called again on
    // the same file. The table has no key or unique index, so repeated ids are accepted.
    int64_t       id   = 0;
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    // Prepared once outside the timed loop; the iterations pay for binding and executing, as in
    // the raw version.
    M_sql_stmt_prepare(stmt, "INSERT INTO t (id, amount, note) VALUES (?, ?, ?)");
    for (auto _ : state) {
        M_sql_trans_t *trans = nullptr;
        char           err[256];
        if (M_sql_trans_begin(&trans, pool, M_SQL_ISOLATION_READCOMMITTED, err, sizeof(err)) != 0)
            abort();
        for (int i = 0; i < kTxRows; i++) {
            // Drops the previous row's values before new ones are bound. The bind calls take no
            // position, so their order has to follow the placeholders: id, amount, note.
            M_sql_stmt_bind_clear(stmt);
            M_sql_stmt_bind_int64(stmt, id++);
            M_sql_stmt_bind_int64(stmt, 12345);
            M_sql_stmt_bind_text_const(stmt, "approved", 0);
            if (M_sql_trans_execute(trans, stmt) != 0)
                abort();
        }
        // The commit is inside the timed loop, so its cost is spread over the 1,000 rows.
        if (M_sql_trans_commit(trans, err, sizeof(err)) != 0)
            abort();
    }
    M_sql_stmt_destroy(stmt);
    state.SetItemsProcessed(state.iterations() * kTxRows);
    M_sql_connpool_destroy(pool);
}

// The same 1,000 rows bound to one statement: the layer runs them as
// multi-row inserts inside one transaction.
void BM_InsertTx1000_OursBatched(benchmark::State &state)
{
    M_sql_connpool_t *pool = open_pool("ins_batch.db");
    exec(pool, "CREATE TABLE IF NOT EXISTS t (id INTEGER, amount INTEGER, note TEXT)");
    int64_t id = 0;
    for (auto _ : state) {
        // This statement collects the values of a whole batch, 3,000 of them, and is executed
        // once, so a new one is made in each iteration and its set-up is part of the measured
        // time.
        M_sql_stmt_t *stmt = M_sql_stmt_create();
        M_sql_stmt_prepare(stmt, "INSERT INTO t (id, amount, note) VALUES (?, ?, ?)");
        for (int i = 0; i < kTxRows; i++) {
            // Opens a row before its three values are bound, the first row included.
            M_sql_stmt_bind_new_row(stmt);
            M_sql_stmt_bind_int64(stmt, id++);
            M_sql_stmt_bind_int64(stmt, 12345);
            M_sql_stmt_bind_text_const(stmt, "approved", 0);
        }
        if (M_sql_stmt_execute(pool, stmt) != 0)
            abort();
        M_sql_stmt_destroy(stmt);
    }
    state.SetItemsProcessed(state.iterations() * kTxRows);
    M_sql_connpool_destroy(pool);
}

// The baseline for both layer versions: one prepared statement, reset and rebound for each row
// between an explicit BEGIN and COMMIT.
void BM_InsertTx1000_Raw(benchmark::State &state)
{
    sqlite3 *db = open_raw("ins_raw.db");
    exec_raw(db, "CREATE TABLE IF NOT EXISTS t (id INTEGER, amount INTEGER, note TEXT)");
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (id, amount, note) VALUES (?, ?, ?)", -1, &st, NULL);
    int64_t id = 0;
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN TRANSACTION", NULL, NULL, NULL);
        for (int i = 0; i < kTxRows; i++) {
            // SQLite refuses to bind to a statement that has been stepped and not reset, so the
            // reset comes before the binds. On the very first row it has nothing to do.
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
            sqlite3_bind_int64(st, 1, id++);
            sqlite3_bind_int64(st, 2, 12345);
            // 8 is the byte length of "approved". SQLITE_TRANSIENT makes SQLite copy the text,
            // although a literal would outlive the statement.
            sqlite3_bind_text(st, 3, "approved", 8, SQLITE_TRANSIENT);
            if (sqlite3_step(st) != SQLITE_DONE)
                abort();
        }
        sqlite3_exec(db, "COMMIT TRANSACTION", NULL, NULL, NULL);
    }
    // The statement goes before the handle, because sqlite3_close refuses to close a connection
    // that still has statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kTxRows);
}

// The row count the table is filled to, and the count each select must return for its run to be
// valid.
constexpr int kSelectRows = 100000;

// Tops the table up instead of rebuilding it: the first caller inserts ids 0 to 99,999, and later
// callers in the same run find 100,000 rows and insert nothing.
[[gnu::noinline]] void fill_select_db(const char *file)
{
    sqlite3 *db = open_raw(file);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS s (id INTEGER, amount INTEGER, note TEXT)", NULL, NULL, NULL);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM s", -1, &st, NULL);
    sqlite3_step(st);
    int have = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (have < kSelectRows) {
        // One transaction around the inserts; otherwise each row would be committed by itself and
        // the set-up would take far longer.
        sqlite3_exec(db, "BEGIN", NULL, NULL, NULL);
        sqlite3_prepare_v2(db, "INSERT INTO s VALUES (?, ?, 'approved')", -1, &st, NULL);
        for (int i = have; i < kSelectRows; i++) {
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 1, i);
            // The product is computed as int and stays in range: the largest is 99,999 * 7 =
            // 699,993.
            sqlite3_bind_int64(st, 2, i * 7);
            sqlite3_step(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);
    }
    sqlite3_close(db);
}

void BM_Select100k_Ours(benchmark::State &state)
{
    fill_select_db("sel.db");
    M_sql_connpool_t *pool = open_pool("sel.db");
    for (auto _ : state) {
        M_sql_stmt_t *stmt = M_sql_stmt_create();
        M_sql_stmt_prepare(stmt, "SELECT id, amount, note FROM s");
        // Limits a fetch to 1,000 rows, so the result arrives in batches and not as one block of
        // 100,000.
        M_sql_stmt_set_max_fetch_rows(stmt, 1000);
        int64_t          sum = 0;
        size_t           len = 0;
        M_sql_error_code rc  = M_sql_stmt_execute(pool, stmt);
        // SUCCESS_ROW means there is more to fetch. The batch is read after the fetch whatever its
        // code was, so rows that come with the final code are still counted. The index r starts at
        // 0 in each batch.
        while (rc == M_SQL_ERROR_SUCCESS_ROW) {
            rc = M_sql_stmt_fetch(stmt);
            size_t rows = M_sql_stmt_result_num_rows(stmt);
            for (size_t r = 0; r < rows; r++) {
                sum += M_sql_stmt_result_int64_direct(stmt, r, 0) + M_sql_stmt_result_int64_direct(stmt, r, 1);
                len += strlen(M_sql_stmt_result_text_direct(stmt, r, 2));
            }
        }
        // Catches an error that ended the loop as well as a short result, either of which would
        // otherwise pass for a fast run.
        if (rc != 0 || M_sql_stmt_result_total_rows(stmt) != kSelectRows)
            abort();
        // Keeps the compiler from dropping the reads. The ids add up to 4,999,950,000 and the
        // amounts to seven times that, 39,999,600,000 together, hence the 64-bit sum.
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(len);
        M_sql_stmt_destroy(stmt);
    }
    state.SetItemsProcessed(state.iterations() * kSelectRows);
    M_sql_connpool_destroy(pool);
}

void BM_Select100k_Raw(benchmark::State &state)
{
    fill_select_db("sel.db");
    sqlite3 *db = open_raw("sel.db");
    for (auto _ : state) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, amount, note FROM s", -1, &st, NULL);
        int64_t sum = 0;
        size_t  len = 0;
        int     n   = 0;
        // The loop ends on an error just as it does on the last row; the count in n tells the two
        // apart.
        while (sqlite3_step(st) == SQLITE_ROW) {
            sum += sqlite3_column_int64(st, 0) + sqlite3_column_int64(st, 1);
            len += strlen(reinterpret_cast<const char *>(sqlite3_column_text(st, 2)));
            n++;
        }
        if (n != kSelectRows)
            abort();
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(len);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kSelectRows);
}

// A 100,000-row report to CSV through the layer ...
void BM_ReportCsv100k_Ours(benchmark::State &state)
{
    fill_select_db("sel.db");
    M_sql_connpool_t *pool = open_pool("sel.db");
    // One report object serves all iterations and is destroyed after the loop.
    M_sql_report_t   *rep  = M_sql_report_create(M_SQL_REPORT_FLAG_PASSTHRU_UNLISTED);
    size_t            total = 0;
    for (auto _ : state) {
        M_sql_stmt_t *stmt = M_sql_stmt_create();
        M_sql_stmt_prepare(stmt, "SELECT id, amount, note FROM s");
        M_sql_stmt_set_max_fetch_rows(stmt, 1000);
        M_sql_error_code rc = M_sql_stmt_execute(pool, stmt);
        // Both 0 and 1 are let through, since rows may still be waiting. No fetch loop is needed
        // here: the report call takes the statement and writes out its rows.
        if (rc != 0 && rc != 1)
            abort();
        char  *out = nullptr;
        size_t len = 0;
        if (M_sql_report_process(rep, stmt, NULL, &out, &len, NULL, 0) != 0)
            abort();
        total += len;
        // The CSV text belongs to the caller and was allocated by the library, so it goes back
        // through M_free.
        M_free(out);
        M_sql_stmt_destroy(stmt);
    }
    benchmark::DoNotOptimize(total);
    M_sql_report_destroy(rep);
    state.SetItemsProcessed(state.iterations() * kSelectRows);
    M_sql_connpool_destroy(pool);
}

// ... and a hand-written loop over the raw API writing the same text.
void csv_value(std::string &out, const char *v, size_t n)
{
    // n == 0 is tested first so that v[0] and v[n - 1] are not read for an empty value. The casts
    // matter because isspace is undefined for negative char values.
    bool special = false, quote = n == 0 || isspace(static_cast<unsigned char>(v[0])) ||
                                  isspace(static_cast<unsigned char>(v[n - 1]));
    for (size_t i = 0; i < n; i++) {
        if (v[i] == '"')
            special = true;
        else if (v[i] == ',' || v[i] == '\r' || v[i] == '\n')
            quote = true;
    }
    // Plain values such as approved are copied as they are. Otherwise the value is wrapped in
    // quotes and inner quotes are doubled: a,b becomes "a,b" and a"b becomes "a""b".
    if (!special && !quote) {
        out.append(v, n);
        return;
    }
    out += '"';
    for (size_t i = 0; i < n; i++) {
        if (v[i] == '"')
            out += '"';
        out += v[i];
    }
    out += '"';
}

void BM_ReportCsv100k_Raw(benchmark::State &state)
{
    fill_select_db("sel.db");
    sqlite3 *db    = open_raw("sel.db");
    size_t   total = 0;
    for (auto _ : state) {
        std::string   out;
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, amount, note FROM s", -1, &st, NULL);
        int cols = sqlite3_column_count(st);
        for (int c = 0; c < cols; c++) {
            if (c)
                out += ',';
            const char *name = sqlite3_column_name(st, c);
            csv_value(out, name, strlen(name));
        }
        out += "\r\n";
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < cols; c++) {
                if (c)
                    out += ',';
                // A NULL leaves nothing between the commas, while an empty string is written as
                // two quotes by csv_value.
                if (sqlite3_column_type(st, c) == SQLITE_NULL)
                    continue;
                // The text is asked for before its size: for the integer columns this call does
                // the conversion, and sqlite3_column_bytes then gives the length of that text. Row
                // 1 comes out as 1,7,approved.
                const char *t = reinterpret_cast<const char *>(sqlite3_column_text(st, c));
                csv_value(out, t, static_cast<size_t>(sqlite3_column_bytes(st, c)));
            }
            out += "\r\n";
        }
        sqlite3_finalize(st);
        total += out.size();
    }
    benchmark::DoNotOptimize(total);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kSelectRows);
}

// Global because each benchmark thread runs the function on its own and they must all use the one
// pool.
M_sql_connpool_t *shared_pool = nullptr;

void BM_PoolAcquireRelease(benchmark::State &state)
{
    // Thread 0 makes the pool before it enters the loop. The library holds the threads at the
    // loop's start until all have arrived, so the others see the pointer set.
    if (state.thread_index() == 0)
        shared_pool = open_pool("acq.db", 4);
    for (auto _ : state) {
        // The pool is opened for 4 connections, so with 8 threads this measures competition for
        // them, and with one thread the plain cost of the call pair.
        M_sql_conn_t *c = M_sql_connpool_acquire_conn(shared_pool, false, false);
        benchmark::DoNotOptimize(c);
        M_sql_connpool_release_conn(c);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // The other threads have left the loop once thread 0 gets here.
        M_sql_connpool_destroy(shared_pool);
        shared_pool = nullptr;
    }
}

} // namespace

BENCHMARK(BM_InsertTx1000_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertTx1000_OursBatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertTx1000_Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select100k_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select100k_Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportCsv100k_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportCsv100k_Raw)->Unit(benchmark::kMillisecond);
// Wall-clock time is used because threads that wait for a connection burn little CPU time, which
// would make the contended run look cheaper than it is.
BENCHMARK(BM_PoolAcquireRelease)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
