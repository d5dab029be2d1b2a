// Private parts of the TLS contexts and layer.
#ifndef QUARNIX_TLS_M_TLS_INT_HPP
#define QUARNIX_TLS_M_TLS_INT_HPP

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/thread/m_thread.h>
#include <quarnix/tls/m_tls.h>
#include <quarnix/tls/m_tls_ctx.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

struct M_tls_clientctx {
    M_thread_mutex_t *lock;
    SSL_CTX          *ctx;
    size_t            refcnt;
    M_hash_strvp_t   *sessions;      // "host:port" -> SSL_SESSION, several per key
    int               verify_level;
    bool              sessions_enabled;
    uint64_t          negotiation_timeout_ms;
};

struct M_tls_serverctx {
    M_thread_mutex_t  *lock;         // recursive
    M_list            *children;     // SNI children, owned
    M_tls_serverctx_t *parent;
    SSL_CTX           *ctx;
    EVP_PKEY          *dh;
    size_t             refcnt;
    uint64_t           negotiation_timeout_ms;
    bool               sessions_enabled;
    unsigned char     *alpn;
    size_t             alpn_len;
};

namespace quarnix::tls {

constexpr uint64_t default_negotiation_timeout_ms = 10000;

// Hex of the built-in 2236-bit safe prime (generator 2).
constexpr const char *builtin_dh_prime_hex =
    "0D56AE890035D42E304B11FEC41DB81D9659CA9C51297243466A16FBFE564922F076436B5D3F1BAEDBC974F93CEB6ABC0166431B82FCDE228D4AF2BE9F4A14D24578755BDD7645C1576E48D0BF3BDF08DD0B15F174FA776B61C7D93142CCB4866AC9DEA7046D1CC3258415677E917F5E64AD3AD7D253379187156D518EC44B5855F5046212802781FF43C35A1D2687C324C5592C18B8D30D2D94FA8E31944C0E2B37BE49FE60599A69894AC1F13EBA19D7415BBAB73EDA3959E217BA8CB34E9587CEC01EB07614D58B70C43634E835CEE5877434D6C63DD8A934DD5408D43FF8F63377364C698A41D59CD1052F3931FDBD7506DD38C3D944039BCC0BF5AE31EAEC243EF03BE0518C920FEC574F65DC7944AA05F582A8E087";

SSL_CTX *ctx_init(bool server);
bool     ctx_set_protocols(SSL_CTX *ctx, int protocols);
bool     ctx_set_ciphers(SSL_CTX *ctx, const char *ciphers);
char    *ctx_get_cipherlist(SSL_CTX *ctx);
bool     ctx_set_cert(SSL_CTX *ctx, const unsigned char *key, size_t key_len, const unsigned char *crt,
                      size_t crt_len, const unsigned char *intermediate, size_t intermediate_len);
bool     ctx_set_cert_files(SSL_CTX *ctx, const char *keypath, const char *crtpath, const char *intermediatepath);
// Adds trusted certificates: a bundle takes every certificate found, else one.
bool     ctx_trust_pem(SSL_CTX *ctx, const unsigned char *pem, size_t len, bool bundle);
bool     ctx_trust_file(SSL_CTX *ctx, const char *path, bool bundle);
bool     ctx_trust_dir(SSL_CTX *ctx, const char *path);
// ALPN wire form: length byte, name; NULL when a name is empty or too long.
unsigned char *alpn_list(const M_list_str_t *apps, size_t *len);
// Whole file into new memory; NULL on failure.
unsigned char *read_file(const char *path, size_t *len);
char    *x509_to_pem(X509 *x);
EVP_PKEY *builtin_dh();

// Glue BIO method (made by M_tls_init).
BIO_METHOD *glue_method();

// How long a close waits for the peer's close_notify (5000 ms); tests
// shorten it.
void set_close_wait_ms(uint64_t ms);

} // namespace quarnix::tls

#endif
