/* Classic Bluetooth serial links: enumeration records and creation of an I/O
 * object whose transport layer is named "BLUETOOTH". On this platform there
 * is no back end: enumeration gives NULL and creation answers 15. */
#ifndef QUARNIX_IO_M_IO_BLUETOOTH_H
#define QUARNIX_IO_M_IO_BLUETOOTH_H

#include <quarnix/base/m_defs.h>
#include <quarnix/io/m_io.h>

M_BEGIN_IMPORTS

struct M_io_bluetooth_enum_s;
typedef struct M_io_bluetooth_enum_s M_io_bluetooth_enum_t;

M_API M_io_bluetooth_enum_t *M_io_bluetooth_enum(void);
M_API M_io_bluetooth_enum_t *M_io_bluetooth_enum_init(void);
M_API void M_io_bluetooth_enum_add(M_io_bluetooth_enum_t *btenum, const char *name, const char *mac,
                                   const char *service_name, const char *service_uuid, bool connected);
M_API void M_io_bluetooth_enum_destroy(M_io_bluetooth_enum_t *btenum);
M_API size_t M_io_bluetooth_enum_count(const M_io_bluetooth_enum_t *btenum);
M_API const char *M_io_bluetooth_enum_name(const M_io_bluetooth_enum_t *btenum, size_t idx);
M_API const char *M_io_bluetooth_enum_mac(const M_io_bluetooth_enum_t *btenum, size_t idx);
M_API const char *M_io_bluetooth_enum_service_name(const M_io_bluetooth_enum_t *btenum, size_t idx);
M_API const char *M_io_bluetooth_enum_service_uuid(const M_io_bluetooth_enum_t *btenum, size_t idx);
M_API bool M_io_bluetooth_enum_connected(const M_io_bluetooth_enum_t *btenum, size_t idx);

/* 14 for a NULL output or an empty MAC; otherwise the back end's answer. */
M_API M_io_error_t M_io_bluetooth_create(M_io_t **io_out, const char *mac, const char *uuid);

M_END_IMPORTS

#endif
