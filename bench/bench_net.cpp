// TCP over loopback: bulk transfer and 64-byte ping-pong through our layers
// (NET, NET+BUFFER, NET+BUFFER+TRACE) against libuv's TCP handles and a
// plain edge-triggered epoll loop; connect+accept rate against libuv. Both
// ends run on one loop in the benchmark thread.
#include <benchmark/benchmark.h>

#include <quarnix/io.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifdef HAVE_LIBUV
#include <uv.h>
#endif

namespace {

// 8 MiB, which is 128 fills of the 65536-byte buffers used below; one bulk iteration moves this
// much.
constexpr size_t bulk_bytes = 8u << 20;
constexpr size_t ping_size  = 64;
// Round trips in one iteration, so an iteration's milliseconds read directly as microseconds per
// round trip.
constexpr int    ping_count = 1000;

/* ---- ours ------------------------------------------------------------------- */

enum class mode { bulk, ping };

// The byte counts restart with each benchmark iteration; up is set once, while the connection is
// being made.
struct side {
    M_io_t *io      = nullptr;
    size_t  got     = 0;   // bytes read in this round
    size_t  sent    = 0;   // bytes written in this round (bulk sender)
    bool    up      = false;
};

// State shared by both ends' callbacks and the benchmark function. No lock is needed because
// everything runs on the one thread that calls M_event_loop. buf serves reads and writes alike:
// the payload is never looked at, so a read may overwrite what the next write sends.
struct ours {
    M_event_t    *loop     = nullptr;
    M_io_t       *listener = nullptr;
    side          client, server;
    mode          m        = mode::bulk;
    // Still 0 while ours_setup runs, so a WRITE event that comes before the first round makes
    // bulk_push do nothing.
    size_t        goal     = 0;
    int           rounds   = 0;
    bool          done     = false;
    unsigned char buf[65536];
    int           layers   = 0;
};

// Does no work, so the trace layer is measured without the cost of formatting or printing.
void trace_nop(void *, M_io_trace_type_t, M_event_type_t, const unsigned char *, size_t) {}

// The levels add up: 2 passes both tests and gets the buffer first, then the trace. Must run
// before the handle joins the loop, as ours_setup does for the listener and the client;
// listener_cb adds nothing to the accepted handle.
void add_layers(M_io_t *io, int layers)
{
    if (layers >= 1)
        M_io_add_buffer(io, nullptr, 256 * 1024, 256 * 1024);
    if (layers >= 2)
        M_io_add_trace(io, nullptr, trace_nop, nullptr, nullptr, nullptr);
}

// Writes until the round's goal is handed over or a write is refused. sent keeps the position, so
// the next WRITE event goes on from there through ours_cb.
void bulk_push(ours *o)
{
    while (o->client.sent < o->goal) {
        size_t n = 0;
        // The size is cut to what is left of the goal: surplus bytes would arrive in the next
        // round and be counted there. A write may also take less than asked, so sent grows by n
        // and not by the size requested.
        if (M_io_write(o->client.io, o->buf, M_MIN(sizeof(o->buf), o->goal - o->client.sent), &n) !=
            M_IO_ERROR_SUCCESS)
            return;
        o->client.sent += n;
    }
}

// Empties the handle and keeps nothing but the count. A read that does not fill the buffer is
// taken to mean that no more is waiting, which saves one more read just to be refused.
void drain(ours *o, side *s)
{
    for (;;) {
        size_t n = 0;
        if (M_io_read(s->io, o->buf, sizeof(o->buf), &n) != M_IO_ERROR_SUCCESS || n == 0)
            return;
        s->got += n;
        if (n < sizeof(o->buf))
            return;
    }
}

// One callback for both ends. A handle that is not the client's counts as the server's, so
// client.io has to be set before either end is added to the loop.
void ours_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *o = static_cast<ours *>(arg);
    side *s = io == o->client.io ? &o->client : &o->server;
    if (type == M_EVENT_TYPE_CONNECTED) {
        s->up = true;
        // The two CONNECTED events may come in either order; the second one ends the M_event_loop
        // call in ours_setup.
        if (o->client.up && o->server.up)
            M_event_return(e);
        return;
    }
    // In bulk mode data flows one way: the client acts on WRITE, the server on READ, and other
    // events are ignored.
    if (o->m == mode::bulk) {
        if (s == &o->client && type == M_EVENT_TYPE_WRITE)
            bulk_push(o);
        if (s == &o->server && type == M_EVENT_TYPE_READ) {
            drain(o, s);
            if (s->got >= o->goal) {
                // done is set before the loop is told to return, since the benchmark function
                // tests it to tell a finished round from a timeout.
                o->done = true;
                M_event_return(e);
            }
        }
        return;
    }
    if (type != M_EVENT_TYPE_READ)
        return;
    drain(o, s);
    // A message may arrive in parts: after 40 bytes this waits, and the next 24 complete it.
    // Subtracting the size instead of clearing the count keeps any bytes beyond one message.
    if (s->got < ping_size)
        return;
    s->got -= ping_size;
    // The server answers each full message. The client counts it as a round trip and sends the
    // next, except after the 1000th, so no message is left in flight when the next iteration
    // resets the counts.
    if (s == &o->server) {
        M_io_write(o->server.io, o->buf, ping_size, nullptr);
    } else if (++o->rounds >= ping_count) {
        o->done = true;
        M_event_return(e);
    } else {
        M_io_write(o->client.io, o->buf, ping_size, nullptr);
    }
}

void listener_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *o = static_cast<ours *>(arg);
    if (type != M_EVENT_TYPE_ACCEPT)
        return;
    M_io_t *nio = nullptr;
    if (M_io_accept(&nio, io) == M_IO_ERROR_SUCCESS) {
        // server.io must be set before the handle gets events, because drain reads through it.
        o->server.io = nio;
        M_event_add(e, nio, ours_cb, o);
    }
}

// Builds the pair and runs the loop until both ends are connected, or for 5 s. Port 0 lets the
// system choose a free port, which the client then asks the listener for; the listener must
// therefore exist first.
void ours_setup(ours *o, int layers)
{
    o->layers = layers;
    o->loop   = M_event_create(0);
    M_io_net_server_create(&o->listener, 0, "127.0.0.1", M_IO_NET_IPV4);
    add_layers(o->listener, layers);
    M_event_add(o->loop, o->listener, listener_cb, o);
    o->client.io = M_io_netraw_client_create("127.0.0.1", M_io_net_get_port(o->listener), M_IO_NET_ANY);
    add_layers(o->client.io, layers);
    M_event_add(o->loop, o->client.io, ours_cb, o);
    M_event_loop(o->loop, 5000);
}

// The handles go before the loop they are attached to.
void ours_teardown(ours *o)
{
    M_io_destroy(o->client.io);
    M_io_destroy(o->server.io);
    M_io_destroy(o->listener);
    M_event_destroy(o->loop);
}

void BM_ours_bulk(benchmark::State &state)
{
    ours o;
    ours_setup(&o, static_cast<int>(state.range(0)));
    o.m = mode::bulk;
    for (auto _ : state) {
        o.goal        = bulk_bytes;
        o.client.sent = 0;
        o.server.got  = 0;
        o.done        = false;
        // The first push is made outside any callback; later ones come from WRITE events once a
        // write has been refused.
        bulk_push(&o);
        // M_event_loop also returns after its 5 s, so done decides whether the round is over.
        while (!o.done)
            M_event_loop(o.loop, 5000);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_bytes));
    ours_teardown(&o);
}

void BM_ours_pingpong(benchmark::State &state)
{
    ours o;
    ours_setup(&o, static_cast<int>(state.range(0)));
    o.m = mode::ping;
    for (auto _ : state) {
        o.rounds     = 0;
        o.done       = false;
        o.client.got = o.server.got = 0;
        // This one message starts the chain; from here on each READ callback sends the next.
        M_io_write(o.client.io, o.buf, ping_size, nullptr);
        while (!o.done)
            M_event_loop(o.loop, 5000);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ping_count);
    ours_teardown(&o);
}

struct conn_rate {
    M_event_t *loop      = nullptr;
    M_io_t    *accepted  = nullptr;
    bool       connected = false;
};

// Serves the listener and the client. The accepted handle is only stored, never added to the loop.
// Accept and connect may be seen in either order, so the test for both follows every event.
void rate_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *r = static_cast<conn_rate *>(arg);
    if (type == M_EVENT_TYPE_ACCEPT) {
        M_io_t *nio = nullptr;
        if (M_io_accept(&nio, io) == M_IO_ERROR_SUCCESS)
            r->accepted = nio;
    } else if (type == M_EVENT_TYPE_CONNECTED) {
        r->connected = true;
    }
    if (r->accepted != nullptr && r->connected)
        M_event_return(e);
}

void BM_ours_connect_accept(benchmark::State &state)
{
    conn_rate r;
    r.loop    = M_event_create(0);
    M_io_t *l = nullptr;
    M_io_net_server_create(&l, 0, "127.0.0.1", M_IO_NET_IPV4);
    M_event_add(r.loop, l, rate_cb, &r);
    uint16_t port = M_io_net_get_port(l);
    for (auto _ : state) {
        r.accepted  = nullptr;
        r.connected = false;
        M_io_t *c   = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
        M_event_add(r.loop, c, rate_cb, &r);
        while (r.accepted == nullptr || !r.connected)
            M_event_loop(r.loop, 5000);
        // Both closes are inside the timed loop: an iteration is a connect, an accept and the
        // teardown of the two ends.
        M_io_destroy(c);
        M_io_destroy(r.accepted);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    M_io_destroy(l);
    M_event_destroy(r.loop);
}

/* ---- plain epoll -------------------------------------------------------------- */

struct raw_pair {
    int lfd = -1, cfd = -1, sfd = -1, ep = -1;
};

// Works in one thread with blocking calls because the kernel completes a loopback handshake from
// the listen backlog, before accept is called. The sockets become non-blocking only after that.
void raw_setup(raw_pair *p)
{
    p->lfd                = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a  = {};
    a.sin_family          = AF_INET;
    a.sin_addr.s_addr     = htonl(INADDR_LOOPBACK);
    socklen_t len         = sizeof(a);
    bind(p->lfd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    listen(p->lfd, 16);
    // The address was bound with port 0; this overwrites it with the port the system chose, which
    // connect then uses.
    getsockname(p->lfd, reinterpret_cast<struct sockaddr *>(&a), &len);
    p->cfd = socket(AF_INET, SOCK_STREAM, 0);
    connect(p->cfd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    p->sfd  = accept(p->lfd, nullptr, nullptr);
    int one = 1;
    for (int fd : { p->cfd, p->sfd }) {
        // Without this, Nagle's algorithm could hold back small messages while earlier data is
        // unacknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    p->ep = epoll_create1(0);
    for (int fd : { p->cfd, p->sfd }) {
        struct epoll_event ev = {};
        // Edge-triggered: a wake-up reports a change, not a state. The bulk loop must therefore
        // send and receive until refused before it waits again, or it could sleep on data that is
        // already there.
        ev.events             = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.fd            = fd;
        epoll_ctl(p->ep, EPOLL_CTL_ADD, fd, &ev);
    }
}

void raw_teardown(raw_pair *p)
{
    close(p->cfd);
    close(p->sfd);
    close(p->lfd);
    close(p->ep);
}

void BM_raw_epoll_bulk(benchmark::State &state)
{
    raw_pair p;
    raw_setup(&p);
    static unsigned char buf[65536];
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        // Each pass fills the client's socket until send is refused, empties the server's until
        // recv is refused, then waits. Which event woke it does not matter, as the next pass tries
        // both directions.
        while (got < bulk_bytes) {
            while (sent < bulk_bytes) {
                ssize_t r = send(p.cfd, buf, M_MIN(sizeof(buf), bulk_bytes - sent), MSG_NOSIGNAL);
                if (r <= 0)
                    break;
                sent += static_cast<size_t>(r);
            }
            for (;;) {
                ssize_t r = recv(p.sfd, buf, sizeof(buf), 0);
                if (r <= 0)
                    break;
                got += static_cast<size_t>(r);
            }
            struct epoll_event evs[4];
            // Once everything has arrived there may be no further event, and waiting would cost up
            // to a second of measured time.
            if (got < bulk_bytes)
                epoll_wait(p.ep, evs, 4, 1000);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_bytes));
    raw_teardown(&p);
}

void BM_raw_epoll_pingpong(benchmark::State &state)
{
    raw_pair p;
    raw_setup(&p);
    unsigned char buf[4096] = { 0 };
    for (auto _ : state) {
        for (int i = 0; i < ping_count; i++) {
            send(p.cfd, buf, ping_size, MSG_NOSIGNAL);
            int    fd  = p.sfd;
            size_t got = 0;
            // Leg 0 receives the message at the server end and answers it; leg 1 receives the
            // answer at the client end.
            for (int leg = 0; leg < 2; leg++) {
                while (got < ping_size) {
                    struct epoll_event evs[4];
                    // The wake-up may be for the other socket or for writability. Then recv
                    // returns -1, nothing is added to got, and the loop waits again.
                    epoll_wait(p.ep, evs, 4, 1000);
                    ssize_t r = recv(fd, buf, sizeof(buf), 0);
                    if (r > 0)
                        got += static_cast<size_t>(r);
                }
                got = 0;
                if (leg == 0) {
                    send(p.sfd, buf, ping_size, MSG_NOSIGNAL);
                    fd = p.cfd;
                }
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ping_count);
    raw_teardown(&p);
}

/* ---- libuv -------------------------------------------------------------------- */

#ifdef HAVE_LIBUV
struct uvb {
    // The handles, the connect request and wbuf are used by libuv after the calls return, so this
    // object must outlive them; uv_teardown has to finish before it is deleted.
    uv_loop_t    loop;
    uv_tcp_t     server, client, accepted;
    uv_connect_t creq;
    mode         m       = mode::bulk;
    size_t       goal    = 0, sent = 0, got_s = 0, got_c = 0;
    int          rounds  = 0;
    bool         done    = false;
    // Counts the accept and the connect callback during setup; whichever makes it 2 stops the
    // loop.
    int          ready   = 0;
    char         rbuf[65536];
    char         wbuf[65536];
};

// Every read gets the same buffer. That works because the read callbacks use only the byte count
// and are done with the buffer when they return.
void uv_alloc(uv_handle_t *, size_t, uv_buf_t *b)
{
    static thread_local char scratch[65536];
    *b = uv_buf_init(scratch, sizeof(scratch));
}

void uv_write_done(uv_write_t *req, int)
{
    delete req;
}

// The request is on the heap until uv_write_done frees it. The uv_buf_t may live on the stack,
// since libuv copies the descriptor, but the bytes it points to must stay until completion, so
// they come from wbuf.
void uv_send(uvb *u, uv_tcp_t *t, size_t len)
{
    auto    *req = new uv_write_t;
    uv_buf_t b   = uv_buf_init(u->wbuf, static_cast<unsigned>(len));
    uv_write(req, reinterpret_cast<uv_stream_t *>(t), &b, 1, uv_write_done);
}

void uv_bulk_fill(uvb *u);

// A finished write makes room in the queue, so it refills. u is taken from the request before the
// request is deleted.
void uv_bulk_write_done(uv_write_t *req, int)
{
    auto *u = static_cast<uvb *>(req->data);
    delete req;
    uv_bulk_fill(u);
}

// Queues up to 4 * 65536 = 262144 bytes. sent counts bytes given to uv_write, not bytes delivered;
// once it reaches the goal, later completions find nothing to add.
void uv_bulk_fill(uvb *u)
{
    // Keep a few writes in flight, as a stream user would.
    while (u->sent < u->goal && uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t *>(&u->client)) <
                                    4 * sizeof(u->wbuf)) {
        auto  *req = new uv_write_t;
        req->data  = u;
        size_t n   = M_MIN(sizeof(u->wbuf), u->goal - u->sent);
        uv_buf_t b = uv_buf_init(u->wbuf, static_cast<unsigned>(n));
        uv_write(req, reinterpret_cast<uv_stream_t *>(&u->client), &b, 1, uv_bulk_write_done);
        u->sent += n;
    }
}

void uv_read_s(uv_stream_t *s, ssize_t n, const uv_buf_t *)
{
    auto *u = static_cast<uvb *>(s->data);
    // Negative is an error or the end of the stream; 0 means there was nothing to read just now.
    if (n <= 0)
        return;
    u->got_s += static_cast<size_t>(n);
    if (u->m == mode::bulk) {
        if (u->got_s >= u->goal) {
            u->done = true;
            uv_stop(&u->loop);
        }
        return;
    }
    // One test is enough here: the client sends its next message only after this answer, so at
    // most 64 bytes are outstanding.
    if (u->got_s >= ping_size) {
        u->got_s -= ping_size;
        uv_send(u, &u->accepted, ping_size);
    }
}

void uv_read_c(uv_stream_t *s, ssize_t n, const uv_buf_t *)
{
    auto *u = static_cast<uvb *>(s->data);
    if (n <= 0)
        return;
    u->got_c += static_cast<size_t>(n);
    if (u->got_c < ping_size)
        return;
    u->got_c -= ping_size;
    if (++u->rounds >= ping_count) {
        u->done = true;
        uv_stop(&u->loop);
    } else {
        uv_send(u, &u->client, ping_size);
    }
}

void uv_on_conn(uv_stream_t *srv, int)
{
    auto *u = static_cast<uvb *>(srv->data);
    // uv_accept needs a handle already initialised on the same loop, and data must be set before
    // reading starts, because uv_read_s finds its state there.
    uv_tcp_init(&u->loop, &u->accepted);
    u->accepted.data = u;
    uv_accept(srv, reinterpret_cast<uv_stream_t *>(&u->accepted));
    uv_tcp_nodelay(&u->accepted, 1);
    uv_read_start(reinterpret_cast<uv_stream_t *>(&u->accepted), uv_alloc, uv_read_s);
    if (++u->ready == 2)
        uv_stop(&u->loop);
}

void uv_on_connect(uv_connect_t *req, int)
{
    auto *u = static_cast<uvb *>(req->data);
    uv_tcp_nodelay(&u->client, 1);
    uv_read_start(reinterpret_cast<uv_stream_t *>(&u->client), uv_alloc, uv_read_c);
    if (++u->ready == 2)
        uv_stop(&u->loop);
}

void uv_setup(uvb *u)
{
    uv_loop_init(&u->loop);
    uv_tcp_init(&u->loop, &u->server);
    uv_tcp_init(&u->loop, &u->client);
    u->server.data = u->client.data = u;
    struct sockaddr_in a;
    uv_ip4_addr("127.0.0.1", 0, &a);
    uv_tcp_bind(&u->server, reinterpret_cast<const struct sockaddr *>(&a), 0);
    uv_listen(reinterpret_cast<uv_stream_t *>(&u->server), 128, uv_on_conn);
    int len = sizeof(a);
    uv_tcp_getsockname(&u->server, reinterpret_cast<struct sockaddr *>(&a), &len);
    u->creq.data = u;
    uv_tcp_connect(&u->creq, &u->client, reinterpret_cast<const struct sockaddr *>(&a), uv_on_connect);
    // Returns when the second of the two callbacks calls uv_stop; the listener and the started
    // reads would otherwise keep the default mode running.
    uv_run(&u->loop, UV_RUN_DEFAULT);
}

// uv_close only requests the close. The loop must run once more to finish it, since uv_loop_close
// refuses a loop with open handles.
void uv_teardown(uvb *u)
{
    uv_close(reinterpret_cast<uv_handle_t *>(&u->client), nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&u->accepted), nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&u->server), nullptr);
    uv_run(&u->loop, UV_RUN_DEFAULT);
    uv_loop_close(&u->loop);
}

void BM_libuv_bulk(benchmark::State &state)
{
    auto *u = new uvb;
    uv_setup(u);
    u->m = mode::bulk;
    for (auto _ : state) {
        u->goal  = bulk_bytes;
        u->sent  = 0;
        u->got_s = 0;
        u->done  = false;
        // Completions of the previous round's writes may still run in this one. They only call
        // uv_bulk_fill, which keeps to the same queue limit and goal.
        uv_bulk_fill(u);
        while (!u->done)
            uv_run(&u->loop, UV_RUN_DEFAULT);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_bytes));
    uv_teardown(u);
    delete u;
}

void BM_libuv_pingpong(benchmark::State &state)
{
    auto *u = new uvb;
    uv_setup(u);
    u->m = mode::ping;
    for (auto _ : state) {
        u->rounds = 0;
        u->done   = false;
        u->got_c = u->got_s = 0;
        uv_send(u, &u->client, ping_size);
        while (!u->done)
            uv_run(&u->loop, UV_RUN_DEFAULT);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ping_count);
    uv_teardown(u);
    delete u;
}

// client and accepted are separate heap objects because their close finishes after the iteration
// has let go of them; the next iteration allocates a new pair.
struct uv_rate {
    uv_loop_t    loop;
    uv_tcp_t     server;
    uv_tcp_t    *client   = nullptr;
    uv_tcp_t    *accepted = nullptr;
    uv_connect_t creq;
    int          ready    = 0;
};

// The close callback is the earliest point at which libuv allows a handle's memory to be freed.
void uv_free_handle(uv_handle_t *h)
{
    delete reinterpret_cast<uv_tcp_t *>(h);
}

void uv_rate_conn(uv_stream_t *srv, int)
{
    auto *r     = static_cast<uv_rate *>(srv->data);
    r->accepted = new uv_tcp_t;
    uv_tcp_init(&r->loop, r->accepted);
    uv_accept(srv, reinterpret_cast<uv_stream_t *>(r->accepted));
    if (++r->ready == 2)
        uv_stop(&r->loop);
}

void uv_rate_connect(uv_connect_t *req, int)
{
    auto *r = static_cast<uv_rate *>(req->data);
    if (++r->ready == 2)
        uv_stop(&r->loop);
}

void BM_libuv_connect_accept(benchmark::State &state)
{
    auto *r = new uv_rate;
    uv_loop_init(&r->loop);
    uv_tcp_init(&r->loop, &r->server);
    r->server.data = r;
    struct sockaddr_in a;
    uv_ip4_addr("127.0.0.1", 0, &a);
    uv_tcp_bind(&r->server, reinterpret_cast<const struct sockaddr *>(&a), 0);
    uv_listen(reinterpret_cast<uv_stream_t *>(&r->server), 512, uv_rate_conn);
    int len = sizeof(a);
    uv_tcp_getsockname(&r->server, reinterpret_cast<struct sockaddr *>(&a), &len);
    for (auto _ : state) {
        r->ready  = 0;
        r->client = new uv_tcp_t;
        uv_tcp_init(&r->loop, r->client);
        r->creq.data = r;
        uv_tcp_connect(&r->creq, r->client, reinterpret_cast<const struct sockaddr *>(&a), uv_rate_connect);
        while (r->ready < 2)
            uv_run(&r->loop, UV_RUN_DEFAULT);
        uv_close(reinterpret_cast<uv_handle_t *>(r->client), uv_free_handle);
        uv_close(reinterpret_cast<uv_handle_t *>(r->accepted), uv_free_handle);
        // One pass without blocking lets the close callbacks run. The default mode would not
        // return here, as the listener is still active.
        uv_run(&r->loop, UV_RUN_NOWAIT);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    uv_close(reinterpret_cast<uv_handle_t *>(&r->server), nullptr);
    uv_run(&r->loop, UV_RUN_DEFAULT);
    uv_loop_close(&r->loop);
    delete r;
}

BENCHMARK(BM_libuv_bulk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libuv_pingpong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libuv_connect_accept)->Unit(benchmark::kMicrosecond);
#endif

// Layers: 0 NET, 1 NET+BUFFER, 2 NET+BUFFER+TRACE.
BENCHMARK(BM_ours_bulk)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// An item is one round trip, so the reported rate can be compared across the three layer counts
// and with the epoll and libuv versions.
BENCHMARK(BM_ours_pingpong)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ours_connect_accept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_epoll_bulk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_epoll_pingpong)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
