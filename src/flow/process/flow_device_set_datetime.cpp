// "Set device date and time": on the first request for a terminal and then
// once every 24 to 28 hours (spread so that terminals do not fall due
// together), never from a clock that is clearly wrong.
#include "flow_dev.hpp"

using namespace zorvane::flow;

namespace {

constexpr const char *k_descr = "Setting device date and time";

// Starts from "expired" and takes it back only if the query worked and the due time lies ahead, so
// a database error leads to setting the clock. With a due time of 1000, 999 is not yet due and
// 1000 is.
bool due_check(u_txn_st *txn)
{
    M_hash_dict_t *res = db_result(txn);
    M_hash_dict_insert(res, "expired", "true");
    stmt s("SELECT \"next_dt_ts\" FROM \"terminal\" WHERE \"sid\" = ?");
    s.text(txn->dev_serial);
    if (!M_sql_error_is_error(s.run(nullptr)) && now_s() < s.col_i64(0))
        M_hash_dict_insert(res, "expired", "false");
    return true;
}

// Runs in the last state, so a failed attempt records nothing and stays due.
bool due_record(u_txn_st *txn)
{
    stmt s("UPDATE \"terminal\" SET \"next_dt_ts\" = ? WHERE \"sid\" = ?");
    s.i64(u_gen_rand_time(86400, 100800)).text(txn->dev_serial);
    s.run(nullptr);
    return true;
}

// A device load skips the query: returning false with *next = 2 goes straight to setting the time,
// whether it is due or not.
bool pre_check(void *data, status_t *status, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->action == u_act::DEVICELOAD) {
        *status = NEXT;
        *next   = 2;
        return false;
    }
    set_db_func(txn, due_check);
    return true;
}

// Not due ends the whole machine with DONE; due goes on to state_set.
status_t post_check(void *data, status_t sub, uint64_t *)
{
    if (sub != DONE)
        return sub;
    return M_str_istrue(get(T(data)->user_data, "expired")) ? NEXT : DONE;
}

status_t state_set(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Allows one day (86400 seconds) of slack: with a build time of 1000000, a clock below 913600
    // is refused. That, like a failed start, ends in DONE, so the request carries on.
    if (now_s() < u_build_ts() - 86400) {
        u_flow_log(txn, U_LOG_WARN,
                          "Cannot set device date and time because current time is earlier than build time");
        return DONE;
    }
    return QX_dev_set_datetime(txn->dev, u_devices_event_done, txn) == QX_RESULT_SUCCESS ? NEXT : DONE;
}

status_t state_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    int            r   = u_devices_get_res(txn, &d);
    status_t       st  = NEXT;
    // A device that cannot set its clock passes as well, so the next due time is recorded for it.
    if (r != QX_RESULT_SUCCESS && r != QX_RESULT_FUNCNOTSUPPORTED) {
        set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Set Date/Time: ", d, r);
        st = ERROR;
    }
    M_hash_dict_destroy(d);
    return st;
}

bool pre_record(void *data, status_t *, uint64_t *)
{
    set_db_func(T(data), due_record);
    return true;
}

} // namespace

M_state_machine_t *u_create_state_machine_device_set_datetime()
{
    M_state_machine_t *m = machine(ST_DEVICEOPEN, "Set device date and time");
    add_sub(m, 1, ST_DEVICEOPEN, k_descr, u_create_state_machine_db_query(), pre_check, post_check);
    add_state(m, 2, ST_DEVICEOPEN, k_descr, state_set);
    add_state(m, 3, ST_DEVICEOPEN, k_descr, u_flow_device_wait);
    add_state(m, 4, ST_DEVICEOPEN, k_descr, state_result);
    add_sub(m, 5, ST_DEVICEOPEN, k_descr, u_create_state_machine_db_query(), pre_record, nullptr);
    return m;
}
