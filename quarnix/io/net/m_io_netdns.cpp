// Resolving TCP client: a "NET" layer that resolves a host name and races
// one raw TCP client per address, staggered, keeping the first to connect.
#include "quarnix/io/m_io_int.hpp"
#include "quarnix/io/net/m_io_net_int.hpp"

#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/io/m_dns.h>

#include <atomic>

using namespace quarnix::io::net;

namespace {

// Handed to the resolver with each look-up; the client clears it when it
// is reset, moved or destroyed, so a late answer finds nobody and is
// dropped. The answer always frees it.
struct resolve_token {
    // resolved reads this before it holds the io's lock, while drop_token may be clearing it from
    // another thread, so it has to be atomic. Null means the client no longer wants the answer.
    std::atomic<M_io_layer_t *> layer;
};

// The layer's handle. common has to stay the first member, because code that only knows the layer
// name casts the handle to net_common to read is_client.
struct netdns_handle {
    net_common          common; // is_client true
    char               *host;
    uint16_t            port;
    M_io_net_type_t     type;
    uint32_t            state;
    // Applied to the candidates when resolved creates them, not at client creation.
    M_io_net_settings_t settings;
    M_event_timer_t    *timer;  // stagger
    // Set by nd_process once a DISCONNECTED or ERROR has gone up; later ones are then held back.
    bool                reported_down;
    M_dns_t            *dns;
    // One slot per resolved address, in the resolver's order. A slot is null when its client could
    // not be created or has been dropped, so scans must skip nulls, and the others keep their
    // index.
    M_io_t            **cands;
    size_t              ncands;
    // Index of the candidate started last. Slots after it have not been tried yet, which is why
    // searches for the next one begin at current + 1.
    size_t              current;
    // The winner or, when every address failed, the last candidate to fail, kept for its error
    // text and address. It is owned here and no longer sits in cands.
    M_io_t             *connected;
    // Text for failures that leave no candidate to ask, such as a failed look-up.
    char                errtext[256];
    int64_t             resolve_start_us;
    uint64_t            resolve_ms;
    int64_t             connect_start_us;
    uint64_t            connect_ms;
    resolve_token      *token;
};

// Only valid for a layer known to be a resolving client; timing checks is_client before it calls
// this.
netdns_handle *hnd(M_io_layer_t *layer)
{
    return reinterpret_cast<netdns_handle *>(M_io_layer_get_handle(layer));
}

// Whole milliseconds, rounded down: 1999 microseconds give 1. A negative difference counts as 0
// rather than wrapping to a huge unsigned value.
uint64_t since_ms(int64_t start_us)
{
    int64_t d = quarnix::io::mono_us() - start_us;
    return d < 0 ? 0 : static_cast<uint64_t>(d) / 1000;
}

// Cuts the tie to a look-up still under way without freeing the token: the resolver still holds
// that pointer, and resolved frees it when the answer comes.
void drop_token(netdns_handle *h)
{
    if (h->token != nullptr)
        h->token->layer = nullptr;
    h->token = nullptr;
}

void stagger_stop(netdns_handle *h)
{
    if (h->timer != nullptr)
        M_event_timer_remove(h->timer);
    h->timer = nullptr;
}

// Drops the candidate array, and with destroy also the clients in it. connected is not touched, so
// a candidate moved there must have its slot cleared first or it would be destroyed while still in
// use.
void cands_free(netdns_handle *h, bool destroy)
{
    if (destroy) {
        for (size_t i = 0; i < h->ncands; i++)
            M_io_destroy(h->cands[i]);
    }
    M_free(h->cands);
    h->cands   = nullptr;
    h->ncands  = 0;
    h->current = 0;
}

void cand_cb(M_event_t *e, M_event_type_t type, M_io_t *cand, void *arg);
void stagger_arm(M_io_layer_t *layer);

bool start_at(M_io_layer_t *layer, size_t idx)
{
    netdns_handle *h  = hnd(layer);
    M_io_t        *io = M_io_layer_get_io(layer);
    // Set before the attempt and left there if it fails, so that a later search goes on behind
    // this slot instead of trying it again.
    h->current        = idx;
    if (!M_event_add(M_io_get_event(io), h->cands[idx], cand_cb, io))
        return false;
    // Armed only after a successful start, so the wait for the next address counts from this one.
    stagger_arm(layer);
    return true;
}

// Starts the next untried candidate, passing over empty slots and those that cannot be added to
// the event. False means no address is left to start, though earlier ones may still be connecting.
bool start_next(M_io_layer_t *layer)
{
    netdns_handle *h = hnd(layer);
    for (size_t i = h->current + 1; i < h->ncands; i++) {
        if (h->cands[i] != nullptr && start_at(layer, i))
            return true;
    }
    return false;
}

void stagger_fire(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto         *io    = static_cast<M_io_t *>(arg);
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, layer_name);
    if (layer == nullptr)
        return;
    netdns_handle *h = hnd(layer);
    // Has to be cleared before start_next, which reaches stagger_stop through stagger_arm and
    // would otherwise remove a timer that is already gone.
    h->timer         = nullptr; // one-shot, frees itself
    // The race may have been decided or given up by the time the timer fires; then no further
    // address may be started.
    if (h->state == NET_STATE_CONNECTING)
        start_next(layer);
    M_io_layer_release(layer);
}

// Replaces any running timer by a fresh one, but only if a candidate is left behind current. With
// the default of 100 ms and three addresses that do not answer, the starts fall at about 0, 100
// and 200 ms.
void stagger_arm(M_io_layer_t *layer)
{
    netdns_handle *h = hnd(layer);
    stagger_stop(h);
    bool more = false;
    for (size_t i = h->current + 1; i < h->ncands && !more; i++)
        more = h->cands[i] != nullptr;
    if (!more)
        return;
    // A setting of 0 means the default, not an immediate start of all addresses.
    uint64_t ms = h->settings.connect_failover_ms == 0 ? default_connect_failover_ms : h->settings.connect_failover_ms;
    h->timer    = M_event_timer_oneshot(M_io_get_event(M_io_layer_get_io(layer)), M_MIN(ms, M_EVENT_TIMER_MAX_MS), true,
                                        stagger_fire, M_io_layer_get_io(layer));
}

// Begins the race at the first usable slot. nd_init also calls it for a client that moved to
// another event in mid-race, so the connect time and the staggering start afresh there.
bool start_candidates(M_io_layer_t *layer)
{
    netdns_handle *h = hnd(layer);
    for (size_t i = 0; i < h->ncands; i++) {
        if (h->cands[i] == nullptr)
            continue;
        // Must be set before the candidate is added, since cand_cb takes a CONNECTED only in this
        // state.
        h->state            = NET_STATE_CONNECTING;
        h->connect_start_us = quarnix::io::mono_us();
        if (start_at(layer, i))
            return true;
    }
    return false;
}

// Ends the client before any candidate could decide the outcome. The event carries the same error
// code for each cause; errtext, returned by nd_errormsg, tells them apart.
void fail(M_io_layer_t *layer, const char *text)
{
    netdns_handle *h = hnd(layer);
    h->state         = NET_STATE_ERROR;
    M_snprintf(h->errtext, sizeof(h->errtext), "%s", text);
    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_NOTFOUND);
}

// Takes the resolver's answer, turns each address into a raw client and starts the race. On each
// path it frees the token exactly once.
void resolved(const M_list_str_t *ipaddrs, void *cb_data, M_dns_result_t result)
{
    auto         *token = static_cast<resolve_token *>(cb_data);
    M_io_layer_t *layer = token->layer.load();
    if (layer == nullptr) {
        M_free(token);
        return;
    }
    M_io_t *io = M_io_layer_get_io(layer);
    M_io_lock(io);
    netdns_handle *h = hnd(layer);
    // Compared again under the lock: the client may have dropped this look-up, or begun another
    // with a new token, after the load above. Such an answer must not touch the handle.
    if (h->token != token) {
        M_io_unlock(io);
        M_free(token);
        return;
    }
    h->token      = nullptr;
    h->resolve_ms = since_ms(h->resolve_start_us);
    M_free(token);
    // Takes each code up to this one as a success, cached answers included, so it depends on the
    // order of the result codes.
    if (result <= M_DNS_RESULT_SUCCESS_CACHE_EVICT) {
        size_t n  = M_list_str_len(ipaddrs);
        // The extra element keeps the size above zero when the answer holds no address; ncands
        // does not count it.
        h->cands  = static_cast<M_io_t **>(M_malloc_zero(sizeof(M_io_t *) * (n + 1)));
        h->ncands = n;
        for (size_t i = 0; i < n; i++) {
            // The wanted address family was already given to the look-up, so whatever came back is
            // accepted here. A null result stays in its slot and is skipped later.
            h->cands[i] = M_io_netraw_client_create(M_list_str_at(ipaddrs, i), h->port, M_IO_NET_ANY);
            if (h->cands[i] != nullptr)
                M_io_net_set_settings(h->cands[i], &h->settings);
        }
        // Reached with an empty list, with no client created, or with none that could be added to
        // the event.
        if (!start_candidates(layer)) {
            cands_free(h, true);
            fail(layer, "Unable to start IP connection");
        }
    } else {
        const char *text = "DNS Invalid Request";
        if (result == M_DNS_RESULT_SERVFAIL)
            text = "DNS Server Failure";
        else if (result == M_DNS_RESULT_NOTFOUND)
            text = "Host not found";
        else if (result == M_DNS_RESULT_TIMEOUT)
            text = "DNS Timeout";
        fail(layer, text);
    }
    M_io_unlock(io);
}

// Receives the events of the raw clients; arg is the client's own io, cand the raw one. It settles
// the race while connecting and afterwards passes on what the winner reports.
void cand_cb(M_event_t *, M_event_type_t type, M_io_t *cand, void *arg)
{
    auto         *io    = static_cast<M_io_t *>(arg);
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, layer_name);
    if (layer == nullptr)
        return;
    netdns_handle *h = hnd(layer);
    // Once the layer is down the winner's own events are dropped here, so an end already met by a
    // read or write is not reported twice.
    if (h->state == NET_STATE_DISCONNECTED || h->state == NET_STATE_ERROR || type > M_EVENT_TYPE_WRITE) {
        M_io_layer_release(layer);
        return;
    }
    switch (type) {
        case M_EVENT_TYPE_CONNECTED: {
            if (h->state != NET_STATE_CONNECTING)
                break;
            size_t j = h->ncands;
            // Only slots up to current have been started, so only they can have connected. j stays
            // at ncands when cand is not found.
            for (size_t i = 0; i <= h->current && i < h->ncands; i++) {
                if (h->cands[i] == cand)
                    j = i;
            }
            if (j == h->ncands)
                break;
            for (size_t i = 0; i < h->ncands; i++) {
                if (i == j || h->cands[i] == nullptr)
                    continue;
                // Candidates ahead of the winner had a head start and still lost, so they are
                // remembered as slow; later ones are not judged. With three addresses and the
                // second winning, the first is marked slow, the second good, and the third is
                // destroyed unmarked. The address has to be read before the candidate is
                // destroyed.
                if (i < j)
                    M_dns_happyeyeballs_update(h->dns, M_io_net_get_ipaddr(h->cands[i]), M_HAPPYEB_STATUS_SLOW);
                M_io_destroy(h->cands[i]);
                h->cands[i] = nullptr;
            }
            stagger_stop(h);
            M_dns_happyeyeballs_update(h->dns, M_io_net_get_ipaddr(cand), M_HAPPYEB_STATUS_GOOD);
            h->connected  = cand;
            h->cands[j]   = nullptr;
            h->state      = NET_STATE_CONNECTED;
            h->connect_ms = since_ms(h->connect_start_us);
            // Only the array is left to free: the losers are destroyed and the winner has moved to
            // connected.
            cands_free(h, false);
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
            break;
        }
        case M_EVENT_TYPE_READ:
        case M_EVENT_TYPE_WRITE:
            if (cand == h->connected)
                M_io_layer_softevent_add(layer, false, type, M_IO_ERROR_SUCCESS);
            break;
        case M_EVENT_TYPE_DISCONNECTED:
            // The state is left alone here; nd_process changes it when the event passes.
            if (cand == h->connected)
                M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
            break;
        case M_EVENT_TYPE_ERROR:
            if (h->state == NET_STATE_CONNECTING) {
                size_t j = h->ncands;
                for (size_t i = 0; i < h->ncands; i++) {
                    if (h->cands[i] == cand)
                        j = i;
                }
                if (j == h->ncands)
                    break;
                M_dns_happyeyeballs_update(h->dns, M_io_net_get_ipaddr(cand), M_HAPPYEB_STATUS_BAD);
                // A failure starts the next address at once instead of waiting for the timer. If
                // the first of three fails after 20 ms, the second starts then, and the third is
                // due a full interval later.
                if (start_next(layer)) {
                    M_io_destroy(cand);
                    h->cands[j] = nullptr;
                    break;
                }
                bool others = false;
                for (size_t i = 0; i < h->ncands; i++)
                    others = others || (i != j && h->cands[i] != nullptr);
                // Nothing is left to start, but another attempt is still open and may yet win, so
                // this failure is not reported.
                if (others) {
                    M_io_destroy(cand);
                    h->cands[j] = nullptr;
                    break;
                }
                // The last one left: its failure is the client's.
                h->cands[j]   = nullptr;
                // Kept rather than destroyed, so that its error text and address can still be
                // asked for.
                h->connected  = cand;
                h->state      = NET_STATE_ERROR;
                h->connect_ms = since_ms(h->connect_start_us);
                // The failed candidate's slot was cleared above, so it survives this call.
                cands_free(h, true);
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_io_get_error(cand));
            } else if (cand == h->connected) {
                M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_ERROR, M_io_get_error(cand));
            }
            break;
        default:
            break;
    }
    M_io_layer_release(layer);
}

/* ---- layer callbacks ----------------------------------------------------------- */

bool nd_init(M_io_layer_t *layer)
{
    netdns_handle *h  = hnd(layer);
    M_io_t        *io = M_io_layer_get_io(layer);
    M_event_t     *e  = M_io_get_event(io);
    switch (h->state) {
        case NET_STATE_INIT: {
            h->state            = NET_STATE_RESOLVING;
            h->resolve_start_us = quarnix::io::mono_us();
            drop_token(h);
            auto *t  = static_cast<resolve_token *>(M_malloc_zero(sizeof(resolve_token)));
            t->layer = layer;
            // Stored before the look-up begins, because resolved discards an answer whose token is
            // not the one in the handle.
            h->token = t;
            M_dns_gethostbyname(h->dns, e, h->host, h->type, resolved, t);
            return true;
        }
        // Candidates survived the move but were removed from the old event; those not yet dropped
        // are started again from the first slot.
        case NET_STATE_CONNECTING:
            return start_candidates(layer);
        case NET_STATE_CONNECTED:
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
            return M_event_add(e, h->connected, cand_cb, io);
        case NET_STATE_DISCONNECTING:
            return M_event_add(e, h->connected, cand_cb, io);
        default:
            return true;
    }
}

// Returning true holds an event back, false lets it go on up. After a read meets the end, the
// state is already DISCONNECTED but reported_down is still false, so the first DISCONNECTED passes
// and sets the flag, and a second one is stopped.
bool nd_process(M_io_layer_t *layer, M_event_type_t *type)
{
    netdns_handle *h = hnd(layer);
    if (h->state == NET_STATE_INIT || h->state == NET_STATE_DISCONNECTED || h->state == NET_STATE_ERROR) {
        if ((*type != M_EVENT_TYPE_DISCONNECTED && *type != M_EVENT_TYPE_ERROR) || h->reported_down)
            return true;
    }
    // While disconnecting, the user is not invited to write more.
    if (h->state == NET_STATE_DISCONNECTING && *type == M_EVENT_TYPE_WRITE)
        return true;
    if (*type == M_EVENT_TYPE_DISCONNECTED) {
        h->state         = NET_STATE_DISCONNECTED;
        h->reported_down = true;
    } else if (*type == M_EVENT_TYPE_ERROR) {
        h->state         = NET_STATE_ERROR;
        h->reported_down = true;
    }
    return false;
}

// Decides whether a transfer may reach the winner. Without one, as during the look-up or the race,
// it is INVALID; a layer that is down answers DISCONNECT or ERROR to match its state.
M_io_error_t transfer_state(netdns_handle *h, bool writing)
{
    if (h->connected == nullptr)
        return M_IO_ERROR_INVALID;
    bool ok   = h->state == NET_STATE_CONNECTED || (writing && h->state == NET_STATE_DISCONNECTING);
    bool down = h->state == NET_STATE_DISCONNECTED || h->state == NET_STATE_ERROR;
    if (!ok && (h->reported_down || down))
        return h->state == NET_STATE_DISCONNECTED ? M_IO_ERROR_DISCONNECT : M_IO_ERROR_ERROR;
    return M_IO_ERROR_SUCCESS;
}

// A transfer that met the end of the stream or a failure puts the layer down.
// The stack turns the failure into an event that starts at this layer, and
// that event is the one the user hears of: the flag that lets only one
// through is set when it passes (nd_process), not here, and the winner's own
// event for the same end is dropped by the candidate callback.
void after_transfer(netdns_handle *h, M_io_error_t err)
{
    if (err == M_IO_ERROR_DISCONNECT)
        h->state = NET_STATE_DISCONNECTED;
    else if (err > M_IO_ERROR_DISCONNECT && M_io_error_is_critical(err))
        h->state = NET_STATE_ERROR;
}

M_io_error_t nd_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *meta)
{
    netdns_handle *h   = hnd(layer);
    M_io_error_t   err = transfer_state(h, false);
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    // The length goes in as the room in buf and comes back through the same variable as the count
    // read.
    err = M_io_read_meta(h->connected, buf, *read_len, read_len, meta);
    after_transfer(h, err);
    return err;
}

M_io_error_t nd_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *meta)
{
    netdns_handle *h   = hnd(layer);
    M_io_error_t   err = transfer_state(h, true);
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    err = M_io_write_meta(h->connected, buf, *write_len, write_len, meta);
    after_transfer(h, err);
    return err;
}

// Takes everything off the event the io is leaving, but keeps the candidates and the winner for
// nd_init to add to the next one.
void nd_unregister(M_io_layer_t *layer)
{
    netdns_handle *h = hnd(layer);
    stagger_stop(h);
    if (h->state == NET_STATE_CONNECTING) {
        // Slots behind current were never added to the event, so there is nothing to remove for
        // them.
        for (size_t i = 0; i <= h->current && i < h->ncands; i++) {
            if (h->cands[i] != nullptr)
                M_event_remove(h->cands[i]);
        }
    }
    if (h->connected != nullptr)
        M_event_remove(h->connected);
    // A look-up cannot be carried along: its token is dropped, so its answer is ignored, and going
    // back to INIT makes nd_init ask again.
    if (h->state == NET_STATE_RESOLVING) {
        drop_token(h);
        h->state = NET_STATE_INIT;
    }
}

// True means there is nothing to wait for, which includes a client still resolving or connecting.
// False means the close is under way and its end will arrive through cand_cb.
bool nd_disconnect(M_io_layer_t *layer)
{
    netdns_handle *h = hnd(layer);
    if (h->state == NET_STATE_DISCONNECTING)
        return false;
    if (h->state != NET_STATE_CONNECTED || h->connected == nullptr)
        return true;
    // Set before the call so that events it leads to already find the layer disconnecting.
    h->state = NET_STATE_DISCONNECTING;
    M_io_disconnect(h->connected);
    return false;
}

// Returns the handle to the state nd_init starts from. Host, port, type, settings and resolver are
// kept, so the same client can resolve and connect again.
bool nd_reset(M_io_layer_t *layer)
{
    netdns_handle *h = hnd(layer);
    drop_token(h);
    stagger_stop(h);
    cands_free(h, true);
    M_io_destroy(h->connected);
    h->connected        = nullptr;
    h->state            = NET_STATE_INIT;
    h->reported_down    = false;
    h->resolve_start_us = 0;
    h->resolve_ms       = 0;
    h->connect_start_us = 0;
    h->connect_ms       = 0;
    h->errtext[0]       = '\0';
    return true;
}

// nd_reset releases all that belongs to a connection, leaving the host and the handle. The
// resolver is not released here, and a token still in flight is freed by resolved.
void nd_destroy(M_io_layer_t *layer)
{
    netdns_handle *h = hnd(layer);
    nd_reset(layer);
    M_free(h->host);
    M_free(h);
}

M_io_state_t nd_state(M_io_layer_t *layer) { return io_state_of(hnd(layer)->state); }

bool nd_errormsg(M_io_layer_t *layer, char *error, size_t err_len)
{
    netdns_handle *h = hnd(layer);
    // The raw client's own text comes first; errtext serves when there is no such client or it has
    // nothing to say.
    if (h->connected != nullptr) {
        M_io_get_error_string(h->connected, error, err_len);
        if (error[0] != '\0')
            return true;
    }
    if (h->state == NET_STATE_ERROR && h->errtext[0] != '\0') {
        M_snprintf(error, err_len, "%s", h->errtext);
        return true;
    }
    return false;
}

/* ---- accessors for the shared "NET" functions ------------------------------------ */

netdns_handle *as_nd(M_io_handle_t *h)
{
    return reinterpret_cast<netdns_handle *>(h);
}

// Null until the race is over; after a failed race it is the address of the last candidate to
// fail.
const char *op_ipaddr(M_io_handle_t *h)
{
    return as_nd(h)->connected == nullptr ? nullptr : M_io_net_get_ipaddr(as_nd(h)->connected);
}

uint16_t op_eport(M_io_handle_t *h)
{
    return as_nd(h)->connected == nullptr ? 0 : M_io_net_get_ephemeral_port(as_nd(h)->connected);
}

// Reports the type actually in use once connected. Before that, and after an error, it is the type
// asked for at creation, which may be M_IO_NET_ANY.
M_io_net_type_t op_type(M_io_handle_t *h)
{
    netdns_handle *d = as_nd(h);
    if (d->connected != nullptr && d->state != NET_STATE_ERROR)
        return M_io_net_get_type(d->connected);
    return d->type;
}

M_io_net_settings_t *op_settings(M_io_handle_t *h)
{
    // Points into the handle itself, so changes made before the look-up is answered reach the
    // candidates, and the pointer is good only as long as the handle.
    return &as_nd(h)->settings;
}

const char *op_host(M_io_handle_t *h)
{
    return as_nd(h)->host;
}

uint16_t op_port(M_io_handle_t *h)
{
    return as_nd(h)->port;
}

M_io_t *op_connected(M_io_handle_t *h)
{
    return as_nd(h)->connected;
}

// Filled by position, so the order must follow the members of net_client_ops.
const net_client_ops nd_ops = { op_ipaddr, op_eport, op_type, op_settings, op_host, op_port, op_connected };

// Runs fn on the handle while the layer is held. Raw connections carry the same layer name with a
// different handle, so is_client is checked first and they yield 0, as does an io without the
// layer.
template <typename Fn>
uint64_t timing(M_io_t *io, Fn fn)
{
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, layer_name);
    if (layer == nullptr)
        return 0;
    auto    *c = reinterpret_cast<net_common *>(M_io_layer_get_handle(layer));
    uint64_t r = c->is_client ? fn(hnd(layer)) : 0;
    M_io_layer_release(layer);
    return r;
}

} // namespace

// Builds the client without any network traffic; the look-up starts in nd_init. An empty host or
// port 0 is refused with *io_out set to null.
M_io_error_t M_io_net_client_create(M_io_t **io_out, M_dns_t *dns, const char *host, uint16_t port,
                                    M_io_net_type_t type)
{
    M_io_net_init_system();
    if (io_out == nullptr)
        return M_IO_ERROR_INVALID;
    *io_out = nullptr;
    if (port == 0 || M_str_isempty(host))
        return M_IO_ERROR_INVALID;
    // Lets the shared accessors reach this kind of handle; each call stores the same pointer.
    client_ops = &nd_ops;

    // Zeroed memory is what the rest relies on: state 0 is NET_STATE_INIT, and the timer, token,
    // candidates and winner start out null.
    auto *h             = static_cast<netdns_handle *>(M_malloc_zero(sizeof(netdns_handle)));
    h->common.is_client = true;
    h->host             = M_strdup(host);
    h->port             = port;
    h->type             = type;
    // Only the pointer is kept, and it is used for the look-up and for rating addresses, so the
    // resolver has to outlive that use.
    h->dns              = dns;
    M_io_net_settings_set_default(&h->settings);

    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, nd_init);
    M_io_callbacks_reg_read(cbs, nd_read);
    M_io_callbacks_reg_write(cbs, nd_write);
    M_io_callbacks_reg_processevent(cbs, nd_process);
    M_io_callbacks_reg_unregister(cbs, nd_unregister);
    M_io_callbacks_reg_disconnect(cbs, nd_disconnect);
    M_io_callbacks_reg_reset(cbs, nd_reset);
    M_io_callbacks_reg_destroy(cbs, nd_destroy);
    M_io_callbacks_reg_state(cbs, nd_state);
    M_io_callbacks_reg_errormsg(cbs, nd_errormsg);
    // From here on the handle belongs to the layer and is freed by nd_destroy.
    M_io_layer_add(io, layer_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    *io_out = io;
    return M_IO_ERROR_SUCCESS;
}

uint64_t M_io_net_time_dns_ms(M_io_t *io)
{
    return timing(io, [](netdns_handle *h) {
        // A running look-up gives the time so far, a finished one its fixed duration, failed
        // look-ups included; before the first it is 0.
        return h->state == NET_STATE_RESOLVING ? since_ms(h->resolve_start_us) : h->resolve_ms;
    });
}

uint64_t M_io_net_time_connect_ms(M_io_t *io)
{
    return timing(io, [](netdns_handle *h) {
        // Counts from the start of the race, not of the winning attempt: a second address started
        // at 100 ms that connects 30 ms later gives about 130.
        return h->state == NET_STATE_CONNECTING ? since_ms(h->connect_start_us) : h->connect_ms;
    });
}
