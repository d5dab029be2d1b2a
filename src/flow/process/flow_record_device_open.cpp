// "Recording device is open": the terminal row of the device and the time
// it was last opened.
#include "flow_dev.hpp"

using namespace zorvane::flow;

namespace {

M_sql_error_code record_open(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    u_txn_st *txn = T(arg);
    {
        // Looks for the row first and inserts it when missing, so that the update below has a row
        // to change. All three statements run in the caller's transaction.
        stmt sel("SELECT \"sid\" FROM \"terminal\" WHERE \"sid\" = ?");
        sel.text(txn->dev_serial);
        M_sql_error_code rc = sel.run(trans);
        if (M_sql_error_is_error(rc))
            return rc;
        // A new row gets its sid alone; the time comes from the shared update, so new and known
        // devices take the same path.
        if (!sel.has_row()) {
            stmt ins("INSERT INTO \"terminal\" (\"sid\") VALUES (?)");
            ins.text(txn->dev_serial);
            rc = ins.run(trans);
            if (M_sql_error_is_error(rc)) {
                set_err(err, err_len, "Failed to record device open time");
                return rc;
            }
        }
    }
    stmt upd("UPDATE \"terminal\" SET \"last_open_ts\" = ? WHERE \"sid\" = ?");
    upd.i64(now_s()).text(txn->dev_serial);
    M_sql_error_code rc = upd.run(trans);
    // An update that fails is reported through rc like the earlier steps.
    if (M_sql_error_is_error(rc))
        set_err(err, err_len, "Failed to record device open time");
    return rc;
}

bool pre_record(void *data, status_t *, uint64_t *)
{
    // record_open is run by the nested query machine, which supplies the transaction.
    set_db_trans_func(T(data), record_open);
    return true;
}

} // namespace

M_state_machine_t *u_create_state_machine_record_device_open()
{
    M_state_machine_t *m = machine(ST_DEVICEOPEN, "Recording device is open");
    add_sub(m, 1, ST_DEVICEOPEN, "Recording device is opened", u_create_state_machine_db_query(), pre_record, nullptr);
    return m;
}
