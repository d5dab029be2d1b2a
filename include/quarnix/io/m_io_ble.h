/* Bluetooth Low Energy transport: enumeration of recently seen peripherals,
 * I/O objects whose lowest layer is "BLE", and the per-operation meta data
 * that names the service, characteristic and kind of each read and write. */
#ifndef QUARNIX_IO_M_IO_BLE_H
#define QUARNIX_IO_M_IO_BLE_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_list.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_event.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* A caller scans, takes an enumeration, and passes a record's identifier to a create function, or
   skips that choice and creates by service UUID. Once the object is connected, services,
   characteristics and properties are looked up in that order, each call taking the UUIDs found
   before. Transfers then go through M_io_write_meta() and M_io_read_meta(): the setters fill the
   meta data before a write, and the getters interpret it after a read. */
M_BEGIN_IMPORTS

typedef enum {
    M_IO_BLE_WRITE_WITH_RESPONSE    = 0,
    M_IO_BLE_WRITE_WITHOUT_RESPONSE = 1,
    M_IO_BLE_WRITE_READ_REQUEST     = 2,
    M_IO_BLE_WRITE_RSSI_REQUEST     = 3,
    M_IO_BLE_WRITE_NOTIFY_REQUEST   = 4
} M_io_ble_write_kind_t;

/* Tells the caller how to interpret a finished read, since signal strength and notification
   changes arrive through the same read path as characteristic data. */
typedef enum {
    M_IO_BLE_READ_DATA           = 0,
    M_IO_BLE_READ_RSSI           = 1,
    M_IO_BLE_READ_NOTIFY_CHANGED = 2
} M_io_ble_read_kind_t;

/* Unlike the two kinds above, these are bits to be combined and tested with &. A characteristic
   offering read and notify has 1 | 8 = 9, which equals no single enumerator. */
typedef enum {
    M_IO_BLE_CHAR_NONE         = 0,
    M_IO_BLE_CHAR_READ         = 1 << 0,
    M_IO_BLE_CHAR_WRITE        = 1 << 1,
    M_IO_BLE_CHAR_WRITE_NORESP = 1 << 2,
    M_IO_BLE_CHAR_NOTIFY       = 1 << 3
} M_io_ble_char_props_t;

/* Seconds after which a seen peripheral is forgotten. */
extern M_API const int64_t M_IO_BLE_LAST_SEEN_EXPIRE;

/* One enumeration record. */
typedef struct {
    /* Fixed array: at most 255 characters plus the terminator. */
    char        identifier[256];
    char        name[256];
    M_list_str *service_uuids;
    int64_t     last_seen;
} M_io_ble_enum_device_t;

struct M_io_ble_enum_s;
typedef struct M_io_ble_enum_s M_io_ble_enum_t;

/* 0 -> 60000; above 300000 -> 300000. */
M_API uint64_t M_io_ble_validate_timeout(uint64_t timeout_ms);

M_API M_io_ble_enum_t *M_io_ble_enum(void);
M_API M_io_ble_enum_t *M_io_ble_enum_init(void);
M_API void M_io_ble_enum_add(M_io_ble_enum_t *btenum, const M_io_ble_enum_device_t *dev);
/* The void * parameter lets this serve directly as a generic element destructor. */
M_API void M_io_ble_enum_free_device(void *dev);
M_API void M_io_ble_enum_destroy(M_io_ble_enum_t *btenum);
M_API size_t M_io_ble_enum_count(const M_io_ble_enum_t *btenum);
/* Indexes run from 0 to M_io_ble_enum_count() - 1. */
M_API const char *M_io_ble_enum_identifier(const M_io_ble_enum_t *btenum, size_t idx);
M_API const char *M_io_ble_enum_name(const M_io_ble_enum_t *btenum, size_t idx);
M_API M_list_str *M_io_ble_enum_service_uuids(const M_io_ble_enum_t *btenum, size_t idx);
M_API int64_t M_io_ble_enum_last_seen(const M_io_ble_enum_t *btenum, size_t idx);

/* Starts a timed scan; callback runs once on event's loop when it ends.
 * false when the platform has no central manager. */
M_API bool M_io_ble_scan(M_event_t *event, M_event_callback_t callback, void *cb_data, uint64_t timeout_ms);

M_API M_io_error_t M_io_ble_create(M_io_t **io_out, const char *identifier, uint64_t timeout_ms);
/* The caller names no particular peripheral here; M_io_ble_get_identifier() tells which one was
   reached. */
M_API M_io_error_t M_io_ble_create_with_service(M_io_t **io_out, const char *service_uuid, uint64_t timeout_ms);

M_API char *M_io_ble_get_identifier(M_io_t *io);
M_API char *M_io_ble_get_name(M_io_t *io);
M_API M_list_str *M_io_ble_get_services(M_io_t *io);
M_API M_list_str *M_io_ble_get_service_characteristics(M_io_t *io, const char *service_uuid);
/* Returns uint32_t because the result is a mask of M_io_ble_char_props_t bits. */
M_API uint32_t M_io_ble_get_characteristic_properties(M_io_t *io, const char *service_uuid,
                                                      const char *characteristic_uuid);
/* The limits differ by write kind: with a 185-byte ATT MTU, an unacknowledged write carries at
   most 182 bytes, as its header takes 3. */
M_API void M_io_ble_get_max_write_sizes(M_io_t *io, size_t *with_response, size_t *without_response);
M_API bool M_io_ble_get_last_write_characteristic(M_io_t *io, char **service_uuid, char **characteristic_uuid);

/* Meta data is kept per layer, so pass the same object that will perform the read or write. */
M_API void M_io_ble_meta_set_service(M_io_t *io, M_io_meta_t *meta, const char *service_uuid);
M_API void M_io_ble_meta_set_characteristic(M_io_t *io, M_io_meta_t *meta, const char *characteristic_uuid);
M_API void M_io_ble_meta_set_write_type(M_io_t *io, M_io_meta_t *meta, M_io_ble_write_kind_t type);
M_API void M_io_ble_meta_set_notify(M_io_t *io, M_io_meta_t *meta, bool enable);
M_API const char *M_io_ble_meta_get_service(M_io_t *io, M_io_meta_t *meta);
M_API const char *M_io_ble_meta_get_characteristic(M_io_t *io, M_io_meta_t *meta);
M_API M_io_ble_write_kind_t M_io_ble_meta_get_write_type(M_io_t *io, M_io_meta_t *meta);
M_API M_io_ble_read_kind_t M_io_ble_meta_get_read_type(M_io_t *io, M_io_meta_t *meta);
/* Signal strengths are normally negative, so success is reported separately from the value. */
M_API bool M_io_ble_meta_get_rssi(M_io_t *io, M_io_meta_t *meta, int64_t *rssi);

M_END_IMPORTS

#endif
