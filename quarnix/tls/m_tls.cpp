// The "TLS" layer: OpenSSL driven through a BIO over the layer below, the
// library-wide TLS set-up and the queries of what a connection negotiated.
#include "quarnix/tls/m_tls_int.hpp"
#include "quarnix/io/m_io_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/io/m_io_buffer.h>
#include <quarnix/io/m_io_net.h>

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <climits>

using namespace quarnix::tls;

namespace {

const char *const tls_name = "TLS";

// Atomic because set_close_wait_ms may change it while event loops read it in tls_disconnect, with
// no lock shared between them.
std::atomic<uint64_t> shutdown_timeout_ms{5000};
constexpr size_t   buffer_size         = 16777216;

// A connection goes from INIT to one of the two handshake states, then to CONNECTED, and through
// SHUTDOWN to DISCONNECTED when it is closed from this side. Failures of the handshake, the checks
// or the record layer lead to ERROR. Only tls_reset goes back to INIT.
enum tls_state : uint32_t {
    TLS_INIT         = 0,
    TLS_CLIENT_HS    = 1,
    TLS_SERVER_HS    = 2,
    TLS_CONNECTED    = 3,
    TLS_SHUTDOWN     = 4,
    TLS_DISCONNECTED = 5,
    TLS_ERROR        = 6
};

enum : uint32_t {
    WANT_READ_NEEDS_WRITE = 1u << 0, // the last read needed the socket writable
    WANT_WRITE_NEEDS_READ = 1u << 1  // the last write needed it readable
};

} // namespace

// State of one TLS layer. tls_process drives it from events of the layer below, tls_rw moves
// application data, and OpenSSL's own traffic passes through the glue BIO. A connection handle
// holds one reference on either a client or a server context, and a listener's handle merely
// carries the server context for tls_accept. The timer callback takes the io lock before it
// touches any of this.
struct M_io_handle {
    M_tls_clientctx_t *clientctx;
    M_tls_serverctx_t *serverctx;
    char              *host;
    SSL               *ssl;
    // Owned by ssl once make_ssl has attached it, so it is never freed separately.
    BIO               *bio;
    uint32_t           state;
    uint32_t           want;
    bool               is_client;
    M_event_timer_t   *timer;
    // Result of the last read or write on the layer below. Anything other than success or
    // would-block is sticky: glue_io then refuses further I/O until tls_reset clears it.
    M_io_error_t       lower_err;
    M_timeval_t        hs_start;
    bool               hs_started;
    // Stays 0 until the handshake ends, then keeps the first value recorded, which is at least 1.
    uint64_t           negotiation_ms;
    bool               verified;       // the handshake and every check passed
    bool               down_reported;  // an ERROR or DISCONNECTED went up already
    bool               lower_gone;     // the stream below ended: no more bytes will come
    char               error[256];
};

namespace {

/* ---- library set-up -------------------------------------------------------------- */

M_thread_once_t init_once     = M_THREAD_ONCE_STATIC_INITIALIZER;
BIO_METHOD     *glue          = nullptr;
int             init_mode     = 0;

M_io_handle_t *hnd(M_io_layer_t *layer)
{
    return M_io_layer_get_handle(layer);
}

/* ---- glue BIO ------------------------------------------------------------------- */

int glue_io(BIO *b, char *rbuf, const char *wbuf, int len)
{
    auto *layer = static_cast<M_io_layer_t *>(BIO_get_data(b));
    if ((rbuf == nullptr && wbuf == nullptr) || len <= 0 || layer == nullptr)
        return 0;
    M_io_handle_t *h = hnd(layer);
    // A retry flag left from an earlier call would make a hard failure look like a wait.
    BIO_clear_retry_flags(b);
    if (h->lower_err == M_IO_ERROR_DISCONNECT)
        return 0;
    if (h->lower_err != M_IO_ERROR_SUCCESS && h->lower_err != M_IO_ERROR_WOULDBLOCK)
        return -1;
    size_t       n  = static_cast<size_t>(len);
    M_io_t      *io = M_io_layer_get_io(layer);
    M_io_error_t err;
    if (rbuf != nullptr)
        err = M_io_layer_read(io, layer->idx - 1, reinterpret_cast<unsigned char *>(rbuf), &n, nullptr);
    else
        err = M_io_layer_write(io, layer->idx - 1, reinterpret_cast<const unsigned char *>(wbuf), &n, nullptr);
    // Once the stream below has ended, no further read event will come. Turning would-block into a
    // disconnect lets OpenSSL see the end instead of waiting forever.
    if (err == M_IO_ERROR_WOULDBLOCK && rbuf != nullptr && h->lower_gone)
        err = M_IO_ERROR_DISCONNECT; // what is buffered below is all there is
    h->lower_err = err;
    switch (err) {
        case M_IO_ERROR_SUCCESS:    return static_cast<int>(n);
        case M_IO_ERROR_DISCONNECT: return 0;
        case M_IO_ERROR_WOULDBLOCK:
            if (rbuf != nullptr)
                BIO_set_retry_read(b);
            else
                BIO_set_retry_write(b);
            return -1;
        default: return -1;
    }
}

int glue_write(BIO *b, const char *buf, int len)
{
    return glue_io(b, nullptr, buf, len);
}

int glue_read(BIO *b, char *buf, int len)
{
    return glue_io(b, buf, nullptr, len);
}

int glue_puts(BIO *b, const char *str)
{
    size_t len = M_str_len(str);
    return glue_write(b, str, len > INT_MAX ? INT_MAX : static_cast<int>(len));
}

// OpenSSL flushes the BIO during handshakes and takes a result of 0 as failure. This BIO holds no
// data of its own, so a flush has nothing to do and reports success.
long glue_ctrl(BIO *b, int cmd, long num, void *)
{
    switch (cmd) {
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:      return 1;
        case BIO_CTRL_SET_CLOSE: BIO_set_shutdown(b, static_cast<int>(num)); return 1;
        case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(b);
        default:                return 0;
    }
}

// The BIO counts as initialised but has no layer yet. Until make_ssl sets one, glue_io returns 0.
int glue_create(BIO *b)
{
    BIO_set_init(b, 1);
    BIO_set_data(b, nullptr);
    return 1;
}

// Only the link to the layer is cut. The layer belongs to the io object and outlives the BIO.
int glue_destroy(BIO *b)
{
    if (b == nullptr)
        return 0;
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

void tls_cleanup(void *)
{
    if (init_mode != M_TLS_INIT_EXTERNAL && glue != nullptr) {
        BIO_meth_free(glue);
        glue = nullptr;
        CONF_modules_unload(1);
    }
    init_mode = 0;
    // Rearms the once guard, so a later M_tls_init runs the set-up again and builds a new glue
    // method.
    M_thread_once_reset(&init_once);
}

void make_glue()
{
    // The index makes the type distinct from other BIO types, and the source/sink bit marks it as
    // an end point with no further BIO behind it.
    glue = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "openssl quarnix io glue");
    BIO_meth_set_write(glue, glue_write);
    BIO_meth_set_read(glue, glue_read);
    BIO_meth_set_puts(glue, glue_puts);
    BIO_meth_set_ctrl(glue, glue_ctrl);
    BIO_meth_set_create(glue, glue_create);
    BIO_meth_set_destroy(glue, glue_destroy);
}

// Runs once under init_once, with the mode of whichever caller came first. The cleanup is
// registered last, when there is something to undo.
void tls_init_once(uint64_t flags)
{
    init_mode = static_cast<int>(flags);
    if (init_mode != M_TLS_INIT_EXTERNAL) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_ssl(0, nullptr);
    }
    // The layers need the glue in either mode; OpenSSL itself is left as the
    // application set it up.
    make_glue();
    M_library_cleanup_register(tls_cleanup, nullptr);
}

/* ---- helpers ---------------------------------------------------------------------- */

void set_error_text(M_io_handle_t *h, int sslerr)
{
    unsigned long e = ERR_peek_error();
    switch (sslerr) {
        case SSL_ERROR_WANT_X509_LOOKUP: M_snprintf(h->error, sizeof(h->error), "TLS WANT_X509_LOOKUP"); break;
        case SSL_ERROR_SYSCALL:
            if (e != 0)
                M_snprintf(h->error, sizeof(h->error), "TLS SYSCALL ERROR: %s", ERR_reason_error_string(e));
            else
                M_snprintf(h->error, sizeof(h->error), "TLS SYSCALL ERROR");
            break;
        case SSL_ERROR_ZERO_RETURN:
            M_snprintf(h->error, sizeof(h->error), "TLS connection has been closed via protocol");
            break;
        case SSL_ERROR_WANT_CONNECT:
        case SSL_ERROR_WANT_ACCEPT:
            M_snprintf(h->error, sizeof(h->error), "TLS CONNECT/ACCEPT Operation did not complete");
            break;
        default:
            M_snprintf(h->error, sizeof(h->error), "TLS ERROR (%lu): %s", e, ERR_reason_error_string(e));
            break;
    }
}

// Only the first call after the handshake started has an effect. A handshake finished within the
// same millisecond is stored as 1, because 0 means not yet recorded.
void record_time(M_io_handle_t *h)
{
    if (h->hs_started && h->negotiation_ms == 0)
        h->negotiation_ms = M_MAX(M_time_elapsed(&h->hs_start), 1);
}

void timer_stop(M_io_handle_t *h)
{
    if (h->timer != nullptr) {
        M_event_timer_remove(h->timer);
        h->timer = nullptr;
    }
}

void timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg);

// Replaces a running timer, so a layer has at most one: the negotiation limit first, later the
// limit on closing. Without an event loop no timer is set.
void timer_start(M_io_layer_t *layer, uint64_t ms)
{
    M_io_handle_t *h = hnd(layer);
    timer_stop(h);
    M_event_t *e = M_io_get_event(M_io_layer_get_io(layer));
    if (e == nullptr)
        return;
    h->timer = M_event_timer_oneshot(e, M_MIN(ms, M_EVENT_TIMER_MAX_MS), false, timer_cb, layer);
}

// A server context may be a child of another one. The limit is taken from the topmost parent,
// under that parent's lock.
uint64_t negotiation_timeout(M_io_handle_t *h)
{
    uint64_t ms = 0;
    if (h->is_client) {
        M_thread_mutex_lock(h->clientctx->lock);
        ms = h->clientctx->negotiation_timeout_ms;
        M_thread_mutex_unlock(h->clientctx->lock);
    } else {
        M_tls_serverctx_t *c = h->serverctx;
        while (c->parent != nullptr)
            c = c->parent;
        M_thread_mutex_lock(c->lock);
        ms = c->negotiation_timeout_ms;
        M_thread_mutex_unlock(c->lock);
    }
    return ms;
}

// Hands an ERROR or DISCONNECTED to the layers above, once.
void report_down(M_io_layer_t *layer, M_event_type_t type, M_io_error_t err)
{
    M_io_handle_t *h = hnd(layer);
    if (h->down_reported)
        return;
    h->down_reported = true;
    M_io_layer_softevent_add(layer, true, type, err);
}

// The state decides what the expiry means: during a handshake it is a timeout error, while in
// SHUTDOWN the peer's close_notify is given up and the connection counts as disconnected. In other
// states a late expiry changes nothing.
void timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto   *layer = static_cast<M_io_layer_t *>(arg);
    M_io_t *io    = M_io_layer_get_io(layer);
    M_io_lock(io);
    M_io_handle_t *h = hnd(layer);
    if (h->state == TLS_CLIENT_HS || h->state == TLS_SERVER_HS) {
        M_snprintf(h->error, sizeof(h->error), "TLS %s timeout negotiating connection",
                   h->is_client ? "client" : "server");
        h->state = TLS_ERROR;
        record_time(h);
        M_io_set_error(io, M_IO_ERROR_TIMEDOUT);
        report_down(layer, M_EVENT_TYPE_ERROR, M_IO_ERROR_TIMEDOUT);
    } else if (h->state == TLS_SHUTDOWN) {
        h->state = TLS_DISCONNECTED;
        report_down(layer, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
    }
    M_io_unlock(io);
}

// Creates the SSL and joins it to the layer through a glue BIO. On failure h->ssl is null again,
// which is what tls_process tests before it starts a handshake.
bool make_ssl(M_io_layer_t *layer, SSL_CTX *ctx)
{
    M_io_handle_t *h = hnd(layer);
    h->ssl           = SSL_new(ctx);
    if (h->ssl == nullptr)
        return false;
    h->bio = BIO_new(glue_method());
    if (h->bio == nullptr) {
        SSL_free(h->ssl);
        h->ssl = nullptr;
        return false;
    }
    BIO_set_data(h->bio, layer);
    // The same BIO serves both directions. SSL_set_bio takes over the single reference, so
    // SSL_free releases the BIO too.
    SSL_set_bio(h->ssl, h->bio, h->bio);
    return true;
}

// Sessions are filed by host and port, for example "example.com:443", so services on different
// ports of one host do not share them.
void session_key(char *buf, size_t len, M_io_handle_t *h, M_io_t *io)
{
    M_snprintf(buf, len, "%s:%u", h->host, static_cast<unsigned>(M_io_net_get_port(io)));
}

// Does nothing for a server or when the SSL already exists, so tls_process can call it again if
// tls_init did not produce one. The context lock covers both the use of the SSL_CTX and the
// session table.
bool client_init(M_io_layer_t *layer)
{
    M_io_handle_t *h = hnd(layer);
    if (!h->is_client || h->ssl != nullptr)
        return true;
    M_tls_clientctx_t *ctx = h->clientctx;
    M_thread_mutex_lock(ctx->lock);
    bool ok = make_ssl(layer, ctx->ctx);
    if (ok && !M_str_isempty(h->host) && ctx->sessions_enabled) {
        char key[300];
        session_key(key, sizeof(key), h, M_io_layer_get_io(layer));
        void *sess = nullptr;
        if (M_hash_strvp_multi_get(ctx->sessions, key, 0, &sess)) {
            // SSL_set_session takes its own reference, so the table's entry can be removed
            // straight away. Each stored session is thereby offered by one connection only.
            SSL_set_session(h->ssl, static_cast<SSL_SESSION *>(sess));
            M_hash_strvp_multi_remove(ctx->sessions, key, 0, true);
        }
    }
    M_thread_mutex_unlock(ctx->lock);
    if (ok && !M_str_isempty(h->host)) {
        unsigned char bin[16];
        size_t        bin_len = 0;
        // SNI carries host names only, never address literals.
        if (!M_io_net_ipaddr_to_bin(bin, sizeof(bin), h->host, &bin_len))
            SSL_set_tlsext_host_name(h->ssl, h->host);
    }
    return ok;
}

/* ---- layer callbacks -------------------------------------------------------------- */

bool tls_init(M_io_layer_t *layer)
{
    return client_init(layer);
}

// Checks of a client after a successful handshake; false sets the error.
bool client_checks(M_io_handle_t *h)
{
    M_thread_mutex_lock(h->clientctx->lock);
    int level = h->clientctx->verify_level;
    M_thread_mutex_unlock(h->clientctx->lock);
    // With verification off, not even the presence of a certificate is required.
    if (level == M_TLS_VERIFY_NONE)
        return true;
    X509 *peer = SSL_get1_peer_certificate(h->ssl);
    bool  ok   = false;
    long  vr;
    if (peer == nullptr) {
        M_snprintf(h->error, sizeof(h->error), "TLS client did not receive peer/server certificate");
    } else if ((vr = SSL_get_verify_result(h->ssl)) != X509_V_OK) {
        M_snprintf(h->error, sizeof(h->error), "TLS certificate verification failed: %s",
                   X509_verify_cert_error_string(vr));
    } else if (level >= M_TLS_VERIFY_CERT_FUZZY &&
               !M_tls_verify_host(peer, h->host,
                                  level == M_TLS_VERIFY_CERT_FUZZY ? M_TLS_VERIFY_HOST_FLAG_FUZZY
                                                                   : M_TLS_VERIFY_HOST_FLAG_NORMAL)) {
        M_snprintf(h->error, sizeof(h->error), "TLS hostname verification failed");
    } else {
        ok = true;
    }
    X509_free(peer);
    return ok;
}

// Advances the handshake by one step per event. True swallows the event, so the layers above see
// nothing while the handshake is under way. False passes on *type, which is rewritten to CONNECTED
// or ERROR when the outcome is known.
bool process_handshake(M_io_layer_t *layer, M_event_type_t *type)
{
    M_io_handle_t *h  = hnd(layer);
    M_io_t        *io = M_io_layer_get_io(layer);
    if (*type == M_EVENT_TYPE_DISCONNECTED || *type == M_EVENT_TYPE_ERROR) {
        h->state = TLS_DISCONNECTED;
        record_time(h);
        timer_stop(h);
        if (h->down_reported)
            return true;
        h->down_reported = true;
        return false;
    }
    if (*type != M_EVENT_TYPE_CONNECTED && *type != M_EVENT_TYPE_READ && *type != M_EVENT_TYPE_WRITE)
        return true;
    // SSL_get_error looks at the thread's error queue, so entries left by earlier calls would
    // distort the result of this one.
    ERR_clear_error();
    int ret = h->is_client ? SSL_connect(h->ssl) : SSL_accept(h->ssl);
    if (ret != 1) {
        int err = SSL_get_error(h->ssl, ret);
        // The handshake waits for the layer below. The next read or write event calls the same
        // function again, and the negotiation timer bounds the total time.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            return true;
        set_error_text(h, err);
        h->state = TLS_ERROR;
        record_time(h);
        timer_stop(h);
        M_io_set_error(io, M_IO_ERROR_ERROR);
        if (h->down_reported)
            return true;
        h->down_reported = true;
        *type            = M_EVENT_TYPE_ERROR;
        return false;
    }
    // The checks come before the state changes to CONNECTED, so no application data can pass in
    // either direction until the peer has been accepted.
    if (h->is_client && !client_checks(h)) {
        h->state = TLS_ERROR;
        record_time(h);
        timer_stop(h);
        M_io_set_error(io, M_IO_ERROR_BADCERTIFICATE);
        h->down_reported = true;
        *type            = M_EVENT_TYPE_ERROR;
        return false;
    }
    h->state    = TLS_CONNECTED;
    h->verified = true;
    *type       = M_EVENT_TYPE_CONNECTED;
    timer_stop(h);
    record_time(h);
    // Data may have come with the last handshake flight.
    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    return false;
}

// Continues a close begun by tls_disconnect. SSL_shutdown gives 0 once our close_notify is sent
// and 1 when the peer's has arrived too, so the event is swallowed until then. An end or error
// from below also completes the close, and goes up as DISCONNECTED.
bool process_shutdown(M_io_layer_t *layer, M_event_type_t *type)
{
    M_io_handle_t *h = hnd(layer);
    if (*type == M_EVENT_TYPE_DISCONNECTED || *type == M_EVENT_TYPE_ERROR) {
        h->state = TLS_DISCONNECTED;
        timer_stop(h);
        if (h->down_reported)
            return true;
        h->down_reported = true;
        *type            = M_EVENT_TYPE_DISCONNECTED;
        return false;
    }
    if (*type != M_EVENT_TYPE_CONNECTED && *type != M_EVENT_TYPE_READ && *type != M_EVENT_TYPE_WRITE)
        return true;
    ERR_clear_error();
    int ret = SSL_shutdown(h->ssl);
    if (ret != 1) {
        int err = SSL_get_error(h->ssl, ret);
        // These results mean the close is still under way. A syscall error counts as such only if
        // the layer below neither ended nor failed critically.
        if (ret == 0 || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
            (err == SSL_ERROR_SYSCALL && h->lower_err != M_IO_ERROR_DISCONNECT &&
             M_io_error_is_critical(h->lower_err) == false))
            return true;
    }
    h->state = TLS_DISCONNECTED;
    timer_stop(h);
    if (h->down_reported)
        return true;
    h->down_reported = true;
    *type            = M_EVENT_TYPE_DISCONNECTED;
    return false;
}

// The stream below ended while connected. Records still buffered are looked
// at first: application data goes to the user, who meets the end when it is
// read; a close_notify makes a clean close; anything else means the stream
// was cut short and is an error.
bool lower_ended(M_io_layer_t *layer, M_event_type_t *type)
{
    M_io_handle_t *h = hnd(layer);
    h->lower_gone    = true;
    // The end was already announced, so this event is swallowed.
    if (h->down_reported)
        return true;
    ERR_clear_error();
    unsigned char byte;
    // Peeking decrypts a buffered record but leaves its data in place for the user's next read.
    // Because lower_gone is set first, an empty buffer shows up as end of stream rather than as a
    // wait.
    int           ret = SSL_peek(h->ssl, &byte, 1);
    // down_reported stays false here: the end is still to be announced, once tls_rw has drained
    // the buffered data and runs into it.
    if (ret > 0) {
        *type = M_EVENT_TYPE_READ;
        return false;
    }
    int err = SSL_get_error(h->ssl, ret);
    set_error_text(h, err);
    h->down_reported = true;
    if (err == SSL_ERROR_ZERO_RETURN) {
        h->state = TLS_DISCONNECTED;
        return false;
    }
    h->state = TLS_ERROR;
    *type    = M_EVENT_TYPE_ERROR;
    // Not "Remote Disconnect": the peer never closed the TLS session.
    M_io_layer_get_io(layer)->error = M_IO_ERROR_ERROR;
    return false;
}

// Entry point for events from the layer below, dispatched on the state. True means the event stops
// here, false means it goes up with whatever *type now holds.
bool tls_process(M_io_layer_t *layer, M_event_type_t *type)
{
    M_io_handle_t *h = hnd(layer);
    switch (h->state) {
        case TLS_INIT:
            // Before the connection exists there is no TLS work to do. An end or error goes up
            // unchanged, and other events are swallowed.
            if (*type != M_EVENT_TYPE_CONNECTED)
                return *type != M_EVENT_TYPE_DISCONNECTED && *type != M_EVENT_TYPE_ERROR;
            if (h->ssl == nullptr)
                client_init(layer);
            if (h->ssl == nullptr) {
                M_snprintf(h->error, sizeof(h->error), "TLS ERROR (0): cannot create connection");
                h->state         = TLS_ERROR;
                h->down_reported = true;
                *type            = M_EVENT_TYPE_ERROR;
                return false;
            }
            // The limit and the clock start with the lower connection, so negotiation time does
            // not include the time spent connecting. The CONNECTED event itself then makes the
            // first handshake step.
            timer_start(layer, negotiation_timeout(h));
            M_time_elapsed_start(&h->hs_start);
            h->hs_started = true;
            h->state      = h->is_client ? TLS_CLIENT_HS : TLS_SERVER_HS;
            return process_handshake(layer, type);
        case TLS_CLIENT_HS:
        case TLS_SERVER_HS: return process_handshake(layer, type);
        case TLS_CONNECTED:
            if (*type >= M_EVENT_TYPE_OTHER || *type == M_EVENT_TYPE_ACCEPT)
                return true;
            // TLS may need to read in order to finish a write. The user who waits to write must
            // then be woken by a READ event, so it is turned into WRITE, and the READ is queued
            // again for anyone waiting for data.
            if (*type == M_EVENT_TYPE_READ && (h->want & WANT_WRITE_NEEDS_READ)) {
                h->want &= ~WANT_WRITE_NEEDS_READ;
                *type = M_EVENT_TYPE_WRITE;
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
            } else if (*type == M_EVENT_TYPE_WRITE && (h->want & WANT_READ_NEEDS_WRITE)) {
                h->want &= ~WANT_READ_NEEDS_WRITE;
                *type = M_EVENT_TYPE_READ;
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
            } else if (*type == M_EVENT_TYPE_DISCONNECTED) {
                return lower_ended(layer, type);
            } else if (*type == M_EVENT_TYPE_ERROR) {
                h->state = TLS_DISCONNECTED;
                if (h->down_reported)
                    return true;
                h->down_reported = true;
            }
            return false;
        case TLS_SHUTDOWN: return process_shutdown(layer, type);
        default:
            // Closed or failed: nothing is left to read or write, and the
            // user hears of the end once.
            if (*type == M_EVENT_TYPE_DISCONNECTED || *type == M_EVENT_TYPE_ERROR) {
                if (h->down_reported)
                    return true;
                h->down_reported = true;
                return false;
            }
            return true;
    }
}

// Shared body of tls_read and tls_write, with exactly one of the buffers set. It loops until *len
// bytes are moved or OpenSSL stops. Bytes already moved win over the stop reason: if 100 of 500
// bytes were read and then would-block came, the result is success with *len 100. *len is
// untouched when nothing was moved.
M_io_error_t tls_rw(M_io_layer_t *layer, unsigned char *rbuf, const unsigned char *wbuf, size_t *len)
{
    if (layer == nullptr || len == nullptr || (rbuf == nullptr && wbuf == nullptr) || *len == 0)
        return M_IO_ERROR_INVALID;
    M_io_handle_t *h = hnd(layer);
    if (h == nullptr || h->ssl == nullptr)
        return M_IO_ERROR_INVALID;
    bool reading = rbuf != nullptr;
    if (!reading && *len > M_TLS_WRITE_MAX)
        return M_IO_ERROR_INVALID;
    if (h->state == TLS_DISCONNECTED)
        return M_IO_ERROR_DISCONNECT;
    if (h->state == TLS_ERROR)
        return M_IO_ERROR_ERROR;
    // Reading remains possible while closing, because the peer may still have data on its way.
    // Writing ends as soon as tls_disconnect has been called.
    if (h->state != TLS_CONNECTED && !(reading && h->state == TLS_SHUTDOWN))
        return M_IO_ERROR_NOTCONNECTED;
    // Drops only the flag of the current direction, which this attempt settles anew. The other
    // direction may still be waiting.
    h->want &= reading ? ~WANT_READ_NEEDS_WRITE : ~WANT_WRITE_NEEDS_READ;
    size_t       done = 0;
    M_io_error_t err  = M_IO_ERROR_SUCCESS;
    while (done < *len) {
        // OpenSSL takes an int length, so larger requests go in pieces of at most INT_MAX.
        size_t chunk = M_MIN(*len - done, static_cast<size_t>(INT_MAX));
        // SSL_get_error needs an empty queue; looking is cheaper than
        // clearing all its slots on every record.
        if (ERR_peek_error() != 0)
            ERR_clear_error();
        int ret = reading ? SSL_read(h->ssl, rbuf + done, static_cast<int>(chunk))
                          : SSL_write(h->ssl, wbuf + done, static_cast<int>(chunk));
        if (ret > 0) {
            done += static_cast<size_t>(ret);
            continue;
        }
        int sslerr = SSL_get_error(h->ssl, ret);
        if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
            err = M_IO_ERROR_WOULDBLOCK;
            // A stop in the opposite direction is remembered, so that tls_process can translate
            // the event that resolves it.
            if (reading && sslerr == SSL_ERROR_WANT_WRITE)
                h->want |= WANT_READ_NEEDS_WRITE;
            if (!reading && sslerr == SSL_ERROR_WANT_READ)
                h->want |= WANT_WRITE_NEEDS_READ;
            break;
        }
        set_error_text(h, sslerr);
        if (sslerr == SSL_ERROR_ZERO_RETURN) {
            h->state = TLS_DISCONNECTED;
            err      = M_IO_ERROR_DISCONNECT;
        } else {
            // A stream that ends without close_notify may have been cut
            // short: an error, never a clean close.
            h->state = TLS_ERROR;
            err      = M_io_error_is_critical(h->lower_err) && h->lower_err != M_IO_ERROR_DISCONNECT
                           ? h->lower_err
                           : M_IO_ERROR_ERROR;
        }
        break;
    }
    if (done == 0)
        return err; // the stack turns a failure into an event at this layer
    *len = done;
    // The caller gets its bytes as a success now, so the failure behind them has to travel as a
    // queued event or it would go unnoticed.
    if (err != M_IO_ERROR_SUCCESS && err != M_IO_ERROR_WOULDBLOCK)
        report_down(layer, err == M_IO_ERROR_DISCONNECT ? M_EVENT_TYPE_DISCONNECTED : M_EVENT_TYPE_ERROR, err);
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t tls_read(M_io_layer_t *layer, unsigned char *buf, size_t *len, M_io_meta_t *)
{
    if (buf == nullptr)
        return M_IO_ERROR_INVALID;
    return tls_rw(layer, buf, nullptr, len);
}

M_io_error_t tls_write(M_io_layer_t *layer, const unsigned char *buf, size_t *len, M_io_meta_t *)
{
    if (buf == nullptr)
        return M_IO_ERROR_INVALID;
    return tls_rw(layer, nullptr, buf, len);
}

// True means the layer has finished closing, false that it still waits for the peer. A call on a
// connection that is already closing gives false and leaves the running timer alone.
bool tls_disconnect(M_io_layer_t *layer)
{
    M_io_handle_t *h = hnd(layer);
    // Only the received flag may be set: if ours had been sent as well, there would be nothing
    // left to answer.
    if (h->state == TLS_DISCONNECTED && h->ssl != nullptr &&
        (SSL_get_shutdown(h->ssl) & (SSL_RECEIVED_SHUTDOWN | SSL_SENT_SHUTDOWN)) == SSL_RECEIVED_SHUTDOWN) {
        // The peer closed first: answer its close_notify.
        ERR_clear_error();
        SSL_shutdown(h->ssl);
        return true;
    }
    if (h->state != TLS_CONNECTED)
        return h->state != TLS_SHUTDOWN;
    // Set before SSL_shutdown, so events arriving from now on go to process_shutdown and writes
    // are refused.
    h->state = TLS_SHUTDOWN;
    ERR_clear_error();
    int ret = SSL_shutdown(h->ssl);
    if (ret == 1) {
        h->state = TLS_DISCONNECTED;
        return true;
    }
    int err = SSL_get_error(h->ssl, ret);
    // 0: our close_notify is out; wait a bounded time for the peer's.
    if (ret == 0 || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_SYSCALL) {
        timer_start(layer, shutdown_timeout_ms.load());
        return false;
    }
    h->state = TLS_DISCONNECTED;
    return true;
}

// The timer belongs to the event loop the io object is leaving, so it must not remain behind.
void tls_unregister(M_io_layer_t *layer)
{
    timer_stop(hnd(layer));
}

// Returns the handle to its initial state for another connection. A usable client session is saved
// first, because it has to be fetched while the SSL still exists.
bool tls_reset(M_io_layer_t *layer)
{
    M_io_handle_t *h  = hnd(layer);
    M_io_t        *io = M_io_layer_get_io(layer);
    if (h->ssl != nullptr) {
        // OpenSSL discards the session of a connection that is freed without having been shut
        // down. Marking both directions as closed keeps it usable, and sends nothing.
        if (h->state == TLS_CONNECTED || h->state == TLS_SHUTDOWN || h->state == TLS_DISCONNECTED)
            SSL_set_shutdown(h->ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        // Only a session whose handshake and checks passed is kept.
        if (h->is_client && h->verified && !M_str_isempty(h->host)) {
            M_tls_clientctx_t *ctx = h->clientctx;
            M_thread_mutex_lock(ctx->lock);
            if (ctx->sessions_enabled) {
                // This takes a reference of our own. It is either dropped below when the session
                // is unfit for reuse, or passes to the table with the insert.
                SSL_SESSION *sess = SSL_get1_session(h->ssl);
                if (sess != nullptr &&
                    (SSL_SESSION_is_resumable(sess) != 1 ||
                     (SSL_session_reused(h->ssl) == 1 && SSL_version(h->ssl) == TLS1_3_VERSION))) {
                    SSL_SESSION_free(sess);
                    sess = nullptr;
                }
                if (sess != nullptr) {
                    char key[300];
                    session_key(key, sizeof(key), h, io);
                    M_hash_strvp_insert(ctx->sessions, key, sess);
                }
            }
            M_thread_mutex_unlock(ctx->lock);
        }
        // A client gets a fresh SSL from client_init on the next connect, which requires h->ssl to
        // be null.
        if (h->is_client) {
            SSL_free(h->ssl); // frees the BIO too
            h->ssl = nullptr;
            h->bio = nullptr;
        }
    }
    timer_stop(h);
    h->state          = TLS_INIT;
    h->want           = 0;
    h->lower_err      = M_IO_ERROR_SUCCESS;
    h->hs_started     = false;
    h->negotiation_ms = 0;
    h->verified       = false;
    h->down_reported  = false;
    h->lower_gone     = false;
    h->error[0]       = '\0';
    M_mem_set(&h->hs_start, 0, sizeof(h->hs_start));
    return true;
}

// Releases everything the handle owns, including its reference on the context. The timer goes
// first, since its callback would use the layer.
void tls_destroy(M_io_layer_t *layer)
{
    M_io_handle_t *h = hnd(layer);
    timer_stop(h);
    if (h->ssl != nullptr)
        SSL_free(h->ssl);
    M_tls_clientctx_destroy(h->clientctx);
    M_tls_serverctx_destroy(h->serverctx);
    M_free(h->host);
    M_free(h);
}

M_io_state_t tls_state(M_io_layer_t *layer)
{
    switch (hnd(layer)->state) {
        case TLS_INIT:         return M_IO_STATE_INIT;
        case TLS_CLIENT_HS:
        case TLS_SERVER_HS:    return M_IO_STATE_CONNECTING;
        case TLS_CONNECTED:    return M_IO_STATE_CONNECTED;
        case TLS_SHUTDOWN:     return M_IO_STATE_DISCONNECTING;
        case TLS_DISCONNECTED: return M_IO_STATE_DISCONNECTED;
        default:               return M_IO_STATE_ERROR;
    }
}

// Offers a text only in the ERROR state. Messages stored for an orderly close are not returned,
// and false leaves the caller's buffer alone.
bool tls_errormsg(M_io_layer_t *layer, char *error, size_t err_len)
{
    M_io_handle_t *h = hnd(layer);
    if (h->state != TLS_ERROR || h->error[0] == '\0')
        return false;
    M_str_cpy(error, err_len, h->error);
    return true;
}

M_io_error_t tls_accept(M_io_t *new_conn, M_io_layer_t *orig_layer);

// A listener carries no TLS traffic, so it registers only the accept and destroy callbacks, while
// a connection gets the full set. On null the caller still owns h and must free it.
M_io_layer_t *add_layer(M_io_t *io, M_io_handle_t *h, bool listener)
{
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    if (listener) {
        M_io_callbacks_reg_accept(cbs, tls_accept);
    } else {
        M_io_callbacks_reg_init(cbs, tls_init);
        M_io_callbacks_reg_read(cbs, tls_read);
        M_io_callbacks_reg_write(cbs, tls_write);
        M_io_callbacks_reg_processevent(cbs, tls_process);
        M_io_callbacks_reg_unregister(cbs, tls_unregister);
        M_io_callbacks_reg_disconnect(cbs, tls_disconnect);
        M_io_callbacks_reg_reset(cbs, tls_reset);
        M_io_callbacks_reg_state(cbs, tls_state);
        M_io_callbacks_reg_errormsg(cbs, tls_errormsg);
    }
    M_io_callbacks_reg_destroy(cbs, tls_destroy);
    M_io_layer_t *layer = M_io_layer_add(io, tls_name, h, cbs);
    M_io_callbacks_destroy(cbs);
    return layer;
}

M_io_handle_t *new_handle()
{
    return static_cast<M_io_handle_t *>(M_malloc_zero(sizeof(M_io_handle_t)));
}

// A server layer on a connection: the SSL is made at once.
M_io_error_t add_server_conn(M_io_t *io, M_tls_serverctx_t *ctx, size_t *layer_id)
{
    M_io_handle_t *h = new_handle();
    M_tls_serverctx_upref(ctx);
    h->serverctx = ctx;
    M_io_lock(io);
    M_io_layer_t *layer = add_layer(io, h, false);
    if (layer == nullptr) {
        M_io_unlock(io);
        M_tls_serverctx_destroy(ctx);
        M_free(h);
        return M_IO_ERROR_ERROR;
    }
    M_thread_mutex_lock(ctx->lock);
    bool ok = make_ssl(layer, ctx->ctx);
    // SSL_set0_tmp_dh_pkey takes over a reference when it succeeds. The extra one taken here keeps
    // the context's key alive for other connections, and is given back if the call fails.
    if (ok && ctx->dh != nullptr && EVP_PKEY_up_ref(ctx->dh) == 1 && SSL_set0_tmp_dh_pkey(h->ssl, ctx->dh) != 1)
        EVP_PKEY_free(ctx->dh);
    M_thread_mutex_unlock(ctx->lock);
    if (layer_id != nullptr)
        *layer_id = layer->idx;
    M_io_unlock(io);
    return ok ? M_IO_ERROR_SUCCESS : M_IO_ERROR_ERROR;
}

// Runs for each connection a TLS listener accepts. The new connection gets its own layer and its
// own reference on the listener's context.
M_io_error_t tls_accept(M_io_t *new_conn, M_io_layer_t *orig_layer)
{
    return add_server_conn(new_conn, hnd(orig_layer)->serverctx, nullptr);
}

// The first "TLS" layer's handle under the loop lock, released by the guard.
struct tls_query {
    M_io_layer_t  *layer = nullptr;
    M_io_handle_t *h     = nullptr;
    tls_query(M_io_t *io, size_t id)
    {
        layer = M_io_layer_acquire(io, id, tls_name);
        if (layer != nullptr)
            h = hnd(layer);
    }
    ~tls_query()
    {
        if (layer != nullptr)
            M_io_layer_release(layer);
    }
    // A copy would release the same layer twice.
    tls_query(const tls_query &)            = delete;
    tls_query &operator=(const tls_query &) = delete;
    SSL *ssl() const { return h == nullptr ? nullptr : h->ssl; }
};

} // namespace

namespace quarnix::tls {

// Applies to closes that begin afterwards. A timer already running keeps its old limit.
void set_close_wait_ms(uint64_t ms)
{
    shutdown_timeout_ms = ms;
}

// Makes sure the set-up has run before the method is used. If the application chose another mode
// earlier, that choice stands, since the once guard ignores this call.
BIO_METHOD *glue_method()
{
    M_tls_init(M_TLS_INIT_NORMAL);
    return glue;
}

} // namespace quarnix::tls

/* ---- public ------------------------------------------------------------------------- */

void M_tls_init(M_tls_init_t type)
{
    M_thread_once(&init_once, tls_init_once, static_cast<uint64_t>(type));
}

// The buffer layer is added first and therefore lies below TLS. No SSL is made here: client_init
// does that later. An empty hostname falls back to the host of the network layer, and this name
// then serves for SNI, the hostname check and the session key.
M_io_error_t M_io_tls_client_add(M_io_t *io, M_tls_clientctx_t *ctx, const char *hostname, size_t *layer_id)
{
    if (io == nullptr || ctx == nullptr)
        return M_IO_ERROR_INVALID;
    M_io_error_t err = M_io_add_buffer(io, nullptr, buffer_size, buffer_size);
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    M_io_handle_t *h = new_handle();
    M_tls_clientctx_upref(ctx);
    h->clientctx = ctx;
    h->is_client = true;
    h->host      = M_strdup(M_str_isempty(hostname) ? M_io_net_get_host(io) : hostname);
    M_io_lock(io);
    M_io_layer_t *layer = add_layer(io, h, false);
    if (layer == nullptr) {
        M_io_unlock(io);
        // Without a layer nobody else will clean up, so the reference, the host copy and the
        // handle are released here in place of tls_destroy.
        M_tls_clientctx_destroy(ctx);
        M_free(h->host);
        M_free(h);
        return M_IO_ERROR_ERROR;
    }
    if (layer_id != nullptr)
        *layer_id = layer->idx;
    M_io_unlock(io);
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t M_io_tls_server_add(M_io_t *io, M_tls_serverctx_t *ctx, size_t *layer_id)
{
    if (io == nullptr || ctx == nullptr)
        return M_IO_ERROR_INVALID;
    M_io_error_t err = M_io_add_buffer(io, nullptr, buffer_size, buffer_size);
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    // An existing connection needs its SSL now. A listener only remembers the context and leaves
    // that work to tls_accept.
    if (M_io_get_type(io) != M_IO_TYPE_LISTENER)
        return add_server_conn(io, ctx, layer_id);
    M_io_handle_t *h = new_handle();
    M_tls_serverctx_upref(ctx);
    h->serverctx        = ctx;
    M_io_layer_t *layer = add_layer(io, h, true);
    if (layer == nullptr) {
        M_tls_serverctx_destroy(ctx);
        M_free(h);
        return M_IO_ERROR_ERROR;
    }
    if (layer_id != nullptr)
        *layer_id = layer->idx;
    return M_IO_ERROR_SUCCESS;
}

M_tls_protocols_t M_tls_get_protocol(M_io_t *io, size_t id)
{
    tls_query   q(io, id);
    const char *v = q.ssl() == nullptr ? nullptr : SSL_get_version(q.ssl());
    // OpenSSL names version 1.0 plainly "TLSv1". Without a TLS layer or an SSL, no name matches
    // and the result is INVALID.
    if (M_str_caseeq(v, "TLSv1"))
        return M_TLS_PROTOCOL_TLSv1_0;
    if (M_str_caseeq(v, "TLSv1.1"))
        return M_TLS_PROTOCOL_TLSv1_1;
    if (M_str_caseeq(v, "TLSv1.2"))
        return M_TLS_PROTOCOL_TLSv1_2;
    if (M_str_caseeq(v, "TLSv1.3"))
        return M_TLS_PROTOCOL_TLSv1_3;
    return M_TLS_PROTOCOL_INVALID;
}

bool M_tls_get_sessionreused(M_io_t *io, size_t id)
{
    tls_query q(io, id);
    return q.ssl() != nullptr && SSL_session_reused(q.ssl()) == 1;
}

// The string belongs to OpenSSL and must not be freed by the caller. Null means there is no SSL to
// ask or no cipher has been agreed on yet.
const char *M_tls_get_cipher(M_io_t *io, size_t id)
{
    tls_query q(io, id);
    return q.ssl() == nullptr ? nullptr : SSL_get_cipher_name(q.ssl());
}

// Gives the name the client sent through SNI, or null if it sent none. The string belongs to
// OpenSSL, so the caller does not free it.
const char *M_tls_server_get_hostname(M_io_t *io, size_t id)
{
    tls_query q(io, id);
    return q.ssl() == nullptr ? nullptr : SSL_get_servername(q.ssl(), TLSEXT_NAMETYPE_host_name);
}

char *M_tls_get_peer_cert(M_io_t *io, size_t id)
{
    tls_query q(io, id);
    if (q.ssl() == nullptr)
        return nullptr;
    // This call returns a reference of our own, which is why X509_free follows once the text has
    // been made.
    X509 *x   = SSL_get1_peer_certificate(q.ssl());
    char *pem = x509_to_pem(x);
    X509_free(x);
    return pem;
}

// The negotiated ALPN protocol as a new string that the caller frees, or null if none was agreed.
// OpenSSL returns a pointer and a length without a terminator, so "h2" with length 2 becomes a
// block of 3 bytes.
char *M_tls_get_application(M_io_t *io, size_t id)
{
    tls_query q(io, id);
    if (q.ssl() == nullptr)
        return nullptr;
    const unsigned char *p   = nullptr;
    unsigned int         len = 0;
    SSL_get0_alpn_selected(q.ssl(), &p, &len);
    if (p == nullptr || len == 0)
        return nullptr;
    char *out = static_cast<char *>(M_malloc(len + 1));
    M_mem_copy(out, p, len);
    out[len] = '\0';
    return out;
}

// During the handshake this is the time elapsed so far, and afterwards the recorded duration. It
// is 0 if no handshake has started since the last reset.
uint64_t M_tls_get_negotiation_time_ms(M_io_t *io, size_t id)
{
    tls_query q(io, id);
    if (q.h == nullptr || !q.h->hs_started)
        return 0;
    if (q.h->state == TLS_CLIENT_HS || q.h->state == TLS_SERVER_HS)
        return M_time_elapsed(&q.h->hs_start);
    return q.h->negotiation_ms;
}

// Names single versions only. A combination of several gives "Unknown", and so does INVALID.
const char *M_tls_protocols_to_str(M_tls_protocols_t protocol)
{
    switch (protocol) {
        case M_TLS_PROTOCOL_TLSv1_0: return "TLSv1.0";
        case M_TLS_PROTOCOL_TLSv1_1: return "TLSv1.1";
        case M_TLS_PROTOCOL_TLSv1_2: return "TLSv1.2";
        case M_TLS_PROTOCOL_TLSv1_3: return "TLSv1.3";
        default:                     return "Unknown";
    }
}

// Reads a space-separated list, ignoring case, and joins the bits of its words. Versions 1.0 to
// 1.3 are 1, 2, 4 and 8, and a trailing plus adds the later ones, so "tlsv1.2+" is 4 + 8 = 12.
// "tlsv1.0 tlsv1.2" gives 1 | 4 = 5. A bare "tlsv1" stands for all four.
M_tls_protocols_t M_tls_protocols_from_str(const char *protocols_str)
{
    static const struct {
        const char *word;
        int         bits;
    } table[] = {
        {"tlsv1", 15},  {"tlsv1+", 15},  {"tlsv1.0", 1}, {"tlsv1.0+", 15}, {"tlsv1.1", 2},
        {"tlsv1.1+", 14}, {"tlsv1.2", 4}, {"tlsv1.2+", 12}, {"tlsv1.3", 8}, {"tlsv1.3+", 8},
    };
    if (M_str_isempty(protocols_str))
        return M_TLS_PROTOCOL_INVALID;
    size_t num   = 0;
    char **words = M_str_explode_str(' ', protocols_str, &num);
    int    bits  = 0;
    for (size_t i = 0; i < num; i++) {
        for (const auto &t : table) {
            // A word that matches no entry adds no bits and is not an error by itself. INVALID
            // results only when none of the words is known.
            if (M_str_caseeq(words[i], t.word))
                bits |= t.bits;
        }
    }
    M_str_explode_free(words, num);
    return bits == 0 ? M_TLS_PROTOCOL_INVALID : static_cast<M_tls_protocols_t>(bits);
}
