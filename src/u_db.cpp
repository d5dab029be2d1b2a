// Database set-up, schema 1.8, upgrades and the daily clean-up.
#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/enc_dict.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/thread/m_thread.h>

#include "misc/u_common_int.hpp"
#include "u_db_int.hpp"
#include "u_stored_int.hpp"

#include <atomic>
#include <cinttypes>

// Opens the SQL connection pool, creates the tables or upgrades them one minor version at a time,
// and prunes outdated rows. db_init builds the shared state in order: db_conn, then schema and
// index, then the thread pool, and it ends with a first clean-up in the calling thread. Later
// passes come through db_cleanup, which queues db_cleanup_run on the thread pool. That call wraps
// cleanup_do in one serializable transaction. Upgrade steps run directly on the pool, outside a
// transaction, so they are written to be repeated. db_deinit takes the state down in reverse.
M_sql_connpool_t      *db_conn         = nullptr;
// Null until the last part of db_init and again after db_deinit. db_deinit tests it, so it can
// also run for a start that failed before the threads existed.
M_threadpool_t        *db_tpool        = nullptr;
// Groups the dispatched clean-up tasks so that db_deinit can wait for them. Null also tells
// db_cleanup that there is nowhere to queue work.
M_threadpool_parent_t *db_tpool_parent = nullptr;

namespace {

using zorvane::misc::set_error;

// Read by db_cleanup alone: while it is set, new background passes are not queued. db_cleanup_run
// does not look at it, so a direct call or a task already queued still runs.
std::atomic<bool> modify_pending{false};
// Test seam: label of an upgrade statement made to fail.
std::atomic<const char *> fail_label{nullptr};

// Subtracted from the current time and compared with a strict "<", so a record exactly 1209600
// seconds old stays for one more pass.
constexpr int64_t EXPIRE_STORED_S   = 1209600; // 14 days
// Being unseen this long is not enough for removal: cleanup_do also keeps a user whose id still
// occurs in stored_trans or stored_response.
constexpr int64_t USER_UNSEEN_S     = 7776000; // 90 days
// Used for two cut-offs in cleanup_do: terminals by last_open_ts, and ld_meta rows by last_use_ts
// once no terminal names their loadid.
constexpr int64_t TERMINAL_UNUSED_S = 2592000; // 30 days

// ---- table definitions ------------------------------------------------------

struct Col {
    // Goes into the CREATE TABLE and, through col_list, into the copy statements of rebuild, so a
    // renamed column changes both.
    const char       *name;
    M_sql_data_type_t type;
    // 0 for the integer columns; for text columns the length handed to M_sql_table_add_col.
    size_t            len;
};

// One table of the schema. It points at a static column array and owns nothing, so copies of it
// are cheap and need no release.
struct Table {
    const char *name;
    const Col  *cols;
    size_t      ncols;
    // create_table splits this at each comma and uses the parts as they are, without trimming.
    // "userid,command" gives two column names; a blank after the comma would become part of the
    // second name.
    const char *pk; // comma-separated
};

constexpr auto I16 = M_SQL_DATA_TYPE_INT16;
constexpr auto I32 = M_SQL_DATA_TYPE_INT32;
constexpr auto I64 = M_SQL_DATA_TYPE_INT64;
constexpr auto TXT = M_SQL_DATA_TYPE_TEXT;

constexpr Col c_pellorn[]   = {{"id", I16, 0}, {"host", TXT, 128}};
// The data column is declared with 524288000, which is 500 * 1024 * 1024, against 65536 for data
// in command, tcommand and ld.
constexpr Col c_mcommand[]  = {{"pellornid", I16, 0}, {"command", TXT, 32}, {"data", TXT, 524288000},
                               {"next_pull_ts", I64, 0}};
// The key is id together with pellornid, so one id may have several rows. Rows that come through
// the older shapes below get no profile_id, as neither shape has that column.
constexpr Col c_user[]      = {{"id", I32, 0},          {"auth_type", I32, 0},     {"username", TXT, 128},
                               {"profile_id", TXT, 128}, {"pellornid", I16, 0},     {"password_hash", TXT, 256},
                               {"next_pull_ts", I64, 0}, {"last_seen_ts", I64, 0}};
constexpr Col c_command[]   = {{"userid", I32, 0}, {"command", TXT, 32}, {"data", TXT, 65536}};
constexpr Col c_terminal[]  = {{"sid", TXT, 64},           {"loadid", TXT, 128},     {"loas", TXT, 8192},
                               {"userid", I32, 0},         {"next_loadid_ts", I64, 0}, {"next_e2e_ts", I64, 0},
                               {"next_dt_ts", I64, 0},     {"last_open_ts", I64, 0}};
constexpr Col c_tcommand[]  = {{"sid", TXT, 64}, {"command", TXT, 32}, {"data", TXT, 65536}};
constexpr Col c_loadid[]    = {{"userid", I32, 0}, {"loas_hash", TXT, 128}, {"loadid", TXT, 128},
                               {"load_config", TXT, 1024}};
constexpr Col c_ld[]        = {{"loadid", TXT, 128}, {"command", TXT, 32}, {"data", TXT, 65536}};
constexpr Col c_ld_meta[]   = {{"loadid", TXT, 128}, {"last_use_ts", I64, 0}};
constexpr Col c_keys[]      = {{"userid", I32, 0}, {"pubkey", TXT, 10240}, {"pubkeyid", TXT, 64},
                               {"pubkey_type", TXT, 64}, {"next_pull_ts", I64, 0}};
// A stored transaction is spread over one row per key. Its single row in stored_trans_meta decides
// its life: once that is gone, cleanup_do deletes the rows here.
constexpr Col c_strans[]    = {{"u_ttid", I64, 0}, {"userid", I32, 0}, {"key", TXT, 32}, {"val", TXT, 65536}};
// amount is in hundredths, as the log line in expire_stored shows (1234 prints as 12.34). A type
// of 2 marks a tab, which expires into a response; rows of other types stay in the table.
constexpr Col c_stmeta[]    = {{"u_ttid", I64, 0}, {"userid", I32, 0}, {"stored_ts", I64, 0}, {"last_send_ts", I64, 0},
                               {"amount", I64, 0}, {"type", I64, 0},   {"proc_retry_cnt", I64, 0}};
// type is part of the primary key, so the same key name can be held twice for one transaction,
// once with type 1 and once with type 2. add_expired_rows relies on this.
constexpr Col c_sresp[]     = {{"u_ttid", I64, 0}, {"userid", I32, 0}, {"key", TXT, 32}, {"val", TXT, 65536},
                               {"type", I64, 0}};
// stored_ts counts from when the response was written, not from the transaction, and starts the
// keep period that cleanup_do applies. For an expired tab ttid is -1.
constexpr Col c_srmeta[]    = {{"u_ttid", I64, 0}, {"ttid", I64, 0}, {"userid", I32, 0}, {"stored_ts", I64, 0}};
// Holds the "schema" row with the version text and the "db_id" row with the random id. db_init
// refuses to start without either of them.
constexpr Col c_misc[]      = {{"key", TXT, 32}, {"val", TXT, 256}};

// c has to be the array itself. With a pointer, sizeof would measure the pointer and the column
// count would be wrong.
#define TBL(n, c, pk) Table{n, c, sizeof(c) / sizeof((c)[0]), pk}

// Schema 1.8, in creation order.
constexpr Table schema[] = {
    TBL("pellorn", c_pellorn, "id"),
    TBL("mcommand", c_mcommand, "pellornid,command"),
    TBL("user", c_user, "id,pellornid"),
    TBL("command", c_command, "userid,command"),
    TBL("terminal", c_terminal, "sid"),
    TBL("tcommand", c_tcommand, "sid,command"),
    TBL("loadid_info", c_loadid, "userid,loas_hash,loadid"),
    TBL("ld", c_ld, "loadid,command"),
    TBL("ld_meta", c_ld_meta, "loadid"),
    TBL("stored_keys", c_keys, "userid"),
    TBL("stored_trans", c_strans, "u_ttid,userid,key"),
    TBL("stored_trans_meta", c_stmeta, "u_ttid,userid"),
    TBL("stored_response", c_sresp, "u_ttid,userid,key,type"),
    TBL("stored_response_meta", c_srmeta, "u_ttid,userid"),
    TBL("misc", c_misc, "key"),
};

// Older shapes rebuilt by the upgrade.
constexpr Col o_sresp_11[]  = {{"u_ttid", I64, 0}, {"userid", I32, 0}, {"key", TXT, 32}, {"val", TXT, 65536}};
// Has no userid. step_1_3 rebuilds from this shape and leaves the new userid column unfilled.
constexpr Col o_term_12[]   = {{"sid", TXT, 64},           {"loadid", TXT, 128},    {"loas", TXT, 8192},
                               {"next_loadid_ts", I64, 0}, {"next_e2e_ts", I64, 0}, {"next_dt_ts", I64, 0},
                               {"last_open_ts", I64, 0}};
// Has neither auth_type nor profile_id. step_1_6 supplies 0 for the first and leaves the second
// unfilled.
constexpr Col o_user_15[]   = {{"id", I32, 0},           {"username", TXT, 128},  {"pellornid", I16, 0},
                               {"password_hash", TXT, 256}, {"next_pull_ts", I64, 0}, {"last_seen_ts", I64, 0}};
constexpr Col o_user_16[]   = {{"id", I32, 0},           {"auth_type", I32, 0},   {"username", TXT, 128},
                               {"pellornid", I16, 0},    {"password_hash", TXT, 256}, {"next_pull_ts", I64, 0},
                               {"last_seen_ts", I64, 0}};
// The current shape without proc_retry_cnt, which stays unfilled in the rows step_1_8 carries
// over.
constexpr Col o_stmeta_17[] = {{"u_ttid", I64, 0}, {"userid", I32, 0}, {"stored_ts", I64, 0}, {"last_send_ts", I64, 0},
                               {"amount", I64, 0}, {"type", I64, 0}};

// Finds a table by its exact name, or gives nullptr. Upgrade::create_current uses the result
// without a test, so names passed there have to be in schema.
const Table *schema_table(const char *name)
{
    for (const auto &t : schema) {
        if (M_str_eq(t.name, name))
            return &t;
    }
    return nullptr;
}

// Builds the definition in memory, then executes it on the pool, not in a caller's transaction.
// The definition is destroyed whether or not the execution worked, and the library's text for a
// failed execution lands in err. A name the library refuses gives M_SQL_ERROR_INVALID_USE.
M_sql_error_code create_table(const char *name, const Col *cols, size_t ncols, const char *pk, char *err,
                              size_t err_len)
{
    M_sql_table_t *t = M_sql_table_create(name);
    if (t == nullptr) {
        set_error(err, err_len, "bad table name");
        return M_SQL_ERROR_INVALID_USE;
    }
    for (size_t i = 0; i < ncols; i++)
        M_sql_table_add_col(t, M_SQL_TABLE_COL_FLAG_NONE, cols[i].name, cols[i].type, cols[i].len, nullptr);
    size_t nparts = 0;
    char **parts  = M_str_explode_str(',', pk, &nparts);
    for (size_t i = 0; i < nparts; i++)
        M_sql_table_add_pk_col(t, parts[i]);
    M_str_explode_free(parts, nparts);
    const M_sql_error_code rc = M_sql_table_execute(db_conn, t, err, err_len);
    M_sql_table_destroy(t);
    return rc;
}

// ---- statements --------------------------------------------------------------

struct Stmt {
    // Created with the object and destroyed in the destructor, so early returns need no clean-up.
    // Copying is deleted because two objects would otherwise destroy the same handle.
    M_sql_stmt_t *s = M_sql_stmt_create();
    Stmt()          = default;
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    ~Stmt() { M_sql_stmt_destroy(s); }
    M_sql_error_code prepare(const char *q) { return M_sql_stmt_prepare(s, q); }
    // On the pool or inside the transaction when one is given.
    M_sql_error_code run(M_sql_trans_t *trans)
    {
        // Work inside cleanup_do has to pass its trans on. A statement sent to the pool instead
        // would run outside the transaction and not see the rows changed in it so far.
        return trans != nullptr ? M_sql_trans_execute(trans, s) : M_sql_stmt_execute(db_conn, s);
    }
    // The text belongs to the statement, so callers copy it with set_error while the Stmt is still
    // in scope.
    const char *error() const { return M_sql_stmt_get_error_string(s); }
};

// Runs a statement without bound values; its error text goes to err.
M_sql_error_code exec_simple(M_sql_trans_t *trans, const char *query, char *err, size_t err_len)
{
    // A failed prepare skips the run and its code is returned. err is written on failure and left
    // untouched on success, which is why callers start with an empty buffer.
    Stmt             st;
    M_sql_error_code rc = st.prepare(query);
    if (rc == M_SQL_ERROR_SUCCESS)
        rc = st.run(trans);
    if (M_sql_error_is_error(rc))
        set_error(err, err_len, "%s", st.error());
    return rc;
}

// Stored times move with the test clock while it is on.
int64_t now_s()
{
    return u_stored_now_s();
}

// Masking with INT64_MAX clears the top bit, so the result lies between 0 and INT64_MAX. Printed
// as text it has no minus sign and at most 19 digits, which fits the 32-byte buffers of the
// callers.
int64_t random_id()
{
    return static_cast<int64_t>(M_rand(nullptr) & static_cast<uint64_t>(INT64_MAX));
}

// ---- schema version --------------------------------------------------------------

bool parse_version(const char *text, int32_t *major, int32_t *minor)
{
    // Exactly two whole numbers are accepted: "1.8" gives 1 and 8, while "1.8.0" and "1.x" fail.
    // The parts are stored as they are parsed, so "1.x" has already set *major to 1 when false is
    // returned; use the outputs on success alone. Which versions are acceptable is decided in
    // db_schema_update.
    size_t n     = 0;
    char **parts = M_str_explode_str('.', text, &n);
    bool   ok    = n == 2;
    for (size_t i = 0; ok && i < 2; i++) {
        const char *end = nullptr;
        int32_t     v   = 0;
        ok = !M_str_isempty(parts[i]) &&
             M_str_to_int32_ex(parts[i], M_str_len(parts[i]), 10, &v, &end) == M_STR_INT_SUCCESS && *end == '\0';
        if (ok)
            *(i == 0 ? major : minor) = v;
    }
    M_str_explode_free(parts, n);
    return ok;
}

// ---- upgrade steps ------------------------------------------------------------------

// One labelled statement of a step: failures name the target version and
// the label.
struct Upgrade {
    // The minor version the step leads to; used in error texts and not in choosing the step.
    int32_t target;
    char   *err;
    size_t  err_len;

    // Returns false so that a caller can write "return fail(...)". Copying stored_response on the
    // way to 1.2 would report "1.2 (copy stored_response)" followed by the database's text.
    bool fail(const char *label, const char *text)
    {
        set_error(err, err_len, "Failed to update schema version to 1.%d (%s): %s", target, label, text);
        return false;
    }
    // Compares the whole label, so a test has to give it exactly as the step builds it, such as
    // "drop terminal_temp". A null fail_label means no failure is wanted.
    bool injected(const char *label)
    {
        const char *f = fail_label.load();
        return f != nullptr && M_str_eq(f, label);
    }
    // The injected failure is tested before the query runs, so the database is left as an
    // interruption just before this statement would leave it.
    bool exec(const char *label, const char *query)
    {
        if (injected(label))
            return fail(label, "injected failure");
        char e[256] = "";
        if (M_sql_error_is_error(exec_simple(nullptr, query, e, sizeof(e))))
            return fail(label, e);
        return true;
    }
    bool create(const char *label, const char *name, const Col *cols, size_t ncols, const char *pk)
    {
        if (injected(label))
            return fail(label, "injected failure");
        char e[256] = "";
        if (M_sql_error_is_error(create_table(name, cols, ncols, pk, e, sizeof(e))))
            return fail(label, e);
        return true;
    }
    // Creates the 1.8 shape whatever the target version is. A step to an early version therefore
    // already brings in columns of later ones, and later steps must cope with finding them.
    bool create_current(const char *label, const char *name)
    {
        const Table *t = schema_table(name);
        return create(label, name, t->cols, t->ncols, t->pk);
    }
    // Gives -1 when the count can't be read, which differs from 0 for an empty table. In rebuild's
    // resume test -1 meets neither "> 0" nor "== 0". The name is placed in the query text because
    // a table name can't be a bound value.
    int64_t count(const char *table)
    {
        char *q = nullptr;
        M_asprintf(&q, "SELECT COUNT(*) FROM \"%s\"", table);
        Stmt st;
        int64_t n = -1;
        if (st.prepare(q) == M_SQL_ERROR_SUCCESS && st.run(nullptr) == M_SQL_ERROR_SUCCESS &&
            M_sql_stmt_result_num_rows(st.s) > 0)
            n = M_sql_stmt_result_int64_direct(st.s, 0, 0);
        M_free(q);
        return n;
    }
};


// Column list "a, b, c" of a shape.
char *col_list(const Col *cols, size_t n)
{
    // Puts double quotes around each name, so c_pellorn gives "id", "host". The caller releases
    // the string with M_free.
    M_buf_t *b = M_buf_create();
    for (size_t i = 0; i < n; i++) {
        if (i)
            M_buf_add_str(b, ", ");
        M_buf_add_str(b, "\"");
        M_buf_add_str(b, cols[i].name);
        M_buf_add_str(b, "\"");
    }
    return M_buf_finish_str(b, nullptr);
}

// Rebuilds table from its old shape into its 1.8 shape through <table>_temp.
// back_cols / back_exprs: the columns filled from the old rows and their
// expressions over the temporary table. An earlier run interrupted after the
// table was dropped (the temporary table holds rows, the table is missing or
// empty) resumes from the temporary table instead of dropping it.
bool rebuild(Upgrade &u, const char *table, const Col *old_cols, size_t n_old, const char *old_pk,
             const char *back_cols, const char *back_exprs)
{
    char temp[96];
    M_snprintf(temp, sizeof(temp), "%s_temp", table);
    char label[160];
    char *q = nullptr;
    bool  ok = true;

    const bool temp_exists  = M_sql_table_exists(db_conn, temp);
    const bool table_exists = M_sql_table_exists(db_conn, table);
    // Decides which table holds the good rows. With 50 rows in the temporary table and the real
    // one missing or empty, the temporary table is the source and must not be dropped. With 50
    // rows in both, the real table is complete, and the copy starts again from it.
    const bool resume = temp_exists && u.count(temp) > 0 && (!table_exists || u.count(table) == 0);

    if (!resume) {
        M_asprintf(&q, "DROP TABLE \"%s\"", temp);
        char e[256] = "";
        if (temp_exists)
            exec_simple(nullptr, q, e, sizeof(e)); // leftover of an interrupted run; result ignored
        M_free(q);
        q = nullptr;

        M_snprintf(label, sizeof(label), "create %s", temp);
        ok = u.create(label, temp, old_cols, n_old, old_pk);
        if (ok) {
            char *cols = col_list(old_cols, n_old);
            // The same list names the target and the source columns, so the physical column order
            // does not matter. Columns of the table that are not in the old shape are ignored,
            // which lets a repeated step read a table that already has its 1.8 shape.
            M_asprintf(&q, "INSERT INTO \"%s\" (%s) SELECT %s FROM \"%s\"", temp, cols, cols, table);
            M_free(cols);
            M_snprintf(label, sizeof(label), "copy %s", table);
            ok = u.exec(label, q);
            M_free(q);
            q = nullptr;
        }
    }
    // Checked again here because on a resumed run the table may already be gone, and dropping a
    // missing table would fail the step.
    if (ok && M_sql_table_exists(db_conn, table)) {
        M_asprintf(&q, "DROP TABLE \"%s\"", table);
        M_snprintf(label, sizeof(label), "drop %s", table);
        ok = u.exec(label, q);
        M_free(q);
        q = nullptr;
    }
    if (ok) {
        M_snprintf(label, sizeof(label), "create %s", table);
        ok = u.create_current(label, table);
    }
    if (ok) {
        // back_cols and back_exprs are matched by position, so they need the same number of
        // entries in the same order. The temporary table stays afterwards: step_1_4 still compares
        // against it, and the steps remove it through drop_temp.
        M_asprintf(&q, "INSERT INTO \"%s\" (%s) SELECT %s FROM \"%s\"", table, back_cols, back_exprs, temp);
        M_snprintf(label, sizeof(label), "copy back %s", table);
        ok = u.exec(label, q);
        M_free(q);
        q = nullptr;
    }
    return ok;
}

// Comes last in a rebuild, once the rows are back in the real table. If it fails, the version is
// not raised, and the next start repeats the step with rows in both tables, which rebuild treats
// as a fresh copy.
bool drop_temp(Upgrade &u, const char *table)
{
    char temp[96];
    char label[160];
    char q[200];
    M_snprintf(temp, sizeof(temp), "%s_temp", table);
    M_snprintf(label, sizeof(label), "drop %s", temp);
    M_snprintf(q, sizeof(q), "DROP TABLE \"%s\"", temp);
    return u.exec(label, q);
}

// The rows of mcommand are discarded, not carried over. The existence test lets the step be
// repeated after a stop between the drop and the create.
bool recreate_mcommand(Upgrade &u)
{
    if (M_sql_table_exists(db_conn, "mcommand") && !u.exec("drop mcommand", "DROP TABLE \"mcommand\""))
        return false;
    return u.create_current("create mcommand", "mcommand");
}

constexpr const char *TERM_OLD  = "\"sid\", \"loadid\", \"loas\", \"next_loadid_ts\", \"next_e2e_ts\", "
                                  "\"next_dt_ts\", \"last_open_ts\"";

bool step_1_1(Upgrade &u)
{
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "Updating DB from v1.0 to v1.1");
    return recreate_mcommand(u);
}

// Rows in the old shape have no type, so the copy back supplies the literal 2. The count 4 has to
// equal the number of entries in o_sresp_11.
bool step_1_2(Upgrade &u)
{
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "Updating DB from v1.1 to v1.2");
    return rebuild(u, "stored_response", o_sresp_11, 4, "u_ttid,userid,key",
                   "\"u_ttid\", \"userid\", \"key\", \"val\", \"type\"", "\"u_ttid\", \"userid\", \"key\", \"val\", 2") &&
           drop_temp(u, "stored_response");
}

// One list serves both directions since no value needs converting. userid is missing from it and
// stays unfilled for the existing terminals.
bool step_1_3(Upgrade &u)
{
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "Updating DB from v1.2 to v1.3");
    return rebuild(u, "terminal", o_term_12, 7, "sid", TERM_OLD, TERM_OLD) && drop_temp(u, "terminal");
}

bool step_1_4(Upgrade &u)
{
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "Updating DB from v1.3 to v1.4");
    if (!recreate_mcommand(u))
        return false;
    // stored_response and terminal are rebuilt carrying type and userid with
    // the rows; the carry-over updates then match each row against its old
    // copy and are checked like every other statement. Copying the values
    // with the rows keeps the step safe to repeat: a run stopped after the
    // copy back leaves no row without its type or user.
    const char *srcols = "\"u_ttid\", \"userid\", \"key\", \"val\", \"type\"";
    // Turns a missing type into 0, so that the later update of type 0 catches it. A row with NULL
    // is copied back as 0 and ends as 2; a row with 1 stays 1.
    const char *srback = "\"u_ttid\", \"userid\", \"key\", \"val\", COALESCE(\"type\", 0)";
    if (!rebuild(u, "stored_response", c_sresp, 5, "u_ttid,userid,key,type", srcols, srback))
        return false;
    // IS is used in place of "=" because it also matches NULL with NULL. A row whose NULL type
    // became 0 finds no partner, so the EXISTS test leaves it alone, and the next statement turns
    // its 0 into 2. The temporary table must therefore still exist here.
    if (!u.exec("update stored_response type",
                "UPDATE \"stored_response\" SET \"type\" = (SELECT t.\"type\" FROM \"stored_response_temp\" t WHERE "
                "t.\"u_ttid\" IS \"stored_response\".\"u_ttid\" AND t.\"userid\" IS \"stored_response\".\"userid\" AND "
                "t.\"key\" IS \"stored_response\".\"key\" AND t.\"val\" IS \"stored_response\".\"val\" "
                "AND t.\"type\" IS \"stored_response\".\"type\" LIMIT 1) WHERE EXISTS (SELECT 1 FROM "
                "\"stored_response_temp\" t WHERE t.\"u_ttid\" IS \"stored_response\".\"u_ttid\" AND "
                "t.\"userid\" IS \"stored_response\".\"userid\" AND t.\"key\" IS \"stored_response\".\"key\" AND "
                "t.\"val\" IS \"stored_response\".\"val\" AND t.\"type\" IS \"stored_response\".\"type\")") ||
        !u.exec("update stored_response type 0", "UPDATE \"stored_response\" SET \"type\" = 2 WHERE \"type\" = 0") ||
        !drop_temp(u, "stored_response"))
        return false;
    const char *tcols = "\"sid\", \"loadid\", \"loas\", \"userid\", \"next_loadid_ts\", \"next_e2e_ts\", "
                        "\"next_dt_ts\", \"last_open_ts\"";
    if (!rebuild(u, "terminal", c_terminal, 8, "sid", tcols, tcols))
        return false;
    // sid is the primary key of both tables, so a row can match its own copy and no other. IS
    // again lets rows with NULL in loadid or a time column match. drop_temp has to wait for this
    // statement, which reads terminal_temp.
    return u.exec("update terminal userid",
                  "UPDATE \"terminal\" SET \"userid\" = (SELECT t.\"userid\" FROM \"terminal_temp\" t WHERE "
                  "t.\"sid\" IS \"terminal\".\"sid\" AND t.\"loadid\" IS \"terminal\".\"loadid\" AND "
                  "t.\"loas\" IS \"terminal\".\"loas\" AND t.\"next_loadid_ts\" IS \"terminal\".\"next_loadid_ts\" AND "
                  "t.\"next_e2e_ts\" IS \"terminal\".\"next_e2e_ts\" AND t.\"next_dt_ts\" IS \"terminal\".\"next_dt_ts\" "
                  "AND t.\"last_open_ts\" IS \"terminal\".\"last_open_ts\" LIMIT 1) WHERE EXISTS (SELECT 1 FROM "
                  "\"terminal_temp\" t WHERE t.\"sid\" IS \"terminal\".\"sid\")") &&
           drop_temp(u, "terminal");
}

bool step_1_5(Upgrade &u)
{
    // Safe to repeat: an id written by an interrupted run is kept.
    Stmt st;
    if (st.prepare("SELECT \"val\" FROM \"misc\" WHERE \"key\" = ?") != M_SQL_ERROR_SUCCESS ||
        M_sql_stmt_bind_text_const(st.s, "db_id", 0) != M_SQL_ERROR_SUCCESS || M_sql_error_is_error(st.run(nullptr))) {
        set_error(u.err, u.err_len, "Failed to update schema version to 1.5: Could not add db_id: %s", st.error());
        return false;
    }
    // A "db_id" row is already there, so the step has nothing to do and the id stays the same
    // across repeated runs.
    if (M_sql_stmt_result_num_rows(st.s) > 0)
        return true;
    Stmt ins;
    ins.prepare("INSERT INTO \"misc\" (\"key\", \"val\") VALUES (?, ?)");
    char id[32];
    M_snprintf(id, sizeof(id), "%" PRId64, random_id());
    M_sql_stmt_bind_text_const(ins.s, "db_id", 0);
    M_sql_stmt_bind_text_dup(ins.s, id, 0);
    // The injected test stands first, and "||" then skips the insert, so a simulated failure
    // leaves no id behind.
    if (u.injected("add db_id") || M_sql_error_is_error(ins.run(nullptr))) {
        set_error(u.err, u.err_len, "Failed to update schema version to 1.5: Could not add db_id: %s",
                  u.injected("add db_id") ? "injected failure" : ins.error());
        return false;
    }
    return true;
}

// The expression list has a literal 0 at the place of auth_type, which the old shape lacks. If the
// step is repeated after the copy back, auth_type is set to 0 again, with the same result.
bool step_1_6(Upgrade &u)
{
    return rebuild(u, "user", o_user_15, 6, "id,pellornid",
                   "\"id\", \"auth_type\", \"username\", \"pellornid\", \"password_hash\", \"next_pull_ts\", \"last_seen_ts\"",
                   "\"id\", 0, \"username\", \"pellornid\", \"password_hash\", \"next_pull_ts\", \"last_seen_ts\"") &&
           drop_temp(u, "user");
}

// Carries the seven older columns over unchanged and adds profile_id unfilled. When step_1_6 ran
// just before, the table already has that column, and the copy simply leaves it out.
bool step_1_7(Upgrade &u)
{
    const char *cols =
        "\"id\", \"auth_type\", \"username\", \"pellornid\", \"password_hash\", \"next_pull_ts\", \"last_seen_ts\"";
    return rebuild(u, "user", o_user_16, 7, "id,pellornid", cols, cols) && drop_temp(u, "user");
}

// Adds proc_retry_cnt, unfilled, to the stored records. A mistake in this list would lose data of
// transactions not yet uploaded, since the original table is dropped on the way.
bool step_1_8(Upgrade &u)
{
    const char *cols = "\"u_ttid\", \"userid\", \"stored_ts\", \"last_send_ts\", \"amount\", \"type\"";
    return rebuild(u, "stored_trans_meta", o_stmeta_17, 6, "u_ttid,userid", cols, cols) &&
           drop_temp(u, "stored_trans_meta");
}

// ---- clean-up --------------------------------------------------------------------------

int64_t setting_int(int32_t id)
{
    // Reads a setting as a number and frees the text. The callers for the keep period and the pool
    // sizes replace results of 0 or less with their own default; the three timeouts in db_init are
    // passed on as read.
    char         *v = u_settings_get_value(id);
    const int64_t n = M_str_to_int64(v);
    M_free(v);
    return n;
}

// Identifies one expired tab. The objects are allocated in expire_stored, held by its list and
// freed there by hand.
struct Expired {
    int64_t u_ttid;
    int32_t userid;
};

// Response rows of one expired tab, bound into rsp.
M_sql_error_code add_expired_rows(M_sql_trans_t *trans, const Expired &e, const char *now_txt, M_sql_stmt_t *rsp,
                                  char *err, size_t err_len)
{
    // Queues one row in rsp; nothing is written until expire_stored runs the statement. The binds
    // follow the column order of its INSERT: u_ttid, userid, key, val, type. The texts are bound
    // as duplicates because key and val point into the result of the local st, which is gone by
    // the time rsp runs.
    auto add = [&](const char *key, const char *val, int64_t type) {
        M_sql_stmt_bind_int64(rsp, e.u_ttid);
        M_sql_stmt_bind_int32(rsp, e.userid);
        M_sql_stmt_bind_text_dup(rsp, key, 0);
        M_sql_stmt_bind_text_dup(rsp, val, 0);
        M_sql_stmt_bind_int64(rsp, type);
        M_sql_stmt_bind_new_row(rsp);
    };
    add("timestamp", now_txt, 2);
    add("verbiage", "STANDIN EXPIRED", 2);
    add("code", "DENY", 2);
    add("u_standin", "expired", 2);

    Stmt st;
    // Reads the tab's values while they still exist: cleanup_do deletes them from stored_trans
    // soon after, once the matching stored_trans_meta row has been removed.
    st.prepare("SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    M_sql_stmt_bind_int64(st.s, e.u_ttid);
    M_sql_stmt_bind_int32(st.s, e.userid);
    M_sql_error_code rc = st.run(trans);
    if (M_sql_error_is_error(rc)) {
        set_error(err, err_len, "%s", st.error());
        return rc;
    }
    static constexpr struct {
        const char *from;
        const char *to;
    } renamed[] = {{"u_cardholdername", "cardholdername"}, {"u_last4", "account"}, {"u_cardtype", "cardtype"},
                   {"u_pclevel", "pclevel"}};
    // The first rows are available straight after the run, so the body comes before the first
    // fetch. Each fetch that returns M_SQL_ERROR_SUCCESS_ROW brings a further batch, numbered from
    // row 0 again.
    do {
        for (size_t r = 0; r < M_sql_stmt_result_num_rows(st.s); r++) {
            const char *key = M_sql_stmt_result_text_direct(st.s, r, 0);
            const char *val = M_sql_stmt_result_text_direct(st.s, r, 1);
            if (key == nullptr)
                continue;
            const char *to = nullptr;
            for (const auto &m : renamed) {
                if (M_str_eq(key, m.from))
                    to = m.to;
            }
            // The order of these tests matters. The renamed keys and the "u_rcpt_" keys also begin
            // with "u_", so they must be picked out before the branch that drops that prefix.
            if (to != nullptr) {
                add(to, val, 2);
            } else if (M_str_eq_start(key, "u_rcpt_")) {
                // Skips the two characters "u_", so "u_rcpt_x" is stored as "rcpt_x".
                add(key + 2, val, 2);
            } else if (M_str_eq_start(key, "e_") || M_str_eq_start(key, "u_") || M_str_eq_start(key, "device_") ||
                       M_str_eq(key, "priority")) {
                continue;
            } else {
                // Remaining keys keep their name and get type 1. A stored key called "code"
                // therefore does not collide with the fixed "code" row above, which has type 2, as
                // type is part of the primary key.
                add(key, val, 1);
            }
        }
    } while (M_sql_stmt_fetch(st.s) == M_SQL_ERROR_SUCCESS_ROW);
    return M_SQL_ERROR_SUCCESS;
}

// Runs one statement with its integers bound first and the text after them, so the placeholders in
// the query must come in that order. A null text binds nothing, while an empty one is bound as a
// value. A failed prepare skips the binds and the run.
M_sql_error_code run_bound(M_sql_trans_t *trans, const char *query, const int64_t *ints, size_t nints,
                           const char *text, char *err, size_t err_len)
{
    Stmt             st;
    M_sql_error_code rc = st.prepare(query);
    for (size_t i = 0; rc == M_SQL_ERROR_SUCCESS && i < nints; i++)
        M_sql_stmt_bind_int64(st.s, ints[i]);
    if (rc == M_SQL_ERROR_SUCCESS && text != nullptr)
        M_sql_stmt_bind_text_const(st.s, text, 0);
    if (rc == M_SQL_ERROR_SUCCESS)
        rc = st.run(trans);
    if (M_sql_error_is_error(rc))
        set_error(err, err_len, "%s", st.error());
    return rc;
}

// Stored transactions older than 14 days: tabs (never uploaded) become
// "STANDIN EXPIRED" responses; records the upload sends (standin, passthrough
// and deny-list queue) are kept and logged for review on every pass.
M_sql_error_code expire_stored(M_sql_trans_t *trans, int64_t now, char *err, size_t err_len)
{
    Stmt sel;
    sel.prepare("SELECT \"u_ttid\", \"userid\", \"stored_ts\", \"amount\", \"type\" FROM \"stored_trans_meta\" "
                "WHERE \"stored_ts\" < ?");
    // With now at 1700000000 the limit is 1698790400, and records stored before that moment are
    // selected.
    M_sql_stmt_bind_int64(sel.s, now - EXPIRE_STORED_S);
    M_sql_error_code rc = sel.run(trans);
    if (M_sql_error_is_error(rc)) {
        set_error(err, err_len, "%s", sel.error());
        return rc;
    }
    M_list_t *tabs = M_list_create(nullptr, M_LIST_NONE);
    do {
        for (size_t r = 0; r < M_sql_stmt_result_num_rows(sel.s); r++) {
            const int64_t u_ttid = M_sql_stmt_result_int64_direct(sel.s, r, 0);
            const int32_t userid = M_sql_stmt_result_int32_direct(sel.s, r, 1);
            const int64_t type   = M_sql_stmt_result_int64_direct(sel.s, r, 4);
            // Tabs are collected first and converted after the loop, so the inserts and deletes
            // begin once the selection has been read to its end.
            if (type == 2) {
                auto *e = static_cast<Expired *>(M_malloc_zero(sizeof(Expired)));
                e->u_ttid = u_ttid;
                e->userid = userid;
                M_list_insert(tabs, e);
                continue;
            }
            const int64_t amount = M_sql_stmt_result_int64_direct(sel.s, r, 3);
            // Whole days, rounded down: 1300000 seconds give 15. The selection above makes the
            // result at least 14.
            const int64_t age    = (now - M_sql_stmt_result_int64_direct(sel.s, r, 2)) / 86400;
            // The sign is printed separately because integer division would lose it for small
            // amounts: -5 / 100 is 0. This way -5 prints as -0.05 and -1234 as -12.34.
            const int64_t absamt = amount < 0 ? -amount : amount;
            u_logging_log(U_LOG_WARN, 0, U_LOGID_SYS,
                          "Stored transaction U%" PRId64 " of user %d not uploaded after %" PRId64
                          " days, amount %s%" PRId64 ".%02" PRId64 ": kept for review",
                          u_ttid, userid, age, amount < 0 ? "-" : "", absamt / 100, absamt % 100);
        }
    } while (M_sql_stmt_fetch(sel.s) == M_SQL_ERROR_SUCCESS_ROW);

    const size_t n = M_list_len(tabs);
    if (n > 0) {
        char now_txt[32];
        M_snprintf(now_txt, sizeof(now_txt), "%" PRId64, now);
        Stmt meta;
        Stmt rsp;
        meta.prepare("INSERT INTO \"stored_response_meta\" (\"u_ttid\", \"ttid\", \"userid\", \"stored_ts\") "
                     "VALUES (?, ?, ?, ?)");
        rsp.prepare("INSERT INTO \"stored_response\" (\"u_ttid\", \"userid\", \"key\", \"val\", \"type\") "
                    "VALUES (?, ?, ?, ?, ?)");
        for (size_t i = 0; i < n && !M_sql_error_is_error(rc); i++) {
            const auto *e = static_cast<const Expired *>(M_list_at(tabs, i));
            M_sql_stmt_bind_int64(meta.s, e->u_ttid);
            // There is no real ttid for a tab that was not uploaded, so -1 stands in its place.
            M_sql_stmt_bind_int64(meta.s, -1);
            M_sql_stmt_bind_int32(meta.s, e->userid);
            // The response is dated now, not at the time of the tab. It thus gets the full keep
            // period and is not removed by the next pass for being old.
            M_sql_stmt_bind_int64(meta.s, now);
            M_sql_stmt_bind_new_row(meta.s);
            rc = add_expired_rows(trans, *e, now_txt, rsp.s, err, err_len);
        }
        // Both statements have gathered the rows of the whole list and are run once each. A
        // failure in either leaves the tabs in stored_trans_meta, as the deletes below are then
        // skipped.
        if (!M_sql_error_is_error(rc)) {
            rc = meta.run(trans);
            if (M_sql_error_is_error(rc))
                set_error(err, err_len, "%s", meta.error());
        }
        if (!M_sql_error_is_error(rc)) {
            rc = rsp.run(trans);
            if (M_sql_error_is_error(rc))
                set_error(err, err_len, "%s", rsp.error());
        }
        // Removes the metadata of the converted tabs. Their rows in stored_trans have lost their
        // anchor with that, and the first statement of the second list in cleanup_do deletes them.
        for (size_t i = 0; i < n && !M_sql_error_is_error(rc); i++) {
            const auto   *e     = static_cast<const Expired *>(M_list_at(tabs, i));
            const int64_t ids[] = {e->u_ttid, e->userid};
            rc = run_bound(trans, "DELETE FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ? AND \"userid\" = ?", ids, 2,
                           nullptr, err, err_len);
        }
    }
    // Reached after errors too. The list was created without callbacks, so its elements are freed
    // here one by one before the list itself goes.
    for (size_t i = 0; i < n; i++)
        M_free(const_cast<void *>(M_list_at(tabs, i)));
    M_list_destroy(tabs, false);
    return rc;
}

// Body of the clean-up transaction. It works from responses to expired tabs, then users and
// terminals, and finally the two keystores. The first failing statement ends the pass with its
// code, with the text in err.
M_sql_error_code cleanup_do(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    (void)arg;
    const int64_t now  = now_s();
    int64_t       days = setting_int(80); // standin/keep_response_days
    if (days <= 0)
        days = 30;

    // With the default of 30 days the limit is now - 2592000. The one-element arrays exist because
    // run_bound takes its integers as a pointer and a count.
    const int64_t  t_resp[]  = {now - days * 86400};
    const int64_t  t_user[]  = {now - USER_UNSEEN_S};
    const int64_t  t_term[]  = {now - TERMINAL_UNUSED_S};
    char          *host      = u_settings_get_value(U_SETTINGS_PAYMENT_SERVER_HOST);
    M_sql_error_code rc;

    // Old metadata goes first, and the second statement then finds the response rows that no
    // longer have any. Swapped, those rows would wait until the next pass.
    const struct {
        const char    *query;
        const int64_t *ints;
        size_t         nints;
        const char    *text;
    } before[] = {
        {"DELETE FROM \"stored_response_meta\" WHERE \"stored_ts\" < ?", t_resp, 1, nullptr},
        {"DELETE FROM \"stored_response\" WHERE \"u_ttid\" NOT IN (SELECT \"u_ttid\" FROM \"stored_response_meta\")",
         nullptr, 0, nullptr},
    };
    for (const auto &s : before) {
        rc = run_bound(trans, s.query, s.ints, s.nints, s.text, err, err_len);
        if (M_sql_error_is_error(rc)) {
            M_free(host);
            return rc;
        }
    }
    rc = expire_stored(trans, now, err, err_len);
    if (M_sql_error_is_error(rc)) {
        M_free(host);
        return rc;
    }
    // The order is a chain, as later statements look at tables pruned before. Users decide over
    // stored_keys, pellorn and command; pellorn decides over mcommand; terminals decide over
    // ld_meta and tcommand; ld_meta decides over ld and loadid_info. The list follows
    // expire_stored so that a user with a newly expired tab is kept by the new response. The IS
    // NOT NULL filters matter: one NULL in the list makes NOT IN never true, and nothing would be
    // deleted.
    const struct {
        const char    *query;
        const int64_t *ints;
        size_t         nints;
        const char    *text;
    } after[] = {
        {"DELETE FROM \"stored_trans\" WHERE \"u_ttid\" NOT IN (SELECT \"u_ttid\" FROM \"stored_trans_meta\")", nullptr,
         0, nullptr},
        {"DELETE FROM \"user\" WHERE \"last_seen_ts\" < ? AND \"id\" NOT IN (SELECT \"userid\" FROM \"stored_trans\" "
         "WHERE \"userid\" IS NOT NULL) AND \"id\" NOT IN (SELECT \"userid\" FROM \"stored_response\" WHERE \"userid\" "
         "IS NOT NULL)",
         t_user, 1, nullptr},
        {"DELETE FROM \"stored_keys\" WHERE \"userid\" NOT IN (SELECT \"id\" FROM \"user\" WHERE \"id\" IS NOT NULL)",
         nullptr, 0, nullptr},
        // The configured payment server's row is kept even before any user
        // refers to it.
        {"DELETE FROM \"pellorn\" WHERE \"id\" NOT IN (SELECT \"pellornid\" FROM \"user\" WHERE \"pellornid\" IS NOT "
         "NULL) AND (\"host\" IS NULL OR \"host\" <> ?)",
         nullptr, 0, host != nullptr ? host : ""},
        {"DELETE FROM \"mcommand\" WHERE \"pellornid\" NOT IN (SELECT \"id\" FROM \"pellorn\" WHERE \"id\" IS NOT "
         "NULL)",
         nullptr, 0, nullptr},
        {"DELETE FROM \"command\" WHERE \"userid\" NOT IN (SELECT \"id\" FROM \"user\" WHERE \"id\" IS NOT NULL)",
         nullptr, 0, nullptr},
        {"DELETE FROM \"terminal\" WHERE \"last_open_ts\" < ?", t_term, 1, nullptr},
        {"DELETE FROM \"ld_meta\" WHERE \"last_use_ts\" < ? AND \"loadid\" NOT IN (SELECT \"loadid\" FROM "
         "\"terminal\" WHERE \"loadid\" IS NOT NULL)",
         t_term, 1, nullptr},
        {"DELETE FROM \"ld\" WHERE \"loadid\" NOT IN (SELECT \"loadid\" FROM \"ld_meta\" WHERE \"loadid\" IS NOT NULL)",
         nullptr, 0, nullptr},
        {"DELETE FROM \"loadid_info\" WHERE \"loadid\" NOT IN (SELECT \"loadid\" FROM \"ld_meta\" WHERE \"loadid\" IS "
         "NOT NULL)",
         nullptr, 0, nullptr},
        {"DELETE FROM \"tcommand\" WHERE \"sid\" NOT IN (SELECT \"sid\" FROM \"terminal\" WHERE \"sid\" IS NOT NULL)",
         nullptr, 0, nullptr},
    };
    for (const auto &s : after) {
        rc = run_bound(trans, s.query, s.ints, s.nints, s.text, err, err_len);
        if (M_sql_error_is_error(rc)) {
            M_free(host);
            return rc;
        }
    }
    // Not earlier, because the pellorn entry of the list above holds this pointer until its
    // statement has run.
    M_free(host);

    // Key and password stores: entries of terminals and users no longer known.
    M_list_str_t *sids = ms_keystore_list();
    for (size_t i = 0; i < M_list_str_len(sids); i++) {
        const char *sid = M_list_str_at(sids, i);
        Stmt        st;
        st.prepare("SELECT 1 FROM \"terminal\" WHERE \"sid\" = ?");
        M_sql_stmt_bind_text_const(st.s, sid, 0);
        // Looked up through trans so that terminals deleted a moment ago in this same pass already
        // count as unknown. On the pool they might still be found.
        rc = st.run(trans);
        if (M_sql_error_is_error(rc)) {
            set_error(err, err_len, "%s", st.error());
            M_list_str_destroy(sids);
            return rc;
        }
        if (M_sql_stmt_result_num_rows(st.s) == 0)
            ms_keystore_remove(sid);
    }
    M_list_str_destroy(sids);
    M_list_u64_t *users = pwd_keystore_list();
    for (size_t i = 0; i < M_list_u64_len(users); i++) {
        const uint64_t id = M_list_u64_at(users, i);
        Stmt           st;
        st.prepare("SELECT 1 FROM \"user\" WHERE \"id\" = ?");
        M_sql_stmt_bind_int64(st.s, static_cast<int64_t>(id));
        rc = st.run(trans);
        if (M_sql_error_is_error(rc)) {
            set_error(err, err_len, "%s", st.error());
            M_list_u64_destroy(users);
            return rc;
        }
        // The user table can hold several rows with one id, for different pellornid values. A
        // single remaining row is enough to keep the entry.
        if (M_sql_stmt_result_num_rows(st.s) == 0)
            pwd_keystore_remove(id);
    }
    M_list_u64_destroy(users);
    return M_SQL_ERROR_SUCCESS;
}

// Adapter to the signature the thread pool expects. The result can be dropped because
// db_cleanup_run logs its own failures.
void cleanup_task(void *arg)
{
    (void)arg;
    db_cleanup_run();
}

// Turns text such as "prespawn | LOAD_BALANCE" into flag bits. Words are trimmed and compared
// without regard to case; unknown words are skipped without a message, and text with no known word
// gives 0.
uint32_t conn_flags(const char *text)
{
    uint32_t flags = 0;
    size_t   n     = 0;
    char   **parts = M_str_explode_str('|', text, &n);
    for (size_t i = 0; i < n; i++) {
        char *p = M_str_trim(parts[i]);
        if (M_str_caseeq(p, "prespawn"))
            flags |= M_SQL_CONNPOOL_FLAG_PRESPAWN_ALL;
        else if (M_str_caseeq(p, "no_autoretry_query"))
            flags |= M_SQL_CONNPOOL_FLAG_NO_AUTORETRY_QUERY;
        else if (M_str_caseeq(p, "load_balance"))
            flags |= M_SQL_CONNPOOL_FLAG_LOAD_BALANCE;
    }
    M_str_explode_free(parts, n);
    return flags;
}

// Resets the pointer, so that a second call does nothing and the null tests in db_cleanup_run and
// db_stall_check hold after the shut-down.
void destroy_pool()
{
    if (db_conn != nullptr)
        M_sql_connpool_destroy(db_conn);
    db_conn = nullptr;
}

// Default connection string: data/zorvane.db beside the INI file.
bool default_connection(char **conn, char *err, size_t err_len)
{
    char *ini  = u_settings_ini_filename();
    char *dir  = M_fs_path_dirname(ini, M_FS_SYSTEM_AUTO);
    // An INI name without a directory part falls back to ".", the working directory. The path is
    // then made absolute, so the database's location no longer depends on later changes of that
    // directory.
    char *data = M_fs_path_join_vparts(M_FS_SYSTEM_AUTO, 3, M_str_isempty(dir) ? "." : dir, "data", "zorvane.db");
    M_free(ini);
    M_free(dir);
    char *path = nullptr;
    if (M_fs_path_norm(&path, data, M_FS_PATH_NORM_ABSOLUTE | M_FS_PATH_NORM_HOME, M_FS_SYSTEM_AUTO) !=
        M_FS_ERROR_SUCCESS) {
        set_error(err, err_len, "Failed to normalize path: %s", data);
        M_free(data);
        return false;
    }
    M_free(data);
    char *pdir = M_fs_path_dirname(path, M_FS_SYSTEM_AUTO);
    if (M_fs_perms_can_access(pdir, 0) != M_FS_ERROR_SUCCESS &&
        zorvane::misc::make_private_dir(pdir) != M_FS_ERROR_SUCCESS) {
        set_error(err, err_len, "Failed to create data directory for %s database", "Zorvane");
        M_free(pdir);
        M_free(path);
        return false;
    }
    M_free(pdir);
    // *conn is written here and nowhere earlier, so on failure the caller gets nothing to free. On
    // success the string belongs to the caller.
    M_asprintf(conn, "path=%s;integrity_check=yes", path);
    M_free(path);
    return true;
}

// Creates the tables in the order of schema, where misc comes last; db_init takes the presence of
// misc as the sign that the schema exists. The index on stored_trans_meta is not made here but in
// db_init, which covers older files as well.
bool create_schema(char *err, size_t err_len)
{
    for (const auto &t : schema) {
        char e[256] = "";
        if (M_sql_error_is_error(create_table(t.name, t.cols, t.ncols, t.pk, e, sizeof(e)))) {
            set_error(err, err_len, "Failed to create \"%s\" table: %s", t.name, e);
            return false;
        }
    }
    Stmt st;
    st.prepare("INSERT INTO \"misc\" (\"key\", \"val\") VALUES (?, ?)");
    char id[32];
    M_snprintf(id, sizeof(id), "%" PRId64, random_id());
    M_sql_stmt_bind_text_const(st.s, "schema", 0);
    // Has to agree with U_DB_SCHEMA_MAJOR and U_DB_SCHEMA_MINOR. db_init runs db_schema_update on
    // a new file too, and a lower number here would start upgrade steps on tables that are already
    // current.
    M_sql_stmt_bind_text_const(st.s, "1.8", 0);
    M_sql_stmt_bind_new_row(st.s);
    M_sql_stmt_bind_text_const(st.s, "db_id", 0);
    M_sql_stmt_bind_text_dup(st.s, id, 0);
    // Closes the second row. Version and id go out in one INSERT, so the file does not end up with
    // one and not the other.
    M_sql_stmt_bind_new_row(st.s);
    if (M_sql_error_is_error(st.run(nullptr))) {
        set_error(err, err_len, "Failed to set misc info: %s", st.error());
        return false;
    }
    return true;
}

} // namespace

namespace zorvane::db {
// Makes the file-local parser callable from outside. On failure *major may already have been
// changed.
bool parse_schema_version(const char *text, int32_t *major, int32_t *minor)
{
    return parse_version(text, major, minor);
}

// Stores the pointer, not a copy, so the label must stay valid while upgrades can run. Passing
// nullptr turns the failure off again.
void fail_upgrade_at(const char *label)
{
    fail_label.store(label);
}
} // namespace zorvane::db

// ---- public calls ------------------------------------------------------------------------

bool db_schema_get_version(char *err, size_t err_len, int32_t *major, int32_t *minor)
{
    Stmt st;
    st.prepare("SELECT \"val\" FROM \"misc\" WHERE \"key\" = ?");
    M_sql_stmt_bind_text_const(st.s, "schema", 0);
    if (M_sql_error_is_error(st.run(nullptr))) {
        set_error(err, err_len, "Failed to determine schema version: %s", st.error());
        return false;
    }
    // v points into the result held by st and is used while st is alive. A missing row gives
    // nullptr, which is reported as a malformed version with empty text.
    const char *v = M_sql_stmt_result_num_rows(st.s) > 0 ? M_sql_stmt_result_text_direct(st.s, 0, 0) : nullptr;
    int32_t     ma = 0;
    int32_t     mi = 0;
    if (v == nullptr || !parse_version(v, &ma, &mi)) {
        set_error(err, err_len, "Failed to determine schema version: version (%s) malformed", v != nullptr ? v : "");
        return false;
    }
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "Detected DB schema version: %d.%d", ma, mi);
    // The outputs are optional and are written after the whole text has parsed, so on failure they
    // keep their old values.
    if (major != nullptr)
        *major = ma;
    if (minor != nullptr)
        *minor = mi;
    return true;
}

// Writes the version text for the given minor under the fixed major. db_schema_update calls it
// after a step has succeeded, so a step that was cut short is still recorded at the old version
// and runs again.
bool db_schema_update_version(char *err, size_t err_len, int32_t minor)
{
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "Setting DB schema version: %d.%d", U_DB_SCHEMA_MAJOR, minor);
    char v[32];
    M_snprintf(v, sizeof(v), "%d.%d", U_DB_SCHEMA_MAJOR, minor);
    Stmt st;
    st.prepare("UPDATE \"misc\" SET \"val\" = ? WHERE \"key\" = ?");
    M_sql_stmt_bind_text_const(st.s, v, 0);
    M_sql_stmt_bind_text_const(st.s, "schema", 0);
    if (M_sql_error_is_error(st.run(nullptr))) {
        set_error(err, err_len, "Failed to update schema version: %s", st.error());
        return false;
    }
    return true;
}

bool db_schema_update(char *err, size_t err_len)
{
    using step_fn = bool (*)(Upgrade &);
    // Indexed by the current minor version: steps[0] leads from 1.0 to 1.1. A new schema version
    // needs a new entry at the end, together with a higher U_DB_SCHEMA_MINOR.
    static constexpr step_fn steps[] = {step_1_1, step_1_2, step_1_3, step_1_4, step_1_5, step_1_6, step_1_7, step_1_8};
    // The version is read back from the database in each round. A file at 1.6 runs step_1_7, is
    // marked 1.7, runs step_1_8, is marked 1.8, and the next round returns true.
    for (;;) {
        int32_t major = 0;
        int32_t minor = 0;
        if (!db_schema_get_version(err, err_len, &major, &minor))
            return false;
        // Also protects the array access below: a negative minor must not get as far as
        // steps[minor].
        if (major < 1 || minor < 0) {
            set_error(err, err_len, "Invalid DB schema version %d.%d", major, minor);
            return false;
        }
        if (major >= 2) {
            set_error(err, err_len, "DB Schema %d.%d is not compatible with application schema %d.%d", major, minor,
                      U_DB_SCHEMA_MAJOR, U_DB_SCHEMA_MINOR);
            return false;
        }
        if (minor == U_DB_SCHEMA_MINOR)
            return true;
        // A higher minor is taken as compatible and the file is used unchanged, whereas a major of
        // 2 or more is refused above.
        if (minor > U_DB_SCHEMA_MINOR) {
            u_logging_log(U_LOG_WARN, 0, U_LOGID_SYS, "Using DB with newer but compatible schema");
            return true;
        }
        Upgrade u{minor + 1, err, err_len};
        if (!steps[minor](u))
            return false;
        if (!db_schema_update_version(err, err_len, minor + 1))
            return false;
    }
}

// Brings the database up or returns false with the reason in err. Failures up to the pool start
// release the connection pool alone; later ones go through db_deinit, which accepts parts not yet
// created. A caller that passes no buffer gets a local one, so the rest needs no null tests.
bool db_init(char *err, size_t err_len)
{
    char  scratch[64];
    if (err == nullptr || err_len == 0) {
        err     = scratch;
        err_len = sizeof(scratch);
    }
    err[0] = '\0';

    char *driver = u_settings_get_value(43);
    if (M_str_isempty(driver)) {
        M_free(driver);
        driver = M_strdup("sqlite");
    }
    char *conn = u_settings_get_value(44);
    // The default file applies to sqlite alone. For another driver an empty connection string is
    // an error, reported just below.
    if (M_str_isempty(conn) && M_str_eq(driver, "sqlite")) {
        M_free(conn);
        conn = nullptr;
        if (!default_connection(&conn, err, err_len)) {
            M_free(driver);
            return false;
        }
    }
    if (M_str_isempty(conn)) {
        set_error(err, err_len, "db.connection cannot be empty");
        M_free(driver);
        M_free(conn);
        return false;
    }
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "DB type: '%s', connection string: '%s'", driver, conn);

    char   *user     = u_settings_get_value(52);
    char   *pass     = u_settings_get_value(53);
    char   *flags    = u_settings_get_value(46);
    int64_t nconns   = setting_int(47);
    char   *ro       = u_settings_get_value(45);
    int64_t nroconns = setting_int(48);
    if (nconns <= 0)
        nconns = 2;
    if (nroconns <= 0)
        nroconns = 2;

    M_sql_error_code rc = M_sql_connpool_create(&db_conn, driver, conn, user, pass, static_cast<size_t>(nconns),
                                                conn_flags(flags), err, err_len);
    // Overwrites this copy of the password before it is freed, as M_free alone need not clear the
    // memory. It must follow the pool creation, which reads it.
    if (pass != nullptr)
        zorvane::misc::wipe(pass, M_str_len(pass));
    M_free(driver);
    M_free(conn);
    M_free(user);
    M_free(pass);
    M_free(flags);
    if (!M_sql_error_is_error(rc) && !M_str_isempty(ro))
        rc = M_sql_connpool_add_readonly_pool(db_conn, ro, static_cast<size_t>(nroconns), err, err_len);
    M_free(ro);
    if (!M_sql_error_is_error(rc)) {
        M_sql_connpool_set_timeouts(db_conn, setting_int(49), setting_int(50), setting_int(51));
        // Registered before the pool is started, so that the connections made during the start are
        // logged too.
        M_sql_connpool_add_trace(db_conn, db_trace, nullptr);
        rc = M_sql_connpool_start(db_conn, err, err_len);
    }
    if (M_sql_error_is_error(rc)) {
        destroy_pool();
        return false;
    }

    if (!M_sql_table_exists(db_conn, "misc") && !create_schema(err, err_len)) {
        db_deinit();
        return false;
    }
    // Runs for a newly created file as well; there it finds the current version and returns at
    // once.
    if (!db_schema_update(err, err_len)) {
        db_deinit();
        return false;
    }
    // The standin limits sum a user's stored records: an index on the user
    // keeps that from reading every stored record. Made on any file that
    // lacks it (new, upgraded or already current); older builds open a file
    // that has it as before.
    {
        char e[256] = "";
        if (M_sql_error_is_error(exec_simple(nullptr,
                                             "CREATE INDEX IF NOT EXISTS \"i_stored_trans_meta_userid\" ON "
                                             "\"stored_trans_meta\" (\"userid\")",
                                             e, sizeof(e)))) {
            set_error(err, err_len, "Failed to create index on \"stored_trans_meta\": %s", e);
            db_deinit();
            return false;
        }
    }
    {
        Stmt st;
        st.prepare("SELECT \"val\" FROM \"misc\" WHERE \"key\" = ?");
        M_sql_stmt_bind_text_const(st.s, "db_id", 0);
        if (M_sql_error_is_error(st.run(nullptr))) {
            set_error(err, err_len, "Failed to read DB ID: %s", st.error());
            db_deinit();
            return false;
        }
        const char *id = M_sql_stmt_result_num_rows(st.s) > 0 ? M_sql_stmt_result_text_direct(st.s, 0, 0) : nullptr;
        // A missing row, a NULL and an empty text are treated alike: the start fails.
        if (M_str_isempty(id)) {
            set_error(err, err_len, "DB ID is empty");
            db_deinit();
            return false;
        }
        u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "DB ID: '%s'", id);
    }

    // Eight cores give an upper limit of 32 threads. The minimum of 2 matches the lower limit
    // passed below, so the upper one can't fall under it.
    size_t max_threads = 4 * M_thread_num_cpu_cores();
    if (max_threads < 2)
        max_threads = 2;
    db_tpool        = M_threadpool_create(2, max_threads, 60000, 0);
    db_tpool_parent = db_tpool != nullptr ? M_threadpool_parent_create(db_tpool) : nullptr;
    if (db_tpool_parent == nullptr) {
        set_error(err, err_len, "Failed to start DB thread pool");
        db_deinit();
        return false;
    }
    // Runs in this thread, so the first pass is over before db_init returns. Its result is not
    // used: a failed clean-up is logged and the start still succeeds.
    db_cleanup_run();
    return true;
}

// The order matters: queued clean-ups use db_conn, so they are waited for before the threads and
// then the connections go. The pointers are reset, which makes a repeated call, or one after a
// partly failed db_init, do nothing for the missing parts.
void db_deinit(void)
{
    if (db_tpool_parent != nullptr) {
        M_threadpool_parent_wait(db_tpool_parent);
        M_threadpool_parent_destroy(db_tpool_parent);
    }
    db_tpool_parent = nullptr;
    if (db_tpool != nullptr)
        M_threadpool_destroy(db_tpool);
    db_tpool = nullptr;
    destroy_pool();
}

void db_set_modify_pending(bool pending)
{
    modify_pending.store(pending);
}

// Queues one clean-up and returns without waiting for it. It does nothing while a modification is
// pending or before the thread pool exists; the request is dropped then, not remembered.
void db_cleanup(void)
{
    if (modify_pending.load() || db_tpool_parent == nullptr)
        return;
    void *args[] = {nullptr};
    M_threadpool_dispatch(db_tpool_parent, cleanup_task, args, 1);
}

// Runs a whole pass in the calling thread, as one transaction. Without a pool it returns
// M_SQL_ERROR_INVALID_USE. Failures are logged here, so callers may ignore the code.
M_sql_error_code db_cleanup_run(void)
{
    if (db_conn == nullptr)
        return M_SQL_ERROR_INVALID_USE;
    char                   err[256] = "";
    const M_sql_error_code rc =
        M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, cleanup_do, nullptr, err, sizeof(err));
    if (M_sql_error_is_error(rc))
        u_logging_log(U_LOG_ERROR, 0, U_LOGID_SYS, "DB clean-up failed: %s", err);
    return rc;
}

// Does nothing without a pool. The stall cases in db_trace, registered on this pool by db_init,
// turn such events into warnings.
void db_stall_check(void)
{
    if (db_conn != nullptr)
        M_sql_connpool_trace_stalls(db_conn, 60, 10, 300);
}

void db_trace(M_sql_trace_t event, const M_sql_trace_data_t *data, void *arg)
{
    (void)arg;
    // Shifted by one so that connection 0 appears as 1 in the log.
    const uint64_t id = static_cast<uint64_t>(M_sql_trace_get_conn_id(data)) + 1;
    const uint32_t ty = U_LOGID_DB_CONN;
    switch (event) {
        case M_SQL_TRACE_CONNECTED:
            u_logging_log(U_LOG_CONN, id, ty, "Connected to DB (%llu ms)",
                          static_cast<unsigned long long>(M_sql_trace_get_duration_ms(data)));
            break;
        case M_SQL_TRACE_CONNECT_FAILED:
        case M_SQL_TRACE_CONNFAIL:
        case M_SQL_TRACE_TRANFAIL:
        case M_SQL_TRACE_DRIVER_ERROR:
            u_logging_log(U_LOG_CONN, id, ty, "ERROR: %s", M_sql_trace_get_error_string(data));
            break;
        case M_SQL_TRACE_DISCONNECTED:
            u_logging_log(U_LOG_CONN, id, ty, "Disconnected from to DB");
            break;
        case M_SQL_TRACE_BEGIN_START:
            u_logging_log(U_LOG_SQL, id, ty, "Begin Start");
            break;
        case M_SQL_TRACE_BEGIN_FINISH:
            u_logging_log(U_LOG_SQL, id, ty, "Begin Finish");
            break;
        case M_SQL_TRACE_ROLLBACK_START:
            u_logging_log(U_LOG_SQL, id, ty, "Rollback Start");
            break;
        case M_SQL_TRACE_ROLLBACK_FINISH:
            u_logging_log(U_LOG_SQL, id, ty, "Rollback Finish");
            break;
        case M_SQL_TRACE_COMMIT_START:
            u_logging_log(U_LOG_SQL, id, ty, "Commit Start");
            break;
        case M_SQL_TRACE_COMMIT_FINISH:
            u_logging_log(U_LOG_SQL, id, ty, "Commit Finish");
            break;
        case M_SQL_TRACE_EXECUTE_FINISH: {
            // Prefers the prepared form of the query and falls back to the caller's form. Both may
            // be missing, and the log call then gets "" because %s needs a string.
            const char *q = M_sql_trace_get_query_prepared(data);
            if (q == nullptr)
                q = M_sql_trace_get_query_user(data);
            u_logging_log(U_LOG_SQL, id, ty, "Query: %s", q != nullptr ? q : "");
            const M_sql_error_code e = M_sql_trace_get_error(data);
            if (M_sql_error_is_error(e))
                u_logging_log(U_LOG_SQL, id, ty, "Query Error %s: %s", M_sql_error_string(e),
                              M_sql_trace_get_error_string(data));
            break;
        }
        case M_SQL_TRACE_STALL_QUERY: {
            const char *q = M_sql_trace_get_query_prepared(data);
            if (q == nullptr)
                q = M_sql_trace_get_query_user(data);
            const auto ms = static_cast<unsigned long long>(M_sql_trace_get_duration_ms(data));
            // The row count is added from two bound rows on, as with the multi-row inserts of
            // expire_stored, where it helps to explain a long run time.
            if (M_sql_trace_get_bind_rows(data) < 2)
                u_logging_log(U_LOG_WARN, id, ty, "Possible Query Stall (%llums), Query: %s", ms, q != nullptr ? q : "");
            else
                u_logging_log(U_LOG_WARN, id, ty, "Possible Query Stall (%llums), Rows: %zu Query: %s", ms,
                              M_sql_trace_get_bind_rows(data), q != nullptr ? q : "");
            break;
        }
        case M_SQL_TRACE_STALL_TRANS_IDLE:
            // The first figure is the idle time, the second the age of the whole transaction.
            u_logging_log(U_LOG_WARN, id, ty, "Possible Transaction Stall, idle for %llums, overall transaction opened for %llums",
                          static_cast<unsigned long long>(M_sql_trace_get_duration_ms(data)),
                          static_cast<unsigned long long>(M_sql_trace_get_total_duration_ms(data)));
            break;
        case M_SQL_TRACE_STALL_TRANS_LONG: {
            const char *q  = M_sql_trace_get_query_prepared(data);
            // Uses the total duration, since the event concerns the transaction as a whole and not
            // its current query, which may not exist.
            const auto  ms = static_cast<unsigned long long>(M_sql_trace_get_total_duration_ms(data));
            if (q != nullptr)
                u_logging_log(U_LOG_WARN, id, ty, "Possible Transaction Stall transaction opened for %llums, current query: %s",
                              ms, q);
            else
                u_logging_log(U_LOG_WARN, id, ty,
                              "Possible Transaction Stall transaction opened for %llums, no current query.", ms);
            break;
        }
        default:
            break;
    }
}
