// Server TLS contexts: certificates, client verification, SNI children, ALPN
// and Diffie-Hellman parameters.
#include "quarnix/tls/m_tls_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

using namespace quarnix::tls;

namespace {

// Builds and configures the contexts that hold a TLS server's certificate and policy, and picks
// one per connection by host name. Both create functions wrap a ready SSL_CTX through
// finish_create, which registers sni_cb; during a handshake that callback searches the top context
// and its children and may swap the connection onto a match. Setters run under the context's mutex
// through with_lock. A search holds the parent's lock and then takes a child's, so code that needs
// both must lock in that order. A reference count decides when a context is freed.
struct ctx_lock {
    M_tls_serverctx_t *c;
    explicit ctx_lock(M_tls_serverctx_t *ctx) : c(ctx) { M_thread_mutex_lock(c->lock); }
    ~ctx_lock() { M_thread_mutex_unlock(c->lock); }
    ctx_lock(const ctx_lock &)            = delete;
    ctx_lock &operator=(const ctx_lock &) = delete;
};

// Runs f under the lock and passes its result back. A null context gives false without calling f,
// so setters built on this need no null check of their own, and an early return inside f still
// unlocks through the guard.
template <typename F> bool with_lock(M_tls_serverctx_t *ctx, F f)
{
    if (ctx == nullptr)
        return false;
    ctx_lock g(ctx);
    return f();
}

// The lock is held for the whole match because SSL_CTX_get0_certificate lends the certificate
// without adding a reference.
bool cert_serves(M_tls_serverctx_t *ctx, const char *host)
{
    ctx_lock g(ctx);
    return M_tls_verify_host(SSL_CTX_get0_certificate(ctx->ctx), host, M_TLS_VERIFY_HOST_FLAG_NORMAL);
}

// OpenSSL calls this while it handles the client's hello. Without a host name, or when the swap
// fails, the extension is not acknowledged. When no certificate serves the name, the handshake
// goes on with the context the connection already has.
int sni_cb(SSL *ssl, int *, void *arg)
{
    auto       *ctx  = static_cast<M_tls_serverctx_t *>(arg);
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (M_str_isempty(name))
        return SSL_TLSEXT_ERR_NOACK;
    M_tls_serverctx_t *match = M_tls_serverctx_SNI_lookup(ctx, name);
    if (match != nullptr && match->ctx != SSL_get_SSL_CTX(ssl) && SSL_set_SSL_CTX(ssl, match->ctx) == nullptr)
        return SSL_TLSEXT_ERR_NOACK;
    return SSL_TLSEXT_ERR_OK;
}

int alpn_cb(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
            void *arg)
{
    auto     *ctx = static_cast<M_tls_serverctx_t *>(arg);
    ctx_lock  g(ctx);
    unsigned char *sel    = nullptr;
    unsigned char  sellen = 0;
    // The server's list is passed first, so its order decides: with h2, http/1.1 here and
    // http/1.1, h2 from the client, h2 is chosen. Without an overlap the handshake continues with
    // no protocol selected.
    if (ctx->alpn == nullptr ||
        SSL_select_next_proto(&sel, &sellen, ctx->alpn, static_cast<unsigned int>(ctx->alpn_len), in, inlen) !=
            OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out    = sel;
    *outlen = sellen;
    return SSL_TLSEXT_ERR_OK;
}

// Takes ownership of sctx. The zeroed memory leaves parent and alpn null, so a new context starts
// as a top one without ALPN, and the count of one belongs to the caller.
M_tls_serverctx_t *finish_create(SSL_CTX *sctx)
{
    auto *ctx                   = static_cast<M_tls_serverctx_t *>(M_malloc_zero(sizeof(M_tls_serverctx_t)));
    // Recursive because the lookup locks the top context and cert_serves then locks it again on
    // the same thread; a plain mutex would deadlock there.
    ctx->lock                   = M_thread_mutex_create(M_THREAD_MUTEXATTR_RECURSIVE);
    ctx->children               = M_list_create(nullptr, M_LIST_NONE);
    ctx->ctx                    = sctx;
    ctx->dh                     = builtin_dh();
    ctx->refcnt                 = 1;
    ctx->negotiation_timeout_ms = default_negotiation_timeout_ms;
    ctx->sessions_enabled       = true;
    SSL_CTX_set_tlsext_servername_callback(sctx, sni_cb);
    SSL_CTX_set_tlsext_servername_arg(sctx, ctx);
    return ctx;
}

// Expects the context's lock to be free, since it destroys the mutex. Children go first, by a
// recursion that is one level deep because M_tls_serverctx_SNI_ctx_add refuses grandchildren.
void free_ctx(M_tls_serverctx_t *ctx)
{
    while (M_list_len(ctx->children) > 0) {
        auto *child   = static_cast<M_tls_serverctx_t *>(M_list_take_at(ctx->children, 0));
        child->parent = nullptr;
        free_ctx(child);
    }
    M_list_destroy(ctx->children, false);
    // This drops one reference; a connection that still uses the SSL_CTX holds its own.
    SSL_CTX_free(ctx->ctx);
    EVP_PKEY_free(ctx->dh);
    M_free(ctx->alpn);
    M_thread_mutex_destroy(ctx->lock);
    M_free(ctx);
}

// Makes a client certificate mandatory: a client that sends none fails the handshake. It returns
// true so that the trust setters can chain it before loading, and the demand stays in force even
// when the loading then fails.
bool verify_clients(M_tls_serverctx_t *ctx)
{
    SSL_CTX_set_verify(ctx->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                       nullptr);
    return true;
}

} // namespace

M_tls_serverctx_t *M_tls_serverctx_create(const unsigned char *key, size_t key_len, const unsigned char *crt,
                                          size_t crt_len, const unsigned char *intermediate, size_t intermediate_len)
{
    M_tls_init(M_TLS_INIT_NORMAL);
    SSL_CTX *sctx = ctx_init(true);
    if (sctx == nullptr)
        return nullptr;
    // Until finish_create takes over sctx, a failure here has to free it.
    if (!ctx_set_cert(sctx, key, key_len, crt, crt_len, intermediate, intermediate_len)) {
        SSL_CTX_free(sctx);
        return nullptr;
    }
    return finish_create(sctx);
}

M_tls_serverctx_t *M_tls_serverctx_create_from_files(const char *keypath, const char *crtpath,
                                                     const char *intermediatepath)
{
    // Both required paths are checked before anything is allocated; the intermediate path is
    // handed on unchecked.
    if (M_str_isempty(keypath) || M_str_isempty(crtpath))
        return nullptr;
    M_tls_init(M_TLS_INIT_NORMAL);
    SSL_CTX *sctx = ctx_init(true);
    if (sctx == nullptr)
        return nullptr;
    if (!ctx_set_cert_files(sctx, keypath, crtpath, intermediatepath)) {
        SSL_CTX_free(sctx);
        return nullptr;
    }
    return finish_create(sctx);
}

// Each successful call must be paired with one more M_tls_serverctx_destroy.
bool M_tls_serverctx_upref(M_tls_serverctx_t *ctx)
{
    return with_lock(ctx, [&] {
        ctx->refcnt++;
        return true;
    });
}

// Only the call that brings the count to zero detaches and frees. With a count of 2, the first
// call leaves 1 and returns.
void M_tls_serverctx_destroy(M_tls_serverctx_t *ctx)
{
    if (ctx == nullptr)
        return;
    M_thread_mutex_lock(ctx->lock);
    bool last = --ctx->refcnt == 0;
    // Released before the parent's lock is taken, which keeps the parent-then-child order, and
    // before free_ctx destroys the mutex.
    M_thread_mutex_unlock(ctx->lock);
    if (!last)
        return;
    M_tls_serverctx_t *parent = ctx->parent;
    if (parent != nullptr) {
        // The parent's lock alone guards its list (the lookup takes the
        // parent's lock before any child's).
        ctx_lock g(parent);
        // Taking the entry out keeps later lookups from reaching memory that is about to be freed.
        M_list_remove_val(parent->children, ctx, M_LIST_MATCH_PTR);
        ctx->parent = nullptr;
    }
    free_ctx(ctx);
}

bool M_tls_serverctx_set_protocols(M_tls_serverctx_t *ctx, int protocols)
{
    return with_lock(ctx, [&] { return ctx_set_protocols(ctx->ctx, protocols); });
}

bool M_tls_serverctx_set_ciphers(M_tls_serverctx_t *ctx, const char *ciphers)
{
    return with_lock(ctx, [&] { return ctx_set_ciphers(ctx->ctx, ciphers); });
}

// Locks by hand because with_lock can only return a bool.
char *M_tls_serverctx_get_cipherlist(M_tls_serverctx_t *ctx)
{
    if (ctx == nullptr)
        return nullptr;
    ctx_lock g(ctx);
    return ctx_get_cipherlist(ctx->ctx);
}

// When set, the server's cipher order wins the negotiation; when cleared, the client's order does.
bool M_tls_serverctx_set_server_preference(M_tls_serverctx_t *ctx, bool enable)
{
    return with_lock(ctx, [&] {
        if (enable)
            SSL_CTX_set_options(ctx->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        else
            SSL_CTX_clear_options(ctx->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        return true;
    });
}

// Trusting a CA also switches client verification on, because verify_clients runs first. The final
// true takes every certificate found in the PEM data.
bool M_tls_serverctx_set_trust_ca(M_tls_serverctx_t *ctx, const unsigned char *ca, size_t len)
{
    return with_lock(ctx, [&] { return verify_clients(ctx) && ctx_trust_pem(ctx->ctx, ca, len, true); });
}

bool M_tls_serverctx_set_trust_ca_file(M_tls_serverctx_t *ctx, const char *path)
{
    return with_lock(ctx, [&] { return verify_clients(ctx) && ctx_trust_file(ctx->ctx, path, true); });
}

bool M_tls_serverctx_set_trust_ca_dir(M_tls_serverctx_t *ctx, const char *path)
{
    return with_lock(ctx, [&] { return verify_clients(ctx) && ctx_trust_dir(ctx->ctx, path); });
}

// Works like the CA setters, except that one certificate is taken from the input.
bool M_tls_serverctx_set_trust_cert(M_tls_serverctx_t *ctx, const unsigned char *crt, size_t len)
{
    return with_lock(ctx, [&] { return verify_clients(ctx) && ctx_trust_pem(ctx->ctx, crt, len, false); });
}

bool M_tls_serverctx_set_trust_cert_file(M_tls_serverctx_t *ctx, const char *path)
{
    return with_lock(ctx, [&] { return verify_clients(ctx) && ctx_trust_file(ctx->ctx, path, false); });
}

// Reads PEM CRLs one after another and succeeds when at least one was stored. Reading stops at the
// first block that cannot be parsed, so CRLs before it stay and those after it are ignored.
bool M_tls_serverctx_add_trust_crl(M_tls_serverctx_t *ctx, const unsigned char *crl, size_t len)
{
    // BIO_new_mem_buf takes its length as an int, so a larger size could not be cast.
    if (crl == nullptr || len == 0 || len > INT_MAX)
        return false;
    return with_lock(ctx, [&] {
        BIO *b = BIO_new_mem_buf(crl, static_cast<int>(len));
        if (b == nullptr)
            return false;
        X509_STORE *store = SSL_CTX_get_cert_store(ctx->ctx);
        size_t      n     = 0;
        X509_CRL   *c;
        while ((c = PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr)) != nullptr) {
            if (X509_STORE_add_crl(store, c) == 1)
                n++;
            // The store holds its own reference to a CRL it accepted, so this one is dropped
            // either way.
            X509_CRL_free(c);
        }
        BIO_free(b);
        // Running out of input ends the loop with an error in OpenSSL's queue; left there, it
        // could be blamed on a later call in this thread.
        ERR_clear_error();
        // The flags extend the check to the whole chain, so issuers in it need a CRL as well.
        // Setting them with no CRL stored would make verification fail.
        if (n > 0)
            X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        return n > 0;
    });
}

bool M_tls_serverctx_add_trust_crl_file(M_tls_serverctx_t *ctx, const char *path)
{
    size_t         len  = 0;
    unsigned char *data = ctx == nullptr ? nullptr : read_file(path, &len);
    bool           ok   = data != nullptr && M_tls_serverctx_add_trust_crl(ctx, data, len);
    M_free(data);
    return ok;
}

bool M_tls_serverctx_set_applications(M_tls_serverctx_t *ctx, const M_list_str_t *applications)
{
    return with_lock(ctx, [&] {
        size_t         len  = 0;
        unsigned char *list = alpn_list(applications, &len);
        // alpn_list gives null both for an empty list and for a bad name. A non-empty input
        // therefore means failure and keeps the old list, while an empty one turns ALPN off.
        if (list == nullptr && M_list_str_len(applications) != 0)
            return false;
        M_free(ctx->alpn);
        ctx->alpn     = list;
        ctx->alpn_len = len;
        if (list != nullptr)
            SSL_CTX_set_alpn_select_cb(ctx->ctx, alpn_cb, ctx);
        else
            SSL_CTX_set_alpn_select_cb(ctx->ctx, nullptr, nullptr);
        return true;
    });
}

bool M_tls_serverctx_set_session_resumption(M_tls_serverctx_t *ctx, bool enable)
{
    return with_lock(ctx, [&] {
        ctx->sessions_enabled = enable;
        SSL_CTX_set_session_cache_mode(ctx->ctx, enable ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
        // Tickets would resume without the cache.
        if (enable) {
            SSL_CTX_clear_options(ctx->ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_num_tickets(ctx->ctx, 2);
        } else {
            // SSL_OP_NO_TICKET stops stateless tickets, but TLS 1.3 would still send stateful
            // ones, so their number drops to 0 too.
            SSL_CTX_set_options(ctx->ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_num_tickets(ctx->ctx, 0);
        }
        return true;
    });
}

// A child refuses its own value. Zero restores the default of 10000 ms instead of meaning no
// limit.
bool M_tls_serverctx_set_negotiation_timeout_ms(M_tls_serverctx_t *ctx, uint64_t timeout_ms)
{
    return with_lock(ctx, [&] {
        if (ctx->parent != nullptr)
            return false;
        ctx->negotiation_timeout_ms = timeout_ms == 0 ? default_negotiation_timeout_ms : timeout_ms;
        return true;
    });
}

// Null input removes the parameters, built-in ones included. Other input is parsed and checked
// before the old key is replaced, so a failed call leaves ctx->dh as it was.
bool M_tls_serverctx_set_dhparam(M_tls_serverctx_t *ctx, const unsigned char *dhparam, size_t len)
{
    return with_lock(ctx, [&] {
        if (dhparam == nullptr) {
            EVP_PKEY_free(ctx->dh);
            ctx->dh = nullptr;
            return true;
        }
        if (len == 0 || len > INT_MAX)
            return false;
        BIO *b = BIO_new_mem_buf(dhparam, static_cast<int>(len));
        if (b == nullptr)
            return false;
        EVP_PKEY *pkey = PEM_read_bio_Parameters(b, nullptr);
        BIO_free(b);
        bool ok = false;
        if (pkey != nullptr) {
            EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
            ok                 = pctx != nullptr && EVP_PKEY_param_check(pctx) == 1;
            EVP_PKEY_CTX_free(pctx);
        }
        ERR_clear_error();
        if (!ok) {
            // Covers a failed parse as well as a failed check, since EVP_PKEY_free accepts null.
            EVP_PKEY_free(pkey);
            return false;
        }
        EVP_PKEY_free(ctx->dh);
        ctx->dh = pkey;
        return true;
    });
}

bool M_tls_serverctx_set_dhparam_file(M_tls_serverctx_t *ctx, const char *path)
{
    size_t         len  = 0;
    unsigned char *data = ctx == nullptr ? nullptr : read_file(path, &len);
    // The null test matters: passing null on would remove the current parameters and report
    // success for an unreadable file.
    bool           ok   = data != nullptr && M_tls_serverctx_set_dhparam(ctx, data, len);
    M_free(data);
    return ok;
}

// Keeps the tree two levels deep: the parent must be a top context, and the child must have
// neither a parent nor children. After success the parent's list owns the child.
bool M_tls_serverctx_SNI_ctx_add(M_tls_serverctx_t *parent, M_tls_serverctx_t *child)
{
    if (parent == nullptr || child == nullptr || parent == child || child->parent != nullptr ||
        parent->parent != nullptr || M_list_len(child->children) != 0)
        return false;
    ctx_lock gp(parent);
    ctx_lock gc(child);
    child->parent = parent;
    return M_list_insert(parent->children, child);
}

size_t M_tls_serverctx_SNI_count(M_tls_serverctx_t *ctx)
{
    if (ctx == nullptr)
        return 0;
    ctx_lock g(ctx);
    return M_list_len(ctx->children);
}

// The child is lent without a new reference and stays owned by the parent.
M_tls_serverctx_t *M_tls_serverctx_SNI_at(M_tls_serverctx_t *ctx, size_t idx)
{
    if (ctx == nullptr)
        return nullptr;
    ctx_lock g(ctx);
    return static_cast<M_tls_serverctx_t *>(const_cast<void *>(M_list_at(ctx->children, idx)));
}

M_tls_serverctx_t *M_tls_serverctx_SNI_lookup(M_tls_serverctx_t *ctx, const char *hostname)
{
    if (ctx == nullptr || M_str_isempty(hostname))
        return nullptr;
    // A child may be passed as well; the search starts from its top context.
    while (ctx->parent != nullptr)
        ctx = ctx->parent;
    ctx_lock g(ctx);
    // The top context wins when its certificate and a child's both serve the name; after that the
    // first match in list order is taken. The result carries no new reference.
    if (cert_serves(ctx, hostname))
        return ctx;
    for (size_t i = 0; i < M_list_len(ctx->children); i++) {
        auto *child = static_cast<M_tls_serverctx_t *>(const_cast<void *>(M_list_at(ctx->children, i)));
        if (cert_serves(child, hostname))
            return child;
    }
    return nullptr;
}

char *M_tls_serverctx_get_cert(M_tls_serverctx_t *ctx)
{
    if (ctx == nullptr)
        return nullptr;
    ctx_lock g(ctx);
    return x509_to_pem(SSL_CTX_get0_certificate(ctx->ctx));
}
