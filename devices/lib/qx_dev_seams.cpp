// Steps owned by the lifecycle, reboot and device-server code. Each is a weak
// definition that the real one replaces at link time; until then they do the
// least the engine needs.
#include "devices/lib/qx_dev_int.hpp"

#define QX_SEAM __attribute__((weak))

QX_SEAM void QX_ipserver_init(void) {}

QX_SEAM void QX_ipserver_deinit(void) {}

// The close tasks and the connect steps are in qx_life.cpp.

QX_SEAM QX_result_t QX_ipserver_get_io_wait(int, const char *, M_event_trigger_t *, M_io_t **io)
{
    if (io != nullptr)
        *io = nullptr;
    return QX_RESULT_NOTFOUND;
}

QX_SEAM M_io_t *QX_ipserver_get_io(int, const char *)
{
    return nullptr;
}

QX_SEAM void QX_ipserver_put_io(M_io_t *, bool) {}
