// Steps owned by the lifecycle, reboot and device-server code. Each is a weak
// definition that the real one replaces at link time; until then they do the
// least the engine needs.
#include "devices/lib/qx_dev_int.hpp"

#define QX_SEAM __attribute__((weak))

QX_SEAM void QX_ipserver_init(void) {}

QX_SEAM void QX_ipserver_deinit(void) {}

QX_SEAM void QX_event_reboot_delay_cb(M_event_t *, M_event_type_t, M_io_t *, void *) {}

QX_SEAM void QX_event_close_dev_cb(M_event_t *, M_event_type_t, M_io_t *, void *) {}

QX_SEAM void QX_event_close_cancel_cb(M_event_t *, M_event_type_t, M_io_t *, void *) {}

namespace zorvane::qx {

// Connect of a handle: per-connection timers, framing reset, the driver's
// connected entry; the connection counts as opened.
QX_SEAM void dev_connected(QX_dev_t *dev, M_event_t *event)
{
    QX_dev_setup_queued_tasks(event, dev);
    QX_messaging_clear_pending_messages(dev);
    if (dev->funcs.connected != nullptr)
        dev->funcs.connected(dev, event);
    M_thread_mutex_lock(dev->io_lock);
    dev->opened = 1;
    M_thread_mutex_unlock(dev->io_lock);
}

} // namespace zorvane::qx
