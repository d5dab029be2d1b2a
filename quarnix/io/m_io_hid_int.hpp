// HID back end seam: what a platform supplies to open and serve a device.
#ifndef QUARNIX_IO_M_IO_HID_INT_HPP
#define QUARNIX_IO_M_IO_HID_INT_HPP

#include <quarnix/io/m_io_hid.h>
#include <quarnix/io/m_io_bluetooth.h>
#include <quarnix/io/m_io_layer.h>

extern "C" {
M_io_handle_t *M_io_hid_open(const char *path, M_io_error_t *ioerr);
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

// Switchable HID back end. The platform's table is the default; a test or a
// platform with real devices installs its own. Every entry must be set.
struct M_io_hid_backend {
    M_io_hid_enum_t *(*enumerate)(uint16_t vendorid, const uint16_t *productids, size_t num_productids,
                                  const char *serial);
    M_io_handle_t *(*open)(const char *path, M_io_error_t *ioerr);
    char *(*get_path)(M_io_t *io);
    char *(*get_manufacturer)(M_io_t *io);
    char *(*get_product)(M_io_t *io);
    char *(*get_serial)(M_io_t *io);
    uint16_t (*get_vendorid)(M_io_t *io);
    uint16_t (*get_productid)(M_io_t *io);
    void (*get_max_report_sizes)(M_io_t *io, size_t *max_input_size, size_t *max_output_size);
    bool (*init_cb)(M_io_layer_t *layer);
    M_io_error_t (*read_cb)(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *meta);
    M_io_error_t (*write_cb)(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *meta);
    bool (*process_cb)(M_io_layer_t *layer, M_event_type_t *type);
    void (*unregister_cb)(M_io_layer_t *layer);
    bool (*disconnect_cb)(M_io_layer_t *layer);
    void (*destroy_cb)(M_io_layer_t *layer);
    M_io_state_t (*state_cb)(M_io_layer_t *layer);
    bool (*errormsg_cb)(M_io_layer_t *layer, char *error, size_t err_len);
};

// The platform's own table (on this platform: nothing found, nothing opens).
const M_io_hid_backend *M_io_hid_backend_platform();
// Installs b (NULL: the platform's table) and returns the one it replaces.
// A swap reaches later enumerations and opens: an open object keeps the
// layer callbacks of the back end that opened it until it is destroyed.
const M_io_hid_backend *M_io_hid_backend_set(const M_io_hid_backend *b);
// The table installed now.
const M_io_hid_backend *M_io_hid_backend_current();

// A report-mode back end over a packet descriptor (one read or write is one
// report, as a hidraw node or a SOCK_SEQPACKET socket gives). Reports passed
// through the layer always start with the report id: on a device whose
// descriptor declares no ids, a written leading 0 is dropped before sending and
// a 0 is put in front of every report read. A report that does not fit the
// caller's buffer is handed out over several reads, never cut.
struct M_io_hid_device_info {
    const char          *path;
    const char          *manufacturer;
    const char          *product;
    const char          *serial;
    uint16_t             vendorid;
    uint16_t             productid;
    const unsigned char *descriptor;
    size_t               descriptor_len;
};
// Takes ownership of fd (closed on failure too); NULL with *ioerr set when
// the descriptor does not parse.
M_io_handle_t *M_io_hid_packet_handle_create(int fd, const M_io_hid_device_info *info, M_io_error_t *ioerr);
// The table entries that serve such handles; enumerate and open are NULL
// (the caller's own back end supplies them).
const M_io_hid_backend *M_io_hid_packet_ops();


#endif
