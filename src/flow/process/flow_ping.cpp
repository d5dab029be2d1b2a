// "PING": proves that the database answers.
#include "src/flow/u_flow.hpp"
#include "src/flow/u_flow_sql.hpp"

using namespace u_flow;

namespace {

bool schema_check(u_txn_st *)
{
    // Success means the statement ran without an error. No row is looked at, so a database whose
    // "misc" table lacks the key still counts as answering.
    stmt s("SELECT \"val\" FROM \"misc\" WHERE \"key\" = ?");
    s.text("schema");
    return !M_sql_error_is_error(s.run(nullptr));
}

bool check_pre(void *data, status_t *, uint64_t *)
{
    // The nested query machine picks the function up from the transaction, so it must be set
    // before that machine starts.
    T(data)->db_func = schema_check;
    return true;
}

status_t check_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub == DONE) {
        u_txn_set_result(txn, U_RES_SUCCESS, "PONG");
        return NEXT;
    }
    // Reached for each status except DONE, which is then handed on unchanged.
    u_txn_set_result(txn, U_RES_DBFAILURE, "DB FAIL");
    return sub;
}

} // namespace

M_state_machine_t *u_create_state_machine_ping()
{
    M_state_machine_t *m = u_flow_create(0, "PING");
    u_flow_sub(m, 1, 0, "Checking DB", u_create_state_machine_db_query(), check_pre, check_post);
    return m;
}
