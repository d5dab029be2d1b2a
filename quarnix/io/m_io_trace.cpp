// "TRACE" layer: reports reads, writes and events passing through it.
#include "quarnix/io/m_io_int.hpp"

#include <quarnix/base/m_str.h>
#include <quarnix/io/m_io_buffer.h>

namespace {

// Adds a pass-through layer to an io stack that hands the outcome of successful reads and writes,
// and the events it is given, to a user callback. M_io_add_trace checks its arguments and calls
// add_layer, which stores the callback set in a heap handle and registers the layer's functions.
// For a connection accepted by a listener, trace_accept builds the same layer again from the
// listener's handle. The name doubles as the key by which the argument getter and setter find the
// layer.
const char *const trace_name = "TRACE";

// Owned by its layer and freed in trace_destroy. M_io_add_trace refuses a null cb, so it is called
// untested; cb_dup and cb_free may be null and are checked before use.
struct trace_handle {
    M_io_trace_cb_t      cb;
    void                *cb_arg;
    M_io_trace_cb_dup_t  cb_dup;
    M_io_trace_cb_free_t cb_free;
};

trace_handle *hnd(M_io_layer_t *layer)
{
    return reinterpret_cast<trace_handle *>(M_io_layer_get_handle(layer));
}

bool trace_init(M_io_layer_t *)
{
    return true;
}

bool trace_reset(M_io_layer_t *)
{
    return true;
}

M_io_error_t trace_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *meta)
{
    trace_handle *h   = hnd(layer);
    // Index minus one is the layer below. The callback runs after that layer has answered, so it
    // sees the bytes that arrived and their final count.
    M_io_error_t  err = M_io_layer_read(M_io_layer_get_io(layer), M_io_layer_get_index(layer) - 1, buf, read_len,
                                        meta);
    if (err == M_IO_ERROR_SUCCESS)
        h->cb(h->cb_arg, M_IO_TRACE_TYPE_READ, M_EVENT_TYPE_READ, buf, *read_len);
    return err;
}

M_io_error_t trace_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *meta)
{
    trace_handle *h   = hnd(layer);
    M_io_error_t  err = M_io_layer_write(M_io_layer_get_io(layer), M_io_layer_get_index(layer) - 1, buf, write_len,
                                         meta);
    // The length is read after the call, so a partial write is reported with the count the lower
    // layer set.
    if (err == M_IO_ERROR_SUCCESS)
        h->cb(h->cb_arg, M_IO_TRACE_TYPE_WRITE, M_EVENT_TYPE_WRITE, buf, *write_len);
    return err;
}

bool trace_process(M_io_layer_t *layer, M_event_type_t *type)
{
    trace_handle *h = hnd(layer);
    h->cb(h->cb_arg, M_IO_TRACE_TYPE_EVENT, *type, nullptr, 0);
    return false;
}

void trace_destroy(M_io_layer_t *layer)
{
    trace_handle *h = hnd(layer);
    if (h->cb_free != nullptr)
        h->cb_free(h->cb_arg);
    M_free(h);
}

M_io_error_t add_layer(M_io_t *io, size_t *layer_id, const trace_handle &src);

M_io_error_t trace_accept(M_io_t *new_conn, M_io_layer_t *orig_layer)
{
    trace_handle  h = *hnd(orig_layer);
    if (h.cb_dup != nullptr)
        h.cb_arg = h.cb_dup(h.cb_arg);
    // add_layer leaves cb_arg alone when it fails, so the duplicate is released here. Without
    // cb_dup the argument is still the listener's and must not be freed.
    M_io_error_t err = add_layer(new_conn, nullptr, h);
    if (err != M_IO_ERROR_SUCCESS && h.cb_dup != nullptr && h.cb_free != nullptr)
        h.cb_free(h.cb_arg);
    return err;
}

M_io_error_t add_layer(M_io_t *io, size_t *layer_id, const trace_handle &src)
{
    auto *h = static_cast<trace_handle *>(M_malloc_zero(sizeof(trace_handle)));
    *h      = src;

    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, trace_init);
    M_io_callbacks_reg_accept(cbs, trace_accept);
    M_io_callbacks_reg_read(cbs, trace_read);
    M_io_callbacks_reg_write(cbs, trace_write);
    M_io_callbacks_reg_processevent(cbs, trace_process);
    M_io_callbacks_reg_reset(cbs, trace_reset);
    M_io_callbacks_reg_destroy(cbs, trace_destroy);
    M_io_layer_t *layer = M_io_layer_add(io, trace_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        M_free(h);
        return M_IO_ERROR_ERROR;
    }
    if (layer_id != nullptr)
        *layer_id = M_io_layer_get_index(layer);
    return M_IO_ERROR_SUCCESS;
}

} // namespace

// On success the layer takes over cb_arg and trace_destroy passes it to cb_free, if one was given.
// On an error it stays with the caller.
M_io_error_t M_io_add_trace(M_io_t *io, size_t *layer_id, M_io_trace_cb_t callback, void *cb_arg,
                            M_io_trace_cb_dup_t cb_dup, M_io_trace_cb_free_t cb_free)
{
    if (io == nullptr || callback == nullptr)
        return M_IO_ERROR_INVALID;
    // Every accepted connection would share (and free) the listener's argument.
    if (M_io_get_type(io) == M_IO_TYPE_LISTENER && cb_free != nullptr && cb_dup == nullptr)
        return M_IO_ERROR_INVALID;
    trace_handle h = { callback, cb_arg, cb_dup, cb_free };
    return add_layer(io, layer_id, h);
}

void *M_io_trace_get_callback_arg(M_io_t *io, size_t layer_id)
{
    M_io_layer_t *layer = M_io_layer_acquire(io, layer_id, trace_name);
    if (layer == nullptr)
        return nullptr;
    void *arg = hnd(layer)->cb_arg;
    M_io_layer_release(layer);
    return arg;
}

bool M_io_trace_set_callback_arg(M_io_t *io, size_t layer_id, void *cb_arg)
{
    M_io_layer_t *layer = M_io_layer_acquire(io, layer_id, trace_name);
    if (layer == nullptr)
        return false;
    // The old argument is replaced without a call to cb_free, so a caller that has to release it
    // must fetch it first.
    hnd(layer)->cb_arg = cb_arg;
    M_io_layer_release(layer);
    return true;
}
