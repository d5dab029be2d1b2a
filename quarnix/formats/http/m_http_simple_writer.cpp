// Simple HTTP writer: whole requests and responses with the default
// Content-Length, Content-Type and Date headers.
#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_time.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_typed.h>

#include <cstring>

#include "quarnix/formats/http/m_http_int.hpp"

namespace {

using quarnix::http::has_ctl_break;

constexpr const char *DAYS[]   = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct http_owner {
    M_http_t *http = M_http_create();
    ~http_owner() { M_http_destroy(http); }
};

bool no_body_status(uint32_t code)
{
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// The caller's headers may not carry a line break in a name or a value.
bool headers_safe(const M_hash_dict_t *headers)
{
    M_hash_dict_enum_t *he = nullptr;
    const char         *key;
    const char         *val;
    bool                ok = true;
    M_hash_dict_enumerate(headers, &he);
    while (ok && he != nullptr && M_hash_dict_enumerate_next(headers, he, &key, &val))
        ok = !has_ctl_break(key) && !has_ctl_break(val) && std::strchr(key, ':') == nullptr;
    M_hash_dict_enumerate_free(he);
    return ok;
}

void add_date(M_http_t *http)
{
    M_time_tm_t tm;
    M_time_togm(M_time(), &tm);
    char date[64];
    M_snprintf(date, sizeof(date), "%s, %02lld %s %lld %02lld:%02lld:%02lld GMT", DAYS[tm.wday % 7],
               static_cast<long long>(tm.day), MONTHS[(tm.month + 11) % 12], static_cast<long long>(tm.year),
               static_cast<long long>(tm.hour), static_cast<long long>(tm.min), static_cast<long long>(tm.sec));
    M_http_set_header(http, "Date", date);
}

void render_header_line(M_buf_t *buf, const char *name, const char *value)
{
    M_buf_add_str(buf, name);
    M_buf_add_str(buf, ": ");
    M_buf_add_str(buf, value);
    M_buf_add_str(buf, "\r\n");
}

// Headers, blank line and body. is_response with code for the status rules.
bool write_common(M_buf_t *buf, M_http_t *http, bool is_response, uint32_t code, const char *content_type,
                  const unsigned char *body, size_t body_len, const char *charset)
{
    if (has_ctl_break(content_type) || has_ctl_break(charset))
        return false;
    if (body_len == 0 && !M_str_isempty(charset) && body != nullptr)
        body_len = std::strlen(reinterpret_cast<const char *>(body));
    if (body == nullptr)
        body_len = 0;

    bool no_body = is_response && no_body_status(code);
    if (no_body && body_len > 0)
        return false;

    char *te_text = M_http_header(http, "Transfer-Encoding");
    bool  te      = te_text != nullptr;
    M_free(te_text);
    if (te && body_len > 0)
        return false;

    char *clen = M_http_header(http, "Content-Length");
    if (clen != nullptr) {
        size_t digits = std::strspn(clen, "0123456789");
        bool   ok     = digits > 0 && clen[digits] == '\0' && digits <= 19;
        if (ok && body_len > 0)
            ok = M_str_to_uint64(clen) == body_len;
        M_free(clen);
        if (!ok)
            return false;
    } else if (!no_body && !te) {
        char num[32];
        M_snprintf(num, sizeof(num), "%zu", body_len);
        M_http_set_header(http, "Content-Length", num);
    }

    if (!M_str_isempty(content_type)) {
        M_http_set_header(http, "Content-Type", content_type);
    } else if (M_http_content_type(http) == nullptr) {
        M_http_set_header(http, "Content-Type", M_str_isempty(charset) ? "application/octet-stream" : "text/plain");
    }
    if (!M_str_isempty(charset)) {
        char *ct = nullptr;
        M_asprintf(&ct, "%s; charset=%s", M_str_safe(M_http_content_type(http)), charset);
        M_http_add_header(http, "Content-Type", ct);
        M_free(ct);
    }

    char *date = M_http_header(http, "Date");
    if (date == nullptr)
        add_date(http);
    M_free(date);

    M_hash_strvp_enum_t *he = nullptr;
    const char          *key;
    void                *val;
    bool                 ok = true;
    M_hash_strvp_enumerate(http->headers, &he);
    while (ok && he != nullptr && M_hash_strvp_enumerate_next(http->headers, he, &key, &val)) {
        auto *header = static_cast<M_http_header_t *>(val);
        if (M_str_caseeq(header->name, "Set-Cookie")) {
            /* One line per cookie: a joined list would read as one cookie. */
            M_hash_strvp_enum_t *ve = nullptr;
            const char          *vkey;
            void                *vval;
            M_hash_strvp_enumerate(header->values, &ve);
            while (ve != nullptr && M_hash_strvp_enumerate_next(header->values, ve, &vkey, &vval)) {
                auto *hv = static_cast<M_http_header_value_t *>(vval);
                M_buf_t *tmp = M_buf_create();
                quarnix::http::render_header_value(tmp, hv);
                char *text = M_buf_finish_str(tmp, nullptr);
                if (has_ctl_break(text))
                    ok = false;
                else
                    render_header_line(buf, header->name, M_str_safe(text));
                M_free(text);
            }
            M_hash_strvp_enumerate_free(ve);
            continue;
        }
        char *text = M_http_header_value(header);
        if (has_ctl_break(header->name) || has_ctl_break(text))
            ok = false;
        else
            render_header_line(buf, header->name, M_str_safe(text));
        M_free(text);
    }
    M_hash_strvp_enumerate_free(he);
    if (!ok)
        return false;
    M_buf_add_str(buf, "\r\n");
    if (body_len > 0)
        M_buf_add_bytes(buf, body, body_len);
    return true;
}

// A header value that the header table would keep as given: no list commas
// (unless the header holds one value), no parameters, no outer spaces.
bool value_kept_verbatim(const char *name, const char *val)
{
    size_t len = std::strlen(val);
    if (len == 0 || M_chr_isspace(val[0]) || M_chr_isspace(val[len - 1]))
        return false;
    if (std::memchr(val, ';', len) != nullptr)
        return false;
    return quarnix::http::header_is_single_value(name) || std::memchr(val, ',', len) == nullptr;
}

bool name_kept_verbatim(const char *name)
{
    size_t len = std::strlen(name);
    return len > 0 && !M_chr_isspace(name[0]) && !M_chr_isspace(name[len - 1]);
}

enum class fast_result { written, failed, not_simple };

// The caller's headers read once, in their order (enumerating an ordered
// dictionary looks every key up again).
struct header_list {
    static constexpr size_t max = 32;
    const char             *key[max];
    const char             *val[max];
    size_t                  klen[max];
    size_t                  num = 0;
};

// False when there are more headers than the list holds.
bool list_headers(const M_hash_dict_t *headers, header_list *hl)
{
    M_hash_dict_enum_t *he = nullptr;
    const char         *key;
    const char         *val;
    bool                ok = true;
    M_hash_dict_enumerate(headers, &he);
    while (he != nullptr && M_hash_dict_enumerate_next(headers, he, &key, &val)) {
        if (hl->num == header_list::max) {
            ok = false;
            break;
        }
        hl->key[hl->num]  = key;
        hl->val[hl->num]  = val;
        hl->klen[hl->num] = std::strlen(key);
        hl->num++;
    }
    M_hash_dict_enumerate_free(he);
    return ok;
}

bool list_safe(const header_list &hl)
{
    for (size_t i = 0; i < hl.num; i++) {
        if (has_ctl_break(hl.key[i]) || has_ctl_break(hl.val[i]) || std::memchr(hl.key[i], ':', hl.klen[i]) != nullptr)
            return false;
    }
    return true;
}

bool name_is(const char *name, size_t len, const char *lit, size_t lit_len)
{
    return len == lit_len && M_str_caseeq(name, lit);
}

#define NAME_IS(name, len, lit) name_is((name), (len), (lit), sizeof(lit) - 1)

// Writes the headers of a request straight from the caller's headers when
// the header table would keep every name and value as given; the bytes are
// the ones the table would render. Anything else (lists, parameters,
// repeated names, a charset, headers the writer itself sets or checks) is
// left to the table.
fast_result write_request_headers_fast(M_buf_t *buf, const char *host, uint16_t port, const char *user_agent,
                                       const char *content_type, const header_list &hl,
                                       const unsigned char *body, size_t body_len, const char *charset)
{
    if (!M_str_isempty(charset))
        return fast_result::not_simple;
    if (!M_str_isempty(content_type) &&
        (has_ctl_break(content_type) || !value_kept_verbatim("Content-Type", content_type)))
        return fast_result::not_simple;
    if (body == nullptr)
        body_len = 0;

    bool have_host = false;
    bool have_date = false;
    bool have_ct   = false;
    for (size_t n = 0; n < hl.num; n++) {
        const char *key = hl.key[n];
        size_t      len = hl.klen[n];
        if (len == 0 || !name_kept_verbatim(key) || !value_kept_verbatim(key, hl.val[n]))
            return fast_result::not_simple;
        for (size_t i = 0; i < n; i++) {
            if (name_is(hl.key[i], hl.klen[i], key, len))
                return fast_result::not_simple;
        }
        if (NAME_IS(key, len, "Transfer-Encoding") || NAME_IS(key, len, "Content-Length") ||
            NAME_IS(key, len, "Set-Cookie")) {
            return fast_result::not_simple;
        } else if (NAME_IS(key, len, "Host")) {
            if (!M_str_isempty(host))
                return fast_result::not_simple;
            have_host = true;
        } else if (NAME_IS(key, len, "User-Agent")) {
            if (!M_str_isempty(user_agent))
                return fast_result::not_simple;
        } else if (NAME_IS(key, len, "Date")) {
            have_date = true;
        } else if (NAME_IS(key, len, "Content-Type")) {
            have_ct = true;
        }
    }

    char hp[512];
    if (!M_str_isempty(host)) {
        if (port != 0 && port != 80) {
            if (M_snprintf(hp, sizeof(hp), "%s:%u", host, static_cast<unsigned>(port)) >= sizeof(hp))
                return fast_result::failed;
        } else {
            if (std::strlen(host) >= sizeof(hp))
                return fast_result::not_simple;
            M_str_cpy(hp, sizeof(hp), host);
        }
        if (!value_kept_verbatim("Host", hp))
            return fast_result::not_simple;
    } else if (!have_host) {
        return fast_result::failed;
    }
    if (!M_str_isempty(user_agent) && !value_kept_verbatim("User-Agent", user_agent))
        return fast_result::not_simple;

    // The caller's headers keep their order; a Content-Type given as an
    // argument replaces the caller's one at the end.
    bool ct_moves = !M_str_isempty(content_type);
    for (size_t n = 0; n < hl.num; n++) {
        if (ct_moves && NAME_IS(hl.key[n], hl.klen[n], "Content-Type"))
            continue;
        render_header_line(buf, hl.key[n], hl.val[n]);
    }
    if (!M_str_isempty(host))
        render_header_line(buf, "Host", hp);
    if (!M_str_isempty(user_agent))
        render_header_line(buf, "User-Agent", user_agent);
    M_buf_add_str(buf, "Content-Length: ");
    M_buf_add_uint(buf, body_len);
    M_buf_add_str(buf, "\r\n");
    if (ct_moves)
        render_header_line(buf, "Content-Type", content_type);
    else if (!have_ct)
        render_header_line(buf, "Content-Type", "application/octet-stream");
    if (!have_date) {
        M_time_tm_t tm;
        M_time_togm(M_time(), &tm);
        char date[64];
        M_snprintf(date, sizeof(date), "%s, %02lld %s %lld %02lld:%02lld:%02lld GMT", DAYS[tm.wday % 7],
                   static_cast<long long>(tm.day), MONTHS[(tm.month + 11) % 12], static_cast<long long>(tm.year),
                   static_cast<long long>(tm.hour), static_cast<long long>(tm.min),
                   static_cast<long long>(tm.sec));
        render_header_line(buf, "Date", date);
    }
    M_buf_add_str(buf, "\r\n");
    if (body_len > 0)
        M_buf_add_bytes(buf, body, body_len);
    return fast_result::written;
}

#undef NAME_IS

bool uri_needs_encoding(const char *uri)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(uri); *p != 0; p++) {
        if (*p == ' ' || *p >= 0x80)
            return true;
    }
    return false;
}

} // namespace

extern "C" {

bool M_http_simple_write_request_buf(M_buf_t *buf, M_http_method_t method, const char *host, uint16_t port,
                                     const char *uri, const char *user_agent, const char *content_type,
                                     const M_hash_dict_t *headers, const unsigned char *body, size_t body_len,
                                     const char *charset)
{
    if (buf == nullptr)
        return false;
    const char *mname = M_http_method_to_str(method);
    if (mname == nullptr)
        return false;
    if (has_ctl_break(uri) || has_ctl_break(host) || has_ctl_break(user_agent))
        return false;
    header_list hl;
    bool        listed = list_headers(headers, &hl);
    if (listed ? !list_safe(hl) : !headers_safe(headers))
        return false;

    size_t start = M_buf_len(buf);
    M_buf_add_str(buf, mname);
    M_buf_add_byte(buf, ' ');
    if (M_str_isempty(uri)) {
        M_buf_add_byte(buf, '/');
    } else if (uri_needs_encoding(uri)) {
        if (M_textcodec_error_is_error(
                M_textcodec_encode_buf(buf, uri, M_TEXTCODEC_EHANDLER_FAIL, M_TEXTCODEC_PERCENT_URLMIN))) {
            M_buf_truncate(buf, start);
            return false;
        }
    } else {
        M_buf_add_str(buf, uri);
    }
    M_buf_add_str(buf, " HTTP/1.1\r\n");

    switch (listed ? write_request_headers_fast(buf, host, port, user_agent, content_type, hl, body, body_len, charset)
                   : fast_result::not_simple) {
        case fast_result::written:
            return true;
        case fast_result::failed:
            M_buf_truncate(buf, start);
            return false;
        case fast_result::not_simple:
            break;
    }
    http_owner owner;
    M_http_t  *http = owner.http;
    M_http_set_headers(http, headers, false);
    if (!M_str_isempty(host)) {
        if (port != 0 && port != 80) {
            char hp[512];
            if (M_snprintf(hp, sizeof(hp), "%s:%u", host, static_cast<unsigned>(port)) >= sizeof(hp)) {
                M_buf_truncate(buf, start);
                return false;
            }
            M_http_set_header(http, "Host", hp);
        } else {
            M_http_set_header(http, "Host", host);
        }
    } else {
        char *h        = M_http_header(http, "Host");
        bool  has_host = h != nullptr;
        M_free(h);
        if (!has_host) {
            M_buf_truncate(buf, start);
            return false;
        }
    }
    if (!M_str_isempty(user_agent))
        M_http_add_header(http, "User-Agent", user_agent);

    if (!write_common(buf, http, false, 0, content_type, body, body_len, charset)) {
        M_buf_truncate(buf, start);
        return false;
    }
    return true;
}

unsigned char *M_http_simple_write_request(M_http_method_t method, const char *host, uint16_t port,
                                           const char *uri, const char *user_agent, const char *content_type,
                                           const M_hash_dict_t *headers, const unsigned char *body,
                                           size_t body_len, const char *charset, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    M_buf_t *buf = M_buf_create();
    if (!M_http_simple_write_request_buf(buf, method, host, port, uri, user_agent, content_type, headers, body,
                                         body_len, charset)) {
        M_buf_cancel(buf);
        return nullptr;
    }
    return M_buf_finish(buf, len);
}

bool M_http_simple_write_response_buf(M_buf_t *buf, uint32_t code, const char *reason, const char *content_type,
                                      const M_hash_dict_t *headers, const unsigned char *body, size_t body_len,
                                      const char *charset)
{
    if (buf == nullptr || code > 999)
        return false;
    if (has_ctl_break(reason) || !headers_safe(headers))
        return false;
    size_t start = M_buf_len(buf);
    M_buf_add_str(buf, "HTTP/1.1 ");
    M_buf_add_uint(buf, code);
    M_buf_add_byte(buf, ' ');
    M_buf_add_str(buf, M_str_isempty(reason) ? M_http_code_to_reason(code) : reason);
    M_buf_add_str(buf, "\r\n");

    http_owner owner;
    M_http_set_headers(owner.http, headers, false);
    if (!write_common(buf, owner.http, true, code, content_type, body, body_len, charset)) {
        M_buf_truncate(buf, start);
        return false;
    }
    return true;
}

unsigned char *M_http_simple_write_response(uint32_t code, const char *reason, const char *content_type,
                                            const M_hash_dict_t *headers, const unsigned char *body,
                                            size_t body_len, const char *charset, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    M_buf_t *buf = M_buf_create();
    if (!M_http_simple_write_response_buf(buf, code, reason, content_type, headers, body, body_len, charset)) {
        M_buf_cancel(buf);
        return nullptr;
    }
    return M_buf_finish(buf, len);
}

} // extern "C"
