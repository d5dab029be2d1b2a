/* Asynchronous line writer: a bounded in-memory queue of finished lines
 * drained, oldest first, by a thread of its own.
 *
 * The caller queues a line and returns at once. When the queued bytes would
 * exceed the bound the oldest lines give way; the loss is reported in the
 * output itself, just before the next line that gets through, by the line
 * "<count> messages were dropped (buffer full)" and the line ending. Lines
 * still queued when a writer is destroyed without flushing are reported the
 * same way with the reason "log shutdown".
 *
 * Command bits let the owner ask the thread to act between lines; they are
 * handed to the write callback together with the next line (or with a NULL
 * line when no line is queued and the commands were given with wake). */
#ifndef QUARNIX_LOG_M_ASYNC_WRITER_H
#define QUARNIX_LOG_M_ASYNC_WRITER_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

typedef struct M_async_writer M_async_writer_t;

/* Line-end modes (also used by the logger). Other values are not accepted
 * by the writer, which then keeps "\n". */
typedef enum {
    M_ASYNC_WRITER_LINE_END_NATIVE  = 0, /* "\n" on this platform */
    M_ASYNC_WRITER_LINE_END_UNIX    = 1, /* "\n" */
    M_ASYNC_WRITER_LINE_END_WINDOWS = 2  /* "\r\n" */
} M_async_writer_line_end_mode_t;

/* Runs on the writer thread; line is NULL when only commands are delivered.
 * Returns whether the line was written; false keeps it for a retry. */
typedef bool (*M_async_write_cb_t)(char *line, uint64_t cmd, void *thunk);
typedef void (*M_async_thunk_stop_cb_t)(void *thunk);
typedef void (*M_async_thunk_destroy_cb_t)(void *thunk);

/* NULL when write_cb is NULL. The writer starts stopped. */
M_API M_async_writer_t *M_async_writer_create(size_t max_bytes, M_async_write_cb_t write_cb, void *thunk,
                                              M_async_thunk_stop_cb_t stop_cb,
                                              M_async_thunk_destroy_cb_t destroy_cb,
                                              M_async_writer_line_end_mode_t mode);

/* A stopped writer is freed at once; a running one ends on its thread (with
 * flush: after writing every queued line). */
M_API void M_async_writer_destroy(M_async_writer_t *writer, bool flush);

/* As M_async_writer_destroy, waiting up to timeout_ms (0: no limit). True
 * when the writer was freed within the call. */
M_API bool M_async_writer_destroy_blocking(M_async_writer_t *writer, bool flush, uint64_t timeout_ms);

M_API bool M_async_writer_start(M_async_writer_t *writer);
/* Ends the thread and waits for it; queued lines stay queued. */
M_API void M_async_writer_stop(M_async_writer_t *writer);
M_API bool M_async_writer_is_running(M_async_writer_t *writer);
M_API bool M_async_writer_is_alive(M_async_writer_t *writer, uint64_t timeout_ms);

M_API bool M_async_writer_set_command(M_async_writer_t *writer, uint64_t write_command, bool force_wake);
/* Waits until the thread has handed the commands to the write callback. */
M_API bool M_async_writer_set_command_block(M_async_writer_t *writer, uint64_t write_command);

M_API void M_async_writer_set_max_bytes(M_async_writer_t *writer, size_t max_bytes);

/* Queues a copy of a non-empty line. */
M_API bool M_async_writer_write(M_async_writer_t *writer, const char *msg);

M_API void *M_async_writer_get_thunk(M_async_writer_t *writer);
M_API const char *M_async_writer_get_line_end(M_async_writer_t *writer);

M_END_IMPORTS

#endif
