// BLE transport: enumeration records, object creation, information about a
// connected object and the per-operation meta data.
#include "quarnix/io/m_io_ble_int.hpp"

#include <quarnix/base/m_hash_multi.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

// The list owns its device records and frees them through the callback set in M_io_ble_enum_init.
struct M_io_ble_enum_s {
    M_list *devices;
};

const int64_t M_IO_BLE_LAST_SEEN_EXPIRE = 900;

namespace {

// Keys into the hash that a meta object carries for a BLE layer. Whoever fills the hash and
// whoever reads it must agree on these numbers and on the value type under each key: strings for
// the service and characteristic, a bool for notify, integers for the rest.
enum meta_key : uint64_t {
    KEY_SERVICE        = 1,
    KEY_CHARACTERISTIC = 2,
    KEY_WRITE_KIND     = 3,
    KEY_READ_KIND      = 4,
    KEY_RSSI           = 5,
    KEY_NOTIFY         = 6
};

// Shared lookup of the getters below, which turn a null record into their own empty result. The
// record stays the property of the list.
const M_io_ble_enum_device_t *record_at(const M_io_ble_enum_t *e, size_t idx)
{
    if (e == nullptr)
        return nullptr;
    return static_cast<const M_io_ble_enum_device_t *>(M_list_at(e->devices, idx));
}

// The topmost "BLE" layer, acquired; NULL when there is none.
M_io_layer_t *acquire_ble_layer(M_io_t *io)
{
    if (io == nullptr)
        return nullptr;
    // The count is read without the lock, but M_io_layer_acquire checks each index again under it.
    // The test before the decrement lets the unsigned index run from the top down to 0. The layer
    // comes back locked, so the caller has to release it.
    for (size_t i = M_io_layer_count(io); i-- > 0;) {
        M_io_layer_t *layer = M_io_layer_acquire(io, i, "BLE");
        if (layer != nullptr)
            return layer;
    }
    return nullptr;
}

// Gives the hash destructor the void pointer signature needed for layer data.
void multi_free(void *p)
{
    M_hash_multi_destroy(static_cast<M_hash_multi_t *>(p));
}

// Finds the hash that belongs to this object's topmost BLE layer inside the meta object, making it
// on first use if create is set. The result is null without a BLE layer. The hash belongs to the
// meta object, so callers use it after the layer is released but do not destroy it.
M_hash_multi_t *meta_data(M_io_t *io, M_io_meta_t *meta, bool create)
{
    if (io == nullptr || meta == nullptr)
        return nullptr;
    M_io_layer_t *layer = acquire_ble_layer(io);
    if (layer == nullptr)
        return nullptr;
    auto *d = static_cast<M_hash_multi_t *>(M_io_meta_get_layer_data(meta, layer));
    if (d == nullptr && create) {
        d = M_hash_multi_create(M_HASH_MULTI_NONE);
        M_io_meta_insert_layer_data(meta, layer, d, multi_free);
    }
    M_io_layer_release(layer);
    return d;
}

// Runs fn on the handle of the object's topmost BLE layer, with the layer
// held, when the object is connected. Callers may hold the object's lock:
// what is read here was copied into the handle when the device was bound,
// so the cache lock is not needed.
template <typename F>
bool with_connected(M_io_t *io, F fn)
{
    M_io_layer_t *layer = acquire_ble_layer(io);
    if (layer == nullptr)
        return false;
    M_io_handle *h  = M_io_layer_get_handle(layer);
    // Both conditions are needed, since the callers look things up in peer_services. When they do
    // not hold, fn is not run and the caller's preset result stands. Whatever fn hands out must be
    // a copy, because the layer is released right after it.
    bool         ok = h->state == M_IO_STATE_CONNECTED && h->peer_services != nullptr;
    if (ok)
        fn(h);
    M_io_layer_release(layer);
    return ok;
}

// A hash gives its keys in no useful order, so the list sorts as they are inserted: keys met as
// "b", "a" come out as "a", "b". The caller owns the list.
M_list_str *sorted_keys(M_hash_strvp_t *h)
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

/* ---- enumeration ------------------------------------------------------------ */

uint64_t M_io_ble_validate_timeout(uint64_t timeout_ms)
{
    // Zero asks for the default of one minute. Other values are only capped from above, at five
    // minutes: 450000 becomes 300000, while 5 stays 5.
    if (timeout_ms == 0)
        return 60000;
    if (timeout_ms > 300000)
        return 300000;
    return timeout_ms;
}

// Serves as the list's free callback, hence the void pointer. The identifier and name are arrays
// inside the record, so only the UUID list needs freeing separately.
void M_io_ble_enum_free_device(void *arg)
{
    auto *dev = static_cast<M_io_ble_enum_device_t *>(arg);
    if (dev == nullptr)
        return;
    M_list_str_destroy(dev->service_uuids);
    M_free(dev);
}

M_io_ble_enum_t *M_io_ble_enum_init(void)
{
    auto            *e   = static_cast<M_io_ble_enum_t *>(M_malloc_zero(sizeof(M_io_ble_enum_t)));
    // Only the free callback is set. With no duplicate callback the list keeps the very pointer it
    // is given, which is why M_io_ble_enum_add makes its own copy first.
    M_list_callbacks cbs = {nullptr, nullptr, nullptr, M_io_ble_enum_free_device};
    e->devices           = M_list_create(&cbs, M_LIST_NONE);
    return e;
}

// Stores a deep copy, so the caller keeps its record and its UUID list. Text longer than the fixed
// arrays is cut to fit. Devices are not compared, so adding the same one twice gives two records.
void M_io_ble_enum_add(M_io_ble_enum_t *btenum, const M_io_ble_enum_device_t *dev)
{
    if (btenum == nullptr || dev == nullptr)
        return;
    auto *d = static_cast<M_io_ble_enum_device_t *>(M_malloc_zero(sizeof(M_io_ble_enum_device_t)));
    M_str_cpy(d->identifier, sizeof(d->identifier), dev->identifier);
    M_str_cpy(d->name, sizeof(d->name), dev->name);
    // A missing list becomes an empty one, so each stored record has a list to duplicate later.
    d->service_uuids = dev->service_uuids != nullptr ? M_list_str_duplicate(dev->service_uuids)
                                                     : M_list_str_create(M_LIST_STR_NONE);
    d->last_seen     = dev->last_seen;
    M_list_insert(btenum->devices, d);
}

void M_io_ble_enum_destroy(M_io_ble_enum_t *btenum)
{
    if (btenum == nullptr)
        return;
    M_list_destroy(btenum->devices, true);
    M_free(btenum);
}

size_t M_io_ble_enum_count(const M_io_ble_enum_t *btenum)
{
    return btenum == nullptr ? 0 : M_list_len(btenum->devices);
}

// The string lies inside the record and is valid only until the enumeration is destroyed. The same
// holds for M_io_ble_enum_name.
const char *M_io_ble_enum_identifier(const M_io_ble_enum_t *btenum, size_t idx)
{
    const M_io_ble_enum_device_t *d = record_at(btenum, idx);
    return d == nullptr ? nullptr : d->identifier;
}

const char *M_io_ble_enum_name(const M_io_ble_enum_t *btenum, size_t idx)
{
    const M_io_ble_enum_device_t *d = record_at(btenum, idx);
    return d == nullptr ? nullptr : d->name;
}

// Unlike the string getters this returns a copy, which the caller must destroy.
M_list_str *M_io_ble_enum_service_uuids(const M_io_ble_enum_t *btenum, size_t idx)
{
    const M_io_ble_enum_device_t *d = record_at(btenum, idx);
    return d == nullptr ? nullptr : M_list_str_duplicate(d->service_uuids);
}

int64_t M_io_ble_enum_last_seen(const M_io_ble_enum_t *btenum, size_t idx)
{
    const M_io_ble_enum_device_t *d = record_at(btenum, idx);
    return d == nullptr ? 0 : d->last_seen;
}

/* ---- received data ------------------------------------------------------------ */

M_llist *M_io_ble_rdata_queue_create(void)
{
    // Entries still queued when the list is destroyed are freed through this callback; an entry
    // taken out has to be passed to M_io_ble_rdata_destroy.
    M_llist_callbacks cbs = {nullptr, nullptr, nullptr, M_io_ble_rdata_destroy};
    return M_llist_create(&cbs, M_LLIST_NONE);
}

void M_io_ble_rdata_destroy(void *arg)
{
    auto *rd = static_cast<M_io_ble_rdata_t *>(arg);
    if (rd == nullptr)
        return;
    // The payload is a union, so the buffer pointer exists only for the data kind. For the other
    // kinds the same memory holds an RSSI value or UUID text and must not be read as a pointer.
    if (rd->kind == M_IO_BLE_READ_DATA)
        M_buf_cancel(rd->u.data.bytes);
    M_free(rd);
}

// Queues a copy of received bytes, joining them to the newest entry when that is data from the
// same characteristic. Data A "12", A "34", an RSSI, then A "56" gives three entries: A "1234",
// the RSSI, A "56". Readers therefore cannot rely on one entry per call.
bool M_io_ble_rdata_queue_add_read(M_llist *queue, const char *service, const char *characteristic,
                                   const unsigned char *bytes, size_t len)
{
    if (queue == nullptr || M_str_isempty(service) || M_str_isempty(characteristic) || bytes == nullptr || len == 0)
        return false;
    // Only the last entry is considered for joining; adding to an older one would move bytes ahead
    // of whatever was queued after it.
    M_llist_node *last = M_llist_last(queue);
    if (last != nullptr) {
        auto *rd = static_cast<M_io_ble_rdata_t *>(M_llist_node_val(last));
        if (rd->kind == M_IO_BLE_READ_DATA && M_str_caseeq(rd->u.data.service, service) &&
            M_str_caseeq(rd->u.data.characteristic, characteristic)) {
            M_buf_add_bytes(rd->u.data.bytes, bytes, len);
            return true;
        }
    }
    auto *rd = static_cast<M_io_ble_rdata_t *>(M_malloc_zero(sizeof(M_io_ble_rdata_t)));
    rd->kind = M_IO_BLE_READ_DATA;
    M_str_cpy(rd->u.data.service, sizeof(rd->u.data.service), service);
    M_str_cpy(rd->u.data.characteristic, sizeof(rd->u.data.characteristic), characteristic);
    rd->u.data.bytes = M_buf_create();
    M_buf_add_bytes(rd->u.data.bytes, bytes, len);
    M_llist_insert(queue, rd);
    return true;
}

// Readings are not joined, so two calls give two entries.
bool M_io_ble_rdata_queue_add_rssi(M_llist *queue, int64_t rssi)
{
    if (queue == nullptr)
        return false;
    auto *rd   = static_cast<M_io_ble_rdata_t *>(M_malloc_zero(sizeof(M_io_ble_rdata_t)));
    rd->kind   = M_IO_BLE_READ_RSSI;
    rd->u.rssi = rssi;
    M_llist_insert(queue, rd);
    return true;
}

// The entry names the characteristic whose notify setting changed but does not carry the new
// setting.
bool M_io_ble_rdata_queue_add_notify(M_llist *queue, const char *service, const char *characteristic)
{
    if (queue == nullptr || M_str_isempty(service) || M_str_isempty(characteristic))
        return false;
    auto *rd = static_cast<M_io_ble_rdata_t *>(M_malloc_zero(sizeof(M_io_ble_rdata_t)));
    rd->kind = M_IO_BLE_READ_NOTIFY_CHANGED;
    M_str_cpy(rd->u.notify.service, sizeof(rd->u.notify.service), service);
    M_str_cpy(rd->u.notify.characteristic, sizeof(rd->u.notify.characteristic), characteristic);
    M_llist_insert(queue, rd);
    return true;
}

/* ---- write completions ---------------------------------------------------------- */

int M_io_ble_wcomplete_compar(const void *a, const void *b, void *thunk)
{
    (void)thunk;
    // The list passes pointers to its elements, and the elements are themselves pointers, hence
    // the double indirection. A null element sorts before a non-null one.
    const auto *wa = *static_cast<const M_io_ble_wcomplete_t *const *>(a);
    const auto *wb = *static_cast<const M_io_ble_wcomplete_t *const *>(b);
    if (wa == nullptr || wb == nullptr)
        return wa == wb ? 0 : (wa == nullptr ? -1 : 1);
    // Equality is tested first, so that pairs differing only in letter case compare as 0 whatever
    // order the sort function would give them. The duplicate check in
    // M_io_ble_wcomplete_queue_push depends on this.
    if (M_str_caseeq(wa->service, wb->service) && M_str_caseeq(wa->characteristic, wb->characteristic))
        return 0;
    int r = M_str_casecmpsort(wa->service, wb->service);
    if (r != 0)
        return r;
    return M_str_casecmpsort(wa->characteristic, wb->characteristic);
}

void *M_io_ble_wcomplete_duplicate(const void *entry)
{
    if (entry == nullptr)
        return nullptr;
    auto *w = static_cast<M_io_ble_wcomplete_t *>(M_malloc_zero(sizeof(M_io_ble_wcomplete_t)));
    // A flat copy is complete because both UUIDs are arrays inside the record.
    M_mem_copy(w, entry, sizeof(*w));
    return w;
}

void M_io_ble_wcomplete_destroy(void *entry)
{
    M_free(entry);
}

M_list *M_io_ble_wcomplete_queue_create(void)
{
    // The duplicate callback runs on insert, so M_io_ble_wcomplete_queue_push can hand over a
    // record on its stack. The set flag makes the list hold each pair once.
    M_list_callbacks cbs = {M_io_ble_wcomplete_compar, M_io_ble_wcomplete_duplicate, M_io_ble_wcomplete_duplicate,
                            M_io_ble_wcomplete_destroy};
    return M_list_create(&cbs, M_LIST_SET_VAL);
}

bool M_io_ble_wcomplete_queue_push(M_list *queue, const char *service, const char *characteristic)
{
    if (queue == nullptr || M_str_isempty(service) || M_str_isempty(characteristic))
        return false;
    M_io_ble_wcomplete_t w;
    M_mem_set(&w, 0, sizeof(w));
    M_str_cpy(w.service, sizeof(w.service), service);
    M_str_cpy(w.characteristic, sizeof(w.characteristic), characteristic);
    // A pair that is already waiting counts as success without a second entry. Two completed
    // writes to one characteristic before a pop are thus reported once.
    if (M_list_index_of(queue, &w, M_LIST_MATCH_VAL, nullptr))
        return true;
    return M_list_insert(queue, &w);
}

bool M_io_ble_wcomplete_queue_pop(M_list *queue, char **service, char **characteristic)
{
    if (queue == nullptr || service == nullptr || characteristic == nullptr || M_list_len(queue) == 0)
        return false;
    // Taking the entry passes its ownership here, so it is destroyed once the strings are copied.
    // The caller frees both strings; when the function returns false they have not been set.
    auto *w         = static_cast<M_io_ble_wcomplete_t *>(M_list_take_last(queue));
    *service        = M_strdup(w->service);
    *characteristic = M_strdup(w->characteristic);
    M_io_ble_wcomplete_destroy(w);
    return true;
}

/* ---- information about a connected object ------------------------------------------- */

char *M_io_ble_get_identifier(M_io_t *io)
{
    char *out = nullptr;
    // The identifier is copied while the layer is held, so the caller's string outlives the
    // handle. An object that is not connected gives null.
    with_connected(io, [&](M_io_handle *h) { out = M_strdup(h->identifier); });
    return out;
}

char *M_io_ble_get_name(M_io_t *io)
{
    char *out = nullptr;
    with_connected(io, [&](M_io_handle *h) {
        // An empty name is reported as null, the same result as for an object that is not
        // connected.
        if (!M_str_isempty(h->peer_name))
            out = M_strdup(h->peer_name);
    });
    return out;
}

M_list_str *M_io_ble_get_services(M_io_t *io)
{
    M_list_str *out = nullptr;
    with_connected(io, [&](M_io_handle *h) { out = sorted_keys(h->peer_services); });
    return out;
}

M_list_str *M_io_ble_get_service_characteristics(M_io_t *io, const char *service_uuid)
{
    M_list_str *out = nullptr;
    with_connected(io, [&](M_io_handle *h) {
        // peer_services maps a service UUID to a second hash, from characteristic UUID to property
        // bits. An unknown service leaves the result null, while a known service without
        // characteristics gives an empty list.
        auto *chars = static_cast<M_hash_stru64_t *>(M_hash_strvp_get_direct(h->peer_services, service_uuid));
        if (chars == nullptr)
            return;
        out                      = M_list_str_create(M_LIST_STR_SORTASC);
        M_hash_stru64_enum_t *en = nullptr;
        const char           *key;
        M_hash_stru64_enumerate(chars, &en);
        while (M_hash_stru64_enumerate_next(chars, en, &key, nullptr))
            M_list_str_insert(out, key);
        M_hash_stru64_enumerate_free(en);
    });
    return out;
}

// Returns the low 32 bits of the stored property value. A result of 0 may mean no properties, an
// unknown service or characteristic, or an object that is not connected.
uint32_t M_io_ble_get_characteristic_properties(M_io_t *io, const char *service_uuid, const char *characteristic_uuid)
{
    uint64_t out = 0;
    with_connected(io, [&](M_io_handle *h) {
        auto *chars = static_cast<M_hash_stru64_t *>(M_hash_strvp_get_direct(h->peer_services, service_uuid));
        if (chars == nullptr || !M_hash_stru64_get(chars, characteristic_uuid, &out))
            out = 0;
    });
    return static_cast<uint32_t>(out);
}

// Either output may be null. Both are zeroed first, so each early exit reports 0 as not known.
void M_io_ble_get_max_write_sizes(M_io_t *io, size_t *with_response, size_t *without_response)
{
    if (with_response != nullptr)
        *with_response = 0;
    if (without_response != nullptr)
        *without_response = 0;
    M_io_layer_t *layer = acquire_ble_layer(io);
    if (layer == nullptr)
        return;
    M_io_handle *h = M_io_layer_get_handle(layer);
    /* Asked once per object; zeros from a device not yet connected are not
     * kept. */
    if (!h->max_write_known && h->state == M_IO_STATE_CONNECTED && h->peer_services != nullptr) {
        // The sizes are kept in the handle from the first call made while connected. A call before
        // that gives 0 and 0, and later calls give the kept values even after the connection has
        // ended.
        h->max_write_with    = h->peer_max_with;
        h->max_write_without = h->peer_max_without;
        h->max_write_known   = 1;
    }
    if (h->max_write_known) {
        if (with_response != nullptr)
            *with_response = static_cast<size_t>(h->max_write_with);
        if (without_response != nullptr)
            *without_response = static_cast<size_t>(h->max_write_without);
    }
    M_io_layer_release(layer);
}

// Each successful call uses up one completed write, so calling until it returns false empties the
// queue. The layer is held while the queue is changed. No connected state is required, so
// completions can still be collected after a disconnect.
bool M_io_ble_get_last_write_characteristic(M_io_t *io, char **service_uuid, char **characteristic_uuid)
{
    if (service_uuid == nullptr || characteristic_uuid == nullptr)
        return false;
    M_io_layer_t *layer = acquire_ble_layer(io);
    if (layer == nullptr)
        return false;
    M_io_handle *h  = M_io_layer_get_handle(layer);
    bool         ok = M_io_ble_wcomplete_queue_pop(h->wcomplete, service_uuid, characteristic_uuid);
    M_io_layer_release(layer);
    return ok;
}

/* ---- meta data ----------------------------------------------------------------------- */

void M_io_ble_meta_set_service(M_io_t *io, M_io_meta_t *meta, const char *service_uuid)
{
    // A meta object without data for this layer gets its hash here. If there is no BLE layer or no
    // meta object, the value is dropped without notice, and the other setters do the same.
    M_hash_multi_t *d = meta_data(io, meta, true);
    if (d != nullptr)
        M_hash_multi_u64_insert_str(d, KEY_SERVICE, service_uuid);
}

void M_io_ble_meta_set_characteristic(M_io_t *io, M_io_meta_t *meta, const char *characteristic_uuid)
{
    M_hash_multi_t *d = meta_data(io, meta, true);
    if (d != nullptr)
        M_hash_multi_u64_insert_str(d, KEY_CHARACTERISTIC, characteristic_uuid);
}

void M_io_ble_meta_set_write_type(M_io_t *io, M_io_meta_t *meta, M_io_ble_write_kind_t type)
{
    M_hash_multi_t *d = meta_data(io, meta, true);
    if (d != nullptr)
        M_hash_multi_u64_insert_int(d, KEY_WRITE_KIND, static_cast<int64_t>(type));
}

void M_io_ble_meta_set_notify(M_io_t *io, M_io_meta_t *meta, bool enable)
{
    M_hash_multi_t *d = meta_data(io, meta, true);
    if (d != nullptr)
        M_hash_multi_u64_insert_bool(d, KEY_NOTIFY, enable);
}

// The string belongs to the hash inside the meta object, so the caller must not free it or use it
// after the meta object is gone. Null means that no service was set.
const char *M_io_ble_meta_get_service(M_io_t *io, M_io_meta_t *meta)
{
    const char     *s = nullptr;
    M_hash_multi_t *d = meta_data(io, meta, true);
    if (d == nullptr || !M_hash_multi_u64_get_str(d, KEY_SERVICE, &s))
        return nullptr;
    return s;
}

const char *M_io_ble_meta_get_characteristic(M_io_t *io, M_io_meta_t *meta)
{
    const char     *s = nullptr;
    M_hash_multi_t *d = meta_data(io, meta, true);
    if (d == nullptr || !M_hash_multi_u64_get_str(d, KEY_CHARACTERISTIC, &s))
        return nullptr;
    return s;
}

M_io_ble_write_kind_t M_io_ble_meta_get_write_type(M_io_t *io, M_io_meta_t *meta)
{
    int64_t         v = 0;
    M_hash_multi_t *d = meta_data(io, meta, true);
    // Without a stored kind the write counts as one with response, so callers need to set the type
    // only for other kinds.
    if (d == nullptr || !M_hash_multi_u64_get_int(d, KEY_WRITE_KIND, &v))
        return M_IO_BLE_WRITE_WITH_RESPONSE;
    return static_cast<M_io_ble_write_kind_t>(v);
}

M_io_ble_read_kind_t M_io_ble_meta_get_read_type(M_io_t *io, M_io_meta_t *meta)
{
    int64_t         v = 0;
    M_hash_multi_t *d = meta_data(io, meta, true);
    // An operation that does not state its kind is taken as plain data.
    if (d == nullptr || !M_hash_multi_u64_get_int(d, KEY_READ_KIND, &v))
        return M_IO_BLE_READ_DATA;
    return static_cast<M_io_ble_read_kind_t>(v);
}

// Succeeds only when the read kind is RSSI and a value is stored, so data from another kind of
// read is not mistaken for a reading. The output may be null to test for presence, and is left
// untouched on failure.
bool M_io_ble_meta_get_rssi(M_io_t *io, M_io_meta_t *meta, int64_t *rssi)
{
    int64_t         kind = 0;
    int64_t         v    = 0;
    M_hash_multi_t *d    = meta_data(io, meta, true);
    if (d == nullptr || !M_hash_multi_u64_get_int(d, KEY_READ_KIND, &kind) || kind != M_IO_BLE_READ_RSSI ||
        !M_hash_multi_u64_get_int(d, KEY_RSSI, &v))
        return false;
    if (rssi != nullptr)
        *rssi = v;
    return true;
}
