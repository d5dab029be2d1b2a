// Request envelopes on random input. The first byte chooses: the framed
// reader over a stream; the XML or JSON reader on a document read from the
// rest; or a response dictionary built from the rest (NUL-separated keys and
// values) written as a frame, read back, and written as XML and JSON.
// Checked: no crash or leak; a framed answer is exactly one frame, and
// every entry the writer keeps reads back unchanged; the XML and JSON
// answers read back as documents.
#include "src/comm/comm_net_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_utf8.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The state starts zeroed, so reqid is null until a reader or the caller sets it.
u_comm_state_t *state_new() { return static_cast<u_comm_state_t *>(M_malloc_zero(sizeof(u_comm_state_t))); }
// The state owns its reqid, which therefore has to be M_malloc memory and must not be shared
// between two states.
void            state_free(u_comm_state_t *st)
{
    M_free(st->reqid);
    M_free(st);
}

// STX, ETX and FS, the ASCII control bytes that structure a framed message.
bool frame_byte(char c) { return c == 0x02 || c == 0x03 || c == 0x1c; }

// Tells whether a key has to come back unchanged from the framed reader. Entries whose key fails
// this are still written, but the comparison skips them.
bool key_ok(const std::string &k)
{
    // The empty test comes first because front() and back() are undefined on an empty string.
    if (k.empty() || k.front() == ' ' || k.front() == '\t' || k.back() == ' ' || k.back() == '\t')
        return false;
    for (char c : k) {
        if (c == '=' || c == '\r' || c == '\n' || frame_byte(c))
            return false;
    }
    return true;
}

// The value expected back after a framed round trip: the bytes "a", 0x1c, "b" are expected as
// "ab".
std::string strip(const std::string &v)
{
    std::string o;
    for (char c : v) {
        if (!frame_byte(c))
            o += c;
    }
    return o;
}

// Returns a pointer into msg's own buffer just past the blank line, or null without one. It is
// good only until msg is next changed.
const char *body_of(const std::string &msg)
{
    size_t p = msg.find("\r\n\r\n");
    return p == std::string::npos ? nullptr : msg.c_str() + p + 4;
}

void writers(const unsigned char *data, size_t size)
{
    M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_KEYS_ORDERED);
    std::string    parts[2];
    int            which = 0;
    // The extra pass at i == size closes the last part, so no trailing NUL is needed. "a", NUL,
    // "b" inserts a=b on that pass; a key with no NUL after it is never inserted.
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0) {
            if (which == 1) {
                M_hash_dict_insert(d, parts[0].c_str(), parts[1].c_str());
                parts[0].clear();
                parts[1].clear();
            }
            which ^= 1;
            continue;
        }
        parts[which] += static_cast<char>(data[i]);
    }
    // One state serves all three writers, so it is freed only after the JSON answer.
    u_comm_state_t *st = state_new();
    st->reqid          = static_cast<unsigned char *>(M_malloc(3));
    // The id holds a raw STX and has no terminating NUL, so its length must be set separately.
    memcpy(st->reqid, "a\x02z", 3);
    st->reqid_len = 3;

    M_buf_t *b = M_buf_create();
    comm_write_io_std(b, st, d, nullptr);
    std::string out(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    size_t frames = 0;
    for (char c : out)
        frames += frame_byte(c) ? 1 : 0;
    // Exactly one frame byte may stand between the opening STX and the closing ETX. An STX leaking
    // from the id, or a frame byte from a value, would raise the count to 4. An empty answer fails
    // on the count before front() is reached.
    if (frames != 3 || out.front() != 0x02 || out.back() != 0x03)
        abort();
    // The parser borrows the bytes of out, so it is destroyed before out is assigned again.
    M_parser_t     *p   = M_parser_create_const(reinterpret_cast<const unsigned char *>(out.data()), out.size(), 0);
    M_hash_dict_t  *got = M_hash_dict_create(16, 75, 0);
    u_comm_state_t *rst = state_new();
    if (comm_parse_std(p, got, rst, nullptr, 0) != COMM_PARSE_OK)
        abort();
    M_hash_dict_enum_t *en = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(d, &en);
    while (M_hash_dict_enumerate_next(d, en, &k, &v)) {
        const char *back = M_hash_dict_get_direct(got, k);
        if (key_ok(k)) {
            if (back == nullptr || strip(v) != back) {
                fprintf(stderr, "entry '%s' did not read back\n", k);
                abort();
            }
        }
    }
    M_hash_dict_enumerate_free(en);
    M_hash_dict_destroy(got);
    state_free(rst);
    M_parser_destroy(p);

    b = M_buf_create();
    comm_write_io_xml(b, st, d, nullptr);
    out.assign(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    const char *body = body_of(out);
    if (body == nullptr)
        abort();
    M_xml_node_t *x = M_xml_read(body, strlen(body), 0, nullptr, nullptr, nullptr, nullptr);
    // Input bytes reach the body, so an unreadable document counts as a failure only when the body
    // is valid UTF-8.
    if (x == nullptr && M_utf8_is_valid(body, nullptr))
        abort();
    M_xml_node_destroy(x);

    b = M_buf_create();
    comm_write_io_json(b, st, d, nullptr);
    out.assign(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    body = body_of(out);
    // There is no UTF-8 exception here: a missing body leaves j null and aborts just like
    // unreadable JSON.
    M_json_node_t *j = body != nullptr ? M_json_read(body, strlen(body), 0, nullptr, nullptr, nullptr, nullptr) : nullptr;
    if (j == nullptr)
        abort();
    M_json_node_destroy(j);
    state_free(st);
    M_hash_dict_destroy(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The mode byte is needed, so empty input is turned away; the upper limit bounds the work per
    // run.
    if (size < 1 || size > 16384)
        return 0;
    unsigned             mode = data[0] % 4;
    const unsigned char *rest = data + 1;
    size_t               len  = size - 1;
    if (mode == 0) {
        M_parser_t *p = M_parser_create_const(rest, len, 0);
        // Accepted and refused requests both continue the loop with a fresh state and dictionary.
        // Only COMM_PARSE_MORE ends it, so the reader must consume something on every other result
        // or this never finishes.
        for (;;) {
            u_comm_state_t *st  = state_new();
            M_hash_dict_t  *req = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
            char            err[64];
            int             r = comm_parse_std(p, req, st, err, sizeof(err));
            M_hash_dict_destroy(req);
            state_free(st);
            if (r == COMM_PARSE_MORE)
                break;
        }
        M_parser_destroy(p);
    } else if (mode == 1) {
        M_xml_node_t *doc =
            M_xml_read(reinterpret_cast<const char *>(rest), len, 0, nullptr, nullptr, nullptr, nullptr);
        // Input that is no XML document ends here; comm_parse_xml only sees a parsed tree.
        if (doc != nullptr) {
            u_comm_state_t *st  = state_new();
            M_hash_dict_t  *req = M_hash_dict_create(16, 75, 0);
            comm_parse_xml(doc, req, st, nullptr, 0);
            M_hash_dict_destroy(req);
            state_free(st);
            M_xml_node_destroy(doc);
        }
    } else if (mode == 2) {
        M_json_node_t *doc =
            M_json_read(reinterpret_cast<const char *>(rest), len, 0, nullptr, nullptr, nullptr, nullptr);
        if (doc != nullptr) {
            u_comm_state_t *st  = state_new();
            M_hash_dict_t  *req = M_hash_dict_create(16, 75, 0);
            // The result is ignored, since a refusal is as acceptable as a request; the call only
            // has to return and leave everything freeable.
            comm_parse_json(doc, req, st, nullptr, 0);
            M_hash_dict_destroy(req);
            state_free(st);
            M_json_node_destroy(doc);
        }
    } else {
        writers(rest, len);
    }
    return 0;
}
