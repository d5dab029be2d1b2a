/* Asynchronous host-name resolver shared by TCP clients.
 *
 * Names are resolved through c-ares on the resolver's own event loop (given
 * at creation, or made with a thread of its own). Answers are cached by
 * host and family for their TTL (at most the cache time-out), and every
 * answer is ordered by how its addresses connected before (IPv6 first,
 * interleaved with IPv4, then by remembered outcome). Any thread may call
 * these functions. */
#ifndef QUARNIX_IO_M_DNS_H
#define QUARNIX_IO_M_DNS_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_list.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io_net.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

M_BEGIN_IMPORTS

typedef struct M_dns M_dns_t;

typedef enum {
    M_DNS_RESULT_SUCCESS            = 0, /* from the servers, or the host was an IP literal */
    M_DNS_RESULT_SUCCESS_CACHE      = 1, /* from the cache (also an expired entry kept because the servers failed) */
    M_DNS_RESULT_SUCCESS_CACHE_EVICT = 2, /* fresh answer that replaced an expired entry */
    M_DNS_RESULT_SERVFAIL           = 3, /* "DNS Server Failure" */
    M_DNS_RESULT_NOTFOUND           = 4, /* "Host not found" */
    M_DNS_RESULT_TIMEOUT            = 5, /* "DNS Timeout" */
    M_DNS_RESULT_INVALID            = 6  /* "DNS Invalid Request" */
} M_dns_result_t;

/* Outcome of one connection attempt to an address; lower is better. */
typedef enum {
    M_HAPPYEB_STATUS_GOOD    = 0, /* connected */
    M_HAPPYEB_STATUS_UNKNOWN = 1, /* untried */
    M_HAPPYEB_STATUS_SLOW    = 2, /* another address connected first */
    M_HAPPYEB_STATUS_BAD     = 3  /* failed */
} M_dns_happyeb_status_t;

/* The address list belongs to the resolver and is gone once the callback
 * returns; it is NULL for results 3 to 6. */
typedef void (*M_dns_happyeyeballs_cb)(const M_list_str_t *ipaddrs, void *cb_data, M_dns_result_t result);

/* NULL event: the resolver runs a loop on a thread of its own. */
M_API M_dns_t *M_dns_create(M_event_t *event);
M_API bool M_dns_destroy(M_dns_t *dns);

/* Starts a look-up; the answer always comes through the callback: as a
 * queued task on `event` when given, else on the resolver's loop, and at
 * once on the calling thread when no look-up is needed (literals, cache
 * hits, invalid requests). Names longer than 253 bytes are refused. */
M_API void M_dns_gethostbyname(M_dns_t *dns, M_event_t *event, const char *hostname, M_io_net_type_t type,
                               M_dns_happyeyeballs_cb callback, void *cb_data);

/* 0 restores the default (5000 ms, 3600 s). */
M_API bool M_dns_set_query_timeout(M_dns_t *dns, uint64_t timeout_ms);
M_API bool M_dns_set_cache_timeout(M_dns_t *dns, uint64_t max_timeout_s);

M_API bool M_dns_pton(int af, const char *src, void *dst);
M_API bool M_dns_ntop(int af, const void *src, char *addr, size_t addr_size);

M_API void M_dns_happyeyeballs_update(M_dns_t *dns, const char *ipaddr, M_dns_happyeb_status_t status);

M_END_IMPORTS

#endif
