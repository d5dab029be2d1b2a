// Classic Bluetooth back end for platforms without it: nothing is found and
// nothing opens.
#include <quarnix/io/m_io_bluetooth.h>

#include "quarnix/io/m_io_hid_int.hpp"

extern "C" {

// Provides the back-end functions that the Bluetooth front links against, each giving a fixed
// refusal or doing nothing. Since M_io_bluetooth_open yields no handle, M_io_bluetooth_create
// returns the error before it builds an object or registers these callbacks. The null enumeration
// is taken by the front's count and accessors as an empty one.
M_io_bluetooth_enum_t *M_io_bluetooth_enum(void)
{
    return nullptr;
}

M_io_handle_t *M_io_bluetooth_open(const char *mac, const char *uuid, M_io_error_t *ioerr)
{
    (void)mac;
    (void)uuid;
    // The error pointer is optional; the null return alone already signals failure.
    if (ioerr != nullptr)
        *ioerr = M_IO_ERROR_NOTIMPL;
    return nullptr;
}

bool M_io_bluetooth_init_cb(M_io_layer_t *layer)
{
    (void)layer;
    return false;
}

M_io_error_t M_io_bluetooth_read_cb(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *meta)
{
    (void)layer;
    (void)buf;
    (void)read_len;
    (void)meta;
    return M_IO_ERROR_NOTIMPL;
}

M_io_error_t M_io_bluetooth_write_cb(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *meta)
{
    (void)layer;
    (void)buf;
    (void)write_len;
    (void)meta;
    return M_IO_ERROR_NOTIMPL;
}

bool M_io_bluetooth_process_cb(M_io_layer_t *layer, M_event_type_t *type)
{
    (void)layer;
    (void)type;
    return false;
}

void M_io_bluetooth_unregister_cb(M_io_layer_t *layer)
{
    (void)layer;
}

bool M_io_bluetooth_disconnect_cb(M_io_layer_t *layer)
{
    (void)layer;
    // True means there is nothing to wait for, so a disconnect can carry on with the next layer.
    return true;
}

void M_io_bluetooth_destroy_cb(M_io_layer_t *layer)
{
    (void)layer;
}

M_io_state_t M_io_bluetooth_state_cb(M_io_layer_t *layer)
{
    (void)layer;
    return M_IO_STATE_ERROR;
}

bool M_io_bluetooth_errormsg_cb(M_io_layer_t *layer, char *error, size_t err_len)
{
    (void)layer;
    (void)error;
    (void)err_len;
    return false;
}

} // extern "C"
