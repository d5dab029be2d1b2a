/* Layer writers' side of I/O objects: the layer table, the layer stack, soft
 * events, OS handle registration with the event loop, the wake object and
 * the POSIX helpers shared by descriptor-based transports.
 *
 * Layer operations called by the loop (init, processevent, unregister,
 * disconnect, reset, state) run with the loop lock held. Code on another
 * thread holds a layer through M_io_layer_acquire()/M_io_layer_release()
 * while it touches the layer's handle. */
#ifndef QUARNIX_IO_M_IO_LAYER_H
#define QUARNIX_IO_M_IO_LAYER_H

#include <quarnix/base/m_defs.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_event.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

M_BEGIN_IMPORTS

typedef struct M_io_layer M_io_layer_t;
typedef struct M_io_callbacks M_io_callbacks_t;
/* A layer's private state; the layer's destroy operation frees it. */
typedef struct M_io_handle M_io_handle_t;

/* At most this many layers per object. */
#define M_IO_LAYERS_MAX 15

/* ---- callback table --------------------------------------------------------- */

typedef bool (*M_io_cb_init_t)(M_io_layer_t *layer);
typedef M_io_error_t (*M_io_cb_accept_t)(M_io_t *new_conn, M_io_layer_t *orig_layer);
typedef M_io_error_t (*M_io_cb_read_t)(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *meta);
typedef M_io_error_t (*M_io_cb_write_t)(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len,
                                        M_io_meta_t *meta);
typedef bool (*M_io_cb_processevent_t)(M_io_layer_t *layer, M_event_type_t *type);
typedef void (*M_io_cb_unregister_t)(M_io_layer_t *layer);
typedef bool (*M_io_cb_disconnect_t)(M_io_layer_t *layer);
typedef bool (*M_io_cb_reset_t)(M_io_layer_t *layer);
typedef void (*M_io_cb_destroy_t)(M_io_layer_t *layer);
typedef M_io_state_t (*M_io_cb_state_t)(M_io_layer_t *layer);
typedef bool (*M_io_cb_errormsg_t)(M_io_layer_t *layer, char *error, size_t err_len);

M_API M_io_callbacks_t *M_io_callbacks_create(void);
M_API void M_io_callbacks_destroy(M_io_callbacks_t *callbacks);
M_API bool M_io_callbacks_reg_init(M_io_callbacks_t *callbacks, M_io_cb_init_t cb);
M_API bool M_io_callbacks_reg_accept(M_io_callbacks_t *callbacks, M_io_cb_accept_t cb);
M_API bool M_io_callbacks_reg_read(M_io_callbacks_t *callbacks, M_io_cb_read_t cb);
M_API bool M_io_callbacks_reg_write(M_io_callbacks_t *callbacks, M_io_cb_write_t cb);
M_API bool M_io_callbacks_reg_processevent(M_io_callbacks_t *callbacks, M_io_cb_processevent_t cb);
M_API bool M_io_callbacks_reg_unregister(M_io_callbacks_t *callbacks, M_io_cb_unregister_t cb);
M_API bool M_io_callbacks_reg_disconnect(M_io_callbacks_t *callbacks, M_io_cb_disconnect_t cb);
M_API bool M_io_callbacks_reg_reset(M_io_callbacks_t *callbacks, M_io_cb_reset_t cb);
M_API bool M_io_callbacks_reg_destroy(M_io_callbacks_t *callbacks, M_io_cb_destroy_t cb);
M_API bool M_io_callbacks_reg_state(M_io_callbacks_t *callbacks, M_io_cb_state_t cb);
M_API bool M_io_callbacks_reg_errormsg(M_io_callbacks_t *callbacks, M_io_cb_errormsg_t cb);

/* ---- objects and layers ----------------------------------------------------- */

M_API M_io_t *M_io_init(M_io_type_t type);
/* NULL when an argument is NULL, the object already has 15 layers, or the
 * object is attached and the layer's init refuses. */
M_API M_io_layer_t *M_io_layer_add(M_io_t *io, const char *layer_name, M_io_handle_t *handle,
                                   const M_io_callbacks_t *callbacks);
M_API size_t M_io_layer_count(M_io_t *io);
/* Index (size_t)-1 means 0. */
M_API M_io_layer_t *M_io_layer_at(M_io_t *io, size_t layer_id);
M_API const char *M_io_layer_name(M_io_t *io, size_t idx);
M_API const char *M_io_layer_get_name(M_io_layer_t *layer);
M_API M_io_handle_t *M_io_layer_get_handle(M_io_layer_t *layer);
M_API size_t M_io_layer_get_index(M_io_layer_t *layer);
M_API M_io_t *M_io_layer_get_io(M_io_layer_t *layer);
/* Layer with the object's loop lock held, or NULL (lock not held). Index
 * (size_t)-1 searches by name. */
M_API M_io_layer_t *M_io_layer_acquire(M_io_t *io, size_t layer_id, const char *name);
M_API void M_io_layer_release(M_io_layer_t *layer);

M_API M_io_error_t M_io_layer_read(M_io_t *io, size_t layer_id, unsigned char *buf, size_t *read_len,
                                   M_io_meta_t *meta);
M_API M_io_error_t M_io_layer_write(M_io_t *io, size_t layer_id, const unsigned char *buf, size_t *write_len,
                                    M_io_meta_t *meta);

/* ---- meta data -------------------------------------------------------------- */

M_API void M_io_meta_insert_layer_data(M_io_meta_t *meta, M_io_layer_t *layer, void *data,
                                       void (*data_free)(void *));
M_API void *M_io_meta_get_layer_data(M_io_meta_t *meta, M_io_layer_t *layer);

/* ---- soft events ------------------------------------------------------------ */

M_API void M_io_layer_softevent_add(M_io_layer_t *layer, bool sibling_only, M_event_type_t type,
                                    M_io_error_t err);
M_API void M_io_layer_softevent_del(M_io_layer_t *layer, bool sibling_only, M_event_type_t type);
M_API void M_io_layer_softevent_clear(M_io_layer_t *layer);
M_API void M_io_user_softevent_add(M_io_t *io, M_event_type_t type, M_io_error_t err);
M_API void M_io_user_softevent_del(M_io_t *io, M_event_type_t type);
M_API void M_io_softevent_clearall(M_io_t *io, bool nonerror_only);
/* Records a non-zero code only when the current one is 0 or 3. */
M_API void M_io_set_error(M_io_t *io, M_io_error_t err);

/* ---- OS handles ------------------------------------------------------------- */

typedef int M_EVENT_HANDLE;
typedef int M_EVENT_SOCKET;
#define M_EVENT_INVALID_HANDLE (-1)
#define M_EVENT_INVALID_SOCKET (-1)

enum {
    M_EVENT_WAIT_READ  = 1 << 0,
    M_EVENT_WAIT_WRITE = 1 << 1
};
enum {
    M_EVENT_CAPS_WRITE = 1 << 0, /* can become writable */
    M_EVENT_CAPS_READ  = 1 << 1  /* can become readable */
};
typedef enum {
    M_EVENT_MODTYPE_ADD_HANDLE   = 1,
    M_EVENT_MODTYPE_ADD_WAITTYPE = 2,
    M_EVENT_MODTYPE_DEL_WAITTYPE = 3,
    M_EVENT_MODTYPE_DEL_HANDLE   = 4
} M_event_modify_type_t;

M_API bool M_event_handle_modify(M_event_t *event, M_event_modify_type_t modtype, M_io_t *io, M_EVENT_HANDLE handle,
                                 M_EVENT_SOCKET sock, uint32_t waittype, uint32_t caps);
/* Used by wait back ends: count an OS event and queue it at layer 0. */
M_API void M_event_deliver_io(M_event_t *event, M_io_t *io, M_event_type_t type);

/* ---- wake object ------------------------------------------------------------ */

M_API M_io_t *M_io_osevent_create(M_event_t *event);
M_API void M_io_osevent_trigger(M_io_t *io);

/* ---- POSIX helpers for descriptor-based transports -------------------------- */

typedef struct {
    bool was_pending; /* SIGPIPE was pending before the write */
    bool blocked;     /* this call blocked SIGPIPE */
} M_io_posix_sigpipe_state_t;

M_API M_io_error_t M_io_posix_read(M_io_t *io, int fd, unsigned char *buf, size_t *read_len, int *sys_error);
M_API M_io_error_t M_io_posix_write(M_io_t *io, int fd, const unsigned char *buf, size_t *write_len,
                                    int *sys_error);
M_API M_io_error_t M_io_posix_err_to_ioerr(int err);
M_API bool M_io_posix_errormsg(int err, char *error, size_t err_len);
M_API void M_io_posix_sigpipe_block(M_io_posix_sigpipe_state_t *state);
M_API void M_io_posix_sigpipe_unblock(M_io_posix_sigpipe_state_t *state);
M_API void M_io_posix_process_cb(M_io_layer_t *layer, int fd_read, int fd_write, M_event_type_t *type);
M_API bool M_io_posix_fd_set_closeonexec(int fd, bool enable);

M_END_IMPORTS

#endif
