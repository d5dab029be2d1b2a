// Portable wait back end over poll(): the watch array is rebuilt from the
// handle table after a change. Only the directions a handle waits for are
// watched, so data the user has not read yet does not wake the loop again.
#include "quarnix/io/m_io_int.hpp"

#include <limits.h>
#include <poll.h>

#include <atomic>
#include <new>

using namespace quarnix::io;

namespace {

struct poll_data_s {
    bool              rebuild;
    int               ready;
    struct pollfd    *fds;
    size_t            len;
    size_t            cap;
    std::atomic<bool> taken; // results of the wait not processed yet
};

poll_data_s *data_of(M_event_t *e)
{
    return static_cast<poll_data_s *>(e->loop.impl_data);
}

void pl_data_free(void *data)
{
    auto *d = static_cast<poll_data_s *>(data);
    if (d == nullptr)
        return;
    M_free(d->fds);
    d->~poll_data_s();
    M_free(d);
}

void pl_data_structure(M_event_t *e)
{
    poll_data_s *d = data_of(e);
    if (d == nullptr) {
        d                 = new (M_malloc_zero(sizeof(poll_data_s))) poll_data_s{};
        d->rebuild        = true;
        e->loop.impl_data = d;
    }
    if (!d->rebuild)
        return;
    d->rebuild = false;
    if (e->loop.handles_cnt > d->cap) {
        M_free(d->fds);
        d->cap = e->loop.handles_cnt * 2;
        d->fds = static_cast<struct pollfd *>(M_malloc_zero(d->cap * sizeof(struct pollfd)));
    }
    d->len = 0;
    for (size_t i = 0; i < e->loop.handles_cap; i++) {
        const M_event_evhandle *h = e->loop.handles[i];
        if (h == nullptr)
            continue;
        short ev = 0;
        if ((h->waittype & M_EVENT_WAIT_READ) != 0)
            ev |= POLLIN;
        if ((h->waittype & M_EVENT_WAIT_WRITE) != 0)
            ev |= POLLOUT;
        struct pollfd &p = d->fds[d->len++];
        // A handle waiting for nothing is left out entirely (poll would
        // still report its hang-up on every pass).
        p.fd      = ev != 0 ? h->handle : -1;
        p.events  = ev;
        p.revents = 0;
    }
}

bool pl_wait(M_event_t *e, uint64_t timeout_ms)
{
    poll_data_s *d = data_of(e);
    if (d == nullptr)
        return false;
    int to   = timeout_ms == M_TIMEOUT_INF ? -1 : static_cast<int>(M_MIN(timeout_ms, static_cast<uint64_t>(INT_MAX)));
    int n    = M_thread_poll(d->fds, static_cast<nfds_t>(d->len), to);
    d->ready = n > 0 ? n : 0;
    if (n > 0)
        d->taken.store(true);
    return n > 0;
}

void pl_process(M_event_t *e)
{
    poll_data_s *d = data_of(e);
    if (d == nullptr)
        return;
    for (size_t i = 0; i < d->len && d->ready > 0; i++) {
        struct pollfd &p = d->fds[i];
        if (p.revents == 0)
            continue;
        d->ready--;
        short r = p.revents;
        p.revents = 0;
        M_event_evhandle *h = handle_get(e, p.fd);
        if (h == nullptr)
            continue;
        bool waitread = (h->waittype & M_EVENT_WAIT_READ) != 0;
        if ((r & (POLLERR | POLLNVAL)) != 0) {
            if (waitread)
                M_event_deliver_io(e, h->io, M_EVENT_TYPE_READ);
            M_event_deliver_io(e, h->io, M_EVENT_TYPE_ERROR);
        } else if ((r & POLLHUP) != 0) {
            if (waitread)
                M_event_deliver_io(e, h->io, M_EVENT_TYPE_READ);
            M_event_deliver_io(e, h->io, M_EVENT_TYPE_DISCONNECTED);
        } else {
            if ((r & (POLLIN | POLLPRI)) != 0 && (h->caps & M_EVENT_CAPS_READ) != 0)
                M_event_deliver_io(e, h->io, M_EVENT_TYPE_READ);
            if ((r & (POLLOUT | POLLWRBAND)) != 0)
                M_event_deliver_io(e, h->io, M_EVENT_TYPE_WRITE);
        }
    }
    d->ready = 0;
    d->taken.store(false);
}

// Asks the watched descriptors again on a copy of the watch array (the
// loop's thread may be in poll() on the array itself).
bool pl_ready(M_event_t *e)
{
    poll_data_s *d = data_of(e);
    if (d == nullptr || d->len == 0)
        return false;
    if (d->taken.load())
        return true;
    auto *fds = static_cast<struct pollfd *>(M_malloc_zero(d->len * sizeof(struct pollfd)));
    for (size_t i = 0; i < d->len; i++) {
        fds[i].fd     = d->fds[i].fd;
        fds[i].events = d->fds[i].events;
    }
    bool r = poll(fds, static_cast<nfds_t>(d->len), 0) > 0;
    M_free(fds);
    return r;
}

void pl_modify(M_event_t *e, M_event_modify_type_t, M_event_evhandle *)
{
    poll_data_s *d = data_of(e);
    if (d != nullptr)
        d->rebuild = true;
    M_event_wake(e);
}

} // namespace

const M_event_impl_cbs quarnix::io::poll_cbs = { pl_data_free, pl_data_structure, pl_wait, pl_process, pl_modify,
                                                  pl_ready };
