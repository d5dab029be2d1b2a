/* Accessory sessions: accessories that speak a named protocol through the
 * host's accessory framework, reached as an I/O object whose single layer is
 * named "MFI". The host's main queue must be running: stream work happens
 * there. Received and unsent bytes are each buffered up to 64 KiB; a write
 * beyond that answers "would block" and a WRITE event follows once there is
 * room again. */
#ifndef QUARNIX_IO_M_IO_MFI_H
#define QUARNIX_IO_M_IO_MFI_H

#include <quarnix/base/m_defs.h>
#include <quarnix/io/m_io.h>

M_BEGIN_IMPORTS

struct M_io_mfi_enum_s;
typedef struct M_io_mfi_enum_s M_io_mfi_enum_t;

/* One entry per connected accessory and protocol (never NULL). */
M_API M_io_mfi_enum_t *M_io_mfi_enum(void);
M_API void M_io_mfi_enum_destroy(M_io_mfi_enum_t *mfienum);
M_API size_t M_io_mfi_enum_count(const M_io_mfi_enum_t *mfienum);
M_API const char *M_io_mfi_enum_name(const M_io_mfi_enum_t *mfienum, size_t idx);
M_API const char *M_io_mfi_enum_protocol(const M_io_mfi_enum_t *mfienum, size_t idx);
M_API const char *M_io_mfi_enum_serialnum(const M_io_mfi_enum_t *mfienum, size_t idx);
M_API const char *M_io_mfi_enum_manufacturer(const M_io_mfi_enum_t *mfienum, size_t idx);
M_API const char *M_io_mfi_enum_model_number(const M_io_mfi_enum_t *mfienum, size_t idx);
M_API const char *M_io_mfi_enum_firmware_revision(const M_io_mfi_enum_t *mfienum, size_t idx);
M_API const char *M_io_mfi_enum_hardware_revision(const M_io_mfi_enum_t *mfienum, size_t idx);

/* A session with the first accessory offering the protocol (and, when given,
 * exactly that serial number). 14 for bad arguments, 16 when none. */
M_API M_io_error_t M_io_mfi_create(M_io_t **io_out, const char *protocol, const char *serialnum);

M_END_IMPORTS

#endif
