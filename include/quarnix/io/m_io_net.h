/* TCP transport: the "NET" layer at the bottom of an I/O object's stack.
 *
 * Three kinds of object carry it: a raw client to one IP address, a
 * listener, and a connection accepted from a listener. The resolving client
 * registers its own layer under the same name, so every accessor below works
 * on both. Accessors and setters find the layer with M_io_layer_acquire()
 * and may be called from any thread; the texts they return belong to the
 * layer and stay valid until it is reset or destroyed. */
#ifndef QUARNIX_IO_M_IO_NET_H
#define QUARNIX_IO_M_IO_NET_H

#include <quarnix/base/m_defs.h>
#include <quarnix/io/m_io.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

M_BEGIN_IMPORTS

/* Address family of a connection or listener. */
typedef enum {
    M_IO_NET_ANY  = 1,
    M_IO_NET_IPV4 = 2,
    M_IO_NET_IPV6 = 3
} M_io_net_type_t;

/* Connection settings; a listener copies its own into every accepted
 * connection, a resolving client into every address it tries. */
typedef struct {
    uint64_t connect_timeout_ms;    /* default 10000 */
    uint64_t disconnect_timeout_ms; /* default 10000; armed when a graceful close starts */
    uint64_t connect_failover_ms;   /* default 100; stagger between parallel attempts */
    uint32_t ka_enable;             /* keep-alive on */
    uint64_t ka_idle_time_s;
    uint64_t ka_retry_time_s;
    uint64_t ka_retry_cnt;
    uint32_t nagle_enable;          /* 0 sets TCP_NODELAY */
} M_io_net_settings_t;

/* Defaults for the time-outs and stagger; clears the keep-alive and Nagle
 * flags and leaves the keep-alive values. */
M_API void M_io_net_settings_set_default(M_io_net_settings_t *settings);

/* A client to one IPv4 or IPv6 literal, or NULL for port 0, an empty text or
 * a text that is no literal. Type ANY becomes the literal's family; IPV4 and
 * IPV6 must match it. Connecting starts when the object is added to a loop. */
M_API M_io_t *M_io_netraw_client_create(const char *host, uint16_t port, M_io_net_type_t type);

/* A listener, listening on return. Port 0 lets the system choose (read it
 * back with M_io_net_get_port()). An empty bind address means all addresses
 * of the family ("::" for ANY and IPV6, which with ANY accepts both
 * families); a type ANY listener that cannot bind falls back to IPv4.
 * 14 for a NULL output, else the failing system call's code. */
M_API M_io_error_t M_io_net_server_create(M_io_t **io_out, uint16_t port, const char *bind_ip,
                                          M_io_net_type_t type);

/* ---- resolving client -------------------------------------------------------- */

typedef struct M_dns M_dns_t;

/* A client to a host name or literal: when added to a loop it resolves the
 * name through dns (NULL: literals only) and races one connection per
 * address, each started after the connect stagger or as soon as the one
 * before fails; the first to connect wins. Failures to resolve raise ERROR
 * with code 16 and the resolver's text; when every address fails, ERROR
 * carries the last one's code and text. 14 for a NULL output, port 0 or an
 * empty host. */
M_API M_io_error_t M_io_net_client_create(M_io_t **io_out, M_dns_t *dns, const char *host, uint16_t port,
                                          M_io_net_type_t type);
/* Time spent resolving (so far, while resolving) and connecting (so far,
 * while connecting); 0 for a raw client. */
M_API uint64_t M_io_net_time_dns_ms(M_io_t *io);
M_API uint64_t M_io_net_time_connect_ms(M_io_t *io);

/* ---- accessors -------------------------------------------------------------- */

/* Client: the host given; accepted connection: the peer's address;
 * listener: the bind address given (may be NULL). */
M_API const char *M_io_net_get_host(M_io_t *io);
/* The peer's address (a resolving client: the connected address, NULL
 * before connecting). */
M_API const char *M_io_net_get_ipaddr(M_io_t *io);
/* Local address of an accepted connection, else NULL. */
M_API const char *M_io_net_get_server_ipaddr(M_io_t *io);
/* Client: remote port; listener and accepted connection: the listening port. */
M_API uint16_t M_io_net_get_port(M_io_t *io);
/* Client: the local port the system chose; accepted connection: the peer's
 * port. Host byte order. */
M_API uint16_t M_io_net_get_ephemeral_port(M_io_t *io);
/* 0 without a "NET" layer. */
M_API M_io_net_type_t M_io_net_get_type(M_io_t *io);
M_API uint64_t M_io_net_get_connect_timeout_ms(M_io_t *io);

/* ---- settings (take effect at the next connection set-up) -------------------- */

M_API bool M_io_net_set_keepalives(M_io_t *io, uint64_t idle_time_s, uint64_t retry_time_s, uint64_t retry_cnt);
M_API bool M_io_net_set_nagle(M_io_t *io, bool nagle_enabled);
/* 0 is stored as 10 ms. */
M_API bool M_io_net_set_connect_timeout_ms(M_io_t *io, uint64_t timeout_ms);
/* Copies a whole record into the bottom layer; a connect time-out of 0
 * means the default (a connect attempt is always bounded). */
M_API bool M_io_net_set_settings(M_io_t *io, const M_io_net_settings_t *settings);

/* ---- utilities -------------------------------------------------------------- */

/* Parses an IPv4 or IPv6 literal into buf (at least 16 bytes); *ipaddr_len
 * becomes 4 or 16. */
M_API bool M_io_net_ipaddr_to_bin(unsigned char *ipaddr, size_t ipaddr_size, const char *ipaddr_str,
                                  size_t *ipaddr_len);
/* Writes the text of a 4-byte (buf_len >= 16) or 16-byte (buf_len >= 40)
 * address into buf. */
M_API bool M_io_net_bin_to_ipaddr(char *buf, size_t buf_len, const unsigned char *ipaddr, size_t ipaddr_len);
/* The host's fully qualified name, or NULL. Free with M_free(). */
M_API char *M_io_net_get_fqdn(void);
M_API bool M_io_setnonblock(int fd);
M_API void M_io_net_init_system(void);

M_END_IMPORTS

#endif
