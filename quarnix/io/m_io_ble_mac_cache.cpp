// BLE device cache and the central manager's delegate: the peripherals seen
// recently, the connections under way, the connected devices and the objects
// waiting for them. The delegate's entry points and every block posted here
// run on the main queue; requests from the BLE layer only try the cache lock.
//
// Lock order: the cache lock, then an object's lock (layer 0 acquired).
// Nothing takes the cache lock while holding an object's lock.
#include "quarnix/io/m_io_ble_int.hpp"

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/thread/m_thread.h>

#include "platform/m_ble.hpp"
#include "platform/m_main_queue.hpp"

namespace pb    = quarnix::platform::ble;
namespace mainq = quarnix::platform::mainq;

namespace {

// One characteristic of a connected device, with the platform's property flags already translated
// to the public bits.
struct characteristic_rec {
    uint32_t props; /* M_io_ble_char_props_t bits */
};

// A connected and fully discovered peripheral. It owns one reference to the peripheral and its
// services table, but not the handle, which belongs to the I/O object and is detached before the
// object goes away.
struct device_rec {
    M_io_handle    *handle;
    pb::peripheral *peripheral;
    M_hash_strvp_t *services; /* sorted: service -> sorted: characteristic -> characteristic_rec */
    char            name[256];
    size_t          max_with;
    size_t          max_without;
};

// A peripheral being connected, and what it is being connected for.
struct pending_rec {
    pb::peripheral *peripheral;
    M_io_handle    *handle;  /* waiting by identifier, or NULL */
    char            service[256];
};

// One running M_io_ble_scan call, kept on the main queue. The timer id is stored so that a
// clean-up can cancel the scan's end.
struct scan_rec {
    M_event_trigger_t *trigger;
    uint64_t           timer;
};

// Carries the user's callback from M_io_ble_scan to scan_done_cb, which frees it.
struct trigger_wrapper_t {
    M_event_trigger_t *trigger;
    M_event_callback_t callback;
    void              *cb_data;
};

// The state shared by the whole BLE transport. The five tables are guarded by lock: seen, devices
// and peripherals are keyed by identifier, waiting by identifier and waiting_service by service
// UUID. The atomics can be read without the lock. In powered, 1 stands for on, 2 for off and 0 for
// any other radio state.
struct backend {
    M_thread_mutex_t *lock;
    M_hash_strvp_t   *seen;
    M_hash_strvp_t   *devices;
    M_hash_strvp_t   *peripherals;
    M_hash_strvp_t   *waiting;
    M_hash_strvp_t   *waiting_service;
    const pb::ops    *ops;
    std::atomic<bool> have_manager;
    std::atomic<bool> initialized;
    std::atomic<bool> state_up;
    std::atomic<int>  powered;
    /* Main queue only. */
    int64_t           blind_cnt;
    M_list           *scans;
};

// blind_seen mirrors be.blind_cnt, which belongs to the main queue, so that other threads can read
// the count.
backend                  be;
mainq::once              start_once{0};
std::atomic<int64_t>     blind_seen{0};
std::atomic<quarnix::io::ble::clock_fn> clock_override{nullptr};

/* ---- helpers ------------------------------------------------------------------- */

void post(mainq::task_fn fn, void *arg)
{
    mainq::async(fn, arg);
}

// Layer 0 of a handle's object with its loop locked, or NULL when the object
// is not on a loop (it is being destroyed or moved). Reading the object's
// loop only under that loop's lock keeps this safe against M_event_remove.
M_io_layer_t *acquire(M_io_handle *h)
{
    if (h == nullptr || h->io == nullptr)
        return nullptr;
    M_event_t *ev = h->event.load();
    if (ev == nullptr)
        return nullptr;
    M_event_lock(ev);
    // The loop is read again once its lock is held. If the object moved from loop A to loop B in
    // between, the lock held is A's and protects nothing of the object, so the attempt is given
    // up.
    if (h->event.load() != ev || M_io_get_event(h->io) != ev) {
        M_event_unlock(ev);
        return nullptr;
    }
    return M_io_layer_at(h->io, 0);
}

// Accepts the NULL layer of a failed acquire(), so callers can release without a check of their
// own.
void release(M_io_handle *h, M_io_layer_t *layer)
{
    if (layer != nullptr)
        M_event_unlock(M_io_get_event(h->io));
}

// Fails a waiting or connected object with text.
void fail_handle(M_io_handle *h, const char *text)
{
    M_io_layer_t *layer = acquire(h);
    if (layer == nullptr)
        return;
    if (h->state == M_IO_STATE_CONNECTING || h->state == M_IO_STATE_CONNECTED) {
        M_str_cpy(h->error, sizeof(h->error), M_str_isempty(text) ? "Generic error" : text);
        h->state = M_IO_STATE_ERROR;
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_ERROR);
    }
    release(h, layer);
}

void start_scan_blind_block(void *);
void stop_scan_blind_block(void *);

// Each waiting object holds at most one blind-scan count (cache lock held).
void request_blind(M_io_handle *h)
{
    if (h->blind)
        return;
    h->blind = true;
    post(start_scan_blind_block, nullptr);
}

void release_blind(M_io_handle *h)
{
    if (h == nullptr || !h->blind)
        return;
    h->blind = false;
    post(stop_scan_blind_block, nullptr);
}

// Destructor of the two waiting tables: emptying a table fails the objects in it with an event.
// Code that takes an object out because it was bound or closed passes false to the remove call, so
// that this doesn't run.
void waiting_destroy(void *arg)
{
    auto *h = static_cast<M_io_handle *>(arg);
    release_blind(h);
    fail_handle(h, "Timeout");
}

// Gives up the record's own peripheral reference. The handle is not told anything here; callers
// that want the object to hear of it do so before the record is removed.
void device_destroy(void *arg)
{
    auto *d = static_cast<device_rec *>(arg);
    if (d == nullptr)
        return;
    M_hash_strvp_destroy(d->services, true);
    if (d->peripheral != nullptr)
        be.ops->release(d->peripheral);
    M_free(d);
}

// Releases the reference taken by cache_peripheral_locked. It does not cancel the connection;
// callers post disconnect_block for that.
void pending_destroy(void *arg)
{
    auto *p = static_cast<pending_rec *>(arg);
    if (p == nullptr)
        return;
    be.ops->release(p->peripheral);
    M_free(p);
}

void characteristics_destroy(void *arg)
{
    M_hash_strvp_destroy(static_cast<M_hash_strvp_t *>(arg), true);
}

M_hash_strvp_t *table(M_hash_vp_free_func fn, uint32_t flags = M_HASH_STR_NONE)
{
    return M_hash_strvp_create(8, 75, flags, fn);
}

// Empties and recreates the five tables. Destroying the waiting tables fails their objects through
// waiting_destroy. Apart from start-up, where nobody else uses the tables yet, the cache lock must
// be held.
void reset_caches()
{
    M_hash_strvp_destroy(be.seen, true);
    M_hash_strvp_destroy(be.devices, true);
    M_hash_strvp_destroy(be.peripherals, true);
    M_hash_strvp_destroy(be.waiting, true);
    M_hash_strvp_destroy(be.waiting_service, true);
    // Identifiers of seen devices are compared without regard to case, and they enumerate in a
    // fixed order.
    be.seen            = table(M_io_ble_enum_free_device, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED);
    be.devices         = table(device_destroy);
    be.peripherals     = table(pending_destroy);
    be.waiting         = table(waiting_destroy);
    be.waiting_service = table(waiting_destroy);
}

// Refreshes a device that is already listed and does nothing for an unknown one. Any traffic from
// a connected device counts as a sighting, so it doesn't expire just because it stopped
// advertising.
void update_seen(const char *identifier)
{
    auto *rec = static_cast<M_io_ble_enum_device_t *>(M_hash_strvp_get_direct(be.seen, identifier));
    if (rec != nullptr)
        rec->last_seen = quarnix::io::ble::now();
}

// Drops devices last seen before the cutoff; one seen exactly at the cutoff stays. With an expiry
// of 60 s and a clock at 1000, a device seen at 939 goes and one seen at 940 is kept.
void reap_seen_locked()
{
    int64_t           cutoff = quarnix::io::ble::now() - M_IO_BLE_LAST_SEEN_EXPIRE;
    // The keys are collected first and removed afterwards, because removing entries would disturb
    // the enumeration that is walking the same table.
    M_list_str       *expired = M_list_str_create(M_LIST_STR_NONE);
    M_hash_strvp_enum_t *en   = nullptr;
    const char       *key;
    void             *val;
    M_hash_strvp_enumerate(be.seen, &en);
    while (M_hash_strvp_enumerate_next(be.seen, en, &key, &val)) {
        if (static_cast<M_io_ble_enum_device_t *>(val)->last_seen < cutoff)
            M_list_str_insert(expired, key);
    }
    M_hash_strvp_enumerate_free(en);
    for (size_t i = 0; i < M_list_str_len(expired); i++)
        M_hash_strvp_remove(be.seen, M_list_str_at(expired, i), true);
    M_list_str_destroy(expired);
}

void reap_seen()
{
    M_thread_mutex_lock(be.lock);
    reap_seen_locked();
    M_thread_mutex_unlock(be.lock);
}

// Merges one sighting into the list: a new name replaces the old one unless it is empty, and
// service UUIDs are added but not taken away. A device that advertises one service now and another
// later ends up listed with both.
void saw_device_locked(const char *identifier, const char *name, const M_list_str *uuids)
{
    if (M_str_isempty(identifier))
        return;
    auto *rec = static_cast<M_io_ble_enum_device_t *>(M_hash_strvp_get_direct(be.seen, identifier));
    if (rec == nullptr) {
        rec = static_cast<M_io_ble_enum_device_t *>(M_malloc_zero(sizeof(M_io_ble_enum_device_t)));
        M_str_cpy(rec->identifier, sizeof(rec->identifier), identifier);
        rec->service_uuids = M_list_str_create(M_LIST_STR_SORTASC | M_LIST_STR_SET);
        M_hash_strvp_insert(be.seen, identifier, rec);
    }
    if (!M_str_isempty(name))
        M_str_cpy(rec->name, sizeof(rec->name), name);
    for (size_t i = 0; uuids != nullptr && i < M_list_str_len(uuids); i++) {
        const char *u = M_list_str_at(uuids, i);
        if (!M_list_str_index_of(rec->service_uuids, u, M_LIST_STR_MATCH_VAL, nullptr))
            M_list_str_insert(rec->service_uuids, u);
    }
    rec->last_seen = quarnix::io::ble::now();
}

// Whether a peripheral that just advertised should be connected, and for
// which service (cache lock held).
bool waiting_connect_locked(const char *identifier, const M_list_str *uuids, M_io_handle **by_id, const char **service)
{
    *by_id   = nullptr;
    *service = nullptr;
    // A connection is already under way. Without this check every further advertisement would
    // start another connect to the same peripheral.
    if (M_hash_strvp_get(be.peripherals, identifier, nullptr))
        return false;
    // An object waiting for this very identifier goes before one waiting for a service. Only the
    // first yields a handle; for a service match just the UUID is returned, since the object is
    // chosen later in set_connected.
    if (M_hash_strvp_get(be.waiting, identifier, reinterpret_cast<void **>(by_id)))
        return true;
    for (size_t i = 0; uuids != nullptr && i < M_list_str_len(uuids); i++) {
        if (M_hash_strvp_get(be.waiting_service, M_list_str_at(uuids, i), nullptr)) {
            *service = M_list_str_at(uuids, i);
            return true;
        }
    }
    return false;
}

// Records a connection under way. The extra reference keeps the peripheral alive until
// pending_destroy, independent of the reference the caller holds. Record it before connecting, so
// that a failure reported by the delegate finds its entry.
void cache_peripheral_locked(pb::peripheral *p, const char *identifier, M_io_handle *h, const char *service)
{
    auto *rec       = static_cast<pending_rec *>(M_malloc_zero(sizeof(pending_rec)));
    be.ops->retain(p);
    rec->peripheral = p;
    rec->handle     = h;
    M_str_cpy(rec->service, sizeof(rec->service), service);
    M_hash_strvp_insert(be.peripherals, identifier, rec);
}

/* ---- blocks posted to the main queue --------------------------------------------- */

struct peripheral_block {
    pb::peripheral *p;
};

// Posts fn with a reference of its own, so the caller may destroy the record that led to the
// peripheral right after this call. The block has to release that reference and free its argument.
void post_peripheral(mainq::task_fn fn, pb::peripheral *p)
{
    auto *b = static_cast<peripheral_block *>(M_malloc_zero(sizeof(peripheral_block)));
    be.ops->retain(p);
    b->p = p;
    post(fn, b);
}

void set_state(const char *identifier, M_io_state_t state, const char *message);

// Cancels a live or starting link, or reports DISCONNECTED at once when there is no link to
// cancel. Don't call it with the cache lock held, because set_state takes that lock; this is why
// code holding the lock posts disconnect_block instead.
void disconnect_from_device(pb::peripheral *p)
{
    if (p == nullptr || !be.state_up.load() || !be.have_manager.load())
        return;
    char id[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    int link = be.ops->link_state(p);
    if (link == pb::LINK_CONNECTING || link == pb::LINK_CONNECTED) {
        // For DISCONNECTING, set_state only refreshes the last-seen time. The object is told when
        // the platform confirms through did_disconnect.
        set_state(id, M_IO_STATE_DISCONNECTING, nullptr);
        be.ops->cancel_connection(p);
    } else {
        set_state(id, M_IO_STATE_DISCONNECTED, nullptr);
    }
}

void disconnect_block(void *arg)
{
    auto *b = static_cast<peripheral_block *>(arg);
    if (be.have_manager.load())
        disconnect_from_device(b->p);
    // Runs even without a manager, as the reference taken by post_peripheral has to be given back
    // in either case.
    be.ops->release(b->p);
    M_free(b);
}

// Adds one waiting object to the count and switches the radio's scan on if it is off. With the
// radio not powered the count goes to zero, since the power-down has failed the waiting objects
// anyway.
void start_scan_blind_block(void *)
{
    if (!be.have_manager.load())
        return;
    if (be.ops->state() != pb::RADIO_POWERED_ON) {
        be.blind_cnt = 0;
    } else {
        be.blind_cnt++;
        if (!be.ops->is_scanning())
            be.ops->scan_start();
    }
    blind_seen.store(be.blind_cnt);
}

// Takes one object off the count. The scan stops when the count reaches zero and no user scan is
// listed: with two objects waiting, the first release goes from 2 to 1 and keeps scanning, the
// second goes to 0 and stops it. Releases that arrive while nothing is scanning set the count to
// zero, so it can't become negative.
void stop_scan_blind_block(void *)
{
    if (!be.have_manager.load())
        return;
    reap_seen();
    if (!be.ops->is_scanning() || be.ops->state() != pb::RADIO_POWERED_ON) {
        be.blind_cnt = 0;
    } else if (be.blind_cnt > 0) {
        be.blind_cnt--;
        if (be.blind_cnt == 0 && M_list_len(be.scans) == 0)
            be.ops->scan_stop();
    }
    blind_seen.store(be.blind_cnt);
}

// Connects a peripheral the system already knows, or scans for it.
struct lookup_block {
    char identifier[256];
    char service[256];
};

// Second half of M_io_ble_connect, on the main queue. It asks the platform for a peripheral it
// already knows, which needs no scan, and otherwise starts a blind scan so that did_discover can
// find one.
void lookup_run(void *arg)
{
    auto *b = static_cast<lookup_block *>(arg);
    if (!be.have_manager.load()) {
        M_free(b);
        return;
    }
    bool            by_service = M_str_isempty(b->identifier);
    pb::peripheral *p = by_service ? be.ops->retrieve_connected_with_service(b->service)
                                   : be.ops->retrieve_by_identifier(b->identifier);
    M_thread_mutex_lock(be.lock);
    // The object is looked up again instead of being passed in the block: it may have been closed
    // and freed since the block was posted, and then its entry is gone and nothing is started.
    M_io_handle *h = static_cast<M_io_handle *>(
        M_hash_strvp_get_direct(by_service ? be.waiting_service : be.waiting, by_service ? b->service : b->identifier));
    if (h != nullptr) {
        char id[256] = {0};
        if (p != nullptr)
            M_str_cpy(id, sizeof(id), be.ops->identifier(p));
        // A peripheral that is already connected or connecting serves another object, so this one
        // scans for a different match. That matters when waiting by service, where the platform
        // may return a device that is in use.
        if (p != nullptr && !M_hash_strvp_get(be.peripherals, id, nullptr) &&
            !M_hash_strvp_get(be.devices, id, nullptr)) {
            cache_peripheral_locked(p, id, by_service ? nullptr : h, by_service ? b->service : nullptr);
            be.ops->connect(p);
        } else {
            request_blind(h);
        }
    }
    M_thread_mutex_unlock(be.lock);
    // The retrieve calls hand over a reference. If the peripheral was cached, the pending record
    // has taken one of its own.
    if (p != nullptr)
        be.ops->release(p);
    M_free(b);
}

// A request copied out of the caller's buffers, since it runs later on the main queue. It owns
// bytes and one peripheral reference, and request_run gives up both.
struct request_block {
    pb::peripheral *p;
    int             kind; /* 0 write, 1 read, 2 rssi, 3 notify */
    char            identifier[256];
    char            service[256];
    char            characteristic[256];
    unsigned char  *bytes;
    size_t          len;
    bool            flag; /* without response, or notify wish */
};

void noresp_done(const char *identifier);
void notify_done(const char *identifier, const char *service, const char *characteristic);

// Carries out one request on the main queue. Results come back through the delegate, except for
// the two cases below that are completed right here. After a clean-up the request is dropped and
// only its memory and reference are released.
void request_run(void *arg)
{
    auto *b = static_cast<request_block *>(arg);
    if (be.have_manager.load()) {
        switch (b->kind) {
            case 0:
                be.ops->write_value(b->p, b->service, b->characteristic, b->bytes, b->len, b->flag);
                /* Writes without response are paced on the platform's
                 * ready-to-send signal. */
                if (b->flag && be.ops->can_send_without_response(b->p))
                    noresp_done(b->identifier);
                break;
            case 1:
                be.ops->read_value(b->p, b->service, b->characteristic);
                break;
            case 2:
                be.ops->read_rssi(b->p);
                break;
            default:
                // Notification is already in the wanted state, so there is nothing to change and
                // the caller gets its notify record straight away.
                if (be.ops->is_notifying(b->p, b->service, b->characteristic) == b->flag)
                    notify_done(b->identifier, b->service, b->characteristic);
                else
                    be.ops->set_notify(b->p, b->service, b->characteristic, b->flag);
                break;
        }
    }
    be.ops->release(b->p);
    M_free(b->bytes);
    M_free(b);
}

/* ---- state changes from the delegate ------------------------------------------------ */

// Fails or drops the object tied to a peripheral whose connection ended.
void set_state(const char *identifier, M_io_state_t state, const char *message)
{
    M_thread_mutex_lock(be.lock);
    update_seen(identifier);
    auto *dev = static_cast<device_rec *>(M_hash_strvp_get_direct(be.devices, identifier));
    if (dev != nullptr && (state == M_IO_STATE_ERROR || state == M_IO_STATE_DISCONNECTED)) {
        M_io_handle *h = dev->handle;
        // Detached first, so the record that is about to be destroyed no longer refers to the
        // object.
        dev->handle    = nullptr;
        if (h != nullptr && state == M_IO_STATE_ERROR) {
            release_blind(h);
            fail_handle(h, message);
        } else if (h != nullptr) {
            // DISCONNECTED is an orderly end, so the object gets a disconnect event instead of an
            // error text.
            M_io_layer_t *layer = acquire(h);
            /* One DISCONNECTED only: an object the user is disconnecting
             * was told already. */
            if (layer != nullptr && h->state == M_IO_STATE_CONNECTED) {
                h->state = M_IO_STATE_DISCONNECTED;
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
            }
            release(h, layer);
        }
        /* A failed device is let go, or it could never be connected again. */
        if (state == M_IO_STATE_ERROR)
            post_peripheral(disconnect_block, dev->peripheral);
        M_hash_strvp_remove(be.devices, identifier, true);
        M_hash_strvp_remove(be.peripherals, identifier, true);
    } else if (dev == nullptr && (state == M_IO_STATE_ERROR || state == M_IO_STATE_DISCONNECTED)) {
        /* A connection that ended before discovery finished fails its
         * object now and is forgotten, so the next attempt starts afresh. */
        auto *pend = static_cast<pending_rec *>(M_hash_strvp_get_direct(be.peripherals, identifier));
        if (pend != nullptr) {
            M_io_handle *h = nullptr;
            // The waiting entry must be the very object this connection was started for. If that
            // one was closed and another object now waits under the same identifier, the newcomer
            // is left alone.
            if (pend->handle != nullptr && M_hash_strvp_get_direct(be.waiting, identifier) == pend->handle) {
                h = pend->handle;
                M_hash_strvp_remove(be.waiting, identifier, false);
            } else if (!M_str_isempty(pend->service)) {
                h = static_cast<M_io_handle *>(M_hash_strvp_get_direct(be.waiting_service, pend->service));
                if (h != nullptr)
                    M_hash_strvp_remove(be.waiting_service, pend->service, false);
            }
            if (h != nullptr) {
                release_blind(h);
                // did_disconnect passes no message, so a link lost during discovery is reported as
                // "Failed to connect".
                fail_handle(h, M_str_isempty(message) ? "Failed to connect" : message);
            }
            if (state == M_IO_STATE_ERROR)
                post_peripheral(disconnect_block, pend->peripheral);
            // Without this removal waiting_connect_locked would take the connection as still under
            // way and refuse later attempts.
            M_hash_strvp_remove(be.peripherals, identifier, true);
        }
    }
    M_thread_mutex_unlock(be.lock);
}

// "prefix: detail", or the prefix alone without a detail.
void set_state_text(pb::peripheral *p, M_io_state_t state, const char *prefix, const char *detail)
{
    char msg[256];
    if (detail != nullptr)
        M_snprintf(msg, sizeof(msg), "%s: %s", prefix, detail);
    else
        M_str_cpy(msg, sizeof(msg), prefix);
    char id[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    set_state(id, state, msg);
}

void stru64_destroy(void *arg)
{
    M_hash_stru64_destroy(static_cast<M_hash_stru64_t *>(arg));
}

// Builds the object's own copy, with the property bits stored by value. It shares no memory with
// the device record, which can be destroyed while the object lives on. The object owns the result,
// and destroy_cb frees it.
M_hash_strvp_t *copy_services(device_rec *dev)
{
    M_hash_strvp_t      *out = table(stru64_destroy, M_HASH_STR_KEYS_ORDERED | M_HASH_STR_KEYS_SORTASC);
    M_hash_strvp_enum_t *en  = nullptr;
    const char          *svc;
    void                *chars;
    M_hash_strvp_enumerate(dev->services, &en);
    // Two nested walks: the outer one goes over services, the inner one over the characteristics
    // of one service. Each inner table becomes one name-to-bits table in the copy.
    while (M_hash_strvp_enumerate_next(dev->services, en, &svc, &chars)) {
        M_hash_stru64_t     *c   = M_hash_stru64_create(8, 75, M_HASH_STR_KEYS_ORDERED | M_HASH_STR_KEYS_SORTASC);
        M_hash_strvp_enum_t *en2 = nullptr;
        const char          *chr;
        void                *rec;
        M_hash_strvp_enumerate(static_cast<M_hash_strvp_t *>(chars), &en2);
        while (M_hash_strvp_enumerate_next(static_cast<M_hash_strvp_t *>(chars), en2, &chr, &rec))
            M_hash_stru64_insert(c, chr, static_cast<characteristic_rec *>(rec)->props);
        M_hash_strvp_enumerate_free(en2);
        M_hash_strvp_insert(out, svc, c);
    }
    M_hash_strvp_enumerate_free(en);
    return out;
}

// Turns a discovered peripheral into a device record and binds it to a waiting object. Everything
// from the duplicate check to the event happens under one hold of the cache lock, so no other
// thread sees a device without its object.
void set_connected(pb::peripheral *p)
{
    char id[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    M_thread_mutex_lock(be.lock);
    // Discovery results can complete more than once for the same peripheral; the first call has
    // already bound it.
    if (M_hash_strvp_get(be.devices, id, nullptr)) {
        M_thread_mutex_unlock(be.lock);
        return;
    }
    auto *dev       = static_cast<device_rec *>(M_malloc_zero(sizeof(device_rec)));
    be.ops->retain(p);
    dev->peripheral = p;
    dev->services   = table(characteristics_destroy, M_HASH_STR_KEYS_ORDERED | M_HASH_STR_KEYS_SORTASC);
    M_str_cpy(dev->name, sizeof(dev->name), be.ops->name(p));
    // The second argument selects the kind of write: 0 asks for the limit with response, 1 for the
    // limit without.
    dev->max_with    = be.ops->max_write_length(p, 0);
    dev->max_without = be.ops->max_write_length(p, 1);
    M_list_str *svc_sorted = M_list_str_create(M_LIST_STR_SORTASC);
    size_t      ns         = be.ops->service_count(p);
    for (size_t s = 0; s < ns; s++) {
        char suuid[256];
        M_str_cpy(suuid, sizeof(suuid), be.ops->service_uuid(p, s));
        M_hash_strvp_t *chars = table(M_free, M_HASH_STR_KEYS_ORDERED | M_HASH_STR_KEYS_SORTASC);
        size_t          nc    = be.ops->characteristic_count(p, s);
        for (size_t c = 0; c < nc; c++) {
            auto    *cr    = static_cast<characteristic_rec *>(M_malloc_zero(sizeof(characteristic_rec)));
            uint32_t props = be.ops->characteristic_properties(p, s, c);
            // Notify and indicate are folded into one public bit. A characteristic with read and
            // indicate, for example, becomes READ | NOTIFY.
            cr->props      = ((props & pb::PROP_READ) ? M_IO_BLE_CHAR_READ : 0) |
                        ((props & pb::PROP_WRITE) ? M_IO_BLE_CHAR_WRITE : 0) |
                        ((props & pb::PROP_WRITE_NORESP) ? M_IO_BLE_CHAR_WRITE_NORESP : 0) |
                        ((props & (pb::PROP_NOTIFY | pb::PROP_INDICATE)) ? M_IO_BLE_CHAR_NOTIFY : 0);
            M_hash_strvp_insert(chars, be.ops->characteristic_uuid(p, s, c), cr);
        }
        M_hash_strvp_insert(dev->services, suuid, chars);
        M_list_str_insert(svc_sorted, suuid);
    }
    // The connection is no longer under way. The device record holds its own reference, so
    // dropping the pending one doesn't free the peripheral.
    M_hash_strvp_remove(be.peripherals, id, true);

    // An object waiting for this identifier has priority. Failing that, the services are tried in
    // sorted order and the first one somebody waits for decides. With services a, b, c and objects
    // waiting for c and b, the one for b is bound and the other goes on waiting.
    M_io_handle *h = static_cast<M_io_handle *>(M_hash_strvp_get_direct(be.waiting, id));
    if (h != nullptr) {
        // Removed with false: the object is being bound, and the table's destructor would fail it
        // with "Timeout".
        M_hash_strvp_remove(be.waiting, id, false);
    } else if (M_hash_strvp_num_keys(be.waiting_service) != 0) {
        for (size_t i = 0; i < M_list_str_len(svc_sorted) && h == nullptr; i++) {
            const char *u = M_list_str_at(svc_sorted, i);
            h             = static_cast<M_io_handle *>(M_hash_strvp_get_direct(be.waiting_service, u));
            if (h != nullptr)
                M_hash_strvp_remove(be.waiting_service, u, false);
        }
    }
    M_list_str_destroy(svc_sorted);

    if (h != nullptr) {
        release_blind(h);
        dev->handle = h;
        M_hash_strvp_insert(be.devices, id, dev);
        M_io_layer_t *layer = acquire(h);
        // Set whatever the state is. An object that waited by service gets its identifier here,
        // and M_io_ble_close needs it to find the device even if the user disconnected in the
        // meantime.
        M_str_cpy(h->identifier, sizeof(h->identifier), id);
        // If the user gave up while the connection was completing, no CONNECTED is sent. The
        // device stays bound, so the pending close finds it and lets it go.
        if (layer != nullptr && h->state == M_IO_STATE_CONNECTING) {
            M_hash_strvp_destroy(h->peer_services, true);
            h->peer_services    = copy_services(dev);
            M_str_cpy(h->peer_name, sizeof(h->peer_name), dev->name);
            h->peer_max_with    = dev->max_with;
            h->peer_max_without = dev->max_without;
            h->state       = M_IO_STATE_CONNECTED;
            h->writable    = 1;
            h->noresp_wait = false;
            M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
        }
        release(h, layer);
    } else {
        /* Nobody waits any more: let the peripheral go. */
        post_peripheral(disconnect_block, p);
        device_destroy(dev);
    }
    M_thread_mutex_unlock(be.lock);
}

// Runs fn on the bound object of identifier with both locks held.
template <typename F>
void with_bound(const char *identifier, F fn)
{
    M_thread_mutex_lock(be.lock);
    update_seen(identifier);
    auto *dev = static_cast<device_rec *>(M_hash_strvp_get_direct(be.devices, identifier));
    if (dev != nullptr && dev->handle != nullptr) {
        M_io_layer_t *layer = acquire(dev->handle);
        if (layer != nullptr) {
            fn(dev->handle, layer);
            release(dev->handle, layer);
        }
    }
    M_thread_mutex_unlock(be.lock);
}

// Completes a write without response that the platform took immediately: lets the next write
// through and wakes the writer.
void noresp_done(const char *identifier)
{
    with_bound(identifier, [](M_io_handle *h, M_io_layer_t *layer) {
        h->noresp_wait = false;
        h->writable    = 1;
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
    });
}

// Queues a record that tells the reader the subscription request is settled. Used by the delegate
// and by request_run when nothing had to change.
void notify_done(const char *identifier, const char *service, const char *characteristic)
{
    with_bound(identifier, [&](M_io_handle *h, M_io_layer_t *layer) {
        if (M_io_ble_rdata_queue_add_notify(h->rdata, service, characteristic))
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    });
}

/* ---- delegate entry points ---------------------------------------------------------- */

void scan_timeout(void *arg);

// Used when the radio is lost. Connected objects get DISCONNECTED, waiting ones are failed while
// reset_caches empties their tables, and the list of seen devices starts over.
void cbc_event_reset()
{
    M_thread_mutex_lock(be.lock);
    M_hash_strvp_enum_t *en = nullptr;
    const char          *key;
    void                *val;
    M_hash_strvp_enumerate(be.devices, &en);
    while (M_hash_strvp_enumerate_next(be.devices, en, &key, &val)) {
        auto *dev = static_cast<device_rec *>(val);
        if (dev->handle == nullptr)
            continue;
        M_io_layer_t *layer = acquire(dev->handle);
        if (layer != nullptr && dev->handle->state == M_IO_STATE_CONNECTED) {
            dev->handle->state = M_IO_STATE_DISCONNECTED;
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
        }
        release(dev->handle, layer);
        // Detached after the event, so the record is not tied to an object when reset_caches
        // destroys it.
        dev->handle = nullptr;
    }
    M_hash_strvp_enumerate_free(en);
    reset_caches();
    M_thread_mutex_unlock(be.lock);
}

// First callback after the manager was created, and again on each change of the radio. Powering on
// resumes a scan that users or waiting objects still need; any other state drops all connections
// and waits.
void did_update_state()
{
    int st = be.ops->state();
    if (st == pb::RADIO_POWERED_ON) {
        be.powered.store(1);
        be.state_up.store(true);
        if (!be.ops->is_scanning() && (M_list_len(be.scans) != 0 || be.blind_cnt > 0))
            be.ops->scan_start();
    } else {
        be.state_up.store(false);
        be.powered.store(st == pb::RADIO_POWERED_OFF ? 2 : 0);
        cbc_event_reset();
    }
    // Set last and for any state, including off. connect_runner stops polling once it sees this,
    // and M_io_ble_connect then reads powered, which has to be up to date by that time.
    be.initialized.store(true);
}

// Skips empty entries and drops duplicates: b, "", a, b becomes a, b. The caller destroys the
// list.
M_list_str *sorted_list(const char *const *uuids, size_t n)
{
    M_list_str *l = M_list_str_create(M_LIST_STR_SORTASC | M_LIST_STR_SET);
    for (size_t i = 0; i < n; i++) {
        if (!M_str_isempty(uuids[i]))
            M_list_str_insert(l, uuids[i]);
    }
    return l;
}

// Runs for each advertisement. It records the sighting and, if an object waits for the identifier
// or one of the services, starts a connection. Advertisements without service UUIDs are neither
// listed nor connected.
void did_discover(pb::peripheral *p, const char *local_name, const char *const *uuids, size_t n)
{
    if (n == 0 || uuids == nullptr)
        return;
    char id[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    M_list_str *l = sorted_list(uuids, n);
    M_thread_mutex_lock(be.lock);
    saw_device_locked(id, local_name, l);
    M_io_handle *h       = nullptr;
    const char  *service = nullptr;
    // The peripheral must also be unbound and have no link at all; connecting one that is still
    // closing down would mix the new attempt with the end of the old one.
    if (waiting_connect_locked(id, l, &h, &service) && !M_hash_strvp_get(be.devices, id, nullptr) &&
        be.ops->link_state(p) == pb::LINK_DISCONNECTED) {
        cache_peripheral_locked(p, id, h, service);
        be.ops->connect(p);
    }
    M_thread_mutex_unlock(be.lock);
    M_list_str_destroy(l);
}

// A link alone isn't enough to tell the object. CONNECTED follows after services and
// characteristics are known, by way of did_discover_services and did_discover_characteristics.
void did_connect(pb::peripheral *p)
{
    be.ops->discover_services(p);
}

void did_fail_to_connect(pb::peripheral *p, const char *error)
{
    set_state_text(p, M_IO_STATE_ERROR, "Failed to connect", error);
}

// The platform's error text is ignored, so a lost link and a requested disconnect look the same: a
// connected object gets DISCONNECTED, one still waiting fails.
void did_disconnect(pb::peripheral *p, const char *error)
{
    (void)error;
    char id[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    set_state(id, M_IO_STATE_DISCONNECTED, nullptr);
}

void did_discover_services(pb::peripheral *p, const char *error)
{
    if (error != nullptr) {
        set_state_text(p, M_IO_STATE_ERROR, "Service discovery failed", error);
        return;
    }
    size_t ns = be.ops->service_count(p);
    if (ns == 0) {
        char id[256];
        M_str_cpy(id, sizeof(id), be.ops->identifier(p));
        // A peripheral without services is of no use here. The link is cancelled, and when
        // did_disconnect follows, the waiting object fails with "Failed to connect".
        set_state(id, M_IO_STATE_DISCONNECTING, nullptr);
        be.ops->cancel_connection(p);
        return;
    }
    M_list_str *l = M_list_str_create(M_LIST_STR_SORTASC | M_LIST_STR_SET);
    for (size_t s = 0; s < ns; s++) {
        M_list_str_insert(l, be.ops->service_uuid(p, s));
        // Each call leads to a did_discover_characteristics of its own, and the last of them
        // completes the connection.
        be.ops->discover_characteristics(p, s);
    }
    char id[256];
    char name[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    M_str_cpy(name, sizeof(name), be.ops->name(p));
    M_thread_mutex_lock(be.lock);
    saw_device_locked(id, name, l);
    M_thread_mutex_unlock(be.lock);
    M_list_str_destroy(l);
}

// The cached services no longer match the peripheral, so the connection is ended and a new connect
// has to discover them afresh.
void did_modify_services(pb::peripheral *p)
{
    disconnect_from_device(p);
}

void did_discover_characteristics(pb::peripheral *p, const char *service, const char *error)
{
    (void)service;
    if (error != nullptr) {
        set_state_text(p, M_IO_STATE_ERROR, "Characteristic discovery failed", error);
        return;
    }
    // Results come in one service at a time. With three services, the counts after the first
    // result might be 4, 0, 0, so this returns; once they read 4, 2, 1 the device is complete.
    size_t ns = be.ops->service_count(p);
    for (size_t s = 0; s < ns; s++) {
        if (be.ops->characteristic_count(p, s) == 0)
            return;
    }
    set_connected(p);
}

// Ends a write with response. The object becomes writable again, and the pair of service and
// characteristic is queued so the user can learn which write was confirmed. An error fails the
// whole object and drops the device.
void did_write_value(pb::peripheral *p, const char *service, const char *characteristic, const char *error)
{
    if (error != nullptr) {
        set_state_text(p, M_IO_STATE_ERROR, "Write failed", error);
        return;
    }
    char id[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    with_bound(id, [&](M_io_handle *h, M_io_layer_t *layer) {
        h->writable = 1;
        M_io_ble_wcomplete_queue_push(h->wcomplete, service, characteristic);
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
    });
}

// Updates the three places that hold the name: the seen list, the device record and the object's
// own copy.
void did_update_name(pb::peripheral *p)
{
    char id[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    const char *name = be.ops->name(p);
    if (M_str_isempty(id))
        return;
    M_thread_mutex_lock(be.lock);
    auto *rec = static_cast<M_io_ble_enum_device_t *>(M_hash_strvp_get_direct(be.seen, id));
    if (rec != nullptr)
        M_str_cpy(rec->name, sizeof(rec->name), name);
    auto *dev = static_cast<device_rec *>(M_hash_strvp_get_direct(be.devices, id));
    if (dev != nullptr)
        M_str_cpy(dev->name, sizeof(dev->name), name);
    M_thread_mutex_unlock(be.lock);
    // Done after unlocking, because with_bound takes the cache lock itself.
    with_bound(id, [&](M_io_handle *h, M_io_layer_t *) { M_str_cpy(h->peer_name, sizeof(h->peer_name), name); });
}

// Receives both answers to read requests and unasked notifications; the reader can't tell them
// apart, as both are queued as data records.
void did_update_value(pb::peripheral *p, const char *service, const char *characteristic, const unsigned char *bytes,
                      size_t len, const char *error)
{
    if (error != nullptr) {
        set_state_text(p, M_IO_STATE_ERROR, "Read failed", error);
        return;
    }
    char id[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    bool overflow = false;
    with_bound(id, [&](M_io_handle *h, M_io_layer_t *layer) {
        // The limit covers all bytes still unread on this object, 262144 in total. With 262000
        // waiting, 144 more still fit, while 200 more fail the object. read_cb lowers the count as
        // bytes are taken.
        if (h->rdata_bytes + len > quarnix::io::ble::RDATA_MAX_BYTES) {
            overflow = true;
            return;
        }
        if (M_io_ble_rdata_queue_add_read(h->rdata, service, characteristic, bytes, len)) {
            h->rdata_bytes += len;
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
        }
    });
    // Done outside with_bound, since set_state needs the cache lock that with_bound was holding.
    if (overflow)
        set_state(id, M_IO_STATE_ERROR, "Receive buffer full");
}

// Success is reported alike for switching on and switching off.
void did_update_notification_state(pb::peripheral *p, const char *service, const char *characteristic,
                                   const char *error)
{
    if (error != nullptr) {
        char prefix[320];
        M_snprintf(prefix, sizeof(prefix), "Set notify failed for characteristic (%s)", characteristic);
        set_state_text(p, M_IO_STATE_ERROR, prefix, error);
        return;
    }
    char id[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    notify_done(id, service, characteristic);
}

void did_read_rssi(pb::peripheral *p, int64_t rssi, const char *error)
{
    if (error != nullptr) {
        set_state_text(p, M_IO_STATE_ERROR, "RSSI request failed", error);
        return;
    }
    char id[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    with_bound(id, [&](M_io_handle *h, M_io_layer_t *layer) {
        if (M_io_ble_rdata_queue_add_rssi(h->rdata, rssi))
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    });
}

// The platform's signal that writes without response may go on. It is ignored unless such a write
// is being waited for, so it can't make the object writable while a write with response is still
// unconfirmed.
void ready_to_send(pb::peripheral *p)
{
    char id[256];
    M_str_cpy(id, sizeof(id), be.ops->identifier(p));
    with_bound(id, [](M_io_handle *h, M_io_layer_t *layer) {
        if (!h->noresp_wait)
            return;
        h->noresp_wait = false;
        h->writable    = 1;
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
    });
}

// The initialisers go by position and have to follow the member order of pb::delegate. Several
// handlers share a signature, did_connect and ready_to_send for instance, so swapping them would
// compile without a warning.
constexpr pb::delegate DELEGATE{did_update_state,
                                did_discover,
                                did_connect,
                                did_fail_to_connect,
                                did_disconnect,
                                did_discover_services,
                                did_modify_services,
                                did_discover_characteristics,
                                did_write_value,
                                did_update_name,
                                did_update_value,
                                did_update_notification_state,
                                did_read_rssi,
                                ready_to_send};

/* ---- scanning ------------------------------------------------------------------------ */

void scan_done_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *w = static_cast<trigger_wrapper_t *>(arg);
    w->callback(event, type, io, w->cb_data);
    M_event_trigger_remove(w->trigger);
    M_free(w);
}

struct scan_start_block {
    M_event_trigger_t *trigger;
    uint64_t           timeout_ms;
};

// Registers one user scan on the main queue. Several scans can overlap: they share the radio's
// scan, and each has its own end time.
void start_scan(void *arg)
{
    auto *b = static_cast<scan_start_block *>(arg);
    if (be.have_manager.load() && b->trigger != nullptr) {
        if (!be.ops->is_scanning() && be.ops->state() == pb::RADIO_POWERED_ON)
            be.ops->scan_start();
        auto *rec    = static_cast<scan_rec *>(M_malloc_zero(sizeof(scan_rec)));
        rec->trigger = b->trigger;
        // Listed even when the radio isn't on yet, so that did_update_state starts scanning as
        // soon as it is powered.
        M_list_insert(be.scans, rec);
        rec->timer = mainq::after(M_io_ble_validate_timeout(b->timeout_ms), scan_timeout, rec);
    }
    M_free(b);
}

void scan_timeout(void *arg)
{
    auto *rec = static_cast<scan_rec *>(arg);
    reap_seen();
    // Taken out before the check below, or this scan would count as a running one and the radio
    // would not stop.
    M_list_remove_val(be.scans, rec, M_LIST_MATCH_PTR);
    // The radio stops before the caller hears the scan is done.
    if (be.ops->is_scanning() && M_list_len(be.scans) == 0 && be.blind_cnt == 0)
        be.ops->scan_stop();
    // From here on the trigger and its wrapper belong to scan_done_cb on the user's loop; only the
    // record is freed here.
    M_event_trigger_signal(rec->trigger);
    M_free(rec);
}

/* ---- start-up and clean-up --------------------------------------------------------- */

void cleanup_block(void *)
{
    // The manager goes first, so that no delegate callback works on tables being taken down. With
    // have_manager false, blocks that are still queued do no more than free what they own.
    if (be.have_manager.load()) {
        be.ops->manager_destroy();
        be.have_manager.store(false);
    }
    M_thread_mutex_lock(be.lock);
    /* Waiting objects are failed; nothing else is told. */
    M_hash_strvp_destroy(be.seen, true);
    M_hash_strvp_destroy(be.devices, true);
    M_hash_strvp_destroy(be.peripherals, true);
    M_hash_strvp_destroy(be.waiting, true);
    M_hash_strvp_destroy(be.waiting_service, true);
    be.seen = be.devices = be.peripherals = be.waiting = be.waiting_service = nullptr;
    M_thread_mutex_unlock(be.lock);
    // The timers are cancelled before the records are freed, as scan_timeout would otherwise run
    // on freed memory.
    while (M_list_len(be.scans) != 0) {
        auto *rec = static_cast<scan_rec *>(M_list_take_first(be.scans));
        mainq::cancel(rec->timer);
        M_free(rec);
    }
    M_list_destroy(be.scans, false);
    be.scans     = nullptr;
    be.blind_cnt = 0;
    blind_seen.store(0);
}

// Registered with the library's clean-up. The order matters: take the state down on the main
// queue, let the remaining blocks finish, and only then give up the lock and be.ops, which those
// blocks use to release their peripherals.
void cleanup(void *)
{
    mainq::sync(cleanup_block, nullptr);
    /* Blocks posted by the clean-up itself (blind-scan releases) see no
     * manager and return. */
    mainq::wait_idle();
    M_thread_mutex_destroy(be.lock);
    // M_io_ble_close and the requests check this pointer, so objects destroyed after the clean-up
    // skip the cache.
    be.lock = nullptr;
    be.initialized.store(false);
    be.state_up.store(false);
    be.powered.store(0);
    be.ops = nullptr;
    /* Start-up may run again after a clean-up. */
    mainq::once_reset(&start_once);
}

void create_manager_block(void *)
{
    be.have_manager.store(be.ops->manager_create(&DELEGATE));
}

// Runs once. The lock, the scan list and the tables must exist before the manager is created,
// because the delegate uses them as soon as it is called. Without an installed platform no manager
// is created and ensure_started reports false.
void start()
{
    be.lock  = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    be.ops   = pb::installed();
    be.scans = M_list_create(nullptr, M_LIST_NONE);
    reset_caches();
    if (be.ops != nullptr)
        mainq::sync(create_manager_block, nullptr);
    M_library_cleanup_register(cleanup, nullptr);
}

// True means a manager exists, not that the radio is ready; M_io_ble_initalized also asks for the
// first state report.
bool ensure_started()
{
    mainq::once_run(&start_once, start);
    return be.have_manager.load();
}

} // namespace

/* ---- seams ---------------------------------------------------------------------------- */

void quarnix::io::ble::set_clock(clock_fn fn)
{
    clock_override.store(fn);
}

// Falls back to the system clock when no test clock is set.
int64_t quarnix::io::ble::now()
{
    clock_fn fn = clock_override.load();
    return fn != nullptr ? fn() : static_cast<int64_t>(M_time());
}

int64_t quarnix::io::ble::blind_count()
{
    return blind_seen.load();
}

/* ---- cache operations ------------------------------------------------------------------ */

bool M_io_ble_init_int(void)
{
    return ensure_started();
}

bool M_io_ble_initalized(void)
{
    return be.have_manager.load() && be.initialized.load();
}

// Called from connect_runner without the object's lock. Checks that nobody else uses or awaits the
// same target and that the radio is on, registers the object as waiting and leaves the platform
// work to lookup_run. Failures are reported through the object's error event, not to the caller.
void M_io_ble_connect(M_io_handle *h)
{
    if (!ensure_started())
        return;
    M_thread_mutex_lock(be.lock);
    bool        by_service = M_str_isempty(h->identifier);
    const char *fail       = nullptr;
    // One object per identifier: the tables hold a single handle per key, so a second insert would
    // displace the first object without telling it.
    if (!by_service && (M_hash_strvp_get(be.devices, h->identifier, nullptr) ||
                        M_hash_strvp_get(be.waiting, h->identifier, nullptr))) {
        fail = "Device in use";
    } else if (by_service && M_hash_strvp_get(be.waiting_service, h->service_uuid, nullptr)) {
        fail = "Device in use";
    } else if (be.powered.load() != 1) {
        fail = be.powered.load() == 2 ? "Bluetooth is turned off" : "Bluetooth error";
    }
    if (fail != nullptr) {
        fail_handle(h, fail);
        M_thread_mutex_unlock(be.lock);
        return;
    }
    auto *b = static_cast<lookup_block *>(M_malloc_zero(sizeof(lookup_block)));
    if (by_service) {
        M_hash_strvp_insert(be.waiting_service, h->service_uuid, h);
        M_str_cpy(b->service, sizeof(b->service), h->service_uuid);
    } else {
        // Registered before the block is posted, since lookup_run starts nothing unless it finds
        // the object in the table.
        M_hash_strvp_insert(be.waiting, h->identifier, h);
        M_str_cpy(b->identifier, sizeof(b->identifier), h->identifier);
    }
    M_thread_mutex_unlock(be.lock);
    post(lookup_run, b);
}

// Takes every trace of the object out of the cache and calls off its connection. Both timer_cb and
// destroy_cb call it; a second call finds nothing left that belongs to the object. The caller must
// not hold the object's lock.
void M_io_ble_close(M_io_handle *h)
{
    if (h == nullptr || be.lock == nullptr)
        return;
    M_thread_mutex_lock(be.lock);
    // Removed with false, as the object is leaving on its own and must not receive a "Timeout"
    // error.
    if (!M_str_isempty(h->identifier) && M_hash_strvp_get_direct(be.waiting, h->identifier) == h)
        M_hash_strvp_remove(be.waiting, h->identifier, false);
    if (!M_str_isempty(h->service_uuid) && M_hash_strvp_get_direct(be.waiting_service, h->service_uuid) == h)
        M_hash_strvp_remove(be.waiting_service, h->service_uuid, false);
    release_blind(h);
    if (!M_str_isempty(h->identifier)) {
        /* Only what belongs to this object: another object may hold the
         * same identifier (it was refused with "Device in use"). */
        auto *dev = static_cast<device_rec *>(M_hash_strvp_get_direct(be.devices, h->identifier));
        if (dev != nullptr && dev->handle == h) {
            // Cleared before the disconnect runs, so the later did_disconnect has no object to
            // report to.
            dev->handle = nullptr;
            post_peripheral(disconnect_block, dev->peripheral);
            M_hash_strvp_remove(be.devices, h->identifier, true);
        }
        auto *pend = static_cast<pending_rec *>(M_hash_strvp_get_direct(be.peripherals, h->identifier));
        if (pend != nullptr && pend->handle == h) {
            /* A connection still under way is called off. */
            post_peripheral(disconnect_block, pend->peripheral);
            M_hash_strvp_remove(be.peripherals, h->identifier, true);
        }
    } else if (!M_str_isempty(h->service_uuid) && !M_hash_strvp_get(be.waiting_service, h->service_uuid, nullptr)) {
        /* Connections started for this service, now that nobody waits. */
        M_list_str          *ids = M_list_str_create(M_LIST_STR_NONE);
        M_hash_strvp_enum_t *en  = nullptr;
        const char          *key;
        void                *val;
        M_hash_strvp_enumerate(be.peripherals, &en);
        while (M_hash_strvp_enumerate_next(be.peripherals, en, &key, &val)) {
            auto *pend = static_cast<pending_rec *>(val);
            if (pend->handle == nullptr && M_str_eq(pend->service, h->service_uuid)) {
                post_peripheral(disconnect_block, pend->peripheral);
                M_list_str_insert(ids, key);
            }
        }
        M_hash_strvp_enumerate_free(en);
        // Removed after the walk, as in reap_seen_locked. The posted blocks hold references of
        // their own, so the peripherals outlive their records.
        for (size_t i = 0; i < M_list_str_len(ids); i++)
            M_hash_strvp_remove(be.peripherals, M_list_str_at(ids, i), true);
        M_list_str_destroy(ids);
    }
    M_thread_mutex_unlock(be.lock);
}

namespace {

// Common checks of the requests; on success the device is returned with the
// cache lock held.
M_io_error_t request_begin(const char *identifier, device_rec **out)
{
    if (be.lock == nullptr)
        return M_IO_ERROR_NOTFOUND;
    // Only a try: the BLE layer calls this with the object's lock held, while the main queue takes
    // the cache lock first and the object's lock second. Waiting here could make the two block
    // each other for good.
    if (!M_thread_mutex_trylock(be.lock))
        return M_IO_ERROR_WOULDBLOCK;
    auto *dev = static_cast<device_rec *>(M_hash_strvp_get_direct(be.devices, identifier));
    if (dev == nullptr) {
        M_thread_mutex_unlock(be.lock);
        return M_IO_ERROR_NOTFOUND;
    }
    if (dev->handle == nullptr) {
        M_thread_mutex_unlock(be.lock);
        return M_IO_ERROR_NOTCONNECTED;
    }
    update_seen(identifier);
    *out = dev;
    return M_IO_ERROR_SUCCESS;
}

bool has_characteristic(device_rec *dev, const char *service, const char *characteristic)
{
    auto *chars = static_cast<M_hash_strvp_t *>(M_hash_strvp_get_direct(dev->services, service));
    return chars != nullptr && M_hash_strvp_get(chars, characteristic, nullptr);
}

// Takes a peripheral reference for the block, because the device can be dropped from the cache
// before request_run gets to it. The kinds 0 to 3 are those listed in request_block.
request_block *make_request(device_rec *dev, int kind, const char *identifier, const char *service,
                            const char *characteristic)
{
    auto *b = static_cast<request_block *>(M_malloc_zero(sizeof(request_block)));
    be.ops->retain(dev->peripheral);
    b->p    = dev->peripheral;
    b->kind = kind;
    M_str_cpy(b->identifier, sizeof(b->identifier), identifier);
    M_str_cpy(b->service, sizeof(b->service), service);
    M_str_cpy(b->characteristic, sizeof(b->characteristic), characteristic);
    return b;
}

} // namespace

// Queues one write. Only one can be in flight per object: writable goes to 0 here and back to 1 in
// did_write_value, noresp_done or ready_to_send.
M_io_error_t M_io_ble_device_write(const char *identifier, const char *service, const char *characteristic,
                                   const unsigned char *data, size_t len, bool without_response)
{
    if (M_str_isempty(identifier) || M_str_isempty(service) || M_str_isempty(characteristic) || data == nullptr ||
        len == 0)
        return M_IO_ERROR_INVALID;
    device_rec  *dev = nullptr;
    M_io_error_t err = request_begin(identifier, &dev);
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    /* The caller holds the object's lock already (it is recursive). */
    M_io_handle *h = dev->handle;
    if (!h->writable) {
        err = M_IO_ERROR_WOULDBLOCK;
    } else if (!has_characteristic(dev, service, characteristic)) {
        err = M_IO_ERROR_INVALID;
    } else if (without_response && len > dev->max_without) {
        /* Too large for one write without response: the platform would cut it. */
        err = M_IO_ERROR_INVALID;
    } else {
        request_block *b = make_request(dev, 0, identifier, service, characteristic);
        b->bytes         = static_cast<unsigned char *>(M_malloc(len));
        // Copied, since the caller may reuse its buffer as soon as this returns, before the block
        // has run.
        M_mem_copy(b->bytes, data, len);
        b->len         = len;
        b->flag        = without_response;
        h->writable    = 0;
        h->noresp_wait = without_response;
        post(request_run, b);
    }
    M_thread_mutex_unlock(be.lock);
    return err;
}

// SUCCESS means the request was queued. The value arrives later as a data record by way of
// did_update_value. Unlike a write, it doesn't depend on writable.
M_io_error_t M_io_ble_device_req_val(const char *identifier, const char *service, const char *characteristic)
{
    if (M_str_isempty(identifier) || M_str_isempty(service) || M_str_isempty(characteristic))
        return M_IO_ERROR_INVALID;
    device_rec  *dev = nullptr;
    M_io_error_t err = request_begin(identifier, &dev);
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    if (!has_characteristic(dev, service, characteristic))
        err = M_IO_ERROR_INVALID;
    else
        post(request_run, make_request(dev, 1, identifier, service, characteristic));
    M_thread_mutex_unlock(be.lock);
    return err;
}

// The value comes back through did_read_rssi as an RSSI record. The request concerns the link as a
// whole, so service and characteristic stay empty.
M_io_error_t M_io_ble_device_req_rssi(const char *identifier)
{
    if (M_str_isempty(identifier))
        return M_IO_ERROR_INVALID;
    device_rec  *dev = nullptr;
    M_io_error_t err = request_begin(identifier, &dev);
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    post(request_run, make_request(dev, 2, identifier, "", ""));
    M_thread_mutex_unlock(be.lock);
    return M_IO_ERROR_SUCCESS;
}

// Queues the wish to switch notifications on or off; a notify record follows once it is in effect.
M_io_error_t M_io_ble_set_device_notify(const char *identifier, const char *service, const char *characteristic,
                                        bool enable)
{
    if (M_str_isempty(identifier) || M_str_isempty(service) || M_str_isempty(characteristic))
        return M_IO_ERROR_INVALID;
    device_rec  *dev = nullptr;
    M_io_error_t err = request_begin(identifier, &dev);
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    if (!has_characteristic(dev, service, characteristic)) {
        err = M_IO_ERROR_INVALID;
    } else {
        request_block *b = make_request(dev, 3, identifier, service, characteristic);
        b->flag          = enable;
        post(request_run, b);
    }
    M_thread_mutex_unlock(be.lock);
    return err;
}

namespace {

// Runs fn on a connected device under the cache lock; false when absent.
template <typename F>
bool with_device(const char *identifier, F fn)
{
    if (M_str_isempty(identifier) || be.lock == nullptr)
        return false;
    M_thread_mutex_lock(be.lock);
    auto *dev = static_cast<device_rec *>(M_hash_strvp_get_direct(be.devices, identifier));
    if (dev != nullptr)
        fn(dev);
    M_thread_mutex_unlock(be.lock);
    return dev != nullptr;
}

// Returns a new sorted list of the table's keys, which the caller destroys.
M_list_str *keys_of(M_hash_strvp_t *h)
{
    M_list_str          *l  = M_list_str_create(M_LIST_STR_SORTASC);
    M_hash_strvp_enum_t *en = nullptr;
    const char          *key;
    M_hash_strvp_enumerate(h, &en);
    while (M_hash_strvp_enumerate_next(h, en, &key, nullptr))
        M_list_str_insert(l, key);
    M_hash_strvp_enumerate_free(en);
    return l;
}

} // namespace

// NULL means not connected; otherwise the caller gets a copy to free.
char *M_io_ble_get_device_identifier(const char *identifier)
{
    char *out = nullptr;
    with_device(identifier, [&](device_rec *) { out = M_strdup(identifier); });
    return out;
}

// NULL stands for an unknown device as well as for one without a name.
char *M_io_ble_get_device_name(const char *identifier)
{
    char *out = nullptr;
    with_device(identifier, [&](device_rec *d) {
        if (!M_str_isempty(d->name))
            out = M_strdup(d->name);
    });
    return out;
}

M_list_str *M_io_ble_get_device_services(const char *identifier)
{
    M_list_str *out = nullptr;
    with_device(identifier, [&](device_rec *d) { out = keys_of(d->services); });
    return out;
}

// NULL when the device isn't connected or doesn't offer the service, which differs from an empty
// list.
M_list_str *M_io_ble_get_device_service_characteristics(const char *identifier, const char *service)
{
    M_list_str *out = nullptr;
    with_device(identifier, [&](device_rec *d) {
        auto *chars = static_cast<M_hash_strvp_t *>(M_hash_strvp_get_direct(d->services, service));
        if (chars != nullptr)
            out = keys_of(chars);
    });
    return out;
}

// Returns 0 when the device, the service or the characteristic is unknown, and also when a
// characteristic has none of the translated bits.
uint32_t M_io_ble_get_device_service_characteristic_properties(const char *identifier, const char *service,
                                                               const char *characteristic)
{
    uint32_t out = 0;
    with_device(identifier, [&](device_rec *d) {
        auto *chars = static_cast<M_hash_strvp_t *>(M_hash_strvp_get_direct(d->services, service));
        auto *cr    = chars != nullptr ? static_cast<characteristic_rec *>(M_hash_strvp_get_direct(chars, characteristic))
                                       : nullptr;
        if (cr != nullptr)
            out = cr->props;
    });
    return out;
}

// Both outputs are optional. They are left untouched when the device isn't connected, so the
// caller should set them beforehand.
void M_io_ble_get_device_max_write_sizes(const char *identifier, size_t *with_response, size_t *without_response)
{
    with_device(identifier, [&](device_rec *d) {
        if (with_response != nullptr)
            *with_response = d->max_with;
        if (without_response != nullptr)
            *without_response = d->max_without;
    });
}

// Lists the devices seen recently, dropping expired ones first under the same lock so that none of
// them shows up. Before start-up the list is empty; no scan is started here.
M_io_ble_enum_t *M_io_ble_enum(void)
{
    M_io_ble_enum_t *e = M_io_ble_enum_init();
    if (be.lock == nullptr)
        return e;
    M_thread_mutex_lock(be.lock);
    reap_seen_locked();
    M_hash_strvp_enum_t *en = nullptr;
    const char          *key;
    void                *val;
    M_hash_strvp_enumerate(be.seen, &en);
    while (M_hash_strvp_enumerate_next(be.seen, en, &key, &val))
        M_io_ble_enum_add(e, static_cast<M_io_ble_enum_device_t *>(val));
    M_hash_strvp_enumerate_free(en);
    M_thread_mutex_unlock(be.lock);
    return e;
}

// Returns as soon as the scan is queued; the callback runs later on the given loop, when the time
// is up. Results are not passed to it but fetched with M_io_ble_enum.
bool M_io_ble_scan(M_event_t *event, M_event_callback_t callback, void *cb_data, uint64_t timeout_ms)
{
    if (event == nullptr || callback == nullptr || !ensure_started())
        return false;
    auto *w     = static_cast<trigger_wrapper_t *>(M_malloc_zero(sizeof(trigger_wrapper_t)));
    w->callback = callback;
    w->cb_data  = cb_data;
    // Created before the block is posted, so that the end of the scan has something to signal.
    w->trigger  = M_event_trigger_add(event, scan_done_cb, w);
    if (w->trigger == nullptr) {
        M_free(w);
        return false;
    }
    auto *b       = static_cast<scan_start_block *>(M_malloc_zero(sizeof(scan_start_block)));
    b->trigger    = w->trigger;
    b->timeout_ms = timeout_ms;
    post(start_scan, b);
    return true;
}
