// "Transaction done" (approval screen or result text, a pause, card removal),
// "Wait message", "Clear screen" and the four fixed delays.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE = M_STATE_MACHINE_STATUS_DONE;

// Takes the stored device result and drops it.
QX_result_t take_result(u_txn_st *txn)
{
    M_hash_dict_t *d = nullptr;
    QX_result_t    r = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    // The dictionary handed out by u_devices_get_res is owned here; callers need only the result
    // number.
    M_hash_dict_destroy(d);
    return r;
}

// Actions that get a closing text and have their session keys kept. For any other action
// done_message ends the machine, without a pause or the card-removal state.
bool payment_action(const u_txn_st *txn)
{
    return has_action(txn, u_act::TXNREQUEST | u_act::TXNQUICK | u_act::TXNSTART | u_act::TXNFINISH |
                               u_act::CARDREQUEST | u_act::TAB | u_act::STANDALONE);
}

// The approval screen (state 2) is for u_code 2 only, and not for a tab action without CLOSE, a
// keyed-flag request or action types 3 and 7. Those go to the text in state 5: an approved sale
// shows the screen, an approved tab opening the text.
status_t done_start(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->u_code != 2 || (has_action(txn, u_act::TAB) && !(txn->tab_action & u_tab::CLOSE)) ||
        (txn->flags & U_FLAG_KEY)) {
        *next = 5;
        return NEXT;
    }
    const int cls = u_pellorn_action_get_type(txn);
    *next         = (cls == 3 || cls == 7) ? 5 : 2;
    return NEXT;
}

status_t done_approval(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // When the device does not accept the request there is no event to wait for, so the wait in
    // state 3 is skipped and the text is tried instead.
    if (QX_dev_display_approval(txn->dev, approval_code(static_cast<uint32_t>(txn->cardtype)), u_devices_event_done,
                                txn) != QX_RESULT_SUCCESS)
        *next = 5;
    return NEXT;
}

// The new session keys of the payment are kept for the device (PIN key
// first, MAC key second). Empty keys leave the stored ones as they are; a
// failed key load has dropped the pending ones.
void store_keys(u_txn_st *txn)
{
    if (txn->device_sid == nullptr || (txn->pending_tpk == nullptr && txn->pending_tak == nullptr))
        return;
    ms_keystore_set(txn->device_sid, txn->pending_tpk, txn->pending_tak);
}

// On any result but success the default order leads to state 5, where done_message shows the text
// and stores the keys, so each route stores them once.
status_t done_approval_result(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (take_result(txn) == QX_RESULT_SUCCESS) {
        // The approval screen goes straight to card removal: the keys are
        // kept here as well, so that the next MAC payment uses them.
        store_keys(txn);
        *next = 10;
    }
    return NEXT;
}

status_t done_message(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (!payment_action(txn))
        return DONE;
    // Done before the display check, so the keys are kept even when the device has no display or
    // refuses the text.
    store_keys(txn);
    if (dev_caps(txn) & cap::DISPLAY) {
        // A cancel replaces the result before the text is built from the transaction. Reasons 1
        // and 2 set their own result; other non-zero reasons only drop the signature request.
        if (txn->cancel_reason != 0) {
            M_hash_dict_remove(txn->response, "u_need_signature");
            if (txn->cancel_reason == 1)
                u_txn_set_result(txn, res::CANCELED, "Canceled");
            else if (txn->cancel_reason == 2)
                u_txn_set_result(txn, res::TIMEOUT, "Timeout during cancel");
        }
        char       *msg = u_txn_gen_done_message(txn);
        QX_result_t r   = QX_dev_display_string(txn->dev, msg, u_devices_event_done, txn);
        M_free(msg);
        if (r == QX_RESULT_SUCCESS)
            return NEXT;
    }
    *next = 10;
    return NEXT;
}

// The display result is dropped because the pause follows either way: 6 seconds (state 9) for
// action type 3, 2 seconds (state 8) for the others.
status_t done_message_result(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    take_result(txn);
    *next = u_pellorn_action_get_type(txn) == 3 ? 9 : 8;
    return NEXT;
}

// Used after the 2 second pause to jump over state 9; without it the 6 second pause would follow
// and the text would stand for 8 seconds.
status_t to_removal_post(void *, status_t, uint64_t *next)
{
    *next = 10;
    return NEXT;
}

// The outcome of the card-removal machine is ignored, so trouble there does not turn a finished
// transaction into an error.
status_t next_post(void *, status_t, uint64_t *) { return NEXT; }

// "Wait message" and "Clear screen".
status_t waitmsg_enter(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // A device without a display is no failure: the machine ends as DONE and the surrounding flow
    // carries on.
    if (!(dev_caps(txn) & cap::DISPLAY))
        return DONE;
    return QX_dev_display_string(txn->dev, u_get_display_message(txn, 50), u_devices_event_done, txn) ==
                   QX_RESULT_SUCCESS
               ? NEXT
               : DONE;
}

// Same pattern as the wait message, with a null text in place of a message to clear the screen.
status_t clear_enter(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!(dev_caps(txn) & cap::DISPLAY))
        return DONE;
    return QX_dev_display_string(txn->dev, nullptr, u_devices_event_done, txn) == QX_RESULT_SUCCESS ? NEXT : DONE;
}

status_t take_done(void *data, uint64_t *)
{
    take_result(T(data));
    return DONE;
}

status_t take_next(void *data, uint64_t *)
{
    take_result(T(data));
    return NEXT;
}

// The duration is a template parameter because a state callback receives only the transaction and
// the next state, leaving no room for a number. If the device refuses the delay, the machine ends
// at once without pausing.
template <uint64_t MS>
status_t delay_enter(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    return QX_dev_delay(txn->dev, MS, u_devices_event_done, txn) == QX_RESULT_SUCCESS ? NEXT : DONE;
}

// Common shape of a device step: enter starts it, the wait state holds until the device event,
// process takes the result. An enter that returns DONE leaves before the wait, which it must do
// when nothing was started.
M_state_machine_t *three(const char *name, const char *descr, M_state_machine_state_cb enter,
                         M_state_machine_state_cb process)
{
    M_state_machine_t *m = M_state_machine_create(0, name, k_flow_flags);
    plain(m, 1, 0, descr, enter);
    plain(m, 2, 0, descr, u_flow_device_wait);
    plain(m, 3, 0, descr, process);
    return m;
}

template <uint64_t MS>
M_state_machine_t *delay_machine(const char *name)
{
    return three(name, "Waiting", delay_enter<MS>, take_next);
}

} // namespace

M_state_machine_t *make_waitmessage()
{
    return three("Wait message", "Displaying wait message", waitmsg_enter, take_done);
}

M_state_machine_t *make_clearscreen()
{
    return three("Clear screen", "Clearing device screen", clear_enter, take_next);
}

// Maps a run-time number to one of the compiled delays. Values without a case get the 2 second
// machine, so make_delay(5000) waits 2 seconds; a new duration needs its own case.
M_state_machine_t *make_delay(uint64_t ms)
{
    switch (ms) {
        case 6000:
            return delay_machine<6000>("Delay - Medium");
        case 30000:
            return delay_machine<30000>("Delay - Long");
        case 120000:
            return delay_machine<120000>("Delay - V Long");
        default:
            return delay_machine<2000>("Delay");
    }
}

} // namespace flow

using namespace flow;

// States 2 to 4 are the approval screen and 5 to 7 the text, which is also the fallback when the
// screen fails. The callbacks jump by these numbers (5, 8, 9, 10), so renumbering a state means
// changing them too.
M_state_machine_t *u_create_state_machine_txndone()
{
    M_state_machine_t *m = M_state_machine_create(0, "Transaction done", k_flow_flags);
    plain(m, 1, 0, "Finishing", done_start);
    plain(m, 2, 0, "Finishing", done_approval);
    plain(m, 3, 0, "Finishing", u_flow_device_wait);
    plain(m, 4, 0, "Finishing", done_approval_result);
    plain(m, 5, 0, "Finishing", done_message);
    plain(m, 6, 0, "Finishing", u_flow_device_wait);
    plain(m, 7, 0, "Finishing", done_message_result);
    nest(m, 8, 0, "Showing message", make_delay(2000), nullptr, to_removal_post);
    nest(m, 9, 0, "Showing message", make_delay(6000));
    nest(m, 10, st::REMOVECARD, "Waiting for card removal", make_removecard(), nullptr, next_post);
    return m;
}

M_state_machine_t *u_create_state_machine_waitmessage() { return make_waitmessage(); }
M_state_machine_t *u_create_state_machine_clearscreen() { return make_clearscreen(); }
M_state_machine_t *u_create_state_machine_delay_2s() { return make_delay(2000); }
M_state_machine_t *u_create_state_machine_delay_6s() { return make_delay(6000); }
M_state_machine_t *u_create_state_machine_delay_30s() { return make_delay(30000); }
M_state_machine_t *u_create_state_machine_delay_2m() { return make_delay(120000); }
