// "DB Query": runs the transaction's database work on the DB thread pool
// while the machine waits, then hands the outcome to the next step.
#include "src/flow/u_flow.hpp"

#include <zorvane/u_db.h>

#include <quarnix/base/m_str.h>

using namespace u_flow;

namespace {

void db_query_runner(void *arg)
{
    u_txn_st        *txn    = T(arg);
    char             err[256] = {0};
    M_sql_error_code code   = M_SQL_ERROR_SUCCESS;
    bool             failed = false;
    if (txn->db_func != nullptr) {
        if (!txn->db_func(txn)) {
            failed = true;
            code   = M_SQL_ERROR_USER_FAILURE;
        }
    } else {
        code   = M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, txn->db_trans_func, txn, err, sizeof(err));
        failed = M_sql_error_is_error(code);
    }

    // A function may commit what it did and still count as failed.
    failed = failed || txn->db_result != 0;
    M_thread_mutex_lock(txn->lock);
    if (failed) {
        txn->db_result = 1;
        // A function that set a result of its own keeps it.
        if (txn->result == U_RES_FAILURE || txn->result == U_RES_SUCCESS) {
            if (err[0] == '\0')
                M_str_cpy(err, sizeof(err), M_sql_error_string(code));
            u_txn_set_result(txn, U_RES_DBFAILURE, "DB Failure: %s", err);
        }
    }
    txn->db_queued = 0;
    u_flow_log(txn, U_LOG_SM_RUNNER, "%s enque sm", "db_query_runner");
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

status_t u_state_db_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (db_conn == nullptr || db_tpool_parent == nullptr) {
        u_txn_set_result(txn, U_RES_DBFAILURE, "DB Failure: Bad connection");
        return ERROR;
    }
    if (txn->db_func == nullptr && txn->db_trans_func == nullptr)
        return DONE;
    txn->db_dispatch = 1;
    txn->db_result   = 0;
    return NEXT;
}

status_t u_state_db_wait(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->db_dispatch) {
        u_flow_dict_reset(&txn->user_data);
        u_flow_log(txn, U_LOG_SM_RUNNER, "%s pausing sm for db operation", "u_state_db_wait");
        txn->db_dispatch = 0;
        txn->db_queued   = 1;
        void *args[]     = {txn};
        M_threadpool_dispatch(db_tpool_parent, db_query_runner, args, 1);
        return WAIT;
    }
    // Woken while the work still runs (a cancel or another wake-up): keep
    // waiting for the pool.
    if (txn->db_queued)
        return WAIT;
    const bool failed  = txn->db_result != 0;
    txn->db_result     = 0;
    txn->db_func       = nullptr;
    txn->db_trans_func = nullptr;
    M_hash_dict_destroy(txn->db_request);
    txn->db_request = M_hash_dict_create(16, 75, 0);
    return failed ? ERROR : NEXT;
}

} // namespace

namespace {

M_state_machine_t *build_db_query()
{
    M_state_machine_t *m = u_flow_create(u_status::PELLORN, "DB Query");
    u_flow_state(m, 1, u_status::DB, "Querying DB", u_state_db_start);
    u_flow_state(m, 2, u_status::DB, "Querying DB", u_state_db_wait);
    return m;
}

} // namespace

// Nested in many flows, several times a request: built once (on first use,
// never changed after); each caller gets a copy, which shares the
// definition.
M_state_machine_t *u_create_state_machine_db_query()
{
    static M_state_machine_t *const proto = build_db_query();
    return M_state_machine_duplicate(proto);
}
