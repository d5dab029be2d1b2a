// "PROXY PROTOCOL" layer: reads (inbound) or writes (outbound) the header
// of a relayed TCP connection, versions 1 and 2.
#include "quarnix/io/m_io_int.hpp"
#include "quarnix/io/m_io_proxy_protocol_int.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/io/m_io_net.h>
#include <quarnix/io/m_io_proxy_protocol.h>

using namespace quarnix::io::proxy;

namespace {

// Registration and lookup share this name: acquire_top finds the layer because add_layer
// registered it under the same string.
const char *const proxy_name = "PROXY PROTOCOL";

// Matched by parse and written by build_header. Its 12 bytes set how much data detection waits
// for.
const unsigned char v2_sig[12] = { 0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A };

// The order matters: after detection, parse hands stages below ST_V2_HEADER to v1_step and the
// others to v2_step, so a new version 1 stage needs a value under 20. ST_DETECT must stay 0, since
// parse_reset starts a parse by zeroing the state.
enum stage : uint32_t {
    ST_DETECT    = 0,
    ST_V1_IDENT  = 10,
    ST_V1_PROTO  = 11,
    ST_V1_SRC    = 12,
    ST_V1_DST    = 13,
    ST_V1_SPORT  = 14,
    ST_V1_DPORT  = 15,
    ST_V2_HEADER = 20,
    ST_V2_ADDR   = 21,
    ST_V2_SKIP   = 22,
    ST_DONE      = 30
};

// The stored message doubles as the failure latch: parse refuses to go on while it is not empty,
// so msg must hold some text.
parse_result fail(parse_state *st, const char *msg)
{
    M_snprintf(st->errmsg, sizeof(st->errmsg), "%s", msg);
    return PARSE_ERROR;
}

// Position of `pat` within the first `max` bytes of the parser, or -1.
long find_in(M_parser_t *p, const char *pat, size_t max)
{
    size_t idx = 0;
    // The pattern must lie wholly inside the window: with max 9, a two-byte pattern is found at
    // position 7 at the latest.
    if (!M_mem_mempos(M_parser_peek(p), M_MIN(M_parser_len(p), max), pat, M_str_len(pat), &idx))
        return -1;
    return static_cast<long>(idx);
}

// Takes 1 to 7 digits, leading zeros included, for a value from 1 to 65535, and writes *port only
// on success. "0000443" gives 443, while "70000" is refused at its last digit.
bool parse_port(const unsigned char *d, size_t len, uint16_t *port)
{
    if (len == 0 || len > 7)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; i++) {
        if (d[i] < '0' || d[i] > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(d[i] - '0');
        // Checked after each digit, so v is at most 65535 before the next multiplication and
        // cannot overflow.
        if (v > 65535)
            return false;
    }
    if (v == 0)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// A version 1 address token of at most 63 bytes followed by a space. The
// literal must be of the family the protocol token named.
parse_result v1_addr(parse_state *st, M_parser_t *p, char *out, const char *invalid, const char *missing)
{
    long pos = find_in(p, " ", 64);
    if (pos < 0) {
        // With fewer than 64 bytes the space may still arrive. With 64 and no space the token is
        // too long for text, which holds 63 characters and the terminator.
        if (M_parser_len(p) < 64)
            return PARSE_WAIT;
        return fail(st, missing);
    }
    char text[64];
    M_mem_copy(text, M_parser_peek(p), static_cast<size_t>(pos));
    text[pos] = '\0';
    unsigned char bin[16];
    size_t        blen = 0;
    // The converted length tells the families apart: 4 bytes are needed after TCP4 and 16 after
    // TCP6, so an IPv6 literal on a TCP4 line fails here.
    if (!M_io_net_ipaddr_to_bin(bin, sizeof(bin), text, &blen) || (st->family == 2 && blen != 4) ||
        (st->family == 3 && blen != 16))
        return fail(st, invalid);
    M_snprintf(out, 64, "%s", text);
    M_parser_consume(p, static_cast<size_t>(pos) + 1);
    return PARSE_DONE;
}

// A version 1 port followed by `end`, found within the first `within` bytes.
parse_result v1_port(parse_state *st, M_parser_t *p, const char *end, size_t within, uint16_t *port,
                     const char *invalid, const char *missing)
{
    // Both callers' windows leave room for the 7 digits parse_port accepts: 8 bytes with a
    // one-byte space, 9 with the two-byte line end.
    long pos = find_in(p, end, within);
    if (pos < 0) {
        if (M_parser_len(p) < within)
            return PARSE_WAIT;
        return fail(st, missing);
    }
    if (!parse_port(M_parser_peek(p), static_cast<size_t>(pos), port))
        return fail(st, invalid);
    M_parser_consume(p, static_cast<size_t>(pos) + M_str_len(end));
    return PARSE_DONE;
}

// Handles one stage per call. PARSE_WAIT carries two meanings that parse tells apart: after a
// stage change or consumed bytes it means go round again, otherwise it means more data is needed.
parse_result v1_step(parse_state *st, M_parser_t *p)
{
    switch (st->stage) {
        case ST_V1_IDENT: {
            const unsigned char *d = M_parser_peek(p);
            // Detection has already seen 12 bytes starting with "PROXY", so what is left to check
            // is the space in sixth place.
            if (M_parser_len(p) < 6 || d[5] != ' ')
                return fail(st, "Proxy protocol v1: invalid identity");
            M_parser_consume(p, 6);
            st->stage = ST_V1_PROTO;
            return PARSE_WAIT;
        }
        case ST_V1_PROTO: {
            // UNKNOWN with its line end takes exactly nine bytes and a TCP4 or TCP6 line takes
            // more, so this wait cannot hold up a complete header.
            if (M_parser_len(p) < 9)
                return PARSE_WAIT;
            if (M_parser_compare(p, reinterpret_cast<const unsigned char *>("UNKNOWN\r\n"), 9)) {
                M_parser_consume(p, 9);
                // No addresses follow, so the connection counts as local with family 1, and the
                // address and port stages are skipped.
                st->local  = true;
                st->family = 1;
                st->stage  = ST_DONE;
                return PARSE_DONE;
            }
            // The token ends at a space; any other byte that cannot be part
            // of one settles the matter before more data arrives.
            const unsigned char *d   = M_parser_peek(p);
            size_t               n   = M_MIN(M_parser_len(p), static_cast<size_t>(16));
            long                 pos = -1;
            for (size_t i = 0; i < n; i++) {
                if (d[i] == ' ') {
                    pos = static_cast<long>(i);
                    break;
                }
                if (!M_chr_isalnum(static_cast<char>(d[i])))
                    return fail(st, "Proxy protocol v1: Invalid protocol");
            }
            if (pos < 0) {
                if (M_parser_len(p) < 16)
                    return PARSE_WAIT;
                return fail(st, "Proxy protocol v1: Failed to determine protocol");
            }
            // The length is tested as well as the text, so a longer token that merely starts with
            // TCP4 is refused. Letter case does not matter here, unlike for UNKNOWN above.
            if (pos == 4 && M_str_caseeq_max(reinterpret_cast<const char *>(d), "TCP4", 4))
                st->family = 2;
            else if (pos == 4 && M_str_caseeq_max(reinterpret_cast<const char *>(d), "TCP6", 4))
                st->family = 3;
            else
                return fail(st, "Proxy protocol v1: Invalid protocol");
            M_parser_consume(p, static_cast<size_t>(pos) + 1);
            st->stage = ST_V1_SRC;
            return PARSE_WAIT;
        }
        case ST_V1_SRC: {
            parse_result r = v1_addr(st, p, st->src, "Proxy protocol v1: Invalid source address",
                                     "Proxy protocol v1: Missing or invalid source address");
            if (r == PARSE_DONE) {
                st->stage = ST_V1_DST;
                return PARSE_WAIT;
            }
            return r;
        }
        case ST_V1_DST: {
            parse_result r = v1_addr(st, p, st->dst, "Proxy protocol v1: Invalid destination address",
                                     "Proxy protocol v1: Missing or invalid destination address");
            if (r == PARSE_DONE) {
                st->stage = ST_V1_SPORT;
                return PARSE_WAIT;
            }
            return r;
        }
        case ST_V1_SPORT: {
            parse_result r = v1_port(st, p, " ", 8, &st->sport, "Proxy protocol v1: Invalid source port",
                                     "Proxy protocol v1: Missing or invalid source port");
            if (r == PARSE_DONE) {
                st->stage = ST_V1_DPORT;
                return PARSE_WAIT;
            }
            return r;
        }
        case ST_V1_DPORT: {
            parse_result r = v1_port(st, p, "\r\n", 9, &st->dport, "Proxy protocol v1: Invalid destination port",
                                     "Proxy protocol v1: Missing or invalid destination port");
            if (r != PARSE_DONE)
                return r;
            // Only now, with both addresses and both ports accepted, does the connection count as
            // relayed. Until here local keeps the true that parse_reset gave it.
            st->local = false;
            st->stage = ST_DONE;
            return PARSE_DONE;
        }
        default:
            return fail(st, "Proxy protocol v1: invalid identity");
    }
}

parse_result v2_step(parse_state *st, M_parser_t *p)
{
    switch (st->stage) {
        case ST_V2_HEADER: {
            // The fixed part is 16 bytes: the 12 of the signature, one for version and command,
            // one for family and protocol, and two for the length of what follows.
            if (M_parser_len(p) < 16)
                return PARSE_WAIT;
            const unsigned char *d = M_parser_peek(p);
            if (d[12] < 0x20 || d[12] > 0x2F)
                return fail(st, "Proxy protocol v2: Invalid v2 version");
            // The low half of the byte is the command: 0x20 gives 0, a local connection, 0x21
            // gives 1, a relayed one, and 0x22 is refused.
            unsigned cmd = d[12] & 0x0F;
            if (cmd > 1)
                return fail(st, "Proxy protocol v2: Invalid command");
            st->local = cmd == 0;
            switch (d[13]) {
                case 0x00: st->family = 1; break;
                case 0x11: st->family = 2; break;
                case 0x21: st->family = 3; break;
                default:
                    return fail(st, "Proxy protocol v2: Unknown or unsupported address family or protocol");
            }
            // High byte first, so 0x00 0x0C is 12: two 4-byte addresses and two 2-byte ports. IPv6
            // needs 2 * 16 + 4 = 36. The check that follows also keeps the subtraction in
            // ST_V2_ADDR from going below zero.
            uint64_t len = (static_cast<uint64_t>(d[14]) << 8) | d[15];
            if ((st->family == 2 && len < 12) || (st->family == 3 && len < 36))
                return fail(st, "Proxy protocol v2: Address info too short");
            // An unspecified family carries no addresses, whatever the command.
            if (st->family == 1)
                st->local = true;
            M_parser_consume(p, 16);
            st->remaining = len;
            st->stage     = st->family == 1 ? ST_V2_SKIP : ST_V2_ADDR;
            return PARSE_WAIT;
        }
        case ST_V2_ADDR: {
            size_t alen = st->family == 2 ? 4 : 16;
            if (M_parser_len(p) < alen * 2 + 4)
                return PARSE_WAIT;
            const unsigned char *d = M_parser_peek(p);
            if (!M_io_net_bin_to_ipaddr(st->src, sizeof(st->src), d, alen))
                return fail(st, "Proxy protocol v2: Invalid source address");
            if (!M_io_net_bin_to_ipaddr(st->dst, sizeof(st->dst), d + alen, alen))
                return fail(st, "Proxy protocol v2: Invalid destination address");
            // The ports follow the two addresses, high byte first: for IPv4 they start at offsets
            // 8 and 10, and the bytes 0x01 0xBB give 443.
            st->sport = static_cast<uint16_t>((d[alen * 2] << 8) | d[alen * 2 + 1]);
            st->dport = static_cast<uint16_t>((d[alen * 2 + 2] << 8) | d[alen * 2 + 3]);
            if (st->sport == 0)
                return fail(st, "Proxy protocol v2: Invalid source port");
            if (st->dport == 0)
                return fail(st, "Proxy protocol v2: Invalid destination port");
            M_parser_consume(p, alen * 2 + 4);
            // What remains is extension data: a declared length of 20 with IPv4 addresses leaves 8
            // bytes for the skip stage.
            st->remaining -= alen * 2 + 4;
            st->stage = ST_V2_SKIP;
            return PARSE_WAIT;
        }
        case ST_V2_SKIP:
            // Extensions (and an unspecified family's block) are skipped
            // once all of them are here.
            if (M_parser_len(p) < st->remaining)
                return PARSE_WAIT;
            // With nothing remaining, this stage finishes at once without needing another byte.
            M_parser_consume(p, static_cast<size_t>(st->remaining));
            st->remaining = 0;
            st->stage     = ST_DONE;
            return PARSE_DONE;
        default:
            return fail(st, "Not proxy protocol");
    }
}

} // namespace

// The starting values, local with family 1, are also what an outbound layer announces when no
// endpoints have been set.
void quarnix::io::proxy::parse_reset(parse_state *st, uint32_t versions)
{
    M_mem_set(st, 0, sizeof(*st));
    st->versions = versions;
    st->local    = true;
    st->family   = 1;
}

// Runs as many stages as the held bytes allow and may be called again once more have arrived.
// Success and failure both stick until parse_reset. Bytes behind the header are left in the
// parser, because they are the start of the payload.
parse_result quarnix::io::proxy::parse(parse_state *st, M_parser_t *p)
{
    if (st->errmsg[0] != '\0')
        return PARSE_ERROR;
    if (st->stage == ST_DONE)
        return PARSE_DONE;
    // The low two bits choose the accepted versions: 1 allows only version 1, 2 allows only
    // version 2, and 0 or 3 allow both.
    bool v1_ok = (st->versions & 3) != 2;
    bool v2_ok = (st->versions & 3) != 1;
    for (;;) {
        size_t       before = M_parser_len(p);
        uint32_t     sbef   = st->stage;
        parse_result r      = PARSE_WAIT;
        if (st->stage == ST_DETECT) {
            // The shortest version 1 header, "PROXY UNKNOWN" with its line end, has 15 bytes, so
            // waiting for the 12 of the version 2 signature stalls no valid header.
            if (M_parser_len(p) < 12)
                return PARSE_WAIT;
            if (M_parser_compare(p, reinterpret_cast<const unsigned char *>("PROXY"), 5)) {
                if (!v1_ok)
                    return fail(st, "Incompatible proxy protocol version detected");
                st->stage = ST_V1_IDENT;
            } else if (M_parser_compare(p, v2_sig, sizeof(v2_sig))) {
                if (!v2_ok)
                    return fail(st, "Incompatible proxy protocol version detected");
                st->stage = ST_V2_HEADER;
            } else {
                return fail(st, "Not proxy protocol");
            }
        } else if (st->stage < ST_V2_HEADER) {
            r = v1_step(st, p);
        } else {
            r = v2_step(st, p);
        }
        if (r != PARSE_WAIT)
            return r;
        // Neither the stage nor the held length has moved, so another round would give the same
        // answer. Without this test the loop would spin.
        if (st->stage == sbef && M_parser_len(p) == before)
            return PARSE_WAIT; // needs more bytes
    }
}

namespace {

// State of one layer, for either direction. The parser fills ps on an inbound layer; on an
// outbound one M_io_proxy_protocol_set_source_endpoints fills it and build_header reads it. The
// query functions read the same fields in both cases.
struct proxy_handle {
    uint32_t         flags;
    bool             inbound;
    bool             complete;
    M_parser_t      *parser;
    M_buf_t         *out;
    M_io_state_t     state;
    parse_state      ps;         // addresses, ports, family, local flag, message
    uint64_t         timeout_ms;
    M_event_timer_t *timer;
    bool             sent;       // outbound header built
    bool             announce;   // CONNECTED for the layers above is on its way
    bool             held_read;  // a READ came before it
};

proxy_handle *hnd(M_io_layer_t *layer)
{
    return reinterpret_cast<proxy_handle *>(M_io_layer_get_handle(layer));
}

// The timer carries the layer pointer, so it has to be stopped before the layer or its handle goes
// away. Calling this with no timer running is fine.
void timer_stop(proxy_handle *h)
{
    if (h->timer != nullptr) {
        M_event_timer_remove(h->timer);
        h->timer = nullptr;
    }
}

void timeout_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto   *layer = static_cast<M_io_layer_t *>(arg);
    M_io_t *io    = M_io_layer_get_io(layer);
    M_io_lock(io);
    proxy_handle *h = hnd(layer);
    h->timer        = nullptr; // one-shot, frees itself
    // The header may have come through, or the connection failed, before the lock was gained. Only
    // a layer still waiting is turned into a timeout.
    if (h->state == M_IO_STATE_CONNECTING) {
        h->state = M_IO_STATE_ERROR;
        M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_ERROR, M_IO_ERROR_TIMEDOUT);
    }
    M_io_unlock(io);
}

// Follows the connection while the header is outstanding; proxy_process stops calling it once
// complete is set. CONNECTED from below means merely CONNECTING here, because the header still has
// to pass.
void track_state(M_io_layer_t *layer, proxy_handle *h, M_event_type_t type)
{
    if (type == M_EVENT_TYPE_ERROR) {
        h->state = M_IO_STATE_ERROR;
    } else if (type == M_EVENT_TYPE_DISCONNECTED) {
        h->state = M_IO_STATE_DISCONNECTED;
    } else if (type == M_EVENT_TYPE_CONNECTED) {
        h->state = M_IO_STATE_CONNECTING;
        // Only inbound layers limit the wait, and a timeout of 0 means no limit. The null test
        // keeps a repeated CONNECTED from starting a second timer and losing the first.
        if (h->inbound && h->timeout_ms != 0 && h->timer == nullptr) {
            h->timer = M_event_timer_oneshot(M_io_get_event(M_io_layer_get_io(layer)),
                                             M_MIN(h->timeout_ms, M_EVENT_TIMER_MAX_MS), true, timeout_cb, layer);
        }
    }
}

// The header is through. CONNECTED starts at this layer so that nothing
// already on its way up overtakes it.
void header_done(M_io_layer_t *layer, proxy_handle *h, bool after_write)
{
    h->state    = M_IO_STATE_CONNECTED;
    h->complete = true;
    h->announce = true;
    timer_stop(h);
    M_io_layer_softevent_add(layer, false, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
    // The WRITE that let the sending finish is swallowed by outbound_process, so the layers above
    // get one of their own, queued behind CONNECTED.
    if (after_write)
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
}

// Returning true swallows the event and false passes it on. CONNECTED from below is swallowed too:
// the layers above get theirs from header_done.
bool inbound_process(M_io_layer_t *layer, proxy_handle *h, M_event_type_t *type)
{
    M_io_t *io = M_io_layer_get_io(layer);
    track_state(layer, h, *type);
    // Until the header is through, the user hears of nothing but failures.
    if (*type == M_EVENT_TYPE_ERROR || *type == M_EVENT_TYPE_DISCONNECTED)
        return false;
    if (*type != M_EVENT_TYPE_READ || h->state == M_IO_STATE_ERROR)
        return true;
    // Reads until the layer below has nothing more to give, so payload sent right behind the
    // header can land in the parser as well. proxy_read hands it out later.
    for (;;) {
        size_t         room = 4096;
        unsigned char *p    = M_parser_direct_write_start(h->parser, &room);
        if (p == nullptr)
            break;
        size_t       got = M_MIN(room, static_cast<size_t>(4096));
        M_io_error_t err = M_io_layer_read(io, layer->idx - 1, p, &got, nullptr);
        if (err != M_IO_ERROR_SUCCESS) {
            // Each started direct write has to be ended, also when nothing was read; 0 adds no
            // bytes to the parser.
            M_parser_direct_write_end(h->parser, 0);
            if (M_io_error_is_critical(err)) {
                // The failure itself travels up as its own event.
                h->state = err == M_IO_ERROR_DISCONNECT ? M_IO_STATE_DISCONNECTED : M_IO_STATE_ERROR;
                return true;
            }
            break;
        }
        M_parser_direct_write_end(h->parser, got);
    }
    parse_result r = parse(&h->ps, h->parser);
    if (r == PARSE_ERROR) {
        // The READ in hand is itself turned into an ERROR and passed up, so no further event is
        // queued. The reason stays in ps.errmsg for proxy_errormsg.
        h->state = M_IO_STATE_ERROR;
        timer_stop(h);
        M_io_set_error(io, M_IO_ERROR_ERROR);
        *type = M_EVENT_TYPE_ERROR;
        return false;
    }
    if (r == PARSE_DONE) {
        header_done(layer, h, false);
        // These payload bytes have already left the layer below, which need not report them again.
        // Without a READ raised here, the user could wait for data that is already held.
        if (M_parser_len(h->parser) > 0)
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    }
    return true;
}

// Text is written only if the two version bits equal the version 1 flag; other combinations give
// version 2. The result goes into out, which the caller has emptied.
void build_header(proxy_handle *h)
{
    const parse_state &s  = h->ps;
    bool               v1 = (h->flags & 3) == M_IO_PROXY_PROTOCOL_FLAG_V1;
    if (v1) {
        M_buf_add_str(h->out, "PROXY ");
        if (s.local) {
            M_buf_add_str(h->out, "UNKNOWN\r\n");
            return;
        }
        M_buf_add_str(h->out, s.family == 2 ? "TCP4 " : "TCP6 ");
        M_buf_add_str(h->out, s.src);
        M_buf_add_byte(h->out, ' ');
        M_buf_add_str(h->out, s.dst);
        M_buf_add_byte(h->out, ' ');
        M_buf_add_uint(h->out, s.sport);
        M_buf_add_byte(h->out, ' ');
        M_buf_add_uint(h->out, s.dport);
        M_buf_add_str(h->out, "\r\n");
        return;
    }
    M_buf_add_bytes(h->out, v2_sig, sizeof(v2_sig));
    if (s.local) {
        // Stands for version 2 with the local command, an unspecified family and a length of 0,
        // which makes a header of 16 bytes. v2_step reads it back as local with family 1.
        const unsigned char rest[4] = { 0x20, 0x00, 0x00, 0x00 };
        M_buf_add_bytes(h->out, rest, sizeof(rest));
        return;
    }
    unsigned char src[16], dst[16];
    size_t        slen = 0, dlen = 0;
    // The results need no check, since the endpoints were converted once already, and found to be
    // of equal length, when they were set.
    M_io_net_ipaddr_to_bin(src, sizeof(src), s.src, &slen);
    M_io_net_ipaddr_to_bin(dst, sizeof(dst), s.dst, &dlen);
    // Version 2 with the relayed command, then the family and the length v2_step expects. With the
    // signature the header comes to 12 + 4 + 12 = 28 bytes for IPv4 and 12 + 4 + 36 = 52 for IPv6.
    const unsigned char head[4] = { 0x21, static_cast<unsigned char>(slen == 4 ? 0x11 : 0x21), 0x00,
                                    static_cast<unsigned char>(slen == 4 ? 12 : 36) };
    M_buf_add_bytes(h->out, head, sizeof(head));
    M_buf_add_bytes(h->out, src, slen);
    M_buf_add_bytes(h->out, dst, dlen);
    M_buf_add_uintbin(h->out, s.sport, 2, M_BUF_BIG_ENDIAN);
    M_buf_add_uintbin(h->out, s.dport, 2, M_BUF_BIG_ENDIAN);
}

// Can be resumed: bytes the layer below has taken are dropped from out, the rest stays, and the
// next WRITE event continues from there. Once out is empty the header counts as delivered.
void send_header(M_io_layer_t *layer, proxy_handle *h, bool from_write)
{
    M_io_t *io = M_io_layer_get_io(layer);
    while (M_buf_len(h->out) > 0) {
        size_t       len = M_buf_len(h->out);
        M_io_error_t err = M_io_layer_write(io, layer->idx - 1, reinterpret_cast<const unsigned char *>(M_buf_peek(h->out)),
                                            &len, nullptr);
        if (err != M_IO_ERROR_SUCCESS) {
            // A failure travels up as its own event.
            if (M_io_error_is_critical(err))
                h->state = M_IO_STATE_ERROR;
            return;
        }
        M_buf_drop(h->out, len);
    }
    header_done(layer, h, from_write);
}

bool outbound_process(M_io_layer_t *layer, proxy_handle *h, M_event_type_t *type)
{
    track_state(layer, h, *type);
    if (*type == M_EVENT_TYPE_CONNECTED) {
        // The header is built once per connection. Endpoints set after this point do not change it
        // and take effect only after a reset.
        if (!h->sent) {
            h->sent = true;
            M_buf_truncate(h->out, 0);
            build_header(h);
            send_header(layer, h, false);
        }
        return true;
    }
    // Space has been reported below, so the rest of the header goes first. The event is kept from
    // the layers above, because payload written now would end up in the middle of the header.
    if (*type == M_EVENT_TYPE_WRITE && h->sent) {
        send_header(layer, h, true);
        return true;
    }
    return false;
}

// Gate for events on their way up, in three phases: the direction's handler works until the header
// is through, then events are held back until this layer's own CONNECTED has passed, and from then
// on everything goes up untouched.
bool proxy_process(M_io_layer_t *layer, M_event_type_t *type)
{
    proxy_handle *h = hnd(layer);
    // A listener carries no header itself; proxy_accept gives each accepted connection a layer of
    // its own.
    if (M_io_get_type(M_io_layer_get_io(layer)) == M_IO_TYPE_LISTENER)
        return false;
    if (h->complete) {
        if (!h->announce)
            return false;
        // The event queued by header_done has arrived. Events may flow from here on, and a READ
        // held back meanwhile is raised again behind it.
        if (*type == M_EVENT_TYPE_CONNECTED) {
            h->announce = false;
            if (h->held_read)
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
            h->held_read = false;
            return false;
        }
        // Passed on now, it would reach the user before CONNECTED. One flag is enough, since a
        // single READ tells the user to read whatever is there.
        if (*type == M_EVENT_TYPE_READ) {
            h->held_read = true;
            return true;
        }
        // WRITE is swallowed during this phase, while errors and disconnects still go up.
        return *type == M_EVENT_TYPE_WRITE;
    }
    return h->inbound ? inbound_process(layer, h, type) : outbound_process(layer, h, type);
}

// Registered for inbound layers only. Payload that arrived together with the header is handed out
// before anything newer, which keeps the byte order.
M_io_error_t proxy_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *meta)
{
    proxy_handle *h  = hnd(layer);
    M_io_t       *io = M_io_layer_get_io(layer);
    if (buf == nullptr || read_len == nullptr || *read_len == 0)
        return M_IO_ERROR_INVALID;
    // The user gets no data before the header has been accepted, even if bytes are already in the
    // parser.
    if (!h->complete)
        return h->state == M_IO_STATE_ERROR ? M_IO_ERROR_ERROR : M_IO_ERROR_WOULDBLOCK;
    size_t have = M_parser_len(h->parser);
    if (have == 0)
        return M_io_layer_read(io, layer->idx - 1, buf, read_len, meta);
    size_t want = *read_len;
    size_t n    = M_MIN(want, have);
    if (!M_parser_read_bytes(h->parser, n, buf)) {
        h->state = M_IO_STATE_ERROR;
        return M_IO_ERROR_ERROR;
    }
    // Fills the rest of the buffer from below. With 10 bytes held, 100 wanted and 50 available
    // below, the caller gets 60. If the layer below would block, it gets the 10 with success, as
    // they have already left the parser.
    if (n < want) {
        size_t       more = want - n;
        M_io_error_t err  = M_io_layer_read(io, layer->idx - 1, buf + n, &more, meta);
        if (err == M_IO_ERROR_SUCCESS)
            n += more;
        else if (M_io_error_is_critical(err))
            h->state = M_IO_STATE_ERROR; // the bytes already taken are still handed out
    }
    *read_len = n;
    return M_IO_ERROR_SUCCESS;
}

void proxy_unregister(M_io_layer_t *layer)
{
    timer_stop(hnd(layer));
}

// Readies the layer for another connection on the same object. Leftover payload and unsent header
// bytes are dropped, so nothing of the old connection reaches the new one.
bool proxy_reset(M_io_layer_t *layer)
{
    proxy_handle *h = hnd(layer);
    timer_stop(h);
    M_parser_consume(h->parser, M_parser_len(h->parser));
    M_buf_truncate(h->out, 0);
    h->complete  = false;
    h->sent      = false;
    h->announce  = false;
    h->held_read = false;
    h->state    = M_IO_STATE_INIT;
    if (h->inbound) {
        parse_reset(&h->ps, h->flags);
    } else {
        // The endpoints to announce are the user's settings: kept.
        h->ps.errmsg[0] = '\0';
    }
    return true;
}

// Stops the timer before the handle is freed, as its callback would otherwise reach freed memory
// through the layer.
void proxy_destroy(M_io_layer_t *layer)
{
    proxy_handle *h = hnd(layer);
    timer_stop(h);
    M_parser_destroy(h->parser);
    M_buf_cancel(h->out);
    M_free(h);
}

M_io_state_t proxy_state(M_io_layer_t *layer)
{
    return hnd(layer)->state;
}

// Has a text only for header errors found by the parser. For others, such as a timeout, it returns
// false and leaves the buffer alone.
bool proxy_errormsg(M_io_layer_t *layer, char *error, size_t err_len)
{
    proxy_handle *h = hnd(layer);
    if (h->ps.errmsg[0] == '\0')
        return false;
    M_snprintf(error, err_len, "%s", h->ps.errmsg);
    return true;
}

bool proxy_init(M_io_layer_t *)
{
    return true;
}

// Declared ahead because proxy_accept and add_layer refer to each other: one calls add_layer,
// which in turn registers proxy_accept.
M_io_error_t add_layer(M_io_t *io, size_t *layer_id, uint32_t flags, bool inbound);

// The new connection takes over the listener's version flags and is inbound, as its peer is the
// one to send the header.
M_io_error_t proxy_accept(M_io_t *new_conn, M_io_layer_t *orig_layer)
{
    return add_layer(new_conn, nullptr, hnd(orig_layer)->flags, true);
}

// Creates the handle and puts the layer on the object. If it is added, proxy_destroy frees the
// handle later; if not, the handle is freed here. *layer_id is written only on success and may be
// left out by passing null.
M_io_error_t add_layer(M_io_t *io, size_t *layer_id, uint32_t flags, bool inbound)
{
    auto *h       = static_cast<proxy_handle *>(M_malloc_zero(sizeof(proxy_handle)));
    h->flags      = flags;
    h->inbound    = inbound;
    h->parser     = M_parser_create(0);
    h->out        = M_buf_create();
    h->timeout_ms = inbound ? M_IO_PROXY_PROTOCOL_DEFAULT_TIMEOUT_MS : 0;
    parse_reset(&h->ps, flags);

    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, proxy_init);
    M_io_callbacks_reg_accept(cbs, proxy_accept);
    // An outbound layer has nothing to take out of the incoming stream, so it registers no read
    // callback.
    if (inbound)
        M_io_callbacks_reg_read(cbs, proxy_read);
    M_io_callbacks_reg_processevent(cbs, proxy_process);
    M_io_callbacks_reg_unregister(cbs, proxy_unregister);
    M_io_callbacks_reg_reset(cbs, proxy_reset);
    M_io_callbacks_reg_destroy(cbs, proxy_destroy);
    M_io_callbacks_reg_state(cbs, proxy_state);
    M_io_callbacks_reg_errormsg(cbs, proxy_errormsg);
    M_io_layer_t *layer = M_io_layer_add(io, proxy_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        M_parser_destroy(h->parser);
        M_buf_cancel(h->out);
        M_free(h);
        return M_IO_ERROR_ERROR;
    }
    if (layer_id != nullptr)
        *layer_id = M_io_layer_get_index(layer);
    return M_IO_ERROR_SUCCESS;
}

// The topmost layer of this kind, acquired, or NULL.
M_io_layer_t *acquire_top(M_io_t *io)
{
    // Counts down without the unsigned index wrapping: with 3 layers it tries 2, 1 and 0. The
    // caller has to release the layer it gets.
    for (size_t i = M_io_layer_count(io); i-- > 0;) {
        M_io_layer_t *layer = M_io_layer_acquire(io, i, proxy_name);
        if (layer != nullptr)
            return layer;
    }
    return nullptr;
}

// Runs fn on the handle of the topmost proxy layer while that layer is acquired, and releases it
// afterwards. Without such a layer the result is none, which callers cannot tell from fn returning
// the same value.
template <typename R, typename Fn>
R query(M_io_t *io, R none, Fn fn)
{
    M_io_layer_t *layer = acquire_top(io);
    if (layer == nullptr)
        return none;
    R r = fn(hnd(layer));
    M_io_layer_release(layer);
    return r;
}

} // namespace

M_io_error_t M_io_proxy_protocol_inbound_add(M_io_t *io, size_t *layer_id, uint32_t flags)
{
    if (io == nullptr)
        return M_IO_ERROR_INVALID;
    return add_layer(io, layer_id, flags, true);
}

M_io_error_t M_io_proxy_protocol_outbound_add(M_io_t *io, size_t *layer_id, uint32_t flags)
{
    if (io == nullptr)
        return M_IO_ERROR_INVALID;
    return add_layer(io, layer_id, flags, false);
}

// Sets what an outbound layer will announce; an inbound one refuses, as its endpoints come from
// the header. Everything is checked before the first field is written, so a false return leaves
// the earlier settings in place.
bool M_io_proxy_protocol_set_source_endpoints(M_io_t *io, const char *source_ipaddr, const char *dest_ipaddr,
                                              uint16_t source_port, uint16_t dest_port)
{
    return query(io, false, [&](proxy_handle *h) {
        if (h->inbound)
            return false;
        bool se = M_str_isempty(source_ipaddr), de = M_str_isempty(dest_ipaddr);
        // Two empty addresses clear the settings, whatever the ports, and the layer goes back to
        // announcing a local connection.
        if (se && de) {
            h->ps.local  = true;
            h->ps.family = 1;
            h->ps.sport  = 0;
            h->ps.dport  = 0;
            h->ps.src[0] = '\0';
            h->ps.dst[0] = '\0';
            return true;
        }
        // One address without the other, or a port of 0, is refused; v2_step and parse_port would
        // turn down a zero port on the receiving side too.
        if (se || de || source_port == 0 || dest_port == 0)
            return false;
        unsigned char b[16];
        size_t        slen = 0, dlen = 0;
        // The lengths are tested first so that the copies below cannot be cut short. Both
        // conversions may share b because only their lengths matter: 4 against 16 means mixed
        // families, which a header cannot carry.
        if (M_str_len(source_ipaddr) >= sizeof(h->ps.src) || M_str_len(dest_ipaddr) >= sizeof(h->ps.dst) ||
            !M_io_net_ipaddr_to_bin(b, sizeof(b), source_ipaddr, &slen) ||
            !M_io_net_ipaddr_to_bin(b, sizeof(b), dest_ipaddr, &dlen) || slen != dlen)
            return false;
        M_snprintf(h->ps.src, sizeof(h->ps.src), "%s", source_ipaddr);
        M_snprintf(h->ps.dst, sizeof(h->ps.dst), "%s", dest_ipaddr);
        h->ps.sport  = source_port;
        h->ps.dport  = dest_port;
        h->ps.family = slen == 4 ? 2 : 3;
        h->ps.local  = false;
        return true;
    });
}

// Takes effect when the next CONNECTED from below starts the timer; one already running keeps its
// time. 0 turns the limit off, and an outbound layer ignores the value.
bool M_io_proxy_protocol_set_connect_timeout_ms(M_io_t *io, uint64_t timeout_ms)
{
    return query(io, false, [&](proxy_handle *h) {
        h->timeout_ms = timeout_ms;
        return true;
    });
}

// False also while the header is still outstanding, since local starts out true.
bool M_io_proxy_protocol_relayed(M_io_t *io)
{
    return query(io, false, [](proxy_handle *h) { return !h->ps.local; });
}

// The pointer leads into the handle and not to a copy, so it must not be used after the layer is
// reset or destroyed, and setting new endpoints changes the text behind it.
const char *M_io_proxy_protocol_source_ipaddr(M_io_t *io)
{
    return query(io, static_cast<const char *>(nullptr), [](proxy_handle *h) -> const char * {
        return h->ps.src[0] == '\0' ? nullptr : h->ps.src;
    });
}

const char *M_io_proxy_protocol_dest_ipaddr(M_io_t *io)
{
    return query(io, static_cast<const char *>(nullptr), [](proxy_handle *h) -> const char * {
        return h->ps.dst[0] == '\0' ? nullptr : h->ps.dst;
    });
}

uint16_t M_io_proxy_protocol_source_port(M_io_t *io)
{
    return query(io, static_cast<uint16_t>(0), [](proxy_handle *h) { return h->ps.sport; });
}

uint16_t M_io_proxy_protocol_dest_port(M_io_t *io)
{
    return query(io, static_cast<uint16_t>(0), [](proxy_handle *h) { return h->ps.dport; });
}

// Hands the parser's family number out as an M_io_net_type_t, so the values 1, 2 and 3 used in ps
// must stay in step with that enum. Without a proxy layer the result is 0.
M_io_net_type_t M_io_proxy_protocol_proxied_type(M_io_t *io)
{
    return query(io, static_cast<M_io_net_type_t>(0),
                 [](proxy_handle *h) { return static_cast<M_io_net_type_t>(h->ps.family); });
}

const char *M_io_proxy_protocol_get_ipaddr(M_io_t *io)
{
    const char *relayed = query(io, static_cast<const char *>(nullptr), [](proxy_handle *h) -> const char * {
        // Tests local and not an empty src, because a version 2 header with the local command may
        // still have filled in addresses. Those are passed over in favour of the connection's own
        // address.
        return h->ps.local ? nullptr : h->ps.src;
    });
    return relayed != nullptr ? relayed : M_io_net_get_ipaddr(io);
}
