// Buffer and trace layers and blocking use, over TCP on loopback.
#include "net_harness.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_parser.h>

#include <string.h>
#include <thread>

using namespace nettest;

namespace {

// Byte i depends on its index alone, so pattern(n) is a prefix of any longer pattern and substr()
// gives the expected bytes of a partial transfer. The step of 7 runs through 26 letters, and i /
// 251 shifts that cycle: index 250 gives 'i' and index 251 gives 'q', where the plain cycle would
// give 'p'. A lost or repeated block therefore shows up in a comparison unless its length happens
// to fit the pattern.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Gives a test one event loop with a loopback listener already on it; connections reach s through
// server_cb. Tests that need a peer outside the library ignore this listener and open a raw socket
// instead.
class IoBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop   = M_event_create(0);
        s.loop = loop;
        // Port 0 lets the system choose, so parallel runs do not collide. The real number exists
        // only after this call, which is why port is read from the listener below.
        ASSERT_EQ(M_io_net_server_create(&s.listener, 0, "127.0.0.1", M_IO_NET_IPV4), M_IO_ERROR_SUCCESS);
        ASSERT_TRUE(M_event_add(loop, s.listener, server_cb, &s));
        port = M_io_net_get_port(s.listener);
    }
    void TearDown() override
    {
        // The server goes first, while the loop that its listener was added to still exists.
        s.close();
        M_event_destroy(loop);
    }

    M_event_t *loop = nullptr;
    // The loop is handed the address of this member as callback argument, so it has to stay in
    // place until TearDown has destroyed the loop.
    server     s;
    uint16_t   port = 0;
};

// The buffer is filled past its limit before it can drain. A write that finds some room takes a
// part and succeeds; one that finds none takes nothing and reports WOULDBLOCK. The WRITE event
// afterwards tells that there is room again.
TEST_F(IoBuffer, WriteLimitIsRoundedAndAFullBufferAsksForMoreOnceDrained)
{
    struct {
        size_t limit;
        size_t first, second;
        size_t took_first, took_second;
    } cases[] = {
        { 1000, 1100, 10, 1024, 0 }, // 1000 becomes 1024
        { 16, 12, 10, 12, 4 },       // 10 bytes into 4 free take 4
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        // The fixture's server is shared by both rounds and its list grows, so a new connection is
        // recognised by the count going up by one.
        size_t before = s.accepted.size();
        conn   cl;
        cl.io = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
        ASSERT_EQ(M_io_add_buffer(cl.io, nullptr, 0, c.limit), M_IO_ERROR_SUCCESS);
        size_t       took1 = 0, took2 = 0;
        M_io_error_t err2  = M_IO_ERROR_SUCCESS;
        std::string  data  = pattern(c.first + c.second);
        // Both writes run inside one CONNECTED callback. The loop gets no turn between them, so
        // the second meets exactly the room that the first left.
        cl.on_event = [&](conn &x, M_event_type_t t) {
            if (t != M_EVENT_TYPE_CONNECTED)
                return;
            M_io_write(x.io, reinterpret_cast<const unsigned char *>(data.data()), c.first, &took1);
            // Continues at took1, not at c.first, so that what was accepted stays one unbroken
            // prefix. In the first case 1100 bytes are offered and 1024 taken, so this write
            // starts at offset 1024.
            err2 = M_io_write(x.io, reinterpret_cast<const unsigned char *>(data.data()) + took1, c.second, &took2);
        };
        ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
        // Before the connection is up took1 + took2 is 0, so the byte count alone would prove
        // nothing; the WRITE event and the new connection are required too. The size check also
        // stands before back(), which must not be called on an empty list.
        ASSERT_TRUE(run_until(loop, [&] {
            return cl.count(M_EVENT_TYPE_WRITE) >= 1 && s.accepted.size() == before + 1 &&
                   s.accepted.back()->data.size() == took1 + took2;
        }));
        EXPECT_EQ(took1, c.took_first);
        EXPECT_EQ(took2, c.took_second);
        EXPECT_EQ(err2, c.took_second == 0 ? M_IO_ERROR_WOULDBLOCK : M_IO_ERROR_SUCCESS);
        // For the limit of 16 this compares 12 + 4 = 16 bytes: the peer gets what the two calls
        // reported as taken and no more.
        EXPECT_EQ(s.accepted.back()->data, data.substr(0, took1 + took2));
        // Destroyed before the round ends, because the callbacks hold references to cl, data and
        // the counters of this round.
        M_io_destroy(cl.io);
    }
}

// A read size of 1000 still brings 16384 bytes in the first read, though 40000 were sent and the
// caller offers room for 65536. The large case checks only that 600000 bytes come through whole
// and in order.
TEST_F(IoBuffer, ReadBufferTakesAtLeastItsFloorAndKeepsEveryByte)
{
    struct {
        size_t read_size;
        size_t sent;
    } cases[] = { { 1000, 40000 }, { 1 << 20, 600000 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.read_size);
        conn cl;
        cl.io       = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
        // The handler below has to see the size of the very first read, so it does the reading
        // itself.
        cl.auto_read = false;
        ASSERT_EQ(M_io_add_buffer(cl.io, nullptr, c.read_size, 0), M_IO_ERROR_SUCCESS);
        // Starts as SUCCESS, so the WOULDBLOCK check further down also fails if the CONNECTED
        // handler never ran.
        M_io_error_t empty_read = M_IO_ERROR_SUCCESS;
        size_t       first_read = 0;
        cl.on_event             = [&](conn &x, M_event_type_t t) {
            unsigned char buf[65536];
            if (t == M_EVENT_TYPE_CONNECTED) {
                empty_read = M_io_read(x.io, buf, sizeof(buf), nullptr);
            } else if (t == M_EVENT_TYPE_READ) {
                size_t got = 0;
                // One read for one READ event, with no inner loop. The rest arrives only if READ
                // is raised again while bytes are left: after the first 16384 of 40000 another
                // 23616 are due, and 600000 bytes need at least ten events with this buffer.
                if (M_io_read(x.io, buf, sizeof(buf), &got) == M_IO_ERROR_SUCCESS) {
                    if (first_read == 0)
                        first_read = got;
                    x.data.append(reinterpret_cast<char *>(buf), got);
                }
            }
        };
        std::string data = pattern(c.sent);
        // The accepted socket is found by its own port, which is the listener's, and the client's
        // port. Sending on the bare descriptor keeps the library's write path out of a test about
        // reading.
        s.on_accept      = [&](conn &a) {
            a.on_event = [&](conn &y, M_event_type_t t) {
                if (t == M_EVENT_TYPE_CONNECTED) {
                    // Everything lands in the socket before the client reads.
                    int fd = find_socket(M_io_net_get_port(s.listener), M_io_net_get_ephemeral_port(y.io));
                    send_all(fd, data);
                }
            };
        };
        ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
        // Waits for the exact size, so duplicated bytes that overshoot it fail the test as surely
        // as missing ones.
        ASSERT_TRUE(run_until(loop, [&] { return cl.data.size() == c.sent; }));
        EXPECT_EQ(empty_read, M_IO_ERROR_WOULDBLOCK);
        if (c.read_size == 1000) {
            EXPECT_EQ(first_read, 16384u);
        }
        EXPECT_TRUE(cl.data == data);
        // The handler refers to this round's data, while s lives on in the fixture, so it is
        // removed before data goes out of scope.
        s.on_accept = nullptr;
        M_io_destroy(cl.io);
    }
}

TEST_F(IoBuffer, DisconnectSendsWhatWasReportedWrittenFirst)
{
    uint16_t lport = 0;
    int      lfd   = raw_listen("127.0.0.1", 1, &lport);
    conn     cl;
    cl.io = M_io_netraw_client_create("127.0.0.1", lport, M_IO_NET_ANY);
    // The 4 MiB limit exceeds the 3 MiB written, so a single call takes everything and the
    // disconnect follows with most of it possibly still in the buffer.
    ASSERT_EQ(M_io_add_buffer(cl.io, nullptr, 0, 4 << 20), M_IO_ERROR_SUCCESS);
    std::string data  = pattern(3 << 20);
    size_t      taken = 0;
    cl.on_event       = [&](conn &x, M_event_type_t t) {
        if (t == M_EVENT_TYPE_CONNECTED) {
            M_io_write(x.io, reinterpret_cast<const unsigned char *>(data.data()), data.size(), &taken);
            M_io_disconnect(x.io);
        }
    };
    ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
    // The connect was started by M_event_add and the kernel finishes the loopback handshake, so
    // this blocking call returns although the loop has not run yet.
    int peer = accept(lfd, nullptr, nullptr);
    // The peer reads everything up to our end of stream.
    std::string got;
    // The peer must read while this thread runs the loop, or the transfer would stall once the
    // socket buffers are full. After the end of stream it shuts down its own sending side, which
    // lets the client's disconnect complete. The string got belongs to this thread until join().
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            ssize_t r = recv(peer, buf, sizeof(buf), 0);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        shutdown(peer, SHUT_WR);
    });
    // Generous for sanitizer builds on a loaded machine; a stalled run still
    // ends: the reader is woken before it is joined.
    bool ended = run_until(loop, [&] { return cl.down(); }, 60000);
    if (!ended)
        shutdown(peer, SHUT_RDWR);
    reader.join();
    close(peer);
    // Asserted only after the join: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the process.
    ASSERT_TRUE(ended);
    EXPECT_EQ(taken, data.size());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(cl.events.back(), M_EVENT_TYPE_DISCONNECTED);
    M_io_destroy(cl.io);
    close(lfd);
}

// A peer that stops reading cannot hold a disconnect open: the buffer layer
// waits 10 s for its bytes to leave, then closes anyway. Time here is the
// loops' test clock, so the bound is checked to the millisecond without
// waiting for it.
TEST_F(IoBuffer, DisconnectDrainStopsAtItsBound)
{
    // Switched on before the connection exists, so that the drain's 10 s are counted on the clock
    // that the test moves by hand.
    M_event_testclock_enable();
    uint16_t lport = 0;
    int      lfd   = raw_listen("127.0.0.1", 1, &lport);
    conn     cl;
    cl.io = M_io_netraw_client_create("127.0.0.1", lport, M_IO_NET_ANY);
    // 64 MiB of room for 32 MiB of data: the write is taken whole, and what holds the disconnect
    // open is the peer that does not read.
    ASSERT_EQ(M_io_add_buffer(cl.io, nullptr, 0, 64 << 20), M_IO_ERROR_SUCCESS);
    // Far more than the socket buffers of both ends hold.
    std::string data  = pattern(32 << 20);
    size_t      taken = 0;
    cl.on_event       = [&](conn &x, M_event_type_t t) {
        if (t == M_EVENT_TYPE_CONNECTED) {
            M_io_write(x.io, reinterpret_cast<const unsigned char *>(data.data()), data.size(), &taken);
            M_io_disconnect(x.io);
        }
    };
    ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Write and disconnect happen in the same callback, so once taken is set the disconnect has
    // been requested as well.
    ASSERT_TRUE(run_until(loop, [&] { return taken != 0; }));
    EXPECT_EQ(taken, data.size());
    // A short, bounded run that lets pending events take effect. Its result is ignored because the
    // connection is expected to be still up in some of the uses.
    auto settle = [&] { run_until(loop, [&] { return cl.down(); }, 100); };
    settle();
    EXPECT_FALSE(cl.down()) << "the drain waits for the peer";
    // One millisecond short of the bound: 9999 here and 1 further down make the 10000 ms.
    M_event_testclock_advance(9999);
    settle();
    EXPECT_FALSE(cl.down());
    // Not before 10 s: what the peer can read now ends with no end of stream.
    std::string got;
    char        buf[65536];
    ssize_t     r = 0;
    // MSG_DONTWAIT separates the two ways in which the data can stop: -1 means nothing more for
    // now on an open stream, 0 would mean that the stream had already ended.
    while ((r = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        got.append(buf, static_cast<size_t>(r));
    EXPECT_EQ(r, -1) << "no end of stream before the bound";
    M_event_testclock_advance(1);
    settle();
    // At the bound the buffer gives up and the stream ends: the peer reads a
    // part of the data, in order, then the end (the time-out only guards a
    // failure here).
    struct timeval tv = {5, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while ((r = recv(peer, buf, sizeof(buf), 0)) > 0)
        got.append(buf, static_cast<size_t>(r));
    EXPECT_EQ(r, 0) << "the end of the stream";
    EXPECT_LT(got.size(), data.size());
    // How much gets through depends on the socket buffers, so the bytes are compared with a prefix
    // of the same length rather than with a fixed amount.
    EXPECT_TRUE(got == data.substr(0, got.size()));
    close(peer);
    // Required only after the peer has closed: giving up the drain ends our side of the stream,
    // and the connection may then still be waiting for the peer's side.
    EXPECT_TRUE(run_until(loop, [&] { return cl.down(); }));
    EXPECT_EQ(cl.events.back(), M_EVENT_TYPE_DISCONNECTED);
    M_io_destroy(cl.io);
    close(lfd);
    // The switch names no loop, so leaving it on would carry the hand-moved clock into later
    // tests.
    M_event_testclock_disable();
}

// Many odd-sized writes against a slow reader: the write buffer fills,
// drains in part and wraps many times, below the size at which a write is
// passed on at once and above it; every byte arrives once and in order.
TEST_F(IoBuffer, WrappedWriteBufferKeepsTheStreamInOrder)
{
    for (size_t limit : { size_t{65536}, size_t{1} << 20 }) {
        SCOPED_TRACE(limit);
        uint16_t lport = 0;
        int      lfd   = raw_listen("127.0.0.1", 1, &lport);
        // Small socket buffers keep the kernel from taking it all.
        int rcv = 16384;
        // Set on the listening socket before anyone connects, because an accepted socket takes its
        // receive buffer size from there.
        setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
        conn     cl;
        cl.io = M_io_netraw_client_create("127.0.0.1", lport, M_IO_NET_ANY);
        ASSERT_EQ(M_io_add_buffer(cl.io, nullptr, 0, limit), M_IO_ERROR_SUCCESS);
        std::string data  = pattern(3 << 20);
        size_t      taken = 0;
        bool        asked = false;
        // CONNECTED starts the writing and WRITE resumes it at taken. The handler fills the buffer
        // until a call takes less than offered, then returns and relies on the next WRITE event.
        cl.on_event       = [&](conn &x, M_event_type_t t) {
            if (t != M_EVENT_TYPE_CONNECTED && t != M_EVENT_TYPE_WRITE)
                return;
            if (t == M_EVENT_TYPE_CONNECTED) {
                int snd = 16384;
                // The client's socket is looked up by its two ports, which are known only once it
                // is connected.
                setsockopt(find_socket(M_io_net_get_ephemeral_port(x.io), lport), SOL_SOCKET, SO_SNDBUF, &snd,
                           sizeof(snd));
            }
            while (taken < data.size()) {
                size_t n    = 0;
                // The sizes vary between 7777 and 8776, so the wrap falls at changing places in
                // the writes. From 0 the first offer is 7777; at 7777 the next is 8554; at 16331
                // it is 8108. The last one is cut to what remains.
                size_t want = std::min<size_t>(7777 + taken % 1000, data.size() - taken);
                if (M_io_write(x.io, reinterpret_cast<const unsigned char *>(data.data()) + taken, want, &n) !=
                        M_IO_ERROR_SUCCESS ||
                    n == 0)
                    return;
                taken += n;
                // A short count means that the buffer is full; trying again at once would gain
                // nothing before it drains.
                if (n < want)
                    return;
            }
            // WRITE events can still arrive after the last byte was taken. They skip the loop
            // above and land here, and the flag keeps the disconnect to a single call.
            if (!asked) {
                asked = true;
                M_io_disconnect(x.io);
            }
        };
        ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
        int peer = accept(lfd, nullptr, nullptr);
        std::string got;
        std::thread reader([&] {
            // Small reads with a pause after every eighth keep the writer ahead: 3 MiB take at
            // least 1049 reads, so there are at least 132 pauses.
            char buf[3000];
            for (size_t i = 0;; i++) {
                ssize_t r = recv(peer, buf, sizeof(buf), 0);
                if (r <= 0)
                    break;
                got.append(buf, static_cast<size_t>(r));
                if (i % 8 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            shutdown(peer, SHUT_WR);
        });
        // Generous for sanitizer builds on a loaded machine; a stalled run still
        // ends: the reader is woken before it is joined.
        bool ended = run_until(loop, [&] { return cl.down(); }, 60000);
        if (!ended)
            shutdown(peer, SHUT_RDWR);
        reader.join();
        close(peer);
        ASSERT_TRUE(ended);
        EXPECT_EQ(taken, data.size());
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        M_io_destroy(cl.io);
        close(lfd);
    }
}

// Collects what trace_cb is told, as kind, event type and a copy of the bytes. The two counters
// serve the listener test, where they show how often the argument was duplicated and freed.
struct trace_log {
    std::vector<std::tuple<int, M_event_type_t, std::string>> entries;
    int                                                       frees = 0;
    int                                                       dups  = 0;
    // The three parts must all match one entry. With bytes left out it looks for an entry without
    // data, which is how trace_cb stores a null pointer.
    bool has(int kind, M_event_type_t et, const std::string &bytes = "") const
    {
        for (const auto &e : entries)
            if (std::get<0>(e) == kind && std::get<1>(e) == et && std::get<2>(e) == bytes)
                return true;
        return false;
    }
};

// Copies the bytes into the log, so no entry depends on the caller's memory after the call. Null
// is turned into an empty string first, since std::string must not be built from a null pointer.
void trace_cb(void *arg, M_io_trace_type_t kind, M_event_type_t et, const unsigned char *data, size_t len)
{
    auto *log = static_cast<trace_log *>(arg);
    log->entries.emplace_back(static_cast<int>(kind), et,
                              data == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(data), len));
}

// A layer that swallows CONNECTED, so the user never sees it.
bool eat_connected(M_io_layer_t *, M_event_type_t *type)
{
    // True consumes the event here. Other types give false and travel on, so READ still reaches
    // conn_cb.
    return *type == M_EVENT_TYPE_CONNECTED;
}

// The layers are, from the bottom, the socket at 0, the trace at 1 and EAT at 2. The trace must
// log CONNECTED although the layer above it swallows the event before the user's callback.
TEST_F(IoBuffer, TraceReportsReadsWritesAndEveryEventPassing)
{
    trace_log log;
    conn      cl;
    cl.io = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
    size_t trace_id = 0;
    ASSERT_EQ(M_io_add_trace(cl.io, &trace_id, trace_cb, &log, nullptr, nullptr), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(trace_id, 1u);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_processevent(cbs, eat_connected);
    // The callback registered here does not look at the handle; it only gives the layer an address
    // to carry.
    static int eat_handle;
    ASSERT_NE(M_io_layer_add(cl.io, "EAT", reinterpret_cast<M_io_handle_t *>(&eat_handle), cbs), nullptr);
    M_io_callbacks_destroy(cbs);
    cl.on_event = [](conn &x, M_event_type_t t) {
        if (t == M_EVENT_TYPE_READ && x.data == "world")
            M_io_write(x.io, reinterpret_cast<const unsigned char *>("hello"), 5, nullptr);
    };
    server *sp  = &s;
    // The client never sees CONNECTED and so cannot start the exchange. The server speaks first
    // with "world", and the client's READ handler answers "hello".
    s.on_accept = [](conn &a) {
        a.on_event = [](conn &y, M_event_type_t t) {
            if (t == M_EVENT_TYPE_CONNECTED)
                M_io_write(y.io, reinterpret_cast<const unsigned char *>("world"), 5, nullptr);
        };
    };
    ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
    ASSERT_TRUE(run_until(loop, [&] { return sp->accepted.size() == 1 && sp->accepted[0]->data == "hello"; }));
    EXPECT_TRUE(log.has(M_IO_TRACE_TYPE_EVENT, M_EVENT_TYPE_CONNECTED)); // consumed above the trace
    EXPECT_EQ(cl.count(M_EVENT_TYPE_CONNECTED), 0u);
    EXPECT_TRUE(log.has(M_IO_TRACE_TYPE_EVENT, M_EVENT_TYPE_READ));
    EXPECT_TRUE(log.has(M_IO_TRACE_TYPE_READ, M_EVENT_TYPE_READ, "world"));
    EXPECT_TRUE(log.has(M_IO_TRACE_TYPE_WRITE, M_EVENT_TYPE_WRITE, "hello"));

    EXPECT_EQ(M_io_trace_get_callback_arg(cl.io, trace_id), &log);
    // Index 0 is the socket layer, which is no trace, so there is no argument to return. Index 2
    // below is the EAT layer and is refused for the same reason.
    EXPECT_EQ(M_io_trace_get_callback_arg(cl.io, 0), nullptr);
    int other = 0;
    EXPECT_TRUE(M_io_trace_set_callback_arg(cl.io, trace_id, &other));
    EXPECT_EQ(M_io_trace_get_callback_arg(cl.io, trace_id), &other);
    EXPECT_FALSE(M_io_trace_set_callback_arg(cl.io, 2, &other));
    EXPECT_EQ(M_io_add_trace(cl.io, nullptr, nullptr, &log, nullptr, nullptr), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_add_trace(nullptr, nullptr, trace_cb, &log, nullptr, nullptr), M_IO_ERROR_INVALID);
    M_io_destroy(cl.io);
}

TEST_F(IoBuffer, TracedListenerGivesEachConnectionItsOwnArgument)
{
    // Static so that the two lambdas can name it without a capture; with captures they could not
    // be converted to plain function pointers.
    static trace_log parent;
    // A static keeps its counts when the test is repeated in one process, so it is reset here.
    parent = trace_log();
    auto dup = [](void *arg) -> void * {
        static_cast<trace_log *>(arg)->dups++;
        return new trace_log();
    };
    // The listener's own log is not on the heap, so freeing it is only counted; the logs made by
    // dup are deleted.
    auto fr = [](void *arg) {
        if (arg == &parent)
            parent.frees++;
        else
            delete static_cast<trace_log *>(arg);
    };
    // Without a duplicate function every accepted connection would free
    // the listener's argument again.
    M_io_t *l = nullptr;
    ASSERT_EQ(M_io_net_server_create(&l, 0, "127.0.0.1", M_IO_NET_IPV4), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(M_io_add_trace(l, nullptr, trace_cb, &parent, nullptr, fr), M_IO_ERROR_INVALID);
    // Still just the socket layer: the refused call left nothing behind on the listener.
    EXPECT_EQ(M_io_layer_count(l), 1u);
    ASSERT_EQ(M_io_add_trace(l, nullptr, trace_cb, &parent, dup, fr), M_IO_ERROR_SUCCESS);
    server ts;
    ts.loop     = loop;
    ts.listener = l;
    ASSERT_TRUE(M_event_add(loop, l, server_cb, &ts));
    int p1 = raw_connect("127.0.0.1", M_io_net_get_port(l));
    int p2 = raw_connect("127.0.0.1", M_io_net_get_port(l));
    ASSERT_TRUE(run_until(loop, [&] { return ts.accepted.size() == 2; }));
    EXPECT_EQ(parent.dups, 2);
    // The accepted connection has a trace at index 1 like its listener, but with the log that dup
    // made for it.
    auto *a0 = static_cast<trace_log *>(M_io_trace_get_callback_arg(ts.accepted[0]->io, 1));
    ASSERT_NE(a0, nullptr);
    EXPECT_NE(a0, &parent);
    // p1 connected first and the accept queue hands connections out in order, so its byte is
    // expected on accepted[0].
    send_all(p1, "x");
    ASSERT_TRUE(run_until(loop, [&] { return ts.accepted[0]->data == "x"; }));
    EXPECT_TRUE(a0->has(M_IO_TRACE_TYPE_READ, M_EVENT_TYPE_READ, "x"));
    close(p1);
    close(p2);
    // The accepted connections go before the listener so that the counts tell them apart: dropping
    // them must leave the parent at 0 frees, and destroying the listener brings it to 1.
    ts.drop_accepted();
    EXPECT_EQ(parent.frees, 0);
    M_io_destroy(l);
    // The listener is already destroyed, so ts must not keep a pointer to it.
    ts.listener = nullptr;
    EXPECT_EQ(parent.frees, 1);
}

TEST_F(IoBuffer, BlockingCallsAndTheirTimeOuts)
{
    // The server side runs on its own thread through the blocking calls.
    M_io_t *l = nullptr;
    ASSERT_EQ(M_io_net_server_create(&l, 0, "127.0.0.1", M_IO_NET_IPV4), M_IO_ERROR_SUCCESS);
    uint16_t lport = M_io_net_get_port(l);
    M_io_t  *none  = nullptr;
    auto     start = std::chrono::steady_clock::now();
    // An accept that runs out of time reports ERROR, whereas the read further down reports
    // WOULDBLOCK for the same cause.
    EXPECT_EQ(M_io_block_accept(&none, l, 50), M_IO_ERROR_ERROR);
    EXPECT_GE(elapsed_ms(start), 45u);
    EXPECT_EQ(none, nullptr);
    M_io_t *stream = M_io_netraw_client_create("127.0.0.1", lport, M_IO_NET_ANY);
    EXPECT_EQ(M_io_block_accept(&none, stream, 10), M_IO_ERROR_INVALID);

    // Succeeds with nobody accepting yet, because the kernel completes the handshake and queues
    // the connection. That lets one thread play both ends, and the accept below finds the
    // connection waiting.
    EXPECT_EQ(M_io_block_connect(stream), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(M_io_block_connect(stream), M_IO_ERROR_SUCCESS); // already connected
    M_io_t *srv = nullptr;
    ASSERT_EQ(M_io_block_accept(&srv, l, 1000), M_IO_ERROR_SUCCESS);
    ASSERT_NE(srv, nullptr);

    unsigned char buf[64];
    // Starts at 99 so that the later check for 0 proves that a timed-out read writes the count.
    size_t        n = 99;
    start           = std::chrono::steady_clock::now();
    EXPECT_EQ(M_io_block_read(srv, buf, sizeof(buf), &n, 50), M_IO_ERROR_WOULDBLOCK);
    EXPECT_GE(elapsed_ms(start), 45u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(M_io_block_read(srv, nullptr, sizeof(buf), &n, 50), M_IO_ERROR_INVALID);

    size_t w = 0;
    EXPECT_EQ(M_io_block_write(stream, reinterpret_cast<const unsigned char *>("abc"), 3, &w, 1000),
              M_IO_ERROR_SUCCESS);
    EXPECT_EQ(w, 3u);
    std::string got;
    // TCP may deliver the three bytes in pieces. The loop also ends on a failed read, so trouble
    // shows in the comparison instead of a hang.
    while (got.size() < 3 && M_io_block_read(srv, buf, sizeof(buf), &n, 1000) == M_IO_ERROR_SUCCESS)
        got.append(reinterpret_cast<char *>(buf), n);
    EXPECT_EQ(got, "abc");

    M_buf_t *out = M_buf_create();
    M_buf_add_str(out, "defg");
    EXPECT_EQ(M_io_block_write_from_buf(srv, out, 1000), M_IO_ERROR_SUCCESS);
    // The written bytes are taken out of the buffer, so a complete write leaves it empty.
    EXPECT_EQ(M_buf_len(out), 0u);
    M_buf_t *in = M_buf_create();
    while (M_buf_len(in) < 4 && M_io_block_read_into_buf(stream, in, 1000) == M_IO_ERROR_SUCCESS) {
    }
    EXPECT_EQ(std::string(M_buf_peek(in), M_buf_len(in)), "defg");
    M_io_block_write(srv, reinterpret_cast<const unsigned char *>("hi"), 2, nullptr, 1000);
    M_parser_t *pr = M_parser_create(0);
    while (M_parser_len(pr) < 2 && M_io_block_read_into_parser(stream, pr, 1000) == M_IO_ERROR_SUCCESS) {
    }
    EXPECT_TRUE(M_parser_compare_str(pr, "hi", 2, false));
    M_parser_destroy(pr);
    M_buf_cancel(out);
    M_buf_cancel(in);

    // A clean close: the peer answers our end of stream with its own.
    std::thread peer([&] {
        unsigned char b[16];
        size_t        k = 0;
        while (M_io_block_read(srv, b, sizeof(b), &k, 2000) == M_IO_ERROR_SUCCESS) {
        }
        M_io_block_disconnect(srv);
    });
    // DISCONNECT is the answer for a completed close, and a second call on the closed object gives
    // it again.
    EXPECT_EQ(M_io_block_disconnect(stream), M_IO_ERROR_DISCONNECT);
    peer.join();
    EXPECT_EQ(M_io_block_disconnect(stream), M_IO_ERROR_DISCONNECT);
    EXPECT_EQ(M_io_block_write(stream, buf, 1, nullptr, 10), M_IO_ERROR_DISCONNECT);
    M_io_destroy(stream);
    M_io_destroy(srv);

    // A peer that never closes: the disconnect still returns.
    stream = M_io_netraw_client_create("127.0.0.1", lport, M_IO_NET_ANY);
    M_io_net_settings_t set;
    M_io_net_settings_set_default(&set);
    // Nobody serves srv during the disconnect, so this limit is what ends the wait.
    set.disconnect_timeout_ms = 100;
    set.connect_timeout_ms    = 0; // the default, not "forever"
    M_io_net_set_settings(stream, &set);
    EXPECT_EQ(M_io_block_connect(stream), M_IO_ERROR_SUCCESS);
    ASSERT_EQ(M_io_block_accept(&srv, l, 1000), M_IO_ERROR_SUCCESS);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(M_io_block_disconnect(stream), M_IO_ERROR_DISCONNECT);
    EXPECT_LT(elapsed_ms(start), 5000u); // the 100 ms set, not the 10 s default
    M_io_destroy(stream);
    M_io_destroy(srv);

    // Refused, and an object still connecting.
    M_io_destroy(l);
    // The listener on this port has just been destroyed, so the connect is refused.
    stream = M_io_netraw_client_create("127.0.0.1", lport, M_IO_NET_ANY);
    EXPECT_EQ(M_io_block_connect(stream), M_IO_ERROR_ERROR);
    EXPECT_EQ(M_io_get_error(stream), M_IO_ERROR_CONNREFUSED);
    EXPECT_EQ(M_io_block_connect(stream), M_IO_ERROR_ERROR); // not initialising any more
    M_io_destroy(stream);

    uint16_t fport = 0;
    int      full  = raw_listen("127.0.0.2", 0, &fport);
    std::vector<int> fillers;
    // With a backlog of 0 these four connects use up the accept queue; Linux then leaves a further
    // connect unanswered, which keeps the stream below in the connecting state. They are
    // non-blocking because some of them may themselves get no answer.
    for (int i = 0; i < 4; i++) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_storage ss;
        socklen_t               len;
        fill_addr("127.0.0.2", fport, &ss, &len);
        connect(f, reinterpret_cast<struct sockaddr *>(&ss), len);
        fillers.push_back(f);
    }
    // Reading or writing while the connect is under way answers at once:
    // neither waits out the read's time-out nor the connect's.
    stream = M_io_netraw_client_create("127.0.0.2", fport, M_IO_NET_ANY);
    // Both limits, 120 s here and 60 s for the read, lie far above the 20 s checked below, so
    // waiting out either one would be noticed.
    M_io_net_set_connect_timeout_ms(stream, 120000);
    // Adding the object starts the connect without waiting for it, unlike M_io_block_connect. The
    // loop is not run here, so the state stays CONNECTING.
    ASSERT_TRUE(M_event_add(loop, stream, [](M_event_t *, M_event_type_t, M_io_t *, void *) {}, nullptr));
    EXPECT_EQ(M_io_get_state(stream), M_IO_STATE_CONNECTING);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(M_io_block_read(stream, buf, sizeof(buf), &n, 60000), M_IO_ERROR_WOULDBLOCK);
    EXPECT_LT(elapsed_ms(start), 20000u);
    EXPECT_EQ(M_io_block_write(stream, buf, 1, &n, 1000), M_IO_ERROR_WOULDBLOCK);
    M_io_destroy(stream);
    for (int f : fillers)
        close(f);
    close(full);
}

} // namespace
