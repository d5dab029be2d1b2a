// Client TLS contexts.
#include "quarnix/tls/m_tls_int.hpp"

#include <quarnix/base/m_mem.h>

#include <openssl/err.h>

using namespace quarnix::tls;

namespace {

// Value destructor handed to the sessions hash, which stores untyped pointers. It drops one
// reference on the session, so each stored entry must own a reference of its own.
void session_free(void *s)
{
    SSL_SESSION_free(static_cast<SSL_SESSION *>(s));
}

// Holds the context's mutex for the length of a scope. Copying is deleted because a second guard
// on the same context would unlock the mutex twice.
struct ctx_lock {
    M_tls_clientctx_t *c;
    explicit ctx_lock(M_tls_clientctx_t *ctx) : c(ctx) { M_thread_mutex_lock(c->lock); }
    ~ctx_lock() { M_thread_mutex_unlock(c->lock); }
    ctx_lock(const ctx_lock &)            = delete;
    ctx_lock &operator=(const ctx_lock &) = delete;
};

// Common path of the setters: a null context gives false without calling f, otherwise f runs with
// the mutex held. The result of f is computed before g is destroyed, so early returns inside a
// lambda still release the lock.
template <typename F> bool with_lock(M_tls_clientctx_t *ctx, F f)
{
    if (ctx == nullptr)
        return false;
    ctx_lock g(ctx);
    return f();
}

} // namespace

M_tls_clientctx_t *M_tls_clientctx_create(void)
{
    M_tls_init(M_TLS_INIT_NORMAL);
    // Made before the wrapper is allocated, so a failure here leaves nothing else to free.
    SSL_CTX *sctx = ctx_init(false);
    if (sctx == nullptr)
        return nullptr;
    auto *ctx                   = static_cast<M_tls_clientctx_t *>(M_malloc_zero(sizeof(M_tls_clientctx_t)));
    ctx->lock                   = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    ctx->ctx                    = sctx;
    // This first reference belongs to the caller and is given back through
    // M_tls_clientctx_destroy.
    ctx->refcnt                 = 1;
    // Multi-value, so several sessions can be kept under one key instead of the newest replacing
    // the last.
    ctx->sessions               = M_hash_strvp_create(16, 75, M_HASH_STR_MULTI_VALUE, session_free);
    ctx->verify_level           = M_TLS_VERIFY_FULL;
    ctx->sessions_enabled       = true;
    ctx->negotiation_timeout_ms = default_negotiation_timeout_ms;
    return ctx;
}

// The caller must already hold a reference. Otherwise a concurrent destroy could free the context,
// and its mutex, before the lock is taken here.
bool M_tls_clientctx_upref(M_tls_clientctx_t *ctx)
{
    return with_lock(ctx, [&] {
        ctx->refcnt++;
        return true;
    });
}

void M_tls_clientctx_destroy(M_tls_clientctx_t *ctx)
{
    if (ctx == nullptr)
        return;
    M_thread_mutex_lock(ctx->lock);
    // The outcome is kept in a local because ctx must not be read after the unlock unless this was
    // the last reference. With two holders, the first call takes the count from 2 to 1 and
    // returns; the second reaches 0 and frees everything.
    bool last = --ctx->refcnt == 0;
    // Unlocked by hand rather than through ctx_lock, whose destructor would run after the mutex
    // and the context were gone.
    M_thread_mutex_unlock(ctx->lock);
    if (!last)
        return;
    M_hash_strvp_destroy(ctx->sessions, true);
    SSL_CTX_free(ctx->ctx);
    M_thread_mutex_destroy(ctx->lock);
    M_free(ctx);
}

bool M_tls_clientctx_set_protocols(M_tls_clientctx_t *ctx, int protocols)
{
    return with_lock(ctx, [&] { return ctx_set_protocols(ctx->ctx, protocols); });
}

bool M_tls_clientctx_set_ciphers(M_tls_clientctx_t *ctx, const char *ciphers)
{
    return with_lock(ctx, [&] { return ctx_set_ciphers(ctx->ctx, ciphers); });
}

char *M_tls_clientctx_get_cipherlist(M_tls_clientctx_t *ctx)
{
    if (ctx == nullptr)
        return nullptr;
    // with_lock can return nothing but a bool, so the guard is taken directly here. The returned
    // string is a fresh allocation that the caller must free.
    ctx_lock g(ctx);
    return ctx_get_cipherlist(ctx->ctx);
}

bool M_tls_clientctx_set_cert(M_tls_clientctx_t *ctx, const unsigned char *key, size_t key_len,
                              const unsigned char *crt, size_t crt_len, const unsigned char *intermediate,
                              size_t intermediate_len)
{
    return with_lock(ctx, [&] {
        return ctx_set_cert(ctx->ctx, key, key_len, crt, crt_len, intermediate, intermediate_len);
    });
}

bool M_tls_clientctx_set_cert_files(M_tls_clientctx_t *ctx, const char *keypath, const char *crtpath,
                                    const char *intermediatepath)
{
    return with_lock(ctx, [&] { return ctx_set_cert_files(ctx->ctx, keypath, crtpath, intermediatepath); });
}

bool M_tls_clientctx_set_default_trust(M_tls_clientctx_t *ctx)
{
    // No platform trust store is consulted: a client trusts exactly what it
    // was given.
    (void)ctx;
    // False even for a valid context, so a caller has to load its trust through the CA or
    // certificate setters below.
    return false;
}

bool M_tls_clientctx_set_trust_ca(M_tls_clientctx_t *ctx, const unsigned char *ca, size_t len)
{
    // The final true reads every certificate in the PEM text; the trust_cert setters pass false
    // and stop after the first.
    return with_lock(ctx, [&] { return ctx_trust_pem(ctx->ctx, ca, len, true); });
}

bool M_tls_clientctx_set_trust_ca_file(M_tls_clientctx_t *ctx, const char *path)
{
    return with_lock(ctx, [&] { return ctx_trust_file(ctx->ctx, path, true); });
}

bool M_tls_clientctx_set_trust_ca_dir(M_tls_clientctx_t *ctx, const char *path)
{
    return with_lock(ctx, [&] { return ctx_trust_dir(ctx->ctx, path); });
}

bool M_tls_clientctx_set_trust_cert(M_tls_clientctx_t *ctx, const unsigned char *crt, size_t len)
{
    return with_lock(ctx, [&] { return ctx_trust_pem(ctx->ctx, crt, len, false); });
}

bool M_tls_clientctx_set_trust_cert_file(M_tls_clientctx_t *ctx, const char *path)
{
    return with_lock(ctx, [&] { return ctx_trust_file(ctx->ctx, path, false); });
}

bool M_tls_clientctx_set_verify_level(M_tls_clientctx_t *ctx, int level)
{
    // The range test relies on the verify constants being ordered from NONE to FULL. A refused
    // level leaves the stored one as it was.
    if (level < M_TLS_VERIFY_NONE || level > M_TLS_VERIFY_FULL)
        return false;
    return with_lock(ctx, [&] {
        ctx->verify_level = level;
        return true;
    });
}

bool M_tls_clientctx_set_applications(M_tls_clientctx_t *ctx, const M_list_str_t *applications)
{
    return with_lock(ctx, [&] {
        size_t         len  = 0;
        unsigned char *list = alpn_list(applications, &len);
        // alpn_list returns null both for an empty list and for a bad name. A non-zero count
        // singles out the bad name, and the earlier ALPN setting is then kept; an empty list goes
        // on and clears it.
        if (list == nullptr && M_list_str_len(applications) != 0)
            return false;
        // This OpenSSL call returns 0 on success, unlike most of its setters. It copies the bytes,
        // so the list can be freed straight after.
        bool ok = SSL_CTX_set_alpn_protos(ctx->ctx, list, static_cast<unsigned int>(len)) == 0;
        M_free(list);
        return ok;
    });
}

bool M_tls_clientctx_set_negotiation_timeout_ms(M_tls_clientctx_t *ctx, uint64_t timeout_ms)
{
    return with_lock(ctx, [&] {
        ctx->negotiation_timeout_ms = timeout_ms == 0 ? default_negotiation_timeout_ms : timeout_ms;
        return true;
    });
}

bool M_tls_clientctx_set_session_resumption(M_tls_clientctx_t *ctx, bool enable)
{
    return with_lock(ctx, [&] {
        // Changes the flag alone; sessions already in the hash stay there until the context is
        // destroyed or other code removes them.
        ctx->sessions_enabled = enable;
        return true;
    });
}
