// "EPE_BLE" I/O layer: HTTP to the terminal over its BLE serial service.
// Once the link is up it writes a first request (the terminal's pairing
// trigger), then asks for notifications; the terminal's report of the
// notification state pairs the layer and only then is the connection
// reported up. Bytes written above go to the serial characteristic; the
// characteristic's notifications are the bytes read above.
#include "devices/drivers/epe/qx_epe.h"

#include <quarnix/base.h>
#include <quarnix/io.h>

namespace {

constexpr const char k_service[]   = "6E400001-B5A3-F393-E0A9-E50E24DC0511";
constexpr const char k_char[]      = "6E401001-B5A3-F393-E0A9-E50E24DC0511";
constexpr const char k_pairing[]   = "GET /cgi-bin/sdk/device/model HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
constexpr size_t     k_read_chunk  = 256;

struct ble_handle {
    M_buf_t *rbuf;
    M_buf_t *wbuf;
    char     error[256];
    bool     paired;
    bool     pairing_pending; // the link could not take the pairing request yet
};

ble_handle *handle_of(M_io_layer_t *layer) { return reinterpret_cast<ble_handle *>(M_io_layer_get_handle(layer)); }

M_io_meta_t *write_meta(M_io_t *io, M_io_ble_write_kind_t kind)
{
    M_io_meta_t *meta = M_io_meta_create();
    M_io_ble_meta_set_service(io, meta, k_service);
    M_io_ble_meta_set_characteristic(io, meta, k_char);
    M_io_ble_meta_set_write_type(io, meta, kind);
    return meta;
}

// Keeps "<what>: <error name>" as the layer's error text; the event
// becomes an error event.
void fail(ble_handle *h, const char *what, M_io_error_t err, M_event_type_t *type)
{
    M_snprintf(h->error, sizeof(h->error), "%s: %s", what, M_io_error_string(err));
    *type = M_EVENT_TYPE_ERROR;
}

// Writes what the write buffer holds; false on a critical error.
bool flush(M_io_layer_t *layer, ble_handle *h, M_io_error_t *err)
{
    *err = M_IO_ERROR_SUCCESS;
    if (M_buf_len(h->wbuf) == 0)
        return true;
    M_io_t      *io   = M_io_layer_get_io(layer);
    M_io_meta_t *meta = write_meta(io, M_IO_BLE_WRITE_WITH_RESPONSE);
    size_t       len  = M_buf_len(h->wbuf);
    *err = M_io_layer_write(io, M_io_layer_get_index(layer) - 1, reinterpret_cast<const unsigned char *>(M_buf_peek(h->wbuf)),
                            &len, meta);
    M_io_meta_destroy(meta);
    if (*err == M_IO_ERROR_SUCCESS)
        M_buf_drop(h->wbuf, len);
    return *err == M_IO_ERROR_SUCCESS || !M_io_error_is_critical(*err);
}

// Writes the pairing request; true when it went out or waits for the link
// (a link just up may not take a write yet: it goes with the next write
// event), false with the error event set.
bool send_pairing(M_io_layer_t *layer, ble_handle *h, M_event_type_t *type)
{
    M_io_t      *io   = M_io_layer_get_io(layer);
    M_io_meta_t *meta = write_meta(io, M_IO_BLE_WRITE_WITH_RESPONSE);
    size_t       len  = sizeof(k_pairing) - 1;
    M_io_error_t err  = M_io_layer_write(io, M_io_layer_get_index(layer) - 1,
                                         reinterpret_cast<const unsigned char *>(k_pairing), &len, meta);
    M_io_meta_destroy(meta);
    h->pairing_pending = err == M_IO_ERROR_WOULDBLOCK;
    if (h->pairing_pending || (err == M_IO_ERROR_SUCCESS && len == sizeof(k_pairing) - 1))
        return true;
    fail(h, "Error writing initial pairing message", err == M_IO_ERROR_SUCCESS ? M_IO_ERROR_ERROR : err, type);
    return false;
}

bool on_connected(M_io_layer_t *layer, ble_handle *h, M_event_type_t *type)
{
    return send_pairing(layer, h, type);
}

bool on_write(M_io_layer_t *layer, ble_handle *h, M_event_type_t *type)
{
    M_io_t *io = M_io_layer_get_io(layer);
    if (h->pairing_pending)
        return send_pairing(layer, h, type);
    if (!h->paired) {
        M_io_meta_t *meta = write_meta(io, M_IO_BLE_WRITE_NOTIFY_REQUEST);
        M_io_ble_meta_set_notify(io, meta, true);
        size_t len = 0;
        M_io_layer_write(io, M_io_layer_get_index(layer) - 1, nullptr, &len, meta);
        M_io_meta_destroy(meta);
        return true;
    }
    M_io_error_t err = M_IO_ERROR_SUCCESS;
    if (!flush(layer, h, &err)) {
        fail(h, "Error writing data", err, type);
        return false;
    }
    return M_buf_len(h->wbuf) > 0;
}

bool on_read(M_io_layer_t *layer, ble_handle *h, M_event_type_t *type)
{
    M_io_t *io           = M_io_layer_get_io(layer);
    bool    paired_now   = false;
    bool    state_again  = false;
    for (;;) {
        unsigned char buf[k_read_chunk];
        size_t        len  = sizeof(buf);
        M_io_meta_t  *meta = M_io_meta_create();
        M_io_error_t  err  = M_io_layer_read(io, M_io_layer_get_index(layer) - 1, buf, &len, meta);
        if (err != M_IO_ERROR_SUCCESS) {
            M_io_meta_destroy(meta);
            if (M_io_error_is_critical(err)) {
                fail(h, "Error reading data", err, type);
                return false;
            }
            break;
        }
        M_io_ble_read_kind_t kind = M_io_ble_meta_get_read_type(io, meta);
        M_io_meta_destroy(meta);
        if (kind == M_IO_BLE_READ_NOTIFY_CHANGED) {
            if (!h->paired)
                h->paired = paired_now = true;
            else
                state_again = true;
        } else if (kind == M_IO_BLE_READ_DATA && len > 0) {
            M_buf_add_bytes(h->rbuf, buf, len);
        }
    }
    if (paired_now) {
        *type = M_EVENT_TYPE_CONNECTED;
        return false;
    }
    return state_again || M_buf_len(h->rbuf) == 0;
}

bool b_process(M_io_layer_t *layer, M_event_type_t *type)
{
    ble_handle *h = handle_of(layer);
    if (h == nullptr)
        return false;
    switch (*type) {
        case M_EVENT_TYPE_CONNECTED:
            return on_connected(layer, h, type);
        case M_EVENT_TYPE_WRITE:
            return on_write(layer, h, type);
        case M_EVENT_TYPE_READ:
            return on_read(layer, h, type);
        case M_EVENT_TYPE_ERROR:
            M_io_get_error_string(M_io_layer_get_io(layer), h->error, sizeof(h->error));
            return false;
        default:
            return false;
    }
}

M_io_error_t b_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    ble_handle *h = handle_of(layer);
    if (h == nullptr || buf == nullptr || read_len == nullptr)
        return M_IO_ERROR_INVALID;
    size_t have = M_buf_len(h->rbuf);
    if (have == 0)
        return M_IO_ERROR_WOULDBLOCK;
    size_t n = M_MIN(have, *read_len);
    M_mem_copy(buf, M_buf_peek(h->rbuf), n);
    M_buf_drop(h->rbuf, n);
    *read_len = n;
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t b_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *)
{
    ble_handle *h = handle_of(layer);
    if (h == nullptr || buf == nullptr || write_len == nullptr || *write_len == 0)
        return M_IO_ERROR_INVALID;
    if (!h->paired || M_buf_len(h->wbuf) > 0)
        return M_IO_ERROR_WOULDBLOCK;
    M_buf_add_bytes(h->wbuf, buf, *write_len);
    M_io_error_t err = M_IO_ERROR_SUCCESS;
    if (!flush(layer, h, &err)) {
        M_snprintf(h->error, sizeof(h->error), "Error writing data: %s", M_io_error_string(err));
        return err;
    }
    // Bytes the link below could not take yet count as written: they go
    // with the next write event.
    return M_IO_ERROR_SUCCESS;
}

bool b_errormsg(M_io_layer_t *layer, char *error, size_t err_len)
{
    ble_handle *h = handle_of(layer);
    if (h == nullptr || h->error[0] == '\0')
        return false;
    M_str_cpy(error, err_len, h->error);
    return true;
}

bool b_reset(M_io_layer_t *layer)
{
    ble_handle *h = handle_of(layer);
    if (h != nullptr) {
        M_buf_truncate(h->rbuf, 0);
        M_buf_truncate(h->wbuf, 0);
    }
    return true;
}

void b_destroy(M_io_layer_t *layer)
{
    ble_handle *h = handle_of(layer);
    if (h == nullptr)
        return;
    M_buf_cancel(h->rbuf);
    M_buf_cancel(h->wbuf);
    M_free(h);
}

} // namespace

extern "C" bool epe_add_ble_layer(M_io_t *io)
{
    if (io == nullptr)
        return false;
    auto *h = static_cast<ble_handle *>(M_malloc_zero(sizeof(ble_handle)));
    h->rbuf = M_buf_create();
    h->wbuf = M_buf_create();
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_processevent(cbs, b_process);
    M_io_callbacks_reg_read(cbs, b_read);
    M_io_callbacks_reg_write(cbs, b_write);
    M_io_callbacks_reg_errormsg(cbs, b_errormsg);
    M_io_callbacks_reg_reset(cbs, b_reset);
    M_io_callbacks_reg_destroy(cbs, b_destroy);
    M_io_layer_t *layer = M_io_layer_add(io, QX_EPE_BLE_LAYER, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        M_buf_cancel(h->rbuf);
        M_buf_cancel(h->wbuf);
        M_free(h);
        return false;
    }
    return true;
}
