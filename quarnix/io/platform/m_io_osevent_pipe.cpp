// Wake object: a pipe whose read end the loop watches; other threads write
// one byte to interrupt a waiting loop.
#include "quarnix/io/m_io_int.hpp"

#include <fcntl.h>
#include <unistd.h>

using namespace quarnix::io;

namespace {

const char *const pipe_name = "PIPEEVENT";

struct pipe_handle {
    int      fds[2]; // read end, write end
    uint32_t kind;   // 2 = pipe
    bool     armed;  // a byte is in the pipe and not yet drained
};

pipe_handle *hnd(M_io_layer_t *layer)
{
    return reinterpret_cast<pipe_handle *>(M_io_layer_get_handle(layer));
}

bool pipe_init(M_io_layer_t *layer)
{
    M_io_t      *io = M_io_layer_get_io(layer);
    pipe_handle *h  = hnd(layer);
    M_event_handle_modify(M_io_get_event(io), M_EVENT_MODTYPE_ADD_HANDLE, io, h->fds[0], M_EVENT_INVALID_SOCKET,
                          M_EVENT_WAIT_READ, M_EVENT_CAPS_READ);
    return true;
}

void pipe_unregister(M_io_layer_t *layer)
{
    M_io_t      *io = M_io_layer_get_io(layer);
    pipe_handle *h  = hnd(layer);
    M_event_handle_modify(M_io_get_event(io), M_EVENT_MODTYPE_DEL_HANDLE, io, h->fds[0], M_EVENT_INVALID_SOCKET, 0, 0);
}

bool pipe_process(M_io_layer_t *layer, M_event_type_t *type)
{
    if (*type != M_EVENT_TYPE_READ)
        return true;
    pipe_handle  *h = hnd(layer);
    unsigned char buf[32];
    bool          any = false;
    for (;;) {
        ssize_t r = read(h->fds[0], buf, sizeof(buf));
        if (r > 0) {
            any = true;
            // A pipe hands over all it holds up to the size asked: a short
            // read has emptied it, and a read more would only say so.
            if (static_cast<size_t>(r) < sizeof(buf))
                break;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        break;
    }
    h->armed = false;
    if (!any)
        return true;
    *type = M_EVENT_TYPE_OTHER;
    return false;
}

void pipe_destroy(M_io_layer_t *layer)
{
    pipe_handle *h = hnd(layer);
    close(h->fds[0]);
    close(h->fds[1]);
    M_free(h);
}

M_io_state_t pipe_state(M_io_layer_t *)
{
    return M_IO_STATE_CONNECTED;
}

} // namespace

M_io_t *M_io_osevent_create(M_event_t *event)
{
    if (event == nullptr)
        return nullptr;
    int fds[2];
    if (pipe(fds) != 0)
        return nullptr;
    for (int fd : fds) {
        int fl = fcntl(fd, F_GETFL);
        if (!M_io_posix_fd_set_closeonexec(fd, true) || fl == -1 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) == -1) {
            close(fds[0]);
            close(fds[1]);
            return nullptr;
        }
    }
    auto *h   = static_cast<pipe_handle *>(M_malloc_zero(sizeof(pipe_handle)));
    h->fds[0] = fds[0];
    h->fds[1] = fds[1];
    h->kind   = 2;

    M_io_t           *io  = M_io_init(M_IO_TYPE_EVENT);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, pipe_init);
    M_io_callbacks_reg_processevent(cbs, pipe_process);
    M_io_callbacks_reg_unregister(cbs, pipe_unregister);
    M_io_callbacks_reg_destroy(cbs, pipe_destroy);
    M_io_callbacks_reg_state(cbs, pipe_state);
    M_io_layer_add(io, pipe_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (!M_event_add(event, io, nullptr, nullptr)) {
        M_io_destroy(io);
        return nullptr;
    }
    return io;
}

void M_io_osevent_trigger(M_io_t *io)
{
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, pipe_name);
    if (layer == nullptr)
        return;
    pipe_handle *h = hnd(layer);
    if (!h->armed) {
        const unsigned char one = 1;
        ssize_t             r;
        do {
            r = write(h->fds[1], &one, 1);
        } while (r < 0 && errno == EINTR);
        // A full pipe already wakes the loop.
        h->armed = true;
    }
    M_io_layer_release(layer);
}
