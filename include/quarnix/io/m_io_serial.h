/* Serial ports: a character device opened as an I/O object whose transport
 * layer is named "SERIAL", with line speed, flow control and framing that
 * can be changed while it is open. */
#ifndef QUARNIX_IO_M_IO_SERIAL_H
#define QUARNIX_IO_M_IO_SERIAL_H

#include <quarnix/base/m_defs.h>
#include <quarnix/io/m_io.h>

M_BEGIN_IMPORTS

typedef enum {
    M_IO_SERIAL_FLOW_NONE     = 0,
    M_IO_SERIAL_FLOW_HARDWARE = 1, /* RTS/CTS */
    M_IO_SERIAL_FLOW_SOFTWARE = 2  /* XON/XOFF */
} M_io_serial_flowcontrol_t;

/* Mode: data bits | parity | stop bits. */
typedef enum {
    M_IO_SERIAL_DATA_BITS_8  = 0x000,
    M_IO_SERIAL_DATA_BITS_7  = 0x001,
    M_IO_SERIAL_PARITY_NONE  = 0x000,
    M_IO_SERIAL_PARITY_EVEN  = 0x010,
    M_IO_SERIAL_PARITY_ODD   = 0x020,
    M_IO_SERIAL_STOP_BITS_1  = 0x000,
    M_IO_SERIAL_STOP_BITS_2  = 0x100,
    M_IO_SERIAL_MODE_8N1     = 0x000,
    M_IO_SERIAL_MODE_7E1     = 0x011
} M_io_serial_mode_t;

#define M_IO_SERIAL_MODE_MASK_BITS     0x00F
#define M_IO_SERIAL_MODE_MASK_PARITY   0x0F0
#define M_IO_SERIAL_MODE_MASK_STOPBITS 0xF00

typedef enum {
    M_IO_SERIAL_FLAG_NONE                   = 0,
    M_IO_SERIAL_FLAG_TOLERATE_SETUP_ERRORS  = 1 << 0, /* open despite a failing set-up step (not 14 or 15) */
    M_IO_SERIAL_FLAG_KEEP_BUFFERS_ON_CLOSE  = 1 << 1, /* close neither drains nor discards pending bytes */
    M_IO_SERIAL_FLAG_KEEP_SETTINGS_ON_CLOSE = 1 << 2  /* close leaves the line settings as they are */
} M_io_serial_flags_t;

/* Line speeds are plain bits per second: 50 to 230400 (a request rounds up to
 * the next rate the table lists); 0 hangs the line up. A rate the system
 * cannot set is refused with M_IO_ERROR_NOTIMPL. */

/* A new object for the device at path; nothing is opened until it is added to
 * an event loop. */
M_API M_io_error_t M_io_serial_create(M_io_t **io_out, const char *path, uint32_t speed,
                                      M_io_serial_flowcontrol_t flowcontrol, uint32_t mode, uint32_t flags);

/* On an open object whose lowest layer is "SERIAL"; 14 otherwise. */
M_API M_io_error_t M_io_serial_set_baud(M_io_t *io, uint32_t speed);
M_API M_io_error_t M_io_serial_set_flowcontrol(M_io_t *io, M_io_serial_flowcontrol_t flowcontrol);
M_API M_io_error_t M_io_serial_set_mode(M_io_t *io, uint32_t mode);
M_API M_io_error_t M_io_serial_get_baud(M_io_t *io, uint32_t *speed);
M_API M_io_error_t M_io_serial_get_flowcontrol(M_io_t *io, M_io_serial_flowcontrol_t *flowcontrol);
M_API M_io_error_t M_io_serial_get_mode(M_io_t *io, uint32_t *mode);

/* Port list. On this platform M_io_serial_enum always gives an empty list. */
struct M_io_serial_enum_s;
typedef struct M_io_serial_enum_s M_io_serial_enum_t;

M_API M_io_serial_enum_t *M_io_serial_enum(int flag);
M_API M_io_serial_enum_t *M_io_serial_enum_init(void);
M_API void M_io_serial_enum_add(M_io_serial_enum_t *e, const char *path, const char *name);
M_API void M_io_serial_enum_destroy(M_io_serial_enum_t *e);
M_API size_t M_io_serial_enum_count(const M_io_serial_enum_t *e);
M_API const char *M_io_serial_enum_path(const M_io_serial_enum_t *e, size_t idx);
M_API const char *M_io_serial_enum_name(const M_io_serial_enum_t *e, size_t idx);

M_END_IMPORTS

#endif
