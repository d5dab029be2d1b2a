// "Done with device": after the response, shows the result, then keeps a
// persistent device for the next request, closes the device, or destroys
// it after a failure.
#include "flow_dev.hpp"

using namespace zorvane::flow;

namespace {

// Ends a transaction's use of its device. With no device the machine stops at once; otherwise a
// finishing sub-machine runs, and its outcome picks reset (3), close (4) or destroy (5). These
// paths meet in state 6, which clears the device pointer.
status_t state_check(void *data, uint64_t *)
{
    return T(data)->dev != nullptr ? NEXT : DONE;
}

status_t post_finishing(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // A failure outranks the persistent flag, so a failed device is destroyed and never reset. A
    // persistent device on a QX_CONN_IPCLIENT connection is closed.
    if (sub != DONE || txn->dev_failed)
        *next = 5;
    else if ((txn->flags & U_FLAG_PERSISTDEVICE) && !(static_cast<uint32_t>(txn->dev_conn_type) & QX_CONN_IPCLIENT))
        *next = 3;
    else
        *next = 4;
    return NEXT;
}

// A reset or close that does not end in DONE falls back to destroy (5); success jumps over it to
// 6.
status_t post_kept_or_closed(void *, status_t sub, uint64_t *next)
{
    *next = sub == DONE ? 6 : 5;
    return NEXT;
}

status_t post_destroyed(void *, status_t, uint64_t *)
{
    // The outcome is ignored so that state 6 still clears the pointer.
    return NEXT;
}

status_t state_finished(void *data, uint64_t *)
{
    T(data)->dev = nullptr;
    return NEXT;
}

} // namespace

M_state_machine_t *u_create_state_machine_device_done()
{
    M_state_machine_t *m = machine(ST_DEVICECLOSE, "Done with device");
    add_state(m, 1, ST_DEVICECLOSE, "Checking close vs destroy", state_check);
    add_sub(m, 2, ST_DEVICECLOSE, "Finishing", u_create_state_machine_txndone(), nullptr, post_finishing);
    add_sub(m, 3, ST_DEVICECLOSE, "Reset device", u_create_state_machine_reset_device(), nullptr, post_kept_or_closed);
    add_sub(m, 4, ST_DEVICECLOSE, "Closing device - step c", u_create_state_machine_device_close(), nullptr,
            post_kept_or_closed);
    add_sub(m, 5, ST_DEVICECLOSE, "Closing device - step d", u_create_state_machine_device_destroy(), nullptr,
            post_destroyed);
    add_state(m, 6, ST_DEVICECLOSE, "Finished with device", state_finished);
    return m;
}
