// The road of one request: the caller's completion record, the thread per
// function call, the runner stepping a transaction's machines on the event
// loop, and the writer that turns the outcome into the answer.
#include "u_flows.hpp"
#include "u_reqthread.hpp"
#include "u_txn_int.hpp"

#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_txn.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

namespace {

// The loop and the start-up results are stored by u_core_set_loop and u_core_set_startup and read
// without a lock, so both have to run before requests come in. The pending flags and the two
// triggers change while requests run, and they are read and written under comm_mutex.
M_event_t        *g_loop             = nullptr;
bool              g_startup_complete = false;
// With this value a call made before u_core_set_startup is answered by startup_answer from
// k_ini[1], U_RES_INI_CANNOT_FIND, and without verbiage, as the message is still empty.
int               g_config_status    = 1; // no configuration read before start-up
char              g_config_msg[256]  = "";
bool              g_modify_pending   = false;
bool              g_shutdown_pending = false;
// Each trigger wakes one waiting transaction through sm_zerocount_runner. Null means that no
// transaction has asked to be woken, so u_comm_signal_if_alone tests the pointer as well as the
// flag.
M_event_trigger_t *g_signal_modify   = nullptr;
M_event_trigger_t *g_signal_shutdown = nullptr;

// Created on the first call; the language makes that initialisation happen once even when several
// threads arrive together. The mutex lives until the process ends.
M_thread_mutex_t *comm_mutex()
{
    static M_thread_mutex_t *m = M_thread_mutex_create(0);
    return m;
}

void log_txn(uint32_t tag, const u_txn_st *txn, const char *fmt, ...) M_PRINTF(3, 4);
void log_txn(uint32_t tag, const u_txn_st *txn, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    u_logging_vlog(tag, txn->logid, U_LOGID_TRAN, fmt, ap);
    va_end(ap);
}

const char *action_name(const u_txn_st *txn)
{
    const char *n = u_action_to_str(txn->action);
    return n != nullptr ? n : "";
}

// Called by the state machine library while M_state_machine_run is on the stack, so the runner
// already holds txn->lock here. Logs a state when it starts and when it finishes with WAIT; other
// finishes stay silent.
void sm_tracer(M_state_machine_trace_t trace, uint64_t, const char *, uint64_t, const char *, const char *fulldescr,
               uint64_t, M_state_machine_status_t status, bool, uint64_t, void *thunk)
{
    auto *txn = static_cast<u_txn_st *>(thunk);
    if (fulldescr == nullptr || *fulldescr == '\0')
        return;
    if (trace == M_STATE_MACHINE_TRACE_STATE_START)
        log_txn(U_LOG_FLOW, txn, "State %s", fulldescr);
    else if (trace == M_STATE_MACHINE_TRACE_STATE_FINISH && status == M_STATE_MACHINE_STATUS_WAIT)
        log_txn(U_LOG_FLOW, txn, "State %s: WAIT", fulldescr);
}

// The state lines go to the flow log only: while it is off, the machine is
// run without a trace (it would build each state's path for nothing).
// Set again before every run, so a level changed meanwhile takes effect.
void enable_trace(u_txn_st *txn)
{
    if (txn->sm != nullptr && !(txn->action & u_act::QUIET))
        M_state_machine_enable_trace(txn->sm, (u_logging_level() & U_LOG_FLOW) != 0 ? sm_tracer : nullptr, txn);
}

// Hands the answer to a function caller: stored, signalled and forgotten in
// one critical section of the caller state, so that the calling thread can
// neither miss it nor free the state while the runner still uses it.
void comm_write_func(u_txn_st *txn, M_hash_dict_t *answer)
{
    u_comm_state_t *state = txn->comm_state;
    M_thread_mutex_lock(state->mutex);
    // An answer stored earlier and not yet collected is replaced, not leaked. The new dictionary
    // now belongs to the state, and run_trans takes it from there.
    M_hash_dict_destroy(state->answer);
    state->answer   = answer;
    // Cleared before the mutex is released: once the calling thread has the answer it destroys the
    // state, so the transaction must not hold the pointer any longer. Later writes see null and do
    // nothing, which keeps a function call to one answer.
    txn->comm_state = nullptr;
    M_thread_cond_signal(state->cond);
    M_thread_mutex_unlock(state->mutex);
}

// The caller is gone (or detached): a function caller's state belongs to
// its thread, any other is freed here.
void detach_caller(u_txn_st *txn)
{
    if (txn->comm_state == nullptr)
        return;
    comm_disassociate_io_tran(txn);
    if (!txn->func_caller)
        comm_state_destroy(txn->comm_state);
    txn->comm_state = nullptr;
}

// Expects txn->lock to be held. The lock is released before the destroy because it is reached
// through the transaction; the caller must not touch txn or its lock afterwards.
void finish_destroy(u_txn_st *txn)
{
    log_txn(U_LOG_TRAN_LIFE, txn, "%s DESTROYED transaction: %s", "sm_trans_runner",
            txn->standalone ? "stand alone" : action_name(txn));
    detach_caller(txn);
    M_thread_mutex_unlock(txn->lock);
    u_txn_destroy(txn);
}

// Decides which of two places writes the answer when a device is attached: the end of the
// transaction, or sm_destroy_runner after the device has finished. Both ask this function, so its
// result has to be the same at both moments for exactly one answer to go out.
bool delay_response(const u_txn_st *txn)
{
    return (txn->flags & U_FLAG_DELAYRESPONSE) || u_devices_buffer_logging(txn);
}

// Ends a transaction whose last machine has finished. Returns with the lock
// released when the transaction was destroyed (*still_locked false).
void sm_trans_runner_sequence_tran_done(u_txn_st *txn, bool *still_locked)
{
    txn->finished = 1;
    // Without a device no second runner follows, so the answer has to be written now even if a
    // delay was asked for.
    if (txn->dev == nullptr || !delay_response(txn))
        comm_write_io_result(txn);
    if (txn->dev != nullptr) {
        // Marked before the device_done machine is created and queued, so the mark is in place
        // when that machine runs.
        if (txn->result == U_RES_DEVICE_ERROR || txn->result == U_RES_DEVICE_NOT_LOADED ||
            txn->result == U_RES_FAILURE32)
            txn->dev_failed = 1;
        // The transaction outlives its own machines: the same object is queued again with another
        // runner, and sm_destroy_runner frees it once the device machine is over.
        txn->sm     = u_create_state_machine_device_done();
        txn->runner = sm_destroy_runner;
        enable_trace(txn);
        log_txn(U_LOG_SM_RUNNER, txn, "%s enque sm (device_done)", "sm_trans_runner");
        u_txn_queue_sm_runner(txn);
        *still_locked = true;
        return;
    }
    *still_locked = false;
    finish_destroy(txn);
}

// Trigger callback for a transaction that waits for the others to end. It does not run the machine
// itself but queues the transaction's own runner, under the lock as the other queueing runners do.
void sm_zerocount_runner(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER || arg == nullptr)
        return;
    auto *txn = static_cast<u_txn_st *>(arg);
    M_thread_mutex_lock(txn->lock);
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

} // namespace

/* ---- shared with the network request reader ------------------------------------ */

M_thread_mutex_t *u_comm_mutex() { return comm_mutex(); }

bool u_comm_modify_pending()
{
    M_thread_mutex_lock(comm_mutex());
    bool p = g_modify_pending;
    M_thread_mutex_unlock(comm_mutex());
    return p;
}

// For callers that already hold u_comm_mutex(); u_comm_modify_pending would lock the same mutex
// again.
bool u_comm_modify_pending_locked() { return g_modify_pending; }

void u_comm_set_modify_pending(bool pending)
{
    M_thread_mutex_lock(comm_mutex());
    g_modify_pending = pending;
    M_thread_mutex_unlock(comm_mutex());
}

void comm_enable_trace(u_txn_st *txn) { enable_trace(txn); }

/* ---- set-up ------------------------------------------------------------------ */

void u_core_set_loop(M_event_t *loop)
{
    g_loop = loop;
    u_txn_init();
}

M_event_t *u_core_loop() { return g_loop; }

void u_core_set_startup(bool complete, int config_status, const char *config_msg)
{
    g_startup_complete = complete;
    g_config_status    = config_status;
    M_str_cpy(g_config_msg, sizeof(g_config_msg), config_msg != nullptr ? config_msg : "");
}

void u_core_set_shutdown_pending(bool pending)
{
    M_thread_mutex_lock(comm_mutex());
    g_shutdown_pending = pending;
    M_thread_mutex_unlock(comm_mutex());
}

static bool shutdown_pending()
{
    M_thread_mutex_lock(comm_mutex());
    bool p = g_shutdown_pending;
    M_thread_mutex_unlock(comm_mutex());
    return p;
}

// A pending configuration change is woken whenever a transaction ends or is
// held (it counts again and waits on); a shut-down once one is left.
void u_comm_signal_if_alone(uint64_t running)
{
    M_thread_mutex_lock(comm_mutex());
    // A configuration change goes before a shut-down and is woken whatever the count, since
    // modify_alone counts for itself. For a shut-down the one transaction still running is the
    // shut-down itself, hence running == 1.
    if (g_modify_pending && g_signal_modify != nullptr)
        M_event_trigger_signal(g_signal_modify);
    else if (g_shutdown_pending && g_signal_shutdown != nullptr && running == 1)
        M_event_trigger_signal(g_signal_shutdown);
    M_thread_mutex_unlock(comm_mutex());
}

/* ---- configuration change -------------------------------------------------------- */

namespace {

// Under comm_mutex.
void modify_trigger_remove()
{
    if (g_signal_modify != nullptr)
        M_event_trigger_remove(g_signal_modify);
    g_signal_modify = nullptr;
}

// The change's own transaction is the only one running, the held ones aside.
bool modify_alone()
{
    const uint64_t held = u_txn_pending_cnt();
    // With 3 running and 1 held, 3 <= 2 fails and the change waits; when one of them ends, 2 <= 2
    // holds. The held count is read first, in a call of its own, so the two numbers are not one
    // snapshot.
    return u_txn_running_cnt() <= held + 1;
}

} // namespace

// Test and set happen in one critical section, so of two changes that start together only one gets
// true. The one that gets false must not call u_comm_modify_end, which would clear the flag of the
// change under way.
bool u_comm_modify_begin()
{
    M_thread_mutex_lock(comm_mutex());
    const bool taken = !g_modify_pending;
    g_modify_pending = true;
    M_thread_mutex_unlock(comm_mutex());
    if (taken)
        db_set_modify_pending(true);
    return taken;
}

// Called again each time the waiting transaction is woken, so a trigger from the previous round is
// removed first. False means the trigger is armed and the machine should wait; true means no
// trigger is left behind. The count is taken outside comm_mutex.
bool u_comm_modify_alone(u_txn_st *txn)
{
    M_thread_mutex_lock(comm_mutex());
    modify_trigger_remove();
    M_thread_mutex_unlock(comm_mutex());
    if (modify_alone())
        return true;
    M_thread_mutex_lock(comm_mutex());
    g_signal_modify = M_event_trigger_add(txn->loop, sm_zerocount_runner, txn);
    M_thread_mutex_unlock(comm_mutex());
    // One that ended before the trigger was there woke nobody: count again.
    if (!modify_alone())
        return false;
    M_thread_mutex_lock(comm_mutex());
    modify_trigger_remove();
    M_thread_mutex_unlock(comm_mutex());
    return true;
}

// Lifts the flag before the resume task is queued, so that the transactions held back find no
// change pending when sm_resume_runner gets to them. With a null loop the flag is cleared but
// nothing is resumed.
void u_comm_modify_end(M_event_t *loop)
{
    M_thread_mutex_lock(comm_mutex());
    g_modify_pending = false;
    modify_trigger_remove();
    M_thread_mutex_unlock(comm_mutex());
    db_set_modify_pending(false);
    if (loop != nullptr)
        M_event_queue_task(loop, sm_resume_runner, nullptr);
}

int u_core_config_status() { return g_config_status; }
const char *u_core_config_msg() { return g_config_msg; }
bool u_core_shutdown_pending() { return shutdown_pending(); }

/* ---- caller state ------------------------------------------------------------ */

u_comm_state_t *comm_state_create()
{
    return static_cast<u_comm_state_t *>(M_malloc_zero(sizeof(u_comm_state_t)));
}

// Releases the slot while the state is still whole, then frees what it owns, including an answer
// that nobody collected. The mutex and condition exist for function callers only, so both are
// tested. No thread may still be waiting on them.
void comm_state_destroy(u_comm_state_t *state)
{
    if (state == nullptr)
        return;
    comm_state_release_slot(state);
    M_free(state->reqid);
    if (state->mutex != nullptr)
        M_thread_mutex_destroy(state->mutex);
    if (state->cond != nullptr)
        M_thread_cond_destroy(state->cond);
    M_hash_dict_destroy(state->answer);
    M_free(state);
}

/* ---- function calls ------------------------------------------------------------ */

static M_hash_dict_t *answer_errcode(int result, const char *verbiage, bool with_code)
{
    M_hash_dict_t *d    = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    const char    *name = u_errcode_from_enum(result);
    M_hash_dict_insert(d, "u_errorcode", name != nullptr ? name : "FAILURE");
    if (with_code)
        M_hash_dict_insert(d, "code", "DENY");
    if (verbiage != nullptr && *verbiage != '\0')
        M_hash_dict_insert(d, "verbiage", verbiage);
    return d;
}

static M_hash_dict_t *startup_answer()
{
    // Indexed by g_config_status. Entry 0 is a filler that the range test below never lets
    // through; a status of 3 gives U_RES_INI_CANNOT_PARSE. A new status needs both an entry here
    // and a wider range test.
    static const int k_ini[] = {0, U_RES_INI_CANNOT_FIND, U_RES_INI_CANNOT_READ, U_RES_INI_CANNOT_PARSE,
                                U_RES_INI_INVALID_PARAM};
    if (g_config_status >= 1 && g_config_status <= 4)
        return answer_errcode(k_ini[g_config_status], g_config_msg, true);
    return answer_errcode(U_RES_INTERNAL_ERROR, g_config_msg[0] != '\0' ? g_config_msg : "Zorvane is not initialized",
                          true);
}

static void *run_trans_thread(void *arg)
{
    return run_trans(static_cast<const M_hash_dict_t *>(arg));
}

// Runs one request from start to answer and blocks the calling thread meanwhile. The machine
// itself runs on the event loop, so calling this from the loop's own thread would wait for an
// answer that thread has to produce. The returned dictionary belongs to the caller.
M_hash_dict_t *run_trans(const M_hash_dict_t *request)
{
    u_comm_state_t *state = comm_state_create();
    state->kind           = U_COMM_FUNC;
    state->mutex          = M_thread_mutex_create(0);
    state->cond           = M_thread_cond_create(0);

    u_txn_st *txn    = u_txn_create(g_loop, request, state);
    // Tells detach_caller that this thread owns the state and frees it below; without the mark the
    // runner would free it while this thread still waits on it.
    txn->func_caller = 1;
    // The machine, the runner and the trace are set before the transaction is queued, as the loop
    // may start it at once.
    txn->sm          = comm_process_action(txn);
    txn->runner      = sm_trans_runner;
    enable_trace(txn);
    log_txn(U_LOG_TRAN_LIFE, txn, "%s CREATED transaction: %s", "run_trans", action_name(txn));
    if (!(txn->action & u_act::QUIET))
        u_logging_log_kvs(U_LOG_TRAN_DETAIL, txn->logid, U_LOGID_TRAN, txn->request, U_LOG_KVS_REQ);

    // Locked before queueing and held until the wait, so comm_write_func cannot store the answer
    // in between. The loop tests the answer itself, because a condition wait may also return
    // without a signal.
    M_thread_mutex_lock(state->mutex);
    log_txn(U_LOG_SM_RUNNER, txn, "%s enque sm", "run_trans");
    u_txn_queue_sm_runner(txn);
    // From here the transaction belongs to the loop; only the answer is ours.
    txn = nullptr;
    while (state->answer == nullptr)
        M_thread_cond_wait(state->cond, state->mutex);
    M_hash_dict_t *answer = state->answer;
    // Taken out of the state first, since comm_state_destroy frees whatever answer it still finds
    // there.
    state->answer         = nullptr;
    M_thread_mutex_unlock(state->mutex);
    comm_state_destroy(state);
    return answer;
}

// Runs the request on a thread of its own, which lets run_trans block there. The request is only
// read; the cast is needed to pass it as a thread argument, and run_trans_thread makes it const
// again.
M_hash_dict_t *run_txn_direct_int(const M_hash_dict_t *request)
{
    if (!g_startup_complete || g_loop == nullptr)
        return startup_answer();
    bool  started = false;
    void *ret     = u_reqthread_run(run_trans_thread, const_cast<M_hash_dict_t *>(request), &started);
    // A null result alone would not tell a thread that never ran from one that did, so the start
    // is reported separately and turned into an error answer.
    if (!started)
        return answer_errcode(U_RES_INTERNAL_ERROR, "Cannot start request thread", true);
    return static_cast<M_hash_dict_t *>(ret);
}

// Entry for a host's function call. Refuses a missing request and a library that is not started,
// and turns modifyconfig away, which has its own entry in comm_func_modifyconfig_answer. That one
// calls run_txn_direct_int directly and so passes this test by.
M_hash_dict_t *comm_func_run_txn_direct(const M_hash_dict_t *request)
{
    if (request == nullptr)
        return answer_errcode(U_RES_INVALID_USE, "No request given", true);
    if (!g_startup_complete || g_loop == nullptr)
        return startup_answer();
    const char *act = M_hash_dict_get_direct(request, "u_action");
    if (act == nullptr) {
        // The host's dictionary may be case-sensitive: look for the key in any case.
        M_hash_dict_enum_t *e = nullptr;
        const char         *k;
        const char         *v;
        M_hash_dict_enumerate(request, &e);
        while (M_hash_dict_enumerate_next(request, e, &k, &v)) {
            if (M_str_caseeq(k, "u_action"))
                act = v;
        }
        M_hash_dict_enumerate_free(e);
    }
    // The action is compared in any case too, so "ModifyConfig" is refused like "modifyconfig".
    // This answer carries no "code" entry, unlike the others given here.
    if (M_str_caseeq(act, "modifyconfig"))
        return answer_errcode(U_RES_INVALID_USE, "modifyconfig cannot be used for this connectivity method", false);
    return run_txn_direct_int(request);
}

// Works on a copy because the caller's dictionary is const and the action has to be set in it. The
// copy can be freed right after the call, which returns only once the answer is there. A null
// dictionary becomes a request with the action alone.
M_hash_dict_t *comm_func_modifyconfig_answer(const M_hash_dict_t *dict)
{
    M_hash_dict_t *copy = dict != nullptr ? M_hash_dict_duplicate(dict) : M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(copy, "u_action", "modifyconfig");
    M_hash_dict_t *answer = run_txn_direct_int(copy);
    M_hash_dict_destroy(copy);
    return answer;
}

bool comm_func_modifyconfig(const M_hash_dict_t *dict)
{
    M_hash_dict_t *answer = comm_func_modifyconfig_answer(dict);
    bool           ok     = M_str_caseeq(M_hash_dict_get_direct(answer, "u_errorcode"), "SUCCESS");
    M_hash_dict_destroy(answer);
    return ok;
}

void comm_func_answer_free(M_hash_dict_t *answer) { M_hash_dict_destroy(answer); }

bool comm_func_started(void) { return g_startup_complete && g_loop != nullptr; }

bool comm_func_upload_wait(uint64_t timeout_ms, uint64_t *answered) { return u_store_tran_upload_wait(timeout_ms, answered); }

/* ---- runners ------------------------------------------------------------------- */

void sm_trans_runner(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *txn = static_cast<u_txn_st *>(arg);
    M_thread_mutex_lock(txn->lock);
    if (txn->sm != nullptr) {
        log_txn(U_LOG_SM_RUNNER, txn, "%s (re)starting sm", "sm_trans_runner");
        enable_trace(txn);
        M_state_machine_status_t st = M_state_machine_run(txn->sm, txn);
        if (st == M_STATE_MACHINE_STATUS_WAIT) {
            // The first half of a two-phase transaction is answered while its machine still waits.
            // Moving from 2 to 3 makes this happen once. The caller is detached and the response
            // started afresh, so nothing from the first answer carries into the second half.
            if (txn->twophase == 2) {
                txn->twophase = 3;
                comm_write_io_result(txn);
                detach_caller(txn);
                M_hash_dict_destroy(txn->response);
                txn->response = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
            }
            M_thread_mutex_unlock(txn->lock);
            return;
        }
        M_state_machine_destroy(txn->sm);
        txn->sm = nullptr;
        // The next machine follows only a clean finish. After any other end it is destroyed unrun,
        // and the transaction goes on to its result.
        if (st == M_STATE_MACHINE_STATUS_DONE) {
            txn->sm = txn->sm_next;
        } else if (txn->sm_next != nullptr) {
            M_state_machine_destroy(txn->sm_next);
        }
        txn->sm_next = nullptr;
    }
    if (txn->cancel_reason != 0) {
        // The cancel machine takes the place of whatever was to run next. The mark keeps a second
        // pass, in which cancel_reason is still set, from starting it again; that pass finds no
        // machine left and ends the transaction.
        if ((txn->action & u_act::CANCELABLE) && !txn->cancel_sm_started) {
            if (txn->sm != nullptr)
                M_state_machine_destroy(txn->sm);
            txn->sm                = u_create_state_machine_canceled();
            txn->cancel_sm_started = 1;
        }
        // Set on each pass, so a result left by the cancel machine is replaced: reason 1 reads as
        // canceled, any other as a timeout.
        if (txn->cancel_reason == 1)
            u_txn_set_result(txn, U_RES_CANCELED, "Transaction canceled");
        else
            u_txn_set_result(txn, U_RES_TIMEOUT, "Transaction timeout");
        // The cancel machine is over: an approval its reversal did not undo
        // still stands at the server, and the answer says so.
        if (txn->cancel_sm_started && txn->sm == nullptr)
            u_reversal_unconfirmed(txn);
    }
    if (txn->sm != nullptr) {
        enable_trace(txn);
        log_txn(U_LOG_SM_RUNNER, txn, "%s enque sm (sm changed)", "sm_trans_runner");
        // Queued instead of run in a loop here, so other events get their turn between two
        // machines.
        u_txn_queue_sm_runner(txn);
        M_thread_mutex_unlock(txn->lock);
        return;
    }
    bool still_locked = false;
    sm_trans_runner_sequence_tran_done(txn, &still_locked);
    // After a destroy the lock is gone together with the transaction, so it may be released only
    // when the flag says it still exists.
    if (still_locked)
        M_thread_mutex_unlock(txn->lock);
}

// Second runner, used once a device_done machine has been set. The first passes run that machine;
// when it ends, the runner queues itself once more, finds no machine, writes the answer if it was
// held back, and destroys the transaction.
void sm_destroy_runner(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *txn = static_cast<u_txn_st *>(arg);
    M_thread_mutex_lock(txn->lock);
    if (txn->sm != nullptr) {
        log_txn(U_LOG_SM_RUNNER, txn, "%s restarting sm", "sm_destroy_runner");
        enable_trace(txn);
        M_state_machine_status_t st = M_state_machine_run(txn->sm, txn);
        if (st == M_STATE_MACHINE_STATUS_WAIT) {
            M_thread_mutex_unlock(txn->lock);
            return;
        }
        M_state_machine_destroy(txn->sm);
        txn->sm = nullptr;
        log_txn(U_LOG_SM_RUNNER, txn, "%s enque sm", "sm_destroy_runner");
        u_txn_queue_sm_runner(txn);
        M_thread_mutex_unlock(txn->lock);
        return;
    }
    if (delay_response(txn))
        comm_write_io_result(txn);
    finish_destroy(txn);
}

/* ---- response writer -------------------------------------------------------------- */

void comm_write_io_result(u_txn_st *txn)
{
    if (txn->comm_state == nullptr || txn->internal)
        return;
    if (txn->csv == nullptr) {
        if (txn->response == nullptr)
            txn->response = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
        const char *name = u_errcode_from_enum(txn->result);
        M_hash_dict_insert(txn->response, "u_errorcode", name != nullptr ? name : "FAILURE");
        // A code that a flow has already set is kept. Otherwise it follows from the result:
        // U_RES_TIMEOUT gives TIMEOUT, and a result not named here, such as a device error, gives
        // DENY.
        if (M_hash_dict_get_direct(txn->response, "code") == nullptr) {
            const char *code = "DENY";
            if (txn->result == U_RES_SUCCESS || txn->result == U_RES_NONFINANCIAL)
                code = "AUTH";
            else if (txn->result == U_RES_CANCELED)
                code = "CANCEL";
            else if (txn->result == U_RES_TIMEOUT)
                code = "TIMEOUT";
            M_hash_dict_insert(txn->response, "code", code);
        }
        // Only a marker at this point: comm_write_io_kvs removes it again for callers that are not
        // REST.
        if (txn->user_agent)
            M_hash_dict_insert(txn->response, "u_user_agent", " ");
        if (txn->result == U_RES_DEVICE_ERROR && !txn->func_caller)
            u_bl_device_failure(txn, !txn->dev_opened);
        char *ff = u_flowflags_to_str(static_cast<uint32_t>(txn->flow_flags));
        if (ff != nullptr)
            M_hash_dict_insert(txn->response, "u_flowflags", ff);
        M_free(ff);
        u_txn_add_receipt_data(txn);
        u_txn_update_rcpt_output(txn);
        // Status and ping answers are sent but not written to the log.
        comm_write_io_kvs(txn, txn->response, !(txn->action & (u_act::STATUS | u_act::PING)));
    } else {
        comm_write_io_csv(txn, txn->csv);
        log_txn(U_LOG_TRAN_DETAIL, txn, "CSV: <%zu bytes>", M_str_len(txn->csv));
    }
}

void comm_write_io_kvs(u_txn_st *txn, const M_hash_dict_t *dict, bool log)
{
    u_comm_state_t *state = txn->comm_state;
    if (state == nullptr)
        return;
    // The answer is a copy, so the transaction keeps its response and the removal below does not
    // touch it. The copy ignores case in its keys, whatever the source dictionary does.
    M_hash_dict_t      *copy = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_enum_t *e    = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(dict, &e);
    while (M_hash_dict_enumerate_next(dict, e, &k, &v))
        M_hash_dict_insert(copy, k, v);
    M_hash_dict_enumerate_free(e);
    if (state->kind != U_COMM_REST)
        M_hash_dict_remove(copy, "u_user_agent");
    // Logged before the hand-over: after comm_write_func the copy belongs to the calling thread,
    // which may already have freed it.
    if (log)
        u_logging_log_kvs(U_LOG_TRAN_DETAIL, txn->logid, U_LOGID_TRAN, copy, U_LOG_KVS_RESP);
    if (state->kind == U_COMM_FUNC) {
        comm_write_func(txn, copy);
        return;
    }
    comm_write_io_net(state, copy, nullptr);
    M_hash_dict_destroy(copy);
}

// A function caller can take only a dictionary, so the CSV text travels as DataBlock with success
// codes. Network callers get the text itself, with null in place of the dictionary.
void comm_write_io_csv(u_txn_st *txn, const char *csv)
{
    u_comm_state_t *state = txn->comm_state;
    if (state == nullptr)
        return;
    if (state->kind == U_COMM_FUNC) {
        M_hash_dict_t *d = M_hash_dict_create(4, 75, M_HASH_DICT_CASECMP);
        M_hash_dict_insert(d, "u_errorcode", "SUCCESS");
        M_hash_dict_insert(d, "code", "SUCCESS");
        M_hash_dict_insert(d, "DataBlock", csv != nullptr ? csv : "");
        comm_write_func(txn, d);
        return;
    }
    comm_write_io_net(state, nullptr, csv != nullptr ? csv : "");
}

// Answers a standalone request as soon as it is under way and lets the caller go while the
// transaction runs on. An internal one gets no answer, but its caller state is still freed here.
// Other actions are left alone.
void comm_detach_standalone(u_txn_st *txn)
{
    if (txn->action != u_act::STANDALONE)
        return;
    u_txn_set_result(txn, U_RES_SUCCESS, "Stand alone started");
    comm_write_io_result(txn);
    detach_caller(txn);
}

// The trigger that wakes a shut-down waiting to be the only one left.
void u_comm_set_zerocount_triggers(M_event_t *loop, u_txn_st *shutdown_txn)
{
    M_thread_mutex_lock(comm_mutex());
    if (shutdown_txn != nullptr) {
        // An existing trigger is pointed at the new transaction, so there is one shut-down trigger
        // at most. The flag is raised in the same critical section, so u_comm_signal_if_alone
        // cannot see the flag without the trigger.
        if (g_signal_shutdown == nullptr)
            g_signal_shutdown = M_event_trigger_add(loop, sm_zerocount_runner, shutdown_txn);
        else
            M_event_trigger_edit_cb(g_signal_shutdown, sm_zerocount_runner, shutdown_txn);
        g_shutdown_pending = true;
    }
    M_thread_mutex_unlock(comm_mutex());
}
