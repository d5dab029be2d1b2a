// XPI wrapper machine and its cleanups: the cancel sent when a wrapped
// operation is cancelled or times out with a request in progress, the EMV
// state cleanup and the clear-screen machine.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

// Wraps an operation's state machine so that cancelling it also stops the request still open on
// the terminal. The cancel path goes from a check through sending S00 and waiting for its ACK to
// sending S01 and a short delay. Its steps share the device found through data, the device's
// time-out and its driver_store. The EMV cleanup drops stored chip data first and then runs the
// clear-screen machine, which can also be used by itself.
status_t c_check(void *data, M_state_machine_cleanup_reason_t reason, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_dev_stop_timeout(dev);
    if (reason != M_STATE_MACHINE_CLEANUP_REASON_CANCEL)
        return DONE;
    // The key serves as a once-only mark: a second cancel finds it set and sends nothing. It is
    // set before the check for an open request, so a cancel with nothing waiting uses it up too.
    if (get_bool(dev, QX_XPI_KEY_AMOUNT))
        return DONE;
    M_hash_multi_u64_insert_bool(dev->driver_store, QX_XPI_KEY_AMOUNT, true);
    if (!QX_xpi_layer_waiting_for_response(dev->io))
        return DONE;
    return NEXT;
}

status_t c_send(void *data, M_state_machine_cleanup_reason_t, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Messages still queued are dropped first, so none of them goes out ahead of the cancel.
    QX_messaging_clear_pending_messages(dev);
    QX_dev_xpi_add_message_str(dev, "S00", "200", false);
    arm(dev, 5000);
    return NEXT;
}

status_t c_wait(void *data, M_state_machine_cleanup_reason_t, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The time-out keeps running until the ACK is in; stopping it earlier would leave this wait
    // without a limit.
    if (!QX_dev_xpi_get_ack(dev))
        return WAIT;
    QX_dev_stop_timeout(dev);
    return NEXT;
}

status_t c_idle(void *data, M_state_machine_cleanup_reason_t, uint64_t *)
{
    QX_dev_xpi_add_message(dev_of(data), "S01", nullptr, 0, false);
    return NEXT;
}

status_t c_idle_wait(void *data, M_state_machine_cleanup_reason_t, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (QX_op_delay(dev, 1000))
        return WAIT;
    // The answer to S01 is taken if it has come, but its result is ignored: a missing ACK does not
    // hold up the end of the cleanup.
    QX_dev_xpi_get_ack(dev);
    return DONE;
}

// Ignores the reason, so the stored chip data is dropped however the operation ended and cannot be
// picked up by the next one on this device.
status_t e_cleanup(void *data, M_state_machine_cleanup_reason_t, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_CLESS_CHIP, true);
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_ENTRY_TLV, true);
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_COMPLETE_TLV, true);
    forget_card_txn(dev);
    return NEXT;
}

status_t cs_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_dev_xpi_add_message_str(dev, "S00", "2", false);
    arm(dev, 5000);
    return NEXT;
}

status_t starting(void *, uint64_t *) { return NEXT; }

} // namespace

extern "C" {

M_state_machine_cleanup_t *QX_dev_xpi_cleanup_cancel(void)
{
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "Cancel", k_flags);
    M_state_machine_cleanup_insert_state(c, 1, 0, "Checking if cleanup is necessary", c_check, nullptr, nullptr);
    M_state_machine_cleanup_insert_state(c, 2, 0, "Sending cancel", c_send, nullptr, nullptr);
    M_state_machine_cleanup_insert_state(c, 3, 0, "Waiting for cancel response", c_wait, nullptr, nullptr);
    // Id 4 is unused; NEXT from state 3 moves to the next higher id, which is 5.
    M_state_machine_cleanup_insert_state(c, 5, 0, "Showing idle message", c_idle, nullptr, nullptr);
    M_state_machine_cleanup_insert_state(c, 6, 0, "Showing idle message", c_idle_wait, nullptr, nullptr);
    return c;
}

M_state_machine_t *QX_dev_xpi_flow_clear_screen(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Clear screen", k_flags);
    add(m, 1, "Clearing screen", cs_send);
    add(m, 2, "Waiting for ACK", wait_ack);
    return m;
}

M_state_machine_cleanup_t *QX_dev_xpi_cleanup_emv_state(void)
{
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "EMV state cleanup", k_flags);
    M_state_machine_cleanup_insert_state(c, 1, 0, "Cleanup", e_cleanup, nullptr, nullptr);
    M_state_machine_t *cs = QX_dev_xpi_flow_clear_screen();
    M_state_machine_cleanup_insert_sub_state_machine(c, 2, 0, "Clearing display", cs, nullptr, nullptr, nullptr,
                                                     nullptr);
    // The insert made its own copy of the machine, so the local one is freed here.
    M_state_machine_destroy(cs);
    return c;
}

M_state_machine_t *QX_dev_xpi_flow_sm(QX_xpi_builder_t builder)
{
    // Both NULL checks come before the outer machine is created, so an early return has nothing to
    // free.
    if (builder == nullptr)
        return nullptr;
    M_state_machine_t *inner = builder();
    if (inner == nullptr)
        return nullptr;
    M_state_machine_t *m = M_state_machine_create(0, "XPI", k_flags);
    // The cancel cleanup hangs on a state that does nothing but move on, so it is in place before
    // the wrapped machine sends anything.
    add(m, 1, "Starting", starting, QX_dev_xpi_cleanup_cancel());
    add_sub(m, 2, "Running", inner);
    return m;
}

} // extern "C"
