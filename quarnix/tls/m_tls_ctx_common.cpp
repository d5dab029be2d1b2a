// Settings shared by client and server contexts: library defaults, protocol
// range, cipher lists, key and certificates, trust loading and ALPN lists.
#include "quarnix/tls/m_tls_int.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <climits>

namespace quarnix::tls {

namespace {

// Forward-secret AEAD and SHA-2 suites only; older suites only when a caller
// sets them.
const char *const default_ciphers =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256";

// Listed in order of preference and applied by ctx_init to server contexts; clients keep the
// library's own list.
const char *const server_groups = "X25519:secp521r1:secp384r1:prime256v1";

// OpenSSL's level 2 asks for at least 112 bits of security, which rules out RSA keys shorter than
// 2048 bits, for example.
constexpr int default_security_level = 2;
constexpr int default_protocols      = M_TLS_PROTOCOL_TLSv1_2 | M_TLS_PROTOCOL_TLSv1_3;

// Maps a single protocol bit, not a mask, to OpenSSL's version number. Anything else gives 0,
// which ctx_set_protocols also uses to mean that no version has been found yet.
int proto_version(int bit)
{
    switch (bit) {
        case M_TLS_PROTOCOL_TLSv1_0: return TLS1_VERSION;
        case M_TLS_PROTOCOL_TLSv1_1: return TLS1_1_VERSION;
        case M_TLS_PROTOCOL_TLSv1_2: return TLS1_2_VERSION;
        case M_TLS_PROTOCOL_TLSv1_3: return TLS1_3_VERSION;
        default: return 0;
    }
}

// Owns one BIO for a scope. A null b is fine, since BIO_free ignores null, so callers can wrap the
// result of mem_bio before testing it.
struct bio_guard {
    BIO *b;
    ~bio_guard() { BIO_free(b); }
};

BIO *mem_bio(const unsigned char *data, size_t len)
{
    // BIO_new_mem_buf takes an int length and reads a negative one as "use strlen", so larger
    // sizes are refused before the cast.
    if (data == nullptr || len == 0 || len > INT_MAX)
        return nullptr;
    // The BIO is a read-only view of data, not a copy, so the buffer must outlive it.
    return BIO_new_mem_buf(data, static_cast<int>(len));
}

} // namespace

// Returns a context the caller owns, or null once any required default is refused; each failure
// path frees the partly built context first.
SSL_CTX *ctx_init(bool server)
{
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr)
        return nullptr;
    SSL_CTX_set_security_level(ctx, default_security_level);
    if (!ctx_set_protocols(ctx, default_protocols) || !ctx_set_ciphers(ctx, default_ciphers)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (server) {
        if (SSL_CTX_set1_groups_list(ctx, server_groups) != 1) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        // Needed for resumption once client certificates are verified.
        static const unsigned char sid_ctx[] = "quarnix";
        // The length leaves out the terminating NUL, so the identifier is 7 bytes long.
        SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof(sid_ctx) - 1);
    } else {
        // With tickets off, a client on TLS 1.2 or below resumes by session ID instead of offering
        // a ticket.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    // Partial writes let SSL_write report success after some of the data has gone out, so callers
    // must advance by the returned count. The moving-buffer mode lets a retry pass the same bytes
    // from a different address, which matters when an output buffer is reallocated between
    // attempts.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

bool ctx_set_protocols(SSL_CTX *ctx, int protocols)
{
    if (ctx == nullptr || protocols == M_TLS_PROTOCOL_INVALID)
        return false;
    if (protocols == 0)
        protocols = 0x0F;
    int lo = 0;
    int hi = 0;
    // Walks the bits from low to high: the first one set fixes the minimum and each later one
    // raises the maximum. TLSv1_2 | TLSv1_3 gives lo = 1.2 and hi = 1.3. As the result is a range,
    // a version lying between two chosen ones is enabled as well.
    for (int bit = 1; bit <= M_TLS_PROTOCOL_TLSv1_3; bit <<= 1) {
        if ((protocols & bit) == 0)
            continue;
        if (lo == 0)
            lo = proto_version(bit);
        hi = proto_version(bit);
    }
    // Reached when the mask holds no bit that maps to a version.
    if (lo == 0)
        return false;
    return SSL_CTX_set_min_proto_version(ctx, lo) == 1 && SSL_CTX_set_max_proto_version(ctx, hi) == 1;
}

// Splits one colon-separated text into the two lists OpenSSL keeps apart: TLS 1.3 suites and the
// older cipher list. A kind that the text doesn't mention keeps its present setting on ctx.
bool ctx_set_ciphers(SSL_CTX *ctx, const char *ciphers)
{
    if (ctx == nullptr || M_str_isempty(ciphers))
        return false;
    M_buf_t *classic = M_buf_create();
    M_buf_t *suites  = M_buf_create();
    size_t   num     = 0;
    char   **parts   = M_str_explode_str(':', ciphers, &num);
    for (size_t i = 0; i < num; i++) {
        if (M_str_isempty(parts[i]))
            continue;
        // The prefix decides the list. "TLS_AES_128_GCM_SHA256:ECDHE-RSA-AES128-GCM-SHA256" puts
        // the first name in suites and the second in classic, with order kept inside each list.
        M_buf_t *dst = M_str_caseeq_start(parts[i], "TLS_") ? suites : classic;
        if (M_buf_len(dst) != 0)
            M_buf_add_byte(dst, ':');
        M_buf_add_str(dst, parts[i]);
    }
    M_str_explode_free(parts, num);
    char *c  = M_buf_finish_str(classic, nullptr);
    char *s  = M_buf_finish_str(suites, nullptr);
    // A text made up of separators alone, such as "::", leaves both lists empty and is refused.
    bool  ok = !(M_str_isempty(c) && M_str_isempty(s));
    // Tried on a scratch context first, so a refused text changes nothing.
    SSL_CTX *trial = ok ? SSL_CTX_new(TLS_method()) : nullptr;
    ok             = trial != nullptr;
    if (ok && !M_str_isempty(c) && SSL_CTX_set_cipher_list(trial, c) != 1)
        ok = false;
    if (ok && !M_str_isempty(s) && SSL_CTX_set_ciphersuites(trial, s) != 1)
        ok = false;
    SSL_CTX_free(trial);
    if (ok && !M_str_isempty(c) && SSL_CTX_set_cipher_list(ctx, c) != 1)
        ok = false;
    if (ok && !M_str_isempty(s) && SSL_CTX_set_ciphersuites(ctx, s) != 1)
        ok = false;
    M_free(c);
    M_free(s);
    // Refused names leave entries in the thread's OpenSSL error queue, where a later SSL_get_error
    // on an unrelated connection could mistake them for its own failure.
    ERR_clear_error();
    return ok;
}

char *ctx_get_cipherlist(SSL_CTX *ctx)
{
    if (ctx == nullptr)
        return nullptr;
    // The stack belongs to ctx and must not be freed. A null stack has a count of -1, so the loop
    // below is skipped.
    STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(ctx);
    M_buf_t *buf               = M_buf_create();
    for (int i = 0; i < sk_SSL_CIPHER_num(list); i++) {
        if (i != 0)
            M_buf_add_byte(buf, ':');
        M_buf_add_str(buf, SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
    }
    return M_buf_finish_str(buf, nullptr);
}

// Takes PEM text: one private key, a leaf certificate followed optionally by its chain, and
// optionally a separate set of intermediates. The buffers are read during the call and not kept.
bool ctx_set_cert(SSL_CTX *ctx, const unsigned char *key, size_t key_len, const unsigned char *crt, size_t crt_len,
                  const unsigned char *intermediate, size_t intermediate_len)
{
    if (ctx == nullptr)
        return false;
    bio_guard kb{mem_bio(key, key_len)};
    bio_guard cb{mem_bio(crt, crt_len)};
    if (kb.b == nullptr || cb.b == nullptr)
        return false;
    bool      ok   = false;
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(kb.b, nullptr, nullptr, nullptr);
    if (pkey != nullptr && SSL_CTX_use_PrivateKey(ctx, pkey) == 1) {
        size_t n = 0;
        X509  *x;
        // The first certificate is taken as the leaf and the rest as its chain, so order in the
        // text matters. If the leaf is refused, n stays 0 and the call fails.
        while ((x = PEM_read_bio_X509(cb.b, nullptr, nullptr, nullptr)) != nullptr) {
            // The key must belong to this certificate, not to one set before.
            bool added = n == 0 ? X509_check_private_key(x, pkey) == 1 && SSL_CTX_use_certificate(ctx, x) == 1
                                : SSL_CTX_add1_chain_cert(ctx, x) == 1;
            // OpenSSL took its own reference when it accepted the certificate, so the local one is
            // dropped whether or not it was added.
            X509_free(x);
            if (!added)
                break;
            n++;
        }
        ok = n > 0;
        if (ok && intermediate != nullptr && intermediate_len != 0) {
            bio_guard ib{mem_bio(intermediate, intermediate_len)};
            size_t    m = 0;
            while (ib.b != nullptr && (x = PEM_read_bio_X509(ib.b, nullptr, nullptr, nullptr)) != nullptr) {
                if (SSL_CTX_add1_chain_cert(ctx, x) == 1)
                    m++;
                X509_free(x);
            }
            // Intermediates that were supplied must yield at least one usable certificate,
            // otherwise the whole call fails.
            ok = m > 0;
        }
        ok = ok && SSL_CTX_check_private_key(ctx) == 1;
    }
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return ok;
}

// Returns the whole file in a buffer the caller releases with M_free, or null for an empty path or
// a failed read.
unsigned char *read_file(const char *path, size_t *len)
{
    unsigned char *data = nullptr;
    *len                = 0;
    if (M_str_isempty(path) || M_fs_file_read_bytes(path, 0, &data, len) != M_FS_ERROR_SUCCESS) {
        M_free(data);
        return nullptr;
    }
    return data;
}

bool ctx_set_cert_files(SSL_CTX *ctx, const char *keypath, const char *crtpath, const char *intermediatepath)
{
    size_t         klen = 0, clen = 0, ilen = 0;
    unsigned char *k    = read_file(keypath, &klen);
    unsigned char *c    = read_file(crtpath, &clen);
    unsigned char *i    = M_str_isempty(intermediatepath) ? nullptr : read_file(intermediatepath, &ilen);
    // The intermediate path is optional, but once given it must be readable; a missing file isn't
    // treated as "no intermediates".
    bool           ok   = k != nullptr && c != nullptr && (M_str_isempty(intermediatepath) || i != nullptr) &&
               ctx_set_cert(ctx, k, klen, c, clen, i, ilen);
    M_free(k);
    M_free(c);
    M_free(i);
    return ok;
}

// Adds certificates to the context's trust store; repeated calls accumulate rather than replace.
// With bundle set, one accepted certificate is enough for success even if others are refused.
bool ctx_trust_pem(SSL_CTX *ctx, const unsigned char *pem, size_t len, bool bundle)
{
    if (ctx == nullptr)
        return false;
    bio_guard b{mem_bio(pem, len)};
    if (b.b == nullptr)
        return false;
    // Borrowed from ctx, so it isn't freed here.
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    size_t      n     = 0;
    X509       *x;
    while ((x = PEM_read_bio_X509(b.b, nullptr, nullptr, nullptr)) != nullptr) {
        if (X509_STORE_add_cert(store, x) == 1)
            n++;
        X509_free(x);
        if (!bundle)
            break;
    }
    ERR_clear_error();
    return n > 0;
}

bool ctx_trust_file(SSL_CTX *ctx, const char *path, bool bundle)
{
    size_t         len  = 0;
    unsigned char *data = read_file(path, &len);
    bool           ok   = data != nullptr && ctx_trust_pem(ctx, data, len, bundle);
    M_free(data);
    return ok;
}

bool ctx_trust_dir(SSL_CTX *ctx, const char *path)
{
    if (ctx == nullptr || M_str_isempty(path))
        return false;
    M_list_str_t *files = M_fs_dir_walk_strs(
        path, "*.pem", M_FS_DIR_WALK_FILTER_FILE | M_FS_DIR_WALK_FILTER_RECURSE | M_FS_DIR_WALK_FILTER_CASECMP);
    size_t n = 0;
    for (size_t i = 0; i < M_list_str_len(files); i++) {
        // The walk's entries are joined to the root path before they are opened.
        char *full = M_fs_path_join_vparts(M_FS_SYSTEM_AUTO, 2, path, M_list_str_at(files, i));
        // One certificate is taken from each file, and files that can't be used are skipped. Three
        // .pem files with one unreadable still give n = 2 and success.
        if (ctx_trust_file(ctx, full, false))
            n++;
        M_free(full);
    }
    M_list_str_destroy(files);
    return n > 0;
}

// Builds the ALPN wire form, in which each name follows its length byte: "h2" and "http/1.1"
// become 2, h2, 8, http/1.1, or 12 bytes in all. The caller frees the result.
unsigned char *alpn_list(const M_list_str_t *apps, size_t *len)
{
    *len = 0;
    if (M_list_str_len(apps) == 0)
        return nullptr;
    M_buf_t *buf = M_buf_create();
    for (size_t i = 0; i < M_list_str_len(apps); i++) {
        const char *name = M_list_str_at(apps, i);
        size_t      l    = M_str_len(name);
        // The length has to fit one byte and ALPN forbids empty names. One bad name rejects the
        // whole list, with *len still 0.
        if (l == 0 || l > 255) {
            M_buf_cancel(buf);
            return nullptr;
        }
        M_buf_add_byte(buf, static_cast<unsigned char>(l));
        M_buf_add_bytes(buf, name, l);
    }
    return M_buf_finish(buf, len);
}

char *x509_to_pem(X509 *x)
{
    if (x == nullptr)
        return nullptr;
    BIO *b = BIO_new(BIO_s_mem());
    if (b == nullptr)
        return nullptr;
    char *out = nullptr;
    if (PEM_write_bio_X509(b, x) == 1) {
        char *p = nullptr;
        // p points into the BIO's own memory, which has no terminating NUL. That is why the text
        // is copied with one extra byte before the BIO is freed.
        long  n = BIO_get_mem_data(b, &p);
        if (n > 0) {
            out = static_cast<char *>(M_malloc(static_cast<size_t>(n) + 1));
            M_mem_copy(out, p, static_cast<size_t>(n));
            out[n] = '\0';
        }
    }
    BIO_free(b);
    return out;
}

// Builds a key object holding just the DH parameters p and g = 2, with no key pair. The caller
// owns it; null means some step failed.
EVP_PKEY *builtin_dh()
{
    BIGNUM *p = nullptr;
    BIGNUM *g = BN_new();
    if (BN_hex2bn(&p, builtin_dh_prime_hex) == 0 || g == nullptr || BN_set_word(g, 2) != 1) {
        BN_free(p);
        BN_free(g);
        return nullptr;
    }
    EVP_PKEY       *pkey = nullptr;
    OSSL_PARAM_BLD *bld  = OSSL_PARAM_BLD_new();
    OSSL_PARAM     *params = nullptr;
    EVP_PKEY_CTX   *pctx   = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    // The builder refers to p and g until OSSL_PARAM_BLD_to_param turns them into params, so
    // neither may be freed earlier. A failure anywhere in the chain skips the rest and leaves pkey
    // null.
    if (bld != nullptr && pctx != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1)
        EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEY_PARAMETERS, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(pctx);
    BN_free(p);
    BN_free(g);
    return pkey;
}

} // namespace quarnix::tls
