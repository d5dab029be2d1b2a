// HTTP headers and trailers: splitting values and parameters, merging,
// rendering, and the content type derived from Content-Type.
#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_printf.h>

#include <cstring>

#include "quarnix/formats/http/m_http_int.hpp"

namespace {

// Changes ASCII letters only and does not depend on the locale, unlike tolower.
inline char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Names are public protocol text, so a plain early-exit comparison is fine.
bool name_is(const char *name, size_t len, const char *lit, size_t lit_len)
{
    if (len != lit_len)
        return false;
    for (size_t i = 0; i < len; i++) {
        if (lower(name[i]) != lit[i])
            return false;
    }
    return true;
}

// Headers joined with a single space when rendered.
bool header_joins_with_space(const char *name)
{
    size_t len = name != nullptr ? std::strlen(name) : 0;
    // The length picks the one name that could match, so most headers are settled without
    // comparing any characters. A name added here needs its length as the case label and in the
    // call.
    switch (len) {
        case 4:
            return name_is(name, len, "date", 4);
        case 12:
            return name_is(name, len, "content-type", 12);
        case 16:
            return name_is(name, len, "www-authenticate", 16);
        case 19:
            return name_is(name, len, "proxy-authorization", 19);
        default:
            return false;
    }
}

// Free callback of the value tables made by values_create; releases one value together with its
// parameters.
void value_free(void *arg)
{
    auto *v = static_cast<M_http_header_value_t *>(arg);
    if (v == nullptr)
        return;
    M_free(v->value);
    M_hash_dict_destroy(v->params);
    M_free(v);
}

// Trimmed copy of [s, s + len).
char *dup_trim(const char *s, size_t len)
{
    while (len > 0 && M_chr_isspace(*s)) {
        s++;
        len--;
    }
    while (len > 0 && M_chr_isspace(s[len - 1]))
        len--;
    // Allocates even when nothing is left after trimming, so blank input gives an empty string
    // that the caller still has to free.
    char *out = static_cast<char *>(M_malloc(len + 1));
    std::memcpy(out, s, len);
    out[len] = '\0';
    return out;
}

// One value with its parameters ("v; a=1; b").
void add_value(M_http_header_t *header, const char *s, size_t len)
{
    const char *semi = static_cast<const char *>(std::memchr(s, ';', len));
    size_t      vlen = semi != nullptr ? static_cast<size_t>(semi - s) : len;
    char       *val  = dup_trim(s, vlen);
    if (*val == '\0') {
        M_free(val);
        return;
    }
    auto *hv = static_cast<M_http_header_value_t *>(M_hash_strvp_get_direct(header->values, val));
    if (hv == nullptr) {
        hv         = static_cast<M_http_header_value_t *>(M_malloc_zero(sizeof(M_http_header_value_t)));
        // From here on the entry owns val and value_free releases it. In the other branch the
        // existing entry has its own text, so val is freed.
        hv->value  = val;
        hv->params = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
        M_hash_strvp_insert(header->values, val, hv);
    } else {
        M_free(val);
    }
    while (semi != nullptr) {
        const char *p    = semi + 1;
        // Traced with "v; a=1; b", length 9: the first ';' is at 1, so p is at 2 and rest is 7.
        // The next ';' is at 6, giving plen 4 for " a=1", which is split into "a" and "1". The
        // last round has " b" without '=', so b gets an empty value.
        size_t      rest = len - static_cast<size_t>(p - s);
        semi             = static_cast<const char *>(std::memchr(p, ';', rest));
        size_t      plen = semi != nullptr ? static_cast<size_t>(semi - p) : rest;
        const char *eq   = static_cast<const char *>(std::memchr(p, '=', plen));
        char       *name = dup_trim(p, eq != nullptr ? static_cast<size_t>(eq - p) : plen);
        char       *pval = eq != nullptr ? dup_trim(eq + 1, plen - static_cast<size_t>(eq + 1 - p)) : dup_trim("", 0);
        // A stray or trailing ';' gives an empty name, which is skipped.
        if (*name != '\0')
            M_hash_dict_insert(hv->params, name, pval);
        M_free(name);
        M_free(pval);
    }
}

// Values are keyed by their text without regard to case and come back in the order they were
// added, which M_http_header_value relies on when it joins them.
M_hash_strvp_t *values_create()
{
    return M_hash_strvp_create(8, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED, value_free);
}

// Whether val would be kept as the one value of the named header, exactly
// as given: not empty, no outer spaces, no parameters, no list (unless the
// header holds one value). Set-Cookie headers are never plain.
bool value_is_plain(const char *name, const char *val)
{
    if (val == nullptr)
        return false;
    size_t len = std::strlen(val);
    if (len == 0 || M_chr_isspace(val[0]) || M_chr_isspace(val[len - 1]))
        return false;
    if (std::memchr(val, ';', len) != nullptr)
        return false;
    size_t nlen = std::strlen(name);
    if (name_is(name, nlen, "set-cookie", 10))
        return false;
    // A comma is allowed only where M_http_header_update would not split at it, as in the date
    // "Tue, 15 Nov 1994 08:12:31 GMT". For a header such as Accept-Encoding, "gzip, br" has to go
    // into the value table instead.
    return header_joins_with_space(name) || std::memchr(val, ',', len) == nullptr;
}

} // namespace

// Writes one value the way add_value reads it: "v; a=1; b", where a parameter with an empty value
// is written as its name alone. Appends to buf, so the caller can put separators between values.
void quarnix::http::render_header_value(M_buf_t *buf, const M_http_header_value_t *hv)
{
    M_buf_add_str(buf, hv->value);
    M_hash_dict_enum_t *he = nullptr;
    const char         *key;
    const char         *val;
    M_hash_dict_enumerate(hv->params, &he);
    while (he != nullptr && M_hash_dict_enumerate_next(hv->params, he, &key, &val)) {
        M_buf_add_str(buf, "; ");
        M_buf_add_str(buf, key);
        if (!M_str_isempty(val)) {
            M_buf_add_byte(buf, '=');
            M_buf_add_str(buf, val);
        }
    }
    M_hash_dict_enumerate_free(he);
}

namespace {

// Adds to an existing header of that name or creates it. The table is indexed by the header's own
// stored name and owns the header from then on.
void table_add(M_hash_strvp_t *table, const char *key, const char *val)
{
    auto *header = static_cast<M_http_header_t *>(M_hash_strvp_get_direct(table, key));
    if (header != nullptr) {
        M_http_header_update(header, val);
        return;
    }
    header = M_http_header_create(key, val);
    if (header != nullptr)
        M_hash_strvp_insert(table, header->name, header);
}

// Takes the address of the table pointer because without merge the table is destroyed and a new
// one takes its place. With merge, values are added to headers already present rather than
// replacing them.
void table_set_dict(M_hash_strvp_t **table, const M_hash_dict_t *dict, bool merge)
{
    if (!merge) {
        M_hash_strvp_destroy(*table, true);
        *table = quarnix::http::headers_create();
    }
    M_hash_dict_enum_t *he = nullptr;
    const char         *key;
    const char         *val;
    M_hash_dict_enumerate(dict, &he);
    while (he != nullptr && M_hash_dict_enumerate_next(dict, he, &key, &val))
        table_add(*table, key, val);
    M_hash_dict_enumerate_free(he);
}

char *table_render(const M_hash_strvp_t *table, const char *key)
{
    const auto *header = static_cast<const M_http_header_t *>(M_hash_strvp_get_direct(table, key));
    if (header == nullptr)
        return nullptr;
    char *out = M_http_header_value(header);
    // Null is reserved for "no such header", so a header that is present but renders to nothing is
    // returned as an empty string.
    return out != nullptr ? out : M_strdup("");
}

M_list_str_t *table_names(const M_hash_strvp_t *table)
{
    M_list_str_t        *list = M_list_str_create(M_LIST_STR_NONE);
    M_hash_strvp_enum_t *he   = nullptr;
    const char          *key;
    void                *val;
    M_hash_strvp_enumerate(table, &he);
    // Uses the name stored in the header, which keeps the letter case it was created with.
    while (he != nullptr && M_hash_strvp_enumerate_next(table, he, &key, &val))
        M_list_str_insert(list, static_cast<M_http_header_t *>(val)->name);
    M_hash_strvp_enumerate_free(he);
    return list;
}

M_hash_dict_t *table_dict(const M_hash_strvp_t *table)
{
    // The multi-value flag is what lets the several Set-Cookie entries added below stand side by
    // side under one name. Other headers give one entry with their values joined.
    M_hash_dict_t *dict = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_MULTI_VALUE);
    M_hash_strvp_enum_t *he = nullptr;
    const char          *key;
    void                *val;
    M_hash_strvp_enumerate(table, &he);
    while (he != nullptr && M_hash_strvp_enumerate_next(table, he, &key, &val)) {
        auto *header = static_cast<M_http_header_t *>(val);
        if (M_str_caseeq(header->name, "Set-Cookie")) {
            /* Each cookie stays an entry of its own: joining them would
             * change what they mean. */
            M_hash_strvp_enum_t *ve = nullptr;
            const char          *vkey;
            void                *vval;
            M_hash_strvp_enumerate(header->values, &ve);
            while (ve != nullptr && M_hash_strvp_enumerate_next(header->values, ve, &vkey, &vval)) {
                M_buf_t *buf = M_buf_create();
                quarnix::http::render_header_value(buf, static_cast<M_http_header_value_t *>(vval));
                char *text = M_buf_finish_str(buf, nullptr);
                M_hash_dict_insert(dict, header->name, text != nullptr ? text : "");
                M_free(text);
            }
            M_hash_strvp_enumerate_free(ve);
            continue;
        }
        char *text = M_http_header_value(header);
        M_hash_dict_insert(dict, header->name, text != nullptr ? text : "");
        M_free(text);
    }
    M_hash_strvp_enumerate_free(he);
    return dict;
}

} // namespace

namespace quarnix::http {

// Tells M_http_header_update not to split at commas. Set-Cookie belongs here because its Expires
// date contains a comma, but not in header_joins_with_space, which also decides the separator used
// when rendering.
bool header_is_single_value(const char *name)
{
    return header_joins_with_space(name) || (name != nullptr && name_is(name, std::strlen(name), "set-cookie", 10));
}

} // namespace quarnix::http

extern "C" {

// A header holds its content in one of two forms: a plain string, or a table of values with
// parameters. The plain form avoids building a table for the simple case. While plain is set
// values is null, and the other way round; the methods below tell the forms apart by testing
// values.
M_http_header_t *M_http_header_create(const char *key, const char *val)
{
    if (M_str_isempty(key))
        return nullptr;
    auto *header = static_cast<M_http_header_t *>(M_malloc_zero(sizeof(M_http_header_t)));
    header->name = M_strdup_trim(key);
    if (value_is_plain(header->name, val)) {
        header->plain = M_strdup(val);
        return header;
    }
    header->values = values_create();
    M_http_header_update(header, val);
    return header;
}

// Adds values and does not replace any. The text is split at commas unless the name takes a single
// value, so "gzip, br" becomes two entries. Null or empty text changes nothing.
void M_http_header_update(M_http_header_t *header, const char *val)
{
    if (header == nullptr || M_str_isempty(val))
        return;
    if (header->values == nullptr) {
        // A second value: the plain one goes into a table first.
        header->values = values_create();
        // The plain text goes straight to add_value and is not split: it has no comma, or its
        // header does not split at commas. The table has to exist before this call, and plain is
        // cleared afterwards so that only one form remains.
        add_value(header, header->plain, std::strlen(header->plain));
        M_free(header->plain);
        header->plain = nullptr;
    }
    size_t len = std::strlen(val);
    if (quarnix::http::header_is_single_value(header->name)) {
        add_value(header, val, len);
        return;
    }
    const char *p = val;
    while (true) {
        const char *comma = std::strchr(p, ',');
        size_t      plen  = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
        add_value(header, p, plen);
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
}

void M_http_header_destroy(M_http_header_t *header)
{
    if (header == nullptr)
        return;
    M_free(header->name);
    M_free(header->plain);
    M_hash_strvp_destroy(header->values, true);
    M_free(header);
}

// Returns a newly allocated string that the caller frees. A plain header is copied as it is;
// otherwise the values are rendered in order, joined by ", " or by a space for the names in
// header_joins_with_space.
char *M_http_header_value(const M_http_header_t *header)
{
    if (header == nullptr)
        return nullptr;
    if (header->values == nullptr)
        return M_strdup(header->plain);
    const char          *sep = header_joins_with_space(header->name) ? " " : ", ";
    M_buf_t             *buf = M_buf_create();
    M_hash_strvp_enum_t *he  = nullptr;
    const char          *key;
    void                *val;
    bool                 first = true;
    M_hash_strvp_enumerate(header->values, &he);
    while (he != nullptr && M_hash_strvp_enumerate_next(header->values, he, &key, &val)) {
        if (!first)
            M_buf_add_str(buf, sep);
        first = false;
        quarnix::http::render_header_value(buf, static_cast<M_http_header_value_t *>(val));
    }
    M_hash_strvp_enumerate_free(he);
    return M_buf_finish_str(buf, nullptr);
}

void M_http_set_headers(M_http_t *http, const M_hash_dict_t *headers, bool merge)
{
    if (http == nullptr)
        return;
    table_set_dict(&http->headers, headers, merge);
    // Run unconditionally, because the dict may have brought a Content-Type, and a replacement
    // without merge may have removed the one that was there.
    M_http_update_ctype(http);
}

// Replaces the header instead of adding to it: the old entry is removed first, as table_add would
// otherwise merge the values. An empty or null val therefore just deletes the header.
void M_http_set_header(M_http_t *http, const char *key, const char *val)
{
    if (http == nullptr || M_str_isempty(key))
        return;
    M_hash_strvp_remove(http->headers, key, true);
    if (!M_str_isempty(val))
        table_add(http->headers, key, val);
    if (M_str_caseeq(key, "Content-Type"))
        M_http_update_ctype(http);
}

void M_http_add_header(M_http_t *http, const char *key, const char *val)
{
    if (http == nullptr || M_str_isempty(key) || M_str_isempty(val))
        return;
    table_add(http->headers, key, val);
    // content_type, charset, codec and is_form_data are derived from this header, so each change
    // to it has to refresh them or the getters would return old data.
    if (M_str_caseeq(key, "Content-Type"))
        M_http_update_ctype(http);
}

void M_http_remove_header(M_http_t *http, const char *key)
{
    if (http == nullptr)
        return;
    M_hash_strvp_remove(http->headers, key, true);
    if (M_str_caseeq(key, "Content-Type"))
        M_http_update_ctype(http);
}

char *M_http_header(const M_http_t *http, const char *key)
{
    return http != nullptr ? table_render(http->headers, key) : nullptr;
}

M_list_str_t *M_http_headers(const M_http_t *http)
{
    return http != nullptr ? table_names(http->headers) : nullptr;
}

M_hash_dict_t *M_http_headers_dict(const M_http_t *http)
{
    return http != nullptr ? table_dict(http->headers) : nullptr;
}

// Trailers share the table helpers with headers, but nothing is derived from them, so a
// Content-Type among the trailers leaves the message's content type alone.
void M_http_set_trailers(M_http_t *http, const M_hash_dict_t *trailers, bool merge)
{
    if (http != nullptr)
        table_set_dict(&http->trailers, trailers, merge);
}

void M_http_set_trailer(M_http_t *http, const char *key, const char *val)
{
    if (http == nullptr || M_str_isempty(key))
        return;
    M_hash_strvp_remove(http->trailers, key, true);
    if (!M_str_isempty(val))
        table_add(http->trailers, key, val);
}

void M_http_add_trailer(M_http_t *http, const char *key, const char *val)
{
    if (http == nullptr || M_str_isempty(key) || M_str_isempty(val))
        return;
    table_add(http->trailers, key, val);
}

char *M_http_trailer(const M_http_t *http, const char *key)
{
    return http != nullptr ? table_render(http->trailers, key) : nullptr;
}

M_list_str_t *M_http_trailers(const M_http_t *http)
{
    return http != nullptr ? table_names(http->trailers) : nullptr;
}

M_hash_dict_t *M_http_trailers_dict(const M_http_t *http)
{
    return http != nullptr ? table_dict(http->trailers) : nullptr;
}

// Rebuilds the derived fields from the rendered Content-Type header. They are cleared first, so
// removing the header leaves them null, unknown and false. For "text/html; charset=utf-8"
// content_type becomes "text/html" and charset "utf-8".
void M_http_update_ctype(M_http_t *http)
{
    if (http == nullptr)
        return;
    M_free(http->content_type);
    M_free(http->charset);
    http->content_type = nullptr;
    http->charset      = nullptr;
    http->codec        = M_TEXTCODEC_UNKNOWN;
    http->is_form_data = false;

    char *text = M_http_header(http, "Content-Type");
    if (text == nullptr)
        return;
    // Content-Type is not split at commas when stored, so a list can still be in the text. Only
    // the part before the first comma is used.
    char *comma = std::strchr(text, ',');
    if (comma != nullptr)
        *comma = '\0';
    char  *semi = std::strchr(text, ';');
    // The type's length is measured here without cutting the text, because the loop below
    // continues from the same ';'.
    size_t tlen = semi != nullptr ? static_cast<size_t>(semi - text) : std::strlen(text);
    http->content_type = dup_trim(text, tlen);
    if (M_str_caseeq(http->content_type, "application/x-www-form-urlencoded"))
        http->is_form_data = true;

    while (semi != nullptr) {
        char *param = semi + 1;
        // semi moves on to the next parameter before any check, so the continue statements below
        // still make progress and the loop ends after the last parameter.
        semi        = std::strchr(param, ';');
        if (semi != nullptr)
            *semi = '\0';
        char *eq = std::strchr(param, '=');
        // Parameters without '=' or with more than one are passed over, and the search goes on
        // with the next.
        if (eq == nullptr || std::strchr(eq + 1, '=') != nullptr)
            continue;
        *eq = '\0';
        if (!M_str_caseeq(M_str_trim(param), "charset"))
            continue;
        http->charset = M_strdup_trim(eq + 1);
        http->codec   = M_textcodec_codec_from_str(http->charset);
        // The first charset parameter decides; later ones are not looked at.
        break;
    }
    M_free(text);
}

// Sets the codec and writes it back into the Content-Type header. It does nothing if the message
// has no such header, as there is no type to attach the charset to.
void M_http_update_charset(M_http_t *http, M_textcodec_codec_t codec)
{
    if (http == nullptr || M_hash_strvp_get_direct(http->headers, "Content-Type") == nullptr)
        return;
    http->codec = codec;
    M_free(http->charset);
    http->charset = M_strdup(M_textcodec_codec_to_str(codec));
    char *text    = nullptr;
    M_asprintf(&text, "%s; charset=%s", M_str_safe(http->content_type), http->charset);
    // Merges rather than replaces: content_type matches the value already stored, so add_value
    // finds that entry and sets its charset parameter, while other parameters stay. A plain header
    // is moved into a value table on the way.
    table_add(http->headers, "Content-Type", text);
    M_free(text);
}

} // extern "C"
