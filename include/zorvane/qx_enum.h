/* Device enumeration: the supported device types, and the devices reachable
 * now over HID, classic Bluetooth, BLE and accessories, each matched to the
 * registered driver family that can drive it. Every list is a snapshot;
 * accessors answer 0 or NULL for a NULL list or an index out of range, and
 * returned texts belong to the list. */
#ifndef ZORVANE_QX_ENUM_H
#define ZORVANE_QX_ENUM_H

#include <zorvane/qx_life.h>

/* Declares six independent list families that share one calling pattern: a create call takes the
   snapshot, the len call bounds a loop over the index, accessors read one field of one entry, and
   the matching destroy ends the list. No call refreshes an existing list, so seeing a device that
   arrived later takes a new create. An index has meaning only within the list it was used on; the
   same position in another list, or in a later snapshot, may be a different entry. */
M_BEGIN_IMPORTS

struct QX_enumerate_types;
/* Incomplete type, like the five below: callers can hold only a pointer, and cannot copy a list by
   value or reach its fields, so the layout can change without touching them. */
typedef struct QX_enumerate_types QX_enumerate_types_t;
struct QX_enumerate_ble;
typedef struct QX_enumerate_ble QX_enumerate_ble_t;
struct QX_enumerate_blesrv;
typedef struct QX_enumerate_blesrv QX_enumerate_blesrv_t;
struct QX_enumerate_bluetooth;
typedef struct QX_enumerate_bluetooth QX_enumerate_bluetooth_t;
struct QX_enumerate_hid;
typedef struct QX_enumerate_hid QX_enumerate_hid_t;
struct QX_enumerate_mfi;
typedef struct QX_enumerate_mfi QX_enumerate_mfi_t;

/* Types 1, 2, 4, 5, 6, 3, 9, 10, 11, 12, 13, 7, 8, then 14 and 15 with
 * include_extra. Model and manufacturer "Unknown" for a type without a
 * family. */
M_API QX_enumerate_types_t *QX_enumerate_types_create(bool include_extra);
/* By the order given above, 13 entries without include_extra and 15 with it. */
M_API size_t QX_enumerate_types_len(const QX_enumerate_types_t *l);
/* The index is a position, not a type number: type 3 stands sixth and type 7 twelfth. No listed
   type is 0, so 0 here means there was no such entry. */
M_API int QX_enumerate_types_type(const QX_enumerate_types_t *l, size_t idx);
/* A type without a family still yields a text, so NULL points to a bad index or list rather than
   to a missing driver. */
M_API const char *QX_enumerate_types_model(const QX_enumerate_types_t *l, size_t idx);
M_API const char *QX_enumerate_types_manuf(const QX_enumerate_types_t *l, size_t idx);
/* A 0 does not by itself tell an entry without capabilities from a bad index; check the index
   against the length first. */
M_API uint32_t QX_enumerate_types_generic_caps(const QX_enumerate_types_t *l, size_t idx);
M_API uint32_t QX_enumerate_types_conns(const QX_enumerate_types_t *l, size_t idx);
/* Ends the life of the model and manufacturer texts too; copy those needed longer beforehand. */
M_API void QX_enumerate_types_destroy(QX_enumerate_types_t *l);

M_API QX_enumerate_ble_t *QX_enumerate_ble_create(void);
M_API size_t QX_enumerate_ble_len(const QX_enumerate_ble_t *l);
M_API int QX_enumerate_ble_type(const QX_enumerate_ble_t *l, size_t idx);
M_API const char *QX_enumerate_ble_name(const QX_enumerate_ble_t *l, size_t idx);
M_API const char *QX_enumerate_ble_identifier(const QX_enumerate_ble_t *l, size_t idx);
M_API void QX_enumerate_ble_destroy(QX_enumerate_ble_t *l);

/* Entries pair a device type with a service UUID and have no identifier accessor, so a particular
   device has to be found through the BLE list. */
M_API QX_enumerate_blesrv_t *QX_enumerate_blesrv_create(void);
M_API size_t QX_enumerate_blesrv_len(const QX_enumerate_blesrv_t *l);
M_API int QX_enumerate_blesrv_type(const QX_enumerate_blesrv_t *l, size_t idx);
M_API const char *QX_enumerate_blesrv_name(const QX_enumerate_blesrv_t *l, size_t idx);
M_API const char *QX_enumerate_blesrv_service_uuid(const QX_enumerate_blesrv_t *l, size_t idx);
M_API void QX_enumerate_blesrv_destroy(QX_enumerate_blesrv_t *l);

/* The one list here without a type accessor: callers get the name, MAC and service of an entry,
   but not its device type. */
M_API QX_enumerate_bluetooth_t *QX_enumerate_bluetooth_create(void);
M_API size_t QX_enumerate_bluetooth_len(const QX_enumerate_bluetooth_t *l);
M_API const char *QX_enumerate_bluetooth_name(const QX_enumerate_bluetooth_t *l, size_t idx);
M_API const char *QX_enumerate_bluetooth_mac(const QX_enumerate_bluetooth_t *l, size_t idx);
M_API const char *QX_enumerate_bluetooth_service_name(const QX_enumerate_bluetooth_t *l, size_t idx);
M_API const char *QX_enumerate_bluetooth_service_uuid(const QX_enumerate_bluetooth_t *l, size_t idx);
M_API void QX_enumerate_bluetooth_destroy(QX_enumerate_bluetooth_t *l);

/* NULL when no device is found. */
M_API QX_enumerate_hid_t *QX_enumerate_hid_create(void);
/* Gives 0 for the NULL that create returns when nothing is found, so a loop bounded by it needs no
   separate check. */
M_API size_t QX_enumerate_hid_len(const QX_enumerate_hid_t *l);
M_API int QX_enumerate_hid_type(const QX_enumerate_hid_t *l, size_t idx);
M_API const char *QX_enumerate_hid_model(const QX_enumerate_hid_t *l, size_t idx);
M_API const char *QX_enumerate_hid_manuf(const QX_enumerate_hid_t *l, size_t idx);
M_API const char *QX_enumerate_hid_product(const QX_enumerate_hid_t *l, size_t idx);
M_API const char *QX_enumerate_hid_serialnum(const QX_enumerate_hid_t *l, size_t idx);
M_API const char *QX_enumerate_hid_path(const QX_enumerate_hid_t *l, size_t idx);
M_API void QX_enumerate_hid_destroy(QX_enumerate_hid_t *l);

M_API QX_enumerate_mfi_t *QX_enumerate_mfi_create(void);
M_API size_t QX_enumerate_mfi_len(const QX_enumerate_mfi_t *l);
M_API int QX_enumerate_mfi_type(const QX_enumerate_mfi_t *l, size_t idx);
M_API const char *QX_enumerate_mfi_name(const QX_enumerate_mfi_t *l, size_t idx);
M_API const char *QX_enumerate_mfi_protocol(const QX_enumerate_mfi_t *l, size_t idx);
M_API const char *QX_enumerate_mfi_serialnum(const QX_enumerate_mfi_t *l, size_t idx);
M_API const char *QX_enumerate_mfi_manufacturer(const QX_enumerate_mfi_t *l, size_t idx);
M_API const char *QX_enumerate_mfi_model_number(const QX_enumerate_mfi_t *l, size_t idx);
M_API const char *QX_enumerate_mfi_firmware_revision(const QX_enumerate_mfi_t *l, size_t idx);
M_API const char *QX_enumerate_mfi_hardware_revision(const QX_enumerate_mfi_t *l, size_t idx);
/* Name, protocol, serial number and revision texts all go with the list. */
M_API void QX_enumerate_mfi_destroy(QX_enumerate_mfi_t *l);

M_END_IMPORTS

#endif
