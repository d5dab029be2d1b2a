// I/O objects: the layer table, the stack, reading and writing through it,
// accept and the life cycle.
#include "quarnix/io/m_io_int.hpp"

#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

using namespace quarnix::io;

namespace {

// Holds the loop lock of an object for one scope. The loop is read once and kept, so the
// destructor unlocks the loop that was locked even if the object's event changes in between. A
// null object, or one on no loop, takes no lock. Guards nest on one thread, as when
// M_io_get_error_string calls M_io_get_state, so the loop lock has to be re-enterable.
struct io_guard {
    M_event_t *e;
    explicit io_guard(M_io_t *io) : e(io != nullptr ? io->event : nullptr)
    {
        if (e != nullptr)
            loop_lock(e);
    }
    ~io_guard()
    {
        if (e != nullptr)
            loop_unlock(e);
    }
    // A copied guard would unlock the same loop a second time.
    io_guard(const io_guard &)            = delete;
    io_guard &operator=(const io_guard &) = delete;
};

// Lets M_io_layer_at read SIZE_MAX as the bottom layer. M_io_layer_acquire does not go through
// here: there SIZE_MAX asks for a search by name.
size_t norm_idx(size_t idx)
{
    return idx == SIZE_MAX ? 0 : idx;
}

// Frees the copied name and the record but not the handle. The handle is left to the layer's
// cb_destroy, or to the caller of M_io_layer_add when the add fails.
void layer_free(M_io_layer_t *layer)
{
    if (layer == nullptr)
        return;
    M_free(layer->name);
    M_free(layer);
}

// Failure of a layer read or write: pending non-error events are dropped
// and the failure travels up from the failing layer.
void io_failed(M_io_t *io, size_t idx, M_io_error_t err)
{
    M_io_softevent_clearall(io, true);
    softevent_add(io, idx, err == M_IO_ERROR_DISCONNECT ? M_EVENT_TYPE_DISCONNECTED : M_EVENT_TYPE_ERROR, err);
}

// Results that concern one call and not the life of the object: pass_down returns them without
// raising an event. Any other code, such as M_IO_ERROR_TIMEDOUT, also goes through io_failed.
bool passthrough(M_io_error_t err)
{
    return err == M_IO_ERROR_SUCCESS || err == M_IO_ERROR_WOULDBLOCK || err == M_IO_ERROR_NOTCONNECTED ||
           err == M_IO_ERROR_INVALID || err == M_IO_ERROR_INTERRUPTED;
}

} // namespace

/* ---- errors ------------------------------------------------------------------ */

const char *M_io_error_string(M_io_error_t code)
{
    // There is no default label, so a value outside the listed codes drops out of the switch to
    // the last return. The strings are literals and must not be freed.
    switch (code) {
        case M_IO_ERROR_SUCCESS:           return "Success. No Error";
        case M_IO_ERROR_WOULDBLOCK:        return "Would Block";
        case M_IO_ERROR_DISCONNECT:        return "Remote Disconnect";
        case M_IO_ERROR_ERROR:             return "Error";
        case M_IO_ERROR_NOTCONNECTED:      return "Not Connected to Remote";
        case M_IO_ERROR_NOTPERM:           return "Not Permitted";
        case M_IO_ERROR_CONNRESET:         return "Connection Reset By Peer";
        case M_IO_ERROR_CONNABORTED:       return "Connection Aborted";
        case M_IO_ERROR_ADDRINUSE:         return "Address already in use";
        case M_IO_ERROR_PROTONOTSUPPORTED: return "Protocol Not Supported";
        case M_IO_ERROR_CONNREFUSED:       return "Connection Refused";
        case M_IO_ERROR_NETUNREACHABLE:    return "Network or Host Unreachable";
        case M_IO_ERROR_TIMEDOUT:          return "Operation Timed Out";
        case M_IO_ERROR_NOSYSRESOURCES:    return "Out of system resources";
        case M_IO_ERROR_INVALID:           return "Invalid Use";
        case M_IO_ERROR_NOTIMPL:           return "OS Does Not Implement";
        case M_IO_ERROR_NOTFOUND:          return "File or Resource Not Found";
        case M_IO_ERROR_BADCERTIFICATE:    return "Invalid Peer Certificate";
        case M_IO_ERROR_INTERRUPTED:       return "Command Interrupted";
    }
    return "UNKNOWN";
}

// Shares its test with pass_down, so critical means that a layer returning this code has its
// failure raised as an event: M_IO_ERROR_WOULDBLOCK gives false, M_IO_ERROR_CONNRESET gives true.
bool M_io_error_is_critical(M_io_error_t code)
{
    return !passthrough(code);
}

/* ---- callback tables --------------------------------------------------------- */

M_io_callbacks_t *M_io_callbacks_create(void)
{
    // The memory must start zeroed, because a null entry is how the rest of the code recognises an
    // operation that the layer does not implement.
    return static_cast<M_io_callbacks_t *>(M_malloc_zero(sizeof(M_io_callbacks_t)));
}

void M_io_callbacks_destroy(M_io_callbacks_t *callbacks)
{
    M_free(callbacks);
}

// Generates one setter per table entry. Passing a null cb is accepted and marks the operation as
// not implemented again; only a null table is refused.
#define REG_FN(fname, field, type)                                                                         \
    bool fname(M_io_callbacks_t *callbacks, type cb)                                                       \
    {                                                                                                      \
        if (callbacks == nullptr)                                                                          \
            return false;                                                                                  \
        callbacks->field = cb;                                                                             \
        return true;                                                                                       \
    }
REG_FN(M_io_callbacks_reg_init, cb_init, M_io_cb_init_t)
REG_FN(M_io_callbacks_reg_accept, cb_accept, M_io_cb_accept_t)
REG_FN(M_io_callbacks_reg_read, cb_read, M_io_cb_read_t)
REG_FN(M_io_callbacks_reg_write, cb_write, M_io_cb_write_t)
REG_FN(M_io_callbacks_reg_processevent, cb_processevent, M_io_cb_processevent_t)
REG_FN(M_io_callbacks_reg_unregister, cb_unregister, M_io_cb_unregister_t)
REG_FN(M_io_callbacks_reg_disconnect, cb_disconnect, M_io_cb_disconnect_t)
REG_FN(M_io_callbacks_reg_reset, cb_reset, M_io_cb_reset_t)
REG_FN(M_io_callbacks_reg_destroy, cb_destroy, M_io_cb_destroy_t)
REG_FN(M_io_callbacks_reg_state, cb_state, M_io_cb_state_t)
REG_FN(M_io_callbacks_reg_errormsg, cb_errormsg, M_io_cb_errormsg_t)
#undef REG_FN

/* ---- objects and layers ------------------------------------------------------ */

M_io_t *M_io_init(M_io_type_t type)
{
    // Zeroed memory is the valid starting state: no layers, no loop and no flags. Until a layer is
    // added, reads, writes and accepts return M_IO_ERROR_INVALID.
    auto *io = static_cast<M_io_t *>(M_malloc_zero(sizeof(M_io_t)));
    io->type = type;
    return io;
}

// Puts a layer on top of the stack; the first one added gets index 0. On success the handle
// belongs to the layer and goes away through cb_destroy. On a null return nothing here has freed
// it, so it is still the caller's.
M_io_layer_t *M_io_layer_add(M_io_t *io, const char *layer_name, M_io_handle_t *handle,
                             const M_io_callbacks_t *callbacks)
{
    if (io == nullptr || layer_name == nullptr || handle == nullptr || callbacks == nullptr)
        return nullptr;
    io_guard g(io);
    if (io->nlayers >= M_IO_LAYERS_MAX)
        return nullptr;

    auto *layer   = static_cast<M_io_layer_t *>(M_malloc_zero(sizeof(M_io_layer_t)));
    layer->io     = io;
    layer->idx    = io->nlayers;
    layer->name   = M_strdup(layer_name);
    layer->handle = handle;
    // The table is copied by value, so the caller may destroy or change its own table afterwards
    // without affecting this layer.
    layer->cb     = *callbacks;

    // Init runs here only when the object is already on a loop; without one the layer is just
    // recorded.
    if (io->event != nullptr && layer->cb.cb_init != nullptr) {
        // The layer is visible to its own init (it may queue events at its index).
        io->layers[io->nlayers++] = layer;
        bool ok                   = layer->cb.cb_init(layer);
        // The layer is taken out again whatever init returned, so that the failure path leaves the
        // stack as it was and the success path has one place that adds it. This presumes the layer
        // is still the last one, so init must not change the number of layers.
        io->nlayers--;
        io->layers[io->nlayers] = nullptr;
        if (!ok) {
            if (io->reg != nullptr) {
                // Drops the events a failed init may have queued. With two layers already present
                // the new index is 2, so levels 2 and up are cleared while levels 0 and 1 keep
                // what is pending for the existing layers.
                for (size_t l = layer->idx; l < M_EVENT_LEVELS; l++)
                    io->reg->soft[l] = 0;
            }
            layer_free(layer);
            return nullptr;
        }
    }
    io->layers[io->nlayers++] = layer;

    // A layer put on an already connected one would miss the connect event that has gone by, so
    // one is queued at its own index. The idx > 0 test also keeps the subtraction from wrapping
    // for the bottom layer.
    if (layer->idx > 0 && M_io_get_layer_state(io, layer->idx - 1) == M_IO_STATE_CONNECTED)
        softevent_add(io, layer->idx, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
    return layer;
}

size_t M_io_layer_count(M_io_t *io)
{
    return io == nullptr ? 0 : io->nlayers;
}

// Takes no lock, so a caller that needs the layer to stay put must hold the loop lock, as
// M_io_layer_name does. An empty stack gives null even for SIZE_MAX, which becomes index 0.
M_io_layer_t *M_io_layer_at(M_io_t *io, size_t layer_id)
{
    layer_id = norm_idx(layer_id);
    if (io == nullptr || layer_id >= io->nlayers)
        return nullptr;
    return io->layers[layer_id];
}

// The returned string belongs to the layer and lives only as long as it does; the lock covers the
// lookup, not later use of the pointer.
const char *M_io_layer_name(M_io_t *io, size_t idx)
{
    if (io == nullptr)
        return nullptr;
    io_guard g(io);
    M_io_layer_t *layer = M_io_layer_at(io, idx);
    return layer == nullptr ? nullptr : layer->name;
}

const char *M_io_layer_get_name(M_io_layer_t *layer)
{
    return layer == nullptr ? nullptr : layer->name;
}

M_io_handle_t *M_io_layer_get_handle(M_io_layer_t *layer)
{
    return layer == nullptr ? nullptr : layer->handle;
}

// A null layer gives 0, which is also the index of the bottom layer, so the result alone does not
// tell the two apart.
size_t M_io_layer_get_index(M_io_layer_t *layer)
{
    return layer == nullptr ? 0 : layer->idx;
}

M_io_t *M_io_layer_get_io(M_io_layer_t *layer)
{
    return layer == nullptr ? nullptr : layer->io;
}

namespace {

/* Another thread may move the object off its loop while this one waits for
 * the loop's lock: keep the lock of the loop the object is on once the lock is
 * had, so that the matching unlock (which looks the loop up again) lets go of
 * the same one: no other thread can take the object off that loop while the
 * lock is held. */
M_event_t *lock_current_loop(M_io_t *io)
{
    M_event_t *e = io_event_unlocked(io);
    while (e != nullptr) {
        loop_lock(e);
        // Say the object moves from loop A to loop B while this thread waits for A. Once A is
        // locked, the event no longer equals A, so A is let go and B is tried. If the object has
        // left every loop, the event is null and the function returns null with no lock held.
        if (io->event == e)
            break;
        loop_unlock(e);
        e = io_event_unlocked(io);
    }
    return e;
}

} // namespace

// Finds a layer and returns it with the loop lock still held, so each non-null result needs one
// M_io_layer_release. With SIZE_MAX the lowest layer of that name is taken; with an index, a
// non-empty name must match the layer found there as well.
M_io_layer_t *M_io_layer_acquire(M_io_t *io, size_t layer_id, const char *name)
{
    if (io == nullptr)
        return nullptr;
    // Neither an index nor a name leaves nothing to look for. This returns before any lock is
    // taken.
    if (layer_id == SIZE_MAX && (name == nullptr || *name == '\0'))
        return nullptr;
    M_event_t    *e     = lock_current_loop(io);
    M_io_layer_t *found = nullptr;
    if (layer_id == SIZE_MAX) {
        for (size_t i = 0; i < io->nlayers; i++) {
            if (M_str_eq(io->layers[i]->name, name)) {
                found = io->layers[i];
                break;
            }
        }
    } else if (layer_id < io->nlayers) {
        found = io->layers[layer_id];
        if (name != nullptr && *name != '\0' && !M_str_eq(found->name, name))
            found = nullptr;
    }
    // A miss must give the lock back here, because a caller that gets null has no layer to hand to
    // M_io_layer_release.
    if (found == nullptr && e != nullptr)
        loop_unlock(e);
    return found;
}

// Undoes one successful acquire. Null is accepted, and the layer pointer should not be relied on
// after this call.
void M_io_layer_release(M_io_layer_t *layer)
{
    /* Read as the acquire did: the object may have left its loop, as it
     * does while being destroyed, in which case no lock was taken. */
    M_event_t *e = layer != nullptr ? io_event_unlocked(layer->io) : nullptr;
    if (e != nullptr)
        loop_unlock(e);
}

// Must be paired with M_io_unlock, which looks the loop up again and does not remember which one
// was locked. The object must therefore not be put on or taken off a loop between the two calls.
void M_io_lock(M_io_t *io)
{
    if (io != nullptr)
        lock_current_loop(io);
}

void M_io_unlock(M_io_t *io)
{
    if (io != nullptr && io->event != nullptr)
        loop_unlock(io->event);
}

/* ---- queries ----------------------------------------------------------------- */

M_io_type_t M_io_get_type(M_io_t *io)
{
    return io == nullptr ? static_cast<M_io_type_t>(0) : io->type;
}

M_event_t *M_io_get_event(M_io_t *io)
{
    return io == nullptr ? nullptr : io->event;
}

// The index is taken as it is, so SIZE_MAX is out of range here and gives M_IO_STATE_ERROR. A
// layer without cb_state counts as connected, which lets M_io_layer_add queue a connect event
// above it.
M_io_state_t M_io_get_layer_state(M_io_t *io, size_t idx)
{
    if (io == nullptr)
        return M_IO_STATE_ERROR;
    io_guard g(io);
    if (idx >= io->nlayers)
        return M_IO_STATE_ERROR;
    M_io_layer_t *layer = io->layers[idx];
    if (layer->cb.cb_state == nullptr)
        return M_IO_STATE_CONNECTED;
    return layer->cb.cb_state(layer);
}

// Asks the layers from the bottom up and returns the first state that is not connected. With
// states connected, disconnected and error from index 0 up, the result is disconnected. Layers
// without cb_state are skipped, and if none has one, as in an empty stack, the result is
// M_IO_STATE_INIT.
M_io_state_t M_io_get_state(M_io_t *io)
{
    if (io == nullptr)
        return M_IO_STATE_ERROR;
    io_guard g(io);
    bool any = false;
    for (size_t i = 0; i < io->nlayers; i++) {
        M_io_layer_t *layer = io->layers[i];
        if (layer->cb.cb_state == nullptr)
            continue;
        any            = true;
        M_io_state_t s = layer->cb.cb_state(layer);
        if (s != M_IO_STATE_CONNECTED)
            return s;
    }
    return any ? M_IO_STATE_CONNECTED : M_IO_STATE_INIT;
}

// Gives the code last stored by a user read or write or by M_io_accept. A later success overwrites
// an earlier failure.
M_io_error_t M_io_get_error(M_io_t *io)
{
    return io == nullptr ? M_IO_ERROR_INVALID : io->error;
}

void M_io_get_error_string(M_io_t *io, char *buf, size_t buf_size)
{
    if (buf == nullptr || buf_size == 0)
        return;
    M_mem_set(buf, 0, buf_size);
    if (io == nullptr) {
        M_snprintf(buf, buf_size, "%s", M_io_error_string(M_IO_ERROR_INVALID));
        return;
    }
    io_guard g(io);
    // Looks for the lowest layer that is disconnected or in error and can describe it. Only that
    // layer is asked: if its cb_errormsg declines, the loop ends and the general text below is
    // used.
    for (size_t i = 0; i < io->nlayers; i++) {
        M_io_layer_t *layer = io->layers[i];
        if (layer->cb.cb_state == nullptr || layer->cb.cb_errormsg == nullptr)
            continue;
        M_io_state_t s = layer->cb.cb_state(layer);
        if (s != M_IO_STATE_DISCONNECTED && s != M_IO_STATE_ERROR)
            continue;
        if (layer->cb.cb_errormsg(layer, buf, buf_size))
            return;
        break;
    }
    if (M_io_get_state(io) == M_IO_STATE_DISCONNECTED)
        M_snprintf(buf, buf_size, "%s", "Gracefully Closed Connection");
    else
        M_snprintf(buf, buf_size, "%s", M_io_error_string(io->error));
}

// The flag is set by M_io_disconnect and cleared when M_io_close or M_io_reconnect has reset the
// layers.
bool M_io_is_user_initiated_disconnect(M_io_t *io)
{
    return io != nullptr && (io->flags & M_IO_FLAG_USER_DISCONNECT) != 0;
}

/* ---- reading and writing ----------------------------------------------------- */

/* Hands a read or write to the nearest layer at or below `layer_id` that
 * implements it; `op` returns false for a layer without the operation. */
template <typename Op>
static M_io_error_t pass_down(M_io_t *io, size_t layer_id, Op op)
{
    if (io == nullptr || layer_id >= io->nlayers)
        return M_IO_ERROR_INVALID;
    // The loop has no end condition because an unsigned i is never below 0; the break at index 0
    // ends it before the decrement can wrap.
    for (size_t i = layer_id;; i--) {
        M_io_error_t err = M_IO_ERROR_SUCCESS;
        if (op(io->layers[i], &err)) {
            // The event is raised at the layer that did the work, not at the one asked for. If
            // layer 2 has no cb_read and layer 1 fails, the failure starts at index 1.
            if (!passthrough(err))
                io_failed(io, i, err);
            return err;
        }
        if (i == 0)
            break;
    }
    // No layer down to the bottom implements the operation, so the failure is raised at index 0.
    io_failed(io, 0, M_IO_ERROR_ERROR);
    return M_IO_ERROR_ERROR;
}

M_io_error_t M_io_layer_read(M_io_t *io, size_t layer_id, unsigned char *buf, size_t *read_len, M_io_meta_t *meta)
{
    return pass_down(io, layer_id, [&](M_io_layer_t *layer, M_io_error_t *err) {
        if (layer->cb.cb_read == nullptr)
            return false;
        *err = layer->cb.cb_read(layer, buf, read_len, meta);
        return true;
    });
}

M_io_error_t M_io_layer_write(M_io_t *io, size_t layer_id, const unsigned char *buf, size_t *write_len,
                              M_io_meta_t *meta)
{
    return pass_down(io, layer_id, [&](M_io_layer_t *layer, M_io_error_t *err) {
        if (layer->cb.cb_write == nullptr)
            return false;
        *err = layer->cb.cb_write(layer, buf, write_len, meta);
        return true;
    });
}

/* A user read or write through the top layer. A transfer that filled the
 * whole request may have more to do, so the user gets another event of the
 * same kind; a short one or a would-block clears the pending one. */
template <typename Op>
static M_io_error_t user_transfer(M_io_t *io, bool have_buf, size_t buf_len, size_t *len_out, M_event_type_t type, Op op)
{
    size_t dummy = 0;
    if (len_out == nullptr)
        len_out = &dummy;
    *len_out = 0;
    // Refused calls return before io->error is written, so the code of the last real transfer is
    // kept. The nlayers test is also what lets the callers' lambdas use nlayers - 1 without
    // wrapping.
    if (io == nullptr || !have_buf || buf_len == 0 || io->nlayers == 0)
        return M_IO_ERROR_INVALID;
    *len_out         = buf_len;
    // The length goes in as the space or data offered and comes back as the amount moved. For
    // errors other than would-block, the pending events are left as pass_down has set them.
    M_io_error_t err = op(len_out);
    if (err == M_IO_ERROR_SUCCESS) {
        // With a 1024-byte request, 1024 bytes moved queues another event of this type, while 300
        // bytes removes the pending one.
        if (*len_out == buf_len)
            M_io_user_softevent_add(io, type, M_IO_ERROR_SUCCESS);
        else
            M_io_user_softevent_del(io, type);
    } else if (err == M_IO_ERROR_WOULDBLOCK) {
        *len_out = 0;
        M_io_user_softevent_del(io, type);
    } else {
        *len_out = 0;
    }
    io->error = err;
    return err;
}

M_io_error_t M_io_read_meta(M_io_t *io, unsigned char *buf, size_t buf_len, size_t *len_read, M_io_meta_t *meta)
{
    return user_transfer(io, buf != nullptr, buf_len, len_read, M_EVENT_TYPE_READ, [&](size_t *len) {
        return M_io_layer_read(io, io->nlayers - 1, buf, len, meta);
    });
}

M_io_error_t M_io_read(M_io_t *io, unsigned char *buf, size_t buf_len, size_t *len_read)
{
    return M_io_read_meta(io, buf, buf_len, len_read, nullptr);
}

// Reads until a round comes back short or fails. 1024 bytes followed by 200 gives success with
// 1224 bytes appended, provided the buffer offered exactly 1024 bytes of room each time.
M_io_error_t M_io_read_into_buf_meta(M_io_t *io, M_buf_t *buf, M_io_meta_t *meta)
{
    if (io == nullptr || buf == nullptr)
        return M_IO_ERROR_INVALID;
    bool any = false;
    for (;;) {
        size_t         room = 1024;
        unsigned char *p    = M_buf_direct_write_start(buf, &room);
        size_t         got  = 0;
        M_io_error_t   err  = M_io_read_meta(io, p, room, &got, meta);
        // The started write has to be ended on failure too; got is then 0, so nothing is appended.
        M_buf_direct_write_end(buf, got);
        // Once a round has delivered data, a later error is not returned, so the caller gets to
        // handle those bytes first. The code is still in io->error.
        if (err != M_IO_ERROR_SUCCESS)
            return any ? M_IO_ERROR_SUCCESS : err;
        any = true;
        if (got < room)
            return M_IO_ERROR_SUCCESS;
    }
}

M_io_error_t M_io_read_into_buf(M_io_t *io, M_buf_t *buf)
{
    return M_io_read_into_buf_meta(io, buf, nullptr);
}

M_io_error_t M_io_read_into_parser_meta(M_io_t *io, M_parser_t *parser, M_io_meta_t *meta)
{
    if (io == nullptr || parser == nullptr)
        return M_IO_ERROR_INVALID;
    bool any = false;
    for (;;) {
        size_t         room = 1024;
        unsigned char *p    = M_parser_direct_write_start(parser, &room);
        // A parser that offers no space ends the call before a read is tried.
        if (p == nullptr || room == 0)
            return M_IO_ERROR_INVALID;
        size_t       got = 0;
        M_io_error_t err = M_io_read_meta(io, p, room, &got, meta);
        M_parser_direct_write_end(parser, got);
        if (err != M_IO_ERROR_SUCCESS)
            return any ? M_IO_ERROR_SUCCESS : err;
        any = true;
        if (got < room)
            return M_IO_ERROR_SUCCESS;
    }
}

M_io_error_t M_io_read_into_parser(M_io_t *io, M_parser_t *parser)
{
    return M_io_read_into_parser_meta(io, parser, nullptr);
}

// Reads and discards until a read fails; a short read does not stop it. Would-block after some
// data counts as success, and without data is returned as it is. Other errors are returned even if
// data was discarded before them.
M_io_error_t M_io_read_clear(M_io_t *io)
{
    unsigned char scratch[1024];
    bool          any = false;
    for (;;) {
        size_t       got = 0;
        M_io_error_t err = M_io_read(io, scratch, sizeof(scratch), &got);
        if (err != M_IO_ERROR_SUCCESS) {
            // The scratch space held received data, so it is wiped before the stack frame goes
            // away.
            M_mem_set(scratch, 0, sizeof(scratch));
            if (err == M_IO_ERROR_WOULDBLOCK && any)
                return M_IO_ERROR_SUCCESS;
            return err;
        }
        any = true;
    }
}

M_io_error_t M_io_write_meta(M_io_t *io, const unsigned char *buf, size_t buf_len, size_t *len_written,
                             M_io_meta_t *meta)
{
    return user_transfer(io, buf != nullptr, buf_len, len_written, M_EVENT_TYPE_WRITE, [&](size_t *len) {
        return M_io_layer_write(io, io->nlayers - 1, buf, len, meta);
    });
}

M_io_error_t M_io_write(M_io_t *io, const unsigned char *buf, size_t buf_len, size_t *len_written)
{
    return M_io_write_meta(io, buf, buf_len, len_written, nullptr);
}

M_io_error_t M_io_write_from_buf_meta(M_io_t *io, M_buf_t *buf, M_io_meta_t *meta)
{
    if (io == nullptr || buf == nullptr)
        return M_IO_ERROR_INVALID;
    // An empty buffer is a success that reaches no layer and leaves the pending write event alone,
    // whereas a zero length in M_io_write_meta would be invalid.
    if (M_buf_len(buf) == 0)
        return M_IO_ERROR_SUCCESS;
    size_t       written = 0;
    M_io_error_t err =
        M_io_write_meta(io, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf), &written, meta);
    // Only the bytes taken are dropped. If 300 of 500 were written, the other 200 stay at the
    // front for the next call.
    if (err == M_IO_ERROR_SUCCESS)
        M_buf_drop(buf, written);
    return err;
}

M_io_error_t M_io_write_from_buf(M_io_t *io, M_buf_t *buf)
{
    return M_io_write_from_buf_meta(io, buf, nullptr);
}

/* ---- accept ------------------------------------------------------------------ */

M_io_error_t M_io_accept(M_io_t **io_out, M_io_t *server_io)
{
    if (io_out == nullptr)
        return M_IO_ERROR_INVALID;
    *io_out = nullptr;
    if (server_io == nullptr || server_io->nlayers == 0)
        return M_IO_ERROR_INVALID;
    M_io_t      *conn = M_io_init(M_IO_TYPE_STREAM);
    M_io_error_t err  = M_IO_ERROR_SUCCESS;
    // The new connection's stack is built bottom up: each server layer in turn is given conn and
    // its own layer. The first layer that fails, or has no cb_accept, stops the build.
    for (size_t i = 0; i < server_io->nlayers; i++) {
        M_io_layer_t *layer = server_io->layers[i];
        err = layer->cb.cb_accept == nullptr ? M_IO_ERROR_NOTIMPL : layer->cb.cb_accept(conn, layer);
        if (err != M_IO_ERROR_SUCCESS)
            break;
    }
    if (err == M_IO_ERROR_SUCCESS) {
        // More connections may be waiting, so the user gets another accept event. It is removed
        // below once an accept would block.
        M_io_user_softevent_add(server_io, M_EVENT_TYPE_ACCEPT, M_IO_ERROR_SUCCESS);
        server_io->error = M_IO_ERROR_SUCCESS;
        *io_out          = conn;
        return err;
    }
    // Layers that had already accepted are reset and destroyed together with the half-built
    // object; the caller's pointer stays null.
    M_io_destroy(conn);
    server_io->error = err;
    if (err == M_IO_ERROR_WOULDBLOCK)
        M_io_user_softevent_del(server_io, M_EVENT_TYPE_ACCEPT);
    return err;
}

/* ---- life cycle -------------------------------------------------------------- */

void M_io_disconnect(M_io_t *io)
{
    if (io == nullptr)
        return;
    io_guard g(io);
    io->flags |= M_IO_FLAG_USER_DISCONNECT;
    bool finished = true;
    // Goes from the top down and stops at the first layer that has not finished, so the layers
    // below it are not asked to disconnect yet. A layer without the callback counts as finished.
    for (size_t i = io->nlayers; i-- > 0;) {
        M_io_layer_t *layer = io->layers[i];
        if (layer->cb.cb_disconnect != nullptr && !layer->cb.cb_disconnect(layer)) {
            finished = false;
            break;
        }
    }
    if (finished && io->event != nullptr)
        M_io_user_softevent_add(io, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
    M_io_user_softevent_del(io, M_EVENT_TYPE_WRITE);
}

static bool reset_layers(M_io_t *io)
{
    // Top-down, and all or nothing only in its result: when a layer refuses or has no cb_reset,
    // the layers above it have already been reset.
    for (size_t i = io->nlayers; i-- > 0;) {
        M_io_layer_t *layer = io->layers[i];
        if (layer->cb.cb_reset == nullptr || !layer->cb.cb_reset(layer))
            return false;
    }
    return true;
}

// Resets the layers but leaves the object on its loop and its stack in place. The flags survive a
// failed reset.
bool M_io_close(M_io_t *io)
{
    if (io == nullptr)
        return false;
    io_guard g(io);
    if (!reset_layers(io))
        return false;
    io->flags = 0;
    return true;
}

bool M_io_reconnect(M_io_t *io)
{
    if (io == nullptr)
        return false;
    M_event_t         *event = io->event;
    M_event_callback_t cb    = nullptr;
    void              *arg   = nullptr;
    bool               priv  = io->private_event;
    if (event != nullptr) {
        // The callback and its argument are fetched while the object is still on the loop, since
        // they are needed to put it back after the reset.
        if (!priv)
            cb = M_event_get_io_cb(io, &arg);
        M_event_remove(io);
    }
    // If a layer cannot be reset, the object stays off its loop.
    if (!reset_layers(io))
        return false;
    io->flags = 0;
    if (event != nullptr && !priv && cb != nullptr)
        return M_event_add(event, io, cb, arg);
    return true;
}

namespace {
void destroy_task(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    io_destroy_now(static_cast<M_io_t *>(arg));
}
} // namespace

void quarnix::io::io_destroy_now(M_io_t *io)
{
    // Both values are copied first because they are used after the object has been freed.
    M_event_t *event = io->event;
    bool       priv  = io->private_event;
    // Leaving the loop comes before any teardown, so that no event is delivered to layers being
    // taken apart.
    if (event != nullptr)
        M_event_remove(io);
    if (io->block_data != nullptr && io->block_data_free != nullptr)
        io->block_data_free(io->block_data);
    for (size_t i = io->nlayers; i-- > 0;) {
        M_io_layer_t *layer = io->layers[i];
        if (layer->cb.cb_reset != nullptr)
            layer->cb.cb_reset(layer);
        if (layer->cb.cb_destroy != nullptr)
            layer->cb.cb_destroy(layer);
    }
    // The records are freed in a second pass, so that each cb_reset and cb_destroy still finds the
    // other layers' records in the stack.
    for (size_t i = io->nlayers; i-- > 0;)
        layer_free(io->layers[i]);
    M_free(io);
    if (priv && event != nullptr)
        M_event_destroy(event);
}

void M_io_destroy(M_io_t *io)
{
    if (io == nullptr)
        return;
    M_event_t *event = io->event;
    if (event != nullptr && !io->private_event) {
        loop_lock(event);
        M_threadid_t tid      = event->loop.threadid.load();
        // Destruction is handed to the loop's own thread when another thread runs the loop, so the
        // object does not vanish beneath a callback there. The event is compared again under the
        // lock because the object may have moved since it was first read. Either way the caller
        // must not use the object afterwards.
        bool         deferred = tid != 0 && tid != M_thread_self() && io->event == event;
        if (deferred)
            M_event_queue_task(event, destroy_task, io);
        loop_unlock(event);
        if (deferred)
            return;
    }
    io_destroy_now(io);
}
