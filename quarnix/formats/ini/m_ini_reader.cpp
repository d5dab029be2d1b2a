// INI reader: splits the text into entries (quote- and comment-aware),
// classifies each entry and builds the element tree and the value store.
#include "quarnix/formats/ini/m_ini_int.h"

#include "quarnix/base/internal/m_byte_scan.hpp"
#include "quarnix/base/internal/m_cxx.hpp"

#include <cstring>

using quarnix::m_owned;

namespace {

struct reader {
    M_ini_t                *ini;
    const M_ini_settings_t *info;
    M_ini_elements_t       *cur;  // list receiving lines
    m_owned<char>           sect; // normalised name of the current section, or NULL
    M_buf_t                *full; // scratch for full key names
    size_t                  sect_len;
};

// The library's whitespace class (space, tab, line feed, vertical tab, form
// feed, carriage return), inlined for the reader's loops.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims [*b, *e) and terminates it.
char *trim_range(char *b, char *e)
{
    while (b < e && is_space(*b))
        b++;
    while (e > b && is_space(e[-1]))
        e--;
    *e = '\0';
    return b;
}

// Whether the character at s[i] starts an escape pair (which the caller skips).
inline bool escape_pair(const char *s, size_t i, size_t len, unsigned char quote, unsigned char escape)
{
    if (escape == 0 || escape == quote || static_cast<unsigned char>(s[i]) != escape || i + 1 >= len)
        return false;
    unsigned char n = static_cast<unsigned char>(s[i + 1]);
    return n == escape || (quote != 0 && n == quote);
}

// Position of the first comment character outside quotes, or NULL.
char *find_comment(char *s, const char *end, const M_ini_settings_t *info)
{
    size_t len = static_cast<size_t>(end - s);
    bool   inq = false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (info->quote != 0 && c == info->quote) {
            if (info->escape == info->quote && i + 1 < len && static_cast<unsigned char>(s[i + 1]) == info->quote) {
                i++;
                continue;
            }
            inq = !inq;
            continue;
        }
        if (escape_pair(s, i, len, info->quote, info->escape)) {
            i++;
            continue;
        }
        if (!inq && c == info->comment)
            return s + i;
    }
    return NULL;
}

const char *full_name(reader &r, const char *key, size_t klen)
{
    M_buf_truncate(r.full, 0);
    if (r.sect) {
        M_buf_add_bytes(r.full, r.sect.get(), r.sect_len);
        M_buf_add_char(r.full, '/');
    }
    M_buf_add_bytes(r.full, key, klen);
    return M_buf_peek(r.full);
}

// Index of the last key/value element of the list with exactly this key.
bool find_earlier(const M_ini_elements_t *list, const char *key, size_t *idx)
{
    for (size_t i = M_ini_elements_len(list); i-- > 0;) {
        const M_ini_element_t *e = M_ini_elements_at(list, i);
        if (e->type == M_INI_ELEMENT_TYPE_KV && std::strcmp(e->text, key) == 0) {
            *idx = i;
            return true;
        }
    }
    return false;
}

// Returns false on a malformed header.
bool read_section(reader &r, char *p)
{
    const unsigned char cc    = r.info->comment;
    char               *close = std::strchr(p, ']');
    if (close == NULL)
        return false;
    for (char *q = p; q < close; q++) {
        if (static_cast<unsigned char>(*q) == cc)
            return false;
    }
    char *written = trim_range(p + 1, close);
    char *rest    = close + 1;
    char *comment = NULL;
    char *cpos    = (cc == 0) ? NULL : std::strchr(rest, static_cast<char>(cc));
    if (cpos != NULL)
        comment = trim_range(cpos + 1, cpos + 1 + std::strlen(cpos + 1));

    m_owned<char> name(M_ini_internal_key(M_strdup(written), r.ini->ignore_whitespace));
    if (name.get()[0] == '\0')
        return false; // a section needs a name

    void *existing = NULL;
    if (M_hash_strvp_get(r.ini->sections, name.get(), &existing)) {
        // A repeated header: its lines join the section read before.
        r.cur = static_cast<M_ini_elements_t *>(existing);
    } else {
        M_ini_elements_t *list = M_ini_elements_create();
        M_hash_strvp_insert(r.ini->sections, name.get(), list);
        M_buf_truncate(r.full, 0);
        M_buf_add_str(r.full, name.get());
        M_buf_add_char(r.full, '/');
        if (M_hash_dict_get_direct(r.ini->display, M_buf_peek(r.full)) == NULL)
            M_hash_dict_insert(r.ini->display, M_buf_peek(r.full), written);
        M_ini_element_t *hdr = M_ini_element_create(M_INI_ELEMENT_TYPE_SECTION);
        hdr->text            = M_strdup(name.get());
        hdr->comment         = M_strdup(comment);
        M_ini_elements_insert(r.ini->root, hdr);
        r.cur = list;
    }
    r.sect.reset(name.release());
    r.sect_len = std::strlen(r.sect.get());
    return true;
}

// In place: trims [b, e), removes enclosing quote characters and undoes
// escape pairs, as M_str_unquote() does. Returns the start; *len its length.
char *unquote_range(char *b, char *e, unsigned char quote, unsigned char escape, size_t *len)
{
    b         = trim_range(b, e);
    size_t n  = std::strlen(b);
    if (n >= 2 && quote != 0 && static_cast<unsigned char>(b[0]) == quote &&
        static_cast<unsigned char>(b[n - 1]) == quote) {
        b++;
        n -= 2;
        b[n] = '\0';
    }
    if (escape != 0 && n >= 2 && std::memchr(b, escape, n) != NULL) {
        size_t o = 0;
        for (size_t i = 0; i < n; i++) {
            unsigned char c = static_cast<unsigned char>(b[i]);
            if (c == escape && i + 1 < n) {
                unsigned char nx = static_cast<unsigned char>(b[i + 1]);
                if (nx == escape || (quote != 0 && nx == quote)) {
                    b[o++] = static_cast<char>(nx);
                    i++;
                    continue;
                }
            }
            b[o++] = static_cast<char>(c);
        }
        b[o] = '\0';
        n    = o;
    }
    *len = n;
    return b;
}

void read_kv(reader &r, char *p, char *end)
{
    const M_ini_settings_t *info = r.info;
    char                   *kend = p;
    while (*kend != '\0' && static_cast<unsigned char>(*kend) != info->kv_delim &&
           static_cast<unsigned char>(*kend) != info->comment)
        kend++;

    char  *val     = NULL;
    char  *comment = NULL;
    size_t vlen    = 0;
    char  *kstop   = kend;
    if (*kend != '\0' && static_cast<unsigned char>(*kend) == info->comment && info->comment != 0) {
        comment = kend + 1; // untrimmed
        *kend   = '\0';
    } else if (*kend != '\0') {
        char *vstart = kend + 1;
        *kend        = '\0';
        char *vend   = end;
        char *cpos   = find_comment(vstart, end, info);
        if (cpos != NULL) {
            *cpos   = '\0';
            comment = trim_range(cpos + 1, end);
            vend    = cpos;
        }
        val = unquote_range(vstart, vend, info->quote, info->escape, &vlen);
    }
    char *written = trim_range(p, kstop);

    m_owned<char> keycopy;
    const char   *key = written;
    if (r.ini->ignore_whitespace) {
        keycopy.reset(M_ini_delete_whitespace(M_strdup(written)));
        key = keycopy.get();
    }
    size_t klen = std::strlen(key);
    (void)vlen;
    // A line without a key name, or one naming a section, carries nothing
    // that could be stored.
    if (klen == 0 || key[klen - 1] == '/')
        return;

    const char      *full  = full_name(r, key, klen);
    M_ini_element_t *elem  = quarnix::ini::element_create_kv(key, val, comment);
    ini_kv_entry    *entry = quarnix::ini::kvs_entry(r.ini->kvs, full);
    if (entry == NULL) {
        // A key read for the first time: its display name is the key as written.
        if (!r.sect && std::strchr(key, '/') != NULL) {
            // Outside any section a name holding "/" reads as section and key,
            // as it does when the key is addressed by name.
            quarnix::ini::kvs_add_new(r.ini->kvs, full, val, NULL);
            quarnix::ini::record_display(r.ini, full, written);
        } else {
            quarnix::ini::kvs_add_new(r.ini->kvs, full, val, written);
        }
        M_ini_elements_insert(r.cur, elem);
        return;
    }
    if (entry->n == 0) {
        M_ini_kvs_val_set(r.ini->kvs, full, val);
        M_ini_elements_insert(r.cur, elem);
        return;
    }

    size_t idx = 0;
    switch (info->dupkvs) {
        case M_INI_DUPKVS_COMMENT_PREV:
            if (find_earlier(r.cur, key, &idx))
                M_ini_element_kv_to_comment(M_ini_elements_at(r.cur, idx), info);
            M_ini_kvs_val_set(r.ini->kvs, full, val);
            M_ini_elements_insert(r.cur, elem);
            break;
        case M_INI_DUPKVS_REMOVE_PREV:
            if (find_earlier(r.cur, key, &idx))
                M_ini_elements_remove_at(r.cur, idx);
            M_ini_kvs_val_set(r.ini->kvs, full, val);
            M_ini_elements_insert(r.cur, elem);
            break;
        case M_INI_DUPKVS_COMMENT:
            // The earlier line stays and keeps its value.
            M_ini_element_kv_to_comment(elem, info);
            M_ini_elements_insert(r.cur, elem);
            break;
        case M_INI_DUPKVS_REMOVE:
            M_ini_element_destroy(elem);
            break;
        default:
            M_ini_kvs_val_insert(r.ini->kvs, full, val);
            M_ini_elements_insert(r.cur, elem);
            break;
    }
}

} // namespace

extern "C" {

M_ini_t *M_ini_read(const char *s, const M_ini_settings_t *info, bool ignore_whitespace, size_t *err_line)
{
    if (s == NULL || *s == '\0' || info == NULL)
        return NULL;
    const size_t        len    = std::strlen(s);
    const unsigned char delim  = info->element_delim;
    const unsigned char quote  = info->quote;
    const unsigned char escape = info->escape;
    const unsigned char cc     = info->comment;

    m_owned<char> work(static_cast<char *>(M_malloc(len + 1)));
    char         *buf = work.get();
    std::memcpy(buf, s, len + 1);

    M_ini_t *ini = M_ini_create(ignore_whitespace);
    // Size the key map for the number of lines at most.
    quarnix::ini::kvs_presize(ini->kvs, M_mem_count(buf, len, delim) + 1);
    reader   r{ini, info, ini->root, m_owned<char>(), M_buf_create(), 0};

    // Bytes the entry splitter has to look at; everything else is skipped.
    // A character that is not set stands in for the delimiter.
    const auto            pick = [delim](unsigned char c) { return static_cast<char>(c != 0 ? c : delim); };
    quarnix::byte_scanner sc(buf, NULL, len, static_cast<char>(delim), pick(quote), pick(escape), pick(cc));

    size_t pos  = 0;
    size_t line = 0;
    bool   ok   = true;
    while (pos < len) {
        // One entry: up to the next delimiter outside quotes. The bytes the
        // scanner passes over are none of the four.
        size_t i       = len;
        size_t inner   = 0;
        bool   inq     = false;
        bool   comment = false;
        for (i = sc.next(); i < len; i = sc.next()) {
            unsigned char c = static_cast<unsigned char>(buf[i]);
            if (c == delim) {
                if (!inq)
                    break;
                inner++;
                continue;
            }
            if (comment)
                continue;
            if (quote != 0 && c == quote) {
                if (escape == quote && i + 1 < len && static_cast<unsigned char>(buf[i + 1]) == quote) {
                    sc.next(); // the second of the pair
                    continue;
                }
                inq = !inq;
                continue;
            }
            if (escape_pair(buf, i, len, quote, escape)) {
                if (static_cast<unsigned char>(buf[i + 1]) == delim)
                    continue; // the delimiter is seen by the next round
                sc.next(); // the escaped character
                continue;
            }
            if (!inq && c == cc && cc != 0)
                comment = true;
        }
        line += 1 + inner;
        buf[i]     = '\0';
        char *p    = buf + pos;
        char *pend = buf + i;
        while (p < pend && is_space(*p))
            p++;
        while (pend > p && is_space(pend[-1]))
            pend--;
        *pend = '\0';
        pos   = i + 1;

        if (*p == '\0') {
            M_ini_elements_insert(r.cur, M_ini_element_create(M_INI_ELEMENT_TYPE_EMPTY_LINE));
        } else if (cc != 0 && static_cast<unsigned char>(*p) == cc) {
            M_ini_element_t *e = M_ini_element_create(M_INI_ELEMENT_TYPE_COMMENT);
            e->text            = M_strdup(p + 1);
            M_ini_elements_insert(r.cur, e);
        } else if (*p == '[') {
            if (!read_section(r, p)) {
                ok = false;
                break;
            }
        } else {
            read_kv(r, p, pend);
        }
    }
    M_buf_cancel(r.full);
    if (!ok) {
        if (err_line != NULL)
            *err_line = line;
        M_ini_destroy(ini);
        return NULL;
    }
    return ini;
}

M_ini_t *M_ini_read_file(const char *path, const M_ini_settings_t *info, bool ignore_whitespace, size_t *err_line,
                         size_t max_read)
{
    if (path == NULL || info == NULL)
        return NULL;
    unsigned char *data = NULL;
    size_t         n    = 0;
    if (M_fs_file_read_bytes(path, max_read, &data, &n) != M_FS_ERROR_SUCCESS) {
        M_free(data);
        return NULL;
    }
    M_ini_t *ini = NULL;
    if (data != NULL && std::memchr(data, '\0', n) == NULL)
        ini = M_ini_read(reinterpret_cast<const char *>(data), info, ignore_whitespace, err_line);
    M_free(data);
    return ini;
}

} // extern "C"
