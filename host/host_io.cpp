// Reading requests and writing answers of the command-line host.
#include "host/host_io.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_json.h>

#include <cstdlib>
#include <cstring>

namespace zorvane::host {
namespace {

// Turns text into request dictionaries and answer dictionaries back into text. read_request skips
// to the next request and picks read_json or read_kv by its first character; each moves *pos past
// the request only on success, so repeated calls walk through a text holding several. On malformed
// input the readers free what they built, put the reason in err and return null. write_kv quotes
// values by the rules read_kv undoes, while write_json writes each value as a string.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// End of the line starting at p (the LF or len).
size_t line_end(const char *text, size_t len, size_t p)
{
    while (p < len && text[p] != '\n')
        p++;
    return p;
}

// A lone CR counts as blank, so a blank line in a CRLF file ends a request just as in an LF file.
bool line_is_empty(const char *text, size_t start, size_t end)
{
    for (size_t i = start; i < end; i++) {
        if (!is_blank(text[i]))
            return false;
    }
    return true;
}

size_t skip_blank(const char *text, size_t p, size_t end)
{
    while (p < end && is_blank(text[p]))
        p++;
    return p;
}

// JSON object values: texts, numbers and booleans as the host's dictionary
// holds them; other values kept as objects the library refuses.
zv_dict_t *from_json(const M_json_node_t *obj)
{
    zv_dict_t    *d    = zv_dict_create();
    M_list_str_t *keys = M_json_object_keys(obj);
    for (size_t i = 0; i < M_list_str_len(keys); i++) {
        const char          *k = M_list_str_at(keys, i);
        const M_json_node_t *v = M_json_object_value(obj, k);
        switch (M_json_node_type(v)) {
            case M_JSON_TYPE_STRING:
                zv_dict_set_string(d, k, M_json_get_string(v));
                break;
            case M_JSON_TYPE_INTEGER:
                zv_dict_set_int(d, k, M_json_get_int(v));
                break;
            case M_JSON_TYPE_DECIMAL: {
                char buf[128];
                // The decimal reaches the double by way of its text; if it does not fit the buffer
                // or fails to convert, it is kept as an unsupported value instead.
                if (M_decimal_to_str(M_json_get_decimal(v), buf, sizeof(buf)) == M_DECIMAL_SUCCESS)
                    zv_dict_set_real(d, k, std::strtod(buf, nullptr));
                else
                    zv_dict_set_other(d, k, "number");
                break;
            }
            case M_JSON_TYPE_BOOL:
                zv_dict_set_bool(d, k, M_json_get_bool(v));
                break;
            case M_JSON_TYPE_ARRAY:
                zv_dict_set_other(d, k, "array");
                break;
            case M_JSON_TYPE_OBJECT:
                zv_dict_set_other(d, k, "object");
                break;
            default:
                zv_dict_set_other(d, k, "null");
                break;
        }
    }
    M_list_str_destroy(keys);
    return d;
}

zv_dict_t *read_json(const char *text, size_t len, size_t *pos, char *err, size_t err_len)
{
    size_t         used  = 0;
    M_json_error_t jerr  = M_JSON_ERROR_SUCCESS;
    size_t         eline = 0;
    size_t         epos  = 0;
    M_json_node_t *node  = M_json_read(text + *pos, len - *pos, M_JSON_READER_NONE, &used, &jerr, &eline, &epos);
    if (node == nullptr) {
        // Line and column count from where this object starts, because the parser is given text +
        // *pos.
        M_snprintf(err, err_len, "JSON request: %s (line %zu, column %zu)", M_json_errcode_to_str(jerr), eline, epos);
        return nullptr;
    }
    // An array parses without error and is refused here; read_request sends '[' this way so that
    // it gets this message.
    if (M_json_node_type(node) != M_JSON_TYPE_OBJECT) {
        M_json_node_destroy(node);
        M_snprintf(err, err_len, "JSON request: not an object");
        return nullptr;
    }
    *pos += used;
    zv_dict_t *d = from_json(node);
    M_json_node_destroy(node);
    return d;
}

// A quoted value from p (just after the opening quote); the position after
// the closing quote, or len + 1 when it never closes.
size_t read_quoted(const char *text, size_t len, size_t p, M_buf_t *out)
{
    // A doubled quote yields one quote and a single one ends the value: from a""b" the output is
    // a"b and the result is p + 5. Line feeds are copied like other bytes, so a value may span
    // lines.
    while (p < len) {
        if (text[p] == '"') {
            if (p + 1 < len && text[p + 1] == '"') {
                M_buf_add_byte(out, '"');
                p += 2;
                continue;
            }
            return p + 1;
        }
        M_buf_add_byte(out, static_cast<unsigned char>(text[p]));
        p++;
    }
    // A closing quote on the last byte returns len, so len + 1 cannot be mistaken for a real
    // position.
    return len + 1;
}

zv_dict_t *read_kv(const char *text, size_t len, size_t *pos, char *err, size_t err_len)
{
    zv_dict_t *d    = zv_dict_create();
    size_t     p    = *pos;
    size_t     line = 1;
    // Counts the lines before this request, so error messages number lines from the top of the
    // whole text.
    for (size_t i = 0; i < *pos; i++)
        line += text[i] == '\n' ? 1 : 0;
    while (p < len) {
        size_t end = line_end(text, len, p);
        if (line_is_empty(text, p, end)) {
            // The blank line is consumed with the request; at the end of the text there is no LF
            // to step over.
            p = end < len ? end + 1 : end;
            break;
        }
        size_t s = skip_blank(text, p, end);
        // The line is not empty, so s is below end. A comment inside a request is skipped without
        // ending it.
        if (text[s] == '#') {
            p = end < len ? end + 1 : end;
            line++;
            continue;
        }
        // The first '=' splits the line: a=b=c gives key a and value b=c.
        const char *eq = static_cast<const char *>(std::memchr(text + s, '=', end - s));
        if (eq == nullptr) {
            M_snprintf(err, err_len, "line %zu: expected key=value", line);
            zv_dict_destroy(d);
            return nullptr;
        }
        size_t kend = static_cast<size_t>(eq - text);
        // Blanks around the key are dropped but those after '=' stay in an unquoted value: "k = x"
        // gives key "k" and value " x".
        while (kend > s && is_blank(text[kend - 1]))
            kend--;
        if (kend == s) {
            M_snprintf(err, err_len, "line %zu: empty key", line);
            zv_dict_destroy(d);
            return nullptr;
        }
        char    *key = M_strdup_max(text + s, kend - s);
        M_buf_t *val = M_buf_create();
        size_t   v   = static_cast<size_t>(eq - text) + 1;
        // The quote must follow '=' directly; after a blank it is an ordinary character of the
        // value.
        if (v < end && text[v] == '"') {
            // Bounded by len, not end, since the closing quote may be on a later line.
            size_t after = read_quoted(text, len, v + 1, val);
            if (after > len) {
                M_snprintf(err, err_len, "line %zu: unterminated quoted value", line);
                M_free(key);
                M_buf_cancel(val);
                zv_dict_destroy(d);
                return nullptr;
            }
            for (size_t i = v; i < after; i++)
                line += text[i] == '\n' ? 1 : 0;
            // end still marks the line where the value opened; it has to move to the line of the
            // closing quote before the rest is checked and p goes on.
            end = line_end(text, len, after);
            if (!line_is_empty(text, after, end)) {
                M_snprintf(err, err_len, "line %zu: text after the closing quote", line);
                M_free(key);
                M_buf_cancel(val);
                zv_dict_destroy(d);
                return nullptr;
            }
        } else {
            size_t vend = end;
            // Drops the CR of a CRLF line ending, and only that one; other trailing blanks belong
            // to the value.
            if (vend > v && text[vend - 1] == '\r')
                vend--;
            M_buf_add_bytes(val, text + v, vend - v);
        }
        char *value = M_buf_finish_str(val, nullptr);
        zv_dict_set_string(d, key, value != nullptr ? value : "");
        M_free(key);
        M_free(value);
        p = end < len ? end + 1 : end;
        line++;
    }
    *pos = p;
    return d;
}

bool needs_quotes(const char *v)
{
    const size_t n = M_str_len(v);
    // The empty test comes first, as v[n - 1] would otherwise index before the string.
    if (n == 0 || is_blank(v[0]) || is_blank(v[n - 1]) || v[0] == '"')
        return true;
    for (size_t i = 0; i < n; i++) {
        if (v[i] == '"' || v[i] == '\n' || v[i] == '\r')
            return true;
    }
    return false;
}

} // namespace

zv_dict_t *read_request(const char *text, size_t len, size_t *pos, char *err, size_t err_len)
{
    // Cleared before anything can return, so a null result with an empty err means that no request
    // was left.
    if (err_len > 0)
        err[0] = '\0';
    // Skip blank lines and comments before the request.
    size_t p = *pos;
    while (p < len) {
        const size_t end = line_end(text, len, p);
        const size_t s   = skip_blank(text, p, end);
        // Stops at the start of the first line with content, which leaves s below its end for the
        // character test further down.
        if (s < end && text[s] != '#')
            break;
        p = end < len ? end + 1 : end;
    }
    *pos = p;
    if (p >= len)
        return nullptr;
    const size_t s = skip_blank(text, p, line_end(text, len, p));
    if (text[s] == '{' || text[s] == '[') {
        *pos = s;
        return read_json(text, len, pos, err, err_len);
    }
    return read_kv(text, len, pos, err, err_len);
}

// A word is split at its first '=' and the rest is taken literally: no trimming or unquoting as in
// read_kv. No words give an empty dictionary, not null.
zv_dict_t *request_from_words(const char *const *words, size_t num, char *err, size_t err_len)
{
    zv_dict_t *d = zv_dict_create();
    for (size_t i = 0; i < num; i++) {
        const char *eq = std::strchr(words[i], '=');
        if (eq == nullptr || eq == words[i]) {
            M_snprintf(err, err_len, "'%s': expected key=value", words[i]);
            zv_dict_destroy(d);
            return nullptr;
        }
        char *key = M_strdup_max(words[i], static_cast<size_t>(eq - words[i]));
        zv_dict_set_string(d, key, eq + 1);
        M_free(key);
    }
    return d;
}

char *write_kv(const zv_dict_t *d)
{
    M_buf_t *buf = M_buf_create();
    for (size_t i = 0; i < zv_dict_len(d); i++) {
        char *v = zv_dict_text_at(d, i);
        M_buf_add_str(buf, zv_dict_key_at(d, i));
        M_buf_add_byte(buf, '=');
        // A null text is written as "", the same as an empty value.
        if (v != nullptr && !needs_quotes(v)) {
            M_buf_add_str(buf, v);
        } else {
            M_buf_add_byte(buf, '"');
            for (const char *c = v != nullptr ? v : ""; *c != '\0'; c++) {
                // Doubles an inner quote, so say "hi" is written as "say ""hi""" and read_quoted
                // restores it.
                if (*c == '"')
                    M_buf_add_byte(buf, '"');
                M_buf_add_byte(buf, static_cast<unsigned char>(*c));
            }
            M_buf_add_byte(buf, '"');
        }
        M_buf_add_byte(buf, '\n');
        M_free(v);
    }
    return M_buf_finish_str(buf, nullptr);
}

char *write_json(const zv_dict_t *d)
{
    M_json_node_t *obj = M_json_node_create(M_JSON_TYPE_OBJECT);
    for (size_t i = 0; i < zv_dict_len(d); i++) {
        char *v = zv_dict_text_at(d, i);
        M_json_object_insert_string(obj, zv_dict_key_at(d, i), v != nullptr ? v : "");
        M_free(v);
    }
    // Bad characters are replaced, so they do not make the whole answer fail to write.
    char *out = M_json_write(obj, M_JSON_WRITER_REPLACE_BAD_CHARS, nullptr);
    M_json_node_destroy(obj);
    return out;
}

} // namespace zorvane::host
