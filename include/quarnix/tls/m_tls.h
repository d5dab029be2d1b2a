/* The "TLS" layer: TLS over any byte-stream I/O object (normally a TCP client
 * or an accepted connection), driven by OpenSSL 3 through a BIO that reads and
 * writes the layer below. The user sees CONNECTED only once the handshake and
 * the client's checks succeeded; a failed check gives one ERROR event and the
 * object's error "Invalid Peer Certificate". A stream that ends without
 * close_notify is an error, not a clean close. */
#ifndef QUARNIX_TLS_M_TLS_H
#define QUARNIX_TLS_M_TLS_H

#include <quarnix/base/m_defs.h>
#include <quarnix/io/m_io.h>
#include <quarnix/tls/m_tls_ctx.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

M_BEGIN_IMPORTS

typedef enum {
    M_TLS_INIT_NORMAL   = 1,
    M_TLS_INIT_EXTERNAL = 2 /* the application set up OpenSSL itself */
} M_tls_init_t;

/* Largest single write the layer takes (bytes); larger writes are refused. */
#define M_TLS_WRITE_MAX ((size_t)16777216)

M_API void M_tls_init(M_tls_init_t type);

/* Adds "BUFFER" and "TLS" layers; the host (for SNI, verification and the
 * saved session) defaults to the object's host. 14 for a NULL object or
 * context. */
M_API M_io_error_t M_io_tls_client_add(M_io_t *io, M_tls_clientctx_t *ctx, const char *hostname, size_t *layer_id);
/* On a listener every accepted connection gets the layers; on a connection
 * the layers are added at once. */
M_API M_io_error_t M_io_tls_server_add(M_io_t *io, M_tls_serverctx_t *ctx, size_t *layer_id);

/* Queries; id (size_t)-1 finds the first "TLS" layer. */
M_API M_tls_protocols_t M_tls_get_protocol(M_io_t *io, size_t id);
M_API bool M_tls_get_sessionreused(M_io_t *io, size_t id);
M_API const char *M_tls_get_cipher(M_io_t *io, size_t id);
M_API const char *M_tls_server_get_hostname(M_io_t *io, size_t id);
M_API char *M_tls_get_peer_cert(M_io_t *io, size_t id) M_MALLOC;
M_API char *M_tls_get_application(M_io_t *io, size_t id) M_MALLOC;
M_API uint64_t M_tls_get_negotiation_time_ms(M_io_t *io, size_t id);

M_API const char *M_tls_protocols_to_str(M_tls_protocols_t protocol);
M_API M_tls_protocols_t M_tls_protocols_from_str(const char *protocols_str);

M_END_IMPORTS

#endif
