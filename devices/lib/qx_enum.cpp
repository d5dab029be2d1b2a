// Device enumeration over the type registry and the transports' own
// enumerations.
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_enum.h>

#include <cstring>
#include <initializer_list>

namespace {

// Upper bound on the texts one record can hold. The accessory list is the widest user with seven
// texts, so raising its field count past eight needs this constant raised too.
constexpr size_t k_fields = 8;

// One listed record: a device type (0 when none) and up to eight copied
// texts.
struct record {
    int   type;
    char *text[k_fields];
};

// List value destructor. Slots that were never filled are still null from the zeroed allocation,
// so the loop can run over the whole array whatever number of texts was given.
void record_free(void *p)
{
    auto *r = static_cast<record *>(p);
    for (char *t : r->text)
        M_free(t);
    M_free(r);
}

struct records {
    M_list_t *items;
};

// The caller passes the size of its own handle struct, which derives from records, and casts the
// result back to that type. Memory is zeroed but no constructor runs.
records *records_create(size_t bytes)
{
    auto *l = static_cast<records *>(M_malloc_zero(bytes));
    // Only the free callback is set. Without a duplicate callback the list stores the inserted
    // pointer itself, so it takes ownership of each record.
    M_list_callbacks cbs{nullptr, nullptr, nullptr, record_free};
    // With no sort flag the list keeps insertion order, which makes the order of records_add calls
    // the index order callers see.
    l->items = M_list_create(&cbs, M_LIST_NONE);
    return l;
}

// Copies the texts into slots 0, 1, 2 and so on, in argument order; the public getters read by
// those slot numbers. Texts beyond the eighth are dropped. A null text is stored as an empty
// string, whereas a slot with no argument stays null.
void records_add(records *l, int type, std::initializer_list<const char *> texts)
{
    auto  *r = static_cast<record *>(M_malloc_zero(sizeof(record)));
    size_t i = 0;
    r->type  = type;
    for (const char *t : texts)
        if (i < k_fields)
            r->text[i++] = M_strdup(M_str_safe(t));
    M_list_insert(l->items, r);
}

// Shared bounds check for the record getters: a null handle or an index at or past the length
// gives null, which the callers below turn into type 0 or a null text.
const record *records_at(const records *l, size_t idx)
{
    if (l == nullptr || idx >= M_list_len(l->items))
        return nullptr;
    return static_cast<const record *>(M_list_at(l->items, idx));
}

size_t records_len(const records *l)
{
    return l == nullptr ? 0 : M_list_len(l->items);
}

int records_type(const records *l, size_t idx)
{
    const record *r = records_at(l, idx);
    return r == nullptr ? 0 : r->type;
}

// Only idx is checked; field must be below k_fields. The returned pointer belongs to the record,
// so it is valid only until the list is destroyed.
const char *records_text(const records *l, size_t idx, size_t field)
{
    const record *r = records_at(l, idx);
    return r == nullptr ? nullptr : r->text[field];
}

void records_destroy(records *l)
{
    if (l == nullptr)
        return;
    // Passing true makes the list run record_free on each record, so the texts go before the
    // handle itself is freed.
    M_list_destroy(l->items, true);
    M_free(l);
}

// Walks an array that ends in a null pointer and ignores letter case. A null array counts as
// empty, so the lookups below can hand over their result unchecked.
bool in_list(const char *const *list, const char *s)
{
    for (; list != nullptr && *list != nullptr; list++)
        if (M_str_caseeq(*list, s))
            return true;
    return false;
}

// Both the type's descriptor and its hook may be absent; either case yields null, which in_list
// reads as no match. The two lookups after this one follow the same pattern.
QX_service_uuids ble_uuids(int type)
{
    const QX_dev_type_desc_t *d = QX_dev_type_desc(type);
    return d != nullptr && d->ble_uuids != nullptr ? d->ble_uuids() : nullptr;
}

QX_service_uuids bt_uuids(int type)
{
    const QX_dev_type_desc_t *d = QX_dev_type_desc(type);
    return d != nullptr && d->bluetooth_uuids != nullptr ? d->bluetooth_uuids() : nullptr;
}

QX_mfi_protocols mfi_protocols(int type)
{
    const QX_dev_type_desc_t *d = QX_dev_type_desc(type);
    return d != nullptr && d->mfi_protocols != nullptr ? d->mfi_protocols() : nullptr;
}

const char *type_model(int type)
{
    const QX_dev_type_desc_t *d = QX_dev_type_desc(type);
    return d != nullptr && d->model != nullptr ? d->model() : "Unknown";
}

const char *type_manuf(int type)
{
    const QX_dev_type_desc_t *d = QX_dev_type_desc(type);
    return d != nullptr && d->manuf != nullptr ? d->manuf() : "Unknown";
}

} // namespace

namespace zorvane::qx {

// Returns the type of the first advertised UUID that any BLE type claims, or 0 when none does,
// including for an empty list.
int ble_type_of(const M_list_str_t *uuids)
{
    for (size_t u = 0; u < M_list_str_len(uuids); u++) {
        const char *uuid = M_list_str_at(uuids, u);
        // The order of types only decides between types that claim the same UUID; the order of
        // UUIDs comes first. If the first UUID belongs to type 7 and the second to type 6, the
        // result is 7, because all four types are tried before moving to the next UUID.
        for (int t : {6, 13, 8, 7})
            if (in_list(ble_uuids(t), uuid))
                return t;
    }
    return 0;
}

} // namespace zorvane::qx

// Distinct handle types over the same storage, so the compiler rejects mixing them up while the
// shared helpers accept each one. A member added to one of them would start as zero bytes and
// would not be released by records_destroy.
struct QX_enumerate_types : records {};
struct QX_enumerate_ble : records {};
struct QX_enumerate_blesrv : records {};
struct QX_enumerate_bluetooth : records {};
struct QX_enumerate_mfi : records {};

// One non-empty result of a HID scan for a single vendor entry. It owns the enumeration in
// devices, and count caches its length.
struct hid_entry {
    int               type;
    M_io_hid_enum_t  *devices;
    size_t            count;
};

// A flat index space over several enumerations: total must stay equal to the sum of the entries'
// counts, since hid_find relies on it.
struct QX_enumerate_hid {
    hid_entry *entries;
    size_t     num;
    size_t     total;
};

/* ---- device types ----------------------------------------------------------- */

QX_enumerate_types_t *QX_enumerate_types_create(bool include_extra)
{
    auto *l = static_cast<QX_enumerate_types_t *>(records_create(sizeof(QX_enumerate_types_t)));
    // This order is the public index order, for example index 5 is type 3. Types 14 and 15 must
    // stay at the end because the loop stops at the first of them when extras are not wanted,
    // leaving 13 records instead of 15.
    for (int t : {1, 2, 4, 5, 6, 3, 9, 10, 11, 12, 13, 7, 8, 14, 15}) {
        if (t >= 14 && !include_extra)
            break;
        // No texts are stored; model, manufacturer and capabilities are looked up from the type on
        // each call.
        records_add(l, t, {});
    }
    return l;
}

size_t QX_enumerate_types_len(const QX_enumerate_types_t *l)
{
    return records_len(l);
}
int QX_enumerate_types_type(const QX_enumerate_types_t *l, size_t idx)
{
    return records_type(l, idx);
}
const char *QX_enumerate_types_model(const QX_enumerate_types_t *l, size_t idx)
{
    return type_model(records_type(l, idx));
}
const char *QX_enumerate_types_manuf(const QX_enumerate_types_t *l, size_t idx)
{
    return type_manuf(records_type(l, idx));
}
// A result of 0 can also mean that the type has no descriptor or no capabilities hook.
uint32_t QX_enumerate_types_generic_caps(const QX_enumerate_types_t *l, size_t idx)
{
    const QX_dev_type_desc_t *d = QX_dev_type_desc(records_type(l, idx));
    return d != nullptr && d->generic_capabilities != nullptr ? d->generic_capabilities() : 0;
}
uint32_t QX_enumerate_types_conns(const QX_enumerate_types_t *l, size_t idx)
{
    return QX_supported_conns(records_type(l, idx));
}
void QX_enumerate_types_destroy(QX_enumerate_types_t *l)
{
    records_destroy(l);
}

/* ---- BLE -------------------------------------------------------------------- */

QX_enumerate_ble_t *QX_enumerate_ble_create(void)
{
    auto            *l  = static_cast<QX_enumerate_ble_t *>(records_create(sizeof(QX_enumerate_ble_t)));
    M_io_ble_enum_t *be = M_io_ble_enum();
    size_t           n  = M_io_ble_enum_count(be);
    for (size_t i = 0; i < n; i++) {
        // This list is owned here and must be destroyed on each pass. That can happen right after
        // matching, since only an integer is kept from it.
        M_list_str *uuids = M_io_ble_enum_service_uuids(be, i);
        int         found = zorvane::qx::ble_type_of(uuids);
        M_list_str_destroy(uuids);
        // Devices with no known service are left out, so a record's index need not equal the
        // device's index in the scan.
        if (found != 0)
            records_add(l, found, {M_io_ble_enum_name(be, i), M_io_ble_enum_identifier(be, i)});
    }
    // The records hold their own copies of the name and identifier, so the scan can be released
    // before returning. With no match the caller gets an empty list, not null.
    M_io_ble_enum_destroy(be);
    return l;
}

size_t QX_enumerate_ble_len(const QX_enumerate_ble_t *l)
{
    return records_len(l);
}
int QX_enumerate_ble_type(const QX_enumerate_ble_t *l, size_t idx)
{
    return records_type(l, idx);
}
const char *QX_enumerate_ble_name(const QX_enumerate_ble_t *l, size_t idx)
{
    return records_text(l, idx, 0);
}
const char *QX_enumerate_ble_identifier(const QX_enumerate_ble_t *l, size_t idx)
{
    return records_text(l, idx, 1);
}
void QX_enumerate_ble_destroy(QX_enumerate_ble_t *l)
{
    records_destroy(l);
}

// Built from the registry alone, without a BLE scan: it lists the services to look for, not
// devices that are present.
QX_enumerate_blesrv_t *QX_enumerate_blesrv_create(void)
{
    auto *l = static_cast<QX_enumerate_blesrv_t *>(records_create(sizeof(QX_enumerate_blesrv_t)));
    static constexpr struct {
        int         type;
        const char *name;
    } fixed[] = {{6, "BBPos"}, {7, "EPE"}, {8, "NEO"}, {13, "Inateck"}};
    for (const auto &f : fixed) {
        QX_service_uuids u = ble_uuids(f.type);
        // Only the first UUID of a type is published. A type without UUIDs is skipped, so the list
        // may have fewer than four records.
        if (u != nullptr && u[0] != nullptr)
            records_add(l, f.type, {f.name, u[0]});
    }
    return l;
}

size_t QX_enumerate_blesrv_len(const QX_enumerate_blesrv_t *l)
{
    return records_len(l);
}
int QX_enumerate_blesrv_type(const QX_enumerate_blesrv_t *l, size_t idx)
{
    return records_type(l, idx);
}
const char *QX_enumerate_blesrv_name(const QX_enumerate_blesrv_t *l, size_t idx)
{
    return records_text(l, idx, 0);
}
const char *QX_enumerate_blesrv_service_uuid(const QX_enumerate_blesrv_t *l, size_t idx)
{
    return records_text(l, idx, 1);
}
void QX_enumerate_blesrv_destroy(QX_enumerate_blesrv_t *l)
{
    records_destroy(l);
}

/* ---- classic Bluetooth ---------------------------------------------------------- */

QX_enumerate_bluetooth_t *QX_enumerate_bluetooth_create(void)
{
    auto *l = static_cast<QX_enumerate_bluetooth_t *>(records_create(sizeof(QX_enumerate_bluetooth_t)));
    M_io_bluetooth_enum_t *be = M_io_bluetooth_enum();
    size_t                 n  = M_io_bluetooth_enum_count(be);
    for (size_t i = 0; i < n; i++) {
        const char *uuid = M_io_bluetooth_enum_service_uuid(be, i);
        bool        ours = false;
        // Once a type matches, the short circuit skips the remaining lookups, and a device is
        // added at most once even if several types claim its UUID.
        for (int t : {1, 2, 6})
            ours = ours || in_list(bt_uuids(t), uuid);
        // The type is stored as 0 because the match only shows that the device is one of several
        // types, and this list has no type getter.
        if (ours)
            records_add(l, 0, {M_io_bluetooth_enum_name(be, i), M_io_bluetooth_enum_mac(be, i),
                               M_io_bluetooth_enum_service_name(be, i), uuid});
    }
    M_io_bluetooth_enum_destroy(be);
    return l;
}

size_t QX_enumerate_bluetooth_len(const QX_enumerate_bluetooth_t *l)
{
    return records_len(l);
}
const char *QX_enumerate_bluetooth_name(const QX_enumerate_bluetooth_t *l, size_t idx)
{
    return records_text(l, idx, 0);
}
const char *QX_enumerate_bluetooth_mac(const QX_enumerate_bluetooth_t *l, size_t idx)
{
    return records_text(l, idx, 1);
}
const char *QX_enumerate_bluetooth_service_name(const QX_enumerate_bluetooth_t *l, size_t idx)
{
    return records_text(l, idx, 2);
}
const char *QX_enumerate_bluetooth_service_uuid(const QX_enumerate_bluetooth_t *l, size_t idx)
{
    return records_text(l, idx, 3);
}
void QX_enumerate_bluetooth_destroy(QX_enumerate_bluetooth_t *l)
{
    records_destroy(l);
}

/* ---- HID -------------------------------------------------------------------- */

QX_enumerate_hid_t *QX_enumerate_hid_create(void)
{
    // Zeroing matters here: entries starts null, so the first M_realloc acts as a plain
    // allocation, and both counters start at 0.
    auto *l = static_cast<QX_enumerate_hid_t *>(M_malloc_zero(sizeof(QX_enumerate_hid_t)));
    for (int t : {1, 4, 5, 6, 8, 12, 13}) {
        const QX_dev_type_desc_t *d   = QX_dev_type_desc(t);
        const QX_hid_ids         *ids = d != nullptr && d->hid_ids != nullptr ? d->hid_ids() : nullptr;
        // The id table ends at an entry whose vendor id is 0. Each entry gets a scan of its own,
        // so a device matched by two entries or types is listed twice.
        for (; ids != nullptr && ids->vendor_id != 0; ids++) {
            M_io_hid_enum_t *he = M_io_hid_enum(ids->vendor_id, ids->product_ids, ids->num_product_ids, nullptr);
            size_t           c  = M_io_hid_enum_count(he);
            // An empty scan is never stored, so it has to be destroyed here; the destroy function
            // only reaches stored entries.
            if (c == 0) {
                M_io_hid_enum_destroy(he);
                continue;
            }
            l->entries = static_cast<hid_entry *>(M_realloc(l->entries, sizeof(hid_entry) * (l->num + 1)));
            // Ownership of the enumeration moves into the entry, and it stays open because the
            // text getters read from it later.
            l->entries[l->num++] = {t, he, c};
            l->total += c;
        }
    }
    // Unlike the other lists, finding nothing gives null rather than an empty handle. The getters
    // accept that null and report length 0.
    if (l->total == 0) {
        QX_enumerate_hid_destroy(l);
        return nullptr;
    }
    return l;
}

namespace {

// Maps a flat index to its entry and rewrites *idx to the position inside that entry. With counts
// 2 and 3, index 3 fails the first test, becomes 1, and lands on the second entry at position 1.
const hid_entry *hid_find(const QX_enumerate_hid_t *l, size_t *idx)
{
    // This check keeps the walk below from running off the end, and leaves *idx untouched for a
    // bad index.
    if (l == nullptr || *idx >= l->total)
        return nullptr;
    for (size_t i = 0; i < l->num; i++) {
        if (*idx < l->entries[i].count)
            return &l->entries[i];
        *idx -= l->entries[i].count;
    }
    return nullptr;
}

} // namespace

size_t QX_enumerate_hid_len(const QX_enumerate_hid_t *l)
{
    return l == nullptr ? 0 : l->total;
}
int QX_enumerate_hid_type(const QX_enumerate_hid_t *l, size_t idx)
{
    const hid_entry *e = hid_find(l, &idx);
    return e == nullptr ? 0 : e->type;
}
const char *QX_enumerate_hid_model(const QX_enumerate_hid_t *l, size_t idx)
{
    // Passes on the flat index; the lookup rewrites only its own copy, as idx is taken by value.
    return type_model(QX_enumerate_hid_type(l, idx));
}
const char *QX_enumerate_hid_manuf(const QX_enumerate_hid_t *l, size_t idx)
{
    return type_manuf(QX_enumerate_hid_type(l, idx));
}
const char *QX_enumerate_hid_product(const QX_enumerate_hid_t *l, size_t idx)
{
    // After this call idx is the position within e->devices, no longer the caller's index, so the
    // lookup must come before the text is read.
    const hid_entry *e = hid_find(l, &idx);
    return e == nullptr ? nullptr : M_io_hid_enum_product(e->devices, idx);
}
const char *QX_enumerate_hid_serialnum(const QX_enumerate_hid_t *l, size_t idx)
{
    const hid_entry *e = hid_find(l, &idx);
    return e == nullptr ? nullptr : M_io_hid_enum_serial(e->devices, idx);
}
const char *QX_enumerate_hid_path(const QX_enumerate_hid_t *l, size_t idx)
{
    const hid_entry *e = hid_find(l, &idx);
    return e == nullptr ? nullptr : M_io_hid_enum_path(e->devices, idx);
}
void QX_enumerate_hid_destroy(QX_enumerate_hid_t *l)
{
    if (l == nullptr)
        return;
    // The enumerations go first, since the array freed next holds the only pointers to them.
    for (size_t i = 0; i < l->num; i++)
        M_io_hid_enum_destroy(l->entries[i].devices);
    M_free(l->entries);
    M_free(l);
}

/* ---- accessories ------------------------------------------------------------ */

QX_enumerate_mfi_t *QX_enumerate_mfi_create(void)
{
    auto            *l  = static_cast<QX_enumerate_mfi_t *>(records_create(sizeof(QX_enumerate_mfi_t)));
    M_io_mfi_enum_t *me = M_io_mfi_enum();
    size_t           n  = M_io_mfi_enum_count(me);
    for (size_t i = 0; i < n; i++) {
        const char *proto = M_io_mfi_enum_protocol(me, i);
        // There is no break after a match, so an accessory gets one record for each type that
        // claims its protocol. If types 1 and 2 both list it, two records with equal texts follow
        // each other, and the length can exceed the number of accessories.
        for (int t : {1, 2, 9, 10, 11, 6}) {
            if (!in_list(mfi_protocols(t), proto))
                continue;
            // The argument order fixes slots 0 to 6 that the getters below read by number, so a
            // change here must be matched there.
            records_add(l, t, {M_io_mfi_enum_name(me, i), proto, M_io_mfi_enum_serialnum(me, i),
                               M_io_mfi_enum_manufacturer(me, i), M_io_mfi_enum_model_number(me, i),
                               M_io_mfi_enum_firmware_revision(me, i), M_io_mfi_enum_hardware_revision(me, i)});
        }
    }
    M_io_mfi_enum_destroy(me);
    return l;
}

size_t QX_enumerate_mfi_len(const QX_enumerate_mfi_t *l)
{
    return records_len(l);
}
int QX_enumerate_mfi_type(const QX_enumerate_mfi_t *l, size_t idx)
{
    return records_type(l, idx);
}
const char *QX_enumerate_mfi_name(const QX_enumerate_mfi_t *l, size_t idx)
{
    return records_text(l, idx, 0);
}
const char *QX_enumerate_mfi_protocol(const QX_enumerate_mfi_t *l, size_t idx)
{
    return records_text(l, idx, 1);
}
const char *QX_enumerate_mfi_serialnum(const QX_enumerate_mfi_t *l, size_t idx)
{
    return records_text(l, idx, 2);
}
const char *QX_enumerate_mfi_manufacturer(const QX_enumerate_mfi_t *l, size_t idx)
{
    return records_text(l, idx, 3);
}
const char *QX_enumerate_mfi_model_number(const QX_enumerate_mfi_t *l, size_t idx)
{
    return records_text(l, idx, 4);
}
const char *QX_enumerate_mfi_firmware_revision(const QX_enumerate_mfi_t *l, size_t idx)
{
    return records_text(l, idx, 5);
}
const char *QX_enumerate_mfi_hardware_revision(const QX_enumerate_mfi_t *l, size_t idx)
{
    return records_text(l, idx, 6);
}
void QX_enumerate_mfi_destroy(QX_enumerate_mfi_t *l)
{
    records_destroy(l);
}
