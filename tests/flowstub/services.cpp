// Stand-ins for the device-result calls of the device registry, written from
// their descriptions.
// Every definition is weak: the real one in the library takes its place.
#include "src/u_flows.hpp"

#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#define FLOWSTUB_WEAK __attribute__((weak))

// Takes lock before result_lock, and drops result_lock before queuing the runner, which is called
// with lock still held.
FLOWSTUB_WEAK void u_devices_event_done(QX_result_t result, M_hash_dict_t *dict, void *thunk)
{
    auto *txn = static_cast<u_txn_st *>(thunk);
    M_thread_mutex_lock(txn->lock);
    M_thread_mutex_lock(txn->result_lock);
    // The waiting side reads 0 as no answer yet, so a callback without a result is stored as a
    // failure.
    txn->dev_result = result != QX_RESULT_NONE ? static_cast<int32_t>(result) : QX_RESULT_GENERICFAIL;
    M_hash_dict_destroy(txn->dev_result_dict);
    // A copy is kept; the caller's dictionary stays its own.
    txn->dev_result_dict = dict != nullptr ? M_hash_dict_duplicate(dict) : nullptr;
    M_thread_mutex_unlock(txn->result_lock);
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

// Leaves the result in place on NEXT; the following state collects it with u_devices_get_res.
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
    // On a cancel the device's answer is discarded and the machine reset, unless the transaction
    // has finished or its cancel machine, which may wait for the device too, has started.
    if (txn->cancel_reason != 0 && !txn->finished && !txn->cancel_sm_started) {
        u_devices_get_res(txn, nullptr);
        M_state_machine_reset(txn->sm, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
    }
    return M_STATE_MACHINE_STATUS_NEXT;
}

// Hands the dictionary over to the caller, or destroys it when dict is null. Result and dictionary
// are cleared, so a second call returns 0.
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

// The text may point into dict, so use it before dict is destroyed.
FLOWSTUB_WEAK const char *u_devices_error(const M_hash_dict_t *dict, int result)
{
    const char *e = M_hash_dict_get_direct(dict, "error");
    if (e != nullptr && *e != '\0')
        return e;
    return result == 0 ? "Error" : QX_result_to_str(result);
}
