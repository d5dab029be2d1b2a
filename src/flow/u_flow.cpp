// Helpers every flow machine uses.
#include "src/flow/u_flow.hpp"

#include <zorvane/qx_names.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdarg>

using namespace u_flow;

M_state_machine_t *u_flow_create(uint64_t status, const char *descr)
{
    return M_state_machine_create(status, descr, MACHINE_FLAGS);
}

M_state_machine_cleanup_t *u_flow_cleanup_create(uint64_t status, const char *descr)
{
    return M_state_machine_cleanup_create(status, descr, MACHINE_FLAGS);
}

bool u_flow_state(M_state_machine_t *m, uint64_t id, uint64_t status, const char *descr, M_state_machine_state_cb fn,
                  M_state_machine_cleanup_t *cleanup)
{
    // The insert's outcome is saved first because the cleanup machine is destroyed either way. A
    // caller that gets false therefore must not free or reuse it.
    const bool ok = M_state_machine_insert_state(m, id, status, descr, fn, cleanup, nullptr);
    M_state_machine_cleanup_destroy(cleanup);
    return ok;
}

bool u_flow_sub(M_state_machine_t *m, uint64_t id, uint64_t status, const char *descr, M_state_machine_t *sub,
                M_state_machine_pre_cb pre, M_state_machine_post_cb post, M_state_machine_cleanup_t *cleanup)
{
    // As in u_flow_state, both machines handed in are released even when the insert fails, so one
    // sub machine pointer can't be nested twice.
    const bool ok = M_state_machine_insert_sub_state_machine(m, id, status, descr, sub, pre, post, cleanup, nullptr);
    M_state_machine_destroy(sub);
    M_state_machine_cleanup_destroy(cleanup);
    return ok;
}

void u_flow_log(const u_txn_st *txn, uint32_t tags, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // A null txn is allowed: the line is then logged with id 0 and U_LOGID_NONE instead of a
    // transaction's id.
    u_logging_vlog(tags, txn != nullptr ? txn->logid : 0, txn != nullptr ? U_LOGID_TRAN : U_LOGID_NONE, fmt, ap);
    va_end(ap);
}

status_t u_flow_device_result(u_txn_st *txn, const char *op, const char *timeout_text, M_hash_dict_t **dict, int *code)
{
    M_hash_dict_t *res = nullptr;
    const int      rc  = u_devices_get_res(txn, &res);
    // ERROR is the starting value, so just the success case has to change it; a new case that
    // should go on must set NEXT itself.
    status_t       st  = ERROR;
    switch (rc) {
        case QX_RESULT_SUCCESS:
            st = NEXT;
            break;
        case QX_RESULT_CANCEL:
            u_txn_set_result(txn, U_RES_CANCELED, "Canceled");
            break;
        case QX_RESULT_CORRECTION:
            txn->back_requested = 1;
            break;
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, U_RES_TIMEOUT, "%s", timeout_text != nullptr ? timeout_text : "Timeout");
            break;
        default:
            // The error text is looked up with res, so this has to run before res is handed over
            // or destroyed below.
            u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failure - %s: (%s) %s", op,
                             QX_result_to_str(rc), u_devices_error(res, rc));
            break;
    }
    // Both outputs are filled whatever the code was. A caller that passes dict owns the dictionary
    // after a cancel or time-out too, not just after success.
    if (code != nullptr)
        *code = rc;
    if (dict != nullptr)
        *dict = res;
    else
        M_hash_dict_destroy(res);
    return st;
}

status_t u_flow_device_start_failed(u_txn_st *txn, const char *op, int code)
{
    u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Request Failure - %s: %s", op,
                     QX_result_to_str(code));
    return ERROR;
}

status_t u_flow_device_wait(void *data, uint64_t *)
{
    return u_devices_wait_for_device(T(data));
}

const char *u_flow_server_verbiage(const u_txn_st *txn, const char *fallback)
{
    const char *v = M_hash_dict_get_direct(txn->server_response, "verbiage");
    // An empty verbiage counts as none. Otherwise the text belongs to server_response and must be
    // used before that dictionary is reset.
    return non_empty(v) ? v : fallback;
}

void u_flow_server_result(u_txn_st *txn, const char *fallback, bool copy_answer)
{
    const int result = u_pellorn_get_pellorn_error_type(txn);
    if (copy_answer && txn->server_response != nullptr)
        u_txn_set_result_dict(txn, result, txn->server_response);
    // The server's text is passed as an argument to "%s", so a percent sign in it is printed and
    // not read as a format.
    u_txn_set_result(txn, result, "%s", u_flow_server_verbiage(txn, fallback));
}

status_t u_flow_post_server_error_done(void *, status_t sub, uint64_t *)
{
    return sub == ERROR ? DONE : sub;
}

void u_flow_dict_reset(M_hash_dict_t **dict)
{
    // Strings still pointing into the old dictionary become invalid here.
    M_hash_dict_destroy(*dict);
    *dict = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
}
