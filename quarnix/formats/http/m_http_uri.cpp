// Request URI: absolute and origin forms, host and port, decoded path and
// query arguments.
#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

#include "quarnix/formats/http/m_http_int.hpp"

namespace {

// Every "%" starts a valid escape that is not NUL, and every byte is ASCII:
// what percent decoding accepts without loss.
bool percent_valid(const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == 0 || c >= 0x80)
            return false;
        if (c != '%')
            continue;
        // Both hex digits must lie inside the span. In "a%4", len is 3 and the "%" sits at 1, so 1
        // + 2 reaches len and the text is refused; in "%41", 0 + 2 stays below 3 and s[i + 2] is
        // still in range.
        if (i + 2 >= len)
            return false;
        int hi = M_chr_xdigit(s[i + 1]);
        int lo = M_chr_xdigit(s[i + 2]);
        // M_chr_xdigit gives a negative value for a byte that is not a hex digit. "%00" is refused
        // as well, since a decoded NUL would end the C string early.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return false;
        i += 2;
    }
    return true;
}

// Spans found by parse_uri. The pointers lead into the caller's URI string, so they live no longer
// than it does and have no terminator of their own: use them with their lengths. A null pointer
// means the part is absent, and port 0 that none was given.
struct uri_parts {
    const char *host      = nullptr;
    size_t      host_len  = 0;
    uint16_t    port      = 0;
    const char *path      = nullptr;
    size_t      path_len  = 0;
    const char *query     = nullptr;
    size_t      query_len = 0;
};

// Writes *port only on success, so a caller's preset value survives a refusal.
bool parse_port(const char *s, size_t len, uint16_t *port)
{
    // Five digits give at most 99999, so v cannot overflow 32 bits. A number such as 65536 passes
    // this test and is caught by the range check after the loop.
    if (len == 0 || len > 5)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    if (v > 65535)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// Splits host and port; the port's ":" is the one after the host (after the
// closing bracket of an IPv6 literal), never one in the path or query.
bool split_hostport(const char *s, size_t len, const char **host, size_t *host_len, uint16_t *port, bool lax_port)
{
    *port = 0;
    // In both branches rest starts at the ":" before the port, and rest_len of 0 means that no
    // port was written.
    const char *rest     = nullptr;
    size_t      rest_len = 0;
    // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 bytes "::1" and rest is
    // the 5 bytes ":8080". The brackets are not part of the host.
    if (len > 0 && s[0] == '[') {
        const char *close = static_cast<const char *>(std::memchr(s, ']', len));
        if (close == nullptr)
            return false;
        *host     = s + 1;
        *host_len = static_cast<size_t>(close - s) - 1;
        rest      = close + 1;
        rest_len  = len - static_cast<size_t>(rest - s);
        if (rest_len > 0 && rest[0] != ':')
            return false;
    } else {
        const char *colon = static_cast<const char *>(std::memchr(s, ':', len));
        *host             = s;
        *host_len         = colon != nullptr ? static_cast<size_t>(colon - s) : len;
        rest              = colon;
        rest_len          = colon != nullptr ? len - static_cast<size_t>(colon - s) : 0;
    }
    if (*host_len == 0)
        return false;
    // Refuses control characters, spaces, DEL and non-ASCII bytes, inside brackets too.
    for (size_t i = 0; i < *host_len; i++) {
        auto c = static_cast<unsigned char>((*host)[i]);
        if (c <= ' ' || c >= 0x7F)
            return false;
    }
    // The digits start after the ":". For "host:" the port text is empty: strict callers get
    // false, lax ones get the host with port 0.
    if (rest_len > 0) {
        if (!parse_port(rest + 1, rest_len - 1, port)) {
            if (!lax_port)
                return false;
            *port = 0;
        }
    }
    return true;
}

// Fills parts as it goes, so after a false result some fields may already be set and the caller
// must not use them.
bool parse_uri(const char *uri, M_http_method_t method, uri_parts *parts)
{
    if (uri == nullptr)
        return false;
    const char *p   = uri;
    size_t      len = std::strlen(uri);
    const char *end = uri + len;

    const char *after = nullptr;
    if (std::strncmp(p, "http://", 7) == 0)
        after = p + 7;
    else if (std::strncmp(p, "https://", 8) == 0)
        after = p + 8;
    if (after != nullptr) {
        const char *auth_end = after;
        while (auth_end < end && *auth_end != '/' && *auth_end != '?')
            auth_end++;
        if (!split_hostport(after, static_cast<size_t>(auth_end - after), &parts->host, &parts->host_len,
                            &parts->port, false))
            return false;
        p = auth_end;
    }
    if (p == end)
        return true;
    // "*" is a target only for OPTIONS, and only when nothing follows it.
    if (*p == '*' && method == M_HTTP_METHOD_OPTIONS) {
        if (p + 1 != end)
            return false;
        parts->path     = p;
        parts->path_len = 1;
        return true;
    }
    if (*p != '/')
        return false;
    const char *q = static_cast<const char *>(std::memchr(p, '?', static_cast<size_t>(end - p)));
    parts->path     = p;
    parts->path_len = static_cast<size_t>((q != nullptr ? q : end) - p);
    if (!percent_valid(parts->path, parts->path_len))
        return false;
    // A "?" with nothing after it counts as no query.
    if (q != nullptr && q + 1 < end) {
        parts->query     = q + 1;
        parts->query_len = static_cast<size_t>(end - q - 1);
        if (!percent_valid(parts->query, parts->query_len))
            return false;
    }
    return true;
}

} // namespace

namespace quarnix::http {

// On success the caller owns the copied host. On failure *host_out is left untouched, though
// *port_out has been set to 0.
bool split_authority(const char *s, size_t len, char **host_out, uint16_t *port_out, bool lax_port)
{
    const char *host     = nullptr;
    size_t      host_len = 0;
    if (!split_hostport(s, len, &host, &host_len, port_out, lax_port))
        return false;
    *host_out = M_strdup_max(host, host_len);
    return true;
}

// Runs the same parse as M_http_set_uri and drops the spans, so both apply the same syntax rules
// for a given method.
bool uri_valid(const char *uri, M_http_method_t method)
{
    uri_parts parts;
    return parse_uri(uri, method, &parts);
}

} // namespace quarnix::http

extern "C" {

// Parsing, decoding and reading the arguments all finish before the first old field is freed, so a
// false result leaves the request as it was. The request's method must be set first, because it
// decides whether "*" is accepted.
bool M_http_set_uri(M_http_t *http, const char *uri)
{
    if (http == nullptr)
        return false;
    uri_parts parts;
    if (!parse_uri(uri, http->method, &parts))
        return false;

    char          *path  = nullptr;
    char          *query = nullptr;
    M_hash_dict_t *args  = nullptr;
    if (parts.path != nullptr) {
        // The path span may be followed by the query, so the decoder gets its own terminated copy.
        char *raw = M_strdup_max(parts.path, parts.path_len);
        M_textcodec_error_t err = M_textcodec_decode(&path, raw, M_TEXTCODEC_EHANDLER_FAIL, M_TEXTCODEC_PERCENT_URL);
        M_free(raw);
        if (M_textcodec_error_is_error(err)) {
            M_free(path);
            return false;
        }
    }
    if (parts.query != nullptr) {
        query = M_strdup_max(parts.query, parts.query_len);
        args  = M_http_parse_query_string(query, M_TEXTCODEC_UNKNOWN);
        if (args == nullptr) {
            M_free(path);
            M_free(query);
            return false;
        }
    }
    // Nothing from here on returns false: the old values are released and the new ones take their
    // place, with path, query and args handed over rather than copied.
    M_free(http->uri);
    M_free(http->host);
    M_free(http->path);
    M_free(http->query_string);
    M_hash_dict_destroy(http->query_args);
    http->uri          = M_strdup(uri);
    http->host         = parts.host != nullptr ? M_strdup_max(parts.host, parts.host_len) : nullptr;
    http->port         = parts.port;
    http->path         = path;
    http->query_string = query;
    // Without a query the request still gets an empty dictionary in place of the one destroyed
    // above.
    http->query_args   = args != nullptr ? args
                                       : M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED |
                                                                     M_HASH_DICT_MULTI_VALUE);
    return true;
}

} // extern "C"
