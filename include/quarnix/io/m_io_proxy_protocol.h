/* PROXY protocol layer ("PROXY PROTOCOL"), versions 1 (text) and 2 (binary).
 *
 * Inbound, on an accepted connection, the layer reads and removes the header
 * a relaying proxy puts in front of the client's data and exposes the
 * addresses it carries; outbound, on a client, it writes the header before
 * any user data. It sits directly above the TCP layer.
 *
 * Use it only behind trusted proxies: the relayed addresses are whatever
 * the peer claims, so a listener that carries this layer must only be
 * reachable by the proxies it trusts, and nothing may rely on the relayed
 * addresses for access decisions otherwise.
 *
 * The queries and settings find the topmost layer of this kind and may be
 * called from any thread; the texts they return belong to the layer and
 * stay valid until it is reset or destroyed. */
#ifndef QUARNIX_IO_M_IO_PROXY_PROTOCOL_H
#define QUARNIX_IO_M_IO_PROXY_PROTOCOL_H

#include <quarnix/base/m_defs.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_net.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

M_BEGIN_IMPORTS

/* Version flags. Inbound: the versions accepted (none or both accept both).
 * Outbound: version 2 unless only version 1 is given. */
typedef enum {
    M_IO_PROXY_PROTOCOL_FLAG_NONE = 0,
    M_IO_PROXY_PROTOCOL_FLAG_V1   = 1 << 0,
    M_IO_PROXY_PROTOCOL_FLAG_V2   = 1 << 1
} M_io_proxy_protocol_flags_t;

/* An inbound header not complete within this time raises ERROR with code 12. */
#define M_IO_PROXY_PROTOCOL_DEFAULT_TIMEOUT_MS 500

M_API M_io_error_t M_io_proxy_protocol_inbound_add(M_io_t *io, size_t *layer_id, uint32_t flags);
M_API M_io_error_t M_io_proxy_protocol_outbound_add(M_io_t *io, size_t *layer_id, uint32_t flags);

/* Outbound only. Both addresses empty: no addresses are relayed (LOCAL).
 * Otherwise both must be literals of one family and both ports non-zero. */
M_API bool M_io_proxy_protocol_set_source_endpoints(M_io_t *io, const char *source_ipaddr, const char *dest_ipaddr,
                                                    uint16_t source_port, uint16_t dest_port);
/* Header time-out of the topmost layer; 0 = none. */
M_API bool M_io_proxy_protocol_set_connect_timeout_ms(M_io_t *io, uint64_t timeout_ms);

/* True when the header carried addresses. */
M_API bool M_io_proxy_protocol_relayed(M_io_t *io);
M_API const char *M_io_proxy_protocol_source_ipaddr(M_io_t *io);
M_API const char *M_io_proxy_protocol_dest_ipaddr(M_io_t *io);
M_API uint16_t M_io_proxy_protocol_source_port(M_io_t *io);
M_API uint16_t M_io_proxy_protocol_dest_port(M_io_t *io);
/* ANY when nothing was relayed; 0 without such a layer. */
M_API M_io_net_type_t M_io_proxy_protocol_proxied_type(M_io_t *io);
/* The relayed source address when relayed, else the TCP peer's address. */
M_API const char *M_io_proxy_protocol_get_ipaddr(M_io_t *io);

M_END_IMPORTS

#endif
