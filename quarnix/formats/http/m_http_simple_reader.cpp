// Simple HTTP reader: one whole message from memory into a message object,
// with form decoding and conversion of text bodies to UTF-8.
#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_conv.h>

#include <algorithm>
#include <cstring>

#include "quarnix/formats/http/m_http_int.hpp"

// Drives an incremental HTTP reader whose callbacks fill one message object, then hands that
// object to the caller. A stream is created, fed until its result is no longer MOREDATA, emptied
// with simple_stream_take and destroyed; M_http_simple_read runs that whole cycle in one call. The
// callbacks reach the shared message through the stream passed as thunk, in the order start line,
// headers, end of headers, body. Once the reader reports success, decode_body turns the body into
// form fields or UTF-8 unless the caller's flags forbid it. The accessors at the end read the
// finished message and accept null.
struct M_http_simple_msg {
    M_http_t      *http;
    uint32_t       flags;
    // Stays null unless decode_body parsed a non-empty form body.
    M_hash_dict_t *body_form_data;
};

struct quarnix::http::simple_stream {
    // Owned by the stream until simple_stream_take moves it out; null after that, and also after a
    // refused message.
    M_http_simple_read_t *msg;
    // Null once the result is final, because simple_stream_read destroys the reader at that point.
    M_http_reader_t      *reader;
    M_http_error_t        result; // MOREDATA until the message is complete or refused
    size_t                head;   // bytes of the start line and header block, as they came
    bool                  headers_done; // the header lines have all come (the body may follow)
};

namespace {

using simple = M_http_simple_read_t;
using stream = quarnix::http::simple_stream;

simple *msg_of(void *thunk)
{
    return static_cast<stream *>(thunk)->msg;
}

M_http_error_t cb_start(M_http_message_type_t type, M_http_version_t version, M_http_method_t method,
                        const char *uri, uint32_t code, const char *reason, void *thunk)
{
    auto *s = msg_of(thunk);
    M_http_set_message_type(s->http, type);
    M_http_set_version(s->http, version);
    // A request carries a method and URI, a response a status code and reason phrase, so only the
    // matching pair is stored. A URI that M_http_set_uri rejects ends the read with an error.
    if (type == M_HTTP_MESSAGE_TYPE_REQUEST) {
        M_http_set_method(s->http, method);
        if (!M_http_set_uri(s->http, uri))
            return M_HTTP_ERROR_URI;
    } else {
        M_http_set_status_code(s->http, code);
        M_http_set_reason_phrase(s->http, reason);
    }
    return M_HTTP_ERROR_SUCCESS;
}

M_http_error_t cb_header(const char *key, const char *val, void *thunk)
{
    auto *s = msg_of(thunk);
    // Headers with an empty value are dropped, so later lookups such as the one for "host" behave
    // as if the line had never come.
    if (M_str_isempty(val))
        return M_HTTP_ERROR_SUCCESS;
    M_http_add_header(s->http, key, val);
    // A cookie line goes into the separate cookie list as well as the headers, which is what
    // M_http_simple_read_get_set_cookie draws on.
    if (M_str_caseeq(key, "Set-Cookie"))
        M_http_set_cookie_insert(s->http, val);
    return M_HTTP_ERROR_SUCCESS;
}

// True for responses that carry no body whatever their headers say: answers to HEAD, which only
// the caller can know and signals by flag, and statuses 100 to 199, 204 and 304. Requests always
// give false.
bool no_body_response(const simple *s)
{
    const M_http_t *http = s->http;
    if (http->type != M_HTTP_MESSAGE_TYPE_RESPONSE)
        return false;
    if (s->flags & M_HTTP_SIMPLE_READ_HEAD_RESPONSE)
        return true;
    return (http->status_code >= 100 && http->status_code < 200) || http->status_code == 204 ||
           http->status_code == 304;
}

M_http_error_t cb_header_done(M_http_data_format_t format, void *thunk)
{
    // Set before any check, so simple_stream_head can show the headers while the body is still
    // arriving. If a check below refuses the message, simple_stream_read destroys it and the head
    // is unavailable again.
    static_cast<stream *>(thunk)->headers_done = true;
    auto     *s    = msg_of(thunk);
    M_http_t *http = s->http;
    if (format != M_HTTP_DATA_FORMAT_NONE && format != M_HTTP_DATA_FORMAT_BODY &&
        format != M_HTTP_DATA_FORMAT_CHUNKED)
        return M_HTTP_ERROR_UNSUPPORTED_DATA;

    // The Host header only fills gaps: a host or port that is already set is kept, and each of the
    // two is decided separately.
    if (http->host == nullptr || http->port == 0) {
        char *host = M_http_header(http, "host");
        if (host != nullptr) {
            const char *p   = host;
            const char *sep = std::strstr(p, "://");
            if (sep != nullptr)
                p = sep + 3;
            size_t len = std::strcspn(p, "/?");
            char    *h    = nullptr;
            uint16_t port = 0;
            if (quarnix::http::split_authority(p, len, &h, &port, true)) {
                // The host string h is owned here after a successful split, so it is either handed
                // to the message or freed.
                if (http->host == nullptr)
                    http->host = h;
                else
                    M_free(h);
                if (http->port == 0)
                    http->port = port;
            }
            M_free(host);
        }
    }

    // A chunked body brings its own sizes, so content-length is not consulted and the check for a
    // required length is not reached.
    if (format == M_HTTP_DATA_FORMAT_CHUNKED) {
        http->is_chunked = true;
        return M_HTTP_ERROR_SUCCESS;
    }
    char *clen = M_http_header(http, "content-length");
    if (clen == nullptr) {
        // A missing length is an error only if the caller demanded one and the message may have a
        // body; a 204 response passes without it.
        if ((s->flags & M_HTTP_SIMPLE_READ_LEN_REQUIRED) && !no_body_response(s))
            return M_HTTP_ERROR_LENGTH_REQUIRED;
        return M_HTTP_ERROR_SUCCESS;
    }
    size_t digits = std::strspn(clen, "0123456789");
    if (digits == 0) {
        M_free(clen);
        return M_HTTP_ERROR_CONTENT_LENGTH_MALFORMED;
    }
    // A 304 or HEAD response may state the length of a body that is not sent. Recording it would
    // make the message promise bytes that never come, so body_len_known stays unset there.
    if (!no_body_response(s)) {
        http->body_len_known = true;
        http->body_len       = M_str_to_uint64(clen);
    }
    M_free(clen);
    return M_HTTP_ERROR_SUCCESS;
}

// The body grows by a quarter of what it holds (never past a length given
// in advance), not by doubling: what it takes stays near what came.
void body_append(M_http_t *http, const unsigned char *data, size_t len)
{
    size_t have = M_buf_len(http->body);
    // Room is reserved only for an empty body or when the free space is smaller than the new
    // piece; otherwise the append fits as it is.
    if (len > 0 && (have == 0 || M_buf_alloc_size(http->body) - have < len)) {
        // With 1000 bytes held in a full buffer and 100 arriving, step is max(100, 250) = 250. If
        // the stated length is 1100, only 100 bytes are still due and step drops to 100. The cap
        // applies only when the remainder covers the new piece, so step never falls below len.
        size_t step = std::max(len, have / 4);
        if (http->body_len_known && http->body_len > have && http->body_len - have >= len)
            step = static_cast<size_t>(std::min<uint64_t>(step, http->body_len - have));
        M_buf_reserve(http->body, step);
    }
    M_http_body_append(http, data, len);
}

M_http_error_t cb_body(const unsigned char *data, size_t len, void *thunk)
{
    body_append(msg_of(thunk)->http, data, len);
    return M_HTTP_ERROR_SUCCESS;
}

// Chunks are joined in order of arrival into one body; their boundaries are not kept.
M_http_error_t cb_chunk_data(const unsigned char *data, size_t len, size_t idx, void *thunk)
{
    (void)idx;
    body_append(msg_of(thunk)->http, data, len);
    return M_HTTP_ERROR_SUCCESS;
}

M_http_error_t cb_chunk_extensions(const char *key, const char *val, size_t idx, void *thunk)
{
    (void)key;
    (void)val;
    (void)idx;
    auto *s = msg_of(thunk);
    if (s->flags & (M_HTTP_SIMPLE_READ_NODECODE_BODY | M_HTTP_SIMPLE_READ_LEN_REQUIRED))
        return M_HTTP_ERROR_CHUNK_EXTENSION_NOTALLOWED;
    return M_HTTP_ERROR_SUCCESS;
}

// Trailer fields are never stored in the message. They are either ignored or, with the fail flag,
// end the read with an error.
M_http_error_t cb_trailer(const char *key, const char *val, void *thunk)
{
    (void)key;
    (void)val;
    auto *s = msg_of(thunk);
    if (s->flags & M_HTTP_SIMPLE_READ_FAIL_TRAILERS)
        return M_HTTP_ERROR_TRAILER_NOTALLOWED;
    return M_HTTP_ERROR_SUCCESS;
}

// Form fields or UTF-8 conversion of the body.
M_http_error_t decode_body(simple *s)
{
    M_http_t *http = s->http;
    // With neither a content type nor a known codec there is nothing to say how the bytes should
    // be read, so they stay as received.
    if (http->content_type == nullptr && http->codec == M_TEXTCODEC_UNKNOWN)
        return M_HTTP_ERROR_SUCCESS;
    size_t               len  = 0;
    const unsigned char *body = M_http_body(http, &len);
    // Form data fills body_form_data and leaves the raw body untouched. The codec is passed to the
    // form parser, so the conversion below is not applied to forms.
    if (http->is_form_data) {
        if (len == 0)
            return M_HTTP_ERROR_SUCCESS;
        // The body is a pointer with a length, while the parser takes a string, hence the
        // temporary copy.
        char *text        = M_strdup_max(reinterpret_cast<const char *>(body), len);
        s->body_form_data = M_http_parse_form_data_string(text, http->codec);
        M_free(text);
        return M_HTTP_ERROR_SUCCESS;
    }
    // This relies on the order of the codec enumeration: values up to and including
    // M_TEXTCODEC_UTF8 need no conversion.
    if (http->codec <= M_TEXTCODEC_UTF8 || len == 0)
        return M_HTTP_ERROR_SUCCESS;
    /* A NUL byte would cut the text short: such a body is not text. */
    if (std::memchr(body, '\0', len) != nullptr)
        return M_HTTP_ERROR_TEXTCODEC_FAILURE;
    char *text = M_strdup_max(reinterpret_cast<const char *>(body), len);
    char *utf8 = nullptr;
    // The replace handler substitutes characters that cannot be decoded instead of failing on
    // them, so an error here means that the conversion as a whole failed.
    M_textcodec_error_t err = M_textcodec_decode(&utf8, text, M_TEXTCODEC_EHANDLER_REPLACE, http->codec);
    M_free(text);
    if (M_textcodec_error_is_error(err) || utf8 == nullptr) {
        M_free(utf8);
        return M_HTTP_ERROR_TEXTCODEC_FAILURE;
    }
    size_t ulen = std::strlen(utf8);
    // The body, both length fields, the charset and the content-length header must change
    // together, or the message would describe the old encoding. In ISO-8859-1 "café" is 4 bytes;
    // in UTF-8 it is 5, and the header then reads "5".
    M_buf_truncate(http->body, 0);
    M_buf_add_bytes(http->body, utf8, ulen);
    http->body_len_seen = ulen;
    http->body_len      = ulen;
    M_free(utf8);
    M_http_update_charset(http, M_TEXTCODEC_UTF8);
    char num[32];
    M_snprintf(num, sizeof(num), "%zu", ulen);
    M_http_set_header(http, "content-length", num);
    return M_HTTP_ERROR_SUCCESS;
}

} // namespace

/* ---- fed as the bytes arrive --------------------------------------------------- */

namespace quarnix::http {

// The new stream is itself the callbacks' thunk, so it must stay at the same address and outlive
// the reader. The caller releases it with simple_stream_destroy.
simple_stream *simple_stream_create(uint32_t flags)
{
    auto *st       = static_cast<stream *>(M_malloc_zero(sizeof(stream)));
    st->msg        = static_cast<M_http_simple_read_t *>(M_malloc_zero(sizeof(M_http_simple_read_t)));
    st->msg->http  = M_http_create();
    st->msg->flags = flags;
    // Marks the stream as open; simple_stream_read takes no data under any other result.
    st->result     = M_HTTP_ERROR_MOREDATA;

    M_http_reader_callbacks_t cbs{};
    cbs.start            = cb_start;
    cbs.header           = cb_header;
    cbs.header_done      = cb_header_done;
    cbs.body             = cb_body;
    cbs.chunk_extensions = cb_chunk_extensions;
    cbs.chunk_data       = cb_chunk_data;
    cbs.trailer          = cb_trailer;
    // The reader has to know about HEAD as well, since it decides where the message ends, while
    // no_body_response checks the same flag for the length rules.
    uint32_t rflags      = (flags & M_HTTP_SIMPLE_READ_HEAD_RESPONSE) ? M_HTTP_READER_HEAD_RESPONSE : 0;
    st->reader           = M_http_reader_create(&cbs, rflags, st);
    return st;
}

// Accepts null and a stream in any state. A message already taken is not touched, because
// simple_stream_take cleared the pointer.
void simple_stream_destroy(simple_stream *s)
{
    if (s == nullptr)
        return;
    M_http_reader_destroy(s->reader);
    M_http_simple_read_destroy(s->msg);
    M_free(s);
}

// Feeds one piece and reports through len_read how much of it was used. Bytes beyond the end of
// the message remain the caller's to handle.
M_http_error_t simple_stream_read(simple_stream *s, const unsigned char *data, size_t len, size_t *len_read)
{
    if (len_read != nullptr)
        *len_read = 0;
    if (s == nullptr)
        return M_HTTP_ERROR_INVALIDUSE;
    // A final result is sticky: further calls return it again, use no bytes and never reach the
    // destroyed reader.
    if (s->result != M_HTTP_ERROR_MOREDATA)
        return s->result;
    if (data == nullptr || len == 0)
        return M_HTTP_ERROR_MOREDATA;
    size_t         used = 0;
    M_http_error_t res  = M_http_reader_read(s->reader, data, len, &used);
    // Must be read before the reader is destroyed below; simple_stream_holds needs the figure
    // afterwards.
    s->head             = quarnix::http::reader_head_len(s->reader);
    if (len_read != nullptr)
        *len_read = used;
    if (res == M_HTTP_ERROR_MOREDATA)
        return res;
    // Decoding waits for the complete body, since a multi-byte character or form field may be
    // split between pieces. A decoding error replaces the success result; otherwise the reader's
    // own result is kept.
    if ((res == M_HTTP_ERROR_SUCCESS || res == M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE) &&
        !(s->msg->flags & M_HTTP_SIMPLE_READ_NODECODE_BODY)) {
        M_http_error_t err = decode_body(s->msg);
        if (err != M_HTTP_ERROR_SUCCESS)
            res = err;
    }
    // The reader's work is done: its memory goes now, not with the message.
    M_http_reader_destroy(s->reader);
    s->reader = nullptr;
    s->result = res;
    // A refused message is freed at once, so a failed stream holds only its result and header size
    // until it is destroyed.
    if (res != M_HTTP_ERROR_SUCCESS && res != M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE) {
        M_http_simple_read_destroy(s->msg);
        s->msg = nullptr;
    }
    return res;
}

// Moves ownership to the caller, who frees the message with M_http_simple_read_destroy. Gives null
// before completion, after an error and on a second call.
M_http_simple_read_t *simple_stream_take(simple_stream *s)
{
    if (s == nullptr || (s->result != M_HTTP_ERROR_SUCCESS && s->result != M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE))
        return nullptr;
    M_http_simple_read_t *m = s->msg;
    s->msg                  = nullptr;
    return m;
}

// The pointer is borrowed and lasts only while the stream holds the message; taking the message or
// a failed read makes later calls return null.
const M_http_t *simple_stream_head(const simple_stream *s)
{
    if (s == nullptr || s->msg == nullptr || !s->headers_done)
        return nullptr;
    return s->msg->http;
}

// Reports bytes received against memory taken. A 200-byte head with a 1000-byte body in a
// 1250-byte buffer gives 1200 and 1450. After the message is taken or refused, only the head is
// counted.
void simple_stream_holds(const simple_stream *s, size_t *bytes, size_t *taken)
{
    *bytes = 0;
    *taken = 0;
    if (s == nullptr)
        return;
    *bytes = s->head;
    *taken = s->head;
    if (s->msg != nullptr && M_buf_len(s->msg->http->body) > 0) {
        *bytes += M_buf_len(s->msg->http->body);
        *taken += M_buf_alloc_size(s->msg->http->body);
    }
}

} // namespace quarnix::http

extern "C" {

void M_http_simple_read_destroy(M_http_simple_read_t *simple)
{
    if (simple == nullptr)
        return;
    M_http_destroy(simple->http);
    M_hash_dict_destroy(simple->body_form_data);
    M_free(simple);
}

M_http_error_t M_http_simple_read(M_http_simple_read_t **simple, const unsigned char *data, size_t len,
                                  uint32_t flags, size_t *len_read)
{
    // Outputs are cleared first, so every early or failing return leaves the caller with null and
    // zero.
    if (simple != nullptr)
        *simple = nullptr;
    if (len_read != nullptr)
        *len_read = 0;
    if (data == nullptr || len == 0)
        return M_HTTP_ERROR_MOREDATA;

    // The stream lives for this call only. On MOREDATA the partial message is discarded, so the
    // next attempt must supply the message again from its first byte.
    stream        *st   = quarnix::http::simple_stream_create(flags);
    size_t         used = 0;
    M_http_error_t res  = quarnix::http::simple_stream_read(st, data, len, &used);
    if (len_read != nullptr)
        *len_read = used;
    M_http_simple_read_t *s = quarnix::http::simple_stream_take(st);
    quarnix::http::simple_stream_destroy(st);
    // A caller may pass null to learn just the result and length; the finished message then has no
    // owner and is freed here.
    if (simple != nullptr)
        *simple = s;
    else
        M_http_simple_read_destroy(s);
    return res;
}

M_http_error_t M_http_simple_read_parser(M_http_simple_read_t **simple, M_parser_t *parser, uint32_t flags)
{
    if (simple != nullptr)
        *simple = nullptr;
    if (parser == nullptr)
        return M_HTTP_ERROR_INVALIDUSE;
    size_t         used = 0;
    M_http_error_t res  = M_http_simple_read(simple, M_parser_peek(parser), M_parser_len(parser), flags, &used);
    // An incomplete message stays in the parser so that it can be read again from its start once
    // more bytes arrive. Any other result, errors included, consumes what the reader used.
    if (res != M_HTTP_ERROR_MOREDATA)
        M_parser_consume(parser, used);
    return res;
}

M_http_message_type_t M_http_simple_read_message_type(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_message_type(simple->http) : M_HTTP_MESSAGE_TYPE_UNKNOWN;
}

M_http_version_t M_http_simple_read_version(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_version(simple->http) : M_HTTP_VERSION_UNKNOWN;
}

uint32_t M_http_simple_read_status_code(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_status_code(simple->http) : 0;
}

const char *M_http_simple_read_reason_phrase(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_reason_phrase(simple->http) : nullptr;
}

M_http_method_t M_http_simple_read_method(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_method(simple->http) : M_HTTP_METHOD_UNKNOWN;
}

const char *M_http_simple_read_uri(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_uri(simple->http) : nullptr;
}

const char *M_http_simple_read_path(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_path(simple->http) : nullptr;
}

const char *M_http_simple_read_query_string(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_query_string(simple->http) : nullptr;
}

const M_hash_dict_t *M_http_simple_read_query_args(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_query_args(simple->http) : nullptr;
}

const char *M_http_simple_read_host(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_host(simple->http) : nullptr;
}

// The port is zeroed for a null message, so the output is defined even when the function returns
// false.
bool M_http_simple_read_port(const M_http_simple_read_t *simple, uint16_t *port)
{
    if (simple == nullptr) {
        if (port != nullptr)
            *port = 0;
        return false;
    }
    return M_http_port(simple->http, port);
}

M_hash_dict_t *M_http_simple_read_headers_dict(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_headers_dict(simple->http) : nullptr;
}

M_list_str_t *M_http_simple_read_headers(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_headers(simple->http) : nullptr;
}

// The string belongs to the caller and is released with M_free, as cb_header_done does with what
// M_http_header returns.
char *M_http_simple_read_header(const M_http_simple_read_t *simple, const char *key)
{
    return simple != nullptr ? M_http_header(simple->http, key) : nullptr;
}

const M_list_str_t *M_http_simple_read_get_set_cookie(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_get_set_cookie(simple->http) : nullptr;
}

bool M_http_simple_read_is_body_form_data(const M_http_simple_read_t *simple)
{
    return simple != nullptr && M_http_is_form_data(simple->http);
}

// After a UTF-8 conversion, this gives the converted bytes and their new length, not those
// received.
const unsigned char *M_http_simple_read_body(const M_http_simple_read_t *simple, size_t *len)
{
    if (simple == nullptr) {
        if (len != nullptr)
            *len = 0;
        return nullptr;
    }
    return M_http_body(simple->http, len);
}

// The dictionary remains owned by the message. It is null for an empty form body and when the
// caller asked for no decoding.
const M_hash_dict_t *M_http_simple_read_body_form_data(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? simple->body_form_data : nullptr;
}

const char *M_http_simple_read_content_type(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_content_type(simple->http) : nullptr;
}

M_textcodec_codec_t M_http_simple_read_codec(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_codec(simple->http) : M_TEXTCODEC_UNKNOWN;
}

const char *M_http_simple_read_charset(const M_http_simple_read_t *simple)
{
    return simple != nullptr ? M_http_charset(simple->http) : nullptr;
}

} // extern "C"
