// Device server: listeners for devices that connect in, one internal handle
// per accepted connection (open for the serial number, heartbeats), lending
// of idle connections to device handles, listing and counting.
//
// A serial number is believed only as far as the connection was
// authenticated: a connection that holds a serial number and is lent to a
// handle is never taken over, and a connection over a TLS listener that
// checks client certificates is never taken over from a plain listener.
#include "devices/lib/qx_dev_int.hpp"

#include <quarnix/tls.h>
#include <zorvane/qx_ipserver.h>
#include <zorvane/qx_life.h>

#include <atomic>
#include <chrono>
#include <cstring>

using namespace zorvane::qx;

// One per bound port, owned by the list of its server. The tls and verified flags are copied into
// each client accepted here, so a client's standing does not depend on the listener staying open.
struct QX_ipserver_listener {
    M_io_t           *io;
    struct QX_ipserver *server;
    bool              tls;
    bool              verified; // TLS with client certificates checked
    uint16_t          port;
};

// One per device type, kept in g_servers. A client enters by_io when it is accepted and by_serial
// only after its open has reported a serial number. Removing it from by_io with destruction is
// what frees it; by_serial merely points at it.
struct QX_ipserver {
    int32_t         dev_type;
    M_hash_strvp_t *by_serial; // serial (any case) -> client owning it
    M_hash_u64vp_t *by_io;     // connection -> client (owning)
    M_list_t       *listeners; // QX_ipserver_listener *
};
typedef struct QX_ipserver QX_ipserver_t;

// Goes through accepted and busy, opened and idle, then lent or in a heartbeat, and finally
// closed. The handle in dev is the server's own, used for the open and the heartbeats; a borrower
// works with a different handle on the same connection.
struct QX_ipclient {
    char            *serial;
    M_io_t          *io;      // held by the server; NULL while lent
    // Its address is the key in by_io, so it must keep its value while the connection is lent and
    // io is NULL.
    M_io_t          *conn;    // the accepted connection, held or lent
    QX_dev_t        *dev;
    int32_t          dev_type;
    int64_t          connected_ts;
    char            *addr;
    int32_t          family;
    uint16_t         port;
    uint16_t         tls;
    // Set by abort_client. It makes close_client write an "(ABORT)" line and report a failure
    // instead of a normal disconnect.
    int32_t          abort;
    // 1 from acceptance until the open ends, and again during a heartbeat. A borrower who asks
    // meanwhile is told that an operation is running.
    int32_t          busy;
    // Wall-clock time of the last return from a borrower; 0 if it was never lent. The heartbeat
    // schedule uses last_activity_ms instead.
    int64_t          last_used;
    int64_t          last_activity_ms; // loop clock
    int64_t          connected_ms;     // loop clock
    char             abort_msg[256];
    uint64_t         heartbeats;
    bool             verified;
    // Set before the client is removed, so that it is reported once and is neither lent nor given
    // a heartbeat any more.
    bool             closed;
    bool             hb_pending; // holds a heartbeat slot
    uint64_t         id;         // never reused: the handle's callbacks carry it
    QX_ipserver_t   *server;
    M_event_timer_t *abort_timer;
    // Signals for borrowers who found the client busy. The list is emptied when it is signalled,
    // so a waiter that loses out again has to register again.
    M_list_t        *triggers; // guarded by the trigger lock
};

// A snapshot of one client. The strings are copies owned by the list, so it stays valid after the
// client has gone.
struct QX_enumerate_ipclient_entry {
    int32_t  type;
    char    *serial;
    char    *addr;
    uint16_t port;
    int32_t  tls;
    int32_t  idle;
    int64_t  connected_ts;
    int64_t  last_used_ts;
    char    *dev_info;
};

struct QX_enumerate_ipclient {
    QX_enumerate_ipclient_entry *e;
    size_t                       len;
};

namespace {

// Used twice: as the idle time after which a client is due for a heartbeat, and as the longest
// interval between two heartbeat rounds. 45000 ms is 45 seconds.
constexpr uint64_t k_hb_base_ms    = 45000;
// 43200000 ms is 12 hours.
constexpr uint64_t k_count_ms      = 43200000;

// Guards g_servers and the tables inside each server. Where locks nest in this code, this one is
// taken first, then the trigger lock, the live lock or a handle's io_lock. Keep that order, or two
// threads can block each other.
M_thread_mutex_t *g_lock      = nullptr; // ipservers_mutex
M_thread_mutex_t *g_trig_lock = nullptr; // ipclient_triggers_mutex
// Clients alive, by id. The open and heartbeat of a client's handle carry
// the id, not the client: a client can go (its peer dropped) while its
// handle still has an operation to end, and the handle's answer then finds
// nobody. Never held while taking another lock.
M_thread_mutex_t *g_live_lock = nullptr;
M_hash_u64vp_t   *g_live      = nullptr;
// Incremented before use, so the first id is 1 and 0 marks a client that was never registered.
uint64_t          g_next_id   = 0; // under g_live_lock
M_hash_u64vp_t   *g_servers   = nullptr;
M_event_timer_t  *g_hb_timer  = nullptr;
M_event_timer_t  *g_retime    = nullptr;
M_event_timer_t  *g_count     = nullptr;
// 0 switches the limit off.
std::atomic<size_t> g_max_conns{1000};
std::atomic<size_t> g_slots{75};
// Counts the clients whose hb_pending is set. Flag and counter must change together, or slots leak
// and heartbeats come to a halt.
std::atomic<size_t> g_hb_running{0};

// A null member means that nobody registered for that event, so each call site tests the pointer
// first.
struct hooks_t {
    QX_ipserver_log_listen_cb       listen;
    QX_ipserver_log_listen_cb       listen_stop;
    QX_ipserver_log_connected_cb    connected;
    QX_ipserver_log_disconnected_cb disconnected;
    QX_ipserver_log_failure_cb      failure;
    QX_ipserver_log_error_cb        error;
    QX_ipserver_log_client_cb       warn;
    QX_ipserver_log_client_cb       info;
    QX_ipserver_log_debug_cb        debug;
    QX_ipserver_ban_event_cb        ban_event;
    QX_ipserver_is_banned_cb        is_banned;
    QX_ipserver_device_opened_cb    opened;
    QX_ipserver_device_heartbeat_cb heartbeat;
};
hooks_t           g_hooks{};
// Created on first use rather than in QX_ipserver_init, so hooks can be registered before the
// server is initialised.
M_thread_mutex_t *hooks_lock()
{
    static M_thread_mutex_t *m = M_thread_mutex_create(0);
    return m;
}
// Returns a copy taken under the lock and lets go of it. Callbacks then run without the hook lock,
// so one of them may log or register hooks itself without blocking.
hooks_t hooks()
{
    M_thread_mutex_lock(hooks_lock());
    hooks_t h = g_hooks;
    M_thread_mutex_unlock(hooks_lock());
    return h;
}

// Counts from an arbitrary start and is not affected by changes of the system time, so its values
// are good only for differences. Times shown to callers come from M_time.
int64_t now_ms()
{
    if (M_event_testclock_active())
        return static_cast<int64_t>(M_event_testclock_now_ms());
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The text is formatted only when a hook is registered, and it is cut at 511 characters.
void log_debug(const char *fmt, ...) M_PRINTF(1, 2);
void log_debug(const char *fmt, ...)
{
    hooks_t h = hooks();
    if (h.debug == nullptr)
        return;
    char    buf[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    h.debug(buf);
}

// The client may be null for messages that concern no single connection, such as the device count.
void log_client(bool warn, QX_ipclient_t *c, const char *fmt, ...) M_PRINTF(3, 4);
void log_client(bool warn, QX_ipclient_t *c, const char *fmt, ...)
{
    hooks_t                   h  = hooks();
    QX_ipserver_log_client_cb cb = warn ? h.warn : h.info;
    if (cb == nullptr)
        return;
    char    buf[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    cb(c, buf);
}

void log_error(M_io_t *io, const char *fmt, ...) M_PRINTF(2, 3);
void log_error(M_io_t *io, const char *fmt, ...)
{
    hooks_t h = hooks();
    if (h.error == nullptr)
        return;
    char    buf[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    h.error(io, buf);
}

// "addr:port", IPv6 in brackets.
void peer_text(char *buf, size_t len, const char *addr, int32_t family, uint16_t port)
{
    bool v6 = family == M_IO_NET_IPV6;
    M_snprintf(buf, len, "%s%s%s:%u", v6 ? "[" : "", M_str_safe(addr), v6 ? "]" : "", static_cast<unsigned>(port));
}

// Looks at the layers actually present on the connection, so it can be asked only while the server
// holds the connection; for a lent one the listing uses the stored flag.
bool has_tls_layer(M_io_t *io)
{
    size_t n = M_io_layer_count(io);
    for (size_t i = 0; i < n; i++)
        if (M_str_eq(M_io_layer_name(io, i), "TLS"))
            return true;
    return false;
}

// The common end of each failure: the log hook first, then ban event 2. A failed accept has no
// connection and therefore raises no ban event. The answer of the ban hook matters only for event
// 1, in accept_one.
void ipserver_log_conn_failure(M_io_t *io, const char *addr, uint16_t port, const char *error, const char *line)
{
    hooks_t h = hooks();
    if (h.failure != nullptr)
        h.failure(io, addr, port, error, line);
    if (h.ban_event != nullptr && io != nullptr)
        h.ban_event(io, 2);
}

void listener_destroy(void *p)
{
    auto *l = static_cast<QX_ipserver_listener *>(p);
    if (l == nullptr)
        return;
    // Null when listening never began. The hook runs before the destroy, so it still receives a
    // live connection object.
    if (l->io != nullptr) {
        hooks_t h = hooks();
        if (h.listen_stop != nullptr) {
            char msg[128];
            M_snprintf(msg, sizeof(msg), "Stopped %s device server on port %u", l->tls ? "TLS" : "IP",
                       static_cast<unsigned>(l->port));
            h.listen_stop(l->io, msg);
        }
        M_io_destroy(l->io);
    }
    M_free(l);
}

// Called before the connection joins the event loop, so the id exists by the time a callback can
// carry it.
void live_add(QX_ipclient_t *c)
{
    M_thread_mutex_lock(g_live_lock);
    c->id = ++g_next_id;
    M_hash_u64vp_insert(g_live, c->id, c);
    M_thread_mutex_unlock(g_live_lock);
}

void live_remove(QX_ipclient_t *c)
{
    if (c->id == 0)
        return;
    M_thread_mutex_lock(g_live_lock);
    // The table does not own its clients, hence no destruction of the value here.
    M_hash_u64vp_remove(g_live, c->id, false);
    M_thread_mutex_unlock(g_live_lock);
}

// The id travels inside the pointer value and must never be dereferenced; client_of_token turns it
// back into a client.
void *client_token(const QX_ipclient_t *c)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(c->id));
}

// The client a handle's answer is for, NULL when it is gone.
QX_ipclient_t *client_of_token(void *token)
{
    M_thread_mutex_lock(g_live_lock);
    auto *c = static_cast<QX_ipclient_t *>(
        M_hash_u64vp_get_direct(g_live, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token))));
    M_thread_mutex_unlock(g_live_lock);
    return c;
}

// Each trigger is taken out before it is signalled, so one registration gives one signal. It says
// only that the state changed; the waiter has to ask for the connection again.
void wake_triggers(QX_ipclient_t *c)
{
    M_thread_mutex_lock(g_trig_lock);
    while (M_list_len(c->triggers) != 0) {
        auto *t = static_cast<M_event_trigger_t *>(M_list_take_first(c->triggers));
        M_event_trigger_signal(t);
    }
    M_thread_mutex_unlock(g_trig_lock);
}

void QX_ipclient_destroy(void *p)
{
    auto *c = static_cast<QX_ipclient_t *>(p);
    if (c == nullptr)
        return;
    // First of all steps, so that an open or heartbeat still running in the handle finds no client
    // when it answers.
    live_remove(c);
    // Gives back the slot of a heartbeat that can no longer finish; QX_ipclient_heartbeat_done
    // will not find this client to do it.
    if (c->hb_pending) {
        c->hb_pending = false;
        g_hb_running--;
    }
    wake_triggers(c);
    M_list_destroy(c->triggers, false);
    if (c->abort_timer != nullptr)
        M_event_timer_remove(c->abort_timer);
    if (c->dev != nullptr) {
        // Detaches the handle from the connection before destroying the handle. The connection is
        // dealt with separately below, or still belongs to a borrower.
        M_thread_mutex_lock(c->dev->io_lock);
        c->dev->io     = nullptr;
        c->dev->opened = 0;
        M_thread_mutex_unlock(c->dev->io_lock);
        QX_destroy(c->dev, nullptr, nullptr);
    }
    // A lent connection belongs to its borrower until given back.
    if (c->io != nullptr)
        M_io_destroy(c->io);
    M_free(c->serial);
    M_free(c->addr);
    M_free(c);
}

// by_io gets a destroy function and so owns the clients, while by_serial gets none. Serial numbers
// compare without regard to case, so "ab1" and "AB1" are the same device.
QX_ipserver_t *server_create(int32_t type)
{
    auto *s      = static_cast<QX_ipserver_t *>(M_malloc_zero(sizeof(QX_ipserver_t)));
    s->dev_type  = type;
    s->by_serial = M_hash_strvp_create(16, 75, M_HASH_STR_CASECMP, nullptr);
    s->by_io     = M_hash_u64vp_create(16, 75, 0, QX_ipclient_destroy);
    s->listeners = M_list_create(nullptr, M_LIST_NONE);
    return s;
}

void QX_ipserver_destroy(void *p)
{
    auto *s = static_cast<QX_ipserver_t *>(p);
    if (s == nullptr)
        return;
    // Listeners go before the tables, so that no new client can arrive while the existing ones are
    // being freed.
    while (M_list_len(s->listeners) != 0)
        listener_destroy(M_list_take_first(s->listeners));
    M_list_destroy(s->listeners, false);
    M_hash_strvp_destroy(s->by_serial, false);
    M_hash_u64vp_destroy(s->by_io, true);
    M_free(s);
}

// The caller must hold g_lock. Returns null both before initialisation and for a type that has no
// server yet.
QX_ipserver_t *find_server(int32_t type)
{
    return g_servers != nullptr ? static_cast<QX_ipserver_t *>(M_hash_u64vp_get_direct(g_servers, static_cast<uint64_t>(type)))
                                : nullptr;
}

// Removes the client (frees it, its handle and a held connection) and wakes
// everyone waiting on it.
void QX_ipserver_remove_client(QX_ipclient_t *c)
{
    M_thread_mutex_lock(g_lock);
    QX_ipserver_t *s = c->server;
    // The entry goes only if it still names this client. After a takeover the same serial number
    // points at the newer connection, which must stay findable when the old one closes.
    if (c->serial != nullptr && M_hash_strvp_get_direct(s->by_serial, c->serial) == c)
        M_hash_strvp_remove(s->by_serial, c->serial, false);
    // Frees the client through the destroy function of the table, so the caller must not touch it
    // afterwards.
    M_hash_u64vp_remove(s->by_io, reinterpret_cast<uintptr_t>(c->conn), true);
    M_thread_mutex_unlock(g_lock);
}

void QX_ipserver_connection_callback(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg);
void QX_ipclient_opened(QX_result_t result, M_hash_dict_t *dict, void *thunk);
void QX_ipclient_heartbeat_done(QX_result_t result, M_hash_dict_t *dict, void *thunk);

// Turns the timer into an OTHER event without a connection, the sign by which the connection
// callback recognises a close that the server asked for itself.
void abort_timer_cb(M_event_t *event, M_event_type_t, M_io_t *, void *arg)
{
    auto *c = static_cast<QX_ipclient_t *>(arg);
    QX_ipserver_connection_callback(event, M_EVENT_TYPE_OTHER, nullptr, c);
}

// Closes by way of a timer with no delay, so the client is freed from the event loop and not
// underneath the function that is still using it. The timer is created in open_client; without it
// nothing happens.
void fire_abort(QX_ipclient_t *c)
{
    if (c->abort_timer != nullptr)
        M_event_timer_start(c->abort_timer, 0);
}

// prefix and detail make "prefix: detail" (or a whole message without).
void abort_client(QX_ipclient_t *c, const char *prefix, const char *detail)
{
    // Flag and message are stored before the timer starts, since close_client reads both when it
    // fires.
    c->abort = 1;
    if (detail != nullptr)
        M_snprintf(c->abort_msg, sizeof(c->abort_msg), "%s: %s", prefix, detail);
    else
        M_str_cpy(c->abort_msg, sizeof(c->abort_msg), prefix);
    fire_abort(c);
}

/* ---- closing ---------------------------------------------------------------- */

void close_client(QX_ipclient_t *c, M_event_type_t type)
{
    // One connection may deliver more than one ending event, or an event as well as the abort
    // timer. Only the first one counts.
    if (c->closed)
        return;
    c->closed        = true;
    const char *kind = type == M_EVENT_TYPE_ERROR ? "UNCLEAN" : "CLEAN";
    char        ioerr[256];
    ioerr[0] = '\0';
    // Read now, because removing the client destroys the connection and its error text with it.
    if (c->conn != nullptr && type == M_EVENT_TYPE_ERROR)
        M_io_get_error_string(c->conn, ioerr, sizeof(ioerr));
    char peer[128];
    peer_text(peer, sizeof(peer), c->addr, c->family, c->port);
    int64_t  secs  = (now_ms() - c->connected_ms) / 1000;
    // False while the connection is lent. The line is then built from the stored address, and the
    // abort flag is not considered.
    bool     held  = c->io != nullptr;
    M_buf_t *line  = M_buf_create();
    bool     failure_path = false;
    // An error before any serial number, on a TLS listener whose bottom layer is still connected,
    // points to the negotiation and not to the network. It takes the failure path and so raises a
    // ban event too.
    if (held && c->tls && type == M_EVENT_TYPE_ERROR && c->serial == nullptr &&
        M_io_get_layer_state(c->io, 0) == M_IO_STATE_CONNECTED) {
        char tlsmsg[300];
        M_snprintf(tlsmsg, sizeof(tlsmsg), "TLS Negotiation FAILURE: %s", ioerr);
        M_buf_add_str(line, "(ABORT) ");
        M_buf_add_str(line, peer);
        M_buf_add_str(line, " - ");
        M_buf_add_str(line, tlsmsg);
        char *text = M_buf_finish_str(line, nullptr);
        ipserver_log_conn_failure(c->conn, c->addr, c->port, tlsmsg, text);
        M_free(text);
        QX_ipserver_remove_client(c);
        return;
    }
    if (held) {
        // An ordinary end reads like "(CLOSE) peer CLEAN (12s): serial number 'A1' 3 heartbeats".
        // An aborted one leaves out the kind and the serial number.
        bool aborting = c->abort != 0;
        M_buf_add_str(line, aborting ? "(ABORT) " : "(CLOSE) ");
        M_buf_add_str(line, peer);
        if (c->io != nullptr && M_io_proxy_protocol_relayed(c->io)) {
            M_buf_add_str(line, " PROXIED through ");
            M_buf_add_str(line, M_io_net_get_ipaddr(c->io));
        }
        if (!aborting) {
            M_buf_add_byte(line, ' ');
            M_buf_add_str(line, kind);
        }
        M_bprintf(line, " (%llds)", static_cast<long long>(secs));
        if (!aborting && c->serial != nullptr)
            M_bprintf(line, ": serial number '%s'", c->serial);
        M_bprintf(line, " %llu heartbeats", static_cast<unsigned long long>(c->heartbeats));
        // The stored reason for an abort wins over the error text of the connection.
        if (aborting && c->abort_msg[0] != '\0') {
            M_buf_add_str(line, " - ");
            M_buf_add_str(line, c->abort_msg);
        } else if (ioerr[0] != '\0') {
            M_buf_add_str(line, " - ");
            M_buf_add_str(line, ioerr);
        }
        failure_path = aborting;
    } else {
        M_buf_add_str(line, "(CLOSE) ");
        if (!M_str_isempty(c->addr)) {
            M_buf_add_str(line, peer);
            M_buf_add_byte(line, ' ');
        }
        M_buf_add_str(line, kind);
        M_bprintf(line, " (%llds)", static_cast<long long>(secs));
        if (c->serial != nullptr)
            M_bprintf(line, ": serial number '%s'", c->serial);
        M_bprintf(line, " %llu heartbeats", static_cast<unsigned long long>(c->heartbeats));
        if (ioerr[0] != '\0') {
            M_buf_add_str(line, " - ");
            M_buf_add_str(line, ioerr);
        }
    }
    // Finishing the buffer hands over its text, which is freed below; the buffer itself needs no
    // further cleanup.
    char *text = M_buf_finish_str(line, nullptr);
    if (failure_path) {
        // Exactly one of the two reports is made, and only the failure path can lead to a ban. The
        // client is still whole while the hook runs; the removal comes last because it frees it.
        ipserver_log_conn_failure(c->conn, c->addr, c->port, c->abort_msg, text);
    } else {
        hooks_t h = hooks();
        if (h.disconnected != nullptr)
            h.disconnected(c, c->addr, c->port, c->dev_type, c->serial, text);
    }
    M_free(text);
    QX_ipserver_remove_client(c);
}

/* ---- opening ---------------------------------------------------------------- */

void open_client(M_event_t *event, QX_ipclient_t *c)
{
    // A second CONNECTED event for an opened handle, or one for a lent connection, must not start
    // another open.
    M_thread_mutex_lock(c->dev->io_lock);
    bool opened = c->dev->opened != 0;
    M_thread_mutex_unlock(c->dev->io_lock);
    if (opened || c->io == nullptr)
        return;
    QX_dev_setup_queued_tasks(event, c->dev);
    // Created here because it needs the event loop of the connection. It fires once per start;
    // abort_client and the heartbeat code start it.
    if (c->abort_timer == nullptr) {
        c->abort_timer = M_event_timer_add(event, abort_timer_cb, c);
        M_event_timer_set_firecount(c->abort_timer, 1);
    }
    // The open sequence calls the driver's connected entry.
    char        err[256];
    // Success means only that the open has begun; the outcome arrives later in QX_ipclient_opened.
    // The token goes along in place of the client, which may be gone by then.
    QX_result_t r = QX_open_int(c->dev, event, QX_ipclient_opened, client_token(c), err, sizeof(err));
    char        peer[128];
    peer_text(peer, sizeof(peer), c->addr, c->family, c->port);
    if (r == QX_RESULT_SUCCESS) {
        hooks_t h = hooks();
        if (h.connected == nullptr)
            return;
        char line[512];
        int  n = M_snprintf(line, sizeof(line), "[EL %p] (OPEN) %s", static_cast<void *>(event), peer);
        // The TLS part is appended only when the first part fitted, otherwise the subtraction for
        // the remaining room would wrap around.
        if (c->tls && n > 0 && static_cast<size_t>(n) < sizeof(line)) {
            M_snprintf(line + n, sizeof(line) - static_cast<size_t>(n), " (%llums) - (%s: %s - session%sreused)",
                       static_cast<unsigned long long>(M_tls_get_negotiation_time_ms(c->io, static_cast<size_t>(-1))),
                       M_tls_protocols_to_str(M_tls_get_protocol(c->io, static_cast<size_t>(-1))),
                       M_str_safe(M_tls_get_cipher(c->io, static_cast<size_t>(-1))),
                       M_tls_get_sessionreused(c->io, static_cast<size_t>(-1)) ? " " : " not ");
        }
        h.connected(c, line);
        return;
    }
    if (r == QX_RESULT_ALREADYOPEN) {
        c->busy = 0;
        return;
    }
    char msg[320];
    M_snprintf(msg, sizeof(msg), "Failed to open device - s: %s", err);
    char line[512];
    M_snprintf(line, sizeof(line), "(ABORT) %s", msg);
    ipserver_log_conn_failure(c->conn, c->addr, c->port, msg, line);
    // The failure has just been logged, so the client is removed directly and close_client does
    // not write a second line.
    c->closed = true;
    QX_ipserver_remove_client(c);
}

void QX_ipclient_opened(QX_result_t result, M_hash_dict_t *dict, void *thunk)
{
    QX_ipclient_t *c = client_of_token(thunk);
    if (c == nullptr)
        return; // the connection went while the open ran
    // Brings the events of the connection back to the server before any of the exits below, so
    // that a later disconnect or abort reaches close_client.
    if (c->io != nullptr)
        M_event_edit_io_cb(c->io, QX_ipserver_connection_callback, c);
    if (result != QX_RESULT_SUCCESS) {
        // The text from the driver is preferred; the generic name of the result is used only when
        // there is none.
        const char *e = dict != nullptr ? M_hash_dict_get_direct(dict, "error") : nullptr;
        abort_client(c, "Failed to open device - e", M_str_isempty(e) ? QX_result_to_str(result) : e);
        return;
    }
    const char *serial = dict != nullptr ? M_hash_dict_get_direct(dict, "serialnum") : nullptr;
    // Without a serial number the client could never be found by a borrower, so it is not kept.
    if (M_str_isempty(serial)) {
        abort_client(c, "Failed to open device - n", "Missing serial number");
        return;
    }
    c->serial = M_strdup(serial);
    char peer[128];
    peer_text(peer, sizeof(peer), c->addr, c->family, c->port);

    M_thread_mutex_lock(g_lock);
    QX_ipserver_t *s   = c->server;
    auto          *old = static_cast<QX_ipclient_t *>(M_hash_strvp_get_direct(s->by_serial, serial));
    const char    *refuse = nullptr;
    // Three outcomes for a serial number already taken. Lent: the newcomer is refused. Idle, but
    // verified while the newcomer is not: refused. Otherwise the newcomer takes over, for instance
    // a device that dropped its link and called in again.
    if (old != nullptr && old != c) {
        if (old->io == nullptr)
            refuse = "in use";
        else if (old->verified && !c->verified)
            refuse = "held over an authenticated connection";
    }
    // Copied while g_lock is held, since the old client may be freed as soon as the lock is
    // released.
    char oldpeer[128];
    oldpeer[0] = '\0';
    if (old != nullptr && old != c)
        peer_text(oldpeer, sizeof(oldpeer), old->addr, old->family, old->port);
    if (refuse != nullptr) {
        M_thread_mutex_unlock(g_lock);
        // The newcomer never gets the serial number; the device that has it
        // is left alone.
        log_error(c->conn, "(ALERT) Device serial number '%s' claimed by %s while %s by %s: connection refused",
                  serial, peer, refuse, oldpeer);
        char why[320];
        M_snprintf(why, sizeof(why), "Device serial number '%s' refused", serial);
        // The refused client must not keep the serial number, or it would look like an opened
        // device in the close report and the heartbeat selection.
        M_free(c->serial);
        c->serial = nullptr;
        abort_client(c, why, nullptr);
        return;
    }
    // Only remembered here; the disconnect waits until g_lock has been released.
    M_io_t *old_io = nullptr;
    if (old != nullptr && old != c) {
        old_io = old->io;
        // Taken over (a device that called in again): worth an alert.
        log_error(c->conn, "(ALERT) Device serial number '%s' connection changed from 0x%0llX (%s) to %s", serial,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(old)), oldpeer, peer);
        c->connected_ts = M_time();
        c->connected_ms = now_ms();
    }
    // Replaces the entry of the old client. From here on borrowers get the new connection, and the
    // old client's removal leaves the entry alone.
    M_hash_strvp_insert(s->by_serial, serial, c);
    M_thread_mutex_unlock(g_lock);
    // The old client is not freed here: its own disconnect event takes it through close_client.
    if (old_io != nullptr)
        M_io_disconnect(old_io);
    log_client(false, c, "Device opened: Serial number '%s'", serial);
    hooks_t h = hooks();
    if (h.opened != nullptr)
        h.opened(c, c->addr, c->port, c->dev_type, serial);
    // Cleared only after the opened hook has run. A borrower who came earlier was told to wait and
    // is woken now.
    c->busy = 0;
    wake_triggers(c);
}

void QX_ipserver_connection_callback(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *c = static_cast<QX_ipclient_t *>(arg);
    switch (type) {
        // The comparison with c->io ignores events for a connection that is lent and is no longer
        // the server's to handle.
        case M_EVENT_TYPE_CONNECTED:
            if (io != nullptr && io == c->io)
                open_client(event, c);
            return;
        // This callback is in place only while no operation runs on the handle, so nobody waits
        // for these bytes. They are dropped, or a later operation could take them for its answer.
        case M_EVENT_TYPE_READ:
            if (io != nullptr && io == c->io)
                M_io_read_clear(io);
            return;
        case M_EVENT_TYPE_WRITE:
            return;
        // Comes from the abort timer. The type passed on is an ordinary disconnect; the abort flag
        // decides how it is reported.
        case M_EVENT_TYPE_OTHER:
            if (io != nullptr)
                return;
            close_client(c, M_EVENT_TYPE_DISCONNECTED);
            return;
        case M_EVENT_TYPE_DISCONNECTED:
        case M_EVENT_TYPE_ERROR:
        case M_EVENT_TYPE_ACCEPT:
            close_client(c, type);
            return;
    }
}

/* ---- accepting -------------------------------------------------------------- */

// false once nothing more is pending.
bool accept_one(M_event_t *event, QX_ipserver_listener *l)
{
    M_io_t      *io  = nullptr;
    M_io_error_t err = M_io_accept(&io, l->io);
    if (err == M_IO_ERROR_WOULDBLOCK)
        return false;
    // Ends the accept loop, unlike the refusals below, which drop one connection and return true
    // so that the next pending one gets its turn.
    if (err != M_IO_ERROR_SUCCESS || io == nullptr) {
        char msg[256];
        M_snprintf(msg, sizeof(msg), "(ABORT) Client device connection FAILURE: %s", M_io_error_string(err));
        ipserver_log_conn_failure(nullptr, "", 0, M_io_error_string(err), msg);
        return false;
    }
    hooks_t h = hooks();
    // The ban list is asked first, and only a connection that passes raises event 1, whose answer
    // may still turn it away.
    if ((h.is_banned != nullptr && h.is_banned(io)) || (h.ban_event != nullptr && h.ban_event(io, 1))) {
        M_io_destroy(io);
        return true;
    }
    QX_ipserver_t *s = l->server;
    // Held from the count to the insertion into by_io, so that two listeners accepting at once
    // cannot both take the last place. Connections whose open has not finished count as well.
    M_thread_mutex_lock(g_lock);
    if (g_max_conns != 0 && M_hash_u64vp_num_keys(s->by_io) >= g_max_conns) {
        M_thread_mutex_unlock(g_lock);
        log_error(io, "(ABORT) %s Exceeds maximum allowed connections", M_str_safe(M_io_net_get_ipaddr(io)));
        M_io_destroy(io);
        return true;
    }
    QX_dev_t *dev = QX_create(QX_CONN_IPCLIENT, s->dev_type, "", nullptr, 0);
    if (dev == nullptr) {
        M_thread_mutex_unlock(g_lock);
        log_error(io, "(ABORT) %s Failed to create device", M_str_safe(M_io_net_get_ipaddr(io)));
        M_io_destroy(io);
        return true;
    }
    auto *c            = static_cast<QX_ipclient_t *>(M_malloc_zero(sizeof(QX_ipclient_t)));
    c->io              = io;
    c->conn            = io;
    c->dev             = dev;
    c->dev_type        = s->dev_type;
    c->server          = s;
    c->connected_ts    = M_time();
    c->connected_ms    = now_ms();
    c->last_activity_ms = c->connected_ms;
    // Address, family and port are copied because they are still needed for logs and listings
    // while the connection is lent.
    c->addr            = M_strdup(M_io_net_get_ipaddr(io));
    c->family          = static_cast<int32_t>(M_io_net_get_type(io));
    c->port            = M_io_net_get_ephemeral_port(io);
    c->tls             = l->tls ? 1 : 0;
    c->verified        = l->verified;
    // Busy from the start, so the client is neither lent nor given a heartbeat before its open has
    // ended.
    c->busy            = 1;
    c->triggers        = M_list_create(nullptr, M_LIST_NONE);
    live_add(c);
    dev->internal      = 1;
    M_thread_mutex_lock(dev->io_lock);
    dev->io = io;
    M_thread_mutex_unlock(dev->io_lock);
    M_hash_u64vp_insert(s->by_io, reinterpret_cast<uintptr_t>(io), c);
    // The trace reports to the server's own handle. A borrower may redirect it, which is why
    // QX_ipserver_give_io sets the argument again.
    M_io_add_trace(io, nullptr, dev->io_trace_cb != nullptr ? dev->io_trace_cb : QX_trace_io, dev, nullptr, nullptr);
    if (dev->funcs.setup_io_internal != nullptr)
        dev->funcs.setup_io_internal(dev, io);
    // Comes after the client is complete and in the tables, since its events may begin at once.
    // CONNECTED then starts the open.
    bool added = M_event_add(event, io, QX_ipserver_connection_callback, c);
    M_thread_mutex_unlock(g_lock);
    if (!added) {
        c->closed = true;
        QX_ipserver_remove_client(c);
    }
    return true;
}

void QX_ipserver_listen_callback(M_event_t *event, M_event_type_t type, M_io_t *, void *arg)
{
    auto *l = static_cast<QX_ipserver_listener *>(arg);
    if (type == M_EVENT_TYPE_ACCEPT) {
        // Every pending connection at once, so that a crowd calling in
        // together does not overflow the listen queue.
        while (accept_one(event, l)) {
        }
        return;
    }
    if (type == M_EVENT_TYPE_DISCONNECTED || type == M_EVENT_TYPE_ERROR) {
        M_thread_mutex_lock(g_lock);
        size_t idx = 0;
        // Whoever takes the listener off the list destroys it. If it is no longer there, another
        // path is already doing so, and a second destroy must not follow.
        bool   own = M_list_index_of(l->server->listeners, l, M_LIST_MATCH_PTR, &idx);
        if (own)
            M_list_remove_at(l->server->listeners, idx);
        M_thread_mutex_unlock(g_lock);
        if (own)
            listener_destroy(l);
    }
}

/* ---- heartbeats --------------------------------------------------------------- */

void QX_ipserver_heartbeat_start(M_event_t *, M_event_type_t, M_io_t *, void *)
{
    // With all slots in use there is nothing to start, so the walk over the clients is saved.
    if (g_hb_running >= g_slots || g_servers == nullptr)
        return;
    // Due clients are collected under the lock and started after it is released, because starting
    // a heartbeat calls into the handle and may end at once.
    M_list_t *due = M_list_create(nullptr, M_LIST_NONE);
    int64_t   now = now_ms();
    M_thread_mutex_lock(g_lock);
    M_hash_u64vp_enum_t *se = nullptr;
    void                *sv = nullptr;
    M_hash_u64vp_enumerate(g_servers, &se);
    while (M_hash_u64vp_enumerate_next(g_servers, se, nullptr, &sv)) {
        auto                *s  = static_cast<QX_ipserver_t *>(sv);
        M_hash_u64vp_enum_t *ce = nullptr;
        void                *cv = nullptr;
        M_hash_u64vp_enumerate(s->by_io, &ce);
        while (M_hash_u64vp_enumerate_next(s->by_io, ce, nullptr, &cv)) {
            auto *c = static_cast<QX_ipclient_t *>(cv);
            // Due means held by the server, idle, opened, not closing, and without activity for 45
            // seconds. A returned loan and a finished heartbeat both restart that time.
            if (c->io != nullptr && !c->busy && c->serial != nullptr && !c->closed &&
                now - c->last_activity_ms >= static_cast<int64_t>(k_hb_base_ms))
                M_list_insert(due, c);
        }
        M_hash_u64vp_enumerate_free(ce);
    }
    M_hash_u64vp_enumerate_free(se);
    M_thread_mutex_unlock(g_lock);
    // Oldest activity first.
    size_t n = M_list_len(due);
    // One element more than needed, so the size is never zero.
    auto **arr = static_cast<QX_ipclient_t **>(M_malloc_zero((n + 1) * sizeof(QX_ipclient_t *)));
    for (size_t i = 0; i < n; i++)
        arr[i] = static_cast<QX_ipclient_t *>(const_cast<void *>(M_list_at(due, i)));
    M_list_destroy(due, false);
    // Insertion sort by last activity, so that when slots are short the clients waiting longest
    // come first.
    for (size_t i = 1; i < n; i++) {
        QX_ipclient_t *k = arr[i];
        size_t         j = i;
        while (j > 0 && arr[j - 1]->last_activity_ms > k->last_activity_ms) {
            arr[j] = arr[j - 1];
            j--;
        }
        arr[j] = k;
    }
    // With 75 slots, 70 of them in use and ten clients due, the five oldest start; the others stay
    // due for the next round.
    for (size_t i = 0; i < n && g_hb_running < g_slots; i++) {
        QX_ipclient_t *c = arr[i];
        c->busy          = 1;
        // The handle receives the events of the connection while its heartbeat runs;
        // QX_ipclient_heartbeat_done switches them back.
        M_event_edit_io_cb(c->io, QX_event_cb, c->dev);
        c->hb_pending = true;
        g_hb_running++;
        log_debug("Starting heartbeat for device '%s'", c->serial);
        QX_result_t r = QX_dev_heartbeat(c->dev, QX_ipclient_heartbeat_done, client_token(c));
        // A heartbeat that did not start brings no callback, so the ending is called here. It
        // frees the slot and closes the connection as for any other failure.
        if (r != QX_RESULT_SUCCESS)
            QX_ipclient_heartbeat_done(r, nullptr, client_token(c));
    }
    M_free(arr);
    log_debug("Heartbeat: %zu devices in queue", g_hb_running.load());
}

void QX_ipclient_heartbeat_done(QX_result_t result, M_hash_dict_t *dict, void *thunk)
{
    QX_ipclient_t *c = client_of_token(thunk);
    if (c == nullptr)
        return; // the connection went meanwhile (its slot went with it)
    // The flag makes sure the slot is given back once only.
    if (c->hb_pending) {
        c->hb_pending = false;
        g_hb_running--;
    }
    if (c->io != nullptr)
        M_event_edit_io_cb(c->io, QX_ipserver_connection_callback, c);
    int64_t secs = (now_ms() - c->connected_ms) / 1000;
    // A driver without a heartbeat counts as alive, otherwise its devices would be dropped after
    // their first idle period.
    if (result == QX_RESULT_SUCCESS || result == QX_RESULT_FUNCNOTSUPPORTED) {
        c->heartbeats++;
        c->last_activity_ms = now_ms();
        c->busy             = 0;
        hooks_t h           = hooks();
        // The hook may answer false to have a healthy device disconnected; the code then goes on
        // to the disconnect below. Without a hook the client simply becomes idle again and its
        // waiters are woken.
        if (h.heartbeat == nullptr || h.heartbeat(c->port, c->dev_type, c->serial)) {
            log_debug("Heartbeat finished for device '%s' - %llu heartbeats", M_str_safe(c->serial),
                      static_cast<unsigned long long>(c->heartbeats));
            wake_triggers(c);
            return;
        }
        log_client(true, c, "Heartbeat requested disconnect for '%s' - %llu heartbeats - connected for %llds",
                   M_str_safe(c->serial), static_cast<unsigned long long>(c->heartbeats), static_cast<long long>(secs));
    } else {
        const char *e = dict != nullptr ? M_hash_dict_get_direct(dict, "error") : nullptr;
        log_client(true, c, "Heartbeat monitor failed for '%s': %s (%s) - %llu heartbeats - connected for %llds",
                   M_str_safe(c->serial), QX_result_to_str(result), M_str_isempty(e) ? "Failed" : e,
                   static_cast<unsigned long long>(c->heartbeats), static_cast<long long>(secs));
    }
    // A connection the handle already saw go needs no disconnect.
    M_thread_mutex_lock(c->dev->io_lock);
    bool live = c->dev->io != nullptr;
    M_thread_mutex_unlock(c->dev->io_lock);
    // A live connection is disconnected and its event closes the client. If the handle has already
    // lost it, no such event would come, so the abort timer does the closing. The abort flag stays
    // unset, so this is logged as a normal close.
    if (c->io != nullptr && live)
        M_io_disconnect(c->io);
    else
        fire_abort(c);
}

// Runs every 45 seconds and fits the heartbeat timer to the present number of devices, so that
// more devices are spread over more frequent rounds. The timer is touched only when the interval
// really changes.
void QX_ipserver_heartbeat_retime(M_event_t *, M_event_type_t, M_io_t *, void *)
{
    size_t   n  = QX_ipserver_client_count();
    uint64_t ms = QX_ipserver_heartbeat_interval_ms(n, g_slots);
    if (n < g_slots)
        log_debug("Calculated heartbeat timeout: count <= slots: interval set to %lld ms", static_cast<long long>(ms));
    else
        log_debug("Calculated heartbeat timeout: interval set to %llu ms", static_cast<unsigned long long>(ms));
    if (g_hb_timer != nullptr && M_event_timer_get_interval_ms(g_hb_timer) != ms)
        M_event_timer_adjust(g_hb_timer, ms);
}

void QX_ipserver_log_device_count(M_event_t *, M_event_type_t, M_io_t *, void *)
{
    log_client(false, nullptr, "Number of devices connected: %zu", QX_ipserver_client_count());
}

// The client whose accepted connection is io, in any server (lock held).
QX_ipclient_t *client_of_io(M_io_t *io)
{
    // The connection serves only as a key here and is not dereferenced, so asking about one the
    // server does not know is harmless.
    if (g_servers == nullptr || io == nullptr)
        return nullptr;
    M_hash_u64vp_enum_t *se = nullptr;
    void                *sv = nullptr;
    QX_ipclient_t       *c  = nullptr;
    M_hash_u64vp_enumerate(g_servers, &se);
    while (c == nullptr && M_hash_u64vp_enumerate_next(g_servers, se, nullptr, &sv))
        c = static_cast<QX_ipclient_t *>(
            M_hash_u64vp_get_direct(static_cast<QX_ipserver_t *>(sv)->by_io, reinterpret_cast<uintptr_t>(io)));
    M_hash_u64vp_enumerate_free(se);
    return c;
}

// Shared by the plain and the TLS start. TLS is used only when both key and certificate are given.
// Nothing is registered until the listener is fully set up, so each failure before that has only
// the listener itself to clean up.
bool start_int(int32_t type, uint16_t port, int family, const char *key, const char *cert, const char *ca_dir,
               int protocols, const char *ciphers, char *error, size_t error_len)
{
    // Stands in when the caller wants no error text, so that the steps below can write one without
    // checking.
    char own[256];
    if (error == nullptr || error_len == 0) {
        error     = own;
        error_len = sizeof(own);
    }
    error[0] = '\0';
    if ((QX_supported_conns(type) & QX_CONN_IPCLIENT) == 0) {
        M_snprintf(error, error_len, "%s does not support IP Client connections", QX_dev_type_to_str(type));
        return false;
    }
    if (g_servers == nullptr || QX_get_event() == nullptr) {
        M_str_cpy(error, error_len, "Device server not initialized");
        return false;
    }
    M_io_t *listener = nullptr;
    if (M_io_net_server_create(&listener, port, nullptr, static_cast<M_io_net_type_t>(family)) !=
        M_IO_ERROR_SUCCESS) {
        M_str_cpy(error, error_len, "Failed to bind to network");
        return false;
    }
    // One of the two files alone is not enough and would give a plain listener, which is why
    // QX_ipserver_tls_start insists on both.
    bool tls      = !M_str_isempty(key) && !M_str_isempty(cert);
    bool verified = false;
    if (tls) {
        M_tls_serverctx_t *ctx = M_tls_serverctx_create_from_files(key, cert, nullptr);
        const char        *fail = nullptr;
        char               buf[256];
        // Each step runs only if those before it succeeded, so fail holds the first problem.
        // Protocol values of 0, 15 and -1 leave the context at its own default.
        if (ctx == nullptr) {
            fail = "Could not load cert and key files";
        } else if (!M_str_isempty(ca_dir) && !M_tls_serverctx_set_trust_ca_dir(ctx, ca_dir)) {
            fail = "Failed to set CA trust dir";
        } else if (protocols != 0 && protocols != 15 && protocols != -1 &&
                   !M_tls_serverctx_set_protocols(ctx, protocols)) {
            fail = "Could not set configured TLS protocols";
        } else if (!M_str_isempty(ciphers) && !M_tls_serverctx_set_ciphers(ctx, ciphers)) {
            fail = "Could not set configured TLS ciphers";
        } else {
            M_io_error_t e = M_io_tls_server_add(listener, ctx, nullptr);
            if (e != M_IO_ERROR_SUCCESS) {
                M_snprintf(buf, sizeof(buf), "Failed to initialize TLS: %s", M_io_error_string(e));
                fail = buf;
            }
        }
        // Only a CA directory makes the listener check client certificates. This flag later
        // decides whether a client may take over a serial number held by a verified one.
        verified = ctx != nullptr && !M_str_isempty(ca_dir);
        // Drops the local reference; the TLS layer on the listener holds its own.
        M_tls_serverctx_destroy(ctx);
        if (fail != nullptr) {
            // Copied here because fail may point into buf, which ends with this block.
            M_str_cpy(error, error_len, fail);
            M_io_destroy(listener);
            return false;
        }
    }
    auto *l     = static_cast<QX_ipserver_listener *>(M_malloc_zero(sizeof(QX_ipserver_listener)));
    l->tls      = tls;
    l->verified = verified;
    // Read back from the listener, because a requested port of 0 lets the system choose one.
    l->port     = M_io_net_get_port(listener);
    M_thread_mutex_lock(g_lock);
    // The first listener for a device type creates its server; further ones, on other ports or
    // with TLS, share its clients and serial numbers.
    QX_ipserver_t *s = find_server(type);
    if (s == nullptr) {
        s = server_create(type);
        M_hash_u64vp_insert(g_servers, static_cast<uint64_t>(type), s);
    }
    // Set before the listener joins the event loop, since the accept callback reaches the tables
    // through it.
    l->server = s;
    if (!M_event_add(QX_get_event(), listener, QX_ipserver_listen_callback, l)) {
        M_thread_mutex_unlock(g_lock);
        M_io_destroy(listener);
        M_free(l);
        M_str_cpy(error, error_len, "Failed to add start listening on network");
        return false;
    }
    l->io = listener;
    M_list_insert(s->listeners, l);
    M_thread_mutex_unlock(g_lock);
    hooks_t h = hooks();
    if (h.listen != nullptr) {
        char msg[128];
        M_snprintf(msg, sizeof(msg), "Started %s device server on port %u", tls ? "TLS" : "IP",
                   static_cast<unsigned>(l->port));
        h.listen(listener, msg);
    }
    return true;
}

} // namespace

/* ---- life cycle ------------------------------------------------------------------ */

void QX_ipserver_init(void)
{
    // Each part is created only if it is missing, so this may be called again. The locks and the
    // live table outlast QX_ipserver_deinit; the servers and timers are built anew.
    if (g_lock == nullptr)
        g_lock = M_thread_mutex_create(0);
    if (g_trig_lock == nullptr)
        g_trig_lock = M_thread_mutex_create(0);
    if (g_live_lock == nullptr) {
        g_live_lock = M_thread_mutex_create(0);
        g_live      = M_hash_u64vp_create(16, 75, 0, nullptr);
    }
    M_thread_mutex_lock(g_lock);
    if (g_servers == nullptr)
        g_servers = M_hash_u64vp_create(16, 75, 0, QX_ipserver_destroy);
    M_thread_mutex_unlock(g_lock);
    M_event_t *el = QX_get_event();
    // Without an event loop the tables exist but no timer runs, and start_int refuses to listen. A
    // later call, once there is a loop, adds the timers.
    if (el == nullptr)
        return;
    if (g_hb_timer == nullptr) {
        g_hb_timer = M_event_timer_add(el, QX_ipserver_heartbeat_start, nullptr);
        M_event_timer_start(g_hb_timer, k_hb_base_ms);
    }
    if (g_retime == nullptr) {
        g_retime = M_event_timer_add(el, QX_ipserver_heartbeat_retime, nullptr);
        M_event_timer_start(g_retime, k_hb_base_ms);
    }
    if (g_count == nullptr) {
        g_count = M_event_timer_add(el, QX_ipserver_log_device_count, nullptr);
        M_event_timer_start(g_count, k_count_ms);
    }
}

// Timers go first, so that no new heartbeat round begins during the teardown. The server table is
// then detached under the lock and destroyed after it, because freeing listeners and clients calls
// hooks and handles.
void QX_ipserver_deinit(void)
{
    for (M_event_timer_t **t : {&g_hb_timer, &g_retime, &g_count}) {
        if (*t != nullptr)
            M_event_timer_remove(*t);
        *t = nullptr;
    }
    if (g_lock == nullptr)
        return;
    M_thread_mutex_lock(g_lock);
    M_hash_u64vp_t *servers = g_servers;
    g_servers               = nullptr;
    M_thread_mutex_unlock(g_lock);
    // Listeners close first (their ports can be bound again at once), then
    // every client with its handle and connection.
    M_hash_u64vp_destroy(servers, true);
    // No client is left to hold a slot, so the count starts from zero for the next
    // QX_ipserver_init.
    g_hb_running = 0;
}

// Leaves the module ready for use but with nothing listening; each listener has to be started
// again.
void QX_ipserver_stop_all(void)
{
    QX_ipserver_deinit();
    QX_ipserver_init();
}

void QX_ipserver_stop(int32_t dev_type)
{
    if (g_lock == nullptr)
        return;
    M_thread_mutex_lock(g_lock);
    QX_ipserver_t *s = find_server(dev_type);
    // Taken out without being destroyed, so that the costly part runs without the lock. From here
    // on lookups for this type find nothing.
    if (s != nullptr)
        M_hash_u64vp_remove(g_servers, static_cast<uint64_t>(dev_type), false);
    M_thread_mutex_unlock(g_lock);
    QX_ipserver_destroy(s);
}

bool QX_ipserver_start(int32_t dev_type, uint16_t port, int address_family, char *error, size_t error_len)
{
    return start_int(dev_type, port, address_family, nullptr, nullptr, nullptr, 0, nullptr, error, error_len);
}

// Refuses an empty key or certificate itself. Passed on, either one would make start_int open a
// plain listener although TLS was asked for.
bool QX_ipserver_tls_start(int32_t dev_type, uint16_t port, int address_family, const char *key_file,
                           const char *cert_file, const char *ca_dir, int protocols, const char *ciphers,
                           char *error, size_t error_len)
{
    char own[256];
    if (error == nullptr || error_len == 0) {
        error     = own;
        error_len = sizeof(own);
    }
    if (M_str_isempty(key_file)) {
        M_str_cpy(error, error_len, "Key cannot be empty");
        return false;
    }
    if (M_str_isempty(cert_file)) {
        M_str_cpy(error, error_len, "Cert cannot be empty");
        return false;
    }
    return start_int(dev_type, port, address_family, key_file, cert_file, ca_dir, protocols, ciphers, error,
                     error_len);
}

// Takes effect at the next accept; connections already open stay, even when there are more than
// the new limit.
void QX_ipserver_set_max_conns(size_t max_conns)
{
    g_max_conns = max_conns;
}

// Zero becomes one, since with no slots the heartbeat round would return at once each time.
void QX_ipserver_set_heartbeat_slots(size_t slots)
{
    g_slots = slots == 0 ? 1 : slots;
}

// Spreads the devices so that each gets its turn within about 45 seconds. With 75 slots and 300
// clients, 75 * 45000 / 300 is 11250, less 250 gives 11000 ms. With 7500 clients it is 450, then
// 200, raised to the minimum of 500. The test for zero clients also keeps the division valid.
uint64_t QX_ipserver_heartbeat_interval_ms(size_t clients, size_t slots)
{
    if (clients < slots || clients == 0)
        return k_hb_base_ms;
    uint64_t ms = static_cast<uint64_t>(slots) * k_hb_base_ms / clients;
    if (ms > k_hb_base_ms)
        ms = k_hb_base_ms;
    // Tested first because the value is unsigned and would wrap around below zero.
    if (ms > 250)
        ms -= 250;
    if (ms <= 500)
        ms = 500;
    return ms;
}

/* ---- borrowing ------------------------------------------------------------------- */

namespace {

// Takes the connection away from its client if that is possible at once. A busy client gives
// OPRUNNING. NOTFOUND covers an unknown serial number, a closed client and a connection that is
// already lent. A null g_lock means the server was never initialised.
QX_result_t get_io_int(int dev_type, const char *serial, M_io_t **io, QX_ipclient_t **out)
{
    *io = nullptr;
    if (g_lock == nullptr || M_str_isempty(serial))
        return QX_RESULT_NOTFOUND;
    M_thread_mutex_lock(g_lock);
    QX_ipserver_t *s = find_server(dev_type);
    QX_ipclient_t *c = s != nullptr ? static_cast<QX_ipclient_t *>(M_hash_strvp_get_direct(s->by_serial, serial))
                                    : nullptr;
    QX_result_t r = QX_RESULT_NOTFOUND;
    if (c != nullptr && !c->closed) {
        if (c->busy) {
            r = QX_RESULT_OPRUNNING;
        } else if (c->io != nullptr) {
            *io   = c->io;
            // An empty io is what marks the client as lent. The internal handle loses the
            // connection as well, so that it cannot use it next to the borrower.
            c->io = nullptr;
            M_thread_mutex_lock(c->dev->io_lock);
            c->dev->io = nullptr;
            M_thread_mutex_unlock(c->dev->io_lock);
            r = QX_RESULT_SUCCESS;
        }
    }
    // Set for each result. After the lock is released the pointer may be stale, so
    // QX_ipserver_get_io_wait only compares it until it has looked the client up again.
    if (out != nullptr)
        *out = c;
    M_thread_mutex_unlock(g_lock);
    return r;
}

} // namespace

// Only OPRUNNING makes it worth waiting: the trigger is then registered with the client and
// signalled when its operation ends or the client goes. The caller tries again after the signal,
// and must call QX_ipserver_trigger_forget before giving up the trigger.
QX_result_t QX_ipserver_get_io_wait(int dev_type, const char *serial, M_event_trigger_t *trigger, M_io_t **io)
{
    M_io_t        *got = nullptr;
    QX_ipclient_t *c   = nullptr;
    QX_result_t    r   = get_io_int(dev_type, serial, &got, &c);
    if (io != nullptr)
        *io = got;
    if (r == QX_RESULT_OPRUNNING && trigger != nullptr) {
        // The client may go away between the two locks: checked again.
        M_thread_mutex_lock(g_lock);
        QX_ipserver_t *s = find_server(dev_type);
        bool alive = s != nullptr && M_hash_strvp_get_direct(s->by_serial, serial) == c;
        if (alive) {
            M_thread_mutex_lock(g_trig_lock);
            // A caller that retries with the same trigger is listed once only.
            if (!M_list_index_of(c->triggers, trigger, M_LIST_MATCH_PTR, nullptr))
                M_list_insert(c->triggers, trigger);
            M_thread_mutex_unlock(g_trig_lock);
        } else {
            // The client vanished or was replaced in between, so nobody would signal later. An
            // immediate signal makes the caller ask again.
            M_event_trigger_signal(trigger);
        }
        M_thread_mutex_unlock(g_lock);
    }
    return r;
}

// For callers that will not wait: null stands for a busy device as well as for an unknown one.
M_io_t *QX_ipserver_get_io(int dev_type, const char *serial)
{
    M_io_t *io = nullptr;
    get_io_int(dev_type, serial, &io, nullptr);
    return io;
}

// Removes the trigger from each client in each server, because the caller need not know where it
// was registered. Once this returns, no list refers to it any more and it can be destroyed.
void QX_ipserver_trigger_forget(M_event_trigger_t *trigger)
{
    if (g_lock == nullptr || trigger == nullptr)
        return;
    M_thread_mutex_lock(g_lock);
    if (g_servers != nullptr) {
        M_hash_u64vp_enum_t *se = nullptr;
        void                *sv = nullptr;
        M_hash_u64vp_enumerate(g_servers, &se);
        while (M_hash_u64vp_enumerate_next(g_servers, se, nullptr, &sv)) {
            auto                *s  = static_cast<QX_ipserver_t *>(sv);
            M_hash_u64vp_enum_t *ce = nullptr;
            void                *cv = nullptr;
            M_hash_u64vp_enumerate(s->by_io, &ce);
            M_thread_mutex_lock(g_trig_lock);
            while (M_hash_u64vp_enumerate_next(s->by_io, ce, nullptr, &cv))
                M_list_remove_val(static_cast<QX_ipclient_t *>(cv)->triggers, trigger, M_LIST_MATCH_PTR);
            M_thread_mutex_unlock(g_trig_lock);
            M_hash_u64vp_enumerate_free(ce);
        }
        M_hash_u64vp_enumerate_free(se);
    }
    M_thread_mutex_unlock(g_lock);
}

// Returns a loan. Two lookups decide: by serial number, who owns the device now, and by
// connection, which client this one belongs to. If they agree, the client is idle again; if not,
// the device has moved on and this connection goes; if the connection is unknown, it is simply
// destroyed.
void QX_ipserver_give_io(int dev_type, const char *serial, M_io_t *io, bool destroy)
{
    if (io == nullptr)
        return;
    if (g_lock == nullptr) {
        M_io_destroy(io);
        return;
    }
    M_thread_mutex_lock(g_lock);
    QX_ipserver_t *s     = find_server(dev_type);
    QX_ipclient_t *cur   = s != nullptr && serial != nullptr
                               ? static_cast<QX_ipclient_t *>(M_hash_strvp_get_direct(s->by_serial, serial))
                               : nullptr;
    QX_ipclient_t *owner = s != nullptr ? static_cast<QX_ipclient_t *>(
                                              M_hash_u64vp_get_direct(s->by_io, reinterpret_cast<uintptr_t>(io)))
                                        : nullptr;
    // Accepting a client that already holds this same connection makes a repeated return harmless.
    if (owner != nullptr && owner == cur && (cur->io == nullptr || cur->io == io)) {
        cur->io               = io;
        // Restarts the 45 seconds, since the loan itself showed activity.
        cur->last_activity_ms = now_ms();
        cur->last_used        = M_time();
        M_thread_mutex_lock(cur->dev->io_lock);
        cur->dev->io = io;
        M_thread_mutex_unlock(cur->dev->io_lock);
        // Events and layer traces pointed at the borrower's handle, which may be destroyed after
        // this call. Both are set back to the server's side.
        M_event_edit_io_cb(io, QX_ipserver_connection_callback, cur);
        size_t n = M_io_layer_count(io);
        for (size_t i = 0; i < n; i++)
            M_io_trace_set_callback_arg(io, i, cur->dev);
        M_thread_mutex_unlock(g_lock);
        // A broken connection is first taken back like a sound one, so that it ends through the
        // usual close with its report. Waiters are then woken by the removal and not here.
        if (destroy)
            QX_ipserver_io_destroy(dev_type, io);
        else
            wake_triggers(cur);
        return;
    }
    if (owner != nullptr) {
        // The serial number moved to another connection while this one was
        // lent: this one goes.
        M_hash_u64vp_remove(s->by_io, reinterpret_cast<uintptr_t>(io), false);
        M_thread_mutex_unlock(g_lock);
        log_client(true, owner, "Device serial number '%s' connection changed while in use", M_str_safe(serial));
        owner->closed = true;
        QX_ipclient_destroy(owner);
        // The destroyed client held no io while it was lent, so the connection has to be destroyed
        // separately.
        M_io_destroy(io);
        return;
    }
    M_thread_mutex_unlock(g_lock);
    M_io_destroy(io);
}

// A connection that belongs to a client is not destroyed on the spot: the abort timer closes the
// client, which reports the end and frees both. Only a connection without a client is destroyed
// directly.
void QX_ipserver_io_destroy(int dev_type, M_io_t *io)
{
    if (io == nullptr)
        return;
    M_thread_mutex_lock(g_lock);
    QX_ipserver_t *s = find_server(dev_type);
    QX_ipclient_t *c = s != nullptr ? static_cast<QX_ipclient_t *>(
                                          M_hash_u64vp_get_direct(s->by_io, reinterpret_cast<uintptr_t>(io)))
                                    : nullptr;
    if (c != nullptr) {
        M_event_edit_io_cb(io, QX_ipserver_connection_callback, c);
        fire_abort(c);
        M_thread_mutex_unlock(g_lock);
        return;
    }
    M_thread_mutex_unlock(g_lock);
    M_io_destroy(io);
}

// The lifecycle hands a borrowed connection back by the connection alone.
void QX_ipserver_put_io(M_io_t *io, bool broken)
{
    if (io == nullptr)
        return;
    if (g_lock == nullptr) {
        M_io_destroy(io);
        return;
    }
    M_thread_mutex_lock(g_lock);
    QX_ipclient_t *c      = client_of_io(io);
    int32_t        type   = c != nullptr ? c->dev_type : 0;
    // Copied under the lock, because the client may go once it is released. QX_ipserver_give_io
    // looks everything up again, so a client lost in between is handled there.
    char          *serial = c != nullptr ? M_strdup(c->serial) : nullptr;
    M_thread_mutex_unlock(g_lock);
    if (c == nullptr) {
        M_io_destroy(io);
        return;
    }
    QX_ipserver_give_io(type, serial, io, broken);
    M_free(serial);
}

/* ---- queries --------------------------------------------------------------------- */

size_t QX_ipserver_client_count(void)
{
    // Counts devices by serial number, lent ones included. Connections whose open is still running
    // are left out, although they do count towards the connection limit.
    if (g_lock == nullptr)
        return 0;
    size_t n = 0;
    M_thread_mutex_lock(g_lock);
    if (g_servers != nullptr) {
        M_hash_u64vp_enum_t *se = nullptr;
        void                *sv = nullptr;
        M_hash_u64vp_enumerate(g_servers, &se);
        while (M_hash_u64vp_enumerate_next(g_servers, se, nullptr, &sv))
            n += M_hash_strvp_num_keys(static_cast<QX_ipserver_t *>(sv)->by_serial);
        M_hash_u64vp_enumerate_free(se);
    }
    M_thread_mutex_unlock(g_lock);
    return n;
}

// Counts first and then fills, under one hold of the lock, so the list shows a single moment. The
// caller frees it with QX_enumerate_ipclient_destroy. Before initialisation the list is empty, not
// null.
QX_enumerate_ipclient_t *QX_enumerate_ipclient_create(void)
{
    auto *list = static_cast<QX_enumerate_ipclient_t *>(M_malloc_zero(sizeof(QX_enumerate_ipclient_t)));
    if (g_lock == nullptr)
        return list;
    M_thread_mutex_lock(g_lock);
    size_t cap = 0;
    if (g_servers != nullptr) {
        M_hash_u64vp_enum_t *se = nullptr;
        void                *sv = nullptr;
        M_hash_u64vp_enumerate(g_servers, &se);
        while (M_hash_u64vp_enumerate_next(g_servers, se, nullptr, &sv))
            cap += M_hash_strvp_num_keys(static_cast<QX_ipserver_t *>(sv)->by_serial);
        M_hash_u64vp_enumerate_free(se);
        list->e = static_cast<QX_enumerate_ipclient_entry *>(
            M_malloc_zero((cap + 1) * sizeof(QX_enumerate_ipclient_entry)));
        M_hash_u64vp_enumerate(g_servers, &se);
        while (M_hash_u64vp_enumerate_next(g_servers, se, nullptr, &sv)) {
            auto                *s  = static_cast<QX_ipserver_t *>(sv);
            M_hash_strvp_enum_t *ce = nullptr;
            void                *cv = nullptr;
            M_hash_strvp_enumerate(s->by_serial, &ce);
            // The bound keeps the filling within the number of entries allocated above.
            while (list->len < cap && M_hash_strvp_enumerate_next(s->by_serial, ce, nullptr, &cv)) {
                auto *c                        = static_cast<QX_ipclient_t *>(cv);
                QX_enumerate_ipclient_entry &e = list->e[list->len++];
                e.type                         = c->dev_type;
                e.serial                       = M_strdup(c->serial);
                e.connected_ts                 = c->connected_ts;
                e.last_used_ts                 = c->last_used;
                // A held connection is asked directly. A lent one is in use by its borrower, so
                // the values stored at acceptance are used and the entry is marked as not idle.
                if (c->io != nullptr) {
                    e.addr = M_strdup(M_io_net_get_ipaddr(c->io));
                    e.port = M_io_net_get_ephemeral_port(c->io);
                    e.tls  = has_tls_layer(c->io) ? 1 : 0;
                    e.idle = 1;
                } else {
                    e.addr = M_strdup(c->addr);
                    e.port = c->port;
                    e.tls  = c->tls;
                    e.idle = 0;
                }
                // Gives one text of key=value pairs separated by semicolons, with quotes and a
                // backslash for values that need them.
                e.dev_info = M_hash_dict_serialize(c->dev->info, ';', '=', '"', '\\', 0);
            }
            M_hash_strvp_enumerate_free(ce);
        }
        M_hash_u64vp_enumerate_free(se);
    }
    M_thread_mutex_unlock(g_lock);
    return list;
}

void QX_enumerate_ipclient_destroy(QX_enumerate_ipclient_t *list)
{
    if (list == nullptr)
        return;
    for (size_t i = 0; i < list->len; i++) {
        M_free(list->e[i].serial);
        M_free(list->e[i].addr);
        M_free(list->e[i].dev_info);
    }
    M_free(list->e);
    M_free(list);
}

namespace {
// The one bounds check behind the getters below: a null list or an index past the end gives null,
// which each getter turns into its own neutral answer.
const QX_enumerate_ipclient_entry *entry(const QX_enumerate_ipclient_t *l, size_t i)
{
    return l != nullptr && i < l->len ? &l->e[i] : nullptr;
}
} // namespace

size_t QX_enumerate_ipclient_len(const QX_enumerate_ipclient_t *list)
{
    return list != nullptr ? list->len : 0;
}
int32_t QX_enumerate_ipclient_type(const QX_enumerate_ipclient_t *list, size_t idx)
{
    auto *e = entry(list, idx);
    return e != nullptr ? e->type : 0;
}
// The text belongs to the list and is valid until the list is destroyed; the same holds for the
// other string getters.
const char *QX_enumerate_ipclient_serialnum(const QX_enumerate_ipclient_t *list, size_t idx)
{
    auto *e = entry(list, idx);
    return e != nullptr ? e->serial : nullptr;
}
const char *QX_enumerate_ipclient_ipaddr(const QX_enumerate_ipclient_t *list, size_t idx)
{
    auto *e = entry(list, idx);
    return e != nullptr ? e->addr : nullptr;
}
uint16_t QX_enumerate_ipclient_port(const QX_enumerate_ipclient_t *list, size_t idx)
{
    auto *e = entry(list, idx);
    return e != nullptr ? e->port : 0;
}
bool QX_enumerate_ipclient_tls(const QX_enumerate_ipclient_t *list, size_t idx)
{
    auto *e = entry(list, idx);
    return e != nullptr && e->tls != 0;
}
// Unlike the other getters, an index out of range answers true here, so check it against the
// length before relying on the result.
bool QX_enumerate_ipclient_idle(const QX_enumerate_ipclient_t *list, size_t idx)
{
    auto *e = entry(list, idx);
    return e == nullptr || e->idle != 0;
}
// Wall-clock seconds. A client that took over a serial number starts again from the moment of the
// takeover.
int64_t QX_enumerate_ipclient_connected_ts(const QX_enumerate_ipclient_t *list, size_t idx)
{
    auto *e = entry(list, idx);
    return e != nullptr ? e->connected_ts : 0;
}
// 0 means either an index out of range or a device that was never returned from a loan.
int64_t QX_enumerate_ipclient_last_used_ts(const QX_enumerate_ipclient_t *list, size_t idx)
{
    auto *e = entry(list, idx);
    return e != nullptr ? e->last_used_ts : 0;
}
const char *QX_enumerate_ipclient_dev_info(const QX_enumerate_ipclient_t *list, size_t idx)
{
    auto *e = entry(list, idx);
    return e != nullptr ? e->dev_info : nullptr;
}

/* ---- hooks ------------------------------------------------------------------------ */

void QX_ipserver_register_log_conn(QX_ipserver_log_listen_cb listen, QX_ipserver_log_listen_cb listen_stop,
                                   QX_ipserver_log_connected_cb connected, QX_ipserver_log_disconnected_cb disconnected)
{
    // Replaces all four at once; a null argument switches that report off. The other registration
    // functions treat their own hooks in the same way. A thread that copied the hooks earlier may
    // still call an old one for a moment.
    M_thread_mutex_lock(hooks_lock());
    g_hooks.listen       = listen;
    g_hooks.listen_stop  = listen_stop;
    g_hooks.connected    = connected;
    g_hooks.disconnected = disconnected;
    M_thread_mutex_unlock(hooks_lock());
}

void QX_ipserver_register_log_conn_failure(QX_ipserver_log_failure_cb failure)
{
    M_thread_mutex_lock(hooks_lock());
    g_hooks.failure = failure;
    M_thread_mutex_unlock(hooks_lock());
}

// The warn and info hooks may be called with a null client, and the error hook gets a connection
// in place of a client.
void QX_ipserver_register_log_event(QX_ipserver_log_error_cb error, QX_ipserver_log_client_cb warn,
                                    QX_ipserver_log_client_cb info, QX_ipserver_log_debug_cb debug)
{
    M_thread_mutex_lock(hooks_lock());
    g_hooks.error = error;
    g_hooks.warn  = warn;
    g_hooks.info  = info;
    g_hooks.debug = debug;
    M_thread_mutex_unlock(hooks_lock());
}

// The event hook is called with 1 for a new connection, where true turns it away, and with 2 after
// a failure, where its answer is ignored.
void QX_ipserver_register_ipblacklist(QX_ipserver_ban_event_cb event, QX_ipserver_is_banned_cb is_banned)
{
    M_thread_mutex_lock(hooks_lock());
    g_hooks.ban_event = event;
    g_hooks.is_banned = is_banned;
    M_thread_mutex_unlock(hooks_lock());
}

// Called once the device can be looked up by serial number but before it is free to be borrowed.
void QX_ipserver_register_device_opened(QX_ipserver_device_opened_cb opened)
{
    M_thread_mutex_lock(hooks_lock());
    g_hooks.opened = opened;
    M_thread_mutex_unlock(hooks_lock());
}

// Called after each successful heartbeat; an answer of false disconnects the device.
void QX_ipserver_register_device_heartbeat(QX_ipserver_device_heartbeat_cb heartbeat)
{
    M_thread_mutex_lock(hooks_lock());
    g_hooks.heartbeat = heartbeat;
    M_thread_mutex_unlock(hooks_lock());
}
