// Requests that act on a running transaction named by their "u_id": its
// status, a cancel, the answer to an external selection the device asked
// for and a pole-display update. Each runs as its own short transaction on
// the loop, checks the caller's password offline, and touches the running
// transaction only under that transaction's lock (u_txn_get_match_tran),
// released again before the state returns. Device operations queued on the
// running transaction's device complete into the control transaction.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
using u_flow::DONE;
using u_flow::ERROR;
using u_flow::NEXT;
using u_flow::non_empty;
using u_flow::T;

constexpr uint32_t k_cap_poledisplay = 0x800000;

// Holds the running transaction's lock from a successful match until the
// end of the state.
class target_lock {
public:
    explicit target_lock(u_txn_st *txn) : t_(u_txn_get_match_tran(txn)) {}
    ~target_lock()
    {
        if (t_ != nullptr)
            M_thread_mutex_unlock(t_->lock);
    }
    target_lock(const target_lock &)            = delete;
    target_lock &operator=(const target_lock &) = delete;
    u_txn_st *get() const { return t_; }

private:
    u_txn_st *t_;
};

M_hash_dict_t *new_dict() { return M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP); }

/* ---- status ---------------------------------------------------------------------- */

// The status fields of a running transaction (its lock held).
M_hash_dict_t *status_of(const u_txn_st *t)
{
    M_hash_dict_t *d      = new_dict();
    int64_t        number = 0;
    const char    *text   = nullptr;
    const bool     cancel = t->cancel_reason != 0;
    if (cancel) {
        number = u_status::CANCEL;
        text   = "Canceling...";
    } else if (t->status != 0) {
        number = t->status;
        text   = t->status_text;
        if (number >= 1 && number <= 8 && t->reject_reason != 0) {
            const char *why = u_cardreject_reason_to_str(t->reject_reason);
            if (non_empty(why))
                M_hash_dict_insert(d, "u_represent", why);
        }
    } else if (t->sm != nullptr) {
        text   = M_state_machine_active_state_descr(t->sm, true);
        number = static_cast<int64_t>(M_state_machine_active_state_ndescr(t->sm, true));
    }
    if (!non_empty(text)) {
        text   = "Working...";
        number = 0;
    }
    if (!cancel && non_empty(t->extsel_text)) {
        char num[32];
        M_snprintf(num, sizeof(num), "%llu", static_cast<unsigned long long>(t->extsel_counter));
        M_hash_dict_insert(d, "u_external_select_rec", num);
        M_hash_dict_insert(d, "u_external_select", t->extsel_text);
    }
    M_hash_dict_insert(d, "verbiage", text);
    M_hash_dict_insert(d, "u_status", u_status_from_enum(number > INT32_MAX ? 0 : static_cast<int>(number)));
    M_hash_dict_insert(d, "u_cancelable", u_is_cancelable(t) ? "yes" : "no");
    return d;
}

status_t state_status(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    {
        target_lock target(txn);
        if (target.get() == nullptr)
            return ERROR;
        d = status_of(target.get());
    }
    u_txn_set_result_dict(txn, U_RES_SUCCESS, d);
    M_hash_dict_destroy(d);
    return NEXT;
}

/* ---- cancel ---------------------------------------------------------------------- */

status_t state_cancel(void *data, uint64_t *)
{
    u_txn_st   *txn = T(data);
    target_lock target(txn);
    u_txn_st   *t = target.get();
    if (t == nullptr)
        return ERROR;
    if (t->standalone) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "Cannot cancel stand alone processing");
        return ERROR;
    }
    if (t->cancel_reason != 0) {
        // Ends this machine; the answer is the success.
        u_txn_set_result(txn, U_RES_SUCCESS, "Cancellation already in progress...");
        return ERROR;
    }
    if (!u_is_cancelable(t)) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "Not eligible for cancellation");
        return ERROR;
    }
    u_txn_set_result(txn, U_RES_SUCCESS, "Canceling transaction");
    // The running transaction's lock is let go around the device call (its
    // device answers the cancelled operation under that lock). It cannot go
    // away meanwhile: transactions are destroyed on this thread only.
    u_txn_set_txn_canceled(t, 1, true);
    return NEXT;
}

/* ---- external selection --------------------------------------------------------------- */

status_t state_extselect_queue(void *data, uint64_t *)
{
    u_txn_st   *txn = T(data);
    const char *sel = M_hash_dict_get_direct(txn->request, "u_selection");
    if (!non_empty(sel)) {
        u_txn_set_result(txn, U_RES_MISSING_PARAM, "Missing 'u_selection'");
        return ERROR;
    }
    target_lock target(txn);
    u_txn_st   *t = target.get();
    if (t == nullptr)
        return ERROR;
    if (t->cancel_reason != 0) {
        u_txn_set_result(txn, U_RES_CANCELED, "Transaction is canceling");
        return ERROR;
    }
    if (QX_dev_update_extselect(t->dev, sel, u_devices_event_done, txn) != QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failed to set selection");
        return ERROR;
    }
    return NEXT;
}

status_t state_extselect_answer(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    u_devices_get_res(txn, nullptr);
    u_txn_set_result(txn, U_RES_SUCCESS, "Selection received");
    return DONE;
}

/* ---- pole display ------------------------------------------------------------------ */

void set_retry(u_txn_st *txn, const char *why)
{
    M_hash_dict_t *d = new_dict();
    char           text[128];
    M_snprintf(text, sizeof(text), "Pole display cannot be updated at this time: %s", why);
    M_hash_dict_insert(d, "code", "retry");
    M_hash_dict_insert(d, "verbiage", text);
    u_txn_set_result_dict(txn, U_RES_TRY_AGAIN, d);
    M_hash_dict_destroy(d);
}

status_t state_pole_queue(void *data, uint64_t *)
{
    u_txn_st   *txn = T(data);
    target_lock target(txn);
    u_txn_st   *t = target.get();
    if (t == nullptr)
        return ERROR;
    if (t->twophase == 0) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "Pole display can only be used with quick chip");
        return ERROR;
    }
    if (t->cancel_reason != 0) {
        u_txn_set_result(txn, U_RES_CANCELED, "Transaction is canceling");
        return ERROR;
    }
    if (!(static_cast<uint32_t>(t->dev_capabilities) & k_cap_poledisplay)) {
        u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Device does not support pole display");
        return ERROR;
    }
    if (!t->card_entry_started) {
        set_retry(txn, "not allowed");
        return ERROR;
    }
    const char       *msg = M_hash_dict_get_direct(txn->request, "u_message");
    const QX_result_t r   = QX_dev_update_pole(t->dev, msg != nullptr ? msg : "", u_devices_event_done, txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    if (r == QX_RESULT_CANNOTRUN)
        set_retry(txn, "operation cannot start");
    else
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failed to update pole display");
    return ERROR;
}

status_t state_pole_answer(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    const int r   = u_devices_get_res(txn, nullptr);
    if (r == QX_RESULT_CANNOTRUN) {
        set_retry(txn, "operation tried to run");
        return ERROR;
    }
    if (r == QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_SUCCESS, "Pole message sent to device");
        return DONE;
    }
    u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failed to update pole display: tried to run");
    return ERROR;
}

} // namespace
} // namespace flow

using namespace flow;

namespace {

M_state_machine_t *build_update_txn_status()
{
    M_state_machine_t *m = u_flow_create(0, "Requesting status");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_offline());
    u_flow_state(m, 2, 0, "Requesting status", state_status);
    return m;
}

} // namespace

// A host may ask for a sale's status many times while it runs: the machine
// is built once, on first use, and never changed after; each request runs a
// copy, which shares the definition.
M_state_machine_t *u_create_state_machine_update_txn_status()
{
    static M_state_machine_t *const proto = build_update_txn_status();
    return M_state_machine_duplicate(proto);
}

M_state_machine_t *u_create_state_machine_update_txn_cancel()
{
    M_state_machine_t *m = u_flow_create(0, "Canceling transaction - u");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_offline());
    u_flow_state(m, 2, 0, "Canceling transaction", state_cancel);
    return m;
}

M_state_machine_t *u_create_state_machine_update_txn_external_select()
{
    M_state_machine_t *m = u_flow_create(0, "Updating external selection");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_offline());
    u_flow_state(m, 2, 0, "Updating selection", state_extselect_queue);
    u_flow_state(m, 3, 0, "Updating selection", u_flow_device_wait);
    u_flow_state(m, 4, 0, "Updating selection", state_extselect_answer);
    return m;
}

M_state_machine_t *u_create_state_machine_update_txn_pole()
{
    M_state_machine_t *m = u_flow_create(0, "Updating Pole Display");
    u_flow_sub(m, 1, 0, "Checking password", u_create_state_machine_chkpwd_offline());
    u_flow_state(m, 2, 0, "Updating pole display", state_pole_queue);
    u_flow_state(m, 3, 0, "Updating pole display", u_flow_device_wait);
    u_flow_state(m, 4, 0, "Updating pole display", state_pole_answer);
    return m;
}
