// Internal layout of the HTTP message and helpers shared by the HTTP sources.
#ifndef QUARNIX_FORMATS_HTTP_M_HTTP_INT_HPP
#define QUARNIX_FORMATS_HTTP_M_HTTP_INT_HPP

#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>

#include <cstddef>

// A header holds either its one plain value as given (the common case: no
// list, no parameters, no outer spaces, so the value table would hold just
// that text) or the value table. Set-Cookie headers always have the table.
struct M_http_hdr {
    char           *name;
    M_hash_strvp_t *values; // value text -> M_http_header_value_t; NULL while plain
    char           *plain;
};

struct M_http_header_value_t {
    char          *value;
    M_hash_dict_t *params;
};

struct M_http_chunk_t {
    M_buf_t       *data;
    M_hash_dict_t *extensions;
    size_t         data_len;
    size_t         data_seen;
};

struct M_http {
    M_http_message_type_t type;
    M_http_version_t      version;
    uint32_t              status_code;
    char                 *reason_phrase;
    M_http_method_t       method;
    char                 *uri;
    char                 *host;
    uint16_t              port;
    char                 *path;
    char                 *query_string;
    M_hash_dict_t        *query_args;
    bool                  is_chunked;
    M_hash_strvp_t       *headers;
    char                 *content_type;
    char                 *charset;
    M_textcodec_codec_t   codec;
    bool                  is_form_data;
    M_list_str_t         *set_cookies;
    M_hash_strvp_t       *trailers;
    M_buf_t              *body;
    bool                  body_len_known;
    size_t                body_len;
    size_t                body_len_seen;
    M_list_t             *chunks;
};

namespace quarnix::http {

// Headers whose text is one value: never split at ",".
bool header_is_single_value(const char *name);

// A header table (case-insensitive, ordered) and value tables.
M_hash_strvp_t *headers_create();

// True for CR, LF or NUL within len bytes (NUL-terminated when len is -1).
bool has_ctl_break(const char *s);

// Splits "host", "host:port", "[v6]" or "[v6]:port" (port text must be
// decimal). host_out gets a new string; port 0 when there is none. Returns
// false for an empty host, a bad bracket or a port that is not a number of
// at most 65535. With lax_port a port that does not parse becomes 0.
bool split_authority(const char *s, size_t len, char **host_out, uint16_t *port_out, bool lax_port);

// Appends a value and its "; name[=value]" parameters to buf.
void render_header_value(M_buf_t *buf, const M_http_header_value_t *hv);

// What M_http_set_uri accepts, checked without building anything.
bool uri_valid(const char *uri, M_http_method_t method);

// Bytes the reader has taken of a message before its body, as they came:
// blank lines before it, the start line and the header block.
size_t reader_head_len(const M_http_reader_t *r);

// The simple reader fed as the bytes arrive: one message is built piece by
// piece (its body appended as it comes, a chunked body decoded as it
// comes), so that nothing has to be read twice and the bytes read need not
// be kept. Gives the same message and the same results as
// M_http_simple_read on the whole bytes.
struct simple_stream;
simple_stream *simple_stream_create(uint32_t flags);
void           simple_stream_destroy(simple_stream *s);
// Reads what it can of data; *len_read gets the bytes used. Bytes not used
// (an incomplete line) must be offered again, followed by more. 2 while the
// message is incomplete; 0 or 1 once it is complete (body and charset
// decoded as the simple reader does); anything else: the error that stopped
// the read (the bytes used up to it in *len_read). A finished stream uses
// nothing and gives its result again.
M_http_error_t simple_stream_read(simple_stream *s, const unsigned char *data, size_t len, size_t *len_read);
// The message of a stream whose read gave 0 or 1, handed to the caller;
// NULL otherwise.
M_http_simple_read_t *simple_stream_take(simple_stream *s);
// The message being read once all its header lines have come (its body
// may still be on its way), else NULL. Owned by the stream.
const M_http_t *simple_stream_head(const simple_stream *s);
// What the message holds so far: its start line and headers by the bytes
// that came and its body by its bytes (a chunked body without its framing)
// in *bytes; what it takes (the head's bytes and the body's block) in
// *taken.
void simple_stream_holds(const simple_stream *s, size_t *bytes, size_t *taken);

} // namespace quarnix::http

#endif
