// The "BLE" layer: creation, and the layer callbacks that turn reads and
// writes into requests to the device cache.
#include "quarnix/io/m_io_ble_int.hpp"

#include <quarnix/base/m_hash_multi.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

namespace {

// The interval at which connect_runner polls until the central manager has reported a radio state
// for the first time.
constexpr uint64_t CONNECT_RETRY_MS = 50;
// Just long enough to go through the loop: the device is closed from timer_cb after it let go of
// the object's lock, not inside disconnect_cb.
constexpr uint64_t DISCONNECT_MS    = 1;

// The pointer is cleared after the removal, so a second call does nothing. Disconnect, unregister
// and destroy can therefore each call it without knowing which of them ran first.
void remove_timer(M_event_timer_t **t)
{
    if (*t != nullptr)
        M_event_timer_remove(*t);
    *t = nullptr;
}

void timer_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg);

// The connect time-out and the disconnect delay share h->timer, so starting one cancels the other.
// timer_cb tells them apart by the object's state, not by the timer.
void start_timer(M_io_handle *h, M_event_t *event, uint64_t ms)
{
    remove_timer(&h->timer);
    h->timer = M_event_timer_oneshot(event, ms, true, timer_cb, h);
}

// First step of a connect, run from the object's loop. It re-arms itself every 50 ms until the
// central manager has reported its state, then hands over to M_io_ble_connect. The connect
// time-out in h->timer runs alongside, so a manager that stays silent ends in a time-out error and
// not in endless polling.
void connect_runner(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg)
{
    (void)type;
    (void)io;
    auto         *h     = static_cast<M_io_handle *>(arg);
    M_io_layer_t *layer = M_io_layer_acquire(h->io, 0, "BLE");
    // This one-shot timer has fired, so its pointer is only cleared; otherwise remove_timer would
    // later act on a timer that is finished.
    h->retry_timer      = nullptr;
    // A disconnect or the time-out may have changed the state before this ran; connecting then
    // would register an object nobody expects to connect.
    if (h->state != M_IO_STATE_CONNECTING) {
        M_io_layer_release(layer);
        return;
    }
    if (!M_io_ble_initalized()) {
        h->retry_timer = M_event_timer_oneshot(event, CONNECT_RETRY_MS, true, connect_runner, h);
        M_io_layer_release(layer);
        return;
    }
    M_io_layer_release(layer);
    /* The cache lock comes before the object's lock: connect without it. */
    M_io_ble_connect(h);
}

// The connect time-out and the short disconnect timer.
void timer_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg)
{
    (void)event;
    (void)type;
    (void)io;
    auto         *h     = static_cast<M_io_handle *>(arg);
    M_io_layer_t *layer = M_io_layer_acquire(h->io, 0, "BLE");
    // Drops a connect_runner that is still queued, so it can't start a connection for an object
    // that has just timed out or been disconnected.
    remove_timer(&h->retry_timer);
    h->timer   = nullptr;
    bool close = false;
    if (h->state == M_IO_STATE_DISCONNECTING) {
        /* The user already got DISCONNECTED when it asked for it. */
        h->state = M_IO_STATE_DISCONNECTED;
        close    = true;
    } else if (h->state == M_IO_STATE_CONNECTING) {
        h->state = M_IO_STATE_ERROR;
        // The text is stored before the event is queued, so errormsg_cb can return it by the time
        // the user handles the error.
        M_str_cpy(h->error, sizeof(h->error), "Timeout waiting on connect");
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_TIMEDOUT);
        close = true;
    }
    M_io_layer_release(layer);
    /* Closing takes the cache lock: never while holding the object's lock. */
    if (close)
        M_io_ble_close(h);
}

// Runs when the object is put on a loop. What happens depends on the state: a new object starts
// its connect, a connected one announces itself again, and a failed or disconnected one is
// refused.
bool init_cb(M_io_layer_t *layer)
{
    M_io_handle *h     = M_io_layer_get_handle(layer);
    M_io_t      *io    = M_io_layer_get_io(layer);
    M_event_t   *event = M_io_get_event(io);
    switch (h->state) {
        case M_IO_STATE_CONNECTED:
            h->event.store(event);
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
            h->writable = 1;
            // Data that arrived earlier has had its READ event already. Without a new one it would
            // sit in the queue until the next notification came in.
            if (M_llist_len(h->rdata) != 0)
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
            return true;
        case M_IO_STATE_INIT:
            h->io = io;
            h->event.store(event);
            // Fails when no central manager could be created, and then no timer has been started
            // yet that would need undoing.
            if (!M_io_ble_init_int())
                return false;
            h->state = M_IO_STATE_CONNECTING;
            /* The connect runs as a zero-length timer so that destroying the
             * object before it ran can cancel it. */
            h->retry_timer = M_event_timer_oneshot(event, 0, true, connect_runner, h);
            start_timer(h, event, h->timeout_ms);
            return true;
        case M_IO_STATE_CONNECTING:
            h->event.store(event);
            if (h->retry_timer == nullptr)
                h->retry_timer = M_event_timer_oneshot(event, 0, true, connect_runner, h);
            start_timer(h, event, h->timeout_ms);
            return true;
        default:
            return false;
    }
}

bool process_cb(M_io_layer_t *layer, M_event_type_t *type)
{
    M_io_handle *h = M_io_layer_get_handle(layer);
    // These events settle the connect, so its time-out has nothing left to watch and is stopped.
    if (*type == M_EVENT_TYPE_CONNECTED || *type == M_EVENT_TYPE_DISCONNECTED || *type == M_EVENT_TYPE_ERROR) {
        /* The disconnect timer still has to close the device. */
        if (h->state != M_IO_STATE_DISCONNECTING)
            remove_timer(&h->timer);
    }
    return false;
}

// Turns one write into one request to the device cache. The metadata carries the service under key
// 1, the characteristic under 2, the kind under 3 and the notify wish under 6. Only the two real
// write kinds look at buf and len; the other kinds are pure requests whose answers arrive later
// through read_cb. *len is left alone, since a write is taken whole or not at all.
M_io_error_t write_cb(M_io_layer_t *layer, const unsigned char *buf, size_t *len, M_io_meta_t *meta)
{
    M_io_handle *h = M_io_layer_get_handle(layer);
    if (h->state != M_IO_STATE_CONNECTED || meta == nullptr)
        return M_IO_ERROR_INVALID;
    auto *d = static_cast<M_hash_multi_t *>(M_io_meta_get_layer_data(meta, layer));
    if (d == nullptr)
        return M_IO_ERROR_INVALID;
    const char *service        = nullptr;
    const char *characteristic = nullptr;
    // Metadata without key 3 is handled as a write with response, because the lookup leaves this
    // default in place.
    int64_t     kind           = M_IO_BLE_WRITE_WITH_RESPONSE;
    M_hash_multi_u64_get_str(d, 1, &service);
    M_hash_multi_u64_get_str(d, 2, &characteristic);
    M_hash_multi_u64_get_int(d, 3, &kind);
    bool         uuids = !M_str_isempty(service) && !M_str_isempty(characteristic);
    M_io_error_t err;
    switch (kind) {
        case M_IO_BLE_WRITE_READ_REQUEST:
            if (!uuids)
                return M_IO_ERROR_INVALID;
            err = M_io_ble_device_req_val(h->identifier, service, characteristic);
            break;
        case M_IO_BLE_WRITE_RSSI_REQUEST:
            err = M_io_ble_device_req_rssi(h->identifier);
            break;
        case M_IO_BLE_WRITE_NOTIFY_REQUEST: {
            // A notify request without key 6 subscribes; unsubscribing needs an explicit false.
            bool enable = true;
            if (!uuids)
                return M_IO_ERROR_INVALID;
            M_hash_multi_u64_get_bool(d, 6, &enable);
            err = M_io_ble_set_device_notify(h->identifier, service, characteristic, enable);
            break;
        }
        case M_IO_BLE_WRITE_WITH_RESPONSE:
        case M_IO_BLE_WRITE_WITHOUT_RESPONSE:
            if (!uuids || buf == nullptr || len == nullptr || *len == 0)
                return M_IO_ERROR_INVALID;
            err = M_io_ble_device_write(h->identifier, service, characteristic, buf, *len,
                                        kind == M_IO_BLE_WRITE_WITHOUT_RESPONSE);
            break;
        default:
            return M_IO_ERROR_INVALID;
    }
    // There are two reasons for WOULDBLOCK. With writable at 0 a write is still in flight, and its
    // completion will raise the WRITE event. With writable at 1 only the try for the cache lock
    // failed; nothing else would wake the caller, so the event is queued here to make it try
    // again.
    if (err == M_IO_ERROR_WOULDBLOCK && h->writable)
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
    return err;
}

// Hands out the oldest queued record, with its kind under metadata key 4. Data records add service
// and characteristic under keys 1 and 2, RSSI records the value under 5, and notify records the
// same two names as data.
M_io_error_t read_cb(M_io_layer_t *layer, unsigned char *buf, size_t *len, M_io_meta_t *meta)
{
    M_io_handle *h = M_io_layer_get_handle(layer);
    if (h->state != M_IO_STATE_CONNECTED || meta == nullptr)
        return M_IO_ERROR_INVALID;
    auto *d = static_cast<M_hash_multi_t *>(M_io_meta_get_layer_data(meta, layer));
    if (d == nullptr) {
        d = M_hash_multi_create(M_HASH_MULTI_NONE);
        M_io_meta_insert_layer_data(meta, layer, d, [](void *p) { M_hash_multi_destroy(static_cast<M_hash_multi_t *>(p)); });
    }
    M_llist_node *node = M_llist_first(h->rdata);
    if (node == nullptr)
        return M_IO_ERROR_WOULDBLOCK;
    auto *rd = static_cast<M_io_ble_rdata_t *>(M_llist_node_val(node));
    M_hash_multi_u64_insert_int(d, 4, rd->kind);
    switch (rd->kind) {
        case M_IO_BLE_READ_DATA: {
            M_hash_multi_u64_insert_str(d, 1, rd->u.data.service);
            M_hash_multi_u64_insert_str(d, 2, rd->u.data.characteristic);
            if (buf != nullptr && len != nullptr) {
                size_t n = M_buf_len(rd->u.data.bytes);
                // A short buffer takes part of the record and leaves the rest at the head of the
                // queue. With 10 bytes queued and *len at 4, this read returns 4 and keeps 6; the
                // next read gets those with the same service and characteristic. Bytes of two
                // notifications are not merged into one read.
                if (n > *len)
                    n = *len;
                M_mem_copy(buf, M_buf_peek(rd->u.data.bytes), n);
                M_buf_drop(rd->u.data.bytes, n);
                *len = n;
                /* Read under the object's lock; the cache changes it under
                 * both locks. */
                h->rdata_bytes -= n;
                if (M_buf_len(rd->u.data.bytes) == 0)
                    M_llist_remove_node(node);
            }
            return M_IO_ERROR_SUCCESS;
        }
        case M_IO_BLE_READ_RSSI:
            M_hash_multi_u64_insert_int(d, 5, rd->u.rssi);
            break;
        default:
            M_hash_multi_u64_insert_str(d, 1, rd->u.notify.service);
            M_hash_multi_u64_insert_str(d, 2, rd->u.notify.characteristic);
            break;
    }
    // RSSI and notify records have no payload, so a successful read reports zero bytes and the
    // caller has to look at the metadata.
    if (len != nullptr)
        *len = 0;
    M_llist_remove_node(node);
    return M_IO_ERROR_SUCCESS;
}

// Moves the object to DISCONNECTING and leaves the real closing to timer_cb, which sets
// DISCONNECTED and calls M_io_ble_close.
bool disconnect_cb(M_io_layer_t *layer)
{
    M_io_handle *h = M_io_layer_get_handle(layer);
    if (h->state == M_IO_STATE_CONNECTED || h->state == M_IO_STATE_DISCONNECTING ||
        h->state == M_IO_STATE_CONNECTING) {
        /* A connect still under way is given up as well: its time-out must
         * not report an error after the user was told DISCONNECTED. */
        remove_timer(&h->retry_timer);
        // A repeated disconnect keeps the timer that is already running. If a change of loop
        // removed the timer, it is started again, or the device would stay open.
        if (h->state != M_IO_STATE_DISCONNECTING || h->timer == nullptr)
            start_timer(h, M_io_get_event(M_io_layer_get_io(layer)), DISCONNECT_MS);
        h->state = M_IO_STATE_DISCONNECTING;
    }
    return true;
}

// Clearing the loop pointer makes acquire() on the main queue return NULL, so delegate callbacks
// skip the object while it has no loop. The timers belong to the old loop and go with it.
void unregister_cb(M_io_layer_t *layer)
{
    M_io_handle *h = M_io_layer_get_handle(layer);
    h->event.store(nullptr);
    remove_timer(&h->timer);
    remove_timer(&h->retry_timer);
}

// The cache holds raw pointers to this handle, so M_io_ble_close has to take them out before the
// handle is freed. h->io is set by init_cb; an object that was never put on a loop has no entry in
// the cache and skips that step.
void destroy_cb(M_io_layer_t *layer)
{
    M_io_handle *h = M_io_layer_get_handle(layer);
    remove_timer(&h->timer);
    remove_timer(&h->retry_timer);
    /* The object has left its loop: its lock is not held here. */
    if (h->io != nullptr)
        M_io_ble_close(h);
    h->io = nullptr;
    M_llist_destroy(h->rdata, true);
    M_list_destroy(h->wcomplete, true);
    M_hash_strvp_destroy(h->peer_services, true);
    M_free(h);
}

M_io_state_t state_cb(M_io_layer_t *layer)
{
    return M_io_layer_get_handle(layer)->state;
}

bool errormsg_cb(M_io_layer_t *layer, char *error, size_t err_len)
{
    M_io_handle *h = M_io_layer_get_handle(layer);
    if (M_str_isempty(h->error))
        return false;
    M_str_cpy(error, err_len, h->error);
    return true;
}

// Shared by both public constructors: one of identifier and service is given, the other is NULL.
// Nothing touches Bluetooth here; the object stays in INIT until init_cb runs on a loop.
M_io_error_t create(M_io_t **io_out, const char *identifier, const char *service, uint64_t timeout_ms)
{
    if (io_out == nullptr)
        return M_IO_ERROR_INVALID;
    *io_out = nullptr;
    if (M_str_isempty(identifier) && M_str_isempty(service))
        return M_IO_ERROR_INVALID;
    // The zeroed handle matters: the timers, the loop pointer, the byte count and the blind flag
    // all start out as "none".
    auto *h = static_cast<M_io_handle *>(M_malloc_zero(sizeof(M_io_handle)));
    M_str_cpy(h->identifier, sizeof(h->identifier), identifier);
    M_str_cpy(h->service_uuid, sizeof(h->service_uuid), service);
    h->timeout_ms = M_io_ble_validate_timeout(timeout_ms);
    h->rdata      = M_io_ble_rdata_queue_create();
    h->wcomplete  = M_io_ble_wcomplete_queue_create();
    h->state      = M_IO_STATE_INIT;

    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, init_cb);
    M_io_callbacks_reg_read(cbs, read_cb);
    M_io_callbacks_reg_write(cbs, write_cb);
    M_io_callbacks_reg_processevent(cbs, process_cb);
    M_io_callbacks_reg_unregister(cbs, unregister_cb);
    M_io_callbacks_reg_destroy(cbs, destroy_cb);
    M_io_callbacks_reg_disconnect(cbs, disconnect_cb);
    M_io_callbacks_reg_state(cbs, state_cb);
    M_io_callbacks_reg_errormsg(cbs, errormsg_cb);
    M_io_layer_add(io, "BLE", h, cbs);
    M_io_callbacks_destroy(cbs);
    *io_out = io;
    return M_IO_ERROR_SUCCESS;
}

} // namespace

// io_out itself may be NULL; otherwise it is set to NULL on refusal, so a caller can't pick up a
// stale pointer.
M_io_error_t M_io_ble_create(M_io_t **io_out, const char *identifier, uint64_t timeout_ms)
{
    if (M_str_isempty(identifier)) {
        if (io_out != nullptr)
            *io_out = nullptr;
        return M_IO_ERROR_INVALID;
    }
    return create(io_out, identifier, nullptr, timeout_ms);
}

// The handle's identifier stays empty until a peripheral offering the service is bound.
// M_io_ble_connect takes that emptiness as the sign to wait by service.
M_io_error_t M_io_ble_create_with_service(M_io_t **io_out, const char *service_uuid, uint64_t timeout_ms)
{
    if (M_str_isempty(service_uuid)) {
        if (io_out != nullptr)
            *io_out = nullptr;
        return M_IO_ERROR_INVALID;
    }
    return create(io_out, nullptr, service_uuid, timeout_ms);
}
