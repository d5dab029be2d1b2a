// PROXY protocol layer: inbound headers from a plain socket peer, outbound
// headers checked byte for byte, and the header parser fed one byte at a
// time.
#include "net_harness.hpp"
#include "quarnix/io/m_io_int.hpp"
#include "quarnix/io/m_io_proxy_protocol_int.hpp"

#include <quarnix/base/m_parser.h>

#include <thread>

using namespace nettest;

namespace {

// The length is given because the fifth byte is NUL; built from a plain C string, the signature
// would stop after four bytes.
const std::string sig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// Builds a version 2 header as signature, version/command byte, family/protocol byte, two length
// bytes, then the body. With the default `len` the header declares the body's real size; a caller
// passes another value to declare more than it sends, as in `v2(0x21, 0x00, "ab", 4)`, which
// promises 4 bytes and carries 2.
std::string v2(unsigned char ver_cmd, unsigned char fam, const std::string &body, int len = -1)
{
    size_t      l = len < 0 ? body.size() : static_cast<size_t>(len);
    std::string h = sig;
    h += static_cast<char>(ver_cmd);
    h += static_cast<char>(fam);
    // The length goes out high byte first: a 12-byte body gives 00 0c, a declared 20 gives 00 14.
    h += static_cast<char>((l >> 8) & 0xff);
    h += static_cast<char>(l & 0xff);
    return h + body;
}

// The port bytes contain a NUL, so the length of 12 is explicit. The first 8 bytes are the two
// addresses, which is why `substr(0, 8)` below yields a block without ports.
const std::string v4_block("\x0a\x01\x02\x03\x0a\x01\x02\x04\x00\x64\x01\xbb", 12); // 10.1.2.3 -> 10.1.2.4, 100 -> 443

std::string v6_block()
{
    std::string b(16, '\0');
    b[0] = '\x20', b[1] = '\x01', b[2] = '\x0d', b[3] = '\xb8', b[15] = '\x01'; // 2001:db8::1
    std::string d(16, '\0');
    d[15] = '\x01'; // ::1
    // 0xc350 is 50000 and 0x0050 is 80. With two 16-byte addresses the block comes to 36 bytes.
    return b + d + std::string("\xc3\x50\x00\x50", 4); // 50000 -> 80
}

// One row serves two tests: the parser test uses `flags`, `bytes` and `error`, while the TCP test
// also checks the getters and the payload. On rejected rows the fields after `error` are fillers
// that no test compares.
struct inbound_case {
    const char *name;
    // The TCP test opens listeners for the flags 0, 1 and 2, so a row with a different value would
    // be skipped there without notice.
    uint32_t    flags;
    std::string bytes;
    const char *error; // nullptr: accepted
    bool        relayed;
    int         family;
    // Null on an accepted row is itself an expectation: EXPECT_STREQ tells null from an empty
    // string, so the getter must return null when the header gave no addresses.
    const char *src, *dst;
    uint16_t    sport, dport;
    std::string payload;
};

std::vector<inbound_case> inbound_cases()
{
    const char *v1 = "PROXY TCP4 10.1.2.3 10.1.2.4 100 443\r\n";
    // In the version 2 rows the body size decides where the payload starts. `v2_tlv` declares 12
    // address bytes plus 8 of extension, so "after" begins 20 bytes past the fixed part.
    // `v2_short` declares just 8 bytes, all of them present, so the parser must fail on the size
    // and not wait for more.
    return {
        { "v1", 0, std::string(v1) + "hello", nullptr, true, 2, "10.1.2.3", "10.1.2.4", 100, 443, "hello" },
        { "v1_lower_token", 0, "PROXY tcp4 10.1.2.3 10.1.2.4 100 443\r\nx", nullptr, true, 2, "10.1.2.3", "10.1.2.4",
          100, 443, "x" },
        { "v1_tcp6", 0, "PROXY TCP6 2001:db8::1 ::1 50000 80\r\n", nullptr, true, 3, "2001:db8::1", "::1", 50000, 80,
          "" },
        { "v1_unknown", 0, "PROXY UNKNOWN\r\nrest", nullptr, false, 1, nullptr, nullptr, 0, 0, "rest" },
        { "v1_unknown_lower", 0, "PROXY unknown\r\n", "Proxy protocol v1: Invalid protocol", false, 0, nullptr,
          nullptr, 0, 0, "" },
        { "v1_udp", 0, "PROXY UDP4 10.1.2.3 10.1.2.4 1 2\r\n", "Proxy protocol v1: Invalid protocol", false, 0,
          nullptr, nullptr, 0, 0, "" },
        { "v1_no_space", 0, "PROXYTCP4 10.1.2.3 10.1.2.4 1 2\r\n", "Proxy protocol v1: invalid identity", false, 0,
          nullptr, nullptr, 0, 0, "" },
        { "v1_long_token", 0, "PROXY ABCDEFGHIJKLMNOPQRS 1 2\r\n", "Proxy protocol v1: Failed to determine protocol",
          false, 0, nullptr, nullptr, 0, 0, "" },
        { "v1_sport_0", 0, "PROXY TCP4 10.1.2.3 10.1.2.4 0 443\r\n", "Proxy protocol v1: Invalid source port", false,
          0, nullptr, nullptr, 0, 0, "" },
        { "v1_sport_65536", 0, "PROXY TCP4 10.1.2.3 10.1.2.4 65536 443\r\n", "Proxy protocol v1: Invalid source port",
          false, 0, nullptr, nullptr, 0, 0, "" },
        { "v1_dport_bad", 0, "PROXY TCP4 10.1.2.3 10.1.2.4 100 4x3\r\n",
          "Proxy protocol v1: Invalid destination port", false, 0, nullptr, nullptr, 0, 0, "" },
        { "v1_bad_src", 0, "PROXY TCP4 10.1.2.300 10.1.2.4 100 443\r\n", "Proxy protocol v1: Invalid source address",
          false, 0, nullptr, nullptr, 0, 0, "" },
        // The address must be of the family the protocol token names.
        { "v1_family_mismatch", 0, "PROXY TCP4 ::1 10.1.2.4 100 443\r\n", "Proxy protocol v1: Invalid source address",
          false, 0, nullptr, nullptr, 0, 0, "" },
        { "v1_dst_mismatch", 0, "PROXY TCP6 ::1 10.1.2.4 100 443\r\n",
          "Proxy protocol v1: Invalid destination address", false, 0, nullptr, nullptr, 0, 0, "" },
        { "v1_only_v2", M_IO_PROXY_PROTOCOL_FLAG_V2, v1, "Incompatible proxy protocol version detected", false, 0,
          nullptr, nullptr, 0, 0, "" },
        { "not_proxy", 0, "GET / HTTP/1.1\r\n\r\n", "Not proxy protocol", false, 0, nullptr, nullptr, 0, 0, "" },
        { "v2_v4", 0, v2(0x21, 0x11, v4_block) + "data", nullptr, true, 2, "10.1.2.3", "10.1.2.4", 100, 443, "data" },
        { "v2_v6", M_IO_PROXY_PROTOCOL_FLAG_V2, v2(0x21, 0x21, v6_block()), nullptr, true, 3, "2001:db8::1", "::1",
          50000, 80, "" },
        // Extensions are skipped; what follows them is payload.
        { "v2_tlv", 0, v2(0x21, 0x11, v4_block + "EXTENSIO") + "after", nullptr, true, 2, "10.1.2.3", "10.1.2.4", 100,
          443, "after" },
        { "v2_local", 0, v2(0x20, 0x00, "") + "z", nullptr, false, 1, nullptr, nullptr, 0, 0, "z" },
        // An unspecified family's block is skipped whole before the payload.
        { "v2_unspec_block", 0, v2(0x21, 0x00, "abcd") + "p", nullptr, false, 1, nullptr, nullptr, 0, 0, "p" },
        { "v2_cmd2", 0, v2(0x22, 0x11, v4_block), "Proxy protocol v2: Invalid command", false, 0, nullptr, nullptr,
          0, 0, "" },
        { "v2_version", 0, v2(0x11, 0x11, v4_block), "Proxy protocol v2: Invalid v2 version", false, 0, nullptr,
          nullptr, 0, 0, "" },
        { "v2_udp", 0, v2(0x21, 0x12, v4_block),
          "Proxy protocol v2: Unknown or unsupported address family or protocol", false, 0, nullptr, nullptr, 0, 0,
          "" },
        { "v2_short", 0, v2(0x21, 0x11, v4_block.substr(0, 8)), "Proxy protocol v2: Address info too short", false,
          0, nullptr, nullptr, 0, 0, "" },
        { "v2_sport_0", 0, v2(0x21, 0x11, v4_block.substr(0, 8) + std::string("\0\0\x01\xbb", 4)),
          "Proxy protocol v2: Invalid source port", false, 0, nullptr, nullptr, 0, 0, "" },
        { "v2_only_v1", M_IO_PROXY_PROTOCOL_FLAG_V1, v2(0x21, 0x11, v4_block),
          "Incompatible proxy protocol version detected", false, 0, nullptr, nullptr, 0, 0, "" },
    };
}

// Result of the parser fed `bytes` in pieces of `step` bytes (0 = whole).
struct parsed {
    // Compared as a number by the tests: 0 while more input is needed, 1 for a complete header, 2
    // for a rejected one.
    int         result;
    // `rest` is what the parser still holds behind the header. It is filled for a complete header
    // and stays empty otherwise.
    std::string err, src, dst, rest;
    uint16_t    sport = 0, dport = 0;
    uint32_t    family = 0;
    bool        local  = true;
    // Compares field by field, so a field added to the struct must be added here too, or a
    // difference between split and whole input would go unnoticed.
    bool operator==(const parsed &o) const
    {
        return result == o.result && err == o.err && src == o.src && dst == o.dst && rest == o.rest &&
               sport == o.sport && dport == o.dport && family == o.family && local == o.local;
    }
};

// Appends a piece, calls `parse`, and repeats until the verdict is no longer PARSE_WAIT or the
// input runs out. The same state and the same parser object go into each call, so progress made on
// one piece carries over to the next.
parsed feed(uint32_t flags, const std::string &bytes, size_t step)
{
    using namespace quarnix::io::proxy;
    parse_state st;
    parse_reset(&st, flags);
    M_parser_t  *p = M_parser_create(0);
    parse_result r = PARSE_WAIT;
    // An empty input leaves the step at 0, which does no harm because the loop below is then never
    // entered.
    if (step == 0)
        step = bytes.size();
    size_t off = 0;
    while (off < bytes.size() && r == PARSE_WAIT) {
        // The last piece may be shorter: the 43 bytes of case `v1` in steps of 7 make six full
        // pieces and one single byte.
        size_t n = std::min(step, bytes.size() - off);
        M_parser_append(p, reinterpret_cast<const unsigned char *>(bytes.data()) + off, n);
        off += n;
        r = parse(&st, p);
    }
    // Adds the bytes the loop never fed, so that `rest` does not depend on the step. In case `v1`
    // with step 7 the header ends at byte 38 and the sixth piece reaches byte 42, leaving "hell"
    // behind the header; this append supplies the "o".
    if (off < bytes.size())
        M_parser_append(p, reinterpret_cast<const unsigned char *>(bytes.data()) + off, bytes.size() - off);
    parsed out;
    out.result = r;
    out.err    = st.errmsg;
    out.src    = st.src;
    out.dst    = st.dst;
    out.sport  = st.sport;
    out.dport  = st.dport;
    out.family = st.family;
    out.local  = st.local;
    // The peeked bytes belong to the parser, so they are copied before it is destroyed.
    if (r == PARSE_DONE)
        out.rest.assign(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
    M_parser_destroy(p);
    return out;
}

// The unsplit run is checked against the table first and then serves as the reference for the
// split runs, which must match it in every compared field, including the error text.
TEST(ProxyProtocolParser, SplitsGiveTheSameResultAsOneRead)
{
    for (const auto &c : inbound_cases()) {
        SCOPED_TRACE(c.name);
        parsed whole = feed(c.flags, c.bytes, 0);
        EXPECT_EQ(whole.result, c.error == nullptr ? 1 : 2) << whole.err;
        EXPECT_EQ(whole.err, c.error == nullptr ? "" : c.error);
        // Step 1 puts a boundary between every two bytes; the larger steps make header and payload
        // share a piece at varying offsets.
        for (size_t step : { 1, 2, 3, 7 }) {
            SCOPED_TRACE(step);
            EXPECT_TRUE(feed(c.flags, c.bytes, step) == whole);
        }
    }
    // A header cut short is still waiting, never an error.
    EXPECT_EQ(feed(0, "PROXY TCP4 10.1.2.3 10.1.2.4 65535", 1).result, 0);
    // This is the longest text an IPv6 address can have, 30 characters of groups plus 15 of dotted
    // quad. No space follows it yet, so the parser must wait and not call it too long.
    EXPECT_EQ(feed(0, "PROXY TCP6 0000:0000:0000:0000:0000:ffff:255.255.255.255", 1).result, 0);
    // The 12 address bytes are complete, but the header declares 20 bytes and 15 are present, so
    // it is not finished yet.
    EXPECT_EQ(feed(0, v2(0x21, 0x11, v4_block + "EXT", 20), 1).result, 0);
    EXPECT_EQ(feed(0, v2(0x21, 0x00, "ab", 4), 0).result, 0);
}

// Gives each test a fresh event loop and a server record bound to it. Tests open the listener
// themselves through `listen`, since the flags differ between them.
class ProxyProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop   = M_event_create(0);
        s.loop = loop;
    }
    void TearDown() override
    {
        // The server's objects are registered with the loop, so they are closed before the loop is
        // destroyed.
        s.close();
        M_event_destroy(loop);
    }

    // A PROXY listener; returns its port.
    uint16_t listen(uint32_t flags)
    {
        // Port 0 lets the system choose a free port, so it can be read back only after the
        // listener exists.
        EXPECT_EQ(M_io_net_server_create(&s.listener, 0, "127.0.0.1", M_IO_NET_IPV4), M_IO_ERROR_SUCCESS);
        // The layer is put on the listener before it joins the loop, so that the first connection
        // accepted already passes through it.
        EXPECT_EQ(M_io_proxy_protocol_inbound_add(s.listener, nullptr, flags), M_IO_ERROR_SUCCESS);
        EXPECT_TRUE(M_event_add(loop, s.listener, server_cb, &s));
        return M_io_net_get_port(s.listener);
    }

    M_event_t *loop = nullptr;
    server     s;
};

// Opens one listener per flags value and sends it each matching row over a real socket. A rejected
// header must show up as a lone error event, an accepted one as a connection whose getters and
// data match the row.
TEST_F(ProxyProtocol, InboundHeadersOverTcp)
{
    std::vector<inbound_case> cases = inbound_cases();
    uint16_t                  p0    = 0;
    for (uint32_t flags : { 0u, 1u, 2u }) {
        // Closes the listener of the previous round before `listen` stores a new one in the same
        // field. The flags are fixed when the layer is added, so one listener cannot serve all
        // rows.
        s.close();
        p0 = listen(flags);
        for (const auto &c : cases) {
            if (c.flags != flags)
                continue;
            // Two cases also go one byte per write.
            bool bytewise = std::string(c.name) == "v1" || std::string(c.name) == "v2_tlv";
            for (int mode = 0; mode < (bytewise ? 2 : 1); mode++) {
                SCOPED_TRACE(std::string(c.name) + (mode ? " bytewise" : ""));
                // Connections accepted for earlier rows remain in the list, so the new one is
                // found by the position it will take.
                size_t idx  = s.accepted.size();
                int    peer = raw_connect("127.0.0.1", p0);
                ASSERT_GE(peer, 0);
                if (mode == 0) {
                    send_all(peer, c.bytes);
                } else {
                    int one = 1;
                    // Without this option TCP may hold back small writes and merge them, and the
                    // header would no longer arrive in pieces.
                    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    for (char ch : c.bytes) {
                        send_all(peer, std::string(1, ch));
                        // Runs the loop briefly after each byte, giving the server a chance to
                        // read a partial header before the next byte is sent.
                        M_event_loop(loop, 1);
                    }
                }
                ASSERT_TRUE(run_until(loop, [&] {
                    if (s.accepted.size() <= idx)
                        return false;
                    conn &a = *s.accepted[idx];
                    // A connection that went down ends the wait for every row, so an accepted row
                    // that fails is reported by the checks below and not as a timeout.
                    return a.down() || (a.count(M_EVENT_TYPE_CONNECTED) == 1 && a.data == c.payload);
                }));
                conn &a = *s.accepted[idx];
                if (c.error != nullptr) {
                    // The list must hold exactly one event: the user never sees a connection whose
                    // header was bad.
                    EXPECT_EQ(a.events, std::vector<M_event_type_t>{ M_EVENT_TYPE_ERROR });
                    char msg[256];
                    M_io_get_error_string(a.io, msg, sizeof(msg));
                    EXPECT_STREQ(msg, c.error);
                } else {
                    // Only the first event is compared, because the number of read events after it
                    // depends on how the bytes arrive.
                    EXPECT_EQ(a.events.front(), M_EVENT_TYPE_CONNECTED);
                    EXPECT_EQ(M_io_proxy_protocol_relayed(a.io), c.relayed);
                    EXPECT_EQ(M_io_proxy_protocol_proxied_type(a.io), c.family);
                    EXPECT_STREQ(M_io_proxy_protocol_source_ipaddr(a.io), c.src);
                    EXPECT_STREQ(M_io_proxy_protocol_dest_ipaddr(a.io), c.dst);
                    EXPECT_EQ(M_io_proxy_protocol_source_port(a.io), c.sport);
                    EXPECT_EQ(M_io_proxy_protocol_dest_port(a.io), c.dport);
                    // When the header relays no address, this getter falls back to the address of
                    // the socket's own peer.
                    EXPECT_STREQ(M_io_proxy_protocol_get_ipaddr(a.io), c.relayed ? c.src : "127.0.0.1");
                    // Data after the header reaches the user.
                    send_all(peer, "more");
                    ASSERT_TRUE(run_until(loop, [&] { return a.data == c.payload + "more"; }));
                }
                close(peer);
            }
        }
    }
    // The listener has the layer but no header of its own and reports M_IO_NET_ANY; the plain
    // client below has no layer and reports 0.
    EXPECT_EQ(M_io_proxy_protocol_proxied_type(s.listener), M_IO_NET_ANY);
    M_io_t *plain = M_io_netraw_client_create("127.0.0.1", 1, M_IO_NET_ANY);
    EXPECT_EQ(M_io_proxy_protocol_proxied_type(plain), 0);
    EXPECT_EQ(M_io_proxy_protocol_get_ipaddr(plain), std::string("127.0.0.1"));
    M_io_destroy(plain);
}

// On the test clock: the header's wait is armed once the connection is
// taken, and ends it after exactly half a second, not a millisecond sooner.
TEST_F(ProxyProtocol, SilentPeerTimesOutAfterHalfASecond)
{
    // The destructor restores the real clock even when an ASSERT leaves the test early, and it
    // does so before TearDown runs.
    struct clock {
        clock() { M_event_testclock_enable(); }
        ~clock() { M_event_testclock_disable(); }
    } test_clock;
    uint16_t port = listen(0);
    int      peer = raw_connect("127.0.0.1", port);
    // A valid beginning without an end keeps the parser waiting, so the only way out is the
    // timeout.
    send_all(peer, "PROXY TCP4 ");
    // Time to the loop's next deadline; -1 with no timer running. The loop
    // runs in this thread only, between the calls.
    auto armed_ms = [&]() -> int64_t {
        // Both values are in microseconds: a deadline 500000 ahead of the clock gives 500.
        // INT64_MAX means no timer is set.
        int64_t next = quarnix::io::timer_next_us(loop);
        return next == INT64_MAX ? -1 : (next - quarnix::io::mono_us()) / 1000;
    };
    // Being accepted is not enough, since the timer must be running before the clock is moved.
    ASSERT_TRUE(run_until(loop, [&] { return s.accepted.size() == 1 && armed_ms() >= 0; }));
    EXPECT_EQ(armed_ms(), 500);
    M_event_testclock_advance(499);
    // The condition is expected to stay false. The call just gives a timer that fires too early
    // the chance to do so, and its result is ignored.
    run_until(loop, [&] { return s.accepted[0]->down(); }, 100);
    EXPECT_FALSE(s.accepted[0]->down());
    M_event_testclock_advance(1);
    ASSERT_TRUE(run_until(loop, [&] { return s.accepted[0]->down(); }));
    EXPECT_EQ(s.accepted[0]->events, std::vector<M_event_type_t>{ M_EVENT_TYPE_ERROR });
    EXPECT_EQ(M_io_get_error(s.accepted[0]->io), M_IO_ERROR_TIMEDOUT);
    close(peer);
}

TEST_F(ProxyProtocol, OutboundHeadersByteForByte)
{
    uint16_t port = 0;
    int      lfd  = raw_listen("127.0.0.1", 8, &port);
    // A version 1 layer without endpoints writes the UNKNOWN line, and a version 2 layer writes
    // the local command. Flags 0 and both flags together select version 2. Empty strings with zero
    // ports count as no endpoints, like never setting them.
    struct {
        uint32_t    flags;
        const char *src, *dst;
        uint16_t    sport, dport;
        std::string expect;
    } cases[] = {
        { 0, nullptr, nullptr, 0, 0, v2(0x20, 0x00, "") },
        { M_IO_PROXY_PROTOCOL_FLAG_V1, nullptr, nullptr, 0, 0, "PROXY UNKNOWN\r\n" },
        { M_IO_PROXY_PROTOCOL_FLAG_V1, "10.1.2.3", "10.1.2.4", 100, 443, "PROXY TCP4 10.1.2.3 10.1.2.4 100 443\r\n" },
        { M_IO_PROXY_PROTOCOL_FLAG_V1, "2001:db8::1", "::1", 50000, 80, "PROXY TCP6 2001:db8::1 ::1 50000 80\r\n" },
        { M_IO_PROXY_PROTOCOL_FLAG_V1 | M_IO_PROXY_PROTOCOL_FLAG_V2, "10.1.2.3", "10.1.2.4", 100, 443,
          v2(0x21, 0x11, v4_block) },
        { M_IO_PROXY_PROTOCOL_FLAG_V2, "2001:db8::1", "::1", 50000, 80, v2(0x21, 0x21, v6_block()) },
        { M_IO_PROXY_PROTOCOL_FLAG_V2, "", "", 0, 0, v2(0x20, 0x00, "") },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expect.size());
        conn cl;
        cl.io = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
        ASSERT_EQ(M_io_proxy_protocol_outbound_add(cl.io, nullptr, c.flags), M_IO_ERROR_SUCCESS);
        if (c.src != nullptr) {
            ASSERT_TRUE(M_io_proxy_protocol_set_source_endpoints(cl.io, c.src, c.dst, c.sport, c.dport));
        }
        // The user data is written at the connected event, so comparing the whole stream also
        // proves that the header precedes it with nothing in between.
        cl.on_event = [](conn &x, M_event_type_t t) {
            if (t == M_EVENT_TYPE_CONNECTED)
                M_io_write(x.io, reinterpret_cast<const unsigned char *>("DATA"), 4, nullptr);
        };
        ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
        // The loop has not run since the client was added, so this accept relies on M_event_add
        // having started the connection.
        int peer = accept(lfd, nullptr, nullptr);
        ASSERT_TRUE(run_until(loop, [&] { return cl.count(M_EVENT_TYPE_CONNECTED) == 1; }));
        std::string want = c.expect + "DATA", got;
        // TCP may deliver the bytes in several parts. A close or an error ends the loop, and the
        // comparison then shows what did arrive.
        while (got.size() < want.size()) {
            char    buf[256];
            ssize_t r = recv(peer, buf, sizeof(buf), 0);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        EXPECT_EQ(got, want);
        close(peer);
        // The client's callback argument points at `cl`, so the object goes before `cl` leaves
        // scope.
        M_io_destroy(cl.io);
    }
    close(lfd);

    M_io_t *io = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
    EXPECT_FALSE(M_io_proxy_protocol_set_source_endpoints(io, "10.1.2.3", "10.1.2.4", 1, 2)); // no layer
    M_io_proxy_protocol_outbound_add(io, nullptr, 0);
    // Endpoints are taken as a set: both addresses numeric and of one family, both ports nonzero,
    // or nothing at all. The rows share one object, so the two accepted ones at the end also show
    // that earlier refusals leave it usable.
    struct {
        const char *src, *dst;
        uint16_t    sport, dport;
        bool        ok;
    } ep[] = {
        { "10.1.2.3", "::1", 1, 2, false },      { "10.1.2.3", "", 1, 2, false },
        { "", "10.1.2.4", 1, 2, false },         { "10.1.2.3", "10.1.2.4", 0, 2, false },
        { "10.1.2.3", "10.1.2.4", 1, 0, false }, { "host", "10.1.2.4", 1, 2, false },
        { "10.1.2.3", "10.1.2.4", 1, 2, true },  { nullptr, nullptr, 0, 0, true },
    };
    for (const auto &e : ep)
        EXPECT_EQ(M_io_proxy_protocol_set_source_endpoints(io, e.src, e.dst, e.sport, e.dport), e.ok)
            << (e.src ? e.src : "(null)") << " " << (e.dst ? e.dst : "(null)");
    EXPECT_FALSE(M_io_proxy_protocol_relayed(io));
    M_io_destroy(io);
    io = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
    // An inbound layer learns its endpoints from the peer and refuses to have them set, yet it
    // accepts a connect timeout.
    M_io_proxy_protocol_inbound_add(io, nullptr, 0);
    EXPECT_FALSE(M_io_proxy_protocol_set_source_endpoints(io, "10.1.2.3", "10.1.2.4", 1, 2));
    EXPECT_TRUE(M_io_proxy_protocol_set_connect_timeout_ms(io, 100));
    M_io_destroy(io);
    EXPECT_EQ(M_io_proxy_protocol_inbound_add(nullptr, nullptr, 0), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_proxy_protocol_outbound_add(nullptr, nullptr, 0), M_IO_ERROR_INVALID);
}

TEST_F(ProxyProtocol, OurOutboundToOurInbound)
{
    uint16_t port = listen(0);
    // The listener was opened with flags 0, so it must recognise either version by itself.
    for (uint32_t flags : { 1u, 2u }) {
        SCOPED_TRACE(flags);
        size_t idx = s.accepted.size();
        conn   cl;
        cl.io = M_io_netraw_client_create("127.0.0.1", port, M_IO_NET_ANY);
        M_io_proxy_protocol_outbound_add(cl.io, nullptr, flags);
        // These addresses differ from the loopback address really in use, so the checks below can
        // tell the relayed address from the socket's.
        M_io_proxy_protocol_set_source_endpoints(cl.io, "192.0.2.7", "198.51.100.9", 40000, 8443);
        cl.on_event = [](conn &x, M_event_type_t t) {
            if (t == M_EVENT_TYPE_CONNECTED)
                M_io_write(x.io, reinterpret_cast<const unsigned char *>("payload"), 7, nullptr);
        };
        ASSERT_TRUE(M_event_add(loop, cl.io, conn_cb, &cl));
        ASSERT_TRUE(run_until(loop, [&] { return s.accepted.size() > idx && s.accepted[idx]->data == "payload"; }));
        M_io_t *a = s.accepted[idx]->io;
        EXPECT_STREQ(M_io_proxy_protocol_get_ipaddr(a), "192.0.2.7");
        EXPECT_STREQ(M_io_proxy_protocol_dest_ipaddr(a), "198.51.100.9");
        EXPECT_EQ(M_io_proxy_protocol_source_port(a), 40000);
        EXPECT_EQ(M_io_proxy_protocol_dest_port(a), 8443);
        // The network layer underneath still reports the real peer.
        EXPECT_EQ(M_io_net_get_ipaddr(a), std::string("127.0.0.1"));
        M_io_destroy(cl.io);
    }
}

} // namespace
