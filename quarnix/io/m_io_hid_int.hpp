// HID back end seam: what a platform supplies to open and serve a device.
#ifndef QUARNIX_IO_M_IO_HID_INT_HPP
#define QUARNIX_IO_M_IO_HID_INT_HPP

#include <quarnix/io/m_io_hid.h>
#include <quarnix/io/m_io_bluetooth.h>
#include <quarnix/io/m_io_layer.h>

extern "C" {
M_io_handle_t *M_io_hid_open(const char *path, M_io_error_t *ioerr);
bool M_io_hid_init_cb(M_io_layer_t *layer);
M_io_error_t M_io_hid_read_cb(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *meta);
M_io_error_t M_io_hid_write_cb(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *meta);
bool M_io_hid_process_cb(M_io_layer_t *layer, M_event_type_t *type);
void M_io_hid_unregister_cb(M_io_layer_t *layer);
bool M_io_hid_disconnect_cb(M_io_layer_t *layer);
void M_io_hid_destroy_cb(M_io_layer_t *layer);
M_io_state_t M_io_hid_state_cb(M_io_layer_t *layer);
bool M_io_hid_errormsg_cb(M_io_layer_t *layer, char *error, size_t err_len);

M_io_handle_t *M_io_bluetooth_open(const char *mac, const char *uuid, M_io_error_t *ioerr);
bool M_io_bluetooth_init_cb(M_io_layer_t *layer);
M_io_error_t M_io_bluetooth_read_cb(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *meta);
M_io_error_t M_io_bluetooth_write_cb(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len,
                                     M_io_meta_t *meta);
bool M_io_bluetooth_process_cb(M_io_layer_t *layer, M_event_type_t *type);
void M_io_bluetooth_unregister_cb(M_io_layer_t *layer);
bool M_io_bluetooth_disconnect_cb(M_io_layer_t *layer);
void M_io_bluetooth_destroy_cb(M_io_layer_t *layer);
M_io_state_t M_io_bluetooth_state_cb(M_io_layer_t *layer);
bool M_io_bluetooth_errormsg_cb(M_io_layer_t *layer, char *error, size_t err_len);
}

#endif
