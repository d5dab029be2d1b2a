/* I/O objects: one connection, listener or event source, built as a stack of
 * named layers (transport at index 0). This header is the user's side:
 * reading, writing, accepting, life cycle, states, error codes and per-call
 * meta data. Layer writers also include <quarnix/io/m_io_layer.h>.
 *
 * Reads and writes take no lock: call them on the event loop's thread (from
 * event callbacks, timers and queued tasks) or hold the object's lock with
 * M_io_lock() on another thread. */
#ifndef QUARNIX_IO_M_IO_H
#define QUARNIX_IO_M_IO_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_parser.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

M_BEGIN_IMPORTS

typedef struct M_io M_io_t;
typedef struct M_io_meta M_io_meta_t;
typedef struct M_event M_event_t;

typedef enum {
    M_IO_TYPE_STREAM   = 1, /* a connection */
    M_IO_TYPE_LISTENER = 4,
    M_IO_TYPE_EVENT    = 5  /* wake pipe, trigger */
} M_io_type_t;

typedef enum {
    M_IO_STATE_INIT          = 0,
    M_IO_STATE_LISTENING     = 1,
    M_IO_STATE_CONNECTING    = 2, /* also while resolving or handshaking */
    M_IO_STATE_CONNECTED     = 3,
    M_IO_STATE_DISCONNECTING = 4,
    M_IO_STATE_DISCONNECTED  = 5,
    M_IO_STATE_ERROR         = 6
} M_io_state_t;

typedef enum {
    M_IO_ERROR_SUCCESS           = 0,
    M_IO_ERROR_WOULDBLOCK        = 1,
    M_IO_ERROR_DISCONNECT        = 2,
    M_IO_ERROR_ERROR             = 3,
    M_IO_ERROR_NOTCONNECTED      = 4,
    M_IO_ERROR_NOTPERM           = 5,
    M_IO_ERROR_CONNRESET         = 6,
    M_IO_ERROR_CONNABORTED       = 7,
    M_IO_ERROR_ADDRINUSE         = 8,
    M_IO_ERROR_PROTONOTSUPPORTED = 9,
    M_IO_ERROR_CONNREFUSED       = 10,
    M_IO_ERROR_NETUNREACHABLE    = 11,
    M_IO_ERROR_TIMEDOUT          = 12,
    M_IO_ERROR_NOSYSRESOURCES    = 13,
    M_IO_ERROR_INVALID           = 14,
    M_IO_ERROR_NOTIMPL           = 15,
    M_IO_ERROR_NOTFOUND          = 16,
    M_IO_ERROR_BADCERTIFICATE    = 17,
    M_IO_ERROR_INTERRUPTED       = 99
} M_io_error_t;

/* ---- errors and states ------------------------------------------------------ */

M_API const char *M_io_error_string(M_io_error_t code);
/* False for 0, 1, 4, 14 and 99. */
M_API bool M_io_error_is_critical(M_io_error_t code);

M_API M_io_type_t M_io_get_type(M_io_t *io);        /* 0 for NULL */
M_API M_event_t *M_io_get_event(M_io_t *io);        /* attached loop or NULL */
M_API M_io_state_t M_io_get_state(M_io_t *io);
M_API M_io_state_t M_io_get_layer_state(M_io_t *io, size_t idx);
M_API M_io_error_t M_io_get_error(M_io_t *io);      /* 14 for NULL */
M_API void M_io_get_error_string(M_io_t *io, char *buf, size_t buf_size);
M_API bool M_io_is_user_initiated_disconnect(M_io_t *io);

M_API void M_io_lock(M_io_t *io);
M_API void M_io_unlock(M_io_t *io);

/* ---- data ------------------------------------------------------------------- */

M_API M_io_error_t M_io_read(M_io_t *io, unsigned char *buf, size_t buf_len, size_t *len_read);
M_API M_io_error_t M_io_read_meta(M_io_t *io, unsigned char *buf, size_t buf_len, size_t *len_read,
                                  M_io_meta_t *meta);
M_API M_io_error_t M_io_read_into_buf(M_io_t *io, M_buf_t *buf);
M_API M_io_error_t M_io_read_into_buf_meta(M_io_t *io, M_buf_t *buf, M_io_meta_t *meta);
M_API M_io_error_t M_io_read_into_parser(M_io_t *io, M_parser_t *parser);
M_API M_io_error_t M_io_read_into_parser_meta(M_io_t *io, M_parser_t *parser, M_io_meta_t *meta);
M_API M_io_error_t M_io_read_clear(M_io_t *io);

M_API M_io_error_t M_io_write(M_io_t *io, const unsigned char *buf, size_t buf_len, size_t *len_written);
M_API M_io_error_t M_io_write_meta(M_io_t *io, const unsigned char *buf, size_t buf_len, size_t *len_written,
                                   M_io_meta_t *meta);
M_API M_io_error_t M_io_write_from_buf(M_io_t *io, M_buf_t *buf);
M_API M_io_error_t M_io_write_from_buf_meta(M_io_t *io, M_buf_t *buf, M_io_meta_t *meta);

M_API M_io_error_t M_io_accept(M_io_t **io_out, M_io_t *server_io);

/* ---- life cycle ------------------------------------------------------------- */

M_API void M_io_disconnect(M_io_t *io);
M_API bool M_io_close(M_io_t *io);
M_API bool M_io_reconnect(M_io_t *io);
M_API void M_io_destroy(M_io_t *io);

/* ---- per-call meta data ----------------------------------------------------- */

M_API M_io_meta_t *M_io_meta_create(void);
M_API void M_io_meta_destroy(M_io_meta_t *meta);

M_END_IMPORTS

#endif
