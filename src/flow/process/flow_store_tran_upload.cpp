// "Send stored transactions": one upload run, which sends the stored
// transactions of the eligible users one at a time on the upload
// connection and keeps or releases each by the server's answer;
// "Sending transactions": the u_standin send request that starts a run; the
// run's starter and runner on the event loop.
//
// The run's data is the upload object (u_uptxn_st). Its database work runs
// on the DB pool and its answers arrive in the upload connection's callback
// on the loop; both hand the outcome over under g_up_mu and queue the
// runner, which steps the machine under the same lock.
#include "flow_stored.hpp"

#include "src/comm_pellorn_int.hpp"
#include "src/flow/u_flow.hpp"
#include "src/u_stored_sql_int.hpp"

#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/io.h>
#include <quarnix/thread/m_thread.h>
#include <quarnix/tls.h>

#include <chrono>
#include <cinttypes>
#include <mutex>

using namespace u_flow;

namespace {

constexpr size_t  k_tls_layer  = static_cast<size_t>(-1);
constexpr int32_t SETTING_HOST = 1;

// DB work states of the upload object: nothing, named and waiting to be
// handed to the pool, running on the pool.
enum : int32_t { DB_NONE = 0, DB_PENDING = 1, DB_RUNNING = 2 };

// Guards the upload object between the loop, the DB pool and the connection callback. It is not
// recursive, and the runner holds it for a whole pass of the machine. Where both locks are needed,
// this one is taken before u_comm_mutex(), as in unlock_one; the starter releases u_comm_mutex()
// before taking this one.
std::mutex g_up_mu; // the client reports through the loop, never from inside a send
bool       g_upload_running = false; // under u_comm_mutex()

// Upload starts that "send" requests asked for, and those the starter has
// dealt with (a run started, or refused); stored transactions the payment
// server answered for good. Under u_comm_mutex(); g_upload_changed is
// broadcast when the starter deals with a request's start and when a run
// ends.
uint64_t         g_starts_asked   = 0;
// Compared with g_starts_asked by u_store_tran_upload_wait, so a start that is queued but not yet
// handled is not mistaken for a finished run.
uint64_t         g_starts_served  = 0;
// A running total across runs, not reset when a run starts.
uint64_t         g_answered       = 0;
M_thread_cond_t *g_upload_changed = nullptr;
M_thread_once_t  g_cond_once      = M_THREAD_ONCE_STATIC_INITIALIZER;

// The starter's argument when a request asked for the run.
char k_requested_start;

void make_cond(uint64_t) { g_upload_changed = M_thread_cond_create(0); }

// Creates the condition on first use through M_thread_once, so a waiter and the starter get the
// same one whichever comes first.
M_thread_cond_t *upload_changed()
{
    M_thread_once(&g_cond_once, make_cond, 0);
    return g_upload_changed;
}

u_uptxn_st *U(void *p) { return static_cast<u_uptxn_st *>(p); }

void log_up(const u_uptxn_st *up, uint32_t tags, const char *fmt, ...) M_PRINTF(3, 4);
void log_up(const u_uptxn_st *up, uint32_t tags, const char *fmt, ...)
{
    char    buf[1024];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    u_logging_log(tags, up->logid, U_LOGID_TRAN, "%s", buf);
}

/* ---- the DB pattern of the run ---- */

void set_work(u_uptxn_st *up, M_sql_trans_commands_t fn)
{
    // Stored as a plain pointer and cast back to the same function type in db_runner. The next
    // db_wait state does the dispatch, so a state that calls this must lead to one.
    up->db_func   = reinterpret_cast<void *>(fn);
    up->db_queued = DB_PENDING;
    up->db_failed = 0;
}

// Runs on a pool thread. The SQL work itself is done without g_up_mu; meanwhile db_wait answers
// WAIT, so the machine does not move on and touch the same object.
void db_runner(void *arg)
{
    u_uptxn_st *up = U(arg);
    M_sql_trans_commands_t fn;
    {
        std::lock_guard<std::mutex> g(g_up_mu);
        fn = reinterpret_cast<M_sql_trans_commands_t>(up->db_func);
    }
    char                   err[256] = "";
    const M_sql_error_code rc       = M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, fn, up, err, sizeof(err));
    // The result, the cleared state and the queued runner belong under one lock, so the runner
    // finds the outcome complete when it steps the machine again.
    std::lock_guard<std::mutex> g(g_up_mu);
    up->db_failed = M_sql_error_is_error(rc) ? 1 : 0;
    up->db_queued = DB_NONE;
    u_uptxn_queue_sm_runner(up);
}

// Is entered more than once for each piece of work: the first pass hands it to the pool and waits,
// and a pass after db_runner has finished collects the result. Any SQL error, including the
// M_SQL_ERROR_USER_FAILURE used for "nothing to do", becomes ERROR and ends the run.
status_t db_wait(void *data, uint64_t *)
{
    u_uptxn_st *up = U(data);
    if (up->db_queued == DB_PENDING) {
        // Without a database connection or a pool nothing could wake the machine again, so it
        // stops instead of waiting.
        if (db_conn == nullptr || db_tpool_parent == nullptr)
            return ERROR;
        // Set before the dispatch so that another wake-up does not hand the same work over twice.
        // db_runner blocks on g_up_mu until this pass of the machine is over.
        up->db_queued = DB_RUNNING;
        void *args[]  = {up};
        M_threadpool_dispatch(db_tpool_parent, db_runner, args, 1);
        return WAIT;
    }
    // The machine was woken while the pool is still at work; keep waiting.
    if (up->db_queued == DB_RUNNING)
        return WAIT;
    const bool failed = up->db_failed != 0;
    up->db_func       = nullptr;
    up->db_failed     = 0;
    return failed ? ERROR : NEXT;
}

/* ---- the upload connection ---- */

void log_stored_connected()
{
    // May be null, in which case a line without address and TLS details is logged.
    M_io_t *io = zorvane::comm::pellorn_conn_io(true);
    if (io == nullptr) {
        u_logging_log(U_LOG_CONN, 0, U_LOGID_M_CONN, "Payment Server (Stored Conn) connected");
        return;
    }
    zorvane::stored::owned host(u_settings_get_value(SETTING_HOST));
    const bool  v6    = M_io_net_get_type(io) == M_IO_NET_IPV6;
    const char *proto = M_tls_protocols_to_str(M_tls_get_protocol(io, k_tls_layer));
    const char *ciph  = M_tls_get_cipher(io, k_tls_layer);
    // The address is put in brackets for IPv6, to set it apart from the port. The last argument
    // carries its own spaces, giving "session reused" or "session not reused".
    u_logging_log(U_LOG_CONN, 0, U_LOGID_M_CONN,
                  "Payment Server (Stored Conn) connected %s%s%s:%u (%s) (%llums) - (%s: %s - session%sreused)",
                  v6 ? "[" : "", M_io_net_get_ipaddr(io), v6 ? "]" : "",
                  static_cast<unsigned>(M_io_net_get_port(io)), host.p != nullptr ? host.p : "",
                  static_cast<unsigned long long>(M_tls_get_negotiation_time_ms(io, k_tls_layer)),
                  proto != nullptr ? proto : "", ciph != nullptr ? ciph : "",
                  M_tls_get_sessionreused(io, k_tls_layer) ? " " : " not ");
}

// Serves both connection events, which come without a transaction, and the end of a transaction.
// For the latter it records the class and the answer, deletes the transaction and queues the
// runner.
void upload_conn_cb(QW_conn_t *conn, M_event_t *, QW_event_type_t type, QW_trans_t *qt)
{
    if (qt == nullptr) {
        const char *err = QW_conn_error(conn);
        if (type == QW_EVENT_CONNECTED)
            log_stored_connected();
        else if (type == QW_EVENT_DISCONNECTED)
            u_logging_log(U_LOG_CONN, 0, U_LOGID_M_CONN, "Payment Server (Stored Conn) disconnect: %s",
                          err != nullptr ? err : "");
        else if (type == QW_EVENT_ERROR)
            u_logging_log(U_LOG_CONN, 0, U_LOGID_M_CONN, "Payment Server (Stored Conn) error: %s",
                          err != nullptr ? err : "");
        return;
    }
    u_uptxn_st *up = U(QW_trans_get_userdata(qt));
    // A transaction without an upload object has no run to wake, so it is just disposed of.
    if (up == nullptr) {
        QW_trans_delete(qt);
        return;
    }
    std::lock_guard<std::mutex> g(g_up_mu);
    // The previous answer goes first, so an error or an answer without fields leaves
    // server_response null and not stale.
    M_hash_dict_destroy(up->server_response);
    up->server_response = nullptr;
    if (type == QW_EVENT_TRANS_DONE) {
        const QW_response_type_t rt = QW_trans_response_type(qt);
        // server_class is 0 while waiting, 1 for a key/value answer, 2 for CSV or raw data and 5
        // for an error or timeout. Every path here sets a non-zero value, which is what lets
        // wait_answer go on.
        up->server_class            = (rt == QW_RESPONSE_TYPE_CSV || rt == QW_RESPONSE_TYPE_RAW) ? 2 : 1;
        const M_hash_dict_t *d      = QW_trans_response_dict(qt);
        if (up->server_class == 1 && d != nullptr && M_hash_dict_num_keys(d) > 0) {
            // The fields are copied because the transaction they belong to is deleted below,
            // before the machine reads them. Keys are matched without regard to case.
            up->server_response   = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
            M_hash_dict_enum_t *e = nullptr;
            const char         *k = nullptr;
            const char         *v = nullptr;
            M_hash_dict_enumerate(d, &e);
            while (M_hash_dict_enumerate_next(d, e, &k, &v))
                M_hash_dict_insert(up->server_response, k, v);
            M_hash_dict_enumerate_free(e);
            u_logging_log_kvs(U_LOG_PEL_DETAIL, up->logid, U_LOGID_TRAN, up->server_response, U_LOG_KVS_RESP);
        }
    } else {
        const char *err = QW_conn_error(conn);
        log_up(up, U_LOG_ERROR, "Payment Server trans error: %s",
               type == QW_EVENT_TRANS_TIMEOUT ? "Transaction timeout" : (err != nullptr ? err : ""));
        up->server_class = 5;
    }
    QW_trans_delete(qt);
    up->server_trans = nullptr;
    u_uptxn_queue_sm_runner(up);
}

/* ---- states ---- */

status_t find_users(void *data, uint64_t *)
{
    set_work(U(data), upload_eligible_users);
    return NEXT;
}

// Head of the loop, entered once for each record. The reset comes first, so the new record starts
// without the previous one's data.
status_t pull_one(void *data, uint64_t *)
{
    u_uptxn_st *up = U(data);
    u_uptxn_reset(up);
    // The list shrinks as users are excluded during the run; once it is empty the run ends with
    // DONE, without another database round.
    if (M_list_u64_len(up->eligible_users) == 0) {
        log_up(up, U_LOG_INFO, "Stored transaction has no eligible users");
        return DONE;
    }
    set_work(up, upload_pull);
    return NEXT;
}

status_t send_one(void *data, uint64_t *next)
{
    u_uptxn_st         *up   = U(data);
    const u_upload_rec *rec  = u_upload_rec_get(up);
    const char         *name = M_hash_dict_get_direct(up->request_data, "username");
    const bool          key  = name == nullptr;
    if (key)
        name = M_hash_dict_get_direct(up->request_data, "auth_apikey_id");
    // Records with this u_proc are not sent while the same user or API key has financial
    // transactions running. The user is dropped for the rest of the run, and the machine goes back
    // to state 4 for another user's record.
    if (name != nullptr && M_str_caseeq(rec->proc, "spdh") && u_txn_isfinancial_running_user(name, key ? 1 : 0)) {
        log_up(up, U_LOG_INFO, "Stored transaction upload excluding %s '%s': Financial transactions processing",
               key ? "API key ID" : "user", name);
        M_list_u64_remove_val(up->eligible_users, static_cast<uint64_t>(up->user_id), M_LIST_U64_MATCH_ALL);
        *next = 4;
        return NEXT;
    }

    M_thread_mutex_t *mu = zorvane::comm::pellorn_stored_conn_mutex();
    // Held from the check of the shared connection until the send is done, so every way out from
    // here on has to unlock it.
    M_thread_mutex_lock(mu);
    // The connection is opened by the first send and left in place for later records and runs.
    if (pellorn_stored_conn == nullptr) {
        char err[256] = "";
        pellorn_stored_conn = comm_pellorn_setup_conn(upload_conn_cb, true, err, sizeof(err));
        if (pellorn_stored_conn == nullptr) {
            M_thread_mutex_unlock(mu);
            log_up(up, U_LOG_ERROR, "Payment Server trans error: %s", err);
            return ERROR;
        }
    }
    QW_trans_t *qt = QW_trans_new(pellorn_stored_conn);
    if (qt == nullptr) {
        M_thread_mutex_unlock(mu);
        log_up(up, U_LOG_ERROR, "Payment Server trans error: Failed to send stored transaction to the Payment Server");
        return ERROR;
    }
    // upload_conn_cb finds its way back to the upload object through this pointer.
    QW_trans_set_userdata(qt, up);
    M_hash_dict_t      *fields = upload_request_fields(up);
    M_hash_dict_enum_t *e      = nullptr;
    const char         *k      = nullptr;
    const char         *v      = nullptr;
    M_hash_dict_enumerate(fields, &e);
    while (M_hash_dict_enumerate_next(fields, e, &k, &v))
        QW_trans_set_param(qt, k, v);
    M_hash_dict_enumerate_free(e);
    log_up(up, U_LOG_INFO, "Stored transaction uploading transaction: U%" PRId64, rec->u_ttid);
    u_logging_log_kvs(U_LOG_PEL_DETAIL, up->logid, U_LOGID_TRAN, fields, U_LOG_KVS_REQ);
    M_hash_dict_destroy(fields);

    // The answer may come before this step returns: the callback waits for
    // g_up_mu, which the runner holds.
    up->server_class = 0;
    // Both fields are set before the send, since setting them afterwards could wipe out an answer.
    // On a failed send the pointer is cleared again and the transaction deleted here, as no
    // callback will do it.
    up->server_trans = qt;
    if (!QW_trans_send(qt)) {
        up->server_trans = nullptr;
        QW_trans_delete(qt);
        M_thread_mutex_unlock(mu);
        log_up(up, U_LOG_ERROR, "Payment Server trans error: Failed to send stored transaction to the Payment Server");
        return ERROR;
    }
    M_thread_mutex_unlock(mu);
    return NEXT;
}

// Passes once upload_conn_cb has set a class; until then each wake-up leads back to waiting.
status_t wait_answer(void *data, uint64_t *) { return U(data)->server_class == 0 ? WAIT : NEXT; }

// Chooses the database work for state 9. A stored answer and a counted retry both pass through
// db_wait there; with nothing to write, the machine jumps straight to the unlock in state 10.
status_t classify(void *data, uint64_t *next)
{
    u_uptxn_st            *up  = U(data);
    const u_upload_outcome out = upload_classify(up);
    if (out.store) {
        // Set before the work has run, but unlock_one reads it only after db_wait in state 9 has
        // succeeded. A failed store ends the run there instead.
        u_upload_rec_get(up)->kept = true;
        set_work(up, upload_store_answer);
        return NEXT;
    }
    if (out.count_retry) {
        set_work(up, upload_count_retry);
        return NEXT;
    }
    *next = 10;
    return NEXT;
}

status_t unlock_one(void *data, uint64_t *next)
{
    u_uptxn_st *up = U(data);
    // A kept answer deleted the record with its lock: nothing to unlock,
    // and a commit less per record.
    if (u_upload_rec_get(up)->kept) {
        M_thread_mutex_lock(u_comm_mutex());
        // Counted here, after the transaction that stored the answer has gone through.
        g_answered++;
        M_thread_mutex_unlock(u_comm_mutex());
        *next = 12;
        return NEXT;
    }
    set_work(up, upload_unlock);
    return NEXT;
}

// Comes after the unlock, so a record whose send failed is released before the run ends. Otherwise
// the machine returns to state 4 for the next record.
status_t after_one(void *data, uint64_t *next)
{
    if (U(data)->server_class == 5)
        return ERROR;
    *next = 4;
    return NEXT;
}

// Runs on the loop whenever the run is started or woken. Any status other than WAIT, be it DONE or
// ERROR, ends the run in the same way.
void upload_runner(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    u_uptxn_st              *up = U(arg);
    M_state_machine_status_t st;
    {
        // The inner block releases the lock before the upload object is destroyed and before
        // u_comm_mutex() is taken for the closing steps.
        std::lock_guard<std::mutex> g(g_up_mu);
        u_logging_log(U_LOG_SM_RUNNER, up->logid, U_LOGID_TRAN, "%s (re)starting sm", "sm_stored_upload_runner");
        st = M_state_machine_run(up->sm, up);
        if (st == WAIT)
            return;
    }
    u_uptxn_destroy(up);
    M_thread_mutex_lock(u_comm_mutex());
    // Cleared after the object is gone, then broadcast so that u_store_tran_upload_wait looks at
    // the flag again.
    g_upload_running = false;
    M_thread_cond_broadcast(upload_changed());
    M_thread_mutex_unlock(u_comm_mutex());
    u_logging_log(U_LOG_INFO, 0, U_LOGID_NONE, "Stored transaction upload finished");
}

/* ---- "Sending transactions" ---- */

status_t initiate(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // The start is counted while the arguments are evaluated, so before the task is queued. A
    // waiter that comes after this step therefore knows of the start even if the starter has not
    // run yet.
    M_event_queue_task(txn->loop != nullptr ? txn->loop : u_core_loop(), sm_store_tran_upload_starter,
                       u_store_tran_upload_asked());
    // Success means that the start was queued. The run may still be refused by the starter, and
    // its end is not awaited here.
    u_txn_set_result(txn, U_RES_SUCCESS, "Stored transaction upload initiated");
    return NEXT;
}

} // namespace

void *u_store_tran_upload_asked()
{
    M_thread_mutex_lock(u_comm_mutex());
    g_starts_asked++;
    M_thread_mutex_unlock(u_comm_mutex());
    // The address is the token: the starter compares pointers, and the value of the char plays no
    // part.
    return &k_requested_start;
}

// Begins a run unless one is active or a configuration change is pending. A refused start is
// logged and dropped, not queued for later.
void sm_store_tran_upload_starter(M_event_t *loop, M_event_type_t type, M_io_t *, void *arg)
{
    M_thread_mutex_lock(u_comm_mutex());
    if (arg == &k_requested_start) {
        // Whatever follows, a waiter now sees the run this request got (or
        // that it got none).
        g_starts_served++;
        M_thread_cond_broadcast(upload_changed());
    }
    // Both conditions are read under u_comm_mutex(), and the flag is set below without letting go
    // of it, so two starters cannot both get through.
    if (g_upload_running || u_comm_modify_pending_locked()) {
        const char *why = g_upload_running ? "upload already running" : "modify config running";
        M_thread_mutex_unlock(u_comm_mutex());
        u_logging_log(U_LOG_INFO, 0, U_LOGID_NONE, "Stored transaction upload NOT started due to %s", why);
        return;
    }
    if (type != M_EVENT_TYPE_OTHER) {
        M_thread_mutex_unlock(u_comm_mutex());
        return;
    }
    // For a requested start, the served count and this flag change under one hold of the mutex. A
    // waiter cannot see the start as served while the run it led to still looks inactive.
    g_upload_running = true;
    M_thread_mutex_unlock(u_comm_mutex());

    u_uptxn_st *up = u_uptxn_create(loop);
    log_up(up, U_LOG_INFO, "Stored transaction upload started");
    up->sm     = u_create_state_machine_store_tran_send();
    up->runner = upload_runner;
    // The runner is queued under g_up_mu here as in db_runner and upload_conn_cb. The machine and
    // the runner are set before this, as the first pass needs them.
    std::lock_guard<std::mutex> g(g_up_mu);
    u_uptxn_queue_sm_runner(up);
}

bool u_store_tran_upload_running()
{
    M_thread_mutex_lock(u_comm_mutex());
    const bool r = g_upload_running;
    M_thread_mutex_unlock(u_comm_mutex());
    return r;
}

// Waits until the starts asked for before this call have been dealt with and no run is active. It
// returns false when the time runs out first; answered is filled in either way.
bool u_store_tran_upload_wait(uint64_t timeout_ms, uint64_t *answered)
{
    M_thread_cond_t *cond  = upload_changed();
    const auto       until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    M_thread_mutex_lock(u_comm_mutex());
    // A snapshot, so later requests do not raise the count to be reached. With 3 asked and 2
    // served, the wait goes on even though no run is active yet.
    const uint64_t asked = g_starts_asked;
    bool           ended = false;
    for (;;) {
        // Checked again after every wake-up, since the broadcast for a served start also arrives
        // when its run has just begun.
        ended = g_starts_served >= asked && !g_upload_running;
        const auto now = std::chrono::steady_clock::now();
        if (ended || now >= until)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // Less than a millisecond left rounds down to 0, so at least 1 is passed.
        M_thread_cond_timedwait(cond, u_comm_mutex(), static_cast<uint64_t>(left > 0 ? left : 1));
    }
    // The total since the process started; a caller that wants the number for one run has to
    // compare two readings.
    if (answered != nullptr)
        *answered = g_answered;
    M_thread_mutex_unlock(u_comm_mutex());
    return ended;
}

// States 1 and 2 run once; 4 to 12 form the loop for each record. A final answer goes 8, 9, 10, 12
// and skips the unlock work, a counted retry goes 8, 9, 10, 11, 12, and a plain release goes 8,
// 10, 11, 12. The jumps in send_one, classify, unlock_one and after_one name these numbers, so
// renumbering means changing them too.
M_state_machine_t *u_create_state_machine_store_tran_send()
{
    M_state_machine_t *m = M_state_machine_create(u_status::PELLORN, "Send stored transactions", MACHINE_FLAGS);
    M_state_machine_insert_state(m, 1, 0, "Checking for stored transactions", find_users, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "Checking for stored transactions", db_wait, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "Sending stored transactions", pull_one, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "Sending stored transactions", db_wait, nullptr, nullptr);
    M_state_machine_insert_state(m, 6, 0, "Sending stored transactions", send_one, nullptr, nullptr);
    M_state_machine_insert_state(m, 7, 0, "Sending stored transactions", wait_answer, nullptr, nullptr);
    M_state_machine_insert_state(m, 8, 0, "Sending stored transactions", classify, nullptr, nullptr);
    M_state_machine_insert_state(m, 9, 0, "Sending stored transactions", db_wait, nullptr, nullptr);
    M_state_machine_insert_state(m, 10, 0, "Unlocking stored transactions", unlock_one, nullptr, nullptr);
    M_state_machine_insert_state(m, 11, 0, "Unlocking stored transactions", db_wait, nullptr, nullptr);
    M_state_machine_insert_state(m, 12, 0, "Sending stored transactions", after_one, nullptr, nullptr);
    return m;
}

// The password check comes first, and the state that queues the run follows it.
M_state_machine_t *u_create_state_machine_store_tran_send_maybe()
{
    M_state_machine_t *m = u_flow_create(0, "Sending transactions");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_online());
    u_flow_state(m, 2, 0, "Sending transactions", initiate);
    return m;
}
