// HTTP message object: start line fields, vocabulary, query and form
// strings, body and chunks.
#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

#include "quarnix/formats/http/m_http_int.hpp"

namespace {

// Free callback of the chunk list made in init_containers. A chunk owns its data buffer and its
// extension dict, so both are released before the struct that holds their pointers.
void chunk_free(void *arg)
{
    auto *chunk = static_cast<M_http_chunk_t *>(arg);
    if (chunk == nullptr)
        return;
    M_buf_cancel(chunk->data);
    M_hash_dict_destroy(chunk->extensions);
    M_free(chunk);
}

// Free callback of the tables made by headers_create. It lets a table that is destroyed or loses
// an entry release the whole M_http_header_t, not just the pointer to it.
void header_free_cb(void *arg)
{
    M_http_header_destroy(static_cast<M_http_header_t *>(arg));
}

// Creates the containers that the other methods use without a null check of their own. It
// overwrites the pointers without freeing them, so it must run on a zeroed object: M_http_create
// gets one from M_malloc_zero, M_http_reset from free_contents.
void init_containers(M_http_t *http)
{
    http->query_args  = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_MULTI_VALUE);
    http->headers     = quarnix::http::headers_create();
    http->trailers    = quarnix::http::headers_create();
    http->set_cookies = M_list_str_create(M_LIST_STR_NONE);
    http->body        = M_buf_create();
    // Only the free callback is filled in. The list holds the very structs that
    // M_http_chunk_insert allocates and gives them back through chunk_free.
    M_list_callbacks cbs{nullptr, nullptr, nullptr, chunk_free};
    http->chunks = M_list_create(&cbs, M_LIST_NONE);
}

// Releases what the object owns but not the object itself, so M_http_destroy and M_http_reset can
// share it. A new owned field has to be freed here, or both would leak it.
void free_contents(M_http_t *http)
{
    M_free(http->reason_phrase);
    M_free(http->uri);
    M_free(http->host);
    M_free(http->path);
    M_free(http->query_string);
    M_hash_dict_destroy(http->query_args);
    M_hash_strvp_destroy(http->headers, true);
    M_free(http->content_type);
    M_free(http->charset);
    M_list_str_destroy(http->set_cookies);
    M_hash_strvp_destroy(http->trailers, true);
    M_buf_cancel(http->body);
    M_list_destroy(http->chunks, true);
    // Besides clearing the freed pointers, this resets the plain fields such as status_code, port,
    // body_len and body_len_seen. M_http_reset depends on it, because init_containers sets nothing
    // but the containers.
    std::memset(http, 0, sizeof(*http));
}

// Common lookup behind the chunk methods, which treat a null result as "no such chunk" and return
// a neutral value. The const_cast lets readers and writers share it: the list hands out const
// pointers, while appending and dropping have to change the chunk.
M_http_chunk_t *chunk_at(const M_http_t *http, size_t num)
{
    if (http == nullptr)
        return nullptr;
    return static_cast<M_http_chunk_t *>(const_cast<void *>(M_list_at(http->chunks, num)));
}

struct reason_entry {
    uint32_t    code;
    const char *reason;
};

// M_http_code_to_reason scans this from the front and stops at the first match, so the order does
// not affect the result, but a code listed twice would only ever give its first phrase.
constexpr reason_entry REASONS[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {306, "Switch Proxy"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
    {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
    {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
    {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};

// M_http_errcode_to_str uses the numeric error value as the index, so the names have to stand in
// the order of the enum. A code added in the middle of the enum needs its name at the same place
// here.
constexpr const char *ERRNAMES[] = {
    "M_HTTP_ERROR_SUCCESS", "M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE", "M_HTTP_ERROR_MOREDATA", "M_HTTP_ERROR_STOP",
    "M_HTTP_ERROR_INVALIDUSE", "M_HTTP_ERROR_LENGTH_REQUIRED", "M_HTTP_ERROR_CHUNK_EXTENSION_NOTALLOWED",
    "M_HTTP_ERROR_TRAILER_NOTALLOWED", "M_HTTP_ERROR_URI", "M_HTTP_ERROR_STARTLINE_LENGTH",
    "M_HTTP_ERROR_STARTLINE_MALFORMED", "M_HTTP_ERROR_UNKNOWN_VERSION", "M_HTTP_ERROR_REQUEST_METHOD",
    "M_HTTP_ERROR_HEADER_LENGTH", "M_HTTP_ERROR_HEADER_FOLD", "M_HTTP_ERROR_HEADER_INVALID",
    "M_HTTP_ERROR_HEADER_DUPLICATE", "M_HTTP_ERROR_CHUNK_STARTLINE_LENGTH", "M_HTTP_ERROR_CHUNK_LENGTH",
    "M_HTTP_ERROR_CHUNK_MALFORMED", "M_HTTP_ERROR_CHUNK_EXTENSION", "M_HTTP_ERROR_CHUNK_DATA_MALFORMED",
    "M_HTTP_ERROR_CONTENT_LENGTH_MALFORMED", "M_HTTP_ERROR_NOT_HTTP", "M_HTTP_ERROR_MULTIPART_NOBOUNDARY",
    "M_HTTP_ERROR_MULTIPART_MISSING", "M_HTTP_ERROR_MULTIPART_MISSING_DATA", "M_HTTP_ERROR_MULTIPART_INVALID",
    "M_HTTP_ERROR_UNSUPPORTED_DATA", "M_HTTP_ERROR_TEXTCODEC_FAILURE", "M_HTTP_ERROR_USER_FAILURE",
};

// The index is the numeric M_http_method_t value. Slot 0 has no name, which is why
// M_http_method_from_str starts its search at 1 and M_http_method_to_str refuses values below
// M_HTTP_METHOD_OPTIONS.
constexpr const char *METHODS[] = {nullptr, "OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT",
                                   "PATCH"};

// Decodes one form-encoded element (len bytes), then from codec to UTF-8.
char *form_decode(const char *s, size_t len, M_textcodec_codec_t codec)
{
    // The element is a slice of a longer string, so it is copied to get a terminator of its own;
    // the decoder is given no length. An empty slice ends up as an empty string rather than null,
    // since null means failure to the caller.
    char *raw = M_strdup_max(s, len);
    if (raw == nullptr)
        raw = M_strdup("");
    char *dec = nullptr;
    M_textcodec_error_t err = M_textcodec_decode(&dec, raw, M_TEXTCODEC_EHANDLER_FAIL, M_TEXTCODEC_PERCENT_FORM);
    M_free(raw);
    // A failed decode may still have left output behind, so dec is freed on this path too.
    if (M_textcodec_error_is_error(err) || dec == nullptr) {
        M_free(dec);
        return nullptr;
    }
    // Codecs up to and including UTF-8 in the enum's order need no second pass. For the others the
    // percent-decoded bytes are still in the sender's encoding and are converted here, which has
    // to come after the percent decoding.
    if (codec > M_TEXTCODEC_UTF8) {
        char *conv = nullptr;
        err = M_textcodec_decode(&conv, dec, M_TEXTCODEC_EHANDLER_FAIL, codec);
        M_free(dec);
        if (M_textcodec_error_is_error(err) || conv == nullptr) {
            M_free(conv);
            return nullptr;
        }
        dec = conv;
    }
    return dec;
}

} // namespace

extern "C" {

/* ---- vocabulary ---- */

M_http_version_t M_http_version_from_str(const char *version)
{
    if (version == nullptr)
        return M_HTTP_VERSION_UNKNOWN;
    // The prefix is optional, so "HTTP/1.1" and "1.1" give the same result. It is matched with
    // case, so "http/1.1" keeps its prefix and comes out as unknown.
    if (std::strncmp(version, "HTTP/", 5) == 0)
        version += 5;
    if (std::strcmp(version, "1.0") == 0)
        return M_HTTP_VERSION_1_0;
    if (std::strcmp(version, "1.1") == 0)
        return M_HTTP_VERSION_1_1;
    return M_HTTP_VERSION_UNKNOWN;
}

const char *M_http_version_to_str(M_http_version_t version)
{
    switch (version) {
        case M_HTTP_VERSION_1_0:
            return "HTTP/1.0";
        case M_HTTP_VERSION_1_1:
            return "HTTP/1.1";
        // Unknown versions have no text, so callers must be ready for null.
        default:
            return nullptr;
    }
}

M_http_method_t M_http_method_from_str(const char *method)
{
    if (method == nullptr)
        return M_HTTP_METHOD_UNKNOWN;
    // The comparison ignores case, so "get" is found at index 2 just like "GET", and that index is
    // the enum value returned.
    for (size_t i = 1; i < M_ARRAY_LEN(METHODS); i++) {
        if (M_str_caseeq(method, METHODS[i]))
            return static_cast<M_http_method_t>(i);
    }
    return M_HTTP_METHOD_UNKNOWN;
}

const char *M_http_method_to_str(M_http_method_t method)
{
    if (method < M_HTTP_METHOD_OPTIONS || method > M_HTTP_METHOD_PATCH)
        return nullptr;
    return METHODS[method];
}

// Never returns null: a code without an entry, such as 299, gets the phrase "Generic".
const char *M_http_code_to_reason(uint32_t code)
{
    for (const auto &r : REASONS) {
        if (r.code == code)
            return r.reason;
    }
    return "Generic";
}

const char *M_http_errcode_to_str(M_http_error_t err)
{
    // The unsigned cast turns a negative value into a very large one, so the single upper bound
    // check covers both ends.
    auto idx = static_cast<unsigned>(err);
    if (idx >= M_ARRAY_LEN(ERRNAMES))
        return "unknown";
    return ERRNAMES[idx];
}

/* ---- query and form strings ---- */

bool M_http_generate_form_data_string_buf(M_buf_t *buf, const M_hash_dict_t *params)
{
    if (buf == nullptr)
        return false;
    // Remembered before anything is written, so a failure half way through can be undone.
    size_t              start = M_buf_len(buf);
    M_hash_dict_enum_t *he    = nullptr;
    const char         *key;
    const char         *val;
    bool                first = true;
    M_hash_dict_enumerate(params, &he);
    while (he != nullptr && M_hash_dict_enumerate_next(params, he, &key, &val)) {
        if (M_str_isempty(key) || M_str_isempty(val))
            continue;
        // The separator goes in front of each pair but the first one written. Testing a flag
        // rather than the buffer length matters, because the buffer may already hold a URI and
        // '?'.
        if (!first)
            M_buf_add_byte(buf, '&');
        first = false;
        // Key, '=' and value are written inside one condition. The comma expression adds the '='
        // and yields false, so evaluation goes on to the value only if the key was encoded, and
        // either failure lands in the same cleanup.
        if (M_textcodec_error_is_error(M_textcodec_encode_buf(buf, key, M_TEXTCODEC_EHANDLER_FAIL,
                                                              M_TEXTCODEC_PERCENT_FORM)) ||
            (M_buf_add_byte(buf, '='), false) ||
            M_textcodec_error_is_error(M_textcodec_encode_buf(buf, val, M_TEXTCODEC_EHANDLER_FAIL,
                                                              M_TEXTCODEC_PERCENT_FORM))) {
            M_hash_dict_enumerate_free(he);
            M_buf_truncate(buf, start);
            return false;
        }
    }
    M_hash_dict_enumerate_free(he);
    return true;
}

// Runs the buffer variant on a fresh buffer. On success M_buf_finish_str turns the buffer into the
// string the caller must free; on failure the buffer is cancelled here.
char *M_http_generate_form_data_string(const M_hash_dict_t *params)
{
    M_buf_t *buf = M_buf_create();
    if (!M_http_generate_form_data_string_buf(buf, params)) {
        M_buf_cancel(buf);
        return nullptr;
    }
    return M_buf_finish_str(buf, nullptr);
}

bool M_http_generate_query_string_buf(M_buf_t *buf, const char *uri, const M_hash_dict_t *params)
{
    if (buf == nullptr)
        return false;
    // Without arguments the URI is written alone, with no '?'. If the URI is empty as well there
    // is nothing to build, and that counts as failure.
    bool has_args = M_hash_dict_num_keys(params) > 0;
    if (M_str_isempty(uri) && !has_args)
        return false;
    size_t start = M_buf_len(buf);
    M_buf_add_str(buf, uri);
    if (has_args) {
        M_buf_add_byte(buf, '?');
        if (!M_http_generate_form_data_string_buf(buf, params)) {
            // The inner call has only cut the buffer back to just after the '?'. This cut also
            // removes the '?' and the URI, so the caller gets the buffer back as it was.
            M_buf_truncate(buf, start);
            return false;
        }
    }
    return true;
}

char *M_http_generate_query_string(const char *uri, const M_hash_dict_t *params)
{
    M_buf_t *buf = M_buf_create();
    if (!M_http_generate_query_string_buf(buf, uri, params)) {
        M_buf_cancel(buf);
        return nullptr;
    }
    return M_buf_finish_str(buf, nullptr);
}

// Splits at '&' first, then at the first '=', and decodes each half only afterwards, so an encoded
// "%26" or "%3D" inside a value does not act as a separator. One element that fails to decode
// discards the whole result. The caller owns the returned dict; empty input gives null.
M_hash_dict_t *M_http_parse_form_data_string(const char *data, M_textcodec_codec_t codec)
{
    if (M_str_isempty(data))
        return nullptr;
    // Names ignore case, keep their order and may repeat, so "a=1&a=2" keeps both values under one
    // name.
    M_hash_dict_t *dict = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_MULTI_VALUE);
    const char    *p    = data;
    while (true) {
        const char *amp  = std::strchr(p, '&');
        size_t      elen = amp != nullptr ? static_cast<size_t>(amp - p) : std::strlen(p);
        // Skips the empty elements made by a leading, trailing or doubled '&', as in "a=1&&b".
        if (elen > 0) {
            const char *eq   = static_cast<const char *>(std::memchr(p, '=', elen));
            // For "a=b=c" elen is 5 and klen is 1, so the key is "a" and the value is the
            // remaining 5 - 1 - 1 = 3 bytes, "b=c". An element without '=' is all key and gets an
            // empty value.
            size_t      klen = eq != nullptr ? static_cast<size_t>(eq - p) : elen;
            char       *key  = form_decode(p, klen, codec);
            char       *val  = eq != nullptr ? form_decode(eq + 1, elen - klen - 1, codec) : M_strdup("");
            // Either half may have failed while the other succeeded, so both are freed along with
            // the dict built so far.
            if (key == nullptr || val == nullptr) {
                M_free(key);
                M_free(val);
                M_hash_dict_destroy(dict);
                return nullptr;
            }
            /* An element without a name carries nothing to keep. */
            if (*key != '\0')
                M_hash_dict_insert(dict, key, val);
            M_free(key);
            M_free(val);
        }
        if (amp == nullptr)
            break;
        p = amp + 1;
    }
    return dict;
}

M_hash_dict_t *M_http_parse_query_string(const char *data, M_textcodec_codec_t codec)
{
    // Only one leading '?' is dropped; the rest is parsed exactly like form data.
    if (data != nullptr && *data == '?')
        data++;
    return M_http_parse_form_data_string(data, codec);
}

/* ---- object ---- */

M_http_t *M_http_create(void)
{
    auto *http = static_cast<M_http_t *>(M_malloc_zero(sizeof(M_http_t)));
    init_containers(http);
    return http;
}

void M_http_destroy(M_http_t *http)
{
    if (http == nullptr)
        return;
    free_contents(http);
    M_free(http);
}

// Brings the object back to its freshly created state while keeping its address. Pointers obtained
// earlier from getters such as M_http_uri or M_http_body are no longer valid afterwards.
void M_http_reset(M_http_t *http)
{
    if (http == nullptr)
        return;
    free_contents(http);
    init_containers(http);
}

M_http_message_type_t M_http_message_type(const M_http_t *http)
{
    return http != nullptr ? http->type : M_HTTP_MESSAGE_TYPE_UNKNOWN;
}

void M_http_set_message_type(M_http_t *http, M_http_message_type_t type)
{
    if (http != nullptr)
        http->type = type;
}

M_http_version_t M_http_version(const M_http_t *http)
{
    return http != nullptr ? http->version : M_HTTP_VERSION_UNKNOWN;
}

void M_http_set_version(M_http_t *http, M_http_version_t version)
{
    if (http != nullptr)
        http->version = version;
}

uint32_t M_http_status_code(const M_http_t *http)
{
    return http != nullptr ? http->status_code : 0;
}

void M_http_set_status_code(M_http_t *http, uint32_t code)
{
    if (http != nullptr)
        http->status_code = code;
}

const char *M_http_reason_phrase(const M_http_t *http)
{
    return http != nullptr ? http->reason_phrase : nullptr;
}

// The object keeps its own copy of the phrase, and the earlier copy is freed first.
void M_http_set_reason_phrase(M_http_t *http, const char *phrase)
{
    if (http == nullptr)
        return;
    M_free(http->reason_phrase);
    http->reason_phrase = M_strdup(phrase);
}

M_http_method_t M_http_method(const M_http_t *http)
{
    return http != nullptr ? http->method : M_HTTP_METHOD_UNKNOWN;
}

void M_http_set_method(M_http_t *http, M_http_method_t method)
{
    if (http != nullptr)
        http->method = method;
}

const char *M_http_uri(const M_http_t *http)
{
    return http != nullptr ? http->uri : nullptr;
}

const char *M_http_host(const M_http_t *http)
{
    return http != nullptr ? http->host : nullptr;
}

// Port 0 stands for "no port set" and gives false. *port is written on every path, so it holds 0
// after a failure, and port may be null if only the answer matters.
bool M_http_port(const M_http_t *http, uint16_t *port)
{
    if (port != nullptr)
        *port = 0;
    if (http == nullptr || http->port == 0)
        return false;
    if (port != nullptr)
        *port = http->port;
    return true;
}

const char *M_http_path(const M_http_t *http)
{
    return http != nullptr ? http->path : nullptr;
}

const char *M_http_query_string(const M_http_t *http)
{
    return http != nullptr ? http->query_string : nullptr;
}

// The dict still belongs to the object, so the caller must not free it, and M_http_reset and
// M_http_destroy release it.
const M_hash_dict_t *M_http_query_args(const M_http_t *http)
{
    return http != nullptr ? http->query_args : nullptr;
}

bool M_http_is_chunked(const M_http_t *http)
{
    return http != nullptr && http->is_chunked;
}

const char *M_http_content_type(const M_http_t *http)
{
    return http != nullptr ? http->content_type : nullptr;
}

const char *M_http_charset(const M_http_t *http)
{
    return http != nullptr ? http->charset : nullptr;
}

M_textcodec_codec_t M_http_codec(const M_http_t *http)
{
    return http != nullptr ? http->codec : M_TEXTCODEC_UNKNOWN;
}

bool M_http_is_form_data(const M_http_t *http)
{
    return http != nullptr && http->is_form_data;
}

const M_list_str_t *M_http_get_set_cookie(const M_http_t *http)
{
    return http != nullptr ? http->set_cookies : nullptr;
}

// Works on the set_cookies list alone; it does not touch the header table. Null and empty values
// are ignored.
void M_http_set_cookie_insert(M_http_t *http, const char *val)
{
    if (http == nullptr || M_str_isempty(val))
        return;
    M_list_str_insert(http->set_cookies, val);
}

void M_http_set_cookie_remove(M_http_t *http, size_t idx)
{
    if (http != nullptr)
        M_list_str_remove_at(http->set_cookies, idx);
}

/* ---- body ---- */

const unsigned char *M_http_body(const M_http_t *http, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (http == nullptr)
        return nullptr;
    if (len != nullptr)
        *len = M_buf_len(http->body);
    return reinterpret_cast<const unsigned char *>(M_buf_peek(http->body));
}

void M_http_body_append(M_http_t *http, const unsigned char *data, size_t len)
{
    if (http == nullptr || data == nullptr || len == 0)
        return;
    M_buf_add_bytes(http->body, data, len);
    // body_len_seen counts all bytes ever appended, and body_len is raised when the count passes
    // it. With body_len at 100, appending 60 bytes leaves it at 100; 50 more bring the count to
    // 110 and body_len follows.
    http->body_len_seen += len;
    if (http->body_len < http->body_len_seen)
        http->body_len = http->body_len_seen;
}

// Removes bytes from the buffer without lowering body_len_seen. After appending 10 bytes and
// dropping 4, M_http_body_length_seen still gives 10 while M_http_body_length_buffered gives 6.
void M_http_body_drop(M_http_t *http, size_t len)
{
    if (http != nullptr)
        M_buf_drop(http->body, len);
}

// Gives a length only once body_len_known is set. Appending data raises body_len but does not set
// that flag, so data alone does not make the length known.
bool M_http_body_length(const M_http_t *http, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (http == nullptr || !http->body_len_known)
        return false;
    if (len != nullptr)
        *len = http->body_len;
    return true;
}

size_t M_http_body_length_seen(const M_http_t *http)
{
    return http != nullptr ? http->body_len_seen : 0;
}

size_t M_http_body_length_buffered(const M_http_t *http)
{
    return http != nullptr ? M_buf_len(http->body) : 0;
}

/* ---- chunks ---- */

size_t M_http_chunk_insert(M_http_t *http)
{
    if (http == nullptr)
        return 0;
    auto *chunk       = static_cast<M_http_chunk_t *>(M_malloc_zero(sizeof(M_http_chunk_t)));
    chunk->data       = M_buf_create();
    chunk->extensions = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    M_list_insert(http->chunks, chunk);
    return M_list_len(http->chunks) - 1;
}

// Chunks after the removed one move down by one, so indexes kept from M_http_chunk_insert have to
// be adjusted.
void M_http_chunk_remove(M_http_t *http, size_t num)
{
    if (http != nullptr)
        M_list_remove_at(http->chunks, num);
}

size_t M_http_chunk_count(const M_http_t *http)
{
    return http != nullptr ? M_list_len(http->chunks) : 0;
}

size_t M_http_chunk_data_length(const M_http_t *http, size_t num)
{
    const M_http_chunk_t *chunk = chunk_at(http, num);
    return chunk != nullptr ? chunk->data_len : 0;
}

size_t M_http_chunk_data_length_seen(const M_http_t *http, size_t num)
{
    const M_http_chunk_t *chunk = chunk_at(http, num);
    return chunk != nullptr ? chunk->data_seen : 0;
}

size_t M_http_chunk_data_length_buffered(const M_http_t *http, size_t num)
{
    const M_http_chunk_t *chunk = chunk_at(http, num);
    return chunk != nullptr ? M_buf_len(chunk->data) : 0;
}

const unsigned char *M_http_chunk_data(const M_http_t *http, size_t num, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    const M_http_chunk_t *chunk = chunk_at(http, num);
    if (chunk == nullptr)
        return nullptr;
    if (len != nullptr)
        *len = M_buf_len(chunk->data);
    return reinterpret_cast<const unsigned char *>(M_buf_peek(chunk->data));
}

// Keeps the same bookkeeping per chunk as M_http_body_append does for the body: data_seen grows
// with each append, and data_len is raised to it when the data exceeds the length recorded so far.
void M_http_chunk_data_append(M_http_t *http, size_t num, const unsigned char *data, size_t len)
{
    M_http_chunk_t *chunk = chunk_at(http, num);
    if (chunk == nullptr || data == nullptr || len == 0)
        return;
    M_buf_add_bytes(chunk->data, data, len);
    chunk->data_seen += len;
    if (chunk->data_len < chunk->data_seen)
        chunk->data_len = chunk->data_seen;
}

// Leaves data_len and data_seen alone, so only the buffered length shrinks.
void M_http_chunk_data_drop(M_http_t *http, size_t num, size_t len)
{
    M_http_chunk_t *chunk = chunk_at(http, num);
    if (chunk != nullptr)
        M_buf_drop(chunk->data, len);
}

const M_hash_dict_t *M_http_chunk_extensions(const M_http_t *http, size_t num)
{
    const M_http_chunk_t *chunk = chunk_at(http, num);
    return chunk != nullptr ? chunk->extensions : nullptr;
}

// Replaces the chunk's extensions instead of merging them. The entries are copied one by one into
// a new dict, so the caller keeps ownership of the one passed in, and a null value is stored as an
// empty string.
void M_http_set_chunk_extensions(M_http_t *http, size_t num, const M_hash_dict_t *extensions)
{
    M_http_chunk_t *chunk = chunk_at(http, num);
    if (chunk == nullptr)
        return;
    M_hash_dict_destroy(chunk->extensions);
    chunk->extensions = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_enum_t *he = nullptr;
    const char         *key;
    const char         *val;
    M_hash_dict_enumerate(extensions, &he);
    while (he != nullptr && M_hash_dict_enumerate_next(extensions, he, &key, &val))
        M_hash_dict_insert(chunk->extensions, key, val != nullptr ? val : "");
    M_hash_dict_enumerate_free(he);
}

void M_http_set_chunk_extension(M_http_t *http, size_t num, const char *key, const char *val)
{
    M_http_chunk_t *chunk = chunk_at(http, num);
    if (chunk == nullptr)
        return;
    M_hash_dict_insert(chunk->extensions, key, val != nullptr ? val : "");
}

// Parses "name=value" items separated by ';', where a bare name is allowed. "a=1; b ;;c=2" gives
// a="1", b="" and c="2"; the empty item is skipped. An item with a second '=', such as "a=1=2",
// makes the whole call fail.
bool M_http_set_chunk_extensions_string(M_http_t *http, size_t num, const char *str)
{
    M_http_chunk_t *chunk = chunk_at(http, num);
    if (chunk == nullptr)
        return false;
    // The new set is built aside and swapped in only after all items have passed, so a failure
    // leaves the chunk's present extensions as they were.
    M_hash_dict_t *exts = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    size_t         cnt  = 0;
    char         **items = M_str_explode_str(';', str, &cnt);
    bool           ok    = true;
    for (size_t i = 0; i < cnt && ok; i++) {
        char *item = M_str_trim(items[i]);
        if (M_str_isempty(item))
            continue;
        char *eq = std::strchr(item, '=');
        if (eq == nullptr) {
            ok = M_hash_dict_insert(exts, item, "");
            continue;
        }
        if (std::strchr(eq + 1, '=') != nullptr) {
            ok = false;
            break;
        }
        *eq = '\0';
        // The '=' was overwritten with a terminator, so item now ends at the name and eq + 1
        // starts the value. Each side is trimmed separately, which accepts "a = 1".
        ok  = M_hash_dict_insert(exts, M_str_trim(item), M_str_trim(eq + 1));
    }
    M_str_explode_free(items, cnt);
    if (!ok) {
        M_hash_dict_destroy(exts);
        return false;
    }
    M_hash_dict_destroy(chunk->extensions);
    chunk->extensions = exts;
    return true;
}

// Writes the form that M_http_set_chunk_extensions_string reads: items joined by ';' without
// spaces, and no '=' when the value is empty, as in "a=1;b;c=2". The caller frees the string.
char *M_http_chunk_extension_string(const M_http_t *http, size_t num)
{
    const M_http_chunk_t *chunk = chunk_at(http, num);
    if (chunk == nullptr)
        return nullptr;
    M_buf_t            *buf = M_buf_create();
    M_hash_dict_enum_t *he  = nullptr;
    const char         *key;
    const char         *val;
    M_hash_dict_enumerate(chunk->extensions, &he);
    while (he != nullptr && M_hash_dict_enumerate_next(chunk->extensions, he, &key, &val)) {
        if (M_buf_len(buf) > 0)
            M_buf_add_byte(buf, ';');
        M_buf_add_str(buf, key);
        if (!M_str_isempty(val)) {
            M_buf_add_byte(buf, '=');
            M_buf_add_str(buf, val);
        }
    }
    M_hash_dict_enumerate_free(he);
    return M_buf_finish_str(buf, nullptr);
}

} // extern "C"

namespace quarnix::http {

// Single place where header tables are made, for headers and trailers alike, so both ignore case
// in names, keep insertion order and free their entries through header_free_cb.
M_hash_strvp_t *headers_create()
{
    return M_hash_strvp_create(8, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED, header_free_cb);
}

// True if the string holds a carriage return or a line feed, the characters that end a line in an
// HTTP/1 header block. Null counts as having none.
bool has_ctl_break(const char *s)
{
    if (s == nullptr)
        return false;
    return std::strpbrk(s, "\r\n") != nullptr;
}

} // namespace quarnix::http
