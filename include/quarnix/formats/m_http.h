/* HTTP/1.x messages: the message object with its start line, URI, headers,
 * trailers, body and chunks; the incremental callback reader; and the simple
 * reader and writer of whole messages held in memory.
 *
 * Header values are split at "," into values (except for WWW-Authenticate,
 * Proxy-Authorization, Content-Type, Date and Set-Cookie, whose text is one
 * value) and each value at ";" into the value and its parameters. Names are
 * compared ignoring ASCII case and keep their insertion order.
 *
 * Every text handed out by a function documented as "new" belongs to the
 * caller and is freed with M_free. Not thread-safe. */
#ifndef QUARNIX_FORMATS_M_HTTP_H
#define QUARNIX_FORMATS_M_HTTP_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_parser.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>
#include <quarnix/text/m_textcodec.h>

M_BEGIN_IMPORTS

/* ---- vocabulary ------------------------------------------------------- */

typedef enum {
    M_HTTP_ERROR_SUCCESS                    = 0,
    M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE      = 1,  /* complete so far; the end is decided by the caller */
    M_HTTP_ERROR_MOREDATA                   = 2,
    M_HTTP_ERROR_STOP                       = 3,
    M_HTTP_ERROR_INVALIDUSE                 = 4,
    M_HTTP_ERROR_LENGTH_REQUIRED            = 5,
    M_HTTP_ERROR_CHUNK_EXTENSION_NOTALLOWED = 6,
    M_HTTP_ERROR_TRAILER_NOTALLOWED         = 7,
    M_HTTP_ERROR_URI                        = 8,
    M_HTTP_ERROR_STARTLINE_LENGTH           = 9,
    M_HTTP_ERROR_STARTLINE_MALFORMED        = 10,
    M_HTTP_ERROR_UNKNOWN_VERSION            = 11,
    M_HTTP_ERROR_REQUEST_METHOD             = 12,
    M_HTTP_ERROR_HEADER_LENGTH              = 13,
    M_HTTP_ERROR_HEADER_FOLD                = 14,
    M_HTTP_ERROR_HEADER_INVALID             = 15,
    M_HTTP_ERROR_HEADER_DUPLICATE           = 16,
    M_HTTP_ERROR_CHUNK_STARTLINE_LENGTH     = 17,
    M_HTTP_ERROR_CHUNK_LENGTH               = 18,
    M_HTTP_ERROR_CHUNK_MALFORMED            = 19,
    M_HTTP_ERROR_CHUNK_EXTENSION            = 20,
    M_HTTP_ERROR_CHUNK_DATA_MALFORMED       = 21,
    M_HTTP_ERROR_CONTENT_LENGTH_MALFORMED   = 22,
    M_HTTP_ERROR_NOT_HTTP                   = 23,
    M_HTTP_ERROR_MULTIPART_NOBOUNDARY       = 24,
    M_HTTP_ERROR_MULTIPART_MISSING          = 25,
    M_HTTP_ERROR_MULTIPART_MISSING_DATA     = 26,
    M_HTTP_ERROR_MULTIPART_INVALID          = 27,
    M_HTTP_ERROR_UNSUPPORTED_DATA           = 28,
    M_HTTP_ERROR_TEXTCODEC_FAILURE          = 29,
    M_HTTP_ERROR_USER_FAILURE               = 30
} M_http_error_t;

typedef enum {
    M_HTTP_MESSAGE_TYPE_UNKNOWN  = 0,
    M_HTTP_MESSAGE_TYPE_REQUEST  = 1,
    M_HTTP_MESSAGE_TYPE_RESPONSE = 2
} M_http_message_type_t;

typedef enum {
    M_HTTP_VERSION_UNKNOWN = 0,
    M_HTTP_VERSION_1_0     = 1,
    M_HTTP_VERSION_1_1     = 2
} M_http_version_t;

typedef enum {
    M_HTTP_METHOD_UNKNOWN = 0,
    M_HTTP_METHOD_OPTIONS = 1,
    M_HTTP_METHOD_GET     = 2,
    M_HTTP_METHOD_HEAD    = 3,
    M_HTTP_METHOD_POST    = 4,
    M_HTTP_METHOD_PUT     = 5,
    M_HTTP_METHOD_DELETE  = 6,
    M_HTTP_METHOD_TRACE   = 7,
    M_HTTP_METHOD_CONNECT = 8,
    M_HTTP_METHOD_PATCH   = 9
} M_http_method_t;

/* How the body of a message is framed (passed to header_done). */
typedef enum {
    M_HTTP_DATA_FORMAT_UNKNOWN   = 0,
    M_HTTP_DATA_FORMAT_NONE      = 1,
    M_HTTP_DATA_FORMAT_BODY      = 2,
    M_HTTP_DATA_FORMAT_CHUNKED   = 3,
    M_HTTP_DATA_FORMAT_MULTIPART = 4
} M_http_data_format_t;

/* "HTTP/1.0" or "1.0", "HTTP/1.1" or "1.1" (prefix in exact case); else unknown. */
M_API M_http_version_t M_http_version_from_str(const char *version);
M_API const char *M_http_version_to_str(M_http_version_t version);
/* Method names compared ignoring case. */
M_API M_http_method_t M_http_method_from_str(const char *method);
M_API const char *M_http_method_to_str(M_http_method_t method);
/* Reason phrase of a status code; "Generic" for a code without one. */
M_API const char *M_http_code_to_reason(uint32_t code);
/* Name of a result code; "unknown" above 30. */
M_API const char *M_http_errcode_to_str(M_http_error_t err);

/* ---- query strings and form data ---------------------------------------- */

/* The URI followed, when the dictionary has entries, by "?" and the
 * form-encoded arguments. NULL (the buffer left as it was) on failure. */
M_API char *M_http_generate_query_string(const char *uri, const M_hash_dict_t *params) M_MALLOC;
M_API bool M_http_generate_query_string_buf(M_buf_t *buf, const char *uri, const M_hash_dict_t *params);
/* "key=value" pairs joined by "&", form-encoded; entries with an empty key
 * or value are left out. */
M_API char *M_http_generate_form_data_string(const M_hash_dict_t *params) M_MALLOC;
M_API bool M_http_generate_form_data_string_buf(M_buf_t *buf, const M_hash_dict_t *params);
/* New multi-value dictionary of the decoded pairs (keys case-insensitive,
 * insertion order); codec above UTF-8 decodes the text from that charset.
 * NULL for empty text or any decoding failure. */
M_API M_hash_dict_t *M_http_parse_form_data_string(const char *data, M_textcodec_codec_t codec) M_MALLOC;
/* The same after one leading "?". */
M_API M_hash_dict_t *M_http_parse_query_string(const char *data, M_textcodec_codec_t codec) M_MALLOC;

/* ---- message object ------------------------------------------------------ */

struct M_http;
typedef struct M_http M_http_t;

struct M_http_hdr;
typedef struct M_http_hdr M_http_header_t;

M_API M_http_t *M_http_create(void) M_MALLOC;
M_API void M_http_destroy(M_http_t *http);
/* Frees everything the message holds and leaves it empty. */
M_API void M_http_reset(M_http_t *http);

M_API M_http_message_type_t M_http_message_type(const M_http_t *http);
M_API void M_http_set_message_type(M_http_t *http, M_http_message_type_t type);
M_API M_http_version_t M_http_version(const M_http_t *http);
M_API void M_http_set_version(M_http_t *http, M_http_version_t version);
M_API uint32_t M_http_status_code(const M_http_t *http);
M_API void M_http_set_status_code(M_http_t *http, uint32_t code);
M_API const char *M_http_reason_phrase(const M_http_t *http);
M_API void M_http_set_reason_phrase(M_http_t *http, const char *phrase);
M_API M_http_method_t M_http_method(const M_http_t *http);
M_API void M_http_set_method(M_http_t *http, M_http_method_t method);

/* Parses an origin-form ("/path?query"), an absolute URI ("http://host:port/
 * path?query", IPv6 hosts in brackets) or "*" (OPTIONS only). On success the
 * URI, host, port, decoded path, query string and arguments are replaced
 * together; on failure nothing changes. */
M_API bool M_http_set_uri(M_http_t *http, const char *uri);
M_API const char *M_http_uri(const M_http_t *http);
M_API const char *M_http_host(const M_http_t *http);
/* False when the message has no port. */
M_API bool M_http_port(const M_http_t *http, uint16_t *port);
M_API const char *M_http_path(const M_http_t *http);
M_API const char *M_http_query_string(const M_http_t *http);
M_API const M_hash_dict_t *M_http_query_args(const M_http_t *http);
M_API bool M_http_is_chunked(const M_http_t *http);

/* Headers. A name is compared ignoring case; values are split and merged as
 * described at the top. */
M_API void M_http_set_headers(M_http_t *http, const M_hash_dict_t *headers, bool merge);
M_API void M_http_set_header(M_http_t *http, const char *key, const char *val);
M_API void M_http_add_header(M_http_t *http, const char *key, const char *val);
M_API void M_http_remove_header(M_http_t *http, const char *key);
/* New text of the rendered header, NULL when absent. */
M_API char *M_http_header(const M_http_t *http, const char *key) M_MALLOC;
/* New list of the header names in order. */
M_API M_list_str_t *M_http_headers(const M_http_t *http) M_MALLOC;
/* New multi-value dictionary name -> rendered text. */
M_API M_hash_dict_t *M_http_headers_dict(const M_http_t *http) M_MALLOC;

M_API void M_http_set_trailers(M_http_t *http, const M_hash_dict_t *trailers, bool merge);
M_API void M_http_set_trailer(M_http_t *http, const char *key, const char *val);
M_API void M_http_add_trailer(M_http_t *http, const char *key, const char *val);
M_API char *M_http_trailer(const M_http_t *http, const char *key) M_MALLOC;
M_API M_list_str_t *M_http_trailers(const M_http_t *http) M_MALLOC;
M_API M_hash_dict_t *M_http_trailers_dict(const M_http_t *http) M_MALLOC;

/* Re-derives content type, charset, codec and form flag from Content-Type. */
M_API void M_http_update_ctype(M_http_t *http);
/* With a Content-Type header: stores the codec and writes its charset into
 * the header. */
M_API void M_http_update_charset(M_http_t *http, M_textcodec_codec_t codec);
M_API const char *M_http_content_type(const M_http_t *http);
M_API const char *M_http_charset(const M_http_t *http);
M_API M_textcodec_codec_t M_http_codec(const M_http_t *http);
M_API bool M_http_is_form_data(const M_http_t *http);

/* Set-Cookie values, one entry per value. */
M_API const M_list_str_t *M_http_get_set_cookie(const M_http_t *http);
M_API void M_http_set_cookie_insert(M_http_t *http, const char *val);
M_API void M_http_set_cookie_remove(M_http_t *http, size_t idx);

/* A stand-alone header: name and split values. */
M_API M_http_header_t *M_http_header_create(const char *key, const char *val) M_MALLOC;
M_API void M_http_header_update(M_http_header_t *header, const char *val);
M_API void M_http_header_destroy(M_http_header_t *header);
/* New rendered text of the header's values. */
M_API char *M_http_header_value(const M_http_header_t *header) M_MALLOC;

/* Body. */
M_API const unsigned char *M_http_body(const M_http_t *http, size_t *len);
M_API void M_http_body_append(M_http_t *http, const unsigned char *data, size_t len);
M_API void M_http_body_drop(M_http_t *http, size_t len);
/* True with the length only when it is known. */
M_API bool M_http_body_length(const M_http_t *http, size_t *len);
M_API size_t M_http_body_length_seen(const M_http_t *http);
M_API size_t M_http_body_length_buffered(const M_http_t *http);

/* Chunks, by index. */
M_API size_t M_http_chunk_insert(M_http_t *http);
M_API void M_http_chunk_remove(M_http_t *http, size_t num);
M_API size_t M_http_chunk_count(const M_http_t *http);
M_API size_t M_http_chunk_data_length(const M_http_t *http, size_t num);
M_API size_t M_http_chunk_data_length_seen(const M_http_t *http, size_t num);
M_API size_t M_http_chunk_data_length_buffered(const M_http_t *http, size_t num);
M_API const unsigned char *M_http_chunk_data(const M_http_t *http, size_t num, size_t *len);
M_API void M_http_chunk_data_append(M_http_t *http, size_t num, const unsigned char *data, size_t len);
M_API void M_http_chunk_data_drop(M_http_t *http, size_t num, size_t len);
M_API const M_hash_dict_t *M_http_chunk_extensions(const M_http_t *http, size_t num);
M_API void M_http_set_chunk_extensions(M_http_t *http, size_t num, const M_hash_dict_t *extensions);
M_API void M_http_set_chunk_extension(M_http_t *http, size_t num, const char *key, const char *val);
M_API bool M_http_set_chunk_extensions_string(M_http_t *http, size_t num, const char *str);
/* New text "name=value;name" of the chunk's extensions, NULL when none. */
M_API char *M_http_chunk_extension_string(const M_http_t *http, size_t num) M_MALLOC;

/* ---- incremental reader --------------------------------------------------- */

typedef M_http_error_t (*M_http_reader_start_func)(M_http_message_type_t type, M_http_version_t version,
                                                   M_http_method_t method, const char *uri, uint32_t code,
                                                   const char *reason, void *thunk);
typedef M_http_error_t (*M_http_reader_header_func)(const char *key, const char *val, void *thunk);
typedef M_http_error_t (*M_http_reader_header_done_func)(M_http_data_format_t format, void *thunk);
typedef M_http_error_t (*M_http_reader_data_func)(const unsigned char *data, size_t len, void *thunk);
typedef M_http_error_t (*M_http_reader_done_func)(void *thunk);
typedef M_http_error_t (*M_http_reader_idx_header_func)(const char *key, const char *val, size_t idx, void *thunk);
typedef M_http_error_t (*M_http_reader_idx_done_func)(size_t idx, void *thunk);
typedef M_http_error_t (*M_http_reader_idx_data_func)(const unsigned char *data, size_t len, size_t idx,
                                                      void *thunk);

/* Callback table; a NULL slot does nothing and returns success. A non-zero
 * result stops the read and is returned by it, except for the three "full"
 * callbacks whose results are ignored. */
typedef struct {
    M_http_reader_start_func        start;
    M_http_reader_header_func       header_full;
    M_http_reader_header_func       header;
    M_http_reader_header_done_func  header_done;
    M_http_reader_data_func         body;
    M_http_reader_done_func         body_done;
    M_http_reader_idx_header_func   chunk_extensions;
    M_http_reader_idx_done_func     chunk_extensions_done;
    M_http_reader_idx_data_func     chunk_data;
    M_http_reader_idx_done_func     chunk_data_done;
    M_http_reader_done_func         chunk_data_finished;
    M_http_reader_data_func         multipart_preamble;
    M_http_reader_done_func         multipart_preamble_done;
    M_http_reader_idx_header_func   multipart_header_full;
    M_http_reader_idx_header_func   multipart_header;
    M_http_reader_idx_done_func     multipart_header_done;
    M_http_reader_idx_data_func     multipart_data;
    M_http_reader_idx_done_func     multipart_data_done;
    M_http_reader_done_func         multipart_data_finished;
    M_http_reader_data_func         multipart_epilouge;
    M_http_reader_done_func         multipart_epilouge_done;
    M_http_reader_header_func       trailer_full;
    M_http_reader_header_func       trailer;
    M_http_reader_done_func         trailer_done;
} M_http_reader_callbacks_t;

typedef enum {
    M_HTTP_READER_NONE          = 0,
    M_HTTP_READER_SKIP_START    = 1 << 0, /* the input begins with the header lines */
    M_HTTP_READER_HEAD_RESPONSE = 1 << 1  /* the message answers a HEAD request: it has no body */
} M_http_reader_flags_t;

struct M_http_reader;
typedef struct M_http_reader M_http_reader_t;

M_API M_http_reader_t *M_http_reader_create(const M_http_reader_callbacks_t *cbs, uint32_t flags,
                                            void *thunk) M_MALLOC;
M_API void M_http_reader_destroy(M_http_reader_t *httpr);
/* Reads what it can of data; *len_read (may be NULL) gets the bytes used.
 * Bytes not used (an incomplete line) must be offered again, followed by
 * more data. 0: the message is complete; 1: complete so far, the end is
 * decided by the caller (body of unknown length); 2: more data needed;
 * anything else: the error that stopped the read. */
M_API M_http_error_t M_http_reader_read(M_http_reader_t *httpr, const unsigned char *data, size_t data_len,
                                        size_t *len_read);

/* ---- simple reader ---------------------------------------------------------- */

typedef enum {
    M_HTTP_SIMPLE_READ_NONE            = 0,
    M_HTTP_SIMPLE_READ_NODECODE_BODY   = 1 << 0, /* no form parsing, no charset conversion */
    M_HTTP_SIMPLE_READ_LEN_REQUIRED    = 1 << 1, /* Content-Length required unless chunked; with either
                                                    of these two bits a chunk extension fails the read */
    M_HTTP_SIMPLE_READ_FAIL_TRAILERS   = 1 << 2, /* trailers fail */
    M_HTTP_SIMPLE_READ_HEAD_RESPONSE   = 1 << 3  /* the message answers a HEAD request */
} M_http_simple_read_flags_t;

struct M_http_simple_msg;
typedef struct M_http_simple_msg M_http_simple_read_t;

/* Reads one whole message. On 0 or 1 *simple (when not NULL) gets the new
 * message; on anything else it is set to NULL. */
M_API M_http_error_t M_http_simple_read(M_http_simple_read_t **simple, const unsigned char *data, size_t len,
                                        uint32_t flags, size_t *len_read);
/* The same on the parser's remaining bytes, consumed unless the result is 2. */
M_API M_http_error_t M_http_simple_read_parser(M_http_simple_read_t **simple, M_parser_t *parser, uint32_t flags);
M_API void M_http_simple_read_destroy(M_http_simple_read_t *simple);

M_API M_http_message_type_t M_http_simple_read_message_type(const M_http_simple_read_t *simple);
M_API M_http_version_t M_http_simple_read_version(const M_http_simple_read_t *simple);
M_API uint32_t M_http_simple_read_status_code(const M_http_simple_read_t *simple);
M_API const char *M_http_simple_read_reason_phrase(const M_http_simple_read_t *simple);
M_API M_http_method_t M_http_simple_read_method(const M_http_simple_read_t *simple);
M_API const char *M_http_simple_read_uri(const M_http_simple_read_t *simple);
M_API const char *M_http_simple_read_path(const M_http_simple_read_t *simple);
M_API const char *M_http_simple_read_query_string(const M_http_simple_read_t *simple);
M_API const M_hash_dict_t *M_http_simple_read_query_args(const M_http_simple_read_t *simple);
M_API const char *M_http_simple_read_host(const M_http_simple_read_t *simple);
M_API bool M_http_simple_read_port(const M_http_simple_read_t *simple, uint16_t *port);
M_API M_hash_dict_t *M_http_simple_read_headers_dict(const M_http_simple_read_t *simple) M_MALLOC;
M_API M_list_str_t *M_http_simple_read_headers(const M_http_simple_read_t *simple) M_MALLOC;
M_API char *M_http_simple_read_header(const M_http_simple_read_t *simple, const char *key) M_MALLOC;
M_API const M_list_str_t *M_http_simple_read_get_set_cookie(const M_http_simple_read_t *simple);
M_API bool M_http_simple_read_is_body_form_data(const M_http_simple_read_t *simple);
M_API const unsigned char *M_http_simple_read_body(const M_http_simple_read_t *simple, size_t *len);
M_API const M_hash_dict_t *M_http_simple_read_body_form_data(const M_http_simple_read_t *simple);
M_API const char *M_http_simple_read_content_type(const M_http_simple_read_t *simple);
M_API M_textcodec_codec_t M_http_simple_read_codec(const M_http_simple_read_t *simple);
M_API const char *M_http_simple_read_charset(const M_http_simple_read_t *simple);

/* ---- simple writer ------------------------------------------------------------ */

/* A whole request: start line, the caller's headers, Host (host given, with
 * ":port" unless the port is 0 or 80), User-Agent, then Content-Length,
 * Content-Type and Date when missing, a blank line and the body. A charset
 * given with body_len 0 takes the body as text. CR or LF in a name, value,
 * URI or other text refuses the message. NULL/false (buffer unchanged) on
 * failure. */
M_API unsigned char *M_http_simple_write_request(M_http_method_t method, const char *host, uint16_t port,
                                                 const char *uri, const char *user_agent, const char *content_type,
                                                 const M_hash_dict_t *headers, const unsigned char *body,
                                                 size_t body_len, const char *charset, size_t *len) M_MALLOC;
M_API bool M_http_simple_write_request_buf(M_buf_t *buf, M_http_method_t method, const char *host, uint16_t port,
                                           const char *uri, const char *user_agent, const char *content_type,
                                           const M_hash_dict_t *headers, const unsigned char *body, size_t body_len,
                                           const char *charset);
/* A whole response; the reason defaults to that of the code. 1xx, 204 and
 * 304 responses take no body and get no default Content-Length. */
M_API unsigned char *M_http_simple_write_response(uint32_t code, const char *reason, const char *content_type,
                                                  const M_hash_dict_t *headers, const unsigned char *body,
                                                  size_t body_len, const char *charset, size_t *len) M_MALLOC;
M_API bool M_http_simple_write_response_buf(M_buf_t *buf, uint32_t code, const char *reason,
                                            const char *content_type, const M_hash_dict_t *headers,
                                            const unsigned char *body, size_t body_len, const char *charset);

M_END_IMPORTS

#endif
