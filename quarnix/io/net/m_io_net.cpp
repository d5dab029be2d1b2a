// TCP transport layer "NET": raw clients to one address, listeners and
// accepted connections over non-blocking sockets.
#include "quarnix/io/net/m_io_net_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/io/m_event.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <stdio.h>

using namespace quarnix::io::net;

// Drives TCP sockets as a layer of an I/O object, with an event loop telling it when they are
// ready. net_init starts a non-blocking connect or registers a socket that exists already; from
// then on events pass through net_process, which moves the state held in net_handle and decides
// what goes further up. net_read and net_write carry the bytes and close the socket on a critical
// error, while net_disconnect ends our sending side and waits under a timer for the peer.
// Listeners share the same handle type and copy their settings to what they accept. The public
// accessors work under the layer's lock.
const net_client_ops *quarnix::io::net::client_ops = nullptr;

namespace {

// State of one raw connection or one listener. Once added to a layer it belongs to that layer, and
// net_destroy frees it together with its two strings.
struct net_handle {
    // Must stay the first member: is_client() reads the start of whatever handle the layer holds
    // as a net_common to tell this struct from a client's handle.
    net_common          common;        // is_client false
    char               *host;
    // Local address of an accepted connection, filled in by net_accept; it stays null for outgoing
    // connections and listeners.
    char               *server_ipaddr;
    uint16_t            port;
    M_io_net_type_t     type;
    uint32_t            state;
    // Set when a read or write failed for good and the socket was closed. A plain DISCONNECTED
    // event leaves it false, so net_read can still fetch bytes that arrived before the end.
    bool                hard_down;
    M_io_net_settings_t settings;
    M_event_timer_t    *timer;
    bool                reported_down;  // a DISCONNECTED or ERROR went up already
    // The descriptor as registered with the event loop, or -1 while unregistered. It can be -1
    // with an open sock, as after net_unregister, and net_init then registers the socket again.
    int                 evhandle;
    int                 sock;
    // The client's port on either side: our own local port for an outgoing connection, the peer's
    // port for an accepted one.
    uint16_t            eport;
    // The errno value behind last_error, from which net_errormsg makes its text; 0 when the peer
    // simply ended the stream.
    int                 last_sys_error;
    M_io_error_t        last_error;
    bool                read_armed;     // the user is owed a READ when data arrives
    int                 reserve_fd;     // listener: kept free for shedding when out of descriptors
    bool                short_of_fds;   // listener: out of descriptors since the last accept
    size_t              drained;        // bytes read and dropped while closing
    // Kept open for writing once the peer has ended its stream (it may still
    // read): its end is reported up as a disconnect, but the socket stays
    // until the user closes or destroys the connection.
    bool                half_open_ok;
    bool                peer_ended;     // the peer's end of stream was read
    bool                end_to_report;  // ... and its DISCONNECTED has yet to go up
};

// A listener out of descriptors that could not empty its queue looks again
// after this long.
constexpr uint64_t accept_retry_ms = 1000;
// At most this many waiting connections are shed in one go.
constexpr int shed_max = 1024;
// While closing, at most this many of the peer's bytes are read and
// dropped to see its close; a peer that sends more is no longer read and
// the close ends at the disconnect time-out.
constexpr size_t drain_max = 65536;

// Valid only for handles of this file's own type. On a layer that may hold a client's handle,
// check is_client() first.
net_handle *hnd(M_io_layer_t *layer)
{
    return reinterpret_cast<net_handle *>(M_io_layer_get_handle(layer));
}

// The zeroed allocation leaves is_client false, the strings and timer null and the flags clear.
// The descriptors need -1 explicitly, because 0 is a valid descriptor and do_close would close it.
net_handle *handle_new()
{
    auto *h     = static_cast<net_handle *>(M_malloc_zero(sizeof(net_handle)));
    h->evhandle   = -1;
    h->sock       = -1;
    h->reserve_fd = -1;
    M_io_net_settings_set_default(&h->settings);
    return h;
}

// Stores both forms of an error and returns the mapped one, so callers can record and return in a
// single statement.
M_io_error_t record_error(net_handle *h, int err)
{
    h->last_sys_error = err;
    h->last_error     = M_io_posix_err_to_ioerr(err);
    return h->last_error;
}

uint64_t connect_timeout(const net_handle *h)
{
    return h->settings.connect_timeout_ms == 0 ? default_connect_timeout_ms : h->settings.connect_timeout_ms;
}

// Starts a single shot. Stopping first makes a timer that is already running count the whole
// interval anew, and the interval is capped at the longest one the event timer takes. Without a
// timer nothing happens.
void timer_arm(net_handle *h, uint64_t ms)
{
    if (h->timer == nullptr)
        return;
    M_event_timer_stop(h->timer);
    M_event_timer_set_firecount(h->timer, 1);
    M_event_timer_start(h->timer, M_MIN(ms, M_EVENT_TIMER_MAX_MS));
}

// Makes the event loop watch the socket for `wait` as well as what it watches already. Without an
// event loop or a socket it does nothing; net_init sets up the watch when the object joins a loop.
void add_handle(M_io_layer_t *layer, net_handle *h, uint32_t wait)
{
    M_io_t    *io = M_io_layer_get_io(layer);
    M_event_t *e  = M_io_get_event(io);
    if (e == nullptr || h->sock < 0)
        return;
    // The first call registers the descriptor with its capabilities, later calls only add a wait
    // type. evhandle is set only if registering worked, so a failed attempt is made again by the
    // next call.
    if (h->evhandle < 0) {
        if (M_event_handle_modify(e, M_EVENT_MODTYPE_ADD_HANDLE, io, h->sock, h->sock, wait,
                                  M_EVENT_CAPS_READ | M_EVENT_CAPS_WRITE))
            h->evhandle = h->sock;
        return;
    }
    M_event_handle_modify(e, M_EVENT_MODTYPE_ADD_WAITTYPE, io, h->evhandle, h->sock, wait, 0);
}

void del_wait(M_io_layer_t *layer, net_handle *h, uint32_t wait)
{
    M_io_t *io = M_io_layer_get_io(layer);
    if (h->evhandle >= 0 && M_io_get_event(io) != nullptr)
        M_event_handle_modify(M_io_get_event(io), M_EVENT_MODTYPE_DEL_WAITTYPE, io, h->evhandle, h->sock, wait, 0);
}

// Takes the descriptor out of the event loop but leaves the socket open. Calling it twice does no
// harm, since evhandle is -1 after the first call.
void remove_handle(M_io_layer_t *layer, net_handle *h)
{
    M_io_t *io = M_io_layer_get_io(layer);
    if (h->evhandle >= 0 && M_io_get_event(io) != nullptr)
        M_event_handle_modify(M_io_get_event(io), M_EVENT_MODTYPE_DEL_HANDLE, io, h->evhandle, h->sock, 0, 0);
    h->evhandle = -1;
}

void close_socket(M_io_layer_t *layer, net_handle *h)
{
    // Unregister before closing: once closed, the descriptor number can be given to another file,
    // and the loop would then be holding an entry for the wrong one.
    remove_handle(layer, h);
    if (h->sock >= 0)
        close(h->sock);
    h->sock = -1;
}

// Closing a connection: an open one counts as disconnected from now on.
void do_close(M_io_layer_t *layer, net_handle *h)
{
    // An ERROR state is kept, so that a failed connection still reads as failed after it was
    // closed, and INIT and LISTENING are left as they are.
    if (h->state == NET_STATE_CONNECTING || h->state == NET_STATE_CONNECTED || h->state == NET_STATE_DISCONNECTING)
        h->state = NET_STATE_DISCONNECTED;
    close_socket(layer, h);
    if (h->reserve_fd >= 0)
        close(h->reserve_fd);
    h->reserve_fd = -1;
    // The timer has to go along with the socket, because timer_cb reaches the handle through the
    // layer and net_destroy frees the handle right after this.
    if (h->timer != nullptr) {
        M_event_timer_remove(h->timer);
        h->timer = nullptr;
    }
}

// The port the kernel gave the socket, in host byte order, or 0 when it cannot be asked. This is
// how port 0 on a listener and the source port of a connect become known.
uint16_t local_port(int sock)
{
    struct sockaddr_storage ss;
    socklen_t               len = sizeof(ss);
    M_mem_set(&ss, 0, sizeof(ss));
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
}

// A failure is printed only when a label is given. It never stops the connection, which works
// without the option.
void set_opt(int sock, int level, int name, int value, const char *label)
{
    if (setsockopt(sock, level, name, &value, sizeof(value)) != 0 && label != nullptr) {
        char msg[256];
        M_io_posix_errormsg(errno, msg, sizeof(msg));
        printf("setsockopt(%s) failed: %s\n", label, msg);
    }
}

// Options every connected socket carries, whichever way it got connected.
void apply_sockopts(const net_handle *h)
{
    // Runs when a connection comes up, either from net_init or on the CONNECTED event in
    // net_process. The setters further down only store their values; this is the step that carries
    // them to the socket.
    if (h->sock < 0)
        return;
    // The setting and the option are opposites: nagle_enable 0 gives TCP_NODELAY 1, so small
    // writes go out without waiting for earlier ones to be acknowledged.
    set_opt(h->sock, IPPROTO_TCP, TCP_NODELAY, h->settings.nagle_enable ? 0 : 1, nullptr);
    // With lingering off, close() returns at once and the kernel goes on sending what is still
    // queued.
    struct linger lg = { 0, 0 };
    setsockopt(h->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    if (!h->settings.ka_enable)
        return;
    set_opt(h->sock, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    set_opt(h->sock, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(h->settings.ka_retry_cnt), "TCP_KEEPCNT");
    set_opt(h->sock, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(h->settings.ka_retry_time_s), "TCP_KEEPINTVL");
    set_opt(h->sock, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(h->settings.ka_idle_time_s), "TCP_KEEPALIVE");
}

/* ---- timer -------------------------------------------------------------------- */

void timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto   *layer = static_cast<M_io_layer_t *>(arg);
    M_io_t *io    = M_io_layer_get_io(layer);
    // The timer runs outside the layer's callbacks, so the object is locked before the state is
    // read. The state then tells which of three waits ran out: connecting, closing or a listener's
    // pause. In any other state the wait ended in the meantime and only the stop below remains to
    // be done.
    M_io_lock(io);
    net_handle *h = hnd(layer);
    if (h->state == NET_STATE_CONNECTING) {
        // The state becomes ERROR before the event is queued, so that when it reaches net_process
        // it takes the branch for dead connections, where report_down lets the first such event
        // through.
        h->state = NET_STATE_ERROR;
        record_error(h, ETIMEDOUT);
        close_socket(layer, h);
        M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_ERROR, h->last_error);
    } else if (h->state == NET_STATE_DISCONNECTING) {
        // The peer never finished the close: give up waiting for it.
        close_socket(layer, h);
        // The state stays DISCONNECTING here. net_process turns it into DISCONNECTED when this
        // event reaches it, just as if the peer had closed.
        M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
    } else if (h->state == NET_STATE_LISTENING) {
        // Out of descriptors earlier: watch the queue again and try it.
        add_handle(layer, h, M_EVENT_WAIT_READ);
        // Connections may have been waiting during the whole pause, so an ACCEPT is raised at once
        // instead of relying on a new arrival to wake the listener.
        M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_ACCEPT, M_IO_ERROR_SUCCESS);
    }
    if (h->timer != nullptr)
        M_event_timer_stop(h->timer);
    M_io_unlock(io);
}

/* ---- callbacks ----------------------------------------------------------------- */

bool net_init(M_io_layer_t *layer)
{
    // Runs when the object gets an event loop, which can happen in several states: INIT starts a
    // connect, CONNECTED covers accepted sockets and connections that were registered before, and
    // CONNECTING or DISCONNECTING resume their watch and time-out. False is returned only for an
    // address that cannot be parsed; later failures return true and arrive as an ERROR event.
    net_handle *h  = hnd(layer);
    M_io_t     *io = M_io_layer_get_io(layer);
    M_event_t  *e  = M_io_get_event(io);

    // A listener gets no timer here; out_of_descriptors creates one when it first needs a pause.
    if (M_io_get_type(io) == M_IO_TYPE_LISTENER) {
        if (h->state == NET_STATE_LISTENING && h->sock >= 0 &&
            M_event_handle_modify(e, M_EVENT_MODTYPE_ADD_HANDLE, io, h->sock, h->sock, M_EVENT_WAIT_READ,
                                  M_EVENT_CAPS_READ))
            h->evhandle = h->sock;
        return true;
    }

    if (h->timer == nullptr)
        h->timer = M_event_timer_add(e, timer_cb, layer);

    if (h->state == NET_STATE_INIT) {
        struct sockaddr_storage ss;
        unsigned                sslen  = 0;
        int                     family = 0;
        // The host must be a literal address, since no name is looked up on this path.
        if (!make_sockaddr(h->host, h->port, &ss, &sslen, &family)) {
            h->last_sys_error = EADDRNOTAVAIL;
            h->last_error     = M_IO_ERROR_INVALID;
            return false;
        }
        h->reported_down = false;
        h->hard_down     = false;
        h->sock          = socket(family, SOCK_STREAM, 0);
        if (h->sock < 0) {
            record_error(h, errno);
            h->state = NET_STATE_ERROR;
            M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_ERROR, h->last_error);
            return true;
        }
        M_io_posix_fd_set_closeonexec(h->sock, true);
        h->state = NET_STATE_CONNECTING;
        // Has to come before connect(), which would otherwise block the event loop until the peer
        // answers or the attempt fails.
        M_io_setnonblock(h->sock);
        int r = connect(h->sock, reinterpret_cast<struct sockaddr *>(&ss), sslen);
        // A connect can finish at once, for example to a local peer. The options are then set
        // right here and the connection starts out ready for reading.
        if (r == 0) {
            h->eport = local_port(h->sock);
            h->state = NET_STATE_CONNECTED;
            apply_sockopts(h);
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
            h->read_armed = true;
            add_handle(layer, h, M_EVENT_WAIT_READ);
            return true;
        }
        int          err   = errno;
        M_io_error_t ioerr = M_io_posix_err_to_ioerr(err);
        // The normal case: the connect is under way and the block for CONNECTING below takes over.
        // The kernel has already picked the source port, so it can be read now.
        if (ioerr == M_IO_ERROR_WOULDBLOCK) {
            h->eport = local_port(h->sock);
        } else {
            record_error(h, err);
            close(h->sock);
            h->sock  = -1;
            h->state = NET_STATE_ERROR;
            M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_ERROR, h->last_error);
            return true;
        }
    } else if (h->state == NET_STATE_CONNECTED) {
        // The layers above have not seen this socket come up on this event loop, so CONNECTED is
        // raised for it. read_armed lets the first READ through, even when the data was there
        // before.
        M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
        h->read_armed = true;
        add_handle(layer, h, M_EVENT_WAIT_READ);
    }

    // A finished connect shows as the socket becoming writable, hence the write watch. The timer
    // bounds the wait; on expiry timer_cb turns it into ETIMEDOUT.
    if (h->state == NET_STATE_CONNECTING) {
        add_handle(layer, h, M_EVENT_WAIT_WRITE);
        timer_arm(h, connect_timeout(h));
    } else if (h->state == NET_STATE_DISCONNECTING) {
        add_handle(layer, h, M_EVENT_WAIT_READ);
        timer_arm(h, h->settings.disconnect_timeout_ms);
    }
    return true;
}

// Reads and discards what the peer still sends while we close, up to
// drain_max bytes in all: a peer that keeps sending is read no more (its
// bytes wait with it) and the close ends at the time-out.
bool drain(M_io_layer_t *layer, net_handle *h, M_event_type_t *type)
{
    // True means the peer has not ended yet and the close goes on waiting. False means it is over,
    // with *type set to DISCONNECTED for an orderly end or to ERROR for a failed read.
    unsigned char buf[1024];
    for (;;) {
        // With the limit reached the read watch is dropped, otherwise the unread bytes would wake
        // the loop again and again. The disconnect timer then ends the close.
        if (h->drained >= drain_max) {
            del_wait(layer, h, M_EVENT_WAIT_READ);
            return true;
        }
        // Never asks for more than the rest of the allowance. With 65000 bytes already dropped,
        // 65536 - 65000 = 536 are requested, so the total lands exactly on drain_max.
        ssize_t r = recv(h->sock, buf, M_MIN(sizeof(buf), drain_max - h->drained), 0);
        if (r == 0) {
            *type = M_EVENT_TYPE_DISCONNECTED;
            return false;
        }
        if (r < 0) {
            int err = errno;
            if (M_io_posix_err_to_ioerr(err) == M_IO_ERROR_WOULDBLOCK || err == EINTR)
                return true;
            record_error(h, err);
            *type = M_EVENT_TYPE_ERROR;
            return false;
        }
        h->drained += static_cast<size_t>(r);
        // A short read means the socket is empty for now. The second test matters for the last
        // read: 536 bytes are fewer than 1024 but reach the limit, so the loop goes round once
        // more to drop the read watch.
        if (static_cast<size_t>(r) < sizeof(buf) && h->drained < drain_max)
            return true;
    }
}

// Lets the first DISCONNECTED or ERROR go up and swallows later ones: false passes the event on,
// true ends it here. Several sources can tell of the same end, such as the loop, the timer and a
// failed transfer, and the user must hear of it once. net_reset clears the flag for the next
// connection.
bool report_down(M_io_layer_t *layer, net_handle *h, M_event_type_t type)
{
    if (h->reported_down)
        return true;
    h->reported_down = true;
    del_wait(layer, h, M_EVENT_WAIT_READ | M_EVENT_WAIT_WRITE);
    if (h->timer != nullptr)
        M_event_timer_stop(h->timer);
    (void)type;
    return false;
}

// A connection kept open after the peer's end of stream: whether the socket
// is still there to write to (no reset, not shut down both ways).
bool still_writable(const net_handle *h)
{
    // Asks with a zero time-out, so it never waits. A full send buffer gives no POLLOUT but still
    // counts as writable, because only the hang-up and error flags are looked at.
    struct pollfd p = {};
    p.fd            = h->sock;
    p.events        = POLLOUT;
    return h->sock >= 0 && poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// Turns an event from the loop, the timer or this layer into what the layers above see. True
// swallows it, false passes it up with whatever *type holds by then. The blocks run in a fixed
// order: the half-open case may rewrite the type, then each state filters it, and the switch at
// the end does the work common to what is left.
bool net_process(M_io_layer_t *layer, M_event_type_t *type)
{
    net_handle *h  = hnd(layer);
    M_io_t     *io = M_io_layer_get_io(layer);

    // Kept open after the peer's end of stream: the end goes up once, as the
    // read that met it left it; the loop's other word of it (the peer's
    // shutdown shows with every wake-up) is a READ before that read, so the
    // bytes before the end are read first, and a WRITE after it.
    if (h->half_open_ok && h->state == NET_STATE_CONNECTED && *type == M_EVENT_TYPE_DISCONNECTED) {
        // net_read sets this flag when it meets the end of the stream. The state remains CONNECTED
        // when the DISCONNECTED goes up, so writing still works afterwards.
        if (h->end_to_report) {
            h->end_to_report = false;
            return false;
        }
        // If the socket is gone both ways the type stays DISCONNECTED, and the switch below ends
        // the connection like any other.
        if (still_writable(h))
            *type = h->peer_ended ? M_EVENT_TYPE_WRITE : M_EVENT_TYPE_READ;
    }

    // Nothing more is expected of a dead connection, so its watches are dropped and other events
    // are swallowed. Only the first report of the end passes.
    if (h->state == NET_STATE_DISCONNECTED || h->state == NET_STATE_ERROR) {
        del_wait(layer, h, M_EVENT_WAIT_READ | M_EVENT_WAIT_WRITE);
        if (*type == M_EVENT_TYPE_DISCONNECTED || *type == M_EVENT_TYPE_ERROR)
            return report_down(layer, h, *type);
        return true;
    }

    if (h->state == NET_STATE_LISTENING) {
        // Both the loop's READ and the ACCEPT raised by timer_cb mean that connections may be
        // waiting, so the user sees a single kind of event.
        if (*type == M_EVENT_TYPE_READ || *type == M_EVENT_TYPE_ACCEPT) {
            *type = M_EVENT_TYPE_ACCEPT;
            return false;
        }
        return true;
    }

    if (h->state == NET_STATE_DISCONNECTING) {
        if (*type == M_EVENT_TYPE_WRITE)
            return true;
        // We are closing anyway, so a failure at this point is reported as the end of the
        // connection and not as an error.
        if (*type == M_EVENT_TYPE_ERROR)
            *type = M_EVENT_TYPE_DISCONNECTED;
        // When drain() returns false it has rewritten *type, and the switch below then records the
        // end and reports it.
        if (*type == M_EVENT_TYPE_READ && drain(layer, h, type))
            return true;
    }

    if (h->state == NET_STATE_CONNECTING) {
        if (*type != M_EVENT_TYPE_READ && *type != M_EVENT_TYPE_DISCONNECTED && *type != M_EVENT_TYPE_ERROR &&
            *type != M_EVENT_TYPE_WRITE)
            return true;
        // Being woken does not say whether the connect worked: a failed one also makes the socket
        // ready. SO_ERROR holds the outcome, with 0 for success.
        int       soerr = 0;
        socklen_t len   = sizeof(soerr);
        if (getsockopt(h->sock, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
            soerr = errno;
        if (soerr == 0 && (*type == M_EVENT_TYPE_READ || *type == M_EVENT_TYPE_WRITE)) {
            h->last_sys_error = 0;
            h->last_error     = M_IO_ERROR_SUCCESS;
            del_wait(layer, h, M_EVENT_WAIT_WRITE);
            add_handle(layer, h, M_EVENT_WAIT_READ);
            h->read_armed = true;
            // One call can pass up one event only. CONNECTED must come first, so data that arrived
            // along with it is announced by a READ queued behind.
            if (*type == M_EVENT_TYPE_READ)
                M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
            *type    = M_EVENT_TYPE_CONNECTED;
            h->state = NET_STATE_CONNECTED;
            if (h->timer != nullptr)
                M_event_timer_stop(h->timer);
        } else {
            // The loop can report a hang-up while SO_ERROR is 0. ECONNABORTED is recorded then, so
            // that the failure always carries an error.
            record_error(h, soerr != 0 ? soerr : ECONNABORTED);
            *type    = M_EVENT_TYPE_ERROR;
            h->state = NET_STATE_ERROR;
            close_socket(layer, h);
            // The error is also set on the object itself before the ERROR goes up.
            M_io_set_error(io, h->last_error);
            return report_down(layer, h, *type);
        }
    }

    // A connect that has just succeeded arrives here as CONNECTED and gets its socket options in
    // the first case.
    switch (*type) {
        case M_EVENT_TYPE_CONNECTED:
            apply_sockopts(h);
            break;
        case M_EVENT_TYPE_READ:
            if (h->state == NET_STATE_CONNECTED) {
                // One READ until the user has read again.
                if (!h->read_armed)
                    return true;
                // Having passed one READ up, the layer stays quiet until net_read sets read_armed
                // again; a user slow to read is not woken over and over for the same bytes.
                h->read_armed = false;
                del_wait(layer, h, M_EVENT_WAIT_READ);
            }
            break;
        case M_EVENT_TYPE_WRITE:
            if (h->state == NET_STATE_CONNECTED)
                del_wait(layer, h, M_EVENT_WAIT_WRITE);
            break;
        // The socket is left open here, so bytes received before the end can still be read. It is
        // closed on a critical read error, a reset or a destroy.
        case M_EVENT_TYPE_DISCONNECTED:
            h->state = NET_STATE_DISCONNECTED;
            return report_down(layer, h, *type);
        case M_EVENT_TYPE_ERROR:
            // The loop may tell of an error without saying which. ECONNRESET stands in for it,
            // unless an earlier error is already recorded.
            if (h->state == NET_STATE_CONNECTED && h->last_error == M_IO_ERROR_SUCCESS)
                record_error(h, ECONNRESET);
            h->state = NET_STATE_ERROR;
            M_io_set_error(io, h->last_error != M_IO_ERROR_SUCCESS ? h->last_error : M_IO_ERROR_ERROR);
            return report_down(layer, h, *type);
        default:
            break;
    }
    return false;
}

// After a failed transfer the socket is done for.
void after_failure(M_io_layer_t *layer, net_handle *h, M_io_error_t err)
{
    // Errors that are not critical, such as a transfer that would block, leave the connection as
    // it was.
    if (!M_io_error_is_critical(err))
        return;
    close_socket(layer, h);
    // The state is set here but nothing is reported: reported_down is untouched, so the
    // DISCONNECTED or ERROR event that follows can still go up once through net_process.
    h->state     = err == M_IO_ERROR_DISCONNECT ? NET_STATE_DISCONNECTED : NET_STATE_ERROR;
    h->hard_down = true;
    if (h->timer != nullptr)
        M_event_timer_stop(h->timer);
}

// Reads once from the socket and updates the state by the outcome. Success and would-block both
// re-arm the READ event; the peer's end and real failures go through after_failure, unless the
// connection may stay half open.
M_io_error_t net_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    net_handle *h = hnd(layer);
    if (buf == nullptr || read_len == nullptr || *read_len == 0)
        return M_IO_ERROR_INVALID;
    // A connection that is merely DISCONNECTED may still have bytes to read. Only one whose socket
    // was closed after a failure is refused here.
    if (h->hard_down && h->state != NET_STATE_CONNECTED && h->state != NET_STATE_DISCONNECTING)
        return M_IO_ERROR_NOTCONNECTED;
    // The end was met by an earlier read. Later reads repeat that answer without touching the
    // socket.
    if (h->peer_ended && h->state == NET_STATE_CONNECTED)
        return M_IO_ERROR_DISCONNECT;
    int          se  = 0;
    M_io_error_t err = M_io_posix_read(M_io_layer_get_io(layer), h->sock, buf, read_len, &se);
    // Must come before after_failure, which would close the socket and make writing impossible.
    // The state stays CONNECTED, and the read watch goes because an ended stream counts as
    // readable forever.
    if (err == M_IO_ERROR_DISCONNECT && h->half_open_ok && h->state == NET_STATE_CONNECTED) {
        // The peer sends no more; what we write still goes (until the user
        // closes, or the peer turns out to be gone altogether).
        h->last_sys_error = 0;
        h->last_error     = M_IO_ERROR_DISCONNECT;
        h->peer_ended     = true;
        h->end_to_report  = true;
        h->read_armed     = false;
        del_wait(layer, h, M_EVENT_WAIT_READ);
        return err;
    }
    if (err == M_IO_ERROR_DISCONNECT) {
        h->last_sys_error = 0;
        h->last_error     = M_IO_ERROR_DISCONNECT;
    } else if (err != M_IO_ERROR_SUCCESS && err != M_IO_ERROR_WOULDBLOCK && se != 0) {
        // A read that would block is no failure: the last real one stays.
        h->last_sys_error = se;
        h->last_error     = err;
    }
    if (err == M_IO_ERROR_SUCCESS || err == M_IO_ERROR_WOULDBLOCK)
        h->read_armed = true;
    after_failure(layer, h, err);
    return err;
}

// Needs the CONNECTED state, which a half-open connection keeps after the peer's end. A write
// begun after net_disconnect is refused, since our sending side is shut down by then.
M_io_error_t net_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *)
{
    net_handle *h = hnd(layer);
    if (buf == nullptr || write_len == nullptr || *write_len == 0)
        return M_IO_ERROR_INVALID;
    if (h->state != NET_STATE_CONNECTED)
        return M_IO_ERROR_NOTCONNECTED;
    int          se  = 0;
    M_io_error_t err = M_io_posix_write(M_io_layer_get_io(layer), h->sock, buf, write_len, &se);
    if (err != M_IO_ERROR_SUCCESS && err != M_IO_ERROR_WOULDBLOCK && se != 0) {
        h->last_sys_error = se;
        h->last_error     = err;
    }
    after_failure(layer, h, err);
    return err;
}

// Detaches from the event loop without touching the socket or the state, so that net_init can pick
// the connection up again where it stands.
void net_unregister(M_io_layer_t *layer)
{
    net_handle *h = hnd(layer);
    remove_handle(layer, h);
    if (h->timer != nullptr) {
        M_event_timer_remove(h->timer);
        h->timer = nullptr;
    }
}

// Starts or continues an orderly close. True means there is nothing to wait for, false that the
// peer's end is awaited and will arrive as an event or by time-out. Listeners and connections that
// are not up have nothing to say goodbye to and return true at once.
bool net_disconnect(M_io_layer_t *layer)
{
    net_handle *h = hnd(layer);
    if (h->state == NET_STATE_DISCONNECTING)
        return false;
    if (h->state != NET_STATE_CONNECTED || M_io_get_type(M_io_layer_get_io(layer)) == M_IO_TYPE_LISTENER)
        return true;
    if (h->peer_ended) {
        // Both sides are done: what we wrote goes out ahead of our end.
        shutdown(h->sock, SHUT_WR);
        do_close(layer, h);
        return true;
    }
    h->state   = NET_STATE_DISCONNECTING;
    // The drain allowance starts anew for each close.
    h->drained = 0;
    // Shutting down only the sending side tells the peer we are done after what was already
    // written, while its own end can still be read. Closing outright with unread data could make
    // the kernel send a reset and lose bytes on their way to the peer.
    if (shutdown(h->sock, SHUT_WR) != 0)
        return true;
    add_handle(layer, h, M_EVENT_WAIT_READ);
    timer_arm(h, h->settings.disconnect_timeout_ms);
    return false;
}

// Brings the handle back to where net_init would connect afresh. Host, port, settings and
// half_open_ok are kept, so the new connection behaves like the old one.
bool net_reset(M_io_layer_t *layer)
{
    net_handle *h = hnd(layer);
    do_close(layer, h);
    // Set after do_close, which may itself change the state to DISCONNECTED.
    h->state          = NET_STATE_INIT;
    h->hard_down      = false;
    h->reported_down  = false;
    h->last_sys_error = 0;
    h->last_error     = M_IO_ERROR_SUCCESS;
    h->read_armed     = false;
    h->peer_ended     = false;
    h->end_to_report  = false;
    return true;
}

void net_destroy(M_io_layer_t *layer)
{
    net_handle *h = hnd(layer);
    do_close(layer, h);
    M_free(h->host);
    M_free(h->server_ipaddr);
    M_free(h);
}

M_io_state_t net_state(M_io_layer_t *layer) { return io_state_of(hnd(layer)->state); }

// An orderly end has no errno behind it, so it gets a text of its own; otherwise the text comes
// from last_sys_error.
bool net_errormsg(M_io_layer_t *layer, char *error, size_t err_len)
{
    net_handle *h = hnd(layer);
    if (h->state == NET_STATE_DISCONNECTED) {
        M_snprintf(error, err_len, "%s", "Gracefully Closed Connection");
        return true;
    }
    return M_io_posix_errormsg(h->last_sys_error, error, err_len);
}

// Address text and port of a socket address; IPv4-mapped IPv6 addresses
// become plain dotted text.
bool addr_text(const struct sockaddr_storage *ss, char *buf, size_t len, uint16_t *port, M_io_net_type_t *type)
{
    // Fails for any other address family and then leaves *port and *type untouched.
    if (ss->ss_family == AF_INET6) {
        auto *s6 = reinterpret_cast<const struct sockaddr_in6 *>(ss);
        if (inet_ntop(AF_INET6, &s6->sin6_addr, buf, static_cast<socklen_t>(len)) == nullptr)
            return false;
        *port = ntohs(s6->sin6_port);
        *type = M_IO_NET_IPV6;
    } else if (ss->ss_family == AF_INET) {
        auto *s4 = reinterpret_cast<const struct sockaddr_in *>(ss);
        if (inet_ntop(AF_INET, &s4->sin_addr, buf, static_cast<socklen_t>(len)) == nullptr)
            return false;
        *port = ntohs(s4->sin_port);
        *type = M_IO_NET_IPV4;
    } else {
        return false;
    }
    // "::ffff:" is 7 characters long. A mapped text of 16 characters leaves 9, moved to the front
    // with their terminator as 10 bytes; memmove is needed because the two ranges overlap.
    if (M_str_caseeq_max(buf, "::ffff:", 7) && M_str_len(buf) > 7 && M_str_len(buf) > 7) {
        memmove(buf, buf + 7, M_str_len(buf + 7) + 1);
        *type = M_IO_NET_IPV4;
    }
    return true;
}

// Declared ahead because net_accept gives new connections the same callback set that net_accept
// itself belongs to.
M_io_callbacks_t *net_callbacks();

// Any file that can be opened without side effects would do: only the descriptor slot it occupies
// matters. Returns -1 when no slot is free.
int reserve_open()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Takes every waiting connection with the reserve descriptor and closes it
// at once, so that the queue empties and each new arrival wakes the
// listener again. True when the queue was emptied.
bool shed_waiting(net_handle *h)
{
    // The reserve may be missing, because an earlier attempt to open it again failed. Without it
    // no connection can be taken, hence false.
    if (h->reserve_fd < 0)
        h->reserve_fd = reserve_open();
    if (h->reserve_fd < 0)
        return false;
    // Frees exactly one slot, which each accept4() below uses and each close() gives back. With
    // three connections waiting, three rounds accept and close them and the fourth would block, so
    // the result is true.
    close(h->reserve_fd);
    h->reserve_fd = -1;
    bool emptied  = false;
    for (int i = 0; i < shed_max; i++) {
        int c = accept4(h->sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            close(c);
            continue;
        }
        int err = errno;
        // Interrupted calls and connections that died in the queue say nothing about the rest of
        // it, so the loop goes on. They do count towards shed_max, which keeps the loop finite.
        if (err == EINTR || err == ECONNABORTED)
            continue;
        emptied = M_io_posix_err_to_ioerr(err) == M_IO_ERROR_WOULDBLOCK;
        break;
    }
    // Taken back at once for the next shortage. If it fails, reserve_fd becomes -1 and the next
    // call tries again.
    h->reserve_fd = reserve_open();
    return emptied;
}

// accept() found no descriptor for a waiting connection. The listener sheds
// what waits (a queue left full would never wake it again, and a level
// watch would wake it without end); what it cannot shed it tries again
// after a pause. The shortage is reported once, until a connection is
// accepted again; meanwhile a refused connection reads as nothing to take.
M_io_error_t out_of_descriptors(M_io_layer_t *layer, net_handle *h, int err)
{
    if (!shed_waiting(h)) {
        // Without this the connections left waiting would wake the loop endlessly. timer_cb adds
        // the watch again after the pause.
        del_wait(layer, h, M_EVENT_WAIT_READ);
        M_event_t *e = M_io_get_event(M_io_layer_get_io(layer));
        if (h->timer == nullptr && e != nullptr)
            h->timer = M_event_timer_add(e, timer_cb, layer);
        // A pause already running is left alone; arming it again on each failed accept could push
        // its end back for ever.
        if (h->timer != nullptr && !M_event_timer_get_status(h->timer))
            timer_arm(h, accept_retry_ms);
    }
    if (h->short_of_fds)
        return M_IO_ERROR_WOULDBLOCK;
    h->short_of_fds = true;
    return record_error(h, err);
}

// Takes one waiting connection and gives new_conn a handle for it in state CONNECTED. The
// CONNECTED event is raised later, when net_init runs for the new object.
M_io_error_t net_accept(M_io_t *new_conn, M_io_layer_t *orig_layer)
{
    net_handle             *lh = hnd(orig_layer);
    struct sockaddr_storage peer;
    socklen_t               plen = sizeof(peer);
    M_mem_set(&peer, 0, sizeof(peer));
    // The flags make the socket non-blocking and close-on-exec in the same step, so no child
    // started by another thread in between can inherit it.
    int s = accept4(lh->sock, reinterpret_cast<struct sockaddr *>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE)
            return out_of_descriptors(orig_layer, lh, err);
        return record_error(lh, err);
    }
    // Descriptors are available again, so the next shortage is news and will be reported.
    lh->short_of_fds = false;

    net_handle *h = handle_new();
    h->port       = lh->port;
    h->sock       = s;
    h->state      = NET_STATE_CONNECTED;
    // A copy: later changes to the listener's settings do not reach connections accepted before.
    h->settings   = lh->settings;

    char                    text[INET6_ADDRSTRLEN + 8];
    uint16_t                pport = 0;
    M_io_net_type_t         ptype = M_IO_NET_IPV4;
    struct sockaddr_storage local;
    socklen_t               llen = sizeof(local);
    M_mem_set(&local, 0, sizeof(local));
    // The local address is asked of the new socket, because a listener bound to the wildcard
    // address does not know which address the peer used. If it cannot be had, server_ipaddr stays
    // null and the connection is still good.
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&local), &llen) == 0) {
        uint16_t        lport = 0;
        M_io_net_type_t ltype = M_IO_NET_IPV4;
        if (addr_text(&local, text, sizeof(text), &lport, &ltype))
            h->server_ipaddr = M_strdup(text);
    }
    if (addr_text(&peer, text, sizeof(text), &pport, &ptype)) {
        h->host  = M_strdup(text);
        h->eport = pport;
        h->type  = ptype;
    }

    M_io_callbacks_t *cbs = net_callbacks();
    M_io_layer_add(new_conn, layer_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    return M_IO_ERROR_SUCCESS;
}

// The one table for connections and listeners; the callbacks tell them apart by state or object
// type.
M_io_callbacks_t *net_callbacks()
{
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, net_init);
    M_io_callbacks_reg_accept(cbs, net_accept);
    M_io_callbacks_reg_read(cbs, net_read);
    M_io_callbacks_reg_write(cbs, net_write);
    M_io_callbacks_reg_processevent(cbs, net_process);
    M_io_callbacks_reg_unregister(cbs, net_unregister);
    M_io_callbacks_reg_disconnect(cbs, net_disconnect);
    M_io_callbacks_reg_reset(cbs, net_reset);
    M_io_callbacks_reg_destroy(cbs, net_destroy);
    M_io_callbacks_reg_state(cbs, net_state);
    M_io_callbacks_reg_errormsg(cbs, net_errormsg);
    return cbs;
}

// Opens, binds and listens, and on success leaves the handle LISTENING. On failure the socket is
// closed again and h->sock is untouched, so the caller can try another address with the same
// handle or simply free it.
M_io_error_t do_listen(net_handle *h, const char *bind_ip, M_io_net_type_t type)
{
    const char *addr = bind_ip;
    if (M_str_isempty(addr))
        addr = type == M_IO_NET_IPV4 ? "0.0.0.0" : "::";
    struct sockaddr_storage ss;
    unsigned                sslen  = 0;
    int                     family = 0;
    if (!make_sockaddr(addr, h->port, &ss, &sslen, &family))
        return M_IO_ERROR_INVALID;
    // An explicit type must agree with the family of the address; ANY accepts either.
    if ((type == M_IO_NET_IPV6 && family != AF_INET6) || (type == M_IO_NET_IPV4 && family != AF_INET))
        return M_IO_ERROR_INVALID;
    // A specific address settles the family, so ANY is narrowed to it. Only the IPv6 wildcard,
    // given or implied, stays ANY.
    if (type == M_IO_NET_ANY && !M_str_isempty(bind_ip) && !M_str_eq(bind_ip, "::"))
        type = family == AF_INET6 ? M_IO_NET_IPV6 : M_IO_NET_IPV4;
    h->type = type;

    int s = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0)
        return record_error(h, errno);
    M_io_posix_fd_set_closeonexec(s, true);
    int on = 1;
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (family == AF_INET6) {
        // Type IPV6 gives 1 and takes IPv6 peers only. ANY gives 0, so one socket serves both
        // families, and IPv4 peers show up with mapped addresses that addr_text shortens.
        int v6only = type == M_IO_NET_IPV6 ? 1 : 0;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    }
    if (bind(s, reinterpret_cast<struct sockaddr *>(&ss), sslen) != 0 || listen(s, 512) != 0) {
        M_io_error_t err = record_error(h, errno);
        close(s);
        return err;
    }
    // Port 0 lets the kernel choose. The chosen port is stored so that M_io_net_get_port returns
    // the real one.
    if (h->port == 0)
        h->port = local_port(s);
    h->sock     = s;
    h->state    = NET_STATE_LISTENING;
    M_io_setnonblock(s);
    h->evhandle = -1;
    // Opened while descriptors are still to be had; at the moment of shortage it would be too
    // late.
    if (h->reserve_fd < 0)
        h->reserve_fd = reserve_open();
    return M_IO_ERROR_SUCCESS;
}

// The "NET" handle of an object, or NULL; the layer stays acquired.
M_io_layer_t *acquire(M_io_t *io)
{
    // The caller must release the layer it gets, on every path.
    return M_io_layer_acquire(io, SIZE_MAX, layer_name);
}

bool is_client(M_io_layer_t *layer)
{
    // client_ops is tested too, because the callers go straight on to call through it.
    return reinterpret_cast<net_common *>(M_io_layer_get_handle(layer))->is_client && client_ops != nullptr;
}

// The pointer leads into the handle, so use it only while the layer is held.
M_io_net_settings_t *settings_of(M_io_layer_t *layer)
{
    if (is_client(layer))
        return client_ops->settings(M_io_layer_get_handle(layer));
    return &hnd(layer)->settings;
}

} // namespace

// Fills in a socket address from literal text, trying IPv4 first and then IPv6. Names are not
// resolved. On false *sslen and *family are unchanged, so callers must not go on to use them.
bool quarnix::io::net::make_sockaddr(const char *ip, uint16_t port, struct sockaddr_storage *ss, unsigned *sslen,
                                     int *family)
{
    if (M_str_isempty(ip))
        return false;
    M_mem_set(ss, 0, sizeof(*ss));
    auto *s4 = reinterpret_cast<struct sockaddr_in *>(ss);
    if (inet_pton(AF_INET, ip, &s4->sin_addr) == 1) {
        s4->sin_family = AF_INET;
        s4->sin_port   = htons(port);
        *sslen         = sizeof(struct sockaddr_in);
        *family        = AF_INET;
        return true;
    }
    auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET6, ip, &s6->sin6_addr) == 1) {
        s6->sin6_family = AF_INET6;
        s6->sin6_port   = htons(port);
        *sslen          = sizeof(struct sockaddr_in6);
        *family         = AF_INET6;
        return true;
    }
    return false;
}

// The keepalive times and count are not set. apply_sockopts reads them only when ka_enable is on,
// and M_io_net_set_keepalives sets all of them together.
void M_io_net_settings_set_default(M_io_net_settings_t *settings)
{
    if (settings == nullptr)
        return;
    settings->connect_timeout_ms    = default_connect_timeout_ms;
    settings->disconnect_timeout_ms = default_disconnect_timeout_ms;
    settings->connect_failover_ms   = default_connect_failover_ms;
    settings->ka_enable             = 0;
    settings->nagle_enable          = 0;
}

void M_io_net_init_system(void) {}

// Creates the object without connecting; that happens in net_init once it has an event loop.
// Returns null for port 0, for a host that is not a literal address and for a type that
// contradicts it.
M_io_t *M_io_netraw_client_create(const char *host, uint16_t port, M_io_net_type_t type)
{
    M_io_net_init_system();
    if (port == 0 || M_str_isempty(host))
        return nullptr;
    unsigned char bin[16];
    size_t        len = 0;
    if (!M_io_net_ipaddr_to_bin(bin, sizeof(bin), host, &len))
        return nullptr;
    // The parsed length tells the family: 4 bytes for IPv4, 16 for IPv6. The bytes themselves are
    // not needed, as net_init parses the text again.
    M_io_net_type_t lit = len == 4 ? M_IO_NET_IPV4 : M_IO_NET_IPV6;
    if (type == M_IO_NET_ANY)
        type = lit;
    else if ((type == M_IO_NET_IPV4 || type == M_IO_NET_IPV6) && type != lit)
        return nullptr;

    net_handle *h = handle_new();
    h->host       = M_strdup(host);
    h->port       = port;
    h->type       = type;
    M_mem_set(bin, 0, sizeof(bin));

    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = net_callbacks();
    M_io_layer_add(io, layer_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    return io;
}

// Listens at once, before the object exists, so that errors such as a port in use come back as the
// return value. *io_out is null unless the call succeeds.
M_io_error_t M_io_net_server_create(M_io_t **io_out, uint16_t port, const char *bind_ip, M_io_net_type_t type)
{
    M_io_net_init_system();
    if (io_out == nullptr)
        return M_IO_ERROR_INVALID;
    *io_out       = nullptr;
    net_handle *h = handle_new();
    h->port       = port;
    h->host       = M_str_isempty(bind_ip) ? nullptr : M_strdup(bind_ip);
    M_io_error_t err = do_listen(h, bind_ip, type);
    // A host without IPv6 fails on the "::" socket, so a request for any family falls back to the
    // IPv4 wildcard. M_IO_ERROR_INVALID is left out because it means bad arguments, which another
    // family would not cure.
    if (err != M_IO_ERROR_SUCCESS && err != M_IO_ERROR_INVALID && type == M_IO_NET_ANY &&
        (M_str_isempty(bind_ip) || M_str_eq(bind_ip, "::"))) {
        h->port = port;
        err     = do_listen(h, nullptr, M_IO_NET_IPV4);
    }
    if (err != M_IO_ERROR_SUCCESS) {
        // No layer owns the handle yet, so it is freed by hand. A failed do_listen leaves no
        // socket or reserve descriptor behind.
        M_free(h->host);
        M_free(h);
        return err;
    }
    M_io_t           *io  = M_io_init(M_IO_TYPE_LISTENER);
    M_io_callbacks_t *cbs = net_callbacks();
    M_io_layer_add(io, layer_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    *io_out = io;
    return M_IO_ERROR_SUCCESS;
}

/* ---- accessors ------------------------------------------------------------------ */

namespace {

// f(layer) under the layer's lock; fallback when io has no TCP layer.
template <typename T, typename F> T with_layer(M_io_t *io, T fallback, F f)
{
    M_io_layer_t *layer = acquire(io);
    if (layer == nullptr)
        return fallback;
    // The result is copied out before the lock is released. Strings are returned as pointers into
    // the handle: they stay the handle's property and must not be freed by the caller.
    T r = f(layer);
    M_io_layer_release(layer);
    return r;
}

} // namespace

const char *M_io_net_get_host(M_io_t *io)
{
    return with_layer<const char *>(io, nullptr, [](M_io_layer_t *layer) {
        return is_client(layer) ? client_ops->get_host(M_io_layer_get_handle(layer)) : hnd(layer)->host;
    });
}

// For a raw handle the host already is an address, so this equals M_io_net_get_host; for an
// accepted connection both give the peer's address.
const char *M_io_net_get_ipaddr(M_io_t *io)
{
    return with_layer<const char *>(io, nullptr, [](M_io_layer_t *layer) {
        return is_client(layer) ? client_ops->get_ipaddr(M_io_layer_get_handle(layer)) : hnd(layer)->host;
    });
}

const char *M_io_net_get_server_ipaddr(M_io_t *io)
{
    return with_layer<const char *>(io, nullptr, [](M_io_layer_t *layer) {
        return is_client(layer) ? nullptr : hnd(layer)->server_ipaddr;
    });
}

// An accepted connection gives the listener's port, because the peer's own port is the ephemeral
// one.
uint16_t M_io_net_get_port(M_io_t *io)
{
    return with_layer<uint16_t>(io, 0, [](M_io_layer_t *layer) {
        return is_client(layer) ? client_ops->get_port(M_io_layer_get_handle(layer)) : hnd(layer)->port;
    });
}

uint16_t M_io_net_get_ephemeral_port(M_io_t *io)
{
    return with_layer<uint16_t>(io, 0, [](M_io_layer_t *layer) {
        return is_client(layer) ? client_ops->get_ephemeral_port(M_io_layer_get_handle(layer)) : hnd(layer)->eport;
    });
}

M_io_net_type_t M_io_net_get_type(M_io_t *io)
{
    return with_layer<M_io_net_type_t>(io, static_cast<M_io_net_type_t>(0), [](M_io_layer_t *layer) {
        return is_client(layer) ? client_ops->get_type(M_io_layer_get_handle(layer)) : hnd(layer)->type;
    });
}

uint64_t M_io_net_get_connect_timeout_ms(M_io_t *io)
{
    return with_layer<uint64_t>(io, 0, [](M_io_layer_t *layer) { return settings_of(layer)->connect_timeout_ms; });
}

namespace {

// Applies the same change to the object's settings and, for a client that has a connected
// candidate, to that candidate's own layer, which holds a separate copy. The outer layer stays
// locked throughout. False means only that io has no such layer.
template <typename Fn>
bool edit_settings(M_io_t *io, Fn fn)
{
    M_io_layer_t *layer = acquire(io);
    if (layer == nullptr)
        return false;
    fn(settings_of(layer));
    if (is_client(layer)) {
        M_io_t *cand = client_ops->connected(M_io_layer_get_handle(layer));
        if (cand != nullptr) {
            M_io_layer_t *cl = acquire(cand);
            if (cl != nullptr) {
                fn(settings_of(cl));
                M_io_layer_release(cl);
            }
        }
    }
    M_io_layer_release(layer);
    return true;
}

} // namespace

bool M_io_net_set_keepalives(M_io_t *io, uint64_t idle_time_s, uint64_t retry_time_s, uint64_t retry_cnt)
{
    return edit_settings(io, [&](M_io_net_settings_t *s) {
        s->ka_enable       = 1;
        s->ka_idle_time_s  = idle_time_s;
        s->ka_retry_time_s = retry_time_s;
        s->ka_retry_cnt    = retry_cnt;
    });
}

bool M_io_net_set_nagle(M_io_t *io, bool nagle_enabled)
{
    return edit_settings(io, [&](M_io_net_settings_t *s) { s->nagle_enable = nagle_enabled ? 1 : 0; });
}

bool M_io_net_set_connect_timeout_ms(M_io_t *io, uint64_t timeout_ms)
{
    M_io_layer_t *layer = acquire(io);
    if (layer == nullptr)
        return false;
    settings_of(layer)->connect_timeout_ms = timeout_ms == 0 ? 10 : timeout_ms;
    M_io_layer_release(layer);
    return true;
}

bool quarnix::io::net::keep_open_after_peer_end(M_io_t *io)
{
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, layer_name);
    if (layer == nullptr)
        return false;
    auto *common = reinterpret_cast<net_common *>(M_io_layer_get_handle(layer));
    // Only raw stream connections qualify: a client's handle has no half_open_ok field, and a
    // listener has no stream to keep open.
    bool  ok     = !common->is_client && M_io_get_type(io) == M_IO_TYPE_STREAM;
    if (ok)
        hnd(layer)->half_open_ok = true;
    M_io_layer_release(layer);
    return ok;
}

bool M_io_net_set_settings(M_io_t *io, const M_io_net_settings_t *settings)
{
    // Replaces all settings at once, unlike the single setters. A connect time-out of 0 is stored
    // as the default, so reading it back shows the value in force.
    if (settings == nullptr)
        return false;
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, layer_name);
    if (layer == nullptr)
        return false;
    M_io_net_settings_t *s = settings_of(layer);
    *s                     = *settings;
    if (s->connect_timeout_ms == 0)
        s->connect_timeout_ms = default_connect_timeout_ms;
    M_io_layer_release(layer);
    return true;
}

/* ---- utilities ------------------------------------------------------------------ */

bool M_io_net_ipaddr_to_bin(unsigned char *ipaddr, size_t ipaddr_size, const char *ipaddr_str, size_t *ipaddr_len)
{
    // Sixteen bytes are demanded even for IPv4, because the family is known only after parsing.
    if (ipaddr == nullptr || M_str_isempty(ipaddr_str) || ipaddr_len == nullptr || ipaddr_size < 16)
        return false;
    if (inet_pton(AF_INET, ipaddr_str, ipaddr) == 1) {
        *ipaddr_len = 4;
        return true;
    }
    if (inet_pton(AF_INET6, ipaddr_str, ipaddr) == 1) {
        *ipaddr_len = 16;
        return true;
    }
    return false;
}

// The sizes cover the longest plain texts with their terminator: 8 groups of 4 digits and 7 colons
// make 39 + 1 = 40, and 4 numbers of 3 digits and 3 dots make 15 + 1 = 16. A smaller buffer is
// refused.
bool M_io_net_bin_to_ipaddr(char *buf, size_t buf_len, const unsigned char *ipaddr, size_t ipaddr_len)
{
    if (buf == nullptr || ipaddr == nullptr)
        return false;
    if (ipaddr_len == 16 && buf_len >= 40)
        return inet_ntop(AF_INET6, ipaddr, buf, static_cast<socklen_t>(buf_len)) != nullptr;
    if (ipaddr_len == 4 && buf_len >= 16)
        return inet_ntop(AF_INET, ipaddr, buf, static_cast<socklen_t>(buf_len)) != nullptr;
    return false;
}

// The result is a fresh copy, to be freed with M_free(), or null when the host has no name. The
// lookup may ask the network, so the call can block.
char *M_io_net_get_fqdn(void)
{
    char name[1026];
    M_mem_set(name, 0, sizeof(name));
    // The buffer is zeroed and its last byte held back, so the name is terminated even if
    // gethostname() cuts it short.
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0')
        return nullptr;
    // The canonical name, when the resolver knows one.
    struct addrinfo hints;
    M_mem_set(&hints, 0, sizeof(hints));
    hints.ai_flags        = AI_CANONNAME;
    hints.ai_family       = AF_UNSPEC;
    struct addrinfo *res  = nullptr;
    char            *fqdn = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res != nullptr && !M_str_isempty(res->ai_canonname))
        fqdn = M_strdup(res->ai_canonname);
    if (res != nullptr)
        freeaddrinfo(res);
    // Without a canonical name the plain host name is returned, so a failed lookup is not an
    // error.
    return fqdn != nullptr ? fqdn : M_strdup(name);
}

// The current flags are read first and kept, since F_SETFL replaces the whole set.
bool M_io_setnonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1)
        return false;
    return fcntl(fd, F_SETFL, fl | O_NONBLOCK) != -1;
}
