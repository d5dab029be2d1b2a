// TLS: full and resumed handshakes per second of our client against
// openssl s_server, beside a plain OpenSSL client doing the same (and beside
// openssl s_time for the cases it can measure: it never resumes TLS 1.3,
// whose tickets come after the handshake); a second s_server runs with
// -no_ticket, so that TLS 1.2 resumes by session ID on both clients. Every
// resumed run must resume every connection after the first, on both sides;
// bulk transfer through our TLS layers (client and server on one
// loop, over loopback TCP and over an in-process memory pair) beside a plain
// OpenSSL loop over memory BIOs and the same OpenSSL pair over loopback TCP.
// Certificates are made at start-up in a temporary directory.
#include <benchmark/benchmark.h>

#include <quarnix/io.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/tls.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string g_dir, g_key, g_crt;

struct proc {
    pid_t       pid = -1;
    int         out   = -1;
    int         in_fd = -1;
    std::string text;

    bool start(const std::vector<std::string> &argv)
    {
        int p[2], in[2];
        if (pipe(p) != 0 || pipe(in) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            // Standard input stays open and silent: s_server ends a
            // connection when its input ends.
            dup2(in[0], 0);
            close(in[1]);
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            std::vector<char *> a;
            for (auto &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        close(p[1]);
        close(in[0]);
        in_fd = in[1];
        out   = p[0];
        return pid > 0;
    }
    // Reads until the text appears or the stream ends.
    bool read_until(const std::string &what)
    {
        char buf[4096];
        while (text.find(what) == std::string::npos) {
            ssize_t r = read(out, buf, sizeof(buf));
            if (r <= 0)
                return false;
            text.append(buf, static_cast<size_t>(r));
        }
        return true;
    }
    void read_all()
    {
        char    buf[4096];
        ssize_t r;
        while ((r = read(out, buf, sizeof(buf))) > 0)
            text.append(buf, static_cast<size_t>(r));
    }
    int wait()
    {
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return st;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            wait();
        }
        if (in_fd >= 0)
            close(in_fd);
        out = in_fd = -1;
    }
};

proc     g_server, g_server_nt;
uint16_t g_port = 0, g_port_nt = 0;

// Starts s_server on a system-chosen port and returns the port.
uint16_t start_server(proc &p, std::vector<std::string> extra)
{
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-key", g_key, "-cert", g_crt,
                                     "-naccept", "100000000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    p.start(argv);
    if (!p.read_until("ACCEPT"))
        std::abort();
    while (p.text.find('\n', p.text.find("ACCEPT")) == std::string::npos)
        if (!p.read_until(p.text + "\n"))
            std::abort();
    size_t b = p.text.find("ACCEPT");
    size_t e = p.text.find('\n', b);
    std::string line = p.text.substr(b, e - b);
    uint16_t port = static_cast<uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
    // s_server writes a few lines per connection: a thread drains them so
    // that it never blocks on a full pipe.
    std::thread([fd = p.out] {
        char buf[65536];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
    }).detach();
    return port;
}

void setup_once()
{
    if (g_port != 0)
        return;
    char tmpl[] = "/tmp/quarnix_bench_tls_XXXXXX";
    g_dir       = mkdtemp(tmpl);
    g_key       = g_dir + "/key.pem";
    g_crt       = g_dir + "/crt.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + g_key + " -out " + g_crt +
                      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 2 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        std::abort();
    g_port = start_server(g_server, {});
    // The same server without session tickets: TLS 1.2 resumes by session
    // ID on both clients.
    g_port_nt = start_server(g_server_nt, {"-no_ticket"});
}

void drain_server() {}

/* ---- handshakes --------------------------------------------------------------- */

struct hs_state {
    bool up   = false;
    bool down = false;
};

// The loop runs until a callback asks it to return.
void hs_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *s = static_cast<hs_state *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED)
        s->up = true;
    if (type == M_EVENT_TYPE_READ)
        M_io_read_clear(io);
    if (type == M_EVENT_TYPE_DISCONNECTED || type == M_EVENT_TYPE_ERROR)
        s->down = true;
    if (type != M_EVENT_TYPE_READ && type != M_EVENT_TYPE_WRITE)
        M_event_return(e);
}

// Both clients must do the same work: a resumed run resumes every
// connection but the first, a full run none.
void check_reused(benchmark::State &state, bool resume, size_t reused, size_t n)
{
    state.counters["reused"] = static_cast<double>(reused) / static_cast<double>(n == 0 ? 1 : n);
    if (n > 0 && reused != (resume ? n - 1 : 0))
        state.SkipWithError(((resume ? "resumed " : "full handshakes resumed ") + std::to_string(reused) + " of " +
                             std::to_string(n))
                                .c_str());
}

void BM_ours_handshake(benchmark::State &state)
{
    setup_once();
    int                proto  = static_cast<int>(state.range(0));
    bool               resume = state.range(1) != 0;
    uint16_t           port   = state.range(2) != 0 ? g_port_nt : g_port;
    M_event_t         *loop   = M_event_create(M_EVENT_FLAG_NONE);
    M_tls_clientctx_t *ctx    = M_tls_clientctx_create();
    M_tls_clientctx_set_trust_cert_file(ctx, g_crt.c_str());
    M_tls_clientctx_set_protocols(ctx, proto);
    M_tls_clientctx_set_session_resumption(ctx, resume);
    size_t reused = 0, n = 0;
    for (auto _ : state) {
        hs_state s;
        M_io_t  *io = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
        M_io_tls_client_add(io, ctx, "localhost", nullptr);
        M_event_add(loop, io, hs_cb, &s);
        while (!s.up && !s.down)
            M_event_loop(loop, 1000);
        if (!s.up)
            state.SkipWithError("handshake failed");
        reused += M_tls_get_sessionreused(io, static_cast<size_t>(-1)) ? 1 : 0;
        n++;
        // For resumption a clean close: a server forgets the session of a
        // connection cut short. Otherwise closed at once, as s_time does.
        if (resume) {
            M_io_disconnect(io);
            while (!s.down)
                M_event_loop(loop, 1000);
        }
        M_io_destroy(io);
        drain_server();
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
    check_reused(state, resume, reused, n);
    M_tls_clientctx_destroy(ctx);
    M_event_destroy(loop);
}

// A plain OpenSSL client with the same steps: verify the server by name,
// keep the newest session it is given and offer it on the next connection;
// for resumption a clean close that reads the server's close (and with it
// any ticket sent after the handshake), otherwise closed at once.
SSL_SESSION *g_raw_session = nullptr;

int raw_new_session(SSL *, SSL_SESSION *sess)
{
    if (g_raw_session != nullptr)
        SSL_SESSION_free(g_raw_session);
    g_raw_session = sess;
    return 1; // kept
}

void BM_openssl_handshake(benchmark::State &state)
{
    setup_once();
    int      proto  = static_cast<int>(state.range(0));
    bool     resume = state.range(1) != 0;
    uint16_t port   = state.range(2) != 0 ? g_port_nt : g_port;
    SSL_CTX *ctx    = SSL_CTX_new(TLS_client_method());
    const int version = proto == 4 ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_load_verify_locations(ctx, g_crt.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (resume) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, raw_new_session);
    }
    struct sockaddr_in sa = {};
    sa.sin_family         = AF_INET;
    sa.sin_port           = htons(port);
    sa.sin_addr.s_addr    = htonl(INADDR_LOOPBACK);
    size_t reused = 0, n = 0;
    for (auto _ : state) {
        int fd  = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
            close(fd);
            state.SkipWithError("connect failed");
            break;
        }
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        if (resume && g_raw_session != nullptr)
            SSL_set_session(ssl, g_raw_session);
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            close(fd);
            state.SkipWithError("handshake failed");
            break;
        }
        reused += SSL_session_reused(ssl) ? 1 : 0;
        n++;
        if (resume) {
            SSL_shutdown(ssl);
            char buf[4096];
            while (SSL_read(ssl, buf, sizeof(buf)) > 0) {
            }
        }
        SSL_free(ssl);
        close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
    check_reused(state, resume, reused, n);
    if (g_raw_session != nullptr)
        SSL_SESSION_free(g_raw_session);
    g_raw_session = nullptr;
    SSL_CTX_free(ctx);
}

void BM_s_time_handshake(benchmark::State &state)
{
    setup_once();
    int      proto  = static_cast<int>(state.range(0));
    bool     resume = state.range(1) != 0;
    uint16_t port   = state.range(2) != 0 ? g_port_nt : g_port;
    for (auto _ : state) {
        proc t;
        auto start = std::chrono::steady_clock::now();
        t.start({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port),
                 proto == 4 ? "-tls1_2" : "-tls1_3", resume ? "-reuse" : "-new", "-time", "2"});
        close(t.in_fd);
        t.in_fd = -1;
        t.read_all();
        t.wait();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // "N connections in T real seconds": the last such line is the pass asked for.
        size_t p = t.text.rfind("connections in");
        size_t b = t.text.rfind('\n', p);
        long   conns = std::atol(t.text.c_str() + (b == std::string::npos ? 0 : b + 1));
        state.SetIterationTime(secs / static_cast<double>(conns > 0 ? conns : 1));
        state.counters["conns"] = static_cast<double>(conns);
        drain_server();
    }
}

/* ---- bulk --------------------------------------------------------------------- */

constexpr size_t bulk_bytes = 16u << 20;
constexpr size_t chunk      = 256u << 10;
// Both bulk runs use the same protocol and suite, so that only the path
// around the cipher differs.
constexpr const char *bulk_suite = "TLS_AES_256_GCM_SHA384";

struct bulk {
    M_event_t  *loop     = nullptr;
    M_io_t     *listener = nullptr;
    M_io_t     *client   = nullptr;
    M_io_t     *server   = nullptr;
    bool        up = false, sup = false;
    size_t      sent = 0, got = 0;
    bool        one_chunk = false; // one chunk per WRITE event, else as much as the layer takes
    std::string data = std::string(chunk, 'x');
};

void bulk_send(bulk *b)
{
    while (b->sent < bulk_bytes) {
        size_t n = 0;
        if (M_io_write(b->client, reinterpret_cast<const unsigned char *>(b->data.data()),
                       std::min(chunk, bulk_bytes - b->sent), &n) != M_IO_ERROR_SUCCESS || n == 0)
            return;
        b->sent += n;
        if (b->one_chunk)
            return; // a full write brings another WRITE event
    }
}

void bulk_client_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    auto *b = static_cast<bulk *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED) {
        b->up = true;
        M_event_return(b->loop);
    }
    if (type == M_EVENT_TYPE_WRITE)
        bulk_send(b);
}

void bulk_server_cb(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *b = static_cast<bulk *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED) {
        b->sup = true;
        M_event_return(b->loop);
    }
    if (type == M_EVENT_TYPE_READ) {
        static unsigned char buf[1u << 16];
        size_t               n = 0;
        while (M_io_read(io, buf, sizeof(buf), &n) == M_IO_ERROR_SUCCESS)
            b->got += n;
        if (b->got >= bulk_bytes)
            M_event_return(b->loop);
    }
}

void bulk_listen_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *b = static_cast<bulk *>(arg);
    if (type == M_EVENT_TYPE_ACCEPT && M_io_accept(&b->server, io) == M_IO_ERROR_SUCCESS)
        M_event_add(e, b->server, bulk_server_cb, b);
}

// Both ends pinned to TLS 1.3 with the bulk suite.
void bulk_contexts(M_tls_serverctx_t **sctx, M_tls_clientctx_t **cctx)
{
    *sctx = M_tls_serverctx_create_from_files(g_key.c_str(), g_crt.c_str(), nullptr);
    *cctx = M_tls_clientctx_create();
    M_tls_clientctx_set_trust_cert_file(*cctx, g_crt.c_str());
    M_tls_clientctx_set_protocols(*cctx, M_TLS_PROTOCOL_TLSv1_3);
    M_tls_clientctx_set_ciphers(*cctx, bulk_suite);
}

// Waits for both handshakes, then times one bulk transfer per iteration.
void bulk_measure(benchmark::State &state, bulk *b)
{
    while (!b->up || !b->sup)
        M_event_loop(b->loop, 5);
    state.SetLabel(std::string(M_tls_protocols_to_str(M_tls_get_protocol(b->client, static_cast<size_t>(-1)))) + " " +
                   M_tls_get_cipher(b->client, static_cast<size_t>(-1)));
    for (auto _ : state) {
        b->sent = b->got = 0;
        bulk_send(b);
        while (b->got < bulk_bytes)
            M_event_loop(b->loop, 1000);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_bytes));
}

void BM_ours_bulk(benchmark::State &state)
{
    setup_once();
    bulk               b;
    M_tls_serverctx_t *sctx = nullptr;
    M_tls_clientctx_t *cctx = nullptr;
    bulk_contexts(&sctx, &cctx);
    b.loop = M_event_create(M_EVENT_FLAG_NONE);
    M_io_net_server_create(&b.listener, 0, "127.0.0.1", M_IO_NET_IPV4);
    M_io_tls_server_add(b.listener, sctx, nullptr);
    M_event_add(b.loop, b.listener, bulk_listen_cb, &b);
    b.client = M_io_netraw_client_create("127.0.0.1", M_io_net_get_port(b.listener), M_IO_NET_ANY);
    M_io_tls_client_add(b.client, cctx, "localhost", nullptr);
    M_event_add(b.loop, b.client, bulk_client_cb, &b);
    bulk_measure(state, &b);
    M_io_destroy(b.client);
    M_io_destroy(b.server);
    M_io_destroy(b.listener);
    M_event_destroy(b.loop);
    M_tls_serverctx_destroy(sctx);
    M_tls_clientctx_destroy(cctx);
}

/* ---- memory pair ---------------------------------------------------------------- */

// A transport layer that joins two I/O objects in this process: a write on
// one end appends to the other end's receive buffer and raises READ there;
// a read takes from the own receive buffer. A receive buffer holds at most
// mem_limit bytes: a writer that meets a full one gets WOULDBLOCK and a
// WRITE event once the reader made room, as with a socket. Used to run our
// TLS layers against each other without the kernel, the way the memory-BIO
// loop runs OpenSSL.
constexpr size_t mem_limit = 4u << 20;

struct mem_end {
    mem_end      *peer    = nullptr;
    M_io_layer_t *layer   = nullptr;
    unsigned char *data   = nullptr; // mem_limit bytes
    size_t        head    = 0;       // first unread byte
    size_t        tail    = 0;       // end of the unread bytes
    bool          blocked = false;   // this end's last write found the peer full
};

mem_end *mem_hnd(M_io_layer_t *layer)
{
    return reinterpret_cast<mem_end *>(M_io_layer_get_handle(layer));
}

bool mem_init(M_io_layer_t *layer)
{
    mem_end *h = mem_hnd(layer);
    h->layer   = layer;
    M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
    return true;
}

M_io_error_t mem_write(M_io_layer_t *layer, const unsigned char *buf, size_t *len, M_io_meta_t *)
{
    mem_end *h = mem_hnd(layer);
    mem_end *p = h->peer;
    if (p == nullptr)
        return M_IO_ERROR_DISCONNECT;
    size_t have = p->tail - p->head;
    if (p->tail + *len > mem_limit && p->head > 0) {
        std::memmove(p->data, p->data + p->head, have);
        p->head = 0;
        p->tail = have;
    }
    size_t n = std::min(*len, mem_limit - p->tail);
    if (n < *len)
        h->blocked = true;
    if (n == 0)
        return M_IO_ERROR_WOULDBLOCK;
    std::memcpy(p->data + p->tail, buf, n);
    p->tail += n;
    *len = n;
    if (have == 0 && p->layer != nullptr)
        M_io_layer_softevent_add(p->layer, false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t mem_read(M_io_layer_t *layer, unsigned char *buf, size_t *len, M_io_meta_t *)
{
    mem_end *h    = mem_hnd(layer);
    size_t   have = h->tail - h->head;
    if (have == 0)
        return h->peer == nullptr ? M_IO_ERROR_DISCONNECT : M_IO_ERROR_WOULDBLOCK;
    size_t n = std::min(*len, have);
    std::memcpy(buf, h->data + h->head, n);
    h->head += n;
    *len = n;
    if (h->head == h->tail)
        h->head = h->tail = 0;
    else
        M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS); // still readable
    if (h->peer != nullptr && h->peer->blocked) {
        h->peer->blocked = false;
        M_io_layer_softevent_add(h->peer->layer, false, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
    }
    return M_IO_ERROR_SUCCESS;
}

bool mem_process(M_io_layer_t *, M_event_type_t *)
{
    return false;
}

M_io_state_t mem_state(M_io_layer_t *layer)
{
    return mem_hnd(layer)->peer != nullptr ? M_IO_STATE_CONNECTED : M_IO_STATE_DISCONNECTED;
}

void mem_destroy(M_io_layer_t *layer)
{
    mem_end *h = mem_hnd(layer);
    if (h->peer != nullptr)
        h->peer->peer = nullptr;
    delete[] h->data;
    delete h;
}

// Two connected objects, not yet on a loop.
void mem_pair(M_io_t **a, M_io_t **b)
{
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, mem_init);
    M_io_callbacks_reg_read(cbs, mem_read);
    M_io_callbacks_reg_write(cbs, mem_write);
    M_io_callbacks_reg_processevent(cbs, mem_process);
    M_io_callbacks_reg_state(cbs, mem_state);
    M_io_callbacks_reg_destroy(cbs, mem_destroy);
    auto *ea = new mem_end, *eb = new mem_end;
    ea->data = new unsigned char[mem_limit];
    eb->data = new unsigned char[mem_limit];
    ea->peer = eb;
    eb->peer = ea;
    *a       = M_io_init(M_IO_TYPE_STREAM);
    *b       = M_io_init(M_IO_TYPE_STREAM);
    M_io_layer_add(*a, "MEMPAIR", reinterpret_cast<M_io_handle_t *>(ea), cbs);
    M_io_layer_add(*b, "MEMPAIR", reinterpret_cast<M_io_handle_t *>(eb), cbs);
    M_io_callbacks_destroy(cbs);
}

// Our client and server TLS layers over the memory pair: no kernel below,
// the same suite, bytes and counting as the other bulk runs. Argument 0: the
// client writes as much as the layer takes, as in BM_ours_bulk; 1: one
// 256 KiB chunk per WRITE event, the shape of the memory-BIO loop (one
// SSL_write of a chunk, then the server reads all there is).
void BM_ours_mem_bulk(benchmark::State &state)
{
    setup_once();
    bulk               b;
    b.one_chunk = state.range(0) != 0;
    M_tls_serverctx_t *sctx = nullptr;
    M_tls_clientctx_t *cctx = nullptr;
    bulk_contexts(&sctx, &cctx);
    b.loop = M_event_create(M_EVENT_FLAG_NONE);
    mem_pair(&b.client, &b.server);
    M_io_tls_client_add(b.client, cctx, "localhost", nullptr);
    M_io_tls_server_add(b.server, sctx, nullptr);
    M_event_add(b.loop, b.server, bulk_server_cb, &b);
    M_event_add(b.loop, b.client, bulk_client_cb, &b);
    bulk_measure(state, &b);
    M_io_destroy(b.client);
    M_io_destroy(b.server);
    M_event_destroy(b.loop);
    M_tls_serverctx_destroy(sctx);
    M_tls_clientctx_destroy(cctx);
}

// Moves pending bytes between the two memory BIOs.
void pump(BIO *a, BIO *b)
{
    static char buf[1u << 16];
    int         n;
    while ((n = BIO_read(a, buf, sizeof(buf))) > 0)
        BIO_write(b, buf, n);
}

// The raw OpenSSL pair of the bulk runs: TLS 1.3 with the bulk suite on both
// ends, plus the given mode bits.
void openssl_bulk_contexts(SSL_CTX **sctx, SSL_CTX **cctx, long mode)
{
    *sctx = SSL_CTX_new(TLS_server_method());
    *cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate_file(*sctx, g_crt.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(*sctx, g_key.c_str(), SSL_FILETYPE_PEM);
    for (SSL_CTX *x : {*sctx, *cctx}) {
        SSL_CTX_set_min_proto_version(x, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(x, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(x, bulk_suite);
        if (mode != 0)
            SSL_CTX_set_mode(x, mode);
    }
}

void openssl_bulk_free(SSL *s, SSL *c, SSL_CTX *sctx, SSL_CTX *cctx)
{
    SSL_free(s);
    SSL_free(c);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
}

void BM_openssl_membio_bulk(benchmark::State &state)
{
    setup_once();
    SSL_CTX *sctx = nullptr, *cctx = nullptr;
    openssl_bulk_contexts(&sctx, &cctx, 0);
    SSL *s = SSL_new(sctx), *c = SSL_new(cctx);
    BIO *s_in = BIO_new(BIO_s_mem()), *s_out = BIO_new(BIO_s_mem());
    BIO *c_in = BIO_new(BIO_s_mem()), *c_out = BIO_new(BIO_s_mem());
    SSL_set_bio(s, s_in, s_out);
    SSL_set_bio(c, c_in, c_out);
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    for (int i = 0; i < 10 && (!SSL_is_init_finished(s) || !SSL_is_init_finished(c)); i++) {
        SSL_do_handshake(c);
        pump(c_out, s_in);
        SSL_do_handshake(s);
        pump(s_out, c_in);
    }
    state.SetLabel(std::string(SSL_get_version(c)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(c)));
    std::string           data(chunk, 'x');
    static unsigned char  rbuf[1u << 16];
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        while (got < bulk_bytes) {
            if (sent < bulk_bytes) {
                int w = SSL_write(c, data.data(), static_cast<int>(std::min(chunk, bulk_bytes - sent)));
                if (w > 0)
                    sent += static_cast<size_t>(w);
            }
            pump(c_out, s_in);
            int r;
            while ((r = SSL_read(s, rbuf, sizeof(rbuf))) > 0)
                got += static_cast<size_t>(r);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_bytes));
    openssl_bulk_free(s, c, sctx, cctx);
}

// The same OpenSSL pair over loopback TCP, non-blocking, in the shape of
// our run: the client writes until the socket is full, then the server reads
// all there is. Shows what the kernel path alone costs next to memory BIOs.
void BM_openssl_tcp_bulk(benchmark::State &state)
{
    setup_once();
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen    = sizeof(a);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        state.SkipWithError("listen failed");
        return;
    }
    int cfd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(cfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    int sfd = accept(lfd, nullptr, nullptr);
    close(lfd);
    int one = 1;
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(cfd, F_SETFL, fcntl(cfd, F_GETFL) | O_NONBLOCK);
    fcntl(sfd, F_SETFL, fcntl(sfd, F_GETFL) | O_NONBLOCK);
    SSL_CTX *sctx = nullptr, *cctx = nullptr;
    openssl_bulk_contexts(&sctx, &cctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL *s = SSL_new(sctx), *c = SSL_new(cctx);
    SSL_set_fd(s, sfd);
    SSL_set_fd(c, cfd);
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    for (int i = 0; i < 1000 && (!SSL_is_init_finished(s) || !SSL_is_init_finished(c)); i++) {
        SSL_do_handshake(c);
        SSL_do_handshake(s);
    }
    state.SetLabel(std::string(SSL_get_version(c)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(c)));
    std::string          data(chunk, 'x');
    static unsigned char rbuf[1u << 16];
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        while (got < bulk_bytes) {
            int w;
            while (sent < bulk_bytes &&
                   (w = SSL_write(c, data.data(), static_cast<int>(std::min(chunk, bulk_bytes - sent)))) > 0)
                sent += static_cast<size_t>(w);
            int r;
            while ((r = SSL_read(s, rbuf, sizeof(rbuf))) > 0)
                got += static_cast<size_t>(r);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_bytes));
    openssl_bulk_free(s, c, sctx, cctx);
    close(cfd);
    close(sfd);
}

} // namespace

// Arguments: protocol (4 TLS 1.2, 8 TLS 1.3), resumed, server without tickets.
BENCHMARK(BM_ours_handshake)->Args({4, 0, 0})->Args({4, 1, 0})->Args({8, 0, 0})->Args({8, 1, 0})->Args({4, 1, 1})
    ->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_handshake)->Args({4, 0, 0})->Args({4, 1, 0})->Args({8, 0, 0})->Args({8, 1, 0})->Args({4, 1, 1})
    ->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
// s_time offers a TLS 1.3 session before its ticket has come: it never
// resumes TLS 1.3, so that case is left to the client above.
BENCHMARK(BM_s_time_handshake)->Args({4, 0, 0})->Args({4, 1, 0})->Args({8, 0, 0})->Args({4, 1, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ours_bulk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ours_mem_bulk)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openssl_membio_bulk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openssl_tcp_bulk)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_server.stop();
    g_server_nt.stop();
    if (!g_dir.empty())
        std::system(("rm -rf '" + g_dir + "'").c_str());
    return 0;
}
