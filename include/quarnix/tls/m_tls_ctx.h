/* TLS contexts: reusable, reference-counted configurations from which TLS
 * connections are made, and the host-name matcher used to check a server's
 * certificate.
 *
 * A new context allows only TLS 1.2 and 1.3 at OpenSSL security level 2 with
 * forward-secret AEAD and SHA-2 suites; older protocols or weaker suites are
 * used only when a caller asks for them with the setters below. A new client
 * context verifies the server's chain and host name (level 3) and trusts
 * nothing until CAs or certificates are configured.
 *
 * Every setter returns false for a NULL context and leaves the context usable
 * on failure. Contexts carry their own lock and may be shared by connections
 * on several loops; settings changed later apply to connections made later. */
#ifndef QUARNIX_TLS_M_TLS_CTX_H
#define QUARNIX_TLS_M_TLS_CTX_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_list.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

M_BEGIN_IMPORTS

typedef struct M_tls_clientctx M_tls_clientctx_t;
typedef struct M_tls_serverctx M_tls_serverctx_t;

/* Protocol bits; -1 (M_TLS_PROTOCOL_INVALID) means none or invalid. */
typedef enum {
    M_TLS_PROTOCOL_INVALID = -1,
    M_TLS_PROTOCOL_TLSv1_0 = 1 << 0,
    M_TLS_PROTOCOL_TLSv1_1 = 1 << 1,
    M_TLS_PROTOCOL_TLSv1_2 = 1 << 2,
    M_TLS_PROTOCOL_TLSv1_3 = 1 << 3
} M_tls_protocols_t;

/* Checks a client applies to the server after the handshake. */
typedef enum {
    M_TLS_VERIFY_NONE          = 0, /* nothing */
    M_TLS_VERIFY_CERT_ONLY     = 1, /* chain verified against the trusted CAs */
    M_TLS_VERIFY_CERT_FUZZY    = 2, /* chain, and host name matching with the same base domain */
    M_TLS_VERIFY_FULL          = 3  /* chain, and host name (default) */
} M_tls_verify_level_t;

/* Host-match flags of M_tls_verify_host(). */
enum {
    M_TLS_VERIFY_HOST_FLAG_VALIDATE_CN       = 1 << 0, /* subject common names (only without DNS names) */
    M_TLS_VERIFY_HOST_FLAG_VALIDATE_SAN      = 1 << 1, /* subject alternative names */
    M_TLS_VERIFY_HOST_FLAG_VALIDATE_WILDCARD = 1 << 2, /* "*." names of three labels or more */
    M_TLS_VERIFY_HOST_FLAG_FUZZY_BASE_DOMAIN = 1 << 4  /* same base domain */
};
#define M_TLS_VERIFY_HOST_FLAG_NORMAL 0x07u
#define M_TLS_VERIFY_HOST_FLAG_FUZZY  0x17u

/* ---- client contexts -------------------------------------------------------- */

M_API M_tls_clientctx_t *M_tls_clientctx_create(void);
M_API bool M_tls_clientctx_upref(M_tls_clientctx_t *ctx);
M_API void M_tls_clientctx_destroy(M_tls_clientctx_t *ctx);
/* Bits of M_tls_protocols_t; 0 means TLS 1.0 to 1.3. The range runs from the
 * lowest to the highest bit set. TLS 1.0 and 1.1 also need a cipher list that
 * lowers the security level (for instance "...:@SECLEVEL=0"). */
M_API bool M_tls_clientctx_set_protocols(M_tls_clientctx_t *ctx, int protocols);
/* Colon-separated names; "TLS_" names are TLS 1.3 suites, the rest classic
 * ciphers; a group left empty keeps its current setting. */
M_API bool M_tls_clientctx_set_ciphers(M_tls_clientctx_t *ctx, const char *ciphers);
M_API char *M_tls_clientctx_get_cipherlist(M_tls_clientctx_t *ctx) M_MALLOC;
M_API bool M_tls_clientctx_set_cert(M_tls_clientctx_t *ctx, const unsigned char *key, size_t key_len,
                                    const unsigned char *crt, size_t crt_len, const unsigned char *intermediate,
                                    size_t intermediate_len);
M_API bool M_tls_clientctx_set_cert_files(M_tls_clientctx_t *ctx, const char *keypath, const char *crtpath,
                                          const char *intermediatepath);
/* No platform trust store exists here: false, nothing changes. */
M_API bool M_tls_clientctx_set_default_trust(M_tls_clientctx_t *ctx);
M_API bool M_tls_clientctx_set_trust_ca(M_tls_clientctx_t *ctx, const unsigned char *ca, size_t len);
M_API bool M_tls_clientctx_set_trust_ca_file(M_tls_clientctx_t *ctx, const char *path);
M_API bool M_tls_clientctx_set_trust_ca_dir(M_tls_clientctx_t *ctx, const char *path);
M_API bool M_tls_clientctx_set_trust_cert(M_tls_clientctx_t *ctx, const unsigned char *crt, size_t len);
M_API bool M_tls_clientctx_set_trust_cert_file(M_tls_clientctx_t *ctx, const char *path);
/* A level of M_tls_verify_level_t (0 to 3). */
M_API bool M_tls_clientctx_set_verify_level(M_tls_clientctx_t *ctx, int level);
/* ALPN protocols offered, in order; NULL or empty clears them. */
M_API bool M_tls_clientctx_set_applications(M_tls_clientctx_t *ctx, const M_list_str_t *applications);
/* 0 restores the default of 10000 ms. */
M_API bool M_tls_clientctx_set_negotiation_timeout_ms(M_tls_clientctx_t *ctx, uint64_t timeout_ms);
M_API bool M_tls_clientctx_set_session_resumption(M_tls_clientctx_t *ctx, bool enable);

/* ---- server contexts -------------------------------------------------------- */

M_API M_tls_serverctx_t *M_tls_serverctx_create(const unsigned char *key, size_t key_len, const unsigned char *crt,
                                                size_t crt_len, const unsigned char *intermediate,
                                                size_t intermediate_len);
M_API M_tls_serverctx_t *M_tls_serverctx_create_from_files(const char *keypath, const char *crtpath,
                                                           const char *intermediatepath);
M_API bool M_tls_serverctx_upref(M_tls_serverctx_t *ctx);
M_API void M_tls_serverctx_destroy(M_tls_serverctx_t *ctx);
M_API bool M_tls_serverctx_set_protocols(M_tls_serverctx_t *ctx, int protocols);
M_API bool M_tls_serverctx_set_ciphers(M_tls_serverctx_t *ctx, const char *ciphers);
M_API char *M_tls_serverctx_get_cipherlist(M_tls_serverctx_t *ctx) M_MALLOC;
M_API bool M_tls_serverctx_set_server_preference(M_tls_serverctx_t *ctx, bool enable);
/* Trust setters switch client-certificate verification on. */
M_API bool M_tls_serverctx_set_trust_ca(M_tls_serverctx_t *ctx, const unsigned char *ca, size_t len);
M_API bool M_tls_serverctx_set_trust_ca_file(M_tls_serverctx_t *ctx, const char *path);
M_API bool M_tls_serverctx_set_trust_ca_dir(M_tls_serverctx_t *ctx, const char *path);
M_API bool M_tls_serverctx_set_trust_cert(M_tls_serverctx_t *ctx, const unsigned char *crt, size_t len);
M_API bool M_tls_serverctx_set_trust_cert_file(M_tls_serverctx_t *ctx, const char *path);
M_API bool M_tls_serverctx_add_trust_crl(M_tls_serverctx_t *ctx, const unsigned char *crl, size_t len);
M_API bool M_tls_serverctx_add_trust_crl_file(M_tls_serverctx_t *ctx, const char *path);
/* ALPN protocols accepted; the server's order decides. */
M_API bool M_tls_serverctx_set_applications(M_tls_serverctx_t *ctx, const M_list_str_t *applications);
M_API bool M_tls_serverctx_set_session_resumption(M_tls_serverctx_t *ctx, bool enable);
/* 0 restores 10000 ms; refused on an SNI child. */
M_API bool M_tls_serverctx_set_negotiation_timeout_ms(M_tls_serverctx_t *ctx, uint64_t timeout_ms);
/* PEM DH parameters; NULL removes them. */
M_API bool M_tls_serverctx_set_dhparam(M_tls_serverctx_t *ctx, const unsigned char *dhparam, size_t len);
M_API bool M_tls_serverctx_set_dhparam_file(M_tls_serverctx_t *ctx, const char *path);
/* The parent takes ownership of the child. */
M_API bool M_tls_serverctx_SNI_ctx_add(M_tls_serverctx_t *parent, M_tls_serverctx_t *child);
M_API size_t M_tls_serverctx_SNI_count(M_tls_serverctx_t *ctx);
M_API M_tls_serverctx_t *M_tls_serverctx_SNI_at(M_tls_serverctx_t *ctx, size_t idx);
M_API M_tls_serverctx_t *M_tls_serverctx_SNI_lookup(M_tls_serverctx_t *ctx, const char *hostname);
M_API char *M_tls_serverctx_get_cert(M_tls_serverctx_t *ctx) M_MALLOC;

/* ---- host names ------------------------------------------------------------- */

struct x509_st;
/* Whether an OpenSSL certificate serves a host name. An IP-address host
 * matches IP-address alternative names only. */
M_API bool M_tls_verify_host(struct x509_st *cert, const char *hostname, uint32_t flags);
/* Whether one certificate name serves a host name (both non-empty). */
M_API bool M_tls_verify_host_match(const char *hostname, const char *certname, uint32_t flags);

M_END_IMPORTS

#endif
