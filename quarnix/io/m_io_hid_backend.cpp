// HID entry points: each one asks the installed back end.
#include <quarnix/io/m_io_hid.h>

#include "quarnix/io/m_io_hid_int.hpp"

#include <atomic>

namespace {

// Routes the HID entry points through one switchable table of function pointers. Null here stands
// for the platform's own table, and be() looks the pointer up afresh for each call.
std::atomic<const M_io_hid_backend *> installed{nullptr};

// The acquire load pairs with the exchange in M_io_hid_backend_set: a thread that sees a new
// pointer also sees the table contents written before it was installed.
const M_io_hid_backend *be()
{
    const M_io_hid_backend *b = installed.load(std::memory_order_acquire);
    return b != nullptr ? b : M_io_hid_backend_platform();
}

} // namespace

// The result is never null, so it can be passed back later to restore the previous table.
const M_io_hid_backend *M_io_hid_backend_set(const M_io_hid_backend *b)
{
    const M_io_hid_backend *old = installed.exchange(b, std::memory_order_acq_rel);
    return old != nullptr ? old : M_io_hid_backend_platform();
}

const M_io_hid_backend *M_io_hid_backend_current()
{
    return be();
}

extern "C" {

M_io_hid_enum_t *M_io_hid_enum(uint16_t vendorid, const uint16_t *productids, size_t num_productids,
                               const char *serial)
{
    return be()->enumerate(vendorid, productids, num_productids, serial);
}

M_io_handle_t *M_io_hid_open(const char *path, M_io_error_t *ioerr)
{
    return be()->open(path, ioerr);
}

char *M_io_hid_get_path(M_io_t *io)
{
    return be()->get_path(io);
}

char *M_io_hid_get_manufacturer(M_io_t *io)
{
    return be()->get_manufacturer(io);
}

char *M_io_hid_get_product(M_io_t *io)
{
    return be()->get_product(io);
}

char *M_io_hid_get_serial(M_io_t *io)
{
    return be()->get_serial(io);
}

uint16_t M_io_hid_get_vendorid(M_io_t *io)
{
    return be()->get_vendorid(io);
}

uint16_t M_io_hid_get_productid(M_io_t *io)
{
    return be()->get_productid(io);
}

void M_io_hid_get_max_report_sizes(M_io_t *io, size_t *max_input_size, size_t *max_output_size)
{
    be()->get_max_report_sizes(io, max_input_size, max_output_size);
}
} // extern "C"
