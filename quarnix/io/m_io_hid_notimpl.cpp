// HID back end for platforms without HID support: nothing is found and
// nothing opens.
#include <quarnix/io/m_io_hid.h>

#include "quarnix/io/m_io_hid_int.hpp"

namespace {

// Fills the back-end table with functions that ignore the device and give a fixed refusal.
// Enumeration returns null, which M_io_hid_create_one reports as M_IO_ERROR_NOTFOUND without going
// on to open. A direct M_io_hid_open does reach plat_open and gets M_IO_ERROR_NOTIMPL.
M_io_hid_enum_t *plat_enum(uint16_t vendorid, const uint16_t *productids, size_t num_productids,
                               const char *serial)
{
    (void)vendorid;
    (void)productids;
    (void)num_productids;
    (void)serial;
    return nullptr;
}

M_io_handle_t *plat_open(const char *path, M_io_error_t *ioerr)
{
    (void)path;
    if (ioerr != nullptr)
        *ioerr = M_IO_ERROR_NOTIMPL;
    return nullptr;
}

// No device can be open through this table, so the string getters answer null and the id getters
// 0.
char *plat_get_path(M_io_t *io)
{
    (void)io;
    return nullptr;
}

char *plat_get_manufacturer(M_io_t *io)
{
    (void)io;
    return nullptr;
}

char *plat_get_product(M_io_t *io)
{
    (void)io;
    return nullptr;
}

char *plat_get_serial(M_io_t *io)
{
    (void)io;
    return nullptr;
}

uint16_t plat_get_vendorid(M_io_t *io)
{
    (void)io;
    return 0;
}

uint16_t plat_get_productid(M_io_t *io)
{
    (void)io;
    return 0;
}

// Either pointer may be null. The others are set to 0, so a caller does not go on with unset
// sizes.
void plat_get_max_report_sizes(M_io_t *io, size_t *max_input_size, size_t *max_output_size)
{
    (void)io;
    if (max_input_size != nullptr)
        *max_input_size = 0;
    if (max_output_size != nullptr)
        *max_output_size = 0;
}

bool plat_init_cb(M_io_layer_t *layer)
{
    (void)layer;
    return false;
}

M_io_error_t plat_read_cb(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *meta)
{
    (void)layer;
    (void)buf;
    (void)read_len;
    (void)meta;
    return M_IO_ERROR_NOTIMPL;
}

M_io_error_t plat_write_cb(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *meta)
{
    (void)layer;
    (void)buf;
    (void)write_len;
    (void)meta;
    return M_IO_ERROR_NOTIMPL;
}

bool plat_process_cb(M_io_layer_t *layer, M_event_type_t *type)
{
    (void)layer;
    (void)type;
    return false;
}

void plat_unregister_cb(M_io_layer_t *layer)
{
    (void)layer;
}

// There is no connection to wind down, so the disconnect counts as done at once.
bool plat_disconnect_cb(M_io_layer_t *layer)
{
    (void)layer;
    return true;
}

void plat_destroy_cb(M_io_layer_t *layer)
{
    (void)layer;
}

M_io_state_t plat_state_cb(M_io_layer_t *layer)
{
    (void)layer;
    return M_IO_STATE_ERROR;
}

bool plat_errormsg_cb(M_io_layer_t *layer, char *error, size_t err_len)
{
    (void)layer;
    (void)error;
    (void)err_len;
    return false;
}

} // namespace

// The initializer is positional and must follow the member order of M_io_hid_backend; swapping two
// getters of the same signature would still compile. The table is static, so the pointer stays
// valid.
const M_io_hid_backend *M_io_hid_backend_platform()
{
    static const M_io_hid_backend table = {
        plat_enum,          plat_open,          plat_get_path,       plat_get_manufacturer,
        plat_get_product,   plat_get_serial,    plat_get_vendorid,   plat_get_productid,
        plat_get_max_report_sizes, plat_init_cb, plat_read_cb,      plat_write_cb,
        plat_process_cb,    plat_unregister_cb, plat_disconnect_cb,  plat_destroy_cb,
        plat_state_cb,      plat_errormsg_cb,
    };
    return &table;
}
