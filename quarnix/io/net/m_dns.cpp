// Host-name resolver over c-ares with a result cache and a memory of how
// each address connected.
//
// Lock order: the resolver's loop lock, then the resolver's own lock. Every
// call into c-ares happens with both held (c-ares calls back into the loop
// for its sockets and into the cache for its answers).
#include "quarnix/io/net/m_dns_int.hpp"

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_llist.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/text/m_textcodec.h>
#include <quarnix/thread/m_thread.h>

#include <ares.h>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

namespace {

// Resolves host names without blocking the caller: M_dns_gethostbyname answers literals and fresh
// cache entries at once and queues the rest as a task on the resolver's loop. There start_query
// gives the look-up to the newest c-ares channel, whose sockets and time-outs are driven by the
// "DNS" layer through sock_state_cb, dns_process and one timer. ares_answer updates the cache,
// sorts the addresses by past connection results and puts the look-up on the done list. flush_done
// then runs the callbacks with no resolver lock held. M_dns_destroy answers whatever is left
// before it frees the shared state.
constexpr uint64_t default_query_timeout_ms = 5000;
constexpr uint64_t default_cache_timeout_s  = 3600;
constexpr int64_t  server_reload_s          = 120;
constexpr int64_t  happyeb_memory_s         = 600;
constexpr size_t   max_host_len             = 253;

std::atomic<int64_t> time_offset{ 0 };
std::atomic<int64_t> time_held{ 0 };

// One c-ares channel and the number of look-ups running on it. A replaced channel is marked
// expired but stays linked while queries is above zero, so its look-ups can finish; new ones go to
// the last channel in the list.
struct dns_channel {
    int64_t      created;
    ares_channel ch;
    uint64_t     queries;
    bool         expired;
    uint64_t     try_ms;
    dns_channel *next;
};

// Reachable both through the index by key and through the list by age; node is its place in the
// list. Addresses are fresh until inserted plus ttl, yet the entry stays longer as a fallback,
// until the resolver's cache time-out has passed.
struct cache_entry {
    char         *host;
    int           family;
    int64_t       inserted;
    int64_t       ttl;
    M_list_str_t *addrs;
    char         *key;
    M_llist_node *node;
};

// Last known connection result of one address. The index owns the record, the list gives its age.
// 48 bytes are enough for a textual IPv6 address, which takes at most 45 characters and the
// terminator.
struct heb_rec {
    int64_t       time;
    int           status;
    char          addr[48];
    M_llist_node *node;
};

// Belongs to the layer and is freed by dns_destroy, not by M_dns_destroy. The latter clears dns,
// so that late calls into the layer can tell that the resolver is gone.
struct dns_layer_handle {
    M_dns_t         *dns;
    M_event_timer_t *timer;
};

} // namespace

struct M_dns {
    // Set to false by M_dns_destroy or dns_disconnect and not set back. Look-ups test it under the
    // lock before they are queued and again before they start.
    std::atomic<bool>  accepting;
    M_thread_mutex_t  *lock;
    M_event_t         *loop;
    M_io_t            *io;
    dns_layer_handle  *layer;
    // Non-zero when the resolver made its own loop and thread; M_dns_destroy decides by it whether
    // to stop and free the loop.
    M_threadid_t       thread;
    M_llist           *cache_order;  // cache_entry*, oldest first
    M_hash_strvp_t    *cache_index;  // key -> cache_entry*
    dns_channel       *channels;     // oldest first
    M_hash_u64u64_t   *sockets;      // fd -> wait bits
    M_llist           *heb_order;    // heb_rec*, oldest first
    M_hash_strvp_t    *heb_index;    // address -> heb_rec*
    uint64_t           query_timeout_ms;
    uint64_t           cache_timeout_s;
    char              *servers;      // name servers set through the private hook
    M_llist           *pending;      // dns_query* queued but not started
    M_llist           *done;         // dns_query* answered, to be handed out
    M_event_timer_t   *flush;        // task handing out `done`, when queued
};

namespace {

const char *const dns_layer_name = "DNS";

// One look-up, owned by one stage at a time: the pending list, then c-ares, then the done list,
// then possibly a task on the asker's event. deliver frees it at the end. pnode and task are set
// only while the look-up waits to be started.
struct dns_query {
    M_dns_t               *dns;
    dns_channel           *chan;
    char                  *host;
    int                    family;
    M_event_t             *event;
    bool                   stale;
    M_dns_happyeyeballs_cb cb;
    void                  *cb_data;
    M_list_str_t          *result;
    M_dns_result_t         code;
    M_event_timer_t       *task;   // queued start on the resolver's loop
    M_llist_node          *pnode;  // in the resolver's list of queued look-ups
};

// Takes the locks in the order given at the top and releases them in reverse. Code that already
// holds just the resolver's lock must not create one with with_loop set, as that would turn the
// order round. Nesting on one thread works because the mutex is recursive, which ares_answer needs
// when c-ares calls it from inside start_query.
struct guard {
    M_dns_t *d;
    bool     loop;
    guard(M_dns_t *dns, bool with_loop) : d(dns), loop(with_loop)
    {
        if (loop)
            M_event_lock(d->loop);
        M_thread_mutex_lock(d->lock);
    }
    ~guard()
    {
        M_thread_mutex_unlock(d->lock);
        if (loop)
            M_event_unlock(d->loop);
    }
    guard(const guard &)            = delete;
    guard &operator=(const guard &) = delete;
};

/* ---- cache ------------------------------------------------------------------- */

void entry_free(cache_entry *e)
{
    M_free(e->host);
    M_free(e->key);
    M_list_str_destroy(e->addrs);
    M_free(e);
}

// Unlinks from both containers before freeing, because the key used for the removal and the list
// node are read from the entry itself. The index has no free function, so entry_free is what
// releases the memory.
void entry_remove(M_dns_t *dns, cache_entry *e)
{
    M_hash_strvp_remove(dns->cache_index, e->key, false);
    M_llist_remove_node(e->node);
    entry_free(e);
}

// The family is part of the key, so an IPv4-only answer is not used for a request that accepts
// both. With no family asked for, the host "db" gets the key "0:db". The caller frees the string.
char *cache_key(int family, const char *host)
{
    char *key = nullptr;
    M_asprintf(&key, "%d:%s", family, host);
    return key;
}

void cache_purge(M_dns_t *dns)
{
    int64_t now = quarnix::io::dns::now_s();
    for (;;) {
        M_llist_node *n = M_llist_first(dns->cache_order);
        if (n == nullptr)
            return;
        auto *e = static_cast<cache_entry *>(M_llist_node_val(n));
        // New entries go to the end of the list, so the first one that is young enough ends the
        // search. With the default of 3600 seconds, an entry inserted at 1000 survives until 4599
        // and is dropped at 4600. The ttl plays no part here, which is what keeps outdated entries
        // at hand for ares_answer.
        if (e->inserted + static_cast<int64_t>(dns->cache_timeout_s) > now)
            return;
        entry_remove(dns, e);
    }
}

// Purges first, so an entry returned here is within the cache time-out, though it may be past its
// ttl; callers check that themselves. The pointer stays the cache's and holds only while the
// resolver's lock is kept.
cache_entry *cache_find(M_dns_t *dns, int family, const char *host)
{
    cache_purge(dns);
    char *key = cache_key(family, host);
    auto *e   = static_cast<cache_entry *>(M_hash_strvp_get_direct(dns->cache_index, key));
    M_free(key);
    return e;
}

/* ---- happy eyeballs ------------------------------------------------------------ */

void heb_purge(M_dns_t *dns)
{
    int64_t now = quarnix::io::dns::now_s();
    for (;;) {
        M_llist_node *n = M_llist_first(dns->heb_order);
        if (n == nullptr)
            return;
        auto *r = static_cast<heb_rec *>(M_llist_node_val(n));
        if (r->time + happyeb_memory_s > now)
            return;
        M_llist_remove_node(n);
        // Passing true lets the index free the record through heb_free, so r must not be used
        // after this line.
        M_hash_strvp_remove(dns->heb_index, r->addr, true);
    }
}

struct sort_rec {
    uint64_t    rank;
    const char *addr;
    int         status;
};

// Addresses interleaved by family (IPv6 first), then ordered by how they
// connected before and by their rank within their family.
M_list_str_t *heb_sort(M_dns_t *dns, const M_list_str_t *in)
{
    heb_purge(dns);
    size_t    n    = M_list_str_len(in);
    // One spare element keeps the size above zero for an empty list.
    auto     *recs = static_cast<sort_rec *>(M_malloc_zero(sizeof(sort_rec) * (n + 1)));
    size_t    n6 = 0, n4 = 0;
    for (size_t i = 0; i < n; i++) {
        if (M_str_chr(M_list_str_at(in, i), ':') != nullptr)
            n6++;
        else
            n4++;
    }
    size_t i6 = 0, i4 = 0, c6 = 0, c4 = 0;
    auto   next_of = [&](bool v6, size_t &from) -> const char * {
        while (from < n) {
            const char *a = M_list_str_at(in, from++);
            if ((M_str_chr(a, ':') != nullptr) == v6)
                return a;
        }
        return nullptr;
    };
    for (size_t pos = 0; pos < n; pos++) {
        // Even places take IPv6 and odd ones IPv4, and once a family has run out the other fills
        // the rest. Three IPv6 and one IPv4 address come out as 6, 4, 6, 6 with the ranks 0, 0, 1,
        // 2. The counters also keep next_of from being asked for a family with nothing left, so a
        // is not null.
        bool want6 = (pos % 2 == 0) ? (c6 < n6) : !(c4 < n4);
        const char *a = want6 ? next_of(true, i6) : next_of(false, i4);
        recs[pos].rank = want6 ? c6++ : c4++;
        recs[pos].addr = a;
        auto *r        = static_cast<heb_rec *>(M_hash_strvp_get_direct(dns->heb_index, a));
        recs[pos].status = r == nullptr ? M_HAPPYEB_STATUS_UNKNOWN : r->status;
    }
    // Insertion sort: the lists are a handful of addresses.
    for (size_t i = 1; i < n; i++) {
        sort_rec k = recs[i];
        size_t   j = i;
        // A lower status value goes first, then a lower rank. Equal pairs are not swapped, so of
        // an IPv6 and an IPv4 address with the same status and rank the IPv6 one stays in front,
        // as the interleaving placed it.
        while (j > 0 && (recs[j - 1].status > k.status ||
                         (recs[j - 1].status == k.status && recs[j - 1].rank > k.rank))) {
            recs[j] = recs[j - 1];
            j--;
        }
        recs[j] = k;
    }
    M_list_str_t *out = M_list_str_create(M_LIST_STR_NONE);
    for (size_t i = 0; i < n; i++)
        M_list_str_insert(out, recs[i].addr);
    M_free(recs);
    return out;
}

/* ---- channels ------------------------------------------------------------------- */

void sock_state_cb(void *data, ares_socket_t fd, int readable, int writable);

size_t server_count(dns_channel *ch)
{
    struct ares_addr_node *servers = nullptr;
    // No channel and a failed query both count as 0, for which channel_reload has its own divisor.
    if (ch == nullptr || ares_get_servers(ch->ch, &servers) != ARES_SUCCESS)
        return 0;
    size_t n = 0;
    for (struct ares_addr_node *s = servers; s != nullptr; s = s->next)
        n++;
    ares_free_data(servers);
    return n;
}

dns_channel *newest(M_dns_t *dns)
{
    dns_channel *c = dns->channels;
    while (c != nullptr && c->next != nullptr)
        c = c->next;
    return c;
}

void channel_destroy(dns_channel *c)
{
    // ares_destroy answers the running look-ups through ares_answer, which still lowers
    // c->queries. The memory may therefore go only afterwards.
    ares_destroy(c->ch);
    M_free(c);
}

// Makes a new channel when forced or when the newest is due for a reload.
bool channel_reload(M_dns_t *dns, bool force)
{
    dns_channel *cur = newest(dns);
    // A channel made at 1000 is kept up to 1119 and replaced at 1120, which picks up changed
    // system settings while the program runs.
    if (!force && cur != nullptr && cur->created + server_reload_s > quarnix::io::dns::now_s())
        return true;
    size_t   nservers = server_count(cur);
    // The query time-out is divided among two tries at each server of the channel in use so far.
    // With 5000 ms and two servers that is 5000 / 4 = 1250 ms a try; with no known server it is
    // 5000 / 6 = 833 ms. The floor of 1 covers time-outs smaller than the divisor.
    uint64_t divisor  = nservers == 0 ? 6 : 2 * nservers;
    uint64_t try_ms   = dns->query_timeout_ms / divisor;
    if (try_ms == 0)
        try_ms = 1;

    struct ares_options opts;
    M_mem_set(&opts, 0, sizeof(opts));
    opts.timeout            = static_cast<int>(try_ms);
    opts.tries              = 2;
    opts.sock_state_cb      = sock_state_cb;
    opts.sock_state_cb_data = dns;
    ares_channel ch         = nullptr;
    int          rc = ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB);
    if (rc == ARES_SUCCESS && dns->servers != nullptr && ares_set_servers_ports_csv(ch, dns->servers) != ARES_SUCCESS)
        rc = ARES_EBADSTR;
    if (rc != ARES_SUCCESS) {
        if (ch != nullptr)
            ares_destroy(ch);
        printf("ares_init_options failed (%d): %s\n", rc, ares_strerror(rc));
        // A failed reload is no failure for the caller as long as the previous channel can go on
        // serving; at creation there is none and the result is false.
        return cur != nullptr && !cur->expired;
    }
    auto *c    = static_cast<dns_channel *>(M_malloc_zero(sizeof(dns_channel)));
    c->created = quarnix::io::dns::now_s();
    c->ch      = ch;
    c->try_ms  = try_ms;
    if (cur != nullptr) {
        cur->expired = true;
        cur->next    = c;
    } else {
        dns->channels = c;
    }
    // Drop replaced channels nothing runs on any more.
    dns_channel **pp = &dns->channels;
    // The newest channel is not expired, so the list cannot become empty here. A replaced channel
    // that is still busy is left for a later reload or for channels_destroy_all. The pointer to
    // the link lets the head be removed like any other element.
    while (*pp != nullptr) {
        dns_channel *x = *pp;
        if (x->expired && x->queries == 0) {
            *pp = x->next;
            channel_destroy(x);
        } else {
            pp = &x->next;
        }
    }
    return true;
}

void channels_destroy_all(M_dns_t *dns)
{
    while (dns->channels != nullptr) {
        dns_channel *c = dns->channels;
        dns->channels  = c->next;
        // Queries still in flight are answered (cancelled) from inside.
        channel_destroy(c);
    }
}

void rearm_timer(M_dns_t *dns);

/* ---- answers -------------------------------------------------------------------- */

void deliver(dns_query *q)
{
    // The list is destroyed as soon as the callback returns, so a callback that needs the
    // addresses later must copy them. On failure the list may be null.
    q->cb(q->result, q->cb_data, q->code);
    M_list_str_destroy(q->result);
    M_free(q->host);
    M_free(q);
}

void deliver_task(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    deliver(static_cast<dns_query *>(arg));
}

void dispatch(dns_query *q)
{
    // Without an event, or when its loop does not take the task, the callback runs here on the
    // current thread, so that the question does not go unanswered.
    if (q->event == nullptr || !M_event_queue_task(q->event, deliver_task, q))
        deliver(q);
}

// Hands out every answered look-up; runs with no lock held.
void flush_done(M_dns_t *dns)
{
    for (;;) {
        dns_query *q = nullptr;
        // The lock covers just the removal of one look-up. Callbacks may ask the resolver again or
        // take other locks, which must not happen under it.
        M_thread_mutex_lock(dns->lock);
        if (M_llist_first(dns->done) != nullptr)
            q = static_cast<dns_query *>(M_llist_take_node(M_llist_first(dns->done)));
        M_thread_mutex_unlock(dns->lock);
        if (q == nullptr)
            return;
        dispatch(q);
    }
}

void flush_task(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *dns = static_cast<M_dns_t *>(arg);
    M_event_lock(dns->loop);
    // Cleared before the list is drained, so an answer that arrives during the draining queues a
    // new task instead of relying on this one.
    dns->flush = nullptr;
    M_event_unlock(dns->loop);
    flush_done(dns);
}

// The split decides what happens to the cache: NOTFOUND makes ares_answer drop the entry, while
// TIMEOUT and SERVFAIL let an older entry stand in. Look-ups cancelled by ares_destroy count as
// time-outs.
M_dns_result_t map_status(int status)
{
    switch (status) {
        case ARES_SUCCESS:
            return M_DNS_RESULT_SUCCESS;
        case ARES_ENODATA:
        case ARES_ENOTFOUND:
        case ARES_EFORMERR:
            return M_DNS_RESULT_NOTFOUND;
        case ARES_ETIMEOUT:
        case ARES_ECANCELLED:
            return M_DNS_RESULT_TIMEOUT;
        default:
            return M_DNS_RESULT_SERVFAIL;
    }
}

void ares_answer(void *arg, int status, int, struct ares_addrinfo *res)
{
    auto          *q      = static_cast<dns_query *>(arg);
    M_dns_t       *dns    = q->dns;
    M_dns_result_t result = map_status(status);
    {
        // The loop lock is already held by whoever called into c-ares, so just the resolver's own
        // lock is taken again.
        guard        g(dns, false);
        cache_entry *e = cache_find(dns, q->family, q->host);
        // The name is known to have no answer now, so the old addresses must not be offered as a
        // fallback further down.
        if (result == M_DNS_RESULT_NOTFOUND && e != nullptr) {
            entry_remove(dns, e);
            e = nullptr;
        }
        if (result == M_DNS_RESULT_SUCCESS) {
            if (e != nullptr)
                entry_remove(dns, e);
            e           = static_cast<cache_entry *>(M_malloc_zero(sizeof(cache_entry)));
            e->host     = M_strdup(q->host);
            e->family   = q->family;
            e->inserted = quarnix::io::dns::now_s();
            e->addrs    = M_list_str_create(M_LIST_STR_NONE);
            e->key      = cache_key(q->family, q->host);
            // -1 stands for no positive ttl seen yet. The smallest positive value of addresses and
            // aliases wins: addresses with 300 and 60 behind an alias with 30 give 30. Zeros are
            // skipped, so they do not pull the minimum down.
            int64_t ttl = -1;
            for (struct ares_addrinfo_node *n = res != nullptr ? res->nodes : nullptr; n != nullptr; n = n->ai_next) {
                char text[128];
                if (n->ai_family == AF_INET) {
                    auto *sa = reinterpret_cast<struct sockaddr_in *>(n->ai_addr);
                    if (ares_inet_ntop(AF_INET, &sa->sin_addr, text, sizeof(text)) == nullptr)
                        continue;
                } else if (n->ai_family == AF_INET6) {
                    auto *sa = reinterpret_cast<struct sockaddr_in6 *>(n->ai_addr);
                    if (ares_inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof(text)) == nullptr)
                        continue;
                } else {
                    continue;
                }
                M_list_str_insert(e->addrs, text);
                if (n->ai_ttl > 0 && (ttl < 0 || n->ai_ttl < ttl))
                    ttl = n->ai_ttl;
            }
            for (struct ares_addrinfo_cname *c = res != nullptr ? res->cnames : nullptr; c != nullptr; c = c->next) {
                if (c->ttl > 0 && (ttl < 0 || c->ttl < ttl))
                    ttl = c->ttl;
            }
            // Records that all say 0 mean "do not keep": one second.
            if (ttl < 0)
                ttl = 1;
            if (ttl > static_cast<int64_t>(dns->cache_timeout_s))
                ttl = static_cast<int64_t>(dns->cache_timeout_s);
            e->ttl = ttl < 1 ? 1 : ttl;
            // A success without a usable address is turned into NOTFOUND. The earlier entry was
            // removed above, so nothing is left to fall back on. The new one is not linked yet,
            // hence entry_free and not entry_remove.
            if (M_list_str_len(e->addrs) == 0) {
                entry_free(e);
                e      = nullptr;
                result = M_DNS_RESULT_NOTFOUND;
            } else {
                M_hash_strvp_insert(dns->cache_index, e->key, e);
                e->node = M_llist_insert(dns->cache_order, e);
            }
        }
        // After a time-out or server failure an entry that is still cached is served, even past
        // its ttl. The comparison depends on the failure codes being numbered above the success
        // codes.
        if (result > M_DNS_RESULT_SUCCESS_CACHE_EVICT && e != nullptr)
            result = M_DNS_RESULT_SUCCESS_CACHE;
        if (e != nullptr)
            q->result = heb_sort(dns, e->addrs);
        // The test against zero keeps the unsigned count from wrapping. Once it reaches zero on an
        // expired channel, the next reload may destroy that channel.
        if (q->chan != nullptr && q->chan->queries > 0)
            q->chan->queries--;
    }
    if (res != nullptr)
        ares_freeaddrinfo(res);
    // A fresh answer that replaced an outdated entry gets a code of its own, so the asker can tell
    // it from a first look-up.
    q->code = (result == M_DNS_RESULT_SUCCESS && q->stale) ? M_DNS_RESULT_SUCCESS_CACHE_EVICT : result;
    // Handed out later, with no lock of the resolver held: the asking loop's
    // lock must never be taken under the resolver's.
    // (Callers of c-ares hold the resolver's loop lock, which also guards
    // the flush task's handle.)
    bool need;
    {
        guard g(dns, false);
        M_llist_insert(dns->done, q);
        // One queued task empties the whole list, so further answers need none. When the resolver
        // is stopping, the look-up stays on the list for a task already queued or for the
        // flush_done in M_dns_destroy.
        need = dns->flush == nullptr && dns->accepting;
    }
    if (need)
        dns->flush = M_event_timer_oneshot(dns->loop, 0, true, flush_task, dns);
}

// Runs on the resolver's loop.
void start_query(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto    *q   = static_cast<dns_query *>(arg);
    M_dns_t *dns = q->dns;
    bool     run = false;
    {
        guard g(dns, true);
        // From here on M_dns_destroy no longer finds the look-up among the pending ones; c-ares or
        // the branch at the end has to answer it.
        if (q->pnode != nullptr)
            M_llist_remove_node(q->pnode);
        q->pnode = nullptr;
        q->task  = nullptr;
        if (dns->accepting && channel_reload(dns, false)) {
            dns_channel *c = newest(dns);
            if (c != nullptr) {
                // Count and channel are set before the call below because c-ares may answer from
                // inside it, and ares_answer uses both. After that call q may be finished and must
                // not be touched.
                c->queries++;
                q->chan = c;
                run     = true;
                struct ares_addrinfo_hints hints;
                M_mem_set(&hints, 0, sizeof(hints));
                hints.ai_family = q->family;
                ares_getaddrinfo(c->ch, q->host, nullptr, &hints, ares_answer, q);
                // A running timer may be the idle one (a day away) or one
                // set under an older, longer query time-out: this query's
                // first time-out must bring it closer.
                rearm_timer(dns);
            }
        }
    }
    // A resolver that stopped still answers every question asked of it.
    if (!run) {
        q->code = M_DNS_RESULT_INVALID;
        dispatch(q);
    }
}

/* ---- the "DNS" layer ------------------------------------------------------------- */

dns_layer_handle *lhnd(M_io_layer_t *layer)
{
    return reinterpret_cast<dns_layer_handle *>(M_io_layer_get_handle(layer));
}

void sock_state_cb(void *data, ares_socket_t fd, int readable, int writable)
{
    auto    *dns  = static_cast<M_dns_t *>(data);
    // c-ares reports the full set of directions it wants on a descriptor, while the loop takes
    // changes. The sockets table holds the last set, from which the difference is worked out.
    uint64_t want = (readable ? static_cast<uint64_t>(M_EVENT_WAIT_READ) : 0u) | (writable ? static_cast<uint64_t>(M_EVENT_WAIT_WRITE) : 0u);
    uint64_t have = 0;
    bool     known = M_hash_u64u64_get(dns->sockets, static_cast<uint64_t>(fd), &have);
    M_event_t *e   = dns->loop;
    if (!known) {
        if (want == 0)
            return;
        M_event_handle_modify(e, M_EVENT_MODTYPE_ADD_HANDLE, dns->io, fd, fd, static_cast<uint32_t>(want),
                              M_EVENT_CAPS_READ | M_EVENT_CAPS_WRITE);
        M_hash_u64u64_insert(dns->sockets, static_cast<uint64_t>(fd), want);
        return;
    }
    // Neither direction wanted means c-ares is done with the descriptor. It must leave the loop
    // and the table now, since the system may give the same number to another socket.
    if (want == 0) {
        M_event_handle_modify(e, M_EVENT_MODTYPE_DEL_HANDLE, dns->io, fd, fd, 0, 0);
        M_hash_u64u64_remove(dns->sockets, static_cast<uint64_t>(fd));
        return;
    }
    // Going from read to read and write adds just write; going back removes just write. Nothing is
    // sent to the loop when both sets agree.
    if ((want & ~have) != 0)
        M_event_handle_modify(e, M_EVENT_MODTYPE_ADD_WAITTYPE, dns->io, fd, fd, static_cast<uint32_t>(want & ~have), 0);
    if ((have & ~want) != 0)
        M_event_handle_modify(e, M_EVENT_MODTYPE_DEL_WAITTYPE, dns->io, fd, fd, static_cast<uint32_t>(have & ~want), 0);
    M_hash_u64u64_insert(dns->sockets, static_cast<uint64_t>(fd), want);
}

void rearm_timer(M_dns_t *dns)
{
    dns_layer_handle *h = dns->layer;
    // The timer is missing before dns_init has run and after the layer was unregistered; there is
    // nothing to arm then.
    if (h == nullptr || h->timer == nullptr)
        return;
    if (dns->channels == nullptr) {
        M_event_timer_stop(h->timer);
        return;
    }
    uint64_t best = UINT64_MAX;
    for (dns_channel *c = dns->channels; c != nullptr; c = c->next) {
        struct timeval maxtv = { 86400, 0 }, tv;
        struct timeval *r    = ares_timeout(c->ch, &maxtv, &tv);
        // The extra millisecond makes up for the division, which rounds down: 1500 microseconds
        // become 1 + 1 = 2 ms, so the timer does not fire before c-ares considers the time-out
        // reached. A channel with nothing running returns the one-day maximum.
        uint64_t ms = static_cast<uint64_t>(r->tv_sec) * 1000 + static_cast<uint64_t>(r->tv_usec) / 1000 + 1;
        if (ms < best)
            best = ms;
    }
    M_event_timer_reset(h->timer, best);
}

void timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *io = static_cast<M_io_t *>(arg);
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, dns_layer_name);
    if (layer == nullptr)
        return;
    // Calls no c-ares function itself but raises an event on the layer, so time-outs go through
    // dns_process like socket events. OTHER is the type that makes it check time-outs alone.
    M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_OTHER, M_IO_ERROR_SUCCESS);
    M_io_layer_release(layer);
}

bool dns_init(M_io_layer_t *layer)
{
    dns_layer_handle *h = lhnd(layer);
    M_io_t           *io = M_io_layer_get_io(layer);
    // dns_unregister clears the handle, so a layer registered with a loop again gets a new timer.
    // It fires once for each arming, and rearm_timer sets the next time after the channels were
    // processed.
    if (h->timer == nullptr) {
        h->timer = M_event_timer_add(M_io_get_event(io), timer_cb, io);
        M_event_timer_set_firecount(h->timer, 1);
    }
    return true;
}

void remove_task(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    M_event_remove(static_cast<M_io_t *>(arg));
}

// Data still waiting on a descriptor c-ares reads from.
bool pending_input(int fd)
{
    char b;
    // Peeking leaves the byte in place for c-ares. A closed peer, an error and an empty socket all
    // give false, which ends the reading loop in dns_process.
    return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool dns_process(M_io_layer_t *layer, M_event_type_t *type)
{
    dns_layer_handle *h   = lhnd(layer);
    M_dns_t          *dns = h->dns;
    if (dns == nullptr)
        return true;
    guard g(dns, false);
    // Second half of dns_disconnect. The io is taken off the loop by a task and not here, because
    // this function is still running on its behalf.
    if (*type == M_EVENT_TYPE_DISCONNECTED && !dns->accepting) {
        channels_destroy_all(dns);
        if (h->timer != nullptr) {
            M_event_timer_remove(h->timer);
            h->timer = nullptr;
        }
        M_event_queue_task(M_io_get_event(M_io_layer_get_io(layer)), remove_task, M_io_layer_get_io(layer));
        return false;
    }
    size_t    nfd = 0;
    uint64_t  fds[64];
    uint64_t  waits[64];
    M_hash_u64u64_enum_t *en = nullptr;
    M_hash_u64u64_enumerate(dns->sockets, &en);
    uint64_t k, v;
    // The descriptors are copied first, since c-ares calls sock_state_cb while it processes and
    // that changes the table. At most 64 are taken in one pass.
    while (en != nullptr && nfd < 64 && M_hash_u64u64_enumerate_next(dns->sockets, en, &k, &v)) {
        fds[nfd]    = k;
        waits[nfd++] = v;
    }
    M_hash_u64u64_enumerate_free(en);
    for (dns_channel *c = dns->channels; c != nullptr;) {
        dns_channel *next = c->next;
        // With both descriptors bad, c-ares looks just at its time-outs.
        if (*type == M_EVENT_TYPE_OTHER || nfd == 0) {
            ares_process_fd(c->ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        } else {
            for (size_t i = 0; i < nfd; i++) {
                auto fd = static_cast<ares_socket_t>(fds[i]);
                if (*type == M_EVENT_TYPE_WRITE) {
                    ares_process_fd(c->ch, ARES_SOCKET_BAD, fd);
                } else {
                    // The loop reports a descriptor once per change: take
                    // everything that is there.
                    for (int round = 0; round < 16; round++) {
                        ares_process_fd(c->ch, fd, ARES_SOCKET_BAD);
                        if ((waits[i] & M_EVENT_WAIT_READ) == 0 || !pending_input(static_cast<int>(fds[i])))
                            break;
                    }
                }
            }
        }
        c = next;
    }
    rearm_timer(dns);
    return true;
}

void dns_unregister(M_io_layer_t *layer)
{
    dns_layer_handle *h = lhnd(layer);
    if (h->timer != nullptr) {
        M_event_timer_remove(h->timer);
        h->timer = nullptr;
    }
}

void dns_destroy(M_io_layer_t *layer)
{
    // Frees the handle alone; the resolver it pointed to is released by M_dns_destroy.
    M_free(lhnd(layer));
}

bool dns_disconnect(M_io_layer_t *layer)
{
    dns_layer_handle *h = lhnd(layer);
    // True means there is nothing to wait for. Otherwise the event raised below makes dns_process
    // cancel the look-ups, and false tells the caller that the disconnect is still under way.
    if (h->dns == nullptr || !h->dns->accepting)
        return true;
    h->dns->accepting = false;
    M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
    return false;
}

M_io_state_t dns_state(M_io_layer_t *layer)
{
    dns_layer_handle *h = lhnd(layer);
    return h->dns != nullptr && h->dns->accepting ? M_IO_STATE_CONNECTED : M_IO_STATE_DISCONNECTED;
}

/* ---- set-up ----------------------------------------------------------------------- */

M_thread_once_t ares_once;

void ares_cleanup(void *)
{
    // Resetting the guard lets a resolver created after the cleanup initialise c-ares again.
    M_thread_once_reset(&ares_once);
    ares_library_cleanup();
}

void ares_init_once(uint64_t)
{
    ares_library_init(ARES_LIB_INIT_ALL);
    M_library_cleanup_register(ares_cleanup, nullptr);
}

void *loop_thread(void *arg)
{
    M_event_loop(static_cast<M_event_t *>(arg), M_TIMEOUT_INF);
    return nullptr;
}

void heb_free(void *p)
{
    M_free(p);
}

// Splits at '.' and sends every non-ASCII label as "xn--" plus Punycode.
char *idn_convert(const char *host)
{
    // Pure ASCII names are passed on as a plain copy, so the caller frees the result in either
    // case.
    if (M_str_isascii(host))
        return M_strdup(host);
    size_t num    = 0;
    char **labels = M_str_explode_str('.', host, &num);
    if (labels == nullptr || num == 0) {
        M_str_explode_free(labels, num);
        return nullptr;
    }
    M_buf_t *out = M_buf_create();
    bool     ok  = true;
    for (size_t i = 0; i < num && ok; i++) {
        if (i > 0)
            M_buf_add_byte(out, '.');
        if (M_str_isascii(labels[i])) {
            M_buf_add_str(out, labels[i]);
            continue;
        }
        // For "bücher.example" the first label encodes to "bcher-kva" and the result is
        // "xn--bcher-kva.example"; the ASCII label is copied as it is. One label that cannot be
        // encoded fails the whole name, because a partly converted one would ask for a different
        // host.
        char *enc = nullptr;
        if (M_textcodec_encode(&enc, labels[i], M_TEXTCODEC_EHANDLER_FAIL, M_TEXTCODEC_PUNYCODE) !=
                M_TEXTCODEC_ERROR_SUCCESS ||
            M_str_isempty(enc)) {
            ok = false;
        } else {
            M_buf_add_str(out, "xn--");
            M_buf_add_str(out, enc);
        }
        M_free(enc);
    }
    M_str_explode_free(labels, num);
    if (!ok) {
        M_buf_cancel(out);
        return nullptr;
    }
    return M_buf_finish_str(out, nullptr);
}

M_list_str_t *single(const char *addr)
{
    M_list_str_t *l = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_insert(l, addr);
    return l;
}

void answer_now(M_dns_happyeyeballs_cb cb, void *cb_data, M_list_str_t *list, M_dns_result_t code)
{
    // Runs on the caller's thread before M_dns_gethostbyname returns, and the list is gone once
    // the callback is done.
    cb(list, cb_data, code);
    M_list_str_destroy(list);
}

void reload_task(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *dns = static_cast<M_dns_t *>(arg);
    guard g(dns, true);
    if (dns->accepting)
        channel_reload(dns, true);
}

} // namespace

char *quarnix::io::dns::idn_host(const char *host)
{
    return M_str_isempty(host) ? nullptr : idn_convert(host);
}

void quarnix::io::dns::set_time_offset(int64_t seconds)
{
    time_offset = seconds;
}

void quarnix::io::dns::hold_time(int64_t seconds)
{
    time_held = seconds;
}

// The clock behind cache ages, connection records and channel reloads. A held value other than 0
// replaces the real time and the offset is added in both cases: held at 1000 with an offset of 30
// gives 1030.
int64_t quarnix::io::dns::now_s()
{
    int64_t held = time_held.load();
    return (held != 0 ? held : M_time()) + time_offset.load();
}

bool quarnix::io::dns::set_servers(M_dns_t *dns, const char *servers_csv)
{
    if (dns == nullptr)
        return false;
    // The loop lock is needed as well, because the reload may destroy an idle channel and c-ares
    // then reports its sockets to the loop. A null or empty list returns to the servers c-ares
    // finds by itself.
    guard g(dns, true);
    M_free(dns->servers);
    dns->servers = M_str_isempty(servers_csv) ? nullptr : M_strdup(servers_csv);
    return dns->accepting && channel_reload(dns, true);
}

size_t quarnix::io::dns::channel_count(M_dns_t *dns)
{
    guard  g(dns, false);
    size_t n = 0;
    for (dns_channel *c = dns->channels; c != nullptr; c = c->next)
        n++;
    return n;
}

uint64_t quarnix::io::dns::channel_try_timeout_ms(M_dns_t *dns)
{
    guard        g(dns, false);
    dns_channel *c = newest(dns);
    return c == nullptr ? 0 : c->try_ms;
}

M_dns_t *M_dns_create(M_event_t *event)
{
    M_thread_once(&ares_once, ares_init_once, 0);

    auto *dns             = static_cast<M_dns_t *>(M_malloc_zero(sizeof(M_dns_t)));
    dns->accepting        = true;
    // Recursive because c-ares calls ares_answer on a thread that already holds the lock.
    dns->lock             = M_thread_mutex_create(M_THREAD_MUTEXATTR_RECURSIVE);
    dns->query_timeout_ms = default_query_timeout_ms;
    dns->cache_timeout_s  = default_cache_timeout_s;
    dns->cache_order      = M_llist_create(nullptr, M_LLIST_NONE);
    dns->cache_index      = M_hash_strvp_create(16, 75, M_HASH_STR_NONE, nullptr);
    dns->sockets          = M_hash_u64u64_create(8, 75, 0);
    dns->heb_order        = M_llist_create(nullptr, M_LLIST_NONE);
    dns->heb_index        = M_hash_strvp_create(16, 75, M_HASH_STR_CASECMP, heb_free);
    dns->pending          = M_llist_create(nullptr, M_LLIST_NONE);
    dns->done             = M_llist_create(nullptr, M_LLIST_NONE);
    bool own              = event == nullptr;
    // Without an event the resolver makes a loop of its own and runs it on its own thread.
    // Otherwise it works on a loop picked from the caller's event, which it must not stop or
    // destroy.
    dns->loop             = own ? M_event_create(M_EVENT_FLAG_NONE) : M_event_distribute(event);

    {
        guard g(dns, true);
        if (!channel_reload(dns, true)) {
            // nothing else was made yet
        }
    }
    // An empty list means that the first channel could not be made. The io, the layer handle and
    // the thread do not exist yet, so just the containers, the lock and an own loop are undone.
    if (dns->channels == nullptr) {
        M_hash_strvp_destroy(dns->cache_index, false);
        M_llist_destroy(dns->cache_order, false);
        M_hash_u64u64_destroy(dns->sockets);
        M_llist_destroy(dns->heb_order, false);
        M_hash_strvp_destroy(dns->heb_index, true);
        M_llist_destroy(dns->pending, false);
        M_llist_destroy(dns->done, false);
        M_thread_mutex_destroy(dns->lock);
        if (own)
            M_event_destroy(dns->loop);
        M_free(dns);
        return nullptr;
    }

    auto *h  = static_cast<dns_layer_handle *>(M_malloc_zero(sizeof(dns_layer_handle)));
    h->dns   = dns;
    // Set before the io joins the loop, since rearm_timer reaches the timer through it. The layer
    // takes over the handle with M_io_layer_add.
    dns->layer = h;
    dns->io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, dns_init);
    M_io_callbacks_reg_processevent(cbs, dns_process);
    M_io_callbacks_reg_unregister(cbs, dns_unregister);
    M_io_callbacks_reg_destroy(cbs, dns_destroy);
    M_io_callbacks_reg_disconnect(cbs, dns_disconnect);
    M_io_callbacks_reg_state(cbs, dns_state);
    M_io_layer_add(dns->io, dns_layer_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    M_event_add(dns->loop, dns->io, nullptr, nullptr);

    // The thread starts last, when the io is already on the loop and the resolver is complete.
    if (own) {
        M_thread_attr_t *attr = M_thread_attr_create();
        M_thread_attr_set_create_joinable(attr, true);
        dns->thread = M_thread_create(attr, loop_thread, dns->loop);
        M_thread_attr_destroy(attr);
    }
    return dns;
}

bool M_dns_destroy(M_dns_t *dns)
{
    if (dns == nullptr)
        return false;
    // Comes first, so that no further look-up is accepted and ares_answer queues no new flush task
    // while the rest is taken down.
    dns->accepting = false;
    bool own       = dns->thread != 0;
    if (own) {
        // Nothing runs on the resolver's loop from here on.
        M_event_done(dns->loop);
        M_thread_join(dns->thread, nullptr);
    }
    {
        guard g(dns, true);
        // Look-ups in flight are answered as cancelled from inside c-ares;
        // those still queued are answered here.
        channels_destroy_all(dns);
        // A look-up is on this list until start_query has run. Its task is removed under the loop
        // lock, so it cannot start later with a freed resolver, and it is answered as invalid.
        while (M_llist_first(dns->pending) != nullptr) {
            auto *q = static_cast<dns_query *>(M_llist_take_node(M_llist_first(dns->pending)));
            q->pnode = nullptr;
            if (q->task != nullptr)
                M_event_timer_remove(q->task);
            q->task = nullptr;
            q->code = M_DNS_RESULT_INVALID;
            M_llist_insert(dns->done, q);
        }
        // The task carries the resolver as its argument and must not outlive it. The flush_done
        // below does its work instead.
        if (dns->flush != nullptr)
            M_event_timer_remove(dns->flush);
        dns->flush = nullptr;
        dns->layer->dns = nullptr;
        if (dns->layer->timer != nullptr) {
            M_event_timer_remove(dns->layer->timer);
            dns->layer->timer = nullptr;
        }
    }
    // Outside the guard, because callbacks run here. Look-ups with an event are queued there and
    // no longer refer to the resolver; the others are answered on this thread.
    flush_done(dns);
    // Ends the layer, whose handle is freed along with it. It therefore has to come after dns and
    // timer in that handle were cleared, and before an own loop is destroyed.
    M_io_destroy(dns->io);
    if (own)
        M_event_destroy(dns->loop);
    // The index does not free its values, so the entries are released one by one before both
    // containers go.
    while (M_llist_first(dns->cache_order) != nullptr)
        entry_remove(dns, static_cast<cache_entry *>(M_llist_node_val(M_llist_first(dns->cache_order))));
    M_llist_destroy(dns->cache_order, false);
    M_hash_strvp_destroy(dns->cache_index, false);
    M_llist_destroy(dns->heb_order, false);
    M_hash_strvp_destroy(dns->heb_index, true);
    M_llist_destroy(dns->pending, false);
    M_llist_destroy(dns->done, false);
    M_hash_u64u64_destroy(dns->sockets);
    M_free(dns->servers);
    M_thread_mutex_destroy(dns->lock);
    M_free(dns);
    return true;
}

// The callback may run before this function returns: for bad input, literals, cached answers and
// look-ups that cannot be queued. A caller should therefore hold no lock that its callback takes.
// With a null event, later answers arrive on a thread of the resolver's choosing.
void M_dns_gethostbyname(M_dns_t *dns, M_event_t *event, const char *hostname, M_io_net_type_t type,
                         M_dns_happyeyeballs_cb callback, void *cb_data)
{
    if (callback == nullptr)
        return;
    if (M_str_isempty(hostname)) {
        callback(nullptr, cb_data, M_DNS_RESULT_INVALID);
        return;
    }
    // Literals in the strict form the TCP layer connects to (c-ares would
    // also take shortened forms such as "1.2.3", which nothing could use).
    unsigned char bin[16];
    size_t        blen = 0;
    bool          lit  = M_io_net_ipaddr_to_bin(bin, sizeof(bin), hostname, &blen);
    // A literal of the wrong family is refused and not looked up, as no server could turn it into
    // the other kind.
    if (lit && blen == 4) {
        if (type == M_IO_NET_IPV6)
            callback(nullptr, cb_data, M_DNS_RESULT_INVALID);
        else
            answer_now(callback, cb_data, single(hostname), M_DNS_RESULT_SUCCESS);
        return;
    }
    if (lit && blen == 16) {
        if (type == M_IO_NET_IPV4)
            callback(nullptr, cb_data, M_DNS_RESULT_INVALID);
        else
            answer_now(callback, cb_data, single(hostname), M_DNS_RESULT_SUCCESS);
        return;
    }
    // Longer names are no host names; never cut one down to another's key.
    if (dns == nullptr || M_str_len(hostname) > max_host_len) {
        callback(nullptr, cb_data, M_DNS_RESULT_INVALID);
        return;
    }
    char *host = idn_convert(hostname);
    // Checked a second time because Punycode and its prefix can make a name longer than the one
    // typed.
    if (host == nullptr || M_str_len(host) > max_host_len) {
        M_free(host);
        callback(nullptr, cb_data, M_DNS_RESULT_INVALID);
        return;
    }
    // 0 is AF_UNSPEC and asks c-ares for both families.
    int family = type == M_IO_NET_IPV4 ? AF_INET : (type == M_IO_NET_IPV6 ? AF_INET6 : 0);

    M_list_str_t *cached = nullptr;
    bool          stale  = false;
    {
        guard g(dns, false);
        if (!dns->accepting) {
            M_free(host);
            host = nullptr;
        } else {
            cache_entry *e = cache_find(dns, family, host);
            if (e != nullptr) {
                // With inserted 1000 and ttl 30 the entry is used up to and including 1030. After
                // that a new look-up starts, and stale makes a successful one return the evict
                // code. The entry itself stays, in case the servers do not respond.
                if (e->inserted + e->ttl >= quarnix::io::dns::now_s())
                    cached = heb_sort(dns, e->addrs);
                else
                    stale = true;
            }
        }
    }
    if (host == nullptr) {
        callback(nullptr, cb_data, M_DNS_RESULT_INVALID);
        return;
    }
    if (cached != nullptr) {
        M_free(host);
        answer_now(callback, cb_data, cached, M_DNS_RESULT_SUCCESS_CACHE);
        return;
    }
    auto *q    = static_cast<dns_query *>(M_malloc_zero(sizeof(dns_query)));
    q->dns     = dns;
    q->host    = host;
    q->family  = family;
    q->event   = event;
    q->stale   = stale;
    q->cb      = callback;
    q->cb_data = cb_data;
    bool queued = false;
    {
        // start_query takes the same two locks before it reads pnode and task, so it cannot run
        // between these assignments even when the loop is on another thread.
        guard g(dns, true);
        if (dns->accepting) {
            q->pnode = M_llist_insert(dns->pending, q);
            q->task  = M_event_timer_oneshot(dns->loop, 0, true, start_query, q);
            queued   = q->task != nullptr;
            if (!queued) {
                M_llist_remove_node(q->pnode);
                q->pnode = nullptr;
            }
        }
    }
    if (!queued) {
        // deliver is used directly, so this failure reaches the callback on the calling thread
        // even when an event was given.
        q->code = M_DNS_RESULT_INVALID;
        deliver(q);
    }
}

namespace {

bool set_value(M_dns_t *dns, uint64_t *field, uint64_t value)
{
    if (dns == nullptr)
        return false;
    bool changed;
    {
        guard g(dns, false);
        changed = *field != value;
        *field  = value;
    }
    // The try time-out is fixed when a channel is made, so a changed value needs a new channel.
    // The reload is queued because it takes the loop lock and belongs on the resolver's loop; an
    // unchanged value does not cause one.
    if (changed && dns->accepting)
        M_event_queue_task(dns->loop, reload_task, dns);
    return true;
}

} // namespace

bool M_dns_set_query_timeout(M_dns_t *dns, uint64_t timeout_ms)
{
    // The field's address is formed only for a resolver that exists; set_value turns null into
    // false. 0 restores the default.
    return set_value(dns, dns == nullptr ? nullptr : &dns->query_timeout_ms,
                     timeout_ms == 0 ? default_query_timeout_ms : timeout_ms);
}

bool M_dns_set_cache_timeout(M_dns_t *dns, uint64_t max_timeout_s)
{
    return set_value(dns, dns == nullptr ? nullptr : &dns->cache_timeout_s,
                     max_timeout_s == 0 ? default_cache_timeout_s : max_timeout_s);
}

bool M_dns_pton(int af, const char *src, void *dst)
{
    if (src == nullptr || dst == nullptr)
        return false;
    // The c-ares function returns 1 for success, 0 for malformed text and -1 for an unknown
    // family; both failures become false.
    return ares_inet_pton(af, src, dst) == 1;
}

bool M_dns_ntop(int af, const void *src, char *addr, size_t addr_size)
{
    if (addr == nullptr || addr_size == 0)
        return false;
    // Cleared first, so the caller finds an empty string in the buffer when the conversion fails.
    M_mem_set(addr, 0, addr_size);
    if (src == nullptr)
        return false;
    return ares_inet_ntop(af, src, addr, static_cast<ares_socklen_t>(addr_size)) != nullptr;
}

void M_dns_happyeyeballs_update(M_dns_t *dns, const char *ipaddr, M_dns_happyeb_status_t status)
{
    if (dns == nullptr || M_str_isempty(ipaddr))
        return;
    guard g(dns, false);
    auto *r = static_cast<heb_rec *>(M_hash_strvp_get_direct(dns->heb_index, ipaddr));
    if (r != nullptr) {
        // The record goes back in at the end of the list with a new time. This keeps the list
        // oldest first, which heb_purge needs to stop at the first record that is young enough.
        M_llist_remove_node(r->node);
    } else {
        r = static_cast<heb_rec *>(M_malloc_zero(sizeof(heb_rec)));
        M_snprintf(r->addr, sizeof(r->addr), "%s", ipaddr);
        M_hash_strvp_insert(dns->heb_index, r->addr, r);
    }
    r->time   = quarnix::io::dns::now_s();
    r->status = status;
    r->node   = M_llist_insert(dns->heb_order, r);
}
