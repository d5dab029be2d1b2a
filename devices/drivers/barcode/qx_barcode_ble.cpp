// "BARCODE BLE" I/O layer: subscribes to the scanner's notifying
// characteristic once the BLE link is up and hands the scan bytes of that
// characteristic to the layers above. It writes nothing to the scanner.
#include "devices/drivers/barcode/qx_barcode.h"

#include <quarnix/base.h>
#include <quarnix/io.h>

// Asks a BLE scanner for notifications and turns them into a plain byte stream. When the link
// comes up, a notify request is written to the layer below; if it cannot be taken yet, a later
// write event repeats it. Once it is accepted a timer runs until the first read event, and its
// expiry is reported as a timeout. Read events are drained into a buffer shared with the read
// callback, keeping only bytes of the configured service and characteristic. Errors leave their
// text and a flag in the handle, where the state and error callbacks find them.
struct M_io_handle {
    // Belongs to the caller and is not freed with the layer, so it must live at least as long.
    barcode_data_t  *scanner;
    M_io_layer_t    *layer;
    // Created at the first subscription attempt, reused for repeats and freed in cb_destroy.
    M_io_meta_t     *write_meta;
    // Filled by on_read and emptied by cb_read.
    M_buf_t         *data;
    char             error[256];
    // Runs only between an accepted subscription and the next read, error or disconnect event.
    M_event_timer_t *timer;
    bool             sub_pending; // the subscription write waits for the link to take it
    bool             failed;      // the layer raised an error of its own
};

namespace {

// Used both to add the layer and to acquire it again in timer_cb, so the two must name the same
// layer.
const char *k_layer_name = "BARCODE BLE";

// Sets the error text (prefix and detail) and raises an error event for the
// layers above.
void raise_error(M_io_layer_t *layer, M_io_handle_t *h, M_io_error_t err, const char *prefix, const char *detail)
{
    M_snprintf(h->error, sizeof(h->error), "%s%s", prefix, detail);
    h->failed = true;
    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, err);
}

// The timer fires outside the layer's callbacks, so the layer is acquired before the handle is
// changed and released afterwards. If it cannot be acquired, nothing is reported.
void timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *h = static_cast<M_io_handle_t *>(arg);
    if (h == nullptr || h->layer == nullptr)
        return;
    M_io_t       *io    = M_io_layer_get_io(h->layer);
    M_io_layer_t *layer = M_io_layer_acquire(io, M_io_layer_get_index(h->layer), k_layer_name);
    if (layer == nullptr)
        return;
    M_event_timer_stop(h->timer);
    raise_error(layer, h, M_IO_ERROR_TIMEDOUT, "Timeout waiting for reader", "");
    M_io_layer_release(layer);
}

// Switches notifications on; false with *err on a failure other than "try
// again later".
bool subscribe(M_io_layer_t *layer, M_io_handle_t *h, M_io_error_t *err)
{
    M_io_t *io = M_io_layer_get_io(layer);
    if (h->write_meta == nullptr)
        h->write_meta = M_io_meta_create();
    M_io_ble_meta_set_service(io, h->write_meta, h->scanner->ble_service);
    M_io_ble_meta_set_characteristic(io, h->write_meta, h->scanner->ble_char);
    M_io_ble_meta_set_write_type(io, h->write_meta, M_IO_BLE_WRITE_NOTIFY_REQUEST);
    M_io_ble_meta_set_notify(io, h->write_meta, true);
    // The write carries no data: the request lies entirely in the metadata, and the index less one
    // addresses the layer directly below.
    size_t len = 0;
    *err       = M_io_layer_write(io, M_io_layer_get_index(layer) - 1, nullptr, &len, h->write_meta);
    // Not a failure: the flag makes the next write event call this function again, and the timer
    // is not started yet, so waiting for the link does not use up the scanner's time.
    if (*err == M_IO_ERROR_WOULDBLOCK) {
        h->sub_pending = true;
        return true;
    }
    h->sub_pending = false;
    if (*err != M_IO_ERROR_SUCCESS)
        return false;
    if (!M_event_timer_get_status(h->timer))
        M_event_timer_start(h->timer, BARCODE_BLE_WAIT_MS);
    return true;
}

// Returns false to pass the connected event up. When the subscription fails the event is held back
// and the layers above get an error event instead.
bool on_connected(M_io_layer_t *layer, M_io_handle_t *h)
{
    M_io_t *io           = M_io_layer_get_io(layer);
    h->scanner->ble_state = 2;
    // Created once per handle and limited to one firing per start; subscribe starts it.
    if (h->timer == nullptr && M_io_get_event(io) != nullptr) {
        h->timer = M_event_timer_add(M_io_get_event(io), timer_cb, h);
        M_event_timer_set_firecount(h->timer, 1);
    }
    M_io_error_t err = M_IO_ERROR_SUCCESS;
    if (subscribe(layer, h, &err))
        return false; // up
    raise_error(layer, h, err, "Error after connecting scanner: ", M_io_error_string(err));
    return true;
}

// Reads until the layer below has nothing more or fails, since one event may stand for several
// notifications. Returns true, which keeps the event from going up, when no scan bytes were added.
bool on_read(M_io_layer_t *layer, M_io_handle_t *h, M_event_type_t *type)
{
    M_io_t *io       = M_io_layer_get_io(layer);
    bool    appended = false;
    for (;;) {
        unsigned char buf[256];
        size_t        len  = sizeof(buf);
        M_io_meta_t  *meta = M_io_meta_create();
        M_io_error_t  err  = M_io_layer_read(io, M_io_layer_get_index(layer) - 1, buf, &len, meta);
        // An error that is not critical, such as Would Block, is the normal end of the loop.
        if (err != M_IO_ERROR_SUCCESS) {
            M_io_meta_destroy(meta);
            if (M_io_error_is_critical(err)) {
                // Changes the event in hand into an error and lets it go up, even if no bytes
                // arrived.
                raise_error(layer, h, err, "Error reading message: ", M_io_error_string(err));
                *type    = M_EVENT_TYPE_ERROR;
                appended = true;
            }
            break;
        }
        // Other read types and other characteristics are dropped here, so the layers above see
        // scanner bytes alone.
        if (M_io_ble_meta_get_read_type(io, meta) == M_IO_BLE_READ_DATA &&
            M_str_caseeq(M_io_ble_meta_get_service(io, meta), h->scanner->ble_service) &&
            M_str_caseeq(M_io_ble_meta_get_characteristic(io, meta), h->scanner->ble_char) && len > 0) {
            M_buf_add_bytes(h->data, buf, len);
            appended = true;
        }
        M_io_meta_destroy(meta);
    }
    // Any read event ends the wait, even one that brought no matching bytes.
    M_event_timer_stop(h->timer);
    h->scanner->ble_state = 3;
    return !appended;
}

// True means the event is used up here, false passes it to the layer above.
bool cb_processevent(M_io_layer_t *layer, M_event_type_t *type)
{
    M_io_handle_t *h = M_io_layer_get_handle(layer);
    if (h == nullptr || M_io_layer_get_io(layer) == nullptr) {
        if (h != nullptr)
            M_str_cpy(h->error, sizeof(h->error), "Invalid handle/io");
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_INVALID);
        return true;
    }
    switch (*type) {
        case M_EVENT_TYPE_CONNECTED:
            return on_connected(layer, h);
        case M_EVENT_TYPE_READ:
            return on_read(layer, h, type);
        case M_EVENT_TYPE_ERROR:
            // A link failure below goes up: the operation waiting for a
            // scan ends instead of waiting for ever.
            M_io_get_error_string(M_io_layer_get_io(layer), h->error, sizeof(h->error));
            // Stopped so that a timeout does not follow and overwrite the text of the link error
            // just stored.
            M_event_timer_stop(h->timer);
            return false;
        case M_EVENT_TYPE_DISCONNECTED:
            M_event_timer_stop(h->timer);
            return false;
        case M_EVENT_TYPE_WRITE:
            // Without a pending subscription a write event has no use here. In either case it is
            // not passed up.
            if (h->sub_pending) {
                M_io_error_t err = M_IO_ERROR_SUCCESS;
                if (!subscribe(layer, h, &err))
                    raise_error(layer, h, err, "Error after connecting scanner: ", M_io_error_string(err));
            }
            return true;
        default:
            return true;
    }
}

M_io_error_t cb_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    M_io_handle_t *h = M_io_layer_get_handle(layer);
    return h != nullptr ? barcode_take_buffered(h->data, buf, read_len) : M_IO_ERROR_INVALID;
}

// Reports success without sending anything or touching the length, so data written from above is
// dropped.
M_io_error_t cb_write(M_io_layer_t *, const unsigned char *, size_t *, M_io_meta_t *) { return M_IO_ERROR_SUCCESS; }

void cb_destroy(M_io_layer_t *layer)
{
    M_io_handle_t *h = M_io_layer_get_handle(layer);
    if (h == nullptr)
        return;
    // The timer holds the handle as its argument, so it must be removed before the handle is
    // freed.
    if (h->timer != nullptr) {
        M_event_timer_stop(h->timer);
        M_event_timer_remove(h->timer);
    }
    M_io_meta_destroy(h->write_meta);
    M_buf_cancel(h->data);
    M_free(h);
}

// In error once the layer raised one of its own, so that the connection's
// error text is the layer's.
M_io_state_t cb_state(M_io_layer_t *layer)
{
    M_io_handle_t *h = M_io_layer_get_handle(layer);
    return h != nullptr && h->failed ? M_IO_STATE_ERROR : M_IO_STATE_CONNECTED;
}

// Returns false when no text was stored, leaving the caller's buffer untouched.
bool cb_errormsg(M_io_layer_t *layer, char *error, size_t err_len)
{
    M_io_handle_t *h = M_io_layer_get_handle(layer);
    if (h == nullptr || h->error[0] == '\0')
        return false;
    M_str_cpy(error, err_len, h->error);
    return true;
}

} // namespace

// The service and characteristic are checked before anything is allocated. scanner is kept by
// pointer, so later changes to it are seen by the layer.
extern "C" bool barcode_add_ble_layer(M_io_t *io, barcode_data_t *scanner)
{
    if (io == nullptr || scanner == nullptr || M_str_isempty(scanner->ble_service) ||
        M_str_isempty(scanner->ble_char) || !M_str_ishex(scanner->ble_service) || !M_str_ishex(scanner->ble_char))
        return false;
    // Zeroed memory matters: on_connected and subscribe create the timer and the metadata only
    // while these are null, and both flags must begin as false.
    auto *h    = static_cast<M_io_handle_t *>(M_malloc_zero(sizeof(M_io_handle_t)));
    h->scanner = scanner;
    h->data    = M_buf_create();
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_processevent(cbs, cb_processevent);
    M_io_callbacks_reg_read(cbs, cb_read);
    M_io_callbacks_reg_write(cbs, cb_write);
    M_io_callbacks_reg_destroy(cbs, cb_destroy);
    M_io_callbacks_reg_errormsg(cbs, cb_errormsg);
    M_io_callbacks_reg_state(cbs, cb_state);
    // Kept so that timer_cb, which gets only the handle, can find its layer.
    h->layer = M_io_layer_add(io, k_layer_name, h, cbs);
    M_io_callbacks_destroy(cbs);
    // No layer exists that would run cb_destroy, so the buffer and handle are freed here.
    if (h->layer == nullptr) {
        M_buf_cancel(h->data);
        M_free(h);
        return false;
    }
    return true;
}
