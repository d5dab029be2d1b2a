// "Payment Server bin ranges": keeps the BIN tables of the configured payment
// server fresh in the "mcommand" table and loaded into global_binrange.
#include "src/flow/u_flow.hpp"
#include "src/flow/u_flow_sql.hpp"

#include <zorvane/card.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>

#include <initializer_list>

using namespace u_flow;

namespace {

// Shared and exclusive holds of global_binrange_lock (none before the link
// is set up).
struct read_hold {
    // The pointer is tested here and again in the destructor, so global_binrange_lock must not be
    // set or cleared while a hold exists, or lock and unlock would no longer pair.
    read_hold()
    {
        if (global_binrange_lock != nullptr)
            M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_READ);
    }
    ~read_hold()
    {
        if (global_binrange_lock != nullptr)
            M_thread_rwlock_unlock(global_binrange_lock);
    }
    // A copy would release the same hold a second time in its destructor.
    read_hold(const read_hold &)            = delete;
    read_hold &operator=(const read_hold &) = delete;
};

// The answer is a snapshot: the read lock is gone once this returns, so the result may steer the
// flow but does not allow the caller to use global_binrange.
bool have_tables()
{
    read_hold h;
    return global_binrange != nullptr;
}

// Leaves its verdict in user_data under "expired" instead of in the return value. The verdict
// starts as "true", so a failed query, a missing row and a time already reached all lead to a new
// pull. With next_pull_ts 1000, a check at 999 writes "false", while one at 1000 leaves "true".
bool due_check(u_txn_st *txn, const char *command)
{
    M_hash_dict_insert(txn->user_data, "expired", "true");
    stmt s("SELECT \"next_pull_ts\" FROM \"mcommand\" WHERE \"pellornid\" = ? AND \"command\" = ?");
    s.i32(db_pellornid).text(command);
    if (!M_sql_error_is_error(s.run(nullptr)) && s.rows() > 0 &&
        static_cast<int64_t>(M_time()) < s.i64_at(0, 0))
        M_hash_dict_insert(txn->user_data, "expired", "false");
    return true;
}
bool due_bin(u_txn_st *txn) { return due_check(txn, "binranges"); }
bool due_pcbin(u_txn_st *txn) { return due_check(txn, "pcbinranges"); }

// Both due checks write the same "expired" key, so this must be read in the post step of the query
// that wrote it, before the other check replaces it.
bool is_due(const u_txn_st *txn) { return M_str_istrue(M_hash_dict_get_direct(txn->user_data, "expired")); }

// Reads first whether the row exists, then updates or inserts it, with both statements run on the
// caller's transaction. On an error the text goes to err and the code is returned to the caller.
M_sql_error_code store(M_sql_trans_t *sql, u_txn_st *txn, const char *command, int64_t low, int64_t high, char *err,
                       size_t err_len)
{
    stmt sel("SELECT \"command\" FROM \"mcommand\" WHERE \"pellornid\" = ? AND \"command\" = ?");
    sel.i32(db_pellornid).text(command);
    M_sql_error_code rc = sel.run(sql);
    if (M_sql_error_is_error(rc)) {
        set_error(err, err_len, "Failed to read bin ranges");
        return rc;
    }
    const bool  update = sel.rows() > 0;
    // got_bin and got_pcbin leave the answer under this one key, so each answer has to be stored
    // before the next one is taken.
    const char *data   = M_hash_dict_get_direct(txn->db_request, "range_data");
    // Both statements list their placeholders in the same order (data, next_pull_ts, pellornid,
    // command), which lets one chain of binds serve either. A change to one statement's order must
    // be made in the other too.
    stmt        w(update ? "UPDATE \"mcommand\" SET \"data\" = ?, \"next_pull_ts\" = ? WHERE \"pellornid\" = ? AND "
                           "\"command\" = ?"
                         : "INSERT INTO \"mcommand\" (\"data\", \"next_pull_ts\", \"pellornid\", \"command\") VALUES "
                           "(?, ?, ?, ?)");
    w.text(data != nullptr ? data : "").i64(u_gen_rand_time(low, high)).i32(db_pellornid).text(command);
    rc = w.run(sql);
    if (M_sql_error_is_error(rc))
        set_error(err, err_len, "Failed to %s bin ranges", update ? "update" : "insert");
    return rc;
}

M_sql_error_code store_bin(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    // The bounds for the next pull, taken as seconds, are 24 and 28 hours.
    return store(sql, T(arg), "binranges", 86400, 100800, err, err_len);
}
M_sql_error_code store_pcbin(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    // Taken as seconds, these bounds are 7 days and 8 days 4 hours, so this table is pulled far
    // less often than "binranges".
    return store(sql, T(arg), "pcbinranges", 604800, 705600, err, err_len);
}

// The stored texts into user_data; nothing stored for "binranges" counts as
// a failed pull, so that no empty table stands in for missing ranges.
bool reader(u_txn_st *txn)
{
    // Only "binranges" sets this. A stored "pcbinranges" text alone still makes the function
    // return false, while a missing one is accepted.
    bool have_bins = false;
    for (const char *command : {"binranges", "pcbinranges"}) {
        stmt s("SELECT \"data\" FROM \"mcommand\" WHERE \"pellornid\" = ? AND \"command\" = ?");
        s.i32(db_pellornid).text(command);
        if (M_sql_error_is_error(s.run(nullptr)))
            return false;
        if (s.rows() > 0 && s.text_at(0, 0) != nullptr) {
            M_hash_dict_insert(txn->user_data, command, s.text_at(0, 0));
            have_bins = have_bins || M_str_eq(command, "binranges");
        }
    }
    return have_bins;
}

/* ---- "Payment Server bin ranges - Load" ---- */

bool load_pre(void *data, status_t *, uint64_t *)
{
    // The query machine runs whatever function db_func holds, so it is set in the pre step, right
    // before that machine starts.
    T(data)->db_func = reader;
    return true;
}

status_t load_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub != DONE) {
        u_flow_log(txn, U_LOG_WARN, "Failed to load global bin range: DB pull failed");
        // Ends this machine without an error: a table loaded earlier stays in use, and reload_post
        // decides whether having none is a failure.
        return DONE;
    }
    const char   *bins  = M_hash_dict_get_direct(txn->user_data, "binranges");
    const char   *pc    = M_hash_dict_get_direct(txn->user_data, "pcbinranges");
    QZ_binranges *table = nullptr;
    char          err[256] = {0};
    // The table is built before the write lock is taken, so readers are not held up while the
    // texts are parsed. If this fails, global_binrange is left untouched.
    if (QZ_binranges_create(&table, bins != nullptr ? bins : "", pc != nullptr ? pc : "", nullptr, err,
                            sizeof(err)) != QZ_BINRANGES_SUCCESS ||
        table == nullptr) {
        QZ_binranges_destroy(table);
        u_flow_log(txn, U_LOG_WARN, "Failed to load global bin range: %s", err);
        return NEXT;
    }
    if (global_binrange_lock != nullptr)
        M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_WRITE);
    // Only the pointer swap happens under the write lock. The old table is destroyed after the
    // release, when no reader can still be using it, provided that readers use the pointer only
    // while they hold the read lock.
    QZ_binranges *old = global_binrange;
    global_binrange   = table;
    if (global_binrange_lock != nullptr)
        M_thread_rwlock_unlock(global_binrange_lock);
    QZ_binranges_destroy(old);
    return NEXT;
}

/* ---- "Payment Server bin ranges" ---- */

bool bin_due_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_func = due_bin;
    return true;
}

// Chooses between three ways: ranges that are due go to 2 for a pull, ranges that are fresh but
// not in memory go to 16 to be loaded from the database, and otherwise 6 checks the pc ranges. The
// query's own status is ignored because a failed check already counts as due.
status_t bin_due_post(void *data, status_t, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (is_due(txn)) {
        txn->binranges_reload = 1;
        *next                 = 2;
    } else if (!have_tables()) {
        txn->binranges_reload = 1;
        *next                 = 16;
    } else {
        *next = 6;
    }
    return NEXT;
}

status_t ask_bin(void *data, uint64_t *)
{
    M_hash_dict_insert(T(data)->server_request, "action", "termload");
    M_hash_dict_insert(T(data)->server_request, "termload", "binranges");
    return NEXT;
}

// An answer of class 1 goes on to be stored in step 5. After any other answer the flow keeps
// working with what it has: the table in memory, or else an attempt at 16 to load the stored
// texts.
status_t got_bin(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->server_class == 1) {
        M_hash_dict_insert(txn->db_request, "range_data", txn->server_raw != nullptr ? txn->server_raw : "");
        return NEXT;
    }
    if (have_tables()) {
        // Takes back the flag set by bin_due_post, since nothing new was stored. pc_due_post may
        // still set it again.
        txn->binranges_reload = 0;
        *next                 = 6;
    } else {
        u_flow_log(txn, U_LOG_WARN, "Failed to receive BIN ranges");
        txn->binranges_reload = 1;
        *next                 = 16;
    }
    return NEXT;
}

bool store_bin_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = store_bin;
    return true;
}

bool pc_due_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_func = due_pcbin;
    return true;
}

status_t pc_due_post(void *data, status_t, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (is_due(txn)) {
        txn->binranges_reload = 1;
        *next                 = 7;
    } else {
        *next = 16;
    }
    return NEXT;
}

status_t ask_pcbin(void *data, uint64_t *)
{
    M_hash_dict_insert(T(data)->server_request, "action", "termload");
    M_hash_dict_insert(T(data)->server_request, "termload", "pcbinranges");
    return NEXT;
}

// A failed pull is not fatal here: the flow jumps to 16 with binranges_reload still set, so the
// load works from the texts already stored.
status_t got_pcbin(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->server_class == 1) {
        M_hash_dict_insert(txn->db_request, "range_data", txn->server_raw != nullptr ? txn->server_raw : "");
        return NEXT;
    }
    *next = 16;
    return NEXT;
}

bool store_pcbin_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = store_pcbin;
    return true;
}

// Skips the load when nothing asked for a reload and a table is already in memory.
bool reload_pre(void *data, status_t *, uint64_t *)
{
    return T(data)->binranges_reload || !have_tables();
}

// Judges by the table in memory and not by the load's status, so a failed reload on top of an
// older table is no failure.
status_t reload_post(void *data, status_t, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!have_tables()) {
        u_txn_set_result(txn, U_RES_FAILURE32, "Failed to receive BIN ranges");
        u_flow_log(txn, U_LOG_WARN, "Global bin range is not loaded!");
        u_txn_set_standin_initalize_failure(txn);
    }
    return NEXT;
}

status_t loaded_check(void *data, uint64_t *)
{
    if (!have_tables())
        u_flow_log(T(data), U_LOG_WARN, "Global bin range is not loaded!");
    return NEXT;
}

} // namespace

M_state_machine_t *u_create_state_machine_binranges_load()
{
    M_state_machine_t *m = u_flow_create(0, "Payment Server bin ranges - Load");
    u_flow_sub(m, 2, 0, "Loading bin range information", u_create_state_machine_db_query(), load_pre, load_post);
    return m;
}

// The step numbers are jump targets written into *next by the functions above (2, 6, 7 and 16), so
// renumbering a step means changing those too. A run that pulls both tables passes through 1 to
// 10, then 16 and 17.
M_state_machine_t *u_create_state_machine_binranges()
{
    M_state_machine_t *m = u_flow_create(0, "Payment Server bin ranges");
    u_flow_sub(m, 1, 0, "Checking the Payment Server bin range status", u_create_state_machine_db_query(),
               bin_due_pre, bin_due_post);
    u_flow_state(m, 2, 0, "Requesting bin ranges from the Payment Server", ask_bin);
    u_flow_sub(m, 3, 0, "Sending request for bin ranges to the Payment Server", u_create_state_machine_pellorn());
    u_flow_state(m, 4, 0, "Processing bin ranges", got_bin);
    u_flow_sub(m, 5, 0, "Saving bin ranges", u_create_state_machine_db_query(), store_bin_pre);
    u_flow_sub(m, 6, 0, "Checking the Payment Server pc bin range status", u_create_state_machine_db_query(),
               pc_due_pre, pc_due_post);
    u_flow_state(m, 7, 0, "Requesting pc bin ranges from the Payment Server", ask_pcbin);
    u_flow_sub(m, 8, 0, "Sending request for pc bin ranges to the Payment Server", u_create_state_machine_pellorn());
    u_flow_state(m, 9, 0, "Processing pc bin ranges", got_pcbin);
    u_flow_sub(m, 10, 0, "Saving pc bin ranges", u_create_state_machine_db_query(), store_pcbin_pre);
    u_flow_sub(m, 16, 0, "Loading bin ranges", u_create_state_machine_binranges_load(), reload_pre, reload_post);
    u_flow_state(m, 17, 0, "Loading bin range information", loaded_check);
    return m;
}
