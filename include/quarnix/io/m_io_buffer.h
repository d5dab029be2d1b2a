/* Buffer and trace layers, and blocking use of an I/O object.
 *
 * The "BUFFER" layer decouples the user's reads and writes from the
 * transport with bounded byte buffers. The "TRACE" layer reports every
 * read, write and event passing through it to a callback. The blocking
 * calls attach an object to a private event loop and run it in the calling
 * thread until the awaited event arrives; an object used this way must not
 * be used from two threads at once. */
#ifndef QUARNIX_IO_M_IO_BUFFER_H
#define QUARNIX_IO_M_IO_BUFFER_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_parser.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_event.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

M_BEGIN_IMPORTS

/* ---- buffer layer ----------------------------------------------------------- */

/* Sizes are raised to the next power of two; 0 disables buffering in that
 * direction. layer_id (may be NULL) receives the new layer's index. A
 * disconnect first sends what the write buffer still holds (for at most
 * 10 seconds). 14 for a NULL object. */
M_API M_io_error_t M_io_add_buffer(M_io_t *io, size_t *layer_id, size_t read_size, size_t write_size);

/* ---- trace layer ------------------------------------------------------------ */

typedef enum {
    M_IO_TRACE_TYPE_READ  = 1, /* bytes just read */
    M_IO_TRACE_TYPE_WRITE = 2, /* bytes just written */
    M_IO_TRACE_TYPE_EVENT = 3  /* an event passing up; no bytes */
} M_io_trace_type_t;

typedef void (*M_io_trace_cb_t)(void *cb_arg, M_io_trace_type_t type, M_event_type_t event_type,
                                const unsigned char *data, size_t data_len);
typedef void *(*M_io_trace_cb_dup_t)(void *cb_arg);
typedef void (*M_io_trace_cb_free_t)(void *cb_arg);

/* Connections accepted from a traced listener get a trace layer of their
 * own whose argument is made by cb_dup (the listener's argument is shared
 * when cb_dup is NULL). 14 for a NULL object or callback, and on a listener
 * for a free function without a duplicate function. */
M_API M_io_error_t M_io_add_trace(M_io_t *io, size_t *layer_id, M_io_trace_cb_t callback, void *cb_arg,
                                  M_io_trace_cb_dup_t cb_dup, M_io_trace_cb_free_t cb_free);
/* NULL when the layer at layer_id is not a "TRACE" layer. */
M_API void *M_io_trace_get_callback_arg(M_io_t *io, size_t layer_id);
/* The old argument is not freed. */
M_API bool M_io_trace_set_callback_arg(M_io_t *io, size_t layer_id, void *cb_arg);

/* ---- blocking use ----------------------------------------------------------- */

/* Time-outs in ms, M_TIMEOUT_INF for none. Would-block (1) means the time-out
 * passed or the object is not in a state for the operation yet. An object
 * on a loop other than its private one cannot be used (3; 1 for accept). */
M_API M_io_error_t M_io_block_connect(M_io_t *io);
/* A time-out gives 3 and leaves *io_out NULL. */
M_API M_io_error_t M_io_block_accept(M_io_t **io_out, M_io_t *server_io, uint64_t timeout_ms);
M_API M_io_error_t M_io_block_read(M_io_t *io, unsigned char *buf, size_t buf_len, size_t *len_read,
                                   uint64_t timeout_ms);
M_API M_io_error_t M_io_block_read_into_buf(M_io_t *io, M_buf_t *buf, uint64_t timeout_ms);
M_API M_io_error_t M_io_block_read_into_parser(M_io_t *io, M_parser_t *parser, uint64_t timeout_ms);
M_API M_io_error_t M_io_block_write(M_io_t *io, const unsigned char *buf, size_t buf_len, size_t *len_written,
                                    uint64_t timeout_ms);
M_API M_io_error_t M_io_block_write_from_buf(M_io_t *io, M_buf_t *buf, uint64_t timeout_ms);
/* 2 after a clean close. */
M_API M_io_error_t M_io_block_disconnect(M_io_t *io);
/* Called when the object is destroyed. */
M_API void M_io_block_data_free(M_io_t *io);

M_END_IMPORTS

#endif
