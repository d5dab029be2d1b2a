// Classic Bluetooth front: enumeration records and creation.
#include <quarnix/io/m_io_bluetooth.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include "quarnix/io/m_io_hid_int.hpp"

// Holds the list of Bluetooth services found by a platform back end and builds stream objects on
// top of that back end. An enumeration is made with init, filled through add, read by index and
// released with destroy; the strings handed out belong to it and die with it. Creating a stream is
// separate: the back end opens a handle first, then a new object gets a layer that joins this
// handle to the back end's callbacks.
struct M_io_bluetooth_enum_s {
    M_list_t *devices;
};

namespace {

// One record per add call. It owns its four strings; service_name is the one that may be missing.
struct bt_device {
    char *name;
    char *mac;
    char *service_name;
    char *service_uuid;
    bool  connected;
};

void free_device(void *arg)
{
    auto *d = static_cast<bt_device *>(arg);
    if (d == nullptr)
        return;
    M_free(d->name);
    M_free(d->mac);
    M_free(d->service_name);
    M_free(d->service_uuid);
    M_free(d);
}

// Shared lookup of the accessors. They test the result for null, so a missing record reads as
// nullptr or false.
const bt_device *device_at(const M_io_bluetooth_enum_t *e, size_t idx)
{
    return e != nullptr ? static_cast<const bt_device *>(M_list_at(e->devices, idx)) : nullptr;
}

} // namespace

extern "C" {

M_io_bluetooth_enum_t *M_io_bluetooth_enum_init(void)
{
    auto *e = static_cast<M_io_bluetooth_enum_t *>(M_malloc_zero(sizeof(M_io_bluetooth_enum_t)));
    // With free_device registered, destroying the list can release the records and their strings
    // as well.
    M_list_callbacks cbs{nullptr, nullptr, nullptr, free_device};
    e->devices = M_list_create(&cbs, M_LIST_NONE);
    return e;
}

void M_io_bluetooth_enum_add(M_io_bluetooth_enum_t *btenum, const char *name, const char *mac,
                             const char *service_name, const char *service_uuid, bool connected)
{
    // An entry without name, address or service UUID is skipped silently, so the count can be
    // lower than the number of add calls.
    if (btenum == nullptr || M_str_isempty(name) || M_str_isempty(mac) || M_str_isempty(service_uuid))
        return;
    auto *d         = static_cast<bt_device *>(M_malloc_zero(sizeof(bt_device)));
    // Copies are kept, so the caller may free its own strings after the call.
    d->name         = M_strdup(name);
    d->mac          = M_strdup(mac);
    d->service_name = M_strdup(service_name);
    d->service_uuid = M_strdup(service_uuid);
    d->connected    = connected;
    M_list_insert(btenum->devices, d);
}

void M_io_bluetooth_enum_destroy(M_io_bluetooth_enum_t *btenum)
{
    if (btenum == nullptr)
        return;
    // Goes first, since the list pointer lives in the struct freed next; true asks for the records
    // to be freed too.
    M_list_destroy(btenum->devices, true);
    M_free(btenum);
}

size_t M_io_bluetooth_enum_count(const M_io_bluetooth_enum_t *btenum)
{
    // A null enumeration counts as empty, so a loop over the count needs no check of its own.
    return btenum != nullptr ? M_list_len(btenum->devices) : 0;
}

const char *M_io_bluetooth_enum_name(const M_io_bluetooth_enum_t *btenum, size_t idx)
{
    const bt_device *d = device_at(btenum, idx);
    return d != nullptr ? d->name : nullptr;
}

const char *M_io_bluetooth_enum_mac(const M_io_bluetooth_enum_t *btenum, size_t idx)
{
    const bt_device *d = device_at(btenum, idx);
    return d != nullptr ? d->mac : nullptr;
}

const char *M_io_bluetooth_enum_service_name(const M_io_bluetooth_enum_t *btenum, size_t idx)
{
    const bt_device *d = device_at(btenum, idx);
    return d != nullptr ? d->service_name : nullptr;
}

const char *M_io_bluetooth_enum_service_uuid(const M_io_bluetooth_enum_t *btenum, size_t idx)
{
    const bt_device *d = device_at(btenum, idx);
    return d != nullptr ? d->service_uuid : nullptr;
}

bool M_io_bluetooth_enum_connected(const M_io_bluetooth_enum_t *btenum, size_t idx)
{
    const bt_device *d = device_at(btenum, idx);
    // False also stands for a missing record, not just for an unconnected device.
    return d != nullptr && d->connected;
}

M_io_error_t M_io_bluetooth_create(M_io_t **io_out, const char *mac, const char *uuid)
{
    // Only the address is required; uuid goes to the back end as given, even when null or empty.
    if (io_out == nullptr || M_str_isempty(mac))
        return M_IO_ERROR_INVALID;
    *io_out               = nullptr;
    M_io_error_t   err    = M_IO_ERROR_SUCCESS;
    // Opening comes before the object is made, so a failure leaves nothing to tear down.
    M_io_handle_t *handle = M_io_bluetooth_open(mac, uuid, &err);
    // If the back end returns null but leaves err at success, the caller still gets an error and
    // not a success without an object.
    if (handle == nullptr)
        return err != M_IO_ERROR_SUCCESS ? err : M_IO_ERROR_ERROR;

    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, M_io_bluetooth_init_cb);
    M_io_callbacks_reg_read(cbs, M_io_bluetooth_read_cb);
    M_io_callbacks_reg_write(cbs, M_io_bluetooth_write_cb);
    M_io_callbacks_reg_processevent(cbs, M_io_bluetooth_process_cb);
    M_io_callbacks_reg_unregister(cbs, M_io_bluetooth_unregister_cb);
    M_io_callbacks_reg_destroy(cbs, M_io_bluetooth_destroy_cb);
    M_io_callbacks_reg_disconnect(cbs, M_io_bluetooth_disconnect_cb);
    M_io_callbacks_reg_state(cbs, M_io_bluetooth_state_cb);
    M_io_callbacks_reg_errormsg(cbs, M_io_bluetooth_errormsg_cb);
    M_io_layer_add(io, "BLUETOOTH", handle, cbs);
    M_io_callbacks_destroy(cbs);
    *io_out = io;
    return M_IO_ERROR_SUCCESS;
}

} // extern "C"
