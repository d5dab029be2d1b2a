// Stand-ins for the device-result calls and the payment-server link services
// that other parts of the core provide, written from their descriptions.
// Every definition is weak: the real one in the library takes its place.
#include "src/comm_pellorn_int.hpp"
#include "src/u_flows.hpp"

#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#define FLOWSTUB_WEAK __attribute__((weak))

FLOWSTUB_WEAK int32_t db_pellornid = 1;

FLOWSTUB_WEAK void u_devices_event_done(QX_result_t result, M_hash_dict_t *dict, void *thunk)
{
    auto *txn = static_cast<u_txn_st *>(thunk);
    M_thread_mutex_lock(txn->lock);
    M_thread_mutex_lock(txn->result_lock);
    txn->dev_result = result != QX_RESULT_NONE ? static_cast<int32_t>(result) : QX_RESULT_GENERICFAIL;
    M_hash_dict_destroy(txn->dev_result_dict);
    txn->dev_result_dict = dict != nullptr ? M_hash_dict_duplicate(dict) : nullptr;
    M_thread_mutex_unlock(txn->result_lock);
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

FLOWSTUB_WEAK M_state_machine_status_t u_devices_wait_for_device(u_txn_st *txn)
{
    M_thread_mutex_lock(txn->result_lock);
    txn->waiting_device = 1;
    const bool have     = txn->dev_result != 0;
    M_thread_mutex_unlock(txn->result_lock);
    if (!have)
        return M_STATE_MACHINE_STATUS_WAIT;
    M_thread_mutex_lock(txn->result_lock);
    txn->waiting_device = 0;
    M_thread_mutex_unlock(txn->result_lock);
    if (txn->cancel_reason != 0 && !txn->finished && !txn->cancel_sm_started) {
        u_devices_get_res(txn, nullptr);
        M_state_machine_reset(txn->sm, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
    }
    return M_STATE_MACHINE_STATUS_NEXT;
}

FLOWSTUB_WEAK int u_devices_get_res(u_txn_st *txn, M_hash_dict_t **dict)
{
    M_thread_mutex_lock(txn->result_lock);
    const int rc = txn->dev_result;
    if (dict != nullptr)
        *dict = txn->dev_result_dict;
    else
        M_hash_dict_destroy(txn->dev_result_dict);
    txn->dev_result_dict = nullptr;
    txn->dev_result      = 0;
    M_thread_mutex_unlock(txn->result_lock);
    return rc;
}

FLOWSTUB_WEAK const char *u_devices_error(const M_hash_dict_t *dict, int result)
{
    const char *e = M_hash_dict_get_direct(dict, "error");
    if (e != nullptr && *e != '\0')
        return e;
    return result == 0 ? "Error" : QX_result_to_str(result);
}

FLOWSTUB_WEAK QW_conn_t *comm_pellorn_setup_conn(QW_conn_event_cb_t cb, bool stored, char *err, size_t err_len)
{
    char    *host = u_settings_get_value(1);
    char    *port = u_settings_get_value(2);
    char    *sie  = u_settings_get_value(70);
    const bool standin = M_str_istrue(sie);
    QW_conn_t *c   = nullptr;
    if (host != nullptr && *host != '\0')
        c = QW_conn_init(u_core_loop(), cb, host, static_cast<uint16_t>(M_str_to_uint32(port)));
    if (c == nullptr) {
        M_snprintf(err, err_len, "Failed to create Payment Server connection object");
    } else {
        QW_conn_change_mode(c, 1);
        QW_conn_set_conn_timeout(c, stored ? 8 : (standin ? 3 : 5));
    }
    M_free(host);
    M_free(port);
    M_free(sie);
    return c;
}

FLOWSTUB_WEAK void comm_pellorn_disconnect()
{
    M_thread_mutex_t *mu = zorvane::comm::pellorn_conn_mutex();
    M_thread_mutex_lock(mu);
    QW_conn_destroy(pellorn_conn);
    pellorn_conn = nullptr;
    M_thread_mutex_unlock(mu);
}

FLOWSTUB_WEAK int u_pellorn_get_pellorn_error_type(const u_txn_st *txn)
{
    switch (txn->server_class) {
        case 1:
            return U_RES_SUCCESS;
        case 3:
            return U_RES_PELLORN_AUTH_ERROR;
        case 4:
            return U_RES_PELLORN_PROC_ERROR;
        case 5:
            return U_RES_PELLORN_CONNFAIL;
        default:
            return U_RES_PELLORN_ERROR;
    }
}

FLOWSTUB_WEAK int32_t u_pellorn_get_u_code(const u_txn_st *txn)
{
    const char *code = M_hash_dict_get_direct(txn->server_response, "code");
    if (M_str_caseeq(code, "auth"))
        return 2;
    if (M_str_caseeq(code, "timeout"))
        return 3;
    return 1;
}

FLOWSTUB_WEAK bool u_pellorn_allow_connfail(const u_txn_st *txn)
{
    if (txn->server_class != 5)
        return false;
    char *v  = u_settings_get_value(70);
    bool  on = M_str_istrue(v);
    M_free(v);
    return on || txn->action == u_act::CARDREQUEST;
}

FLOWSTUB_WEAK void u_pellorn_command_write_error(u_txn_st *txn, const char *command)
{
    const char *v = M_hash_dict_get_direct(txn->server_response, "verbiage");
    u_txn_set_result(txn, u_pellorn_get_pellorn_error_type(txn), "%s failed: %s", command,
                     v != nullptr && *v != '\0' ? v : "Connection error");
}

FLOWSTUB_WEAK M_state_machine_status_t u_pellorn_command_prepare_db_req_csv(u_txn_st *txn, const char *command)
{
    if (txn->server_class != 1) {
        u_pellorn_command_write_error(txn, command);
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    if (txn->server_raw != nullptr) {
        M_hash_dict_insert(txn->db_request, command, txn->server_raw);
        return M_STATE_MACHINE_STATUS_NEXT;
    }
    const char *v = M_hash_dict_get_direct(txn->server_response, "verbiage");
    if (v != nullptr && *v != '\0')
        u_txn_set_result(txn, U_RES_PELLORN_DATA_MISMATCH, "%s failure: %s", command, v);
    else
        u_txn_set_result(txn, U_RES_PELLORN_DATA_MISMATCH, "%s failure: did not return CSV data", command);
    return M_STATE_MACHINE_STATUS_ERROR_STATE;
}

FLOWSTUB_WEAK M_state_machine_status_t u_pellorn_command_prepare_db_req_kvs(u_txn_st *txn, const char *command)
{
    if (txn->server_class != 1) {
        u_pellorn_command_write_error(txn, command);
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    M_hash_dict_t *empty = M_hash_dict_create(4, 75, 0);
    char          *text  = u_dict_serialize(txn->server_response != nullptr ? txn->server_response : empty);
    M_hash_dict_insert(txn->db_request, command, text != nullptr ? text : "");
    M_free(text);
    M_hash_dict_destroy(empty);
    return M_STATE_MACHINE_STATUS_NEXT;
}

FLOWSTUB_WEAK void u_txn_set_standin_initalize_failure(u_txn_st *txn)
{
    txn->standin_prohibit |= 0x1;
}
