// The clean-up of every wrapped PAX operation: on a cancel or time-out
// while a request awaits its reply, the terminal is sent one cancel ("A14")
// and given at most 5000 ms to answer.
#include "devices/drivers/pax/qx_pax.h"

#include <quarnix/base.h>

namespace {

M_state_machine_status_t cl_send(void *data, M_state_machine_cleanup_reason_t reason, uint64_t *)
{
    auto *dev = static_cast<QX_dev_t *>(data);
    if (reason != M_STATE_MACHINE_CLEANUP_REASON_CANCEL || dev->driver_store == nullptr)
        return M_STATE_MACHINE_STATUS_DONE;
    bool sent = false;
    if (M_hash_multi_u64_get_bool(dev->driver_store, QX_PAX_PARAM_CANCEL_SENT, &sent) && sent)
        return M_STATE_MACHINE_STATUS_DONE;
    M_hash_multi_u64_insert_bool(dev->driver_store, QX_PAX_PARAM_CANCEL_SENT, true);
    M_thread_mutex_lock(dev->io_lock);
    bool waiting = QX_pax_layer_waiting_for_response(dev->io);
    M_thread_mutex_unlock(dev->io_lock);
    if (!waiting)
        return M_STATE_MACHINE_STATUS_DONE;
    QX_dev_pax_add_message(dev, "A14", nullptr, 0);
    QX_dev_start_timeout(dev, 5000);
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_status_t cl_wait(void *data, M_state_machine_cleanup_reason_t, uint64_t *)
{
    auto       *dev = static_cast<QX_dev_t *>(data);
    M_parser_t *p   = QX_dev_pax_get_message(dev, nullptr, 0);
    if (p == nullptr)
        return M_STATE_MACHINE_STATUS_WAIT;
    QX_dev_stop_timeout(dev);
    M_parser_destroy(p);
    return M_STATE_MACHINE_STATUS_DONE;
}

} // namespace

extern "C" {

M_state_machine_cleanup_t *QX_dev_pax_cleanup_cancel(void)
{
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "Cleanup", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_cleanup_insert_state(c, 1, 0, "Cleanup", cl_send, nullptr, nullptr);
    M_state_machine_cleanup_insert_state(c, 2, 0, "Cleanup", cl_wait, nullptr, nullptr);
    return c;
}

} // extern "C"
