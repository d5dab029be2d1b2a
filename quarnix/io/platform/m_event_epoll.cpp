// Scalable wait back end: one persistent edge-triggered epoll set per loop.
// Readability is always watched (wait-type changes for reading need no
// system call). Writability is watched while a write waits (a write that
// would block, a connect in progress) and, for a handle that can become
// writable, until its first writability is reported; an always-armed
// EPOLLOUT woke the loop each time the peer drained the send buffer, for
// nothing. A readable handle without a write waiting is reported writable
// as well, as it was while EPOLLOUT was always watched (layers that hold a
// write back until an answer comes go on with that WRITE). Arming EPOLLOUT
// re-checks the descriptor, so a handle that became writable before is
// still reported. A handle is reported once per change, so transports read
// or write until would-block.
#include "quarnix/io/m_io_int.hpp"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <new>

using namespace quarnix::io;

namespace {

struct epoll_data_s {
    int                epfd;
    struct epoll_event events[256];
    int                nevents;
    std::atomic<bool>  taken; // events taken by the wait, not processed yet
};

epoll_data_s *data_of(M_event_t *e)
{
    return static_cast<epoll_data_s *>(e->loop.impl_data);
}

constexpr uint32_t kBase = EPOLLIN | EPOLLRDHUP | EPOLLET;

void set_events(epoll_data_s *d, M_event_evhandle *h, uint32_t events)
{
    if (events == h->armed)
        return;
    struct epoll_event ev = {};
    ev.events             = events;
    ev.data.fd            = h->handle;
    if (epoll_ctl(d->epfd, EPOLL_CTL_MOD, h->handle, &ev) == 0)
        h->armed = events;
}

void watch(epoll_data_s *d, M_event_evhandle *h)
{
    struct epoll_event ev = {};
    ev.events             = kBase;
    h->out_once           = false;
    h->out_drop           = false;
    if ((h->waittype & M_EVENT_WAIT_WRITE) != 0) {
        ev.events |= EPOLLOUT;
    } else if ((h->caps & M_EVENT_CAPS_WRITE) != 0) {
        ev.events |= EPOLLOUT;
        h->out_once = true;
    }
    ev.data.fd = h->handle;
    if (epoll_ctl(d->epfd, EPOLL_CTL_ADD, h->handle, &ev) == 0)
        h->armed = ev.events;
}

// Changing the set re-checks the descriptor: unread data would be reported
// again. So EPOLLOUT is dropped only while the handle waits for reads (no
// READ delivered and not yet read from).
void drop_out(epoll_data_s *d, M_event_evhandle *h)
{
    if ((h->waittype & M_EVENT_WAIT_READ) == 0) {
        h->out_drop = true;
        return;
    }
    h->out_once = false;
    h->out_drop = false;
    set_events(d, h, kBase);
}

// Follows the handle's write wait; the read side never changes.
void rearm(epoll_data_s *d, M_event_evhandle *h)
{
    if ((h->waittype & M_EVENT_WAIT_WRITE) != 0) {
        h->out_once = false;
        h->out_drop = false;
        set_events(d, h, kBase | EPOLLOUT);
    } else if (!h->out_once || h->out_drop) {
        drop_out(d, h);
    }
}

void ep_data_free(void *data)
{
    auto *d = static_cast<epoll_data_s *>(data);
    if (d == nullptr)
        return;
    if (d->epfd >= 0)
        close(d->epfd);
    d->~epoll_data_s();
    M_free(d);
}

void ep_data_structure(M_event_t *e)
{
    if (data_of(e) != nullptr)
        return;
    auto *d    = new (M_malloc_zero(sizeof(epoll_data_s))) epoll_data_s{};
    d->epfd    = epoll_create1(EPOLL_CLOEXEC);
    e->loop.impl_data = d;
    if (d->epfd < 0)
        return;
    for (size_t i = 0; i < e->loop.handles_cap; i++) {
        if (e->loop.handles[i] != nullptr)
            watch(d, e->loop.handles[i]);
    }
}

bool ep_wait(M_event_t *e, uint64_t timeout_ms)
{
    epoll_data_s *d = data_of(e);
    if (d == nullptr || d->epfd < 0)
        return false;
    int to     = timeout_ms == M_TIMEOUT_INF ? -1 : static_cast<int>(M_MIN(timeout_ms, static_cast<uint64_t>(INT_MAX)));
    int n      = epoll_wait(d->epfd, d->events, 256, to);
    d->nevents = n > 0 ? n : 0;
    if (n > 0)
        d->taken.store(true);
    return n > 0;
}

void ep_process(M_event_t *e)
{
    epoll_data_s *d = data_of(e);
    if (d == nullptr)
        return;
    for (int i = 0; i < d->nevents; i++) {
        M_event_evhandle *h = handle_get(e, d->events[i].data.fd);
        if (h == nullptr)
            continue;
        uint32_t ev       = d->events[i].events;
        bool     waitread = (h->waittype & M_EVENT_WAIT_READ) != 0;
        if ((ev & EPOLLERR) != 0) {
            if (waitread)
                M_event_deliver_io(e, h->io, M_EVENT_TYPE_READ);
            M_event_deliver_io(e, h->io, M_EVENT_TYPE_ERROR);
        } else if ((ev & (EPOLLHUP | EPOLLRDHUP)) != 0) {
            if (waitread || (ev & EPOLLIN) != 0)
                M_event_deliver_io(e, h->io, M_EVENT_TYPE_READ);
            M_event_deliver_io(e, h->io, M_EVENT_TYPE_DISCONNECTED);
        } else {
            const bool armed_out = (h->armed & EPOLLOUT) != 0;
            if ((ev & EPOLLOUT) != 0 ||
                ((ev & EPOLLIN) != 0 && !armed_out && (h->caps & M_EVENT_CAPS_WRITE) != 0))
                M_event_deliver_io(e, h->io, M_EVENT_TYPE_WRITE);
            if ((ev & EPOLLIN) != 0)
                M_event_deliver_io(e, h->io, M_EVENT_TYPE_READ);
            // Reported: no more writability wake-ups unless a write waits
            // (with a READ on its way, once it has been read).
            if ((ev & EPOLLOUT) != 0 && (h->waittype & M_EVENT_WAIT_WRITE) == 0) {
                if ((ev & EPOLLIN) != 0)
                    h->out_drop = true;
                else
                    drop_out(d, h);
            }
        }
    }
    d->nevents = 0;
    d->taken.store(false);
}

// The set's own descriptor is readable while events wait in it.
bool ep_ready(M_event_t *e)
{
    epoll_data_s *d = data_of(e);
    if (d == nullptr || d->epfd < 0)
        return false;
    if (d->taken.load())
        return true;
    struct pollfd p = {};
    p.fd            = d->epfd;
    p.events        = POLLIN;
    return poll(&p, 1, 0) == 1;
}

void ep_modify(M_event_t *e, M_event_modify_type_t modtype, M_event_evhandle *h)
{
    epoll_data_s *d = data_of(e);
    if (d == nullptr || d->epfd < 0)
        return; // picked up when the set is created
    if (modtype == M_EVENT_MODTYPE_ADD_HANDLE)
        watch(d, h);
    else if (modtype == M_EVENT_MODTYPE_ADD_WAITTYPE || modtype == M_EVENT_MODTYPE_DEL_WAITTYPE)
        rearm(d, h);
    else if (modtype == M_EVENT_MODTYPE_DEL_HANDLE)
        epoll_ctl(d->epfd, EPOLL_CTL_DEL, h->handle, nullptr);
}

} // namespace

const M_event_impl_cbs quarnix::io::epoll_cbs = { ep_data_free, ep_data_structure, ep_wait, ep_process, ep_modify,
                                                   ep_ready };
